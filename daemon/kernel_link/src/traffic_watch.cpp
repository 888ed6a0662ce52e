// The traffic watch: dropped packets of the engine's dispatcher between two readings of its counters.
#include <kernel_link/klog.h>

namespace kernel_link {

namespace {

constexpr size_t kOutPackets = 0, kOutBytes = 8, kOutDropped = 88, kInPackets = 104, kInBytes = 112, kInDropped = 176;

}  // namespace

TrafficWatchStep disp_traffic_watch_step(const uint8_t* before, const uint8_t* now, uint32_t period) {
  auto diff = [&](size_t at) { return kdev::get_u64(now + at) - kdev::get_u64(before + at); };
  const uint64_t in_dropped = diff(kInDropped), out_dropped = diff(kOutDropped);
  TrafficWatchStep step;
  if (in_dropped || out_dropped) {
    KlogEvent ev;
    ev.id = 359;
    ev.args = {{KlogArg::u32, {}, period},         {KlogArg::u64, {}, in_dropped},
               {KlogArg::u64, {}, out_dropped},    {KlogArg::u64, {}, diff(kInPackets)},
               {KlogArg::u64, {}, diff(kInBytes)}, {KlogArg::u64, {}, diff(kOutPackets)},
               {KlogArg::u64, {}, diff(kOutBytes)}};
    step.message = std::move(ev);
  }
  const uint64_t rate = period ? (in_dropped + out_dropped) / period : 0;
  int64_t next = period;
  if (rate > 100)
    next = 5;
  else if (rate > 10)
    next -= 5;
  else
    next += 5;
  step.next_period = uint32_t(next < 5 ? 5 : next > 30 ? 30 : next);
  return step;
}

}  // namespace kernel_link
