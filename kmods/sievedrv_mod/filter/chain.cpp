#include "filter/chain.h"

#include <kdev/frame.h>

#include <new>

#include "core/drv.h"
#include "filter/filt_db.h"

namespace sievedrv_mod {

namespace {

constexpr uint32_t kChainSite = 134;
std::atomic<const ChainSaOps*> g_ops{nullptr};
std::atomic<uint32_t> g_live{0};

sa_chain* chain_new() {
  void* mem = drv_alloc_tagged(sizeof(sa_chain), kChainSite);
  return mem ? new (mem) sa_chain : nullptr;
}

void chain_free(sa_chain* c) {
  c->~sa_chain();
  kapi::pool_free(c);
  g_live.fetch_sub(1);
}

void release_sas(sa_chain* c, size_t from, size_t to) {
  const ChainSaOps* ops = g_ops.load();
  for (size_t i = to; i-- > from;) {
    if (c->sas[i] && ops) ops->release(c->sas[i]);
    c->sas[i] = nullptr;
  }
}

}  // namespace

void chain_set_sa_ops(const ChainSaOps* ops) { g_ops.store(ops); }
const ChainSaOps* chain_sa_ops() { return g_ops.load(); }
uint32_t chain_live_count() { return g_live.load(); }
void chain_reset_count() { g_live.store(0); }

sa_chain* chain_build(const uint8_t* p, const uint8_t* end) {
  if (g_live.fetch_add(1) + 1 > kMaxChains) {
    g_live.fetch_sub(1);
    return nullptr;
  }
  if (!p || end - p < 4) {
    g_live.fetch_sub(1);
    return nullptr;
  }
  const uint32_t n = kdev::get_u32(p);
  // The ids, the selector counts and the flags must fit before anything is allocated.
  if (n > (uint64_t(end - p) - 4) / 8) {
    g_live.fetch_sub(1);
    return nullptr;
  }
  sa_chain* c = chain_new();
  if (!c) {
    g_live.fetch_sub(1);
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
    const ChainSaOps* ops = g_ops.load();
    if (!ops) {
      chain_free(c);
      return nullptr;
    }
    for (size_t i = 0; i < c->ids.size(); ++i) {
      bool inbound = false;
      void* sa = ops->find(c->ids[i], &inbound);
      if (sa && inbound != (i >= n)) {
        ops->release(sa);
        sa = nullptr;
      }
      if (!sa) {
        release_sas(c, 0, i);
        chain_free(c);
        return nullptr;
      }
      c->sas[i] = sa;
    }
  }
  c->flags &= ~3u;
  return c;
}

void chain_discard(sa_chain* c) {
  if (!c) return;
  release_sas(c, 0, c->sas.size());
  chain_free(c);
}

void chain_ref(sa_chain* c) { c->refs.fetch_add(1, std::memory_order_relaxed); }

void chain_release(sa_chain* c) {
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  filt_obj* owner = c->owner;
  release_sas(c, 0, c->sas.size());
  chain_free(c);
  if (owner) filt_release(owner);
}

void chain_release_half(sa_chain* c, int half) {
  std::atomic<uint32_t>& users = half == 0 ? c->out_users : c->in_users;
  if (users.exchange(0) == 0) return;
  if (half == 0)
    release_sas(c, 0, c->n);
  else
    release_sas(c, c->n, c->sas.size());
  chain_release(c);
}

bool chain_has_sas(const sa_chain* c) { return c->n > 0; }

bool chain_usable(const sa_chain* c) {
  if (c->n == 0) return true;
  const ChainSaOps* ops = g_ops.load();
  if (!ops) return false;
  int64_t i = int64_t(c->n) - 1;
  while (i >= 0) {
    const void* sa = c->sas[size_t(i)];
    if (!sa || !ops->ready(sa)) return false;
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

}  // namespace sievedrv_mod
