// Token sources over the token manager: every session is a token session taken from the token's pool.
#include <pkistore/token_sources.h>

#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include <openssl/crypto.h>

namespace CM {

namespace {

using PKCS11::TokenSession;

class ObjectSession : public TokenObjectSession {
public:
  explicit ObjectSession(std::unique_ptr<TokenSession> session) : s_(std::move(session)) {}

  void EnumCertificates(std::vector<TokenCertObject>& out) override {
    std::vector<PKCS11::CertObject> objects;
    s_->EnumCertificates(objects);
    for (const PKCS11::CertObject& object : objects) {
      TokenCertObject cert;
      static_cast<TokenCertRecord&>(cert) = TokenCertRecordOf(object);
      cert.trusted = object.trusted;
      out.push_back(std::move(cert));
    }
  }
  bool ContainPubKeyObject(const std::string& spki) override { return s_->ContainPubKeyObject(spki, nullptr); }
  bool GetRawPubKeyObjectData(pki_alg_t alg, const std::string& id, std::string& out) override {
    return s_->GetRawPubKeyObjectData(alg, id, out);
  }
  void EnumPresharedKeys(std::vector<std::string>& names) override {
    std::vector<PKCS11::PresharedKeyObject> keys;
    s_->EnumPresharedKeys(keys);
    for (const PKCS11::PresharedKeyObject& key : keys) {
      names.push_back(key.id);
    }
  }
  void EnumCRLs(std::vector<TokenCrlRecord>& out) override {
    std::vector<PKCS11::CRLObject> crls;
    s_->EnumCRLs(crls);
    for (const PKCS11::CRLObject& crl : crls) {
      out.push_back(TokenCrlRecordOf(crl));
    }
  }

private:
  std::unique_ptr<TokenSession> s_;
};

class CommandSession : public TokenCommandSession {
public:
  explicit CommandSession(std::unique_ptr<TokenSession> session) : s_(std::move(session)) {}

  bool FindPubKeyObject(const std::string& spki, std::string& id) override {
    return s_->ContainPubKeyObject(spki, &id);
  }
  bool CreateCertObject(const TokenCertObject& object, const std::string& subjectDer, const std::string* pin) override {
    PKCS11::CertObject cert;
    cert.id = object.id;
    cert.value = object.value;
    cert.category = object.category;
    cert.trusted = object.trusted;
    cert.keyAlg = object.keyAlg;
    return s_->CreateCertObject(cert, subjectDer, pin);
  }
  bool CreatePrivKeyObject(pki_alg_t alg, const std::string& id, const std::string& pkcs8, bool exportable) override {
    return s_->CreatePrivKeyObject(alg, id, pkcs8, exportable);
  }
  bool ImportPrivKeyObject(pki_alg_t alg, const std::string& id, const std::string& encryptedKey,
                           const std::string& password, bool exportable) override {
    return s_->ImportPrivKeyObject(alg, id, encryptedKey, password, exportable);
  }
  bool CreatePubKeyObject(const std::string& id, const std::string& spki) override {
    return s_->CreatePubKeyObject(id, spki);
  }
  bool DeletePrivKeyObject(const std::string& id) override { return s_->DeletePrivKeyObject(id); }
  bool DeleteKeyPairObject(const std::string& id) override { return s_->DeleteKeyPairObject(id); }
  bool DeleteCertObject(const std::string& id, const std::string& der, bool& othersLeft) override {
    return s_->DeleteCertObject(id, der, othersLeft);
  }
  bool CreateCRLObject(const std::string& id, const std::string& der) override {
    PKCS11::CRLObject crl;
    crl.id = id;
    crl.value = der;
    return s_->CreateCRLObject(crl);
  }
  bool DeleteCRLObject(const std::string& id) override { return s_->DeleteCRLObject(id); }
  bool CreatePresharedKeyObject(const std::string& name, const std::string& value) override {
    PKCS11::PresharedKeyObject key;
    key.id = name;
    key.value = value;
    const bool created = s_->CreatePresharedKeyObject(key);
    OPENSSL_cleanse(key.value.data(), key.value.size());  // the copy of the secret goes with the record
    return created;
  }
  bool DeletePresharedKeyObject(const std::string& name) override { return s_->DeletePresharedKeyObject(name); }
  bool ExportPrivateKey(pki_alg_t alg, const std::string& id, const std::string& password,
                        std::string& pkcs8) override {
    return s_->ExportPrivateKey(alg, id, password, pkcs8);
  }
  bool SoLoginFailed() const override { return s_->SO_WasLoginError(); }

private:
  std::unique_ptr<TokenSession> s_;
};

class CryptoSession : public TokenCryptoSession {
public:
  explicit CryptoSession(std::unique_ptr<TokenSession> session) : s_(std::move(session)) {}

