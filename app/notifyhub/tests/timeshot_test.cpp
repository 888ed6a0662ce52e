// Time shots: re-arming by return value, switching callbacks, and deletion in every state.
#include "hub_fixture.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace hubtest {
namespace {

using TimeShots = ClockedHub;

// ---- soft expiry returns the delay to hard expiry and stores the hard-expiry callback ----
struct Sa {
  em_timeshot_t shot;
  std::atomic<int> soft{0};
  std::atomic<int> hard{0};
  std::atomic<int64_t> soft_at{0};
  std::atomic<int64_t> hard_at{0};
};

uint32_t hard_expiry(em_timeshot_t* shot) {
  auto* sa = reinterpret_cast<Sa*>(shot);
  sa->hard_at = test_clock().now();
  sa->hard.fetch_add(1);
  return 0;
}
uint32_t soft_expiry(em_timeshot_t* shot) {
  auto* sa = reinterpret_cast<Sa*>(shot);
  sa->soft_at = test_clock().now();
  sa->soft.fetch_add(1);
  shot->callback = hard_expiry;
  return 2;
}

TEST_F(TimeShots, ReturnValueReArmsWithTheCallbackThenStored) {
  Sa sa{};
  const int64_t t0 = test_clock().now();
  EM_AddTimeShot(&sa.shot, 1, soft_expiry);
  test_clock().tick();
  settle();
  EXPECT_EQ(sa.soft.load(), 0) << "not before its second";
  test_clock().advance(1);
  ASSERT_TRUE(eventually([&] { return sa.soft.load() == 1; }));
  settle();
  test_clock().advance(1);
  settle();
  EXPECT_EQ(sa.hard.load(), 0);
  test_clock().advance(1);
  ASSERT_TRUE(eventually([&] { return sa.hard.load() == 1; }));
  EXPECT_EQ(sa.soft.load(), 1);
  EXPECT_EQ(sa.soft_at.load() - t0, 1);
  EXPECT_EQ(sa.hard_at.load() - sa.soft_at.load(), 2);
  test_clock().advance(5);
  settle();
  EXPECT_EQ(sa.hard.load(), 1) << "a return of 0 leaves the shot disarmed";
  EM_DelTimeShot(&sa.shot);  // on a finished shot: harmless
}

// ---- deletion while running waits for the callback; the return value is then ignored ----
std::atomic<bool> g_slow_started{false};
std::atomic<bool> g_slow_finished{false};
std::atomic<int> g_slow_runs{0};
uint32_t slow_shot(em_timeshot_t*) {
  g_slow_runs.fetch_add(1);
  g_slow_started = true;
  std::this_thread::sleep_for(300ms);
  g_slow_finished = true;
  return 1;
}

TEST_F(TimeShots, DeleteWhileRunningReturnsAfterTheCallbackAndStopsIt) {
  g_slow_started = false;
  g_slow_finished = false;
  g_slow_runs = 0;
  auto* shot = new em_timeshot_t{};
  EM_AddTimeShot(shot, 0, slow_shot);
  test_clock().tick();
  ASSERT_TRUE(eventually([] { return g_slow_started.load(); }));
  EM_DelTimeShot(shot);
  EXPECT_TRUE(g_slow_finished.load());
  delete shot;  // the owner may free the record at once
  test_clock().advance(3);
  settle();
  EXPECT_EQ(g_slow_runs.load(), 1);
}

// ---- deletion from inside the shot's own callback, with the record freed there ----
std::atomic<int> g_self_runs{0};
uint32_t self_deleting(em_timeshot_t* shot) {
  g_self_runs.fetch_add(1);
  EM_DelTimeShot(shot);
  std::memset(shot, 0xA5, sizeof *shot);
  delete shot;
  return 5;
}

TEST_F(TimeShots, DeleteFromOwnCallbackThenFreeIsSafe) {
  g_self_runs = 0;
  auto* shot = new em_timeshot_t{};
  EM_AddTimeShot(shot, 0, self_deleting);
  test_clock().tick();
  ASSERT_TRUE(eventually([] { return g_self_runs.load() == 1; }));
  test_clock().advance(6);
  settle();
  EXPECT_EQ(g_self_runs.load(), 1);
}

// ---- zeroed, armed-but-not-due, queued ----
std::atomic<int> g_never_runs{0};
uint32_t never_shot(em_timeshot_t*) {
  g_never_runs.fetch_add(1);
  return 0;
}

TEST_F(TimeShots, DeleteOnZeroedArmedAndQueuedShotsRunsNothing) {
  g_never_runs = 0;
  em_timeshot_t zeroed{};
  EM_DelTimeShot(&zeroed);

  em_timeshot_t armed{};
  EM_AddTimeShot(&armed, 1, never_shot);
  EM_DelTimeShot(&armed);

  // Dispatched behind busy workers, then deleted before it starts.
  Gate gate;
  hold_all_workers(gate);
  auto* queued = new em_timeshot_t{};
  EM_AddTimeShot(queued, 0, never_shot);
  test_clock().tick();
  ASSERT_EQ(EM_EventQueueSize(), 1u);
  EM_DelTimeShot(queued);
  delete queued;
  gate.open(kWorkers);
  test_clock().advance(2);
  settle();
  EXPECT_EQ(g_never_runs.load(), 0);
}

// ---- many shots at once, each keyed by its own record ----
std::atomic<int> g_many_runs{0};
uint32_t count_shot(em_timeshot_t*) {
  g_many_runs.fetch_add(1);
  return 0;
}

TEST_F(TimeShots, ManyRecordsFireIndependently) {
  g_many_runs = 0;
  std::vector<em_timeshot_t> shots(200);
  for (auto& s : shots) EM_AddTimeShot(&s, 1, count_shot);
  // Re-adding an armed record moves it instead of adding a second shot.
  EM_AddTimeShot(&shots[0], 1, count_shot);
  test_clock().tick();
  settle();
  EXPECT_EQ(g_many_runs.load(), 0);
  test_clock().advance(1);
  EXPECT_TRUE(eventually([] { return g_many_runs.load() == 200; }));
  test_clock().advance(2);
  settle();
  EXPECT_EQ(g_many_runs.load(), 200);
  for (auto& s : shots) EM_DelTimeShot(&s);
}

}  // namespace
}  // namespace hubtest
