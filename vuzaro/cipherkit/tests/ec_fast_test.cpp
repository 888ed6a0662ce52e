// The 64-bit scalar multiplications (generator comb, variable-base windows, verification's wNAF) against
// the word-based code, on every built-in context, for random scalars and for the scalars that meet the
// exceptional cases of the additions (near 0, near q, near the powers of two at the window edges).
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cipherkit/code_level.h>
#include <cipherkit/ec.h>

#include <initializer_list>
#include <random>
#include <utility>
#include <vector>

#include "curves/ec_fast.h"
#include "curves/ec_internal.h"
#include <vt_test/skip.h>

extern "C" void ck_mulmod4_k1_adx(uint64_t* r, const uint64_t* a, const uint64_t* b, uint64_t c);
extern "C" void ck_reduce8_k1_adx(uint64_t* r, const uint64_t* t, uint64_t c);
extern "C" void ck_mul8_adx(uint64_t* t, const uint64_t* a, const uint64_t* b);
extern "C" void ck_sqr8_adx(uint64_t* t, const uint64_t* a);

namespace {

// Code level 0 and, where the processor has it, level 3 (the 8-limb products on MULX and ADX).
std::vector<int> levels() {
  std::vector<int> out = {0};
  if (gp_cpu_level() >= 3) out.push_back(3);
  return out;
}

void take_level(int level) {
  gp_code_level_init(level != 0);
  if (level != 0) gp_select_code_level(level);
}

struct Fast64Off {
  Fast64Off() { bn_set_fast64(0); }
  ~Fast64Off() { bn_set_fast64(1); }
};

// k G by the word-based windows (the 64-bit switch off).
ec_point_t reference_base(const ec_context_t* X, const uint32_t* k) {
  Fast64Off off;
  ec_point_t R{};
  EXPECT_EQ(ec_mul_secret(&R, &X->table, k, &X->q, &X->curve), 0);
  return R;
}

bool same(const ec_point_t& a, const ec_point_t& b) {
  return bn_cmp(a.x, b.x, kBnMaxWords) == 0 && bn_cmp(a.y, b.y, kBnMaxWords) == 0;
}

// Scalars below q: small ones, q - small, and 2^j +- 1 for j at the window edges near both ends.
std::vector<std::vector<uint32_t>> edge_scalars(const ec_context_t* X) {
  const uint32_t n = X->q.n;
  std::vector<std::vector<uint32_t>> out;
  for (uint32_t s : {1u, 2u, 3u, 31u, 32u, 33u, 63u, 64u, 65u, 127u}) {
    std::vector<uint32_t> k(kBnMaxWords, 0), m(kBnMaxWords, 0);
    k[0] = s;
    out.push_back(k);
    bn_sub_word(m.data(), X->q.m, s, n);
    out.push_back(m);
  }
  for (uint32_t j = 5; j + 1 < 32 * n; ++j) {
    // Window edges of the comb (6 bits) and of the variable-base windows (5 bits), low and high.
    if ((j % 5 != 0 && j % 6 != 0) || (j > 36 && j + 36 < 32 * n)) continue;
    for (int delta : {-1, 0, 1}) {
      std::vector<uint32_t> k(kBnMaxWords, 0);
      k[j / 32] = 1u << (j % 32);
      if (delta < 0) bn_sub_word(k.data(), k.data(), 1, n);
      if (delta > 0) bn_add_word(k.data(), k.data(), 1, n);
      if (bn_cmp(k.data(), X->q.m, n) < 0) out.push_back(k);
    }
  }
  return out;
}

std::vector<uint32_t> random_scalar(const ec_context_t* X, std::mt19937_64& rng) {
  std::vector<uint32_t> wide(2 * kBnMaxWords, 0), k(kBnMaxWords, 0);
  for (uint32_t i = 0; i < 2 * X->q.n; ++i) wide[i] = static_cast<uint32_t>(rng());
  bn_mod_reduce(k.data(), wide.data(), &X->q, 2 * X->q.n);
  return k;
}

class CipherkitEcFast : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    ec_contexts_init(1);
    bn_set_fast64(1);
    X = gp_curve_context(GetParam());
    ASSERT_NE(X, nullptr);
    ASSERT_TRUE(ecf_applies(&X->curve, &X->q));
    comb = ec_context_comb(X);
    ASSERT_NE(comb, nullptr);
  }
  const ec_context_t* X = nullptr;
  const ecf_comb* comb = nullptr;
};

