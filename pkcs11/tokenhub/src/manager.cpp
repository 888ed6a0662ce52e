// The manager: the module list, token lookups and listings, logins, PIN changes and PIN requests.
#include <tokenhub/manager.h>

#include "cfg_file.h"
#include "provider_entry.h"
#include "saved_pins.h"
#include "token_entry.h"

#include <dirmap/dirmap.h>

#include <algorithm>
#include <shared_mutex>

namespace PKCS11 {

// Keeps the ordered list of PKCS#11 modules and runs token lookups, logins and PIN changes on top
// of it. A token operation finds its token under the list locks, takes a reference and then works
// without those locks. Listed entries are unlinked under the exclusive list lock and unloaded
// after it is released. Locks are taken in a fixed order: listLock before an entry's
// tokenListLock, and pinRequestLock before a token's sessionLoginLock. Modules of users' sessions
// share the list and are tied to a registration that must exist before they start.
struct Manager::Impl {
  // Held shared to walk the list and exclusively to change its members or order. It is mutable so
  // that const methods can lock it.
  mutable std::shared_mutex listLock;
  // Order matters: lookups take the first match, and members of a group stand directly behind
  // their leader. A leader's own groupLeader is null. LevelUpProvider moves a group as one block
  // and depends on this.
  std::vector<ProviderEntry*> list;
  // Guarded by pinRequestLock; the handler runs with it held so requests are asked one at a time.
  std::mutex pinRequestLock;
  // Not owned. Null means there is nobody to ask, and LoginOnDemand then reports the present login
  // state.
  TokenPasswordHandler* handler = nullptr;
};

namespace {

// Lets callers pass null for the default logger. The result can be used without a check, since the
// default is never null.
Logger* Or(Logger* log) { return log != nullptr ? log : Manager::GetDefaultLogger(); }

// Takes over the reference that FindToken added and gives it back on every way out of the calling
// method. Copying is deleted because two copies would release the same reference twice.
struct Ref {
  TokenEntry* token;
  explicit Ref(TokenEntry* t) : token(t) {}
  ~Ref() { ReleaseTokenRef(token); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  explicit operator bool() const { return token != nullptr; }
  TokenEntry* operator->() const { return token; }
};

// Goes from the surest sign to the weakest. Equal C_Initialize addresses mean one library in
// memory, even if it was reached by two paths. An equal name clashes next, before the kind of
// module or the user is looked at.
bool Duplicates(const ProviderEntry& m, const ProviderEntry& k) {
  CK_FUNCTION_LIST* ml = m.Functions() != nullptr ? m.Functions()->GetFunctionList() : nullptr;
  CK_FUNCTION_LIST* kl = k.Functions() != nullptr ? k.Functions()->GetFunctionList() : nullptr;
  if (ml != nullptr && kl != nullptr && ml->C_Initialize == kl->C_Initialize) return true;
  const ProviderInfo& mi = m.Info();
  const ProviderInfo& ki = k.Info();
  if (mi.name == ki.name) return true;
  if (mi.userModule != ki.userModule) return false;
  // Two different users may each have the same module. If either user is empty, that entry stands
  // for everyone and the comparison goes on.
  if (!mi.user.empty() && !ki.user.empty() && mi.user != ki.user) return false;
  if (mi.path == ki.path) return true;
  // Different paths can hold copies of one library, so two loaded modules with equal versions and
  // manufacturer count as the same. Without both loaded there are no reported values to compare.
  return mi.loaded && ki.loaded && mi.cryptokiVersion == ki.cryptokiVersion && mi.libraryVersion == ki.libraryVersion &&
         mi.manufacturer == ki.manufacturer;
}

// The descriptions the list file keeps: modules that are not grouped under another.
std::vector<ProviderInfo> FileRecords(const std::vector<ProviderEntry*>& list) {
  // Records come out in list order, so moving a group in the list changes the order in the file as
  // well.
  std::vector<ProviderInfo> records;
  for (ProviderEntry* entry : list) {
    if (entry->groupLeader == nullptr) records.push_back(entry->Info());
  }
  return records;
}

// Adds the bit and leaves the others as they were. Callers use it when the login itself returned
// CKR_PIN_LOCKED, whatever the token's own information says.
void SetPinState(TokenExtendedInfo& info, bool so) {
  info.pinState |= so ? PIN_STATE_SO_LOCKED : PIN_STATE_USER_LOCKED;
}

}  // namespace

Manager::Manager() : impl_(std::make_unique<Impl>()) {}

// Modules still listed stay loaded: the host frees them before the library goes.
Manager::~Manager() = default;

// The local static is initialized once even if several threads arrive together. The object is
// never deleted, so its destructor does not run at process exit and modules are released through
// FreeProviders.
Manager& Manager::Instance() {
  static Manager* manager = new Manager;
  return *manager;
}

// A true result means the module is listed, not that it works: one that failed to load stays
// listed with info.loaded false. The info argument is also output and ends up describing the
// module as loaded. A user module is merely registered here and starts later through
// User_StartProvider.
bool Manager::AddProvider(ProviderInfo& info, bool save) {
  // The fields go into the list file line by line; one with a line break is refused before anything is loaded.
  if (!ProviderFitsCfg(info)) {
    info.loaded = false;
    GetDefaultLogger()->LogAddProvider(info, false, "line break in provider name, path or user");
    return false;
  }
  auto* entry = new ProviderEntry;
  if (info.userModule) {
    info.loaded = false;
    entry->SetRegistration(info);
  } else {
    entry->LoadModule(info);
    // The duplicate mark may be in the caller's record or in the entry's own. Both are read before
    // the assignment below overwrites the caller's.
    const bool duplicate = info.duplicate || entry->Info().duplicate;
    info = entry->Info();
    info.duplicate = duplicate;
  }
  // Taken after the load, so readers of the list do not wait for the module to start. The
  // duplicate check and the insertion share one hold, so two threads cannot both add the same
  // module.
  std::unique_lock<std::shared_mutex> lock(impl_->listLock);
  bool duplicate = info.duplicate;
  for (ProviderEntry* listed : impl_->list) {
    if (duplicate) break;
    duplicate = Duplicates(*listed, *entry);
  }
  if (duplicate) {
    info.duplicate = true;
    GetDefaultLogger()->LogAddProvider(info, false, "same provider already exist");
    UnloadProvider(entry);
    return false;
  }
  // Listed before saving so that FileRecords includes it. The lock is still held if the save
  // fails, so pop_back removes exactly this entry.
  impl_->list.push_back(entry);
  if (save && !SaveProvidersInfoCfg(FileRecords(impl_->list), GetDefaultLogger())) {
    GetDefaultLogger()->LogAddProvider(
        info, false,
        ("can't save PKCS11 providers cfg to file: " + std::string(systemEtcDir()) + "pkcs11_providers.cfg").c_str());
    impl_->list.pop_back();
    lock.unlock();
    UnloadProvider(entry);
    return false;
  }
  uint64_t count = 0;
  if (info.loaded) {
    GetDefaultLogger()->LogAddProvider(info, true, "");
    // Tokens are read before the slot watcher starts and while the list is locked, so no lookup
    // meets the module with a half-filled token list. The count is therefore taken before watcher
    // events can change it.
    ReloadTokens(entry, false, true, "AddProvider");
    {
      std::shared_lock<std::shared_mutex> tokens(entry->tokenListLock);
      count = entry->tokens.size();
    }
    entry->StartSlotWatcher();
  }
  // Callbacks run unlocked. One that called EnumTokens, for example, would otherwise wait forever
  // for the lock its own thread holds.
  lock.unlock();
  if (info.loaded) {
    for (auto callback : Callbacks.providerStarted) callback(info, count);
  }
  return true;
}

// Removes a whole group even if info names just one member. With the list L, m1, m2, X and info
// matching m1, the leader is L, so L, m1 and m2 go and X stays.
void Manager::DelProvider(const ProviderInfo& info) {
  std::vector<ProviderEntry*> removed;
  {
    std::unique_lock<std::shared_mutex> lock(impl_->listLock);
    std::vector<ProviderEntry*> copy = impl_->list;
    auto it = std::find_if(copy.begin(), copy.end(), [&](ProviderEntry* e) { return e->Info().SameProvider(info); });
    if (it == copy.end()) return;
    ProviderEntry* leader = (*it)->groupLeader != nullptr ? (*it)->groupLeader : *it;
    for (auto i = copy.begin(); i != copy.end();) {
      if (*i == leader || (*i)->groupLeader == leader) {
        removed.push_back(*i);
        i = copy.erase(i);
      } else {
        ++i;
      }
    }
    // The shortened copy is saved before it replaces the list. If the save fails, the real list is
    // untouched and nothing is unloaded, so file and memory still agree.
    if (!SaveProvidersInfoCfg(FileRecords(copy), GetDefaultLogger())) return;
    impl_->list = std::move(copy);
  }
  // Members first, the leader last.
  std::stable_partition(removed.begin(), removed.end(), [](ProviderEntry* e) { return e->groupLeader != nullptr; });
  // The entries are already off the list, so the unloading runs without listLock and lookups carry
  // on meanwhile.
  for (ProviderEntry* entry : removed) UnloadProvider(entry);
}

// Swaps a group with the group before it. With A, a1, B, b1, C and info matching b1, start is B,
// begin is 2, end is 4 and prev is 0. The rotation gives B, b1, A, a1, C.
void Manager::LevelUpProvider(const ProviderInfo& info) {
  std::unique_lock<std::shared_mutex> lock(impl_->listLock);
  auto& list = impl_->list;
  auto found = std::find_if(list.begin(), list.end(), [&](ProviderEntry* e) { return e->Info().SameProvider(info); });
  if (found == list.end()) return;
  ProviderEntry* start = (*found)->groupLeader != nullptr ? (*found)->groupLeader : *found;
  std::size_t begin = static_cast<std::size_t>(std::find(list.begin(), list.end(), start) - list.begin());
  // A group already at the top has nowhere to go, and a leader that is not in the list gives an
  // index equal to the size.
  if (begin == 0 || begin >= list.size()) return;
  std::size_t end = begin + 1;
  while (end < list.size() && list[end]->groupLeader == start) ++end;
  ProviderEntry* before = list[begin - 1];
  // The entry just above may be the last member of its group. Going to its leader keeps the move
  // from landing in the middle of that group.
  ProviderEntry* beforeStart = before->groupLeader != nullptr ? before->groupLeader : before;
  std::size_t prev = static_cast<std::size_t>(std::find(list.begin(), list.end(), beforeStart) - list.begin());
  const std::vector<ProviderEntry*> old = list;
  std::rotate(list.begin() + static_cast<std::ptrdiff_t>(prev), list.begin() + static_cast<std::ptrdiff_t>(begin),
              list.begin() + static_cast<std::ptrdiff_t>(end));
  // The old order comes back if the file cannot be written, so memory and file do not drift apart.
  if (!SaveProvidersInfoCfg(FileRecords(list), GetDefaultLogger())) list = old;
}

// Appends to out without clearing it first.
void Manager::EnumProviders(std::vector<ProviderInfo>& out) const {
  std::shared_lock<std::shared_mutex> lock(impl_->listLock);
  for (ProviderEntry* entry : impl_->list) out.push_back(entry->Info());
}

// Saved PINs are read before the modules, so they are available when the modules' first tokens
// appear. The PIN lock is released before AddProvider runs.
void Manager::LoadProviders() {
  {
    std::unique_lock<std::shared_mutex> pins(SavedPinLock());
    LoadTokensPasswordsCfg(GetDefaultLogger());
  }
  std::vector<ProviderInfo> records;
  LoadProvidersInfoCfg(records, GetDefaultLogger());
  // Saving is off because the records come from the file itself. Saving after the first of three
  // would leave a file with one record.
  for (ProviderInfo& record : records) AddProvider(record, false);
}

// Takes one entry per turn and looks at the list afresh, so entries added meanwhile are freed too.
// The list file is not touched, and a later LoadProviders can read the modules again.
void Manager::FreeProviders() {
  for (;;) {
    ProviderEntry* entry;
    {
      std::unique_lock<std::shared_mutex> lock(impl_->listLock);
      if (impl_->list.empty()) return;
      entry = impl_->list.front();
      impl_->list.erase(impl_->list.begin());
    }
    UnloadProvider(entry);
  }
}

// Returns the token with a reference added, which the caller must release, usually through Ref.
// The reference is taken while the token list is still locked, so the token cannot leave between
// the match and AddRef.
TokenEntry* Manager::FindToken(const TokenInfo& token) const {
  std::shared_lock<std::shared_mutex> lock(impl_->listLock);
  auto sameStrings = [&token](const TokenInfo& info) {
    return info.label == token.label && info.model == token.model && info.manufacturer == token.manufacturer &&
           info.serial == token.serial;
  };
  // The id names one token wherever its module stands in the list: a user's session module may describe its token
  // with a system token's four strings and be listed first, and a record of the system token must still reach the
  // system token.
  if (token.id != 0) {
    for (ProviderEntry* entry : impl_->list) {
      std::shared_lock<std::shared_mutex> tokens(entry->tokenListLock);
      for (TokenEntry* candidate : entry->tokens) {
        const TokenInfo info = candidate->Info();
        // The id alone is not enough. If the strings differ, the token is passed over and the
        // search by strings below decides.
        if (info.id != token.id || !sameStrings(info)) continue;
        candidate->AddRef();
        return candidate;
      }
    }
  }
  // Without a present token of that id (the token left and came back, or the caller gives no id) the strings pick,
  // among tokens of the record's own kind only: a system token's record never falls to a user's session token, nor
  // a user token's to a system token. A user token's label ends in its owner's name, so equal strings are also the
  // same owner.
  const bool userSession = (token.flags & TOKEN_USER_MODULE) != 0;
  for (ProviderEntry* entry : impl_->list) {
    if (entry->Info().userModule != userSession) continue;
    std::shared_lock<std::shared_mutex> tokens(entry->tokenListLock);
    for (TokenEntry* candidate : entry->tokens) {
      if (!sameStrings(candidate->Info())) continue;
      candidate->AddRef();
      return candidate;
    }
  }
  return nullptr;
}

// A null provider means all modules. SystemOnly leaves out modules of users' sessions, and alg is
// handed to CollectTokens for each module that remains.
void Manager::EnumTokens(std::vector<TokenInfo>& out, const ProviderInfo* provider, uint32_t alg,
                         TokenScope scope) const {
  std::shared_lock<std::shared_mutex> lock(impl_->listLock);
  for (ProviderEntry* entry : impl_->list) {
    if (provider != nullptr && !entry->Info().SameProvider(*provider)) continue;
    if (scope == TokenScope::SystemOnly && entry->Info().userModule) continue;
    CollectTokens(entry, out, alg);
  }
}

void Manager::EnumTrustedTokens(std::vector<TokenInfo>& out) const {
  std::shared_lock<std::shared_mutex> lock(impl_->listLock);
  for (ProviderEntry* entry : impl_->list) {
    if (entry->IsTrusted()) CollectTokens(entry, out, 0);
  }
}

// Builds a union in order of first appearance. Tokens offering 1, 2 and 2, 3 give 1, 2, 3. Values
// the caller already had in out are not repeated either.
void Manager::GetDigestMechanisms(std::vector<uint32_t>& out) const {
  std::shared_lock<std::shared_mutex> lock(impl_->listLock);
  for (ProviderEntry* entry : impl_->list) {
    std::shared_lock<std::shared_mutex> tokens(entry->tokenListLock);
    for (TokenEntry* token : entry->tokens) {
      for (const MechanismInfo& m : token->DigestMechanisms()) {
        if (std::find(out.begin(), out.end(), m.alg) == out.end()) out.push_back(m.alg);
      }
    }
  }
}

void Manager::GetSigningMechanisms(std::vector<uint32_t>& out) const {
  std::shared_lock<std::shared_mutex> lock(impl_->listLock);
  for (ProviderEntry* entry : impl_->list) {
    std::shared_lock<std::shared_mutex> tokens(entry->tokenListLock);
    for (TokenEntry* token : entry->tokens) {
      for (pki_alg_t alg : token->SigningAlgorithms()) {
        if (std::find(out.begin(), out.end(), alg) == out.end()) out.push_back(alg);
      }
    }
  }
}

// Both vectors are replaced when the token is found and left as they were when it is not.
void Manager::GetKeyPairGenMechanisms(const TokenInfo& token, std::vector<MechanismInfo>& keyPairGen,
                                      std::vector<MechanismInfo>& digests) const {
  Ref ref(FindToken(token));
  if (!ref) return;
  keyPairGen = ref->KeyPairGenMechanisms();
  digests = ref->DigestMechanisms();
}

// With openType 0 support for the algorithm is enough. With another value the token must also be
// logged in already, as no login is tried here.
bool Manager::IsTokenSupportMechanism(const TokenInfo& token, uint32_t alg, uint32_t openType) const {
  Ref ref(FindToken(token));
  if (!ref || !ref->SupportsAlgorithm(alg)) return false;
  return openType == 0 || (ref->Flags() & TOKEN_LOGGED_IN) != 0;
}

bool Manager::IsTokenSupportOneStep(const TokenInfo& token, uint32_t alg) const {
  Ref ref(FindToken(token));
  return ref && ref->SupportsOneStep(alg);
}

bool Manager::GetSlotInfo(TokenInfo* out, const SlotInfo& selector, const char* caller) const {
  std::shared_lock<std::shared_mutex> lock(impl_->listLock);
  for (ProviderEntry* entry : impl_->list) {
    if (GetProviderSlotInfo(entry, out, selector, caller)) return true;
  }
  return false;
}

bool Manager::GetTokenExtendedInfo(const TokenInfo& token, TokenExtendedInfo& info,
                                   TokenExtendedInfo::Mode mode) const {
  Ref ref(FindToken(token));
  return ref && ref->GetExtendedInfo(info, mode);
}

bool Manager::GetTokenUserName(const TokenInfo& token, std::string& user) {
  Ref ref(FindToken(token));
  if (!ref) return false;
  user = ref->Provider()->Info().user;
  return true;
}

// Returns the description of the token as it is now. This can differ from the caller's record, for
// instance in the id, because FindToken may have matched by strings.
bool Manager::ResolveToken(const TokenInfo& token, TokenInfo& resolved, std::string& user) const {
  Ref ref(FindToken(token));
  if (!ref) return false;
  resolved = ref->Info();
  user = ref->Provider()->Info().user;
  return true;
}

bool Manager::TokenCheckSlot(const TokenInfo& token, const SlotInfo& selector) const {
  Ref ref(FindToken(token));
  return ref && MatchesSlotInfo(ref.token, selector);
}

// The shared lock is enough because entries change inside while the list itself does not.
// Registrations without a loaded module are skipped.
void Manager::ReloadTokensContent(uint32_t mode, const char* caller) const {
  std::shared_lock<std::shared_mutex> lock(impl_->listLock);
  for (ProviderEntry* entry : impl_->list) {
    if (entry->IsLoaded()) entry->ReloadTokensContent(mode, caller);
  }
}

void Manager::ReloadTokensFlags() const {
  std::shared_lock<std::shared_mutex> lock(impl_->listLock);
  for (ProviderEntry* entry : impl_->list) {
    std::shared_lock<std::shared_mutex> tokens(entry->tokenListLock);
    for (TokenEntry* token : entry->tokens) token->RefreshExtFlags();
  }
}

// Sets or clears the flag on each record, so a stale flag does not survive. The null argument asks
// whether a PIN is stored without fetching it, and the token need not be present.
void Manager::GetTokensPasswordSaved(std::vector<TokenInfo>& tokens) const {
  for (TokenInfo& token : tokens) {
    if (FindSavedPin(token, nullptr)) {
      token.flags |= TOKEN_PIN_SAVED;
    } else {
      token.flags &= ~TOKEN_PIN_SAVED;
    }
  }
}

// LoginOnDemand holds the same lock for the whole request, so this waits for a running one to
// finish. After it returns, the old handler is no longer called. Calling it from inside the
// handler would deadlock.
void Manager::SetTokenPasswordHandler(TokenPasswordHandler* handler) {
  std::lock_guard<std::mutex> lock(impl_->pinRequestLock);
  impl_->handler = handler;
}

// Returns false both for a missing token and for a failed login. In the second case info, if
// given, receives the token's PIN details.
bool Manager::TokenLogin(const TokenInfo& token, TokenLoginType type, const std::string& pin, TokenExtendedInfo* info,
                         Logger* logger) {
  logger = Or(logger);
  Ref ref(FindToken(token));
  if (!ref) return false;
  bool ok;
  {
    std::unique_lock<std::mutex> sessionLogin(ref->sessionLoginLock);
    TokenLoginContext context{&sessionLogin, ref.token};
    ok = SessionLogin(context, type == LOGIN_SO, pin, false, logger);
    if (!ok && info != nullptr) {
      ref->GetExtendedInfo(*info, TokenExtendedInfo::NumbersOnly);
      // Marks the PIN that was tried as locked, going by the result of this very login.
      if (context.lastResult == CKR_PIN_LOCKED) SetPinState(*info, type == LOGIN_SO);
    }
  }
  // The stored PIN changes after a successful login, so a mistyped one is not saved. The session
  // lock has been released by then.
  if (ok && type == LOGIN_USER_SAVE_PIN) SavePin(token, pin, logger);
  if (ok && type == LOGIN_USER_ERASE_PIN) ErasePin(token, logger);
  return ok;
}

void Manager::TokenLogout(const TokenInfo& token, Logger* logger) {
  Ref ref(FindToken(token));
  if (!ref) return;
  std::unique_lock<std::mutex> sessionLogin(ref->sessionLoginLock);
  TokenLoginContext context{&sessionLogin, ref.token};
  SessionLogout(context, Or(logger));
}

bool Manager::TokenInitialize(const TokenInfo& token, const std::string& label, const std::string& soPin,
                              const std::string& userPin, bool savePin, Logger* logger) {
  logger = Or(logger);
  Ref ref(FindToken(token));
  if (!ref) return false;
  // False asks for the whole token to be set up with a label, while TokenInitPassword passes true
  // and an empty label. A failure returns here, before the saved PIN is touched.
  if (!ref->Initialize(false, label, soPin, userPin, logger)) return false;
  if (savePin) {
    SavePin(token, userPin, logger);
  } else {
    ErasePin(token, logger);
  }
  return true;
}

namespace {

// LOGIN_USER_KEEP_PIN updates a PIN that is already stored but does not start storing one.
// LOGIN_USER_SAVE_PIN stores it either way.
bool StaysSaved(const TokenInfo& token, TokenLoginType type) {
  return type == LOGIN_USER_SAVE_PIN || (type == LOGIN_USER_KEEP_PIN && FindSavedPin(token, nullptr));
}

}  // namespace

bool Manager::TokenInitPassword(const TokenInfo& token, const std::string& soPin, const std::string& userPin,
                                TokenLoginType type, Logger* logger) {
  logger = Or(logger);
  Ref ref(FindToken(token));
  if (!ref) return false;
  // Asked before the PIN changes, so the answer reflects what was stored until now.
  const bool keep = StaysSaved(token, type);
  if (!ref->Initialize(true, "", soPin, userPin, logger)) return false;
  if (keep) {
    SavePin(token, userPin, logger);
  } else {
    ErasePin(token, logger);
  }
  return true;
}

bool Manager::TokenChangePassword(const TokenInfo& token, const std::string& oldPin, const std::string& newPin,
                                  TokenLoginType type, Logger* logger) {
  logger = Or(logger);
  Ref ref(FindToken(token));
  if (!ref) return false;
  const bool keep = StaysSaved(token, type);
  // On failure the old PIN still applies, so the stored copy is left alone. On success it is
  // either replaced or erased, because the old value would no longer open the token.
  if (!ref->ChangePassword(oldPin, newPin, type == LOGIN_SO, logger)) return false;
  if (keep) {
    SavePin(token, newPin, logger);
  } else {
    ErasePin(token, logger);
  }
  return true;
}

// The caller holds the token's session lock and holds it again on return, although it is released
// in between. Sources are tried in order: the PIN given, an existing login, the saved PIN, then
// the handler.
bool Manager::LoginOnDemand(TokenLoginContext& context, uint32_t openType, bool so, const std::string* pin,
                            Logger* logger) {
  logger = Or(logger);
  TokenEntry* token = context.token;
  std::unique_lock<std::mutex>& sessionLogin = *context.sessionLoginLock;
  if (pin != nullptr) return SessionLogin(context, so, *pin, false, logger);
  auto loggedIn = [&] { return so ? token->SoLoggedIn() : (token->Flags() & TOKEN_LOGGED_IN) != 0; };
  if (loggedIn()) return true;
  const TokenInfo info = token->Info();
  if (!so) {
    std::string saved;
    if (FindSavedPin(info, &saved)) {
      bool ok = SessionLogin(context, false, saved, true, logger);
      WipePin(saved);
      if (ok) return true;
      // A refused PIN is dropped. Otherwise each later request would try it again and use up the
      // attempts a token allows before it locks the PIN.
      ErasePin(info, logger);
    }
  }
  // With openType 2 the user is not asked, so the login fails once the quiet ways are used up.
  if (openType == 2) return false;

  const int kind = so ? 1 : 0;
  // Remembers which round this thread saw before waiting. If threads A and B both read 5 and A
  // asks first, A leaves 6 behind. B then sees 6 instead of 5 and takes the current login state
  // without a second prompt.
  const uint64_t round = token->loginRound[kind];
  // The session lock must be let go before waiting for pinRequestLock. The thread that owns the
  // request needs the session lock again to log in, and each would wait for the other.
  sessionLogin.unlock();
  std::unique_lock<std::mutex> request(impl_->pinRequestLock);
  sessionLogin.lock();
  bool result;
  if (impl_->handler != nullptr && token->loginRound[kind] == round) {
    TokenPasswordHandler* handler = impl_->handler;
    // The user may take long to answer, so the token is not blocked meanwhile. The request lock
    // stays held and keeps other prompts back.
    sessionLogin.unlock();
    std::string entered;
    bool savePin = false;
    if (!handler->RequestPassword(info, so, entered, savePin)) {
      result = false;
      sessionLogin.lock();
    } else {
      sessionLogin.lock();
      result = SessionLogin(context, so, entered, false, logger);
      const CK_RV last = context.lastResult;
      sessionLogin.unlock();
      // An SO PIN is not stored, even if the handler asks for it.
      if (result && savePin && !so) SavePin(info, entered, logger);
      WipePin(entered);
      TokenExtendedInfo extended;
      bool pass = false;
      if (!result) {
        pass = token->GetExtendedInfo(extended, TokenExtendedInfo::NumbersOnly);
        // A locked PIN is reported even when GetExtendedInfo failed, so the handler can still tell
        // the user why.
        if (last == CKR_PIN_LOCKED) {
          SetPinState(extended, so);
          pass = true;
        }
      }
      // The handler hears the outcome only if it supplied a PIN; a cancelled request gets no such
      // call. The session lock is free during the call and taken again for the caller.
      handler->LoginResult(info, so, result, pass ? &extended : nullptr);
      sessionLogin.lock();
    }
  } else {
    result = loggedIn();
  }
  // Everyone who waited for this kind takes this outcome.
  ++token->loginRound[kind];
  request.unlock();
  return result;
}

// Logs a token in with a stored PIN and does not prompt. If the token has none, the parent's PIN
// is used and also stored under this token's own record, where the next lookup finds it.
void AutoLogin(TokenEntry* token, TokenEntry* parent) {
  if (token == nullptr) return;
  Logger* logger = Manager::GetDefaultLogger();
  const TokenInfo info = token->Info();
  std::string pin;
  bool found = FindSavedPin(info, &pin);
  if (!found && parent != nullptr && FindSavedPin(parent->Info(), &pin)) {
    found = true;
    SavePin(info, pin, logger);
  }
  if (!found) return;
  bool ok;
  {
    std::unique_lock<std::mutex> sessionLogin(token->sessionLoginLock);
    TokenLoginContext context{&sessionLogin, token};
    ok = SessionLogin(context, false, pin, true, logger);
  }
  WipePin(pin);
  // The erase names this token's record, not the parent's.
  if (!ok) ErasePin(info, logger);
}

}  // namespace PKCS11

// --- modules of users' sessions ---------------------------------------------------------------------------------

namespace PKCS11 {

namespace {

// The largest size_t value, which cannot be a position in the list.
constexpr std::size_t kNone = ~std::size_t{0};

// The entry that stands for a description: the same identity, else the registration of that module for every user.
std::size_t FindRegistration(const std::vector<ProviderEntry*>& list, const ProviderInfo& info) {
  // An exact match wins over an open one wherever they stand. With an entry for everyone at 0 and
  // one for user u1 at 2, a request from u1 gives 2 and one from u2 gives 0.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i]->Info().SameProvider(info)) return i;
  }
  ProviderInfo everyone = info;
  everyone.user.clear();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i]->Info().SameProvider(everyone)) return i;
  }
  return kNone;
}

}  // namespace

