// Helpers with which the GP* functions work on secret-key and hash objects: the body of GPEncrypt and
// GPDecrypt (counter mode, CBC for GOST 28147-89, CTR-ACPKM of RFC 8645 for Magma and Kuznyechik),
// the fresh masking of Kuznyechik round keys, the raw-data buffer of a hash object and size helpers.
//
// The object records below hold the fields these helpers read and write, in their order; the provider
// frame owns the objects and fills the generator entries of its providers.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cipherkit/cipher_context.h>
#include <cipherkit/gp_status.h>
#include <cipherkit/mgm.h>

struct GPProvider;
struct GPSecretKey;

// Generator services of a provider (supplied by the provider frame). Each returns 1 or 0.
struct GPProviderRng {
  // Seeds the provider's generator from the library's; leaves rng_seeded 0 when the library generator
  // itself is not initialised (and still returns 1).
  int (*seed)(GPProvider* provider);
  // Fills n bytes from the generator stream chosen by the selector.
  int (*fill)(GPProvider* provider, uint32_t stream, uint32_t n, uint8_t* out);
  // Starts the IV of a key that has none (4 bytes for Magma, 8 otherwise, into the cleared counter
  // block). An IV is public, so it never comes from the stream of secret values: the provider seeds the
  // key's own IV generator and takes the IV from it, the same way for every first IV of a key, so that
  // duplicates of the key go on with the same IVs.
  int (*start_iv)(GPSecretKey* key);
};

struct GPProvider {
  uint32_t rng_seeded;
  void* (*alloc)(size_t size);
  void (*free)(void* p);
  const GPProviderRng* rng;
};
using GPProvHandle = GPProvider*;

// KP_Mode values.
enum GPKeyMode : uint8_t { GP_MODE_NONE = 0, GP_MODE_CTR = 1, GP_MODE_CBC = 2, GP_MODE_MGM = 3, GP_MODE_CTR_ACPKM = 4 };

// The modes each class runs: counter mode for the three block ciphers, CBC for GOST 28147-89 only, MGM and the
// section-keyed counter mode for Magma and Kuznyechik only.
constexpr bool gp_mode_fits_class(uint32_t mode, uint32_t cipher_class) {
  switch (mode) {
    case GP_MODE_CTR:
      return cipher_class >= GP_CLASS_GOST89 && cipher_class <= GP_CLASS_KUZNYECHIK;
    case GP_MODE_CBC:
      return cipher_class == GP_CLASS_GOST89;
    case GP_MODE_MGM:
    case GP_MODE_CTR_ACPKM:
      return cipher_class == GP_CLASS_MAGMA || cipher_class == GP_CLASS_KUZNYECHIK;
    default:
      return false;
  }
}

struct GPSecretKey {
  uint8_t counter[16];  // IV and counter of the counter modes (class 1: the 64-bit gamma register)
  uint32_t key[8];      // stored = key word + mask word; Magma words big-endian from the key bytes
  uint32_t mask[8];
  uint8_t mode;
  uint32_t iv_set;
  uint32_t counter_started;  // class 1: the synchro has been encrypted into the gamma register
  uint32_t cipher_class;
  uint32_t sbox_set;        // class 1: 1 VuzaroPro-A, 2 param-Z
  uint32_t section_size;    // CTR-ACPKM section in bytes
  uint8_t round_keys[160];  // class 3: Ki ^ Mi
  uint8_t round_key_mask[160];
};

struct GPKeyHandle {
  uint32_t kind;  // 1 = secret key
  GPProvHandle provider;
  GPSecretKey* key;
};

// The collected data of a raw-data hash object (GPHashAlgId 7).
struct GPHashBuffer {
  uint8_t* data;
  uint32_t used;
  uint32_t capacity;
};

struct GPHashObject {
  GPProvHandle provider;
  uint32_t alg_id;
  GPHashBuffer raw;
};
using GPHashHandle = GPHashObject*;

// The library's own allocator, for callers without a host service table.
void* gp_default_alloc(size_t size);
void gp_default_free(void* p);

// destination word i = a word i + b word i mod 2^32 over byte_count bytes (in place allowed).
void gp_words_add(uint32_t* destination, const uint32_t* a, const uint32_t* b, uint32_t byte_count);

// The key's shared cipher context: class 1 by S-box selector, class 2 Magma, class 3 Kuznyechik.
const GPCipherContext* gp_key_descriptor(const GPSecretKey* key);
// Seeds the provider's generator when it is not yet; 1 on success (also when nothing could be seeded).
int gp_provider_seed_rng(GPProvider* provider);

// direction: nonzero encrypt. Transforms data in place in the key's mode.
GPStatus gp_cipher_crypt(const GPKeyHandle* handle, uint8_t* data, uint32_t length, int direction);
// New round-key mask for a Kuznyechik key (drawn aside first: a failed draw leaves the key as it was).
// 1 done or not needed, 0 the draw failed.
int kuz_key_remask(GPProvider* provider, GPSecretKey* key);
// Appends to the raw-data buffer (data null: only makes room). 1, or 0 when the room cannot be had (the
// buffer unchanged), including a size that does not fit 32 bits.
int gp_hash_buffer_append(GPHashObject* hash, const uint8_t* data, uint32_t length);
// Frees the buffer through the provider and clears the record.
void gp_hash_buffer_release(GPHashObject* hash);
uint32_t gp_hash_size(uint32_t hash_alg_id);
uint32_t gp_block_size(uint32_t cipher_class);

// The composite MGM steps, keeping the tag over the ciphertext both ways: 1 success, 0 failure.
int mgm_encrypt_and_auth(MgmContext* mgm, uint8_t* data, uint32_t length, int last_piece);
int mgm_auth_and_decrypt(MgmContext* mgm, uint8_t* data, uint32_t length, int last_piece);
