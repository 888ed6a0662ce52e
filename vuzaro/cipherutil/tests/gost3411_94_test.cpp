#include <cipherutil/hash_gost3411_94.h>

#include "gost3411_94_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <wire/hex.h>

using namespace cipherutil_detail;

namespace {

// The test parameter set of GOST R 34.11-94 (RFC 5831, section 7.3), rows k8..k1.
const Gost94Sbox kTestParamSet = {
    1,  15, 13, 0,  5,  7,  10, 4,  9,  2,  3,  14, 6,  11, 8,  12,  //
    13, 11, 4,  1,  3,  15, 5,  9,  0,  10, 14, 7,  6,  8,  2,  12,  //
    4,  11, 10, 0,  7,  2,  1,  13, 3,  6,  8,  5,  9,  12, 15, 14,  //
    6,  12, 7,  1,  5,  15, 13, 8,  4,  10, 9,  14, 0,  3,  11, 2,   //
    7,  13, 10, 1,  0,  8,  9,  15, 14, 4,  6,  12, 11, 2,  5,  3,   //
    5,  8,  1,  13, 10, 3,  4,  2,  14, 15, 12, 7,  6,  0,  9,  11,  //
    14, 11, 4,  12, 6,  13, 15, 10, 2,  3,  8,  1,  0,  7,  5,  9,   //
    4,  10, 9,  2,  13, 8,  0,  14, 6,  11, 1,  12, 7,  15, 5,  3,
};

const char kMsg32[] = "This is message, length=32 bytes";
const char kMsg50[] = "Suppose the original message has length = 50 bytes";

std::string hex(const uint8_t* b) { return wire::to_hex(std::span<const uint8_t>(b, 32)); }

std::string hashWithSbox(const Gost94Sbox sbox, const std::string& m) {
  Gost94Tables tables;
  gost94ExpandSbox(sbox, tables);
  uint8_t h[32] = {}, sigma[32] = {}, out[32];
  size_t i = 0;
  for (; i + 32 <= m.size(); i += 32) {
    gost94Step(h, reinterpret_cast<const uint8_t*>(m.data()) + i, tables);
    gost94Add(sigma, reinterpret_cast<const uint8_t*>(m.data()) + i);
  }
  gost94Finish(h, sigma, i, reinterpret_cast<const uint8_t*>(m.data()) + i, uint32_t(m.size() - i), tables, out);
  return hex(out);
}

std::string hashOf(const std::string& m) {
  char out[65];
  return HashGOST3411(m.data(), m.size()).ToCSTR(out, false, true);
}

TEST(Gost3411_94, Rfc5831ExamplesWithTestParameterSet) {
  EXPECT_EQ(hashWithSbox(kTestParamSet, kMsg32), "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa");
  EXPECT_EQ(hashWithSbox(kTestParamSet, kMsg50), "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208");
}

// The same messages (and other common ones) with the parameter set the library uses; values as
// published for this parameter set and as the OpenSSL GOST engine computes them.
TEST(Gost3411_94, KnownValuesWithLibraryParameterSet) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0"},
      {"a", "e74c52dd282183bf37af0079c9f78055715a103f17e3133ceff1aacf2f403011"},
      {"abc", "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
      {"message digest", "bc6041dd2aa401ebfa6e9886734174febdb4729aa972d60f549ac39b29721ba0"},
      {kMsg32, "2cefc2f7b7bdc514e18ea57fa74ff357e7fa17d652c75f69cb1be7893ede48eb"},
      {kMsg50, "c3730c5cbccacf915ac292676f21e8bd4ef75331d9405e5f1a61dc3130a65011"},
      {std::string(128, 'U'), "1c4ac7614691bbf427fa2316216be8f10d92edfd37cd1027514c1008f649c4e8"},
  };
  for (const auto& [msg, digest] : cases) {
    EXPECT_EQ(hashOf(msg), digest) << msg;
    EXPECT_EQ(hashWithSbox(kGost94VuzaroProSbox, msg), digest);
    for (size_t split = 0; split <= msg.size(); ++split) {
      HashGOST3411_Calc calc;
      calc.Update(msg.data(), split);
      calc.Update(msg.data() + split, msg.size() - split);
      char out[65];
      ASSERT_STREQ(HashGOST3411(calc, true).ToCSTR(out, false, true), digest) << msg << " split " << split;
    }
  }
}

TEST(Gost3411_94, CalcPadsShortTextsToOneBlock) {
  char out[65];
  HashGOST3411::calc("abc", out);
  std::string padded("abc");
  padded.resize(32, '\0');
  char expected[65];
  HashGOST3411(padded.data(), 32).ToCSTR(expected, true, true);
  EXPECT_STREQ(out, expected);
  EXPECT_EQ(out[64], '\0');

  HashGOST3411::calc(nullptr, out);
  const uint8_t zeros[32] = {};
  EXPECT_STREQ(out, HashGOST3411(zeros, 32).ToCSTR(expected, true, true));

  HashGOST3411::calc(kMsg50, out);  // 32 bytes or more: unchanged
  EXPECT_STREQ(out, HashGOST3411(kMsg50, 50).ToCSTR(expected, true, true));
}

TEST(Gost3411_94, DigestLeavesCalculatorUsable) {
  HashGOST3411_Calc calc;
  calc.Update("Suppose the original ", 21);
  const HashGOST3411 partial(calc, false);
  EXPECT_TRUE(partial == HashGOST3411(calc, true));
  calc.Update(kMsg50 + 21, 29);
  EXPECT_TRUE(HashGOST3411(calc, false) == HashGOST3411(kMsg50, 50));
  char text[65];
  HashGOST3411(kMsg50, 50).ToCSTR(text, true, true);
  EXPECT_TRUE(HashGOST3411(kMsg50, 50).Check(text, true));
  EXPECT_FALSE(HashGOST3411(kMsg50, 50).Check(text, false));
}

}  // namespace
