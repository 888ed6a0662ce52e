// The engine's services as the daemon's owners provide them: the engine passes SA references by value and rule
// ids by pointer, the owners take them by pointer and reference with a log owner of their own, so each adapter
// only reshapes its arguments. A null pointer from the engine answers as an unknown rule or SA. (The engine's
// declarations, ike/pass_through.h, name the event manager's data blocks in a way the SA database's headers do not
// share; the link checks these definitions against them.)
#include <derkit/oid_map.h>
#include <derkit/printable_dn.h>
#include <ike/log_text.h>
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
const idref& log_owner(const void* context) {
  static const idref none{};
  return context ? *static_cast<const idref*>(context) : none;
}

}  // namespace

// SA database. sadbCheckForOutTraffic, sadbGetSaref and sadbInSaStatus have the engine's signature already.
uint32_t sadbCheckForInTraffic(uint64_t owner) { return sadbCheckForInTraffic(&owner, nullptr); }
bool sadbExistsAnySa(uint64_t owner) { return sadbExistsAnySa(&owner, nullptr); }
uint32_t sadbGetOutSa(uint64_t, uint32_t spi, uint32_t protocol_index) { return sadbGetOutSa(protocol_index, spi); }
bool sadbGetBundleList(uint64_t saref, std::vector<uint32_t>* bundles) {
  if (!bundles) return false;
  sadbGetBundleList(saref, *bundles);
  return !bundles->empty();
}
void sadbStopDpd(uint64_t saref, uint32_t, uint32_t, uint32_t) { sadbStopDpd(&saref); }
// The engine's NAT value is the encapsulation (0x10 UDP, 0x30 TCP, 0 none); its flags fit the driver's octet.
void sadbUpdateEncap(uint64_t owner, const IkeEndpointRecord* local, const IkeEndpointRecord* peer, uint32_t nat,
                     uint32_t flags) {
  sadbUpdateEncap(&owner, local, peer, static_cast<uint8_t>(nat), static_cast<uint8_t>(flags));
}
// A single delete (the pair flag clear); the engine wants to know whether a pair was found.
bool sadbDeleteInSa(uint32_t protocol_index, uint32_t spi, uint8_t reason) {
  return sadbDeleteInSa(protocol_index, spi, 0, reason) != 0;
}
// The engine's selector is the peer's endpoint, by which outbound SAs are found.
uint32_t sadbOutSaStatus(const void* selector, uint32_t protocol_index, uint32_t spi) {
  return sadbOutSaStatus(nullptr, static_cast<const IkeEndpointRecord*>(selector), protocol_index, spi);
}
// spi_lists: the engine's three SPI lists (AH, ESP, IPcomp); bundles, when given, the bundle ids.
void sadbGetSaList(uint64_t owner, void* spi_lists, void* bundles) {
  if (spi_lists) sadbGetSaList(owner, *static_cast<std::vector<uint32_t>(*)[3]>(spi_lists), idref{});
  if (bundles) sadbGetBundleList(owner, *static_cast<std::vector<uint32_t>*>(bundles));
}
void sadbUpdateSaRef(uint64_t old_owner, uint64_t new_owner) { sadbUpdateSaRef(&old_owner, &new_owner, nullptr); }
// The pair of an outbound SA is found by the peer's endpoint; the engine passes its IKE SA's saref for the log.
uint32_t sadbDeleteOutSa(uint64_t saref, const IkeEndpointRecord* peer, uint32_t protocol_index, uint32_t spi,
                         uint8_t delete_pair, uint32_t reason) {
  return sadbDeleteOutSa(&saref, peer, protocol_index, spi, delete_pair, reason);
}
uint32_t sadbGetInSa(uint64_t saref, const IkeEndpointRecord* peer, uint32_t protocol_index, uint32_t spi) {
  return peer ? sadbGetInSa(&saref, peer, protocol_index, spi) : 0;
}
bool sadbGetBundleParams(uint64_t saref, uint32_t bundle, void* selectors, void* filter, uint32_t* ipsec_rule) {
  if (!selectors || !filter || !ipsec_rule) return false;
  return sadbGetBundleParams(saref, bundle, *static_cast<IkeSelectorPair*>(selectors),
                             *static_cast<lpsadb_filter_ref*>(filter), *ipsec_rule);
}
// in_spis: the three inbound SPIs {AH, ESP, IPcomp} of the bundle being rekeyed.
bool sadbGetIPsecProposal(uint32_t version, const uint32_t* ipsec_rule, uint32_t variant, const uint32_t* in_spis,
                          void* proposal, void* log_context) {
  if (!ipsec_rule || !in_spis || !proposal) return false;
  const uint32_t spis[3] = {in_spis[0], in_spis[1], in_spis[2]};
  return sadbGetIPsecProposal(version, *ipsec_rule, variant, spis, *static_cast<IkeSaProposal*>(proposal), 0,
                              static_cast<const idref*>(log_context));
}
bool sadbCreateSaBundle(const void* filter, uint32_t ipsec_rule, const void* ike_sa, const void* peer_identity,
                        uint64_t saref, const void* mode, const void* selectors, void* proposal, uint32_t cfg_address,
                        void* log_context) {
  if (!filter || !peer_identity || !mode || !selectors || !proposal) return false;
  return sadbCreateSaBundle(*static_cast<const lpsadb_filter_ref*>(filter), ipsec_rule, ike_sa,
                            *static_cast<const lpsadb_peer_identity*>(peer_identity), saref,
                            *static_cast<const lpsadb_mode*>(mode), *static_cast<const IkeSelectorPair*>(selectors),
                            *static_cast<lpsadb_proposal*>(proposal), cfg_address,
                            static_cast<const idref*>(log_context));
}
// owner: the idref of the filter the bundle was for; the report is written only for single flows under a filter.
// The engine's flag octet does not change the report.
void lpsadb_log_selector_pair(const void* owner, const void* pair, uint8_t, uint8_t wide, void* log_context) {
  if (!owner || !pair) return;
  const auto& selectors = *static_cast<const IkeSelectorPair*>(pair);
  // The engine hands the bytes of its bundle key, which need not be aligned for an idref.
  idref filter{};
  std::memcpy(&filter, owner, sizeof filter);
  lpsadb_log_selector_pair(lpsadb_filter_ref_from_idref(filter), selectors.local, selectors.remote, wide != 0,
                           static_cast<const idref*>(log_context));
}

