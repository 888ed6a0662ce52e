// logind's PrepareForSleep and PrepareForShutdown signals, taken only from the owner of its bus name.
#include "logind_events.h"

#include "shell.h"

#include <logsink/message.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

sd_bus* g_bus = nullptr;
int g_wake = -1;
std::thread g_thread;

int onSleep(sd_bus_message* m, void*, sd_bus_error*) {
  int starting = 0;
  if (sd_bus_message_read(m, "b", &starting) < 0) return 0;
  add_log_message(nullptr, starting ? 8 : 9);
  return 0;
}

int onShutdown(sd_bus_message* m, void*, sd_bus_error*) {
  int starting = 0;
  if (sd_bus_message_read(m, "b", &starting) < 0 || !starting) return 0;
  add_log_message(nullptr, 11);
  service_report_status(SERVICE_STOP_PENDING, 0);
  service_request_stop();
  return 0;
}

void run() {
  for (;;) {
    int r;
    while ((r = sd_bus_process(g_bus, nullptr)) > 0) {}
    if (r < 0) return;  // the bus went away: no more events
    pollfd fds[2] = {{sd_bus_get_fd(g_bus), static_cast<short>(sd_bus_get_events(g_bus)), 0}, {g_wake, POLLIN, 0}};
    uint64_t usec = UINT64_MAX;
    sd_bus_get_timeout(g_bus, &usec);
    int timeout = -1;
    if (usec != UINT64_MAX) timeout = 1000;  // a pending call's time-out: look again within a second
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
  }
}

}  // namespace

bool logind_events_start() {
  if (g_bus) return true;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  // Matched on the sender too: only logind itself may announce a shutdown that stops the daemon.
  if (sd_bus_match_signal(bus, nullptr, kLogind, kPath, kManager, "PrepareForSleep", onSleep, nullptr) < 0 ||
      sd_bus_match_signal(bus, nullptr, kLogind, kPath, kManager, "PrepareForShutdown", onShutdown, nullptr) < 0) {
    sd_bus_flush_close_unref(bus);
    return false;
  }
  g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_wake < 0) {
    sd_bus_flush_close_unref(bus);
    return false;
  }
  g_bus = bus;
  g_thread = std::thread(run);
  return true;
}

void logind_events_stop() {
  if (!g_bus) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(g_wake, &one, sizeof one);
  if (g_thread.joinable()) g_thread.join();
  sd_bus_flush_close_unref(g_bus);
  g_bus = nullptr;
  close(g_wake);
  g_wake = -1;
}
