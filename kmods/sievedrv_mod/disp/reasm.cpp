#include "disp/reasm.h"

#include <wire/bytes.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "core/cksum.h"
#include "core/drv.h"
#include "core/rwlock.h"
#include "pcap/port.h"
#include "pcap/workers.h"
#include "sadb/index.h"
#include "core/pkt_helpers.h"

namespace sievedrv_mod {

namespace {

constexpr uint32_t kMaxDatagram = 65535;
constexpr uint32_t kExpiryBatch = 126;
constexpr uint32_t kAllocSite = 122;

// One fragment of a datagram, in offset order. Once fragments left (passed under the datagram's decision) nodes
// without packets mark the bytes seen, touching marks merged into one.
struct FragNode {
  FragNode* next;
  pkt_seg* pkt;
  uint32_t charge;  // the segment's whole allocation; bit 31 more fragments follow
  uint16_t offset;
  uint16_t len;
};
static_assert(sizeof(FragNode) == 24);
constexpr uint32_t kMore = 0x80000000u;

uint32_t node_end(const FragNode* n) { return uint32_t(n->offset) + n->len; }
bool node_more(const FragNode* n) { return n->charge & kMore; }
uint32_t node_charge(const FragNode* n) { return n->charge & ~kMore; }

struct Key {
  uint16_t id;
  uint8_t proto;
  uint32_t src, dst;
};
bool key_less(const Key& a, const Key& b) {
  if (a.id != b.id) return a.id < b.id;
  if (a.proto != b.proto) return a.proto < b.proto;
  if (a.src != b.src) return a.src < b.src;
  return a.dst < b.dst;
}

// Progress word values besides the classification bytes still missing.
constexpr int32_t kGone = -1;       // left the index
constexpr int32_t kPassing = -2;    // fragments pass under the stored decision
constexpr int32_t kHoldWhole = -3;  // classified: to be handed over whole

}  // namespace

struct reasm_dgram {
  tree_node node;
  Key key;
  uint8_t ticks;
  uint8_t head_len;   // header length of the fragment at offset 0; 0 while none came
  bool inline_used;   // the node kept in the record is in the list
  FragNode head;      // sentinel before the first fragment
  FragNode* run;      // last node of the run contiguous from offset 0 (&head when none)
  FragNode* tail;     // last node (&head when none)
  FragNode* added;    // the node linked last
  FragNode own_node;  // the first fragment's node lives in the record
  uint32_t nodes;     // nodes in the list (fragments and marks), at most kReasmMaxFragments
  std::mutex mu;
  int32_t progress;
  std::atomic<uint32_t> refs;
  std::atomic<bool> linked;
  int64_t charged;  // what the budget lent this datagram (under mu)
  ReasmTable* table;
  uint8_t* context() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct ReasmTable {
  ReasmState* owner = nullptr;
  drv_rwlock lock;
  tree_node* root = nullptr;
  std::atomic<int64_t> budget{kReasmBudget};
  std::atomic<uint32_t> count{0};
  std::atomic<bool> live{false};
  uint32_t index = 0;
  uint32_t needed = 0;
  uint32_t context_size = 0;
  ReasmOps ops{};
  DrvPeriodic* thread = nullptr;
};

ReasmState::ReasmState() : tables(new ReasmTable[kReasmTables]) {}
ReasmState::~ReasmState() = default;

namespace {

reasm_dgram* from_node(const tree_node* n) { return reinterpret_cast<reasm_dgram*>(const_cast<tree_node*>(n)); }
bool gt(const tree_node* n, const void* key) { return key_less(*static_cast<const Key*>(key), from_node(n)->key); }
bool lt(const void* key, const tree_node* n) { return key_less(from_node(n)->key, *static_cast<const Key*>(key)); }

reasm_dgram* dgram_new(ReasmTable& t, const Key& key) {
  void* mem = drv_alloc_tagged(sizeof(reasm_dgram) + t.context_size, kAllocSite);
  if (!mem) return nullptr;
  auto* dg = new (mem) reasm_dgram;
  dg->node = {nullptr, nullptr, kTreeNotLinked};
  dg->key = key;
  dg->ticks = uint8_t(kReasmLifetime);
  dg->head_len = 0;
  dg->inline_used = false;
  dg->nodes = 0;
  dg->head = {nullptr, nullptr, kMore, 0, 0};
  dg->run = &dg->head;
  dg->tail = &dg->head;
  dg->added = nullptr;
  dg->progress = int32_t(t.needed);
  dg->refs.store(2);  // the index and the creator
  dg->linked.store(false);
  dg->charged = 0;
  dg->table = &t;
  std::memset(dg->context(), 0, t.context_size);
  return dg;
}

// A node for the datagram: the one in its record when free, else from the pool.
FragNode* node_alloc(reasm_dgram* dg) {
  if (!dg->inline_used) {
    dg->inline_used = true;
    ++dg->nodes;
    return &dg->own_node;
  }
  auto* n = static_cast<FragNode*>(drv_alloc_tagged(sizeof(FragNode), kAllocSite));
  if (n) ++dg->nodes;
  return n;
}
void node_free(reasm_dgram* dg, FragNode* n) {
  --dg->nodes;
  if (n == &dg->own_node)
    dg->inline_used = false;
  else
    kapi::pool_free(n);
}

// Frees a datagram nobody refers to any more: its held fragments go to the expiry routine (`account`) or are
// freed, its context is released and its charges go back to the budget.
void dgram_free(reasm_dgram* dg, bool account) {
  ReasmTable& t = *dg->table;
  pkt_seg* held = nullptr;
  pkt_seg** tail = &held;
  uint32_t n = 0;
  for (FragNode* f = dg->head.next; f;) {
    FragNode* next = f->next;
    if (f->pkt) {
      *tail = f->pkt;
      tail = &f->pkt->next;
      ++n;
    }
    node_free(dg, f);
    f = next;
  }
  if (n) {
    t.owner->expired.fetch_add(n);
    if (account && t.ops.expired)
      t.ops.expired(t.ops.arg, t.index, held, n);
    else
      pkt_free(held);
  }
  if (t.ops.release) t.ops.release(dg->context());
  t.budget.fetch_add(dg->charged);
  dg->~reasm_dgram();
  kapi::pool_free(dg);
}

// Takes the datagram out of the index unless it left already; true when this call did it (the index's reference
// is then the caller's to drop).
bool unlink_locked(ReasmTable& t, reasm_dgram* dg) {
  if (!dg->linked.load()) return false;
  tree_remove(gt, lt, &t.root, &dg->key);
  dg->node.colour = kTreeNotLinked;
  dg->linked.store(false);
  t.count.fetch_sub(1);
  return true;
}

bool unlink(ReasmTable& t, reasm_dgram* dg) {
  std::unique_lock guard(t.lock);
  return unlink_locked(t, dg);
}

reasm_dgram* find_ref(ReasmTable& t, const Key& key) {
  std::shared_lock guard(t.lock);
  tree_node* n = tree_find(gt, lt, t.root, &key);
  if (!n) return nullptr;
  reasm_dgram* dg = from_node(n);
  dg->refs.fetch_add(1);
  return dg;
}

// Cuts `front` payload bytes off the start and `back` off the end of a fragment with header length h, and
// rewrites its header: offset, total length, more-fragments (set when the end was cut, since a fragment follows),
// checksum updated.
bool trim(pkt_seg* s, uint32_t h, uint32_t front, uint32_t back) {
  uint8_t* ip = s->ip();
  const uint32_t total = wire::load_be16(ip + 2);
  if (uint64_t(h) + front + back >= total || total > s->ip_len || s->headroom > s->size) return false;
  const uint16_t old_len = uint16_t(total), old_frag = wire::load_be16(ip + 6);
  const uint16_t new_len = uint16_t(total - front - back);
  const uint32_t offset = (old_frag & 0x1FFF) * 8u + front;
  const uint16_t new_frag = uint16_t((old_frag & 0xE000) | (back ? 0x2000 : 0) | (offset / 8));
  if (front) {
    // The link header and the IPv4 header move up over the bytes cut.
    uint8_t* from = s->data() + s->headroom;
    std::memmove(from + front, from, s->link_len + h);
    s->headroom += front;
    ip = s->ip();
  }
  wire::store_be16(ip + 2, new_len);
  wire::store_be16(ip + 6, new_frag);
  ip_cksum_update(ip, old_len, new_len);
  ip_cksum_update(ip, old_frag, new_frag);
  s->ip_len = new_len;
  return true;
}

void extend_run(reasm_dgram* dg) {
  FragNode* r = dg->run;
  uint32_t end = r == &dg->head ? 0 : node_end(r);
  while (r->next && r->next->offset == end) {
    r = r->next;
    end = node_end(r);
  }
  dg->run = r;
}

// Merges the mark `n` with the marks right after it while they touch; their node charges go back.
void merge_marks(reasm_dgram* dg, FragNode* n) {
  while (n->next && !n->next->pkt && n->next->offset == node_end(n)) {
    FragNode* x = n->next;
    n->len = uint16_t(n->len + x->len);
    n->charge = x->charge & kMore;
    n->next = x->next;
    if (dg->run == x) dg->run = n;
    if (dg->tail == x) dg->tail = n;
    if (dg->added == x) dg->added = n;
    node_free(dg, x);
    dg->charged -= kReasmNodeCharge;
    dg->table->budget.fetch_add(kReasmNodeCharge);
  }
}

bool run_whole(const reasm_dgram* dg) { return dg->run != &dg->head && !node_more(dg->run); }
uint32_t run_end(const reasm_dgram* dg) { return dg->run == &dg->head ? 0 : node_end(dg->run); }

void expire_thread(void* arg) {
  auto* t = static_cast<ReasmTable*>(arg);
  reasm_expire_table(*t->owner, t->index);
}

// Frees the datagrams of an expiry batch whose last reference went: on a packet worker when workers run.
struct FreeBatch {
  reasm_dgram* dg[kExpiryBatch];
  uint32_t n = 0;
};
void free_batch(proc_ctx*, void* arg) {
  auto* b = static_cast<FreeBatch*>(arg);
  for (uint32_t i = 0; i < b->n; ++i) dgram_free(b->dg[i], true);
  b->n = 0;
}

void destroy_table(ReasmTable& t) {
  if (!t.live.exchange(false)) return;
  if (t.thread) {
    drv_periodic_stop(t.thread);
    t.thread = nullptr;
  }
  // Nothing else runs now: every datagram goes, its fragments unaccounted.
  tree_node* stack[128];
  int depth = 0;
  if (t.root) stack[depth++] = t.root;
  while (depth > 0) {
    tree_node* n = stack[--depth];
    if (n->left) stack[depth++] = n->left;
    if (n->right) stack[depth++] = n->right;
    dgram_free(from_node(n), false);
  }
  t.root = nullptr;
  t.count.store(0);
}

}  // namespace

uint32_t reasm_table_in(uint8_t protocol, bool udp_to_host) {
  switch (protocol) {
    case 17:
      return udp_to_host ? 0 : 6;
    case 50:
      return 1;
    case 51:
      return 2;
    case 108:
      return 3;
    case 1:
      return 4;
    case 6:
      return 5;
    default:
      return 7;
  }
}

uint32_t reasm_table_out(uint8_t protocol) {
  switch (protocol) {
    case 1:
      return 8;
    case 17:
      return 9;
    case 6:
      return 10;
    default:
      return 11;
  }
}

bool reasm_tables_create(ReasmState& rs, bool outbound, const ReasmOps& ops, bool expiry_thread) {
  const uint32_t first = outbound ? kReasmFirstOut : 0, last = outbound ? kReasmTables : kReasmFirstOut;
  for (uint32_t i = first; i < last; ++i) {
    ReasmTable& t = rs.tables[i];
    if (t.live.load()) {
      for (uint32_t k = i; k-- > first;) destroy_table(rs.tables[k]);
      return false;
    }
    t.owner = &rs;
    t.root = nullptr;
    t.budget.store(kReasmBudget);
    t.count.store(0);
    t.index = i;
    t.needed = kReasmBytesNeeded[i];
    t.context_size = outbound ? kReasmContextOut : kReasmContextIn;
    t.ops = ops;
    t.thread = nullptr;
    t.live.store(true);
    if (expiry_thread && !(t.thread = drv_periodic_start(kReasmPeriodUs, expire_thread, &t))) {
      for (uint32_t k = i + 1; k-- > first;) destroy_table(rs.tables[k]);
      return false;
    }
  }
  return true;
}

void reasm_tables_destroy(ReasmState& rs, bool outbound) {
  const uint32_t first = outbound ? kReasmFirstOut : 0, last = outbound ? kReasmTables : kReasmFirstOut;
  for (uint32_t i = last; i-- > first;) destroy_table(rs.tables[i]);
}

ReasmResult reasm_add(ReasmState& rs, uint32_t table, ReasmAdd* a) {
  a->dgram = nullptr;
  a->whole = nullptr;
  a->fragments = 0;
  if (table >= kReasmTables || !rs.tables[table].live.load()) return ReasmResult::invalid;
  ReasmTable& t = rs.tables[table];
  pkt_seg* s = a->seg;
  if (!s || s->next || s->ip_len < 20) return ReasmResult::invalid;
  const uint8_t* ip = s->ip();
  const uint32_t h = (ip[0] & 0xF) * 4u;
  const uint32_t total = wire::load_be16(ip + 2);
  if (h < 20 || total < h || total != s->ip_len) return ReasmResult::invalid;
  const uint16_t frag_word = wire::load_be16(ip + 6);
  uint32_t offset = (frag_word & 0x1FFF) * 8u;
  uint32_t payload = total - h;
  bool more = frag_word & 0x2000;
  if (payload == 0 || (more && payload % 8) || h + offset + payload > kMaxDatagram) return ReasmResult::invalid;
  const Key key{wire::load_be16(ip + 4), ip[9], wire::load_be32(ip + 12), wire::load_be32(ip + 16)};
  const uint32_t pcharge = uint32_t(sizeof(pkt_seg)) + s->size;

  // A datagram found here may leave the index before its lock is taken: the fragment then starts a new one.
  for (int attempt = 0;; ++attempt) {
    reasm_dgram* dg = find_ref(t, key);
    int64_t cost = int64_t(pcharge) + (dg ? kReasmNodeCharge : t.context_size + kReasmDatagramCharge);
    if (t.budget.fetch_sub(cost) - cost < 0) {
      t.budget.fetch_add(cost);
      if (dg) {
        if (unlink(t, dg)) reasm_put(dg);
        reasm_put(dg);
      }
      return ReasmResult::nomem;
    }
    // The record's own charge, for the datagram that this call put into the index.
    int64_t own = 0;
    if (!dg) {
      reasm_dgram* made = dgram_new(t, key);
      if (!made) {
        t.budget.fetch_add(cost);
        return ReasmResult::nomem;
      }
      std::unique_lock guard(t.lock);
      tree_node* in = tree_insert(gt, lt, &t.root, &made->node, &made->key);
      if (in == &made->node) {
        made->linked.store(true);
        t.count.fetch_add(1);
        dg = made;
        own = cost - pcharge - kReasmNodeCharge;
      } else {
        // Another worker made it meanwhile: this fragment joins that one.
        dg = from_node(in);
        dg->refs.fetch_add(1);
        guard.unlock();
        made->refs.store(0);
        dgram_free(made, false);
        t.budget.fetch_add(cost - pcharge - kReasmNodeCharge);
        cost = int64_t(pcharge) + kReasmNodeCharge;
      }
    }
    std::unique_lock guard(dg->mu);
    dg->charged += own;
    // Gives back the fragment's cost (the record's own charge stays with the datagram) and says why.
    auto refuse = [&](ReasmResult r) {
      t.budget.fetch_add(cost - own);
      guard.unlock();
      reasm_put(dg);
      return r;
    };
    if (!dg->linked.load() || dg->progress == kGone) {
      t.budget.fetch_add(cost - own);
      guard.unlock();
      reasm_put(dg);
      if (attempt < 4) continue;
      return ReasmResult::nomem;
    }
    if (a->admit && !a->admit(dg->context(), a->admit_arg)) return refuse(ReasmResult::wrong_path);
    // The joined datagram takes the header of its fragment at offset 0, options included: with it no byte may
    // end past 65,535 either, or its total length would wrap.
    const FragNode* last = dg->tail;
    const uint32_t held_end = last == &dg->head ? 0 : node_end(last);
    const uint32_t head = offset == 0 ? h : dg->head_len;
    if (head && head + std::max(held_end, offset + payload) > kMaxDatagram) return refuse(ReasmResult::invalid);
    // A last fragment short of bytes already seen, or another last fragment.
    if (!more && last != &dg->head &&
        (held_end > offset + payload || (!node_more(last) && held_end != offset + payload)))
      return refuse(ReasmResult::duplicate);
    // A datagram full of fragments takes no more: the walk below would cost each of them the whole list.
    if (dg->nodes >= kReasmMaxFragments) return refuse(ReasmResult::invalid);
    FragNode* pred = dg->run != &dg->head && dg->run->offset <= offset ? dg->run : &dg->head;
    while (pred->next && pred->next->offset <= offset) pred = pred->next;
    FragNode* succ = pred->next;
    // Past the end the last fragment set.
    if (pred != &dg->head && !node_more(pred)) return refuse(ReasmResult::duplicate);
    const uint32_t end = offset + payload;
    const uint32_t front = pred != &dg->head && node_end(pred) > offset ? node_end(pred) - offset : 0;
    const uint32_t back = succ && end > succ->offset ? end - succ->offset : 0;
    if (front + back >= payload) return refuse(ReasmResult::duplicate);
    if (front || back) {
      if (!trim(s, h, front, back)) return refuse(ReasmResult::trim_failed);
      offset += front;
      payload -= front + back;
      if (back) more = true;
    }
    if (dg->progress == kPassing) {
      // The fragment passes under the stored decision; its bytes are marked as seen: added to a mark they touch,
      // or a mark of their own (none when no node can be had: it passes all the same).
      int64_t kept = 0;
      if (pred != &dg->head && node_end(pred) == offset) {
        pred->len = uint16_t(pred->len + payload);
        pred->charge = more ? kMore : 0;
        merge_marks(dg, pred);
      } else if (succ && offset + payload == succ->offset) {
        succ->offset = uint16_t(offset);
        succ->len = uint16_t(succ->len + payload);
      } else if (FragNode* mark = node_alloc(dg)) {
        *mark = {succ, nullptr, more ? kMore : 0, uint16_t(offset), uint16_t(payload)};
        pred->next = mark;
        if (!succ) dg->tail = mark;
        kept = kReasmNodeCharge;
      }
      dg->charged += kept;
      t.budget.fetch_add(cost - own - kept);
      if (offset == 0) dg->head_len = uint8_t(h);
      extend_run(dg);
      // Every byte passed: the datagram's work is done.
      const bool done = run_whole(dg) && unlink(t, dg);
      guard.unlock();
      if (done) reasm_put(dg);
      a->dgram = dg;
      return ReasmResult::pass;
    }
    FragNode* node = node_alloc(dg);
    if (!node) return refuse(ReasmResult::nomem);
    *node = {succ, s, pcharge | (more ? kMore : 0), uint16_t(offset), uint16_t(payload)};
    pred->next = node;
    if (!succ) dg->tail = node;
    dg->added = node;
    if (offset == 0) dg->head_len = uint8_t(h);
    extend_run(dg);
    dg->charged += cost - own;
    a->seg = nullptr;
    if (run_whole(dg)) {
      // Complete: the fragments leave as one chain, the datagram leaves the index.
      pkt_seg* chain = nullptr;
      pkt_seg** tail = &chain;
      uint32_t n = 0;
      for (FragNode* f = dg->head.next; f;) {
        FragNode* next = f->next;
        if (f->pkt) {
          *tail = f->pkt;
          tail = &f->pkt->next;
          ++n;
          dg->charged -= node_charge(f);
          t.budget.fetch_add(node_charge(f));
        }
        dg->charged -= kReasmNodeCharge;
        t.budget.fetch_add(kReasmNodeCharge);
        node_free(dg, f);
        f = next;
      }
      dg->head.next = nullptr;
      dg->run = &dg->head;
      dg->tail = &dg->head;
      dg->added = nullptr;
      dg->progress = kGone;
      const bool unlinked = unlink(t, dg);
      guard.unlock();
      if (unlinked) reasm_put(dg);
      reasm_put(dg);
      a->whole = chain;
      a->fragments = n;
      return ReasmResult::whole;
    }
    if (dg->progress >= 0) {
      const uint32_t have = run_end(dg);
      if (have >= t.needed) {
        // Classifiable now: the caller stores the decision and lets go of the lock.
        guard.release();
        a->dgram = dg;
        return ReasmResult::classify;
      }
      dg->progress = int32_t(t.needed - have);
    }
    guard.unlock();
    reasm_put(dg);
    return ReasmResult::keep;
  }
}

void* reasm_context(reasm_dgram* dg) { return dg->context(); }

uint32_t reasm_view(reasm_dgram* dg, uint8_t* out, uint32_t cap) {
  const FragNode* from = dg->run != &dg->head ? dg->head.next : dg->added;
  if (!from || !from->pkt || cap < 20) return 0;
  const uint8_t* ip = from->pkt->ip();
  const uint32_t h = std::min<uint32_t>((ip[0] & 0xF) * 4u, cap);
  std::memcpy(out, ip, h);
  uint32_t n = h;
  // The payload of the run from offset 0, or of the lone fragment.
  const FragNode* stop = dg->run != &dg->head ? dg->run->next : from->next;
  for (const FragNode* f = from; f != stop && n < cap && f->pkt; f = f->next) {
    const uint32_t take = std::min<uint32_t>(f->len, cap - n);
    std::memcpy(out + n, f->pkt->ip() + pkt_seg_header(f->pkt), take);
    n += take;
  }
  wire::store_be16(out + 2, uint16_t(n));
  return n;
}

pkt_seg* reasm_pass_held(reasm_dgram* dg, uint32_t* count) {
  ReasmTable& t = *dg->table;
  pkt_seg* list = nullptr;
  pkt_seg** tail = &list;
  uint32_t n = 0;
  for (FragNode* f = dg->head.next; f; f = f->next) {
    if (!f->pkt) continue;
    *tail = f->pkt;
    tail = &f->pkt->next;
    f->pkt = nullptr;
    ++n;
    dg->charged -= node_charge(f);
    t.budget.fetch_add(node_charge(f));
    f->charge &= kMore;
  }
  // The fragments that left are marks now; touching ones become one.
  for (FragNode* f = dg->head.next; f; f = f->next) merge_marks(dg, f);
  dg->progress = kPassing;
  dg->mu.unlock();
  *count = n;
  return list;
}

void reasm_hold_whole(reasm_dgram* dg) {
  dg->progress = kHoldWhole;
  dg->mu.unlock();
}

void reasm_put(reasm_dgram* dg) {
  if (dg && dg->refs.fetch_sub(1) == 1) dgram_free(dg, true);
}

uint32_t reasm_expire_table(ReasmState& rs, uint32_t table) {
  if (table >= kReasmTables || !rs.tables[table].live.load()) return 0;
  ReasmTable& t = rs.tables[table];
  uint32_t left = 0;
  Key resume{};
  bool resuming = false;
  for (;;) {
    reasm_dgram* batch[kExpiryBatch];
    uint32_t n = 0;
    {
      // In key order from where the last batch stopped: each datagram ages once a tick.
      std::shared_lock guard(t.lock);
      tree_node* stack[64];
      int depth = 0;
      for (tree_node* c = t.root; c;) {
        if (!resuming || key_less(resume, from_node(c)->key)) {
          stack[depth++] = c;
          c = c->left;
        } else {
          c = c->right;
        }
      }
      while (depth > 0 && n < kExpiryBatch) {
        tree_node* c = stack[--depth];
        reasm_dgram* dg = from_node(c);
        if (dg->ticks && --dg->ticks == 0) {
          dg->refs.fetch_add(1);
          batch[n++] = dg;
        }
        resume = dg->key;
        resuming = true;
        for (c = c->right; c; c = c->left) stack[depth++] = c;
      }
      if (depth == 0) resuming = false;
    }
    FreeBatch to_free;
    bool unlinked[kExpiryBatch] = {};
    if (n) {
      std::unique_lock guard(t.lock);
      for (uint32_t i = 0; i < n; ++i) unlinked[i] = unlink_locked(t, batch[i]);
    }
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t drops = unlinked[i] ? 2 : 1;
      if (batch[i]->refs.fetch_sub(drops) == drops) to_free.dg[to_free.n++] = batch[i];
    }
    if (to_free.n) {
      if (!rs.workers || wrk_context_count(*rs.workers) == 0)
        free_batch(nullptr, &to_free);
      else
        wrk_call_first(*rs.workers, free_batch, &to_free);
    }
    left += n;
    if (!resuming) break;
  }
  return left;
}

uint32_t reasm_expire_tick(ReasmState& rs) {
  const uint64_t before = rs.expired.load();
  for (uint32_t t = 0; t < kReasmTables; ++t) reasm_expire_table(rs, t);
  return uint32_t(rs.expired.load() - before);
}

uint32_t reasm_datagrams(ReasmState& rs, uint32_t table) {
  return table < kReasmTables ? rs.tables[table].count.load() : 0;
}

int64_t reasm_budget_left(ReasmState& rs, uint32_t table) {
  return table < kReasmTables ? rs.tables[table].budget.load() : 0;
}

uint64_t reasm_expired_fragments(ReasmState& rs) { return rs.expired.load(); }

int ip_fragment(pkt_seg** pkt, uint32_t mtu, bool cksum_offload, uint32_t* made) {
  *made = 0;
  // First the new pieces of every segment to cut, in chain order, so that a failure leaves the chain as it was.
  pkt_seg* pieces = nullptr;
  pkt_seg** tail = &pieces;
  uint32_t count = 0;
  for (const pkt_seg* s = *pkt; s; s = s->next) {
    const uint8_t* ip = s->ip();
    const uint32_t h = s->ip_len < 20 ? 0 : (ip[0] & 0xF) * 4u;
    const uint32_t total = h ? wire::load_be16(ip + 2) : 0;
    if (h < 20 || total < h || total > s->ip_len || (total > mtu && mtu < h + 8)) {
      pkt_free(pieces);
      return -1;
    }
    if (total <= mtu) continue;
    const uint32_t slice = (mtu - h) & ~7u;
    const uint16_t frag_word = wire::load_be16(ip + 6);
    const uint32_t base = (frag_word & 0x1FFF) * 8u;
    const bool more_after = frag_word & 0x2000;  // the segment is itself a fragment that others follow
    const uint32_t payload = total - h;
    for (uint32_t at = slice; at < payload; at += slice) {
      const uint32_t n = std::min(slice, payload - at);
      pkt_seg* f = nullptr;
      uint8_t* fip = pkt_alloc(&f, s->headroom, s->link_len, h + n, 0);
      if (!fip) {
        pkt_free(pieces);
        return -1;
      }
      std::memcpy(fip - s->link_len, ip - s->link_len, s->link_len + h);
      std::memcpy(fip + h, ip + h + at, n);
      const bool last = at + n >= payload;
      const uint16_t word = uint16_t(((base + at) / 8) | ((!last || more_after) ? 0x2000 : 0));
      wire::store_be16(fip + 2, uint16_t(h + n));
      wire::store_be16(fip + 6, word);
      if (!cksum_offload) {
        ip_cksum_update(fip, uint16_t(total), uint16_t(h + n));
        ip_cksum_update(fip, frag_word, word);
      }
      *tail = f;
      tail = &f->next;
      ++count;
    }
  }
  // Then every cut segment keeps its first slice, and the pieces made of it follow it.
  for (pkt_seg* s = *pkt; s;) {
    pkt_seg* next = s->next;
    uint8_t* ip = s->ip();
    const uint32_t h = (ip[0] & 0xF) * 4u;
    const uint32_t total = wire::load_be16(ip + 2);
    if (total > mtu) {
      const uint32_t slice = (mtu - h) & ~7u;
      const uint16_t old_frag = wire::load_be16(ip + 6);
      const uint16_t new_len = uint16_t(h + slice), new_frag = uint16_t((old_frag & 0x1FFF) | 0x2000);
      wire::store_be16(ip + 2, new_len);
      wire::store_be16(ip + 6, new_frag);
      if (!cksum_offload) {
        ip_cksum_update(ip, uint16_t(total), new_len);
        ip_cksum_update(ip, old_frag, new_frag);
      }
      s->ip_len = new_len;
      pkt_seg* last = pieces;
      for (uint32_t k = (total - h - slice + slice - 1) / slice; k > 1; --k) last = last->next;
      s->next = pieces;
      pieces = last->next;
      last->next = next;
    }
    s = next;
  }
  *made = count;
  return 0;
}

namespace {

void tcp_cksum_fill(uint8_t* ip, uint32_t h, uint32_t len) {
  uint8_t* tcp = ip + h;
  tcp[16] = tcp[17] = 0;
  const uint16_t c = transport_cksum(ip, h, len);
  std::memcpy(tcp + 16, &c, 2);
}

void fix_header_cksum(uint8_t* ip, uint32_t h) {
  ip[10] = ip[11] = 0;
  wire::store_be16(ip + 10, inet_cksum(ip, h));
}

}  // namespace

int tcp_segment(pkt_seg** pkt, uint32_t mss, bool ip_cksum_offload, bool tcp_cksum, uint32_t* made) {
  *made = 0;
  pkt_seg* s = *pkt;
  if (!s || s->next || s->ip_len < 20 || mss < 8) return -1;
  uint8_t* ip = s->ip();
  const uint32_t h = (ip[0] & 0xF) * 4u;
  const uint32_t total = wire::load_be16(ip + 2);
  if (ip[9] != 6 || h < 20 || total > s->ip_len || (wire::load_be16(ip + 6) & 0x3FFF) || total < h + 20) return -1;
  const uint32_t th = (ip[h + 12] >> 4) * 4u;
  if (th < 20 || total < h + th) return -1;
  const uint32_t hdrs = h + th;
  const uint32_t data = total - hdrs;
  const uint32_t seq = wire::load_be32(ip + h + 4);
  const uint8_t flags = ip[h + 13];
  constexpr uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;
  auto finish = [&](uint8_t* p, uint32_t n, bool first, bool last) {
    wire::store_be16(p + 2, uint16_t(hdrs + n));
    uint8_t f = flags;
    if (!last) f &= uint8_t(~(kFin | kPsh));
    if (!first) f &= uint8_t(~kCwr);
    p[h + 13] = f;
    if (ip_cksum_offload)
      p[10] = p[11] = 0;
    else
      fix_header_cksum(p, h);
    if (tcp_cksum) tcp_cksum_fill(p, h, th + n);
  };
  pkt_seg* head = nullptr;
  pkt_seg** tail = &head;
  uint32_t count = 0;
  for (uint32_t at = mss; at < data; at += mss) {
    const uint32_t n = std::min(mss, data - at);
    pkt_seg* f = nullptr;
    uint8_t* fip = pkt_alloc(&f, s->headroom, s->link_len, hdrs + n, 0);
    if (!fip) {
      pkt_free(head);
      return -1;
    }
    std::memcpy(fip - s->link_len, ip - s->link_len, s->link_len + hdrs);
    std::memcpy(fip + hdrs, ip + hdrs + at, n);
    const uint32_t sn = seq + at;
    const uint8_t b[4] = {uint8_t(sn >> 24), uint8_t(sn >> 16), uint8_t(sn >> 8), uint8_t(sn)};
    std::memcpy(fip + h + 4, b, 4);
    finish(fip, n, false, at + n >= data);
    *tail = f;
    tail = &f->next;
    ++count;
  }
  const uint32_t first_len = std::min(mss, data);
  finish(ip, first_len, true, count == 0);
  s->ip_len = hdrs + first_len;
  s->next = head;
  *made = count;
  return 0;
}

}  // namespace sievedrv_mod
