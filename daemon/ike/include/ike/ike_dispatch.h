// Places a request for which no IKE SA was named: on an established SA of its IKE rule, on the creation of one
// already under way, or on a new creation.
#pragma once

#include <ike/ike_creation.h>

#include <cstdint>
#include <functional>
#include <string>

class IkeEngine;
class IkeSa;
class IkeRequest;

// The IKE SA a request needs: its IKE rule, a fixed tunnel (1-based, 0 for none), the SA kind and the versions
// allowed (3 any, 2 IKEv2).
struct IkeGetIkeSa {
  uint32_t ikeRule = 0;
  uint16_t fixedPeer = 0;
  uint8_t kind = 0;
  uint8_t versionFilter = 2;
};

// What the dispatcher asks of the policy and the engine.
struct IkeDispatchLink {
  // Whether the address is a tunnel peer of the IPsec rule under the IKE rule (the check of a redirect target).
  std::function<bool(uint32_t ipsec_rule, uint32_t ike_rule, uint32_t address)> tunnelListed;
  // The established SA that can serve the request (referenced), or null; may set the fixed tunnel.
  std::function<IkeSa*(IkeGetIkeSa& get, IkeRequest& request, IkeSa* redirect_from)> findSa;
  IkeCreationLink creation;
  // The creation runs its request on each attempt's SA, whose first exchange reports the attempt's end (unset:
  // the caller reports the attempts' ends itself).
  bool runOnAttempts = false;
  // IKE2_STATUS 3: requests that take any version may start IKEv2 SAs.
  bool initiatorEnabled = true;
  // The SERVERS_POLICY and REDIRECT_EXTIP settings.
  uint32_t serversPolicy = 1;
  bool redirectAnyTarget = false;
};

// The peer's identity as the redirect messages print it (the EAP identity when there is one).
std::string ike_peer_identity_text(IkeSa* sa);

// True when the request was run on an SA or attached to a creation. On false the request was not placed and
// not completed: its producer disposes of it.
[[nodiscard]] bool ike_dispatch_request(IkeEngine& engine, IkeCreationTable& creations, IkeRequest& request,
                                        uint32_t ipsec_rule, IkeGetIkeSa get, IkeSa* redirect_from,
                                        const IkeDispatchLink& link);
