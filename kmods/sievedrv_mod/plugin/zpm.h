#pragma once
// The driver's crypto plug-in manager: algorithm instances opened and closed for the daemon (ZP_K2U_Open,
// ZP_K2U_Close), the three built-in algorithms (NULL, DEFLATE, LZS), and the calls the SA code makes through an
// instance. Plug-in values are called only when a loaded module registered them (<zpm/kplugin.h>); every context
// the daemon hands back is looked up among the live instances before use.
#include <kernel/kapi.h>
#include <zp/zp_record.h>
#include <zpm/kplugin.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace sievedrv_mod {

inline constexpr uint32_t kIoctlZpOpen = 0x222190;
inline constexpr uint32_t kIoctlZpClose = 0x222194;

inline constexpr uint32_t kAlgNull = 26;
inline constexpr uint32_t kAlgDeflate = 4097;
inline constexpr uint32_t kAlgLzs = 4098;

// The open request: the algorithm record, the six values, the open flags, the parameter length and bytes.
inline constexpr size_t kZpOpenOpsAt = 156;
inline constexpr size_t kZpOpenFlagsAt = 204;
inline constexpr size_t kZpOpenParamLenAt = 208;
inline constexpr size_t kZpOpenMinRecord = 210;
// The output an IOCTL needs room for: length word, status, flags, context.
inline constexpr size_t kZpIoctlMinOutput = 20;

// An engine's plug-in manager: its live instances (a context from outside is used only once found here) and the
// level of its messages.
struct CoreState;

struct PluginState {
  // A live instance the daemon may close, or one an SA took over (true), which only the SA closes.
  std::mutex live_mu;
  std::unordered_map<uint64_t, bool> live;
  // Messages at or below this level reach the debug log.
  int log_level = 1;
  CoreState* core = nullptr;
};

// An open instance. Its address is the context; the operations see the leading ZPAlgInstance.
struct zpm_instance {
  ZPAlgInstance base;
  ZpmOpenFn open;
  ZpmAuxFn aux;
  ZpmCloseFn close;
  ZpmTransformFn forward;
  ZpmTransformFn backward;
  ZpmProvider* provider;
  bool provider_raised;  // the open raised the provider's count: the close lowers it
  uint32_t state_count;  // built-ins: one state, or one per processor
  uint8_t* states;
  size_t state_size;
  PluginState* owner;  // the manager it is live in
};

bool zpm_drv_init(PluginState& ps);
void zpm_drv_fini(PluginState& ps);

// ZP_K2U_Open over a request of `supplied` bytes whose first `stated` bytes are the record. On 1 the instance's
// flags and its context are set.
int32_t zpm_open(PluginState& ps, const uint8_t* request, size_t supplied, uint32_t stated, uint32_t* flags,
                 uint64_t* context);
// ZP_K2U_Close: 5 for a context that is not a live instance or one an SA took over; else the close's status.
int32_t zpm_close(PluginState& ps, uint64_t context);
// The two IOCTLs over the control buffer: u32 length and u32 status, then the request; the answer in place.
kapi::NTSTATUS zpm_ioctl(PluginState& ps, uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len,
                         uint32_t* info);

// An SA takes over the live instance of a context (null when there is none, or another owner took it): from then
// on the daemon's close of that context gives 5, and only zpm_close_taken ends it. zpm_give_back undoes the take
// (an add that failed after it).
zpm_instance* zpm_take(PluginState& ps, uint64_t context);
void zpm_give_back(zpm_instance* inst);
int32_t zpm_close_taken(zpm_instance* inst);
// Open instances, taken or not.
size_t zpm_live_instances(PluginState& ps);

// Calls through an instance; 2 when the instance has no such operation.
int32_t zpm_forward(zpm_instance* inst, const void* a, uint32_t b, void* c, uint32_t* d, const void* e);
int32_t zpm_backward(zpm_instance* inst, const void* a, uint32_t b, void* c, uint32_t* d, const void* e);

// A key blob's open entry, checked against the registered modules, then its context against the live instances.
int32_t zpm_key_open(PluginState& ps, uint64_t entry, const uint8_t* key_block, uint32_t length, const uint8_t* end,
                     uint64_t* context);

}  // namespace sievedrv_mod
