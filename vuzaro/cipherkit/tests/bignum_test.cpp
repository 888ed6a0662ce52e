// The 64-bit limb primitives against GMP's mpn functions for 1..17 limbs (random and all-ones operands,
// in-place forms), and the 32-bit word routines against the primitives.
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cipherkit/bignum.h>
#include <cipherkit/bignum64.h>

#include <cstring>

#include "test_util.h"

#ifdef CIPHERKIT_HAVE_GMP
#include <gmp.h>
#endif

using namespace cktest;

namespace {

std::vector<uint32_t> operand(uint32_t words, int kind) {
  std::vector<uint32_t> v(words);
  for (auto& w : v) w = kind == 0 ? random_u32() : 0xFFFFFFFFu;
  if (kind == 2) v[0] = 0;  // all ones but the lowest word
  return v;
}

#ifdef CIPHERKIT_HAVE_GMP
static_assert(sizeof(mp_limb_t) == 8);

std::vector<mp_limb_t> limbs(const std::vector<uint32_t>& w) {
  std::vector<mp_limb_t> l(w.size() / 2);
  std::memcpy(l.data(), w.data(), w.size() * 4);
  return l;
}

std::vector<uint32_t> words_of(const std::vector<mp_limb_t>& l) {
  std::vector<uint32_t> w(l.size() * 2);
  std::memcpy(w.data(), l.data(), w.size() * 4);
  return w;
}

TEST(CipherkitBignum64, AgainstGmp) {
  for (uint32_t n = 1; n <= 17; ++n) {
    const uint32_t words = 2 * n;
    for (int kind = 0; kind < 3; ++kind) {
      for (int rep = 0; rep < (kind == 0 ? 40 : 1); ++rep) {
        auto a = operand(words, kind), b = operand(words, rep % 2 ? kind : 0);
        const auto la = limbs(a), lb = limbs(b);
        std::vector<mp_limb_t> g(2 * n + 1);
        // add / sub, separate and in place (result = a, result = b)
        std::vector<uint32_t> r(words);
        mp_limb_t gc = mpn_add_n(g.data(), la.data(), lb.data(), n);
        ASSERT_EQ(bn64_add(r.data(), a.data(), b.data(), words), gc);
        ASSERT_EQ(r, words_of({g.begin(), g.begin() + n}));
        auto ip = a;
        bn64_add(ip.data(), ip.data(), b.data(), words);
        ASSERT_EQ(ip, r);
        ip = b;
        bn64_add(ip.data(), a.data(), ip.data(), words);
        ASSERT_EQ(ip, r);
        gc = mpn_sub_n(g.data(), la.data(), lb.data(), n);
        ASSERT_EQ(bn64_sub(r.data(), a.data(), b.data(), words), gc);
        ASSERT_EQ(r, words_of({g.begin(), g.begin() + n}));
        ip = b;
        bn64_sub(ip.data(), a.data(), ip.data(), words);
        ASSERT_EQ(ip, r);
        // shifts by 1..63, in place too
        for (uint32_t s : {1u, 7u, 31u, 32u, 63u}) {
          gc = mpn_lshift(g.data(), la.data(), n, s);
          ASSERT_EQ(bn64_shift_left(r.data(), a.data(), words, s), gc);
          ASSERT_EQ(r, words_of({g.begin(), g.begin() + n}));
          ip = a;
          bn64_shift_left(ip.data(), ip.data(), words, s);
          ASSERT_EQ(ip, r);
          mpn_rshift(g.data(), la.data(), n, s);
          bn64_shift_right(r.data(), a.data(), words, s);
          ASSERT_EQ(r, words_of({g.begin(), g.begin() + n}));
          ip = a;
          bn64_shift_right(ip.data(), ip.data(), words, s);
          ASSERT_EQ(ip, r);
        }
        EXPECT_EQ(bn64_shift_left(r.data(), a.data(), words, 0), 0u);
        EXPECT_EQ(r, a);
        // multiplication by a limb
        for (uint64_t m : {uint64_t(0), uint64_t(0xFFFFFFFF), ~uint64_t(0), uint64_t(rng()())}) {
          gc = mpn_mul_1(g.data(), la.data(), n, m);
          ASSERT_EQ(bn64_mul_limb(r.data(), a.data(), words, m), gc);
          ASSERT_EQ(r, words_of({g.begin(), g.begin() + n}));
          ip = a;
          bn64_mul_limb(ip.data(), ip.data(), words, m);
          ASSERT_EQ(ip, r);
        }
        // full product and square, with a guard word after the result
        std::vector<uint32_t> prod(2 * words + 1, 0xDEADBEEF);
        mpn_mul_n(g.data(), la.data(), lb.data(), n);
        bn64_mul(prod.data(), a.data(), words, b.data(), words);
        ASSERT_EQ(std::vector<uint32_t>(prod.begin(), prod.end() - 1), words_of({g.begin(), g.begin() + 2 * n}));
        ASSERT_EQ(prod.back(), 0xDEADBEEFu);
        mpn_sqr(g.data(), la.data(), n);
        bn64_sqr(prod.data(), a.data(), words);
        ASSERT_EQ(std::vector<uint32_t>(prod.begin(), prod.end() - 1), words_of({g.begin(), g.begin() + 2 * n}));
        ASSERT_EQ(prod.back(), 0xDEADBEEFu);
        // operands of different lengths
        if (n > 1) {
          mpn_mul(g.data(), la.data(), n, lb.data(), n - 1);
          bn64_mul(prod.data(), a.data(), words, b.data(), words - 2);
          ASSERT_EQ(std::vector<uint32_t>(prod.begin(), prod.begin() + 2 * words - 2),
                    words_of({g.begin(), g.begin() + 2 * n - 1}));
        }
      }
    }
  }
}
#endif

TEST(CipherkitBignum64, PublishedEdgeCases) {
  std::vector<uint32_t> ones(8, 0xFFFFFFFFu), r(8), zero(8, 0), one(8, 0);
  one[0] = 1;
  EXPECT_EQ(bn64_add(r.data(), ones.data(), ones.data(), 8), 1u);
  EXPECT_EQ(r[0], 0xFFFFFFFEu);
  EXPECT_EQ(bn64_sub(r.data(), zero.data(), one.data(), 8), 1u);
  EXPECT_EQ(r, ones);
  EXPECT_EQ(bn64_sub(r.data(), ones.data(), ones.data(), 8), 0u);
  EXPECT_EQ(r, zero);
  EXPECT_EQ(bn64_shift_left(r.data(), ones.data(), 8, 1), 1u);
}

// With and without the 64-bit switch every word routine gives identical results.
TEST(CipherkitBignum, WordRoutinesEqualLimbPrimitives) {
  for (uint32_t n : {2u, 4u, 8u, 16u}) {
    for (int rep = 0; rep < 50; ++rep) {
      const auto a = operand(n, rep % 3), b = operand(n, 0);
      const uint32_t w = random_u32();
      std::vector<uint32_t> r32(2 * n + 1), r64(2 * n + 1);
      uint32_t c32, c64;
      bn_set_fast64(0);
      c32 = bn_add(r32.data(), a.data(), b.data(), n);
      bn_set_fast64(1);
      c64 = bn_add(r64.data(), a.data(), b.data(), n);
      ASSERT_EQ(c32, c64);
      ASSERT_EQ(r32, r64);
      bn_set_fast64(0);
      c32 = bn_sub(r32.data(), a.data(), b.data(), n);
      bn_set_fast64(1);
      c64 = bn_sub(r64.data(), a.data(), b.data(), n);
      ASSERT_EQ(c32, c64);
      ASSERT_EQ(r32, r64);
      bn_set_fast64(0);
      c32 = bn_shl(r32.data(), a.data(), n, 1);
      bn_set_fast64(1);
      c64 = bn_shl(r64.data(), a.data(), n, 1);
      ASSERT_EQ(c32, c64);
      ASSERT_EQ(r32, r64);
      bn_set_fast64(0);
      bn_shr(r32.data(), a.data(), n, 1);
      bn_set_fast64(1);
      bn_shr(r64.data(), a.data(), n, 1);
      ASSERT_EQ(r32, r64);
      bn_set_fast64(0);
      bn_mul_word(r32.data(), a.data(), w, n);
      bn_set_fast64(1);
      bn_mul_word(r64.data(), a.data(), w, n);
      ASSERT_EQ(r32, r64);
      bn_set_fast64(0);
      bn_mul(r32.data(), a.data(), b.data(), n);
      bn_set_fast64(1);
      bn_mul(r64.data(), a.data(), b.data(), n);
      ASSERT_EQ(r32, r64);
      bn_set_fast64(0);
      bn_sqr(r32.data(), a.data(), n);
      bn_set_fast64(1);
      bn_sqr(r64.data(), a.data(), n);
      ASSERT_EQ(r32, r64);
    }
  }
}

// Reductions of every kind agree with long division; inverses; halving with a carry.
TEST(CipherkitBignum, ModularArithmetic) {
  const char* moduli[] = {
      "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffd97",  // kind 1
      "8000000000000000000000000000000000000000000000000000000000000431",  // kind 2
      "9b9f605f5a858107ab1ec85e6b41c8aacf846e86789051d37998f7b9022d759b",  // kind 0
      "4531acd1fe0023c7550d267b6b2fee80922b14b2ffb90f04d4eb7c09b5d2d15df1d852741af4704a0458047e80e4546d35b8336fac"
      "224dd81664bbf528be6373"};
  const uint8_t kinds[] = {1, 2, 0, 0};
  for (int mi = 0; mi < 4; ++mi) {
    const auto mb = hex(moduli[mi]);
    bn_modulus_t M;
    bn_modulus_from_bytes(&M, mb.data(), static_cast<uint32_t>(mb.size()));
    ASSERT_EQ(M.kind, kinds[mi]);
    const uint32_t n = M.n;
    for (int rep = 0; rep < static_cast<int>(vt_test::cases(300)); ++rep) {
      std::vector<uint32_t> x = operand(2 * n, rep % 3), r(n), ref(n);
      if (rep == 1) {  // (m - 1)^2
        std::vector<uint32_t> m1(M.m, M.m + n);
        bn_sub_word(m1.data(), m1.data(), 1, n);
        bn_mul(x.data(), m1.data(), m1.data(), n);
      }
      bn_mod_reduce(r.data(), x.data(), &M, 2 * n);
      bn_div(x.data(), M.m, nullptr, ref.data(), 2 * n, n);
      ASSERT_EQ(r, ref) << mi << " " << rep;
      // Inverse of a reduced value, both ways.
      std::vector<uint32_t> inv(n), inv2(n), prod(n);
      bn_mod_inv(inv.data(), r.data(), &M);
      {  // every modulus here is prime, so Fermat applies
        bn_mod_inv_ct(inv2.data(), r.data(), &M);
        ASSERT_EQ(inv, inv2);
      }
      bn_mod_mul(prod.data(), inv.data(), r.data(), &M);
      if (!bn_is_zero(r.data(), static_cast<int>(n))) {
        ASSERT_EQ(bn_cmp_word(prod.data(), 1, n), 0);
      }
    }
    // Halving an odd value where a + m carries out of n words.
    std::vector<uint32_t> a(M.m, M.m + n), h(n), back(n);
    bn_sub_word(a.data(), a.data(), 2, n);  // m - 2, odd
    bn_mod_half(h.data(), a.data(), &M);
    bn_mod_double(back.data(), h.data(), &M);
    ASSERT_EQ(back, a);
    std::vector<uint32_t> z(n, 0), zi(n, 5);
    bn_mod_inv(zi.data(), z.data(), &M);
    EXPECT_TRUE(bn_is_zero(zi.data(), static_cast<int>(n)));
  }
  uint32_t four = 0;
  const uint8_t b4 = 4;
  bn_from_be_bytes(&four, &b4, 1);
  EXPECT_EQ(four, 4u);
}

}  // namespace
