// The IKE engine as the policy sees it, in its least form until it runs in the daemon: ports from the settings,
// requests refused.
#include <lp_cfg/ike_services.h>

#include <optstore/listener.h>

IkeTransportPorts (*lp_ike_transport_ports_source)() = nullptr;

IkeTransportPorts ike_transport_ports() {
  // The running transport knows its ports (the system's choice in client-only mode).
  if (lp_ike_transport_ports_source != nullptr) return lp_ike_transport_ports_source();
  IkeTransportPorts ports;
  ports.ike = ZOZIDUV::server.IKE.IKE_PORT.get();
  ports.natt = ZOZIDUV::server.IKE.NATT_PORT.get();
  return ports;
}

// The transport opens its listeners on the setting's port and reopens them when it changes; the autopass filters are
// rebuilt then.
uint16_t ike_tcp_port() { return static_cast<uint16_t>(ZOZIDUV::server.IKE.IKETCP_PORT.get()); }

bool ike_request_ipsec_sa(const IkeTrafficSelector&, const IkeTrafficSelector&, const idref&, const uint32_t&,
                          uint64_t) {
  return false;
}

bool (*lp_ike_request_ipsec_sa)(const IkeTrafficSelector&, const IkeTrafficSelector&, const idref&, const uint32_t&,
                                uint64_t) = ike_request_ipsec_sa;

// ike_cfg_client_clearall: the IKE configuration client (ikecfg_client.cpp).
