// The provider list file: its reader, edge cases and the save through a backup.
#include "cfg_file.h"
#include "th_test.h"

#include <dirmap/dirmap.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using PKCS11::ProviderInfo;

// Exercises loading, parsing and saving of the provider list against a real file at
// ProvidersCfgPath(). The fixture clears that file and its .bak around each test, and Load
// replaces the file's text, runs the loader and hands back the modules read. Results are judged in
// three places: the returned list, the messages caught by the recording logger, and the bytes left
// on disk. The random test at the end skips the file and feeds text straight to the parser.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class CfgFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(systemEtcDir());
    // remove_all rather than remove, because a test may leave a directory or a link under these
    // names; a link is removed itself, not its target.
    path = PKCS11::ProvidersCfgPath();
    fs::remove_all(path);
    fs::remove_all(path + ".bak");
  }
  void TearDown() override {
    fs::remove_all(path);
    fs::remove_all(path + ".bak");
  }
  // Doesn't clear the log, so messages pile up over several loads within one test.
  std::vector<ProviderInfo> Load(const std::string& text) {
    WriteFile(path, text);
    std::vector<ProviderInfo> out;
    PKCS11::LoadProvidersInfoCfg(out, &log);
    return out;
  }

  th_test::RecordingLogger log;
  std::string path;
};

TEST_F(CfgFileTest, LineEndingsReadAlike) {
  const std::string body =
      "[PROVIDER]\nname=a=b\npath=/x/a.so\npoll_interval=5\n\n\n[PROVIDER USER]\nname=u\npath=/x/u.so\nuser=bob\n"
      "[PROVIDER USER]\nname=v\npath=/x/v.so\n";
  for (const char* eol : {"\r\n", "\n", "\r"}) {
    std::string text;
    // Swaps the whole ending, so the blank lines in body are also tried as \r\n, \n and \r. The
    // name a=b shows that only the first '=' splits a line.
    for (char c : body) text += c == '\n' ? std::string(eol) : std::string(1, c);
    auto list = Load(text);
    ASSERT_EQ(list.size(), 3u) << eol;
    EXPECT_EQ(list[0].name, "a=b");
    EXPECT_EQ(list[0].path, "/x/a.so");
    EXPECT_EQ(list[0].pollInterval, 5u);
    EXPECT_FALSE(list[0].userModule);
    EXPECT_TRUE(list[1].userModule);
    EXPECT_EQ(list[1].user, "bob");
    // No user line: every user, whatever the section before said.
    EXPECT_TRUE(list[2].userModule);
    EXPECT_EQ(list[2].user, "");
    EXPECT_TRUE(log.Starting("E").empty());
  }
}

TEST_F(CfgFileTest, EdgeCases) {
  struct Case {
    std::string text;
    // Its size is also the expected number of modules, so an empty list means that the section was
    // dropped.
    std::vector<uint32_t> polls;  // one per module read
    std::string error;            // the end of the one logged error, or "" for none
  };
  const std::string p = "[PROVIDER]\r\nname=m\r\npath=/m.so\r\n";
  const Case cases[] = {
      {"[PROVIDER]", {}, " parse error: ReadStringParam: end of file.\n\t at line 0> "},
      {"[PROVIDER]\r\nname=k\r\npath=/k.so\r\n[PROVIDER]\r\npath=/x.so\r\nname=x\r\n",
       {0},
       " parse error: ReadStringParam\n\t at line 4> path=/x.so"},
      {p + "poll_interval=0x10\r\n", {16}, ""},
      {p + "poll_interval=012\r\n", {12}, ""},
      {p + "poll_interval=0X10\r\n", {0}, ""},
      {p + "poll_interval=12abc\r\n", {12}, ""},
      {p + "poll_interval=\r\n", {}, " parse error: ConvertUint32Value\n\t at line 3> poll_interval="},
      {p + "poll_interval=abc\r\n", {}, " parse error: ConvertUint32Value\n\t at line 3> poll_interval=abc"},
      {p + "poll_interval=0xZ\r\n", {}, " parse error: ConvertUint32Value\n\t at line 3> poll_interval=0xZ"},
      {p + "poll_interval=99999999999\r\n",
       {},
       " parse error: ConvertUint32Value\n\t at line 3> poll_interval=99999999999"},
      {"[PROVIDER]\r\nname=\r\npath=/a\r\n", {}, " parse error: ReadStringParam\n\t at line 1> name="},
      // A broken middle section loses only itself.
      {p + "[PROVIDER]\r\nname=b\r\n" + p + "poll_interval=7\r\n",
       {0, 7},
       " parse error: ReadStringParam\n\t at line 5> [PROVIDER]"},
      {"garbage\r\nname=x\r\n" + p, {0}, ""},
  };
  for (const Case& c : cases) {
    // Needed because exactly one error is expected per case; leftovers from the case before would
    // be counted too.
    log.Clear();
    auto list = Load(c.text);
    ASSERT_EQ(list.size(), c.polls.size()) << c.text;
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].pollInterval, c.polls[i]) << c.text;
    auto errors = log.Starting("E0 LoadProvidersInfoCfg CKR_FUNCTION_FAILED " + path);
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty()) << c.text;
    } else {
      ASSERT_EQ(errors.size(), 1u) << c.text;
      // The size test comes first because the unsigned subtraction after it would wrap if the
      // message were shorter than the expected ending.
      EXPECT_TRUE(errors[0].size() >= c.error.size() &&
                  errors[0].compare(errors[0].size() - c.error.size(), c.error.size(), c.error) == 0)
          << errors[0];
    }
  }
}

