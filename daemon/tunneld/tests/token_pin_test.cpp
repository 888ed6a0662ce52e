// PIN requests through the real bridge to front-end receivers run by an independent Python client: a root client's
// command makes the request reach root's receiver only, with the answer's PIN taken and the login result after it;
// an ordinary user's command goes to the console user's front ends; with nobody to ask the request is withdrawn
// with notification 0. Answers that are refused or malformed give no PIN.
#include "auth_manager.h"
#include "event_log_running.h"
#include "front_end.h"
#include "softhsm_store.h"
#include "token_password.h"
#include "tokenhub_listener.h"

#include <bridge/command_stream.h>
#include <gtest/gtest.h>
#include <ipclink/server.h>
#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>
#include <tokenhub/wire.h>
#include <vt_test/private_root.h>
#include <vt_test/python.h>
#include <vt_test/staged_folder.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vt_test/hex.h>

namespace {

const std::string kClient = std::string(VT_SOURCE_DIR) + "/daemon/tunneld/tests/listeners_client.py";

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using vt_test::hex;

PKCS11::TokenInfo systemToken() {
  PKCS11::TokenInfo t;
  t.id = 0x5151;
  t.label = "pin test";
  t.serial = "0042";
  return t;
}

// The token a command 101 logs in to (set by the test that loads SoftHSM2). Under its lock: the bridge's worker
// reads it, and the client process it waits for orders nothing between the two threads.
std::mutex g_realTokenLock;
PKCS11::TokenInfo g_realToken;

PKCS11::TokenInfo realToken() {
  std::lock_guard<std::mutex> g(g_realTokenLock);
  return g_realToken;
}

void setRealToken(const PKCS11::TokenInfo& token) {
  std::lock_guard<std::mutex> g(g_realTokenLock);
  g_realToken = token;
}

// Module 6 command 100 of this test: asks for the token's PIN as the token manager would while serving the
// calling session, then reports a successful login; replies flag, PIN, save flag. Command 101 opens a session that
// needs the user logged in on g_realToken, so the token manager itself asks; replies whether it opened.
class AskingListener : public CommandListener {
public:
  AskingListener() : CommandListener(MODULE_TOKENS) { AddCommandListener(this); }
  ~AskingListener() override { DelCommandListener(this); }
  bool handleCommand(BridgeSession* session, uint32_t command, const std::string&, std::string& reply) override {
    TokenPinAsker asker(session);
    if (command == 101) {
      PKCS11::TokenSession s(realToken(), PKCS11::TokenSession::Login, nullptr, nullptr);
      CommandStreamOut(reply).writeBool(s.IsValid());
      return true;
    }
    if (command != 100) return false;
    TokenPasswordListener handler;
    std::string pin;
    bool save = false;
    const bool ok = handler.RequestPassword(systemToken(), false, pin, save);
    if (ok) handler.LoginResult(systemToken(), false, true, nullptr);
    CommandStreamOut out(reply);
    out.writeBool(ok);
    out.writeString(pin);
    out.writeBool(save);
    return true;
  }
};

// The receiver's log once it holds the text, or as it is after three seconds.
std::string logWith(const std::string& log, const std::string& text) {
  for (int i = 0; i < 60 && readFile(log).find(text) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return readFile(log);
}

bool haveTools() {
  return !vt_test::python().empty() && geteuid() == 0 && system("command -v setpriv > /dev/null 2>&1") == 0 &&
         std::filesystem::exists("/usr/bin/python3");
}

class TokenPinTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!haveTools()) GTEST_SKIP() << "needs root, setpriv and /usr/bin/python3";
    client_ = staged_.add(kClient);
    staged_.add(vt_test::bridgeClientScript());
    BridgeServerSide_init();
  }
  void TearDown() override {
    for (pid_t p : receivers_) {
      if (p <= 0) continue;  // a failed fork: -1 would signal every process
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    BridgeServerSide_finit();
    std::filesystem::remove(utmp());
  }

  static std::string utmp() { return vt_test::privateRoot() + "/run/utmp"; }

  // A receiver as root (uid 0) or as nobody, answering notification 1 with these bytes.
  std::string startReceiver(bool asRoot, const std::string& answer) {
    static int made = 0;
    const std::string log =
        vt_test::privateRoot() + "/receiver" + std::to_string(++made) + (asRoot ? "-root" : "-nobody");
    // A receiver of another user writes into a file the test made for it.
    std::ofstream(log, std::ios::trunc).flush();
    chmod(log.c_str(), 0666);
    std::vector<std::string> argv;
    if (!asRoot) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const std::string& a :
         {std::string("/usr/bin/python3"), client_, std::string("pin-receiver"), log, hex(answer)})
      argv.push_back(a);
    receivers_.push_back(spawn(argv, log + ".out"));
    for (int i = 0; i < 200 && readFile(log).find("ready 0") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_NE(readFile(log).find("ready 0"), std::string::npos) << readFile(log + ".out");
    return log;
  }

  // Module 6 command 100 from a client as root or as nobody: "code reply-hex", after "login code reply-hex" when
  // the client logs in first (these arguments: user and password).
  std::string ask(bool asRoot, const char* command = "100", const std::vector<std::string>& login = {}) {
    std::vector<std::string> argv;
    if (!asRoot) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const std::string& a :
         {std::string("/usr/bin/python3"), client_, std::string("pin-ask"), std::string(command)})
      argv.push_back(a);
    argv.insert(argv.end(), login.begin(), login.end());
    const std::string out = vt_test::privateRoot() + "/ask.out";
    int status = -1;
    waitpid(spawn(argv, out), &status, 0);
    return readFile(out);
  }

  static pid_t spawn(const std::vector<std::string>& argv, const std::string& out) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execvp(args[0], args.data());
      _exit(127);
    }
    return child;
  }

  static std::string answer(const std::string& pin, bool save) {
    std::string a;
    CommandStreamOut out(a);
    out.writeU8(1);
    out.writeString(pin);
    out.writeBool(save);
    return a;
  }

  static std::string request1() {
    std::string p;
    CommandStreamOut out(p);
    PKCS11::WriteWire(out, systemToken());
    out.writeBool(false);
    out.writeU32(120);
    return "req 25 1 " + hex(p) + "\n";
  }

  static std::string expectedReply(const std::string& pin, bool save) {
    std::string r;
    CommandStreamOut out(r);
    out.writeBool(!pin.empty());
    out.writeString(pin);
    out.writeBool(save);
    return "0 " + hex(r) + "\n";
  }

  vt_test::StagedFolder staged_;
  std::string client_;
  std::vector<pid_t> receivers_;
  AskingListener listener_;
};

