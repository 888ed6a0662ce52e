// The algorithms. Keys are the open's parameter bytes: the cipher key followed by its salt or nonce (4 bytes for
// CTR, GCM and ChaCha20-Poly1305, 3 for CCM), or the MAC key. Each instance keeps one OpenSSL context set per
// processor slot, each behind its own lock, so that AH calls (which name no processor) stay safe as well. A slot's
// contexts are made on its first use in each direction: an SA that carries no traffic, or traffic on one processor
// one way, holds none or one (about 1.2 KiB each) instead of two per processor, and no slot of an unused processor.
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <kernel/kapi.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <wire/bytes.h>

#include "intlcrypt.h"

namespace intlcrypt {

namespace {

enum class Kind { cbc, ctr, gcm, ccm, chacha, hmac };

struct Alg {
  uint32_t id, type, mode;
  const char* name;
  Kind kind;
  uint32_t iv;      // bytes of IV on the wire
  uint32_t block;   // cipher block (padding)
  uint32_t salt;    // bytes after the key
  const char* evp;  // cipher by key length (%d bits), or the digest
  uint32_t key_lengths[3];
};

// Numbers from the shared algorithm vocabulary: type (Id), usage class (Type), mode.
constexpr Alg kAlgs[] = {
    {0x2F, ZP_TYPE_CIPHER, 2, "AES-CBC", Kind::cbc, 16, 16, 0, "AES-%d-CBC", {16, 24, 32}},
    {0x2F, ZP_TYPE_CIPHER, 3, "AES-CTR", Kind::ctr, 8, 1, 4, "AES-%d-CTR", {16, 24, 32}},
    {0x2F, ZP_TYPE_AEAD, 4, "AES-GCM", Kind::gcm, 8, 1, 4, "AES-%d-GCM", {16, 24, 32}},
    {0x2F, ZP_TYPE_AEAD, 5, "AES-CCM", Kind::ccm, 8, 1, 3, "AES-%d-CCM", {16, 24, 32}},
    {0xF0, ZP_TYPE_AEAD, 8, "Chacha20-Poly1305", Kind::chacha, 8, 1, 4, "ChaCha20-Poly1305", {32, 0, 0}},
    {0x03, ZP_TYPE_CIPHER, 2, "3DES-CBC", Kind::cbc, 8, 8, 0, "DES-EDE3-CBC", {24, 0, 0}},
    {0x14, ZP_TYPE_MAC, 7, "SHA1-HMAC", Kind::hmac, 0, 0, 0, "SHA1", {0, 0, 0}},
    {0x50, ZP_TYPE_MAC, 7, "SHA2.256-HMAC", Kind::hmac, 0, 0, 0, "SHA2-256", {0, 0, 0}},
    {0x51, ZP_TYPE_MAC, 7, "SHA2.384-HMAC", Kind::hmac, 0, 0, 0, "SHA2-384", {0, 0, 0}},
    {0x52, ZP_TYPE_MAC, 7, "SHA2.512-HMAC", Kind::hmac, 0, 0, 0, "SHA2-512", {0, 0, 0}},
};
constexpr size_t kAlgCount = sizeof kAlgs / sizeof kAlgs[0];

struct Slot {
  std::mutex mu;
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  // CBC IVs: a counter enciphered under a random key of the instance, unpredictable without a call to the
  // generator per packet.
  EVP_CIPHER_CTX* ivgen = nullptr;
  uint64_t iv_count = 0;
};

struct State {
  const Alg* alg;
  uint8_t salt[4];
  uint32_t key_len;
  uint8_t* key;        // the slots' contexts are keyed on first use (CCM takes its key again with each nonce)
  uint8_t iv_key[16];  // CBC: the key of the slots' IV generators
  EVP_CIPHER* cipher;  // fetched once at the open
  EVP_MAC* mac;        // HMAC
  uint32_t slot_count;
  // One slot per processor, each made on its first use: an idle SA holds only the pointers.
  std::atomic<Slot*>* slots;
  // The counter modes' next IV, shared by the slots: an IV must never repeat under the key, and the sequence
  // number cannot give that (an SA without sequence numbers counts past 2^32 and sends only the low half, and an
  // encryption-only ESN SA has nowhere to show the high half).
  std::atomic<uint64_t> next_iv;
};

std::atomic<uint32_t> g_open{0};
std::atomic<uint32_t> g_contexts{0};

// A slot's context made (counted) and freed (no longer counted).
template <typename T>
T* counted(T* made) {
  if (made) g_contexts.fetch_add(1);
  return made;
}
void drop_context(EVP_CIPHER_CTX*& x) {
  if (!x) return;
  EVP_CIPHER_CTX_free(x);
  x = nullptr;
  g_contexts.fetch_sub(1);
}
void drop_context(EVP_MAC_CTX*& x) {
  if (!x) return;
  EVP_MAC_CTX_free(x);
  x = nullptr;
  g_contexts.fetch_sub(1);
}

const Alg* alg_of(const ZPAlgInstance* ctx) {
  for (const Alg& a : kAlgs)
    if (a.id == ctx->Alg.Id && a.type == ctx->Alg.Type && a.mode == ctx->Alg.Mode) return &a;
  return nullptr;
}

State* state_of(const ZPAlgInstance* ctx) {
  return ctx ? reinterpret_cast<State*>(static_cast<uintptr_t>(ctx->State)) : nullptr;
}

void free_state(State* st) {
  if (!st) return;
  for (uint32_t i = 0; i < st->slot_count; ++i) {
    Slot* slot = st->slots[i].load();
    if (!slot) continue;
    drop_context(slot->enc);
    drop_context(slot->dec);
    drop_context(slot->mac);
    drop_context(slot->ivgen);
    delete slot;
  }
  delete[] st->slots;
  if (st->key) {
    OPENSSL_cleanse(st->key, st->key_len);
    delete[] st->key;
  }
  EVP_CIPHER_free(st->cipher);
  EVP_MAC_free(st->mac);
  OPENSSL_cleanse(st, sizeof *st);
  delete st;
}

EVP_CIPHER* fetch_cipher(const Alg& a, uint32_t key_len) {
  std::string name = a.evp;
  if (const size_t at = name.find("%d"); at != std::string::npos) name.replace(at, 2, std::to_string(key_len * 8));
  return EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
}

bool setup_ivgen(const State* st, Slot& s) {
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  if (!aes) return false;
  s.ivgen = counted(EVP_CIPHER_CTX_new());
  const bool ok = s.ivgen && EVP_CipherInit_ex2(s.ivgen, aes, st->iv_key, nullptr, 1, nullptr) == 1;
  EVP_CIPHER_free(aes);
  if (ok) EVP_CIPHER_CTX_set_padding(s.ivgen, 0);
  return ok;
}

// The slot's MAC context, made on its first use (slot lock held); null when it cannot be made.
EVP_MAC_CTX* slot_mac(const State* st, Slot& s) {
  if (s.mac) return s.mac;
  EVP_MAC_CTX* mac = counted(EVP_MAC_CTX_new(st->mac));
  if (!mac) return nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(st->alg->evp), 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(mac, st->key, st->key_len, params) != 1) {
    drop_context(mac);
    return nullptr;
  }
  s.mac = mac;
  return mac;
}

// The slot's cipher context of one direction, made on its first use (slot lock held); null when it cannot be made.
EVP_CIPHER_CTX* slot_cipher(const State* st, Slot& s, bool enc) {
  EVP_CIPHER_CTX*& x = enc ? s.enc : s.dec;
  if (x) return x;
  if (enc && st->alg->kind == Kind::cbc && !s.ivgen && !setup_ivgen(st, s)) return nullptr;
  EVP_CIPHER_CTX* made = counted(EVP_CIPHER_CTX_new());
  if (!made) return nullptr;
  // CCM takes its key again with each nonce (after the tag and length settings).
  const uint8_t* key = st->alg->kind == Kind::ccm ? nullptr : st->key;
  if (EVP_CipherInit_ex2(made, st->cipher, key, nullptr, enc ? 1 : 0, nullptr) != 1) {
    drop_context(made);
    return nullptr;
  }
  if (st->alg->kind == Kind::cbc) EVP_CIPHER_CTX_set_padding(made, 0);
  if (st->alg->kind == Kind::gcm || st->alg->kind == Kind::chacha) {
    // The nonce length never changes under one key: set once here, not per packet (a parameter lookup by name).
    size_t ivlen = st->alg->salt + st->alg->iv;
    const OSSL_PARAM p[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivlen),
                            OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_set_params(made, p) != 1) {
      drop_context(made);
      return nullptr;
    }
  }
  x = made;
  return x;
}

