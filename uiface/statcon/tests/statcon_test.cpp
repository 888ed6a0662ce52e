// statcon as a process: its usage and errors; the policy commands and the administrator login against a bridge
// server of the test's own that answers what the test sets; the policy commands against the daemon in a private
// root (root).
#include <uilogic/lsp_controller.h>
#include <uilogic/lsp_records.h>
#include <uilogic/sessions_pool.h>

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server.h>
#include <vt_test/skip.h>
#include <vt_test/tunneld_root.h>

#include "statcon_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Checks the text and exit status of statcon run as a process, first on its command line alone,
// then against a bridge server inside the test process, and last against a real daemon.
// StatconServer starts that server under a temporary VELTRAN_ROOT, and the fixtures derived from
// it add a terminal or more listeners. A test sets the listeners' replies, runs the program to its
// end and then reads what the listeners recorded. Listeners are called on the server's threads, so
// what they share with a test is atomic or under a lock. VELTRAN_ROOT is changed for the whole
// test process, so these tests cannot overlap within it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tunneld_test::readFile;

using statcon_test::Options;
using statcon_test::Outcome;
using statcon_test::runStatcon;

// The name is appended without a separator, so STATCON_GOLDEN_DIR has to end in a slash.
std::string golden(const char* name) { return readFile(std::string(STATCON_GOLDEN_DIR) + name); }

