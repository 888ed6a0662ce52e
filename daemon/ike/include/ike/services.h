// The services outside the IKE engine that its bindings reach: the SA database's SPI allocators, the
// IKE transport, the local policy's transform checks, the IKE configuration client and the DN printer of
// the ASN.1 library. Their owners provide them; until then the test doubles of ike_service_doubles do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct IkeEndpointRecord;

// SA database (allocator sets: 0 AH, 1 ESP; release also 2, the IPcomp CPIs).
void lpsadb_release_spi(uint32_t set, uint32_t spi);
uint32_t lpsadb_alloc_spi(uint32_t set);
uint32_t lpsadb_alloc_cpi();

// IKE transport: the daemon's one transport object comes first.
void* ike_transport_object();
void ike_transport_tcp_hold_op(void* transport, const IkeEndpointRecord& local, const IkeEndpointRecord& peer);
void ike_transport_tcp_release_op(void* transport, const IkeEndpointRecord& local, const IkeEndpointRecord& peer,
                                  bool force);
bool ike_transport_send_op(void* transport, const IkeEndpointRecord& remote, const IkeEndpointRecord& local,
                           const uint8_t* bytes, uint16_t length);
void ike_transport_tcp_connect_op(void* transport, uint64_t sa_handle, const IkeEndpointRecord& remote,
                                  uint32_t local_address);
bool ike_transport_pick_local_endpoint_op(void* transport, const IkeEndpointRecord& remote, IkeEndpointRecord& local,
                                          bool* unreachable);
bool ike_transport_has_endpoint_op(void* transport, const IkeEndpointRecord& local, const IkeEndpointRecord& remote);

// Local policy: transform checks of the IKE SA proposals (rule, candidate, out value, log context).
uint32_t lpValidateIke2SaTransform(const void* rule, const void* candidate, uint32_t* out, void* log_context);
uint32_t lp_check_params_ike_grouping(const void* candidate, uint32_t* out, void* log_context);
uint32_t lp_rule_ike_id(const void* rule);

// Names of the policy's rules and filters for log messages; false when there is none.
bool lsp_log_rule_isakmp_name(const void* rule, std::string& name);
bool lsp_log_rule_ipsec_name(const void* rule, std::string& name);
bool lsp_log_filter_name(const void* filter, std::string& name);

// Traffic selectors of a Child SA (filter, IPsec rule, peer identity, transport flag, IKE-CFG address,
// selector pair in and out, log reference) and their optimisation (the same with the proposal after the
// identity and an optimise flag before the pair).
uint32_t lpGetIke2IPsecTrSel(const void* filter, uint32_t ipsec_rule, const void* peer_identity, uint32_t transport,
                             uint32_t cfg_address, void* selectors, void* log_reference);
uint32_t lp_optimize_ike2_ts(const void* filter, uint32_t ipsec_rule, const void* peer_identity, const void* proposal,
                             uint32_t transport, uint32_t cfg_address, bool optimise, void* selectors,
                             void* log_reference);

// The IKE rules that still fit a resumed IKE SA (record, its two identity records, out rule ids).
struct IkeIdentity;
bool lp_rebind_ike_rule_hook(const void* record, const IkeIdentity* first, const IkeIdentity* second,
                             std::vector<uint32_t>* rules);

// SA database: the report of a failed bundle creation for single-address selectors.
void lpsadb_log_selector_pair(const void* owner, const void* pair, uint8_t flag, uint8_t wide, void* log_context);

// IKE configuration client.
void lpIkeCfgClientAddRefOp(uint64_t sa_reference, uint32_t value, const void* none, void* record);
void lpIkeCfgClientReleaseParamsOp(uint64_t sa_reference, const void* none, uint32_t value, const char* reason,
                                   void* log_context);

// ASN.1 library: the printable text of a DER name with an order and an OID map.
bool asn_dn_to_printable(const uint8_t* der, uint32_t length, std::string& out, uint32_t order, uint32_t oid_map);
inline constexpr uint32_t OID_MAP_HANDLE_DEFAULT_FILE = 0;
