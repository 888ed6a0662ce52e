/*
 * Caches, per worker, the filter that matched a selector on an interface, so that filt_lookup can
 * skip its walk of the filter lists. Selector and interface pick a line, whose entries form a ring
 * from newest to oldest; after a miss, the walk's match is inserted there. The caches have no
 * lock, so a request from another thread travels as a call that the workers run themselves.
 * Filters and bundles are held here without references: whoever unlinks one must make the workers
 * forget it before dropping the list's reference.
 */
#include "filter/fcache.h"

#include <kdev/frame.h>
#include <kernel/kapi.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "core/drv.h"
#include "core/interfaces.h"
#include "filter/filt_db.h"
#include "pcap/workers.h"

namespace sievedrv_mod {

namespace {

constexpr uint32_t kHeaderSite = 141;
constexpr uint32_t kEntrySite = 142;
// Differs from a new cache's generation of 0, so the first insert into a line takes the stale path
// and stamps it.
constexpr uint32_t kNeverFilled = 0xFFFFFFFF;

}  // namespace

// In a line both links are used; on the free list only next is.
struct FcEntry {
  FcEntry* next;
  FcEntry* prev;
  pkt_selector sel;
  uint16_t iface;
  filt_obj* filter;
  sa_chain* bundle;
};

struct FcLine {
  FcEntry* head;  // newest; circular
  // Counts entries of an old generation too, so it means nothing for lookups until fgen has been
  // compared with the cache's.
  uint32_t count;
  uint32_t fgen;
  // The bundle pointers in this line count only while this equals the cache's bgen; the filters
  // stay valid either way.
  uint32_t bgen;
};

struct Fcache {
  FcacheGeometry g;
  FcLine* lines = nullptr;
  // Set by a hit or an insert, together with last_line; the bundle calls work on this entry
  // without a new search.
  FcEntry* last = nullptr;
  FcLine* last_line = nullptr;
  // The range starts inverted (65535 to 0), so remove_selector's loop runs zero times on an empty
  // cache.
  uint16_t lo_iface = 65535;
  uint16_t hi_iface = 0;
  FcEntry* free_list = nullptr;
  uint32_t fgen = 0;
  uint32_t bgen = 0;
  // Entries linked in lines, stale ones included, whereas current counts just those of the present
  // generation.
  uint64_t in_use = 0;
  uint64_t current = 0;
  uint64_t allocated = 0;
  uint64_t on_free = 0;
  uint64_t reused = 0;
  uint64_t evictions = 0;
  uint64_t hits = 0;
  uint64_t misses_in = 0;
  uint64_t misses_out = 0;
};

namespace {

Fcache* cache_of(FcacheState& fc, proc_ctx* ctx) {
  if (!ctx || ctx->index >= kMaxContexts) return nullptr;
  return fc.caches[ctx->index];
}

// What a call on the workers gets: the engine's caches and the call's own argument.
struct OnWorkers {
  FcacheState* fc;
  void* arg;
};

// The argument block lives on this stack frame, so the call has to have finished on the workers
// before this returns.
void call_all(FcacheState& fc, WrkRoutine routine, void* arg = nullptr) {
  OnWorkers a{&fc, arg};
  wrk_call_all(*fc.workers, routine, &a);
}

FcacheState& state_of(void* arg) { return *static_cast<OnWorkers*>(arg)->fc; }
template <typename T>
T& arg_of(void* arg) {
  // Nothing checks the type: it must be the one whose address was given to call_all.
  return *static_cast<T*>(static_cast<OnWorkers*>(arg)->arg);
}

// An entry alone in its ring points to itself, which is how the last one is recognised. The links
// are nulled, so a caller walking the ring must not step on from the removed entry.
void unlink_entry(FcLine* l, FcEntry* e) {
  if (e->next == e) {
    l->head = nullptr;
  } else {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    if (l->head == e) l->head = e->next;
  }
  e->next = e->prev = nullptr;
  --l->count;
}

// Puts the entry between the oldest and the newest and then moves head to it, so head->prev is the
// oldest entry, the one that eviction and trimming take.
void link_head(FcLine* l, FcEntry* e) {
  if (!l->head) {
    e->next = e->prev = e;
  } else {
    e->next = l->head;
    e->prev = l->head->prev;
    l->head->prev->next = e;
    l->head->prev = e;
  }
  l->head = e;
  ++l->count;
}

// The entry must already be out of its line. The current count is left to the caller, because only
// the caller knows whether the line was stale.
void to_free(Fcache* c, FcEntry* e) {
  if (c->last == e) c->last = nullptr;
  e->next = c->free_list;
  c->free_list = e;
  ++c->on_free;
  --c->in_use;
}

// Leaves current alone: insert calls this on a stale line, whose entries no longer count, and
// flush_on resets the count right afterwards.
void empty_line(Fcache* c, FcLine* l) {
  while (l->head) {
    FcEntry* e = l->head->prev;
    unlink_entry(l, e);
    to_free(c, e);
  }
}

// Costs the same for a cache of any size. With fgen going from 4 to 5, a line stamped 4 misses in
// lookups, and its entries stay linked until an insert reaches that line and empties it.
void full_invalidate(Fcache* c) {
  ++c->fgen;
  c->lo_iface = 65535;
  c->hi_iface = 0;
  c->last = nullptr;
  c->last_line = nullptr;
  c->current = 0;
}

// Also takes a half-built cache whose line array could not be allocated.
void cache_free(Fcache* c) {
  if (!c) return;
  for (uint32_t i = 0; c->lines && i < c->g.lines; ++i) {
    FcLine* l = &c->lines[i];
    while (l->head) {
      FcEntry* e = l->head;
      unlink_entry(l, e);
      kapi::pool_free(e);
    }
  }
  while (FcEntry* e = c->free_list) {
    c->free_list = e->next;
    kapi::pool_free(e);
  }
  if (c->lines) kapi::pool_free(c->lines);
  c->~Fcache();
  kapi::pool_free(c);
}

Fcache* cache_new(const FcacheGeometry& g) {
  void* mem = drv_alloc_tagged(sizeof(Fcache), kHeaderSite);
  if (!mem) return nullptr;
  Fcache* c = new (mem) Fcache;
  c->g = g;
  c->lines = static_cast<FcLine*>(drv_alloc_tagged(sizeof(FcLine) * g.lines, kHeaderSite));
  if (!c->lines) {
    cache_free(c);
    return nullptr;
  }
  for (uint32_t i = 0; i < g.lines; ++i) c->lines[i] = FcLine{nullptr, 0, kNeverFilled, 0};
  return c;
}

// With an unchanged line count the entries keep their lines, so the cache survives and is at most
// trimmed. Another count changes the mask, and with it the line of a selector, so the cache is
// rebuilt empty. If that allocation fails, this worker runs without a cache and its lookups return
// null.
void reconfigure_on(proc_ctx* ctx, void* arg) {
  const FcacheGeometry& g = arg_of<FcacheGeometry>(arg);
  if (ctx->index >= kMaxContexts) return;
  Fcache*& c = state_of(arg).caches[ctx->index];
  if (c && c->g.lines == g.lines && g.lines != 0) {
    if (g.line_size < c->g.line_size) {
      for (uint32_t i = 0; i < c->g.lines; ++i) {
        FcLine* l = &c->lines[i];
        // Going from 16 to 8 entries a line, a line that holds 12 loses its 4 oldest.
        while (l->count > g.line_size) {
          FcEntry* e = l->head->prev;
          unlink_entry(l, e);
          // Entries of a stale line left this count when their generation ended.
          if (l->fgen == c->fgen && c->current) --c->current;
          to_free(c, e);
        }
      }
    }
    c->g = g;
    return;
  }
  if (c) {
    cache_free(c);
    c = nullptr;
  }
  if (g.lines == 0) return;
  c = cache_new(g);
  if (!c)
    drv_debug_log(*state_of(arg).log, LOG_CONT,
                  "fcache_create_ failed. tnum=%u, cpu=%d, max_lines=%u, max_line_size=%u\n", ctx->index,
                  int(ctx->index), g.lines, g.line_size);
}

void free_on(proc_ctx* ctx, void* arg) {
  if (ctx->index >= kMaxContexts) return;
  Fcache*& c = state_of(arg).caches[ctx->index];
  cache_free(c);
  c = nullptr;
}

void invalidate_all_on(proc_ctx* ctx, void* arg) {
  if (Fcache* c = cache_of(state_of(arg), ctx)) full_invalidate(c);
}

void flush_on(proc_ctx* ctx, void* arg) {
  Fcache* c = cache_of(state_of(arg), ctx);
  if (!c) return;
  for (uint32_t i = 0; i < c->g.lines; ++i) empty_line(c, &c->lines[i]);
  full_invalidate(c);
  ++c->bgen;
}

// Makes the remembered bundles unusable without touching the lines; the cached filters still hit.
void advance_bgen_on(proc_ctx* ctx, void* arg) {
  if (Fcache* c = cache_of(state_of(arg), ctx)) ++c->bgen;
}

// The caller knows no interface, and the interface is part of the hash, so the selector is tried
// with each id seen in this generation. The 32-bit counter lets the loop end when hi_iface is
// 65535.
void remove_selector(Fcache* c, const pkt_selector* sel) {
  for (uint32_t id = c->lo_iface; id <= c->hi_iface; ++id) {
    FcLine* l = &c->lines[fcache_line_of(c->g, sel, uint16_t(id))];
    if (l->fgen != c->fgen || !l->head) continue;
    FcEntry* e = l->head;
    for (uint32_t k = 0; k < l->count; ++k, e = e->next) {
      if (e->iface == id && std::memcmp(&e->sel, sel, sizeof(*sel)) == 0) {
        unlink_entry(l, e);
        to_free(c, e);
        if (c->current) --c->current;
        // The entry is on the free list now, and its next no longer leads through the line.
        break;
      }
    }
  }
}

// Such a filter matches only its one or two stored selectors, so removing those entries is enough.
// A static or range filter may match entries that can't be enumerated.
bool exact_dynamic(const filt_obj* f) { return f->is_dynamic && !(f->flags & kFfRangeSel); }

struct ChainArg {
  filt_obj* const* chain;
  uint32_t count;
  bool full;
  // A worker whose cache the caller already cleared.
  const proc_ctx* done = nullptr;
};

// Entries go by selector, whichever filter they name, so this serves for a new filter that now
// takes precedence as well as for a removed one. The chain is checked whole first, because a
// single filter without exact selectors makes entry-by-entry removal pointless.
void invalidate_chain(Fcache* c, filt_obj* const* chain, uint32_t count, bool full) {
  if (!c || c->current == 0) return;
  if (full) {
    full_invalidate(c);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!exact_dynamic(chain[i])) {
      full_invalidate(c);
      return;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    remove_selector(c, &chain[i]->exact[0]);
    if (chain[i]->flags & kFfReverseSel) remove_selector(c, &chain[i]->exact[1]);
  }
}

void invalidate_chain_on(proc_ctx* ctx, void* arg) {
  const ChainArg& a = arg_of<ChainArg>(arg);
  if (ctx == a.done) return;
  invalidate_chain(cache_of(state_of(arg), ctx), a.chain, a.count, a.full);
}

struct StatsSum {
  uint64_t fgens = 0, allocated = 0, in_use = 0, on_free = 0, reused = 0, evictions = 0, full_lines = 0,
           empty_lines = 0, hits = 0, misses_in = 0, misses_out = 0;
};

void stats_on(proc_ctx* ctx, void* arg) {
  FcacheState& fc = state_of(arg);
  Fcache* c = cache_of(fc, ctx);
  if (!c) return;
  uint64_t full = 0, empty = 0;
  for (uint32_t i = 0; i < c->g.lines; ++i) {
    const FcLine& l = c->lines[i];
    // A stale line counts as empty, though its entries still show in in_use.
    const uint32_t n = l.fgen == c->fgen ? l.count : 0;
    if (n == 0) ++empty;
    if (n != 0 && n >= c->g.line_size) ++full;
  }
  StatsSum* s = &arg_of<StatsSum>(arg);
  // The workers add to one shared sum; the line scan above needs no lock, as it reads only this
  // worker's cache.
  std::lock_guard lock(fc.stats_mu);
  s->fgens += c->fgen;
  s->allocated += c->allocated;
  s->in_use += c->in_use;
  s->on_free += c->on_free;
  s->reused += c->reused;
  s->evictions += c->evictions;
  s->full_lines += full;
  s->empty_lines += empty;
  s->hits += c->hits;
  s->misses_in += c->misses_in;
  s->misses_out += c->misses_out;
}

void nothing_on(proc_ctx*, void*) {}

}  // namespace

// For 100 lines of 20 entries this gives 64 lines, shift 6, mask 63 and 16 entries a line.
FcacheGeometry fcache_geometry(uint32_t lines, uint32_t line_size) {
  FcacheGeometry g;
  if (lines == 0 || line_size == 0) return g;
  // Comparing with half of lines keeps p from overflowing: for 0xFFFFFFFF it stops at 2^31.
  uint32_t p = 1;
  while (p <= lines / 2) p <<= 1;
  g.lines = p;
  while ((1u << g.shift) < p) ++g.shift;
  g.mask = p - 1;
  g.line_size = line_size < 16 ? line_size : 16;
  return g;
}

uint32_t fcache_line_of(const FcacheGeometry& g, const pkt_selector* s, uint16_t iface) {
  const uint64_t sum = uint64_t(s->local_addr) + s->local_port + s->remote_addr + s->remote_port;
  return uint32_t(((sum >> g.shift) + (sum & g.mask) + iface) & g.mask);
}

void fcache_configure(FcacheState& fc, const PcapParams& p) {
  std::lock_guard lock(fc.config_mu);
  FcacheGeometry g = fcache_geometry(p.fcache_lines, p.fcache_line_size);
  // On while any cache may hold an entry: a worker fills its new cache while the others still build theirs, and a
  // filter removed meanwhile must leave it. Off only once every cache is gone.
  if (g.lines != 0) fc.enabled.store(true);
  call_all(fc, reconfigure_on, &g);
  fc.enabled.store(g.lines != 0);
  fc.always.store(p.fcache_always_invalidate);
  fc.icmp.store(p.fcache_icmp);
  // While ICMP caching is off, filt_db.cpp removes a lone exact ICMP filter with just a barrier,
  // so entries from before a change of the setting must not survive it.
  if (p.fcache_icmp != fc.icmp_invalidated) {
    fc.icmp_invalidated = p.fcache_icmp;
    if (g.lines != 0) call_all(fc, invalidate_all_on);
  }
}

void fcache_fini(FcacheState& fc) {
  std::lock_guard lock(fc.config_mu);
  fc.enabled.store(false);
  call_all(fc, free_on);
  fc.bundle_memory.store(0);
  fc.icmp_invalidated = 0;
  fc.icmp.store(0);
  fc.always.store(0);
}

bool fcache_enabled(const FcacheState& fc) { return fc.enabled.load(std::memory_order_relaxed); }
bool fcache_icmp(const FcacheState& fc) { return fc.icmp.load(std::memory_order_relaxed) != 0; }
uint32_t fcache_always_invalidate(const FcacheState& fc) { return fc.always.load(std::memory_order_relaxed); }

// A hit does not move the entry forward, so eviction follows the age of insertion, not of use. The
// filter comes back without a reference; filt_lookup takes one.
filt_obj* fcache_lookup(FcacheState& fc, proc_ctx* ctx, uint16_t iface, const pkt_selector* sel, bool inbound) {
  Fcache* c = cache_of(fc, ctx);
  if (!c) return nullptr;
  FcLine* l = &c->lines[fcache_line_of(c->g, sel, iface)];
  if (l->fgen == c->fgen && l->head) {
    FcEntry* e = l->head;
    for (uint32_t k = 0; k < l->count; ++k, e = e->next) {
      if (e->iface == iface && std::memcmp(&e->sel, sel, sizeof(*sel)) == 0) {
        ++c->hits;
        c->last = e;
        c->last_line = l;
        return e->filter;
      }
    }
  }
  if (inbound)
    ++c->misses_in;
  else
    ++c->misses_out;
  // Otherwise the bundle calls for this packet could still see the previous flow's entry.
  c->last = nullptr;
  c->last_line = nullptr;
  return nullptr;
}

// Does not look for an equal entry, so the caller must have just missed in a lookup.
void fcache_insert(FcacheState& fc, proc_ctx* ctx, filt_obj* f, uint16_t iface, const pkt_selector* sel) {
  Fcache* c = cache_of(fc, ctx);
  if (!c) return;
  FcLine* l = &c->lines[fcache_line_of(c->g, sel, iface)];
  if (l->fgen != c->fgen) {
    empty_line(c, l);
    l->fgen = c->fgen;
    l->bgen = c->bgen;
  }
  FcEntry* e = nullptr;
  if (l->count < c->g.line_size) {
    if (c->free_list) {
      e = c->free_list;
      c->free_list = e->next;
      --c->on_free;
      ++c->reused;
      ++c->in_use;
    } else if (void* mem = drv_alloc_tagged(sizeof(FcEntry), kEntrySite)) {
      e = static_cast<FcEntry*>(mem);
      ++c->allocated;
      // No memory, but an entry to recycle: a line that isn't empty falls through to eviction. An
      // empty line has nothing to give up, so the flow stays uncached.
      ++c->in_use;
    } else if (l->count == 0) {
      c->last = nullptr;
      c->last_line = nullptr;
      return;
    }
    if (e) ++c->current;
  }
  if (!e) {
    // One entry leaves and one comes, so in_use and current stay as they are.
    e = l->head->prev;
    unlink_entry(l, e);
    ++c->evictions;
  }
  e->sel = *sel;
  e->iface = iface;
  e->filter = f;
  // A recycled entry may still carry another flow's bundle.
  e->bundle = nullptr;
  link_head(l, e);
  // The range only widens until the next full invalidation; removing an entry does not narrow it.
  if (iface < c->lo_iface) c->lo_iface = iface;
  if (iface > c->hi_iface) c->hi_iface = iface;
  c->last = e;
  c->last_line = l;
}

namespace {

bool last_is(const Fcache* c, const filt_obj* f, const pkt_selector* sel) {
  return c && c->last && c->last->filter == f && sel && std::memcmp(&c->last->sel, sel, sizeof(*sel)) == 0;
}

}  // namespace

// The bundle has no reference of its own; filt_get_bundle checks it and takes one.
sa_chain* fcache_last_bundle(FcacheState& fc, proc_ctx* ctx, const filt_obj* f, const pkt_selector* sel) {
  Fcache* c = cache_of(fc, ctx);
  if (!last_is(c, f, sel) || c->last_line->bgen != c->bgen) return nullptr;
  return c->last->bundle;
}

void fcache_remember_bundle(FcacheState& fc, proc_ctx* ctx, const filt_obj* f, const pkt_selector* sel,
                            sa_chain* bundle) {
  Fcache* c = cache_of(fc, ctx);
  if (!last_is(c, f, sel)) return;
  // Raised before the pointer is stored, so that fcache_bundles_changed does not skip its call
  // while a bundle is remembered.
  fc.bundle_memory.fetch_add(1);
  FcLine* l = c->last_line;
  // Stamping the line with the new generation would make the old bundles of its other entries look
  // current, so they are cleared first.
  if (l->bgen != c->bgen) {
    FcEntry* e = l->head;
    for (uint32_t k = 0; k < l->count; ++k, e = e->next) e->bundle = nullptr;
    l->bgen = c->bgen;
  }
  c->last->bundle = bundle;
}

void fcache_clear_last(FcacheState& fc, proc_ctx* ctx) {
  if (Fcache* c = cache_of(fc, ctx)) {
    c->last = nullptr;
    c->last_line = nullptr;
  }
}

void fcache_invalidate_all(FcacheState& fc) {
  if (fcache_enabled(fc)) call_all(fc, invalidate_all_on);
}

void fcache_invalidate_filters(FcacheState& fc, filt_obj* const* chain, uint32_t count) {
  if (!fcache_enabled(fc) || count == 0) return;
  // Either of the two low bits forces full invalidation: a setting of 2 does, 4 does not.
  ChainArg a{chain, count, (fcache_always_invalidate(fc) & 0x3) != 0};
  call_all(fc, invalidate_chain_on, &a);
}

void fcache_invalidate_local(FcacheState& fc, proc_ctx* ctx, filt_obj* const* chain, uint32_t count, bool full) {
  // Runs directly, without a call, so this must be on the worker of ctx. With full set it empties
  // the cache even when count is 0.
  invalidate_chain(cache_of(fc, ctx), chain, count, full);
  // Every worker takes packets from the one ring, so another worker may hold the same flow, cached with the filter
  // that the new one now comes before; left there it would keep bypassing the new filter on that worker.
  if (!fcache_enabled(fc) || count == 0) return;
  ChainArg a{chain, count, full, ctx};
  call_all(fc, invalidate_chain_on, &a);
}

// The count of remembered bundles is cleared only after every worker has run the call, and only when no bundle
// was remembered meanwhile: a concurrent caller that still sees it nonzero runs its own call instead of freeing
// a bundle that a worker has not yet forgotten.
namespace {

void forget_bundles_after(FcacheState& fc, void (*fn)(proc_ctx*, void*)) {
  // Read before the call: if it was 3 and a worker remembers a bundle meanwhile, the exchange
  // finds 4 and leaves it.
  uint64_t seen = fc.bundle_memory.load();
  call_all(fc, fn);
  fc.bundle_memory.compare_exchange_strong(seen, 0);
}

}  // namespace

void fcache_flush_all(FcacheState& fc) { forget_bundles_after(fc, flush_on); }

void fcache_bundles_changed(FcacheState& fc) {
  if (fc.bundle_memory.load() != 0) forget_bundles_after(fc, advance_bgen_on);
}

void fcache_barrier(FcacheState& fc) { call_all(fc, nothing_on); }

// While the cache is disabled the record is all zeros. The line numbers reported are the
// configured ones, not those rounded by fcache_geometry.
void fcache_stats(FcacheState& fc, ParamsState& params, uint8_t out[120]) {
  std::memset(out, 0, 120);
  if (!fcache_enabled(fc)) return;
  const PcapParams p = pcap_params(params);
  StatsSum s;
  call_all(fc, stats_on, &s);
  kdev::put_u32(out, p.fcache_lines);
  kdev::put_u32(out + 4, p.fcache_line_size);
  out[8] = 1;
  out[9] = uint8_t(kapi::active_processors());
  // The sizes of a header, a line and an entry as the daemon's monitors know them.
  const uint16_t sizes[3] = {192, 32, 56};
  for (int i = 0; i < 3; ++i) {
    out[10 + 2 * i] = uint8_t(sizes[i]);
    out[11 + 2 * i] = uint8_t(sizes[i] >> 8);
  }
  const uint64_t v[] = {s.fgens,      s.allocated,   s.in_use, s.on_free, s.reused,    s.evictions,
                        s.full_lines, s.empty_lines, s.hits,   0,         s.misses_in, s.misses_out};
  // The twelve values fill bytes 16 to 111; the last eight stay zero from the memset.
  for (size_t i = 0; i < std::size(v); ++i) kdev::put_u64(out + 16 + 8 * i, v[i]);
}

}  // namespace sievedrv_mod
