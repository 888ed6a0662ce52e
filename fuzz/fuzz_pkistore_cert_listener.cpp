// Module 8 requests as any local peer may send them: the first byte picks the command (0 to 21), the rest is its
// payload. Without a session the authoriser refuses every guarded command, so only what any user may ask runs
// (listings, file parsing, exports without the key, chains, details, verification, reloads), over an empty
// database. A payload either answers or throws the stream error; a guarded or unknown command answers false.
#include "bounds.h"

#include <pkistore/cert_database.h>
#include <pkistore/cert_listener.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CM::CertListener* listener = [] {
    CM::CertDatabase::instance().SetChangeNotifier([] {});
    return new CM::CertListener(CM::CertDatabase::instance());
  }();
  if (size < 1) return 0;
  const uint32_t command = data[0] % 22;
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string reply;
  bool answered = false;
  try {
    answered = listener->handleCommand(nullptr, command, payload, reply);
  } catch (const char*) {
    return 0;
  }
  const bool guarded = CM::CertCommandGuarded(command) || command > 19;
  FUZZ_REQUIRE(!guarded || !answered);
  FUZZ_REQUIRE(guarded || command == 7 || answered);
  return 0;
}
