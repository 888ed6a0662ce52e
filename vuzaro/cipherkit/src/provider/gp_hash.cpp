// Hash objects: GOST R 34.11-94 and Streebog digests, HMAC over them, the block-cipher MACs (IMIT with
// VuzaroPro key meshing, Magma and Kuznyechik OMAC) under a private key copy, and the raw-data kind.
#include <algorithm>
#include <cstring>
#include <utility>

#include <string.h>

#include "gp_hash_internal.h"

namespace {

void wipe(void* p, size_t n) { explicit_bzero(p, n); }

GPProviderObject* hash_provider(const GPHashState* h) { return gp_prov(h->base.provider); }

bool usable(GPHashHandle h) { return h != nullptr && h->provider != nullptr; }

// Key material of a secret key as the cipher dispatch takes it.
const void* key_material(const GPSecretKeyObject* k) {
  return k->core.cipher_class == GP_CLASS_KUZNYECHIK ? static_cast<const void*>(k->core.round_keys)
                                                     : static_cast<const void*>(k->core.key);
}
const void* mask_material(const GPSecretKeyObject* k) {
  return k->core.cipher_class == GP_CLASS_KUZNYECHIK ? static_cast<const void*>(k->core.round_key_mask)
                                                     : static_cast<const void*>(k->core.mask);
}

void init_digest(GPHashState* h) {
  if (h->base.alg_id == GP_HASH_GOST94) {
    auto* c = static_cast<Gost94Context*>(h->context);
    gost94_init(c, gp_gost94_table());
    gost94_reset(c);
  } else {
    streebog_init(static_cast<StreebogContext*>(h->context), h->base.alg_id == GP_HASH_STREEBOG256 ? 256 : 512);
  }
}

void update_digest(GPHashState* h, const uint8_t* data, uint32_t length) {
  if (h->base.alg_id == GP_HASH_GOST94)
    gost94_update(static_cast<Gost94Context*>(h->context), data, length);
  else
    streebog_update(static_cast<StreebogContext*>(h->context), data, length);
}

// Digest of the context into out (32 or 64 bytes as the kind gives).
void final_digest(GPHashState* h, uint8_t* out) {
  if (h->base.alg_id == GP_HASH_GOST94)
    gost94_final(static_cast<Gost94Context*>(h->context), out);
  else
    streebog_final(static_cast<StreebogContext*>(h->context), out);
}

uint32_t digest_size(uint32_t alg) { return alg == GP_HASH_GOST94 || alg == GP_HASH_STREEBOG256 ? 32 : 64; }

// The MAC state's key follows the key copy (after creation, meshing or a reset).
void load_mac_key(GPMacRecord* r) {
  GPSecretKeyObject* k = gp_secret(r->key);
  if (k->core.cipher_class == GP_CLASS_GOST89) {
    std::memcpy(r->mac.imit.stored, k->core.key, 32);
    std::memcpy(r->mac.imit.mask, k->core.mask, 32);
  } else {
    gp_mac_clear(&r->mac, k->core.cipher_class);
    gp_mac_init(&r->mac, k->core.cipher_class, nullptr, key_material(k), mask_material(k));
  }
}

// Copies a key object into another of the same provider, without the MGM area (which may point into
// the source's key material).
void copy_key_object(GPSecretKeyObject* to, const GPSecretKeyObject* from) {
  const uint32_t phase = to->mgm_phase;
  MgmContext mgm;
  std::memcpy(&mgm, &to->mgm, sizeof(mgm));
  std::memcpy(static_cast<void*>(to), from, sizeof(*to));
  std::memcpy(&to->mgm, &mgm, sizeof(mgm));
  to->mgm_phase = phase;
}

// A new key handle on the key's provider holding a copy of the key (nullptr on failure).
GPKeyHandle* copy_key(const GPKeyHandle* key) {
  GPKeyHandle* copy = gp_key_new_secret(key->provider, GP_KIND_SECRET, gp_secret(key)->core.cipher_class, 0, nullptr);
  if (copy != nullptr) copy_key_object(gp_secret(copy), gp_secret(key));
  return copy;
}

// The MAC object needs the cipher of its identifier: IMIT a GOST 28147-89 key with an S-box table,
// OMAC the key of its own cipher (other classes lack the table or round keys the cipher runs on).
bool mac_fits_key(uint32_t alg, const GPSecretKeyObject* k) {
  if (k->core.cipher_class != alg) return false;
  return gp_key_context(k) != nullptr;
}

void free_object(GPHashState* h) {
  GPProviderObject* p = hash_provider(h);
  const uint32_t alg = h->base.alg_id;
  if (h->context != nullptr) {
    if (gp_hash_is_mac(alg)) {
      auto* r = static_cast<GPMacRecord*>(h->context);
      gp_mac_clear(&r->mac, alg);
      if (r->key != nullptr) gp_key_destroy(r->key);
      wipe(r, sizeof(*r));
    } else if (alg == GP_HASH_GOST94) {
      wipe(h->context, sizeof(Gost94Context));
    } else {
      streebog_clear(static_cast<StreebogContext*>(h->context));
    }
    gp_prov_free(p, h->context);
  }
  if (alg == GP_HASH_RAW) gp_hash_buffer_release(&h->base);
  const uint32_t block = gp_hmac_block(alg);
  if (h->inner_pad) {
    wipe(h->inner_pad, block);
    gp_prov_free(p, h->inner_pad);
  }
  if (h->outer_pad) {
    wipe(h->outer_pad, block);
    gp_prov_free(p, h->outer_pad);
  }
  wipe(h, sizeof(*h));
  gp_prov_free(p, h);
}

// A new object of an identifier with its state allocated (pads too when hmac), nothing initialised.
GPHashState* new_object(GPProviderObject* p, uint32_t alg, bool hmac) {
  auto* h = static_cast<GPHashState*>(gp_prov_alloc(p, sizeof(GPHashState)));
  if (h == nullptr) return nullptr;
  std::memset(static_cast<void*>(h), 0, sizeof(*h));
  h->base.provider = gp_prov_base(p);
  h->base.alg_id = alg;
  size_t context_size = 0;
  if (gp_hash_is_mac(alg))
    context_size = sizeof(GPMacRecord);
  else if (alg == GP_HASH_GOST94)
    context_size = sizeof(Gost94Context);
  else if (alg != GP_HASH_RAW)
    context_size = sizeof(StreebogContext);
  bool ok = true;
  if (context_size) {
    h->context = gp_prov_alloc(p, context_size);
    ok = h->context != nullptr;
    if (ok) std::memset(h->context, 0, context_size);
  }
  if (ok && hmac) {
    h->inner_pad = static_cast<uint8_t*>(gp_prov_alloc(p, gp_hmac_block(alg)));
    h->outer_pad = static_cast<uint8_t*>(gp_prov_alloc(p, gp_hmac_block(alg)));
    ok = h->inner_pad != nullptr && h->outer_pad != nullptr;
  }
  if (!ok) {
    free_object(h);
    return nullptr;
  }
  return h;
}

// HMAC pads from a key value; a key longer than the block (a 64-byte secret with GOST R 34.11-94) is
// first replaced by its digest.
void build_pads(GPHashState* h, const uint8_t* key, uint32_t key_length) {
  const uint32_t block = gp_hmac_block(h->base.alg_id);
  uint8_t k[64] = {};
  if (key_length > block) {
    Gost94Context c;
    gost94_init(&c, gp_gost94_table());
    gost94_update(&c, key, key_length);
    gost94_final(&c, k);
    wipe(&c, sizeof(c));
  } else {
    std::memcpy(k, key, key_length);
  }
  for (uint32_t i = 0; i < block; ++i) {
    h->inner_pad[i] = static_cast<uint8_t>(k[i] ^ 0x36);
    h->outer_pad[i] = static_cast<uint8_t>(k[i] ^ 0x5c);
  }
  wipe(k, sizeof(k));
}

void restart(GPHashState* h) {
  init_digest(h);
  if (h->inner_pad) update_digest(h, h->inner_pad, gp_hmac_block(h->base.alg_id));
}

// IMIT input in portions that end where the key copy has processed 1024 bytes; the copy is meshed
// (RFC 4357 section 2.3) before the next byte when its meshing setting asks for it.
GPStatus imit_feed(GPMacRecord* r, const uint8_t* data, uint32_t length) {
  GPSecretKeyObject* k = gp_secret(r->key);
  while (length > 0) {
    uint32_t portion = length;
    if (k->mix_mode == 32) {
      if (k->byte_count >= 1024) {
        if (!gp_key_mesh(r->key)) return GP_ERR_FAILED;
        k->byte_count = 0;
        load_mac_key(r);
      }
      portion = static_cast<uint32_t>(std::min<uint64_t>(length, 1024 - k->byte_count));
    }
    gp_mac_update(&r->mac, GP_CLASS_GOST89, k->core.sbox_set, data, portion);
    k->byte_count += portion;
    data += portion;
    length -= portion;
  }
  return GP_OK;
}

}  // namespace

