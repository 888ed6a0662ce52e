/*
 * Packets are handled as chains whose later segments repeat an IPv4 header, and seg_bytes hides
 * those headers so that lengths, copies, sums and cuts see one continuous datagram. Code that
 * needs contiguous bytes or more room goes through pkt_join, which builds a single segment, and
 * pkt_open_room, which shifts or reallocates it. Both can free the old buffer, so pointers into
 * the packet must be taken again from the returned value. When they fail, the caller still owns
 * the old packet.
 */
#include "core/pkt.h"

#include <algorithm>
#include <cstring>

#include "core/drv.h"
#include "core/cksum.h"

namespace sievedrv_mod {

namespace {

// The bytes a segment adds to the datagram.
const uint8_t* seg_bytes(const pkt_seg* s, bool first, uint32_t* len) {
  if (first) {
    *len = s->ip_len;
    return s->ip();
  }
  const uint32_t h = pkt_seg_header(s);
  *len = s->ip_len - h;
  return s->ip() + h;
}

// The 64-bit sum keeps three large 32-bit fields from wrapping round to a small value that would
// pass.
bool seg_sane(const pkt_seg* s) { return uint64_t(s->headroom) + s->link_len + s->ip_len <= s->size; }

}  // namespace

// RFC 1624: HC' = ~(~HC + ~m + m') for one 16-bit field.
uint32_t pkt_seg_header(const pkt_seg* seg) {
  if (seg->ip_len == 0) return 0;
  const uint32_t h = (seg->ip()[0] & 0x0F) * 4u;
  // A first byte of 0x45 gives 5 * 4 = 20. The clamp keeps the subtraction in seg_bytes from going
  // below zero in a short segment.
  return h > seg->ip_len ? seg->ip_len : h;
}

uint8_t* pkt_alloc(pkt_seg** out, uint32_t headroom, uint32_t link_len, uint32_t ip_len, uint32_t tailroom) {
  *out = nullptr;
  // Padding goes before the link header so that the IPv4 header after it is aligned: headroom 16
  // and link_len 14 become 18 and 14, and the header starts at 32.
  const uint64_t aligned = uint64_t(headroom) + ((4 - link_len % 4) % 4);
  const uint64_t size = aligned + link_len + ip_len + tailroom;
  if (size > 0xFFFFFFFFull - sizeof(pkt_seg)) return nullptr;
  auto* s = static_cast<pkt_seg*>(drv_alloc_tagged(sizeof(pkt_seg) + size, kPktAllocSite));
  if (!s) return nullptr;
  s->next = nullptr;
  s->size = uint32_t(size);
  s->headroom = uint32_t(aligned);
  s->ip_len = ip_len;
  s->link_len = link_len;
  *out = s;
  return s->ip();
}

void pkt_free(pkt_seg* first) {
  while (first) {
    pkt_seg* next = first->next;
    kapi::pool_free(first);
    first = next;
  }
}

uint64_t pkt_length(const pkt_seg* first) {
  uint64_t n = 0;
  for (const pkt_seg* s = first; s; s = s->next) {
    uint32_t len = 0;
    seg_bytes(s, s == first, &len);
    n += len;
  }
  return n;
}

bool pkt_copy(pkt_seg* first, uint32_t offset, void* buf, uint32_t len, int write) {
  if (!first || uint64_t(offset) + len > pkt_length(first)) return false;
  auto* b = static_cast<uint8_t*>(buf);
  uint64_t at = 0;
  for (pkt_seg* s = first; s && len; s = s->next) {
    uint32_t n = 0;
    auto* p = const_cast<uint8_t*>(seg_bytes(s, s == first, &n));
    if (offset < at + n) {
      // Only the first segment touched can have a skip. Afterwards offset has advanced to the
      // start of the next segment.
      const uint32_t skip = uint32_t(offset > at ? offset - at : 0);
      const uint32_t take = n - skip < len ? n - skip : len;
      if (write)
        std::memcpy(p + skip, b, take);
      else
        std::memcpy(b, p + skip, take);
      b += take;
      len -= take;
      offset += take;
    }
    at += n;
  }
  return len == 0;
}

bool pkt_cksum(const pkt_seg* first, uint32_t offset, uint32_t len, uint32_t* sum) {
  *sum = 0;
  if (!first || uint64_t(offset) + len > pkt_length(first)) return false;
  uint64_t total = 0;
  uint64_t at = 0;
  uint64_t done = 0;
  for (const pkt_seg* s = first; s && len; s = s->next) {
    uint32_t n = 0;
    const uint8_t* p = seg_bytes(s, s == first, &n);
    if (offset < at + n) {
      const uint32_t skip = uint32_t(offset > at ? offset - at : 0);
      const uint32_t take = n - skip < len ? n - skip : len;
      const uint8_t* chunk = p + skip;
      // Sum with the pairing that starts at the chunk, then with the pairing of the range.
      uint16_t part = in_cksum_fold(in_cksum_add(chunk, take));
      if (reinterpret_cast<uintptr_t>(chunk) & 1) part = uint16_t(part << 8 | part >> 8);
      // A chunk that starts at an odd place in the range pairs its bytes the other way round.
      // After a first chunk of 3 bytes, the second has its sum swapped before it is added.
      if (done & 1) part = uint16_t(part << 8 | part >> 8);
      total += part;
      done += take;
      len -= take;
      offset += take;
    }
    at += n;
  }
  while (total >> 32) total = (total & 0xFFFFFFFF) + (total >> 32);
  *sum = uint32_t(total);
  return len == 0;
}

// The old chain is freed only on success. The total length field has 16 bits, so both callers here
// refuse more than 0xFFFF bytes beforehand.
pkt_seg* pkt_join(pkt_seg* first, uint32_t logical_len, uint32_t front, uint32_t tail, bool keep_cksum) {
  if (!first || !seg_sane(first) || first->ip_len < 20 || pkt_length(first) < logical_len ||
      logical_len < first->ip_len)
    return nullptr;
  pkt_seg* s = nullptr;
  const uint64_t headroom = uint64_t(first->headroom) + front;
  if (headroom > 0xFFFF0000u) return nullptr;
  if (!pkt_alloc(&s, uint32_t(headroom), first->link_len, logical_len, tail)) return nullptr;
  // pkt_alloc counts as a join site here.
  std::memcpy(s->ip() - s->link_len, first->ip() - first->link_len, first->link_len);
  if (!pkt_copy(first, 0, s->ip(), logical_len, 0)) {
    pkt_free(s);
    return nullptr;
  }
  uint8_t* ip = s->ip();
  const uint16_t old_len = uint16_t(ip[2] << 8 | ip[3]);
  const uint16_t old_frag = uint16_t(ip[6] << 8 | ip[7]);
  const uint16_t new_len = uint16_t(logical_len);
  // The more-fragments bit and the fragment offset are cleared, because the result is one whole
  // datagram.
  const uint16_t new_frag = uint16_t(old_frag & 0xC000);  // DF and the reserved bit stay
  ip[2] = uint8_t(new_len >> 8);
  ip[3] = uint8_t(new_len);
  ip[6] = uint8_t(new_frag >> 8);
  ip[7] = uint8_t(new_frag);
  // The updates build on the stored checksum. With keep_cksum that field stays as it was although
  // two header words changed.
  if (!keep_cksum) {
    ip_cksum_update(ip, old_len, new_len);
    ip_cksum_update(ip, old_frag, new_frag);
  }
  pkt_free(first);
  return s;
}

uint8_t* pkt_pullup(pkt_seg** first, uint32_t len, bool keep_cksum) {
  if (!*first || !(*first)->next) return nullptr;
  const uint64_t total = pkt_length(*first);
  if (total < len || total > 0xFFFF) return nullptr;
  pkt_seg* s = pkt_join(*first, uint32_t(total), 0, 0, keep_cksum);
  if (!s) return nullptr;
  *first = s;
  return s->ip();
}

// Only the segment's ip_len is adjusted, not the length or checksum in the IPv4 header. The opened
// bytes hold leftovers until the caller fills them.
uint8_t* pkt_open_room(pkt_seg** first, uint32_t keep, uint32_t front, int32_t tail) {
  pkt_seg* s = *first;
  if (!s || !seg_sane(s) || keep > s->ip_len) return nullptr;
  if (tail < 0 && uint64_t(-int64_t(tail)) > s->ip_len - keep) return nullptr;
  const int64_t new_ip = int64_t(s->ip_len) + front + tail;
  if (new_ip > 0xFFFFFFF) return nullptr;
  // Headroom counts in whole groups of 4, so 18 bytes offer 16. Opening 20 is then 4 short, and
  // the new buffer grows by 4 and keeps a headroom of 2.
  const int64_t front_short = int64_t(front) - int64_t(s->headroom / 4 * 4);
  const int64_t tail_short = int64_t(s->headroom) + s->link_len + s->ip_len + tail - int64_t(s->size);
  if (front_short <= 0 && tail_short <= 0) {
    if (front) {
      uint8_t* from = s->data() + s->headroom;
      // The link header and the kept bytes move down, while the bytes behind them stay in place.
      // The ranges may overlap, hence memmove.
      std::memmove(from - front, from, s->link_len + keep);
      s->headroom -= front;
    }
    s->ip_len = uint32_t(new_ip);
    return s->ip();
  }
  const int64_t grow = (front_short > 0 ? front_short : 0) + (tail_short > 0 ? tail_short : 0);
  const int64_t size = int64_t(s->size) + grow;
  const int64_t headroom = int64_t(s->headroom) - front + (front_short > 0 ? front_short : 0);
  auto* n = static_cast<pkt_seg*>(drv_alloc_tagged(sizeof(pkt_seg) + uint64_t(size), kPktJoinSite));
  if (!n) return nullptr;
  n->next = s->next;
  n->size = uint32_t(size);
  n->headroom = uint32_t(headroom);
  n->link_len = s->link_len;
  n->ip_len = uint32_t(new_ip);
  std::memcpy(n->data() + n->headroom, s->data() + s->headroom, s->link_len + keep);
  // A negative tail shortens what is copied, and a positive one adds bytes at the end that are not
  // set.
  const int64_t rest = std::min<int64_t>(int64_t(s->ip_len) - keep, new_ip - keep - front);
  if (rest > 0) std::memcpy(n->ip() + keep + front, s->ip() + keep, size_t(rest));
  kapi::pool_free(s);
  *first = n;
  return n->ip();
}

uint8_t* pkt_make_room(pkt_seg** first, uint32_t keep, int32_t front, int32_t tail, bool keep_cksum) {
  if (!*first) return nullptr;
  if ((*first)->next) {
    const uint64_t total = pkt_length(*first);
    if (total > 0xFFFF) return nullptr;
    // The requested room is reserved while joining, so the step below can often work in place. If
    // that step fails, *first already holds the joined packet.
    pkt_seg* s =
        pkt_join(*first, uint32_t(total), front > 0 ? uint32_t(front) : 0, tail > 0 ? uint32_t(tail) : 0, keep_cksum);
    if (!s) return nullptr;
    *first = s;
  }
  // A negative tail alone still cuts the packet.
  if (front <= 0 && tail == 0) return (*first)->ip();
  return pkt_open_room(first, keep, front > 0 ? uint32_t(front) : 0, tail);
}

pkt_seg* pkt_trim(pkt_seg* first, uint32_t new_len) {
  if (!first || new_len > pkt_length(first)) return nullptr;
  uint64_t at = 0;
  pkt_seg* s = first;
  for (;;) {
    uint32_t n = 0;
    seg_bytes(s, s == first, &n);
    // The first segment that reaches new_len is the last one kept, so a cut exactly at a boundary
    // leaves no empty segment behind it.
    if (at + n >= new_len || !s->next) {
      const uint32_t header = s == first ? 0 : pkt_seg_header(s);
      // A later segment keeps its own header: with 100 bytes before it and a 20-byte header, a cut
      // to 130 gives it an ip_len of 50.
      s->ip_len = header + uint32_t(new_len - at);
      pkt_free(s->next);
      s->next = nullptr;
      return s;
    }
    at += n;
    s = s->next;
  }
}

}  // namespace sievedrv_mod
