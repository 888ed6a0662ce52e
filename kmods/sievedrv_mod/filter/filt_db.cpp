#include "filter/filt_db.h"

#include <kdev/frame.h>
#include <kernel/kapi.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "core/drv.h"
#include "core/pkt_life.h"
#include "core/interfaces.h"
#include "filter/fcache.h"
#include "pcap/protect.h"
#include "pcap/wire.h"
#include "pcap/workers.h"

namespace sievedrv_mod {

namespace {

constexpr uint32_t kFilterSite = 140;
constexpr uint32_t kHeldSite = 145;
// The firewall procedures' allocations, their filters' procedure arrays among them.
constexpr uint32_t kProcArraySite = 168;

using Chain = std::vector<filt_obj*>;

void list_link(FList& l, filt_obj* f) {
  f->prev = nullptr;
  f->next = l.head;
  if (l.head)
    l.head->prev = f;
  else
    l.tail = f;
  l.head = f;
  f->linked = true;
}

void list_unlink(FList& l, filt_obj* f) {
  if (f->prev)
    f->prev->next = f->next;
  else
    l.head = f->next;
  if (f->next)
    f->next->prev = f->prev;
  else
    l.tail = f->prev;
  f->prev = f->next = nullptr;
  f->linked = false;
}

FList& list_of(filt_obj* f) { return f->is_dynamic ? f->db->dyn : f->db->lists[f->list & 3]; }

}  // namespace

// The active static filters that protect or drop (every kind but pass) reach the packet port, which keeps their
// packets from leaving in clear should the engine die. Dynamic filters lie inside their static parents. A change
// of pass filters alone leaves the set as it is, so single pushes and kills of those do not walk the lists.
void filt_publish_protected(FilterState& fs) {
  protect_publish(*fs.protect, [&fs](std::vector<kapi::KProtectedRange>& out) {
    std::shared_lock lock(fs.db_lock);
    for (int l : {kListMain, kListBase, kListDriver}) {
      for (const filt_obj* f = fs.lists[l].head; f && out.size() <= kMaxProtectedRanges; f = f->next)
        if (f->kind != kFiltPass) protect_ranges_add(f->selector, out);
    }
  });
}

namespace {

// --- messages to the daemon ---

void daemon_send(FilterState& fs, WrapCaller* to, uint32_t method, uint32_t tap_method, const uint8_t* payload,
                 uint32_t length, bool may_not_drop) {
  {
    std::lock_guard lock(fs.hook_mu);
    if (fs.tap) fs.tap(tap_method, payload, length, fs.tap_arg);
  }
  if (!wrap_caller_attached(to)) return;
  WrapMessage* m = wrap_message_alloc(length);
  if (!m) return;
  std::memcpy(wrap_message_payload(m), payload, length);
  wrap_call_daemon(to, method, m, may_not_drop);
}

// Never dropped by the queue limits: nothing asks again for a lost bundle request, whose held packets would wait
// for good.
void fwrap_send(FilterState& fs, uint32_t method, const uint8_t* payload, uint32_t length) {
  daemon_send(fs, &fs.core->callers.fwrap, method, method, payload, length, true);
}

void put_selector(uint8_t* p, const pkt_selector& s) {
  kdev::put_u32(p, s.local_addr);
  kdev::put_u32(p + 4, s.local_port);
  kdev::put_u32(p + 8, s.remote_addr);
  kdev::put_u32(p + 12, s.remote_port);
}

void send_destroyed(FilterState& fs, uint64_t reference) {
  uint8_t b[8];
  kdev::put_u64(b, reference);
  fwrap_send(fs, kFwrapDestroyed, b, 8);
}

void send_expired(FilterState& fs, uint64_t handle) {
  uint8_t b[8];
  kdev::put_u64(b, handle);
  fwrap_send(fs, kFwrapDynExpired, b, 8);
}

filt_obj* static_root(filt_obj* f) {
  while (f && f->is_dynamic) f = f->parent;
  return f;
}

void put_range_pair(uint8_t* p, const filt_obj* f, int which) {
  if (f->flags & kFfRangeSel) {
    const RangeSelector& r = which == 0 || !(f->flags & kFfReverseSel) ? f->selector : f->reverse;
    for (size_t i = 0; i < 2 && i < r.ranges.size(); ++i) {
      kdev::put_u32(p + 16 * i, r.ranges[i].lo_addr);
      kdev::put_u32(p + 16 * i + 4, r.ranges[i].lo_port);
      kdev::put_u32(p + 16 * i + 8, r.ranges[i].hi_addr);
      kdev::put_u32(p + 16 * i + 12, r.ranges[i].hi_port);
    }
    return;
  }
  const pkt_selector& s = which == 0 || !(f->flags & kFfReverseSel) ? f->exact[0] : f->exact[1];
  const uint32_t w[8] = {s.local_addr,  s.local_port,  s.local_addr,  s.local_port,
                         s.remote_addr, s.remote_port, s.remote_addr, s.remote_port};
  for (int i = 0; i < 8; ++i) kdev::put_u32(p + 4 * i, w[i]);
}

void send_dfilt_info(filt_obj* f) {
  uint8_t b[91] = {};
  kdev::put_u32(b, f->flags);
  b[4] = f->kind;
  b[5] = uint8_t(f->log & 0x7F);
  kdev::put_u32(b + 6, (f->flags & kFfNoLifetime) ? 0xFFFFFFFFu : filt_remaining(f));
  kdev::put_u64(b + 10, f->handle);
  filt_obj* parent = f->parent;
  kdev::put_u64(b + 18, parent ? (parent->is_dynamic ? parent->handle : parent->reference) : 0);
  put_range_pair(b + 26, f, 0);
  put_range_pair(b + 58, f, 1);
  b[90] = parent && !parent->is_dynamic ? 1 : 0;
  fwrap_send(*f->db, kFwrapDynInfo, b, sizeof(b));
}

// --- records ---

filt_obj* record_new(FilterState& fs, bool dynamic) {
  if (dynamic) {
    if (fs.dyn_records.fetch_add(1) + 1 > fs.limits.dynamic_records) {
      fs.dyn_records.fetch_sub(1);
      return nullptr;
    }
  } else if (fs.static_count.fetch_add(1) + 1 > fs.limits.static_filters) {
    fs.static_count.fetch_sub(1);
    return nullptr;
  }
  // One block: the record, then the workers' counter blocks.
  constexpr size_t kHead = (sizeof(filt_obj) + 15) / 16 * 16;
  const uint32_t blocks = std::max(wrk_context_count(*fs.workers), 1u);
  const size_t size = kHead + sizeof(FiltWorkerCounters) * blocks;
  void* mem = drv_alloc_tagged(size, kFilterSite);
  if (!mem) {
    (dynamic ? fs.dyn_records : fs.static_count).fetch_sub(1);
    return nullptr;
  }
  void* counters = static_cast<uint8_t*>(mem) + kHead;
  filt_obj* f = new (mem) filt_obj;
  f->is_dynamic = dynamic;
  f->db = &fs;
  f->worker_counters = static_cast<FiltWorkerCounters*>(counters);
  f->worker_blocks = blocks;
  for (uint32_t i = 0; i < blocks; ++i)
    for (auto& c : f->worker_counters[i].c) new (&c) std::atomic<uint64_t>(0);
  f->timer.owner = f;
  return f;
}

// Drops the filter's references on its procedure blocks and frees the array.
void release_procs(filt_obj* f) {
  for (uint32_t i = 0; i < f->proc_count; ++i)
    if (f->procs[i]) fwproc_block_release(f->procs[i]);
  if (f->procs) kapi::pool_free(f->procs);
  f->procs = nullptr;
  f->proc_count = 0;
}

void record_free(filt_obj* f) {
  FilterState& fs = *f->db;
  const bool dynamic = f->is_dynamic;
  release_procs(f);
  f->~filt_obj();
  kapi::pool_free(f);
  (dynamic ? fs.dyn_records : fs.static_count).fetch_sub(1);
}

void deliver(FilterState& fs, pkt_desc* packet, sa_chain* bundle, int result) {
  FiltHeldReceiver r;
  void* arg;
  {
    std::lock_guard lock(fs.hook_mu);
    r = fs.receiver;
    arg = fs.receiver_arg;
  }
  if (r) {
    r(packet, bundle, result, arg);
    return;
  }
  if (bundle) chain_release(bundle);
  pkt_release(packet);
}

// Held packets go back with `result` (the filter or its request is gone).
void release_held(filt_obj* f, int result) {
  HeldPacket* h;
  {
    std::lock_guard lock(f->pending_lock);
    h = f->pending;
    f->pending = nullptr;
    f->pending_count = 0;
    f->pending_full = false;
  }
  while (h) {
    HeldPacket* next = h->next;
    deliver(*f->db, h->packet, nullptr, result);
    kapi::pool_free(h);
    h = next;
  }
}

void detach_bundles(filt_obj* f) {
  sa_chain* b;
  {
    std::unique_lock lock(f->bundle_lock);
    b = f->bundles;
    f->bundles = nullptr;
  }
  if (!b) return;
  // No worker may keep a bundle of this filter in its cache once the bundle can be freed.
  fcache_bundles_changed(f->db->fcache);
  const ChainSaOps* ops = chain_sa_ops(f->db->chains);
  // The whole list goes: its rings with it.
  for (sa_chain* x = b; x; x = x->next) x->ring_next = x;
  while (b) {
    sa_chain* next = b->next;
    b->next = nullptr;
    b->linked.store(false);
    if (ops && ops->detach && chain_has_sas(b)) ops->detach(b);
    chain_release_half(b, 0);
    chain_release_half(b, 1);
    chain_release(b);
    b = next;
  }
}

void timer_fired(TimerEntry* e, uint32_t second);

// Takes the filter's dynamic descendants out of the lists (database lock held).
void unlink_descendants(FilterState& fs, filt_obj* f, Chain& out) {
  for (auto& [key, child] : f->children) {
    if (child->linked) {
      list_unlink(fs.dyn, child);
      --fs.dyn_linked;
      out.push_back(child);
    }
    unlink_descendants(fs, child, out);
  }
  f->children.clear();
}

// A dynamic filter and everything under it (database lock held).
void unlink_dynamic(FilterState& fs, filt_obj* f, Chain& out) {
  if (!f->linked) return;
  list_unlink(fs.dyn, f);
  --fs.dyn_linked;
  if (filt_obj* p = f->parent) {
    auto it = p->children.find(f->child_key);
    if (it != p->children.end() && it->second == f) p->children.erase(it);
  }
  out.push_back(f);
  unlink_descendants(fs, f, out);
}

// What follows an unlink: bundles, held packets, timers and the daemon's report; then the list's reference.
void finish_chain(FilterState& fs, Chain& chain) {
  for (filt_obj* f : chain) {
    if (f->kind >= kFiltApplyDrop) detach_bundles(f);
    if (f->kind == kFiltApply) release_held(f, kHeldDeadBundle);
    if (f->is_dynamic) {
      // The timer's reference goes with its entry; an entry already fired drops it in its callback.
      bool removed = false;
      if (f->timer_armed) {
        std::lock_guard el(f->expiry_lock);
        removed = timer_wheel_remove(fs.timers, &f->timer.entry, f->expiry) != 0;
        // A callback that saw the filter linked before this finish must not arm the entry again.
        f->timer_armed = false;
      }
      if (removed) filt_release(f);
      send_expired(fs, f->handle);
    }
    filt_release(f);
  }
  chain.clear();
}

void invalidate_removed(FilterState& fs, const Chain& chain) {
  if (chain.empty()) return;
  if (chain.size() == 1 && chain[0]->is_dynamic && !(chain[0]->flags & kFfRangeSel) &&
      (chain[0]->exact[0].remote_port >> 24) == 1 && !fcache_icmp(fs.fcache)) {
    fcache_barrier(fs.fcache);
    return;
  }
  if (fcache_always_invalidate(fs.fcache) & 0x3)
    fcache_invalidate_all(fs.fcache);
  else
    fcache_invalidate_filters(fs.fcache, chain.data(), uint32_t(chain.size()));
}

void fold(const filt_obj* f, uint64_t out[8]) {
  for (int k = 0; k < 8; ++k) {
    uint64_t v = f->counters[k].load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < f->worker_blocks; ++i) v += f->worker_counters[i].c[k].load(std::memory_order_relaxed);
    out[k] = v;
  }
}

void stat_reply(const filt_obj* f, uint8_t out[80]) {
  uint64_t c[8];
  fold(f, c);
  for (int k = 0; k < 8; ++k) kdev::put_u64(out + 8 * k, c[k]);
  kdev::put_u64(out + 64, 0);
  kdev::put_u32(out + 72, filt_remaining(f));
  kdev::put_u32(out + 76, 0);
}

void count_match(proc_ctx* ctx, filt_obj* f, bool inbound) {
  const uint32_t k = inbound ? kFiltCounterIn : kFiltCounterOut;
  if (ctx && ctx->index < f->worker_blocks)
    f->worker_counters[ctx->index].c[k].fetch_add(1, std::memory_order_relaxed);
  else
    f->counters[k].fetch_add(1, std::memory_order_relaxed);
}

// A dynamic filter's key in its parent's tree: exact before range, without a reverse selector before with one,
// then the selector bytes.
std::string child_key(const filt_obj* f) {
  std::string k;
  k.push_back(char((f->flags & kFfRangeSel) ? 1 : 0));
  k.push_back(char((f->flags & kFfReverseSel) ? 1 : 0));
  auto add = [&k](const void* p, size_t n) { k.append(static_cast<const char*>(p), n); };
  for (int i = 0; i < ((f->flags & kFfReverseSel) ? 2 : 1); ++i) {
    if (f->flags & kFfRangeSel) {
      const RangeSelector& r = i == 0 ? f->selector : f->reverse;
      for (const auto& s : r.ranges) {
        uint8_t b[16];
        kdev::put_u32(b, s.lo_addr);
        kdev::put_u32(b + 4, s.lo_port);
        kdev::put_u32(b + 8, s.hi_addr);
        kdev::put_u32(b + 12, s.hi_port);
        add(b, 16);
      }
    } else {
      uint8_t b[16];
      put_selector(b, f->exact[i]);
      add(b, 16);
    }
  }
  return k;
}

bool is_ancestor(const filt_obj* a, const filt_obj* of) {
  for (const filt_obj* p = of->parent; p; p = p->parent)
    if (p == a) return true;
  return false;
}

// --- lookup helpers ---

// 1 full, 2 partial, 0 none.
int test_filter(const filt_obj* f, const pkt_selector* s, bool inbound, uint32_t mode) {
  const bool rev = inbound && (f->flags & kFfReverseSel);
  if (!f->is_dynamic || (f->flags & kFfRangeSel)) {
    const RangeSelector& r = rev ? f->reverse : f->selector;
    return mode == 0 ? selector_partial(r, s) : selector_in(r, s);
  }
  const pkt_selector& e = f->exact[rev ? 1 : 0];
  if (mode != 0) return std::memcmp(&e, s, sizeof(e)) == 0 ? 1 : 0;
  return e.local_addr == s->local_addr && e.remote_addr == s->remote_addr &&
                 (e.local_port >> 24) == (s->local_port >> 24)
             ? 2
             : 0;
}

bool icmp_error_type(uint32_t type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }

// The quoted packet went the other way: its connection's packets in the error's direction are, for an echo, of the
// counterpart type. TCP and UDP need only the orientation the quoted selector already has.
pkt_selector echo_counterpart(const pkt_selector& q) {
  pkt_selector m = q;
  if ((q.local_port >> 24) != 1) return m;
  const uint32_t type = (q.local_port >> 16) & 0xFF;
  if (type != 0 && type != 8) return m;
  const uint32_t other = (type == 8 ? 0u : 8u) << 16;
  m.local_port = (q.local_port & 0xFF00FFFFu) | other;
  m.remote_port = (q.remote_port & 0xFF00FFFFu) | other;
  return m;
}

// The quoted packet's selector of an ICMP error: 0 built, -1 none, else the bytes missing. Mode 1 reads through
// the whole packet; a mode of 2 or more is the count of ICMP bytes the first segment holds.
int quoted_selector(const pkt_desc* desc, uint32_t mode, bool inbound, pkt_selector* q) {
  const uint8_t* ip = desc->first->ip();
  if (mode < 2) return icmp_error_inner_selector_need(desc, ip, q);
  const uint32_t hl = (ip[0] & 0x0F) * 4u;
  if (hl < 20 || desc->first->ip_len < hl) return -1;
  const uint32_t in_seg = desc->first->ip_len - hl;
  return icmp_quoted_selector(ip + hl, mode < in_seg ? mode : in_seg, inbound, q);
}

filt_obj* bundle_root(filt_obj* f) {
  while (f->is_dynamic && (f->flags & (kFfDynamic | kFfProcedures)) == (kFfDynamic | kFfProcedures) && f->parent)
    f = f->parent;
  return f;
}

void send_request(filt_obj* root, const HeldPacket& h) {
  if (root->is_dynamic) {
    uint8_t b[36];
    kdev::put_u64(b, root->handle);
    filt_obj* s = static_root(root);
    kdev::put_u64(b + 8, s ? s->reference : 0);
    kdev::put_u32(b + 16, h.request_value);
    put_selector(b + 20, h.sel);
    fwrap_send(*root->db, kFwrapDynBundleRequest, b, sizeof(b));
  } else {
    uint8_t b[24];
    kdev::put_u64(b, root->reference);
    put_selector(b + 8, h.sel);
    fwrap_send(*root->db, kFwrapBundleRequest, b, sizeof(b));
  }
}

// The filter-action event of a bundle request (outbound log method 6, filter log byte above 1): the request
// sent with its packet, the packet queued behind a pending request, or a queued request sent when a bundle came.
void log_request(filt_obj* root, uint8_t code, const pkt_desc* packet) {
  if ((root->log & 0x7F) <= 1) return;
  const filt_obj* named = root->is_dynamic ? static_root(root) : root;
  LogArgs a;
  a.filter = root->is_dynamic ? root->handle : root->reference;
  a.ff = uint16_t(root->flags);
  a.b1 = code;
  a.fn = named ? std::string_view(named->name) : std::string_view(root->name);
  FilterState& fs = *root->db;
  {
    std::lock_guard lock(fs.hook_mu);
    if (fs.tap) {
      uint8_t summary[20];
      const uint32_t n =
          packet && packet->first ? pkt_summary(packet->first, summary) : pkt_summary(nullptr, 0, summary);
      const WireBytes b = log_encode(kDispOutLog[kOutLogFiltAction], a, summary, n);
      fs.tap(kTapOutLog | kOutLogFiltAction, b.data(), uint32_t(b.size()), fs.tap_arg);
    }
  }
  if (CallerState& cs = fs.core->callers; wrap_caller_attached(&cs.disp_out_log))
    disp_out_log_send(cs, kOutLogFiltAction, a, packet);
}

// The value a dynamic filter's bundle request carries: what its procedures know of a bundle covering the
// selector. No procedure keeps one, so the value is 0.
uint32_t dfilt_find_covering_bundle(filt_obj*, const pkt_selector*) { return 0; }

int request_bundle(filt_obj* root, const pkt_selector* sel, pkt_desc* packet) {
  void* mem = drv_alloc_tagged(sizeof(HeldPacket), kHeldSite);
  if (!mem) return kBundleRefused;
  const uint32_t value = root->is_dynamic ? dfilt_find_covering_bundle(root, sel) : 0;
  HeldPacket copy;
  bool send = false;
  {
    std::lock_guard lock(root->pending_lock);
    if (root->pending_full) {
      kapi::pool_free(mem);
      return kBundleRefused;
    }
    for (HeldPacket* h = root->pending; h; h = h->next) {
      if (std::memcmp(&h->sel, sel, sizeof(*sel)) == 0) {
        kapi::pool_free(mem);
        return kBundleAlreadyRequested;
      }
    }
    HeldPacket* h = new (mem) HeldPacket;
    h->sel = *sel;
    h->request_value = value;
    h->packet = packet;
    send = !((root->flags & kFfQueueWhilePending) && root->pending);
    h->sent = send;
    if (root->pending_count >= kMaxHeldPackets - 1) {
      h->full = true;
      root->pending_full = true;
    }
    h->next = root->pending;
    root->pending = h;
    ++root->pending_count;
    copy = *h;
    // Logged while the list still holds the packet.
    log_request(root, send ? kLogRequestSent : kLogRequestQueued, packet);
  }
  if (send) send_request(root, copy);
  return kBundleQueued;
}

// Held packets whose selector lies in the new bundle's selector are handed back through it.
void release_matching(filt_obj* root, sa_chain* bundle) {
  HeldPacket* taken = nullptr;
  HeldPacket next_request;
  bool send_next = false;
  {
    std::lock_guard lock(root->pending_lock);
    HeldPacket** at = &root->pending;
    while (HeldPacket* h = *at) {
      if (chain_selector_match(bundle, &h->sel, false) == 1) {
        *at = h->next;
        h->next = taken;
        taken = h;
        --root->pending_count;
      } else {
        at = &h->next;
      }
    }
    if (taken) root->pending_full = false;
    if ((root->flags & kFfQueueWhilePending) && root->pending && !root->pending->sent) {
      root->pending->sent = true;
      next_request = *root->pending;
      send_next = true;
      log_request(root, kLogRequestSentLater, root->pending->packet);
    }
  }
  if (send_next) send_request(root, next_request);
  while (taken) {
    HeldPacket* h = taken;
    taken = h->next;
    if (chain_has_sas(bundle) && bundle->dead) {
      deliver(*root->db, h->packet, nullptr, kHeldDeadBundle);
    } else if (chain_has_sas(bundle)) {
      chain_ref(bundle);
      deliver(*root->db, h->packet, bundle, 0);
    } else {
      deliver(*root->db, h->packet, nullptr, bundle->dead ? kHeldNoSas : kHeldNoSas + 1);
    }
    kapi::pool_free(h);
  }
}

// Takes the bundles whose two halves were released (their SAs removed) out of the filter's list and rings (bundle
// lock held exclusively); the caller drops the list's reference of each.
void unlink_emptied(filt_obj* f, std::vector<sa_chain*>& out) {
  // Cleared before the walk: a bundle emptied from here on raises it again.
  if (f->bundles_emptied.exchange(0) == 0) return;
  for (sa_chain** at = &f->bundles; sa_chain* x = *at;) {
    if (!chain_has_sas(x) || x->out_users.load() != 0 || x->in_users.load() != 0) {
      at = &x->next;
      continue;
    }
    sa_chain* before = x->ring_next;
    while (before->ring_next != x) before = before->ring_next;
    before->ring_next = x->ring_next;
    x->ring_next = x;
    *at = x->next;
    x->next = nullptr;
    x->linked.store(false);
    out.push_back(x);
  }
}

bool push_bundle(filt_obj* f, const uint8_t* record, const uint8_t* end) {
  // `f` carries the reference the caller took.
  if (f->kind < kFiltApplyDrop || (f->is_dynamic && (f->flags & kFfProcedures))) {
    filt_release(f);
    return false;
  }
  FilterState& fs = *f->db;
  sa_chain* c = chain_build(fs.chains, record, end);
  if (!c) {
    filt_release(f);
    return false;
  }
  c->owner = f;
  if (!chain_has_sas(c)) {
    release_matching(bundle_root(f), c);
    // Never linked: its halves and list reference go now; the last one drops the filter's reference.
    chain_release_half(c, 0);
    chain_release_half(c, 1);
    chain_release(c);
    return true;
  }
  bool ok = false;
  std::vector<sa_chain*> emptied;
  {
    std::unique_lock bl(f->bundle_lock);
    std::shared_lock dl(fs.db_lock);
    // Bundles whose SAs were all removed leave the list now, so that renewed bundles do not pile up on it.
    unlink_emptied(f, emptied);
    if (f->linked) {
      const ChainSaOps* ops = chain_sa_ops(fs.chains);
      bool hard = false;
      ok = ops && ops->attach && ops->attach(c, &hard);
      if (ok) {
        // An outbound SA whose group is past a hard limit left this chain out of its list: no SA removal will take
        // the bundle's outbound half, so it is dead from the start (its flow asks for a new one). It keeps its SA
        // references until the filter's bundles go.
        c->dead = hard;
        c->ring_next = c;
        // Per-processor bundles: one ring of the bundles with an identical selector.
        if (f->processors != 0) {
          for (sa_chain* o = f->bundles; o; o = o->next) {
            if (chain_same_selector(o, c)) {
              c->ring_next = o->ring_next;
              o->ring_next = c;
              break;
            }
          }
        }
        c->next = f->bundles;
        f->bundles = c;
        c->linked.store(true);
        // Its SAs may have gone since it was built, before the walk above could see it on the list.
        if (c->out_users.load() == 0 && c->in_users.load() == 0) f->bundles_emptied.fetch_add(1);
      }
    }
  }
  if (ok || !emptied.empty()) fcache_bundles_changed(fs.fcache);
  // The list's references, once no worker's cache can hand the chains out.
  for (sa_chain* x : emptied) chain_release(x);
  if (!ok) {
    c->owner = nullptr;
    chain_discard(c);
    filt_release(f);
    return false;
  }
  release_matching(bundle_root(f), c);
  return true;
}

void timer_fired(TimerEntry* e, uint32_t second) {
  filt_obj* f = reinterpret_cast<FiltTimer*>(e)->owner;
  FilterState& fs = *f->db;
  bool linked;
  {
    std::shared_lock lock(fs.db_lock);
    linked = f->linked;
  }
  if (linked) {
    // A later expiry set since the entry was armed re-arms it there, unless the filter was finished meanwhile.
    std::lock_guard el(f->expiry_lock);
    if (f->timer_armed && int32_t(f->expiry - second) > 0) {
      timer_wheel_add(fs.timers, e, f->expiry, timer_fired);
      return;
    }
  }
  Chain chain;
  {
    std::unique_lock lock(fs.db_lock);
    unlink_dynamic(fs, f, chain);
  }
  invalidate_removed(fs, chain);
  // The entry has fired, so the chain's finish leaves it alone: its reference goes here.
  finish_chain(fs, chain);
  filt_release(f);
}

filt_obj* make_static(FilterState& fs, const FiltRecord& r) {
  filt_obj* f = record_new(fs, false);
  if (!f) return nullptr;
  f->list = r.list;
  f->flags = r.flags;
  f->kind = r.kind;
  f->log = uint8_t(r.log_level | (fs.verbose.load() ? 0x80 : 0));
  f->reference = r.reference;
  f->selector = r.selector;
  f->name = r.name;
  if ((r.flags >> kFfPerProcessorShift) == 1 && r.kind > kFiltPass)
    f->processors = uint8_t(kapi::active_processors() > 255 ? 255 : kapi::active_processors());
  return f;
}

// Loads the record's procedure items into the filter being built, in item order, and folds their entry flags
// into its flags. The outgoing selector stays the filter's selector; an incoming one that a procedure made
// different becomes its reverse selector. False when an item does not load (what loaded is released).
bool load_procedures(filt_obj* f, const FiltRecord& r) {
  const size_t n = r.procedures.size();
  if (n == 0) return true;
  FilterState& fs = *f->db;
  if (!fs.proc_loader || n > 0xFFFF) return false;
  f->procs = static_cast<fwproc_block**>(drv_alloc_tagged(n * sizeof(fwproc_block*), kProcArraySite));
  if (!f->procs) return false;
  RangeSelector out_sel = f->selector, in_sel = f->selector;
  for (const auto& item : r.procedures) {
    // The record reader made sure of "name<options>".
    const size_t lt = item.find('<');
    const std::string name = item.substr(0, lt);
    const std::string options = item.substr(lt + 1, item.size() - lt - 2);
    fwproc_block* b =
        fs.proc_loader(fs, f->name.data(), uint32_t(f->name.size()), name.c_str(), options.c_str(), &out_sel, &in_sel);
    if (!b) {
      release_procs(f);
      return false;
    }
    f->procs[f->proc_count++] = b;
    f->flags |= fwproc_entry_filter_flags(b->instance()->entry->flags);
  }
  f->selector = std::move(out_sel);
  if (!(in_sel == f->selector)) {
    f->reverse = std::move(in_sel);
    f->flags |= kFfReverseSel;
  }
  return true;
}

// Links a static filter (reference count 1, the list's); false on a duplicate reference.
bool insert_static(filt_obj* f) {
  FilterState& fs = *f->db;
  if (f->list == kListTemporary) {
    std::unique_lock lock(fs.tmp_lock);
    if (!fs.tmp_tree.emplace(f->reference, f).second) return false;
    list_link(fs.lists[kListTemporary], f);
    return true;
  }
  const bool protecting = f->kind != kFiltPass;  // once linked, f may go at any time
  {
    std::unique_lock lock(fs.db_lock);
    if (f->reference != 0 && !fs.main_tree.emplace(f->reference, f).second) return false;
    list_link(fs.lists[f->list], f);
  }
  fcache_invalidate_all(fs.fcache);
  if (protecting) filt_publish_protected(fs);
  return true;
}

// Builds the reply of a filter with procedures: its effective selectors both ways.
bool procedure_reply(const filt_obj* f, uint8_t* buf, uint64_t total) {
  const RangeSelector& fwd = f->selector;
  const RangeSelector& rev = (f->flags & kFfReverseSel) ? f->reverse : f->selector;
  const uint64_t size = 20 + 16 * uint64_t(fwd.ranges.size() + rev.ranges.size());
  // The reply may take capacity + 8 bytes, within the buffer.
  const uint64_t capacity = uint64_t(kdev::get_u32(buf + 8)) + 8;
  const uint64_t room = std::min<uint64_t>(total > 4 ? total - 4 : 0, capacity);
  if (size > room) {
    if (room < 4) return false;
    kdev::put_u32(buf + 4, uint32_t(size));
    kdev::put_u32(buf, 4);
    return true;
  }
  uint8_t* p = buf + 4;
  kdev::put_u32(p, uint32_t(size));
  p += 4;
  for (const RangeSelector* r : {&fwd, &rev}) {
    kdev::put_u32(p, uint32_t(r->ranges.size()));
    kdev::put_u32(p + 4, r->local_count);
    p += 8;
    for (const auto& s : r->ranges) {
      kdev::put_u32(p, s.lo_addr);
      kdev::put_u32(p + 4, s.lo_port);
      kdev::put_u32(p + 8, s.hi_addr);
      kdev::put_u32(p + 12, s.hi_port);
      p += 16;
    }
  }
  kdev::put_u32(buf, uint32_t(size));
  return true;
}

bool payload_ok(const uint8_t* buf, uint64_t total, uint32_t* length) {
  if (total < 12) return false;
  *length = wrap_payload_length(buf);
  return *length <= total - 12;
}

}  // namespace

