// Field and scalar arithmetic of the 256- and 512-bit moduli on 64-bit limbs, with the limb count fixed
// at compile time so that products, reductions and corrections run as straight-line code on locals
// (no 32-bit word loops, no copies through wide temporaries). The special forms reduce with one or two
// multiplications by the small constant c; other moduli use Barrett's method with base 2^64, whose
// constant floor(2^(128 N) / m) is the one the modulus record already holds. Corrections are masked, so
// no branch or memory access depends on the values.
#include "bignum_mod64.h"

#include <x86intrin.h>

#include <cstring>

// Limbs live in scalar registers here: vectorised selects and copy loops turned into block moves only
// add store-forwarding stalls between 8-byte limb stores and 16-byte loads.
#if !defined(__clang__)
#pragma GCC optimize("no-tree-vectorize", "no-tree-loop-distribute-patterns")
#endif

namespace {

using u128 = unsigned __int128;

// Limb by limb: one wide copy would be split into vector moves that stall against the 8-byte limb
// stores and loads around it.
template <int N>
inline void load(uint64_t* r, const uint32_t* a) {
  for (int i = 0; i < N; ++i) std::memcpy(&r[i], a + 2 * i, 8);
}

template <int N>
inline void store(uint32_t* r, const uint64_t* a) {
  for (int i = 0; i < N; ++i) std::memcpy(r + 2 * i, &a[i], 8);
}

template <int N>
inline uint64_t add_n(uint64_t* r, const uint64_t* a, const uint64_t* b) {
  unsigned char carry = 0;
  for (int i = 0; i < N; ++i) {
    unsigned long long s;
    carry = _addcarry_u64(carry, a[i], b[i], &s);
    r[i] = s;
  }
  return carry;
}

template <int N>
inline uint64_t sub_n(uint64_t* r, const uint64_t* a, const uint64_t* b) {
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
inline void select_n(uint64_t* r, const uint64_t* a, uint64_t mask) {
  for (int i = 0; i < N; ++i) r[i] ^= (r[i] ^ a[i]) & mask;
}

// t (NA + NB limbs) = a * b, row by row.
template <int NA, int NB>
inline void mul_full(uint64_t* t, const uint64_t* a, const uint64_t* b) {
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
inline void sqr_full(uint64_t* t, const uint64_t* a) {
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
inline void reduce_once(uint64_t* r, const uint64_t* m) {
  uint64_t d[N];
  const uint64_t borrow = sub_n<N>(d, r, m);
  select_n<N>(r, d, borrow - 1);
}

// Adds v (below 2^128) at limb 0 and propagates; returns the carry out of the top.
template <int N>
inline uint64_t add_wide(uint64_t* r, u128 v) {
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

// Kind 1, m = 2^(64N) - c: 2^(64N) is congruent to c. x of 2N limbs, any value.
template <int N>
void reduce_kind1(uint64_t* r, const uint64_t* x, const uint64_t* m, uint64_t c) {
  uint64_t carry = 0;
  for (int i = 0; i < N; ++i) {  // low + high * c; the carry stays below 2^33
    const u128 s = static_cast<u128>(x[N + i]) * c + x[i] + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  const uint64_t again = add_wide<N>(r, static_cast<u128>(carry) * c);
  add_wide<N>(r, static_cast<u128>(again) * c);  // r is small after a wrap: no further carry
  reduce_once<N>(r, m);                          // r < 2^(64N) = m + c < 2m
}

// Kind 2, m = 2^(64N-1) + c: 2^(64N-1) is congruent to -c. x of 2N limbs, any value.
template <int N>
void reduce_kind2(uint64_t* r, const uint64_t* x, const uint64_t* m, uint64_t c) {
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

// Kind 0: Barrett with base 2^64 (m of N limbs with a non-zero top limb; x below 2^(128N)).
template <int N>
void reduce_barrett(uint64_t* r, const uint64_t* x, const bn_modulus_t* M) {
  // mu = floor(2^(128N) / m) is below 2^(64N+32): the record's words 0 .. 2N.
  uint64_t mu[N + 1];
  load<N>(mu, M->mu);
  mu[N] = M->mu[2 * N];
  uint64_t m[N + 1];
  load<N>(m, M->m);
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

template <int N>
void reduce(uint64_t* r, const uint64_t* x, const bn_modulus_t* M) {
  uint64_t m[N];
  load<N>(m, M->m);
  switch (M->kind) {
    case 1:
      reduce_kind1<N>(r, x, m, M->c);
      break;
    case 2:
      reduce_kind2<N>(r, x, m, M->c);
      break;
    default:
      reduce_barrett<N>(r, x, M);
      break;
  }
}

template <int N>
void mod_mul(uint32_t* r, const uint32_t* a, const uint32_t* b, const bn_modulus_t* M) {
  uint64_t x[N], y[N], t[2 * N], out[N];
  load<N>(x, a);
  load<N>(y, b);
  mul_full<N, N>(t, x, y);
  reduce<N>(out, t, M);
  store<N>(r, out);
}

template <int N>
void mod_sqr(uint32_t* r, const uint32_t* a, const bn_modulus_t* M) {
  uint64_t x[N], t[2 * N], out[N];
  load<N>(x, a);
  sqr_full<N>(t, x);
  reduce<N>(out, t, M);
  store<N>(r, out);
}

template <int N>
void mod_reduce(uint32_t* r, const uint32_t* x, const bn_modulus_t* M, uint32_t len) {
  uint32_t words[4 * N] = {};
  std::memcpy(words, x, 4 * len);
  uint64_t t[2 * N], out[N];
  load<2 * N>(t, words);
  reduce<N>(out, t, M);
  store<N>(r, out);
}

template <int N>
void mod_add(uint32_t* r, const uint32_t* a, const uint32_t* b, const bn_modulus_t* M) {
  uint64_t x[N], y[N], m[N], d[N];
  load<N>(x, a);
  load<N>(y, b);
  load<N>(m, M->m);
  const uint64_t carry = add_n<N>(x, x, y);
  const uint64_t borrow = sub_n<N>(d, x, m);
  // s - m when the sum carried out or is not below m.
  select_n<N>(x, d, 0 - (carry | (borrow ^ 1)));
  store<N>(r, x);
}

template <int N>
void mod_sub(uint32_t* r, const uint32_t* a, const uint32_t* b, const bn_modulus_t* M) {
  uint64_t x[N], y[N], m[N], s[N];
  load<N>(x, a);
  load<N>(y, b);
  load<N>(m, M->m);
  const uint64_t borrow = sub_n<N>(x, x, y);
  add_n<N>(s, x, m);
  select_n<N>(x, s, 0 - borrow);
  store<N>(r, x);
}

}  // namespace

void bn_mod64_reduce(uint32_t* r, const uint32_t* x, const bn_modulus_t* M, uint32_t len) {
  if (M->n == 8)
    mod_reduce<4>(r, x, M, len);
  else
    mod_reduce<8>(r, x, M, len);
}

void bn_mod64_mul(uint32_t* r, const uint32_t* a, const uint32_t* b, const bn_modulus_t* M) {
  if (M->n == 8)
    mod_mul<4>(r, a, b, M);
  else
    mod_mul<8>(r, a, b, M);
}

void bn_mod64_sqr(uint32_t* r, const uint32_t* a, const bn_modulus_t* M) {
  if (M->n == 8)
    mod_sqr<4>(r, a, M);
  else
    mod_sqr<8>(r, a, M);
}

void bn_mod64_add(uint32_t* r, const uint32_t* a, const uint32_t* b, const bn_modulus_t* M) {
  if (M->n == 8)
    mod_add<4>(r, a, b, M);
  else
    mod_add<8>(r, a, b, M);
}

void bn_mod64_sub(uint32_t* r, const uint32_t* a, const uint32_t* b, const bn_modulus_t* M) {
  if (M->n == 8)
    mod_sub<4>(r, a, b, M);
  else
    mod_sub<8>(r, a, b, M);
}
