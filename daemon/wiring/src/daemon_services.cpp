// The engine's neighbours as the daemon's owners provide them: the engine passes SA references by value and rule
// ids by pointer, the owners take them by pointer and reference with a log owner of their own, so each member only
// reshapes its arguments. A null pointer from the engine answers as an unknown rule or SA.
#include <derkit/oid_map.h>
#include <derkit/printable_dn.h>
#include <wiring/daemon_neighbours.h>
#include <ike/ike_creation.h>
#include <ike/log_text.h>
#include <ike/neighbours.h>
#include <lp_cfg/ikecfg_client.h>
#include <lp_cfg/installed.h>
#include <policy/ike_auth.h>
#include <policy/ike_proposals.h>
#include <policy/ike_rules.h>
#include <policy/ike_trsel.h>
#include <policy/lsp_names.h>
#include <policy/pmp_client.h>
#include <sadb/sadb_bundle_create.h>
#include <sadb/sadb_bundle_request.h>
#include <sadb/sadb_events.h>
#include <sadb/sadb_queries.h>
#include <sadb/sadb_reports.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The engine's log context is the owner of its messages, or none.
const idref& log_owner(const idref* context) {
  static const idref none{};
  return context ? *context : none;
}

// The policy's port record of a peer and the engine's.
void copy_ports(const IkePortTriple& from, IkeTunnelPorts* to) {
  if (to) *to = IkeTunnelPorts{from.udp, from.natt, from.tcp};
}
IkePortTriple policy_ports(const IkeTunnelPorts* ports) {
  return ports ? IkePortTriple{ports->ike, ports->natt, ports->tcp} : IkePortTriple{};
}

