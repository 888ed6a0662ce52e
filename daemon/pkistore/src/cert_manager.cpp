/*
 * Starts and stops the certificate service and gives the rest of the program plain functions over
 * its database: reading certificate fields, exporting DER or PKCS#7, looking up preshared keys and
 * importing a file's certificates onto tokens. Init brings the database up before the command
 * listener, and Finit takes them down in reverse. The export and key functions work on the single
 * CertDatabase instance, while the file import takes its database as an argument. Both the key
 * lookup and the import pass over tokens served by a user's own module.
 */
#include <pkistore/cert_manager.h>

#include <pkistore/cert_database.h>
#include <pkistore/cert_describe.h>
#include <pkistore/cert_file.h>
#include <pkistore/cert_listener.h>
#include <pkistore/cert_monitor.h>
#include <pkistore/crl_download.h>
#include <pkistore/token_commands.h>

#include "pki_shared.h"

#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <textutil/textutil.h>
#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace CM {

namespace {

// The position of our hook in the IKE group's change callbacks, so that stop removes only ours.
size_t g_ikeHook = SIZE_MAX;

// Held wherever g_listener is created, reset or tested, so ListenerRunning never sees a half-made
// change.
std::mutex g_listenerLock;
std::unique_ptr<CertListener> g_listener;

// Indexed by the numeric import result, so the order here must follow the result codes; a new code
// needs its name at the same position.
const char* const kImportNames[] = {
    "ImportCertOk",
    "ImportCertAlreadyExist",
    "ImportCertUnsupportedKeyLen",
    "ImportCertError",
    "ImportCertErrorPrivKey",
    "ImportCertErrorPubKey",
    "ImportCertErrorLogin",
    "ImportCertErrorLoginSO",
    "ImportCertErrorOpenTokenSession",
    "ImportCertErrorNotPersonal",
    "ImportCertErrorNotTrusted",
    "ImportCertErrorUnknownCriticalExtension",
    "ImportCertErrorUnknownKeyAlg",
    "ImportCertErrorUnknownSignAlg",
    "ImportCertErrorInvalidTime",
    "ImportCertErrorInvalidValidFrom",
    "ImportCertErrorInvalidValidTo",
    "ImportCertErrorEmptySubject",
    "ImportCertErrorEmptyIssuer",
    "ImportCertWarningTrustedNotCA",
};

// Logs one certificate under the caller's identity, with its description as the message text.
void writeSent(uint16_t id, const TLogIdent& ident, const X509Cert& cert) {
  TLogMessage m(id);
  ApplyLogIdent(m, ident);
  std::string text;
  m.text(DescribeCert(cert, text));
  CertDatabase::instance().PassMessage(m);
}

// Present, and logged in unless its key objects need no login.
bool tokenOpensAsBefore(const PKCS11::TokenInfo& token) {
  const PKCS11::Manager& manager = PKCS11::Manager::Instance();
  if ((token.flags & PKCS11::TOKEN_LOGIN_REQUIRED) == 0) return manager.IsTokenSupportMechanism(token, 0, 0);
  return manager.IsTokenSupportMechanism(token, 0, 1);
}

// Whether the token is, or a session on its record reaches, a user-session token: its module's front end is a local
// user's own program answering every call, so it is never handed a machine-wide key or secret, nor believed for one.
bool onUserModule(const PKCS11::TokenInfo& token) { return HolderOf(token).userSession; }

}  // namespace

void DatabaseInit() {
  CertDatabase::RegisterTokenHandlers();
  std::vector<std::function<void(bool)>>& callbacks = ZOZIDUV::server.IKE.changeCallbacks;
  // The size before push_back is the index the hook will get: with two callbacks present it is 2.
  // Reading it after the push would point one past the hook.
  g_ikeHook = callbacks.size();
  callbacks.push_back(OnIkeSettingsChanged);
  InstallCrlDownloads(CertDatabase::instance());
  CertMonitorInit();
}

void Reload() { CertDatabase::instance().ReloadAll(); }

