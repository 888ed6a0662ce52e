// The services outside the IKE engine that its bindings reach: the SA database's SPI allocators, the
// IKE transport, the local policy's transform checks, the IKE configuration client and the DN printer of
// the ASN.1 library. Their owners provide them; until then the test doubles of ike_service_doubles do.
#pragma once

#include <cstdint>
#include <string>

struct IkeEndpointRecord;

// SA database (allocator sets: 0 AH, 1 ESP).
void lpsadb_release_spi(uint32_t set, uint32_t spi);
uint32_t lpsadb_alloc_spi(uint32_t set);
uint32_t lpsadb_alloc_cpi();

// IKE transport: the daemon's one transport object comes first.
void* ike_transport_object();
void ike_transport_tcp_hold_op(void* transport, const IkeEndpointRecord& local, const IkeEndpointRecord& peer);
void ike_transport_tcp_release_op(void* transport, const IkeEndpointRecord& local, const IkeEndpointRecord& peer,
                                  bool force);

// Local policy: transform checks of the IKE SA proposals (rule, candidate, out value, log context).
uint32_t lpValidateIke2SaTransform(const void* rule, const void* candidate, uint32_t* out, void* log_context);
uint32_t lp_check_params_ike_grouping(const void* candidate, uint32_t* out, void* log_context);
uint32_t lp_rule_ike_id(const void* rule);

// Names of the policy's rules and filters for log messages; false when there is none.
bool lsp_log_rule_isakmp_name(const void* rule, std::string& name);
bool lsp_log_rule_ipsec_name(const void* rule, std::string& name);
bool lsp_log_filter_name(const void* filter, std::string& name);

// IKE configuration client.
void lpIkeCfgClientReleaseParamsOp(uint64_t sa_reference, const void* none, uint32_t value, const char* reason,
                                   void* log_context);

// ASN.1 library: the printable text of a DER name with an order and an OID map.
bool asn_dn_to_printable(const uint8_t* der, uint32_t length, std::string& out, uint32_t order, uint32_t oid_map);
inline constexpr uint32_t OID_MAP_HANDLE_DEFAULT_FILE = 0;