int32_t op_open(uint64_t, ZPAlgInstance* ctx, const ZPKeyDescriptor* params, uint32_t open_flags) {
  if (!ctx) return ZP_ERR_INVALID_HANDLE;
  const Alg* a = alg_of(ctx);
  const uint8_t* data = params ? zpm_param_bytes(*params) : nullptr;
  if (!a || !data) return ZP_ERR_BAD_PARAMETERS;
  const uint32_t total = params->Length;
  if (total < a->salt) return ZP_ERR_BAD_PARAMETERS;
  const uint32_t key_len = total - a->salt;
  if (a->kind == Kind::hmac) {
    if (key_len == 0 || key_len > 1024) return ZP_ERR_BAD_PARAMETERS;
  } else if (std::find(std::begin(a->key_lengths), std::end(a->key_lengths), key_len) == std::end(a->key_lengths) ||
             key_len == 0) {
    return ZP_ERR_BAD_PARAMETERS;
  }
  auto* st = new (std::nothrow) State{};
  if (!st) return ZP_ERR_NO_MEMORY;
  st->alg = a;
  st->key_len = key_len;
  std::memcpy(st->salt, data + key_len, a->salt);
  st->key = new (std::nothrow) uint8_t[key_len];
  if (!st->key) {
    free_state(st);
    return ZP_ERR_NO_MEMORY;
  }
  std::memcpy(st->key, data, key_len);
  const bool multicore = (open_flags & kZpmMulticore) && (ctx->Alg.Flags & kZpmMulticore);
  st->slot_count = multicore ? std::clamp<uint32_t>(kapi::active_processors(), 1, 256) : 1;
  st->slots = new (std::nothrow) std::atomic<Slot*>[st->slot_count] {};
  if (!st->slots) {
    st->slot_count = 0;
    free_state(st);
    return ZP_ERR_NO_MEMORY;
  }
  if (a->kind == Kind::hmac)
    st->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  else
    st->cipher = fetch_cipher(*a, key_len);
  // A context made and dropped at once proves the key and the algorithm now rather than at the first packet; no
  // slot exists until a packet needs it.
  Slot first;
  const bool ok = a->kind == Kind::hmac
                      ? st->mac != nullptr && slot_mac(st, first) != nullptr
                      : st->cipher != nullptr &&
                            (a->kind != Kind::cbc || RAND_bytes(st->iv_key, sizeof st->iv_key) == 1) &&
                            slot_cipher(st, first, false) != nullptr;
  drop_context(first.mac);
  drop_context(first.dec);
  if (!ok) {
    free_state(st);
    return ZP_ERR_INTERNAL;
  }
  ctx->State = reinterpret_cast<uintptr_t>(st);
  g_open.fetch_add(1);
  return ZP_OK;
}

