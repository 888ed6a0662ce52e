// Scalar multiplication: tables of odd multiples by co-Z additions, double-base chains over a table
// (public scalars), Shamir's trick with joint 2-bit windows (verification) and the fixed-window
// multiplication of secret scalars.
#include <cipherkit/ec.h>

#include <cstdlib>
#include <cstring>

#include "../engine/bytes.h"
#include "ec_fast.h"
#include "ec_internal.h"

void* ec_alloc(size_t size) { return std::malloc(size); }
void ec_free(void* p) { std::free(p); }

namespace {

bool table_shape_ok(uint32_t w, uint32_t c) {
  return w >= 3 && w <= 11 && c <= 511 && (1u << (w - 3)) <= c && c < (1u << (w - 2));
}

}  // namespace

int ec_table_build(const ec_point_t* P, ec_table_t* T, uint32_t w, uint32_t c, const ec_curve_t* C) {
  if (!table_shape_ok(w, c)) return 3;
  const bn_modulus_t* p = &C->p;
  const uint32_t n = p->n;
  T->count = c;
  T->p[0] = *P;
  uint32_t(*d2)[kBnMaxWords] = static_cast<uint32_t(*)[kBnMaxWords]>(ec_alloc(sizeof(uint32_t[kBnMaxWords]) * c));
  uint32_t(*d3)[kBnMaxWords] = static_cast<uint32_t(*)[kBnMaxWords]>(ec_alloc(sizeof(uint32_t[kBnMaxWords]) * c));
  if (!d2 || !d3) {
    ec_free(d2);
    ec_free(d3);
    return 3;
  }
  // 2P and P on one Z.
  ec_jpoint_t two, prev;
  ec_dbl_affine(&two, &prev, P, C);
  uint32_t z[kBnMaxWords];
  bn_copy(z, two.z, n);
  for (uint32_t k = 1; k <= c; ++k) {
    // Co-Z addition of the previous entry and 2P: d = x_prev - x_2P.
    uint32_t d[kBnMaxWords], dd[kBnMaxWords], ddd[kBnMaxWords], r[kBnMaxWords], t[kBnMaxWords], u[kBnMaxWords];
    bn_mod_sub(d, prev.x, two.x, p);
    bn_mod_sqr(dd, d, p);
    bn_mod_mul(ddd, dd, d, p);
    bn_mod_sub(r, prev.y, two.y, p);
    uint32_t b[kBnMaxWords];
    bn_mod_mul(b, two.x, dd, p);  // x_2P d^2
    bn_mod_mul(t, prev.x, dd, p);
    bn_mod_add(t, t, b, p);
    bn_mod_sqr(u, r, p);
    bn_mod_sub(prev.x, u, t, p);  // x3 = R^2 - (x_2P + x_prev) d^2
    bn_mod_sub(t, b, prev.x, p);
    bn_mod_mul(t, r, t, p);
    bn_mod_mul(u, two.y, ddd, p);
    bn_mod_sub(prev.y, t, u, p);
    bn_copy(two.x, b, n);
    bn_copy(two.y, u, n);
    bn_mod_mul(z, z, d, p);
    bn_copy(d2[k - 1], dd, n);
    bn_copy(d3[k - 1], ddd, n);
    bn_zero(T->p[k].x, kBnMaxWords);
    bn_zero(T->p[k].y, kBnMaxWords);
    bn_copy(T->p[k].x, prev.x, n);
    bn_copy(T->p[k].y, prev.y, n);
  }
  int result = 0;
  if (bn_is_zero(z, static_cast<int>(n))) {
    result = 3;  // a point of small order: the multiples meet
  } else {
    // One inversion, then back down the chain: Z_(k-1) = Z_k / d_k.
    uint32_t zi[kBnMaxWords], zi2[kBnMaxWords], zi3[kBnMaxWords];
    bn_mod_inv(zi, z, p);
    bn_mod_sqr(zi2, zi, p);
    bn_mod_mul(zi3, zi2, zi, p);
    for (uint32_t k = c; k >= 1; --k) {
      bn_mod_mul(T->p[k].x, T->p[k].x, zi2, p);
      bn_mod_mul(T->p[k].y, T->p[k].y, zi3, p);
      bn_mod_mul(zi2, zi2, d2[k - 1], p);
      bn_mod_mul(zi3, zi3, d3[k - 1], p);
    }
  }
  cipherkit::secure_wipe(d2, sizeof(uint32_t[kBnMaxWords]) * c);
  cipherkit::secure_wipe(d3, sizeof(uint32_t[kBnMaxWords]) * c);
  ec_free(d2);
  ec_free(d3);
  return result;
}

