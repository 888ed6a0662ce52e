// The event log inside a daemon double: settings application, the driver's levels, backups and bridge module 14
// with front ends played by Python clients.
#include "test_support.h"

#include "../src/lifecycle.h"

#include <logsink/catalogue.h>
#include <logsink/elog.h>
#include <notifyhub/notifyhub.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using namespace logsink_test;
namespace fs = std::filesystem;

namespace {

const std::string kRegexLine =
    R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\t[^\t]*\t\t(ERROR|WARN|NOTICE|INFO)\t[A-Z_0-9]+\t)";

std::string logPath() { return logDir() + "bin_log.txt"; }

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

std::vector<std::string> backups() {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(logDir()))
    if (e.path().extension() == ".bak")
      names.push_back(e.path().filename());
  return names;
}

void resetLogSettings() {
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
    waitFor([&] {
      text = readFile(logPath());
      return count(text, what) >= times;
    }, 5000);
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

}  // namespace

TEST_F(EventLogTest, Module14ServesTheLinesOfTheFileByteForByte) {
  add_log_message("SA-1", 89, 2u, "policy", "tunnel", "initiator", "rule 7");
  add_log_message(nullptr, 13, "1.0");
  TLogMessage(14).text("forged\n2026.01.01 00:00:00.000000\t\t\tERROR\tSYSTEM\tfake");
  const std::string text = waitForText("fake");
  ASSERT_TRUE(waitFor([] { return readFile(logPath()).find("fake") != std::string::npos; }));
  const std::string out = client({"lines"});
  const auto reply = splitLines(out);
  ASSERT_GE(reply.size(), 3u);
  const int n = std::stoi(reply[0].substr(6));
  // Lines of the file, a continuation line belonging to its message (the index of the writer).
  std::vector<std::string> fileLines;
  const std::regex start("^" + kRegexLine);
  for (const std::string& l : splitLines(text)) {
    if (std::regex_search(l, start) || fileLines.empty())
      fileLines.push_back(l + "\n");
    else
      fileLines.back() += l + "\n";
  }
  ASSERT_EQ(n, static_cast<int>(fileLines.size()));
  for (int i = 0; i < n; ++i) {
    std::string hex;
    static const char* d = "0123456789abcdef";
    for (unsigned char c : fileLines[i]) {
      hex += d[c >> 4];
      hex += d[c & 15];
    }
    EXPECT_EQ(reply[1 + i], "line 0 " + hex) << fileLines[i];
  }
  EXPECT_EQ(reply[1 + n], "past-end 0 0");
  EXPECT_EQ(reply[2 + n], "short 4");
  // The forged line feed is shown, not obeyed; the continuation of message 89 stays one line.
  EXPECT_NE(text.find("VPN service (forged\\n2026.01.01"), std::string::npos);
  EXPECT_NE(text.find("IKE\tIKEv2 SA created: \\\n\tCause:\tpolicy \\\n\tPurpose:\ttunnel"), std::string::npos);
  // The first read of a session is logged once (class 1 at level 2), and again for the next session.
  client({"lines"});
  const std::string after = waitForText("Read access to the event log, session: ", 2);
  EXPECT_EQ(count(after, "Read access to the event log, session: "), 2);
  EXPECT_NE(after.find("[viewer] "), std::string::npos);
  EXPECT_NE(after.find(" user: "), std::string::npos);
}