// Local policy: questions about one IKE rule by id, tunnels and the responder's rule.
class DaemonRulePolicy final : public IkeRulePolicy {
public:
  bool lp_ike_rule_allows_addresses(const uint32_t* rule_id, const IkeEndpointRecord* local,
                                    const IkeEndpointRecord* peer) override {
    return rule_id && local && peer && ::lp_ike_rule_allows_addresses(*rule_id, local->address, peer->address);
  }
  bool lp_rule_ipsec_select_tunnel(uint32_t ipsec_rule, uint32_t ike_rule, IkeEndpointRecord* local,
                                   const IkeEndpointRecord* remote, IkeTunnelPorts* ports) override {
    if (!local || !remote) return false;
    // The policy also fills the peer's port and protocol; the engine only gives the address.
    IkeEndpointRecord peer = *remote;
    IkePortTriple triple = policy_ports(ports);
    const bool found = ::lp_rule_ipsec_select_tunnel(ipsec_rule, ike_rule, *local, peer, ports ? &triple : nullptr);
    copy_ports(triple, ports);
    return found;
  }
  bool lp_rule_ipsec_get_tunnel(uint32_t ipsec_rule, uint32_t ike_rule, uint16_t index, IkeEndpointRecord* local,
                                IkeEndpointRecord* remote, IkeTunnelPorts* ports) override {
    if (!local || !remote) return false;
    IkePortTriple triple = policy_ports(ports);
    const bool found =
        ::lp_rule_ipsec_get_tunnel(ipsec_rule, ike_rule, index, *local, *remote, ports ? &triple : nullptr);
    copy_ports(triple, ports);
    return found;
  }
  bool lp_rule_ipsec_keyman_id(uint32_t sa_kind, const uint32_t* ipsec_rule, uint32_t* ike_rule_id) override {
    return ipsec_rule && ike_rule_id && ::lp_rule_ipsec_keyman_id(sa_kind, *ipsec_rule, *ike_rule_id);
  }
  // Without the peer's identity the policy chooses by the peer's address.
  bool lpGetIkeRuleAsResponder(uint32_t sa_kind, const IkeEndpointRecord* remote, const IkeEndpointRecord* local,
                               uint32_t* rule_id, const idref* log_context) override {
    if (!remote || !local || !rule_id) return false;
    IkeIdentity none;
    ike_id_init(none);
    return ::lpGetIkeRuleAsResponder(sa_kind, *remote, *local, none, *rule_id, log_owner(log_context));
  }
  // After the peer's identity is known. The requested IDr does not change the choice; the rule id stays at the
  // no-rule value (true) when no rule accepts the peer.
  bool lpClarifyIke2RuleAsResponder(uint32_t sa_kind, const IkeEndpointRecord* peer, const IkeEndpointRecord* local,
                                    const IkeIdentity* peer_identity, const IkeIdentity* requested_idr,
                                    const IkeNegotiatedTransform* transform, const uint8_t* auth_kind,
                                    uint32_t* rule_id, const idref* log_context) override {
    if (!peer || !local || !peer_identity || !transform || !auth_kind || !rule_id) return false;
    return ::lpClarifyIke2RuleAsResponder(sa_kind, *peer, *local, *peer_identity, nullptr, *transform, auth_kind[0],
                                          auth_kind[1], requested_idr, *rule_id, log_owner(log_context));
  }
  int32_t lp_ike_rule_log_level(const uint32_t* rule_id) override {
    return rule_id ? ::lp_ike_rule_log_level(*rule_id) : 0;
  }
  uint32_t lp_ike_rule_peer_check(const uint32_t* rule_id, const IkeEndpointRecord* peer) override {
    return rule_id && peer ? ::lp_ike_rule_peer_check(*rule_id, *peer) : 0;
  }
  bool lp_ike_rule_has_auth_entry(const uint32_t* rule_id) override {
    return rule_id && ::lp_ike_rule_has_auth_entry(*rule_id);
  }
  bool lsp_is_pmp_isakmp_rule(const uint32_t* rule_id) override {
    return rule_id && LPCFG::lsp_is_pmp_isakmp_rule(*rule_id);
  }
  bool lp_ikecfg_client_check(const uint32_t* rule_id, const IkeExchange* exchange) override {
    return ::lp_ikecfg_client_check(rule_id, exchange);
  }
  uint32_t lp_hook_returns_zero(const uint32_t*) override { return ::lp_hook_returns_zero(0, 0, nullptr); }
  // The policy reads the second identity, the peer's.
  bool lp_rebind_ike_rule_hook(const IkeResumedSa* record, const IkeIdentity*, const IkeIdentity* second,
                               std::vector<uint32_t>* rules) override {
    if (!record || !second || !rules) return false;
    return lpRebindIkeSaRule(*record, *second, *rules);
  }
  // The policy names a rule or filter it does not hold "unknown".
  bool lsp_log_rule_isakmp_name(const uint32_t* rule_id, std::string* name) override {
    if (!rule_id || !name) return false;
    lsp_rule_isakmp_name(*rule_id, *name);
    return true;
  }
  bool lsp_log_rule_ipsec_name(const uint32_t* rule_id, std::string* name) override {
    if (!rule_id || !name) return false;
    lsp_rule_ipsec_name(*rule_id, *name);
    return true;
  }
  bool lsp_log_filter_name(const lpsadb_filter_ref* filter, std::string* name) override {
    if (!filter || !name) return false;
    lsp_filter_name(LpFilterRef{filter->filter_id, filter->spare, filter->second}, *name);
    return true;
  }
};

// Local policy: PPKs of a rule. The owners ignore the purpose of the PPK questions.
class DaemonPpkPolicy final : public IkePpkPolicy {
public:
  int32_t lp_ike_rule_find_ppk(const uint32_t* rule_id, const IkeIdentity* ppk_identity) override {
    if (!rule_id || !ppk_identity) return 0;
    return ::lp_ike_rule_find_ppk(0, *rule_id, *ppk_identity) ? 1 : 0;
  }
  bool lp_ike_rule_get_ppk_id(const uint32_t* rule_id, uint32_t index, IkeIdentity* identity) override {
    return rule_id && identity && ::lp_ike_rule_get_ppk_id(0, *rule_id, *identity, index);
  }
  uint32_t lp_ike_rule_ppk_count(const uint32_t* rule_id) override {
    return rule_id ? ::lp_ike_rule_ppk_count(0, *rule_id) : 0;
  }
  bool lp_ike_rule_has_ppk(const uint32_t* rule_id) override { return rule_id && ::lp_ike_rule_has_ppk(0, *rule_id); }
  bool lp_ike_rule_ppk_mandatory(const uint32_t* rule_id) override {
    return rule_id && ::lp_ike_rule_ppk_mandatory(0, *rule_id);
  }
  // The policy-wide PPK of an identity, its key copied into the engine's string.
  bool lsp_find_ppk(const IkeIdentity* ppk_identity, std::string* key) override {
    if (!ppk_identity || !key) return false;
    const IkeIdentity& id = *ppk_identity;
    LPCFG::lsp_ppk_found_t found;
    const bool ok = LPCFG::lsp_find_ppk(LPCFG::lsp_identity_t{id.data, id.length, id.kind}, found);
    const std::unique_ptr<std::string> secret(found.secret);
    if (!ok || !secret) return false;
    key->swap(*secret);
    // What the engine's string held before (a key, perhaps) is wiped before it is freed.
    OPENSSL_cleanse(secret->data(), secret->size());
    return true;
  }
};

