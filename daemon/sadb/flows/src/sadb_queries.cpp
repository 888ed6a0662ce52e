// SA queries and deletes for the IKE engine.
#include <sadb/sadb_events.h>
#include <sadb/sadb_queries.h>

#include "sadb_log.h"

#include <arpa/inet.h>

#include <kernel_link/kcall_stubs.h>
#include <policy/ike_proposals.h>

namespace {

constexpr uint16_t kMsgInfo = 409;

uint8_t proto_of(uint32_t kind) {
  return kind == 0 ? LPSADB_PROTO_AH : kind == 1 ? LPSADB_PROTO_ESP : kind == 2 ? LPSADB_PROTO_IPCOMP : 0;
}

lpsadb_endpoint endpoint_of(const IkeEndpointRecord& e) { return {e.address, e.port, e.protocol}; }

std::string endpoint_text(const IkeEndpointRecord& e) {
  // A text record prints nothing at level 0.
  IkeLogText log;
  log.verbosity = 1;
  ike_log_append_endpoint(log, e);
  return log.text;
}

bool in_alive(const lpsadb_sa_pair& p) { return !p.in_dead && p.in.sa_index != 0; }
bool out_alive(const lpsadb_sa_pair& p) { return !p.out_dead && p.out.sa_index != 0; }

// The inbound SA index of the pair before this one in its rekey ring, 0 when there is none.
uint32_t paired_index(const lpsadb_sa_pair& p) {
  if (p.rekey_of_spi == 0 || !p.rekey_ring.prev || p.rekey_ring.prev == &p.rekey_ring) return 0;
  const lpsadb_sa_pair* before = p.rekey_ring.prev->item;
  return before ? before->in.sa_index : 0;
}

void write(const std::string& text, const idref* owner, int level = -1) {
  LpsadbLogMessage m(kMsgInfo, level);
  if (owner) lp_log_set_idref(m, *owner);
  m.text(text);
}

}  // namespace

const char* lpsadb_sa_status_name(uint32_t status) {
  switch (status) {
    case LPSADB_SA_NONE:
      return "No SA";
    case LPSADB_SA_REKEYED:
      return "Rekeyed";
    case LPSADB_SA_ACTIVE:
      return "Active";
    default:
      return "Unknown status";
  }
}

uint32_t sadbDeleteInSa(uint32_t kind, uint32_t spi, uint8_t delete_pair, uint32_t reason) {
  std::string text = "sadbDeleteInSa spi-in: " + lpsadb_hex(&spi, 4) +
                     (delete_pair ? " (delete pair)" : " (delete single)") +
                     ", reason: " + lpsadb_delete_reason_name(reason);
  uint32_t result = 0, delayed = 0, paired = 0, at_once = 0;
  {
    // Exclusive: the SAs are marked dead and the delete reason set here.
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    lpsadb_sa_pair* p = lpsadb_find_in_sa_pair(proto_of(kind), spi);
    if (!p) {
      text += ", sa not found";
    } else {
      result = p->out.spi;
      text +=
          (out_alive(*p) ? ", sa-out found, spi-out " : ", sa-out not alive, spi-out ") + lpsadb_hex(&p->out.spi, 4);
      if (in_alive(*p)) {
        delayed = p->in.sa_index;
        paired = paired_index(*p);
        p->in_dead = 1;
      } else {
        text += ", sa-in not alive";
      }
      if (delete_pair && out_alive(*p)) {
        at_once = p->out.sa_index;
        p->out_dead = 1;
      }
      if (p->bundle) p->bundle->delete_reason = reason;
    }
  }
  if (at_once) lpsadb_sa_kill(at_once, "sadbDeleteInSa", nullptr);
  if (delayed) {
    idref owner;
    owner.tag = 0xFFFF;
    process_task_by_idx(delayed, paired, "sadbDeleteInSa", owner);
  }
  write(text, nullptr);
  return result;
}

