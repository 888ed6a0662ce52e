// Key objects: secret keys of the four classes held masked, key pairs in memory, references to pairs
// in the key container; creation, copy, duplication, destruction, the per-key IV generator and the
// RFC 4357 key meshing.
#include <cstring>

#include <cipherkit/cipher_dispatch.h>
#include <cipherkit/ec.h>
#include <cipherkit/pubkey_blob.h>
#include <cipherkit/streebog.h>

#include "../engine/bytes.h"
#include "gp_internal.h"

namespace {

// RFC 4357 section 2.3.2: the constant C that the VuzaroPro key meshing decrypts.
constexpr uint8_t kMeshingConstant[32] = {0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23, 0x8D, 0x3A, 0xDB,
                                          0x96, 0x46, 0xE9, 0x2A, 0xC4, 0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED,
                                          0x07, 0x12, 0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B};

// Word-wise sums over byte strings read as little-endian 32-bit words.
void bytes_add(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; i += 4)
    cipherkit::store_le32(out + i, cipherkit::load_le32(a + i) + cipherkit::load_le32(b + i));
}

GPKeyHandle* new_handle(GPProviderObject* p, uint32_t kind) {
  auto* h = static_cast<GPKeyHandle*>(gp_prov_alloc(p, sizeof(GPKeyHandle)));
  if (h == nullptr) return nullptr;
  h->kind = kind;
  h->provider = &p->base;
  h->key = nullptr;
  return h;
}

void free_handle(GPProviderObject* p, GPKeyHandle* h) {
  std::memset(h, 0, sizeof *h);
  gp_prov_free(p, h);
}

void key_fields(const GPSecretKeyObject* key, uint8_t out[128]) {
  for (int i = 0; i < 8; ++i) {
    cipherkit::store_le32(out + 4 * i, key->core.key[i]);
    cipherkit::store_le32(out + 32 + 4 * i, key->key_hi[i]);
    cipherkit::store_le32(out + 64 + 4 * i, key->core.mask[i]);
    cipherkit::store_le32(out + 96 + 4 * i, key->mask_hi[i]);
  }
}

// Draws n bytes (a multiple of 32 or not) from the provider's state B under its lock already held.
bool draw_locked(GPProviderObject* p, uint8_t* out, uint32_t n, int tested) {
  for (uint32_t done = 0; done < n; done += 32) {
    if (!gp_rng_draw(&p->rng_b, tested)) return false;
    std::memcpy(out + done, p->rng_b.output, n - done < 32 ? n - done : 32);
  }
  return true;
}

}  // namespace

void gp_words_sub(uint32_t* destination, const uint32_t* a, const uint32_t* b, uint32_t byte_count) {
  for (uint32_t i = 0; i < (byte_count + 3) / 4; ++i) destination[i] = a[i] - b[i];
}

void gp_streebog_digest(int is512, const uint8_t* data, uint32_t length, uint8_t* out) {
  StreebogContext ctx;
  streebog_init(&ctx, is512 ? 512 : 256);
  streebog_update(&ctx, data, length);
  streebog_final(&ctx, out);
  streebog_clear(&ctx);
}

uint32_t gp_curve_scalar_length(uint32_t curve) {
  const ec_context_t* X = gp_curve_context(static_cast<int>(curve));
  return X ? 4 * X->q.n : 0;
}

uint32_t gp_curve_coord_length(uint32_t curve) {
  const ec_context_t* X = gp_curve_context(static_cast<int>(curve));
  return X ? 4 * X->curve.p.n : 0;
}

