// The crypto core for a fuzz target, started once in the target's private folder tree (private_root.h) with the
// packet driver's control socket that the core checks for.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bounds.h"
#include "zp/zp.h"

namespace fuzz_crypto {

inline void start() {
  const std::string dev = std::string(std::getenv("VELTRAN_ROOT")) + "/run/veltran/dev";
  std::filesystem::create_directories(dev);
  setenv("XDG_DATA_HOME", (std::string(std::getenv("VELTRAN_ROOT")) + "/user").c_str(), 1);
  const std::string device = dev + "/SIEVEDRV";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  FUZZ_REQUIRE(device.size() < sizeof addr.sun_path);
  std::memcpy(addr.sun_path, device.c_str(), device.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  FUZZ_REQUIRE(fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0);
  FUZZ_REQUIRE(::listen(fd, 8) == 0);
  FUZZ_REQUIRE(ZP_Init("", 1, nullptr) == ZP_OK);
}

}  // namespace fuzz_crypto
