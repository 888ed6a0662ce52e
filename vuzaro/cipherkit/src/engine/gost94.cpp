// GOST R 34.11-94: the step function (key generation, four GOST 28147-89 encryptions, the psi shuffle)
// and the incremental context.
#include <cipherkit/gost94.h>

#include <cipherkit/code_level.h>
#include <cipherkit/gost89_modes.h>

#include <cstring>
#include <utility>

#include "bytes.h"
#include "gost89_round.h"

namespace {

// C_3 of the standard in this byte order; C_2 and C_4 are zero.
constexpr uint8_t kC3[32] = {0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xFF,
                             0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00,
                             0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF};

// Key from W: key byte i + 4k = W byte 8i + k.
void transform_p(const uint8_t w[32], uint32_t key[8]) {
  uint8_t k[32];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) k[i + 4 * j] = w[8 * i + j];
  for (int i = 0; i < 8; ++i) key[i] = cipherkit::load_le32(k + 4 * i);
  cipherkit::secure_wipe(k, sizeof(k));
}

// psi: every byte moves down by two; bytes 30 and 31 receive y1 ^ y2 ^ y3 ^ y4 ^ y13 ^ y16.
void psi(uint8_t y[32]) {
  const uint8_t lo = y[0] ^ y[2] ^ y[4] ^ y[6] ^ y[24] ^ y[30];
  const uint8_t hi = y[1] ^ y[3] ^ y[5] ^ y[7] ^ y[25] ^ y[31];
  std::memmove(y, y + 2, 30);
  y[30] = lo;
  y[31] = hi;
}

void add256(uint8_t sum[32], const uint8_t m[32]) {
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    carry += unsigned(sum[i]) + m[i];
    sum[i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
}

// ---- Table-driven step (code levels above 0) --------------------------------------------------------
// The same function on 64-bit words: A moves whole sub-blocks, the key transform P is a byte transpose,
// the encryptions run on the expanded S-box tables (S-box and rotation folded into four 32-bit tables),
// and the 74 psi shuffles collapse into one linear map, psi^61(H) ^ psi^62(M) ^ psi^74(S), whose XOR
// pattern is worked out at compile time.

// psi^k on the sixteen 16-bit words: row i is the set of input words XORed into output word i.
struct PsiMap {
  uint16_t row[16];
};

constexpr PsiMap psi_power(int k) {
  PsiMap m{};
  for (int i = 0; i < 16; ++i) m.row[i] = static_cast<uint16_t>(1u << i);
  for (int s = 0; s < k; ++s) {
    PsiMap next{};
    for (int i = 0; i < 15; ++i) next.row[i] = m.row[i + 1];
    next.row[15] = static_cast<uint16_t>(m.row[0] ^ m.row[1] ^ m.row[2] ^ m.row[3] ^ m.row[12] ^ m.row[15]);
    m = next;
  }
  return m;
}

constexpr PsiMap kPsi61 = psi_power(61);
constexpr PsiMap kPsi62 = psi_power(62);
constexpr PsiMap kPsi74 = psi_power(74);

// XOR of the words of w named by Mask.
template <uint16_t Mask, int J = 0>
inline __attribute__((always_inline)) uint16_t select_xor(const uint16_t* w) {
  if constexpr (J == 16)
    return 0;
  else if constexpr (((Mask >> J) & 1) != 0)
    return static_cast<uint16_t>(w[J] ^ select_xor<Mask, J + 1>(w));
  else
    return select_xor<Mask, J + 1>(w);
}

template <size_t... I>
inline void mix(uint16_t* out, const uint16_t* h, const uint16_t* m, const uint16_t* s, std::index_sequence<I...>) {
  ((out[I] = static_cast<uint16_t>(select_xor<kPsi61.row[I]>(h) ^ select_xor<kPsi62.row[I]>(m) ^
                                   select_xor<kPsi74.row[I]>(s))),
   ...);
}

constexpr uint64_t c3_word(int i) {
  uint64_t v = 0;
  for (int b = 7; b >= 0; --b) v = v << 8 | kC3[8 * i + b];
  return v;
}

// P on words: byte i of key word k is byte k of sub-block i.
inline void key_from_words(const uint64_t w[4], uint32_t key[8]) {
  for (int k = 0; k < 8; ++k)
    key[k] = static_cast<uint32_t>((w[0] >> (8 * k)) & 0xFF) | static_cast<uint32_t>((w[1] >> (8 * k)) & 0xFF) << 8 |
             static_cast<uint32_t>((w[2] >> (8 * k)) & 0xFF) << 16 |
             static_cast<uint32_t>((w[3] >> (8 * k)) & 0xFF) << 24;
}

// A on words: (w0, w1, w2, w3) -> (w1, w2, w3, w0 ^ w1).
inline void transform_a_words(uint64_t w[4]) {
  const uint64_t w0 = w[0];
  w[0] = w[1];
  w[1] = w[2];
  w[2] = w[3];
  w[3] = w0 ^ w[0];
}

// The four encryptions of a step are independent: run round by round side by side, so that their table
// lookups overlap instead of waiting on one chain.
inline void encrypt4(const Gost89SboxTable* t, const uint32_t key[4][8], const uint64_t in[4], uint64_t out[4]) {
  uint32_t n1[4], n2[4];
  for (int b = 0; b < 4; ++b) {
    n1[b] = static_cast<uint32_t>(in[b]);
    n2[b] = static_cast<uint32_t>(in[b] >> 32);
  }
  auto pair = [&](int ka, int kb) {
    for (int b = 0; b < 4; ++b) n2[b] ^= cipherkit::gost89_f(t, n1[b] + key[b][ka]);
    for (int b = 0; b < 4; ++b) n1[b] ^= cipherkit::gost89_f(t, n2[b] + key[b][kb]);
  };
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 8; k += 2) pair(k, k + 1);
  for (int k = 7; k > 0; k -= 2) pair(k, k - 1);
  for (int b = 0; b < 4; ++b) out[b] = uint64_t(n1[b]) << 32 | n2[b];
}