uint32_t sadbDeleteOutSa(const uint64_t* saref, const IkeEndpointRecord* remote, uint32_t kind, uint32_t spi,
                         uint8_t delete_pair, uint32_t reason) {
  const idref owner = lpsadb_saref_owner(saref ? *saref : 0);
  std::string text = "sadbDeleteOutSa spi-out: " + lpsadb_hex(&spi, 4) +
                     (delete_pair ? " (delete pair)" : " (delete single)") +
                     ", reason: " + lpsadb_delete_reason_name(reason) + ", proto: " + std::to_string(proto_of(kind)) +
                     ", remote: " + (remote ? endpoint_text(*remote) : std::string());
  uint32_t result = 0, delayed = 0, paired = 0, at_once = 0;
  if (remote) {
    // Exclusive: the SAs are marked dead and the delete reason set here.
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    lpsadb_sa_pair* p = lpsadb_find_out_sa_pair(proto_of(kind), spi, endpoint_of(*remote), saref ? *saref : 0);
    if (!p) {
      text += ", sa not found";
    } else {
      result = p->in.spi;
      text += (in_alive(*p) ? ", sa-in found, spi-in " : ", sa-in not alive, spi-in ") + lpsadb_hex(&p->in.spi, 4);
      if (delete_pair && in_alive(*p)) {
        delayed = p->in.sa_index;
        paired = paired_index(*p);
        p->in_dead = 1;
      }
      if (out_alive(*p)) {
        at_once = p->out.sa_index;
        p->out_dead = 1;
      } else {
        text += ", sa-out not alive";
      }
      if (p->bundle) p->bundle->delete_reason = reason;
    }
  } else {
    text += ", sa not found";
  }
  if (at_once) lpsadb_sa_kill(at_once, "sadbDeleteOutSa", &owner);
  if (delayed) process_task_by_idx(delayed, paired, "sadbDeleteOutSa", owner);
  write(text, &owner);
  return result;
}

bool sadbExistsAnySa(const uint64_t* saref, const idref* owner) {
  const uint64_t ref = saref ? *saref : 0;
  bool any;
  {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    any = lpsadb_saref_has_live_sa(ref);
  }
  if (lpsadb_verbose())
    write("sadbExistsAnySa saref: " + lpsadb_hex(&ref, 8) + (any ? ", exist" : ", not found"), owner);
  return any;
}

uint32_t sadbGetInSa(const uint64_t* saref, const IkeEndpointRecord* remote, uint32_t kind, uint32_t spi) {
  const idref owner = lpsadb_saref_owner(saref ? *saref : 0);
  std::string text = "sadbGetInSa spi-out: " + lpsadb_hex(&spi, 4) + ", proto: " + std::to_string(proto_of(kind)) +
                     ", remote: " + (remote ? endpoint_text(*remote) : std::string());
  uint32_t result = 0;
  {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    const lpsadb_sa_pair* p =
        remote ? lpsadb_find_out_sa_pair(proto_of(kind), spi, endpoint_of(*remote), saref ? *saref : 0) : nullptr;
    if (!p) {
      text += ", sa not found ";
    } else if (in_alive(*p) && out_alive(*p)) {
      text += ", sa found, spi-in: " + lpsadb_hex(&p->in.spi, 4);
      result = p->in.spi;
    } else {
      text += ", dead sa found, spi-in: " + lpsadb_hex(&p->in.spi, 4);
    }
  }
  write(text, &owner);
  return result;
}

uint32_t sadbGetOutSa(uint32_t kind, uint32_t spi) {
  std::string text = "sadbGetOutSa spi-in: " + lpsadb_hex(&spi, 4) + ", proto: " + std::to_string(proto_of(kind));
  uint32_t result = 0;
  {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    const lpsadb_sa_pair* p = lpsadb_find_in_sa_pair(proto_of(kind), spi);
    if (!p) {
      text += ", sa not found ";
    } else if (in_alive(*p) && out_alive(*p)) {
      text += ", sa found, spi-out: " + lpsadb_hex(&p->out.spi, 4);
      result = p->out.spi;
    } else {
      text += ", dead sa found, spi-out: " + lpsadb_hex(&p->out.spi, 4);
    }
  }
  write(text, nullptr);
  return result;
}

