// The base64 alphabet, shared by the plain and the PEM coders.
#pragma once

#include <cstdint>

namespace cipherutil_detail {

inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline bool isBase64Whitespace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Encodes 1 to 3 bytes as one group of four characters, padded with '='.
inline void encodeGroup(const uint8_t* in, uint32_t n, char* out) {
  const uint32_t v = uint32_t(in[0]) << 16 | (n > 1 ? uint32_t(in[1]) << 8 : 0) | (n > 2 ? in[2] : 0);
  out[0] = kBase64Alphabet[v >> 18];
  out[1] = kBase64Alphabet[(v >> 12) & 63];
  out[2] = n > 1 ? kBase64Alphabet[(v >> 6) & 63] : '=';
  out[3] = n > 2 ? kBase64Alphabet[v & 63] : '=';
}

}  // namespace cipherutil_detail
