// CRL downloads from distribution points, the process-wide cache of downloaded CRLs, and storing a downloaded CRL
// on a token.
#pragma once

#include <pkistore/export.h>

#include <pkistore/crl_check.h>

#include <cstdint>
#include <string>
#include <vector>

namespace CM {

// Bodies above this end the transfer as a failure.
constexpr size_t kMaxCrlDownload = size_t(64) << 20;

// One URL over http, https, ldap or ldaps (redirects limited to the same); false on a transfer error, an oversized
// body or any other scheme. contentType is set only when the server declared one.
PKISTORE_API bool DownloadCrl(const char* url, std::string& out, std::string& contentType, uint32_t timeoutSeconds);

// The whole first value of certificateRevocationList (with or without ";binary", raw or base64 after ":: ") in
// the text form libcurl gives an LDAP search result; false when there is none.
PKISTORE_API bool ExtractLdapCrl(const std::string& text, std::string& out);

// The distribution point completed from the default server when it names no host.
PKISTORE_API std::string CompleteCdpUrl(const std::string& cdp, const std::string& server, bool* completed);

// Tries the certificate's distribution points in order, all within one timeout; a point that failed within the last
// timeout, or one beyond the downloads allowed at once, counts as no data without a wait. Messages 156 and 157 pass
// the hook before they are written.
PKISTORE_API X509Crl* FetchCrlFromCdps(const X509Cert& cert, const X509Cert& issuer, const std::string& server,
                                       X509Crl* kept, uint32_t timeoutSeconds, const TLogIdent& ident,
                                       const CertMessageHook& hook = {});

PKISTORE_API X509Crl* CacheFind(const X509Cert& cert, const std::string& server);
PKISTORE_API void CachePut(X509Crl* replaced, X509Crl* fresh);
PKISTORE_API bool CacheRemove(const PKCS11::TokenInfo& token, const CRLInfo& info);
// Whether a downloaded CRL of the cache has this description.
PKISTORE_API bool CacheContains(const PKCS11::TokenInfo& token, const CRLInfo& info);
// The downloaded CRLs, each with a reference for the caller.
PKISTORE_API std::vector<X509Crl*> CacheCopy();
// Also forgets the points that failed lately.
PKISTORE_API void CacheClear();
PKISTORE_API size_t CacheSize();
// The IKE settings' change hook: a switch of CRL processing marks every cached CRL for refresh, off empties it.
PKISTORE_API void OnIkeSettingsChanged(bool before);

// 0 stored, 1 already there, 2 nothing stored, 3 login failed.
PKISTORE_API uint32_t StoreCrlOnToken(CertDatabase& db, const PKCS11::TokenInfo& token, const X509Crl& crl);

// Points the revocation checks' sources at this cache, these downloads and the tokens of the database; the
// downloads' messages pass the database's message hook.
PKISTORE_API void InstallCrlDownloads(CertDatabase& db);

}  // namespace CM
