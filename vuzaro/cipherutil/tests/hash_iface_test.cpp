#include <cipherutil/gost34_11_2012.h>
#include <cipherutil/hash_gost3411_94.h>
#include <cipherutil/hash_iface.h>
#include <cipherutil/hash_md5.h>

#include "hash_templates.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <typeinfo>

using namespace cipherutil_test;
using HashFileChecker::Alg;

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string streebog256Hex(const void* data, size_t n) {
  uint8_t out[32];
  gost_34_11_2012(data, n, out, 256);
  return toHex(out, 32);
}

TEST(HashTags, CreateHashFactoryRules) {
  struct Case {
    std::string text;
    int alg;  // -1: null
  };
  const Case cases[] = {
      {"#MD5:", 1},
      {"$MD5:1234", 1},  // digits are not counted
      {"#GOST3411_RFC4357:", 0},
      {"$GOST3411_RFC4357:ab", 0},
      {"#GOST3411_256_2012:", 2},
      {"$GOST3411_256_2012:", 2},
      {"#SHA1:00", -1},
      {"#md5:", -1},  // case-sensitive
      {"$", -1},
      {"", -1},
      {std::string(32, 'z'), 1},  // characters are not examined
      {std::string(64, 'z'), 2},
      {std::string(63, '0'), -1},
      {"MD5", -1},
  };
  const uint8_t data[] = {'x'};
  for (const Case& c : cases) {
    std::unique_ptr<IHashFactory> f(createHashFactory(c.text));
    ASSERT_EQ(f != nullptr, c.alg >= 0) << c.text;
    if (!f) continue;
    std::unique_ptr<IHashFactory> byNumber(createHashFactory(Alg(c.alg)));
    std::unique_ptr<IHash> a(f->HashData(data, 1)), b(byNumber->HashData(data, 1));
    EXPECT_EQ(a->ToString(false, true), b->ToString(false, true)) << c.text;
  }
  EXPECT_EQ(createHashFactory(HashFileChecker::ALG_NONE), nullptr);
  EXPECT_EQ(createHashFactory(Alg(-1)), nullptr);
}

TEST(HashTags, TypeFunctions) {
  EXPECT_EQ(getHashType("#MD5:ab"), HashFileChecker::ALG_MD5);
  EXPECT_EQ(getHashType("$GOST3411_RFC4357:"), HashFileChecker::ALG_GOST3411_RFC4357);
  EXPECT_EQ(getHashType("#GOST3411_256_2012:"), HashFileChecker::ALG_GOST3411_256_2012);
  EXPECT_EQ(getHashType("MD5"), HashFileChecker::ALG_NONE);
  EXPECT_EQ(getHashType(std::string(32, 'a')), HashFileChecker::ALG_NONE);
  EXPECT_EQ(getHashType("#MD5"), HashFileChecker::ALG_NONE);

  EXPECT_EQ(getHashStringType(nullptr), -1);
  EXPECT_EQ(getHashStringType(""), -1);
  EXPECT_EQ(getHashStringType("#MD5:"), 1);
  EXPECT_EQ(getHashStringType("$GOST3411_RFC4357:"), 0);
  EXPECT_EQ(getHashStringType("abc"), -1);

  struct Decor {
    std::string text;
    const char* tag;
  };
  const Decor decor[] = {
      {"", "#GOST3411_256_2012:"},
      {std::string(32, 'a'), "#MD5:"},
      {std::string(64, 'a'), "#GOST3411_256_2012:"},
      {"MD5", "#MD5:"},
      {"$MD5:00", "#MD5:"},
      {"GOST3411_RFC4357", "#GOST3411_RFC4357:"},
      {"#GOST3411_RFC4357:", "#GOST3411_RFC4357:"},
      {"GOST3411_256_2012", "#GOST3411_256_2012:"},
      {"$GOST3411_256_2012:", "#GOST3411_256_2012:"},
      {"md5", nullptr},
      {"SHA1", nullptr},
      {"#" + std::string(31, 'a'), nullptr},
  };
  for (const Decor& d : decor) {
    const char* tag = getHashTypeDecorStr(d.text);
    if (d.tag == nullptr) {
      EXPECT_EQ(tag, nullptr) << d.text;
    } else {
      ASSERT_NE(tag, nullptr) << d.text;
      EXPECT_STREQ(tag, d.tag) << d.text;
    }
  }
}

