// The SA database's tables, records and lookups.
#include <sadb/sadb_tables.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {

int slot_of(uint8_t protocol) {
  switch (protocol) {
    case LPSADB_PROTO_AH:
      return 0;
    case LPSADB_PROTO_ESP:
      return 1;
    case LPSADB_PROTO_IPCOMP:
      return 2;
    default:
      return -1;
  }
}

const std::string kNoName;

}  // namespace

lpsadb_db& lpsadb_tables() {
  static lpsadb_db db;
  return db;
}

lpsadb_sa_pair::lpsadb_sa_pair() {
  rekey_ring.item = this;
  out_spi_ring.item = this;
}

lpsadb_sa_pair::~lpsadb_sa_pair() {
  lpsadb_ring_unlink(&rekey_ring);
  lpsadb_ring_unlink(&out_spi_ring);
  // The inbound SPI (or CPI) goes back to its allocator with the pair.
  switch (in.protocol) {
    case LPSADB_PROTO_AH:
      lpsadb_release_spi(0, in.spi);
      break;
    case LPSADB_PROTO_ESP:
      lpsadb_release_spi(1, in.spi);
      break;
    case LPSADB_PROTO_IPCOMP:
      lpsadb_release_spi(2, in.spi);
      break;
    default:
      break;
  }
}

lpsadb_bundle::lpsadb_bundle() {
  ipcomp_ring.item = this;
  owner_ring.item = this;
  lifetime_timer.bundle = this;
}

lpsadb_bundle::~lpsadb_bundle() {
  lpsadb_ring_unlink(&ipcomp_ring);
  lpsadb_ring_unlink(&owner_ring);
  delete ah;
  delete esp;
  if (ipcomp && ipcomp->bundle == this) delete ipcomp;
}

void lpsadb_lock_shared(lpsadb_shared_guard& guard) { guard = lpsadb_shared_guard(lpsadb_tables().lock); }
void lpsadb_lock_exclusive(lpsadb_exclusive_guard& guard) { guard = lpsadb_exclusive_guard(lpsadb_tables().lock); }

lpsadb_bundle* lpsadb_find_bundle(uint32_t id) {
  auto& db = lpsadb_tables();
  auto it = db.bundles.find(id);
  return it == db.bundles.end() ? nullptr : it->second.get();
}

void lpsadb_list_bundle_ids(std::vector<uint32_t>& out) {
  auto& db = lpsadb_tables();
  out.reserve(out.size() + db.bundles.size());
  for (const auto& [id, bundle] : db.bundles) out.push_back(id);
}

void lpsadb_list_filter_bundles(const lpsadb_filter_ref& ref, std::vector<uint32_t>& out) {
  auto& db = lpsadb_tables();
  for (auto it = db.by_filter.lower_bound({ref.filter_id, ref.second, 0}); it != db.by_filter.end(); ++it) {
    if (std::get<0>(*it) != ref.filter_id || std::get<1>(*it) != ref.second) break;
    out.push_back(std::get<2>(*it));
  }
}

lpsadb_sa_pair* lpsadb_find_in_sa_pair(uint8_t protocol, uint32_t spi) {
  const int s = slot_of(protocol);
  if (s < 0) return nullptr;
  auto& map = lpsadb_tables().in_index[s];
  auto it = map.find(spi);
  return it == map.end() ? nullptr : it->second;
}

lpsadb_sa_pair* lpsadb_find_out_sa_pair(uint8_t protocol, uint32_t spi, const lpsadb_endpoint& remote,
                                        uint64_t owner_saref) {
  const int s = slot_of(protocol);
  if (s < 0) return nullptr;
  auto& map = lpsadb_tables().out_index[s];
  auto it = map.find(spi);
  if (it == map.end()) return nullptr;
  auto* start = &it->second->out_spi_ring;
  auto* node = start;
  // Plain ESP and AH carry no ports: a peer known only by its address (port 0) is the owner's peer at any IKE port.
  lpsadb_sa_pair* by_address = nullptr;
  do {
    const lpsadb_sa_pair* pair = node->item;
    const lpsadb_owner* owner = pair->bundle ? pair->bundle->owner : nullptr;
    // Peers behind one NAT share an address and may pick the same SPI: an IKE SA reaches its own Child SAs only.
    if (owner && owner_saref != 0 && owner->saref != owner_saref) owner = nullptr;
    if (owner && owner->remote == remote) return node->item;
    if (owner && remote.port == 0 && !by_address && owner->remote.address == remote.address &&
        owner->remote.protocol == remote.protocol)
      by_address = node->item;
    node = node->next;
  } while (node && node != start);
  return by_address;
}