const Gost89SboxTable* gp_gost94_table() {
  static const Gost89SboxTable* table = [] {
    static Gost89SboxTable t;
    gost28147_expand_sbox(&t, &gost94_sbox_vuzaropro);
    return &t;
  }();
  return table;
}

uint32_t gp_key_given_value(const GPSecretKeyObject* key, uint8_t out[64]) {
  gp_key_plain_value(key, out);
  const uint32_t n = gp_key_value_size(key->core.cipher_class);
  if (key->core.cipher_class == GP_CLASS_MAGMA) {
    // Magma words are held as the standard's big-endian key words: turn them back into the given bytes.
    for (uint32_t i = 0; i < n; i += 4) {
      std::swap(out[i], out[i + 3]);
      std::swap(out[i + 1], out[i + 2]);
    }
  }
  return n;
}

void gp_hash_finish(GPHashState* h) {
  const uint32_t alg = h->base.alg_id;
  if (gp_hash_is_mac(alg)) {
    auto* r = static_cast<GPMacRecord*>(h->context);
    gp_mac_final(&r->mac, alg, gp_secret(r->key)->core.sbox_set, h->value);
  } else {
    final_digest(h, h->value);
    if (h->outer_pad) {
      const uint32_t n = digest_size(alg);
      uint8_t inner[64];
      std::memcpy(inner, h->value, n);
      init_digest(h);
      update_digest(h, h->outer_pad, gp_hmac_block(alg));
      update_digest(h, inner, n);
      final_digest(h, h->value);
      wipe(inner, sizeof(inner));
    }
  }
  h->finished = 1;
}

