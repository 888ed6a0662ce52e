// The SA database's side of SA chains: pairs and groups, the run rules that join a chain's SAs into groups, the
// SAs' chain lists and the operations table the chains use.
#include <algorithm>
#include <new>

#include "filter/chain.h"
#include "sadb/expiry.h"
#include "sadb/sadb_internal.h"

namespace sievedrv_mod {

using namespace sadb_detail;

namespace sadb_detail {

// Allocates everything before `sa` is touched, so a false return leaves the SA as it was. The
// result is a half pair, with `in` or `out` filled according to the SA's direction, and it stays
// half until join_runs brings in the other side.
bool give_own_group(viz_sa* sa) {
  auto* g = new (std::nothrow) sadb_group;
  auto* p = new (std::nothrow) sadb_pair;
  if (!g || !p) {
    delete g;
    delete p;
    return false;
  }
  g->owner = sa->owner;
  try {
    g->pairs.push_back(p);
  } catch (const std::bad_alloc&) {
    delete g;
    delete p;
    return false;
  }
  p->group = g;
  (sa->xf.inbound ? p->in : p->out) = sa;
  sa->pair = p;
  return true;
}

// Undoes the SA's membership and does nothing for an SA without a pair. The group remembers which
// side it lost, and sadb_soft_limit then sends no soft report for it. The pair goes when both
// sides are empty, and the group goes with its last pair.
void leave_pair(viz_sa* sa) {
  sadb_pair* p = sa->pair;
  if (!p) return;
  sa->pair = nullptr;
  sadb_group* g = p->group;
  if (p->in == sa) {
    p->in = nullptr;
    g->state |= kGroupInRemoved;
  }
  if (p->out == sa) {
    p->out = nullptr;
    g->state |= kGroupOutRemoved;
  }
  if (p->in || p->out) return;
  g->pairs.erase(std::remove(g->pairs.begin(), g->pairs.end(), p), g->pairs.end());
  delete p;
  if (g->pairs.empty()) drop_group(g);
}

// Empties the SA's chain list into `out` with one chain reference per use. The caller must hand
// the vector to release_uses, which drops those references.
void take_chain_uses(viz_sa* sa, std::vector<sa_chain_use>& out) {
  std::unique_lock lock(sa->chain_mu);
  for (const sa_chain_use& u : sa->chains) {
    // Held until released: the filter database may drop the chain meanwhile.
    chain_ref(u.chain);
    out.push_back(u);
  }
  sa->chains.clear();
}

}  // namespace sadb_detail

namespace {

// Takes the positions [from, to) of a chain out of their SAs' lists. The entries are collected
// under sas_mu and the lists edited afterwards under each chain_mu, so the two locks are not held
// together here. set_pmtu takes chain_mu first and sas_mu inside it, so nesting them the other way
// round could deadlock.
void unlink_entries(sa_chain* c, uint32_t from, uint32_t to) {
  // The SAs are held while their lists change: a half released meanwhile cannot free them under us.
  std::vector<viz_sa*> held;
  {
    std::lock_guard lock(c->sas_mu);
    for (uint32_t i = from; i < to; ++i)
      if (auto* sa = static_cast<viz_sa*>(c->sas[i])) {
        sa->refs.fetch_add(1);
        held.push_back(sa);
      }
  }
  for (viz_sa* sa : held) {
    {
      std::unique_lock lock(sa->chain_mu);
      auto& v = sa->chains;
      // Drops every use of this chain, not just one position. An SA held twice, or one whose list
      // was never filled, simply finds nothing to remove.
      v.erase(std::remove_if(v.begin(), v.end(), [c](const sa_chain_use& u) { return u.chain == c; }), v.end());
    }
    // chain_mu lives inside the SA, so it is unlocked before the release that may free the SA.
    sadb_release(sa);
  }
}

}  // namespace

namespace sadb_detail {

void release_uses(std::vector<sa_chain_use>& uses) {
  for (const sa_chain_use& u : uses) {
    sa_chain* c = u.chain;
    // Outbound SAs sit at positions 0 to n-1 and inbound ones at n to 2n-1. With n = 2, position 1
    // releases half 0 and unlinks 0 and 1, while position 3 releases half 1 and unlinks 2 and 3.
    const bool out = u.pos < c->n;
    // The half's other entries leave their SAs too: the half's references go with it.
    if (out)
      unlink_entries(c, 0, c->n);
    else
      unlink_entries(c, c->n, 2 * c->n);
    chain_release_half(c, out ? 0 : 1);
  }
  for (const sa_chain_use& u : uses) chain_release(u.chain);
  uses.clear();
}

}  // namespace sadb_detail

namespace {

// The flag words of two SAs are XORed and masked with these, and a nonzero result refuses the
// chain. The first mask compares the two SAs of a new pair, the second the outbound SAs of one
// run.
constexpr uint32_t kPairAgree = 0x80 | 0x100 | 0x400 | 0x800 | 0x1000 | 0x4000;
constexpr uint32_t kRunOutAgree = 0x400 | 0x4000 | (1u << 20) | (1u << 21) | (1u << 23) | (1u << 24);

viz_sa* at(const sa_chain* c, uint32_t i) { return static_cast<viz_sa*>(c->sas[i]); }
sadb_group* group_of(const viz_sa* sa) { return sa->pair ? sa->pair->group : nullptr; }
uint32_t inner_mode(uint32_t f) { return (f & kSaInnerModeMask) >> 17; }

// Moves every pair of `from` into `into` and frees `from`.
void merge_groups(sadb_group* into, sadb_group* from) {
  if (into == from) return;
  for (sadb_pair* p : from->pairs) {
    p->group = into;
    into->pairs.push_back(p);
  }
  // Only the removed marks carry over; whether `into` is attached stays its own affair.
  into->state |= from->state & (kGroupInRemoved | kGroupOutRemoved);
  from->pairs.clear();
  drop_group(from);
}

// The run rules over the chain's positions (index lock held exclusively).
bool join_runs(sa_chain* c) {
  // Position i and position n + i must form one pair. Either they already do, and the whole
  // existing group has to be reused in order, or both are halves of unattached groups that are
  // joined here and then added to a run.
  const uint32_t n = c->n;
  sadb_group* walk = nullptr;  // a reused group being walked
  size_t walk_next = 0;
  for (uint32_t i = 0; i < n; ++i) {
    viz_sa* o = at(c, i);
    viz_sa* in = at(c, n + i);
    if (!o || !in || !o->pair || !in->pair) return false;
    const bool full_o = o->pair->in != nullptr;
    const bool full_i = in->pair->out != nullptr;
    if (full_o != full_i) return false;
    if (full_o) {
      if (o->pair != in->pair) return false;
      sadb_group* g = o->pair->group;
      if (walk && walk != g) return false;
      // A reused group has to start at its first pair and fill consecutive positions up to its
      // last. A group of three pairs needs three positions in a row, and a group of one pair is
      // finished at once because walk_next is already 1.
      if (!walk) {
        if (g->pairs.empty() || g->pairs.front() != o->pair) return false;
        const viz_sa* head = g->pairs.front()->out;
        const viz_sa* tail = g->pairs.back()->in;
        if (!head || !tail || !(head->flags & kSaRunHead) || !(tail->flags & kSaRunHead)) return false;
        walk = g;
        walk_next = 1;
      } else {
        if (walk_next >= g->pairs.size() || g->pairs[walk_next] != o->pair) return false;
        ++walk_next;
      }
      if (walk_next == g->pairs.size()) walk = nullptr;
      continue;
    }
    if (walk) return false;
    sadb_group* go = group_of(o);
    sadb_group* gi = group_of(in);
    if (!(go->state & kGroupUnattached) || !(gi->state & kGroupUnattached) || go->ikeref != gi->ikeref) return false;
    const uint32_t ko = encap_kind_of(o), ki = encap_kind_of(in);
    if (!(ko == ki || (ko == 0 && ki == 8))) return false;
    if ((o->flags ^ in->flags) & kPairAgree) return false;
    // The inbound SA joins the outbound SA's pair; its own pair and group go.
    sadb_pair* old = in->pair;
    // The old pair is taken apart by hand because leave_pair would mark `gi` as having lost its
    // inbound SA.
    old->in = nullptr;
    gi->pairs.erase(std::remove(gi->pairs.begin(), gi->pairs.end(), old), gi->pairs.end());
    delete old;
    if (gi->pairs.empty()) drop_group(gi);
    o->pair->in = in;
    in->pair = o->pair;

    const bool last = i + 1 == n;
    uint32_t j = 0;
    // Looks for the earliest position with the same ikeref. A run must be contiguous: with ikerefs
    // A, B, A the third position finds j = 0, but position 1 belongs to another group, so the
    // chain is refused.
    for (; j < i; ++j)
      if (group_of(at(c, j))->ikeref == go->ikeref) break;
    if (j < i) {
      sadb_group* gj = group_of(at(c, j));
      if (!(gj->state & kGroupUnattached)) return false;
      for (uint32_t k = j; k < i; ++k)
        if (group_of(at(c, k)) != gj) return false;
      const viz_sa* oj = at(c, j);
      const viz_sa* ij = at(c, n + j);
      if ((o->flags ^ oj->flags) & kRunOutAgree) return false;
      if ((in->flags ^ ij->flags) & (0x400 | 0x4000)) return false;
      if (inner_mode(in->flags) != inner_mode(ij->flags)) return false;
      if (inner_mode(in->flags) == 1 && in->icfg_addr != ij->icfg_addr) return false;
      // Within a run kSaRunHead belongs on the first outbound and the last inbound SA. Any earlier
      // inbound SA carrying it, or a later outbound one, would mean the run had already ended or
      // was starting anew.
      if ((ij->flags & kSaRunHead) || (at(c, n + i - 1)->flags & kSaRunHead) || (o->flags & kSaRunHead)) return false;
      if (last && (!(in->flags & kSaRunHead) || (in->flags & 0x1000))) return false;
      merge_groups(gj, go);
    } else {
      // A new run starts here, so the inbound SA before it must have closed the previous run. If
      // that SA has 0x1000, its run may be only one position long, the same rule the branch above
      // applies at the chain's end.
      if (!(o->flags & kSaRunHead)) return false;
      if (i > 0) {
        const viz_sa* prev = at(c, n + i - 1);
        if (!(prev->flags & kSaRunHead) || ((prev->flags & 0x1000) && (prev->flags & 0x400))) return false;
        if ((prev->flags & 0x1000) && i >= 2 && group_of(at(c, n + i - 2)) == group_of(prev)) return false;
      }
      if (last && (!(in->flags & kSaRunHead) || ((in->flags & 0x1000) && (in->flags & 0x400)))) return false;
    }
  }
  return true;
}

bool attach(sa_chain* c, bool* hard_expired) {
  if (hard_expired) *hard_expired = false;
  const uint32_t n = c->n;
  if (n == 0) return true;
  // The database of the chain's SAs; a chain with an entry missing cannot attach.
  SadbState* ss = nullptr;
  for (uint32_t i = 0; i < 2 * n && !ss; ++i)
    if (at(c, i)) ss = at(c, i)->owner;
  if (!ss) return false;
  // From here to the list updates the index lock keeps the SAs' pairs and groups still. The
  // entries are tested for `live` under it, since the search for an owner above ran without it.
  std::unique_lock index(ss->mu);
  for (uint32_t i = 0; i < 2 * n; ++i)
    if (!at(c, i) || !at(c, i)->live.load()) return false;
  if (!join_runs(c)) return false;
  // Cleared only after join_runs, whose rules for new pairs need the bit still set. From now on
  // group_check and sadb_soft_limit may report these groups.
  for (uint32_t i = 0; i < n; ++i) group_of(at(c, i))->state &= uint8_t(~kGroupUnattached);
  try {
    for (uint32_t i = 0; i < n; ++i) {
      viz_sa* o = at(c, i);
      sadb_group* g = group_of(o);
      uint8_t notify;
      {
        std::lock_guard lock(g->mu);
        notify = g->notify;
      }
      // A group past a hard limit keeps its outbound SAs out of new chains.
      if (notify & 0x0E) {
        if (hard_expired) *hard_expired = true;
        // The attach still succeeds without this use; the caller learns of it through
        // `hard_expired`, and the inbound half is listed as usual.
        continue;
      }
      std::unique_lock lock(o->chain_mu);
      o->chains.push_back({c, i});
    }
    for (uint32_t i = n; i < 2 * n; ++i) {
      viz_sa* in = at(c, i);
      {
        std::unique_lock lock(in->chain_mu);
        in->chains.push_back({c, i});
      }
      in->inactive = 0;
    }
  } catch (const std::bad_alloc&) {
    index.unlock();
    unlink_entries(c, 0, 2 * n);
    return false;
  }
  return true;
}

void detach(sa_chain* c) { unlink_entries(c, 0, 2 * c->n); }

// The reference sadb_find_by_id took passes to the caller, who gives it back through op_release.
// `inbound` is left unwritten when no SA has the id.
void* op_find(void* ctx, uint32_t id, bool* inbound) {
  viz_sa* sa = sadb_find_by_id(*static_cast<SadbState*>(ctx), id);
  if (sa && inbound) *inbound = sa->xf.inbound;
  return sa;
}
void op_release(void* sa) { sadb_release(static_cast<viz_sa*>(sa)); }
bool op_ready(const void* sa) { return static_cast<const viz_sa*>(sa)->live.load(); }
uint32_t op_flags(const void* sa) { return static_cast<const viz_sa*>(sa)->flags; }
uint32_t op_grown(const void* sa, uint32_t size, uint32_t extra) {
  return xf_grown_size(&static_cast<const viz_sa*>(sa)->xf, size, extra);
}
uint32_t op_kind(const void* sa) { return encap_kind_of(static_cast<const viz_sa*>(sa)); }
uint32_t op_pmtu(const void* sa) { return static_cast<const viz_sa*>(sa)->pmtu.load(); }
// A visitor that returns true ends the walk. It runs with chain_mu held shared, so it must not
// attach or detach a chain of this same SA.
void op_walk(void* p, bool (*visit)(sa_chain*, void*), void* arg) {
  auto* sa = static_cast<viz_sa*>(p);
  std::shared_lock lock(sa->chain_mu);
  for (const sa_chain_use& u : sa->chains)
    if (visit(u.chain, arg)) return;
}

const ChainSaOps kOps = {op_find,  op_release, op_ready, op_flags, attach, detach,
                         op_grown, op_kind,    op_pmtu,  op_walk,  nullptr};

}  // namespace

// Each database gets its own copy because op_find needs `ctx` to know which one to search.
void sadb_install_chain_ops(SadbState& ss) {
  ss.chain_ops = kOps;
  ss.chain_ops.ctx = &ss;
  chain_set_sa_ops(*ss.chains, &ss.chain_ops);
}

}  // namespace sievedrv_mod
