#pragma once
// Packets for this host written to a TUN device that takes a virtio-net header before each packet (IFF_VNET_HDR):
// a run of TCP segments in which each one continues the one before (same flow, next sequence number, the same
// headers but for the length) goes in as one large segment, so that the stack receives it once, as it would from
// a device that joins received segments.
#include <kernel/export.h>
#include <kernel/packet_port.h>

#include <cstdint>

namespace kapi {

struct TunWriteCount {
  uint64_t packets = 0;  // packets that went in, each of a joined run counted
  uint64_t writes = 0;   // the system calls that carried them
};

// Writes `packets` in their order; false when a write failed (the others are still written).
KERNEL_API bool tun_write_joined(int fd, const KPacketOut* packets, uint32_t count, TunWriteCount* counted);

// Whether `next` (an IPv4 TCP segment) continues `last` so that both can go in as one large segment whose segment
// size is `mss` bytes of data; exposed for tests.
KERNEL_API bool tun_segment_continues(const KPacketOut& last, const KPacketOut& next, uint32_t mss);

}  // namespace kapi
