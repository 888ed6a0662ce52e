// The INFORMATIONAL exchange's deletes against the SA tables of the daemon (daemon/sadb).
#pragma once

#include <ike/log_text.h>
#include <ikev2/ike2_exchange_info_decisions.h>

#include <cstdint>
#include <memory>

class IkeSa;

class Ike2InfoSadbTables final : public Ike2InfoSadb {
public:
  // saref: the IKE SA's reference; remote: its peer address as the tables key outbound SAs (see
  // ike2_info_delete_remote); reason: the delete reason the tables log and report.
  Ike2InfoSadbTables(uint64_t saref, const IkeEndpointRecord& remote, uint32_t reason)
      : saref_(saref), remote_(remote), reason_(reason) {}
  uint32_t deleteOutSa(uint32_t protocol_index, uint32_t peer_spi, bool single) override;
  uint32_t deleteInSa(uint32_t protocol_index, uint32_t own_spi) override;

private:
  uint64_t saref_;
  IkeEndpointRecord remote_;
  uint32_t reason_;
};

// The peer address for outbound-SA lookups: the port is cleared unless NAT traversal or TCP is in force or the
// port is the IKE port. The Child SA installation keys the SAs under the IKE SA's peer endpoint, so that every
// lookup (deletes, REKEY_SA) goes through here.
inline IkeEndpointRecord ike2_info_delete_remote(const IkeEndpointRecord& peer, bool nat_or_tcp) {
  IkeEndpointRecord out = peer;
  if (!nat_or_tcp && peer.port != 500) out.port = 0;
  return out;
}

// The tables for the deletes of the SA's INFORMATIONAL exchanges (an Ike2InfoSadbSource).
std::unique_ptr<Ike2InfoSadb> ike2_info_sadb_tables(IkeSa& sa, uint32_t reason);
