// The binding to the kernel-mode CSP: the device "cpdrvlib" and its two entry points, the configuration record
// with this module's lock and memory services, the CSP object, the main context, the provider cache with its
// exchange keys, start-up and finalisation.
#include <kernel/kapi.h>
#include <pthread.h>
#include <registry/registry.h>
#include <svc/svc.h>
#include <wire/bytes.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "plugin.h"

namespace extprov_mod {

namespace {

// Messages with a level above this are dropped, so the starting value 1 lets levels 0 and 1
// through and hides level 3. It is atomic because zp_log reads it without a lock while
// set_log_level may change it.
std::atomic<int> g_log_level{1};

// ---- Services given to the CSP ----

constexpr uint32_t kPoolTag = kapi::make_tag('e', 'x', 'p', 'm');

// Fills the three slots of the memory table that need no work here, so the table holds no null
// pointers.
void mem_nothing() {}
// The size is kept in the 8 bytes in front of the block.
void* mem_allocate(size_t size) {
  // The caller gets the address 8 bytes past the pool block. A request for 100 bytes takes 108
  // from the pool, stores 100 in the first 8 and returns the rest.
  auto* block = static_cast<uint64_t*>(kapi::pool_alloc(size + 8, kPoolTag));
  if (!block) return nullptr;
  block[0] = size;
  return block + 1;
}
// Accepts only pointers from mem_allocate, since it steps back 8 bytes to find the stored size and
// the real start of the pool block. A null pointer is reported as NTE_FAIL, not ignored.
uint32_t mem_release(void* p) {
  if (!p) return NTE_FAIL;
  auto* block = static_cast<uint64_t*>(p) - 1;
  // The wipe covers the size word and the whole block, so key material does not go back to the
  // pool. explicit_bzero is used because a plain memset just before a free may be optimised away.
  explicit_bzero(block, size_t(block[0]) + 8);
  kapi::pool_free(block);
  return 0;
}
const cpdrvlib::MemoryServices kMemory{&mem_nothing, &mem_nothing, &mem_allocate, &mem_release, &mem_nothing};

// The frame's reader-writer lock; the mode of the latest acquisition tells the one release routine what to do.
struct KernelLock {
  pthread_rwlock_t rw;
  std::atomic<uint32_t> mode;
};
// The lock is built inside memory that lock_init only checks to be at least kLockSize bytes, so a
// larger KernelLock would run past its end.
static_assert(sizeof(KernelLock) <= cpdrvlib::kLockSize);

// Builds the lock in place in the caller's memory and allocates nothing for it. Null or undersized
// memory gives NTE_BAD_DATA, and a failed rwlock initialisation gives NTE_FAIL.
uint32_t lock_init(void* memory, uint32_t size) {
  if (!memory || size < cpdrvlib::kLockSize) return NTE_BAD_DATA;
  auto* l = new (memory) KernelLock;
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // With this kind a waiting writer blocks new readers, so a steady flow of readers cannot starve
  // it. The price is that a thread already holding the lock shared must not take it shared again:
  // with a writer queued between the two calls, it would deadlock.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int rc = pthread_rwlock_init(&l->rw, &attr);
  pthread_rwlockattr_destroy(&attr);
  l->mode.store(0);
  return rc == 0 ? 0 : NTE_FAIL;
}
// Destruction is left to the freeing of the memory, as the frame does.
void lock_destroy(void*) {}
// Leaves mode at 0, which is how lock_release finds it when a reader lets go.
void lock_shared(void* memory) {
  auto* l = static_cast<KernelLock*>(memory);
  pthread_rwlock_rdlock(&l->rw);
}
void lock_exclusive(void* memory) {
  auto* l = static_cast<KernelLock*>(memory);
  pthread_rwlock_wrlock(&l->rw);
  // Stored after the lock is won, so mode can become 1 only while this thread is the exclusive
  // holder.
  l->mode.store(1);
}
void lock_release(void* memory) {
  auto* l = static_cast<KernelLock*>(memory);
  // Only the writer holds the lock exclusively, so only it can see mode 1 here.
  uint32_t exclusive = 1;
  // Mode must be cleared before the unlock. Afterwards the next writer could already have stored
  // its own 1, and a late clear would wipe it. A reader's release finds 0, so the exchange fails
  // and changes nothing.
  l->mode.compare_exchange_strong(exclusive, 0);
  pthread_rwlock_unlock(&l->rw);
}

// ---- The binding ----

struct Binding {
  std::mutex control;  // start-up and finalisation, one at a time
  kapi::KDevice* device = nullptr;
  // Lives in static storage, so the address given to the create call stays valid for the
  // provider's whole life.
  cpdrvlib::Config config{};
  // Non-null means the provider is up. The csp wrappers, ready(), init_plugin and finit_plugin all
  // decide by this pointer.
  cpdrvlib::Csp* csp = nullptr;
  // The context start-up uses to query and seed the provider. Exchange keys live in the contexts
  // of g_cache instead.
  HCRYPTPROV main = 0;
  uint32_t prov_type = 0;
  uint32_t major = 0;
  // Passed with every AcquireContext call, so init_plugin fills it before acquiring the first
  // context.
  cpdrvlib::ProvDesc desc{};
};
Binding g_bind;
Entry g_cache[kCacheSize];

// The code of this thread's latest csp call. Each call overwrites it, with 0 on success, so
// csp::error() has to be read before the same thread makes another csp call.
thread_local uint32_t t_error = 0;
bool result(uint32_t rc) {
  t_error = rc;
  return rc == 0;
}

// Reads the MaxHandles value under the service's Parameters key. The built-in default stands if
// the store does not load, the value is absent, or it is not a 4-byte REG_DWORD.
uint32_t max_handles(const std::string& service_key) {
  uint64_t value = cpdrvlib::kDefaultMaxHandles;
  registry::Store store(registry::defaultPath());
  if (store.load(nullptr)) {
    const registry::Value* v = store.find(service_key + "\\Parameters", "MaxHandles");
    if (v && v->type == registry::REG_DWORD && v->data.size() == 4) {
      value = wire::load_le32(reinterpret_cast<const uint8_t*>(v->data.data()));
    }
  }
  // Caps the count at 16777216, so a configured 0x02000000 becomes 0x01000000. There is no lower
  // bound: a configured 0 is passed on as it is.
  if (value > 0x1000000) {
    value = 0x1000000;
    zp_log(1, "InitPlugin %s: MaxHandles - erroneous value, max value will be used: %u\n", kName, unsigned(value));
  }
  return uint32_t(value);
}

// Asks the driver behind g_bind.device for one function address, chosen by the request code. The
// result is null unless the request succeeds and returns exactly 8 bytes, so callers need to test
// only the pointer.
void* ask_cpdrvlib(uint32_t code) {
  uint8_t out[8] = {};
  uint32_t info = 0;
  const kapi::NTSTATUS st = kapi::device_internal_request(g_bind.device, code, out, sizeof out, &info);
  uint64_t address = 0;
  if (st == kapi::STATUS_SUCCESS && info == 8) std::memcpy(&address, out, 8);
  zp_log(3, "%s: IoCallDriver: status=%X, resFuncs=%llX\n", kName, st, static_cast<unsigned long long>(address));
  return reinterpret_cast<void*>(address);
}

// The unsigned comparison also covers values that would be negative as int, so an unexpected
// number from the provider never indexes outside the table.
const char* name_of(uint32_t v, const char* const* names, uint32_t count) { return v < count ? names[v] : "UNKNOWN"; }

// Empties every cache entry under its own lock. It calls through the csp wrappers, so it has to
// run while g_bind.csp is still set. Entries that were never filled hold zero handles and are
// passed over, which lets it clean up after a partial cache_init.
void cache_destroy() {
  for (uint32_t i = 0; i < kCacheSize; ++i) {
    Entry& e = g_cache[i];
    std::lock_guard hold(e.lock);
    for (HCRYPTKEY* k : {&e.current, &e.previous}) {
      // Keys go before the context they were made in, because a key handle is used together with
      // its context. A failure is only logged and the handle is zeroed anyway, so a later pass
      // does not try it again.
      if (*k && !csp::DestroyKey(e.prov, *k))
        zp_log(0, "providers_cache_destroy: LCPDestroyKey failed (%d), error %x\n", int(i), csp::error());
      *k = 0;
    }
    e.current_id = e.previous_id = 0;
    if (e.prov && !csp::ReleaseContext(e.prov))
      zp_log(0, "providers_cache_destroy: LCPReleaseContext failed, error %x\n", csp::error());
    e.prov = 0;
  }
}

// Gives each cache entry its own context and cipher parameter set. It stops at the first failure
// and leaves the entries made so far in place; init_plugin then releases them through teardown.
bool cache_init() {
  for (uint32_t i = 0; i < kCacheSize; ++i) {
    Entry& e = g_cache[i];
    if (!csp::AcquireContext(&e.prov, 0xF0010040)) {
      zp_log(0, "providers_cache_init: LCPAcquireContext failed: %x)\n", csp::error());
      // Keeps cache_destroy from releasing a context that was not acquired.
      e.prov = 0;
      return false;
    }
    static const char kOid[] = "1.2.643.2.2.31.1";
    if (!csp::SetProvParam(e.prov, PP_CIPHEROID, kOid, 0)) {
      zp_log(0, "providers_cache_init: LCPSetProvParam(PP_CIPHEROID) failed, error 0x%x\n", csp::error());
      return false;
    }
  }
  return true;
}

// Releases what start-up made (the binding's control lock held).
void teardown() {
  zp_log(3, "FinitPlugin: %s g_hCSP=%p, lfmmConfig_Buffer=0x%p\n", kName, static_cast<void*>(g_bind.csp),
         static_cast<void*>(&g_bind.config));
  // Without a provider object there can be no contexts or keys to release, so a start-up that
  // failed early goes straight to the device.
  if (g_bind.csp) {
    if (g_bind.main && !csp::ReleaseContext(g_bind.main))
      zp_log(0, "FinitPlugin: CPReleaseContext failed error %x\n", csp::error());
    g_bind.main = 0;
    cache_destroy();
    // Destroyed after the main context and the cache, since releasing those calls through this
    // object. An error is logged, but the pointer is dropped all the same.
    if (const uint32_t rc = g_bind.csp->DestroyProvider(g_bind.csp))
      zp_log(0, "FinitPlugin: %s: g_hCSP->DestroyProvider() error=0x%X\n", kName, rc);
    g_bind.csp = nullptr;
  }
  // Last, because the provider's entry points were obtained from this device and the calls above
  // may still run code behind it.
  kapi::device_release(g_bind.device);
  g_bind.device = nullptr;
}

std::string g_service_key;

}  // namespace

// Has to be called before init_plugin, which reads the key to look up MaxHandles. It takes no
// lock, so the two must not overlap.
void set_service_key(const char* key) {
  // The host names the key with its registry prefix; the store keeps it from SYSTEM on.
  std::string k = key ? key : "";
  // Cuts off whatever stands before the first "SYSTEM\": "\Registry\Machine\SYSTEM\X" becomes
  // "SYSTEM\X". A null name or one without that text falls back to the service key built from
  // kName. The search is case-sensitive.
  const size_t at = k.find("SYSTEM\\");
  g_service_key = at == std::string::npos ? svc::serviceKey(kName) : k.substr(at);
}

// Formats into a fixed 512-byte buffer, so longer messages are cut rather than allocated for.
// Errors in this module use level 0, notable events 1 and tracing 3.
void zp_log(int level, const char* format, ...) {
  if (level > g_log_level.load()) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // Every message is one line.
  const size_t n = std::strlen(line);
  if (n == 0 || line[n - 1] != '\n') {
    // At 510 characters the newline and terminator still fit exactly, in bytes 510 and 511. At 511
    // the buffer is full, so the branch below overwrites the last character with the newline.
    if (n + 1 < sizeof line) {
      line[n] = '\n';
      line[n + 1] = 0;
    } else {
      line[sizeof line - 2] = '\n';
    }
  }
  kapi::dbg_print(line);
}
void set_log_level(int level) { g_log_level.store(level); }

namespace csp {
uint32_t error() { return t_error; }
bool ready() { return g_bind.csp != nullptr; }
// Every wrapper goes through this macro, which passes the provider object as the first argument
// and records the return code for error(). Without a provider it gives NTE_FAIL instead of
// following a null pointer. g_bind.csp is read without the control lock, so calls must have ended
// before teardown clears it.
#define CSP_CALL(entry, ...) (g_bind.csp ? result(g_bind.csp->entry(g_bind.csp, __VA_ARGS__)) : result(NTE_FAIL))
// The container name is null, so contexts are told apart only by their flags and the shared
// description in g_bind.desc.
bool AcquireContext(HCRYPTPROV* prov, DWORD flags) {
  return CSP_CALL(AcquireContext, prov, nullptr, flags, &g_bind.desc);
}
bool ReleaseContext(HCRYPTPROV prov) { return CSP_CALL(ReleaseContext, prov, 0); }
// length goes in as the size of the buffer and comes back as the size of the data, so callers set
// it again before each query.
bool GetProvParam(HCRYPTPROV prov, DWORD param, void* data, DWORD* length, DWORD flags) {
  return CSP_CALL(GetProvParam, prov, param, static_cast<BYTE*>(data), length, flags);
}
bool SetProvParam(HCRYPTPROV prov, DWORD param, const void* data, DWORD flags) {
  return CSP_CALL(SetProvParam, prov, param, static_cast<const BYTE*>(data), flags);
}
bool GenKey(HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key) {
  return CSP_CALL(GenKey, prov, alg, flags, key);
}
bool DestroyKey(HCRYPTPROV prov, HCRYPTKEY key) { return CSP_CALL(DestroyKey, prov, key); }
bool CreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  return CSP_CALL(CreateHash, prov, alg, key, flags, hash);
}
bool DestroyHash(HCRYPTPROV prov, HCRYPTHASH hash) { return CSP_CALL(DestroyHash, prov, hash); }
bool Encrypt(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, void* data, DWORD* length,
             DWORD buffer_length) {
  return CSP_CALL(Encrypt, prov, key, hash, final, flags, static_cast<BYTE*>(data), length, buffer_length);
}
bool Decrypt(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, void* data, DWORD* length) {
  return CSP_CALL(Decrypt, prov, key, hash, final, flags, static_cast<BYTE*>(data), length);
}
bool DeriveKey(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key) {
  return CSP_CALL(DeriveKey, prov, alg, hash, flags, key);
}
bool DuplicateKey(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY* copy) {
  return CSP_CALL(DuplicateKey, prov, key, nullptr, 0, copy);
}
bool ExportKey(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY wrapping, DWORD type, void* out, DWORD* length) {
  return CSP_CALL(ExportKey, prov, key, wrapping, type, 0, static_cast<BYTE*>(out), length);
}
bool GetHashParam(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, void* data, DWORD* length) {
  return CSP_CALL(GetHashParam, prov, hash, param, static_cast<BYTE*>(data), length, 0);
}
bool GetKeyParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, void* data, DWORD* length) {
  return CSP_CALL(GetKeyParam, prov, key, param, static_cast<BYTE*>(data), length, 0);
}
bool HashData(HCRYPTPROV prov, HCRYPTHASH hash, const void* data, DWORD length) {
  return CSP_CALL(HashData, prov, hash, static_cast<const BYTE*>(data), length, 0);
}
bool ImportKey(HCRYPTPROV prov, const void* blob, DWORD length, HCRYPTKEY parent, DWORD flags, HCRYPTKEY* key) {
  return CSP_CALL(ImportKey, prov, static_cast<const BYTE*>(blob), length, parent, flags, key);
}
bool SetHashParam(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, const void* data) {
  return CSP_CALL(SetHashParam, prov, hash, param, static_cast<const BYTE*>(data), 0);
}
bool SetKeyParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, const void* data) {
  return CSP_CALL(SetKeyParam, prov, key, param, static_cast<const BYTE*>(data), 0);
}
#undef CSP_CALL
}  // namespace csp

