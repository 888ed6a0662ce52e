// What the IKE engine asks of its neighbours, one interface per neighbour: the local policy (rules, peers and
// tunnels; PPKs; proposals, ratings and traffic selectors; credentials and authentication), the policy-server
// client, the IKE configuration client, the SA database, the event manager's data blocks and the IKE transport. The
// daemon gives the engine its implementations once, at start (ike_engine_init_neighbours); tests give their own.
//
// Members carry their owners' names and records; a null pointer from the engine answers as an unknown rule or SA.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ike/helpers.h"
#include "ike/log_text.h"
#include "ike/neighbour_types.h"

class IkeExchange;
class IkeQuery;
class IkeSa;
class IkeSaProposal;
struct IkeResumedSa;
struct IkeSaTransform;
struct IkeTunnelPorts;
struct idref;

// Local policy: rules, peers and tunnels. Rules are u32 ids; log contexts the owner of the messages (or none).
class IkeRulePolicy {
public:
  virtual ~IkeRulePolicy() = default;
  [[nodiscard]] virtual bool lp_ike_rule_allows_addresses(const uint32_t* rule_id, const IkeEndpointRecord* local,
                                                          const IkeEndpointRecord* peer) = 0;
  // ports: the peer's UDP, NAT-T and TCP ports, filled when given.
  [[nodiscard]] virtual bool lp_rule_ipsec_select_tunnel(uint32_t ipsec_rule, uint32_t ike_rule,
                                                         IkeEndpointRecord* local, const IkeEndpointRecord* remote,
                                                         IkeTunnelPorts* ports) = 0;
  [[nodiscard]] virtual bool lp_rule_ipsec_get_tunnel(uint32_t ipsec_rule, uint32_t ike_rule, uint16_t index,
                                                      IkeEndpointRecord* local, IkeEndpointRecord* remote,
                                                      IkeTunnelPorts* ports) = 0;
  [[nodiscard]] virtual bool lp_rule_ipsec_keyman_id(uint32_t sa_kind, const uint32_t* ipsec_rule,
                                                     uint32_t* ike_rule_id) = 0;
  [[nodiscard]] virtual bool lpGetIkeRuleAsResponder(uint32_t sa_kind, const IkeEndpointRecord* remote,
                                                     const IkeEndpointRecord* local, uint32_t* rule_id,
                                                     const idref* log_context) = 0;
  // auth_kind: the credential type, then the authentication method.
  [[nodiscard]] virtual bool lpClarifyIke2RuleAsResponder(
      uint32_t sa_kind, const IkeEndpointRecord* peer, const IkeEndpointRecord* local, const IkeIdentity* peer_identity,
      const IkeIdentity* requested_idr, const IkeNegotiatedTransform* transform, const uint8_t* auth_kind,
      uint32_t* rule_id, const idref* log_context) = 0;
  virtual int32_t lp_ike_rule_log_level(const uint32_t* rule_id) = 0;
  virtual uint32_t lp_ike_rule_peer_check(const uint32_t* rule_id, const IkeEndpointRecord* peer) = 0;
  [[nodiscard]] virtual bool lp_ike_rule_has_auth_entry(const uint32_t* rule_id) = 0;
  [[nodiscard]] virtual bool lsp_is_pmp_isakmp_rule(const uint32_t* rule_id) = 0;
  [[nodiscard]] virtual bool lp_ikecfg_client_check(const uint32_t* rule_id, const IkeExchange* exchange) = 0;
  virtual uint32_t lp_hook_returns_zero(const uint32_t* rule_id) = 0;
  // The IKE rules that still fit a resumed IKE SA (its values and its two identities; the policy reads the
  // second, the peer's).
  [[nodiscard]] virtual bool lp_rebind_ike_rule_hook(const IkeResumedSa* record, const IkeIdentity* first,
                                                     const IkeIdentity* second, std::vector<uint32_t>* rules) = 0;
  // Names of rules and filters for log messages; false when there is none.
  [[nodiscard]] virtual bool lsp_log_rule_isakmp_name(const uint32_t* rule_id, std::string* name) = 0;
  [[nodiscard]] virtual bool lsp_log_rule_ipsec_name(const uint32_t* rule_id, std::string* name) = 0;
  [[nodiscard]] virtual bool lsp_log_filter_name(const lpsadb_filter_ref* filter, std::string* name) = 0;
};