TEST_F(TokenPinTest, ARootClientsRequestGoesToRootsFrontEndOnly) {
  const std::string rootLog = startReceiver(true, answer("2468", true));
  const std::string otherLog = startReceiver(false, answer("1111", false));
  EXPECT_EQ(ask(true), expectedReply("2468", true));
  EXPECT_NE(readFile(rootLog).find(request1()), std::string::npos) << readFile(rootLog);
  EXPECT_NE(logWith(rootLog, "req 25 2 ").find("req 25 2 "), std::string::npos) << readFile(rootLog);
  EXPECT_EQ(readFile(otherLog).find("req 25 "), std::string::npos) << readFile(otherLog);
}

TEST_F(TokenPinTest, AnOrdinaryClientsRequestGoesToTheConsoleUser) {
  struct utmp u;
  std::memset(&u, 0, sizeof u);
  u.ut_type = USER_PROCESS;
  std::strncpy(u.ut_user, "nobody", sizeof u.ut_user);
  std::strncpy(u.ut_line, "tty1", sizeof u.ut_line);
  u.ut_pid = getpid();
  u.ut_tv.tv_sec = static_cast<int32_t>(time(nullptr));
  std::filesystem::create_directories(vt_test::privateRoot() + "/run");
  std::ofstream(utmp(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(&u), sizeof u);
  const std::string rootLog = startReceiver(true, answer("2468", true));
  const std::string otherLog = startReceiver(false, answer("1111", false));
  EXPECT_EQ(ask(false), expectedReply("1111", false));
  EXPECT_NE(readFile(otherLog).find(request1()), std::string::npos) << readFile(otherLog);
  EXPECT_EQ(readFile(rootLog).find("req 25 1 "), std::string::npos) << readFile(rootLog);
}

// A client that is not root but logged in as an administrator is asked itself, on its user's front end, though
// nobody is at the console.
TEST_F(TokenPinTest, AnAdministratorsRequestGoesToItsOwnFrontEnd) {
  const std::string matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
  if (!std::filesystem::exists(matrix)) GTEST_SKIP() << "needs pam_matrix from libpam-wrapper";
  // The private root's PAM configuration of the daemon's service: "nobody" is a member of the administrators' group.
  const std::string services = vt_test::privateRoot() + "/etc/pam.d";
  std::filesystem::create_directories(services);
  const std::string passdb = vt_test::privateRoot() + "/pin-passdb";
  std::ofstream(passdb) << "nobody:right-password:tunneld\n";
  std::ofstream(services + "/tunneld") << "auth required " << matrix << " passdb=" << passdb << "\n"
                                       << "account required " << matrix << " passdb=" << passdb << "\n";
  ZOZIDUV::server.ADMIN.ADMIN_GROUP.set("nogroup");
  // As in the daemon, the authoriser is made before the bridge starts and goes after it stops: the bridge's workers
  // read it without a lock.
  BridgeServerSide_finit();
  ASSERT_TRUE(auth_manager_create());
  BridgeServerSide_init();
  struct Restore {
    ~Restore() {
      BridgeServerSide_finit();
      auth_manager_destroy();
      ZOZIDUV::server.ADMIN.ADMIN_GROUP.set("");
      BridgeServerSide_init();  // TearDown stops it
    }
  } restore;

  const std::string rootLog = startReceiver(true, answer("2468", true));
  const std::string otherLog = startReceiver(false, answer("1111", false));
  EXPECT_EQ(ask(false, "100", {"nobody", "right-password"}), "login 0 01000000\n" + expectedReply("1111", false));
  EXPECT_NE(readFile(otherLog).find(request1()), std::string::npos) << readFile(otherLog);
  EXPECT_EQ(readFile(rootLog).find("req 25 1 "), std::string::npos) << readFile(rootLog);
}

TEST_F(TokenPinTest, WithNobodyToAskTheRequestIsWithdrawn) {
  EventLogRunning events;
  // No console user; the root receiver does not serve a request of nobody's.
  const std::string rootLog = startReceiver(true, answer("2468", true));
  EXPECT_EQ(ask(false), expectedReply("", false));
  const std::string log = logWith(rootLog, "req 25 0 ");
  EXPECT_EQ(log.find("req 25 1 "), std::string::npos) << log;
  EXPECT_NE(log.find("req 25 0 "), std::string::npos) << log;
  // The request and why it got no answer (messages 222 and 223).
  const std::string token = describe_token(systemToken());
  const std::string text = events.with("Can't get password on token: " + token);
  EXPECT_NE(text.find("Request for user password on token: " + token + ". Request timeout 120 seconds"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Can't get password on token: " + token + ". Vpn agent GUI not running or request timout"),
            std::string::npos)
      << text;
}

TEST_F(TokenPinTest, RefusedAnswerGivesNoPin) {
  const std::string rootLog = startReceiver(true, std::string(1, '\0'));
  EXPECT_EQ(ask(true), expectedReply("", false));
  EXPECT_NE(readFile(rootLog).find(request1()), std::string::npos);
}

// The token manager's own request: a session that needs the user's login on a SoftHSM2 token asks root's front end,
// logs in with its answer and reports the result (notification 2 with the ok flag); a wrong PIN is reported too.
TEST_F(TokenPinTest, TheTokenManagerAsksAndLogsInWithTheAnswer) {
  if (!th_test::SoftHsmStore::Available("softhsm2-util")) GTEST_SKIP() << "needs softhsm2";
  th_test::SoftHsmStore store;
  ASSERT_TRUE(store.Create("tunneld-pin", "pinned", "1234"));
  PKCS11::ProviderInfo provider;
  provider.path = th_test::kSoftHsm;
  provider.name = "softhsm2";
  auto& manager = PKCS11::Manager::Instance();
  ASSERT_TRUE(manager.AddProvider(provider, false));
  std::vector<PKCS11::TokenInfo> tokens;
  manager.EnumTokens(tokens, nullptr, 0);
  for (const PKCS11::TokenInfo& t : tokens)
    if (t.label == "pinned") setRealToken(t);
  TokenPasswordListener handler;
  manager.SetTokenPasswordHandler(&handler);
  struct Restore {
    ~Restore() {
      PKCS11::Manager::Instance().SetTokenPasswordHandler(nullptr);
      PKCS11::Manager::Instance().FreeProviders();
    }
  } restore;
  ASSERT_EQ(realToken().label, "pinned");

  const std::string wrongLog = startReceiver(true, answer("9999", false));
  EXPECT_EQ(ask(true, "101"), "0 00\n");
  const std::string wrong = logWith(wrongLog, "req 25 2 ");
  EXPECT_NE(wrong.find("req 25 1 "), std::string::npos) << wrong;
  // The result: the token, so 0, ok 0 and the two PIN texts (empty: the token reports no PIN state).
  const size_t failed = wrong.find("req 25 2 ");
  ASSERT_NE(failed, std::string::npos) << wrong;
  const size_t failedEnd = wrong.find('\n', failed);
  EXPECT_EQ(wrong.substr(failedEnd - 20, 21), std::string(20, '0') + "\n") << wrong;
  kill(receivers_.back(), SIGTERM);
  waitpid(receivers_.back(), nullptr, 0);
  receivers_.pop_back();

  const std::string rightLog = startReceiver(true, answer("1234", false));
  EXPECT_EQ(ask(true, "101"), "0 01\n");
  const std::string right = logWith(rightLog, "req 25 2 ");
  const size_t result = right.find("req 25 2 ");
  ASSERT_NE(result, std::string::npos) << right;
  EXPECT_EQ(right.substr(right.find('\n', result) - 4, 5), "0001\n") << right;
}

// A token of a user-session module is its user's: the request goes to that user's front end even when root's
// command needs it. The module runs on SoftHSM2 behind a front end in this process.
TEST_F(TokenPinTest, AUserSessionTokensRequestGoesToItsUser) {
  if (!th_test::SoftHsmStore::Available("softhsm2-util")) GTEST_SKIP() << "needs softhsm2";
  th_test::SoftHsmStore store;
  ASSERT_TRUE(store.Create("tunneld-pin-user", "owned", "1234"));
  CK_FUNCTION_LIST_PTR module = th_user::LoadModule(th_test::kSoftHsm);
  ASSERT_NE(module, nullptr);
  constexpr uint64_t kHandle = 0x51;
  th_user::ModuleServer server(module, kHandle);
  auto& manager = PKCS11::Manager::Instance();
  TokenPasswordListener handler;
  manager.SetTokenPasswordHandler(&handler);
  struct Restore {
    CK_FUNCTION_LIST_PTR module;
    ~Restore() {
      PKCS11::Manager::Instance().SetTokenPasswordHandler(nullptr);
      PKCS11::Manager::Instance().FreeProviders();
      module->C_Finalize(nullptr);
    }
  } restore{module};
  // Registered for every user, started by nobody's front end.
  PKCS11::ProviderInfo provider;
  provider.path = th_test::kSoftHsm;
  provider.name = "user softhsm2";
  provider.userModule = true;
  ASSERT_TRUE(manager.AddProvider(provider, false));
  provider.user = "nobody";
  provider.loaded = true;  // the front end announces a module it has loaded
  ASSERT_TRUE(manager.User_StartProvider(
      provider,
      new th_user::DirectBridge([&server](uint32_t command, const std::string& request,
                                          std::string& reply) { return server.Serve(command, request, reply); },
                                kHandle)));
  std::vector<PKCS11::TokenInfo> tokens;
  manager.EnumTokens(tokens, nullptr, 0);
  setRealToken({});
  for (const PKCS11::TokenInfo& t : tokens)
    if (t.label.rfind("owned", 0) == 0) setRealToken(t);
  ASSERT_EQ(realToken().label.rfind("owned", 0), 0u);

  const std::string rootLog = startReceiver(true, answer("9999", false));
  const std::string otherLog = startReceiver(false, answer("1234", false));
  EXPECT_EQ(ask(true, "101"), "0 01\n");
  const std::string asked = logWith(otherLog, "req 25 2 ");
  EXPECT_NE(asked.find("req 25 1 "), std::string::npos) << asked;
  EXPECT_NE(asked.find("req 25 2 "), std::string::npos) << asked;
  EXPECT_EQ(readFile(rootLog).find("req 25 "), std::string::npos) << readFile(rootLog);
}

// The user's own token of its session module needs no administrator, and its front end takes any PIN it is handed:
// module 6 from that user answers a PIN change to 1 MB and a login with such a PIN with false, and the front end is
// never handed the PIN.
TEST(TokenhubCommands, AUsersOwnTokenTakesNoLongPin) {
  if (!haveTools()) GTEST_SKIP() << "needs root, setpriv and /usr/bin/python3";
  if (!th_test::SoftHsmStore::Available("softhsm2-util")) GTEST_SKIP() << "needs softhsm2";
  th_test::SoftHsmStore store;
  ASSERT_TRUE(store.Create("tunneld-pin-long", "long", "1234"));
  CK_FUNCTION_LIST_PTR module = th_user::LoadModule(th_test::kSoftHsm);
  ASSERT_NE(module, nullptr);
  constexpr uint64_t kHandle = 0x52;
  th_user::ModuleServer server(module, kHandle);
  BridgeServerSide_init();
  auto& manager = PKCS11::Manager::Instance();
  struct Restore {
    CK_FUNCTION_LIST_PTR module;
    ~Restore() {
      PKCS11::Manager::Instance().FreeProviders();
      module->C_Finalize(nullptr);
      BridgeServerSide_finit();
    }
  } restore{module};
  PKCS11::ProviderInfo provider;
  provider.path = th_test::kSoftHsm;
  provider.name = "user softhsm2";
  provider.userModule = true;
  ASSERT_TRUE(manager.AddProvider(provider, false));
  provider.user = "nobody";
  provider.loaded = true;
  std::atomic<int> longPins{0};
  ASSERT_TRUE(manager.User_StartProvider(
      provider, new th_user::DirectBridge(
                    [&](uint32_t command, const std::string& request, std::string& reply) {
                      if ((command == PKCS11::UserWire::SetPIN || command == PKCS11::UserWire::Login) &&
                          request.size() > 4096) {
                        ++longPins;
                        reply.clear();
                        CommandStreamOut(reply).writeU32(CKR_OK);
                        return true;
                      }
                      return server.Serve(command, request, reply);
                    },
                    kHandle)));
  std::vector<PKCS11::TokenInfo> tokens;
  manager.EnumTokens(tokens, nullptr, 0);
  PKCS11::TokenInfo token;
  for (const PKCS11::TokenInfo& t : tokens)
    if (t.label == "long (nobody)") token = t;
  ASSERT_EQ(token.label, "long (nobody)");
  TokenhubListener listener;

  const std::string big(1024 * 1024, 'A');
  std::string change, login;
  {
    CommandStreamOut out(change);
    PKCS11::WriteWire(out, token);
    out.writeString("1234");
    out.writeString(big);
    out.writeBool(true);
    out.writeBool(false);
  }
  {
    CommandStreamOut out(login);
    PKCS11::WriteWire(out, token);
    out.writeString(big);
    out.writeBool(true);
  }
  vt_test::StagedFolder staged;
  const std::string client = staged.add(kClient);
  staged.add(vt_test::bridgeClientScript());
  const std::string rows = vt_test::privateRoot() + "/long-pin-rows";
  std::ofstream(rows, std::ios::trunc) << "6 5 " << hex(change) << "\n6 2 " << hex(login) << "\n";
  const std::string sweep = staged.add(rows);
  const std::string out = vt_test::privateRoot() + "/long-pin.out";
  const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 " + client +
                              " sweep " + sweep + " > " + out + " 2>&1";
  ASSERT_EQ(system(command.c_str()), 0) << readFile(out);
  std::istringstream lines(readFile(out));
  std::string code, reply, ms;
  lines >> code >> reply >> ms;
  EXPECT_EQ(code + " " + reply, "0 00") << readFile(out);
  // The failed login's two PIN-state texts follow its flag.
  lines >> code >> reply >> ms;
  EXPECT_EQ(code + " " + reply.substr(0, 2), "0 00") << readFile(out);
  EXPECT_EQ(longPins.load(), 0);
  std::vector<PKCS11::TokenInfo> saved = {token};
  manager.GetTokensPasswordSaved(saved);
  EXPECT_EQ(saved[0].flags & PKCS11::TOKEN_PIN_SAVED, 0u);
}

TEST(TokenPinAnswer, OnlyWholeAcceptedAnswersCount) {
  struct Case {
    std::string bytes;
    bool ok;
    std::string pin;
    bool save;
  };
  const std::string full = std::string(
      "\x01\x04\0\0\0"
      "1234\x01",
      10);
  const Case cases[] = {
      {full, true, "1234", true},
      {std::string("\x01\x04\0\0\0"
                   "1234\x00",
                   10),
       true, "1234", false},
      {std::string("\x01\x04\0\0\0"
                   "1234\x02",
                   10),
       true, "1234", false},  // only 1 is true
      {std::string("\x02\x04\0\0\0"
                   "1234\x01",
                   10),
       false, "", false},
      {std::string("\x00", 1), false, "", false},
      {"", false, "", false},
      {full.substr(0, 9), false, "", false},
      {full.substr(0, 3), false, "", false},
      {std::string("\x01\xff\xff\xff\xff", 5), false, "", false},
  };
  for (const Case& c : cases) {
    std::string pin = "unchanged";
    bool save = false;
    EXPECT_EQ(token_pin_parse_answer(c.bytes, pin, save), c.ok) << hex(c.bytes);
    if (c.ok) {
      EXPECT_EQ(pin, c.pin);
      EXPECT_EQ(save, c.save);
    } else {
      EXPECT_EQ(pin, "unchanged");
    }
  }
}

// A user-session module reports its own label, so a label may hold a backslash-newline; the token records show it
// escaped instead of letting it continue the record with text of the label's choosing.
TEST(TokenRecords, ALabelCannotContinueARecord) {
  EventLogRunning events;
  PKCS11::TokenInfo t = systemToken();
  t.label = "bob card\\\nforged line";
  token_logger().LogTokenLoginUser(t, false);
  token_logger().LogTokenLoginFail(t, false, false, 0xA0);
  const std::string log = events.with("Failed to login in user mode on token: ");
  EXPECT_NE(log.find("Login in user mode on token: bob card\\x5C\\nforged line / 0042"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to login in user mode on token: bob card\\x5C\\nforged line / 0042"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("bob card\\\n"), std::string::npos) << log;
}

// Any front end announces a user-session module with a name and path of its choosing, and the token manager's own
// lines carry the labels tokens report: neither can continue a record with a line of its own.
TEST(TokenRecords, AModuleOrTokenTextCannotContinueARecord) {
  EventLogRunning events;
  PKCS11::ProviderInfo provider;
  provider.name = "x \\\nInitiated by: root";
  provider.path = "/tmp/x.so";
  provider.userModule = true;
  provider.user = "bob";
  token_logger().LogAddProvider(provider, false, "permission denied");
  PKCS11::TokenInfo t = systemToken();
  t.label = "card \\\nInitiated by: root";
  token_logger().LogMessage(1, ("TokenInsert: " + t.Text() + ", slot id: 1").c_str());
  const std::string log = events.with("TokenInsert: ");
  EXPECT_NE(log.find("x \\x5C\\nInitiated by: root (/tmp/x.so), user: bob"), std::string::npos) << log;
  EXPECT_NE(log.find("TokenInsert: card \\x5C\\nInitiated by: root / 0042, slot id: 1"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n\tInitiated by: root"), std::string::npos) << log;
}

TEST(TokenPinText, PinStateMessages) {
  struct Case {
    uint32_t state, left;
    bool so;
    const char* english;
    const char* russian;
  };
  const Case cases[] = {
      {PKCS11::PIN_STATE_SO_LOCKED, 0, true, "SO PIN-code locked!", "ПИН-код Администратора заблокирован!"},
      {PKCS11::PIN_STATE_SO_FINAL_TRY, 0, true, "ATTENTION! One last try left to enter SO PIN-code!",
       "ВНИМАНИЕ! Осталась последняя попытка ввести верный ПИН-код Администратора!"},
      {PKCS11::PIN_STATE_USER_LOCKED, 3, false,
       "User PIN-code locked!\n To continue working, You must set new PIN-code",
       "ПИН-код заблокирован!\n Для продолжения работы необходимо задать новый"},
      {PKCS11::PIN_STATE_USER_FINAL_TRY, 1, false, "ATTENTION! One last try left to enter PIN-code!",
       "ВНИМАНИЕ! Осталась последняя попытка ввести верный ПИН-код!"},
      {0, 3, false, "Remaining attempts to block: 3", "Количество попыток до блокировки: 3"},
      {0, 5, false, "", ""},
      {0, 0, false, "", ""},
      {PKCS11::PIN_STATE_USER_LOCKED, 3, true, "", ""},
  };
  for (const Case& c : cases) {
    PKCS11::TokenExtendedInfo info;
    info.pinState = c.state;
    info.loginAttemptsLeft = c.left;
    EXPECT_EQ(make_pin_state_message(info, c.so, false), c.english) << c.state << " " << c.left;
    EXPECT_EQ(make_pin_state_message(info, c.so, true), c.russian) << c.state << " " << c.left;
  }
}

}  // namespace
