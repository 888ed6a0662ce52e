// Small text helpers of the token manager's log lines and records.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace PKCS11 {

// A fixed-width PKCS#11 text field without its trailing blanks and NUL bytes; the first byte always stays, so a
// field of blanks gives one blank.
inline std::string TrimField(const unsigned char* field, std::size_t size) {
  if (size == 0) return {};
  std::size_t len = size;
  while (len > 1 && (field[len - 1] == ' ' || field[len - 1] == '\0')) --len;
  return std::string(reinterpret_cast<const char*>(field), len);
}

// The same with only trailing blanks dropped.
inline std::string TrimBlanks(const unsigned char* field, std::size_t size) {
  if (size == 0) return {};
  std::size_t len = size;
  while (len > 1 && field[len - 1] == ' ') --len;
  return std::string(reinterpret_cast<const char*>(field), len);
}

inline std::string Dec(unsigned long long value) { return std::to_string(value); }

inline std::string Hex(unsigned long long value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", value);
  return buf;
}

inline std::string Version(unsigned major, unsigned minor) { return Dec(major) + "." + Dec(minor); }

}  // namespace PKCS11
