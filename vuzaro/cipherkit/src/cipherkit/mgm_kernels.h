// The vector MGM engine: its front ends for Kuznyechik and Magma, the level tables they dispatch through
// and the kernels. Kernels check, allocate and report nothing; group counts are at least 1 and buffers
// hold 128 bytes per group. Front ends return 0, kMgmWrongState or kMgmTagTooLong (mgm.h). Blocks,
// counters and field elements are big-endian byte strings; nothing needs alignment.
#pragma once

#include <cstdint>

#include <cipherkit/mgm.h>

// ---- Kuznyechik ------------------------------------------------------------------------------------

// block := E(block); keys is 160 bytes of masked round keys followed by the 160-byte mask.
void kuz_vec_encrypt_block(uint8_t block[16], const uint8_t* keys);
// Any number of blocks in place, up to eight at a time side by side (keys as above).
void kuz_vec_encrypt_blocks(uint8_t* data, uint32_t blocks, const uint8_t* keys);
// 8 x groups blocks in place.
void kuz_encrypt_x8(const uint8_t* round_keys, const uint8_t* masks, uint8_t* data, uint32_t groups);
// data ^= E(Y), E(Y+1), ... (right half, modulo 2^64); Y advanced by 8 per group.
void kuz_ctr_x8(const KuznMgmContext* ctx, uint8_t y[16], uint8_t* data, uint32_t groups);
// sum ^= E(Z+k) (x) block k (left half, modulo 2^64); Z advanced by 8 per group. Needs PCLMULQDQ.
void kuz_mgm_mac_x8(KuznMgmContext* ctx, uint8_t z[16], const uint8_t* data, uint32_t groups);
// acc ^= x (x) y in GF(2^128) modulo x^128 + x^7 + x^2 + x + 1, with PCLMULQDQ.
void mgm_gf128_mul_acc(uint8_t acc[16], const uint8_t x[16], const uint8_t y[16]);
// The same by shift and add (level 1).
void mgm_gf128_mul_acc_bitwise(uint8_t acc[16], const uint8_t x[16], const uint8_t y[16]);

// Level 3 where the processor has AVX-512 (F, BW, VBMI), GFNI and VPCLMULQDQ (mgm_wide_available): 64
// blocks at once in byte-sliced form. Same contracts as the eight-block kernels above.
bool mgm_wide_available();
void kuz_ctr_x8_wide(const KuznMgmContext* ctx, uint8_t y[16], uint8_t* data, uint32_t groups);
void kuz_mgm_mac_x8_wide(KuznMgmContext* ctx, uint8_t z[16], const uint8_t* data, uint32_t groups);
// A whole message in one call, keystream and multipliers sharing the 64-block batches. Without
// expected it encrypts data in place and writes the tag to tag_out; with expected it checks the tag
// first and returns 1 with data untouched on a mismatch, else decrypts in place. 0 on success.
// Arguments are checked by the caller (key present, nonce 1 to 16 bytes, tag at most 16 bytes, buffers
// present for their lengths); a missing mask means zero.
int kuz_mgm_once_wide(const uint8_t* keys, const uint8_t* masks, const uint8_t* nonce, uint32_t nonce_length,
                      const uint8_t* aad, uint32_t aad_length, uint8_t* data, uint32_t data_length, uint8_t* tag_out,
                      const uint8_t* expected, uint32_t tag_length);
// True while level 3 runs the wide kernels.
bool kuz_mgm_wide_installed();

// The one level-selected routine of the Kuznyechik form: absorbing data into the tag.
using KuzMgmAbsorbFn = void (*)(KuznMgmContext* ctx, const uint8_t* data, uint32_t length, int last_piece);
// min(requested, processor level), and 2 for 3 on processors without the wide kernels; 1 to 3 install
// their routines, anything else changes nothing.
int kuz_mgm_select_level(int requested);
void kuz_mgm_auth_update(KuznMgmContext* ctx, const uint8_t* data, uint32_t length, int last_piece);
void kuz_mgm_auth_update_scalar(KuznMgmContext* ctx, const uint8_t* data, uint32_t length, int last_piece);

void kuz_mgm_init(KuznMgmContext* ctx, const uint8_t* round_keys, const uint8_t* masks, const uint8_t* nonce,
                  uint32_t nonce_length);
// length a multiple of 16.
void kuz_mgm_encrypt_blocks(const KuznMgmContext* ctx, uint8_t* buffer, uint32_t length);
void kuz_mgm_crypt(KuznMgmContext* ctx, uint8_t* data, uint32_t length, int last_piece);
uint32_t kuz_mgm_auth_data(KuznMgmContext* ctx, const uint8_t* data, uint32_t length, int last_piece);
uint32_t kuz_mgm_aad_done(KuznMgmContext* ctx);
uint32_t kuz_mgm_crypt_data(KuznMgmContext* ctx, uint8_t* data, uint32_t length, int last_piece);
uint32_t kuz_mgm_final(KuznMgmContext* ctx, uint8_t* tag, uint32_t tag_length);

// ---- Magma -----------------------------------------------------------------------------------------

