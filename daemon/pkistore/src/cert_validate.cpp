#include <pkistore/cert_validate.h>

#include <pkistore/cert_describe.h>
#include <pkistore/token_sign.h>
#include <pkistore/token_sources.h>

#include "pki_shared.h"

#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <utility>

namespace CM {

namespace {

constexpr uint16_t kMsgKeyUsageMissing = 165;
constexpr uint16_t kMsgKeyUsageIgnored = 166;
constexpr uint8_t kCertSignBit = 0x04;

std::atomic<TokenCryptoSource*> g_certVerifySource{nullptr};

bool trusted(const X509Cert& cert) { return cert.info.state == CertKindTrusted; }

const char* verifyFailureText(TokenVerifyResult result) {
  switch (result) {
    case VerifyDigestError:
      return "Digest error";
    case VerifyBadSignature:
      return "Invalid signature";
    case VerifyNoToken:
      return "No token to verify signature";
    case VerifyNoSession:
      return "Can't open token to verify signature";
    default:
      return "Can't verify signature";
  }
}

// Writes message 165 or 166 for an issuer without keyCertSign; true when the setting lets the chain go on.
bool keyUsageMissing(const X509Cert& issuer, const TLogIdent& ident) {
  std::string issuerText;
  DescribeCert(issuer, issuerText);
  const bool ignore = ZOZIDUV::server.IKE.CERT_IGNORE_KEY_USAGE_BITS.get();
  TLogMessage m(ignore ? kMsgKeyUsageIgnored : kMsgKeyUsageMissing);
  ApplyLogIdent(m, ident);
  m.text("Certificate Signing");
  if (ignore) {
    m.text(ZOZIDUV::server.IKE.CERT_IGNORE_KEY_USAGE_BITS.name);
  }
  m.text(issuerText);
  CertDatabase::instance().PassMessage(m);
  return ignore;
}

struct NameConstraintsFree {
  void operator()(NAME_CONSTRAINTS* nc) const { NAME_CONSTRAINTS_free(nc); }
};

// Whether the certificate names a host among its alternative names.
bool hasDnsName(X509* cert) {
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int k = 0; k < sk_GENERAL_NAME_num(names) && !found; ++k) {
    found = sk_GENERAL_NAME_value(names, k)->type == GEN_DNS;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// The names of the certificates below the CA at position i against its name constraints (RFC 5280 6.1): the subject
// (with any e-mail attribute in it) and every subject alternative name must lie inside a permitted subtree of its
// form, when there is one, and outside every excluded one. A self-issued CA below it (a key rollover) is exempt, the
// end certificate never. An end certificate without a DNS name is also held to the DNS subtrees by a host name in
// its common name, as OpenSSL's own verification does: a peer's host name may be read from there. The constraints
// bind critical or not. What cannot be compared (a name form OpenSSL has no rule for, such as a UPN against a UPN
// subtree), an extension that does not decode and a certificate whose extensions do not are refused: a constraint
// the chain cannot be shown to keep counts as broken. The reason text, or "" when they hold.
std::string nameConstraintsViolation(const std::vector<X509Cert*>& chain, size_t i) {
  const X509Cert& ca = *chain[i];
  const std::string cannot = "Name Constraints of the CA certificate cannot be checked: " + ca.info.subject;
  if (ca.x509 == nullptr) {
    return cannot;
  }
  int critical = -1;
  const std::unique_ptr<NAME_CONSTRAINTS, NameConstraintsFree> nc(
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(ca.x509, NID_name_constraints, &critical, nullptr)));
  if (nc == nullptr) {
    return critical == -1 ? std::string() : cannot;
  }
  int rc = X509_V_OK;
  for (size_t j = 0; j < i && rc == X509_V_OK; ++j) {
    X509* below = chain[j]->x509;
    if (below == nullptr) {
      return cannot;
    }
    // Also makes OpenSSL decode the alternative names that NAME_CONSTRAINTS_check reads.
    const uint32_t flags = X509_get_extension_flags(below);
    if ((flags & EXFLAG_INVALID) != 0) {
      return cannot;
    }
    if (j > 0 && (flags & EXFLAG_SI) != 0) {
      continue;
    }
    rc = NAME_CONSTRAINTS_check(below, nc.get());
    if (rc == X509_V_OK && j == 0 && !hasDnsName(below)) {
      rc = NAME_CONSTRAINTS_check_CN(below, nc.get());
    }
  }
  switch (rc) {
    case X509_V_OK:
      return std::string();
    case X509_V_ERR_PERMITTED_VIOLATION:
      return "Name not permitted by Name Constraints of the CA certificate: " + ca.info.subject;
    case X509_V_ERR_EXCLUDED_VIOLATION:
      return "Name excluded by Name Constraints of the CA certificate: " + ca.info.subject;
    default:
      return cannot;
  }
}

// The name of the digest a certificate is signed over when it is one whose collisions let a CA's signature be moved
// onto a certificate the CA never saw (MD2, MD4, MD5); null for any other.
const char* brokenSignatureDigest(const X509Cert& cert) {
  int digest = NID_undef;
  if (cert.x509 == nullptr || OBJ_find_sigid_algs(X509_get_signature_nid(cert.x509), &digest, nullptr) != 1) {
    return nullptr;
  }
  switch (digest) {
    case NID_md2:
      return "MD2";
    case NID_md4:
      return "MD4";
    case NID_md5:
    case NID_md5_sha1:
      return "MD5";
    default:
      return nullptr;
  }
}

}  // namespace

PackedTime NowPackedUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (now == static_cast<std::time_t>(-1) || gmtime_r(&now, &tm) == nullptr) {
    return kPackedTimeAbsent;
  }
  return PackedTimeNow();
}

