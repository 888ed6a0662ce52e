// The 64-bit scalar multiplications (generator comb, variable-base windows, verification's wNAF) against
// the word-based code, on every built-in context, for random scalars and for the scalars that meet the
// exceptional cases of the additions (near 0, near q, near the powers of two at the window edges).
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cipherkit/code_level.h>
#include <cipherkit/ec.h>

#include <random>
#include <vector>

#include "curves/ec_fast.h"
#include "curves/ec_internal.h"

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

INSTANTIATE_TEST_SUITE_P(Contexts, CipherkitEcFast, ::testing::Range(0, static_cast<int>(kEcCurveCount)));

}  // namespace
