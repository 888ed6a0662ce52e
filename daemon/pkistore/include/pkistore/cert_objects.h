// The reference-counted certificate and CRL objects of the certificate manager, built from token objects or from
// parsed data, and the checks the database, the IKE selection and the expiry monitor run on certificates.
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_engine.h>

#include <tokenhub/token_session.h>
#include <tokenhub/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

class TLogMessage;

namespace CM {

// A key imported from a file that OpenSSL could not hold: the key as the file held it and the file's password;
// the token unwraps it when the certificate is stored.
struct EncryptedKeyRecord {
  std::string encryptedKey;
  std::string password;
};

// The fields of a certificate object on a token that the constructor reads.
struct TokenCertRecord {
  std::string id;     // CKA_ID
  std::string value;  // CKA_VALUE: the certificate's DER
  uint32_t category = 0;
  pki_alg_t keyAlg = 0;                      // for a key pair without certificate
  PackedTime keyExpiry = kPackedTimeAbsent;  // the private key's end date on the token
};

// The category the token manager gives a private key whose identifier matches no certificate.
constexpr uint32_t kKeyPairCategory = 333;

// The fields of a CRL data object on a token.
struct TokenCrlRecord {
  std::string id;
  std::string value;  // the CRL's DER
};

// The records of the objects a token session lists.
PKISTORE_API TokenCertRecord TokenCertRecordOf(const PKCS11::CertObject& object);
PKISTORE_API TokenCrlRecord TokenCrlRecordOf(const PKCS11::CRLObject& object);

struct PKISTORE_API X509Cert {
  // From a token object: a certificate, a key pair without certificate (category 333), or a value that is not
  // X.509 (an object of unknown format).
  X509Cert(const PKCS11::TokenInfo& tokenInfo, const TokenCertRecord& object);
  // From a parsed certificate, with an optional key; the object takes both over.
  X509Cert(X509* cert, EVP_PKEY* key);
  // From a parsed certificate with a key OpenSSL cannot hold; the object takes both over.
  X509Cert(X509* cert, std::unique_ptr<EncryptedKeyRecord> keyRecord);
  X509Cert(const X509Cert&) = delete;
  X509Cert& operator=(const X509Cert&) = delete;

  void AddRef() const;
  // Drops one reference; the last one destroys the object. Null is ignored.
  static void Release(const X509Cert* cert);
  uint32_t RefCount() const;

  mutable std::mutex lock;
  mutable uint32_t refCount = 1;
  X509* x509 = nullptr;  // none for a key pair without certificate and for an object of unknown format
  EVP_PKEY* privateKey = nullptr;
  std::unique_ptr<EncryptedKeyRecord> rawKey;
  PKCS11::TokenInfo token;
  CertInfo info;
  std::string der;
  std::string spki;
  std::string spkiSha1;
  std::string subjectDer;
  CertExtentions extensions;
  bool selfSigned = false;

private:
  ~X509Cert();
  void FillFromX509();
};

struct PKISTORE_API X509Crl {
  // From a token object; the source is the token's label and the loaded-at time now.
  X509Crl(const PKCS11::TokenInfo& tokenInfo, const TokenCrlRecord& object);
  // From a parsed CRL, which the object takes over.
  X509Crl(X509_CRL* parsed, bool keepDer);
  X509Crl(const X509Crl&) = delete;
  X509Crl& operator=(const X509Crl&) = delete;

  void AddRef() const;
  static void Release(const X509Crl* crl);
  uint32_t RefCount() const;

  mutable std::mutex lock;
  mutable uint32_t refCount = 1;
  X509_CRL* crl = nullptr;
  PKCS11::TokenInfo token;
  CRLInfo info;
  std::string der;
  std::string rawData;                // a downloaded CRL as received
  std::vector<RevokedEntry> revoked;  // sorted by serial text
  CrlScope scope;
  std::string source;
  int64_t loadedAt = 0;
  std::atomic<bool> refresh{false};  // tested and cleared in one exchange

private:
  ~X509Crl();
  void Fill();
};

// Results of CheckCertContent (the import results of the token object commands share these numbers).
enum ImportCertResult : uint32_t {
  ImportCertOk = 0,
  ImportCertErrorUnknownCriticalExtension = 11,
  ImportCertErrorUnknownKeyAlg = 12,
  ImportCertErrorUnknownSignAlg = 13,
  ImportCertErrorInvalidTime = 14,
  ImportCertErrorInvalidValidFrom = 15,
  ImportCertErrorInvalidValidTo = 16,
  ImportCertErrorEmptySubject = 17,
  ImportCertErrorEmptyIssuer = 18,
};

// Sees each log message of a check before it is written (it may read it, or consume it).
using CertMessageHook = std::function<void(TLogMessage&)>;

// Whether the certificate may enter the database; each refusal but the empty names writes one message, as does an
// unknown critical extension that the setting CERT_IMPORT_WITH_UNKNOWN_CRITICAL lets through.
PKISTORE_API ImportCertResult CheckCertContent(const X509Cert& cert, const CertMessageHook& hook = {});

// A certificate search pattern of the policy (the entries of its local, remote and trusted certificate lists).
struct CertSearchPattern {
  pki_alg_t keyAlg = 0;  // 0: any
  std::string serial{};
  std::string md5{};
  std::string sha1{};
  std::string subject{};
  bool subjectExact = false;
  std::string issuer{};
  bool issuerExact = false;
};

PKISTORE_API bool MatchCertPattern(const X509Cert& cert, const CertSearchPattern& pattern, pki_alg_t requiredAlg);

// The end of the private key's validity: the token's date, the Private Key Usage Period's end, for GOST keys the
// start of validity plus the months of the PRIVKEY settings, else the certificate's end of validity.
PKISTORE_API PackedTime EffectivePrivKeyExpireTime(const X509Cert& cert);
// The month addition of the GOST rule alone: from plus months (at most 1200), normalised in UTC.
PKISTORE_API PackedTime PackedTimeAddMonths(PackedTime from, uint32_t months);

}  // namespace CM
