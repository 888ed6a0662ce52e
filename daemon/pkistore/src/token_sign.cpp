#include <pkistore/token_sign.h>

#include <pkistore/soft_verify.h>

#include <derkit/pki_alg.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace CM {

namespace {

constexpr pki_alg_t kHashPart = 0xFFFF0000u;
constexpr pki_alg_t kKeyPart = 0xFF00FFFFu;
constexpr pki_alg_t kPlainRsa = 1;
constexpr uint32_t kSoftwareOnly = PKCS11::TOKEN_REMOVABLE | PKCS11::TOKEN_HW_SLOT;

// A module of a user's session answers as its user's front end wants: it never vouches for a signature.
bool userModule(const PKCS11::TokenInfo& token) { return (token.flags & PKCS11::TOKEN_USER_MODULE) != 0; }

}  // namespace

std::string DigestInfo(pki_alg_t alg, const std::string& digest) {
  const PKI_OID& oid = PKI_HASH_ALG_TO_OID(alg & kHashPart);
  if (oid.data == nullptr || oid.size == 0) return std::string();
  std::string info = digest;
  asn_add_alg_to_digest(info, alg & kHashPart);
  return info;
}

uint32_t TokenSign(TokenCryptoSession& session, const std::string& keyId, pki_alg_t alg, const std::string& data,
                   std::string& signature) {
  if (session.Sign(keyId, alg, data, signature)) return SignOk;
  // Hashing public data needs no token: only the signature does.
  std::string digest;
  if (!SoftwareDigest(alg, data, digest) && !session.Digest(alg & kHashPart, data, digest)) return SignDigestFailed;
  if ((alg & kKeyPart) == kPlainRsa) {
    digest = DigestInfo(alg, digest);
    if (digest.empty()) return SignFailed;
  }
  return session.Sign(keyId, alg & kKeyPart, digest, signature) ? SignOk : SignFailed;
}

TokenVerifyResult TokenVerify(TokenCryptoSource& source, pki_alg_t alg, const std::string& spki,
                              const std::string& data, const std::string& signature,
                              const std::vector<PKCS11::TokenInfo>* tokens) {
  // What OpenSSL finds invalid no token may declare valid.
  const SoftVerifyResult soft = SoftwareVerify(alg, spki, data, signature);
  if (soft == SoftVerifyResult::BadSignature) return VerifyBadSignature;
  std::vector<PKCS11::TokenInfo> present;
  if (tokens == nullptr) {
    source.EnumTokens(present, alg);
    std::erase_if(present, userModule);
    if (present.empty()) return VerifyNoToken;
    tokens = &present;
  }
  TokenVerifyResult result = VerifyNoSession;
  // Software tokens first, then removable and hardware ones.
  for (bool softwarePass : {true, false}) {
    for (const PKCS11::TokenInfo& token : *tokens) {
      if (userModule(token)) continue;
      if (((token.flags & kSoftwareOnly) == 0) != softwarePass) continue;
      if (tokens != &present && !source.SupportsAlgorithm(token, alg)) continue;
      const bool oneStep = source.SupportsOneStep(token, alg);
      if (!oneStep && soft == SoftVerifyResult::Ok) return VerifyOk;
      std::unique_ptr<TokenCryptoSession> session = source.OpenCrypto(token);
      if (!session) continue;
      if (oneStep && session->Verify(alg, spki, data, signature)) return VerifyOk;
      std::string digest;
      if (!session->Digest(alg & kHashPart, data, digest)) {
        result = result == VerifyBadSignature ? VerifyBadSignature : VerifyDigestError;
        continue;
      }
      if ((alg & kKeyPart) == kPlainRsa) digest = DigestInfo(alg, digest);
      if (session->Verify(alg & kKeyPart, spki, digest, signature)) return VerifyOk;
      // A token that checked the signature and refused it is not overruled by another one's yes. Once OpenSSL found
      // the signature valid, a refusal only tells that this token cannot check it.
      if (soft != SoftVerifyResult::Ok) return VerifyBadSignature;
      result = VerifyBadSignature;
    }
  }
  return result;
}

namespace {

// The algorithm outside the signed part chooses how the signature is checked; it must be the one inside, which the
// signer vouched for (RFC 5280 4.1.1.2 and 5.1.1.2), as OpenSSL's own verification requires.
bool signedAlgorithmMatches(const X509* cert) {
  const X509_ALGOR* outer = nullptr;
  X509_get0_signature(nullptr, &outer, cert);
  return outer != nullptr && X509_ALGOR_cmp(X509_get0_tbs_sigalg(cert), outer) == 0;
}

// The same for a CRL, from its signed part's DER (TBSCertList: an optional version, then the algorithm).
bool signedAlgorithmMatches(const X509_CRL* crl, const std::string& tbs) {
  const X509_ALGOR* outer = nullptr;
  X509_CRL_get0_signature(crl, nullptr, &outer);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(tbs.data());
  const unsigned char* const end = p + tbs.size();
  long length = 0;
  int tag = 0, cls = 0;
  if (outer == nullptr || (ASN1_get_object(&p, &length, &tag, &cls, long(tbs.size())) & 0x80) != 0 ||
      tag != V_ASN1_SEQUENCE || length > end - p) {
    ERR_clear_error();
    return false;
  }
  const unsigned char* field = p;
  if (ASN1_get_object(&p, &length, &tag, &cls, end - field) & 0x80) {
    ERR_clear_error();
    return false;
  }
  if (tag == V_ASN1_INTEGER && cls == V_ASN1_UNIVERSAL && length <= end - p) {
    field = p + length;  // the version
  }
  X509_ALGOR* inner = d2i_X509_ALGOR(nullptr, &field, end - field);
  const bool same = inner != nullptr && X509_ALGOR_cmp(inner, outer) == 0;
  X509_ALGOR_free(inner);
  ERR_clear_error();
  return same;
}

}  // namespace

TokenVerifyResult TokenVerifyCrl(TokenCryptoSource& source, const X509Crl& crl, const X509Cert& issuer) {
  std::string tbs, signature;
  if (crl.crl == nullptr || !CertEngine_CrlTbs(crl.crl, tbs) || !CertEngine_CrlSignature(crl.crl, signature)) {
    return VerifyDigestError;
  }
  if (!signedAlgorithmMatches(crl.crl, tbs)) {
    return VerifyBadSignature;
  }
  return TokenVerify(source, crl.info.signAlg, issuer.spki, tbs, signature, nullptr);
}

TokenVerifyResult TokenVerifyCert(TokenCryptoSource& source, const X509Cert& cert, const X509Cert& issuer,
                                  const std::vector<PKCS11::TokenInfo>* tokens) {
  std::string tbs, signature;
  if (cert.x509 == nullptr || !CertEngine_CertTbs(cert.x509, tbs) || !CertEngine_CertSignature(cert.x509, signature)) {
    return VerifyDigestError;
  }
  if (!signedAlgorithmMatches(cert.x509)) {
    return VerifyBadSignature;
  }
  return TokenVerify(source, cert.info.signAlg, issuer.spki, tbs, signature, tokens);
}

}  // namespace CM
