#include "clock.h"

#include "socket_pool.h"

#include <atomic>

namespace notifyhub {
namespace {

class WallClock final : public HubClock {
public:
  int64_t now_seconds() override {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  }
  // To the next whole second (due times are whole seconds), a millisecond past it.
  std::chrono::nanoseconds until_next_second() override {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    nanoseconds rest = seconds(1) - (since_epoch - duration_cast<seconds>(since_epoch));
    if (rest <= nanoseconds(0) || rest > seconds(1)) rest = seconds(1);
    return rest + milliseconds(1);
  }
};

WallClock g_wall_clock;
std::atomic<HubClock*> g_clock{&g_wall_clock};

}  // namespace

HubClock& hub_clock() { return *g_clock.load(std::memory_order_acquire); }

void set_hub_clock(HubClock* clock) { g_clock.store(clock ? clock : &g_wall_clock, std::memory_order_release); }

void clock_moved() {
  PoolHold hold = hold_pool();
  if (hold.pool) hold.pool->run_timer_pass();
}

}  // namespace notifyhub
