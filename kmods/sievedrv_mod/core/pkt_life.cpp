#include "core/pkt_life.h"

#include <kernel/kapi.h>

#include <new>
#include <shared_mutex>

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

bool pkt_port_leave(PortState* ps, bool inbound, const uint8_t* data, uint32_t length) {
  if (!ps) return false;
  std::shared_lock guard(ps->mu);
  if (!ps->port) return false;
  return inbound ? ps->port->deliver_local(data, length) : ps->port->send(data, length);
}

}  // namespace sievedrv_mod