GPStatus gp_hash_feed(GPHashState* h, const uint8_t* data, uint32_t length) {
  const uint32_t alg = h->base.alg_id;
  if (alg == GP_HASH_RAW) return gp_hash_buffer_append(&h->base, data, length) ? GP_OK : GP_ERR_FAILED;
  if (alg == GP_HASH_IMIT) return imit_feed(static_cast<GPMacRecord*>(h->context), data, length);
  if (gp_hash_is_mac(alg)) {
    auto* r = static_cast<GPMacRecord*>(h->context);
    gp_mac_update(&r->mac, alg, 0, data, length);
    gp_secret(r->key)->byte_count += length;
    return GP_OK;
  }
  update_digest(h, data, length);
  return GP_OK;
}

bool gp_hash_raw_take(GPHashState* h, uint8_t* out, uint32_t n) {
  GPHashBuffer& b = h->base.raw;
  if (n > b.used) return false;
  std::memcpy(out, b.data, n);
  std::memmove(b.data, b.data + n, b.used - n);
  wipe(b.data + b.used - n, n);
  b.used -= n;
  return true;
}

void gp_hmac_oneshot(uint32_t alg, const uint8_t* key, uint32_t key_length, const uint8_t* data, uint32_t length,
                     uint8_t* out) {
  GPHashState h{};
  h.base.alg_id = alg;
  Gost94Context g94;
  StreebogContext sb;
  h.context = alg == GP_HASH_GOST94 ? static_cast<void*>(&g94) : static_cast<void*>(&sb);
  uint8_t ipad[64], opad[64];
  h.inner_pad = ipad;
  h.outer_pad = opad;
  build_pads(&h, key, key_length);
  restart(&h);
  if (length) update_digest(&h, data, length);
  gp_hash_finish(&h);
  std::memcpy(out, h.value, digest_size(alg));
  wipe(&h, sizeof(h));
  wipe(&g94, sizeof(g94));
  wipe(&sb, sizeof(sb));
  wipe(ipad, sizeof(ipad));
  wipe(opad, sizeof(opad));
}