TEST_P(CipherkitEcFast, CombAndWindowsMatchTheWordCode) {
  std::mt19937_64 rng(0x5eed0000u + static_cast<unsigned>(GetParam()));
  auto scalars = edge_scalars(X);
  for (size_t i = 0; i < vt_test::cases(200); ++i) scalars.push_back(random_scalar(X, rng));
  std::vector<ec_point_t> wants;
  for (const auto& k : scalars) wants.push_back(reference_base(X, k.data()));
  for (const int level : levels()) {
    take_level(level);
    for (size_t s = 0; s < scalars.size(); ++s) {
      const auto& k = scalars[s];
      const ec_point_t& want = wants[s];
      ec_point_t comb_r{}, table_r{}, point_r{};
      ASSERT_EQ(ecf_mul_base(&comb_r, comb, k.data(), &X->q, &X->curve), 0);
      ASSERT_EQ(ecf_mul_table(&table_r, &X->table, k.data(), &X->q, &X->curve), 0);
      ASSERT_EQ(ecf_mul_point(&point_r, &X->g, k.data(), &X->q, &X->curve), 0);
      EXPECT_TRUE(same(comb_r, want)) << "comb, level " << level << ", word 0 = " << k[0];
      EXPECT_TRUE(same(table_r, want)) << "table, level " << level << ", word 0 = " << k[0];
      EXPECT_TRUE(same(point_r, want)) << "point, level " << level << ", word 0 = " << k[0];
    }
  }
  // k = 0 and k = q are refused and give the neutral point's form.
  std::vector<uint32_t> zero(kBnMaxWords, 0);
  ec_point_t R;
  EXPECT_EQ(ecf_mul_base(&R, comb, zero.data(), &X->q, &X->curve), 3);
  EXPECT_TRUE(bn_is_zero(R.x, kBnMaxWords) && bn_is_zero(R.y, kBnMaxWords));
  EXPECT_EQ(ecf_mul_point(&R, &X->g, zero.data(), &X->q, &X->curve), 3);
}

TEST_P(CipherkitEcFast, DoubleMultiplicationMatchesTheWordCode) {
  std::mt19937_64 rng(0xd0b1e000u + static_cast<unsigned>(GetParam()));
  const uint32_t n = X->q.n;
  const auto d = random_scalar(X, rng);
  const ec_point_t Q = reference_base(X, d.data());
  auto edges = edge_scalars(X);
  for (const int level : levels()) {
    take_level(level);
    for (size_t i = 0; i < vt_test::cases(100); ++i) {
      // Random pairs, then pairs whose sum meets the exceptional cases: u2 Q = +-u1 G.
      std::vector<uint32_t> u1 = random_scalar(X, rng), u2 = random_scalar(X, rng);
      if (i % 4 == 1) u1 = edges[i % edges.size()];
      if (i % 4 == 2) {
        u2 = {1};
        u2.resize(kBnMaxWords, 0);
        u1 = d;  // u1 G = Q: the sum is 2Q
      }
      if (i % 4 == 3) {
        u2 = {1};
        u2.resize(kBnMaxWords, 0);
        u1.assign(kBnMaxWords, 0);
        bn_sub(u1.data(), X->q.m, d.data(), n);  // u1 G = -Q: the sum is the neutral point
      }
      ec_point_t want{}, got{};
      {
        Fast64Off off;
        ASSERT_EQ(ec_mul_double(&want, &X->g, &Q, u1.data(), u2.data(), n, &X->curve), 0);
      }
      ASSERT_EQ(ecf_mul_double(&got, &X->table, &Q, u1.data(), u2.data(), &X->q, &X->curve), 0);
      EXPECT_TRUE(same(got, want)) << "level " << level << ", case " << i;
    }
  }
}

