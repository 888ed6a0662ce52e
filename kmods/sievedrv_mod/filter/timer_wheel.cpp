#include "filter/timer_wheel.h"

#include <new>

#include "core/drv.h"

namespace sievedrv_mod {

TimerWheel::TimerWheel(uint32_t now) : last_(now), slots_(new Slot[kSlots]) {
  for (uint32_t i = 0; i < kSlots; ++i) slots_[i].head.next = slots_[i].head.prev = &slots_[i].head;
}

TimerWheel::~TimerWheel() { delete[] slots_; }

void TimerWheel::link_tail(Slot& s, TimerEntry* e) {
  e->prev = s.head.prev;
  e->next = &s.head;
  s.head.prev->next = e;
  s.head.prev = e;
}

void TimerWheel::unlink(TimerEntry* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = e->prev = nullptr;
}

void TimerWheel::add(TimerEntry* entry, uint32_t second, void (*callback)(TimerEntry*, uint32_t)) {
  Slot& s = slot(second);
  std::lock_guard lock(s.mu);
  entry->callback = callback;
  link_tail(s, entry);
}

int TimerWheel::remove(TimerEntry* entry, uint32_t second) {
  Slot& s = slot(second);
  std::lock_guard lock(s.mu);
  if (!entry->prev) return 0;
  unlink(entry);
  return 1;
}

void TimerWheel::move(TimerEntry* entry, uint32_t old_second, uint32_t new_second) {
  if (old_second == new_second) return;
  {
    Slot& s = slot(old_second);
    std::lock_guard lock(s.mu);
    if (!entry->prev) return;
    unlink(entry);
  }
  Slot& s = slot(new_second);
  std::lock_guard lock(s.mu);
  link_tail(s, entry);
}

uint32_t TimerWheel::last_processed() {
  std::lock_guard lock(mu_);
  return last_;
}

void TimerWheel::tick(uint32_t now) {
  uint32_t last;
  {
    std::lock_guard lock(mu_);
    if (int32_t(now - last_) <= 0) return;
    last = last_;
    last_ = now;
  }
  // After a pause longer than the wheel, one lap visits every slot.
  uint32_t count = now - (last - 1) + 1;
  if (count > kSlots) count = kSlots;
  uint32_t second = now - count + 1;
  for (uint32_t i = 0; i < count; ++i, ++second) {
    TimerEntry* first = nullptr;
    Slot& s = slot(second);
    {
      std::lock_guard lock(s.mu);
      if (s.head.next != &s.head) {
        first = s.head.next;
        s.head.prev->next = nullptr;
        s.head.next = s.head.prev = &s.head;
        for (TimerEntry* e = first; e; e = e->next) e->prev = nullptr;
      }
    }
    // Callbacks run without a wheel lock, so they may arm their entry again.
    while (first) {
      TimerEntry* e = first;
      first = e->next;
      e->next = nullptr;
      e->callback(e, second);
    }
  }
}

namespace {

void wheel_turn(void* arg) { static_cast<TimerWheel*>(arg)->tick(uptime_seconds()); }

}  // namespace

int vpn_timers_table_init(TimerWheelState& ts) {
  ts.wheel = new (std::nothrow) TimerWheel(uptime_seconds());
  if (!ts.wheel) return -1;
  ts.thread = drv_periodic_start(1000000, wheel_turn, ts.wheel);
  if (!ts.thread) {
    delete ts.wheel;
    ts.wheel = nullptr;
    return -1;
  }
  return 0;
}

void vpn_timers_table_fini(TimerWheelState& ts) {
  drv_periodic_stop(ts.thread);
  ts.thread = nullptr;
  delete ts.wheel;
  ts.wheel = nullptr;
}

void timer_wheel_add(TimerWheelState& ts, TimerEntry* entry, uint32_t second, void (*callback)(TimerEntry*, uint32_t)) {
  ts.wheel->add(entry, second, callback);
}
int timer_wheel_remove(TimerWheelState& ts, TimerEntry* entry, uint32_t second) {
  return ts.wheel->remove(entry, second);
}
void timer_wheel_move(TimerWheelState& ts, TimerEntry* entry, uint32_t old_second, uint32_t new_second) {
  ts.wheel->move(entry, old_second, new_second);
}

void vpn_timers_tick_now(TimerWheelState& ts) {
  if (ts.wheel) ts.wheel->tick(uptime_seconds());
}

}  // namespace sievedrv_mod