uint32_t filt_static_count(const FilterState& fs) { return fs.static_count.load(); }
uint32_t filt_dynamic_record_count(const FilterState& fs) { return fs.dyn_records.load(); }
uint32_t filt_dynamic_linked_count(FilterState& fs) {
  std::shared_lock lock(fs.db_lock);
  return fs.dyn_linked;
}

void filt_ref(filt_obj* f) { f->refs.fetch_add(1, std::memory_order_relaxed); }

void filt_release(filt_obj* f) {
  if (!f || f->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Nothing can reach the filter any more; whatever is still held goes with it.
  if (f->pending) release_held(f, kHeldDeadBundle);
  filt_obj* parent = f->parent;
  if (!f->is_dynamic && f->reference != 0) send_destroyed(*f->db, f->reference);
  record_free(f);
  if (parent) filt_release(parent);
}

bool filt_db_init(FilterState& fs) {
  protect_reset(*fs.protect);
  std::unique_lock dl(fs.db_lock);
  std::unique_lock tl(fs.tmp_lock);
  for (auto& l : fs.lists) l = FList{};
  fs.dyn = FList{};
  fs.main_tree.clear();
  fs.tmp_tree.clear();
  fs.handles.clear();
  fs.dyn_linked = 0;
  fs.static_count.store(0);
  fs.dyn_records.store(0);
  chain_reset_count(fs.chains);
  return true;
}

void filt_full_flush(FilterState& fs) {
  Chain chain;
  std::vector<filt_obj*> handles;
  {
    std::unique_lock dl(fs.db_lock);
    std::unique_lock tl(fs.tmp_lock);
    for (int l : {0, 2, 3}) {
      while (filt_obj* f = fs.lists[l].head) {
        list_unlink(fs.lists[l], f);
        f->children.clear();
        chain.push_back(f);
      }
    }
    while (filt_obj* f = fs.dyn.head) {
      list_unlink(fs.dyn, f);
      f->children.clear();
      chain.push_back(f);
    }
    while (filt_obj* f = fs.lists[kListTemporary].head) {
      list_unlink(fs.lists[kListTemporary], f);
      chain.push_back(f);
    }
    fs.dyn_linked = 0;
    fs.main_tree.clear();
    fs.tmp_tree.clear();
    // Nothing is linked any more: the handle tree lets every entry go.
    for (auto& [h, f] : fs.handles) handles.push_back(f);
    fs.handles.clear();
  }
  fcache_flush_all(fs.fcache);
  finish_chain(fs, chain);
  for (filt_obj* f : handles) filt_release(f);
  filt_publish_protected(fs);
}

void filt_db_fini(FilterState& fs) {
  ldef_boot_filters_free(fs);
  filt_full_flush(fs);
}

bool filt_push_static(FilterState& fs, const uint8_t* payload, uint32_t length) {
  FiltRecord r;
  const char* why = nullptr;
  if (!filt_record_parse(payload, length, &r, &why)) return false;
  filt_obj* f = make_static(fs, r);
  if (!f) return false;
  if (!load_procedures(f, r)) {
    record_free(f);
    return false;
  }
  if (!insert_static(f)) {
    record_free(f);
    return false;
  }
  return true;
}

filt_obj* filt_push_driver_filter(FilterState& fs, const char* name, uint8_t kind, uint32_t flags,
                                  const RangeSelector& sel) {
  FiltRecord r;
  r.list = kListDriver;
  r.kind = kind;
  r.flags = flags;
  r.selector = sel;
  r.name = name;
  filt_obj* f = make_static(fs, r);
  if (!f) return nullptr;
  insert_static(f);
  return f;
}

void filt_activate_tmp_filters(FilterState& fs) {
  Chain chain;
  bool with_filters;
  {
    std::unique_lock dl(fs.db_lock);
    std::unique_lock tl(fs.tmp_lock);
    while (filt_obj* f = fs.lists[kListMain].head) {
      list_unlink(fs.lists[kListMain], f);
      f->children.clear();
      chain.push_back(f);
    }
    while (filt_obj* f = fs.dyn.head) {
      list_unlink(fs.dyn, f);
      f->children.clear();
      chain.push_back(f);
    }
    with_filters = fs.lists[kListTemporary].head != nullptr;
    fs.lists[kListMain] = fs.lists[kListTemporary];
    fs.lists[kListTemporary] = FList{};
    for (filt_obj* f = fs.lists[kListMain].head; f; f = f->next) f->list = kListMain;
    fs.main_tree = std::move(fs.tmp_tree);
    fs.tmp_tree.clear();
    // The base filters outlive the activation, the dynamic filters made under them do not: their trees must
    // forget them, or the next equal connection finds a freed filter there.
    for (int l : {kListBase, kListDriver})
      for (filt_obj* f = fs.lists[l].head; f; f = f->next) {
        f->children.clear();
        if (f->reference != 0) fs.main_tree.emplace(f->reference, f);
      }
    fs.dyn_linked = 0;
  }
  fcache_flush_all(fs.fcache);
  finish_chain(fs, chain);
  protect_activated(*fs.protect, with_filters);
  filt_publish_protected(fs);
}

void filt_kill_tmp_filters(FilterState& fs) {
  Chain chain;
  {
    std::unique_lock lock(fs.tmp_lock);
    while (filt_obj* f = fs.lists[kListTemporary].head) {
      list_unlink(fs.lists[kListTemporary], f);
      chain.push_back(f);
    }
    fs.tmp_tree.clear();
  }
  for (filt_obj* f : chain) filt_release(f);
}

void sfilt_kill_by_handle(FilterState& fs, uint64_t reference) {
  Chain chain;
  bool protecting = false;
  {
    std::unique_lock lock(fs.db_lock);
    auto it = fs.main_tree.find(reference);
    if (it == fs.main_tree.end()) return;
    filt_obj* f = it->second;
    fs.main_tree.erase(it);
    if (f->linked) list_unlink(list_of(f), f);
    chain.push_back(f);
    unlink_descendants(fs, f, chain);
    protecting = f->kind != kFiltPass;
  }
  invalidate_removed(fs, chain);
  finish_chain(fs, chain);
  if (protecting) filt_publish_protected(fs);
}

void filt_kill_driver_filter(filt_obj* f) {
  FilterState& fs = *f->db;
  Chain chain;
  {
    std::unique_lock lock(fs.db_lock);
    if (!f->linked) return;
    list_unlink(list_of(f), f);
    auto it = fs.main_tree.find(f->reference);
    if (f->reference != 0 && it != fs.main_tree.end() && it->second == f) fs.main_tree.erase(it);
    chain.push_back(f);
  }
  const bool protecting = f->kind != kFiltPass;
  invalidate_removed(fs, chain);
  finish_chain(fs, chain);
  if (protecting) filt_publish_protected(fs);
}

bool sfilt_stat_get(FilterState& fs, uint64_t reference, uint8_t out[80]) {
  std::shared_lock lock(fs.db_lock);
  auto it = fs.main_tree.find(reference);
  if (it == fs.main_tree.end()) return false;
  stat_reply(it->second, out);
  return true;
}

bool dfilt_stat_get(FilterState& fs, uint64_t handle, uint8_t out[80]) {
  std::shared_lock lock(fs.db_lock);
  auto it = fs.handles.find(handle);
  if (it == fs.handles.end()) return false;
  stat_reply(it->second, out);
  return true;
}

bool sfilt_push_bundle(FilterState& fs, uint64_t reference, const uint8_t* record, const uint8_t* end) {
  filt_obj* f;
  {
    std::shared_lock lock(fs.db_lock);
    auto it = fs.main_tree.find(reference);
    if (it == fs.main_tree.end()) return false;
    f = it->second;
    filt_ref(f);
  }
  return push_bundle(f, record, end);
}

bool dfilt_push_bundle(FilterState& fs, uint64_t handle, const uint8_t* record, const uint8_t* end) {
  filt_obj* f = dfilt_find(fs, handle);
  return f && push_bundle(f, record, end);
}

filt_obj* dfilt_alloc(FilterState& fs, uint8_t kind, uint32_t flags, const char* name) {
  filt_obj* f = record_new(fs, true);
  if (!f) return nullptr;
  f->flags = flags | kFfDynamic;
  f->kind = kind;
  // A dynamic filter that keeps its own bundles requests them.
  if ((kind == kFiltApplyDrop || kind == kFiltApplyPass) && !(flags & kFfProcedures)) f->kind = kFiltApply;
  f->log = fs.verbose.load() ? 0x80 : 0;
  if (name) f->name = name;
  return f;
}

void dfilt_record_free(filt_obj* f) {
  filt_obj* parent = f->parent;
  record_free(f);
  if (parent) filt_release(parent);
}

filt_obj* dfilt_insert(proc_ctx* ctx, filt_obj* f, filt_obj* replaced, uint32_t lifetime, bool send_info,
                       uint32_t extra_refs) {
  filt_obj* parent = f->parent;
  if (!parent) {
    dfilt_record_free(f);
    return nullptr;
  }
  FilterState& fs = *f->db;
  Chain unlinked;
  filt_obj* result = nullptr;
  bool inserted = false;
  f->child_key = child_key(f);
  {
    std::unique_lock lock(fs.db_lock);
    if (replaced && replaced->linked) unlink_dynamic(fs, replaced, unlinked);
    if (parent->linked) {
      auto [it, fresh] = parent->children.emplace(f->child_key, f);
      if (!fresh) {
        result = it->second;
        result->refs.fetch_add(extra_refs);
      } else {
        inserted = true;
        result = f;
        // At the limit one filter makes room: an expired one, else the one closest to its end.
        if (fs.dyn_linked >= fs.limits.dynamic_filters) {
          const uint32_t now = uptime_seconds();
          filt_obj* victim = nullptr;
          int32_t least = 0x7FFFFFFF;
          for (filt_obj* d = fs.dyn.tail; d; d = d->prev) {
            if (is_ancestor(d, f)) continue;
            const int32_t left = (d->flags & kFfNoLifetime) ? 0x7FFFFFFF : int32_t(d->expiry - now);
            if (left < 1) {
              victim = d;
              break;
            }
            if (left < least) {
              least = left;
              victim = d;
            }
          }
          if (victim) unlink_dynamic(fs, victim, unlinked);
        }
        list_link(fs.dyn, f);
        ++fs.dyn_linked;
        f->handle = ++fs.next_handle;
        // The list's reference is the caller's; the handle tree and the timer take their own.
        f->refs.fetch_add(1 + extra_refs);
        fs.handles.emplace(f->handle, f);
        if (!(f->flags & kFfNoLifetime)) {
          f->expiry =
              (uptime_seconds() + (lifetime < kMaxDynamicLifetime ? lifetime : kMaxDynamicLifetime)) & 0x7FFFFFFF;
          f->timer_armed = true;
          f->refs.fetch_add(1);
          timer_wheel_add(fs.timers, &f->timer.entry, f->expiry, timer_fired);
        }
        if (fs.verbose.load()) f->log |= 0x80;
      }
    }
  }
  if (inserted) {
    if (send_info) send_dfilt_info(f);
    const bool icmp_exact = !(f->flags & kFfRangeSel) && (f->exact[0].remote_port >> 24) == 1;
    const uint32_t always = fcache_always_invalidate(fs.fcache);
    std::vector<filt_obj*> affected;
    if (replaced) affected.push_back(replaced);
    if (icmp_exact && !fcache_icmp(fs.fcache)) {
      fcache_invalidate_local(fs.fcache, ctx, affected.data(), uint32_t(affected.size()), (always & 0x3) != 0);
    } else {
      affected.push_back(f);
      fcache_invalidate_local(fs.fcache, ctx, affected.data(), uint32_t(affected.size()),
                              (always & 0x5) != 0 || (f->flags & kFfRangeSel));
    }
  } else {
    if (result && replaced) fcache_invalidate_local(fs.fcache, ctx, &replaced, 1, false);
    // Not inserted: the caller's record goes.
    dfilt_record_free(f);
  }
  if (!unlinked.empty()) {
    invalidate_removed(fs, unlinked);
    finish_chain(fs, unlinked);
  }
  return result;
}

filt_obj* dfilt_find(FilterState& fs, uint64_t handle) {
  std::shared_lock lock(fs.db_lock);
  auto it = fs.handles.find(handle);
  if (it == fs.handles.end()) return nullptr;
  filt_ref(it->second);
  return it->second;
}

void dfilt_kill_by_handle_request(FilterState& fs, uint64_t handle) {
  Chain chain;
  {
    std::unique_lock lock(fs.db_lock);
    auto it = fs.handles.find(handle);
    if (it == fs.handles.end()) return;
    unlink_dynamic(fs, it->second, chain);
  }
  invalidate_removed(fs, chain);
  finish_chain(fs, chain);
}

void dfilt_kill_by_handle(FilterState& fs, uint64_t handle) {
  filt_obj* f;
  {
    std::unique_lock lock(fs.db_lock);
    auto it = fs.handles.find(handle);
    if (it == fs.handles.end()) return;
    f = it->second;
    fs.handles.erase(it);
  }
  if ((f->log & 0x7F) > 1) {
    // The deletion event: low handle word, seconds left, 32, and the four traffic counters.
    uint8_t b[12 + 32];
    uint64_t c[8];
    fold(f, c);
    kdev::put_u32(b, uint32_t(f->handle));
    kdev::put_u32(b + 4, filt_remaining(f));
    kdev::put_u32(b + 8, 32);
    for (int k = 0; k < 4; ++k) kdev::put_u64(b + 12 + 8 * k, c[k]);
#ifndef SIEVEDRV_BUILD_21575
    daemon_send(fs, &fs.core->callers.disp_log, 4, kTapDynDeleted, b, sizeof(b), false);
#endif
  }
  filt_release(f);
}

void dfilt_set_expiry(filt_obj* f, uint32_t expiry) {
  if (!f->is_dynamic || (f->flags & kFfNoLifetime)) return;
  expiry &= 0x7FFFFFFF;
  std::lock_guard el(f->expiry_lock);
  const uint32_t old = f->expiry.load();
  if (old == expiry) return;
  f->expiry.store(expiry);
  // An entry that already fired (or was never armed) is re-armed, or not, by its callback from the new value.
  if (f->timer_armed) timer_wheel_move(f->db->timers, &f->timer.entry, old, expiry);
}

uint32_t filt_remaining(const filt_obj* f) {
  if (!f->is_dynamic || (f->flags & kFfNoLifetime)) return 0;
  const int32_t left = int32_t(((f->expiry - uptime_seconds()) & 0x7FFFFFFF) << 1) >> 1;
  return left > 0 ? uint32_t(left) : 0;
}

filt_obj* filt_lookup(FilterState& fs, proc_ctx* ctx, const pkt_desc* desc, const pkt_selector* sel, uint32_t* mode,
                      int* result, bool* quoted, pkt_selector* quoted_sel) {
  *result = 0;
  *quoted = false;
  const bool inbound = desc && (desc->flags & kPktReceived);
  const uint16_t iface = desc ? desc->iface : 0;
  const bool icmp = (sel->remote_port >> 24) == 1;
  const bool uncached = icmp && !fcache_icmp(fs.fcache);
  if (!uncached && *mode == 1) {
    if (filt_obj* f = fcache_lookup(fs.fcache, ctx, iface, sel, inbound)) {
      filt_ref(f);
      count_match(ctx, f, inbound);
      return f;
    }
  } else {
    fcache_clear_last(fs.fcache, ctx);
  }
  pkt_selector q{}, q_match{};
  const pkt_selector* cur = sel;
  bool icmp_active = icmp;
  bool quoted_built = false;
  std::shared_lock lock(fs.db_lock);
  FList* order[] = {&fs.lists[kListDriver], &fs.dyn, &fs.lists[kListBase], &fs.lists[kListMain]};
  for (FList* l : order) {
    for (filt_obj* f = l->head; f; f = f->next) {
      int m = test_filter(f, cur, inbound, *mode);
      if (m == 0 && icmp_active && !*quoted) {
        if (*mode == 0) {
          *result = 2;
          *mode = 1;
          return nullptr;
        }
        if (!icmp_error_type((sel->remote_port >> 16) & 0xFF) || !desc || !desc->first) {
          icmp_active = false;
          continue;
        }
        if (!quoted_built) {
          quoted_built = true;
          const int need = quoted_selector(desc, *mode, inbound, &q);
          if (need > 0) {
            // The caller completes the packet and asks again with the bytes it then holds.
            *result = 2;
            *mode = uint32_t(need);
            return nullptr;
          }
          if (need < 0) {
            icmp_active = false;
            continue;
          }
        }
        // Both selectors have this host's end first: an error about another host's packet is not ours.
        if (q.local_addr != sel->local_addr) {
          icmp_active = false;
          continue;
        }
        q_match = echo_counterpart(q);
        cur = &q_match;
        *quoted = true;
        m = test_filter(f, cur, inbound, *mode);
      }
      if (m == 2) {
        *result = 2;
        *mode = 1;
        return nullptr;
      }
      if (m == 1) {
        filt_ref(f);
        count_match(ctx, f, inbound);
        if (!uncached && !*quoted && *mode == 1) fcache_insert(fs.fcache, ctx, f, iface, sel);
        if (*quoted && quoted_sel) *quoted_sel = q;
        return f;
      }
    }
  }
  return nullptr;
}

sa_chain* filt_get_bundle(proc_ctx* ctx, filt_obj* f, const pkt_selector* sel, int* status, bool partial,
                          bool suppress_request, bool may_request, pkt_desc* packet) {
  filt_obj* root = bundle_root(f);
  FcacheState& fc = f->db->fcache;
  if (sa_chain* b = fcache_last_bundle(fc, ctx, f, sel); b && !b->dead && !chain_out_gone(b)) {
    chain_ref(b);
    return b;
  }
  *status = kBundleNone;
  sa_chain* candidate = nullptr;
  bool partial_stop = false;
  {
    std::shared_lock lock(root->bundle_lock);
    for (sa_chain* b = root->bundles; b; b = b->next) {
      const int m = chain_selector_match(b, sel, partial);
      if (m == 2) {
        partial_stop = true;
        break;
      }
      // A bundle whose SAs were removed stays listed until its filter goes; it neither carries the packet nor keeps
      // it from asking for a new one.
      if (m == 0 || chain_out_gone(b)) continue;
      if (b->dead) {
        *status = kBundleDead;
        continue;
      }
      candidate = b;
      if (chain_usable(b)) {
        sa_chain* chosen = b;
        if (root->processors != 0 && ctx) {
          // The n-th live bundle of the ring after the found one (which comes last) serves this worker.
          const uint32_t want = ctx->index % root->processors;
          uint32_t seen = 0;
          sa_chain* pick = nullptr;
          sa_chain* r = b->ring_next;
          for (;;) {
            if (r->linked.load() && !r->dead && !chain_out_gone(r)) {
              if (seen == want) {
                pick = r;
                break;
              }
              ++seen;
            }
            if (r == b) break;
            r = r->ring_next;
          }
          if (pick)
            chosen = pick;
          else if (suppress_request)
            return nullptr;
        }
        fcache_remember_bundle(fc, ctx, f, sel, chosen);
        chain_ref(chosen);
        return chosen;
      }
    }
    if (candidate) {
      chain_ref(candidate);
      return candidate;
    }
  }
  if (partial_stop) {
    *status = kBundlePartial;
    return nullptr;
  }
  if (!may_request) {
    // Only a filter without any bundle lets its packets go in the clear; a dead one still stands for protection.
    if (root->kind == kFiltApplyPass && *status == kBundleNone) *status = kBundlePassClear;
    return nullptr;
  }
  if (suppress_request) {
    *status = kBundleSuppressed;
    return nullptr;
  }
  bool linked;
  {
    std::shared_lock lock(root->db->db_lock);
    linked = root->linked;
  }
  if (root->kind != kFiltApply || !linked || !packet) return nullptr;
  *status = request_bundle(root, sel, packet);
  return nullptr;
}

namespace {

struct SasSearch {
  filt_obj* owner;
  void* const* passed;
  uint32_t count;
  const pkt_selector* inner;
  uint32_t mode;
  sa_chain* found;
  bool stop;
};

// The packet's SAs from the innermost (removed last) against the chain's inbound entries from the first.
bool passed_match(const sa_chain* c, void* const* passed, uint32_t count) {
  const ChainSaOps* ops = chain_sa_ops(*c->state);
  // The entries stay valid while the lock is held: a released half is nulled under it first.
  std::lock_guard lock(c->sas_mu);
  uint32_t j = 0;
  for (uint32_t i = 0; i < c->n; ++i) {
    void* sa = c->sas[c->n + i];
    if (j < count && sa == passed[count - 1 - j]) {
      ++j;
      continue;
    }
    if (!(sa && ops && (ops->flags(sa) & kSaOptional))) return false;
  }
  return j == count;
}

bool visit_chain(sa_chain* c, void* arg) {
  auto* s = static_cast<SasSearch*>(arg);
  if (c->owner != s->owner || !c->linked.load()) return false;
  const int m = chain_selector_match(c, s->inner, s->mode == 0);
  if (m == 2) {
    s->stop = true;
    return true;
  }
  if (m != 1 || !passed_match(c, s->passed, s->count)) return false;
  chain_ref(c);
  s->found = c;
  return true;
}

}  // namespace

sa_chain* filt_find_bundle_by_sas(filt_obj* f, void* const* passed, uint32_t count, const pkt_selector* inner,
                                  uint32_t mode) {
  filt_obj* root = bundle_root(f);
  SasSearch s{root, passed, count, inner, mode, nullptr, false};
  if (count == 0) {
    // Only a chain without SAs carries a packet that passed none.
    std::shared_lock lock(root->bundle_lock);
    for (sa_chain* c = root->bundles; c && !s.stop && !s.found; c = c->next)
      if (c->n == 0) visit_chain(c, &s);
    return s.found;
  }
  const ChainSaOps* ops = chain_sa_ops(root->db->chains);
  if (!ops || !ops->walk_chains || !passed[count - 1]) return nullptr;
  ops->walk_chains(passed[count - 1], visit_chain, &s);
  return s.found;
}

void filt_set_held_receiver(FilterState& fs, FiltHeldReceiver receiver, void* arg) {
  std::lock_guard lock(fs.hook_mu);
  fs.receiver = receiver;
  fs.receiver_arg = arg;
}

void fwrap_set_tap(FilterState& fs, FwrapTap tap, void* arg) {
  std::lock_guard lock(fs.hook_mu);
  fs.tap = tap;
  fs.tap_arg = arg;
}

void filt_set_verbose(FilterState& fs, bool on) {
  fs.verbose.store(on);
  if (!on) return;
  std::shared_lock dl(fs.db_lock);
  std::shared_lock tl(fs.tmp_lock);
  for (auto& l : fs.lists)
    for (filt_obj* f = l.head; f; f = f->next) f->log |= 0x80;
  for (filt_obj* f = fs.dyn.head; f; f = f->next) f->log |= 0x80;
}

// --- default policy 1 ---

bool ldef_boot_filters_build(FilterState& fs) {
  std::lock_guard lock(fs.boot_mu);
  if (fs.boot[0] && fs.boot[1] && fs.boot[2]) return true;
  constexpr uint32_t kUdp = 17u << 24;
  auto make = [](uint32_t local_lo, uint32_t local_hi, uint32_t remote_lo, uint32_t remote_hi) {
    RangeSelector s;
    s.local_count = 1;
    s.ranges = {{0, local_lo, 0xFFFFFFFF, local_hi}, {0, remote_lo, 0xFFFFFFFF, remote_hi}};
    return s;
  };
  const RangeSelector clnt = make(kUdp, kUdp | 0xFFFFFF, kUdp | 68, kUdp | 68);
  const RangeSelector serv = make(kUdp | 67, kUdp | 67, kUdp, kUdp | 0xFFFFFF);
  // A DISCOVER or REQUEST the host sends from the client's port to the server's.
  const RangeSelector req = make(kUdp | 68, kUdp | 68, kUdp | 67, kUdp | 67);
  const char* names[3] = {"ddp pass boot clnt", "ddp pass boot serv", "ddp pass boot req"};
  const RangeSelector* sels[3] = {&clnt, &serv, &req};
  for (int i = 0; i < 3; ++i) {
    if (fs.boot[i]) continue;
    filt_obj* f = filt_push_driver_filter(fs, names[i], kFiltPass, kFfNoLifetime, *sels[i]);
    if (!f) return false;
    filt_ref(f);
    fs.boot[i] = f;
  }
  return true;
}

void ldef_boot_filters_free(FilterState& fs) {
  filt_obj* b[3];
  {
    std::lock_guard lock(fs.boot_mu);
    for (int i = 0; i < 3; ++i) {
      b[i] = fs.boot[i];
      fs.boot[i] = nullptr;
    }
  }
  for (filt_obj* f : b) {
    if (!f) continue;
    filt_kill_driver_filter(f);
    filt_release(f);
  }
}

bool ldef_boot_filters_present(FilterState& fs) {
  std::lock_guard lock(fs.boot_mu);
  for (filt_obj* f : fs.boot)
    if (!f || !f->linked) return false;
  return true;
}

// --- channel handlers ---

int filt_activate_tmp_filters_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  FilterState& fs = *static_cast<FilterState*>(ctx);
  uint32_t len;
  if (!payload_ok(buf, total, &len) || len != 0) return 0;
  filt_activate_tmp_filters(fs);
  kdev::put_u32(buf, 0);
  return 1;
}