int32_t op_close(ZPAlgInstance* ctx) {
  if (!ctx) return ZP_ERR_INVALID_HANDLE;
  State* st = state_of(ctx);
  if (!st) return ZP_ERR_INVALID_HANDLE;
  free_state(st);
  ctx->State = 0;
  g_open.fetch_sub(1);
  return ZP_OK;
}

int32_t op_aux(ZPAlgInstance*, void*) { return ZP_ERR_NOT_SUPPORTED; }

// The processor's slot, made on its first use; null when memory is short.
Slot* slot_for(State* st, uint32_t cpu) {
  std::atomic<Slot*>& at = st->slots[cpu % st->slot_count];
  Slot* slot = at.load(std::memory_order_acquire);
  if (slot) return slot;
  Slot* made = new (std::nothrow) Slot{};
  if (!made) return nullptr;
  if (at.compare_exchange_strong(slot, made, std::memory_order_acq_rel)) return made;
  delete made;
  return slot;
}
uint32_t current_cpu() {
  const int c = sched_getcpu();
  return c < 0 ? 0 : uint32_t(c);
}

// Integrity, AH form: (ctx, data, length, where the ICV goes or null, &ICV length, received ICV or null).
int32_t mac_forward(ZPAlgInstance* ctx, const void* a, uint32_t len, void* out, uint32_t* icv_len, const void* recv) {
  State* st = state_of(ctx);
  if (!st || st->alg->kind != Kind::hmac) return ZP_ERR_INVALID_HANDLE;
  if (!a || !icv_len || (!out && !recv)) return ZP_ERR_BAD_PARAMETERS;
  uint8_t full[EVP_MAX_MD_SIZE];
  size_t full_len = 0;
  {
    Slot* slot = slot_for(st, current_cpu());
    if (!slot) return ZP_ERR_NO_MEMORY;
    Slot& s = *slot;
    std::lock_guard<std::mutex> lock(s.mu);
    EVP_MAC_CTX* mac = slot_mac(st, s);
    if (!mac) return ZP_ERR_NO_MEMORY;
    if (EVP_MAC_init(mac, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac, static_cast<const uint8_t*>(a), len) != 1 ||
        EVP_MAC_final(mac, full, &full_len, sizeof full) != 1)
      return ZP_ERR_INTERNAL;
  }
  if (*icv_len == 0 || *icv_len > full_len) return ZP_ERR_BAD_PARAMETERS;
  if (out) {
    std::memcpy(out, full, *icv_len);
    return ZP_OK;
  }
  return CRYPTO_memcmp(full, recv, *icv_len) == 0 ? ZP_OK : ZP_ERR_NOT_EQUAL;
}

