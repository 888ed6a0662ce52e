// Cross-checks of signatures and VKO with independent libraries: nettle's gostdsa on gc256b (our
// contexts 0 and 3) and gc512a (context 6), 1000 random cases each way per curve at full test depth;
// libgcrypt's point multiplication for the VKO of every curve.
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cipherkit/code_level.h>
#include <cipherkit/ec.h>

#include <algorithm>

#include "test_util.h"

#ifdef CIPHERKIT_HAVE_NETTLE
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/gostdsa.h>
#endif
#ifdef CIPHERKIT_HAVE_GCRYPT
#include <gcrypt.h>
#endif

using namespace cktest;

namespace {

std::vector<uint8_t> rev(std::vector<uint8_t> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// A random scalar below q (top byte kept small).
std::vector<uint8_t> random_scalar(size_t L) {
  auto d = random_bytes(L);
  d[0] &= 0x3f;
  if (d[L - 1] == 0) d[L - 1] = 1;
  return d;
}

#ifdef CIPHERKIT_HAVE_NETTLE

struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  explicit Mpz(const std::vector<uint8_t>& be) {
    mpz_init(v);
    mpz_import(v, be.size(), 1, 1, 1, 0, be.data());
  }
  ~Mpz() { mpz_clear(v); }
  std::vector<uint8_t> be(size_t len) const {
    std::vector<uint8_t> out(len, 0);
    size_t count = 0;
    std::vector<uint8_t> tmp(len + 8);
    mpz_export(tmp.data(), &count, 1, 1, 1, 0, v);
    std::copy(tmp.begin(), tmp.begin() + static_cast<long>(count), out.end() - static_cast<long>(count));
    return out;
  }
};

// nettle draws its k from this callback.
void nettle_random(void*, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rng()());
}

struct NettleCase {
  int context;
  int bits;
  int cases;  // at full depth
};

class CipherkitNettleGost : public ::testing::TestWithParam<NettleCase> {
protected:
  void SetUp() override { ASSERT_EQ(ec_contexts_init(1), 0u); }
  const ecc_curve* curve() const {
    return GetParam().bits == 256 ? nettle_get_gost_gc256b() : nettle_get_gost_gc512a();
  }
};

TEST_P(CipherkitNettleGost, SignaturesBothWaysAndVko) {
  const ec_context_t* X = gp_curve_context(GetParam().context);
  ASSERT_NE(X, nullptr);
  const size_t L = 4 * X->q.n;
  const int cases = static_cast<int>(vt_test::cases(static_cast<size_t>(GetParam().cases), 5));  // with a VKO or two
  for (int i = 0; i < cases; ++i) {
    gp_code_level_init(i % 2);  // code level 0 and the processor's level, case by case
    const auto d = random_scalar(L), e = random_bytes(L);
    std::vector<uint8_t> q(2 * L);
    ASSERT_EQ(ec_make_key(X, nullptr, const_cast<uint8_t*>(d.data()), q.data()), 0);
    ecc_scalar key;
    ecc_point pub;
    ecc_scalar_init(&key, curve());
    ecc_point_init(&pub, curve());
    Mpz dz(d), x(std::vector<uint8_t>(q.begin(), q.begin() + static_cast<long>(L))),
        y(std::vector<uint8_t>(q.begin() + static_cast<long>(L), q.end()));
    ASSERT_EQ(ecc_scalar_set(&key, dz.v), 1);
    ASSERT_EQ(ecc_point_set(&pub, x.v, y.v), 1) << "our public key is not on nettle's curve";
    // nettle reads the digest little-endian: our e big-endian is the reversed string.
    const auto digest = rev(e);
    // Here -> nettle.
    std::vector<uint8_t> sig(2 * L), k = random_scalar(L);
    ASSERT_EQ(ec_sign(X, d.data(), k.data(), e.data(), sig.data()), 0);
    dsa_signature ns;
    dsa_signature_init(&ns);
    mpz_import(ns.r, L, 1, 1, 1, 0, sig.data());
    mpz_import(ns.s, L, 1, 1, 1, 0, sig.data() + L);
    ASSERT_EQ(gostdsa_verify(&pub, digest.size(), digest.data(), &ns), 1) << i;
    // nettle -> here.
    gostdsa_sign(&key, nullptr, nettle_random, digest.size(), digest.data(), &ns);
    Mpz r, s;
    mpz_set(r.v, ns.r);
    mpz_set(s.v, ns.s);
    auto theirs = r.be(L);
    const auto sb = s.be(L);
    theirs.insert(theirs.end(), sb.begin(), sb.end());
    ASSERT_EQ(ec_verify(X, q.data(), e.data(), theirs.data()), 0) << i;
    theirs[L + 3] ^= 0x40;
    ASSERT_EQ(ec_verify(X, q.data(), e.data(), theirs.data()), 1);
    dsa_signature_clear(&ns);
    // VKO with a second key pair; nettle takes the UKM and writes x || y little-endian.
    if (i % 4 == 0) {
      const auto d2 = random_scalar(L);
      std::vector<uint8_t> q2(2 * L), ours(2 * L), out(2 * L);
      ASSERT_EQ(ec_make_key(X, nullptr, const_cast<uint8_t*>(d2.data()), q2.data()), 0);
      const auto ukm = random_bytes(8);
      ASSERT_EQ(ec_vko(X, d.data(), q2.data(), ukm.data(), 8, ours.data()), 0);
      ecc_point pub2;
      ecc_point_init(&pub2, curve());
      Mpz x2(std::vector<uint8_t>(q2.begin(), q2.begin() + static_cast<long>(L))),
          y2(std::vector<uint8_t>(q2.begin() + static_cast<long>(L), q2.end()));
      ASSERT_EQ(ecc_point_set(&pub2, x2.v, y2.v), 1);
      const auto ukm_le = rev(ukm);
      gostdsa_vko(&key, &pub2, ukm_le.size(), ukm_le.data(), out.data());
      std::vector<uint8_t> theirs_be(out.rend() - static_cast<long>(L), out.rend());
      theirs_be.insert(theirs_be.end(), out.rbegin(), out.rbegin() + static_cast<long>(L));
      ASSERT_EQ(to_hex(ours), to_hex(theirs_be)) << i;
      ecc_point_clear(&pub2);
    }
    ecc_scalar_clear(&key);
    ecc_point_clear(&pub);
  }
}

