#include <cipherutil/gost34_11_2012.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace cipherutil_test;

namespace {

const char kM1[] = "012345678901234567890123456789012345678901234567890123456789012";
// "Се ветри, Стрибожи внуци, веютъ с моря стрелами на храбрыя плъкы Игоревы" in Windows-1251.
const uint8_t kM2[] = {0xd1, 0xe5, 0x20, 0xe2, 0xe5, 0xf2, 0xf0, 0xe8, 0x2c, 0x20, 0xd1, 0xf2, 0xf0, 0xe8, 0xe1,
                       0xee, 0xe6, 0xe8, 0x20, 0xe2, 0xed, 0xf3, 0xf6, 0xe8, 0x2c, 0x20, 0xe2, 0xe5, 0xfe, 0xf2,
                       0xfa, 0x20, 0xf1, 0x20, 0xec, 0xee, 0xf0, 0xff, 0x20, 0xf1, 0xf2, 0xf0, 0xe5, 0xeb, 0xe0,
                       0xec, 0xe8, 0x20, 0xed, 0xe0, 0x20, 0xf5, 0xf0, 0xe0, 0xe1, 0xf0, 0xfb, 0xff, 0x20, 0xef,
                       0xeb, 0xfa, 0xea, 0xfb, 0x20, 0xc8, 0xe3, 0xee, 0xf0, 0xe5, 0xe2, 0xfb};

// RFC 6986 section 10 prints the standard's numbers most significant byte first; the library
// keeps byte order, so the expected texts are compared byte-reversed.
struct Vector {
  std::string message;
  int size;
  const char* rfcHex;
};

const Vector kRfc6986[] = {
    {std::string(kM1, 63), 512,
     "486f64c1917879417fef082b3381a4e211c324f074654c38823a7b76f830ad00fa1fbae42b1285c0352f227524bc9ab16254288dd6863dccd"
     "5b9f54a1ad0541b"},
    {std::string(kM1, 63), 256, "00557be5e584fd52a449b16b0251d05d27f94ab76cbaa6da890b59d8ef1e159d"},
    {std::string(reinterpret_cast<const char*>(kM2), sizeof kM2), 512,
     "28fbc9bada033b1460642bdcddb90c3fb3e56c497ccd0f62b8a2ad4935e85f037613966de4ee00531ae60f3b5a47f8dae06915d5f2f194996"
     "fcabf2622e6881e"},
    {std::string(reinterpret_cast<const char*>(kM2), sizeof kM2), 256,
     "508f7e553c06501d749a66fc28c6cac0b005746d97537fa85d9e40904efed29d"},
};

std::string oneShot(const std::string& m, int size) {
  uint8_t out[64];
  gost_34_11_2012(m.data(), m.size(), out, size);
  return toHex(out, size == 512 ? 64 : 32);
}

// Feeds a message through addPortion: 64-byte blocks, then the rest (or getHash ends it).
std::string byPortions(const std::string& m, int size) {
  GOST34_11_2012 h(size);
  size_t i = 0;
  for (; i + 64 <= m.size(); i += 64) {
    h.addPortion(m.data() + i, 64);
  }
  if (i < m.size()) {
    h.addPortion(m.data() + i, m.size() - i);
  }
  return toHex(h.getHash(), size == 512 ? 64 : 32);
}

TEST(Gost34_11_2012, Rfc6986Vectors) {
  for (const Vector& v : kRfc6986) {
    const std::string expected = reverseHex(v.rfcHex);
    EXPECT_EQ(oneShot(v.message, v.size), expected) << v.size;
    EXPECT_EQ(byPortions(v.message, v.size), expected) << v.size;
  }
}

TEST(Gost34_11_2012, EmptyMessageAndSizeZero) {
  GOST34_11_2012 h(256);
  const std::string viaGetHash = toHex(h.getHash(), 32);
  EXPECT_EQ(viaGetHash, oneShot("", 256));
  EXPECT_EQ(toHex(h.getHash(), 32), viaGetHash);  // stays until reset
  GOST34_11_2012 zero(0);
  EXPECT_EQ(toHex(zero.getHash(), 32), viaGetHash);  // any size but 512 is the 256-bit variant
  uint8_t out[64];
  gost_34_11_2012(nullptr, 0, out, 0);
  EXPECT_EQ(toHex(out, 32), viaGetHash);
}

TEST(Gost34_11_2012, WholeBlockMessageEndsWithEmptyPortion) {
  const auto data = randomBytes(64, 7);
  GOST34_11_2012 h(256);
  h.addPortion(data.data(), 64);
  const std::string viaGetHash = toHex(h.getHash(), 32);
  EXPECT_EQ(viaGetHash, oneShot(std::string(data.begin(), data.end()), 256));
  // After completion further portions change nothing; reset starts over.
  h.addPortion(data.data(), 64);
  EXPECT_EQ(toHex(h.getHash(), 32), viaGetHash);
  h.reset();
  h.addPortion(data.data(), 64);
  EXPECT_EQ(toHex(h.getHash(), 32), viaGetHash);
}

TEST(Gost34_11_2012, CopyCarriesState) {
  const auto data = randomBytes(200, 9);
  GOST34_11_2012 a(512);
  a.addPortion(data.data(), 64);
  GOST34_11_2012 b(a);
  GOST34_11_2012 c(256);
  c = a;
  a.addPortion(data.data() + 64, 64);
  b.addPortion(data.data() + 64, 64);
  c.addPortion(data.data() + 64, 64);
  const std::string ha = toHex(a.getHash(), 64);
  EXPECT_EQ(ha, toHex(b.getHash(), 64));
  EXPECT_EQ(ha, toHex(c.getHash(), 64));
  EXPECT_EQ(ha, oneShot(std::string(data.begin(), data.begin() + 128), 512));
}

TEST(Gost34_11_2012, LongerPortionIsIgnored) {
  const auto data = randomBytes(100, 3);
  GOST34_11_2012 h(256);
  h.addPortion(data.data(), 100);
  EXPECT_EQ(toHex(h.getHash(), 32), oneShot("", 256));
}

}  // namespace
