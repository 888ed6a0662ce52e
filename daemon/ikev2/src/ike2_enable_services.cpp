// The policy's services of the exchanges, taken from the bundle the engine starts with.
#include "ike2_enable_services.h"

#include <ikev2/ike2_auth_child.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_child.h>

void ike2_take_policy_services(IkeEngine& engine, const Ike2Services& services) {
  ike2_auth_set_policy(engine, services.authPolicy);
  ike2_auth_set_child_policy(engine, services.authChildPolicy);
  ike2_child_set_sa_policy(engine, services.childSaPolicy);
  ike2_child_set_sadb(engine, &services.childSadb);
}

void ike2_release_services(IkeEngine& engine) {
  ike2_auth_set_policy(engine, Ike2AuthPolicy{});
  ike2_auth_set_ticket_keeper(engine, nullptr);
  ike2_auth_set_child_policy(engine, Ike2AuthChildPolicy{});
  ike2_child_set_sa_policy(engine, Ike2ChildSaPolicy{});
  ike2_child_set_sadb(engine, nullptr);
}