int filt_kill_tmp_filters_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  FilterState& fs = *static_cast<FilterState*>(ctx);
  uint32_t len;
  if (!payload_ok(buf, total, &len) || len != 0) return 0;
  filt_kill_tmp_filters(fs);
  kdev::put_u32(buf, 0);
  return 1;
}

int filt_push_static_filter_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  FilterState& fs = *static_cast<FilterState*>(ctx);
  uint32_t len;
  if (!payload_ok(buf, total, &len) || len == 0) return 0;
  FiltRecord r;
  const char* why = nullptr;
  if (!filt_record_parse(buf + 12, len, &r, &why)) return 0;
  filt_obj* f = make_static(fs, r);
  if (!f) return 0;
  if (!load_procedures(f, r)) {
    record_free(f);
    return 0;
  }
  if (r.flags & kFfProcedures) {
    // The reply goes over the request: build it first. When it does not fit, the reply is the size needed and
    // the filter is not inserted; the daemon asks again with more room.
    if (!procedure_reply(f, buf, total)) {
      record_free(f);
      return 0;
    }
    if (kdev::get_u32(buf) == 4) {
      record_free(f);
      return 1;
    }
  } else {
    kdev::put_u32(buf, 0);
  }
  if (!insert_static(f)) {
    record_free(f);
    return 0;
  }
  return 1;
}

