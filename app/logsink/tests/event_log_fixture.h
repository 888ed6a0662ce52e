#pragma once
// The daemon double of the event-log tests: event manager, bridge with the test authoriser, service thread and
// elog::init, with front ends played by Python clients.
#include "test_support.h"

#include "../src/lifecycle.h"

#include <logsink/catalogue.h>
#include <logsink/elog.h>
#include <notifyhub/notifyhub.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace logsink_test {

namespace fs = std::filesystem;

inline const std::string kRegexLine =
    R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\t[^\t]*\t\t(ERROR|WARN|NOTICE|INFO)\t[A-Z_0-9]+\t)";

inline std::string logPath() { return logDir() + "bin_log.txt"; }

inline int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline std::vector<std::string> backups() {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(logDir()))
    if (e.path().extension() == ".bak") names.push_back(e.path().filename());
  return names;
}

inline void resetLogSettings() {
  auto& log = ZOZIDUV::server.LOG;
  log.LOG_LEVEL.set(2);
  log.LOG_LEVEL_KERNEL.set(1);
  log.FILELOG_ON.set(true);
  log.MAX_LOG_SIZE.set(10485760);
  log.BACKUP_DEPTH.set(5);
  log.SYSLOG_ON.set(false);
  log.LANGUAGE.set(0);
  log.VERBOSE_MODE_ON.set(false);
  log.VERBOSE_MODE_ON_KERNEL.set(false);
}

// The daemon double: event manager, bridge with the test authoriser, service thread, elog::init.
class EventLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::remove_all(logDir());
    fs::create_directories(logDir());
    resetLogSettings();
    ASSERT_EQ(InitNotifyhub(), 0);
    AddCommandListener(&auth_);
    BridgeServerSide_init();
    timers().startThread();
    onService([] { elog::init(DaemonTimers::callbacks()); });
  }
  void TearDown() override {
    onService([] { elog::fini(); });
    timers().stopThread();
    BridgeServerSide_finit();
    DelCommandListener(&auth_);
    FreeNotifyhub();
  }
  static DaemonTimers& timers() { return DaemonTimers::instance(); }
  static void onService(const std::function<void()>& f) { timers().runOnServiceThread(f); }
  // Changes the LOG group as a front end's write does: callbacks with true, the change, callbacks with false.
  static void changeLog(const std::function<void(ZOZIDUV::Server::LOG_t&)>& change) {
    auto& log = ZOZIDUV::server.LOG;
    log.notifyChange(true);
    change(log);
    log.notifyChange(false);
  }
  // The file once `what` has appeared in it (the flush runs within about a second).
  static std::string waitForText(const std::string& what, int times = 1) {
    std::string text;
    waitFor(
        [&] {
          text = readFile(logPath());
          return count(text, what) >= times;
        },
        5000);
    return text;
  }
  std::string client(const std::vector<std::string>& args) {
    std::vector<std::string> argv{python(), testFile("eventlog_client.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(run(argv, &out), 0) << out;
    return out;
  }

  TestAuthoriser auth_;
};

}  // namespace logsink_test
