// The records the certificate controller exchanges with the daemon's certificate module, as the front ends see
// them, with their wire forms (texts as a u32 length and the bytes, numbers little-endian, flags one byte), and the
// modes and results of its commands.
#pragma once

#include <uilogic/export.h>

#include <bridge/command_stream.h>
#include <textutil/textutil.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Kinds of CertInfo::kind.
enum CertKind : uint32_t {
  CertKindOther = 1,
  CertKindTrusted = 2,
  CertKindPersonal = 3,
  CertKindIncome = 4,
  CertKindUnderdone = 5,  // a key pair without certificate, or a certificate object that could not be parsed
  CertKindMalformed = 6,
};

// One certificate as the daemon describes it.
struct CertInfo {
  std::string objectId;  // the token object's identifier; empty for a certificate not on a token
  std::string serial;    // upper-case hexadecimal
  std::string subject;
  std::string issuer;
  PackedTime validFrom = kNoPackedTime;
  PackedTime validTo = kNoPackedTime;
  uint32_t keyAlg = 0;  // pki_alg_t
  uint32_t signAlg = 0;
  bool isCA = false;
  uint32_t version = 0;  // 1 to 3
  uint32_t keyBits = 0;
  uint32_t kind = 0;  // CertKind
};

struct CRLInfo {
  std::string objectId;
  std::string issuer;
  PackedTime thisUpdate = kNoPackedTime;
  PackedTime nextUpdate = kNoPackedTime;
  uint32_t signAlg = 0;
  std::string crlNumber;
  std::string deltaCrlIndicator;
};

struct PresharedKeyInfo {
  std::string name;
};

// The extensions of a certificate as display texts.
struct CertExtentions {
  std::string md5Fingerprint;
  std::string sha1Fingerprint;
  std::string subjectAltName;
  std::string issuerAltName;
  std::string keyUsage;
  std::string authorityKeyId;
  std::string subjectKeyId;
  std::string privateKeyUsagePeriod;
  std::string certificatePolicies;
  std::string policyMappings;
  std::string nameConstraints;
  std::string policyConstraints;
  std::string extendedKeyUsage;
  std::string basicConstraints;
  std::string authorityInfoAccess;
  std::string crlDistributionPoints;
  std::vector<std::pair<std::string, std::string>> otherExtensions;  // name and value
  PackedTime privateKeyValidTo = kNoPackedTime;
  std::string extendedKeyUsageOids;
};

// One item of a parsed file that can be imported.
struct CertImportOption {
  CertInfo info;
  uint32_t mode = 0;             // the proposed CertImportMode
  std::vector<uint32_t> tokens;  // indexes into the parse's token list of the tokens that can take it
};

// A key type a token can make requests with.
struct CertRequestKeyInfo {
  uint32_t keyAlg = 0;             // pki_alg_t
  std::vector<uint32_t> keyBits;   // allowed key lengths
  std::vector<uint32_t> hashAlgs;  // allowed hash algorithms (pki_alg_t)
};

// What a certificate request asks for.
struct CertRequestInfo {
  uint32_t keyAlg = 0;
  uint32_t keyBits = 0;
  uint32_t hashAlg = 0;
  uint32_t privateKeyUsageMonths = 0;
  std::string subject;  // distinguished name text
  std::string ipAddress;
  std::string email;
  std::string dnsName;
  std::string upn;
  std::string extendedKeyUsage;  // empty, or the OID of IPsec IKE or of smart-card logon
  bool exportable = false;
  std::string seed;          // left empty by the configuration tool
  std::string signer;        // distinguished name of the certificate that signs a CMS request
  uint32_t requestForm = 0;  // 1: signed request in CMS form
};

enum CertImportMode : uint32_t { CertImportOther = 0, CertImportTrusted = 1, CertImportPersonal = 2 };

enum CertExportFormat : uint32_t { CertExportDer = 0, CertExportPem = 1, CertExportPkcs7 = 2, CertExportPkcs12 = 3 };

enum ImportCertResult : uint32_t {
  ImportCertOk = 0,
  ImportCertAlreadyExist = 1,
  ImportCertUnsupportedKeyLen = 2,
  ImportCertError = 3,
  ImportCertErrorPrivKey = 4,
  ImportCertErrorPubKey = 5,
  ImportCertErrorLogin = 6,
  ImportCertErrorLoginSO = 7,
  ImportCertErrorOpenTokenSession = 8,
  ImportCertErrorNotPersonal = 9,
  ImportCertErrorNotTrusted = 10,
  // 11 to 18: the certificate's content was refused
  ImportCertErrorUnknownCriticalExtension = 11,
  ImportCertErrorUnknownKeyAlg = 12,
  ImportCertErrorUnknownSignAlg = 13,
  ImportCertErrorInvalidTime = 14,
  ImportCertErrorInvalidValidFrom = 15,
  ImportCertErrorInvalidValidTo = 16,
  ImportCertErrorEmptySubject = 17,
  ImportCertErrorEmptyIssuer = 18,
  ImportCertWarningTrustedNotCA = 19,
};

enum ImportCRLResult : uint32_t { ImportCRLOk = 0, ImportCRLError = 2, ImportCRLErrorLogin = 3 };

enum ExportCertResult : uint32_t {
  ExportCertOk = 1,
  ExportCertNotFound = 2,
  ExportCertError = 3,
  ExportCertUnsupportedFormat = 4,
  ExportCertErrorPrivKey = 5,
  ExportCertErrorLogin = 6,
};

enum ParseCertFileResult : uint32_t {
  ParseCertFileOk = 0,
  ParseCertFileError = 1,
  ParseCertFilePasswordError = 2,
  ParseCertFileReadError = 3,
};

enum MakeCertRequestResult : uint32_t {
  MakeCertRequestOk = 0,
  GenerateKeyPairError = 1,
  MakeCertRequestDigestError = 2,
  MakeCertRequestSignatureError = 3,
  MakeCertRequestError = 4,
  MakeCertRequestErrorLogin = 5,
  SetRandomSeedError = 6,
  MakeCertRequestCmsSettingsError = 7,
  MakeCertRequestCmsNoCertsError = 8,
  MakeCertRequestCmsSignatureError = 9,
  MakeCertRequestCmsFormError = 10,
};

// Readers throw CommandStreamError when the payload ends inside a record.
UILOGIC_API void WriteCertInfo(CommandStreamOut& out, const CertInfo& info);
UILOGIC_API void ReadCertInfo(CommandStreamIn& in, CertInfo& info);
UILOGIC_API void WriteCRLInfo(CommandStreamOut& out, const CRLInfo& info);
UILOGIC_API void ReadCRLInfo(CommandStreamIn& in, CRLInfo& info);
UILOGIC_API void ReadCertExtentions(CommandStreamIn& in, CertExtentions& ext);
UILOGIC_API void ReadCertImportOption(CommandStreamIn& in, CertImportOption& option);
UILOGIC_API void ReadCertRequestKeyInfo(CommandStreamIn& in, CertRequestKeyInfo& info);
UILOGIC_API void WriteCertRequestInfo(CommandStreamOut& out, const CertRequestInfo& info);
