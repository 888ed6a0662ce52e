// Timers on the test clock: due times are whole seconds, and a test moves the clock instead of sleeping.
#include "hub_fixture.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace hubtest {
namespace {

using Timers = ClockedHub;

// ---- kind 0 fires once, stays registered, re-arms with new data ----
std::atomic<int> g_once_runs{0};
std::atomic<uintptr_t> g_once_data{0};
std::atomic<int64_t> g_once_at{0};
void once_cb(em_call_t* call) {
  g_once_data = reinterpret_cast<uintptr_t>(call->data);
  g_once_at = test_clock().now();
  g_once_runs.fetch_add(1);
}

TEST_F(Timers, OnceFiresOnceAndStaysRegisteredForReuse) {
  g_once_runs = 0;
  const int64_t t0 = test_clock().now();
  EM_SetTimer(EM_TIMER_ONCE, 0, once_cb, 7);
  test_clock().tick();
  ASSERT_TRUE(eventually([] { return g_once_runs.load() == 1; }));
  EXPECT_EQ(g_once_at.load(), t0) << "a delay of 0 is due at once";
  EXPECT_EQ(g_once_data.load(), 7u);
  test_clock().advance(5);
  settle();
  EXPECT_EQ(g_once_runs.load(), 1);
  // The same callback with other data re-arms the same timer.
  const int64_t t1 = test_clock().now();
  EM_SetTimer(EM_TIMER_ONCE, 1, once_cb, 8);
  test_clock().tick();
  settle();
  EXPECT_EQ(g_once_runs.load(), 1) << "not before its second";
  test_clock().advance(1);
  ASSERT_TRUE(eventually([] { return g_once_runs.load() == 2; }));
  EXPECT_EQ(g_once_at.load(), t1 + 1);
  EXPECT_EQ(g_once_data.load(), 8u);
  EM_DelTimer(once_cb);
}

// ---- re-arming a kind-0 timer from its own callback ----
std::atomic<int> g_rearm_runs{0};
std::atomic<int64_t> g_rearm_at{0};
std::atomic<int64_t> g_second_run_at{0};
std::atomic<bool> g_rearmed{false};
Gate* g_rearm_gate = nullptr;
void rearm_cb(em_call_t*) {
  if (g_rearm_runs.load() == 0) {
    g_rearm_at = test_clock().now();
    EM_SetTimer(EM_TIMER_ONCE, 3, rearm_cb, 0);
    g_rearmed = true;
    g_rearm_runs.fetch_add(1);
    g_rearm_gate->pass();  // still running while armed again: the new due time waits for the end
  } else {
    g_second_run_at = test_clock().now();
    g_rearm_runs.fetch_add(1);
  }
}

TEST_F(Timers, OnceReArmedFromItsOwnCallbackFiresAfterTheNewDelay) {
  Gate gate;
  g_rearm_gate = &gate;
  g_rearm_runs = 0;
  g_second_run_at = 0;
  g_rearmed = false;
  EM_SetTimer(EM_TIMER_ONCE, 0, rearm_cb, 0);
  test_clock().tick();
  ASSERT_TRUE(eventually([] { return g_rearmed.load(); }));
  test_clock().advance(1);  // the first run goes on past a second
  settle(1);
  gate.open(1);
  settle();
  EXPECT_EQ(g_rearm_runs.load(), 1);
  test_clock().advance(1);
  settle();
  EXPECT_EQ(g_rearm_runs.load(), 1);
  // Three seconds counted from the call, not from the end of the run.
  test_clock().advance(1);
  ASSERT_TRUE(eventually([] { return g_rearm_runs.load() == 2; }));
  EXPECT_EQ(g_second_run_at.load() - g_rearm_at.load(), 3);
  test_clock().advance(5);
  settle();
  EXPECT_EQ(g_rearm_runs.load(), 2);
  EM_DelTimer(rearm_cb);
}

// ---- kind 1 never overlaps itself; kind 2 with a slow callback does, on several workers ----
struct Overlap {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> runs{0};
  std::mutex lock;
  std::set<std::thread::id> threads;
  Gate* gate = nullptr;
  void enter() {
    const int now = running.fetch_add(1) + 1;
    int prev = most.load();
    while (now > prev && !most.compare_exchange_weak(prev, now)) {}
    runs.fetch_add(1);
    std::lock_guard<std::mutex> lk(lock);
    threads.insert(std::this_thread::get_id());
  }
  void leave() { running.fetch_sub(1); }
  void reset(Gate* g) {
    running = 0;
    most = 0;
    runs = 0;
    threads.clear();
    gate = g;
  }
};
Overlap g_after_run;
Overlap g_fixed_rate;

void after_run_cb(em_call_t*) {
  g_after_run.enter();
  g_after_run.gate->pass();
  g_after_run.leave();
}
void fixed_rate_cb(em_call_t*) {
  g_fixed_rate.enter();
  g_fixed_rate.gate->pass();
  g_fixed_rate.leave();
}

TEST_F(Timers, AfterRunNeverOverlapsItself) {
  Gate gate;
  g_after_run.reset(&gate);
  EM_SetTimer(EM_TIMER_AFTER_RUN, 1, after_run_cb, 0);
  test_clock().advance(1);
  ASSERT_TRUE(eventually([] { return g_after_run.running.load() == 1; }));
  // Periods pass while the run goes on: no second run starts.
  test_clock().advance(3);
  settle(1);
  EXPECT_EQ(g_after_run.runs.load(), 1);
  gate.open(1);
  settle();                 // the run has ended and scheduled the next
  test_clock().advance(1);  // one period after the end of the run
  ASSERT_TRUE(eventually([] { return g_after_run.runs.load() == 2; }));
  gate.open(1);
  EM_DelTimer(after_run_cb);
  EXPECT_GE(g_after_run.runs.load(), 2);
  EXPECT_EQ(g_after_run.most.load(), 1);
}

TEST_F(Timers, FixedRateWithSlowCallbackRunsOnSeveralWorkers) {
  Gate gate;
  g_fixed_rate.reset(&gate);
  EM_SetTimer(EM_TIMER_FIXED_RATE, 1, fixed_rate_cb, 0);
  test_clock().advance(1);
  ASSERT_TRUE(eventually([] { return g_fixed_rate.running.load() == 1; }));
  test_clock().advance(1);  // the next run is due while the first still runs
  ASSERT_TRUE(eventually([] { return g_fixed_rate.running.load() == 2; }));
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    gate.open(2);
  });
  EM_DelTimer(fixed_rate_cb);
  EXPECT_EQ(g_fixed_rate.running.load(), 0) << "EM_DelTimer waits for every run in progress";
  release.join();
  EXPECT_GE(g_fixed_rate.most.load(), 2);
  EXPECT_GE(g_fixed_rate.threads.size(), 2u);
}

