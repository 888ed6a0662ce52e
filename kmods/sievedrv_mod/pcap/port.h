#pragma once
// Packets in and out of the driver through the host's packet port: captured packets become work descriptors on
// the ring; the exits give a queued packet its verdict, send the extra packets the driver made, and deliver
// packets for this host that did not come from the queue.
#include <kernel/packet_port.h>

#include <cstdint>
#include <string>

#include "core/cksum.h"
#include "core/drv.h"
#include "core/pkt.h"
#include "core/wrap.h"
#include "pcap/niid.h"
#include "pcap/workers.h"

namespace sievedrv_mod {

struct ProtectState;

// What the capture callbacks work with: the engine's port, its interface ids, its default policy and the ranges it
// holds (PortState sits below them).
struct CaptureState {
  PortState* port = nullptr;
  NiidState* niid = nullptr;
  PolicyState* policy = nullptr;
  ProtectState* protect = nullptr;
  WorkerState* workers = nullptr;
};

// The capture state of the engine that owns a port, or null when none was wired.
inline CaptureState* capture_of(const PortState* ps) { return ps ? static_cast<CaptureState*>(ps->owner) : nullptr; }

// Starts capture through the port, kept in the engine's PortState for its exits and its workers; false with a
// reason when it cannot.
bool pcap_port_attach(CaptureState& cs, kapi::PacketPort* port, std::string* error);
void pcap_port_detach(CaptureState& cs);

// The workers' routine until packets are dispatched: every packet goes to its exit unchanged.
void pkt_process_unchanged(proc_ctx* ctx, pkt_desc* desc);

// Hands the packet on through its port (the verdict of its queued packet, else sent or delivered by direction) and
// frees it.
bool pkt_exit(pkt_desc* desc);
// Answers an oversized packet with ICMP fragmentation-needed towards its sender; the packet is dropped.
bool pkt_icmp_frag_needed(proc_ctx* ctx, pkt_desc* desc, uint32_t mtu);
// Turns an outbound packet around onto the inbound path: made contiguous, its first bytes put back from `saved`
// (at most 80, none when null), the checksums that offload would have done computed; its queued packet is dropped.
// It goes on the ring of `ws`.
bool pkt_loopback(WorkerState& ws, pkt_desc* desc, const uint8_t* saved, uint32_t saved_len);
// Puts a packet on the inbound path of the adapter that owns `addr_net`; 0, or -1 when no adapter owns it or
// the packet is not usable.
int drv_inject_received(CaptureState& cs, const uint8_t* ip, uint32_t length, uint32_t addr_net, uint32_t unused);
// The MTU of the packet's adapter among those of its port's engine; 1500 when unknown.
uint32_t adapter_mtu(const pkt_desc* desc);

// Its context is the engine's CaptureState.
int ike_sock_recv_wrapper(void* ctx, WrapChannel* channel, uint8_t* buffer, uint32_t method, uint64_t total);

// Wire helpers, exposed for tests.
inline constexpr uint32_t kIcmpFragNeededMax = 576;
// Builds the message for the IPv4 packet `ip`; returns its length (at most 576), 0 when `ip` is unusable.
uint32_t icmp_frag_needed_build(const uint8_t* ip, uint32_t length, uint32_t mtu, uint8_t* out);

}  // namespace sievedrv_mod
