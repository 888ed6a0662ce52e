/*
 * Keeps an in-memory copy of the certificates, CRLs and pre-shared key names found on the tokens,
 * and reports what changes. Token events only add bits to a mask and arm a timer; the timer, or a
 * direct reload call, runs ReloadFromTokens, which scans the tokens while readers go on and
 * applies the result under the write lock. Readers either copy a list with references added or
 * hold a ReadLock. reloadLock_ serialises reloads, stateLock_ guards the mask and the waiters'
 * serial, hooksLock_ the replaceable hooks, and keyCacheLock_ the sealed key values.
 */
#include <pkistore/cert_database.h>

#include <pkistore/cert_monitor.h>
#include <pkistore/token_sources.h>

#include "pki_shared.h"

#include <bridge/ids.h>
#include <ipclink/server_pool.h>
#include <logsink/message.h>
#include <notifyhub/notifyhub.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

namespace CM {

Callbacks_t Callbacks;

namespace {

constexpr uint16_t kMsgSadbInfo = 410;

// All three must agree, so a cached key is not served for a different token that has come to use
// the same id.
bool sameToken(const PKCS11::TokenInfo& a, const PKCS11::TokenInfo& b) {
  return a.id == b.id && a.serial == b.serial && a.label == b.label;
}

size_t storeIndex(CertStore store) { return static_cast<size_t>(store); }

// The certificate's info.label is compared with the object's identifier on the token. The DER is
// compared too, so a certificate replaced under the same identifier counts as a new one.
bool sameObject(const X509Cert& cert, const PKCS11::TokenInfo& token, const TokenCertRecord& object) {
  return cert.token.id == token.id && cert.info.label == object.id && cert.der == object.value;
}

// Takes the object with the same token, identifier and DER out of the list; null when none.
X509Cert* takeOut(std::vector<X509Cert*>& list, const PKCS11::TokenInfo& token, const TokenCertRecord& object) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (sameObject(**it, token, object)) {
      X509Cert* cert = *it;
      list.erase(it);
      return cert;
    }
  }
  return nullptr;
}

void releaseList(std::vector<X509Cert*>& list) {
  for (X509Cert* cert : list) {
    X509Cert::Release(cert);
  }
  list.clear();
}

// The expiry check of personal certificates that appeared; it may send a mail for each, so it runs on a worker and
// not in the reload, whose waiters it would hold back.
void scanAppeared(em_call_t* call) {
  auto* certs = static_cast<std::vector<X509Cert*>*>(call->data);
  // On shutdown the scan is skipped, but the list and its references are still given back, since
  // this call owns them.
  if (call->stop == 0) {
    CertExpiryScan(*certs);
  }
  releaseList(*certs);
  delete certs;
}

void releaseList(std::vector<X509Crl*>& list) {
  for (X509Crl* crl : list) {
    X509Crl::Release(crl);
  }
  list.clear();
}

// The front ends re-read the certificate lists on notification 9.
void postListChanged(em_call_t* call) {
  if (call->stop != 0) {
    return;
  }
  bridge::server::NotifyClients(static_cast<NotificationIdType>(9), std::string(), 0);
}

