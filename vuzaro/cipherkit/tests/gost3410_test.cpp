// GOST R 34.10 curve engine: the published signature examples of GOST R 34.10-2012 (RFC 7091, also in
// RFC 5832 for the 256-bit one), the RFC 7836 VKO example, the curve contexts and the point operations.
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cipherkit/ec.h>
#include <cipherkit/streebog.h>

#include <algorithm>

#include "test_util.h"

using namespace cktest;

namespace {

struct SignExample {
  int context;
  const char* d;
  const char* e;
  const char* k;
  const char* qx;
  const char* qy;
  const char* r;
  const char* s;
};

const SignExample kExamples[] = {
    {9, "7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28",
     "2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5",
     "77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3",
     "7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B",
     "26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA",
     "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493",
     "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40"},
    {10,
     "0BA6048AADAE241BA40936D47756D7C93091A0E8514669700EE7508E508B102072E8123B2200A0563322DAD2827E2714A2636B7BFD18AADFC"
     "62967821FA18DD4",
     "3754F3CFACC9E0615C4F4A7C4D8DAB531B09B6F9C170C533A71D147035B0C5917184EE536593F4414339976C647C5D5A407ADEDB1D560C4FC"
     "6777D2972075B8C",
     "0359E7F4B1410FEACC570456C6801496946312120B39D019D455986E364F365886748ED7A44B3E794434006011842286212273A6D14CF70EA"
     "3AF71BB1AE679F1",
     "115DC5BC96760C7B48598D8AB9E740D4C4A85A65BE33C1815B5C320C854621DD5A515856D13314AF69BC5B924C8B4DDFF75C45415C1D9DD9D"
     "D33612CD530EFE1",
     "37C7C90CD40B0F5621DC3AC1B751CFA0E2634FA0503B3D52639F5D7FB72AFD61EA199441D943FFE7F0C70A2759A3CDB84C114E1F9339FDF27"
     "F35ECA93677BEEC",
     "2F86FA60A081091A23DD795E1E3C689EE512A3C82EE0DCC2643C78EEA8FCACD35492558486B20F1C9EC197C90699850260C93BCBCD9C5C331"
     "7E19344E173AE36",
     "1081B394696FFE8E6585E7A9362D26B6325F56778AADBC081C0BFBE933D52FF5823CE288E8C4F362526080DF7F70CE406A6EEB1F56919CB92"
     "A9853BDE73E5B4A"},
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class CipherkitCurves : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    ASSERT_EQ(ec_contexts_init(1), 0u);
    bn_set_fast64(GetParam());
  }
  void TearDown() override { bn_set_fast64(1); }
};

TEST_P(CipherkitCurves, PublishedSignatureExamples) {
  for (const auto& ex : kExamples) {
    const ec_context_t* X = gp_curve_context(ex.context);
    ASSERT_NE(X, nullptr);
    const size_t L = 4 * X->q.n;
    auto d = hex(ex.d), e = hex(ex.e), k = hex(ex.k);
    std::vector<uint8_t> sig(2 * L), q(2 * L);
    ASSERT_EQ(ec_sign(X, d.data(), k.data(), e.data(), sig.data()), 0);
    EXPECT_EQ(to_hex(sig), lower(std::string(ex.r) + ex.s)) << "context " << ex.context;
    ASSERT_EQ(ec_make_key(X, nullptr, d.data(), q.data()), 0);
    EXPECT_EQ(to_hex(q), lower(std::string(ex.qx) + ex.qy));
    EXPECT_EQ(ec_verify(X, q.data(), e.data(), sig.data()), 0);
    // Any change of e, r or s is refused, as are r or s of zero or q.
    auto bad = sig;
    bad[L - 1] ^= 1;
    EXPECT_EQ(ec_verify(X, q.data(), e.data(), bad.data()), 1);
    e[3] ^= 0x10;
    EXPECT_EQ(ec_verify(X, q.data(), e.data(), sig.data()), 1);
    e[3] ^= 0x10;
    std::vector<uint8_t> qbytes(L);
    bn_to_be_bytes(qbytes.data(), X->q.m, X->q.n);
    for (int half = 0; half < 2; ++half) {
      auto edge = sig;
      std::copy(qbytes.begin(), qbytes.end(), edge.begin() + half * L);
      EXPECT_EQ(ec_verify(X, q.data(), e.data(), edge.data()), 1);
      std::fill(edge.begin() + half * L, edge.begin() + (half + 1) * L, 0);
      EXPECT_EQ(ec_verify(X, q.data(), e.data(), edge.data()), 1);
    }
  }
}

