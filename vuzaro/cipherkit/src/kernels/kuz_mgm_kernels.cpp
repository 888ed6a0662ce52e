// Kuznyechik kernels of the vector MGM engine: LS by the sixteen 16-byte lookup tables on SSE2 (every
// x86-64), eight blocks side by side; the multiplying kernels use PCLMULQDQ and are reached only at
// level 2 and above.
#include <cipherkit/kuznyechik.h>
#include <cipherkit/mgm_kernels.h>

#include <cstddef>
#include <cstring>

#include "../engine/mgm_common.h"
#include "gf128_clmul.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define KUZ_CLMUL_TARGET __attribute__((target("sse4.1,ssse3,pclmul")))
#endif

using namespace cipherkit;

namespace {

#if defined(__x86_64__)

// Offsets into the LS tables: table j starts at byte 4096 j, entry b at 16 b.
constexpr uint32_t kTableBytes = 256 * 16;
static_assert(offsetof(KuznyechikTables, ls) % 16 == 0, "LS entries must stay 16-byte aligned");

inline __m128i entry(int table, uint32_t offset) {
  const uint8_t* base = &kuz_tables.ls[0][0][0];
  return _mm_load_si128(reinterpret_cast<const __m128i*>(base + table * kTableBytes + offset));
}

// LS of one state. The even and odd bytes are spread into 16-bit lanes already multiplied by the entry
// size, so every table offset is one 16-bit move out of a general register.
inline __m128i ls(__m128i x) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  const __m128i even = _mm_slli_epi16(_mm_and_si128(x, low), 4);
  const __m128i odd = _mm_srli_epi16(_mm_andnot_si128(low, x), 4);
  const uint64_t e0 = static_cast<uint64_t>(_mm_cvtsi128_si64(even));
  const uint64_t o0 = static_cast<uint64_t>(_mm_cvtsi128_si64(odd));
  const uint64_t e1 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(even, even)));
  const uint64_t o1 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(odd, odd)));
  // Four running sums keep the XOR chain of one state short (single blocks wait on it).
  __m128i a = entry(0, static_cast<uint16_t>(e0));
  __m128i b = entry(1, static_cast<uint16_t>(o0));
  __m128i c = entry(8, static_cast<uint16_t>(e1));
  __m128i d = entry(9, static_cast<uint16_t>(o1));
  a = _mm_xor_si128(a, entry(2, static_cast<uint16_t>(e0 >> 16)));
  b = _mm_xor_si128(b, entry(3, static_cast<uint16_t>(o0 >> 16)));
  c = _mm_xor_si128(c, entry(10, static_cast<uint16_t>(e1 >> 16)));
  d = _mm_xor_si128(d, entry(11, static_cast<uint16_t>(o1 >> 16)));
  a = _mm_xor_si128(a, entry(4, static_cast<uint16_t>(e0 >> 32)));
  b = _mm_xor_si128(b, entry(5, static_cast<uint16_t>(o0 >> 32)));
  c = _mm_xor_si128(c, entry(12, static_cast<uint16_t>(e1 >> 32)));
  d = _mm_xor_si128(d, entry(13, static_cast<uint16_t>(o1 >> 32)));
  a = _mm_xor_si128(a, entry(6, static_cast<uint16_t>(e0 >> 48)));
  b = _mm_xor_si128(b, entry(7, static_cast<uint16_t>(o0 >> 48)));
  c = _mm_xor_si128(c, entry(14, static_cast<uint16_t>(e1 >> 48)));
  d = _mm_xor_si128(d, entry(15, static_cast<uint16_t>(o1 >> 48)));
  return _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
}

inline __m128i round_key(const uint8_t* keys, const uint8_t* masks, int i, __m128i x) {
  // Two XORs: the plain round key is never formed.
  x = _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 16 * i)));
  return _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks + 16 * i)));
}

// Rounds first..9 and the closing key on n states side by side (n <= 8); the independent lookups of the
// states overlap in the processor.
template <int n>
inline void rounds(const uint8_t* keys, const uint8_t* masks, int first, __m128i* s) {
  for (int i = first; i < 9; ++i) {
#pragma GCC unroll 8
    for (int k = 0; k < n; ++k) s[k] = ls(round_key(keys, masks, i, s[k]));
  }
#pragma GCC unroll 8
  for (int k = 0; k < n; ++k) s[k] = round_key(keys, masks, 9, s[k]);
}

// n blocks in place (n <= 8).
template <int n>
inline void encrypt_n(const uint8_t* keys, const uint8_t* masks, uint8_t* data) {
  __m128i s[n];
#pragma GCC unroll 8
  for (int k = 0; k < n; ++k) s[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k));
  rounds<n>(keys, masks, 0, s);
#pragma GCC unroll 8
  for (int k = 0; k < n; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(data + 16 * k), s[k]);
}

// The eight states E(c + j), j = base..base+7, of a counter whose other half is fixed. The fixed half's
// first-round lookups are made once per call (fixed); the varying half v is a native integer, its
// round-key halves ks and km are read little-endian (the block's bytes in order), and its bytes are
// looked up from the least significant end.
template <bool kLeft>
struct CounterFirstRound {
  __m128i fixed;
  uint64_t ks, km;