bool gp_private_scalar_is_valid(uint32_t curve, const uint8_t* d_le) {
  const ec_context_t* X = gp_curve_context(static_cast<int>(curve));
  if (X == nullptr || d_le == nullptr) return false;
  const uint32_t n = X->q.n;
  uint32_t d[kBnMaxWords] = {}, t[kBnMaxWords];
  for (uint32_t i = 0; i < n; ++i) d[i] = cipherkit::load_le32(d_le + 4 * i);
  // Without branches on the key: the borrow says d < q.
  const uint32_t below = bn_sub(t, d, X->q.m, n);
  const uint32_t nonzero = bn_ct_nonzero_mask(d, n) & 1u;
  cipherkit::secure_wipe(d, sizeof d);
  cipherkit::secure_wipe(t, sizeof t);
  return (below & nonzero) != 0;
}

bool gp_keypair_alg_curve(int32_t alg_id, uint32_t flags, bool for_import, uint32_t* curve, uint32_t* hash_id) {
  const int32_t base = alg_id > 3 ? alg_id - 3 : alg_id;
  const bool alt = (flags & GP_KEYPAIR_ALT_PARAMSET) != 0;
  switch (alg_id < 1 || alg_id > 6 ? 0 : base) {
    case 1:
      *curve = 3;
      *hash_id = 4;
      return true;
    case 2:
      *curve = alt && !for_import ? 3 : 5;
      *hash_id = 5;
      return true;
    case 3:
      *curve = alt ? 6 : 8;
      *hash_id = 6;
      return true;
    default:
      return false;
  }
}

const GPCipherContext* gp_key_context(const GPSecretKeyObject* key) { return gp_key_descriptor(&key->core); }

void gp_key_plain_value(const GPSecretKeyObject* key, uint8_t* out) {
  for (int i = 0; i < 8; ++i) cipherkit::store_le32(out + 4 * i, key->core.key[i] - key->core.mask[i]);
  if (key->core.cipher_class == GP_CLASS_SECRET)
    for (int i = 0; i < 8; ++i) cipherkit::store_le32(out + 32 + 4 * i, key->key_hi[i] - key->mask_hi[i]);
}

void gp_key_update_fingerprint(GPSecretKeyObject* key) {
  uint8_t fields[128];
  key_fields(key, fields);
  gp_streebog_digest(0, fields, sizeof fields, key->fingerprint);
  cipherkit::secure_wipe(fields, sizeof fields);
}

void gp_key_store_plain(GPSecretKeyObject* key, const uint8_t* value) {
  for (int i = 0; i < 8; ++i) key->core.key[i] = cipherkit::load_le32(value + 4 * i) + key->core.mask[i];
  if (key->core.cipher_class == GP_CLASS_SECRET)
    for (int i = 0; i < 8; ++i) key->key_hi[i] = cipherkit::load_le32(value + 32 + 4 * i) + key->mask_hi[i];
  gp_key_update_fingerprint(key);
}

void gp_pair_plain_private(const GPKeyPairObject* pair, uint8_t* out) {
  for (uint32_t i = 0; i < pair->private_length; i += 4)
    cipherkit::store_le32(out + i, cipherkit::load_le32(pair->private_key + i) - cipherkit::load_le32(pair->mask + i));
}

// ---- Creation and destruction -------------------------------------------------------------------------

