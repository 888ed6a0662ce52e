#include <ike/ike_engine.h>
#include <ike/ike_find_sa.h>
#include <ike/ike_request_service.h>
#include <ike/ike_sa.h>
#include <ike/ike_sa_requests.h>
#include <ike/neighbours.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <mutex>

namespace {

constexpr uint8_t KIND_IPSEC = 1;
constexpr uint8_t ANY_VERSION = 3;
constexpr int32_t IKE2_INITIATOR = 3;

constexpr uint8_t UDP = 17;
constexpr uint8_t TCP = 6;

std::mutex g_maker_lock;
IkeAttemptMaker g_maker;
IkeAttemptMaker g_fallback;
IkeRedirectHooksMaker g_redirects;

IkeAttemptMaker attempt_maker(bool fallback) {
  std::lock_guard<std::mutex> guard(g_maker_lock);
  return fallback ? g_fallback : g_maker;
}

IkeRedirectHooksMaker redirect_hooks_maker() {
  std::lock_guard<std::mutex> guard(g_maker_lock);
  return g_redirects;
}

}  // namespace

void ike_set_redirect_hooks_maker(IkeRedirectHooksMaker maker) {
  std::lock_guard<std::mutex> guard(g_maker_lock);
  g_redirects = std::move(maker);
}

void ike_set_attempt_maker(IkeAttemptMaker maker, IkeAttemptMaker fallback) {
  std::lock_guard<std::mutex> guard(g_maker_lock);
  g_maker = std::move(maker);
  g_fallback = std::move(fallback);
}

IkeCreationTable& ike_pending_creations(IkeEngine& engine) { return engine.creations(); }

IkeDispatchLink ike_dispatch_link(IkeEngine& engine, uint32_t ipsec_rule, uint32_t target_address, uint32_t ike_rule,
                                  uint8_t kind) {
  IkeDispatchLink link;
  const auto& ike = ZOZIDUV::server.IKE;
  link.serversPolicy = static_cast<uint32_t>(ike.SERVERS_POLICY.get());
  link.redirectAnyTarget = ike.REDIRECT_EXTIP.get() != 0;
  link.initiatorEnabled = ike.IKE2_STATUS.get() == IKE2_INITIATOR;
  link.tunnelListed = [](uint32_t ipsec, uint32_t rule, uint32_t address) {
    IkeEndpointRecord local{}, remote{address, 0, 17, 0};
    return ike_neighbours().rules.lp_rule_ipsec_select_tunnel(ipsec, rule, &local, &remote, nullptr);
  };
  ike_dispatch_use_finder(link, engine, ipsec_rule, target_address);
  link.creation.tunnel = [ipsec_rule, ike_rule, target_address](uint16_t index, IkeEndpoint& local, IkeEndpoint& remote,
                                                                IkeTunnelPorts& ports) {
    IkeEndpointRecord l{}, r{};
    // The policy's port record has this layout; it fills all three.
    ports = IkeTunnelPorts{500, 4500, 4500};
    if (!ike_neighbours().rules.lp_rule_ipsec_get_tunnel(ipsec_rule, ike_rule, index, &l, &r, &ports)) return false;
    // The policy marks a peer reached over TCP (always so when IKE over TCP is forced) with protocol 6.
    const uint8_t protocol = r.protocol == TCP ? TCP : UDP;
    local = IkeEndpoint{l.address, l.port, protocol};
    // A tunnel without peer address goes to the traffic's peer.
    const uint16_t port = r.port != 0 ? r.port : protocol == TCP ? ports.tcp : ports.ike;
    remote = IkeEndpoint{r.address != 0 ? r.address : target_address, port, protocol};
    return true;
  };
  if (IkeAttemptMaker maker = attempt_maker(false)) link.creation.newAttempt = maker(engine, ike_rule, kind);
  if (IkeAttemptMaker maker = attempt_maker(true)) link.creation.fallback = maker(engine, ike_rule, kind);
  if (IkeRedirectHooksMaker maker = redirect_hooks_maker()) maker(engine, ipsec_rule, ike_rule, kind, link.creation);
  link.runOnAttempts = true;
  return link;
}

bool ike_engine_request_ipsec_sa(IkeEngine& engine, const IkeSelectorPair& selectors,
                                 const IkeBundleKey& packet_selector, uint32_t ipsec_rule, uint64_t sa_handle) {
  if (!ike_engine_check_request(engine)) return false;
  IkeRequestCreateIPsecSa request(engine, ipsec_rule, packet_selector, selectors);
  if (sa_handle != 0) {
    if (IkeSa* sa = ike_engine_get_sa(engine, sa_handle)) {
      sa->runEvents(&request, 0);
      ike_engine_put_sa(engine, sa);
      return true;
    }
  }
  IkeGetIkeSa get;
  get.kind = KIND_IPSEC;
  get.versionFilter = ANY_VERSION;
  // No IPsec rule of that id leaves the IKE rule 0, which the dispatcher refuses.
  (void)ike_neighbours().rules.lp_rule_ipsec_keyman_id(KIND_IPSEC, &ipsec_rule, &get.ikeRule);
  const IkeDispatchLink link = ike_dispatch_link(engine, ipsec_rule, request.targetAddress(), get.ikeRule, get.kind);
  // A request the dispatcher could not place is dropped unreported, as the producer's own.
  (void)ike_dispatch_request(engine, ike_pending_creations(engine), request, ipsec_rule, get, nullptr, link);
  return true;
}
