// Number readers (whole texts and byte ranges) and hexadecimal byte strings.
#include <basecore/numtext.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <mutex>
#include <span>

#include <wire/hex.h>

namespace {

inline unsigned char ub(char c) { return static_cast<unsigned char>(c); }

bool has_0x(const char* p) { return p[0] == '0' && p[1] == 'x'; }

// The numeric conversions read in the "C" locale whatever the process locale is.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

// Leading white space and a '-' as strtoul sees them.
bool text_is_negative(const char* text) {
  while (isspace(ub(*text))) ++text;
  return *text == '-';
}

// Reads an unsigned decimal magnitude of [p, end): digits only, at most max.
bool read_decimal(const char* p, const char* end, uint64_t max, uint64_t* value) {
  if (p >= end) return false;
  uint64_t v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    unsigned d = static_cast<unsigned>(*p - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *value = v;
  return true;
}

// Range forms: 1 to 20 bytes, an optional sign when allowed, then decimal digits.
bool read_signed_range(const char* begin, const char* end, uint64_t max_magnitude, bool* negative,
                       uint64_t* magnitude) {
  size_t len = static_cast<size_t>(end - begin);
  if (len < 1 || len > 20) return false;
  *negative = *begin == '-';
  if (*begin == '-' || *begin == '+') ++begin;
  return read_decimal(begin, end, max_magnitude, magnitude);
}

// Hexadecimal form shared by strtoint and strtouint (range): "0x..." or "...H".
enum class HexForm { None, Ok, Fail };
HexForm read_hex_form(const char* begin, const char* end, unsigned* value) {
  bool prefixed = end - begin >= 2 && has_0x(begin);
  if (prefixed) begin += 2;
  if (begin < end && end[-1] == 'H') return strtohex(begin, end - 1, value) ? HexForm::Ok : HexForm::Fail;
  if (prefixed) return strtohex(begin, end, value) ? HexForm::Ok : HexForm::Fail;
  return HexForm::None;
}

bool bad_range(const char* begin, const char* end) { return !begin || end < begin; }

}  // namespace

// ---- Whole texts ----

bool strtoint(const char* text, int* value) {
  if (!text || !*text) return false;
  int base = 10;
  if (has_0x(text)) {
    text += 2;
    base = 16;
  }
  char* stop = nullptr;
  errno = 0;
  long v = strtol_l(text, &stop, base, c_locale());
  if (errno == ERANGE || stop == text || *stop || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

bool strtouint(const char* text, unsigned* value) {
  if (!text || !*text) return false;
  int base = 10;
  if (has_0x(text)) {
    text += 2;
    base = 16;
  }
  char* stop = nullptr;
  errno = 0;
  unsigned long v = strtoul_l(text, &stop, base, c_locale());
  if (errno == ERANGE || stop == text || *stop) return false;
  // strtoul negates in 64 bits here; the 32-bit rule is: the magnitude fits, then negate mod 2^32.
  unsigned long magnitude = text_is_negative(text) ? 0UL - v : v;
  if (magnitude > UINT32_MAX) return false;
  *value = text_is_negative(text) ? 0U - static_cast<unsigned>(magnitude) : static_cast<unsigned>(magnitude);
  return true;
}

bool strtoint64(const char* text, int64_t* value) {
  if (!text || !*text) return false;
  char* stop = nullptr;
  errno = 0;
  long long v = strtoll_l(text, &stop, 10, c_locale());
  if (errno == ERANGE || stop == text || *stop) return false;
  *value = v;
  return true;
}

bool strtouint64(const char* text, uint64_t* value) {
  if (!text || !*text) return false;
  char* stop = nullptr;
  errno = 0;
  unsigned long long v = strtoull_l(text, &stop, 10, c_locale());
  if (errno == ERANGE || stop == text || *stop) return false;
  *value = v;
  return true;
}

bool strtohex(const char* text, unsigned* value) {
  if (!text) return false;
  if (has_0x(text)) text += 2;
  unsigned v = 0;
  bool any = false;
  for (;; ++text) {
    if (!*text || *text == 'H') {
      *value = v;
      return any;
    }
    int d = wire::hex_digit(*text);
    if (d < 0 || v > 0x0FFFFFFFu) return false;
    v = (v << 4) | static_cast<unsigned>(d);
    any = true;
  }
}

bool strtobin(const char* text, unsigned* value) {
  if (!text) return false;
  unsigned v = 0;
  bool any = false;
  for (;; ++text) {
    if (!*text || *text == 'B') {
      *value = v;
      return any;
    }
    if (*text != '0' && *text != '1') return false;
    v = (v << 1) | static_cast<unsigned>(*text - '0');
    any = true;
  }
}

bool strtodouble(const char* text, double* value) {
  if (!text || !*text) return false;
  char* stop = nullptr;
  errno = 0;
  double v = strtod_l(text, &stop, c_locale());
  if (errno == ERANGE || stop == text || *stop) return false;
  *value = v;
  return true;
}

void strtodouble_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* numeric = setlocale(LC_NUMERIC, nullptr);
    if (!numeric || std::strcmp(numeric, "C") != 0) setlocale(LC_NUMERIC, "C");
  });
}

