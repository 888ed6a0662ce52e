#include <cipherutil/gost34_11_2012.h>

#include "streebog_compress.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "512-bit values are kept as little-endian words");

using namespace cipherutil_detail;

UInt64& UInt64::operator=(const UInt64& other) {
  std::memcpy(b, other.b, sizeof b);
  return *this;
}
UInt64& UInt64::operator=(UInt64&& other) {
  std::memcpy(b, other.b, sizeof b);
  return *this;
}
UInt128& UInt128::operator=(const UInt128& other) {
  std::memcpy(b, other.b, sizeof b);
  return *this;
}
UInt128& UInt128::operator=(UInt128&& other) {
  std::memcpy(b, other.b, sizeof b);
  return *this;
}
UInt512& UInt512::operator=(const UInt512& other) {
  std::memcpy(b, other.b, sizeof b);
  return *this;
}
UInt512& UInt512::operator=(UInt512&& other) {
  std::memcpy(b, other.b, sizeof b);
  return *this;
}

namespace {

// a = a + b modulo 2^512, as eight little-endian words with carry upward.
void add512(uint64_t a[8], const uint64_t b[8]) {
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    const uint64_t s = a[i] + b[i];
    const uint64_t r = s + carry;
    carry = (s < a[i]) | (r < s);
    a[i] = r;
  }
}

void addSmall(uint64_t a[8], uint64_t v) {
  const uint64_t b[8] = {v};
  add512(a, b);
}

}  // namespace

GOST34_11_2012::GOST34_11_2012(int size) : m_size(size), m_finalized(false) { reset(); }

GOST34_11_2012::GOST34_11_2012(const GOST34_11_2012& other) { *this = other; }

GOST34_11_2012::~GOST34_11_2012() {
  explicit_bzero(m_h.q, sizeof m_h.q);
  explicit_bzero(m_n.q, sizeof m_n.q);
  explicit_bzero(m_sigma.q, sizeof m_sigma.q);
  explicit_bzero(m_block, sizeof m_block);
}

GOST34_11_2012& GOST34_11_2012::operator=(const GOST34_11_2012& other) {
  m_h = other.m_h;
  m_n = other.m_n;
  m_sigma = other.m_sigma;
  std::memcpy(m_block, other.m_block, sizeof m_block);
  m_size = other.m_size;
  m_finalized = other.m_finalized;
  return *this;
}

GOST34_11_2012& GOST34_11_2012::operator=(GOST34_11_2012&& other) { return *this = other; }

void GOST34_11_2012::reset() {
  std::memset(m_h.b, m_size == 512 ? 0x00 : 0x01, sizeof m_h.b);
  std::memset(m_n.b, 0, sizeof m_n.b);
  std::memset(m_sigma.b, 0, sizeof m_sigma.b);
  std::memset(m_block, 0, sizeof m_block);
  m_finalized = false;
}

void GOST34_11_2012::compress(const uint8_t block[64]) {
  uint64_t m[8];
  std::memcpy(m, block, sizeof m);
  streebog_compress(m_h.q, m_n.q, m);
  add512(m_sigma.q, m);
}

void GOST34_11_2012::addPortion(const void* data, size_t length) {
  if (m_finalized || length > 64) {
    return;
  }
  if (length == 64) {
    compress(static_cast<const uint8_t*>(data));
    addSmall(m_n.q, 512);
    return;
  }
  std::memset(m_block, 0, sizeof m_block);
  if (length > 0) {
    std::memcpy(m_block, data, length);
  }
  m_block[length] = 0x01;
  compress(m_block);
  addSmall(m_n.q, 8 * length);
  static constexpr uint64_t kZero[8] = {};
  streebog_compress(m_h.q, kZero, m_n.q);
  streebog_compress(m_h.q, kZero, m_sigma.q);
  m_finalized = true;
}

const uint8_t* GOST34_11_2012::getHash() {
  if (!m_finalized) {
    addPortion(nullptr, 0);
  }
  return m_size == 512 ? m_h.b : m_h.b + 32;
}

void gost_34_11_2012(const void* data, size_t length, void* out, int size) {
  GOST34_11_2012 hash(size);
  const auto* p = static_cast<const uint8_t*>(data);
  for (; length >= 64; p += 64, length -= 64) {
    hash.addPortion(p, 64);
  }
  hash.addPortion(p, length);
  std::memcpy(out, hash.getHash(), size == 512 ? 64 : 32);
}
