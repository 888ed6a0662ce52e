/*
 * Installs, starts, stops and deletes the driver services of kernel plug-ins. Installing and
 * deleting only edit the service list: it is loaded whole, changed in memory and saved. Starting
 * and stopping leave the list alone and send the service name to the kernel host, then judge by
 * whether the control device of that name opens. Deleting does not look whether the module still
 * runs, so a caller stops a service first. The C functions at the end refuse null arguments and
 * pass the rest on.
 */
#include "service.h"

#include <chrono>
#include <thread>
#include <vector>

#include <kdev/client.h>
#include <kernel/khost.h>
#include <provset/provset.h>
#include <svc/svc.h>

#include "kernel.h"

namespace provset {

namespace {

// One KHOST request carrying the service name; false when the host is not reachable or refuses.
bool ask_host(uint32_t code, const std::string& name, bool& reachable) {
  uint64_t host = ~uint64_t{0};
  reachable = open_device("KHOST", host) == ZP_OK;
  if (!reachable) return false;
  // The host's frame carries no length words: the input is the name alone.
  uint32_t status = kdev::kStatusUnsuccessful;
  size_t len = 0;
  // Both must hold: the exchange went through, and the host reported success in its status.
  // `reachable` stays true when the host refuses, which lets service_stop tell a refusal from an
  // absent host.
  const bool ok = kdev::transact(static_cast<int>(host), code, name.data(), name.size(), 0, nullptr, 0, &status,
                                 &len) == kdev::Xfer::ok &&
                  status == kdev::kStatusSuccess;
  close_device(host);
  return ok;
}

bool running(const std::string& name) {
  uint64_t dev = ~uint64_t{0};
  if (open_device(name.c_str(), dev) != ZP_OK) return false;
  close_device(dev);
  return true;
}

}  // namespace

int32_t service_install(const std::string& path, const std::string& name) {
  const std::string list = svc::defaultPath();
  std::vector<svc::Service> services;
  std::string error;
  if (!svc::load(list, services, &error)) {
    ZP_Log(0, "can't read the service list: %s", error.c_str());
    return ZP_ERR_INSTALL_DRIVER;
  }
  if (svc::find(services, name)) return ZP_ERR_DUPLICATED_DRIVER;
  // The first plug-in makes the list: it must still name the packet driver, which the host would load without one.
  svc::keepPacketDriver(services);
  services.push_back(svc::Service{name, svc::Type::driver, svc::Start::automatic, path});
  if (!svc::save(list, services, &error)) {
    ZP_Log(0, "can't install the driver service %s: %s", name.c_str(), error.c_str());
    return ZP_ERR_INSTALL_DRIVER;
  }
  return ZP_OK;
}

int32_t service_start(const std::string& name) {
  if (running(name)) return ZP_OK;
  bool reachable = false;
  // The second look at the device covers a load that the host refuses because another caller
  // started the module in between.
  if (ask_host(kapi::kHostLoad, name, reachable) || running(name)) return ZP_OK;
  return ZP_ERR_START_DRIVER;
}

int32_t service_stop(const std::string& name) {
  if (!running(name)) return ZP_OK;
  bool reachable = false;
  ask_host(kapi::kHostUnload, name, reachable);
  // The host's answer to the unload is not used; only its absence ends the call here, and
  // otherwise the loop below watches the device.
  if (!reachable) return ZP_OK;
  // Each failed check is followed by a 500 ms sleep, so a module that stays holds the caller for
  // about 4.5 seconds.
  for (int i = 0; i < 9; ++i) {
    if (!running(name)) return ZP_OK;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return ZP_ERR_STOP_DRIVER;
}

int32_t service_delete(const std::string& name) {
  const std::string list = svc::defaultPath();
  std::vector<svc::Service> services;
  std::string error;
  if (!svc::load(list, services, &error)) return ZP_ERR_DELETE_DRIVER;
  const svc::Service* s = svc::find(services, name);
  if (!s) return ZP_OK;
  // `s` points into the vector, so its distance from data() is the index to erase; it must not be
  // used afterwards.
  services.erase(services.begin() + (s - services.data()));
  if (!svc::save(list, services, &error)) return ZP_ERR_DELETE_DRIVER;
  return ZP_OK;
}

}  // namespace provset

// The service routines for user plug-ins that install a kernel twin.
extern "C" int32_t ZP_ServiceInstall(const char* path, const char* name) {
  if (!path || !name) return ZP_ERR_BAD_PARAMETERS;
  return provset::service_install(path, name);
}
extern "C" int32_t ZP_ServiceStart(const char* name) {
  return name ? provset::service_start(name) : ZP_ERR_BAD_PARAMETERS;
}
extern "C" int32_t ZP_ServiceStop(const char* name) {
  return name ? provset::service_stop(name) : ZP_ERR_BAD_PARAMETERS;
}
extern "C" int32_t ZP_ServiceDelete(const char* name) {
  return name ? provset::service_delete(name) : ZP_ERR_BAD_PARAMETERS;
}
