#pragma once
// Firewall procedures: the classes a filter's procedure text names, the attached procedures built from them, the
// per-packet call context they run on, their verdicts, and the services they use at load and at packet time.
//
// A class is a constant `fwproc_class` record. The built-in classes are linked in by name: the file of class `x`
// includes fwproc/classes.h and defines `const fwproc_class fwc_x = {...}` in namespace sievedrv_mod; the
// catalogue lists it in its place of the `main` or `legacy` list (fwproc/catalogue.cpp).
//
// Selectors follow the engine's order throughout: a `pkt_selector` is local address, local port word, remote
// address, remote port word; a `RangeSelector` holds its local records first (`local_count` of them), then the
// remote ones; a request's view is {local record, remote record}.
#include <cstdarg>
#include <cstdint>

#include "core/pkt.h"
#include "core/pkt_helpers.h"
#include "core/selector.h"
#include "filter/proc_block.h"

namespace sievedrv_mod {

struct filt_obj;
struct proc_ctx;
struct FilterState;

// --- verdicts -----------------------------------------------------------------------------------------------
// Bit 30: the default action changes, bit 29 then says drop (1) or pass (0); the low 29 bits count procedures to
// skip (0x1FFFFFFF: all of them). Any value with bit 31 set is an error.
inline constexpr uint32_t FWPROC_NEXT = 0;
inline constexpr uint32_t FWPROC_SKIP = 1;
inline constexpr uint32_t FWPROC_STOP = 0x1FFFFFFF;
inline constexpr uint32_t FWPROC_DONE = 0x3FFFFFFF;
inline constexpr uint32_t FWPROC_NEXT_PASS = 0x40000000;
inline constexpr uint32_t FWPROC_PASS = 0x5FFFFFFF;
inline constexpr uint32_t FWPROC_NEXT_DROP = 0x60000000;
inline constexpr uint32_t FWPROC_DROP = 0x7FFFFFFF;
inline constexpr uint32_t FWPROC_ERROR = 0xFFFFFFFF;
inline constexpr uint32_t kFwprocSkipMask = 0x1FFFFFFF;

// Entry flag that makes a procedure its chain's leader.
inline constexpr uint32_t kFwprocLeader = 0x40;

// Packet-time message levels (a message of level L is written when ctx->log_threshold <= L).
inline constexpr uint32_t kFwprocLogVerbose = 0;
inline constexpr uint32_t kFwprocLogInfo = 1;
inline constexpr uint32_t kFwprocLogWarn = 2;
inline constexpr uint32_t kFwprocLogError = 3;

// The never-expiring lifetime of a request or dynamic filter.
inline constexpr uint32_t kFwprocForever = 0xFFFFFFFF;

// --- catalogue ----------------------------------------------------------------------------------------------

struct fwproc_class;

// Made by the loader for one `create` or `set_params` call.
struct fwproc_load_ctx {
  const fwproc_class* cls;
  const char* filter_name;  // as the daemon sent it, not NUL-terminated
  uint32_t filter_name_len;
  FilterState* filters;  // the database the filter is built for; its channel takes the load messages
};

struct fwproc_class {
  const char* name;  // unique over both lists
  const char* help;
  // Builds an attached procedure from the option text (NUL-terminated); null after reporting its own error.
  // `out_sel` is matched against outgoing packets, `in_sel` against incoming ones; both start as the filter's
  // selector and a translating class rewrites the one that must match translated packets.
  fwproc_instance* (*create)(fwproc_load_ctx* ctx, const char* options, RangeSelector* out_sel, RangeSelector* in_sel);
  int (*init)();                                                         // nonzero on success; optional
  void (*fini)();                                                        // optional
  const char* (*set_params)(fwproc_load_ctx* ctx, const char* options);  // null or an error text; optional
};

// A list's table may hold null places (classes not linked in); they are passed over and not counted.
struct fwproc_list {
  const char* name;
  uint32_t count;  // places in the table
  const fwproc_class* const* classes;
};
// The classes of a list that are there, and the n-th of them (from 0), or null.
uint32_t fwproc_list_size(const fwproc_list* list);
const fwproc_class* fwproc_list_class(const fwproc_list* list, uint32_t n);

// Allocates a static argument block for `size` instance bytes (count 1) and returns the instance, or null after
// the load message "failed to allocate firewall procedure static argument of %u bytes".
void* fwproc_alloc_static_arg(fwproc_load_ctx* ctx, uint32_t size);
// Frees the block of a static or dynamic argument (what `release` ends with).
void fwproc_free_arg(void* instance);
// A load message ("bad params (%s): ..." and the like) to the daemon with the filter and class names. Level 2 for
// an option the class does not know, 3 for errors; sent whatever the kernel log level.
void fwproc_load_log(uint32_t level, fwproc_load_ctx* ctx, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// --- packet time --------------------------------------------------------------------------------------------

struct fwproc_replace_entry {
  fwproc_replace_entry* next;
  fwproc_block* block;  // holds one reference
  uint32_t index;       // the procedure index it replaces in the dynamic filter
};

struct fwproc_dynfilter_request {
  uint32_t timeout;       // seconds; 120 when made; kFwprocForever never expires
  uint8_t attach_static;  // 1: under the matched static filter; 0: under this run's slot-0 dynamic filter
  uint8_t control;        // an FTP control connection
  sel_range out_view[2];  // {local, remote}; low == high until a procedure widens them
  sel_range in_view[2];
  fwproc_replace_entry* replace;
};

inline constexpr uint32_t kFwprocRequestSlots = 5;

struct fwproc_ctx {
  proc_ctx* worker;
  pkt_desc* packet;  // flags: kPktReceived incoming, kPktIpCksum, kPktL4Cksum
  // The packet's selector; translating procedures rewrite it in place.
  pkt_selector* selector;
  // The selector of the packet quoted in an ICMP error; null when none or not decoded.
  pkt_selector* inner;
  fwproc_dynfilter_request* requests[kFwprocRequestSlots];
  uint32_t log_threshold;  // filter log level 0, 1, 2, 3 gives 4, 3, 2, 0
  uint32_t default_pass;
  uint32_t legacy_match;
  pkt_selector start_sel;  // the selector as the chain found it
  uint32_t ftp_class;
  uint32_t current_index;
  const char* current_name;
  void* log_ctx;
  filt_obj* filter;
  fwproc_dynfilter_request room[kFwprocRequestSlots];
};

inline bool fwproc_incoming(const fwproc_ctx* ctx) { return (ctx->packet->flags & kPktReceived) != 0; }

// A new dynamic argument block for `size` instance bytes (count 1) held by a new replace entry; null after an
// error message.
void* fwproc_alloc_dynamic_arg(fwproc_ctx* ctx, uint32_t size, fwproc_replace_entry** entry);
// Gives back a dynamic argument that no request took: its block (released through its entry) and its replace entry.
void fwproc_drop_dynamic_arg(fwproc_replace_entry* entry);
// Asks for a dynamic filter in `slot` (0 to 4) in which `entry`'s block replaces the running procedure.
void fwproc_request_dynfilter(fwproc_ctx* ctx, fwproc_replace_entry* entry, uint32_t slot, bool attach_static);
// Seconds: the slot-0 request's timeout, else what is left of an expiring dynamic filter, else kFwprocForever.
uint32_t fwproc_get_lifetime(fwproc_ctx* ctx);
// Sets the slot-0 request's timeout, else the expiring dynamic filter's (at most 28800 s).
void fwproc_set_lifetime(fwproc_ctx* ctx, uint32_t seconds);
filt_obj* fwproc_matched_filter(fwproc_ctx* ctx);
// A packet-time message of `level` with the filter, the packet and the running procedure's name. Callers check
// log_threshold first.
void fwproc_log(uint32_t level, fwproc_ctx* ctx, const char* format, ...) __attribute__((format(printf, 3, 4)));
void fwproc_logv(uint32_t level, fwproc_ctx* ctx, const char* format, va_list args);

}  // namespace sievedrv_mod
