// The older generation of the kernel GOST plug-in: its own device requests (algorithm instances are opened and closed
// through the plug-in's device), 124-byte algorithm records, one exchange key without ids, and five rows: the GOST
// 28147-89 MAC in two forms, counter mode with the older two-slot diversification, and HMAC with GOST R 34.11-94 and
// Streebog-256. It shares the device name with kcrypt_mod: a host loads one or the other.
#include <dlfcn.h>
#include <kernel/kapi.h>
#include <registry/registry.h>
#include <wire/bytes.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <wire/bytes.h>

#include "older.h"
#include "older_core.h"
#include "plugin.h"

namespace kcrypt::older {

namespace {

constexpr char kName[] = "kcrypt_kernel";
constexpr uint32_t kRowCount = 5;
constexpr uint32_t kModeHmac = 6, kModeCtr = 11, kModeMac = 20;

struct Row {
  uint32_t id, type, mode, w4, w7, w10, w11, w12;
  const char* name;
};
constexpr Row kRows[kRowCount] = {
    {64, 64, kModeMac, 0, 32, 4, 0, 32, "ORMEK+ CSP GOST 28147-89 IMIT"},
    {512, 64, kModeMac, 0, 32, 4, 0, 32, "ORMEK+ CSP FAST IMIT"},
    {65, 2, kModeCtr, 32, 1, 0, 16, 0, "ORMEK+ CSP GOST 28147-89 cipher key diversification CTR"},
    {50, 64, kModeHmac, 0, 32, 32, 0, 32, "ORMEK+ CSP GOST R 34.11-94 HMAC"},
    {306, 64, kModeHmac, 0, 32, 32, 0, 32, "ORMEK+ CSP GOST R 34.11-2012 (256) HMAC128"},
};

OlderInstance g_table[kRowCount];
ControlBlock g_block{};
std::mutex g_control;
GPProvHandle g_provider = nullptr;
std::string g_registry_path;
std::mutex g_instances_lock;
std::set<uintptr_t> g_instances;  // the addresses handed out by OPEN

std::atomic_ref<uint32_t> in_use() { return std::atomic_ref<uint32_t>(g_block.InUse); }
void block_nothing(ControlBlock*) {}
uint64_t addr(const void* f) { return reinterpret_cast<uintptr_t>(f); }
const char* name_of(GPStatus s) { return core_status_name(int32_t(s)); }

void destroy(GPKeyHandle*& key, const char* message) {
  if (key == nullptr) return;
  const GPStatus s = GPDestroyKey(key);
  // Every caller passes a literal message with one %s for the value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (s != GP_OK) zp_log(0, message, name_of(s));
#pragma GCC diagnostic pop
  key = nullptr;
}

int key_class_of(uint32_t id) {
  switch (id) {
    case 50:
    case 64:
    case 65:
    case 306:
    case 512:
      return GP_CIPHER_GOST28147;
    case 832:
    case 833:
    case 837:
      return GP_CIPHER_MAGMA;
    case 834:
    case 836:
    case 838:
      return GP_CIPHER_KUZNYECHIK;
    default:
      zp_log(0, "ZpAlgId2KeyAlgId: unknown zpAlgId 0x%x\n", id);
      return 0;
  }
}

GPKeyHandle* create_key(const uint8_t* raw, uint32_t id) {
  const int key_class = key_class_of(id);
  if (key_class == 0 || g_provider == nullptr) return nullptr;
  GPHashHandle hash = nullptr;
  GPStatus s = GPCreateHash(g_provider, GP_HASH_STREEBOG256, nullptr, &hash);
  if (s != GP_OK) {
    zp_log(0, "create_key: GPCreateHash failed, error %s\n", name_of(s));
    return nullptr;
  }
  GPKeyHandle* key = nullptr;
  s = GPSetHash(hash, raw, 32);
  if (s == GP_OK) s = GPDeriveKey(g_provider, uint32_t(key_class), hash, &key);
  if (s != GP_OK) {
    zp_log(0, "create_key: GPDeriveKey failed, error %s\n", name_of(s));
    key = nullptr;
  }
  GPDestroyHash(hash);
  return key;
}

GPKeyHandle* handle_of(const ZPKeyDescriptor& d) {
  return d.Value ? *reinterpret_cast<GPKeyHandle* const*>(static_cast<uintptr_t>(d.Value)) : nullptr;
}

template <typename T>
T* state_of(OlderInstance* inst) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(inst->State));
}

// A ZPA_DATA key must be 32 bytes with an address and the open's third argument set.
bool data_key_ok(const ZPKeyDescriptor& d, uint32_t third) { return third != 0 && d.Value != 0 && d.Length == 32; }

// ---- IMIT (row 0) ----

struct ImitState {
  GPKeyHandle* key;
  uint32_t failures;
};

int32_t imit_open(OlderInstance* inst, ZPKeyDescriptor* key, uint32_t third) {
  if (inst == nullptr || key == nullptr) return ZP_ERR_INTERNAL;
  const uint32_t id = inst->Record.Id;
  if (id != 64 && id != 837 && id != 838) {
    zp_log(0, "ZpAlgId2ImitAlgId: unknown zpAlgId 0x%x\n", id);
    return ZP_ERR_INTERNAL;
  }
  const int key_class = key_class_of(id);
  if (key_class == 0) return ZP_ERR_INTERNAL;
  GPKeyHandle* k = nullptr;
  switch (key->Type) {
    case ZPA_DATA:
      if (!data_key_ok(*key, third)) return ZP_ERR_INCONSISTENT_TEMPLATE;
      k = create_key(reinterpret_cast<const uint8_t*>(key->Value), id);
      if (k == nullptr) return ZP_ERR_INTERNAL;
      break;
    case ZPA_HCRYPTKEY: {
      GPKeyHandle* source = handle_of(*key);
      const GPStatus s = source ? GPDuplicateKey(source, &k) : GPStatus{GP_ERR_INVALID_HANDLE};
      if (s != GP_OK) {
        zp_log(0, "imit_open: GPDuplicateKey failed, error %s\n", name_of(s));
        return ZP_ERR_INTERNAL;
      }
      break;
    }
    case ZPA_HCRYPTHASH: {
      const auto hash = reinterpret_cast<GPHashHandle>(static_cast<uintptr_t>(key->Value));
      const GPStatus s =
          hash ? GPDeriveKey(g_provider, uint32_t(key_class), hash, &k) : GPStatus{GP_ERR_INVALID_HANDLE};
      if (s != GP_OK) {
        zp_log(0, "imit_open: GPDeriveKey failed, error %s\n", name_of(s));
        return ZP_ERR_INTERNAL;
      }
      break;
    }
    default:
      zp_log(0, "imit_open: unknown key type %d\n", key->Type);
      return ZP_ERR_NOT_SUPPORTED;
  }
  auto* st = static_cast<ImitState*>(zp_alloc(sizeof(ImitState), kPlaceImit));
  if (st == nullptr) {
    destroy(k, "imit_close: GPDestroyKey failed, error %s\n");
    return ZP_ERR_NO_MEMORY;
  }
  st->key = k;
  inst->State = reinterpret_cast<uintptr_t>(st);
  return ZP_OK;
}

