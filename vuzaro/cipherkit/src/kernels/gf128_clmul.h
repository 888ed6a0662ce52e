// Carry-less multiplication in MGM's GF(2^128) on 128-bit registers, shared by the Kuznyechik kernels.
// Values are native little-endian integers (the big-endian blocks byte-reversed): bit i is the
// coefficient of x^i, no bit reflection. Internal linkage: each including file compiles its own copy.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#define GF128_CLMUL_TARGET __attribute__((target("sse4.1,ssse3,pclmul")))

namespace {

struct Wide {
  __m128i lo, hi;
};

// The 256-bit carry-less product of two 128-bit values (native order).
GF128_CLMUL_TARGET inline Wide clmul128(__m128i a, __m128i b) {
  const __m128i t0 = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i t3 = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i t1 = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  return {_mm_xor_si128(t0, _mm_slli_si128(t1, 8)), _mm_xor_si128(t3, _mm_srli_si128(t1, 8))};
}

// Reduction modulo x^128 + x^7 + x^2 + x + 1: the high half h folds in as h * (1 + x + x^2 + x^7); the
// bits that pushes past x^127 fold in once more (they fit in 14 bits, so no third round).
GF128_CLMUL_TARGET inline __m128i reduce(Wide p) {
  const uint64_t hh = static_cast<uint64_t>(_mm_extract_epi64(p.hi, 1));
  uint64_t hl = static_cast<uint64_t>(_mm_cvtsi128_si64(p.hi));
  hl ^= (hh >> 63) ^ (hh >> 62) ^ (hh >> 57);
  const uint64_t rh = hh ^ (hh << 1 | hl >> 63) ^ (hh << 2 | hl >> 62) ^ (hh << 7 | hl >> 57);
  const uint64_t rl = hl ^ (hl << 1) ^ (hl << 2) ^ (hl << 7);
  return _mm_xor_si128(p.lo, _mm_set_epi64x(static_cast<long long>(rh), static_cast<long long>(rl)));
}

GF128_CLMUL_TARGET inline __m128i gf128_reverse(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// acc ^= v, v native, acc a big-endian block.
GF128_CLMUL_TARGET inline void gf128_xor_into(uint8_t* acc, __m128i v) {
  __m128i* a = reinterpret_cast<__m128i*>(acc);
  _mm_storeu_si128(a, _mm_xor_si128(_mm_loadu_si128(a), gf128_reverse(v)));
}

}  // namespace

#endif
