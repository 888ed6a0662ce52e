// Kuznyechik kernels for processors with AVX-512 (F, BW, VBMI), GFNI and VPCLMULQDQ: 64 blocks at once in
// byte-sliced form. Sixteen registers hold byte j of 64 blocks each; S is a 256-byte table lookup by
// two-source byte permutes, L runs as its sixteen R steps, each a sum of constant products in GF(2^8)
// (one affine bit-matrix instruction per constant). No memory access depends on key or data. The
// multiplying kernel sums 64 products per reduction with four-lane carry-less multiplication.
#include <cipherkit/code_level.h>
#include <cipherkit/kuznyechik.h>
#include <cipherkit/mgm_kernels.h>

#include <cstring>

#include "../engine/mgm_common.h"
#include "gf128_clmul.h"
#include "wide_window.h"

using namespace cipherkit;

#if defined(__x86_64__)

#define KUZ_WIDE_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni,vpclmulqdq,pclmul,sse4.1,ssse3"), always_inline))
#define KUZ_WIDE_ENTRY __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni,vpclmulqdq,pclmul,sse4.1,ssse3")))

namespace {

constexpr uint32_t kLanes = 64;

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0xC3 : 0));
    b >>= 1;
  }
  return r;
}

// The 8x8 bit matrix of x -> c * x in the affine instruction's layout: byte 7 - i of the word selects
// the input bits that make output bit i.
constexpr uint64_t mul_matrix(uint8_t c) {
  uint64_t m = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t row = 0;
    for (int k = 0; k < 8; ++k) row |= uint64_t{(gf_mul(c, static_cast<uint8_t>(1u << k)) >> i) & 1u} << k;
    m |= row << (8 * (7 - i));
  }
  return m;
}

// The distinct coefficients of R other than 1: the vector is symmetric around byte 7 (c_j = c_14-j for
// j < 7), and c_6 = c_8 = c_15 = 1.
constexpr uint64_t kMul148 = mul_matrix(148), kMul32 = mul_matrix(32), kMul133 = mul_matrix(133),
                   kMul16 = mul_matrix(16), kMul194 = mul_matrix(194), kMul192 = mul_matrix(192),
                   kMul251 = mul_matrix(251);

KUZ_WIDE_TARGET inline __m512i mul(__m512i x, uint64_t m) {
  return _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(static_cast<long long>(m)), 0);
}

KUZ_WIDE_TARGET inline __m512i xor3(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}

// Exchanges bit s of the register number with bit s of the byte offset over the pair (a, b), which
// differ in register bit s. Four such exchanges take 64 blocks (four per register) to byte-sliced
// form and back again; lane l then holds block (l & 15) * 4 + (l >> 4), which no step cares about.
template <int s>
KUZ_WIDE_TARGET inline void exchange(__m512i& a, __m512i& b) {
  alignas(64) static constexpr auto kIdx = [] {
    struct {
      uint8_t lo[64], hi[64];
    } t{};
    for (int o = 0; o < 64; ++o) {
      const bool set = (o >> s) & 1;
      t.lo[o] = static_cast<uint8_t>(set ? 64 + (o & ~(1 << s)) : o);
      t.hi[o] = static_cast<uint8_t>(set ? 64 + o : (o | (1 << s)));
    }
    return t;
  }();
  const __m512i lo = _mm512_permutex2var_epi8(a, _mm512_load_si512(kIdx.lo), b);
  const __m512i hi = _mm512_permutex2var_epi8(a, _mm512_load_si512(kIdx.hi), b);
  a = lo;
  b = hi;
}

template <int s>
KUZ_WIDE_TARGET inline void exchange_all(__m512i x[16]) {
#pragma GCC unroll 16
  for (int r = 0; r < 16; ++r)
    if (((r >> s) & 1) == 0) exchange<s>(x[r], x[r | (1 << s)]);
}

KUZ_WIDE_TARGET inline void transpose(__m512i x[16]) {
  exchange_all<0>(x);
  exchange_all<1>(x);
  exchange_all<2>(x);
  exchange_all<3>(x);
}

struct SboxRegs {
  __m512i t0, t1, t2, t3;
};

KUZ_WIDE_TARGET inline SboxRegs sbox_regs() {
  const uint8_t* pi = kuz_tables.pi;
  return {_mm512_loadu_si512(pi), _mm512_loadu_si512(pi + 64), _mm512_loadu_si512(pi + 128),
          _mm512_loadu_si512(pi + 192)};
}

