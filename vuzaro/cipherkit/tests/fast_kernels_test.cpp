// Every fast GOST 28147-89 kernel equals the reference code: boundary lengths, counters near their wrap
// points, split calls, masks, and the MAC under every kind of split.
#include <gtest/gtest.h>

#include <cipherkit/code_level.h>
#include <cipherkit/gost89.h>
#include <cipherkit/gost89_fast.h>
#include <cipherkit/gost89_modes.h>

#include <cstring>

#include "test_util.h"
#include <vt_test/skip.h>

using namespace cktest;

namespace {

struct CipherkitFastKernels : ::testing::Test {
  Gost89SboxTable table{};
  void SetUp() override {
    if (gp_cpu_level() == 0) VT_SKIP_NOT_THIS_PROCESSOR() << "the processor runs reference code only";
    ASSERT_EQ(gost89_fast_tables_build(gost89_sbox_vuzaropro_a_k1_first), 1);
    gost28147_expand_sbox(&table, &gost89_sbox_vuzaropro_a);
  }
};

TEST_F(CipherkitFastKernels, TablesMatchTheReferenceExpansion) {
  uint32_t(*expanded)[256];
  uint8_t(*pairs)[16];
  gp_fast_tables_get(&expanded, &pairs);
  EXPECT_EQ(std::memcmp(expanded, table.t, sizeof(table.t)), 0);
  for (int n = 0; n < 16; ++n) {
    EXPECT_EQ(pairs[0][n] & 15, gost89_sbox_vuzaropro_a_k1_first[0][n]);  // K1 low
    EXPECT_EQ(pairs[0][n] >> 4, gost89_sbox_vuzaropro_a_k1_first[7][n]);  // K8 high
  }
}

TEST_F(CipherkitFastKernels, CounterModeEqualsReference) {
  const uint32_t C1 = kGost89CtrC1;
  std::vector<uint64_t> counters = {0, 0x0123456789abcdefull, 0xFFFFFFFFFFFFFFFFull, 0x00000000FFFFFFFFull,
                                    0xFFFFFFFF00000000ull};
  // High halves that reach 0xFFFFFFFF on the i-th step of a bulk group.
  for (uint32_t i = 0; i <= 8; ++i) counters.push_back(uint64_t(0xFFFFFFFFu - i * C1) << 32 | 0x89abcdefu);
  const uint32_t lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 63, 64, 65, 72, 127, 128, 517};
  for (bool random_mask : {false, true}) {
    const MaskedKey k = masked_from_bytes_le(random_bytes(32).data(), random_mask);
    for (uint64_t counter : counters) {
      for (uint32_t len : lengths) {
        // One guard byte after the data must stay untouched.
        auto ref = random_bytes(len + 1);
        auto fast = ref, plain = ref;
        const uint64_t r = gost89_ctr_crypt_masked(&table, k.stored, k.mask, counter, ref.data(), ref.data(), len);
        EXPECT_EQ(gost89_fast_ctr_masked(counter, fast.data(), len, k.stored, k.mask), r)
            << std::hex << counter << " len " << std::dec << len;
        EXPECT_EQ(fast, ref);
        EXPECT_EQ(gost89_fast_ctr(counter, plain.data(), len, k.plain), r);
        EXPECT_EQ(plain, ref);
      }
    }
  }
}

TEST_F(CipherkitFastKernels, BulkStepEndingOnAllOnesHighHalf) {
  const MaskedKey k = masked_from_bytes_le(random_bytes(32).data(), true);
  const uint64_t counter = uint64_t(0xFFFFFFFFu - 8 * kGost89CtrC1) << 32 | 5u;
  std::vector<uint8_t> data(64);
  EXPECT_EQ(gost89_fast_ctr_masked(counter, data.data(), 64, k.stored, k.mask) >> 32, 0xFFFFFFFFull);
}

