// IKE_AUTH with certificates: the CERT and CERTREQ payloads of both roles and the RFC 7427 signature AUTH made
// with the own certificate's key and checked with the peer's accepted certificate.
#include <ike/notify_names.h>
#include <ikev2/ike2_exchange_auth.h>

#include <ike/cert_payloads.h>
#include <ike/ike_sa.h>
#include <ike/log_text.h>
#include <ike/neighbours.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_exchange_auth_decisions.h>

#include <iterator>
#include <utility>

namespace {

// The credential layer's index of the X.509 signature encoding (4).
inline constexpr uint32_t X509_INDEX = 2;
inline constexpr uint16_t NOTIFY_AUTHENTICATION_FAILED = IKE2_N_AUTHENTICATION_FAILED;
// IKE2 digests of SHA2-256, SHA2-384 and SHA2-512.
const std::vector<uint32_t> kDefaultDigests = {0x40000, 0x50000, 0x60000};

void certreq_binding(IkeQuery& query) { ike_neighbours().credentials.queryFormCertRequestList(&query); }

// Authentication method kinds of the negotiated values' descriptors (top byte).
inline constexpr uint32_t AUTH_KIND_PSK = 2;
inline constexpr uint8_t AUTH_METHOD_SHARED_KEY = 2;

}  // namespace