void lpsadb_index_sa_pair(lpsadb_sa_pair* pair) {
  const int s = slot_of(pair->in.protocol);
  if (s < 0) return;
  auto& db = lpsadb_tables();
  db.in_index[s].emplace(pair->in.spi, pair);
  auto [it, inserted] = db.out_index[s].emplace(pair->out.spi, pair);
  if (!inserted) {
    // A pair that is indexed already, or already in the ring of the indexed one, is counted already.
    if (it->second == pair) return;
    auto* head = &it->second->out_spi_ring;
    for (auto* n = head->next; n && n != head; n = n->next)
      if (n == &pair->out_spi_ring) return;
    lpsadb_ring_join(head, &pair->out_spi_ring);
  }
  if (s == 0)
    ++db.stats.ah_pairs;
  else if (s == 1)
    ++db.stats.esp_pairs;
  else
    ++db.stats.ipcomp_pairs;
}

lpsadb_owner* lpsadb_find_owner(uint64_t saref) {
  auto& db = lpsadb_tables();
  auto it = db.owners.find(saref);
  return it == db.owners.end() ? nullptr : it->second.get();
}

lpsadb_owner* lpsadb_bundle_owner(const lpsadb_bundle* bundle) { return bundle ? bundle->owner : nullptr; }

idref lpsadb_filter_ref_to_idref(const lpsadb_filter_ref& ref) {
  static_assert(sizeof(idref) == sizeof(lpsadb_filter_ref));
  idref out;
  std::memcpy(static_cast<void*>(&out), &ref, sizeof out);
  return out;
}

lpsadb_filter_ref lpsadb_filter_ref_from_idref(const idref& owner) {
  lpsadb_filter_ref out;
  std::memcpy(static_cast<void*>(&out), &owner, sizeof out);
  return out;
}

const std::string& lpsadb_bundle_owner_name(const lpsadb_bundle* bundle) {
  const lpsadb_owner* owner = lpsadb_bundle_owner(bundle);
  return owner ? owner->identity_text : kNoName;
}

uint32_t lpsadb_next_bundle_id() {
  auto& db = lpsadb_tables();
  uint32_t next = db.last_bundle_id;
  // A wrapped counter must not hand out the id of a bundle that still lives or whose IPcomp pair was handed over:
  // its SA indexes are still in the engine.
  for (uint32_t tries = 0; tries < LPSADB_BUNDLE_ID_MASK; ++tries) {
    ++next;
    if ((next & LPSADB_BUNDLE_ID_MASK) == 0) next = 1;
    if (db.bundles.count(next) || db.ipcomp_handover.count(next)) continue;
    db.last_bundle_id = next;
    return next;
  }
  return 0;
}

namespace {

void mark_and_collect(lpsadb_sa_pair* pair, std::vector<uint32_t>& out) {
  pair->in_dead = pair->out_dead = 1;
  if (pair->in.sa_index) out.push_back(pair->in.sa_index);
  if (pair->out.sa_index) out.push_back(pair->out.sa_index);
}

}  // namespace

bool lpsadb_collect_saref_pairs(uint64_t saref, uint32_t reason, std::vector<uint32_t>& out) {
  lpsadb_owner* owner = lpsadb_find_owner(saref);
  if (!owner) return false;
  out.reserve(out.size() + 2 * owner->bundle_count);
  lpsadb_for_each_owner_bundle(owner, [&](lpsadb_bundle* b) {
    if (b->ah) mark_and_collect(b->ah, out);
    if (b->esp) mark_and_collect(b->esp, out);
    if (b->ipcomp && b->ipcomp->in.sa_index) mark_and_collect(b->ipcomp, out);
    b->delete_reason = reason;
  });
  return true;
}

