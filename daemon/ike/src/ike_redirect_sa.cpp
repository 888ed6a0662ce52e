#include <ike/ike_engine.h>
#include <ike/ike_redirect_sa.h>
#include <ike/ike_request_service.h>
#include <ike/ike_sa.h>
#include <ike/ike_sa_requests.h>
#include <ike/log_text.h>
#include <ike/neighbours.h>
#include <ike/pmp_session_request.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

constexpr uint32_t REASON_REDIRECTED = 90;
constexpr uint8_t PHASE_REDIRECTED = 0x50;
constexpr uint8_t IKE_V2_ONLY = 2;
constexpr uint32_t MSG_REDIRECT_REJECTED = 77;
constexpr uint8_t UDP = 17;

using Carried = IkeRedirectRecords::Carried;

Carried carried(const IkeSa* sa) {
  IkeRedirectRecords& records = sa->engine()->redirects;
  std::lock_guard<std::mutex> guard(records.lock);
  const auto found = records.carried.find(sa);
  return found == records.carried.end() ? Carried{} : found->second;
}

void delete_redirected(IkeSa& sa) {
  IkeRequestDeleteIkeSa deletion(ike_reason(REASON_REDIRECTED));
  if (IkeEvent* copy = deletion.clone()) sa.postEvent(copy, 0);
}

}  // namespace

IkeEvent* IkeRequestRedirectSa::clone() {
  if (isHeapOwned()) return this;
  auto* copy = new IkeRequestRedirectSa(*this);
  copy->markHeapCopy();
  return copy;
}

void IkeRequestRedirectSa::execute(IkeSa* sa) {
  if (sa == nullptr) return;
  IkeRedirectRecords& records = sa->engine()->redirects;
  std::lock_guard<std::mutex> guard(records.lock);
  records.carried[sa].hops = hops_;
}

uint32_t ike_redirect_hops(const IkeSa* sa) { return carried(sa).hops; }
uint32_t ike_redirect_pmp_rule(const IkeSa* sa) { return carried(sa).pmpRule; }

void ike_redirect_note_pmp_rule(const IkeSa* sa, uint32_t ipsec_rule) {
  if (sa == nullptr) return;
  IkeRedirectRecords& records = sa->engine()->redirects;
  std::lock_guard<std::mutex> guard(records.lock);
  records.carried[sa].pmpRule = ipsec_rule;
}

void ike_redirect_inherit(const IkeSa* from, const IkeSa* to) {
  IkeRedirectRecords& records = to->engine()->redirects;
  std::lock_guard<std::mutex> guard(records.lock);
  const auto found = records.carried.find(from);
  if (found != records.carried.end()) records.carried[to] = found->second;
}

void ike_redirect_forget(const IkeSa* sa) {
  IkeRedirectRecords& records = sa->engine()->redirects;
  std::lock_guard<std::mutex> guard(records.lock);
  records.carried.erase(sa);
}

bool IkeRequestRedirectSa::onComplete(IkeExchange*) {
  IkeSa* old = ike_engine_get_sa(*engine_, redirectedSpi_);
  if (old == nullptr) return true;
  IkeRequestDeleteIkeSa deletion(ike_reason(REASON_REDIRECTED));
  old->runEvents(&deletion, 0);
  ike_engine_put_sa(*engine_, old);
  return true;
}