// Local policy: questions about one IKE rule by id. The owners ignore the purpose of the PPK questions.
bool lp_ike_rule_allows_addresses(const uint32_t* rule_id, const IkeEndpointRecord* local,
                                  const IkeEndpointRecord* peer) {
  return rule_id && local && peer && lp_ike_rule_allows_addresses(*rule_id, local->address, peer->address);
}
int32_t lp_ike_rule_log_level(const uint32_t* rule_id) { return rule_id ? lp_ike_rule_log_level(*rule_id) : 0; }
uint32_t lp_ike_rule_peer_check(const uint32_t* rule_id, const IkeEndpointRecord* peer) {
  return rule_id && peer ? lp_ike_rule_peer_check(*rule_id, *peer) : 0;
}
bool lp_ike_rule_has_auth_entry(const uint32_t* rule_id) { return rule_id && lp_ike_rule_has_auth_entry(*rule_id); }
bool lsp_is_pmp_isakmp_rule(const uint32_t* rule_id) { return rule_id && LPCFG::lsp_is_pmp_isakmp_rule(*rule_id); }
uint32_t lp_ike_rule_ppk_count(const uint32_t* rule_id) { return rule_id ? lp_ike_rule_ppk_count(0, *rule_id) : 0; }
bool lp_ike_rule_has_ppk(const uint32_t* rule_id) { return rule_id && lp_ike_rule_has_ppk(0, *rule_id); }
bool lp_ike_rule_ppk_mandatory(const uint32_t* rule_id) { return rule_id && lp_ike_rule_ppk_mandatory(0, *rule_id); }