void lpsadb_collect_live_sas(lpsadb_sa_pair* pair, bool mark_dead, std::vector<uint32_t>& out) {
  if (!pair) return;
  if (!pair->in_dead && pair->in.sa_index) {
    if (mark_dead) pair->in_dead = 1;
    out.push_back(pair->in.sa_index);
  }
  lpsadb_collect_live_out_sa(pair, mark_dead, out);
}

void lpsadb_collect_live_out_sa(lpsadb_sa_pair* pair, bool mark_dead, std::vector<uint32_t>& out) {
  if (!pair || pair->out_dead || pair->out.sa_index == 0) return;
  if (mark_dead) pair->out_dead = 1;
  out.push_back(pair->out.sa_index);
}

bool lpsadb_saref_has_live_sa(uint64_t saref) {
  lpsadb_owner* owner = lpsadb_find_owner(saref);
  if (!owner) return false;
  bool live = false;
  auto alive = [](const lpsadb_sa_pair* p) {
    return p && ((!p->in_dead && p->in.sa_index) || (!p->out_dead && p->out.sa_index));
  };
  lpsadb_for_each_owner_bundle(
      owner, [&](lpsadb_bundle* b) { live = live || alive(b->esp) || alive(b->ah) || alive(b->ipcomp); });
  return live;
}

void lpsadb_mark_all_dead() {
  for (auto& [id, b] : lpsadb_tables().bundles)
    for (lpsadb_sa_pair* p : {b->ah, b->esp, b->ipcomp})
      if (p) p->in_dead = p->out_dead = 1;
}

lpsadb_bundle* lpsadb_insert_bundle(std::unique_ptr<lpsadb_bundle> bundle, const lpsadb_owner& owner) {
  auto& db = lpsadb_tables();
  if (!bundle || bundle->id == 0 || db.bundles.count(bundle->id)) return nullptr;
  auto& slot = db.owners[owner.saref];
  if (!slot) {
    slot = std::make_unique<lpsadb_owner>();
    slot->saref = owner.saref;
    slot->identity_value = owner.identity_value;
    slot->remote = owner.remote;
    slot->identity_text = owner.identity_text;
  }
  lpsadb_bundle* b = bundle.get();
  b->owner = slot.get();
  if (slot->bundles)
    lpsadb_ring_join(slot->bundles->prev ? slot->bundles->prev : slot->bundles, &b->owner_ring);
  else
    slot->bundles = &b->owner_ring;
  ++slot->bundle_count;
  if (b->filter.second) db.by_filter.emplace(b->filter.filter_id, b->filter.second, b->id);
  db.bundles.emplace(b->id, std::move(bundle));
  ++db.stats.bundles_now;
  ++db.stats.bundles_created;
  return b;
}

void lpsadb_clear_tables() {
  auto& db = lpsadb_tables();
  for (auto& m : db.in_index) m.clear();
  for (auto& m : db.out_index) m.clear();
  db.by_filter.clear();
  db.ipcomp_handover.clear();
  // Bundles that share an IPcomp pair with its owning bundle must go before it.
  std::vector<std::unique_ptr<lpsadb_bundle>> owners_last;
  for (auto& [id, b] : db.bundles) {
    if (b->ipcomp && b->ipcomp->bundle == b.get())
      owners_last.push_back(std::move(b));
    else
      b.reset();
  }
  owners_last.clear();
  db.bundles.clear();
  db.owners.clear();
  db.stats.ah_pairs = db.stats.esp_pairs = db.stats.ipcomp_pairs = db.stats.bundles_now = 0;
}

void lpsadb_set_reload_in_progress() {
  auto& db = lpsadb_tables();
  std::unique_lock lock(db.reload_lock);
  db.reload_in_progress = 1;
}

void lpsadb_clear_reload_in_progress() {
  auto& db = lpsadb_tables();
  std::unique_lock lock(db.reload_lock);
  db.reload_in_progress = 0;
}

bool lpsadb_reload_in_progress() {
  auto& db = lpsadb_tables();
  std::shared_lock lock(db.reload_lock);
  return db.reload_in_progress != 0;
}
