// What the daemon's answers for Child SAs share between IKE_AUTH's first Child SA and CREATE_CHILD_SA: the IPsec
// rules the SA's IKE rule keys and their proposals, the responder's narrowing and the bundle's installation facts.
#pragma once

#include <ike/helpers.h>
#include <ikev2/payloads/ike2_proposals.h>
#include <ike/ike_sa_requests.h>
#include <ikev2/ike2_child_sa.h>
#include <ikev2/ike2_sa.h>
#include <lpcfg/idref.h>

#include <cstdint>
#include <vector>

// An IPsec rule the IKE rule keys and the first filter that uses it (0 none).
struct Ike2KeyedRule {
  uint32_t rule = 0;
  uint32_t filter = 0;
  bool transport = false;
};
// In the policy's order.
std::vector<Ike2KeyedRule> ike2_keyed_rules(uint32_t ike_rule);

// The log reference of the SA's exchange with that message ID.
idref ike2_policy_log_reference(Ike2Sa& sa, uint32_t message_id);

// The owner a proposal set built for an exchange of that kind needs: the kind and the IKE SA's key exchanges (a rule
// whose PFS is "as the IKE SA" offers them).
IkeSaSingleProposal::Owner ike2_child_proposal_owner(Ike2Sa& sa, uint32_t exchange_kind);

// The proposals of the keyed rules for an exchange of that kind (9 IKE_AUTH: no PFS method, 10 CREATE_CHILD_SA:
// the rules' PFS). `every_rule`: every keyed rule's variants (a responder chooses the rule by the selectors after
// the proposal), else only the first rule a filter uses (an initiator). False when none was built.
bool ike2_keyed_rule_proposals(Ike2Sa& sa, uint32_t exchange_kind, bool every_rule, IkeSaSingleProposal& out);
// The proposals of one IPsec rule for an exchange of that kind; false when none was built.
bool ike2_rule_proposals(Ike2Sa& sa, uint32_t ipsec_rule, uint32_t exchange_kind, IkeSaSingleProposal& out);

// A packet's request: the filter it names, and the keyed rule of its IPsec rule (false when the SA's IKE rule does not
// key it).
lpsadb_filter_ref ike2_trigger_filter(const IkeChildTrigger& trigger);
bool ike2_trigger_rule(Ike2Sa& sa, const IkeChildTrigger& trigger, Ike2KeyedRule& out);

// The initiator's selectors for a packet's request: the packet's selectors first, then its filter's, under the
// request's IPsec rule when the SA's IKE rule keys it (its mode into `transport`). Logged under the exchange of
// that message ID. False when none could be built.
bool ike2_trigger_selectors(Ike2Sa& sa, const IkeChildTrigger& trigger, uint32_t message_id, IkeSelectorPair& out,
                            bool& transport);

// The responder's narrowing of the peer's selectors under the SA's keyed rules: on acceptance the answer, the mode
// and the filter and rule in `install`, and 0, or IKE2_N_ADDITIONAL_TS_POSSIBLE when the answer narrowed the
// offer (the response carries that notification); else the (error) notification to refuse with.
uint16_t ike2_policy_narrow(Ike2Sa& sa, const IkeSelectorPair& offered, bool& transport, IkeSelectorPair& answer,
                            Ike2ChildInstall& install);

// Whether the IPsec rule has a bundle of exactly these protocols (AH 1, ESP 2, IPcomp 4), asked under the SA's
// exchange of that message ID: a Child SA of ESP alone does not fit a rule whose only bundle compresses, nor one
// with IPcomp a rule whose bundles have none. False without a rule.
[[nodiscard]] bool ike2_rule_has_bundle_of(Ike2Sa& sa, uint32_t ipsec_rule, uint32_t protocols, uint32_t message_id);

// The bundle's facts from the IKE SA and the rule (peer, endpoints, NAT, TCP, hard lifetimes, key flags) once
// `install` names its filter, rule and agreed records.
void ike2_policy_fill_install(Ike2Sa& sa, Ike2ChildInstall& install);
