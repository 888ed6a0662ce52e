// The IKE bridge listeners (modules 2 and 16) with payloads from the bridge, over an engine of test SAs. Byte 0:
// bit 0 picks module 16, bit 1 the administrator's login, bits 2-3 the session (3: the session ends first);
// bytes 1-2 the command code; the rest the payload. A short payload may throw to the bridge; nothing may crash.
#include "test_sa.h"

#include <ike/engine_service.h>
#include <ike/listeners.h>

#include <cstddef>
#include <cstdint>
#include <string>

using namespace ike_test;

namespace {

struct World {
  IkeEngine engine;
  IkeEngineService service{engine};
  IkeCommandListener command{engine, service, false};
  IkeSnmpListener* snmp = nullptr;
  bool admin = false;

  World() {
    engine.state = IKE_ENGINE_ENABLED;
    use_empty_sadb(engine);
    command.authorise = [this](BridgeSession*, int32_t, uint32_t) { return admin; };
    engine.notices.saAdded = [this](uint64_t spi) { command.saAdded(spi); };
    engine.notices.saForgotten = [this](uint64_t spi) { command.saRemoved(spi); };
    engine.notices.writeSaDetails = [this](IkeSaInfoAccess& access) { command.writeSaDetails(access); };
    refill();
    snmp = new IkeSnmpListener(engine, false);
  }
  // Deletions and clearings empty the table: three SAs again.
  void refill() {
    for (uint32_t peer = 0x0A000002; ike_engine_table_size(engine) < 3; ++peer) {
      IkeSaSetup setup = setup_for(peer);
      setup.kind = IKE_SA_KIND_IPSEC;
      IkeSa* sa = ike_engine_add_sa(engine, new TestSa(setup, &engine, nullptr), IkeEndpoint{peer, 500, 17}, nullptr);
      if (sa == nullptr) return;
      ike_engine_put_sa(engine, sa);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  if (size < 3) return 0;
  world->refill();
  world->admin = (data[0] & 2) != 0;
  const unsigned which = (data[0] >> 2) & 3;
  auto* session = reinterpret_cast<BridgeSession*>(static_cast<uintptr_t>(0x1000 + 0x10 * (which & 1)));
  if (which == 3) world->command.onSessionEnded(session);
  const uint32_t code = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8;
  const std::string payload(reinterpret_cast<const char*>(data + 3), size - 3);
  std::string reply;
  try {
    if (data[0] & 1)
      world->snmp->handleCommand(session, code, payload, reply);
    else
      world->command.handleCommand(session, code, payload, reply);
  } catch (const char*) {
    // A payload shorter than its field: the bridge answers with a failure.
  }
  return 0;
}