uint64_t sadbGetSaref(const IkeEndpointRecord* remote, uint32_t kind, uint32_t spi) {
  uint64_t result = 0;
  if (remote) {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    const lpsadb_sa_pair* p = lpsadb_find_out_sa_pair(proto_of(kind), spi, endpoint_of(*remote));
    if (p && out_alive(*p) && p->bundle && p->bundle->owner) result = p->bundle->owner->saref;
  }
  if (lpsadb_verbose())
    write("sadbGetSaref spi-out: " + lpsadb_hex(&spi, 4) + ", proto: " + std::to_string(proto_of(kind)) +
              ", remote: " + (remote ? endpoint_text(*remote) : std::string()) + ", saref: " + lpsadb_hex(&result, 8),
          nullptr);
  return result;
}

uint32_t sadbInSaStatus(uint32_t kind, uint32_t spi) {
  uint32_t status = LPSADB_SA_NONE;
  uint64_t saref = 0;
  {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    const lpsadb_sa_pair* p = lpsadb_find_in_sa_pair(proto_of(kind), spi);
    if (p) {
      if (in_alive(*p)) status = p->rekeyed_to_spi != 0 ? LPSADB_SA_REKEYED : LPSADB_SA_ACTIVE;
      if (p->bundle && p->bundle->owner) saref = p->bundle->owner->saref;
    }
  }
  if (lpsadb_verbose())
    write("sadbInSaStatus spi-in: " + lpsadb_hex(&spi, 4) + ", proto: " + std::to_string(proto_of(kind)) +
              ", status: " + lpsadb_sa_status_name(status) +
              (saref ? ", saref: " + lpsadb_hex(&saref, 8) : std::string()),
          nullptr);
  return status;
}

uint32_t sadbOutSaStatus(const uint64_t* saref, const IkeEndpointRecord* remote, uint32_t kind, uint32_t spi) {
  uint32_t status = LPSADB_SA_NONE;
  if (remote) {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    const lpsadb_sa_pair* p = lpsadb_find_out_sa_pair(proto_of(kind), spi, endpoint_of(*remote), saref ? *saref : 0);
    if (p && out_alive(*p)) status = p->rekeyed_to_spi != 0 ? LPSADB_SA_REKEYED : LPSADB_SA_ACTIVE;
  }
  if (lpsadb_verbose()) {
    const idref owner = lpsadb_saref_owner(saref ? *saref : 0);
    write("sadbOutSaStatus spi-out: " + lpsadb_hex(&spi, 4) + ", proto: " + std::to_string(proto_of(kind)) +
              ", status: " + lpsadb_sa_status_name(status),
          &owner, 3);
  }
  return status;
}

uint32_t sadbCheckForInTraffic(const uint64_t* saref, const idref* owner) {
  const uint64_t ref = saref ? *saref : 0;
  uint32_t seconds = 0;
  if (!kernel_link::kcall_viz_out_get_saref_traffic_timestamp(ref, &seconds)) seconds = 0;
  if (lpsadb_verbose())
    write("sadbCheckForInTraffic saref: " + lpsadb_hex(&ref, 8) + ", traffic_timestamp_t: " + lpsadb_hex(&seconds, 4),
          owner);
  return seconds;
}

// A query that cannot be answered gives the "no such SA" age: 0 would mean traffic in this very second.
constexpr uint32_t kNoTrafficKnown = 0x7FFFFFFF;

