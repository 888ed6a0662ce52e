// IKE_AUTH with certificates as the local policy answers it: the rule's entry chooses the own certificate (under
// an authority the peer's CERTREQ names) and the RFC 7427 algorithm from the peer's hashes and the token, forms
// the CERT payloads and signs through the certificate manager; the peer's certificate is accepted by the entry
// that names its identity and checks its signature. The query that opened a certificate stays with the signer or
// verifier, which holds the certificate's handle for as long as the exchange needs it.
#include "ike2_auth_policy_query.h"

#include <ike/neighbours.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_sig_auth.h>
#include <policy/credential_types.h>
#include <policy/ike_cm.h>

#include <derkit/pki_alg.h>
#include <derkit/pubkey.h>

#include <memory>

namespace {

// The encoding of X.509 signature certificates in CERT and CERTREQ payloads, and the policy's index of it.
inline constexpr uint8_t CERT_ENCODING_X509 = 4;
inline constexpr uint32_t X509_INDEX = 2;
// The policy's hash part of SHA-1 in the signature codes.
inline constexpr uint32_t HASH_SHA1 = 2;

// The credential type of a DER certificate's key: it lets the responder's rule choice skip entries of another key
// algorithm; 0 (any entry) when it does not read. Only the key's algorithm is read: decoding the certificate (and
// its key) here would cost as much again as the certificate manager's own reading of it.
uint32_t key_credential_type(const std::vector<uint8_t>& der) {
  const unsigned char* spki = nullptr;
  size_t spki_length = 0;
  asn_pubkey_t key;
  if (!asn_read_cert_pubkey(der.data(), der.size(), spki, spki_length) || !asn_read_pubkey(spki, spki_length, key))
    return 0;
  pki_alg_t alg = PKI_OID_TO_KEY_ALG(key.alg, key.alg_len);
  // RSASSA-PSS keys carry the signature algorithm's OID.
  if (alg == 0) alg = PKI_OID_TO_CERT_SIGN_ALG(key.alg, key.alg_len) & 0xFFFF;
  return lp_sign_alg_to_credential_type(alg);
}

}  // namespace

bool ike2_policy_own_certificate(Ike2Sa& sa, const Ike2AuthCredential& own, const std::vector<uint8_t>& peer_hashes,
                                 const std::vector<std::vector<uint8_t>>& peer_requests, Ike2OwnCertificate& out) {
  auto query = std::make_shared<Ike2PolicyAuthQuery>(sa, IKE2_POLICY_METHOD_SIGNATURE);
  // The peer's hashes as the policy compares them: the hash part of the signature codes.
  for (size_t at = 0; at + 2 <= peer_hashes.size(); at += 2) {
    const uint32_t digest = ike2_hash_algorithm_digest(uint32_t(peer_hashes[at]) << 8 | peer_hashes[at + 1], false);
    if (digest == 0) continue;
    const uint32_t hash = (digest >> 16) & 0xFF;
    query->receive(LPQ_PEER_HASHES, 0, reinterpret_cast<const uint8_t*>(&hash), sizeof hash);
  }
  // A peer that named no hash we know signs and checks the classic methods only, each of which fixes its hash: SHA-1
  // for RSA and DSS; an EC key's curve and a GOST key fix theirs, which the policy takes without a list.
  const bool classic = query->receivedCount(LPQ_PEER_HASHES) == 0;
  if (classic && (own.kind == LP_CREDENTIAL_RSA || own.kind == LP_CREDENTIAL_DSA)) {
    const uint32_t sha1 = HASH_SHA1;
    query->receive(LPQ_PEER_HASHES, 0, reinterpret_cast<const uint8_t*>(&sha1), sizeof sha1);
  }
  for (const std::vector<uint8_t>& body : peer_requests)
    if (body.size() > 1 && body[0] == CERT_ENCODING_X509)
      query->receive(LPQ_CERTREQ, X509_INDEX, body.data() + 1, body.size() - 1);
  ike_neighbours().credentials.queryOpenMyCredential(query.get());
  const LpCredential& credential = query->myCredential;
  if (query->failed != 0 || credential.type < LP_CREDENTIAL_RSA || credential.pointer == nullptr ||
      credential.signAlg == 0 || query->algId.empty())
    return false;
  ike_neighbours().credentials.queryFormMyCertificate(query.get());
  if (query->failed != 0) return false;
  out.method = IKE2_AUTH_METHOD_DIGITAL_SIGNATURE;
  if (classic) {
    out.method = ike2_classic_signature_method(query->algId.data(), query->algId.size(), true);
    if (out.method == 0) return false;
    // Each ECDSA method has its curve (RFC 4754): a P-192 or P-224 key, which the policy signs with SHA2-256 too,
    // has none.
    const uint32_t curve_bits = out.method == IKE2_AUTH_METHOD_ECDSA_256   ? 256
                                : out.method == IKE2_AUTH_METHOD_ECDSA_384 ? 384
                                : out.method == IKE2_AUTH_METHOD_ECDSA_521 ? 521
                                                                           : 0;
    CM::CertInfo info;
    if (curve_bits != 0 &&
        (!CM::GetCertInfo(static_cast<CM::X509Cert*>(credential.pointer), info) || info.keyBits != curve_bits))
      return false;
  }
  out.certificates = std::move(query->certificates);
  query->certificates.clear();
  out.algId = query->algId;
  // Signatures in the RFC 7427 form.
  query->receive(LPQ_SIGNATURE_FORMAT, 0, nullptr, 0);
  out.sign = [query](const std::vector<uint8_t>& octets, std::vector<uint8_t>& signature) {
    query->forget(LPQ_SIGNED_OCTETS);
    query->signature.clear();
    query->failed = 0;
    query->receive(LPQ_SIGNED_OCTETS, 0, octets.data(), octets.size());
    ike_neighbours().credentials.querySignAuthData(query.get());
    if (query->failed != 0 || query->signature.empty()) return false;
    signature = query->signature;
    return true;
  };
  return true;
}

