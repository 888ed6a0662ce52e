#include "core/pkt_helpers.h"

#include <wire/bytes.h>
#include <cstring>

namespace sievedrv_mod {

int icmp_quoted_selector(const uint8_t* icmp, uint32_t held, bool received, pkt_selector* sel) {
  constexpr uint32_t kLeast = 8 + 20 + 8;
  if (held < kLeast) return int(kLeast - held);
  const uint8_t* q = icmp + 8;
  const uint32_t qhl = (q[0] & 0x0F) * 4u;
  if (qhl < 20) return -1;
  if (held < 8 + qhl + 8) return int(8 + qhl + 8 - held);
  const uint8_t* l4 = q + qhl;
  const uint8_t proto = q[9];
  const uint32_t src = wire::load_be32(q + 12), dst = wire::load_be32(q + 16);
  uint32_t sport, dport;
  if (proto == 6 || proto == 17) {
    sport = uint32_t(proto) << 24 | wire::load_be16(l4);
    dport = uint32_t(proto) << 24 | wire::load_be16(l4 + 2);
  } else if (proto == 1) {
    const uint32_t type = l4[0];
    const uint32_t word = (type == 0 || type == 8) ? (1u << 24 | type << 16 | wire::load_be16(l4 + 4))
                                                   : (1u << 24 | type << 16 | uint32_t(l4[1]) << 8);
    sport = dport = word;
  } else {
    sport = dport = uint32_t(proto) << 24;
  }
  // The quoted packet went the other way: a received error quotes one this host sent (its source is the local
  // end), a sent error one this host received (its destination is).
  if (received) {
    *sel = {src, sport, dst, dport};
  } else {
    *sel = {dst, dport, src, sport};
  }
  return 0;
}

int icmp_error_inner_selector_need(const pkt_desc* pkt, const uint8_t* outer_ip, pkt_selector* sel) {
  if (!pkt || !pkt->first || !outer_ip || !sel) return -1;
  const uint32_t hl = (outer_ip[0] & 0x0F) * 4u;
  if (hl < 20) return -1;
  // ICMP header, the quoted header with its options, 8 bytes beyond it.
  uint8_t b[8 + 60 + 8];
  const uint64_t length = pkt_length(pkt->first);
  const uint64_t after = length > hl ? length - hl : 0;
  const uint32_t held = uint32_t(after < sizeof(b) ? after : sizeof(b));
  if (held && !pkt_copy(pkt->first, hl, b, held, 0)) return -1;
  return icmp_quoted_selector(b, held, (pkt->flags & kPktReceived) != 0, sel);
}

int icmp_error_inner_selector(const pkt_desc* pkt, const uint8_t* outer_ip, pkt_selector* sel) {
  return icmp_error_inner_selector_need(pkt, outer_ip, sel) == 0 ? 1 : 0;
}

}  // namespace sievedrv_mod
