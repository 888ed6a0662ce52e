// The Child SAs of CREATE_CHILD_SA requests as the daemon answers them from the installed policy: the ESP proposals
// of the IPsec rules the SA's IKE rule keys (with their PFS), and the installation under the rekeyed bundle's filter
// and rule for a rekey, under the responder's narrowing (as for the first Child SA) for a new Child SA.
#pragma once

#include <ikev2/ike2_child_sa.h>
#include <ikev2/ike2_exchange_child.h>
#include <ikev2/ike2_sa.h>

#include <cstdint>

// The callbacks over the policy; the daemon installs them with ike2_child_set_sa_policy.
Ike2ChildSaPolicy ike2_child_sa_policy_queries();

// The bundle a CREATE_CHILD_SA responder installs for the request's selectors (`install.selectors`, ours local):
// with rekeyed inbound SPIs (AH, ESP, IPcomp as stored; 0 none) the filter, rule and mode of the bundle holding
// them, which must belong to this IKE SA and have these selectors; else the narrowing's filter and rule, which
// must answer the selectors unchanged (the response repeats the request's). 0, or the status to refuse with.
uint32_t ike2_child_sa_choose_bundle(Ike2Sa& sa, const uint32_t (&rekeyed)[3], Ike2ChildInstall& install);