// Takes ownership of the bridge at once, so the early return below frees it too. As with
// AddProvider, true means the module took its place in the list, and info.loaded tells whether it
// runs.
bool Manager::User_StartProvider(ProviderInfo& info, UserProviderBridge* bridge) {
  std::unique_ptr<UserProviderBridge> owned(bridge);
  // A module nobody registered is not started at all: its front end runs with a user's rights. The list may change
  // while the module starts, so the registration is looked up again below.
  info.userModule = true;
  bool registered;
  {
    std::shared_lock<std::shared_mutex> lock(impl_->listLock);
    registered = FindRegistration(impl_->list, info) != kNone;
  }
  if (!registered) {
    info.loaded = false;
    GetDefaultLogger()->LogAddProvider(info, false, "permission denied");
    return false;
  }
  auto* entry = new ProviderEntry;
  entry->InitializeUser(info, std::move(owned));
  const bool duplicate = info.duplicate || entry->Info().duplicate;
  info = entry->Info();
  info.duplicate = duplicate;
  // Collects what must be unloaded, either the refused new entry or the registration it replaces,
  // so that this happens after the list lock is released.
  std::vector<ProviderEntry*> setAside;
  bool result = false;
  uint64_t count = 0;
  {
    std::unique_lock<std::shared_mutex> lock(impl_->listLock);
    auto& list = impl_->list;
    const std::size_t pos = FindRegistration(list, info);
    if (pos == kNone) {
      GetDefaultLogger()->LogAddProvider(info, false, "permission denied");
      setAside.push_back(entry);
    } else if (info.duplicate || list[pos]->Info().loaded) {
      GetDefaultLogger()->LogAddProvider(info, false, "same user provider already exist");
      // User_StartProviderResult reads this state later. The values set here are 1 for a module
      // that did not load, 2 for one that runs and 3 for a duplicate.
      list[pos]->userStartState = 3;
      setAside.push_back(entry);
    } else {
      ProviderEntry* registration = list[pos];
      if (info.loaded) {
        GetDefaultLogger()->LogAddProvider(info, true, "");
        ReloadTokens(entry, false, true, "User_StartProvider");
        {
          std::shared_lock<std::shared_mutex> tokens(entry->tokenListLock);
          count = entry->tokens.size();
        }
        entry->StartSlotWatcher();
        registration->userStartState = 2;
      } else {
        registration->userStartState = 1;
      }
      if (!registration->Info().user.empty()) {
        // A registration for one user gives its place to the module.
        entry->userStartState = registration->userStartState;
        // The new entry takes over position, start state and leader, so the group and the order
        // stay as they were.
        entry->groupLeader = registration->groupLeader;
        list[pos] = entry;
        setAside.push_back(registration);
      } else {
        entry->groupLeader = registration;
        // A registration for everyone stays and leads the modules started under it. Inserting
        // right behind it keeps the group together: E, m1, X becomes E, m2, m1, X.
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(pos) + 1, entry);
      }
      result = true;
    }
  }
  for (ProviderEntry* e : setAside) UnloadProvider(e);
  if (result && info.loaded) {
    for (auto callback : Callbacks.providerStarted) callback(info, count);
  }
  return result;
}

