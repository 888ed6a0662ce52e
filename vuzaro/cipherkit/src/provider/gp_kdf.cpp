// New secret keys from existing material: from a hash object's value (GPDeriveKey), from a password
// (PBKDF2-HMAC-Streebog-512), and from a base key (KDF_GOSTR3411_2012_256 of R 50.1.113-2016, or the
// GOST 28147-89 diversification with a short seed).
#include <cstring>

#include <string.h>

#include <cipherkit/gost89_keywrap.h>

#include "gp_hash_internal.h"
#include "gp_kdf_pbkdf2.h"

namespace {

bool known_class(uint32_t c) { return c >= GP_CLASS_GOST89 && c <= GP_CLASS_SECRET; }

// A key of the class from the material (32 bytes, 64 for class 4); Kuznyechik keys get their masked
// round keys. Null on failure, nothing left behind.
GPKeyHandle* make_key(GPProvider* provider, uint32_t cipher_class, const uint8_t* material) {
  GPKeyHandle* key = gp_key_new_secret(provider, GP_KIND_SECRET, cipher_class, 1, material);
  if (key != nullptr && !kuz_key_remask(provider, key->key)) {
    gp_key_destroy(key);
    key = nullptr;
  }
  return key;
}

// KDF_GOSTR3411_2012_256: HMAC-Streebog-256 keyed with the base key over
// 0x01 || label || 0x00 || seed || 0x01 0x00, through a hash object made with the key.
GPStatus kdf256(GPKeyHandle* base, const uint8_t* label, uint32_t label_length, const uint8_t* seed,
                uint32_t seed_length, uint8_t out[32]) {
  GPHashHandle h = nullptr;
  GPStatus status = GPCreateHash(base->provider, GP_HASH_STREEBOG256, base, &h);
  if (status != GP_OK) return status;
  static const uint8_t kOne = 0x01, kZero = 0x00, kLength[2] = {0x01, 0x00};
  status = GPHashData(h, &kOne, 1);
  if (status == GP_OK) status = GPHashData(h, label, label_length);
  if (status == GP_OK) status = GPHashData(h, &kZero, 1);
  if (status == GP_OK) status = GPHashData(h, seed, seed_length);
  if (status == GP_OK) status = GPHashData(h, kLength, 2);
  uint32_t n = 32;
  if (status == GP_OK) status = GPGetHash(h, out, &n);
  GPDestroyHash(h);
  return status;
}

}  // namespace

GPStatus GPDeriveKey(GPProvHandle provider, uint32_t cipher_class, GPHashHandle hash, GPKeyHandle** out) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (out == nullptr) return GP_ERR_INVALID_ARG;
  if (provider == nullptr || hash == nullptr || hash->provider == nullptr) return GP_ERR_INVALID_HANDLE;
  const GPStatus seeded = gp_ensure_seeded(provider);
  if (seeded != GP_OK) return seeded;
  // A class without a cipher or secret form would make a key that no operation can use.
  if (!known_class(cipher_class)) return GP_ERR_INVALID_ARG;

  GPHashState* h = gp_hash_state(hash);
  const uint32_t needed = gp_key_value_size(cipher_class);
  uint8_t material[64] = {};
  if (h->base.alg_id == GP_HASH_RAW) {
    if (!gp_hash_raw_take(h, material, needed)) return GP_ERR_MORE_DATA;
  } else {
    const uint32_t size = gp_hash_size(h->base.alg_id);
    if (size == 0) return GP_ERR_FAILED;
    // A value shorter than the key (IMIT, OMAC, a 32-byte digest for a 64-byte secret) cannot fill it.
    if (size < needed) return GP_ERR_INVALID_ARG;
    if (!h->finished) gp_hash_finish(h);
    std::memcpy(material, h->value, needed);
  }
  GPKeyHandle* key = make_key(provider, cipher_class, material);
  explicit_bzero(material, sizeof(material));
  if (key == nullptr) return GP_ERR_FAILED;
  *out = key;
  return GP_OK;
}

GPStatus GPDeriveKeyPBKDF2(GPProvHandle provider, uint32_t cipher_class, const uint8_t* password,
                           uint32_t password_length, const uint8_t* salt, uint32_t salt_length, uint32_t iterations,
                           uint32_t output_length, uint32_t offset, GPKeyHandle** out) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (out == nullptr) return GP_ERR_INVALID_ARG;
  if (provider == nullptr) return GP_ERR_INVALID_HANDLE;
  if (cipher_class != GP_CLASS_MAGMA && cipher_class != GP_CLASS_KUZNYECHIK) return GP_ERR_INVALID_ARG;
  if (output_length < 32 || output_length > 128 || uint64_t(offset) + 32 > output_length) return GP_ERR_INVALID_ARG;
  if ((password == nullptr && password_length != 0) || (salt == nullptr && salt_length != 0)) return GP_ERR_INVALID_ARG;
  const GPStatus seeded = gp_ensure_seeded(provider);
  if (seeded != GP_OK) return seeded;
  uint8_t derived[128];
  gp_pbkdf2_streebog512(password, password_length, salt, salt_length, iterations, (output_length + 63) / 64, derived);
  GPKeyHandle* key = make_key(provider, cipher_class, derived + offset);
  explicit_bzero(derived, sizeof(derived));
  if (key == nullptr) return GP_ERR_FAILED;
  *out = key;
  return GP_OK;
}

GPStatus GPDiversifyKey(GPKeyHandle* base, uint32_t method, const uint8_t* label, uint32_t label_length,
                        const uint8_t* seed, uint32_t seed_length, GPKeyHandle** out) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (base == nullptr || base->provider == nullptr || base->kind != GP_KIND_SECRET) return GP_ERR_INVALID_HANDLE;
  if (seed == nullptr || out == nullptr) return GP_ERR_INVALID_ARG;
  if (method == GP_DIVERSIFY_CRYPTOPRO && (seed_length < 4 || seed_length > 40)) return GP_ERR_INVALID_ARG;
  const GPStatus seeded = gp_ensure_seeded(base->provider);
  if (seeded != GP_OK) return seeded;
  const GPSecretKeyObject* b = gp_secret(base);
  if (b->core.cipher_class == GP_CLASS_SECRET) return GP_ERR_UNSUPPORTED;

  uint8_t derived[32];
  if (method == GP_DIVERSIFY_CRYPTOPRO) {
    // The diversification runs GOST 28147-89 under the key's S-box table, which only class 1 has.
    const GPCipherContext* ctx = gp_key_context(b);
    if (gost89_keywrap_key_check(b->core.cipher_class, ctx ? ctx->table : nullptr) != GP_OK) return GP_ERR_UNSUPPORTED;
    gost89_diversify_key(ctx->table, b->core.key, b->core.mask, seed, seed_length, derived);
  } else {
    if (seed_length == 0 || label == nullptr || label_length == 0) return GP_ERR_INVALID_ARG;
    const GPStatus status = kdf256(base, label, label_length, seed, seed_length, derived);
    if (status != GP_OK) {
      explicit_bzero(derived, sizeof(derived));
      return status;
    }
  }
  GPKeyHandle* key = make_key(base->provider, b->core.cipher_class, derived);
  explicit_bzero(derived, sizeof(derived));
  if (key == nullptr) return GP_ERR_FAILED;
  gp_secret(key)->core.mode = b->core.mode;
  *out = key;
  return GP_OK;
}
