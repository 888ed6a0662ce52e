// The IKE engine's neighbours in the daemon.
#include "wiring.h"

#include <derkit/printable_dn.h>
#include <dirmap/dirmap.h>
#include <ike/bindings.h>
#include <ike/engine_service.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/ike_sa_requests.h>
#include <ike/out_message.h>
#include <ike/transport.h>
#include <ikev2/ike2_auth_child_policy_queries.h>
#include <ikev2/ike2_auth_policy_queries.h>
#include <ikev2/ike2_child_sa_policy_queries.h>
#include <ikev2/ike2_creation_redirect.h>
#include <ikev2/ike2_enable.h>
#include <ikev2/ike2_exchange_child.h>
#include <ikev2/ike2_exchange_info.h>
#include <ikev2/ike2_exchange_info_sadb.h>
#include <lp_cfg/ikecfg_client.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <policy/lsp_names.h>
#include <wiring/ike_module.h>

#include <string>

namespace {

// Names in the log read in direct order with the default OID map.
bool dn_text(const uint8_t* der, size_t length, std::string& out) {
  return der != nullptr && static_cast<bool>(asn_dn_to_printable(der, length, out, PRINTABLE_DN_ORDER_DIRECT,
                                                                 OID_MAP_HANDLE_DEFAULT_FILE));
}

std::string ike_rule_name(uint32_t ike_rule) {
  std::string name;
  lsp_rule_isakmp_name(ike_rule, name);
  return name;
}

// The IKE SA's reference on the configuration record goes with it (the record, and the DNS settings it made, with
// the last reference).
void internal_address_released(uint64_t owner, uint32_t address) {
  lpIkeCfgClientReleaseParams(owner, address, "IKE SA removed", nullptr);
}

bool tcp_port_offered(const IkeEndpoint& local) { return ike_transport_offers_tcp(local.address); }

}  // namespace

void wire_ike_engine() {
  // IKE_AUTH takes identities and credentials from the installed policy, and its first Child SA proposals,
  // selectors and installation; CREATE_CHILD_SA's Child SAs (new ones and rekeys) come from the same policy.
  const Ike2AuthPolicy auth = ike2_auth_policy_queries();
  const Ike2AuthChildPolicy auth_child = ike2_auth_child_policy_queries();
  const Ike2ChildSaPolicy child_sa = ike2_child_sa_policy_queries();
  const std::string tickets = systemVarDir();
  const IkeSendHooks send{ike_transport_send, ike2_fragment_saved, ike_transport_tcp_connect};
  const IkeAddressUpdateLink address_update = ike_address_update_neighbour_link();
  const Ike2Services services{
      .authPolicy = auth,
      .authChildPolicy = auth_child,
      .childSaPolicy = child_sa,
      // INFORMATIONAL deletes reach the daemon's SA tables.
      .infoSadb = ike2_info_sadb_tables,
      // CREATE_CHILD_SA finds and deletes Child SAs through the engine's SA database neighbour.
      .childSadb = ike2_child_sadb_of_neighbours(),
      .tokenDigests = ike2_token_digests,
      .dnText = dn_text,
      .ikeRuleName = ike_rule_name,
      .internalAddressReleased = internal_address_released,
      // Resumption tickets live with the daemon's state.
      .ticketFolder = tickets,
      // Messages go out through the daemon's transport, fragmented from their saved unencrypted copy.
      .send = send,
      .localEndpoint = ike2_transport_local_endpoint,
      // An SA moving to another local address asks the policy's rules and the transport.
      .addressUpdate = address_update,
      // An initiator goes on over TCP only where the transport listens for it.
      .tcpPortOffered = tcp_port_offered,
  };
  // IKEv2 takes the received messages and makes the creations' attempts before the first socket opens.
  ike2_enable(ike_module_engine(), services);
  // ESP for an SPI the engine does not hold, from a peer without an IKE SA (this host restarted under the peer's
  // SAs): the peer is told, so that it checks its SA at once instead of sending into it until its liveness check.
  // The same from a peer with an IKE SA (it still sends into a Child SA this host no longer has): told inside the
  // SA, where it deletes its SA at once.
  ike_module_service().hooks.postNotify = [](IkeSa* sa, uint16_t type, uint32_t kind, uint32_t spi) {
    (void)ike2_post_child_notify(*sa, type, kind, spi, static_cast<uint32_t>(ZOZIDUV::server.IKE.ERRNTF_POLICY.get()));
  };
  ike_module_service().hooks.sendOutside = [](const IkeEndpointRecord& peer, const IkeEndpointRecord& local,
                                              uint32_t kind, uint32_t spi) {
    const auto& ike = ZOZIDUV::server.IKE;
    (void)ike2_send_invalid_spi_outside_sa(ike_module_engine(), local, peer, kind, spi,
                                           static_cast<uint32_t>(ike.ERRNTF_POLICY.get()),
                                           static_cast<uint16_t>(ike.IKE_PORT.get()));
  };
}

void unwire_ike_engine() {
  ike_module_service().hooks.postNotify = nullptr;
  ike_module_service().hooks.sendOutside = nullptr;
  ike2_release_services(ike_module_engine());
}
