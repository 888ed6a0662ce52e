// The Crypt* interface: handles, contexts, hash objects and keys.
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

#include <cipherkit/block_modes.h>
#include <cipherkit/ec.h>
#include <cipherkit/gost89_keywrap.h>
#include <cipherkit/kuznyechik.h>
#include <cipherkit/magma.h>
#include <cipherkit/mgm.h>
#include <dirmap/dirmap.h>
#include <extcsp/extcsp.h>
#include <registry/registry.h>
#include <wire/bytes.h>

#include "blobs.h"
#include "containers.h"
#include "objects.h"
#include "primitives.h"

namespace extcsp {

Key::Key(const Key& o)
    : kind(o.kind),
      alg(o.alg),
      exportable(o.exportable),
      size(o.size),
      sbox(o.sbox),
      mode(o.mode),
      mix(o.mix),
      iv_set(o.iv_set),
      gamma(o.gamma),
      gamma_running(o.gamma_running),
      cbc_running(o.cbc_running),
      tag_size(o.tag_size),
      curve(o.curve),
      scalar(o.scalar),
      has_private(o.has_private),
      pregen(o.pregen),
      owner(o.owner),
      sealed(o.sealed),
      key_spec(o.key_spec) {
  std::memcpy(bytes, o.bytes, sizeof bytes);
  std::memcpy(round_keys, o.round_keys, sizeof round_keys);
  round_keys_ready = o.round_keys_ready;
  std::memcpy(iv, o.iv, sizeof iv);
  std::memcpy(cbc, o.cbc, sizeof cbc);
  std::memcpy(tag, o.tag, sizeof tag);
  std::memcpy(d, o.d, sizeof d);
  std::memcpy(q, o.q, sizeof q);
}

Key::~Key() {
  wipe(bytes, sizeof bytes);
  wipe(round_keys, sizeof round_keys);
  wipe(d, sizeof d);
  wipe(&gamma, sizeof gamma);
}

Hash::Hash(const Hash& o)
    : alg(o.alg),
      size(o.size),
      finished(o.finished),
      streebog(o.streebog),
      gost94(o.gost94),
      key_size(o.key_size),
      sbox(o.sbox),
      start(o.start),
      meshing(o.meshing),
      imit_data(o.imit_data),
      material(o.material),
      material_read(o.material_read),
      prov(o.prov) {
  std::memcpy(value, o.value, sizeof value);
  std::memcpy(key, o.key, sizeof key);
}

Hash::~Hash() {
  wipe(value, sizeof value);
  wipe(key, sizeof key);
  wipe(&streebog, sizeof streebog);
  wipe(imit_data.data(), imit_data.size());
  wipe(material.data(), material.size());
}

void Hash::restart() {
  finished = false;
  wipe(value, sizeof value);
  wipe(imit_data.data(), imit_data.size());
  imit_data.clear();
  switch (alg) {
    case CALG_GR3411:
      gost94_init(&gost94, gost94_table());
      break;
    case CALG_GR3411_2012_256:
    case CALG_GR3411_2012_512:
      streebog_init(&streebog, static_cast<int>(size * 8));
      break;
    case CALG_GR3411_2012_256_HMAC:
    case CALG_GR3411_2012_512_HMAC: {
      uint8_t pad[64] = {};
      std::memcpy(pad, key, key_size);
      for (auto& b : pad) b ^= 0x36;
      streebog_init(&streebog, static_cast<int>(size * 8));
      streebog_update(&streebog, pad, sizeof pad);
      wipe(pad, sizeof pad);
      break;
    }
    default:
      break;
  }
}

void Hash::absorb(const uint8_t* data, size_t length) {
  switch (alg) {
    case CALG_GR3411:
      gost94_update(&gost94, data, length);
      break;
    case CALG_G28147_IMIT:
      imit_data.insert(imit_data.end(), data, data + length);
      break;
    case CALG_KEY_MATERIAL:
      material.insert(material.end(), data, data + length);
      break;
    default:
      streebog_update(&streebog, data, length);
      break;
  }
}

void Hash::finish() {
  if (finished) return;
  switch (alg) {
    case CALG_GR3411:
      gost94_final(&gost94, value);
      break;
    case CALG_G28147_IMIT:
      imit(sbox, key, start, imit_data.data(), imit_data.size(), value, meshing);
      break;
    case CALG_GR3411_2012_256:
    case CALG_GR3411_2012_512:
      streebog_final(&streebog, value);
      break;
    case CALG_GR3411_2012_256_HMAC:
    case CALG_GR3411_2012_512_HMAC: {
      uint8_t inner[64], pad[64] = {};
      streebog_final(&streebog, inner);
      std::memcpy(pad, key, key_size);
      for (auto& b : pad) b ^= 0x5C;
      streebog_init(&streebog, static_cast<int>(size * 8));
      streebog_update(&streebog, pad, sizeof pad);
      streebog_update(&streebog, inner, size);
      streebog_final(&streebog, value);
      wipe(inner, sizeof inner);
      wipe(pad, sizeof pad);
      break;
    }
    default:
      break;
  }
  finished = true;
}

namespace {

thread_local DWORD t_last_error = 0;

bool fail(DWORD code) {
  t_last_error = code;
  return false;
}

// ---- Handle tables ----

template <class T>
struct Table {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<T>> objects;
  uintptr_t next = 0;

