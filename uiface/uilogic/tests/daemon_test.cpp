// The pool and the notifications against the daemon in a private root with a SoftHSM2 token: the settings group
// read over the shared session, a certificate import that brings notification 9, a socket served by another user,
// and a stopped daemon.
#include <uilogic/notifications.h>
#include <uilogic/sessions_pool.h>

#include <ipclink/tuning.h>
#include <tokenhub/wire.h>
#include <vt_test/foreign_server.h>
#include <vt_test/tunneld_root.h>

#include <condition_variable>
#include <memory>

using namespace tunneld_test;
using namespace std::chrono_literals;

namespace {

class ListChanged : public VpnNotificationHandler {
public:
  ListChanged() : VpnNotificationHandler(NOTIFY_CERTIFICATE_LIST_CHANGED) {}
  bool handle(CommandStreamIn& in, CommandStreamOut&) override {
    std::lock_guard<std::mutex> g(lock_);
    ++calls_;
    payloadLeft_ = in.remaining();
    cond_.notify_all();
    return true;
  }
  bool waitCalled() {
    std::unique_lock<std::mutex> lk(lock_);
    return cond_.wait_for(lk, 30s, [this] { return calls_ > 0; });
  }
  uint64_t payloadLeft() {
    std::lock_guard<std::mutex> g(lock_);
    return payloadLeft_;
  }

private:
  std::mutex lock_;
  std::condition_variable cond_;
  int calls_ = 0;
  uint64_t payloadLeft_ = 0;
};

class Dispatcher : public VpnNotificationsDispatcher {
public:
  void handleServerAttachNotification() override { ++attached; }
  std::atomic<int> attached{0};
};

bool send(BridgeSession* session, ModuleIdType module, uint32_t command, const std::string& payload,
          std::string* reply) {
  return session &&
         session->__SendCommand(module, command, payload.data(), static_cast<uint32_t>(payload.size()), reply);
}

class Daemon : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || softTokenToolsMissing()) return;
    root_ = new Root;
    makeSoftToken(*root_, "t1", "1234");
    // This process is the front end: its bridge looks for the daemon in the same root.
    setenv("VELTRAN_ROOT", root_->path.c_str(), 1);
    root_->start();
    started_ = root_->waitStarted();
  }
  static void TearDownTestSuite() {
    for (SessionId_t id : {SessionCommon, SessionCertificates, SessionTokens, SessionMonitor})
      SessionsPool::CloseSession(id);
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
    if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, pkcs11-tool or openssl missing";
    ASSERT_TRUE(started_) << root_->daemonOut();
  }

  static Root* root_;
  static bool started_;
};

Root* Daemon::root_ = nullptr;
bool Daemon::started_ = false;

TEST_F(Daemon, TheSharedSessionReadsASettingsGroup) {
  BridgeSession* common = SessionsPool::GetSession(SessionCommon);
  ASSERT_NE(common, nullptr);
  for (SessionId_t id : {SessionLSP, SessionNetInterfaces, SessionUpdate})
    EXPECT_EQ(SessionsPool::GetSession(id), common);
  std::string group, values;
  CommandStreamOut(group).writeString("LOG");
  ASSERT_TRUE(send(common, MODULE_LOCAL_SETTINGS, 1, group, &values));
  EXPECT_FALSE(values.empty());
  EXPECT_EQ(SessionsPool::GetSession(SessionCommon), common);
}

