// The user-session PKCS#11 agent: hosts this user's session modules inside the front end, runs the daemon's calls
// on them (bridge module 6), and tells the daemon which modules start and stop, their slot events and log lines.
#pragma once

#include <ipclink/receiver.h>
#include <tokenhub/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace PKCS11 {

class UserModuleRecord;

class UserManager : public bridge::client::CommandListener {
public:
  static constexpr int32_t kModuleId = 6;

  UserManager();
  ~UserManager() override;
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  bool handleCommand(bridge::client::RecvSession* holder, uint32_t command, const std::string& payload,
                     std::string& reply) override;

  // Loads, announces and lists the modules the daemon names for this user.
  void StartListed(const std::vector<ProviderInfo>& providers);
  // Takes every module out of the list, tells the daemon and unloads it.
  void StopAll();
  std::size_t ModuleCount() const;

private:
  void StartProvider(const ProviderInfo& info);
  std::shared_ptr<UserModuleRecord> NewRecord(const ProviderInfo& info);
  bool LoadModule(const std::shared_ptr<UserModuleRecord>& record);
  std::shared_ptr<UserModuleRecord> Find(uint64_t handle) const;
  bool Remove(const std::shared_ptr<UserModuleRecord>& record);

  mutable std::mutex lock_;
  std::vector<std::shared_ptr<UserModuleRecord>> records_;
  // Records being announced: the daemon calls back into them before they are listed.
  std::vector<std::shared_ptr<UserModuleRecord>> pending_;
  uint64_t nextHandle_ = 1;
};

// Process-wide agent of the front end (GUI thread): init before the command receiver starts, fini after the event
// loop; startProviders at each attach (once until the next detach), stopProviders at detach.
bool UserManager_init();
void UserManager_fini();
void UserManager_startProviders();
void UserManager_stopProviders();
UserManager* UserManager_instance();

// The log callback handed to modules: queues the line for the daemon.
void UserManager_moduleLog(int level, int kind, const char* first, const char* second);
// The daemon's payload for one module log line.
std::string UserManager_logPayload(int level, int kind, const char* first, const char* second);

}  // namespace PKCS11
