// The plug-in log: the sink contract, the file's line form and its restart past the size limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <dirmap/dirmap.h>
#include <provset/provset.h>
#include <registry/registry.h>
#include <vt_test/private_root.h>

#include "log_internal.h"

namespace {

// One captured sink call. The texts are held as std::string, so a record stays readable whatever
// the logger does with its buffers after the call returns.
struct Line {
  std::string prefix;
  int32_t current;
  int32_t level;
  std::string text;
};
std::vector<Line> g_lines;

void sink(const char* prefix, int32_t current, int32_t level, const char* text) {
  g_lines.push_back({prefix, current, level, text});
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
protected:
  // The logger's state is shared by the whole process. Ending it here makes every test start
  // uninitialised; otherwise NothingBeforeInitialisation would depend on which test ran before it.
  void SetUp() override {
    ZP_FinitLog();
    g_lines.clear();
  }
  void TearDown() override { ZP_FinitLog(); }
};

TEST_F(LogTest, NothingBeforeInitialisation) { EXPECT_EQ(ZP_Log(0, "x"), 5); }

// A level 4 message arrives although the level is set to 0: the sink is not filtered, and gets the
// set level beside the message's own so that it can decide for itself.
TEST_F(LogTest, SinkGetsEveryLevelWithPrefix) {
  ASSERT_EQ(ZP_InitLog(sink, "tool"), 1);
  ZP_SetLogLevel(0);
  EXPECT_EQ(ZP_Log(4, "a %d", 7), 1);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].prefix, "[tool] ");
  EXPECT_EQ(g_lines[0].current, 0);
  EXPECT_EQ(g_lines[0].level, 4);
  EXPECT_EQ(g_lines[0].text, "a 7");
  // Longer messages are cut, not refused: 5000 characters arrive as 2047, which with a terminator
  // make 2048 bytes.
  std::string big(5000, 'x');
  ZP_Log(0, "%s", big.c_str());
  EXPECT_EQ(g_lines.back().text.size(), 2047u);
}

TEST_F(LogTest, DumpBufferLines) {
  ASSERT_EQ(ZP_InitLog(sink, nullptr), 1);
  unsigned char data[20];
  // The largest value is 19 * 13 = 247, so no byte wraps; the first three are 0, 13 and 26,
  // printed as "00 0d 1a".
  for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>(i * 13);
  EXPECT_EQ(ZP_DumpBuffer(1, data, 20), 1);
  ASSERT_EQ(g_lines.size(), 2u);
  // A dump line holds 16 bytes as two digits each with single spaces between: 16 * 2 + 15 = 47
  // characters. The remaining 4 bytes give 4 * 2 + 3 = 11.
  EXPECT_EQ(g_lines[0].text.size(), 47u);
  EXPECT_EQ(g_lines[1].text.size(), 11u);
  EXPECT_EQ(g_lines[0].text.substr(0, 8), "00 0d 1a");
  // An empty buffer succeeds without a line, while a null pointer with a length leaves a marker
  // line.
  EXPECT_EQ(ZP_DumpBuffer(1, data, 0), 1);
  EXPECT_EQ(g_lines.size(), 2u);
  ZP_DumpBuffer(1, nullptr, 4);
  EXPECT_EQ(g_lines.back().text, "<null pointer>");
}

TEST_F(LogTest, FileLinesAndRestart) {
  const std::string dir = systemLogDir();
  std::filesystem::create_directories(dir);
  const std::string path = dir + "zp_log.txt";
  ::unlink(path.c_str());
  ASSERT_EQ(ZP_Conf_InitLog(nullptr), 1);
  EXPECT_EQ(provset::log_file_path(), path);
  EXPECT_EQ(ZP_Log(1, "first %s", "line"), 1);
  // Unlike a sink, the file is filtered by level. The dropped message still answers 1, and its
  // absence is proved below, where the expression must match the whole file.
  EXPECT_EQ(ZP_Log(3, "filtered"), 1);
  std::string text = read_file(path);
  // "%s %d %s %s": 24-character time, level, "[program:pid]", message.
  std::regex form(
      R"(^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4} 1 \[[^:\]]+:[0-9a-f]{8}\] first line\n$)");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  {
    // Pads the file to exactly 10000001 bytes, so the next message finds it past the limit.
    std::ofstream grow(path, std::ios::app | std::ios::binary);
    grow << std::string(10000001 - text.size(), 'z');
  }
  EXPECT_EQ(ZP_Log(0, "after"), 1);
  text = read_file(path);
  // The restarted file opens with the truncation notice, followed by the message that triggered
  // it; the small total size shows that the padding is gone.
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_NE(text.substr(0, nl).find("logfile was truncated"), std::string::npos);
  EXPECT_NE(text.substr(nl + 1).find(" 0 "), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 6), "after\n");
  EXPECT_LT(text.size(), 400u);
}

// A failed open leaves the logger uninitialised, so later calls answer 5 just as they do before
// any initialisation.
TEST_F(LogTest, UnopenableFileStopsLogging) {
  EXPECT_EQ(ZP_InitLog(nullptr, "/nonexistent-folder/zp_log.txt"), 26);
  EXPECT_EQ(ZP_Log(0, "x"), 5);
}

// The level from the registry value, whatever its type: 0 to 3 taken, anything else (or a text of more than
// nine characters) level 1; digits are read from the start, so "abc" is 0.
TEST_F(LogTest, LevelFromRegistry) {
  std::filesystem::create_directories(systemEtcDir());
  struct Case {
    const char* value;  // null: no value
    uint32_t type;
    int32_t level;
  } cases[] = {{nullptr, registry::REG_SZ, 1}, {"2", registry::REG_SZ, 2},   {"7", registry::REG_SZ, 1},
               {"-1", registry::REG_SZ, 1},    {"abc", registry::REG_SZ, 0}, {"0123456789", registry::REG_SZ, 1},
               {"3", registry::REG_BINARY, 3}, {"+0", registry::REG_SZ, 0}};
  for (const Case& c : cases) {
    std::string error;
    ASSERT_TRUE(registry::Store::update(
        registry::defaultPath(),
        [&](registry::Store& st) {
          // Deleting first keeps the previous case's value from leaking into this one, and is what
          // makes the null case a missing value.
          st.deleteValue(regKeyAgentParams(), "ZP_LOG_LEVEL");
          if (c.value) st.setValue(regKeyAgentParams(), registry::Value{"ZP_LOG_LEVEL", c.type, c.value});
          return true;
        },
        &error))
        << error;
    g_lines.clear();
    // Initialised again in each round without ending the log in between: the level must be read
    // afresh every time.
    ASSERT_EQ(ZP_Conf_InitLog(sink), 1);
    ZP_Log(3, "probe");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].current, c.level) << (c.value ? c.value : "(none)");
  }
}

TEST(StatusText, Table) {
  char buf[32];
  EXPECT_STREQ(ZP_Conf_StatusToStr(1, buf, sizeof buf), "Success");
  EXPECT_STREQ(ZP_Conf_StatusToStr(55, buf, sizeof buf), "Key not found");
  // For a code without a text the message is built in the caller's buffer and that pointer is
  // returned; with no buffer, a fixed text comes back instead.
  EXPECT_EQ(ZP_Conf_StatusToStr(0, buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "error code 0");
  EXPECT_STREQ(ZP_Conf_StatusToStr(56, nullptr, 0), "Unknown error");
  // Eight bytes hold seven characters of "error code -3" and the terminator.
  char small[8];
  EXPECT_STREQ(ZP_Conf_StatusToStr(-3, small, sizeof small), "error c");
}

}  // namespace
