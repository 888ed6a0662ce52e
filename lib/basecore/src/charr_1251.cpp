// ChArr::assign1251: Windows-1251 bytes to UTF-8.
#include <basecore/charr.h>

#include <basecore/utf8.h>

#include "charr_length.h"

namespace {

// Units of the bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F. 0x98 is undefined in the
// code page and is read as a space.
constexpr char16_t kHighHalf[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0020, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

char16_t unit_of(unsigned char byte) noexcept {
  if (byte < 0x80) return byte;
  if (byte < 0xC0) return kHighHalf[byte - 0x80];
  return char16_t(0x0410 + (byte - 0xC0));
}

size_t utf8_size(char16_t unit) noexcept { return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3; }

}  // namespace

void ChArr::assign1251(const char* bytes, int length) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  size_t n = (bytes && length > 0) ? size_t(length) : 0;
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += utf8_size(unit_of(in[i]));
  basecore_detail::checked_length(total);
  char* text = new char[total + 1];
  char* out = text;
  char* end = text + total;
  for (size_t i = 0; i < n; ++i) out = putch_utf8(unit_of(in[i]), out, end);
  *out = 0;
  delete[] m_text;
  m_text = text;
}