class SharedHold {
public:
  explicit SharedHold(pthread_rwlock_t& lock) : lock_(lock) { pthread_rwlock_rdlock(&lock_); }
  ~SharedHold() { pthread_rwlock_unlock(&lock_); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

private:
  pthread_rwlock_t& lock_;
};

class ExclusiveHold {
public:
  explicit ExclusiveHold(pthread_rwlock_t& lock) : lock_(lock) { pthread_rwlock_wrlock(&lock_); }
  ~ExclusiveHold() { pthread_rwlock_unlock(&lock_); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

private:
  pthread_rwlock_t& lock_;
};

}  // namespace

// Built on first use; the static token handlers reach the database through it.
CertDatabase& CertDatabase::instance() {
  static CertDatabase db;
  return db;
}

CertDatabase::CertDatabase() {
  // Readers win over a waiting writer, so a reader may take the lock again while it holds it.
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_READER_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
  // Posted as an asynchronous call, so the thread that ran the reload does not wait for the
  // clients to be notified.
  notifier_ = [] { EM_AsyncCall(postListChanged, nullptr); };
  source_ = &DefaultTokenObjectSource();
}

CertDatabase::~CertDatabase() {
  ReleaseAll();
  pthread_rwlock_destroy(&lock_);
}

// The source is not owned. A reload copies the pointer and uses it after hooksLock_ is released,
// so the source must outlive any running reload. With null a reload sees no tokens and empties the
// lists it covers.
void CertDatabase::SetTokenSource(TokenObjectSource* source) {
  std::lock_guard<std::mutex> g(hooksLock_);
  source_ = source;
}

TokenObjectSource* CertDatabase::Source() {
  std::lock_guard<std::mutex> g(hooksLock_);
  return source_;
}

void CertDatabase::SetChangeNotifier(std::function<void()> notifier) {
  std::lock_guard<std::mutex> g(hooksLock_);
  notifier_ = std::move(notifier);
}

void CertDatabase::SetMessageHook(CertMessageHook hook) {
  std::lock_guard<std::mutex> g(hooksLock_);
  messageHook_ = std::move(hook);
}

CertDatabase::ReadLock::ReadLock(const CertDatabase& db) : db_(db) { pthread_rwlock_rdlock(&db_.lock_); }

CertDatabase::ReadLock::~ReadLock() { pthread_rwlock_unlock(&db_.lock_); }

// Returns the live list and takes no lock: the caller must hold a ReadLock for as long as it uses
// the list, or its pointers without references of its own.
const std::vector<X509Cert*>& CertDatabase::Store(CertStore store) const { return stores_[storeIndex(store)]; }

// The references are added while the lock is held, so a reload cannot free a certificate in
// between. The caller must release each one.
std::vector<X509Cert*> CertDatabase::CopyStore(CertStore store) const {
  SharedHold hold(lock_);
  std::vector<X509Cert*> out = stores_[storeIndex(store)];
  for (X509Cert* cert : out) {
    cert->AddRef();
  }
  return out;
}

std::vector<X509Crl*> CertDatabase::CopyCrls() const {
  SharedHold hold(lock_);
  std::vector<X509Crl*> out = crls_;
  for (X509Crl* crl : out) {
    crl->AddRef();
  }
  return out;
}

std::vector<PresharedKeyRecord> CertDatabase::CopyPresharedKeys() const {
  SharedHold hold(lock_);
  return presharedKeys_;
}

std::vector<PKCS11::TokenInfo> CertDatabase::TokensWithPresharedKey(const std::string& name) const {
  SharedHold hold(lock_);
  std::vector<PKCS11::TokenInfo> tokens;
  for (const PresharedKeyRecord& r : presharedKeys_) {
    if (r.name == name) tokens.push_back(r.token);
  }
  return tokens;
}

// The holders are judged outside the database lock: the token manager is asked about each record's token.
bool CertDatabase::IsValidPresharedKey(const std::string& name) const {
  const std::vector<PKCS11::TokenInfo> tokens = TokensWithPresharedKey(name);
  // One holder outside a user session is enough; a name held only by user-session tokens is not
  // valid here.
  return std::any_of(tokens.begin(), tokens.end(), [](const PKCS11::TokenInfo& t) { return !HolderOf(t).userSession; });
}

bool CertDatabase::PresharedKeyNameTaken(const std::string& name, const PKCS11::TokenInfo& token) const {
  const std::vector<PKCS11::TokenInfo> tokens = TokensWithPresharedKey(name);
  if (tokens.empty()) return false;
  const TokenHolder target = HolderOf(token);
  return std::any_of(tokens.begin(), tokens.end(), [&](const PKCS11::TokenInfo& t) {
    const TokenHolder holder = HolderOf(t);
    // A key outside user sessions blocks the name for everyone, as does one of the same holder.
    // For example, a key in user A's session blocks A, but not user B and not the administrator.
    if (!holder.userSession || holder.id == target.id) return true;
    // A user's keys count against that user's own creations only, so that his module cannot take a name from the
    // administrator or from another user.
    return target.userSession && !target.user.empty() && holder.user == target.user;
  });
}

// A value that fails to open is reported like a missing one, so false means that the caller has to
// read the token.
bool CertDatabase::FindCachedPresharedKey(const PKCS11::TokenInfo& token, const std::string& name,
                                          std::string& value) const {
  std::lock_guard<std::mutex> g(keyCacheLock_);
  for (const CachedPresharedKey& key : keyCache_) {
    if (sameToken(key.token, token) && key.name == name) return key.value.open(value);
  }
  return false;
}

void CertDatabase::CachePresharedKey(const PKCS11::TokenInfo& token, const std::string& name,
                                     const std::string& value) {
  std::lock_guard<std::mutex> g(keyCacheLock_);
  for (const CachedPresharedKey& key : keyCache_) {
    // An existing entry is kept, so a changed value is picked up only after the cache is
    // forgotten, which happens in a pre-shared key reload and in ReleaseAll.
    if (sameToken(key.token, token) && key.name == name) return;
  }
  CachedPresharedKey key{token, name, {}};
  if (key.value.seal(value)) keyCache_.push_back(std::move(key));  // else read from the token each time
}

void CertDatabase::ForgetCachedPresharedKeys() {
  std::lock_guard<std::mutex> g(keyCacheLock_);
  keyCache_.clear();  // each sealed value is overwritten as it goes
}

uint32_t CertDatabase::ReloadMask() const {
  std::lock_guard<std::mutex> g(stateLock_);
  return reloadMask_;
}

// The first match in the order of the list below wins. It is returned with a reference that the
// caller must release; null means no match.
X509Cert* CertDatabase::FindCertByInfo(const PKCS11::TokenInfo& token, const CertInfo& info) {
  SharedHold hold(lock_);
  for (CertStore store : {CertStore::Other, CertStore::Trusted, CertStore::Personal, CertStore::Underdone}) {
    for (X509Cert* cert : stores_[storeIndex(store)]) {
      if (cert->token.id != token.id || cert->info.serial != info.serial || cert->info.subject != info.subject ||
          cert->info.issuer != info.issuer) {
        continue;
      }
      // Labels decide only when both sides have one, so a request without a label still finds the
      // certificate by serial, subject and issuer.
      if (!cert->info.label.empty() && !info.label.empty() && cert->info.label != info.label) {
        continue;
      }
      cert->AddRef();
      return cert;
    }
  }
  return nullptr;
}

// Setting the mask to 0 drops the pending bits, which the full reload covers anyway. It also lifts
// ReloadStopped, so events are scheduled again after StopDatabase.
void CertDatabase::ReloadAll() {
  {
    std::lock_guard<std::mutex> g(stateLock_);
    reloadMask_ = 0;
  }
  ReloadFromTokens(ReloadAllBits);
}

// Called before a direct reload, so that the timer does not repeat the same work. The timer stays
// armed and still signals the waiters, even when it finds a mask of 0. ReloadStopped is left
// untouched, because clearing bits in it could turn it into an ordinary mask.
void CertDatabase::ClearMaskBits(uint32_t bits) {
  std::lock_guard<std::mutex> g(stateLock_);
  if (reloadMask_ < ReloadStopped) {
    reloadMask_ &= ~bits;
  }
}

void CertDatabase::ReloadCertificates() {
  ClearMaskBits(ReloadCertBit);
  ReloadFromTokens(ReloadCertBit);
}

void CertDatabase::ReloadPresharedKeys() {
  ClearMaskBits(ReloadPresharedKeyBit);
  ReloadFromTokens(ReloadPresharedKeyBit);
}

void CertDatabase::ReloadCrls() {
  ClearMaskBits(ReloadCrlBit);
  ReloadFromTokens(ReloadCrlBit);
}

// Bits from several events add up until the timer fires, so a CRL event followed by a token event
// leads to one reload that covers both. The delay is 0 for a removable token and 2 for others or
// when no token is given.
void CertDatabase::Schedule(uint32_t mask, const PKCS11::TokenInfo* token) {
  {
    std::lock_guard<std::mutex> g(stateLock_);
    if (reloadMask_ >= ReloadStopped) {
      return;
    }
    reloadMask_ |= mask;
    reloadPending_ = true;
  }
  // Keyed by the callback: a further event inside the delay re-arms the same timer.
  const uint64_t delay = token != nullptr && (token->flags & PKCS11::TOKEN_REMOVABLE) != 0 ? 0 : 2;
  EM_SetTimer(EM_TIMER_ONCE, delay, OnReloadTimer, reinterpret_cast<uintptr_t>(this));
}

void CertDatabase::ScheduleFullReload(const PKCS11::TokenInfo* token) { Schedule(ReloadAllBits, token); }

void CertDatabase::ScheduleCrlReload(const PKCS11::TokenInfo* token) { Schedule(ReloadCrlBit, token); }

void CertDatabase::OnReloadTimer(em_call_t* call) {
  if (call->stop != 0) {
    return;
  }
  auto* db = reinterpret_cast<CertDatabase*>(call->data);
  uint32_t mask;
  {
    std::lock_guard<std::mutex> g(db->stateLock_);
    if (db->reloadMask_ >= ReloadStopped) {
      return;
    }
    // Taken and cleared before the reload, so bits from events that arrive during the scan are
    // kept for the next run. stateLock_ is not held while the tokens are read, which leaves
    // Schedule free to run.
    mask = db->reloadMask_;
    db->reloadMask_ = 0;
  }
  db->ReloadFromTokens(mask);
  {
    std::lock_guard<std::mutex> g(db->stateLock_);
    db->reloadPending_ = false;
    ++db->signalSerial_;
  }
  db->reloadDone_.notify_all();
}

// Returns false at once when nothing is pending. A callback run by the timer's reload must not
// call this: the signal comes only after that reload returns.
bool CertDatabase::WaitReloadDone() {
  std::unique_lock<std::mutex> g(stateLock_);
  if (!reloadPending_) {
    return false;
  }
  // Waiting for the serial to move, and not for the pending flag to drop, lets the waiter leave
  // even if a new event sets the flag again before it wakes. StopDatabase moves the serial too, so
  // it ends the wait as well.
  const uint32_t serial = signalSerial_;
  reloadDone_.wait(g, [&] { return signalSerial_ != serial; });
  return true;
}

// Unlike WaitReloadDone this waits for a signal even when nothing is pending. The limit applies to
// each round: with 5 seconds, a signal after 4 and a further reload pending by then, the wait may
// last 9 seconds.
void CertDatabase::WaitReloadSignal(uint32_t seconds) {
  std::unique_lock<std::mutex> g(stateLock_);
  do {
    const uint32_t serial = signalSerial_;
    if (!reloadDone_.wait_for(g, std::chrono::seconds(seconds), [&] { return signalSerial_ != serial; })) {
      break;
    }
  } while (reloadPending_);
}

void CertDatabase::StopDatabase() {
  EM_DelTimer(OnReloadTimer);
  ReleaseAll();
  {
    std::lock_guard<std::mutex> g(stateLock_);
    // This value makes Schedule and OnReloadTimer return early until ReloadAll resets the mask.
    reloadMask_ = ReloadStopped;
    reloadPending_ = false;
    ++signalSerial_;
  }
  reloadDone_.notify_all();
}

void CertDatabase::ReleaseAll() {
  std::vector<X509Cert*> stores[4];
  std::vector<X509Crl*> crls;
  {
    // Only the swap happens under the write lock; the references are dropped afterwards, so
    // readers do not wait for certificates to be freed. keyCacheLock_ is taken inside lock_ here
    // and in the reload, so code holding keyCacheLock_ must not take lock_.
    ExclusiveHold hold(lock_);
    for (size_t i = 0; i < 4; ++i) {
      stores[i].swap(stores_[i]);
    }
    crls.swap(crls_);
    presharedKeys_.clear();
    ForgetCachedPresharedKeys();
  }
  for (auto& list : stores) {
    releaseList(list);
  }
  releaseList(crls);
}

void CertDatabase::OnTokenInserted(const PKCS11::TokenInfo& token) {
  instance().ScheduleFullReload(&token);
  if (Callbacks.tokenInserted != nullptr) {
    Callbacks.tokenInserted(token);
  }
}

void CertDatabase::OnTokenRemoved(const PKCS11::TokenInfo& token) { instance().ScheduleFullReload(&token); }

void CertDatabase::OnTokenLoggedIn(const PKCS11::TokenInfo& token, bool securityOfficer) {
  // In PKCS#11 a security officer's login gives no access to private objects, so there is nothing
  // new to read.
  if (!securityOfficer) {
    instance().ScheduleFullReload(&token);
  }
}

void CertDatabase::OnProviderEvent(const PKCS11::ProviderInfo& provider, uint64_t tokenCount) {
  if (!provider.loaded) {
    return;
  }
  // No single token is named, so the longer delay applies and the tokens of a starting provider
  // can be gathered into one reload.
  instance().ScheduleFullReload(nullptr);
  if (tokenCount != 0 && Callbacks.providerStarted != nullptr) {
    Callbacks.providerStarted(provider);
  }
}

// Every call appends, so registering twice would deliver each event twice. UnregisterTokenHandlers
// removes all equal entries.
void CertDatabase::RegisterTokenHandlers() {
  PKCS11::Callbacks.tokenInserted.push_back(OnTokenInserted);
  PKCS11::Callbacks.tokenRemoved.push_back(OnTokenRemoved);
  PKCS11::Callbacks.tokenLoggedIn.push_back(OnTokenLoggedIn);
  PKCS11::Callbacks.providerStarted.push_back(OnProviderEvent);
}

void CertDatabase::UnregisterTokenHandlers() {
  std::erase(PKCS11::Callbacks.tokenInserted, OnTokenInserted);
  std::erase(PKCS11::Callbacks.tokenRemoved, OnTokenRemoved);
  std::erase(PKCS11::Callbacks.tokenLoggedIn, OnTokenLoggedIn);
  std::erase(PKCS11::Callbacks.providerStarted, OnProviderEvent);
}

void CertDatabase::WriteNotice(const char* what, const std::string& text) {
  if (!ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get()) {
    return;
  }
  TLogMessage m(kMsgSadbInfo);
  m.text(what).text(text);
  PassMessage(m);
}

CertMessageHook CertDatabase::MessageHook() {
  std::lock_guard<std::mutex> g(hooksLock_);
  return messageHook_;
}

void CertDatabase::PassMessage(TLogMessage& message) {
  // The hook is copied under hooksLock_ and called without it, so it may take its time or replace
  // itself.
  CertMessageHook hook = MessageHook();
  if (hook) {
    hook(message);
  }
}

// Sorts one token's certificate objects against the previous lists. An object seen before is taken
// out of previous and its certificate stays in the store; a new one is built and put into found.
// After all tokens are scanned, previous holds what has disappeared and found what has appeared.
void CertDatabase::ScanToken(const PKCS11::TokenInfo& token, TokenObjectSession& session,
                             std::vector<X509Cert*> (&previous)[4], std::vector<X509Cert*> (&found)[4]) {
  const size_t personal = storeIndex(CertStore::Personal);
  const size_t trusted = storeIndex(CertStore::Trusted);
  const size_t other = storeIndex(CertStore::Other);
  const size_t underdone = storeIndex(CertStore::Underdone);
  CertMessageHook hook;
  {
    std::lock_guard<std::mutex> g(hooksLock_);
    hook = messageHook_;
  }

  std::vector<TokenCertObject> objects;
  session.EnumCertificates(objects);
  for (const TokenCertObject& object : objects) {
    // A bare key pair is looked up only among the underdone entries, as the other three stores
    // hold parsed certificates.
    if (object.category != kKeyPairCategory) {
      X509Cert* again = nullptr;
      for (size_t store : {personal, trusted, other}) {
        again = takeOut(previous[store], token, object);
        if (again != nullptr) {
          break;
        }
      }
      if (again != nullptr) {
        // Drops only the reference that the previous list held; the store's own keeps the
        // certificate.
        X509Cert::Release(again);
        continue;
      }
    }
    if (X509Cert* again = takeOut(previous[underdone], token, object)) {
      if ((token.flags & PKCS11::TOKEN_LOGGED_IN) != 0 && again->spki.empty()) {
        // The key pair's public key may now be readable: build it anew and let the old one leave the store.
        previous[underdone].push_back(again);
      } else {
        X509Cert::Release(again);
        continue;
      }
    }

    auto* cert = new X509Cert(token, object);
    if (cert->x509 != nullptr) {
      // A certificate that fails the content check enters no store. It was not in previous either,
      // so the check runs again at every reload.
      if (CheckCertContent(*cert, hook) != ImportCertOk) {
        X509Cert::Release(cert);
        continue;
      }
      // A certificate is personal when it is not a CA and its object has category 1 or the token
      // also holds its public key. This comes before the trusted test, so the trusted mark does
      // not move such a certificate to the trusted store.
      if (!cert->info.isCA && (object.category == 1 || session.ContainPubKeyObject(cert->spki))) {
        cert->info.state = CertKindPersonal;
        found[personal].push_back(cert);
      } else if (object.trusted && (token.flags & PKCS11::TOKEN_USER_MODULE) == 0) {
        // A user-session module's front end answers all its calls: its anchors never vouch machine-wide.
        cert->info.state = CertKindTrusted;
        found[trusted].push_back(cert);
      } else {
        cert->info.state = CertKindOther;
        found[other].push_back(cert);
      }
      continue;
    }
    cert->info.state = CertKindUnderdone;
    std::string data;
    // On failure spki stays as it was built; if that is empty, the entry is built again at the
    // next certificate reload that finds the token logged in.
    if (session.GetRawPubKeyObjectData(object.keyAlg, object.id, data) && !data.empty()) {
      cert->spki = data;
      cert->extensions.sha1Fingerprint.clear();
      CertEngine_Sha1Hex(data, cert->extensions.sha1Fingerprint, '\0');
    }
    // The engine takes a 32-bit length; a longer value gives 0 bits instead of a truncated length.
    cert->info.keyBits = data.size() <= UINT32_MAX
                             ? CertEngine_KeyBits(object.keyAlg, data.data(), static_cast<uint32_t>(data.size()))
                             : 0;
    found[underdone].push_back(cert);
  }
}

// Runs in phases: reference the current lists, scan the tokens, apply the differences under the
// write lock, then report them. Slow token calls thus happen without lock_, and readers see either
// the old lists or the new ones.
void CertDatabase::ReloadFromTokens(uint32_t mask) {
  std::vector<X509Cert*> previous[4];
  std::vector<X509Cert*> found[4];
  std::vector<PresharedKeyRecord> foundKeys;
  std::vector<PresharedKeyRecord> disappearedKeys;
  std::vector<X509Crl*> foundCrls;
  std::function<void()> notifier;
  {
    // Held through the callbacks below, so reports of two reloads cannot mix. A callback may read
    // the database or schedule a reload, but a direct reload from it would block on this mutex.
    std::lock_guard<std::mutex> reload(reloadLock_);
    if ((mask & ReloadCertBit) != 0) {
      SharedHold hold(lock_);
      for (size_t i = 0; i < 4; ++i) {
        previous[i] = stores_[i];
        for (X509Cert* cert : previous[i]) {
          cert->AddRef();
        }
      }
    }

    TokenObjectSource* source;
    {
      std::lock_guard<std::mutex> g(hooksLock_);
      source = source_;
      notifier = notifier_;
    }
    std::vector<PKCS11::TokenInfo> tokens;
    if (source != nullptr) {
      source->EnumTokens(tokens);
    }
    for (const PKCS11::TokenInfo& token : tokens) {
      std::unique_ptr<TokenObjectSession> session = source->Open(token);
      // Objects of a token that cannot be opened are not taken out of previous, so they leave the
      // stores as if the token had been removed.
      if (!session) {
        continue;
      }
      if ((mask & ReloadCertBit) != 0) {
        ScanToken(token, *session, previous, found);
      }
      if ((mask & ReloadPresharedKeyBit) != 0) {
        std::vector<std::string> names;
        session->EnumPresharedKeys(names);
        for (std::string& name : names) {
          foundKeys.push_back(PresharedKeyRecord{token, std::move(name)});
        }
      }
      if ((mask & ReloadCrlBit) != 0) {
        std::vector<TokenCrlRecord> records;
        session->EnumCRLs(records);
        for (const TokenCrlRecord& record : records) {
          foundCrls.push_back(new X509Crl(token, record));
        }
      }
    }

    {
      ExclusiveHold hold(lock_);
      if ((mask & ReloadCertBit) != 0) {
        for (size_t i = 0; i < 4; ++i) {
          std::vector<X509Cert*>& store = stores_[i];
          // What is still in previous was not seen again and goes to the end to be released.
          // Certificates that were seen keep their order at the front.
          auto gone = std::stable_partition(store.begin(), store.end(), [&](X509Cert* cert) {
            return std::find(previous[i].begin(), previous[i].end(), cert) == previous[i].end();
          });
          for (auto it = gone; it != store.end(); ++it) {
            // Gives back the store's reference; previous still holds its own, so the callbacks
            // below can read the certificate.
            X509Cert::Release(*it);
          }
          store.erase(gone, store.end());
          for (X509Cert* cert : found[i]) {
            // The store takes a reference of its own, because found gives its references back at
            // the end.
            cert->AddRef();
            store.push_back(cert);
          }
        }
      }
      if ((mask & ReloadPresharedKeyBit) != 0) {
        std::vector<PresharedKeyRecord> old;
        old.swap(presharedKeys_);
        ForgetCachedPresharedKeys();
        for (PresharedKeyRecord& record : old) {
          // Matched by name alone, so a key that moved to another token is not reported as gone
          // and new; its record just takes the new token. Each match uses up one found record:
          // with two old and one new record of a name, one is reported as disappeared.
          auto match = std::find_if(foundKeys.begin(), foundKeys.end(),
                                    [&](const PresharedKeyRecord& f) { return f.name == record.name; });
          if (match != foundKeys.end()) {
            presharedKeys_.push_back(std::move(*match));
            foundKeys.erase(match);
          } else {
            disappearedKeys.push_back(std::move(record));
          }
        }
        // What is left in foundKeys are the new names. They are copied and not moved, since the
        // reports below still need them.
        presharedKeys_.insert(presharedKeys_.end(), foundKeys.begin(), foundKeys.end());
      }
      if ((mask & ReloadCrlBit) != 0) {
        crls_.swap(foundCrls);  // foundCrls now holds the previous list, released below
      }
    }

    // The reports come after the write lock is released, so a callback sees the updated lists and
    // does not hold back readers.
    if ((mask & ReloadCertBit) != 0) {
      for (X509Cert* cert : previous[storeIndex(CertStore::Personal)]) {
        WriteNotice("PersonalCertDisappeared: ", cert->info.subject);
        if (Callbacks.personalCertDisappeared != nullptr) {
          Callbacks.personalCertDisappeared(cert, cert->info.label);
        }
      }
      for (X509Cert* cert : found[storeIndex(CertStore::Personal)]) {
        WriteNotice("PersonalCertAppeared: ", cert->info.subject);
        if (Callbacks.personalCertAppeared != nullptr) {
          Callbacks.personalCertAppeared(cert, cert->info.label);
        }
      }
    }
    if ((mask & ReloadPresharedKeyBit) != 0) {
      for (const PresharedKeyRecord& record : disappearedKeys) {
        WriteNotice("PresharedKeyDisappeared: ", record.name);
        if (Callbacks.presharedKeyDisappeared != nullptr) {
          Callbacks.presharedKeyDisappeared(record.name);
        }
      }
      for (const PresharedKeyRecord& record : foundKeys) {
        WriteNotice("PresharedKeyAppeared: ", record.name);
        if (Callbacks.presharedKeyAppeared != nullptr) {
          Callbacks.presharedKeyAppeared(record.name);
        }
      }
    }
  }

  // CRLs are not compared, so a reload of CRLs alone counts as a change each time. For
  // certificates and keys, a rescan that finds everything again leaves these lists empty and sends
  // no notification.
  bool changed = mask == ReloadCrlBit || !disappearedKeys.empty() || !foundKeys.empty();
  for (size_t i = 0; i < 4; ++i) {
    changed = changed || !previous[i].empty() || !found[i].empty();
  }
  if (changed && notifier) {
    notifier();
  }
  for (size_t i = 0; i < 4; ++i) {
    releaseList(previous[i]);
  }
  // Personal certificates that appeared are checked for expiry at once; the list's references go with the call.
  std::vector<X509Cert*>& appeared = found[storeIndex(CertStore::Personal)];
  if (!appeared.empty()) {
    auto certs = std::make_unique<std::vector<X509Cert*>>();
    // The swap empties found's personal list, so the release loop below does not drop the
    // references that scanAppeared now owns.
    certs->swap(appeared);
    EM_AsyncCall(scanAppeared, certs.release());
  }
  for (size_t i = 0; i < 4; ++i) {
    releaseList(found[i]);
  }
  releaseList(foundCrls);
}

}  // namespace CM