int32_t imit_close(OlderInstance* inst) {
  if (inst == nullptr) return ZP_ERR_INTERNAL;
  if (auto* st = state_of<ImitState>(inst)) {
    destroy(st->key, "imit_close: GPDestroyKey failed, error %s\n");
    zp_free(st);
  }
  inst->State = 0;
  return ZP_OK;
}

int32_t imit_transform(OlderInstance* inst, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* out_length,
                       const uint8_t* expected) {
  if (inst == nullptr || data == nullptr || out_length == nullptr || (out == nullptr && expected == nullptr)) {
    zp_log(0, "imit_transform: Inbuf = %p, Outbuf = %p, Outlen = %p, IV = %p\n", static_cast<const void*>(data),
           static_cast<void*>(out), static_cast<void*>(out_length), static_cast<const void*>(expected));
    return ZP_ERR_BAD_PARAMETERS;
  }
  auto* st = state_of<ImitState>(inst);
  if (st == nullptr) return ZP_ERR_INVALID_HANDLE;
  if (*out_length != inst->Record.OutputLength) {
    zp_log(0, "imit_transform: incorrect Outlen (expected %d, got %d)\n", int(inst->Record.OutputLength),
           int(*out_length));
    return ZP_ERR_INTERNAL;
  }
  uint8_t value[64];
  uint32_t n = sizeof value;
  const GPStatus s = GPGetMac(st->key, data, length, value, &n);
  if (s != GP_OK) {
    zp_log(0, "imit_transform: GPGetMac failed, error %s\n", name_of(s));
    return ZP_ERR_INTERNAL;
  }
  const uint32_t m = *out_length < n ? *out_length : n;
  if (out != nullptr) {
    std::memcpy(out, value, m);
    *out_length = m;
    return ZP_OK;
  }
  uint8_t diff = 0;
  for (uint32_t i = 0; i < m; ++i) diff |= uint8_t(value[i] ^ expected[i]);
  if (diff == 0) return ZP_OK;
  const uint32_t failures = std::atomic_ref<uint32_t>(st->failures).fetch_add(1) + 1;
  if (failures > 40000000) {
    zp_log(0, "imit_transform: ZP_ERR_WEAK_KEY 0x%x\n", failures);
    return ZP_ERR_WEAK_KEY;
  }
  return ZP_ERR_NOT_EQUAL;
}

// ---- FAST IMIT (row 1) ----

int32_t fast_imit_open(OlderInstance* inst, ZPKeyDescriptor* key, uint32_t third) {
  if (inst == nullptr || key == nullptr) return ZP_ERR_INTERNAL;
  GPKeyHandle* k = nullptr;
  switch (key->Type) {
    case ZPA_DATA:
      if (!data_key_ok(*key, third)) return ZP_ERR_INCONSISTENT_TEMPLATE;
      k = create_key(reinterpret_cast<const uint8_t*>(key->Value), 64);
      if (k == nullptr) return ZP_ERR_INTERNAL;
      break;
    case ZPA_HCRYPTKEY: {
      GPKeyHandle* source = handle_of(*key);
      const GPStatus s = source ? GPDuplicateKey(source, &k) : GPStatus{GP_ERR_INVALID_HANDLE};
      if (s != GP_OK) {
        zp_log(0, "fast_imit_open: GPDuplicateKey failed, error %s\n", name_of(s));
        return ZP_ERR_INTERNAL;
      }
      break;
    }
    case ZPA_HCRYPTHASH: {
      const auto hash = reinterpret_cast<GPHashHandle>(static_cast<uintptr_t>(key->Value));
      const GPStatus s =
          hash ? GPDeriveKey(g_provider, GP_CIPHER_GOST28147, hash, &k) : GPStatus{GP_ERR_INVALID_HANDLE};
      if (s != GP_OK) {
        zp_log(0, "fast_imit_open: GPDeriveKey failed, error %s\n", name_of(s));
        return ZP_ERR_INTERNAL;
      }
      break;
    }
    default:
      zp_log(0, "fast_imit_open: unsupported key type %d\n", key->Type);
      return ZP_ERR_NOT_SUPPORTED;
  }
  inst->State = reinterpret_cast<uintptr_t>(k);
  return ZP_OK;
}

int32_t fast_imit_close(OlderInstance* inst) {
  if (inst == nullptr) return ZP_ERR_INTERNAL;
  GPKeyHandle* k = state_of<GPKeyHandle>(inst);
  destroy(k, "fast_imit_close: GPDestroyKey failed, error %s\n");
  inst->State = 0;
  return ZP_OK;
}

