// Kills, the engine's removal reports, the hand-over of shared IPcomp pairs and the release of every bundle.
#include <sadb/sadb_events.h>
#include <sadb/sadb_reports.h>

#include <cstring>
#include <mutex>

#include <kernel_link/kcall_stubs.h>
#include <lp_cfg/ikecfg_client.h>
#include <optstore/listener.h>
#include <textutil/textutil.h>

#include "sadb_log.h"

namespace {

// Takes SAs out of the tables once the engine reports them removed. A kill only asks the engine;
// the tables change when lp_sadb_delete_sa_pair gets the report for one direction, and a bundle
// leaves once none of its pairs has a live index. On the way, an IPcomp pair that other bundles
// share passes to one of them. Table changes run under the exclusive lock, while timer removal,
// the listener and the final bundle message follow outside it. lpsadb_release_all empties
// everything at once and sets the released flag, after which reports are ignored.
std::mutex g_hooks_lock;
// Guarded by g_hooks_lock, not by the table lock; an empty function means nobody is told.
std::function<void(const lpsadb_bundle&)> g_removed_listener;

// Position in db.in_index and db.out_index. Another protocol gives -1, so callers test for s >= 0
// before they index.
int index_slot(uint8_t protocol) {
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

// Only the low two bits decide: type 5 has 5 & 3 = 1 and reads "out", type 4 reads "in".
const char* type_text(uint32_t type) { return (type & 3) == 1 ? "out" : "in"; }

bool alone_in_ring(const lpsadb_ring<lpsadb_sa_pair>& node) { return !node.next || node.next == &node; }

// The bundle that holds the pair an SA index names: its own bundle, or the one its IPcomp pair was handed to.
lpsadb_bundle* bundle_of_index(uint32_t index) {
  auto& db = lpsadb_tables();
  const uint32_t id = lpsadb_index_bundle(index), pair_id = lpsadb_index_pair(index);
  const uint32_t slot = lpsadb_index_slot(index);
  lpsadb_bundle* b = lpsadb_find_bundle(id);
  if (b) {
    const lpsadb_sa_pair* p = b->pair(slot);
    if (p && p->pair_id == pair_id) return b;
  }
  // An index keeps the id of the bundle it was made for, even after the IPcomp pair moved. The map
  // is keyed by that old id and leads to the present holder, whose pair id must still match.
  auto h = db.ipcomp_handover.find(id);
  if (h != db.ipcomp_handover.end()) {
    lpsadb_bundle* owner = lpsadb_find_bundle(h->second->id);
    if (owner == h->second && owner->ipcomp && owner->ipcomp->pair_id == pair_id) return owner;
  }
  return b;
}

}  // namespace

bool lpsadb_verbose() { return ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get(); }

std::string lpsadb_hex(const void* data, size_t n) {
  std::string out;
  hex_append_upper(data, n, out, 0);
  return out;
}

// Replaces the previous listener. It is called without the table lock, after the bundle has left
// the tables.
void lpsadb_set_sa_removed_listener(std::function<void(const lpsadb_bundle&)> listener) {
  std::lock_guard lock(g_hooks_lock);
  g_removed_listener = std::move(listener);
}

idref lpsadb_saref_owner(uint64_t saref) {
  idref ref;
  ref.id = saref;
  ref.tag = 0xFFFF;
  ref.kind = 1;
  return ref;
}

// Changes no table: sa_index stays set until the removal report arrives. The engine's answer goes
// only to the verbose log, and a null owner just leaves the reference out of the message.
void lpsadb_sa_kill(uint32_t index, const char* caller, const idref* owner) {
  const bool ok = kernel_link::kcall_viz_sa_kill(index);
  if (!lpsadb_verbose()) return;
  LpsadbLogMessage m(409);
  if (owner) lp_log_set_idref(m, *owner);
  m.text(std::string("viz_sa_kill ") + (ok ? "ok" : "fail") + ", idx: #" + std::to_string(index) +
         ", type: " + (lpsadb_index_direction(index) ? "out" : "in") + " (bndid: #" +
         std::to_string(lpsadb_index_bundle(index)) + ", pairid: #" + std::to_string(lpsadb_index_pair(index)) +
         ", pnum: " + std::to_string(lpsadb_index_slot(index)) + ")" + ", called from: " + (caller ? caller : ""));
}

namespace {

// Unlinks every bundle of b's IPcomp ring; all but the owner of the pair c forget it.
void dissolve_ipcomp_ring(lpsadb_bundle* b, const lpsadb_sa_pair* c) {
  // The members are collected first, because unlinking a node while walking the ring would break
  // the walk.
  std::vector<lpsadb_ring<lpsadb_bundle>*> members{&b->ipcomp_ring};
  if (b->ipcomp_ring.next)
    for (auto* n = b->ipcomp_ring.next; n != &b->ipcomp_ring; n = n->next) members.push_back(n);
  for (auto* n : members) {
    if (n->item != c->bundle) n->item->ipcomp = nullptr;
    lpsadb_ring_unlink(n);
  }
}

}  // namespace

// Runs under the exclusive lock when a pair of b has lost both directions. If that pair is not the
// IPcomp pair, b gives up its share: an owner with sharers hands the pair on, a lone owner kills
// it, a mere sharer just leaves the ring. If it is the IPcomp pair itself, the whole ring is
// dissolved.
void lp_sadb_bundle_release_ipcomp_(lpsadb_bundle* b, lpsadb_sa_pair* removed, const idref* owner) {
  auto& db = lpsadb_tables();
  lpsadb_sa_pair* c = b->ipcomp;
  if (!c) return;
  if (removed != c) {
    const bool shared = b->ipcomp_ring.next && b->ipcomp_ring.next != &b->ipcomp_ring;
    if (c->bundle == b && shared) {
      // Read the neighbour before unlinking b, since the ring is the only way to it here.
      lpsadb_bundle* next = b->ipcomp_ring.next->item;
      c->bundle = next;
      b->ipcomp = nullptr;
      lpsadb_ring_unlink(&b->ipcomp_ring);
      // The pair id does not change with the owner, and shifted right by 2 it gives the first
      // bundle's id: pair id 50 gives key 12. bundle_of_index uses this entry for later reports
      // that still name bundle 12.
      db.ipcomp_handover[c->pair_id >> 2] = next;
    } else if (c->bundle == b) {
      // The dead flags keep a second pass from killing the same SA again. b->ipcomp stays set, so
      // the live indexes hold the bundle in the tables until their own reports come.
      if (!c->in_dead && c->in.sa_index) {
        lpsadb_sa_kill(c->in.sa_index, "lp_sadb_delete_sa_pair -> lp_sadb_bundle_release_ipcomp_ in", owner);
        c->in_dead = 1;
      }
      if (!c->out_dead && c->out.sa_index) {
        lpsadb_sa_kill(c->out.sa_index, "lp_sadb_delete_sa_pair -> lp_sadb_bundle_release_ipcomp_ out", owner);
        c->out_dead = 1;
      }
    } else {
      lpsadb_ring_unlink(&b->ipcomp_ring);
      b->ipcomp = nullptr;
    }
    return;
  }
  // The IPcomp SAs are gone: every sharer forgets the pair; the owner keeps it until it goes itself.
  dissolve_ipcomp_ring(b, c);
  // A pair id that does not derive from the present owner's id means the pair was handed over, so
  // its map entry must go too.
  if (c->bundle && c->pair_id != lpsadb_pair_id(c->bundle->id, LPSADB_SLOT_IPCOMP))
    db.ipcomp_handover.erase(c->pair_id >> 2);
}

// The report holds the type in bytes 0 to 3, the SA index in bytes 4 to 7 and the final counters
// from byte 8. It covers one direction, so a pair normally takes two reports, in either order.
void lp_sadb_delete_sa_pair(const uint8_t* report) {
  auto& db = lpsadb_tables();
  uint32_t type, index;
  std::memcpy(&type, report, 4);
  std::memcpy(&index, report + 4, 4);
  const uint8_t* counters = report + 8;
  const bool outbound = (type & 3) == 1;

  // Declared outside the locked block so that the bundle and its owner are destroyed after the
  // lock is released.
  std::unique_ptr<lpsadb_bundle> gone_bundle;
  std::unique_ptr<lpsadb_owner> gone_owner;
  uint64_t identity_value = 0;
  idref owner_ref;
  {
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    if (db.released) return;
    const uint32_t bundle_id = lpsadb_index_bundle(index), pair_id = lpsadb_index_pair(index);
    const uint32_t slot = lpsadb_index_slot(index);
    lpsadb_bundle* b = bundle_of_index(index);
    lpsadb_sa_pair* p = b ? b->pair(slot) : nullptr;
    if (!b || !p) {
      LpsadbLogMessage m(418);
      m.text(type_text(type));
      m.text(std::to_string(index));
      m.u32(bundle_id);
      m.u32(pair_id);
      m.u32(slot);
      return;
    }
    const uint32_t reason = b->delete_reason;
    // Copied now because the messages and the address release below run when the owner may have
    // left the tables.
    owner_ref = lpsadb_saref_owner(b->owner ? b->owner->saref : 0);
    const int s = index_slot(p->in.protocol);
    const char* proto = lpsadb_proto_name(p->in.protocol);
    auto already = [&] {
      LpsadbLogMessage m(419);
      m.text(proto);
      m.text(type_text(type));
      m.text(std::to_string(index));
    };
    if (!outbound) {
      // A zero index marks a direction as already removed, so a repeated report is logged and
      // changes nothing.
      if (p->in.sa_index == 0) return already();
      p->in.sa_index = 0;
      if (s >= 0) {
        auto it = db.in_index[s].find(p->in.spi);
        // Erase only an entry that still names this pair; another pair may have taken the SPI.
        if (it != db.in_index[s].end() && it->second == p) db.in_index[s].erase(it);
      }
      lpsadb_ring_unlink(&p->rekey_ring);
      p->final_in = std::make_unique<lpsadb_counters_in>();
      std::memcpy(p->final_in->c, counters, sizeof p->final_in->c);
    } else {
      if (p->out.sa_index == 0) return already();
      p->out.sa_index = 0;
      if (s >= 0) {
        auto it = db.out_index[s].find(p->out.spi);
        if (it != db.out_index[s].end()) {
          // Pairs with the same outbound SPI share one index entry through this ring. If the entry
          // names this pair, it moves to the next one, and this must happen before the unlink
          // below.
          if (alone_in_ring(p->out_spi_ring)) {
            if (it->second == p) db.out_index[s].erase(it);
          } else if (it->second == p) {
            it->second = p->out_spi_ring.next->item;
          }
        }
      }
      lpsadb_ring_unlink(&p->out_spi_ring);
      p->final_out = std::make_unique<lpsadb_counters_out>();
      std::memcpy(p->final_out->c, counters, sizeof p->final_out->c);
    }
    // The other direction is still in the engine, so the pair and its bundle stay until its report
    // arrives.
    if ((outbound ? p->in.sa_index : p->out.sa_index) != 0) {
      if (lpsadb_verbose()) {
        const uint32_t spi = outbound ? p->out.spi : p->in.spi;
        LpsadbLogMessage m(420);
        m.text(proto);
        m.text(type_text(type));
        m.text(std::to_string(index));
        m.text(lpsadb_hex(&spi, p->in.protocol == LPSADB_PROTO_IPCOMP ? 2 : 4));
      }
      return;
    }
    // Both directions are gone from the engine.
    if (b->ipcomp) lp_sadb_bundle_release_ipcomp_(b, p, &owner_ref);
    lpsadb_ring_unlink(&p->rekey_ring);
    if (s == 0 && db.stats.ah_pairs) --db.stats.ah_pairs;
    if (s == 1 && db.stats.esp_pairs) --db.stats.esp_pairs;
    // After the ring is dissolved only the pair's owner still has b->ipcomp set.
    if (s == 2 && b->ipcomp && db.stats.ipcomp_pairs) --db.stats.ipcomp_pairs;

    // One live index in any pair keeps the bundle, including an IPcomp pair whose kill has just
    // been requested.
    bool stays = false;
    for (const lpsadb_sa_pair* q : {b->esp, b->ah, b->ipcomp})
      if (q && (q->in.sa_index || q->out.sa_index)) stays = true;
    if (!stays) {
      lpsadb_owner* o = b->owner;
      if (o) {
        identity_value = o->identity_value;
        // Move the owner's list head off b while b is still linked; a lone bundle leaves the list
        // empty.
        if (o->bundles == &b->owner_ring)
          o->bundles = (b->owner_ring.next && b->owner_ring.next != &b->owner_ring) ? b->owner_ring.next : nullptr;
        lpsadb_ring_unlink(&b->owner_ring);
        if (o->bundle_count) --o->bundle_count;
        // The last bundle takes its owner out of the tables with it.
        if (o->bundle_count == 0 || !o->bundles) {
          auto it = db.owners.find(o->saref);
          if (it != db.owners.end() && it->second.get() == o) {
            gone_owner = std::move(it->second);
            db.owners.erase(it);
          }
        }
      }
      auto it = db.bundles.find(b->id);
      if (it != db.bundles.end() && it->second.get() == b) {
        gone_bundle = std::move(it->second);
        db.bundles.erase(it);
      }
      if (b->filter.second) db.by_filter.erase({b->filter.filter_id, b->filter.second, b->id});
      if (db.stats.bundles_now) --db.stats.bundles_now;
    }
    {
      LpsadbLogMessage m(425);
      lpsadb_build_sa_pair_deleted(m, *p, reason, owner_ref, int64_t(std::time(nullptr)));
    }
  }
  if (!gone_bundle) return;
  lpsadb_bundle& b = *gone_bundle;
  if (b.hard_lifetime) EM_DelTimeShot(&b.lifetime_timer.shot);
  if (b.ikecfg_address) lpIkeCfgClientReleaseParams(identity_value, b.ikecfg_address, "IPsec SA removed", &owner_ref);
  std::function<void(const lpsadb_bundle&)> listener;
  {
    // Copy under the lock and call outside it, so a listener may set a new one without deadlock.
    std::lock_guard lock(g_hooks_lock);
    listener = g_removed_listener;
  }
  if (listener) listener(b);
  {
    LpsadbLogMessage m(426);
    lpsadb_build_bundle_deleted(m, b, owner_ref);
  }
  // gone_owner has kept a removed owner alive for the listener and the message; the bundle now
  // drops its pointer and is destroyed first.
  b.owner = nullptr;
  gone_bundle.reset();
  gone_owner.reset();
}

// Runs once: the flag turns away a second call and later removal reports. No kill is sent to the
// engine here.
void lpsadb_release_all() {
  auto& db = lpsadb_tables();
  std::vector<std::unique_ptr<lpsadb_bundle>> bundles;
  std::vector<std::unique_ptr<lpsadb_owner>> owners;
  {
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    if (db.released) return;
    db.released = 1;
    // Ownership moves to the local vectors, so clearing the maps destroys no bundle or owner.
    for (auto& [id, b] : db.bundles) bundles.push_back(std::move(b));
    for (auto& [saref, o] : db.owners) owners.push_back(std::move(o));
    db.bundles.clear();
    db.owners.clear();
    db.ipcomp_handover.clear();
    db.by_filter.clear();
    for (auto& m : db.in_index) m.clear();
    for (auto& m : db.out_index) m.clear();
  }
  // No lifetime timer may fire on a freed bundle; their callbacks take the table lock, so this runs outside it.
  for (auto& b : bundles)
    if (b->hard_lifetime) EM_DelTimeShot(&b->lifetime_timer.shot);
  lpsadb_exclusive_guard guard;
  lpsadb_lock_exclusive(guard);
  for (auto& b : bundles) {
    lpsadb_sa_pair* c = b->ipcomp;
    // Bundles outside a ring share nothing, and sharers whose ring was dissolved earlier in this
    // loop have no pair left.
    if (!c || !b->ipcomp_ring.next) continue;
    dissolve_ipcomp_ring(b.get(), c);
  }
  // Each bundle destroys its pairs and the IPcomp pair it owns, so every record goes exactly once.
  bundles.clear();
  // Bundles hold plain pointers to their owners, so the owners go last.
  owners.clear();
}
