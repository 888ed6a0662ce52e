// Streebog (RFC 6986) and GOST R 34.11-94 (RFC 5831) against their published examples, with the
// context rules: any split and alignment, the empty message, the block-boundary cases.
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cipherkit/code_level.h>
#include <cipherkit/gost94.h>
#include <cipherkit/streebog.h>

#include <cstring>
#include <string>

#include "test_util.h"
#include <vt_test/skip.h>

using namespace cktest;

namespace {

std::string streebog_hex(int bits, const std::vector<uint8_t>& msg, size_t piece = 0, size_t offset = 0) {
  // The message is copied to a buffer at the given misalignment.
  std::vector<uint8_t> buf(msg.size() + offset + 1);
  if (!msg.empty()) std::memcpy(buf.data() + offset, msg.data(), msg.size());
  StreebogContext ctx;
  streebog_init(&ctx, bits);
  const uint8_t* p = buf.data() + offset;
  if (piece == 0) {
    streebog_update(&ctx, p, msg.size());
  } else {
    for (size_t i = 0; i < msg.size(); i += piece) streebog_update(&ctx, p + i, std::min(piece, msg.size() - i));
  }
  uint8_t d[64];
  streebog_final(&ctx, d);
  streebog_clear(&ctx);
  return to_hex(d, static_cast<size_t>(bits / 8));
}

const std::string kM1 = "012345678901234567890123456789012345678901234567890123456789012";
const std::vector<uint8_t> kM2 =
    hex("d1e520e2e5f2f0e82c20d1f2f0e8e1eee6e820e2edf3f6e82c20e2e5fef2fa20f120eceef0ff20f1f2f0e5ebe0ece820ede020f5f0e0"
        "e1f0fbff20efebfaeafb20c8e3eef0e5e2fb");

TEST(CipherkitStreebog, PublishedExamplesAnySplitAndAlignment) {
  const std::vector<uint8_t> m1(kM1.begin(), kM1.end());
  const struct {
    const std::vector<uint8_t>* msg;
    int bits;
    const char* digest;
  } cases[] = {
      {&m1, 512,
       "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c6574f024c311e2a481332b08"
       "ef7f41797891c1646f48"},
      {&m1, 256, "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
      {&kM2, 512,
       "1e88e62226bfca6f9994f1f2d51569e0daf8475a3b0fe61a5300eee46d961376035fe83549ada2b8620fcd7c496ce5b33f0cb9dddc2b"
       "6460143b03dabac9fb28"},
      {&kM2, 256, "9dd2fe4e90409e5da87f53976d7405b0c0cac628fc669a741d50063c557e8f50"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {0, 1, 7, 16, 63, 64}) {
      for (size_t offset : {0, 1, 5, 15}) {
        EXPECT_EQ(streebog_hex(c.bits, *c.msg, piece, offset), c.digest)
            << c.bits << " piece " << piece << " offset " << offset;
      }
    }
  }
}

TEST(CipherkitStreebog, EmptyAndBlockBoundaryFollowTheDefinition) {
  // Empty message: g_N over the block 01 00..00 with N = 0, then g_0 with N = 0 and with Sigma.
  uint8_t h[64] = {}, n[64] = {}, pad[64] = {0x01};
  streebog_compress(h, n, pad);
  streebog_compress(h, n, n);
  streebog_compress(h, n, pad);
  EXPECT_EQ(streebog_hex(512, {}), to_hex(h, 64));
  // 64 bytes: compressed with N = 0, then the padding block with N = 512; N stays 512.
  const auto m = random_bytes(64);
  uint8_t h2[64] = {}, zero[64] = {}, n512[64] = {0x00, 0x02}, sigma[64];
  streebog_compress(h2, zero, m.data());
  streebog_compress(h2, n512, pad);
  streebog_add512(m.data(), pad, sigma);
  streebog_compress(h2, zero, n512);
  streebog_compress(h2, zero, sigma);
  EXPECT_EQ(streebog_hex(512, m), to_hex(h2, 64));
  // The 256-bit digest is not a truncation of the 512-bit one.
  EXPECT_NE(streebog_hex(256, m), streebog_hex(512, m).substr(64));
}

TEST(CipherkitStreebog, Add512CarriesThroughAllWords) {
  uint8_t a[64], b[64] = {1}, s[64];
  std::memset(a, 0xFF, 64);
  streebog_add512(a, b, s);
  EXPECT_EQ(to_hex(s, 64), std::string(128, '0'));  // wraps modulo 2^512
  std::memset(a, 0, 64);
  std::memset(a, 0xFF, 8);      // word 0 all ones
  std::memset(a + 8, 0xFF, 8);  // word 1 all ones: the incoming carry carries again
  b[0] = 1;
  streebog_add512(a, b, s);
  EXPECT_EQ(s[16], 1);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(s[i], 0) << i;
}

std::string gost94_hex(const Gost89SboxTable* t, const std::vector<uint8_t>& msg, size_t piece = 0) {
  Gost94Context ctx;
  gost94_init(&ctx, t);
  gost94_reset(&ctx);
  if (piece == 0)
    gost94_update(&ctx, msg.data(), msg.size());
  else
    for (size_t i = 0; i < msg.size(); i += piece) gost94_update(&ctx, msg.data() + i, std::min(piece, msg.size() - i));
  uint8_t d[32], again[32];
  gost94_final(&ctx, d);
  gost94_final(&ctx, again);
  EXPECT_EQ(to_hex(d, 32), to_hex(again, 32)) << "final twice";
  gost94_release(&ctx);
  return to_hex(d, 32);
}

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

TEST(CipherkitGost94, Rfc5831ExamplesAnySplit) {
  Gost89SboxTable test_set, vpro;
  gost28147_expand_sbox(&test_set, &gost94_sbox_test);
  gost28147_expand_sbox(&vpro, &gost94_sbox_vuzaropro);
  const struct {
    const Gost89SboxTable* table;
    std::vector<uint8_t> msg;
    const char* digest;
  } cases[] = {
      {&test_set, text("This is message, length=32 bytes"),
       "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"},
      {&test_set, text("Suppose the original message has length = 50 bytes"),
       "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"},
      {&test_set, {}, "ce85b99cc46752fffee35cab9a7b0278abb4c2d2055cff685af4912c49490f8d"},
      {&vpro, {}, "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0"},
      {&vpro, text("This is message, length=32 bytes"),
       "2cefc2f7b7bdc514e18ea57fa74ff357e7fa17d652c75f69cb1be7893ede48eb"},
      {&vpro, text("Suppose the original message has length = 50 bytes"),
       "c3730c5cbccacf915ac292676f21e8bd4ef75331d9405e5f1a61dc3130a65011"},
  };
  for (int fast : {0, 1}) {  // code level 0, then the processor's level
    gp_code_level_init(fast);
    for (const auto& c : cases)
      for (size_t piece : {0, 1, 5, 31, 32, 33})
        EXPECT_EQ(gost94_hex(c.table, c.msg, piece), c.digest) << piece << " level " << gp_code_level();
  }
  gp_code_level_init(0);
}

// The step on 64-bit words with the folded shuffle (code levels above 0) against the byte-wise step.
TEST(CipherkitGost94, WordStepEqualsTheByteStep) {
  if (gp_cpu_level() == 0) VT_SKIP_NOT_THIS_PROCESSOR() << "no fast level on this processor";
  Gost89SboxTable tables[2];
  gost28147_expand_sbox(&tables[0], &gost94_sbox_test);
  gost28147_expand_sbox(&tables[1], &gost94_sbox_vuzaropro);
  for (size_t i = 0; i < vt_test::cases(20000, 100); ++i) {
    const auto h = random_bytes(32), m = random_bytes(32);
    uint8_t slow[32], fast[32];
    std::memcpy(slow, h.data(), 32);
    std::memcpy(fast, h.data(), 32);
    gp_code_level_init(0);
    gost94_step(&tables[i % 2], slow, m.data());
    gp_code_level_init(1);
    gost94_step(&tables[i % 2], fast, m.data());
    ASSERT_EQ(to_hex(fast, 32), to_hex(slow, 32)) << "case " << i;
  }
  gp_code_level_init(0);
}

TEST(CipherkitGost94, BlockBoundariesFollowTheDefinition) {
  Gost89SboxTable t;
  gost28147_expand_sbox(&t, &gost94_sbox_test);
  // 32 bytes: no padding block; f(0, M), then L = 256, then Sigma = M.
  const auto m = random_bytes(33);
  uint8_t h[32] = {}, l[32] = {0x00, 0x01};
  gost94_step(&t, h, m.data());
  gost94_step(&t, h, l);
  gost94_step(&t, h, m.data());
  EXPECT_EQ(gost94_hex(&t, {m.begin(), m.begin() + 32}), to_hex(h, 32));
  // 33 bytes: the last byte alone in an otherwise zero block, L = 264.
  uint8_t h2[32] = {}, last[32] = {m[32]}, sigma[32], l264[32] = {0x08, 0x01};
  gost94_step(&t, h2, m.data());
  gost94_step(&t, h2, last);
  std::memcpy(sigma, m.data(), 32);
  unsigned carry = sigma[0] + last[0];
  sigma[0] = static_cast<uint8_t>(carry);
  for (int i = 1; i < 32 && (carry >>= 8); ++i) carry += sigma[i], sigma[i] = static_cast<uint8_t>(carry);
  gost94_step(&t, h2, l264);
  gost94_step(&t, h2, sigma);
  EXPECT_EQ(gost94_hex(&t, m), to_hex(h2, 32));
  // Transformation A: bytes 8..31 move down, the last 8 are y1 ^ y2.
  uint8_t y[32], a[32];
  for (int i = 0; i < 32; ++i) y[i] = static_cast<uint8_t>(i);
  gost94_transform_a(y, a);
  EXPECT_EQ(a[0], 8);
  EXPECT_EQ(a[23], 31);
  EXPECT_EQ(a[24], 0 ^ 8);
  EXPECT_EQ(a[31], 7 ^ 15);
}

}  // namespace
