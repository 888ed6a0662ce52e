// Cipher operations on secret keys: the mode-driven GPEncrypt/GPDecrypt, the counter-mode pair with a
// caller-held IV, and MGM as a streamed operation in the key's MGM area or in one call.
#include <cstring>

#include <string.h>

#include <cipherkit/cipher_dispatch.h>

#include "gp_internal.h"

namespace {

const void* key_material(const GPSecretKeyObject* k) {
  return k->core.cipher_class == GP_CLASS_KUZNYECHIK ? static_cast<const void*>(k->core.round_keys)
                                                     : static_cast<const void*>(k->core.key);
}
const void* mask_material(const GPSecretKeyObject* k) {
  return k->core.cipher_class == GP_CLASS_KUZNYECHIK ? static_cast<const void*>(k->core.round_key_mask)
                                                     : static_cast<const void*>(k->core.mask);
}

bool all_zero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// A new IV for the next message of a key. It comes from the output of a draw of the key's IV
// generator, like the first IV of a key: the generator's counter only steps by two per draw, so an IV
// taken from it would let consecutive messages share counter blocks.
bool renew_iv(GPSecretKeyObject* k) {
  if (all_zero(k->iv_gen.round_keys, sizeof(k->iv_gen.round_keys)))
    return gp_key_start_iv(k) != 0;  // never seeded (the IV was set by the caller): seed it now
  if (!gp_rng_draw(&k->iv_gen, 1)) return false;
  const uint32_t iv_length = gp_iv_length(k->core.cipher_class);
  std::memset(k->core.counter, 0, sizeof(k->core.counter));
  std::memcpy(k->core.counter, k->iv_gen.output, iv_length);
  k->core.iv_set = 1;
  k->core.counter_started = 0;
  return true;
}

GPStatus ctr_with_iv(GPKeyHandle* key, uint8_t* iv, uint8_t* data, uint32_t length, int32_t update_iv) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (key == nullptr || key->provider == nullptr) return GP_ERR_INVALID_HANDLE;
  if (key->kind != GP_KIND_SECRET || gp_secret(key)->core.mode != GP_MODE_CTR) return GP_ERR_INVALID_HANDLE;
  GPSecretKeyObject* k = gp_secret(key);
  if (k->core.cipher_class == GP_CLASS_SECRET) return GP_ERR_UNSUPPORTED;
  if (iv == nullptr || data == nullptr) return GP_ERR_INVALID_ARG;
  const GPCipherContext* ctx = gp_key_context(k);
  if (ctx == nullptr) return GP_ERR_UNSUPPORTED;
  GPProviderObject* p = gp_key_provider(key);

  uint8_t* work = data;
  if (reinterpret_cast<uintptr_t>(data) % 8 != 0 && length != 0) {
    work = static_cast<uint8_t*>(gp_prov_alloc(p, length));
    if (work == nullptr) return GP_ERR_FAILED;
    std::memcpy(work, data, length);
  }
  const uint32_t iv_length = gp_iv_length(k->core.cipher_class);
  alignas(16) uint8_t counter[16] = {};
  std::memcpy(counter, iv, iv_length);
  if (k->core.cipher_class == GP_CLASS_GOST89) {
    uint64_t pair;
    std::memcpy(&pair, counter, 8);
    gp_ctr_start_28147(ctx, &pair, k->core.key, k->core.mask);
    std::memcpy(counter, &pair, 8);
  }
  gp_ctr_transform_masked(ctx, key_material(k), mask_material(k), counter, work, length);
  if (update_iv) {
    if (k->core.cipher_class == GP_CLASS_GOST89) {
      // The synchro whose encryption is the last register pair continues the keystream.
      gp_block_decrypt(ctx, k->core.key, k->core.mask, counter, iv, 1);
    } else {
      std::memcpy(iv, counter, iv_length);
    }
  }
  if (work != data) {
    std::memcpy(data, work, length);
    explicit_bzero(work, length);
    gp_prov_free(p, work);
  }
  explicit_bzero(counter, sizeof(counter));
  return GP_OK;
}

