#pragma once
// What the policy asks of the IKE engine and the IKE configuration client: the engine's UDP ports, the
// IKE-over-TCP port, SA requests and the release of assigned settings.
#include <lpcfg/idref.h>

#include <ike/helpers.h>

#include <cstdint>

// The IKE engine's UDP ports in use; 0 when no socket is open.
struct IkeTransportPorts {
  uint16_t ike = 0;
  uint16_t natt = 0;
};

// The transport's ports while the IKE module runs it; else the settings' IKE_PORT and NATT_PORT.
IkeTransportPorts ike_transport_ports();
// Set by the IKE module while its transport runs (null: the settings).
extern IkeTransportPorts (*lp_ike_transport_ports_source)();
// The local port of IKE over TCP.
uint16_t ike_tcp_port();

// Asks the engine for IPsec SAs for traffic between the selectors that matched the filter and rule; with no IKE
// SA (0) the engine first sets one up for the rule's IKE rule. False when the engine does not take the request:
// until the engine takes requests it refuses every one.
bool ike_request_ipsec_sa(const IkeTrafficSelector& local, const IkeTrafficSelector& peer, const idref& owner,
                          const uint32_t& ipsecRuleId, uint64_t ikeSa);
// The engine entry the policy calls; tests put a recording engine here.
extern bool (*lp_ike_request_ipsec_sa)(const IkeTrafficSelector& local, const IkeTrafficSelector& peer,
                                       const idref& owner, const uint32_t& ipsecRuleId, uint64_t ikeSa);

// Releases every IKE configuration client record and restores the DNS settings they changed.
void ike_cfg_client_clearall();
