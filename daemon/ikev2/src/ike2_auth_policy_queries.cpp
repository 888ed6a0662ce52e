// IKE_AUTH's policy answers through the local policy's credential queries. Each answer runs one synchronous query
// built from the IKE SA: the policy offers the identity and the credential record, this file turns them into the
// exchange's shapes and releases what the record owned.
#include <ikev2/ike2_auth_policy_queries.h>

#include <ike/ike_query.h>
#include <ike/neighbours.h>
#include <ikev2/ike2_sa.h>
#include <lp_cfg/ikecfg_client.h>
#include <lp_cfg/pmp.h>
#include <policy/credential_types.h>
#include <policy/ike_auth.h>
#include <policy/ike_rules.h>
#include <wire/bytes.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "ike2_auth_policy_query.h"

namespace {

// The exchange keeps a credential's key name as a pointer for as long as it runs: the names live in one set for
// the process (a policy names few keys, and a name once handed out stays valid however the policy changes).
const char* interned_name(const std::string& name) {
  static std::mutex lock;
  static std::set<std::string> names;
  std::lock_guard<std::mutex> guard(lock);
  return names.insert(name).first->c_str();
}

// A preshared-key credential as the exchange keys its prf with: the certificate manager's name of the key.
bool take_psk(const Ike2PolicyAuthQuery& query, const LpCredential& credential, Ike2AuthCredential& out) {
  if (query.failed != 0 || credential.type != LP_CREDENTIAL_PSK || credential.pointer == nullptr) return false;
  const std::string& name = *static_cast<const std::string*>(credential.pointer);
  if (name.empty()) return false;
  out = Ike2AuthCredential{};
  out.kind = IKE2_CRED_NAMED_PSK;
  out.pskName = interned_name(name);
  return true;
}

bool own_credential(Ike2Sa& sa, IkeIdentity& own, Ike2AuthCredential& credential) {
  Ike2PolicyAuthQuery query(sa, IKE2_POLICY_METHOD_ANY);
  ike_neighbours().credentials.queryOpenMyCredential(&query);
  // Without an own identity type or a credential the exchange fails (status 100).
  if (query.own.kind == 0 || query.failed != 0) return false;
  if (query.myCredential.type >= LP_CREDENTIAL_RSA && query.myCredential.pointer != nullptr) {
    // The certificate itself is chosen again once the peer's hashes and requests are known (ownCertificate).
    credential = Ike2AuthCredential{};
    credential.kind = query.myCredential.type;
  } else if (!take_psk(query, query.myCredential, credential)) {
    return false;
  }
  // The initiator asks for the gateway its entry names (IDr); a responder's requested identity is the peer's.
  if (sa.role() == 0) {
    const IkeIdentity& expected = query.expectedPeer;
    IkeIdentity& requested = sa.requestedResponder();
    if (expected.kind == 0)
      ike_id_free(requested);
    else if (!ike_id_assign(requested, expected.kind, expected.data, expected.length))
      return false;
  }
  return ike_id_assign(own, query.own.kind, query.own.data, query.own.length);
}

bool peer_credential(Ike2Sa& sa, const IkeIdentity& peer, Ike2AuthCredential& credential) {
  if (peer.kind == 0) return false;
  if (sa.role() == 1 && !ike2_policy_clarify_rule(sa, peer, LP_CREDENTIAL_PSK, IKE2_POLICY_METHOD_PSK)) return false;
  // A shared-key AUTH is checked with preshared-key entries only (signatures go to peerCertificate).
  Ike2PolicyAuthQuery query(sa, IKE2_POLICY_METHOD_PSK);
  // A preshared key is offered without a completion; an error completion refuses whatever was offered.
  ike_neighbours().credentials.queryOpenPeerCredential(&query);
  return take_psk(query, query.peerCredential, credential);
}

// The gateway's CFG_REPLY as the configuration client reads it: the attributes by their local codes.
class ConfigQuery final : public IkeQuery {
public:
  ConfigQuery(Ike2Sa& sa, const IkeCfgReceived& reply) : sa_(sa), reply_(reply), ref_(ike2_policy_log_reference(sa)) {}