GPKeyHandle* gp_key_new_secret(GPProvider* provider, uint32_t kind, uint32_t cipher_class, int make,
                               const uint8_t* value) {
  if (kind != GP_KIND_SECRET || provider == nullptr) return nullptr;
  GPProviderObject* p = gp_prov(provider);
  GPKeyHandle* h = new_handle(p, GP_KIND_SECRET);
  if (h == nullptr) return nullptr;
  auto* key = static_cast<GPSecretKeyObject*>(gp_prov_alloc(p, sizeof(GPSecretKeyObject)));
  if (key == nullptr) {
    free_handle(p, h);
    return nullptr;
  }
  std::memset(key, 0, sizeof *key);
  key->core.cipher_class = cipher_class;
  key->core.sbox_set = cipher_class == GP_CLASS_GOST89 ? 1 : 0;
  key->core.section_size = cipher_class == GP_CLASS_KUZNYECHIK ? 32 : 16;
  key->mix_mode = 32;
  key->iv_provider = p;
  h->key = &key->core;
  if (!make) return h;
  if (cipher_class == GP_CLASS_SECRET && value == nullptr) {
    gp_secret_free(p, key);
    free_handle(p, h);
    return nullptr;
  }

  const uint32_t n = gp_key_value_size(cipher_class);
  uint8_t plain[64] = {};
  uint8_t mask[64] = {};
  gp_prov_lock_exclusive(p);
  bool ok = true;
  if (value != nullptr) {
    std::memcpy(plain, value, n);
    // A Magma key is given as the standard prints it; the engine takes its words big-endian.
    if (cipher_class == GP_CLASS_MAGMA)
      for (uint32_t i = 0; i < n; i += 4) gp_reverse_bytes(plain + i, 4);
  } else {
    ok = draw_locked(p, plain, 32, 1);
  }
  ok = ok && draw_locked(p, mask, n, 0);
  gp_prov_unlock_exclusive(p);
  if (ok) {
    for (int i = 0; i < 8; ++i) {
      key->core.mask[i] = cipherkit::load_le32(mask + 4 * i);
      key->mask_hi[i] = cipher_class == GP_CLASS_SECRET ? cipherkit::load_le32(mask + 32 + 4 * i) : 0;
    }
    gp_key_store_plain(key, plain);
  }
  cipherkit::secure_wipe(plain, sizeof plain);
  cipherkit::secure_wipe(mask, sizeof mask);
  if (!ok) {
    gp_secret_free(p, key);
    free_handle(p, h);
    return nullptr;
  }
  return h;
}

GPKeyHandle* gp_keypair_new(GPProvider* provider, uint32_t curve, uint32_t hash_id, uint32_t flags) {
  GPProviderObject* p = gp_prov(provider);
  const ec_context_t* X = gp_curve_context(static_cast<int>(curve));
  if (X == nullptr) return nullptr;
  GPKeyHandle* h = new_handle(p, GP_KIND_PAIR);
  if (h == nullptr) return nullptr;
  auto* pair = static_cast<GPKeyPairObject*>(gp_prov_alloc(p, sizeof(GPKeyPairObject)));
  if (pair == nullptr) {
    free_handle(p, h);
    return nullptr;
  }
  std::memset(pair, 0, sizeof *pair);
  const uint32_t L = gp_curve_scalar_length(curve), F = gp_curve_coord_length(curve);
  bool ok = true;
  uint8_t random[64];
  if (!(flags & GP_KEYPAIR_PUBLIC_ONLY)) {
    ok = gp_random_bytes(p, GP_STREAM_B, L, random) && ec_make_key(X, random, pair->private_key, pair->public_key) == 0;
    pair->private_length = L;
    pair->public_length = 2 * F;
  }
  ok = ok && gp_random_bytes(p, GP_STREAM_B, L, pair->mask);
  if (ok && !(flags & GP_KEYPAIR_PUBLIC_ONLY)) bytes_add(pair->private_key, pair->private_key, pair->mask, L);
  cipherkit::secure_wipe(random, sizeof random);
  if (!ok) {
    cipherkit::secure_wipe(pair, sizeof *pair);
    gp_prov_free(p, pair);
    free_handle(p, h);
    return nullptr;
  }
  pair->hash_id = hash_id;
  pair->curve = curve;
  h->key = reinterpret_cast<GPSecretKey*>(pair);
  return h;
}

