// Module 14 (log backup, configured levels, reading the log file line by line) from root and from an unprivileged
// client, through the daemon's bridge server and authoriser, with the event log writing into the private root.
#include "bridge_caller.h"

#include "timed_list.h"
#include <logsink/elog.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_bridge::enter(argc, argv);
  timed_list_init(timed_system_clock);
  if (!elog::init(timed_callbacks_for_elog())) {
    std::fprintf(stderr, "fuzz_bridge_event_log: the event log did not start\n");
    std::abort();
  }
  fuzz_bridge::startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_bridge::run(MODULE_EVENT_LOG, data, size);
  return 0;
}
