// The user's "usersettings.xml" as the front ends read it: any file reads as settings or as nothing, and writing
// the "Active" mark keeps every setting the file held.
#include "bounds.h"

#include "user_settings_file.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// One folder per process, removed at exit (the text outlives the exit handlers).
const std::string& folder() {
  static const std::string& dir = *new std::string([] {
    char pattern[] = "/tmp/fuzz_uilogic_user_settings_XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder(), ec);
    });
    return std::string(pattern) + "/";
  }());
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace usf = uilogic::user_settings;
  const usf::Folders folders{folder(), "", [] { return folder(); }};
  std::ofstream(folder() + usf::kFileName, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  LSPcmd::LSPsettings_t before;
  const bool read = usf::readSettings(folders, before);
  FUZZ_REQUIRE(read || !usf::readActiveMark(folders));
  usf::writeActiveMark(folders, true);
  FUZZ_REQUIRE(usf::readActiveMark(folders));
  LSPcmd::LSPsettings_t after;
  FUZZ_REQUIRE(usf::readSettings(folders, after));
  if (read) FUZZ_REQUIRE(after == before);
  return 0;
}
