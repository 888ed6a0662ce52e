// Helpers shared by the derkit tests.
#pragma once

#include <cstdio>
#include <cstdint>
#include <span>
#include <string>

#include <wire/hex.h>

namespace derkit_test {

// "30 0A 06 ..." (blanks optional) to bytes.
inline std::string hex(const char* text) {
  // Characters that are not hex digits are skipped wherever they stand, even between the two
  // digits of a byte, so "3 0" and "30" both give 0x30.
  std::string out;
  // The high digit waiting for its partner; -1 means the next digit starts a new byte.
  int hi = -1;
  for (const char* p = text; *p; ++p) {
    const int v = wire::hex_digit(*p);
    if (v < 0) continue;
    if (hi < 0)
      hi = v;
    else {
      out += static_cast<char>(hi << 4 | v);
      hi = -1;
    }
  }
  // An unpaired last digit stays in hi and is dropped: "30 0" gives one byte.
  return out;
}

inline std::string to_hex(const void* data, size_t len) {
  // Two digits a byte and a blank between bytes, so 3 bytes need 8 characters. Zero is taken apart
  // because 3 * 0 - 1 would wrap around in size_t.
  std::string out(len == 0 ? 0 : 3 * len - 1, '\0');
  wire::write_hex(std::span<const uint8_t>(static_cast<const uint8_t*>(data), len), out.data(), wire::HexCase::Upper,
                  ' ');
  return out;
}
inline std::string to_hex(const std::string& s) { return to_hex(s.data(), s.size()); }

// Runs a shell command; its standard output, or nullopt-like false when it fails.
inline bool run(const std::string& cmd, std::string* out = nullptr) {
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return false;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // The output was read to its end first, so the command cannot be stuck on a full pipe here. The
  // status is zero only for a normal exit with code 0.
  int rc = pclose(f);
  // Stored on failure too, so a test can show what the command printed.
  if (out) *out = text;
  return rc == 0;
}

inline bool have_openssl() { return run("openssl version >/dev/null 2>&1"); }
inline bool have_gost_engine() { return run("openssl engine gost >/dev/null 2>&1"); }

inline std::string read_file(const std::string& path) {
  std::string s;
  // A file that cannot be opened gives the same empty string as an empty file.
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
  }
  return s;
}

inline void write_file(const std::string& path, const std::string& data) {
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
}

}  // namespace derkit_test