TEST(StatconCommandLine, UsageInBothLanguages) {
  const std::string english = golden("usage.eng.txt");
  const std::string russian = golden("usage.rus.txt");
  // Checks the golden text itself before it is used, so that an empty or wrong usage.eng.txt stops
  // the test here and not in a row of confusing mismatches.
  ASSERT_NE(english.find("Show Statistics: \n  -s [ipsec|ike|ike2|fcache|em|all] [-cmd <clear|restore>]"),
            std::string::npos);
  struct Case {
    std::vector<std::string> words;
    std::string lang;
    // A reference to one of the two strings above, so the cases must not outlive them.
    const std::string& usage;
  };
  // A language word beats the locale: "eng" under ru_RU gives the English text, and "rus" under
  // C.UTF-8 the Russian one. The word is taken in either case, and it may stand alone or before
  // other words. "pp" without its dash is no option and ends in the usage too.
  const Case cases[] = {
      {{"-x"}, "C.UTF-8", english},  {{"--help"}, "C.UTF-8", english},    {{"eng"}, "ru_RU.UTF-8", english},
      {{"rus"}, "C.UTF-8", russian}, {{"RUS", "-x"}, "C.UTF-8", russian}, {{"-x"}, "ru_RU.UTF-8", russian},
      {{"pp"}, "C.UTF-8", english},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front() + " " + c.lang);
    Options o;
    o.lang = c.lang;
    const Outcome r = runStatcon(c.words, o);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.usage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(StatconCommandLine, ARecognisedCommandWithWrongWordsPrintsItsError) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // Three kinds of mistake, each with its own text: a value after an option that takes none, an
  // option that lacks its value, and a value that is not in the list. The comparison is exact, so
  // a change to the help text of an option has to be made here as well.
  const Case cases[] = {
      {{"-p", "extra"}, "\nValue 'extra' unexpected. Option '-p' doesn't have arguments\n-p \n"},
      {{"-pp", "x", "y"}, "\nValue 'x' unexpected. Option '-pp' doesn't have arguments\n-pp \n"},
      {{"-s", "ike", "-cmd"},
       "\nOPTION:\n\t-cmd \t- Additional operation\nARGUMENT:\n\t<clear|restore>\n\tclear \t- clear statistics\n"
       "\trestore \t- restore statistics\n\n"},
      {{"-s", "foo"},
       "\nBad value for option: -s, for argument #1: foo\n-s <ipsec|ike|ike2|fcache|em|all>\n\tipsec \t- \n"
       "\tike \t- \n\tike2 \t- \n\tfcache \t- \n\tem \t- \n\tall \t- \n\n"},
      {{"-s", "all", "-view"},
       "\nOPTION:\n\t-view \t- Output formatting mode\nARGUMENT:\n\t<table|json|list>\n"
       "\ttable \t- print in tabular format\n\tjson \t- print in JSON format\n"
       "\tlist \t- print in format '<paramd name>:\t<param value>'\n\n"},
      {{"rus", "-s", "ike", "-cmd"},
       "\nOPTION:\n\t-cmd \t- Дополнительное действие\nARGUMENT:\n\t<clear|restore>\n"
       "\tclear \t- очистить статистику\n\trestore \t- восстановить статистику\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front() + " " + c.words.back());
    const Outcome r = runStatcon(c.words);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
  }
}

// A language file that cannot be read is reported, and the command goes on.
TEST(StatconCommandLine, ABrokenLanguageFileIsReportedAndTheRunGoesOn) {
  char pattern[] = "/tmp/statcon_lng_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  fs::create_directories(root + "/etc/veltran");
  std::ofstream(root + "/etc/veltran/statcon.eng.lng") << "not a language file";
  Options o;
  o.root = root;
  const Outcome r = runStatcon({"-x"}, o);
  EXPECT_EQ(r.status, 255);
  const std::string head = "Localization loading failed";
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  // Only the start of the message and the file's path are checked; the reason between them is left
  // open. The golden usage still has to follow, which shows that the built-in texts serve when the
  // file does not load.
  EXPECT_NE(r.out.find("(file: " + root + "/etc/veltran/statcon.eng.lng)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(golden("usage.eng.txt")), std::string::npos) << r.out;
  fs::remove_all(root);
}

// --help after an extended command's option shows that command's own usage, which the full usage points to; the
// run ends as a matched command does. Words the command refuses still end with the usage status.
TEST(StatconCommandLine, HelpAfterAnExtendedCommandShowsItsOwnUsage) {
  struct Case {
    std::vector<std::string> words;
    const char* line;  // a line of the command's own usage
    int status;
  };
  // The last case shows the usage and still returns 255, because -view after --help lacks its
  // value. The usage text alone therefore does not tell the two endings apart; the status does.
  const Case cases[] = {
      {{"-i", "--help"}, "\nShow all IKE/IPsec SAs: \n", 0},
      {{"-f", "--help"}, "\nShow all filters: \n", 0},
      {{"-proxy", "--HELP"}, "\nShow information about proxies: \n", 0},
      {{"-proxy", "--help", "-view"}, "\nShow information about proxies: \n", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front() + " " + c.words.back());
    const Outcome r = runStatcon(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// What the tree hands the commands that register themselves (a build of the tree with handlers that print it).
TEST(StatconCommandLine, TheTreeHandsTheMatchedCommandItsValues) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
    int status;
  };
  // The three numbers are the kinds, operation and view that the statistics handler takes. Kinds
  // are bits: "ike" is 2 + 4 = 6 and "all" is 1 + 2 + 4 + 64 = 71, without the 16 of "fcache".
  // Clear is 1 and restore 2; table is 0, list 1 and json 2. No words at all means the same as -s
  // alone, and of two -cmd options the last one counts, so restore followed by clear gives 1.
  const Case cases[] = {
      {{}, "statistics 1 0 0\n", 0},
      {{"-s"}, "statistics 1 0 0\n", 0},
      {{"-s", "all", "-view", "json"}, "statistics 71 0 2\n", 0},
      {{"-S", "IKE2", "-VIEW", "LIST", "-cmd", "Clear"}, "statistics 4 1 1\n", 0},
      {{"-s", "em", "-cmd", "restore", "-cmd", "clear"}, "statistics 64 1 0\n", 0},
      {{"-s", "fcache", "-view", "table"}, "statistics 16 0 0\n", 0},
      {{"eng", "-s", "ike"}, "statistics 6 0 0\n", 0},
      {{"-i", "--help"}, "states [--help]\n", 0},
      {{"-f"}, "filters\n", 0},
      {{"rus", "-f", "-view", "list"}, "filters [-view] [list]\n", 0},
      {{"-f", "bad"}, "filters [bad]\n", 255},
      {{"-proxy"}, "malformed reply from tunneld\n", 0},
      {{"-x", "-s"}, "", 255},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    SCOPED_TRACE(line);
    Options o;
    // Replaces only the program that is run; its first argument is still "statcon".
    o.program = TREE_PROBE;
    const Outcome r = runStatcon(c.words, o);
    EXPECT_EQ(r.status, c.status);
    // An empty expectation stands for the full usage, which is what an unknown first word gives
    // even when a valid option follows it.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_EQ(r.out, golden("usage.eng.txt"));
    }
    EXPECT_EQ(r.err, "");
  }
}

// ---- A bridge server of the test's own ----

// Module 21: the authorisation question (command 0) lets a session through once it has logged in; the login
// (command 2) records the credentials and answers the reply the test set. Status 1 logs the session in.
class Authoriser : public CommandListener {
public:
  Authoriser() : CommandListener(MODULE_ADMIN_AUTH) {}
  // Returning false refuses the request. A payload too short for its strings throws a const char*,
  // which is turned into a refusal as well; the login is stored before the password is read, so a
  // payload cut between them leaves one more login than passwords.
  bool handleCommand(BridgeSession* s, uint32_t command, const std::string& payload, std::string& reply) override {
    std::lock_guard<std::mutex> g(lock);
    try {
      CommandStreamIn in(payload);
      if (command == 0) return loggedIn.count(s) != 0;
      if (command != 2) return false;
      logins.push_back(in.readString());
      passwords.push_back(in.readString());
    } catch (const char*) {
      return false;
    }
    // Comes after the credentials are stored, so a test can check what was sent even when the
    // request is then refused.
    if (!answer) return false;
    reply = loginReply;
    // The length is checked first because tests also set replies of no bytes or one byte. Reading
    // a number from those would throw here, outside the try block above.
    if (loginReply.size() == 4 && CommandStreamIn(loginReply).readU32() == 1) loggedIn.insert(s);
    return true;
  }
  // Sessions are known by their address. Without the erase, a later session placed at the same
  // address would count as logged in.
  void onSessionEnded(BridgeSession* s) override {
    std::lock_guard<std::mutex> g(lock);
    loggedIn.erase(s);
  }

  // Guards all the fields below. Tests take it to change the reply or to read the credentials, and
  // have to let it go before they run statcon, whose login needs it in handleCommand().
  std::mutex lock;
  std::set<BridgeSession*> loggedIn;
  std::vector<std::string> logins, passwords;
  std::string loginReply;
  bool answer = true;
};

// Module 5 command 2: the records the test set, optionally only after an administrator login.
class PolicyListener : public CommandListener {
public:
  PolicyListener() : CommandListener(MODULE_POLICY) {}
  // The switches are tested in a fixed order, and the request is counted before any of them. A
  // request that is refused, hung up on or stalled therefore still shows in requests, which is how
  // the tests tell one attempt from a repeat.
  bool handleCommand(BridgeSession* s, uint32_t command, const std::string&, std::string& out) override {
    if (command != 2) return false;
    ++requests;
    if (refuse) return false;
    if (hangUp) {
      // Closes both directions of the connection, so that the client meets a broken bridge and not
      // an ordinary refusal.
      shutdown(s->GetSysHandle(), SHUT_RDWR);
      return false;
    }
    // Asks the authoriser whether this session has logged in. The refusal makes statcon run its
    // console login and send the request again, and the second time the check passes.
    if (guarded && !_BridgeServerSide_AuthSession(s, MODULE_POLICY, 2)) return false;
    if (stall) {
      // Holds the request without an answer until the test lets it go (two minutes at most).
      std::unique_lock<std::mutex> g(stallLock_);
      // The two minutes are longer than the console's read wait of 60 s, so the client gives up
      // first and does not see the refusal below. The predicate also covers a release() that came
      // before the wait began.
      stalled_.wait_for(g, std::chrono::seconds(120), [&] { return !stall; });
      return false;
    }
    std::lock_guard<std::mutex> g(replyLock_);
    out = reply_;
    return true;
  }
  // Under a lock: the bridge's worker reads it, and the statcon process between them orders nothing.
  void setReply(std::string bytes) {
    std::lock_guard<std::mutex> g(replyLock_);
    reply_ = std::move(bytes);
  }
  void release() {
    {
      // The flag is atomic, yet it is changed under the lock that the waiting thread uses.
      // Otherwise the change and the notify could both fall between that thread's check and its
      // sleep, and it would sleep until its limit.
      std::lock_guard<std::mutex> g(stallLock_);
      stall = false;
    }
    stalled_.notify_all();
  }
  // Set by the test's thread and read by the server's, hence atomic.
  std::atomic<int> requests{0};
  std::atomic<bool> guarded{false};
  std::atomic<bool> hangUp{false};
  std::atomic<bool> refuse{false};
  std::atomic<bool> stall{false};

private:
  std::mutex replyLock_;
  std::string reply_;
  std::mutex stallLock_;
  std::condition_variable stalled_;
};

// The answer holds the request first and the active policy after it, written with the records' own
// write(), so the tests do not fix the byte layout themselves.
std::string policyReply(const LSPcmd::LSPrequest_t& request, const LSPcmd::LSPinfo_t& info) {
  std::string bytes;
  CommandStreamOut out(bytes);
  request.write(out);
  info.write(out);
  return bytes;
}

std::string u32(uint32_t v) {
  std::string bytes;
  CommandStreamOut(bytes).writeU32(v);
  return bytes;
}

class StatconServer : public ::testing::Test {
protected:
  // The listeners are registered before the server starts, so no request can arrive without them.
  // The wait is for the socket file: a statcon started before it exists would spend its time in
  // the connect wait. A test that needs more listeners adds them before calling this.
  void SetUp() override {
    char pattern[] = "/tmp/statcon_server_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("VELTRAN_ROOT", root_.c_str(), 1);
    AddCommandListener(&auth_);
    AddCommandListener(&policy_);
    BridgeServerSide_init();
    const std::string socket = root_ + "/run/veltran/pipe/tunneld_bridge_pipe0";
    ASSERT_TRUE(vt_test::waitUntil([&] { return access(socket.c_str(), F_OK) == 0; }, std::chrono::seconds(10)));
  }
  // The server is stopped before the listeners are taken out and destroyed, so that no request is
  // still running in one of them. The folder goes last, once nothing uses its socket.
  void TearDown() override {
    BridgeServerSide_finit();
    DelCommandListener(&policy_);
    DelCommandListener(&auth_);
    unsetenv("VELTRAN_ROOT");
    fs::remove_all(root_);
  }
  Options options(std::string input = "") const {
    Options o;
    o.root = root_;
    o.input = std::move(input);
    return o;
  }

  std::string root_;
  Authoriser auth_;
  PolicyListener policy_;
};

// A policy-server policy with texts that hold printf directives and a terminal control sequence.
void oddPolicy(LSPcmd::LSPrequest_t& request, LSPcmd::LSPinfo_t& info) {
  // Known and unknown codes are mixed on purpose. Kind 3 prints as "System PMP" and 4 as
  // "unknown"; log level 3 prints as VERBOSE and 7 as "unknown"; the key algorithm 0xFFFF is
  // unknown too. Tests that only need some valid reply use this policy as well.
  request.kind = 3;
  request.source.servers = "pmp.example";
  request.source.certSubject = "CN=client";
  request.source.logLevel = 7;
  info.request.kind = 4;
  info.request.userName = "alice";
  info.request.fileName = "/p/%n.lsp";
  info.request.source.servers = "pmp.example";
  info.request.source.logLevel = 3;
  info.certText = "CN=client";
  info.certSecond = "CN=issuer";
  info.certThird = "0A1B";
  info.certKeyAlg = 0xFFFF;
  // If this text were used as a printf format, %s and %n would read and write through arguments
  // that do not exist. The escape sequence would turn a terminal's text red.
  info.title = "%s%n \x1b[31mred";
  info.hash = "ABCD";
  info.errorText = "";
  info.activatedAt = 0;
  info.applied = false;
  info.certState = 5;
  info.serverConnected = true;
}

TEST_F(StatconServer, PolicyDetailsPrintEveryFieldAndDaemonTextStaysData) {
  LSPcmd::LSPrequest_t request;
  LSPcmd::LSPinfo_t info;
  oddPolicy(request, info);
  policy_.setReply(policyReply(request, info));
  const Outcome r = runStatcon({"-pp"}, options());
  EXPECT_EQ(r.status, 0) << r.err;
  // Ends at "time: " because what follows is not fixed. Redirected output keeps the raw escape
  // byte in the title; the run on a terminal below has to show it as the four characters \x1B
  // instead.
  const std::string expectedHead =
      "LSP request:\n\ttype: System PMP\n\tuser: \n\tfile path: \n\tpmp servers: pmp.example\n"
      "\tcert subject: CN=client\n\tlog level: unknown\n\nLSP active:\n\ttype: unknown\n\tuser: alice\n"
      "\tfile path: /p/%n.lsp\n\tpmp servers: pmp.example\n\tpmp cert subject: CN=client\n"
      "\tpmp cert issuer: CN=issuer\n\tpmp cert serial: 0A1B\n\tpmp cert key alg: unknown\n"
      "\tpmp log level: VERBOSE\n\ttitle: %s%n \x1b[31mred\n\thash: ABCD\n\ttime: ";
  ASSERT_EQ(r.out.substr(0, expectedHead.size()), expectedHead) << r.out;
  EXPECT_NE(r.out.find("\n\tin progress: false\n\tfrom DB: false\n\tcert present: false, status: 5\n"
                       "\tconnected to PXN: true\n\tlast error: \n\tdiagnostic: "),
            std::string::npos)
      << r.out;
  // The last line is followed by one empty line.
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");

  // On a terminal the control sequence shows as text.
  Options o = options();
  o.terminal = true;
  const Outcome shown = runStatcon({"-pp"}, o);
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("title: %s%n \\x1B[31mred"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
}

// A field is one line on a terminal: a line break in a server's title cannot start a field line of its own.
TEST_F(StatconServer, PolicyDetailsKeepEachFieldOnItsLineOnATerminal) {
  LSPcmd::LSPrequest_t request;
  LSPcmd::LSPinfo_t info;
  oddPolicy(request, info);
  // Printed raw, this title would give a second line that looks exactly like the hash field of the
  // output.
  info.title = "office\n\thash: FORGED";
  policy_.setReply(policyReply(request, info));
  Options o = options();
  o.terminal = true;
  const Outcome shown = runStatcon({"-pp"}, o);
  EXPECT_EQ(shown.status, 0);
  // The line break and the tab appear as \x0A and \x09, and the real hash follows on its own line.
  // The \r before each line end comes from the pseudo-terminal, which turns \n into \r\n on
  // output.
  EXPECT_NE(shown.out.find("\ttitle: office\\x0A\\x09hash: FORGED\r\n\thash: ABCD\r\n"), std::string::npos)
      << shown.out;
  EXPECT_EQ(shown.out.find("\n\thash: FORGED"), std::string::npos) << shown.out;
}

TEST_F(StatconServer, PolicyInfoShowsTheDiagnosticOnlyWhenThereIsOne) {
  LSPcmd::LSPrequest_t request;
  LSPcmd::LSPinfo_t info;
  request.kind = info.request.kind = 2;
  // In a printf format "%.ls" would be a directive, so the path shows whether it is printed as
  // plain data.
  request.fileName = info.request.fileName = "/etc/100%.lsp";
  info.title = "office";
  info.applied = true;
  policy_.setReply(policyReply(request, info));
  const Outcome clean = runStatcon({"-p"}, options());
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.out.find("Diagnostic:"), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find("File: /etc/100%.lsp"), std::string::npos) << clean.out;
  EXPECT_EQ(clean.out.back(), '\n');
  EXPECT_NE(clean.out[clean.out.size() - 2], '\n') << "one line end after the text";

  // The "#warn: " mark is removed and the rest is indented by two spaces under the heading. An
  // empty errorText, as in the run above, drops the heading as well.
  info.errorText = "#warn: line 3: unknown keyword";
  policy_.setReply(policyReply(request, info));
  const Outcome warned = runStatcon({"-p"}, options());
  EXPECT_EQ(warned.status, 0);
  EXPECT_NE(warned.out.find("\nDiagnostic:\n  line 3: unknown keyword\n"), std::string::npos) << warned.out;

  const Outcome russian = runStatcon({"rus", "-p"}, options());
  EXPECT_NE(russian.out.find("\nДиагностика:\n  "), std::string::npos) << russian.out;
}

TEST_F(StatconServer, ARefusedRequestPrintsOneErrorLine) {
  policy_.refuse = true;
  const struct {
    std::vector<std::string> words;
    const char* out;
  } cases[] = {
      {{"-p"}, "\nBridge error\n"},
      {{"rus", "-p"}, "\nОшибка транспорта\n"},
      {{"-pp"}, "PolicyInfo Error: no answer\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = runStatcon(c.words, options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(StatconServer, AShortReplyEndsTheCommandWithOneLine) {
  LSPcmd::LSPrequest_t request;
  LSPcmd::LSPinfo_t info;
  // Thirty bytes end inside the records. The exact comparison below also shows that no field is
  // printed before the whole reply has been read.
  policy_.setReply(policyReply(request, info).substr(0, 30));
  for (const char* option : {"-p", "-pp"}) {
    const Outcome r = runStatcon({option}, options());
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.out, "malformed reply from tunneld\n") << option;
  }
}

TEST_F(StatconServer, ARefusedRequestAsksForTheAdministratorLogin) {
  LSPcmd::LSPrequest_t request;
  LSPcmd::LSPinfo_t info;
  oddPolicy(request, info);
  policy_.setReply(policyReply(request, info));
  policy_.guarded = true;
  struct Case {
    std::string input;
    std::string reply;  // of the login request
    bool answer;
    std::string out;  // what -pp prints
    size_t logins;
  };
  // Status 3 is blocked, 2 expired, and 0 or an unlisted value such as 4 failed. No answer and a
  // one-byte answer each have their own message. In the last three cases the input ends early, and
  // no login request is sent: a password without its line end counts as unfinished, even though
  // all its letters are there.
  const Case cases[] = {
      {"admin\ns3cret\n", u32(3), true, "\nlogin: password: Admin login blocked\nPolicyInfo Error: no answer\n", 1},
      {"admin\ns3cret\n", u32(2), true, "\nlogin: password: Login expired\nPolicyInfo Error: no answer\n", 1},
      {"admin\ns3cret\n", u32(0), true, "\nlogin: password: Admin login failed\nPolicyInfo Error: no answer\n", 1},
      {"admin\ns3cret\n", u32(4), true, "\nlogin: password: Admin login failed\nPolicyInfo Error: no answer\n", 1},
      {"admin\ns3cret\n", "", false,
       "\nlogin: password: Login failed: can't send command to tunneld\nPolicyInfo Error: no answer\n", 1},
      {"admin\ns3cret\n", "\x01", true,
       "\nlogin: password: malformed reply from tunneld\nPolicyInfo Error: no answer\n", 1},
      {"", u32(1), true, "\nlogin: PolicyInfo Error: no answer\n", 0},
      {"admin\n", u32(1), true, "\nlogin: password: PolicyInfo Error: no answer\n", 0},
      {"admin\ns3cret", u32(1), true, "\nlogin: password: PolicyInfo Error: no answer\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    {
      // The block ends the lock before the program runs. Held any longer, it would stop the
      // server's thread in the authoriser, and the run would wait for an answer that cannot come.
      std::lock_guard<std::mutex> g(auth_.lock);
      auth_.logins.clear();
      auth_.passwords.clear();
      auth_.loginReply = c.reply;
      auth_.answer = c.answer;
    }
    const Outcome r = runStatcon({"-pp"}, options(c.input));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    std::lock_guard<std::mutex> g(auth_.lock);
    ASSERT_EQ(auth_.logins.size(), c.logins);
    if (c.logins) {
      EXPECT_EQ(auth_.logins[0], "admin");
      EXPECT_EQ(auth_.passwords[0], "s3cret");
    }
  }

  // A successful login sends the refused request again, which then prints its answer.
  {
    std::lock_guard<std::mutex> g(auth_.lock);
    auth_.loginReply = u32(1);
    auth_.answer = true;
  }
  // Counts afresh for the last run. Two requests are expected: the one refused for lack of a login
  // and its repeat. Each run is a new process with a new session, so no earlier login carries
  // over.
  policy_.requests = 0;
  const Outcome r = runStatcon({"rus", "-pp"}, options("admin\ns3cret\n"));
  EXPECT_EQ(r.status, 0);
  // The input is not a terminal, so nothing is echoed, and the answer follows the password prompt
  // on the same line.
  EXPECT_EQ(r.out.rfind("\nлогин: пароль: LSP request:\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\ttitle: %s%n"), std::string::npos);
  EXPECT_EQ(policy_.requests, 2);
}

TEST_F(StatconServer, ABrokenBridgeEndsTheProcessWithItsStatus) {
  policy_.hangUp = true;
  for (const char* option : {"-p", "-pp"}) {
    const Outcome r = runStatcon({option}, options());
    // A connection that breaks ends with 23, one that stays silent with 22; a script can tell them
    // apart. The message goes to standard output, and standard error stays empty.
    EXPECT_EQ(r.status, 23) << option;
    EXPECT_EQ(r.out, "tunneld command bridge read/write error\n") << option;
    EXPECT_EQ(r.err, "") << option;
  }
  const Outcome russian = runStatcon({"rus", "-p"}, options());
  EXPECT_EQ(russian.status, 23);
  EXPECT_EQ(russian.out, "ошибка чтения/записи при обращении к tunneld\n");
}

// A request the server takes and never answers: the console's session gives up its read wait (60 s) as a time-out.
TEST_F(StatconServer, ARequestWithoutAnswerEndsAsATimeOut) {
  policy_.stall = true;
  const auto start = std::chrono::steady_clock::now();
  const Outcome r = runStatcon({"-p"}, options());
  // Taken before release(), so that only the program's own wait is measured.
  const auto waited = std::chrono::steady_clock::now() - start;
  // Lets the held request end now. Otherwise the server's thread would stay in the listener for
  // the rest of its two minutes, into the shutdown of the server.
  policy_.release();
  // After the time-out the request is not sent again.
  EXPECT_EQ(policy_.requests, 1);
  EXPECT_EQ(r.status, 22);
  EXPECT_EQ(r.out, "tunneld command bridge read/write timeout\n");
  EXPECT_EQ(r.err, "");
  // One second less than the 60 s wait, to allow for the different points at which the two clocks
  // start.
  EXPECT_GE(waited, std::chrono::seconds(59));
}

// Without a daemon the bridge gives up its connect wait (10 s) as a time-out.
TEST(StatconWithoutDaemon, TheConnectWaitEndsAsATimeOut) {
  char pattern[] = "/tmp/statcon_empty_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  Options o;
  // The folder exists but holds no socket, so the program waits for a connection and ends with the
  // same status and text as a request left unanswered.
  o.root = pattern;
  const Outcome r = runStatcon({"-p"}, o);
  EXPECT_EQ(r.status, 22);
  EXPECT_EQ(r.out, "tunneld command bridge read/write timeout\n");
  EXPECT_EQ(r.err, "");
  fs::remove_all(pattern);
}

// ---- On a terminal ----

bool tmuxMissing() { return std::system("command -v tmux >/dev/null 2>&1") != 0; }

// Makes one shell word of any text. A quote inside closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'. Quoting a text that is already quoted works too, and the
// terminal tests rely on that, since their command passes through two shells.
std::string quote(const std::string& s) { return "'" + std::regex_replace(s, std::regex("'"), "'\\''") + "'"; }

// A tmux server of the test's own with one pane running `command`; its raw output goes to a log.
class Terminal {
public:
  // The socket name joins the process id and a counter, so that each terminal has a tmux server of
  // its own, and /dev/null keeps the user's settings out. The log starts only with the second
  // command; what the pane prints before that is missing from it, so the programs wait for a key
  // first.
  Terminal(const std::string& folder, const std::string& command, int columns = 120, int rows = 30)
      : socket_("statcon" + std::to_string(getpid()) + "-" + std::to_string(++count_)), log_(folder + "/pane.log") {
    tmux("-f /dev/null new-session -d -s t -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " " +
         quote(command));
    tmux("pipe-pane -o -t t " + quote("cat >> " + log_));
  }
  // Also ends what still runs in the pane, such as the sleep that keeps it open.
  ~Terminal() { tmux("kill-server"); }
  // The words go to tmux unquoted, so "admin Enter" types the text and then presses the key.
  void keys(const std::string& keys) { tmux("send-keys -t t " + keys); }
  // The visible lines, or with `history` every line the pane has shown.
  std::string screen(bool history = false) {
    const std::string file = log_ + ".screen";
    tmux(std::string("capture-pane -p ") + (history ? "-S - " : "") + "-t t > " + file);
    return readFile(file);
  }
  // Gives up after 60 s and returns false, so callers have to check the result.
  bool waitScreen(const std::string& text) {
    return vt_test::waitUntil([&] { return screen().find(text) != std::string::npos; }, std::chrono::seconds(60));
  }
  std::string log() const { return readFile(log_); }

private:
  void tmux(const std::string& args) {
    const std::string command = "tmux -L " + socket_ + " " + args + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
      // A pane already gone answers with an error; what the test checks tells.
    }
  }
  static inline int count_ = 0;
  std::string socket_, log_;
};

class StatconTerminal : public StatconServer {
protected:
  void SetUp() override {
    // Tested before the server is started. Under CI a missing tmux is a failure and not a skip, so
    // that the password checks cannot drop out unnoticed.
    if (tmuxMissing()) {
      if (vt_test::under_ci()) FAIL() << "tmux missing";
      GTEST_SKIP() << "tmux missing";
    }
    StatconServer::SetUp();
    LSPcmd::LSPrequest_t request;
    LSPcmd::LSPinfo_t info;
    oddPolicy(request, info);
    policy_.setReply(policyReply(request, info));
    policy_.guarded = true;
    std::lock_guard<std::mutex> g(auth_.lock);
    auth_.loginReply = u32(1);
  }
  std::string statcon(const std::string& words) const {
    // The variables are spelled out on the command line because the pane's shell starts the
    // program, not runStatcon().
    return "env VELTRAN_ROOT=" + root_ + " LC_ALL=C.UTF-8 " + STATCON_PROGRAM + " " + words;
  }
};

TEST_F(StatconTerminal, ThePasswordNeverShows) {
  const std::string done = root_ + "/done";
  // The shell waits for a key, so the log is running before the program prints. The status goes to
  // a file, where it can be polled without reading the screen, and the sleep keeps the pane alive
  // for the checks that follow.
  Terminal term(root_, "sh -c " + quote("read go; " + statcon("-pp") + "; echo status=$? > " + done + "; sleep 60"));
  term.keys("Enter");
  ASSERT_TRUE(term.waitScreen("login:")) << term.screen();
  term.keys("admin Enter");
  ASSERT_TRUE(term.waitScreen("password:")) << term.screen();
  term.keys("Pa55-w0rd-typed Enter");
  ASSERT_TRUE(vt_test::waitUntil([&] { return readFile(done).find("status=") != std::string::npos; },
                                 std::chrono::seconds(60)));
  EXPECT_EQ(readFile(done), "status=0\n");
  ASSERT_TRUE(term.waitScreen("connected to PXN: true"));
  const std::string screen = term.screen();
  EXPECT_NE(screen.find("login: admin"), std::string::npos) << screen;
  // With the echo off even the Enter key leaves no trace, so the answer starts right behind the
  // prompt.
  EXPECT_NE(screen.find("password: LSP request:"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Pa55"), std::string::npos) << screen;
  // The log holds the raw output, so it would also show a password that was printed and then
  // overwritten, which the final screen would not.
  EXPECT_EQ(term.log().find("Pa55"), std::string::npos);
  // The daemon's title shows its control sequence as text.
  EXPECT_NE(screen.find("title: %s%n \\x1B[31mred"), std::string::npos) << screen;
  std::lock_guard<std::mutex> g(auth_.lock);
  // Shows that the typed password really arrived. Without this, keys that got lost would pass the
  // checks above.
  ASSERT_EQ(auth_.passwords.size(), 1u);
  EXPECT_EQ(auth_.passwords[0], "Pa55-w0rd-typed");
}

TEST_F(StatconTerminal, CtrlCAtThePasswordPromptLeavesTheEchoOn) {
  const std::string modes = root_ + "/modes";
  // Ctrl-C reaches the shell and the program together. The shell runs its trap once the program
  // has ended, and the trap writes down the terminal modes that the program left behind.
  Terminal term(root_, "sh -c " + quote("trap \"stty -a > " + modes + "; exit 0\" INT; read go; " + statcon("-pp") +
                                        "; sleep 60"));
  term.keys("Enter");
  ASSERT_TRUE(term.waitScreen("login:")) << term.screen();
  term.keys("admin Enter");
  ASSERT_TRUE(term.waitScreen("password:")) << term.screen();
  term.keys("half");
  term.keys("C-c");
  ASSERT_TRUE(
      vt_test::waitUntil([&] { return readFile(modes).find("echo") != std::string::npos; }, std::chrono::seconds(60)));
  const std::string stty = readFile(modes);
  // Looks for "echo" as a word of its own: stty prints "-echo" when the echo is off, and other
  // modes such as "echoe" begin with the same letters.
  EXPECT_TRUE(std::regex_search(stty, std::regex("(^|\\s)echo(\\s|$)"))) << stty;
  EXPECT_EQ(term.screen().find("half"), std::string::npos);
  std::lock_guard<std::mutex> g(auth_.lock);
  // The half-typed password is not sent.
  EXPECT_TRUE(auth_.passwords.empty());
}

// ---- Statistics against the test's own server ----

std::string u64s(std::initializer_list<uint64_t> values) {
  std::string bytes;
  CommandStreamOut out(bytes);
  for (uint64_t v : values) out.writeU64(v);
  return bytes;
}

// The requests every statistics listener saw, in order, as "module/command".
struct RequestLog {
  std::mutex lock;
  std::vector<std::string> requests;
  // Returns a copy, so the caller can look through it without holding the lock.
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> g(lock);
    return requests;
  }
};

// One module of the statistics: the replies the test set per command; a command without one is refused.
class StatsListener : public CommandListener {
public:
  StatsListener(ModuleIdType module, RequestLog& log) : CommandListener(module), module_(module), log_(log) {}
  bool handleCommand(BridgeSession*, uint32_t command, const std::string&, std::string& out) override {
    {
      // The request is noted before its reply is looked up, so refused requests are in the log
      // too. This lock is released before the listener's own is taken; the two are not held
      // together.
      std::lock_guard<std::mutex> g(log_.lock);
      log_.requests.push_back(std::to_string(module_) + "/" + std::to_string(command));
    }
    std::lock_guard<std::mutex> g(lock_);
    const auto it = replies_.find(command);
    if (it == replies_.end()) return false;
    out = it->second;
    return true;
  }
  void set(uint32_t command, std::string reply) {
    std::lock_guard<std::mutex> g(lock_);
    replies_[command] = std::move(reply);
  }

private:
  const ModuleIdType module_;
  RequestLog& log_;
  std::mutex lock_;
  std::map<uint32_t, std::string> replies_;
};

class StatconStatistics : public StatconServer {
protected:
  void SetUp() override {
    // Added before the base starts the server. The replies below are set after that, which is
    // early enough, since no statcon runs until the test body does.
    for (StatsListener* l : {&ike_, &ipsec_, &filters_, &em_, &info_}) AddCommandListener(l);
    StatconServer::SetUp();
    ike_.set(5, std::string(660, '\0'));
    ipsec_.set(5, std::string(24, '\0'));
    ipsec_.set(20, "{'disp': {'RX': 10}, 'disp_ps': {'RX_PS': 0.50}}");
    // The four values are 32 bytes. The length of a reply matters: the test with 31 and 33 bytes
    // shows that any difference there costs the summary line.
    filters_.set(4, u64s({1, 2, 3, 0}));
    filters_.set(5, std::string(120, '\0'));
    em_.set(0, u64s({5, 6, 7, 8}));
    // The daemon's start time, 90 s ago, comes first. The program reads only this number, so the
    // text behind it must do no harm.
    info_.set(1, u64s({static_cast<uint64_t>(std::time(nullptr)) - 90}) + "product");
  }
  void TearDown() override {
    StatconServer::TearDown();
    for (StatsListener* l : {&ike_, &ipsec_, &filters_, &em_, &info_}) DelCommandListener(l);
  }
  // The requests after the three every run makes and the ones of the sections.
  std::vector<std::string> operations() {
    std::vector<std::string> all = log_.taken();
    // The start time is requested after all the printing, so what follows it in the log is the
    // clear or restore. If that request is not there, the whole log is returned, and the
    // comparison fails with everything in view.
    const auto info = std::find(all.begin(), all.end(), "9999/1");
    return info == all.end() ? all : std::vector<std::string>(info + 1, all.end());
  }

  // Declared before the listeners, which keep a reference to it: members are destroyed in reverse
  // order, so the log outlives them.
  RequestLog log_;
  StatsListener ike_{MODULE_IKE, log_}, ipsec_{MODULE_IPSEC_SA, log_}, filters_{MODULE_FILTER_DB, log_},
      em_{MODULE_EVENT_MANAGER_STATS, log_}, info_{MODULE_PRODUCT_INFO, log_};
};

TEST_F(StatconStatistics, TheEventManagerSectionThenTheSummariesAndTheStartTime) {
  const Outcome r = runStatcon({"-s", "em"}, options());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nTask queue size +\\|5\nUDP queue size +\\|6\n"
                                                  "Timer queue size +\\|7\nWait timers count +\\|8\n")))
      << r.out;
  EXPECT_NE(r.out.find("\nIPsec:\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nFiltDB:\talt: 1, main: 2, dynamic: 3\n"), std::string::npos) << r.out;
  // The fixture set the start 90 s back; a loaded machine may take some seconds more to get here.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\ntunneld started at: [0-9.: ]+\n       worked: .*1.*3[0-9].*\n$")))
      << r.out;
  // The first three requests are made on each run, since the summaries need them. Then come the
  // section that was asked for, 33/0, and the start time. With "em" the dispatcher text, 3/20, is
  // not requested.
  EXPECT_EQ(log_.taken(), (std::vector<std::string>{"3/5", "4/4", "2/5", "33/0", "9999/1"}));
}

// The list and JSON views keep standard output for their text: the summaries and the start time go to standard
// error; the table prints them after its sections.
TEST_F(StatconStatistics, StructuredViewsPrintTheSummariesOnStandardError) {
  for (const char* view : {"list", "json", "table"}) {
    const Outcome r = runStatcon({"-s", "em", "-view", view}, options());
    EXPECT_EQ(r.status, 0);
    const bool table = std::string(view) == "table";
    const std::string& summaries = table ? r.out : r.err;
    const std::string& other = table ? r.err : r.out;
    // The two lines are searched for as one text, so the start time has to follow the filter
    // summary directly and in the same stream.
    EXPECT_NE(summaries.find("FiltDB:\talt: 1, main: 2, dynamic: 3\ntunneld started at: "), std::string::npos)
        << view << "\n"
        << summaries;
    EXPECT_EQ(other.find("FiltDB:"), std::string::npos) << view << "\n" << other;
    EXPECT_EQ(other.find("worked:"), std::string::npos) << view << "\n" << other;
    // JSON prints the field's key, the other two views its label. In all three the section itself
    // stays on standard output.
    const char* last = std::string(view) == "json" ? "\"wait_timers\": \"8\"" : "Wait timers count";
    EXPECT_NE(r.out.find(last), std::string::npos) << view << "\n" << r.out;
  }
}

// Replies of another length leave their record unfetched: only what needs it goes missing.
TEST_F(StatconStatistics, AFilterCountOfAnotherLengthDropsItsSummary) {
  for (size_t length : {31u, 33u}) {
    // Takes 31 bytes of the good reply and fills up with zeros: none for the length 31, two for
    // 33. One byte too few and one too many are both refused.
    filters_.set(4, u64s({1, 2, 3, 0}).substr(0, 31) + std::string(length - 31, '\0'));
    const Outcome r = runStatcon({"-s", "em"}, options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("FiltDB:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("IPsec:\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Wait timers count"), std::string::npos) << r.out;
  }
}

// A short event-manager reply or a dispatcher text that does not read ends the command with one line.
TEST_F(StatconStatistics, AMalformedReplyEndsTheCommand) {
  // Three of the four values, and below a dispatcher text that breaks off after a key. Each fault
  // shows only in the run that asks for its section, so one setup serves both cases.
  em_.set(0, u64s({5, 6, 7}));
  ipsec_.set(20, "{'disp': {'RX': ");
  for (const char* kind : {"em", "ipsec"}) {
    const Outcome r = runStatcon({"-s", kind}, options());
    EXPECT_EQ(r.status, 0) << kind;
    EXPECT_EQ(r.out.find("Task queue size"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("started at"), std::string::npos) << r.out;
    // Only the end is compared, because the table's header is already printed when the reply is
    // read. The summaries and the start time no longer follow.
    EXPECT_TRUE(r.out.ends_with("malformed reply from tunneld\n")) << r.out;
  }
}

TEST_F(StatconStatistics, AStartTimeAheadOfTheClockShowsNoUptime) {
  // An hour ahead. The program then uses zero, because the unsigned difference would wrap round to
  // a huge uptime; the pattern below allows no digit from 1 to 9.
  info_.set(1, u64s({static_cast<uint64_t>(std::time(nullptr)) + 3600}));
  const Outcome r = runStatcon({"-s", "fcache"}, options());
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n       worked: [^1-9]*\n$"))) << r.out;
  info_.set(1, "short");
  const Outcome cut = runStatcon({"-s", "fcache"}, options());
  // Five bytes are too few for the start time. The summaries were printed before it was requested,
  // so they stay, and the error line follows them.
  EXPECT_TRUE(cut.out.ends_with("FiltDB:\talt: 1, main: 2, dynamic: 3\nmalformed reply from tunneld\n")) << cut.out;
}

// Clear and restore come after the printing, for the IPsec and IKE counters only.
TEST_F(StatconStatistics, ClearAndRestoreReachTheirModules) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> sent;
  };
  // Module 3 holds the IPsec counters and module 2 those of IKE; command 7 clears and 8 restores.
  // "all" reaches both, IPsec first. "ike2" has only the bit 4, which is enough to reach the IKE
  // module, while the bit 16 of "fcache" reaches neither.
  for (const Case& c : std::vector<Case>{{{"-s", "all", "-cmd", "clear"}, {"3/7", "2/7"}},
                                         {{"-s", "ipsec", "-cmd", "restore"}, {"3/8"}},
                                         {{"-s", "ike2", "-cmd", "restore"}, {"2/8"}},
                                         {{"-s", "fcache", "-cmd", "clear"}, {}},
                                         {{"-s", "all"}, {}}}) {
    {
      // The log keeps growing across runs, and operations() looks for the first start-time
      // request, so each case has to begin with an empty log.
      std::lock_guard<std::mutex> g(log_.lock);
      log_.requests.clear();
    }
    const Outcome r = runStatcon(c.words, options());
    EXPECT_EQ(r.status, 0) << c.words[1];
    EXPECT_EQ(operations(), c.sent) << c.words[1];
  }
}

// The sections each kind shows, in their order; "ike" and "ike2" show the same, and "all" (71) has no cache bit.
TEST_F(StatconStatistics, TheKindsChooseTheSections) {
  struct Case {
    const char* kind;
    std::vector<std::string> shown;
  };
  for (const Case& c : std::vector<Case>{
           {"ipsec", {"\"ipsec\""}},
           {"ike", {"\"ikev2\"", "\"ike_messages\"", "\"ike_exchange_errors\""}},
           {"ike2", {"\"ikev2\"", "\"ike_messages\"", "\"ike_exchange_errors\""}},
           {"fcache", {"\"filtdb_cache\""}},
           {"em", {"\"em\""}},
           {"all", {"\"ipsec\"", "\"ikev2\"", "\"ike_messages\"", "\"ike_exchange_errors\"", "\"em\""}}}) {
    const Outcome r = runStatcon({"-s", c.kind, "-view", "json"}, options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("[\n", 0), 0u) << r.out;
    EXPECT_NE(r.err.find("FiltDB:\t"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tunneld started at: "), std::string::npos) << r.err;
    // Tested for all kinds, so the cache section must also be absent where it was not asked for,
    // "all" included.
    EXPECT_EQ(r.out.find("filtdb_cache") != std::string::npos, std::string(c.kind) == "fcache") << c.kind;
    // Each search starts where the last key was found, which checks the order as well as the
    // presence. A missing key leaves the position alone, so the keys after it are still tested.
    size_t at = 0;
    for (const std::string& key : c.shown) {
      const size_t found = r.out.find(key, at);
      EXPECT_NE(found, std::string::npos) << c.kind << " " << key << "\n" << r.out;
      if (found != std::string::npos) at = found;
    }
  }
}

// The header row's widths: a terminal's columns, or 60 for redirected output.
TEST_F(StatconStatistics, TheColumnsFollowTheTerminalWidth) {
  struct Case {
    unsigned short columns;  // 0: redirected
    size_t param, value;
  };
  // Redirected: 60 columns give 30 and (60 - 30) / 2 = 15. At 200 columns half would be 100, so
  // the limit of 64 applies and (200 - 64) / 2 = 68 remain for each of the others. At 100 columns
  // half is 50, below the limit, and 25 remain.
  for (const Case& c : std::vector<Case>{{0, 30, 15}, {200, 64, 68}, {100, 50, 25}}) {
    Options o = options();
    o.terminal = c.columns != 0;
    o.columns = c.columns;
    const Outcome r = runStatcon({"-s", "em"}, o);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("(param *\\|)(value *\\|)speed"))) << r.out;
    // The matched part includes the separator, so a column's width counts its '|'.
    EXPECT_EQ(m[1].length(), static_cast<long>(c.param)) << c.columns << "\n" << r.out;
    EXPECT_EQ(m[2].length(), static_cast<long>(c.value)) << c.columns << "\n" << r.out;
  }
}

// The character column of each '|' in the screen's lines: UTF-8 continuation bytes take no column.
std::vector<std::vector<size_t>> separatorColumns(const std::string& screen) {
  std::vector<std::vector<size_t>> lines;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    std::vector<size_t> at;
    size_t column = 0;
    for (const char c : line) {
      // Skips bytes of the form 10xxxxxx. A Cyrillic letter has two bytes but takes one column, so
      // "параметр" counts as 8 and not 16.
      if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
      if (c == '|') at.push_back(column);
      ++column;
    }
    // Lines without a separator, such as the summaries, are left out.
    if (!at.empty()) lines.push_back(at);
  }
  return lines;
}

// On a 200-column tmux pane the table takes 64, 68 and 68 columns, in both languages; every row's separators stand
// under the header's, and the Russian output is valid UTF-8.
TEST_F(StatconStatistics, TheTableFillsAWideTerminalInBothLanguages) {
  if (tmuxMissing()) {
    if (vt_test::under_ci()) FAIL() << "tmux missing";
    GTEST_SKIP() << "tmux missing";
  }
  // The drops in and out, 3 and 4, are shown as their sum with both parts, "7 (3 / 4)", which is
  // searched for below.
  ipsec_.set(20,
             "{'disp': {'DISP_IN_STAT_CNT': 1234567, 'DISP_IN_STAT_TRF': 987654321, 'DISP_IN_STAT_DROP': 3, "
             "'DISP_OUT_STAT_DROP': 4}, 'disp_ps': {'DISP_IN_STAT_CNT_PS': 12.50}}");
  for (const char* language : {"", "rus "}) {
    const std::string done = root_ + "/done";
    // Both languages use the same root. A file left from the first round would end the wait for
    // the second at once, and the old log would mix with the new one.
    fs::remove(done);
    fs::remove(root_ + "/pane.log");
    // The program waits for a key, so that its whole output reaches the pane's log.
    const std::string run = "read go; env VELTRAN_ROOT=" + root_ + " LC_ALL=C.UTF-8 " + STATCON_PROGRAM + " " +
                            language + "-s; echo status=$? > " + done + "; sleep 60";
    Terminal term(root_, "sh -c " + quote(run), 200, 50);
    term.keys("Enter");
    ASSERT_TRUE(vt_test::waitUntil([&] { return readFile(done).find("status=") != std::string::npos; },
                                   std::chrono::seconds(60)));
    EXPECT_EQ(readFile(done), "status=0\n");
    const char* header = *language ? "параметр" : "param";
    ASSERT_TRUE(term.waitScreen(*language ? "проработал:" : "worked:")) << term.screen();
    // With the history, because rows may have scrolled off the 50 visible lines.
    const std::string screen = term.screen(true);
    EXPECT_NE(screen.find(header), std::string::npos) << screen;
    EXPECT_NE(screen.find("|7 (3 / 4)"), std::string::npos) << screen;
    const std::vector<std::vector<size_t>> rows = separatorColumns(screen);
    // Makes sure that there are rows to test; the loop below would pass on an empty list. Columns
    // count from 0: the first separator ends 64 columns and stands at 63, the second at 64 + 68 -
    // 1 = 131.
    ASSERT_GE(rows.size(), 10u) << screen;
    // A section's heading row ends at the first separator.
    for (const std::vector<size_t>& row : rows)
      EXPECT_TRUE(row == std::vector<size_t>({63, 131}) || row == std::vector<size_t>({63})) << language << screen;
    // Dashes fill each column up to its separator: 63, 67 and 67. The row is 199 characters long
    // and so does not wrap on a pane of 200.
    EXPECT_NE(screen.find(std::string(63, '-') + "|" + std::string(67, '-') + "|" + std::string(67, '-') + "\n"),
              std::string::npos)
        << screen;
    // The pane's log is written by a pipe of tmux's own, a moment after the screen shows the last line.
    const char* last = *language ? "проработал:" : "worked:";
    vt_test::waitUntil([&] { return term.log().find(last) != std::string::npos; }, std::chrono::seconds(20));
    EXPECT_NE(term.log().find(header), std::string::npos) << term.log();
    const std::string valid = root_ + "/valid";
    // iconv returns an error at the first byte sequence that is not valid UTF-8, for example a
    // letter cut in half by the padding. Its message lands in the file that is printed on failure.
    EXPECT_EQ(std::system(("iconv -f UTF-8 -t UTF-8 " + root_ + "/pane.log > " + valid + " 2>&1").c_str()), 0)
        << readFile(valid);
  }
}

// ---- -proxy against the test's own server ----

class StatconProxies : public StatconServer {
protected:
  void SetUp() override {
    AddCommandListener(&proxy_);
    StatconServer::SetUp();
  }
  void TearDown() override {
    StatconServer::TearDown();
    DelCommandListener(&proxy_);
  }
  RequestLog log_;
  StatsListener proxy_{MODULE_HTTP_PROXY, log_};
};

// A reply cut short is a malformed reply, not a daemon that did not answer: one line, and nothing else.
TEST_F(StatconProxies, AShortReplyEndsTheCommandWithOneLine) {
  std::string item = u64s({77});
  CommandStreamOut out(item);
  out.writeU32(0x0A000001);
  out.writeU16(443);
  out.writeU32(0xC0A80002);
  out.writeU16(50000);
  out.writeString("log-1");
  out.writeString("web");
  struct Case {
    std::string list, item, out;
  };
  // The list is a count followed by ids. The second case cuts the item after 15 bytes: the id, the
  // first address and its port take 8 + 4 + 2 = 14, so the second address breaks off. The third
  // announces two ids and carries one. In both, nothing is printed before the error line.
  const Case cases[] = {
      {u32(1) + u64s({5}), item, "10.0.0.1\t443\t192.168.0.2\t50000\tlog-1\tweb\t\nSockets count 1\n"},
      {u32(1) + u64s({5}), item.substr(0, 15), "malformed reply from tunneld\n"},
      {u32(2) + u64s({5}), item, "malformed reply from tunneld\n"},
  };
  for (const Case& c : cases) {
    proxy_.set(1, c.list);
    proxy_.set(2, c.item);
    const Outcome r = runStatcon({"-proxy"}, options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// ---- The daemon in a private root ----

TEST(StatconAgainstTheDaemon, PolicyCommandsShowTheActivePolicy) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  tunneld_test::Root root;
  const std::string policy = root.path + "/system-policy.lsp";
  std::ofstream(policy) << "# encoding: UTF-8\nheader header( title = \"console policy\" )\n";
  root.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
  root.setSetting("SYSTEM_LSP_FROM_FILE", policy);
  // Set in the test's own process because LSPController, used below, runs here and has to find the
  // private daemon.
  setenv("VELTRAN_ROOT", root.path.c_str(), 1);
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  {
    LSPController controller;
    std::string message;
    ASSERT_TRUE(controller.cmdActivateSystem(message, "statcon test")) << message << root.eventLog();
    SessionsPool::CloseSession(SessionLSP);
  }
  Options o;
  o.root = root.path;
  Outcome details;
  // The active policy is polled for, since the new one may not be in place when the activation
  // call returns. Both the title and "in progress: false" are awaited, so the checks below see a
  // finished activation.
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        details = runStatcon({"-pp"}, o);
        return details.out.find("\ttitle: console policy\n") != std::string::npos &&
               details.out.find("\tin progress: false\n") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << details.out << root.eventLog();
  EXPECT_EQ(details.status, 0);
  EXPECT_EQ(details.out.rfind("LSP request:\n\ttype: System File\n", 0), 0u) << details.out;
  EXPECT_NE(details.out.find("LSP active:\n\ttype: System File\n\tuser: \n\tfile path: " + policy + "\n"),
            std::string::npos)
      << details.out;
  EXPECT_NE(details.out.find("\tdiagnostic: System policy 'console policy' activated at "), std::string::npos)
      << details.out;

  const Outcome info = runStatcon({"-p"}, o);
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out.rfind("Current Policy:\n  Type: System policy\n  Source: File: " + policy +
                               "\n  Title: console policy\n  Activated: ",
                           0),
            0u)
      << info.out;
  EXPECT_EQ(info.out.find("Diagnostic:"), std::string::npos) << info.out;

  // A policy with a warning carries it as the diagnostic.
  std::ofstream(policy) << "# encoding: UTF-8\nheader header( title = \"console policy 2\" )\nbogus_keyword;\n";
  {
    LSPController controller;
    std::string message;
    // The result is not checked here, because the policy is meant to draw a warning. The test goes
    // by the diagnostic that -p shows later.
    controller.cmdActivateSystem(message, "statcon test");
    SessionsPool::CloseSession(SessionLSP);
  }
  Outcome diagnosed;
  vt_test::waitUntil(
      [&] {
        diagnosed = runStatcon({"-p"}, o);
        return diagnosed.out.find("Diagnostic:") != std::string::npos;
      },
      std::chrono::seconds(60));
  // Repeats the condition of the wait above, whose result is not used, so that a time-out is
  // reported with the last output and the daemon's log.
  EXPECT_NE(diagnosed.out.find("\nDiagnostic:\n  "), std::string::npos) << diagnosed.out << root.eventLog();
  root.stop();
  unsetenv("VELTRAN_ROOT");
}

// The console login against the daemon's administrator authentication, for a client of another user (nobody):
// root's password (PAM's word) logs in and the refused request goes through; a wrong one is refused.
TEST(StatconAgainstTheDaemon, TheConsoleLoginLogsInWithTheRightPassword) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  const std::string matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
  if (!fs::exists(matrix) || std::system("command -v setpriv >/dev/null 2>&1") != 0) {
    if (vt_test::under_ci()) FAIL() << "needs pam_matrix (libpam-wrapper) and setpriv";
    GTEST_SKIP() << "needs pam_matrix (libpam-wrapper) and setpriv";
  }
  tunneld_test::Root root;
  const std::string passdb = root.path + "/passdb";
  // One line per account: user, password and the PAM service it holds for, which has to match the
  // file name "tunneld" under pam.d.
  std::ofstream(passdb) << "root:root-password:tunneld\n";
  // Replaces the service's rules for this root, so that the password is checked against the file
  // above and not against the machine's accounts.
  std::ofstream(root.path + "/etc/pam.d/tunneld", std::ios::trunc)
      << "auth required " << matrix << " passdb=" << passdb << "\naccount required " << matrix << " passdb=" << passdb
      << "\n";
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  const auto login = [&](const std::string& input) {
    return root.runTool(
        {"sh", "-c",
         "printf '" + input + "' | setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(LOGIN_PROBE)});
  };
  // The doubled backslash leaves \n for the shell's printf to turn into line ends. The probe runs
  // as user 65534 without root's groups, so the daemon does not take it for an administrator and
  // the login is needed.
  const tunneld_test::RunResult right = login("root\\nroot-password\\n");
  EXPECT_EQ(right.out, "\nlogin: password: \nwritten=1\n");
  const tunneld_test::RunResult wrong = login("root\\nnot-the-password\\n");
  // The empty line before "written=0" belongs to the probe, which starts its result with a line
  // break. After a wrong password the request stays refused.
  EXPECT_EQ(wrong.out, "\nlogin: password: Admin login failed\n\nwritten=0\n");
  root.stop();
}

// The statistics of a running daemon: every section as JSON that jq takes, the default table, and the counters
// cleared and restored.
TEST(StatconAgainstTheDaemon, StatisticsOfTheRunningDaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
  if (std::system("command -v jq >/dev/null 2>&1") != 0) {
    if (vt_test::under_ci()) FAIL() << "jq missing";
    GTEST_SKIP() << "jq missing";
  }
  tunneld_test::Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  Options o;
  o.root = root.path;

  // The status of the pipeline is that of jq, so this checks that the output parses. Standard
  // error is dropped, since the summaries go there in the JSON view.
  const tunneld_test::RunResult json =
      root.runTool({"sh", "-c", std::string(STATCON_PROGRAM) + " -s all -view json 2>/dev/null | jq -e ."});
  EXPECT_EQ(json.status, 0) << json.out;
  const Outcome all = runStatcon({"-s", "all", "-view", "json"}, o);
  EXPECT_EQ(all.status, 0);
  EXPECT_TRUE(std::regex_search(all.out, std::regex("\"task_queue\": \"[0-9]+\",\\s*\"udp_queue\": \"[0-9]+\",\\s*"
                                                    "\"timer_queue\": \"[0-9]+\",\\s*\"wait_timers\": \"[0-9]+\"")))
      << all.out;
  EXPECT_NE(all.err.find("tunneld started at: "), std::string::npos) << all.err;

  const Outcome table = runStatcon({}, o);
  EXPECT_EQ(table.status, 0);
  // Without a terminal the layout is 60 columns wide: "param" with 24 spaces and the separator
  // makes 30, "value" with 9 spaces and the separator 15.
  EXPECT_TRUE(std::regex_search(table.out, std::regex("^param {24}\\|value {9}\\|speed"))) << table.out;
  EXPECT_NE(table.out.find("\nIPsec:\t"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\n       worked: "), std::string::npos) << table.out;

  const Outcome cleared = runStatcon({"-s", "all", "-cmd", "clear"}, o);
  EXPECT_EQ(cleared.status, 0) << cleared.out;
  // The test runs as root, and the daemon clears and restores the counters for it without asking
  // for a login.
  EXPECT_EQ(cleared.out.find("login:"), std::string::npos) << cleared.out;
  // This daemon has carried no traffic: its counters start from nothing after the clear and after the restore.
  const Outcome afterClear = runStatcon({"-s", "ike", "-view", "json"}, o);
  EXPECT_NE(afterClear.out.find("\"messages_sent\": \"0 / 0\""), std::string::npos) << afterClear.out;
  const Outcome restored = runStatcon({"-s", "all", "-cmd", "restore"}, o);
  EXPECT_EQ(restored.status, 0) << restored.out;
  EXPECT_EQ(restored.out.find("login:"), std::string::npos) << restored.out;
  const Outcome afterRestore = runStatcon({"-s", "ike", "-view", "json"}, o);
  EXPECT_NE(afterRestore.out.find("\"messages_sent\": \"0 / 0\""), std::string::npos) << afterRestore.out;
  root.stop();
}

}  // namespace
