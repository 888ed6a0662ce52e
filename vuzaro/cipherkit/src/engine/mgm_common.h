// Shared by the MGM engines: the counter steps and the portable multiplication in
// GF(2^64) and GF(2^128) (bit i of the big-endian number is the coefficient of x^i).
#pragma once

#include <cstdint>

#include "bytes.h"

namespace cipherkit {

// Adds k to one half of an n-byte counter, modulo 2^(4n) with no carry into the other half.
// incr_l: the first n/2 bytes; incr_r: the last n/2 bytes.
inline void mgm_counter_add(uint8_t* c, int n, bool left, uint64_t k) {
  uint8_t* half = left ? c : c + n / 2;
  if (n == 16) {
    store_be64(half, load_be64(half) + k);
  } else {
    store_be32(half, static_cast<uint32_t>(load_be32(half) + k));
  }
}

// a (x) b modulo x^64 + x^4 + x^3 + x + 1, shift and add.
inline uint64_t gf64_mul_bitwise(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i) {
    r ^= (0 - (b & 1)) & a;
    b >>= 1;
    a = (a << 1) ^ ((0 - (a >> 63)) & 0x1B);
  }
  return r;
}

// (ah:al) (x) (bh:bl) modulo x^128 + x^7 + x^2 + x + 1, shift and add; result in rh:rl.
inline void gf128_mul_bitwise(uint64_t ah, uint64_t al, uint64_t bh, uint64_t bl, uint64_t& rh, uint64_t& rl) {
  rh = rl = 0;
  for (int i = 0; i < 128; ++i) {
    const uint64_t bit = i < 64 ? (bl >> i) & 1 : (bh >> (i - 64)) & 1;
    rh ^= (0 - bit) & ah;
    rl ^= (0 - bit) & al;
    const uint64_t top = ah >> 63;
    ah = ah << 1 | al >> 63;
    al = (al << 1) ^ ((0 - top) & 0x87);
  }
}

}  // namespace cipherkit
