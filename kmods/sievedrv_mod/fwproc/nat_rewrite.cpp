// The NAT address rewrite of IPv4 packets with its checksum repairs.
#include "fwproc/nat_rewrite.h"

#include <wire/bytes.h>

#include <cstring>

#include "core/cksum.h"

namespace sievedrv_mod {

namespace {

// Rewrites the address at `at` (12 or 16) of an IPv4 header and its header checksum.
void rewrite_header(uint8_t* ip, uint32_t at, const uint8_t* addr) {
  wire::store_be16(ip + 10, cksum_update32(wire::load_be16(ip + 10), ip + at, addr));
  std::memcpy(ip + at, addr, 4);
}

bool read_at(pkt_desc* d, uint32_t off, void* buf, uint32_t len) { return pkt_copy(d->first, off, buf, len, 0); }
bool write_at(pkt_desc* d, uint32_t off, const void* buf, uint32_t len) {
  return pkt_copy(d->first, off, const_cast<void*>(buf), len, 1);
}

// The transport checksum over the pseudo-header follows the address.
bool fix_transport(pkt_desc* d, uint32_t hl, uint8_t proto, const uint8_t* old_addr, const uint8_t* addr) {
  uint32_t at;
  if (proto == 6)
    at = hl + 16;
  else if (proto == 17)
    at = hl + 6;
  else
    return true;
  uint8_t ck[2];
  if (!read_at(d, at, ck, 2)) return false;
  // A UDP datagram without a checksum keeps none.
  if (proto == 17 && ck[0] == 0 && ck[1] == 0) return true;
  uint16_t v = cksum_update32(wire::load_be16(ck), old_addr, addr);
  if (proto == 17 && v == 0) v = 0xFFFF;
  wire::store_be16(ck, v);
  return write_at(d, at, ck, 2);
}

// The packet quoted in an ICMP error went the other way: its mirrored address changes too, with the quoted
// header's checksum, the quoted UDP checksum when it is there, and the ICMP checksum over all of it.
bool fix_icmp_error(pkt_desc* d, uint32_t hl, bool inbound, const uint8_t* old_addr, const uint8_t* addr) {
  uint8_t icmp[4];
  if (!read_at(d, hl, icmp, 4)) return false;
  const uint8_t type = icmp[0];
  if (type != 3 && type != 4 && type != 5 && type != 11 && type != 12) return true;
  uint8_t q[60];
  if (!read_at(d, hl + 8, q, 20)) return true;
  const uint32_t qhl = (q[0] & 0x0F) * 4u;
  if (qhl < 20 || !read_at(d, hl + 8, q, qhl)) return true;
  const uint32_t qat = inbound ? 12 : 16;
  if (std::memcmp(q + qat, old_addr, 4) != 0) return true;
  uint16_t ick = wire::load_be16(icmp + 2);
  // The quoted header: the address and its checksum both change inside the ICMP payload.
  uint8_t old_qck[2] = {q[10], q[11]};
  rewrite_header(q, qat, addr);
  ick = cksum_update32(ick, old_addr, addr);
  {
    uint8_t a[4] = {old_qck[0], old_qck[1], 0, 0}, b[4] = {q[10], q[11], 0, 0};
    ick = cksum_update32(ick, a, b);
  }
  if (!write_at(d, hl + 8, q, qhl)) return false;
  const uint8_t qproto = q[9];
  const bool whole = (wire::load_be16(q + 6) & 0x1FFF) == 0;
  uint8_t uck[2];
  if (qproto == 17 && whole && read_at(d, hl + 8 + qhl + 6, uck, 2) && (uck[0] | uck[1])) {
    uint16_t v = cksum_update32(wire::load_be16(uck), old_addr, addr);
    if (v == 0) v = 0xFFFF;
    uint8_t nu[2];
    wire::store_be16(nu, v);
    uint8_t a[4] = {uck[0], uck[1], 0, 0}, b[4] = {nu[0], nu[1], 0, 0};
    ick = cksum_update32(ick, a, b);
    if (!write_at(d, hl + 8 + qhl + 6, nu, 2)) return false;
  }
  wire::store_be16(icmp + 2, ick);
  return write_at(d, hl + 2, icmp + 2, 2);
}

}  // namespace

int nat_rewrite_ipv4_addr(pkt_desc* d, uint8_t* ip, uint32_t addr_net) {
  if (!d || !d->first || !ip) return 0;
  const uint32_t hl = (ip[0] & 0x0F) * 4u;
  if (hl < 20 || d->first->ip_len < hl) return 0;
  const bool inbound = (d->flags & kPktReceived) != 0;
  const uint32_t at = inbound ? 16 : 12;
  uint8_t addr[4], old_addr[4];
  std::memcpy(addr, &addr_net, 4);
  std::memcpy(old_addr, ip + at, 4);
  const uint16_t frag = wire::load_be16(ip + 6);
  if ((frag & 0x1FFF) == 0) {
    const uint8_t proto = ip[9];
    if (proto == 1) {
      if (!fix_icmp_error(d, hl, inbound, old_addr, addr)) return 0;
    } else if (!fix_transport(d, hl, proto, old_addr, addr)) {
      return 0;
    }
  }
  rewrite_header(ip, at, addr);
  // Every further fragment of the chain carries its own header.
  for (pkt_seg* s = d->first->next; s; s = s->next) {
    if (s->ip_len < 20) return 0;
    rewrite_header(s->ip(), at, addr);
  }
  return 1;
}

}  // namespace sievedrv_mod
