#pragma once
// The per-worker filter cache: a packet's selector and interface id to the filter that matched it and the bundle
// last chosen for it. Each cache is touched only by its own worker; every request from elsewhere runs as a call
// on the workers. Full invalidation is a generation step, so stale lines empty themselves lazily.
#include <cstdint>

#include "pcap/params.h"
#include "core/pkt_helpers.h"

namespace sievedrv_mod {

struct filt_obj;
struct proc_ctx;
struct sa_chain;

struct FcacheGeometry {
  uint32_t lines = 0;
  uint32_t line_size = 0;
  uint32_t shift = 0;
  uint32_t mask = 0;
};
// Lines rounded down to a power of two, at most 16 entries a line; all zero when either value is 0.
FcacheGeometry fcache_geometry(uint32_t lines, uint32_t line_size);
uint32_t fcache_line_of(const FcacheGeometry& g, const pkt_selector* sel, uint16_t iface);

struct FilterState;
// The engine this process-wide cache and the filter database work for (its workers hold the caches, its log and
// callers take their messages): bound when the engine starts its filter, before any other call here.
void fcache_bind(FilterState& fs);
FilterState& fcache_engine();

// Reconfiguration from the parameter record (every worker); the first record with lines creates the caches.
void fcache_configure(const PcapParams& params);
// Driver stop: every cache freed, the cache disabled.
void fcache_fini();
bool fcache_enabled();
bool fcache_icmp();
uint32_t fcache_always_invalidate();

// On the worker's own cache.
filt_obj* fcache_lookup(proc_ctx* ctx, uint16_t iface, const pkt_selector* sel, bool inbound);
void fcache_insert(proc_ctx* ctx, filt_obj* f, uint16_t iface, const pkt_selector* sel);
sa_chain* fcache_last_bundle(proc_ctx* ctx);
void fcache_remember_bundle(proc_ctx* ctx, sa_chain* bundle);
void fcache_clear_last(proc_ctx* ctx);

// Invalidation. `chain` is an array of filters that went or came.
void fcache_invalidate_all();
void fcache_invalidate_filters(filt_obj* const* chain, uint32_t count);
// On one worker only (the one that inserted a dynamic filter).
void fcache_invalidate_local(proc_ctx* ctx, filt_obj* const* chain, uint32_t count, bool full);
// Entries back to the free lists and the bundle memory forgotten (activation, flush).
void fcache_flush_all();
// Advances every worker's bundle generation when some worker remembers a bundle.
void fcache_bundles_changed();
// Runs a no-op on every worker and waits: no worker still uses what was unlinked before.
void fcache_barrier();

// The 120-byte statistics record of filth_stats_get_wrapper.
void fcache_stats(ParamsState& params, uint8_t out[120]);

}  // namespace sievedrv_mod
