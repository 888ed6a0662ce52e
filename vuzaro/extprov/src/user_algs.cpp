// The user-level algorithms: the 28147-89 counter-mode message cipher, HMAC and PRF, and key agreement.
#include <atomic>
#include <cstring>
#include <new>

#include "internal.h"

namespace extprov {

namespace {

// Per-instance state of the message cipher, owned by ZPAlgInstance::State from a successful
// cipher_open until cipher_close deletes it.
struct CipherState {
  // Value written as the IV of the next encrypted message. It starts at 0 on open and decryption
  // does not touch it, since the IV is then read from the message.
  uint64_t counter;
  Entry* entry;
  HCRYPTKEY key;
};

// Keyed hash kept between calls: mac_transform feeds and reads it, cipher_run borrows it for
// combined encryption, and mac_open can refill the same object when reopening.
struct MacState {
  ALG_ID hash_alg;
  uint32_t hash_flags;
  Entry* entry;
  HCRYPTKEY key;
  // Count of failed comparisons, raised atomically by mac_failure and held against the record's
  // UseLimit. It does not move while that limit is 0.
  uint32_t failures;
  // Created from `key`, so a new key needs a new hash; mac_open replaces the two together.
  HCRYPTHASH hash;
};

struct DhState {
  // Copied from the Entry and not released by dh_close.
  HCRYPTPROV prov;
  // Zero until the first form of dh_genkey makes the key pair. Export and agreement are refused
  // while it is zero.
  HCRYPTKEY own;
  ALG_ID alg;
  uint32_t mode;  // 0x8000 standard, 0 VKO
};

// The word is copied with memcpy, so the caller's pointer needs no alignment. A null pointer gives
// 0, which means offset 0, and parts_of then refuses the message because there is no room for the
// 8-byte IV.
uint32_t get_control(void* control) {
  uint32_t c = 0;
  if (control) std::memcpy(&c, control, 4);
  return c;
}

// Describes the caller's memory without copying it, so the provider works in place and the buffer
// must stay valid through the call.
CSP_BUFFER element(uint8_t* data, uint32_t length) { return CSP_BUFFER{length, 0, reinterpret_cast<uintptr_t>(data)}; }

// The message's parts by the control word: element 0 holds the header, the IV just before `offset`, then the text;
// `tail` bytes at its end are not encrypted.
struct Parts {
  uint8_t* message;
  uint32_t length, offset, tail;
  uint8_t* icv;
  uint32_t icv_length;
};

// Splits the control word and checks the result before a pointer is formed from it. With control
// 0x000D1000 and a length of 64, offset is 13 and tail is 1: the IV is bytes 5 to 12, the text
// bytes 13 to 62, and byte 63 stays clear.
bool parts_of(const ZPBuffer* list, uint32_t count, uint32_t control, uint32_t iv_length, bool with_icv, Parts& p) {
  if (list == nullptr || count < (with_icv ? 2u : 1u)) return false;
  p.message = reinterpret_cast<uint8_t*>(list[0].Address);
  p.length = list[0].Length;
  p.offset = control >> 16 & 0xFF;
  p.tail = control >> 12 & 0xF;
  p.icv = with_icv ? reinterpret_cast<uint8_t*>(list[1].Address) : nullptr;
  p.icv_length = with_icv ? list[1].Length : 0;
  // The order matters: offset is known not to exceed length before the unsigned subtraction, which
  // would otherwise wrap and let an oversized tail through. An offset below iv_length would put
  // the IV before the start of the message.
  if (p.message == nullptr || p.offset < iv_length || p.offset > p.length || p.tail > p.length - p.offset) return false;
  return !with_icv || (p.icv != nullptr && p.icv_length > 0);
}

}  // namespace

// ---- Cipher CTR (row 3) ----

namespace {

// Sets the block mode, then the mixing mode, on a freshly made key according to the algorithm
// record. On failure the key is left to the caller, and cipher_open destroys it.
int32_t tune_cipher_key(HCRYPTKEY key, const ZPAlgRecord& a) {
  DWORD mode;
  if (a.Mode == 3)
    mode = a.Type == 64 || a.Type == 65 ? CRYPT_MODE_CNT : CRYPT_MODE_CTR;
  else if (a.Mode == 6 || a.Mode == 22)
    mode = CRYPT_MODE_MGM;
  else {
    log(0, "tune_cipher_key: invalid pAlgInfo->Mode: %x", a.Mode);
    return ZP_ERR_INTERNAL;
  }
  // The 28147-89 row takes the counter mode of its own cipher.
  if (a.Id == 64 && a.Type == 1) mode = CRYPT_MODE_CNT;
  if (!CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0)) {
    log(0, "tune_cipher_key: CPSetKeyParam(KP_MODE=%x) failed, error 0x%x", mode, GetLastError());
    return ZP_ERR_INTERNAL;
  }
  if (a.Type == 64 || a.Type == 65 || a.Id == 64) {
    const DWORD mix = CRYPT_SIMPLEMIX_MODE;
    if (!CryptSetKeyParam(key, KP_MIXMODE, reinterpret_cast<const BYTE*>(&mix), 0)) {
      log(0, "tune_cipher_key: CPSetKeyParam(KP_MIXMODE=CRYPT_SIMPLEMIX_MODE) failed, error 0x%x", GetLastError());
      return ZP_ERR_INTERNAL;
    }
  }
  return ZP_OK;
}

}  // namespace

