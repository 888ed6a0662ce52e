// GOST R 34.11-94 with the VuzaroPro parameter set of RFC 4357 (OID 1.2.643.2.2.30.1).
#pragma once

#include <cipherutil/export.h>
#include <cstddef>
#include <cstdint>

class HashGOST3411;

class CIPHERUTIL_API HashGOST3411_Calc {
public:
  HashGOST3411_Calc();
  void Update(const void* data, size_t length);
  // Back to the initial state; the expanded tables are rebuilt from the substitution box.
  void Reset();

protected:
  friend class HashGOST3411;
  // Works on copies of H and the checksum: the calculator itself stays usable.
  void FinalizeHash(HashGOST3411& out);

private:
  uint64_t m_byteCount;  // bytes in full 32-byte blocks
  uint32_t m_partialCount;
  uint8_t m_h[32];
  uint8_t m_sigma[32];
  uint8_t m_partial[32];
  // Substitution and the rotation by 11 folded together: one look-up per byte of a round.
  uint32_t m_tables[4][256];
};

class CIPHERUTIL_API HashGOST3411 {
public:
  static constexpr size_t kSize = 32;

  HashGOST3411(HashGOST3411_Calc& calc, bool consume);
  HashGOST3411(const void* data, size_t length);
  HashGOST3411(const HashGOST3411&) = default;
  HashGOST3411(HashGOST3411&&) = default;
  HashGOST3411& operator=(const HashGOST3411&) = default;
  HashGOST3411& operator=(HashGOST3411&&) = default;
  bool operator==(const HashGOST3411& other) const;

  const uint8_t* Digest() const { return m_digest; }
  char* ToCSTR(char* out, bool upper, bool terminate) const;  // 64 hex digits
  bool Check(const char* text, bool upper) const;

  // Hash of a text as 64 upper-case digits and a NUL (out: 65 bytes). A text shorter than
  // 32 bytes is zero-padded to 32 bytes first (stored values depend on this); null = "".
  static char* calc(const char* text, char* out);

private:
  friend class HashGOST3411_Calc;
  HashGOST3411() = default;

  uint8_t m_digest[kSize] = {};
};
