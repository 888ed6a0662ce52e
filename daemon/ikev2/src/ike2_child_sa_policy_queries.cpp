// CREATE_CHILD_SA's Child SAs as the installed policy answers them: a rekey keeps the rekeyed bundle's filter, rule,
// selectors and (as its initiator) transforms; a new Child SA goes through the same narrowing as the first one.
#include <ikev2/ike2_child_sa_policy_queries.h>

#include <ike/helpers.h>
#include <ike/neighbours.h>
#include <ike/sa_proposal.h>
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

// The IKEv2 proposal builder's version argument.
inline constexpr uint32_t kIkeVersion = 2;
// One variant per PFS entry of the rule at most; more is not a policy anyone writes.
inline constexpr uint32_t kMaxVariants = 64;

// The SA database's rebuild of a bundle's proposal, shaped for an SA payload: the tables hold 0 for the integrity of
// a combined cipher (no transform), and they leave out the ESN choice, which AH and ESP proposals must name.
class RekeyVariant final : public IkeSaProposal {
public:
  RekeyVariant(IkeSaSingleProposal& out, uint32_t esn) : out_(out), esn_(esn) {}
  bool addTransform(uint32_t protocol, uint32_t field, uint32_t value, uint8_t flag) override {
    if (field == IKE_FIELD_INTEGRITY && value == 0) return true;
    added_ |= protocol;
    return out_.addTransform(protocol, field, value, flag);
  }
  void endProtocol(uint32_t protocol) override { out_.endProtocol(protocol); }
  bool pfsNotApplicable() const override { return out_.pfsNotApplicable(); }
  uint32_t saKe() const override { return out_.saKe(); }
  uint32_t saAke(uint32_t number) const override { return out_.saAke(number); }
  // Closes what this variant added; false when it added nothing.
  bool close() {
    for (const uint32_t protocol : {IKE_PROPOSAL_AH, IKE_PROPOSAL_ESP, IKE_PROPOSAL_IPCOMP}) {
      if ((added_ & protocol) == 0) continue;
      if (protocol != IKE_PROPOSAL_IPCOMP) out_.add(protocol, SLOT_ESN, esn_, false);
      out_.endProtocol(protocol);
    }
    const bool any = added_ != 0;
    added_ = 0;
    return any;
  }

private:
  IkeSaSingleProposal& out_;
  uint32_t esn_;
  uint32_t added_ = 0;
};

// The rule and ESN choice (1 none, 2 ESN) of the bundle holding the rekeyed inbound SAs, when this IKE SA owns it.
bool rekeyed_rule(Ike2Sa& sa, const uint32_t (&rekeyed)[3], uint32_t& rule, uint32_t& esn) {
  constexpr uint8_t kProtocols[2] = {LPSADB_PROTO_AH, LPSADB_PROTO_ESP};
  lpsadb_shared_guard guard;
  lpsadb_lock_shared(guard);
  // ESP's pair names the ESN choice when there is one.
  for (const uint32_t slot : {1u, 0u}) {
    if (rekeyed[slot] == 0) continue;
    const lpsadb_sa_pair* pair = lpsadb_find_in_sa_pair(kProtocols[slot], rekeyed[slot]);
    const lpsadb_owner* owner = lpsadb_bundle_owner(pair == nullptr ? nullptr : pair->bundle);
    if (owner == nullptr || owner->saref != sa.localSpi()) return false;
    rule = pair->bundle->ipsec_rule;
    esn = (pair->in.flags >> LPSADB_SAF_REPLAY_SHIFT & 3) == 2 ? 2 : 1;
    return true;
  }
  return false;
}

bool rekey_proposals(Ike2Sa& sa, const uint32_t (&rekeyed)[3], IkeSaSingleProposal& out) {
  uint32_t rule = 0, esn = 1;
  if (!rekeyed_rule(sa, rekeyed, rule, esn)) return false;
  const IkeSaSingleProposal::Owner owner = ike2_child_proposal_owner(sa, kExchangeKindChild);
  IkeSaSingleProposal built(&owner, 0);
  RekeyVariant variant(built, esn);
  idref ref = ike2_policy_log_reference(sa, 1);
  uint32_t spis[3] = {rekeyed[0], rekeyed[1], rekeyed[2]};
  bool any = false;
  for (uint32_t n = 0; n < kMaxVariants; ++n) {
    if (!ike_neighbours().sadb.sadbGetIPsecProposal(kIkeVersion, &rule, n, spis, static_cast<IkeSaProposal*>(&variant),
                                                    &ref))
      return false;
    if (!variant.close()) break;
    any = true;
  }
  if (any) built.moveTo(out);
  return any;
}

// The responder's proposals for a request: those of the rule its bundle comes under.
bool request_proposals(Ike2Sa& sa, const uint32_t (&rekeyed)[3], const IkeSelectorPair& selectors,
                       IkeSaSingleProposal& out) {
  Ike2ChildInstall in;
  in.selectors = selectors;
  if (ike2_child_sa_choose_bundle(sa, rekeyed, in) != 0) return false;
  return ike2_rule_proposals(sa, in.ipsecRule, kExchangeKindChild, out);
}

