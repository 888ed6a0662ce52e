// Redirects that the attempts of an IKE SA creation get: checked by the gateway rules (REDIRECT_POLICY,
// REDIRECT_CHAIN, REDIRECT_EXTIP and the rule's tunnels) and followed by an attempt toward the new gateway that
// names the gateway it was redirected from.
#pragma once

#include <ike/ike_creation.h>

#include <cstdint>
#include <functional>

class IkeEngine;

// Fills the creation's redirect and redirected hooks; registered through ike_set_redirect_hooks_maker.
void ike2_creation_redirects(IkeEngine& engine, uint32_t ipsec_rule, uint32_t ike_rule, uint8_t kind,
                             IkeCreationLink& link);

// Chooses the local endpoint toward a gateway (local.port set; false when none), handed over with the engine's
// services (ike2_enable); a redirect followed on an engine before it got one is a fault.
using Ike2LocalPicker = std::function<bool(const IkeEndpoint& remote, IkeEndpoint& local)>;
void ike2_creation_set_local_picker(IkeEngine& engine, Ike2LocalPicker picker);
// The IKE transport's choice among its sockets (the daemon's picker).
[[nodiscard]] bool ike2_transport_local_endpoint(const IkeEndpoint& remote, IkeEndpoint& local);
