// GOST R 34.10-2001/2012 key making, signature generation and verification on a curve context.
#include <cipherkit/ec.h>

#include "../engine/bytes.h"
#include "ec_fast.h"
#include "ec_internal.h"

namespace {

// A big-endian string of len bytes reduced modulo q (len at most 2n words' worth).
void read_mod(uint32_t* r, const uint8_t* bytes, uint32_t len, const bn_modulus_t* q) {
  uint32_t x[2 * kBnMaxWords] = {};
  bn_from_be_bytes(x, bytes, len);
  bn_mod_reduce(r, x, q, (len + 3) / 4);
  cipherkit::secure_wipe(x, sizeof(x));
}

// k G for a secret k below q: the generator comb where the 64-bit code applies, else the windows over
// the context's table.
int mul_generator(ec_point_t* R, const ec_context_t* X, const uint32_t* k) {
  if (ecf_applies(&X->curve, &X->q)) {
    if (const ecf_comb* T = ec_context_comb(X)) return ecf_mul_base(R, T, k, &X->q, &X->curve);
  }
  return ec_mul_secret(R, &X->table, k, &X->q, &X->curve);
}

// q P = O for a point P of the curve. The 64-bit code takes public scalars below q: (q - 1) P = -P exactly
// when q P = O. Elsewhere (and should P's multiples meet there) plain double-and-add over the complete
// Jacobian formulas answers; the fixed-window multiplications for secret scalars assume a point of order q,
// so they cannot.
bool in_order_q_subgroup(const ec_context_t* X, const ec_point_t* P) {
  const uint32_t n = X->curve.p.n;
  if (ecf_applies(&X->curve, &X->q) && X->table.count >= 511) {
    const uint32_t zero[kBnMaxWords] = {};
    uint32_t qm1[kBnMaxWords] = {}, neg[kBnMaxWords] = {};
    bn_sub_word(qm1, X->q.m, 1, X->q.n);
    ec_point_t R;
    if (ecf_mul_double(&R, &X->table, P, zero, qm1, &X->q, &X->curve) == 0) {
      bn_sub(neg, X->curve.p.m, P->y, n);
      return bn_cmp(R.x, P->x, n) == 0 && bn_cmp(R.y, neg, n) == 0;
    }
  }
  ec_jpoint_t acc, next;
  ec_set_infinity(&acc, &X->curve.p);
  for (int bit = static_cast<int>(32 * X->q.n) - 1; bit >= 0; --bit) {
    ec_dbl(&next, &acc, &X->curve);
    if ((X->q.m[bit / 32] >> (bit % 32)) & 1)
      ec_madd(&acc, &next, P, &X->curve);
    else
      ec_copy_jacobian(&acc, &next);
  }
  return bn_is_zero(acc.z, static_cast<int>(n)) != 0;
}

uint32_t order_len(const ec_context_t* X) { return 4 * X->q.n; }
uint32_t field_len(const ec_context_t* X) { return 4 * X->curve.p.n; }

}  // namespace

int ec_make_key(const ec_context_t* X, const uint8_t* random, uint8_t* d, uint8_t* Q) {
  if (d == nullptr) return 1;
  const uint32_t L = order_len(X), n = X->q.n;
  uint32_t k[kBnMaxWords] = {};
  if (random != nullptr) {
    read_mod(k, random, L, &X->q);
    bn_to_be_bytes(d, k, n);
    if (bn_is_zero(k, static_cast<int>(n))) return 2;
  } else {
    // The key is taken as given; the multiple of G depends on it modulo q only.
    read_mod(k, d, L, &X->q);
  }
  int rc = 0;
  if (Q != nullptr) {
    ec_point_t P;
    rc = mul_generator(&P, X, k) == 0 ? 0 : 3;
    if (rc == 0) ec_point_to_bytes(Q, &P, field_len(X));
  }
  cipherkit::secure_wipe(k, sizeof(k));
  return rc;
}