int sfilt_kill_by_handle_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  FilterState& fs = *static_cast<FilterState*>(ctx);
  uint32_t len;
  if (!payload_ok(buf, total, &len) || len != 8) return 0;
  sfilt_kill_by_handle(fs, kdev::get_u64(buf + 12));
  kdev::put_u32(buf, 0);
  return 1;
}

int sfilt_push_bundle_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  FilterState& fs = *static_cast<FilterState*>(ctx);
  uint32_t len;
  if (!payload_ok(buf, total, &len) || len < 8) return 0;
  if (!sfilt_push_bundle(fs, kdev::get_u64(buf + 12), buf + 20, buf + 12 + len)) return 0;
  kdev::put_u32(buf, 0);
  return 1;
}

int sfilt_push_tmp_bundle_wrapper(void*, WrapChannel*, uint8_t*, uint32_t, uint64_t) { return 0; }

int dfilt_kill_by_handle_request_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  FilterState& fs = *static_cast<FilterState*>(ctx);
  uint32_t len;
  if (!payload_ok(buf, total, &len) || len != 8) return 0;
  dfilt_kill_by_handle_request(fs, kdev::get_u64(buf + 12));
  kdev::put_u32(buf, 0);
  return 1;
}

int dfilt_kill_by_handle_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  FilterState& fs = *static_cast<FilterState*>(ctx);
  uint32_t len;
  if (!payload_ok(buf, total, &len) || len != 8) return 0;
  dfilt_kill_by_handle(fs, kdev::get_u64(buf + 12));
  kdev::put_u32(buf, 0);
  return 1;
}

