// Scalar multiplication on 64-bit limbs: the field is a template of the limb count and the reduction
// kind, so a whole multiplication runs on locals with the reductions inlined, without the word-array
// calls of the generic code. The secret paths use fixed operation sequences and masked table reads;
// the public ones (verification, table building) may branch on their data.
#include "ec_fast.h"

#include <cstdlib>
#include <type_traits>

#include <cipherkit/code_level.h>

#include "../engine/bytes.h"
#include "ec_internal.h"
#include "fe64.h"

// Limbs live in scalar registers here (see bignum_mod64.cpp).
#if !defined(__clang__)
#pragma GCC optimize("no-tree-vectorize", "no-tree-loop-distribute-patterns")
#endif

// ec_fast_adx.cpp: t (16 limbs) = a * b (8 limbs each) with MULX, ADCX and ADOX.
extern "C" void ck_mul8_adx(uint64_t* t, const uint64_t* a, const uint64_t* b);
// t (16 limbs) = a^2 (8 limbs).
extern "C" void ck_sqr8_adx(uint64_t* t, const uint64_t* a);
// r = a b mod 2^256 - c for c below 2^32, reduced (below m).
extern "C" void ck_mulmod4_k1_adx(uint64_t* r, const uint64_t* a, const uint64_t* b, uint64_t c);
// r (8 limbs) = t (16 limbs) mod 2^512 - c for c below 2^32, reduced.
extern "C" void ck_reduce8_k1_adx(uint64_t* r, const uint64_t* t, uint64_t c);

struct ecf_comb {
  uint32_t limbs;    // 4 or 8
  uint32_t windows;  // windows i = 0 .. windows - 1
  uint64_t* points;  // [window][j][x, y], 2 * limbs words a point
};

namespace {

using namespace fe64;

constexpr uint32_t kCombWidth = 6;
constexpr uint32_t kCombEntries = 1u << (kCombWidth - 1);
constexpr uint32_t kSecretWidth = 5;  // the variable-base secret multiplication: 16 odd multiples
constexpr uint32_t kSecretEntries = 1u << (kSecretWidth - 1);
constexpr int kQWidth = 5;  // wNAF of the public key in verification: 8 odd multiples

template <int N>
struct JP {
  uint64_t x[N], y[N], z[N];
};

template <int N>
struct AP {
  uint64_t x[N], y[N];
};

// All ones when x is zero.
template <int N>
inline uint64_t zero_mask(const uint64_t* x) {
  uint64_t o = 0;
  for (int i = 0; i < N; ++i) o |= x[i];
  return ((o | (0 - o)) >> 63) - 1;
}

template <int N>
inline bool is_zero(const uint64_t* x) {
  uint64_t o = 0;
  for (int i = 0; i < N; ++i) o |= x[i];
  return o == 0;
}

template <int N>
inline void copy_n(uint64_t* r, const uint64_t* a) {
  for (int i = 0; i < N; ++i) r[i] = a[i];
}

// The field of one curve, with its reduction fixed at compile time; Adx: the 8-limb products run on MULX,
// ADCX and ADOX.
template <int N_, int K, bool Adx = false>
struct Fp {
  static constexpr int N = N_;
  uint64_t m[N];
  uint64_t mu[N + 1];
  uint64_t c;
  uint64_t a[N];
  bool a_minus3;

  explicit Fp(const ec_curve_t* C) {
    load<N>(m, C->p.m);
    load<N>(mu, C->p.mu);
    mu[N] = C->p.mu[2 * N];
    c = C->p.c;
    load<N>(a, C->a);
    a_minus3 = C->a_is_minus3 != 0;
  }

