// Magma MGM kernels of level 3: sixteen blocks in four AVX2 registers (eight lanes each), counter mode,
// the multiplier and keystream refills and the bulk MAC. Only this file is compiled for AVX2; it is
// reached only at level 3.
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
#pragma clang attribute push(__attribute__((target("sse2,ssse3,sse4.1,avx,avx2,pclmul"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse2,ssse3,sse4.1,avx,avx2,pclmul")
#include <immintrin.h>
#endif

namespace {

struct Avx2Ops {
  static __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static __m256i set1(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  static __m256i table(const uint8_t* t) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
  }
  static __m256i x(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
  static __m256i a(__m256i p, __m256i q) { return _mm256_and_si256(p, q); }
  static __m256i o(__m256i p, __m256i q) { return _mm256_or_si256(p, q); }
  static __m256i add(__m256i p, __m256i q) { return _mm256_add_epi32(p, q); }
  static __m256i shr4_16(__m256i v) { return _mm256_srli_epi16(v, 4); }
  static __m256i rotl11(__m256i v) { return _mm256_xor_si256(_mm256_slli_epi32(v, 11), _mm256_srli_epi32(v, 21)); }
  static __m256i shuffle(__m256i t, __m256i i) { return _mm256_shuffle_epi8(t, i); }
  static __m256i blend_odd16(__m256i p, __m256i q) { return _mm256_blend_epi16(p, q, 0xAA); }
  static __m256i bswap32(__m256i v) {
    return _mm256_shuffle_epi8(v, _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15,
                                                  8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
  }
  static __m256i even32(__m256i p, __m256i q) {
    return _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(p), _mm256_castsi256_ps(q), _MM_SHUFFLE(2, 0, 2, 0)));
  }
  static __m256i odd32(__m256i p, __m256i q) {
    return _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(p), _mm256_castsi256_ps(q), _MM_SHUFFLE(3, 1, 3, 1)));
  }
  static __m256i lo32(__m256i p, __m256i q) { return _mm256_unpacklo_epi32(p, q); }
  static __m256i hi32(__m256i p, __m256i q) { return _mm256_unpackhi_epi32(p, q); }
};

}  // namespace

#include "magma_vec_core.h"

namespace {

inline void encrypt16(const MagmaMgmContext* ctx, uint8_t* data, const MagmaVecTables<__m256i>& t) {
  magma_vec_encrypt16<__m256i, Avx2Ops>(ctx->key_words, ctx->key_masks, data, t);
}

// Sixteen encryptions of consecutive counters into out; the counter advances by 16.
inline void refill(MagmaMgmContext* ctx, uint8_t counter[8], bool left, uint8_t out[128]) {
  const auto t = magma_vec_tables<__m256i, Avx2Ops>();
  make_counters16(counter, left, out);
  advance16(counter, left, 16);
  encrypt16(ctx, out, t);
}

inline uint64_t read_word(const void* p, int i, bool words) {
  uint32_t w;
  if (words) {
    std::memcpy(&w, static_cast<const uint8_t*>(p) + 4 * i, 4);
  } else {
    w = cipherkit::load_be32(static_cast<const uint8_t*>(p) + 4 * i);
  }
  return w;
}

}  // namespace

void magma_set_key_avx2(MagmaMgmContext* ctx, const void* key, const void* mask, int words) {
  for (int i = 0; i < 8; ++i) {
    ctx->key_words[i] = static_cast<uint32_t>(read_word(key, i, words != 0));
    ctx->key_masks[i] = mask ? static_cast<uint32_t>(read_word(mask, i, words != 0)) : 0;
  }
}

void magma_encrypt_x16_avx2(MagmaMgmContext* ctx, uint8_t* data, uint32_t length) {
  const auto t = magma_vec_tables<__m256i, Avx2Ops>();
  for (; length >= 128; data += 128, length -= 128) encrypt16(ctx, data, t);
  const uint32_t rest = length / 8 * 8;
  if (rest == 0) return;
  // The remaining blocks ride in a scratch group; bytes past them are neither read nor written.
  alignas(32) uint8_t scratch[128] = {};
  std::memcpy(scratch, data, rest);
  encrypt16(ctx, scratch, t);
  std::memcpy(data, scratch, rest);
  cipherkit::secure_wipe(scratch, sizeof(scratch));
}

void mgm_gf64_mul_acc_avx2(uint8_t acc[8], const uint8_t h[8], const uint8_t x[8]) {
  const __m128i p = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(cipherkit::load_be64(h))),
                                         _mm_cvtsi64_si128(static_cast<long long>(cipherkit::load_be64(x))), 0x00);
  cipherkit::store_be64(acc, cipherkit::load_be64(acc) ^ reduce64(p));
}

void magma_ctr_x16_avx2(MagmaMgmContext* ctx, uint8_t* data, uint32_t length) {
  alignas(32) uint8_t ks[128];
  for (; length >= 128; data += 128, length -= 128) {
    refill(ctx, ctx->y_counter, false, ks);
    for (int i = 0; i < 128; i += 32)
      Avx2Ops::store(data + i, _mm256_xor_si256(Avx2Ops::load(data + i), Avx2Ops::load(ks + i)));
  }
  cipherkit::secure_wipe(ks, sizeof(ks));
}

void magma_mgm_mac_x16_avx2(MagmaMgmContext* ctx, const uint8_t* data, uint32_t length) {
  alignas(32) uint8_t h[128];
  for (; length >= 128; data += 128, length -= 128) {
    refill(ctx, ctx->z_counter, true, h);
    // Sixteen products summed unreduced, one reduction: it is linear.
    __m128i acc = _mm_setzero_si128();
    for (int j = 0; j < 16; j += 2) {
      const __m128i hv = rev64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 8 * j)));
      const __m128i xv = rev64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 8 * j)));
      acc = _mm_xor_si128(acc, _mm_xor_si128(_mm_clmulepi64_si128(hv, xv, 0x00), _mm_clmulepi64_si128(hv, xv, 0x11)));
    }
    cipherkit::store_be64(ctx->mac_acc, cipherkit::load_be64(ctx->mac_acc) ^ reduce64(acc));
  }
  cipherkit::secure_wipe(h, sizeof(h));
}

void magma_refill_h_avx2(MagmaMgmContext* ctx) { refill(ctx, ctx->z_counter, true, ctx->h_values); }

void magma_refill_keystream_avx2(MagmaMgmContext* ctx) { refill(ctx, ctx->y_counter, false, ctx->keystream); }

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#pragma GCC diagnostic pop

#endif
