// Requests that create or change an IKE SA's work: IPsec SAs for traffic of a rule, the rekey of the IKE SA
// itself, the SA's move to a new local address and the announcement of that move to the peer.
#pragma once

#include <ike/engine_requests.h>
#include <ike/helpers.h>
#include <ike/ike_event.h>

#include <cstdint>
#include <functional>

class IkeEngine;
class IkeSa;

// True when the exchange ended well: status up to 0x005D0000 and a stage reached.
[[nodiscard]] bool ike_exchange_succeeded(const IkeExchange* exchange);

// What a request for IPsec SAs names: the IPsec rule, the filter the packet matched (its owner reference) and the
// packet's own selectors, which go first in the Child SA's traffic selectors.
struct IkeChildTrigger {
  uint32_t ipsecRule = 0;
  IkeBundleKey filter{};
  IkeSelectorPair selectors{};
};

// IPsec SAs for traffic between the selectors that matched the packet selector's filter under the IPsec rule. A
// failed creation is reported to the SA database of the engine the request is for, which decides what the filter
// does with the traffic.
class IkeRequestCreateIPsecSa final : public IkeRequest {
public:
  IkeRequestCreateIPsecSa(IkeEngine& engine, uint32_t ipsec_rule, const IkeBundleKey& packet_selector,
                          const IkeSelectorPair& selectors, uint8_t option1 = 0, uint8_t option2 = 0)
      : engine_(&engine),
        ipsecRule_(ipsec_rule),
        packetSelector_(packet_selector),
        selectors_(selectors),
        option1_(option1),
        option2_(option2) {}
  IkeEvent* clone() override;
  uint32_t kind() const override { return IKE_REQ_CREATE_IPSEC_SA; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_CREATE_IPSEC_SA - 0x81); }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_CREATE; }
  // Nothing when the second option is set.
  void execute(IkeSa* sa) override;
  bool onComplete(IkeExchange* exchange) override;

  uint32_t ipsecRule() const { return ipsecRule_; }
  const IkeBundleKey& packetSelector() const { return packetSelector_; }
  const IkeSelectorPair& selectors() const { return selectors_; }
  // The peer's address when the remote selector names one host, else 0 (a tunnel without peer address goes there).
  uint32_t targetAddress() const;
  uint8_t option1() const { return option1_; }
  uint8_t option2() const { return option2_; }
  // The Child SA came about with the IKE SA: no exchange of its own and nothing to report.
  void markServed() { option1_ = option2_ = 1; }

private:
  IkeEngine* engine_;
  uint32_t ipsecRule_;
  IkeBundleKey packetSelector_;
  IkeSelectorPair selectors_;
  uint8_t option1_;
  uint8_t option2_;
};

// Rekeys the IKE SA oldSpi; once the successor exists the old SA's requests move to it and, with deleteOld, the
// old SA is deleted with the reason word.
class IkeRequestRekeyIkeSa final : public IkeRequest {
public:
  // Built from the SA to rekey (its rule, kind and version).
  IkeRequestRekeyIkeSa(IkeSa* sa, uint32_t reason, bool delete_old = true);
  IkeEvent* clone() override;
  uint32_t kind() const override { return IKE_REQ_REKEY_IKE_SA; }
  uint32_t kindBit() const override { return 0x80; }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_CREATE; }
  // Any other SA; the SA being rekeyed only while it is rekeying (0xE0) and authenticated.
  bool isReadyFor(IkeSa* sa) const override;
  bool onComplete(IkeExchange* exchange) override;
  // Set by the rekey exchange: the successor exists even though the exchange failed afterwards.
  void markRekeyed() { rekeyed_ = true; }

  uint64_t oldSpi() const { return oldSpi_; }
  uint64_t newSpi() const { return newSpi_; }
  void setNewSpi(uint64_t spi) { newSpi_ = spi; }
  uint32_t reason() const { return reason_; }
  uint8_t natPolicy() const { return natPolicy_; }