// Local policy: proposals, the ratings of protocol sets and transforms, and the responder's traffic selectors.
class DaemonProposalPolicy final : public IkeProposalPolicy {
public:
  bool lp_build_ike2_sa_proposals(const uint32_t* ike_rule, uint32_t variant, IkeSaProposal* proposals,
                                  const idref* log_context) override {
    return ike_rule && proposals && ::lp_build_ike2_sa_proposals(*ike_rule, variant, *proposals, log_context);
  }
  bool lp_build_ike2_child_proposals(uint32_t kind, const uint32_t* ipsec_rule, uint32_t variant,
                                     IkeSaProposal* proposals, const idref* log_context) override {
    return ipsec_rule && proposals &&
           ::lp_build_ike2_child_proposals(kind, *ipsec_rule, variant, *proposals, log_context);
  }
  // Bit 31: failure, as the policy answers for an unknown rule.
  uint32_t lpRateIPsecProtoSet(const uint32_t* ipsec_rule, uint32_t protocol_mask) override {
    return ipsec_rule ? ::lpRateIPsecProtoSet(*ipsec_rule, protocol_mask, nullptr) : 0x80000000u;
  }
  // The engine's candidates are the policy's transform records, which the policy completes with lifetimes. The
  // policy takes neither the engine's rating index nor its IKE SA's closing value.
  uint32_t lpRateIPsecSaTransform(uint32_t kind, const uint32_t* ipsec_rule, int32_t, uint32_t protocol_mask,
                                  IkeSaTransform* candidate, bool no_ke, uint32_t, const idref* log_context) override {
    if (!ipsec_rule || !candidate) return 0x80000000u;
    return ::lpRateIPsecSaTransform(kind, *ipsec_rule, protocol_mask, *candidate, no_ke, log_context);
  }
  // SA flags of one protocol of a rule's bundle.
  uint32_t lsp_bundle_sa_flags(const lpsadb_filter_ref* filter, const uint32_t* ipsec_rule, uint32_t protocol_mask,
                               uint32_t protocol) override {
    if (!filter || !ipsec_rule) return 0;
    return LPCFG::lsp_bundle_sa_flags(filter->filter_id, *ipsec_rule, protocol_mask, protocol);
  }
  // The policy takes neither the engine's rating index nor its IKE SA's closing value; a missing record rates
  // 255.
  uint32_t lpValidateIke2SaTransform(const uint32_t* ike_rule, IkeSaTransform* candidate, uint32_t*,
                                     const idref* log_context) override {
    if (!ike_rule || !candidate) return 255;
    return ::lpValidateIke2SaTransform(*ike_rule, *candidate, log_context);
  }
  uint32_t lp_check_params_ike_grouping(IkeSaTransform* candidate, uint32_t*, const idref* log_context) override {
    if (!candidate) return 255;
    return ::lp_check_params_ike_grouping(*candidate, log_context);
  }
  uint32_t lp_rule_ike_id(const uint32_t* ike_rule) override { return ike_rule ? *ike_rule : 0; }
  uint32_t lpGetIke2IPsecTrSel(const lpsadb_filter_ref* filter, uint32_t ipsec_rule, const IkeIdentity* peer_identity,
                               uint32_t transport, uint32_t cfg_address, IkeSelectorPair* selectors,
                               const idref* log_reference) override {
    if (!filter || !peer_identity || !selectors) return 0;
    return ::lpGetIke2IPsecTrSel(*filter, ipsec_rule, *peer_identity, transport != 0, cfg_address, *selectors,
                                 log_owner(log_reference));
  }
  uint32_t lp_optimize_ike2_ts(const lpsadb_filter_ref* filter, uint32_t ipsec_rule, const IkeIdentity* peer_identity,
                               const IkeSelectorPair* proposal, uint32_t transport, uint32_t cfg_address, bool optimise,
                               IkeSelectorPair* selectors, const idref* log_reference) override {
    if (!filter || !peer_identity || !proposal || !selectors) return 0;
    return ::lp_optimize_ike2_ts(*filter, ipsec_rule, *peer_identity, *proposal, transport != 0, cfg_address, optimise,
                                 *selectors, log_owner(log_reference));
  }
  // The responder's narrowing of the peer's selectors; a missing record refuses them.
  uint32_t lp_narrow_ike2_ts(uint32_t ike_rule, const IkeIdentity* peer_identity, uint32_t local_address,
                             uint32_t remote_address, IkeSelectorPair* proposal, uint32_t* transport,
                             uint32_t cfg_address, lpsadb_filter_ref* filter, uint32_t* ipsec_rule,
                             const idref* log_reference) override {
    if (!peer_identity || !proposal || !transport || !filter || !ipsec_rule) return LP_TS_REFUSED;
    bool transport_mode = *transport != 0;
    const uint32_t result =
        ::lp_narrow_ike2_ts(ike_rule, *peer_identity, nullptr, local_address, remote_address, *proposal, transport_mode,
                            cfg_address, *filter, *ipsec_rule, log_owner(log_reference));
    *transport = transport_mode ? 1 : 0;
    return result;
  }
};

