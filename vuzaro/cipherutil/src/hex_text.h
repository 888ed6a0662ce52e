// Hex text of digest bytes, shared by every digest type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cipherutil_detail {

inline void writeHex(const uint8_t* bytes, size_t n, char* out, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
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
