// A stand-in for logind on a test's own bus: owns org.freedesktop.login1 and emits the manager's signals that
// stdin asks for ("sleep 1", "sleep 0", "shutdown 1", "shutdown 0"); prints "ready" once it owns the name.
// It also answers seat0's ActiveSession (set with "session ID [USER]", "session -" for none; "c1" of the user
// "console" at start), the Name (its user) of that session, and the manager's TerminateSession, printing
// "terminate ID" for each.
#include <systemd/sd-bus.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

namespace {

std::string g_active = "c1";
std::string g_user = "console";

int activeSession(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "(so)", g_active.c_str(),
                               g_active.empty() ? "/" : ("/org/freedesktop/login1/session/" + g_active).c_str());
}

// The Name of the active session only; any other session is not known here.
int sessionName(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void*,
                sd_bus_error* error) {
  if (g_active.empty() || path != "/org/freedesktop/login1/session/" + g_active)
    return sd_bus_error_set(error, "org.freedesktop.login1.NoSuchSession", "No such session");
  return sd_bus_message_append(reply, "s", g_user.c_str());
}

int terminateSession(sd_bus_message* m, void*, sd_bus_error* error) {
  const char* id = nullptr;
  if (sd_bus_message_read(m, "s", &id) < 0) return -EINVAL;
  if (g_active.empty() || g_active != id)
    return sd_bus_error_set(error, "org.freedesktop.login1.NoSuchSession", "No such session");
  std::printf("terminate %s\n", id);
  std::fflush(stdout);
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kSeat[] = {SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("ActiveSession", "(so)", activeSession, 0, 0),
                               SD_BUS_VTABLE_END};
const sd_bus_vtable kSession[] = {SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("Name", "s", sessionName, 0, 0),
                                  SD_BUS_VTABLE_END};
const sd_bus_vtable kManager[] = {SD_BUS_VTABLE_START(0),
                                  SD_BUS_METHOD("TerminateSession", "s", "", terminateSession, 0), SD_BUS_VTABLE_END};

}  // namespace

int main() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat", kSeat,
                               nullptr) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", kManager,
                               nullptr) < 0 ||
      sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/login1/session", "org.freedesktop.login1.Session",
                                 kSession, nullptr, nullptr) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
    std::fprintf(stderr, "no bus or name\n");
    sd_bus_flush_close_unref(bus);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string pending;
  for (;;) {
    while (sd_bus_process(bus, nullptr) > 0) {}
    pollfd fds[2] = {{0, POLLIN, 0}, {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
    if (poll(fds, 2, 1000) < 0) break;
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    char buffer[256];
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::istringstream line(pending.substr(0, end));
      std::string what, value, user;
      line >> what >> value >> user;
      if (what == "session") {
        g_active = value == "-" ? "" : value;
        g_user = user;
        std::printf("session %s\n", value.c_str());
        std::fflush(stdout);
        continue;
      }
      const char* member = what == "sleep" ? "PrepareForSleep" : what == "shutdown" ? "PrepareForShutdown" : nullptr;
      if (!member) continue;
      if (sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", member, "b",
                             value == "1") < 0)
        break;
      sd_bus_flush(bus);
      std::printf("sent %s %s\n", member, value.c_str());
      std::fflush(stdout);
    }
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
