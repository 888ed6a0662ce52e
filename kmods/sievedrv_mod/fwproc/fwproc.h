#pragma once
// The firewall procedures as the rest of the engine sees them: their start and stop, the catalogue's lists, the
// loading of a filter's procedure items, the chain run on a matched packet and the `fwrun` catalogue call.
#include <cstdint>

#include "core/pkt.h"
#include "core/pkt_helpers.h"
#include "core/selector.h"
#include "core/wrap.h"
#include "fwproc/procedure.h"

namespace sievedrv_mod {

struct FilterState;
struct filt_obj;
struct proc_ctx;

// Registers fw_log and fwrun, starts the classes (main, then legacy; legacy's list first, so the chain reads main,
// legacy) and hands the filter database the loader. False when fwrun cannot be registered or a class fails.
bool fwproc_module_init(WrapState& ws, FilterState& fs);
// Stops the classes: legacy in reverse order, then main. The lists stay registered.
void fwproc_module_fini(FilterState& fs);
// The same with the lists given (the module's are main and legacy).
bool fwproc_start(WrapState& ws, FilterState& fs, const fwproc_list& main, const fwproc_list& legacy);
void fwproc_stop(const fwproc_list& main, const fwproc_list& legacy);
// Pushes a list at the head of the engine's chain; false when the chain is full.
bool fwproc_register_list(FilterState& fs, const fwproc_list* list);
// The built-in lists.
const fwproc_list& fwproc_main_list();
const fwproc_list& fwproc_legacy_list();

// Loads one procedure of a filter: the first class named `proc_name` from the chain's head, built from
// `options`. Null when the name is unknown or the class refused the options (reported to the daemon).
fwproc_block* fwproc_load(FilterState& fs, const char* filter_name, uint32_t filter_name_len, const char* proc_name,
                          const char* options, RangeSelector* out_sel, RangeSelector* in_sel);

// Runs the chain of `filter` on the packet and turns its requests into dynamic filters. `decider` (optional)
// receives the name of the procedure that decided (null when none did).
uint32_t fwproc_run_for_filter(proc_ctx* worker, filt_obj* filter, pkt_desc* packet, pkt_selector* sel,
                               bool inner_present, pkt_selector* inner, void* log_ctx, const char** decider);
// The chain alone: runs the procedures and folds their verdicts.
uint32_t fwproc_run_chain(fwproc_ctx* ctx, fwproc_block* const* procs, uint32_t count, const char** decider);
// After the chain: the requests become dynamic filters (or all are released on an error); the final verdict.
uint32_t fwproc_make_dynfilters(fwproc_ctx* ctx, uint32_t verdict, const char* decider);

// A dynamic filter of a connection that loopback redirected to a local service: nonzero when `f` carries its
// "loopback:loop" procedure, with the selector's remote endpoint replaced by the server the client addressed (the
// port in the low 16 bits of the port word, the rest 0). The filter database's fw_loopback_get_orig_info asks it.
int loopback_orig_info(filt_obj* f, pkt_selector* sel);

// fwrun method 0.
int list_fw_procs_wrapper(void* ctx, WrapChannel* channel, uint8_t* buffer, uint32_t method, uint64_t total);

// fw_log methods.
inline constexpr uint32_t kFwLogLoadMsg = 0;
inline constexpr uint32_t kFwLogLoadFailed = 1;
inline constexpr uint32_t kFwLogNotFound = 2;
// Queues one fw_log message of NUL-terminated fields (a droppable message; not sent without a daemon).
void fw_log_send(FilterState& fs, uint32_t method, const char* const* fields, const uint32_t* lengths, uint32_t count);

}  // namespace sievedrv_mod
