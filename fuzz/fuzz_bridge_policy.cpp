// Module 5 (policy state, policy-source settings, activation requests, the active policy's text) from root and from
// an unprivileged client, through the daemon's bridge server and authoriser.
#include "bridge_caller.h"

#include "lsp_cmd_listener.h"

#include <cstddef>
#include <cstdint>

namespace {

// Activation requests that wait for the activation worker's outcome (the default driver policy, a system or a user
// policy) need the policy engine running: they stay out. Command 5 only queues its request and stays in.
bool skip(uint32_t command) { return command == 6 || command == 7 || command == 10; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_bridge::enter(argc, argv);
  lsp_cmd_listener_create();
  fuzz_bridge::startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_bridge::run(MODULE_POLICY, data, size, {skip});
  return 0;
}