// A repeating period of 0 is one second, not a flood.
std::atomic<int> g_zero_period_runs{0};
void zero_period_cb(em_call_t*) { g_zero_period_runs.fetch_add(1); }

TEST_F(Timers, ZeroPeriodRepeatsOncePerSecond) {
  g_zero_period_runs = 0;
  EM_SetTimer(EM_TIMER_FIXED_RATE, 0, zero_period_cb, 0);
  test_clock().tick();
  settle();
  test_clock().tick();
  test_clock().tick();
  settle();
  EXPECT_EQ(g_zero_period_runs.load(), 1);
  test_clock().advance(1);
  settle();
  test_clock().advance(1);
  settle();
  EM_DelTimer(zero_period_cb);
  EXPECT_EQ(g_zero_period_runs.load(), 3);
}

// ---- EM_DelTimer waits for the running callback ----
std::atomic<bool> g_del_started{false};
std::atomic<bool> g_del_finished{false};
void slow_once_cb(em_call_t*) {
  g_del_started = true;
  std::this_thread::sleep_for(300ms);
  g_del_finished = true;
}

TEST_F(Timers, DelTimerReturnsOnlyAfterTheRunningCallbackEnds) {
  g_del_started = false;
  g_del_finished = false;
  EM_SetTimer(EM_TIMER_ONCE, 0, slow_once_cb, 0);
  test_clock().tick();
  ASSERT_TRUE(eventually([] { return g_del_started.load(); }));
  EM_DelTimer(slow_once_cb);
  EXPECT_TRUE(g_del_finished.load());
  EM_DelTimer(slow_once_cb);  // no timer any more: nothing happens
}

