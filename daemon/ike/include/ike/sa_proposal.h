// The proposal of an SA payload as the proposal builders of the policy and the SA database fill it.
#pragma once

#include <cstdint>

// Protocol kinds of a proposal.
enum IkeProposalProtocol : uint32_t {
  IKE_PROPOSAL_AH = 1,
  IKE_PROPOSAL_ESP = 2,
  IKE_PROPOSAL_IPCOMP = 4,
  IKE_PROPOSAL_IKE = 8,
};

// Fields of addTransform.
enum IkeProposalField : uint32_t {
  IKE_FIELD_MODE = 0,
  IKE_FIELD_INTEGRITY = 1,
  IKE_FIELD_ENCRYPTION = 2,
  IKE_FIELD_COMPRESSION = 3,
  IKE_FIELD_PRF = 4,
  IKE_FIELD_KE = 5,
  IKE_FIELD_AKE1 = 6,  // to IKE_FIELD_AKE1 + 6 for the seventh
  IKE_FIELD_LIFE_SECONDS = 13,
  IKE_FIELD_LIFE_TRAFFIC_LOW = 14,
  IKE_FIELD_LIFE_TRAFFIC_HIGH = 15,
  IKE_FIELD_EXCHANGE_LIMIT = 16,
};

class IkeSaProposal {
public:
  virtual ~IkeSaProposal() = default;
  // Adds a value to the protocol's part; flag 0 for algorithms, 1 for lifetime and limit values. False when the
  // proposal does not take it.
  [[nodiscard]] virtual bool addTransform(uint32_t protocol, uint32_t field, uint32_t value, uint8_t flag) = 0;
  // Closes the protocol's part of the proposal.
  virtual void endProtocol(uint32_t protocol) = 0;
  // True when the exchange that carries the proposal is not a create or rekey exchange.
  virtual bool pfsNotApplicable() const = 0;
  // The key exchange of the IKE SA that carries the proposal, and its additional key exchanges 1 to 7.
  virtual uint32_t saKe() const = 0;
  virtual uint32_t saAke(uint32_t number) const = 0;
};
