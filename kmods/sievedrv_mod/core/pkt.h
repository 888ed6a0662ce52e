#pragma once
// Packets held by the driver: a chain of segments, the first with the link header and an IPv4 header, every
// later one a further fragment of the same datagram with its own IPv4 header. Offsets count into the logical
// datagram: the first segment's IP data, then each later segment's IP data without its header. Every routine
// refuses a range outside the datagram instead of touching bytes past the buffers.
#include <cstddef>
#include <cstdint>

namespace sievedrv_mod {

struct PortState;

struct pkt_seg {
  pkt_seg* next;
  uint32_t size;      // data area
  uint32_t headroom;  // bytes before the link header
  uint32_t ip_len;    // IPv4 bytes in this segment, its header included
  uint32_t link_len;  // 14 (Ethernet) or 0
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  uint8_t* ip() { return data() + headroom + link_len; }
  const uint8_t* ip() const { return data() + headroom + link_len; }
};
static_assert(sizeof(pkt_seg) == 24);

// The work descriptor's view of a packet: its first segment and flags; bit 0 set means received (inbound).
inline constexpr uint32_t kPktReceived = 1;
struct pkt_desc {
  pkt_seg* first = nullptr;
  uint32_t flags = 0;
  pkt_desc* queue_link = nullptr;  // per-SA work queue
  uint64_t port_id = 0;            // the packet port's id for the verdict; 0 for packets the driver made
  PortState* port = nullptr;       // the port its verdict and exits go to
  uint32_t ifindex = 0;            // the host's interface
  uint16_t iface = 0;              // low 16 bits of the adapter's interface id
  uint8_t sa_count = 0;            // IPsec SAs applied
  uint32_t lso_mss = 0;            // the large-send MSS (flag kPktLargeSend); 0: the largest the path takes
  uint32_t large_len = 0;          // the bytes captured (flag kPktLargeCapture)
  // The dispatcher's state of a packet between two SA steps (while it waits in an SA's work queue); freed with
  // the descriptor.
  void* step_state = nullptr;
  void (*step_state_free)(void* state) = nullptr;
};
// Descriptor flags besides kPktReceived.
inline constexpr uint32_t kPktIpCksum = 4;
inline constexpr uint32_t kPktL4Cksum = 8;
inline constexpr uint32_t kPktLargeSend = 32;
// A datagram that reassembly handed over whole.
inline constexpr uint32_t kPktReassembled = 0x80;
// Captured as one large segment that the stack left for the device to cut: what it becomes, when not the same
// single packet, leaves as the engine's own packets and the captured one is dropped.
inline constexpr uint32_t kPktLargeCapture = 0x100;
// Bytes that leave as the engine's own packets behind the drop of their queued original.
inline constexpr uint32_t kPktOwnBytes = 0x200;

inline constexpr uint32_t kPktAllocSite = 186;
inline constexpr uint32_t kPktJoinSite = 168;

// One segment; returns where the IPv4 header goes (4-byte aligned in the data area), or null.
uint8_t* pkt_alloc(pkt_seg** out, uint32_t headroom, uint32_t link_len, uint32_t ip_len, uint32_t tailroom);
void pkt_free(pkt_seg* first);
// Bytes of the logical datagram.
uint64_t pkt_length(const pkt_seg* first);
// Header length of a later segment's IPv4 header, clamped to its IP data.
uint32_t pkt_seg_header(const pkt_seg* seg);

// Copies between the datagram at offset and buf; write nonzero writes into the packet.
bool pkt_copy(pkt_seg* first, uint32_t offset, void* buf, uint32_t len, int write);
// Unfolded one's-complement sum of the range, equal after folding to the sum of the same bytes laid out
// contiguously. False for a range outside the datagram.
bool pkt_cksum(const pkt_seg* first, uint32_t offset, uint32_t len, uint32_t* sum);
// Joins a fragmented packet of at least `len` bytes into one segment and stores it; null for a single
// segment, a shorter datagram or no memory.
uint8_t* pkt_pullup(pkt_seg** first, uint32_t len, bool keep_cksum);
// One new segment with front and tail room more; frees the old chain on success.
pkt_seg* pkt_join(pkt_seg* first, uint32_t logical_len, uint32_t front, uint32_t tail, bool keep_cksum);
// Opens `front` bytes after the first `keep` bytes of the IPv4 packet and moves the end by `tail`.
uint8_t* pkt_open_room(pkt_seg** first, uint32_t keep, uint32_t front, int32_t tail);
uint8_t* pkt_make_room(pkt_seg** first, uint32_t keep, int32_t front, int32_t tail, bool keep_cksum);
// Cuts the datagram to new_len; returns the last kept segment, or null when new_len is beyond the datagram.
pkt_seg* pkt_trim(pkt_seg* first, uint32_t new_len);

}  // namespace sievedrv_mod