// Reports how the start ended. True means there is an answer, with info.loaded saying whether the
// module runs, so states 0 and 1 return true with loaded false.
bool Manager::User_StartProviderResult(ProviderInfo& info) {
  std::vector<ProviderEntry*> removed;
  bool result = false;
  {
    std::unique_lock<std::shared_mutex> lock(impl_->listLock);
    auto& list = impl_->list;
    const std::size_t pos = FindRegistration(list, info);
    if (pos == kNone) {
      info.loaded = false;
      return false;
    }
    switch (list[pos]->userStartState) {
      case 0:
      case 1:
        info.loaded = false;
        return true;
      case 2:
        info.loaded = true;
        return true;
      // A duplicate start takes the whole group off the list and out of the file. The caller gets
      // false with info.duplicate set, and the entries are unloaded after the lock is released.
      case 3: {
        ProviderEntry* leader = list[pos]->groupLeader != nullptr ? list[pos]->groupLeader : list[pos];
        std::vector<ProviderEntry*> kept;
        for (ProviderEntry* e : list) {
          if (e == leader || e->groupLeader == leader) {
            removed.push_back(e);
          } else {
            kept.push_back(e);
          }
        }
        list = std::move(kept);
        SaveProvidersInfoCfg(FileRecords(list), GetDefaultLogger());
        info.loaded = false;
        info.duplicate = true;
        break;
      }
      default:
        break;
    }
  }
  std::stable_partition(removed.begin(), removed.end(), [](ProviderEntry* e) { return e->groupLeader != nullptr; });
  for (ProviderEntry* e : removed) UnloadProvider(e);
  return result;
}

