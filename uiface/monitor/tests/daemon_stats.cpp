// The runner against the daemon in a private root: the event manager's four counters (module 33 command 0) read on
// the console's path with the pooled "Monitor" session, and on the "Monitor Sync" worker with its own session.
#include <monitor/sync_queue.h>
#include <monitor/sync_worker.h>

#include <bridge/command_stream.h>
#include <uilogic/sessions_pool.h>
#include <vt_test/tunneld_root.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace tunneld_test;
using namespace std::chrono_literals;

namespace {

// The event manager's statistics request: four u64 counters when the reply holds them.
class EmStatsCommand : public MON::AsyncCommand_t {
public:
  void getRequest(uint32_t& module, uint32_t& command, std::string&) override {
    module = MODULE_EVENT_MANAGER_STATS;
    command = 0;
  }
  bool onReply(bool sent, const std::string& reply) override {
    if (!sent) return false;
    CommandStreamIn in(reply);
    std::lock_guard<std::mutex> g(lock_);
    for (uint64_t& v : fresh_) v = in.readU64();
    size_ = reply.size();
    return true;
  }
  bool commit(uint64_t& budget) override {
    if (budget == 0) return false;
    --budget;
    std::lock_guard<std::mutex> g(lock_);
    for (int i = 0; i < 4; ++i) committed_[i] = fresh_[i];
    ++commits_;
    return true;
  }
  bool finalize() override { return true; }

  int commits() {
    std::lock_guard<std::mutex> g(lock_);
    return commits_;
  }
  uint64_t waitingTimers() {
    std::lock_guard<std::mutex> g(lock_);
    return committed_[3];
  }
  size_t replySize() {
    std::lock_guard<std::mutex> g(lock_);
    return size_;
  }

private:
  std::mutex lock_;
  uint64_t fresh_[4] = {}, committed_[4] = {};
  size_t size_ = 0;
  int commits_ = 0;
};

class MonitorDaemon : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    root_ = new Root;
    setenv("VELTRAN_ROOT", root_->path.c_str(), 1);
    root_->start();
    started_ = root_->waitStarted();
  }
  static void TearDownTestSuite() {
    SessionsPool::CloseSession(SessionMonitor);
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
    ASSERT_TRUE(started_) << root_->daemonOut();
  }
  static Root* root_;
  static bool started_;
};
Root* MonitorDaemon::root_ = nullptr;
bool MonitorDaemon::started_ = false;

TEST_F(MonitorDaemon, ConsolePassReadsTheEventManagerCounters) {
  BridgeSession* session = SessionsPool::GetSession(SessionMonitor);
  ASSERT_NE(session, nullptr);
  MON::synchronizable_t queue;
  EmStatsCommand stats;
  queue.track(stats);
  ASSERT_EQ(queue.run(session), 0u);
  EXPECT_EQ(queue.drain(0, true), 0u);
  EXPECT_EQ(stats.commits(), 1);
  EXPECT_EQ(stats.replySize(), 32u);
  // The daemon's state heartbeat is a repeating timer: at least it waits.
  EXPECT_GE(stats.waitingTimers(), 1u);
  // The drain armed the cycle again: the next pass asks once more.
  EXPECT_EQ(queue.pendingCount(), 1u);
  ASSERT_EQ(queue.run(session), 0u);
  EXPECT_EQ(queue.drain(0, true), 0u);
  EXPECT_EQ(stats.commits(), 2);
}

TEST_F(MonitorDaemon, SyncWorkerReadsTheCountersOnItsOwnSession) {
  MON::synchronizable_t queue;
  EmStatsCommand stats;
  queue.track(stats);
  MON::SyncWorker worker;
  worker.attach(queue);
  ASSERT_TRUE(worker.start());
  // The owner drains now and then, as the monitor window's timer does; each drain re-arms the request.
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        queue.drain(1, false);
        return stats.commits() >= 3;
      },
      30s, 50ms));
  worker.stop();
  worker.detach(queue);
  EXPECT_EQ(stats.replySize(), 32u);
  EXPECT_GE(stats.waitingTimers(), 1u);
}

}  // namespace