// Does nothing for a zero handle and zeroes the caller's variable even if the call fails, so it
// can be used on any cleanup path and repeated without destroying a key twice.
void destroy_key(HCRYPTPROV prov, HCRYPTKEY& key, const char* message) {
  if (!key) return;
    // Every caller passes a literal message with one %x for the value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (!csp::DestroyKey(prov, key)) zp_log(0, message, csp::error());
#pragma GCC diagnostic pop
  key = 0;
}
// Follows the same rules as destroy_key: zero is ignored, a failure is only logged, and the
// variable ends up zero.
void destroy_hash(HCRYPTPROV prov, HCRYPTHASH& hash, const char* message) {
  if (!hash) return;
    // Every caller passes a literal message with one %x for the value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (!csp::DestroyHash(prov, hash)) zp_log(0, message, csp::error());
#pragma GCC diagnostic pop
  hash = 0;
}

// Turns raw bytes into a key without hashing them: they are placed in a hash object as its
// finished value, and the key is derived from that. Returns 0 on failure; otherwise the caller
// owns the key and must destroy it.
HCRYPTKEY create_key(HCRYPTPROV prov, ALG_ID key_alg, const uint8_t* data, uint32_t length) {
  HCRYPTHASH h = 0;
  HCRYPTKEY key = 0;
  if (!csp::CreateHash(prov, CALG_GR3411_2012_256, 0, 0, &h)) {
    zp_log(0, "create_key: CPCreateHash failed, error %x\n", csp::error());
    return 0;
  }
  // Up to the key size the bytes are the hash value itself.
  uint8_t value[32] = {};
  // Shorter input is padded with zeros and longer input is cut: 20 bytes are followed by 12 zero
  // bytes, and of 40 bytes the first 32 count.
  std::memcpy(value, data, length < 32 ? length : 32);
  if (!csp::SetHashParam(prov, h, HP_HASHVAL, value))
    zp_log(0, "create_key: CPSetHashParam failed, error %x\n", csp::error());
  else if (!csp::DeriveKey(prov, key_alg, h, CRYPT_EXPORTABLE, &key))
    zp_log(0, "create_key: CPDeriveKey failed, error %x\n", csp::error());
  // Both the success and the failure branches reach this point, so the copy of the key bytes is
  // wiped either way.
  explicit_bzero(value, sizeof value);
  destroy_hash(prov, h, "create_key: CPDestroyHash failed, error %x\n");
  return key;
}