// Builds the key from keys[0] as its Type asks, then tunes it. State is stored at the very end, so
// a failed open leaves the instance's State as it was and frees both the key and the new object.
int32_t cipher_open(void* provider, ZPAlgInstance* instance, ZPKeyDescriptor* keys, uint32_t) {
  Entry* e = entry_of(provider);
  if (e == nullptr || instance == nullptr || keys == nullptr) return ZP_ERR_BAD_PARAMETERS;
  auto* s = new (std::nothrow) CipherState{0, e, 0};
  if (s == nullptr) return ZP_ERR_NO_MEMORY;
  ZPKeyDescriptor& k = keys[0];
  int32_t r = ZP_OK;
  if (k.Type == ZPA_BLOB) {
    if (k.Value == 0 ||
        (r = import_cluster_blob(*e, reinterpret_cast<const uint8_t*>(k.Value), k.Length, &s->key)) != ZP_OK)
      log(0, "gost_cipher_open: import_cluster_keyblob failed");
    // A null blob pointer short-circuits the test above before r is assigned, so r would still be
    // ZP_OK here and must be turned into an error.
    if (r == ZP_OK && k.Value == 0) r = ZP_ERR_INTERNAL;
  } else if (k.Type == ZPA_DATA) {
    s->key =
        k.Value ? create_key(*e, CALG_GR3411_2012_256, CALG_G28147, reinterpret_cast<const uint8_t*>(k.Value), k.Length)
                : 0;
    if (!s->key) r = ZP_ERR_INTERNAL;
  } else if (k.Type == ZPA_HCRYPTKEYMAT) {
    if ((r = derive_from_keymat(*e, k, CALG_G28147, CRYPT_EXPORTABLE, &s->key)) != ZP_OK) {
      log(0, "gost_cipher_open: vadi_derive_key_from_keymat failed, status %x", r);
      // The status from derivation is logged and then replaced, so the caller sees
      // ZP_ERR_INTERNAL. mac_open, by contrast, returns the derivation status unchanged.
      r = ZP_ERR_INTERNAL;
    }
  } else {
    log(0, "gost_cipher_open: Unsupported key type 0x%x", k.Type);
    r = ZP_ERR_INTERNAL;
  }
  if (r == ZP_OK) r = tune_cipher_key(s->key, instance->Alg);
  if (r != ZP_OK) {
    destroy_key(s->key, "gost_cipher_open: LCPDestroyKey failed, error %x");
    delete s;
    return r;
  }
  instance->State = reinterpret_cast<uint64_t>(s);
  return ZP_OK;
}

// Parameter 0 is the one supported: the key leaves as a cluster blob, the kind of input
// cipher_open takes under ZPA_BLOB.
int32_t cipher_param(ZPAlgInstance* instance, uint32_t param, void* out, uint32_t* length) {
  auto* s = instance ? reinterpret_cast<CipherState*>(instance->State) : nullptr;
  if (s == nullptr || length == nullptr) return ZP_ERR_BAD_PARAMETERS;
  if (param != 0) return ZP_ERR_NOT_SUPPORTED;
  return export_cluster_blob(*s->entry, s->key, static_cast<uint8_t*>(out), length);
}

int32_t cipher_close(ZPAlgInstance* instance) {
  auto* s = instance ? reinterpret_cast<CipherState*>(instance->State) : nullptr;
  if (s == nullptr) return ZP_ERR_BAD_PARAMETERS;
  destroy_key(s->key, "gost_cipher_close: LCPDestroyKey hK failed, error %x");
  delete s;
  // Clearing State makes a second close return ZP_ERR_BAD_PARAMETERS instead of reaching the
  // deleted object.
  instance->State = 0;
  return ZP_OK;
}

namespace {

// Common body of both directions, working in place on the message. Without a MAC instance it
// passes the IV and text; with one it also passes the header, the integrity value and the MAC's
// hash, so that encryption and authentication happen in one provider call.
int32_t cipher_run(bool encrypt, void* a0, void* a1, uint32_t a2, void* a3, void* a4) {
  auto* instance = static_cast<ZPAlgInstance*>(a0);
  auto* s = instance ? reinterpret_cast<CipherState*>(instance->State) : nullptr;
  auto* mac = static_cast<ZPAlgInstance*>(a3);
  const uint32_t control = get_control(a4);
  Parts p;
  if (s == nullptr || !parts_of(static_cast<const ZPBuffer*>(a1), a2, control, 8, mac != nullptr, p))
    return ZP_ERR_BAD_PARAMETERS;
  // parts_of was given an IV length of 8, so offset is at least 8 and this pointer stays inside
  // the message.
  uint8_t* iv = p.message + p.offset - 8;
  if (encrypt) {
    // Writes the counter with its highest byte first: a counter of 0x0102 gives six zero bytes,
    // then 01 and 02.
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(s->counter >> (56 - 8 * i));
    // The counter moves on before the provider is called, so an encryption that fails still uses
    // up its value and the next message gets a different IV.
    ++s->counter;
  }
  BOOL ok;
  if (mac == nullptr) {
    // The clear tail is cut off the text element here, because this form passes no flags that
    // could describe it.
    CSP_BUFFER list[2] = {element(iv, 8), element(p.message + p.offset, p.length - p.offset - p.tail)};
    // The two calls take the list differently. Encryption gets the byte total through the pointer
    // and the element count as the last argument; decryption gets the element count through the
    // pointer.
    DWORD total = 8 + list[1].length, count = 2;
    ok = encrypt ? CryptEncrypt(s->key, 0, 1, CRYPT_BUFFER_LIST, reinterpret_cast<BYTE*>(list), &total, 2)
                 : CryptDecrypt(s->key, 0, 1, CRYPT_BUFFER_LIST, reinterpret_cast<BYTE*>(list), &count);
  } else {
    // The hash stays owned by the MAC instance. It is zero when that instance is not open, which
    // is refused on the next line.
    const HCRYPTHASH hash = mac_hash_of(mac);
    if (!hash) return ZP_ERR_BAD_PARAMETERS;
    // The header element spans the whole offset and so includes the IV, which is also listed on
    // its own. The text element keeps the tail, since its size travels in the flags.
    CSP_BUFFER list[4] = {element(p.message, p.offset), element(iv, 8),
                          element(p.message + p.offset, p.length - p.offset), element(p.icv, p.icv_length)};
    // Offset goes into the top byte and control bits 8 to 15, whose upper half is the tail, into
    // bits 12 to 19. Control 0x000D1200 gives 0x0D000000 | 0x00012000. Offset is at most 255, so
    // it fits its byte.
    const DWORD flags = CRYPT_BUFFER_LIST_AUTH | p.offset << 24 | (control >> 8 & 0xFF) << 12;
    DWORD total = p.length + p.icv_length, count = 4;
    ok = encrypt ? CryptEncrypt(s->key, hash, 1, flags, reinterpret_cast<BYTE*>(list), &total, 4)
                 : CryptDecrypt(s->key, hash, 1, flags, reinterpret_cast<BYTE*>(list), &count);
  }
  if (ok) return ZP_OK;
  // A wrong integrity value is told apart from other provider errors, because it counts towards
  // the MAC's failure limit. Other failures are logged and become ZP_ERR_INTERNAL.
  if (!encrypt && mac != nullptr && GetLastError() == NTE_BAD_HASH)
    return mac_failure(mac, "gost_decrypt: ZP_ERR_WEAK_KEY %x");
  log(0, encrypt ? "gost_encrypt: CPEncrypt failed, error %x" : "gost_decrypt: CPDecrypt failed, error %x",
      GetLastError());
  return ZP_ERR_INTERNAL;
}

}  // namespace

