// Passes, drains and re-arming of the monitor's command queues.
#include <monitor/sync_queue.h>
#include <monitor/sync_worker.h>

#include <bridge/command_stream.h>
#include <algorithm>
#include <cstring>
#include <thread>
#include <ipclink/bridge_session.h>

namespace MON {

// Moves commands round a cycle of three lists: pending, completed and parked. A pass in run()
// sends the pending commands and files those that report done as completed. drain() or commitOne()
// then finalizes and commits them, and accepted ones are parked until drain() or rearm() makes
// them pending again and wakes the worker. The lists and their counts are guarded by lock_, while
// the command callbacks run outside it on entries held privately.
AsyncCommand_t::~AsyncCommand_t() = default;

// The list is circular around the sentinel head, so linking before the head appends and an empty
// list needs no special case.
void synchronizable_t::List::pushBack(Entry* entry) {
  entry->prev = head.prev;
  entry->next = &head;
  head.prev->next = entry;
  head.prev = entry;
}

// Leaves the entry linked to itself, so a loop must fetch the next entry before unlinking the
// current one.
void synchronizable_t::List::unlink(Entry* entry) {
  entry->prev->next = entry->next;
  entry->next->prev = entry->prev;
  entry->prev = entry->next = entry;
}

// Moves the whole chain in constant time and leaves the other list empty. Counts are kept outside
// the list, so the caller must adjust them.
void synchronizable_t::List::spliceBack(List& other) {
  if (other.empty()) return;
  Entry* first = other.head.next;
  Entry* last = other.head.prev;
  first->prev = head.prev;
  head.prev->next = first;
  last->next = &head;
  head.prev = last;
  other.head.prev = other.head.next = &other.head;
}

synchronizable_t::synchronizable_t() = default;

synchronizable_t::~synchronizable_t() {
  // Detaching takes the worker's list lock, which the worker holds for a whole pass. It therefore
  // waits until no pass is using this queue, and only then are the entries freed.
  if (SyncWorker* w = worker_.load()) w->detach(*this);
  for (List* list : {&pending_, &completed_, &parked_}) {
    while (!list->empty()) {
      Entry* e = list->first();
      List::unlink(e);
      destroy(e);
    }
  }
}

void synchronizable_t::destroy(Entry* entry) {
  if (entry->owned) delete entry->command;
  delete entry;
}

void synchronizable_t::append(AsyncCommand_t* command, bool owned) {
  auto* entry = new Entry;
  entry->command = command;
  entry->owned = owned;
  {
    std::lock_guard<std::mutex> g(lock_);
    pending_.pushBack(entry);
    ++pendingCount_;
  }
  wake();
}

void synchronizable_t::adopt(std::unique_ptr<AsyncCommand_t> command) {
  if (!command) return;
  // Release comes after append, so the unique_ptr still frees the command if allocating the entry
  // throws.
  append(command.get(), true);
  (void)command.release();  // the entry owns it now
}

// The caller keeps ownership, so the command must outlive its entry in this queue.
void synchronizable_t::track(AsyncCommand_t& command) { append(&command, false); }

void synchronizable_t::returnToPending(List& local, size_t count) {
  std::lock_guard<std::mutex> g(lock_);
  // Unfinished commands go behind those appended during the pass.
  pending_.spliceBack(local);
  pendingCount_ += count;
  remaining_ = pendingCount_;
}

// Makes one pass over the commands pending at its start; those appended meanwhile wait for the
// next pass. Returns how many are still to be done.
size_t synchronizable_t::run(BridgeSession* session) {
  List local;
  size_t localCount;
  {
    std::lock_guard<std::mutex> g(lock_);
    local.spliceBack(pending_);
    localCount = pendingCount_;
    pendingCount_ = 0;
    remaining_ = localCount;
    lastPassDone_ = 0;
  }
  SyncWorker* const attached = worker_.load();
  uint32_t module = 0, command = 0;
  std::string payload, reply;
  for (Entry* e = local.first(); e != local.end();) {
    Entry* const next = e->next;
    // A stopping worker ends the pass early. The entries not yet reached go back to pending after
    // the loop.
    if (attached && !attached->isRunning()) break;
    payload.clear();
    reply.clear();
    e->command->getRequest(module, command, payload);
    // Without a session nothing is sent, but onReply still runs with sent false, so the command
    // learns of the failure.
    const bool sent = session && session->__SendCommand(static_cast<ModuleIdType>(module), command, payload.data(),
                                                        static_cast<uint32_t>(payload.size()), &reply);
    bool done;
    try {
      done = e->command->onReply(sent, reply);
    } catch (const char* error) {
      // Compared by text: each library may hold its own copy of the literal.
      if (!error || std::strcmp(error, CommandStreamError) != 0) throw;
      if (!attached) {
        // The console command reports the malformed reply; its queue stays whole for whatever comes next.
        returnToPending(local, localCount);
        throw;
      }
      // On a worker thread a malformed reply is treated like a failed request, so one bad command
      // does not end the pass.
      done = e->command->onReply(false, std::string());
    }
    if (done) {
      List::unlink(e);
      --localCount;
      std::lock_guard<std::mutex> g(lock_);
      completed_.pushBack(e);
      ++completedCount_;
      ++lastPassDone_;
      // Adds commands appended meanwhile to those unfinished here: of 5 taken with 2 done and 1
      // newly appended, 1 + 3 = 4 remain.
      remaining_ = pendingCount_ + localCount;
    }
    e = next;
  }
  if (!local.empty()) returnToPending(local, localCount);
  std::lock_guard<std::mutex> g(lock_);
  return remaining_;
}

// Repeats passes until nothing is left, the session is missing or in error, or the limit runs out.
// The limit bounds the time without progress, not the total: a change in the progress counter
// restarts it, and the next pass follows without a pause.
bool synchronizable_t::runBounded(BridgeSession* session, std::chrono::milliseconds limit,
                                  const std::atomic<uint64_t>& progress) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPause = std::chrono::milliseconds(200);
  auto giveUp = Clock::now() + limit;
  size_t left = 0;
  for (;;) {
    const uint64_t before = progress.load();
    left = run(session);
    if (left == 0 || session == nullptr || session->errorState() != 0) break;
    const auto now = Clock::now();
    if (progress.load() != before) {
      giveUp = now + limit;
      continue;
    }
    if (now >= giveUp) break;
    // Sleeps at most 200 ms and not beyond the deadline: with 50 ms left it sleeps 50 ms.
    std::this_thread::sleep_for(std::min<Clock::duration>(kPause, giveUp - now));
  }
  drain(0, true);
  return left == 0;
}