TEST_P(CipherkitCurves, ContextKindsAndGenerators) {
  // Field reduction kinds and constants of the built-in sets; every subgroup order is general.
  const struct {
    uint8_t kind;
    uint32_t c;
    uint32_t cofactor;
  } expect[kEcCurveCount] = {{1, 617, 1}, {2, 3225, 1}, {0, 0, 1},   {1, 617, 1},  {0, 0, 1}, {1, 617, 4},
                             {1, 569, 1}, {2, 111, 1},  {1, 569, 4}, {2, 1073, 1}, {0, 0, 1}};
  for (uint32_t i = 0; i < kEcCurveCount; ++i) {
    const ec_context_t* X = gp_curve_context(static_cast<int>(i));
    ASSERT_NE(X, nullptr) << i;
    EXPECT_EQ(X->curve.p.kind, expect[i].kind) << i;
    EXPECT_EQ(X->curve.p.c, expect[i].c) << i;
    EXPECT_EQ(X->q.kind, 0) << i;
    EXPECT_EQ(X->curve.cofactor[0], expect[i].cofactor) << i;
    EXPECT_EQ(ec_point_is_valid(&X->curve, &X->g), 1) << i;
    EXPECT_EQ(X->table.count, 511u);
    // The top entry of the fixed-base table is 1023 G.
    ec_point_t R;
    uint32_t k[kBnMaxWords] = {1023};
    ASSERT_EQ(ec_mul_secret(&R, &X->table, k, &X->q, &X->curve), 0);
    EXPECT_EQ(bn_cmp(R.x, X->table.p[511].x, X->curve.p.n), 0) << i;
    EXPECT_EQ(bn_cmp(R.y, X->table.p[511].y, X->curve.p.n), 0) << i;
    // q G is the neutral point: q - 1 gives -G.
    uint32_t qm1[kBnMaxWords] = {};
    bn_sub_word(qm1, X->q.m, 1, X->q.n);
    ASSERT_EQ(ec_mul_secret(&R, &X->table, qm1, &X->q, &X->curve), 0);
    uint32_t neg[kBnMaxWords] = {};
    bn_mod_sub(neg, X->curve.p.m, X->g.y, &X->curve.p);
    EXPECT_EQ(bn_cmp(R.x, X->g.x, X->curve.p.n), 0) << i;
    EXPECT_EQ(bn_cmp(R.y, neg, X->curve.p.n), 0) << i;
  }
  EXPECT_EQ(gp_curve_context(11), nullptr);
  EXPECT_EQ(gp_curve_context(-1), nullptr);
}

// Scalars within 62 below q hit the doubling case in the last step of the secret multiplication.
TEST_P(CipherkitCurves, SecretMultiplicationNearTheOrder) {
  for (int idx : {0, 6, 9}) {
    const ec_context_t* X = gp_curve_context(idx);
    const uint32_t n = X->q.n;
    for (uint32_t back = 1; back <= 70; ++back) {
      uint32_t k[kBnMaxWords] = {}, small[kBnMaxWords] = {};
      bn_sub_word(k, X->q.m, back, n);
      small[0] = back;
      ec_point_t A, B;
      ASSERT_EQ(ec_mul_secret(&A, &X->table, k, &X->q, &X->curve), 0);
      ASSERT_EQ(ec_mul_secret(&B, &X->table, small, &X->q, &X->curve), 0);
      // (q - b) G = -(b G)
      uint32_t neg[kBnMaxWords] = {};
      bn_mod_sub(neg, X->curve.p.m, B.y, &X->curve.p);
      ASSERT_EQ(bn_cmp(A.x, B.x, n), 0) << idx << " back " << back;
      ASSERT_EQ(bn_cmp(A.y, neg, n), 0) << idx << " back " << back;
    }
    uint32_t zero[kBnMaxWords] = {};
    ec_point_t R;
    EXPECT_EQ(ec_mul_secret(&R, &X->table, zero, &X->q, &X->curve), 3);
  }
}

