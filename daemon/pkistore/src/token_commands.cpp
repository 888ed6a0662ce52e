/*
 * Carries out the commands that import, create, delete and export certificates, keys and CRLs on a
 * token. A command that changes a token opens a session through the database's source, works on
 * the objects, passes a log message and asks the database to reload, with the session closed
 * before the reload. Certificate import undoes its earlier steps when a later one fails, so that
 * no half-written key pair is meant to stay behind. Export reads from the database and opens a
 * session only when the private key is wanted.
 */
#include <pkistore/token_commands.h>

#include <pkistore/cert_chain.h>
#include <pkistore/cert_describe.h>
#include <pkistore/log_ident.h>
#include <pkistore/pkcs12_file.h>

#include <logsink/message.h>
#include <secret/secret_string.h>

#include <openssl/crypto.h>

#include <sys/random.h>

#include <ctime>
#include <mutex>

namespace CM {

namespace {

constexpr uint16_t kMsgCertImported = 190;
constexpr uint16_t kMsgPersonalImported = 191;
constexpr uint16_t kMsgTrustedImported = 192;
constexpr uint16_t kMsgPresharedKeyDeleted = 193;
constexpr uint16_t kMsgPresharedKeyImported = 194;
constexpr uint16_t kMsgCrlDeleted = 195;
constexpr uint16_t kMsgCrlImported = 196;

// Holds the reference that FindCertByInfo hands out and gives it back on every return path.
struct CertRef {
  X509Cert* cert;
  ~CertRef() { X509Cert::Release(cert); }
};

// `what` is shown as it is: a text the client chose (a key's name) comes escaped (elog::caller_text).
void writeMessage(CertDatabase& db, uint16_t id, const std::string& what, const PKCS11::TokenInfo& token) {
  std::string tokenText;
  TLogMessage m(id);
  m.text(what).text(DescribeToken(token, tokenText));
  db.PassMessage(m);
}

// Returns null both when the database has no source and when the source opens no session.
// loginFailed is reset first, so a missing source is never reported as a login failure.
std::unique_ptr<TokenCommandSession> open(CertDatabase& db, const PKCS11::TokenInfo& token, uint32_t openType,
                                          const std::string* pin, bool& loginFailed) {
  loginFailed = false;
  TokenObjectSource* source = db.Source();
  return source != nullptr ? source->OpenForCommand(token, openType, pin, loginFailed) : nullptr;
}

}  // namespace

// Builds an 8-byte id from the low 16 bits of a counter and, above them, the time in seconds.
// Within one second 65536 ids can be made before the counter part repeats.
std::string NewObjectId() {
  static std::mutex lock;
  // The random start makes it unlikely that a process restarted within the same second repeats an
  // id; the clock is the fallback when getrandom fails.
  static uint64_t counter = [] {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed = static_cast<uint64_t>(std::time(nullptr));
    }
    return seed;
  }();
  uint64_t value;
  {
    std::lock_guard<std::mutex> g(lock);
    ++counter;
    value = (counter & 0xFFFF) | static_cast<uint64_t>(std::time(nullptr)) << 16;
  }
  std::string id(8, '\0');
  for (size_t i = 0; i < 8; ++i) {
    // Lowest byte first: counter 0x1234 and time 0x65000000 give the bytes 34 12 00 00 00 65 00
    // 00.
    id[i] = static_cast<char>(value >> (8 * i));
  }
  return id;
}