bool MatchesCertTrust(const X509Cert& cert, const std::vector<CertSearchPattern>& certTrust) {
  if (certTrust.empty()) {
    return true;
  }
  for (const CertSearchPattern& pattern : certTrust) {
    if (MatchCertPattern(cert, pattern, 0)) {
      return true;
    }
  }
  return false;
}

void ChainBuildErrorText(ChainResult result, const std::vector<X509Cert*>& chain, std::string& text) {
  switch (result) {
    case ChainIssuerMissing:
      text += "Certificates chain is not complete";
      if (!chain.empty() && !chain.back()->extensions.authorityKeyIdText.empty()) {
        text += " (by AuthorityKeyIdentifier: " + chain.back()->extensions.authorityKeyIdText + ")";
      }
      break;
    case ChainLoop:
      text += "Certificates chain has cycle";
      break;
    case ChainUntrustedRoot:
      text += "Certificates chain is not trusted";
      break;
    case ChainTrusted:
    case ChainIssuerMissingTrusted:
      break;
    default:
      text += "Build certs chain error";
      break;
  }
}

void SetCertVerifySource(TokenCryptoSource* source) { g_certVerifySource = source; }

TokenVerifyResult VerifyCertSignature(const X509Cert& cert, const X509Cert& issuer,
                                      const std::vector<PKCS11::TokenInfo>* tokens) {
  if (TokenCryptoSource* source = g_certVerifySource.load()) {
    return TokenVerifyCert(*source, cert, issuer, tokens);
  }
  const TokenVerifyResult onTokens = TokenVerifyCert(DefaultTokenCryptoSource(), cert, issuer, tokens);
  if (onTokens == VerifyOk || onTokens == VerifyBadSignature || tokens != nullptr) {
    return onTokens;
  }
  // No token could answer: OpenSSL checks it in software.
  if (cert.x509 == nullptr || issuer.x509 == nullptr) {
    return VerifyNoSession;
  }
  EVP_PKEY* key = X509_get0_pubkey(issuer.x509);
  if (key == nullptr) {
    return VerifyNoToken;
  }
  const int rc = X509_verify(cert.x509, key);
  return rc == 1 ? VerifyOk : rc == 0 ? VerifyBadSignature : VerifyDigestError;
}