TEST_P(CipherkitCurves, PointFormulasAgree) {
  const ec_context_t* X = gp_curve_context(5);  // a != -3, cofactor 4
  const ec_curve_t* C = &X->curve;
  const bn_modulus_t* p = &C->p;
  ec_jpoint_t g;
  ec_to_jacobian(&g, &X->g, p);
  ec_jpoint_t d, t, m, da;
  ec_point_t a, b;
  ec_dbl(&d, &g, C);
  ec_madd(&t, &d, &X->g, C);  // 3G by doubling and adding
  ec_to_affine(&a, &t, p);
  ec_tpl(&m, &g, C);
  ec_to_affine(&b, &m, p);
  EXPECT_EQ(bn_cmp(a.x, b.x, p->n), 0);
  EXPECT_EQ(bn_cmp(a.y, b.y, p->n), 0);
  EXPECT_EQ(bn_cmp(a.x, X->table.p[1].x, p->n), 0);
  // 2(3G) + G = 7G
  ec_dbl_add(&da, &m, &X->g, C);
  ec_to_affine(&a, &da, p);
  EXPECT_EQ(bn_cmp(a.x, X->table.p[3].x, p->n), 0);
  EXPECT_EQ(bn_cmp(a.y, X->table.p[3].y, p->n), 0);
  // P + (-P) is the neutral point, and 2P + (-P) = P.
  ec_point_t neg = X->g;
  bn_mod_sub(neg.y, p->m, X->g.y, p);
  ec_jpoint_t r;
  ec_madd(&r, &g, &neg, C);
  EXPECT_TRUE(bn_is_zero(r.z, static_cast<int>(p->n)));
  ec_dbl_add(&r, &g, &neg, C);
  ec_to_affine(&a, &r, p);
  EXPECT_EQ(bn_cmp(a.x, X->g.x, p->n), 0);
  // P = Q in the combined step gives 3Q.
  ec_dbl_add(&r, &g, &X->g, C);
  ec_to_affine(&a, &r, p);
  EXPECT_EQ(bn_cmp(a.x, X->table.p[1].x, p->n), 0);
}

TEST_P(CipherkitCurves, DoubleBaseChains) {
  const ec_context_t* X = gp_curve_context(9);
  const uint32_t n = X->q.n;
  int32_t digits[513];
  uint8_t bases[513];
  for (const auto& wc : {std::pair<uint32_t, uint32_t>{11, 511}, {8, 33}}) {
    for (size_t i = 0; i < vt_test::cases(200); ++i) {
      uint32_t k[kBnMaxWords] = {};
      for (uint32_t j = 0; j < n; ++j) k[j] = random_u32();
      const uint32_t len = ec_recode(digits, bases, k, n, wc.first, wc.second);
      ASSERT_GE(len, 2u);
      EXPECT_GT(digits[len - 1], 0);
      EXPECT_EQ(digits[len - 2], 0);
      // Rebuild k from the chain with signed arithmetic over an extra word.
      uint32_t acc[kBnMaxWords + 1] = {};
      acc[0] = static_cast<uint32_t>(digits[len - 1]);
      for (uint32_t j = len - 1; j-- > 0;) {
        bn_mul_word(acc, acc, bases[j], n);  // n + 1 words
        if (digits[j] >= 0) {
          bn_add_word(acc, acc, static_cast<uint32_t>(digits[j]), n + 1);
        } else {
          bn_sub_word(acc, acc, static_cast<uint32_t>(-digits[j]), n + 1);
        }
        ASSERT_LE(std::abs(digits[j]), static_cast<int>(2 * wc.second + 1));
        if (digits[j] != 0) {
          ASSERT_EQ(bases[j], 2);
        }
      }
      EXPECT_EQ(bn_cmp(acc, k, n), 0);
      EXPECT_EQ(acc[n], 0u);
    }
  }
  // Chains of one step are refused; k = 3 and 9 work.
  ec_point_t R;
  for (uint32_t small : {0u, 1u, 5u, 7u}) {
    uint32_t k[kBnMaxWords] = {small};
    EXPECT_EQ(ec_mul_table(&R, &X->table, k, n, 11, 511, &X->curve), 3) << small;
  }
  for (uint32_t small : {3u, 9u, 1000u}) {
    uint32_t k[kBnMaxWords] = {small};
    ASSERT_EQ(ec_mul_table(&R, &X->table, k, n, 11, 511, &X->curve), 0);
    ec_point_t S;
    ASSERT_EQ(ec_mul_secret(&S, &X->table, k, &X->q, &X->curve), 0);
    EXPECT_EQ(bn_cmp(R.x, S.x, n), 0) << small;
    EXPECT_EQ(bn_cmp(R.y, S.y, n), 0) << small;
  }
  // A random public scalar by the chain equals the fixed-window result.
  for (size_t i = 0; i < vt_test::cases(20); ++i) {
    uint32_t k[kBnMaxWords] = {};
    for (uint32_t j = 0; j < n - 1; ++j) k[j] = random_u32();
    ec_point_t S;
    ASSERT_EQ(ec_mul_table(&R, &X->table, k, n, 11, 511, &X->curve), 0);
    ASSERT_EQ(ec_mul_secret(&S, &X->table, k, &X->q, &X->curve), 0);
    EXPECT_EQ(bn_cmp(R.x, S.x, n), 0);
  }
}

