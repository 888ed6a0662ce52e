// Bridge modules 3, 18, 15, 7 and 33 with any code and payload over a small SA database: a request is answered or
// refused, never crashes; a cut-short payload leaves as CommandStreamError; polls hand out the queued ids once.
#include "sa_info_listener.h"
#include "em_stats_listener.h"
#include "snmp_listener.h"
#include "zp_listener.h"

#include "sadb_test_util.h"

#include <bridge/command_stream.h>
#include <sadb/sadb_tables.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class GrantAll : public CommandListener {
public:
  GrantAll() : CommandListener(MODULE_ADMIN_AUTH) { AddCommandListener(this); }
  bool handleCommand(BridgeSession*, uint32_t, const std::string&, std::string&) override { return true; }
};

BridgeSession* session(size_t n) { return reinterpret_cast<BridgeSession*>(0x1000 * (n + 1)); }

void fill() {
  sadb_test::reset_tables();
  auto a = sadb_test::make_bundle(3, (1u << LPSADB_SLOT_AH) | (1u << LPSADB_SLOT_ESP) | (1u << LPSADB_SLOT_IPCOMP));
  a->selectors.further_remote.resize(2);
  sadb_test::insert(std::move(a), sadb_test::owner_of(7));
  auto b = sadb_test::make_bundle(4, 1u << LPSADB_SLOT_ESP);
  b->esp->out.sa_index = 0;
  sadb_test::insert(std::move(b), sadb_test::owner_of(8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    fill();
    sa_info_listeners_create();
    return true;
  }();
  (void)ready;
  static IPsecSAInfoCmdListener* info = sa_info_listener();
  static SnmpIPsecSAInfoCmdListener* snmp = new SnmpIPsecSAInfoCmdListener;
  static SnmpListener* service = new SnmpListener;
  static ZPListener* plugins = new ZPListener;
  static EventManagerStatsListener* emStats = new EventManagerStatsListener;
  static GrantAll* grant = nullptr;
  if (size < 6) return 0;
  // Byte 0: the module (bits 3 and 4 both set: module 33) and whether the authoriser grants; byte 1: the session; bytes
  // 2-5: the code.
  const uint8_t module = data[0] & 3;
  if ((data[0] & 4) && !grant) grant = new GrantAll;
  const size_t who = data[1] & 3;
  uint32_t command = 0;
  for (int i = 5; i >= 2; --i) command = (command << 8) | data[i];
  CommandListener* const listeners[] = {info, snmp, service, plugins};
  CommandListener* l = (data[0] & 0x18) == 0x18 ? emStats : listeners[module];
  // The codes that change the SA database or the plug-in database stay out: they need a running engine.
  if (module == 0 && (command == 9 || command == 18 || command == 19 || command == 0xDEBAF001u)) return 0;
  if (module == 3 && command != 4 && command != 5 && command != 8) return 0;
  if (module == 0 && command == 14 && (data[1] & 4)) info->queueSaAdded(command);
  const std::string payload(reinterpret_cast<const char*>(data) + 6, size - 6);
  std::string reply;
  try {
    l->handleCommand(session(who), command, payload, reply);
  } catch (const char*) {}
  return 0;
}
