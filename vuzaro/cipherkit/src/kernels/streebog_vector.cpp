// Streebog compression on AVX-512 with GFNI. The state lives transposed in one zmm register: byte 8i + w
// holds byte i of word w. In that form S is one 256-byte lookup (two two-register byte permutes and a
// blend on the top bit), and P with L is eight byte broadcasts and eight GF(2) affine steps: word j of
// S(x) is spread over every lane, and lane k's 8x8 bit matrix maps it to its part of byte k of every
// output word, so the XOR of the eight steps is LPS(x), again transposed.
#include "streebog_vector.h"

#include <cipherkit/code_level.h>

#include "../engine/gost_pi.h"
#include "../engine/streebog_consts.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define STREEBOG_VECTOR_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni")))
#endif

namespace {

using cipherkit::kGostPi;
using cipherkit::kStreebogA;
using cipherkit::kStreebogC;

struct VectorConstants {
  uint64_t matrix[8][8];    // [j][k]: the map from byte j of l's input to byte k of its output
  uint8_t round_c[12][64];  // C_1..C_12 transposed
  uint8_t spread[8][64];    // byte permutes: word j of the untransposed state into every lane
  uint8_t transpose[64];    // byte 8a + b <- byte 8b + a (its own inverse)
};

// l(2^bit) = A_(63-bit).
constexpr uint64_t l_image(int bit) { return kStreebogA[63 - bit]; }

constexpr VectorConstants make_constants() {
  VectorConstants t{};
  for (int j = 0; j < 8; ++j)
    for (int k = 0; k < 8; ++k) {
      // GF2P8AFFINEQB: output bit i is the parity of (matrix byte 7 - i) AND the input byte.
      uint64_t m = 0;
      for (int i = 0; i < 8; ++i) {
        uint64_t row = 0;
        for (int b = 0; b < 8; ++b)
          if ((l_image(8 * j + b) >> (8 * k + i)) & 1) row |= uint64_t{1} << b;
        m |= row << (8 * (7 - i));
      }
      t.matrix[j][k] = m;
    }
  for (int r = 0; r < 12; ++r)
    for (int w = 0; w < 8; ++w)
      for (int i = 0; i < 8; ++i) t.round_c[r][8 * i + w] = static_cast<uint8_t>(kStreebogC[r][w] >> (8 * i));
  for (int j = 0; j < 8; ++j)
    for (int k = 0; k < 8; ++k)
      for (int i = 0; i < 8; ++i) t.spread[j][8 * k + i] = static_cast<uint8_t>(8 * i + j);
  for (int a = 0; a < 8; ++a)
    for (int b = 0; b < 8; ++b) t.transpose[8 * a + b] = static_cast<uint8_t>(8 * b + a);
  return t;
}

alignas(64) constexpr VectorConstants kVec = make_constants();
struct PiTable {
  uint8_t v[256];
};
constexpr PiTable make_pi() {
  PiTable t{};
  for (int i = 0; i < 256; ++i) t.v[i] = kGostPi[i];
  return t;
}
alignas(64) constexpr PiTable kPi = make_pi();

#if defined(__x86_64__)

// VPERMB. The zero-masking form with every lane kept is the plain instruction; the unmasked intrinsic of
// GCC 12 reads an undefined register and trips -Wuninitialized.
STREEBOG_VECTOR_TARGET inline __m512i permute_bytes(__m512i index, __m512i a) {
  return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, a);
}

struct Lps {
  __m512i pi[4], matrix[8], spread[8];

  STREEBOG_VECTOR_TARGET Lps() {
    for (int i = 0; i < 4; ++i) pi[i] = _mm512_load_si512(kPi.v + 64 * i);
    for (int j = 0; j < 8; ++j) {
      matrix[j] = _mm512_loadu_si512(kVec.matrix[j]);
      spread[j] = _mm512_loadu_si512(kVec.spread[j]);
    }
  }

  STREEBOG_VECTOR_TARGET __m512i operator()(__m512i x) const {
    const __m512i lo = _mm512_permutex2var_epi8(pi[0], x, pi[1]);
    const __m512i hi = _mm512_permutex2var_epi8(pi[2], x, pi[3]);
    const __m512i s = _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi);
    __m512i r[8];
    for (int j = 0; j < 8; ++j) r[j] = _mm512_gf2p8affine_epi64_epi8(permute_bytes(spread[j], s), matrix[j], 0);
    const __m512i a = _mm512_xor_si512(_mm512_xor_si512(r[0], r[1]), _mm512_xor_si512(r[2], r[3]));
    const __m512i b = _mm512_xor_si512(_mm512_xor_si512(r[4], r[5]), _mm512_xor_si512(r[6], r[7]));
    return _mm512_xor_si512(a, b);
  }
};

#endif

}  // namespace

bool streebog_vector_available() {
  static const bool available = (gp_cpu_features() & GP_CPU_AVX512_GFNI) != 0;
  return available;
}

#if defined(__x86_64__)

STREEBOG_VECTOR_TARGET void streebog_compress_vector(uint8_t h[64], const uint8_t n[64], const uint8_t m[64]) {
  const Lps lps;
  const __m512i transpose = _mm512_load_si512(kVec.transpose);
  const __m512i hv = permute_bytes(transpose, _mm512_loadu_si512(h));
  const __m512i mv = permute_bytes(transpose, _mm512_loadu_si512(m));
  __m512i k = lps(_mm512_xor_si512(hv, permute_bytes(transpose, _mm512_loadu_si512(n))));
  __m512i x = lps(_mm512_xor_si512(k, mv));
  for (int i = 0; i < 11; ++i) {
    k = lps(_mm512_xor_si512(k, _mm512_load_si512(kVec.round_c[i])));
    x = lps(_mm512_xor_si512(x, k));
  }
  k = lps(_mm512_xor_si512(k, _mm512_load_si512(kVec.round_c[11])));
  const __m512i out = _mm512_xor_si512(_mm512_xor_si512(x, k), _mm512_xor_si512(hv, mv));
  _mm512_storeu_si512(h, permute_bytes(transpose, out));
}

#else

void streebog_compress_vector(uint8_t*, const uint8_t*, const uint8_t*) {}

#endif
