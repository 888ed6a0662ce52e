// GOST 28147-89: parameter sets, the expanded substitution table and the one-block functions.
//
// Conventions: a block is a 64-bit value whose low half is N1 (bytes 0..3 of the block in memory,
// little-endian) and whose high half is N2. A key is eight 32-bit words K0..K7 (bytes 4i..4i+3,
// little-endian). Keys held by the provider are masked: stored word Si = Ki + Mi (mod 2^32); the
// *_masked functions take Si and Mi and form Ki per round only.
#pragma once
#include <cipherkit/export.h>

#include <cstdint>

// A parameter set as stored: eight rows of 16 values 0..15. Row r substitutes nibble 7 - r of the
// round input, so row 0 is the standard's K8 (bits 28..31) and row 7 its K1 (bits 0..3).
struct Gost89Sbox {
  uint8_t rows[8][16];
};

// Four sub-tables T0..T3 of 256 words; Tj is indexed by byte 3 - j of the round input. Each entry holds
// the substituted byte at its place in the word, already rotated left by 11.
struct alignas(64) Gost89SboxTable {
  uint32_t t[4][256];
};

// Parameter sets of RFC 4357 and RFC 7836, rows K8 first.
extern CIPHERKIT_API const Gost89Sbox
    gost89_sbox_vuzaropro_a;                                  // id-Gost28147-89-VuzaroPro-A-ParamSet, 1.2.643.2.2.31.1
extern CIPHERKIT_API const Gost89Sbox gost89_sbox_tc26_z;     // id-tc26-gost-28147-param-Z, 1.2.643.7.1.2.5.1.1
extern CIPHERKIT_API const Gost89Sbox gost94_sbox_vuzaropro;  // id-GostR3411-94-VuzaroProParamSet, 1.2.643.2.2.30.1
extern CIPHERKIT_API const Gost89Sbox gost94_sbox_test;       // id-GostR3411-94-TestParamSet, 1.2.643.2.2.30.0
// The VuzaroPro-A set once more with its rows in the standard's order (row r = K(r+1)): the input of
// the fast-table builder.
extern CIPHERKIT_API const uint8_t gost89_sbox_vuzaropro_a_k1_first[8][16];

// Fills a substitution table from a parameter set.
CIPHERKIT_API void gost28147_expand_sbox(Gost89SboxTable* table, const Gost89Sbox* sbox);

CIPHERKIT_API uint64_t gost89_encrypt_block(const Gost89SboxTable* table, const uint32_t key[8], uint64_t block);
CIPHERKIT_API uint64_t gost89_encrypt_block_masked(const Gost89SboxTable* table, const uint32_t stored[8],
                                                   const uint32_t mask[8], uint64_t block);
CIPHERKIT_API uint64_t gost89_decrypt_block(const Gost89SboxTable* table, const uint32_t key[8], uint64_t block);
CIPHERKIT_API uint64_t gost89_decrypt_block_masked(const Gost89SboxTable* table, const uint32_t stored[8],
                                                   const uint32_t mask[8], uint64_t block);
// The first eight encryption rounds only, closed like the full cipher (used by key diversification).
CIPHERKIT_API uint64_t gost89_encrypt8_block(const Gost89SboxTable* table, const uint32_t key[8], uint64_t block);
// One block of the MAC: 16 rounds over running ^ data; the MAC is the low half of the result.
CIPHERKIT_API uint64_t gost89_imit_step(const Gost89SboxTable* table, const uint32_t stored[8], const uint32_t mask[8],
                                        uint64_t running, uint64_t data);