// An index out of range gives null. A valid one gives the entry even if start-up has not filled
// it, so its prov may still be 0.
Entry* cache_entry(uint32_t index) { return index < kCacheSize ? &g_cache[index] : nullptr; }

// Brings the provider up from a payload of four 32-bit words (major, build, provider type, seed
// length) followed by the seed bytes. The order is device, entry points, configuration, provider
// object, main context, seeding, then the cache. Each failure after the device step begins goes
// through teardown, so a failed start leaves nothing behind and can be tried again.
int32_t init_plugin(const uint8_t* payload, uint32_t length) {
  std::lock_guard hold(g_bind.control);
  if (!payload || length < 16) return ZP_ERR_INTERNAL;
  uint32_t words[4];
  // Copied out because the payload is a byte pointer with no promise of 4-byte alignment.
  std::memcpy(words, payload, 16);
  const uint32_t major = words[0], build = words[1], type = words[2], r = words[3];
  // Compared by subtraction, which is valid since length is at least 16 here. Adding could wrap: a
  // seed length of 0xFFFFFFF8 plus 16 gives 8 and would pass.
  if (r > length - 16) return ZP_ERR_INTERNAL;
  g_bind.prov_type = type;
  // A repeated start succeeds without rebuilding anything, so running contexts and keys are kept
  // and the new seed is not used.
  if (g_bind.csp) return ZP_OK;
  const uint32_t handles = max_handles(g_service_key);
  // Calls teardown with the control lock already held, which teardown expects and must not take
  // again itself.
  auto fail = [](int32_t status) {
    teardown();
    return status;
  };

  g_bind.device = kapi::device_reference(cpdrvlib::kDeviceName);
  if (!g_bind.device) {
    zp_log(0,
           "InitPlugin %s: Can't get DeviceObjectPointer: VuzaroPro kernel level provider isn't intalled or running\n",
           kName);
    return fail(ZP_ERR_CANT_OPEN);
  }
  auto create = reinterpret_cast<cpdrvlib::CreateProviderFn>(ask_cpdrvlib(cpdrvlib::kGetCreateProvider));
  auto defaults = reinterpret_cast<cpdrvlib::GetDefaultConfigFn>(ask_cpdrvlib(cpdrvlib::kGetDefaultConfig));
  if (!create || !defaults) {
    zp_log(0, "InitPlugin %s: Can't get function pointers CPCCreateProvider=%p, CPCGetDefaultConfig=%p\n", kName,
           reinterpret_cast<void*>(create), reinterpret_cast<void*>(defaults));
    return fail(ZP_ERR_CANT_INIT);
  }
  if (major != 4 && major != 5) {
    zp_log(0, "InitPlugin: unsupported csp version %X\n", major);
    return fail(ZP_ERR_CANT_INIT);
  }
  cpdrvlib::Config& c = g_bind.config;
  std::memset(&c, 0, sizeof c);
  // Set before the defaults call, after the record has been zeroed, so the provider receives the
  // record with its size filled in.
  c.Size = cpdrvlib::kConfigSize;
  if (const uint32_t rc = defaults(&c, 0)) {
    zp_log(0, "InitPlugin %s: CPCGetDefaultConfig cspVersion:4 error %X\n", kName, rc);
    return fail(ZP_ERR_CANT_INIT);
  }
  zp_log(3, "InitPlugin %s: default MaxHandles=%u, TesterPeriod=%u, TesterTimeout=%u\n", kName, c.MaxHandles,
         c.TesterPeriod, c.TesterTimeout);
  // The changes from here on must follow the defaults call, which would otherwise be free to
  // overwrite them.
  c.Reserved200 = 0;
  c.Name = kName;
  c.LockInitialise = &lock_init;
  c.LockDestroy = &lock_destroy;
  c.LockShared = &lock_shared;
  c.LockExclusive = &lock_exclusive;
  c.LockRelease = &lock_release;
  zp_log(3, "InitPlugin %s: stdInitMemory()\n", kName);
  c.Memory = &kMemory;
  c.MaxHandles = handles;
  c.MemoryModel = 2;
  c.Flags &= ~0x40000u;
  // On top of bit 18, cleared above, this clears bits 19, 23, 24 and 25 for major 4 up to build
  // 9946. Build 9947 and major 5 keep those bits as the defaults set them.
  if (major == 4 && build <= 9946) c.Flags &= 0xFC73FFFFu;
  if (const uint32_t rc = create(&g_bind.csp, &c, 0)) {
    // Whatever the failed call may have written is discarded, so teardown neither releases
    // contexts through it nor destroys it.
    g_bind.csp = nullptr;
    zp_log(0, "InitPlugin %s: CPCCreateProvider cspVersion: error 0x%X\n", kName, rc);
    return fail(ZP_ERR_CANT_INIT);
  }
  g_bind.major = major;
  g_bind.desc = cpdrvlib::ProvDesc{};
  g_bind.desc.Version = 3;
  g_bind.desc.ProvType = type;
  if (!csp::AcquireContext(&g_bind.main, 0xF0000040)) {
    // Keeps teardown from releasing a context that was never acquired.
    g_bind.main = 0;
    zp_log(0, "InitPlugin: LCPAcquireContext failed: %x)\n", csp::error());
    return fail(ZP_ERR_CANT_INIT);
  }
  uint32_t version = 0, ex[5] = {}, level = 0, fcode = 11;
  DWORD n = 4;
  if (!csp::GetProvParam(g_bind.main, PP_VERSION, &version, &n, 0)) {
    zp_log(0, "InitPlugin: LCPGetProvParam(PP_VERSION) failed, error %x\n", csp::error());
    return fail(ZP_ERR_CANT_INIT);
  }
  n = sizeof ex;
  DWORD n4 = 4;
  if (!csp::GetProvParam(g_bind.main, cpdrvlib::kPpVersionEx, ex, &n, 0) ||
      !csp::GetProvParam(g_bind.main, cpdrvlib::kPpSecurityLevel, &level, &n4, 0)) {
    zp_log(0, "InitPlugin: LCPGetProvParam(PP_VERSION_EX) failed, error %x\n", csp::error());
    return fail(ZP_ERR_CANT_INIT);
  }
  bool hardware = true;
  // Not fatal: if the provider refuses, start-up goes on and the information line below reports
  // the generator as "Software".
  if (!csp::SetProvParam(g_bind.main, cpdrvlib::kPpUseHardwareRng, nullptr, 0)) {
    zp_log(1, "InitPlugin: LCPSetProvParam(PP_USE_HARDWARE_RNG) failed, error %x\n", csp::error());
    hardware = false;
  }
  n = 4;
  if (!csp::GetProvParam(g_bind.main, cpdrvlib::kPpFastCodeFlags, &fcode, &n, 11)) {
    zp_log(0, "InitPlugin: LCPGetProvParam(FAST_CODE_FLAGS) failed, error %x\n", csp::error());
    return fail(ZP_ERR_CANT_INIT);
  }
  static const char* const kLevels[] = {"UNKNOWN", "KC1", "KC2", "KC3", "KB1", "KB2", "KA1"};
  static const char* const kTypes[] = {"RELEASE", "DEBUG"};
  static const char* const kArchs[] = {"IA32", "IA64", "SPARC32", "SPARC64", "AMD64", "ARM", "PPC32", "PPC64"};
  static const char* const kSystems[] = {"WINDOWS", "SOLARIS", "FREEBSD", "LINUX", "AIX"};
  // The version holds the major number in its second byte and the minor in its lowest, so 0x0500
  // prints as 5.0.
  zp_log(1,
         "VuzaroPro info: Ver: %d.%d, PKZI: %d, SKZI: %d, Security Level: %s(%d), Type: %s(%d), Arch: %s(%d), OS: "
         "%s(%d), RNG: %s, FCODE: 0x%08X\n",
         int(version >> 8 & 0xFF), int(version & 0xFF), int(ex[0]), int(ex[1]), name_of(level, kLevels, 7), int(level),
         name_of(ex[2], kTypes, 2), int(ex[2]), name_of(ex[3], kArchs, 8), int(ex[3]), name_of(ex[4], kSystems, 5),
         int(ex[4]), hardware ? "Hardware" : "Software", fcode);
  // Points straight into the payload behind the 16-byte header, so the payload must stay valid
  // until the call returns. The check on r above guarantees that these bytes lie inside it.
  const CSP_DATA_DESC seed{r, 0, reinterpret_cast<uintptr_t>(payload + 16)};
  if (!csp::SetProvParam(g_bind.main, PP_RANDOM, &seed, 0)) {
    zp_log(0, "InitPlugin: LCPSetProvParam(PP_RANDOM) failed, error %x, rndLen=%u\n", csp::error(), r);
    return fail(ZP_ERR_CANT_INIT);
  }
  // Comes last because a failure here may leave some entries filled, and teardown can release them
  // while the provider is still up.
  if (!cache_init()) return fail(ZP_ERR_CANT_INIT);
  zp_log(1,
         "InitPlugin: %s: VuzaroPro CSP %d.%d provider: %d successfully loaded: Handles:%d, FFUNC:0x%08X, "
         "UMASK:0x%08X\n",
         kName, int(major), int(build), int(type), int(handles), 2u, c.Flags);
  return ZP_OK;
}

