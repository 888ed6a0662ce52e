// Helpers shared by the derkit tests.
#pragma once

#include <cstdio>
#include <string>

namespace derkit_test {

// "30 0A 06 ..." (blanks optional) to bytes.
inline std::string hex(const char* text) {
  std::string out;
  int hi = -1;
  for (const char* p = text; *p; ++p) {
    int v;
    char c = *p;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0)
      hi = v;
    else {
      out += static_cast<char>(hi << 4 | v);
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const void* data, size_t len) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < len; ++i) {
    if (i) out += ' ';
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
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
  int rc = pclose(f);
  if (out) *out = text;
  return rc == 0;
}

inline bool have_openssl() { return run("openssl version >/dev/null 2>&1"); }
inline bool have_gost_engine() { return run("openssl engine gost >/dev/null 2>&1"); }

inline std::string read_file(const std::string& path) {
  std::string s;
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
