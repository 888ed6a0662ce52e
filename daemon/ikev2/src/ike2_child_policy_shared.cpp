// The Child SA answers IKE_AUTH and CREATE_CHILD_SA share, over the installed policy.
#include "ike2_child_policy_shared.h"

#include <ike/bindings.h>
#include <ike/log_records.h>
#include <ike/log_text.h>
#include <ike/notify_names.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/model.h>
#include <policy/ike_proposals.h>
#include <policy/ike_trsel.h>

#include <cstring>

namespace {

// IKEv2's proposals (the builder's version argument).
inline constexpr uint32_t kIkeVersion = 2;
// A rule's variants are its PFS entries times its bundles; more than this many is not a policy anyone writes.
inline constexpr uint32_t kMaxVariants = 64;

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

// The protocol-set rating of a rule without a bundle of that set.
inline constexpr uint32_t kNoBundle = 255;

// Protocol bits of a bundle and of the agreed records: AH 1, ESP 2, IPcomp 4.
constexpr uint32_t kProtocolBit[3] = {1, 2, 4};

uint32_t bundle_mask(const LPCFG::PROTO_IPSEC_t& b) {
  return (b.transforms_ah.empty() ? 0u : kProtocolBit[IKE2_CHILD_AH]) |
         (b.transforms_esp.empty() ? 0u : kProtocolBit[IKE2_CHILD_ESP]) |
         (b.transforms_ipcomp.empty() ? 0u : kProtocolBit[IKE2_CHILD_IPCOMP]);
}

bool lists(const LPCFG::alg_list_t& list, IkeAlgId id) {
  for (const LPCFG::alg_t* a : list.algs)
    if (a != nullptr && a->algId == id) return true;
  return false;
}

// The bundle's transform that offered the chosen algorithms (null: none did).
const LPCFG::params_ah_t* chosen_ah(const LPCFG::PROTO_IPSEC_t& b, const Ike2ChildSaRecord& record) {
  for (const LPCFG::params_ah_t& t : b.transforms_ah)
    if (lists(t.integrity, record.first)) return &t;
  return nullptr;
}

// A combined-mode cipher negotiates no integrity, whatever else the transform lists.
const LPCFG::params_esp_t* chosen_esp(const LPCFG::PROTO_IPSEC_t& b, const Ike2ChildSaRecord& record) {
  for (const LPCFG::params_esp_t& t : b.transforms_esp)
    if (lists(t.cipher, record.first) && (record.second == 0 || lists(t.integrity, record.second))) return &t;
  return nullptr;
}

template <class Params>
void take_lifetimes(const Params& p, Ike2ChildSaRecord& record) {
  record.hardSeconds = p.expiry_time;
  record.hardBytes = uint64_t{p.expiry_traffic} * 1024;
}

// The hard lifetimes (seconds, kilobytes) of the agreed AH and ESP records from the rule's bundle of exactly the
// agreed protocols and its transforms of the chosen algorithms. A rule may list several bundles of the same
// protocols, each its own offer, so the bundle is the first whose transforms hold what was chosen; failing that, the
// first bundle of those protocols (the one whose key flags apply) with its first transforms. IPcomp has no lifetimes.
void hard_lifetimes(uint32_t rule, uint32_t mask, Ike2ChildSaRecords& records) {
  const bool ah = (mask & kProtocolBit[IKE2_CHILD_AH]) != 0, esp = (mask & kProtocolBit[IKE2_CHILD_ESP]) != 0;
  if (!ah && !esp) return;
  auto guard = LPCFG::lsp_lock_shared();
  const LPCFG::rule_ipsec_t* r = LPCFG::lsp_find_rule_ipsec(rule);
  if (r == nullptr) return;
  const LPCFG::PROTO_IPSEC_t* first = nullptr;
  for (const LPCFG::PROTO_IPSEC_t* b : r->bundles) {
    if (b == nullptr || bundle_mask(*b) != mask) continue;
    if (first == nullptr) first = b;
    const LPCFG::params_ah_t* a = ah ? chosen_ah(*b, records[IKE2_CHILD_AH]) : nullptr;
    const LPCFG::params_esp_t* e = esp ? chosen_esp(*b, records[IKE2_CHILD_ESP]) : nullptr;
    if ((ah && a == nullptr) || (esp && e == nullptr)) continue;
    if (a != nullptr) take_lifetimes(*a, records[IKE2_CHILD_AH]);
    if (e != nullptr) take_lifetimes(*e, records[IKE2_CHILD_ESP]);
    return;
  }
  if (first == nullptr) return;
  if (ah) take_lifetimes(first->transforms_ah.front(), records[IKE2_CHILD_AH]);
  if (esp) take_lifetimes(first->transforms_esp.front(), records[IKE2_CHILD_ESP]);
}

}  // namespace