// Imports by mode: personal with its key pair, trusted, or, for every other mode value, as a plain
// certificate. Duplicates and content problems are turned away before a session is opened, so
// those refusals leave the token untouched.
uint32_t ImportCertificate(CertDatabase& db, const PKCS11::TokenInfo& token, const X509Cert& cert, uint32_t mode,
                           bool exportable, const std::string* pin) {
  if (X509Cert* existing = db.FindCertByInfo(token, cert.info)) {
    // Only the existence matters here, but the lookup returned a reference that must be given
    // back.
    X509Cert::Release(existing);
    return ImportCertAlreadyExist;
  }
  if (uint32_t check = CheckCertContent(cert, db.MessageHook())) {
    return check;
  }
  TokenCertObject object;
  object.value = cert.der;
  object.keyAlg = 0;
  object.keyExpiry = kPackedTimeAbsent;
  bool loginFailed = false;
  uint16_t message;
  uint32_t result = ImportCertOk;
  std::unique_ptr<TokenCommandSession> session;
  if (mode == CertImportPersonal) {
    object.category = 1;
    session = open(db, token, 1, pin, loginFailed);
    if (!session) {
      return loginFailed ? ImportCertErrorLogin : ImportCertErrorOpenTokenSession;
    }
    // Without key material in the input, the certificate counts as personal only if the token
    // already holds its public key. The lookup supplies object.id, which ties the new certificate
    // to that key pair.
    if (cert.privateKey == nullptr && !cert.rawKey) {
      if (!session->FindPubKeyObject(cert.spki, object.id)) {
        return ImportCertErrorNotPersonal;
      }
      // Nothing is rolled back on failure: the key pair was on the token before this call and must
      // stay.
      if (!session->CreateCertObject(object, cert.subjectDer, pin)) {
        return ImportCertError;
      }
    } else {
      // Private key, public key and certificate share this one id; DeleteCertificate later relies
      // on it to find the key pair.
      object.id = NewObjectId();
      bool keyCreated = false;
      if (cert.privateKey != nullptr) {
        secret::SecretString pkcs8;
        if (!CertEngine_KeyToPkcs8(cert.privateKey, pkcs8.str()) ||
            !session->CreatePrivKeyObject(cert.info.keyAlg, object.id, pkcs8, exportable)) {
          return ImportCertErrorPrivKey;
        }
        keyCreated = true;
      }
      if (cert.rawKey) {
        if (!session->ImportPrivKeyObject(cert.info.keyAlg, object.id, cert.rawKey->encryptedKey, cert.rawKey->password,
                                          exportable)) {
          // Only a private key created by the step above is removed; if there was none, there is
          // nothing of this call to undo.
          if (keyCreated) {
            session->DeletePrivKeyObject(object.id);
          }
          return ImportCertErrorPrivKey;
        }
      }
      if (!session->CreatePubKeyObject(object.id, cert.spki)) {
        session->DeletePrivKeyObject(object.id);
        return ImportCertErrorPubKey;
      }
      if (!session->CreateCertObject(object, cert.subjectDer, pin)) {
        // Both halves of the key pair exist by now, so both have to go when the certificate cannot
        // be stored.
        session->DeleteKeyPairObject(object.id);
        return ImportCertError;
      }
    }
    message = kMsgPersonalImported;
  } else if (mode == CertImportTrusted) {
    // A certificate that is not a CA may still be stored as trusted, but under category 3, and
    // success is then reported as a warning.
    object.category = cert.info.isCA ? 2 : 3;
    object.trusted = true;
    session = open(db, token, 0, pin, loginFailed);
    if (!session) {
      return loginFailed ? ImportCertErrorLogin : ImportCertErrorOpenTokenSession;
    }
    object.id = NewObjectId();
    if (!session->CreateCertObject(object, cert.subjectDer, pin)) {
      // The session tells a failed SO login apart from other causes. Otherwise the code depends on
      // the certificate: a refused non-CA is reported as not trusted.
      if (session->SoLoginFailed()) {
        return ImportCertErrorLoginSO;
      }
      return cert.info.isCA ? ImportCertError : ImportCertErrorNotTrusted;
    }
    message = kMsgTrustedImported;
    result = cert.info.isCA ? uint32_t(ImportCertOk) : uint32_t(ImportCertWarningTrustedNotCA);
  } else {
    object.category = 3;
    session = open(db, token, 0, pin, loginFailed);
    if (!session) {
      return loginFailed ? ImportCertErrorLogin : ImportCertErrorOpenTokenSession;
    }
    object.id = NewObjectId();
    if (!session->CreateCertObject(object, cert.subjectDer, pin)) {
      return ImportCertError;
    }
    message = kMsgCertImported;
  }
  session.reset();
  std::string description;
  writeMessage(db, message, DescribeCert(cert, description), token);
  db.ReloadCertificates();
  return result;
}

