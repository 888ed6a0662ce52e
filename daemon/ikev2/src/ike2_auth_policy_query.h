// One synchronous IKE_AUTH query of the local policy. The context is copied from the IKE SA when the query is
// made, so that a signer or verifier may keep the query (and the certificate its credential holds) after the SA's
// callback returned. The policy's offers are kept here until the caller takes them.
#pragma once

#include <ike/ike_query.h>
#include <ikev2/ike2_exchange_auth.h>
#include <policy/ike_auth.h>

#include <cstdint>
#include <map>
#include <vector>

class Ike2Sa;

// Authentication methods the queries filter the policy's entries by: any entry, preshared keys or signatures.
inline constexpr uint32_t IKE2_POLICY_METHOD_ANY = 0, IKE2_POLICY_METHOD_PSK = 2, IKE2_POLICY_METHOD_SIGNATURE = 3;
// The exchange kind the policy's queries know IKE_AUTH by.
inline constexpr uint32_t IKE2_POLICY_EXCHANGE_AUTH = 9;

class Ike2PolicyAuthQuery final : public IkeQuery {
public:
  Ike2PolicyAuthQuery(Ike2Sa& sa, uint32_t method);
  Ike2PolicyAuthQuery(const Ike2PolicyAuthQuery&) = delete;
  Ike2PolicyAuthQuery& operator=(const Ike2PolicyAuthQuery&) = delete;
  ~Ike2PolicyAuthQuery() override;

  IkeQuery* asyncCopy() override { return nullptr; }
  bool alive() const override { return true; }
  uint64_t saHandle() const override { return handle_; }
  uint8_t majorVersion() const override { return 2; }
  uint32_t purpose() const override { return purpose_; }
  uint32_t exchangeKind() const override { return IKE2_POLICY_EXCHANGE_AUTH; }
  bool isResponder() const override { return responder_; }
  IkeEndpointRecord localEndpoint() const override { return local_; }
  IkeEndpointRecord peerEndpoint() const override { return remote_; }
  const IkeIdentity& peerIdentity() const override { return peer_; }
  const idref& logReference() const override { return ref_; }
  uint64_t ownerId() const override { return ref_.id; }
  const uint32_t& ikeRuleId() const override { return rule_; }
  uint32_t credentialType() const override { return credentialType_; }
  uint32_t authMethod() const override { return method_; }
  void complete(uint32_t step, uint32_t error) override;
  uint32_t receivedCount(uint32_t kind) const override;
  bool receivedValue(uint32_t kind, uint32_t index, IkeQueryValue& value) const override;
  const void* storedValue(uint32_t kind) const override;
  bool offerValue(uint32_t kind, const void* value) override;
  bool offerTyped(uint32_t kind, uint32_t type, const uint8_t* bytes, uint32_t length) override;

  // A value the policy reads as received from the peer (or given by the exchange); longer data go in pieces of
  // at most 65535 bytes, which the policy joins.
  void receive(uint32_t kind, uint32_t type, const uint8_t* data, size_t length);
  void forget(uint32_t kind) { received_.erase(kind); }
  // The credential type the query asks for (signatures: the one the peer's AlgorithmIdentifier names).
  void setCredentialType(uint32_t type) { credentialType_ = type; }

  IkeIdentity own;
  // The peer identity the own credential's entry names (kind 0 when it names none or several): an initiator asks
  // for it in IDr.
  IkeIdentity expectedPeer;
  LpCredential myCredential;
  LpCredential peerCredential;
  // Offers of the certificate and signature queries: the X.509 CERT values, the AlgorithmIdentifier of the own
  // signature, the signature made and the verification's result.
  std::vector<std::vector<uint8_t>> certificates;
  std::vector<uint8_t> algId;
  std::vector<uint8_t> signature;
  bool verified = false;
  // The error a step completed with; 0 when none failed.
  uint32_t failed = 0;

private:
  struct Received {
    uint16_t type;
    std::vector<uint8_t> bytes;
  };
  std::map<uint32_t, std::vector<Received>> received_;
  uint64_t handle_;
  uint32_t purpose_;
  bool responder_;
  IkeEndpointRecord local_;
  IkeEndpointRecord remote_;
  IkeIdentity peer_;
  idref ref_;
  uint32_t rule_;
  uint32_t method_;
  uint32_t credentialType_;
};

// The policy's reference of the IKE_AUTH exchange of an SA for its logs.
idref ike2_policy_log_reference(Ike2Sa& sa);
IkeEndpointRecord ike2_policy_endpoint(const IkeEndpoint& endpoint);
// The responder chooses its rule again by the peer's identity, the IDr it asked for (the SA's requestedResponder)
// and the kind of its AUTH (credential type and method); false when none accepts the peer. A switch moves the SA to
// the new rule and its log level.
bool ike2_policy_clarify_rule(Ike2Sa& sa, const IkeIdentity& peer, uint32_t credential_type, uint32_t method);

// The certificate answers of Ike2AuthPolicy through the policy's certificate queries (ike2_auth_policy_certs.cpp).
bool ike2_policy_own_certificate(Ike2Sa& sa, const Ike2AuthCredential& credential,
                                 const std::vector<uint8_t>& peer_hashes,
                                 const std::vector<std::vector<uint8_t>>& peer_requests, Ike2OwnCertificate& out);
bool ike2_policy_peer_certificate(Ike2Sa& sa, const IkeIdentity& peer,
                                  const std::vector<std::vector<uint8_t>>& certificates, Ike2AuthVerifier& verify);
