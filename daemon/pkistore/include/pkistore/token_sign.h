// Signatures made and checked on tokens: one-step mechanisms first, else an explicit digest (wrapped in a
// DigestInfo for plain RSA); verification tries software tokens before removable and hardware ones, and goes to
// OpenSSL for a token without a one-step mechanism of an algorithm OpenSSL checks. A signature OpenSSL or a token
// refuses stays refused whatever the other tokens say, and tokens of users' session modules are never asked.
#pragma once

#include <pkistore/export.h>

#include <pkistore/crl_check.h>

#include <memory>
#include <string>
#include <vector>

namespace CM {

// One session on a token for public-key operations.
class TokenCryptoSession {
public:
  virtual ~TokenCryptoSession() = default;
  virtual bool Sign(const std::string& keyId, pki_alg_t alg, const std::string& data, std::string& signature) = 0;
  virtual bool Digest(pki_alg_t hash, const std::string& data, std::string& digest) = 0;
  // spki: the signer's SubjectPublicKeyInfo DER.
  virtual bool Verify(pki_alg_t alg, const std::string& spki, const std::string& data,
                      const std::string& signature) = 0;
};

// The tokens that can do public-key operations.
class TokenCryptoSource {
public:
  virtual ~TokenCryptoSource() = default;
  // The present tokens whose mechanisms serve the algorithm.
  virtual void EnumTokens(std::vector<PKCS11::TokenInfo>& out, pki_alg_t alg) = 0;
  virtual bool SupportsAlgorithm(const PKCS11::TokenInfo& token, pki_alg_t alg) = 0;
  // Whether the token hashes and checks the hash-and-key code in one mechanism; without it, codes OpenSSL checks are
  // checked there instead of on the token.
  virtual bool SupportsOneStep(const PKCS11::TokenInfo& /*token*/, pki_alg_t /*alg*/) { return true; }
  // A session without login, or null.
  virtual std::unique_ptr<TokenCryptoSession> OpenCrypto(const PKCS11::TokenInfo& token) = 0;
};

enum TokenSignResult : uint32_t { SignDigestFailed = 0, SignFailed = 1, SignOk = 2 };

// The DER DigestInfo of a digest for the hash part of alg; empty when the hash has no OID.
PKISTORE_API std::string DigestInfo(pki_alg_t alg, const std::string& digest);

PKISTORE_API uint32_t TokenSign(TokenCryptoSession& session, const std::string& keyId, pki_alg_t alg,
                                const std::string& data, std::string& signature);
// tokens: null to try every token that serves the algorithm; tokens of users' session modules are left out either way.
PKISTORE_API TokenVerifyResult TokenVerify(TokenCryptoSource& source, pki_alg_t alg, const std::string& spki,
                                           const std::string& data, const std::string& signature,
                                           const std::vector<PKCS11::TokenInfo>* tokens);
PKISTORE_API TokenVerifyResult TokenVerifyCrl(TokenCryptoSource& source, const X509Crl& crl, const X509Cert& issuer);
PKISTORE_API TokenVerifyResult TokenVerifyCert(TokenCryptoSource& source, const X509Cert& cert, const X509Cert& issuer,
                                               const std::vector<PKCS11::TokenInfo>* tokens);

}  // namespace CM
