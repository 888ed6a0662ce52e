#pragma once
// Range selectors: records of address and port-word ranges, and the tests of a packet's selector against them.
#include <cstdint>
#include <vector>

#include "core/pkt_helpers.h"

namespace sievedrv_mod {

// A word pair (address, port word) is inside when both lie within their low and high bounds. The protocol is
// the top byte of a port word, so one record covers one protocol range and one port range.
struct sel_range {
  uint32_t lo_addr;
  uint32_t lo_port;
  uint32_t hi_addr;
  uint32_t hi_port;
};
static_assert(sizeof(sel_range) == 16);

// The local records (matched against words 0 and 1) first, then the remote ones (words 2 and 3).
struct RangeSelector {
  uint32_t local_count = 0;
  std::vector<sel_range> ranges;

  const sel_range* local_begin() const { return ranges.data(); }
  const sel_range* local_end() const { return ranges.data() + local_count; }
  const sel_range* remote_begin() const { return ranges.data() + local_count; }
  const sel_range* remote_end() const { return ranges.data() + ranges.size(); }
  bool operator==(const RangeSelector& o) const;
};

// 1 when some local record holds the local pair and some remote record the remote pair; 0 otherwise.
int selector_in_range_lists(const sel_range* local_begin, const sel_range* local_end, const sel_range* remote_begin,
                            const sel_range* remote_end, const pkt_selector* sel);
// For port words not known yet (only the protocol byte counts): 1 when on both sides some record holds the
// address and covers every port of the protocol; 2 when each side has such a record or, failing that, a record
// holding the address with the protocol in its low bound (the complete selector may still match); else 0.
int selector_match_partial(const sel_range* local_begin, const sel_range* local_end, const sel_range* remote_begin,
                           const sel_range* remote_end, const pkt_selector* sel);

inline int selector_in(const RangeSelector& r, const pkt_selector* sel) {
  return selector_in_range_lists(r.local_begin(), r.local_end(), r.remote_begin(), r.remote_end(), sel);
}
inline int selector_partial(const RangeSelector& r, const pkt_selector* sel) {
  return selector_match_partial(r.local_begin(), r.local_end(), r.remote_begin(), r.remote_end(), sel);
}

// Reads {u32 total, u32 local count, total records} at p; false when it runs past `end`, when the local count
// exceeds the total or when the total is not below `max_total`.
bool range_selector_read(const uint8_t*& p, const uint8_t* end, RangeSelector* out, uint32_t max_total);

}  // namespace sievedrv_mod
