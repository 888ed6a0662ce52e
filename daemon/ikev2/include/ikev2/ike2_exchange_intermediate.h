// IKE_INTERMEDIATE (type 43, class 12, RFC 9242) between IKE_SA_INIT and IKE_AUTH, carrying the additional key
// exchanges of RFC 9370: one per exchange, in transform-type order (ADDKE1..ADDKE7). Each exchange keeps the running
// IntAuth values of both directions, mixes its shared secret into the IKE SA's keys, and hands over to the next
// IKE_INTERMEDIATE or to IKE_AUTH with the record of IKE_SA_INIT (ike2_init_hand_over).
#pragma once

#include <ikev2/payloads/ike2_ke_payload.h>
#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_exchange_intermediate_decisions.h>

#include <cstdint>
#include <memory>
#include <vector>

struct Ike2ChildMessage;
struct Ike2ChildWire;
struct Ike2InitHandOver;

class Ike2ExchangeIntermediate final : public Ike2ExchangeCreateIkeSa {
public:
  // Made by IKE_SA_INIT or by the previous IKE_INTERMEDIATE while their record is published; request null: the
  // responder for a received request.
  Ike2ExchangeIntermediate(Ike2Sa* sa, IkeRequest* request);
  // Initiator: after the response, the keys with this key exchange's secret, then the next exchange.
  ~Ike2ExchangeIntermediate() override;

  uint8_t wireType() const override { return IKE2_TYPE_INTERMEDIATE; }
  uint8_t kind() const override { return IKE2_CLASS_INTERMEDIATE; }
  uint8_t purpose() const override { return 1; }
  // IKE_AUTH takes over the features IKE_SA_INIT negotiated (fragmentation among them) through this exchange.
  bool isSetupStep() const override { return true; }
  const IkePayloadEntry* initialTable() const override;
  void initFromRequest(Ike2Sa* sa, IkeRequest* request) override;
  void processPayloads(IkeInMessage& message) override;
  bool invalidMessage(IkeInMessage& message) override;
  // Responder: a request that comes again once answered is a repetition (the stored reply goes out again), so
  // that it is not taken into IntAuth twice.
  uint32_t compareWithRequest(IkeInMessage& message) override;
  // The responder's finished exchange stays until the next request comes.
  bool hasWork() const override;
  // Responder: the next IKE_INTERMEDIATE or IKE_AUTH request; refused while an additional key exchange is due
  // and the request is not IKE_INTERMEDIATE.
  bool handOver(IkeInMessage& message) override;

  // --- what the layout's rows and control entries share ---
  Ike2ChildWire& wire() { return *wire_; }
  // Builds this side's message (its KE payload) before the rows write it.
  Ike2ChildMessage buildMessage();
  // Takes the peer's message after the walk; the message error (0: taken).
  uint32_t takeMessage(const Ike2ChildMessage& message);
  // IntAuth over a message this side sends (before encryption) or received (after decryption); false after
  // setting status 102 detail 280.
  [[nodiscard]] bool intAuthOutgoing(IkeOutMessage& m, uint32_t sk_position);
  [[nodiscard]] bool intAuthIncoming(const IkeInMessage& m);
  void toResponseSection();
  void toEndSection();

  // The transform type (6..12) of this exchange's key exchange, 0 when none is carried.
  uint8_t addKe() const { return addKe_; }
  const Ike2IntAuth& intAuth() const { return intAuth_; }
  const Ike2KeState& keState() const { return ke_; }

private:
  // The shared secret into the keys (SK_pi and SK_pr renewed); false after setting the status.
  [[nodiscard]] bool updateKeys();
  // The record the next exchange takes; `next_message_id` is the message ID IKE_AUTH would have.
  void fillRecord(Ike2InitHandOver& record, uint32_t next_message_id);
  void handOverAsInitiator();

  std::unique_ptr<Ike2ChildWire> wire_;
  std::unique_ptr<Ike2InitHandOver> record_;
  Ike2KeState ke_;
  Ike2AddKe negotiated_;
  uint8_t addKe_ = 0;
  Ike2IntAuth intAuth_;
  bool keysUpdated_ = false;
  bool answered_ = false;
  // IKE_SA_INIT's flag words and condition bytes, restored for the next exchange.
  uint32_t initFlags_ = 0;
  uint32_t initFlags2_ = 0;
  uint8_t initConditions_[6] = {};
};

// The maker of class 12 (ike2_register_intermediate_exchange registers it).
Ike2Exchange* ike2_make_intermediate_exchange(Ike2Sa& sa, IkeRequest* request);
