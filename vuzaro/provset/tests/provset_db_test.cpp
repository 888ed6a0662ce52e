// The database files: the INI reader's rules, the check's statuses and messages over a table of fixtures, and a
// read-then-write round trip that reproduces the reference file and leaves the backup.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <dirmap/dirmap.h>
#include <provset/provset.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>

#include "db.h"
#include "ini.h"

namespace {

// Filled by sink and searched by logged. It is shared by the whole file, so DbTest empties it
// before each test and CheckFixtures before each case; otherwise a message from an earlier step
// could satisfy a later expectation.
std::vector<std::string> g_messages;

void sink(const char*, int32_t, int32_t, const char* text) { g_messages.emplace_back(text); }

// A file that cannot be opened yields an empty string, so a caller cannot tell a missing file from
// an empty one by the result alone.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream is closed on return, so the code under test can open the
// path at once and see all of the text.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string reference() {
  return read_file(std::string(VT_SOURCE_DIR) + "/vuzaro/provset/tests/data/zpm_reference.cfg");
}

// Changes the first occurrence only. If the text to replace is absent, the test fails at once, so
// a fixture cannot silently turn into the plain reference. An empty search text matches at
// position 0, so replacing "" by "" changes nothing.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Compares whole messages, not parts of them, so a changed word or number in a log line counts as
// not logged.
bool logged(const std::string& text) {
  for (const auto& m : g_messages)
    if (m == text) return true;
  return false;
}

// Routes the log to sink and removes the database and its backup before each test, so a test that
// writes no file starts with none.
class DbTest : public ::testing::Test {
protected:
  void SetUp() override {
    ZP_InitLog(sink, nullptr);
    g_messages.clear();
    // File names are appended to this directory directly, which relies on it ending in a slash.
    dir_ = std::string(systemEtcDir());
    std::filesystem::create_directories(dir_);
    path_ = dir_ + "zpm.cfg";
    ::unlink(path_.c_str());
    ::unlink((path_ + ".bak").c_str());
  }
  void TearDown() override { ZP_FinitLog(); }
  std::string dir_, path_;
};

TEST(IniReader, Rules) {
  // One text holds several rules: a key before any section, a section opened twice, a section line
  // without its closing bracket, and a line longer than the reader takes. Both [a] blocks land in
  // one section, hence three sections and not four.
  auto secs = provset::ini_parse(
      "top=1\n[a]\nk=v;comment\n  \tName = X\nk=w\r\n[b\n[a]\nz=\nlong=" + std::string(1100, 'q') + "\n");
  ASSERT_EQ(secs.size(), 3u);
  EXPECT_TRUE(secs[0].implicit);
  EXPECT_EQ(secs[1].name, "a");
  ASSERT_EQ(secs[1].keys.size(), 5u);
  // The later k=w replaces the earlier value but keeps the first position, and the carriage return
  // is not part of the value.
  EXPECT_EQ(secs[1].keys[0], (std::pair<std::string, std::string>{"k", "w"}));
  // The name ends at the first blank, so the equals sign after it stays in the value.
  EXPECT_EQ(secs[1].keys[1], (std::pair<std::string, std::string>{"Name", "= X"}));
  EXPECT_EQ(secs[1].keys[2].first, "z");
  // The five characters of "long=" count towards the line limit, which leaves kIniMaxLine - 5 for
  // the value.
  EXPECT_EQ(secs[1].keys[3].second.size(), provset::kIniMaxLine - 5);
  EXPECT_EQ(secs[2].name, "b");
  // The rest of the long line reads as a key of its own.
  EXPECT_EQ(secs[1].keys[4].first, std::string(1100 - (provset::kIniMaxLine - 5), 'q'));
}