int32_t fast_imit_transform(OlderInstance* inst, const uint8_t* data, uint32_t length, uint8_t* out,
                            uint32_t* out_length, const uint8_t* expected) {
  if (inst == nullptr || out_length == nullptr) return ZP_ERR_BAD_PARAMETERS;
  if (*out_length != 4) return ZP_ERR_BUFFER_TOO_SMALL;
  uint32_t mac = 0;
  const GPStatus s = core_mac_data(data, length, &mac, state_of<GPKeyHandle>(inst));
  if (s != GP_OK) {
    zp_log(0, "fast_imit_transform: GPMacData failed, error %s\n", name_of(s));
    return ZP_ERR_INTERNAL;
  }
  if (out != nullptr) {
    std::memcpy(out, &mac, 4);
    return ZP_OK;
  }
  if (expected != nullptr) return std::memcmp(expected, &mac, 4) == 0 ? ZP_OK : ZP_ERR_NOT_EQUAL;
  return ZP_OK;
}

// ---- HMAC (rows 3 and 4) ----

struct HmacState {
  GPKeyHandle* key;
  uint32_t hash_id;
};

uint32_t hash_of(uint32_t id) {
  return id == 50 ? GP_HASH_GOST94 : id == 306 ? GP_HASH_STREEBOG256 : id == 307 ? GP_HASH_STREEBOG512 : 0;
}

int32_t hmac_open(OlderInstance* inst, ZPKeyDescriptor* key, uint32_t third) {
  if (inst == nullptr || key == nullptr) return ZP_ERR_INTERNAL;
  const uint32_t hash_id = hash_of(inst->Record.Id);
  if (hash_id == 0) return ZP_ERR_INTERNAL;
  const uint32_t size = hash_id == GP_HASH_STREEBOG512 ? 64 : 32;
  GPKeyHandle* k = nullptr;
  if (key->Type == ZPA_DATA) {
    if (third == 0 || key->Value == 0) return ZP_ERR_INCONSISTENT_TEMPLATE;
    const auto* bytes = reinterpret_cast<const uint8_t*>(key->Value);
    GPHashHandle hash = nullptr;
    GPStatus s = GPCreateHash(g_provider, hash_id, nullptr, &hash);
    if (s != GP_OK) {
      zp_log(0, "gost_hmac_open: GPCreateHash failed(ZPA_DATA1), error %s\n", name_of(s));
      return ZP_ERR_INTERNAL;
    }
    // A longer key is hashed first; a shorter one is padded with zeros.
    if (key->Length > size) {
      s = GPHashData(hash, bytes, key->Length);
      if (s != GP_OK) zp_log(0, "gost_hmac_open: GPHashData failed, error %s\n", name_of(s));
    } else {
      uint8_t padded[64] = {};
      std::memcpy(padded, bytes, key->Length);
      s = GPSetHash(hash, padded, size);
      explicit_bzero(padded, sizeof padded);
      if (s != GP_OK) zp_log(0, "gost_hmac_open: GPSetHash(KeyBuf) failed %s\n", name_of(s));
    }
    if (s == GP_OK) {
      s = GPDeriveKey(g_provider, size == 64 ? GP_CIPHER_SECRET64 : GP_CIPHER_GOST28147, hash, &k);
      if (s != GP_OK) zp_log(0, "gost_hmac_open: GPDeriveKey failed, error %s\n", name_of(s));
    }
    const GPStatus d = GPDestroyHash(hash);
    if (d != GP_OK) zp_log(0, "gost_hmac_open: GPDestroyHash failed, error %s\n", name_of(d));
    if (s != GP_OK) return ZP_ERR_INTERNAL;
  } else if (key->Type == ZPA_HCRYPTKEY) {
    GPKeyHandle* source = handle_of(*key);
    const GPStatus s = source ? GPDuplicateKey(source, &k) : GPStatus{GP_ERR_INVALID_HANDLE};
    if (s != GP_OK) {
      zp_log(0, "gost_hmac_open: GPDuplicateKey failed, error %s\n", name_of(s));
      return ZP_ERR_INTERNAL;
    }
  } else {
    return ZP_ERR_INTERNAL;
  }
  auto* st = static_cast<HmacState*>(zp_alloc(sizeof(HmacState), 42));
  if (st == nullptr) {
    destroy(k, "gost_hmac_close: GPDestroyKey failed, error %s\n");
    return ZP_ERR_NO_MEMORY;
  }
  st->key = k;
  st->hash_id = hash_id;
  inst->State = reinterpret_cast<uintptr_t>(st);
  return ZP_OK;
}

int32_t hmac_close(OlderInstance* inst) {
  if (inst == nullptr) return ZP_ERR_INTERNAL;
  if (auto* st = state_of<HmacState>(inst)) {
    destroy(st->key, "gost_hmac_close: GPDestroyKey failed, error %s\n");
    zp_free(st);
  }
  inst->State = 0;
  return ZP_OK;
}

int32_t hmac_transform(OlderInstance* inst, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* out_length,
                       const uint8_t* expected) {
  if (inst == nullptr || data == nullptr || out_length == nullptr || (out == nullptr && expected == nullptr)) {
    zp_log(0, "gost_hmac_transform: Inbuf = %p, Outbuf = %p, Outlen = %p, IV = %p\n", static_cast<const void*>(data),
           static_cast<void*>(out), static_cast<void*>(out_length), static_cast<const void*>(expected));
    return ZP_ERR_BAD_PARAMETERS;
  }
  auto* st = state_of<HmacState>(inst);
  if (st == nullptr) return ZP_ERR_INVALID_HANDLE;
  uint8_t value[64];
  uint32_t n = sizeof value;
  const GPStatus s = GPGetHmac(st->key, st->hash_id, data, length, value, &n);
  if (s != GP_OK) {
    zp_log(0, "gost_hmac_transform: GPGetHmac (Outbuf != NULL) failed, error %s\n", name_of(s));
    return ZP_ERR_INTERNAL;
  }
  if (*out_length > n) return ZP_ERR_BAD_PARAMETERS;
  if (out != nullptr) {
    std::memcpy(out, value, *out_length);
    return ZP_OK;
  }
  uint8_t diff = 0;
  for (uint32_t i = 0; i < *out_length; ++i) diff |= uint8_t(value[i] ^ expected[i]);
  return diff == 0 ? ZP_OK : ZP_ERR_NOT_EQUAL;
}

// ---- Counter mode, older two-slot diversification (row 2) ----

