// Loading a module, initialising it, starting its slot watcher and taking it out again.
#include "provider_entry.h"

#include "user_functions.h"

#include "text.h"
#include "token_entry.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <system_error>

namespace PKCS11 {

Callbacks_t Callbacks;

std::string ProviderInfo::Text() const {
  std::string text = name + " (" + path + ")";
  if (userModule) text += ", user: " + (user.empty() ? std::string("*") : user);
  return text;
}

namespace {

Logger* Log() { return Manager::GetDefaultLogger(); }

// Paths this long do not fit the module-path buffer of the provider list and are refused unread.
constexpr std::size_t kMaxModulePath = 4096;

}  // namespace

void* LoadModuleLibrary(const char* path) {
  if (path == nullptr || std::strlen(path) >= kMaxModulePath) return nullptr;
  // The loader opens a FIFO and waits for a writer while it holds its own lock, and every new thread of the process
  // waits with it: a path that names a file must name a regular one. A bare name is the loader's search.
  if (std::strchr(path, '/') != nullptr) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) return nullptr;
  }
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void ModuleLogCallback(int level, int kind, const char* first, const char* second) {
  Logger::Level_t mapped = level == 1 ? 0 : level == 2 ? 1 : 2;
  // The module's texts are its own; a missing one reaches the logger as an empty text.
  if (first == nullptr) first = "";
  if (second == nullptr) second = "";
  Logger* log = Log();
  if (kind == 30) {
    log->pkcs11Error(mapped, first, second);
  } else if (kind == 20) {
    log->pkcs11Warning(mapped, first, second);
  } else {
    log->pkcs11Info(mapped, first, second);
  }
}

void ProviderEntry::SetLoaded(bool loaded) {
  info_.loaded = loaded;
  loaded_.store(loaded, std::memory_order_release);
}

bool ProviderEntry::LoadModule(const ProviderInfo& info) {
  info_.name = info.name;
  info_.path = info.path;
  info_.pollInterval = info.pollInterval;

  module_ = LoadModuleLibrary(info_.path.c_str());
  if (module_ == nullptr) {
    Log()->LogMessage(1, ("Can't open pkcs11 provider library: " + Text()).c_str());
    return false;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module_, "C_GetFunctionList"));
  if (getList == nullptr) {
    Log()->LogMessage(1, ("Can't get functions list from pkcs11 provider library: " + Text()).c_str());
    dlclose(module_);
    module_ = nullptr;
    return false;
  }
  CK_FUNCTION_LIST* list = nullptr;
  CK_RV rv = getList(&list);
  if (rv == CKR_OK && list == nullptr) rv = CKR_GENERAL_ERROR;
  if (rv != CKR_OK) {
    Log()->LogCallError(1, "C_GetFunctionList", rv, ("provider: " + Text()).c_str());
    dlclose(module_);
    module_ = nullptr;
    return false;
  }
  functions_ = std::make_unique<ProviderFunctionsLocal>(list);
  auto ext = std::make_unique<ProviderFunctionsExtLocal>();
  ext->Bind(module_);
  if (ext->registerLogCallback != nullptr) ext->registerLogCallback(&ModuleLogCallback);
  extensions_ = ext.get();
  ownedExtensions_ = std::move(ext);
  return StartModule();
}

bool ProviderEntry::InitializeUser(const ProviderInfo& info, std::unique_ptr<UserProviderBridge> bridge) {
  info_ = info;
  info_.userModule = true;
  info_.duplicate = false;
  // The record comes from the user's front end, and the module's slot events come from there too: no polling.
  info_.pollInterval = 0;
  SetLoaded(false);
  if (!bridge) {
    Log()->LogMessage(1, ("Can't find bridge session to add pkcs11 user provider library: " + Text()).c_str());
    return false;
  }
  if (!info.loaded) {
    // The front end has no copy of the module to serve: nothing may be sent to it, and its bridge session ends.
    Log()->LogCallError(1, "InitializeUser", CKR_FUNCTION_FAILED,
                        ("Can't open pkcs11 user provider library: " + Text()).c_str());
    bridge.reset();
    return false;
  }
  auto proxy = std::make_unique<ProviderFunctionsUser>(std::move(bridge), &info_);
  extensions_ = proxy.get();
  functions_ = std::move(proxy);
  return StartModule();
}

bool ProviderEntry::StartModule() {
  // Token sessions call the module from many threads at once, so the module must lock; one that cannot is
  // started without the request.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = functions_->C_Initialize(&args);
  if (rv == CKR_CANT_LOCK || rv == CKR_ARGUMENTS_BAD) rv = functions_->C_Initialize(nullptr);
  if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) info_.duplicate = true;
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    Log()->LogCallError(0, "C_Initialize", rv, ("provider: " + Text()).c_str());
    return false;
  }
  if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    Log()->LogMessage(2, ("Duplicated pkcs11 provider: " + Text()).c_str());
    return false;
  }
  CK_INFO ckInfo;
  std::memset(&ckInfo, 0, sizeof ckInfo);
  rv = functions_->C_GetInfo(&ckInfo);
  if (rv != CKR_OK) {
    Log()->LogCallError(0, "C_GetInfo", rv, ("provider: " + Text()).c_str());
    return true;
  }
  info_.cryptokiVersion = Version(ckInfo.cryptokiVersion.major, ckInfo.cryptokiVersion.minor);
  info_.libraryVersion = Version(ckInfo.libraryVersion.major, ckInfo.libraryVersion.minor);
  info_.manufacturer = TrimField(ckInfo.manufacturerID, sizeof ckInfo.manufacturerID);
  info_.description = TrimField(ckInfo.libraryDescription, sizeof ckInfo.libraryDescription);
  cryptokiMajor_ = ckInfo.cryptokiVersion.major;
  cryptokiMinor_ = ckInfo.cryptokiVersion.minor;
  SetLoaded(true);
  return true;
}

