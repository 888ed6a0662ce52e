// Secret keys in and out of the provider: the VuzaroPro Key Wrap of RFC 4357 (44 bytes) and the
// provider's own 272-byte export blob, encrypted whole under a key-encryption key of any cipher class.
#include <cstring>

#include <string.h>

#include <cipherkit/cipher_dispatch.h>
#include <cipherkit/gost89_keywrap.h>

#include "../engine/bytes.h"
#include "gp_internal.h"

namespace {

constexpr uint32_t kBlobSize = 272;
constexpr uint32_t kDigestOffset = 202;

bool usable_secret(const GPKeyHandle* k) { return k != nullptr && k->provider != nullptr && k->kind == GP_KIND_SECRET; }

// The wrap needs a GOST 28147-89 key-encryption key with an S-box table: GP_OK, or the status refusing
// the key.
GPStatus kek_for_wrap(const GPSecretKeyObject* kek, const GPCipherContext** ctx) {
  if (kek->core.cipher_class == GP_CLASS_SECRET) return GP_ERR_UNSUPPORTED;
  *ctx = gp_key_context(kek);
  const GPStatus s = gost89_keywrap_key_check(kek->core.cipher_class, *ctx ? (*ctx)->table : nullptr);
  return s == GP_OK ? GP_OK : GP_ERR_UNSUPPORTED;
}

// The export blob is encrypted in ECB under the key-encryption key's own block size.
GPStatus kek_for_blob(const GPSecretKeyObject* kek, const GPCipherContext** ctx) {
  if (kek->core.cipher_class == GP_CLASS_SECRET) return GP_ERR_UNSUPPORTED;
  *ctx = gp_key_context(kek);
  return *ctx ? GP_OK : GP_ERR_UNSUPPORTED;
}

void blob_crypt(const GPSecretKeyObject* kek, const GPCipherContext* ctx, uint8_t* blob, bool encrypt) {
  const bool kuz = kek->core.cipher_class == GP_CLASS_KUZNYECHIK;
  const void* key = kuz ? static_cast<const void*>(kek->core.round_keys) : kek->core.key;
  const void* mask = kuz ? static_cast<const void*>(kek->core.round_key_mask) : kek->core.mask;
  const uint32_t blocks = kuz ? kBlobSize / 16 : kBlobSize / 8;
  if (encrypt)
    gp_block_encrypt(ctx, key, mask, blob, blob, blocks);
  else
    gp_block_decrypt(ctx, key, mask, blob, blob, blocks);
}

// The plain blob of a key (bytes 202 on: digest, then six zero bytes).
void build_blob(const GPSecretKeyObject* k, uint8_t* b) {
  std::memset(b, 0, kBlobSize);
  std::memcpy(b, k->core.key, 32);
  std::memcpy(b + 64, k->core.mask, 32);
  if (k->core.cipher_class == GP_CLASS_SECRET) {
    std::memcpy(b + 32, k->key_hi, 32);
    std::memcpy(b + 96, k->mask_hi, 32);
  }
  cipherkit::store_le32(b + 128, GP_KIND_SECRET);
  std::memcpy(b + 132, k->core.counter, 16);
  std::memcpy(b + 148, k->fingerprint, 32);
  b[180] = k->core.mode;
  b[181] = k->mix_mode;
  cipherkit::store_le32(b + 182, k->core.iv_set);
  cipherkit::store_le32(b + 186, k->core.counter_started);
  cipherkit::store_le32(b + 190, k->core.cipher_class);
  cipherkit::store_le32(b + 194, k->core.sbox_set);
  cipherkit::store_le32(b + 198, k->core.section_size);
  gp_streebog_digest(1, b, kDigestOffset, b + kDigestOffset);
}

// Fields that a key object can hold: a blob that decrypts correctly but names a class without a
// cipher context, an S-box set without a table or an unusable section size would leave a key that the
// operations cannot run.
bool blob_fields_valid(const uint8_t* b) {
  const uint32_t cls = cipherkit::load_le32(b + 190), sbox = cipherkit::load_le32(b + 194),
                 section = cipherkit::load_le32(b + 198);
  const uint8_t mode = b[180], mix = b[181];
  if (cls < GP_CLASS_GOST89 || cls > GP_CLASS_SECRET) return false;
  if (cls == GP_CLASS_GOST89 ? (sbox != 1 && sbox != 2) : sbox != 0) return false;
  // A mode the class cannot run would make the operations answer without doing anything.
  if ((mode != GP_MODE_NONE && !gp_mode_fits_class(mode, cls)) || (mix != 16 && mix != 32)) return false;
  if (cls == GP_CLASS_MAGMA || cls == GP_CLASS_KUZNYECHIK) {
    const uint32_t block = cls == GP_CLASS_MAGMA ? 8 : 16;
    if (section < block || section % block != 0) return false;
  }
  return true;
}

void fill_from_blob(GPSecretKeyObject* k, const uint8_t* b) {
  std::memcpy(k->core.key, b, 32);
  std::memcpy(k->core.mask, b + 64, 32);
  std::memcpy(k->key_hi, b + 32, 32);
  std::memcpy(k->mask_hi, b + 96, 32);
  std::memcpy(k->core.counter, b + 132, 16);
  std::memcpy(k->fingerprint, b + 148, 32);
  k->core.mode = b[180];
  k->mix_mode = b[181];
  k->core.iv_set = cipherkit::load_le32(b + 182);
  k->core.counter_started = cipherkit::load_le32(b + 186);
  k->core.cipher_class = cipherkit::load_le32(b + 190);
  k->core.sbox_set = cipherkit::load_le32(b + 194);
  k->core.section_size = cipherkit::load_le32(b + 198);
  k->byte_count = 0;
}

}  // namespace