struct CtrSlot {
  GPKeyHandle* key;
  uint32_t number;  // 0xFFFFFFFF none
  uint32_t bytes;
  uint32_t packets;
  uint64_t index;
  uint64_t running;
};
struct CtrState {
  std::mutex mutex;
  GPKeyHandle* hKI;
  CtrSlot slot[2];
};

GPKeyHandle* divers(GPKeyHandle* key, uint32_t seed_value) {
  uint8_t seed[4];
  wire::store_be32(seed, seed_value);
  GPKeyHandle* out = nullptr;
  const GPStatus s = GPDiversifyKey(key, GP_DIVERSIFY_CRYPTOPRO, nullptr, 0, seed, 4, &out);
  if (s != GP_OK) {
    zp_log(0, "divers_key: GPDiversifyKey failed, error %s\n", name_of(s));
    return nullptr;
  }
  return out;
}

// The leaf of key number k: diversified by k's high half, then by k; nothing is cached.
GPKeyHandle* full_diver(GPKeyHandle* hKI, uint32_t k) {
  GPKeyHandle* mid = divers(hKI, k & 0xFFFF0000u);
  if (mid == nullptr) return nullptr;
  GPKeyHandle* leaf = divers(mid, k);
  destroy(mid, "full_diver: GPDestroyKey failed, error %s\n");
  return leaf;
}

// Makes `slot` hold key number k; the sender first keeps its current key in slot 1.
bool diversify(CtrState* st, uint32_t k, CtrSlot* slot, uint32_t mode) {
  if (slot == nullptr) {
    destroy(st->slot[1].key, "diversify: GPDestroyKey failed, error %s\n");
    st->slot[1] = st->slot[0];
    st->slot[0] = CtrSlot{nullptr, 0xFFFFFFFF, 0, 0, 0, 0};
    slot = &st->slot[0];
  } else {
    destroy(slot->key, "diversify: GPDestroyKey failed, error %s\n");
    *slot = CtrSlot{nullptr, 0xFFFFFFFF, 0, 0, 0, 0};
  }
  GPKeyHandle* leaf = full_diver(st->hKI, k);
  if (leaf == nullptr) return false;
  const uint32_t key_mode = mode == kModeCtr ? GP_KEYMODE_CTR : mode == 14 ? GP_KEYMODE_MGM : 0;
  const GPStatus s = key_mode ? GPSetKeyParam(leaf, KP_Mode, &key_mode) : GPStatus{GP_ERR_UNSUPPORTED};
  if (s != GP_OK) {
    zp_log(0, "tune_cipher_key: GPSetKeyParam(KP_Mode) failed, error %s\n", name_of(s));
    destroy(leaf, "diversify: GPDestroyKey failed, error %s\n");
    return false;
  }
  slot->key = leaf;
  slot->number = k;
  return true;
}

int32_t ctr_open(OlderInstance* inst, ZPKeyDescriptor* key, uint32_t third) {
  if (inst == nullptr || key == nullptr) return ZP_ERR_INTERNAL;
  if (key_class_of(inst->Record.Id) == 0) {
    zp_log(0, "gost_diver_open: ZpAlgId2KeyAlgId failed\n");
    return ZP_ERR_INTERNAL;
  }
  void* memory = zp_alloc(sizeof(CtrState), kPlaceState);
  if (memory == nullptr) {
    zp_log(0, "gost_diver_open: ZP_Alloc failed\n");
    return ZP_ERR_NO_MEMORY;
  }
  auto* st = new (memory) CtrState{};
  st->slot[0].number = st->slot[1].number = 0xFFFFFFFF;
  auto fail = [&](int32_t r) {
    for (CtrSlot& s : st->slot) destroy(s.key, "gost_diver_close: GPDestroyKey failedW, error %s\n");
    destroy(st->hKI, "gost_diver_close: GPDestroyKey failed0, error %s\n");
    st->~CtrState();
    zp_free(st);
    return r;
  };
  if (key->Type == ZPA_DATA) {
    if (!data_key_ok(*key, third)) return fail(ZP_ERR_INCONSISTENT_TEMPLATE);
    st->hKI = create_key(reinterpret_cast<const uint8_t*>(key->Value), inst->Record.Id);
  } else if (key->Type == ZPA_HCRYPTKEY) {
    GPKeyHandle* source = handle_of(*key);
    const GPStatus s = source ? GPDuplicateKey(source, &st->hKI) : GPStatus{GP_ERR_INVALID_HANDLE};
    if (s != GP_OK) {
      st->hKI = nullptr;
      zp_log(0, "gost_diver_open: GPDuplicateKey: failed, error %s, ref_count %d\n", name_of(s), int(in_use().load()));
    }
  }
  if (st->hKI == nullptr) return fail(ZP_ERR_INTERNAL);
  if (!diversify(st, 0, nullptr, inst->Record.Mode)) return fail(ZP_ERR_INTERNAL);
  inst->State = reinterpret_cast<uintptr_t>(st);
  return ZP_OK;
}

int32_t ctr_close(OlderInstance* inst) {
  if (inst == nullptr) return ZP_ERR_INTERNAL;
  if (auto* st = state_of<CtrState>(inst)) {
    {
      std::lock_guard<std::mutex> lock(st->mutex);
      for (CtrSlot& s : st->slot) destroy(s.key, "gost_diver_close: GPDestroyKey failedW, error %s\n");
      destroy(st->hKI, "gost_diver_close: GPDestroyKey failed0, error %s\n");
    }
    st->~CtrState();
    zp_free(st);
  }
  inst->State = 0;
  return ZP_OK;
}

