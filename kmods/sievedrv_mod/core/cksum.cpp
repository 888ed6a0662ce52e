/*
 * Sums are gathered wide and folded late: in_cksum_add returns a 32-bit partial sum in memory
 * order, partial sums can be added together, and in_cksum_fold brings the total to 16 bits before
 * it is complemented. The update functions skip the data and work from the old checksum and the
 * changed words alone, so they need a correct checksum to start from.
 */
#include "core/cksum.h"

#include <wire/bytes.h>

#include <cstring>

namespace sievedrv_mod {

// One addition is not enough, since it can carry again: 0x1FFFF gives 0x10000, and only the second
// round gives 1.
uint16_t in_cksum_fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

uint32_t in_cksum_add(const void* buf, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  if (len == 0) return 0;
  uint64_t sum = 0;
  // The first byte goes into the high half so that the rest can be read from an even address.
  if (reinterpret_cast<uintptr_t>(p) & 1) {
    sum += uint32_t(p[0]) << 8;
    ++p;
    --len;
  }
  // 32 bytes a round in 32-bit words: 2^16 = 1 modulo 0xFFFF, so the fold is the same as for 16-bit words.
  while (len >= 32) {
    uint32_t w[8];
    std::memcpy(w, p, 32);
    sum += uint64_t(w[0]) + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
    p += 32;
    len -= 32;
  }
  while (len >= 2) {
    sum += uint32_t(p[0]) | uint32_t(p[1]) << 8;
    p += 2;
    len -= 2;
  }
  if (len) sum += p[0];
  while (sum >> 32) sum = (sum & 0xFFFFFFFF) + (sum >> 32);
  return uint32_t(sum);
}

uint16_t inet_cksum(const uint8_t* data, uint32_t length) {
  uint16_t sum = in_cksum_fold(in_cksum_add(data, length));
  // The partial sum from an odd address comes byte-swapped.
  if (reinterpret_cast<uintptr_t>(data) & 1) sum = uint16_t(sum << 8 | sum >> 8);
  uint8_t bytes[2];
  std::memcpy(bytes, &sum, 2);
  return uint16_t(~wire::load_be16(bytes));
}

uint16_t transport_cksum(const uint8_t* ip, uint32_t h, uint32_t len) {
  uint64_t sum = in_cksum_add(ip + 12, 8);
  const uint8_t pseudo[4] = {0, ip[9], uint8_t(len >> 8), uint8_t(len)};
  sum += in_cksum_add(pseudo, 4);
  sum += in_cksum_add(ip + h, len);
  return uint16_t(~in_cksum_fold(sum));
}

// With ck 0xFFF0 and a word going from 0x0054 to 0x0064, the sum is 0x000F + 0xFFAB + 0x0064 =
// 0x1001E, which folds to 0x001F and gives 0xFFE0.
uint16_t cksum_update16(uint16_t ck, uint16_t from, uint16_t to) {
  // HC' = ~(~HC + ~m + m')
  return uint16_t(~in_cksum_fold(uint32_t(uint16_t(~ck)) + uint16_t(~from) + to));
}

uint16_t cksum_update32(uint16_t ck, const uint8_t* from, const uint8_t* to) {
  const uint32_t sum = uint32_t(uint16_t(~ck)) + uint16_t(~wire::load_be16(from)) + wire::load_be16(to) +
                       uint16_t(~wire::load_be16(from + 2)) + wire::load_be16(to + 2);
  return uint16_t(~in_cksum_fold(sum));
}

void ip_cksum_update(uint8_t* ip, uint16_t old_word, uint16_t new_word) {
  wire::store_be16(ip + 10, cksum_update16(wire::load_be16(ip + 10), old_word, new_word));
}

}  // namespace sievedrv_mod
