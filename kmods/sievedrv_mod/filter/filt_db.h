#pragma once
// The filter database: the driver's own default-policy filters, the daemon's base filters, the active policy, a
// staged policy that replaces it in one step, and dynamic filters with lifetimes on the timer wheel. The daemon
// drives it through the `filt`, `filt_stat` and `ldef` interfaces; the packet workers look packets up in it.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/pkt.h"
#include "core/wrap.h"
#include "filter/chain.h"
#include "filter/fcache.h"
#include "filter/limits.h"
#include "filter/proc_block.h"
#include "filter/record.h"
#include "core/selector.h"
#include "filter/timer_wheel.h"

namespace sievedrv_mod {

struct proc_ctx;
struct ParamsState;
struct FilterState;
struct ProtectState;
struct WorkerState;
struct CoreState;
struct fwproc_list;
struct NaptState;

inline constexpr uint32_t kMaxDynamicLifetime = 28800;
inline constexpr uint32_t kMaxHeldPackets = 32;

// Counters 6 and 7: lookups that matched inbound and outbound packets.
inline constexpr uint32_t kFiltCounterIn = 6;
inline constexpr uint32_t kFiltCounterOut = 7;

// Statuses of the bundle choice.
inline constexpr int kBundleDead = 1;
inline constexpr int kBundlePartial = 2;
inline constexpr int kBundleNone = 3;
inline constexpr int kBundlePassClear = 4;
inline constexpr int kBundleSuppressed = 5;
inline constexpr int kBundleRefused = 6;
inline constexpr int kBundleAlreadyRequested = 7;
inline constexpr int kBundleQueued = 8;
// Results with which held packets are handed back when their bundle brings no SA to send them through.
inline constexpr int kHeldDeadBundle = 7;
inline constexpr int kHeldNoSas = 8;  // plus 1 when the bundle is not marked dead

// One block of 64 bytes a worker (pool blocks are 16-byte aligned, so neighbours may share a line at worst).
struct FiltWorkerCounters {
  std::atomic<uint64_t> c[8];
};

// A packet held by an APPLY filter until its bundle arrives, with the request made for it.
struct HeldPacket {
  HeldPacket* next = nullptr;
  pkt_selector sel{};
  uint32_t request_value = 0;
  pkt_desc* packet = nullptr;
  bool full = false;  // the list held 31 or more when this one came
  bool sent = false;  // its bundle request went to the daemon
};

// The wheel entry of a dynamic filter, with the way back to its filter.
struct FiltTimer {
  TimerEntry entry;
  filt_obj* owner = nullptr;
};

struct filt_obj {
  // List links; `list` is the list the filter is linked into while `linked`.
  filt_obj* prev = nullptr;
  filt_obj* next = nullptr;
  bool linked = false;
  uint8_t list = 0;
  bool is_dynamic = false;
  uint32_t flags = 0;
  uint8_t processors = 0;
  uint8_t log = 0;
  uint8_t kind = 0;
  // The list walk reads only the first line of the record: links, flags and the selectors' bounds.
  RangeSelector selector;
  RangeSelector reverse;  // with kFfReverseSel
  std::atomic<uint32_t> refs{1};
  std::atomic<uint64_t> counters[8] = {};
  FiltWorkerCounters* worker_counters = nullptr;
  uint32_t worker_blocks = 0;
  uint64_t reference = 0;  // the daemon's id of a static filter; 0 for the driver's own
  uint64_t handle = 0;     // a dynamic filter's opaque id
  // A dynamic filter's exact selector ([1] for the other direction with kFfReverseSel); with kFfRangeSel its
  // ranges are `selector` and `reverse` instead, one local and one remote record each.
  pkt_selector exact[2] = {};
  // Seconds since start (31 bits). Changes of a linked filter's expiry and the moves of its timer entry are made
  // under `expiry_lock`, which its timer callback takes too.
  std::atomic<uint32_t> expiry{0};
  std::mutex expiry_lock;
  FiltTimer timer;
  bool timer_armed = false;    // it has a lifetime entry; cleared under `expiry_lock` when the filter is finished
  FilterState* db = nullptr;   // the database it was made for
  filt_obj* parent = nullptr;  // referenced
  std::map<std::string, filt_obj*> children;
  std::string child_key;
  // Bundles (kinds 3 to 5), newest first.
  std::shared_mutex bundle_lock;
  sa_chain* bundles = nullptr;
  // Raised when one of its bundles loses its last SA half: the next push walks the list for such bundles only then,
  // instead of on every push (the list holds every SA bundle of the filter).
  std::atomic<uint32_t> bundles_emptied{0};
  // Firewall procedures: one reference on each block (a static filter's from loading, a dynamic filter's own).
  fwproc_block** procs = nullptr;
  uint32_t proc_count = 0;
  // Held packets (kind 5), newest first.
  std::mutex pending_lock;
  HeldPacket* pending = nullptr;
  uint32_t pending_count = 0;
  bool pending_full = false;
  std::string name;
};

// Counts of live records (reset at start).
uint32_t filt_static_count(const FilterState& fs);
uint32_t filt_dynamic_record_count(const FilterState& fs);
uint32_t filt_dynamic_linked_count(FilterState& fs);

void filt_ref(filt_obj* f);
// Drops one reference; the last one destroys the filter (a static filter with a daemon reference is reported by
// sfilt_destroyed first).
void filt_release(filt_obj* f);

// Module start and stop; the stop flushes everything.
bool filt_db_init(FilterState& fs);
void filt_db_fini(FilterState& fs);
// Daemon detach and driver stop: every list emptied, held packets released, the handle tree purged.
void filt_full_flush(FilterState& fs);
// Hands the packet port the ranges of the active filters that protect or drop, with those held (pcap/protect.h).
void filt_publish_protected(FilterState& fs);

// Parsing and inserting a static filter (the work of filt_push_static_filter_wrapper); false when refused.
bool filt_push_static(FilterState& fs, const uint8_t* payload, uint32_t length);
// Builds a static filter of the driver's own (reference 0) into list 3.
filt_obj* filt_push_driver_filter(FilterState& fs, const char* name, uint8_t kind, uint32_t flags,
                                  const RangeSelector& sel);
// Activates the staged filters; the first activation of a policy also releases what a dead host's record held.
void filt_activate_tmp_filters(FilterState& fs);
void filt_kill_tmp_filters(FilterState& fs);
void sfilt_kill_by_handle(FilterState& fs, uint64_t reference);
// Removes one filter of the driver's own (a boot filter).
void filt_kill_driver_filter(filt_obj* f);
bool sfilt_stat_get(FilterState& fs, uint64_t reference, uint8_t out[80]);
bool dfilt_stat_get(FilterState& fs, uint64_t handle, uint8_t out[80]);
// Attaches a bundle built from the chain record to a static (by reference) or dynamic (by handle) filter.
bool sfilt_push_bundle(FilterState& fs, uint64_t reference, const uint8_t* record, const uint8_t* end);
bool dfilt_push_bundle(FilterState& fs, uint64_t handle, const uint8_t* record, const uint8_t* end);

// Dynamic filters. A new record has one reference, its caller's.
filt_obj* dfilt_alloc(FilterState& fs, uint8_t kind, uint32_t flags, const char* name);
void dfilt_record_free(filt_obj* f);
// Inserts under `f->parent` (which must be set and referenced); the caller's reference is consumed. Returns the
// filter now in the database (f, or an equal one already present) carrying `extra_refs` references for the
// caller, or null when the parent is no longer linked. `lifetime` counts seconds unless kFfNoLifetime is set.
filt_obj* dfilt_insert(proc_ctx* ctx, filt_obj* f, filt_obj* replaced, uint32_t lifetime, bool send_info,
                       uint32_t extra_refs);
// The removal the daemon asks for (method 6) and the handle's end (method 7).
void dfilt_kill_by_handle_request(FilterState& fs, uint64_t handle);
void dfilt_kill_by_handle(FilterState& fs, uint64_t handle);
// The filter of a dynamic handle, referenced, or null.
filt_obj* dfilt_find(FilterState& fs, uint64_t handle);
// Seconds left for a dynamic filter: 0 when none or no lifetime.
uint32_t filt_remaining(const filt_obj* f);
// Gives an expiring dynamic filter a new expiry (seconds since start, 31 bits) and moves its timer entry.
void dfilt_set_expiry(filt_obj* f, uint32_t expiry);

// Lookup and bundle choice on a packet worker (ctx may be null off the workers: no cache then).
// `mode`: 0 port words not known yet, 1 complete. Returns the referenced filter or null; `result` 2 asks for the
// complete selector (mode set to 1). `quoted` tells that the quoted packet of an ICMP error decided the match;
// its selector is then left in `quoted_sel` when given.
filt_obj* filt_lookup(FilterState& fs, proc_ctx* ctx, const pkt_desc* desc, const pkt_selector* sel, uint32_t* mode,
                      int* result, bool* quoted, pkt_selector* quoted_sel = nullptr);
// The bundle for a packet of filter `f`: referenced, or null with a status. With request permission (kind 5), a
// missing bundle is requested from the daemon and `packet` is held (status 8); it then belongs to the filter.
sa_chain* filt_get_bundle(proc_ctx* ctx, filt_obj* f, const pkt_selector* sel, int* status, bool partial,
                          bool suppress_request, bool may_request, pkt_desc* packet);

// The inbound check after decapsulation: the chain of filter `f` whose selector holds the inner selector and
// whose inbound SAs are the ones the packet passed (`passed`, outermost first; an optional SA, flag 0x1000, may be
// missing). Referenced, or null; a partial selector result ends the search.
sa_chain* filt_find_bundle_by_sas(filt_obj* f, void* const* passed, uint32_t count, const pkt_selector* inner,
                                  uint32_t mode);

// Where held packets go when their bundle arrives or their filter goes: the packet dispatcher's re-dispatch
// (`bundle` is a reference for the packet, or null with a result). Without a receiver they are released.
using FiltHeldReceiver = void (*)(pkt_desc* packet, sa_chain* bundle, int result, void* arg);
void filt_set_held_receiver(FilterState& fs, FiltHeldReceiver receiver, void* arg);

// Channel handlers.
int filt_activate_tmp_filters_wrapper(void*, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total);
int filt_kill_tmp_filters_wrapper(void*, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total);
int filt_push_static_filter_wrapper(void*, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total);
int sfilt_kill_by_handle_wrapper(void*, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total);
int sfilt_push_bundle_wrapper(void*, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total);
int sfilt_push_tmp_bundle_wrapper(void*, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total);
int dfilt_kill_by_handle_request_wrapper(void*, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total);
int dfilt_kill_by_handle_wrapper(void*, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total);
int dfilt_push_bundle_wrapper(void*, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total);
int fw_loopback_get_orig_info(void*, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total);
int sfilt_stat_get_wrapper(void*, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total);
int dfilt_stat_get_wrapper(void*, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total);
int filth_stats_get_wrapper(void*, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total);

// Messages to the daemon over fwrap (method numbers of its table). A test may watch them.
inline constexpr uint32_t kFwrapBundleRequest = 0;
inline constexpr uint32_t kFwrapDestroyed = 1;
inline constexpr uint32_t kFwrapDynBundleRequest = 2;
inline constexpr uint32_t kFwrapDynInfo = 3;
inline constexpr uint32_t kFwrapDynExpired = 4;
// The tap also sees the deletion event of a dynamic filter (disp_log method 4) under this number.
inline constexpr uint32_t kTapDynDeleted = 0x10004;
// ... and the filter-action events of bundle requests (outbound log method 6) under kTapOutLog | 6, with the
// payload of the packet's first segment; their action byte is one of these codes.
inline constexpr uint32_t kTapOutLog = 0x20000;
inline constexpr uint32_t kOutLogFiltAction = 6;
// ... and the firewall procedures' events under kTapInLog or kTapOutLog and their index in kDispInLog/kDispOutLog.
inline constexpr uint32_t kTapInLog = 0x40000;
// ... and their load reports (fw_log) under kTapFwLog | method.
inline constexpr uint32_t kTapFwLog = 0x80000;
inline constexpr uint8_t kLogRequestSent = 10;
inline constexpr uint8_t kLogRequestQueued = 14;
inline constexpr uint8_t kLogRequestSentLater = 15;
using FwrapTap = void (*)(uint32_t method, const uint8_t* payload, uint32_t length, void* arg);
void fwrap_set_tap(FilterState& fs, FwrapTap tap, void* arg);

// Nonzero when the dynamic filter `f` belongs to a connection a loopback procedure redirected; the selector's
// remote endpoint then becomes the one the client addressed.
using FiltLoopbackOrig = int (*)(filt_obj* f, pkt_selector* sel);

// Loads one procedure item of a filter being built (the firewall procedures' loader): the block, or null when
// the name is unknown or its options are refused. The selectors start as the filter's and may be rewritten.
using FiltProcLoader = fwproc_block* (*)(FilterState& fs, const char* filter_name, uint32_t filter_name_len,
                                         const char* proc_name, const char* options, RangeSelector* out_sel,
                                         RangeSelector* in_sel);
inline constexpr uint32_t kMaxProcLists = 4;

// A list of filters, newest first.
struct FList {
  filt_obj* head = nullptr;
  filt_obj* tail = nullptr;  // oldest
};

// An engine's filter database: its lists and trees, its per-worker caches, its seconds wheel, its chains and the
// limits they keep to. The `filt` and `filt_stat` interfaces get it as their context; every filter points back at it.
struct FilterState {
  FilterState() { chains.limits = &limits; }
  FilterState(const FilterState&) = delete;
  FilterState& operator=(const FilterState&) = delete;

