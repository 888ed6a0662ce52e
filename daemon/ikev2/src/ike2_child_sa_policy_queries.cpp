// CREATE_CHILD_SA's Child SAs as the installed policy answers them: a rekey keeps the rekeyed bundle's filter, rule
// and selectors; a new Child SA goes through the same narrowing as the first one.
#include <ikev2/ike2_child_sa_policy_queries.h>

#include <ike/helpers.h>
#include <ikev2/ike2_child_sa.h>
#include <ikev2/ike2_sa.h>
#include <sadb/sadb_tables.h>

#include <cstdint>

#include "ike2_child_policy_shared.h"

namespace {

// The exchange kind of CREATE_CHILD_SA as proposals know their owner (the rules' PFS goes in).
inline constexpr uint32_t kExchangeKindChild = 10;

bool proposals(Ike2Sa& sa, IkeSaSingleProposal& out) {
  // The responder chooses the rule by the selectors after the proposal: every keyed rule's variants.
  return ike2_keyed_rule_proposals(sa, kExchangeKindChild, true, out);
}

bool same_selectors(const IkeSelectorPair& a, const IkeSelectorPair& b) {
  return ike_ts_list_covered(a, b) && ike_ts_list_covered(b, a);
}

// A rekey: the bundle that holds the rekeyed inbound SA of this IKE SA.
bool rekeyed_bundle(Ike2Sa& sa, const uint32_t (&rekeyed)[3], Ike2ChildInstall& in) {
  constexpr uint8_t kProtocols[3] = {LPSADB_PROTO_AH, LPSADB_PROTO_ESP, LPSADB_PROTO_IPCOMP};
  lpsadb_shared_guard guard;
  lpsadb_lock_shared(guard);
  for (uint32_t slot = 0; slot < 3; ++slot) {
    if (rekeyed[slot] == 0) continue;
    const lpsadb_sa_pair* pair = lpsadb_find_in_sa_pair(kProtocols[slot], rekeyed[slot]);
    const lpsadb_bundle* bundle = pair == nullptr ? nullptr : pair->bundle;
    const lpsadb_owner* owner = lpsadb_bundle_owner(bundle);
    if (owner == nullptr || owner->saref != sa.localSpi()) return false;
    if (!same_selectors(bundle->selectors, in.selectors)) return false;
    in.filter = bundle->filter;
    in.ipsecRule = bundle->ipsec_rule;
    in.transport = (bundle->mode.flags & IKE2_MODE_TRANSPORT) != 0;
    return true;
  }
  return false;
}

// A new Child SA for a packet's request: its selectors as the policy builds them for the request's filter.
bool selectors(Ike2Sa& sa, const IkeChildTrigger& trigger, uint32_t message_id, IkeSelectorPair& out) {
  bool transport = false;
  return ike2_trigger_selectors(sa, trigger, message_id, out, transport);
}

bool install(Ike2ExchangeCHILD& x) {
  Ike2Sa& sa = *x.ikeSa();
  // What we asked for on a packet's behalf goes to the request's filter and rule; the rest as a responder would.
  const bool asked = !x.responder() && x.hasTrigger && x.purpose() == IKE2_PURPOSE_CREATE_CHILD_SA;
  if (asked) {
    x.install.filter = ike2_trigger_filter(x.trigger);
    x.install.ipsecRule = x.trigger.ipsecRule;
  }
  const uint32_t status = asked ? 0 : ike2_child_sa_choose_bundle(sa, x.rekeyedIn(), x.install);
  if (status != 0) {
    x.setStatus(status, 0);
    return false;
  }
  ike2_policy_fill_install(sa, x.install);
  return x.installChild();
}

}  // namespace

uint32_t ike2_child_sa_choose_bundle(Ike2Sa& sa, const uint32_t (&rekeyed)[3], Ike2ChildInstall& in) {
  const bool rekey = rekeyed[0] != 0 || rekeyed[1] != 0 || rekeyed[2] != 0;
  if (rekey) {
    if (!rekeyed_bundle(sa, rekeyed, in)) return IKE2_STATUS_TS_UNACCEPTABLE;
  } else {
    bool transport = in.transport;
    IkeSelectorPair answer{};
    if (ike2_policy_narrow(sa, in.selectors, transport, answer, in) != 0 || !same_selectors(answer, in.selectors))
      return IKE2_STATUS_TS_UNACCEPTABLE;
    in.transport = transport;
  }
  return in.ipsecRule != 0 ? 0 : IKE2_STATUS_TS_UNACCEPTABLE;
}

Ike2ChildSaPolicy ike2_child_sa_policy_queries() {
  Ike2ChildSaPolicy policy;
  policy.proposals = &proposals;
  policy.install = &install;
  policy.selectors = &selectors;
  return policy;
}
