#include <pkistore/cert_file.h>

#include <pkistore/pkcs12_file.h>

#include <logsink/message.h>
#include <sslshim/sslshim.h>
#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include <memory>

namespace CM {
namespace {

// Objects are created with one reference, which the record takes; an allocation failure drops what is not yet in.
void addCert(CertFileContents& contents, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<X509Cert, void (*)(const X509Cert*)> object(nullptr, &X509Cert::Release);
  try {
    object.reset(new X509Cert(cert, key));
  } catch (...) {
    CertEngine_FreeCert(cert);
    CertEngine_FreeKey(key);
    throw;
  }
  contents.certs.push_back(object.get());
  object.release();
}

void addCert(CertFileContents& contents, X509* cert, std::unique_ptr<EncryptedKeyRecord> record) {
  std::unique_ptr<X509Cert, void (*)(const X509Cert*)> object(nullptr, &X509Cert::Release);
  try {
    object.reset(new X509Cert(cert, std::move(record)));
  } catch (...) {
    CertEngine_FreeCert(cert);
    throw;
  }
  contents.certs.push_back(object.get());
  object.release();
}

void addCrl(CertFileContents& contents, X509_CRL* crl) {
  std::unique_ptr<X509Crl, void (*)(const X509Crl*)> object(nullptr, &X509Crl::Release);
  try {
    object.reset(new X509Crl(crl, true));
  } catch (...) {
    CertEngine_FreeCrl(crl);
    throw;
  }
  contents.crls.push_back(object.get());
  object.release();
}

// Hands every certificate to the record in order; those not reached are freed when one addition throws.
void addCerts(CertFileContents& contents, std::vector<X509*>& certs) {
  size_t i = 0;
  try {
    for (; i < certs.size(); ++i) {
      addCert(contents, certs[i], nullptr);
    }
  } catch (...) {
    for (++i; i < certs.size(); ++i) {
      CertEngine_FreeCert(certs[i]);
    }
    certs.clear();
    throw;
  }
  certs.clear();
}

// A file past the count is refused whole: building each object costs far more than OpenSSL's decoding, and a part
// of a bag would be no file the user chose.
uint32_t tooMany(CertFileContents& contents) {
  contents.tooMany = true;
  return PKCS12_READ_UNREADABLE;
}

uint32_t parse(CertFileContents& contents, const void* data, size_t len, const char* password, size_t maxObjects) {
  const uint32_t len32 = len > UINT32_MAX ? 0 : static_cast<uint32_t>(len);
  if (len32 == 0) {
    return PKCS12_READ_UNREADABLE;
  }
  X509* cert = CertEngine_CertFromDer(data, len32);
  if (cert == nullptr) {
    cert = CertEngine_ParseCert(data, len32);
  }
  if (cert != nullptr) {
    addCert(contents, cert, nullptr);
    return 0;
  }
  X509_CRL* crl = CertEngine_CrlFromDer(data, len32);
  if (crl == nullptr) {
    crl = CertEngine_ParseCrl(std::string(static_cast<const char*>(data), len));
  }
  if (crl != nullptr) {
    addCrl(contents, crl);
    return 0;
  }
  {
    std::vector<X509*> certs;
    std::vector<X509_CRL*> crls;
    if (CertEngine_ParsePkcs7(data, len32, certs, &crls) == 0) {
      if (certs.size() + crls.size() > maxObjects) {
        for (X509* x : certs) {
          CertEngine_FreeCert(x);
        }
        for (X509_CRL* x : crls) {
          CertEngine_FreeCrl(x);
        }
        return tooMany(contents);
      }
      size_t i = 0;
      try {
        addCerts(contents, certs);
        for (; i < crls.size(); ++i) {
          addCrl(contents, crls[i]);
        }
      } catch (...) {
        for (++i; i < crls.size(); ++i) {
          CertEngine_FreeCrl(crls[i]);
        }
        throw;
      }
      return 0;
    }
  }
  // The readers share one file's derivation work: a file that makes the first fail late must not buy a second round.
  Pkcs12Work work;
  {
    X509* c = nullptr;
    EVP_PKEY* key = nullptr;
    std::vector<X509*> chain;
    const uint32_t plain = CertEngine_ReadPkcs12Plain(data, len, password, &c, &key, chain, &work);
    // OpenSSL has checked a MAC of its own kind already: the other reader would only compute it again.
    if (plain == PKCS12_READ_WRONG_PASSWORD && !CertEngine_Pkcs12HasGostMac(data, len)) {
      return plain;
    }
    if (plain == PKCS12_READ_OK && chain.size() + (c != nullptr ? 1 : 0) > maxObjects) {
      CertEngine_FreeCert(c);
      CertEngine_FreeKey(key);
      for (X509* x : chain) {
        CertEngine_FreeCert(x);
      }
      return tooMany(contents);
    }
    if (plain == PKCS12_READ_OK) {
      try {
        if (c != nullptr) {
          addCert(contents, c, key);
        }
      } catch (...) {
        for (X509* x : chain) {
          CertEngine_FreeCert(x);
        }
        throw;
      }
      addCerts(contents, chain);
      return 0;
    }
  }
  std::vector<KeyedCert> keyed;
  std::vector<X509*> others;
  uint32_t status = CertEngine_ReadPkcs12(data, len, password, &keyed, others, &work);
  if (status != PKCS12_READ_OK) {
    return status;
  }
  if (keyed.size() + others.size() > maxObjects) {
    CertEngine_FreeKeyedCerts(keyed);
    for (X509* x : others) {
      CertEngine_FreeCert(x);
    }
    return tooMany(contents);
  }
  size_t i = 0;
  try {
    for (; i < keyed.size(); ++i) {
      KeyedCert& k = keyed[i];
      if (k.key != nullptr) {
        addCert(contents, k.cert, k.key);
      } else {
        auto record = std::make_unique<EncryptedKeyRecord>();
        record->encryptedKey = std::move(k.encryptedKey);
        record->password = password ? password : "";
        addCert(contents, k.cert, std::move(record));
      }
      k.cert = nullptr;
      k.key = nullptr;
    }
  } catch (...) {
    CertEngine_FreeKeyedCerts(keyed);
    for (X509* x : others) {
      CertEngine_FreeCert(x);
    }
    throw;
  }
  keyed.clear();
  addCerts(contents, others);
  return 0;
}

}  // namespace

uint32_t CertEngine_ParseCertFile(CertFileContents& contents, const void* data, size_t len, const char* password,
                                  size_t maxObjects) {
  contents.status = data == nullptr ? PKCS12_READ_UNREADABLE : parse(contents, data, len, password, maxObjects);
  return contents.status;
}

void CertEngine_ReleaseFileContents(CertFileContents& contents) {
  for (X509Cert* cert : contents.certs) {
    X509Cert::Release(cert);
  }
  contents.certs.clear();
  for (X509Crl* crl : contents.crls) {
    X509Crl::Release(crl);
  }
  contents.crls.clear();
}

TokenQueries ManagerTokenQueries() {
  TokenQueries q;
  q.supportsKeyAlg = [](const PKCS11::TokenInfo& token, pki_alg_t alg) {
    return PKCS11::Manager::Instance().IsTokenSupportMechanism(token, alg, 0);
  };
  q.holdsPublicKey = [](const PKCS11::TokenInfo& token, const std::string& spki) {
    PKCS11::TokenSession session(token, PKCS11::TokenSession::NoLogin, nullptr, nullptr);
    return session.IsValid() && session.ContainPubKeyObject(spki, nullptr);
  };
  return q;
}

void CertEngine_ImportCandidates(const std::vector<PKCS11::TokenInfo>& tokens, const X509Cert& cert,
                                 CertImportOption& option, const TokenQueries& queries) {
  option.info = cert.info;
  option.tokens.clear();
  auto trusted = [&] {
    option.mode = 1;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].flags & PKCS11::TOKEN_TRUSTED) {
        option.tokens.push_back(static_cast<uint32_t>(i));
      }
    }
  };
  if (cert.info.isCA) {
    trusted();
    return;
  }
  option.mode = 2;
  if (cert.privateKey != nullptr || cert.rawKey) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (queries.supportsKeyAlg && queries.supportsKeyAlg(tokens[i], cert.info.keyAlg)) {
        option.tokens.push_back(static_cast<uint32_t>(i));
      }
    }
    return;
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (queries.holdsPublicKey && queries.holdsPublicKey(tokens[i], cert.spki)) {
      option.tokens.push_back(static_cast<uint32_t>(i));
    }
  }
  if (option.tokens.empty()) {
    trusted();
  }
}

uint32_t CertEngine_Start() { return sslshim_init(); }

std::string CertEngineStartFailureText(uint32_t mask) {
  if (mask == 0) {
    return {};
  }
  std::string text = "CM::CertEngine_Init: failed to ";
  static const struct {
    uint32_t bit;
    const char* reason;
  } kReasons[] = {
      {SSLSHIM_FAILED_OBJECTS, "create OpenSSL object(s)"},
      {SSLSHIM_FAILED_DEFAULT_PROVIDER, "load OpenSSL default provider"},
      {SSLSHIM_FAILED_LEGACY_PROVIDER, "load OpenSSL legacy provider"},
      {SSLSHIM_FAILED_GOST_ENGINE, "load OpenSSL GOST engine"},
      {SSLSHIM_FAILED_SSL, "init SSL extensions"},
  };
  for (const auto& r : kReasons) {
    if (mask & r.bit) {
      text += r.reason;
      break;
    }
  }
  return text;
}

void CertEngine_Init() {
  uint32_t mask = CertEngine_Start();
  if (mask != 0) {
    TLogMessage message(7);
    message.text(CertEngineStartFailureText(mask));
  }
}

void CertEngine_Finit() { sslshim_fini(); }

}  // namespace CM
