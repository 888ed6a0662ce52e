// The services outside the IKE engine that its bindings still reach by name: the SA database's SPI allocators and
// the DN printer of the ASN.1 library (the engine's neighbours are in ike/neighbours.h). Their owners provide them;
// the tests' doubles of ike_service_doubles do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// SA database (allocator sets: 0 AH, 1 ESP; release also 2, the IPcomp CPIs).
void lpsadb_release_spi(uint32_t set, uint32_t spi);
uint32_t lpsadb_alloc_spi(uint32_t set);
uint32_t lpsadb_alloc_cpi();

// ASN.1 library: the printable text of a DER name with an order and an OID map.
[[nodiscard]] bool asn_dn_to_printable(const uint8_t* der, uint32_t length, std::string& out, uint32_t order,
                                       uint32_t oid_map);
inline constexpr uint32_t OID_MAP_HANDLE_DEFAULT_FILE = 0;
