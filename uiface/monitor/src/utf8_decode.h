// Decoding one UTF-8 character, shared by the table's measuring and the views' escaping.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of the well-formed UTF-8 character at p (no overlong forms, no surrogates, at most U+10FFFF), its code
// point in *cp; 0 when the bytes at p are not one.
inline size_t mon_utf8_decode(const unsigned char* p, size_t avail, uint32_t* cp) {
  if (avail == 0) return 0;
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  }
  size_t n = 0;
  uint32_t value = 0;
  uint32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    value = lead & 0x1F;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    value = lead & 0x0F;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    value = lead & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (avail < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = value << 6 | (p[i] & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return n;
}
