// The timed-callback list against a clock the test sets.
#include "timed_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t g_clock = 1000000;
int64_t fakeNow() { return g_clock; }

std::vector<std::string> g_ran;
int g_wakes = 0;
void countWake() { ++g_wakes; }

struct Entry {
  TimedCallback cb{-1, nullptr, 0};
  std::string name;
  int again = 0;  // re-schedules itself for "now" this many times
};

void record(TimedCallback* cb) {
  auto* e = reinterpret_cast<Entry*>(cb);
  g_ran.push_back(e->name);
  if (e->again > 0) {
    --e->again;
    EXPECT_TRUE(timed_schedule(cb, g_clock));
  }
}

class TimedList : public ::testing::Test {
protected:
  void SetUp() override {
    g_clock = 1000000;
    g_ran.clear();
    g_wakes = 0;
    timed_set_waker(countWake);
    ASSERT_TRUE(timed_list_init(fakeNow));
  }
  void TearDown() override {
    timed_list_destroy();
    timed_set_waker(nullptr);
  }
  static void make(Entry& e, const char* name) {
    e.cb = {-1, record, 0};
    e.name = name;
  }
};

TEST_F(TimedList, EmptyListWaitsAnHour) { EXPECT_EQ(timed_run_due(), 3600); }

TEST_F(TimedList, OrderAndWaitsTable) {
  // {name, due offset}: due times equal to earlier ones run after them, in the order queued.
  struct Case {
    const char* name;
    int64_t offset;
  } cases[] = {{"c", 5}, {"a", 0}, {"b", 0}, {"d", 7200}, {"c2", 5}, {"z", -10}};
  std::vector<Entry> entries(std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    make(entries[i], cases[i].name);
    ASSERT_TRUE(timed_schedule(&entries[i].cb, g_clock + cases[i].offset));
  }
  EXPECT_EQ(g_wakes, 6);
  EXPECT_EQ(timed_run_due(), 5);  // "z", "a", "b" ran; "c" is next
  EXPECT_EQ(g_ran, (std::vector<std::string>{"z", "a", "b"}));
  g_clock += 5;
  EXPECT_EQ(timed_run_due(), 7195);  // no upper bound with a queued entry
  EXPECT_EQ(g_ran, (std::vector<std::string>{"z", "a", "b", "c", "c2"}));
  g_clock += 7195;
  EXPECT_EQ(timed_run_due(), 3600);
  EXPECT_EQ(g_ran.back(), "d");
  for (auto& e : entries) EXPECT_EQ(e.cb.link, -1);
}

TEST_F(TimedList, ScheduleTwiceAndCancelTable) {
  Entry a, b;
  make(a, "a");
  make(b, "b");
  EXPECT_TRUE(timed_schedule(&a.cb, g_clock + 10));
  EXPECT_FALSE(timed_schedule(&a.cb, g_clock + 1));  // already queued: due time unchanged
  EXPECT_EQ(a.cb.due, g_clock + 10);
  EXPECT_FALSE(timed_cancel(&b.cb));  // not queued
  EXPECT_FALSE(timed_cancel_wait(&b.cb));
  EXPECT_TRUE(timed_schedule_in(&b.cb, 3));
  EXPECT_EQ(b.cb.due, g_clock + 3);
  EXPECT_TRUE(timed_cancel(&b.cb));
  EXPECT_EQ(b.cb.link, -1);
  EXPECT_TRUE(timed_cancel_wait(&a.cb));
  EXPECT_FALSE(timed_cancel(&a.cb));
  EXPECT_EQ(timed_run_due(), 3600);
  EXPECT_TRUE(g_ran.empty());
  // Re-scheduling at the stored due time.
  a.cb.due = g_clock - 1;
  EXPECT_TRUE(timed_reschedule(&a.cb));
  EXPECT_EQ(timed_run_due(), 3600 - 0);
  EXPECT_EQ(g_ran, (std::vector<std::string>{"a"}));
}

TEST_F(TimedList, SelfRescheduleRunsInTheNextPass) {
  Entry a;
  make(a, "a");
  a.again = 1;
  ASSERT_TRUE(timed_schedule(&a.cb, g_clock));
  const int wakesBefore = g_wakes;
  EXPECT_EQ(timed_run_due(), 0);  // ran once, queued again for now
  EXPECT_EQ(g_ran.size(), 1u);
  EXPECT_EQ(g_wakes, wakesBefore);  // scheduling inside a pass does not wake the loop
  EXPECT_EQ(timed_run_due(), 3600);
  EXPECT_EQ(g_ran.size(), 2u);
}

TEST_F(TimedList, EntriesQueuedDuringAPassMergeInOrder) {
  // "first" queues its neighbour "inserted" (due before "later") while the pass holds "later" detached.
  Entry later;
  make(later, "later");
  Entry pair[2];
  make(pair[0], "first");
  make(pair[1], "inserted");
  pair[0].cb.func = [](TimedCallback* cb) {
    record(cb);
    Entry* self = reinterpret_cast<Entry*>(cb);
    timed_schedule(&self[1].cb, g_clock + 2);
  };
  ASSERT_TRUE(timed_schedule(&later.cb, g_clock + 4));
  ASSERT_TRUE(timed_schedule(&pair[0].cb, g_clock));
  EXPECT_EQ(timed_run_due(), 2);
  g_clock += 4;
  EXPECT_EQ(timed_run_due(), 3600);
  EXPECT_EQ(g_ran, (std::vector<std::string>{"first", "inserted", "later"}));
}

// An owner schedules its entry from another thread while passes run it (the event log's backup does): every
// scheduling taken runs once, and the list's fields are touched only under its locks (run under ThreadSanitizer).
TEST_F(TimedList, ScheduledFromAnotherThreadWhilePassesRun) {
  static std::atomic<int> runs{0};
  runs = 0;
  TimedCallback cb{-1, [](TimedCallback*) { ++runs; }, 0};
  std::atomic<bool> done{false};
  int taken = 0;
  std::thread owner([&] {
    for (int i = 0; i < 20000; ++i) {
      if (timed_schedule(&cb, g_clock)) ++taken;
    }
    done = true;
  });
  while (!done) timed_run_due();
  owner.join();
  timed_run_due();
  EXPECT_EQ(runs.load(), taken);
  EXPECT_GT(taken, 0);
}

TEST_F(TimedList, ElogTableOrder) {
  const _elog_timer_callbacks* t = timed_callbacks_for_elog();
  Entry a;
  make(a, "a");
  EXPECT_EQ(t->schedule_in(&a.cb, 2), 1);
  EXPECT_EQ(t->schedule_in(&a.cb, 2), 0);
  EXPECT_EQ(t->cancel(&a.cb), 1);
  a.cb.due = g_clock;
  EXPECT_EQ(t->schedule(&a.cb), 1);
  EXPECT_EQ(timed_run_due(), 3600);
  EXPECT_EQ(g_ran.size(), 1u);
}

}  // namespace
