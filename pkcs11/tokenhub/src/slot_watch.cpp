// Keeping a module's token list true: the poll and slot-event threads, full reloads and single-slot changes.
#include "provider_entry.h"

#include "text.h"
#include "token_entry.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace PKCS11 {

namespace {

Logger* Log() { return Manager::GetDefaultLogger(); }

// More slot ids than this are taken as a broken answer rather than allocated.
constexpr CK_ULONG kMaxSlots = 65536;
// Room that serves the usual module without a second allocation.
constexpr CK_ULONG kSlotRoom = 128;

void NotifyInserted(const TokenInfo& info) {
  for (auto* callback : Callbacks.tokenInserted) callback(info);
}

void NotifyRemoved(const TokenInfo& info) {
  for (auto* callback : Callbacks.tokenRemoved) callback(info);
}

std::vector<TokenEntry*>::iterator FindSlot(ProviderEntry* entry, CK_SLOT_ID slot) {
  return std::find_if(entry->tokens.begin(), entry->tokens.end(),
                      [slot](const TokenEntry* token) { return token->SlotId() == slot; });
}

void LogRefusal(ProviderEntry* entry, CK_SLOT_ID slot, const char* why, const char* caller) {
  Log()->LogMessage(1, (std::string("TokenInsert: refused, ") + why + ", slot id: " + Dec(slot) +
                        ", provider: " + entry->Text() + ", called from: " + caller)
                           .c_str());
}

// A slot the module reports changed: its own slot information decides between insertion and removal, and a slot
// it cannot describe drops the event.
void SlotChanged(ProviderEntry* entry, CK_SLOT_ID slot) {
  CK_SLOT_INFO slotInfo;
  std::memset(&slotInfo, 0, sizeof slotInfo);
  CK_RV rv;
  {
    std::lock_guard<std::mutex> call(entry->ModuleCallLock());
    rv = entry->Functions()->C_GetSlotInfo(slot, &slotInfo);
  }
  if (rv != CKR_OK) {
    Log()->LogCallError(0, "C_GetSlotInfo", rv, ("slot id: " + Dec(slot) + ", provider: " + entry->Text()).c_str());
    return;
  }
  if (slotInfo.flags & CKF_TOKEN_PRESENT) {
    TokenInsert(entry, slot, &slotInfo, true, "OnSlotEvent");
  } else {
    TokenRemove(entry, slot, true, "OnSlotEvent");
  }
}

}  // namespace

void PollSlotsThreadProc(ProviderEntry* entry) {
  const auto interval = std::chrono::milliseconds(static_cast<uint64_t>(entry->info_.pollInterval) * 1000);
  std::unique_lock<std::mutex> lock(entry->threadLock_);
  while (entry->IsLoaded() && !entry->threadStop_) {
    entry->threadCv_.wait_for(lock, interval, [entry] { return !entry->IsLoaded() || entry->threadStop_; });
    if (!entry->IsLoaded() || entry->threadStop_) break;
    lock.unlock();
    ReloadTokens(entry, true, false, "PollSlotsThreadProc");
    lock.lock();
  }
}

void WaitSlotEventsThreadProc(ProviderEntry* entry) {
  CK_FLAGS flags = 0;
  const std::string provider = entry->Text();
  for (;;) {
    const char* mode = flags == 0 ? "block" : "CKF_DONT_BLOCK";
    Log()->LogMessage(2, (std::string("C_WaitForSlotEvent(") + mode + "), provider: " + provider).c_str());
    CK_SLOT_ID slot = 0;
    CK_RV rv = entry->Functions()->C_WaitForSlotEvent(flags, &slot, nullptr);
    Log()->LogMessage(2, (std::string("C_WaitForSlotEvent(") + mode + ") -> rv: " + Logger::ResCodeToStr(rv) +
                          ", slot: " + Dec(slot) + ", provider: " + provider)
                             .c_str());
    if (rv == CKR_OK) {
      SlotChanged(entry, slot);
      continue;
    }
    if (rv == CKR_NO_EVENT) {
      if (flags == 0) continue;
      std::unique_lock<std::mutex> lock(entry->threadLock_);
      if (!entry->IsLoaded()) {
        entry->threadStop_ = true;
        entry->threadCv_.notify_all();
        return;
      }
      entry->threadCv_.wait_for(lock, std::chrono::milliseconds(3000),
                                [entry] { return !entry->IsLoaded() || entry->threadStop_; });
      continue;
    }
    if (rv == CKR_FUNCTION_NOT_SUPPORTED && flags == 0) {
      flags = CKF_DONT_BLOCK;
      continue;
    }
    std::lock_guard<std::mutex> lock(entry->threadLock_);
    entry->threadStop_ = true;
    entry->threadCv_.notify_all();
    return;
  }
}

