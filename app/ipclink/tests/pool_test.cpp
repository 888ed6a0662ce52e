// The daemon's receiver pool, with independent client processes as front ends.
#include "bridge_fixture.h"

#include "../src/server_internal.h"

#include <unistd.h>

#include <thread>

namespace bridge_test {
namespace {

using bridge::server::SendSession;

class Pool : public ServerTest {
protected:
  void SetUp() override {
    if (python().empty()) GTEST_SKIP() << "python3 missing";
    ServerTest::SetUp();
  }
  void TearDown() override {
    for (pid_t p : children_) stop(p);
    if (!python().empty()) ServerTest::TearDown();
  }

  // A front-end process with `sessions` receivers that answers module 25 with `code` and `reply`; returns the
  // path of its log once its receivers are in the pool.
  std::string frontEnd(const std::string& name, int sessions, int code, const std::string& reply, double delay = 0) {
    const std::string log = root_.path() + "/" + name + ".log";
    const size_t before = bridge::detail::poolCount(), idle = bridge::detail::poolIdleCount();
    children_.push_back(spawn({python(), clientScript(), "receiver", std::to_string(sessions), std::to_string(code),
                               reply, std::to_string(delay), log}));
    // Entered and with their hellos answered: a receiver still in its hello counts as borrowed.
    EXPECT_TRUE(waitFor([&] {
      return bridge::detail::poolCount() == before + static_cast<size_t>(sessions) &&
             bridge::detail::poolIdleCount() == idle + static_cast<size_t>(sessions);
    }));
    return log;
  }

  std::vector<pid_t> children_;
};

TEST_F(Pool, AClientWithThreeIdleReceiversKeepsTwo) {
  const std::string log = frontEnd("a", 3, 0, "x");
  SendSession* r = SendSession::Begin();
  ASSERT_NE(r, nullptr);
  SendSession::End(r);
  EXPECT_EQ(bridge::detail::poolCount(), 2u);
  EXPECT_TRUE(waitFor([&] { return countLines(readFile(log), "eof") == 1; }));
  // The two left are healthy and usable.
  for (int i = 0; i < 2; ++i) {
    SendSession* k = SendSession::Begin();
    ASSERT_NE(k, nullptr);
    std::string reply;
    EXPECT_EQ(k->SendServerCommand(MODULE_NOTIFICATIONS, 6, "", &reply, 5), 0u);
    EXPECT_EQ(reply, "x");
    SendSession::End(k);
  }
  EXPECT_EQ(bridge::detail::poolCount(), 2u);
}

TEST_F(Pool, ATimeOutReturnsFalseWithoutAskingOthers) {
  const std::string slow = frontEnd("slow", 1, 0, "late", 5);
  const std::string quick = frontEnd("quick", 1, 0, "quick");
  std::string text = "pin?";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(bridge::server::NotifyClientAndWaitResponse(NOTIFY_TOKEN_PASSWORD, text, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(text, "pin?");
  EXPECT_EQ(countLines(readFile(slow), "req 25 1"), 1);
  EXPECT_EQ(countLines(readFile(quick), "req"), 0);
}

TEST_F(Pool, AnAnswerOfCodeOneMovesOnToTheNextClientOfTheUser) {
  const std::string refuses = frontEnd("refuses", 1, 1, "");
  const std::string answers = frontEnd("answers", 1, 0, "1234");
  // Asked from inside a listener serving this process's session: this process has no receivers, so the others
  // of the same user are asked in turn.
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Tokens", kReadWriteModeTimed);
  ASSERT_NE(s, nullptr);
  std::string reply;
  EXPECT_TRUE(s->__SendCommand(MODULE_POLICY, 8, "pin?", 4, &reply));
  EXPECT_EQ(reply, "1234");
  EXPECT_EQ(countLines(readFile(refuses), "req 25 1 pin?"), 1);
  EXPECT_EQ(countLines(readFile(answers), "req 25 1 pin?"), 1);
  CommandSender::CloseSession(s);
}

TEST_F(Pool, ANotificationToAllReachesEachProcessOnce) {
  const std::string a = frontEnd("a", 3, 0, "");
  const std::string b = frontEnd("b", 2, 1, "");
  const std::string c = frontEnd("c", 1, 4, "");
  bridge::server::NotifyClients(NOTIFY_CERTIFICATE_LIST_CHANGED, "", 5);
  for (const std::string& log : {a, b, c}) EXPECT_EQ(countLines(readFile(log), "req 25 9"), 1) << log;
}

// A front end that never answers costs a notification to all its own wait, no more: the one after it still hears
// it, once, and the silent one is dropped.
TEST_F(Pool, ASilentClientDoesNotKeepANotificationFromTheNext) {
  const std::string silent = frontEnd("silent", 1, 0, "", 30);
  const std::string quick = frontEnd("quick", 1, 0, "");
  const auto start = std::chrono::steady_clock::now();
  bridge::server::NotifyClients(NOTIFY_CERTIFICATE_LIST_CHANGED, "", 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(countLines(readFile(quick), "req 25 9"), 1);
  EXPECT_EQ(countLines(readFile(silent), "req 25 9"), 1);
  EXPECT_EQ(bridge::detail::poolCount(), 1u);
}

// The pool's watcher drops free receivers whose client spoke unasked; the reply to a loan is not that, even when the
// watcher wakes on it and looks only after the loan has ended.
TEST_F(Pool, RepliesToNotificationsNeverCostTheReceiver) {
  const std::string log = frontEnd("a", 1, 0, "");
  constexpr int kNotifications = 300;
  for (int i = 0; i < kNotifications; ++i) bridge::server::NotifyClients(NOTIFY_CERTIFICATE_LIST_CHANGED, "", 5);
  const std::string got = readFile(log);
  EXPECT_EQ(countLines(got, "req 25 9"), kNotifications);
  EXPECT_EQ(countLines(got, "eof"), 0);
  EXPECT_EQ(bridge::detail::poolCount(), 1u);
}

TEST_F(Pool, AfterTheStopNoReceiverIsHandedOut) {
  frontEnd("a", 2, 0, "");
  BridgeServerSide_finit();
  started_ = false;
  EXPECT_EQ(SendSession::Begin(), nullptr);
  EXPECT_EQ(bridge::detail::poolCount(), 0u);
}

}  // namespace
}  // namespace bridge_test