TEST_P(CipherkitCurves, VerificationWithSmallWindowsAndEdgeKeys) {
  const ec_context_t* X = gp_curve_context(9);
  const uint32_t n = X->q.n;
  // u1 = 1, u2 = 0: R is G itself.
  uint32_t u1[kBnMaxWords] = {1}, u2[kBnMaxWords] = {};
  ec_point_t R, Q = X->table.p[2];  // 5G
  ASSERT_EQ(ec_mul_double(&R, &X->g, &Q, u1, u2, n, &X->curve), 0);
  EXPECT_EQ(bn_cmp(R.x, X->g.x, n), 0);
  // 3G + 2(5G) = 13G
  u1[0] = 3;
  u2[0] = 2;
  ASSERT_EQ(ec_mul_double(&R, &X->g, &Q, u1, u2, n, &X->curve), 0);
  EXPECT_EQ(bn_cmp(R.x, X->table.p[6].x, n), 0);
  // Q = -G puts the neutral point in the joint table; results stay right.
  ec_point_t negG = X->g;
  bn_mod_sub(negG.y, X->curve.p.m, X->g.y, &X->curve.p);
  uint32_t a[kBnMaxWords] = {}, b[kBnMaxWords] = {};
  for (uint32_t j = 0; j < n; ++j) a[j] = random_u32();
  a[n - 1] &= 0x3FFFFFFF;
  b[0] = 12345;
  ASSERT_EQ(ec_mul_double(&R, &X->g, &negG, a, b, n, &X->curve), 0);
  uint32_t diff[kBnMaxWords];
  bn_sub_word(diff, a, 12345, n);  // aG + b(-G) = (a - b) G
  ec_point_t S;
  ASSERT_EQ(ec_mul_secret(&S, &X->table, diff, &X->q, &X->curve), 0);
  EXPECT_EQ(bn_cmp(R.x, S.x, n), 0);
  EXPECT_EQ(bn_cmp(R.y, S.y, n), 0);
  // A public key off the curve never verifies.
  auto e = hex(kExamples[0].e);
  auto sig = hex(std::string(kExamples[0].r) + kExamples[0].s);
  auto q = hex(std::string(kExamples[0].qx) + kExamples[0].qy);
  q[40] ^= 1;
  EXPECT_EQ(ec_verify(X, q.data(), e.data(), sig.data()), 1);
}

