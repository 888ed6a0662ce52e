#pragma once
// What the packet port must keep from passing without the engine: the ranges of the active static filters that
// protect or drop, handed to the port whenever that set changes.
#include <kernel/packet_port.h>

#include <functional>
#include <vector>

#include "filter/selector.h"

namespace sievedrv_mod {

// More ranges than this from the filters stand for everything (the port caps its rules far below anyway).
inline constexpr size_t kMaxProtectedRanges = 4096;

// The ranges of one filter's selector: each local record with each remote one; pairs no packet can match go.
void protect_ranges_add(const RangeSelector& sel, std::vector<kapi::KProtectedRange>& out);
// Collects the set and hands it to the packet port when it differs from the last one handed. Calls are serialised
// from collection to hand-over, so the port never ends up with an older set than the filters.
void protect_publish(const std::function<void(std::vector<kapi::KProtectedRange>&)>& collect);
// Forgets the last set (driver start): the next publish reaches the port whatever it holds.
void protect_reset();

}  // namespace sievedrv_mod
