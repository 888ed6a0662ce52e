// The 64-bit modular arithmetic of the 256- and 512-bit moduli against the 32-bit word routines and long
// division, on the field and order moduli of every curve context (all three reduction kinds at both
// sizes): random operands, the extremes 0, 1, m - 1 and 2^(32n) - 1, and results written over an operand.
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cipherkit/bignum.h>
#include <cipherkit/ec.h>

#include <functional>

#include "test_util.h"

using namespace cktest;

namespace {

using Words = std::vector<uint32_t>;

// Operand kinds: random below m, 0, 1, m - 1, random of full width (reductions take any value).
Words operand(const bn_modulus_t& M, int kind, uint32_t len) {
  const uint32_t n = M.n;
  Words v(len, 0);
  switch (kind) {
    case 0:
      for (auto& w : v) w = random_u32();
      if (len == n) bn_div(v.data(), M.m, nullptr, v.data(), n, n);
      break;
    case 1:
      break;
    case 2:
      v[0] = 1;
      break;
    case 3:
      bn_sub_word(v.data(), M.m, 1, n);
      break;
    default:
      for (auto& w : v) w = 0xFFFFFFFFu;
      break;
  }
  return v;
}

// Runs op with the 64-bit switch off and on; both results (and long division where given) must agree.
void both_paths(const std::function<void(uint32_t*)>& op, uint32_t n, const Words& expect, const char* what) {
  Words r32(n, 0xAAAAAAAAu), r64(n, 0x55555555u);
  bn_set_fast64(0);
  op(r32.data());
  bn_set_fast64(1);
  op(r64.data());
  ASSERT_EQ(r32, r64) << what;
  if (!expect.empty()) {
    ASSERT_EQ(r64, expect) << what;
  }
}

Words div_rem(const Words& x, const bn_modulus_t& M) {
  Words rem(M.n);
  bn_div(x.data(), M.m, nullptr, rem.data(), static_cast<uint32_t>(x.size()), M.n);
  return rem;
}

TEST(CipherkitBignumMod64, EqualsWordRoutinesOnEveryContextModulus) {
  ASSERT_EQ(ec_contexts_init(1), 0u);
  for (int c = 0; c < static_cast<int>(kEcCurveCount); ++c) {
    const ec_context_t* X = gp_curve_context(c);
    for (const bn_modulus_t* M : {&X->curve.p, &X->q}) {
      const uint32_t n = M->n;
      // At least 40: the 25 extreme pairs and every short length up to 2n = 32.
      for (int rep = 0; rep < static_cast<int>(vt_test::cases(400, 40)); ++rep) {
        // Below-m operands for the field operations; the extremes come first.
        const int ka = rep < 25 ? rep / 5 : 0, kb = rep < 25 ? rep % 5 : 0;
        Words a = operand(*M, ka == 4 ? 3 : ka, n), b = operand(*M, kb == 4 ? 3 : kb, n);
        Words wide(2 * n);
        bn_mul(wide.data(), a.data(), b.data(), n);
        both_paths([&](uint32_t* r) { bn_mod_mul(r, a.data(), b.data(), M); }, n, div_rem(wide, *M), "mul");
        bn_mul(wide.data(), a.data(), a.data(), n);
        both_paths([&](uint32_t* r) { bn_mod_sqr(r, a.data(), M); }, n, div_rem(wide, *M), "sqr");
        both_paths([&](uint32_t* r) { bn_mod_add(r, a.data(), b.data(), M); }, n, {}, "add");
        both_paths([&](uint32_t* r) { bn_mod_sub(r, a.data(), b.data(), M); }, n, {}, "sub");
        both_paths([&](uint32_t* r) { bn_mod_double(r, a.data(), M); }, n, {}, "double");
        both_paths([&](uint32_t* r) { bn_mod_triple(r, a.data(), M); }, n, {}, "triple");
        // Reductions of any 2n-word value, and of shorter ones.
        const Words x = operand(*M, rep < 5 ? rep : (rep % 7 == 0 ? 4 : 0), 2 * n);
        both_paths([&](uint32_t* r) { bn_mod_reduce(r, x.data(), M, 2 * n); }, n, div_rem(x, *M), "reduce");
        const uint32_t len = 1 + static_cast<uint32_t>(rep) % (2 * n);
        const Words part(x.begin(), x.begin() + len);
        both_paths([&](uint32_t* r) { bn_mod_reduce(r, part.data(), M, len); }, n, div_rem(part, *M), "reduce short");
        // In place: the result over either operand.
        Words in_a = a, in_b = b;
        bn_mod_mul(in_a.data(), in_a.data(), b.data(), M);
        bn_mod_sub(in_b.data(), a.data(), in_b.data(), M);
        Words ref_mul(n), ref_sub(n);
        bn_mod_mul(ref_mul.data(), a.data(), b.data(), M);
        bn_mod_sub(ref_sub.data(), a.data(), b.data(), M);
        ASSERT_EQ(in_a, ref_mul);
        ASSERT_EQ(in_b, ref_sub);
        if (HasFatalFailure()) {
          ADD_FAILURE() << "context " << c << " modulus kind " << int(M->kind) << " rep " << rep;
          return;
        }
      }
    }
  }
}

}  // namespace