uint32_t ImportCrl(CertDatabase& db, const PKCS11::TokenInfo& token, const X509Crl& crl) {
  // The CRL is tried with open type 0 first, and with type 1 only if the session opened but the
  // object could not be created. A session that fails to open ends the import at once, and only
  // the first round reports a login failure separately.
  for (uint32_t openType : {0u, 1u}) {
    bool loginFailed = false;
    std::unique_ptr<TokenCommandSession> session = open(db, token, openType, nullptr, loginFailed);
    if (!session) {
      if (openType == 0) {
        return loginFailed ? ImportCrlErrorLogin : ImportCrlError;
      }
      return ImportCrlError;
    }
    if (session->CreateCRLObject(NewObjectId(), crl.der)) {
      std::string description;
      DescribeCrlObject(crl, description);
      writeMessage(db, kMsgCrlImported, description, token);
      session.reset();
      db.ReloadCrls();
      return ImportCrlOk;
    }
  }
  return ImportCrlError;
}

bool CreatePresharedKey(CertDatabase& db, const PKCS11::TokenInfo& token, const std::string& name,
                        const std::string& value) {
  // Names stay unique among the tokens that matter to this one; a key on a user's own session token does not stop
  // the administrator's of that name on a system token.
  if (db.PresharedKeyNameTaken(name, token)) {
    return false;
  }
  bool loginFailed = false;
  std::unique_ptr<TokenCommandSession> session = open(db, token, 1, nullptr, loginFailed);
  if (!session || !session->CreatePresharedKeyObject(name, value)) {
    return false;
  }
  writeMessage(db, kMsgPresharedKeyImported, elog::caller_text(name), token);
  session.reset();
  db.ReloadPresharedKeys();
  return true;
}

// When no session opens, the call returns without a message or a reload.
void DeletePresharedKey(CertDatabase& db, const PKCS11::TokenInfo& token, const std::string& name) {
  bool loginFailed = false;
  std::unique_ptr<TokenCommandSession> session = open(db, token, 1, nullptr, loginFailed);
  if (!session) {
    return;
  }
  session->DeletePresharedKeyObject(name);
  writeMessage(db, kMsgPresharedKeyDeleted, elog::caller_text(name), token);
  session.reset();
  db.ReloadPresharedKeys();
}

void DeleteCrl(CertDatabase& db, const PKCS11::TokenInfo& token, const CRLInfo& info) {
  bool loginFailed = false;
  std::unique_ptr<TokenCommandSession> session = open(db, token, 1, nullptr, loginFailed);
  if (!session) {
    return;
  }
  session->DeleteCRLObject(info.label);
  std::string description;
  writeMessage(db, kMsgCrlDeleted, DescribeCrlInfo(info, description), token);
  session.reset();
  db.ReloadCrls();
}

void DeleteCertificate(CertDatabase& db, const PKCS11::TokenInfo& token, const CertInfo& info, const TLogIdent& ident,
                       const std::string& initiator) {
  // Looked up before the deletion, because the log message below still describes the certificate
  // after it has left the token.
  CertRef found{db.FindCertByInfo(token, info)};
  bool loginFailed = false;
  std::unique_ptr<TokenCommandSession> session = open(db, token, 1, nullptr, loginFailed);
  if (session) {
    // A certificate renewed for the same key carries the key's id too: only the certificate found goes, and the key
    // pair with the last certificate of that id. A key pair without certificate has no DER and goes alone.
    bool deleted = false;
    bool keyPairDeleted = false;
    if (found.cert != nullptr) {
      const std::string& id = found.cert->info.label;
      bool othersLeft = false;
      deleted = session->DeleteCertObject(id, found.cert->der, othersLeft);
      // The key pair is touched only after the certificate was really deleted and no other
      // certificate shares the id; if either fails, keyPairDeleted stays false and the message
      // says so.
      keyPairDeleted = deleted && !othersLeft && session->DeleteKeyPairObject(id);
    }
    TLogMessage m(0);
    if (deleted) {
      BuildCertDeleted(m, ident, found.cert, info, token, keyPairDeleted, initiator);
    } else {
      BuildCertNotDeleted(m, ident, found.cert, info, token, initiator);
    }
    db.PassMessage(m);
    session.reset();
  }
  // Runs even when no session could be opened, unlike in the other delete commands.
  db.ReloadCertificates();
}