int32_t cipher_encrypt(void* a0, void* a1, uint32_t a2, void* a3, void* a4, void*) {
  return cipher_run(true, a0, a1, a2, a3, a4);
}
int32_t cipher_decrypt(void* a0, void* a1, uint32_t a2, void* a3, void* a4, void*) {
  return cipher_run(false, a0, a1, a2, a3, a4);
}

// ---- HMAC and PRF (rows 4 and 5) ----

HCRYPTHASH mac_hash_of(ZPAlgInstance* mac) {
  // The caller must pass a non-null instance. One that has not been opened yields a zero hash,
  // which cipher_run reports as bad parameters.
  auto* s = reinterpret_cast<MacState*>(mac->State);
  return s ? s->hash : 0;
}

// Turns a mismatch into a status and counts it. With UseLimit 3, the first three failures return
// ZP_ERR_NOT_EQUAL and the fourth returns ZP_ERR_WEAK_KEY; with UseLimit 0 nothing is counted and
// the answer stays ZP_ERR_NOT_EQUAL.
int32_t mac_failure(ZPAlgInstance* mac, const char* message) {
  auto* s = reinterpret_cast<MacState*>(mac->State);
  const uint32_t limit = mac->Alg.UseLimit;
  if (s == nullptr || limit == 0) return ZP_ERR_NOT_EQUAL;
  // The atomic add gives concurrent failures on one instance distinct numbers, so none is lost
  // from the count. The + 1 is needed because fetch_add returns the value before the addition.
  const uint32_t n = std::atomic_ref<uint32_t>(s->failures).fetch_add(1) + 1;
  if (n > limit) {
    // Every caller passes a literal message with one %x for the value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    log(0, message, n);
#pragma GCC diagnostic pop
    return ZP_ERR_WEAK_KEY;
  }
  return ZP_ERR_NOT_EQUAL;
}

// Opens a MAC, or with kFlagReopen rekeys the existing state object in place. The key comes from
// keys[0], and the hash is created from it last.
int32_t mac_open(void* provider, ZPAlgInstance* instance, ZPKeyDescriptor* keys, uint32_t flags) {
  if (instance == nullptr || keys == nullptr) return ZP_ERR_BAD_PARAMETERS;
  auto* s = reinterpret_cast<MacState*>(instance->State);
  // The flag alone is not enough: with no state yet, the call goes on as a first open and takes
  // its Entry from the provider.
  const bool reopen = (flags & kFlagReopen) && s != nullptr;
  Entry* e = reopen ? s->entry : entry_of(provider);
  if (e == nullptr) return ZP_ERR_BAD_PARAMETERS;
  if (flags & ZP_ALG_MULTICORE)
    log(2, "mac_open: Algorithm %s don't support multicore, non multicore mode will be used", instance->Alg.Name);
  // The flag is cleared in the instance's own record, so that it shows the mode really in use.
  instance->Alg.Flags &= ~ZP_ALG_MULTICORE;
  ALG_ID hash_alg, key_alg, make_hash;
  // The algorithm is settled before old handles are released, so a reopen with an unsupported Id
  // returns with the previous key and hash still in place.
  switch (instance->Alg.Id) {
    case 64:
      hash_alg = CALG_G28147_IMIT, key_alg = CALG_G28147, make_hash = CALG_GR3411_2012_256;
      break;
    case 306:
      hash_alg = CALG_GR3411_2012_256_HMAC, key_alg = CALG_G28147, make_hash = CALG_GR3411_2012_256;
      break;
    case 307:
      hash_alg = CALG_GR3411_2012_512_HMAC, key_alg = CALG_SYMMETRIC_512, make_hash = CALG_GR3411_2012_512;
      break;
    default:
      log(0, "gost_mac_open: Unsupported Info.Id 0x%x", instance->Alg.Id);
      return ZP_ERR_NOT_SUPPORTED;
  }
  if (reopen) {
    destroy_key(s->key, "gost_mac_open(ZP_FLAG_REOPEN): LCPDestroyKey failed, error %x");
    if (s->hash && !CryptDestroyHash(s->hash))
      log(0, "gost_mac_open(ZP_FLAG_REOPEN) id: %d, LCPDestroyHash failed, %x", 0, GetLastError());
    // Reset at once, because a later failure or close must not see the destroyed handle as a live
    // hash.
    s->hash = 0;
  } else {
    s = new (std::nothrow) MacState{};
    if (s == nullptr) return ZP_ERR_NO_MEMORY;
    s->entry = e;
  }
  s->hash_alg = hash_alg;
  ZPKeyDescriptor& k = keys[0];
  int32_t r = ZP_OK;
  switch (k.Type) {
    case ZPA_BLOB:
      if (k.Value == 0 ||
          import_cluster_blob(*e, reinterpret_cast<const uint8_t*>(k.Value), k.Length, &s->key) != ZP_OK) {
        log(0, "gost_mac_open: import_cluster_keyblob failed");
        r = ZP_ERR_INTERNAL;
      }
      break;
    case ZPA_DATA:
      s->key = k.Value ? create_key(*e, make_hash, key_alg, reinterpret_cast<const uint8_t*>(k.Value), k.Length) : 0;
      if (!s->key) {
        log(0, "gost_mac_open: create_key failed, ZPALGID: %d", instance->Alg.Id);
        r = ZP_ERR_INTERNAL;
      }
      break;
    case ZPA_HCRYPTKEY:
      s->key = static_cast<HCRYPTKEY>(k.Value);
      // The handle moves into the state and the descriptor gives it up, so there is one owner. If
      // creating the hash then fails, the key is destroyed here and the caller has nothing left to
      // release.
      k.Value = 0;
      break;
    case ZPA_HCRYPTHASH:
      if ((r = derive_from_prf(*e, static_cast<HCRYPTHASH>(k.Value), &s->key)) != ZP_OK)
        log(0, "gost_mac_open: vadi_derive_key_from_prf, status %x", r);
      break;
    case ZPA_HCRYPTKEYMAT:
      if ((r = derive_from_keymat(*e, k, key_alg, CRYPT_EXPORTABLE, &s->key)) != ZP_OK)
        log(0, "gost_mac_open: vadi_derive_key_from_keymat, status %x", r);
      break;
    default:
      log(0, "gost_mac_open: Unsupported Key[0].Type 0x%x", k.Type);
      r = ZP_ERR_NOT_SUPPORTED;
  }
  if (r == ZP_OK && !CryptCreateHash(e->prov, hash_alg, s->key, 0, &s->hash)) {
    log(0, "gost_mac_open: LCPCreateHash failed %x", GetLastError());
    r = ZP_ERR_INTERNAL;
  }
  if (r != ZP_OK) {
    destroy_key(s->key, "gost_mac_open: LCPDestroyKey failed, error %x");
    delete s;
    // After a failed reopen State still points at the object just deleted. Zeroing it makes later
    // calls fail their null check.
    instance->State = 0;
    return r;
  }
  instance->State = reinterpret_cast<uint64_t>(s);
  return ZP_OK;
}

