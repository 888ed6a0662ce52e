// The generic digest and calculator wrappers behind IHash and IHash_Calc, and the
// GOST R 34.11-2012 adapter that turns free-size updates into 64-byte portions.
#pragma once

#include <cipherutil/gost34_11_2012.h>
#include <cipherutil/hash_iface.h>

#include "hex_text.h"

#include <cstring>
#include <string>

namespace cipherutil_detail {

template <int Size>
class Hash_GOST_34_11_2012;

template <int Size>
class Hash_Calc_GOST_34_11_2012 {
public:
  Hash_Calc_GOST_34_11_2012() : m_hash(Size) {}
  virtual ~Hash_Calc_GOST_34_11_2012() = default;
  Hash_Calc_GOST_34_11_2012(const Hash_Calc_GOST_34_11_2012&) = default;
  Hash_Calc_GOST_34_11_2012& operator=(const Hash_Calc_GOST_34_11_2012&) = default;

  void Update(const void* data, size_t length) {
    if (data == nullptr || length == 0) {
      return;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    if (m_count != 0) {
      const size_t take = length < 64 - m_count ? length : size_t(64 - m_count);
      std::memcpy(m_buffer + m_count, p, take);
      m_count += take;
      p += take;
      length -= take;
      if (m_count < 64) {
        return;
      }
      m_hash.addPortion(m_buffer, 64);
      m_count = 0;
    }
    for (; length >= 64; p += 64, length -= 64) {
      m_hash.addPortion(p, 64);
    }
    std::memcpy(m_buffer, p, length);
    m_count = length;
  }

  virtual void FinalizeHash(Hash_GOST_34_11_2012<Size>& out);

private:
  GOST34_11_2012 m_hash;
  uint8_t m_buffer[64] = {};
  uint64_t m_count = 0;
};

template <int Size>
class Hash_GOST_34_11_2012 {
public:
  static constexpr size_t kSize = Size / 8;

  Hash_GOST_34_11_2012(Hash_Calc_GOST_34_11_2012<Size>& calc, bool consume) {
    if (consume) {
      calc.FinalizeHash(*this);
    } else {
      Hash_Calc_GOST_34_11_2012<Size> copy(calc);
      copy.FinalizeHash(*this);
    }
  }
  Hash_GOST_34_11_2012(const void* data, size_t length) {
    Hash_Calc_GOST_34_11_2012<Size> calc;
    calc.Update(data, length);
    calc.FinalizeHash(*this);
  }

  const uint8_t* Digest() const { return m_digest; }
  char* ToCSTR(char* out, bool upper, bool terminate) const {
    writeHex(m_digest, kSize, out, upper);
    if (terminate) {
      out[2 * kSize] = '\0';
    }
    return out;
  }

private:
  friend class Hash_Calc_GOST_34_11_2012<Size>;
  uint8_t m_digest[kSize] = {};
};

template <int Size>
void Hash_Calc_GOST_34_11_2012<Size>::FinalizeHash(Hash_GOST_34_11_2012<Size>& out) {
  if (m_count != 0) {
    m_hash.addPortion(m_buffer, m_count);
    m_count = 0;
  }
  std::memcpy(out.m_digest, m_hash.getHash(), Hash_GOST_34_11_2012<Size>::kSize);
}

template <class Calc>
class Hash_Calc : public IHash_Calc {
public:
  void Update(const void* data, size_t length) override { m_calc.Update(data, length); }
  Calc& calc() { return m_calc; }

private:
  Calc m_calc;
};

template <class DigestT, class Calc>
class Hash : public IHash {
public:
  Hash(const std::string& tag, const DigestT& digest) : m_tag(tag), m_digest(digest) {}

  size_t GetSize() const override { return DigestT::kSize; }

  std::string ToString(bool upper, bool decorated) const override {
    char hex[2 * DigestT::kSize];
    WriteHex(hex, upper);
    std::string s = decorated ? m_tag : std::string();
    s.append(hex, sizeof hex);
    return s;
  }

  void WriteHex(char* out, bool upper) const override { writeHex(m_digest.Digest(), DigestT::kSize, out, upper); }

  bool Check(const std::string& text, bool upper) const override {
    size_t hexStart = 0;
    if (!text.empty() && (text[0] == '#' || text[0] == '$')) {
      // '#' and '$' are interchangeable; the rest of the tag must be this algorithm's.
      if (text.size() < m_tag.size() || text.compare(1, m_tag.size() - 1, m_tag, 1, m_tag.size() - 1) != 0) {
        return false;
      }
      hexStart = m_tag.size();
    }
    return matchesHex(m_digest.Digest(), DigestT::kSize, text.data() + hexStart, text.size() - hexStart, upper);
  }

  const uint8_t* Digest() const override { return m_digest.Digest(); }

private:
  const std::string& m_tag;
  DigestT m_digest;
};

}  // namespace cipherutil_detail