GPStatus GPWrapKey(GPKeyHandle* kek, GPKeyHandle* key, const uint8_t* ukm, uint32_t ukm_length, uint8_t* out,
                   uint32_t* out_length) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (!usable_secret(kek) || !usable_secret(key)) return GP_ERR_INVALID_HANDLE;
  if (out_length == nullptr || ukm == nullptr || ukm_length != 8) return GP_ERR_INVALID_ARG;
  if (out == nullptr) {
    *out_length = kGost89WrappedKeySize;
    return GP_OK;
  }
  if (*out_length < kGost89WrappedKeySize) {
    *out_length = kGost89WrappedKeySize;
    return GP_ERR_MORE_DATA;
  }
  const GPStatus seeded = gp_ensure_seeded(kek->provider);
  if (seeded != GP_OK) return seeded;
  const GPSecretKeyObject* w = gp_secret(kek);
  const GPSecretKeyObject* k = gp_secret(key);
  if (k->core.cipher_class == GP_CLASS_SECRET) return GP_ERR_UNSUPPORTED;
  const GPCipherContext* ctx = nullptr;
  const GPStatus usable = kek_for_wrap(w, &ctx);
  if (usable != GP_OK) return usable;
  uint32_t plain[8];
  gp_words_sub(plain, k->core.key, k->core.mask, 32);
  gost89_wrap_key(ctx->table, w->core.key, w->core.mask, ukm, reinterpret_cast<const uint8_t*>(plain), out);
  explicit_bzero(plain, sizeof(plain));
  *out_length = kGost89WrappedKeySize;
  return GP_OK;
}

GPStatus GPUnwrapKey(GPKeyHandle* kek, const uint8_t* wrapped, int32_t wrapped_length, GPKeyHandle** out) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (!usable_secret(kek)) return GP_ERR_INVALID_HANDLE;
  if (wrapped_length != static_cast<int32_t>(kGost89WrappedKeySize) || wrapped == nullptr || out == nullptr)
    return GP_ERR_INVALID_ARG;
  const GPStatus seeded = gp_ensure_seeded(kek->provider);
  if (seeded != GP_OK) return seeded;
  const GPSecretKeyObject* w = gp_secret(kek);
  const GPCipherContext* ctx = nullptr;
  const GPStatus usable = kek_for_wrap(w, &ctx);
  if (usable != GP_OK) return usable;
  uint8_t cek[32];
  GPStatus status = GP_OK;
  if (!gost89_unwrap_key(ctx->table, w->core.key, w->core.mask, wrapped, cek)) {
    status = GP_ERR_FAILED;
  } else {
    GPKeyHandle* key = gp_key_new_secret(kek->provider, GP_KIND_SECRET, GP_CLASS_GOST89, 1, cek);
    if (key == nullptr) {
      status = GP_ERR_FAILED;
    } else {
      *out = key;
    }
  }
  explicit_bzero(cek, sizeof(cek));
  return status;
}

