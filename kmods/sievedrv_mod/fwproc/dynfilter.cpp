// Dynamic arguments and the requests for dynamic filters that procedures make on a packet, and the dynamic
// filters built from them after the chain.
#include <cstdint>
#include <cstring>
#include <new>

#include "core/drv.h"
#include "filter/filt_db.h"
#include "fwproc/events.h"
#include "fwproc/fwproc.h"

namespace sievedrv_mod {

namespace {

constexpr uint32_t kFwprocSite = 168;
constexpr uint32_t kRequestTimeout = 120;
// A dynamic filter made for an FTP control connection.
constexpr uint32_t kFfControl = 0x10;

void free_entry(fwproc_replace_entry* e) {
  e->~fwproc_replace_entry();
  kapi::pool_free(e);
}

void release_replace_list(fwproc_replace_entry* e) {
  while (e) {
    fwproc_replace_entry* next = e->next;
    fwproc_block_release(e->block);
    free_entry(e);
    e = next;
  }
}

void release_requests(fwproc_ctx* ctx, uint32_t from) {
  for (uint32_t slot = from; slot < kFwprocRequestSlots; ++slot) {
    if (fwproc_dynfilter_request* r = ctx->requests[slot]) {
      release_replace_list(r->replace);
      r->replace = nullptr;
      ctx->requests[slot] = nullptr;
    }
  }
}

sel_range point(uint32_t addr, uint32_t port) { return {addr, port, addr, port}; }

void view_of(const pkt_selector& s, sel_range out[2]) {
  out[0] = point(s.local_addr, s.local_port);
  out[1] = point(s.remote_addr, s.remote_port);
}

bool is_range(const sel_range v[2]) {
  return v[0].lo_addr != v[0].hi_addr || v[0].lo_port != v[0].hi_port || v[1].lo_addr != v[1].hi_addr ||
         v[1].lo_port != v[1].hi_port;
}

bool same_view(const sel_range a[2], const sel_range b[2]) { return std::memcmp(a, b, 2 * sizeof(sel_range)) == 0; }

bool within(const sel_range& inner, const sel_range* begin, const sel_range* end) {
  for (const sel_range* r = begin; r != end; ++r) {
    if (r->lo_addr <= inner.lo_addr && inner.hi_addr <= r->hi_addr && r->lo_port <= inner.lo_port &&
        inner.hi_port <= r->hi_port)
      return true;
  }
  return false;
}

// Each side of the view inside one record of the same side of the parent's (outgoing) selector.
bool inside_parent(const filt_obj* parent, const sel_range view[2]) {
  if (parent->is_dynamic && !(parent->flags & kFfRangeSel)) {
    sel_range p[2];
    view_of(parent->exact[0], p);
    return within(view[0], &p[0], &p[1]) && within(view[1], &p[1], &p[2]);
  }
  const RangeSelector& r = parent->selector;
  return within(view[0], r.local_begin(), r.local_end()) && within(view[1], r.remote_begin(), r.remote_end());
}

void put_view(uint8_t out[32], const sel_range v[2]) {
  for (int i = 0; i < 2; ++i) {
    const uint32_t w[4] = {v[i].lo_addr, v[i].lo_port, v[i].hi_addr, v[i].hi_port};
    for (int k = 0; k < 4; ++k) std::memcpy(out + 16 * i + 4 * k, &w[k], 4);
  }
}

filt_obj* static_root(filt_obj* f) {
  while (f && f->is_dynamic) f = f->parent;
  return f;
}

// The event of one request: the input view first, then the output view; the parent's number, the new filter's
// number and the lifetime.
void request_event(fwproc_ctx* ctx, FwEvent ev, const fwproc_dynfilter_request& r, const filt_obj* parent,
                   uint64_t handle, const char* decider) {
  uint8_t in[32], out[32];
  put_view(in, r.in_view);
  put_view(out, r.out_view);
  LogArgs a = fwproc_filter_args(ctx);
  const filt_obj* root = static_root(ctx->filter);
  a.fn = root ? std::string_view(root->name) : std::string_view();
  a.filter = parent->is_dynamic ? parent->handle : parent->reference;
  a.u8 = handle;
  a.u4[0] = r.timeout;
  a.t[0] = decider ? decider : "";
  if (ev.in == kFwEvNewSymm.in) {
    a.sel = out;
  } else {
    a.sel = in;
    a.sel2 = out;
  }
  fwproc_event(ctx, ev, a);
}

// Builds the dynamic filter of one request under `parent`: the parent's procedures with the request's
// replacements, the folded flags and the views as its selectors. The replace list is used up either way; null
// when memory or the engine's count of dynamic filters is short.
filt_obj* build_dynfilter(FilterState& fs, filt_obj* parent, fwproc_dynfilter_request& req) {
  fwproc_replace_entry* list = req.replace;
  req.replace = nullptr;
  const uint32_t count = parent->proc_count;
  auto** procs =
      static_cast<fwproc_block**>(drv_alloc_tagged(sizeof(fwproc_block*) * (count ? count : 1), kFwprocSite));
  if (!procs) {
    release_replace_list(list);
    return nullptr;
  }
  std::memset(procs, 0, sizeof(fwproc_block*) * count);
  // The newest replacement of an index wins; an index outside the array replaces nothing.
  while (list) {
    fwproc_replace_entry* next = list->next;
    if (list->index < count && !procs[list->index])
      procs[list->index] = list->block;
    else
      fwproc_block_release(list->block);
    free_entry(list);
    list = next;
  }
  uint32_t flags = kFfDynamic;
  uint32_t entry_flags = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!procs[i]) {
      procs[i] = parent->procs[i];
      fwproc_block_ref(procs[i]);
    }
    entry_flags |= procs[i]->instance()->entry->flags;
  }
  flags |= fwproc_entry_filter_flags(entry_flags);
  const bool ranges = is_range(req.out_view) || is_range(req.in_view);
  const bool two = !same_view(req.out_view, req.in_view);
  if (ranges) flags |= kFfRangeSel;
  if (two) flags |= kFfReverseSel;
  if (req.timeout == kFwprocForever) flags |= kFfNoLifetime;
  if ((entry_flags & 0x100) || inside_parent(parent, req.out_view)) flags |= kFfProcedures;
  if (req.control) flags |= kFfControl;
  const filt_obj* root = static_root(parent);
  filt_obj* f = dfilt_alloc(fs, parent->kind, flags, root ? root->name.c_str() : nullptr);
  if (!f) {
    for (uint32_t i = 0; i < count; ++i) fwproc_block_release(procs[i]);
    kapi::pool_free(procs);
    return nullptr;
  }
  f->procs = procs;
  f->proc_count = count;
  f->log = parent->log;
  filt_ref(parent);
  f->parent = parent;
  if (ranges) {
    f->selector.local_count = 1;
    f->selector.ranges = {req.out_view[0], req.out_view[1]};
    if (two) {
      f->reverse.local_count = 1;
      f->reverse.ranges = {req.in_view[0], req.in_view[1]};
    }
  } else {
    f->exact[0] = {req.out_view[0].lo_addr, req.out_view[0].lo_port, req.out_view[1].lo_addr, req.out_view[1].lo_port};
    if (two)
      f->exact[1] = {req.in_view[0].lo_addr, req.in_view[0].lo_port, req.in_view[1].lo_addr, req.in_view[1].lo_port};
  }
  return f;
}

}  // namespace

