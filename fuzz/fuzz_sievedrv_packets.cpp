// The packet routines that read what the netfilter queue hands the driver: the summary and header bytes of a
// segment, the ICMP fragmentation-needed answer and the selector of the packet an ICMP error quotes. Any bytes
// are read within the segment, and the selector of a packet split over two segments is the one of the same
// datagram in a single segment.
#include "bounds.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/pkt.h"
#include "pcap/port.h"
#include "pcap/wire.h"
#include "core/pkt_helpers.h"

namespace sm = sievedrv_mod;

namespace {

// One segment holding the bytes as its IPv4 packet.
sm::pkt_seg* segment(const uint8_t* p, uint32_t n) {
  sm::pkt_seg* s = nullptr;
  uint8_t* ip = sm::pkt_alloc(&s, 0, 0, n, 0);
  if (ip && n) std::memcpy(ip, p, n);
  return s;
}

bool same(const sm::pkt_selector& a, const sm::pkt_selector& b) {
  return a.local_addr == b.local_addr && a.local_port == b.local_port && a.remote_addr == b.remote_addr &&
         a.remote_port == b.remote_port;
}

}  // namespace

// Input: a control byte (split point of the second segment, direction), two bytes of MTU, then the packet.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 0xFFFF) return 0;
  const uint8_t control = data[0];
  const uint32_t mtu = uint32_t(data[1]) << 8 | data[2];
  const uint8_t* ip = data + 3;
  const uint32_t len = uint32_t(size - 3);

  uint8_t summary[20];
  const uint32_t n = sm::pkt_summary(ip, len, summary);
  FUZZ_REQUIRE(n == 16 || n == 20);
  if (len >= 20) FUZZ_REQUIRE(std::memcmp(summary, ip + 12, 8) == 0);

  const sm::WireBytes head = sm::pkt_header_bytes(ip, len);
  if (len < 20) {
    FUZZ_REQUIRE(head == sm::WireBytes(20, 0));
  } else {
    FUZZ_REQUIRE(head.size() >= 20 && head.size() <= len);
    FUZZ_REQUIRE(std::memcmp(head.data(), ip, head.size()) == 0);
  }

  uint8_t msg[sm::kIcmpFragNeededMax];
  const uint32_t m = sm::icmp_frag_needed_build(ip, len, mtu, msg);
  FUZZ_REQUIRE(m <= sm::kIcmpFragNeededMax);
  if (m) {
    FUZZ_REQUIRE(m >= 28 && m - 28 <= len);
    FUZZ_REQUIRE(sm::inet_cksum(msg, 20) == 0);
    FUZZ_REQUIRE(sm::inet_cksum(msg + 20, m - 20) == 0);
    FUZZ_REQUIRE(std::memcmp(msg + 28, ip, m - 28) == 0);
  }

  // The same bytes as one segment, and split after `cut` bytes into a second segment whose own header the
  // datagram skips. The driver asks for a selector of a packet whose outer header it has read already.
  if (len < 20) return 0;
  const uint32_t flags = (control & 0x80) ? sm::kPktReceived : 0u;
  sm::pkt_seg* whole = segment(ip, len);
  if (!whole) return 0;
  sm::pkt_desc one{whole, flags};
  sm::pkt_selector a{};
  const int ra = sm::icmp_error_inner_selector(&one, whole->ip(), &a);
  FUZZ_REQUIRE(ra == 0 || ra == 1);

  const uint32_t cut = 20 + (len - 20) * (control & 0x7F) / 0x7F;
  sm::pkt_seg* first = segment(ip, cut);
  if (first) {
    // The second segment: a 20-byte header of its own, then the rest of the datagram.
    std::vector<uint8_t> rest(20, 0);
    rest[0] = 0x45;
    rest.insert(rest.end(), ip + cut, ip + len);
    first->next = segment(rest.data(), uint32_t(rest.size()));
    if (first->next) {
      FUZZ_REQUIRE(sm::pkt_length(first) == len);
      sm::pkt_desc two{first, flags};
      sm::pkt_selector b{};
      const int rb = sm::icmp_error_inner_selector(&two, first->ip(), &b);
      FUZZ_REQUIRE(rb == ra);
      if (ra) FUZZ_REQUIRE(same(a, b));
    }
    sm::pkt_free(first);
  }
  sm::pkt_free(whole);
  return 0;
}
