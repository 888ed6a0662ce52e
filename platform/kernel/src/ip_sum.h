#pragma once
// The Internet checksum pieces the port needs for packets it rebuilds: an IPv4 header's checksum and the TCP/UDP
// pseudo-header's sum.
#include <cstdint>

#include <wire/bytes.h>

namespace kapi {

inline uint32_t ip_sum_add(const uint8_t* p, uint32_t n, uint32_t sum = 0) {
  for (uint32_t i = 0; i + 1 < n; i += 2) sum += wire::load_be16(p + i);
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}

inline uint16_t ip_sum_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

// The checksum of an IPv4 header whose checksum field is zero.
inline uint16_t header_sum(const uint8_t* h, uint32_t n) { return uint16_t(~ip_sum_fold(ip_sum_add(h, n))); }

// The folded pseudo-header sum (addresses, protocol, transport length) of an IPv4 packet: what a transport checksum
// field holds while the rest is still to be added by whoever finishes it.
inline uint16_t pseudo_sum(const uint8_t* ip, uint32_t transport_length) {
  return ip_sum_fold(ip_sum_add(ip + 12, 8) + ip[9] + transport_length);
}

}  // namespace kapi
