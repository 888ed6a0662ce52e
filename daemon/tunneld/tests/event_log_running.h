// The event log written to the private root's log folder while an EventLogRunning lives, its timers run by a
// service thread as the daemon's are.
#pragma once

#include "test_support.h"

#include <logsink/elog.h>
#include <optstore/listener.h>

#include <filesystem>
#include <string>

class EventLogRunning {
public:
  EventLogRunning() {
    using logsink_test::DaemonTimers;
    std::filesystem::create_directories(logsink_test::logDir());
    std::filesystem::remove(path());
    auto& log = ZOZIDUV::server.LOG;
    log.LOG_LEVEL.set(3);
    log.FILELOG_ON.set(true);
    log.SYSLOG_ON.set(false);
    log.SNMP_ON.set(false);
    DaemonTimers::instance().startThread();
    DaemonTimers::instance().runOnServiceThread([] { elog::init(DaemonTimers::callbacks()); });
  }
  ~EventLogRunning() {
    using logsink_test::DaemonTimers;
    DaemonTimers::instance().runOnServiceThread([] { elog::fini(); });
    DaemonTimers::instance().stopThread();
  }
  EventLogRunning(const EventLogRunning&) = delete;
  EventLogRunning& operator=(const EventLogRunning&) = delete;

  static std::string path() { return logsink_test::logDir() + "bin_log.txt"; }
  // The log once it holds the text, or as it is after five seconds.
  std::string with(const std::string& text) const {
    logsink_test::waitFor([&] { return logsink_test::readFile(path()).find(text) != std::string::npos; });
    return logsink_test::readFile(path());
  }
};
