#include "core/selector.h"

#include <kdev/frame.h>

#include <cstring>

namespace sievedrv_mod {

bool RangeSelector::operator==(const RangeSelector& o) const {
  return local_count == o.local_count && ranges.size() == o.ranges.size() &&
         (ranges.empty() || std::memcmp(ranges.data(), o.ranges.data(), ranges.size() * sizeof(sel_range)) == 0);
}

namespace {

bool holds(const sel_range* r, uint32_t addr, uint32_t port) {
  return r->lo_addr <= addr && addr <= r->hi_addr && r->lo_port <= port && port <= r->hi_port;
}

bool side_in(const sel_range* b, const sel_range* e, uint32_t addr, uint32_t port) {
  for (; b < e; ++b)
    if (holds(b, addr, port)) return true;
  return false;
}

// 2 full, 1 partial, 0 none.
int side_partial(const sel_range* b, const sel_range* e, uint32_t addr, uint32_t port) {
  const uint32_t proto = port & 0xFF000000u;
  const uint32_t all = proto | 0xFFFFFFu;
  int r = 0;
  for (; b < e; ++b) {
    if (b->lo_addr > addr || addr > b->hi_addr) continue;
    if (b->lo_port <= proto && all <= b->hi_port) return 2;
    // A record of the same protocol that covers only some ports may still hold the complete word.
    if ((b->lo_port & 0xFF000000u) == proto) r = 1;
  }
  return r;
}

}  // namespace

int selector_in_range_lists(const sel_range* lb, const sel_range* le, const sel_range* rb, const sel_range* re,
                            const pkt_selector* s) {
  return side_in(lb, le, s->local_addr, s->local_port) && side_in(rb, re, s->remote_addr, s->remote_port) ? 1 : 0;
}

int selector_match_partial(const sel_range* lb, const sel_range* le, const sel_range* rb, const sel_range* re,
                           const pkt_selector* s) {
  const int l = side_partial(lb, le, s->local_addr, s->local_port);
  if (l == 0) return 0;
  const int r = side_partial(rb, re, s->remote_addr, s->remote_port);
  if (r == 0) return 0;
  return l == 2 && r == 2 ? 1 : 2;
}

bool range_selector_read(const uint8_t*& p, const uint8_t* end, RangeSelector* out, uint32_t max_total) {
  if (end - p < 8) return false;
  const uint32_t total = kdev::get_u32(p);
  const uint32_t local = kdev::get_u32(p + 4);
  if (local > total || total >= max_total || uint64_t(end - p - 8) / 16 < total) return false;
  p += 8;
  out->local_count = local;
  out->ranges.resize(total);
  for (auto& r : out->ranges) {
    r.lo_addr = kdev::get_u32(p);
    r.lo_port = kdev::get_u32(p + 4);
    r.hi_addr = kdev::get_u32(p + 8);
    r.hi_port = kdev::get_u32(p + 12);
    p += 16;
  }
  return true;
}

}  // namespace sievedrv_mod