// The checks of every MGM call: the key must be a kind-1 Magma or Kuznyechik key in MGM mode.
GPStatus mgm_key(GPKeyHandle* key, GPSecretKeyObject** out) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (key == nullptr) return GP_ERR_INVALID_ARG;
  if (key->provider == nullptr || key->kind != GP_KIND_SECRET) return GP_ERR_INVALID_HANDLE;
  GPSecretKeyObject* k = gp_secret(key);
  if (k->core.cipher_class == GP_CLASS_SECRET) return GP_ERR_UNSUPPORTED;
  if (k->core.mode != GP_MODE_MGM ||
      (k->core.cipher_class != GP_CLASS_MAGMA && k->core.cipher_class != GP_CLASS_KUZNYECHIK))
    return GP_ERR_INVALID_HANDLE;
  *out = k;
  return GP_OK;
}

uint32_t mgm_block(const GPSecretKeyObject* k) { return k->core.cipher_class == GP_CLASS_KUZNYECHIK ? 16 : 8; }

// Data pieces: null data only with length 0, and data only with a length.
bool piece_ok(const uint8_t* data, uint32_t length) { return (data == nullptr) == (length == 0); }

GPStatus one_shot_checks(GPKeyHandle* key, GPSecretKeyObject** k, const uint8_t* nonce, uint32_t nonce_length,
                         const uint8_t* aad, uint32_t aad_length, const uint8_t* data, uint32_t data_length,
                         const uint8_t* tag, uint32_t tag_length) {
  const GPStatus s = mgm_key(key, k);
  if (s != GP_OK) return s;
  const uint32_t block = mgm_block(*k);
  if (aad == nullptr && data == nullptr) return GP_ERR_INVALID_ARG;
  // A length without its bytes would send the engine to read or write through a null pointer.
  if ((aad == nullptr && aad_length != 0) || (data == nullptr && data_length != 0)) return GP_ERR_INVALID_ARG;
  if (tag == nullptr || tag_length == 0 || tag_length > block) return GP_ERR_INVALID_ARG;
  if (nonce == nullptr || nonce_length == 0 || nonce_length > block) return GP_ERR_INVALID_ARG;
  return GP_OK;
}

}  // namespace

GPStatus GPEncrypt(GPKeyHandle* key, uint32_t final_part, uint8_t* data, uint32_t* length) {
  if (length == nullptr) return GP_ERR_INVALID_ARG;
  const GPStatus status = gp_cipher_crypt(key, data, *length, 1);
  // A finished message leaves the key ready for the next one under a new IV, whatever the mode.
  if (status == GP_OK && final_part != 0 && data != nullptr && !renew_iv(gp_secret(key))) return GP_ERR_FAILED;
  return status;
}

GPStatus GPDecrypt(GPKeyHandle* key, uint8_t* data, uint32_t* length) {
  if (length == nullptr) return GP_ERR_INVALID_ARG;
  return gp_cipher_crypt(key, data, *length, 0);
}

GPStatus GPEncryptCtr(GPKeyHandle* key, uint8_t* iv, uint8_t* data, uint32_t length, int32_t update_iv) {
  return ctr_with_iv(key, iv, data, length, update_iv);
}

GPStatus GPDecryptCtr(GPKeyHandle* key, uint8_t* iv, uint8_t* data, uint32_t length, int32_t update_iv) {
  return ctr_with_iv(key, iv, data, length, update_iv);
}

GPStatus GPCombinedInit(GPKeyHandle* key, const uint8_t* nonce, uint32_t nonce_length) {
  GPSecretKeyObject* k = nullptr;
  const GPStatus s = mgm_key(key, &k);
  if (s != GP_OK) return s;
  if (nonce == nullptr || nonce_length == 0 || nonce_length > mgm_block(k)) return GP_ERR_INVALID_ARG;
  // An operation still open on the key is discarded.
  mgm_clear(&k->mgm);
  k->mgm_phase = 0;
  if (!mgm_init(&k->mgm, k->core.cipher_class == GP_CLASS_KUZNYECHIK, key_material(k), mask_material(k), nonce,
                nonce_length))
    return GP_ERR_INVALID_ARG;
  k->mgm_phase = 1;
  return GP_OK;
}