KUZ_WIDE_TARGET inline __m512i sbox(__m512i x, const SboxRegs& t) {
  const __m512i lo = _mm512_permutex2var_epi8(t.t0, x, t.t1);
  const __m512i hi = _mm512_permutex2var_epi8(t.t2, x, t.t3);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi);
}

// x[j] ^= Kj with K = stored ^ mask, both bytes broadcast: the plain round key is never formed.
KUZ_WIDE_TARGET inline void add_key(__m512i x[16], const uint8_t* key, const uint8_t* mask) {
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j)
    x[j] = xor3(x[j], _mm512_set1_epi8(static_cast<char>(key[j])), _mm512_set1_epi8(static_cast<char>(mask[j])));
}

// L as sixteen R steps: the new byte enters at position 0 and the others move up one, so after the
// step the register that held position 15 holds position 0. The positions turn once round in 16 steps.
KUZ_WIDE_TARGET inline void linear(__m512i x[16]) {
#pragma GCC unroll 16
  for (int t = 0; t < 16; ++t) {
    // Position j lives in register (j - t) mod 16.
    const auto at = [&](int j) -> __m512i& { return x[(j - t + 16) & 15]; };
    // Position 0 is the previous step's result: its product joins last, so the chain from step to
    // step is one product and one XOR long.
    __m512i a = mul(at(14), kMul148);
    __m512i b = mul(_mm512_xor_si512(at(1), at(13)), kMul32);
    __m512i c = mul(_mm512_xor_si512(at(2), at(12)), kMul133);
    __m512i d = mul(_mm512_xor_si512(at(3), at(11)), kMul16);
    __m512i e = mul(_mm512_xor_si512(at(4), at(10)), kMul194);
    __m512i f = mul(_mm512_xor_si512(at(5), at(9)), kMul192);
    __m512i g = mul(at(7), kMul251);
    a = xor3(a, b, c);
    d = xor3(d, e, f);
    g = xor3(g, at(6), at(8));
    a = xor3(a, d, _mm512_xor_si512(g, at(15)));
    at(15) = _mm512_xor_si512(a, mul(at(0), kMul148));
  }
}

// 64 blocks in natural layout (four per register) encrypted in place.
KUZ_WIDE_TARGET inline void encrypt64(const uint8_t* keys, const uint8_t* masks, __m512i x[16]) {
  const SboxRegs t = sbox_regs();
  transpose(x);
  for (int i = 0; i < 9; ++i) {
    add_key(x, keys + 16 * i, masks + 16 * i);
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) x[j] = sbox(x[j], t);
    linear(x);
  }
  add_key(x, keys + 144, masks + 144);
  transpose(x);
}

KUZ_WIDE_TARGET inline void load64(const uint8_t* p, __m512i x[16]) {
#pragma GCC unroll 16
  for (int r = 0; r < 16; ++r) x[r] = _mm512_loadu_si512(p + 64 * r);
}

// 64 counter blocks c + k (k = 0..63) in one half, modulo 2^64, into buf.
void counters(const uint8_t c[16], bool left, uint8_t* buf) {
  const int moving = left ? 0 : 8;
  const uint64_t v = load_be64(c + moving);
  for (uint32_t k = 0; k < kLanes; ++k) {
    std::memcpy(buf + 16 * k, c, 16);
    store_be64(buf + 16 * k + moving, v + k);
  }
}

// Each 16-byte block byte-reversed (big-endian block to native integer and back).
KUZ_WIDE_TARGET inline __m512i reverse_blocks(__m512i v) {
  alignas(64) static constexpr auto kRev = [] {
    struct {
      uint8_t b[64];
    } t{};
    for (int i = 0; i < 64; ++i) t.b[i] = static_cast<uint8_t>(15 - (i & 15));
    return t;
  }();
  return _mm512_shuffle_epi8(v, _mm512_load_si512(kRev.b));
}

// Unreduced sums of four-lane products: lo, the two middle terms, hi.
struct Acc4 {
  __m512i lo, mid, hi;
};

KUZ_WIDE_TARGET inline void mul_acc4(Acc4& acc, __m512i h, __m512i d) {
  const __m512i a = reverse_blocks(h), b = reverse_blocks(d);
  acc.lo = _mm512_xor_si512(acc.lo, _mm512_clmulepi64_epi128(a, b, 0x00));
  acc.hi = _mm512_xor_si512(acc.hi, _mm512_clmulepi64_epi128(a, b, 0x11));
  acc.mid = xor3(acc.mid, _mm512_clmulepi64_epi128(a, b, 0x01), _mm512_clmulepi64_epi128(a, b, 0x10));
}

