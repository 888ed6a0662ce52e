// Magma MGM kernels of levels 1 and 2: sixteen blocks in four SSE registers per half, counter mode and
// the bulk MAC with carry-less multiplication (level 2). Only these kernels are compiled for SSE4.1 and
// PCLMULQDQ; callers reach them only at a level that guarantees both.
#include <cipherkit/magma.h>
#include <cipherkit/mgm_kernels.h>

#include <cstdint>
#include <cstring>

#include "../engine/mgm_common.h"

#if defined(__x86_64__)

#pragma GCC diagnostic push
// The vector types carry a may_alias attribute that template arguments drop; harmless here.
#pragma GCC diagnostic ignored "-Wignored-attributes"
// Every function from here to the end is compiled for the target below; clang ignores the GCC form.
#if defined(__clang__)
#include <immintrin.h>
#pragma clang attribute push(__attribute__((target("sse2,ssse3,sse4.1,pclmul"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse2,ssse3,sse4.1,pclmul")
#include <immintrin.h>
#endif

namespace {

struct SseOps {
  static __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static __m128i set1(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
  static __m128i table(const uint8_t* t) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t)); }
  static __m128i x(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
  static __m128i a(__m128i p, __m128i q) { return _mm_and_si128(p, q); }
  static __m128i o(__m128i p, __m128i q) { return _mm_or_si128(p, q); }
  static __m128i add(__m128i p, __m128i q) { return _mm_add_epi32(p, q); }
  static __m128i shr4_16(__m128i v) { return _mm_srli_epi16(v, 4); }
  static __m128i rotl11(__m128i v) { return _mm_xor_si128(_mm_slli_epi32(v, 11), _mm_srli_epi32(v, 21)); }
  static __m128i shuffle(__m128i t, __m128i i) { return _mm_shuffle_epi8(t, i); }
  static __m128i blend_odd16(__m128i p, __m128i q) { return _mm_blend_epi16(p, q, 0xAA); }
  static __m128i bswap32(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
  }
  static __m128i even32(__m128i p, __m128i q) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(p), _mm_castsi128_ps(q), _MM_SHUFFLE(2, 0, 2, 0)));
  }
  static __m128i odd32(__m128i p, __m128i q) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(p), _mm_castsi128_ps(q), _MM_SHUFFLE(3, 1, 3, 1)));
  }
  static __m128i lo32(__m128i p, __m128i q) { return _mm_unpacklo_epi32(p, q); }
  static __m128i hi32(__m128i p, __m128i q) { return _mm_unpackhi_epi32(p, q); }
};

}  // namespace

#include "magma_vec_core.h"

void magma_encrypt_x16(const uint32_t key_words[8], const uint32_t key_masks[8], uint8_t* data, uint32_t groups) {
  const auto t = magma_vec_tables<__m128i, SseOps>();
  for (uint32_t g = 0; g < groups; ++g) magma_vec_encrypt16<__m128i, SseOps>(key_words, key_masks, data + 128 * g, t);
}

void magma_ctr_x16(const MagmaMgmContext* ctx, uint8_t y[8], uint8_t* data, uint32_t groups) {
  const auto t = magma_vec_tables<__m128i, SseOps>();
  alignas(16) uint8_t ks[128];
  for (uint32_t g = 0; g < groups; ++g, data += 128) {
    make_counters16(y, false, ks);
    advance16(y, false, 16);
    magma_vec_encrypt16<__m128i, SseOps>(ctx->key_words, ctx->key_masks, ks, t);
    for (int i = 0; i < 128; i += 16)
      SseOps::store(data + i, _mm_xor_si128(SseOps::load(data + i), SseOps::load(ks + i)));
  }
  cipherkit::secure_wipe(ks, sizeof(ks));
}

void mgm_gf64_mul_acc(uint8_t acc[8], const uint8_t h[8], const uint8_t x[8]) {
  const __m128i p = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(cipherkit::load_be64(h))),
                                         _mm_cvtsi64_si128(static_cast<long long>(cipherkit::load_be64(x))), 0x00);
  cipherkit::store_be64(acc, cipherkit::load_be64(acc) ^ reduce64(p));
}

void mgm_gf64_mul_acc_x2(const uint8_t h[16], const uint8_t x[16], uint8_t acc[8]) {
  // Both products share one reduction: it is linear.
  const __m128i hv = rev64(SseOps::load(h)), xv = rev64(SseOps::load(x));
  const __m128i p = _mm_xor_si128(_mm_clmulepi64_si128(hv, xv, 0x00), _mm_clmulepi64_si128(hv, xv, 0x11));
  cipherkit::store_be64(acc, cipherkit::load_be64(acc) ^ reduce64(p));
}

void magma_mgm_mac_x16(MagmaMgmContext* ctx, uint8_t z[8], const uint8_t* data, uint32_t groups) {
  const auto t = magma_vec_tables<__m128i, SseOps>();
  alignas(16) uint8_t h[128];
  for (uint32_t g = 0; g < groups; ++g, data += 128) {
    make_counters16(z, true, h);
    advance16(z, true, 16);
    magma_vec_encrypt16<__m128i, SseOps>(ctx->key_words, ctx->key_masks, h, t);
    __m128i acc = _mm_setzero_si128();
    for (int j = 0; j < 16; j += 2) {
      const __m128i hv = rev64(SseOps::load(h + 8 * j)), xv = rev64(SseOps::load(data + 8 * j));
      acc = _mm_xor_si128(acc, _mm_xor_si128(_mm_clmulepi64_si128(hv, xv, 0x00), _mm_clmulepi64_si128(hv, xv, 0x11)));
    }
    cipherkit::store_be64(ctx->mac_acc, cipherkit::load_be64(ctx->mac_acc) ^ reduce64(acc));
  }
  cipherkit::secure_wipe(h, sizeof(h));
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#pragma GCC diagnostic pop

#endif
