// Shared by the settings targets: a whole load through the store's own file path, and the check that what
// a load leaves behind saves as a file that loads to the same tree.
#pragma once

#include "bounds.h"

#include "bounds.h"
#include "private_root.h"

#include <optstore/groups.h>
#include <optstore/params.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_settings {

inline void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

inline std::string iniPath() { return fuzz_root::varDir() + "localsettings.ini"; }
inline std::string xmlPath() { return fuzz_root::varDir() + "localsettings.xml"; }

inline void checkReload(ZOZIDUV::Server::Server_t& first) {
  const std::string text = first.serialize();
  writeFile(iniPath(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ZOZIDUV::Server::LoadLog quiet;
  ZOZIDUV::Server::Server_t second;
  FUZZ_REQUIRE(second.load(&quiet));  // the store wrote a file it cannot read back
  FUZZ_REQUIRE(second.serialize() == text);
}

}  // namespace fuzz_settings