// What happens depends on the entry's place. A member of a group is taken out and its registration
// remains. A module that had replaced a one-user registration gives the place back to a fresh one.
void Manager::User_StopProvider(const ProviderInfo& info) {
  ProviderEntry* removed = nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(impl_->listLock);
    auto& list = impl_->list;
    auto it = std::find_if(list.begin(), list.end(), [&](ProviderEntry* e) { return e->Info().SameProvider(info); });
    if (it == list.end()) return;
    ProviderEntry* entry = *it;
    if (entry->groupLeader != nullptr) {
      list.erase(it);
    } else if (entry->Functions() == nullptr) {
      // A registration that others may be grouped under stays as it is.
      return;
    } else {
      auto* registration = new ProviderEntry;
      // The new registration is marked as not loaded and sits at the same position, so a later
      // User_StartProvider finds it there.
      ProviderInfo copy = info;
      copy.loaded = false;
      registration->SetRegistration(copy);
      *it = registration;
    }
    removed = entry;
  }
  UnloadProvider(removed);
}

// A user sees the modules registered for that user and those registered for everyone. Other users'
// modules are left out.
void Manager::User_EnumProviders(const std::string& user, std::vector<ProviderInfo>& out) const {
  std::shared_lock<std::shared_mutex> lock(impl_->listLock);
  for (ProviderEntry* entry : impl_->list) {
    const ProviderInfo& info = entry->Info();
    if (info.userModule && (info.user.empty() || info.user == user)) out.push_back(info);
  }
}

// Registrations are skipped, since without a loaded module there is nothing to check.
void Manager::User_CheckProviders() const {
  std::shared_lock<std::shared_mutex> lock(impl_->listLock);
  for (ProviderEntry* entry : impl_->list) {
    if (entry->Info().userModule && entry->IsLoaded()) entry->CheckAlive();
  }
}

// Only the first entry with this identity counts. If it has no loaded module, the event is dropped
// and the search does not go on.
void Manager::User_ProviderSlotEvent(const ProviderInfo& info, uint32_t slotId, bool present) {
  std::shared_lock<std::shared_mutex> lock(impl_->listLock);
  for (ProviderEntry* entry : impl_->list) {
    if (entry->Info().SameProvider(info)) {
      if (entry->IsLoaded()) OnSlotEvent(entry, slotId, present, nullptr);
      return;
    }
  }
}

}  // namespace PKCS11
