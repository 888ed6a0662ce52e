#pragma once
#include <logsink/export.h>
// The event log inside the daemon: start and stop, the daemon's timed records it runs on, the driver's log
// settings, and the SNMP trap parameters of the policy.
#include <logsink/message.h>
#include <lpcfg/netpeer.h>

#include <cstdint>
#include <vector>

// One timed record of the daemon's timer list. The daemon runs due records on its service thread, setting the
// link to -1 before it calls the function with the record.
struct _elog_timer_record {
  int64_t link = -1;  // -1 while the record is in no list
  void (*func)(_elog_timer_record* record) = nullptr;
  int64_t due = 0;  // seconds since 1970 (UTC)
};

// The daemon's timer list, as the event log uses it.
struct _elog_timer_callbacks {
  // 1 when the record was put into the list at its stored due time, 0 when it was there already (unchanged).
  int (*schedule)(_elog_timer_record* record);
  // As schedule, with the due time set to now plus the seconds when the record is put into the list.
  int (*schedule_in)(_elog_timer_record* record, uint32_t seconds);
  // 1 when the record was in the list and has been taken out, else 0.
  int (*cancel)(_elog_timer_record* record);
};

// The driver's own log settings, reached through the daemon.
struct _elog_kernel_callbacks {
  bool (*set_level)(uint8_t level);
  int32_t (*set_verbose)(uint8_t on);  // non-zero on success
};

// A message id of the policy's trap list: 0 = every message, 65535 is ignored.
using log_msg_id = uint16_t;

namespace elog {

// Starts the event log: catalogue, level, output queue, settings, parked messages, bridge module 14, the
// settings-change hook. Always true.
LOGSINK_API bool init(const _elog_timer_callbacks* callbacks);
// Stops it: everything queued is written, outputs closed, traps cleared.
LOGSINK_API void fini();
// Connects the driver's log settings; they take effect on the service thread. Always true.
bool init_kernel(const _elog_kernel_callbacks* callbacks);
// Cancels a pending connection of the driver's log settings (active ones stay).
void fini_kernel();

// Trap destination and the message ids that raise traps. False only when no trap session could be opened.
LOGSINK_API bool SetSnmpParams(const LPCFG::netpeer_t& local, const std::vector<LPCFG::netpeer_t>& managers,
                               const std::vector<log_msg_id>& ids);
LOGSINK_API void ClearSnmpParams();

}  // namespace elog
