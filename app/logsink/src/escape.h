#pragma once
// How values that come from outside are shown in the log file, syslog and traps: every control character as
// text, so one record never becomes two and nothing reaches a terminal raw.
#include <cstddef>
#include <string>

namespace elog {

// Length of the control character starting at data[i]: 1 for a C0 control or DEL, 2 for a C1 control in UTF-8
// (U+0080..U+009F, a terminal may take U+009B as CSI), 0 for anything else.
inline size_t control_length(const char* data, size_t n, size_t i) {
  const unsigned char c = static_cast<unsigned char>(data[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < n) {
    const unsigned char next = static_cast<unsigned char>(data[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

// Calls put(const char*, size_t) with the bytes, CR shown as "\r", LF as "\n" and every other control byte as
// "\xNN" (upper-case hexadecimal).
template <class Put>
void escape_each(const char* data, size_t n, Put&& put) {
  static const char digits[] = "0123456789ABCDEF";
  size_t start = 0;
  for (size_t i = 0; i < n;) {
    const size_t length = control_length(data, n, i);
    if (!length) {
      ++i;
      continue;
    }
    put(data + start, i - start);
    for (size_t k = 0; k < length; ++k) {
      const unsigned char c = static_cast<unsigned char>(data[i + k]);
      if (c == '\n') {
        put("\\n", 2);
      } else if (c == '\r') {
        put("\\r", 2);
      } else {
        const char hex[4] = {'\\', 'x', digits[c >> 4], digits[c & 15]};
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

inline std::string escaped(const char* data, size_t n) {
  std::string out;
  out.reserve(n);
  escape_each(data, n, [&out](const char* p, size_t k) { out.append(p, k); });
  return out;
}

}  // namespace elog
