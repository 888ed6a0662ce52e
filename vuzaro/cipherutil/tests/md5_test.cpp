#include <cipherutil/hash_md5.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

struct Vector {
  const char* message;
  const char* digest;
};

// RFC 1321, appendix A.5.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Md5, Rfc1321VectorsWholeAndEverySplit) {
  for (const Vector& v : kRfc1321) {
    const size_t n = std::strlen(v.message);
    char out[33];
    calcMD5(v.message, n, out, true, false);
    EXPECT_STREQ(out, v.digest) << v.message;
    calcMD5(v.message, n, out, true, true);
    EXPECT_EQ(std::string(out), upper(v.digest));
    for (size_t split = 0; split <= n; ++split) {
      HashMD5_Calc calc;
      calc.Update(v.message, split);
      calc.Update(v.message + split, n - split);
      HashMD5(calc, true).ToCSTR(out, false, true);
      ASSERT_STREQ(out, v.digest) << v.message << " split at " << split;
    }
  }
}

TEST(Md5, ToCstrWithoutTerminatorLeavesNextByte) {
  char out[40];
  std::memset(out, '#', sizeof out);
  HashMD5("abc", 3).ToCSTR(out, true, false);
  EXPECT_EQ(std::string(out, 32), upper("900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_EQ(out[32], '#');
}

TEST(Md5, CheckIsExactInCaseAndLength) {
  const HashMD5 h("abc", 3);
  const std::string lower = "900150983cd24fb0d6963f7d28e17f72";
  EXPECT_TRUE(h.Check(lower.c_str(), false));
  EXPECT_TRUE(h.Check(upper(lower).c_str(), true));
  EXPECT_FALSE(h.Check(upper(lower).c_str(), false));
  EXPECT_FALSE(h.Check(lower.c_str(), true));
  EXPECT_FALSE(h.Check((lower + "\n").c_str(), false));
  EXPECT_FALSE(h.Check(lower.substr(0, 31).c_str(), false));
  EXPECT_FALSE(h.Check(nullptr, false));
}

TEST(Md5, NonConsumingDigestKeepsCalculator) {
  HashMD5_Calc calc;
  calc.Update("ab", 2);
  const HashMD5 first(calc, false);
  const HashMD5 second(calc, false);
  EXPECT_TRUE(first == second);
  EXPECT_TRUE(first == HashMD5("ab", 2));
  calc.Update("c", 1);
  calc.Update(nullptr, 5);  // a null pointer counts as no bytes
  EXPECT_TRUE(HashMD5(calc, false) == HashMD5("abc", 3));
}

TEST(Md5, ConsumedCalculatorNeedsReset) {
  HashMD5_Calc calc;
  calc.Update("abc", 3);
  const HashMD5 done(calc, true);
  EXPECT_FALSE(HashMD5(calc, false) == done);  // finalized state, not the message's
  calc.Reset();
  calc.Update("abc", 3);
  EXPECT_TRUE(HashMD5(calc, true) == done);
}

TEST(Md5, PaddingBoundaries) {
  // Lengths around the 56-byte padding boundary and the block size, whole versus byte by byte.
  for (size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u}) {
    const std::string msg(n, 'x');
    HashMD5_Calc calc;
    for (char c : msg) calc.Update(&c, 1);
    EXPECT_TRUE(HashMD5(calc, true) == HashMD5(msg.data(), n)) << n;
  }
}

}  // namespace