  FE64_INLINE void red(uint64_t* r, const uint64_t* t) const {
    if constexpr (K == 1 && Adx && N == 8)
      ck_reduce8_k1_adx(r, t, c);
    else if constexpr (K == 1)
      reduce_kind1<N>(r, t, m, c);
    else if constexpr (K == 2)
      reduce_kind2<N>(r, t, m, c);
    else
      reduce_barrett<N>(r, t, m, mu);
  }
  // Four limbs stay in registers when inlined; eight limbs spill, and a call per product is cheaper.
  FE64_INLINE void mul(uint64_t* r, const uint64_t* x, const uint64_t* y) const {
    if constexpr (Adx && N == 4 && K == 1)
      ck_mulmod4_k1_adx(r, x, y, c);
    else if constexpr (N == 4)
      mul_body(r, x, y);
    else
      mul_call(r, x, y);
  }
  FE64_INLINE void sqr(uint64_t* r, const uint64_t* x) const {
    if constexpr (Adx && N == 4 && K == 1)
      ck_mulmod4_k1_adx(r, x, x, c);
    else if constexpr (N == 4)
      sqr_body(r, x);
    else
      sqr_call(r, x);
  }
  FE64_INLINE void mul_body(uint64_t* r, const uint64_t* x, const uint64_t* y) const {
    uint64_t t[2 * N];
    if constexpr (Adx && N == 8)
      ck_mul8_adx(t, x, y);
    else
      mul_full<N, N>(t, x, y);
    red(r, t);
  }
  FE64_INLINE void sqr_body(uint64_t* r, const uint64_t* x) const {
    uint64_t t[2 * N];
    if constexpr (Adx && N == 8)
      ck_sqr8_adx(t, x);
    else
      sqr_full<N>(t, x);
    red(r, t);
  }
  __attribute__((noinline)) void mul_call(uint64_t* r, const uint64_t* x, const uint64_t* y) const {
    mul_body(r, x, y);
  }
  __attribute__((noinline)) void sqr_call(uint64_t* r, const uint64_t* x) const { sqr_body(r, x); }
  FE64_INLINE void add(uint64_t* r, const uint64_t* x, const uint64_t* y) const {
    uint64_t d[N];
    const uint64_t carry = add_n<N>(r, x, y);
    const uint64_t borrow = sub_n<N>(d, r, m);
    select_n<N>(r, d, 0 - (carry | (borrow ^ 1)));
  }
  FE64_INLINE void sub(uint64_t* r, const uint64_t* x, const uint64_t* y) const {
    uint64_t s[N];
    const uint64_t borrow = sub_n<N>(r, x, y);
    add_n<N>(s, r, m);
    select_n<N>(r, s, 0 - borrow);
  }
  FE64_INLINE void dbl(uint64_t* r, const uint64_t* x) const { add(r, x, x); }
  FE64_INLINE void neg(uint64_t* r, const uint64_t* x) const {
    const uint64_t zero[N] = {};
    sub(r, zero, x);
  }
  // x^(m-2) over the public exponent, the same steps for every x; 0 gives 0. The leading run of ones
  // (most of the exponent for m = 2^(64N) - c) takes the chain x^(2^k - 1) -> x^(2^2k - 1), a few
  // products in all; the bits below it take sliding windows over the odd powers up to x^31.
  void inv(uint64_t* r, const uint64_t* x) const {
    uint64_t e[N], two[N] = {2};
    sub_n<N>(e, m, two);
    auto bit = [&e](int i) { return static_cast<uint32_t>(e[i / 64] >> (i % 64)) & 1; };
    int i = 64 * N - 1;
    while (i > 0 && !bit(i)) --i;
    int run = 0;
    while (i - run >= 0 && bit(i - run)) ++run;
    // acc = x^(2^run - 1), k following the binary digits of run from the top.
    uint64_t acc[N], t[N];
    copy_n<N>(acc, x);
    int top = 31 - __builtin_clz(static_cast<uint32_t>(run));
    int k = 1;
    for (int b = top - 1; b >= 0; --b) {
      copy_n<N>(t, acc);
      for (int j = 0; j < k; ++j) sqr(t, t);
      mul(acc, t, acc);
      k *= 2;
      if ((run >> b) & 1) {
        sqr(acc, acc);
        mul(acc, acc, x);
        ++k;
      }
    }
    i -= run;
    uint64_t tab[16][N], x2[N];
    copy_n<N>(tab[0], x);
    sqr(x2, x);
    for (int j = 1; j < 16; ++j) mul(tab[j], tab[j - 1], x2);
    while (i >= 0) {
      if (!bit(i)) {
        sqr(acc, acc);
        --i;
        continue;
      }
      int low = i - 4 < 0 ? 0 : i - 4;
      while (!bit(low)) ++low;
      uint32_t v = 0;
      for (int j = i; j >= low; --j) v = (v << 1) | bit(j);
      for (int j = i; j >= low; --j) sqr(acc, acc);
      mul(acc, acc, tab[v >> 1]);
      i = low - 1;
    }
    copy_n<N>(r, acc);
    secure_wipe_limbs(tab, sizeof(tab));
    secure_wipe_limbs(x2, sizeof(x2));
    secure_wipe_limbs(t, sizeof(t));
  }
  static void secure_wipe_limbs(void* p, size_t size) { cipherkit::secure_wipe(p, size); }
};

// 2P; the point at infinity (Z = 0) stays at infinity. R may be P.
template <class F>
void pdbl(const F& f, JP<F::N>& R, const JP<F::N>& P) {
  constexpr int N = F::N;
  uint64_t delta[N], gamma[N], beta[N], alpha[N], t[N], u[N];
  f.sqr(delta, P.z);
  f.sqr(gamma, P.y);
  f.mul(beta, P.x, gamma);
  if (f.a_minus3) {
    f.sub(t, P.x, delta);
    f.add(u, P.x, delta);
    f.mul(t, t, u);
    f.add(alpha, t, t);
    f.add(alpha, alpha, t);  // 3(X - Z^2)(X + Z^2)
  } else {
    f.sqr(t, P.x);
    f.add(alpha, t, t);
    f.add(alpha, alpha, t);
    f.sqr(u, delta);
    f.mul(u, u, f.a);
    f.add(alpha, alpha, u);  // 3X^2 + a Z^4
  }
  f.add(t, P.y, P.z);
  f.sqr(t, t);
  f.sub(t, t, gamma);
  f.sub(R.z, t, delta);  // Z3 = (Y + Z)^2 - Y^2 - Z^2
  f.dbl(beta, beta);
  f.dbl(beta, beta);  // 4XY^2
  f.sqr(t, alpha);
  f.sub(t, t, beta);
  f.sub(R.x, t, beta);  // X3 = alpha^2 - 8XY^2
  f.sub(t, beta, R.x);
  f.mul(t, alpha, t);
  f.sqr(gamma, gamma);
  f.dbl(gamma, gamma);
  f.dbl(gamma, gamma);
  f.dbl(gamma, gamma);
  f.sub(R.y, t, gamma);  // Y3 = alpha (4XY^2 - X3) - 8Y^4
}

// P + Q for Q affine. Valid when P != +-Q and neither is at infinity; hands back H = U2 - X1 and
// R = S2 - Y1, from which the caller tells the other cases. With H = 0 the result has Z = 0. R may be P.
template <class F>
void pmadd(const F& f, JP<F::N>& R, const JP<F::N>& P, const AP<F::N>& Q, uint64_t* h_out = nullptr,
           uint64_t* r_out = nullptr) {
  constexpr int N = F::N;
  uint64_t z1z1[N], u2[N], s2[N], h[N], rr[N], hh[N], i4[N], j[N], v[N], t[N];
  f.sqr(z1z1, P.z);
  f.mul(u2, Q.x, z1z1);
  f.mul(s2, P.z, z1z1);
  f.mul(s2, Q.y, s2);
  f.sub(h, u2, P.x);
  f.sub(rr, s2, P.y);
  if (h_out) copy_n<N>(h_out, h);
  if (r_out) copy_n<N>(r_out, rr);
  f.dbl(rr, rr);
  f.sqr(hh, h);
  f.dbl(i4, hh);
  f.dbl(i4, i4);  // I = 4H^2
  f.mul(j, h, i4);
  f.mul(v, P.x, i4);
  f.mul(u2, P.y, j);  // Y1 J (P.y is read before R.y is written)
  f.add(t, P.z, h);
  f.sqr(t, t);
  f.sub(t, t, z1z1);
  f.sub(R.z, t, hh);  // Z3 = (Z1 + H)^2 - Z1^2 - H^2
  f.sqr(t, rr);
  f.sub(t, t, j);
  f.sub(t, t, v);
  f.sub(R.x, t, v);  // X3 = r^2 - J - 2V
  f.sub(t, v, R.x);
  f.mul(t, rr, t);
  f.dbl(u2, u2);
  f.sub(R.y, t, u2);  // Y3 = r (V - X3) - 2 Y1 J
}

// P + Q, both Jacobian and neither at infinity; false when they share x (the caller's exceptional case).
template <class F>
bool pjadd(const F& f, JP<F::N>& R, const JP<F::N>& P, const JP<F::N>& Q) {
  constexpr int N = F::N;
  uint64_t z1z1[N], z2z2[N], u1[N], u2[N], s1[N], s2[N], h[N], i[N], j[N], r[N], v[N], t[N];
  f.sqr(z1z1, P.z);
  f.sqr(z2z2, Q.z);
  f.mul(u1, P.x, z2z2);
  f.mul(u2, Q.x, z1z1);
  f.mul(s1, P.y, Q.z);
  f.mul(s1, s1, z2z2);
  f.mul(s2, Q.y, P.z);
  f.mul(s2, s2, z1z1);
  f.sub(h, u2, u1);
  if (is_zero<N>(h)) return false;
  f.dbl(i, h);
  f.sqr(i, i);
  f.mul(j, h, i);
  f.sub(r, s2, s1);
  f.dbl(r, r);
  f.mul(v, u1, i);
  f.add(t, P.z, Q.z);
  f.sqr(t, t);
  f.sub(t, t, z1z1);
  f.sub(t, t, z2z2);
  f.mul(R.z, t, h);
  f.sqr(t, r);
  f.sub(t, t, j);
  f.sub(t, t, v);
  f.sub(R.x, t, v);
  f.sub(t, v, R.x);
  f.mul(t, r, t);
  f.mul(s1, s1, j);
  f.dbl(s1, s1);
  f.sub(R.y, t, s1);
  return true;
}

template <class F>
void to_jacobian(const F&, JP<F::N>& J, const AP<F::N>& P) {
  constexpr int N = F::N;
  copy_n<N>(J.x, P.x);
  copy_n<N>(J.y, P.y);
  for (int i = 0; i < N; ++i) J.z[i] = 0;
  J.z[0] = 1;
}

// acc + e for any acc, e affine and not at infinity, with no branch on the values: the doubling of e
// and e itself are computed too and chosen by masks (acc = e, acc at infinity).
template <class F>
void padd_complete_ct(const F& f, JP<F::N>& acc, const AP<F::N>& e) {
  constexpr int N = F::N;
  JP<N> sum, ej, twice;
  uint64_t h[N], r[N];
  pmadd(f, sum, acc, e, h, r);
  to_jacobian(f, ej, e);
  pdbl(f, twice, ej);
  const uint64_t at_inf = zero_mask<N>(acc.z);
  const uint64_t same = zero_mask<N>(h) & zero_mask<N>(r) & ~at_inf;
  select_n<N>(sum.x, twice.x, same);
  select_n<N>(sum.y, twice.y, same);
  select_n<N>(sum.z, twice.z, same);
  select_n<N>(sum.x, ej.x, at_inf);
  select_n<N>(sum.y, ej.y, at_inf);
  select_n<N>(sum.z, ej.z, at_inf);
  acc = sum;
}

// acc + e for public values, with branches for the exceptional cases.
template <class F>
void padd_checked(const F& f, JP<F::N>& acc, const AP<F::N>& e) {
  constexpr int N = F::N;
  if (is_zero<N>(acc.z)) {
    to_jacobian(f, acc, e);
    return;
  }
  JP<N> sum;
  uint64_t h[N], r[N];
  pmadd(f, sum, acc, e, h, r);
  if (is_zero<N>(h)) {
    if (is_zero<N>(r)) {
      to_jacobian(f, sum, e);
      pdbl(f, sum, sum);
    }  // else P = -Q: sum has Z = 0
  }
  acc = sum;
}

// Affine form with a constant-time inversion; Z = 0 gives (0, 0).
template <class F>
void to_affine(const F& f, AP<F::N>& R, const JP<F::N>& J) {
  constexpr int N = F::N;
  uint64_t zi[N], zz[N];
  f.inv(zi, J.z);
  f.sqr(zz, zi);
  f.mul(R.x, J.x, zz);
  f.mul(zz, zz, zi);
  f.mul(R.y, J.y, zz);
}

// Makes count Jacobian points affine with one inversion; false when one of them is at infinity.
template <class F>
bool batch_affine(const F& f, AP<F::N>* out, const JP<F::N>* in, uint32_t count) {
  constexpr int N = F::N;
  auto* prod = static_cast<uint64_t(*)[N]>(ec_alloc(sizeof(uint64_t[N]) * count));
  if (prod == nullptr) return false;
  copy_n<N>(prod[0], in[0].z);
  for (uint32_t i = 1; i < count; ++i) f.mul(prod[i], prod[i - 1], in[i].z);
  bool ok = !is_zero<N>(prod[count - 1]);
  if (ok) {
    uint64_t inv[N], zi[N], zz[N];
    f.inv(inv, prod[count - 1]);
    for (uint32_t i = count; i-- > 0;) {
      if (i > 0) {
        f.mul(zi, inv, prod[i - 1]);
        f.mul(inv, inv, in[i].z);
      } else {
        copy_n<N>(zi, inv);
      }
      f.sqr(zz, zi);
      f.mul(out[i].x, in[i].x, zz);
      f.mul(zz, zz, zi);
      f.mul(out[i].y, in[i].y, zz);
    }
  }
  ec_free(prod);
  return ok;
}

// P, 3P, ..., (2 count - 1) P from a Jacobian P; false when the multiples meet.
template <class F>
bool odd_multiples(const F& f, AP<F::N>* out, const JP<F::N>& P, uint32_t count) {
  constexpr int N = F::N;
  auto* J = static_cast<JP<N>*>(ec_alloc(sizeof(JP<N>) * count));
  if (J == nullptr) return false;
  JP<N> two;
  pdbl(f, two, P);
  J[0] = P;
  bool ok = !is_zero<N>(P.z) && !is_zero<N>(two.z);
  for (uint32_t j = 1; ok && j < count; ++j) ok = pjadd(f, J[j], J[j - 1], two);
  ok = ok && batch_affine(f, out, J, count);
  ec_free(J);
  return ok;
}

template <int N>
void load_point(AP<N>& R, const ec_point_t& P) {
  load<N>(R.x, P.x);
  load<N>(R.y, P.y);
}

template <int N>
void store_point(ec_point_t* R, const AP<N>& P) {
  bn_zero(R->x, kBnMaxWords);
  bn_zero(R->y, kBnMaxWords);
  store<N>(R->x, P.x);
  store<N>(R->y, P.y);
}

// e = entries[index] of count affine points of 2N limbs each; every entry is read.
template <int N>
void ct_lookup(AP<N>& e, const uint64_t* entries, uint32_t count, uint32_t index) {
  for (int i = 0; i < N; ++i) e.x[i] = e.y[i] = 0;
  for (uint32_t j = 0; j < count; ++j) {
    const uint32_t diff = j ^ index;
    const uint64_t mask = 0 - static_cast<uint64_t>(((diff | (0u - diff)) >> 31) ^ 1);
    select_n<N>(e.x, entries + 2 * N * j, mask);
    select_n<N>(e.y, entries + 2 * N * j + N, mask);
  }
}

// Bits start .. start + count - 1 of the n-word k (zero above the top).
uint32_t bits_at(const uint32_t* k, uint32_t n, uint32_t start, uint32_t count) {
  uint32_t v = 0;
  for (uint32_t b = 0; b < count; ++b) {
    const uint32_t bit = start + b;
    if (bit < 32 * n) v |= ((k[bit / 32] >> (bit % 32)) & 1) << b;
  }
  return v;
}

// Regular signed digit i of width w of an odd k: (bits wi .. wi + w | 1) - 2^w, all odd and non-zero;
// the top digit (i = top) is taken without the subtraction.
int32_t regular_digit(const uint32_t* k, uint32_t n, uint32_t w, uint32_t i, uint32_t top) {
  const int32_t v = static_cast<int32_t>(bits_at(k, n, w * i, w + 1) | 1);
  return i == top ? v : v - static_cast<int32_t>(1u << w);
}

// Table entry for a signed digit: |d| / 2 looked up, y negated by mask for a negative d.
template <class F>
void signed_entry(const F& f, AP<F::N>& e, const uint64_t* entries, uint32_t count, int32_t d) {
  constexpr int N = F::N;
  const uint32_t negative = static_cast<uint32_t>(d >> 31);
  const uint32_t magnitude =
      static_cast<uint32_t>((d ^ static_cast<int32_t>(negative)) - static_cast<int32_t>(negative));
  ct_lookup<N>(e, entries, count, magnitude >> 1);
  uint64_t neg_y[N];
  f.neg(neg_y, e.y);
  select_n<N>(e.y, neg_y, 0 - static_cast<uint64_t>(negative & 1));
}

// The odd form of a secret k: k itself or q - k (kk), and the mask of an even k (the result's y is then
// negated at the end).
uint32_t odd_form(uint32_t* kk, const uint32_t* k, const bn_modulus_t* q) {
  const uint32_t n = q->n;
  uint32_t alt[kBnMaxWords];
  bn_copy(kk, k, n);
  bn_sub(alt, q->m, k, n);
  const uint32_t even = (k[0] & 1) - 1;
  bn_ct_select(kk, alt, even, n);
  cipherkit::secure_wipe(alt, sizeof(alt));
  return even;
}

// Bit length of the order (public).
uint32_t order_bits(const bn_modulus_t* q) {
  const int top = bn_top_word(q->m, q->n);
  if (top < 0) return 0;
  return 32 * static_cast<uint32_t>(top) + 32 - static_cast<uint32_t>(__builtin_clz(q->m[top]));
}

// Final step of the secret paths: affine, y negated for an even k, the neutral point refused.
template <class F>
int finish_secret(const F& f, ec_point_t* R, JP<F::N>& acc, uint32_t even, uint32_t nonzero) {
  constexpr int N = F::N;
  AP<N> out;
  to_affine(f, out, acc);
  uint64_t neg_y[N];
  f.neg(neg_y, out.y);
  select_n<N>(out.y, neg_y, 0 - static_cast<uint64_t>(even & 1));
  // k = 0 writes (0, 0), the neutral point's form, by mask: no branch on the scalar.
  for (int i = 0; i < N; ++i) {
    out.x[i] &= 0 - static_cast<uint64_t>(nonzero & 1);
    out.y[i] &= 0 - static_cast<uint64_t>(nonzero & 1);
  }
  store_point<N>(R, out);
  cipherkit::secure_wipe(&out, sizeof(out));
  cipherkit::secure_wipe(&acc, sizeof(acc));
  return static_cast<int>(3 & ~nonzero);
}

template <class F>
int mul_base_impl(const F& f, ec_point_t* R, const ecf_comb* T, const uint32_t* k, const bn_modulus_t* q) {
  constexpr int N = F::N;
  const uint32_t n = q->n;
  const uint32_t nonzero = bn_ct_nonzero_mask(k, n);
  uint32_t kk[kBnMaxWords];
  const uint32_t even = odd_form(kk, k, q);
  // k = sum d_i 2^(6i): one addition per window and no doubling. The partial sum below window i is
  // smaller than 2^(6i) in magnitude, so it can meet +-d_i 2^(6i) modulo q only in the windows whose
  // sums reach q; those take the complete addition.
  const uint32_t top = T->windows - 1;
  const uint32_t qbits = order_bits(q);
  const size_t window_words = static_cast<size_t>(2 * N) * kCombEntries;
  JP<N> acc;
  AP<N> e;
  signed_entry(f, e, T->points, kCombEntries, regular_digit(kk, n, kCombWidth, 0, top));
  to_jacobian(f, acc, e);
  for (uint32_t i = 1; i <= top; ++i) {
    signed_entry(f, e, T->points + window_words * i, kCombEntries, regular_digit(kk, n, kCombWidth, i, top));
    if (kCombWidth * (i + 1) + 1 <= qbits)
      pmadd(f, acc, acc, e);
    else
      padd_complete_ct(f, acc, e);
  }
  cipherkit::secure_wipe(kk, sizeof(kk));
  cipherkit::secure_wipe(&e, sizeof(e));
  return finish_secret(f, R, acc, even, nonzero);
}

// k P from 16 odd multiples of P: 5-bit regular windows, Horner's rule.
template <class F>
int mul_secret_impl(const F& f, ec_point_t* R, const AP<F::N>* tab, const uint32_t* k, const bn_modulus_t* q) {
  constexpr int N = F::N;
  const uint32_t n = q->n;
  const uint32_t nonzero = bn_ct_nonzero_mask(k, n);
  uint32_t kk[kBnMaxWords];
  const uint32_t even = odd_form(kk, k, q);
  const uint32_t digits = (32 * n + kSecretWidth - 1) / kSecretWidth + 1;
  const auto* entries = reinterpret_cast<const uint64_t*>(tab);
  JP<N> acc;
  AP<N> e;
  signed_entry(f, e, entries, kSecretEntries, regular_digit(kk, n, kSecretWidth, digits - 1, digits - 1));
  to_jacobian(f, acc, e);
  for (uint32_t i = digits - 1; i-- > 0;) {
    for (uint32_t s = 0; s < kSecretWidth; ++s) pdbl(f, acc, acc);
    signed_entry(f, e, entries, kSecretEntries, regular_digit(kk, n, kSecretWidth, i, digits - 1));
    // The prefixes stay far below q until the last window, which may meet acc = +-e.
    if (i > 0)
      pmadd(f, acc, acc, e);
    else
      padd_complete_ct(f, acc, e);
  }
  cipherkit::secure_wipe(kk, sizeof(kk));
  cipherkit::secure_wipe(&e, sizeof(e));
  return finish_secret(f, R, acc, even, nonzero);
}

// Width-w NAF of a public n-word k: digits odd below 2^(w-1) in magnitude or zero; returns the length.
uint32_t wnaf(int16_t* out, const uint32_t* k, uint32_t n, int w) {
  uint32_t t[kBnMaxWords + 1] = {};
  bn_copy(t, k, n);
  const uint32_t tn = n + 1;
  uint32_t len = 0;
  const int32_t full = 1 << w, half = 1 << (w - 1);
  while (!bn_is_zero(t, static_cast<int>(tn))) {
    int32_t d = 0;
    if (t[0] & 1) {
      d = static_cast<int32_t>(t[0] & static_cast<uint32_t>(full - 1));
      if (d >= half) d -= full;
      if (d >= 0)
        bn_sub_word(t, t, static_cast<uint32_t>(d), tn);
      else
        bn_add_word(t, t, static_cast<uint32_t>(-d), tn);
    }
    out[len++] = static_cast<int16_t>(d);
    bn_shr(t, t, tn, 1);
  }
  return len;
}

template <class F>
int mul_double_impl(const F& f, ec_point_t* R, const ec_table_t* GT, const ec_point_t* Q, const uint32_t* u1,
                    const uint32_t* u2) {
  constexpr int N = F::N;
  const uint32_t n = 2 * N;
  // G's table holds at least 512 odd multiples: width 11. Q gets 8 odd multiples: width 5.
  AP<N> qt[1 << (kQWidth - 2)];
  {
    AP<N> qa;
    load_point<N>(qa, *Q);
    JP<N> qj;
    to_jacobian(f, qj, qa);
    if (!odd_multiples(f, qt, qj, 1u << (kQWidth - 2))) return 3;
  }
  int16_t naf1[32 * kBnMaxWords + 2] = {}, naf2[32 * kBnMaxWords + 2] = {};
  const uint32_t len1 = wnaf(naf1, u1, n, 11), len2 = wnaf(naf2, u2, n, kQWidth);
  const uint32_t len = len1 > len2 ? len1 : len2;
  JP<N> acc = {};  // Z = 0: at infinity
  for (uint32_t i = len; i-- > 0;) {
    pdbl(f, acc, acc);
    if (naf1[i] != 0) {
      AP<N> e;
      load_point<N>(e, GT->p[(naf1[i] < 0 ? -naf1[i] : naf1[i]) / 2]);
      if (naf1[i] < 0) f.neg(e.y, e.y);
      padd_checked(f, acc, e);
    }
    if (naf2[i] != 0) {
      AP<N> e = qt[(naf2[i] < 0 ? -naf2[i] : naf2[i]) / 2];
      if (naf2[i] < 0) f.neg(e.y, e.y);
      padd_checked(f, acc, e);
    }
  }
  AP<N> out = {};
  if (!is_zero<N>(acc.z)) to_affine(f, out, acc);
  store_point<N>(R, out);
  return 0;
}

template <class F>
ecf_comb* comb_build_impl(const F& f, const ec_point_t* G, const bn_modulus_t* q) {
  constexpr int N = F::N;
  // Windows up to the one that holds bit (order bits) of k or q - k plus a top digit of 1.
  const uint32_t windows = (32 * q->n + 1 + kCombWidth - 1) / kCombWidth + 1;
  auto* T = static_cast<ecf_comb*>(ec_alloc(sizeof(ecf_comb)));
  auto* points = static_cast<uint64_t*>(ec_alloc(sizeof(AP<N>) * kCombEntries * windows));
  if (T == nullptr || points == nullptr) {
    ec_free(T);
    ec_free(points);
    return nullptr;
  }
  T->limbs = N;
  T->windows = windows;
  T->points = points;
  auto* out = reinterpret_cast<AP<N>*>(points);
  AP<N> ga;
  load_point<N>(ga, *G);
  JP<N> base;  // 2^(6i) G
  to_jacobian(f, base, ga);
  for (uint32_t i = 0; i < windows; ++i) {
    AP<N>* row = out + static_cast<size_t>(kCombEntries) * i;
    if (!odd_multiples(f, row, base, kCombEntries)) {
      ecf_comb_free(T);
      return nullptr;
    }
    // 2^6 * base = 63 base + base.
    JP<N> b63, b1;
    to_jacobian(f, b63, row[kCombEntries - 1]);
    to_jacobian(f, b1, row[0]);
    if (!pjadd(f, base, b63, b1)) {
      ecf_comb_free(T);
      return nullptr;
    }
  }
  return T;
}

// MULX and ADX at code level 3 where the processor has them.
bool use_adx() {
  static const bool present = (gp_cpu_features() & GP_CPU_BMI2_ADX) != 0;
  return present && gp_code_level() >= 3;
}

// Runs fn with the field of C: 4 or 8 limbs, its reduction kind, and the 8-limb products of the code
// level.
template <class Fn>
int with_field(const ec_curve_t* C, Fn&& fn) {
  const bool adx = use_adx();
  // Four limbs keep the inlined C++ except for m = 2^256 - c, whose product and reduction run fused in
  // the assembly.
  if (C->p.n == 8) {
    switch (C->p.kind) {
      case 1:
        if (adx) return fn(Fp<4, 1, true>(C));
        return fn(Fp<4, 1>(C));
      case 2:
        return fn(Fp<4, 2>(C));
      default:
        return fn(Fp<4, 0>(C));
    }
  }
  if (adx) {
    switch (C->p.kind) {
      case 1:
        return fn(Fp<8, 1, true>(C));
      case 2:
        return fn(Fp<8, 2, true>(C));
      default:
        return fn(Fp<8, 0, true>(C));
    }
  }
  switch (C->p.kind) {
    case 1:
      return fn(Fp<8, 1>(C));
    case 2:
      return fn(Fp<8, 2>(C));
    default:
      return fn(Fp<8, 0>(C));
  }
}

}  // namespace

