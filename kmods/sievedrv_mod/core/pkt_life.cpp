#include "core/pkt_life.h"

#include <kernel/kapi.h>

#include <new>
#include <shared_mutex>

#include <wire/bytes.h>

#include <cstring>

#include "core/cksum.h"
#include "core/drv.h"

namespace sievedrv_mod {

pkt_desc* pkt_desc_alloc(pkt_seg* first, uint32_t flags) {
  void* mem = drv_alloc_tagged(sizeof(pkt_desc), kPktAllocSite);
  if (!mem) return nullptr;
  auto* d = new (mem) pkt_desc{};
  d->first = first;
  d->flags = flags;
  return d;
}

void pkt_release(pkt_desc* desc) {
  if (!desc) return;
  // A captured packet that goes without an exit is dropped at its queue.
  if (desc->port_id) pkt_port_verdict(desc->port, desc->port_id, nullptr, 0);
  if (desc->step_state_free) desc->step_state_free(desc->step_state);
  pkt_free(desc->first);
  desc->~pkt_desc();
  kapi::pool_free(desc);
}

bool pkt_l4_cksum_now(pkt_desc* d) {
  if (!(d->flags & kPktL4Cksum)) return true;
  pkt_seg* s = d->first;
  uint8_t* ip = s->ip();
  const uint32_t h = (ip[0] & 0xF) * 4u;
  const uint32_t total = wire::load_be16(ip + 2);
  if ((wire::load_be16(ip + 6) & 0x3FFF) == 0 && (ip[9] == 6 || ip[9] == 17)) {
    if (s->next || total > s->ip_len) return false;
    const uint32_t at = ip[9] == 6 ? 16 : 6;
    if (total < h + at + 2) return false;
    ip[h + at] = ip[h + at + 1] = 0;
    uint16_t c = transport_cksum(ip, h, total - h);
    if (c == 0 && ip[9] == 17) c = 0xFFFF;
    std::memcpy(ip + h + at, &c, 2);
  }
  d->flags &= ~kPktL4Cksum;
  return true;
}

bool pkt_port_set(PortState& ps, kapi::PacketPort* port) {
  std::unique_lock guard(ps.mu);
  if (ps.port) return false;
  ps.port = port;
  return true;
}

kapi::PacketPort* pkt_port_clear(PortState& ps) {
  std::unique_lock guard(ps.mu);
  kapi::PacketPort* port = ps.port;
  ps.port = nullptr;
  return port;
}

void pkt_port_verdict(PortState* ps, uint64_t id, const uint8_t* data, uint32_t length) {
  if (!ps) return;
  std::shared_lock guard(ps->mu);
  if (ps->port) ps->port->verdict(id, data, length);
}

void pkt_port_accept(PortState* ps, uint64_t id, const uint8_t* data, uint32_t length) {
  if (!ps) return;
  std::shared_lock guard(ps->mu);
  if (ps->port) ps->port->accept(id, data, length);
}

void pkt_port_release(PortState* ps, uint64_t id, bool inbound, const uint8_t* data, uint32_t length,
                      const kapi::KPacketOut* extra, uint32_t count) {
  if (!ps) return;
  std::shared_lock guard(ps->mu);
  if (ps->port) ps->port->release(id, inbound, data, length, extra, count);
}

uint32_t pkt_port_leave_many(PortState* ps, bool inbound, const kapi::KPacketOut* packets, uint32_t count) {
  if (!ps) return 0;
  std::shared_lock guard(ps->mu);
  return ps->port ? ps->port->leave(inbound, packets, count) : 0;
}

void pkt_port_hold(PortState* ps, bool on) {
  if (!ps) return;
  std::shared_lock guard(ps->mu);
  if (ps->port) ps->port->hold(on);
}

bool pkt_port_leave(PortState* ps, bool inbound, const uint8_t* data, uint32_t length) {
  if (!ps) return false;
  std::shared_lock guard(ps->mu);
  if (!ps->port) return false;
  return inbound ? ps->port->deliver_local(data, length) : ps->port->send(data, length);
}

}  // namespace sievedrv_mod
