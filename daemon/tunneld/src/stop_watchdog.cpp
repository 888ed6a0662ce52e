#include "stop_watchdog.h"

#include <utility>

StopWatchdog::StopWatchdog(std::chrono::milliseconds limit, std::function<void()> expired)
    : expired_(std::move(expired)), thread_([this, limit] { watch(limit); }) {}

StopWatchdog::~StopWatchdog() {
  {
    std::lock_guard<std::mutex> g(lock_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StopWatchdog::watch(std::chrono::milliseconds limit) {
  {
    std::unique_lock<std::mutex> g(lock_);
    if (cv_.wait_for(g, limit, [this] { return done_; })) return;
  }
  if (expired_) expired_();
}