void DatabaseFinit() {
  CertMonitorFinit();
  CertDatabase::UnregisterTokenHandlers();
  std::vector<std::function<void(bool)>>& callbacks = ZOZIDUV::server.IKE.changeCallbacks;
  // SIZE_MAX fails this test, so a stop without a start, or a second stop, erases nothing. The
  // index holds only while nobody removes an earlier callback.
  if (g_ikeHook < callbacks.size()) {
    callbacks.erase(callbacks.begin() + static_cast<std::ptrdiff_t>(g_ikeHook));
  }
  g_ikeHook = SIZE_MAX;
  CertDatabase::instance().StopDatabase();
  CrlSourcesInstance() = CrlSources{};
  CacheClear();
}

void Init() {
  DatabaseInit();
  std::lock_guard<std::mutex> g(g_listenerLock);
  if (!g_listener) {
    // A second listener of module 8 (a duplicate registration) leaves the manager without one.
    try {
      g_listener = std::make_unique<CertListener>(CertDatabase::instance());
    } catch (const char*) {}
  }
}

void Finit() {
  {
    // The listener goes first, as its destructor unregisters it from command delivery while the
    // database it refers to is still running. The inner scope frees the lock before the longer
    // database shutdown.
    std::lock_guard<std::mutex> g(g_listenerLock);
    g_listener.reset();
  }
  DatabaseFinit();
}

bool ListenerRunning() {
  std::lock_guard<std::mutex> g(g_listenerLock);
  return g_listener != nullptr;
}

void VCertHandleClose(const X509Cert* cert) { X509Cert::Release(cert); }

// The reference points into the certificate, so the caller must keep its own hold on it while
// using the result; the same goes for the token and alternative-name getters below.
const CertInfo& GetCertInfo(const X509Cert* cert) { return cert->info; }

const PKCS11::TokenInfo& GetCertToken(const X509Cert* cert) { return cert->token; }

const AltSubject& GetCertAltSubject(const X509Cert* cert) { return cert->extensions; }

pki_alg_t GetCertKeyAlg(const X509Cert* cert) { return cert->info.keyAlg; }

int64_t GetCertExpireTime(const X509Cert* cert) {
  return static_cast<int64_t>(packed_time_to_time_t(cert->info.notAfter));
}

// Gives the earlier of the certificate's end and the private key's end. With notAfter 500 and
// keyExpiry 300 the result comes from 300; with keyExpiry absent it comes from 500. An absent
// notAfter lets any present key expiry win.
int64_t GetCertPrivKeyExpireTime(const X509Cert* cert) {
  PackedTime end = cert->info.notAfter;
  const PackedTime key = cert->extensions.keyExpiry;
  if (key != kPackedTimeAbsent && (end == kPackedTimeAbsent || key < end)) {
    end = key;
  }
  return static_cast<int64_t>(packed_time_to_time_t(end));
}

bool VCertHandleToRawX509(const X509Cert* cert, std::string& out, const TLogIdent& ident) {
  if (cert == nullptr) return false;
  out = cert->der;
  writeSent(174, ident, *cert);
  return true;
}

bool VCertsListToRawPKCS7(const std::vector<const X509Cert*>& list, uint32_t count, std::string& out,
                          const TLogIdent& ident) {
  std::vector<X509*> certs;
  // A count above the list's length is cut to it: 5 asked of 3 entries exports 3.
  const size_t n = std::min<size_t>(count, list.size());
  for (size_t i = 0; i < n; ++i) {
    // One null entry, or one without an OpenSSL object, refuses the whole list.
    if (list[i] == nullptr || list[i]->x509 == nullptr) return false;
    certs.push_back(list[i]->x509);
    writeSent(175, ident, *list[i]);
  }
  return CertEngine_ExportPkcs7(certs, out) != ExportCertError;
}

bool LocalCertsExportToRawPKCS7(std::string& out, const TLogIdent&) {
  CertDatabase& db = CertDatabase::instance();
  // The collected X509 pointers are borrowed from the store, so the lock must last until the
  // export has finished.
  CertDatabase::ReadLock lock(db);
  std::vector<X509*> certs;
  for (const X509Cert* cert : db.Store(CertStore::Personal)) {
    // Unlike the list export above, a certificate without an OpenSSL object is left out and the
    // rest still go.
    if (cert->x509 != nullptr) certs.push_back(cert->x509);
  }
  return CertEngine_ExportPkcs7(certs, out) != ExportCertError;
}