struct EspCall {
  uint8_t* start;
  uint32_t length;
  uint8_t* icv;
  uint32_t icv_len;
  uint32_t cpu;
  bool esn_at_icv;
  uint32_t aad_len;
  uint8_t* iv;
  uint8_t* data;
  uint32_t data_len;
};

int32_t esp_parse(const State* st, const ZpmEspSpan* span, const uint32_t* ctrl, bool need_icv, EspCall& c) {
  if (!span || !ctrl || !span->Start) return ZP_ERR_BAD_PARAMETERS;
  const uint32_t head = (*ctrl >> 16) & 0xFF;
  c.start = span->Start;
  c.length = span->Length;
  c.cpu = *ctrl & 0xFF;
  // The tail: bytes at the end of the span that are MACed but neither encrypted nor payload (the ESN high half).
  const uint32_t tail = (*ctrl >> 12) & 0xF;
  c.esn_at_icv = tail == 4;
  c.icv_len = need_icv ? ((*ctrl >> 8) & 0xF) * 4 : 0;
  c.icv = need_icv ? span->Icv : nullptr;
  if (need_icv && (!c.icv || c.icv_len == 0)) return ZP_ERR_BAD_PARAMETERS;
  if (tail != 0 && !c.esn_at_icv) return ZP_ERR_BAD_PARAMETERS;
  if (head < st->alg->iv + 8 || uint64_t(head) + tail > c.length) return ZP_ERR_BAD_PARAMETERS;
  c.aad_len = head - st->alg->iv;
  if (c.aad_len != 8 && c.aad_len != 12) return ZP_ERR_BAD_PARAMETERS;
  c.iv = c.start + c.aad_len;
  c.data = c.start + head;
  c.data_len = c.length - head - tail;
  if (st->alg->block > 1 && c.data_len % st->alg->block) return ZP_ERR_BAD_PARAMETERS;
  return ZP_OK;
}

