#pragma once
// A pool of threads that all run one work function until it asks them to end.
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace notifyhub {

class VThreadPool {
public:
  VThreadPool() = default;
  VThreadPool(const VThreadPool&) = delete;
  VThreadPool& operator=(const VThreadPool&) = delete;
  // Derived pools must have ended their work loops (see stop_threads) before this runs.
  virtual ~VThreadPool();

  // Starts count threads, stopping at the first that cannot be created. The pool counts as running only when
  // every thread started; the ones that did start keep running until stop_threads.
  bool start_threads(int count);
  // Clears the running flag, wakes the threads and joins them.
  void stop_threads();
  bool running() const;

protected:
  // One step of the work loop; active is the number of threads inside the loop (0 on a thread's first call).
  // Returning false ends the calling thread.
  virtual bool work_step(int64_t active);
  // Called after the running flag is cleared, before the threads are joined.
  virtual void wake() {}

private:
  void thread_entry();

  mutable std::mutex thread_lock_;
  bool running_ = false;
  int64_t active_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace notifyhub