// RFC 7836 section A.2 (VKO_GOSTR3410_2012_256 and _512 on id-tc26-gost-3410-12-512-paramSetA). The
// RFC prints keys and points little-endian; the KEK is the Streebog digest of x || y so printed.
TEST_P(CipherkitCurves, Rfc7836VkoExample) {
  const ec_context_t* X = gp_curve_context(6);
  auto rev = [](std::vector<uint8_t> v) {
    std::reverse(v.begin(), v.end());
    return v;
  };
  const auto ukm = rev(hex("1d80603c8544c727"));
  const auto da =
      rev(hex("c990ecd972fce84ec4db022778f50fcac726f46708384b8d458304962d7147f8c2db41cef22c90b102f2968404f9b9be6d47c796"
              "92d81826b32b8daca43cb667"));
  const auto db =
      rev(hex("48c859f7b6f11585887cc05ec6ef1390cfea739b1a18c0d4662293ef63b79e3b8014070b44918590b4b996acfea4edfbbbcccc8c"
              "06edd8bf5bda92a51392d0db"));
  const auto pa_le =
      hex("aab0eda4abff21208d18799fb9a8556654ba783070eba10cb9abb253ec56dcf5d3ccba6192e464e6e5bcb6dea137792f2431f6c897eb"
          "1b3c0cc14327b1adc0a7914613a3074e363aedb204d38d3563971bd8758e878c9db11403721b48002d38461f92472d40ea92f9958c0f"
          "fa4c93756401b97f89fdbe0b5e46e4a4631cdb5a");
  const auto pb_le =
      hex("192fe183b9713a077253c72c8735de2ea42a3dbc66ea317838b65fa32523cd5efca974eda7c863f4954d1147f1f2b25c395fce1c1291"
          "75e876d132e94ed5a65104883b414c9b592ec4dc84826f07d0b6d9006dda176ce48c391e3f97d102e03bb598bf132a228a45f7201aba"
          "08fc524a2d77e43a362ab022ad4028f75bde3b79");
  auto to_be = [&](const std::vector<uint8_t>& le) {
    std::vector<uint8_t> be(le.rbegin() + 64, le.rend());
    be.insert(be.end(), le.rbegin(), le.rbegin() + 64);
    return be;
  };
  std::vector<uint8_t> q(128);
  ASSERT_EQ(ec_make_key(X, nullptr, const_cast<uint8_t*>(da.data()), q.data()), 0);
  EXPECT_EQ(q, to_be(pa_le));
  std::vector<uint8_t> k1(128), k2(128);
  ASSERT_EQ(ec_vko(X, da.data(), to_be(pb_le).data(), ukm.data(), 8, k1.data()), 0);
  ASSERT_EQ(ec_vko(X, db.data(), to_be(pa_le).data(), ukm.data(), 8, k2.data()), 0);
  EXPECT_EQ(k1, k2);
  // KEK = H(x || y) with both coordinates little-endian.
  std::vector<uint8_t> le(128);
  std::reverse_copy(k1.begin(), k1.begin() + 64, le.begin());
  std::reverse_copy(k1.begin() + 64, k1.end(), le.begin() + 64);
  for (int bits : {256, 512}) {
    StreebogContext c;
    streebog_init(&c, bits);
    streebog_update(&c, le.data(), le.size());
    std::vector<uint8_t> kek(bits / 8);
    streebog_final(&c, kek.data());
    EXPECT_EQ(to_hex(kek), bits == 256 ? "c9a9a77320e2cc559ed72dce6f47e2192ccea95fa648670582c054c0ef36c221"
                                       : "79f002a96940ce7bde3259a52e015297adaad84597a0d205b50e3e1719f97bfa"
                                         "7ee1d2661fa9979a5aa235b558a7e6d9f88f982dd63fc35a8ec0dd5e242d3bdf");
  }
  // UKM lengths: above L or not a multiple of 4 are refused; 00 00 00 01 is UKM = 1.
  std::vector<uint8_t> big(68, 1);
  EXPECT_EQ(ec_vko(X, da.data(), to_be(pb_le).data(), ukm.data(), 6, k1.data()), 1);
  EXPECT_EQ(ec_vko(X, da.data(), to_be(pb_le).data(), big.data(), 68, k1.data()), 1);
  const uint8_t one[4] = {0, 0, 0, 1};
  ASSERT_EQ(ec_vko(X, da.data(), to_be(pb_le).data(), one, 4, k1.data()), 0);
  // With UKM 1 and cofactor 1 the point is d_A * Q_B = d_B * Q_A = the shared point of B's key with A.
  ASSERT_EQ(ec_vko(X, db.data(), to_be(pa_le).data(), one, 4, k2.data()), 0);
  EXPECT_EQ(k1, k2);
  // Peer points off the curve, at or above p, or the neutral point are refused.
  auto bad = to_be(pb_le);
  bad[100] ^= 4;
  EXPECT_EQ(ec_vko(X, da.data(), bad.data(), ukm.data(), 8, k1.data()), 1);
  std::vector<uint8_t> zero(128, 0), ff(128, 0xff);
  EXPECT_EQ(ec_vko(X, da.data(), zero.data(), ukm.data(), 8, k1.data()), 1);
  EXPECT_EQ(ec_vko(X, da.data(), ff.data(), ukm.data(), 8, k1.data()), 1);
}

