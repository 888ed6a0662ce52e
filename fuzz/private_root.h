// The settings targets need a folder tree of their own: the folders are fixed when the libraries load, so a
// process without its own VELTRAN_ROOT makes one and starts itself again with it set. Each process (also
// each job libFuzzer starts) gets its own tree, removed when the process ends normally.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz_root {

inline constexpr const char* kOwner = "VT_FUZZ_ROOT_OWNER";

inline void removeRoot() {
  if (const char* root = std::getenv("VELTRAN_ROOT")) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
}

inline void enter(char** argv) {
  const char* owner = std::getenv(kOwner);
  if (owner != nullptr && std::atoi(owner) == static_cast<int>(getpid())) {
    std::atexit(removeRoot);
    std::filesystem::create_directories(std::string(std::getenv("VELTRAN_ROOT")) + "/var/lib/veltran");
    return;
  }
  char tmpl[] = "/tmp/vt_fuzz_root_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  chmod(tmpl, 0755);
  setenv("VELTRAN_ROOT", tmpl, 1);
  setenv(kOwner, std::to_string(getpid()).c_str(), 1);  // exec keeps the process id
  execv("/proc/self/exe", argv);
  std::abort();
}

inline std::string varDir() { return std::string(std::getenv("VELTRAN_ROOT")) + "/var/lib/veltran/"; }

}  // namespace fuzz_root
