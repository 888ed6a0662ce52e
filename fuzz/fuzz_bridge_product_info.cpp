// Module 9999 (product name, version and specification, the daemon's start time) from root and from an unprivileged
// client, through the daemon's bridge server. The module's listener is made with the program.
#include "bridge_caller.h"

#include "modules.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_bridge::enter(argc, argv);
  (void)program_start_time();
  fuzz_bridge::startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_bridge::run(MODULE_PRODUCT_INFO, data, size);
  return 0;
}
