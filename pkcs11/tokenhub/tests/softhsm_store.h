// A private SoftHSM2 store for the token manager's tests and benchmarks: a folder under /tmp named by SOFTHSM2_CONF
// while it lives, with one initialised token and the free slot beside it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace th_test {

inline constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

class SoftHsmStore {
public:
  SoftHsmStore() = default;
  SoftHsmStore(const SoftHsmStore&) = delete;
  SoftHsmStore& operator=(const SoftHsmStore&) = delete;
  ~SoftHsmStore() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Whether the module is installed and every command named in tools (space-separated) is found.
  static bool Available(const std::string& tools) {
    return access(kSoftHsm, R_OK) == 0 && system(("command -v " + tools + " >/dev/null 2>&1").c_str()) == 0;
  }

  // A fresh folder /tmp/<prefix>-XXXXXX with the token (SO PIN 12345678); false when any step fails.
  bool Create(const std::string& prefix, const std::string& label, const std::string& pin) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    dir_ = tmpl;
    std::error_code ec;
    if (!std::filesystem::create_directory(dir_ + "/tokens", ec)) return false;
    std::ofstream(dir_ + "/softhsm2.conf")
        << "directories.tokendir = " << dir_ << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
    const std::string init =
        "softhsm2-util --init-token --free --label " + label + " --so-pin 12345678 --pin " + pin + " >/dev/null";
    return system(init.c_str()) == 0;
  }

  const std::string& Dir() const { return dir_; }

private:
  std::string dir_;
};

}  // namespace th_test
