// The established IKE SA that can serve a request for which none was named: looked up by the peer addresses the
// request may use, on the IKE port, the NAT-T port and, with IKE over TCP, the TCP port.
#pragma once

#include <ike/ike_dispatch.h>

#include <cstdint>
#include <functional>

class IkeEngine;
class IkeSa;

struct IkeFindSaLink {
  // The remote address of the IPsec rule's tunnel `index` under the IKE rule; false past the last tunnel.
  std::function<bool(uint16_t index, uint32_t& remote_address)> tunnel;
  // IKETCP_ENABLED is not 0: TCP port 4500 is asked after the UDP ports.
  bool tcpEnabled = false;
  // TRY_USE_EXISTING_IP: the fixed tunnel found on the way stays when no SA serves the request.
  bool tryUseExistingIp = false;
};

// Candidates: the redirect target of redirect_from alone, else the tunnels by index (a tunnel without remote
// address takes target_address; when that is 0 too the search ends). Returns the first SA found, referenced, or
// null. Without redirect_from, a candidate whose address has an established SA of another version, kind or rule
// sets get.fixedPeer to its index + 1 (the last such candidate wins); with nothing found the fixed tunnel is reset
// to 0 unless tryUseExistingIp.
IkeSa* ike_find_sa_for_request(IkeEngine& engine, IkeGetIkeSa& get, uint32_t target_address, const IkeSa* redirect_from,
                               const IkeFindSaLink& link);

// The daemon's link: tunnels from the policy through the engine's binding, the two settings from the IKE group.
IkeFindSaLink ike_find_sa_link(uint32_t ipsec_rule, uint32_t ike_rule);

// The dispatcher's lookup of an established SA for requests of one IPsec rule and target address, by the finder
// above with the given link maker (the daemon's: ike_find_sa_link).
void ike_dispatch_use_finder(
    IkeDispatchLink& link, IkeEngine& engine, uint32_t ipsec_rule, uint32_t target_address,
    std::function<IkeFindSaLink(uint32_t ipsec_rule, uint32_t ike_rule)> make_link = ike_find_sa_link);
