// PKCS#10 certification requests: built from a description with their extensions made as structures, given the
// token's public key and signature, and encoded.
#pragma once

#include <pkistore/export.h>

#include <derkit/pki_alg.h>

#include <cstdint>
#include <ctime>
#include <string>

#include <openssl/x509.h>

namespace CM {

struct CertRequestInfo {
  pki_alg_t keyAlg = 0;
  uint32_t keyBits = 0;
  pki_alg_t hashAlg = 0;
  int32_t keyValidityMonths = 0;  // 0 or less: no privateKeyUsagePeriod
  std::string subject;            // printable distinguished name
  std::string ipAddress;          // address text (raw bytes when read back from a request)
  std::string email;
  std::string dnsName;
  std::string upn;
  std::string extKeyUsage;  // names or dotted OIDs separated by commas
  bool exportable = false;  // the new private key may leave the token
  std::string seed;         // for the token's random generator; empty: none
  std::string signer;       // the personal certificate that signs a CMS envelope; empty: the CMS_SIGN_CERT setting
  uint32_t outFormat = 0;   // 0 PKCS#10 text, 1 CMS envelope
};

// The key validity is capped at this many months.
constexpr int32_t kMaxKeyValidityMonths = 1200;

// now advanced by months in the calendar, normalised in UTC (months capped at 1200).
PKISTORE_API time_t CertEngine_AddMonths(time_t now, int32_t months);

// A request of version 1 with the subject, keyUsage (critical), extendedKeyUsage, subjectAltName and
// privateKeyUsagePeriod; null when any part is refused.
PKISTORE_API X509_REQ* CertEngine_NewRequest(const CertRequestInfo& info);
PKISTORE_API bool CertEngine_SetRequestKey(X509_REQ* req, const void* spki, uint32_t len);
PKISTORE_API bool CertEngine_RequestTbs(X509_REQ* req, std::string& out);
PKISTORE_API bool CertEngine_SetAlgorithmId(X509_ALGOR* alg, pki_alg_t code);
PKISTORE_API bool CertEngine_SetRequestSignature(X509_REQ* req, pki_alg_t alg, const void* sig, uint32_t len);
PKISTORE_API bool CertEngine_RequestPem(const X509_REQ* req, std::string& out);
PKISTORE_API bool CertEngine_RequestDer(const X509_REQ* req, std::string& out);

// A request from armoured or bare base64 text, else from DER; null when neither reads.
PKISTORE_API X509_REQ* CertEngine_ParseRequest(const void* data, size_t len);
// Fills the description from the request (alternative names as the last entry of each kind, the IP address as raw
// bytes, extended key usages appended as dotted OIDs); spki, when given, receives the SubjectPublicKeyInfo DER.
PKISTORE_API bool CertEngine_ReadRequest(const X509_REQ* req, CertRequestInfo& info, std::string* spki);

// Algorithm codes of a name (derkit's names, a dotted OID, a short name of the OID map or a name OpenSSL knows);
// 0 when unknown. A derkit name is returned as it is, whatever kind of algorithm it names.
PKISTORE_API pki_alg_t CertEngine_HashAlgFromText(const std::string& text);
PKISTORE_API pki_alg_t CertEngine_KeyAlgFromText(const std::string& text);

// What a signed request says of its signer.
struct SignedRequestSigner {
  std::string issuer;
  std::string serial;
  X509* certificate = nullptr;  // owned: free with CertEngine_FreeCert
  pki_alg_t digestAlg = 0;
  pki_alg_t signAlg = 0;
  std::string signature;
};

// A PKCS#7 signedData holding the request DER, the signer's certificate and one signer info with the given
// signature over the request, as "NEW CERTIFICATE REQUEST" armour; out is untouched on failure.
PKISTORE_API bool CertEngine_SignedRequestEnvelope(X509* signer, pki_alg_t keyAlg, pki_alg_t hashAlg,
                                                   const std::string& requestDer, const std::string& signature,
                                                   std::string& out);
// 0 when a PKCS#7 was read (the request it holds fills info and spki), 1 when the text is none.
PKISTORE_API uint32_t CertEngine_ReadSignedRequest(const void* data, size_t len, CertRequestInfo& info,
                                                   std::string* spki, SignedRequestSigner* signer);

}  // namespace CM