int32_t ctr_encrypt(OlderInstance* inst, void*, uint32_t length, uint8_t* data, void*, uint8_t* iv_area) {
  if (inst == nullptr || (data == nullptr && length) || iv_area == nullptr) return ZP_ERR_BAD_PARAMETERS;
  auto* st = state_of<CtrState>(inst);
  if (st == nullptr) return ZP_ERR_INVALID_HANDLE;
  GPKeyHandle* key;
  uint32_t number;
  uint64_t index;
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    CtrSlot& s = st->slot[0];
    if (uint64_t{s.bytes} + length >= 0x400000 || s.packets >= 4096) {
      if (s.number == 0xFFFFFFFF) {
        zp_log(0, "gost_diver_encrypt: DSTATE overflow, DSTATE = %d\n", int(s.number));
        return ZP_ERR_WEAK_KEY;
      }
      if (!diversify(st, s.number + 1, nullptr, inst->Record.Mode)) return ZP_ERR_INTERNAL;
    }
    CtrSlot& cur = st->slot[0];
    cur.bytes += length;
    cur.packets += 1;
    index = cur.index++;
    key = cur.key;
    number = cur.number;
    ++cur.running;
  }
  wire::store_be32(iv_area, number);
  wire::store_be64(iv_area + 4, index);
  uint8_t iv[8];
  std::memcpy(iv, iv_area + 4, 8);
  const GPStatus s = GPEncryptCtr(key, iv, data, length, 0);
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    for (CtrSlot& slot : st->slot)
      if (slot.key == key && slot.running) --slot.running;
  }
  if (s != GP_OK) {
    zp_log(0, "decrypt: GPEncryptCtr failed, error %s\n", name_of(s));
    return ZP_ERR_INTERNAL;
  }
  return ZP_OK;
}

int32_t ctr_decrypt(OlderInstance* inst, void*, uint32_t length, uint8_t* data, void*, uint8_t* iv_area) {
  if (inst == nullptr || (data == nullptr && length) || iv_area == nullptr) return ZP_ERR_BAD_PARAMETERS;
  auto* st = state_of<CtrState>(inst);
  if (st == nullptr) return ZP_ERR_INVALID_HANDLE;
  const uint32_t number = wire::load_be32(iv_area);
  CtrSlot* slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    for (CtrSlot& s : st->slot)
      if (s.number == number && s.key != nullptr) slot = &s;
    if (slot == nullptr) {
      // An idle slot: the empty one, else the one with the lower key number.
      CtrSlot* pick = nullptr;
      for (CtrSlot& s : st->slot) {
        if (s.running) continue;
        if (pick == nullptr || s.number == 0xFFFFFFFF || (pick->number != 0xFFFFFFFF && s.number < pick->number))
          pick = &s;
      }
      if (pick == nullptr) {
        zp_log(0, "gost_diver_decrypt(): all keys are busy, recvDSTATE = %d, DSTATE[0] = %d, DSTATE[1] = %d\n",
               int(number), int(st->slot[0].number), int(st->slot[1].number));
        return ZP_ERR_REF_COUNT;
      }
      if (!diversify(st, number, pick, inst->Record.Mode)) return ZP_ERR_INTERNAL;
      slot = pick;
    }
    slot->bytes += length;
    slot->packets += 1;
    ++slot->running;
  }
  uint8_t iv[8];
  std::memcpy(iv, iv_area + 4, 8);
  const GPStatus s = GPDecryptCtr(slot->key, iv, data, length, 0);
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    --slot->running;
  }
  if (s != GP_OK) {
    zp_log(0, "decrypt: GPDecryptCtr failed, error %s\n", name_of(s));
    return ZP_ERR_INTERNAL;
  }
  return ZP_OK;
}

// A row as it is now: its flags change under concurrent starts, so they are read on their own.
void copy_row(OlderInstance* out, OlderInstance* row) {
  constexpr size_t kFlags = offsetof(OlderInstance, Record.Flags);
  auto* to = reinterpret_cast<uint8_t*>(out);
  const auto* from = reinterpret_cast<const uint8_t*>(row);
  std::memcpy(to, from, kFlags);
  out->Record.Flags = std::atomic_ref<uint32_t>(row->Record.Flags).load();
  std::memcpy(to + kFlags + 4, from + kFlags + 4, sizeof(OlderInstance) - kFlags - 4);
}

int32_t answers_1(OlderInstance*, void*, uint32_t*) { return ZP_OK; }
int32_t answers_2(OlderInstance*, void*, uint32_t*) { return ZP_ERR_NOT_SUPPORTED; }
int32_t backward_none(OlderInstance*, const uint8_t*, uint32_t, uint8_t*, uint32_t*, const uint8_t*) {
  return ZP_ERR_NOT_SUPPORTED;
}

void init_table() {
  for (uint32_t i = 0; i < kRowCount; ++i) {
    const Row& r = kRows[i];
    OlderInstance& a = g_table[i];
    std::memset(static_cast<void*>(&a), 0, sizeof a);
    a.Record.Id = r.id;
    a.Record.Type = r.type;
    a.Record.Mode = r.mode;
    a.Record.KeySize1 = a.Record.KeySize2 = a.Record.KeyLength = r.w4;
    a.Record.Size2a = a.Record.Size2b = a.Record.Size2c = r.w7;
    a.Record.OutputLength = r.w10;
    a.Record.IvLength = r.w11;
    a.Record.ExtraKeyLength = r.w12;
    std::strncpy(a.Record.Name, r.name, sizeof a.Record.Name - 1);
    a.Record.Flags = ZP_ALG_KERNEL;
    const void* ops[5];
    switch (i) {
      case 0:
        ops[0] = reinterpret_cast<const void*>(&imit_open), ops[1] = reinterpret_cast<const void*>(&answers_1),
        ops[2] = reinterpret_cast<const void*>(&imit_close), ops[3] = reinterpret_cast<const void*>(&imit_transform),
        ops[4] = reinterpret_cast<const void*>(&backward_none);
        break;
      case 1:
        ops[0] = reinterpret_cast<const void*>(&fast_imit_open), ops[1] = reinterpret_cast<const void*>(&answers_1),
        ops[2] = reinterpret_cast<const void*>(&fast_imit_close),
        ops[3] = reinterpret_cast<const void*>(&fast_imit_transform),
        ops[4] = reinterpret_cast<const void*>(&backward_none);
        break;
      case 2:
        ops[0] = reinterpret_cast<const void*>(&ctr_open), ops[1] = reinterpret_cast<const void*>(&answers_2),
        ops[2] = reinterpret_cast<const void*>(&ctr_close), ops[3] = reinterpret_cast<const void*>(&ctr_encrypt),
        ops[4] = reinterpret_cast<const void*>(&ctr_decrypt);
        break;
      default:
        ops[0] = reinterpret_cast<const void*>(&hmac_open), ops[1] = reinterpret_cast<const void*>(&answers_1),
        ops[2] = reinterpret_cast<const void*>(&hmac_close), ops[3] = reinterpret_cast<const void*>(&hmac_transform),
        ops[4] = reinterpret_cast<const void*>(&backward_none);
        break;
    }
    for (int k = 0; k < 5; ++k) a.Ops[k] = addr(ops[k]);
    a.Ops[5] = addr(&g_block);
  }
}

