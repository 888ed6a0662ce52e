#pragma once
// Bytes as lower-case hexadecimal, the form the tests' Python clients take binary arguments in.
#include <string>

namespace vt_test {

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace vt_test