GPStatus GPCreateHash(GPProvHandle provider, uint32_t alg_id, GPKeyHandle* key, GPHashHandle* out) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (provider == nullptr) return GP_ERR_INVALID_HANDLE;
  if (key != nullptr && key->kind != GP_KIND_SECRET) return GP_ERR_INVALID_HANDLE;
  const bool mac = gp_hash_is_mac(alg_id);
  if ((mac && key == nullptr) || out == nullptr) return GP_ERR_INVALID_ARG;
  // The raw-data kind has no context to key: a key given with it is not taken.
  if (alg_id == GP_HASH_RAW) key = nullptr;
  if (key != nullptr && key->provider == nullptr) return GP_ERR_INVALID_HANDLE;

  GPKeyHandle* copy = nullptr;
  if (mac) {
    const GPSecretKeyObject* k = gp_secret(key);
    if (k->core.cipher_class == GP_CLASS_SECRET || !mac_fits_key(alg_id, k)) return GP_ERR_UNSUPPORTED;
    const GPStatus seeded = gp_ensure_seeded(key->provider);
    if (seeded != GP_OK) return seeded;
    copy = copy_key(key);
    if (copy == nullptr) return GP_ERR_FAILED;
  }
  GPHashState* h = new_object(gp_prov(provider), alg_id, !mac && key != nullptr);
  if (h == nullptr) {
    if (copy) gp_key_destroy(copy);
    return GP_ERR_FAILED;
  }
  if (mac) {
    auto* r = static_cast<GPMacRecord*>(h->context);
    r->key = copy;
    const GPSecretKeyObject* k = gp_secret(copy);
    gp_mac_init(&r->mac, alg_id, alg_id == GP_HASH_IMIT ? gp_key_context(k)->table : nullptr, key_material(k),
                mask_material(k));
    std::memcpy(r->saved_key, k->core.key, 32);
    std::memcpy(r->saved_mask, k->core.mask, 32);
  } else if (alg_id != GP_HASH_RAW) {
    if (key != nullptr) {
      uint8_t value[64];
      const uint32_t n = gp_key_given_value(gp_secret(key), value);
      build_pads(h, value, n);
      wipe(value, sizeof(value));
    }
    restart(h);
  }
  *out = &h->base;
  return GP_OK;
}

GPStatus GPDestroyHash(GPHashHandle hash) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (!usable(hash)) return GP_ERR_INVALID_HANDLE;
  free_object(gp_hash_state(hash));
  return GP_OK;
}

GPStatus GPHashData(GPHashHandle hash, const uint8_t* data, uint32_t length) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (!usable(hash) || gp_hash_state(hash)->finished) return GP_ERR_INVALID_HANDLE;
  if (data == nullptr || length == 0) return GP_OK;
  return gp_hash_feed(gp_hash_state(hash), data, length);
}

GPStatus GPHashSessionKey(GPHashHandle hash, GPKeyHandle* key) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (key == nullptr || key->kind != GP_KIND_SECRET || hash == nullptr) return GP_ERR_INVALID_HANDLE;
  GPHashState* h = gp_hash_state(hash);
  uint8_t value[64];
  const uint32_t n = gp_key_given_value(gp_secret(key), value);
  GPStatus status = GP_OK;
  if (h->base.alg_id == GP_HASH_RAW) {
    if (h->base.provider == nullptr)
      status = GP_ERR_INVALID_HANDLE;
    else if (!gp_hash_buffer_append(&h->base, nullptr, n))
      status = GP_ERR_FAILED;
  } else if (h->base.provider == nullptr || h->finished) {
    status = GP_ERR_INVALID_HANDLE;
  }
  for (uint32_t i = 0; status == GP_OK && i < n; i += 4) status = gp_hash_feed(h, value + i, 4);
  wipe(value, sizeof(value));
  return status;
}

GPStatus GPGetHash(GPHashHandle hash, uint8_t* out, uint32_t* length) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (!usable(hash)) return GP_ERR_INVALID_HANDLE;
  if (length == nullptr) return GP_ERR_INVALID_ARG;
  GPHashState* h = gp_hash_state(hash);
  if (h->base.alg_id == GP_HASH_RAW) {
    const uint32_t wanted = *length, held = h->base.raw.used;
    if (wanted == 0) return GP_ERR_INVALID_ARG;
    if (out == nullptr) {
      if (wanted > held) *length = held;
      return GP_OK;
    }
    if (wanted > held) {
      *length = held;
      return GP_ERR_MORE_DATA;
    }
    gp_hash_raw_take(h, out, wanted);
    return GP_OK;
  }
  const uint32_t size = gp_hash_size(h->base.alg_id);
  if (size == 0) return GP_ERR_FAILED;
  if (out == nullptr) {
    *length = size;
    return GP_OK;
  }
  if (*length < size) {
    *length = size;
    return GP_ERR_MORE_DATA;
  }
  if (!h->finished) gp_hash_finish(h);
  std::memcpy(out, h->value, size);
  *length = size;
  return GP_OK;
}

GPStatus GPGetHashAlg(GPHashHandle hash, uint32_t* alg_id) {
  if (hash == nullptr) return GP_ERR_INVALID_HANDLE;
  if (alg_id == nullptr) return GP_ERR_INVALID_ARG;
  *alg_id = hash->alg_id;
  return GP_OK;
}

