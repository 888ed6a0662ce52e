// The cryptography behind the layer, over cipherkit's engines: GOST 28147-89 with its parameter sets and key wrap,
// Streebog and its HMAC and KDF, and the generator with the seeds mixed into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cipherkit/gost89.h>

namespace extcsp {

void wipe(void* p, size_t n);
// Constant-time comparison: true when equal.
bool equal_bytes(const uint8_t* a, const uint8_t* b, size_t n);

// The expanded table of parameter set 0 (VuzaroPro-A) or 1 (tc26 param-Z).
const Gost89SboxTable* sbox_table(uint32_t sbox);
const Gost89SboxTable* gost94_table();
void key_words(const uint8_t key[32], uint32_t words[8]);

// RFC 4357 section 6.1 over `size` bytes (32 or 64): ECB under the KEK and the IMIT of the plain key with the UKM as
// start vector. `kek` is the key itself or, for section 6.3, its diversification by the UKM (kek_diversify).
void wrap_key(uint32_t sbox, const uint8_t kek[32], const uint8_t ukm[8], const uint8_t* key, uint32_t size,
              uint8_t* encrypted, uint8_t mac[4]);
// False when the IMIT does not match; `key` is wiped then.
bool unwrap_key(uint32_t sbox, const uint8_t kek[32], const uint8_t ukm[8], const uint8_t* encrypted, uint32_t size,
                const uint8_t mac[4], uint8_t* key);
void kek_diversify(uint32_t sbox, const uint8_t kek[32], const uint8_t ukm[8], uint8_t out[32]);
// The IMIT of data under a key with a start vector (8 bytes, little-endian as a block). With meshing the key is
// meshed (RFC 4357 section 2.3.2) before every further 1024 bytes; the running value carries on.
void imit(uint32_t sbox, const uint8_t key[32], uint64_t start, const uint8_t* data, size_t length, uint8_t out[4],
          bool meshing = false);

void streebog(uint32_t bits, const uint8_t* data, size_t length, uint8_t* out);
// HMAC over Streebog-256 or -512 of the concatenated parts.
void hmac_streebog(uint32_t bits, const uint8_t* key, uint32_t key_length, const uint8_t* data, size_t length,
                   uint8_t* out);
// KDF_TREE_GOSTR3411_2012_256 with one 256-bit output: HMAC-256(key, 01 | label | 00 | seed | 01 00).
void kdf_tree256(const uint8_t key[32], const uint8_t* label, uint32_t label_length, const uint8_t* seed,
                 uint32_t seed_length, uint8_t out[32]);

// cipherkit started and its generator ready; false when it cannot start.
bool engine_ready();
// Fresh generator output mixed with every seed given to the layer. False when the generator fails.
bool random_bytes(uint8_t* out, size_t length);
// Mixes bytes into the layer's pool.
void mix_seed(const uint8_t* data, size_t length);

}  // namespace extcsp
