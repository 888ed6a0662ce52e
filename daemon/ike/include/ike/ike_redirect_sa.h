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
  // hops: the redirects that led to the new SA, this one included.
  IkeRequestRedirectSa(IkeEngine& engine, uint64_t redirected_spi, uint32_t hops = 1)
      : engine_(&engine), redirectedSpi_(redirected_spi), hops_(hops) {}
  IkeEvent* clone() override;
  uint32_t kind() const override { return IKE_REQ_REDIRECT_SA; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_REDIRECT_SA - 0x81); }
  // No exchange: being run on the established new SA is all it waits for. The new SA counts the hops.
  void execute(IkeSa* sa) override;
  bool onComplete(IkeExchange* exchange) override;
  uint64_t redirectedSpi() const { return redirectedSpi_; }
  uint32_t hops() const { return hops_; }

private:
  IkeEngine* engine_;
  uint64_t redirectedSpi_;
  uint32_t hops_;
};

// What a redirect carries over from an SA: the redirects that led to it (0 when none did; REDIRECT_CHAIN bounds
// them) and, for a policy-server SA, the IPsec rule of the policy-server session that ran on it (0: none). An IKE SA
// rekey's successor inherits both; the SA's end forgets them. They are kept in the SA's engine.
uint32_t ike_redirect_hops(const IkeSa* sa);
void ike_redirect_note_pmp_rule(const IkeSa* sa, uint32_t ipsec_rule);
uint32_t ike_redirect_pmp_rule(const IkeSa* sa);
void ike_redirect_inherit(const IkeSa* from, const IkeSa* to);
void ike_redirect_forget(const IkeSa* sa);

// One IPsec bundle of the redirected SA, asked for again toward the new gateway.
struct IkeRedirectBundle {
  uint32_t ipsecRule = 0;
  IkeBundleKey packetSelector{};
  IkeSelectorPair selectors{};
};

// Posts the IPsec SA requests of the bundles toward the SA's redirect address (first, for a policy-server SA, the
// start of its policy-server session there), then an IkeRequestRedirectSa behind them; when none is placed or the
// redirect request is refused, the SA is deleted at once (reason 90). The SA moves to the redirected phase. Run from a
// handler of the SA. The number of redirects so far is returned. A redirect beyond REDIRECT_CHAIN hops is refused
// (message 77) and leaves the SA as it is.
uint32_t ike_redirect_sa_to(IkeEngine& engine, IkeSa& sa, IkeCreationTable& creations,
                            const std::vector<IkeRedirectBundle>& bundles,
                            const std::function<IkeDispatchLink(uint32_t ipsec_rule)>& link_for);
// The daemon's dispatch link toward a redirect target from the gateway `from`: the attempts name `from` as the
// gateway they were redirected from (REDIRECTED_FROM) when the protocol layer makes such attempts. A target that no
// tunnel of the rule lists is tried on the default ports (IKE_PORT, NATT_PORT, IKETCP_PORT) when REDIRECT_EXTIP is
// 1, on the tunnel's ports when it is 2 or more; with 0 the dispatcher refuses it.
IkeDispatchLink ike_redirect_dispatch_link(IkeEngine& engine, uint32_t ipsec_rule, uint32_t target, uint32_t from,
                                           uint32_t ike_rule, uint8_t kind);
// The same with the SA's bundles from the SA database and the daemon's dispatch links.
uint32_t ike_redirect_to_gateway(IkeEngine& engine, IkeSa& sa);
// How many of the engine's established SAs were redirected since the start.
uint32_t ike_redirect_count(IkeEngine& engine);
