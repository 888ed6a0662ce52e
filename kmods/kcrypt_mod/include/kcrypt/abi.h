#pragma once
// The calling contract of the kernel GOST plug-in for the packet engine and for its user-mode holder: the control
// requests, the key-agreement block, the open request of ZP_Alg_K2K_Open and the signatures of the six operations
// of each algorithm. All integers are little-endian.
#include <zp/zp_record.h>

#include <cstdint>

namespace kcrypt {

inline constexpr char kDeviceName[] = "kcrypt";

inline constexpr uint32_t kIoctlGetPluginConf = 0x223680;
inline constexpr uint32_t kIoctlRemovePlugin = 0x223684;
inline constexpr uint32_t kIoctlLoadPlugin = 0x223688;
inline constexpr uint32_t kIoctlCreateExchKey = 0x22369C;

// Every request buffer: u32 input length, u32 output capacity, then the input; the reply replaces it from byte 0
// with its own length word.
inline constexpr uint32_t kFrameHeader = 8;

// GETPLUGINCONF reply: status, the open entry's address, the header; then per algorithm its record and operations.
inline constexpr uint32_t kConfHeaderReply = 4 + 8 + sizeof(ZPPluginHeader);
inline constexpr uint32_t kConfAlgReply = sizeof(ZPAlgRecord) + sizeof(ZPKernelAlgOps);
inline constexpr uint32_t kAlgCount = 6;

// LOAD: 8 bytes that are not read, then optionally the key-agreement block: u32 seed length (416), the seed (a
// provider's PP_Random state), u32 exchange key id, the holder's public key.
inline constexpr uint32_t kLoadPrefix = 8;
inline constexpr uint32_t kSeedLength = 416;

// ZP_Alg_K2K_Open request: u16 row, u32 open flags, u32 exchange key id, u32 blob size, blob, u16 salt length, salt.
inline constexpr uint32_t kOpenFixed = 14;
inline constexpr uint32_t kOpenMinimum = 16;

// Open flags and the multicore bit of a record.
inline constexpr uint32_t kOpenMulticore = 0x8;

// One buffer of a packet transform.
struct PacketBuffer {
  uint64_t Address;
  uint32_t Length;
  uint32_t Unused;
};
static_assert(sizeof(PacketBuffer) == 16);

// The control word of a packet transform.
inline constexpr uint32_t control_slot(uint32_t w) { return w & 0xFF; }
inline constexpr uint32_t control_tail(uint32_t w) { return (w >> 12) & 0xF; }
inline constexpr uint32_t control_header(uint32_t w) { return (w >> 16) & 0xFF; }
inline constexpr uint32_t make_control(uint32_t slot, uint32_t tail, uint32_t header) {
  return (slot & 0xFF) | (tail & 0xF) << 12 | (header & 0xFF) << 16;
}

// The kernel open entry whose address the GETPLUGINCONF reply carries. The instance it hands out is a pool block of
// the kernel host (tag p051): its owner closes it through slot 2, then frees it with kapi::pool_free.
inline constexpr uint32_t kInstanceTag = 'p' | '0' << 8 | '5' << 16 | '1' << 24;
using K2KOpenFn = int32_t (*)(const uint8_t* request, uint32_t length, ZPAlgInstance** out);
// Slot 0: (reserved 0, instance, key descriptors or none, open flags).
using OpenFn = int32_t (*)(uint64_t reserved, ZPAlgInstance* instance, const ZPKeyDescriptor* keys, uint32_t flags);
// Slot 1: no parameters here; answers 2.
using ParamFn = int32_t (*)(ZPAlgInstance* instance, void* data, uint32_t* length);
// Slot 2.
using CloseFn = int32_t (*)(ZPAlgInstance* instance);
// Slots 3 and 4 of the cipher rows: (instance, buffers, count, MAC instance or none, control word, extra).
using PacketFn = int32_t (*)(ZPAlgInstance* instance, PacketBuffer* buffers, uint32_t count, ZPAlgInstance* mac,
                             uint32_t* control, void* extra);
// Slot 3 of the MAC row: (instance, data, length, output or none, output length, expected MAC or none).
using MacFn = int32_t (*)(ZPAlgInstance* instance, const uint8_t* data, uint32_t length, uint8_t* out,
                          uint32_t* out_length, const uint8_t* expected);

// The plug-in's control block, whose address is slot 5 of every algorithm.
struct ControlBlock {
  ZPPluginHeader Header;  // 0
  uint8_t Zero[8];        // 536
  uint64_t AddRef;        // 544: void (*)(ZpmProvider*), with this block; called after each counted open
  uint64_t Release;       // 552: the same, called after each counted close
  uint64_t RegistryPath;  // 560: the service key given at load (a copy)
  uint64_t RegistryLength;
  uint32_t InUse;  // 576: instances the packet engine holds; atomic only
  uint32_t Unused;
};
static_assert(sizeof(ZPPluginHeader) == 536);

}  // namespace kcrypt
