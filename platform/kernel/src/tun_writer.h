#pragma once
// Packets for this host reach the stack through a TUN device that takes the virtio-net header: a run of
// consecutive segments of one TCP flow goes up as one large segment (what a NIC's receive offload would have
// made), so the stack handles tens of segments for the cost of one.
#include <atomic>
#include <cstdint>
#include <string>

#include <sys/uio.h>

#include <kernel/export.h>

namespace kapi {

// The virtio-net header a TUN device with IFF_VNET_HDR takes before each packet (the kernel's own header cannot be
// included from C++: it names a field `class`), in the host's byte order.
struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
static_assert(sizeof(VnetHeader) == 10);
inline constexpr uint8_t kVnetNeedsCsum = 1;
inline constexpr uint8_t kVnetGsoTcpv4 = 1;

struct PacketView {
  const uint8_t* data = nullptr;  // an IPv4 packet
  uint32_t length = 0;
};

// The most segments joined into one.
inline constexpr size_t kMaxJoined = 64;
// The virtio-net header and the IP and TCP headers of a joined segment at most.
inline constexpr size_t kMaxJoinedHead = sizeof(VnetHeader) + 20 + 60;

// How many of the packets from `at` on go up together: 1 for a packet alone, else a run of TCP segments that may be
// joined (same flow and header, consecutive sequence numbers, equal sizes but the last, ACK only, PSH only on the
// last, checksums that hold, at most kMaxJoined segments and 65,535 bytes joined).
KERNEL_API size_t tcp_run_length(const PacketView* packets, size_t count, size_t at);

// The virtio-net header and the joined IP and TCP headers of a run of segments into `head` (kMaxJoinedHead bytes of
// room); returns their length. The payloads follow from the segments themselves.
KERNEL_API size_t joined_head(const PacketView* run, size_t n, uint8_t* head);

class TunWriter {
public:
  ~TunWriter();
  // Makes (or attaches to) the TUN device `name` with the virtio-net header; false with a reason.
  bool open(const std::string& name, std::string* error);
  void close();
  int fd() const { return fd_; }
  // Every packet in order, runs of one TCP flow joined; false when any write failed. Any thread may write.
  bool write(const PacketView* packets, size_t count);

  uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }
  // Segments that went up inside a larger one.
  uint64_t joined() const { return joined_.load(std::memory_order_relaxed); }

private:
  int fd_ = -1;
  std::atomic<uint64_t> writes_{0}, joined_{0};
};

}  // namespace kapi
