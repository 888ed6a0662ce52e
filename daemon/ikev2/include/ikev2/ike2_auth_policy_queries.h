// The IKE_AUTH exchange's policy as the daemon answers it: the own identity and credential of the SA's rule and the
// peer's credential come from the local policy's credential queries, the responder's rule is chosen again once the
// peer's identity is known, and a gateway's CFG_REPLY goes to the IKE configuration client.
#pragma once

#include <ikev2/ike2_exchange_auth.h>

// The callbacks over the policy's queries (through the engine's bindings); the daemon installs them with
// ike2_auth_set_policy.
Ike2AuthPolicy ike2_auth_policy_queries();
