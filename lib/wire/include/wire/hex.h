// Hex text of byte strings, in one place for every printer and reader of the tree.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

enum class HexCase { Lower, Upper };

// Writes the 2 * data.size() hex digits of data to out, with no terminator: for fixed buffers on hot paths.
inline void write_hex(std::span<const uint8_t> data, char* out, HexCase letters = HexCase::Lower) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (uint8_t b : data) {
    *out++ = digits[b >> 4];
    *out++ = digits[b & 0xf];
  }
}

// As above with separator between the bytes' digit pairs (3 * n - 1 characters for n bytes); separator 0 writes
// none.
inline void write_hex(std::span<const uint8_t> data, char* out, HexCase letters, char separator) {
  if (separator == 0) return write_hex(data, out, letters);
  for (size_t i = 0; i < data.size(); ++i) {
    if (i != 0) *out++ = separator;
    write_hex(data.subspan(i, 1), out, letters);
    out += 2;
  }
}

// Appends the hex digits of data to out (a std::string or another container of char).
template <typename Out>
void append_hex(Out& out, std::span<const uint8_t> data, HexCase letters = HexCase::Lower) {
  const size_t at = out.size();
  out.resize(at + data.size() * 2);
  write_hex(data, out.data() + at, letters);
}

template <typename Out>
void append_hex(Out& out, std::string_view data, HexCase letters = HexCase::Lower) {
  append_hex(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), letters);
}

inline std::string to_hex(std::span<const uint8_t> data, HexCase letters = HexCase::Lower) {
  std::string out(data.size() * 2, '\0');
  write_hex(data, out.data(), letters);
  return out;
}

inline std::string to_hex(std::string_view data, HexCase letters = HexCase::Lower) {
  return to_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), letters);
}

// The value of one hex digit of either case, or -1.
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes an even number of hex digits of either case; on any other input returns false and leaves out empty.
inline bool from_hex(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % 2 != 0) return false;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      out.clear();
      return false;
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace wire
