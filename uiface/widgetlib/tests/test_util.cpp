// A private folder per test and shell commands with their output.
#include "test_util.h"

#include <basecore/lng.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace widgetlib_test {

// Gives tests a uniquely named folder that lives as long as its object, a one-time load of English
// texts, and shell commands whose output is collected through a pipe.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "widgetlib-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so the name is copied to path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ignored);
}

bool loadFoundationTexts() {
  static Loc::Loader loader;
  // Runs on the first call; later calls return that first result, even false.
  static const bool loaded = [] {
    loader.addModule(new Loc::BasecoreModule());
    std::string error;
    return loader.load((std::string(VT_BINARY_DIR) + "/lib/").c_str(), "eng", &error);
  }();
  return loaded;
}

std::string runCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return out;
  }
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int rc = pclose(pipe);
  // This is the wait status of pclose, not the plain exit code: exit 1 reads as 256.
  if (status) *status = rc;
  return out;
}

}  // namespace widgetlib_test