// The counter modes' IVs stop well before the counter could wrap and meet an IV used before.
constexpr uint64_t kIvLimit = uint64_t(1) << 63;

// A fresh IV on send (under the slot's lock): for CBC the slot's counter enciphered; for the counter modes the
// instance's own counter, unique under its key whatever the sequence numbers do.
bool make_iv(State* st, Slot& slot, uint32_t slot_index, const EspCall& c) {
  if (st->alg->kind == Kind::cbc) {
    uint8_t block[16] = {};
    const uint64_t n = ++slot.iv_count;
    std::memcpy(block, &slot_index, 4);
    std::memcpy(block + 8, &n, 8);
    uint8_t out[16];
    int len = 0;
    if (EVP_EncryptUpdate(slot.ivgen, out, &len, block, 16) != 1 || len != 16) return false;
    std::memcpy(c.iv, out, st->alg->iv);
    return true;
  }
  const uint64_t n = st->next_iv.fetch_add(1, std::memory_order_relaxed);
  if (n >= kIvLimit) return false;
  wire::store_be32(c.iv, uint32_t(n >> 32));
  wire::store_be32(c.iv + 4, uint32_t(n));
  return true;
}

// The cipher's nonce or first counter block: salt then the IV (CTR adds the block counter 1).
size_t nonce_of(const State* st, const EspCall& c, uint8_t* nonce) {
  std::memcpy(nonce, st->salt, st->alg->salt);
  std::memcpy(nonce + st->alg->salt, c.iv, st->alg->iv);
  size_t n = st->alg->salt + st->alg->iv;
  if (st->alg->kind == Kind::ctr) {
    const uint8_t one[4] = {0, 0, 0, 1};
    std::memcpy(nonce + n, one, 4);
    n += 4;
  }
  if (st->alg->kind == Kind::cbc) {
    std::memcpy(nonce, c.iv, st->alg->iv);
    n = st->alg->iv;
  }
  return n;
}

int32_t run_cipher(State* st, EVP_CIPHER_CTX* x, bool enc, const EspCall& c, bool aead) {
  uint8_t nonce[32];
  const size_t n = nonce_of(st, c, nonce);
  int len = 0;
  const Kind k = st->alg->kind;
  if (aead) {
    if (k == Kind::ccm) {
      // CCM takes the nonce and tag lengths anew before each key setting.
      size_t ivlen = n;
      size_t taglen = c.icv_len;
      const OSSL_PARAM p[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivlen),
                              enc ? OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, taglen)
                                  : OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, c.icv, taglen),
                              OSSL_PARAM_construct_end()};
      if (EVP_CIPHER_CTX_set_params(x, p) != 1) return ZP_ERR_BAD_PARAMETERS;
    } else if (n != size_t(st->alg->salt + st->alg->iv)) {
      return ZP_ERR_BAD_PARAMETERS;  // the context was made for this length (slot_cipher)
    }
    if (k == Kind::ccm) {
      if (EVP_CipherInit_ex2(x, nullptr, st->key, nonce, enc, nullptr) != 1) return ZP_ERR_INTERNAL;
      if (EVP_CipherUpdate(x, nullptr, &len, nullptr, int(c.data_len)) != 1) return ZP_ERR_INTERNAL;
    } else if (EVP_CipherInit_ex2(x, nullptr, nullptr, nonce, enc, nullptr) != 1) {
      return ZP_ERR_INTERNAL;
    }
    if (EVP_CipherUpdate(x, nullptr, &len, c.start, int(c.aad_len)) != 1) return ZP_ERR_INTERNAL;
    if (!enc && k != Kind::ccm) {
      OSSL_PARAM t[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, c.icv, c.icv_len),
                         OSSL_PARAM_construct_end()};
      if (EVP_CIPHER_CTX_set_params(x, t) != 1) return ZP_ERR_BAD_PARAMETERS;
    }
  } else if (EVP_CipherInit_ex2(x, nullptr, nullptr, nonce, enc, nullptr) != 1) {
    return ZP_ERR_INTERNAL;
  }
  if (c.data_len && EVP_CipherUpdate(x, c.data, &len, c.data, int(c.data_len)) != 1) {
    // CCM reports a tag mismatch here.
    return aead && !enc ? ZP_ERR_NOT_EQUAL : ZP_ERR_INTERNAL;
  }
  int fin = 0;
  uint8_t tail[32];
  if (k != Kind::ccm || !c.data_len) {
    if (EVP_CipherFinal_ex(x, tail, &fin) != 1) return aead && !enc ? ZP_ERR_NOT_EQUAL : ZP_ERR_INTERNAL;
  }
  if (aead && enc) {
    OSSL_PARAM t[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, c.icv, c.icv_len),
                       OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_get_params(x, t) != 1) return ZP_ERR_INTERNAL;
  }
  return ZP_OK;
}

