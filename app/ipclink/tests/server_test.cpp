// The daemon's end: protocol conformance against an independent client, robustness, capacity and the hello
// deadline, the registry and session events.
#include "bridge_fixture.h"

#include "../src/server_internal.h"
#include "../src/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <vt_test/depth.h>

namespace bridge_test {
namespace {

using Server = ServerTest;

TEST_F(Server, IndependentClientSpeaksTheProtocol) {
  if (python().empty()) GTEST_SKIP() << "python3 missing";
  std::string out;
  EXPECT_EQ(run({python(), clientScript(), "conformance"}, &out), 0) << out;
}

TEST_F(Server, MalformedFramesEndOnlyTheirOwnSessions) {
  if (python().empty()) GTEST_SKIP() << "python3 missing";
  // A session opened before the storm must still work after it.
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  ASSERT_NE(s, nullptr);
  std::string out;
  const std::string frames = std::to_string(vt_test::cases(3000));
  EXPECT_EQ(run({python(), clientScript(), "robust", frames}, &out, 280), 0) << out;
  std::string reply;
  EXPECT_TRUE(s->__SendCommand(static_cast<ModuleIdType>(70), 0, nullptr, 0, &reply));
  EXPECT_EQ(reply, "seventy");
  CommandSender::CloseSession(s);
}

TEST_F(Server, ListenerFailuresAnswerFourAndTheSessionGoesOn) {
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  ASSERT_NE(s, nullptr);
  std::string reply;
  EXPECT_FALSE(s->__SendCommand(MODULE_POLICY, 4, nullptr, 0, &reply));  // throws std::runtime_error
  EXPECT_EQ(s->lastResponseCode(), 4u);
  EXPECT_FALSE(s->__SendCommand(MODULE_POLICY, 3, "ab", 2, &reply));  // lets CommandStreamError out
  EXPECT_EQ(s->lastResponseCode(), 4u);
  EXPECT_TRUE(s->__SendCommand(MODULE_POLICY, 1, "ok", 2, &reply));
  EXPECT_EQ(reply, "ok");
  EXPECT_EQ(s->errorState(), 0u);
  CommandSender::CloseSession(s);
}

TEST_F(Server, SilentAndDribblingConnectionsAreClosedAtTheHelloDeadline) {
  bridge::tuning::setHelloDeadlineMs(600);
  const int silent = rawConnect(root_.socketPath());
  const int dribble = rawConnect(root_.socketPath());
  ASSERT_GE(silent, 0);
  ASSERT_GE(dribble, 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(send(dribble, "\0\0\0\0\0", 5, MSG_NOSIGNAL), 5);
  EXPECT_TRUE(rawClosedWithin(silent, 5000));
  EXPECT_TRUE(rawClosedWithin(dribble, 5000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  close(silent);
  close(dribble);
  // A prompt client is not affected, and its later idle time is not limited.
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  ASSERT_NE(s, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  std::string reply;
  EXPECT_TRUE(s->__SendCommand(static_cast<ModuleIdType>(70), 0, nullptr, 0, &reply));
  CommandSender::CloseSession(s);
}

TEST_F(Server, ARequestOnceBegunMustBeCompleteWithinTheRequestDeadline) {
  bridge::tuning::setRequestDeadlineMs(600);
  const int fd = rawConnect(root_.socketPath());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(rawHello(fd));
  uint32_t code = 99;
  ASSERT_TRUE(rawReadCode(fd, 5000, code));
  EXPECT_EQ(code, 0u);
  // Waiting between requests is not limited; a request that trickles in is.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const unsigned char header[12] = {70, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0};
  ASSERT_EQ(send(fd, header, sizeof header, MSG_NOSIGNAL), 12);
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    send(fd, "x", 1, MSG_NOSIGNAL);
    closed = rawClosedWithin(fd, 200);
  }
  EXPECT_TRUE(closed);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  close(fd);
  bridge::tuning::setRequestDeadlineMs(30000);
}

TEST_F(Server, RequestsAboveTheCapEndTheSessionAndLargeOnesArriveIntact) {
  const int fd = rawConnect(root_.socketPath());
  ASSERT_GE(fd, 0);
  const uint32_t over = bridge::tuning::kMaxRequestPayload + 1;
  unsigned char header[12] = {5, 0, 0, 0, 1, 0, 0, 0};
  for (int i = 0; i < 4; ++i) header[8 + i] = static_cast<unsigned char>(over >> (8 * i));
  ASSERT_EQ(send(fd, header, sizeof header, MSG_NOSIGNAL), 12);
  EXPECT_TRUE(rawClosedWithin(fd, 2000));
  close(fd);
  // A payload that needs several growth steps comes back byte for byte.
  std::string payload(3u << 20, '\0');
  uint32_t x = 12345;
  for (char& c : payload) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  ASSERT_NE(s, nullptr);
  std::string reply;
  for (size_t size : {payload.size(), size_t{70000}, size_t{5}}) {
    ASSERT_TRUE(s->__SendCommand(MODULE_POLICY, 1, payload.data(), static_cast<uint32_t>(size), &reply));
    EXPECT_TRUE(reply == payload.substr(0, size)) << size;
  }
  CommandSender::CloseSession(s);
  EXPECT_EQ(bridge::detail::bufferedBytes(), 0u);
}

TEST_F(Server, SixtyFifthClientIsServedOnlyWhenTheCountFallsTo58) {
  bridge::tuning::setHelloDeadlineMs(60000);
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(rawConnect(root_.socketPath()));
    ASSERT_GE(idle.back(), 0);
  }
  ASSERT_TRUE(waitFor([] { return bridge::detail::liveSessionCount() == 64; }));
  const int late = rawConnect(root_.socketPath());  // waits in the backlog
  ASSERT_GE(late, 0);
  ASSERT_TRUE(rawHello(late));
  uint32_t code = 99;
  EXPECT_FALSE(rawReadCode(late, 500, code));
  for (int i = 0; i < 5; ++i) close(idle[static_cast<size_t>(i)]);
  ASSERT_TRUE(waitFor([] { return bridge::detail::liveSessionCount() == 59; }));
  EXPECT_FALSE(rawReadCode(late, 500, code)) << "served at 59";
  close(idle[5]);
  ASSERT_TRUE(rawReadCode(late, 5000, code));
  EXPECT_EQ(code, 0u);
  close(late);
  for (size_t i = 6; i < idle.size(); ++i) close(idle[i]);
  EXPECT_TRUE(waitFor([] { return bridge::detail::liveSessionCount() == 0; }));
}

TEST_F(Server, RegistryTableMapDuplicateAndRemoval) {
  MapListener second;  // id 70 again
  const char* thrown = nullptr;
  try {
    AddCommandListener(&second);
  } catch (const char* e) {
    thrown = e;
  }
  ASSERT_NE(thrown, nullptr);
  EXPECT_STREQ(thrown, "Dup mod");

  BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  ASSERT_NE(s, nullptr);
  std::string reply;
  EXPECT_TRUE(s->__SendCommand(MODULE_POLICY, 1, "x", 1, &reply));
  DelCommandListener(&table_);
  EXPECT_FALSE(s->__SendCommand(MODULE_POLICY, 1, "x", 1, &reply));
  EXPECT_EQ(s->lastResponseCode(), 1u);
  AddCommandListener(&table_);
  EXPECT_TRUE(s->__SendCommand(static_cast<ModuleIdType>(70), 0, nullptr, 0, &reply));
  // Module 33 has no listener in this server (only the daemon serves it): code 1.
  EXPECT_FALSE(s->__SendCommand(MODULE_EVENT_MANAGER_STATS, 0, nullptr, 0, &reply));
  EXPECT_EQ(s->lastResponseCode(), 1u);
  CommandSender::CloseSession(s);
}

TEST_F(Server, SessionEventsAndTheLastSessionOfAUser) {
  BridgeSession* a = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  BridgeSession* b = CommandSender::Instance().OpenNewSession("Monitor", kReadWriteModeTimed);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(waitFor([this] { return events_.opened().size() == 2; }));
  EXPECT_EQ(events_.opened()[0], bridge::AppInfo::get());
  CommandSender::CloseSession(a);
  ASSERT_TRUE(waitFor([this] { return events_.ended == 1; }));
  EXPECT_TRUE(events_.gone().empty());
  CommandSender::CloseSession(b);
  ASSERT_TRUE(waitFor([this] { return events_.gone().size() == 1; }));
  EXPECT_EQ(events_.gone()[0], bridge::AppInfo::get().userName);
  // A wrong version: no answer, and the listeners still hear that the session ended.
  const int fd = rawConnect(root_.socketPath());
  std::string frame;
  CommandStreamOut f(frame);
  f.writeU32(0);
  f.writeU32(0);
  f.writeU32(7);
  f.writeCString("1.1");
  ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  EXPECT_TRUE(rawClosedWithin(fd, 3000));
  close(fd);
  EXPECT_TRUE(waitFor([this] { return events_.ended == 3; }));
  EXPECT_EQ(events_.opened().size(), 2u);
}

// A client whose first request is not a hello is served as the user the kernel names, as one that says hello is.
TEST_F(Server, ASessionWithoutAHelloIsItsProcesssUser) {
  const int fd = rawConnect(root_.socketPath());
  std::string frame;
  CommandStreamOut f(frame);
  f.writeU32(71);
  f.writeU32(0);
  f.writeU32(0);
  ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  ASSERT_TRUE(waitFor([this] { return events_.opened().size() == 1; }));
  EXPECT_EQ(events_.opened()[0].userName, bridge::AppInfo::get().userName);
  EXPECT_FALSE(events_.opened()[0].userName.empty());
  close(fd);
  EXPECT_TRUE(waitFor([this] { return events_.ended == 1; }));
}

// Sessions open (their hello names their user) and end on several threads at once: each end looks for another
// live session of the same user, among them connections still to say hello. The user is gone once, after the last.
TEST_F(Server, SessionsOpenAndEndOnManyThreads) {
  BridgeSession* keep = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  ASSERT_NE(keep, nullptr);
  // Connections that say hello only after other sessions have ended meanwhile.
  std::vector<int> late;
  for (int i = 0; i < 3; ++i) late.push_back(rawConnect(root_.socketPath()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int rounds = static_cast<int>(vt_test::cases(200, 10));
  std::vector<std::thread> clients;
  std::atomic<int> opened{0};
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        if (BridgeSession* s = CommandSender::Instance().OpenNewSession("Monitor", kReadWriteModeTimed)) {
          ++opened;
          CommandSender::CloseSession(s);
        }
      }
    });
  for (int fd : late) {
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(rawHello(fd));
    uint32_t code = 1;
    EXPECT_TRUE(rawReadCode(fd, 5000, code));
    EXPECT_EQ(code, 0u);
  }
  for (std::thread& c : clients) c.join();
  for (int fd : late) close(fd);
  EXPECT_EQ(opened.load(), 4 * rounds);
  ASSERT_TRUE(waitFor([&] { return events_.ended == opened.load() + static_cast<int>(late.size()); }));
  EXPECT_TRUE(events_.gone().empty()) << "a session of the user stayed open";
  CommandSender::CloseSession(keep);
  ASSERT_TRUE(waitFor([this] { return events_.gone().size() == 1; }));
}

// Two sessions of a user that end at the same moment: whichever leaves last finds the user gone, every time.
TEST_F(Server, TwoSessionsOfAUserEndingTogetherLeaveTheUserGoneOnce) {
  const int rounds = 200;
  for (int i = 0; i < rounds; ++i) {
    const int ended = events_.ended.load();
    BridgeSession* a = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
    BridgeSession* b = CommandSender::Instance().OpenNewSession("Monitor", kReadWriteModeTimed);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::string reply;
    ASSERT_TRUE(a->__SendCommand(MODULE_POLICY, 1, "x", 1, &reply));
    ASSERT_TRUE(b->__SendCommand(MODULE_POLICY, 1, "x", 1, &reply));
    CommandSender::CloseSession(a);
    CommandSender::CloseSession(b);
    ASSERT_TRUE(waitFor([&] { return events_.ended.load() == ended + 2; }));
    ASSERT_TRUE(waitFor([&] { return events_.gone().size() >= static_cast<size_t>(i + 1); })) << "round " << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(events_.gone().size(), static_cast<size_t>(rounds));
}

TEST_F(Server, WithoutAnAuthoriserAGuardedCommandGetsFourAlone) {
  DelCommandListener(&auth_);
  struct Handler : BridgeAdminAuthHandler {
    bool handleAccessDenied(BridgeSession*, ModuleIdType, uint32_t, const void*, uint32_t) override {
      ++calls;
      return true;
    }
    int calls = 0;
  } handler;
  CommandSender::Instance().adminAuthHandler = &handler;
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->__SendCommand(MODULE_POLICY, 5, nullptr, 0, nullptr));
  EXPECT_EQ(s->lastResponseCode(), 4u);
  EXPECT_EQ(handler.calls, 0);
  CommandSender::Instance().adminAuthHandler = nullptr;
  CommandSender::CloseSession(s);
  AddCommandListener(&auth_);
}

TEST(ServerLifecycle, StopWithLiveSessionsAndStartAgain) {
  TempRoot root;
  MapListener map;
  AddCommandListener(&map);
  for (int round = 0; round < 2; ++round) {
    BridgeServerSide_init();
    BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
    ASSERT_NE(s, nullptr);
    std::string reply;
    EXPECT_TRUE(s->__SendCommand(static_cast<ModuleIdType>(70), 0, nullptr, 0, &reply));
    BridgeServerSide_finit();  // returns with the session still open on the client
    EXPECT_FALSE(s->__SendCommand(static_cast<ModuleIdType>(70), 0, nullptr, 0, &reply));
    EXPECT_NE(s->errorState(), 0u);
    CommandSender::CloseSession(s);
    EXPECT_NE(access(root.socketPath().c_str(), F_OK), 0) << "socket removed at stop";
  }
  DelCommandListener(&map);
}

// The thread that serves a session knows its client's user, from the first request to the listeners' session-end
// calls; any other thread is the daemon's own.
TEST_F(Server, TheServingThreadKnowsItsClientsUser) {
  struct Probe : CommandListener {
    Probe() : CommandListener(71) {}
    bool handleCommand(BridgeSession* s, uint32_t, const std::string&, std::string& reply) override {
      uid_t uid = 12345;
      const bool known = BridgeServerSide_CallingUid(uid);
      reply = std::to_string(known) + " " + std::to_string(uid) + " " + std::to_string(s->peer().uid);
      return true;
    }
    void onSessionEnded(BridgeSession*) override {
      uid_t uid = 12345;
      endedKnown = BridgeServerSide_CallingUid(uid) && uid == geteuid();
      ended = true;
    }
    std::atomic<bool> ended{false}, endedKnown{false};
  } probe;
  AddCommandListener(&probe);
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  ASSERT_NE(s, nullptr);
  std::string reply;
  ASSERT_TRUE(s->__SendCommand(static_cast<ModuleIdType>(71), 0, nullptr, 0, &reply));
  const std::string me = std::to_string(geteuid());
  EXPECT_EQ(reply, "1 " + me + " " + me);
  CommandSender::CloseSession(s);
  EXPECT_TRUE(waitFor([&] { return probe.ended.load(); }));
  EXPECT_TRUE(probe.endedKnown);
  uid_t uid = 12345;
  EXPECT_FALSE(BridgeServerSide_CallingUid(uid));
  DelCommandListener(&probe);
}

// The commands of the users' budgets are charged before their listener sees them: refused, they are answered with
// code 4 and the listener never runs; every other command is never charged. Without budgets nothing is.
TEST_F(Server, BudgetedCommandsAreChargedBeforeTheirListener) {
  struct Limits : CallerLimits {
    bool mayRun(BridgeSession*, int32_t module, uint32_t command, bridge::RequestCost cost) override {
      std::lock_guard<std::mutex> g(lock);
      asked.push_back({module, command, cost});
      return allow;
    }
    struct Asked {
      int32_t module;
      uint32_t command;
      bridge::RequestCost cost;
    };
    std::mutex lock;
    std::vector<Asked> asked;
    bool allow = false;
  } limits;
  BridgeServerSide_SetCallerLimits(&limits);
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  ASSERT_NE(s, nullptr);
  std::string payload, reply;
  CommandStreamOut(payload).writeU32(41);
  // Module 5 command 3 is a question every user may ask; command 1 is in no budget.
  EXPECT_FALSE(s->__SendCommand(MODULE_POLICY, 3, payload.data(), payload.size(), &reply));
  EXPECT_EQ(s->lastResponseCode(), 4u);
  EXPECT_TRUE(s->__SendCommand(MODULE_POLICY, 1, "ok", 2, &reply));
  EXPECT_EQ(reply, "ok");
  {
    std::lock_guard<std::mutex> g(limits.lock);
    ASSERT_EQ(limits.asked.size(), 1u);
    EXPECT_EQ(limits.asked[0].module, MODULE_POLICY);
    EXPECT_EQ(limits.asked[0].command, 3u);
    EXPECT_EQ(limits.asked[0].cost, bridge::RequestCost::Read);
    limits.allow = true;
  }
  EXPECT_TRUE(s->__SendCommand(MODULE_POLICY, 3, payload.data(), payload.size(), &reply));
  EXPECT_EQ(CommandStreamIn(reply).readU32(), 42u);
  BridgeServerSide_SetCallerLimits(nullptr);
  {
    std::lock_guard<std::mutex> g(limits.lock);
    limits.allow = false;
  }
  EXPECT_TRUE(s->__SendCommand(MODULE_POLICY, 3, payload.data(), payload.size(), &reply));
  {
    std::lock_guard<std::mutex> g(limits.lock);
    EXPECT_EQ(limits.asked.size(), 2u);
  }
  CommandSender::CloseSession(s);
}

}  // namespace
}  // namespace bridge_test
