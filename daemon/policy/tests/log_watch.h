#pragma once
// What the event log holds of the messages written while a watch lives, read back from the log file.
#include <event_log_watch.h>

namespace policy_test {

using LogWatch = logsink_test::EventLogWatch;

}  // namespace policy_test
