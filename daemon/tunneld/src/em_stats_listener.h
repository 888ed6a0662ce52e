#pragma once
// Module 33: the event manager's queue counters for the monitors. Read-only: any local user may ask, within the
// per-user budget of read requests that the bridge server charges (bridge/user_budgets.h).
#include <ipclink/server.h>

#include <cstdint>
#include <string>

class EventManagerStatsListener : public CommandListener {
public:
  EventManagerStatsListener();
  ~EventManagerStatsListener() override;
  EventManagerStatsListener(const EventManagerStatsListener&) = delete;
  EventManagerStatsListener& operator=(const EventManagerStatsListener&) = delete;
  // Command 0: four u64 (`em_stats_t`): task queue, UDP queue, timer queue, waiting timers. Any other code false.
  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;

private:
  bool registered_ = false;
};

// Started and stopped with the module table's "event manager" row.
void em_stats_listener_init();
void em_stats_listener_fini();
