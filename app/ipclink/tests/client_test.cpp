// The client library: administrator login and resend, time-outs and failure callbacks, long requests.
#include "bridge_fixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace bridge_test {
namespace {

using Client = ServerTest;

// Logs in on the refused session from its `loginOnCall`-th call on; always asks for a resend.
struct LoginHandler : BridgeAdminAuthHandler {
  explicit LoginHandler(int loginOn, bool resend = true) : loginOnCall(loginOn), answer(resend) {}
  bool handleAccessDenied(BridgeSession* s, ModuleIdType module, uint32_t command, const void*, uint32_t) override {
    ++calls;
    EXPECT_EQ(module, MODULE_POLICY);
    EXPECT_EQ(command, 5u);
    if (calls >= loginOnCall) {
      std::string login;
      CommandStreamOut(login).writeCString("secret");
      if (!s->__SendCommand(MODULE_ADMIN_AUTH, 2, login.data(), static_cast<uint32_t>(login.size()), nullptr))
        return false;
    }
    return answer;
  }
  int loginOnCall;
  bool answer;
  int calls = 0;
};

struct HandlerGuard {
  explicit HandlerGuard(BridgeAdminAuthHandler* h) { CommandSender::Instance().adminAuthHandler = h; }
  ~HandlerGuard() { CommandSender::Instance().adminAuthHandler = nullptr; }
};

TEST_F(Client, RefusedRequestIsResentAfterALogin) {
  struct Case {
    int loginOnCall;
    bool handlerAnswer;
    bool expectOk;
    int expectCalls;
    uint32_t expectCode;
  };
  const Case cases[] = {
      {1, true, true, 1, 0},    // refusal, login, resend
      {2, true, true, 2, 0},    // refused again after a "successful" handler: asked a second time
      {1, false, false, 1, 5},  // the handler gives up
  };
  for (const Case& c : cases) {
    LoginHandler handler(c.loginOnCall, c.handlerAnswer);
    HandlerGuard guard(&handler);
    BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
    ASSERT_NE(s, nullptr);
    std::string reply;
    EXPECT_EQ(s->__SendCommand(MODULE_POLICY, 5, "p", 1, &reply), c.expectOk);
    EXPECT_EQ(handler.calls, c.expectCalls);
    EXPECT_EQ(s->lastResponseCode(), c.expectCode);
    EXPECT_EQ(CommandSender::Instance().lastLoginResult.load(), c.handlerAnswer);
    if (c.expectOk) {
      EXPECT_EQ(reply, "granted");
    }
    EXPECT_EQ(s->errorState(), 0u);
    CommandSender::CloseSession(s);
  }
}

TEST_F(Client, RefusalWithoutHandlerFailsWithCodeFive) {
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->__SendCommand(MODULE_POLICY, 5, nullptr, 0, nullptr));
  EXPECT_EQ(s->lastResponseCode(), 5u);
  // The session is still in step: the next request works.
  std::string reply;
  EXPECT_TRUE(s->__SendCommand(MODULE_POLICY, 1, "z", 1, &reply));
  EXPECT_EQ(reply, "z");
  CommandSender::CloseSession(s);
}

TEST_F(Client, LargeReplyAndDroppedReply) {
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeBlocking);
  ASSERT_NE(s, nullptr);
  std::string size;
  CommandStreamOut(size).writeU32(10u << 20);
  std::string reply = "old";
  ASSERT_TRUE(s->__SendCommand(MODULE_POLICY, 6, size.data(), 4, &reply));
  EXPECT_EQ(reply.size(), 10u << 20);
  EXPECT_EQ(reply.find_first_not_of('r'), std::string::npos);
  EXPECT_TRUE(s->__SendCommand(MODULE_POLICY, 6, size.data(), 4, nullptr));  // read and dropped
  EXPECT_TRUE(s->__SendCommand(MODULE_POLICY, 1, "in step", 7, &reply));
  EXPECT_EQ(reply, "in step");
  CommandSender::CloseSession(s);
}

