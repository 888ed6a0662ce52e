// The first Child SA of IKE_AUTH as the daemon answers it from the installed policy: the ESP proposals of the
// IPsec rules the SA's IKE rule keys, the initiator's selectors of the first filter using them, the responder's
// narrowing of the peer's selectors and the installation of the agreed SAs into the SA database.
#pragma once

#include <ikev2/ike2_auth_child.h>

// The callbacks over the policy; the daemon installs them with ike2_auth_set_child_policy.
Ike2AuthChildPolicy ike2_auth_child_policy_queries();
