// The query object of one IKE exchange: through it the engine asks the policy decisions, the policy-server
// client and the IKE configuration client for answers, and they read the exchange's context and hand values
// back. The engine implements it (a synchronous query on the asking thread's stack, and an asynchronous copy
// for answers given later); the policy side only calls it.
#pragma once

#include <ike/helpers.h>
#include <ike/log_text.h>
#include <lpcfg/idref.h>

#include <cstdint>

// A value of the exchange: bytes, their length and a type (for configuration attributes the local code).
struct IkeQueryValue {
  const uint8_t* data = nullptr;
  uint16_t length = 0;
  uint16_t type = 0;
};

// Result kinds of complete(): the step the answer ends.
enum IkeQueryStep : uint32_t {
  IKE_QUERY_CANCEL = 1,
  IKE_QUERY_OPEN_MY_CREDENTIAL = 2,
  IKE_QUERY_OPEN_PEER_CREDENTIAL = 3,
  IKE_QUERY_MAKE_AUTH = 4,
  IKE_QUERY_VERIFY_AUTH = 5,
  IKE_QUERY_FORM_CERT_LIST = 6,
  IKE_QUERY_FORM_CERTREQ_LIST = 7,
  IKE_QUERY_PROCESS_PMP = 8,
  IKE_QUERY_REQUEST_CFG_PARAMS = 9,
  IKE_QUERY_SET_CFG_PARAMS = 10,
  IKE_QUERY_GET_CFG_PARAMS = 11,
  IKE_QUERY_CONFIRM_CFG_PARAMS = 12,
  IKE_QUERY_CLIENT_XAUTH = 13,
  IKE_QUERY_SERVER_XAUTH = 14,
  IKE_QUERY_CLIENT_EAP = 15,
  IKE_QUERY_SERVER_EAP = 16,
};

class IkeQuery {
public:
  virtual ~IkeQuery() = default;

  // A copy that the answering side keeps to answer later, on any thread; null when the exchange cannot wait
  // (then the answer must be given before returning). At most one per exchange.
  virtual IkeQuery* asyncCopy() = 0;
  // False once the exchange of an asynchronous copy has gone.
  virtual bool alive() const = 0;

  // The IKE SA handle (its local SPI).
  virtual uint64_t saHandle() const = 0;
  // 1 or 2.
  virtual uint8_t majorVersion() const = 0;
  // The IKE SA's purpose: 0 Generic, 1 IPsec, 4 PMPv1, 5 PMP.
  virtual uint32_t purpose() const = 0;
  // 1 Main Mode, 2 Aggressive, 3 Quick, 4 and 11 Informational, 5 Transaction, 6 Resume, 8 IKE_SA_INIT,
  // 9 IKE_AUTH, 10 CREATE_CHILD_SA.
  virtual uint32_t exchangeKind() const = 0;
  virtual bool isResponder() const = 0;
  virtual IkeEndpointRecord localEndpoint() const = 0;
  virtual IkeEndpointRecord peerEndpoint() const = 0;
  // The peer's identity; kind 0 while none is known.
  virtual const IkeIdentity& peerIdentity() const = 0;
  // The exchange's log reference (the IKE SA's owner reference).
  virtual const idref& logReference() const = 0;
  // The 8-byte id of the owner reference.
  virtual uint64_t ownerId() const = 0;
  // The IKE rule the SA is bound to; the policy's no-rule id when none is.
  virtual const uint32_t& ikeRuleId() const = 0;
  // The credential type negotiated so far, 0 when none.
  virtual uint32_t credentialType() const = 0;
  // 1 EAP, 2 preshared key, 3 signature, 4 public-key encryption, 5 revised public-key encryption.
  virtual uint32_t authMethod() const = 0;

  // Ends a step: with an error the exchange fails with that step and error; CANCEL without error cancels it.
  virtual void complete(uint32_t step, uint32_t error) = 0;

  // Values the exchange received from the peer: how many of a kind, and one by index (false outside them).
  virtual uint32_t receivedCount(uint32_t kind) const = 0;
  virtual bool receivedValue(uint32_t kind, uint32_t index, IkeQueryValue& value) const = 0;
  // A value the exchange holds, or null.
  virtual const void* storedValue(uint32_t kind) const = 0;
  // Hands a value to the exchange, which may refuse it.
  [[nodiscard]] virtual bool offerValue(uint32_t kind, const void* value) = 0;
  // Hands typed bytes (a payload body, an attribute) to the exchange, which may refuse them.
  [[nodiscard]] virtual bool offerTyped(uint32_t kind, uint32_t type, const uint8_t* bytes, uint32_t length) = 0;
};
