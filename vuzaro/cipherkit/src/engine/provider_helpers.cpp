// The body of GPEncrypt and GPDecrypt, the Kuznyechik re-masking and the small provider helpers.
#include <cipherkit/provider_helpers.h>

#include <cipherkit/block_modes.h>
#include <cipherkit/cipher_dispatch.h>
#include <cipherkit/kuznyechik.h>
#include <cipherkit/selftest.h>

#include <cstdlib>
#include <cstring>

#include "bytes.h"

void* gp_default_alloc(size_t size) { return std::malloc(size); }
void gp_default_free(void* p) { std::free(p); }

void gp_words_add(uint32_t* destination, const uint32_t* a, const uint32_t* b, uint32_t byte_count) {
  for (uint32_t i = 0; i < byte_count / 4; ++i) destination[i] = a[i] + b[i];
}

const GPCipherContext* gp_key_descriptor(const GPSecretKey* key) {
  switch (key->cipher_class) {
    case GP_CLASS_GOST89:
      return key->sbox_set == 1   ? gp_shared_cipher_context(0)
             : key->sbox_set == 2 ? gp_shared_cipher_context(1)
                                  : nullptr;
    case GP_CLASS_MAGMA:
      return gp_shared_cipher_context(2);
    case GP_CLASS_KUZNYECHIK:
      return gp_shared_cipher_context(3);
    default:
      return nullptr;
  }
}

int gp_provider_seed_rng(GPProvider* provider) {
  if (provider->rng_seeded) return 1;
  if (provider->rng == nullptr || provider->rng->seed == nullptr) return 1;  // nothing to seed from
  return provider->rng->seed(provider);
}

namespace {

int start_iv(GPProvider* provider, GPSecretKey* key) {
  if (provider->rng == nullptr || provider->rng->start_iv == nullptr) return 0;
  return provider->rng->start_iv(key);
}

// One CTR-ACPKM pass over data (in place): the section keys start from the key object's own key; the
// counter block carries on and the object's key is never changed.
void ctr_acpkm(const GPCipherContext* ctx, GPSecretKey* key, uint8_t* data, uint32_t length) {
  uint32_t k[8], m[8];
  std::memcpy(k, key->key, sizeof(k));
  std::memcpy(m, key->mask, sizeof(m));
  uint8_t round_keys[160];
  uint8_t next[32];
  uint32_t plain[8];
  for (uint64_t done = 0; done < length; done += key->section_size) {
    const uint32_t n = static_cast<uint32_t>(length - done < key->section_size ? length - done : key->section_size);
    if (key->cipher_class == GP_CLASS_KUZNYECHIK) {
      kuz_key_schedule(k, m, round_keys, key->round_key_mask);
      gp_ctr_transform_masked(ctx, round_keys, key->round_key_mask, key->counter, data + done, n);
      acpkm_next_key(ctx, round_keys, key->round_key_mask, next);
      for (int i = 0; i < 8; ++i) plain[i] = cipherkit::load_le32(next + 4 * i);
    } else {
      gp_ctr_transform_masked(ctx, k, m, key->counter, data + done, n);
      acpkm_next_key(ctx, k, m, next);
      for (int i = 0; i < 8; ++i) plain[i] = cipherkit::load_be32(next + 4 * i);
    }
    gp_words_add(k, plain, m, 32);  // the next key under the same mask
    cipherkit::secure_wipe(plain, sizeof(plain));
    cipherkit::secure_wipe(next, sizeof(next));
  }
  cipherkit::secure_wipe(k, sizeof(k));
  cipherkit::secure_wipe(round_keys, sizeof(round_keys));
}

}  // namespace

