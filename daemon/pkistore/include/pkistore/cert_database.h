// The certificate database: the in-memory index of what the present tokens hold (certificates sorted into four
// stores by kind, preshared keys, CRLs), rebuilt from the tokens by reloads that keep the objects found again.
#pragma once

#include <secret/sealed_secret.h>
#include <pkistore/export.h>

#include <pkistore/cert_engine.h>
#include <pkistore/cert_objects.h>

#include <tokenhub/types.h>

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct em_call_t;

namespace CM {

// A certificate object of a token as the reload reads it.
struct TokenCertObject : TokenCertRecord {
  bool trusted = false;  // CKA_TRUSTED
};

// One open session on a token, through which a reload reads the token's objects.
class TokenObjectSession {
public:
  virtual ~TokenObjectSession() = default;
  virtual void EnumCertificates(std::vector<TokenCertObject>& out) = 0;
  // Whether the token holds a public-key object for this SubjectPublicKeyInfo DER.
  virtual bool ContainPubKeyObject(const std::string& spki) = 0;
  // The raw public key of the key pair with this identifier; false when there is none.
  virtual bool GetRawPubKeyObjectData(pki_alg_t alg, const std::string& id, std::string& out) = 0;
  // The names of the preshared-key objects.
  virtual void EnumPresharedKeys(std::vector<std::string>& names) = 0;
  virtual void EnumCRLs(std::vector<TokenCrlRecord>& out) = 0;
};

// A session through which the token object commands change a token.
class TokenCommandSession {
public:
  virtual ~TokenCommandSession() = default;
  // The identifier of the public-key object for this SubjectPublicKeyInfo DER; false when there is none.
  virtual bool FindPubKeyObject(const std::string& spki, std::string& id) = 0;
  // subjectDer goes to CKA_SUBJECT; the PIN serves a login the token asks for to create the object.
  virtual bool CreateCertObject(const TokenCertObject& object, const std::string& subjectDer,
                                const std::string* pin) = 0;
  virtual bool CreatePrivKeyObject(pki_alg_t alg, const std::string& id, const std::string& pkcs8, bool exportable) = 0;
  // A key as a file held it (EncryptedPrivateKeyInfo DER) for the token to unwrap.
  virtual bool ImportPrivKeyObject(pki_alg_t alg, const std::string& id, const std::string& encryptedKey,
                                   const std::string& password, bool exportable) = 0;
  virtual bool CreatePubKeyObject(const std::string& id, const std::string& spki) = 0;
  virtual bool DeletePrivKeyObject(const std::string& id) = 0;
  virtual bool DeleteKeyPairObject(const std::string& id) = 0;
  // Only the certificate objects with the id whose DER is der; othersLeft tells whether certificates of another
  // value still carry the id (a certificate renewed for the same key does).
  virtual bool DeleteCertObject(const std::string& id, const std::string& der, bool& othersLeft) = 0;
  virtual bool CreateCRLObject(const std::string& id, const std::string& der) = 0;
  virtual bool DeleteCRLObject(const std::string& id) = 0;
  virtual bool CreatePresharedKeyObject(const std::string& name, const std::string& value) = 0;
  virtual bool DeletePresharedKeyObject(const std::string& name) = 0;
  // The private key as PKCS#8 PrivateKeyInfo DER; false when the token does not let it out.
  virtual bool ExportPrivateKey(pki_alg_t alg, const std::string& id, const std::string& password,
                                std::string& pkcs8) = 0;
  // Whether the last creation failed on a security-officer login.
  virtual bool SoLoginFailed() const = 0;
};

// Where a reload finds tokens and their objects, and the commands their sessions.
class TokenObjectSource {
public:
  virtual ~TokenObjectSource() = default;
  virtual void EnumTokens(std::vector<PKCS11::TokenInfo>& out) = 0;
  // A session without login, or null when the token cannot be opened.
  virtual std::unique_ptr<TokenObjectSession> Open(const PKCS11::TokenInfo& token) = 0;
  // A session for changes: open type 0 without login, 1 with the user logged in (by the PIN when given). Null when
  // it cannot be opened; loginFailed then tells whether a login failed.
  virtual std::unique_ptr<TokenCommandSession> OpenForCommand(const PKCS11::TokenInfo&, uint32_t /*openType*/,
                                                              const std::string* /*pin*/, bool& loginFailed) {
    loginFailed = false;
    return nullptr;
  }
};

struct PresharedKeyRecord {
  PKCS11::TokenInfo token;
  std::string name;
};

// The host's change slots; an empty slot is skipped. They run on the reloading thread inside the reload, so they
// must not start a synchronous reload.
struct Callbacks_t {
  void (*personalCertAppeared)(X509Cert* cert, const std::string& id) = nullptr;
  void (*personalCertDisappeared)(X509Cert* cert, const std::string& id) = nullptr;
  void (*presharedKeyAppeared)(const std::string& name) = nullptr;
  void (*presharedKeyDisappeared)(const std::string& name) = nullptr;
  void (*tokenInserted)(const PKCS11::TokenInfo& token) = nullptr;
  void (*providerStarted)(const PKCS11::ProviderInfo& provider) = nullptr;
};

PKISTORE_API extern Callbacks_t Callbacks;

// Certificate kinds as the database files them.
enum CertKind : uint32_t {
  CertKindNone = 0,
  CertKindOther = 1,
  CertKindTrusted = 2,
  CertKindPersonal = 3,
  CertKindIncome = 4,
  CertKindUnderdone = 5,
  CertKindMalformed = 6,
};

enum ReloadBits : uint32_t {
  ReloadCertBit = 1,
  ReloadPresharedKeyBit = 2,
  ReloadCrlBit = 4,
  ReloadAllBits = 7,
  ReloadStopped = 8,
};

enum class CertStore { Personal, Trusted, Other, Underdone };

class PKISTORE_API CertDatabase {
public:
  static CertDatabase& instance();