TEST_F(Client, SendCommandProgressAndPlainFunctions) {
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  ASSERT_NE(s, nullptr);
  struct Loop : SendCommandProgress::IdleLoop {
    void OnExecuteCommand(const SendCommandProgress& p) override {
      ++calls;
      while (p.running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int calls = 0;
  } loop;
  SendCommandProgress withLoop(s, MODULE_POLICY, 1, "hello", &loop);
  EXPECT_TRUE(withLoop.Execute());
  EXPECT_EQ(withLoop.reply, "hello");
  EXPECT_EQ(loop.calls, 1);
  EXPECT_FALSE(withLoop.running);
  SendCommandProgress failing(s, MODULE_POLICY, 2, "");
  EXPECT_FALSE(failing.Execute());
  SendCommandProgress noSession(nullptr, MODULE_POLICY, 1, "");
  EXPECT_FALSE(noSession.Execute());
  CommandSender::CloseSession(s);

  const BridgeFunctions* f = Bridge_GetFunctions();
  ASSERT_NE(f, nullptr);
  BridgeSession* t = f->openSession("SNMP monitor");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->mode(), kReadWriteModeTimed);
  std::string reply;
  EXPECT_TRUE(f->sendCommand(t, static_cast<ModuleIdType>(70), 0, nullptr, 0, &reply));
  EXPECT_EQ(reply, "seventy");
  f->closeSession(t);
  f->closeSession(nullptr);
}

TEST_F(Client, ARequestWithItsOwnLimitOutlastsTheModesWait) {
  struct Slow : CommandListener {
    Slow() : CommandListener(71) {}
    bool handleCommand(BridgeSession*, uint32_t, const std::string&, std::string& reply) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
      reply = "late";
      return true;
    }
  } slow;
  AddCommandListener(&slow);
  bridge::tuning::setTimedModeWaitMs(300);
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Certificates", kReadWriteModeTimed);
  ASSERT_NE(s, nullptr);
  std::string reply;
  EXPECT_TRUE(s->__SendCommand(static_cast<ModuleIdType>(71), 0, "", 0, &reply, 10));
  EXPECT_EQ(reply, "late");
  EXPECT_EQ(s->errorState(), 0u);
  EXPECT_EQ(s->mode(), kReadWriteModeTimed);
  // The mode's wait still holds for the requests without a limit of their own.
  EXPECT_FALSE(s->__SendCommand(static_cast<ModuleIdType>(71), 0, "", 0, &reply));
  EXPECT_EQ(s->errorState(), 3u);
  CommandSender::CloseSession(s);
  bridge::tuning::setTimedModeWaitMs(60000);
  DelCommandListener(&slow);
}

// Failure callbacks count what they are called for.
std::atomic<int> g_readErrors{0}, g_writeErrors{0}, g_readTimeouts{0}, g_writeTimeouts{0};
void onReadError() { ++g_readErrors; }
void onWriteError() { ++g_writeErrors; }
void onReadTimeout() { ++g_readTimeouts; }
void onWriteTimeout() { ++g_writeTimeouts; }

struct CallbackGuard {
  CallbackGuard() {
    g_readErrors = g_writeErrors = g_readTimeouts = g_writeTimeouts = 0;
    CommandSender& c = CommandSender::Instance();
    c.onReadError = &onReadError;
    c.onWriteError = &onWriteError;
    c.onReadTimeout = &onReadTimeout;
    c.onWriteTimeout = &onWriteTimeout;
  }
  ~CallbackGuard() {
    CommandSender& c = CommandSender::Instance();
    c.onReadError = nullptr;
    c.onWriteError = nullptr;
    c.onReadTimeout = nullptr;
    c.onWriteTimeout = nullptr;
  }
};

TEST(ClientAlone, TimedSessionAgainstASilentServerTimesOut) {
  TempRoot root;
  bridge::tuning::setTimedModeWaitMs(700);
  // A listener that accepts into its backlog and never answers.
  ASSERT_EQ(system(("mkdir -p " + root.path() + "/run/veltran/pipe").c_str()), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, root.socketPath().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);

  CallbackGuard callbacks;
  const auto start = std::chrono::steady_clock::now();
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->errorState(), 3u);  // the hello's reply never came
  EXPECT_GE(waited, std::chrono::milliseconds(650));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(g_readTimeouts, 1);
  // The session is dead: the next request fails at once, the state keeps its first cause.
  EXPECT_FALSE(s->__SendCommand(MODULE_POLICY, 1, nullptr, 0, nullptr));
  EXPECT_EQ(s->lastResponseCode(), 3u);
  EXPECT_EQ(s->errorState(), 3u);
  EXPECT_EQ(g_writeErrors, 1);
  CommandSender::CloseSession(s);
  close(listener);
  bridge::tuning::setTimedModeWaitMs(60000);
}

TEST(ClientAlone, UnreachableDaemonGivesNoSession) {
  TempRoot root;
  bridge::tuning::setConnectWaitMs(300);
  CallbackGuard callbacks;
  EXPECT_EQ(CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed), nullptr);
  EXPECT_EQ(g_readTimeouts, 1);
  bridge::tuning::setConnectWaitMs(10000);
}

}  // namespace
}  // namespace bridge_test
