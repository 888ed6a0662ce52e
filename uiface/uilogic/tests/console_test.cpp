// The console helpers: widths of UTF-8 text, paths and the user's language in the process; the progress bar, the
// codeset of output and password input through a probe program on a pipe and on a terminal that tmux drives.
#include <uilogic/console.h>

#include <vt_test/skip.h>
#include <vt_test/wait.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <vt_test/exec_image.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kCyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // six letters, twelve bytes

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A folder of the test's own, removed at the end.
struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/uilogic_console_XXXXXX";
    path = mkdtemp(pattern);
    chmod(path.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// Runs the probe with `args` and extra environment, standard input from /dev/null; its standard output.
std::string runProbe(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  int out[2];
  if (pipe(out) != 0) return "<pipe>";
  std::map<std::string, std::optional<std::string>> changes;
  for (const auto& [k, v] : env) changes[k] = v;
  std::vector<std::string> argv = {CONSOLE_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  const vt_test::ExecImage image(CONSOLE_PROBE, argv, changes);
  const pid_t child = fork();
  if (child == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    close(out[0]);
    image.exec();
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  waitpid(child, nullptr, 0);
  return text;
}

bool tmuxMissing() { return std::system("command -v tmux >/dev/null 2>&1") != 0; }

// A tmux server of the test's own with one pane running `command`; its raw output goes to a log.
class Terminal {
public:
  // A server of its own for each terminal: the previous one may still be going away when the next starts.
  Terminal(const std::string& folder, const std::string& command)
      : socket_("uilogic" + std::to_string(getpid()) + "-" + std::to_string(++count_)), log_(folder + "/pane.log") {
    tmux("-f /dev/null new-session -d -s t -x 120 -y 20 " + quote(command));
    tmux("pipe-pane -o -t t " + quote("cat >> " + log_));
  }
  ~Terminal() { tmux("kill-server"); }
  void keys(const std::string& keys) { tmux("send-keys -t t " + keys); }
  std::string screen() {
    const std::string file = log_ + ".screen";
    tmux("capture-pane -p -t t > " + file);
    return readFile(file);
  }
  // The screen as tmux shows it, without blanks at line ends.
  bool waitScreen(const std::string& text) {
    return vt_test::waitUntil([&] { return screen().find(text) != std::string::npos; }, 20s);
  }
  std::string log() const { return readFile(log_); }

private:
  static std::string quote(const std::string& s) { return "'" + std::regex_replace(s, std::regex("'"), "'\\''") + "'"; }
  void tmux(const std::string& args) {
    const std::string command = "tmux -L " + socket_ + " " + args + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
      // A pane already gone answers with an error; what the test checks tells.
    }
  }
  static inline int count_ = 0;
  std::string socket_, log_;
};

TEST(Utf8, CharactersAreCountedWithoutPassingTheEnd) {
  const struct {
    std::string text;
    int length;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {kCyrillic, 6},
      {"a\xE2\x82\xAC"
       "b",
       3},                      // a euro sign between two letters
      {"\xF0\x9F\x98\x80", 1},  // four bytes
      {"\xD0", 1},              // cut short by the end
      {"x\xE2\x82", 2},         // cut short after two of three bytes
      {"\x80\xBF", 2},          // bytes that cannot start a character
      {"\xFF"
       "a",
       2},
  };
  for (const auto& c : cases) EXPECT_EQ(get_utf8_strlen(c.text.c_str()), c.length) << c.text;
  EXPECT_EQ(get_utf8_strlen(nullptr), 0);
}

TEST(Utf8, PaddingFillsUpToTheWidthInCharacters) {
  const struct {
    std::string text;
    int width;
    std::string padded;
  } cases[] = {
      {kCyrillic, 10, kCyrillic + "    "},
      {kCyrillic, 6, kCyrillic},
      {kCyrillic, 3, kCyrillic},
      {"", 3, "   "},
      {"", -1, ""},
      {"ab", 0, "ab"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    pad_utf8_string(text, c.width);
    EXPECT_EQ(text, c.padded) << c.text << " " << c.width;
  }
}

TEST(Paths, RelativePathsJoinTheCurrentFolder) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path);
  const std::string here = fs::current_path().string();
  EXPECT_EQ(make_abs_path("x"), here + "/x");
  EXPECT_EQ(make_abs_path("sub/y.txt"), here + "/sub/y.txt");
  EXPECT_EQ(make_abs_path("/etc/hosts"), "/etc/hosts");
  EXPECT_EQ(make_abs_path(""), here + "/");
  fs::current_path("/");
  EXPECT_EQ(make_abs_path("x"), "/x");
  fs::current_path(before);
}

TEST(Language, RussianLocalesGiveRus) {
  const struct {
    const char* all;
    const char* messages;
    const char* lang;
    const char* expected;
  } cases[] = {
      {"ru_RU.UTF-8", nullptr, nullptr, "rus"}, {"", "ru_RU.CP1251", "C", "rus"},
      {nullptr, nullptr, "ru", "rus"},          {nullptr, nullptr, "C", "eng"},
      {"en_US.UTF-8", nullptr, "ru_RU", "eng"}, {nullptr, nullptr, nullptr, "eng"},
  };
  std::map<std::string, std::string> saved;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* v = std::getenv(name)) saved[name] = v;
  for (const auto& c : cases) {
    const char* values[] = {c.all, c.messages, c.lang};
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (int i = 0; i < 3; ++i) values[i] ? setenv(names[i], values[i], 1) : unsetenv(names[i]);
    EXPECT_STREQ(cli_get_console_lang(), c.expected) << (c.all ? c.all : "-") << " " << (c.lang ? c.lang : "-");
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    saved.count(name) ? setenv(name, saved[name].c_str(), 1) : unsetenv(name);
}

TEST(Progress, TheBarIsByteExact) {
  const struct {
    const char* fraction;
    std::string line;
  } cases[] = {
      {"0.0", "\r  0% [" + std::string(60, ' ') + "]"},
      {"0.5", "\r 50% [" + std::string(30, '=') + std::string(30, ' ') + "]"},
      {"1.0", "\r100% [" + std::string(60, '=') + "]"},
      {"0.333", "\r 33% [" + std::string(19, '=') + std::string(41, ' ') + "]"},
  };
  for (const auto& c : cases) EXPECT_EQ(runProbe({"progress", c.fraction}), c.line) << c.fraction;
}

TEST(Passwords, NoTerminalOrNoRoomGivesNull) {
  // Standard input is /dev/null here: no terminal.
  EXPECT_EQ(runProbe({"pass"}), "Password: null\n");
  EXPECT_EQ(runProbe({"pass-small"}), "Password: null\n");
  char buffer[4] = "abc";
  EXPECT_EQ(passgets(nullptr, 10), nullptr);
  EXPECT_EQ(passgets(buffer, 1), nullptr);
  EXPECT_STREQ(buffer, "abc");
}

TEST(Codeset, OutputFollowsTheLocalesCodeset) {
  const std::string text = "Ключ " + kCyrillic + " ok";
  // A UTF-8 or unknown codeset passes the text unchanged.
  EXPECT_EQ(runProbe({"print", text}, {{"LC_ALL", "C.UTF-8"}}), text);
  EXPECT_EQ(runProbe({"print", text}, {{"LC_ALL", "C"}}), text);

  if (std::system("command -v localedef iconv >/dev/null 2>&1") != 0 || !fs::exists("/usr/share/i18n/locales/ru_RU")) {
    if (vt_test::under_ci()) FAIL() << "localedef, iconv or the ru_RU locale source missing";
    GTEST_SKIP() << "localedef, iconv or the ru_RU locale source missing";
  }
  TempDir dir;
  const std::string make = "localedef -i ru_RU -f CP1251 " + dir.path + "/ru_RU.CP1251 >/dev/null 2>&1";
  ASSERT_LE(std::system(make.c_str()) >> 8, 1);  // 1: made, with warnings
  std::ofstream(dir.path + "/text") << text;
  ASSERT_EQ(std::system(("iconv -f utf-8 -t cp1251 " + dir.path + "/text > " + dir.path + "/cp1251").c_str()), 0);
  const std::string expected = readFile(dir.path + "/cp1251");
  ASSERT_EQ(expected.size(), text.size() - 10u);  // ten letters of two bytes become one byte each
  const std::map<std::string, std::string> cp1251 = {{"LOCPATH", dir.path}, {"LC_ALL", "ru_RU.CP1251"}};
  EXPECT_EQ(runProbe({"print", text}, cp1251), expected);
  EXPECT_EQ(runProbe({"sprint", text}, cp1251), expected);
  // Arguments come the other way.
  EXPECT_EQ(runProbe({"arg", expected}, cp1251), text);
  EXPECT_EQ(runProbe({"arg", text}, {{"LC_ALL", "C.UTF-8"}}), text);
}

class OnATerminal : public ::testing::Test {
protected:
  void SetUp() override {
    if (!tmuxMissing()) return;
    if (vt_test::under_ci()) FAIL() << "tmux missing";
    GTEST_SKIP() << "tmux missing";
  }
  TempDir dir_;
};

TEST_F(OnATerminal, PasswordsShowStarsAndBackspaceErases) {
  Terminal term(dir_.path, "sh -c 'read go; " + std::string(CONSOLE_PROBE) + " pass; sleep 30'");
  term.keys("go Enter");
  ASSERT_TRUE(term.waitScreen("Password:")) << term.screen();
  // A Backspace before any character erases nothing.
  term.keys("BSpace a b BSpace c");
  ASSERT_TRUE(term.waitScreen("Password: **")) << term.screen();
  term.keys("Enter");
  ASSERT_TRUE(term.waitScreen("[ac]")) << term.screen();
  // The pane's log is written by a pipe of tmux's own, a moment after the screen shows it.
  const std::string echoed = "Password: **\b \b*\r\n[ac]";
  vt_test::waitUntil([&] { return term.log().find(echoed) != std::string::npos; }, 20s);
  const std::string log = term.log();
  EXPECT_NE(log.find(echoed), std::string::npos) << log;
  EXPECT_EQ(log.find("abc"), std::string::npos) << log;
}

TEST_F(OnATerminal, CtrlCDuringAPasswordLeavesTheTerminalEchoing) {
  const std::string modes = dir_.path + "/modes";
  Terminal term(dir_.path, "sh -c 'trap \"stty -a > " + modes + "; exit 0\" INT; read go; " +
                               std::string(CONSOLE_PROBE) + " pass; echo ended'");
  term.keys("go Enter");
  ASSERT_TRUE(term.waitScreen("Password:")) << term.screen();
  term.keys("x");
  ASSERT_TRUE(term.waitScreen("Password: *")) << term.screen();
  term.keys("C-c");
  ASSERT_TRUE(vt_test::waitUntil([&] { return readFile(modes).find("echo") != std::string::npos; }, 20s));
  const std::string stty = readFile(modes);
  EXPECT_TRUE(std::regex_search(stty, std::regex("(^|\\s)echo(\\s|$)"))) << stty;
  EXPECT_TRUE(std::regex_search(stty, std::regex("(^|\\s)icanon(\\s|$)"))) << stty;
  EXPECT_EQ(term.screen().find("ended"), std::string::npos);
}

TEST_F(OnATerminal, CtrlCAtAKeyPromptEndsTheProgramCleanly) {
  const std::string result = dir_.path + "/result";
  Terminal term(dir_.path, "sh -c 'read go; " + std::string(CONSOLE_PROBE) + " key; echo $? > " + result +
                               "; stty -a >> " + result + "; sleep 30'");
  term.keys("go Enter");
  ASSERT_TRUE(term.waitScreen("Key:")) << term.screen();
  term.keys("C-c");
  ASSERT_TRUE(vt_test::waitUntil([&] { return readFile(result).find("echo") != std::string::npos; }, 20s));
  const std::string text = readFile(result);
  EXPECT_EQ(text.rfind("0\n", 0), 0u) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("(^|\\s)isig(\\s|$)"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("(^|\\s)echo(\\s|$)"))) << text;
}

}  // namespace
