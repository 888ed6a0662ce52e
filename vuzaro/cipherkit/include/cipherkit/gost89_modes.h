// GOST 28147-89 over buffers: ECB, CBC, CFB, the counter mode (gamma) and the MAC (IMIT).
// n counts 8-byte blocks, length counts bytes; in and out may be the same buffer. A block in memory is
// eight bytes read little-endian; IVs and counters are passed as such 64-bit values.
#pragma once
#include <cipherkit/export.h>

#include <cstdint>

#include <cipherkit/gost89.h>

// Counter-mode constants: C2 is added to the low half, C1 (modulo 2^32 - 1) to the high half.
inline constexpr uint32_t kGost89CtrC1 = 0x01010104u;
inline constexpr uint32_t kGost89CtrC2 = 0x01010101u;

// One step of the gamma counter.
CIPHERKIT_API uint64_t gost89_ctr_step(uint64_t counter);

CIPHERKIT_API void gost89_ecb_encrypt(const Gost89SboxTable* table, const uint32_t key[8], const uint8_t* in,
                                      uint8_t* out, uint32_t n);
CIPHERKIT_API void gost89_ecb_encrypt_masked(const Gost89SboxTable* table, const uint32_t stored[8],
                                             const uint32_t mask[8], const uint8_t* in, uint8_t* out, uint32_t n);
CIPHERKIT_API void gost89_ecb_decrypt(const Gost89SboxTable* table, const uint32_t key[8], const uint8_t* in,
                                      uint8_t* out, uint32_t n);
CIPHERKIT_API void gost89_ecb_decrypt_masked(const Gost89SboxTable* table, const uint32_t stored[8],
                                             const uint32_t mask[8], const uint8_t* in, uint8_t* out, uint32_t n);
CIPHERKIT_API void gost89_cbc_encrypt_masked(const Gost89SboxTable* table, const uint32_t stored[8],
                                             const uint32_t mask[8], uint64_t iv, const uint8_t* in, uint8_t* out,
                                             uint32_t n);
CIPHERKIT_API void gost89_cbc_decrypt_masked(const Gost89SboxTable* table, const uint32_t stored[8],
                                             const uint32_t mask[8], uint64_t iv, const uint8_t* in, uint8_t* out,
                                             uint32_t n);
CIPHERKIT_API void gost89_cfb_encrypt(const Gost89SboxTable* table, const uint32_t key[8], uint64_t iv,
                                      const uint8_t* in, uint8_t* out, uint32_t n);
// CFB over the eight-round function.
CIPHERKIT_API void gost89_cfb8_encrypt(const Gost89SboxTable* table, const uint32_t key[8], uint64_t iv,
                                       const uint8_t* in, uint8_t* out, uint32_t n);

// Counter mode. counter is the current gamma register (the encrypted synchro at the start of a message,
// later the value the previous call returned); each block first steps it, then encrypts it. A partial
// last block drops the rest of its keystream. Returns the counter of the last block (the input counter
// when length is 0).
CIPHERKIT_API uint64_t gost89_ctr_crypt(const Gost89SboxTable* table, const uint32_t key[8], uint64_t counter,
                                        const uint8_t* in, uint8_t* out, uint32_t length);
CIPHERKIT_API uint64_t gost89_ctr_crypt_masked(const Gost89SboxTable* table, const uint32_t stored[8],
                                               const uint32_t mask[8], uint64_t counter, const uint8_t* in,
                                               uint8_t* out, uint32_t length);

// Streaming MAC context. It holds its own copy of the (masked) key; between updates the owner may
// replace key and mask (key meshing) and the MAC carries on under the new key.
struct Gost89ImitContext {
  const Gost89SboxTable* table;
  uint64_t running;
  uint8_t partial[8];
  uint32_t count;
  uint32_t stored[8];
  uint32_t mask[8];
};

CIPHERKIT_API void gost89_imit_clear(Gost89ImitContext* ctx);
CIPHERKIT_API void gost89_imit_init(Gost89ImitContext* ctx, const Gost89SboxTable* table, const uint32_t stored[8],
                                    const uint32_t mask[8]);
CIPHERKIT_API void gost89_imit_reset(Gost89ImitContext* ctx);
CIPHERKIT_API void gost89_imit_update(Gost89ImitContext* ctx, const uint8_t* data, uint32_t length);
// Writes the low half of the running value (4 bytes, little-endian). A partial block is zero-filled and
// processed; no extra block is added for short messages.
CIPHERKIT_API void gost89_imit_final(Gost89ImitContext* ctx, uint8_t out[4]);