uint32_t ec_recode(int32_t* digits, uint8_t* bases, const uint32_t* k, uint32_t n, uint32_t w, uint32_t c) {
  const uint32_t m = 2 * c + 1;
  const uint32_t window = 1u << w;
  uint32_t t[kBnMaxWords + 1] = {};
  bn_copy(t, k, n);
  const uint32_t tn = n + 1;
  uint32_t len = 0;
  while (!bn_is_zero(t, static_cast<int>(tn)) && len < 513) {
    uint32_t r3 = 0;
    bn_div_word(nullptr, t, 3, &r3, tn);
    int32_t d = 0;
    if ((t[0] & 1) && r3 != 0) {
      uint32_t v = t[0] & (window - 1);
      d = static_cast<int32_t>(v);
      if (v > m) d -= static_cast<int32_t>(v < window - m ? window / 2 : window);
      if (d >= 0)
        bn_sub_word(t, t, static_cast<uint32_t>(d), tn);
      else
        bn_add_word(t, t, static_cast<uint32_t>(-d), tn);
    }
    if ((t[0] & 1) == 0) {
      bn_shr(t, t, tn, 1);
      bases[len] = 2;
    } else {
      bn_div_word(t, t, 3, nullptr, tn);
      bases[len] = 3;
    }
    digits[len++] = d;
  }
  return len;
}

int ec_mul_table(ec_point_t* R, const ec_table_t* T, const uint32_t* k, uint32_t n, uint32_t w, uint32_t c,
                 const ec_curve_t* C) {
  if (!table_shape_ok(w, c) || c > T->count) return 3;
  int32_t* digits = static_cast<int32_t*>(ec_alloc(513 * sizeof(int32_t)));
  uint8_t* bases = static_cast<uint8_t*>(ec_alloc(513));
  if (!digits || !bases) {
    ec_free(digits);
    ec_free(bases);
    return 3;
  }
  const uint32_t len = ec_recode(digits, bases, k, n, w, c);
  int result = 3;
  if (len >= 2) {
    const bn_modulus_t* p = &C->p;
    ec_jpoint_t acc;
    ec_to_jacobian(&acc, &T->p[digits[len - 1] / 2], p);
    if (bases[len - 2] == 2)
      ec_dbl(&acc, &acc, C);
    else
      ec_tpl(&acc, &acc, C);
    for (uint32_t i = len - 2; i-- > 0;) {
      if (bases[i] == 3) {
        ec_tpl(&acc, &acc, C);
      } else if (digits[i] == 0) {
        ec_dbl(&acc, &acc, C);
      } else {
        ec_point_t e = T->p[(digits[i] < 0 ? -digits[i] : digits[i]) / 2];
        if (digits[i] < 0) bn_mod_sub(e.y, p->m, e.y, p);
        ec_dbl_add(&acc, &acc, &e, C);
      }
    }
    ec_to_affine(R, &acc, p);
    result = 0;
  }
  cipherkit::secure_wipe(digits, 513 * sizeof(int32_t));
  cipherkit::secure_wipe(bases, 513);
  ec_free(digits);
  ec_free(bases);
  return result;
}

uint32_t ec_windows(const uint32_t* k, uint32_t n, uint32_t w, uint8_t* out) {
  const uint32_t bits = 32 * n;
  const uint32_t count = (bits + w - 1) / w;
  uint32_t top = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t v = 0;
    for (uint32_t b = 0; b < w; ++b) {
      const uint32_t bit = i * w + b;
      if (bit < bits) v |= ((k[bit / 32] >> (bit % 32)) & 1) << b;
    }
    out[i] = static_cast<uint8_t>(v);
    if (v != 0) top = i;
  }
  return top;
}