uint32_t ike_redirect_sa_to(IkeEngine& engine, IkeSa& sa, IkeCreationTable& creations,
                            const std::vector<IkeRedirectBundle>& bundles,
                            const std::function<IkeDispatchLink(uint32_t ipsec_rule)>& link_for) {
  // A gateway that sends the SA on again and again (two sending it back and forth) is followed only so far.
  const uint32_t hops = carried(&sa).hops;
  const auto chain = static_cast<uint32_t>(ZOZIDUV::server.IKE.REDIRECT_CHAIN.get());
  if (hops >= chain) {
    if (sa.logLevel() > 1 && engine.log)
      engine.log(MSG_REDIRECT_REJECTED, "IKE\tRedirect to IP " + ike_ipv4_text(sa.redirectAddress()) + " issued by " +
                                            ike_peer_identity_text(&sa) +
                                            " is rejected: max allowed number of Redirects exceeded (" +
                                            std::to_string(chain) + ")");
    return engine.redirects.count.load(std::memory_order_relaxed);
  }
  IkeGetIkeSa get;
  get.ikeRule = sa.ikeRule();
  get.kind = sa.kind();
  get.versionFilter = IKE_V2_ONLY;
  uint32_t placed_rule = 0;
  // A policy-server SA starts its session again at the new gateway (no client waits for its outcome).
  const uint32_t pmp_rule = carried(&sa).pmpRule;
  if ((sa.kind() == IKE_SA_KIND_PMP || sa.kind() == IKE_SA_KIND_DIZO2) && pmp_rule != 0) {
    IkeRequestInitiatePmpSession session(pmp_rule, 0);
    if (ike_dispatch_request(engine, creations, session, pmp_rule, get, &sa, link_for(pmp_rule)))
      placed_rule = pmp_rule;
  }
  for (const IkeRedirectBundle& bundle : bundles) {
    IkeRequestCreateIPsecSa request(engine, bundle.ipsecRule, bundle.packetSelector, bundle.selectors);
    if (ike_dispatch_request(engine, creations, request, bundle.ipsecRule, get, &sa, link_for(bundle.ipsecRule)))
      placed_rule = bundle.ipsecRule;
  }
  bool placed = false;
  if (placed_rule != 0) {
    IkeRequestRedirectSa redirect(engine, sa.localSpi(), hops + 1);
    placed = ike_dispatch_request(engine, creations, redirect, placed_rule, get, &sa, link_for(placed_rule));
  }
  // Nothing goes to the new gateway: the old SA has no more use.
  if (!placed) delete_redirected(sa);
  sa.setState(PHASE_REDIRECTED);
  engine.stats.count(IkeStat::RedirectsReceived);
  return engine.redirects.count.fetch_add(1, std::memory_order_relaxed) + 1;
}

IkeDispatchLink ike_redirect_dispatch_link(IkeEngine& engine, uint32_t ipsec_rule, uint32_t target, uint32_t from,
                                           uint32_t ike_rule, uint8_t kind) {
  IkeDispatchLink link = ike_dispatch_link(engine, ipsec_rule, target, ike_rule, kind);
  if (link.creation.redirected && from != 0)
    link.creation.newAttempt = [redirected = link.creation.redirected, from](const IkeEndpoint& local,
                                                                             const IkeEndpoint& remote) {
      return redirected(local, remote, from);
    };
  const auto& ike = ZOZIDUV::server.IKE;
  if (ike.REDIRECT_EXTIP.get() != 1 || (link.tunnelListed && link.tunnelListed(ipsec_rule, ike_rule, target)))
    return link;
  // The tunnel's ports belong to the gateway it names, not to one the policy does not know.
  const IkeTunnelPorts defaults{static_cast<uint16_t>(ike.IKE_PORT.get()), static_cast<uint16_t>(ike.NATT_PORT.get()),
                                static_cast<uint16_t>(ike.IKETCP_PORT.get())};
  link.creation.tunnel = [tunnel = std::move(link.creation.tunnel), defaults](
                             uint16_t index, IkeEndpoint& local, IkeEndpoint& remote, IkeTunnelPorts& ports) {
    if (!tunnel || !tunnel(index, local, remote, ports)) return false;
    ports = defaults;
    local.port = 0;
    remote = IkeEndpoint{remote.address, defaults.ike, UDP};
    return true;
  };
  return link;
}

uint32_t ike_redirect_to_gateway(IkeEngine& engine, IkeSa& sa) {
  const uint64_t saref = sa.localSpi();
  std::vector<uint32_t> ids;
  (void)ike_neighbours().sadb.sadbGetBundleList(saref, &ids);
  std::vector<IkeRedirectBundle> bundles;
  for (uint32_t id : ids) {
    IkeRedirectBundle bundle;
    // The SA tables' filter reference has the packet selector's 16 bytes.
    lpsadb_filter_ref filter{};
    if (!ike_neighbours().sadb.sadbGetBundleParams(saref, id, &bundle.selectors, &filter, &bundle.ipsecRule)) continue;
    static_assert(sizeof filter == sizeof bundle.packetSelector.bytes);
    std::memcpy(bundle.packetSelector.bytes, &filter, sizeof filter);
    bundles.push_back(bundle);
  }
  const uint32_t target = sa.redirectAddress();
  uint32_t from = 0;
  {
    std::shared_lock<IkeSa> guard(sa);
    from = sa.peerEndpoint().address;
  }
  return ike_redirect_sa_to(engine, sa, ike_pending_creations(engine), bundles, [&](uint32_t ipsec_rule) {
    return ike_redirect_dispatch_link(engine, ipsec_rule, target, from, sa.ikeRule(), sa.kind());
  });
}

uint32_t ike_redirect_count(IkeEngine& engine) { return engine.redirects.count.load(std::memory_order_relaxed); }
