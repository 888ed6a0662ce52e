// provset: the crypto plug-in database ("zpm.cfg" with its backup, "zpm.map"), the configuration interface over
// it, and the plug-in log. Every function has C linkage and returns a ZPStatus (1 is success) unless said
// otherwise.
#pragma once

#include <cstdint>
#include <provset/export.h>

#include <zp/zp_record.h>

extern "C" {

// Log sink: (prefix, current level, message level, message).
typedef void (*ZPLogSink)(const char* prefix, int32_t current_level, int32_t level, const char* text);

// With a sink, messages go to it prefixed "[name] " (or nothing). Without one, to the file `name` ("zp_log.txt"
// when none; a name without "/" lies in the log folder): 26 when it cannot be opened (logging then stops).
PROVSET_API int32_t ZP_InitLog(ZPLogSink sink, const char* name);
PROVSET_API void ZP_FinitLog(void);
// 5 (nothing written) without a sink, else 1. Messages longer than 2047 characters are cut.
PROVSET_API int32_t ZP_Log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
PROVSET_API int32_t ZP_SetLogLevel(int32_t level);
PROVSET_API int32_t ZP_DumpBuffer(int32_t level, const void* data, uint32_t length);
PROVSET_API int32_t ZP_DebugLog(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
PROVSET_API int32_t ZP_DebugDumpBuffer(int32_t level, const void* data, uint32_t length);
// The configuration library's log start: ZP_InitLog (sink, no name), then the level from the registry value
// ZP_LOG_LEVEL under the product's parameters key (0 to 3; 1 otherwise), or -1 when the log could not start.
PROVSET_API int32_t ZP_Conf_InitLog(ZPLogSink sink);

// The text of a status: constant for 1 to 55; "error code %d" in `buffer` (cut to `size`) for any other code;
// "Unknown error" without a buffer.
PROVSET_API const char* ZP_Conf_StatusToStr(int32_t code, char* buffer, uint32_t size);

// Checks a database file as a whole (counts, flags, names, twins).
PROVSET_API int32_t ZP_Conf_ChkDB(const char* path);

// Start and end. Load mode bit 0 loads kernel plug-ins, bit 1 user plug-ins.
PROVSET_API int32_t ZP_Conf_Init(uint32_t load_mode, int32_t check_packet_driver, const void* crypt_key,
                                 uint32_t key_length);
PROVSET_API int32_t ZP_Conf_Finit(void);

PROVSET_API int32_t ZP_Conf_GetPluginInfo(uint32_t plugin, ZPPluginRecord* out);
PROVSET_API int32_t ZP_Conf_GetAlgInfo(uint32_t plugin, uint32_t alg, ZPAlgEntry* out);
PROVSET_API int32_t ZP_Conf_EnablePlugin(const char* name);
PROVSET_API int32_t ZP_Conf_DisablePlugin(const char* name);
PROVSET_API int32_t ZP_Conf_EnableAlg(const char* name, ZPAlgRecord* templ);
PROVSET_API int32_t ZP_Conf_DisableAlg(const char* name, ZPAlgRecord* templ);
PROVSET_API int32_t ZP_Conf_GetAlg(uint64_t* selector, ZPAlgRecord* request, ZPAlgInstance** instance);
PROVSET_API void ZP_Conf_ReturnAlg(ZPAlgInstance* instance);
// Installs from a description file, or from a user plug-in's library (a path ending ".so" or ".dll", any case).
PROVSET_API int32_t ZP_Conf_InstallPlugin(const char* path, const char* binary_path,
                                          void (*callback)(const ZPPluginRecord*));
PROVSET_API int32_t ZP_Conf_UninstallPlugin(const char* name, uint32_t* in_use);
PROVSET_API int32_t ZP_Conf_GetProvider(const ZPAlgRecord* request, void* unused, void** handle);
PROVSET_API int32_t ZP_Conf_ReturnProvider(void* handle);
PROVSET_API int32_t ZP_Conf_SetPluginsKey(const void* key, uint32_t length);
PROVSET_API int32_t ZP_Conf_InitPluginRNG(const char* name, const void* seed, uint32_t length, const char* source);
PROVSET_API uint64_t ZP_Conf_GetCPMDevHandle(void);
// For a user plug-in with a kernel twin: checks its table (232-byte records) against the twin's behind the open
// control device, writing kernel indices and clearing the active bit of records the twin lacks (then 37).
PROVSET_API int32_t ZP_U2K_SyncPluginConf(uint64_t device, ZPAlgInstance* records, uint32_t count,
                                          uint64_t* open_entry);
// The value of the first map entry whose key equals `key`; 0 when none.
PROVSET_API uint32_t ZP_Conf_DMapLookTable(const char* key);

// Device and service routines for user plug-ins with a kernel twin. A request buffer begins with u32 input length
// and u32 reply capacity; the reply (its length word, then the data) replaces its start and `reply_size` gives its
// bytes: 20 when the exchange fails, 3 when the reply's length word is wrong, 7 when it does not fit the buffer.
PROVSET_API int32_t ZP_AppOpenDevice(const char* name, uint64_t* handle);
PROVSET_API void ZP_AppCloseDevice(uint64_t handle);
PROVSET_API int32_t ZP_AppAskKernel(uint64_t device, uint32_t code, void* buffer, uint32_t size, uint32_t* reply_size);
// IOCTL_ZP_REMOVE_PLUGIN: the twin's count of instances in use.
PROVSET_API int32_t ZP_U2K_FinitPlugin(uint64_t device, uint32_t* in_use);
// Kernel driver services: 1, or 40, 43, 44, 45, 46 as their routines answer.
PROVSET_API int32_t ZP_ServiceInstall(const char* path, const char* name);
PROVSET_API int32_t ZP_ServiceStart(const char* name);
PROVSET_API int32_t ZP_ServiceStop(const char* name);
PROVSET_API int32_t ZP_ServiceDelete(const char* name);

// The exports of a user plug-in library.
typedef int32_t (*ZP_GetPluginConf_t)(ZPPluginHeader* header, ZPAlgInstance* records, uint32_t* count);
typedef int32_t (*ZP_InitPlugin_t)(uint32_t load_mode, ZPLogSink sink, int32_t level);
typedef int32_t (*ZP_FinitPlugin_t)(uint32_t* in_use);
typedef int32_t (*ZP_GetOpenedAlgsCnt_t)(uint32_t* count);
typedef int32_t (*ZP_InstallPlugin_t)(const ZPPluginRecord* record);
typedef int32_t (*ZP_UninstallPlugin_t)(void);
typedef int32_t (*ZP_SetPlgCryptKey_t)(const void* key, uint32_t length);
typedef int32_t (*ZP_InitPluginRNG_t)(const void* seed, uint32_t length);
typedef int32_t (*ZP_CheckPluginRNG_t)(void);
typedef int32_t (*ZP_GetProvider_t)(void** provider);
typedef int32_t (*ZP_ReturnProvider_t)(void* provider);

}  // extern "C"
