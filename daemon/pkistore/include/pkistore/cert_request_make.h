// Certificate requests made on tokens: a new key pair is generated on the token, a PKCS#10 request for it signed
// there, optionally wrapped in a CMS envelope signed by a personal certificate. Key pairs generated here are
// remembered in a root-only list until their certificate arrives, so that a new request removes only those.
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_request.h>
#include <pkistore/log_ident.h>

#include <tokenhub/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class BridgeSession;

namespace CM {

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

// One key type a token offers for requests.
struct CertRequestKeyInfo {
  pki_alg_t keyAlg = 0;
  std::vector<uint32_t> keySizes;
  std::vector<uint32_t> digests;  // hash codes that make a named signature with this key
};

// "Internal error" for codes without a name.
PKISTORE_API const char* MakeCertRequestResultName(uint32_t code);

// Reads a "cert-genreq" description; false with the error text on any fault (an XML fault also writes message 370).
PKISTORE_API bool ParseCertGenReq(const std::string& xml, CertRequestInfo& info, std::string& error,
                                  const TLogIdent& ident);
// The request of an XML description on the token it chooses; result receives the request text or the error.
PKISTORE_API bool MakeCertRequest(const std::string& xml, std::string& result, const TLogIdent& ident,
                                  BridgeSession* session);
// signerAllowed, when given, says whether a personal certificate on that token may sign the CMS envelope; the others
// are passed over as if they were not there.
PKISTORE_API uint32_t MakeCertRequestOnToken(
    const PKCS11::TokenInfo& token, const CertRequestInfo& request, std::string& out, const TLogIdent& ident,
    BridgeSession* session, const std::function<bool(const PKCS11::TokenInfo& signerToken)>& signerAllowed = {});
// The tokens of the personal certificates that would be asked to sign the request's CMS envelope now.
PKISTORE_API std::vector<PKCS11::TokenInfo> CmsSignerTokens(const CertRequestInfo& request);
PKISTORE_API void GetCertRequestKeyInfo(const PKCS11::TokenInfo& token, std::vector<CertRequestKeyInfo>& out);

// The list of key pairs this system generated for requests: one line per pair, "<token serial> <hex id>".
// Kept in the variable-data folder, readable and writable by root alone, rewritten whole through a temporary file.
PKISTORE_API std::string GeneratedKeyListPath();
PKISTORE_API std::vector<std::string> GeneratedKeyIds(const PKCS11::TokenInfo& token);
PKISTORE_API bool AddGeneratedKeyId(const PKCS11::TokenInfo& token, const std::string& id);
PKISTORE_API bool RemoveGeneratedKeyId(const PKCS11::TokenInfo& token, const std::string& id);

}  // namespace CM
