// The token object commands: imports, creations, deletions and exports of single objects on a token. Every change
// ends with a synchronous reload of the affected part of the database.
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_database.h>

#include <cstdint>
#include <string>

struct TLogIdent;

namespace CM {

enum ImportCertCommandResult : uint32_t {
  ImportCertAlreadyExist = 1,
  ImportCertError = 3,
  ImportCertErrorPrivKey = 4,
  ImportCertErrorPubKey = 5,
  ImportCertErrorLogin = 6,
  ImportCertErrorLoginSO = 7,
  ImportCertErrorOpenTokenSession = 8,
  ImportCertErrorNotPersonal = 9,
  ImportCertErrorNotTrusted = 10,
  ImportCertWarningTrustedNotCA = 19,
};

enum CertImportMode : uint32_t { CertImportTrusted = 1, CertImportPersonal = 2 };

enum ImportCRLResult : uint32_t { ImportCrlOk = 0, ImportCrlError = 2, ImportCrlErrorLogin = 3 };

enum CertExportFormat : uint32_t { ExportDer = 0, ExportPem = 1, ExportPkcs7 = 2, ExportPkcs12 = 3 };

enum ExportCertCommandResult : uint32_t {
  ExportCertOk = 1,
  ExportCertNotFound = 2,
  ExportCertError = 3,
  ExportCertUnsupportedFormat = 4,
  ExportCertErrorPrivKey = 5,
  ExportCertErrorLogin = 6,
};

// 8 bytes, least significant first: the low 16 bits of a process-wide counter | seconds since 1970 × 65536. The
// counter starts at a random value, so a quick restart does not repeat the identifiers of the same second.
PKISTORE_API std::string NewObjectId();

PKISTORE_API uint32_t ImportCertificate(CertDatabase& db, const PKCS11::TokenInfo& token, const X509Cert& cert,
                                        uint32_t mode, bool exportable, const std::string* pin);
PKISTORE_API uint32_t ImportCrl(CertDatabase& db, const PKCS11::TokenInfo& token, const X509Crl& crl);
PKISTORE_API bool CreatePresharedKey(CertDatabase& db, const PKCS11::TokenInfo& token, const std::string& name,
                                     const std::string& value);
PKISTORE_API void DeletePresharedKey(CertDatabase& db, const PKCS11::TokenInfo& token, const std::string& name);
PKISTORE_API void DeleteCertificate(CertDatabase& db, const PKCS11::TokenInfo& token, const CertInfo& info,
                                    const TLogIdent& ident, const std::string& initiator);
PKISTORE_API void DeleteCrl(CertDatabase& db, const PKCS11::TokenInfo& token, const CRLInfo& info);
PKISTORE_API uint32_t ExportCertificate(CertDatabase& db, const PKCS11::TokenInfo& token, const CertInfo& info,
                                        uint32_t format, const std::string& password, bool withChain,
                                        bool withPrivateKey, std::string& out);

}  // namespace CM
