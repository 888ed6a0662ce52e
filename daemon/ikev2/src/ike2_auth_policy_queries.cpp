// IKE_AUTH's policy answers through the local policy's credential queries. Each answer runs one synchronous query
// built from the IKE SA: the policy offers the identity and the credential record, this file turns them into the
// exchange's shapes and releases what the record owned.
#include <ikev2/ike2_auth_policy_queries.h>

#include <ike/ike_query.h>
#include <ike/pass_through.h>
#include <ikev2/ike2_sa.h>
#include <lp_cfg/ikecfg_client.h>
#include <lp_cfg/pmp.h>
#include <policy/credential_types.h>
#include <policy/ike_auth.h>
#include <policy/ike_rules.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

// Authentication methods the queries filter the policy's entries by: any entry, or preshared keys only.
inline constexpr uint32_t METHOD_ANY = 0, METHOD_PSK = 2;
inline constexpr uint32_t EXCHANGE_KIND_AUTH = 9;

IkeEndpointRecord record_of(const IkeEndpoint& e) { return IkeEndpointRecord{e.address, e.port, e.protocol, 0}; }

// The exchange keeps a credential's key name as a pointer for as long as it runs: the names live in one set for
// the process (a policy names few keys, and a name once handed out stays valid however the policy changes).
const char* interned_name(const std::string& name) {
  static std::mutex lock;
  static std::set<std::string> names;
  std::lock_guard<std::mutex> guard(lock);
  return names.insert(name).first->c_str();
}

idref log_reference(Ike2Sa& sa) {
  idref ref{};
  ref.id = sa.localSpi();
  ref.value = 1;  // IKE_AUTH's message ID
  ref.tag = static_cast<uint16_t>(sa.logLevel());
  ref.kind = 2;
  ref.role = sa.role() == 1 ? 2 : 1;
  return ref;
}

// One IKE_AUTH query over the SA: the context comes from the SA; the offered identities and the credential are kept
// here until the caller takes them. Nothing is received from the peer beyond its identity, so the policy sees no
// certificates, requests or hash algorithms (the signature queries run elsewhere).
class AuthQuery final : public IkeQuery {
public:
  AuthQuery(Ike2Sa& sa, uint32_t method) : sa_(sa), method_(method), ref_(log_reference(sa)), rule_(sa.ikeRule()) {
    ike_id_init(own);
  }
  AuthQuery(const AuthQuery&) = delete;
  AuthQuery& operator=(const AuthQuery&) = delete;
  ~AuthQuery() override {
    ike_id_free(own);
    ike_bind::lp_credential_release(&credential);
  }

  IkeQuery* asyncCopy() override { return nullptr; }
  bool alive() const override { return true; }
  uint64_t saHandle() const override { return sa_.localSpi(); }
  uint8_t majorVersion() const override { return 2; }
  uint32_t purpose() const override { return sa_.kind(); }
  uint32_t exchangeKind() const override { return EXCHANGE_KIND_AUTH; }
  bool isResponder() const override { return sa_.role() == 1; }
  IkeEndpointRecord localEndpoint() const override { return record_of(sa_.localEndpoint()); }
  IkeEndpointRecord peerEndpoint() const override { return record_of(sa_.peerEndpoint()); }
  const IkeIdentity& peerIdentity() const override { return sa_.identityInPlace(IkeSa::PEER_ID); }
  const idref& logReference() const override { return ref_; }
  uint64_t ownerId() const override { return ref_.id; }
  const uint32_t& ikeRuleId() const override { return rule_; }
  uint32_t credentialType() const override { return method_ == METHOD_PSK ? LP_CREDENTIAL_PSK : 0; }
  uint32_t authMethod() const override { return method_; }
  void complete(uint32_t, uint32_t error) override { failed = error; }
  uint32_t receivedCount(uint32_t) const override { return 0; }
  bool receivedValue(uint32_t, uint32_t, IkeQueryValue&) const override { return false; }
  const void* storedValue(uint32_t) const override { return nullptr; }

