// Module 12 (the network interfaces as records and as an XML document) from root and from an unprivileged client,
// through the daemon's bridge server. The module's listener is made with the interface table when the library
// loads.
#include "bridge_caller.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_bridge::enter(argc, argv);
  fuzz_bridge::startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_bridge::run(MODULE_NET_INTERFACES, data, size);
  return 0;
}
