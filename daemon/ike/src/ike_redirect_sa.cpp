#include <ike/ike_engine.h>
#include <ike/ike_redirect_sa.h>
#include <ike/ike_request_service.h>
#include <ike/ike_sa.h>
#include <ike/ike_sa_requests.h>
#include <ike/pass_through.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t REASON_REDIRECTED = 90;
constexpr uint8_t PHASE_REDIRECTED = 0x50;
constexpr uint8_t IKE_V2_ONLY = 2;

std::atomic<uint32_t> g_redirects{0};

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
  IkeGetIkeSa get;
  get.ikeRule = sa.ikeRule();
  get.kind = sa.kind();
  get.versionFilter = IKE_V2_ONLY;
  uint32_t placed_rule = 0;
  for (const IkeRedirectBundle& bundle : bundles) {
    IkeRequestCreateIPsecSa request(bundle.ipsecRule, bundle.packetSelector, bundle.selectors);
    if (ike_dispatch_request(engine, creations, request, bundle.ipsecRule, get, &sa, link_for(bundle.ipsecRule)))
      placed_rule = bundle.ipsecRule;
  }
  bool placed = false;
  if (placed_rule != 0) {
    IkeRequestRedirectSa redirect(engine, sa.localSpi());
    placed = ike_dispatch_request(engine, creations, redirect, placed_rule, get, &sa, link_for(placed_rule));
  }
  // Nothing goes to the new gateway: the old SA has no more use.
  if (!placed) delete_redirected(sa);
  sa.setState(PHASE_REDIRECTED);
  return g_redirects.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t ike_redirect_to_gateway(IkeEngine& engine, IkeSa& sa) {
  const uint64_t saref = sa.localSpi();
  std::vector<uint32_t> ids;
  (void)ike_bind::sadbGetBundleList(saref, &ids);
  std::vector<IkeRedirectBundle> bundles;
  for (uint32_t id : ids) {
    IkeRedirectBundle bundle;
    // The SA tables' filter reference has the packet selector's 16 bytes, 8-aligned.
    alignas(8) uint8_t filter[sizeof(IkeBundleKey)] = {};
    if (!ike_bind::sadbGetBundleParams(saref, id, &bundle.selectors, filter, &bundle.ipsecRule)) continue;
    std::memcpy(bundle.packetSelector.bytes, filter, sizeof filter);
    bundles.push_back(bundle);
  }
  const uint32_t target = sa.redirectAddress();
  return ike_redirect_sa_to(engine, sa, ike_pending_creations(), bundles, [&](uint32_t ipsec_rule) {
    return ike_dispatch_link(engine, ipsec_rule, target, sa.ikeRule(), sa.kind());
  });
}

uint32_t ike_redirect_count() { return g_redirects.load(std::memory_order_relaxed); }