INSTANTIATE_TEST_SUITE_P(Curves, CipherkitNettleGost,
                         // Context 3 holds the numbers of context 0: a shorter run shows it is wired the same.
                         ::testing::Values(NettleCase{0, 256, 1000}, NettleCase{3, 256, 100}, NettleCase{6, 512, 1000}),
                         [](const auto& param_info) { return "Context" + std::to_string(param_info.param.context); });

#else
TEST(CipherkitNettleGost, SignaturesBothWaysAndVko) { GTEST_SKIP() << "nettle is not installed"; }
#endif

#ifdef CIPHERKIT_HAVE_GCRYPT
// The VKO point of every curve against libgcrypt's scalar multiplication: (h * UKM * d mod q) * Q.
TEST(CipherkitGcryptVko, EveryCurve) {
  ASSERT_EQ(ec_contexts_init(1), 0u);
  const char* names[kEcCurveCount] = {"GOST2001-CryptoPro-A", "GOST2001-CryptoPro-B", "GOST2001-CryptoPro-C",
                                      "GOST2001-CryptoPro-A", "GOST2001-CryptoPro-C", "GOST2012-256-A",
                                      "GOST2012-512-tc26-A",  "GOST2012-512-tc26-B",  "GOST2012-512-tc26-C",
                                      "GOST2001-test",        "GOST2012-512-test"};
  gcry_check_version(nullptr);
  for (uint32_t c = 0; c < kEcCurveCount; ++c) {
    const ec_context_t* X = gp_curve_context(static_cast<int>(c));
    const size_t L = 4 * X->q.n;
    gcry_ctx_t ctx;
    ASSERT_EQ(gcry_mpi_ec_new(&ctx, nullptr, names[c]), 0u);
    for (int i = 0; i < static_cast<int>(vt_test::cases(30, 2)); ++i) {  // both UKM lengths
      const auto d = random_scalar(L), d2 = random_scalar(L), ukm = random_bytes(i % 2 ? 8 : 16);
      std::vector<uint8_t> q2(2 * L), ours(2 * L);
      ASSERT_EQ(ec_make_key(X, nullptr, const_cast<uint8_t*>(d2.data()), q2.data()), 0);
      ASSERT_EQ(ec_vko(X, d.data(), q2.data(), ukm.data(), static_cast<uint32_t>(ukm.size()), ours.data()), 0);
      gcry_mpi_t dm, um, qm = gcry_mpi_ec_get_mpi("n", ctx, 1), hm = gcry_mpi_ec_get_mpi("h", ctx, 1);
      gcry_mpi_t d2m;
      gcry_mpi_scan(&dm, GCRYMPI_FMT_USG, d.data(), d.size(), nullptr);
      gcry_mpi_scan(&d2m, GCRYMPI_FMT_USG, d2.data(), d2.size(), nullptr);
      gcry_mpi_scan(&um, GCRYMPI_FMT_USG, ukm.data(), ukm.size(), nullptr);
      gcry_mpi_t k = gcry_mpi_new(0);
      gcry_mpi_mulm(k, um, dm, qm);
      gcry_mpi_mulm(k, k, hm, qm);
      gcry_mpi_point_t g = gcry_mpi_ec_get_point("g", ctx, 1), peer = gcry_mpi_point_new(0), r = gcry_mpi_point_new(0);
      gcry_mpi_ec_mul(peer, d2m, g, ctx);
      gcry_mpi_ec_mul(r, k, peer, ctx);
      gcry_mpi_t x = gcry_mpi_new(0), y = gcry_mpi_new(0);
      gcry_mpi_ec_get_affine(x, y, r, ctx);
      std::vector<uint8_t> theirs(2 * L);
      size_t nx = 0, ny = 0;
      std::vector<uint8_t> bx(L + 1), by(L + 1);
      gcry_mpi_print(GCRYMPI_FMT_USG, bx.data(), bx.size(), &nx, x);
      gcry_mpi_print(GCRYMPI_FMT_USG, by.data(), by.size(), &ny, y);
      std::copy(bx.begin(), bx.begin() + static_cast<long>(nx), theirs.begin() + static_cast<long>(L - nx));
      std::copy(by.begin(), by.begin() + static_cast<long>(ny), theirs.end() - static_cast<long>(ny));
      EXPECT_EQ(to_hex(ours), to_hex(theirs)) << "context " << c << " case " << i;
      for (auto m : {dm, d2m, um, qm, hm, k, x, y}) gcry_mpi_release(m);
      gcry_mpi_point_release(g);
      gcry_mpi_point_release(peer);
      gcry_mpi_point_release(r);
    }
    gcry_ctx_release(ctx);
  }
}
#endif

}  // namespace
