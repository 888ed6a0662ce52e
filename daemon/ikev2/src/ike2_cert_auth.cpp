// Own certificates sign on their tokens; peer certificates are accepted by the certificate manager's verification.
#include <ikev2/ike2_cert_auth.h>

#include <ikev2/payloads/ike2_id_auth.h>
#include <ikev2/ike2_sig_auth.h>
#include <pkistore/cert_chain.h>
#include <pkistore/cert_database.h>
#include <pkistore/ike_cert_request.h>
#include <pkistore/ike_sign.h>
#include <pkistore/log_ident.h>

#include <derkit/pki_alg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

// IKEv2 identification types.
inline constexpr uint32_t ID_IPV4_ADDR = 1, ID_FQDN = 2, ID_RFC822_ADDR = 3;
// Key parts of the signature codes: RSA PKCS#1 v1.5, RSASSA-PSS, ECDSA.
inline constexpr pki_alg_t KEY_RSA = 0x1, KEY_RSA_PSS = 0x2, KEY_ECDSA = 0x11;
// Hash parts of the signature codes: SHA-1, SHA2-256, SHA2-384, SHA2-512.
inline constexpr pki_alg_t HASH_SHA1 = 0x20000, HASH_SHA256 = 0x40000, HASH_SHA384 = 0x50000, HASH_SHA512 = 0x60000;

struct Releaser {
  void operator()(const CM::X509Cert* cert) const { CM::X509Cert::Release(cert); }
};
using CertRef = std::shared_ptr<const CM::X509Cert>;

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Whether an authority hash is among the peer's X.509 CERTREQ bodies (encoding byte, then 20-byte hashes).
bool requested(const std::string& hash, void* context) {
  const auto& bodies = *static_cast<const std::vector<std::vector<uint8_t>>*>(context);
  if (hash.size() != 20) return false;
  for (const std::vector<uint8_t>& body : bodies) {
    if (body.empty() || body[0] != 4) continue;
    for (size_t at = 1; at + 20 <= body.size(); at += 20)
      if (std::memcmp(body.data() + at, hash.data(), 20) == 0) return true;
  }
  return false;
}

}  // namespace

bool ike2_cert_identity(const IkeIdentity& identity, CM::PeerIdentity& out) {
  out = CM::PeerIdentity{};
  const std::string value(reinterpret_cast<const char*>(identity.data), identity.length);
  switch (ike2_id_type_of_kind(identity.kind)) {
    case ID_IPV4_ADDR:
      if (identity.length != 4) return false;
      out.type = 0;
      break;
    case ID_FQDN:
      out.type = 1;
      break;
    case ID_RFC822_ADDR:
      out.type = 2;
      break;
    default:
      return false;
  }
  out.value = value;
  return true;
}

