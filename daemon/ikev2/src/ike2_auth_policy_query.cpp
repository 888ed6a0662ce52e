// The policy's IKE_AUTH query over a copy of the SA's context.
#include "ike2_auth_policy_query.h"

#include <ike/log_records.h>
#include <ike/neighbours.h>
#include <ikev2/ike2_sa.h>
#include <policy/credential_types.h>
#include <lp_cfg/pmp.h>
#include <policy/ike_rules.h>

#include <algorithm>
#include <cstring>

namespace {

// A credential offer replaces the one held: the record's pointer is ours from here on.
void take_credential(LpCredential& held, const void* value) {
  ike_neighbours().credentials.lp_credential_release(&held);
  held = *static_cast<const LpCredential*>(value);
}

}  // namespace

IkeEndpointRecord ike2_policy_endpoint(const IkeEndpoint& e) {
  return IkeEndpointRecord{e.address, e.port, e.protocol, 0};
}

idref ike2_policy_log_reference(Ike2Sa& sa) {
  // IKE_AUTH's message ID, in the engine's own form of the reference.
  return ike_sa_idref(
      ike_make_sa_ref(sa.localSpi(), sa.majorVersion(), 1, static_cast<uint16_t>(sa.logLevel()), sa.role()));
}

bool ike2_policy_clarify_rule(Ike2Sa& sa, const IkeIdentity& peer, uint32_t credential_type, uint32_t method) {
  const IkeEndpointRecord remote = ike2_policy_endpoint(sa.peerEndpoint()),
                          local = ike2_policy_endpoint(sa.localEndpoint());
  const Ike2VuzaroAlgs& algs = sa.vuzaro().algs();
  IkeNegotiatedTransform transform;
  transform.cipher = algs.encryption;
  transform.prf = algs.prf;
  transform.integrity = algs.integrity;
  transform.ke = algs.keyExchange;
  for (size_t n = 0; n < algs.additional.size() && n < 7; ++n) transform.ake[n] = algs.additional[n];
  const uint8_t auth_kind[2] = {static_cast<uint8_t>(credential_type), static_cast<uint8_t>(method)};
  uint32_t rule = sa.ikeRule();
  idref ref = ike2_policy_log_reference(sa);
  const IkeIdentity* requested = sa.requestedResponder().kind != 0 ? &sa.requestedResponder() : nullptr;
  if (!ike_neighbours().rules.lpClarifyIke2RuleAsResponder(sa.kind(), &remote, &local, &peer, requested, &transform,
                                                           auth_kind, &rule, &ref))
    return false;
  if (rule == LPCFG::kUndefinedRuleId) return false;
  if (rule != sa.ikeRule()) {
    sa.setIkeRule(rule);
    const int32_t level = ike_neighbours().rules.lp_ike_rule_log_level(&rule);
    if (level >= 0) {
      IkeSa::Negotiated values = sa.negotiated();
      values.log_level = level;
      sa.setNegotiated(values);
    }
  }
  return true;
}

Ike2PolicyAuthQuery::Ike2PolicyAuthQuery(Ike2Sa& sa, uint32_t method)
    : handle_(sa.localSpi()),
      purpose_(sa.kind()),
      responder_(sa.role() == 1),
      local_(ike2_policy_endpoint(sa.localEndpoint())),
      remote_(ike2_policy_endpoint(sa.peerEndpoint())),
      ref_(ike2_policy_log_reference(sa)),
      rule_(sa.ikeRule()),
      method_(method),
      credentialType_(method == IKE2_POLICY_METHOD_PSK ? LP_CREDENTIAL_PSK : 0) {
  ike_id_init(own);
  ike_id_init(expectedPeer);
  ike_id_init(peer_);
  const IkeIdentity& peer = sa.identityInPlace(IkeSa::PEER_ID);
  if (peer.kind != 0) ike_id_assign(peer_, peer.kind, peer.data, peer.length);
}