// Parameter 0 exports the key as a blob through `length`. Parameter 1 ignores `length` and fills a
// ZPKeyDescriptor with a duplicate key handle.
int32_t mac_param(ZPAlgInstance* instance, uint32_t param, void* out, uint32_t* length) {
  auto* s = instance ? reinterpret_cast<MacState*>(instance->State) : nullptr;
  if (s == nullptr) return ZP_ERR_BAD_PARAMETERS;
  if (param == 0) {
    if (length == nullptr) return ZP_ERR_BAD_PARAMETERS;
    return export_cluster_blob(*s->entry, s->key, static_cast<uint8_t*>(out), length);
  }
  if (param != 1) return ZP_ERR_NOT_SUPPORTED;
  auto* d = static_cast<ZPKeyDescriptor*>(out);
  if (d == nullptr) return ZP_ERR_BAD_PARAMETERS;
  DWORD bits = 0, n = 4;
  if (!CryptGetKeyParam(s->key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &n, 0)) {
    log(0, "gost_mac_getparam: CPGetHashParam(KP_KEYLEN) failed, error %x", GetLastError());
    return ZP_ERR_INTERNAL;
  }
  HCRYPTKEY copy = 0;
  if (!CryptDuplicateKey(s->key, nullptr, 0, &copy)) {
    log(0, "gost_mac_getparam: LCPDuplicateKey failed 0x%x", GetLastError());
    return ZP_ERR_INTERNAL;
  }
  *d = ZPKeyDescriptor{};
  // The duplicate belongs to the caller and lives independently of this instance. mac_keytransform
  // with no output descriptor releases it.
  d->Type = ZPA_HCRYPTKEY;
  d->Value = copy;
  // The provider reports bits and the descriptor holds bytes, so 256 becomes 32.
  d->Length = static_cast<uint16_t>(bits / 8);
  d->Unused2[0] = kHandleMark;
  return ZP_OK;
}

int32_t mac_close(ZPAlgInstance* instance) {
  auto* s = instance ? reinterpret_cast<MacState*>(instance->State) : nullptr;
  if (s == nullptr) return ZP_ERR_BAD_PARAMETERS;
  destroy_key(s->key, "gost_mac_close: LCPDestroyKey failed, error %x");
  if (s->hash && !CryptDestroyHash(s->hash))
    log(0, "gost_mac_close: id: %d, LCPDestroyHash failed, %x", 0, GetLastError());
  delete s;
  instance->State = 0;
  return ZP_OK;
}

namespace {

// A hash whose value has been read takes no more data, so it has to be restarted before the same
// instance can process the next message.
bool restart(HCRYPTHASH h) {
  const uint32_t zero = 0;
  if (CryptSetHashParam(h, HP_RESTART, reinterpret_cast<const BYTE*>(&zero), 0)) return true;
  log(0, "gost_mac_transform: LCPSetHashParam failed %x", GetLastError());
  return false;
}

// Hands a handle over to the caller through a descriptor. The whole descriptor is overwritten, so
// a handle it held before is not released here.
void set_key_out(ZPKeyDescriptor* d, uint16_t type, uint64_t value, uint16_t length) {
  *d = ZPKeyDescriptor{};
  d->Type = type;
  d->Value = value;
  d->Length = length;
  d->Unused2[0] = kHandleMark;
}

}  // namespace

