// Magma on sixteen or more blocks at once, shared by the SSE (four 32-bit lanes per register), AVX2
// (eight lanes) and AVX-512 (sixteen lanes) kernels. Each lane holds one half of one block as its big-endian value; the
// S-box runs as byte shuffles over four nibble-pair tables, so no memory access depends on key or data. The including
// file sets the target and supplies V (the vector type) and Ops (its operations). Internal linkage only: each target
// gets its own copy.
//
// Ops: V load(const uint8_t*), store(uint8_t*, V), set1(uint32_t), table(const uint8_t[16]) (the table
// in every 128-bit half), x(V,V) xor, a(V,V) and, o(V,V) or, add(V,V) 32-bit, shr4_16(V) (16-bit lanes),
// rotl11(V), shuffle(V table, V index), blend_odd16(V a, V b) (even 16-bit words of a, odd of b),
// bswap32(V), even32(V,V) / odd32(V,V) (the even / odd 32-bit words of two registers, per 128-bit half),
// lo32(V,V) / hi32(V,V) (interleave low / high words, per 128-bit half).
#pragma once

#include "../engine/mgm_common.h"

namespace {

template <typename V>
struct MagmaVecTables {
  V p0, p1, p2, p3, nibble, m0, m1, m2, m3;
};

// The pair tables follow the Magma S-box (row j substitutes nibble j): P0 = pi7<<4 | pi0,
// P1 = pi5<<4 | pi2, P2 = pi3<<4 | pi4, P3 = pi1<<4 | pi6; the masks keep each answer's own nibble.
template <typename V, typename Ops>
inline MagmaVecTables<V> magma_vec_tables() {
  alignas(16) uint8_t p[4][16];
  for (int n = 0; n < 16; ++n) {
    p[0][n] = static_cast<uint8_t>(magma_pi_table[7][n] << 4 | magma_pi_table[0][n]);
    p[1][n] = static_cast<uint8_t>(magma_pi_table[5][n] << 4 | magma_pi_table[2][n]);
    p[2][n] = static_cast<uint8_t>(magma_pi_table[3][n] << 4 | magma_pi_table[4][n]);
    p[3][n] = static_cast<uint8_t>(magma_pi_table[1][n] << 4 | magma_pi_table[6][n]);
  }
  MagmaVecTables<V> t;
  t.p0 = Ops::table(p[0]);
  t.p1 = Ops::table(p[1]);
  t.p2 = Ops::table(p[2]);
  t.p3 = Ops::table(p[3]);
  t.nibble = Ops::set1(0x0F0F0F0Fu);
  t.m0 = Ops::set1(0xF000000Fu);
  t.m1 = Ops::set1(0x00F00F00u);
  t.m2 = Ops::set1(0x000FF000u);
  t.m3 = Ops::set1(0x0F0000F0u);
  return t;
}

// g(x) = rotl11(t(x)): A holds nibbles 0, 2, 5, 7 of each lane in its bytes, B nibbles 1, 3, 4, 6.
template <typename V, typename Ops>
inline V magma_vec_g(V x, const MagmaVecTables<V>& t) {
  const V lo = Ops::a(x, t.nibble);
  const V hi = Ops::a(Ops::shr4_16(x), t.nibble);
  const V a = Ops::blend_odd16(lo, hi);
  const V b = Ops::blend_odd16(hi, lo);
  V s = Ops::o(Ops::a(Ops::shuffle(t.p0, a), t.m0), Ops::a(Ops::shuffle(t.p1, a), t.m1));
  s = Ops::o(s, Ops::a(Ops::shuffle(t.p2, b), t.m2));
  s = Ops::o(s, Ops::a(Ops::shuffle(t.p3, b), t.m3));
  return Ops::rotl11(s);
}

// Encrypts kBlocks blocks (a multiple of the lanes of V) in place with the key words
// Ki = stored - mask; the groups of lanes run side by side.
template <typename V, typename Ops, int kBlocks>
inline void magma_vec_encrypt(const uint32_t* stored, const uint32_t* mask, uint8_t* data, const MagmaVecTables<V>& t) {
  constexpr int kLanes = sizeof(V) / 4;
  constexpr int kGroups = kBlocks / kLanes;
  V left[kGroups], right[kGroups];
  for (int g = 0; g < kGroups; ++g) {
    const V r0 = Ops::bswap32(Ops::load(data + 8 * kLanes * g));
    const V r1 = Ops::bswap32(Ops::load(data + 8 * kLanes * g + 4 * kLanes));
    left[g] = Ops::even32(r0, r1);
    right[g] = Ops::odd32(r0, r1);
  }
  // The halves are never exchanged: the registers alternate between rounds.
  for (int r = 0; r < 32; r += 2) {
    const int j0 = r < 24 ? r % 8 : 7 - r % 8;
    const int j1 = r + 1 < 24 ? (r + 1) % 8 : 7 - (r + 1) % 8;
    const V k0 = Ops::set1(stored[j0] - mask[j0]);
    for (int g = 0; g < kGroups; ++g) left[g] = Ops::x(left[g], magma_vec_g<V, Ops>(Ops::add(right[g], k0), t));
    const V k1 = Ops::set1(stored[j1] - mask[j1]);
    for (int g = 0; g < kGroups; ++g) right[g] = Ops::x(right[g], magma_vec_g<V, Ops>(Ops::add(left[g], k1), t));
  }
  // The half changed in round 32 (right register) is the left half of the result.
  for (int g = 0; g < kGroups; ++g) {
    Ops::store(data + 8 * kLanes * g, Ops::bswap32(Ops::lo32(right[g], left[g])));
    Ops::store(data + 8 * kLanes * g + 4 * kLanes, Ops::bswap32(Ops::hi32(right[g], left[g])));
  }
}

// Encrypts 128 bytes (sixteen blocks) in place with the key words Ki = stored - mask.
template <typename V, typename Ops>
inline void magma_vec_encrypt16(const uint32_t* stored, const uint32_t* mask, uint8_t* data,
                                const MagmaVecTables<V>& t) {
  magma_vec_encrypt<V, Ops, 16>(stored, mask, data, t);
}

// ---- counters and GF(2^64) reduction (need SSSE3 and PCLMULQDQ) ----

using cipherkit::load_be32;
using cipherkit::store_be32;

// Sixteen counters c + k in one half (left: bytes 0..3, right: bytes 4..7), modulo 2^32.
inline void make_counters16(const uint8_t c[8], bool left, uint8_t out[128]) {
  const uint32_t l = load_be32(c), r = load_be32(c + 4);
  for (uint32_t k = 0; k < 16; ++k) {
    store_be32(out + 8 * k, left ? l + k : l);
    store_be32(out + 8 * k + 4, left ? r : r + k);
  }
}

inline void advance16(uint8_t c[8], bool left, uint32_t blocks) {
  uint8_t* half = left ? c : c + 4;
  store_be32(half, load_be32(half) + blocks);
}

inline __m128i rev64(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7));
}

// Reduces the 128-bit product in lane pair (lo = bits 0..63, hi = bits 64..127) modulo
// x^64 + x^4 + x^3 + x + 1: hi * 0x1B folded in, then the at most four bits that pushes past x^63.
inline uint64_t reduce64(__m128i p) {
  const __m128i poly = _mm_set_epi64x(0, 0x1B);
  const __m128i t = _mm_clmulepi64_si128(p, poly, 0x01);  // hi * 0x1B, up to 68 bits
  const uint64_t th = static_cast<uint64_t>(_mm_extract_epi64(t, 1));
  const uint64_t fold = th ^ (th << 1) ^ (th << 3) ^ (th << 4);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(p)) ^ static_cast<uint64_t>(_mm_cvtsi128_si64(t)) ^ fold;
}

}  // namespace
