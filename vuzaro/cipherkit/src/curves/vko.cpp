// The VKO shared point of RFC 4357 and RFC 7836: (cofactor * UKM * d mod q) * peer.
#include <cipherkit/ec.h>

#include <new>

#include "../engine/bytes.h"
#include "ec_fast.h"
#include "ec_internal.h"

int ec_vko(const ec_context_t* X, const uint8_t* d, const uint8_t* peer, const uint8_t* ukm, uint32_t ukm_len,
           uint8_t* out) {
  const uint32_t L = 4 * X->q.n, F = 4 * X->curve.p.n, n = X->q.n;
  const bn_modulus_t* q = &X->q;
  if (ukm_len > L || ukm_len % 4 != 0) return 1;
  // The peer's point is checked before the long-lived private key touches it: on the curve (invalid-curve
  // attacks) and, with a cofactor, of order q (small-subgroup attacks).
  if (ec_public_key_is_valid(X, peer) != 1) return 1;
  ec_point_t P;
  ec_point_from_bytes(&P, peer, peer + F, F);
  uint32_t u[kBnMaxWords] = {}, dv[kBnMaxWords] = {}, k[kBnMaxWords] = {}, wide[2 * kBnMaxWords] = {};
  if (ukm_len > 0) bn_from_be_bytes(u, ukm, ukm_len);
  bn_from_be_bytes(wide, d, L);
  bn_mod_reduce(dv, wide, q, n);
  bn_mod_reduce(u, u, q, n);
  bn_mod_mul(k, u, dv, q);
  uint32_t h[kBnMaxWords] = {};
  bn_mod_reduce(h, X->curve.cofactor, q, n);
  bn_mod_mul(k, k, h, q);
  ec_point_t K = {};
  bool done = false;
  if (ecf_applies(&X->curve, q)) {
    done = ecf_mul_point(&K, &P, k, q, &X->curve) == 0;
  } else if (auto* table = new (std::nothrow) ec_table_t) {
    done = ec_table_build(&P, table, 8, 33, &X->curve) == 0 && ec_mul_secret(&K, table, k, q, &X->curve) == 0;
    delete table;
  }
  // The neutral point (written (0, 0)) is no shared secret.
  int rc = 3;
  if (done && bn_ct_nonzero_mask(K.y, X->curve.p.n) != 0) {
    ec_point_to_bytes(out, &K, F);
    rc = 0;
  }
  cipherkit::secure_wipe(&K, sizeof(K));
  cipherkit::secure_wipe(dv, sizeof(dv));
  cipherkit::secure_wipe(k, sizeof(k));
  cipherkit::secure_wipe(wide, sizeof(wide));
  return rc;
}
