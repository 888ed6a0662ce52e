// Every secret-key operation enters here: block, CBC and counter mode, the MAC and the fast GOST 28147-89
// path, routed by the cipher class of a GPCipherContext. Classes outside 1..3 (and classes 2 and 3 for
// CBC) do nothing. Key material travels beside the context: classes 1 and 2 eight masked words and eight
// mask words, class 3 160 bytes of masked round keys and the 160-byte round-key mask. The plain entries
// take no mask.
#pragma once

#include <cstdint>

#include <cipherkit/block_modes.h>
#include <cipherkit/cipher_context.h>
#include <cipherkit/gost89_modes.h>

// The four shared contexts, in order: GOST 28147-89 with the VuzaroPro-A set, with the param-Z set,
// Magma, Kuznyechik. Built once on first use and constant afterwards. Only the first one (by identity)
// takes the fast GOST 28147-89 path.
const GPCipherContext* gp_shared_cipher_context(int index);

void gp_block_encrypt(const GPCipherContext* ctx, const void* key, const void* mask, const uint8_t* in, uint8_t* out,
                      uint32_t count);
void gp_block_encrypt_plain(const GPCipherContext* ctx, const void* key, const uint8_t* in, uint8_t* out,
                            uint32_t count);
void gp_block_decrypt(const GPCipherContext* ctx, const void* key, const void* mask, const uint8_t* in, uint8_t* out,
                      uint32_t count);
// Class 1 only; returns the last ciphertext block (the IV for zero blocks), 0 for other classes.
uint64_t gp_cbc_encrypt(const GPCipherContext* ctx, const void* key, const void* mask, uint64_t iv, const uint8_t* in,
                        uint8_t* out, uint32_t count);
void gp_cbc_decrypt(const GPCipherContext* ctx, const void* key, const void* mask, uint64_t iv, const uint8_t* in,
                    uint8_t* out, uint32_t count);

// Counter mode. counter: class 1 the 64-bit register pair (replaced by the last pair), classes 2 and 3
// the 8- or 16-byte big-endian counter block advanced in place.
void gp_ctr_masked(const GPCipherContext* ctx, const void* key, const void* mask, void* counter, const uint8_t* in,
                   uint8_t* out, uint32_t length);
void gp_ctr_plain(const GPCipherContext* ctx, const void* key, void* counter, const uint8_t* in, uint8_t* out,
                  uint32_t length);
// In place; the shared VuzaroPro-A context at a nonzero code level runs the fast kernels.
void gp_ctr_transform_masked(const GPCipherContext* ctx, const void* key, const void* mask, void* counter,
                             uint8_t* data, uint32_t length);
void gp_ctr_transform(const GPCipherContext* ctx, const void* key, void* counter, uint8_t* data, uint32_t length);
// Encrypts the 8-byte synchro in place: the first register pair of GOST 28147-89 counter mode.
void gp_ctr_start_28147(const GPCipherContext* ctx, uint64_t* block, const uint32_t key[8], const uint32_t mask[8]);

// MAC context: the GOST 28147-89 IMIT (class 1) or OMAC (classes 2 and 3); the owner keeps the class.
union GPMacContext {
  Gost89ImitContext imit;
  OmacContext omac;
};

void gp_mac_clear(GPMacContext* mac, uint32_t cipher_class);
void gp_mac_init(GPMacContext* mac, uint32_t cipher_class, const Gost89SboxTable* table, const void* key,
                 const void* mask);
void gp_mac_reset(GPMacContext* mac, uint32_t cipher_class);
// sbox_set: the key's S-box selector (1 = VuzaroPro-A, which has the fast path at a nonzero level).
void gp_mac_update(GPMacContext* mac, uint32_t cipher_class, uint32_t sbox_set, const uint8_t* data, uint32_t length);
// Writes 4 (class 1), 8 (class 2) or 16 (class 3) bytes.
void gp_mac_final(GPMacContext* mac, uint32_t cipher_class, uint32_t sbox_set, uint8_t* out);

// Builds the fast GOST 28147-89 tables from an S-box in the standard's row order; 0 without SSE4.1.
int gp_load_fast_sbox(const uint8_t sbox_k1_first[8][16]);
