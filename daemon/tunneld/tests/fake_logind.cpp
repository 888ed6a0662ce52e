// A stand-in for logind on a test's own bus: owns org.freedesktop.login1 and emits the manager's signals that
// stdin asks for ("sleep 1", "sleep 0", "shutdown 1", "shutdown 0"); prints "ready" once it owns the name.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0 || sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
    std::fprintf(stderr, "no bus or name\n");
    sd_bus_flush_close_unref(bus);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string what;
  int flag = 0;
  while (std::cin >> what >> flag) {
    const char* member = what == "sleep" ? "PrepareForSleep" : what == "shutdown" ? "PrepareForShutdown" : nullptr;
    if (!member) continue;
    if (sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", member, "b", flag) < 0)
      break;
    sd_bus_flush(bus);
    std::printf("sent %s %d\n", member, flag);
    std::fflush(stdout);
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
