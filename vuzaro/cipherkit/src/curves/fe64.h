// Fixed-size arithmetic on 64-bit limbs shared by the modular operations (bignum_mod64.cpp) and the
// curve engine (ec_fast.cpp): the limb count is a template argument, so products, reductions and
// corrections run as straight-line code on locals. Corrections are masked: no branch or memory access
// depends on the values.
#pragma once

#include <x86intrin.h>

#include <cstdint>
#include <cstring>

// Forced inline: every field operation of a point formula then works on registers and locals.
#define FE64_INLINE inline __attribute__((always_inline))

namespace fe64 {

using u128 = unsigned __int128;

// Limb by limb: one wide copy would be split into vector moves that stall against the 8-byte limb
// stores and loads around it.
template <int N>
FE64_INLINE void load(uint64_t* r, const uint32_t* a) {
  for (int i = 0; i < N; ++i) std::memcpy(&r[i], a + 2 * i, 8);
}

template <int N>
FE64_INLINE void store(uint32_t* r, const uint64_t* a) {
  for (int i = 0; i < N; ++i) std::memcpy(r + 2 * i, &a[i], 8);
}

template <int N>
FE64_INLINE uint64_t add_n(uint64_t* r, const uint64_t* a, const uint64_t* b) {
  unsigned char carry = 0;
  for (int i = 0; i < N; ++i) {
    unsigned long long s;
    carry = _addcarry_u64(carry, a[i], b[i], &s);
    r[i] = s;
  }
  return carry;
}

template <int N>
FE64_INLINE uint64_t sub_n(uint64_t* r, const uint64_t* a, const uint64_t* b) {
  unsigned char borrow = 0;
  for (int i = 0; i < N; ++i) {
    unsigned long long d;
    borrow = _subborrow_u64(borrow, a[i], b[i], &d);
    r[i] = d;
  }
  return borrow;
}

// r = mask ? a : r
template <int N>
FE64_INLINE void select_n(uint64_t* r, const uint64_t* a, uint64_t mask) {
  for (int i = 0; i < N; ++i) r[i] ^= (r[i] ^ a[i]) & mask;
}

// t (NA + NB limbs) = a * b, row by row.
template <int NA, int NB>
FE64_INLINE void mul_full(uint64_t* t, const uint64_t* a, const uint64_t* b) {
  for (int i = 0; i < NA + NB; ++i) t[i] = 0;
  for (int j = 0; j < NB; ++j) {
    uint64_t carry = 0;
    for (int i = 0; i < NA; ++i) {
      const u128 p = static_cast<u128>(a[i]) * b[j] + t[i + j] + carry;
      t[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    t[j + NA] = carry;
  }
}

// t (2N limbs) = a^2: cross products once, doubled, then the squares added.
template <int N>
FE64_INLINE void sqr_full(uint64_t* t, const uint64_t* a) {
  for (int i = 0; i < 2 * N; ++i) t[i] = 0;
  for (int i = 0; i + 1 < N; ++i) {
    uint64_t carry = 0;
    for (int j = i + 1; j < N; ++j) {
      const u128 p = static_cast<u128>(a[i]) * a[j] + t[i + j] + carry;
      t[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    t[i + N] = carry;
  }
  for (int i = 2 * N - 1; i > 0; --i) t[i] = (t[i] << 1) | (t[i - 1] >> 63);
  t[0] <<= 1;
  uint64_t carry = 0;
  for (int i = 0; i < N; ++i) {
    const u128 sq = static_cast<u128>(a[i]) * a[i];
    const u128 s0 = static_cast<u128>(t[2 * i]) + static_cast<uint64_t>(sq) + carry;
    const u128 s1 = static_cast<u128>(t[2 * i + 1]) + static_cast<uint64_t>(sq >> 64) + static_cast<uint64_t>(s0 >> 64);
    t[2 * i] = static_cast<uint64_t>(s0);
    t[2 * i + 1] = static_cast<uint64_t>(s1);
    carry = static_cast<uint64_t>(s1 >> 64);
  }
}

// r = r - m when r >= m (r below 2m).
template <int N>
FE64_INLINE void reduce_once(uint64_t* r, const uint64_t* m) {
  uint64_t d[N];
  const uint64_t borrow = sub_n<N>(d, r, m);
  select_n<N>(r, d, borrow - 1);
}

// Adds v (below 2^128) at limb 0 and propagates; returns the carry out of the top.
template <int N>
FE64_INLINE uint64_t add_wide(uint64_t* r, u128 v) {
  u128 s = static_cast<u128>(r[0]) + static_cast<uint64_t>(v);
  r[0] = static_cast<uint64_t>(s);
  uint64_t carry = static_cast<uint64_t>(s >> 64) + static_cast<uint64_t>(v >> 64);
  for (int i = 1; i < N; ++i) {
    s = static_cast<u128>(r[i]) + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

// Kind 1, m = 2^(64N) - c: 2^(64N) is congruent to c. x of 2N limbs, any value; c below 2^32.
template <int N>
FE64_INLINE void reduce_kind1(uint64_t* r, const uint64_t* x, const uint64_t* m, uint64_t c) {
  // x_low + x_high c as two carry chains: the low halves of the products, then the high halves (each
  // below 2^32) one limb up.
  uint64_t lo[N], hi[N];
  for (int i = 0; i < N; ++i) {
    const u128 p = static_cast<u128>(x[N + i]) * c;
    lo[i] = static_cast<uint64_t>(p);
    hi[i] = static_cast<uint64_t>(p >> 64);
  }
  unsigned long long t[N];
  unsigned char c1 = 0, c2 = 0;
  for (int i = 0; i < N; ++i) c1 = _addcarry_u64(c1, x[i], lo[i], &t[i]);
  for (int i = 1; i < N; ++i) c2 = _addcarry_u64(c2, t[i], hi[i - 1], &t[i]);
  const uint64_t top = hi[N - 1] + c1 + c2;  // below 2^33
  unsigned char c3 = _addcarry_u64(0, t[0], top * c, &t[0]);
  for (int i = 1; i < N; ++i) c3 = _addcarry_u64(c3, t[i], 0, &t[i]);
  t[0] += static_cast<uint64_t>(c3) * c;  // after a wrap t is below 2^42: no further carry
  for (int i = 0; i < N; ++i) r[i] = t[i];
  reduce_once<N>(r, m);  // r < 2^(64N) = m + c < 2m
}

// Kind 2, m = 2^(64N-1) + c: 2^(64N-1) is congruent to -c. x of 2N limbs, any value.
template <int N>
FE64_INLINE void reduce_kind2(uint64_t* r, const uint64_t* x, const uint64_t* m, uint64_t c) {
  constexpr uint64_t kLow63 = ~0ull >> 1;
  // x = h 2^(64N-1) + l, h of N + 1 limbs (the top one 0 or 1).
  uint64_t h[N + 1];
  for (int i = 0; i < N; ++i) h[i] = (x[N - 1 + i] >> 63) | (x[N + i] << 1);
  h[N] = x[2 * N - 1] >> 63;
  // t = h c = u 2^(64N-1) + tl, u below 2^34.
  uint64_t t[N + 1];
  uint64_t carry = 0;
  for (int i = 0; i <= N; ++i) {
    const u128 p = static_cast<u128>(h[i]) * c + carry;
    t[i] = static_cast<uint64_t>(p);
    carry = static_cast<uint64_t>(p >> 64);
  }
  const uint64_t u = (t[N - 1] >> 63) | (t[N] << 1);
  t[N - 1] &= kLow63;
  // x is congruent to l + u c - tl, which lies in (-2^(64N-1), 2^(64N-1) + 2^66).
  uint64_t w[N];
  for (int i = 0; i < N; ++i) w[i] = x[i];
  w[N - 1] &= kLow63;
  add_wide<N>(w, static_cast<u128>(u) * c);
  const uint64_t borrow = sub_n<N>(r, w, t);
  uint64_t plus[N], minus[N];
  add_n<N>(plus, r, m);
  const uint64_t below = sub_n<N>(minus, r, m);
  select_n<N>(r, minus, 0 - ((below ^ 1) & (borrow ^ 1)));
  select_n<N>(r, plus, 0 - borrow);
}

// Kind 0: Barrett with base 2^64 (m of N limbs with a non-zero top limb; x below 2^(128N)); mu =
// floor(2^(128N) / m), N + 1 limbs.
template <int N>
inline void reduce_barrett(uint64_t* r, const uint64_t* x, const uint64_t* m_in, const uint64_t* mu) {
  uint64_t m[N + 1];
  for (int i = 0; i < N; ++i) m[i] = m_in[i];
  m[N] = 0;
  // q3 = floor(floor(x / 2^(64(N-1))) mu / 2^(64(N+1)))
  uint64_t q2[2 * N + 2];
  mul_full<N + 1, N + 1>(q2, x + N - 1, mu);
  const uint64_t* q3 = q2 + N + 1;
  // r2 = q3 m mod 2^(64(N+1))
  uint64_t r2[N + 1] = {};
  for (int j = 0; j <= N; ++j) {
    uint64_t carry = 0;
    for (int i = 0; i + j <= N; ++i) {
      const u128 p = static_cast<u128>(q3[j]) * m[i] + r2[i + j] + carry;
      r2[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
  }
  uint64_t r1[N + 1];
  sub_n<N + 1>(r1, x, r2);
  // r1 < 3m: two masked subtractions.
  reduce_once<N + 1>(r1, m);
  reduce_once<N + 1>(r1, m);
  for (int i = 0; i < N; ++i) r[i] = r1[i];
}

}  // namespace fe64
