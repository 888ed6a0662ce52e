#pragma once
// The per-worker filter cache: a packet's selector and interface id to the filter that matched it and the bundle
// last chosen for it. Each cache is touched only by its own worker; every request from elsewhere runs as a call
// on the workers. Full invalidation is a generation step, so stale lines empty themselves lazily.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "pcap/params.h"
#include "pcap/workers.h"
#include "core/pkt_helpers.h"

namespace sievedrv_mod {

struct filt_obj;
struct proc_ctx;
struct sa_chain;
struct Fcache;
struct DrvLog;

// An engine's caches, one a worker (by worker index), and the settings they follow.
struct FcacheState {
  // The engine's workers, which hold the caches, and its log.
  WorkerState* workers = nullptr;
  DrvLog* log = nullptr;
  Fcache* caches[kMaxContexts] = {};
  std::atomic<bool> enabled{false};
  // Bundles some worker remembers since every worker last forgot them.
  std::atomic<uint64_t> bundle_memory{0};
  std::atomic<uint32_t> icmp{0};
  std::atomic<uint32_t> always{0};
  std::mutex config_mu;
  uint32_t icmp_invalidated = 0;  // the ICMP setting the caches were last emptied for
  std::mutex stats_mu;
};

struct FcacheGeometry {
  uint32_t lines = 0;
  uint32_t line_size = 0;
  uint32_t shift = 0;
  uint32_t mask = 0;
};
// Lines rounded down to a power of two, at most 16 entries a line; all zero when either value is 0.
FcacheGeometry fcache_geometry(uint32_t lines, uint32_t line_size);
uint32_t fcache_line_of(const FcacheGeometry& g, const pkt_selector* sel, uint16_t iface);

// Reconfiguration from the parameter record (every worker); the first record with lines creates the caches.
void fcache_configure(FcacheState& fc, const PcapParams& params);
// Driver stop: every cache freed, the cache disabled.
void fcache_fini(FcacheState& fc);
bool fcache_enabled(const FcacheState& fc);
bool fcache_icmp(const FcacheState& fc);
uint32_t fcache_always_invalidate(const FcacheState& fc);

// On the worker's own cache.
filt_obj* fcache_lookup(FcacheState& fc, proc_ctx* ctx, uint16_t iface, const pkt_selector* sel, bool inbound);
void fcache_insert(FcacheState& fc, proc_ctx* ctx, filt_obj* f, uint16_t iface, const pkt_selector* sel);
// The bundle remembered with the worker's last hit, and remembering one there: only when that hit is the filter's
// for this very selector. A packet classified without a lookup of its own (a later fragment that follows its
// datagram's decision) must neither take nor leave another flow's bundle.
sa_chain* fcache_last_bundle(FcacheState& fc, proc_ctx* ctx, const filt_obj* f, const pkt_selector* sel);
void fcache_remember_bundle(FcacheState& fc, proc_ctx* ctx, const filt_obj* f, const pkt_selector* sel,
                            sa_chain* bundle);
void fcache_clear_last(FcacheState& fc, proc_ctx* ctx);

// Invalidation. `chain` is an array of filters that went or came.
void fcache_invalidate_all(FcacheState& fc);
void fcache_invalidate_filters(FcacheState& fc, filt_obj* const* chain, uint32_t count);
// For a dynamic filter inserted on the worker `ctx`: its own cache at once, then every other worker's, which may
// hold the same flows.
void fcache_invalidate_local(FcacheState& fc, proc_ctx* ctx, filt_obj* const* chain, uint32_t count, bool full);
// Entries back to the free lists and the bundle memory forgotten (activation, flush).
void fcache_flush_all(FcacheState& fc);
// Advances every worker's bundle generation when some worker remembers a bundle.
void fcache_bundles_changed(FcacheState& fc);
// Runs a no-op on every worker and waits: no worker still uses what was unlinked before.
void fcache_barrier(FcacheState& fc);

// The 120-byte statistics record of filth_stats_get_wrapper.
void fcache_stats(FcacheState& fc, ParamsState& params, uint8_t out[120]);

}  // namespace sievedrv_mod
