#include <cipherutil/gost34_11_2012.h>
#include <cipherutil/hash_file_checker.h>
#include <cipherutil/hash_md5.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace cipherutil_test;
using namespace HashFileChecker;

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string streebogHex(const std::string& bytes) {
  uint8_t out[32];
  gost_34_11_2012(bytes.data(), bytes.size(), out, 256);
  return toHex(out, 32);
}

std::string md5Hex(const std::string& bytes) {
  char out[33];
  calcMD5(bytes.data(), bytes.size(), out, true, false);
  return out;
}

class CheckerTest : public ::testing::Test {
protected:
  void SetUp() override {
    writeFile(dir.file("a.bin"), "alpha contents");
    writeFile(dir.file("b.bin"), std::string(70000, 'b'));  // more than one read chunk
    writeFile(dir.file("empty"), "");
  }
  std::string list(const std::string& text) {
    writeFile(dir.file("filelist.hash"), text);
    return dir.file("filelist.hash");
  }
  std::string tagged(const std::string& name) { return "#GOST3411_256_2012:" + streebogHex(readFile(dir.file(name))); }
  // Runs the file form of CheckFiles, collecting the report and the statistics.
  int check(const std::string& text, bool verbose = false) {
    report.str("");
    stats = Statistics();
    return CheckFiles(list(text).c_str(), verbose, report, &stats);
  }

  TempDir dir;
  std::ostringstream report;
  Statistics stats;
};

TEST_F(CheckerTest, GoodListWithSectionHeaderAndCrlf) {
  const std::string text = dir.file("a.bin") + "=" + tagged("a.bin") + "\r\n[files]\r\n\r\n" + dir.file("b.bin") + "=" +
                           tagged("b.bin") + "\n" + dir.file("empty") + "=" + tagged("empty");
  EXPECT_EQ(check(text), 0);
  EXPECT_EQ(report.str(), "");
  EXPECT_EQ(stats.processed, 3u);
  EXPECT_EQ(stats.changed + stats.notFound + stats.notAccessed, 0u);
  EXPECT_EQ(tagged("empty"), "#GOST3411_256_2012:" + streebogHex(""));

  EXPECT_EQ(check(text, true), 0);
  EXPECT_EQ(report.str(), "File " + dir.file("a.bin") + " [" + tagged("a.bin") + "] OK.\nFile " + dir.file("b.bin") +
                              " [" + tagged("b.bin") + "] OK.\nFile " + dir.file("empty") + " [" + tagged("empty") +
                              "] OK.\n");
}

TEST_F(CheckerTest, HashTextForms) {
  const std::string a = dir.file("a.bin");
  const std::string hex = streebogHex("alpha contents");
  EXPECT_EQ(check(a + "=" + upper(hex)), 0);  // untagged upper case
  std::string mixed = hex;
  mixed[0] = char(std::toupper(static_cast<unsigned char>(mixed[0] == '0' ? 'a' : mixed[0])));
  mixed[1] = char(std::tolower(static_cast<unsigned char>(mixed[1])));
  if (mixed != hex && mixed != upper(hex)) {
    EXPECT_EQ(check(a + "=" + mixed), -1);
  }
  EXPECT_EQ(check(a + "=#GOST3411_256_2012:" + hex + " "), -1);  // nothing is trimmed
  EXPECT_EQ(report.str(), "File changed: " + a + " [#GOST3411_256_2012:" + hex + "].\n");
  EXPECT_EQ(check(a + "=" + hex + " "), -1);  // 65 characters name no algorithm
  EXPECT_EQ(report.str(), "Can't create hash calculator for " + a + " [" + hex + " ].\n");

  const std::string md5 = md5Hex("alpha contents");
  EXPECT_EQ(check(a + "=$MD5:" + md5, true), 0);
  EXPECT_EQ(report.str(), "File " + a + " [#MD5:" + md5 + "] OK.\n");
  EXPECT_EQ(check(a + "=" + md5), 0);  // 32 digits: MD5
}

TEST_F(CheckerTest, ChangedFileVerboseAndNot) {
  const std::string a = dir.file("a.bin");
  const std::string stale = "#GOST3411_256_2012:" + streebogHex("old contents");
  EXPECT_EQ(check(a + "=" + stale), -1);
  EXPECT_EQ(report.str(), "File changed: " + a + " [" + tagged("a.bin") + "].\n");
  EXPECT_EQ(stats.changed, 1u);
  EXPECT_EQ(check(a + "=" + stale, true), -1);
  EXPECT_EQ(report.str(), "File changed: " + a + " [" + tagged("a.bin") + "]. Expected hashsum " + stale + ".\n");
}

