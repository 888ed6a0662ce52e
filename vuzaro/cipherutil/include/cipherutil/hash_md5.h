// MD5 (RFC 1321): digest value, running calculator and a one-shot helper.
#pragma once

#include <cipherutil/export.h>
#include <cstddef>
#include <cstdint>

class HashMD5;

class CIPHERUTIL_API HashMD5_Calc {
public:
  HashMD5_Calc();
  // Appends bytes; a null pointer counts as no bytes.
  void Update(const void* data, size_t length);
  void Reset();

protected:
  friend class HashMD5;
  // Pads, appends the bit count and writes the digest; the calculator must be reset afterwards.
  void FinalizeHash(HashMD5& out);

private:
  void Transform(const uint8_t block[64]);

  uint8_t m_block[64];
  uint32_t m_bits[2];  // low word, high word
  uint32_t m_state[4];
};

class CIPHERUTIL_API HashMD5 {
public:
  static constexpr size_t kSize = 16;

  // consume false: the digest is taken from a copy and calc can go on taking data.
  HashMD5(HashMD5_Calc& calc, bool consume);
  HashMD5(const void* data, size_t length);
  HashMD5(const HashMD5&) = default;
  HashMD5(HashMD5&&) = default;
  HashMD5& operator=(const HashMD5&) = default;
  HashMD5& operator=(HashMD5&&) = default;
  bool operator==(const HashMD5& other) const;

  const uint8_t* Digest() const { return m_digest; }
  // 32 hex digits in byte order; a NUL follows only when terminate is true.
  char* ToCSTR(char* out, bool upper, bool terminate) const;
  // True for exactly the 32 digits in the chosen case followed by the end of the text.
  bool Check(const char* text, bool upper) const;

private:
  friend class HashMD5_Calc;
  HashMD5() = default;

  uint8_t m_digest[kSize] = {};
};

// MD5 of one buffer as 32 hex digits (out: 33 bytes when terminated). Note the flag order.
CIPHERUTIL_API void calcMD5(const void* data, size_t length, char* out, bool terminate, bool upper);