// Local policy: post-quantum preshared keys.
class IkePpkPolicy {
public:
  virtual ~IkePpkPolicy() = default;
  virtual int32_t lp_ike_rule_find_ppk(const uint32_t* rule_id, const IkeIdentity* ppk_identity) = 0;
  [[nodiscard]] virtual bool lp_ike_rule_get_ppk_id(const uint32_t* rule_id, uint32_t index, IkeIdentity* identity) = 0;
  virtual uint32_t lp_ike_rule_ppk_count(const uint32_t* rule_id) = 0;
  [[nodiscard]] virtual bool lp_ike_rule_has_ppk(const uint32_t* rule_id) = 0;
  [[nodiscard]] virtual bool lp_ike_rule_ppk_mandatory(const uint32_t* rule_id) = 0;
  // The policy-wide PPK of an identity; the key replaces what `key` held.
  [[nodiscard]] virtual bool lsp_find_ppk(const IkeIdentity* ppk_identity, std::string* key) = 0;
};

// Local policy: proposals, ratings and traffic selectors.
class IkeProposalPolicy {
public:
  virtual ~IkeProposalPolicy() = default;
  [[nodiscard]] virtual bool lp_build_ike2_sa_proposals(const uint32_t* ike_rule, uint32_t variant,
                                                        IkeSaProposal* proposals, const idref* log_context) = 0;
  [[nodiscard]] virtual bool lp_build_ike2_child_proposals(uint32_t kind, const uint32_t* ipsec_rule, uint32_t variant,
                                                           IkeSaProposal* proposals, const idref* log_context) = 0;
  virtual uint32_t lpRateIPsecProtoSet(const uint32_t* ipsec_rule, uint32_t protocol_mask) = 0;
  virtual uint32_t lpRateIPsecSaTransform(uint32_t kind, const uint32_t* ipsec_rule, int32_t rating_index,
                                          uint32_t protocol_mask, IkeSaTransform* candidate, bool no_ke,
                                          uint32_t ike_closing_value, const idref* log_context) = 0;
  virtual uint32_t lsp_bundle_sa_flags(const lpsadb_filter_ref* filter, const uint32_t* ipsec_rule,
                                       uint32_t protocol_mask, uint32_t protocol) = 0;
  // Checks of an IKE SA transform candidate against the rule, and of its grouping alone (the candidate is
  // completed with the rule's values).
  virtual uint32_t lpValidateIke2SaTransform(const uint32_t* ike_rule, IkeSaTransform* candidate, uint32_t* out,
                                             const idref* log_context) = 0;
  virtual uint32_t lp_check_params_ike_grouping(IkeSaTransform* candidate, uint32_t* out, const idref* log_context) = 0;
  virtual uint32_t lp_rule_ike_id(const uint32_t* ike_rule) = 0;
  // Traffic selectors of a Child SA (transport 0 tunnel, 1 transport), and the responder's optimisation of the
  // accepted proposal.
  virtual uint32_t lpGetIke2IPsecTrSel(const lpsadb_filter_ref* filter, uint32_t ipsec_rule,
                                       const IkeIdentity* peer_identity, uint32_t transport, uint32_t cfg_address,
                                       IkeSelectorPair* selectors, const idref* log_reference) = 0;
  virtual uint32_t lp_optimize_ike2_ts(const lpsadb_filter_ref* filter, uint32_t ipsec_rule,
                                       const IkeIdentity* peer_identity, const IkeSelectorPair* proposal,
                                       uint32_t transport, uint32_t cfg_address, bool optimise,
                                       IkeSelectorPair* selectors, const idref* log_reference) = 0;
  // proposal: narrowed in place; transport in and out (0 tunnel, 1 transport).
  virtual uint32_t lp_narrow_ike2_ts(uint32_t ike_rule, const IkeIdentity* peer_identity, uint32_t local_address,
                                     uint32_t remote_address, IkeSelectorPair* proposal, uint32_t* transport,
                                     uint32_t cfg_address, lpsadb_filter_ref* filter, uint32_t* ipsec_rule,
                                     const idref* log_reference) = 0;
};