// Local policy: tunnels and the responder's rule. Rule references are u32 ids; port records the policy's triples.
bool lp_rule_ipsec_select_tunnel(uint32_t ipsec_rule, uint32_t ike_rule, IkeEndpointRecord* local,
                                 const IkeEndpointRecord* remote, void* ports) {
  if (!local || !remote) return false;
  // The policy also fills the peer's port and protocol; the engine only gives the address.
  IkeEndpointRecord peer = *remote;
  return lp_rule_ipsec_select_tunnel(ipsec_rule, ike_rule, *local, peer, static_cast<IkePortTriple*>(ports));
}
bool lp_rule_ipsec_get_tunnel(uint32_t ipsec_rule, uint32_t ike_rule, uint16_t index, IkeEndpointRecord* local,
                              IkeEndpointRecord* remote, void* ports) {
  return local && remote &&
         lp_rule_ipsec_get_tunnel(ipsec_rule, ike_rule, index, *local, *remote, static_cast<IkePortTriple*>(ports));
}
bool lp_rule_ipsec_keyman_id(uint32_t sa_kind, const void* ipsec_rule, uint32_t* ike_rule_id) {
  return ipsec_rule && ike_rule_id &&
         lp_rule_ipsec_keyman_id(sa_kind, *static_cast<const uint32_t*>(ipsec_rule), *ike_rule_id);
}
// Without the peer's identity the policy chooses by the peer's address.
bool lpGetIkeRuleAsResponder(uint32_t sa_kind, const IkeEndpointRecord* remote, const IkeEndpointRecord* local,
                             uint32_t* rule_id, void* log_context) {
  if (!remote || !local || !rule_id) return false;
  IkeIdentity none;
  ike_id_init(none);
  return lpGetIkeRuleAsResponder(sa_kind, *remote, *local, none, *rule_id, log_owner(log_context));
}
// After the peer's identity is known. The requested IDr does not change the choice; the rule id stays at the no-rule
// value (true) when no rule accepts the peer.
bool lpClarifyIke2RuleAsResponder(uint32_t sa_kind, const IkeEndpointRecord* peer, const IkeEndpointRecord* local,
                                  const void* peer_identity, const void* requested_idr, const void* transform,
                                  const uint8_t* auth_kind, uint32_t* rule_id, void* log_context) {
  if (!peer || !local || !peer_identity || !transform || !auth_kind || !rule_id) return false;
  return lpClarifyIke2RuleAsResponder(sa_kind, *peer, *local, *static_cast<const IkeIdentity*>(peer_identity), nullptr,
                                      *static_cast<const IkeNegotiatedTransform*>(transform), auth_kind[0],
                                      auth_kind[1], requested_idr, *rule_id, log_owner(log_context));
}
// record: the resumed SA's values (IkeResumedSa); the policy reads the second identity, the peer's.
bool lp_rebind_ike_rule_hook(const void* record, const IkeIdentity*, const IkeIdentity* second,
                             std::vector<uint32_t>* rules) {
  if (!record || !second || !rules) return false;
  return lpRebindIkeSaRule(*static_cast<const IkeResumedSa*>(record), *second, *rules);
}
uint32_t lp_hook_returns_zero(const void*) { return lp_hook_returns_zero(0, 0, nullptr); }

// Local policy: PPKs of a rule.
int32_t lp_ike_rule_find_ppk(const void* rule, const void* ppk_identity) {
  if (!rule || !ppk_identity) return 0;
  return lp_ike_rule_find_ppk(0, *static_cast<const uint32_t*>(rule), *static_cast<const IkeIdentity*>(ppk_identity))
             ? 1
             : 0;
}
bool lp_ike_rule_get_ppk_id(const void* rule, uint32_t index, void* identity) {
  return rule && identity &&
         lp_ike_rule_get_ppk_id(0, *static_cast<const uint32_t*>(rule), *static_cast<IkeIdentity*>(identity), index);
}