TEST_F(CheckerTest, UnknownTagCountsAsChangedNotProcessed) {
  const std::string text = "x.dll=#SHA1:0011\n" + dir.file("a.bin") + "=" + tagged("a.bin");
  EXPECT_EQ(check(text), -1);
  EXPECT_EQ(report.str(), "Can't create hash calculator for x.dll [#SHA1:0011].\n");
  EXPECT_EQ(stats.changed, 1u);
  EXPECT_EQ(stats.processed, 1u);
}

TEST_F(CheckerTest, MissingFilesWarnOnly) {
  const std::string text = dir.file("gone") + "=" + tagged("a.bin") + "\n" + dir.file("nodir/x") + "=" +
                           tagged("a.bin") + "\n" + dir.file("a.bin") + "=" + tagged("a.bin");
  EXPECT_EQ(check(text), 0);
  EXPECT_EQ(report.str(), "Warning: File not found: " + dir.file("gone") +
                              ".\nWarning: File not found: " + dir.file("nodir/x") + ".\n");
  EXPECT_EQ(stats.notFound, 2u);
  EXPECT_EQ(stats.processed, 3u);
}

TEST_F(CheckerTest, DeniedFileWarns) {
  ::chmod(dir.file("a.bin").c_str(), 0);
  const std::vector<FileHashPair> entries = {{dir.file("a.bin"), tagged("b.bin"), ""}};
  // Root reads every file, so the check then runs in a child without privileges.
  const pid_t child = ::geteuid() == 0 ? ::fork() : 0;
  ASSERT_GE(child, 0);
  if (child > 0) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged check failed";
    return;
  }
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    ::_exit(2);
  }
  std::ostringstream out;
  Statistics st;
  const int r = CheckFiles(entries, false, out, &st, false);
  const bool ok = r == 0 && out.str() == "Warning: File access denied: " + dir.file("a.bin") + ".\n" &&
                  st.notAccessed == 1 && st.processed == 1;
  if (child == 0 && ::getuid() == 65534) {
    ::_exit(ok ? 0 : 1);
  }
  EXPECT_TRUE(ok) << out.str();
  std::vector<FileHashPair> stop = entries;
  EXPECT_EQ(CheckFiles(stop, false, out, nullptr, true), -2);
}

TEST_F(CheckerTest, StopOnErrorCodes) {
  std::vector<FileHashPair> entries = {{dir.file("gone"), tagged("a.bin"), ""}, {dir.file("a.bin"), "#MD5:00", ""}};
  std::ostringstream out;
  EXPECT_EQ(CheckFiles(entries, false, out, nullptr, true), -3);
  EXPECT_EQ(out.str(), "Warning: File not found: " + dir.file("gone") + ".\n");
  entries[0].fileName = dir.file("a.bin");
  EXPECT_EQ(CheckFiles(entries, false, out, nullptr, true), -1);
}

TEST_F(CheckerTest, OtherFileErrorsEndTheCheck) {
  struct Case {
    std::string name;
    const char* message;
    uint32_t code;
  };
  const Case cases[] = {
      {dir.file("a.bin/inside"), "Can`t open File for reading.", ENOTDIR},
      {dir.path(), "Can`t open File for reading.", EISDIR},
  };
  for (const Case& c : cases) {
    const std::string text = dir.file("a.bin") + "=#MD5:00\n" + c.name + "=" + tagged("a.bin");
    try {
      check(text);
      ADD_FAILURE() << "no exception for " << c.name;
    } catch (const FileIOException& e) {
      EXPECT_EQ(e.GetFileName(), c.name);
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.GetErrCode(), c.code);
      EXPECT_EQ(stats.changed, 1u);  // lines before it stay
      EXPECT_EQ(report.str(), "File changed: " + dir.file("a.bin") + " [#MD5:" + md5Hex("alpha contents") + "].\n");
    }
  }
}

TEST_F(CheckerTest, NonRegularFilesAreRefusedPromptly) {
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ::alarm(20);  // a FIFO without a writer would block the open for good
  for (const std::string& name : {dir.file("fifo"), std::string("/dev/zero")}) {
    const std::vector<FileHashPair> entries = {{name, tagged("a.bin"), ""}};
    std::ostringstream out;
    try {
      CheckFiles(entries, false, out, nullptr, false);
      ADD_FAILURE() << "no exception for " << name;
    } catch (const FileIOException& e) {
      EXPECT_EQ(e.GetFileName(), name);
      EXPECT_STREQ(e.what(), "Can`t open File for reading.");
      EXPECT_EQ(e.GetErrCode(), uint32_t(EINVAL));
    }
    std::string hash = "unchanged";
    EXPECT_FALSE(CalcHash(name, "", hash));
    EXPECT_EQ(hash, "unchanged");
  }
  ::alarm(0);
}

