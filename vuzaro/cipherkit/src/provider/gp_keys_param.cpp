// Key parameters: GPGetKeyParam and GPSetKeyParam for secret keys, key pairs in memory and stored pairs.
#include <cstring>

#include <cipherkit/cipher_dispatch.h>
#include <cipherkit/ec.h>
#include <cipherkit/pubkey_blob.h>

#include "../engine/bytes.h"
#include "gp_internal.h"

namespace {

// The length convention: null data asks for the size; a short buffer gets GP_ERR_MORE_DATA. Returns 0
// when the caller's buffer takes the value.
GPStatus size_check(const void* data, uint32_t* length, uint32_t needed) {
  if (data == nullptr) {
    *length = needed;
    return GP_OK;
  }
  if (*length < needed) {
    *length = needed;
    return GP_ERR_MORE_DATA;
  }
  return 0;
}

GPStatus put_bytes(void* data, uint32_t* length, const void* value, uint32_t n) {
  if (const GPStatus q = size_check(data, length, n)) return q;
  if (n) std::memcpy(data, value, n);
  *length = n;
  return GP_OK;
}

GPStatus put_u32(void* data, uint32_t* length, uint32_t value) { return put_bytes(data, length, &value, 4); }

uint32_t read_u32(const void* data) {
  uint32_t v;
  std::memcpy(&v, data, 4);
  return v;
}

// A public key given little-endian per coordinate, as big-endian X || Y; refused unless it is a point of
// the curve (coordinates below p, on the curve, not the neutral point).
bool public_from_blob(uint32_t curve, const GPBlob* blob, uint8_t* xy) {
  const uint32_t F = gp_curve_coord_length(curve);
  if (blob->data == nullptr || blob->length != 2 * F) return false;
  std::memcpy(xy, blob->data, 2 * F);
  gp_reverse_bytes(xy, static_cast<int32_t>(F));
  gp_reverse_bytes(xy + F, static_cast<int32_t>(F));
  return ec_public_key_is_valid(gp_curve_context(static_cast<int>(curve)), xy) == 1;
}

// A private key given little-endian: the curve's L bytes, in 1..q-1.
bool private_blob_ok(uint32_t curve, const GPBlob* blob) {
  return blob->data != nullptr && blob->length == gp_curve_scalar_length(curve) &&
         gp_private_scalar_is_valid(curve, blob->data);
}

// Masks a little-endian scalar into masked (big-endian form plus mask, word by word).
void mask_private(const GPBlob* blob, const uint8_t* mask, uint8_t* masked) {
  const uint32_t n = blob->length;
  uint8_t plain[64];
  std::memcpy(plain, blob->data, n);
  gp_reverse_bytes(plain, static_cast<int32_t>(n));
  for (uint32_t i = 0; i < n; i += 4)
    cipherkit::store_le32(masked + i, cipherkit::load_le32(plain + i) + cipherkit::load_le32(mask + i));
  cipherkit::secure_wipe(plain, sizeof plain);
}

bool replace_buffer(GPProviderObject* p, uint8_t*& buffer, uint32_t& length, const uint8_t* value, uint32_t n) {
  uint8_t* fresh = nullptr;
  if (n) {
    fresh = static_cast<uint8_t*>(gp_prov_alloc(p, n));
    if (fresh == nullptr) return false;
    std::memcpy(fresh, value, n);
  }
  if (buffer) {
    cipherkit::secure_wipe(buffer, length);
    gp_prov_free(p, buffer);
  }
  buffer = fresh;
  length = n;
  return true;
}

bool user_logged_in(GPProviderObject* p) {
  return gp_storage_check_key && gp_storage_check_key(p, GP_ROLE_USER, p->session_keys[0]);
}

// ---- Secret keys --------------------------------------------------------------------------------------

GPStatus secret_get(GPSecretKeyObject* key, uint32_t param, void* data, uint32_t* length) {
  const uint32_t cls = key->core.cipher_class;
  if (param >= KP_Mode && param <= KP_IV && cls == GP_CLASS_SECRET) return GP_ERR_UNSUPPORTED;
  switch (param) {
    case KP_Mode:
      return put_u32(data, length, key->core.mode);
    case KP_MixMode:
      return put_u32(data, length, key->mix_mode);
    case KP_IV: {
      const uint32_t n = gp_iv_length(cls);
      if (const GPStatus q = size_check(data, length, n)) return q;
      if (!key->core.iv_set && !gp_key_start_iv(key)) return GP_ERR_FAILED;
      uint8_t iv[16];
      std::memcpy(iv, key->core.counter, 16);
      const GPCipherContext* ctx = gp_key_context(key);
      if (key->core.counter_started && ctx != nullptr)
        gp_block_decrypt(ctx, key->core.key, key->core.mask, key->core.counter, iv, 1);
      return put_bytes(data, length, iv, n);
    }
    case KP_Alg:
      return put_u32(data, length, cls);
    case KP_Sbox:
      if (cls != GP_CLASS_GOST89) return GP_ERR_INVALID_HANDLE;
      return put_u32(data, length, key->core.sbox_set);
    case KP_SectionSize:
      if (cls != GP_CLASS_MAGMA && cls != GP_CLASS_KUZNYECHIK) return GP_ERR_INVALID_HANDLE;
      return put_u32(data, length, key->core.section_size);
    default:
      return GP_ERR_INVALID_ARG;
  }
}

GPStatus secret_set(GPSecretKeyObject* key, uint32_t param, const void* data) {
  const uint32_t cls = key->core.cipher_class;
  if (cls == GP_CLASS_SECRET) return GP_ERR_UNSUPPORTED;
  switch (param) {
    case KP_Mode: {
      const uint32_t v = read_u32(data);
      if (!gp_mode_fits_class(v, cls)) return GP_ERR_UNSUPPORTED;
      if (key->core.mode != GP_MODE_NONE) return GP_ERR_INVALID_HANDLE;  // set once
      key->core.mode = static_cast<uint8_t>(v);
      return GP_OK;
    }
    case KP_MixMode: {
      const uint32_t v = read_u32(data);
      if (v != 16 && v != 32) return GP_ERR_INVALID_ARG;
      key->mix_mode = static_cast<uint8_t>(v);
      return GP_OK;
    }
    case KP_IV: {
      const uint32_t n = gp_iv_length(cls);
      std::memset(key->core.counter, 0, sizeof key->core.counter);
      std::memcpy(key->core.counter, data, n);
      key->core.iv_set = 1;
      key->core.counter_started = 0;
      return GP_OK;
    }
    case KP_Sbox: {
      if (cls != GP_CLASS_GOST89) return GP_ERR_INVALID_HANDLE;
      const uint32_t v = read_u32(data);
      if (v != 1 && v != 2) return GP_ERR_INVALID_ARG;
      key->core.sbox_set = v;
      return GP_OK;
    }
    case KP_SectionSize: {
      if (cls != GP_CLASS_MAGMA && cls != GP_CLASS_KUZNYECHIK) return GP_ERR_INVALID_HANDLE;
      const uint32_t v = read_u32(data);
      const uint32_t block = cls == GP_CLASS_MAGMA ? 8 : 16;
      if (v < block || v % block != 0) return GP_ERR_INVALID_ARG;
      key->core.section_size = v;
      return GP_OK;
    }
    default:
      return GP_ERR_INVALID_ARG;
  }
}

// ---- Key pairs in memory ------------------------------------------------------------------------------

GPStatus pair_get(GPKeyPairObject* pair, uint32_t param, void* data, uint32_t* length) {
  if (gp_curve_context(static_cast<int>(pair->curve)) == nullptr) return GP_ERR_FAILED;
  switch (param) {
    case KP_Alg:
      return put_u32(data, length, gp_curve_keypair_alg(pair->curve));
    case KP_hashalg:
      return put_u32(data, length, pair->hash_id);
    case KP_private:
      return put_u32(data, length, pair->private_length);
    case KP_public:
      return put_bytes(data, length, pair->public_key, pair->public_length);
    case KP_exportable:
      return put_u32(data, length, 1);
    default:
      return GP_ERR_INVALID_ARG;
  }
}

GPStatus pair_set(GPKeyPairObject* pair, uint32_t param, const GPBlob* blob) {
  if (gp_curve_context(static_cast<int>(pair->curve)) == nullptr) return GP_ERR_FAILED;
  switch (param) {
    case KP_private: {
      if (!private_blob_ok(pair->curve, blob)) return GP_ERR_INVALID_ARG;
      const uint32_t L = blob->length;
      mask_private(blob, pair->mask, pair->private_key);
      pair->private_length = L;
      return GP_OK;
    }
    case KP_public: {
      uint8_t xy[128];
      if (!public_from_blob(pair->curve, blob, xy)) return GP_ERR_INVALID_ARG;
      std::memcpy(pair->public_key, xy, blob->length);
      pair->public_length = blob->length;
      return GP_OK;
    }
    default:
      return GP_ERR_INVALID_ARG;
  }
}

// ---- Stored key pairs ---------------------------------------------------------------------------------

GPStatus stored_get(GPProviderObject* p, GPStoredPairRef* ref, uint32_t param, void* data, uint32_t* length) {
  // A copy loaded without its private key (another handle stored it later) is fetched again.
  if (ref->record != nullptr && ref->record->private_key == nullptr) {
    gp_stored_record_free(p, ref->record);
    ref->record = nullptr;
  }
  GPStoredKeyPair* r = gp_stored_load(p, ref);
  if (r == nullptr) return GP_ERR_INVALID_HANDLE;
  switch (param) {
    case KP_Alg:
      return put_u32(data, length, gp_curve_keypair_alg(ref->curve) + 3);
    case KP_hashalg:
      return put_u32(data, length, ref->hash_id);
    case KP_private:
      if (!user_logged_in(p)) return GP_ERR_NOT_LOGGED_IN;
      return put_u32(data, length, r->private_length);
    case KP_public:
      return put_bytes(data, length, r->public_key, r->public_length);
    case KP_exportable:
      return put_u32(data, length, r->option16 ? 1 : 0);
    case KP_certificate:
      return put_bytes(data, length, r->certificate, r->certificate_length);
    case KP_trusted:
      return put_u32(data, length, r->part ? 1 : 0);
    case KP_flags:
      return put_u32(data, length, r->flags);
    default:
      return GP_ERR_INVALID_ARG;
  }
}

GPStatus stored_change(GPProviderObject* p, GPStoredPairRef* ref, GPStoredKeyPair* r, uint32_t param,
                       const GPBlob* blob) {
  switch (param) {
    case KP_private: {
      if (!private_blob_ok(ref->curve, blob)) return GP_ERR_INVALID_ARG;
      const uint32_t L = blob->length;
      if (!user_logged_in(p)) return GP_ERR_NOT_LOGGED_IN;
      // Both buffers are private_length bytes long; a record without a mask of this length gets one.
      uint32_t mask_length = r->mask ? r->private_length : 0;
      uint32_t key_length = r->private_key ? r->private_length : 0;
      if (r->mask == nullptr || r->private_length != L) {
        uint8_t mask[64];
        if (!gp_random_bytes(p, GP_STREAM_B, L, mask)) return GP_ERR_FAILED;
        const bool ok = replace_buffer(p, r->mask, mask_length, mask, L);
        cipherkit::secure_wipe(mask, sizeof mask);
        if (!ok) return GP_ERR_FAILED;
      }
      uint8_t masked[64];
      mask_private(blob, r->mask, masked);
      const bool ok = replace_buffer(p, r->private_key, key_length, masked, L);
      cipherkit::secure_wipe(masked, sizeof masked);
      if (!ok) return GP_ERR_FAILED;
      r->private_length = L;
      return GP_OK;
    }
    case KP_public: {
      uint8_t xy[128];
      if (!public_from_blob(ref->curve, blob, xy)) return GP_ERR_INVALID_ARG;
      return replace_buffer(p, r->public_key, r->public_length, xy, blob->length) ? GP_OK : GP_ERR_FAILED;
    }
    case KP_certificate:
      if (blob->data == nullptr && blob->length != 0) return GP_ERR_INVALID_ARG;
      return replace_buffer(p, r->certificate, r->certificate_length, blob->data, blob->length) ? GP_OK : GP_ERR_FAILED;
    case KP_flags:
      if (blob->data == nullptr || blob->length != 4) return GP_ERR_INVALID_ARG;
      r->flags = read_u32(blob->data);
      return GP_OK;
    default:
      return GP_ERR_INVALID_ARG;
  }
}

GPStatus stored_set(GPProviderObject* p, GPStoredPairRef* ref, uint32_t param, const GPBlob* blob) {
  if (gp_curve_context(static_cast<int>(ref->curve)) == nullptr) return GP_ERR_FAILED;
  const GPStatus seeded = gp_ensure_seeded(&p->base);
  if (seeded != GP_OK) return seeded;
  GPStoredKeyPair* r = gp_stored_load(p, ref);
  if (r == nullptr) return GP_ERR_INVALID_HANDLE;
  const GPStatus status = stored_change(p, ref, r, param, blob);
  if (status != GP_OK) return status;
  return gp_storage_put_pair && gp_storage_put_pair(p, ref->id, r) ? GP_OK : GP_ERR_FAILED;
}

}  // namespace

