#include <basekit/listener_slot.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Counts its calls; a call after its destruction is what the slot must prevent (ASan and TSan see it).
struct CountingListener {
  explicit CountingListener(std::atomic<int>& count) : alive(count) { ++alive; }
  ~CountingListener() { --alive; }
  void notice() { calls.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int>& alive;
  std::atomic<long> calls{0};
};

TEST(ListenerSlot, CallsReachTheInstalledListenerOnly) {
  std::atomic<int> alive{0};
  basekit::ListenerSlot<CountingListener> slot;
  EXPECT_FALSE(slot.with([](CountingListener& l) { l.notice(); }));
  EXPECT_EQ(slot.install(std::make_unique<CountingListener>(alive)), nullptr);
  EXPECT_TRUE(slot.with([](CountingListener& l) { l.notice(); }));
  std::unique_ptr<CountingListener> gone = slot.take();
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->calls, 1);
  EXPECT_TRUE(slot.empty());
  EXPECT_FALSE(slot.with([](CountingListener& l) { l.notice(); }));
}

// Notices on several threads while the owner replaces and destroys the listener over and over: no call may reach a
// destroyed listener, and every destroyed listener saw its calls end before it went.
TEST(ListenerSlot, TakingWaitsForCallsInFlight) {
  std::atomic<int> alive{0};
  basekit::ListenerSlot<CountingListener> slot;
  std::atomic<bool> stop{false};
  std::atomic<long> reached{0};
  std::vector<std::thread> noticers;
  for (int i = 0; i < 3; ++i)
    noticers.emplace_back([&] {
      while (!stop.load()) {
        if (slot.with([&](CountingListener& l) {
              ASSERT_GT(l.alive.load(), 0);
              l.notice();
              std::this_thread::yield();
              l.notice();
            }))
          ++reached;
        // Readers go first on this lock: leave the owner a gap, as sparse notices do.
        std::this_thread::yield();
      }
    });
  // At least 500 rounds, and more until a notice got through (a fast owner may outrun the noticers' start).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 500 || (reached.load() == 0 && std::chrono::steady_clock::now() < give_up); ++round) {
    slot.install(std::make_unique<CountingListener>(alive));
    std::this_thread::yield();
    std::unique_ptr<CountingListener> gone = slot.take();
    EXPECT_EQ(gone->calls.load() % 2, 0) << "a call was still in flight";
  }
  stop = true;
  for (std::thread& t : noticers) t.join();
  EXPECT_EQ(alive.load(), 0);
  EXPECT_GT(reached.load(), 0);
}

}  // namespace