GPStatus gp_cipher_crypt(const GPKeyHandle* handle, uint8_t* data, uint32_t length, int direction) {
  if (!gp_engine_started()) return GP_ERR_NOT_INITIALIZED;
  if (handle == nullptr || handle->provider == nullptr || handle->kind != 1 || handle->key == nullptr)
    return GP_ERR_INVALID_HANDLE;
  GPSecretKey* key = handle->key;
  GPProvider* provider = handle->provider;
  if (!direction && data == nullptr) return GP_ERR_INVALID_ARG;
  if (key->cipher_class == GP_CLASS_SECRET) return GP_ERR_UNSUPPORTED;
  switch (key->mode) {
    case GP_MODE_CBC:
      // CBC runs on GOST 28147-89 only: another class would come back untouched as if encrypted.
      if (key->cipher_class != GP_CLASS_GOST89) return GP_ERR_INVALID_HANDLE;
      if (length % 8 != 0) return GP_ERR_INVALID_ARG;
      break;
    case GP_MODE_CTR:
      break;
    case GP_MODE_CTR_ACPKM:
      // Section keys exist for Magma and Kuznyechik only, and a section must hold whole blocks.
      if (key->cipher_class != GP_CLASS_MAGMA && key->cipher_class != GP_CLASS_KUZNYECHIK) return GP_ERR_INVALID_HANDLE;
      if (key->section_size == 0 || key->section_size % gp_block_size(key->cipher_class) != 0)
        return GP_ERR_INVALID_HANDLE;
      break;
    default:
      return GP_ERR_INVALID_HANDLE;
  }
  if (!provider->rng_seeded) {
    if (!gp_provider_seed_rng(provider)) return GP_ERR_FAILED;
    if (!provider->rng_seeded) return GP_ERR_RND_NOT_INITIALIZED;
  }
  if (data == nullptr) return GP_OK;
  if (direction && !key->iv_set && !start_iv(provider, key)) return GP_ERR_FAILED;
  const GPCipherContext* ctx = gp_key_descriptor(key);
  if (ctx == nullptr) return GP_ERR_INVALID_HANDLE;
  if (length == 0) return GP_OK;

  uint8_t* work = data;
  if (reinterpret_cast<uintptr_t>(data) % 8 != 0) {
    work = static_cast<uint8_t*>(provider->alloc ? provider->alloc(length) : nullptr);
    if (work == nullptr) return GP_ERR_FAILED;
    std::memcpy(work, data, length);
  }
  if (key->mode == GP_MODE_CBC) {
    // Every call starts again from the key's IV.
    const uint64_t iv = cipherkit::load_le64(key->counter);
    if (direction)
      gp_cbc_encrypt(ctx, key->key, key->mask, iv, work, work, length / 8);
    else
      gp_cbc_decrypt(ctx, key->key, key->mask, iv, work, work, length / 8);
  } else {
    if (key->cipher_class == GP_CLASS_GOST89 && !key->counter_started) {
      uint64_t synchro;
      std::memcpy(&synchro, key->counter, 8);
      gp_ctr_start_28147(ctx, &synchro, key->key, key->mask);
      std::memcpy(key->counter, &synchro, 8);
      key->counter_started = 1;
    }
    if (key->mode == GP_MODE_CTR) {
      if (key->cipher_class == GP_CLASS_KUZNYECHIK)
        gp_ctr_transform_masked(ctx, key->round_keys, key->round_key_mask, key->counter, work, length);
      else
        gp_ctr_transform_masked(ctx, key->key, key->mask, key->counter, work, length);
    } else {
      ctr_acpkm(ctx, key, work, length);
    }
  }
  if (work != data) {
    std::memcpy(data, work, length);
    cipherkit::secure_wipe(work, length);
    provider->free(work);
  }
  return GP_OK;
}

int kuz_key_remask(GPProvider* provider, GPSecretKey* key) {
  if (key->cipher_class != GP_CLASS_KUZNYECHIK) return 1;
  uint8_t fresh[160];
  if (provider->rng == nullptr || provider->rng->fill == nullptr || !provider->rng->fill(provider, 0, 160, fresh)) {
    cipherkit::secure_wipe(fresh, sizeof(fresh));
    return 0;
  }
  std::memcpy(key->round_key_mask, fresh, 160);
  kuz_key_schedule(key->key, key->mask, key->round_keys, key->round_key_mask);
  cipherkit::secure_wipe(fresh, sizeof(fresh));
  return 1;
}

uint32_t gp_hash_size(uint32_t hash_alg_id) {
  switch (hash_alg_id) {
    case 1:
      return 4;
    case 2:
      return 8;
    case 3:
      return 16;
    case 4:
    case 5:
      return 32;
    case 6:
      return 64;
    default:
      return 0;
  }
}

uint32_t gp_block_size(uint32_t cipher_class) {
  return cipher_class == 1 || cipher_class == 2 ? 8 : cipher_class == 3 ? 16 : 1;
}

int mgm_encrypt_and_auth(MgmContext* mgm, uint8_t* data, uint32_t length, int last_piece) {
  if (!mgm_ctr_encrypt(mgm, data, length, last_piece)) return 0;
  return mgm_process(mgm, data, length, last_piece) ? 1 : 0;
}

int mgm_auth_and_decrypt(MgmContext* mgm, uint8_t* data, uint32_t length, int last_piece) {
  if (!mgm_process(mgm, data, length, last_piece)) return 0;
  return mgm_ctr_decrypt(mgm, data, length, last_piece) ? 1 : 0;
}