GPKeyHandle* gp_keypair_new_stored(GPProvider* provider, uint32_t curve, uint32_t hash_id, uint32_t flags) {
  GPProviderObject* p = gp_prov(provider);
  // The kernel build and a build without the key store have no container to keep the pair in.
  if (!gp_storage_put_pair) return nullptr;
  const ec_context_t* X = gp_curve_context(static_cast<int>(curve));
  if (X == nullptr) return nullptr;
  GPKeyHandle* h = new_handle(p, GP_KIND_STORED);
  if (h == nullptr) return nullptr;
  uint8_t id_bytes[8];
  auto* ref = static_cast<GPStoredPairRef*>(
      gp_random_bytes(p, GP_STREAM_A, 8, id_bytes) ? gp_prov_alloc(p, sizeof(GPStoredPairRef)) : nullptr);
  if (ref == nullptr) {
    free_handle(p, h);
    return nullptr;
  }
  *ref = GPStoredPairRef{curve, hash_id, cipherkit::load_le64(id_bytes), nullptr};

  const uint32_t L = gp_curve_scalar_length(curve), F = gp_curve_coord_length(curve);
  GPStoredKeyPair record{};
  record.curve = curve;
  record.hash_alg = hash_id;
  record.part = (flags & GP_KEYPAIR_TRUSTED) ? 1 : 0;
  record.option16 = (flags & GP_KEYPAIR_EXPORTABLE) ? 1 : 0;
  bool ok = true;
  uint8_t random[64];
  if (!(flags & (GP_KEYPAIR_PUBLIC_ONLY | GP_KEYPAIR_TRUSTED))) {
    record.private_key = static_cast<uint8_t*>(gp_prov_alloc(p, L));
    record.mask = static_cast<uint8_t*>(gp_prov_alloc(p, L));
    record.public_key = static_cast<uint8_t*>(gp_prov_alloc(p, 2 * F));
    ok = record.private_key && record.mask && record.public_key && gp_random_bytes(p, GP_STREAM_B, L, random) &&
         gp_random_bytes(p, GP_STREAM_B, L, record.mask) &&
         ec_make_key(X, random, record.private_key, record.public_key) == 0;
    if (ok) {
      bytes_add(record.private_key, record.private_key, record.mask, L);
      record.private_length = L;
      record.public_length = 2 * F;
    }
  }
  cipherkit::secure_wipe(random, sizeof random);
  ok = ok && gp_storage_put_pair(p, ref->id, &record);
  // The container keeps its own copy; the temporary buffers go.
  record.private_length = record.private_key ? L : 0;
  record.public_length = record.public_key ? 2 * F : 0;
  if (record.mask) {
    cipherkit::secure_wipe(record.mask, L);
    gp_prov_free(p, record.mask);
  }
  if (record.private_key) {
    cipherkit::secure_wipe(record.private_key, L);
    gp_prov_free(p, record.private_key);
  }
  gp_prov_free(p, record.public_key);
  if (!ok) {
    gp_stored_ref_free(p, ref);
    free_handle(p, h);
    return nullptr;
  }
  h->key = reinterpret_cast<GPSecretKey*>(ref);
  return h;
}

void gp_secret_free(GPProviderObject* provider, GPSecretKeyObject* key) {
  if (key == nullptr) return;
  cipherkit::secure_wipe(key, sizeof *key);
  gp_prov_free(provider, key);
}

void gp_stored_record_free(GPProviderObject* provider, GPStoredKeyPair* record) {
  if (record == nullptr) return;
  auto release = [provider](uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr) return;
    cipherkit::secure_wipe(buffer, length);
    gp_prov_free(provider, buffer);
  };
  release(record->private_key, record->private_length);
  release(record->mask, record->private_length);
  release(record->public_key, record->public_length);
  release(record->certificate, record->certificate_length);
  cipherkit::secure_wipe(record, sizeof *record);
  gp_prov_free(provider, record);
}

void gp_stored_ref_free(GPProviderObject* provider, GPStoredPairRef* ref) {
  if (ref == nullptr) return;
  gp_stored_record_free(provider, ref->record);
  std::memset(ref, 0, sizeof *ref);
  gp_prov_free(provider, ref);
}

GPStoredKeyPair* gp_stored_load(GPProviderObject* provider, GPStoredPairRef* ref) {
  if (ref->record == nullptr && gp_storage_find_pair) ref->record = gp_storage_find_pair(provider, ref->id);
  return ref->record;
}

