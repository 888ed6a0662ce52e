// One PKCS#11 module: its library, call tables, tokens and slot watcher.
#pragma once

#include "functions.h"

#include <tokenhub/logger.h>
#include <tokenhub/module_library.h>
#include <tokenhub/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace PKCS11 {

class TokenEntry;

class ProviderEntry {
public:
  ProviderEntry() = default;
  ProviderEntry(const ProviderEntry&) = delete;
  ProviderEntry& operator=(const ProviderEntry&) = delete;
  // Runs the stop sequence unless Stop has completed it.
  ~ProviderEntry();

  // How long the stop waits for the users of this module's tokens to let go.
  static constexpr std::chrono::milliseconds kStopLimit{60000};

  // The stop sequence: watcher ended, tokenRemoved for every token, every token object gone (listed or not),
  // C_Finalize, tables and library released. False when tokens are still held after limit: the module then stays
  // initialised and loaded for their holders, the entry must not be destroyed, and a later call goes on from there.
  bool Stop(std::chrono::milliseconds limit = kStopLimit);

  // Kept by every TokenEntry of this module, from its construction to the end of its destruction.
  void TokenCreated();
  void TokenDestroyed();

  // A module of a [PROVIDER] entry: load, bind, initialise.
  bool LoadModule(const ProviderInfo& info);
  // A [PROVIDER USER] registration: only the description, nothing loaded.
  void SetRegistration(const ProviderInfo& info) {
    info_ = info;
    info_.loaded = false;
  }
  // A module of a user's session, run by its front end behind bridge (which this entry owns from now on): the
  // proxy call tables, then the common second half. Fills the description from info and the module.
  bool InitializeUser(const ProviderInfo& info, std::unique_ptr<UserProviderBridge> bridge);
  // The common second half: C_Initialize (with the duplicate test) and C_GetInfo.
  bool StartModule();
  bool CheckAlive();
  // Called once the entry is published, loaded and its first token scan is done.
  void StartSlotWatcher();

  // One module's part of an explicit reload: the module's own reload when it offers one, else a full re-read.
  void ReloadTokensContent(uint32_t waitMode, const char* caller);
  // Slot ids with a token, read under the module-call lock; count 0 on failure, which is logged.
  CK_RV ReadSlotList(std::vector<CK_SLOT_ID>& out, Logger* logger, const char* caller);

  const ProviderInfo& Info() const { return info_; }
  std::string Text() const { return info_.Text(); }
  bool IsLoaded() const { return loaded_.load(std::memory_order_acquire); }
  bool HasWatcher() const;
  bool IsTrusted() const { return cryptokiMajor_ > 2 || (cryptokiMajor_ == 2 && cryptokiMinor_ >= 20); }

  ProviderFunctions* Functions() const { return functions_.get(); }
  ProviderFunctionsExt* Extensions() const { return extensions_; }
  std::mutex& ModuleCallLock() { return moduleCallLock_; }

  // The token list: exclusive for updates, shared for readers. Each element holds one reference.
  std::shared_mutex tokenListLock;
  std::vector<TokenEntry*> tokens;

  ProviderEntry* groupLeader = nullptr;
  uint32_t userStartState = 0;

private:
  friend void PollSlotsThreadProc(ProviderEntry* entry);
  friend void WaitSlotEventsThreadProc(ProviderEntry* entry);

  void SetLoaded(bool loaded);

  void* module_ = nullptr;
  std::thread watcher_;
  ProviderInfo info_;
  std::unique_ptr<ProviderFunctions> functions_;
  std::unique_ptr<ProviderFunctionsExt> ownedExtensions_;
  ProviderFunctionsExt* extensions_ = nullptr;
  uint8_t cryptokiMajor_ = 0;
  uint8_t cryptokiMinor_ = 0;
  std::atomic<bool> loaded_{false};
  std::mutex moduleCallLock_;
  // The tokens are out of the list, and C_Finalize waits for the last of them to go.
  bool finalizeOwed_ = false;
  // The whole stop sequence has run.
  bool stopped_ = false;

  // The token objects alive, whether listed or only held by their users (sessions, lookups).
  std::mutex liveLock_;
  std::condition_variable liveCv_;
  uint64_t liveTokens_ = 0;

  // The watcher's stop handshake and timed pauses.
  mutable std::mutex threadLock_;
  std::condition_variable threadCv_;
  bool threadRunning_ = false;
  bool threadStop_ = false;
};

// Stops and destroys an entry taken out of the manager's list; one whose tokens are still in use after the stop's
// limit is left as it is (loaded, never freed) rather than freed under their holders.
void UnloadProvider(ProviderEntry* entry);

// Handed to a module's C_RegisterLogCallback.
void ModuleLogCallback(int level, int kind, const char* first, const char* second);

void PollSlotsThreadProc(ProviderEntry* entry);
void WaitSlotEventsThreadProc(ProviderEntry* entry);
// Re-reads the slots and brings the token list up to date.
void ReloadTokens(ProviderEntry* entry, bool notify, bool refreshExt, const char* caller);
// One slot's insertion; true when a new token object was made.
bool TokenInsert(ProviderEntry* entry, CK_SLOT_ID slot, const CK_SLOT_INFO* slotInfo, bool notify, const char* caller);
// One slot's removal; true when a token was removed.
bool TokenRemove(ProviderEntry* entry, CK_SLOT_ID slot, bool notify, const char* caller);
void OnSlotEvent(ProviderEntry* entry, CK_SLOT_ID slot, bool inserted, const CK_SLOT_INFO* slotInfo);

// The manager's login of a newly present token with its own or its parent token's saved PIN.
void AutoLogin(TokenEntry* token, TokenEntry* parent);

// Slot selectors: a text that starts with "not " is negated by it unless nothing follows.
bool ProviderMatches(const std::string& pattern, const ProviderInfo& info);
// For a token the caller holds a reference on.
bool MatchesSlotInfo(TokenEntry* token, const SlotInfo& selector);
// The first slot of the module that matches, described in out.
bool GetProviderSlotInfo(ProviderEntry* entry, TokenInfo* out, const SlotInfo& selector, const char* caller);
// Appends the tokens that support alg (0: all).
void CollectTokens(ProviderEntry* entry, std::vector<TokenInfo>& out, uint32_t alg);

}  // namespace PKCS11
