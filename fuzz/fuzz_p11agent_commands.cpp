// The front end's PKCS#11 agent: the daemon's module-6 requests, framing first (handles, short payloads, starts
// for other users) and then every call code on a hosted SoftHSM2 module with a token in a private store.
#include "softhsm_store.h"
#include "user_module.h"

#include <p11agent/user_manager.h>

#include <bridge/command_stream.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

th_test::SoftHsmStore* g_store = nullptr;
PKCS11::UserModuleRecord* g_record = nullptr;
PKCS11::UserManager* g_manager = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_manager = new PKCS11::UserManager();
  if (!th_test::SoftHsmStore::Available("softhsm2-util")) return 0;
  g_store = new th_test::SoftHsmStore();
  if (!g_store->Create("fuzz-p11agent", "f1", "1234")) return 0;
  PKCS11::ProviderInfo info;
  info.path = th_test::kSoftHsm;
  info.userModule = true;
  g_record = new PKCS11::UserModuleRecord(info, 1);
  if (!g_record->Load()) {
    delete g_record;
    g_record = nullptr;
  }
  return 0;
}

// First byte: the command code; the rest: its payload, module handle first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t command = data[0] % 48;
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string reply;
  // Framing through the manager, which hosts nothing; a start is fed only too short to name a library to load.
  constexpr std::size_t kShortestStart = 6 * 4 + 4 + 3 + 4;
  if (command != 0 || payload.size() < kShortestStart) g_manager->handleCommand(nullptr, command, payload, reply);
  if (g_record == nullptr || command == 0) return 0;
  // Keep the module initialised so the calls reach it.
  std::string init;
  CommandStreamIn none(std::string_view{});
  g_record->Dispatch(2, none, init);
  try {
    CommandStreamIn in(payload);
    in.readU64();
    g_record->Dispatch(command, in, reply);
  } catch (const char*) {}
  return 0;
}
