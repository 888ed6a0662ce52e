#pragma once
// LZS (ANSI X3.241) for IPcomp, one datagram at a time. The compressor keeps its hash chains across packets and
// moves its absolute position on by a whole history per packet, so earlier packets' entries fall out of the window
// without clearing the table.
#include <cstdint>

namespace sievedrv_mod {

inline constexpr uint32_t kLzsHistory = 2048;
inline constexpr uint32_t kLzsMaxOffset = kLzsHistory - 1;
inline constexpr uint32_t kLzsNice = 2047;
inline constexpr uint32_t kLzsChain = 128;

struct lzs_compressor {
  uint8_t history[2 * kLzsHistory];  // the ring and its mirror, so a match reads without wrapping
  uint32_t heads[256];               // absolute position of the latest pair of each hash
  uint32_t chain[kLzsHistory];       // the previous pair of the same hash, by position mod 2048
  uint32_t pos;                      // absolute position of the next input byte
  uint32_t valid;                    // history bytes that belong to this packet, at most 2047
};

struct lzs_decompressor {
  uint8_t history[kLzsHistory];
};

// Both return ZPStatus values. *len holds the output room on entry and the produced length on return.
// Compress: 1 with the length, which always leaves at least one byte of the room unused; 7 with 0 when it does not.
int32_t lzs_compress(lzs_compressor* st, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* len);
// Decompress: 1 with the length; 7 with the length needed when the room is short; 10 with 0 for a bad stream (an
// offset reaching before the packet's first byte, a length past 16 bits). A stream without its end marker gives
// what its whole tokens decoded to.
int32_t lzs_decompress(lzs_decompressor* st, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* len);

}  // namespace sievedrv_mod