// The null pattern of the arguments selects the operation, and a3 changes type with it: a key
// descriptor when a4 is null, a byte buffer when a4 gives a length. Data may come in several calls
// before the one that asks for a result.
int32_t mac_transform(void* a0, void* a1, uint32_t a2, void* a3, void* a4, void* a5) {
  auto* instance = static_cast<ZPAlgInstance*>(a0);
  auto* s = instance ? reinterpret_cast<MacState*>(instance->State) : nullptr;
  if (s == nullptr) return ZP_ERR_BAD_PARAMETERS;
  const uint32_t length = static_cast<uint32_t>(a2);
  auto* wanted = static_cast<uint32_t*>(a4);
  const auto* expected = static_cast<const uint8_t*>(a5);
  // 1. A key appended to the HMAC input.
  if (a1 != nullptr && length == 0 && a3 == nullptr && a4 == nullptr && a5 == nullptr) {
    // In this form a1 is a descriptor, not data. A caller with an empty piece of data must
    // therefore pass a null a1, or its pointer would be read as a ZPKeyDescriptor.
    auto* k = static_cast<ZPKeyDescriptor*>(a1);
    if (k->Type == ZPA_HCRYPTKEY) {
      if (!CryptHashSessionKey(s->hash, static_cast<HCRYPTKEY>(k->Value), 1)) {
        log(0, "gost_mac_transform: CPHashSessionKey(HCRYPTKEY) failed, error %x", GetLastError());
        return ZP_ERR_INTERNAL;
      }
      return ZP_OK;
    }
    if (k->Type == ZPA_HCRYPTHASH) {
      // A hash cannot be appended directly, so a temporary key is derived from it, hashed and
      // destroyed. The hash handle in the descriptor remains the caller's.
      HCRYPTKEY tmp = 0;
      if (!CryptDeriveKey(s->entry->prov, CALG_G28147, static_cast<HCRYPTHASH>(k->Value), CRYPT_EXPORTABLE, &tmp)) {
        log(0, "gost_mac_transform: LCPDeriveKey failed, error %x", GetLastError());
        return ZP_ERR_INTERNAL;
      }
      const bool ok = CryptHashSessionKey(s->hash, tmp, 1);
      // Logged before the temporary key is destroyed, since that call may change the last error.
      if (!ok) log(0, "gost_mac_transform: CPHashSessionKey failed, error %x", GetLastError());
      destroy_key(tmp, "gost_mac_transform: LCPDestroyKey failed, error %x");
      return ok ? ZP_OK : ZP_ERR_INTERNAL;
    }
    log(0, "gost_mac_transform: Unsupported params %p %p %u %p %p %p", a0, a1, length, a3, a4, a5);
    return ZP_ERR_BAD_PARAMETERS;
  }
  // Key length in bytes that goes into the output descriptor, used just by the PRF form below.
  const uint16_t size = instance->Alg.Id == 307 ? 64 : 32;
  // 2. A PRF whose result is a key.
  if (a3 != nullptr && wanted == nullptr) {
    auto* out = static_cast<ZPKeyDescriptor*>(a3);
    if (a1 != nullptr && length && !CryptHashData(s->hash, static_cast<const BYTE*>(a1), length, 0)) {
      log(0, "gost_mac_transform: CPHashData failed, error %x", GetLastError());
      return ZP_ERR_INTERNAL;
    }
    // From major version 5 the result is a derived key. On older providers the finished input is
    // handed out as a duplicate hash, which mac_open and the first form above accept as
    // ZPA_HCRYPTHASH.
    if (global().major >= 5) {
      HCRYPTKEY key = 0;
      if (const int32_t r = derive_from_prf(*s->entry, s->hash, &key); r != ZP_OK) {
        log(0, "gost_mac_transform: vadi_derive_key_from_prf failed, status %x", r);
        // Zeroed so that the caller does not mistake an old value for a handle to release.
        out->Value = 0;
        return r;
      }
      set_key_out(out, ZPA_HCRYPTKEY, key, size);
      return ZP_OK;
    }
    HCRYPTHASH copy = 0;
    if (!CryptDuplicateHash(s->hash, nullptr, 0, &copy)) {
      log(0, "gost_mac_transform: CPDuplicateHash failed, error %x", GetLastError());
      out->Value = 0;
      return ZP_ERR_INTERNAL;
    }
    set_key_out(out, ZPA_HCRYPTHASH, copy, size);
    // The duplicate has its own copy of the hashed input, so restarting the original does not
    // disturb the result just handed out.
    return restart(s->hash) ? ZP_OK : ZP_ERR_INTERNAL;
  }
  // 3. Data, then the value, or a comparison with the expected value.
  if (a1 != nullptr && length && !CryptHashData(s->hash, static_cast<const BYTE*>(a1), length, 0)) {
    log(0, "gost_mac_transform: CPHashData failed, error %x", GetLastError());
    return ZP_ERR_INTERNAL;
  }
  // Neither an output nor an expected value was given, so this was one more piece of data and the
  // hash stays open.
  if (a3 == nullptr && expected == nullptr) return ZP_OK;
  DWORD hash_size = 0, n = 4;
  if (!CryptGetHashParam(s->hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hash_size), &n, 0)) {
    log(0, "gost_mac_transform: CPGetHashParam(HP_HASHSIZE) failed, error %x", GetLastError());
    return ZP_ERR_INTERNAL;
  }
  // The full size is the default for a comparison without a length; an output without one was
  // handled above as a PRF. A *wanted of 12 with a 32-byte hash uses the first 12 bytes.
  const uint32_t want = wanted ? *wanted : hash_size;
  // A length past the value is refused: nothing beyond the value is ever copied.
  if (want == 0 || want > hash_size) return ZP_ERR_BAD_PARAMETERS;
  // Room for the longest value among the algorithms mac_open accepts, the 512-bit HMAC.
  uint8_t value[64];
  n = sizeof value;
  if (!CryptGetHashParam(s->hash, HP_HASHVAL, value, &n, 0)) {
    log(0, "gost_mac_transform: CPGetHashParam failed, error %x", GetLastError());
    return ZP_ERR_INTERNAL;
  }
  // The output buffer takes precedence: when an expected value is passed as well, it is not
  // compared.
  if (a3 != nullptr) {
    std::memcpy(a3, value, want);
    explicit_bzero(value, sizeof value);
    return restart(s->hash) ? ZP_OK : ZP_ERR_INTERNAL;
  }
  // Differences are gathered over the full length instead of stopping at the first one, so the
  // running time does not show where the values part. 5A against 5B leaves 01 in diff, and later
  // equal bytes cannot clear it.
  uint8_t diff = 0;
  for (uint32_t i = 0; i < want; ++i) diff |= static_cast<uint8_t>(value[i] ^ expected[i]);
  explicit_bzero(value, sizeof value);
  if (diff == 0) return restart(s->hash) ? ZP_OK : ZP_ERR_INTERNAL;
  const int32_t r = mac_failure(instance, "gost_mac_transform: ZP_ERR_WEAK_KEY %x");
  // Below the limit the hash is made ready for another message. Past it the hash is left finished,
  // so the instance does not go on as before after ZP_ERR_WEAK_KEY.
  if (r == ZP_ERR_NOT_EQUAL) restart(s->hash);
  return r;
}

