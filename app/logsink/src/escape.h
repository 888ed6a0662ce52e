#pragma once
// How values that come from outside are shown in the log file, syslog and traps: every control character as
// text, so one record never becomes two and nothing reaches a terminal raw.
#include <cstddef>
#include <string>
#include <span>

#include <wire/hex.h>

namespace elog {

// Length of the control character starting at data[i]: 1 for a C0 control or DEL, 2 for a C1 control in UTF-8
// (U+0080..U+009F, a terminal may take U+009B as CSI), 3 for the line and paragraph separators U+2028 and U+2029
// (viewers break lines there), 0 for anything else.
inline size_t control_length(const char* data, size_t n, size_t i) {
  const unsigned char c = static_cast<unsigned char>(data[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < n) {
    const unsigned char next = static_cast<unsigned char>(data[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(data[i + 1]) == 0x80) {
    const unsigned char last = static_cast<unsigned char>(data[i + 2]);
    if (last == 0xA8 || last == 0xA9) return 3;
  }
  return 0;
}

// How much of a text is shown as text.
enum class escape_t {
  // Control characters. An LF right after a backslash stays: the pair marks a continuation line of the same
  // record, which the system's own multi-line texts use.
  controls,
  // Control characters and every backslash: for texts a client chose (names, paths, reasons), which must
  // neither continue nor join a record.
  full,
};

// Calls put(const char*, size_t) with the bytes, CR shown as "\r", LF as "\n" and every other escaped byte as
// "\xNN" (upper-case hexadecimal).
template <class Put>
void escape_each(const char* data, size_t n, Put&& put, escape_t how = escape_t::controls) {
  const bool full = how == escape_t::full;
  size_t start = 0;
  for (size_t i = 0; i < n;) {
    size_t length = control_length(data, n, i);
    if (!length && full && data[i] == '\\') length = 1;
    if (!length) {
      ++i;
      continue;
    }
    put(data + start, i - start);
    for (size_t k = 0; k < length; ++k) {
      const unsigned char c = static_cast<unsigned char>(data[i + k]);
      if (c == '\n' && !full && i + k > 0 && data[i + k - 1] == '\\') {
        put("\n", 1);
      } else if (c == '\n') {
        put("\\n", 2);
      } else if (c == '\r') {
        put("\\r", 2);
      } else {
        char hex[4] = {'\\', 'x'};
        wire::write_hex(std::span<const uint8_t>(&c, 1), hex + 2, wire::HexCase::Upper);
        put(hex, 4);
      }
    }
    i += length;
    start = i;
  }
  put(data + start, n - start);
}

// True when the bytes hold a control character.
inline bool has_control(const char* data, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (control_length(data, n, i)) return true;
  return false;
}

inline std::string escaped(const char* data, size_t n, escape_t how = escape_t::controls) {
  std::string out;
  out.reserve(n);
  escape_each(
      data, n, [&out](const char* p, size_t k) { out.append(p, k); }, how);
  return out;
}

}  // namespace elog
