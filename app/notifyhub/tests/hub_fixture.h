#pragma once
// Shared helpers of the event manager's tests: a started event manager per test, a clock the tests move by hand, and
// waiting for the workers.
#include "../src/clock.h"

#include <notifyhub/notifyhub.h>

#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace hubtest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Hub : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(InitNotifyhub(), 0); }
  void TearDown() override { FreeNotifyhub(); }
};

// Polls the condition until it holds or the limit passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  return vt_test::waitUntil(pred, limit, 5ms);
}

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Lets waiting tasks go one at a time or all at once. Its end lets every waiting task go (a failed test must not
// hang) and waits for every task still on its way out.
class Gate {
public:
  ~Gate() {
    std::unique_lock<std::mutex> lk(lock_);
    tokens_ += inside_;
    cond_.notify_all();
    cond_.wait(lk, [this] { return inside_ == 0; });
  }
  void pass() {
    std::unique_lock<std::mutex> lk(lock_);
    ++inside_;
    cond_.wait(lk, [this] { return tokens_ > 0; });
    --tokens_;
    --inside_;
    cond_.notify_all();
  }
  void open(int count) {
    std::lock_guard<std::mutex> lk(lock_);
    tokens_ += count;
    cond_.notify_all();
  }

private:
  std::mutex lock_;
  std::condition_variable cond_;
  int tokens_ = 0;
  int inside_ = 0;
};

constexpr int kWorkers = 10;

// Occupies `count` workers with tasks that wait at the gate; returns once they are all held and nothing else is
// queued.
void hold_workers(Gate& gate, int count);
// Occupies every worker with a task that waits at the gate; returns once all ten are held.
inline void hold_all_workers(Gate& gate) { hold_workers(gate, kWorkers); }
// Returns once every task queued before the call has ended, apart from the `busy` ones that hold workers on purpose
// (it holds the other workers for a moment: a task still running would keep one of them from it).
void settle(int busy = 0);

// Time for timers and time shots that moves only when a test moves it. Each move waits for the timer thread's pass,
// so on return whatever became due is queued.
class ManualClock : public notifyhub::HubClock {
public:
  int64_t now_seconds() override { return now_.load(); }
  // Only a move wakes the timer thread.
  std::chrono::nanoseconds until_next_second() override { return std::chrono::hours(1); }

  int64_t now() const { return now_.load(); }
  void advance(int64_t seconds) {
    now_ += seconds;
    notifyhub::clock_moved();
  }
  // A pass of the timer thread without moving time: runs what is due now.
  void tick() { notifyhub::clock_moved(); }

private:
  std::atomic<int64_t> now_{1700000000};
};

// The clock of the timer and time-shot tests (callbacks read it too).
ManualClock& test_clock();

// A started event manager on the test clock.
class ClockedHub : public ::testing::Test {
protected:
  void SetUp() override {
    notifyhub::set_hub_clock(&test_clock());
    ASSERT_EQ(InitNotifyhub(), 0);
  }
  void TearDown() override {
    FreeNotifyhub();
    notifyhub::set_hub_clock(nullptr);
  }
};

}  // namespace hubtest