TEST(HashInterface, DigestTextAndCheck) {
  std::unique_ptr<IHashFactory> f(createHashFactory(HashFileChecker::ALG_GOST3411_256_2012));
  std::unique_ptr<IHash> h(f->HashData("abc", 3));
  const std::string hex = streebog256Hex("abc", 3);
  EXPECT_EQ(h->GetSize(), 32u);
  EXPECT_EQ(h->ToString(false, true), "#GOST3411_256_2012:" + hex);
  EXPECT_EQ(h->ToString(true, false), upper(hex));
  EXPECT_TRUE(h->Check("#GOST3411_256_2012:" + hex, false));
  EXPECT_TRUE(h->Check("$GOST3411_256_2012:" + hex, false));
  EXPECT_FALSE(h->Check("#GOST3411_256_2012:" + upper(hex), false));
  EXPECT_TRUE(h->Check("#GOST3411_256_2012:" + upper(hex), true));
  EXPECT_FALSE(h->Check("#GOST3411_RFC4357:" + hex, false));
  EXPECT_TRUE(h->Check(hex, false));
  EXPECT_FALSE(h->Check(hex + " ", false));
  EXPECT_FALSE(h->Check("#GOST3411_256_2012", false));
  EXPECT_FALSE(h->Check("", false));
  char out[70];
  std::memset(out, '#', sizeof out);
  h->WriteHex(out, false);
  EXPECT_EQ(std::string(out, 64), hex);
  EXPECT_EQ(out[64], '#');
  EXPECT_EQ(std::memcmp(h->Digest(), h->Digest(), 32), 0);

  std::unique_ptr<IHashFactory> md5(createHashFactory("$MD5:"));
  std::unique_ptr<IHash> m(md5->HashData("abc", 3));
  EXPECT_EQ(m->GetSize(), 16u);
  EXPECT_EQ(m->ToString(false, true), "#MD5:900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(m->Check("$MD5:900150983cd24fb0d6963f7d28e17f72", false));
}

TEST(HashInterface, CalculatorsEverySplitAndCopies) {
  const auto data = randomBytes(200, 11);
  for (Alg alg :
       {HashFileChecker::ALG_GOST3411_RFC4357, HashFileChecker::ALG_MD5, HashFileChecker::ALG_GOST3411_256_2012}) {
    std::unique_ptr<IHashFactory> f(createHashFactory(alg));
    const std::string whole = std::unique_ptr<IHash>(f->HashData(data.data(), data.size()))->ToString(false, false);
    for (size_t split = 0; split <= data.size(); ++split) {
      std::unique_ptr<IHash_Calc> c(f->CreateCalc());
      c->Update(data.data(), split);
      std::unique_ptr<IHash> peek(f->CreateHash(*c, false));  // must not disturb c
      c->Update(data.data() + split, data.size() - split);
      std::unique_ptr<IHash> h(f->CreateHash(*c, true));
      ASSERT_EQ(h->ToString(false, false), whole) << alg << " split " << split;
      ASSERT_EQ(peek->ToString(false, false),
                std::unique_ptr<IHash>(f->HashData(data.data(), split))->ToString(false, false));
    }
  }
}

// The internal 512-bit adapter gives every split of the RFC messages the same result.
TEST(HashInterface, Streebog512AdapterEverySplit) {
  const auto data = randomBytes(150, 5);
  uint8_t expected[64];
  gost_34_11_2012(data.data(), data.size(), expected, 512);
  for (size_t split = 0; split <= data.size(); ++split) {
    cipherutil_detail::Hash_Calc_GOST_34_11_2012<512> calc;
    calc.Update(data.data(), split);
    calc.Update(data.data() + split, data.size() - split);
    const cipherutil_detail::Hash_GOST_34_11_2012<512> h(calc, true);
    ASSERT_EQ(std::memcmp(h.Digest(), expected, 64), 0) << split;
  }
}

TEST(HashInterface, TenThenFiftyFourBytesEqualsOneShot) {
  const auto data = randomBytes(64, 1);
  cipherutil_detail::Hash_Calc_GOST_34_11_2012<256> calc;
  calc.Update(data.data(), 10);
  calc.Update(data.data() + 10, 54);
  const cipherutil_detail::Hash_GOST_34_11_2012<256> h(calc, true);
  EXPECT_EQ(toHex(h.Digest(), 32), streebog256Hex(data.data(), 64));
}

TEST(HashInterface, ForeignCalculatorIsBadCast) {
  std::unique_ptr<IHashFactory> md5(createHashFactory(HashFileChecker::ALG_MD5));
  std::unique_ptr<IHashFactory> gost(createHashFactory(HashFileChecker::ALG_GOST3411_256_2012));
  std::unique_ptr<IHash_Calc> c(md5->CreateCalc());
  EXPECT_THROW(std::unique_ptr<IHash>(gost->CreateHash(*c, false)), std::bad_cast);
}

TEST(CalcGost, ByAlgorithmNumber) {
  char a[65], b[65];
  calcGOST(-1, "abc", 3, a, true, false);
  calcGOST(2, "abc", 3, b, true, false);
  EXPECT_STREQ(a, b);
  EXPECT_EQ(std::string(a), streebog256Hex("abc", 3));

  // Algorithm 0 zero-pads short buffers to 32 bytes.
  calcGOST(0, "12345", 5, a, true, true);
  char padded[32] = {'1', '2', '3', '4', '5'};
  HashGOST3411(padded, 32).ToCSTR(b, true, true);
  EXPECT_STREQ(a, b);

  std::memset(a, '#', sizeof a);
  calcGOST(1, "abc", 3, a, true, false);
  EXPECT_EQ(std::string(a, 32), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(a[32], '\0');
  EXPECT_EQ(a[33], '#');

  std::memset(a, '#', sizeof a);
  calcGOST(1, "abc", 3, a, false, true);
  EXPECT_EQ(a[32], '#');

  calcGOST(7, "abc", 3, a, true, false);  // no such algorithm: empty text
  EXPECT_STREQ(a, "");
}

}  // namespace
