// The end of a gateway-initiated redirect (RFC 5685) of an established IKE SA: its IPsec bundles are asked for again
// toward the new gateway, and the old SA goes once the new one has taken them over.
#pragma once

#include <ike/engine_requests.h>
#include <ike/ike_dispatch.h>
#include <ike/ike_event.h>

#include <cstdint>
#include <functional>
#include <vector>

class IkeEngine;
class IkeSa;

// Runs on the SA with the new gateway behind the IPsec SA requests of the redirected SA. Whatever the outcome (run,
// refused, dropped), the redirected SA is deleted with reason 90.
class IkeRequestRedirectSa final : public IkeRequest {
public:
  IkeRequestRedirectSa(IkeEngine& engine, uint64_t redirected_spi) : engine_(&engine), redirectedSpi_(redirected_spi) {}
  IkeEvent* clone() override;
  uint32_t kind() const override { return IKE_REQ_REDIRECT_SA; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_REDIRECT_SA - 0x81); }
  // No exchange: being run on the established new SA is all it waits for.
  void execute(IkeSa*) override {}
  bool onComplete(IkeExchange* exchange) override;
  uint64_t redirectedSpi() const { return redirectedSpi_; }

private:
  IkeEngine* engine_;
  uint64_t redirectedSpi_;
};

// One IPsec bundle of the redirected SA, asked for again toward the new gateway.
struct IkeRedirectBundle {
  uint32_t ipsecRule = 0;
  IkeBundleKey packetSelector{};
  IkeSelectorPair selectors{};
};

// Posts the IPsec SA requests of the bundles toward the SA's redirect address, then an IkeRequestRedirectSa behind
// them; when none is placed or the redirect request is refused, the SA is deleted at once (reason 90). The SA moves
// to the redirected phase. Run from a handler of the SA. The number of redirects so far is returned.
uint32_t ike_redirect_sa_to(IkeEngine& engine, IkeSa& sa, IkeCreationTable& creations,
                            const std::vector<IkeRedirectBundle>& bundles,
                            const std::function<IkeDispatchLink(uint32_t ipsec_rule)>& link_for);
// The same with the SA's bundles from the SA database and the daemon's dispatch links.
uint32_t ike_redirect_to_gateway(IkeEngine& engine, IkeSa& sa);
// How many established SAs were redirected since the start.
uint32_t ike_redirect_count();
