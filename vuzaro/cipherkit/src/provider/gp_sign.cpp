// GOST R 34.10 signatures over a hash object's value, their verification, and the VKO key agreement
// that turns a peer's public key into a secret-key handle.
#include <cstring>

#include <string.h>

#include <cipherkit/ec.h>
#include <cipherkit/pubkey_blob.h>

#include "../engine/bytes.h"
#include "gp_hash_internal.h"
#include "gp_sign_internal.h"

namespace {

void wipe(void* p, size_t n) { explicit_bzero(p, n); }

// Signatures are not part of the kernel build.
#ifndef CIPHERKIT_KERNEL_BUILD
bool is_pair(const GPKeyHandle* k) { return k->kind == GP_KIND_PAIR || k->kind == GP_KIND_STORED; }

// The handle checks shared by signing and verification.
GPStatus check_handles(GPHashHandle hash, const GPKeyHandle* key) {
  if (hash == nullptr || hash->provider == nullptr || key == nullptr || key->provider != hash->provider ||
      !is_pair(key))
    return GP_ERR_INVALID_HANDLE;
  return GP_OK;
}

// The hash object's value as the signature input (finishing the object; raw data gives up its first 64
// bytes). GP_OK with the value and its length, or the failure.
GPStatus take_value(GPHashHandle hash, uint8_t value[64], uint32_t* length) {
  GPHashState* h = gp_hash_state(hash);
  if (h->base.alg_id == GP_HASH_RAW) {
    if (!gp_hash_raw_take(h, value, 64)) return GP_ERR_MORE_DATA;
    *length = 64;
    return GP_OK;
  }
  const uint32_t size = gp_hash_size(h->base.alg_id);
  if (size == 0) return GP_ERR_FAILED;
  if (!h->finished) gp_hash_finish(h);
  std::memcpy(value, h->value, size);
  *length = size;
  return GP_OK;
}

// The record of a stored pair, fetched again when it is missing or lacks what the caller needs.
GPStoredKeyPair* stored_record(const GPKeyHandle* key, bool need_private) {
  GPProviderObject* p = gp_key_provider(key);
  GPStoredPairRef* ref = gp_stored(key);
  if (need_private && ref->record != nullptr && ref->record->private_key == nullptr) {
    gp_stored_record_free(p, ref->record);
    ref->record = nullptr;
  }
  return gp_stored_load(p, ref);
}

void unmask(const uint8_t* masked, const uint8_t* mask, uint32_t n, uint8_t* out) {
  for (uint32_t i = 0; i < n; i += 4)
    cipherkit::store_le32(out + i, cipherkit::load_le32(masked + i) - cipherkit::load_le32(mask + i));
}

// Signs e (big-endian, L bytes) with the plain private key d, drawing a fresh k whenever a zero value
// comes up.
GPStatus sign_loop(GPProviderObject* p, const ec_context_t* X, const uint8_t* d, const uint8_t* e, uint32_t L,
                   uint8_t* signature) {
  uint8_t k[64];
  GPStatus status = GP_ERR_FAILED;
  for (;;) {
    if (!gp_random_bytes(p, GP_STREAM_A, L, k)) break;
    const int rc = ec_sign(X, d, k, e, signature);
    if (rc == 2) continue;
    if (rc == 0) status = GP_OK;
    break;
  }
  wipe(k, sizeof(k));
  return status;
}

#endif
}  // namespace
#ifndef CIPHERKIT_KERNEL_BUILD

GPStatus GPSignHash(GPHashHandle hash, GPKeyHandle* key, uint8_t* signature, uint32_t* signature_length) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  GPStatus status = check_handles(hash, key);
  if (status != GP_OK) return status;
  if (signature_length == nullptr) return GP_ERR_INVALID_ARG;
  if (hash->alg_id == GP_HASH_IMIT) return GP_ERR_INVALID_HANDLE;
  status = gp_ensure_seeded(key->provider);
  if (status != GP_OK) return status;

  uint8_t value[64];
  uint32_t value_length = 0;
  if (signature != nullptr && (status = take_value(hash, value, &value_length)) != GP_OK) return status;

  const uint32_t curve = key->kind == GP_KIND_PAIR ? gp_pair(key)->curve : gp_stored(key)->curve;
  const ec_context_t* X = gp_curve_context(static_cast<int>(curve));
  if (X == nullptr) return GP_ERR_FAILED;
  const uint32_t L = gp_curve_scalar_length(curve);
  const uint8_t *masked = nullptr, *mask = nullptr;
  uint32_t private_length = 0;
  if (key->kind == GP_KIND_PAIR) {
    const GPKeyPairObject* pair = gp_pair(key);
    masked = pair->private_key;
    mask = pair->mask;
    private_length = pair->private_length;
  } else {
    const GPStoredKeyPair* r = stored_record(key, true);
    if (r == nullptr) return GP_ERR_INVALID_HANDLE;
    masked = r->private_key;
    mask = r->mask;
    private_length = masked && mask ? r->private_length : 0;
  }
  if (signature == nullptr) {
    *signature_length = 2 * L;
    return GP_OK;
  }
  if (*signature_length < 2 * L) {
    *signature_length = 2 * L;
    return GP_ERR_MORE_DATA;
  }
  if (value_length != L) return GP_ERR_FAILED;
  // A pair without its private key cannot sign.
  if (private_length != L) return GP_ERR_INVALID_HANDLE;

  uint8_t d[64], e[64];
  unmask(masked, mask, L, d);
  std::memcpy(e, value, L);
  gp_reverse_bytes(e, static_cast<int32_t>(L));  // the value holds the number least significant byte first
  status = sign_loop(gp_key_provider(key), X, d, e, L, signature);
  wipe(d, sizeof(d));
  if (status == GP_OK) *signature_length = 2 * L;
  return status;
}