// A run dispatched but still queued behind busy workers also happens before EM_DelTimer returns.
std::atomic<int> g_queued_runs{0};
void queued_cb(em_call_t*) { g_queued_runs.fetch_add(1); }

TEST_F(Timers, DelTimerWaitsForAQueuedRun) {
  Gate gate;
  hold_all_workers(gate);
  g_queued_runs = 0;
  EM_SetTimer(EM_TIMER_ONCE, 0, queued_cb, 0);
  test_clock().tick();
  ASSERT_EQ(EM_EventQueueSize(), 1u);
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    gate.open(kWorkers);
  });
  EM_DelTimer(queued_cb);
  EXPECT_EQ(g_queued_runs.load(), 1);
  release.join();
}

// ---- two timers due in the same second: the one registered later goes first ----
std::mutex g_same_lock;
std::vector<char> g_same_order;
void first_registered_cb(em_call_t*) {
  std::lock_guard<std::mutex> lk(g_same_lock);
  g_same_order.push_back('A');
}
void second_registered_cb(em_call_t*) {
  std::lock_guard<std::mutex> lk(g_same_lock);
  g_same_order.push_back('B');
}

TEST_F(Timers, OfTwoDueInTheSameSecondTheLaterRegisteredRunsFirst) {
  Gate gate;
  hold_all_workers(gate);
  g_same_order.clear();
  EM_SetTimer(EM_TIMER_ONCE, 1, first_registered_cb, 0);
  EM_SetTimer(EM_TIMER_ONCE, 1, second_registered_cb, 0);
  test_clock().advance(1);
  ASSERT_EQ(EM_EventQueueSize(), 2u);
  gate.open(1);  // one worker takes both, in queue order
  ASSERT_TRUE(eventually([] {
    std::lock_guard<std::mutex> lk(g_same_lock);
    return g_same_order.size() == 2;
  }));
  EXPECT_EQ(g_same_order, (std::vector<char>{'B', 'A'}));
  gate.open(kWorkers - 1);
  EM_DelTimer(first_registered_cb);
  EM_DelTimer(second_registered_cb);
}

// ---- pause and resume ----
std::atomic<int> g_paused_runs{0};
std::atomic<bool> g_paused_in_run{false};
void paused_during_run_cb(em_call_t*) {
  g_paused_runs.fetch_add(1);
  g_paused_in_run = true;
  std::this_thread::sleep_for(300ms);
}

TEST_F(Timers, AfterRunPausedDuringItsRunStaysUnscheduledUntilSetAgain) {
  g_paused_runs = 0;
  g_paused_in_run = false;
  EM_SetTimer(EM_TIMER_AFTER_RUN, 1, paused_during_run_cb, 0);
  test_clock().advance(1);
  ASSERT_TRUE(eventually([] { return g_paused_in_run.load(); }));
  EM_PauseTimer(paused_during_run_cb);  // returns once the run has ended
  EXPECT_EQ(g_paused_runs.load(), 1);
  EM_ResumeTimer(paused_during_run_cb);
  test_clock().advance(3);
  settle();
  EXPECT_EQ(g_paused_runs.load(), 1);
  EM_SetTimer(EM_TIMER_AFTER_RUN, 1, paused_during_run_cb, 0);
  test_clock().advance(1);
  EXPECT_TRUE(eventually([] { return g_paused_runs.load() == 2; }));
  EM_DelTimer(paused_during_run_cb);
}

std::atomic<int> g_overdue_runs{0};
void overdue_cb(em_call_t*) { g_overdue_runs.fetch_add(1); }