bool IsValidPresharedKey(const std::string& name, const TLogIdent*) {
  return CertDatabase::instance().IsValidPresharedKey(name);
}

bool GetPresharedKeyByName(const char* name, std::string& value) {
  if (name == nullptr) return false;
  const std::string wanted(name);
  CertDatabase& db = CertDatabase::instance();
  CertDatabase::ReadLock lock(db);
  for (const PresharedKeyRecord& record : db.PresharedKeys()) {
    if (record.name != wanted || onUserModule(record.token)) continue;
    // A kept secret is given only while its token is present and would open as before without asking for a PIN.
    if (tokenOpensAsBefore(record.token) && db.FindCachedPresharedKey(record.token, wanted, value)) return true;
    // Reached when the token is not ready or the cache has no value. If the login or the read
    // fails, the loop goes on to the next record of the same name.
    PKCS11::TokenSession session(record.token, PKCS11::TokenSession::Login, nullptr, nullptr);
    if (session.IsValid() && session.GetPresharedKeyPrivateData(wanted, value)) {
      // Lets the next lookup be answered from the cache without another login.
      db.CachePresharedKey(record.token, wanted, value);
      return true;
    }
  }
  return false;
}

const char* ImportCertResultName(uint32_t result) {
  // Code 3 gives "ImportCertError"; 20, one past the table's last entry, gives the unknown name.
  if (result < sizeof kImportNames / sizeof kImportNames[0]) return kImportNames[result];
  return "ImportCertErrorUnknown";
}

// Stops at the first certificate that fails; those imported before it stay on their tokens. Error
// text is appended to what the caller's string already holds, and CRLs in the file are not
// imported.
bool ImportCertsFromFile(const std::string& content, const std::string& password, std::string* error,
                         CertDatabase& db) {
  std::string ignored;
  std::string& err = error ? *error : ignored;
  TokenObjectSource* source = db.Source();
  std::vector<PKCS11::TokenInfo> tokens;
  if (source != nullptr) source->EnumTokens(tokens);
  // Also covers a null source, which leaves the list empty; the later source->Open relies on this
  // return.
  if (tokens.empty()) {
    err += "no tokens to import";
    return false;
  }
  CertFileContents contents;
  const uint32_t status = CertEngine_ParseCertFile(contents, content.data(), content.size(), password.c_str());
  // Frees the parsed objects on every way out, including the returns for a failed parse.
  struct Release {
    CertFileContents& c;
    ~Release() { CertEngine_ReleaseFileContents(c); }
  } release{contents};
  if (status == 2) {
    err += "wrong password";
    return false;
  }
  if (status != 0) {
    err += "can't parse cert data";
    return false;
  }
  for (const X509Cert* cert : contents.certs) {
    const PKCS11::TokenInfo* target = nullptr;
    uint32_t mode = CertImportPersonal;
    if (cert->info.isCA) {
      mode = CertImportTrusted;
      for (const PKCS11::TokenInfo& token : tokens) {
        if ((token.flags & PKCS11::TOKEN_TRUSTED) && !onUserModule(token)) {
          target = &token;
          break;
        }
      }
      if (target == nullptr) {
        err += "No Trusted tokens, cert: " + cert->info.subject;
        return false;
      }
    } else {
      for (const PKCS11::TokenInfo& token : tokens) {
        // Must come before the key search: such a module answers for itself and could claim to
        // hold any key.
        if (onUserModule(token)) continue;
        std::unique_ptr<TokenObjectSession> session = source->Open(token);
        // A certificate that is not a CA goes to the first token already holding its public key;
        // the file's own private key is not considered in this choice.
        if (session && session->ContainPubKeyObject(cert->spki)) {
          target = &token;
          break;
        }
      }
      if (target == nullptr) {
        err += "Key Pair not found for cert: " + cert->info.subject;
        return false;
      }
    }
    const uint32_t result = ImportCertificate(db, *target, *cert, mode, false, nullptr);
    // An existing certificate counts as success, so importing the same file again can run through
    // to the end.
    if (result != ImportCertOk && result != ImportCertAlreadyExist) {
      err += std::string(ImportCertResultName(result)) + ": " + cert->info.subject;
      return false;
    }
  }
  return true;
}

}  // namespace CM
