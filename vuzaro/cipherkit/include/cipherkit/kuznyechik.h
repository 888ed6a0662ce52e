// Kuznyechik (GOST R 34.12-2015, 128-bit block). Blocks are byte strings in the order the standard
// prints them (byte 0 is a15). Round keys K1..K10 are held as Ki XOR Mi with a 160-byte mask beside them.
#pragma once
#include <cipherkit/export.h>

#include <cstdint>

// Tables of the cipher (constant data built at compile time).
struct KuznyechikTables {
  uint8_t pi[256];
  uint8_t pi_inv[256];
  uint8_t linear_vector[16];
  uint8_t ls[16][256][16];    // ls[i][b] = L(pi(b) at byte i, zeros elsewhere)
  uint8_t mul[256][256];      // products in GF(2^8) modulo x^8 + x^7 + x^6 + x + 1
  uint8_t mul_const[8][256];  // products by 148, 32, 133, 16, 194, 192, 1, 251
  uint8_t exp[256];           // powers of the generator 2 (exp[255] = exp[0])
  uint8_t log[256];           // log[0] unused
  uint8_t l_matrix[16][16];   // row k = L of the block with 1 at byte k
};
extern CIPHERKIT_API const KuznyechikTables kuz_tables;
// Mask of zeros for callers that work on plain round keys.
extern CIPHERKIT_API const uint8_t kuz_zero_mask[160];

CIPHERKIT_API void kuz_ls(const uint8_t in[16], uint8_t out[16]);
CIPHERKIT_API void kuz_linear(const uint8_t in[16], uint8_t out[16]);
CIPHERKIT_API void kuz_linear_inverse(const uint8_t in[16], uint8_t out[16]);

// Master key words: word i = bytes 4i..4i+3 of the key read little-endian, plus key mask word i.
CIPHERKIT_API void kuz_key_schedule(const uint32_t key[8], const uint32_t key_mask[8], uint8_t round_keys[160],
                                    const uint8_t round_key_mask[160]);
CIPHERKIT_API void kuz_expand_key(const uint32_t key[8], uint8_t round_keys[160]);

CIPHERKIT_API void kuz_encrypt_block(const uint8_t in[16], uint8_t out[16], const uint8_t round_keys[160],
                                     const uint8_t round_key_mask[160]);
CIPHERKIT_API void kuz_ecb_encrypt(const uint8_t round_keys[160], const uint8_t round_key_mask[160], const uint8_t* in,
                                   uint8_t* out, uint32_t n);
CIPHERKIT_API void kuz_ecb_decrypt(const uint8_t round_keys[160], const uint8_t round_key_mask[160], const uint8_t* in,
                                   uint8_t* out, uint32_t n);