GPStatus GPExportKey(GPKeyHandle* key, GPKeyHandle* kek, uint8_t* out, uint32_t* out_length) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (!usable_secret(key) || !usable_secret(kek)) return GP_ERR_INVALID_HANDLE;
  if (out_length == nullptr) return GP_ERR_INVALID_ARG;
  if (out == nullptr || *out_length < kBlobSize) {
    const bool query = out == nullptr;
    *out_length = kBlobSize;
    return query ? GP_OK : GP_ERR_MORE_DATA;
  }
  const GPSecretKeyObject* w = gp_secret(kek);
  const GPCipherContext* ctx = nullptr;
  const GPStatus usable = kek_for_blob(w, &ctx);
  if (usable != GP_OK) return usable;
  build_blob(gp_secret(key), out);
  blob_crypt(w, ctx, out, true);
  *out_length = kBlobSize;
  return GP_OK;
}

GPStatus GPImportKey(GPProvHandle provider, const uint8_t* blob, int32_t blob_length, GPKeyHandle* kek,
                     GPKeyHandle** out) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (provider == nullptr || !usable_secret(kek)) return GP_ERR_INVALID_HANDLE;
  if (blob == nullptr || out == nullptr || blob_length != static_cast<int32_t>(kBlobSize)) return GP_ERR_INVALID_ARG;
  const GPStatus seeded = gp_ensure_seeded(provider);
  if (seeded != GP_OK) return seeded;
  const GPSecretKeyObject* w = gp_secret(kek);
  const GPCipherContext* ctx = nullptr;
  const GPStatus usable = kek_for_blob(w, &ctx);
  if (usable != GP_OK) return usable;

  GPProviderObject* p = gp_prov(provider);
  auto* plain = static_cast<uint8_t*>(gp_prov_alloc(p, kBlobSize));
  if (plain == nullptr) return GP_ERR_FAILED;
  std::memcpy(plain, blob, kBlobSize);
  blob_crypt(w, ctx, plain, false);
  uint8_t digest[64];
  gp_streebog_digest(1, plain, kDigestOffset, digest);
  GPStatus status = GP_ERR_FAILED;
  GPKeyHandle* key = nullptr;
  // A wrong key-encryption key or a damaged blob ends at the digest.
  if (cipherkit::equal_ct(digest, plain + kDigestOffset, 64) && blob_fields_valid(plain))
    key = gp_key_new_secret(provider, cipherkit::load_le32(plain + 128), 0, 0, nullptr);
  if (key != nullptr) {
    GPSecretKeyObject* k = gp_secret(key);
    fill_from_blob(k, plain);
    // The imported key's IV generator gets a fresh key from state B, then one draw.
    uint8_t seed[32];
    const bool ok = gp_random_bytes(p, GP_STREAM_B, 32, seed) != 0;
    if (ok) {
      std::memset(k->iv_gen.counter, 0, sizeof(k->iv_gen.counter));
      gp_rng_set_key(&k->iv_gen, seed);
    }
    explicit_bzero(seed, sizeof(seed));
    if (ok && gp_rng_draw(&k->iv_gen, 1) && kuz_key_remask(provider, &k->core)) {
      *out = key;
      status = GP_OK;
    } else {
      gp_key_destroy(key);
    }
  }
  explicit_bzero(plain, kBlobSize);
  gp_prov_free(p, plain);
  return status;
}