private:
  uint32_t ikeRule_ = 0;
  uint8_t saKind_ = 0;
  uint8_t versionFilter_ = 0;
  uint64_t oldSpi_ = 0;
  uint64_t newSpi_ = 0;
  uint32_t reason_ = 0;
  bool deleteOld_ = true;
  uint8_t natPolicy_ = 0;
  bool rekeyed_ = false;
};

// What the protocol layer runs on the successor (major version 2 or more) of a finished IKE SA rekey after the
// SA-created bit request: its QCD token and ticket requests. reason is the rekey request's reason word.
using IkeRekeyFollowUp = void (*)(IkeSa* successor, uint32_t reason);
void ike_rekey_set_follow_up(IkeRekeyFollowUp follow_up);

// Tells the peer that this side's address changed (the SA's endpoints are updated already); carries the local
// endpoint before the switch.
class IkeRequestSwitchIp final : public IkeRequest {
public:
  explicit IkeRequestSwitchIp(const IkeEndpoint& old_local) : oldLocal_(old_local) {
    setExchangeClass(IKE_EXCHANGE_CLASS_INFORMATIONAL);
  }
  IkeEvent* clone() override;
  uint32_t kind() const override { return IKE_REQ_SWITCH_IP; }
  uint32_t kindBit() const override { return 0x40000000; }
  bool isReadyFor(IkeSa* sa) const override;
  const IkeEndpoint& oldLocal() const { return oldLocal_; }

private:
  IkeEndpoint oldLocal_;
};

// What the address update asks of the policy and the transport, handed over with the engine's services.
struct IkeAddressUpdateLink {
  // The policy reaches this peer of the IKE rule over TCP.
  std::function<bool(uint32_t ike_rule, const IkeEndpoint& peer)> peerOverTcp;
  // The transport holds a connection for the pair.
  std::function<bool(const IkeEndpoint& local, const IkeEndpoint& peer)> hasConnection;
  std::function<void(uint64_t sa, const IkeEndpoint& peer, const IkeEndpoint& local)> tcpConnect;
  // The NAT-T port in use (0: none).
  std::function<uint16_t()> nattPort;
  // Chooses the local address for the peer (both endpoints UDP then); unreachable tells the peer cannot be reached.
  std::function<bool(IkeEndpoint& peer, IkeEndpoint& local, bool& unreachable)> pickLocal;
  // The IKE rule allows the pair.
  std::function<bool(uint32_t ike_rule, const IkeEndpoint& local, const IkeEndpoint& peer)> allows;
};
// Hands the engine its link; an address update before it aborts with a message. The release takes it away again.
void ike_address_update_set_link(IkeEngine& engine, const IkeAddressUpdateLink& link);
void ike_address_update_release_link(IkeEngine& engine);
// The link through the engine's neighbours: the policy's rules and the transport (the daemon's).
IkeAddressUpdateLink ike_address_update_neighbour_link();

// Moves the SA to a usable local address after the local addresses changed (or a NAT or the IKEv2 exchanges asked
// for it). Five static instances exist, told apart by their options: (0, 0) a local address changed, (1, 0) go on
// even when the address stayed (the TCP connection came up, or the exchanges ask), (0, 1) the peer's side changed
// (base execution).
class IkeRequestUpdateSaAddresses final : public IkeStaticRequest {
public:
  IkeRequestUpdateSaAddresses(uint8_t option1, uint8_t option2) : option1_(option1), option2_(option2) {}
  uint32_t kind() const override { return IKE_REQ_UPDATE_SA_ADDRESSES; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_UPDATE_SA_ADDRESSES - 0x81); }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_INFORMATIONAL; }
  void execute(IkeSa* sa) override;
  uint8_t option1() const { return option1_; }
  uint8_t option2() const { return option2_; }

  // The instances: [0] (0, 0) local address changed; [1] (1, 0) parked for a TCP connection; [2] (1, 0) of the
  // exchanges; [3] (0, 1) NAT detection; [4] (0, 1) of the exchanges.
  static IkeRequestUpdateSaAddresses& instance(size_t index);

private:
  uint8_t option1_;
  uint8_t option2_;
};
