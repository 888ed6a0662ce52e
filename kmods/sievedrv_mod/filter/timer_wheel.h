#pragma once
// The driver's seconds timer wheel: 32,768 one-second slots turned once a second by a periodic thread.
#include <cstdint>
#include <mutex>

namespace sievedrv_mod {

struct TimerEntry {
  TimerEntry* next = nullptr;
  TimerEntry* prev = nullptr;  // null while the entry is in no slot
  void (*callback)(TimerEntry* entry, uint32_t second) = nullptr;
};

class TimerWheel {
public:
  static constexpr uint32_t kSlots = 32768;
  explicit TimerWheel(uint32_t now);
  ~TimerWheel();
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;

  void add(TimerEntry* entry, uint32_t second, void (*callback)(TimerEntry*, uint32_t));
  // 1 when the entry was unlinked, 0 when it had fired already.
  int remove(TimerEntry* entry, uint32_t second);
  void move(TimerEntry* entry, uint32_t old_second, uint32_t new_second);
  // Fires every slot from the last processed second - 1 up to `now`.
  void tick(uint32_t now);
  uint32_t last_processed();

private:
  struct Slot {
    std::mutex mu;
    TimerEntry head;  // circular, head.next is the first entry
  };
  Slot& slot(uint32_t second) { return slots_[second % kSlots]; }
  static void link_tail(Slot& s, TimerEntry* e);
  static void unlink(TimerEntry* e);

  std::mutex mu_;
  uint32_t last_;
  Slot* slots_;
};

struct DrvPeriodic;

// An engine's wheel, turned by its own thread on the seconds clock while the engine runs.
struct TimerWheelState {
  TimerWheel* wheel = nullptr;
  DrvPeriodic* thread = nullptr;
};

int vpn_timers_table_init(TimerWheelState& ts);
void vpn_timers_table_fini(TimerWheelState& ts);
void timer_wheel_add(TimerWheelState& ts, TimerEntry* entry, uint32_t second, void (*callback)(TimerEntry*, uint32_t));
int timer_wheel_remove(TimerWheelState& ts, TimerEntry* entry, uint32_t second);
void timer_wheel_move(TimerWheelState& ts, TimerEntry* entry, uint32_t old_second, uint32_t new_second);
// Turns the engine's wheel up to the current second now, beside its thread (benchmarks).
void vpn_timers_tick_now(TimerWheelState& ts);

}  // namespace sievedrv_mod