// Local policy: credentials and authentication, run as IKE queries.
class IkeCredentialPolicy {
public:
  virtual ~IkeCredentialPolicy() = default;
  virtual uint32_t parseIke2AlgorithmIdentifier(const uint8_t* bytes, uint32_t length, const idref* log_reference) = 0;
  virtual void queryFormMyCertificate(IkeQuery* query) = 0;
  virtual void queryFormCertRequestList(IkeQuery* query) = 0;
  virtual void querySignAuthData(IkeQuery* query) = 0;
  virtual void queryOpenMyCredential(IkeQuery* query) = 0;
  virtual void queryOpenPeerCredential(IkeQuery* query) = 0;
  virtual void queryVerifyPeerAuthData(IkeQuery* query) = 0;
  virtual void lp_credential_release(LpCredential* credential) = 0;
};

// Policy-server client: the exchange's attributes go through a synchronous query whose deliveries add and mark
// them; a session ends by the context the engine was started with (0: none).
class IkePmpClient {
public:
  virtual ~IkePmpClient() = default;
  [[nodiscard]] virtual bool pmp_client_on_ike_attributes(IkeQuery* query) = 0;
  [[nodiscard]] virtual bool pmp_client_session_done(uint64_t context, uint32_t rule_word, uint32_t spi,
                                                     const char* failure) = 0;
};

// IKE configuration client, through queries as well: the request's attributes are offered, the accepted ones of
// the reply marked, on the query.
class IkeCfgClient {
public:
  virtual ~IkeCfgClient() = default;
  [[nodiscard]] virtual bool lpIkeCfgClientFillRequest(IkeQuery* query) = 0;
  virtual void querySetIkeCfgParams(IkeQuery* query) = 0;
  // A reference on the address record of an IKE SA, and its release (the last one undoes the settings).
  virtual void lpIkeCfgClientAddRef(uint64_t sa_reference, uint32_t value, const idref* identity) = 0;
  virtual void lpIkeCfgClientReleaseParams(uint64_t sa_reference, uint32_t value, const char* reason,
                                           const idref* identity) = 0;
};

// SA database. Protocol indexes 0 AH, 1 ESP, 2 IPcomp; owners are IKE SA handles; in_spis the inbound SPIs
// {AH, ESP, IPcomp}.
class IkeSadb {
public:
  virtual ~IkeSadb() = default;
  virtual uint32_t sadbCheckForInTraffic(uint64_t owner) = 0;
  virtual uint32_t sadbCheckForOutTraffic(const IkeEndpointRecord* local, const IkeEndpointRecord* remote) = 0;
  [[nodiscard]] virtual bool sadbCreateSaBundle(const lpsadb_filter_ref* filter, uint32_t ipsec_rule,
                                                const IkeSa* ike_sa, const lpsadb_peer_identity* peer_identity,
                                                uint64_t saref, const lpsadb_mode* mode,
                                                const IkeSelectorPair* selectors, lpsadb_proposal* proposal,
                                                uint32_t cfg_address, const idref* log_context) = 0;
  [[nodiscard]] virtual bool sadbDeleteInSa(uint32_t protocol_index, uint32_t spi, uint8_t reason) = 0;
  virtual uint32_t sadbDeleteOutSa(uint64_t saref, const IkeEndpointRecord* peer, uint32_t protocol_index, uint32_t spi,
                                   uint8_t delete_pair, uint32_t reason) = 0;
  virtual void sadbDeleteSaGroup(uint64_t owner, uint32_t reason, const idref* log_context) = 0;
  [[nodiscard]] virtual bool sadbExistsAnySa(uint64_t owner) = 0;
  [[nodiscard]] virtual bool sadbGetBundleList(uint64_t saref, std::vector<uint32_t>* bundles) = 0;
  [[nodiscard]] virtual bool sadbGetBundleParams(uint64_t saref, uint32_t bundle, IkeSelectorPair* selectors,
                                                 lpsadb_filter_ref* filter, uint32_t* ipsec_rule) = 0;
  [[nodiscard]] virtual bool sadbGetIPsecProposal(uint32_t version, const uint32_t* ipsec_rule, uint32_t variant,
                                                  const uint32_t* in_spis, IkeSaProposal* proposal,
                                                  const idref* log_context) = 0;
  virtual uint32_t sadbGetInSa(uint64_t saref, const IkeEndpointRecord* peer, uint32_t protocol_index,
                               uint32_t spi) = 0;
  virtual uint32_t sadbGetOutSa(uint64_t saref, uint32_t spi, uint32_t protocol_index) = 0;
  // spi_lists: the SPIs of the owner's SAs by protocol index; bundles, when given, its bundle ids.
  virtual void sadbGetSaList(uint64_t owner, std::vector<uint32_t> (*spi_lists)[3], std::vector<uint32_t>* bundles) = 0;
  virtual uint64_t sadbGetSaref(const IkeEndpointRecord* peer, uint32_t protocol_index, uint32_t spi) = 0;
  virtual uint32_t sadbInSaStatus(uint32_t protocol_index, uint32_t spi) = 0;
  // Outbound SAs are found by the peer's endpoint.
  virtual uint32_t sadbOutSaStatus(uint64_t saref, const IkeEndpointRecord* peer, uint32_t protocol_index,
                                   uint32_t spi) = 0;
  virtual void sadbStopDpd(uint64_t saref, uint32_t zero, uint32_t log_level, uint32_t one) = 0;
  virtual void sadbUpdateEncap(uint64_t owner, const IkeEndpointRecord* local, const IkeEndpointRecord* peer,
                               uint32_t nat, uint32_t flags) = 0;
  virtual void sadbUpdateSaRef(uint64_t old_owner, uint64_t new_owner) = 0;
  // The report of a failed bundle creation for single-address selectors; owner: the idref of the bundle's filter.
  virtual void lpsadb_log_selector_pair(const idref* owner, const IkeSelectorPair* pair, uint8_t flag, uint8_t wide,
                                        const idref* log_context) = 0;
};

