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

// The folder for a target's scratch files: a memory file system where there is one, since the stores the
// targets drive sync every file they save, and on a disk file system those syncs were most of an input's time.
inline std::string scratchBase() {
  struct stat st {};
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return "/tmp";
}

// A new private folder under scratchBase() whose name starts with `prefix`; aborts when none can be made.
inline std::string makeScratchDir(const char* prefix) {
  std::string path = scratchBase() + "/" + prefix + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) std::abort();
  return path;
}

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
  const std::string root = makeScratchDir("vt_fuzz_root_");
  chmod(root.c_str(), 0755);
  setenv("VELTRAN_ROOT", root.c_str(), 1);
  setenv(kOwner, std::to_string(getpid()).c_str(), 1);  // exec keeps the process id
  execv("/proc/self/exe", argv);
  std::abort();
}

inline std::string varDir() { return std::string(std::getenv("VELTRAN_ROOT")) + "/var/lib/veltran/"; }

}  // namespace fuzz_root