void set_active() {
  static const uint32_t kPairs[][2] = {{50, 8},   {50, 64},  {306, 8},  {306, 64}, {307, 8}, {307, 64},
                                       {66, 10},  {322, 10}, {323, 10}, {64, 2},   {65, 2},  {64, 64},
                                       {837, 64}, {838, 64}, {512, 64}, {833, 2},  {836, 2}, {836, 66}};
  for (const auto& pair : kPairs)
    for (OlderInstance& a : g_table) {
      if (a.Record.Id != pair[0] || a.Record.Type != pair[1]) continue;
      const uint32_t before = std::atomic_ref<uint32_t>(a.Record.Flags).fetch_or(ZP_ALG_ACTIVE);
      if (!(before & ZP_ALG_ACTIVE)) zp_log(1, "InitPlugin: AlgName: %s set active\n", a.Record.Name);
    }
}

// ---- Start, stop, agreement ----

void teardown() {
  zp_log(3, "FinitPlugin: %s g_hProvider=%p\n", kName, static_cast<void*>(g_provider));
  core_drop_exchange_key();
  if (g_provider == nullptr) return;
  const GPStatus s = GPCloseProvider(g_provider);
  if (s != GP_OK) zp_log(0, "ReleaseProvider: GPCloseProvider failed, error %s\n", name_of(s));
  g_provider = nullptr;
}

uint32_t max_handles() {
  uint64_t value = 0x40000;
  registry::Store store(registry::defaultPath());
  if (store.load(nullptr)) {
    if (const registry::Value* v = store.find(g_registry_path + "\\Parameters", "MaxHandles")) {
      if (v->type == registry::REG_DWORD && v->data.size() == 4) {
        value = wire::load_le32(reinterpret_cast<const uint8_t*>(v->data.data()));
      } else if (v->type == registry::REG_QWORD && v->data.size() == 8) {
        value = wire::load_le64(reinterpret_cast<const uint8_t*>(v->data.data()));
      }
    }
  }
  if (value > 0x1000000) {
    value = 0x1000000;
    zp_log(1, "InitPlugin %s: MaxHandles - erroneous value, max value will be used: %u\n", kName, unsigned(value));
  }
  zp_log(1, "InitPlugin %s: MaxHandles=%u\n", kName, unsigned(value));
  return uint32_t(value);
}

int32_t key_sync(const uint8_t* block, uint32_t length, uint8_t* out, uint32_t capacity, uint32_t* reply_length) {
  if (length < 4) return ZP_ERR_FAILURE;
  const uint32_t seed_length = wire::load_le32(block);
  if (uint64_t{length} <= uint64_t{seed_length} + 4) {
    zp_log(0, "ZP_GOST_KeySync: insufficient inlen = %d\n", int(length));
    return ZP_ERR_FAILURE;
  }
  GPKeyHandle* pair = nullptr;
  auto fail = [&] {
    destroy(pair, "GPDestroyKey failed, error %s\n");
    core_drop_exchange_key();
    return ZP_ERR_FAILURE;
  };
  GPStatus s = core_init_random(g_provider, block + 4, seed_length);
  if (s != GP_OK) {
    zp_log(0, "ZP_GOST_KeySync: GPInitRandom failed, error %s\n", name_of(s));
    return fail();
  }
  s = core_gen_dh_key_pair(g_provider, 3, GP_HASH_STREEBOG256, &pair);
  if (s != GP_OK) {
    zp_log(0, "ZP_GOST_KeySync: GPGenDHKeyPair failed, error %s\n", name_of(s));
    return fail();
  }
  uint32_t n = 0;
  s = core_export_dh_public(pair, 0, nullptr, &n);
  if (s != GP_OK) {
    zp_log(0, "ZP_GOST_KeySync: GPExportDHPublic failed, error %s\n", name_of(s));
    return fail();
  }
  if (n > capacity) return fail();
  s = core_export_dh_public(pair, 0, out, &n);
  if (s != GP_OK) {
    zp_log(0, "ZP_GOST_KeySync: GPExportDHPublic2 failed, error %s\n", name_of(s));
    return fail();
  }
  core_drop_exchange_key();
  s = core_derive_dh_shared_key(pair, block + 4 + seed_length, length - 4 - seed_length);
  if (s != GP_OK) {
    zp_log(0, "ZP_GOST_KeySync: GPDeriveDHSharedKey failed, error %s\n", name_of(s));
    return fail();
  }
  destroy(pair, "GPDestroyKey failed, error %s\n");
  *reply_length = n;
  zp_log(3, "ZP_GOST_KeySync: ExchKey generation success %d\n", 1);
  return ZP_OK;
}

int32_t init_plugin(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t capacity, uint32_t* reply_length) {
  if (length < 8) {
    zp_log(0, "InitPlugin: inlen too small\n");
    return ZP_ERR_FAILURE;
  }
  std::lock_guard<std::mutex> control(g_control);
  max_handles();
  if (g_provider == nullptr) {
    uint32_t failed = 0;
    const GPStatus s = GPInit(2, 1, &failed);
    if (s != GP_OK) {
      zp_log(0, "InitPlugin: Can't init ORMEK+ CSP provider, error %s\n",
             name_of(s == GP_ERR_SELFTEST ? GP_ERR_SELFTEST : GP_ERR_FAILED));
      teardown();
      return ZP_ERR_FAILURE;
    }
    set_active();
    if (GPOpenProvider(provider_services(), &g_provider) != GP_OK) {
      zp_log(0, "AcquireProvider: GPOpenProvider failed, error %s\n", name_of(GP_ERR_FAILED));
      g_provider = nullptr;
      teardown();
      return ZP_ERR_FAILURE;
    }
    uint32_t level = 0, n = 4;
    GPGetProvParam(g_provider, PP_FastVuzaro, &level, &n);
    zp_log(1, "InitPlugin: ORMEK+ CSP provider: %d successfully loaded.\n", int(wire::load_le32(in + 4)));
    zp_log(1, "InitPlugin: ORMEK+ CSP provider: Use fast code: %s.\n", level > 1 ? "Yes" : "No");
  }
  if (length == 8) return ZP_OK;
  const int32_t r = key_sync(in + 8, length - 8, out, capacity, reply_length);
  if (r != ZP_OK && in_use().load() == 0) teardown();
  return r;
}

