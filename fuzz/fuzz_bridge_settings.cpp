// Module 13 (reading and writing the settings store's groups, saving it) from root and from an unprivileged client,
// through the daemon's bridge server and authoriser. The module's listener is made with the store when the library
// loads; the store saves into the private root.
#include "bridge_caller.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_bridge::enter(argc, argv);
  fuzz_bridge::startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_bridge::run(MODULE_LOCAL_SETTINGS, data, size);
  return 0;
}