bool ecf_applies(const ec_curve_t* C, const bn_modulus_t* q) { return bn_mod64_applies(&C->p) && q->n == C->p.n; }

ecf_comb* ecf_comb_build(const ec_point_t* G, const ec_curve_t* C, const bn_modulus_t* q) {
  if ((C->p.n != 8 && C->p.n != 16) || q->n != C->p.n) return nullptr;
  ecf_comb* T = nullptr;
  with_field(C, [&](const auto& f) {
    T = comb_build_impl(f, G, q);
    return 0;
  });
  return T;
}

void ecf_comb_free(ecf_comb* T) {
  if (T == nullptr) return;
  ec_free(T->points);
  ec_free(T);
}

int ecf_mul_base(ec_point_t* R, const ecf_comb* T, const uint32_t* k, const bn_modulus_t* q, const ec_curve_t* C) {
  if (T->limbs * 2 != C->p.n) return 3;
  return with_field(C, [&](const auto& f) { return mul_base_impl(f, R, T, k, q); });
}

int ecf_mul_table(ec_point_t* R, const ec_table_t* T, const uint32_t* k, const bn_modulus_t* q, const ec_curve_t* C) {
  if (T->count < kSecretEntries - 1) return 3;
  return with_field(C, [&](const auto& f) {
    constexpr int N = std::remove_reference_t<decltype(f)>::N;
    AP<N> tab[kSecretEntries];
    for (uint32_t j = 0; j < kSecretEntries; ++j) load_point<N>(tab[j], T->p[j]);
    return mul_secret_impl(f, R, tab, k, q);
  });
}

int ecf_mul_point(ec_point_t* R, const ec_point_t* P, const uint32_t* k, const bn_modulus_t* q, const ec_curve_t* C) {
  return with_field(C, [&](const auto& f) {
    constexpr int N = std::remove_reference_t<decltype(f)>::N;
    AP<N> tab[kSecretEntries], pa;
    load_point<N>(pa, *P);
    JP<N> pj;
    to_jacobian(f, pj, pa);
    if (!odd_multiples(f, tab, pj, kSecretEntries)) return 3;
    return mul_secret_impl(f, R, tab, k, q);
  });
}

int ecf_mul_double(ec_point_t* R, const ec_table_t* GT, const ec_point_t* Q, const uint32_t* u1, const uint32_t* u2,
                   const bn_modulus_t* q, const ec_curve_t* C) {
  if (GT->count < 511 || q->n != C->p.n) return 3;
  return with_field(C, [&](const auto& f) { return mul_double_impl(f, R, GT, Q, u1, u2); });
}
