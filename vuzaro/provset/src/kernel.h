// The calling side of kernel plug-ins: their control devices <run>/dev/NAME and the plug-in requests.
#pragma once

#include <cstdint>
#include <vector>

#include <zp/zp_record.h>

namespace provset {

inline constexpr uint32_t kIoctlGetPluginConf = 0x223680;
inline constexpr uint32_t kIoctlRemovePlugin = 0x223684;
inline constexpr uint32_t kIoctlLoadPlugin = 0x223688;
// The header part of a GETPLUGINCONF reply after its length word: status, open entry, plug-in header.
inline constexpr uint32_t kConfHeaderReply = 4 + 8 + sizeof(ZPPluginHeader);
inline constexpr uint32_t kConfAlgReply = sizeof(ZPAlgRecord) + sizeof(ZPKernelAlgOps);

// The most algorithms a configuration reply can carry within one device message.
inline constexpr uint32_t kMaxKernelAlgs = (128 * 1024 - 16 - kConfHeaderReply) / kConfAlgReply;
// The most algorithms a user plug-in may report.
inline constexpr uint32_t kMaxUserAlgs = 4096;

// Connects to the control device of that name; 14 when it cannot be opened.
int32_t open_device(const char* name, uint64_t& handle);
void close_device(uint64_t& handle);
// One request. `buf` begins with u32 input length and u32 output capacity; the reply replaces its start. 20 when
// the exchange fails, 3 when the reply's length word does not account for the bytes returned.
int32_t app_ask_kernel(uint64_t device, uint32_t code, std::vector<uint8_t>& buf);
// Header (and with `entries`, the algorithms) of a loaded kernel plug-in into its record.
int32_t u2k_get_plugin_conf(ZPPluginRecord& rec, ZPAlgEntry* entries, uint32_t room);
int32_t load_kernel_plugin(ZPPluginRecord& rec, ZPAlgEntry* entries, uint32_t room);
int32_t u2k_finit_plugin(uint64_t device, uint32_t& in_use);

}  // namespace provset