extern "C" {

GPStatus GPGetKeyParam(GPKeyHandle* key, uint32_t param, void* data, uint32_t* length) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (key == nullptr || key->provider == nullptr || key->key == nullptr) return GP_ERR_INVALID_HANDLE;
  if (length == nullptr) return GP_ERR_INVALID_ARG;
  switch (key->kind) {
    case GP_KIND_SECRET:
      return secret_get(gp_secret(key), param, data, length);
    case GP_KIND_PAIR:
      return pair_get(gp_pair(key), param, data, length);
    case GP_KIND_STORED:
      return stored_get(gp_key_provider(key), gp_stored(key), param, data, length);
    default:
      return GP_ERR_INVALID_HANDLE;
  }
}

GPStatus GPSetKeyParam(GPKeyHandle* key, uint32_t param, const void* data) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (key == nullptr || key->provider == nullptr || key->key == nullptr) return GP_ERR_INVALID_HANDLE;
  if (data == nullptr) return GP_ERR_INVALID_ARG;
  switch (key->kind) {
    case GP_KIND_SECRET:
      return secret_set(gp_secret(key), param, data);
    case GP_KIND_PAIR:
      return pair_set(gp_pair(key), param, static_cast<const GPBlob*>(data));
    case GP_KIND_STORED:
      return stored_set(gp_key_provider(key), gp_stored(key), param, static_cast<const GPBlob*>(data));
    default:
      return GP_ERR_INVALID_HANDLE;
  }
}

}  // extern "C"
