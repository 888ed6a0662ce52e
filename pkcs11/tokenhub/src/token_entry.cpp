// A token's cached state: reading and refreshing its information, change detection and the extended information.
#include "token_entry.h"

#include "provider_entry.h"
#include "saved_pins.h"
#include "text.h"

#include <atomic>
#include <cstring>

namespace PKCS11 {

namespace {

Logger* Log() { return Manager::GetDefaultLogger(); }

bool Unavailable(CK_ULONG value) { return value == CK_UNAVAILABLE_INFORMATION; }

// The handles clients know tokens by (TokenInfo::id): numbers the process never gives twice, which tell nothing of
// where a token lies in memory; found again by Manager::FindToken over the token lists.
std::atomic<uint64_t> g_next_token_id{1};

std::string SlotText(ProviderEntry* provider, CK_SLOT_ID slot) {
  return "provider: " + provider->Text() + ", slot id: " + Dec(slot);
}

}  // namespace

TokenEntry::ModuleHold::ModuleHold(ProviderEntry* p) : provider(p) { provider->TokenCreated(); }

TokenEntry::ModuleHold::~ModuleHold() { provider->TokenDestroyed(); }

TokenEntry::TokenEntry(ProviderEntry* provider, CK_SLOT_ID slot, const CK_SLOT_INFO* slotInfo)
    : hold_(provider), provider_(provider), slot_(slot), id_(g_next_token_id.fetch_add(1, std::memory_order_relaxed)) {
  info_.id = id_;
  RefreshInfo(slotInfo);
  ReadMechanisms();
}

TokenEntry::~TokenEntry() {
  ClosePooledSessions();
  userPin_.clear();
}

ProviderFunctions* TokenEntry::Fn() const { return provider_->Functions(); }
ProviderFunctionsExt* TokenEntry::Ext() const { return provider_->Extensions(); }

void TokenEntry::AddRef() {
  std::lock_guard<std::mutex> lock(refLock_);
  ++refCount_;
}

void ReleaseTokenRef(TokenEntry* token) {
  if (token == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(token->refLock_);
    if (--token->refCount_ != 0) {
      token->refCv_.notify_all();
      return;
    }
  }
  delete token;
}

bool TokenEntry::WaitForLastReference(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(refLock_);
  return refCv_.wait_until(lock, deadline, [this] { return refCount_ <= 1; });
}

uint32_t TokenEntry::RefCount() const {
  std::lock_guard<std::mutex> lock(refLock_);
  return refCount_;
}

TokenInfo TokenEntry::Info() const {
  std::lock_guard<std::mutex> lock(infoLock_);
  return info_;
}

uint32_t TokenEntry::Flags() const {
  std::lock_guard<std::mutex> lock(infoLock_);
  return info_.flags;
}

void TokenEntry::SetFlags(uint32_t mask, bool on) {
  uint32_t changed;
  {
    std::lock_guard<std::mutex> lock(infoLock_);
    const uint32_t before = info_.flags;
    if (on) {
      info_.flags |= mask;
    } else {
      info_.flags &= ~mask;
    }
    changed = before ^ info_.flags;
  }
  // Private keys are seen only inside a login: handles found in another one are not used.
  if (changed & TOKEN_LOGGED_IN) ForgetKeys();
}

bool TokenEntry::FindKeptKey(const std::string& id, KeptKey& out) const {
  std::lock_guard<std::mutex> lock(keyLock_);
  auto it = keptKeys_.find(id);
  if (it == keptKeys_.end()) return false;
  out = it->second;
  return true;
}

uint64_t TokenEntry::KeyGeneration() const {
  std::lock_guard<std::mutex> lock(keyLock_);
  return keyGeneration_;
}

void TokenEntry::KeepKey(const std::string& id, const KeptKey& key, uint64_t generation) {
  std::lock_guard<std::mutex> lock(keyLock_);
  if (generation == keyGeneration_) keptKeys_[id] = key;
}

void TokenEntry::ForgetKeys() {
  std::lock_guard<std::mutex> lock(keyLock_);
  keptKeys_.clear();
  ++keyGeneration_;
}

std::size_t TokenEntry::KeptKeyCount() const {
  std::lock_guard<std::mutex> lock(keyLock_);
  return keptKeys_.size();
}

std::string TokenEntry::Text() const {
  std::lock_guard<std::mutex> lock(infoLock_);
  return info_.Text();
}

std::string TokenEntry::SlotDescription() const {
  std::lock_guard<std::mutex> lock(infoLock_);
  return slotDescription_;
}

uint32_t TokenEntry::MinPinLen() const {
  std::lock_guard<std::mutex> lock(infoLock_);
  return minPinLen_;
}

uint32_t TokenEntry::MaxPinLen() const {
  std::lock_guard<std::mutex> lock(infoLock_);
  return maxPinLen_;
}

uint32_t TokenEntry::ExtFlags() const {
  std::lock_guard<std::mutex> lock(infoLock_);
  return extFlags_;
}

bool TokenEntry::Initialized() const {
  std::lock_guard<std::mutex> lock(infoLock_);
  return initialized_;
}

bool TokenEntry::Described() const {
  std::lock_guard<std::mutex> lock(infoLock_);
  return described_;
}

uint8_t TokenEntry::MaxLoginAttempts() const {
  std::lock_guard<std::mutex> lock(infoLock_);
  return maxLoginAttempts_;
}

bool ReadTokenInfo(ProviderEntry* provider, TokenInfo& info, CK_SLOT_ID slot, CK_TOKEN_INFO* raw, bool logErrors) {
  CK_TOKEN_INFO local;
  CK_TOKEN_INFO* ti = raw != nullptr ? raw : &local;
  std::memset(ti, 0, sizeof *ti);
  CK_RV rv;
  {
    std::lock_guard<std::mutex> call(provider->ModuleCallLock());
    rv = provider->Functions()->C_GetTokenInfo(slot, ti);
  }
  if (rv != CKR_OK) {
    if (logErrors) Log()->LogCallError(0, "C_GetTokenInfo", rv, SlotText(provider, slot).c_str());
    info.label = "undefined";
  } else {
    info.label = TrimField(ti->label, sizeof ti->label);
    info.manufacturer = TrimField(ti->manufacturerID, sizeof ti->manufacturerID);
    info.model = TrimField(ti->model, sizeof ti->model);
    info.serial = TrimField(ti->serialNumber, sizeof ti->serialNumber);
    auto set = [&info](uint32_t bit, bool on) { info.flags = on ? (info.flags | bit) : (info.flags & ~bit); };
    set(TOKEN_TRUSTED, provider->IsTrusted());
    set(TOKEN_LOGIN_REQUIRED, ti->flags & CKF_LOGIN_REQUIRED);
    set(TOKEN_WRITE_PROTECTED, ti->flags & CKF_WRITE_PROTECTED);
    set(TOKEN_RNG, ti->flags & CKF_RNG);
    info.flags |= TOKEN_PRESENT;
  }
  const ProviderInfo& pinfo = provider->Info();
  if (pinfo.userModule) {
    info.flags |= TOKEN_USER_MODULE;
    info.label += " (" + pinfo.user + ")";
  } else {
    info.flags &= ~static_cast<uint32_t>(TOKEN_USER_MODULE);
  }
  return rv == CKR_OK;
}

void TokenEntry::RefreshInfo(const CK_SLOT_INFO* slotInfo) {
  CK_SLOT_INFO local;
  if (slotInfo == nullptr) {
    std::memset(&local, 0, sizeof local);
    CK_RV rv;
    {
      std::lock_guard<std::mutex> call(provider_->ModuleCallLock());
      rv = Fn()->C_GetSlotInfo(slot_, &local);
    }
    if (rv == CKR_OK) {
      slotInfo = &local;
    } else {
      Log()->LogCallError(0, "C_GetSlotInfo", rv, SlotText(provider_, slot_).c_str());
    }
  }
  TokenInfo info = Info();
  if (slotInfo != nullptr) {
    std::string description = TrimField(slotInfo->slotDescription, sizeof slotInfo->slotDescription);
    {
      std::lock_guard<std::mutex> lock(infoLock_);
      slotDescription_ = std::move(description);
    }
    info.flags = (info.flags & ~static_cast<uint32_t>(TOKEN_PRESENT | TOKEN_REMOVABLE | TOKEN_HW_SLOT)) |
                 ((slotInfo->flags & CKF_TOKEN_PRESENT) ? TOKEN_PRESENT : 0u) |
                 ((slotInfo->flags & CKF_REMOVABLE_DEVICE) ? TOKEN_REMOVABLE : 0u) |
                 ((slotInfo->flags & CKF_HW_SLOT) ? TOKEN_HW_SLOT : 0u);
  }
  CK_TOKEN_INFO raw;
  const bool read = ReadTokenInfo(provider_, info, slot_, &raw, true);
  {
    std::lock_guard<std::mutex> lock(infoLock_);
    if (read) initialized_ = (raw.flags & CKF_TOKEN_INITIALIZED) != 0;
    described_ = read;
    // Bits kept by others (login, seeding) are taken from the current value.
    const uint32_t others = TOKEN_LOGGED_IN | TOKEN_RNG_NEEDS_SEED;
    info.flags = (info.flags & ~others) | (info_.flags & others);
    info.id = info_.id;
    info_ = info;
    minPinLen_ = static_cast<uint32_t>(raw.ulMinPinLen);
    maxPinLen_ = static_cast<uint32_t>(raw.ulMaxPinLen);
    maxLoginAttempts_ = 0;
  }
  RefreshExtFlags();
}

void TokenEntry::RefreshExtFlags() {
  ProviderFunctionsExt* ext = Ext();
  if (ext == nullptr) return;
  CK_ULONG flags = 0;
  CK_BYTE attempts = 0;
  CK_RV rv;
  {
    std::lock_guard<std::mutex> call(provider_->ModuleCallLock());
    rv = ext->C_GetTokenExtFlags(slot_, &flags);
  }
  {
    std::lock_guard<std::mutex> call(provider_->ModuleCallLock());
    ext->C_RIDO_GetProfile(slot_, &attempts);
  }
  std::lock_guard<std::mutex> lock(infoLock_);
  if (rv == CKR_OK) {
    extFlags_ = static_cast<uint32_t>(flags);
    if (flags & CKF_EXT_RNG_NOT_INITIALIZED) {
      info_.flags |= TOKEN_RNG_NEEDS_SEED;
    } else {
      info_.flags &= ~static_cast<uint32_t>(TOKEN_RNG_NEEDS_SEED);
    }
    if (flags & CKF_EXT_USER_LOGGED_IN) info_.flags |= TOKEN_LOGGED_IN;
  }
  maxLoginAttempts_ = attempts;
}

bool TokenEntry::CheckChanged(bool refreshExt) {
  TokenInfo now;
  now.flags = Flags();
  CK_TOKEN_INFO raw;
  const bool read = ReadTokenInfo(provider_, now, slot_, &raw, true);
  {
    std::lock_guard<std::mutex> lock(infoLock_);
    if (now.label != info_.label || now.model != info_.model || now.manufacturer != info_.manufacturer ||
        now.serial != info_.serial) {
      return true;
    }
    if (read) initialized_ = (raw.flags & CKF_TOKEN_INITIALIZED) != 0;
    // Login and seeding bits may have moved meanwhile; they are not the module's to report here.
    const uint32_t others = TOKEN_LOGGED_IN | TOKEN_RNG_NEEDS_SEED;
    info_.flags = (now.flags & ~others) | (info_.flags & others);
  }
  if (refreshExt) RefreshExtFlags();
  return false;
}

bool TokenEntry::GetExtendedInfo(TokenExtendedInfo& out, TokenExtendedInfo::Mode mode) {
  uint64_t openSessions = OpenSessionCount();
  out.slotId = static_cast<uint32_t>(slot_);
  CK_TOKEN_INFO ti;
  std::memset(&ti, 0, sizeof ti);
  CK_RV rv;
  {
    std::lock_guard<std::mutex> call(provider_->ModuleCallLock());
    rv = Fn()->C_GetTokenInfo(slot_, &ti);
  }
  if (rv != CKR_OK) {
    Log()->LogCallError(0, "C_GetTokenInfo", rv, SlotText(provider_, slot_).c_str());
    return false;
  }
  out.tokenFlags = static_cast<uint32_t>(ti.flags);
  if (ti.flags & CKF_USER_PIN_LOCKED) out.pinState |= PIN_STATE_USER_LOCKED;
  if (ti.flags & CKF_USER_PIN_TO_BE_CHANGED) out.pinState |= PIN_STATE_USER_TO_BE_CHANGED;
  if (ti.flags & CKF_USER_PIN_COUNT_LOW) out.pinState |= PIN_STATE_USER_COUNT_LOW;
  if (ti.flags & CKF_USER_PIN_FINAL_TRY) out.pinState |= PIN_STATE_USER_FINAL_TRY;
  if (ti.flags & CKF_SO_PIN_LOCKED) out.pinState |= PIN_STATE_SO_LOCKED;
  if (ti.flags & CKF_SO_PIN_FINAL_TRY) out.pinState |= PIN_STATE_SO_FINAL_TRY;
  out.minPinLen = static_cast<uint32_t>(ti.ulMinPinLen);
  out.maxPinLen = static_cast<uint32_t>(ti.ulMaxPinLen);
  out.maxLoginAttempts = MaxLoginAttempts();

  CK_SESSION_HANDLE session = AcquireSession(Log());
  CK_BYTE counter = 0;
  CK_RV crv = Ext() != nullptr ? Ext()->C_RIDO_GetPinCounter(session, 1, &counter) : CKR_FUNCTION_NOT_SUPPORTED;
  out.loginAttemptsLeft = crv == CKR_OK ? counter : out.maxLoginAttempts;
  if (session != 0) ReleaseSessionHandle(session, crv, Log());
  if (mode == TokenExtendedInfo::NumbersOnly) return true;

  std::string names;
  CK_SLOT_INFO si;
  std::memset(&si, 0, sizeof si);
  {
    std::lock_guard<std::mutex> call(provider_->ModuleCallLock());
    rv = Fn()->C_GetSlotInfo(slot_, &si);
  }
  if (rv != CKR_OK) {
    Log()->LogCallError(0, "C_GetSlotInfo", rv, SlotText(provider_, slot_).c_str());
  } else {
    out.slotDescription = TrimField(si.slotDescription, sizeof si.slotDescription);
    if (si.flags & CKF_REMOVABLE_DEVICE) names += "REMOVABLE_DEVICE, ";
    if (si.flags & CKF_HW_SLOT) names += "HW_SLOT, ";
    const std::string slotMaker = TrimBlanks(si.manufacturerID, sizeof si.manufacturerID);
    if (std::memcmp(si.manufacturerID, ti.manufacturerID, sizeof si.manufacturerID) != 0 &&
        !(out.slotDescription.size() <= 32 && out.slotDescription == slotMaker)) {
      out.slotDescription += " (" + slotMaker + ")";
    }
  }
  static const struct {
    CK_FLAGS bit;
    const char* name;
  } kTokenFlagNames[] = {
      {CKF_RNG, "RNG, "},
      {CKF_WRITE_PROTECTED, "WRITE_PROTECTED, "},
      {CKF_USER_PIN_INITIALIZED, "USER_PIN_INITIALIZED, "},
      {CKF_CLOCK_ON_TOKEN, "CLOCK_ON_TOKEN, "},
      {CKF_PROTECTED_AUTHENTICATION_PATH, "PROTECTED_AUTHENTICATION_PATH, "},
      {CKF_TOKEN_INITIALIZED, "TOKEN_INITIALIZED, "},
      {CKF_USER_PIN_COUNT_LOW, "USER_PIN_COUNT_LOW, "},
      {CKF_USER_PIN_FINAL_TRY, "USER_PIN_FINAL_TRY, "},
      {CKF_USER_PIN_LOCKED, "USER_PIN_LOCKED, "},
      {CKF_USER_PIN_TO_BE_CHANGED, "USER_PIN_TO_BE_CHANGED, "},
      {CKF_SO_PIN_COUNT_LOW, "SO_PIN_COUNT_LOW, "},
      {CKF_SO_PIN_FINAL_TRY, "SO_PIN_FINAL_TRY, "},
      {CKF_SO_PIN_LOCKED, "SO_PIN_LOCKED, "},
      {CKF_SO_PIN_TO_BE_CHANGED, "SO_PIN_TO_BE_CHANGED, "},
  };
  for (const auto& flag : kTokenFlagNames) {
    if (ti.flags & flag.bit) names += flag.name;
  }
  if (Ext() != nullptr) {
    CK_ULONG ext = 0;
    CK_RV erv;
    {
      std::lock_guard<std::mutex> call(provider_->ModuleCallLock());
      erv = Ext()->C_GetTokenExtFlags(slot_, &ext);
    }
    if (erv == CKR_OK) {
      if (ext & CKF_EXT_RNG_NOT_INITIALIZED) names += "RNG_NOTINITIALIZED, ";
      if (ext & CKF_EXT_USER_LOGGED_IN) names += "LOGGED_IN, ";
    }
  }
  if (!names.empty()) names.resize(names.size() - 2);
  out.flagNames = std::move(names);

  out.hardwareVersion = Version(ti.hardwareVersion.major, ti.hardwareVersion.minor);
  out.firmwareVersion = Version(ti.firmwareVersion.major, ti.firmwareVersion.minor);

  std::string sessions;
  if (!Unavailable(ti.ulSessionCount)) sessions += Dec(ti.ulSessionCount);
  if (!Unavailable(ti.ulMaxSessionCount)) {
    if (Unavailable(ti.ulSessionCount)) sessions += "-";
    sessions += ti.ulMaxSessionCount == 0 ? std::string(" (no limit)") : " (" + Dec(ti.ulMaxSessionCount) + ")";
  }
  if (!Unavailable(ti.ulRwSessionCount) && ti.ulRwSessionCount != ti.ulSessionCount) {
    sessions += ", rw: " + Dec(ti.ulRwSessionCount);
    if (!Unavailable(ti.ulMaxRwSessionCount)) {
      sessions += ti.ulMaxRwSessionCount == 0 ? std::string(" (no limit)") : " (" + Dec(ti.ulMaxRwSessionCount) + ")";
    }
  }
  if (Unavailable(ti.ulSessionCount) || ti.ulSessionCount != openSessions) {
    sessions += " [" + Dec(openSessions) + "]";
  }
  out.sessions = std::move(sessions);

  auto absent = [](CK_ULONG value) { return value == 0 || Unavailable(value); };
  auto figure = [](CK_ULONG value) { return Unavailable(value) ? std::string("-") : Dec(value); };
  std::string memory;
  if (!(absent(ti.ulFreePublicMemory) && absent(ti.ulTotalPublicMemory))) {
    memory += "public: " + figure(ti.ulFreePublicMemory);
    if (!Unavailable(ti.ulTotalPublicMemory)) memory += " (" + Dec(ti.ulTotalPublicMemory) + ")";
  }
  if (!(absent(ti.ulFreePrivateMemory) && absent(ti.ulTotalPrivateMemory))) {
    if (!memory.empty()) memory += ", ";
    memory += "private: " + figure(ti.ulFreePrivateMemory);
    if (!Unavailable(ti.ulTotalPrivateMemory)) memory += " (" + Dec(ti.ulTotalPrivateMemory) + ")";
  }
  out.memory = std::move(memory);
  return true;
}

}  // namespace PKCS11