GPStatus GPVerifySignature(GPHashHandle hash, GPKeyHandle* key, const uint8_t* signature, uint32_t signature_length) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  GPStatus status = check_handles(hash, key);
  if (status != GP_OK) return status;
  if (signature == nullptr) return GP_ERR_INVALID_ARG;
  if (hash->alg_id == GP_HASH_IMIT) return GP_ERR_INVALID_HANDLE;
  uint8_t value[64];
  uint32_t value_length = 0;
  if ((status = take_value(hash, value, &value_length)) != GP_OK) return status;

  const uint32_t curve = key->kind == GP_KIND_PAIR ? gp_pair(key)->curve : gp_stored(key)->curve;
  const ec_context_t* X = gp_curve_context(static_cast<int>(curve));
  if (X == nullptr) return GP_ERR_FAILED;
  const uint32_t L = gp_curve_scalar_length(curve), F = gp_curve_coord_length(curve);
  if (signature_length != 2 * L) return GP_ERR_INVALID_ARG;
  const uint8_t* point = nullptr;
  uint32_t point_length = 0;
  if (key->kind == GP_KIND_PAIR) {
    point = gp_pair(key)->public_key;
    point_length = gp_pair(key)->public_length;
  } else if (const GPStoredKeyPair* r = stored_record(key, false)) {
    point = r->public_key;
    point_length = r->public_length;
  }
  if (point == nullptr || point_length != 2 * F) return GP_ERR_INVALID_HANDLE;
  // A value of another length than the key's order was not signed with this key.
  if (value_length != L) return GP_ERR_INVALID_ARG;
  gp_reverse_bytes(value, static_cast<int32_t>(L));
  return ec_verify(X, point, value, signature) == 0 ? GP_OK : GP_ERR_BAD_SIGNATURE;
}

#endif

GPStatus GPDeriveDHSharedKey(GPKeyHandle* own, uint32_t flags, const uint8_t* peer_key, uint32_t peer_length,
                             const uint8_t* ukm, uint32_t ukm_length, GPKeyHandle** out) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (own == nullptr || own->kind != GP_KIND_PAIR || own->provider == nullptr) return GP_ERR_INVALID_HANDLE;
  if (peer_key == nullptr || peer_length == 0 || out == nullptr) return GP_ERR_INVALID_ARG;
  const GPKeyPairObject* pair = gp_pair(own);

  uint32_t curve = pair->curve, hash_id = pair->hash_id, offset = 0;
  if (gp_parse_pubkey_blob(peer_key, peer_length, &curve, &hash_id, &offset)) {
    // The own private key belongs to its own curve: a point of another curve cannot meet it.
    if (curve != pair->curve) return GP_ERR_INVALID_ARG;
    peer_key += offset;
    peer_length -= offset;
  }
  const ec_context_t* X = gp_curve_context(static_cast<int>(curve));
  if (X == nullptr) return GP_ERR_FAILED;
  const uint32_t L = gp_curve_scalar_length(curve), F = gp_curve_coord_length(curve);
  if (peer_length != 2 * F) return GP_ERR_INVALID_ARG;
  uint8_t peer[128];
  std::memcpy(peer, peer_key, peer_length);
  gp_reverse_bytes(peer, static_cast<int32_t>(F));
  gp_reverse_bytes(peer + F, static_cast<int32_t>(F));
  if (!gp_public_point_ok(curve, peer)) return GP_ERR_FAILED;
  GPStatus status = gp_ensure_seeded(own->provider);
  if (status != GP_OK) return status;
  if (pair->private_length != L) return GP_ERR_INVALID_HANDLE;

  static const uint8_t kUkmOne[4] = {0, 0, 0, 1};
  if (ukm == nullptr) {
    ukm = kUkmOne;
    ukm_length = sizeof(kUkmOne);
  }
  uint8_t d[64], shared[128];
  gp_pair_plain_private(pair, d);
  const int rc = ec_vko(X, d, peer, ukm, ukm_length, shared);
  wipe(d, sizeof(d));
  if (rc != 0) {
    wipe(shared, sizeof(shared));
    return GP_ERR_FAILED;
  }
  gp_reverse_bytes(shared, static_cast<int32_t>(F));
  gp_reverse_bytes(shared + F, static_cast<int32_t>(F));

  const bool hash_point = (flags & GP_DH_HASH_XY) != 0;
  const bool raw = !hash_point && gp_hash_size(hash_id) == 64;
  const uint32_t object_alg = raw ? uint32_t(GP_HASH_RAW) : hash_id;
  const uint32_t key_class = raw ? GP_CLASS_SECRET : GP_CLASS_GOST89;
  GPHashHandle h = nullptr;
  status = GPCreateHash(own->provider, object_alg, nullptr, &h);
  if (status == GP_OK) {
    if (hash_point)
      status = GPHashData(h, shared, 2 * F);
    else if (!raw && gp_hash_size(hash_id) != F)
      status = GP_ERR_INVALID_ARG;
    else
      status = GPSetHash(h, shared, F);  // the value (or raw content) is x alone
    if (status == GP_OK) status = GPDeriveKey(own->provider, key_class, h, out);
    GPDestroyHash(h);
  }
  wipe(shared, sizeof(shared));
  return status;
}
