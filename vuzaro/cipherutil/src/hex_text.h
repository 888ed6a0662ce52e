// Hex text of digest bytes, shared by every digest type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <wire/hex.h>

namespace cipherutil_detail {

inline void writeHex(const uint8_t* bytes, size_t n, char* out, bool upper) {
  wire::write_hex(std::span<const uint8_t>(bytes, n), out, upper ? wire::HexCase::Upper : wire::HexCase::Lower);
}

// True when text is exactly the 2n hex digits of bytes in the chosen case, then its end.
inline bool matchesHex(const uint8_t* bytes, size_t n, const char* text, size_t textLen, bool upper) {
  if (text == nullptr || textLen != 2 * n) {
    return false;
  }
  char expected[128];
  writeHex(bytes, n, expected, upper);
  return std::memcmp(expected, text, 2 * n) == 0;
}

inline bool matchesHexCStr(const uint8_t* bytes, size_t n, const char* text, bool upper) {
  return text != nullptr && matchesHex(bytes, n, text, strnlen(text, 2 * n + 1), upper);
}

}  // namespace cipherutil_detail
