/*
 * Runs the deletions asked for through Ike2InfoSadb on the SA tables, bound to one IKE SA's local
 * SPI, its peer's address record and a reason. A protocol index above 1 returns 0, no partner,
 * without touching the tables.
 */
#include <ikev2/ike2_exchange_info_sadb.h>
#include <ike/ike_sa.h>
#include <sadb/sadb_queries.h>

uint32_t Ike2InfoSadbTables::deleteOutSa(uint32_t protocol_index, uint32_t peer_spi, bool single) {
  if (protocol_index > 1) return 0;
  return sadbDeleteOutSa(&saref_, &remote_, protocol_index, peer_spi, single ? 0 : 1, reason_);
}

uint32_t Ike2InfoSadbTables::deleteInSa(uint32_t protocol_index, uint32_t own_spi) {
  if (protocol_index > 1) return 0;
  return sadbDeleteInSa(protocol_index, own_spi, 0, reason_);
}

std::unique_ptr<Ike2InfoSadb> ike2_info_sadb_tables(IkeSa& sa, uint32_t reason) {
  const IkeEndpoint& peer = sa.peerEndpoint();
  const IkeEndpointRecord record{peer.address, peer.port, peer.protocol, 0};
  const bool nat_or_tcp = sa.natState() != 0 || peer.protocol == 6;
  return std::make_unique<Ike2InfoSadbTables>(sa.localSpi(), ike2_info_delete_remote(record, nat_or_tcp), reason);
}