struct StepState {
  uint64_t u[4], v[4], w[4], s[4];
  uint32_t key[4][8];
};

void step_words(const Gost89SboxTable* table, uint8_t h[32], const uint8_t m[32]) {
  StepState st;
  uint64_t hw[4];
  std::memcpy(hw, h, 32);
  std::memcpy(st.u, h, 32);
  std::memcpy(st.v, m, 32);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      transform_a_words(st.u);
      if (i == 2)
        for (int j = 0; j < 4; ++j) st.u[j] ^= c3_word(j);
      transform_a_words(st.v);
      transform_a_words(st.v);
    }
    for (int j = 0; j < 4; ++j) st.w[j] = st.u[j] ^ st.v[j];
    key_from_words(st.w, st.key[i]);
  }
  encrypt4(table, st.key, hw, st.s);
  uint16_t hv[16], mv[16], sv[16], out[16];
  std::memcpy(hv, h, 32);
  std::memcpy(mv, m, 32);
  std::memcpy(sv, st.s, 32);
  mix(out, hv, mv, sv, std::make_index_sequence<16>{});
  std::memcpy(h, out, 32);
  cipherkit::secure_wipe(&st, sizeof(st));
  cipherkit::secure_wipe(sv, sizeof(sv));
}

void add256_words(uint8_t sum[32], const uint8_t m[32]) {
  uint64_t a[4], b[4];
  std::memcpy(a, sum, 32);
  std::memcpy(b, m, 32);
  unsigned __int128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += static_cast<unsigned __int128>(a[i]) + b[i];
    a[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  std::memcpy(sum, a, 32);
}

void step_reference(const Gost89SboxTable* table, uint8_t h[32], const uint8_t m[32]);

void absorb_block(Gost94Context* ctx, const uint8_t* m, bool words) {
  if (words) {
    step_words(ctx->table, ctx->h, m);
    add256_words(ctx->sigma, m);
  } else {
    step_reference(ctx->table, ctx->h, m);
    add256(ctx->sigma, m);
  }
  ctx->byte_count += 32;
}

}  // namespace

void gost94_transform_a(const uint8_t y[32], uint8_t out[32]) {
  uint8_t t[32];
  std::memcpy(t, y + 8, 24);
  for (int i = 0; i < 8; ++i) t[24 + i] = y[i] ^ y[8 + i];
  std::memcpy(out, t, 32);
}

