// One-shot HMAC and MAC on key handles: GPGetHmac, GPGetMac and GPHmacSessionKey.
#include <cstring>

#include <string.h>

#include "gp_hash_internal.h"

namespace {

bool is_hmac_alg(uint32_t alg) {
  return alg == GP_HASH_GOST94 || alg == GP_HASH_STREEBOG256 || alg == GP_HASH_STREEBOG512;
}

bool is_secret(const GPKeyHandle* key) { return key != nullptr && key->kind == GP_KIND_SECRET; }

// HMAC of data with the key's value; the key must fit the block (checked by the callers).
void hmac_with_key(const GPKeyHandle* key, uint32_t alg, const uint8_t* data, uint32_t length, uint8_t* out) {
  uint8_t value[64];
  const uint32_t n = gp_key_given_value(gp_secret(key), value);
  gp_hmac_oneshot(alg, value, n, data, length, out);
  explicit_bzero(value, sizeof(value));
}

bool key_longer_than_block(const GPKeyHandle* key, uint32_t alg) {
  return gp_key_value_size(gp_secret(key)->core.cipher_class) > gp_hmac_block(alg);
}

}  // namespace

GPStatus GPGetHmac(GPKeyHandle* key, uint32_t alg_id, const uint8_t* data, uint32_t data_length, uint8_t* out,
                   uint32_t* out_length) {
  if (!is_secret(key)) return GP_ERR_INVALID_HANDLE;
  if (!is_hmac_alg(alg_id)) return GP_ERR_UNSUPPORTED;
  // Without data only the size can be asked.
  if (out_length == nullptr || (data == nullptr && out != nullptr)) return GP_ERR_INVALID_ARG;
  const uint32_t size = gp_hash_size(alg_id);
  if (out == nullptr) {
    *out_length = size;
    return GP_OK;
  }
  if (*out_length < size) {
    *out_length = size;
    return GP_ERR_MORE_DATA;
  }
  if (key_longer_than_block(key, alg_id)) return GP_ERR_UNSUPPORTED;
  hmac_with_key(key, alg_id, data, data_length, out);
  *out_length = size;
  return GP_OK;
}

GPStatus GPGetMac(GPKeyHandle* key, const uint8_t* data, uint32_t data_length, uint8_t* out, uint32_t* out_length) {
  if (!is_secret(key)) return GP_ERR_INVALID_HANDLE;
  const uint32_t cipher_class = gp_secret(key)->core.cipher_class;
  if (cipher_class < GP_CLASS_GOST89 || cipher_class > GP_CLASS_KUZNYECHIK) return GP_ERR_INVALID_HANDLE;
  if ((out != nullptr && data == nullptr) || out_length == nullptr) return GP_ERR_INVALID_ARG;
  // The MAC identifier of a class has the class's number.
  const uint32_t size = gp_hash_size(cipher_class);
  if (out == nullptr) {
    *out_length = size;
    return GP_OK;
  }
  if (*out_length < size) {
    *out_length = size;
    return GP_ERR_MORE_DATA;
  }
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (key->provider == nullptr) return GP_ERR_INVALID_HANDLE;
  if (gp_key_context(gp_secret(key)) == nullptr) return GP_ERR_UNSUPPORTED;
  // A MAC object over a temporary copy: the caller's key, its use count and meshing state stay as they
  // are, and the copy counts from 0.
  GPHashHandle mac = nullptr;
  GPStatus status = GPCreateHash(key->provider, cipher_class, key, &mac);
  if (status != GP_OK) return status;
  GPHashState* h = gp_hash_state(mac);
  gp_secret(static_cast<GPMacRecord*>(h->context)->key)->byte_count = 0;
  if (data_length) status = gp_hash_feed(h, data, data_length);
  if (status == GP_OK) {
    gp_hash_finish(h);
    std::memcpy(out, h->value, size);
    *out_length = size;
  }
  GPDestroyHash(mac);
  return status;
}

GPStatus GPHmacSessionKey(GPKeyHandle* hmac_key, uint32_t alg_id, GPKeyHandle* data_key, uint8_t* out,
                          uint32_t* out_length) {
  if (!is_secret(data_key)) return GP_ERR_INVALID_HANDLE;
  if (out == nullptr) {
    if (!is_secret(hmac_key)) return GP_ERR_INVALID_HANDLE;
    if (!is_hmac_alg(alg_id)) return GP_ERR_UNSUPPORTED;
    if (out_length == nullptr) return GP_ERR_INVALID_ARG;
    *out_length = gp_hash_size(alg_id);
    return GP_OK;
  }
  if (gp_secret(data_key)->core.cipher_class == GP_CLASS_SECRET) return GP_ERR_UNSUPPORTED;
  if (!is_secret(hmac_key)) return GP_ERR_INVALID_HANDLE;
  if (!is_hmac_alg(alg_id)) return GP_ERR_UNSUPPORTED;
  if (out_length == nullptr) return GP_ERR_INVALID_ARG;
  const uint32_t size = gp_hash_size(alg_id);
  if (*out_length < size) {
    *out_length = size;
    return GP_ERR_MORE_DATA;
  }
  if (key_longer_than_block(hmac_key, alg_id)) return GP_ERR_UNSUPPORTED;
  uint8_t message[64];
  gp_key_given_value(gp_secret(data_key), message);
  hmac_with_key(hmac_key, alg_id, message, 32, out);
  explicit_bzero(message, sizeof(message));
  *out_length = size;
  return GP_OK;
}
