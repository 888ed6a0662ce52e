// GOST 28147-89 counter mode on eight blocks at a time (two groups of four 32-bit lanes), with the
// substitution done by byte shuffles over the nibble-pair tables held in registers. Compiled for SSE4.1
// per function so that the library still loads on any x86-64; callers take it only at a nonzero level.
#include <cipherkit/gost89_fast.h>

#include "../engine/bytes.h"
#include "gost89_fast_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GOST89_VECTOR 1
#define GOST89_VEC_TARGET __attribute__((target("sse2,ssse3,sse4.1")))
#endif

namespace {

constexpr int enc_index(int round) { return round < 24 ? round % 8 : 7 - round % 8; }

struct PlainKey {
  const uint32_t* k;
  uint32_t operator()(int i) const { return k[i]; }
};
struct MaskedKey {
  const uint32_t* s;
  const uint32_t* m;
  // The plain word lives only in a register for the round that uses it.
  uint32_t operator()(int i) const { return s[i] - m[i]; }
};

// 32 encryption rounds on one block over the expanded table; returns the encrypted block.
template <typename Key>
inline uint64_t core_one(uint64_t block, Key key) {
  uint32_t n1 = static_cast<uint32_t>(block);
  uint32_t n2 = static_cast<uint32_t>(block >> 32);
  for (int r = 0; r < 32; r += 2) {
    n2 ^= cipherkit::gost89_fast_f(n1 + key(enc_index(r)));
    n1 ^= cipherkit::gost89_fast_f(n2 + key(enc_index(r + 1)));
  }
  return uint64_t(n1) << 32 | n2;
}

template <typename Key>
inline uint64_t ctr_tail(uint64_t counter, uint8_t* data, uint64_t length, Key key) {
  while (length > 0) {
    counter = gost89_ctr_step(counter);
    const uint64_t gamma = core_one(counter, key);
    if (length >= 8) {
      cipherkit::store_le64(data, cipherkit::load_le64(data) ^ gamma);
      data += 8;
      length -= 8;
    } else {
      for (uint64_t i = 0; i < length; ++i) data[i] ^= static_cast<uint8_t>(gamma >> (8 * i));
      break;
    }
  }
  return counter;
}

#ifdef GOST89_VECTOR

struct VecTables {
  __m128i p0, p1, p2, p3, nibble, m0, m1, m2, m3;
};

GOST89_VEC_TARGET inline VecTables load_tables() {
  const auto& pairs = gost89_fast_tables_storage.pairs;
  VecTables t;
  t.p0 = _mm_load_si128(reinterpret_cast<const __m128i*>(pairs[0]));
  t.p1 = _mm_load_si128(reinterpret_cast<const __m128i*>(pairs[1]));
  t.p2 = _mm_load_si128(reinterpret_cast<const __m128i*>(pairs[2]));
  t.p3 = _mm_load_si128(reinterpret_cast<const __m128i*>(pairs[3]));
  t.nibble = _mm_set1_epi8(0x0F);
  t.m0 = _mm_set1_epi32(static_cast<int>(0xF000000Fu));
  t.m1 = _mm_set1_epi32(0x00F00F00);
  t.m2 = _mm_set1_epi32(0x000FF000);
  t.m3 = _mm_set1_epi32(0x0F0000F0);
  return t;
}

// f(x) = rotl11(S(x)) in four lanes. A holds nibbles 1, 3, 6, 8 of each lane in its bytes, B nibbles
// 2, 4, 5, 7; each pair table answers two nodes at once, and the masks keep each answer's own nibble.
GOST89_VEC_TARGET inline __m128i round_f(__m128i x, const VecTables& t) {
  const __m128i lo = _mm_and_si128(x, t.nibble);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), t.nibble);
  const __m128i a = _mm_blend_epi16(lo, hi, 0xAA);
  const __m128i b = _mm_blend_epi16(hi, lo, 0xAA);
  __m128i s =
      _mm_or_si128(_mm_and_si128(_mm_shuffle_epi8(t.p0, a), t.m0), _mm_and_si128(_mm_shuffle_epi8(t.p1, a), t.m1));
  s = _mm_or_si128(s, _mm_and_si128(_mm_shuffle_epi8(t.p2, b), t.m2));
  s = _mm_or_si128(s, _mm_and_si128(_mm_shuffle_epi8(t.p3, b), t.m3));
  // The two shifted parts share no bits, so XORing them in one by one equals XORing the rotation.
  return _mm_xor_si128(_mm_slli_epi32(s, 11), _mm_srli_epi32(s, 21));
}

