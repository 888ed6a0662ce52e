#include "service.h"

#include <chrono>
#include <thread>
#include <vector>

#include <cstring>
#include <sys/socket.h>

#include <kdev/frame.h>
#include <provset/provset.h>
#include <svc/svc.h>

#include "kernel.h"

namespace provset {

namespace {

// The kernel host's requests on its device KHOST: load and unload a module by service name.
constexpr uint32_t kHostLoad = 0x00221000;
constexpr uint32_t kHostUnload = 0x00221004;

// One KHOST request carrying the service name; false when the host is not reachable or refuses.
bool ask_host(uint32_t code, const std::string& name, bool& reachable) {
  uint64_t host = ~uint64_t{0};
  reachable = open_device("KHOST", host) == ZP_OK;
  if (!reachable) return false;
  // The host's frame carries no length words: the input is the name alone.
  const int fd = static_cast<int>(host);
  std::vector<uint8_t> msg(8 + name.size());
  kdev::put_u32(msg.data(), code);
  kdev::put_u32(msg.data() + 4, 0);
  std::memcpy(msg.data() + 8, name.data(), name.size());
  bool ok = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
  uint8_t reply[64];
  ssize_t n = ok ? ::recv(fd, reply, sizeof reply, 0) : -1;
  ok = n >= 4 && kdev::get_u32(reply) == kdev::kStatusSuccess;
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
  services.push_back(svc::Service{name, svc::Type::driver, svc::Start::automatic, path});
  std::string text = svc::serialize(services);
  std::vector<svc::Service> check;
  if (!svc::parse(text, check, &error) || !svc::save(list, services, &error)) {
    ZP_Log(0, "can't install the driver service %s: %s", name.c_str(), error.c_str());
    return ZP_ERR_INSTALL_DRIVER;
  }
  return ZP_OK;
}

int32_t service_start(const std::string& name) {
  if (running(name)) return ZP_OK;
  bool reachable = false;
  if (ask_host(kHostLoad, name, reachable) || running(name)) return ZP_OK;
  return ZP_ERR_START_DRIVER;
}

int32_t service_stop(const std::string& name) {
  if (!running(name)) return ZP_OK;
  bool reachable = false;
  ask_host(kHostUnload, name, reachable);
  if (!reachable) return ZP_OK;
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
  services.erase(services.begin() + (s - services.data()));
  if (!svc::save(list, services, &error)) return ZP_ERR_DELETE_DRIVER;
  return ZP_OK;
}

}  // namespace provset
