#pragma once
// A reader/writer lock that lets a waiting writer in before readers that come after it: a short lock over one
// state word, readers waiting on one event and writers on the other. Readers hold it only for a lookup, so a
// writer (an insertion, an expiry) never waits for a stream of them.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sievedrv_mod {

class drv_rwlock {
public:
  // State word: readers inside in bits 0-28, readers waiting in bit 29, a writer waiting in bit 30, a writer
  // inside in bit 31.
  static constexpr uint32_t kReaders = 0x1FFFFFFF;
  static constexpr uint32_t kReadersWaiting = 1u << 29;
  static constexpr uint32_t kWriterWaiting = 1u << 30;
  static constexpr uint32_t kWriterActive = 1u << 31;

  void lock_shared() {
    std::unique_lock guard(mu_);
    while (state_ & (kWriterWaiting | kWriterActive)) {
      state_ |= kReadersWaiting;
      readers_.wait(guard);
    }
    ++state_;
  }
  void unlock_shared() {
    std::lock_guard guard(mu_);
    --state_;
    if ((state_ & kReaders) == 0 && (state_ & kWriterWaiting)) writer_.notify_one();
  }
  void lock() {
    std::unique_lock guard(mu_);
    ++writers_waiting_;
    state_ |= kWriterWaiting;
    while (state_ & (kReaders | kWriterActive)) writer_.wait(guard);
    if (--writers_waiting_ == 0) state_ &= ~kWriterWaiting;
    state_ |= kWriterActive;
  }
  void unlock() {
    std::lock_guard guard(mu_);
    state_ &= ~kWriterActive;
    if (state_ & kWriterWaiting) {
      writer_.notify_one();
    } else if (state_ & kReadersWaiting) {
      state_ &= ~kReadersWaiting;
      readers_.notify_all();
    }
  }
  uint32_t state() {
    std::lock_guard guard(mu_);
    return state_;
  }

private:
  std::mutex mu_;
  std::condition_variable readers_;
  std::condition_variable writer_;
  uint32_t state_ = 0;
  uint32_t writers_waiting_ = 0;
};

}  // namespace sievedrv_mod