bool same_selectors(const IkeSelectorPair& a, const IkeSelectorPair& b) {
  return ike_ts_list_covered(a, b) && ike_ts_list_covered(b, a);
}

// The bundle that holds the first rekeyed inbound SA, when this IKE SA owns it; the SA database's shared lock is
// held by the caller.
const lpsadb_bundle* owned_rekeyed_bundle(Ike2Sa& sa, const uint32_t (&rekeyed)[3]) {
  constexpr uint8_t kProtocols[3] = {LPSADB_PROTO_AH, LPSADB_PROTO_ESP, LPSADB_PROTO_IPCOMP};
  for (uint32_t slot = 0; slot < 3; ++slot) {
    if (rekeyed[slot] == 0) continue;
    const lpsadb_sa_pair* pair = lpsadb_find_in_sa_pair(kProtocols[slot], rekeyed[slot]);
    const lpsadb_bundle* bundle = pair == nullptr ? nullptr : pair->bundle;
    const lpsadb_owner* owner = lpsadb_bundle_owner(bundle);
    return owner != nullptr && owner->saref == sa.localSpi() ? bundle : nullptr;
  }
  return nullptr;
}

// A rekey: the bundle that holds the rekeyed inbound SA of this IKE SA.
bool rekeyed_bundle(Ike2Sa& sa, const uint32_t (&rekeyed)[3], Ike2ChildInstall& in) {
  lpsadb_shared_guard guard;
  lpsadb_lock_shared(guard);
  const lpsadb_bundle* bundle = owned_rekeyed_bundle(sa, rekeyed);
  if (bundle == nullptr || !same_selectors(bundle->selectors, in.selectors)) return false;
  in.filter = bundle->filter;
  in.ipsecRule = bundle->ipsec_rule;
  // The replacement runs in the mode the exchange negotiated, which holds transport mode only for a bundle in it.
  in.transport = in.transport && (bundle->mode.flags & IKE2_MODE_TRANSPORT) != 0;
  return true;
}

// A new Child SA for a packet's request: its selectors as the policy builds them for the request's filter, and the
// mode of the request's rule.
bool selectors(Ike2Sa& sa, const IkeChildTrigger& trigger, uint32_t message_id, IkeSelectorPair& out, bool& transport) {
  return ike2_trigger_selectors(sa, trigger, message_id, out, transport);
}

// A rekey: the bundle of the rekeyed inbound SAs, owned by this IKE SA, runs in transport mode.
bool rekey_transport(Ike2Sa& sa, const uint32_t (&rekeyed)[3]) {
  lpsadb_shared_guard guard;
  lpsadb_lock_shared(guard);
  const lpsadb_bundle* bundle = owned_rekeyed_bundle(sa, rekeyed);
  return bundle != nullptr && (bundle->mode.flags & IKE2_MODE_TRANSPORT) != 0;
}

// The filter and rule the Child SA comes under (into `in`, whose selectors are ours local): what we asked for on a
// packet's behalf goes to the request's, the rest as a responder chooses them. 0, or the status to refuse with.
uint32_t choose_rule(Ike2ExchangeCHILD& x, Ike2ChildInstall& in) {
  if (!x.responder() && x.hasTrigger && x.purpose() == IKE2_PURPOSE_CREATE_CHILD_SA) {
    in.filter = ike2_trigger_filter(x.trigger);
    in.ipsecRule = x.trigger.ipsecRule;
    return 0;
  }
  return ike2_child_sa_choose_bundle(*x.ikeSa(), x.rekeyedIn(), in);
}

bool install(Ike2ExchangeCHILD& x) {
  Ike2Sa& sa = *x.ikeSa();
  const uint32_t status = choose_rule(x, x.install);
  if (status != 0) {
    x.setStatus(status, 0);
    return false;
  }
  ike2_policy_fill_install(sa, x.install);
  return x.installChild();
}

// The bundles of the rule the installation will choose. Without a rule the installation refuses with its own
// status (selectors no rule takes are not a matter of protocols).
bool protocols(Ike2ExchangeCHILD& x, uint32_t mask) {
  Ike2ChildInstall in;
  in.selectors = x.install.selectors;
  in.transport = x.install.transport;
  if (choose_rule(x, in) != 0) return true;
  return ike2_rule_has_bundle_of(*x.ikeSa(), in.ipsecRule, mask, x.messageId());
}

uint16_t narrow(Ike2Sa& sa, const IkeSelectorPair& offered, bool& transport, IkeSelectorPair& answer) {
  Ike2ChildInstall scratch;
  return ike2_policy_narrow(sa, offered, transport, answer, scratch);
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
  policy.rekeyProposals = &rekey_proposals;
  policy.requestProposals = &request_proposals;
  policy.install = &install;
  policy.narrow = &narrow;
  policy.selectors = &selectors;
  policy.rekeyTransport = &rekey_transport;
  policy.protocols = &protocols;
  return policy;
}
