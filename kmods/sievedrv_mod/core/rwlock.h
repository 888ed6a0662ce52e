#pragma once
// A reader/writer lock that lets a waiting writer in before readers that come after it. One atomic state word
// decides who gets in; only a thread that must wait takes the short lock over the two events it sleeps on
// (readers on one, writers on the other), after spinning for a while. Readers hold it only for a lookup, so a
// writer (an insertion, an expiry) never waits for a stream of them, and uncontended entries cost one atomic step.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sievedrv_mod {

class drv_rwlock {
public:
  // State word: readers inside in bits 0-28, readers asleep in bit 29, a writer waiting in bit 30, a writer inside
  // in bit 31.
  static constexpr uint32_t kReaders = 0x1FFFFFFF;
  static constexpr uint32_t kReadersWaiting = 1u << 29;
  static constexpr uint32_t kWriterWaiting = 1u << 30;
  static constexpr uint32_t kWriterActive = 1u << 31;

  void lock_shared() {
    for (uint32_t spins = 0;;) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      if (!(s & (kWriterWaiting | kWriterActive))) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      if (++spins < kSpins) {
        relax();
        continue;
      }
      spins = 0;
      // Marked before each sleep, so that the writer that leaves wakes it (the mark makes its unlock take the
      // lock); a writer that left before the mark: no sleep.
      std::unique_lock guard(mu_);
      s = state_.fetch_or(kReadersWaiting, std::memory_order_relaxed);
      if (s & (kWriterWaiting | kWriterActive)) readers_.wait(guard);
    }
  }
  void unlock_shared() {
    const uint32_t s = state_.fetch_sub(1, std::memory_order_release) - 1;
    if ((s & kReaders) == 0 && (s & kWriterWaiting)) {
      std::lock_guard guard(mu_);
      writer_.notify_one();
    }
  }
  void lock() {
    uint32_t s = 0;
    if (state_.compare_exchange_strong(s, kWriterActive, std::memory_order_acquire, std::memory_order_relaxed)) return;
    {
      // From now on readers that come wait.
      std::lock_guard guard(mu_);
      ++writers_waiting_;
      state_.fetch_or(kWriterWaiting, std::memory_order_relaxed);
    }
    for (uint32_t spins = 0;;) {
      s = state_.load(std::memory_order_relaxed);
      if (!(s & (kReaders | kWriterActive))) {
        std::lock_guard guard(mu_);
        s = state_.load(std::memory_order_relaxed);
        if (!(s & (kReaders | kWriterActive))) {
          // No reader can enter while a writer waits, and writers change the word only under the lock now.
          const uint32_t waiting = --writers_waiting_ ? kWriterWaiting : 0;
          while (!state_.compare_exchange_weak(s, (s & ~kWriterWaiting) | waiting | kWriterActive,
                                               std::memory_order_acquire, std::memory_order_relaxed)) {}
          return;
        }
        continue;
      }
      if (++spins < kSpins) {
        relax();
        continue;
      }
      spins = 0;
      std::unique_lock guard(mu_);
      writer_.wait(guard, [&] { return !(state_.load(std::memory_order_relaxed) & (kReaders | kWriterActive)); });
    }
  }
  void unlock() {
    uint32_t s = kWriterActive;
    if (state_.compare_exchange_strong(s, 0, std::memory_order_release, std::memory_order_relaxed)) return;
    // A waiting writer goes next; the readers asleep stay so (and marked) until no writer waits.
    std::lock_guard guard(mu_);
    s = state_.load(std::memory_order_relaxed);
    uint32_t next;
    do {
      next = s & ~kWriterActive;
      if (!(s & kWriterWaiting)) next &= ~kReadersWaiting;
    } while (!state_.compare_exchange_weak(s, next, std::memory_order_release, std::memory_order_relaxed));
    if (s & kWriterWaiting)
      writer_.notify_one();
    else if (s & kReadersWaiting)
      readers_.notify_all();
  }
  uint32_t state() const { return state_.load(); }

private:
  static constexpr uint32_t kSpins = 64;
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<uint32_t> state_{0};
  std::mutex mu_;
  std::condition_variable readers_;
  std::condition_variable writer_;
  uint32_t writers_waiting_ = 0;  // under mu_
};

}  // namespace sievedrv_mod
