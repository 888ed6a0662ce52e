// Module 6 (token providers, tokens, PINs, random seeds) from root and from an unprivileged client, through the
// daemon's bridge server and authoriser, with no token present.
#include "bridge_caller.h"

#include "tokenhub_listener.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_bridge::enter(argc, argv);
  tokenhub_listener_start();
  fuzz_bridge::startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_bridge::run(MODULE_TOKENS, data, size);
  return 0;
}