  // The parameters its caches are sized by, and the protection its protecting filters are published through.
  ParamsState* params = nullptr;
  ProtectState* protect = nullptr;
  // The engine's workers (they hold the caches and the counters), its log and its callers to the daemon.
  WorkerState* workers = nullptr;
  CoreState* core = nullptr;
  // The database lock covers lists 0, 2, 3, the dynamic list, the main tree and the handle tree; the temporary
  // lock list 1 and its tree. Order: database lock first.
  std::shared_mutex db_lock;
  std::shared_mutex tmp_lock;
  FList lists[4];
  FList dyn;
  std::unordered_map<uint64_t, filt_obj*> main_tree;
  std::unordered_map<uint64_t, filt_obj*> tmp_tree;
  std::unordered_map<uint64_t, filt_obj*> handles;  // each holds a reference
  uint64_t next_handle = 0;
  uint32_t dyn_linked = 0;
  std::atomic<uint32_t> static_count{0};
  std::atomic<uint32_t> dyn_records{0};
  std::atomic<bool> verbose{false};
  // Where held packets go, and the watcher of messages to the daemon.
  std::mutex hook_mu;
  FiltHeldReceiver receiver = nullptr;
  void* receiver_arg = nullptr;
  FwrapTap tap = nullptr;
  void* tap_arg = nullptr;
  // Default policy 1's filters: the client's requests out, answers to the client's port, and the server's port.
  std::mutex boot_mu;
  filt_obj* boot[3] = {nullptr, nullptr, nullptr};
  // The firewall procedures' loader, set when they start, and their catalogue's lists, head first.
  FiltProcLoader proc_loader = nullptr;
  // Their answer for the dynamic filter of a redirected connection (fw_loopback_get_orig_info), set when they start.
  FiltLoopbackOrig loopback_orig = nullptr;
  const fwproc_list* proc_lists[kMaxProcLists] = {};
  uint32_t proc_list_count = 0;
  // The address-and-port translation's binding tables (fwproc/napt_tables.h), made when the procedures start.
  NaptState* napt = nullptr;
  FcacheState fcache;
  TimerWheelState timers;
  LiveLimits limits;
  ChainState chains;
};

// Default policy 1: the DHCP boot filters in list 3.
bool ldef_boot_filters_build(FilterState& fs);
void ldef_boot_filters_free(FilterState& fs);
bool ldef_boot_filters_present(FilterState& fs);

// The verbose flag of klog_settings: log bit 7 on every filter, now and later.
void filt_set_verbose(FilterState& fs, bool on);

}  // namespace sievedrv_mod
