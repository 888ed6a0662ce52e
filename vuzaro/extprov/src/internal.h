// The plug-in's state: the algorithm table, the provider cache, the key hierarchy and its log.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <extcsp/extcsp.h>
#include <extprov/extprov.h>

namespace extprov {

inline constexpr uint32_t kCacheSize = 64;
inline constexpr uint32_t kAlgCount = 14;
inline constexpr uint32_t kUseRenew = 0xFFFF;
inline constexpr DWORD kAcquireFlags = 0xF0000040u;
inline constexpr uint64_t kNoDevice = ~uint64_t{0};
// The kernel-mode CSP: its service and the module file that may come beside the plug-in.
inline constexpr char kKernelCspService[] = "cpdrvlib";
inline constexpr char kKernelCspModule[] = "cpdrvlib_mod.so";
inline constexpr uint32_t kIoctlLoadPlugin = 0x223688;
inline constexpr uint32_t kIoctlCreateExchKey = 0x22369C;
inline constexpr uint32_t kFlagReopen = 0x10;
inline constexpr uint8_t kHandleMark = 8;  // the field set in every descriptor returned with a handle

// A provider cache entry (plg_prov).
struct Entry {
  HCRYPTPROV prov = 0;
  uint32_t index = 0;
  std::recursive_mutex lock;  // serialises the entry's exchange keys
  HCRYPTKEY exch = 0;
  uint32_t exch_id = 0;
  uint32_t exch_uses = kUseRenew;
  HCRYPTKEY cluster = 0;
  uint32_t cluster_uses = kUseRenew;
};

// The control block every record points to: the header, then the user-level instance count.
struct ControlBlock {
  ZPPluginHeader header;
  uint32_t open_count;
};

struct Global {
  ControlBlock block{};
  ZPAlgInstance records[kAlgCount]{};
  bool started = false;
  int provider = -1;
  uint32_t major = 0;
  uint32_t build = 0;
  uint64_t device = kNoDevice;
  uint64_t kernel_entry = 0;
  HCRYPTHASH crypt_hash = 0;
  std::mutex crypt_lock;
  Entry* cache = nullptr;
  std::atomic<uint32_t> round_robin{0};
};

Global& global();
void fill_records();

// Log of the plug-in (its own copy of the plug-in log).
void log_bind(ZPLogSink sink, int32_t level);
void log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Start-up halves: the CSP (providers, versions, activation, cache) and the kernel twin.
int32_t start_csp();
int32_t start_kernel();
void stop_all();
void cache_destroy();
// The cache entry behind a provider object handed out by ZP_GetProvider, or null.
Entry* entry_of(void* provider);
// CSP algorithm of a record Id (64/65 28147-89, 833 Magma, 836 Kuznyechik); 0 with the message when unknown.
ALG_ID alg_of(uint32_t id);

// Key hierarchy.
int32_t set_crypt_key(const void* key, uint32_t length);
int32_t export_cluster_blob(Entry& e, HCRYPTKEY key, uint8_t* out, uint32_t* length);
int32_t import_cluster_blob(Entry& e, const uint8_t* blob, uint32_t length, HCRYPTKEY* key);
HCRYPTKEY create_key(Entry& e, ALG_ID hash_alg, ALG_ID key_alg, const uint8_t* data, uint32_t length);
int32_t derive_from_keymat(Entry& e, ZPKeyDescriptor& keymat, ALG_ID alg, DWORD flags, HCRYPTKEY* key);
int32_t derive_from_prf(Entry& e, HCRYPTHASH prf, HCRYPTKEY* key);
int32_t create_exchange_key(Entry& e);
// The 115-byte seed blob of the first 32 bytes of a seed (the RFC 4357 section 6.1 wrap under the seed-transport
// key), and the seeding of the CSP with it.
int32_t seed_blob(const void* seed, uint32_t length, uint8_t blob[115]);
int32_t seed_csp(const void* seed, uint32_t length);

// The destruction of a CSP object with the message on failure.
void destroy_key(HCRYPTKEY& key, const char* message);
void destroy_hash(HCRYPTHASH& hash, const char* message);

// Operation families.
int32_t kernel_open(void* provider, ZPAlgInstance* instance, ZPKeyDescriptor* keys, uint32_t flags);
int32_t kernel_param(ZPAlgInstance*, uint32_t, void*, uint32_t*);
int32_t kernel_close(ZPAlgInstance* instance);
int32_t kernel_transform(void*, void*, uint32_t, void*, void*, void*);

int32_t dh_open(void* provider, ZPAlgInstance* instance, ZPKeyDescriptor* keys, uint32_t flags);
int32_t dh_param(ZPAlgInstance*, uint32_t, void*, uint32_t*);
int32_t dh_close(ZPAlgInstance* instance);
int32_t dh_genkey(void*, void*, uint32_t, void*, void*, void*);
int32_t dh_keytransform(void*, void*, uint32_t, void*, void*, void*);

int32_t cipher_open(void* provider, ZPAlgInstance* instance, ZPKeyDescriptor* keys, uint32_t flags);
int32_t cipher_param(ZPAlgInstance*, uint32_t, void*, uint32_t*);
int32_t cipher_close(ZPAlgInstance* instance);
int32_t cipher_encrypt(void*, void*, uint32_t, void*, void*, void*);
int32_t cipher_decrypt(void*, void*, uint32_t, void*, void*, void*);

int32_t mac_open(void* provider, ZPAlgInstance* instance, ZPKeyDescriptor* keys, uint32_t flags);
int32_t mac_param(ZPAlgInstance*, uint32_t, void*, uint32_t*);
int32_t mac_close(ZPAlgInstance* instance);
int32_t mac_transform(void*, void*, uint32_t, void*, void*, void*);
int32_t mac_keytransform(void*, void*, uint32_t, void*, void*, void*);

int32_t mgm_open(void* provider, ZPAlgInstance* instance, ZPKeyDescriptor* keys, uint32_t flags);
int32_t mgm_param(ZPAlgInstance*, uint32_t, void*, uint32_t*);
int32_t mgm_close(ZPAlgInstance* instance);
int32_t mgm_encrypt(void*, void*, uint32_t, void*, void*, void*);
int32_t mgm_decrypt(void*, void*, uint32_t, void*, void*, void*);

// Moves a sender to a position and packet number as if the packets before them were sent (for tests of the
// tree's end).
int32_t mgm_seek(ZPAlgInstance* instance, uint8_t i1, uint16_t i2, uint16_t i3, uint32_t packet);

// The MAC instance's hash object and failure accounting, for the cipher that carries it.
HCRYPTHASH mac_hash_of(ZPAlgInstance* mac);
int32_t mac_failure(ZPAlgInstance* mac, const char* message);

}  // namespace extprov