// The fused product and reduction modulo 2^256 - c against the word code, with operands that reach the
// folds a random product almost never takes: a wrap after the top limb times c, and a result in [m, 2^256).
TEST(CipherkitEcFastAsm, MulMod256MatchesTheWordCode) {
  if ((gp_cpu_features() & GP_CPU_BMI2_ADX) == 0) VT_SKIP_NOT_THIS_PROCESSOR() << "no BMI2 and ADX";
  ec_contexts_init(1);
  const ec_context_t* X = gp_curve_context(0);
  ASSERT_NE(X, nullptr);
  ASSERT_EQ(X->curve.p.kind, 1);
  const bn_modulus_t* p = &X->curve.p;
  auto limbs = [](const uint32_t* w, uint64_t* out) {
    for (int i = 0; i < 4; ++i) out[i] = uint64_t(w[2 * i]) | uint64_t(w[2 * i + 1]) << 32;
  };
  std::vector<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> cases;
  auto word = [](std::initializer_list<uint32_t> v) {
    std::vector<uint32_t> w(v);
    w.resize(kBnMaxWords, 0);
    return w;
  };
  std::vector<uint32_t> m(p->m, p->m + kBnMaxWords), m_minus1 = m, m_plus5 = m, ones(kBnMaxWords, 0);
  bn_sub_word(m_minus1.data(), m.data(), 1, 8);
  bn_add_word(m_plus5.data(), m.data(), 5, 8);
  for (int i = 0; i < 8; ++i) ones[i] = 0xFFFFFFFFu;
  const auto one = word({1}), two128 = word({0, 0, 0, 0, 1});
  cases.push_back({one, m_plus5});        // already folded, at or above m: one subtraction
  cases.push_back({one, ones});           // 2^256 - 1 = m + c - 1
  cases.push_back({ones, ones});          // every fold carries
  cases.push_back({m_minus1, m_minus1});  // (-1)^2 = 1
  cases.push_back({two128, two128});      // 2^256 = c
  cases.push_back({ones, m_plus5});
  std::mt19937_64 rng(0xadc0ffee);
  for (size_t i = 0; i < vt_test::cases(2000); ++i) {
    std::vector<uint32_t> a(kBnMaxWords, 0), b(kBnMaxWords, 0);
    for (int j = 0; j < 8; ++j) {
      a[j] = static_cast<uint32_t>(rng());
      b[j] = static_cast<uint32_t>(rng());
    }
    cases.push_back({a, b});
  }
  for (const auto& [a, b] : cases) {
    uint32_t wide[2 * kBnMaxWords] = {}, want[kBnMaxWords] = {};
    bn_mul(wide, a.data(), b.data(), 8);
    {
      Fast64Off off;
      bn_mod_reduce(want, wide, p, 16);
    }
    uint64_t x[4], y[4], r[4], w[4];
    limbs(a.data(), x);
    limbs(b.data(), y);
    limbs(want, w);
    ck_mulmod4_k1_adx(r, x, y, p->c);
    EXPECT_TRUE(r[0] == w[0] && r[1] == w[1] && r[2] == w[2] && r[3] == w[3]) << "a[0] = " << a[0];
    ck_mulmod4_k1_adx(x, x, x, p->c);  // r may be an operand
    uint32_t sq_wide[2 * kBnMaxWords] = {}, sq[kBnMaxWords] = {};
    bn_mul(sq_wide, a.data(), a.data(), 8);
    {
      Fast64Off off;
      bn_mod_reduce(sq, sq_wide, p, 16);
    }
    limbs(sq, w);
    EXPECT_TRUE(x[0] == w[0] && x[1] == w[1] && x[2] == w[2] && x[3] == w[3]) << "square, a[0] = " << a[0];
  }
}

