// Magma MGM for processors with AVX-512 (F, BW), VPCLMULQDQ and the rest of the wide set: the one-shot
// operations on 64 blocks at a time, sixteen lanes per register and four registers side by side per
// half, keystream and multipliers sharing the batches, the products summed with four-lane carry-less
// multiplication before one reduction. Only this file is compiled for AVX-512 Magma; it is reached
// only while level 3 has the wide kernels installed.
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
#pragma clang attribute push(__attribute__((target("sse2,ssse3,sse4.1,avx,avx2,avx512f,avx512bw,pclmul,vpclmulqdq"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse2,ssse3,sse4.1,avx,avx2,avx512f,avx512bw,pclmul,vpclmulqdq")
#include <immintrin.h>
#endif

#include "wide_window.h"

namespace {

struct Bytes64 {
  alignas(64) uint8_t b[64];
};

// Byte-order patterns for every 128-bit lane: 32-bit words and 64-bit blocks reversed.
constexpr Bytes64 kSwap32 = [] {
  Bytes64 t{};
  for (int i = 0; i < 64; ++i) t.b[i] = static_cast<uint8_t>((i & ~3 & 15) + 3 - (i & 3));
  return t;
}();
constexpr Bytes64 kSwap64 = [] {
  Bytes64 t{};
  for (int i = 0; i < 64; ++i) t.b[i] = static_cast<uint8_t>((i & 8) + 7 - (i & 7));
  return t;
}();

struct Avx512Ops {
  static __m512i load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static void store(uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }
  static __m512i set1(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
  static __m512i table(const uint8_t* t) {
    Bytes64 v;
    for (int i = 0; i < 64; ++i) v.b[i] = t[i & 15];
    return _mm512_load_si512(v.b);
  }
  static __m512i x(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }
  static __m512i a(__m512i p, __m512i q) { return _mm512_and_si512(p, q); }
  static __m512i o(__m512i p, __m512i q) { return _mm512_or_si512(p, q); }
  static __m512i add(__m512i p, __m512i q) { return _mm512_add_epi32(p, q); }
  static __m512i shr4_16(__m512i v) { return _mm512_srli_epi16(v, 4); }
  // The merge-masked forms with every lane selected: the plain ones start from an undefined register
  // that the compiler's warnings flag.
  static __m512i rotl11(__m512i v) { return _mm512_mask_rol_epi32(v, 0xFFFF, v, 11); }
  static __m512i shuffle(__m512i t, __m512i i) { return _mm512_shuffle_epi8(t, i); }
  static __m512i blend_odd16(__m512i p, __m512i q) { return _mm512_mask_blend_epi16(0xAAAAAAAAu, p, q); }
  static __m512i bswap32(__m512i v) { return _mm512_shuffle_epi8(v, _mm512_load_si512(kSwap32.b)); }
  static __m512i even32(__m512i p, __m512i q) {
    return _mm512_castps_si512(
        _mm512_shuffle_ps(_mm512_castsi512_ps(p), _mm512_castsi512_ps(q), _MM_SHUFFLE(2, 0, 2, 0)));
  }
  static __m512i odd32(__m512i p, __m512i q) {
    return _mm512_castps_si512(
        _mm512_shuffle_ps(_mm512_castsi512_ps(p), _mm512_castsi512_ps(q), _MM_SHUFFLE(3, 1, 3, 1)));
  }
  static __m512i lo32(__m512i p, __m512i q) { return _mm512_mask_unpacklo_epi32(p, 0xFFFF, p, q); }
  static __m512i hi32(__m512i p, __m512i q) { return _mm512_mask_unpackhi_epi32(p, 0xFFFF, p, q); }
};

}  // namespace

#include "magma_vec_core.h"

namespace {

constexpr int kBatch = 64;  // blocks per batch: four registers of sixteen lanes per half

// Each 8-byte block byte-reversed (big-endian block to native integer).
inline __m512i reverse_blocks(__m512i v) { return _mm512_shuffle_epi8(v, _mm512_load_si512(kSwap64.b)); }

inline __m128i fold_lanes(__m512i v) {
  alignas(64) __m128i lane[4];
  _mm512_store_si512(lane, v);
  return _mm_xor_si128(_mm_xor_si128(lane[0], lane[1]), _mm_xor_si128(lane[2], lane[3]));
}

}  // namespace

// One whole message as a stream of jobs for 64-block batches, in the order of the Kuznyechik form:
// keystream first when encrypting, multipliers first when decrypting, so the text is encrypted before
// its multiplier needs it and is decrypted only once the tag has matched.
int magma_mgm_once_wide(const uint32_t key[8], const uint32_t mask[8], const uint8_t* nonce, uint32_t nonce_length,
                        const uint8_t* aad, uint32_t aad_length, uint8_t* data, uint32_t data_length, uint8_t* tag_out,
                        const uint8_t* expected, uint32_t tag_length) {
  static const uint32_t kZeroMask[8] = {};
  if (mask == nullptr) mask = kZeroMask;
  const bool decrypt = expected != nullptr;
  uint8_t y[8], z[8];
  {
    const uint32_t len = nonce_length < 8 ? nonce_length : 8;
    uint8_t start[16] = {};
    std::memcpy(start + (8 - len), nonce, len);
    start[0] &= 0x7F;
    std::memcpy(start + 8, start, 8);
    start[8] |= 0x80;
    magma_encrypt_block(key, mask, start, y);
    magma_encrypt_block(key, mask, start + 8, z);
    cipherkit::secure_wipe(start, sizeof(start));
  }
  const uint32_t y_right = cipherkit::load_be32(y + 4), z_left = cipherkit::load_be32(z);
  uint8_t lengths[8];
  cipherkit::store_be32(lengths, 8 * aad_length);
  cipherkit::store_be32(lengths + 4, 8 * data_length);
  long long length_word;
  std::memcpy(&length_word, lengths, 8);
  const int64_t nc = (int64_t{data_length} + 7) / 8, na = (int64_t{aad_length} + 7) / 8, nh = na + nc + 1;
  const int64_t total = nc + nh;
  const int64_t ctr_first = decrypt ? nh : 0, h_first = decrypt ? 0 : nc;
  const auto tables = magma_vec_tables<__m512i, Avx512Ops>();
  alignas(64) uint8_t buf[8 * kBatch];
  uint8_t sum[8];
  __m512i acc = _mm512_setzero_si512();
  int result = 0;
  for (int64_t first = 0; first < total; first += kBatch) {
    const int64_t n = total - first < kBatch ? total - first : kBatch;
    // Lanes past the last job are encrypted too but never used.
    if (n < kBatch) std::memset(buf + 8 * n, 0, static_cast<size_t>(8 * (kBatch - n)));
    for (int64_t k = 0; k < n; ++k) {
      const int64_t job = first + k;
      uint8_t* c = buf + 8 * k;
      if (job >= ctr_first && job - ctr_first < nc) {
        std::memcpy(c, y, 4);
        cipherkit::store_be32(c + 4, y_right + static_cast<uint32_t>(job - ctr_first));
      } else {
        cipherkit::store_be32(c, z_left + static_cast<uint32_t>(job - h_first));
        std::memcpy(c + 4, z + 4, 4);
      }
    }
    magma_vec_encrypt<__m512i, Avx512Ops, kBatch>(key, mask, buf, tables);
    __m512i x[8];
    for (int r = 0; r < 8; ++r) x[r] = _mm512_load_si512(buf + 64 * r);
    if (!decrypt && first < nc)
      for (int r = 0; r < 8; ++r) window_xor(data, 8 * (first + 8 * r - ctr_first), data_length, x[r]);
    if (first + n > h_first && first < h_first + nh) {
      const int64_t length_lane = h_first + na + nc - first;
      for (int r = 0; r < 8; ++r) {
        const int64_t m = first + 8 * r - h_first;  // message block of the register's first lane
        __m512i v = _mm512_or_si512(window_load(aad, 8 * m, aad_length), window_load(data, 8 * (m - na), data_length));
        if (length_lane >= 8 * r && length_lane < 8 * r + 8)
          v = _mm512_mask_set1_epi64(v, static_cast<__mmask8>(1u << (length_lane - 8 * r)), length_word);
        const __m512i h = reverse_blocks(x[r]), d = reverse_blocks(v);
        acc = _mm512_ternarylogic_epi64(acc, _mm512_clmulepi64_epi128(h, d, 0x00), _mm512_clmulepi64_epi128(h, d, 0x11),
                                        0x96);
      }
    }
    if (first + n >= h_first + nh && first < h_first + nh) {
      // One reduction for every product: it is linear.
      cipherkit::store_be64(sum, reduce64(fold_lanes(acc)));
      magma_encrypt_block(key, mask, sum, sum);
      if (decrypt) {
        if (!cipherkit::equal_ct(sum, expected, tag_length)) {
          result = 1;
          break;
        }
      } else {
        if (tag_length > 0) std::memcpy(tag_out, sum, tag_length);
      }
    }
    if (decrypt && first + n > ctr_first)
      for (int r = 0; r < 8; ++r) window_xor(data, 8 * (first + 8 * r - ctr_first), data_length, x[r]);
  }
  cipherkit::secure_wipe(buf, sizeof(buf));
  cipherkit::secure_wipe(sum, sizeof(sum));
  cipherkit::secure_wipe(y, sizeof(y));
  cipherkit::secure_wipe(z, sizeof(z));
  return result;
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#pragma GCC diagnostic pop

#else

int magma_mgm_once_wide(const uint32_t*, const uint32_t*, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint8_t*,
                        uint32_t, uint8_t*, const uint8_t*, uint32_t) {
  return 2;
}

#endif