// 16 x groups blocks in place (SSE).
void magma_encrypt_x16(const uint32_t key_words[8], const uint32_t key_masks[8], uint8_t* data, uint32_t groups);
// One block by table lookups in general registers.
void magma_sse_encrypt_block(uint8_t block[8], const MagmaMgmContext* ctx);
// data ^= E(Y+k) (right half, modulo 2^32); Y advanced by 16 per group (SSE).
void magma_ctr_x16(const MagmaMgmContext* ctx, uint8_t y[8], uint8_t* data, uint32_t groups);
// mac_acc ^= E(Z+k) (x) block k (left half, modulo 2^32); Z advanced by 16 per group. The first two
// entries of h_values serve as scratch. Needs PCLMULQDQ.
void magma_mgm_mac_x16(MagmaMgmContext* ctx, uint8_t z[8], const uint8_t* data, uint32_t groups);
// acc ^= h (x) x in GF(2^64) modulo x^64 + x^4 + x^3 + x + 1.
void mgm_gf64_mul_acc(uint8_t acc[8], const uint8_t h[8], const uint8_t x[8]);
void mgm_gf64_mul_acc_x2(const uint8_t h[16], const uint8_t x[16], uint8_t acc[8]);
void mgm_gf64_mul_acc_bitwise(uint8_t acc[8], const uint8_t h[8], const uint8_t x[8]);

// Level 3 (AVX2 and PCLMULQDQ). Lengths in bytes; whole 8-byte blocks or 128-byte groups are used.
void magma_set_key_avx2(MagmaMgmContext* ctx, const void* key, const void* mask, int words);
void magma_encrypt_x16_avx2(MagmaMgmContext* ctx, uint8_t* data, uint32_t length);
void mgm_gf64_mul_acc_avx2(uint8_t acc[8], const uint8_t h[8], const uint8_t x[8]);
void magma_ctr_x16_avx2(MagmaMgmContext* ctx, uint8_t* data, uint32_t length);
void magma_mgm_mac_x16_avx2(MagmaMgmContext* ctx, const uint8_t* data, uint32_t length);
void magma_refill_h_avx2(MagmaMgmContext* ctx);
void magma_refill_keystream_avx2(MagmaMgmContext* ctx);

// The level table of the Magma form. The front end reads it once per call.
struct MagmaMgmKernels {
  // words != 0: key and mask are eight host-order words; 0: 32 bytes read as big-endian words. No mask
  // means zero.
  void (*set_key)(MagmaMgmContext* ctx, const void* key, const void* mask, int words);
  void (*encrypt_blocks)(MagmaMgmContext* ctx, uint8_t* buffer, uint32_t length);
  void (*mac_update)(MagmaMgmContext* ctx, const uint8_t* data, uint32_t length);
  void (*crypt)(MagmaMgmContext* ctx, uint8_t* data, uint32_t length);
};
const MagmaMgmKernels* magma_mgm_kernels();
// min(requested, processor level); 1..3 install that level's table, anything else changes nothing.
int magma_mgm_select_level(int requested);

// Level 1 and 2 entries.
void magma_mgm_set_key(MagmaMgmContext* ctx, const void* key, const void* mask, int words);
void magma_mgm_encrypt_blocks(MagmaMgmContext* ctx, uint8_t* buffer, uint32_t length);
void magma_mgm_auth_update_scalar(MagmaMgmContext* ctx, const uint8_t* data, uint32_t length);
void magma_mgm_auth_update_pclmul(MagmaMgmContext* ctx, const uint8_t* data, uint32_t length);
void magma_mgm_crypt_sse(MagmaMgmContext* ctx, uint8_t* data, uint32_t length);
// Level 3 with the wide kernels (mgm_wide_available): the one-shot operations as kuz_mgm_once_wide
// does them, key and mask as magma_encrypt_block takes them.
int magma_mgm_once_wide(const uint32_t key[8], const uint32_t mask[8], const uint8_t* nonce, uint32_t nonce_length,
                        const uint8_t* aad, uint32_t aad_length, uint8_t* data, uint32_t data_length, uint8_t* tag_out,
                        const uint8_t* expected, uint32_t tag_length);
// True while level 3 runs the wide kernels.
bool magma_mgm_wide_installed();
// Level 3 entries.
void magma_mgm_auth_update_avx2(MagmaMgmContext* ctx, const uint8_t* data, uint32_t length);
void magma_mgm_crypt_avx2(MagmaMgmContext* ctx, uint8_t* data, uint32_t length);

void magma_mgm_init(MagmaMgmContext* ctx, const uint32_t key[8], const uint32_t mask[8], const uint8_t* nonce,
                    uint32_t nonce_length);
uint32_t magma_mgm_auth_data(MagmaMgmContext* ctx, const uint8_t* data, uint32_t length);
uint32_t magma_mgm_aad_done(MagmaMgmContext* ctx);
uint32_t magma_mgm_crypt_data(MagmaMgmContext* ctx, uint8_t* data, uint32_t length);
uint32_t magma_mgm_final(MagmaMgmContext* ctx, uint8_t* tag, uint32_t tag_length);
