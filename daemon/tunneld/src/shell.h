#pragma once
// The service shell: console or service mode, the single-instance lock, the run sequence with its main loop,
// status reports to the service manager and the error events.
#include "daemon_parts.h"

#include <cstdint>

// Service states, as reported.
enum : uint32_t {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
};

// Exit statuses of the shell itself.
inline constexpr int kExitLocked = 32;
inline constexpr int kExitNoProgramFolder = 254;
// The stop did not finish within its limit.
inline constexpr int kExitStopTimeout = 33;
// The packet engine went away under the running daemon and did not come back within the daemon's wait (or the daemon
// could not start again): it stopped so that a service manager starts it again together with the engine.
inline constexpr int kExitEngineLost = 34;

// Runs the daemon with the parts its start chose (the product's main: the daemon's own).
int daemon_main(int argc, char** argv, const DaemonParts& parts);
// True when the argument starts with "-d" or "-f".
bool console_mode_argument(const char* arg);
// True when an argument after the program name starts with "-d" or "-f".
bool console_mode_requested(int argc, char** argv);
int service_run(bool asService);
// 0, or the errno of a failed notification to the service manager (service mode only).
int service_report_status(uint32_t state, int32_t exitCode);
// Makes the main loop recompute its wait without stopping.
void service_wake();
// Asks the main loop to stop (signal handler thread, logind shutdown).
void service_request_stop();
// Asks the main loop to stop and the run to end with this exit status (a loss the daemon cannot run on after).
void service_request_stop_failed(int exitCode);

// The error event: syslog (ident "tunneld") and standard error.
void event_report_error(const char* text);

// Makes the configuration, variable-data and log folders that are missing; false (each failure reported as an
// error event) when one cannot be made.
bool daemon_make_folders();

int32_t daemon_start();
void daemon_stop();
