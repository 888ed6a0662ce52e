// The policy-server client's request for a session: placed on the IKE SA of the rule (found or created) and run
// as an INFORMATIONAL exchange; its end is reported to the client by the session context.
#pragma once

#include <ike/ike_event.h>

#include <cstdint>
#include <utility>
#include <vector>

class IkeEngine;

class IkeRequestInitiatePmpSession final : public IkeRequest {
public:
  IkeRequestInitiatePmpSession(uint32_t rule, uint64_t context) : rule_(rule), context_(context) {}
  IkeEvent* clone() override;
  uint32_t kind() const override { return IKE_REQ_INITIATE_PMP_SESSION; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_INITIATE_PMP_SESSION - 0x81); }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_INFORMATIONAL; }
  // Tells the client how the session went (a failure text, or none for success).
  bool onComplete(IkeExchange* exchange) override;
  // Set by the creation the request waited for: its failure code.
  void setResultCode(uint16_t code) override { resultCode_ = code; }

  uint32_t rule() const { return rule_; }
  uint64_t context() const { return context_; }
  uint16_t resultCode() const { return resultCode_; }

private:
  uint32_t rule_;
  uint64_t context_;
  uint16_t resultCode_ = 0;
};

// A follow-up transaction of a policy-server session: the configuration payload the client filled while the
// previous exchange's answer was read, sent in an INFORMATIONAL exchange of its own. It carries the session's
// context and rule word for the end notice, and the client's request slot for the next query.
class IkeRequestTransaction final : public IkeRequest {
public:
  IkeRequestTransaction(uint8_t cfg_type, std::vector<uint8_t> payload, uint64_t context, uint32_t rule, uint64_t slot)
      : cfgType_(cfg_type), payload_(std::move(payload)), context_(context), rule_(rule), slot_(slot) {}
  IkeEvent* clone() override;
  uint32_t kind() const override { return IKE_REQ_TRANSACTION; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_TRANSACTION - 0x81); }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_INFORMATIONAL; }
  // Tells the client how the transaction went, as for the session's start.
  bool onComplete(IkeExchange* exchange) override;
  void setResultCode(uint16_t code) override { resultCode_ = code; }

  uint8_t cfgType() const { return cfgType_; }
  // The whole CP payload (generic header first) with the client's attributes.
  const std::vector<uint8_t>& payload() const { return payload_; }
  uint64_t context() const { return context_; }
  uint32_t rule() const { return rule_; }
  uint64_t slot() const { return slot_; }

private:
  uint8_t cfgType_;
  std::vector<uint8_t> payload_;
  uint64_t context_;
  uint32_t rule_;
  uint64_t slot_;
  uint16_t resultCode_ = 0;
};

// Starts a policy-server session of the rule with an IKE SA of that kind: on the SA of the handle when it still
// exists, else on the rule's SA found or created. False when the engine takes no request or the request could not
// be placed (the session then never starts and the caller ends its requests).
[[nodiscard]] bool ike_engine_start_pmp_session(IkeEngine& engine, uint64_t sa_handle, uint8_t sa_kind,
                                                uint64_t context, uint32_t ipsec_rule);
