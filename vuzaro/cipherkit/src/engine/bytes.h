// Byte-order helpers and wiping shared by the engine's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <string.h>

#include <wire/bytes.h>

namespace cipherkit {

// The byte order helpers are the tree's shared ones, named here for the engine's sources.
using wire::load_be32;
using wire::load_be64;
using wire::load_le32;
using wire::load_le64;
using wire::store_be32;
using wire::store_be64;
using wire::store_le32;
using wire::store_le64;

inline constexpr uint32_t rotl32(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Key material must not survive in freed or reused memory; the compiler may not drop this store.
inline void secure_wipe(void* p, size_t n) { explicit_bzero(p, n); }

// Comparison whose time does not depend on where the inputs differ.
inline bool equal_ct(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t d = 0;
  for (size_t i = 0; i < n; ++i) d |= static_cast<uint8_t>(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace cipherkit
