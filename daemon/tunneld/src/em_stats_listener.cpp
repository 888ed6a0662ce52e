// Module 33: the event manager's queue counters.
#include "em_stats_listener.h"

#include <bridge/command_stream.h>
#include <notifyhub/notifyhub.h>

#include <atomic>
#include <new>

namespace {

std::atomic<EventManagerStatsListener*> g_emStats{nullptr};

}  // namespace

EventManagerStatsListener::EventManagerStatsListener() : CommandListener(MODULE_EVENT_MANAGER_STATS) {
  try {
    AddCommandListener(this);
    registered_ = true;
  } catch (const char*) {}
}

EventManagerStatsListener::~EventManagerStatsListener() {
  if (registered_) DelCommandListener(this);
}

bool EventManagerStatsListener::handleCommand(BridgeSession*, uint32_t command, const std::string&,
                                              std::string& reply) {
  if (command != 0) return false;
  CommandStreamOut out(reply);
  out.writeU64(EM_EventQueueSize());
  out.writeU64(EM_UdpQueueSize());
  out.writeU64(EM_TimerQueueSize());
  out.writeU64(EM_WaitTimersCount());
  return true;
}

void em_stats_listener_init() {
  if (!g_emStats.load()) g_emStats = new (std::nothrow) EventManagerStatsListener;
}

void em_stats_listener_fini() { delete g_emStats.exchange(nullptr); }
