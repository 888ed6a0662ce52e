// Validation of certificate chains that BuildCertChain made: trust anchor, CA properties and path lengths of the
// issuers, their validity, the rule's trusted-certificate entries, the issuers' right to sign certificates and every
// signature.
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_chain.h>
#include <pkistore/cert_objects.h>
#include <pkistore/crl_check.h>
#include <pkistore/log_ident.h>

#include <tokenhub/types.h>

#include <string>
#include <vector>

namespace CM {

// The current UTC time packed; all ones when the clock cannot be converted.
PKISTORE_API PackedTime NowPackedUtc();

// True for an empty list, else when some entry matches the certificate (with no default algorithm).
PKISTORE_API bool MatchesCertTrust(const X509Cert& cert, const std::vector<CertSearchPattern>& certTrust);

// Appends the text of a BuildCertChain result (nothing for the complete ones).
PKISTORE_API void ChainBuildErrorText(ChainResult result, const std::vector<X509Cert*>& chain, std::string& text);

// The tokens that verify certificate signatures; null (the default): the token manager's tokens, and OpenSSL in
// software when none of them gives an answer. The source outlives its use.
PKISTORE_API void SetCertVerifySource(TokenCryptoSource* source);

// The certificate's signature checked with the issuer's key; tokens: null for every token that serves it.
PKISTORE_API TokenVerifyResult VerifyCertSignature(const X509Cert& cert, const X509Cert& issuer,
                                                   const std::vector<PKCS11::TokenInfo>* tokens);

// The chain (end certificate first, each further one the issuer of the one before) checked; on failure the reason
// is in text. The end certificate's own validity is the caller's test. Messages 165 and 166 go out for issuers
// without keyCertSign.
PKISTORE_API bool ValidateCertChain(const std::vector<X509Cert*>& chain,
                                    const std::vector<CertSearchPattern>& certTrust, std::string& text,
                                    const TLogIdent& ident, const std::vector<PKCS11::TokenInfo>* tokens = nullptr);

// A personal certificate's usability: 0 usable, 1 not yet valid, 2 expired, 3 private key expired.
PKISTORE_API uint32_t LocalCertValidity(const X509Cert& cert);

// One certificate: valid now, its chain built from the database and validated, and not revoked under the mode.
PKISTORE_API bool VerifyCertificate(CertDatabase& db, const X509Cert& cert, uint32_t crlMode, std::string& text);

}  // namespace CM