uint32_t sadbCheckForOutTraffic(const IkeEndpointRecord* local, const IkeEndpointRecord* remote) {
  if (!local || !remote) return kNoTrafficKnown;
  uint32_t seconds = 0;
  const bool ok = kernel_link::kcall_viz_out_get_esp_udp_traffic_timestamp(
      htonl(local->address), htonl(remote->address), htons(local->port), htons(remote->port), &seconds);
  if (!ok) seconds = kNoTrafficKnown;
  if (lpsadb_verbose())
    write("sadbCheckForOutTraffic local: " + endpoint_text(*local) + ", remote: " + endpoint_text(*remote) +
              (ok ? ", success" : ", fail") + ", traffic_timestamp_t: " + lpsadb_hex(&seconds, 4),
          nullptr);
  return seconds;
}

void sadbStopDpd(const uint64_t* saref) {
  if (saref) kernel_link::kcall_viz_sadb_stop_dpd(*saref);
}

void sadbUpdateEncap(const uint64_t* saref, const IkeEndpointRecord* local, const IkeEndpointRecord* remote,
                     uint8_t encap, uint8_t flag) {
  if (!saref || !local || !remote) return;
  {
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    auto& owners = lpsadb_tables().owners;
    const auto it = owners.find(*saref);
    if (it != owners.end()) {
      lpsadb_owner& o = *it->second;
      o.remote = endpoint_of(*remote);
      auto move = [](IkeTrafficSelector& first, IkeSelectorArray& more, uint32_t old_address, uint32_t now) {
        if (first.kind != 1 || first.first != old_address) return;
        first.first = first.second = now;
        for (auto& s : more) s.first = s.second = now;
      };
      lpsadb_for_each_owner_bundle(&o, [&](lpsadb_bundle* b) {
        move(b->selectors.local, b->selectors.further_local, b->mode.local.address, local->address);
        move(b->selectors.remote, b->selectors.further_remote, b->mode.remote.address, remote->address);
        b->mode.local = endpoint_of(*local);
        b->mode.remote = endpoint_of(*remote);
      });
    }
  }
  if (local->address == 0) return;
  const uint8_t kind = encap == 0x10 ? 8 : encap == 0x30 ? 4 : 0;
  kernel_link::kcall_viz_sadb_update_encap(*saref, htonl(local->address), htonl(remote->address), htons(local->port),
                                           htons(remote->port), kind, flag);
}

void sadbUpdateSaRef(const uint64_t* old_saref, const uint64_t* new_saref, const idref* owner) {
  if (!old_saref || !new_saref) return;
  const uint64_t from = *old_saref, to = *new_saref;
  kernel_link::kcall_viz_sadb_ike_sa_ref_update(from, to);
  {
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    auto& owners = lpsadb_tables().owners;
    auto it = owners.find(from);
    if (it != owners.end() && from != to) {
      std::unique_ptr<lpsadb_owner> old = std::move(it->second);
      owners.erase(it);
      auto target = owners.find(to);
      if (target == owners.end()) {
        old->saref = to;
        owners.emplace(to, std::move(old));
      } else {
        lpsadb_owner& now = *target->second;
        lpsadb_for_each_owner_bundle(old.get(), [&](lpsadb_bundle* b) { b->owner = &now; });
        if (lpsadb_ring<lpsadb_bundle>* start = old->bundles) {
          if (now.bundles)
            lpsadb_ring_join(now.bundles->prev ? now.bundles->prev : now.bundles, start);
          else
            now.bundles = start;
        }
        now.bundle_count += old->bundle_count;
      }
    }
  }
  if (lpsadb_verbose())
    write("sadbUpdateSaRef old saref: " + lpsadb_hex(&from, 8) + ", new saref: " + lpsadb_hex(&to, 8), owner);
}

