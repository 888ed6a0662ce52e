#include "pcap/port.h"

#include <kdev/frame.h>
#include <kernel/kapi.h>

#include <cstring>
#include <new>
#include <vector>

#include "core/drv.h"
#include "core/pkt_life.h"
#include "pcap/protect.h"
#include "pcap/niid.h"
#include "core/pkt_helpers.h"

namespace sievedrv_mod {

namespace {

// Room around a copy so that encapsulation rarely reallocates.
constexpr uint32_t kRoom = 128;
constexpr uint32_t kMaxIp = 65535;

uint32_t load_net(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void on_adapter(void* ctx, const kapi::KAdapterInfo& info, bool removed) {
  NiidState& ns = *static_cast<CaptureState*>(ctx)->niid;
  if (removed) {
    niid_adapter_remove(ns, info.ifindex);
    return;
  }
  Adapter a;
  a.name = info.name;
  a.ifindex = info.ifindex;
  a.mtu = info.mtu;
  std::memcpy(a.mac, info.mac, 6);
  a.up = info.up && info.running;
  niid_adapter_set(ns, a);
}

uint32_t interface_id(NiidState& ns, uint32_t ifindex) {
  uint32_t id;
  if (niid_adapter_id(ns, ifindex, &id)) return id;
  return niid_id_by_name(ns, std::string());
}

// Packets of one burst from the port wait here and go on the ring together (see on_burst).
struct Burst {
  CaptureState* cs = nullptr;
  uint32_t count = 0;
  pkt_desc* descs[64] = {};
};
constinit thread_local Burst t_burst{};

void flush_burst() {
  if (t_burst.cs && t_burst.count) pkt_queue_work_many(*t_burst.cs->workers, t_burst.descs, t_burst.count);
  t_burst.count = 0;
}

void on_burst(void* ctx, bool begin) {
  flush_burst();
  t_burst.cs = begin ? static_cast<CaptureState*>(ctx) : nullptr;
}

void queue_captured(CaptureState& cs, pkt_desc* d) {
  if (t_burst.cs != &cs) {
    pkt_queue_work(*cs.workers, d);
    return;
  }
  if (t_burst.count == std::size(t_burst.descs)) flush_burst();
  t_burst.descs[t_burst.count++] = d;
}

void on_packet(void* ctx, const kapi::KPacket& p) {
  auto& cs = *static_cast<CaptureState*>(ctx);
  PortState* ps = cs.port;
  // A capture shorter than its own total length (the queue carries at most 65,531 bytes of a packet) cannot be
  // judged whole: dropped like a packet too short for a header.
  if (p.length < 20 || p.length > kMaxIp || !p.data || (uint32_t(p.data[2]) << 8 | p.data[3]) > p.length) {
    pkt_port_verdict(ps, p.id, nullptr, 0);
    return;
  }
  // While the default passes, the ranges a dead host left would leave in clear (on any adapter: with no daemon
  // attached none is processed). A default that drops keeps them itself and still lets DHCP through.
  if (protect_holds(*cs.protect, p.data, p.length, p.inbound) && drv_default_policy(*cs.policy) == 2) {
    pkt_port_verdict(ps, p.id, nullptr, 0);
    return;
  }
  const uint32_t id = interface_id(*cs.niid, p.ifindex);
  if ((id >> 24) != 1) {
    // An adapter the engine does not process passes untouched.
    pkt_port_accept(ps, p.id, p.data, p.length);
    return;
  }
  // The header checksum is the dispatcher's to check unless the stack did (ESP from the packet socket's ring).
  uint32_t flags = p.inbound ? kPktReceived | (p.header_checked ? kPktIpCksum : 0) : 0;
  const uint8_t proto = p.data[9];
  // A checksum the device was to fill is filled by the engine before the bytes leave changed; a large TCP
  // segment is a large send whose MSS the queue does not tell.
  if (p.cksum_partial && (proto == 6 || proto == 17)) flags |= kPktL4Cksum;
  if (p.large) flags |= kPktLargeCapture | (proto == 6 && !p.inbound ? kPktLargeSend : 0);
  pkt_seg* seg = nullptr;
  uint8_t* ip = pkt_alloc(&seg, kRoom, 0, p.length, kRoom);
  pkt_desc* d = ip ? pkt_desc_alloc(seg, flags) : nullptr;
  if (!d) {
    pkt_free(seg);
    pkt_port_verdict(ps, p.id, nullptr, 0);
    return;
  }
  std::memcpy(ip, p.data, p.length);
  d->large_len = p.large ? p.length : 0;
  d->port_id = p.id;
  d->port = ps;
  d->ifindex = p.ifindex;
  d->iface = uint16_t(id);
  queue_captured(cs, d);
}

}  // namespace

namespace {

void workers_port_set(WorkerState& ws, PortState* ps) {
  for (uint32_t i = 0; i < wrk_context_count(ws); ++i) wrk_context(ws, i)->port.store(ps, std::memory_order_release);
}

// Only the workers that still use this port lose it.
void workers_port_unset(WorkerState& ws, PortState* ps) {
  for (uint32_t i = 0; i < wrk_context_count(ws); ++i) {
    PortState* expected = ps;
    wrk_context(ws, i)->port.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  }
}

}  // namespace

bool pcap_port_attach(CaptureState& cs, kapi::PacketPort* port, std::string* error) {
  PortState& ps = *cs.port;
  ps.owner = &cs;
  if (!pkt_port_set(ps, port)) {
    if (error) *error = "a packet port is attached already";
    return false;
  }
  workers_port_set(*cs.workers, &ps);
  kapi::KPacketSink sink;
  sink.ctx = &cs;
  sink.packet = on_packet;
  sink.adapter = on_adapter;
  sink.burst = on_burst;
  if (!port->start(sink, error)) {
    workers_port_unset(*cs.workers, &ps);
    pkt_port_clear(ps);
    return false;
  }
  return true;
}

void pcap_port_detach(CaptureState& cs) {
  PortState& ps = *cs.port;
  // Waits for exits in progress; later ones find no port.
  kapi::PacketPort* port = pkt_port_clear(ps);
  workers_port_unset(*cs.workers, &ps);
  // Packets still queued in the port go with its queues.
  if (port) port->stop();
}

void pkt_process_unchanged(proc_ctx*, pkt_desc* desc) { pkt_exit(desc); }

bool pkt_exit(pkt_desc* desc) {
  const bool inbound = desc->flags & kPktReceived;
  if (inbound && desc->first && desc->first->next) {
    // The local stack gets one reassembled datagram.
    const uint64_t length = pkt_length(desc->first);
    pkt_seg* joined = length <= kMaxIp ? pkt_join(desc->first, uint32_t(length), 0, 0, false) : nullptr;
    if (!joined) {
      pkt_release(desc);
      return false;
    }
    desc->first = joined;
    uint8_t* ip = joined->ip();
    ip[2] = uint8_t(joined->ip_len >> 8);
    ip[3] = uint8_t(joined->ip_len);
    ip[6] &= 0x40;
    ip[7] = 0;
    ip[10] = ip[11] = 0;
    const uint16_t c = inet_cksum(ip, (ip[0] & 0xF) * 4u);
    ip[10] = uint8_t(c >> 8);
    ip[11] = uint8_t(c);
  }
  pkt_seg* first = desc->first;
  if (!first) {
    pkt_release(desc);
    return false;
  }
  // Bytes handed back replace the queued packet whole, checksums included: one the device was to fill is filled
  // now, unless the packet is a large send the kernel still cuts (it sums every segment anew).
  if ((desc->flags & kPktL4Cksum) && !(!inbound && (desc->flags & kPktLargeSend) && desc->port_id))
    pkt_l4_cksum_now(desc);
  // Everything leaves in one call, behind the verdict when there is one, so that nothing made from a later
  // captured packet overtakes it. The pieces of a large send fit on the stack; longer chains are rare.
  constexpr uint32_t kOnStack = 128;
  kapi::KPacketOut held[kOnStack];
  std::vector<kapi::KPacketOut> many;
  uint32_t count = 0;
  for (const pkt_seg* s = first; s; s = s->next) ++count;
  if (count > kOnStack) many.resize(count);
  kapi::KPacketOut* out = count > kOnStack ? many.data() : held;
  uint32_t at = 0;
  for (const pkt_seg* s = first; s; s = s->next) out[at++] = kapi::KPacketOut{s->ip(), s->ip_len};
  bool ok = true;
  if (desc->port_id) {
    // A large segment rides back on its verdict only as the same packet (passed as it came, the kernel cuts it):
    // other bytes on it would keep its segment size. Else, as for bytes of the engine's own, the queued packet is
    // dropped and everything follows its verdict.
    // A TCP segment that came out of IPsec goes to the stack through the TUN device, where segments of one flow
    // that several queued packets brought go in as one (anything else rides on its verdict: one call less).
    const bool joins = inbound && desc->sa_count && count == 1 && out[0].length >= 20 && out[0].data[9] == 6;
    const bool rides = !(desc->flags & kPktOwnBytes) && !joins &&
                       (!(desc->flags & kPktLargeCapture) || (count == 1 && out[0].length == desc->large_len));
    if (rides)
      pkt_port_release(desc->port, desc->port_id, inbound, out[0].data, out[0].length, out + 1, count - 1);
    else
      pkt_port_release(desc->port, desc->port_id, inbound, nullptr, 0, out, count);
    desc->port_id = 0;
  } else {
    ok = pkt_port_leave_many(desc->port, inbound, out, count) == count;
  }
  pkt_release(desc);
  return ok;
}

uint32_t icmp_frag_needed_build(const uint8_t* ip, uint32_t length, uint32_t mtu, uint8_t* out) {
  if (length < 20 || (ip[0] >> 4) != 4) return 0;
  uint32_t kept = uint32_t(ip[2]) << 8 | ip[3];
  if (kept > length) kept = length;
  if (kept > kIcmpFragNeededMax - 28) kept = kIcmpFragNeededMax - 28;
  const uint32_t total = kept + 28;
  std::memset(out, 0, 28);
  out[0] = 0x45;
  out[1] = ip[1];
  out[2] = uint8_t(total >> 8);
  out[3] = uint8_t(total);
  out[4] = ip[4];
  out[5] = ip[5];
  out[6] = 0x40;
  out[8] = 255;
  out[9] = 1;
  std::memcpy(out + 12, ip + 16, 4);
  std::memcpy(out + 16, ip + 12, 4);
  const uint16_t hc = inet_cksum(out, 20);
  out[10] = uint8_t(hc >> 8);
  out[11] = uint8_t(hc);
  out[20] = 3;
  out[21] = 4;
  out[26] = uint8_t(mtu >> 8);
  out[27] = uint8_t(mtu);
  std::memcpy(out + 28, ip, kept);
  const uint16_t ic = inet_cksum(out + 20, 8 + kept);
  out[22] = uint8_t(ic >> 8);
  out[23] = uint8_t(ic);
  return total;
}

bool pkt_icmp_frag_needed(proc_ctx* ctx, pkt_desc* desc, uint32_t mtu) {
  wrk_adopt_port(ctx, desc);
  uint8_t msg[kIcmpFragNeededMax];
  const pkt_seg* s = desc->first;
  const uint32_t n = s ? icmp_frag_needed_build(s->ip(), s->ip_len, mtu, msg) : 0;
  const bool ok = n && pkt_port_leave(desc->port, true, msg, n);
  pkt_release(desc);
  return ok;
}

bool pkt_loopback(WorkerState& ws, pkt_desc* desc, const uint8_t* saved, uint32_t saved_len) {
  if (desc->first && desc->first->next && !pkt_pullup(&desc->first, uint32_t(pkt_length(desc->first)), false)) {
    pkt_release(desc);
    return false;
  }
  pkt_seg* s = desc->first;
  if (!s || s->ip_len < 20) {
    pkt_release(desc);
    return false;
  }
  uint8_t* ip = s->ip();
  if (saved) {
    uint32_t n = uint32_t(ip[2]) << 8 | ip[3];
    if (n > 80) n = 80;
    if (n > saved_len) n = saved_len;
    if (n > s->ip_len) n = s->ip_len;
    std::memcpy(ip, saved, n);
  }
  const uint32_t hl = (ip[0] & 0xFu) * 4;
  if (hl < 20 || hl > s->ip_len) {
    pkt_release(desc);
    return false;
  }
  if (desc->flags & kPktIpCksum) {
    ip[10] = ip[11] = 0;
    const uint16_t c = inet_cksum(ip, hl);
    ip[10] = uint8_t(c >> 8);
    ip[11] = uint8_t(c);
  }
  if ((desc->flags & kPktL4Cksum) && ip[9] == 6 && s->ip_len >= hl + 20) {
    // TCP checksum over the pseudo-header and the segment.
    const uint32_t len = s->ip_len - hl;
    uint8_t* tcp = ip + hl;
    tcp[16] = tcp[17] = 0;
    const uint16_t c = transport_cksum(ip, hl, len);
    std::memcpy(tcp + 16, &c, 2);
  }
  // The outbound packet does not leave; its bytes come back in.
  if (desc->port_id) pkt_port_verdict(desc->port, desc->port_id, nullptr, 0);
  desc->port_id = 0;
  desc->flags = kPktReceived | kPktIpCksum;
  pkt_queue_work(ws, desc);
  return true;
}

int drv_inject_received(CaptureState& cs, const uint8_t* ip, uint32_t length, uint32_t addr_net, uint32_t) {
  if (!ip || length < 20 || length > kMaxIp) return -1;
  Adapter a;
  if (!niid_adapter_by_addr(*cs.niid, addr_net, &a)) return -1;
  pkt_seg* seg = nullptr;
  uint8_t* at = pkt_alloc(&seg, kRoom, 0, length, kRoom);
  pkt_desc* d = at ? pkt_desc_alloc(seg, kPktReceived | kPktIpCksum) : nullptr;
  if (!d) {
    pkt_free(seg);
    return -1;
  }
  std::memcpy(at, ip, length);
  // Delivered up (or answered) through the engine's own port, like a captured packet.
  d->port = cs.port;
  d->ifindex = a.ifindex;
  d->iface = uint16_t(a.niid);
  pkt_queue_work(*cs.workers, d);
  return 0;
}

uint32_t adapter_mtu(const pkt_desc* desc) {
  const CaptureState* cs = capture_of(desc->port);
  uint32_t mtu;
  return cs && niid_adapter_mtu(*cs->niid, desc->ifindex, &mtu) ? mtu : 1500;
}

int ike_sock_recv_wrapper(void* ctx, WrapChannel*, uint8_t* buffer, uint32_t, uint64_t total) {
  const uint32_t length = wrap_payload_length(buffer);
  if (total < 12 || length > total - 12 || length < 24) return 0;
  uint8_t* ip = buffer + 12;
  const uint32_t ip_len = length - 4;
  const uint32_t hl = (ip[0] & 0xFu) * 4;
  // The header length decides what the checksum covers: it must be a real header inside the packet.
  if (hl < 20 || hl > ip_len) return 0;
  ip[10] = ip[11] = 0;
  const uint16_t c = inet_cksum(ip, hl);
  ip[10] = uint8_t(c >> 8);
  ip[11] = uint8_t(c);
  drv_inject_received(*static_cast<CaptureState*>(ctx), ip, ip_len, load_net(ip + 16), 0);
  return 1;
}

}  // namespace sievedrv_mod
