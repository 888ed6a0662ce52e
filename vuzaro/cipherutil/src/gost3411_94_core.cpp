#include "gost3411_94_core.h"

#include <cstring>

#include <wire/bytes.h>

namespace cipherutil_detail {

const Gost94Sbox kGost94VuzaroProSbox = {
    0x1, 0x3, 0xA, 0x9, 0x5, 0xB, 0x4, 0xF, 0x8, 0x6, 0x7, 0xE, 0xD, 0x0, 0x2, 0xC,  // k8
    0xD, 0xE, 0x4, 0x1, 0x7, 0x0, 0x5, 0xA, 0x3, 0xC, 0x8, 0xF, 0x6, 0x2, 0x9, 0xB,  // k7
    0x7, 0x6, 0x2, 0x4, 0xD, 0x9, 0xF, 0x0, 0xA, 0x1, 0x5, 0xB, 0x8, 0xE, 0xC, 0x3,  // k6
    0x7, 0x6, 0x4, 0xB, 0x9, 0xC, 0x2, 0xA, 0x1, 0x8, 0x0, 0xE, 0xF, 0xD, 0x3, 0x5,  // k5
    0x4, 0xA, 0x7, 0xC, 0x0, 0xF, 0x2, 0x8, 0xE, 0x1, 0x6, 0x5, 0xD, 0xB, 0x9, 0x3,  // k4
    0x7, 0xF, 0xC, 0xE, 0x9, 0x4, 0x1, 0x0, 0x3, 0xB, 0x5, 0x2, 0x6, 0xA, 0x8, 0xD,  // k3
    0x5, 0xF, 0x4, 0x0, 0x2, 0xD, 0xB, 0x9, 0x1, 0x7, 0x6, 0x3, 0xC, 0xE, 0xA, 0x8,  // k2
    0xA, 0x4, 0x5, 0x6, 0x8, 0x1, 0x3, 0x7, 0xD, 0xC, 0xE, 0x0, 0x9, 0x2, 0xB, 0xF,  // k1
};

namespace {

// The constant C3 of the key generation, least significant byte first (C2 = C4 = 0).
constexpr uint8_t kC3[32] = {
    0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00,
    0x00, 0xff, 0xff, 0x00, 0xff, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0xff,
};

inline uint32_t roundFunction(uint32_t x, const Gost94Tables t) {
  return t[0][x >> 24] | t[1][(x >> 16) & 0xff] | t[2][(x >> 8) & 0xff] | t[3][x & 0xff];
}

// GOST 28147-89 encryption of one 8-byte block in simple replacement mode.
void encryptBlock(const uint8_t key[32], const uint8_t in[8], uint8_t out[8], const Gost94Tables t) {
  uint32_t k[8];
  for (int i = 0; i < 8; ++i) {
    k[i] = wire::load_le32(key + 4 * i);
  }
  uint32_t n1 = wire::load_le32(in);
  uint32_t n2 = wire::load_le32(in + 4);
  // 24 rounds with k0..k7 forward, then 8 with k7..k0; halves swap by naming.
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 8; i += 2) {
      n2 ^= roundFunction(n1 + k[i], t);
      n1 ^= roundFunction(n2 + k[i + 1], t);
    }
  }
  for (int i = 7; i > 0; i -= 2) {
    n2 ^= roundFunction(n1 + k[i], t);
    n1 ^= roundFunction(n2 + k[i - 1], t);
  }
  wire::store_le32(out, n2);
  wire::store_le32(out + 4, n1);
}

// A(y4|y3|y2|y1) = (y1 ^ y2)|y4|y3|y2 on 64-bit pieces, y1 the least significant.
void transformA(uint8_t y[32]) {
  uint8_t top[8];
  for (int i = 0; i < 8; ++i) {
    top[i] = y[i] ^ y[8 + i];
  }
  std::memmove(y, y + 8, 24);
  std::memcpy(y + 24, top, 8);
}

// P: byte i + 4k of the key is byte 8i + k of the input.
void transformP(const uint8_t w[32], uint8_t key[32]) {
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 8; ++k) {
      key[i + 4 * k] = w[8 * i + k];
    }
  }
}