// Local policy: credentials and authentication, run as IKE queries.
class DaemonCredentialPolicy final : public IkeCredentialPolicy {
public:
  uint32_t parseIke2AlgorithmIdentifier(const uint8_t* bytes, uint32_t length, const idref* log_reference) override {
    return ::parseIke2AlgorithmIdentifier(bytes, length, log_owner(log_reference));
  }
  void queryFormMyCertificate(IkeQuery* query) override {
    if (query) ::queryFormMyCertificate(*query);
  }
  void queryFormCertRequestList(IkeQuery* query) override {
    if (query) ::queryFormCertRequestList(*query);
  }
  void querySignAuthData(IkeQuery* query) override {
    if (query) ::querySignAuthData(*query);
  }
  void queryOpenMyCredential(IkeQuery* query) override {
    if (query) ::queryOpenMyCredential(*query);
  }
  void queryOpenPeerCredential(IkeQuery* query) override {
    if (query) ::queryOpenPeerCredential(*query);
  }
  void queryVerifyPeerAuthData(IkeQuery* query) override {
    if (query) ::queryVerifyPeerAuthData(*query);
  }
  void lp_credential_release(LpCredential* credential) override {
    if (credential) ::lp_credential_release(*credential);
  }
};

// Policy-server client: the rule word and SPI of a session's end are the engine's; the client counts the session
// by its context alone. The daemon is never a policy server: a peer's own transaction gets an empty answer and
// never reaches the client, whose requests only our own sessions drive.
class DaemonPmpClient final : public IkePmpClient {
public:
  bool pmp_client_on_ike_attributes(IkeQuery* query) override {
    if (!query || query->isResponder()) return false;
    ::pmp_client_on_ike_attributes(*query);
    return true;
  }
  bool pmp_client_session_done(uint64_t context, uint32_t, uint32_t, const char* failure) override {
    return ::pmp_client_session_done(context, failure);
  }
};

