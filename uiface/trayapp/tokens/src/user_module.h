// One hosted module: its library, function list and vendor entry points, and the executor of the daemon's calls.
#pragma once

#include <tokenhub/types.h>
#include <tokenhub/user_executor.h>

#include <bridge/command_stream.h>
#include <p11vendor/vendor.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace PKCS11 {

class UserSessionPool;

class UserModuleRecord {
public:
  UserModuleRecord(const ProviderInfo& description, uint64_t handle);
  ~UserModuleRecord();
  UserModuleRecord(const UserModuleRecord&) = delete;
  UserModuleRecord& operator=(const UserModuleRecord&) = delete;

  // Loads the library and its function list; true when it is usable.
  bool Load();
  // Commands 1 to 46 after the handle (the shared executor); false for an unknown code or a short request.
  bool Dispatch(uint32_t command, CommandStreamIn& in, std::string& reply);
  // Closes the module's sessions and finalises it (after every call in flight), ends the slot watcher.
  void Stop();
  void StartWatcher(UserSessionPool& pool);

  // Counts a call in flight; false once the record is stopping.
  bool Enter();
  void Leave();

  ProviderInfo info;
  const uint64_t handle;
  // The executor's copy of the module's list: an entry the module left empty answers CKR_FUNCTION_NOT_SUPPORTED,
  // so a stop skips it and the slot watcher ends as for a module without slot events.
  const CK_FUNCTION_LIST* functions = nullptr;

private:
  void WatchSlots(UserSessionPool* pool);
  bool Initialised() const;

  void* library_ = nullptr;
  std::unique_ptr<UserModuleExecutor> executor_;
  std::thread watcher_;
  std::mutex watchLock_;
  std::condition_variable watchWake_;
  bool stopping_ = false;
  // The watcher asks without blocking: a stop ends it before finalising instead of after.
  bool polling_ = false;
  int inFlight_ = 0;
  std::condition_variable idle_;
};

}  // namespace PKCS11
