// One token present in a slot of a loaded module: its cached information, mechanisms and session pool.
#pragma once

#include "functions.h"

#include <derkit/pki_alg.h>
#include <secret/sealed_secret.h>
#include <tokenhub/logger.h>
#include <tokenhub/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace PKCS11 {

class ProviderEntry;

class TokenEntry {
public:
  // Reads slot, token, PIN limits, extension flags and mechanisms; slotInfo may be null (then the slot is read).
  // The reference count starts at 1, the reference of the provider's token list.
  TokenEntry(ProviderEntry* provider, CK_SLOT_ID slot, const CK_SLOT_INFO* slotInfo);
  TokenEntry(const TokenEntry&) = delete;
  TokenEntry& operator=(const TokenEntry&) = delete;

  void AddRef();
  // Drops one reference; the last one destroys the token.
  friend void ReleaseTokenRef(TokenEntry* token);
  // Waits until only one reference (the caller's) is left; false when the deadline came first.
  [[nodiscard]] bool WaitForLastReference(std::chrono::steady_clock::time_point deadline);
  uint32_t RefCount() const;

  ProviderEntry* Provider() const { return provider_; }
  CK_SLOT_ID SlotId() const { return slot_; }
  // TokenInfo::id, fixed for the object's life: tells a token apart from a later one at the same address.
  uint64_t Id() const { return id_; }
  // A copy of the cached description.
  TokenInfo Info() const;
  uint32_t Flags() const;
  void SetFlags(uint32_t mask, bool on);
  std::string Text() const;
  std::string SlotDescription() const;
  uint32_t MinPinLen() const;
  uint32_t MaxPinLen() const;
  uint32_t ExtFlags() const;
  uint8_t MaxLoginAttempts() const;
  // False for a token the module reports not initialised (an empty slot waiting for its first initialisation).
  bool Initialized() const;
  // False when the module could not describe the token at the last read (C_GetTokenInfo failed).
  bool Described() const;

  // Re-reads everything but the mechanisms.
  void RefreshInfo(const CK_SLOT_INFO* slotInfo);
  // Reads the two vendor extensions into the object.
  void RefreshExtFlags();
  // True when the slot now shows another token; an unchanged token takes over the newly read flags.
  bool CheckChanged(bool refreshExt);
  bool GetExtendedInfo(TokenExtendedInfo& out, TokenExtendedInfo::Mode mode);

  // Mechanisms: read once, by the constructor.
  void ReadMechanisms();
  bool SupportsAlgorithm(pki_alg_t alg) const;
  // A mechanism that hashes and signs (or verifies) in one step for the hash-and-key code.
  bool SupportsOneStep(pki_alg_t alg) const;
  const std::vector<MechanismInfo>& KeyPairGenMechanisms() const { return keyPairGen_; }
  const std::vector<MechanismInfo>& DigestMechanisms() const { return digests_; }
  const std::vector<MechanismInfo>& SignatureMechanisms() const { return signatures_; }
  const std::vector<pki_alg_t>& SigningAlgorithms() const { return signingAlgs_; }

  // The session pool.
  CK_SESSION_HANDLE AcquireSession(Logger* log);
  // With the pool lock held by the caller; waits release and retake it.
  CK_SESSION_HANDLE AcquireSessionLocked(std::unique_lock<std::mutex>& poolLock, Logger* log);
  // Gives a handle back with the last result it got: pooled again, or retired when that result says it is dead
  // (CKR_SESSION_HANDLE_INVALID: the module ended it; CKR_TOKEN_NOT_PRESENT, CKR_DEVICE_ERROR: closed here first).
  void ReleaseSessionHandle(CK_SESSION_HANDLE handle, CK_RV lastResult, Logger* log);
  // Waits until every session is back in the pool, then closes them all.
  void CloseAllSessions(Logger* log, const char* caller);
  // Closes every pooled handle without waiting and without touching the open-session count.
  void ClosePooledSessions();
  uint64_t OpenSessionCount() const;
  std::size_t PooledSessionCount() const;
  std::mutex& PoolLock() { return poolLock_; }
  // Marks the token as being reset (no session may be taken or opened meanwhile); clearing wakes the waiters.
  void SetBusy(bool busy);

  // Private keys found for signing, by CKA_ID: the handle and the length of the last signature made with it. Token
  // objects only; dropped on every change of the login state, when the sessions are closed and when the token's
  // private keys change, and they go with the token when it is removed. Keeping is refused when the generation a
  // search started in has ended meanwhile.
  struct KeptKey {
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG signatureLength = 0;
  };
  bool FindKeptKey(const std::string& id, KeptKey& out) const;
  uint64_t KeyGeneration() const;
  void KeepKey(const std::string& id, const KeptKey& key, uint64_t generation);
  void ForgetKeys();
  std::size_t KeptKeyCount() const;

