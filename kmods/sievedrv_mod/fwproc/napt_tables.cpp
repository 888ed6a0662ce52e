// The binding tables of address-and-port translation: remote hosts and endpoints with the bindings towards them,
// ordered by untranslated and by translated endpoint, with the heads of runs of consecutive translated ports so
// that a search jumps to the next gap instead of stepping over each used port.
#include "fwproc/napt_tables.h"

#include <kernel/kapi.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "filter/filt_db.h"

namespace sievedrv_mod {

namespace {

constexpr uint32_t kEntryTag = kapi::make_tag('p', '1', '6', '8');

// Orders. Identity (the record's address) comes last where equal keys may coexist.
struct ByUntrans {
  bool operator()(const napt_binding* a, const napt_binding* b) const {
    return std::pair(a->untrans_addr, a->untrans_port) < std::pair(b->untrans_addr, b->untrans_port);
  }
};
struct ByTrans {
  bool operator()(const napt_binding* a, const napt_binding* b) const {
    return std::pair(a->trans_addr, a->trans_port) < std::pair(b->trans_addr, b->trans_port);
  }
};
// Keys without identity, for searches: they sort before every record with the same key.
struct TransKey {
  uint32_t addr;
  uint16_t port;
};
struct UntransKey {
  uint32_t addr;
  uint16_t port;
};

struct ByTransId {
  using is_transparent = void;
  bool operator()(const napt_binding* a, const TransKey& k) const {
    return std::pair(a->trans_addr, a->trans_port) < std::pair(k.addr, k.port);
  }
  bool operator()(const TransKey& k, const napt_binding* a) const {
    return std::pair(k.addr, k.port) <= std::pair(a->trans_addr, a->trans_port);
  }
  bool operator()(const napt_binding* a, const napt_binding* b) const {
    if (a->trans_addr != b->trans_addr) return a->trans_addr < b->trans_addr;
    if (a->trans_port != b->trans_port) return a->trans_port < b->trans_port;
    return std::less<const napt_binding*>()(a, b);
  }
};
struct ByUntransId {
  using is_transparent = void;
  bool operator()(const napt_binding* a, const UntransKey& k) const {
    return std::pair(a->untrans_addr, a->untrans_port) < std::pair(k.addr, k.port);
  }
  bool operator()(const UntransKey& k, const napt_binding* a) const {
    return std::pair(k.addr, k.port) <= std::pair(a->untrans_addr, a->untrans_port);
  }
  bool operator()(const napt_binding* a, const napt_binding* b) const {
    if (a->untrans_addr != b->untrans_addr) return a->untrans_addr < b->untrans_addr;
    if (a->untrans_port != b->untrans_port) return a->untrans_port < b->untrans_port;
    if (a->trans_addr != b->trans_addr) return a->trans_addr < b->trans_addr;
    if (a->trans_port != b->trans_port) return a->trans_port < b->trans_port;
    return std::less<const napt_binding*>()(a, b);
  }
};

using XSet = std::set<napt_binding*, ByUntrans>;
using YSet = std::set<napt_binding*, ByTrans>;
using ASet = std::set<napt_binding*, ByTransId>;
using CSet = std::set<napt_binding*, ByUntransId>;

struct Table;

// The bindings of one endpoint (TCP, UDP) or ICMP host: by untranslated endpoint (X), by translated endpoint (Y)
// and the run heads of Y (Z).
struct Bindings {
  XSet x;
  YSet y;
  YSet z;
};

// A remote host. In the ICMP table it holds the ICMP bindings; in the TCP and UDP tables every binding and
// reservation towards it (A), and the reservations by translated (B) and by untranslated endpoint (C).
struct Host {
  Host(Table* t, uint32_t r) : table(t), remote(r) {}
  Table* table;
  uint32_t remote;
  Bindings icmp;
  ASet a;
  ASet b;
  CSet c;
};

// A remote endpoint of the TCP and UDP tables.
struct Endpoint {
  Endpoint(Table* t, uint32_t r, uint16_t p) : table(t), remote(r), port(p) {}
  Table* table;
  uint32_t remote;
  uint16_t port;
  Bindings bind;
  Host* host = nullptr;
};

// Records the owner word points at: the entry's first field says which kind it is.
enum class OwnerKind : uint8_t { IcmpHost, Endpoint, ResvHost };

struct Table {
  NaptState* state = nullptr;
  std::mutex mu;
  std::map<uint32_t, Host*> hosts;
  std::map<std::pair<uint32_t, uint16_t>, Endpoint*> endpoints;
};

template <typename T, typename... Args>
T* make_entry(Args&&... args) {
  void* mem = kapi::pool_alloc(sizeof(T), kEntryTag);
  return mem ? new (mem) T(std::forward<Args>(args)...) : nullptr;
}

template <typename T>
void free_entry(T* e) {
  if (!e) return;
  e->~T();
  kapi::pool_free(e);
}

}  // namespace

// The engine's three tables. `refs` counts the engine's own hold and every record entered, so that the tables
// outlive the last dynamic argument that still holds a binding when the engine stops.
struct NaptState {
  Table udp;
  Table tcp;
  Table icmp;
  std::atomic<uint64_t> refs{1};
  napt_params params;
};

namespace {

void state_hold(NaptState* st) { st->refs.fetch_add(1, std::memory_order_relaxed); }
void state_drop(NaptState* st) {
  if (st->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete st;
}

// The owner word carries the entry's address; its kind is kept in the low bits (entries are 16-byte aligned).
uint64_t owner_word(const void* entry, OwnerKind kind) { return reinterpret_cast<uintptr_t>(entry) | uint64_t(kind); }
template <typename T>
T* owner_of(const napt_binding* b) {
  return reinterpret_cast<T*>(uintptr_t(b->owner & ~uint64_t(0xF)));
}

// A key-only record for searches.
napt_binding key(uint32_t trans_addr, uint16_t trans_port) {
  napt_binding k;
  k.trans_addr = trans_addr;
  k.trans_port = trans_port;
  return k;
}

// The record before `b` in Y, or null.
napt_binding* predecessor(YSet& y, YSet::iterator it) { return it == y.begin() ? nullptr : *std::prev(it); }

bool follows(const napt_binding* prev, const napt_binding* b) {
  return prev && prev->trans_addr == b->trans_addr && uint16_t(prev->trans_port + 1) == b->trans_port &&
         prev->trans_port != 0xFFFF;
}

void set_head(Bindings& s, napt_binding* b, bool head) {
  if (head && !b->run_head) {
    b->run_head = 1;
    s.z.insert(b);
  } else if (!head && b->run_head) {
    s.z.erase(b);
    b->run_head = 0;
  }
}

// After `b` entered Y: it heads a run unless it follows its predecessor, and its successor stops heading one
// when it now follows `b`.
void runhead_add(Bindings& s, napt_binding* b) {
  auto it = s.y.find(b);
  set_head(s, b, !follows(predecessor(s.y, it), b));
  if (auto next = std::next(it); next != s.y.end()) set_head(s, *next, !follows(b, *next));
}

// Before `b` leaves Y: a successor that followed it heads its run now.
void runhead_remove(Bindings& s, napt_binding* b) {
  auto it = s.y.find(b);
  if (it != s.y.end()) {
    if (auto next = std::next(it); next != s.y.end() && !(*next)->run_head) set_head(s, *next, true);
  }
  set_head(s, b, false);
}

// A free port at address `a` from the candidate `c` through the run heads: the first gap after the run that
// holds `c`. False when the heads cannot tell (the caller then looks at the highest used port).
bool runhead_alloc(Bindings& s, uint32_t a, uint16_t c, uint16_t limit, uint16_t* port) {
  const napt_binding k = key(a, uint16_t(c + 1));
  auto r = s.z.lower_bound(const_cast<napt_binding*>(&k));
  if (r == s.z.end()) return false;
  const napt_binding* q = predecessor(s.y, s.y.find(*r));
  uint16_t take = c;
  if (q && q->trans_addr == a) {
    if (q->trans_port >= limit) return false;
    if (q->trans_port >= c) take = uint16_t(q->trans_port + 1);
  } else if (q && q->trans_addr > a) {
    return false;
  } else if (!q && (*r)->trans_addr == a && (*r)->trans_port == c) {
    return false;
  }
  if (take > limit) return false;
  *port = take;
  return true;
}

// The free port at `a` from `c` up to `limit` by the highest used one; false when the address is full.
bool highest_gap(Bindings& s, uint32_t a, uint16_t c, uint16_t limit, uint16_t* port) {
  const napt_binding k = key(a, limit);
  auto it = s.y.upper_bound(const_cast<napt_binding*>(&k));
  const napt_binding* h = it == s.y.begin() ? nullptr : *std::prev(it);
  if (!h || h->trans_addr != a || h->trans_port < c) {
    *port = c;
    return true;
  }
  if (h->trans_port < limit) {
    *port = uint16_t(h->trans_port + 1);
    return true;
  }
  return false;
}

// Enters `b` into the bindings of one endpoint or ICMP host; the translated address field holds the range's low
// end L, `high` its high end, the translated port the start port and the owner word the limit.
int alloc_in_entry(Bindings& s, uint32_t high, napt_binding* b) {
  const uint32_t low = b->trans_addr;
  const uint16_t limit = uint16_t(b->owner);
  const uint16_t start = b->trans_port;
  auto [xit, fresh] = s.x.insert(b);
  if (!fresh) {
    const napt_binding* e = *xit;
    b->trans_port = e->trans_port;
    b->trans_addr = e->trans_addr;
    return e->trans_addr >= low && e->trans_addr <= high ? kNaptExisting : kNaptForeign;
  }
  const uint32_t size = high - low + 1;
  const uint32_t sum = uint32_t(b->untrans_port) + b->untrans_addr;
  uint32_t a = size == 0 ? low + sum : low + sum % size;
  uint32_t advances = high - low < 255 ? high - low : 255;
  uint16_t port = 0;
  for (;;) {
    if (start <= limit &&
        ((start != limit && runhead_alloc(s, a, start, limit, &port)) || highest_gap(s, a, start, limit, &port)))
      break;
    if (advances == 0) {
      s.x.erase(xit);
      return kNaptNoPorts;
    }
    a = a == high ? low : a + 1;
    --advances;
  }
  b->trans_addr = a;
  b->trans_port = port;
  b->run_head = 0;
  s.y.insert(b);
  runhead_add(s, b);
  return kNaptEntered;
}

// The first port from `c` up to `limit` that no member of `set` from (a, c) on holds, comparing ports only. 1 or
// 0 when free (*port set), -1 when exhausted.
int host_free_port(const ASet& set, uint32_t a, uint16_t c, uint16_t limit, uint16_t* port) {
  for (auto it = set.lower_bound(TransKey{a, c}); it != set.end(); ++it) {
    const uint16_t p = (*it)->trans_port;
    if (c < p) {
      *port = c;
      return 1;
    }
    if (p < c) continue;
    if (c == limit) return -1;
    ++c;
  }
  *port = c;
  return 0;
}

void only_member(Bindings& s, napt_binding* b) {
  s.x.insert(b);
  s.y.insert(b);
  b->run_head = 1;
  s.z.insert(b);
}

void take_out(Bindings& s, napt_binding* b) {
  runhead_remove(s, b);
  s.x.erase(b);
  s.y.erase(b);
}

Table& table_of(NaptState* st, bool tcp) { return tcp ? st->tcp : st->udp; }

}  // namespace

bool napt_tables_init(FilterState& fs) {
  if (fs.napt) return true;
  auto* st = new (std::nothrow) NaptState;
  if (!st) return false;
  st->udp.state = st->tcp.state = st->icmp.state = st;
  fs.napt = st;
  return true;
}

void napt_tables_fini(FilterState& fs) {
  if (NaptState* st = std::exchange(fs.napt, nullptr)) state_drop(st);
}

NaptState* napt_state(FilterState& fs) { return fs.napt; }

napt_params& napt_class_params(NaptState* st) { return st->params; }

int napt_bind_icmp(NaptState* st, uint32_t high, uint32_t remote, napt_binding* b) {
  Table& t = st->icmp;
  Host* fresh = make_entry<Host>(&t, remote);
  if (!fresh) return kNaptNoMemory;
  b->run_head = 0;
  int result;
  {
    std::lock_guard lock(t.mu);
    auto [it, inserted] = t.hosts.try_emplace(remote, fresh);
    Host* h = it->second;
    if (inserted) {
      fresh = nullptr;
      only_member(h->icmp, b);
      result = kNaptEntered;
    } else {
      result = alloc_in_entry(h->icmp, high, b);
    }
    if (result == kNaptEntered) {
      b->owner = owner_word(h, OwnerKind::IcmpHost);
      state_hold(st);
    }
  }
  free_entry(fresh);
  return result;
}

int napt_bind_tcp_udp(NaptState* st, uint32_t high, uint32_t remote, uint16_t remote_port, bool tcp, napt_binding* b) {
  Table& t = table_of(st, tcp);
  Host* host = make_entry<Host>(&t, remote);
  Endpoint* ep = make_entry<Endpoint>(&t, remote, remote_port);
  if (!host || !ep) {
    free_entry(host);
    free_entry(ep);
    return kNaptNoMemory;
  }
  b->run_head = 0;
  const uint16_t limit = uint16_t(b->owner);
  int result = kNaptEntered;
  {
    std::lock_guard lock(t.mu);
    auto [eit, new_ep] = t.endpoints.try_emplace(std::pair(remote, remote_port), ep);
    Endpoint* e = eit->second;
    if (!new_ep) {
      result = alloc_in_entry(e->bind, high, b);
    } else {
      auto [hit, new_host] = t.hosts.try_emplace(remote, host);
      Host* h = hit->second;
      if (!new_host) {
        uint16_t port = 0;
        if (host_free_port(h->b, b->trans_addr, b->trans_port, limit, &port) < 0) {
          t.endpoints.erase(eit);
          result = kNaptNoPorts;
        } else {
          b->trans_port = port;
        }
      } else {
        host = nullptr;
      }
      if (result == kNaptEntered) {
        only_member(e->bind, b);
        e->host = h;
        ep = nullptr;
      }
    }
    if (result == kNaptEntered) {
      e->host->a.insert(b);
      b->owner = owner_word(e, OwnerKind::Endpoint);
      state_hold(st);
    }
  }
  free_entry(host);
  free_entry(ep);
  return result;
}

void napt_unbind_icmp(napt_binding* b) {
  Host* h = owner_of<Host>(b);
  Table& t = *h->table;
  NaptState* st = t.state;
  Host* gone = nullptr;
  {
    std::lock_guard lock(t.mu);
    take_out(h->icmp, b);
    if (h->icmp.y.empty()) {
      t.hosts.erase(h->remote);
      gone = h;
    }
  }
  free_entry(gone);
  state_drop(st);
}

void napt_unbind_tcp_udp(napt_binding* b) {
  Endpoint* e = owner_of<Endpoint>(b);
  Table& t = *e->table;
  NaptState* st = t.state;
  Endpoint* gone_ep = nullptr;
  Host* gone_host = nullptr;
  {
    std::lock_guard lock(t.mu);
    take_out(e->bind, b);
    Host* h = e->host;
    h->a.erase(b);
    if (e->bind.y.empty()) {
      t.endpoints.erase(std::pair(e->remote, e->port));
      gone_ep = e;
      if (h->a.empty()) {
        t.hosts.erase(h->remote);
        gone_host = h;
      }
    }
  }
  free_entry(gone_ep);
  free_entry(gone_host);
  state_drop(st);
}

int napt_reserve(NaptState* st, uint32_t remote, uint32_t table, napt_binding* r) {
  Table& t = table_of(st, table == kNaptTcp);
  Host* fresh = make_entry<Host>(&t, remote);
  if (!fresh) return kNaptNoMemory;
  r->run_head = 0;
  const uint16_t low = r->trans_port;
  uint16_t limit = uint16_t(r->owner);
  int result = kNaptEntered;
  {
    std::lock_guard lock(t.mu);
    auto [it, inserted] = t.hosts.try_emplace(remote, fresh);
    Host* h = it->second;
    if (inserted) {
      fresh = nullptr;
    } else {
      // Another reservation of the same untranslated endpoint at the same address shares its port.
      bool shared = false;
      for (auto c = h->c.lower_bound(UntransKey{r->untrans_addr, r->untrans_port});
           c != h->c.end() && (*c)->untrans_addr == r->untrans_addr && (*c)->untrans_port == r->untrans_port; ++c) {
        if ((*c)->trans_addr == r->trans_addr && (*c)->trans_port >= low && (*c)->trans_port <= limit) {
          r->trans_port = (*c)->trans_port;
          shared = true;
          break;
        }
      }
      if (!shared) {
        const uint32_t folded = uint32_t(r->untrans_port) + r->untrans_addr;
        uint16_t s = uint16_t((folded >> 16) + (folded & 0xFFFF));
        const uint16_t n = uint16_t(limit - low + 1);
        s = n != 0 ? uint16_t(low + s % n) : uint16_t(low + s);
        uint16_t port = 0;
        int free = host_free_port(h->a, r->trans_addr, s, limit, &port);
        if (free < 0 && s > low) {
          limit = uint16_t(s - 1);
          r->owner = (r->owner & ~uint64_t(0xFFFF)) | limit;
          free = host_free_port(h->a, r->trans_addr, low, limit, &port);
        }
        if (free < 0) {
          result = kNaptNoPorts;
        } else {
          r->trans_port = port;
        }
      }
    }
    if (result == kNaptEntered) {
      h->c.insert(r);
      h->a.insert(r);
      h->b.insert(r);
      r->owner = owner_word(h, OwnerKind::ResvHost);
      state_hold(st);
    }
  }
  free_entry(fresh);
  return result;
}

namespace {

// Takes a reservation out of its host; the host when it became empty (removed from its table).
Host* drop_reservation(Table& t, Host* h, napt_binding* r) {
  h->a.erase(r);
  h->b.erase(r);
  h->c.erase(r);
  if (!h->a.empty()) return nullptr;
  t.hosts.erase(h->remote);
  return h;
}

}  // namespace

void napt_release_reservation(napt_binding* r) {
  Host* h = owner_of<Host>(r);
  Table& t = *h->table;
  NaptState* st = t.state;
  Host* gone;
  {
    std::lock_guard lock(t.mu);
    gone = drop_reservation(t, h, r);
  }
  free_entry(gone);
  state_drop(st);
}

int napt_resolve_reservation(uint16_t remote_port, uint32_t, napt_binding* r, napt_binding* n) {
  Host* h = owner_of<Host>(r);
  Table& t = *h->table;
  NaptState* st = t.state;
  Endpoint* ep = make_entry<Endpoint>(&t, h->remote, remote_port);
  if (!ep) {
    napt_release_reservation(r);
    return kNaptNoMemory;
  }
  ep->host = h;
  n->untrans_addr = r->untrans_addr;
  n->untrans_port = r->untrans_port;
  n->trans_addr = r->trans_addr;
  n->trans_port = r->trans_port;
  n->run_head = 0;
  int result = kNaptEntered;
  Host* gone = nullptr;
  {
    std::lock_guard lock(t.mu);
    h->a.erase(r);
    h->b.erase(r);
    h->c.erase(r);
    auto [eit, fresh] = t.endpoints.try_emplace(std::pair(h->remote, remote_port), ep);
    Endpoint* e = eit->second;
    n->owner = owner_word(e, OwnerKind::Endpoint);
    if (fresh) {
      ep = nullptr;
      only_member(e->bind, n);
      h->a.insert(n);
    } else {
      auto [xit, inserted] = e->bind.x.insert(n);
      if (!inserted) {
        n->trans_addr = (*xit)->trans_addr;
        n->trans_port = (*xit)->trans_port;
        result = kNaptExisting;
      } else if (!e->bind.y.insert(n).second) {
        // The reserved port went to another binding of this endpoint meanwhile: nothing is entered.
        e->bind.x.erase(xit);
        result = kNaptNoPorts;
      } else {
        runhead_add(e->bind, n);
        h->a.insert(n);
      }
    }
    if (h->a.empty()) {
      t.hosts.erase(h->remote);
      gone = h;
    }
  }
  free_entry(ep);
  free_entry(gone);
  // The reservation's hold passes to the new binding, or goes.
  if (result != kNaptEntered) state_drop(st);
  return result;
}

napt_audit napt_tables_audit(NaptState* st) {
  napt_audit out;
  auto check_bindings = [&](Bindings& s) {
    if (s.x.size() != s.y.size()) ++out.faults;
    const napt_binding* prev = nullptr;
    size_t heads = 0;
    for (const napt_binding* b : s.y) {
      const bool head = !follows(prev, b);
      if (head != (b->run_head != 0)) ++out.faults;
      if (head) {
        ++heads;
        if (!s.z.count(const_cast<napt_binding*>(b))) ++out.faults;
      }
      if (!s.x.count(const_cast<napt_binding*>(b))) ++out.faults;
      prev = b;
    }
    if (heads != s.z.size()) ++out.faults;
    out.bindings += s.y.size();
  };
  {
    std::lock_guard lock(st->icmp.mu);
    for (auto& [remote, h] : st->icmp.hosts) {
      ++out.hosts;
      if (h->icmp.y.empty() || h->remote != remote) ++out.faults;
      check_bindings(h->icmp);
    }
  }
  for (Table* t : {&st->udp, &st->tcp}) {
    std::lock_guard lock(t->mu);
    uint64_t in_endpoints = 0;
    for (auto& [k, e] : t->endpoints) {
      ++out.endpoints;
      if (e->bind.y.empty() || !e->host || t->hosts.count(k.first) == 0 || t->hosts.at(k.first) != e->host)
        ++out.faults;
      check_bindings(e->bind);
      in_endpoints += e->bind.y.size();
      for (napt_binding* b : e->bind.y)
        if (!e->host->a.count(b)) ++out.faults;
    }
    uint64_t in_hosts = 0;
    for (auto& [remote, h] : t->hosts) {
      ++out.hosts;
      if (h->a.empty()) ++out.faults;
      if (h->b.size() != h->c.size()) ++out.faults;
      in_hosts += h->a.size() - h->b.size();
      out.reservations += h->b.size();
    }
    if (in_hosts != in_endpoints) ++out.faults;
  }
  // One hold per record entered, and the engine's own while the engine runs.
  if (st->refs.load() < out.bindings + out.reservations) ++out.faults;
  return out;
}

}  // namespace sievedrv_mod