// Finalizes and commits the completed commands. One whose finalize() returns false leaves the
// queue for good, an accepted one is parked, and a refused one returns to completed for a later
// drain.
size_t synchronizable_t::drain(uint64_t budget, bool drainAll) {
  List local;
  size_t taken;
  {
    std::lock_guard<std::mutex> g(lock_);
    local.spliceBack(completed_);
    taken = completedCount_;
    completedCount_ = 0;
  }
  if (drainAll) budget = taken;
  List accepted, aside;
  size_t acceptedCount = 0, asideCount = 0;
  while (!local.empty()) {
    Entry* e = local.first();
    List::unlink(e);
    if (!e->command->finalize()) {
      destroy(e);
    } else if (e->command->commit(budget)) {
      accepted.pushBack(e);
      ++acceptedCount;
    } else {
      aside.pushBack(e);
      ++asideCount;
    }
  }
  size_t result;
  {
    std::lock_guard<std::mutex> g(lock_);
    parked_.spliceBack(accepted);
    parkedCount_ += acceptedCount;
    completed_.spliceBack(aside);
    completedCount_ += asideCount;
    // Refused results take precedence in the return value; without them it is the number of
    // requests still outstanding.
    result = completedCount_ != 0 ? completedCount_ : remaining_;
    // A full drain with work left keeps accepted commands parked, so they are not sent again
    // before the rest have finished.
    if (!drainAll || result == 0) {
      pending_.spliceBack(parked_);
      pendingCount_ += parkedCount_;
      parkedCount_ = 0;
    }
  }
  if (drainAll && result != 0) return result;
  wake();
  return result;
}

void synchronizable_t::commitOne(AsyncCommand_t* command) {
  Entry* found = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (Entry* e = completed_.first(); e != completed_.end(); e = e->next) {
      if (e->command == command) {
        found = e;
        break;
      }
    }
    if (!found) return;
    // Unlinked under the lock, so a concurrent drain cannot take the same entry while its
    // callbacks run unlocked.
    List::unlink(found);
    --completedCount_;
  }
  if (!found->command->finalize()) {
    destroy(found);
    return;
  }
  uint64_t budget = 1;
  const bool accepted = found->command->commit(budget);
  std::lock_guard<std::mutex> g(lock_);
  if (accepted) {
    parked_.pushBack(found);
    ++parkedCount_;
  } else {
    completed_.pushBack(found);
    ++completedCount_;
  }
}

// Completed results not yet committed are also sent again, without being finalized or committed
// first.
void synchronizable_t::rearm() {
  {
    std::lock_guard<std::mutex> g(lock_);
    pending_.spliceBack(parked_);
    pending_.spliceBack(completed_);
    pendingCount_ += parkedCount_ + completedCount_;
    parkedCount_ = completedCount_ = 0;
  }
  wake();
}

void synchronizable_t::wake() {
  SyncWorker* const attached = worker_.load();
  if (!attached) return;
  bool pending;
  {
    std::lock_guard<std::mutex> g(lock_);
    pending = pendingCount_ != 0;
  }
  if (pending) attached->wakeIfIdle();
}

size_t synchronizable_t::pendingCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return pendingCount_;
}

size_t synchronizable_t::completedCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return completedCount_;
}

size_t synchronizable_t::parkedCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return parkedCount_;
}

size_t synchronizable_t::lastPassDone() const {
  std::lock_guard<std::mutex> g(lock_);
  return lastPassDone_;
}

size_t synchronizable_t::remainingCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return remaining_;
}

}  // namespace MON