bool ValidateCertChain(const std::vector<X509Cert*>& chain, const std::vector<CertSearchPattern>& certTrust,
                       std::string& text, const TLogIdent& ident, const std::vector<PKCS11::TokenInfo>* tokens) {
  if (chain.empty()) {
    text = "Certificates chain is not complete";
    return false;
  }
  const size_t n = chain.size();
  const bool verifyTrusted = ZOZIDUV::server.IKE.CERT_CHAIN_VERIFY_TRUSTED.get();
  if (verifyTrusted) {
    if (!chain.back()->selfSigned) {
      text = "Selfsigned certificate not present in chain";
      return false;
    }
    if (!trusted(*chain.back())) {
      text = "Selfsigned certificate is not trusted";
      return false;
    }
  }
  const PackedTime now = NowPackedUtc();
  bool trustMatched = trusted(*chain[0]) ? MatchesCertTrust(*chain[0], certTrust) : certTrust.empty();
  for (size_t i = 1; i < n; ++i) {
    const X509Cert& ca = *chain[i];
    if (!ca.extensions.basicConstraints.isCA) {
      text = "Not CA certificate present in chain: " + ca.info.subject;
      return false;
    }
    const int32_t pathLen = ca.extensions.basicConstraints.pathLen;
    if (pathLen >= 0 && static_cast<size_t>(pathLen) + 1 < i) {
      text = "The number of sub-CAs exceeds Path Length Constraint of the CA certificate: " + ca.info.subject;
      return false;
    }
    if (ca.info.notBefore == kPackedTimeAbsent || ca.info.notAfter == kPackedTimeAbsent || ca.info.notBefore > now ||
        now > ca.info.notAfter) {
      text = "Not currently valid certificate(s) present in chain";
      return false;
    }
    if (std::string violation = nameConstraintsViolation(chain, i); !violation.empty()) {
      text = std::move(violation);
      return false;
    }
    if (!trustMatched && trusted(ca)) {
      trustMatched = MatchesCertTrust(ca, certTrust);
    }
  }
  if (!trustMatched) {
    text = "No one of the trusted certificates in chain don't matched to the field 'cert_trust' from LSP rule";
    return false;
  }
  // The links below the first trusted certificate (all of them when trusted ones are verified too), checked from
  // the trusted end down: a key is used only once the link above has vouched for it, so a forged link near the top
  // fails before any key the peer chose is used.
  size_t end = n;
  if (!verifyTrusted) {
    end = 0;
    while (end < n && !trusted(*chain[end])) {
      ++end;
    }
  }
  for (size_t i = end; i-- > 0;) {
    const X509Cert& cert = *chain[i];
    const bool last = i + 1 == n;
    if (last && !cert.selfSigned) {
      continue;
    }
    const X509Cert& issuer = last ? cert : *chain[i + 1];
    if ((issuer.extensions.keyUsageFlags & kCertSignBit) == 0 && !keyUsageMissing(issuer, ident)) {
      text = "Signature cannot be checked. Issuer[" + std::to_string(i) +
             "] does not contain required key usage: Certificate Signing";
      return false;
    }
    if (const char* digest = brokenSignatureDigest(cert)) {
      text = std::string("Signature digest is not secure: ") + digest;
      if (n > 2) {
        text += " (" + std::to_string(i) + ")";
      }
      return false;
    }
    const TokenVerifyResult result = VerifyCertSignature(cert, issuer, tokens);
    if (result != VerifyOk) {
      text = verifyFailureText(result);
      if (n > 2) {
        text += " (" + std::to_string(i) + ")";
      }
      return false;
    }
  }
  return true;
}

uint32_t LocalCertValidity(const X509Cert& cert) {
  const PackedTime now = NowPackedUtc();
  if (cert.info.notBefore > now) {
    return 1;
  }
  if (cert.info.notAfter < now) {
    return 2;
  }
  if (EffectivePrivKeyExpireTime(cert) < now) {
    return 3;
  }
  return 0;
}

bool VerifyCertificate(CertDatabase& db, const X509Cert& cert, uint32_t crlMode, std::string& text) {
  const PackedTime now = NowPackedUtc();
  uint32_t validity = 0;
  if (cert.info.state == CertKindPersonal) {
    validity = LocalCertValidity(cert);
  } else if (cert.info.notBefore > now) {
    validity = 1;
  } else if (cert.info.notAfter < now) {
    validity = 2;
  }
  switch (validity) {
    case 1:
      text = "Certificate will be valid from: " + LocalTimeText(cert.info.notBefore);
      return false;
    case 2:
      text = "Certificate is not valid after: " + LocalTimeText(cert.info.notAfter);
      return false;
    case 3:
      text = "Private key of the certificate is not valid after: " + LocalTimeText(cert.extensions.keyExpiry);
      return false;
    default:
      break;
  }
  std::vector<X509Cert*> chain;
  cert.AddRef();
  chain.push_back(const_cast<X509Cert*>(&cert));
  const ChainResult built = BuildCertChain(db, chain, {}, ChainTrustedFirst | ChainOtherAfter | ChainPersonalLast);
  bool ok = built == ChainTrusted || built == ChainIssuerMissingTrusted;
  if (!ok) {
    ChainBuildErrorText(built, chain, text);
  } else if (!ValidateCertChain(chain, {}, text, DefaultLogIdent())) {
    ok = false;
  } else {
    // An empty CRL token label, as for a logon: a front end waits on this answer, so the logon's shorter download
    // limit applies and no CRL token is searched.
    static const std::string kNoCrlToken;
    ok = CheckChainRevocation(db, chain, crlMode, std::string(), &kNoCrlToken, text, DefaultLogIdent());
  }
  ReleaseCerts(chain);
  return ok;
}

}  // namespace CM
