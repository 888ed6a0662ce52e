// The services outside the IKE engine that its bindings still reach by name: the SA database's SPI allocators,
// the IKE transport, the IKE configuration client and the DN printer of the ASN.1 library (the engine's other
// neighbours are in ike/neighbours.h). Their owners provide them; the tests' doubles of ike_service_doubles do.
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

// IKE configuration client.
void lpIkeCfgClientAddRefOp(uint64_t sa_reference, uint32_t value, const void* none, void* record);
void lpIkeCfgClientReleaseParamsOp(uint64_t sa_reference, const void* none, uint32_t value, const char* reason,
                                   void* log_context);

// ASN.1 library: the printable text of a DER name with an order and an OID map.
bool asn_dn_to_printable(const uint8_t* der, uint32_t length, std::string& out, uint32_t order, uint32_t oid_map);
inline constexpr uint32_t OID_MAP_HANDLE_DEFAULT_FILE = 0;
