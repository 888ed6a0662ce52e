// The "Monitor Sync" worker against the scripted bridge server: its own session, idle wake-ups, stop, failed and
// short replies, and drains on another thread while it runs passes.
#include "scripted_server.h"
#include "sync_test_command.h"

#include <monitor/sync_queue.h>
#include <monitor/sync_worker.h>

#include <ipclink/tuning.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

using monitor_test::EchoCommand;
using uilogic_test::waitFor;
using namespace std::chrono_literals;

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The kernel's count of times a thread of this process with that name gave up the processor of its own accord:
// each wait that ends counts once. -1 when there is no such thread.
long voluntary_switches(const std::string& threadName) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  long result = -1;
  while (dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + d->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm != threadName) continue;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) result = std::stol(line.substr(24));
    }
  }
  closedir(dir);
  return result;
}

class SyncWorkerTest : public ::testing::Test {
protected:
  uilogic_test::ScriptedServer server_;
};

TEST_F(SyncWorkerTest, RunsPassesOnItsOwnSessionAndStopsAtOnce) {
  server_.start();
  MON::synchronizable_t queue;
  EchoCommand command;
  queue.track(command);
  MON::SyncWorker worker;
  worker.attach(queue);
  EXPECT_EQ(queue.worker(), &worker);
  ASSERT_TRUE(worker.start());
  EXPECT_FALSE(worker.start());
  ASSERT_TRUE(waitFor([&] { return queue.completedCount() == 1; }));
  EXPECT_TRUE(command.lastSent);
  EXPECT_TRUE(contains(server_.recorder.opened(), "Monitor Sync"));

  // A drain re-arms the cycle and wakes the idle worker: the request goes out again well before a second passes.
  ASSERT_TRUE(waitFor([&] { return voluntary_switches("Monitor Sync") > 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queue.drain(0, false), 0u);
  EXPECT_TRUE(waitFor([&] { return command.sends == 2; }, 5000));

  // Stopping while it waits ends the wait at once; the session goes with the thread.
  std::this_thread::sleep_for(200ms);
  const auto before = std::chrono::steady_clock::now();
  worker.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
  EXPECT_TRUE(waitFor([&] { return contains(server_.recorder.ended(), "Monitor Sync"); }));
  EXPECT_FALSE(worker.isRunning());
  worker.detach(queue);
  EXPECT_EQ(queue.worker(), nullptr);

  // A worker that ends while a queue is still attached lets go of it.
  {
    MON::SyncWorker shortLived;
    shortLived.attach(queue);
  }
  EXPECT_EQ(queue.worker(), nullptr);
  queue.rearm();
}

TEST_F(SyncWorkerTest, IdleWorkerWakesOnceASecond) {
  server_.start();
  MON::synchronizable_t queue;
  MON::SyncWorker worker;
  worker.attach(queue);
  ASSERT_TRUE(worker.start());
  ASSERT_TRUE(waitFor([] { return voluntary_switches("Monitor Sync") >= 1; }));
  std::this_thread::sleep_for(500ms);
  const long first = voluntary_switches("Monitor Sync");
  std::this_thread::sleep_for(4s);
  const long woken = voluntary_switches("Monitor Sync") - first;
  // Four seconds of idling: about four timed waits, and no busy loop.
  EXPECT_GE(woken, 2);
  EXPECT_LE(woken, 8);
  worker.stop();
  worker.detach(queue);
}

TEST_F(SyncWorkerTest, FailingRequestsAreRetriedAfterTheIdleWait) {
  server_.start();
  MON::synchronizable_t queue;
  EchoCommand refused;
  refused.doneOnReply = false;
  queue.track(refused);
  MON::SyncWorker worker;
  worker.attach(queue);
  ASSERT_TRUE(worker.start());
  ASSERT_TRUE(waitFor([&] { return refused.sends >= 1; }));
  std::this_thread::sleep_for(3s);
  // Sent again in every cycle, about one a second, never in a tight loop.
  EXPECT_GE(refused.sends, 2);
  EXPECT_LE(refused.sends, 6);
  EXPECT_GE(queue.remainingCount(), 1u);
  worker.stop();
  worker.detach(queue);
}

TEST_F(SyncWorkerTest, ShortReplyIsAFailedRequest) {
  server_.start();
  MON::synchronizable_t queue;
  EchoCommand shortReply;
  shortReply.readNumber = true;
  shortReply.payload = "ab";
  queue.track(shortReply);
  MON::SyncWorker worker;
  worker.attach(queue);
  ASSERT_TRUE(worker.start());
  ASSERT_TRUE(waitFor([&] { return shortReply.sends >= 2; }));
  // The reply came (answered) but was handed on as a failure: nothing was filed as done.
  EXPECT_GE(shortReply.answered, 1);
  EXPECT_FALSE(shortReply.lastSent);
  EXPECT_EQ(queue.completedCount(), 0u);
  EXPECT_TRUE(worker.isRunning());
  worker.stop();
  worker.detach(queue);
}

TEST_F(SyncWorkerTest, UnreachableDaemonIsRetriedEverySecond) {
  // No server yet: every open fails after a short connect wait.
  bridge::tuning::setConnectWaitMs(200);
  MON::synchronizable_t queue;
  EchoCommand command;
  queue.track(command);
  MON::SyncWorker worker;
  worker.attach(queue);
  ASSERT_TRUE(worker.start());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(command.sends, 0);
  EXPECT_TRUE(worker.isRunning());
  // The daemon comes: the next retry reaches it.
  server_.start();
  EXPECT_TRUE(waitFor([&] { return queue.completedCount() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  worker.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
  worker.detach(queue);
  bridge::tuning::setConnectWaitMs(10000);
}

// Passes on the worker while this thread drains, commits, re-arms and adds commands (ThreadSanitizer runs it).
TEST_F(SyncWorkerTest, ConcurrentDrainsWhilePassesRun) {
  server_.start();
  std::atomic<int> destroyed{0};
  int created = 0;
  MON::SyncWorker worker;
  {
    MON::synchronizable_t queue;
    EchoCommand self;
    queue.track(self);
    worker.attach(queue);
    ASSERT_TRUE(worker.start());
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
      auto command = std::make_unique<EchoCommand>(&destroyed);
      command->keep = round % 3 != 0;
      queue.adopt(std::move(command));
      ++created;
      queue.commitOne(&self);
      if (round % 5 == 0) queue.rearm();
      queue.drain(round % 2, round % 4 == 0);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_GT(self.sends, 1);
    worker.detach(queue);
    EXPECT_EQ(queue.worker(), nullptr);
  }
  worker.stop();
  EXPECT_EQ(destroyed, created);
}

}  // namespace
