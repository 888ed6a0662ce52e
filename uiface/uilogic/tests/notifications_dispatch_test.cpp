// The notifications of a bridge server of the test's own reach the front end's handlers: what the daemon never
// sends (repeats while a handler runs, a payload cut short, an id registered too late) included.
#include "scripted_server.h"

#include <uilogic/notifications.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

namespace uilogic_test {
namespace {

using namespace std::chrono_literals;

// Answers the u32 of its payload plus one once released; throws on a payload cut short.
class Gate : public VpnNotificationHandler {
public:
  explicit Gate(NotificationIdType id) : VpnNotificationHandler(id) {}
  bool handle(CommandStreamIn& in, CommandStreamOut& out) override {
    const uint32_t value = in.readU32();
    std::unique_lock<std::mutex> lk(lock_);
    ++entered_;
    cond_.notify_all();
    cond_.wait(lk, [this] { return open_; });
    out.writeU32(value + 1);
    return true;
  }
  void open() {
    std::lock_guard<std::mutex> g(lock_);
    open_ = true;
    cond_.notify_all();
  }
  bool waitEntered(int n) {
    std::unique_lock<std::mutex> lk(lock_);
    return cond_.wait_for(lk, 10s, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard<std::mutex> g(lock_);
    return entered_;
  }

private:
  std::mutex lock_;
  std::condition_variable cond_;
  int entered_ = 0;
  bool open_ = false;
};

// The base behaviour, with the receiver's connection seen.
class Dispatcher : public VpnNotificationsDispatcher {
public:
  void handleServerAttachNotification() override { ++attached; }
  void handleServerDetachNotification() override { ++detached; }
  std::atomic<int> attached{0}, detached{0};
};

std::string u32(uint32_t v) {
  std::string s;
  CommandStreamOut(s).writeU32(v);
  return s;
}

class Dispatch : public ::testing::Test {
protected:
  void SetUp() override { server_.start(); }
  void TearDown() override {
    gate_.open();
    if (started_) VpnNotificationsListener::fini();
    server_.stop();
  }
  void startReception() {
    ASSERT_TRUE(VpnNotificationsListener::init(&dispatcher_));
    started_ = true;
    ASSERT_TRUE(waitFor([this] { return dispatcher_.attached == 1; }));
  }
  // Sends in the background; the code and reply come with the future.
  std::future<std::pair<int, std::string>> sendAsync(NotificationIdType id, std::string payload) {
    return std::async(std::launch::async, [this, id, payload] {
      std::string reply;
      const int code = server_.notify(id, payload, &reply);
      return std::make_pair(code, reply);
    });
  }

  ScriptedServer server_;
  Dispatcher dispatcher_;
  Gate gate_{NOTIFY_TOKEN_PASSWORD};
  bool started_ = false;
};

TEST_F(Dispatch, RepeatsWhileHandledMoveTheReplyToTheNewestConnection) {
  startReception();
  auto first = sendAsync(NOTIFY_TOKEN_PASSWORD, u32(41));
  ASSERT_TRUE(gate_.waitEntered(1));
  // The repeat refuses at once, on the older connection: the first request is the one answered with code 4.
  ASSERT_TRUE(server_.waitFreeReceivers(1));
  auto second = sendAsync(NOTIFY_TOKEN_PASSWORD, u32(41));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get().first, CommandResponse::HandlerFailed);
  // A third copy moves the reply again; the second request now gets the refusal.
  ASSERT_TRUE(server_.waitFreeReceivers(1));
  auto third = sendAsync(NOTIFY_TOKEN_PASSWORD, u32(41));
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get().first, CommandResponse::HandlerFailed);
  // Another payload for the same id is refused at once and leaves the running handler alone.
  ASSERT_TRUE(server_.waitFreeReceivers(1));
  auto other = sendAsync(NOTIFY_TOKEN_PASSWORD, u32(7));
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(other.get().first, CommandResponse::HandlerFailed);
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);

  gate_.open();
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  const auto answered = third.get();
  EXPECT_EQ(answered.first, CommandResponse::Success);
  EXPECT_EQ(answered.second, u32(42));
  EXPECT_EQ(gate_.entered(), 1);
  // Idle again: the next request runs the handler.
  std::string reply;
  EXPECT_EQ(server_.notify(NOTIFY_TOKEN_PASSWORD, u32(1), &reply), CommandResponse::Success);
  EXPECT_EQ(reply, u32(2));
}

TEST_F(Dispatch, APayloadCutShortFailsThatRequestOnly) {
  gate_.open();
  startReception();
  std::string reply;
  EXPECT_EQ(server_.notify(NOTIFY_TOKEN_PASSWORD, "ab", &reply), CommandResponse::HandlerFailed);
  EXPECT_EQ(server_.notify(NOTIFY_TOKEN_PASSWORD, u32(9), &reply), CommandResponse::Success);
  EXPECT_EQ(reply, u32(10));
}

TEST_F(Dispatch, IdsWithoutAHandlerAtTheStartAreRefused) {
  gate_.open();
  startReception();
  Gate late(NOTIFY_SELECT_USER_CERTIFICATE);
  late.open();
  std::string reply;
  EXPECT_EQ(server_.notify(NOTIFY_SELECT_USER_CERTIFICATE, u32(1), &reply), CommandResponse::HandlerFailed);
  EXPECT_EQ(server_.notify(NOTIFY_CERTIFICATE_CHAIN_PROBLEM, u32(1), &reply), CommandResponse::HandlerFailed);
  EXPECT_EQ(late.entered(), 0);
  // A second reception is refused while the first runs; after fini the registry is empty.
  EXPECT_FALSE(VpnNotificationsListener::init(nullptr));
  VpnNotificationsListener::fini();
  started_ = false;
  std::vector<NotificationIdType> ids;
  VpnNotificationsDispatcher::notificationsList(ids);
  EXPECT_TRUE(ids.empty());
}

TEST_F(Dispatch, TheDefaultDispatcherRunsTheRegisteredHandler) {
  gate_.open();
  ASSERT_TRUE(VpnNotificationsListener::init(nullptr));
  started_ = true;
  std::string reply;
  EXPECT_EQ(server_.notify(NOTIFY_TOKEN_PASSWORD, u32(5), &reply), CommandResponse::Success);
  EXPECT_EQ(reply, u32(6));
  server_.stop();
  // The receiver keeps trying; a server back is reached again.
  server_.start();
  EXPECT_EQ(server_.notify(NOTIFY_TOKEN_PASSWORD, u32(6), &reply), CommandResponse::Success);
  EXPECT_EQ(reply, u32(7));
}

}  // namespace
}  // namespace uilogic_test