GPStatus GPCombinedAuthUpdate(GPKeyHandle* key, const uint8_t* aad, uint32_t length) {
  GPSecretKeyObject* k = nullptr;
  const GPStatus s = mgm_key(key, &k);
  if (s != GP_OK) return s;
  if (!piece_ok(aad, length)) return GP_ERR_INVALID_ARG;
  return mgm_process(&k->mgm, aad, length, 0) ? GP_OK : GP_ERR_FAILED;
}

GPStatus GPCombinedAuthAadDone(GPKeyHandle* key) {
  GPSecretKeyObject* k = nullptr;
  const GPStatus s = mgm_key(key, &k);
  if (s != GP_OK) return s;
  return mgm_aad_done(&k->mgm) ? GP_OK : GP_ERR_FAILED;
}

GPStatus GPCombinedEncryptUpdate(GPKeyHandle* key, uint8_t* data, uint32_t length) {
  GPSecretKeyObject* k = nullptr;
  const GPStatus s = mgm_key(key, &k);
  if (s != GP_OK) return s;
  if (!piece_ok(data, length)) return GP_ERR_INVALID_ARG;
  return mgm_encrypt_and_auth(&k->mgm, data, length, 0) ? GP_OK : GP_ERR_FAILED;
}

GPStatus GPCombinedDecryptUpdate(GPKeyHandle* key, uint8_t* data, uint32_t length) {
  GPSecretKeyObject* k = nullptr;
  const GPStatus s = mgm_key(key, &k);
  if (s != GP_OK) return s;
  if (!piece_ok(data, length)) return GP_ERR_INVALID_ARG;
  return mgm_auth_and_decrypt(&k->mgm, data, length, 0) ? GP_OK : GP_ERR_FAILED;
}

GPStatus GPCombinedFinal(GPKeyHandle* key, uint8_t* tag, uint32_t tag_length) {
  GPSecretKeyObject* k = nullptr;
  const GPStatus s = mgm_key(key, &k);
  if (s != GP_OK) return s;
  if (tag == nullptr) return GP_ERR_INVALID_ARG;
  return mgm_final(&k->mgm, tag, tag_length) ? GP_OK : GP_ERR_FAILED;
}

GPStatus GPCombinedEncrypt(GPKeyHandle* key, const uint8_t* nonce, uint32_t nonce_length, const uint8_t* aad,
                           uint32_t aad_length, uint8_t* data, uint32_t data_length, uint8_t* tag,
                           uint32_t tag_length) {
  GPSecretKeyObject* k = nullptr;
  const GPStatus s = one_shot_checks(key, &k, nonce, nonce_length, aad, aad_length, data, data_length, tag, tag_length);
  if (s != GP_OK) return s;
  const int rc = mgm_encrypt_once(k->core.cipher_class == GP_CLASS_KUZNYECHIK, key_material(k), mask_material(k), aad,
                                  aad_length, data, data_length, nonce, nonce_length, tag, tag_length);
  return rc == 0 ? GP_OK : GP_ERR_FAILED;
}

GPStatus GPCombinedDecrypt(GPKeyHandle* key, const uint8_t* nonce, uint32_t nonce_length, const uint8_t* aad,
                           uint32_t aad_length, uint8_t* data, uint32_t data_length, const uint8_t* tag,
                           uint32_t tag_length) {
  GPSecretKeyObject* k = nullptr;
  const GPStatus s = one_shot_checks(key, &k, nonce, nonce_length, aad, aad_length, data, data_length, tag, tag_length);
  if (s != GP_OK) return s;
  const int rc = mgm_decrypt_once(k->core.cipher_class == GP_CLASS_KUZNYECHIK, key_material(k), mask_material(k), aad,
                                  aad_length, data, data_length, nonce, nonce_length, tag, tag_length);
  return rc == 0 ? GP_OK : rc == 1 ? GP_ERR_NOT_EQUAL : GP_ERR_FAILED;
}