int32_t get_plugin_conf(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t capacity, uint32_t* reply_length) {
  constexpr uint32_t kHeaderReply = 4 + sizeof(ZPPluginHeader), kAlgReply = sizeof(OlderRecord) + 48;
  if (capacity < kHeaderReply) {
    zp_log(0, "ZP_K2U_GetPluginConf: bad input params (bad outlen=%d)\n", int(capacity));
    return ZP_ERR_BUFFER_TOO_SMALL;
  }
  if (length < 4) {
    zp_log(0, "ZP_K2U_GetPluginConf: bad input params (bad inlen=%d)\n", int(length));
    wire::store_le32(out, ZP_ERR_BAD_PARAMETERS);
    *reply_length = 4;
    return ZP_ERR_BAD_PARAMETERS;
  }
  const bool with = wire::load_le32(in) != 0;
  const uint32_t wanted = kHeaderReply + (with ? kAlgReply * kRowCount : 0);
  if (capacity < wanted) {
    zp_log(0, "ZP_K2U_GetPluginConf: very small output buffer (outlen=%d, wanted=%d)\n", int(capacity), int(wanted));
    wire::store_le32(out, ZP_ERR_BUFFER_TOO_SMALL);
    *reply_length = 4;
    return ZP_ERR_BUFFER_TOO_SMALL;
  }
  wire::store_le32(out, ZP_OK);
  std::memcpy(out + 4, &g_block.Header, sizeof g_block.Header);
  if (with)
    for (uint32_t i = 0; i < kRowCount; ++i) {
      OlderInstance row;
      copy_row(&row, &g_table[i]);
      const OlderRecord& r = row.Record;
      std::memcpy(out + kHeaderReply + kAlgReply * i, &r, sizeof r);
      std::memcpy(out + kHeaderReply + kAlgReply * i + sizeof r, g_table[i].Ops, 48);
    }
  *reply_length = wanted;
  return ZP_OK;
}

int32_t finit_plugin(uint8_t* out, uint32_t* reply_length) {
  zp_log(4, "=>ZP_Conf_K2U_FinitPlugin\n");
  std::lock_guard<std::mutex> control(g_control);
  const uint32_t n = in_use().load();
  if (n != 0)
    zp_log(2, "[%s] ZP_Conf_K2U_FinitPlugin: %d algorithms are in use\n", kName, int(n));
  else
    teardown();
  wire::store_le32(out, n);
  *reply_length = 4;
  zp_log(3, "ZP_Conf_K2U_FinitPlugin refs=%d\n", int(n));
  return ZP_OK;
}

int32_t alg_open(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* reply_length) {
  if (length < 8) return ZP_ERR_INTERNAL;
  const uint16_t index = wire::load_le16(in), copied = wire::load_le16(in + 2);
  const uint32_t blob_length = wire::load_le32(in + 4);
  if (uint64_t{length} < 8 + uint64_t{blob_length} || index >= kRowCount) return ZP_ERR_INTERNAL;
  GPKeyHandle* key = nullptr;
  const GPStatus s = core_import_key(in + 8, blob_length, &key);
  if (s != GP_OK) {
    zp_log(0, "ZP_Alg_K2U_Open: GPImportKey(encrypted blob) failed, error %s, %d\n", name_of(s), int(in_use().load()));
    return ZP_ERR_INTERNAL;
  }
  auto* inst = static_cast<OlderInstance*>(zp_alloc(sizeof(OlderInstance), kPlaceInstance));
  if (inst == nullptr) {
    destroy(key, "LCPDestroyKey failed, error %s\n");
    return ZP_ERR_NO_MEMORY;
  }
  copy_row(inst, &g_table[index]);
  ZPKeyDescriptor d{};
  d.Type = ZPA_HCRYPTKEY;
  std::memcpy(reinterpret_cast<uint8_t*>(&d) + 2, &copied, 2);
  d.Value = reinterpret_cast<uintptr_t>(&key);
  const auto open = reinterpret_cast<OlderOpenFn>(static_cast<uintptr_t>(inst->Ops[0]));
  const int32_t r = open(inst, &d, 1);
  destroy(key, "GPDestroyKey failed, error %s\n");
  if (r != ZP_OK) {
    zp_free(inst);
    wire::store_le32(out, uint32_t(r));
    *reply_length = 4;
    return r;
  }
  {
    std::lock_guard<std::mutex> lock(g_instances_lock);
    g_instances.insert(reinterpret_cast<uintptr_t>(inst));
  }
  wire::store_le32(out, ZP_OK);
  const uint16_t flags = uint16_t(inst->Record.Flags);
  std::memcpy(out + 4, &flags, 2);
  const uint64_t address = reinterpret_cast<uintptr_t>(inst);
  std::memcpy(out + 6, &address, 8);
  *reply_length = 14;
  in_use().fetch_add(1);
  block_nothing(&g_block);
  return ZP_OK;
}

