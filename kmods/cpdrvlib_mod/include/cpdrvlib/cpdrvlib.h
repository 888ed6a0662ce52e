#pragma once
// The kernel-mode CSP's contract with the modules that use it: its device, the two internal requests that hand out
// its entry points, the configuration record and the CSP object's entry table. Every entry answers 0 on success or
// the CSP error code (NTE_*, ERROR_*) of the failure.
#include <extcsp/extcsp.h>

#include <cstddef>
#include <cstdint>

namespace cpdrvlib {

inline constexpr char kDeviceName[] = "cpdrvlib";
// Internal requests (no input, 8 bytes of output: a function address).
inline constexpr uint32_t kGetCreateProvider = 0x226040;
inline constexpr uint32_t kGetDefaultConfig = 0x226044;

// The caller's memory services: five entries, of which the CSP uses allocate and free.
struct MemoryServices {
  void (*start)();
  void (*stop)();
  void* (*allocate)(size_t size);    // null when there is no memory
  uint32_t (*release)(void* block);  // 0, or NTE_FAIL for a null block
  void (*flush)();
};

// Lock services: the lock object is caller memory of at least kLockSize bytes.
inline constexpr uint32_t kLockSize = 72;
using LockInit = uint32_t (*)(void* lock, uint32_t size);  // 0, or NTE_BAD_DATA when the size is too small
using LockFn = void (*)(void* lock);

// The configuration record (648 bytes; the fields not named are the CSP's own and stay zero).
inline constexpr uint32_t kConfigSize = 648;
struct Config {
  uint32_t Size;                 // 0: 648
  uint32_t Unused0;              // 4
  const MemoryServices* Memory;  // 8
  uint32_t MemoryModel;          // 16: 2, the caller's services
  uint8_t Unused1[24];           // 20
  uint32_t Flags;                // 44
  const char* Name;              // 48: the user's name, for the CSP's log
  uint8_t Unused2[104];          // 56
  LockInit LockInitialise;       // 160
  LockFn LockDestroy;            // 168
  LockFn LockShared;             // 176
  LockFn LockExclusive;          // 184
  LockFn LockRelease;            // 192
  uint64_t Reserved200;          // 200
  uint8_t Unused3[412];          // 208
  uint32_t MaxHandles;           // 620: live contexts, keys and hashes together
  uint32_t TesterPeriod;         // 624: seconds between the CSP's self-tests
  uint32_t TesterTimeout;        // 628
  uint8_t Unused4[16];           // 632
};
static_assert(sizeof(Config) == kConfigSize);
static_assert(offsetof(Config, Memory) == 8 && offsetof(Config, Flags) == 44 && offsetof(Config, Name) == 48);
static_assert(offsetof(Config, LockInitialise) == 160 && offsetof(Config, Reserved200) == 200);
static_assert(offsetof(Config, MaxHandles) == 620 && offsetof(Config, TesterTimeout) == 628);

inline constexpr uint32_t kDefaultFlags = 0x000C0003;
inline constexpr uint32_t kDefaultMaxHandles = 0x40000;

// The descriptor a context is acquired with.
struct ProvDesc {
  uint32_t Version;  // 3
  uint32_t Unused0;
  uint64_t VerifyImage;
  uint64_t ReturnWindow;
  uint32_t ProvType;
  uint32_t Unused1;
  uint64_t ContextInfo;
  uint32_t ContextInfoLength;
  uint32_t Unused2;
  uint64_t ProvName;
};

// Acquire flags beyond CRYPT_VERIFYCONTEXT and CRYPT_SILENT that a kernel caller may pass.
inline constexpr uint32_t kAcquireKernel = 0x00010000;

// Provider parameters of the kernel CSP beyond the user-mode ones.
inline constexpr uint32_t kPpUseHardwareRng = 38;
inline constexpr uint32_t kPpSecurityLevel = 129;
inline constexpr uint32_t kPpVersionEx = 138;  // 20 bytes: two build numbers, build type, architecture, system
inline constexpr uint32_t kPpFastCodeFlags = 139;

struct Csp;
// The CSP object: its entry table (slot = byte offset / 8), each entry called with the object first. Slots the
// table does not name are null.
struct Csp {
  uint32_t (*AcquireContext)(Csp*, HCRYPTPROV* prov, const char* container, DWORD flags, const ProvDesc* desc);
  uint32_t (*ReleaseContext)(Csp*, HCRYPTPROV prov, DWORD flags);
  uint32_t (*GetProvParam)(Csp*, HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* length, DWORD flags);
  uint32_t (*SetProvParam)(Csp*, HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags);
  uint32_t (*GenKey)(Csp*, HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key);
  uint32_t (*DestroyKey)(Csp*, HCRYPTPROV prov, HCRYPTKEY key);
  uint32_t (*CreateHash)(Csp*, HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
  uint32_t (*DestroyHash)(Csp*, HCRYPTPROV prov, HCRYPTHASH hash);
  uint32_t (*Encrypt)(Csp*, HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                      DWORD* length, DWORD buffer_length);
  uint32_t (*Decrypt)(Csp*, HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                      DWORD* length);
  uint32_t (*DeriveKey)(Csp*, HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key);
  uint32_t (*DuplicateKey)(Csp*, HCRYPTPROV prov, HCRYPTKEY key, DWORD* reserved, DWORD flags, HCRYPTKEY* copy);
  void* Slot12;
  uint32_t (*ExportKey)(Csp*, HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY wrapping, DWORD type, DWORD flags, BYTE* out,
                        DWORD* length);
  void* Slot14;
  uint32_t (*GetHashParam)(Csp*, HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags);
  uint32_t (*GetKeyParam)(Csp*, HCRYPTPROV prov, HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length, DWORD flags);
  void* Slot17;
  uint32_t (*HashData)(Csp*, HCRYPTPROV prov, HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
  void* Slot19;
  uint32_t (*ImportKey)(Csp*, HCRYPTPROV prov, const BYTE* blob, DWORD length, HCRYPTKEY parent, DWORD flags,
                        HCRYPTKEY* key);
  uint32_t (*SetHashParam)(Csp*, HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);
  uint32_t (*SetKeyParam)(Csp*, HCRYPTPROV prov, HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);
  void* Slot23;
  void* Slot24;
  uint32_t (*DestroyProvider)(Csp*);
};
static_assert(offsetof(Csp, ImportKey) == 20 * 8 && offsetof(Csp, DestroyProvider) == 25 * 8);

// The two entry points the internal requests hand out.
using CreateProviderFn = uint32_t (*)(Csp** out, const Config* config, uint32_t flags);
using GetDefaultConfigFn = uint32_t (*)(Config* config, uint32_t flags);

}  // namespace cpdrvlib