bool aead_kind(Kind k) { return k == Kind::gcm || k == Kind::ccm || k == Kind::chacha; }

// The partner's ICV over the span, with the ESN high half standing at the ICV position when the word says so.
int32_t partner_icv(ZPAlgInstance* partner, const EspCall& c, uint8_t* out, const uint8_t* recv) {
  if (!partner || !partner->Ops.Forward) return ZP_ERR_BAD_PARAMETERS;
  // The span ends with its tail: the high half standing where the ICV goes on the wire (the received ICV is aside).
  uint32_t icv_len = c.icv_len;
  auto fn = reinterpret_cast<ZpmTransformFn>(static_cast<uintptr_t>(partner->Ops.Forward));
  return fn(partner, c.start, c.length, out, &icv_len, recv);
}

int32_t esp_forward(ZPAlgInstance* ctx, const void* a, uint32_t kind, void* partner_ptr, uint32_t* ctrl, const void*) {
  State* st = state_of(ctx);
  if (!st || st->alg->kind == Kind::hmac) return ZP_ERR_INVALID_HANDLE;
  const auto* span = static_cast<const ZpmEspSpan*>(a);
  auto* partner = static_cast<ZPAlgInstance*>(partner_ptr);
  const bool aead = aead_kind(st->alg->kind);
  if ((kind == kZpmEspCombined) != aead ||
      (kind != kZpmEspEncrypt && kind != kZpmEspCombined && kind != kZpmEspWithMac))
    return ZP_ERR_BAD_PARAMETERS;
  EspCall c{};
  int32_t rc = esp_parse(st, span, ctrl, kind != kZpmEspEncrypt, c);
  if (rc != ZP_OK) return rc;
  {
    Slot* slot = slot_for(st, c.cpu);
    if (!slot) return ZP_ERR_NO_MEMORY;
    Slot& s = *slot;
    std::lock_guard<std::mutex> lock(s.mu);
    EVP_CIPHER_CTX* x = slot_cipher(st, s, true);
    if (!x) return ZP_ERR_NO_MEMORY;
    if (!make_iv(st, s, c.cpu % st->slot_count, c)) return ZP_ERR_INTERNAL;
    rc = run_cipher(st, x, true, c, aead);
  }
  if (rc != ZP_OK || kind != kZpmEspWithMac) return rc;
  uint8_t icv[64];
  if (c.icv_len > sizeof icv) return ZP_ERR_BAD_PARAMETERS;
  rc = partner_icv(partner, c, icv, nullptr);
  if (rc == ZP_OK) std::memcpy(c.icv, icv, c.icv_len);
  return rc;
}