void gp_key_destroy(GPKeyHandle* handle) {
  if (handle == nullptr || handle->provider == nullptr) return;
  GPProviderObject* p = gp_key_provider(handle);
  switch (handle->kind) {
    case GP_KIND_STORED:
      gp_stored_ref_free(p, gp_stored(handle));
      break;
    case GP_KIND_PAIR:
      if (handle->key) {
        cipherkit::secure_wipe(handle->key, sizeof(GPKeyPairObject));
        gp_prov_free(p, handle->key);
      }
      break;
    default:
      gp_secret_free(p, gp_secret(handle));
      break;
  }
  free_handle(p, handle);
}

// ---- IV generator and key meshing ---------------------------------------------------------------------

int gp_key_start_iv(GPSecretKeyObject* key) {
  if (!gp_rng_after_fork(gp_global_context())) return 0;
  GPProviderObject* p = key->iv_provider;
  gp_prov_lock_exclusive(p);
  if (!gp_rng_draw(&p->rng_a, 1)) {
    gp_prov_unlock_exclusive(p);
    return 0;
  }
  std::memcpy(key->iv_gen.counter, p->rng_a.counter, 16);
  gp_rng_set_key(&key->iv_gen, p->rng_a.output);
  gp_prov_unlock_exclusive(p);
  if (!gp_rng_draw(&key->iv_gen, 1)) return 0;
  std::memset(key->core.counter, 0, sizeof key->core.counter);
  // Only what KP_IV reports: a receiver given those bytes must build the same counter block.
  std::memcpy(key->core.counter, key->iv_gen.output, gp_iv_length(key->core.cipher_class));
  key->core.iv_set = 1;
  key->core.counter_started = 0;
  return 1;
}

int gp_key_mesh(GPKeyHandle* handle) {
  if (handle == nullptr || handle->kind != GP_KIND_SECRET || handle->key == nullptr) return 0;
  GPSecretKeyObject* key = gp_secret(handle);
  // The RFC 4357 meshing is defined for GOST 28147-89 keys; the other classes have no such step.
  const GPCipherContext* ctx = gp_key_context(key);
  if (ctx == nullptr || key->core.cipher_class != GP_CLASS_GOST89) return 0;
  if (!gp_rng_after_fork(gp_global_context())) return 0;
  uint8_t next[32];
  gp_block_decrypt(ctx, key->core.key, key->core.mask, kMeshingConstant, next, 4);

  GPProviderObject* p = key->iv_provider;
  gp_prov_lock_exclusive(p);
  gp_rng_draw(&p->rng_b, 0);  // an untested draw always produces
  for (int i = 0; i < 8; ++i) key->core.mask[i] = cipherkit::load_le32(p->rng_b.output + 4 * i);
  gp_prov_unlock_exclusive(p);
  gp_key_store_plain(key, next);
  cipherkit::secure_wipe(next, sizeof next);

  if (key->core.iv_set) {
    // IV' = E_K'(IV). A started counter holds the running register; it is taken as the IV the same way,
    // and the counter is formed again from IV' at the next start.
    gp_block_encrypt(ctx, key->core.key, key->core.mask, key->core.counter, key->core.counter, 1);
    key->core.counter_started = 0;
  }
  return 1;
}

// ---- Exported -----------------------------------------------------------------------------------------

extern "C" {

GPStatus GPGenKey(GPProvHandle provider, uint32_t cipher_class, GPKeyHandle** out) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (out == nullptr) return GP_ERR_INVALID_ARG;
  if (provider == nullptr) return GP_ERR_INVALID_HANDLE;
  // Class 4 secrets come only from derivation; a class without a cipher could serve no operation.
  if (cipher_class < GP_CLASS_GOST89 || cipher_class > GP_CLASS_KUZNYECHIK) return GP_ERR_UNSUPPORTED;
  const GPStatus seeded = gp_ensure_seeded(provider);
  if (seeded != GP_OK) return seeded;
  GPKeyHandle* h = gp_key_new_secret(provider, GP_KIND_SECRET, cipher_class, 1, nullptr);
  if (h == nullptr) return GP_ERR_FAILED;
  if (!kuz_key_remask(provider, h->key)) {
    gp_key_destroy(h);
    return GP_ERR_FAILED;
  }
  *out = h;
  return GP_OK;
}