bool ike2_cert_own(const Ike2CertRule& rule, const std::vector<uint8_t>& peer_hashes,
                   const std::vector<std::vector<uint8_t>>& peer_requests, Ike2OwnCertificate& out) {
  CM::CertRequestFilter filter;
  filter.format = CM::CertDataSpkiSha1;
  filter.accepts = &requested;
  filter.context = const_cast<std::vector<std::vector<uint8_t>>*>(&peer_requests);
  const CM::LocalSelection selected = CM::IkeSelectLocalCertificate(
      nullptr, rule.local, CM::SelectFirst, nullptr, peer_requests.empty() ? nullptr : &filter, CM::DefaultLogIdent());
  const CertRef held = selected.cert != nullptr ? CertRef(selected.cert, Releaser()) : nullptr;
  if (selected.code != CM::LocalSelected || !held || held->der.empty()) return false;
  const CM::X509Cert* cert = held.get();
  pki_alg_t key = CM::Ike2GetSignAlg(cert, 0) & 0xFFFF;
  if (key == KEY_RSA && rule.rsaPss) key = KEY_RSA_PSS;
  if (key != KEY_RSA && key != KEY_RSA_PSS && key != KEY_ECDSA) return false;
  // The first of the peer's hashes (in its order) that the token signs with and an AlgorithmIdentifier names.
  pki_alg_t alg = 0;
  for (size_t at = 0; at + 2 <= peer_hashes.size(); at += 2) {
    const uint32_t digest = ike2_hash_algorithm_digest(uint32_t(peer_hashes[at]) << 8 | peer_hashes[at + 1], false);
    if (digest == 0) continue;
    const pki_alg_t candidate = key | (digest & 0xFF0000);
    const PKI_OID& form = asn_form_ike_signalg(candidate);
    if (form.data == nullptr || form.size == 0 || !CM::Ike2CheckHashAlg(cert, candidate)) continue;
    alg = candidate;
    out.algId.assign(form.data, form.data + form.size);
    break;
  }
  out.method = IKE2_AUTH_METHOD_DIGITAL_SIGNATURE;
  if (alg == 0) {
    // None of the peer's hashes signs here, or it sent none (it knows no RFC 7427): the classic method of the key,
    // RSA PKCS#1 v1.5 with SHA-1, or ECDSA with the hash of its curve (RFC 4754). RSASSA-PSS has no classic method.
    pki_alg_t classic = 0;
    if (key == KEY_RSA) classic = KEY_RSA | HASH_SHA1;
    if (key == KEY_ECDSA) {
      const size_t order = CM::SignatureOrderBytes(cert->spki);
      classic = order == 32   ? KEY_ECDSA | HASH_SHA256
                : order == 48 ? KEY_ECDSA | HASH_SHA384
                : order == 66 ? KEY_ECDSA | HASH_SHA512
                              : 0;
    }
    const PKI_OID& form = asn_form_ike_signalg(classic);
    if (classic == 0 || form.data == nullptr || form.size == 0 || !CM::Ike2CheckHashAlg(cert, classic)) return false;
    out.algId.assign(form.data, form.data + form.size);
    out.method = ike2_classic_signature_method(out.algId.data(), out.algId.size(), false);
    if (out.method == 0) return false;
    alg = classic;
  }
  out.certificates.clear();
  if (rule.sendAlways || !peer_requests.empty()) {
    out.certificates.push_back(bytes_of(cert->der));
    if (rule.sendChain) {
      std::vector<CM::X509Cert*> chain{const_cast<CM::X509Cert*>(cert)};
      cert->AddRef();
      CM::BuildCertChain(CM::CertDatabase::instance(), chain, {},
                         CM::ChainTrustedFirst | CM::ChainOtherAfter | CM::ChainPersonalLast);
      for (size_t i = 1; i < chain.size(); ++i)
        if (!chain[i]->selfSigned) out.certificates.push_back(bytes_of(chain[i]->der));
      CM::ReleaseCerts(chain);
    }
  }
  out.sign = [ref = held, alg](const std::vector<uint8_t>& octets, std::vector<uint8_t>& signature) {
    std::string made;
    if (!CM::Ike2Sign(ref.get(), alg, std::string(octets.begin(), octets.end()), made, false, CM::DefaultLogIdent()))
      return false;
    signature = bytes_of(made);
    return true;
  };
  return true;
}

bool ike2_cert_peer(const Ike2CertRule& rule, const IkeIdentity& peer,
                    const std::vector<std::vector<uint8_t>>& certificates, const std::vector<uint32_t>& digests,
                    Ike2AuthVerifier& verify) {
  CM::PeerIdentity identity;
  if (!ike2_cert_identity(peer, identity)) return false;
  std::vector<CM::X509Cert*> received;
  for (const std::vector<uint8_t>& der : certificates)
    CM::VCertsListAddRawX509(received, der.data(), der.size(), CM::DefaultLogIdent());
  CM::X509Cert* accepted =
      CM::IkeVerifyPeerCertificate(rule.peer, identity, received, rule.crlMode, std::string(), CM::DefaultLogIdent());
  CM::ReleaseCerts(received);
  if (accepted == nullptr) return false;
  const CertRef ref(accepted, Releaser());
  verify = [ref, digests](const std::vector<uint8_t>& octets, const uint8_t* alg_id, size_t alg_id_length,
                          const uint8_t* signature, size_t signature_length) {
    const unsigned char* oid = nullptr;
    size_t oid_length = 0;
    pki_alg_t alg = 0;
    if (alg_id == nullptr || !asn_ike_signalg_parse(alg_id, alg_id_length, oid, oid_length, alg) || alg == 0)
      return false;
    if (std::find(digests.begin(), digests.end(), alg & 0xFF0000) == digests.end()) return false;
    std::string copy(reinterpret_cast<const char*>(signature), signature_length);
    return CM::Ike2Verify(ref.get(), alg, std::string(octets.begin(), octets.end()), copy, false,
                          CM::DefaultLogIdent());
  };
  return true;
}