// The 8-limb product and square against the word code's product, all-ones operands included.
TEST(CipherkitEcFastAsm, Product512MatchesTheWordCode) {
  if ((gp_cpu_features() & GP_CPU_BMI2_ADX) == 0) VT_SKIP_NOT_THIS_PROCESSOR() << "no BMI2 and ADX";
  std::mt19937_64 rng(0x9a0d512);
  for (size_t i = 0; i < vt_test::cases(2000) + 2; ++i) {
    uint32_t a[16], b[16];
    for (int j = 0; j < 16; ++j) {
      a[j] = i == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(rng());
      b[j] = i <= 1 ? 0xFFFFFFFFu : static_cast<uint32_t>(rng());
    }
    uint32_t want_ab[32], want_aa[32];
    {
      Fast64Off off;
      bn_mul(want_ab, a, b, 16);
      bn_mul(want_aa, a, a, 16);
    }
    uint64_t x[8], y[8], ab[16], aa[16];
    for (int j = 0; j < 8; ++j) {
      x[j] = uint64_t(a[2 * j]) | uint64_t(a[2 * j + 1]) << 32;
      y[j] = uint64_t(b[2 * j]) | uint64_t(b[2 * j + 1]) << 32;
    }
    ck_mul8_adx(ab, x, y);
    ck_sqr8_adx(aa, x);
    bool ok_ab = true, ok_aa = true;
    for (int j = 0; j < 16; ++j) {
      ok_ab &= ab[j] == (uint64_t(want_ab[2 * j]) | uint64_t(want_ab[2 * j + 1]) << 32);
      ok_aa &= aa[j] == (uint64_t(want_aa[2 * j]) | uint64_t(want_aa[2 * j + 1]) << 32);
    }
    EXPECT_TRUE(ok_ab) << "product, case " << i;
    EXPECT_TRUE(ok_aa) << "square, case " << i;
  }
}

// The fused reduction modulo 2^512 - c against the word code: a value already folded at or above m,
// 2^1024 - 1 (every fold carries), m itself, and random values.
TEST(CipherkitEcFastAsm, Reduce512MatchesTheWordCode) {
  if ((gp_cpu_features() & GP_CPU_BMI2_ADX) == 0) VT_SKIP_NOT_THIS_PROCESSOR() << "no BMI2 and ADX";
  ec_contexts_init(1);
  const ec_context_t* X = gp_curve_context(6);
  ASSERT_NE(X, nullptr);
  ASSERT_EQ(X->curve.p.kind, 1);
  const bn_modulus_t* p = &X->curve.p;
  std::vector<std::vector<uint32_t>> values;
  std::vector<uint32_t> v(32, 0);
  for (uint32_t i = 0; i < 16; ++i) v[i] = p->m[i];
  values.push_back(v);  // m
  bn_add_word(v.data(), v.data(), 7, 32);
  values.push_back(v);  // m + 7
  for (uint32_t i = 0; i < 16; ++i) v[i] = 0xFFFFFFFFu;
  values.push_back(v);  // 2^512 - 1
  for (uint32_t i = 0; i < 32; ++i) v[i] = 0xFFFFFFFFu;
  values.push_back(v);  // 2^1024 - 1
  std::mt19937_64 rng(0x5eed512);
  for (size_t i = 0; i < vt_test::cases(2000); ++i) {
    for (auto& w : v) w = static_cast<uint32_t>(rng());
    if (i % 3 == 0)
      for (int j = 16; j < 32; ++j) v[j] = 0xFFFFFFFFu;  // a large high half: the top fold carries more often
    values.push_back(v);
  }
  for (const auto& x : values) {
    uint32_t want[kBnMaxWords] = {};
    {
      Fast64Off off;
      bn_mod_reduce(want, x.data(), p, 32);
    }
    uint64_t t[16], r[8];
    for (int i = 0; i < 16; ++i) t[i] = uint64_t(x[2 * i]) | uint64_t(x[2 * i + 1]) << 32;
    ck_reduce8_k1_adx(r, t, p->c);
    bool same_value = true;
    for (int i = 0; i < 8; ++i) same_value &= r[i] == (uint64_t(want[2 * i]) | uint64_t(want[2 * i + 1]) << 32);
    EXPECT_TRUE(same_value) << "x[0] = " << x[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Contexts, CipherkitEcFast, ::testing::Range(0, static_cast<int>(kEcCurveCount)));

}  // namespace
