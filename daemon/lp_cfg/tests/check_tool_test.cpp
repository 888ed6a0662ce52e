// lpcfg_check on the fixtures (one per error kind and the warning rules), encodings made with iconv, the Russian
// catalogue, and the event log left untouched in check mode.
#include "test_util.h"

#include <logsink/catalogue.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

using namespace lpcfg_test;

namespace {

struct RunResult {
  int status;
  std::string out;
};

RunResult run(const std::string& command) {
  RunResult r{-1, {}};
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> fixtures() {
  std::vector<std::string> names;
  if (DIR* d = opendir(LPCFG_FIXTURES)) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".lsp") == 0) names.push_back(n.substr(0, n.size() - 4));
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Each fixture NAME.lsp has NAME.out: the first line "exit N", then exactly what lpcfg_check prints. Every fixture
// is checked in process; the program itself runs on a few of them.
TEST(LpcfgCheckTool, Fixtures) {
  const std::vector<std::string> names = fixtures();
  ASSERT_GE(names.size(), 30u);
  for (const std::string& name : names) {
    const std::string base = std::string(LPCFG_FIXTURES) + "/" + name;
    const std::string expected = readAll(base + ".out");
    const size_t eol = expected.find('\n');
    ASSERT_NE(eol, std::string::npos) << name;
    std::string text;
    ASSERT_TRUE(lpcfg_read_file((base + ".lsp").c_str(), text)) << name;
    CheckResult r = check(text);
    EXPECT_EQ(expected.substr(0, eol), r.ok ? "exit 0" : "exit 1") << name;
    EXPECT_EQ(expected.substr(eol + 1), r.collector.empty() ? "" : r.collector + "\n") << name;
  }
  // 500_duplicated_ppk_id_line_break: a quoted id holds a backslash and a line feed, which the report shows as text
  // instead of a line of its own that reads like the tool's.
  for (const char* name :
       {"441_duplicate_section", "480_unused_sections", "500_duplicated_ppk_id_line_break", "ok_comments_only"}) {
    const std::string base = std::string(LPCFG_FIXTURES) + "/" + name;
    const std::string expected = readAll(base + ".out");
    RunResult r = run(std::string("env -u LANGUAGE ") + LPCFG_CHECK + " '" + base + ".lsp'");
    EXPECT_EQ("exit " + std::to_string(r.status) + "\n" + r.out, expected) << name;
  }
}

TEST(LpcfgCheckTool, Cp1251TitleAndEncodingComments) {
  char dir[] = "/tmp/lpcfg_enc_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string utf8 = std::string(dir) + "/utf8.lsp", cp = std::string(dir) + "/cp1251.lsp";
  const std::string title = "Политика отдела";
  {
    std::ofstream f(utf8, std::ios::binary);
    f << "# policy of the department\nheader h ( title = \"" << title << "\" )\n";
  }
  ASSERT_EQ(run("iconv -f UTF-8 -t CP1251 '" + utf8 + "' > '" + cp + "'").status, 0);
  const std::string cpText = readAll(cp);
  ASSERT_EQ(cpText.find(title), std::string::npos);  // really re-encoded

  // Default Windows-1251: the title comes out in UTF-8, and the reader names the page it opened.
  std::string collector;
  LPCFG::lsp_t* m = lpcfg_load_lsp(cpText.data(), cpText.size(), nullptr, &collector);
  ASSERT_NE(m, nullptr) << collector;
  EXPECT_EQ(m->header().title, title);
  m->release();
  cfg::reader_t r;
  openReader(r, cpText, &collector, nullptr);
  EXPECT_EQ(r.encodingName(), "windows-1251");
  EXPECT_EQ(messageText(434, {r.encodingName(), "Windows-1251"}).substr(0, 46),
            "LP\tLocal Policy encoding: windows-1251 (Window");

  struct Row {
    std::string text;
    std::string title;
    std::string page;
  } rows[] = {
      // A first line naming UTF-8 disables conversion: the UTF-8 title stays as it is.
      {"# encoding: UTF-8\nheader h ( title = \"" + title + "\" )", title, "utf-8"},
      {"# comment\n# encoding: UTF-8\nheader h ( title = \"" + title + "\" )", title, "utf-8"},
      // A later encoding comment does not: the Windows-1251 bytes are converted.
      {"header h ( title = \"" + cpText.substr(cpText.find('"') + 1, 15) + "\" )\n# encoding: UTF-8", title,
       "windows-1251"},
      // An unknown name opens the text as Windows-1251; the name is reported as written.
      {"# encoding: EBCDIC-X\nheader h ( title = \"" + cpText.substr(cpText.find('"') + 1, 15) + "\" )", title,
       "windows-1251"},
      {"# encoding: KOI8-R\nheader h ( title = \"\xf0\xef\xec\" )", "ПОЛ", "koi8-r"},
  };
  for (const Row& row : rows) {
    std::string col;
    LPCFG::lsp_t* lsp = lpcfg_load_lsp(row.text.data(), row.text.size(), nullptr, &col);
    ASSERT_NE(lsp, nullptr) << col;
    EXPECT_EQ(lsp->header().title, row.title) << row.text;
    lsp->release();
    cfg::reader_t rd;
    openReader(rd, row.text, &col, nullptr);
    EXPECT_EQ(rd.encodingName(), row.page) << row.text;
  }
  // The tool prints the converted title nowhere but accepts the file.
  EXPECT_EQ(run(std::string(LPCFG_CHECK) + " '" + cp + "'").status, 0);
  unlink(utf8.c_str());
  unlink(cp.c_str());
  rmdir(dir);
}

TEST(LpcfgCheckTool, RussianCatalogue) {
  char path[] = "/tmp/lpcfg_ru_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "header h ( title : \"x\" )";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  RunResult ru = run(std::string("LANGUAGE=ru ") + LPCFG_CHECK + " " + path);
  RunResult en = run(std::string("env -u LANGUAGE ") + LPCFG_CHECK + " " + path);
  unlink(path);
  EXPECT_EQ(ru.status, 1);
  EXPECT_EQ(en.status, 1);
  EXPECT_NE(ru.out.find("локальной политики в строке: 1:18, при разборе поля: title, в секции: header h"),
            std::string::npos)
      << ru.out;
  EXPECT_NE(en.out.find("Local Policy parse error at line: 1:18, while parsing field: title, in section: header h"),
            std::string::npos)
      << en.out;
}

TEST(LpcfgCheckTool, UsageAndUnreadableFiles) {
  struct Row {
    const char* args;
    int status;
  } rows[] = {
      {"", 2}, {"--dump", 2}, {"--help", 0}, {"a.lsp b.lsp", 2}, {"--bogus x.lsp", 2}, {"/nonexistent/x.lsp", 1}};
  for (const Row& row : rows) {
    const RunResult r = run(std::string(LPCFG_CHECK) + " " + row.args + " 2>&1");
    EXPECT_EQ(r.status, row.status) << row.args;
    EXPECT_EQ(r.out.find("usage: ") != std::string::npos, row.status != 1) << row.args << ": " << r.out;
  }
}

// The policy's algorithms are resolved as activation resolves them: a name the crypto-provider core does not know
// is refused with activation's message, in the language chosen; the same policy with a known name passes (the
// kernel's NULL cipher is a built-in, the IKE algorithms are the core's own, so no installed plug-in is needed).
TEST(LpcfgCheckTool, AlgorithmsResolvedAsActivationDoes) {
  char path[] = "/tmp/lpcfg_alg_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const auto policy = [](const std::string& cipher) {
    return "header h ( )\n"
           "filter f ( peer = netobj( ip = 10.9.0.1 ) rules = ( r ) )\n"
           "rule_ipsec r ( keyman = k bundles = ( proto_esp( transforms = params_esp( cipher = NULL ) ) ) )\n"
           "rule_isakmp k ( remote = ikepeer( ip = 192.0.2.1 ) keyman = proto_ike( auth_mm = auth_ike_key( secret = "
           "k1 ) transforms = params_ike( cipher = " +
           cipher + " prf = SHA2.256-HMAC ke = DH-MODP-2048 ) ) )\n";
  };
  std::ofstream(path, std::ios::trunc) << policy("AES-GCM128-256");
  RunResult good = run(std::string("env -u LANGUAGE ") + LPCFG_CHECK + " " + path + " 2>&1");
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_EQ(good.out, "");

  std::ofstream(path, std::ios::trunc) << policy("AES-GCM128-255");
  RunResult en = run(std::string("env -u LANGUAGE ") + LPCFG_CHECK + " " + path + " 2>/dev/null");
  elog::catalogue_select_language(elog::LANGUAGE_ENGLISH);
  EXPECT_EQ(en.status, 1);
  EXPECT_EQ(en.out, messageText(627, {"AES-GCM128-255(user,cipher)"}) + "\n");
  EXPECT_EQ(en.out, "LP\tUndefined alg names are used in security policy: AES-GCM128-255(user,cipher)\n");
  RunResult ru = run(std::string("LANGUAGE=ru ") + LPCFG_CHECK + " " + path + " 2>/dev/null");
  EXPECT_EQ(ru.status, 1);
  elog::catalogue_select_language(elog::LANGUAGE_RUSSIAN);
  EXPECT_EQ(ru.out, messageText(627, {"AES-GCM128-255(user,cipher)"}) + "\n");
  elog::catalogue_select_language(elog::LANGUAGE_ENGLISH);
  unlink(path);
}