int ec_sign(const ec_context_t* X, const uint8_t* d, const uint8_t* k, const uint8_t* e, uint8_t* out) {
  const uint32_t L = order_len(X), n = X->q.n;
  const bn_modulus_t* q = &X->q;
  uint32_t ev[kBnMaxWords] = {}, kv[kBnMaxWords] = {}, dv[kBnMaxWords] = {}, r[kBnMaxWords] = {};
  uint32_t s[kBnMaxWords] = {}, t[kBnMaxWords] = {};
  read_mod(ev, e, L, q);
  if (bn_is_zero(ev, static_cast<int>(n))) ev[0] = 1;
  read_mod(kv, k, L, q);
  int rc = 0;
  if (bn_is_zero(kv, static_cast<int>(n))) {
    rc = 2;
  } else {
    ec_point_t C;
    if (mul_generator(&C, X, kv) != 0) {
      rc = 3;
    } else {
      bn_mod_reduce(r, C.x, q, X->curve.p.n);
      if (bn_is_zero(r, static_cast<int>(n))) {
        rc = 2;
      } else {
        bn_from_be_bytes(dv, d, L);  // not reduced first: only s = r d + k e mod q depends on it
        bn_mod_mul(s, r, dv, q);
        bn_mod_mul(t, kv, ev, q);
        bn_mod_add(s, s, t, q);
        if (bn_is_zero(s, static_cast<int>(n))) {
          rc = 2;
        } else {
          bn_to_be_bytes(out, r, n);
          bn_to_be_bytes(out + L, s, n);
        }
      }
    }
    cipherkit::secure_wipe(&C, sizeof(C));
  }
  cipherkit::secure_wipe(kv, sizeof(kv));
  cipherkit::secure_wipe(dv, sizeof(dv));
  cipherkit::secure_wipe(t, sizeof(t));
  return rc;
}

int ec_public_key_is_valid(const ec_context_t* X, const uint8_t* xy) {
  const uint32_t F = field_len(X);
  ec_point_t P;
  ec_point_from_bytes(&P, xy, xy + F, F);
  if (!ec_point_is_valid(&X->curve, &P)) return 0;
  // With a cofactor, a point of the curve may carry a part of small order: a private key multiplied with it
  // shows its residue modulo that order, and the secret-scalar code, made for points of order q, gets such
  // products wrong. Curves of cofactor 1 need no test.
  if (bn_cmp_word(X->curve.cofactor, 1, X->curve.p.n) == 0) return 1;
  return in_order_q_subgroup(X, &P) ? 1 : 0;
}

int ec_verify(const ec_context_t* X, const uint8_t* Q, const uint8_t* e, const uint8_t* sig) {
  const uint32_t L = order_len(X), n = X->q.n;
  const int ni = static_cast<int>(n);
  const bn_modulus_t* q = &X->q;
  uint32_t r[kBnMaxWords] = {}, s[kBnMaxWords] = {};
  bn_from_be_bytes(r, sig, L);
  bn_from_be_bytes(s, sig + L, L);
  if (bn_is_zero(r, ni) || bn_is_zero(s, ni) || bn_cmp(r, q->m, n) >= 0 || bn_cmp(s, q->m, n) >= 0) return 1;
  // A public key off the curve is refused rather than used in the arithmetic. Its subgroup is not tested
  // (that costs about a verification): no secret meets the key here.
  ec_point_t P, R;
  const uint32_t F = field_len(X);
  ec_point_from_bytes(&P, Q, Q + F, F);
  if (!ec_point_is_valid(&X->curve, &P)) return 1;
  uint32_t ev[kBnMaxWords] = {}, v[kBnMaxWords], z1[kBnMaxWords], z2[kBnMaxWords], t[kBnMaxWords];
  read_mod(ev, e, L, q);
  if (bn_is_zero(ev, ni)) ev[0] = 1;
  bn_mod_inv(v, ev, q);
  bn_mod_mul(z1, s, v, q);
  bn_sub(t, q->m, r, n);
  bn_mod_mul(z2, t, v, q);
  // The 64-bit code reads G's multiples from the context's table; a key of small order, which it
  // refuses, takes the word-based code.
  if (!ecf_applies(&X->curve, q) || X->table.count < 511 ||
      ecf_mul_double(&R, &X->table, &P, z1, z2, q, &X->curve) != 0)
    if (ec_mul_double(&R, &X->g, &P, z1, z2, n, &X->curve) != 0) return 1;
  uint32_t rx[kBnMaxWords];
  bn_mod_reduce(rx, R.x, q, X->curve.p.n);
  // R = O (written as (0, 0)) never verifies: r is nonzero.
  return bn_cmp(rx, r, n) == 0 && !bn_is_zero(R.y, ni) ? 0 : 1;
}
