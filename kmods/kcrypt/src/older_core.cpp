#include "older_core.h"

#include <cstring>
#include <mutex>
#include <wire/bytes.h>

#include "provider/gp_internal.h"

namespace kcrypt::older {

namespace {

std::mutex g_lock;
GPKeyHandle* g_exchange = nullptr;

}  // namespace

GPStatus core_init_random(GPProvHandle provider, const uint8_t* state, uint32_t length) {
  if (provider == nullptr) return GP_ERR_INVALID_HANDLE;
  if (state == nullptr || length != kStateLength) return GP_ERR_INVALID_ARG;
  // The two states of the provider's generator, keyed and counted from the holder's state.
  GPRandomState states[2]{};
  for (int i = 0; i < 2; ++i) {
    gp_rng_set_key(&states[i], state + 48 * i);
    std::memcpy(states[i].counter, state + 48 * i + 32, 16);
  }
  const GPStatus s = GPSetProvParam(provider, PP_Random, states, sizeof states);
  explicit_bzero(states, sizeof states);
  return s;
}

GPStatus core_gen_dh_key_pair(GPProvHandle provider, uint32_t curve, uint32_t hash, GPKeyHandle** pair) {
  if (curve != 3 || hash != GP_HASH_STREEBOG256) return GP_ERR_INVALID_ARG;
  return GPGenKeyPair(provider, GP_KEYPAIR_GOST2012_256, GP_KEYPAIR_ALT_PARAMSET, pair);
}

GPStatus core_export_dh_public(GPKeyHandle* pair, uint32_t, uint8_t* out, uint32_t* length) {
  if (pair == nullptr) return GP_ERR_INVALID_HANDLE;
  if (length == nullptr) return GP_ERR_INVALID_ARG;
  uint8_t point[128];
  uint32_t n = sizeof point;
  const GPStatus s = GPGetKeyParam(pair, KP_public, point, &n);
  if (s != GP_OK) return s;
  if (out == nullptr) {
    *length = n;
    return GP_OK;
  }
  if (*length < n) {
    *length = n;
    return GP_ERR_MORE_DATA;
  }
  const uint32_t half = n / 2;
  for (uint32_t i = 0; i < half; ++i) {
    out[i] = point[half - 1 - i];
    out[half + i] = point[n - 1 - i];
  }
  *length = n;
  return GP_OK;
}

GPStatus core_derive_dh_shared_key(GPKeyHandle* pair, const uint8_t* peer, uint32_t length) {
  GPKeyHandle* key = nullptr;
  const GPStatus s = GPDeriveDHSharedKey(pair, GP_DH_HASH_XY, peer, length, nullptr, 0, &key);
  if (s != GP_OK) return s;
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_exchange != nullptr) GPDestroyKey(g_exchange);
  g_exchange = key;
  return GP_OK;
}

GPStatus core_import_key(const uint8_t* blob, uint32_t length, GPKeyHandle** out) {
  if (blob == nullptr || out == nullptr || length != kBlobLength) return GP_ERR_INVALID_ARG;
  const uint32_t magic = wire::load_le32(blob), wrapped = wire::load_le32(blob + 4);
  if (magic != kBlobMagic || wrapped != kWrappedLength) return GP_ERR_INVALID_ARG;
  for (uint32_t i = 8 + kWrappedLength; i < kBlobLength; ++i)
    if (blob[i] != 0) return GP_ERR_INVALID_ARG;
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_exchange == nullptr) return GP_ERR_INVALID_HANDLE;
  return GPUnwrapKey(g_exchange, blob + 8, int32_t(kWrappedLength), out);
}

GPStatus core_mac_data(const uint8_t* data, uint32_t length, uint32_t* mac, GPKeyHandle* key) {
  if (key == nullptr || key->kind != GP_KIND_SECRET) return GP_ERR_INVALID_HANDLE;
  if (data == nullptr || mac == nullptr || length < 9) return GP_ERR_INVALID_ARG;
  uint8_t value[64];
  uint32_t n = sizeof value;
  const GPStatus s = GPGetMac(key, data, length, value, &n);
  if (s != GP_OK) return s;
  if (n < 4) return GP_ERR_FAILED;
  std::memcpy(mac, value, 4);
  return GP_OK;
}

bool core_has_exchange_key() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_exchange != nullptr;
}

void core_drop_exchange_key() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_exchange != nullptr) GPDestroyKey(g_exchange);
  g_exchange = nullptr;
}

const char* core_status_name(int32_t status) {
  static const char* const kNames[] = {"GP_OK",
                                       "GP_ERR_NOT_INITIALIZED",
                                       "GP_ERR_FAILED",
                                       "GP_ERR_UNSUPPORTED",
                                       "GP_ERR_INVALID_HANDLE",
                                       "GP_ERR_SELFTEST",
                                       "GP_ERR_INIT_RANDOM",
                                       "GP_ERR_INVALID_ARG",
                                       "GP_ERR_MORE_DATA",
                                       "GP_ERR_LIMIT_DATA",
                                       "GP_ERR_LIMIT_OPS",
                                       "GP_ERR_RND_NOT_INITIALIZED",
                                       "GP_ERR_BAD_SIGNATURE",
                                       "GP_ERR_NO_MORE_OBJECTS",
                                       "GP_ERR_NOT_LOGGED_IN",
                                       "GP_ERR_PIN_LOCKED"};
  if (status < 1 || status > 16) return "<unknown>";
  return kNames[status - 1];
}

}  // namespace kcrypt::older