TEST_F(CfgFileTest, SizeLimit) {
  std::string head = "[PROVIDER]\nname=big\npath=/big.so\n";
  // Pads with blank lines to exactly the limit. That size still loads, and one byte more yields no
  // modules, so the limit is inclusive.
  std::string text = head + std::string(PKCS11::kMaxCfgFileSize - head.size(), '\n');
  ASSERT_EQ(text.size(), 1048576u);
  EXPECT_EQ(Load(text).size(), 1u);
  EXPECT_EQ(Load(text + "\n").size(), 0u);
  EXPECT_EQ(Load("").size(), 0u);
}

TEST_F(CfgFileTest, SymlinkIsNotFollowed) {
  const std::string target = path + ".target";
  // The target holds a valid module, so an empty result can only come from refusing the link, not
  // from a parse failure.
  WriteFile(target, "[PROVIDER]\nname=a\npath=/a\n");
  fs::create_symlink(target, path);
  std::vector<ProviderInfo> out;
  PKCS11::LoadProvidersInfoCfg(out, &log);
  EXPECT_TRUE(out.empty());
  fs::remove(target);
}

TEST_F(CfgFileTest, SaveWritesCrLfThroughBackup) {
  ProviderInfo a;
  a.name = "a";
  a.path = "/a.so";
  a.pollInterval = 3;
  ProviderInfo u;
  u.name = "u";
  u.path = "/u.so";
  u.userModule = true;
  u.user = "bob";
  // Differs from u only in its empty user, which must drop the user line from the output instead
  // of writing an empty one.
  ProviderInfo all = u;
  all.user.clear();
  WriteFile(path, "old");
  // An unusual mode set beforehand shows that the save carries over the permissions of the old
  // file.
  chmod(path.c_str(), 0640);
  ASSERT_TRUE(PKCS11::SaveProvidersInfoCfg({a, u, all}, &log));
  EXPECT_EQ(ReadFile(path),
            "[PROVIDER]\r\nname=a\r\npath=/a.so\r\npoll_interval=3\r\n\r\n"
            "[PROVIDER USER]\r\nname=u\r\npath=/u.so\r\nuser=bob\r\n\r\n"
            "[PROVIDER USER]\r\nname=u\r\npath=/u.so\r\n\r\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::exists(path + ".bak"));
  EXPECT_EQ(log.Starting("L2 SaveProvidersInfoCfg success [3], file: " + path).size(), 1u);

  std::vector<ProviderInfo> back;
  PKCS11::LoadProvidersInfoCfg(back, &log);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].pollInterval, 3u);
  EXPECT_EQ(back[1].user, "bob");
  EXPECT_TRUE(back[2].userModule);

  // An empty list is a valid save: it empties the file and reports success with a count of 0.
  ASSERT_TRUE(PKCS11::SaveProvidersInfoCfg({}, &log));
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(log.Starting("L2 SaveProvidersInfoCfg success [0], file: " + path).size(), 1u);
}

TEST_F(CfgFileTest, FailedSaveKeepsFileAndLeftoverBackupIsReported) {
  WriteFile(path, "[PROVIDER]\nname=a\npath=/a\n");
  // A backup that cannot be opened as a file: the save fails before the list file is touched.
  fs::create_directory(path + ".bak");
  EXPECT_FALSE(PKCS11::SaveProvidersInfoCfg({}, &log));
  EXPECT_EQ(
      log.Starting("E1 SaveProvidersInfoCfg CKR_FUNCTION_FAILED can't open file for writing: " + path + ".bak").size(),
      1u);
  EXPECT_EQ(ReadFile(path), "[PROVIDER]\nname=a\npath=/a\n");
  std::vector<ProviderInfo> out;
  PKCS11::LoadProvidersInfoCfg(out, &log);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(log.Starting("L1 LoadProvidersInfoCfg: privious save 'pkcs11_providers.cfg' operation was probably "
                         "unsuccessful, check backup file: " +
                         path + ".bak")
                .size(),
            1u);
  // A backup that is a link to elsewhere is not written through.
  fs::remove(path + ".bak");
  const std::string victim = path + ".victim";
  WriteFile(victim, "keep");
  fs::create_symlink(victim, path + ".bak");
  EXPECT_FALSE(PKCS11::SaveProvidersInfoCfg({}, &log));
  EXPECT_EQ(ReadFile(victim), "keep");
  // TearDown clears only the list file and its .bak, so the extra file is removed here.
  fs::remove(victim);
}

// Random text never breaks the reader; every module it reads names a path and a name.
TEST(CfgReaderRandom, NeverCrashes) {
  // The fixed seed gives the same texts on each run, so a failure can be reproduced.
  std::mt19937 rng(33);
  const std::vector<std::string> pieces = {"[PROVIDER]", "[PROVIDER USER]",
                                           "name=",      "path=",
                                           "user=",      "poll_interval=",
                                           "0x",         "12",
                                           "=",          "\r",
                                           "\n",         "\r\n",
                                           "abc",        ""};
  th_test::RecordingLogger log;
  for (std::size_t i = 0; i < vt_test::cases(20000); ++i) {
    std::string text;
    // Gives 0 to 29 pieces, so empty text is among the inputs.
    int n = static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    PKCS11::CfgReader reader = PKCS11::CfgReader::FromText(text);
    std::vector<ProviderInfo> out;
    PKCS11::ParseProvidersInfoCfg(reader, "mem", out, &log);
    for (const ProviderInfo& info : out) {
      EXPECT_FALSE(info.name.empty());
      EXPECT_FALSE(info.path.empty());
    }
    log.Clear();
  }
}

}  // namespace
