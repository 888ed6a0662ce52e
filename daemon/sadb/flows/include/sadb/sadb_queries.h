#pragma once
// What the IKE engine asks of the SA database and does with its SAs: partner SPIs, status, single and paired
// deletes, traffic times from the engine, moving SAs to a successor IKE SA and following a NAT change. Every call
// returns at once; kills go to the engine outside the table lock.
#include <sadb/export.h>
#include <sadb/sadb_tables.h>

#include <ike/log_text.h>
#include <ike/sa_proposal.h>
#include <lpcfg/idref.h>

#include <cstdint>

enum lpsadb_sa_status : uint32_t { LPSADB_SA_NONE = 0, LPSADB_SA_REKEYED = 1, LPSADB_SA_ACTIVE = 2 };
SADB_API const char* lpsadb_sa_status_name(uint32_t status);

// Protocol kinds: 0 AH, 1 ESP, 2 IPcomp (any other finds nothing). SPIs as stored (network order).
// The outbound SPI of the pair found, 0 when none. The inbound SA dies after IPSEC_DELAYED_DELETE_IN_SA; with
// delete_pair the outbound SA dies at once.
SADB_API uint32_t sadbDeleteInSa(uint32_t kind, uint32_t spi, uint8_t delete_pair, uint32_t reason);
// The inbound SPI of the pair found, 0 when none. The outbound SA dies at once; with delete_pair the inbound SA
// after the delay.
SADB_API uint32_t sadbDeleteOutSa(const uint64_t* saref, const IkeEndpointRecord* remote, uint32_t kind, uint32_t spi,
                                  uint8_t delete_pair, uint32_t reason);
SADB_API bool sadbExistsAnySa(const uint64_t* saref, const idref* owner);
// The partner SPI of a pair whose two SAs are alive, else 0.
SADB_API uint32_t sadbGetInSa(const uint64_t* saref, const IkeEndpointRecord* remote, uint32_t kind, uint32_t spi);
SADB_API uint32_t sadbGetOutSa(uint32_t kind, uint32_t spi);
// The saref owning the pair when its outbound SA is alive, else 0.
SADB_API uint64_t sadbGetSaref(const IkeEndpointRecord* remote, uint32_t kind, uint32_t spi);
SADB_API uint32_t sadbInSaStatus(uint32_t kind, uint32_t spi);
SADB_API uint32_t sadbOutSaStatus(const uint64_t* saref, const IkeEndpointRecord* remote, uint32_t kind, uint32_t spi);
// Last-traffic times from the engine; 0 when the engine call fails.
SADB_API uint32_t sadbCheckForInTraffic(const uint64_t* saref, const idref* owner);
SADB_API uint32_t sadbCheckForOutTraffic(const IkeEndpointRecord* local, const IkeEndpointRecord* remote);
SADB_API void sadbStopDpd(const uint64_t* saref);
// Records the new endpoints (and the selectors that named the old IKE addresses); tells the engine unless the new
// local address is 0. encap: 0x10 UDP, 0x30 TCP, else none.
SADB_API void sadbUpdateEncap(const uint64_t* saref, const IkeEndpointRecord* local, const IkeEndpointRecord* remote,
                              uint8_t encap, uint8_t flag);
// One rekey proposal variant of the bundle whose inbound SPIs {AH, ESP, IPcomp} are given (0: protocol absent).
// False when an SPI is no longer in the database or the policy cannot build the variant; true with nothing added
// when the variant number is past the last.
SADB_API bool sadbGetIPsecProposal(uint32_t version, const uint32_t& ipsec_rule, uint32_t variant,
                                   const uint32_t (&spis)[3], IkeSaProposal& proposal, uint32_t unused,
                                   const idref* owner);

// The old saref's bundles move to the new one, merging with its bundles when it has some.
SADB_API void sadbUpdateSaRef(const uint64_t* old_saref, const uint64_t* new_saref, const idref* owner);
