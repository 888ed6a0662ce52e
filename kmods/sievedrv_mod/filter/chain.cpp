/*
 * Turns the daemon's bundle records into reference-counted SA chains, matches and checks them, and
 * computes how large a packet may be before its outbound SAs grow it past a limit. chain_build
 * takes a reference on each SA; chain_release_half gives these back one half at a time, and the
 * last chain_release frees the chain before letting its owner go. A half can go while workers
 * still read the chain, so the entries are read under sas_mu and a released one reads as null. The
 * size figures come from a binary search over a simulated pass through the SAs, cached for one
 * header size and path MTU.
 */
#include "filter/chain.h"

#include <kdev/frame.h>

#include <new>

#include "core/drv.h"
#include "filter/filt_db.h"

namespace sievedrv_mod {

namespace {

constexpr uint32_t kChainSite = 134;

// The caller has already counted the chain in `live`. When this returns null the caller must take
// that count back; afterwards chain_free does it.
sa_chain* chain_new(ChainState& cs) {
  void* mem = drv_alloc_tagged(sizeof(sa_chain), kChainSite);
  if (!mem) return nullptr;
  sa_chain* c = new (mem) sa_chain;
  c->state = &cs;
  return c;
}

// Does not release SAs, so callers drop them first. The state pointer is saved because the count
// is lowered after the chain's memory is gone.
void chain_free(sa_chain* c) {
  ChainState& cs = *c->state;
  c->~sa_chain();
  kapi::pool_free(c);
  cs.live.fetch_sub(1);
}

const ChainSaOps* ops_of(const sa_chain* c) { return c->state ? c->state->ops.load() : nullptr; }

// Nulling the entries of [from, to) under the lock before any SA is dropped means a reader holding
// sas_mu finds either a referenced SA or null.
void release_sas(sa_chain* c, size_t from, size_t to) {
  const ChainSaOps* ops = ops_of(c);
  std::vector<void*> gone;
  {
    std::lock_guard lock(c->sas_mu);
    for (size_t i = to; i-- > from;) {
      if (c->sas[i]) gone.push_back(c->sas[i]);
      c->sas[i] = nullptr;
    }
  }
  // From the last to the first, outside the lock.
  for (void* sa : gone)
    if (ops) ops->release(sa);
}

}  // namespace

void chain_set_sa_ops(ChainState& cs, const ChainSaOps* ops) { cs.ops.store(ops); }
void chain_set_icfg_reader(ChainState& cs, uint32_t (*icfg_addr)(const void* sa)) { cs.icfg_addr.store(icfg_addr); }
const ChainSaOps* chain_sa_ops(const ChainState& cs) { return cs.ops.load(); }
uint32_t chain_live_count(const ChainState& cs) { return cs.live.load(); }
void chain_reset_count(ChainState& cs) { cs.live.store(0); }

sa_chain* chain_build(ChainState& cs, const uint8_t* p, const uint8_t* end) {
  // The slot is claimed before the limit is tested, so concurrent builders cannot pass it
  // together. Every refusal from here on has to return the slot.
  if (cs.live.fetch_add(1) + 1 > cs.limits->chains) {
    cs.live.fetch_sub(1);
    return nullptr;
  }
  if (!p || end - p < 4) {
    cs.live.fetch_sub(1);
    return nullptr;
  }
  const uint32_t n = kdev::get_u32(p);
  // The ids, the selector counts and the flags must fit before anything is allocated.
  if (n > (uint64_t(end - p) - 4) / 8) {
    cs.live.fetch_sub(1);
    return nullptr;
  }
  sa_chain* c = chain_new(cs);
  if (!c) {
    cs.live.fetch_sub(1);
    return nullptr;
  }
  p += 4;
  c->n = n;
  c->ids.resize(size_t(2) * n);
  c->sas.assign(size_t(2) * n, nullptr);
  for (auto& id : c->ids) {
    id = kdev::get_u32(p);
    p += 4;
  }
  // The selector must end exactly four bytes before the end, leaving just the flag word.
  if (!range_selector_read(p, end, &c->selector, 1u << 20) || end - p != 4) {
    chain_free(c);
    return nullptr;
  }
  c->flags = kdev::get_u32(p);
  c->dead = (c->flags & kChainDead) != 0;
  if (n > 0 && c->dead) {
    chain_free(c);
    return nullptr;
  }
  if (n > 0) {
    const ChainSaOps* ops = cs.ops.load();
    if (!ops) {
      chain_free(c);
      return nullptr;
    }
    for (size_t i = 0; i < c->ids.size(); ++i) {
      bool inbound = false;
      void* sa = ops->find(ops->ctx, c->ids[i], &inbound);
      // The first n ids must name outbound SAs and the rest inbound: with n = 2, indexes 2 and 3
      // are inbound. A wrong direction is handled like an unknown id, after giving back the
      // reference just taken.
      if (sa && inbound != (i >= n)) {
        ops->release(sa);
        sa = nullptr;
      }
      if (!sa) {
        // Only the entries before i hold references at this point.
        release_sas(c, 0, i);
        chain_free(c);
        return nullptr;
      }
      c->sas[i] = sa;
    }
    if (auto icfg = cs.icfg_addr.load()) {
      for (size_t i = n; i < c->sas.size(); ++i) {
        const uint32_t f = ops->flags(c->sas[i]);
        if ((f & kSaInnerModeBits) == kSaInnerConfigured) {
          c->inner_addr = icfg(c->sas[i]);
          break;
        }
        // Only a split transport SA lets the tunnel SA behind it give the address.
        if (!(f & kSaSplit) || (f & kSaTunnel)) break;
      }
    }
  }
  // The dead mark lives on in `dead`; the two low bits are not kept in the flag word.
  c->flags &= ~3u;
  return c;
}

// Frees the chain whatever its reference count says and leaves the owner alone, so nobody else may
// hold the chain.
void chain_discard(sa_chain* c) {
  if (!c) return;
  release_sas(c, 0, c->sas.size());
  chain_free(c);
}

void chain_ref(sa_chain* c) { c->refs.fetch_add(1, std::memory_order_relaxed); }

void chain_release(sa_chain* c) {
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Read before the chain is freed, and released last so that the owner outlives the chain.
  filt_obj* owner = c->owner;
  release_sas(c, 0, c->sas.size());
  chain_free(c);
  if (owner) filt_release(owner);
}

void chain_release_half(sa_chain* c, int half) {
  std::atomic<uint32_t>& users = half == 0 ? c->out_users : c->in_users;
  // The exchange lets only the first call for a half go on; a repeated call must not drop a second
  // chain reference.
  if (users.exchange(0) == 0) return;
  std::atomic<uint32_t>& other = half == 0 ? c->in_users : c->out_users;
  // Both halves gone: the owner's next bundle push takes the chain off its list.
  if (c->owner && c->n > 0 && other.load() == 0) c->owner->bundles_emptied.fetch_add(1);
  if (half == 0)
    release_sas(c, 0, c->n);
  else
    release_sas(c, c->n, c->sas.size());
  chain_release(c);
}

bool chain_has_sas(const sa_chain* c) { return c->n > 0; }

bool chain_out_gone(const sa_chain* c) { return c->n > 0 && c->out_users.load() == 0; }

int chain_selector_match(const sa_chain* c, const pkt_selector* sel, bool partial) {
  std::shared_lock lock(c->selector_mu);
  return partial ? selector_partial(c->selector, sel) : selector_in(c->selector, sel);
}

// The identity test also keeps one thread from locking the same shared mutex twice.
bool chain_same_selector(const sa_chain* a, const sa_chain* b) {
  if (a == b) return true;
  // Readers only: the writer takes one chain at a time.
  std::shared_lock la(a->selector_mu);
  std::shared_lock lb(b->selector_mu);
  return a->selector == b->selector;
}

bool chain_usable(const sa_chain* c) {
  if (c->n == 0) return true;
  const ChainSaOps* ops = ops_of(c);
  if (!ops) return false;
  // A half released meanwhile nulls its entries under this lock before it drops the SAs.
  std::lock_guard lock(c->sas_mu);
  int64_t i = int64_t(c->n) - 1;
  while (i >= 0) {
    const void* sa = c->sas[size_t(i)];
    if (!sa || !ops->ready(sa)) return false;
    // A run head needs only itself to be ready. For any other SA the nearest head before it is
    // checked too, and the positions between are skipped: with a head at 0 and members at 1 and 2,
    // SAs 2 and 0 are asked.
    if (ops->flags(sa) & 0x2000) {
      --i;
      continue;
    }
    int64_t j = i - 1;
    while (j >= 0 && !(c->sas[size_t(j)] && (ops->flags(c->sas[size_t(j)]) & 0x2000))) --j;
    if (j >= 0) {
      const void* head = c->sas[size_t(j)];
      if (!ops->ready(head)) return false;
    }
    i = j - 1;
  }
  return true;
}

namespace {

// Needs sas_mu held. A released entry yields 0 and so counts as neither head, tunnel nor split.
uint32_t sa_flags(const sa_chain* c, uint32_t i) {
  const ChainSaOps* ops = ops_of(c);
  return ops && c->sas[i] ? ops->flags(c->sas[i]) : 0;
}

bool is_split(uint32_t f) { return (f & kSaRunHead) && (f & kSaSplit) && !(f & kSaTunnel); }

// The next run head after outbound position i that is not itself a split transport SA; n when none.
uint32_t next_head(const sa_chain* c, uint32_t i) {
  for (uint32_t j = i + 1; j < c->n; ++j) {
    const uint32_t f = sa_flags(c, j);
    if ((f & kSaRunHead) && !is_split(f)) return j;
  }
  return c->n;
}

// Whether the SA at position i puts a new outer IPv4 header on the packet.
bool opens_header(const sa_chain* c, uint32_t i) {
  const uint32_t f = sa_flags(c, i);
  if (!(f & kSaRunHead)) return false;
  if (f & kSaTunnel) {
    if (f & kSaSplit) return true;
    // A split transport SA in front of this tunnel SA counts the header itself.
    for (uint32_t k = i; k-- > 0;) {
      const uint32_t g = sa_flags(c, k);
      if (!(g & kSaRunHead)) continue;
      return !is_split(g);
    }
    return true;
  }
  if (!is_split(f)) return false;
  const uint32_t r = next_head(c, i);
  if (r == c->n) return false;
  const uint32_t g = sa_flags(c, r);
  return (g & kSaTunnel) && !(g & kSaSplit);
}

uint32_t extra_of(uint32_t kind) { return kind == 8 ? 8 : kind == 16 ? 16 : 0; }

// `p` is what follows the current IP header and `h` is that header. Opening a new one turns the
// old into payload: 1000 bytes with a 20-byte header start as 980 + 20 and become 1000 + 20 before
// the SA's own growth. `size` must not be below `header`.
bool fits(const sa_chain* c, uint32_t from, uint32_t to, uint32_t header, uint32_t limit, uint32_t size) {
  const ChainSaOps* ops = ops_of(c);
  uint64_t p = size - header;
  uint64_t h = header;
  for (uint32_t i = from; i < to; ++i) {
    if (opens_header(c, i)) {
      p += h;
      h = 20;
    }
    if (!ops || !c->sas[i]) return false;
    p = ops->grown_size(c->sas[i], uint32_t(p > 0xFFFFFFFFu ? 0xFFFFFFFFu : p), extra_of(ops->encap_kind(c->sas[i])));
  }
  return p + h <= limit;
}

// The position where the chain's outer part begins and the header size in front of it; false when none.
bool split_point(const sa_chain* c, uint32_t header, uint32_t* at, uint32_t* outer_header) {
  uint32_t hh = header;
  uint32_t i = 0;
  while (i < c->n) {
    const uint32_t f = sa_flags(c, i);
    if (!(f & kSaRunHead) || (!(f & kSaTunnel) && !(f & kSaSplit))) {
      ++i;
      continue;
    }
    if (f & kSaTunnel) {
      if (!(f & kSaOuterFragments)) {
        *at = i;
        *outer_header = hh;
        return true;
      }
      hh = 20;
      ++i;
      continue;
    }
    const uint32_t r = next_head(c, i);
    if (r == c->n) return false;
    const uint32_t g = sa_flags(c, r);
    if (!(g & kSaTunnel)) {
      i = r + 1;
      continue;
    }
    if (g & kSaSplit) {
      if (!(g & kSaOuterFragments)) {
        *at = r;
        *outer_header = hh;
        return true;
      }
    } else {
      // The pair shares one outer header, so one SA decides for both: the tunnel SA if it has
      // kSaDecides, else the transport SA if it has it, else the tunnel SA.
      const uint32_t decide = (g & kSaDecides) ? g : (f & kSaDecides) ? f : g;
      if (!(decide & kSaOuterFragments)) {
        *at = i;
        *outer_header = hh;
        return true;
      }
    }
    hh = 20;
    i = r + 1;
  }
  return false;
}

// chain_fit with the chain's entry lock held.
uint32_t fit_locked(const sa_chain* c, uint32_t from, uint32_t to, uint32_t header, uint32_t limit) {
  if (limit <= header) return 0;
  // `lo` is the largest size known to fit and `hi` one taken not to, which relies on growth never
  // shrinking with size. If the SAs add 50 bytes in all, a limit of 1500 gives 1450. Ending at
  // `header` means nothing fits, reported as 0.
  uint32_t lo = header, hi = limit + 1;
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (fits(c, from, to, header, limit, mid))
      lo = mid;
    else
      hi = mid;
  }
  return lo > header ? lo : 0;
}

}  // namespace