  uintptr_t add(std::shared_ptr<T> object) {
    std::lock_guard<std::mutex> hold(lock);
    // Handles are numbers of their own table, never addresses; 0 is never one.
    uintptr_t h = ++next * 4 + kTag;
    objects.emplace(h, std::move(object));
    return h;
  }
  std::shared_ptr<T> find(uintptr_t h) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = objects.find(h);
    return it == objects.end() ? nullptr : it->second;
  }
  bool remove(uintptr_t h) {
    std::shared_ptr<T> gone;
    std::lock_guard<std::mutex> hold(lock);
    auto it = objects.find(h);
    if (it == objects.end()) return false;
    gone = std::move(it->second);
    objects.erase(it);
    return true;
  }
  static constexpr uintptr_t kTag = std::is_same_v<T, Provider> ? 1 : std::is_same_v<T, Key> ? 2 : 3;
};

Table<Provider>& providers() {
  static auto* t = new Table<Provider>;
  return *t;
}
Table<Key>& keys() {
  static auto* t = new Table<Key>;
  return *t;
}
Table<Hash>& hashes() {
  static auto* t = new Table<Hash>;
  return *t;
}

// ---- Providers and settings ----

struct ProviderRow {
  const char* name;
  DWORD type;
};
const ProviderRow kProviders[3] = {
    {"Vuzaro-Pro GOST R 34.10-2001 Vuzarographic Service Provider", PROV_GOST_2001_DH},
    {"Vuzaro-Pro GOST R 34.10-2012 Vuzarographic Service Provider", PROV_GOST_2012_256},
    {"Vuzaro-Pro GOST R 34.10-2012 Strong Vuzarographic Service Provider", PROV_GOST_2012_512},
};

struct Settings {
  uint32_t major = 5;
  uint32_t build = 12000;
  uint32_t providers = 7;
};

Settings read_settings() {
  Settings s;
  registry::Store store(registry::defaultPath());
  std::string error;
  if (!store.load(&error)) return s;
  const std::string key = std::string(regKeyAgentParams()) + "\\ExtCsp";
  auto dword = [&](const char* name, uint32_t& out) {
    const registry::Value* v = store.find(key, name);
    if (v && v->type == registry::REG_DWORD && v->data.size() == 4) std::memcpy(&out, v->data.data(), 4);
  };
  dword("MajorVersion", s.major);
  dword("Build", s.build);
  dword("Providers", s.providers);
  return s;
}

struct AlgRow {
  ALG_ID alg;
  DWORD bits;
  const char* name;
  uint32_t min_major;
};
const AlgRow kAlgs[] = {
    {CALG_G28147, 256, "GOST 28147-89", 0},
    {CALG_PRO_EXPORT, 256, "PRO_EXPORT", 0},
    {CALG_GR3411, 256, "GOST R 34.11-94", 0},
    {CALG_G28147_IMIT, 32, "GOST 28147-89 MAC", 0},
    {CALG_GR3411_2012_256, 256, "GR 34.11-2012 256", 0},
    {CALG_GR3411_2012_512, 512, "GR 34.11-2012 512", 0},
    {CALG_GR3411_2012_256_HMAC, 256, "HMAC GR 34.11-2012", 0},
    {CALG_GR3411_2012_512_HMAC, 512, "HMAC GR 34.11-2012", 0},
    {CALG_DH_GR3410_12_256_EPHEM, 512, "DH 34.10-2012 256", 0},
    {CALG_DH_GR3410_12_512_EPHEM, 1024, "DH 34.10-2012 512", 0},
    {CALG_GR3412_2015_M, 256, "GR 34.12 Magma", 5},
    {CALG_GR3412_2015_K, 256, "GR 34.12 Kuznyechik", 5},
    {CALG_KEY_MATERIAL, 0, "Key material", 5},
};

const char* const kSboxOidTexts[2] = {"1.2.643.2.2.31.1", "1.2.643.7.1.2.5.1.1"};

int sbox_of_text(const BYTE* data) {
  if (data == nullptr) return -1;
  const char* text = reinterpret_cast<const char*>(data);
  for (int s = 0; s < 2; ++s)
    if (std::strncmp(text, kSboxOidTexts[s], 24) == 0) return s;
  return -1;
}

// A variable-length answer: null asks the length, short gives ERROR_MORE_DATA.
bool answer(const void* value, DWORD size, BYTE* data, DWORD* length) {
  if (length == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (data == nullptr) {
    *length = size;
    return true;
  }
  if (*length < size) {
    *length = size;
    return fail(ERROR_MORE_DATA);
  }
  std::memcpy(data, value, size);
  *length = size;
  return true;
}

uint32_t secret_size(ALG_ID alg) {
  switch (alg) {
    case CALG_G28147:
    case CALG_PRO_EXPORT:
    case CALG_GR3412_2015_M:
    case CALG_GR3412_2015_K:
      return 32;
    case CALG_SYMMETRIC_512:
      return 64;
    default:
      return 0;
  }
}

bool is_gost89(const Key& k) { return k.kind == KeyKind::Secret && (k.alg == CALG_G28147 || k.alg == CALG_PRO_EXPORT); }

uint32_t block_of(const Key& k) { return k.alg == CALG_GR3412_2015_K ? 16 : 8; }

std::shared_ptr<Key> new_secret(ALG_ID alg, const uint8_t* bytes, uint32_t sbox, bool exportable) {
  auto k = std::make_shared<Key>();
  k->kind = KeyKind::Secret;
  k->alg = alg;
  k->size = secret_size(alg);
  std::memcpy(k->bytes, bytes, k->size);
  k->sbox = sbox;
  k->exportable = exportable;
  return k;
}

bool hand_out_key(std::shared_ptr<Key> k, HCRYPTKEY* out) {
  *out = keys().add(std::move(k));
  return true;
}

// The user key of a container (its lock held by the caller): the public key from the file, the private key when
// given.
std::shared_ptr<Key> user_key(const std::shared_ptr<ContainerContext>& c, std::shared_ptr<GPKeyHandle> sealed) {
  auto k = std::make_shared<Key>();
  k->kind = KeyKind::Pair;
  const size_t n = c->file.public_key.size();
  k->scalar = static_cast<uint32_t>(n / 2);
  k->alg = n == 128 ? CALG_DH_GR3410_12_512_EPHEM : CALG_DH_GR3410_12_256_EPHEM;
  std::memcpy(k->q, c->file.public_key.data(), n);
  // The file keeps no curve: the public key lies on one of the size's two (tc26 512 C or A, tc26 256 A or
  // CryptoPro A).
  const uint32_t usual = n == 128 ? 8 : 5, other = n == 128 ? 6 : 3;
  const ec_context_t* X = n == 64 || n == 128 ? gp_curve_context(static_cast<int>(usual)) : nullptr;
  const ec_context_t* Y = X != nullptr ? gp_curve_context(static_cast<int>(other)) : nullptr;
  k->curve = X != nullptr && Y != nullptr && !ec_public_key_is_valid(X, k->q) && ec_public_key_is_valid(Y, k->q)
                 ? other
                 : usual;
  // An imported pair keeps the parameter set it came with when that names the point's curve.
  const int named = c->file.param_set.empty() ? -1 : curve_of_oid_text(c->file.param_set.c_str());
  const ec_context_t* N = named >= 0 && (named <= 5 ? 64u : 128u) == n ? gp_curve_context(named) : nullptr;
  if (N != nullptr && ec_public_key_is_valid(N, k->q)) k->curve = static_cast<uint32_t>(named);
  k->owner = c;
  k->sealed = std::move(sealed);
  k->key_spec = c->file.key_spec;
  return k;
}

// ---- Key pairs ----

const ec_context_t* curve_context(uint32_t curve) { return gp_curve_context(static_cast<int>(curve)); }

bool make_pair(Key& k) {
  const ec_context_t* X = curve_context(k.curve);
  if (X == nullptr) return fail(NTE_FAIL);
  uint8_t random[64];
  if (!random_bytes(random, k.scalar)) return fail(NTE_FAIL);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int rc = ec_make_key(X, random, k.d, k.q);
    if (rc == 0) {
      wipe(random, sizeof random);
      k.has_private = true;
      k.pregen = false;
      return true;
    }
    if (!random_bytes(random, k.scalar)) break;
  }
  wipe(random, sizeof random);
  return fail(NTE_FAIL);
}

// The agreed secret of a pair and a peer point (little-endian x || y of the curve): VKO with UKM 1 (RFC 7836,
// Streebog-256 of the point) or, in the standard form, the x coordinate of the cofactor multiple.
bool agree(const Key& own, const uint8_t* peer_le, bool standard, uint8_t* out, uint32_t* out_size) {
  const ec_context_t* X = curve_context(own.curve);
  if (X == nullptr) return fail(NTE_FAIL);
  const uint32_t F = own.scalar;
  uint8_t peer[128], point[128];
  for (uint32_t i = 0; i < F; ++i) {
    peer[i] = peer_le[F - 1 - i];
    peer[F + i] = peer_le[2 * F - 1 - i];
  }
  if (ec_public_key_is_valid(X, peer) != 1) return fail(NTE_BAD_PUBLIC_KEY);
  static const uint8_t kUkmOne[4] = {0, 0, 0, 1};
  if (ec_vko(X, own.d, peer, kUkmOne, sizeof kUkmOne, point) != 0) return fail(NTE_BAD_PUBLIC_KEY);
  uint8_t le[128];
  for (uint32_t i = 0; i < F; ++i) {
    le[i] = point[F - 1 - i];
    le[F + i] = point[2 * F - 1 - i];
  }
  if (standard) {
    std::memcpy(out, le, F);
    *out_size = F;
  } else {
    streebog(256, le, 2 * F, out);
    *out_size = 32;
  }
  wipe(point, sizeof point);
  wipe(le, sizeof le);
  return true;
}

// ---- Ciphers ----

// The key as the engines take it, for one call made under the key's lock.
struct Cipher {
  // Magma: masked words (mask zero); Kuznyechik: the key's round keys.
  uint32_t words[8] = {};
  const uint8_t* round_keys = nullptr;
  explicit Cipher(const Key& k) {
    if (k.alg == CALG_GR3412_2015_K) {
      if (!k.round_keys_ready) {
        uint32_t le[8];
        key_words(k.bytes, le);
        kuz_expand_key(le, k.round_keys);
        wipe(le, sizeof le);
        k.round_keys_ready = true;
      }
      round_keys = k.round_keys;
    } else if (k.alg == CALG_GR3412_2015_M) {
      for (int i = 0; i < 8; ++i) words[i] = wire::load_be32(k.bytes + 4 * i);
    } else {
      key_words(k.bytes, words);
    }
  }
  ~Cipher() { wipe(words, sizeof words); }
  const void* mgm_key(const Key& k) const {
    return k.alg == CALG_GR3412_2015_K ? static_cast<const void*>(round_keys) : words;
  }
  const void* mgm_mask(const Key& k) const {
    static const uint32_t kZero[8] = {};
    return k.alg == CALG_GR3412_2015_K ? static_cast<const void*>(kuz_zero_mask) : kZero;
  }
};

// The counter modes over one buffer with an IV (28147-89 gamma: 8 bytes; GOST R 34.13 CTR: half a block).
bool ctr_crypt(const Key& k, const uint8_t* iv, uint32_t iv_length, uint8_t* data, uint32_t length) {
  Cipher c(k);
  if (is_gost89(k) && k.mode == CRYPT_MODE_CNT) {
    if (iv_length != 8) return fail(NTE_BAD_DATA);
    const Gost89SboxTable* t = sbox_table(k.sbox);
    const uint64_t start = gost89_encrypt_block(t, c.words, wire::load_le64(iv));
    gost89_ctr_crypt(t, c.words, start, data, data, length);
    return true;
  }
  if ((k.alg == CALG_GR3412_2015_M || k.alg == CALG_GR3412_2015_K) && k.mode == CRYPT_MODE_CTR) {
    const uint32_t n = block_of(k);
    if (iv_length != n / 2) return fail(NTE_BAD_DATA);
    uint8_t counter[16] = {};
    std::memcpy(counter, iv, n / 2);
    if (n == 16)
      kuz_ctr(c.round_keys, kuz_zero_mask, counter, data, data, length);
    else {
      static const uint32_t kZero[8] = {};
      magma_ctr(c.words, kZero, counter, data, data, length);
    }
    return true;
  }
  return fail(NTE_BAD_KEY_STATE);
}

// The MAC of a hash object over the concatenation of two ranges, from its keyed start; the object restarts.
bool mac_over(Hash& h, const uint8_t* a, uint32_t a_length, const uint8_t* b, uint32_t b_length, uint8_t* out,
              uint32_t out_length) {
  if (h.alg != CALG_GR3411_2012_256_HMAC && h.alg != CALG_GR3411_2012_512_HMAC && h.alg != CALG_G28147_IMIT)
    return fail(NTE_BAD_HASH);
  if (out_length == 0 || out_length > h.size) return fail(NTE_BAD_LEN);
  h.restart();
  h.absorb(a, a_length);
  h.absorb(b, b_length);
  h.finish();
  std::memcpy(out, h.value, out_length);
  h.restart();
  return true;
}

struct Element {
  uint8_t* data;
  uint32_t length;
};

bool elements(const BYTE* list, DWORD count, DWORD expected, Element* out) {
  if (list == nullptr || count != expected) return fail(ERROR_INVALID_PARAMETER);
  for (DWORD i = 0; i < count; ++i) {
    CSP_BUFFER b;
    std::memcpy(&b, list + i * sizeof(CSP_BUFFER), sizeof b);
    out[i].data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(b.address));
    out[i].length = b.length;
    if (out[i].data == nullptr && b.length != 0) return fail(ERROR_INVALID_PARAMETER);
  }
  return true;
}

