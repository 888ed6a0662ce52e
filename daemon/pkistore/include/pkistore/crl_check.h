// Revocation checks of certificate chains against CRLs from the download cache, the tokens or a download now.
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_database.h>
#include <pkistore/log_ident.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace CM {

enum CrlProcMode : uint32_t { CRL_DISABLE = 0, CRL_ENABLE = 1, CRL_ENABLE_SOFT = 2 };

enum TokenVerifyResult : uint32_t {
  VerifyDigestError = 0,
  VerifyBadSignature = 1,
  VerifyOk = 2,
  VerifyNoToken = 3,
  VerifyNoSession = 4,
};

PKISTORE_API const char* TokenVerifyResultText(uint32_t result);

class TokenCryptoSource;

// The tokens that verify CRL signatures; null (the default): the token manager's tokens, and OpenSSL in software
// when none of them gives an answer. The source outlives its use.
PKISTORE_API void SetCrlVerifySource(TokenCryptoSource* source);

// The CRL's signature checked with the issuer's public key.
PKISTORE_API TokenVerifyResult VerifyCrlSignature(const X509Crl& crl, const X509Cert& issuer);

// Where downloaded CRLs come from and are kept; empty members do nothing.
struct CrlSources {
  // A cached CRL for one of the certificate's distribution points, with a reference, or null.
  std::function<X509Crl*(const X509Cert& cert, const std::string& defaultServer)> cacheFind;
  // Replaces `old` (may be null) with `fresh` in the cache.
  std::function<void(X509Crl* old, X509Crl* fresh)> cachePut;
  // A new CRL from the certificate's distribution points with a reference for the caller, `kept` itself without
  // one when the server still serves it unchanged, or null.
  std::function<X509Crl*(const X509Cert& cert, const X509Cert& issuer, const std::string& defaultServer, X509Crl* kept,
                         uint32_t timeoutSeconds, const TLogIdent& ident)>
      fetch;
  std::function<void(const PKCS11::TokenInfo& token, const X509Crl& crl)> storeOnToken;
};

// The process-wide sources the checks use.
PKISTORE_API CrlSources& CrlSourcesInstance();

PKISTORE_API const char* RevocationReasonName(int32_t reason);

// Outdated when its refresh flag was set (and is now cleared) or its next update is not later than now.
PKISTORE_API bool IsCrlOutdated(X509Crl& crl);

// Empty when the CRL can answer whether the certificate is revoked; otherwise why not (a delta CRL, a critical
// extension of no known meaning, or an issuing distribution point that leaves the certificate out). A CRL that
// cannot answer is never taken for one that clears the certificate.
PKISTORE_API std::string CrlUnusableFor(const X509Crl& crl, const X509Cert& cert);

// True when the certificate's serial is not on the CRL; writes message 158 or 159.
PKISTORE_API bool LookupRevokedEntry(const X509Crl& crl, const X509Cert& cert, const TLogIdent& ident);

// The newest CRL of the certificate's issuer on the tokens whose signature verifies, with a reference, or null;
// report receives why each CRL was passed over.
PKISTORE_API X509Crl* FindStoredCrl(CertDatabase& db, const X509Cert& cert, const X509Cert& issuer,
                                    std::string& report);

PKISTORE_API bool CheckCertRevocation(CertDatabase& db, const X509Cert& cert, const X509Cert& issuer, uint32_t mode,
                                      const std::string& defaultServer, const PKCS11::TokenInfo* crlToken,
                                      uint32_t timeoutSeconds, const TLogIdent& ident);

// True when no certificate of the chain (element 0 the certificate, each next the issuer of the one before, the
// last its own issuer) is revoked under the mode.
PKISTORE_API bool CheckChainRevocation(CertDatabase& db, const std::vector<X509Cert*>& chain, uint32_t mode,
                                       const std::string& defaultServer, const std::string* crlTokenLabel,
                                       std::string& reason, const TLogIdent& ident);

}  // namespace CM
