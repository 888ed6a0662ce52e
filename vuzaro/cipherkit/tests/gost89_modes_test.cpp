// GOST 28147-89 block functions, modes and IMIT: properties the standard fixes that vectors alone do not
// pin down (counter wrap rules, chaining, streaming splits, wiping).
#include <gtest/gtest.h>

#include <cipherkit/gost89.h>
#include <cipherkit/gost89_modes.h>

#include <algorithm>
#include <cstring>

#include "test_util.h"

using namespace cktest;

namespace {

struct CipherkitGost89Fixture : ::testing::Test {
  Gost89SboxTable table{};
  MaskedKey key{};
  void SetUp() override {
    gost28147_expand_sbox(&table, &gost89_sbox_vuzaropro_a);
    key = masked_from_bytes_le(random_bytes(32).data(), true);
  }
};

TEST(CipherkitGost89Counter, StepWrapRules) {
  const struct {
    uint32_t n4, n4_next;
  } cases[] = {
      {0xFFFFFFFFu, 0x01010104u},                // carry comes back in
      {0xFFFFFFFFu - 0x01010104u, 0xFFFFFFFFu},  // exact 2^32 - 1 stays
      {0xFFFFFFFFu - 0x01010103u, 1u},           // one more wraps to 1
      {0u, 0x01010104u},
  };
  for (const auto& c : cases) {
    const uint64_t next = gost89_ctr_step(uint64_t(c.n4) << 32 | 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<uint32_t>(next >> 32), c.n4_next) << std::hex << c.n4;
    EXPECT_EQ(static_cast<uint32_t>(next), 0x01010100u);  // low half wraps without a carry
  }
}

TEST_F(CipherkitGost89Fixture, CounterModeLengthsSplitsAndInverse) {
  const uint64_t counter = 0x1122334455667788ull;
  const auto msg = random_bytes(16);
  std::vector<uint8_t> full(16), part(13);
  const uint64_t c16 = gost89_ctr_crypt_masked(&table, key.stored, key.mask, counter, msg.data(), full.data(), 16);
  const uint64_t c13 = gost89_ctr_crypt_masked(&table, key.stored, key.mask, counter, msg.data(), part.data(), 13);
  EXPECT_EQ(c13, c16);
  EXPECT_EQ(c16, gost89_ctr_step(gost89_ctr_step(counter)));
  EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin()));
  // Two 8-byte calls chained by the returned counter equal one 16-byte call.
  std::vector<uint8_t> two(16);
  const uint64_t mid = gost89_ctr_crypt_masked(&table, key.stored, key.mask, counter, msg.data(), two.data(), 8);
  gost89_ctr_crypt_masked(&table, key.stored, key.mask, mid, msg.data() + 8, two.data() + 8, 8);
  EXPECT_EQ(two, full);
  // Its own inverse; the plain-key form agrees; length 0 writes nothing and returns the counter.
  gost89_ctr_crypt(&table, key.plain, counter, full.data(), full.data(), 16);
  EXPECT_EQ(full, msg);
  uint8_t untouched = 0xA5;
  EXPECT_EQ(gost89_ctr_crypt(&table, key.plain, counter, &untouched, &untouched, 0), counter);
  EXPECT_EQ(untouched, 0xA5);
}

TEST_F(CipherkitGost89Fixture, CbcInPlaceAndOutOfPlaceInvert) {
  const auto msg = random_bytes(40);
  const uint64_t iv = 0xdeadbeefcafef00dull;
  std::vector<uint8_t> out(40), in_place = msg;
  gost89_cbc_encrypt_masked(&table, key.stored, key.mask, iv, msg.data(), out.data(), 5);
  gost89_cbc_encrypt_masked(&table, key.stored, key.mask, iv, in_place.data(), in_place.data(), 5);
  EXPECT_EQ(out, in_place);
  gost89_cbc_decrypt_masked(&table, key.stored, key.mask, iv, in_place.data(), in_place.data(), 5);
  EXPECT_EQ(in_place, msg);
}