GPStatus GPSetHash(GPHashHandle hash, const uint8_t* value, uint32_t length) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (!usable(hash)) return GP_ERR_INVALID_HANDLE;
  if (value == nullptr) return GP_ERR_INVALID_ARG;
  GPHashState* h = gp_hash_state(hash);
  if (h->base.alg_id == GP_HASH_RAW) {
    // Room first, so that a failure keeps the held bytes.
    if (length > h->base.raw.capacity && !gp_hash_buffer_append(&h->base, nullptr, length - h->base.raw.used))
      return GP_ERR_FAILED;
    wipe(h->base.raw.data, h->base.raw.used);
    h->base.raw.used = 0;
    return gp_hash_buffer_append(&h->base, value, length) ? GP_OK : GP_ERR_FAILED;
  }
  const uint32_t size = gp_hash_size(h->base.alg_id);
  if (length == 0) length = size;
  if (length != size) return GP_ERR_INVALID_ARG;
  std::memcpy(h->value, value, size);
  h->finished = 1;
  return GP_OK;
}

GPStatus GPResetHash(GPHashHandle hash) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (!usable(hash)) return GP_ERR_INVALID_HANDLE;
  GPHashState* h = gp_hash_state(hash);
  const uint32_t alg = h->base.alg_id;
  if (alg == GP_HASH_RAW) {
    if (h->base.raw.data) wipe(h->base.raw.data, h->base.raw.used);
    h->base.raw.used = 0;
  } else if (gp_hash_is_mac(alg)) {
    auto* r = static_cast<GPMacRecord*>(h->context);
    GPSecretKeyObject* k = gp_secret(r->key);
    std::memcpy(k->core.key, r->saved_key, 32);
    std::memcpy(k->core.mask, r->saved_mask, 32);
    k->byte_count = 0;
    if (alg == GP_HASH_OMAC_KUZ && !kuz_key_remask(r->key->provider, &k->core)) return GP_ERR_FAILED;
    gp_mac_reset(&r->mac, alg);
    load_mac_key(r);
  } else {
    restart(h);
  }
  h->finished = 0;
  std::memset(h->value, 0, sizeof(h->value));
  return GP_OK;
}

GPStatus GPDuplicateHash(GPHashHandle hash, GPHashHandle* out) {
  if (!gp_initialized()) return GP_ERR_NOT_INITIALIZED;
  if (!usable(hash)) return GP_ERR_INVALID_HANDLE;
  if (out == nullptr) return GP_ERR_INVALID_ARG;
  GPHashState* src = gp_hash_state(hash);
  const uint32_t alg = src->base.alg_id;
  GPKeyHandle* copy = nullptr;
  if (gp_hash_is_mac(alg)) {
    const GPKeyHandle* key = static_cast<GPMacRecord*>(src->context)->key;
    if (key == nullptr || key->kind != GP_KIND_SECRET || key->provider == nullptr) return GP_ERR_INVALID_HANDLE;
    const GPStatus seeded = gp_ensure_seeded(key->provider);
    if (seeded != GP_OK) return seeded;
    copy = copy_key(key);
    if (copy == nullptr) return GP_ERR_FAILED;
  }
  GPHashState* h = new_object(hash_provider(src), alg, src->inner_pad != nullptr);
  if (h == nullptr) {
    if (copy) gp_key_destroy(copy);
    return GP_ERR_FAILED;
  }
  h->finished = src->finished;
  if (src->finished) std::memcpy(h->value, src->value, sizeof(h->value));
  if (gp_hash_is_mac(alg)) {
    std::memcpy(h->context, src->context, sizeof(GPMacRecord));
    static_cast<GPMacRecord*>(h->context)->key = copy;
  } else if (alg == GP_HASH_GOST94) {
    std::memcpy(h->context, src->context, sizeof(Gost94Context));
  } else if (alg != GP_HASH_RAW) {
    std::memcpy(h->context, src->context, sizeof(StreebogContext));
  } else if (!gp_hash_buffer_append(&h->base, src->base.raw.data, src->base.raw.used)) {
    free_object(h);
    return GP_ERR_FAILED;
  }
  if (src->inner_pad) {
    std::memcpy(h->inner_pad, src->inner_pad, gp_hmac_block(alg));
    std::memcpy(h->outer_pad, src->outer_pad, gp_hmac_block(alg));
  }
  *out = &h->base;
  return GP_OK;
}
