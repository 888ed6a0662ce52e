// Field and scalar arithmetic of the 256- and 512-bit moduli on 64-bit limbs, with the limb count fixed
// at compile time so that products, reductions and corrections run as straight-line code on locals
// (no 32-bit word loops, no copies through wide temporaries). The special forms reduce with one or two
// multiplications by the small constant c; other moduli use Barrett's method with base 2^64, whose
// constant floor(2^(128 N) / m) is the one the modulus record already holds. Corrections are masked, so
// no branch or memory access depends on the values.
#include "bignum_mod64.h"

#include <cstring>

#include "fe64.h"

// Limbs live in scalar registers here: vectorised selects and copy loops turned into block moves only
// add store-forwarding stalls between 8-byte limb stores and 16-byte loads.
#if !defined(__clang__)
#pragma GCC optimize("no-tree-vectorize", "no-tree-loop-distribute-patterns")
#endif

namespace {

using namespace fe64;

// mu = floor(2^(128N) / m) is below 2^(64N+32): the record's words 0 .. 2N.
template <int N>
void reduce_barrett(uint64_t* r, const uint64_t* x, const bn_modulus_t* M) {
  uint64_t mu[N + 1], m[N];
  load<N>(mu, M->mu);
  mu[N] = M->mu[2 * N];
  load<N>(m, M->m);
  fe64::reduce_barrett<N>(r, x, m, mu);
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