bool ike2_policy_peer_certificate(Ike2Sa& sa, const IkeIdentity& peer,
                                  const std::vector<std::vector<uint8_t>>& certificates, Ike2AuthVerifier& verify) {
  if (peer.kind == 0) return false;
  const uint32_t type = certificates.empty() ? 0 : key_credential_type(certificates.front());
  if (sa.role() == 1 && !ike2_policy_clarify_rule(sa, peer, type, IKE2_POLICY_METHOD_SIGNATURE)) return false;
  auto query = std::make_shared<Ike2PolicyAuthQuery>(sa, IKE2_POLICY_METHOD_SIGNATURE);
  query->setCredentialType(type);
  // A certificate over the size a query value holds cannot be one the peer sent in a CERT payload.
  for (const std::vector<uint8_t>& der : certificates)
    if (!der.empty() && der.size() <= UINT16_MAX) query->receive(LPQ_CERT, X509_INDEX, der.data(), der.size());
  ike_neighbours().credentials.queryOpenPeerCredential(query.get());
  if (query->failed != 0 || query->peerCredential.type < LP_CREDENTIAL_RSA || query->peerCredential.pointer == nullptr)
    return false;
  query->receive(LPQ_SIGNATURE_FORMAT, 0, nullptr, 0);
  verify = [query](const std::vector<uint8_t>& octets, const uint8_t* alg_id, size_t alg_id_length,
                   const uint8_t* signature, size_t signature_length) {
    const unsigned char* oid = nullptr;
    size_t oid_length = 0;
    pki_alg_t alg = 0;
    if (alg_id == nullptr || !asn_ike_signalg_parse(alg_id, alg_id_length, oid, oid_length, alg) || alg == 0)
      return false;
    if (signature == nullptr || signature_length == 0 || signature_length > UINT16_MAX) return false;
    query->peerCredential.signAlg = alg;
    query->forget(LPQ_SIGNED_OCTETS);
    query->forget(LPQ_SIGNATURE);
    query->verified = false;
    query->failed = 0;
    query->receive(LPQ_SIGNED_OCTETS, 0, octets.data(), octets.size());
    query->receive(LPQ_SIGNATURE, 0, signature, signature_length);
    ike_neighbours().credentials.queryVerifyPeerAuthData(query.get());
    return query->failed == 0 && query->verified;
  };
  return true;
}
