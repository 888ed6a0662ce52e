// GOST R 34.11-2012 (RFC 6986), 512- and 256-bit results. Every 512-bit quantity is kept
// least significant byte first; results and their hex text are in that byte order.
#pragma once

#include <cipherutil/export.h>
#include <cstddef>
#include <cstdint>

union UInt64 {
  uint8_t b[8];
  uint64_t q;
  UInt64& operator=(const UInt64& other);
  UInt64& operator=(UInt64&& other);
};

union UInt128 {
  uint8_t b[16];
  uint64_t q[2];
  UInt128& operator=(const UInt128& other);
  UInt128& operator=(UInt128&& other);
};

union UInt512 {
  uint8_t b[64];
  uint64_t q[8];
  UInt512& operator=(const UInt512& other);
  UInt512& operator=(UInt512&& other);
};

class GOST34_11_2012 {
public:
  // 512 selects the 512-bit variant, any other value the 256-bit one.
  explicit GOST34_11_2012(int size);
  GOST34_11_2012(const GOST34_11_2012& other);
  GOST34_11_2012& operator=(const GOST34_11_2012& other);
  GOST34_11_2012& operator=(GOST34_11_2012&& other);
  // The state may be that of a secret (a MAC key's pad): it is wiped.
  ~GOST34_11_2012();

  void reset();
  // Exactly 64 bytes: one message block. Fewer (0 too; data may then be null): the last
  // portion, which completes the hash. Longer portions and portions after completion are
  // ignored: the caller splits its input and resets before reuse.
  void addPortion(const void* data, size_t length);
  // Completes the hash with an empty last portion if needed; 64 bytes for size 512,
  // otherwise the 32 most significant bytes. Valid while the object lives.
  const uint8_t* getHash();

private:
  void compress(const uint8_t block[64]);

  UInt512 m_h;
  UInt512 m_n;
  UInt512 m_sigma;
  uint8_t m_block[64];
  int32_t m_size;
  bool m_finalized;
};

// One-shot; out receives size/8 bytes (64 for 512, 32 otherwise).
CIPHERUTIL_API void gost_34_11_2012(const void* data, size_t length, void* out, int size);
