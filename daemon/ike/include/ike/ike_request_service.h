// The IPsec SA request of the SA database and the policy: posted to the named IKE SA, or placed by the dispatcher
// on an established SA of the rule's IKE rule, on a creation under way, or on a new creation whose attempts are
// made by the registered protocol layer.
#pragma once

#include <ike/helpers.h>
#include <ike/ike_dispatch.h>

#include <cstdint>
#include <functional>

class IkeEngine;
class IkeSa;
struct IkeEndpoint;

// Makes a creation's attempt: a new initiator SA of the IKE rule and kind between the endpoints, added to the
// engine and referenced (null when it could not be made).
using IkeAttemptMaker = std::function<std::function<IkeSa*(const IkeEndpoint& local, const IkeEndpoint& remote)>(
    IkeEngine&, uint32_t, uint8_t)>;
// The protocol layer registers its maker when it is enabled (null: no attempt can be made), and the maker of the
// full setup that follows a failed session resumption (null: none follows).
void ike_set_attempt_maker(IkeAttemptMaker maker, IkeAttemptMaker fallback = nullptr);
// Fills the redirect hooks of a creation for the IPsec rule and the IKE rule that asked, registered by the protocol
// layer (null: the attempts do not follow the redirects they get).
using IkeRedirectHooksMaker =
    std::function<void(IkeEngine&, uint32_t ipsec_rule, uint32_t ike_rule, uint8_t kind, IkeCreationLink& link)>;
void ike_set_redirect_hooks_maker(IkeRedirectHooksMaker maker);

// The engine's creations under way.
IkeCreationTable& ike_pending_creations(IkeEngine& engine);

// The daemon's dispatch link for requests of the IPsec rule with that target address: tunnels and redirect
// checks from the policy, established SAs by the finder, attempts by the registered maker, the settings.
IkeDispatchLink ike_dispatch_link(IkeEngine& engine, uint32_t ipsec_rule, uint32_t target_address, uint32_t ike_rule,
                                  uint8_t kind);

// IPsec SAs for traffic between the selectors that matched the packet selector's filter of the IPsec rule: on the
// SA of the handle, else on the IKE rule's SA found or created. False when the engine takes no request.
[[nodiscard]] bool ike_engine_request_ipsec_sa(IkeEngine& engine, const IkeSelectorPair& selectors,
                                               const IkeBundleKey& packet_selector, uint32_t ipsec_rule,
                                               uint64_t sa_handle);
