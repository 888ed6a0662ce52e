#include <ike/ike_engine.h>
#include <ike/ike_timers.h>

#include <ctime>

IkeTimerQueues::IkeTimerQueues() : base_(static_cast<uint64_t>(std::time(nullptr)) - 1) {}

void IkeTimerQueues::resync() {
  uint64_t wall = static_cast<uint64_t>(std::time(nullptr));
  if (wall > base_) tick_.store(static_cast<uint32_t>(wall - base_), std::memory_order_release);
}

uint32_t IkeTimerQueues::add(uint32_t timeout, uint16_t queue, void* owner) {
  if (queue >= IKE_TIMER_QUEUES) return 0;
  uint32_t key = (tick_.load(std::memory_order_acquire) + timeout) << 4;
  std::lock_guard guard(locks_[queue]);
  queues_[queue].emplace(key, owner);
  return key;
}

bool IkeTimerQueues::cancel(uint32_t* id, uint16_t queue, void* owner) {
  if (*id == 0) return true;
  uint32_t key = *id;
  *id = 0;
  if (queue >= IKE_TIMER_QUEUES) return false;
  std::lock_guard guard(locks_[queue]);
  return queues_[queue].erase(Entry(key, owner)) != 0;
}

bool IkeTimerQueues::shift(uint32_t* id, int32_t delta, uint16_t queue, void* owner) {
  if (queue >= IKE_TIMER_QUEUES) return false;
  int64_t old_due = *id != 0 ? static_cast<int64_t>(*id >> 4) + static_cast<int64_t>(base_) : 0;
  int64_t new_due = old_due + delta;
  uint32_t key = new_due > static_cast<int64_t>(base_)
                     ? static_cast<uint32_t>(new_due - static_cast<int64_t>(base_)) << 4
                     : 1u << 4;
  std::lock_guard guard(locks_[queue]);
  if (queues_[queue].erase(Entry(*id, owner)) == 0) return false;
  queues_[queue].emplace(key, owner);
  *id = key;
  return true;
}

bool IkeTimerQueues::move(uint32_t id, uint16_t queue, void* old_owner, void* new_owner) {
  if (id == 0) return true;
  if (queue >= IKE_TIMER_QUEUES) return false;
  std::lock_guard guard(locks_[queue]);
  if (queues_[queue].erase(Entry(id, old_owner)) == 0) return false;
  queues_[queue].emplace(id, new_owner);
  return true;
}

size_t IkeTimerQueues::pending(uint16_t queue) {
  std::lock_guard guard(locks_[queue]);
  return queues_[queue].size();
}

void IkeTimerQueues::runTick() {
  uint32_t now = tick_.fetch_add(1, std::memory_order_acq_rel) + 1;
  uint32_t due = now << 4;
  for (uint16_t q = 0; q < IKE_TIMER_QUEUES; ++q) {
    for (;;) {
      std::unique_lock queue_lock(locks_[q]);
      auto first = queues_[q].begin();
      if (first == queues_[q].end() || first->first > due) break;
      Entry entry = *first;
      if (q == IKE_TIMER_KEEPALIVE) {
        queues_[q].erase(first);
        queue_lock.unlock();
        if (keepAliveHandler) keepAliveHandler(entry.second);
        continue;
      }
      IkeSa* sa = q < IKE_TIMER_FIRST_EXCHANGE ? static_cast<IkeSa*>(entry.second)
                                               : static_cast<IkeTimerHolder*>(entry.second)->timerSa();
      IkeTimer timer(q < IKE_TIMER_FIRST_EXCHANGE ? nullptr : entry.second, q);
      bool referenced = ike_sa_try_ref(sa);
      bool run = false;
      if (referenced) {
        std::unique_lock<IkeSa> sa_lock(*sa);
        if (sa->state() >= 0x10)
          run = sa->queueEvent(&timer, 0);
        else
          timer.reject(sa);
      }
      queues_[q].erase(entry);
      queue_lock.unlock();
      if (!referenced) continue;  // dying: dropped silently
      if (run) sa->runEvents(nullptr, 0);
      ike_engine_put_sa(*sa->engine(), sa);
    }
  }
}

IkeEvent* IkeTimer::clone() {
  if (heap_) return this;
  auto* copy = new IkeTimer(owner_, queue_);
  copy->heap_ = true;
  return copy;
}

void IkeTimer::execute(IkeSa* sa) {
  if (owner_ != nullptr)
    static_cast<IkeTimerHolder*>(owner_)->onTimeout(sa);
  else
    sa->onTimer(queue_);
}

bool IkeTimer::matchesTimer(uint64_t key) const {
  if (queue_ < IKE_TIMER_FIRST_EXCHANGE) return key == queue_;
  return key == reinterpret_cast<uintptr_t>(owner_);
}
