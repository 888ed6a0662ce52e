#pragma once
// How a kernel crypto plug-in module of the kernel host meets the packet driver's plug-in manager.
//
// A plug-in's algorithm is handed to the driver as six values (ZPKernelAlgOps: open, auxiliary, close, forward,
// backward, provider object), which the daemon got from the plug-in's GETPLUGINCONF answer. The driver runs only
// code of modules the host loaded, so it calls those values only when they appear in a table a loaded module
// registered:
//
//   static const uintptr_t kEntries[] = {uintptr_t(&my_open), uintptr_t(&my_close), ..., uintptr_t(&g_provider)};
//   static const ZpmModuleTable kTable = {"mymod", kEntries, sizeof kEntries / sizeof kEntries[0]};
//   kmod_driver_entry:  zpm_register_module(&kTable);      (before answering GETPLUGINCONF)
//   unload:             zpm_unregister_module(&kTable);    (after REMOVE found no open instance)
//
// List every function and provider object the answers carry, and the key-blob open entry (ZpmKeyOpenFn) when the
// module has one. Values 0 stand for "none" and need no listing.
//
// The context every operation gets is a ZPAlgInstance the driver owns: the algorithm record, the six values, and
// `State`, which the plug-in's open sets to its own state and its close releases. Operations return ZPStatus values.
#include <zp/zp_record.h>

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define ZPM_REGISTRY_API __attribute__((visibility("default")))
#else
#define ZPM_REGISTRY_API
#endif

// The open's parameter: one key descriptor of type ZPA_DATA, the parameter bytes (key material) and their count,
// given only when there are parameter bytes. Plug-ins declare their opens with the same descriptor type, so the
// driver calls them through a pointer of their own type. The bytes live only for the call: an open copies what it
// keeps.
inline const uint8_t* zpm_param_bytes(const ZPKeyDescriptor& param) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(param.Value));
}

// Bit 3 of the open flags and of ZPAlgRecord::Flags: one state per processor.
inline constexpr uint32_t kZpmMulticore = 0x8;

using ZpmOpenFn = int32_t (*)(uint64_t reserved, ZPAlgInstance* ctx, const ZPKeyDescriptor* params,
                              uint32_t open_flags);
using ZpmAuxFn = int32_t (*)(ZPAlgInstance* ctx, void* arg);
using ZpmCloseFn = int32_t (*)(ZPAlgInstance* ctx);
// Forward and backward transforms. Their arguments by use:
//   IPcomp: (ctx, input, input length, output, &room in / produced out, &processor number)
//   ESP:    (ctx, ZpmEspSpan*, operation kind, partner context or null, &ESP control word, null)
//   AH:     (ctx, packet start, length covered, where to write the ICV or null, &ICV length, received ICV or null)
using ZpmTransformFn = int32_t (*)(ZPAlgInstance* ctx, const void* a, uint32_t b, void* c, uint32_t* d, const void* e);

// ESP operation kinds.
inline constexpr uint32_t kZpmEspEncrypt = 1;   // encryption only (forward)
inline constexpr uint32_t kZpmEspCombined = 2;  // AEAD seal (forward), or open with verification (backward)
inline constexpr uint32_t kZpmEspWithMac = 3;   // encryption, then the partner integrity context's ICV (forward)

// The span an ESP operation covers: from the SPI (or 4 bytes earlier when the ESN high half is inserted into the
// associated data) to the end of the padding trailer; then where the ICV goes. On send also the sequence number.
struct ZpmEspSpan {
  uint8_t* Start;
  uint32_t Length;
  uint8_t* Icv;
  uint32_t IcvLength;
  uint64_t Reserved;  // 0
  uint32_t SeqLow;
};

// ESP control word: bits 0-7 the caller's processor, 8-11 ICV length / 4, 12-15 the span's tail: 4 when the ESN
// high half stands at the ICV position as the span's last 4 bytes (covered by the ICV, neither encrypted nor
// payload), 16-23 bytes before the encrypted part (8 + IV length, + 4 with inserted ESN bytes).
inline uint32_t zpm_esp_control(uint32_t cpu, uint32_t icv_len, bool esn_at_icv, uint32_t head) {
  return (cpu & 0xFF) | ((icv_len / 4) & 0xF) << 8 | (esn_at_icv ? 4u : 0u) << 12 | (head & 0xFF) << 16;
}

// The provider object of a plug-in's algorithms (slot 5), laid out as a plug-in's control block: the driver raises
// `Refs` and calls AddRef (with the object's address) after each open that succeeded, and lowers it and calls
// Release after closing such an instance. The leading bytes are the plug-in's own (its header); the driver does not
// read them.
struct ZpmProvider {
  uint8_t Owned[544] = {};
  void (*AddRef)(ZpmProvider* self) = nullptr;   // 544
  void (*Release)(ZpmProvider* self) = nullptr;  // 552
  uint8_t Owned2[16] = {};
  uint32_t Refs = 0;  // 576: atomic only
  uint32_t Unused = 0;
};
static_assert(offsetof(ZpmProvider, AddRef) == 544 && offsetof(ZpmProvider, Release) == 552 &&
              offsetof(ZpmProvider, Refs) == 576 && sizeof(ZpmProvider) == 584);

// A key blob's open entry: (key block, its length, where to store the new context, end of the record) → 1 with a
// context usable with the operations above.
using ZpmKeyOpenFn = int32_t (*)(const uint8_t* key_block, uint32_t length, uint64_t* context, const uint8_t* end);

struct ZpmModuleTable {
  const char* Name;
  const uintptr_t* Entries;
  size_t Count;
};

extern "C" {
// 1 when registered; 0 for a null or empty table or one already registered.
ZPM_REGISTRY_API int zpm_register_module(const ZpmModuleTable* table);
ZPM_REGISTRY_API void zpm_unregister_module(const ZpmModuleTable* table);
// 1 when the value is listed in a registered table.
ZPM_REGISTRY_API int zpm_entry_registered(uintptr_t value);
}
