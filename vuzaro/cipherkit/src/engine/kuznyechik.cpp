// Kuznyechik reference code: LS by sixteen lookup tables, decryption by the byte-serial inverse of L.
#include <cipherkit/kuznyechik.h>

#include <cstring>

#include "bytes.h"
#include "gost_pi.h"

namespace {

constexpr const uint8_t (&kPi)[256] = cipherkit::kGostPi;

constexpr uint8_t kLinearVector[16] = {148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1};

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0xC3 : 0));  // x^8 = x^7 + x^6 + x + 1
    b >>= 1;
  }
  return r;
}

// One step of R in byte-string order: the new byte enters at byte 0, the others move towards byte 15.
constexpr void r_step(uint8_t s[16]) {
  uint8_t l = 0;
  for (int j = 0; j < 16; ++j) l ^= gf_mul(kLinearVector[j], s[j]);
  for (int j = 15; j > 0; --j) s[j] = s[j - 1];
  s[0] = l;
}

constexpr KuznyechikTables make_tables() {
  KuznyechikTables t{};
  for (int i = 0; i < 256; ++i) {
    t.pi[i] = kPi[i];
    t.pi_inv[kPi[i]] = static_cast<uint8_t>(i);
  }
  for (int i = 0; i < 16; ++i) t.linear_vector[i] = kLinearVector[i];
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) t.mul[a][b] = gf_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
  for (int c = 0; c < 8; ++c)
    for (int b = 0; b < 256; ++b) t.mul_const[c][b] = t.mul[kLinearVector[c]][b];
  uint8_t p = 1;
  for (int i = 0; i < 256; ++i) {
    t.exp[i] = p;
    if (i < 255) t.log[p] = static_cast<uint8_t>(i);
    p = gf_mul(p, 2);
  }
  for (int k = 0; k < 16; ++k) {
    uint8_t s[16] = {};
    s[k] = 1;
    for (int r = 0; r < 16; ++r) r_step(s);
    for (int j = 0; j < 16; ++j) t.l_matrix[k][j] = s[j];
  }
  // L is linear: the image of pi(b) at byte i is pi(b) times row i of the matrix.
  for (int i = 0; i < 16; ++i)
    for (int b = 0; b < 256; ++b)
      for (int j = 0; j < 16; ++j) t.ls[i][b][j] = t.mul[kPi[b]][t.l_matrix[i][j]];
  return t;
}

inline void xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
  for (int j = 0; j < 16; ++j) dst[j] = a[j] ^ b[j];
}

}  // namespace

constexpr KuznyechikTables kuz_tables = make_tables();
constexpr uint8_t kuz_zero_mask[160] = {};

void kuz_ls(const uint8_t in[16], uint8_t out[16]) {
  uint64_t lo = 0, hi = 0;
  for (int i = 0; i < 16; ++i) {
    uint64_t a, b;
    std::memcpy(&a, kuz_tables.ls[i][in[i]], 8);
    std::memcpy(&b, kuz_tables.ls[i][in[i]] + 8, 8);
    lo ^= a;
    hi ^= b;
  }
  std::memcpy(out, &lo, 8);
  std::memcpy(out + 8, &hi, 8);
}

void kuz_linear(const uint8_t in[16], uint8_t out[16]) {
  uint8_t s[16];
  std::memcpy(s, in, 16);
  for (int r = 0; r < 16; ++r) {
    // l = sum of vector[j] * s[j]; the vector holds only eight distinct constants, one table each.
    static constexpr int kConstIndex[16] = {0, 1, 2, 3, 4, 5, 6, 7, 6, 5, 4, 3, 2, 1, 0, 6};
    uint8_t l = 0;
    for (int j = 0; j < 16; ++j) l ^= kuz_tables.mul_const[kConstIndex[j]][s[j]];
    std::memmove(s + 1, s, 15);
    s[0] = l;
  }
  std::memcpy(out, s, 16);
}

void kuz_linear_inverse(const uint8_t in[16], uint8_t out[16]) {
  uint8_t s[16];
  std::memcpy(s, in, 16);
  for (int r = 0; r < 16; ++r) {
    const uint8_t first = s[0];
    std::memmove(s, s + 1, 15);
    s[15] = first;
    uint8_t l = 0;
    for (int j = 0; j < 16; ++j) l ^= kuz_tables.mul[kuz_tables.linear_vector[j]][s[j]];
    s[15] = l;
  }
  std::memcpy(out, s, 16);
}

void kuz_key_schedule(const uint32_t key[8], const uint32_t key_mask[8], uint8_t round_keys[160],
                      const uint8_t round_key_mask[160]) {
  for (int i = 0; i < 8; ++i) cipherkit::store_le32(round_keys + 4 * i, key[i] - key_mask[i]);
  uint8_t a1[16], a0[16], c[16], t[16];
  for (int j = 0; j < 4; ++j) {
    std::memcpy(a1, round_keys + 32 * j, 16);
    std::memcpy(a0, round_keys + 32 * j + 16, 16);
    for (int i = 1; i <= 8; ++i) {
      uint8_t v[16] = {};
      v[15] = static_cast<uint8_t>(8 * j + i);
      kuz_linear(v, c);
      xor16(t, c, a1);
      kuz_ls(t, t);
      xor16(t, t, a0);
      std::memcpy(a0, a1, 16);
      std::memcpy(a1, t, 16);
    }
    std::memcpy(round_keys + 32 * j + 32, a1, 16);
    std::memcpy(round_keys + 32 * j + 48, a0, 16);
  }
  for (int i = 0; i < 160; ++i) round_keys[i] ^= round_key_mask[i];
  cipherkit::secure_wipe(a1, sizeof(a1));
  cipherkit::secure_wipe(a0, sizeof(a0));
  cipherkit::secure_wipe(t, sizeof(t));
}

void kuz_expand_key(const uint32_t key[8], uint8_t round_keys[160]) {
  static const uint32_t kZero[8] = {};
  kuz_key_schedule(key, kZero, round_keys, kuz_zero_mask);
}

void kuz_encrypt_block(const uint8_t in[16], uint8_t out[16], const uint8_t round_keys[160],
                       const uint8_t round_key_mask[160]) {
  uint8_t s[16];
  std::memcpy(s, in, 16);
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 16; ++j) s[j] ^= round_keys[16 * i + j] ^ round_key_mask[16 * i + j];
    kuz_ls(s, s);
  }
  for (int j = 0; j < 16; ++j) out[j] = s[j] ^ round_keys[144 + j] ^ round_key_mask[144 + j];
}

void kuz_ecb_encrypt(const uint8_t round_keys[160], const uint8_t round_key_mask[160], const uint8_t* in, uint8_t* out,
                     uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) kuz_encrypt_block(in + 16 * i, out + 16 * i, round_keys, round_key_mask);
}

void kuz_ecb_decrypt(const uint8_t round_keys[160], const uint8_t round_key_mask[160], const uint8_t* in, uint8_t* out,
                     uint32_t n) {
  for (uint32_t b = 0; b < n; ++b) {
    uint8_t s[16];
    std::memcpy(s, in + 16 * b, 16);
    for (int i = 9; i >= 1; --i) {
      for (int j = 0; j < 16; ++j) s[j] ^= round_keys[16 * i + j] ^ round_key_mask[16 * i + j];
      kuz_linear_inverse(s, s);
      for (int j = 0; j < 16; ++j) s[j] = kuz_tables.pi_inv[s[j]];
    }
    for (int j = 0; j < 16; ++j) out[16 * b + j] = s[j] ^ round_keys[j] ^ round_key_mask[j];
  }
}