void gost94_step(const Gost89SboxTable* table, uint8_t h[32], const uint8_t m[32]) {
  if (gp_code_level() != 0)
    step_words(table, h, m);
  else
    step_reference(table, h, m);
}

namespace {

// The step as the standard writes it, on bytes (code level 0).
void step_reference(const Gost89SboxTable* table, uint8_t h[32], const uint8_t m[32]) {
  uint8_t u[32], v[32], w[32], s[32];
  uint32_t key[8];
  std::memcpy(u, h, 32);
  std::memcpy(v, m, 32);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      gost94_transform_a(u, u);
      if (i == 2)
        for (int j = 0; j < 32; ++j) u[j] ^= kC3[j];
      gost94_transform_a(v, v);
      gost94_transform_a(v, v);
    }
    for (int j = 0; j < 32; ++j) w[j] = u[j] ^ v[j];
    transform_p(w, key);
    gost89_ecb_encrypt(table, key, h + 8 * i, s + 8 * i, 1);
  }
  // H = psi^61(H ^ psi(M ^ psi^12(S))).
  for (int i = 0; i < 12; ++i) psi(s);
  for (int j = 0; j < 32; ++j) s[j] ^= m[j];
  psi(s);
  for (int j = 0; j < 32; ++j) s[j] ^= h[j];
  for (int i = 0; i < 61; ++i) psi(s);
  std::memcpy(h, s, 32);
  cipherkit::secure_wipe(key, sizeof(key));
  cipherkit::secure_wipe(u, sizeof(u));
  cipherkit::secure_wipe(v, sizeof(v));
  cipherkit::secure_wipe(w, sizeof(w));
  cipherkit::secure_wipe(s, sizeof(s));
}

}  // namespace

void gost94_init(Gost94Context* ctx, const Gost89SboxTable* table) {
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->table = table;
}

void gost94_reset(Gost94Context* ctx) {
  ctx->byte_count = 0;
  ctx->pending_count = 0;
  cipherkit::secure_wipe(ctx->h, sizeof(ctx->h));
  cipherkit::secure_wipe(ctx->sigma, sizeof(ctx->sigma));
  cipherkit::secure_wipe(ctx->pending, sizeof(ctx->pending));
}

void gost94_update(Gost94Context* ctx, const void* data_in, uint64_t length) {
  if (length == 0) return;
  const uint8_t* data = static_cast<const uint8_t*>(data_in);
  const bool words = gp_code_level() != 0;
  if (ctx->pending_count > 0) {
    const uint64_t take = length < 32 - ctx->pending_count ? length : 32 - ctx->pending_count;
    std::memcpy(ctx->pending + ctx->pending_count, data, take);
    ctx->pending_count += static_cast<uint32_t>(take);
    data += take;
    length -= take;
    if (ctx->pending_count < 32) return;
    absorb_block(ctx, ctx->pending, words);
    ctx->pending_count = 0;
  }
  for (; length >= 32; data += 32, length -= 32) absorb_block(ctx, data, words);
  if (length > 0) std::memcpy(ctx->pending, data, length);
  ctx->pending_count = static_cast<uint32_t>(length);
}

void gost94_final(const Gost94Context* ctx, uint8_t digest[32]) {
  uint8_t h[32], sigma[32], block[32] = {};
  std::memcpy(h, ctx->h, 32);
  std::memcpy(sigma, ctx->sigma, 32);
  const uint32_t t = ctx->pending_count;
  if (t > 0) {
    std::memcpy(block, ctx->pending, t);
    gost94_step(ctx->table, h, block);
    add256(sigma, block);
  }
  uint8_t bits[32] = {};
  const uint64_t total = ctx->byte_count + t;
  // The bit length as a 256-bit number: 8 * total may exceed 64 bits.
  cipherkit::store_le64(bits, total << 3);
  bits[8] = static_cast<uint8_t>(total >> 61);
  gost94_step(ctx->table, h, bits);
  gost94_step(ctx->table, h, sigma);
  std::memcpy(digest, h, 32);
  cipherkit::secure_wipe(h, sizeof(h));
  cipherkit::secure_wipe(sigma, sizeof(sigma));
  cipherkit::secure_wipe(block, sizeof(block));
}

void gost94_release(Gost94Context*) {}
