// "localsettings.ini" through the store's load. Whatever the file held, the tree it leaves must save and load
// back unchanged.
#include "settings_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  fuzz_root::enter(*argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_settings::writeFile(fuzz_settings::iniPath(), data, size);
  ZOZIDUV::Server::LoadLog quiet;
  ZOZIDUV::Server::Server_t server;
  server.load(&quiet);
  fuzz_settings::checkReload(server);
  return 0;
}
