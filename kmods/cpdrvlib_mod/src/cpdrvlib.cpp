// The kernel-mode CSP as a module of the kernel host: its device answers two internal requests with the addresses
// of CPCCreateProvider and CPCGetDefaultConfig; a CSP object made from a configuration record serves the entry
// table over the CSP layer. The object takes its memory and its lock from the caller's services and counts the
// handles it has handed out against the record's MaxHandles; it only accepts handles it handed out itself.
#include <cpdrvlib/cpdrvlib.h>
#include <kernel/kapi.h>

#include <cstring>
#include <new>
#include <set>
#include <string>

namespace cpdrvlib {

namespace {

struct Object {
  Csp table;  // first: callers hold the table's address
  Config config;
  void* lock;
  std::set<HCRYPTPROV> provs;
  std::set<HCRYPTKEY> keys;
  std::set<HCRYPTHASH> hashes;

  size_t handles() const { return provs.size() + keys.size() + hashes.size(); }
};

Object* self(Csp* csp) { return reinterpret_cast<Object*>(csp); }

// Holds the object's lock for one call.
class Hold {
public:
  Hold(Object* o, bool exclusive) : o_(o) {
    exclusive ? o_->config.LockExclusive(o_->lock) : o_->config.LockShared(o_->lock);
  }
  ~Hold() { o_->config.LockRelease(o_->lock); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

private:
  Object* o_;
};

uint32_t last_error() {
  const uint32_t e = GetLastError();
  return e ? e : NTE_FAIL;
}

// Checks a context handle of this object (under the lock).
bool own_prov(Object* o, HCRYPTPROV prov) { return o->provs.count(prov) != 0; }

// Records a new handle; over MaxHandles the handle is given back and the call fails.
template <typename Destroy>
uint32_t adopt(Object* o, std::set<uintptr_t>& set, uintptr_t handle, Destroy destroy) {
  if (o->handles() >= o->config.MaxHandles) {
    destroy(handle);
    return NTE_NO_MEMORY;
  }
  set.insert(handle);
  return 0;
}

uint32_t acquire_context(Csp* csp, HCRYPTPROV* prov, const char* container, DWORD flags, const ProvDesc* desc) {
  Object* o = self(csp);
  if (!prov || !desc) return ERROR_INVALID_PARAMETER;
  if (container && *container) return NTE_KEYSET_NOT_DEF;
  if (flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_SILENT | kAcquireKernel)) return NTE_BAD_FLAGS;
  Hold hold(o, true);
  HCRYPTPROV p = 0;
  if (!CryptAcquireContextA(&p, nullptr, nullptr, desc->ProvType, CRYPT_VERIFYCONTEXT)) return last_error();
  const uint32_t rc = adopt(o, o->provs, p, [](uintptr_t h) { CryptReleaseContext(h, 0); });
  if (rc == 0) *prov = p;
  return rc;
}

uint32_t release_context(Csp* csp, HCRYPTPROV prov, DWORD flags) {
  Object* o = self(csp);
  Hold hold(o, true);
  if (!own_prov(o, prov)) return ERROR_INVALID_HANDLE;
  if (!CryptReleaseContext(prov, flags)) return last_error();
  o->provs.erase(prov);
  return 0;
}

uint32_t get_prov_param(Csp* csp, HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  Object* o = self(csp);
  Hold hold(o, false);
  if (!own_prov(o, prov)) return ERROR_INVALID_HANDLE;
  if (!length) return ERROR_INVALID_PARAMETER;
  auto answer = [&](const void* value, DWORD size) -> uint32_t {
    if (!data) {
      *length = size;
      return 0;
    }
    if (*length < size) {
      *length = size;
      return ERROR_MORE_DATA;
    }
    std::memcpy(data, value, size);
    *length = size;
    return 0;
  };
  if (param == kPpVersionEx) {
    // The layer's 16 bytes (build, major, minor, 0) give the build numbers; a release build on AMD64 Linux.
    uint32_t ex[4] = {};
    DWORD n = sizeof ex;
    if (!CryptGetProvParam(prov, PP_VERSION_EX, reinterpret_cast<BYTE*>(ex), &n, 0)) return last_error();
    const uint32_t out[5] = {ex[0], ex[0], 0, 4, 3};
    return answer(out, sizeof out);
  }
  if (param == kPpSecurityLevel) {
    const uint32_t level = 1;
    return answer(&level, sizeof level);
  }
  if (param == kPpFastCodeFlags) {
    // No code of its own for particular processors: every flag asked for is answered as not used.
    const uint32_t none = 0;
    return answer(&none, sizeof none);
  }
  if (!CryptGetProvParam(prov, param, data, length, flags)) return last_error();
  return 0;
}

uint32_t set_prov_param(Csp* csp, HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags) {
  Object* o = self(csp);
  Hold hold(o, false);
  if (!own_prov(o, prov)) return ERROR_INVALID_HANDLE;
  // There is no hardware generator to switch to.
  if (param == kPpUseHardwareRng) return NTE_BAD_TYPE;
  if (!CryptSetProvParam(prov, param, data, flags)) return last_error();
  return 0;
}

uint32_t gen_key(Csp* csp, HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key) {
  Object* o = self(csp);
  if (!key) return ERROR_INVALID_PARAMETER;
  Hold hold(o, true);
  if (!own_prov(o, prov)) return ERROR_INVALID_HANDLE;
  HCRYPTKEY k = 0;
  if (!CryptGenKey(prov, alg, flags, &k)) return last_error();
  const uint32_t rc = adopt(o, o->keys, k, [](uintptr_t h) { CryptDestroyKey(h); });
  if (rc == 0) *key = k;
  return rc;
}

uint32_t destroy_key(Csp* csp, HCRYPTPROV prov, HCRYPTKEY key) {
  Object* o = self(csp);
  Hold hold(o, true);
  if (!own_prov(o, prov)) return ERROR_INVALID_HANDLE;
  if (!o->keys.count(key)) return NTE_BAD_KEY;
  if (!CryptDestroyKey(key)) return last_error();
  o->keys.erase(key);
  return 0;
}

uint32_t create_hash(Csp* csp, HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  Object* o = self(csp);
  if (!hash) return ERROR_INVALID_PARAMETER;
  Hold hold(o, true);
  if (!own_prov(o, prov)) return ERROR_INVALID_HANDLE;
  if (key && !o->keys.count(key)) return NTE_BAD_KEY;
  HCRYPTHASH h = 0;
  if (!CryptCreateHash(prov, alg, key, flags, &h)) return last_error();
  const uint32_t rc = adopt(o, o->hashes, h, [](uintptr_t x) { CryptDestroyHash(x); });
  if (rc == 0) *hash = h;
  return rc;
}

uint32_t destroy_hash(Csp* csp, HCRYPTPROV prov, HCRYPTHASH hash) {
  Object* o = self(csp);
  Hold hold(o, true);
  if (!own_prov(o, prov)) return ERROR_INVALID_HANDLE;
  if (!o->hashes.count(hash)) return NTE_BAD_HASH;
  if (!CryptDestroyHash(hash)) return last_error();
  o->hashes.erase(hash);
  return 0;
}

// Checks the handles of a call that uses a key and perhaps a hash.
uint32_t check(Object* o, HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash) {
  if (!own_prov(o, prov)) return ERROR_INVALID_HANDLE;
  if (key && !o->keys.count(key)) return NTE_BAD_KEY;
  if (hash && !o->hashes.count(hash)) return NTE_BAD_HASH;
  return 0;
}

uint32_t encrypt(Csp* csp, HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                 DWORD* length, DWORD buffer_length) {
  Object* o = self(csp);
  Hold hold(o, false);
  if (const uint32_t rc = check(o, prov, key ? key : ~HCRYPTKEY(0), hash)) return rc;
  if (!CryptEncrypt(key, hash, final, flags, data, length, buffer_length)) return last_error();
  return 0;
}

uint32_t decrypt(Csp* csp, HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                 DWORD* length) {
  Object* o = self(csp);
  Hold hold(o, false);
  if (const uint32_t rc = check(o, prov, key ? key : ~HCRYPTKEY(0), hash)) return rc;
  if (!CryptDecrypt(key, hash, final, flags, data, length)) return last_error();
  return 0;
}

uint32_t derive_key(Csp* csp, HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key) {
  Object* o = self(csp);
  if (!key) return ERROR_INVALID_PARAMETER;
  Hold hold(o, true);
  if (const uint32_t rc = check(o, prov, 0, hash ? hash : ~HCRYPTHASH(0))) return rc;
  HCRYPTKEY k = 0;
  if (!CryptDeriveKey(prov, alg, hash, flags, &k)) return last_error();
  const uint32_t rc = adopt(o, o->keys, k, [](uintptr_t h) { CryptDestroyKey(h); });
  if (rc == 0) *key = k;
  return rc;
}

uint32_t duplicate_key(Csp* csp, HCRYPTPROV prov, HCRYPTKEY key, DWORD* reserved, DWORD flags, HCRYPTKEY* copy) {
  Object* o = self(csp);
  if (!copy) return ERROR_INVALID_PARAMETER;
  Hold hold(o, true);
  if (const uint32_t rc = check(o, prov, key ? key : ~HCRYPTKEY(0), 0)) return rc;
  HCRYPTKEY k = 0;
  if (!CryptDuplicateKey(key, reserved, flags, &k)) return last_error();
  const uint32_t rc = adopt(o, o->keys, k, [](uintptr_t h) { CryptDestroyKey(h); });
  if (rc == 0) *copy = k;
  return rc;
}

uint32_t export_key(Csp* csp, HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY wrapping, DWORD type, DWORD flags, BYTE* out,
                    DWORD* length) {
  Object* o = self(csp);
  Hold hold(o, false);
  if (const uint32_t rc = check(o, prov, key ? key : ~HCRYPTKEY(0), 0)) return rc;
  if (wrapping && !o->keys.count(wrapping)) return NTE_BAD_KEY;
  if (!CryptExportKey(key, wrapping, type, flags, out, length)) return last_error();
  return 0;
}

uint32_t get_hash_param(Csp* csp, HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length,
                        DWORD flags) {
  Object* o = self(csp);
  Hold hold(o, false);
  if (const uint32_t rc = check(o, prov, 0, hash ? hash : ~HCRYPTHASH(0))) return rc;
  if (!CryptGetHashParam(hash, param, data, length, flags)) return last_error();
  return 0;
}

uint32_t get_key_param(Csp* csp, HCRYPTPROV prov, HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  Object* o = self(csp);
  Hold hold(o, false);
  if (const uint32_t rc = check(o, prov, key ? key : ~HCRYPTKEY(0), 0)) return rc;
  if (!CryptGetKeyParam(key, param, data, length, flags)) return last_error();
  return 0;
}

uint32_t hash_data(Csp* csp, HCRYPTPROV prov, HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
  Object* o = self(csp);
  Hold hold(o, false);
  // A keyed hash is also fed with no context, as the packet path does.
  if (prov && !own_prov(o, prov)) return ERROR_INVALID_HANDLE;
  if (!o->hashes.count(hash)) return NTE_BAD_HASH;
  if (!CryptHashData(hash, data, length, flags)) return last_error();
  return 0;
}

uint32_t import_key(Csp* csp, HCRYPTPROV prov, const BYTE* blob, DWORD length, HCRYPTKEY parent, DWORD flags,
                    HCRYPTKEY* key) {
  Object* o = self(csp);
  if (!key) return ERROR_INVALID_PARAMETER;
  Hold hold(o, true);
  if (const uint32_t rc = check(o, prov, parent, 0)) return rc;
  HCRYPTKEY k = 0;
  if (!CryptImportKey(prov, blob, length, parent, flags, &k)) return last_error();
  const uint32_t rc = adopt(o, o->keys, k, [](uintptr_t h) { CryptDestroyKey(h); });
  if (rc == 0) *key = k;
  return rc;
}

uint32_t set_hash_param(Csp* csp, HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags) {
  Object* o = self(csp);
  Hold hold(o, false);
  if (prov && !own_prov(o, prov)) return ERROR_INVALID_HANDLE;
  if (!o->hashes.count(hash)) return NTE_BAD_HASH;
  if (!CryptSetHashParam(hash, param, data, flags)) return last_error();
  return 0;
}

uint32_t set_key_param(Csp* csp, HCRYPTPROV prov, HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
  Object* o = self(csp);
  Hold hold(o, false);
  if (const uint32_t rc = check(o, prov, key ? key : ~HCRYPTKEY(0), 0)) return rc;
  if (!CryptSetKeyParam(key, param, data, flags)) return last_error();
  return 0;
}

uint32_t destroy_provider(Csp* csp) {
  Object* o = self(csp);
  {
    // Whatever the user left behind goes with the object.
    Hold hold(o, true);
    for (HCRYPTHASH h : o->hashes) CryptDestroyHash(h);
    for (HCRYPTKEY k : o->keys) CryptDestroyKey(k);
    for (HCRYPTPROV p : o->provs) CryptReleaseContext(p, 0);
  }
  const Config config = o->config;
  void* lock = o->lock;
  o->~Object();
  config.LockDestroy(lock);
  config.Memory->release(lock);
  config.Memory->release(o);
  return 0;
}

uint32_t create_provider(Csp** out, const Config* config, uint32_t flags) {
  if (!out || !config || flags != 0) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  const MemoryServices* m = config->Memory;
  if (config->Size != kConfigSize || config->MemoryModel != 2 || !m || !m->allocate || !m->release ||
      !config->LockInitialise || !config->LockDestroy || !config->LockShared || !config->LockExclusive ||
      !config->LockRelease || config->MaxHandles == 0)
    return NTE_BAD_DATA;
  void* memory = m->allocate(sizeof(Object));
  if (!memory) return NTE_NO_MEMORY;
  void* lock = m->allocate(kLockSize);
  if (!lock) {
    m->release(memory);
    return NTE_NO_MEMORY;
  }
  if (const uint32_t rc = config->LockInitialise(lock, kLockSize)) {
    m->release(lock);
    m->release(memory);
    return rc;
  }
  auto* o = new (memory) Object;
  o->config = *config;
  o->lock = lock;
  o->table = Csp{};
  o->table.AcquireContext = &acquire_context;
  o->table.ReleaseContext = &release_context;
  o->table.GetProvParam = &get_prov_param;
  o->table.SetProvParam = &set_prov_param;
  o->table.GenKey = &gen_key;
  o->table.DestroyKey = &destroy_key;
  o->table.CreateHash = &create_hash;
  o->table.DestroyHash = &destroy_hash;
  o->table.Encrypt = &encrypt;
  o->table.Decrypt = &decrypt;
  o->table.DeriveKey = &derive_key;
  o->table.DuplicateKey = &duplicate_key;
  o->table.ExportKey = &export_key;
  o->table.GetHashParam = &get_hash_param;
  o->table.GetKeyParam = &get_key_param;
  o->table.HashData = &hash_data;
  o->table.ImportKey = &import_key;
  o->table.SetHashParam = &set_hash_param;
  o->table.SetKeyParam = &set_key_param;
  o->table.DestroyProvider = &destroy_provider;
  *out = &o->table;
  return 0;
}

uint32_t get_default_config(Config* config, uint32_t flags) {
  if (!config || flags != 0) return ERROR_INVALID_PARAMETER;
  if (config->Size != kConfigSize) return NTE_BAD_LEN;
  std::memset(reinterpret_cast<uint8_t*>(config) + 4, 0, kConfigSize - 4);
  config->Flags = kDefaultFlags;
  config->MaxHandles = kDefaultMaxHandles;
  config->TesterPeriod = 3600;
  config->TesterTimeout = 60;
  return 0;
}

kapi::NTSTATUS internal(void*, uint32_t code, uint8_t* out, uint32_t out_len, uint32_t* info) {
  uint64_t address = 0;
  if (code == kGetCreateProvider)
    address = reinterpret_cast<uintptr_t>(&create_provider);
  else if (code == kGetDefaultConfig)
    address = reinterpret_cast<uintptr_t>(&get_default_config);
  else
    return kapi::STATUS_NOT_IMPLEMENTED;
  if (out_len < sizeof address) return kapi::STATUS_UNSUCCESSFUL;
  std::memcpy(out, &address, sizeof address);
  *info = sizeof address;
  return kapi::STATUS_SUCCESS;
}

// Its device has no user-mode requests.
kapi::NTSTATUS no_ioctl(void*, kapi::KFile*, uint32_t, uint8_t*, uint32_t, uint32_t, uint32_t* info) {
  *info = 0;
  return kapi::STATUS_NOT_IMPLEMENTED;
}
kapi::NTSTATUS no_read(void*, kapi::KFile*, uint8_t*, uint32_t, uint32_t* info) {
  *info = 0;
  return kapi::STATUS_NOT_IMPLEMENTED;
}

void unload(kapi::KDriverObject* driver) {
  kapi::device_delete(static_cast<kapi::KDevice*>(driver->context));
  driver->context = nullptr;
}

}  // namespace

}  // namespace cpdrvlib

extern "C" __attribute__((visibility("default"))) kapi::NTSTATUS kmod_driver_entry(kapi::KDriverObject* driver,
                                                                                   const char*) {
  kapi::KDeviceOps ops;
  ops.ioctl = &cpdrvlib::no_ioctl;
  ops.read = &cpdrvlib::no_read;
  ops.internal = &cpdrvlib::internal;
  kapi::KDevice* device = kapi::device_create(cpdrvlib::kDeviceName, ops);
  if (!device) return kapi::STATUS_UNSUCCESSFUL;
  driver->context = device;
  driver->unload = &cpdrvlib::unload;
  return kapi::STATUS_SUCCESS;
}
