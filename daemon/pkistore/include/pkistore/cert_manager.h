// The certificate manager as the daemon sees it: start and stop, certificate handles and their accessors,
// preshared keys, certificate files, and the X.509 and PKCS#7 forms the IKE engine sends.
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_database.h>
#include <pkistore/cert_objects.h>
#include <pkistore/log_ident.h>

#include <cstdint>
#include <string>
#include <vector>

namespace CM {

// Registers the token handlers, hooks the IKE settings, points the revocation checks at the download cache and
// starts the expiry monitor. CM::Init does this and registers the bridge listener too.
PKISTORE_API void DatabaseInit();
// A full synchronous reload.
PKISTORE_API void Reload();
// Stops the monitor, removes the handlers and the settings hook, stops the database, empties the download cache.
PKISTORE_API void DatabaseFinit();

// The database side (DatabaseInit) and the certificate command listener of bridge module 8.
PKISTORE_API void Init();
// The listener goes first, then the database side.
PKISTORE_API void Finit();
// Whether the listener is registered (between Init and Finit).
PKISTORE_API bool ListenerRunning();

// Drops the caller's reference; the last one destroys the certificate.
PKISTORE_API void VCertHandleClose(const X509Cert* cert);
// The references stay valid while the caller holds the handle.
PKISTORE_API const CertInfo& GetCertInfo(const X509Cert* cert);
PKISTORE_API const PKCS11::TokenInfo& GetCertToken(const X509Cert* cert);
PKISTORE_API const AltSubject& GetCertAltSubject(const X509Cert* cert);
PKISTORE_API pki_alg_t GetCertKeyAlg(const X509Cert* cert);
// Seconds since 1970; -1 when absent.
PKISTORE_API int64_t GetCertExpireTime(const X509Cert* cert);
// The private key's end of use: its usage period when earlier than the certificate's end, else that end.
PKISTORE_API int64_t GetCertPrivKeyExpireTime(const X509Cert* cert);
// The DER (message 174 tells what is sent); false for a null handle.
PKISTORE_API bool VCertHandleToRawX509(const X509Cert* cert, std::string& out, const TLogIdent& ident);
// A PKCS#7 bag of the first count handles (message 175 for each); count is capped at the list's length.
PKISTORE_API bool VCertsListToRawPKCS7(const std::vector<const X509Cert*>& list, uint32_t count, std::string& out,
                                       const TLogIdent& ident);
// A PKCS#7 bag of every personal certificate.
PKISTORE_API bool LocalCertsExportToRawPKCS7(std::string& out, const TLogIdent& ident);

PKISTORE_API bool IsValidPresharedKey(const std::string& name, const TLogIdent* ident);
// The secret read from the first token of that name that opens (with the user logged in) and gives it.
PKISTORE_API bool GetPresharedKeyByName(const char* name, std::string& value);

// The name of an import result ("ImportCertOk" ...); "ImportCertErrorUnknown" for others.
PKISTORE_API const char* ImportCertResultName(uint32_t result);
// Stores every certificate of a certificate file: authorities as trusted on the first trusted token, the others on
// the first token holding their key. On false a reason is appended to *error; certificates stored before a failure
// stay stored.
PKISTORE_API bool ImportCertsFromFile(const std::string& content, const std::string& password, std::string* error,
                                      CertDatabase& db = CertDatabase::instance());

}  // namespace CM