void Ike2ExchangeAUTH::writeCertificates() {
  if (!haveOwnCredential || ownCredential.kind < IKE2_CRED_CERTIFICATE || refused() || completed()) return;
  if ((sa()->flags() & IKE_SA_RESUMED) != 0) return;
  if (!prepareOwnCertificate()) return;
  for (const std::vector<uint8_t>& der : ownCertificate_.certificates) {
    if (!ike_cert_payload_deliver(*this, 0, 0, X509_INDEX, der.data(), static_cast<uint32_t>(der.size()))) {
      fail(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
      return;
    }
  }
}

bool Ike2ExchangeAUTH::prepareOwnCertificate() {
  if (ownCertificateReady_) return true;
  const Ike2AuthPolicy p = ike2_auth_policy(*sa()->engine());
  Ike2OwnCertificate own;
  // A classic method needs its algorithm's AlgorithmIdentifier too: the negotiated values name it.
  if (!p.ownCertificate || !p.ownCertificate(*ikeSa(), ownCredential, peerSignatureHashes, peerCertRequests, own) ||
      own.algId.empty() || !own.sign ||
      (own.method != IKE2_AUTH_METHOD_DIGITAL_SIGNATURE &&
       ike2_classic_signature_alg_id(own.method, peerRunsThisSystem()).empty())) {
    fail(ike_xchg_status(IKE2_AUTH_STATUS_CREDENTIAL), IKE2_AUTH_DETAIL_NO_CREDENTIAL);
    return false;
  }
  ownCertificate_ = std::move(own);
  ownCertificateReady_ = true;
  return true;
}

void Ike2ExchangeAUTH::writeCertRequests(uint32_t resume) {
  if (responder() || !haveOwnCredential || ownCredential.kind < IKE2_CRED_CERTIFICATE || completed()) return;
  const Ike2AuthPolicy p = ike2_auth_policy(*sa()->engine());
  ike_exchange_query_certreq_payloads(*this, 1, resume, p.certRequests != nullptr ? p.certRequests : &certreq_binding);
}

bool Ike2ExchangeAUTH::takeCertPayload(const uint8_t* payload, bool request) {
  if (payload == nullptr) return false;
  IkeReceivedItems items;
  if (!ike_exchange_take_cert_payload(*this, payload, request, items)) return false;
  if (items.size() == 0) return true;
  if (request) {
    const uint32_t length = static_cast<uint32_t>(payload[2] << 8 | payload[3]);
    peerCertRequests.emplace_back(payload + 4, payload + length);
    return true;
  }
  // Only X.509 signature certificates are used; other encodings and empty ones are passed over.
  if (items[0].encoding == X509_INDEX && items[0].length != 0)
    peerCertificates.emplace_back(items[0].data, items[0].data + items[0].length);
  return true;
}

bool Ike2ExchangeAUTH::buildCertificateAuth(std::vector<uint8_t>& payload) {
  if (!ownCertificateReady_) {
    fail(ike_xchg_status(IKE2_AUTH_STATUS_CREDENTIAL), IKE2_AUTH_DETAIL_NO_CREDENTIAL);
    return false;
  }
  if (ownCertificate_.method != IKE2_AUTH_METHOD_DIGITAL_SIGNATURE)
    return buildClassicSignatureAuth(ownCertificate_.method, ownCertificate_.sign, payload);
  return buildSignatureAuth(ownCertificate_.algId, ownCertificate_.sign, payload);
}

bool Ike2ExchangeAUTH::peerRunsThisSystem() const {
  // What the peer showed (its own-product Vendor ID), never what this side offered: private methods and
  // identities go only to a peer that understands them.
  return (sa()->peerProductFlags() & IKE2_FEATURE_OWN_PRODUCT) != 0;
}

bool Ike2ExchangeAUTH::isSignatureMethod(uint8_t method) const {
  return method == IKE2_AUTH_METHOD_DIGITAL_SIGNATURE || !ike2_classic_signature_alg_id(method, true).empty();
}

bool Ike2ExchangeAUTH::takePeerCertificate() {
  if (peerCertificateTaken_) return true;
  const Ike2AuthPolicy p = ike2_auth_policy(*sa()->engine());
  Ike2Sa& sa = *ikeSa();
  Ike2AuthVerifier verify;
  if (!p.peerCertificate || !p.peerCertificate(sa, sa.identityInPlace(IkeSa::PEER_ID), peerCertificates, verify)) {
    log(IKE2_LOG_NOT_AUTHORISED, ike2_text_not_authorised(peerIdText(), ike_ipv4_text(sa.peerEndpoint().address)));
    fail(ike_xchg_status(IKE2_AUTH_STATUS_NOT_AUTHORISED, NOTIFY_AUTHENTICATION_FAILED), 0);
    return false;
  }
  peerVerifier_ = std::move(verify);
  peerCertificateTaken_ = true;
  return true;
}

bool Ike2ExchangeAUTH::verifyPeerCertificateAuth() {
  if (!takePeerCertificate()) return false;
  if (peerAuth.size() > 4 && peerAuth[4] != IKE2_AUTH_METHOD_DIGITAL_SIGNATURE)
    return verifyPeerClassicSignature(peerVerifier_);
  const Ike2AuthPolicy p = ike2_auth_policy(*sa()->engine());
  const std::vector<uint32_t>& digests = p.acceptedDigests.empty() ? kDefaultDigests : p.acceptedDigests;
  return verifyPeerSignature(peerAuth.data(), static_cast<uint32_t>(peerAuth.size()), digests,
                             ike2_policy_alg_id_parser(nullptr), peerVerifier_);
}

void Ike2ExchangeAUTH::recordNegotiated() {
  Ike2Sa& sa = *ikeSa();
  sa.recordAlgorithms();
  IkeSa::Negotiated n = sa.negotiated();
  // A resumed SA keeps the methods of the SA its ticket was made from.
  if ((sa.flags() & IKE_SA_RESUMED) == 0) {
    if (ownCredential.kind >= IKE2_CRED_CERTIFICATE) {
      const std::vector<uint8_t>& id = ownCertificate_.algId;
      const uint32_t code =
          id.empty() ? 0 : ike2_policy_alg_id_parser(nullptr)(id.data(), static_cast<uint32_t>(id.size()));
      n.my_auth = (IKE2_AUTH_KIND_SIGNATURE << 8 | (code & 0xFF)) << 16;
    } else if (ownCredential.kind != 0) {
      n.my_auth = AUTH_KIND_PSK << 24;
    }
    if (peerAuth.size() > 4 && isSignatureMethod(peerAuth[4]))
      n.peer_auth = peerKindWord_;
    else if (peerAuth.size() > 4 && peerAuth[4] == AUTH_METHOD_SHARED_KEY)
      n.peer_auth = AUTH_KIND_PSK << 24;
  }
  sa.setNegotiated(n);
}

bool Ike2ExchangeAUTH::verifyPeerAuthValue(const Ike2AuthCredential& credential, const uint8_t* data, uint32_t length) {
  if (peerAuth.size() < 8 || !isSignatureMethod(peerAuth[4])) return verifyPeerAuth(credential, data, length);
  // The AUTH payload's header and method in front of the value: the signature check takes the payload.
  const uint32_t total = 8 + length;
  if (total > 0xFFFF) {
    fail(ike_xchg_status(IKE2_AUTH_STATUS_NOT_VERIFIED, NOTIFY_AUTHENTICATION_FAILED), 0);
    return false;
  }
  std::vector<uint8_t> payload(peerAuth.begin(), peerAuth.begin() + 8);
  payload.insert(payload.end(), data, data + length);
  payload[2] = static_cast<uint8_t>(total >> 8);
  payload[3] = static_cast<uint8_t>(total);
  const std::vector<uint8_t> received = std::exchange(peerAuth, std::move(payload));
  const bool verified = verifyPeerCertificateAuth();
  peerAuth = received;
  return verified;
}