TEST_F(CheckerTest, MalformedListsFail) {
  auto expectFormatError = [&](const std::string& text) {
    try {
      check(text);
      ADD_FAILURE() << "accepted: " << text.substr(0, 40);
    } catch (const FileIOException& e) {
      EXPECT_STREQ(e.what(), "HashList format error");
      EXPECT_EQ(e.GetFileName(), dir.file("filelist.hash"));
    }
  };
  const std::string good = dir.file("a.bin") + "=" + tagged("a.bin") + "\n";
  expectFormatError(good + "; comment\n" + good);
  expectFormatError(good + "a" + std::string(1, '\0') + "b=" + tagged("a.bin") + "\n");
  // Over-long lines fail the list rather than silently ending it.
  expectFormatError(good + std::string(5000, 'n') + "=x\n" + good);
}

TEST_F(CheckerTest, HugeLineFailsWithoutPassingLaterEntries) {
  // Far beyond the limit: such a line is refused without being held whole.
  const std::string stale = dir.file("b.bin") + "=#GOST3411_256_2012:" + streebogHex("old contents") + "\n";
  const std::string text =
      dir.file("a.bin") + "=" + tagged("a.bin") + "\n" + std::string(8 << 20, 'n') + "=x\n" + stale;
  try {
    check(text, true);
    ADD_FAILURE() << "accepted";
  } catch (const FileIOException& e) {
    EXPECT_STREQ(e.what(), "HashList format error");
    EXPECT_EQ(e.GetFileName(), dir.file("filelist.hash"));
  }
  EXPECT_EQ(report.str(), "");
  EXPECT_EQ(stats.processed, 0u);

  writeFile(dir.file("files.txt"), dir.file("a.bin") + "\n" + std::string(8 << 20, 'n') + "\n" + dir.file("b.bin"));
  std::ostringstream out;
  try {
    ProcessFiles(nullptr, dir.file("files.txt").c_str(), true, out);
    ADD_FAILURE() << "accepted";
  } catch (const FileIOException& e) {
    EXPECT_STREQ(e.what(), "File List format error");
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(CheckerTest, LineAtTheLimit) {
  // The longest line: a 4095-character name, '=', the 19-character tag and 64 digits.
  std::string name = dir.path() + "/a.bin";
  name.insert(dir.path().size(), 4095 - name.size(), '/');
  const std::string line = name + "=" + tagged("a.bin");
  ASSERT_EQ(line.size(), 4095u + 1 + 19 + 64);
  EXPECT_EQ(check(line), 0);  // last line without a line end
  EXPECT_EQ(stats.processed, 1u);
  EXPECT_EQ(check(line + "\r\n" + line + "\n"), 0);
  EXPECT_EQ(stats.processed, 2u);
  for (const std::string& longer : {line + " ", line + " \r\n"}) {
    try {
      check(longer);
      ADD_FAILURE() << "accepted a line of " << longer.size();
    } catch (const FileIOException& e) {
      EXPECT_STREQ(e.what(), "HashList format error");
    }
  }
}

TEST_F(CheckerTest, LongPathsWithinTheLimitAreChecked) {
  // Deeper than the old 292-character line limit.
  std::string deep = dir.path();
  while (deep.size() < 400) {
    deep += "/" + std::string(60, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  }
  writeFile(deep + "/f", "deep");
  EXPECT_EQ(check(deep + "/f=" + "#GOST3411_256_2012:" + streebogHex("deep") + "\n" + dir.file("gone") + "=" +
                  tagged("a.bin")),
            0);
  EXPECT_EQ(stats.processed, 2u);
  EXPECT_EQ(stats.notFound, 1u);
}

TEST_F(CheckerTest, ByteOrderMarkStaysInName) {
  EXPECT_EQ(check("\xEF\xBB\xBF" + dir.file("a.bin") + "=" + tagged("a.bin")), 0);
  EXPECT_EQ(stats.notFound, 1u);
}

TEST_F(CheckerTest, ListOpenErrors) {
  std::ostringstream out;
  try {
    CheckFiles(dir.file("nolist").c_str(), false, out, nullptr);
    ADD_FAILURE();
  } catch (const FileIOException& e) {
    EXPECT_STREQ(e.what(), "Can`t open HashList file for reading.");
    EXPECT_EQ(e.GetErrCode(), uint32_t(ENOENT));
    EXPECT_EQ(e.GetFileName(), dir.file("nolist"));
  }
  try {  // a folder is no list to read: an error, not an empty list
    CheckFiles(dir.path().c_str(), false, out, nullptr);
    ADD_FAILURE();
  } catch (const FileIOException& e) {
    EXPECT_STREQ(e.what(), "Can`t open HashList file for reading.");
    EXPECT_EQ(e.GetErrCode(), uint32_t(EISDIR));
  }
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    try {
      CheckFiles(name, false, out, nullptr);
      ADD_FAILURE();
    } catch (const FileIOException& e) {
      EXPECT_STREQ(e.what(), "File name is empty");
      EXPECT_EQ(e.GetErrCode(), 0u);
      EXPECT_EQ(e.GetFileName(), "");
    }
  }
}

TEST_F(CheckerTest, CalcHash) {
  std::string out = "unchanged";
  EXPECT_TRUE(CalcHash(dir.file("a.bin"), "#MD5:", out));
  EXPECT_EQ(out, "#MD5:" + upper(md5Hex("alpha contents")));
  const std::string gost = "#GOST3411_256_2012:" + upper(streebogHex("alpha contents"));
  for (const char* alg : {"", "MD5", "#SHA1:"}) {
    EXPECT_TRUE(CalcHash(dir.file("a.bin"), alg, out));
    EXPECT_EQ(out, gost) << alg;
  }
  EXPECT_TRUE(CalcHash(dir.file("a.bin"), std::string(32, '0'), out));  // an untagged MD5 hash
  EXPECT_EQ(out.substr(0, 5), "#MD5:");
  out = "unchanged";
  EXPECT_FALSE(CalcHash(dir.file("gone"), "", out));
  EXPECT_EQ(out, "unchanged");
}

TEST_F(CheckerTest, ProcessFilesForms) {
  std::ostringstream out;
  ProcessFiles(dir.path().c_str(), "a.bin=x", false, out);
  EXPECT_EQ(out.str(), "a.bin=" + tagged("a.bin") + "\n");

  out.str("");
  ProcessFiles((dir.path() + "/").c_str(), "a.bin", false, out);
  EXPECT_EQ(out.str(), "a.bin=" + tagged("a.bin") + "\n");

  out.str("");
  ProcessFiles(nullptr, ("/opt/app/a.bin=" + dir.file("a.bin")).c_str(), false, out);
  EXPECT_EQ(out.str(), "/opt/app/a.bin=" + tagged("a.bin") + "\n");

  out.str("");
  ProcessFiles(nullptr, dir.file("b.bin").c_str(), false, out);
  EXPECT_EQ(out.str(), dir.file("b.bin") + "=" + tagged("b.bin") + "\n");

  // A file list: entries with '=' name a source, plain entries are found by their last component.
  writeFile(dir.file("files.txt"), "/installed/a.bin=" + dir.file("a.bin") + "\n\n/installed/b.bin\n");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  out.str("");
  ProcessFiles(nullptr, dir.file("files.txt").c_str(), true, out);
  std::filesystem::current_path(before);
  EXPECT_EQ(out.str(), "/installed/a.bin=" + tagged("a.bin") + "\n/installed/b.bin=" + tagged("b.bin") + "\n");
}

TEST_F(CheckerTest, ProcessFilesWritesNothingOnError) {
  std::ostringstream out;
  writeFile(dir.file("files.txt"), "x=" + dir.file("a.bin") + "\ny=" + dir.file("gone") + "\n");
  try {
    ProcessFiles(nullptr, dir.file("files.txt").c_str(), true, out);
    ADD_FAILURE();
  } catch (const FileIOException& e) {
    EXPECT_EQ(e.GetFileName(), dir.file("gone"));
    EXPECT_EQ(e.GetErrCode(), uint32_t(ENOENT));
  }
  EXPECT_EQ(out.str(), "");

  auto expectMessage = [&](const char* base, const char* name, bool isList, const char* message) {
    try {
      ProcessFiles(base, name, isList, out);
      ADD_FAILURE() << message;
    } catch (const FileIOException& e) {
      EXPECT_STREQ(e.what(), message);
      EXPECT_EQ(e.GetErrCode(), 0u);
    }
  };
  writeFile(dir.file("nothing.txt"), "\n\n");
  expectMessage(nullptr, dir.file("nothing.txt").c_str(), true, "No files to process");
  expectMessage(nullptr, "", false, "File name is empty");
  expectMessage(nullptr, nullptr, true, "File name is empty");
  try {
    ProcessFiles(nullptr, dir.file("nolist").c_str(), true, out);
    ADD_FAILURE();
  } catch (const FileIOException& e) {
    EXPECT_STREQ(e.what(), "Can`t open File List file for reading.");
  }
}

}  // namespace
