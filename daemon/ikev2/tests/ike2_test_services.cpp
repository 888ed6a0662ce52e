#include "ike2_test_services.h"

#include <ike/bindings.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/ike_sa_requests.h>
#include <ike/out_message.h>
#include <ikev2/ike2_auth_child.h>
#include <ikev2/ike2_creation_redirect.h>
#include <ikev2/ike2_enable.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_child.h>
#include <ikev2/ike2_exchange_info_decisions.h>

#include <string>

namespace {

std::unique_ptr<Ike2InfoSadb> no_tables(IkeSa&, uint32_t) { return nullptr; }
std::vector<uint32_t> no_digests() { return {}; }
bool no_dn_text(const uint8_t*, size_t, std::string&) { return false; }
std::string rule_number(uint32_t ike_rule) { return std::to_string(ike_rule); }
void nobody_told(uint64_t, uint32_t) {}
bool no_tcp_port(const IkeEndpoint&) { return false; }

}  // namespace

void ike2_test::enable(IkeEngine& engine) {
  const Ike2AuthPolicy auth;
  const Ike2AuthChildPolicy auth_child;
  const Ike2ChildSaPolicy child_sa;
  // No ticket is kept.
  const std::string no_folder;
  // The transport's own operations (the service doubles' in most tests).
  const IkeSendHooks send{ike_transport_send, ike2_fragment_saved, ike_transport_tcp_connect};
  const IkeAddressUpdateLink address_update = ike_address_update_neighbour_link();
  // CREATE_CHILD_SA's tables are the engine's SA database neighbour (the service doubles' in most tests).
  ike2_enable(engine, Ike2Services{auth, auth_child, child_sa, no_tables, ike2_child_sadb_of_neighbours(), no_digests,
                                   no_dn_text, rule_number, nobody_told, no_folder, send, ike2_transport_local_endpoint,
                                   address_update, no_tcp_port});
}
