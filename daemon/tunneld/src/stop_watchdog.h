#pragma once
// A limit on the daemon's stop: when the stop is not done in time, the expiry action runs (the service shell ends
// the process), so that a service manager is never left waiting on a module that hangs.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class StopWatchdog {
public:
  // Runs `expired` on a thread of its own once `limit` has passed, unless the watchdog is destroyed before.
  StopWatchdog(std::chrono::milliseconds limit, std::function<void()> expired);
  // Disarms the watchdog; waits for an expiry action already running.
  ~StopWatchdog();
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

private:
  void watch(std::chrono::milliseconds limit);

  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  std::function<void()> expired_;
  std::thread thread_;
};
