// Runs the secret-scalar paths of the curve engine, at code levels 0 and 3, with the scalars marked undefined for
// valgrind's memcheck: any branch or memory address that depends on them is reported as a use of an undefined value,
// and the test runs this program under memcheck with --error-exitcode. Values that become public (a signature, a public
// key, a return code) are marked defined before they are looked at. Without valgrind the client requests do nothing and
// the program only checks its results.
#include <cipherkit/code_level.h>
#include <cipherkit/ec.h>

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "curves/ec_fast.h"
#include "curves/ec_internal.h"

namespace {

int g_failures = 0;

void check(bool ok, const char* what, int ctx, int fast64) {
  if (!ok) {
    std::fprintf(stderr, "FAIL %s (context %d, 64-bit %d)\n", what, ctx, fast64);
    ++g_failures;
  }
}

uint64_t g_seed = 0x9e3779b97f4a7c15ull;
void fill(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    g_seed = g_seed * 6364136223846793005ull + 1442695040888963407ull;
    p[i] = static_cast<uint8_t>(g_seed >> 56);
  }
}

template <typename T>
void secret(T* p, size_t n) {
  VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}
template <typename T>
void declassify(T* p, size_t n) {
  VALGRIND_MAKE_MEM_DEFINED(p, n);
}

// One signature's secret work as ec_sign does it: k and d reduced modulo q, C = k G, s = r d + k e.
void sign_path(const ec_context_t* X, int ctx, int fast64) {
  const uint32_t n = X->q.n, L = 4 * n;
  uint8_t kb[64], db[64], eb[64];
  fill(kb, L);
  fill(db, L);
  fill(eb, L);
  secret(kb, L);
  secret(db, L);
  uint32_t wide[2 * kBnMaxWords] = {}, k[kBnMaxWords] = {}, d[kBnMaxWords] = {}, e[kBnMaxWords] = {};
  bn_from_be_bytes(wide, kb, L);
  bn_mod_reduce(k, wide, &X->q, n);
  std::memset(wide, 0, sizeof(wide));
  bn_from_be_bytes(wide, db, L);
  bn_mod_reduce(d, wide, &X->q, n);
  std::memset(wide, 0, sizeof(wide));
  bn_from_be_bytes(wide, eb, L);
  bn_mod_reduce(e, wide, &X->q, n);
  ec_point_t C{};
  int rc;
  const ecf_comb* comb = ecf_applies(&X->curve, &X->q) ? ec_context_comb(X) : nullptr;
  if (comb != nullptr)
    rc = ecf_mul_base(&C, comb, k, &X->q, &X->curve);
  else
    rc = ec_mul_secret(&C, &X->table, k, &X->q, &X->curve);
  declassify(&rc, sizeof(rc));
  declassify(&C, sizeof(C));  // r = C.x is published
  check(rc == 0, "k G", ctx, fast64);
  uint32_t r[kBnMaxWords] = {}, s[kBnMaxWords] = {}, t[kBnMaxWords] = {};
  bn_mod_reduce(r, C.x, &X->q, X->curve.p.n);
  bn_mod_mul(s, r, d, &X->q);
  bn_mod_mul(t, k, e, &X->q);
  bn_mod_add(s, s, t, &X->q);
  declassify(s, sizeof(s));
  // The same signature through the public interface verifies.
  uint8_t sig[128], pub[128];
  declassify(kb, L);
  declassify(db, L);
  check(ec_make_key(X, nullptr, db, pub) == 0, "make key", ctx, fast64);
  bn_to_be_bytes(sig, r, n);
  bn_to_be_bytes(sig + L, s, n);
  check(ec_verify(X, pub, eb, sig) == 0, "verify", ctx, fast64);
}

// The key agreement's secret work as ec_vko does it: k = UKM d h mod q, K = k P.
void vko_path(const ec_context_t* X, int ctx, int fast64) {
  const uint32_t n = X->q.n, L = 4 * n, F = 4 * X->curve.p.n;
  uint8_t db[64], peer_d[64], peer[128];
  fill(db, L);
  fill(peer_d, L);
  check(ec_make_key(X, nullptr, peer_d, peer) == 0, "peer key", ctx, fast64);
  ec_point_t P;
  ec_point_from_bytes(&P, peer, peer + F, F);
  secret(db, L);
  uint32_t wide[2 * kBnMaxWords] = {}, d[kBnMaxWords] = {}, k[kBnMaxWords] = {}, u[kBnMaxWords] = {};
  uint32_t h[kBnMaxWords] = {};
  bn_from_be_bytes(wide, db, L);
  bn_mod_reduce(d, wide, &X->q, n);
  u[0] = 0x01020304;
  u[1] = 0x05060708;
  bn_mod_mul(k, u, d, &X->q);
  bn_mod_reduce(h, X->curve.cofactor, &X->q, n);
  bn_mod_mul(k, k, h, &X->q);
  ec_point_t K{};
  int rc;
  if (ecf_applies(&X->curve, &X->q)) {
    rc = ecf_mul_point(&K, &P, k, &X->q, &X->curve);
  } else {
    ec_table_t* T = new ec_table_t;
    check(ec_table_build(&P, T, 8, 33, &X->curve) == 0, "peer table", ctx, fast64);
    rc = ec_mul_secret(&K, T, k, &X->q, &X->curve);
    delete T;
  }
  declassify(&rc, sizeof(rc));
  declassify(&K, sizeof(K));
  check(rc == 0, "k P", ctx, fast64);
  // Against the public interface.
  declassify(db, L);
  uint8_t out[128], ukm[8] = {0x05, 0x06, 0x07, 0x08, 0x01, 0x02, 0x03, 0x04};
  check(ec_vko(X, db, peer, ukm, 8, out) == 0, "vko", ctx, fast64);
  uint8_t mine[128];
  ec_point_to_bytes(mine, &K, F);
  check(std::memcmp(mine, out, 2 * F) == 0, "vko agrees", ctx, fast64);
}

}  // namespace

int main() {
  ec_contexts_init(1);
  // Code level 0, and 3 where the processor has it (the 8-limb products on MULX and ADX there).
  for (int level : {0, 3}) {
    if (level > gp_cpu_level()) continue;
    gp_code_level_init(level != 0);
    if (level != 0) gp_select_code_level(level);
    for (int fast64 : {1, 0}) {
      bn_set_fast64(fast64);
      for (int ctx = 0; ctx < static_cast<int>(kEcCurveCount); ++ctx) {
        const ec_context_t* X = gp_curve_context(ctx);
        if (X == nullptr) {
          check(false, "context", ctx, fast64);
          continue;
        }
        sign_path(X, ctx, fast64);
        vko_path(X, ctx, fast64);
      }
    }
  }
  std::printf("%s\n", g_failures == 0 ? "ok" : "FAIL");
  return g_failures == 0 ? 0 : 1;
}