idref ike2_policy_log_reference(Ike2Sa& sa, uint32_t message_id) {
  return ike_sa_idref(
      ike_make_sa_ref(sa.localSpi(), sa.majorVersion(), message_id, static_cast<uint16_t>(sa.logLevel()), sa.role()));
}

lpsadb_filter_ref ike2_trigger_filter(const IkeChildTrigger& trigger) {
  idref owner;
  static_assert(sizeof(owner) == sizeof(trigger.filter.bytes));
  std::memcpy(&owner, trigger.filter.bytes, sizeof owner);
  return lpsadb_filter_ref_from_idref(owner);
}

bool ike2_trigger_rule(Ike2Sa& sa, const IkeChildTrigger& trigger, Ike2KeyedRule& out) {
  for (const Ike2KeyedRule& k : ike2_keyed_rules(sa.ikeRule()))
    if (k.rule == trigger.ipsecRule) {
      out = k;
      return true;
    }
  return false;
}

bool ike2_trigger_selectors(Ike2Sa& sa, const IkeChildTrigger& t, uint32_t message_id, IkeSelectorPair& out,
                            bool& transport) {
  Ike2KeyedRule k;
  if (!ike2_trigger_rule(sa, t, k)) return false;
  const lpsadb_filter_ref filter = ike2_trigger_filter(t);
  out = IkeSelectorPair{};
  out.local = t.selectors.local;
  out.remote = t.selectors.remote;
  idref ref = ike2_policy_log_reference(sa, message_id);
  if (ike_fwd_lpGetIke2IPsecTrSel(&filter, t.ipsecRule, &sa.identityInPlace(IkeSa::PEER_ID), k.transport ? 1 : 0, 0,
                                  &out, &ref) != LP_TRSEL_BUILT)
    return false;
  transport = k.transport;
  return true;
}

