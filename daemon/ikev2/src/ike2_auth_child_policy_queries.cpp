// The first Child SA of IKE_AUTH as the installed policy answers it: the ESP proposals of the IPsec rules the SA's
// IKE rule keys, the initiator's selectors from the first filter of those rules, the responder's narrowing (the same
// decisions CREATE_CHILD_SA takes) and the installation of the bundle into the SA database.
#include <ikev2/ike2_auth_child_policy_queries.h>

#include <ike/bindings.h>
#include <ikev2/ike2_child_sa.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_sa.h>
#include <policy/ike_trsel.h>

#include <cstdint>

#include "ike2_child_policy_shared.h"

namespace {

// The exchange kind of IKE_AUTH as proposals know their owner.
inline constexpr uint32_t kExchangeKindAuth = 9;

idref log_reference(Ike2Sa& sa) { return ike2_policy_log_reference(sa, 1); }  // IKE_AUTH's message ID

// Both roles: the proposals of the IPsec rules the SA's IKE rule keys. Built as IKE_AUTH's: the first Child SA
// takes its keys from the IKE SA, so no PFS method goes in.
bool proposals(Ike2Sa& sa, IkeSaSingleProposal& out) {
  return ike2_keyed_rule_proposals(sa, kExchangeKindAuth, sa.role() == 1, out);
}

// The rule the initiator asks under: the first keyed rule a filter uses.
bool initiator_rule(Ike2Sa& sa, Ike2KeyedRule& out) {
  for (const Ike2KeyedRule& k : ike2_keyed_rules(sa.ikeRule()))
    if (k.filter != 0) {
      out = k;
      return true;
    }
  return false;
}

bool selectors(Ike2Sa& sa, IkeSelectorPair& out, bool& transport) {
  Ike2KeyedRule k;
  if (!initiator_rule(sa, k)) return false;
  lpsadb_filter_ref filter{};
  filter.filter_id = k.filter;
  out = IkeSelectorPair{};
  idref ref = log_reference(sa);
  if (ike_fwd_lpGetIke2IPsecTrSel(&filter, k.rule, &sa.identityInPlace(IkeSa::PEER_ID), k.transport ? 1 : 0, 0, &out,
                                  &ref) != LP_TRSEL_BUILT)
    return false;
  transport = k.transport;
  return true;
}

bool triggered(Ike2ExchangeAUTH& x, IkeSelectorPair& out, bool& transport) {
  return ike2_trigger_selectors(*x.ikeSa(), x.child.trigger, 1, out, transport);
}

// A tunnel whose filter has no local addresses of its own takes its inner address from the gateway; one between
// networks of this host asks for none, nor does transport mode.
bool inner_address(Ike2ExchangeAUTH& x) {
  Ike2Sa& sa = *x.ikeSa();
  lpsadb_filter_ref filter{};
  Ike2KeyedRule k;
  if (x.child.hasTrigger) {
    if (!ike2_trigger_rule(sa, x.child.trigger, k)) return false;
    filter = ike2_trigger_filter(x.child.trigger);
  } else {
    if (!initiator_rule(sa, k)) return false;
    filter.filter_id = k.filter;
  }
  return !k.transport && !lp_filter_names_local_addresses(filter);
}

uint16_t narrow(Ike2ExchangeAUTH& x, const IkeSelectorPair& offered, bool& transport, IkeSelectorPair& answer) {
  return ike2_policy_narrow(*x.ikeSa(), offered, transport, answer, x.install);
}

bool install(Ike2ExchangeAUTH& x) {
  Ike2Sa& sa = *x.ikeSa();
  Ike2ChildInstall& in = x.install;
  if (!x.responder() && x.child.fromTrigger) {
    in.filter = ike2_trigger_filter(x.child.trigger);
    in.ipsecRule = x.child.trigger.ipsecRule;
  } else if (!x.responder()) {
    Ike2KeyedRule k;
    if (!initiator_rule(sa, k)) return false;
    in.filter = lpsadb_filter_ref{};
    in.filter.filter_id = k.filter;
    in.ipsecRule = k.rule;
  }
  if (in.ipsecRule == 0) return false;
  ike2_policy_fill_install(sa, in);
  return x.installChild();
}

// The bundles of the rule the Child SA comes under: the responder's narrowing chose it, the initiator asked under it.
bool protocols(Ike2ExchangeAUTH& x, uint32_t mask) {
  uint32_t rule = x.install.ipsecRule;
  if (!x.responder()) {
    Ike2KeyedRule k;
    if (x.child.fromTrigger)
      rule = x.child.trigger.ipsecRule;
    else if (initiator_rule(*x.ikeSa(), k))
      rule = k.rule;
  }
  return ike2_rule_has_bundle_of(*x.ikeSa(), rule, mask, 1);  // IKE_AUTH's message ID
}

}  // namespace

Ike2AuthChildPolicy ike2_auth_child_policy_queries() {
  Ike2AuthChildPolicy policy;
  policy.proposals = &proposals;
  policy.selectors = &selectors;
  policy.triggered = &triggered;
  policy.innerAddress = &inner_address;
  policy.narrow = &narrow;
  policy.install = &install;
  policy.protocols = &protocols;
  return policy;
}
