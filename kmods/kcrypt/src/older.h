#pragma once
// The older plug-in generation's records, requests and operation signatures.
#include <kcrypt/abi.h>
#include <zp/zp_record.h>

#include <cstddef>
#include <cstdint>

namespace kcrypt::older {

inline constexpr uint32_t kIoctlAlgOpen = 0x223698;
inline constexpr uint32_t kIoctlAlgPutKey = 0x22369C;
inline constexpr uint32_t kIoctlAlgClose = 0x2236A0;
inline constexpr uint32_t kIoctlTest = 0x223A80;

// The older algorithm record: the first 56 bytes of ZPAlgRecord, a 64-byte name, the flags.
struct OlderRecord {
  uint32_t Id, Type, Mode, PluginParam, KeySize1, KeySize2, KeyLength, Size2a, Size2b, Size2c, OutputLength, IvLength,
      ExtraKeyLength, UseLimit;
  char Name[64];
  uint32_t Flags;
};
static_assert(sizeof(OlderRecord) == 124);

// A table row and an opened instance.
struct OlderInstance {
  OlderRecord Record;  // 0
  uint8_t Zero1[20];   // 124
  uint64_t Ops[6];     // 144: open, parameter, close, forward, backward, control block
  uint8_t Zero2[24];   // 192
  uint64_t State;      // 216
  uint8_t Zero3[40];   // 224
};
static_assert(sizeof(OlderInstance) == 264);
static_assert(offsetof(OlderInstance, Ops) == 144);
static_assert(offsetof(OlderInstance, State) == 216);

// Slot 0: (instance, key descriptor, non-zero).
using OlderOpenFn = int32_t (*)(OlderInstance* instance, ZPKeyDescriptor* key, uint32_t third);
using OlderCloseFn = int32_t (*)(OlderInstance* instance);
// MAC and HMAC rows: (instance, data, length, output or none, output length, expected or none).
using OlderMacFn = int32_t (*)(OlderInstance* instance, const uint8_t* data, uint32_t length, uint8_t* out,
                               uint32_t* out_length, const uint8_t* expected);
// Counter mode: (instance, not read, length, data, not read, the 12-byte IV area: key number, packet index).
using OlderCtrFn = int32_t (*)(OlderInstance* instance, void*, uint32_t length, uint8_t* data, void*, uint8_t* iv);

// plg_drv_init: the table, the control block and the registry path of the service key; no device.
void plugin_init(const char* registry_path);

// One control request as the device receives it (framing as kcrypt_mod's); 1 on success, 0 on a framing fault.
int32_t handle_request(uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len, uint32_t* info);

}  // namespace kcrypt::older