  bool Sign(const std::string& keyId, pki_alg_t alg, const std::string& data, std::string& signature) override {
    return s_->Sign(alg, keyId, data, signature);
  }
  bool Digest(pki_alg_t hash, const std::string& data, std::string& digest) override {
    return s_->Digest(hash, data, digest);
  }
  bool Verify(pki_alg_t alg, const std::string& spki, const std::string& data, const std::string& signature) override {
    return s_->Verify(alg, spki, data, signature);
  }

private:
  std::unique_ptr<TokenSession> s_;
};

// A valid session of the open type, or null; loginFailed tells a refused login.
std::unique_ptr<TokenSession> OpenSession(const PKCS11::TokenInfo& token, uint32_t openType, const std::string* pin,
                                          bool* loginFailed) {
  if (openType > TokenSession::LogoutThenLogin) {
    openType = TokenSession::Login;
  }
  auto session = std::make_unique<TokenSession>(token, static_cast<TokenSession::OpenType>(openType), pin, nullptr);
  if (!session->IsValid()) {
    if (loginFailed != nullptr) {
      *loginFailed = session->WasLoginError();
    }
    return nullptr;
  }
  return session;
}

}  // namespace

void ManagerObjectSource::EnumTokens(std::vector<PKCS11::TokenInfo>& out) {
  PKCS11::Manager::Instance().EnumTokens(out, nullptr, 0);
}

std::unique_ptr<TokenObjectSession> ManagerObjectSource::Open(const PKCS11::TokenInfo& token) {
  std::unique_ptr<TokenSession> session = OpenSession(token, TokenSession::NoLogin, nullptr, nullptr);
  if (!session) {
    return nullptr;
  }
  return std::make_unique<ObjectSession>(std::move(session));
}

std::unique_ptr<TokenCommandSession> ManagerObjectSource::OpenForCommand(const PKCS11::TokenInfo& token,
                                                                         uint32_t openType, const std::string* pin,
                                                                         bool& loginFailed) {
  loginFailed = false;
  std::unique_ptr<TokenSession> session = OpenSession(token, openType, pin, &loginFailed);
  if (!session) {
    return nullptr;
  }
  return std::make_unique<CommandSession>(std::move(session));
}

void ManagerCryptoSource::EnumTokens(std::vector<PKCS11::TokenInfo>& out, pki_alg_t alg) {
  PKCS11::Manager::Instance().EnumTokens(out, nullptr, alg);
}

bool ManagerCryptoSource::SupportsAlgorithm(const PKCS11::TokenInfo& token, pki_alg_t alg) {
  return PKCS11::Manager::Instance().IsTokenSupportMechanism(token, alg, 0);
}

bool ManagerCryptoSource::SupportsOneStep(const PKCS11::TokenInfo& token, pki_alg_t alg) {
  return PKCS11::Manager::Instance().IsTokenSupportOneStep(token, alg);
}

std::unique_ptr<TokenCryptoSession> ManagerCryptoSource::OpenCrypto(const PKCS11::TokenInfo& token) {
  std::unique_ptr<TokenSession> session = OpenSession(token, TokenSession::NoLogin, nullptr, nullptr);
  if (!session) {
    return nullptr;
  }
  return std::make_unique<CryptoSession>(std::move(session));
}

std::unique_ptr<TokenCryptoSession> ManagerCryptoSource::OpenCryptoLogin(const PKCS11::TokenInfo& token,
                                                                         uint32_t openType, bool* loginFailed) {
  std::unique_ptr<TokenSession> session = OpenSession(token, openType, nullptr, loginFailed);
  if (!session) {
    return nullptr;
  }
  return std::make_unique<CryptoSession>(std::move(session));
}

ManagerObjectSource& DefaultTokenObjectSource() {
  static ManagerObjectSource source;
  return source;
}

ManagerCryptoSource& DefaultTokenCryptoSource() {
  static ManagerCryptoSource source;
  return source;
}

}  // namespace CM