TEST_F(Timers, PausedTimerHoldsAndFiresOverdueOnResume) {
  g_overdue_runs = 0;
  EM_SetTimer(EM_TIMER_ONCE, 1, overdue_cb, 0);
  EM_PauseTimer(overdue_cb);
  test_clock().advance(3);
  settle();
  EXPECT_EQ(g_overdue_runs.load(), 0);
  EM_ResumeTimer(overdue_cb);
  test_clock().tick();
  EXPECT_TRUE(eventually([] { return g_overdue_runs.load() == 1; }));
  EM_DelTimer(overdue_cb);
}

// A worker waiting in EM_DelTimer for a queued run when the stop begins: the other workers, ending, take the timer
// run, so the waiter and the stop both end (the stop's join waited for good while the drain held the run).
std::atomic<int> g_stop_runs{0};
std::atomic<bool> g_deleter_done{false};
void stop_cb(em_call_t*) { g_stop_runs.fetch_add(1); }
void deleting_task(em_call_t*) {
  eventually([] { return EM_TimerQueueSize() == 1; }, 3000ms);
  EM_DelTimer(stop_cb);
  g_deleter_done = true;
}

TEST(TimersStop, DelTimerInAWorkerDoesNotHangTheStop) {
  notifyhub::set_hub_clock(&test_clock());
  ASSERT_EQ(InitNotifyhub(), 0);
  g_stop_runs = 0;
  g_deleter_done = false;
  {
    Gate gate;
    hold_workers(gate, kWorkers - 1);
    EM_AsyncCall(deleting_task, nullptr);
    EM_SetTimer(EM_TIMER_ONCE, 0, stop_cb, 0);
    test_clock().tick();
    ASSERT_TRUE(eventually([] { return EM_TimerQueueSize() == 1; }));
    // Detached: a stop that hangs must fail the test, not hold it.
    static std::atomic<bool> freed{false};
    freed = false;
    std::thread([] {
      FreeNotifyhub();
      freed = true;
    }).detach();
    std::this_thread::sleep_for(200ms);
    gate.open(kWorkers - 1);
    ASSERT_TRUE(eventually([] { return freed.load(); }, 5000ms));
  }
  EXPECT_TRUE(g_deleter_done.load());
  EXPECT_EQ(g_stop_runs.load(), 1);
  notifyhub::set_hub_clock(nullptr);
}

// Timers can be set and deleted while the event manager is absent; they fire only once it runs.
std::atomic<int> g_early_runs{0};
void early_cb(em_call_t*) { g_early_runs.fetch_add(1); }

TEST(TimersAbsent, SetBeforeStartFiresAfterStart) {
  notifyhub::set_hub_clock(&test_clock());
  g_early_runs = 0;
  EM_SetTimer(EM_TIMER_ONCE, 0, early_cb, 0);
  test_clock().advance(2);
  EXPECT_EQ(g_early_runs.load(), 0);
  ASSERT_EQ(InitNotifyhub(), 0);
  EXPECT_TRUE(eventually([] { return g_early_runs.load() == 1; }));  // the timer thread's first pass
  FreeNotifyhub();
  EM_DelTimer(early_cb);
  notifyhub::set_hub_clock(nullptr);
}

// The wall clock drives the timers unless a test clock is in place.
std::atomic<int> g_wall_runs{0};
void wall_cb(em_call_t*) { g_wall_runs.fetch_add(1); }

using WallClockTimers = Hub;

TEST_F(WallClockTimers, RunOnTheWallClockByDefault) {
  g_wall_runs = 0;
  const auto t0 = Clock::now();
  EM_SetTimer(EM_TIMER_ONCE, 1, wall_cb, 0);
  ASSERT_TRUE(eventually([] { return g_wall_runs.load() == 1; }, 3000ms));
  EXPECT_GT(seconds_since(t0), 0.0);
  EXPECT_LT(seconds_since(t0), 2.5);
  EM_DelTimer(wall_cb);
}

}  // namespace
}  // namespace hubtest
