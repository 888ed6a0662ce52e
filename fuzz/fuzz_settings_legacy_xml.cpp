// The one-time import of the older XML settings file, reached as the store reaches it: no settings file, an
// XML file beside it. The imported tree must save and load back unchanged.
#include "settings_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  fuzz_root::enter(*argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unlink(fuzz_settings::iniPath().c_str());
  fuzz_settings::writeFile(fuzz_settings::xmlPath(), data, size);
  ZOZIDUV::Server::LoadLog quiet;
  ZOZIDUV::Server::Server_t server;
  server.load(&quiet);
  fuzz_settings::checkReload(server);
  return 0;
}
