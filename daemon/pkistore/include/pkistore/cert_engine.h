// The certificate engine: certificates, CRLs and PKCS#7 bags through OpenSSL, read into the records that the
// certificate manager keeps, and written back as DER, PEM and PKCS#7. No state and no locks: any thread may call.
#pragma once

#include <pkistore/export.h>

#include <derkit/pki_alg.h>

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace CM {

// UTC time packed so that later times are larger: year << 40 | month(0-11) << 32 | day << 24 | hour << 16 |
// minute << 8 | second. All ones means absent or unreadable.
using PackedTime = uint64_t;
constexpr PackedTime kPackedTimeAbsent = ~PackedTime{0};

struct CertInfo {
  std::string label;
  std::string serial;
  std::string subject;
  std::string issuer;
  PackedTime notBefore = kPackedTimeAbsent;
  PackedTime notAfter = kPackedTimeAbsent;
  pki_alg_t keyAlg = 0;
  pki_alg_t signAlg = 0;
  bool isCA = false;
  uint32_t version = 0;
  uint32_t keyBits = 0;
  uint32_t state = 0;
};

struct CRLInfo {
  std::string label;
  std::string issuer;
  PackedTime thisUpdate = kPackedTimeAbsent;
  PackedTime nextUpdate = kPackedTimeAbsent;
  pki_alg_t signAlg = 0;
  std::string crlNumber;
  std::string deltaCrlNumber;
};

// What a CRL covers, as far as it limits what the CRL can answer for a certificate.
struct CrlScope {
  bool delta = false;             // a delta-CRL indicator: only the changes since a base CRL
  std::string criticalUnhandled;  // the first critical CRL or entry extension of no known meaning
  bool idpUnreadable = false;     // an issuing distribution point that is repeated or does not decode
  bool onlyUserCerts = false;
  bool onlyCaCerts = false;
  bool onlyAttributeCerts = false;
  bool onlySomeReasons = false;
  bool indirect = false;
  // The point the issuing distribution point names: a CRL of one partition of the issuer's certificates. Only the
  // URIs of a full name can be compared with a certificate's points; a name relative to the issuer, or a full name
  // of other kinds only, leaves the URIs empty.
  bool pointNamed = false;
  std::vector<std::string> pointUrls;
  // A next update given in a form we do not read: taken for "none", the CRL would never be outdated.
  bool nextUpdateUnreadable = false;
};

struct RevokedEntry {
  std::string serial;
  std::string note;
  PackedTime revocationDate = kPackedTimeAbsent;
  int32_t reason = -1;
};

// The alternative subject names that the key exchange matches identities against: the last entry of each kind.
struct AltSubject {
  std::string ipAddress;  // raw 4 or 16 bytes
  std::string dnsName;
  std::string email;
  std::string upn;  // UTF-8
};

struct OtherExtension {
  std::string name;
  std::string value;
};

// Extended key usage bits of CertExtentions::ekuFlags.
constexpr uint32_t EKU_IPSEC_IKE = 1;
constexpr uint32_t EKU_SMARTCARD_LOGON = 2;

// Everything the extensions of a certificate say, as flags and display texts.
struct CertExtentions : AltSubject {
  std::string md5Fingerprint;
  std::string sha1Fingerprint;
  std::vector<std::string> spareList;
  std::vector<std::string> crlUrls;
  uint16_t keyUsageFlags = 0;  // low byte: first KeyUsage octet; high byte: 1 for decipherOnly
  // The certificate carries the keyUsage extension; without it the key's use is not restricted (RFC 5280).
  bool hasKeyUsage = false;
  struct {
    bool isCA = false;
    int32_t pathLen = -1;
  } basicConstraints;
  uint32_t ekuFlags = 0;
  std::string subjectAltNameText;
  std::string issuerAltNameText;
  std::string keyUsageText;
  std::string authorityKeyIdText;
  std::string authorityKeyIdHex;
  std::string subjectKeyIdHex;
  std::string privateKeyUsagePeriodText;
  std::string policiesText;
  std::string policyMappingsText;
  std::string nameConstraintsText;
  std::string policyConstraintsText;
  std::string extKeyUsageNames;
  std::string extKeyUsageOids;
  std::string basicConstraintsText;
  std::string authorityInfoAccessText;
  std::string crlDistributionPointsText;
  std::vector<OtherExtension> otherExtensions;
  std::string firstCriticalOther;
  PackedTime keyExpiry = kPackedTimeAbsent;
  PackedTime privateKeyNotBefore = kPackedTimeAbsent;
  PackedTime privateKeyNotAfter = kPackedTimeAbsent;
};

// Results of the export operations.
enum ExportCertResult : uint32_t { EXPORT_CERT_WRITTEN = 1, EXPORT_CERT_FAILED = 3 };

// Modes of CertEngine_OidText.
enum OidTextMode : int { OID_TEXT_NAME = 0, OID_TEXT_NAME_AND_NUMBER = 1, OID_TEXT_NUMBER = 2 };

// An ASN1_TIME (UTCTime or GeneralizedTime ending in Z) packed; absent for anything else.
PKISTORE_API PackedTime CertEngine_DecodeTime(const ASN1_TIME* t);

// Parsing: each result is owned by the caller (free with the matching CertEngine_Free*), or null.
PKISTORE_API X509* CertEngine_CertFromDer(const void* der, uint32_t len);
PKISTORE_API X509_CRL* CertEngine_CrlFromDer(const void* der, uint32_t len);
PKISTORE_API X509* CertEngine_ParseCert(const void* data, uint32_t len);
PKISTORE_API X509* CertEngine_ParseCert(const std::string& data);
PKISTORE_API X509_CRL* CertEngine_ParseCrl(const std::string& text);
// 0 read (also a bag of another kind, from which nothing is taken), 1 not a PKCS#7 in DER or PEM. The bag's
// certificates are appended last first; CRLs likewise when crls is given.
PKISTORE_API uint32_t CertEngine_ParsePkcs7(const void* data, uint32_t len, std::vector<X509*>& certs,
                                            std::vector<X509_CRL*>* crls);
PKISTORE_API bool CertEngine_UnwrapPem(const char* text, size_t len, std::string& out, std::string& label);
PKISTORE_API bool CertEngine_DecodeBase64(const char* text, size_t len, std::string& out);

PKISTORE_API void CertEngine_FreeCert(X509* cert);
PKISTORE_API void CertEngine_FreeCrl(X509_CRL* crl);
PKISTORE_API void CertEngine_FreeRequest(X509_REQ* req);
PKISTORE_API void CertEngine_FreeKey(EVP_PKEY* key);

// Records: fill the engine's members (label and state are the database's).
PKISTORE_API bool CertEngine_ReadCertInfo(const X509* cert, CertInfo& info);
PKISTORE_API bool CertEngine_ReadCrlInfo(const X509_CRL* crl, CRLInfo& info);
PKISTORE_API bool CertEngine_ReadRevoked(const X509_CRL* crl, std::vector<RevokedEntry>& out);
PKISTORE_API bool CertEngine_ReadCrlScope(const X509_CRL* crl, CrlScope& scope);

// DER pieces: each replaces out; false when OpenSSL cannot produce it.
PKISTORE_API bool CertEngine_CertDer(const X509* cert, std::string& out);
PKISTORE_API bool CertEngine_CertTbs(X509* cert, std::string& out);
PKISTORE_API bool CertEngine_CertSignature(const X509* cert, std::string& out);
PKISTORE_API bool CertEngine_CrlDer(const X509_CRL* crl, std::string& out);
PKISTORE_API bool CertEngine_CrlTbs(X509_CRL* crl, std::string& out);
PKISTORE_API bool CertEngine_CrlSignature(const X509_CRL* crl, std::string& out);
PKISTORE_API bool CertEngine_CertSubjectDer(const X509* cert, std::string& out);
PKISTORE_API bool CertEngine_CertSpki(const X509* cert, std::string& spki, std::string& spkiSha1);
PKISTORE_API bool CertEngine_KeyToPkcs8(const EVP_PKEY* key, std::string& out);

// Dotted OIDs of the certificate's key and signature algorithms (appended; nothing when absent).
PKISTORE_API void CertEngine_CertKeyAlgOid(const X509* cert, std::string& out);
PKISTORE_API void CertEngine_CertSignAlgOid(const X509* cert, std::string& out);

PKISTORE_API pki_alg_t CertEngine_AlgOfAlgorithmId(const X509_ALGOR* alg);
PKISTORE_API uint32_t CertEngine_KeyBits(pki_alg_t alg, const void* spki, uint32_t len);

// Exports replace out.
PKISTORE_API uint32_t CertEngine_ExportDer(const X509* cert, std::string& out);
PKISTORE_API uint32_t CertEngine_ExportPem(const X509* cert, std::string& out);
PKISTORE_API uint32_t CertEngine_ExportPkcs7(const std::vector<X509*>& certs, std::string& out);

PKISTORE_API bool CertEngine_Md5(const void* data, size_t len, unsigned char out[16]);
PKISTORE_API bool CertEngine_Sha1(const void* data, size_t len, unsigned char out[20]);
// Appends the upper-case hex SHA-1 of bytes, pairs separated by separator unless it is NUL.
PKISTORE_API bool CertEngine_Sha1Hex(const std::string& bytes, std::string& text, char separator);

PKISTORE_API bool CertEngine_IntegerText(const ASN1_INTEGER* value, std::string& text);
PKISTORE_API void CertEngine_NameText(const X509_NAME* name, std::string& text, std::string* cn);
PKISTORE_API bool CertEngine_OidText(const ASN1_OBJECT* oid, std::string& text, int mode);

// Fills ext from the certificate's extensions, in certificate order; texts are appended.
PKISTORE_API void CertEngine_ReadExtensions(const X509* cert, CertExtentions& ext);
PKISTORE_API void CertEngine_GeneralNameText(const GENERAL_NAME* name, std::string& text);
PKISTORE_API void CertEngine_SubtreesText(const STACK_OF(GENERAL_SUBTREE) * subtrees, std::string& text);
PKISTORE_API void CertEngine_OidListText(const STACK_OF(ASN1_OBJECT) * oids, std::string& text, int mode);

}  // namespace CM
