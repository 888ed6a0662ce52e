// The IKE engine's clock and its 24 timer queues, advanced once a second. A due timer reaches its IKE SA as an
// IkeTimer event, so it runs under the SA's event serialisation; NAT keep-alive records (queue 3) are handed to
// their handler directly.
#pragma once

#include <ike/ike_event.h>
#include <ike/lock_order.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

inline constexpr uint16_t IKE_TIMER_QUEUES = 24;
inline constexpr uint16_t IKE_TIMER_GENERAL = 0;
inline constexpr uint16_t IKE_TIMER_LIVENESS = 2;
inline constexpr uint16_t IKE_TIMER_KEEPALIVE = 3;
inline constexpr uint16_t IKE_TIMER_FIRST_EXCHANGE = 8;

// Owner of an exchange timer (queues 8 to 23): names its IKE SA and handles the time-out on it.
class IkeTimerHolder {
public:
  virtual IkeSa* timerSa() = 0;
  virtual void onTimeout(IkeSa* sa) = 0;

protected:
  ~IkeTimerHolder() = default;
};

// The queue of an exchange timer, spread by the SA's SPI so that SAs contend on different locks.
inline uint16_t ike_timer_exchange_queue(uint64_t local_spi) {
  return static_cast<uint16_t>(IKE_TIMER_FIRST_EXCHANGE + ((static_cast<uint32_t>(local_spi) >> 1) & 15));
}

class IkeTimerQueues {
public:
  // Tick 1 lies at the current wall-clock second.
  IkeTimerQueues();
  IkeTimerQueues(const IkeTimerQueues&) = delete;
  IkeTimerQueues& operator=(const IkeTimerQueues&) = delete;

  // Engine time: whole seconds.
  uint64_t now() const { return base_ + tick_.load(std::memory_order_acquire); }
  uint32_t tick() const { return tick_.load(std::memory_order_acquire); }
  uint64_t base() const { return base_; }
  // Puts engine time back on the wall clock (at module start).
  void resync();

  uint32_t add(uint32_t timeout, uint16_t queue, void* owner);
  bool cancel(uint32_t* id, uint16_t queue, void* owner);
  [[nodiscard]] bool shift(uint32_t* id, int32_t delta, uint16_t queue, void* owner);
  [[nodiscard]] bool move(uint32_t id, uint16_t queue, void* old_owner, void* new_owner);
  // One run of the timer service.
  void runTick();
  size_t pending(uint16_t queue);

  // Receives due keep-alive records.
  std::function<void(void*)> keepAliveHandler;

private:
  using Entry = std::pair<uint32_t, void*>;
  std::set<Entry> queues_[IKE_TIMER_QUEUES];
  IkeOrderedMutex<IkeLockLevel::TimerQueue> locks_[IKE_TIMER_QUEUES];
  uint64_t base_;
  std::atomic<uint32_t> tick_{1};
};

// A timer that fired, delivered to its SA; never dropped from a full queue.
class IkeTimer final : public IkeEvent {
public:
  IkeTimer(void* owner, uint16_t queue) : owner_(owner), queue_(queue) {}
  bool isQueueLimitExempt() const override { return true; }
  IkeEvent* clone() override;
  bool isHeapOwned() const override { return heap_; }
  void execute(IkeSa* sa) override;
  // SA timers match their queue number, exchange timers their holder.
  bool matchesTimer(uint64_t key) const override;
  void setTimerOwner(void* owner) override { owner_ = owner; }
  uint16_t queue() const { return queue_; }

private:
  void* owner_;
  uint16_t queue_;
  bool heap_ = false;
};
