// The console tool as an administrator uses it against a running daemon: the machine's policy put in force (the
// policy file named in the settings read as it is now), the daemon logged in to a token with its PIN saved, and the
// preshared keys on the token; what the daemon refuses comes back with its reason.
#include <vt_test/tunneld_root.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

using namespace tunneld_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kValid =
    "# encoding: UTF-8\n"
    "header header( title = \"admintool first\" )\n";

// The tool under another user: the bridge serves it, the changes want an administrator.
std::vector<std::string> asNobody(const std::string& arg) {
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ADMINTOOL_PROGRAM, arg};
}

// The tool with `input` on its standard input (a pipe), under another user when `nobody`.
RunResult withInput(const Root& root, const std::string& input, const std::vector<std::string>& args,
                    bool nobody = false) {
  std::vector<std::string> argv = {"sh", "-c", "printf '%s' \"$0\" | \"$@\"", input};
  if (nobody) argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  argv.push_back(ADMINTOOL_PROGRAM);
  argv.insert(argv.end(), args.begin(), args.end());
  return root.runTool(argv);
}

// The tool on a terminal of its own, as a person types: answer i once `prompt` has shown i + 1 times. Everything the
// terminal shows comes back, so what it echoed can be checked.
RunResult onTerminal(const Root& root, const std::vector<std::string>& args, const std::string& prompt,
                     const std::vector<std::string>& answers) {
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) {
    for (const auto& [k, v] : root.env()) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv = {const_cast<char*>(ADMINTOOL_PROGRAM)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  RunResult r;
  size_t answered = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (child > 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO: the tool ended and closed the terminal
    r.out.append(buffer, size_t(n));
    if (answered < answers.size() && count(r.out, prompt) > answered) {
      const std::string line = answers[answered++] + "\n";
      EXPECT_EQ(write(master, line.data(), line.size()), ssize_t(line.size()));
    }
  }
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, &r.status, 0);
  }
  close(master);
  return r;
}

}  // namespace