TEST_F(CipherkitGost89Fixture, BlockFunctionRelations) {
  for (int i = 0; i < 200; ++i) {
    const uint64_t x = rng()();
    const uint64_t c = gost89_encrypt_block(&table, key.plain, x);
    EXPECT_EQ(gost89_encrypt_block_masked(&table, key.stored, key.mask, x), c);
    EXPECT_EQ(gost89_decrypt_block(&table, key.plain, c), x);
    EXPECT_EQ(gost89_decrypt_block_masked(&table, key.stored, key.mask, c), x);
  }
  // Eight rounds by hand: round with K0..K7 and exchange, then undo the last exchange.
  const uint64_t x = 0x0102030405060708ull;
  uint32_t n1 = static_cast<uint32_t>(x), n2 = static_cast<uint32_t>(x >> 32);
  for (int r = 0; r < 8; ++r) {
    const uint32_t s = n1 + key.plain[r];
    const uint32_t f =
        table.t[0][s >> 24] ^ table.t[1][(s >> 16) & 255] ^ table.t[2][(s >> 8) & 255] ^ table.t[3][s & 255];
    const uint32_t t = n2 ^ f;
    n2 = n1;
    n1 = t;
  }
  EXPECT_EQ(gost89_encrypt8_block(&table, key.plain, x), uint64_t(n1) << 32 | n2);
  // The IMIT step is the first 16 encryption rounds with the exchange kept; step(v, x) = step(0, v ^ x).
  const uint64_t v = 0x1111222233334444ull;
  EXPECT_EQ(gost89_imit_step(&table, key.stored, key.mask, v, x),
            gost89_imit_step(&table, key.stored, key.mask, 0, v ^ x));
}

std::vector<uint8_t> imit_in_pieces(const Gost89SboxTable& t, const MaskedKey& k, const std::vector<uint8_t>& msg,
                                    const std::vector<size_t>& pieces) {
  Gost89ImitContext ctx;
  gost89_imit_init(&ctx, &t, k.stored, k.mask);
  size_t at = 0;
  for (size_t p : pieces) {
    gost89_imit_update(&ctx, msg.data() + at, static_cast<uint32_t>(p));
    at += p;
  }
  gost89_imit_update(&ctx, msg.data() + at, static_cast<uint32_t>(msg.size() - at));
  std::vector<uint8_t> mac(4);
  gost89_imit_final(&ctx, mac.data());
  return mac;
}

TEST_F(CipherkitGost89Fixture, ImitSplitsPaddingAndClear) {
  for (size_t len = 0; len <= 40; ++len) {
    const auto msg = random_bytes(len);
    const auto whole = imit_in_pieces(table, key, msg, {});
    std::vector<size_t> bytes(len, 1);
    EXPECT_EQ(imit_in_pieces(table, key, msg, bytes), whole) << len;
    for (size_t cut = 0; cut <= len; ++cut) EXPECT_EQ(imit_in_pieces(table, key, msg, {0, cut, 0}), whole);
  }
  // An empty message gives zero; 5 bytes are one step on the zero-padded block.
  EXPECT_EQ(to_hex(imit_in_pieces(table, key, {}, {})), "00000000");
  const auto five = random_bytes(5);
  uint8_t padded[8] = {};
  std::memcpy(padded, five.data(), 5);
  uint64_t block = 0;
  for (int i = 7; i >= 0; --i) block = block << 8 | padded[i];
  const uint32_t expect = static_cast<uint32_t>(gost89_imit_step(&table, key.stored, key.mask, 0, block));
  const auto mac = imit_in_pieces(table, key, five, {});
  EXPECT_EQ(wire::load_le32(mac.data()), expect);

  Gost89ImitContext ctx;
  gost89_imit_init(&ctx, &table, key.stored, key.mask);
  gost89_imit_clear(&ctx);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&ctx);
  EXPECT_TRUE(std::all_of(raw, raw + sizeof(ctx), [](uint8_t b) { return b == 0; }));
}

}  // namespace
