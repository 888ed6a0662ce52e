/*
 * Turns the daemon's interface list into an id for every adapter, found by name, and a sorted
 * address table for the engine and the workers. A new list is parsed and its table built
 * completely before anything is published; then the workers switch pointers, the shared state
 * follows under `lock`, the old memory is freed and the adapters' ids are recomputed. `lock`
 * covers the list and the engine's table pointer, `adapters_mu` the adapters; where both are held,
 * `adapters_mu` is taken first. Workers read their table without a lock, so it may be freed only
 * after wrk_call_all has moved them off it.
 */
#include "pcap/niid.h"

#include <iterator>
#include <kdev/frame.h>
#include <kernel/kapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "core/drv.h"
#include "core/interfaces.h"

namespace sievedrv_mod {

// One allocation holds the record, its address array and the NUL-terminated name, in that order,
// so a single pool_free releases all three; `addrs` and `name` are never freed on their own.
struct NiidIface {
  NiidIface* next;
  uint32_t addr_count;
  uint32_t* addrs;  // as received: first octet in the most significant byte
  char* name;
};

namespace {

constexpr uint32_t kNiidSite = 168;

// The caller holds adapters_mu, shared or exclusive, for as long as it uses the result: adding or
// erasing an adapter can move the elements.
const Adapter* adapter_locked(const NiidState& ns, uint32_t ifindex) {
  for (const Adapter& ad : ns.adapters)
    if (ad.ifindex == ifindex) return &ad;
  return nullptr;
}

void free_list(NiidIface* list) {
  while (list) {
    NiidIface* next = list->next;
    kapi::pool_free(list);
    list = next;
  }
}

void set_worker_table(proc_ctx* ctx, void* arg) { ctx->niid_table = arg; }

void free_table(NiidTable* t) {
  if (!t) return;
  if (t->entries) kapi::pool_free(t->entries);
  kapi::pool_free(t);
}

// Needs entries sorted by ascending `addr` without duplicates, and `addr` in the same byte order
// as theirs. Up to three entries are scanned; above that the half-open range [lo, hi) is halved
// until it is empty. A null or empty table finds nothing.
const NiidEntry* lookup(const NiidTable* t, uint32_t addr) {
  if (!t || t->count == 0) return nullptr;
  const NiidEntry* e = t->entries;
  if (t->count <= 3) {
    for (uint32_t i = 0; i < t->count; ++i)
      if (e[i].addr == addr) return &e[i];
    return nullptr;
  }
  uint32_t lo = 0, hi = t->count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (e[mid].addr == addr) return &e[mid];
    if (e[mid].addr < addr)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

// The caller holds `lock`. Without a list not_pass_all alone decides. With one, the id carries the
// name's position: the third interface gives 0x01000002. A name missing from the list still counts
// as processed, with id 0x0100FFFF.
uint32_t id_by_name_locked(const NiidState& ns, const std::string& name) {
  if (!ns.have_list) return ns.not_pass_all ? kNiidProcessed : kNiidNotProcessed;
  uint32_t pos = 0;
  for (NiidIface* i = ns.list; i; i = i->next, ++pos)
    if (name == i->name) return kNiidProcessed | (pos & 0xFFFF);
  return kNiidProcessed | kNiidUnknownIndex;
}

uint32_t byteswap(uint32_t v) { return __builtin_bswap32(v); }

constexpr WrapMethod k_niid[] = {
    {"niid_update_wrapper", 0, niid_update_wrapper},
};
constexpr WrapInterface kNiidInterface = {"niid", uint32_t(std::size(k_niid)), k_niid};

}  // namespace

bool viz_niid_init(WrapState& ws, NiidState& ns, bool not_pass_all) {
  niid_reset(ns, not_pass_all);
  return wrap_register_interface(ws, &kNiidInterface, &ns);
}

void niid_reset(NiidState& ns, bool not_pass_all) {
  // The workers move to the empty table first, so none still reads the table freed at the end.
  wrk_call_all(*ns.workers, set_worker_table, &ns.empty);
  NiidIface* old_list;
  NiidTable* old_table;
  {
    std::lock_guard guard(ns.lock);
    old_list = ns.list;
    old_table = ns.table;
    ns.list = nullptr;
    ns.have_list = false;
    ns.table = nullptr;
    ns.not_pass_all = not_pass_all;
  }
  // Takes `lock` itself, so it must run after the guard above is gone. With no list left, each
  // adapter falls back to the not_pass_all default.
  niid_refresh_adapters(ns);
  free_list(old_list);
  free_table(old_table);
}

void niid_free(NiidState& ns) {
  niid_reset(ns, false);
  // Taken only now because niid_reset locks adapters_mu itself while it refreshes the ids.
  std::lock_guard guard(ns.adapters_mu);
  ns.adapters.clear();
}

bool niid_update(NiidState& ns, const uint8_t* p, uint64_t length) {
  // Parse into a new list, checking every count against the bytes left before anything is allocated.
  NiidIface* head = nullptr;
  // Appending at the tail keeps the daemon's order, which matters because a record's position
  // becomes its interface index.
  NiidIface** tail = &head;
  uint64_t total_addrs = 0;
  auto fail = [&] {
    free_list(head);
    return false;
  };
  if (length < 4) return false;
  const uint32_t n = kdev::get_u32(p);
  uint64_t off = 4;
  // Every record takes at least 8 bytes.
  if (uint64_t(n) * 8 > length - off) return false;
  for (uint32_t k = 0; k < n; ++k) {
    // `off` never passes `length`, so the subtraction cannot wrap, and counts are widened to 64
    // bits before they are multiplied, so a huge count fails the check instead of overflowing.
    if (length - off < 4) return fail();
    const uint32_t a = kdev::get_u32(p + off);
    off += 4;
    if (uint64_t(a) * 4 > length - off) return fail();
    const uint8_t* addrs = p + off;
    off += uint64_t(a) * 4;
    if (length - off < 4) return fail();
    const uint32_t l = kdev::get_u32(p + off);
    off += 4;
    if (l > length - off) return fail();
    const uint8_t* name = p + off;
    off += l;
    const size_t size = sizeof(NiidIface) + size_t(a) * 4 + size_t(l) + 1;
    auto* rec = static_cast<NiidIface*>(drv_alloc_tagged(size, kNiidSite));
    if (!rec) return fail();
    rec->next = nullptr;
    rec->addr_count = a;
    rec->addrs = reinterpret_cast<uint32_t*>(rec + 1);
    for (uint32_t i = 0; i < a; ++i) rec->addrs[i] = kdev::get_u32(addrs + 4 * i);
    rec->name = reinterpret_cast<char*>(rec->addrs + a);
    std::memcpy(rec->name, name, l);
    rec->name[l] = 0;
    *tail = rec;
    tail = &rec->next;
    total_addrs += a;
  }
  // Trailing bytes refuse the whole payload. A payload of just a zero count is valid: it installs
  // an empty list, and every adapter name then gets the unknown index.
  if (off != length) return fail();

  NiidTable* fresh = static_cast<NiidTable*>(drv_alloc_tagged(sizeof(NiidTable), kNiidSite));
  if (!fresh) return fail();
  *fresh = NiidTable{};
  if (total_addrs) {
    fresh->entries = static_cast<NiidEntry*>(drv_alloc_tagged(size_t(total_addrs) * sizeof(NiidEntry), kNiidSite));
    if (!fresh->entries) {
      kapi::pool_free(fresh);
      return fail();
    }
    fresh->allocated = uint32_t(total_addrs);
    NiidEntry* const begin = fresh->entries;
    NiidEntry* end = begin;
    uint32_t pos = 0;
    for (NiidIface* i = head; i; i = i->next, ++pos)
      for (uint32_t k = 0; k < i->addr_count; ++k)
        *end++ = NiidEntry{byteswap(i->addrs[k]), pos, reinterpret_cast<uintptr_t>(i)};
    // Stable, so among equal addresses the list's order stays and the first interface keeps the address.
    std::stable_sort(begin, end, [](const NiidEntry& a, const NiidEntry& b) { return a.addr < b.addr; });
    // Drops all but the first of each run of equal addresses, so `count` can end up below
    // `allocated`.
    end = std::unique(begin, end, [](const NiidEntry& a, const NiidEntry& b) { return a.addr == b.addr; });
    fresh->count = uint32_t(end - begin);
  }
  // The workers switch first; the old table goes only after every worker stopped reading it.
  wrk_call_all(*ns.workers, set_worker_table, fresh);
  NiidIface* old_list;
  NiidTable* old_table;
  {
    std::lock_guard guard(ns.lock);
    old_list = ns.list;
    old_table = ns.table;
    ns.list = head;
    ns.have_list = true;
    ns.table = fresh;
  }
  free_list(old_list);
  free_table(old_table);
  niid_refresh_adapters(ns);
  return true;
}

int niid_update_wrapper(void* ctx, WrapChannel*, uint8_t* buffer, uint32_t, uint64_t total) {
  // The payload follows a 12-byte call header. `total` is checked against 12 first so that the
  // subtraction cannot wrap.
  const uint32_t length = wrap_payload_length(buffer);
  if (total < 12 || length > total - 12) return 0;
  return niid_update(*static_cast<NiidState*>(ctx), buffer + 12, length) ? 1 : 0;
}

uint32_t niid_id_by_name(NiidState& ns, const std::string& name) {
  std::lock_guard guard(ns.lock);
  return id_by_name_locked(ns, name);
}

// Uses the engine's own table under `lock`. The address of no listed interface gives
// kNiidNotProcessed, also when there is no table yet.
uint32_t niid_id_by_key(NiidState& ns, uint32_t addr_net) {
  std::lock_guard guard(ns.lock);
  const NiidEntry* e = lookup(ns.table, addr_net);
  return e ? kNiidProcessed | (e->index & 0xFFFF) : kNiidNotProcessed;
}

// Takes no lock: it reads the pointer that wrk_call_all last set for this worker, so it has to run
// on the worker that owns `ctx`.
bool niid_is_local(proc_ctx* ctx, uint32_t addr_net) {
  return ctx && lookup(static_cast<const NiidTable*>(ctx->niid_table), addr_net) != nullptr;
}

void niid_refresh_adapters(NiidState& ns) {
  std::lock_guard a(ns.adapters_mu);
  std::lock_guard guard(ns.lock);
  for (auto& ad : ns.adapters) ad.niid = id_by_name_locked(ns, ad.name);
}

// The id is looked up before adapters_mu is taken, so the two locks are never nested in the
// reverse of the order niid_refresh_adapters uses. An adapter with a known ifindex is replaced,
// otherwise it is appended.
void niid_adapter_set(NiidState& ns, const Adapter& adapter) {
  Adapter copy = adapter;
  {
    std::lock_guard guard(ns.lock);
    copy.niid = id_by_name_locked(ns, copy.name);
  }
  std::lock_guard a(ns.adapters_mu);
  for (auto& ad : ns.adapters) {
    if (ad.ifindex == copy.ifindex) {
      ad = copy;
      return;
    }
  }
  ns.adapters.push_back(copy);
}

void niid_adapter_remove(NiidState& ns, uint32_t ifindex) {
  std::lock_guard a(ns.adapters_mu);
  std::erase_if(ns.adapters, [ifindex](const Adapter& ad) { return ad.ifindex == ifindex; });
}

bool niid_adapter_by_index(NiidState& ns, uint32_t ifindex, Adapter* out) {
  std::shared_lock a(ns.adapters_mu);
  const Adapter* ad = adapter_locked(ns, ifindex);
  if (ad) *out = *ad;
  return ad != nullptr;
}

bool niid_adapter_id(NiidState& ns, uint32_t ifindex, uint32_t* niid) {
  std::shared_lock a(ns.adapters_mu);
  const Adapter* ad = adapter_locked(ns, ifindex);
  if (ad) *niid = ad->niid;
  return ad != nullptr;
}

bool niid_adapter_mtu(NiidState& ns, uint32_t ifindex, uint32_t* mtu) {
  std::shared_lock a(ns.adapters_mu);
  const Adapter* ad = adapter_locked(ns, ifindex);
  if (ad) *mtu = ad->mtu;
  return ad != nullptr;
}

// Goes from address to id through the table, then from id to adapter. A top byte other than 1
// means the address is not local. False also results when the daemon lists the interface but no
// followed adapter carries its id.
bool niid_adapter_by_addr(NiidState& ns, uint32_t addr_net, Adapter* out) {
  const uint32_t id = niid_id_by_key(ns, addr_net);
  if ((id >> 24) != 1) return false;
  std::shared_lock a(ns.adapters_mu);
  for (auto& ad : ns.adapters) {
    if (ad.niid == id) {
      *out = ad;
      return true;
    }
  }
  return false;
}

std::vector<Adapter> niid_adapters(NiidState& ns) {
  std::shared_lock a(ns.adapters_mu);
  return ns.adapters;
}

}  // namespace sievedrv_mod