int dfilt_push_bundle_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  FilterState& fs = *static_cast<FilterState*>(ctx);
  uint32_t len;
  if (!payload_ok(buf, total, &len) || len < 8) return 0;
  if (!dfilt_push_bundle(fs, kdev::get_u64(buf + 12), buf + 20, buf + 12 + len)) return 0;
  kdev::put_u32(buf, 0);
  return 1;
}

int fw_loopback_get_orig_info(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  FilterState& fs = *static_cast<FilterState*>(ctx);
  uint32_t len;
  if (!payload_ok(buf, total, &len) || len != 16 || total - 4 < 32) return 0;
  // The key of the service's connection: its remote endpoint first, then its local one.
  const pkt_selector key{kdev::get_u32(buf + 20), kdev::get_u32(buf + 24), kdev::get_u32(buf + 12),
                         kdev::get_u32(buf + 16)};
  pkt_selector orig = key;
  uint64_t reference = 0, handle = 0;
  bool found = false;
  {
    std::shared_lock lock(fs.db_lock);
    if (!fs.loopback_orig) return 0;
    for (filt_obj* f = fs.dyn.head; f && !found; f = f->next) {
      if (test_filter(f, &key, false, 1) != 1 || !fs.loopback_orig(f, &orig)) continue;
      found = true;
      const filt_obj* root = static_root(f);
      reference = root ? root->reference : 0;
      handle = f->handle;
    }
  }
  if (!found) return 0;
  kdev::put_u32(buf + 4, orig.remote_addr);
  kdev::put_u32(buf + 8, orig.remote_port);
  kdev::put_u32(buf + 12, orig.local_addr);
  kdev::put_u32(buf + 16, orig.local_port);
  kdev::put_u64(buf + 20, reference);
  kdev::put_u64(buf + 28, handle);
  kdev::put_u32(buf, 32);
  return 1;
}