uint32_t ExportCertificate(CertDatabase& db, const PKCS11::TokenInfo& token, const CertInfo& info, uint32_t format,
                           const std::string& password, bool withChain, bool withPrivateKey, std::string& out) {
  CertRef found{db.FindCertByInfo(token, info)};
  if (found.cert == nullptr) {
    return ExportCertNotFound;
  }
  X509Cert& cert = *found.cert;
  if (cert.x509 == nullptr) {
    return ExportCertError;
  }
  // DER and PEM carry just the one certificate: password, withChain and withPrivateKey have no
  // effect on them.
  if (format == ExportDer) {
    return CertEngine_ExportDer(cert.x509, out) == 1 ? ExportCertOk : ExportCertError;
  }
  if (format == ExportPem) {
    return CertEngine_ExportPem(cert.x509, out) == 1 ? ExportCertOk : ExportCertError;
  }
  if (format != ExportPkcs7 && format != ExportPkcs12) {
    return ExportCertUnsupportedFormat;
  }
  secret::SecretString pkcs8;  // the key in the clear for a moment: overwritten on every way out
  // A key is fetched for PKCS#12 only; a PKCS#7 export ignores withPrivateKey.
  if (format == ExportPkcs12 && withPrivateKey) {
    // Under an empty password the file would hold the key in effect in the clear: it never leaves the token.
    if (password.empty()) {
      return ExportCertError;
    }
    bool loginFailed = false;
    std::unique_ptr<TokenCommandSession> session = open(db, token, 1, nullptr, loginFailed);
    if (!session) {
      return loginFailed ? ExportCertErrorLogin : ExportCertError;
    }
    if (!session->ExportPrivateKey(cert.info.keyAlg, cert.info.label, password, pkcs8.str())) {
      return ExportCertErrorPrivKey;
    }
  }
  std::vector<X509Cert*> chain{&cert};
  // ReleaseCerts below drops one reference for each chain entry, and found drops its own, so the
  // leaf needs a second one.
  cert.AddRef();
  if (withChain) {
    // The result is not examined: an incomplete chain does not stop the export, and the
    // certificates gathered so far are written.
    BuildCertChain(db, chain, {}, ChainTrustedFirst | ChainOtherAfter | ChainPersonalLast);
  }
  // These pointers are borrowed from the chain entries, so the chain may be released only after
  // the file has been built.
  std::vector<X509*> certs;
  for (X509Cert* c : chain) {
    if (c->x509 != nullptr) {
      certs.push_back(c->x509);
    }
  }
  uint32_t result;
  if (format == ExportPkcs7) {
    result = CertEngine_ExportPkcs7(certs, out) == 1 ? ExportCertOk : ExportCertError;
  } else {
    const uint32_t written = CertEngine_ExportPkcs12(certs, pkcs8, password.c_str(), out);
    // Writing without a key counts as success, since pkcs8 stays empty when no private key was
    // asked for.
    result = written == PKCS12_EXPORT_WITH_KEY || written == PKCS12_EXPORT_WITHOUT_KEY ? ExportCertOk
             : written == PKCS12_EXPORT_BAD_KEY                                        ? ExportCertErrorPrivKey
                                                                                       : ExportCertError;
  }
  ReleaseCerts(chain);
  return result;
}

}  // namespace CM
