// The token sources the database, the token commands and the token signatures use by default: the tokens of the
// token manager, reached through its token sessions.
#pragma once

#include <pkistore/export.h>

#include <pkistore/cert_database.h>
#include <pkistore/token_sign.h>

namespace CM {

class PKISTORE_API ManagerObjectSource : public TokenObjectSource {
public:
  void EnumTokens(std::vector<PKCS11::TokenInfo>& out) override;
  std::unique_ptr<TokenObjectSession> Open(const PKCS11::TokenInfo& token) override;
  std::unique_ptr<TokenCommandSession> OpenForCommand(const PKCS11::TokenInfo& token, uint32_t openType,
                                                      const std::string* pin, bool& loginFailed) override;
};

class PKISTORE_API ManagerCryptoSource : public TokenCryptoSource {
public:
  void EnumTokens(std::vector<PKCS11::TokenInfo>& out, pki_alg_t alg) override;
  bool SupportsAlgorithm(const PKCS11::TokenInfo& token, pki_alg_t alg) override;
  bool SupportsOneStep(const PKCS11::TokenInfo& token, pki_alg_t alg) override;
  std::unique_ptr<TokenCryptoSession> OpenCrypto(const PKCS11::TokenInfo& token) override;
  // A session of the open type (1: the user logged in, asking for the PIN when needed), for signing with the
  // token's keys; null when it cannot be opened, loginFailed then telling a refused login.
  std::unique_ptr<TokenCryptoSession> OpenCryptoLogin(const PKCS11::TokenInfo& token, uint32_t openType,
                                                      bool* loginFailed);
};

// Process-wide objects; they hold no state of their own.
PKISTORE_API ManagerObjectSource& DefaultTokenObjectSource();
PKISTORE_API ManagerCryptoSource& DefaultTokenCryptoSource();

}  // namespace CM