Ike2PolicyAuthQuery::~Ike2PolicyAuthQuery() {
  ike_id_free(own);
  ike_id_free(expectedPeer);
  ike_id_free(peer_);
  ike_neighbours().credentials.lp_credential_release(&myCredential);
  ike_neighbours().credentials.lp_credential_release(&peerCredential);
}

void Ike2PolicyAuthQuery::complete(uint32_t, uint32_t error) {
  if (error != 0) failed = error;
}

void Ike2PolicyAuthQuery::receive(uint32_t kind, uint32_t type, const uint8_t* data, size_t length) {
  std::vector<Received>& values = received_[kind];
  size_t at = 0;
  do {
    const size_t piece = std::min<size_t>(length - at, UINT16_MAX);
    values.push_back(Received{static_cast<uint16_t>(type), std::vector<uint8_t>(data + at, data + at + piece)});
    at += piece;
  } while (at < length);
}

uint32_t Ike2PolicyAuthQuery::receivedCount(uint32_t kind) const {
  const auto found = received_.find(kind);
  return found == received_.end() ? 0 : static_cast<uint32_t>(found->second.size());
}

bool Ike2PolicyAuthQuery::receivedValue(uint32_t kind, uint32_t index, IkeQueryValue& value) const {
  const auto found = received_.find(kind);
  if (found == received_.end() || index >= found->second.size()) return false;
  const Received& r = found->second[index];
  value.data = r.bytes.empty() ? nullptr : r.bytes.data();
  value.length = static_cast<uint16_t>(r.bytes.size());
  value.type = r.type;
  return true;
}

const void* Ike2PolicyAuthQuery::storedValue(uint32_t kind) const {
  if (kind == LPQ_MY_CREDENTIAL) return myCredential.type != 0 ? &myCredential : nullptr;
  if (kind == LPQ_PEER_CREDENTIAL) return peerCredential.type != 0 ? &peerCredential : nullptr;
  return nullptr;
}

bool Ike2PolicyAuthQuery::offerValue(uint32_t kind, const void* value) {
  if (value == nullptr) return false;
  switch (kind) {
    case LPQ_AUTH_CHOICE: {
      uint32_t choice;
      std::memcpy(&choice, value, sizeof choice);
      return method_ == IKE2_POLICY_METHOD_ANY || (choice >> 24) == method_;
    }
    case LPQ_MY_CREDENTIAL:
      take_credential(myCredential, value);
      return true;
    case LPQ_PEER_CREDENTIAL:
      take_credential(peerCredential, value);
      return true;
    case LPQ_VERIFY_RESULT:
      std::memcpy(&verified, value, sizeof verified);
      return true;
    case LPQ_EXPIRY:
      return true;
    default:
      return false;
  }
}

bool Ike2PolicyAuthQuery::offerTyped(uint32_t kind, uint32_t type, const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr && length != 0) return false;
  switch (kind) {
    case LPQ_MY_IDENTITY:
      if (length > UINT16_MAX) return false;
      return ike_id_assign(own, static_cast<uint16_t>(type), bytes, static_cast<uint16_t>(length));
    case LPQ_PEER_IDENTITY_EXPECTED:
      if (length > UINT16_MAX) return false;
      return ike_id_assign(expectedPeer, static_cast<uint16_t>(type), bytes, static_cast<uint16_t>(length));
    case LPQ_CERT:
      // The exchange sends X.509 certificates only (a PKCS#7 bundle is an IKEv1 form).
      if (type != 2 || length == 0) return false;
      certificates.emplace_back(bytes, bytes + length);
      return true;
    case LPQ_SIGNATURE_ALGID:
      algId.assign(bytes, bytes + length);
      return true;
    case LPQ_SIGNATURE:
      signature.assign(bytes, bytes + length);
      return true;
    default:
      // The certificate's other names are not used by this exchange.
      return kind == LPQ_AUX_PEER_IDENTITY;
  }
}
