// A front end's command receiver, served by this process's own server: listeners, successor threads and stop.
#include "bridge_fixture.h"

#include "../src/server_internal.h"

#include <ipclink/receiver.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace bridge_test {
namespace {

using bridge::server::SendSession;

// Module 25: command 1 answers the payload reversed, 2 fails, 3 reads a u32 (throws when short),
// 4 blocks until released, 5 notes where its request lies and answers "ok".
class Notifications : public bridge::client::CommandListener {
public:
  Notifications() : CommandListener(MODULE_NOTIFICATIONS) {}
  bool handleCommand(bridge::client::RecvSession*, uint32_t command, const std::string& payload,
                     std::string& reply) override {
    switch (command) {
      case 1:
        reply.assign(payload.rbegin(), payload.rend());
        return true;
      case 3:
        CommandStreamOut(reply).writeU32(CommandStreamIn(payload).readU32());
        return true;
      case 4: {
        std::unique_lock<std::mutex> lk(lock);
        ++blocked;
        cond.notify_all();
        cond.wait(lk, [this] { return released; });
        reply = "late";
        return true;
      }
      case 5:
        seen = payload.data();
        seenSize = payload.size();
        reply = "ok";
        return true;
      default:
        return false;
    }
  }
  void onReceiverConnected() override { ++connected; }
  void onReceiverDisconnected() override { ++disconnected; }
  void release() {
    std::lock_guard<std::mutex> g(lock);
    released = true;
    cond.notify_all();
  }
  std::mutex lock;
  std::condition_variable cond;
  int blocked = 0;
  bool released = false;
  std::atomic<const char*> seen{nullptr};
  size_t seenSize = 0;
  std::atomic<int> connected{0}, disconnected{0};
};

class Receiver : public ServerTest {
protected:
  void SetUp() override {
    ServerTest::SetUp();
    bridge::client::AddCommandListener(&listener_);
    bridge::client::CommandReceiver_init();
    ASSERT_TRUE(waitFor([] { return bridge::detail::poolCount() >= 1; }));
    ASSERT_TRUE(waitFor([this] { return listener_.connected == 1; }));
  }
  void TearDown() override {
    listener_.release();
    bridge::client::CommandReceiver_fini();
    bridge::client::DelCommandListener(&listener_);
    ServerTest::TearDown();
  }
  Notifications listener_;
};

TEST_F(Receiver, AnswersByListenerAndSurvivesBadPayloads) {
  EXPECT_EQ(listener_.connected, 1);
  struct Case {
    int32_t module;
    uint32_t command;
    std::string payload;
    uint32_t code;
    std::string reply;
  };
  const Case cases[] = {
      {MODULE_NOTIFICATIONS, 1, "abc", 0, "cba"},
      {MODULE_NOTIFICATIONS, 2, "", 4, ""},
      {MODULE_NOTIFICATIONS, 3, "\x01", 4, ""},  // short payload: this request only
      {MODULE_TOKENS, 1, "", 1, ""},             // no listener for module 6
      {MODULE_BRIDGE, 0, "", 0, ""},
      {MODULE_NOTIFICATIONS, 1, "ok", 0, "ko"},
  };
  for (const Case& c : cases) {
    SendSession* r = SendSession::Begin();
    ASSERT_NE(r, nullptr);
    std::string reply;
    EXPECT_EQ(r->SendServerCommand(static_cast<ModuleIdType>(c.module), c.command, c.payload, &reply, 5), c.code)
        << c.module << "/" << c.command;
    if (c.code == 0) {
      EXPECT_EQ(reply, c.reply);
    }
    EXPECT_EQ(r->session()->errorState(), 0u);
    SendSession::End(r);
  }
}

// A request may carry a PIN (the daemon's user-session token calls): the receiver wipes it once it is answered, and
// does not keep it until the next request.
TEST_F(Receiver, ARequestIsWipedOnceAnswered) {
  SendSession* r = SendSession::Begin();
  ASSERT_NE(r, nullptr);
  const std::string pin(64, 'P');
  std::string reply;
  ASSERT_EQ(r->SendServerCommand(MODULE_NOTIFICATIONS, 5, pin, &reply, 5), 0u);
  EXPECT_EQ(reply, "ok");
  const char* at = listener_.seen.load();
  ASSERT_NE(at, nullptr);
  ASSERT_EQ(listener_.seenSize, pin.size());
  // The buffer stays the receiver thread's while it waits for the next request.
  EXPECT_TRUE(waitFor([&] { return std::all_of(at, at + pin.size(), [](char c) { return c == 0; }); }));
  SendSession::End(r);
}

TEST_F(Receiver, ASuccessorServesWhileTheFirstRequestWaits) {
  SendSession* first = SendSession::Begin();
  ASSERT_NE(first, nullptr);
  std::string slowReply;
  std::thread slow([&] { first->SendServerCommand(MODULE_NOTIFICATIONS, 4, "", &slowReply, 10); });
  ASSERT_TRUE(waitFor([this] {
    std::lock_guard<std::mutex> g(listener_.lock);
    return listener_.blocked == 1;
  }));
  // The blocked thread has started a successor with a session of its own.
  ASSERT_TRUE(waitFor([] { return bridge::detail::poolCount() >= 2; }));
  SendSession* second = SendSession::BeginWithApp(bridge::AppInfo::get());
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second, first);
  std::string reply;
  EXPECT_EQ(second->SendServerCommand(MODULE_NOTIFICATIONS, 1, "xy", &reply, 5), 0u);
  EXPECT_EQ(reply, "yx");
  SendSession::End(second);
  listener_.release();
  slow.join();
  EXPECT_EQ(slowReply, "late");
  SendSession::End(first);
}

TEST_F(Receiver, StopWaitsForTheRunningListener) {
  SendSession* r = SendSession::Begin();
  ASSERT_NE(r, nullptr);
  std::thread asker([&] {
    std::string reply;
    r->SendServerCommand(MODULE_NOTIFICATIONS, 4, "", &reply, 10);
  });
  ASSERT_TRUE(waitFor([this] {
    std::lock_guard<std::mutex> g(listener_.lock);
    return listener_.blocked == 1;
  }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    bridge::client::CommandReceiver_fini();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(stopped);
  listener_.release();
  stopper.join();
  EXPECT_TRUE(stopped);
  asker.join();
  SendSession::End(r);
  // Started again, it connects again.
  bridge::client::CommandReceiver_init();
  SendSession* again = nullptr;
  EXPECT_TRUE(waitFor([&again] { return (again = SendSession::Begin()) != nullptr; }));
  SendSession::End(again);
}

TEST_F(Receiver, DuplicateIdThrowsAfterTheConnectedEvent) {
  Notifications again;
  const char* thrown = nullptr;
  try {
    bridge::client::AddCommandListener(&again);
  } catch (const char* e) {
    thrown = e;
  }
  ASSERT_NE(thrown, nullptr);
  EXPECT_STREQ(thrown, "Dup mod");
  EXPECT_EQ(again.connected, 1);
}

TEST_F(Receiver, UnreachableDaemonIsReportedOnceAndReconnected) {
  BridgeServerSide_finit();
  started_ = false;
  bridge::tuning::setConnectWaitMs(200);
  EXPECT_TRUE(waitFor([this] { return listener_.disconnected == 1; }, 8000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(listener_.disconnected, 1);
  BridgeServerSide_init();
  started_ = true;
  EXPECT_TRUE(waitFor([this] { return listener_.connected == 2; }, 8000));
}

}  // namespace
}  // namespace bridge_test
