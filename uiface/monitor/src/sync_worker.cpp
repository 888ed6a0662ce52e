// The "Monitor Sync" worker thread.
#include <monitor/sync_queue.h>
#include <monitor/sync_worker.h>

#include <ipclink/client.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace MON {
namespace {

// Runs one background thread that keeps a session open and passes over the attached queues,
// pausing when there is nothing to do or nothing succeeds. Two locks divide the state: stateLock_
// guards the running, idle and wake flags, and listLock_ guards the queue list. The thread holds
// listLock_ for a whole pass, so attaching or detaching a queue waits for the pass to end.
constexpr const char* kSessionName = "Monitor Sync";
constexpr auto kIdleWait = std::chrono::milliseconds(1000);

}  // namespace

SyncWorker::~SyncWorker() {
  stop();
  // Queues still attached must not reach a worker that is gone.
  std::lock_guard<std::mutex> g(listLock_);
  for (synchronizable_t* queue : queues_) queue->worker_.store(nullptr);
}

bool SyncWorker::start() {
  {
    std::lock_guard<std::mutex> g(stateLock_);
    // A thread that has ended but was not joined also blocks a new start; stop() must join it
    // first.
    if (running_ || thread_.joinable()) return false;
    running_ = true;
    wakeRequested_ = false;
  }
  try {
    thread_ = std::thread(&SyncWorker::threadMain, this);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> g(stateLock_);
    running_ = false;
    return false;
  }
  return true;
}

void SyncWorker::stop() {
  {
    std::lock_guard<std::mutex> g(stateLock_);
    running_ = false;
  }
  wakeup_.notify_all();
  // Joining means this must not be called from the worker thread itself.
  if (thread_.joinable()) thread_.join();
}

void SyncWorker::attach(synchronizable_t& queue) {
  std::lock_guard<std::mutex> g(listLock_);
  if (std::find(queues_.begin(), queues_.end(), &queue) == queues_.end()) queues_.push_back(&queue);
  queue.worker_.store(this);
}

void SyncWorker::detach(synchronizable_t& queue) {
  std::lock_guard<std::mutex> g(listLock_);
  queues_.erase(std::remove(queues_.begin(), queues_.end(), &queue), queues_.end());
  queue.worker_.store(nullptr);
}

bool SyncWorker::isRunning() const {
  std::lock_guard<std::mutex> g(stateLock_);
  return running_;
}

void SyncWorker::wakeIfIdle() {
  bool idle;
  {
    std::lock_guard<std::mutex> g(stateLock_);
    // Recorded even when the worker is busy, so a request arriving during a pass makes the next
    // idle pause return at once instead of being lost.
    wakeRequested_ = true;
    idle = idle_;
  }
  if (idle) wakeup_.notify_all();
}

bool SyncWorker::pause(Pause why) {
  std::unique_lock<std::mutex> lk(stateLock_);
  if (!running_) return false;
  if (why == Pause::Retry) {
    // After a failed session open, only stopping cuts the wait short, since new commands could not
    // be sent anyway.
    wakeup_.wait_for(lk, kIdleWait, [this] { return !running_; });
  } else if (why == Pause::Idle && !wakeRequested_) {
    idle_ = true;
    wakeup_.wait_for(lk, kIdleWait, [this] { return !running_ || wakeRequested_; });
    idle_ = false;
  }
  wakeRequested_ = false;
  return running_;
}

void SyncWorker::threadMain() {
  pthread_setname_np(pthread_self(), kSessionName);
  CommandSender& sender = CommandSender::Instance();
  BridgeSession* session = nullptr;
  for (;;) {
    // A session in error is closed and replaced before the next pass, so queues are not run on it
    // again.
    if (!session || session->errorState() != bridge::SessionErrorNone) {
      if (session) CommandSender::CloseSession(session);
      session = sender.OpenNewSession(kSessionName, kReadWriteModeTimed);
      if (!session) {
        if (!pause(Pause::Retry)) return;
        continue;
      }
    }
    size_t count = 0;
    size_t done = 0;
    {
      std::lock_guard<std::mutex> g(listLock_);
      for (synchronizable_t* queue : queues_) {
        if (!isRunning()) break;
        count += queue->run(session);
        // Read right after run(), because the queue resets this figure at the start of each pass.
        done += queue->lastPassDone();
      }
    }
    // Requests that keep failing (a refusal, a daemon that is busy) are retried after the idle wait, not at once.
    if (!pause(count == 0 || done == 0 ? Pause::Idle : Pause::None)) break;
  }
  // Reached only from the loop's break, where a session is open; the return after a failed open
  // has none to close.
  CommandSender::CloseSession(session);
}

}  // namespace MON
