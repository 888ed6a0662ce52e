// The update installer's start: the first word, the verbs, the exit code and the errors.
#include "update_command.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Checks how an update command line is cut into program and arguments, and what running it
// reports. The splitting cases are pure text, while the others start real programs and read the
// outcome from a bracketed hexadecimal code. Files those programs create go to a temporary folder
// made anew for each test.
TEST(SplitFirstWord, Cases) {
  const struct {
    const char* line;
    const char* word;
    const char* rest;
  } cases[] = {
      {"prog a b", "prog", "a b"},
      {"  \tprog\t  a", "prog", "a"},
      {"\"/opt/my prog/setup\" -q \"x y\"", "/opt/my prog/setup", "-q \"x y\""},
      {"\"unclosed word rest", "\"unclosed", "word rest"},
      {"single", "single", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string word, rest;
    trayapp::splitFirstWord(c.line, word, rest);
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(rest, c.rest);
  }
}

class RunUpdateCommand : public testing::Test {
protected:
  void SetUp() override {
    char t[] = "/tmp/trayapp_run_XXXXXX";
    // mkdtemp writes the unique name over the X's, so the template must be a writable array.
    folder = mkdtemp(t);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::string folder;
};

TEST_F(RunUpdateCommand, WaitsAndReportsTheExitCode) {
  std::string result;
  const std::string file = folder + "/t1";
  ASSERT_TRUE(trayapp::runUpdateCommand("\"/usr/bin/touch\" " + file, true, true, result));
  EXPECT_EQ(result, "[0x0]");
  EXPECT_TRUE(std::filesystem::exists(file));

  result.clear();
  // The single quotes keep "exit 3" one argument for sh. A non-zero exit code still counts as a
  // successful run.
  ASSERT_TRUE(trayapp::runUpdateCommand("/bin/sh -c 'exit 3'", true, true, result));
  EXPECT_EQ(result, "[0x3]");
}

TEST_F(RunUpdateCommand, AMissingProgramFails) {
  std::string result;
  EXPECT_FALSE(trayapp::runUpdateCommand(folder + "/missing --flag", true, true, result));
  EXPECT_EQ(result, "[0x2] No such file or directory");
  result.clear();
  EXPECT_FALSE(trayapp::runUpdateCommand("   ", true, true, result));
  // 0x16 is 22, EINVAL on Linux; rfind from position 0 tests the prefix only, leaving the message
  // text open.
  EXPECT_EQ(result.rfind("[0x16] ", 0), 0u) << result;
  result.clear();
  EXPECT_FALSE(trayapp::runUpdateCommand("/bin/true 'unterminated", true, true, result));
  EXPECT_EQ(result.rfind("[0x16] ", 0), 0u) << result;
}

TEST_F(RunUpdateCommand, WithoutWaitNothingIsAppended) {
  std::string result;
  const std::string file = folder + "/later";
  ASSERT_TRUE(trayapp::runUpdateCommand("/usr/bin/touch " + file, false, true, result));
  EXPECT_EQ(result, "");
  // The call may return before touch has made the file, so this polls for up to 500 times 10 ms,
  // about five seconds.
  for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) usleep(10000);
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
