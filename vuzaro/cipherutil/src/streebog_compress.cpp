// The compression function of GOST R 34.11-2012. It works on fixed-size words and byte-indexed tables only, so
// debug builds compile this file optimised and without sanitizer instrumentation: the daemon and its tests hash
// the sanitizer builds' large programs, which instrumented takes several times as long.
#include "streebog_compress.h"

#include "streebog_tables.h"

#include <cstring>

namespace cipherutil_detail {

namespace {

inline void xor512(uint64_t r[8], const uint64_t a[8], const uint64_t b[8]) {
  for (int i = 0; i < 8; ++i) {
    r[i] = a[i] ^ b[i];
  }
}

// LPS: word i of the result takes byte i of every input word through its table.
inline void lps(uint64_t r[8], const uint64_t a[8]) {
  uint64_t t[8];
  for (int i = 0; i < 8; ++i) {
    uint64_t w = 0;
    for (int j = 0; j < 8; ++j) {
      w ^= kStreebogLps[j][(a[j] >> (8 * i)) & 0xff];
    }
    t[i] = w;
  }
  std::memcpy(r, t, sizeof t);
}

}  // namespace

// h = g_N(h, m) = E(LPS(h ^ N), m) ^ h ^ m
void streebog_compress(uint64_t h[8], const uint64_t n[8], const uint64_t m[8]) {
  uint64_t k[8], s[8];
  xor512(k, h, n);
  lps(k, k);
  std::memcpy(s, m, sizeof s);
  for (int i = 0; i < 12; ++i) {
    xor512(s, s, k);
    lps(s, s);
    xor512(k, k, kStreebogC[i]);
    lps(k, k);
  }
  for (int i = 0; i < 8; ++i) {
    h[i] ^= s[i] ^ k[i] ^ m[i];
  }
}

}  // namespace cipherutil_detail
