// "usersettings.xml": what each element reads as, the two folders, the "Active" mark written back with the other
// elements, a document xmllint accepts, and a whole file after a writer killed at any moment.
#include "user_settings_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace usf = uilogic::user_settings;
using LSPcmd::LSPsettings_t;

// Reads in binary so that the tests can compare whole files byte for byte. A file that can't be
// opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the file's whole content. The stream is a temporary, so it is flushed and closed before
// the function returns and the next read sees the full text.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Serves both as input and as the exact text expected from the writer, so the declaration, line
// breaks and root must match its output byte for byte.
std::string document(const std::string& children) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UserLSP>\n" + children + "</UserLSP>\n";
}

// The body goes in raw: a caller that needs `&` or `<` in a value writes the entity itself.
std::string element(const std::string& name, const std::string& body) {
  return "\t<" + name + ">" + body + "</" + name + ">\n";
}

class UserSettingsFile : public ::testing::Test {
protected:
  // mkdtemp fills in the X's in place, so the pattern has to be a writable array. Each test gets
  // its own root with empty data and base folders. The last member of Folders is a callable giving
  // the folder to write to; it captures the fixture, which outlives folders_.
  void SetUp() override {
    char pattern[] = "/tmp/uilogic_usersettings_XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ + "/data");
    fs::create_directories(root_ + "/base");
    folders_ = usf::Folders{root_ + "/data/", root_ + "/base/", [this] { return root_ + "/data/"; }};
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string dataFile() const { return root_ + "/data/usersettings.xml"; }
  std::string baseFile() const { return root_ + "/base/usersettings.xml"; }

  std::string root_;
  usf::Folders folders_;
};

TEST_F(UserSettingsFile, EachElementReadsByItsTable) {
  using Field = std::function<uint64_t(const LSPsettings_t&)>;
  // The accessors widen their fields to uint64_t, so one table can check fields of different
  // types.
  const Field source = [](const LSPsettings_t& s) { return s.sourceKind; };
  const Field logLevel = [](const LSPsettings_t& s) { return s.source.logLevel; };
  const Field idType = [](const LSPsettings_t& s) { return s.source.idType; };
  const Field timeout = [](const LSPsettings_t& s) { return s.source.timeout; };
  const struct {
    const char* name;
    // Missing and empty are separate cases: without PmpTimeout the timeout is 10, with an empty
    // one it is 0, and with unusable text such as "30s" it is 10 again.
    std::optional<std::string> body;  // none: the element is missing
    Field field;
    uint64_t value;
  } cases[] = {
      {"Source", std::nullopt, source, 0},
      {"Source", "", source, 0},
      {"Source", "SOURCE_FILE", source, 1},
      {"Source", "source_file", source, 0},
      {"Source", "SOURCE_FILE ", source, 0},
      {"Source", "SOURCE_GATE", source, 5},
      {"Source", "SOURCE_PXN", source, 3},
      {"LogLevel", std::nullopt, logLevel, 1},
      {"LogLevel", "", logLevel, 0},
      {"LogLevel", "_LL_DETAILS", logLevel, 2},
      {"LogLevel", "_LL_VERBOSE", logLevel, 3},
      {"LogLevel", "VERBOSE", logLevel, 1},
      {"PmpIdType", std::nullopt, idType, 0},
      {"PmpIdType", "", idType, 0},
      {"PmpIdType", "PMPID_DN", idType, 4},
      {"PmpIdType", "PMPID_KEY_ID_HEX", idType, 5},
      {"PmpIdType", "PMPID_OTHER", idType, 0},
      {"PmpTimeout", std::nullopt, timeout, 10},
      {"PmpTimeout", "", timeout, 0},
      {"PmpTimeout", "30", timeout, 30},
      {"PmpTimeout", "+7", timeout, 7},
      {"PmpTimeout", "30s", timeout, 10},
      {"PmpTimeout", "-5", timeout, 10},
      {"PmpTimeout", "99999999999999999999", timeout, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + c.body.value_or("(missing)"));
    writeFile(dataFile(), document(c.body ? element(c.name, *c.body) : ""));
    LSPsettings_t s;
    // Set to a nonzero value first, so the check for 0 below proves that reading resets this field
    // although the document has no element for it.
    s.source.authMethod = 1;
    ASSERT_TRUE(usf::readSettings(folders_, s));
    EXPECT_EQ(c.field(s), c.value);
    EXPECT_EQ(s.source.authMethod, 0u);
  }
}

TEST_F(UserSettingsFile, TextsAndUntouchedFields) {
  // File appears twice and the first one counts. The entity in Subject has to come back as a plain
  // ampersand.
  writeFile(dataFile(),
            document(element("File", "/home/u/p.lsp") + element("Server", "a;b") + element("PmpIdValue", "me@example") +
                     element("Subject", "CN=Me &amp; You") + element("File", "/second")));
  LSPsettings_t s;
  // These fields get values other than their defaults before the read, to show that reading leaves
  // them alone.
  s.ddpMode = 1;
  s.ddpLogLevel = 3;
  s.source.pskName = "kept";
  s.gates = {{"g", "s", "d"}};
  ASSERT_TRUE(usf::readSettings(folders_, s));
  EXPECT_EQ(s.fileName, "/home/u/p.lsp");
  EXPECT_EQ(s.source.servers, "a;b");
  EXPECT_EQ(s.source.idValue, "me@example");
  EXPECT_EQ(s.source.certSubject, "CN=Me & You");
  EXPECT_EQ(s.source.pskName, "kept");
  EXPECT_EQ(s.ddpMode, 1u);
  EXPECT_EQ(s.ddpLogLevel, 3u);
  EXPECT_EQ(s.gates.size(), 1u);

  bool holds = false;
  ASSERT_TRUE(usf::readSettings(folders_, s, &holds));
  EXPECT_TRUE(holds);

  // A file of the mark alone holds no settings.
  writeFile(dataFile(), document(element("Active", "1")));
  // The document has no File element, so the old name must be cleared. holds is still true from
  // the previous read, so false can only come from this call.
  s.fileName = "x";
  ASSERT_TRUE(usf::readSettings(folders_, s, &holds));
  EXPECT_FALSE(holds);
  EXPECT_EQ(s.fileName, "");
}

TEST_F(UserSettingsFile, TheActiveMark) {
  // The whole body must be a decimal number, and any nonzero one counts as set, so "-1" is active
  // while "1x" and "0x1" are not.
  const struct {
    std::optional<std::string> body;
    bool active;
  } cases[] = {{std::nullopt, false}, {"", false},    {"0", false},  {"1", true},   {"2", true},
               {"-1", true},          {"yes", false}, {"1x", false}, {"0x1", false}};
  for (const auto& c : cases) {
    writeFile(dataFile(), document(c.body ? element("Active", *c.body) : ""));
    EXPECT_EQ(usf::readActiveMark(folders_), c.active) << c.body.value_or("(missing)");
  }
}

TEST_F(UserSettingsFile, UnreadableFilesReadAsNothing) {
  LSPsettings_t s;
  s.fileName = "untouched";
  EXPECT_FALSE(usf::readSettings(folders_, s));
  EXPECT_FALSE(usf::readActiveMark(folders_));
  // An empty file, an unclosed root, plain text and a mismatched end tag: each must fail as a
  // whole, without storing the File value it may already have passed.
  for (const char* bad : {"", "<UserLSP><File>x</File>", "not xml", "<UserLSP></Other>"}) {
    writeFile(dataFile(), bad);
    EXPECT_FALSE(usf::readSettings(folders_, s)) << bad;
    EXPECT_FALSE(usf::readActiveMark(folders_)) << bad;
  }
  EXPECT_EQ(s.fileName, "untouched");
  // A data file that cannot be read gives way to the base folder's.
  writeFile(baseFile(), document(element("File", "from base") + element("Active", "1")));
  EXPECT_TRUE(usf::readSettings(folders_, s));
  EXPECT_EQ(s.fileName, "from base");
  EXPECT_TRUE(usf::readActiveMark(folders_));
}

TEST_F(UserSettingsFile, WritingTheMarkKeepsTheOtherElements) {
  // No file: one with the root and the mark.
  usf::writeActiveMark(folders_, true);
  EXPECT_EQ(readFile(dataFile()), document(element("Active", "1")));
  EXPECT_TRUE(usf::readActiveMark(folders_));

  // Only the base folder holds a file: written back to the data folder with all its elements.
  fs::remove(dataFile());
  // Active stands between other elements to check that it is changed in place, and Extra stands
  // for an element the reader doesn't know.
  const std::string base = document(element("Source", "SOURCE_PMP") + element("Server", "pmp") +
                                    element("Active", "1") + element("Extra", "kept"));
  writeFile(baseFile(), base);
  usf::writeActiveMark(folders_, false);
  EXPECT_EQ(readFile(dataFile()), document(element("Source", "SOURCE_PMP") + element("Server", "pmp") +
                                           element("Active", "0") + element("Extra", "kept")));
  EXPECT_EQ(readFile(baseFile()), base);
  // The base file still says 1, so a false result shows that the data folder's file is read first.
  EXPECT_FALSE(usf::readActiveMark(folders_));
  LSPsettings_t s;
  ASSERT_TRUE(usf::readSettings(folders_, s));
  EXPECT_EQ(s.sourceKind, 2u);

  // No temporary file stays behind.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_ + "/data")) ++files;
  EXPECT_EQ(files, 1u);

  // A folder that cannot be had leaves the old file as it was.
  const std::string before = readFile(dataFile());
  // Both calls ask for true while the file holds 0, so a write that got through would change the
  // text compared below. The first gets an empty folder name, the second a path whose parent
  // doesn't exist.
  usf::writeActiveMark(usf::Folders{folders_.data, folders_.base, [] { return std::string(); }}, true);
  usf::writeActiveMark(usf::Folders{folders_.data, folders_.base, [this] { return root_ + "/gone/deeper/"; }}, true);
  EXPECT_EQ(readFile(dataFile()), before);

  // A data folder removed since is made again.
  fs::remove_all(root_ + "/data");
  usf::writeActiveMark(folders_, true);
  EXPECT_TRUE(usf::readActiveMark(folders_));
}

TEST_F(UserSettingsFile, XmllintAcceptsTheWrittenFile) {
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint is not installed";
  // The text holds markup characters as entities, so the writer must escape them again after
  // parsing or xmllint would reject the result.
  writeFile(baseFile(), document(element("Subject", "CN=a &lt;b&gt; &amp; \"c\"") + element("File", "/x y/z")));
  usf::writeActiveMark(folders_, true);
  const std::string command = "xmllint --noout '" + dataFile() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << readFile(dataFile());
  // rfind with position 0 tries only the start of the text, which makes this a prefix test.
  EXPECT_EQ(readFile(dataFile()).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UserLSP>\n", 0), 0u);
}

TEST_F(UserSettingsFile, AWriterKilledAtAnyMomentLeavesAWholeFile) {
  std::string children;
  // About 24 KB in all, to give a kill time to land inside a write. Each body repeats one letter
  // chosen by its index: Extra0 gets 'a', Extra27 gets 'b'.
  for (int i = 0; i < 200; ++i) children += element("Extra" + std::to_string(i), std::string(100, 'a' + i % 26));
  writeFile(dataFile(), document(children + element("Active", "0")));
  LSPsettings_t unused;
  for (int round = 0; round < 8; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it can't run on into the fixture's teardown and
      // delete the folder. Only the kill ends it.
      for (bool mark = true;; mark = !mark) usf::writeActiveMark(folders_, mark);
    }
    // The delay grows from 20 to 139 ms over the eight rounds, so the kills fall at different
    // points of the write cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 17 * round));
    kill(child, SIGKILL);
    // Waiting makes sure the child is gone before the file is read, and leaves no zombie.
    waitpid(child, nullptr, 0);
    const std::string text = readFile(dataFile());
    SCOPED_TRACE(round);
    // The base folder is empty in this test, so a damaged data file can't be hidden by falling
    // back to it.
    ASSERT_TRUE(usf::readSettings(folders_, unused)) << text;
    // The last of the long elements, 100 times 'r' (199 % 26 is 17), shows that the tail wasn't
    // cut off.
    EXPECT_NE(text.find(element("Extra199", std::string(100, 'a' + 199 % 26))), std::string::npos);
    // Either mark is right, since the kill may come before or after the newest version takes its
    // place.
    EXPECT_TRUE(text.find(element("Active", "0")) != std::string::npos ||
                text.find(element("Active", "1")) != std::string::npos);
  }
}

}  // namespace