// The buffer-list forms, both directions.
bool crypt_list(Key& k, Hash* h, bool encrypt, DWORD flags, const BYTE* list, DWORD count) {
  const DWORD form = flags & 0xFFF;
  if (form == CRYPT_BUFFER_LIST) {
    Element e[2];
    if (!elements(list, count, 2, e)) return false;
    if (h != nullptr) return fail(NTE_BAD_HASH);
    return ctr_crypt(k, e[0].data, e[0].length, e[1].data, e[1].length);
  }
  if (form != CRYPT_BUFFER_LIST_AUTH) return fail(NTE_BAD_FLAGS);
  Element e[4];
  if (!elements(list, count, 4, e)) return false;
  if ((flags >> 24) != e[0].length) return fail(NTE_BAD_DATA);
  if (k.mode == CRYPT_MODE_MGM) {
    if (h != nullptr) return fail(NTE_BAD_HASH);
    const uint32_t n = block_of(k);
    if (e[1].length != n || e[3].length == 0 || e[3].length > n) return fail(NTE_BAD_DATA);
    if (e[1].data[0] & 0x80) return fail(NTE_BAD_DATA);
    Cipher c(k);
    const uint32_t is128 = n == 16;
    if (encrypt) {
      if (mgm_encrypt_once(is128, c.mgm_key(k), c.mgm_mask(k), e[0].data, e[0].length, e[2].data, e[2].length,
                           e[1].data, n, e[3].data, e[3].length) != 0)
        return fail(NTE_FAIL);
      return true;
    }
    const int rc = mgm_decrypt_once(is128, c.mgm_key(k), c.mgm_mask(k), e[0].data, e[0].length, e[2].data, e[2].length,
                                    e[1].data, n, e[3].data, e[3].length);
    if (rc == 1) return fail(NTE_BAD_HASH);
    return rc == 0 ? true : fail(NTE_FAIL);
  }
  // Counter mode with a MAC object: encrypt, then the MAC over the header and the encrypted bytes. The last bytes
  // of the data that the caller's control word counts (flag bits 16-19: bytes an ESN SA places there for the MAC
  // alone) are authenticated but not encrypted.
  if (h == nullptr) return fail(NTE_BAD_HASH);
  if (e[3].length == 0 || e[3].length > h->size) return fail(NTE_BAD_DATA);
  const uint32_t tail = flags >> 16 & 0xF;
  if (tail > e[2].length) return fail(NTE_BAD_DATA);
  const uint32_t text = e[2].length - tail;
  if (encrypt) {
    if (!ctr_crypt(k, e[1].data, e[1].length, e[2].data, text)) return false;
    return mac_over(*h, e[0].data, e[0].length, e[2].data, e[2].length, e[3].data, e[3].length);
  }
  uint8_t mac[64];
  if (!mac_over(*h, e[0].data, e[0].length, e[2].data, e[2].length, mac, e[3].length)) return false;
  if (!equal_bytes(mac, e[3].data, e[3].length)) return fail(NTE_BAD_HASH);
  return ctr_crypt(k, e[1].data, e[1].length, e[2].data, text);
}

// The plain form over one buffer; a hash object takes the plain text.
const uint8_t kKeyMeshing[32] = {0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23, 0x8D, 0x3A, 0xDB,
                                 0x96, 0x46, 0xE9, 0x2A, 0xC4, 0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED,
                                 0x07, 0x12, 0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B};

void cfb_crypt(const Key& k, bool encrypt, uint8_t* data, DWORD length) {
  const Gost89SboxTable* t = sbox_table(k.sbox);
  uint8_t key[32];
  std::memcpy(key, k.bytes, 32);
  uint32_t words[8];
  key_words(key, words);
  uint64_t reg = wire::load_le64(k.iv);
  for (DWORD off = 0; off < length; off += 8) {
    if (off > 0 && off % 1024 == 0) {
      for (int i = 0; i < 4; ++i)
        wire::store_le64(key + 8 * i, gost89_decrypt_block(t, words, wire::load_le64(kKeyMeshing + 8 * i)));
      key_words(key, words);
      reg = gost89_encrypt_block(t, words, reg);
    }
    uint8_t gamma[8];
    wire::store_le64(gamma, gost89_encrypt_block(t, words, reg));
    const DWORD n = std::min<DWORD>(8, length - off);
    uint8_t* b = data + off;
    uint8_t cipher[8] = {};
    if (!encrypt) std::memcpy(cipher, b, n);
    for (DWORD i = 0; i < n; ++i) b[i] ^= gamma[i];
    if (encrypt) std::memcpy(cipher, b, n);
    reg = wire::load_le64(cipher);
  }
  wipe(key, sizeof key);
  wipe(words, sizeof words);
}

bool crypt_plain(Key& k, Hash* h, bool final, bool encrypt, uint8_t* data, DWORD length) {
  if (h != nullptr && encrypt) h->absorb(data, length);
  if (is_gost89(k) && (k.mode == CRYPT_MODE_ECB || k.mode == CRYPT_MODE_CBC)) {
    if (length % 8 != 0) return fail(NTE_BAD_LEN);
    Cipher c(k);
    const Gost89SboxTable* t = sbox_table(k.sbox);
    if (k.mode == CRYPT_MODE_ECB) {
      if (encrypt)
        gost89_ecb_encrypt(t, c.words, data, data, length / 8);
      else
        gost89_ecb_decrypt(t, c.words, data, data, length / 8);
    } else {
      if (!k.cbc_running) std::memcpy(k.cbc, k.iv, 8);
      for (DWORD off = 0; off < length; off += 8) {
        uint8_t* b = data + off;
        if (encrypt) {
          for (int i = 0; i < 8; ++i) b[i] ^= k.cbc[i];
          gost89_ecb_encrypt(t, c.words, b, b, 1);
          std::memcpy(k.cbc, b, 8);
        } else {
          uint8_t saved[8];
          std::memcpy(saved, b, 8);
          gost89_ecb_decrypt(t, c.words, b, b, 1);
          for (int i = 0; i < 8; ++i) b[i] ^= k.cbc[i];
          std::memcpy(k.cbc, saved, 8);
        }
      }
      k.cbc_running = !final;
    }
  } else if (is_gost89(k) && k.mode == CRYPT_MODE_CFB) {
    // One message per call: CFB with the key meshing of RFC 4357 section 2.3 after every 1024 bytes.
    if (!final || !k.iv_set) return fail(NTE_BAD_KEY_STATE);
    cfb_crypt(k, encrypt, data, length);
  } else if (is_gost89(k) && k.mode == CRYPT_MODE_CNT) {
    if (!final && length % 8 != 0) return fail(NTE_BAD_LEN);
    if (!k.iv_set) return fail(NTE_BAD_KEY_STATE);
    Cipher c(k);
    const Gost89SboxTable* t = sbox_table(k.sbox);
    if (!k.gamma_running) k.gamma = gost89_encrypt_block(t, c.words, wire::load_le64(k.iv));
    k.gamma = gost89_ctr_crypt(t, c.words, k.gamma, data, data, length);
    k.gamma_running = !final;
  } else if (k.mode == CRYPT_MODE_CTR && !is_gost89(k)) {
    if (!ctr_crypt(k, k.iv, block_of(k) / 2, data, length)) return false;
  } else {
    return fail(NTE_BAD_KEY_STATE);
  }
  if (h != nullptr && !encrypt) h->absorb(data, length);
  return true;
}

// A DER element of the expected tag: its content, and the input moved past it.
bool der_take(const uint8_t*& p, size_t& n, uint8_t tag, const uint8_t*& content, size_t& length) {
  if (n < 2 || p[0] != tag) return false;
  size_t len = p[1], head = 2;
  if (len & 0x80) {
    const size_t count = len & 0x7F;
    if (count == 0 || count > 2 || n < 2 + count) return false;
    len = 0;
    for (size_t i = 0; i < count; ++i) len = len << 8 | p[2 + i];
    head += count;
  }
  if (n - head < len) return false;
  content = p + head;
  length = len;
  p += head + len;
  n -= head + len;
  return true;
}

template <class T>
std::shared_ptr<T> find_or(Table<T>& table, uintptr_t handle, DWORD code) {
  auto object = table.find(handle);
  if (!object) t_last_error = code;
  return object;
}

}  // namespace
}  // namespace extcsp

using namespace extcsp;