CK_RV ProviderEntry::ReadSlotList(std::vector<CK_SLOT_ID>& out, Logger* logger, const char* caller) {
  out.clear();
  if (logger == nullptr) logger = Log();
  CK_RV rv = CKR_GENERAL_ERROR;
  CK_ULONG count = 0;
  std::vector<CK_SLOT_ID> room;
  {
    std::lock_guard<std::mutex> call(moduleCallLock_);
    bool listGiven = false;
    int setups = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (listGiven) count = room.size();
      rv = functions_->C_GetSlotList(CK_TRUE, listGiven ? room.data() : nullptr, &count);
      if (rv == CKR_OK && listGiven) {
        if (count > room.size()) rv = CKR_GENERAL_ERROR;  // more than the room it was given
        break;
      }
      if (rv == CKR_OK && count == 0) break;
      if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) break;
      if (count > kMaxSlots) {
        rv = CKR_GENERAL_ERROR;
        break;
      }
      if (++setups == 3) {
        rv = CKR_BUFFER_TOO_SMALL;
        break;
      }
      room.assign(std::max(count, rv == CKR_OK ? kSlotRoom : count), 0);
      if (room.empty()) room.assign(kSlotRoom, 0);
      listGiven = true;
    }
  }
  if (rv != CKR_OK) {
    logger->LogCallError(0, "C_GetSlotList", rv, ("provider: " + Text() + ", called from: " + caller).c_str());
    return rv;
  }
  if (count > 0) out.assign(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(count));
  return rv;
}