int32_t alg_close(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* reply_length) {
  if (length != 8) return ZP_ERR_INTERNAL;
  uint64_t address;
  std::memcpy(&address, in, 8);
  {
    // Only an address this plug-in handed out is closed.
    std::lock_guard<std::mutex> lock(g_instances_lock);
    if (g_instances.erase(uintptr_t(address)) == 0) return ZP_ERR_INTERNAL;
  }
  auto* inst = reinterpret_cast<OlderInstance*>(static_cast<uintptr_t>(address));
  const auto close = reinterpret_cast<OlderCloseFn>(static_cast<uintptr_t>(inst->Ops[2]));
  const int32_t r = close(inst);
  wire::store_le32(out, uint32_t(r));
  *reply_length = 4;
  if (r != ZP_OK) {
    std::lock_guard<std::mutex> lock(g_instances_lock);
    g_instances.insert(uintptr_t(address));
    return r;
  }
  zp_free(inst);
  in_use().fetch_sub(1);
  block_nothing(&g_block);
  return ZP_OK;
}

kapi::NTSTATUS device_ioctl(void*, kapi::KFile*, uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len,
                            uint32_t* info) {
  return handle_request(code, buf, in_len, out_len, info) == ZP_OK ? kapi::STATUS_SUCCESS : kapi::STATUS_UNSUCCESSFUL;
}
kapi::NTSTATUS device_read(void*, kapi::KFile*, uint8_t*, uint32_t, uint32_t* info) {
  *info = 0;
  return kapi::STATUS_NOT_IMPLEMENTED;
}

void driver_unload(kapi::KDriverObject* driver) {
  kapi::device_delete(static_cast<kapi::KDevice*>(driver->context));
  driver->context = nullptr;
  std::lock_guard<std::mutex> control(g_control);
  if (in_use().load() == 0) teardown();
  zp_log(3, "%s: plg_drv_fini()\n", kName);
}

}  // namespace

void plugin_init(const char* registry_path) {
  init_table();
  std::strcpy(g_block.Header.Name, kName);
  g_block.Header.VersionMajor = 1;
  g_block.Header.VersionMinor = 1;
  std::memcpy(g_block.Header.Date, "20160617", 8);
  std::strcpy(g_block.Header.Company, "ORMEK-SOFT");
  g_block.Header.Flags = ZP_PLG_KERNEL;
  g_block.Header.AlgCount = kRowCount;
  g_block.AddRef = reinterpret_cast<uintptr_t>(&block_nothing);
  g_block.Release = reinterpret_cast<uintptr_t>(&block_nothing);
  in_use().store(0);
  g_registry_path = registry_path ? registry_path : "";
  zp_log(3, "%s: plg_drv_init()\n", kName);
}

int32_t handle_request(uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len, uint32_t* info) {
  *info = 0;
  if (buf == nullptr || in_len < 8 || out_len < 8) return 0;
  const uint32_t input_length = wire::load_le32(buf), capacity_field = wire::load_le32(buf + 4);
  if (uint64_t{input_length} + 8 > in_len || uint64_t{capacity_field} + 8 > out_len) return 0;
  std::vector<uint8_t> input(buf + 8, buf + 8 + input_length);
  uint8_t* out = buf + 4;
  const uint32_t capacity = capacity_field + 4;
  uint32_t reply_length = capacity;
  int32_t r;
  const char* what = nullptr;
  switch (code) {
    case kIoctlGetPluginConf:
      r = get_plugin_conf(input.data(), input_length, out, capacity, &reply_length);
      what = "IOCTL_ZP_GETPLUGINCONF";
      break;
    case kIoctlRemovePlugin:
      r = finit_plugin(out, &reply_length);
      what = "IOCTL_ZP_REMOVE_PLUGIN";
      break;
    case kIoctlLoadPlugin:
      zp_log(4, "=>ZP_Conf_K2U_InitPlugin\n");
      r = init_plugin(input.data(), input_length, out, capacity, &reply_length);
      if (r == ZP_OK)
        zp_log(3, "ZP_Conf_K2U_InitPlugin status=%d\n", r);
      else
        zp_log(0, "%s, OnInitPlugin() fail, status=%d\n", kName, r);
      what = "IOCTL_ZP_LOAD_PLUGIN";
      break;
    case kIoctlAlgOpen:
      r = capacity < 14 ? ZP_ERR_BUFFER_TOO_SMALL : alg_open(input.data(), input_length, out, &reply_length);
      what = "IOCTL_ZP_ALG_OPEN";
      break;
    case kIoctlAlgPutKey:
      r = ZP_OK;
      what = "IOCTL_ZP_ALG_PUTKEY";
      break;
    case kIoctlAlgClose:
      r = alg_close(input.data(), input_length, out, &reply_length);
      what = "IOCTL_ZP_ALG_CLOSE";
      break;
    case kIoctlTest:
      zp_log(3, "%s, IOCTL_ZP_TEST\n", kName);
      r = ZP_OK;
      break;
    default:
      zp_log(3, "%s, unknown command: %d\n", kName, int(code));
      r = ZP_ERR_FAILURE;
      break;
  }
  if (what) zp_log(3, "%s, %s, status=%d\n", kName, what, r);
  if (!input.empty()) explicit_bzero(input.data(), input.size());
  if (r != ZP_OK) return r;
  wire::store_le32(buf, reply_length);
  *info = reply_length + 4;
  return ZP_OK;
}

}  // namespace kcrypt::older

using namespace kcrypt::older;
using kcrypt::zp_log;

extern "C" __attribute__((visibility("default"))) kapi::NTSTATUS kmod_driver_entry(kapi::KDriverObject* driver,
                                                                                   const char* registry_path) {
  // The provider's engine tables live as long as the process: the module stays mapped after an unload.
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&kmod_driver_entry), &self) != 0 && self.dli_fname != nullptr)
    dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  plugin_init(registry_path);
  kapi::KDeviceOps ops;
  ops.ioctl = &device_ioctl;
  ops.read = &device_read;
  kapi::KDevice* device = kapi::device_create(kcrypt::kDeviceName, ops);
  if (device == nullptr) {
    zp_log(0, "%s: IoCreateDevice:status=%08X\n", kName, kapi::STATUS_UNSUCCESSFUL);
    return kapi::STATUS_UNSUCCESSFUL;
  }
  driver->context = device;
  driver->unload = &driver_unload;
  zp_log(3, "%s: Success DriverEntry: %s\n", kName, __DATE__ " " __TIME__);
  return kapi::STATUS_SUCCESS;
}