namespace extcsp {
namespace {

// A GOST PrivateKeyInfo (RFC 9215: the curve in the algorithm's parameters, the key an OCTET STRING of the
// little-endian scalar or an INTEGER) becomes the pair of the logged-in container, as key generation makes one.
BOOL import_private_key_info(Provider& p, const BYTE* blob, DWORD length, HCRYPTKEY* out) {
  if (!p.container) return fail(NTE_BAD_KEYSET);
  const uint8_t* at = blob;
  size_t left = length;
  const uint8_t *info, *version, *alg, *oid, *params, *curve_oid, *key;
  size_t info_n, version_n, alg_n, oid_n, params_n, curve_n, key_n;
  if (!der_take(at, left, 0x30, info, info_n)) return fail(NTE_BAD_DATA);
  at = info;
  left = info_n;
  if (!der_take(at, left, 0x02, version, version_n) || version_n != 1 || version[0] > 1 ||
      !der_take(at, left, 0x30, alg, alg_n) || !der_take(at, left, 0x04, key, key_n))
    return fail(NTE_BAD_DATA);
  const uint8_t* a = alg;
  size_t a_n = alg_n;
  if (!der_take(a, a_n, 0x06, oid, oid_n) || !der_take(a, a_n, 0x30, params, params_n)) return fail(NTE_BAD_DATA);
  const uint8_t* curve_at = params;
  if (!der_take(curve_at, params_n, 0x06, curve_oid, curve_n)) return fail(NTE_BAD_DATA);
  const int named = curve_of_oid_der(curve_oid - 2, curve_n + 2);
  // CryptoPro A (35.1) is the curve of XchA (36.0): the pair is made on that one and keeps its own OID.
  const int curve = named == 0 ? 3 : named;
  if (curve != 3 && curve != 5 && curve != 6 && curve != 8) return fail(NTE_BAD_ALGID);
  const uint32_t scalar = curve == 3 || curve == 5 ? 32 : 64;
  uint8_t d_le[64] = {}, d_be[64] = {}, q[128];
  const uint8_t* value;
  size_t value_n;
  const uint8_t* k_at = key;
  size_t k_left = key_n;
  if (key_n == scalar) {
    // The bare little-endian scalar, as OpenSSL's GOST engine writes it.
    std::memcpy(d_le, key, scalar);
  } else if (der_take(k_at, k_left, 0x04, value, value_n) && k_left == 0) {
    if (value_n != scalar) return fail(NTE_BAD_DATA);
    std::memcpy(d_le, value, scalar);
  } else if (k_at = key, k_left = key_n; der_take(k_at, k_left, 0x02, value, value_n) && k_left == 0) {
    while (value_n > 0 && value[0] == 0) ++value, --value_n;
    if (value_n == 0 || value_n > scalar) return fail(NTE_BAD_DATA);
    for (size_t i = 0; i < value_n; ++i) d_le[i] = value[value_n - 1 - i];
  } else {
    return fail(NTE_BAD_DATA);
  }
  for (uint32_t i = 0; i < scalar; ++i) d_be[i] = d_le[scalar - 1 - i];
  const ec_context_t* X = curve_context(static_cast<uint32_t>(curve));
  const bool made = X != nullptr && ec_make_key(X, nullptr, d_be, q) == 0;
  GPKeyHandle* pair_key = nullptr;
  const DWORD rc = made ? import_pair(static_cast<uint32_t>(curve), d_le, scalar, q, &pair_key) : NTE_BAD_DATA;
  wipe(d_le, sizeof d_le);
  wipe(d_be, sizeof d_be);
  if (rc) return fail(rc);
  std::shared_ptr<GPKeyHandle> pair(pair_key, destroy_pair);
  ContainerContext& c = *p.container;
  std::lock_guard<std::mutex> hold(c.lock);
  if (!c.logged_in) return fail(SCARD_W_WRONG_CHV);
  ContainerFile changed;
  if (const DWORD e = load_container(c.reader, c.name, changed)) return fail(e);
  if (const DWORD e = seal_pair(changed, pair_key, AT_KEYEXCHANGE, c.pin)) return fail(e);
  changed.pin_salt.clear();
  changed.pin_check.clear();
  changed.param_set = curve_oid_text(static_cast<uint32_t>(named));
  if (const DWORD e = save_container(c.reader, c.name, changed)) return fail(e);
  c.file = std::move(changed);
  return hand_out_key(user_key(p.container, pair), out);
}

}  // namespace
}  // namespace extcsp

using namespace extcsp;