void ReloadTokens(ProviderEntry* entry, bool notify, bool refreshExt, const char* caller) {
  if (entry->Functions() == nullptr) return;
  std::vector<CK_SLOT_ID> slots;
  entry->ReadSlotList(slots, Log(), caller);

  // The module is asked with no list lock held: a user's front end may take up to its receiver wait for each answer,
  // and every token lookup of the daemon reads these lists. The known tokens are checked and the new ones described
  // on this call's own references; the list is then only compared and changed under the lock, where whatever
  // another update put there meanwhile stays.
  std::vector<TokenEntry*> known;
  {
    std::shared_lock<std::shared_mutex> list(entry->tokenListLock);
    known = entry->tokens;
    for (TokenEntry* token : known) token->AddRef();
  }
  std::unordered_map<CK_SLOT_ID, TokenEntry*> knownBySlot;
  for (TokenEntry* token : known) knownBySlot.emplace(token->SlotId(), token);
  struct Step {
    CK_SLOT_ID slot;
    uint64_t seenId;    // the token found for the slot, 0 for none
    TokenEntry* fresh;  // its replacement, null when it is unchanged
  };
  std::vector<Step> steps;
  steps.reserve(slots.size());
  std::unordered_set<CK_SLOT_ID> slotSet;
  for (CK_SLOT_ID slot : slots) {
    if (!slotSet.insert(slot).second) continue;  // a slot listed twice is one slot
    auto it = knownBySlot.find(slot);
    TokenEntry* seen = it != knownBySlot.end() ? it->second : nullptr;
    if (seen != nullptr && !seen->CheckChanged(refreshExt)) {
      steps.push_back({slot, seen->Id(), nullptr});
    } else {
      steps.push_back({slot, seen != nullptr ? seen->Id() : 0, new TokenEntry(entry, slot, nullptr)});
    }
  }
  // Dropped before the lock is taken: a stop waits for the last reference with that lock held.
  for (TokenEntry* token : known) ReleaseTokenRef(token);

  std::vector<TokenEntry*> added;
  std::vector<TokenEntry*> deleted;
  std::vector<TokenEntry*> spares;
  std::size_t existing = 0;
  {
    std::unique_lock<std::shared_mutex> list(entry->tokenListLock);
    // A stop that came meanwhile has emptied the list or is about to: nothing goes into it any more.
    const bool loaded = entry->IsLoaded();
    std::unordered_map<CK_SLOT_ID, TokenEntry*> listed;
    for (TokenEntry* token : entry->tokens) listed.emplace(token->SlotId(), token);
    std::unordered_set<TokenEntry*> replaced;
    for (const Step& step : steps) {
      auto it = listed.find(step.slot);
      TokenEntry* now = it != listed.end() ? it->second : nullptr;
      if (!loaded || (now != nullptr && now->Id() != step.seenId)) {
        if (step.fresh != nullptr) spares.push_back(step.fresh);
        continue;
      }
      if (step.fresh == nullptr) {
        if (now != nullptr) ++existing;
        continue;
      }
      if (now != nullptr) {
        replaced.insert(now);
        deleted.push_back(now);
      }
      added.push_back(step.fresh);
    }
    if (loaded) {
      std::vector<TokenEntry*> kept;
      kept.reserve(entry->tokens.size() + added.size());
      for (TokenEntry* token : entry->tokens) {
        if (replaced.count(token) != 0) continue;
        if (slotSet.count(token->SlotId()) == 0) {
          deleted.push_back(token);
        } else {
          kept.push_back(token);
        }
      }
      for (TokenEntry* token : added) {
        kept.push_back(token);
        token->AddRef();
      }
      entry->tokens = std::move(kept);
    }
  }
  for (TokenEntry* token : spares) ReleaseTokenRef(token);
  if (added.empty() && deleted.empty()) return;

  const std::string provider = entry->Text();
  Log()->LogMessage(2, ("ReloadTokens: slots list changed, count: " + Dec(slots.size()) +
                        ", new: " + Dec(added.size()) + ", del: " + Dec(deleted.size()) + ", exist: " + Dec(existing) +
                        ", provider: " + provider + ", called from: " + caller)
                           .c_str());
  for (TokenEntry* token : deleted) {
    TokenInfo info = token->Info();
    Log()->LogMessage(1, ("TokenRemove: " + info.Text() + ", slot id: " + Dec(token->SlotId()) +
                          ", provider: " + provider + ", called from: " + caller)
                             .c_str());
    if (notify) NotifyRemoved(info);
    ReleaseTokenRef(token);
  }
  for (TokenEntry* token : added) {
    TokenInfo info = token->Info();
    Log()->LogMessage(1, ("TokenInsert: " + info.Text() + ", slot id: " + Dec(token->SlotId()) +
                          ", provider: " + provider + ", called from: " + caller)
                             .c_str());
    if (notify) NotifyInserted(info);
    AutoLogin(token, nullptr);
    ReleaseTokenRef(token);
  }
}

