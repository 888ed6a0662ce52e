#pragma once
// Bridge module 14: the front ends read the log file line by line, ask for a backup and have the levels logged.
#include <ipclink/server.h>

#include <cstdint>
#include <set>

namespace elog {

class VpnEventsLogger : public CommandListener {
public:
  VpnEventsLogger() : CommandListener(MODULE_EVENT_LOG) {}
  ~VpnEventsLogger() override;

  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;
  void onSessionEnded(BridgeSession* session) override;

private:
  static bool allowed(BridgeSession* session, uint32_t command);

  // Sessions that have read the log.
  std::set<BridgeSession*> readers_;
};

}  // namespace elog
