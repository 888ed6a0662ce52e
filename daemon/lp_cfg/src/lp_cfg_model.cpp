// The policy model: tables, algorithm table, indexes, range sets and the installed policy's lock.
#include <lp_cfg/model.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace LPCFG {

// ---- algorithm table ----

bool alg_by_name_less::operator()(const alg_t* a, const alg_t* b) const {
  if (a->location != b->location) return a->location < b->location;
  if (a->kind != b->kind) return a->kind < b->kind;
  return a->name < b->name;
}

bool alg_by_id_less::operator()(const alg_t* a, const alg_t* b) const {
  if (a->location != b->location) return a->location < b->location;
  if (a->kind != b->kind) return a->kind < b->kind;
  return (a->algId & ~0xFFu) < (b->algId & ~0xFFu);
}

alg_table_t::~alg_table_t() {
  byId.clear();
  for (alg_t* a : byName) delete a;
}

alg_t* alg_table_add(alg_table_t& table, const std::string& name, uint32_t kind, uint32_t location) {
  auto* entry = new alg_t;
  entry->name = name;
  entry->kind = kind;
  entry->location = location;
  std::pair<std::set<alg_t*, alg_by_name_less>::iterator, bool> r;
  try {
    r = table.byName.insert(entry);
  } catch (...) {
    delete entry;
    throw;
  }
  if (!r.second) {
    delete entry;
    return *r.first;
  }
  if (name == "NONE") {
    entry->algId = 0;
    entry->available = 1;
  }
  return entry;
}

void alg_table_derive_prf_mac(alg_table_t& table, const std::vector<alg_t*>& hashes, std::vector<alg_t*>& prf,
                              std::vector<alg_t*>& integrity) {
  for (alg_t* hash : hashes) {
    const size_t before = table.byName.size();
    alg_t* kdf = alg_table_add(table, hash->name + "(KDF)", 2, 0);
    if (table.byName.size() != before) kdf->source = hash;
    const size_t middle = table.byName.size();
    alg_t* mac = alg_table_add(table, hash->name + "(MAC)", 3, 0);
    if (table.byName.size() != middle) mac->source = hash;
    prf.push_back(kdf);
    integrity.push_back(mac);
  }
}

void alg_table_rebuild_ids(alg_table_t& table) {
  table.byId.clear();
  for (alg_t* a : table.byName) a->sameIdPrev = a->sameIdNext = a;
  for (alg_t* a : table.byName) {
    // "NONE" and the unresolved entries have no id to be found by.
    if (a->algId == 0) continue;
    auto r = table.byId.insert(a);
    if (!r.second) {
      // Join the ring headed by the set member.
      alg_t* head = *r.first;
      alg_t* tail = head->sameIdPrev;
      tail->sameIdNext = a;
      a->sameIdPrev = tail;
      a->sameIdNext = head;
      head->sameIdPrev = a;
    }
  }
}

alg_t* lsp_algorithms_find(const alg_table_t& table, uint32_t algId, uint32_t kind, uint32_t location) {
  alg_t key;
  key.algId = algId;
  key.kind = kind;
  key.location = location;
  auto it = table.byId.find(&key);
  return it == table.byId.end() ? nullptr : *it;
}

namespace {

uint32_t keyLength(uint32_t algId) {
  const uint32_t low = algId & 0xFF;
  return (low & 0x80) ? (low & 0x7F) * 32 : low;
}

}  // namespace

alg_t* alg_table_find_available(const alg_table_t& table, uint32_t algId, uint32_t kind, uint32_t location) {
  alg_t key;
  key.kind = kind;
  key.location = location;
  for (auto it = table.byName.lower_bound(&key); it != table.byName.end(); ++it) {
    const alg_t* a = *it;
    if (a->location != location || a->kind != kind) break;
    if (!a->available) continue;
    if (((a->algId >> 8) & 0xFFFF) != ((algId >> 8) & 0xFFFF) || ((a->algId >> 24) & 0x1F) != ((algId >> 24) & 0x1F))
      continue;
    if (keyLength(a->algId) != 0 && keyLength(a->algId) != keyLength(algId)) continue;
    return *it;
  }
  return nullptr;
}

// ---- identities and peers ----

bool ident_key_t::operator<(const ident_key_t& o) const {
  if (type != o.type) return type < o.type;
  if (length != o.length) return length < o.length;
  if (length == 0) return false;
  return std::memcmp(bytes, o.bytes, static_cast<size_t>(length)) < 0;
}