bool TokenInsert(ProviderEntry* entry, CK_SLOT_ID slot, const CK_SLOT_INFO* slotInfo, bool notify, const char* caller) {
  if (!entry->IsLoaded()) return false;
  CK_SLOT_ID parentSlot = slot;
  if (notify && entry->Extensions() != nullptr) {
    CK_SLOT_ID answer = 0;
    CK_RV rv;
    {
      std::lock_guard<std::mutex> call(entry->ModuleCallLock());
      rv = entry->Extensions()->C_GetTokenParent(slot, &answer);
    }
    if (rv == CKR_OK) parentSlot = answer;
  }

  // As in ReloadTokens: the module is asked on this call's references with no list lock held, and the list is only
  // compared and changed under it.
  TokenEntry* seen = nullptr;
  {
    std::shared_lock<std::shared_mutex> list(entry->tokenListLock);
    auto it = FindSlot(entry, slot);
    if (it != entry->tokens.end()) {
      seen = *it;
      seen->AddRef();
    }
  }
  TokenEntry* token = nullptr;  // this call's reference on the token in the slot
  TokenEntry* fresh = nullptr;
  uint64_t seenId = 0;
  if (seen != nullptr && !seen->CheckChanged(true)) {
    token = seen;
  } else {
    if (seen != nullptr) {
      seenId = seen->Id();
      ReleaseTokenRef(seen);  // before the lock: a stop waits for the last reference with it held
    }
    fresh = new TokenEntry(entry, slot, slotInfo);
    // A token the module cannot describe is of no use to anyone; listing it would let any event add an entry.
    if (!fresh->Described()) {
      ReleaseTokenRef(fresh);
      LogRefusal(entry, slot, "no token information", caller);
      return false;
    }
  }

  TokenEntry* old = nullptr;
  TokenEntry* parent = nullptr;
  bool created = false;
  if (fresh != nullptr) {
    TokenEntry* spare = nullptr;
    bool full = false;
    {
      std::unique_lock<std::shared_mutex> list(entry->tokenListLock);
      auto it = FindSlot(entry, slot);
      if (!entry->IsLoaded()) {
        spare = fresh;
      } else if (it != entry->tokens.end() && (*it)->Id() != seenId) {
        // Another update put a token there first: this event finds it as an existing one.
        spare = fresh;
        token = *it;
        token->AddRef();
      } else if (it == entry->tokens.end() && entry->tokens.size() >= kMaxSlots) {
        spare = fresh;
        full = true;
      } else {
        if (it != entry->tokens.end()) {
          old = *it;  // with the list's reference
          entry->tokens.erase(it);
        }
        entry->tokens.push_back(fresh);
        token = fresh;
        token->AddRef();
        created = true;
        if (parentSlot != slot) {
          auto p = FindSlot(entry, parentSlot);
          if (p != entry->tokens.end()) {
            parent = *p;
            parent->AddRef();
          }
        }
      }
    }
    if (spare != nullptr) ReleaseTokenRef(spare);
    if (full) LogRefusal(entry, slot, "token list full", caller);
    if (token == nullptr) return false;
  } else if (!entry->IsLoaded()) {
    ReleaseTokenRef(token);
    return false;
  }

  const std::string provider = entry->Text();
  if (!created) token->CloseAllSessions(Log(), caller);
  if (old != nullptr) {
    TokenInfo oldInfo = old->Info();
    Log()->LogMessage(1, ("TokenRemove: " + oldInfo.Text() + ", slot id: " + Dec(slot) + ", provider: " + provider +
                          ", called from: " + caller)
                             .c_str());
    if (notify) NotifyRemoved(oldInfo);
    ReleaseTokenRef(old);
  }
  TokenInfo info = token->Info();
  std::string line = std::string(created ? "TokenInsert: " : "TokenExist: ") + info.Text() + ", slot id: " + Dec(slot) +
                     ", provider: " + provider;
  if (parent != nullptr) line += ", parent: " + parent->Text() + " (" + Dec(parentSlot) + ")";
  line += std::string(", called from: ") + caller;
  Log()->LogMessage(1, line.c_str());
  if (notify) NotifyInserted(info);
  AutoLogin(token, parent);
  if (parent != nullptr) ReleaseTokenRef(parent);
  ReleaseTokenRef(token);
  return created;
}

bool TokenRemove(ProviderEntry* entry, CK_SLOT_ID slot, bool notify, const char* caller) {
  TokenInfo info;
  {
    std::unique_lock<std::shared_mutex> list(entry->tokenListLock);
    auto it = FindSlot(entry, slot);
    if (it == entry->tokens.end()) return false;
    TokenEntry* token = *it;
    info = token->Info();
    entry->tokens.erase(it);
    ReleaseTokenRef(token);
  }
  Log()->LogMessage(1, ("TokenRemove: " + info.Text() + ", slot id: " + Dec(slot) + ", provider: " + entry->Text() +
                        ", called from: " + caller)
                           .c_str());
  if (notify) NotifyRemoved(info);
  return true;
}

void OnSlotEvent(ProviderEntry* entry, CK_SLOT_ID slot, bool inserted, const CK_SLOT_INFO* slotInfo) {
  if (!inserted) {
    TokenRemove(entry, slot, true, "OnSlotEvent");
  } else if (slotInfo == nullptr) {
    // A report from a user's front end may name any slot: the module's own slot information decides, as for the
    // watcher's events.
    SlotChanged(entry, slot);
  } else {
    TokenInsert(entry, slot, slotInfo, true, "OnSlotEvent");
  }
}

void ProviderEntry::ReloadTokensContent(uint32_t waitMode, const char* caller) {
  if (extensions_ != nullptr && extensions_->C_ReloadSlotsRequest(waitMode != 1 ? 1 : 0) == CKR_OK) return;
  ReloadTokens(this, true, true, caller);
}

}  // namespace PKCS11
