// Masked 64-byte windows over a caller's buffer for the wide MGM kernels: a register's blocks may
// start before the buffer or run past its end, and only the bytes inside are read or written (masked
// loads and stores do not fault on the bytes masked off). Internal linkage: each including file
// compiles its own copy.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#define WIDE_WINDOW_TARGET __attribute__((target("avx512f,avx512bw"), always_inline))

namespace {

// The bytes i of a 64-byte window at offset off (possibly negative) of a buffer of len bytes that lie
// inside the buffer, as a mask.
inline __mmask64 window_mask(int64_t off, int64_t len) {
  const int64_t lo = off < 0 ? -off : 0;
  const int64_t hi = len - off < 64 ? len - off : 64;
  if (hi <= lo) return 0;
  const uint64_t width = static_cast<uint64_t>(hi - lo);
  return (width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1) << lo;
}

// base + off as an address; only bytes inside the buffer are touched through it.
inline uintptr_t at_offset(const void* base, int64_t off) {
  return reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(off);
}

WIDE_WINDOW_TARGET inline __m512i window_load(const void* base, int64_t off, int64_t len) {
  const __mmask64 m = window_mask(off, len);
  if (m == 0) return _mm512_setzero_si512();
  return _mm512_maskz_loadu_epi8(m, reinterpret_cast<const void*>(at_offset(base, off)));
}

WIDE_WINDOW_TARGET inline void window_xor(void* base, int64_t off, int64_t len, __m512i v) {
  const __mmask64 m = window_mask(off, len);
  if (m == 0) return;
  void* p = reinterpret_cast<void*>(at_offset(base, off));
  _mm512_mask_storeu_epi8(p, m, _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, p), v));
}

}  // namespace

#endif