  bool offerValue(uint32_t kind, const void* value) override {
    if (value == nullptr) return false;
    switch (kind) {
      case LPQ_AUTH_CHOICE: {
        uint32_t choice;
        std::memcpy(&choice, value, sizeof choice);
        // Signatures are answered by the certificate queries, not by this one.
        return method_ == METHOD_ANY || (choice >> 24) == method_;
      }
      case LPQ_MY_CREDENTIAL:
      case LPQ_PEER_CREDENTIAL:
        // The record's pointer is ours from here on; a second offer replaces the first.
        ike_bind::lp_credential_release(&credential);
        credential = *static_cast<const LpCredential*>(value);
        return true;
      case LPQ_EXPIRY:
        return true;
      default:
        return false;
    }
  }
  bool offerTyped(uint32_t kind, uint32_t type, const uint8_t* bytes, uint32_t length) override {
    if (kind == LPQ_MY_IDENTITY) {
      if (length > UINT16_MAX || (bytes == nullptr && length != 0)) return false;
      return ike_id_assign(own, static_cast<uint16_t>(type), bytes, static_cast<uint16_t>(length));
    }
    // The expected responder identity (IDr) and the certificate's other names are not used by this exchange.
    return kind == LPQ_PEER_IDENTITY_EXPECTED || kind == LPQ_AUX_PEER_IDENTITY;
  }

  // A preshared-key credential as the exchange keys its prf with: the certificate manager's name of the key.
  bool takePsk(Ike2AuthCredential& out) {
    if (failed != 0 || credential.type != LP_CREDENTIAL_PSK || credential.pointer == nullptr) return false;
    const std::string& name = *static_cast<const std::string*>(credential.pointer);
    if (name.empty()) return false;
    out = Ike2AuthCredential{};
    out.kind = IKE2_CRED_NAMED_PSK;
    out.pskName = interned_name(name);
    return true;
  }

  IkeIdentity own;
  LpCredential credential;
  uint32_t failed = 0;

private:
  Ike2Sa& sa_;
  uint32_t method_;
  idref ref_;
  uint32_t rule_;
};

bool own_credential(Ike2Sa& sa, IkeIdentity& own, Ike2AuthCredential& credential) {
  AuthQuery query(sa, METHOD_ANY);
  ike_bind::queryOpenMyCredential(&query);
  // Without an own identity type or a credential the exchange fails (status 100); a certificate credential is not
  // one this exchange signs with.
  if (query.own.kind == 0 || !query.takePsk(credential)) return false;
  return ike_id_assign(own, query.own.kind, query.own.data, query.own.length);
}

// The responder chooses its rule again by the peer's identity; false when none accepts the peer. A switch moves
// the SA to the new rule and its log level.
bool clarify_rule(Ike2Sa& sa, const IkeIdentity& peer) {
  const IkeEndpointRecord remote = record_of(sa.peerEndpoint()), local = record_of(sa.localEndpoint());
  const Ike2VuzaroAlgs& algs = sa.vuzaro().algs();
  IkeNegotiatedTransform transform;
  transform.cipher = algs.encryption;
  transform.prf = algs.prf;
  transform.integrity = algs.integrity;
  transform.ke = algs.keyExchange;
  for (size_t n = 0; n < algs.additional.size() && n < 7; ++n) transform.ake[n] = algs.additional[n];
  const uint8_t auth_kind[2] = {static_cast<uint8_t>(LP_CREDENTIAL_PSK), static_cast<uint8_t>(METHOD_PSK)};
  uint32_t rule = sa.ikeRule();
  idref ref = log_reference(sa);
  if (!ike_bind::lpClarifyIke2RuleAsResponder(sa.kind(), &remote, &local, &peer, nullptr, &transform, auth_kind, &rule,
                                              &ref))
    return false;
  if (rule == LPCFG::kUndefinedRuleId) return false;
  if (rule != sa.ikeRule()) {
    sa.setIkeRule(rule);
    const int32_t level = ike_bind::lp_ike_rule_log_level(&rule);
    if (level >= 0) {
      IkeSa::Negotiated values = sa.negotiated();
      values.log_level = level;
      sa.setNegotiated(values);
    }
  }
  return true;
}

