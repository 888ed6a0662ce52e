#pragma once
// Hexadecimal texts of the policy logs: upper-case digits, no separators.
#include <textutil/textutil.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The bytes as upper-case hexadecimal pairs.
inline std::string lp_hex(const void* bytes, size_t length) {
  std::string out;
  hex_append_upper(bytes, length, out, 0);
  return out;
}
// The value's four bytes in memory order as eight upper-case digits, appended.
inline void lp_hex_bytes(std::string& out, uint32_t value) { hex_append_upper(&value, 4, out, 0); }
// The same as a text of its own.
inline std::string lp_hex4(uint32_t value) { return lp_hex(&value, 4); }
// The value as sixteen upper-case digits, most significant first.
inline std::string lp_hex64(uint64_t value) {
  uint8_t bytes[8];
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<uint8_t>(value);
  return lp_hex(bytes, 8);
}