void* fwproc_alloc_dynamic_arg(fwproc_ctx* ctx, uint32_t size, fwproc_replace_entry** entry) {
  *entry = nullptr;
  void* e_mem = drv_alloc_tagged(sizeof(fwproc_replace_entry), kFwprocSite);
  if (!e_mem) {
    if (ctx->log_threshold <= kFwprocLogError)
      fwproc_log(kFwprocLogError, ctx, "failed to allocate entry for firewall procedures replace list");
    return nullptr;
  }
  void* mem = drv_alloc_tagged(sizeof(fwproc_block) + size_t(size), kFwprocSite);
  if (!mem) {
    kapi::pool_free(e_mem);
    if (ctx->log_threshold <= kFwprocLogError)
      fwproc_log(kFwprocLogError, ctx, "failed to allocate firewall procedure dynamic argument of %u bytes", size);
    return nullptr;
  }
  auto* b = new (mem) fwproc_block{};
  b->refs.store(1, std::memory_order_relaxed);
  std::memset(b->instance(), 0, size);
  *entry = new (e_mem) fwproc_replace_entry{nullptr, b, ctx->current_index};
  return b->instance();
}

void fwproc_drop_dynamic_arg(fwproc_replace_entry* entry) { release_replace_list(entry); }

void fwproc_request_dynfilter(fwproc_ctx* ctx, fwproc_replace_entry* entry, uint32_t slot, bool attach_static) {
  if (slot >= kFwprocRequestSlots) {
    release_replace_list(entry);
    return;
  }
  entry->index = ctx->current_index;
  if (fwproc_dynfilter_request* r = ctx->requests[slot]) {
    entry->next = r->replace;
    r->replace = entry;
    return;
  }
  fwproc_dynfilter_request& r = ctx->room[slot];
  r = fwproc_dynfilter_request{};
  r.timeout = kRequestTimeout;
  r.attach_static = attach_static ? 1 : 0;
  // Outgoing: the view out is the packet as the chain found it, the view in the packet as it leaves the chain;
  // incoming the other way round.
  const bool incoming = fwproc_incoming(ctx);
  view_of(incoming ? *ctx->selector : ctx->start_sel, r.out_view);
  view_of(incoming ? ctx->start_sel : *ctx->selector, r.in_view);
  entry->next = nullptr;
  r.replace = entry;
  ctx->requests[slot] = &r;
}