// Local policy: proposals and the rating of a protocol set.
bool lp_build_ike2_sa_proposals(const void* ike_rule, uint32_t variant, void* proposals, void* log_context) {
  return ike_rule && proposals &&
         lp_build_ike2_sa_proposals(*static_cast<const uint32_t*>(ike_rule), variant,
                                    *static_cast<IkeSaProposal*>(proposals), static_cast<const idref*>(log_context));
}
bool lp_build_ike2_child_proposals(uint32_t kind, const void* ipsec_rule, uint32_t variant, void* proposals,
                                   void* log_context) {
  return ipsec_rule && proposals &&
         lp_build_ike2_child_proposals(kind, *static_cast<const uint32_t*>(ipsec_rule), variant,
                                       *static_cast<IkeSaProposal*>(proposals), static_cast<const idref*>(log_context));
}
// The responder's narrowing of the peer's selectors; a missing record refuses them.
uint32_t lp_narrow_ike2_ts(uint32_t ike_rule, const void* peer_identity, const void* unused, uint32_t local_address,
                           uint32_t remote_address, void* proposal, uint32_t* transport, uint32_t cfg_address,
                           void* filter, uint32_t* ipsec_rule, void* log_reference) {
  if (!peer_identity || !proposal || !transport || !filter || !ipsec_rule) return LP_TS_REFUSED;
  bool transport_mode = *transport != 0;
  const uint32_t result =
      lp_narrow_ike2_ts(ike_rule, *static_cast<const IkeIdentity*>(peer_identity), unused, local_address,
                        remote_address, *static_cast<IkeSelectorPair*>(proposal), transport_mode, cfg_address,
                        *static_cast<lpsadb_filter_ref*>(filter), *ipsec_rule, log_owner(log_reference));
  *transport = transport_mode ? 1 : 0;
  return result;
}
// Bit 31: failure, as the policy answers for an unknown rule.
uint32_t lpRateIPsecProtoSet(const void* rule, uint32_t protocol_mask) {
  return rule ? lpRateIPsecProtoSet(*static_cast<const uint32_t*>(rule), protocol_mask, nullptr) : 0x80000000u;
}

// Local policy: credentials and authentication, run as IKE queries.
uint32_t parseIke2AlgorithmIdentifier(const uint8_t* bytes, uint32_t length, void* log_reference) {
  return parseIke2AlgorithmIdentifier(bytes, length, log_owner(log_reference));
}
void queryFormMyCertificate(void* query) {
  if (query) queryFormMyCertificate(*static_cast<IkeQuery*>(query));
}
void queryFormCertRequestList(void* query) {
  if (query) queryFormCertRequestList(*static_cast<IkeQuery*>(query));
}
void querySignAuthData(void* query) {
  if (query) querySignAuthData(*static_cast<IkeQuery*>(query));
}
void queryOpenMyCredential(void* query) {
  if (query) queryOpenMyCredential(*static_cast<IkeQuery*>(query));
}
void queryOpenPeerCredential(void* query) {
  if (query) queryOpenPeerCredential(*static_cast<IkeQuery*>(query));
}
void queryVerifyPeerAuthData(void* query) {
  if (query) queryVerifyPeerAuthData(*static_cast<IkeQuery*>(query));
}
void lp_credential_release(void* credential) {
  if (credential) lp_credential_release(*static_cast<LpCredential*>(credential));
}

// Names of rules (u32 ids) and filters (filter references) for log records; the policy names a missing one
// "unknown".
bool lsp_log_rule_isakmp_name(const void* rule, std::string& name) {
  if (!rule) return false;
  lsp_rule_isakmp_name(*static_cast<const uint32_t*>(rule), name);
  return true;
}
bool lsp_log_rule_ipsec_name(const void* rule, std::string& name) {
  if (!rule) return false;
  lsp_rule_ipsec_name(*static_cast<const uint32_t*>(rule), name);
  return true;
}
bool lsp_log_filter_name(const void* filter, std::string& name) {
  if (!filter) return false;
  lsp_filter_name(*static_cast<const LpFilterRef*>(filter), name);
  return true;
}

// The printable text of a DER name: the engine asks in direct order with the default OID map file (its map 0).
bool asn_dn_to_printable(const uint8_t* der, uint32_t length, std::string& out, uint32_t order, uint32_t oid_map) {
  if (!der || oid_map != 0) return false;
  return static_cast<bool>(asn_dn_to_printable(der, length, out,
                                               order == 1 ? PRINTABLE_DN_ORDER_REVERSE : PRINTABLE_DN_ORDER_DIRECT,
                                               OID_MAP_HANDLE_DEFAULT_FILE));
}

// The policy-wide PPK of an identity (the engine's identity record), its key copied into the engine's string.
bool lsp_find_ppk(const void* ppk_identity, void* key) {
  if (!ppk_identity || !key) return false;
  const IkeIdentity& id = *static_cast<const IkeIdentity*>(ppk_identity);
  LPCFG::lsp_ppk_found_t found;
  const bool ok = LPCFG::lsp_find_ppk(LPCFG::lsp_identity_t{id.data, id.length, id.kind}, found);
  const std::unique_ptr<std::string> secret(found.secret);
  if (!ok || !secret) return false;
  static_cast<std::string*>(key)->swap(*secret);
  // What the engine's string held before (a key, perhaps) is wiped before it is freed.
  OPENSSL_cleanse(secret->data(), secret->size());
  return true;
}
// SA flags of one protocol of a rule's bundle; the engine's filter is a filter reference, its rule a u32 id.
uint32_t lsp_bundle_sa_flags(const void* filter, const void* ipsec_rule, uint32_t protocol_mask, uint32_t protocol) {
  if (!filter || !ipsec_rule) return 0;
  return LPCFG::lsp_bundle_sa_flags(static_cast<const LpFilterRef*>(filter)->id,
                                    *static_cast<const uint32_t*>(ipsec_rule), protocol_mask, protocol);
}