  CertDatabase();
  ~CertDatabase();
  CertDatabase(const CertDatabase&) = delete;
  CertDatabase& operator=(const CertDatabase&) = delete;

  // By default the token manager's tokens; null: reloads find no token. The source outlives its use by the
  // database.
  void SetTokenSource(TokenObjectSource* source);
  // What a reload calls to announce a changed certificate list; by default notification 9 to every front end.
  void SetChangeNotifier(std::function<void()> notifier);
  // Sees every message the database writes (message 410 and those of the content check) before it goes out.
  void SetMessageHook(CertMessageHook hook);

  // With a reference for the caller, or null.
  X509Cert* FindCertByInfo(const PKCS11::TokenInfo& token, const CertInfo& info);

  void ReloadAll();
  void ReloadCertificates();
  void ReloadPresharedKeys();
  void ReloadCrls();
  void ReloadFromTokens(uint32_t mask);

  void ScheduleFullReload(const PKCS11::TokenInfo* token);
  void ScheduleCrlReload(const PKCS11::TokenInfo* token);
  bool WaitReloadDone();
  void WaitReloadSignal(uint32_t seconds);
  void StopDatabase();

  // Token manager events; they act on instance().
  static void OnTokenInserted(const PKCS11::TokenInfo& token);
  static void OnTokenRemoved(const PKCS11::TokenInfo& token);
  static void OnTokenLoggedIn(const PKCS11::TokenInfo& token, bool securityOfficer);
  static void OnProviderEvent(const PKCS11::ProviderInfo& provider, uint64_t tokenCount);
  // Adds the four handlers to the token manager's callback lists (in the order inserted, removed, logged in,
  // provider), or removes them; only while no module is loaded.
  static void RegisterTokenHandlers();
  static void UnregisterTokenHandlers();

  // Readers. A shared hold may nest on one thread even while a reload waits for the exclusive one.
  class ReadLock {
  public:
    explicit ReadLock(const CertDatabase& db);
    ~ReadLock();
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

  private:
    const CertDatabase& db_;
  };
  // Only under a ReadLock.
  const std::vector<X509Cert*>& Store(CertStore store) const;
  const std::vector<X509Crl*>& Crls() const { return crls_; }
  const std::vector<PresharedKeyRecord>& PresharedKeys() const { return presharedKeys_; }

  // Copies with a reference on each object, for callers that keep them past the lock.
  std::vector<X509Cert*> CopyStore(CertStore store) const;
  std::vector<X509Crl*> CopyCrls() const;
  std::vector<PresharedKeyRecord> CopyPresharedKeys() const;
  // Whether a system token holds a preshared key of that name: IKE takes its keys from system tokens only.
  bool IsValidPresharedKey(const std::string& name) const;
  // Whether a new preshared key of that name on token would take a name in use: one of a system token's keys, or for
  // a user's session token also one on that user's own tokens. Another user's keys take no name from anyone.
  bool PresharedKeyNameTaken(const std::string& name, const PKCS11::TokenInfo& token) const;
  // Secrets already read from a token, so that a handshake does not cost several module calls. A secret is kept
  // only while the key list that named it stands: every preshared-key reload and the stop wipe them all. Store
  // only under a ReadLock (a reload then cannot be between reading the list and storing).
  bool FindCachedPresharedKey(const PKCS11::TokenInfo& token, const std::string& name, std::string& value) const;
  void CachePresharedKey(const PKCS11::TokenInfo& token, const std::string& name, const std::string& value);

  uint32_t ReloadMask() const;
  TokenObjectSource* Source();
  // Hands a message of the certificate manager to the message hook before it goes out.
  void PassMessage(TLogMessage& message);
  CertMessageHook MessageHook();

private:
  static void OnReloadTimer(::em_call_t* call);
  void Schedule(uint32_t mask, const PKCS11::TokenInfo* token);
  void ClearMaskBits(uint32_t bits);
  void ScanToken(const PKCS11::TokenInfo& token, TokenObjectSession& session, std::vector<X509Cert*> (&previous)[4],
                 std::vector<X509Cert*> (&found)[4]);
  void WriteNotice(const char* what, const std::string& text);
  void ReleaseAll();
  void ForgetCachedPresharedKeys();
  // The tokens of the records of that name, copied under the shared lock.
  std::vector<PKCS11::TokenInfo> TokensWithPresharedKey(const std::string& name) const;

  mutable pthread_rwlock_t lock_;
  std::vector<X509Cert*> stores_[4];  // by CertStore
  std::vector<PresharedKeyRecord> presharedKeys_;
  std::vector<X509Crl*> crls_;

  struct CachedPresharedKey {
    PKCS11::TokenInfo token;
    std::string name;
    secret::SealedSecret value;  // opened only when the key is given out
  };
  mutable std::mutex keyCacheLock_;
  std::list<CachedPresharedKey> keyCache_;  // nodes stay put: no unwiped copy is left by a move

  mutable std::mutex stateLock_;
  std::condition_variable reloadDone_;
  uint32_t reloadMask_ = ReloadStopped;
  bool reloadPending_ = false;
  uint32_t signalSerial_ = 0;  // counts broadcasts of reloadDone_
  std::mutex reloadLock_;

  std::mutex hooksLock_;
  TokenObjectSource* source_ = nullptr;
  std::function<void()> notifier_;
  CertMessageHook messageHook_;
};

}  // namespace CM