  IkeQuery* asyncCopy() override { return nullptr; }
  bool alive() const override { return true; }
  uint64_t saHandle() const override { return sa_.localSpi(); }
  uint8_t majorVersion() const override { return 2; }
  uint32_t purpose() const override { return sa_.kind(); }
  uint32_t exchangeKind() const override { return IKE2_POLICY_EXCHANGE_AUTH; }
  bool isResponder() const override { return sa_.role() == 1; }
  IkeEndpointRecord localEndpoint() const override { return ike2_policy_endpoint(sa_.localEndpoint()); }
  IkeEndpointRecord peerEndpoint() const override { return ike2_policy_endpoint(sa_.peerEndpoint()); }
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
  bool offerTyped(uint32_t kind, uint32_t code, const uint8_t*, uint32_t) override {
    if (kind == IKECFG_QUERY_ACCEPT && code == IKECFG_CODE_IP4_ADDRESS) addressAccepted_ = true;
    return kind == IKECFG_QUERY_ACCEPT;
  }
  bool addressAccepted() const { return addressAccepted_; }

private:
  Ike2Sa& sa_;
  const IkeCfgReceived& reply_;
  idref ref_;
  uint32_t rule_ = 0;
  bool addressAccepted_ = false;
};

// The internal address the client takes: the first INTERNAL_IP4_ADDRESS of the reply (0 when it is short).
uint32_t first_internal_address(const IkeCfgReceived& reply) {
  for (const IkeCfgReceivedAttr& a : reply.attributes) {
    if (a.id != IKECFG_CODE_IP4_ADDRESS) continue;
    return a.value.size() >= 4 ? wire::load_be32(a.value.data()) : 0;
  }
  return 0;
}

void config_received(Ike2Sa& sa, const IkeCfgReceived& reply) {
  // The SA holds one reference on the client's record and gives back one when it goes: a further reply (two
  // exchanges that both asked while the SA had no address yet) would count it again and keep the gateway's DNS
  // settings past the SA. The first address stands for the SA's life.
  if (sa.negotiated().internal_address != 0) return;
  ConfigQuery query(sa, reply);
  ike_neighbours().cfgClient.querySetIkeCfgParams(&query);
  if (!query.addressAccepted()) return;
  const uint32_t address = first_internal_address(reply);
  if (address != 0) {
    // The client counts the SA on its record now; the SA gives the reference back when it goes.
    sa.setInternalAddress(address);
    return;
  }
  // Without an address the SA has nothing to hold the record by: it goes at once.
  ike_neighbours().cfgClient.lpIkeCfgClientReleaseParams(query.ownerId(), 0, "no internal address",
                                                         &query.logReference());
}

// The rule's PPKs in the policy's order: each PPK identity with the name of its key, and whether the rule insists.
// An identity whose key the policy does not name (a ppk section without a secret) is kept with an empty name:
// dropping it would make a rule that insists on a PPK look like one without PPKs, and the SA would come up
// without the quantum protection the administrator asked for. The exchange decides what such an entry means.
bool rule_ppks(Ike2Sa& sa, Ike2AuthPpks& out) {
  const uint32_t rule = sa.ikeRule();
  const uint32_t count = ike_neighbours().ppks.lp_ike_rule_ppk_count(&rule);
  for (uint32_t i = 0; i < count; ++i) {
    IkeIdentity id;
    ike_id_init(id);
    if (ike_neighbours().ppks.lp_ike_rule_get_ppk_id(&rule, i, &id)) {
      Ike2AuthPpkEntry entry;
      entry.kind = id.kind;
      entry.id.assign(id.data, id.data + id.length);
      if (!ike_neighbours().ppks.lsp_find_ppk(&id, &entry.keyName)) entry.keyName.clear();
      out.entries.push_back(std::move(entry));
    }
    ike_id_free(id);
  }
  out.mandatory = ike_neighbours().ppks.lp_ike_rule_ppk_mandatory(&rule);
  return !out.entries.empty();
}

}  // namespace

Ike2AuthPolicy ike2_auth_policy_queries() {
  Ike2AuthPolicy policy;
  policy.ownCredential = &own_credential;
  policy.peerCredential = &peer_credential;
  policy.configReceived = &config_received;
  policy.ownCertificate = &ike2_policy_own_certificate;
  policy.peerCertificate = &ike2_policy_peer_certificate;
  policy.ppks = &rule_ppks;
  return policy;
}