int32_t esp_backward(ZPAlgInstance* ctx, const void* a, uint32_t kind, void* partner_ptr, uint32_t* ctrl, const void*) {
  State* st = state_of(ctx);
  if (!st || st->alg->kind == Kind::hmac) return ZP_ERR_INVALID_HANDLE;
  if (kind != kZpmEspCombined) return ZP_ERR_BAD_PARAMETERS;
  const auto* span = static_cast<const ZpmEspSpan*>(a);
  auto* partner = static_cast<ZPAlgInstance*>(partner_ptr);
  const bool aead = aead_kind(st->alg->kind);
  EspCall c{};
  int32_t rc = esp_parse(st, span, ctrl, aead || partner, c);
  if (rc != ZP_OK) return rc;
  if (partner) {
    rc = partner_icv(partner, c, nullptr, c.icv);
    if (rc != ZP_OK) return rc;
  }
  Slot* slot = slot_for(st, c.cpu);
  if (!slot) return ZP_ERR_NO_MEMORY;
  Slot& s = *slot;
  std::lock_guard<std::mutex> lock(s.mu);
  EVP_CIPHER_CTX* x = slot_cipher(st, s, false);
  if (!x) return ZP_ERR_NO_MEMORY;
  return run_cipher(st, x, false, c, aead);
}

int32_t mac_backward(ZPAlgInstance*, const void*, uint32_t, void*, uint32_t*, const void*) {
  return ZP_ERR_NOT_SUPPORTED;
}

void provider_ref(ZpmProvider*) {}
ZpmProvider g_provider{.AddRef = provider_ref, .Release = provider_ref};

AlgEntry g_entries[kAlgCount];
const uintptr_t kTableEntries[] = {
    reinterpret_cast<uintptr_t>(&op_open),      reinterpret_cast<uintptr_t>(&op_aux),
    reinterpret_cast<uintptr_t>(&op_close),     reinterpret_cast<uintptr_t>(&esp_forward),
    reinterpret_cast<uintptr_t>(&esp_backward), reinterpret_cast<uintptr_t>(&mac_forward),
    reinterpret_cast<uintptr_t>(&mac_backward), reinterpret_cast<uintptr_t>(&g_provider),
    reinterpret_cast<uintptr_t>(&provider_ref)};
const ZpmModuleTable kTable = {"intlcrypt", kTableEntries, sizeof kTableEntries / sizeof kTableEntries[0]};

bool build_entries() {
  for (size_t i = 0; i < kAlgCount; ++i) {
    const Alg& a = kAlgs[i];
    AlgEntry& e = g_entries[i];
    e.record = ZPAlgRecord{};
    e.record.Id = a.id;
    e.record.Type = a.type;
    e.record.Mode = a.mode;
    e.record.IvLength = a.iv;
    e.record.ExtraKeyLength = a.salt;
    std::strncpy(e.record.Name, a.name, sizeof e.record.Name - 1);
    e.record.Flags = ZP_ALG_KERNEL | ZP_ALG_ACTIVE | ZP_ALG_MULTICORE | ZP_ALG_DRIVER_OWNED;
    const bool mac = a.kind == Kind::hmac;
    e.ops.Open = reinterpret_cast<uintptr_t>(&op_open);
    e.ops.Param = reinterpret_cast<uintptr_t>(&op_aux);
    e.ops.Close = reinterpret_cast<uintptr_t>(&op_close);
    e.ops.Forward = mac ? reinterpret_cast<uintptr_t>(&mac_forward) : reinterpret_cast<uintptr_t>(&esp_forward);
    e.ops.Backward = mac ? reinterpret_cast<uintptr_t>(&mac_backward) : reinterpret_cast<uintptr_t>(&esp_backward);
    e.ops.Owner = reinterpret_cast<uintptr_t>(&g_provider);
  }
  return true;
}
const bool g_built = build_entries();

}  // namespace

size_t alg_count() { return kAlgCount; }
const AlgEntry& alg_at(size_t i) {
  (void)g_built;
  return g_entries[i < kAlgCount ? i : 0];
}
const ZpmModuleTable& module_table() { return kTable; }
uint32_t open_instances() { return g_open.load(); }
uint32_t open_contexts() { return g_contexts.load(); }

}  // namespace intlcrypt