TEST(Admintool, ActivatesTheConfiguredPolicyFile) {
  Root root;
  const std::string policy = root.path + "/etc-policy.lsp";
  root.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
  root.setSetting("SYSTEM_LSP_FROM_FILE", policy);
  std::ofstream(policy) << kValid;
  root.startEngine();
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();

  RunResult r = root.runTool({ADMINTOOL_PROGRAM, "activate"});
  EXPECT_EQ(exitCode(r.status), 0) << r.out << root.eventLog();
  EXPECT_NE(r.out.find("activated the policy file " + policy), std::string::npos) << r.out;
  EXPECT_TRUE(
      vt_test::waitUntil([&] { return root.eventLog().find("Title: admintool first") != std::string::npos; }, 20s))
      << root.eventLog();

  // The file as it is now: an edit takes effect at the next activation, without a restart.
  std::ofstream(policy) << "# encoding: UTF-8\nheader header( title = \"admintool second\" )\n";
  r = root.runTool({ADMINTOOL_PROGRAM, "activate", "system"});
  EXPECT_EQ(exitCode(r.status), 0) << r.out;
  EXPECT_TRUE(
      vt_test::waitUntil([&] { return root.eventLog().find("Title: admintool second") != std::string::npos; }, 20s))
      << root.eventLog();

  struct Case {
    const char* what;
    std::string text;  // the policy file's new content; empty: the file is removed
    bool nobody;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a text that does not parse", "header header( title = \"broken\" \n filter f ( nonsense", false, 1,
       "the policy was not activated"},
      {"a missing file", "", false, 1, "cannot read the policy file"},
      {"another user", kValid, true, 1, "administrator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.text.empty())
      std::remove(policy.c_str());
    else
      std::ofstream(policy) << c.text;
    r = root.runTool(c.nobody ? asNobody("activate") : std::vector<std::string>{ADMINTOOL_PROGRAM, "activate"});
    EXPECT_EQ(exitCode(r.status), c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  // A FIFO in the file's place is refused at once, not waited on.
  std::remove(policy.c_str());
  ASSERT_EQ(mkfifo(policy.c_str(), 0600), 0);
  r = root.runTool({"timeout", "20", ADMINTOOL_PROGRAM, "activate"});
  EXPECT_EQ(exitCode(r.status), 1) << r.out;
  EXPECT_NE(r.out.find("not a regular file"), std::string::npos) << r.out;
  std::remove(policy.c_str());

  // What was refused left the last good policy in force.
  EXPECT_EQ(root.eventLog().find("Title: broken"), std::string::npos);
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0) << root.daemonOut();

  // No daemon: its own status, at once.
  r = root.runTool({ADMINTOOL_PROGRAM, "activate"});
  EXPECT_EQ(exitCode(r.status), 3) << r.out;
  EXPECT_NE(r.out.find("cannot be reached"), std::string::npos) << r.out;
}

// The daemon logged in to a soft token with the PIN saved, and preshared keys written to it and deleted, as the
// user's guide does it; then the daemon started again logs in by itself.
TEST(Admintool, LogsTheDaemonInAndManagesPresharedKeys) {
  if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, opensc, openssl or python3 is not installed";
  Root root;
  ASSERT_NO_FATAL_FAILURE(makeSoftToken(root, "vpn", "1234"));
  // Two tokens of one label: neither may be taken for the other.
  for (int i = 0; i < 2; ++i) {
    const RunResult made = root.runTool(
        {"softhsm2-util", "--init-token", "--free", "--label", "twin", "--so-pin", "12345678", "--pin", "1234"});
    ASSERT_EQ(exitCode(made.status), 0) << made.out;
  }
  // A token's label is its owner's text: one that would clear the screen and set the window title.
  const RunResult made = root.runTool({"softhsm2-util", "--init-token", "--free", "--label", "ev\x1b[2J\x1b]0;x\x07z",
                                       "--so-pin", "12345678", "--pin", "1234"});
  ASSERT_EQ(exitCode(made.status), 0) << made.out;
  root.startEngine();
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  const std::string tokens = root.path + "/etc/veltran/tokens.cfg";

  RunResult r = root.runTool({ADMINTOOL_PROGRAM, "list", "token"});
  ASSERT_EQ(exitCode(r.status), 0) << r.out;
  EXPECT_NE(r.out.find("LABEL"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nvpn +SoftHSM project +SoftHSM v2 +[0-9a-f]+ +-\n"))) << r.out;
  // Its controls show as escapes, and the columns are measured on what is printed.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  EXPECT_TRUE(
      std::regex_search(r.out, std::regex("\nev\\\\x1B\\[2J\\\\x1B\\]0;x\\\\x07z  SoftHSM project +SoftHSM v2 ")))
      << r.out;

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    bool nobody;
    int status;
    const char* says;
  };
  const std::vector<Case> refusals = {
      {"an unknown label", {"login", "token", "nosuch"}, "1234\n", false, 1, "no token labelled 'nosuch'"},
      {"an ambiguous label", {"login", "token", "twin"}, "1234\n", false, 1, "2 tokens are labelled 'twin'"},
      {"a wrong PIN", {"login", "token", "vpn"}, "4321\n", false, 1, "could not log in to token 'vpn'"},
      {"no PIN", {"login", "token", "vpn"}, "\n", false, 1, "no PIN was given"},
      {"another user", {"login", "token", "vpn"}, "1234\n", true, 1, "run as root"},
      {"a key before the login",
       {"add", "psk", "k1", "token", "vpn"},
       "secret\n",
       false,
       1,
       "admintool login token vpn"},
      {"a key of another user", {"add", "psk", "k1", "token", "vpn"}, "secret\n", true, 1, "run as root"},
      {"a missing label word", {"add", "psk", "k1", "vpn"}, "", false, 2, "usage:"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    r = withInput(root, c.input, c.args, c.nobody);
    EXPECT_EQ(exitCode(r.status), c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("1234"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(tokens));

  // The PIN as the guide's pipe gives it, without a line end.
  r = withInput(root, "1234", {"login", "token", "vpn"});
  ASSERT_EQ(exitCode(r.status), 0) << r.out;
  EXPECT_NE(r.out.find("logged in to token 'vpn'"), std::string::npos) << r.out;
  // Saved by the daemon, never in clear.
  ASSERT_TRUE(fs::exists(tokens));
  EXPECT_EQ(readFile(tokens).find("1234"), std::string::npos) << readFile(tokens);
  r = root.runTool({ADMINTOOL_PROGRAM, "list", "token"});
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nvpn +SoftHSM project .* saved\n"))) << r.out;

  r = withInput(root, "a long preshared key\n", {"add", "psk", "k1", "token", "vpn"});
  ASSERT_EQ(exitCode(r.status), 0) << r.out << root.eventLog() << root.daemonOut();
  EXPECT_NE(r.out.find("preshared key 'k1' written to token 'vpn'"), std::string::npos) << r.out;
  r = withInput(root, "another\n", {"add", "psk", "k1", "token", "vpn"});
  EXPECT_EQ(exitCode(r.status), 1) << r.out;
  EXPECT_NE(r.out.find("already holds a preshared key 'k1'"), std::string::npos) << r.out;

  // Typed on a terminal: asked twice, never echoed; entries that differ write nothing.
  r = onTerminal(root, {"add", "psk", "k2", "token", "vpn"}, "preshared key 'k2'", {"typed secret", "typed secret"});
  EXPECT_EQ(exitCode(r.status), 0) << r.out;
  EXPECT_NE(r.out.find("(again): "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("typed secret"), std::string::npos) << r.out;
  r = onTerminal(root, {"add", "psk", "k3", "token", "vpn"}, "preshared key 'k3'", {"one", "two"});
  EXPECT_EQ(exitCode(r.status), 1) << r.out;
  EXPECT_NE(r.out.find("differ"), std::string::npos) << r.out;

  r = root.runTool({ADMINTOOL_PROGRAM, "list", "psk"});
  ASSERT_EQ(exitCode(r.status), 0) << r.out;
  EXPECT_NE(r.out.find("k1    vpn"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("k2    vpn"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("k3"), std::string::npos) << r.out;
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0) << root.daemonOut();

  // Started again, the daemon logs in with the PIN it saved: the key's deletion needs the login.
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  r = root.runTool({ADMINTOOL_PROGRAM, "del", "psk", "k2", "token", "vpn"});
  EXPECT_EQ(exitCode(r.status), 0) << r.out;
  r = root.runTool({ADMINTOOL_PROGRAM, "del", "psk", "k2", "token", "vpn"});
  EXPECT_EQ(exitCode(r.status), 1) << r.out;
  EXPECT_NE(r.out.find("holds no preshared key 'k2'"), std::string::npos) << r.out;
  r = root.runTool({ADMINTOOL_PROGRAM, "list", "psk"});
  EXPECT_NE(r.out.find("k1    vpn"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("k2"), std::string::npos) << r.out;
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0) << root.daemonOut();

  r = root.runTool({ADMINTOOL_PROGRAM, "list", "token"});
  EXPECT_EQ(exitCode(r.status), 3) << r.out;
}
