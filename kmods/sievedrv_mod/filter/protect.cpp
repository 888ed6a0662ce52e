#include "filter/protect.h"

#include <algorithm>
#include <mutex>

namespace sievedrv_mod {

namespace {

std::mutex g_publish_mu;
std::vector<kapi::KProtectedRange> g_published;

// The protocol byte of a port word and its 16-bit port (the words of other protocols carry no port).
uint8_t proto_of(uint32_t word) { return uint8_t(word >> 24); }
uint16_t port_of(uint32_t word) { return uint16_t(std::min<uint32_t>(word & 0xFFFFFF, 0xFFFF)); }

// The ports a record allows when it names one protocol; every port when it spans several.
void ports_of(const sel_range& r, uint16_t* lo, uint16_t* hi) {
  const bool one = proto_of(r.lo_port) == proto_of(r.hi_port);
  *lo = one ? port_of(r.lo_port) : 0;
  *hi = one ? port_of(r.hi_port) : 0xFFFF;
}

}  // namespace

void protect_ranges_add(const RangeSelector& sel, std::vector<kapi::KProtectedRange>& out) {
  for (const sel_range* l = sel.local_begin(); l != sel.local_end(); ++l) {
    for (const sel_range* r = sel.remote_begin(); r != sel.remote_end(); ++r) {
      if (l->lo_addr > l->hi_addr || r->lo_addr > r->hi_addr) continue;
      const uint8_t proto_lo = std::max(proto_of(l->lo_port), proto_of(r->lo_port));
      const uint8_t proto_hi = std::min(proto_of(l->hi_port), proto_of(r->hi_port));
      if (proto_lo > proto_hi) continue;
      kapi::KProtectedRange p;
      p.local_lo = l->lo_addr;
      p.local_hi = l->hi_addr;
      p.remote_lo = r->lo_addr;
      p.remote_hi = r->hi_addr;
      // Several protocols: the range stands for all of them, which only protects more.
      if (proto_lo == proto_hi) {
        p.protocol = proto_lo;
        ports_of(*l, &p.local_port_lo, &p.local_port_hi);
        ports_of(*r, &p.remote_port_lo, &p.remote_port_hi);
      }
      out.push_back(p);
    }
  }
}

void protect_publish(const std::function<void(std::vector<kapi::KProtectedRange>&)>& collect) {
  std::lock_guard lock(g_publish_mu);
  std::vector<kapi::KProtectedRange> ranges;
  collect(ranges);
  if (ranges.size() > kMaxProtectedRanges) ranges = {kapi::KProtectedRange{}};
  if (ranges == g_published) return;
  g_published = ranges;
  if (kapi::PacketPort* port = kapi::packet_port()) port->set_protected(ranges);
}

void protect_reset() {
  std::lock_guard lock(g_publish_mu);
  g_published.clear();
}

}  // namespace sievedrv_mod
