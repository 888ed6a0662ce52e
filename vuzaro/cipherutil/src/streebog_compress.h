// The compression function g_N of GOST R 34.11-2012 over 512-bit values kept as eight little-endian words.
#pragma once

#include <cstdint>

namespace cipherutil_detail {

// h = g_N(h, m) = E(LPS(h ^ N), m) ^ h ^ m
void streebog_compress(uint64_t h[8], const uint64_t n[8], const uint64_t m[8]);

}  // namespace cipherutil_detail
