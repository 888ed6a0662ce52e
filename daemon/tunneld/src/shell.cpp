// Service shell: mode choice, signals, lock, run sequence and main loop, service-manager notifications.
#include "shell.h"

#include "console_watch.h"
#include "device_events.h"
#include "logind_events.h"
#include "modules.h"
#include "runonce.h"
#include "stop_watchdog.h"
#include "timed_list.h"

#include <dirmap/dirmap.h>
#include <kernel_link/kcall.h>
#include <logsink/message.h>
#include <svc/notify.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr const char* kServiceName = "tunneld";
constexpr const char* kDisplayName = "VPN Service for Linux";

// The stop event: auto-reset, consumed by one wait.
struct StopEvent {
  std::mutex lock;
  std::condition_variable cv;
  bool signalled = false;

  // Notified under the lock: the waiter cannot return, and the run end, while the notify is still going on.
  void signal() {
    std::lock_guard<std::mutex> g(lock);
    signalled = true;
    cv.notify_all();
  }
  void wait(int32_t seconds) {
    std::unique_lock<std::mutex> g(lock);
    cv.wait_for(g, std::chrono::seconds(seconds), [this] { return signalled; });
    signalled = false;
  }
};

// Never destroyed: the detached signal thread may signal it (a second SIGTERM) while the process exits.
StopEvent& g_stopEvent = *new StopEvent;
std::atomic<uint32_t> g_stopFlag{0};
// The run's exit status when a failure asked for the stop; 0 for an ordinary stop.
std::atomic<int> g_failedExit{0};
// Set by the main thread once the mode is known; the signal thread reads it.
std::atomic<bool> g_asService{false};
std::atomic<uint32_t> g_currentState{SERVICE_STOPPED};
int g_lockFd = -1;
const DaemonParts* g_parts = nullptr;

// How long the daemon waits for its engine to come back (a service manager restarts it within seconds) before it
// ends and leaves its own restart to the service manager.
constexpr std::chrono::seconds kEngineReturnLimit{30};

// The longest a stop may take before the process ends as it is: a service manager is never left waiting on a
// module that hangs (the IKE module's own Deletes are limited to a few seconds).
constexpr std::chrono::seconds kStopLimit{20};

void stopTooLong() {
  event_report_error("The stop takes too long; the service ends without finishing it");
  service_report_status(SERVICE_STOPPED, kExitStopTimeout);
  _exit(kExitStopTimeout);
}

// The lock: "tunneld_lock" in the private runtime folder, never followed through a link, never truncated.
bool takeLock() {
  const std::string folder = systemTmpDir();
  // Traversable like the bridge's folder below it, writable by the daemon only.
  if (!agent_fs_mkdir_path(folder.c_str(), 0755) || !agent_fs_private_dir(folder.c_str())) return false;
  const std::string path = folder + kServiceName + "_lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  g_lockFd = fd;
  return true;
}

bool changeToProgramFolder() { return chdir(agentBinDir()) == 0; }

// SIGINT, SIGTERM and SIGHUP are taken on a thread of their own, so the stop request never runs in a signal
// handler.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void signalThread() {
  const sigset_t set = handledSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      // The daemon has no reload: a hang-up (a closed terminal, a service manager's reload) must not end it.
      static constexpr const char* kIgnored = "SIGHUP received and ignored: the service has no reload";
      add_log_message(nullptr, 0, kIgnored);
      std::fprintf(stderr, "%s\n", kIgnored);
      continue;
    }
    if (sig == SIGTERM && g_asService) service_report_status(SERVICE_STOP_PENDING, 0);
    service_request_stop();
  }
}

}  // namespace

void event_report_error(const char* text) {
  syslog(LOG_ERR, "%s", text ? text : "");
  std::fprintf(stderr, "%s\n", text ? text : "");
}

void service_wake() { g_stopEvent.signal(); }

void service_request_stop() {
  uint32_t expected = 0;
  g_stopFlag.compare_exchange_strong(expected, 1);
  g_stopEvent.signal();
}

void service_request_stop_failed(int exitCode) {
  int none = 0;
  g_failedExit.compare_exchange_strong(none, exitCode);
  service_request_stop();
}

int service_report_status(uint32_t state, int32_t exitCode) {
  g_currentState = state;
  if (!g_asService) return 0;
  std::string message;
  switch (state) {
    case SERVICE_START_PENDING:
      message = "STATUS=Starting";
      break;
    case SERVICE_RUNNING:
      message = "READY=1\nSTATUS=Running";
      break;
    case SERVICE_STOP_PENDING:
      message = "STOPPING=1\nSTATUS=Stopping";
      break;
    default:
      message = "STATUS=Stopped";
      break;
  }
  if (exitCode != 0) message += ", exit code " + std::to_string(exitCode);
  const int error = svc::notify(message);
  if (error) event_report_error("SetServiceStatus() failed");
  return error;
}

int32_t daemon_start() {
  if (!timed_list_init(timed_system_clock)) return -1;
  const int32_t code = modules_init();
  if (code != 0) {
    timed_list_destroy();
    return code;
  }
  runonce_launch();
  return 0;
}

void daemon_stop() {
  modules_fini();
  timed_list_destroy();
}

