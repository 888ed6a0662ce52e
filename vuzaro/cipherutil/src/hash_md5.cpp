#include <cipherutil/hash_md5.h>

#include "hex_text.h"

#include <cstring>

#include <wire/bytes.h>

namespace {

constexpr uint32_t kInitState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Per-round sine constants and rotation amounts of RFC 1321.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

HashMD5_Calc::HashMD5_Calc() { Reset(); }

void HashMD5_Calc::Reset() {
  std::memset(m_block, 0, sizeof m_block);
  m_bits[0] = m_bits[1] = 0;
  std::memcpy(m_state, kInitState, sizeof m_state);
}

void HashMD5_Calc::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = wire::load_le32(block + 4 * i);
  }
  uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int k;
    switch (i / 16) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * i) % 16;
        break;
    }
    const uint32_t next = b + rotl(a + f + x[k] + kT[i], kShift[i / 16][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
}

void HashMD5_Calc::Update(const void* data, size_t length) {
  if (data == nullptr || length == 0) {
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  size_t used = (m_bits[0] >> 3) & 63;
  // The bit count is kept modulo 2^64 in two words.
  const uint64_t bits = (uint64_t(m_bits[1]) << 32 | m_bits[0]) + uint64_t(length) * 8;
  m_bits[0] = uint32_t(bits);
  m_bits[1] = uint32_t(bits >> 32);

  if (used != 0) {
    const size_t take = length < 64 - used ? length : 64 - used;
    std::memcpy(m_block + used, p, take);
    used += take;
    p += take;
    length -= take;
    if (used < 64) {
      return;
    }
    Transform(m_block);
  }
  for (; length >= 64; p += 64, length -= 64) {
    Transform(p);
  }
  std::memcpy(m_block, p, length);
}

void HashMD5_Calc::FinalizeHash(HashMD5& out) {
  uint8_t lengthBytes[8];
  wire::store_le32(lengthBytes, m_bits[0]);
  wire::store_le32(lengthBytes + 4, m_bits[1]);
  const size_t used = (m_bits[0] >> 3) & 63;
  const size_t padLen = used < 56 ? 56 - used : 120 - used;
  static constexpr uint8_t kPadding[64] = {0x80};
  Update(kPadding, padLen);
  Update(lengthBytes, 8);
  for (int i = 0; i < 4; ++i) {
    wire::store_le32(out.m_digest + 4 * i, m_state[i]);
  }
}

HashMD5::HashMD5(HashMD5_Calc& calc, bool consume) {
  if (consume) {
    calc.FinalizeHash(*this);
  } else {
    HashMD5_Calc copy(calc);
    copy.FinalizeHash(*this);
  }
}

HashMD5::HashMD5(const void* data, size_t length) {
  HashMD5_Calc calc;
  calc.Update(data, length);
  calc.FinalizeHash(*this);
}

bool HashMD5::operator==(const HashMD5& other) const { return std::memcmp(m_digest, other.m_digest, kSize) == 0; }

char* HashMD5::ToCSTR(char* out, bool upper, bool terminate) const {
  cipherutil_detail::writeHex(m_digest, kSize, out, upper);
  if (terminate) {
    out[2 * kSize] = '\0';
  }
  return out;
}

bool HashMD5::Check(const char* text, bool upper) const {
  return cipherutil_detail::matchesHexCStr(m_digest, kSize, text, upper);
}

void calcMD5(const void* data, size_t length, char* out, bool terminate, bool upper) {
  HashMD5(data, length).ToCSTR(out, upper, terminate);
}