GPStatus GPGenKeyPair(GPProvHandle provider, int32_t alg_id, uint32_t flags, GPKeyHandle** out) {
  uint32_t curve = 0, hash_id = 0;
  const bool known = gp_keypair_alg_curve(alg_id, flags, false, &curve, &hash_id);
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (provider == nullptr) return GP_ERR_INVALID_HANDLE;
  if (out == nullptr) return GP_ERR_INVALID_ARG;
  const GPStatus seeded = gp_ensure_seeded(provider);
  if (seeded != GP_OK) return seeded;
  if (!known) return GP_ERR_FAILED;
  GPKeyHandle* h = alg_id >= 4 ? gp_keypair_new_stored(provider, curve, hash_id, flags)
                               : gp_keypair_new(provider, curve, hash_id, flags);
  if (h == nullptr) return GP_ERR_FAILED;
  *out = h;
  return GP_OK;
}

GPStatus GPDestroyKey(GPKeyHandle* key) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (key == nullptr || key->provider == nullptr) return GP_ERR_INVALID_HANDLE;
  gp_key_destroy(key);
  return GP_OK;
}

GPStatus GPCopyKey(GPKeyHandle* source, GPKeyHandle* destination) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (source == nullptr || destination == nullptr || source->kind != GP_KIND_SECRET ||
      destination->kind != GP_KIND_SECRET || source->key == nullptr || destination->key == nullptr)
    return GP_ERR_INVALID_HANDLE;
  GPSecretKeyObject* s = gp_secret(source);
  GPSecretKeyObject* d = gp_secret(destination);
  if (s->core.cipher_class != d->core.cipher_class) return GP_ERR_INVALID_ARG;
  if (s == d) return GP_OK;
  std::memcpy(d->core.key, s->core.key, sizeof d->core.key);
  std::memcpy(d->core.mask, s->core.mask, sizeof d->core.mask);
  std::memcpy(d->key_hi, s->key_hi, sizeof d->key_hi);
  std::memcpy(d->mask_hi, s->mask_hi, sizeof d->mask_hi);
  std::memcpy(d->fingerprint, s->fingerprint, sizeof d->fingerprint);
  if (s->core.cipher_class == GP_CLASS_KUZNYECHIK) {
    std::memcpy(d->core.round_keys, s->core.round_keys, sizeof d->core.round_keys);
    std::memcpy(d->core.round_key_mask, s->core.round_key_mask, sizeof d->core.round_key_mask);
  }
  d->byte_count = 0;
  return GP_OK;
}

GPStatus GPDuplicateKey(GPKeyHandle* key, GPKeyHandle** out) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (key == nullptr || key->provider == nullptr || key->kind != GP_KIND_SECRET || key->key == nullptr)
    return GP_ERR_INVALID_HANDLE;
  if (out == nullptr) return GP_ERR_INVALID_ARG;
  const GPStatus seeded = gp_ensure_seeded(key->provider);
  if (seeded != GP_OK) return seeded;
  GPSecretKeyObject* s = gp_secret(key);
  GPKeyHandle* h = gp_key_new_secret(key->provider, GP_KIND_SECRET, s->core.cipher_class, 0, nullptr);
  if (h == nullptr) return GP_ERR_FAILED;
  GPSecretKeyObject* d = gp_secret(h);
  // Everything but the open MGM operation, which belongs to the source alone.
  std::memcpy(static_cast<void*>(d), s, offsetof(GPSecretKeyObject, mgm_phase));
  *out = h;
  return GP_OK;
}

}  // extern "C"
