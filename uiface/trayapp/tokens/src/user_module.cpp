#include "user_module.h"

#include "session_pool.h"

#include <p11agent/user_manager.h>
#include <tokenhub/module_library.h>
#include <tokenhub/user_executor.h>
#include <tokenhub/user_wire.h>
#include <tokenhub/wire.h>

#include <openssl/crypto.h>

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

namespace PKCS11 {

using namespace UserWire;

namespace {

// Slot ids closed at stop without allocation.
constexpr std::size_t kStopSlots = 128;
// How long a polling watcher waits between calls.
constexpr auto kPollInterval = std::chrono::milliseconds(5000);
// How long a stop waits for the daemon's calls still running on the module before it finalises anyway.
constexpr auto kStopWait = std::chrono::seconds(30);

template <class T>
T Symbol(void* library, const char* name) {
  return reinterpret_cast<T>(dlsym(library, name));
}

}  // namespace

UserModuleRecord::UserModuleRecord(const ProviderInfo& description, uint64_t h) : info(description), handle(h) {}

UserModuleRecord::~UserModuleRecord() {
  if (watcher_.joinable()) {
    {
      std::lock_guard<std::mutex> g(watchLock_);
      stopping_ = true;
    }
    watchWake_.notify_all();
    watcher_.join();
  }
  if (library_ != nullptr) dlclose(library_);
}

bool UserModuleRecord::Load() {
  info.loaded = false;
  if (library_ == nullptr) {
    if (info.path.empty()) return false;
    void* library = PKCS11::LoadModuleLibrary(info.path.c_str());
    if (library == nullptr) return false;
    auto get = Symbol<CK_C_GetFunctionList>(library, "C_GetFunctionList");
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK || list == nullptr) {
      dlclose(library);
      return false;
    }
    library_ = library;
    UserModuleEntryPoints entry;
    entry.functions = list;
    entry.getRandomSeed = Symbol<CK_C_GetRandomSeed>(library, "C_GetRandomSeed");
    entry.setRandomSeed = Symbol<CK_C_SetRandomSeed>(library, "C_SetRandomSeed");
    entry.getTokenExtFlags = Symbol<CK_C_GetTokenExtFlags>(library, "C_GetTokenExtFlags");
    entry.reloadSlotsRequest = Symbol<CK_C_ReloadSlotsRequest>(library, "C_ReloadSlotsRequest");
    entry.initializeUser = Symbol<CK_C_InitializeUser>(library, "C_InitializeUser");
    entry.getTokenParent = Symbol<CK_C_GetTokenParent>(library, "C_GetTokenParent");
    entry.ridoGetProfile = Symbol<CK_C_RIDO_GetProfile>(library, "C_RIDO_GetProfile");
    entry.ridoGetPinCounter = Symbol<CK_C_RIDO_GetPinCounter>(library, "C_RIDO_GetPinCounter");
    executor_ = std::make_unique<UserModuleExecutor>(entry);
    functions = &executor_->Functions();
    auto registerLogCallback = Symbol<CK_C_RegisterLogCallback>(library, "C_RegisterLogCallback");
    if (registerLogCallback != nullptr) registerLogCallback(&UserManager_moduleLog);
  }
  info.loaded = true;
  return true;
}

bool UserModuleRecord::Enter() {
  std::lock_guard<std::mutex> g(watchLock_);
  if (stopping_) return false;
  ++inFlight_;
  return true;
}

void UserModuleRecord::Leave() {
  std::lock_guard<std::mutex> g(watchLock_);
  if (--inFlight_ == 0) idle_.notify_all();
}

void UserModuleRecord::Stop() {
  bool polling = false;
  {
    std::unique_lock<std::mutex> g(watchLock_);
    stopping_ = true;
    idle_.wait_for(g, kStopWait, [this] { return inFlight_ == 0; });
    polling = polling_;
  }
  // A polling watcher's calls return at once: it ends first, so that no call follows the finalisation. A blocking
  // one returns only once the module is finalised.
  if (polling) {
    watchWake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }
  if (functions != nullptr && Initialised()) {
    CK_SLOT_ID fixed[kStopSlots];
    std::vector<CK_SLOT_ID> more;
    CK_ULONG count = 0;
    if (functions->C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK) {
      CK_SLOT_ID* slots = fixed;
      if (count > kStopSlots) {
        more.resize(count);
        slots = more.data();
      }
      if (functions->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) count = 0;
      for (CK_ULONG i = 0; i < count; ++i) functions->C_CloseAllSessions(slots[i]);
    }
    functions->C_Finalize(nullptr);
    executor_->MarkFinalised();
  }
  watchWake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void UserModuleRecord::StartWatcher(UserSessionPool& pool) {
  if (functions == nullptr || watcher_.joinable()) return;
  watcher_ = std::thread(&UserModuleRecord::WatchSlots, this, &pool);
}

void UserModuleRecord::WatchSlots(UserSessionPool* pool) {
  CK_FLAGS flags = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(watchLock_);
      if (stopping_) return;
      polling_ = flags != 0;
    }
    CK_SLOT_ID slot = 0;
    const CK_RV rv = functions->C_WaitForSlotEvent(flags, &slot, nullptr);
    if (rv == CKR_OK) {
      CK_SLOT_INFO slotInfo{};
      const bool present =
          functions->C_GetSlotInfo(slot, &slotInfo) == CKR_OK && (slotInfo.flags & CKF_TOKEN_PRESENT) != 0;
      if (!UserModuleExecutor::FitsWire(slot)) continue;
      std::string payload;
      CommandStreamOut out(payload);
      WriteWire(out, info);
      out.writeU32(static_cast<uint32_t>(slot));
      out.writeU8(present ? 1 : 0);
      pool->Send(kSlotEvent, payload, nullptr);
      continue;
    }
    if (rv == CKR_NO_EVENT) {
      if (flags == 0) continue;
      std::unique_lock<std::mutex> g(watchLock_);
      if (!Initialised() || stopping_) return;
      watchWake_.wait_for(g, kPollInterval, [this] { return stopping_; });
      continue;
    }
    if (rv == CKR_FUNCTION_NOT_SUPPORTED && flags == 0) {
      flags = CKF_DONT_BLOCK;
      continue;
    }
    return;
  }
}

bool UserModuleRecord::Dispatch(uint32_t command, CommandStreamIn& in, std::string& reply) {
  return executor_ != nullptr && executor_->Dispatch(command, in, reply);
}

bool UserModuleRecord::Initialised() const { return executor_ != nullptr && executor_->Initialised(); }

}  // namespace PKCS11