namespace {

// The encapsulation mode and, for AH and ESP, the key exchanges: the bundle's own, or with 1 (taken from the IKE
// SA) the policy's lists.
void fill_proposal_ke(const lpsadb_sa_pair& pair, uint32_t section, const LpPfsLists& lists, IkeSaProposal& out) {
  const lpsadb_bundle& b = *pair.bundle;
  out.addTransform(section, IKE_FIELD_MODE, b.mode.flags & 0xFF, 0);
  if (b.ke_method == 0 || section == IKE_PROPOSAL_IPCOMP) return;
  if (b.ke_method != 1) {
    out.addTransform(section, IKE_FIELD_KE, b.ke_method, 0);
    for (uint32_t i = 0; i < 7; ++i)
      if (b.extra_ke[i].id != 0) out.addTransform(section, IKE_FIELD_AKE1 + i, b.extra_ke[i].id, 0);
    return;
  }
  for (IkeAlgId id : lists.ke) out.addTransform(section, IKE_FIELD_KE, uint32_t(id), 0);
  for (uint32_t i = 0; i < 7; ++i)
    for (IkeAlgId id : lists.ake[i]) out.addTransform(section, IKE_FIELD_AKE1 + i, uint32_t(id), 0);
}

}  // namespace

bool sadbGetIPsecProposal(uint32_t version, const uint32_t& ipsec_rule, uint32_t variant, const uint32_t (&spis)[3],
                          IkeSaProposal& proposal, uint32_t /*unused*/, const idref* owner) {
  if (lpsadb_verbose())
    write("sadbGetIPsecProposal spi ah: " + lpsadb_hex(&spis[0], 4) + ", esp: " + lpsadb_hex(&spis[1], 4) +
              ", pcp: " + lpsadb_hex(&spis[2], 4),
          owner);
  uint32_t count = 0;
  {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    if (spis[1] != 0) {
      const lpsadb_sa_pair* p = lpsadb_find_in_sa_pair(LPSADB_PROTO_ESP, spis[1]);
      if (!p || !p->bundle) return false;
      if (p->bundle->ke_method != 1) count = 1;
    }
    if (count == 0 && spis[0] != 0) {
      const lpsadb_sa_pair* p = lpsadb_find_in_sa_pair(LPSADB_PROTO_AH, spis[0]);
      if (!p || !p->bundle) return false;
      if (p->bundle->ke_method != 1) count = 1;
    }
  }
  LpPfsLists lists;
  // The policy's builder takes the policy lock: never with the table lock held.
  if (count == 0 && !lp_build_ipsec_proposal_for_sadb(version, ipsec_rule, variant, count, proposal, lists, owner))
    return false;
  if (variant >= count) return true;
  lpsadb_shared_guard guard;
  lpsadb_lock_shared(guard);
  if (spis[0] != 0) {
    const lpsadb_sa_pair* p = lpsadb_find_in_sa_pair(LPSADB_PROTO_AH, spis[0]);
    if (!p || !p->bundle) return false;
    proposal.addTransform(IKE_PROPOSAL_AH, IKE_FIELD_INTEGRITY, p->integ_transform, 0);
    fill_proposal_ke(*p, IKE_PROPOSAL_AH, lists, proposal);
  }
  if (spis[1] != 0) {
    const lpsadb_sa_pair* p = lpsadb_find_in_sa_pair(LPSADB_PROTO_ESP, spis[1]);
    if (!p || !p->bundle) return false;
    proposal.addTransform(IKE_PROPOSAL_ESP, IKE_FIELD_INTEGRITY, p->integ_transform, 0);
    proposal.addTransform(IKE_PROPOSAL_ESP, IKE_FIELD_ENCRYPTION, p->enc_transform, 0);
    fill_proposal_ke(*p, IKE_PROPOSAL_ESP, lists, proposal);
  }
  if (spis[2] != 0) {
    const lpsadb_sa_pair* p = lpsadb_find_in_sa_pair(LPSADB_PROTO_IPCOMP, spis[2]);
    if (!p || !p->bundle) return false;
    proposal.addTransform(IKE_PROPOSAL_IPCOMP, IKE_FIELD_MODE, p->bundle->mode.flags & 0xFF, 0);
    proposal.addTransform(IKE_PROPOSAL_IPCOMP, IKE_FIELD_COMPRESSION, p->comp_transform, 0);
  }
  return true;
}
