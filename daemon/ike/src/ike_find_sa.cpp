#include <ike/ike_engine.h>
#include <ike/ike_find_sa.h>
#include <ike/ike_sa.h>
#include <ike/log_text.h>
#include <ike/neighbours.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

namespace {

constexpr uint16_t kIkePort = 500, kNattPort = 4500, kTcpPort = 4500;
constexpr uint8_t kUdp = 17, kTcp = 6;

// The first SA of the address on the ports in order; `filtered` when one of them had an SA of another version,
// kind or rule.
IkeSa* find_at(IkeEngine& engine, const IkeGetIkeSa& get, uint32_t address, bool tcp, bool& filtered) {
  const IkeEndpoint ends[] = {{address, kIkePort, kUdp}, {address, kNattPort, kUdp}, {address, kTcpPort, kTcp}};
  for (size_t i = 0; i < (tcp ? 3u : 2u); ++i) {
    IkePeerDescriptor peer;
    peer.peer = ends[i];
    bool out = false;
    IkeSa* sa = ike_engine_find_sa_for_peer(engine, peer, true, get.versionFilter, get.kind, get.ikeRule, &out);
    filtered = filtered || out;
    if (sa != nullptr) return sa;
  }
  return nullptr;
}

}  // namespace

IkeSa* ike_find_sa_for_request(IkeEngine& engine, IkeGetIkeSa& get, uint32_t target_address, const IkeSa* redirect_from,
                               const IkeFindSaLink& link) {
  if (redirect_from != nullptr) {
    bool filtered = false;
    const uint32_t target = redirect_from->redirectAddress();
    return target == 0 ? nullptr : find_at(engine, get, target, link.tcpEnabled, filtered);
  }
  for (uint32_t index = 0; index <= 0xFFFF && link.tunnel; ++index) {
    uint32_t address = 0;
    if (!link.tunnel(static_cast<uint16_t>(index), address)) break;
    if (address == 0) address = target_address;
    if (address == 0) break;
    bool filtered = false;
    IkeSa* sa = find_at(engine, get, address, link.tcpEnabled, filtered);
    if (filtered) get.fixedPeer = static_cast<uint16_t>(index + 1);
    if (sa != nullptr) return sa;
  }
  if (!link.tryUseExistingIp) get.fixedPeer = 0;
  return nullptr;
}

IkeFindSaLink ike_find_sa_link(uint32_t ipsec_rule, uint32_t ike_rule) {
  IkeFindSaLink link;
  link.tunnel = [ipsec_rule, ike_rule](uint16_t index, uint32_t& remote_address) {
    IkeEndpointRecord local{}, remote{};
    if (!ike_neighbours().rules.lp_rule_ipsec_get_tunnel(ipsec_rule, ike_rule, index, &local, &remote, nullptr))
      return false;
    remote_address = remote.address;
    return true;
  };
  link.tcpEnabled = ZOZIDUV::server.IKE.IKETCP_ENABLED.get() != 0;
  link.tryUseExistingIp = ZOZIDUV::server.IKE.TRY_USE_EXISTING_IP.get();
  return link;
}

void ike_dispatch_use_finder(IkeDispatchLink& link, IkeEngine& engine, uint32_t ipsec_rule, uint32_t target_address,
                             std::function<IkeFindSaLink(uint32_t ipsec_rule, uint32_t ike_rule)> make_link) {
  link.findSa = [&engine, ipsec_rule, target_address, make = std::move(make_link)](IkeGetIkeSa& get, IkeRequest&,
                                                                                   IkeSa* redirect_from) -> IkeSa* {
    return ike_find_sa_for_request(engine, get, target_address, redirect_from, make(ipsec_rule, get.ikeRule));
  };
}