bool ProviderEntry::CheckAlive() { return functions_ != nullptr && functions_->IsAlive(); }

bool ProviderEntry::HasWatcher() const {
  std::lock_guard<std::mutex> lock(threadLock_);
  return threadRunning_;
}

void ProviderEntry::StartSlotWatcher() {
  if (functions_ == nullptr || !IsLoaded()) return;
  std::unique_lock<std::mutex> lock(threadLock_);
  if (threadRunning_) return;
  if (info_.userModule) return;  // its slot events come from the front end
  try {
    if (info_.pollInterval != 0) {
      watcher_ = std::thread(PollSlotsThreadProc, this);
      threadRunning_ = true;
      return;
    }
    watcher_ = std::thread(WaitSlotEventsThreadProc, this);
    threadRunning_ = true;
  } catch (const std::system_error&) {
    return;  // no thread: the module runs without a watcher
  }
  // A module that cannot wait for slot events ends the thread at once; it then runs without a watcher.
  threadCv_.wait_for(lock, std::chrono::milliseconds(2000), [this] { return threadStop_; });
  if (threadStop_) {
    lock.unlock();
    watcher_.join();
    lock.lock();
    threadRunning_ = false;
    threadStop_ = false;
  }
}

void ProviderEntry::TokenCreated() {
  std::lock_guard<std::mutex> lock(liveLock_);
  ++liveTokens_;
}

void ProviderEntry::TokenDestroyed() {
  // Notified under the lock: a stop that sees the count reach 0 may free the entry as soon as it is released.
  std::lock_guard<std::mutex> lock(liveLock_);
  if (--liveTokens_ == 0) liveCv_.notify_all();
}

bool ProviderEntry::Stop(std::chrono::milliseconds limit) {
  if (stopped_) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool running;
  {
    std::lock_guard<std::mutex> lock(threadLock_);
    running = threadRunning_;
  }
  if (running && info_.pollInterval != 0) {
    {
      std::lock_guard<std::mutex> lock(threadLock_);
      threadStop_ = true;
      threadCv_.notify_all();
    }
    watcher_.join();
    std::lock_guard<std::mutex> lock(threadLock_);
    threadRunning_ = false;
  }

  if (IsLoaded()) {
    SetLoaded(false);
    {
      std::unique_lock<std::shared_mutex> list(tokenListLock);
      for (TokenEntry* token : tokens) {
        TokenInfo info = token->Info();
        for (auto* callback : Callbacks.tokenRemoved) callback(info);
        // Past the limit the token is left to its holders; the wait below then gives up at once.
        (void)token->WaitForLastReference(deadline);
        ReleaseTokenRef(token);
      }
      tokens.clear();
    }
    finalizeOwed_ = true;
  }

  // Tokens out of the list may still be held (a session on a token that was pulled): they call the module and
  // this entry until they go.
  {
    std::unique_lock<std::mutex> lock(liveLock_);
    if (!liveCv_.wait_until(lock, deadline, [this] { return liveTokens_ == 0; })) {
      const uint64_t live = liveTokens_;
      lock.unlock();
      Log()->LogMessage(
          0, ("Provider stop: " + Dec(live) + " token(s) still in use after " +
              Dec(static_cast<unsigned long long>(limit.count())) + " ms, library left loaded, provider: " + Text())
                 .c_str());
      return false;
    }
  }
  if (finalizeOwed_) {
    finalizeOwed_ = false;
    functions_->C_Finalize(nullptr);
  }

  {
    std::unique_lock<std::mutex> lock(threadLock_);
    running = threadRunning_;
    if (running && !threadStop_) threadCv_.notify_all();
  }
  if (running) {
    watcher_.join();
    std::lock_guard<std::mutex> lock(threadLock_);
    threadRunning_ = false;
  }

  functions_.reset();
  ownedExtensions_.reset();
  extensions_ = nullptr;
  if (module_ != nullptr) dlclose(module_);
  module_ = nullptr;
  stopped_ = true;
  return true;
}

ProviderEntry::~ProviderEntry() {
  if (Stop()) return;
  // Destroyed while its tokens are still held: nothing is safe any more; at least the process is not ended by a
  // joinable thread.
  if (watcher_.joinable()) watcher_.detach();
}

void UnloadProvider(ProviderEntry* entry) {
  if (entry == nullptr || !entry->Stop()) return;  // still in use: left loaded, see Stop
  delete entry;
}

}  // namespace PKCS11
