// The first Child SA of IKE_AUTH as the installed policy answers it: the ESP proposals of the IPsec rules the SA's
// IKE rule keys, the initiator's selectors from the first filter of those rules, the responder's narrowing (the same
// decisions CREATE_CHILD_SA takes) and the installation of the bundle into the SA database.
#include <ikev2/ike2_auth_child_policy_queries.h>

#include <ike/bindings.h>
#include <ikev2/ike2_child_sa.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_sa.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/model.h>
#include <policy/ike_proposals.h>
#include <policy/ike_trsel.h>

#include <cstdint>
#include <vector>

namespace {

// IKEv2's proposals (the builder's version argument).
inline constexpr uint32_t kIkeVersion = 2;
// The exchange kind of IKE_AUTH as proposals know their owner.
inline constexpr uint32_t kExchangeKindAuth = 9;
// A rule's variants are its PFS entries times its bundles; more than this many is not a policy anyone writes.
inline constexpr uint32_t kMaxVariants = 64;

idref log_reference(Ike2Sa& sa) {
  idref ref{};
  ref.id = sa.localSpi();
  ref.value = 1;  // IKE_AUTH's message ID
  ref.tag = static_cast<uint16_t>(sa.logLevel());
  ref.kind = 2;
  ref.role = sa.role() == 1 ? 2 : 1;
  return ref;
}

// The IPsec rules the IKE rule keys, in the policy's order, and for each the first filter that uses it (0 none).
struct KeyedRule {
  uint32_t rule = 0;
  uint32_t filter = 0;
  bool transport = false;
};
std::vector<KeyedRule> keyed_rules(uint32_t ikeRule) {
  std::vector<KeyedRule> out;
  auto guard = LPCFG::lsp_lock_shared();
  for (const LPCFG::rule_ipsec_t* r : LPCFG::lsp_ipsec_rules()) {
    if (r == nullptr || r->keyman == nullptr || r->keyman->id != ikeRule) continue;
    KeyedRule k;
    k.rule = r->id;
    // Transport mode when the rule has no tunnel or asks for transport (as its proposals say).
    k.transport = r->tunnels.empty() || r->transport == 1;
    for (const LPCFG::cfg_filter_t* f : LPCFG::lsp_filters()) {
      if (f == nullptr || k.filter != 0) continue;
      for (const LPCFG::chain_rule_ipsec_t& chain : f->rules)
        for (const LPCFG::rule_ipsec_t* used : chain)
          if (used == r) k.filter = f->id;
    }
    out.push_back(k);
  }
  return out;
}

uint32_t child_proposal_count(const IkeSaSingleProposal& p) {
  return static_cast<uint32_t>(p.proposalCount(SA_PROTO_ESP)) + p.proposalCount(SA_PROTO_AH);
}

// Every variant of one IPsec rule appended to `out`; false when the rule has none the policy can build.
bool rule_proposals(uint32_t rule, IkeSaSingleProposal& out, const idref& ref) {
  bool any = false;
  for (uint32_t n = 0; n < kMaxVariants; ++n) {
    const uint32_t before = child_proposal_count(out);
    if (!lp_build_ike2_child_proposals(kIkeVersion, rule, n, out, &ref)) return any;
    if (child_proposal_count(out) == before) break;
    any = true;
  }
  return any;
}

// Both roles: the proposals of the IPsec rules the SA's IKE rule keys (the responder chooses the rule by the
// selectors only after the proposal, so every keyed rule's variants are offered to the choice).
bool proposals(Ike2Sa& sa, IkeSaSingleProposal& out) {
  idref ref = log_reference(sa);
  // Built as IKE_AUTH's: the first Child SA takes its keys from the IKE SA, so no PFS method goes in.
  const IkeSaSingleProposal::Owner owner{kExchangeKindAuth, {}};
  IkeSaSingleProposal built(&owner, 0);
  bool any = false;
  for (const KeyedRule& k : keyed_rules(sa.ikeRule())) {
    // The initiator asks only under the rule its selectors come from.
    if (sa.role() != 1 && k.filter == 0) continue;
    any = rule_proposals(k.rule, built, ref) || any;
    if (sa.role() != 1) break;
  }
  if (any) built.moveTo(out);
  return any;
}

// The rule the initiator asks under: the first keyed rule a filter uses.
bool initiator_rule(Ike2Sa& sa, KeyedRule& out) {
  for (const KeyedRule& k : keyed_rules(sa.ikeRule()))
    if (k.filter != 0) {
      out = k;
      return true;
    }
  return false;
}

bool selectors(Ike2Sa& sa, IkeSelectorPair& out, bool& transport) {
  KeyedRule k;
  if (!initiator_rule(sa, k)) return false;
  lpsadb_filter_ref filter{};
  filter.filter_id = k.filter;
  out = IkeSelectorPair{};
  idref ref = log_reference(sa);
  if (ike_fwd_lpGetIke2IPsecTrSel(&filter, k.rule, &sa.identityInPlace(IkeSa::PEER_ID), nullptr, k.transport ? 1 : 0, 0,
                                  &out, &ref) != LP_TRSEL_BUILT)
    return false;
  transport = k.transport;
  return true;
}

uint16_t narrow(Ike2ExchangeAUTH& x, const IkeSelectorPair& offered, bool& transport, IkeSelectorPair& answer) {
  Ike2Sa& sa = *x.ikeSa();
  Ike2ChildTs ts;
  ts.ikeRule = sa.ikeRule();
  ts.peer = &sa.identityInPlace(IkeSa::PEER_ID);
  ts.localAddress = sa.localEndpoint().address;
  ts.remoteAddress = sa.peerEndpoint().address;
  ts.proposal = offered;
  ts.transport = transport;
  ts.logRef = log_reference(sa);
  if (ike2_select_child_ts(ts) != 0) return IKE2_N_TS_UNACCEPTABLE;
  // The chosen rule must be one whose proposals were offered to the choice.
  bool keyed = false;
  for (const KeyedRule& k : keyed_rules(sa.ikeRule())) keyed = keyed || k.rule == ts.ipsecRule;
  if (!keyed) return IKE2_N_TS_UNACCEPTABLE;
  answer = ts.answer;
  transport = ts.transport;
  x.install.filter = ts.filter;
  x.install.ipsecRule = ts.ipsecRule;
  return 0;
}

// The hard lifetimes of the rule's first ESP entry (seconds, kilobytes).
void hard_lifetimes(uint32_t rule, Ike2ChildSaRecord& record) {
  auto guard = LPCFG::lsp_lock_shared();
  const LPCFG::rule_ipsec_t* r = LPCFG::lsp_find_rule_ipsec(rule);
  if (r == nullptr) return;
  for (const LPCFG::PROTO_IPSEC_t* b : r->bundles) {
    if (b == nullptr || b->transforms_esp.empty()) continue;
    record.hardSeconds = b->transforms_esp.front().expiry_time;
    record.hardBytes = uint64_t{b->transforms_esp.front().expiry_traffic} * 1024;
    return;
  }
}

bool install(Ike2ExchangeAUTH& x) {
  Ike2Sa& sa = *x.ikeSa();
  Ike2ChildInstall& in = x.install;
  if (!x.responder()) {
    KeyedRule k;
    if (!initiator_rule(sa, k)) return false;
    in.filter = lpsadb_filter_ref{};
    in.filter.filter_id = k.filter;
    in.ipsecRule = k.rule;
  }
  if (in.ipsecRule == 0) return false;
  const IkeIdentity& peer = sa.identityInPlace(IkeSa::PEER_ID);
  in.peer.value = sa.localSpi();
  in.peer.text =
      peer.data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(peer.data), peer.length);
  // The SA database relates the bundle to its IKE SA by the local SPI (as INFORMATIONAL deletes find it).
  in.saref = sa.localSpi();
  in.ikeSa = &sa;
  const IkeEndpoint& local = sa.localEndpoint();
  const IkeEndpoint& remote = sa.peerEndpoint();
  in.local = {local.address, local.port, local.protocol};
  in.remote = {remote.address, remote.port, remote.protocol};
  // ESP in UDP behind a NAT (the detection's bits are the install's), in the TCP stream over TCP.
  in.nat = sa.natState();
  in.tcp = remote.protocol == 6;
  in.logRef = log_reference(sa);
  hard_lifetimes(in.ipsecRule, in.records[IKE2_CHILD_ESP]);
  // Key contexts single or multicore as the rule's bundle of the agreed protocols says.
  constexpr uint32_t kProtocolBit[3] = {1, 2, 4};
  uint32_t mask = 0;
  for (uint32_t slot = 0; slot < 3; ++slot)
    if (in.records[slot].outSpi != 0) mask |= kProtocolBit[slot];
  for (uint32_t slot = 0; slot < 3; ++slot)
    in.keyFlags[slot] = LPCFG::lsp_bundle_sa_flags(in.filter.filter_id, in.ipsecRule, mask, kProtocolBit[slot]);
  return x.installChild();
}

}  // namespace

Ike2AuthChildPolicy ike2_auth_child_policy_queries() {
  Ike2AuthChildPolicy policy;
  policy.proposals = &proposals;
  policy.selectors = &selectors;
  policy.narrow = &narrow;
  policy.install = &install;
  return policy;
}
