// The key hierarchy: the plug-ins' crypt key, the cluster and user-kernel exchange keys, keys from the caller's key
// arguments, the kernel open and the seeding of the CSP.
#include <cstring>
#include <new>

#include <wire/bytes.h>

#include "internal.h"

namespace extprov {

namespace {

// Renews the entry's cluster exchange key when its use counter has run out, else counts a use.
int32_t update_cluster_exchange_key(Entry& e) {
  Global& g = global();
  if (e.cluster_uses < kUseRenew && e.cluster) {
    ++e.cluster_uses;
    return ZP_OK;
  }
  destroy_key(e.cluster, "update_cluster_exchange_key: LCPDestroyKey failed, error %x");
  std::lock_guard<std::mutex> hold(g.crypt_lock);
  if (!g.crypt_hash) {
    log(0, "update_cluster_exchange_key: no crypt key");
    return ZP_ERR_INTERNAL;
  }
  if (!CryptDeriveKey(e.prov, CALG_G28147, g.crypt_hash, 0, &e.cluster)) {
    log(0, "update_cluster_exchange_key: LCPDeriveKey failed, error %x", GetLastError());
    return ZP_ERR_INTERNAL;
  }
  const ALG_ID pro = CALG_PRO_EXPORT;
  if (!CryptSetKeyParam(e.cluster, KP_ALGID, reinterpret_cast<const BYTE*>(&pro), 0)) {
    log(0, "update_cluster_exchange_key: LCPSetKeyParam failed, error %x", GetLastError());
    destroy_key(e.cluster, "update_cluster_exchange_key: LCPDestroyKey failed, error %x");
    return ZP_ERR_INTERNAL;
  }
  e.cluster_uses = 0;
  return ZP_OK;
}

}  // namespace

int32_t set_crypt_key(const void* key, uint32_t length) {
  Global& g = global();
  if (g.cache == nullptr || key == nullptr || length == 0) return ZP_ERR_INTERNAL;
  HCRYPTHASH h = 0;
  if (!CryptCreateHash(g.cache[0].prov, CALG_GR3411_2012_256, 0, 0, &h)) {
    log(0, "SetPlgCryptKey: CPCreateHash failed, error %x", GetLastError());
    return ZP_ERR_INTERNAL;
  }
  if (!CryptHashData(h, static_cast<const BYTE*>(key), length, 0)) {
    log(0, "SetPlgCryptKey: CPHashData failed, error %x", GetLastError());
    destroy_hash(h, "SetPlgCryptKey: LCPDestroyHash failed, error %x");
    return ZP_ERR_INTERNAL;
  }
  {
    std::lock_guard<std::mutex> hold(g.crypt_lock);
    destroy_hash(g.crypt_hash, "SetPlgCryptKey: LCPDestroyHash failed, error %x");
    g.crypt_hash = h;
  }
  // Keys derived from an earlier crypt key are renewed at their next use.
  for (uint32_t i = 0; i < kCacheSize; ++i) {
    std::lock_guard<std::recursive_mutex> hold(g.cache[i].lock);
    g.cache[i].cluster_uses = kUseRenew;
  }
  return ZP_OK;
}

int32_t export_cluster_blob(Entry& e, HCRYPTKEY key, uint8_t* out, uint32_t* length) {
  std::lock_guard<std::recursive_mutex> hold(e.lock);
  if (const int32_t r = update_cluster_exchange_key(e); r != ZP_OK) return r;
  DWORD n = *length;
  if (!CryptExportKey(key, e.cluster, SIMPLEBLOB, 0, out, &n)) {
    log(0, "export_cipher_keyblob: CPExportKey failed, error %x", GetLastError());
    *length = n;
    return GetLastError() == ERROR_MORE_DATA ? ZP_ERR_BUFFER_TOO_SMALL : ZP_ERR_INTERNAL;
  }
  *length = n;
  return ZP_OK;
}

int32_t import_cluster_blob(Entry& e, const uint8_t* blob, uint32_t length, HCRYPTKEY* key) {
  std::lock_guard<std::recursive_mutex> hold(e.lock);
  if (const int32_t r = update_cluster_exchange_key(e); r != ZP_OK) return r;
  if (!CryptImportKey(e.prov, blob, length, e.cluster, CRYPT_EXPORTABLE, key)) {
    log(0, "import_cluster_keyblob: LCPImportKey failed, error %x", GetLastError());
    return ZP_ERR_INTERNAL;
  }
  return ZP_OK;
}

HCRYPTKEY create_key(Entry& e, ALG_ID hash_alg, ALG_ID key_alg, const uint8_t* data, uint32_t length) {
  HCRYPTHASH h = 0;
  HCRYPTKEY k = 0;
  if (!CryptCreateHash(e.prov, hash_alg, 0, 0, &h)) {
    log(0, "create_key: CPCreateHash failed, error %x", GetLastError());
    return 0;
  }
  const uint32_t size = key_alg == CALG_SYMMETRIC_512 ? 64 : 32;
  bool ok;
  if (length <= size) {
    uint8_t value[64] = {};
    std::memcpy(value, data, length);
    ok = CryptSetHashParam(h, HP_HASHVAL, value, 0);
    explicit_bzero(value, sizeof value);
    if (!ok) log(0, "create_key: CPSetHashParam failed %x", GetLastError());
  } else {
    ok = CryptHashData(h, data, length, 0);
    if (!ok) log(0, "create_key: CPHashData failed, error %x", GetLastError());
  }
  if (ok && !CryptDeriveKey(e.prov, key_alg, h, CRYPT_EXPORTABLE, &k)) {
    log(0, "create_key: CPDeriveKey failed, error 0x%x", GetLastError());
    k = 0;
  }
  destroy_hash(h, "create_key: LCPDestroyHash failed, error %x");
  return k;
}

int32_t derive_from_keymat(Entry& e, ZPKeyDescriptor& keymat, ALG_ID alg, DWORD flags, HCRYPTKEY* key) {
  const uint16_t size = alg == CALG_SYMMETRIC_512 ? 64 : 32;
  if (keymat.Length < size || !CryptDeriveKey(e.prov, alg, static_cast<HCRYPTHASH>(keymat.Value), flags, key)) {
    log(0, "vadi_derive_key_from_keymat: LCPDeriveKey failed: AlgId %x, error %x", alg, GetLastError());
    return ZP_ERR_INTERNAL;
  }
  keymat.Length = static_cast<uint16_t>(keymat.Length - size);
  if (global().major < 5) {
    HCRYPTHASH h = static_cast<HCRYPTHASH>(keymat.Value);
    destroy_hash(h, "vadi_derive_key_from_keymat: LCPDestroyHash failed, error %x");
    keymat.Value = 0;
  }
  return ZP_OK;
}

int32_t derive_from_prf(Entry& e, HCRYPTHASH prf, HCRYPTKEY* key) {
  DWORD size = 0, n = 4;
  if (!CryptGetHashParam(prf, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &n, 0)) {
    log(0, "vadi_derive_key_from_prf: CPGetHashParam(HP_HASHSIZE) failed, error %x", GetLastError());
    return ZP_ERR_INTERNAL;
  }
  if (size == 32) {
    if (!CryptDeriveKey(e.prov, CALG_G28147, prf, CRYPT_EXPORTABLE, key)) {
      log(0, "vadi_derive_key_from_prf: CPDeriveKey failed, error %x", GetLastError());
      return ZP_ERR_INTERNAL;
    }
  } else if (!CryptDeriveKey(e.prov, CALG_SYMMETRIC_512, prf, CRYPT_EXPORTABLE, key)) {
    log(0, "vadi_derive_key_from_prf: CPDeriveKey(64) failed, error %x", GetLastError());
    return ZP_ERR_INTERNAL;
  }
  const uint32_t zero = 0;
  if (!CryptSetHashParam(prf, HP_RESTART, reinterpret_cast<const BYTE*>(&zero), 0)) {
    log(0, "vadi_derive_key_from_prf: LCPSetHashParam failed %x", GetLastError());
    destroy_key(*key, "vadi_derive_key_from_prf: LCPDestroyKey failed, error %x");
    return ZP_ERR_INTERNAL;
  }
  return ZP_OK;
}

// VADI_CreateUKExpKey: a new user-kernel exchange key agreed with the kernel twin for this entry.
int32_t create_exchange_key(Entry& e) {
  Global& g = global();
  HCRYPTKEY eph = 0;
  destroy_key(e.exch, "VADI_CreateUKExpKey: LCPDestroyKey(hExchKey) failed, error %x");
  auto failed = [&] {
    destroy_key(e.exch, "VADI_CreateUKExpKey: LCPDestroyKey(hExchKey) failed, error %x");
    destroy_key(eph, "VADI_CreateUKExpKey: LCPDestroyKey(hDHKey) failed, error %x");
    return ZP_ERR_INTERNAL;
  };
  if (!CryptGenKey(e.prov, CALG_DH_GR3410_12_256_EPHEM, CRYPT_EXPORTABLE, &eph)) {
    log(0, "VADI_CreateUKExpKey: LCPGenKey failed, error %x", GetLastError());
    return failed();
  }
  ++e.exch_id;
  uint8_t buf[8 + 268] = {};
  DWORD n = 256;
  if (!CryptExportKey(eph, 0, PUBLICKEYBLOB, 0, buf + 20, &n)) {
    log(0, "VADI_CreateUKExpKey: CPExportKey(pubKeyLen = %d) failed, error %x", 256, GetLastError());
    return failed();
  }
  wire::store_le32(buf, 268);
  wire::store_le32(buf + 4, 268);
  wire::store_le32(buf + 8, e.index);
  wire::store_le32(buf + 12, e.exch_id);
  wire::store_le32(buf + 16, n);
  uint32_t reply = 0;
  if (ZP_AppAskKernel(g.device, kIoctlCreateExchKey, buf, sizeof buf, &reply) != ZP_OK) {
    log(0, "VADI_CreateUKExpKey: ZP_AppAskKernel(IOCTL_ZP_ALG_CREATE_EXCH_KEY) failed");
    return failed();
  }
  const uint32_t length = reply >= 4 ? wire::load_le32(buf) : 0;
  if (length != n + 16 || wire::load_le32(buf + 4) != ZP_OK) {
    log(0, "VADI_CreateUKExpKey: reply.data_size(%d) != outLen(%d)", static_cast<int>(length),
        static_cast<int>(n + 16));
    return failed();
  }
  // Reply: status, IV (8), length of the twin's blob, the blob (taken with the own blob's length).
  if (!CryptImportKey(e.prov, buf + 20, n, eph, CRYPT_EXPORTABLE, &e.exch)) {
    log(0, "VADI_CreateUKExpKey: LCPImportKey failed, error %x", GetLastError());
    return failed();
  }
  if (!CryptSetKeyParam(e.exch, KP_IV, buf + 8, 0)) {
    log(0, "VADI_CreateUKExpKey: LCPSetKeyParam(KP_IV) failed, error %x", GetLastError());
    return failed();
  }
  const ALG_ID g28147 = CALG_G28147, pro = CALG_PRO_EXPORT;
  if (!CryptSetKeyParam(e.exch, KP_ALGID, reinterpret_cast<const BYTE*>(&g28147), 0)) {
    log(0, "VADI_CreateUKExpKey: LCPSetKeyParam(KP_ALGID, CALG_G28147) failed, error %x", GetLastError());
    return failed();
  }
  if (!CryptSetKeyParam(e.exch, KP_ALGID, reinterpret_cast<const BYTE*>(&pro), 0)) {
    log(0, "VADI_CreateUKExpKey: LCPSetKeyParam(KP_ALGID, ) failed, error %x", GetLastError());
    return failed();
  }
  destroy_key(eph, "VADI_CreateUKExpKey: LCPDestroyKey(hDHKey) failed, error %x");
  e.exch_uses = 0;
  return ZP_OK;
}

int32_t seed_blob(const void* seed, uint32_t length, uint8_t blob[115]) {
  Global& g = global();
  if (seed == nullptr || length < 32) return ZP_ERR_BAD_PARAMETERS;
  if (g.cache == nullptr) return ZP_ERR_CANT_INIT;
  const HCRYPTPROV prov = g.cache[0].prov;
  uint8_t transport[32], ukm[8], wrapped[32], mac[4];
  extcsp_seed_transport(transport, ukm);
  HCRYPTHASH h = 0, imit = 0;
  HCRYPTKEY kek = 0;
  int32_t status = ZP_ERR_CANT_INIT;
  const DWORD ecb = CRYPT_MODE_ECB, padding = ZERO_PADDING;
  DWORD n = 32;
  std::memcpy(wrapped, seed, 32);
  if (!CryptCreateHash(prov, CALG_GR3411, 0, 0, &h)) {
    log(0, "InitPluginRNG: failed to create hash CALG_GR3411 (CPCreateHash returns %x)", GetLastError());
  } else if (!CryptSetHashParam(h, HP_HASHVAL, transport, 0)) {
    log(0, "InitPluginRNG: failed to set hash param HP_HASHVAL (CPSetHashParam returns %x)", GetLastError());
  } else if (!CryptDeriveKey(prov, CALG_G28147, h, 0, &kek)) {
    log(0, "InitPluginRNG: failed to derive key (CPDeriveKey returns %x)", GetLastError());
  } else if (!CryptDestroyHash(h)) {
    log(0, "InitPluginRNG: failed to destroy hash (CPDestroyHash returns %x)", GetLastError());
  } else if (h = 0; !CryptSetKeyParam(kek, KP_CIPHEROID, reinterpret_cast<const BYTE*>("1.2.643.2.2.31.1"), 0)) {
    log(0, "InitPluginRNG: failed to set key param KP_CIPHEROID (CPSetKeyParam returns %x)", GetLastError());
  } else if (!CryptCreateHash(prov, CALG_G28147_IMIT, kek, 0, &imit)) {
    log(0, "InitPluginRNG: failed to create hash CALG_G28147_IMIT (CPCreateHash returns %x)", GetLastError());
  } else if (!CryptSetKeyParam(kek, KP_MODE, reinterpret_cast<const BYTE*>(&ecb), 0)) {
    log(0, "InitPluginRNG: failed to set key param KP_MODE (CPSetKeyParam returns %x)", GetLastError());
  } else if (!CryptSetKeyParam(kek, KP_PADDING, reinterpret_cast<const BYTE*>(&padding), 0)) {
    log(0, "InitPluginRNG: failed to set key param KP_PADDING (CPSetKeyParam returns %x)", GetLastError());
  } else if (!CryptSetHashParam(imit, HP_HASHSTARTVECT, ukm, 0)) {
    log(0, "InitPluginRNG: failed to set hash param HP_HASHSTARTVECT (CPSetHashParam returns %x)", GetLastError());
  } else if (!CryptEncrypt(kek, imit, 1, 0, wrapped, &n, 32)) {
    log(0, "InitPluginRNG: failed to encrypt seed (CPEncrypt returns 0x%x)", GetLastError());
  } else if (n = 4; !CryptGetHashParam(imit, HP_HASHVAL, mac, &n, 0)) {
    log(0, "InitPluginRNG: failed to get hash param (CPGetHashParam returns 0x%x)", GetLastError());
  } else {
    // The 115-byte SIMPLEBLOB of the seed under the seed-transport key.
    std::memset(blob, 0, 115);
    blob[0] = SIMPLEBLOB;
    blob[1] = 0x20;
    wire::store_le32(blob + 4, CALG_G28147);
    wire::store_le32(blob + 8, SIMPLEBLOB_MAGIC);
    wire::store_le32(blob + 12, CALG_G28147);
    std::memcpy(blob + 16, ukm, 8);
    std::memcpy(blob + 24, wrapped, 32);
    std::memcpy(blob + 56, mac, 4);
    static const uint8_t kParams[11] = {0x30, 0x09, 0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};
    std::memcpy(blob + 60, kParams, sizeof kParams);
    status = ZP_OK;
  }
  destroy_hash(h, "InitPluginRNG: failed to destroy hash (CPDestroyHash returns %x)");
  destroy_hash(imit, "InitPluginRNG: failed to destroy hash (CPDestroyHash returns %x)");
  destroy_key(kek, "InitPluginRNG: failed to destroy key (CPDestroyKey returns %x)");
  explicit_bzero(transport, sizeof transport);
  explicit_bzero(wrapped, sizeof wrapped);
  return status;
}

int32_t seed_csp(const void* seed, uint32_t length) {
  uint8_t blob[115];
  int32_t status = seed_blob(seed, length, blob);
  if (status != ZP_OK) return status;
  CSP_DATA_DESC desc{sizeof blob, 0, reinterpret_cast<uintptr_t>(blob)};
  if (!CryptSetProvParam(global().cache[0].prov, PP_RANDOM, reinterpret_cast<const BYTE*>(&desc), 0)) {
    log(0, "InitPluginRNG: failed to set prov param PP_RANDOM (CPSetProvParam returns %x)", GetLastError());
    status = ZP_ERR_CANT_INIT;
  } else {
    log(1, "InitPluginRNG: CPSetProvParam(PP_RANDOM) success");
  }
  explicit_bzero(blob, sizeof blob);
  return status;
}

// ---- Kernel-level algorithms: the open makes the blob the twin's ZP_Alg_K2K_Open takes ----

int32_t kernel_open(void* provider, ZPAlgInstance* instance, ZPKeyDescriptor* keys, uint32_t flags) {
  Global& g = global();
  Entry* e = entry_of(provider);
  // A direct open without an entry takes entry 0.
  if (e == nullptr && provider == nullptr && g.cache) e = &g.cache[0];
  if (e == nullptr || instance == nullptr || keys == nullptr) return ZP_ERR_BAD_PARAMETERS;
  if (instance->KernelIndex == 0) {
    log(0, "gost_kopen(): ZP_KIDX_GET failed, alg='%s'", instance->Alg.Name);
    return ZP_ERR_INTERNAL;
  }
  uint32_t salt = 0;
  const ZPAlgRecord& a = instance->Alg;
  if ((a.Type == 1 && a.Id == 65) || (a.Type == 64 && (a.Id == 64 || a.Id == 306))) {
    salt = 0;
  } else if (a.Type == 65 && a.Id == 833) {
    salt = 4;
  } else if (a.Type == 65 && a.Id == 836) {
    salt = 12;
  } else {
    return ZP_ERR_NOT_SUPPORTED;
  }
  const ALG_ID alg = a.Type == 65 ? alg_of(a.Id) : CALG_G28147;
  ZPKeyDescriptor& k = keys[0];
  HCRYPTKEY key = 0;
  uint8_t salt_bytes[12] = {};
  const char* path = "";
  if (k.Type == ZPA_DATA) {
    path = "gost_kopen(ZPA_DATA)";
    if (k.Value == 0 || k.Length != 32 + salt) {
      log(0, "gost_kopen(ZPA_DATA): GOST_KEY_LEN (%d) + saltLen (%d) != KeyLen (%d)", 32, static_cast<int>(salt),
          static_cast<int>(k.Length));
      return ZP_ERR_INTERNAL;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(k.Value);
    key = create_key(*e, CALG_GR3411_2012_256, alg, bytes, 32);
    if (!key) {
      log(0, "gost_kopen(ZPA_DATA): create_key failed");
      return ZP_ERR_INTERNAL;
    }
    std::memcpy(salt_bytes, bytes + 32, salt);
  } else if (k.Type == ZPA_HCRYPTKEYMAT) {
    path = "gost_kopen(ZPA_HCRYPTKEYMAT)";
    if (const int32_t r = derive_from_keymat(*e, k, alg, CRYPT_EXPORTABLE, &key); r != ZP_OK) {
      log(0, "gost_kopen(ZPA_HCRYPTKEYMAT): vadi_derive_key_from_keymat failed, status %x", r);
      return r;
    }
    DWORD n = salt;
    if (salt && (k.Value == 0 || k.Length < salt ||
                 !CryptGetHashParam(static_cast<HCRYPTHASH>(k.Value), HP_HASHVAL, salt_bytes, &n, 0))) {
      log(0, "gost_kopen(ZPA_HCRYPTKEYMAT): CPGetHashParam: failed, error %x, ", GetLastError());
      destroy_key(key, "gost_kopen(ZPA_HCRYPTKEYMAT): LCPDestroyKey failed, error %x");
      return ZP_ERR_INTERNAL;
    }
    k.Length = static_cast<uint16_t>(k.Length - salt);
  } else {
    log(0, "gost_kopen: Unsupported key type %x", k.Type);
    return ZP_ERR_NOT_SUPPORTED;
  }

  // VADI_kOpen.
  auto* data = new (std::nothrow) uint8_t[salt + 128]();
  auto* state = data ? new (std::nothrow) ZPKernelKeyBlob{data, salt + 128} : nullptr;
  if (state == nullptr) {
    delete[] data;
    destroy_key(key, "gost_kopen: LCPDestroyKey failed, error %x");
    return ZP_ERR_NO_MEMORY;
  }
  int32_t status = ZP_OK;
  {
    std::lock_guard<std::recursive_mutex> hold(e->lock);
    if (e->exch_uses >= kUseRenew || !e->exch) status = create_exchange_key(*e);
    DWORD n = 100;
    if (status == ZP_OK && !CryptExportKey(key, e->exch, SIMPLEBLOB, 0, state->Data + 26, &n)) {
      log(0, "VADI_kOpen: CPExportKey failed, error 0x%x (hK = 0x%x, BlobSize = %d)", GetLastError(),
          static_cast<unsigned>(key), 100);
      status = ZP_ERR_INTERNAL;
    }
    if (status == ZP_OK) {
      ++e->exch_uses;
      uint8_t* b = state->Data;
      std::memcpy(b, &g.kernel_entry, 8);
      const uint16_t kidx = static_cast<uint16_t>(instance->KernelIndex - 1);
      std::memcpy(b + 8, &kidx, 2);
      wire::store_le32(b + 10, e->index);
      wire::store_le32(b + 14, flags);
      wire::store_le32(b + 18, e->exch_id);
      wire::store_le32(b + 22, n);
      const uint16_t s = static_cast<uint16_t>(salt);
      std::memcpy(b + 26 + n, &s, 2);
      std::memcpy(b + 28 + n, salt_bytes, salt);
    }
  }
  if (status != ZP_OK && k.Type == ZPA_HCRYPTKEYMAT) log(0, "gost_kopen(ZPA_HCRYPTKEYMAT): VADI_kOpen failed");
  explicit_bzero(salt_bytes, sizeof salt_bytes);
  char message[96];
  std::snprintf(message, sizeof message, "%s: LCPDestroyKey failed, error %%x", path);
  destroy_key(key, message);
  if (status != ZP_OK) {
    delete[] state->Data;
    delete state;
    return status;
  }
  instance->State = reinterpret_cast<uint64_t>(state);
  instance->Reserved = state->Size;
  instance->Alg.Flags = (instance->Alg.Flags & ~ZP_ALG_MULTICORE) | (flags & ZP_ALG_MULTICORE);
  return ZP_OK;
}

int32_t kernel_param(ZPAlgInstance*, uint32_t, void*, uint32_t*) { return ZP_ERR_NOT_SUPPORTED; }

int32_t kernel_close(ZPAlgInstance* instance) {
  if (instance == nullptr) return ZP_ERR_BAD_PARAMETERS;
  auto* state = reinterpret_cast<ZPKernelKeyBlob*>(instance->State);
  if (state) {
    explicit_bzero(state->Data, state->Size);
    delete[] state->Data;
    delete state;
  }
  instance->State = 0;
  instance->Reserved = 0;
  return ZP_OK;
}

int32_t kernel_transform(void*, void*, uint32_t, void*, void*, void*) { return ZP_ERR_NOT_SUPPORTED; }

}  // namespace extprov
