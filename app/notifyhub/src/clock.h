#pragma once
// The clock that timers and time shots run on: whole seconds of the wall clock, so changing the system clock moves
// them too. Tests put a clock of their own in its place and move time on instead of sleeping.
#include <chrono>
#include <cstdint>

namespace notifyhub {

class HubClock {
public:
  virtual ~HubClock() = default;
  // Whole seconds since the epoch; due times are counted in them.
  virtual int64_t now_seconds() = 0;
  // How long the timer thread may sleep before it looks at the clock again when nothing wakes it.
  virtual std::chrono::nanoseconds until_next_second() = 0;
};

// The clock in use; the wall clock unless another was put in place.
HubClock& hub_clock();
inline int64_t now_seconds() { return hub_clock().now_seconds(); }

// Puts `clock` in place of the wall clock (null: the wall clock again). The caller keeps it alive until it is
// replaced, and replaces it only while no timer or time shot is due on it.
void set_hub_clock(HubClock* clock);

// For a clock that moved: wakes the timer thread and returns once it has finished a pass over the timers and time
// shots that began after this call, so whatever became due is queued. Returns at once when the event manager is
// absent or stopping.
void clock_moved();

// now + seconds without overflow: a due time far in the future simply never comes.
inline int64_t due_after(int64_t now, uint64_t seconds) {
  constexpr uint64_t kFar = uint64_t(1) << 62;
  return now + static_cast<int64_t>(seconds > kFar ? kFar : seconds);
}

}  // namespace notifyhub