  CounterFirstRound(const uint8_t* keys, const uint8_t* masks, const uint8_t c[16]) {
    const __m128i x = round_key(keys, masks, 0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
    alignas(16) uint8_t b[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(b), x);
    const int other = kLeft ? 8 : 0;
    fixed = _mm_setzero_si128();
    for (int j = 0; j < 8; ++j) fixed = _mm_xor_si128(fixed, entry(other + j, uint32_t{b[other + j]} << 4));
    const int half = kLeft ? 0 : 8;
    std::memcpy(&ks, keys + half, 8);
    std::memcpy(&km, masks + half, 8);
  }

  // LS(c' ^ K1) where c' has the varying half v.
  __m128i state(uint64_t v) const {
    uint64_t w = __builtin_bswap64(v);
    w ^= ks;
    w ^= km;
    const int half = kLeft ? 0 : 8;
    __m128i a = _mm_xor_si128(fixed, entry(half, static_cast<uint32_t>(w << 4) & 0xFF0));
    __m128i b = entry(half + 1, static_cast<uint32_t>(w >> 4) & 0xFF0);
    a = _mm_xor_si128(a, entry(half + 2, static_cast<uint32_t>(w >> 12) & 0xFF0));
    b = _mm_xor_si128(b, entry(half + 3, static_cast<uint32_t>(w >> 20) & 0xFF0));
    a = _mm_xor_si128(a, entry(half + 4, static_cast<uint32_t>(w >> 28) & 0xFF0));
    b = _mm_xor_si128(b, entry(half + 5, static_cast<uint32_t>(w >> 36) & 0xFF0));
    a = _mm_xor_si128(a, entry(half + 6, static_cast<uint32_t>(w >> 44) & 0xFF0));
    b = _mm_xor_si128(b, entry(half + 7, static_cast<uint32_t>(w >> 52) & 0xFF0));
    return _mm_xor_si128(a, b);
  }

  void group(const uint8_t* keys, const uint8_t* masks, uint64_t v, __m128i s[8]) const {
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) s[k] = state(v + static_cast<uint64_t>(k));
    rounds<8>(keys, masks, 1, s);
  }
};

KUZ_CLMUL_TARGET inline __m128i load_rev(const uint8_t* p) {
  return gf128_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

#endif

}  // namespace

#if defined(__x86_64__)

void kuz_vec_encrypt_block(uint8_t block[16], const uint8_t* keys) { encrypt_n<1>(keys, keys + 160, block); }

void kuz_vec_encrypt_blocks(uint8_t* data, uint32_t blocks, const uint8_t* keys) {
  const uint8_t* masks = keys + 160;
  for (; blocks >= 8; blocks -= 8, data += 128) encrypt_n<8>(keys, masks, data);
  if (blocks >= 4) {
    encrypt_n<4>(keys, masks, data);
    blocks -= 4;
    data += 64;
  }
  switch (blocks) {
    case 3:
      encrypt_n<3>(keys, masks, data);
      break;
    case 2:
      encrypt_n<2>(keys, masks, data);
      break;
    case 1:
      encrypt_n<1>(keys, masks, data);
      break;
    default:
      break;
  }
}

void kuz_encrypt_x8(const uint8_t* round_keys, const uint8_t* masks, uint8_t* data, uint32_t groups) {
  for (uint32_t g = 0; g < groups; ++g) encrypt_n<8>(round_keys, masks, data + 128 * g);
}

void kuz_ctr_x8(const KuznMgmContext* ctx, uint8_t y[16], uint8_t* data, uint32_t groups) {
  const CounterFirstRound<false> first(ctx->round_keys, ctx->masks, y);
  uint64_t v = load_be64(y + 8);
  for (uint32_t g = 0; g < groups; ++g, data += 128, v += 8) {
    __m128i s[8];
    first.group(ctx->round_keys, ctx->masks, v, s);
    for (int k = 0; k < 8; ++k) {
      __m128i* d = reinterpret_cast<__m128i*>(data + 16 * k);
      _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), s[k]));
    }
  }
  store_be64(y + 8, v);
}

KUZ_CLMUL_TARGET void kuz_mgm_mac_x8(KuznMgmContext* ctx, uint8_t z[16], const uint8_t* data, uint32_t groups) {
  const CounterFirstRound<true> first(ctx->round_keys, ctx->masks, z);
  uint64_t v = load_be64(z);
  for (uint32_t g = 0; g < groups; ++g, data += 128, v += 8) {
    __m128i h[8];
    first.group(ctx->round_keys, ctx->masks, v, h);
    // The eight products are summed unreduced and reduced once: reduction is linear.
    Wide acc = clmul128(gf128_reverse(h[0]), load_rev(data));
    for (int k = 1; k < 8; ++k) {
      const Wide p = clmul128(gf128_reverse(h[k]), load_rev(data + 16 * k));
      acc.lo = _mm_xor_si128(acc.lo, p.lo);
      acc.hi = _mm_xor_si128(acc.hi, p.hi);
    }
    gf128_xor_into(ctx->sum, reduce(acc));
  }
  store_be64(z, v);
}

KUZ_CLMUL_TARGET void mgm_gf128_mul_acc(uint8_t acc[16], const uint8_t x[16], const uint8_t y[16]) {
  gf128_xor_into(acc, reduce(clmul128(load_rev(x), load_rev(y))));
}

#endif

void mgm_gf128_mul_acc_bitwise(uint8_t acc[16], const uint8_t x[16], const uint8_t y[16]) {
  uint64_t rh, rl;
  gf128_mul_bitwise(load_be64(x), load_be64(x + 8), load_be64(y), load_be64(y + 8), rh, rl);
  store_be64(acc, load_be64(acc) ^ rh);
  store_be64(acc + 8, load_be64(acc + 8) ^ rl);
}