TEST_F(Daemon, ACertificateImportBringsTheListChangedNotification) {
  ListChanged handler;
  Dispatcher dispatcher;
  ASSERT_TRUE(VpnNotificationsListener::init(&dispatcher));
  struct Fini {
    ~Fini() { VpnNotificationsListener::fini(); }
  } fini;
  ASSERT_TRUE(vt_test::waitUntil([&] { return dispatcher.attached > 0; }, 20s));

  const std::string dir = root_->path + "/hsm";
  const RunResult made = root_->runTool(
      {"sh", "-c",
       "set -e; cd " + dir +
           "; openssl req -x509 -nodes -newkey rsa:2048 -keyout ui.key -out ui.pem -subj '/CN=Front End Import'"
           " -days 30 -addext basicConstraints=CA:false"
           "; openssl pkcs12 -export -inkey ui.key -in ui.pem -out ui.p12 -passout pass:pw"});
  ASSERT_EQ(exitCode(made.status), 0) << made.out;

  BridgeSession* session = SessionsPool::LockSession(SessionCertificates);
  ASSERT_NE(session, nullptr);
  std::string request, reply;
  CommandStreamOut out(request);
  out.writeString(readFile(dir + "/ui.p12"));
  out.writeString("pw");
  ASSERT_TRUE(send(session, MODULE_CERTIFICATES, 4, request, &reply));
  CommandStreamIn parsed(reply);
  ASSERT_EQ(parsed.readU32(), 0u);
  std::vector<PKCS11::TokenInfo> tokens(parsed.readU32());
  for (PKCS11::TokenInfo& token : tokens) PKCS11::ReadWire(parsed, token);
  ASSERT_FALSE(tokens.empty());

  request.clear();
  PKCS11::WriteWire(out, tokens[0]);
  out.writeU32(0);  // the first parsed item
  out.writeU32(2);  // personal
  out.writeBool(false);
  out.writeString("1234");
  ASSERT_TRUE(send(session, MODULE_CERTIFICATES, 5, request, &reply));
  EXPECT_EQ(CommandStreamIn(reply).readU32(), 0u);
  SessionsPool::UnlockSession(SessionCertificates, session);

  ASSERT_TRUE(handler.waitCalled());
  EXPECT_EQ(handler.payloadLeft(), 0u);
}

TEST_F(Daemon, ASocketServedByAnotherUserIsRefused) {
  char pattern[] = "/tmp/uilogic_foreign_XXXXXX";
  const std::string other = mkdtemp(pattern);
  chmod(other.c_str(), 0755);
  fs::create_directories(other + "/run/veltran/pipe");
  fs::permissions(other + "/run/veltran/pipe", fs::perms::all);
  const std::string daemonRoot = std::getenv("VELTRAN_ROOT");
  setenv("VELTRAN_ROOT", other.c_str(), 1);
  {
    vt_test::ForeignServer server(other + "/run/veltran/pipe/tunneld_bridge_pipe0", 65534);
    ASSERT_TRUE(server.ready());
    ListChanged handler;
    Dispatcher dispatcher;
    ASSERT_TRUE(VpnNotificationsListener::init(&dispatcher));
    // The receiver tries once a second; none of its tries may reach the server.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(dispatcher.attached, 0);
    VpnNotificationsListener::fini();
    EXPECT_EQ(SessionsPool::GetSession(SessionTokens), nullptr);
    EXPECT_EQ(server.received(), 0u);
  }
  setenv("VELTRAN_ROOT", daemonRoot.c_str(), 1);
  fs::remove_all(other);
}

// Last: the daemon goes away.
TEST_F(Daemon, WithTheDaemonStoppedEverySessionFails) {
  BridgeSession* monitor = SessionsPool::GetSession(SessionMonitor);
  ASSERT_NE(monitor, nullptr);
  root_->stop();
  bridge::tuning::setConnectWaitMs(300);
  std::string group;
  CommandStreamOut(group).writeString("LOG");
  EXPECT_FALSE(send(monitor, MODULE_LOCAL_SETTINGS, 1, group, nullptr));
  EXPECT_NE(monitor->errorState(), bridge::SessionErrorNone);
  for (SessionId_t id : {SessionMonitor, SessionCommon, SessionCertificates, SessionMonitor})
    EXPECT_EQ(SessionsPool::GetSession(id), nullptr) << id;
  bridge::tuning::setConnectWaitMs(10000);
}

}  // namespace