void ident_map_add(ident_map_t& m, const ident_key_t* identity, const ident_ref_t& ref) {
  if (!identity) {
    ident_ref_t r = ref;
    r.userSpecific = 1;
    m.defaults.push_back(r);
    return;
  }
  m.map[*identity].push_back(ref);
}

const std::vector<ident_ref_t>* ident_map_find(const ident_map_t& m, const ident_key_t& key) {
  auto it = m.map.find(key);
  if (it != m.map.end()) return &it->second;
  if (key.length != 0) {
    const ident_key_t anyValue{key.type, nullptr, 0};
    it = m.map.find(anyValue);
    if (it != m.map.end()) return &it->second;
  }
  return m.defaults.empty() ? nullptr : &m.defaults;
}

void peer_map_add(peer_map_t& m, uint32_t address, rule_isakmp_t* rule) {
  if (address != 0) m[address].push_back(rule);
}

// ---- policy ----

lsp_t::lsp_t() = default;

lsp_t::~lsp_t() {
  lsp_reset(*this);
  for (cfg_filter_t* f : inactiveFilters) delete f;
}

void lsp_t::addGeneric(LSPGenericBase* g) {
  g->next = generics;
  generics = g;
  ++genericsCount;
}

void lsp_reset(lsp_t& lsp) {
  lsp.peers.clear();
  lsp.identities.clear();
  lsp.transforms.clear();
  lsp.filters_.clear();
  lsp.ipsec.clear();
  lsp.isakmp.clear();
  lsp.header_ = header_t{};
  lsp.interfaceAliases_.clear();
  lsp.httpFilters_.clear();
  lsp.ppks.clear();
  lsp.certRequestDefault = 0;
  while (LSPGenericBase* g = lsp.generics) {
    lsp.generics = g->next;
    delete g;
  }
  lsp.genericsCount = 0;
}

lsp_lock_t::lsp_lock_t() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

lsp_lock_t::~lsp_lock_t() { pthread_rwlock_destroy(&rw_); }
void lsp_lock_t::lock() { pthread_rwlock_wrlock(&rw_); }
bool lsp_lock_t::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void lsp_lock_t::unlock() { pthread_rwlock_unlock(&rw_); }
void lsp_lock_t::lock_shared() { pthread_rwlock_rdlock(&rw_); }
bool lsp_lock_t::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void lsp_lock_t::unlock_shared() { pthread_rwlock_unlock(&rw_); }

lsp_lock_t& lsp_installed_lock() {
  static lsp_lock_t lock;
  return lock;
}

lsp_t& lsp_installed() {
  static lsp_t installed;
  return installed;
}

void lsp_seed_ids(lsp_t& fresh) {
  std::shared_lock<lsp_lock_t> guard(lsp_installed_lock());
  const lsp_t& cur = lsp_installed();
  fresh.isakmp.firstId = fresh.isakmp.nextId = cur.isakmp.nextId;
  fresh.ipsec.firstId = fresh.ipsec.nextId = cur.ipsec.nextId;
  fresh.filters_.firstId = fresh.filters_.nextId = cur.filters_.nextId;
}

uint32_t lpcfg_interface_alias_index(lsp_t& lsp, const std::string& name) {
  auto& v = lsp.interfaceAliases_;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == name) return static_cast<uint32_t>(i);
  v.push_back(name);
  return static_cast<uint32_t>(v.size() - 1);
}

}  // namespace LPCFG

// ---- range sets ----

void netrange_set_insert(NetRangeSet& set, const NetRange& r) {
  auto e = std::find_if(set.begin(), set.end(), [&](const NetRange& x) { return x.max_addr >= r.min_addr; });
  if (e == set.end()) {
    set.push_back(r);
    return;
  }
  auto f = e;
  while (f != set.end() && f->min_addr <= r.max_addr) ++f;
  if (f == e) {
    set.insert(e, r);
    return;
  }
  e->min_addr = std::min(e->min_addr, r.min_addr);
  e->max_addr = std::max(r.max_addr, std::prev(f)->max_addr);
  set.erase(std::next(e), f);
}

bool netrange_set_is_full(const NetRangeSet& set) {
  return set.size() == 1 && set[0].min_addr == 0 && set[0].max_addr == 0xFFFFFFFFu;
}
