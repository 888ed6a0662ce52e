#include <cipherutil/base64.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace cipherutil_test;

namespace {

std::string encode(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n =
      base64_encode(reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size()), out.data(), uint32_t(out.size()));
  EXPECT_EQ(n, int(out.size()) - 1);
  EXPECT_EQ(out.back(), '\0');
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

// Decodes with a buffer of exactly the measured size; -1 results give "<fail>".
std::string decode(const std::string& text) {
  const int len = base64_decode(text.c_str(), nullptr, 0);
  if (len < 0) return "<fail>";
  std::string out(size_t(len), '\0');
  const int n = base64_decode(text.c_str(), reinterpret_cast<uint8_t*>(out.data()), uint32_t(len));
  EXPECT_EQ(n, len) << text;
  return out;
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(encode(plain), coded);
    EXPECT_EQ(decode(coded), plain);
  }
}

TEST(Base64, RoundTripsOfEveryByteAndLength) {
  for (size_t n = 0; n < 300; ++n) {
    const auto bytes = randomBytes(n, uint32_t(n));
    const std::string plain(bytes.begin(), bytes.end());
    ASSERT_EQ(decode(encode(plain)), plain) << n;
  }
}

TEST(Base64, EncodeCapacity) {
  char out[8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t*>("abc"), 3, out, 5), 4);
  EXPECT_STREQ(out, "YWJj");
  EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t*>("abc"), 3, out, 4), -1);
  EXPECT_EQ(base64_encode(nullptr, 0, out, 1), 0);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(base64_encode(nullptr, 0, out, 0), -1);
}

TEST(Base64, DecodeRules) {
  const std::pair<std::string, int> cases[] = {
      {"YQ==", 1},      {"YR==", -1},  // low bits of the last character must be zero
      {"YQ=", -1},      {"YQ\n==", 1},    {"YQ=\t=\r\n", 1}, {"Y=", -1},       {"=", -1},    {"YWJ", -1},
      {"YWI=", 2},      {"YWJ=", -1},     {"YWI= x", -1},    {"YQ==YQ==", -1}, {"YQ=x", -1}, {"YWJj=", -1},
      {" Y W J j ", 3}, {"YWJj\x80", -1}, {"YW-j", -1},      {"YWJj\v\f", 3},  {"", 0},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(base64_decode(text.c_str(), nullptr, 12345), expected) << text;
    uint8_t out[16];
    EXPECT_EQ(base64_decode(text.c_str(), out, sizeof out), expected) << text;
  }
}

TEST(Base64, DecodeIgnoresLineBreaksAndChecksCapacity) {
  const auto bytes = randomBytes(200, 42);
  const std::string coded = encode(std::string(bytes.begin(), bytes.end()));
  std::string wrapped;
  for (size_t i = 0; i < coded.size(); i += 64) wrapped += coded.substr(i, 64) + "\r\n";
  EXPECT_EQ(decode(wrapped), std::string(bytes.begin(), bytes.end()));
  uint8_t out[200];
  EXPECT_EQ(base64_decode(wrapped.c_str(), out, 200), 200);
  EXPECT_EQ(base64_decode(wrapped.c_str(), out, 199), -1);
  EXPECT_EQ(base64_decode("YQ==", out, 0), -1);
  EXPECT_EQ(base64_decode(nullptr, out, 10), -1);
}

}  // namespace
