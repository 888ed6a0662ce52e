#pragma once
// The kernel host: loads driver modules of the service list as shared libraries, runs their entry and unload
// routines, and serves its own control device "KHOST" through which a module is loaded or unloaded on request.
#include <kernel/export.h>
#include <kernel/kapi.h>
#include <svc/svc.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kapi {

// KHOST requests: the input is the service name; no output.
inline constexpr uint32_t kHostLoad = 0x00221000;
inline constexpr uint32_t kHostUnload = 0x00221004;

class KERNEL_API KernelHost {
public:
  explicit KernelHost(std::vector<svc::Service> services);
  // With the file the services came from: a load of a name the host does not know reads it again, so a service
  // installed while the host runs can load.
  KernelHost(std::vector<svc::Service> services, std::string list_path);
  ~KernelHost();
  KernelHost(const KernelHost&) = delete;
  KernelHost& operator=(const KernelHost&) = delete;

  // Loads every driver service that starts automatically and serves KHOST. False with a reason when a module
  // did not load (those loaded stay).
  bool start(std::string* error);
  // Unloads every module, the last loaded first, and stops serving KHOST. A module without an unload routine is
  // only forgotten: its code and devices stay until the process ends.
  void stop();

  bool load(const std::string& name, std::string* error);
  // False for a module that is not loaded, and for one without an unload routine, which stays loaded.
  bool unload(const std::string& name, std::string* error);
  std::vector<std::string> loaded();

private:
  struct Module;
  static NTSTATUS host_ioctl(void* ctx, KFile* file, uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len,
                             uint32_t* info);
  static NTSTATUS host_read(void* ctx, KFile* file, uint8_t* buf, uint32_t len, uint32_t* info);

  const svc::Service* find_service(const std::string& name);

  std::vector<svc::Service> services_;
  std::string list_path_;
  std::recursive_mutex mu_;
  std::vector<std::unique_ptr<Module>> modules_;
  KDevice* device_ = nullptr;
};

// The debug log file of the host: systemLogDir() + "kernel_debug.log".
KERNEL_API std::string debug_log_path();

}  // namespace kapi
