/*
 * Splits a procedure's option text, such as `port=80 name="a b"`, into named values and reads
 * numbers and addresses from them. The split stores pointers into the text, so the text must
 * outlive the table; the caller then passes each value to the reader it needs. The number readers
 * share one bounded decimal scan and leave their output untouched on failure. They return where
 * they stopped, so checking what follows is up to the caller.
 */
#include "fwproc/options.h"

#include <cstring>

namespace sievedrv_mod {

namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Up to max_digits digits accumulated in 64 bits; null when none, or when the value is above `limit`.
const char* parse_decimal(const char* s, unsigned max_digits, uint64_t limit, uint64_t* out) {
  // With at most 10 digits the sum stays far below 2^64, so the limit test sees the true value.
  // For a port, "70000" is refused, while "123456" yields 12345 and leaves the 6.
  uint64_t v = 0;
  unsigned n = 0;
  while (n < max_digits && is_digit(s[n])) {
    v = v * 10 + uint64_t(s[n] - '0');
    ++n;
  }
  if (n == 0 || v > limit) return nullptr;
  *out = v;
  return s + n;
}

}  // namespace

const char* fwproc_parse_u8(const char* s, uint8_t* out) {
  uint64_t v = 0;
  const char* end = parse_decimal(s, 3, 255, &v);
  if (end) *out = uint8_t(v);
  return end;
}

const char* fwproc_parse_port(const char* s, uint16_t* out) {
  uint64_t v = 0;
  const char* end = parse_decimal(s, 5, 65535, &v);
  if (end) *out = uint16_t(v);
  return end;
}

const char* fwproc_parse_u32(const char* s, uint32_t* out) {
  uint64_t v = 0;
  const char* end = parse_decimal(s, 10, 0xFFFFFFFFu, &v);
  if (end) *out = uint32_t(v);
  return end;
}

const char* fwproc_parse_ipv4(const char* s, uint32_t* out) {
  uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*s != '.') return nullptr;
      ++s;
    }
    uint8_t b = 0;
    s = fwproc_parse_u8(s, &b);
    if (!s) return nullptr;
    addr = addr << 8 | b;
  }
  *out = addr;
  return s;
}

const char* fwproc_quoted_end(const char* s) {
  for (;; ++s) {
    if (*s == '\0') return nullptr;
    if (*s == '"') return s;
    if (*s == '\\') {
      if (s[1] == '\0') return nullptr;
      // Steps over the escaped character, so an escaped quote does not end the string.
      ++s;
    }
  }
}

const char* fwproc_token_end(const char* s) {
  if (*s == '\0') return s;
  ++s;
  while (*s != '\0' && *s != ' ') ++s;
  return s;
}

const char* fwproc_parse_options(const fwproc_option_sink* sink, const char** pos, fwproc_option* table, size_t rows) {
  const char* p = *pos;
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == '\0') return nullptr;
    if (!is_name_start(*p)) {
      *pos = p;
      return "expecting option name";
    }
    const char* name = p;
    while (is_name_char(*p)) ++p;
    const size_t name_len = size_t(p - name);
    while (*p == ' ') ++p;
    if (*p != '=') {
      *pos = p;
      return "expecting '=' after option name";
    }
    ++p;
    while (*p == ' ') ++p;

    fwproc_option* row = nullptr;
    for (size_t i = 0; i < rows && !row; ++i) {
      if (std::strlen(table[i].name) == name_len && std::memcmp(table[i].name, name, name_len) == 0) row = &table[i];
    }
    if (row) {
      // A repeated option overwrites the earlier value, so the last one wins. An option with
      // nothing after its equals sign gets a pointer to the final NUL, not null.
      row->value = p;
    } else if (sink && sink->unknown) {
      sink->unknown(sink->ctx, name, name_len);
    }

    if (*p == '\0') return nullptr;
    if (*p != '"') {
      while (*p != '\0' && *p != ' ') ++p;
      if (*p == '\0') return nullptr;
      continue;
    }
    const char* close = fwproc_quoted_end(p + 1);
    if (!close) {
      *pos = p;
      return "unterminated string";
    }
    // No space is required after a closing quote; the next name may follow directly.
    p = close + 1;
  }
}

}  // namespace sievedrv_mod
