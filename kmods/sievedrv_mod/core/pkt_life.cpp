#include "core/pkt_life.h"

#include <kernel/kapi.h>

#include <new>
#include <shared_mutex>

#include "core/drv.h"

namespace sievedrv_mod {

namespace {

std::shared_mutex g_port_mu;
kapi::PacketPort* g_port = nullptr;

}  // namespace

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
  if (desc->port_id) pkt_port_verdict(desc->port_id, nullptr, 0);
  if (desc->step_state_free) desc->step_state_free(desc->step_state);
  pkt_free(desc->first);
  desc->~pkt_desc();
  kapi::pool_free(desc);
}

bool pkt_port_set(kapi::PacketPort* port) {
  std::unique_lock guard(g_port_mu);
  if (g_port) return false;
  g_port = port;
  return true;
}

kapi::PacketPort* pkt_port_clear() {
  std::unique_lock guard(g_port_mu);
  kapi::PacketPort* port = g_port;
  g_port = nullptr;
  return port;
}

void pkt_port_verdict(uint64_t id, const uint8_t* data, uint32_t length) {
  std::shared_lock guard(g_port_mu);
  if (g_port) g_port->verdict(id, data, length);
}

bool pkt_port_leave(bool inbound, const uint8_t* data, uint32_t length) {
  std::shared_lock guard(g_port_mu);
  if (!g_port) return false;
  return inbound ? g_port->deliver_local(data, length) : g_port->send(data, length);
}

}  // namespace sievedrv_mod