class DaemonCfgClient final : public IkeCfgClient {
public:
  bool lpIkeCfgClientFillRequest(IkeQuery* query) override {
    if (!query) return false;
    ::lpIkeCfgClientFillRequest(*query);
    return true;
  }
  void querySetIkeCfgParams(IkeQuery* query) override {
    if (query) ::querySetIkeCfgParams(*query);
  }
  void lpIkeCfgClientAddRef(uint64_t sa_reference, uint32_t value, const idref* identity) override {
    ::lpIkeCfgClientAddRef(sa_reference, value, nullptr, identity);
  }
  void lpIkeCfgClientReleaseParams(uint64_t sa_reference, uint32_t value, const char* reason,
                                   const idref* identity) override {
    ::lpIkeCfgClientReleaseParams(sa_reference, value, reason, identity);
  }
};

// SA database. sadbCheckForOutTraffic, sadbGetSaref and sadbInSaStatus have the engine's shape already.
class DaemonSadb final : public IkeSadb {
public:
  uint32_t sadbCheckForInTraffic(uint64_t owner) override { return ::sadbCheckForInTraffic(&owner, nullptr); }
  uint32_t sadbCheckForOutTraffic(const IkeEndpointRecord* local, const IkeEndpointRecord* remote) override {
    return ::sadbCheckForOutTraffic(local, remote);
  }
  bool sadbCreateSaBundle(const lpsadb_filter_ref* filter, uint32_t ipsec_rule, const IkeSa* ike_sa,
                          const lpsadb_peer_identity* peer_identity, uint64_t saref, const lpsadb_mode* mode,
                          const IkeSelectorPair* selectors, lpsadb_proposal* proposal, uint32_t cfg_address,
                          const idref* log_context) override {
    if (!filter || !peer_identity || !mode || !selectors || !proposal) return false;
    return ::sadbCreateSaBundle(*filter, ipsec_rule, ike_sa, *peer_identity, saref, *mode, *selectors, *proposal,
                                cfg_address, log_context);
  }
  // A single delete (the pair flag clear); the engine wants to know whether a pair was found.
  bool sadbDeleteInSa(uint32_t protocol_index, uint32_t spi, uint8_t reason) override {
    return ::sadbDeleteInSa(protocol_index, spi, 0, reason) != 0;
  }
  // The pair of an outbound SA is found by the peer's endpoint; the engine passes its IKE SA's saref for the log.
  uint32_t sadbDeleteOutSa(uint64_t saref, const IkeEndpointRecord* peer, uint32_t protocol_index, uint32_t spi,
                           uint8_t delete_pair, uint32_t reason) override {
    return ::sadbDeleteOutSa(&saref, peer, protocol_index, spi, delete_pair, reason);
  }
  void sadbDeleteSaGroup(uint64_t owner, uint32_t reason, const idref* log_context) override {
    // The SA database reads the log owner only.
    ::sadbDeleteSaGroup(owner, reason, const_cast<idref*>(log_context));
  }
  bool sadbExistsAnySa(uint64_t owner) override { return ::sadbExistsAnySa(&owner, nullptr); }
  bool sadbGetBundleList(uint64_t saref, std::vector<uint32_t>* bundles) override {
    if (!bundles) return false;
    ::sadbGetBundleList(saref, *bundles);
    return !bundles->empty();
  }
  bool sadbGetBundleParams(uint64_t saref, uint32_t bundle, IkeSelectorPair* selectors, lpsadb_filter_ref* filter,
                           uint32_t* ipsec_rule) override {
    if (!selectors || !filter || !ipsec_rule) return false;
    return ::sadbGetBundleParams(saref, bundle, *selectors, *filter, *ipsec_rule);
  }
  bool sadbGetIPsecProposal(uint32_t version, const uint32_t* ipsec_rule, uint32_t variant, const uint32_t* in_spis,
                            IkeSaProposal* proposal, const idref* log_context) override {
    if (!ipsec_rule || !in_spis || !proposal) return false;
    const uint32_t spis[3] = {in_spis[0], in_spis[1], in_spis[2]};
    return ::sadbGetIPsecProposal(version, *ipsec_rule, variant, spis, *proposal, 0, log_context);
  }
  uint32_t sadbGetInSa(uint64_t saref, const IkeEndpointRecord* peer, uint32_t protocol_index, uint32_t spi) override {
    return peer ? ::sadbGetInSa(&saref, peer, protocol_index, spi) : 0;
  }
  uint32_t sadbGetOutSa(uint64_t, uint32_t spi, uint32_t protocol_index) override {
    return ::sadbGetOutSa(protocol_index, spi);
  }
  void sadbGetSaList(uint64_t owner, std::vector<uint32_t> (*spi_lists)[3], std::vector<uint32_t>* bundles) override {
    if (spi_lists) ::sadbGetSaList(owner, *spi_lists, idref{});
    if (bundles) ::sadbGetBundleList(owner, *bundles);
  }
  uint64_t sadbGetSaref(const IkeEndpointRecord* peer, uint32_t protocol_index, uint32_t spi) override {
    return ::sadbGetSaref(peer, protocol_index, spi);
  }
  uint32_t sadbInSaStatus(uint32_t protocol_index, uint32_t spi) override {
    return ::sadbInSaStatus(protocol_index, spi);
  }
  uint32_t sadbOutSaStatus(uint64_t saref, const IkeEndpointRecord* peer, uint32_t protocol_index,
                           uint32_t spi) override {
    return ::sadbOutSaStatus(&saref, peer, protocol_index, spi);
  }
  void sadbStopDpd(uint64_t saref, uint32_t, uint32_t, uint32_t) override { ::sadbStopDpd(&saref); }
  // The engine's NAT value is the encapsulation (0x10 UDP, 0x30 TCP, 0 none); its flags fit the driver's octet.
  void sadbUpdateEncap(uint64_t owner, const IkeEndpointRecord* local, const IkeEndpointRecord* peer, uint32_t nat,
                       uint32_t flags) override {
    ::sadbUpdateEncap(&owner, local, peer, static_cast<uint8_t>(nat), static_cast<uint8_t>(flags));
  }
  void sadbUpdateSaRef(uint64_t old_owner, uint64_t new_owner) override {
    ::sadbUpdateSaRef(&old_owner, &new_owner, nullptr);
  }
  // A failed request answers the driver with a drop bundle (everything the filter holds with `wide`): the packets it
  // holds for the request go, and the next packet of the flow asks again. Without the answer the driver would wait
  // for a bundle that never comes and send no further request for the flow. Only single flows under a filter; the
  // engine's flag octet does not change it.
  void lpsadb_log_selector_pair(const idref* owner, const IkeSelectorPair* pair, uint8_t, uint8_t wide,
                                const idref* log_context) override {
    if (!owner || !pair) return;
    ::lpsadb_push_drop_bundle(lpsadb_filter_ref_from_idref(*owner), pair->local, pair->remote, wide != 0, true,
                              log_context);
  }
};

}  // namespace