// Ratings of transforms (the engine's candidates are the policy's transform records, which the policy completes
// with lifetimes). The policy takes neither the engine's rating index nor its IKE SA's closing value.
uint32_t lp_rule_ike_id(const void* rule) { return rule ? *static_cast<const uint32_t*>(rule) : 0; }
uint32_t lpValidateIke2SaTransform(const void* rule, const void* candidate, uint32_t*, void* log_context) {
  if (!rule || !candidate) return 255;
  return lpValidateIke2SaTransform(*static_cast<const uint32_t*>(rule),
                                   *const_cast<IkeSaTransform*>(static_cast<const IkeSaTransform*>(candidate)),
                                   static_cast<const idref*>(log_context));
}
uint32_t lp_check_params_ike_grouping(const void* candidate, uint32_t*, void* log_context) {
  if (!candidate) return 255;
  return lp_check_params_ike_grouping(*const_cast<IkeSaTransform*>(static_cast<const IkeSaTransform*>(candidate)),
                                      static_cast<const idref*>(log_context));
}
uint32_t lpRateIPsecSaTransform(uint32_t kind, const void* rule, int32_t, uint32_t protocol_mask, void* candidate,
                                bool no_ke, uint32_t, void* log_context) {
  if (!rule || !candidate) return 0x80000000u;
  return lpRateIPsecSaTransform(kind, *static_cast<const uint32_t*>(rule), protocol_mask,
                                *static_cast<IkeSaTransform*>(candidate), no_ke,
                                static_cast<const idref*>(log_context));
}

// Traffic selectors of a Child SA: filter references, selector pairs and identity records of the engine.
uint32_t lpGetIke2IPsecTrSel(const void* filter, uint32_t ipsec_rule, const void* peer_identity, uint32_t transport,
                             uint32_t cfg_address, void* selectors, void* log_reference) {
  if (!filter || !peer_identity || !selectors) return 0;
  return lpGetIke2IPsecTrSel(*static_cast<const lpsadb_filter_ref*>(filter), ipsec_rule,
                             *static_cast<const IkeIdentity*>(peer_identity), transport != 0, cfg_address,
                             *static_cast<IkeSelectorPair*>(selectors), log_owner(log_reference));
}
uint32_t lp_optimize_ike2_ts(const void* filter, uint32_t ipsec_rule, const void* peer_identity, const void* proposal,
                             uint32_t transport, uint32_t cfg_address, bool optimise, void* selectors,
                             void* log_reference) {
  if (!filter || !peer_identity || !proposal || !selectors) return 0;
  return lp_optimize_ike2_ts(*static_cast<const lpsadb_filter_ref*>(filter), ipsec_rule,
                             *static_cast<const IkeIdentity*>(peer_identity),
                             *static_cast<const IkeSelectorPair*>(proposal), transport != 0, cfg_address, optimise,
                             *static_cast<IkeSelectorPair*>(selectors), log_owner(log_reference));
}

// Policy-server client and IKE configuration client: the engine hands them a synchronous query. The rule word and
// SPI of a session's end are the engine's; the client counts the session by its context alone.
bool pmp_client_on_ike_attributes(void* query) {
  if (!query) return false;
  pmp_client_on_ike_attributes(*static_cast<IkeQuery*>(query));
  return true;
}
bool pmp_client_session_done(uint64_t context, uint32_t, uint32_t, const char* failure) {
  return pmp_client_session_done(context, failure);
}
bool lpIkeCfgClientFillRequest(void* query) {
  if (!query) return false;
  lpIkeCfgClientFillRequest(*static_cast<IkeQuery*>(query));
  return true;
}
void querySetIkeCfgParams(void* query) {
  if (query) querySetIkeCfgParams(*static_cast<IkeQuery*>(query));
}