// Manages key descriptors, again by null pattern: a source and an output add to key material, a
// source alone is released, and an instance with an output but no source creates empty key
// material.
int32_t mac_keytransform(void* a0, void* a1, uint32_t, void* a3, void* a4, void*) {
  auto* arg = static_cast<ZPKeyDescriptor*>(a0);
  auto* instance = static_cast<ZPAlgInstance*>(a1);
  auto* out = static_cast<ZPKeyDescriptor*>(a3);
  if (arg != nullptr && a4 == nullptr) {
    if (out != nullptr) {
      // Appended to the output's key material.
      if (arg->Type == ZPA_HCRYPTKEY) {
        if (!CryptHashSessionKey(static_cast<HCRYPTHASH>(out->Value), static_cast<HCRYPTKEY>(arg->Value), 0)) {
          log(0, "gost_mac_keytransform: LCPHashSessionKey failed, error %x", GetLastError());
          return ZP_ERR_INTERNAL;
        }
        // Lengths add up with the material: starting from the 0 set at creation, two 32-byte keys
        // give 64. The source key is not consumed and its owner still has to release it.
        out->Length = static_cast<uint16_t>(out->Length + arg->Length);
        return ZP_OK;
      }
      if (arg->Type == ZPA_HCRYPTHASH) {
        HCRYPTHASH copy = 0;
        // The duplicate is made before the output's old hash is destroyed, so a failure here
        // leaves the output unchanged.
        if (!CryptDuplicateHash(static_cast<HCRYPTHASH>(arg->Value), nullptr, 0, &copy)) {
          log(0, "gost_mac_keytransform: CPDuplicateHash failed, error %x", GetLastError());
          return ZP_ERR_INTERNAL;
        }
        HCRYPTHASH old = static_cast<HCRYPTHASH>(out->Value);
        destroy_hash(old, "gost_mac_keytransform: LCPDestroyHash failed, error %x");
        out->Value = copy;
        // The output's hash was replaced, not extended, so its length is taken over instead of
        // summed.
        out->Length = arg->Length;
        return ZP_OK;
      }
      log(0, "gost_mac_keytransform: Unsupported Key Type %x", arg->Type);
      return ZP_ERR_NOT_SUPPORTED;
    }
    // Released.
    if (arg->Type == ZPA_HCRYPTKEY) {
      HCRYPTKEY k = static_cast<HCRYPTKEY>(arg->Value);
      destroy_key(k, "gost_mac_keytransform: LCPDestroyKey failed, error %x");
    } else if (arg->Type == ZPA_HCRYPTHASH || arg->Type == ZPA_HCRYPTKEYMAT) {
      HCRYPTHASH h = static_cast<HCRYPTHASH>(arg->Value);
      destroy_hash(h, "gost_mac_keytransform: LCPDestroyHash failed, error %x");
    } else {
      log(0, "gost_mac_keytransform: Unsupported Key Type %x", arg->Type);
      return ZP_ERR_NOT_SUPPORTED;
    }
    // The descriptor must stop naming the released handle, and the mark that set_key_out placed on
    // it goes as well.
    arg->Value = 0;
    arg->Length = 0;
    arg->Unused2[0] = 0;
    return ZP_OK;
  }
  if (arg == nullptr && instance != nullptr && out != nullptr && a4 == nullptr) {
    auto* s = reinterpret_cast<MacState*>(instance->State);
    HCRYPTHASH h = 0;
    // Key material objects need major version 5 or later. The state is tested first because its
    // Entry is used in the last condition.
    if (s == nullptr || global().major < 5 || !CryptCreateHash(s->entry->prov, CALG_KEY_MATERIAL, 0, 0, &h)) {
      log(0, "gost_mac_keytransform: CPCreateHash failed, error %x", GetLastError());
      out->Value = 0;
      return ZP_ERR_INTERNAL;
    }
    set_key_out(out, ZPA_HCRYPTKEYMAT, h, 0);
    return ZP_OK;
  }
  log(0, "gost_mac_keytransform: Unsupported params %p %p %u %p %p", a0, a1, 0u, a3, a4);
  return ZP_ERR_BAD_PARAMETERS;
}

// ---- Key agreement (rows 0 to 2) ----

