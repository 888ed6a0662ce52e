// Module 21 (authorisation questions, administrator login) from root and from an unprivileged client, through the
// daemon's bridge server, to the daemon's authoriser.
#include "bridge_caller.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// A login after a question goes through the login throttle, whose waits (a second and more per failure) are the
// defence against guessing: a fuzzer would only wait them out.
bool skip(uint32_t command) { return command == 2; }

// With no login, a question is answered yes for root and no for anyone else: the server took the caller's user
// from the kernel, not from the hello.
void check(uint32_t command, bool unprivileged, uint32_t code, const std::string& payload) {
  if ((command == 0 || command == 1) && payload.size() >= 8 && geteuid() == 0)
    FUZZ_REQUIRE(code == (unprivileged ? CommandResponse::HandlerFailed : CommandResponse::Success));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_bridge::enter(argc, argv);
  fuzz_bridge::startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_bridge::run(MODULE_ADMIN_AUTH, data, size, {skip, check});
  return 0;
}