// The output transform psi^61(H ^ psi(M ^ psi^12(S))) on 16-bit pieces. One psi drops the lowest
// piece and appends y1^y2^y3^y4^y13^y16 on top, so the pieces are kept in a sliding window.
void outputTransform(const uint8_t s[32], const uint8_t m[32], uint8_t h[32]) {
  uint16_t w[16 + 74];
  size_t base = 0;
  for (int i = 0; i < 16; ++i) {
    w[i] = uint16_t(s[2 * i] | s[2 * i + 1] << 8);
  }
  auto psi = [&](int times) {
    for (int i = 0; i < times; ++i, ++base) {
      w[base + 16] = w[base] ^ w[base + 1] ^ w[base + 2] ^ w[base + 3] ^ w[base + 12] ^ w[base + 15];
    }
  };
  auto mix = [&](const uint8_t x[32]) {
    for (int i = 0; i < 16; ++i) {
      w[base + i] ^= uint16_t(x[2 * i] | x[2 * i + 1] << 8);
    }
  };
  psi(12);
  mix(m);
  psi(1);
  mix(h);
  psi(61);
  for (int i = 0; i < 16; ++i) {
    h[2 * i] = uint8_t(w[base + i]);
    h[2 * i + 1] = uint8_t(w[base + i] >> 8);
  }
}

}  // namespace

void gost94ExpandSbox(const Gost94Sbox sbox, Gost94Tables tables) {
  for (int t = 0; t < 4; ++t) {
    const uint8_t* high = sbox + 16 * (2 * t);     // row k(8-2t)
    const uint8_t* low = sbox + 16 * (2 * t + 1);  // row k(7-2t)
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t byte = uint32_t(high[i >> 4]) << 4 | low[i & 0x0f];
      const uint32_t word = byte << (8 * (3 - t));
      tables[t][i] = (word << 11) | (word >> 21);
    }
  }
}

void gost94Step(uint8_t h[32], const uint8_t m[32], const Gost94Tables tables) {
  uint8_t u[32], v[32], w[32], key[32], s[32];
  std::memcpy(u, h, 32);
  std::memcpy(v, m, 32);
  for (int j = 0; j < 4; ++j) {
    if (j > 0) {
      transformA(u);
      if (j == 2) {
        for (int i = 0; i < 32; ++i) {
          u[i] ^= kC3[i];
        }
      }
      transformA(v);
      transformA(v);
    }
    for (int i = 0; i < 32; ++i) {
      w[i] = u[i] ^ v[i];
    }
    transformP(w, key);
    encryptBlock(key, h + 8 * j, s + 8 * j, tables);
  }
  outputTransform(s, m, h);
}

void gost94Add(uint8_t sum[32], const uint8_t m[32]) {
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    carry += unsigned(sum[i]) + m[i];
    sum[i] = uint8_t(carry);
    carry >>= 8;
  }
}

void gost94Finish(const uint8_t h[32], const uint8_t sigma[32], uint64_t byteCount, const uint8_t* pending,
                  uint32_t pendingLen, const Gost94Tables tables, uint8_t out[32]) {
  uint8_t hh[32], ss[32];
  std::memcpy(hh, h, 32);
  std::memcpy(ss, sigma, 32);
  if (pendingLen > 0) {
    uint8_t block[32] = {};
    std::memcpy(block, pending, pendingLen);
    gost94Step(hh, block, tables);
    gost94Add(ss, block);
    byteCount += pendingLen;
  }
  // The length in bits as a 256-bit number (bytes * 8 can exceed 64 bits).
  uint8_t length[32] = {};
  for (int i = 0; i < 8; ++i) {
    length[i] = uint8_t(byteCount << 3 >> (8 * i));
  }
  length[8] = uint8_t(byteCount >> 61);
  gost94Step(hh, length, tables);
  gost94Step(hh, ss, tables);
  std::memcpy(out, hh, 32);
}

}  // namespace cipherutil_detail
