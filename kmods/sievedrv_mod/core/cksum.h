#pragma once
// The Internet checksum (RFC 1071) in one place: partial sums in memory order, the full checksum of a header or
// message, the TCP/UDP checksum over the pseudo-header, and the incremental update when words change (RFC 1624).
#include <cstddef>
#include <cstdint>

namespace sievedrv_mod {

// Unfolded sum of the buffer's 16-bit words as they lie in memory (RFC 1071); a last odd byte counts as a
// low byte. From an odd address the result is the byte-swapped partial sum, as RFC 1071 describes.
uint32_t in_cksum_add(const void* buf, size_t len);
// Folds an unfolded sum to 16 bits.
uint16_t in_cksum_fold(uint64_t sum);
// The checksum of `length` bytes as a number, to store big-endian (an IPv4 header with its field zeroed, an
// ICMP message).
uint16_t inet_cksum(const uint8_t* data, uint32_t length);
// Transport checksum of a contiguous IPv4 packet: the pseudo-header and the len transport bytes at ip + h, with
// the checksum field already zeroed. Returned ready to store in memory order.
uint16_t transport_cksum(const uint8_t* ip, uint32_t h, uint32_t len);
// The checksum `ck` (as a number) after one 16-bit word changed from `from` to `to`.
uint16_t cksum_update16(uint16_t ck, uint16_t from, uint16_t to);
// The same after the 32-bit word at `from` became the one at `to` (both as they lie in the packet).
uint16_t cksum_update32(uint16_t ck, const uint8_t* from, const uint8_t* to);
// Updates the IPv4 header checksum at ip + 10 for one 16-bit header word that changed; the words in host order.
void ip_cksum_update(uint8_t* ip, uint16_t old_word, uint16_t new_word);

}  // namespace sievedrv_mod