int32_t dh_open(void* provider, ZPAlgInstance* instance, ZPKeyDescriptor*, uint32_t) {
  Entry* e = entry_of(provider);
  if (e == nullptr || instance == nullptr) return ZP_ERR_BAD_PARAMETERS;
  ALG_ID alg;
  uint32_t mode;
  switch (instance->Alg.Id) {
    case 308:
      alg = CALG_DH_GR3410_12_256_EPHEM, mode = 0x8000;
      break;
    case 309:
      alg = CALG_DH_GR3410_12_512_EPHEM, mode = 0x8000;
      break;
    case 322:
      alg = CALG_DH_GR3410_12_256_EPHEM, mode = 0;
      break;
    case 323:
      alg = CALG_DH_GR3410_12_512_EPHEM, mode = 0;
      break;
    default:
      return ZP_ERR_INTERNAL;
  }
  auto* s = new (std::nothrow) DhState{e->prov, 0, alg, mode};
  if (s == nullptr) return ZP_ERR_NO_MEMORY;
  instance->State = reinterpret_cast<uint64_t>(s);
  return ZP_OK;
}

int32_t dh_param(ZPAlgInstance*, uint32_t, void*, uint32_t*) { return ZP_ERR_NOT_SUPPORTED; }

int32_t dh_close(ZPAlgInstance* instance) {
  auto* s = instance ? reinterpret_cast<DhState*>(instance->State) : nullptr;
  if (s == nullptr) return ZP_ERR_BAD_PARAMETERS;
  destroy_key(s->own, "gost_dh_close: LCPDestroyKey failed, error %x");
  delete s;
  instance->State = 0;
  return ZP_OK;
}