  // Login state. Login and Logout run with the pool lock and the state lock held exclusively.
  CK_RV Login(CK_SESSION_HANDLE session, bool so, const std::string& pin, bool saved, Logger* log);
  CK_RV Logout(CK_SESSION_HANDLE session, Logger* log);
  bool SoLoggedIn() const { return soLoggedIn_.load(std::memory_order_acquire); }
  // True when a user is logged in with exactly this PIN (under the state lock).
  bool HasUserPin(const std::string& pin);
  bool HasStoredUserPin();
  // Changes the SO PIN (so) or the user PIN; takes the session-login lock itself.
  bool ChangePassword(const std::string& oldPin, const std::string& newPin, bool so, Logger* log);
  // C_InitToken (unless userPinOnly) and C_InitPIN with every session of the token closed; refuses to run twice.
  bool Initialize(bool userPinOnly, const std::string& label, const std::string& soPin, const std::string& userPin,
                  Logger* log);

  // The on-demand login's waiters, one round per kind (0 user, 1 SO); guarded by sessionLoginLock. A waiter whose
  // round is over takes the outcome of the request that ended it.
  uint64_t loginRound[2] = {0, 0};

  // Taken exclusively around login, logout and PIN change; shared around token-session operations.
  std::shared_mutex stateLock;
  // Serialises session opening with login.
  std::mutex sessionLoginLock;
  // Where data objects keep the system's id: CKA_ID, or CKA_OBJECT_ID on modules that refuse CKA_ID for them;
  // ~0 until a token session has asked the module.
  std::atomic<CK_ATTRIBUTE_TYPE> dataObjectIdType{~CK_ATTRIBUTE_TYPE{0}};

private:
  ~TokenEntry();

  ProviderFunctions* Fn() const;
  ProviderFunctionsExt* Ext() const;

  // Counts the token in its module until the destructor's last call into the module is done, also when the
  // constructor fails; the module is not finalised before the count is 0.
  struct ModuleHold {
    explicit ModuleHold(ProviderEntry* provider);
    ~ModuleHold();
    ModuleHold(const ModuleHold&) = delete;
    ModuleHold& operator=(const ModuleHold&) = delete;
    ProviderEntry* provider;
  };
  ModuleHold hold_;

  mutable std::mutex refLock_;
  std::condition_variable refCv_;
  uint32_t refCount_ = 1;

  ProviderEntry* provider_;
  CK_SLOT_ID slot_;
  const uint64_t id_;

  // The cached description and what goes with it; infoLock_ is taken alone, for copies and updates.
  mutable std::mutex infoLock_;
  TokenInfo info_;
  uint32_t extFlags_ = 0;
  uint8_t maxLoginAttempts_ = 0;
  uint32_t minPinLen_ = 0;
  uint32_t maxPinLen_ = 0;
  std::string slotDescription_;
  // Whether the module reports the token initialised; sessions are opened only on one that is.
  bool initialized_ = true;
  bool described_ = false;

  std::vector<MechanismInfo> keyPairGen_;
  std::vector<MechanismInfo> digests_;
  std::vector<MechanismInfo> signatures_;
  std::vector<pki_alg_t> signingAlgs_;

  mutable std::mutex poolLock_;
  std::condition_variable poolSignal_;
  std::deque<CK_SESSION_HANDLE> pool_;
  uint64_t openSessions_ = 0;
  bool busy_ = false;

  mutable std::mutex keyLock_;
  std::map<std::string, KeptKey> keptKeys_;
  uint64_t keyGeneration_ = 0;

  std::atomic<bool> soLoggedIn_{false};
  // The PIN of the current user login, kept sealed so that it can be compared with a later one; cleared when the
  // login ends.
  secret::SealedSecret userPin_;
};

// What a login step works with: the session-login lock its caller holds, the token, the session to use (0: one from
// the pool) and the result of the last module call.
struct TokenLoginContext {
  std::unique_lock<std::mutex>* sessionLoginLock;
  TokenEntry* token;
  CK_SESSION_HANDLE session = 0;
  CK_RV lastResult = CKR_OK;
};

// The login of the manager and of token sessions: PIN limits, the check against the current login, the session, the
// tokenLoggedIn callbacks.
bool SessionLogin(TokenLoginContext& context, bool so, const std::string& pin, bool saved, Logger* log);
void SessionLogout(TokenLoginContext& context, Logger* log);

// Drops one reference of a token; the last one destroys it.
void ReleaseTokenRef(TokenEntry* token);

// Fills a record from C_GetTokenInfo (under the module-call lock); raw, when given, receives the module's
// structure. On failure the label reads "undefined" and the rest stays as it was.
bool ReadTokenInfo(ProviderEntry* provider, TokenInfo& info, CK_SLOT_ID slot, CK_TOKEN_INFO* raw, bool logErrors);

// The CKM_ name of a mechanism, or "".
const char* MechanismName(CK_MECHANISM_TYPE mechanism);
// The algorithm a mechanism serves (0 for an unlisted one) and the flags assumed when the token is not asked.
pki_alg_t MechanismToAlg(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO& predefined);

}  // namespace PKCS11
