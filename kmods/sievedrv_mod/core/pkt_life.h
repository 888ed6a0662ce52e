#pragma once
// The life of a work descriptor: allocated for a packet that enters the driver, released with its packet. A
// captured packet keeps its place in the host's queue until it gets a verdict; the port it came through is held
// here so that a packet released without an exit is dropped at its queue, whichever part of the driver let it go.
#include <kernel/packet_port.h>

#include <cstdint>
#include <shared_mutex>

#include "core/pkt.h"

namespace sievedrv_mod {

// An engine's packet port: attached once, used by every exit of its packets.
struct PortState {
  std::shared_mutex mu;
  kapi::PacketPort* port = nullptr;
  // The engine's pcap-level state for what a packet reaches through its port (this level cannot name it); set
  // once when the engine's states are wired.
  void* owner = nullptr;
};

// Work descriptors come from the pool; pkt_release frees the packet and its descriptor (a captured packet
// that goes this way is dropped at its queue, the port it came through).
pkt_desc* pkt_desc_alloc(pkt_seg* first, uint32_t flags);
void pkt_release(pkt_desc* desc);

// A transport checksum the stack left to the device (flag kPktL4Cksum), computed now, before the bytes are cut,
// protected or handed back changed; the flag goes. False when the packet is not one whole datagram in one segment.
bool pkt_l4_cksum_now(pkt_desc* d);

// The attached packet port: set once, false when one is attached already; cleared returns the one that was
// (after exits in progress finished; later ones find no port).
bool pkt_port_set(PortState& ps, kapi::PacketPort* port);
kapi::PacketPort* pkt_port_clear(PortState& ps);
// The verdict of a captured packet (dropped with no data); nothing without a port.
void pkt_port_verdict(PortState* ps, uint64_t id, const uint8_t* data, uint32_t length);
// A captured packet passes as the queue holds it.
void pkt_port_accept(PortState* ps, uint64_t id, const uint8_t* data, uint32_t length);
// A captured packet's verdict and the packets that leave right behind it, in order (see PacketPort::release).
void pkt_port_release(PortState* ps, uint64_t id, bool inbound, const uint8_t* data, uint32_t length,
                      const kapi::KPacketOut* extra, uint32_t count);
// Sends a packet the driver made, or delivers it to this host; false without a port.
bool pkt_port_leave(PortState* ps, bool inbound, const uint8_t* data, uint32_t length);
// The same for several, in order; how many left.
uint32_t pkt_port_leave_many(PortState* ps, bool inbound, const kapi::KPacketOut* packets, uint32_t count);
// Releases of this thread wait in the port while it holds; ending the hold sends them (see PacketPort::hold).
void pkt_port_hold(PortState* ps, bool on);

}  // namespace sievedrv_mod
