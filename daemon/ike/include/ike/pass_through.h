// The services that the IKE engine reaches through bindings which pass their arguments and result
// unchanged: the local policy and its queries, the policy-server client, the IKE configuration client,
// the SA database and the event manager's data blocks. One table drives the service declarations, the
// bindings (namespace ike_bind, named as their service but for the two the engine calls by another name)
// and the recording doubles of the tests, so that the three cannot drift apart.
//
// Records the engine does not look into are opaque pointers here; their owners give them their types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ike/log_text.h"

// X(return type, binding, service, (parameters), (arguments))
#define IKE_PASS_THROUGH(X)                                                                                            \
  /* Local policy: rules, peers and tunnels. */                                                                        \
  X(bool, lp_ike_rule_allows_addresses, lp_ike_rule_allows_addresses,                                                  \
    (const uint32_t* rule_id, const IkeEndpointRecord* local, const IkeEndpointRecord* peer), (rule_id, local, peer))  \
  X(bool, lp_rule_ipsec_select_tunnel, lp_rule_ipsec_select_tunnel,                                                    \
    (uint32_t ipsec_rule, uint32_t ike_rule, IkeEndpointRecord * local, const IkeEndpointRecord* remote, void* ports), \
    (ipsec_rule, ike_rule, local, remote, ports))                                                                      \
  X(bool, lp_rule_ipsec_get_tunnel, lp_rule_ipsec_get_tunnel,                                                          \
    (uint32_t ipsec_rule, uint32_t ike_rule, uint16_t index, IkeEndpointRecord * local, IkeEndpointRecord * remote,    \
     void* ports),                                                                                                     \
    (ipsec_rule, ike_rule, index, local, remote, ports))                                                               \
  X(bool, lp_rule_ipsec_keyman_id, lp_rule_ipsec_keyman_id,                                                            \
    (uint32_t sa_kind, const void* ipsec_rule, uint32_t* ike_rule_id), (sa_kind, ipsec_rule, ike_rule_id))             \
  X(bool, lpGetIkeRuleAsResponder, lpGetIkeRuleAsResponder,                                                            \
    (uint32_t sa_kind, const IkeEndpointRecord* remote, const IkeEndpointRecord* local, uint32_t* rule_id,             \
     void* log_context),                                                                                               \
    (sa_kind, remote, local, rule_id, log_context))                                                                    \
  /* lpClarifyIke2RuleAsResponder: peer_identity an IkeIdentity, transform the negotiated IkeNegotiatedTransform,      \
     auth_kind the credential type then the authentication method. */                                                  \
  X(bool, lpClarifyIke2RuleAsResponder, lpClarifyIke2RuleAsResponder,                                                  \
    (uint32_t sa_kind, const IkeEndpointRecord* peer, const IkeEndpointRecord* local, const void* peer_identity,       \
     const void* requested_idr, const void* transform, const uint8_t* auth_kind, uint32_t* rule_id,                    \
     void* log_context),                                                                                               \
    (sa_kind, peer, local, peer_identity, requested_idr, transform, auth_kind, rule_id, log_context))                  \
  X(int32_t, lp_ike_rule_log_level, lp_ike_rule_log_level, (const uint32_t* rule_id), (rule_id))                       \
  X(uint32_t, lp_ike_rule_peer_check, lp_ike_rule_peer_check,                                                          \
    (const uint32_t* rule_id, const IkeEndpointRecord* peer), (rule_id, peer))                                         \
  X(bool, lp_ike_rule_has_auth_entry, lp_ike_rule_has_auth_entry, (const uint32_t* rule_id), (rule_id))                \
  X(bool, lsp_is_pmp_isakmp_rule, lsp_is_pmp_isakmp_rule, (const uint32_t* rule_id), (rule_id))                        \
  X(bool, lp_ikecfg_client_check, lp_ikecfg_client_check, (const void* rule, const void* exchange), (rule, exchange))  \
  X(uint32_t, lp_hook_returns_zero, lp_hook_returns_zero, (const void* record), (record))                              \
  /* Local policy: post-quantum preshared keys. */                                                                     \
  X(int32_t, lp_ike_rule_find_ppk, lp_ike_rule_find_ppk, (const void* rule, const void* ppk_identity),                 \
    (rule, ppk_identity))                                                                                              \
  X(bool, lp_ike_rule_get_ppk_id, lp_ike_rule_get_ppk_id, (const void* rule, uint32_t index, void* identity),          \
    (rule, index, identity))                                                                                           \
  X(uint32_t, lp_ike_rule_ppk_count, lp_ike_rule_ppk_count, (const uint32_t* rule_id), (rule_id))                      \
  X(bool, lp_ike_rule_has_ppk, lp_ike_rule_has_ppk, (const uint32_t* rule_id), (rule_id))                              \
  X(bool, lp_ike_rule_ppk_mandatory, lp_ike_rule_ppk_mandatory, (const uint32_t* rule_id), (rule_id))                  \
  X(bool, lsp_find_ppk, lsp_find_ppk, (const void* ppk_identity, void* key), (ppk_identity, key))                      \
  /* Local policy: proposals, ratings and traffic selectors. */                                                        \
  X(bool, lp_build_ike2_sa_proposals, lp_build_ike2_sa_proposals,                                                      \
    (const void* ike_rule, uint32_t variant, void* proposals, void* log_context),                                      \
    (ike_rule, variant, proposals, log_context))                                                                       \
  X(bool, lp_build_ike2_child_proposals, lp_build_ike2_child_proposals,                                                \
    (uint32_t kind, const void* ipsec_rule, uint32_t variant, void* proposals, void* log_context),                     \
    (kind, ipsec_rule, variant, proposals, log_context))                                                               \
  X(uint32_t, lpRateIPsecProtoSet, lpRateIPsecProtoSet, (const void* rule, uint32_t protocol_mask),                    \
    (rule, protocol_mask))                                                                                             \
  X(uint32_t, lpRateIPsecSaTransform, lpRateIPsecSaTransform,                                                          \
    (uint32_t kind, const void* rule, int32_t rating_index, uint32_t protocol_mask, void* candidate, bool no_ke,       \
     uint32_t ike_closing_value, void* log_context),                                                                   \
    (kind, rule, rating_index, protocol_mask, candidate, no_ke, ike_closing_value, log_context))                       \
  X(uint32_t, lsp_bundle_sa_flags, lsp_bundle_sa_flags,                                                                \
    (const void* filter, const void* ipsec_rule, uint32_t protocol_mask, uint32_t protocol),                           \
    (filter, ipsec_rule, protocol_mask, protocol))                                                                     \
  /* lp_narrow_ike2_ts: proposal an IkeSelectorPair, narrowed in place; transport in and out (0 tunnel, 1 transport);  \
     filter the lpsadb_filter_ref out. */                                                                              \
  X(uint32_t, lp_narrow_ike2_ts, lp_narrow_ike2_ts,                                                                    \
    (uint32_t ike_rule, const void* peer_identity, const void* unused, uint32_t local_address,                         \
     uint32_t remote_address, void* proposal, uint32_t* transport, uint32_t cfg_address, void* filter,                 \
     uint32_t* ipsec_rule, void* log_reference),                                                                       \
    (ike_rule, peer_identity, unused, local_address, remote_address, proposal, transport, cfg_address, filter,         \
     ipsec_rule, log_reference))                                                                                       \
  /* Local policy: credentials and authentication, run as IKE queries. */                                              \
  X(uint32_t, parseIke2AlgorithmIdentifier, parseIke2AlgorithmIdentifier,                                              \
    (const uint8_t* bytes, uint32_t length, void* log_reference), (bytes, length, log_reference))                      \
  X(void, queryFormMyCertificate, queryFormMyCertificate, (void* query), (query))                                      \
  X(void, queryFormCertRequestList, queryFormCertRequestList, (void* query), (query))                                  \
  X(void, ike_fwd_lp_sign_auth, querySignAuthData, (void* query), (query))                                             \
  X(void, queryOpenMyCredential, queryOpenMyCredential, (void* query), (query))                                        \
  X(void, queryOpenPeerCredential, queryOpenPeerCredential, (void* query), (query))                                    \
  X(void, queryVerifyPeerAuthData, queryVerifyPeerAuthData, (void* query), (query))                                    \
  X(void, lp_credential_release, lp_credential_release, (void* credential), (credential))                              \
  /* Policy-server client: the exchange's attributes go through a synchronous query (an IkeQuery) whose                \
     deliveries add and mark them; a session ends by the context the engine was started with (0: none). */             \
  X(bool, pmp_client_on_ike_attributes, pmp_client_on_ike_attributes, (void* query), (query))                          \
  X(bool, pmp_client_session_done, pmp_client_session_done,                                                            \
    (uint64_t context, uint32_t rule_word, uint32_t spi, const char* failure), (context, rule_word, spi, failure))     \
  /* IKE configuration client, through queries as well: the request's attributes are offered, the accepted ones of     \
     the reply marked, on the query. */                                                                                \
  X(bool, lpIkeCfgClientFillRequest, lpIkeCfgClientFillRequest, (void* query), (query))                                \
  X(void, querySetIkeCfgParams, querySetIkeCfgParams, (void* query), (query))                                          \
  /* SA database (protocol indexes 0 AH, 1 ESP, 2 IPcomp; owners are IKE SA handles). Its records: filter              \
     lpsadb_filter_ref, peer_identity lpsadb_peer_identity, mode lpsadb_mode, selectors IkeSelectorPair, proposal      \
     lpsadb_proposal (IkeSaProposal for sadbGetIPsecProposal), in_spis the inbound SPIs {AH, ESP, IPcomp}, log         \
     context an idref. */                                                                                              \
  X(uint32_t, sadbCheckForInTraffic, sadbCheckForInTraffic, (uint64_t owner), (owner))                                 \
  X(uint32_t, sadbCheckForOutTraffic, sadbCheckForOutTraffic,                                                          \
    (const IkeEndpointRecord* local, const IkeEndpointRecord* remote), (local, remote))                                \
  X(bool, sadbCreateSaBundle, sadbCreateSaBundle,                                                                      \
    (const void* filter, uint32_t ipsec_rule, const void* ike_sa, const void* peer_identity, uint64_t saref,           \
     const void* mode, const void* selectors, void* proposal, uint32_t cfg_address, void* log_context),                \
    (filter, ipsec_rule, ike_sa, peer_identity, saref, mode, selectors, proposal, cfg_address, log_context))           \
  X(bool, sadbDeleteInSa, sadbDeleteInSa, (uint32_t protocol_index, uint32_t spi, uint8_t reason),                     \
    (protocol_index, spi, reason))                                                                                     \
  X(uint32_t, ike_fwd_sadbDeleteOutSa, sadbDeleteOutSa,                                                                \
    (uint64_t saref, const IkeEndpointRecord* peer, uint32_t protocol_index, uint32_t spi, uint8_t delete_pair,        \
     uint32_t reason),                                                                                                 \
    (saref, peer, protocol_index, spi, delete_pair, reason))                                                           \
  X(void, sadbDeleteSaGroup, sadbDeleteSaGroup, (uint64_t owner, uint32_t reason, void* log_context),                  \
    (owner, reason, log_context))                                                                                      \
  X(bool, sadbExistsAnySa, sadbExistsAnySa, (uint64_t owner), (owner))                                                 \
  X(bool, sadbGetBundleList, sadbGetBundleList, (uint64_t saref, std::vector<uint32_t> * bundles), (saref, bundles))   \
  X(bool, sadbGetBundleParams, sadbGetBundleParams,                                                                    \
    (uint64_t saref, uint32_t bundle, void* selectors, void* filter, uint32_t* ipsec_rule),                            \
    (saref, bundle, selectors, filter, ipsec_rule))                                                                    \
  X(bool, sadbGetIPsecProposal, sadbGetIPsecProposal,                                                                  \
    (uint32_t version, const uint32_t* ipsec_rule, uint32_t variant, const uint32_t* in_spis, void* proposal,          \
     void* log_context),                                                                                               \
    (version, ipsec_rule, variant, in_spis, proposal, log_context))                                                    \
  X(uint32_t, sadbGetInSa, sadbGetInSa,                                                                                \
    (uint64_t saref, const IkeEndpointRecord* peer, uint32_t protocol_index, uint32_t spi),                            \
    (saref, peer, protocol_index, spi))                                                                                \
  X(uint32_t, sadbGetOutSa, sadbGetOutSa, (uint64_t saref, uint32_t spi, uint32_t protocol_index),                     \
    (saref, spi, protocol_index))                                                                                      \
  X(void, sadbGetSaList, sadbGetSaList, (uint64_t owner, void* spi_lists, void* bundles), (owner, spi_lists, bundles)) \
  X(uint64_t, sadbGetSaref, sadbGetSaref, (const IkeEndpointRecord* peer, uint32_t protocol_index, uint32_t spi),      \
    (peer, protocol_index, spi))                                                                                       \
  X(uint32_t, sadbInSaStatus, sadbInSaStatus, (uint32_t protocol_index, uint32_t spi), (protocol_index, spi))          \
  X(uint32_t, sadbOutSaStatus, sadbOutSaStatus, (const void* selector, uint32_t protocol_index, uint32_t spi),         \
    (selector, protocol_index, spi))                                                                                   \
  X(void, sadbStopDpd, sadbStopDpd, (uint64_t saref, uint32_t zero, uint32_t log_level, uint32_t one),                 \
    (saref, zero, log_level, one))                                                                                     \
  X(void, sadbUpdateEncap, sadbUpdateEncap,                                                                            \
    (uint64_t owner, const IkeEndpointRecord* local, const IkeEndpointRecord* peer, uint32_t nat, uint32_t flags),     \
    (owner, local, peer, nat, flags))                                                                                  \
  X(void, sadbUpdateSaRef, sadbUpdateSaRef, (uint64_t old_owner, uint64_t new_owner), (old_owner, new_owner))          \
  /* Event manager: the data blocks of received and sent datagrams. */                                                 \
  X(void*, EM_AllocateData, EM_AllocateData, (uint32_t size), (size))                                                  \
  X(void, EM_FreeData, EM_FreeData, (void* block), (block))

// The services (their owners define them; the tests' doubles until then).
#define IKE_PASS_THROUGH_SERVICE(ret, binding, service, params, args) ret service params;
IKE_PASS_THROUGH(IKE_PASS_THROUGH_SERVICE)
#undef IKE_PASS_THROUGH_SERVICE

namespace ike_bind {
// The names of rules and filters for log texts (services in ike/services.h).
bool lsp_log_filter_name(const void* filter, std::string& name);
bool lsp_log_rule_ipsec_name(const void* rule, std::string& name);
bool lsp_log_rule_isakmp_name(const void* rule, std::string& name);
#define IKE_PASS_THROUGH_BINDING(ret, binding, service, params, args) ret binding params;
IKE_PASS_THROUGH(IKE_PASS_THROUGH_BINDING)
#undef IKE_PASS_THROUGH_BINDING
}  // namespace ike_bind