TEST_F(CipherkitFastKernels, SplitCallsAndMaskForms) {
  MaskedKey k = masked_from_bytes_le(random_bytes(32).data(), true);
  const uint64_t counter = 0x5555aaaa12345678ull;
  const auto msg = random_bytes(128);
  auto one = msg, two = msg;
  const uint64_t r = gost89_fast_ctr_masked(counter, one.data(), 128, k.stored, k.mask);
  const uint64_t mid = gost89_fast_ctr_masked(counter, two.data(), 64, k.stored, k.mask);
  EXPECT_EQ(gost89_fast_ctr_masked(mid, two.data() + 64, 64, k.stored, k.mask), r);
  EXPECT_EQ(one, two);
  // 5 + 3 bytes differ from 8: the first call uses up a whole keystream block.
  auto a = msg, b = msg;
  gost89_fast_ctr_masked(gost89_fast_ctr_masked(counter, a.data(), 5, k.stored, k.mask), a.data() + 5, 3, k.stored,
                         k.mask);
  gost89_fast_ctr_masked(counter, b.data(), 8, k.stored, k.mask);
  EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 8), std::vector<uint8_t>(b.begin(), b.begin() + 8));
  // Adding the same value to a stored word and its mask word changes nothing.
  auto c = msg;
  for (int i = 0; i < 8; ++i) {
    k.stored[i] += 0x9e3779b9u * (i + 1);
    k.mask[i] += 0x9e3779b9u * (i + 1);
  }
  gost89_fast_ctr_masked(counter, c.data(), 128, k.stored, k.mask);
  EXPECT_EQ(c, one);
  for (int i = 0; i < 100; ++i) {
    const uint64_t x = rng()();
    EXPECT_EQ(gost89_fast_encrypt_block_masked(x, k.stored, k.mask),
              gost89_encrypt_block_masked(&table, k.stored, k.mask, x));
    EXPECT_EQ(gost89_fast_encrypt_block(x, k.plain), gost89_encrypt_block(&table, k.plain, x));
  }
}

std::vector<uint8_t> fast_imit(const MaskedKey& k, const std::vector<uint8_t>& msg, const std::vector<size_t>& cuts) {
  Gost89ImitContext ctx;
  gost89_imit_init(&ctx, nullptr, k.stored, k.mask);  // the fast path never reads the table pointer
  size_t at = 0;
  for (size_t cut : cuts) {
    gost89_fast_imit_absorb(&ctx, msg.data() + at, static_cast<uint32_t>(cut - at));
    at = cut;
  }
  gost89_fast_imit_absorb(&ctx, msg.data() + at, static_cast<uint32_t>(msg.size() - at));
  std::vector<uint8_t> mac(4);
  gost89_fast_imit_finish(&ctx, mac.data());
  gost89_imit_clear(&ctx);
  return mac;
}

TEST_F(CipherkitFastKernels, ImitEqualsReferenceUnderEverySplit) {
  const MaskedKey k = masked_from_bytes_le(random_bytes(32).data(), true);
  for (size_t len = 0; len <= 40; ++len) {
    const auto msg = random_bytes(len);
    Gost89ImitContext ref;
    gost89_imit_init(&ref, &table, k.stored, k.mask);
    gost89_imit_update(&ref, msg.data(), static_cast<uint32_t>(len));
    std::vector<uint8_t> expect(4);
    gost89_imit_final(&ref, expect.data());
    EXPECT_EQ(fast_imit(k, msg, {}), expect) << len;
    std::vector<size_t> every_byte, every_block;
    for (size_t i = 1; i < len; ++i) every_byte.push_back(i);
    for (size_t i = 8; i < len; i += 8) every_block.push_back(i);
    EXPECT_EQ(fast_imit(k, msg, every_byte), expect) << len;
    EXPECT_EQ(fast_imit(k, msg, every_block), expect) << len;
    for (size_t a = 0; a <= len; ++a)
      for (size_t b = a; b <= len; ++b) ASSERT_EQ(fast_imit(k, msg, {a, b}), expect) << len << ":" << a << "," << b;
  }
  // Two masked forms of one key give one MAC; a zero-block update leaves the running value alone.
  MaskedKey k2 = k;
  for (int i = 0; i < 8; ++i) {
    k2.mask[i] ^= 0x5a5a5a5au;
    k2.stored[i] = k2.plain[i] + k2.mask[i];
  }
  const auto msg = random_bytes(33);
  EXPECT_EQ(fast_imit(k, msg, {}), fast_imit(k2, msg, {}));
  uint64_t running = 0x1234;
  gost89_fast_imit_update(msg.data(), 0, k.stored, k.mask, &running);
  EXPECT_EQ(running, 0x1234u);
}

}  // namespace
