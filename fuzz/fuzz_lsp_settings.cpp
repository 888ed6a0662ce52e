// The policy-source settings record of the policy commands: a payload either reads whole or is refused, what
// reads writes back to the same bytes, and what the store can keep comes back unchanged from a user entry.
#include "bounds.h"

#include <bridge/command_stream.h>
#include <optstore/groups.h>
#include <policy/lsp_settings.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CommandStreamIn in(data, size);
  LSPsettings_t settings;
  try {
    settings.read(in);
  } catch (const char*) {
    return 0;
  }
  std::string again;
  CommandStreamOut out(again);
  settings.write(out);
  FUZZ_REQUIRE(again.size() == in.position());
  FUZZ_REQUIRE(again.compare(0, again.size(), reinterpret_cast<const char*>(data), again.size()) == 0);
  if (!lsp_settings_invalid_key(settings, true)) {
    ZOZIDUV::Server::USER_t user;
    lsp_settings_to_user(settings, user);
    LSPsettings_t back;
    lsp_settings_from_user(user, back);
    FUZZ_REQUIRE(back.source == settings.source && back.file == settings.file);
    FUZZ_REQUIRE(back.record.servers == settings.record.servers && back.record.timeout == settings.record.timeout);
    FUZZ_REQUIRE(back.record.cert_subject == settings.record.cert_subject && back.gates == settings.gates);
  }
  return 0;
}
