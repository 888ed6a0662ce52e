// The packet engine's SA removal reports: any index and counters, for bundles that exist or not, shared IPcomp
// pairs, repeated and out-of-order reports. The tables must stay consistent and every bundle must go once all its
// SAs are reported.
#include <sadb/sadb_events.h>
#include <sadb/sadb_reports.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

lpsadb_sa_pair* add_pair(lpsadb_bundle& b, uint32_t slot, uint32_t spi) {
  auto* p = new lpsadb_sa_pair;
  p->bundle = &b;
  p->pair_id = lpsadb_pair_id(b.id, slot);
  p->in.protocol = p->out.protocol = slot == 1 ? LPSADB_PROTO_AH : slot == 2 ? LPSADB_PROTO_ESP : LPSADB_PROTO_IPCOMP;
  p->in.sa_index = lpsadb_sa_index(p->pair_id, 0);
  p->out.sa_index = lpsadb_sa_index(p->pair_id, 1);
  p->in.spi = spi;
  p->out.spi = spi ^ 0x100;
  (slot == 1 ? b.ah : slot == 2 ? b.esp : b.ipcomp) = p;
  return p;
}

void report(uint32_t index, const uint8_t* counters, size_t n) {
  uint8_t r[88] = {};
  const uint32_t type = index & 1;
  std::memcpy(r, &type, 4);
  std::memcpy(r + 4, &index, 4);
  std::memcpy(r + 8, counters, n < 80 ? n : 80);
  lp_sadb_delete_sa_pair(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  {
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    lpsadb_clear_tables();
    lpsadb_tables().released = 0;
  }
  // Byte 0: the bundles' slot masks, two bits of sharing; byte 1: the number of bundles.
  const uint32_t count = 1 + data[1] % 6;
  std::vector<uint32_t> indexes;
  lpsadb_bundle* ipcomp_owner = nullptr;
  for (uint32_t id = 1; id <= count; ++id) {
    auto b = std::make_unique<lpsadb_bundle>();
    b->id = id;
    const uint32_t slots = ((data[0] >> (id % 4)) & 7) | 2;
    for (uint32_t s = 1; s <= 3; ++s)
      if (slots & (1u << (s - 1))) {
        if (s == 3 && ipcomp_owner && (data[0] & 0x80)) {
          b->ipcomp = ipcomp_owner->ipcomp;
          continue;
        }
        add_pair(*b, s, id * 16 + s);
      }
    lpsadb_owner o;
    o.saref = 1 + id % 2;
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    lpsadb_bundle* raw = lpsadb_insert_bundle(std::move(b), o);
    if (!raw) return 0;
    for (lpsadb_sa_pair* p : {raw->ah, raw->esp, raw->ipcomp})
      if (p && p->bundle == raw) {
        lpsadb_index_sa_pair(p);
        indexes.insert(indexes.end(), {p->in.sa_index, p->out.sa_index});
      }
    if (raw->ipcomp && raw->ipcomp->bundle != raw) lpsadb_ring_join(&ipcomp_owner->ipcomp_ring, &raw->ipcomp_ring);
    if (raw->ipcomp && raw->ipcomp->bundle == raw && !ipcomp_owner) ipcomp_owner = raw;
  }
  // Then 5-byte steps: a selector byte (a known index by number, or a raw index) and four bytes.
  for (size_t at = 2; at + 5 <= size; at += 5) {
    uint32_t raw;
    std::memcpy(&raw, data + at + 1, 4);
    const uint32_t index = (data[at] & 1) ? raw : indexes[raw % indexes.size()];
    report(index, data + at, size - at);
  }
  // Every SA reported: nothing may stay.
  for (uint32_t index : indexes) report(index, data, 0);
  lpsadb_shared_guard guard;
  lpsadb_lock_shared(guard);
  auto& db = lpsadb_tables();
  if (!db.bundles.empty() || !db.owners.empty() || !db.ipcomp_handover.empty()) __builtin_trap();
  for (auto& m : db.in_index)
    if (!m.empty()) __builtin_trap();
  for (auto& m : db.out_index)
    if (!m.empty()) __builtin_trap();
  return 0;
}
