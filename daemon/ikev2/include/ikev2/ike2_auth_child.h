// The first Child SA of IKE_AUTH on the wire: its SA, TSi and TSr payloads and notifications in both roles, what the
// exchange asks of the policy for it, and its state inside the exchange. A refused Child SA (NO_PROPOSAL_CHOSEN,
// TS_UNACCEPTABLE) leaves the IKE SA standing.
#pragma once

#include <ike/helpers.h>
#include <ikev2/payloads/ike2_proposals.h>
#include <ike/ike_sa_requests.h>
#include <ike/notify_names.h>

#include <cstdint>
#include <functional>
#include <vector>

class Ike2Sa;
class Ike2ExchangeAUTH;

// What the exchange asks of the policy for the first Child SA. Unset proposals: no Child SA is asked for, and a
// peer's request for one is refused with NO_PROPOSAL_CHOSEN.
struct Ike2AuthChildPolicy {
  // The ESP proposals of the SA's rule (both roles); false when it has none.
  std::function<bool(Ike2Sa& sa, IkeSaSingleProposal& out)> proposals;
  // Initiator: the selectors asked for (local: TSi, remote: TSr) and whether transport mode is; false: no Child SA.
  std::function<bool(Ike2Sa& sa, IkeSelectorPair& out, bool& transport)> selectors;
  // Initiator, for an IKE SA made for a packet's request (the exchange's child.trigger): the packet's selectors
  // first, then its filter's, under its IPsec rule; false: the rule's own selectors (`selectors`) instead.
  std::function<bool(Ike2ExchangeAUTH& x, IkeSelectorPair& out, bool& transport)> triggered;
  // Initiator of an IPsec IKE SA: whether the Child SA's rule wants an inner address from the gateway (a
  // CFG_REQUEST goes with IKE_AUTH); unset: always.
  std::function<bool(Ike2ExchangeAUTH& x)> innerAddress;
  // Responder: the peer's selectors (local: our side, from TSr; remote: from TSi) narrowed into `answer`, and
  // the mode (in: transport asked for; out: transport chosen); 0, IKE2_N_ADDITIONAL_TS_POSSIBLE (taken, and narrowed:
  // the response says so) or the error notification that refuses them.
  std::function<uint16_t(Ike2ExchangeAUTH& x, const IkeSelectorPair& offered, bool& transport, IkeSelectorPair& answer)>
      narrow;
  // Both roles, once the Child SA was agreed and the IKE SA is established: the bundle of the rule (filter, rule,
  // peer, endpoints, hard lifetimes) goes into the exchange's install context and the SAs are installed
  // (Ike2ExchangeAUTH::installChild); false when that failed.
  std::function<bool(Ike2ExchangeAUTH& x)> install;
  // Both roles, once proposal and selectors are agreed: whether the Child SA's rule has a bundle of exactly these
  // protocols (AH 1, ESP 2, IPcomp 4); the responder asks under the rule its narrowing chose. Unset: any set goes.
  std::function<bool(Ike2ExchangeAUTH& x, uint32_t protocols)> protocols;
};
void ike2_auth_set_child_policy(IkeEngine& engine, const Ike2AuthChildPolicy& policy);
// The installed policy's innerAddress answer for the exchange.
[[nodiscard]] bool ike2_auth_child_wants_inner_address(Ike2ExchangeAUTH& x);
// Rates a received ESP proposal against the rule's own: the index of the first own proposal that holds it (lower
// is better), 255 when none does (with bit 8 + s for each slot s whose value no own proposal holds). Key exchanges
// an own proposal names must be among them.
uint32_t ike2_rate_esp_proposal(const IkeSaSingleProposal& own, const IkeSaParams& candidate);

// The first Child SA's state inside the exchange.
struct Ike2AuthChild {
  // Initiator: asked for in the request (decided at its first Child SA row); responder: the request carried an SA
  // payload.
  bool decided = false;
  bool requested = false;
  // Agreed: proposal and selectors chosen (responder) or accepted (initiator).
  bool agreed = false;
  bool installed = false;
  // The Child SA's error notification sent (responder) or received (initiator); 0 none.
  uint16_t refusal = 0;
  bool transport = false;      // transport mode asked for (initiator) or received (responder) and accepted
  bool peerTransport = false;  // the peer sent USE_TRANSPORT_MODE
  bool peerNoTfc = false;      // the peer sent ESP_TFC_PADDING_NOT_SUPPORTED
  bool nonFirstFragments = false;
  // Initiator: the packet's request the IKE SA was made for (`hasTrigger`), and whether the selectors asked for
  // came from it (the Child SA then serves that request).
  bool hasTrigger = false;
  bool fromTrigger = false;
  IkeChildTrigger trigger{};
  IkeSaChoice choice{};
  // The selectors sent (initiator: local TSi, remote TSr; responder: the answer, local ours).
  IkeSelectorPair sent{};
  // The selectors received, local our side.
  IkeSelectorPair received{};
  // The peer's SA payload (generic header first), chosen from once the peer is authenticated.
  std::vector<uint8_t> peerSa;
  // Initiator: the SA payload it offered (generic header first), which the answer must come from.
  std::vector<uint8_t> sentSa;
  bool haveTs[2] = {false, false};
};

// The layout's steps for the Child SA. Responder, once the peer is authenticated: the proposal and the selectors
// chosen, or the refusal queued. Initiator, once the gateway is authenticated: the answer checked. Both: the agreed
// Child SA installed through the policy (the responder after its response went out).
void ike2_auth_child_choose(Ike2ExchangeAUTH& x);
void ike2_auth_child_accept(Ike2ExchangeAUTH& x);
void ike2_auth_child_install(Ike2ExchangeAUTH& x);
