// Magma (GOST R 34.12-2015, 64-bit block). Blocks and keys are byte strings in the order the standard
// prints them. Masked key words: word i = K(i+1) (bytes 4i..4i+3 read big-endian) + mask word i mod 2^32.
#pragma once
#include <cipherkit/export.h>

#include <cstdint>

#include <cipherkit/gost89.h>

// Row j is the substitution pi'j of the standard and replaces nibble j (0 = least significant); the
// values of id-tc26-gost-28147-param-Z.
extern CIPHERKIT_API const uint8_t magma_pi_table[8][16];
// Byte offsets of the key words used in rounds 1..32 of the encryption: K1..K8 three times, then K8..K1.
extern CIPHERKIT_API const uint8_t magma_encrypt_key_order[32];
// The param-Z substitution table in the expanded form of gost89.h.
extern CIPHERKIT_API const Gost89SboxTable magma_sbox_table;

// One block computed nibble by nibble in the standard's conventions, with the round-key order given as a
// table of byte offsets 0..28 into the key (not checked). Output may be the input buffer.
CIPHERKIT_API void magma_block_ref(const uint8_t in[8], uint8_t out[8], const uint8_t key[32], const uint8_t order[32]);

CIPHERKIT_API void magma_encrypt_block(const uint32_t key[8], const uint32_t mask[8], const uint8_t in[8],
                                       uint8_t out[8]);
CIPHERKIT_API void magma_decrypt_block(const uint32_t key[8], const uint32_t mask[8], const uint8_t in[8],
                                       uint8_t out[8]);
CIPHERKIT_API void magma_ecb_encrypt(const uint32_t key[8], const uint32_t mask[8], const uint8_t* in, uint8_t* out,
                                     uint32_t n);
CIPHERKIT_API void magma_ecb_decrypt(const uint32_t key[8], const uint32_t mask[8], const uint8_t* in, uint8_t* out,
                                     uint32_t n);