uint32_t fwproc_make_dynfilters(fwproc_ctx* ctx, uint32_t verdict, const char* decider) {
  // The events name the deciding procedure, else the one that ran last.
  if (!decider) decider = ctx->current_name;
  if (verdict == FWPROC_ERROR) {
    release_requests(ctx, 0);
    return FWPROC_ERROR;
  }
  filt_obj* matched = ctx->filter;
  FilterState& fs = *matched->db;
  const uint32_t log = matched->log & 0x7F;
  filt_obj* static_parent = matched->is_dynamic && matched->parent ? matched->parent : matched;
  filt_obj* slot0 = nullptr;  // referenced
  for (uint32_t slot = 0; slot < kFwprocRequestSlots; ++slot) {
    fwproc_dynfilter_request* req = ctx->requests[slot];
    if (!req) continue;
    ctx->requests[slot] = nullptr;
    filt_obj* parent = slot == 0 || req->attach_static ? static_parent : slot0 ? slot0 : matched;
    filt_obj* f = build_dynfilter(fs, parent, *req);
    if (!f) {
      if (log > 0) request_event(ctx, kFwEvCreateFail, *req, parent, 0, decider);
      release_requests(ctx, slot + 1);
      verdict = FWPROC_ERROR;
      break;
    }
    const auto mine = reinterpret_cast<uintptr_t>(f);
    // One reference for this run: the events read the filter, and slot 0's parents the later ones.
    filt_obj* got = dfilt_insert(ctx->worker, f, nullptr, req->timeout, true, 1);
    if (!got) {
      if (log > 0) request_event(ctx, kFwEvDeadParent, *req, parent, 0, decider);
      release_requests(ctx, slot + 1);
      verdict = FWPROC_ERROR;
      break;
    }
    if (reinterpret_cast<uintptr_t>(got) == mine) {
      if (log > 1)
        request_event(ctx, same_view(req->out_view, req->in_view) ? kFwEvNewSymm : kFwEvNewAsymm, *req, parent,
                      got->handle, decider);
    } else if (log > 0) {
      request_event(ctx, kFwEvDuplicated, *req, parent, got->handle, decider);
    }
    if (slot == 0)
      slot0 = got;
    else
      filt_release(got);
  }
  if (slot0) filt_release(slot0);
  return verdict;
}

}  // namespace sievedrv_mod
