// Module 31 (the smart-card logon: logon token, the user's logon certificate, PIN check and state, PIN change)
// from root and from an unprivileged client, through the daemon's bridge server and authoriser, with the
// certificate manager and the token manager up and no token present.
#include "bridge_caller.h"

#include "pam_listener.h"

#include <optstore/listener.h>
#include <pkistore/cert_file.h>
#include <pkistore/cert_manager.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_bridge::enter(argc, argv);
  // A user lookup waits this long for the user's token to appear; with no token here it would only wait.
  ZOZIDUV::server.LOGON.WAIT_TOKEN_TIMEOUT.set(0);
  CM::CertEngine_Init();
  CM::Init();
  pam_module_init();
  fuzz_bridge::startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_bridge::run(MODULE_SMARTCARD_LOGON, data, size);
  return 0;
}
