// The monitor's requests to the daemon and the queues that run them. A pass sends every pending request once and
// files the answered ones as completed; a drain applies the completed ones to their owner and parks them, and
// parked requests are armed again for the next cycle, so a list or statistics request repeats while its owner runs
// passes. The console monitor runs passes on its main thread; the monitor window attaches its queues to the
// "Monitor Sync" worker (sync_worker.h).
#pragma once

#include <monitor/export.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class BridgeSession;

namespace MON {

class SyncWorker;

// One request of the monitor. Every call runs without a queue lock held.
class MONITOR_API AsyncCommand_t {
public:
  virtual ~AsyncCommand_t();
  // The request to send; `payload` is empty on entry.
  virtual void getRequest(uint32_t& module, uint32_t& command, std::string& payload) = 0;
  // `sent` is true only when the daemon answered with code 0; `reply` is then its payload. True files the command
  // as completed; false keeps it pending for the next pass. A reply too short for a field may throw
  // CommandStreamError (bridge/command_stream.h).
  virtual bool onReply(bool sent, const std::string& reply) = 0;
  // Applies the result to the owner; may use up a unit of `budget`. False keeps the command completed for later.
  virtual bool commit(uint64_t& budget) = 0;
  // False: the command is no longer wanted and is dropped (destroyed when its queue owns it).
  virtual bool finalize() = 0;
};

// A queue of commands: pending, completed and parked lists, each command in exactly one of them.
class MONITOR_API synchronizable_t {
public:
  synchronizable_t();
  // Destroys the commands the queue owns. Owners detach the queue from its worker first.
  virtual ~synchronizable_t();
  synchronizable_t(const synchronizable_t&) = delete;
  synchronizable_t& operator=(const synchronizable_t&) = delete;

  // Appends a command the queue owns to the pending list.
  void adopt(std::unique_ptr<AsyncCommand_t> command);
  // Appends a command that someone else owns (a list or statistics command queueing itself); it must outlive its
  // place in the queue.
  void track(AsyncCommand_t& command);

  // One pass over the pending commands on `session` (null: every request fails); the commands still pending.
  // Off a worker, a short reply (CommandStreamError) leaves the queue whole and reaches the caller; on the worker it
  // counts as a failed request.
  size_t run(BridgeSession* session);
  // Runs passes until nothing is pending, the session broke, or `limit` went by since the last pass that made
  // progress (`progress` moved), with a pause between passes that made none; then drains all. False when commands
  // were still pending. A short reply (CommandStreamError) reaches the caller as with run.
  bool runBounded(BridgeSession* session, std::chrono::milliseconds limit, const std::atomic<uint64_t>& progress);
  // Finalizes and commits the completed commands (all of them with `budget` = their number when `drainAll`); the
  // completed commands left, or when none are, the pending count of the last pass.
  size_t drain(uint64_t budget, bool drainAll);
  // Finalizes and commits `command` at once when it is completed (budget 1); otherwise changes nothing.
  void commitOne(AsyncCommand_t* command);
  // Moves the parked, then the completed commands back to pending and wakes the worker.
  void rearm();
  // Wakes the attached worker when commands are pending.
  void wake();

  size_t pendingCount() const;
  size_t completedCount() const;
  size_t parkedCount() const;
  size_t remainingCount() const;
  SyncWorker* worker() const { return worker_.load(); }

private:
  friend class SyncWorker;
  // A command's place in a list; intrusive, doubly linked.
  struct Entry {
    Entry* prev = this;
    Entry* next = this;
    AsyncCommand_t* command = nullptr;
    bool owned = false;
  };
  // An empty list's sentinel refers to itself.
  struct List {
    List() = default;
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    bool empty() const { return head.next == &head; }
    Entry* first() { return head.next; }
    Entry* end() { return &head; }
    void pushBack(Entry* entry);
    void spliceBack(List& other);
    static void unlink(Entry* entry);
    Entry head;
  };

  // The commands the last pass filed as completed.
  size_t lastPassDone() const;
  void append(AsyncCommand_t* command, bool owned);
  static void destroy(Entry* entry);
  // The commands of `local` back at the end of the pending list; sets the remaining count.
  void returnToPending(List& local, size_t count);

  mutable std::mutex lock_;
  List pending_, completed_, parked_;
  size_t pendingCount_ = 0, completedCount_ = 0, parkedCount_ = 0, remaining_ = 0, lastPassDone_ = 0;
  std::atomic<SyncWorker*> worker_{nullptr};
};

}  // namespace MON