// Four operations share this entry and are told apart by which arguments are null. The own key
// comes first; export and agreement then use it, while random bytes can be had without it.
int32_t dh_genkey(void* a0, void* a1, uint32_t a2, void* a3, void* a4, void* a5) {
  auto* instance = static_cast<ZPAlgInstance*>(a0);
  auto* s = instance ? reinterpret_cast<DhState*>(instance->State) : nullptr;
  if (s == nullptr) return ZP_ERR_INTERNAL;
  auto* peer = static_cast<const uint8_t*>(a1);
  const uint32_t peer_length = static_cast<uint32_t>(a2);
  auto* len = static_cast<uint32_t*>(a4);
  // 1. The own key.
  if (peer == nullptr && a3 == nullptr && len == nullptr && a5 == nullptr) {
    // A key pair is made once per instance. Replacing it would break an exchange whose public key
    // has already been sent.
    if (s->own) return ZP_ERR_INTERNAL;
    if (s->mode == 0) {
      if (!CryptGenKey(s->prov, s->alg, 0, &s->own)) {
        log(0, "gost_dh_genkey: CPGenKey failed, error %x", GetLastError());
        return ZP_ERR_INTERNAL;
      }
      return ZP_OK;
    }
    // CRYPT_PREGEN creates the key object without its pair, so that the curve can be set first;
    // setting KP_X with null data below then generates the pair. The order of the three calls
    // cannot change.
    if (!CryptGenKey(s->prov, s->alg, CRYPT_PREGEN, &s->own)) {
      log(0, "gost_dh_genkey: CPGenKey failed, error %x", GetLastError());
      return ZP_ERR_INTERNAL;
    }
    // Names the curve parameter set for the 256-bit or 512-bit algorithm. Both sides must use the
    // same curve to reach the same secret.
    const char* oid = s->alg == CALG_DH_GR3410_12_256_EPHEM ? "1.2.643.7.1.2.1.1.1" : "1.2.643.7.1.2.1.2.3";
    if (!CryptSetKeyParam(s->own, KP_DHOID, reinterpret_cast<const BYTE*>(oid), 0)) {
      log(0, "gost_dh_genkey: LCPSetKeyParam KP_DHOID failed, error %x", GetLastError());
      destroy_key(s->own, "gost_dh_genkey: LCPDestroyKey1 failed, error %x");
      return ZP_ERR_INTERNAL;
    }
    if (!CryptSetKeyParam(s->own, KP_X, nullptr, 0)) {
      log(0, "gost_dh_genkey: LCPSetKeyParam KP_X failed, error %x", GetLastError());
      destroy_key(s->own, "gost_dh_genkey: LCPDestroyKey2 failed, error %x");
      return ZP_ERR_INTERNAL;
    }
    return ZP_OK;
  }
  // 2. Random bytes.
  if (len != nullptr && a5 != nullptr) {
    if (!CryptGenRandom(s->prov, *len, static_cast<BYTE*>(a5))) {
      log(0, "gost_dh_genkey: CPGenRandon failed, error %x", GetLastError());
      return ZP_ERR_INTERNAL;
    }
    return ZP_OK;
  }
  if (!s->own) return ZP_ERR_INTERNAL;
  uint8_t blob[256];
  DWORD blob_length = sizeof blob;
  // 3. The own public key.
  if (len != nullptr && peer == nullptr) {
    if (s->mode == 0) {
      // The VKO form hands out the whole PUBLICKEYBLOB. With a null buffer the provider reports
      // the size, and when the buffer is too short the needed size is passed back along with
      // ZP_ERR_BUFFER_TOO_SMALL.
      DWORD n = *len;
      if (!CryptExportKey(s->own, 0, PUBLICKEYBLOB, 0, static_cast<BYTE*>(a3), &n)) {
        if (GetLastError() == ERROR_MORE_DATA) {
          *len = n;
          return ZP_ERR_BUFFER_TOO_SMALL;
        }
        log(0, "gost_dh_genkey: CPExportKey failed, error %x", GetLastError());
        return ZP_ERR_INTERNAL;
      }
      *len = n;
      return ZP_OK;
    }
    DWORD bits = 0, n = 4;
    if (!CryptGetKeyParam(s->own, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &n, 0)) {
      log(0, "gost_dh_genkey: LCPGetKeyParam(KP_KEYLEN) failed, error %x", GetLastError());
      return ZP_ERR_INTERNAL;
    }
    // Size in bytes of the bare public key: 512 bits give 64. In this mode a null output buffer
    // just asks for that number.
    const uint32_t k = bits / 8;
    if (a3 == nullptr) {
      *len = k;
      return ZP_OK;
    }
    if (!CryptExportKey(s->own, 0, PUBLICKEYBLOB, 0, blob, &blob_length)) {
      log(0, "gost_dh_genkey: LCPExportKey(PUBLICKEYBLOB) failed, error %x", GetLastError());
      return ZP_ERR_INTERNAL;
    }
    if (blob_length < k) {
      log(0, "gost_dh_genkey: dwDataLen < KeyLen");
      return ZP_ERR_INTERNAL;
    }
    if (*len < k) {
      log(0, "gost_dh_genkey: *Outlen < KeyLen");
      return ZP_ERR_BUFFER_TOO_SMALL;
    }
    // The key value ends the blob, so its last k bytes are copied without the header and
    // parameters. With a 101-byte blob and k of 64, copying starts at byte 37; the check above
    // keeps that subtraction from wrapping.
    std::memcpy(a3, blob + blob_length - k, k);
    *len = k;
    return ZP_OK;
  }
  // 4. Agreement.
  if (peer != nullptr && a3 != nullptr && len == nullptr) {
    auto* out = static_cast<ZPKeyDescriptor*>(a3);
    HCRYPTKEY agreed = 0;
    if (s->mode != 0) {
      DWORD bits = 0, n = 4;
      if (!CryptGetKeyParam(s->own, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &n, 0)) {
        log(0, "gost_dh_genkey: LCPGetKeyParam(KP_KEYLEN) failed, error %x", GetLastError());
        return ZP_ERR_INTERNAL;
      }
      const uint32_t k = bits / 8;
      // The peer's bytes will overwrite exactly k bytes of the blob, so another length is refused.
      if (peer_length != k) {
        log(0, "gost_dh_genkey: Inlen != KeyLen");
        return ZP_ERR_INTERNAL;
      }
      if (!CryptExportKey(s->own, 0, PUBLICKEYBLOB, 0, blob, &blob_length) || blob_length < k) {
        log(0, "gost_dh_genkey: LCPExportKey(PUBLICKEYBLOB) failed, error %x", GetLastError());
        return ZP_ERR_INTERNAL;
      }
      // The peer sends a bare key, but the import needs a blob. The own exported blob serves as a
      // template: its header and curve parameters stay and its last k bytes become the peer's key.
      std::memcpy(blob + blob_length - k, peer, k);
      // Importing a public key under the own private key performs the agreement, and the result is
      // the shared key instead of an imported public one.
      if (!CryptImportKey(s->prov, blob, blob_length, s->own, CRYPT_DH_STANDARD | CRYPT_EXPORTABLE, &agreed)) {
        log(0, "gost_dh_genkey: CPImportKey failed, error %x", GetLastError());
        return ZP_ERR_INTERNAL;
      }
    } else {
      // Here the peer's input is already a complete PUBLICKEYBLOB, matching what the export above
      // gives in this mode, so it goes to the provider as it is.
      if (!CryptImportKey(s->prov, peer, peer_length, s->own, CRYPT_EXPORTABLE, &agreed)) {
        log(0, "gost_dh_genkey: CPImportKey failed, error %x", GetLastError());
        return ZP_ERR_INTERNAL;
      }
      const uint8_t zero_iv[8] = {};
      const ALG_ID g28147 = CALG_G28147;
      if (!CryptSetKeyParam(agreed, KP_IV, zero_iv, 0)) {
        log(0, "gost_dh_genkey: LCPSetKeyParam KP_IV failed, error %x", GetLastError());
        // A half-configured key must not reach the caller, so it is destroyed when a parameter
        // cannot be set.
        destroy_key(agreed, "gost_dh_genkey: LCPDestroyKey3 failed, error %x");
        return ZP_ERR_INTERNAL;
      }
      if (!CryptSetKeyParam(agreed, KP_ALGID, reinterpret_cast<const BYTE*>(&g28147), 0)) {
        log(0, "gost_dh_genkey: LCPSetKeyParam KP_ALGID failed, error %x", GetLastError());
        destroy_key(agreed, "gost_dh_genkey: LCPDestroyKey4 failed, error %x");
        return ZP_ERR_INTERNAL;
      }
    }
    DWORD bits = 0, n = 4;
    if (!CryptGetKeyParam(agreed, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &n, 0)) {
      log(0, "gost_dh_genkey: LCPGetKeyParam(KP_KEYLEN) failed, error %x", GetLastError());
      destroy_key(agreed, "gost_dh_genkey: LCPDestroyKey5 failed, error %x");
      return ZP_ERR_INTERNAL;
    }
    // Ownership of the agreed key passes to the caller, so dh_close does not release it;
    // dh_keytransform does.
    set_key_out(out, ZPA_HCRYPTKEY, agreed, static_cast<uint16_t>(bits / 8));
    return ZP_OK;
  }
  return ZP_ERR_INTERNAL;
}

// Supports just the release of a key that dh_genkey agreed. Type is not checked, so the descriptor
// must hold a key handle and not a hash. Further arguments would mean a derivation, which is not
// supported.
int32_t dh_keytransform(void* a0, void* a1, uint32_t a2, void* a3, void* a4, void* a5) {
  auto* k = static_cast<ZPKeyDescriptor*>(a1);
  if (k == nullptr || a2 || a3 || a4 || a5) return ZP_ERR_NOT_SUPPORTED;
  (void)a0;
  HCRYPTKEY key = static_cast<HCRYPTKEY>(k->Value);
  destroy_key(key, "gost_dh_keytransform: LCPDestroyKey failed, error %x");
  k->Value = 0;
  k->Length = 0;
  return ZP_OK;
}

}  // namespace extprov