TEST_F(EventLogTest, BackupNeedsAuthorisationAndNotifiesTheFrontEnds) {
  add_log_message(nullptr, 13, "1.0");
  waitForText("started normally");
  EXPECT_EQ(client({"backup-refused"}), "codes 5 4\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(backups().empty());

  char tmpl[] = "/tmp/logsink_receiver_XXXXXX";
  close(mkstemp(tmpl));
  const std::string receiverLog = tmpl;
  const pid_t receiver = spawn({python(), vt_test::bridgeClientScript(),
                                "receiver", "1", "0", "", "0", receiverLog});
  ASSERT_TRUE(waitFor([&] { return readFile(receiverLog).find("ready 0") != std::string::npos; }));
  EXPECT_EQ(client({"backup"}), "code 0\n");
  EXPECT_TRUE(waitFor([] { return backups().size() == 1; }));
  EXPECT_TRUE(waitFor([&] { return readFile(receiverLog).find("req 25 8") != std::string::npos; }));
  stop(receiver);
  unlink(tmpl);
  const std::string fresh = waitForText("Event log was backed up to file");
  EXPECT_NE(fresh.find(logDir() + "bin_log_0000000000.bak"), std::string::npos);
  EXPECT_NE(readFile(logDir() + "bin_log_0000000000.bak").find("SYSTEM\tCreating event log backup"), std::string::npos);
}

TEST_F(EventLogTest, BackupWithTheFileSwitchedOffOpensRotatesAndClosesIt) {
  add_log_message(nullptr, 13, "1.0");
  waitForText("started normally");
  changeLog([](auto& log) { log.FILELOG_ON.set(false); });
  ASSERT_TRUE(waitFor([] { return !elog::log_file_is_open(); }));
  onService([] { elog::schedule_backup(); });
  EXPECT_TRUE(waitFor([] { return backups().size() == 1; }));
  EXPECT_TRUE(waitFor([] { return !elog::log_file_is_open(); }));
  EXPECT_FALSE(ZOZIDUV::server.LOG.FILELOG_ON.get());
}

TEST_F(EventLogTest, LogLevelChangeThroughModule13WritesMessage25Once) {
  add_log_message(nullptr, 13, "1.0");
  waitForText("started normally");
  const int before = count(readFile(logPath()), "Application log level");
  EXPECT_EQ(client({"set-log-level", "3"}), "code 0\n");
  waitForText("Application log level: VERBOSE", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string settled = readFile(logPath());
  EXPECT_EQ(count(settled, "Application log level"), before + 1) << settled;
  EXPECT_EQ(elog::global_log_level(), 3);
}

TEST_F(EventLogTest, VerboseModeWritesMessages26And27) {
  changeLog([](auto& log) { log.VERBOSE_MODE_ON.set(true); });
  std::string text = waitForText("Application log level: VERBOSE (verbose mode: on)");
  EXPECT_NE(text.find("SYSTEM\tVerbose logging mode is enabled"), std::string::npos);
  changeLog([](auto& log) { log.VERBOSE_MODE_ON.set(false); });
  text = waitForText("Application log level: DETAILS (verbose mode: off)");
  EXPECT_NE(text.find("Verbose logging mode is disabled. The default log level: DETAILS"), std::string::npos);
  // Command 1 writes the configured levels: with verbose mode on, LOG_LEVEL itself.
  changeLog([](auto& log) { log.VERBOSE_MODE_ON.set(true); });
  waitForText("(verbose mode: on)", 2);
  EXPECT_EQ(client({"levels"}), "code 0\n");
  text = waitForText("Application log level: DETAILS (verbose mode: on)");
  EXPECT_NE(text.find("Application log level: DETAILS (verbose mode: on)"), std::string::npos);
}

TEST_F(EventLogTest, DriverLevelsFollowTheSettings) {
  KernelDouble& k = KernelDouble::instance();
  // Connected and cancelled within one turn of the service thread: the driver is never called.
  onService([] {
    elog::init_kernel(KernelDouble::callbacks());
    elog::fini_kernel();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  {
    std::lock_guard<std::mutex> g(k.lock);
    EXPECT_TRUE(k.levels.empty() && k.verboses.empty());
  }
  onService([] { elog::init_kernel(KernelDouble::callbacks()); });
  std::string text = waitForText("Kernel log level: EVENTS (verbose mode: off)");
  EXPECT_NE(text.find("The default log level for kernel module is EVENTS"), std::string::npos);
  EXPECT_NE(text.find("Verbose logging mode is disabled for kernel module"), std::string::npos);
  {
    std::lock_guard<std::mutex> g(k.lock);
    EXPECT_EQ(k.levels, std::vector<int>{1});
    EXPECT_EQ(k.verboses, std::vector<int>{0});
  }
  // A refused level stays unknown and is tried again at the next application; message 25 still follows.
  k.fail = true;
  changeLog([](auto& log) { log.LOG_LEVEL_KERNEL.set(3); });
  waitForText("Application log level", 2);
  k.fail = false;
  changeLog([](auto& log) { log.VERBOSE_MODE_ON_KERNEL.set(true); });
  text = waitForText("Kernel log level: VERBOSE (verbose mode: on)");
  EXPECT_NE(text.find("Verbose logging mode is enabled for kernel module"), std::string::npos);
  std::lock_guard<std::mutex> g(k.lock);
  EXPECT_EQ(k.levels, (std::vector<int>{1, 3, 3}));
  EXPECT_EQ(k.verboses, (std::vector<int>{0, 1}));
}

TEST_F(EventLogTest, SettingsReconfigureTheFileAndSwitchLanguages) {
  changeLog([](auto& log) { log.LANGUAGE.set(1); });
  ASSERT_TRUE(waitFor([] { return elog::catalogue_language() == elog::LANGUAGE_RUSSIAN; }));
  add_log_message(nullptr, 13, "1.0");
  waitForText("VPN сервис (1.0) стартовал успешно");
  changeLog([](auto& log) {
    log.BACKUP_DEPTH.set(1);
    log.MAX_LOG_SIZE.set(400);
    log.LANGUAGE.set(0);
  });
  ASSERT_TRUE(waitFor([] { return elog::catalogue_language() == elog::LANGUAGE_ENGLISH; }));
  for (int i = 0; i < 20; ++i)
    add_log_message(nullptr, 13, "1.0");
  EXPECT_TRUE(waitFor([] { return backups().size() == 1; }));  // depth 1: one backup at most
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_LE(fs::file_size(logPath()), 400u + 200u);
}
