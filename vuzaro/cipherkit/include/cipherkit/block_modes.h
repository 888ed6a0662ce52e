// GOST R 34.13-2015 counter mode and OMAC for Magma and Kuznyechik, and the ACPKM key step of RFC 8645.
// Keys are masked as in magma.h and kuznyechik.h; counters are big-endian byte strings advanced in place.
#pragma once
#include <cipherkit/export.h>

#include <cstdint>

#include <cipherkit/cipher_context.h>

// Counter mode: out = in ^ E(counter), counter + 1 per block (carry through all bytes). A partial last
// block drops the rest of its keystream, so a message split over calls must be split on block
// boundaries. in and out may be the same buffer.
CIPHERKIT_API void kuz_ctr(const uint8_t round_keys[160], const uint8_t round_key_mask[160], uint8_t counter[16],
                           const uint8_t* in, uint8_t* out, uint32_t length);
CIPHERKIT_API void magma_ctr(const uint32_t key[8], const uint32_t mask[8], uint8_t counter[8], const uint8_t* in,
                             uint8_t* out, uint32_t length);

// OMAC (CMAC) of GOST R 34.13-2015. Key: 160 bytes of masked round keys (Kuznyechik) or eight masked
// words (Magma, the first 32 bytes of the key field).
struct OmacContext {
  uint8_t running[16];
  uint8_t buffer[16];
  uint8_t key[160];
  uint8_t mask[160];
  uint32_t count;
  uint32_t is128;
};
static_assert(sizeof(OmacContext) == 360);

CIPHERKIT_API void omac_clear(OmacContext* ctx);
// is128: 1 Kuznyechik (key and mask 160 bytes), 0 Magma (key and mask eight words each).
CIPHERKIT_API void omac_init(OmacContext* ctx, const void* key, const void* mask, uint32_t is128);
CIPHERKIT_API void omac_reset(OmacContext* ctx);
CIPHERKIT_API void omac_update(OmacContext* ctx, const uint8_t* data, uint32_t length);
// Writes the whole block (16 or 8 bytes); the context is not reset.
CIPHERKIT_API void omac_final(OmacContext* ctx, uint8_t* out);
// C = E(C ^ block).
CIPHERKIT_API void omac_step(OmacContext* ctx, const uint8_t* block);

// The next section key: E of the bytes 0x80..0x9F under the given key (class 2: four Magma blocks,
// class 3: two Kuznyechik blocks), written as a byte string. Class 1 and others write nothing.
CIPHERKIT_API void acpkm_next_key(const GPCipherContext* ctx, const void* key, const void* mask, uint8_t out[32]);