// With in_use given, this is a polite request: it reports the count of algorithms in use and
// refuses with ZP_ERR_CANT_DELETE unless it is 0. With null it is forced: the count is reset and
// everything is torn down regardless.
int32_t finit_plugin(uint32_t* in_use) {
  std::lock_guard hold(g_bind.control);
  // The count lives as a plain integer in the shared control block, so it is accessed through an
  // atomic view.
  std::atomic_ref<uint32_t> count(control_block().InUse);
  if (g_bind.csp) {
    if (in_use) {
      *in_use = count.load();
      if (*in_use) {
        zp_log(0, "FinitPlugin: %d algorithms used in plugin\n", int(*in_use));
        return ZP_ERR_CANT_DELETE;
      }
    } else {
      count.store(0);
    }
  } else if (in_use) {
    *in_use = 0;
  }
  teardown();
  return ZP_OK;
}

// Agrees a new exchange key with a peer. The input is the cache index, the key id and the blob
// length n, each 4 bytes, then the peer's public key blob. The output is an 8-byte IV, the length
// of our public blob and the blob itself. out_length stays 0 unless every step succeeds.
int32_t create_exch_key(const uint8_t* payload, uint32_t length, uint8_t* out, uint32_t room, uint32_t* out_length) {
  *out_length = 0;
  if (length < 12) {
    zp_log(0, "ZP_Alg_K2U_CreateExchKey: inlen = %d, expected at least %d\n", int(length), 12);
    return ZP_ERR_INTERNAL;
  }
  uint32_t words[3];
  std::memcpy(words, payload, 12);
  const uint32_t index = words[0], id = words[1], n = words[2];
  if (index >= kCacheSize) {
    zp_log(0, "ZP_Alg_K2U_CreateExchKey: ctxIdx (%d) > PROVIDERS_CACHE_SIZE (%d)\n", int(index), int(kCacheSize));
    return ZP_ERR_FAILURE;
  }
  Entry& e = g_cache[index];
  if (!e.prov) {
    zp_log(0, "ZP_Alg_K2U_CreateExchKey: plg_prov->hProv not initialized, ctxIdx=%d\n", int(index));
    return ZP_ERR_FAILURE;
  }
  // Because n is at most length - 12, the later sums n + 12 cannot wrap.
  if (n > length - 12) {
    zp_log(0, "ZP_Alg_K2U_CreateExchKey: inlen = %d, expected at least %d\n", int(length), int(n + 12));
    return ZP_ERR_INTERNAL;
  }
  HCRYPTKEY eph = 0, agreed = 0;
  if (!csp::GenKey(e.prov, CALG_DH_GR3410_12_256_EPHEM, 0, &eph)) {
    zp_log(0, "ZP_Alg_K2U_CreateExchKey: CPGenKey failed, error %x\n", csp::error());
    return ZP_ERR_FAILURE;
  }
  // Importing the peer's public blob with our ephemeral key as the parent performs the key
  // agreement, and the result is the shared key.
  if (!csp::ImportKey(e.prov, payload + 12, n, eph, 0, &agreed)) {
    zp_log(0, "ZP_Alg_K2U_CreateExchKey: CPImportKey failed, error 0x%x\n", csp::error());
    destroy_key(e.prov, eph, "ZP_Alg_K2U_CreateExchKey: LCPDestroyKey failed, error 0x%x\n");
    return ZP_ERR_FAILURE;
  }
  HCRYPTKEY dropped = 0;
  {
    std::lock_guard hold(e.lock);
    // Keeps one older generation, so data under the former key can still be matched by its id.
    // With ids 7 current and 6 previous, a new id 8 leaves 8 and 7, and the key of 6 is dropped.
    // For the first key there is nothing to shift and dropped stays 0.
    if (e.current) {
      dropped = e.previous;
      e.previous = e.current;
      e.previous_id = e.current_id;
    }
    // From here the cache entry owns the agreed key, which is why the code below destroys the
    // ephemeral key but not this one.
    e.current = agreed;
    e.current_id = id;
  }
  // Done after the lock is released, so users of the entry do not wait for the provider call. The
  // handle can no longer be reached through the entry.
  destroy_key(e.prov, dropped, "ZP_Alg_K2U_CreateExchKey: LCPDestroyKey failed, error 0x%x\n");
  int32_t status = ZP_ERR_FAILURE;
  // The export is told it has n bytes, the size of the peer's blob, which matches the room check
  // below: a blob of 100 bytes needs at least 112 bytes of output.
  DWORD iv_length = 8, blob_length = n;
  const ALG_ID g28147 = CALG_G28147, pro = CALG_PRO_EXPORT;
  if (room < n + 12) {
    zp_log(0, "ZP_Alg_K2U_CreateExchKey: outlen = %d, expected at least %d\n", int(room + 4), int(n + 16));
  } else if (!csp::GetKeyParam(e.prov, agreed, KP_IV, out, &iv_length) || iv_length != 8) {
    zp_log(0, "ZP_Alg_K2U_CreateExchKey: CPGetKeyParam failed, error 0x%x\n", csp::error());
  } else if (!csp::ExportKey(e.prov, eph, 0, PUBLICKEYBLOB, out + 12, &blob_length)) {
    zp_log(0, "ZP_Alg_K2U_CreateExchKey: CPExportKey failed, error 0x%x\n", csp::error());
  } else if (!csp::SetKeyParam(e.prov, agreed, KP_ALGID, &g28147)) {
    zp_log(0, "ZP_Alg_K2U_CreateExchKey: CPSetKeyParam(CALG_G28147) failed, error 0x%x\n", csp::error());
  } else if (!csp::SetKeyParam(e.prov, agreed, KP_ALGID, &pro)) {
    zp_log(0, "ZP_Alg_K2U_CreateExchKey: CPSetKeyParam(CALG_PRO_EXPORT) failed, error 0x%x\n", csp::error());
  } else {
    // Stores the length actually exported, which may differ from n; the total reported to the
    // caller follows it.
    std::memcpy(out + 8, &blob_length, 4);
    *out_length = 12 + blob_length;
    status = ZP_OK;
  }
  // Reached on success and on failure. The ephemeral key is finished with once the agreement is
  // made and its public half exported.
  destroy_key(e.prov, eph, "ZP_Alg_K2U_CreateExchKey: LCPDestroyKey failed, error 0x%x\n");
  return status;
}

}  // namespace extprov_mod