KUZ_WIDE_TARGET inline __m128i fold_lanes(__m512i v) {
  alignas(64) __m128i lane[4];
  _mm512_store_si512(lane, v);
  return _mm_xor_si128(_mm_xor_si128(lane[0], lane[1]), _mm_xor_si128(lane[2], lane[3]));
}

}  // namespace

bool mgm_wide_available() {
  constexpr uint32_t kNeeded = GP_CPU_AVX512_GFNI | GP_CPU_VPCLMUL | GP_CPU_PCLMUL | GP_CPU_SSE41 | GP_CPU_SSSE3;
  static const bool available = (gp_cpu_features() & kNeeded) == kNeeded;
  return available;
}

KUZ_WIDE_ENTRY void kuz_ctr_x8_wide(const KuznMgmContext* ctx, uint8_t y[16], uint8_t* data, uint32_t groups) {
  alignas(64) uint8_t buf[16 * kLanes];
  uint32_t blocks = 8 * groups;
  while (blocks > 0) {
    const uint32_t n = blocks < kLanes ? blocks : kLanes;
    counters(y, false, buf);
    __m512i x[16];
    load64(buf, x);
    encrypt64(ctx->round_keys, ctx->masks, x);
    // n is a multiple of 8: whole registers.
    for (uint32_t r = 0; r < n / 4; ++r) {
      uint8_t* d = data + 64 * r;
      _mm512_storeu_si512(d, _mm512_xor_si512(_mm512_loadu_si512(d), x[r]));
    }
    mgm_counter_add(y, 16, false, n);
    data += 16 * n;
    blocks -= n;
  }
  secure_wipe(buf, sizeof(buf));
}

