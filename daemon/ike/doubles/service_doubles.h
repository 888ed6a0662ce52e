// Test doubles of the engine's neighbours and of the services its bindings reach: every call is recorded as a
// line of text. The recording neighbours are given to the engine as the test program starts.
#pragma once

#include <ike/neighbours.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace ike_doubles {

std::vector<std::string>& calls();
void reset();
// The IKE rule id that lp_rule_ike_id answers.
void set_rule_id(uint32_t id);
// The connection every pair of TCP endpoints has now (0 after reset: none), which a hold then takes; without one a
// hold takes connection 1.
void set_tcp_connection(uint64_t connection);
// The IKE rules that lp_rebind_ike_rule_hook answers for a resumed SA ({7} after reset).
void set_rebind_rules(const std::vector<uint32_t>& rules);
std::vector<uint32_t> rebind_rules();
void record(const std::string& line);

// One argument as the call lines show it: numbers in decimal, pointers in hex, texts quoted.
template <typename T>
std::string show(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(+value);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return value != nullptr ? "\"" + std::string(value) + "\"" : "null";
  } else if constexpr (std::is_pointer_v<T>) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(value)));
    return value != nullptr ? std::string(text) : "null";
  } else {
    return "&\"" + std::string(value) + "\"";  // a text passed by reference
  }
}

// "name(argument, argument...)" of a call.
template <typename Tuple>
std::string line(const char* name, const Tuple& arguments) {
  std::string out = std::string(name) + "(";
  std::apply(
      [&](const auto&... a) {
        bool first = true;
        ((out += (first ? "" : ", ") + show(a), first = false), ...);
      },
      arguments);
  return out + ")";
}

// What a neighbour's double answers, recognisably not a default value.
template <typename R>
R answer() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_same_v<R, bool>) {
    return true;
  } else if constexpr (std::is_pointer_v<R>) {
    return reinterpret_cast<R>(static_cast<std::uintptr_t>(0xA5A0));
  } else {
    return static_cast<R>(0x5A);
  }
}

// Whether EM_AllocateData and EM_FreeData hand out and free real blocks (off: a recognisable answer, nothing freed).
bool& real_data_blocks();

// The recording neighbours (the ones the engine was given as the program started).
const IkeNeighbours& neighbours();

// The answer of a neighbour's double, with real data blocks when asked for.
template <typename R, typename Tuple>
R answer_of(const char* name, const Tuple& arguments) {
  if constexpr (std::tuple_size_v<Tuple> == 1) {
    using First = std::decay_t<std::tuple_element_t<0, Tuple>>;
    if constexpr (std::is_same_v<R, uint8_t*> && std::is_same_v<First, uint32_t>) {
      if (real_data_blocks() && std::strcmp(name, "EM_AllocateData") == 0)
        return static_cast<uint8_t*>(std::malloc(std::get<0>(arguments) != 0 ? std::get<0>(arguments) : 1));
    } else if constexpr (std::is_void_v<R> && std::is_same_v<First, uint8_t*>) {
      if (real_data_blocks() && std::strcmp(name, "EM_FreeData") == 0) std::free(std::get<0>(arguments));
    }
  }
  return answer<R>();
}

}  // namespace ike_doubles

// The members of each neighbour as the recording doubles implement them: X(return type, member, (parameters),
// (arguments)). The interfaces (ike/neighbours.h) are the reference; an override that does not match them fails to
// compile.
#define IKE_DOUBLE_RULES(X)                                                                                           \
  X(bool, lp_ike_rule_allows_addresses,                                                                               \
    (const uint32_t* rule_id, const IkeEndpointRecord* local, const IkeEndpointRecord* peer), (rule_id, local, peer)) \
  X(bool, lp_rule_ipsec_select_tunnel,                                                                                \
    (uint32_t ipsec_rule, uint32_t ike_rule, IkeEndpointRecord * local, const IkeEndpointRecord* remote,              \
     IkeTunnelPorts* ports),                                                                                          \
    (ipsec_rule, ike_rule, local, remote, ports))                                                                     \
  X(bool, lp_rule_ipsec_get_tunnel,                                                                                   \
    (uint32_t ipsec_rule, uint32_t ike_rule, uint16_t index, IkeEndpointRecord * local, IkeEndpointRecord * remote,   \
     IkeTunnelPorts * ports),                                                                                         \
    (ipsec_rule, ike_rule, index, local, remote, ports))                                                              \
  X(bool, lp_rule_ipsec_keyman_id, (uint32_t sa_kind, const uint32_t* ipsec_rule, uint32_t* ike_rule_id),             \
    (sa_kind, ipsec_rule, ike_rule_id))                                                                               \
  X(bool, lpGetIkeRuleAsResponder,                                                                                    \
    (uint32_t sa_kind, const IkeEndpointRecord* remote, const IkeEndpointRecord* local, uint32_t* rule_id,            \
     const idref* log_context),                                                                                       \
    (sa_kind, remote, local, rule_id, log_context))                                                                   \
  X(bool, lpClarifyIke2RuleAsResponder,                                                                               \
    (uint32_t sa_kind, const IkeEndpointRecord* peer, const IkeEndpointRecord* local,                                 \
     const IkeIdentity* peer_identity, const IkeIdentity* requested_idr, const IkeNegotiatedTransform* transform,     \
     const uint8_t* auth_kind, uint32_t* rule_id, const idref* log_context),                                          \
    (sa_kind, peer, local, peer_identity, requested_idr, transform, auth_kind, rule_id, log_context))                 \
  X(int32_t, lp_ike_rule_log_level, (const uint32_t* rule_id), (rule_id))                                             \
  X(uint32_t, lp_ike_rule_peer_check, (const uint32_t* rule_id, const IkeEndpointRecord* peer), (rule_id, peer))      \
  X(bool, lp_ike_rule_has_auth_entry, (const uint32_t* rule_id), (rule_id))                                           \
  X(bool, lsp_is_pmp_isakmp_rule, (const uint32_t* rule_id), (rule_id))                                               \
  X(bool, lp_ikecfg_client_check, (const uint32_t* rule_id, const IkeExchange* exchange), (rule_id, exchange))        \
  X(uint32_t, lp_hook_returns_zero, (const uint32_t* rule_id), (rule_id))