// Points of the cofactor-4 curves outside the subgroup of order q: T of order 4 (q R for a curve point
// R) and Q + T for a key Q. Both lie on the curve; as public keys and as VKO peers they are refused.
TEST_P(CipherkitCurves, PointsOutsideTheSubgroupAreRefused) {
  const struct {
    int context;
    const char* t;  // x || y
  } rows[] = {
      {5,
       "7f7f80c60535007538b45a5d95c39353bc5d80d1f36a9dc0ace7c5118c2f5977"
       "7e7e82520f9f015faa1d0f18c14ab9fb35188275da3fd94206b74f34a48e0ecd"},
      {8,
       "b2ceb8345535898813b22ebaed63002431baa6e3a8897bd702d1f2a27ea3fa5d9cc65d7f23e2ff7114ed197a575d7b72c932995a7051d2"
       "70ef26a6db1101748f186c289cffa09c983b168c30c829006c952ff4aaf99c73850875d7e77bebef18d653187d6ba8fe533ec74c6f0618"
       "72585b97cc0f50f57752cd73f4913304621e"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.context);
    const ec_context_t* X = gp_curve_context(row.context);
    ASSERT_NE(X, nullptr);
    const ec_curve_t* C = &X->curve;
    const uint32_t F = 4 * C->p.n;
    const auto t = hex(row.t);
    ec_point_t T, S;
    ec_point_from_bytes(&T, t.data(), t.data() + F, F);
    ASSERT_EQ(ec_point_is_valid(C, &T), 1);
    ec_jpoint_t J;
    ec_to_jacobian(&J, &T, &C->p);
    ec_dbl(&J, &J, C);
    ASSERT_FALSE(bn_is_zero(J.z, static_cast<int>(C->p.n)));  // 2T != O
    ec_dbl(&J, &J, C);
    ASSERT_TRUE(bn_is_zero(J.z, static_cast<int>(C->p.n)));  // 4T = O
    std::vector<uint8_t> d(F, 0x5a), own(F, 0x33), q(2 * F), qt(2 * F), k(2 * F);
    ASSERT_EQ(ec_make_key(X, nullptr, d.data(), q.data()), 0);
    ec_point_from_bytes(&S, q.data(), q.data() + F, F);
    ec_to_jacobian(&J, &S, &C->p);
    ec_madd(&J, &J, &T, C);
    ec_to_affine(&S, &J, &C->p);
    ASSERT_EQ(ec_point_is_valid(C, &S), 1);
    ec_point_to_bytes(qt.data(), &S, F);
    EXPECT_EQ(ec_public_key_is_valid(X, q.data()), 1);
    EXPECT_EQ(ec_public_key_is_valid(X, t.data()), 0);
    EXPECT_EQ(ec_public_key_is_valid(X, qt.data()), 0);
    // Own keys 1 and two others, UKMs 1..4: multipliers of every residue modulo 4.
    std::vector<uint8_t> one(F, 0);
    one.back() = 1;
    for (const auto* key : {&one, &own, &d}) {
      for (uint8_t u = 1; u <= 4; ++u) {
        const uint8_t ukm[4] = {0, 0, 0, u};
        EXPECT_EQ(ec_vko(X, key->data(), q.data(), ukm, 4, k.data()), 0);
        EXPECT_EQ(ec_vko(X, key->data(), t.data(), ukm, 4, k.data()), 1) << int(u);
        EXPECT_EQ(ec_vko(X, key->data(), qt.data(), ukm, 4, k.data()), 1) << int(u);
      }
    }
  }
}

TEST_P(CipherkitCurves, KeyFromRandomBytes) {
  const ec_context_t* X = gp_curve_context(0);
  std::vector<uint8_t> d(32, 0), q(64);
  EXPECT_EQ(ec_make_key(X, d.data(), d.data(), q.data()), 2);  // zero
  std::vector<uint8_t> qb(32);
  bn_to_be_bytes(qb.data(), X->q.m, 8);
  std::vector<uint8_t> rnd = qb;
  rnd[31] += 5;  // q + 5 reduces to 5
  ASSERT_EQ(ec_make_key(X, rnd.data(), d.data(), q.data()), 0);
  EXPECT_EQ(to_hex(d), std::string(62, '0') + "05");
  EXPECT_EQ(ec_make_key(X, nullptr, nullptr, q.data()), 1);
  ec_point_t five;
  ec_point_from_bytes(&five, q.data(), q.data() + 32, 32);
  EXPECT_EQ(bn_cmp(five.x, X->table.p[2].x, 8), 0);
}

INSTANTIATE_TEST_SUITE_P(Fast64, CipherkitCurves, ::testing::Values(0, 1),
                         [](const auto& param_info) { return param_info.param ? "Limbs64" : "Words32"; });

}  // namespace