int sfilt_stat_get_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  FilterState& fs = *static_cast<FilterState*>(ctx);
  uint32_t len;
  if (!payload_ok(buf, total, &len) || len != 8 || kdev::get_u32(buf + 8) != 72 || total < 84) return 0;
  uint8_t out[80];
  if (!sfilt_stat_get(fs, kdev::get_u64(buf + 12), out)) return 0;
  std::memcpy(buf + 4, out, 80);
  kdev::put_u32(buf, 80);
  return 1;
}

int dfilt_stat_get_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  FilterState& fs = *static_cast<FilterState*>(ctx);
  uint32_t len;
  if (!payload_ok(buf, total, &len) || len != 8 || kdev::get_u32(buf + 8) != 72 || total < 84) return 0;
  uint8_t out[80];
  if (!dfilt_stat_get(fs, kdev::get_u64(buf + 12), out)) return 0;
  std::memcpy(buf + 4, out, 80);
  kdev::put_u32(buf, 80);
  return 1;
}

int filth_stats_get_wrapper(void* ctx, WrapChannel*, uint8_t* buf, uint32_t, uint64_t total) {
  uint32_t len;
  if (!payload_ok(buf, total, &len) || kdev::get_u32(buf + 8) != 112 || total < 124) return 0;
  uint8_t out[120];
  FilterState& fs = *static_cast<FilterState*>(ctx);
  fcache_stats(fs.fcache, *fs.params, out);
  std::memcpy(buf + 4, out, 120);
  kdev::put_u32(buf, 120);
  return 1;
}

}  // namespace sievedrv_mod
