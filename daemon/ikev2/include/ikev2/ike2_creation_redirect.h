// Redirects that the attempts of an IKE SA creation get: checked by the gateway rules (REDIRECT_POLICY,
// REDIRECT_CHAIN, REDIRECT_EXTIP and the rule's tunnels) and followed by an attempt toward the new gateway that
// names the gateway it was redirected from.
#pragma once

#include <ike/ike_creation.h>

#include <cstdint>

class IkeEngine;

// Fills the creation's redirect and redirected hooks; registered through ike_set_redirect_hooks_maker.
void ike2_creation_redirects(IkeEngine& engine, uint32_t ipsec_rule, uint32_t ike_rule, uint8_t kind,
                             IkeCreationLink& link);