KUZ_WIDE_ENTRY void kuz_mgm_mac_x8_wide(KuznMgmContext* ctx, uint8_t z[16], const uint8_t* data, uint32_t groups) {
  alignas(64) uint8_t buf[16 * kLanes];
  Acc4 acc{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  uint32_t blocks = 8 * groups;
  while (blocks > 0) {
    const uint32_t n = blocks < kLanes ? blocks : kLanes;
    counters(z, true, buf);
    __m512i h[16];
    load64(buf, h);
    encrypt64(ctx->round_keys, ctx->masks, h);
    for (uint32_t r = 0; r < n / 4; ++r) mul_acc4(acc, h[r], _mm512_loadu_si512(data + 64 * r));
    mgm_counter_add(z, 16, true, n);
    data += 16 * n;
    blocks -= n;
  }
  // The lanes' sums are added before the one reduction: reduction is linear.
  const __m128i lo = fold_lanes(acc.lo), mid = fold_lanes(acc.mid), hi = fold_lanes(acc.hi);
  const Wide p{_mm_xor_si128(lo, _mm_slli_si128(mid, 8)), _mm_xor_si128(hi, _mm_srli_si128(mid, 8))};
  gf128_xor_into(ctx->sum, reduce(p));
  secure_wipe(buf, sizeof(buf));
}

// One whole message as a stream of jobs for 64-block batches: nc keystream blocks E(Y1 + k) and nh
// multiplier blocks E(Z1 + k) for the associated data, the text and the length block. Encryption puts
// the keystream first, so a text block is encrypted in the batch of its keystream or earlier than the
// H that multiplies it; decryption puts the multipliers first and leaves the text untouched until the
// tag has matched. Keystream and multipliers stay in registers.
KUZ_WIDE_ENTRY int kuz_mgm_once_wide(const uint8_t* keys, const uint8_t* masks, const uint8_t* nonce,
                                     uint32_t nonce_length, const uint8_t* aad, uint32_t aad_length, uint8_t* data,
                                     uint32_t data_length, uint8_t* tag_out, const uint8_t* expected,
                                     uint32_t tag_length) {
  if (masks == nullptr) masks = kuz_zero_mask;
  const bool decrypt = expected != nullptr;
  alignas(64) uint8_t buf[16 * kLanes];
  uint8_t both[320];
  std::memcpy(both, keys, 160);
  std::memcpy(both + 160, masks, 160);
  uint8_t y[16], z[16];
  {
    const uint32_t len = nonce_length < 16 ? nonce_length : 16;
    uint8_t start[32] = {};
    std::memcpy(start + (16 - len), nonce, len);
    start[0] &= 0x7F;
    std::memcpy(start + 16, start, 16);
    start[16] |= 0x80;
    kuz_vec_encrypt_blocks(start, 2, both);
    std::memcpy(y, start, 16);
    std::memcpy(z, start + 16, 16);
    secure_wipe(start, sizeof(start));
  }
  const uint64_t y_right = load_be64(y + 8), z_left = load_be64(z);
  alignas(16) uint8_t lengths[16];
  store_be64(lengths, 8 * uint64_t{aad_length});
  store_be64(lengths + 8, 8 * uint64_t{data_length});
  const int64_t nc = (int64_t{data_length} + 15) / 16, na = (int64_t{aad_length} + 15) / 16, nh = na + nc + 1;
  const int64_t total = nc + nh;
  // First job of each kind in the stream.
  const int64_t ctr_first = decrypt ? nh : 0, h_first = decrypt ? 0 : nc;
  const __m128i length_block = _mm_load_si128(reinterpret_cast<const __m128i*>(lengths));
  alignas(16) uint8_t sum[16] = {};
  Acc4 acc{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  int result = 0;
  for (int64_t first = 0; first < total; first += kLanes) {
    const int64_t n = total - first < kLanes ? total - first : kLanes;
    // Lanes past the last job are encrypted too but never used.
    if (n < kLanes) std::memset(buf + 16 * n, 0, static_cast<size_t>(16 * (kLanes - n)));
    for (int64_t k = 0; k < n; ++k) {
      const int64_t job = first + k;
      uint8_t* c = buf + 16 * k;
      if (job >= ctr_first && job - ctr_first < nc) {
        std::memcpy(c, y, 8);
        store_be64(c + 8, y_right + static_cast<uint64_t>(job - ctr_first));
      } else {
        store_be64(c, z_left + static_cast<uint64_t>(job - h_first));
        std::memcpy(c + 8, z + 8, 8);
      }
    }
    __m512i x[16];
    load64(buf, x);
    encrypt64(keys, masks, x);
    // Encryption: keystream lanes first (they precede every multiplier lane).
    if (!decrypt && first < nc) {
#pragma GCC unroll 16
      for (int r = 0; r < 16; ++r) window_xor(data, 16 * (first + 4 * r - ctr_first), data_length, x[r]);
    }
    if (first + n > h_first && first < h_first + nh) {
      // The message blocks of the multiplier lanes, zero-padded; other lanes multiply zero.
      const int64_t length_lane = h_first + na + nc - first;
#pragma GCC unroll 16
      for (int r = 0; r < 16; ++r) {
        const int64_t m = first + 4 * r - h_first;  // message block of the register's first lane
        __m512i v =
            _mm512_or_si512(window_load(aad, 16 * m, aad_length), window_load(data, 16 * (m - na), data_length));
        if (length_lane >= 4 * r && length_lane < 4 * r + 4)
          v = _mm512_mask_broadcast_i32x4(v, static_cast<__mmask16>(0xF << (4 * (length_lane - 4 * r))), length_block);
        mul_acc4(acc, x[r], v);
      }
    }
    if (first + n >= h_first + nh && first < h_first + nh) {
      const __m128i lo = fold_lanes(acc.lo), mid = fold_lanes(acc.mid), hi = fold_lanes(acc.hi);
      gf128_xor_into(sum,
                     reduce({_mm_xor_si128(lo, _mm_slli_si128(mid, 8)), _mm_xor_si128(hi, _mm_srli_si128(mid, 8))}));
      kuz_vec_encrypt_blocks(sum, 1, both);
      if (decrypt) {
        if (!equal_ct(sum, expected, tag_length)) {
          result = 1;
          break;
        }
      } else {
        if (tag_length > 0) std::memcpy(tag_out, sum, tag_length);
      }
    }
    // Decryption: keystream lanes only once the tag has matched (they follow every multiplier lane).
    if (decrypt && first + n > ctr_first) {
#pragma GCC unroll 16
      for (int r = 0; r < 16; ++r) window_xor(data, 16 * (first + 4 * r - ctr_first), data_length, x[r]);
    }
  }
  secure_wipe(buf, sizeof(buf));
  secure_wipe(both, sizeof(both));
  secure_wipe(sum, sizeof(sum));
  secure_wipe(y, sizeof(y));
  secure_wipe(z, sizeof(z));
  return result;
}

#else

bool mgm_wide_available() { return false; }
void kuz_ctr_x8_wide(const KuznMgmContext*, uint8_t*, uint8_t*, uint32_t) {}
void kuz_mgm_mac_x8_wide(KuznMgmContext*, uint8_t*, const uint8_t*, uint32_t) {}
int kuz_mgm_once_wide(const uint8_t*, const uint8_t*, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint8_t*,
                      uint32_t, uint8_t*, const uint8_t*, uint32_t) {
  return 2;
}

#endif