bool daemon_make_folders() {
  // Configuration and logs are readable by all; the variable data (settings with secrets, stored policies) is the
  // daemon's alone.
  const struct {
    const char* path;
    unsigned mode;
  } folders[] = {{systemEtcDir(), 0755}, {systemVarDir(), 0700}, {systemLogDir(), 0755}};
  bool made = true;
  for (const auto& folder : folders) {
    if (agent_fs_mkdir_path(folder.path, folder.mode)) continue;
    const std::string text = std::string("Cannot create the folder ") + folder.path + ": " + std::strerror(errno);
    event_report_error(text.c_str());
    made = false;
  }
  return made;
}

int service_run(bool asService) {
  g_asService = asService;
  // A fresh installation or a fresh private root; what is missing fails later with its own reason.
  daemon_make_folders();
  if (!takeLock()) {
    event_report_error("Failed to obtain a lock. Only one copy of service is allowed");
    service_report_status(SERVICE_STOPPED, kExitLocked);
    return kExitLocked;
  }
  if (!changeToProgramFolder()) {
    event_report_error("Failed to change current directory");
    service_report_status(SERVICE_STOPPED, kExitNoProgramFolder);
    return kExitNoProgramFolder;
  }
  if (int e = service_report_status(SERVICE_START_PENDING, 0)) return e;
  timed_set_waker(service_wake);
  const int32_t started = daemon_start();
  if (started != 0) {
    event_report_error("Initialization failed");
    service_report_status(SERVICE_STOPPED, started);
    return started;
  }
  // Power events exist for a service only; listening starts before READY, so none is missed after it.
  const bool powerEvents = asService && logind_events_start();
  if (asService) console_watch_start();
  // Device events likewise; without them the service runs on.
  if (asService && !device_events_start()) event_report_error("RegisterDeviceNotification() failed");
  if (int e = service_report_status(SERVICE_RUNNING, 0)) {
    // Nothing may keep running behind a service manager that believes the start failed.
    if (powerEvents) logind_events_stop();
    console_watch_stop();
    device_events_stop();
    const StopWatchdog watchdog(kStopLimit, stopTooLong);
    daemon_stop();
    return e;
  }
  int r = 0;
  do {
    const int32_t wait = timed_run_due();
    g_stopEvent.wait(wait);
    uint32_t expected = 1;
    if (g_stopFlag.compare_exchange_strong(expected, 0)) break;
  } while (true);
  r = g_failedExit.load();
  // After the engine's loss the daemon starts again in place: the service manager is not told that it stops.
  const bool restarting = r == kExitEngineLost;
  if (powerEvents) logind_events_stop();
  if (asService) console_watch_stop();
  device_events_stop();
  if (!restarting) service_report_status(SERVICE_STOP_PENDING, r);
  {
    const StopWatchdog watchdog(kStopLimit, stopTooLong);
    daemon_stop();
  }
  if (!restarting) service_report_status(SERVICE_STOP_PENDING, r);
  return r;
}

bool console_mode_argument(const char* arg) {
  return arg != nullptr && arg[0] == '-' && (arg[1] == 'd' || arg[1] == 'f');
}

bool console_mode_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (console_mode_argument(argv[i])) return true;
  return false;
}

const DaemonParts& daemon_parts() {
  if (g_parts == nullptr) {
    std::fprintf(stderr, "The daemon's parts were not given: daemon_main starts the daemon\n");
    std::abort();
  }
  return *g_parts;
}

namespace {

// The engine was lost and the daemon has stopped: once a packet driver of its build serves again, the daemon runs
// its whole start again in this process (devices, filters, policy, key exchanges), as it does at boot. Returns the
// run's exit status only when that is not done: 0 when a stop was asked for meanwhile, else kExitEngineLost.
int restartAfterEngineLoss(char** argv) {
  if (g_asService) svc::notify("STATUS=Waiting for the packet engine");
  const bool back =
      kernel_link::kcall_wait_for_driver(kernel_link::kcall_device_path(), kEngineReturnLimit,
                                         std::chrono::milliseconds(200), [] { return g_stopFlag.load() != 0; });
  if (g_stopFlag.load() != 0) return 0;
  if (!back) {
    const std::string text = "The packet engine (khost) did not come back within " +
                             std::to_string(kEngineReturnLimit.count()) + " s. The service stops";
    event_report_error(text.c_str());
    return kExitEngineLost;
  }
  event_report_error("The packet engine (khost) is back. The service starts again");
  closelog();
  // Nothing of this run may reach the next one but the standard streams (the lock, the sockets, the logs).
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  execv("/proc/self/exe", argv);
  openlog(kServiceName, LOG_PID, LOG_DAEMON);
  const std::string text = std::string("The service cannot start again: ") + std::strerror(errno);
  event_report_error(text.c_str());
  return kExitEngineLost;
}

}  // namespace

int daemon_main(int argc, char** argv, const DaemonParts& parts) {
  g_parts = &parts;
  openlog(kServiceName, LOG_PID, LOG_DAEMON);
  // Before any thread exists, so that every thread inherits the blocked set and only sigwait takes them.
  const sigset_t set = handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(signalThread).detach();
  int result;
  if (console_mode_requested(argc, argv)) {
    std::printf("Debugging %s.\n", kDisplayName);
    std::fflush(stdout);
    result = service_run(false);
    if (result == kExitEngineLost) result = restartAfterEngineLoss(argv);
  } else {
    // Service mode: in the foreground under a service manager.
    result = service_run(true);
    if (result == kExitEngineLost) result = restartAfterEngineLoss(argv);
    service_report_status(SERVICE_STOPPED, result);
  }
  closelog();
  return result;
}