// The prefix picks the base: 0x1F is 31, 017 is 1*8+7 = 15, and 08 fails because 8 is no octal
// digit. The two ERROR_KEY texts have the shape of a lookup default returned for a missing section
// (3) and, with a 0 appended, for a missing key (53).
TEST(IniReader, Numbers) {
  struct Case {
    const char* text;
    int32_t status;
    uint32_t value;
  } cases[] = {{"", 1, 0},
               {"12", 1, 12},
               {"0x1F", 1, 31},
               {"017", 1, 15},
               {"ERROR_KEY", 3, 0},
               {"ERROR_KEY0", 53, 0},
               {"12 ", 19, 0},
               {"0x", 19, 0},
               {"08", 19, 0},
               {"4294967295", 1, 4294967295u},
               {"4294967296", 19, 0},
               {"-1", 19, 0}};
  for (const Case& c : cases) {
    // Starts at a value no case expects, so the empty text passes only if the call really stores
    // 0.
    uint32_t v = 7;
    EXPECT_EQ(provset::ini_number(c.text, v), c.status) << c.text;
    if (c.status == 1) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// The expected sums show the bits: kernel 1, user 2, enable 4, so "user , Enable" is 2+4 = 6. Case
// and blanks around the comma do not matter, but a level or a state alone is refused with 10.
TEST(IniReader, Flags) {
  struct Case {
    const char* text;
    int32_t status;
    uint32_t flags;
  } cases[] = {{"user , Enable", 1, 6}, {"user, disabled", 1, 2}, {"KERNEL,\tENABLE", 1, 5},
               {"kernel", 10, 0},       {"disable", 10, 0},       {"", 10, 0}};
  for (const Case& c : cases) {
    uint32_t f = 0;
    EXPECT_EQ(provset::parse_flags(c.text, f), c.status) << c.text;
    if (c.status == 1) {
      EXPECT_EQ(f, c.flags) << c.text;
    }
  }
  std::string out;
  // 0x8 has neither level bit, so there is no text for it.
  EXPECT_EQ(provset::format_flags(0x8, out), 34);
}

TEST(IniReader, LookupAndCacheLimit) {
  const std::string dir = systemEtcDir();
  std::filesystem::create_directories(dir);
  provset::IniStore ini;
  std::vector<std::string> paths;
  for (int i = 0; i < 17; ++i) {
    paths.push_back(dir + "cache" + std::to_string(i) + ".ini");
    write_file(paths.back(), "[s]\nk=v" + std::to_string(i) + "\n");
  }
  EXPECT_EQ(ini.lookup(paths[0], "s", "k", "D"), "v0");
  // A missing key in a section that exists gives the default with 0 appended; a missing section
  // gives the default unchanged. Callers can tell the two apart by this.
  EXPECT_EQ(ini.lookup(paths[0], "s", "x", "D"), "D0");
  EXPECT_EQ(ini.lookup(paths[0], "t", "x", "D"), "D");
  // A missing file gives an empty string and not the default. It also takes no place in the cache,
  // since sixteen real files still fit.
  EXPECT_EQ(ini.lookup(dir + "missing.ini", "s", "k", "D"), "");
  // With paths[0] these make sixteen cached files; the seventeenth below is not served and reads
  // as empty.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(ini.lookup(paths[i], "s", "k", "D"), "v" + std::to_string(i));
  EXPECT_EQ(ini.lookup(paths[16], "s", "k", "D"), "");
  // A cached file is read again only on request.
  write_file(paths[0], "[s]\nk=new\n");
  EXPECT_EQ(ini.lookup(paths[0], "s", "k", "D"), "v0");
  ini.reread(paths[0]);
  EXPECT_EQ(ini.lookup(paths[0], "s", "k", "D"), "new");
}

TEST_F(DbTest, CheckFixtures) {
  const std::string ref = reference();
  struct Case {
    const char* what;
    std::string text;
    int32_t status;
    std::string message;
  };
  // Nearly every row breaks the reference in one place. In "header sums", for example, plg_user
  // becomes 2 and 2+1 no longer equals plg_all=2.
  const Case cases[] = {
      {"reference", ref, 1, "ZP_Conf_ChkDB: OK"},
      {"empty file", "", 3, "ZP_Conf_ChkDB: can't get header. Status=3"},
      {"twins", replace(ref, "Name=extprov", "Name=KGOST"), 19, "ZP_Conf_ChkDB: exist plugin twins: kgost and KGOST."},
      {"header sums", replace(ref, "plg_user=1", "plg_user=2"), 19,
       "ZP_Conf_GetDB_Header: inconsistence header plg_all=2 plg_user=2 plg_kernel=1 alg_all=3 alg_user=1 "
       "alg_kernel=2"},
      {"plugin counts", replace(replace(ref, "plg_enable=1", "plg_enable=2"), "", ""), 19,
       "ZP_Conf_ChkDB: inconsistence plugin description."},
      {"bad flags", replace(ref, "Flags=user, disable", "Flags=user"), 10,
       "ZP_Conf_GetDB_Plg_Description: can't parse Flags (user). Status=10"},
      {"bad date", replace(ref, "Date=16.07.2019", "Date=1.07.2019"), 19,
       "ZP_Conf_GetDB_Plg_Description: can't transform Date. Status=19"},
      {"bad version", replace(ref, "Version=2.10", "Version=2"), 19,
       "ZP_Conf_GetDB_Plg_Description: can't transform Version. Status=19"},
      {"version x", replace(ref, "Version=2.10", "Version=2.x"), 19,
       "ZP_Conf_GetDB_Plg_Description: can't transform Version. Status=19"},
      {"missing key", replace(ref, "CompanyName=ORMEK+\nVersion=1.0", "Version=1.0"), 53,
       "ZP_Conf_GetDB_Plg_Description: can't get \"CompanyName\". Status=53"},
      {"missing header key", replace(ref, "alg_user=1\n", ""), 53,
       "ZP_Conf_GetDB_Header: can't get 7 element from DB file " + std::string(systemEtcDir()) + "zpm.cfg."},
      {"missing alg section", replace(ref, "[plg2_alg1]", "[plg2_alg9]"), 3,
       "ZP_Conf_ChkDB: can't get alg 1 description from plugin 2. Status=3"},
      {"kernel level", replace(ref, "Name=ORMEK+ K IMIT\nFlags=kernel", "Name=ORMEK+ K IMIT\nFlags=user"), 19,
       "ZP_Conf_ChkDB: inconsistence level plugin kgost (kernel) & alg ORMEK+ K IMIT (not kernel)."},
      {"active count", replace(replace(ref, "Flags=kernel, disable", "Flags=kernel, enable"), "", ""), 19,
       "ZP_Conf_ChkDB: plugin kgost has 2 algs (must be 2) and 1 enabled algs (must be 2)"},
      {"bad number", replace(ref, "Algs=1\nActiveAlgs=1", "Algs=1x\nActiveAlgs=1"), 19,
       "ZP_Conf_GetDB_Plg_Description: can't get \"Algs\". Status=19"},
  };
  for (const Case& c : cases) {
    g_messages.clear();
    write_file(path_, c.text);
    // All cases reuse one path, so the check must read the file anew on each call.
    EXPECT_EQ(ZP_Conf_ChkDB(path_.c_str()), c.status) << c.what;
    EXPECT_TRUE(logged(c.message)) << c.what << ": " << (g_messages.empty() ? "" : g_messages.back());
  }
  EXPECT_EQ(ZP_Conf_ChkDB(nullptr), 10);
}

TEST_F(DbTest, ReadWriteReproducesReference) {
  const std::string ref = reference();
  write_file(path_, ref);
  provset::IniStore ini;
  provset::Db db;
  ASSERT_EQ(provset::read_db(ini, path_, db), 1);
  ASSERT_EQ(db.plugins.size(), 2u);
  // Date holds year, month and day as eight digits, so 16.07.2019 becomes 20190716. The explicit
  // length avoids relying on a terminator.
  EXPECT_EQ(std::string(db.plugins[0].Header.Date, 8), "20190716");
  EXPECT_EQ(db.plugins[0].Header.VersionMajor, 2u);
  // The version is two integers and not a decimal fraction: 2.10 has minor 10.
  EXPECT_EQ(db.plugins[0].Header.VersionMinor, 10u);
  EXPECT_EQ(db.plugins[0].Device, ~uint64_t{0});
  // The algorithms of all plugins lie in one list. The first plugin has entries 0 and 1, so the
  // second starts at 2.
  EXPECT_EQ(db.plugins[1].FirstAlg, 2u);
  EXPECT_EQ(db.algs[1].Alg.Id, 0u);
  ASSERT_EQ(provset::write_db(ini, db), 1);
  EXPECT_EQ(read_file(path_), ref);
  EXPECT_EQ(read_file(path_ + ".bak"), ref);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::access((dir_ + "~pm.cfg").c_str(), F_OK), 0);
}

// A start checks the database and then reads it: the file is parsed once for both. A write drops the parsed
// copy, so a later read sees the file as written and not the one read before it.
TEST_F(DbTest, CheckAndReadParseOnceAndAWriteIsReadBack) {
  write_file(path_, reference());
  provset::IniStore ini;
  ASSERT_EQ(provset::check_db(ini, path_.c_str()), 1);
  provset::Db db;
  ASSERT_EQ(provset::read_db(ini, path_, db), 1);
  EXPECT_EQ(ini.parses(), 1u);
  ASSERT_EQ(db.plugins.size(), 2u);
  // Must come before pop_back, because the cut position is read from the plugin being removed. It
  // works because the last plugin's algorithms end the list.
  db.algs.resize(db.plugins[1].FirstAlg);
  db.plugins.pop_back();
  // Brings the header counters back in line with the shortened lists; the check compares the two.
  provset::recount(db);
  ASSERT_EQ(provset::write_db(ini, db), 1);
  provset::Db again;
  ASSERT_EQ(provset::read_db(ini, path_, again), 1);
  EXPECT_EQ(ini.parses(), 2u);
  EXPECT_EQ(again.plugins.size(), 1u);
  EXPECT_EQ(again.h.plg_all, 1u);
  EXPECT_EQ(provset::check_db(ini, path_.c_str()), 1);
  EXPECT_EQ(ini.parses(), 2u);
}

// A "Path" of 515 characters, the most the record holds, comes back whole; longer ones are cut there.
TEST_F(DbTest, LongPathRoundTrip) {
  const std::string path515 = "/" + std::string(514, 'p');
  const std::string text = replace(reference(), "Path=/opt/veltran/lib/extprov.so", "Path=" + path515);
  write_file(path_, text);
  provset::IniStore ini;
  provset::Db db;
  ASSERT_EQ(provset::read_db(ini, path_, db), 1);
  EXPECT_EQ(std::string(db.plugins[1].Path), path515);
  ASSERT_EQ(provset::write_db(ini, db), 1);
  EXPECT_EQ(read_file(path_), text);
  // 518 characters, three more than fit. This write bypasses the store, so a new store is used to
  // be sure the file is parsed.
  write_file(path_, replace(reference(), "Path=/opt/veltran/lib/extprov.so", "Path=" + path515 + "xyz"));
  provset::IniStore again;
  ASSERT_EQ(provset::read_db(again, path_, db), 1);
  EXPECT_EQ(std::string(db.plugins[1].Path), path515);
}

TEST_F(DbTest, UnformablePluginLeavesFile) {
  const std::string ref = reference();
  write_file(path_, ref);
  provset::IniStore ini;
  provset::Db db;
  ASSERT_EQ(provset::read_db(ini, path_, db), 1);
  db.algs[2].Alg.Flags = ZP_ALG_ENABLED;  // no level bit
  // The bad entry belongs to the second plugin, so the first one could be formatted; even so,
  // nothing reaches the file.
  EXPECT_EQ(provset::write_db(ini, db), 34);
  EXPECT_EQ(read_file(path_), ref);
}

TEST_F(DbTest, MissingFileIsEmptyAndRecreated) {
  provset::IniStore ini;
  // A missing file passes the check, unlike an existing empty file, which gives 3 in
  // CheckFixtures.
  EXPECT_EQ(ZP_Conf_ChkDB(path_.c_str()), 1);
  provset::Db db;
  ASSERT_EQ(provset::read_db(ini, path_, db), 1);
  EXPECT_TRUE(db.plugins.empty());
  ASSERT_EQ(provset::write_db(ini, db), 1);
  EXPECT_TRUE(logged("ZP_Conf_PrepareDB: can't find DB file " + path_ + ", trying to recreate it"));
  EXPECT_EQ(read_file(path_),
            "[vuzaro_plugins]\nplg_all=0\nplg_enable=0\nplg_kernel=0\nplg_user=0\nalg_all=0\nalg_enable=0\n"
            "alg_kernel=0\nalg_user=0\n");
}

// Random edits of the reference never crash the check, and whatever it accepts reads and writes back to a file
// that it accepts again.
TEST_F(DbTest, RandomEditsCheckReadWrite) {
  const std::string ref = reference();
  // The fixed seed makes each run apply the same edits, so a failure can be repeated.
  std::mt19937 rng(52);
  const char alphabet[] = "[]=;,. \n\r\t0x19kernelusrENABLE";
  for (std::size_t i = 0; i < vt_test::cases(2000); ++i) {
    std::string text = ref;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          // The minus one keeps the array's terminating null out of the choice.
          text[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          text.erase(at, 1 + rng() % 8);
          break;
        default:
          text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
      }
      // The next edit takes a remainder by the text's size, which must not be zero.
      if (text.empty()) text = "x";
    }
    write_file(path_, text);
    // A refusal is a valid outcome here; only accepted texts go on to the read and the write.
    if (ZP_Conf_ChkDB(path_.c_str()) != 1) continue;
    provset::IniStore ini;
    provset::Db db;
    ASSERT_EQ(provset::read_db(ini, path_, db), 1) << text;
    int32_t w = provset::write_db(ini, db);
    // The write may still refuse a database that the check accepted. Only a completed write has to
    // pass the check again.
    if (w != 1) continue;
    EXPECT_EQ(ZP_Conf_ChkDB(path_.c_str()), 1) << text;
  }
}

}  // namespace