std::vector<Ike2KeyedRule> ike2_keyed_rules(uint32_t ike_rule) {
  std::vector<Ike2KeyedRule> out;
  auto guard = LPCFG::lsp_lock_shared();
  for (const LPCFG::rule_ipsec_t* r : LPCFG::lsp_ipsec_rules()) {
    if (r == nullptr || r->keyman == nullptr || r->keyman->id != ike_rule) continue;
    Ike2KeyedRule k;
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

IkeSaSingleProposal::Owner ike2_child_proposal_owner(Ike2Sa& sa, uint32_t exchange_kind) {
  IkeSaSingleProposal::Owner owner{exchange_kind, {}};
  const Ike2VuzaroAlgs& algs = sa.vuzaro().algs();
  owner.ke[0] = algs.keyExchange;
  for (size_t a = 0; a < algs.additional.size() && a < 7; ++a) owner.ke[a + 1] = algs.additional[a];
  return owner;
}

bool ike2_keyed_rule_proposals(Ike2Sa& sa, uint32_t exchange_kind, bool every_rule, IkeSaSingleProposal& out) {
  const idref ref = ike2_policy_log_reference(sa, 1);
  // A rule whose PFS is "as the IKE SA" offers the IKE SA's own key exchanges.
  const IkeSaSingleProposal::Owner owner = ike2_child_proposal_owner(sa, exchange_kind);
  IkeSaSingleProposal built(&owner, 0);
  bool any = false;
  for (const Ike2KeyedRule& k : ike2_keyed_rules(sa.ikeRule())) {
    // The initiator asks only under the rule its selectors come from.
    if (!every_rule && k.filter == 0) continue;
    any = rule_proposals(k.rule, built, ref) || any;
    if (!every_rule) break;
  }
  if (any) built.moveTo(out);
  return any;
}

bool ike2_rule_proposals(Ike2Sa& sa, uint32_t ipsec_rule, uint32_t exchange_kind, IkeSaSingleProposal& out) {
  const idref ref = ike2_policy_log_reference(sa, 1);
  const IkeSaSingleProposal::Owner owner = ike2_child_proposal_owner(sa, exchange_kind);
  IkeSaSingleProposal built(&owner, 0);
  if (!rule_proposals(ipsec_rule, built, ref)) return false;
  built.moveTo(out);
  return true;
}

uint16_t ike2_policy_narrow(Ike2Sa& sa, const IkeSelectorPair& offered, bool& transport, IkeSelectorPair& answer,
                            Ike2ChildInstall& install) {
  Ike2ChildTs ts;
  ts.ikeRule = sa.ikeRule();
  ts.peer = &sa.identityInPlace(IkeSa::PEER_ID);
  ts.localAddress = sa.localEndpoint().address;
  ts.remoteAddress = sa.peerEndpoint().address;
  ts.proposal = offered;
  ts.transport = transport;
  ts.logRef = ike2_policy_log_reference(sa, 1);
  if (ike2_select_child_ts(ts) != 0) return IKE2_N_TS_UNACCEPTABLE;
  // The chosen rule must be one whose proposals were offered to the choice.
  bool keyed = false;
  for (const Ike2KeyedRule& k : ike2_keyed_rules(sa.ikeRule())) keyed = keyed || k.rule == ts.ipsecRule;
  if (!keyed) return IKE2_N_TS_UNACCEPTABLE;
  answer = ts.answer;
  transport = ts.transport;
  install.filter = ts.filter;
  install.ipsecRule = ts.ipsecRule;
  // The hooks of both exchanges hand back one notification: a narrowed answer carries this one.
  return (ts.exchangeFlags & IKE2_XF_ADDITIONAL_TS) != 0 ? IKE2_N_ADDITIONAL_TS_POSSIBLE : 0;
}

bool ike2_rule_has_bundle_of(Ike2Sa& sa, uint32_t ipsec_rule, uint32_t protocols, uint32_t message_id) {
  if (ipsec_rule == 0) return false;
  const idref ref = ike2_policy_log_reference(sa, message_id);
  // A failed rating (bit 31) is no bundle either.
  return lpRateIPsecProtoSet(ipsec_rule, protocols, &ref) < kNoBundle;
}

void ike2_policy_fill_install(Ike2Sa& sa, Ike2ChildInstall& in) {
  const IkeIdentity& peer = sa.identityInPlace(IkeSa::PEER_ID);
  // A tunnel's bundle counts on the configuration record its IKE SA holds and carries the internal address.
  in.peer.value = sa.cfgRecordKey();
  in.cfgAddress = sa.negotiated().internal_address;
  // The owner's name goes out to the front ends as the IKE SA's Remote IKE ID does: typed and escaped by the identity
  // printer. The peer chose those bytes, and raw they would forge lines in a listing or stop at a binary id's NUL.
  in.peer.text.clear();
  if (peer.kind != 0 || peer.length != 0) {
    IkeLogText text;
    text.verbosity = 1;
    lp_print_ipsecid(peer, text, 0);
    in.peer.text = std::move(text.text);
  }
  // The SA database relates the bundle to its IKE SA by the local SPI (as INFORMATIONAL deletes find it).
  in.saref = sa.localSpi();
  in.ikeSa = &sa;
  in.engine = sa.engine();
  const IkeEndpoint& local = sa.localEndpoint();
  const IkeEndpoint& remote = sa.peerEndpoint();
  in.local = {local.address, local.port, local.protocol};
  in.remote = {remote.address, remote.port, remote.protocol};
  // ESP in UDP behind a NAT (the detection's bits are the install's), in the TCP stream over TCP.
  in.nat = sa.natState();
  in.tcp = remote.protocol == 6;
  in.logRef = ike2_policy_log_reference(sa, 1);
  uint32_t mask = 0;
  for (uint32_t slot = 0; slot < 3; ++slot)
    if (in.records[slot].outSpi != 0) mask |= kProtocolBit[slot];
  hard_lifetimes(in.ipsecRule, mask, in.records);
  // Key contexts single or multicore as the rule's bundle of the agreed protocols says.
  for (uint32_t slot = 0; slot < 3; ++slot)
    in.keyFlags[slot] = LPCFG::lsp_bundle_sa_flags(in.filter.filter_id, in.ipsecRule, mask, kProtocolBit[slot]);
}
