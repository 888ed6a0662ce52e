#pragma once
// The event log's side of the limit on records caused by network input: its start and stop and the summaries.
#include <logsink/network_limit.h>

namespace elog::network {

// The hook that schedules the summary record on the daemon's timer list; null stops scheduling.
void start(void (*schedule_summary)());
void stop();
// On the service thread (and at the stop): message 776 for every kind with dropped records since its last summary.
void write_summaries();

}  // namespace elog::network