// The IKE transport: datagrams and TCP connections of the daemon's IKE sockets.
class IkeTransportOps {
public:
  virtual ~IkeTransportOps() = default;
  // TCP holds: a connection held by an SA stays open. A hold answers the number of the connection it took (0: the
  // endpoints have none); a release gives that number back and is ignored when the endpoints' connection is another
  // one by now. Release with only_if_unused closes the endpoints' connection, whichever it is, when nobody holds it.
  // A hold that an established SA has is marked so (true: marked; false: the endpoints' connection is another one by
  // now): only those spare an incoming connection the limits of unheld ones. Its release says it was marked.
  virtual uint64_t ike_transport_tcp_hold_op(const IkeEndpointRecord& local, const IkeEndpointRecord& peer) = 0;
  [[nodiscard]] virtual bool ike_transport_tcp_established_op(const IkeEndpointRecord& local,
                                                              const IkeEndpointRecord& peer, uint64_t connection) = 0;
  virtual void ike_transport_tcp_release_op(const IkeEndpointRecord& local, const IkeEndpointRecord& peer,
                                            uint64_t connection, bool only_if_unused, bool established) = 0;
  // The number of the endpoints' connection now, 0 when they have none.
  [[nodiscard]] virtual uint64_t ike_transport_tcp_connection_op(const IkeEndpointRecord& local,
                                                                 const IkeEndpointRecord& peer) = 0;
  [[nodiscard]] virtual bool ike_transport_send_op(const IkeEndpointRecord& remote, const IkeEndpointRecord& local,
                                                   const uint8_t* bytes, uint16_t length) = 0;
  virtual void ike_transport_tcp_connect_op(uint64_t sa_handle, const IkeEndpointRecord& remote,
                                            uint32_t local_address) = 0;
  [[nodiscard]] virtual bool ike_transport_pick_local_endpoint_op(const IkeEndpointRecord& remote,
                                                                  IkeEndpointRecord& local, bool* unreachable) = 0;
  [[nodiscard]] virtual bool ike_transport_has_endpoint_op(const IkeEndpointRecord& local,
                                                           const IkeEndpointRecord& remote) = 0;
};

// Event manager: the data blocks of received and sent datagrams.
class IkeDataBlocks {
public:
  virtual ~IkeDataBlocks() = default;
  virtual uint8_t* EM_AllocateData(uint32_t size) = 0;
  virtual void EM_FreeData(uint8_t* block) = 0;
};

// Everything the engine needs of its neighbours: each member must be given.
struct IkeNeighbours {
  IkeRulePolicy& rules;
  IkePpkPolicy& ppks;
  IkeProposalPolicy& proposals;
  IkeCredentialPolicy& credentials;
  IkePmpClient& pmpClient;
  IkeCfgClient& cfgClient;
  IkeSadb& sadb;
  IkeDataBlocks& dataBlocks;
  IkeTransportOps& transport;
};

// Given once before the engine handles anything (the IKE module's start; a test's set-up); a second call replaces
// the first only while nothing runs.
void ike_engine_init_neighbours(const IkeNeighbours& neighbours);
// The neighbours given; the process ends with a message when none were, since the engine cannot act without them.
const IkeNeighbours& ike_neighbours();