// sas_mu is not recursive, so code already holding it calls fit_locked instead.
uint32_t chain_fit(const sa_chain* c, uint32_t from, uint32_t to, uint32_t header, uint32_t limit) {
  std::lock_guard lock(c->sas_mu);
  return fit_locked(c, from, to, header, limit);
}

uint64_t chain_mtu_info(sa_chain* c, uint32_t header, uint32_t mtu) {
  const uint64_t cached = c->mtu_info.load();
  // Zero marks a forgotten result. The low byte ties the figures to the header size, 5 for 20
  // bytes.
  if (cached != 0 && (cached & 0xFF) == ((header / 4) & 0xFF) && c->mtu_for.load() == mtu) return cached;
  uint64_t info = (header / 4) & 0xFF;
  if (mtu > header) {
    // The SAs' figures are read while a half released meanwhile cannot drop them.
    std::lock_guard lock(c->sas_mu);
    const uint32_t l1 = fit_locked(c, 0, c->n, header, mtu);
    uint32_t at = 0, outer = header;
    uint32_t l2, l3;
    // Without a split point L2 is the path MTU itself and L3 covers the whole chain. A split at
    // position 0 leaves no inner part, so L2 equals L1 and L3 is unlimited.
    if (!split_point(c, header, &at, &outer)) {
      l2 = mtu;
      l3 = c->n == 0 ? 65535 : fit_locked(c, 0, c->n, header, 65535);
    } else if (at == 0) {
      l2 = l1;
      l3 = 65535;
    } else {
      l2 = fit_locked(c, at, c->n, outer, mtu);
      l3 = fit_locked(c, 0, at, header, 65535);
    }
    auto clip = [](uint32_t v) { return uint64_t(v > 0xFFFF ? 0xFFFF : v); };
    info |= clip(l1) << 16 | clip(l2) << 32 | clip(l3) << 48;
  }
  c->mtu_for.store(mtu);
  c->mtu_info.store(info);
  return info;
}

bool chain_split_point(const sa_chain* c, uint32_t header, uint32_t* at, uint32_t* outer_header) {
  std::lock_guard lock(c->sas_mu);
  return split_point(c, header, at, outer_header);
}

uint32_t chain_path_mtu(const sa_chain* c, uint32_t iface_mtu) {
  const ChainSaOps* ops = ops_of(c);
  if (!ops) return iface_mtu;
  std::lock_guard lock(c->sas_mu);
  for (uint32_t i = c->n; i-- > 0;) {
    // An SA that does not follow the path MTU, or a released entry, ends the search; one that
    // follows but has learnt nothing passes it to the SA before.
    if (!c->sas[i] || !(ops->flags(c->sas[i]) & kSaFollowsPmtu)) break;
    if (const uint32_t m = ops->pmtu(c->sas[i])) return m;
  }
  return iface_mtu;
}

}  // namespace sievedrv_mod