extern "C" {

DWORD GetLastError(void) { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

const char* extcsp_provider_name(uint32_t index) { return index < 3 ? kProviders[index].name : nullptr; }
DWORD extcsp_provider_type(uint32_t index) { return index < 3 ? kProviders[index].type : 0; }

BOOL CryptAcquireContextA(HCRYPTPROV* prov, const char* container, const char* provider, DWORD type, DWORD flags) {
  if (prov == nullptr) return fail(ERROR_INVALID_PARAMETER);
  *prov = 0;
  const DWORD keyset = CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET;
  if ((flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_SILENT | CRYPT_MACHINE_KEYSET | keyset)) != 0) return fail(NTE_BAD_FLAGS);
  const bool verify = (flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
  if ((verify && (flags & keyset)) || (flags & keyset) == keyset) return fail(NTE_BAD_FLAGS);
  // A verification context has no container, and there is no default container.
  if (verify ? (container && *container) : !(container && *container)) return fail(NTE_KEYSET_NOT_DEF);
  if (!engine_ready()) return fail(NTE_FAIL);
  const Settings s = read_settings();
  int found = -1;
  for (int i = 0; i < 3; ++i) {
    if (kProviders[i].type != type) continue;
    if (provider && std::strcmp(provider, kProviders[i].name) != 0) continue;
    found = i;
    break;
  }
  if (found < 0) {
    bool named = false;
    for (const auto& row : kProviders) named = named || (provider && std::strcmp(provider, row.name) == 0);
    return fail(named ? NTE_BAD_PROV_TYPE : NTE_PROV_TYPE_NOT_DEF);
  }
  if ((s.providers >> found & 1) == 0) return fail(NTE_PROV_TYPE_NOT_DEF);
  std::shared_ptr<ContainerContext> opened;
  if (!verify) {
    if (const DWORD rc = open_container(container, flags, opened)) return fail(rc);
    if (flags & CRYPT_DELETEKEYSET) return true;  // deleted; no context remains
  }
  auto p = std::make_shared<Provider>();
  p->container = std::move(opened);
  p->index = static_cast<uint32_t>(found);
  p->type = type;
  p->major = s.major;
  p->build = s.build;
  p->machine = (flags & CRYPT_MACHINE_KEYSET) != 0;
  *prov = providers().add(std::move(p));
  return true;
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  return providers().remove(prov) ? true : fail(ERROR_INVALID_HANDLE);
}

BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  auto p = find_or(providers(), prov, ERROR_INVALID_HANDLE);
  if (!p) return false;
  std::lock_guard<std::mutex> hold(p->lock);
  if (length == nullptr) return fail(ERROR_INVALID_PARAMETER);
  switch (param) {
    case PP_ENUMALGS: {
      if (flags & CRYPT_FIRST) p->enum_position = 0;
      while (p->enum_position < std::size(kAlgs) && kAlgs[p->enum_position].min_major > p->major) ++p->enum_position;
      if (p->enum_position >= std::size(kAlgs)) return fail(ERROR_NO_MORE_ITEMS);
      const AlgRow& row = kAlgs[p->enum_position];
      PROV_ENUMALGS record{};
      record.aiAlgid = row.alg;
      record.dwBitLen = row.bits;
      record.dwNameLen = static_cast<DWORD>(std::strlen(row.name) + 1);
      std::memcpy(record.szName, row.name, record.dwNameLen);
      if (!answer(&record, sizeof record, data, length)) return false;
      if (data) ++p->enum_position;
      return true;
    }
    case PP_VERSION: {
      const DWORD v = (p->major & 0xFF) << 8;
      return answer(&v, 4, data, length);
    }
    case PP_ENUMCONTAINERS: {
      if ((flags & CRYPT_FIRST) || p->enum_names.empty()) {
        p->enum_names.clear();
        p->enum_container = 0;
        const bool machine = p->container ? p->container->machine : p->machine;
        for (const Reader& r : scope_readers(machine)) {
          std::vector<std::string> names;
          if (list_containers(r, names) != 0) continue;
          for (const std::string& n : names)
            p->enum_names.push_back((flags & CRYPT_FQCN) ? "\\\\.\\" + r.name + "\\" + n : n);
        }
      }
      if (p->enum_container >= p->enum_names.size()) return fail(ERROR_NO_MORE_ITEMS);
      const std::string& n = p->enum_names[p->enum_container];
      if (!answer(n.c_str(), static_cast<DWORD>(n.size() + 1), data, length)) return false;
      if (data) ++p->enum_container;
      return true;
    }
    case PP_ENUMREADERS: {
      if ((flags & CRYPT_FIRST) || p->enum_readers.empty()) {
        p->enum_readers.clear();
        p->enum_reader = 0;
        const bool machine = p->container ? p->container->machine : p->machine;
        for (const Reader& r : scope_readers(machine)) p->enum_readers.push_back(r.name);
      }
      if (p->enum_reader >= p->enum_readers.size()) return fail(ERROR_NO_MORE_ITEMS);
      const std::string& n = p->enum_readers[p->enum_reader];
      std::string record = n + '\0' + n + '\0';
      if (!answer(record.data(), static_cast<DWORD>(record.size()), data, length)) return false;
      if (data) ++p->enum_reader;
      return true;
    }
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
    case PP_FQCN: {
      if (!p->container) return fail(NTE_BAD_KEYSET);
      const std::string n = param == PP_CONTAINER ? p->container->name
                            : param == PP_FQCN    ? p->container->fqcn()
                                                  : p->container->unique_name();
      return answer(n.c_str(), static_cast<DWORD>(n.size() + 1), data, length);
    }
    case PP_ENUM_CONTAINER_EXTENSION: {
      if (!p->container) return fail(NTE_BAD_KEYSET);
      std::lock_guard<std::mutex> hold_container(p->container->lock);
      if (flags & CRYPT_FIRST) p->enum_extension = 0;
      const auto& list = p->container->file.extensions;
      if (p->enum_extension >= list.size()) return fail(ERROR_NO_MORE_ITEMS);
      const ContainerExtension& e = list[p->enum_extension];
      std::vector<uint8_t> record(8);
      const uint32_t n = static_cast<uint32_t>(e.data.size());
      std::memcpy(record.data(), &e.critical, 4);
      std::memcpy(record.data() + 4, &n, 4);
      record.insert(record.end(), e.data.begin(), e.data.end());
      record.insert(record.end(), e.oid.begin(), e.oid.end());
      record.push_back(0);
      if (!answer(record.data(), static_cast<DWORD>(record.size()), data, length)) return false;
      if (data) ++p->enum_extension;
      return true;
    }
    case PP_VERSION_EX: {
      if (p->container) {
        // On a container the login state: read only once the PIN is proved.
        std::lock_guard<std::mutex> hold_container(p->container->lock);
        if (!p->container->logged_in) return fail(SCARD_W_WRONG_CHV);
        const DWORD v = 1;
        return answer(&v, 4, data, length);
      }
      const DWORD v[4] = {p->build, p->major, 0, 0};
      return answer(v, sizeof v, data, length);
    }
    case PP_CIPHEROID: {
      const char* text = kSboxOidTexts[p->sbox];
      return answer(text, static_cast<DWORD>(std::strlen(text) + 1), data, length);
    }
    case PP_RANDOM:
      if (data == nullptr || *length == 0 || *length > (1u << 20)) return fail(ERROR_INVALID_PARAMETER);
      return random_bytes(data, *length) ? true : fail(NTE_FAIL);
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptSetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags) {
  auto p = find_or(providers(), prov, ERROR_INVALID_HANDLE);
  if (!p) return false;
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  if (param == PP_DELETE_KEYSET) {
    if (!p->container) return fail(NTE_BAD_KEYSET);
    std::lock_guard<std::mutex> hold(p->container->lock);
    if (const DWORD rc = delete_container(p->container->reader, p->container->name)) return fail(rc);
    p->container->clear_pin();
    return true;
  }
  if (data == nullptr) return fail(ERROR_INVALID_PARAMETER);
  switch (param) {
    case PP_PIN:
    case PP_CHANGE_PIN: {
      if (!p->container) return fail(NTE_BAD_KEYSET);
      PIN_RECORD record;
      std::memcpy(&record, data, sizeof record);
      if (record.type != 0 || record.pin == nullptr) return fail(ERROR_INVALID_PARAMETER);
      const size_t n = strnlen(record.pin, 257);
      if (n > 256) return fail(ERROR_INVALID_PARAMETER);
      const std::string_view pin(record.pin, n);
      ContainerContext& c = *p->container;
      std::lock_guard<std::mutex> hold(c.lock);
      if (param == PP_PIN) {
        // A busy container answers ERROR_BUSY: the caller may try again.
        const DWORD rc = present_pin(c, pin);
        return rc == 0 ? true : fail(rc);
      }
      if (!c.logged_in) return fail(SCARD_W_WRONG_CHV);
      ContainerFile changed;
      if (const DWORD rc = load_container(c.reader, c.name, changed)) return fail(rc);
      if (changed.pkcs8.empty() && changed.pin_check.empty()) set_pin(changed, c.pin);
      if (const DWORD rc = change_pin(changed, c.pin, pin)) return fail(rc);
      if (const DWORD rc = save_container(c.reader, c.name, changed)) return fail(rc);
      c.file = std::move(changed);
      c.clear_pin();
      c.pin.assign(pin);
      c.logged_in = true;
      return true;
    }
    case PP_CONTAINER_EXTENSION: {
      if (!p->container) return fail(NTE_BAD_KEYSET);
      CONTAINER_EXTENSION record;
      std::memcpy(&record, data, sizeof record);
      if (record.oid == nullptr || (record.value.data == nullptr && record.value.length) || record.value.length > 65536)
        return fail(ERROR_INVALID_PARAMETER);
      ContainerExtension e;
      e.oid.assign(record.oid, strnlen(record.oid, 129));
      e.critical = record.critical;
      if (record.value.length) e.data.assign(record.value.data, record.value.data + record.value.length);
      ContainerContext& c = *p->container;
      std::lock_guard<std::mutex> hold(c.lock);
      ContainerFile changed;
      if (const DWORD rc = load_container(c.reader, c.name, changed)) return fail(rc);
      bool replaced = false;
      for (ContainerExtension& old : changed.extensions)
        if (old.oid == e.oid) {
          old = e;
          replaced = true;
        }
      if (!replaced) changed.extensions.push_back(e);
      // The file's reader refuses what it could not read back.
      const std::vector<uint8_t> bytes = encode_container(changed);
      ContainerFile check;
      if (e.data.empty() || !decode_container(bytes.data(), bytes.size(), check)) return fail(NTE_BAD_DATA);
      if (const DWORD rc = save_container(c.reader, c.name, changed)) return fail(rc);
      c.file = std::move(changed);
      return true;
    }
    case PP_CIPHEROID: {
      const int s = sbox_of_text(data);
      if (s < 0) return fail(NTE_BAD_DATA);
      std::lock_guard<std::mutex> hold(p->lock);
      p->sbox = static_cast<uint32_t>(s);
      return true;
    }
    case PP_RANDOM: {
      CSP_DATA_DESC desc;
      std::memcpy(&desc, data, sizeof desc);
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(desc.address));
      if (bytes == nullptr || desc.length == 0 || desc.length > 4096) return fail(ERROR_INVALID_PARAMETER);
      if (desc.length >= 2 && bytes[0] == SIMPLEBLOB && bytes[1] == 0x20) {
        // A seed wrapped under the seed-transport key.
        SimpleBlobView v;
        if (const DWORD e = read_simple_blob(bytes, desc.length, &v)) return fail(e);
        if (v.wrap_alg != CALG_G28147 || v.key_size != 32) return fail(NTE_BAD_ALGID);
        uint8_t key[32], ukm[8], seed[32];
        extcsp_seed_transport(key, ukm);
        const bool ok = unwrap_key(v.sbox, key, v.ukm, v.encrypted, 32, v.mac, seed);
        wipe(key, sizeof key);
        if (!ok) return fail(NTE_BAD_DATA);
        mix_seed(seed, sizeof seed);
        wipe(seed, sizeof seed);
        return true;
      }
      mix_seed(bytes, desc.length);
      return true;
    }
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer) {
  if (!find_or(providers(), prov, ERROR_INVALID_HANDLE)) return false;
  if (buffer == nullptr && length) return fail(ERROR_INVALID_PARAMETER);
  return random_bytes(buffer, length) ? true : fail(NTE_FAIL);
}

// ---- Hash objects ----

BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* out) {
  auto p = find_or(providers(), prov, ERROR_INVALID_HANDLE);
  if (!p) return false;
  if (out == nullptr) return fail(ERROR_INVALID_PARAMETER);
  *out = 0;
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  auto h = std::make_shared<Hash>();
  h->alg = alg;
  h->prov = prov;
  const bool keyed = alg == CALG_G28147_IMIT || alg == CALG_GR3411_2012_256_HMAC || alg == CALG_GR3411_2012_512_HMAC;
  switch (alg) {
    case CALG_GR3411:
    case CALG_GR3411_2012_256:
    case CALG_GR3411_2012_256_HMAC:
      h->size = 32;
      break;
    case CALG_GR3411_2012_512:
    case CALG_GR3411_2012_512_HMAC:
      h->size = 64;
      break;
    case CALG_G28147_IMIT:
      h->size = 4;
      break;
    case CALG_KEY_MATERIAL:
      if (p->major < 5) return fail(NTE_BAD_ALGID);
      h->size = 0;
      break;
    default:
      return fail(NTE_BAD_ALGID);
  }
  if (keyed) {
    auto k = find_or(keys(), key, NTE_BAD_KEY);
    if (!k) return false;
    std::lock_guard<std::mutex> hold(k->lock);
    if (k->kind != KeyKind::Secret) return fail(NTE_BAD_KEY);
    if (alg == CALG_G28147_IMIT && !is_gost89(*k)) return fail(NTE_BAD_KEY);
    std::memcpy(h->key, k->bytes, k->size);
    h->key_size = k->size;
    h->sbox = k->sbox;
    h->meshing = alg == CALG_G28147_IMIT && k->mix == CRYPT_PROMIX_MODE;
  } else if (key != 0) {
    return fail(NTE_BAD_KEY);
  }
  h->restart();
  *out = hashes().add(std::move(h));
  return true;
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
  auto h = find_or(hashes(), hash, NTE_BAD_HASH);
  if (!h) return false;
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  if (data == nullptr && length) return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> hold(h->lock);
  if (h->finished) return fail(NTE_BAD_HASH_STATE);
  if (length) h->absorb(data, length);
  return true;
}

BOOL CryptHashSessionKey(HCRYPTHASH hash, HCRYPTKEY key, DWORD flags) {
  auto h = find_or(hashes(), hash, NTE_BAD_HASH);
  if (!h) return false;
  auto k = find_or(keys(), key, NTE_BAD_KEY);
  if (!k) return false;
  if ((flags & ~1u) != 0) return fail(NTE_BAD_FLAGS);
  uint8_t bytes[64];
  uint32_t size;
  {
    std::lock_guard<std::mutex> hold(k->lock);
    if (k->kind != KeyKind::Secret) return fail(NTE_BAD_KEY);
    size = k->size;
    std::memcpy(bytes, k->bytes, size);
  }
  std::lock_guard<std::mutex> hold(h->lock);
  const bool ok = !h->finished;
  if (ok) h->absorb(bytes, size);
  wipe(bytes, sizeof bytes);
  return ok ? true : fail(NTE_BAD_HASH_STATE);
}

BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  auto h = find_or(hashes(), hash, NTE_BAD_HASH);
  if (!h) return false;
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  if (length == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> hold(h->lock);
  switch (param) {
    case HP_HASHSIZE:
      return answer(&h->size, 4, data, length);
    case HP_HASHVAL:
      if (h->alg == CALG_KEY_MATERIAL) {
        // Key material is read in turn: the next bytes asked for.
        const size_t left = h->material.size() - h->material_read;
        if (data == nullptr) {
          *length = static_cast<DWORD>(left);
          return true;
        }
        if (*length > left) return fail(NTE_BAD_LEN);
        std::memcpy(data, h->material.data() + h->material_read, *length);
        h->material_read += *length;
        return true;
      }
      h->finish();
      return answer(h->value, h->size, data, length);
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags) {
  auto h = find_or(hashes(), hash, NTE_BAD_HASH);
  if (!h) return false;
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  if (data == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> hold(h->lock);
  switch (param) {
    case HP_HASHVAL:
      if (h->alg == CALG_KEY_MATERIAL) return fail(NTE_BAD_TYPE);
      std::memcpy(h->value, data, h->size);
      h->finished = true;
      return true;
    case HP_HASHSTARTVECT:
      if (h->alg != CALG_G28147_IMIT || !h->imit_data.empty() || h->finished) return fail(NTE_BAD_HASH_STATE);
      h->start = wire::load_le64(data);
      return true;
    case HP_RESTART: {
      uint32_t zero;
      std::memcpy(&zero, data, 4);
      if (zero != 0) return fail(NTE_BAD_DATA);
      h->restart();
      return true;
    }
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptDuplicateHash(HCRYPTHASH hash, DWORD* reserved, DWORD flags, HCRYPTHASH* copy) {
  auto h = find_or(hashes(), hash, NTE_BAD_HASH);
  if (!h) return false;
  if (reserved != nullptr || flags != 0 || copy == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<Hash> made;
  {
    std::lock_guard<std::mutex> hold(h->lock);
    made = std::make_shared<Hash>(*h);
  }
  *copy = hashes().add(std::move(made));
  return true;
}

BOOL CryptDestroyHash(HCRYPTHASH hash) { return hashes().remove(hash) ? true : fail(NTE_BAD_HASH); }

// ---- Keys ----

BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* out) {
  auto p = find_or(providers(), prov, ERROR_INVALID_HANDLE);
  if (!p) return false;
  if (out == nullptr) return fail(ERROR_INVALID_PARAMETER);
  *out = 0;
  if ((flags & ~(CRYPT_EXPORTABLE | CRYPT_PREGEN)) != 0) return fail(NTE_BAD_FLAGS);
  if (alg == AT_KEYEXCHANGE || alg == AT_SIGNATURE) {
    if (!p->container) return fail(NTE_BAD_KEYSET);
    if (flags & CRYPT_PREGEN) return fail(NTE_BAD_FLAGS);
    ContainerContext& c = *p->container;
    std::lock_guard<std::mutex> hold(c.lock);
    if (!c.logged_in) return fail(SCARD_W_WRONG_CHV);
    GPKeyHandle* made = nullptr;
    const int32_t gp_alg = p->type == PROV_GOST_2012_512 ? 3 : 2;
    if (const DWORD rc = generate_pair(gp_alg, &made)) return fail(rc);
    std::shared_ptr<GPKeyHandle> pair(made, destroy_pair);
    ContainerFile changed;
    if (const DWORD rc = load_container(c.reader, c.name, changed)) return fail(rc);
    if (const DWORD rc = seal_pair(changed, made, alg, c.pin)) return fail(rc);
    // The PIN now lives in the pair's envelope.
    changed.pin_salt.clear();
    changed.pin_check.clear();
    changed.param_set.clear();
    if (const DWORD rc = save_container(c.reader, c.name, changed)) return fail(rc);
    c.file = std::move(changed);
    return hand_out_key(user_key(p->container, pair), out);
  }
  if (alg == CALG_DH_GR3410_12_256_EPHEM || alg == CALG_DH_GR3410_12_512_EPHEM) {
    auto k = std::make_shared<Key>();
    k->kind = KeyKind::Pair;
    k->alg = alg;
    k->exportable = (flags & CRYPT_EXPORTABLE) != 0;
    // The curves cipherkit's GOST R 34.10-2012 pairs take: tc26 256 A, tc26 512 C.
    k->curve = alg == CALG_DH_GR3410_12_256_EPHEM ? 5 : 8;
    k->scalar = alg == CALG_DH_GR3410_12_256_EPHEM ? 32 : 64;
    if (flags & CRYPT_PREGEN)
      k->pregen = true;
    else if (!make_pair(*k))
      return false;
    return hand_out_key(std::move(k), out);
  }
  const uint32_t size = secret_size(alg);
  if (size == 0 || alg == CALG_PRO_EXPORT || (flags & CRYPT_PREGEN)) return fail(NTE_BAD_ALGID);
  if ((alg == CALG_GR3412_2015_M || alg == CALG_GR3412_2015_K) && p->major < 5) return fail(NTE_BAD_ALGID);
  uint8_t bytes[64];
  if (!random_bytes(bytes, size)) return fail(NTE_FAIL);
  auto k = new_secret(alg, bytes, p->sbox, flags & CRYPT_EXPORTABLE);
  wipe(bytes, sizeof bytes);
  return hand_out_key(std::move(k), out);
}

BOOL CryptDeriveKey(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* out) {
  auto p = find_or(providers(), prov, ERROR_INVALID_HANDLE);
  if (!p) return false;
  auto h = find_or(hashes(), hash, NTE_BAD_HASH);
  if (!h) return false;
  if (out == nullptr) return fail(ERROR_INVALID_PARAMETER);
  *out = 0;
  if ((flags & ~CRYPT_EXPORTABLE) != 0) return fail(NTE_BAD_FLAGS);
  const uint32_t size = secret_size(alg);
  if (size == 0 || alg == CALG_PRO_EXPORT) return fail(NTE_BAD_ALGID);
  if ((alg == CALG_GR3412_2015_M || alg == CALG_GR3412_2015_K) && p->major < 5) return fail(NTE_BAD_ALGID);
  uint8_t bytes[64];
  {
    std::lock_guard<std::mutex> hold(h->lock);
    if (h->alg == CALG_KEY_MATERIAL) {
      if (h->material.size() - h->material_read < size) return fail(NTE_BAD_LEN);
      std::memcpy(bytes, h->material.data() + h->material_read, size);
      h->material_read += size;
    } else {
      if (h->size < size) return fail(NTE_BAD_LEN);
      h->finish();
      std::memcpy(bytes, h->value, size);
    }
  }
  auto k = new_secret(alg, bytes, p->sbox, flags & CRYPT_EXPORTABLE);
  wipe(bytes, sizeof bytes);
  return hand_out_key(std::move(k), out);
}

BOOL CryptImportKey(HCRYPTPROV prov, const BYTE* blob, DWORD length, HCRYPTKEY parent, DWORD flags, HCRYPTKEY* out) {
  auto p = find_or(providers(), prov, ERROR_INVALID_HANDLE);
  if (!p) return false;
  if (out == nullptr || blob == nullptr || length < 2) return fail(ERROR_INVALID_PARAMETER);
  *out = 0;
  if ((flags & ~(CRYPT_EXPORTABLE | CRYPT_DH_STANDARD)) != 0) return fail(NTE_BAD_FLAGS);
  std::shared_ptr<Key> under;
  if (parent != 0 && !(under = find_or(keys(), parent, NTE_BAD_KEY))) return false;
  const bool exportable = flags & CRYPT_EXPORTABLE;
  if (blob[0] == 0x30) return import_private_key_info(*p, blob, length, out);
  uint8_t bytes[64];
  switch (blob[0]) {
    case SIMPLEBLOB: {
      SimpleBlobView v;
      if (const DWORD e = read_simple_blob(blob, length, &v)) return fail(e);
      if (!under) return fail(NTE_NO_KEY);
      uint8_t kek[32];
      uint32_t kek_sbox;
      {
        std::lock_guard<std::mutex> hold(under->lock);
        if (!is_gost89(*under)) return fail(NTE_BAD_KEY);
        if (under->alg != v.wrap_alg) return fail(NTE_BAD_ALGID);
        kek_sbox = under->sbox;
        if (v.wrap_alg == CALG_PRO_EXPORT)
          kek_diversify(kek_sbox, under->bytes, v.ukm, kek);
        else
          std::memcpy(kek, under->bytes, 32);
      }
      const bool ok = unwrap_key(kek_sbox, kek, v.ukm, v.encrypted, v.key_size, v.mac, bytes);
      wipe(kek, sizeof kek);
      if (!ok) return fail(NTE_BAD_DATA);
      auto k = new_secret(v.key_alg, bytes, v.sbox, exportable);
      wipe(bytes, sizeof bytes);
      return hand_out_key(std::move(k), out);
    }
    case PUBLICKEYBLOB: {
      PublicBlobView v;
      if (const DWORD e = read_public_blob(blob, length, &v)) return fail(e);
      if (!under) {
        // A bare public key: for checking signatures.
        if (v.coord != 32 && v.coord != 64) return fail(NTE_BAD_PUBLIC_KEY);
        auto k = std::make_shared<Key>();
        k->kind = KeyKind::Pair;
        k->curve = v.curve;
        k->scalar = v.coord;
        k->alg = v.coord == 64 ? CALG_DH_GR3410_12_512_EPHEM : CALG_DH_GR3410_12_256_EPHEM;
        for (uint32_t i = 0; i < v.coord; ++i) {
          k->q[i] = v.xy_le[v.coord - 1 - i];
          k->q[v.coord + i] = v.xy_le[2 * v.coord - 1 - i];
        }
        return hand_out_key(std::move(k), out);
      }
      uint32_t size = 0;
      {
        std::lock_guard<std::mutex> hold(under->lock);
        if (under->kind != KeyKind::Pair || !under->has_private) return fail(NTE_BAD_KEY);
        if (under->curve != v.curve) return fail(NTE_BAD_PUBLIC_KEY);
        if (!agree(*under, v.xy_le, (flags & CRYPT_DH_STANDARD) != 0, bytes, &size)) return false;
      }
      auto k = new_secret(size == 64 ? CALG_SYMMETRIC_512 : CALG_G28147, bytes, p->sbox, exportable);
      wipe(bytes, sizeof bytes);
      return hand_out_key(std::move(k), out);
    }
    case KDF_TREE_BLOB: {
      KdfBlobView v;
      if (const DWORD e = read_kdf_blob(blob, length, &v)) return fail(e);
      if (!under) return fail(NTE_NO_KEY);
      uint32_t sbox;
      {
        std::lock_guard<std::mutex> hold(under->lock);
        if (under->kind != KeyKind::Secret || under->size != 32) return fail(NTE_BAD_KEY);
        kdf_tree256(under->bytes, v.label, v.label_length, v.seed, v.seed_length, bytes);
        sbox = under->sbox;
      }
      auto k = new_secret(v.key_alg, bytes, sbox, exportable);
      wipe(bytes, sizeof bytes);
      return hand_out_key(std::move(k), out);
    }
    case DIVERSBLOB: {
      DivBlobView v;
      if (const DWORD e = read_div_blob(blob, length, &v)) return fail(e);
      if (!under) return fail(NTE_NO_KEY);
      uint32_t sbox;
      {
        std::lock_guard<std::mutex> hold(under->lock);
        if (!is_gost89(*under)) return fail(NTE_BAD_KEY);
        sbox = under->sbox;
        uint32_t words[8];
        static const uint32_t kZero[8] = {};
        key_words(under->bytes, words);
        gost89_diversify_key(sbox_table(sbox), words, kZero, v.data, 4, bytes);
        wipe(words, sizeof words);
      }
      auto k = new_secret(CALG_G28147, bytes, sbox, exportable);
      wipe(bytes, sizeof bytes);
      return hand_out_key(std::move(k), out);
    }
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY wrapping, DWORD type, DWORD flags, BYTE* out, DWORD* length) {
  auto k = find_or(keys(), key, NTE_BAD_KEY);
  if (!k) return false;
  if (length == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  if (type == PUBLICKEYBLOB) {
    if (wrapping != 0) return fail(NTE_BAD_KEY);
    std::lock_guard<std::mutex> hold(k->lock);
    if (k->kind != KeyKind::Pair || !(k->has_private || k->owner)) return fail(NTE_BAD_KEY);
    uint8_t blob[256];
    const uint32_t size = write_public_blob(blob, k->curve, k->q);
    return answer(blob, size, out, length);
  }
  if (type != SIMPLEBLOB) return fail(NTE_BAD_TYPE);
  auto w = find_or(keys(), wrapping, NTE_BAD_KEY);
  if (!w) return false;
  if (w == k) return fail(NTE_BAD_KEY);
  uint8_t bytes[64], kek[32], ukm[8];
  uint32_t size, sbox, kek_sbox;
  ALG_ID key_alg, wrap_alg;
  {
    std::lock_guard<std::mutex> hold(k->lock);
    if (k->kind != KeyKind::Secret) return fail(NTE_BAD_KEY);
    if (!k->exportable) return fail(NTE_BAD_KEY_STATE);
    size = k->size;
    sbox = k->sbox;
    key_alg = k->alg == CALG_PRO_EXPORT ? CALG_G28147 : k->alg;
    std::memcpy(bytes, k->bytes, size);
  }
  const uint32_t blob_size = simple_blob_size(size, sbox);
  if (out == nullptr || *length < blob_size) {
    wipe(bytes, sizeof bytes);
    *length = blob_size;
    return out == nullptr ? true : fail(ERROR_MORE_DATA);
  }
  if (!random_bytes(ukm, sizeof ukm)) {
    wipe(bytes, sizeof bytes);
    return fail(NTE_FAIL);
  }
  {
    std::lock_guard<std::mutex> hold(w->lock);
    if (!is_gost89(*w)) {
      wipe(bytes, sizeof bytes);
      return fail(NTE_BAD_KEY);
    }
    wrap_alg = w->alg;
    kek_sbox = w->sbox;
    if (wrap_alg == CALG_PRO_EXPORT)
      kek_diversify(kek_sbox, w->bytes, ukm, kek);
    else
      std::memcpy(kek, w->bytes, 32);
  }
  std::memset(out, 0, blob_size);
  write_simple_blob_header(out, key_alg, wrap_alg, size, sbox);
  std::memcpy(out + kSimpleBlobHeader, ukm, 8);
  wrap_key(kek_sbox, kek, ukm, bytes, size, out + kSimpleBlobHeader + 8, out + kSimpleBlobHeader + 8 + size);
  wipe(bytes, sizeof bytes);
  wipe(kek, sizeof kek);
  *length = blob_size;
  return true;
}

BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  auto k = find_or(keys(), key, NTE_BAD_KEY);
  if (!k) return false;
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  std::lock_guard<std::mutex> hold(k->lock);
  switch (param) {
    case KP_CERTIFICATE: {
      if (!k->owner) return fail(NTE_BAD_KEY);
      std::lock_guard<std::mutex> hold_container(k->owner->lock);
      const std::vector<uint8_t>& cert = k->owner->file.certificate;
      if (cert.empty()) return fail(SCARD_E_NO_SUCH_CERTIFICATE);
      return answer(cert.data(), static_cast<DWORD>(cert.size()), data, length);
    }
    case KP_KEYLEN: {
      const DWORD bits = k->kind == KeyKind::Pair ? 16 * k->scalar : 8 * k->size;
      return answer(&bits, 4, data, length);
    }
    case KP_ALGID:
      return answer(&k->alg, 4, data, length);
    case KP_CIPHEROID: {
      const char* text = kSboxOidTexts[k->sbox < 2 ? k->sbox : 0];
      return answer(text, static_cast<DWORD>(std::strlen(text) + 1), data, length);
    }
    case KP_HASHOID:
    case KP_SIGNATUREOID: {
      if (k->kind != KeyKind::Pair || k->pregen) return fail(NTE_BAD_KEY);
      const char* text = param == KP_SIGNATUREOID ? curve_oid_text(k->curve)
                         : k->scalar == 64        ? "1.2.643.7.1.1.2.3"
                                                  : "1.2.643.7.1.1.2.2";
      if (text == nullptr) return fail(NTE_BAD_KEY);
      return answer(text, static_cast<DWORD>(std::strlen(text) + 1), data, length);
    }
    case KP_MODE:
      return answer(&k->mode, 4, data, length);
    case KP_MIXMODE:
      if (k->kind != KeyKind::Secret) return fail(NTE_BAD_KEY);
      return answer(&k->mix, 4, data, length);
    case KP_IV:
      if (k->kind != KeyKind::Secret) return fail(NTE_BAD_KEY);
      return answer(k->iv, block_of(*k), data, length);
    case KP_MGM_TAG:
      if (k->tag_size == 0) return fail(NTE_BAD_KEY_STATE);
      if (data != nullptr && length != nullptr && *length >= 16) {
        std::memset(data, 0, 16);
        std::memcpy(data, k->tag, k->tag_size);
        *length = k->tag_size;
        return true;
      }
      return answer(k->tag, k->tag_size, data, length);
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
  auto k = find_or(keys(), key, NTE_BAD_KEY);
  if (!k) return false;
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  std::lock_guard<std::mutex> hold(k->lock);
  if (param == KP_X) {
    // Only generation: the private key is never taken from outside.
    if (k->kind != KeyKind::Pair || !k->pregen) return fail(NTE_BAD_KEY_STATE);
    if (data != nullptr) return fail(NTE_BAD_DATA);
    return make_pair(*k);
  }
  if (data == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (param == KP_CERTIFICATE) {
    if (!k->owner) return fail(NTE_BAD_KEY);
    // The certificate's own DER header gives its length (at most 64 KiB).
    size_t total = 0;
    if (data[0] == 0x30 && data[1] < 0x80) {
      total = 2 + data[1];
    } else if (data[0] == 0x30 && data[1] == 0x81) {
      total = 3 + data[2];
    } else if (data[0] == 0x30 && data[1] == 0x82) {
      total = 4 + size_t{wire::load_be16(data + 2)};
    } else {
      return fail(NTE_BAD_DATA);
    }
    ContainerContext& c = *k->owner;
    std::lock_guard<std::mutex> hold_container(c.lock);
    if (!c.logged_in) return fail(SCARD_W_WRONG_CHV);
    ContainerFile changed;
    if (const DWORD rc = load_container(c.reader, c.name, changed)) return fail(rc);
    // An empty SEQUENCE removes the certificate.
    if (total == 2)
      changed.certificate.clear();
    else
      changed.certificate.assign(data, data + total);
    if (const DWORD rc = save_container(c.reader, c.name, changed)) return fail(rc);
    c.file = std::move(changed);
    return true;
  }
  auto u32 = [data] {
    uint32_t v;
    std::memcpy(&v, data, 4);
    return v;
  };
  if (param == KP_DHOID) {
    if (k->kind != KeyKind::Pair || !k->pregen) return fail(NTE_BAD_KEY_STATE);
    char text[32] = {};
    std::memcpy(text, data, strnlen(reinterpret_cast<const char*>(data), sizeof text - 1));
    const int curve = curve_of_oid_text(text);
    if (curve < 0 || (curve <= 5 ? 32u : 64u) != k->scalar) return fail(NTE_BAD_DATA);
    k->curve = static_cast<uint32_t>(curve);
    return true;
  }
  if (k->kind != KeyKind::Secret) return fail(NTE_BAD_KEY);
  switch (param) {
    case KP_IV:
      std::memcpy(k->iv, data, block_of(*k));
      k->iv_set = true;
      k->gamma_running = k->cbc_running = false;
      return true;
    case KP_PADDING:
      return u32() == ZERO_PADDING ? true : fail(NTE_BAD_DATA);
    case KP_MIXMODE: {
      const uint32_t mix = u32();
      if (mix != CRYPT_SIMPLEMIX_MODE && (mix != CRYPT_PROMIX_MODE || !is_gost89(*k))) return fail(NTE_BAD_DATA);
      k->mix = mix;
      return true;
    }
    case KP_MODE: {
      const uint32_t mode = u32();
      const bool ok = is_gost89(*k) ? (mode == CRYPT_MODE_CBC || mode == CRYPT_MODE_ECB || mode == CRYPT_MODE_CNT ||
                                       mode == CRYPT_MODE_CFB)
                      : (k->alg == CALG_GR3412_2015_M || k->alg == CALG_GR3412_2015_K)
                          ? (mode == CRYPT_MODE_CTR || mode == CRYPT_MODE_MGM)
                          : false;
      if (!ok) return fail(NTE_BAD_DATA);
      k->mode = mode;
      k->gamma_running = k->cbc_running = false;
      return true;
    }
    case KP_ALGID: {
      const uint32_t alg = u32();
      if (!is_gost89(*k) || (alg != CALG_G28147 && alg != CALG_PRO_EXPORT)) return fail(NTE_BAD_DATA);
      k->alg = alg;
      return true;
    }
    case KP_CIPHEROID: {
      const int s = sbox_of_text(data);
      if (s < 0 || !is_gost89(*k)) return fail(NTE_BAD_DATA);
      k->sbox = static_cast<uint32_t>(s);
      return true;
    }
    case KP_AUTH_DATA: {
      // MGMAC: the tag of the data under the key and its IV (the nonce), nothing encrypted.
      if (k->mode != CRYPT_MODE_MGM || !k->iv_set) return fail(NTE_BAD_KEY_STATE);
      CSP_AUTH_DATA a;
      std::memcpy(&a, data, sizeof a);
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(a.address));
      if (bytes == nullptr && a.length) return fail(ERROR_INVALID_PARAMETER);
      const uint32_t n = block_of(*k);
      if (k->iv[0] & 0x80) return fail(NTE_BAD_DATA);
      Cipher c(*k);
      if (mgm_encrypt_once(n == 16, c.mgm_key(*k), c.mgm_mask(*k), bytes, a.length, nullptr, 0, k->iv, n, k->tag, n) !=
          0)
        return fail(NTE_FAIL);
      k->tag_size = n;
      return true;
    }
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptDuplicateKey(HCRYPTKEY key, DWORD* reserved, DWORD flags, HCRYPTKEY* copy) {
  auto k = find_or(keys(), key, NTE_BAD_KEY);
  if (!k) return false;
  if (reserved != nullptr || flags != 0 || copy == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<Key> made;
  {
    std::lock_guard<std::mutex> hold(k->lock);
    made = std::make_shared<Key>(*k);
  }
  return hand_out_key(std::move(made), copy);
}

BOOL CryptDestroyKey(HCRYPTKEY key) { return keys().remove(key) ? true : fail(NTE_BAD_KEY); }

BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length,
                  DWORD buffer_length) {
  auto k = find_or(keys(), key, NTE_BAD_KEY);
  if (!k) return false;
  std::shared_ptr<Hash> h;
  if (hash != 0 && !(h = find_or(hashes(), hash, NTE_BAD_HASH))) return false;
  if (length == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::scoped_lock hold(k->lock);
  if (k->kind != KeyKind::Secret) return fail(NTE_BAD_KEY);
  std::unique_lock<std::mutex> hash_hold;
  if (h) hash_hold = std::unique_lock<std::mutex>(h->lock);
  if (flags != 0) return crypt_list(*k, h.get(), true, flags, data, buffer_length);
  if (data == nullptr && *length) return fail(ERROR_INVALID_PARAMETER);
  if (*length > buffer_length) return fail(ERROR_MORE_DATA);
  return crypt_plain(*k, h.get(), final != 0, true, data, *length);
}

BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length) {
  auto k = find_or(keys(), key, NTE_BAD_KEY);
  if (!k) return false;
  std::shared_ptr<Hash> h;
  if (hash != 0 && !(h = find_or(hashes(), hash, NTE_BAD_HASH))) return false;
  if (length == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::scoped_lock hold(k->lock);
  if (k->kind != KeyKind::Secret) return fail(NTE_BAD_KEY);
  std::unique_lock<std::mutex> hash_hold;
  if (h) hash_hold = std::unique_lock<std::mutex>(h->lock);
  if (flags != 0) return crypt_list(*k, h.get(), false, flags, data, *length);
  if (data == nullptr && *length) return fail(ERROR_INVALID_PARAMETER);
  return crypt_plain(*k, h.get(), final != 0, false, data, *length);
}

BOOL CryptEnumProvidersA(DWORD index, DWORD* reserved, DWORD flags, DWORD* type, char* name, DWORD* length) {
  if (reserved != nullptr || flags != 0) return fail(ERROR_INVALID_PARAMETER);
  if (type == nullptr || length == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const Settings s = read_settings();
  DWORD seen = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    if ((s.providers >> i & 1) == 0) continue;
    if (seen++ != index) continue;
    *type = kProviders[i].type;
    const char* text = kProviders[i].name;
    return answer(text, static_cast<DWORD>(std::strlen(text) + 1), reinterpret_cast<BYTE*>(name), length);
  }
  return fail(ERROR_NO_MORE_ITEMS);
}

BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD spec, HCRYPTKEY* out) {
  auto p = find_or(providers(), prov, ERROR_INVALID_HANDLE);
  if (!p) return false;
  if (out == nullptr) return fail(ERROR_INVALID_PARAMETER);
  *out = 0;
  if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return fail(NTE_BAD_KEY);
  if (!p->container) return fail(NTE_BAD_KEYSET);
  ContainerContext& c = *p->container;
  std::lock_guard<std::mutex> hold(c.lock);
  // The file may have changed under another context of the same container.
  ContainerFile current;
  if (const DWORD rc = load_container(c.reader, c.name, current)) return fail(rc);
  c.file = std::move(current);
  if (c.file.key_spec != spec) return fail(NTE_NO_KEY);
  if (c.logged_in && (!c.opened || c.opened_from != c.file.pkcs8)) {
    // Opening the envelope runs the PIN's key derivation: done once per envelope, not per signature.
    GPKeyHandle* opened = nullptr;
    if (const DWORD rc = open_pair(c.file, c.pin, &opened)) {
      // The PIN no longer opens the pair (changed elsewhere): the login is gone.
      c.clear_pin();
      return fail(rc);
    }
    c.opened.reset(opened, destroy_pair);
    c.opened_from = c.file.pkcs8;
  }
  return hand_out_key(user_key(p->container, c.logged_in ? c.opened : nullptr), out);
}

BOOL CryptSignHashA(HCRYPTHASH hash, DWORD spec, const char* description, DWORD flags, BYTE* signature, DWORD* length) {
  (void)description;
  auto h = find_or(hashes(), hash, NTE_BAD_HASH);
  if (!h) return false;
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  if (length == nullptr) return fail(ERROR_INVALID_PARAMETER);
  auto p = find_or(providers(), h->prov, NTE_BAD_HASH);
  if (!p) return false;
  if (!p->container) return fail(NTE_NO_KEY);
  HCRYPTKEY user = 0;
  if (!CryptGetUserKey(h->prov, spec, &user)) return false;
  auto k = keys().find(user);
  keys().remove(user);
  if (!k) return fail(NTE_NO_KEY);
  if (!k->sealed) return fail(SCARD_W_WRONG_CHV);
  const DWORD size = static_cast<DWORD>(2 * k->scalar);
  if (signature == nullptr) {
    *length = size;
    return true;
  }
  if (*length < size) {
    *length = size;
    return fail(ERROR_MORE_DATA);
  }
  uint8_t value[64];
  uint32_t value_length = 0;
  {
    std::lock_guard<std::mutex> hold(h->lock);
    if (h->alg == CALG_KEY_MATERIAL || h->alg == CALG_G28147_IMIT) return fail(NTE_BAD_ALGID);
    h->finish();
    value_length = h->size;
    std::memcpy(value, h->value, value_length);
  }
  if (value_length != k->scalar) return fail(NTE_BAD_HASH);
  uint32_t n = *length;
  if (const DWORD rc = sign_value(k->sealed.get(), value, value_length, signature, &n)) return fail(rc);
  *length = n;
  return true;
}

BOOL CryptVerifySignatureA(HCRYPTHASH hash, const BYTE* signature, DWORD length, HCRYPTKEY key, const char* description,
                           DWORD flags) {
  (void)description;
  auto h = find_or(hashes(), hash, NTE_BAD_HASH);
  if (!h) return false;
  auto k = find_or(keys(), key, NTE_BAD_KEY);
  if (!k) return false;
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  if (signature == nullptr) return fail(ERROR_INVALID_PARAMETER);
  uint8_t q[128];
  uint32_t q_length = 0, curve = 0;
  {
    std::lock_guard<std::mutex> hold(k->lock);
    if (k->kind != KeyKind::Pair || k->pregen || !verify_curve(k->curve)) return fail(NTE_BAD_KEY);
    q_length = 2 * k->scalar;
    curve = k->curve;
    std::memcpy(q, k->q, q_length);
  }
  uint8_t value[64];
  uint32_t value_length = 0;
  {
    std::lock_guard<std::mutex> hold(h->lock);
    if (h->alg == CALG_KEY_MATERIAL || h->alg == CALG_G28147_IMIT) return fail(NTE_BAD_ALGID);
    h->finish();
    value_length = h->size;
    std::memcpy(value, h->value, value_length);
  }
  if (value_length * 2 != q_length) return fail(NTE_BAD_HASH);
  if (const DWORD rc = verify_value(curve, q, q_length, value, value_length, signature, length)) return fail(rc);
  return true;
}

}  // extern "C"
