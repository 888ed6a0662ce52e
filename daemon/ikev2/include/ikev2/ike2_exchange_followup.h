// IKE_FOLLOWUP_KE (type 44, class 13, RFC 9370): one additional key exchange of a CREATE_CHILD_SA exchange per
// exchange. The initiator runs them for an IkeRequestAKE that carries the CREATE_CHILD_SA exchange; the responder
// finds its waiting CREATE_CHILD_SA exchange in the IKE SA's akeSlots by the link data of
// ADDITIONAL_KEY_EXCHANGE. The last one keys the new SAs.
#pragma once

#include <ikev2/payloads/ike2_ke_payload.h>
#include <ike/ike_event.h>
#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_exchange_child.h>

#include <cstdint>
#include <memory>
#include <vector>

// The next additional key exchange of a CREATE_CHILD_SA exchange, on the initiator. It owns the carried exchange
// until it is destroyed; its copy takes the exchange with it.
class IkeRequestAKE final : public IkeRequest {
public:
  IkeRequestAKE(Ike2ExchangeCHILD* exchange, std::vector<uint8_t> link_data, uint16_t purpose)
      : exchange_(exchange), linkData_(std::move(link_data)), purpose_(purpose) {}
  IkeRequestAKE(const IkeRequestAKE& other);
  ~IkeRequestAKE() override;
  IkeEvent* clone() override;
  // A new heap copy (neither parked nor completed) that takes the carried exchange, for the next follow-up: a
  // clone of the parked request would be the request itself.
  IkeRequestAKE* forNextFollowUp();
  uint32_t kind() const override { return IKE_REQ_AKE; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_AKE - 0x81); }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE2_CLASS_FOLLOWUP_KE; }
  // The follow-ups of an IKE SA rekey run while the IKE SA is being rekeyed.
  bool isReadyFor(IkeSa* sa) const override;
  // The carried exchange takes the status of the follow-up that ran the request, else the IKE SA's reason.
  bool onComplete(IkeExchange* exchange) override;

  Ike2ExchangeCHILD* exchange() const { return exchange_; }
  IkeExchange* carriedExchange() const override;
  const std::vector<uint8_t>& linkData() const { return linkData_; }
  void setLinkData(std::vector<uint8_t> data) { linkData_ = std::move(data); }
  uint16_t purpose() const { return purpose_; }

private:
  // Moves into a copy.
  mutable Ike2ExchangeCHILD* exchange_;
  std::vector<uint8_t> linkData_;
  uint16_t purpose_;
};

class Ike2ExchangeFollowupKe final : public Ike2Exchange {
public:
  Ike2ExchangeFollowupKe(Ike2Sa* sa, IkeRequest* request);
  ~Ike2ExchangeFollowupKe() override;
  uint8_t wireType() const override { return IKE2_TYPE_FOLLOWUP_KE; }
  uint8_t kind() const override { return IKE2_CLASS_FOLLOWUP_KE; }
  uint8_t purpose() const override { return purpose_ != 0 ? purpose_ : IkeExchange::purpose(); }
  // Initiator: takes the carried exchange, the link data and the purpose, and moves to the next key exchange.
  void initFromRequest(Ike2Sa* sa, IkeRequest* request) override;
  // The message layout: the payloads go inside SK; the rows hand them to and from the messages below.
  const IkePayloadEntry* initialTable() const override;
  void processPayloads(IkeInMessage& message) override;
  Ike2ChildWire wire;
  // Moves the table cursor to the response's control entry, or to the last one.
  void toResponseSection();
  void toEndSection();

  Ike2ChildMessage buildRequest();
  // Responder: the link data names the waiting exchange; the message error (0: taken). `ignored` is set when
  // that exchange still waits for a collision to be decided.
  uint32_t takeRequest(const Ike2ChildMessage& request, bool& ignored);
  Ike2ChildMessage buildResponse();
  // Initiator: the response; the message error (0: taken).
  uint32_t takeResponse(const Ike2ChildMessage& response);
  // Initiator, after the response: while key exchanges remain, the next follow-up is posted to the IKE SA.
  void continueFollowUps();

  Ike2ExchangeCHILD* child() const { return child_; }
  const Ike2KeState& keState() const { return ke_; }

private:
  // The key exchange of this follow-up is done: its secret goes to the CREATE_CHILD_SA exchange.
  [[nodiscard]] bool completeKe();
  void fail(uint32_t status, uint32_t detail, uint16_t notify);

  Ike2KeState ke_;
  Ike2ExchangeCHILD* child_ = nullptr;
  // Responder: the akeSlots entry that holds the waiting exchange while this follow-up runs.
  std::unique_ptr<Ike2WindowSlot> entry_;
  std::vector<uint8_t> linkData_;
  uint8_t purpose_ = 0;
  bool stateNotFound_ = false;
  uint16_t error_ = 0;
};

Ike2Exchange* ike2_make_followup_exchange(Ike2Sa& sa, IkeRequest* request);