// High halves plus i*C1 modulo 2^32 - 1: where the sum wrapped (sum < increment), add the carry back.
GOST89_VEC_TARGET inline __m128i add_end_around(__m128i n4, __m128i inc, __m128i ones) {
  const __m128i sum = _mm_add_epi32(n4, inc);
  const __m128i no_carry = _mm_cmpeq_epi32(_mm_max_epu32(sum, inc), sum);
  return _mm_sub_epi32(sum, _mm_xor_si128(no_carry, ones));
}

// XORs four keystream blocks (low halves in lo, high halves in hi, lane order = block order) into 32
// data bytes.
GOST89_VEC_TARGET inline void xor_keystream(uint8_t* data, __m128i lo, __m128i hi) {
  __m128i* p = reinterpret_cast<__m128i*>(data);
  _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), _mm_unpacklo_epi32(lo, hi)));
  _mm_storeu_si128(p + 1, _mm_xor_si128(_mm_loadu_si128(p + 1), _mm_unpackhi_epi32(lo, hi)));
}

template <typename Key>
GOST89_VEC_TARGET uint64_t fast_ctr(uint64_t counter, uint8_t* data, uint64_t length, Key key) {
  const VecTables t = load_tables();
  const __m128i ones = _mm_set1_epi32(-1);
  constexpr uint32_t C1 = kGost89CtrC1, C2 = kGost89CtrC2;
  const __m128i inc2_a =
      _mm_set_epi32(static_cast<int>(4 * C2), static_cast<int>(3 * C2), static_cast<int>(2 * C2), static_cast<int>(C2));
  const __m128i inc2_b = _mm_set_epi32(static_cast<int>(8 * C2), static_cast<int>(7 * C2), static_cast<int>(6 * C2),
                                       static_cast<int>(5 * C2));
  const __m128i inc1_a =
      _mm_set_epi32(static_cast<int>(4 * C1), static_cast<int>(3 * C1), static_cast<int>(2 * C1), static_cast<int>(C1));
  const __m128i inc1_b = _mm_set_epi32(static_cast<int>(8 * C1), static_cast<int>(7 * C1), static_cast<int>(6 * C1),
                                       static_cast<int>(5 * C1));
  while (length >= 64) {
    const __m128i n3 = _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(counter)));
    const __m128i n4 = _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(counter >> 32)));
    // Counters one to eight steps ahead, in split-half form: x = N1 lanes, y = N2 lanes.
    __m128i xa = _mm_add_epi32(n3, inc2_a), ya = add_end_around(n4, inc1_a, ones);
    __m128i xb = _mm_add_epi32(n3, inc2_b), yb = add_end_around(n4, inc1_b, ones);
    counter = uint64_t(static_cast<uint32_t>(_mm_extract_epi32(yb, 3))) << 32 |
              static_cast<uint32_t>(_mm_extract_epi32(xb, 3));
    // The halves are never exchanged: the vectors alternate between rounds.
#pragma GCC unroll 16
    for (int r = 0; r < 32; r += 2) {
      const __m128i k0 = _mm_set1_epi32(static_cast<int>(key(enc_index(r))));
      ya = _mm_xor_si128(ya, round_f(_mm_add_epi32(xa, k0), t));
      yb = _mm_xor_si128(yb, round_f(_mm_add_epi32(xb, k0), t));
      const __m128i k1 = _mm_set1_epi32(static_cast<int>(key(enc_index(r + 1))));
      xa = _mm_xor_si128(xa, round_f(_mm_add_epi32(ya, k1), t));
      xb = _mm_xor_si128(xb, round_f(_mm_add_epi32(yb, k1), t));
    }
    // Output N1 is the vector updated in round 31 (y), N2 the one updated in round 32 (x).
    xor_keystream(data, ya, xa);
    xor_keystream(data + 32, yb, xb);
    data += 64;
    length -= 64;
  }
  return ctr_tail(counter, data, length, key);
}

#else

template <typename Key>
uint64_t fast_ctr(uint64_t counter, uint8_t* data, uint64_t length, Key key) {
  return ctr_tail(counter, data, length, key);
}

#endif

}  // namespace

uint64_t gost89_fast_ctr_masked(uint64_t counter, uint8_t* data, uint64_t length, const uint32_t stored[8],
                                const uint32_t mask[8]) {
  return fast_ctr(counter, data, length, MaskedKey{stored, mask});
}

uint64_t gost89_fast_ctr(uint64_t counter, uint8_t* data, uint64_t length, const uint32_t key[8]) {
  return fast_ctr(counter, data, length, PlainKey{key});
}

uint64_t gost89_fast_encrypt_block_masked(uint64_t block, const uint32_t stored[8], const uint32_t mask[8]) {
  return core_one(block, MaskedKey{stored, mask});
}

uint64_t gost89_fast_encrypt_block(uint64_t block, const uint32_t key[8]) { return core_one(block, PlainKey{key}); }