void ec_joint_table(const ec_point_t* G, const ec_point_t* Q, ec_point_t* T16, const ec_curve_t* C) {
  const bn_modulus_t* p = &C->p;
  const uint32_t n = p->n;
  ec_jpoint_t J[16];
  for (int i = 0; i < 4; ++i) {
    if (i == 0)
      ec_set_infinity(&J[0], p);
    else
      ec_madd(&J[4 * i], &J[4 * (i - 1)], G, C);
    for (int j = 1; j < 4; ++j) ec_madd(&J[4 * i + j], &J[4 * i + j - 1], Q, C);
  }
  // The thirteen entries other than 0, G and Q become affine with one batch inversion. An entry at
  // infinity (Q = -(i/j) G) would zero the whole batch: it takes 1 in the batch and is written as
  // (0, 0), which the addition formulas read as the neutral point.
  const uint32_t* in[13];
  uint32_t* out[13];
  uint32_t inv[13][kBnMaxWords];
  uint32_t one[kBnMaxWords] = {};
  bn_mod_one(one, p);
  int idx[13];
  int count = 0;
  for (int e = 1; e < 16; ++e) {
    if (e == 4 || e == 1) continue;
    idx[count] = e;
    in[count] = bn_is_zero(J[e].z, static_cast<int>(n)) ? one : J[e].z;
    out[count] = inv[count];
    ++count;
  }
  bn_mod_inv_batch(out, in, static_cast<uint32_t>(count), p);
  bn_zero(T16[0].x, kBnMaxWords);
  bn_zero(T16[0].y, kBnMaxWords);
  T16[4] = *G;
  T16[1] = *Q;
  for (int i = 0; i < count; ++i) {
    ec_point_t& dst = T16[idx[i]];
    bn_zero(dst.x, kBnMaxWords);
    bn_zero(dst.y, kBnMaxWords);
    if (bn_is_zero(J[idx[i]].z, static_cast<int>(n))) continue;
    uint32_t zz[kBnMaxWords];
    bn_mod_sqr(zz, inv[i], p);
    bn_mod_mul(dst.x, J[idx[i]].x, zz, p);
    bn_mod_mul(zz, zz, inv[i], p);
    bn_mod_mul(dst.y, J[idx[i]].y, zz, p);
  }
}

int ec_mul_double(ec_point_t* R, const ec_point_t* G, const ec_point_t* Q, const uint32_t* u1, const uint32_t* u2,
                  uint32_t n, const ec_curve_t* C) {
  ec_point_t* T = static_cast<ec_point_t*>(ec_alloc(16 * sizeof(ec_point_t)));
  uint8_t* w1 = static_cast<uint8_t*>(ec_alloc(256));
  uint8_t* w2 = static_cast<uint8_t*>(ec_alloc(256));
  int result = 3;
  if (T && w1 && w2) {
    ec_joint_table(G, Q, T, C);
    const uint32_t t1 = ec_windows(u1, n, 2, w1);
    const uint32_t t2 = ec_windows(u2, n, 2, w2);
    const uint32_t top = t1 > t2 ? t1 : t2;
    if (top == 0) {
      *R = T[4 * w1[0] + w2[0]];
    } else {
      ec_jpoint_t acc;
      ec_dbl_affine(&acc, nullptr, &T[4 * w1[top] + w2[top]], C);
      for (uint32_t i = top; i-- > 0;) {
        if (i + 1 < top) ec_dbl(&acc, &acc, C);
        const int e = 4 * w1[i] + w2[i];
        if (e != 0)
          ec_dbl_add(&acc, &acc, &T[e], C);
        else
          ec_dbl(&acc, &acc, C);
      }
      ec_to_affine(R, &acc, &C->p);
    }
    result = 0;
  }
  ec_free(T);
  ec_free(w1);
  ec_free(w2);
  return result;
}

namespace {

constexpr uint32_t kSecretWindow = 5;  // digits odd in -31..31: table entries 0..15

// e = T[index] for a secret index: every entry is read, the wanted one kept by a mask.
void ct_lookup(ec_point_t* e, const ec_table_t* T, uint32_t index, uint32_t n) {
  bn_zero(e->x, kBnMaxWords);
  bn_zero(e->y, kBnMaxWords);
  for (uint32_t j = 0; j < 16; ++j) {
    const uint32_t diff = j ^ index;
    const uint32_t mask = ((diff | (0u - diff)) >> 31) - 1;  // all ones when j == index
    bn_ct_select(e->x, T->p[j].x, mask, n);
    bn_ct_select(e->y, T->p[j].y, mask, n);
  }
}

// Bits 5i .. 5i+5 of k (six bits; above the top they read as zero).
uint32_t bits6(const uint32_t* k, uint32_t n, uint32_t start) {
  uint32_t v = 0;
  for (uint32_t b = 0; b < 6; ++b) {
    const uint32_t bit = start + b;
    if (bit < 32 * n) v |= ((k[bit / 32] >> (bit % 32)) & 1) << b;
  }
  return v;
}

}  // namespace

