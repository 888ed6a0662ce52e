#pragma once
// The kernel twin of the user plug-in over the outside CSP: its binding to the kernel-mode CSP (through the entry
// table of a CSP object), the 64 provider contexts with their exchange keys, the algorithm table and the
// operations of its six rows.
#include <cpdrvlib/cpdrvlib.h>
#include <kcrypt/abi.h>
#include <zp/zp_record.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace extprov_mod {

using kcrypt::ControlBlock;
using kcrypt::PacketBuffer;

inline constexpr char kName[] = "extprov";
inline constexpr uint32_t kCacheSize = 64;
inline constexpr uint32_t kAlgCount = 6;
inline constexpr uint32_t kOpenHeader = 18;  // algIdx, ctxIdx, flags, key id, BlobSize

// ---- Log: level 0 errors, 1 notices, 2 warnings, 3 details; written up to the current level (1 at start). ----
void zp_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void set_log_level(int level);
// The service key the host loaded the module with (its MaxHandles is read under it).
void set_service_key(const char* key);

// ---- The CSP through its entry table. Each call answers true, or false with the CSP's code in csp_error(). ----
namespace csp {
uint32_t error();
bool ready();
bool AcquireContext(HCRYPTPROV* prov, DWORD flags);
bool ReleaseContext(HCRYPTPROV prov);
bool GetProvParam(HCRYPTPROV prov, DWORD param, void* data, DWORD* length, DWORD flags);
bool SetProvParam(HCRYPTPROV prov, DWORD param, const void* data, DWORD flags);
bool GenKey(HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key);
bool DestroyKey(HCRYPTPROV prov, HCRYPTKEY key);
bool CreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
bool DestroyHash(HCRYPTPROV prov, HCRYPTHASH hash);
bool Encrypt(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, void* data, DWORD* length,
             DWORD buffer_length);
bool Decrypt(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, void* data, DWORD* length);
bool DeriveKey(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key);
bool DuplicateKey(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY* copy);
bool ExportKey(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY wrapping, DWORD type, void* out, DWORD* length);
bool GetHashParam(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, void* data, DWORD* length);
bool GetKeyParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, void* data, DWORD* length);
bool HashData(HCRYPTPROV prov, HCRYPTHASH hash, const void* data, DWORD length);
bool ImportKey(HCRYPTPROV prov, const void* blob, DWORD length, HCRYPTKEY parent, DWORD flags, HCRYPTKEY* key);
bool SetHashParam(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, const void* data);
bool SetKeyParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, const void* data);
}  // namespace csp

// Destroys a key or hash when there is one, logging a failure with the message (one %x for the code).
void destroy_key(HCRYPTPROV prov, HCRYPTKEY& key, const char* message);
void destroy_hash(HCRYPTPROV prov, HCRYPTHASH& hash, const char* message);
// create_key: a key of key_alg made from bytes (hash 0x8021, HP_HASHVAL, derivation with flags 1); 0 on failure.
HCRYPTKEY create_key(HCRYPTPROV prov, ALG_ID key_alg, const uint8_t* data, uint32_t length);

// ---- Provider cache (plg_prov) ----
struct Entry {
  HCRYPTPROV prov = 0;
  std::mutex lock;  // the exchange keys, and the open made under them
  HCRYPTKEY current = 0;
  uint32_t current_id = 0;
  HCRYPTKEY previous = 0;
  uint32_t previous_id = 0;
};
Entry* cache_entry(uint32_t index);
// The entry an open is given, or entry 0 for none; null when it has no context.
Entry* entry_of(uint64_t entry);

// ---- Requests ----
// The start-up payload; the reply's status.
int32_t init_plugin(const uint8_t* payload, uint32_t length);
// With a count output (the removal request) a plug-in in use answers 29 with the count; without one (failed
// start-up) the count is brought down to 0.
int32_t finit_plugin(uint32_t* in_use);
// The agreement payload; on success the reply after the status (IV, n, blob) goes to out.
int32_t create_exch_key(const uint8_t* payload, uint32_t length, uint8_t* out, uint32_t room, uint32_t* out_length);

// ---- The algorithm table and its rows ----
ControlBlock& control_block();
ZPAlgInstance* alg_table();
void init_table();
int32_t ZP_Alg_K2K_Open(const uint8_t* request, uint32_t length, ZPAlgInstance** out);
// Lists the rows' operations, the open entry and the control block with the packet engine's plug-in manager (after
// init_table); false when the manager refused. The unload takes the listing back.
bool register_module();
void unregister_module();

int32_t diver_open(uint64_t entry, ZPAlgInstance* instance, const ZPKeyDescriptor* keys, uint32_t flags);
int32_t diver_close(ZPAlgInstance* instance);
int32_t diver_encrypt(ZPAlgInstance* instance, PacketBuffer* buffers, uint32_t count, ZPAlgInstance* mac,
                      uint32_t* control, void* extra);
int32_t diver_decrypt(ZPAlgInstance* instance, PacketBuffer* buffers, uint32_t count, ZPAlgInstance* mac,
                      uint32_t* control, void* extra);
int32_t mac_open(uint64_t entry, ZPAlgInstance* instance, const ZPKeyDescriptor* keys, uint32_t flags);
int32_t mac_close(ZPAlgInstance* instance);
int32_t mac_transform(ZPAlgInstance* instance, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* out_length,
                      const uint8_t* expected);
int32_t mgm_open(uint64_t entry, ZPAlgInstance* instance, const ZPKeyDescriptor* keys, uint32_t flags);
int32_t mgm_close(ZPAlgInstance* instance);
int32_t mgm_encrypt(ZPAlgInstance* instance, PacketBuffer* buffers, uint32_t count, ZPAlgInstance* mac,
                    uint32_t* control, void* extra);
int32_t mgm_decrypt(ZPAlgInstance* instance, PacketBuffer* buffers, uint32_t count, ZPAlgInstance* mac,
                    uint32_t* control, void* extra);
int32_t not_supported(ZPAlgInstance* instance, void* data, uint32_t* length);

// The IMIT instance's hash and failure accounting, for a cipher that carries it.
HCRYPTHASH mac_hash_of(ZPAlgInstance* mac);
int32_t mac_failure(ZPAlgInstance* mac);

// Handling of one control request (buf as the device receives it: u32 input length, u32 capacity, payload); the
// reply (u32 length, then the data) replaces it. False when the framing does not fit.
bool handle_request(uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len, uint32_t* info);

}  // namespace extprov_mod
