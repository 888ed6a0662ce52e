// Magma: the table-driven block functions on masked keys, and a nibble-by-nibble reference block that
// shares no table with them (the self-tests check one against the other).
#include <cipherkit/magma.h>

#include "bytes.h"
#include "gost89_round.h"

using cipherkit::load_be32;
using cipherkit::store_be32;

constexpr uint8_t magma_pi_table[8][16] = {
    {12, 4, 6, 2, 10, 5, 11, 9, 14, 8, 13, 7, 0, 3, 15, 1}, {6, 8, 2, 3, 9, 10, 5, 12, 1, 14, 4, 7, 11, 13, 0, 15},
    {11, 3, 5, 8, 2, 15, 10, 13, 14, 1, 7, 4, 12, 9, 6, 0}, {12, 8, 2, 1, 13, 4, 15, 6, 7, 0, 10, 5, 3, 14, 9, 11},
    {7, 15, 5, 10, 8, 1, 6, 13, 0, 9, 3, 14, 11, 4, 2, 12}, {5, 13, 15, 6, 9, 2, 12, 10, 11, 7, 8, 1, 4, 3, 14, 0},
    {8, 14, 2, 5, 6, 9, 1, 12, 15, 4, 11, 0, 13, 10, 3, 7}, {1, 7, 14, 13, 0, 5, 8, 3, 4, 15, 10, 6, 9, 12, 11, 2},
};

constexpr uint8_t magma_encrypt_key_order[32] = {0, 4, 8, 12, 16, 20, 24, 28, 0,  4,  8,  12, 16, 20, 24, 28,
                                                 0, 4, 8, 12, 16, 20, 24, 28, 28, 24, 20, 16, 12, 8,  4,  0};

namespace {

struct Rows {
  uint8_t r[8][16];
};

// The stored form of a parameter set has K8 (pi'7) first.
constexpr Rows rows_k8_first() {
  Rows rows{};
  for (int r = 0; r < 8; ++r)
    for (int i = 0; i < 16; ++i) rows.r[r][i] = magma_pi_table[7 - r][i];
  return rows;
}

constexpr Rows kMagmaRows = rows_k8_first();

uint32_t g_ref(uint32_t k, uint32_t a) {
  const uint32_t x = k + a;
  uint32_t t = 0;
  for (int j = 0; j < 8; ++j) t |= uint32_t(magma_pi_table[j][(x >> (4 * j)) & 15]) << (4 * j);
  return cipherkit::rotl32(t, 11);
}

constexpr int enc_index(int round) { return round < 24 ? round % 8 : 7 - round % 8; }
constexpr int dec_index(int round) { return round < 8 ? round : 7 - round % 8; }

template <typename Order>
void magma_rounds(const uint32_t key[8], const uint32_t mask[8], Order order, const uint8_t in[8], uint8_t out[8]) {
  uint32_t a1 = load_be32(in);
  uint32_t a0 = load_be32(in + 4);
  for (int r = 0; r < 32; r += 2) {
    a1 ^= cipherkit::gost89_f(&magma_sbox_table, a0 + (key[order(r)] - mask[order(r)]));
    a0 ^= cipherkit::gost89_f(&magma_sbox_table, a1 + (key[order(r + 1)] - mask[order(r + 1)]));
  }
  // The alternating registers end with the last round's output in a0: that is the left half.
  store_be32(out, a0);
  store_be32(out + 4, a1);
}

}  // namespace

constexpr Gost89SboxTable magma_sbox_table = cipherkit::gost89_expand(kMagmaRows.r);

void magma_block_ref(const uint8_t in[8], uint8_t out[8], const uint8_t key[32], const uint8_t order[32]) {
  uint32_t a1 = load_be32(in);
  uint32_t a0 = load_be32(in + 4);
  for (int i = 0; i < 31; ++i) {
    const uint32_t t = g_ref(load_be32(key + order[i]), a0) ^ a1;
    a1 = a0;
    a0 = t;
  }
  a1 ^= g_ref(load_be32(key + order[31]), a0);
  store_be32(out, a1);
  store_be32(out + 4, a0);
}

void magma_encrypt_block(const uint32_t key[8], const uint32_t mask[8], const uint8_t in[8], uint8_t out[8]) {
  magma_rounds(key, mask, enc_index, in, out);
}

void magma_decrypt_block(const uint32_t key[8], const uint32_t mask[8], const uint8_t in[8], uint8_t out[8]) {
  magma_rounds(key, mask, dec_index, in, out);
}

void magma_ecb_encrypt(const uint32_t key[8], const uint32_t mask[8], const uint8_t* in, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) magma_encrypt_block(key, mask, in + 8 * i, out + 8 * i);
}

void magma_ecb_decrypt(const uint32_t key[8], const uint32_t mask[8], const uint8_t* in, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) magma_decrypt_block(key, mask, in + 8 * i, out + 8 * i);
}
