#include <cipherutil/hash_gost3411_94.h>

#include "gost3411_94_core.h"
#include "hex_text.h"

#include <cstring>

using namespace cipherutil_detail;

HashGOST3411_Calc::HashGOST3411_Calc() { Reset(); }

void HashGOST3411_Calc::Reset() {
  m_byteCount = 0;
  m_partialCount = 0;
  std::memset(m_h, 0, sizeof m_h);
  std::memset(m_sigma, 0, sizeof m_sigma);
  std::memset(m_partial, 0, sizeof m_partial);
  gost94ExpandSbox(kGost94VuzaroProSbox, m_tables);
}

void HashGOST3411_Calc::Update(const void* data, size_t length) {
  if (data == nullptr || length == 0) {
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  if (m_partialCount != 0) {
    const size_t take = length < 32 - m_partialCount ? length : 32 - m_partialCount;
    std::memcpy(m_partial + m_partialCount, p, take);
    m_partialCount += uint32_t(take);
    p += take;
    length -= take;
    if (m_partialCount < 32) {
      return;
    }
    gost94Step(m_h, m_partial, m_tables);
    gost94Add(m_sigma, m_partial);
    m_byteCount += 32;
    m_partialCount = 0;
  }
  for (; length >= 32; p += 32, length -= 32) {
    gost94Step(m_h, p, m_tables);
    gost94Add(m_sigma, p);
    m_byteCount += 32;
  }
  std::memcpy(m_partial, p, length);
  m_partialCount = uint32_t(length);
}

void HashGOST3411_Calc::FinalizeHash(HashGOST3411& out) {
  gost94Finish(m_h, m_sigma, m_byteCount, m_partial, m_partialCount, m_tables, out.m_digest);
}

HashGOST3411::HashGOST3411(HashGOST3411_Calc& calc, bool /*consume*/) {
  // Finalization leaves the calculator unchanged, so no copy is needed either way.
  calc.FinalizeHash(*this);
}

HashGOST3411::HashGOST3411(const void* data, size_t length) {
  HashGOST3411_Calc calc;
  calc.Update(data, length);
  calc.FinalizeHash(*this);
}

bool HashGOST3411::operator==(const HashGOST3411& other) const {
  return std::memcmp(m_digest, other.m_digest, kSize) == 0;
}

char* HashGOST3411::ToCSTR(char* out, bool upper, bool terminate) const {
  writeHex(m_digest, kSize, out, upper);
  if (terminate) {
    out[2 * kSize] = '\0';
  }
  return out;
}

bool HashGOST3411::Check(const char* text, bool upper) const { return matchesHexCStr(m_digest, kSize, text, upper); }

char* HashGOST3411::calc(const char* text, char* out) {
  if (text == nullptr) {
    text = "";
  }
  const size_t len = std::strlen(text);
  if (len >= 32) {
    return HashGOST3411(text, len).ToCSTR(out, true, true);
  }
  uint8_t padded[32] = {};
  std::memcpy(padded, text, len);
  return HashGOST3411(padded, sizeof padded).ToCSTR(out, true, true);
}