int ec_mul_secret(ec_point_t* R, const ec_table_t* T, const uint32_t* k, const bn_modulus_t* q, const ec_curve_t* C) {
  if (ecf_applies(C, q)) return ecf_mul_table(R, T, k, q, C);
  const bn_modulus_t* p = &C->p;
  const uint32_t n = q->n, fn = p->n;
  if (T->count < 15) return 3;
  const uint32_t nonzero = bn_ct_nonzero_mask(k, n);
  // An odd scalar for the regular recoding: k itself, or q - k with the result negated at the end.
  uint32_t kk[kBnMaxWords], alt[kBnMaxWords];
  bn_copy(kk, k, n);
  bn_sub(alt, q->m, k, n);
  const uint32_t even = (k[0] & 1) - 1;
  bn_ct_select(kk, alt, even, n);
  // Regular signed windows: d_i = (bits 5i..5i+5 | 1) - 32, all odd; the top one is positive.
  const uint32_t digits = (32 * n + kSecretWindow - 1) / kSecretWindow + 1;
  ec_jpoint_t acc;
  {
    const uint32_t top = bits6(kk, n, kSecretWindow * (digits - 1)) | 1;
    ec_point_t e;
    ct_lookup(&e, T, top >> 1, fn);
    ec_to_jacobian(&acc, &e, p);
  }
  for (uint32_t i = digits - 1; i-- > 0;) {
    for (uint32_t s = 0; s < kSecretWindow; ++s) ec_dbl_core(&acc, &acc, C);
    const int32_t d = static_cast<int32_t>(bits6(kk, n, kSecretWindow * i) | 1) - 32;
    const uint32_t negative = static_cast<uint32_t>(d >> 31);  // all ones when d < 0
    const uint32_t magnitude =
        static_cast<uint32_t>((d ^ static_cast<int32_t>(negative)) - static_cast<int32_t>(negative));
    ec_point_t e;
    ct_lookup(&e, T, magnitude >> 1, fn);
    uint32_t neg_y[kBnMaxWords];
    bn_mod_sub(neg_y, p->m, e.y, p);
    bn_ct_select(e.y, neg_y, negative, fn);
    if (i > 0) {
      // Partial sums stay far below q here, so acc never meets +-e.
      ec_madd_core(&acc, &acc, &e, C, nullptr, nullptr);
    } else {
      // The last addition can meet acc = e (a scalar within 62 below q): the doubling is computed too
      // and chosen by mask, so no branch depends on the scalar.
      ec_jpoint_t sum, twice;
      uint32_t h[kBnMaxWords], r[kBnMaxWords];
      ec_madd_core(&sum, &acc, &e, C, h, r);
      ec_jpoint_t ej;
      ec_to_jacobian(&ej, &e, p);
      ec_dbl_core(&twice, &ej, C);
      const uint32_t same = ~bn_ct_nonzero_mask(h, fn) & ~bn_ct_nonzero_mask(r, fn);
      bn_ct_select(sum.x, twice.x, same, fn);
      bn_ct_select(sum.y, twice.y, same, fn);
      bn_ct_select(sum.z, twice.z, same, fn);
      acc = sum;
    }
  }
  // Affine with a constant-time inversion; the sign fix for an even k.
  uint32_t zi[kBnMaxWords], zz[kBnMaxWords];
  bn_mod_inv_ct(zi, acc.z, p);
  bn_mod_sqr(zz, zi, p);
  ec_point_t out;
  bn_zero(out.x, kBnMaxWords);
  bn_zero(out.y, kBnMaxWords);
  bn_mod_mul(out.x, acc.x, zz, p);
  bn_mod_mul(zz, zz, zi, p);
  bn_mod_mul(out.y, acc.y, zz, p);
  uint32_t neg_y[kBnMaxWords];
  bn_mod_sub(neg_y, p->m, out.y, p);
  bn_ct_select(out.y, neg_y, even, fn);
  cipherkit::secure_wipe(kk, sizeof(kk));
  cipherkit::secure_wipe(alt, sizeof(alt));
  cipherkit::secure_wipe(&acc, sizeof(acc));
  // k = 0 gives 3 and R = (0, 0), the neutral point's form; chosen by mask, not by a branch.
  for (uint32_t i = 0; i < kBnMaxWords; ++i) {
    R->x[i] = out.x[i] & nonzero;
    R->y[i] = out.y[i] & nonzero;
  }
  cipherkit::secure_wipe(&out, sizeof(out));
  return static_cast<int>(3 & ~nonzero);
}
