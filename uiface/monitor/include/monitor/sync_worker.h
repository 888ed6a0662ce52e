// The "Monitor Sync" worker: one thread with its own bridge session that runs passes over every attached queue
// until it is stopped. After a cycle that sent nothing it idles for at most a second; a session that cannot be
// opened is retried every second. Lock order: the list lock, then one queue's lock or the state lock.
#pragma once

#include <monitor/export.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace MON {

class synchronizable_t;

class MONITOR_API SyncWorker {
public:
  SyncWorker() = default;
  // Stops the thread and lets go of the queues still attached.
  ~SyncWorker();
  SyncWorker(const SyncWorker&) = delete;
  SyncWorker& operator=(const SyncWorker&) = delete;

  // Starts the thread; false when it runs already or cannot be created.
  bool start();
  // Ends the thread and waits for it. Its session waits at most the bridge's timed limit per read or write, so the
  // request in flight (if any) ends within that; nothing else is sent once the flag is clear.
  void stop();
  void attach(synchronizable_t& queue);
  void detach(synchronizable_t& queue);

  bool isRunning() const;
  // Ends the idle wait at once; a wake that arrives during a cycle makes the next cycle follow without a wait.
  void wakeIfIdle();

private:
  void threadMain();
  enum class Pause { None, Idle, Retry };
  // After a cycle (None, or Idle when it sent nothing) or a failed open (Retry): waits up to a second, or until
  // stopped or (Idle) woken; false when the worker is stopped.
  bool pause(Pause why);

  std::mutex listLock_;
  std::vector<synchronizable_t*> queues_;

  mutable std::mutex stateLock_;
  std::condition_variable wakeup_;
  bool running_ = false;
  bool idle_ = false;
  bool wakeRequested_ = false;

  std::thread thread_;
};

}  // namespace MON