// ---- Byte ranges ----

bool strtohex(const char* begin, const char* end, unsigned* value) {
  if (bad_range(begin, end)) return false;
  if (end - begin >= 2 && has_0x(begin)) begin += 2;
  if (begin < end && end[-1] == 'H') --end;
  size_t len = static_cast<size_t>(end - begin);
  if (len > 8) return false;
  unsigned v = 0;
  for (const char* p = begin; p < end; ++p) {
    int d = wire::hex_digit(*p);
    if (d < 0) return false;
    v = (v << 4) | static_cast<unsigned>(d);
  }
  *value = v;
  return len > 0;
}

bool strtoint(const char* begin, const char* end, int* value) {
  if (bad_range(begin, end)) return false;
  unsigned hex = 0;
  switch (read_hex_form(begin, end, &hex)) {
    case HexForm::Ok:
      *value = static_cast<int>(hex);
      return true;
    case HexForm::Fail:
      return false;
    case HexForm::None:
      break;
  }
  bool negative = false;
  uint64_t magnitude = 0;
  if (!read_signed_range(begin, end, INT32_MAX, &negative, &magnitude)) return false;
  *value = negative ? -static_cast<int>(magnitude) : static_cast<int>(magnitude);
  return true;
}

bool strtouint(const char* begin, const char* end, unsigned* value) {
  if (bad_range(begin, end)) return false;
  unsigned hex = 0;
  switch (read_hex_form(begin, end, &hex)) {
    case HexForm::Ok:
      *value = hex;
      return true;
    case HexForm::Fail:
      return false;
    case HexForm::None:
      break;
  }
  uint64_t v = 0;
  if (end - begin > 20 || !read_decimal(begin, end, UINT32_MAX, &v)) return false;
  *value = static_cast<unsigned>(v);
  return true;
}

bool strtoint64(const char* begin, const char* end, int64_t* value) {
  if (bad_range(begin, end)) return false;
  bool negative = false;
  uint64_t magnitude = 0;
  if (!read_signed_range(begin, end, INT64_MAX, &negative, &magnitude)) return false;
  *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool strtouint64(const char* begin, const char* end, uint64_t* value) {
  if (bad_range(begin, end) || end - begin > 20) return false;
  return read_decimal(begin, end, UINT64_MAX, value);
}

bool strtodouble(const char* begin, const char* end, double* value) {
  if (bad_range(begin, end)) return false;
  size_t len = static_cast<size_t>(end - begin);
  // A NUL inside the range would hide the bytes after it from the reader.
  if (len < 1 || len > 49 || std::memchr(begin, 0, len)) return false;
  char copy[50];
  std::memcpy(copy, begin, len);
  copy[len] = 0;
  return strtodouble(copy, value);
}

// ---- Byte strings ----

void str2bin(const char* hex, void* buffer, size_t len) {
  auto* out = static_cast<unsigned char*>(buffer);
  if (!out) return;
  std::memset(out, 0, len);
  if (!hex) return;
  for (size_t i = 0; i < len; ++i, hex += 2) {
    int hi = wire::hex_digit(hex[0]);
    if (hi < 0) return;
    int lo = wire::hex_digit(hex[1]);
    if (lo < 0) return;
    out[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
}

void bin2str(const void* buffer, size_t len, char* out) {
  wire::write_hex(std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), len), out, wire::HexCase::Upper);
}