bool peer_credential(Ike2Sa& sa, const IkeIdentity& peer, Ike2AuthCredential& credential) {
  if (peer.kind == 0) return false;
  if (sa.role() == 1 && !clarify_rule(sa, peer)) return false;
  // The exchange checks preshared-key AUTH values only, so only preshared-key entries may authorise the peer.
  AuthQuery query(sa, METHOD_PSK);
  // A preshared key is offered without a completion; an error completion refuses whatever was offered.
  ike_bind::queryOpenPeerCredential(&query);
  return query.takePsk(credential);
}

// The gateway's CFG_REPLY as the configuration client reads it: the attributes by their local codes.
class ConfigQuery final : public IkeQuery {
public:
  ConfigQuery(Ike2Sa& sa, const IkeCfgReceived& reply) : sa_(sa), reply_(reply), ref_(log_reference(sa)) {}

  IkeQuery* asyncCopy() override { return nullptr; }
  bool alive() const override { return true; }
  uint64_t saHandle() const override { return sa_.localSpi(); }
  uint8_t majorVersion() const override { return 2; }
  uint32_t purpose() const override { return sa_.kind(); }
  uint32_t exchangeKind() const override { return EXCHANGE_KIND_AUTH; }
  bool isResponder() const override { return sa_.role() == 1; }
  IkeEndpointRecord localEndpoint() const override { return record_of(sa_.localEndpoint()); }
  IkeEndpointRecord peerEndpoint() const override { return record_of(sa_.peerEndpoint()); }
  const IkeIdentity& peerIdentity() const override { return sa_.identityInPlace(IkeSa::PEER_ID); }
  const idref& logReference() const override { return ref_; }
  uint64_t ownerId() const override { return ref_.id; }
  const uint32_t& ikeRuleId() const override { return rule_; }
  uint32_t credentialType() const override { return 0; }
  uint32_t authMethod() const override { return 0; }
  void complete(uint32_t, uint32_t) override {}
  uint32_t receivedCount(uint32_t kind) const override {
    return kind == IKECFG_QUERY_ATTRIBUTE ? static_cast<uint32_t>(reply_.attributes.size()) : 0;
  }
  bool receivedValue(uint32_t kind, uint32_t index, IkeQueryValue& value) const override {
    if (kind != IKECFG_QUERY_ATTRIBUTE || index >= reply_.attributes.size()) return false;
    const IkeCfgReceivedAttr& a = reply_.attributes[index];
    if (a.value.size() > UINT16_MAX) return false;
    value.data = a.value.empty() ? nullptr : a.value.data();
    value.length = static_cast<uint16_t>(a.value.size());
    value.type = a.id;
    return true;
  }
  const void* storedValue(uint32_t) const override { return nullptr; }
  bool offerValue(uint32_t, const void*) override { return false; }
  // The client marks the attributes it took; the exchange reports nothing more of them.
  bool offerTyped(uint32_t kind, uint32_t, const uint8_t*, uint32_t) override { return kind == IKECFG_QUERY_ACCEPT; }

private:
  Ike2Sa& sa_;
  const IkeCfgReceived& reply_;
  idref ref_;
  uint32_t rule_ = 0;
};

void config_received(Ike2Sa& sa, const IkeCfgReceived& reply) {
  ConfigQuery query(sa, reply);
  ike_bind::querySetIkeCfgParams(&query);
}

}  // namespace

Ike2AuthPolicy ike2_auth_policy_queries() {
  Ike2AuthPolicy policy;
  policy.ownCredential = &own_credential;
  policy.peerCredential = &peer_credential;
  policy.configReceived = &config_received;
  return policy;
}
