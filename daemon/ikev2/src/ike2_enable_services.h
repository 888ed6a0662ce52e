// The exchanges' policy services out of the engine's bundle (apart, as the exchanges' headers do not mix).
#pragma once

#include <ikev2/ike2_enable.h>

// IKE_AUTH's, its first Child SA's and CREATE_CHILD_SA's policy, and CREATE_CHILD_SA's SA tables.
void ike2_take_policy_services(IkeEngine& engine, const Ike2Services& services);