#define IKE_DOUBLE_PPKS(X)                                                                          \
  X(int32_t, lp_ike_rule_find_ppk, (const uint32_t* rule_id, const IkeIdentity* ppk_identity),      \
    (rule_id, ppk_identity))                                                                        \
  X(bool, lp_ike_rule_get_ppk_id, (const uint32_t* rule_id, uint32_t index, IkeIdentity* identity), \
    (rule_id, index, identity))                                                                     \
  X(uint32_t, lp_ike_rule_ppk_count, (const uint32_t* rule_id), (rule_id))                          \
  X(bool, lp_ike_rule_has_ppk, (const uint32_t* rule_id), (rule_id))                                \
  X(bool, lp_ike_rule_ppk_mandatory, (const uint32_t* rule_id), (rule_id))                          \
  X(bool, lsp_find_ppk, (const IkeIdentity* ppk_identity, std::string* key), (ppk_identity, key))

#define IKE_DOUBLE_PROPOSALS(X)                                                                                        \
  X(bool, lp_build_ike2_sa_proposals,                                                                                  \
    (const uint32_t* ike_rule, uint32_t variant, IkeSaProposal* proposals, const idref* log_context),                  \
    (ike_rule, variant, proposals, log_context))                                                                       \
  X(bool, lp_build_ike2_child_proposals,                                                                               \
    (uint32_t kind, const uint32_t* ipsec_rule, uint32_t variant, IkeSaProposal* proposals, const idref* log_context), \
    (kind, ipsec_rule, variant, proposals, log_context))                                                               \
  X(uint32_t, lpRateIPsecProtoSet, (const uint32_t* ipsec_rule, uint32_t protocol_mask), (ipsec_rule, protocol_mask))  \
  X(uint32_t, lpRateIPsecSaTransform,                                                                                  \
    (uint32_t kind, const uint32_t* ipsec_rule, int32_t rating_index, uint32_t protocol_mask,                          \
     IkeSaTransform* candidate, bool no_ke, uint32_t ike_closing_value, const idref* log_context),                     \
    (kind, ipsec_rule, rating_index, protocol_mask, candidate, no_ke, ike_closing_value, log_context))                 \
  X(uint32_t, lsp_bundle_sa_flags,                                                                                     \
    (const lpsadb_filter_ref* filter, const uint32_t* ipsec_rule, uint32_t protocol_mask, uint32_t protocol),          \
    (filter, ipsec_rule, protocol_mask, protocol))                                                                     \
  X(uint32_t, lp_narrow_ike2_ts,                                                                                       \
    (uint32_t ike_rule, const IkeIdentity* peer_identity, uint32_t local_address, uint32_t remote_address,             \
     IkeSelectorPair* proposal, uint32_t* transport, uint32_t cfg_address, lpsadb_filter_ref* filter,                  \
     uint32_t* ipsec_rule, const idref* log_reference),                                                                \
    (ike_rule, peer_identity, local_address, remote_address, proposal, transport, cfg_address, filter, ipsec_rule,     \
     log_reference))

#define IKE_DOUBLE_CREDENTIALS(X)                                                                                \
  X(uint32_t, parseIke2AlgorithmIdentifier, (const uint8_t* bytes, uint32_t length, const idref* log_reference), \
    (bytes, length, log_reference))                                                                              \
  X(void, queryFormMyCertificate, (IkeQuery * query), (query))                                                   \
  X(void, queryFormCertRequestList, (IkeQuery * query), (query))                                                 \
  X(void, querySignAuthData, (IkeQuery * query), (query))                                                        \
  X(void, queryOpenMyCredential, (IkeQuery * query), (query))                                                    \
  X(void, queryOpenPeerCredential, (IkeQuery * query), (query))                                                  \
  X(void, queryVerifyPeerAuthData, (IkeQuery * query), (query))                                                  \
  X(void, lp_credential_release, (LpCredential * credential), (credential))