IkeRulePolicy& ike_daemon_rule_policy() {
  static DaemonRulePolicy instance;
  return instance;
}
IkePpkPolicy& ike_daemon_ppk_policy() {
  static DaemonPpkPolicy instance;
  return instance;
}
IkeProposalPolicy& ike_daemon_proposal_policy() {
  static DaemonProposalPolicy instance;
  return instance;
}
IkeCredentialPolicy& ike_daemon_credential_policy() {
  static DaemonCredentialPolicy instance;
  return instance;
}
IkePmpClient& ike_daemon_pmp_client() {
  static DaemonPmpClient instance;
  return instance;
}
IkeCfgClient& ike_daemon_cfg_client() {
  static DaemonCfgClient instance;
  return instance;
}
IkeSadb& ike_daemon_sadb() {
  static DaemonSadb instance;
  return instance;
}

// The service the engine still reaches by name (ike/services.h).

// The printable text of a DER name: the engine asks in direct order with the default OID map file (its map 0).
// Declared in ike/services.h, which cannot be included beside derkit's headers (both name the default OID map).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-declarations"
bool asn_dn_to_printable(const uint8_t* der, uint32_t length, std::string& out, uint32_t order, uint32_t oid_map) {
  if (!der || oid_map != 0) return false;
  return static_cast<bool>(asn_dn_to_printable(der, length, out,
                                               order == 1 ? PRINTABLE_DN_ORDER_REVERSE : PRINTABLE_DN_ORDER_DIRECT,
                                               OID_MAP_HANDLE_DEFAULT_FILE));
}
#pragma GCC diagnostic pop