#define IKE_DOUBLE_PMP_CLIENT(X)                                                                              \
  X(bool, pmp_client_on_ike_attributes, (IkeQuery * query), (query))                                          \
  X(bool, pmp_client_session_done, (uint64_t context, uint32_t rule_word, uint32_t spi, const char* failure), \
    (context, rule_word, spi, failure))

#define IKE_DOUBLE_CFG_CLIENT(X)                                  \
  X(bool, lpIkeCfgClientFillRequest, (IkeQuery * query), (query)) \
  X(void, querySetIkeCfgParams, (IkeQuery * query), (query))

#define IKE_DOUBLE_SADB(X)                                                                                             \
  X(uint32_t, sadbCheckForInTraffic, (uint64_t owner), (owner))                                                        \
  X(uint32_t, sadbCheckForOutTraffic, (const IkeEndpointRecord* local, const IkeEndpointRecord* remote),               \
    (local, remote))                                                                                                   \
  X(bool, sadbCreateSaBundle,                                                                                          \
    (const lpsadb_filter_ref* filter, uint32_t ipsec_rule, const IkeSa* ike_sa,                                        \
     const lpsadb_peer_identity* peer_identity, uint64_t saref, const lpsadb_mode* mode,                               \
     const IkeSelectorPair* selectors, lpsadb_proposal* proposal, uint32_t cfg_address, const idref* log_context),     \
    (filter, ipsec_rule, ike_sa, peer_identity, saref, mode, selectors, proposal, cfg_address, log_context))           \
  X(bool, sadbDeleteInSa, (uint32_t protocol_index, uint32_t spi, uint8_t reason), (protocol_index, spi, reason))      \
  X(uint32_t, sadbDeleteOutSa,                                                                                         \
    (uint64_t saref, const IkeEndpointRecord* peer, uint32_t protocol_index, uint32_t spi, uint8_t delete_pair,        \
     uint32_t reason),                                                                                                 \
    (saref, peer, protocol_index, spi, delete_pair, reason))                                                           \
  X(void, sadbDeleteSaGroup, (uint64_t owner, uint32_t reason, const idref* log_context),                              \
    (owner, reason, log_context))                                                                                      \
  X(bool, sadbExistsAnySa, (uint64_t owner), (owner))                                                                  \
  X(bool, sadbGetBundleList, (uint64_t saref, std::vector<uint32_t> * bundles), (saref, bundles))                      \
  X(bool, sadbGetBundleParams,                                                                                         \
    (uint64_t saref, uint32_t bundle, IkeSelectorPair * selectors, lpsadb_filter_ref * filter, uint32_t * ipsec_rule), \
    (saref, bundle, selectors, filter, ipsec_rule))                                                                    \
  X(bool, sadbGetIPsecProposal,                                                                                        \
    (uint32_t version, const uint32_t* ipsec_rule, uint32_t variant, const uint32_t* in_spis, IkeSaProposal* proposal, \
     const idref* log_context),                                                                                        \
    (version, ipsec_rule, variant, in_spis, proposal, log_context))                                                    \
  X(uint32_t, sadbGetInSa, (uint64_t saref, const IkeEndpointRecord* peer, uint32_t protocol_index, uint32_t spi),     \
    (saref, peer, protocol_index, spi))                                                                                \
  X(uint32_t, sadbGetOutSa, (uint64_t saref, uint32_t spi, uint32_t protocol_index), (saref, spi, protocol_index))     \
  X(void, sadbGetSaList, (uint64_t owner, std::vector<uint32_t>(*spi_lists)[3], std::vector<uint32_t> * bundles),      \
    (owner, spi_lists, bundles))                                                                                       \
  X(uint64_t, sadbGetSaref, (const IkeEndpointRecord* peer, uint32_t protocol_index, uint32_t spi),                    \
    (peer, protocol_index, spi))                                                                                       \
  X(uint32_t, sadbInSaStatus, (uint32_t protocol_index, uint32_t spi), (protocol_index, spi))                          \
  X(uint32_t, sadbOutSaStatus, (uint64_t saref, const IkeEndpointRecord* peer, uint32_t protocol_index, uint32_t spi), \
    (saref, peer, protocol_index, spi))                                                                                \
  X(void, sadbStopDpd, (uint64_t saref, uint32_t zero, uint32_t log_level, uint32_t one),                              \
    (saref, zero, log_level, one))                                                                                     \
  X(void, sadbUpdateEncap,                                                                                             \
    (uint64_t owner, const IkeEndpointRecord* local, const IkeEndpointRecord* peer, uint32_t nat, uint32_t flags),     \
    (owner, local, peer, nat, flags))                                                                                  \
  X(void, sadbUpdateSaRef, (uint64_t old_owner, uint64_t new_owner), (old_owner, new_owner))

#define IKE_DOUBLE_DATA_BLOCKS(X)                       \
  X(uint8_t*, EM_AllocateData, (uint32_t size), (size)) \
  X(void, EM_FreeData, (uint8_t * block), (block))
