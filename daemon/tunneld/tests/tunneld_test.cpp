// The daemon as a program: each test makes a private root with a copy of tunneld, its hash list and the default
// settings, runs it and talks to it over the bridge with an independent Python client.
#include <vt_test/python.h>
#include <vt_test/staged_folder.h>
#include <vt_test/strongswan.h>
#include <vt_test/wait.h>
#include <cipherutil/hash_file_checker.h>
#include <dirmap/dirmap.h>
#include <textutil/textutil.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "charon_psk.h"
#include <vt_test/tunneld_root.h>
#include "udev_message.h"

#include <wire/hex.h>

using namespace tunneld_test;

namespace {

const std::string kClient = std::string(VT_SOURCE_DIR) + "/daemon/tunneld/tests/tunneld_client.py";

TEST(Tunneld, StartStopInfoAndReverseOrder) {
  Root root;
  // A line the settings do not know: reported once the event log is up, the start goes on.
  root.setSetting("VERBOSE_MODE_ON", "0\r\n        NO_SUCH_KEY=1");
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut() << root.initLog();
  EXPECT_EQ(root.stateFile(), std::string("\xCE\xFA\x00\x00", 4));

  const int64_t before = static_cast<int64_t>(time(nullptr));
  const RunResult info = root.runTool({kPython, kClient, "info"});
  ASSERT_EQ(exitCode(info.status), 0) << info.out;
  EXPECT_NE(info.out.find("\"code0\": 0"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\"rest0\": 0"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\"len1\": 8"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\"code2\": 4"), std::string::npos) << info.out;
  const std::smatch m = [&] {
    std::smatch s;
    std::regex_search(info.out, s, std::regex("\"start\": (\\d+)"));
    return s;
  }();
  ASSERT_FALSE(m.empty());
  const int64_t start = std::stoll(m[1]);
  EXPECT_LE(start, before);
  EXPECT_GE(start, before - 120);

  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0) << root.daemonOut();
  EXPECT_EQ(root.stateFile(), std::string("\xAD\xDE\x00\x00", 4));
  // The rows with a start step in table order, then the rows with a stop step in reverse.
  const std::string log = root.initLog();
  const char* started[] = {
      "zoziduv",    "log subsystem", "integrity checking",   "vuzaro plugins", "kernel modules", "event manager",
      "admin auth", "proxy",         "certificates manager", "filtdb",         "pcap",           "LP",
      "IKE",        "SNMP",          "update service",       "bridge server",  "service status"};
  const char* stopped[] = {
      "service status", "bridge server",  "update service",       "SNMP",          "IKE",        "LP",
      "pcap",           "filtdb",         "certificates manager", "proxy",         "admin auth", "event manager",
      "kernel modules", "vuzaro plugins", "log subsystem",        "service status"};
  size_t pos = log.find("Initializing VPN service: ");
  ASSERT_NE(pos, std::string::npos);
  for (const char* name : started) {
    char line[80];
    std::snprintf(line, sizeof line, "] initializing module %-30sdone\n", name);
    pos = log.find(line, pos);
    ASSERT_NE(pos, std::string::npos) << name << "\n" << log;
  }
  pos = log.find("] finalization started:\n", pos);
  ASSERT_NE(pos, std::string::npos);
  for (const char* name : stopped) {
    char line[80];
    std::snprintf(line, sizeof line, "] finalizing module %-30sdone\n", name);
    pos = log.find(line, pos);
    ASSERT_NE(pos, std::string::npos) << name << "\n" << log;
  }
  EXPECT_EQ(count(log, "initializing module"), 17u);
  const std::string events = root.eventLog();
  // The activation worker takes the machine's policy at start.
  EXPECT_NE(events.find("Request to activate default driver policy"), std::string::npos) << events;
  EXPECT_NE(events.find("Initiated by: initialization"), std::string::npos) << events;
  // The IKE module opens its sockets (client-only by default: on ports the system chooses).
  EXPECT_NE(events.find("Initializing IKE sockets"), std::string::npos) << events;
  EXPECT_NE(events.find("Product's files integrity verified"), std::string::npos);
  EXPECT_NE(events.find("started normally"), std::string::npos);
  EXPECT_NE(events.find("stopped normally"), std::string::npos);
  EXPECT_EQ(events.find("Service has been stopped incorrectly"), std::string::npos);
  EXPECT_NE(events.find("Unknown parameter found 'NO_SUCH_KEY'"), std::string::npos) << events;
}

// The IKE engine's bridge modules as a front end sees them: as root (an administrator) and, where it can be
// arranged, as another user without a login.
TEST(Tunneld, IkeBridgeModules) {
  Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  RunResult r = root.runTool({kPython, kClient, "ike"});
  EXPECT_EQ(exitCode(r.status), 0) << r.out;
  // 660 bytes of statistics; the first list holds every IKE SA (none), the second the changes; an unknown SA has
  // no details; clearing is done, deleting and rekeying an unknown SA fail; the SNMP walk ends at once.
  const auto has = [&](const std::string& text) { return r.out.find(text) != std::string::npos; };
  EXPECT_TRUE(has("\"statistics\": 660")) << r.out;
  EXPECT_TRUE(has("\"lists\": [\"0000000000000000\", \"0000000000000000\"]")) << r.out;
  EXPECT_TRUE(has("\"details_unknown\": 4")) << r.out;
  EXPECT_TRUE(has("\"guarded\": [0, 4, 0, 4]")) << r.out;
  EXPECT_TRUE(has("\"counter\": 4")) << r.out;
  EXPECT_TRUE(has("\"first_row\": \"0000000001\"")) << r.out;
  EXPECT_TRUE(has("\"short_row\": 4")) << r.out;
  if (geteuid() == 0 && system("command -v setpriv > /dev/null 2>&1") == 0 && fs::exists("/usr/bin/python3")) {
    vt_test::StagedFolder staged;
    const std::string stagedClient = staged.add(kClient);
    staged.add(vt_test::bridgeClientScript());
    r = root.runTool(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", stagedClient, "ike"});
    EXPECT_TRUE(has("\"guarded\": [5, 5, 5, 5]")) << r.out;
    EXPECT_TRUE(has("\"statistics\": 660")) << r.out;
  }
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0);
}

TEST(Tunneld, CrashRestartSecondInstanceAndLockLink) {
  Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  const RunResult second = root.runTool({root.bin + "tunneld", "-d"});
  EXPECT_EQ(exitCode(second.status), 32);
  EXPECT_NE(second.out.find("Failed to obtain a lock. Only one copy of service is allowed"), std::string::npos);
  EXPECT_EQ(exitCode(root.stop(SIGKILL)), 1000 + SIGKILL);
  EXPECT_EQ(root.stateFile(), std::string("\xCE\xFA\x00\x00", 4));
  struct stat st;
  ASSERT_EQ(stat((root.path + "/var/lib/veltran/tunneld.state").c_str(), &st), 0);
  time_text_t when;
  const std::string stamp = time_format_local(st.st_mtime, when);

  root.start({"-fdebug"});
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  EXPECT_EQ(exitCode(root.stop(SIGTERM)), 0);
  EXPECT_NE(root.eventLog().find("Service has been stopped incorrectly. Approximate failure time " + stamp),
            std::string::npos)
      << root.eventLog();
  // The lock file stays after a clean stop, and a link planted in its place is not followed.
  const std::string lock = root.path + "/run/veltran/tunneld_lock";
  ASSERT_TRUE(fs::exists(lock));
  fs::remove(lock);
  const std::string target = root.path + "/target";
  std::ofstream(target) << "unchanged";
  fs::create_symlink(target, lock);
  root.start();
  EXPECT_FALSE(root.waitStarted(20));
  EXPECT_EQ(exitCode(root.waitExit()), 32);
  EXPECT_EQ(readFile(target), "unchanged");
  EXPECT_TRUE(fs::is_symlink(lock));
}

// The plug-in configuration looks for the packet driver first: without it the start stops there.
TEST(Tunneld, WithoutThePacketEngineTheStartStopsAtThePlugins) {
  Root root;
  root.withEngine = false;
  root.start();
  EXPECT_FALSE(root.waitStarted());
  root.waitExit();
  const std::string log = root.initLog();
  char line[100];
  std::snprintf(line, sizeof line, "initializing module %-30sfailed. Error code 0xff\n", "vuzaro plugins");
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to detect sievedrv driver"), std::string::npos) << log;
  EXPECT_EQ(log.find("kernel modules"), std::string::npos);
  EXPECT_EQ(log.find("event manager"), std::string::npos);
}

// Without its engine the daemon protects nothing, and a new engine starts empty: the loss is logged and the daemon
// stops at once, cleanly; it waits for the engine and, once one serves again, starts again in the same process, so
// that nobody has to restart it.
TEST(Tunneld, AKilledPacketEngineStopsTheDaemonWhichStartsAgainInPlaceWhenTheEngineIsBack) {
  Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  const pid_t daemon = root.pid;
  kill(root.enginePid, SIGKILL);
  waitpid(root.enginePid, nullptr, 0);
  root.enginePid = -1;
  const auto lost = std::chrono::steady_clock::now();
  // The reason is the end of the channel, or a reset when the engine died with our data unread.
  const std::regex text(
      "The packet engine \\(khost\\) is gone: (the driver host closed the channel|reading from the driver failed: "
      "Connection reset by peer)\\. The service starts again once it is back");
  // The stop is complete once the state file says so; the process waits on.
  // The stop may take up to its own limit (20 s) on a loaded machine; it usually takes a second.
  const std::string stopped("\xAD\xDE\0\0", 4);
  ASSERT_TRUE(vt_test::waitUntil([&] { return root.stateFile() == stopped; }, std::chrono::seconds(25),
                                 std::chrono::milliseconds(20)))
      << root.daemonOut();
  EXPECT_LT(std::chrono::steady_clock::now() - lost, std::chrono::seconds(25));
  EXPECT_TRUE(std::regex_search(root.daemonOut(), text)) << root.daemonOut();
  EXPECT_TRUE(std::regex_search(root.eventLog(), text)) << root.eventLog();
  EXPECT_NE(root.eventLog().find("stopped normally"), std::string::npos) << root.eventLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int status = 0;
  const pid_t ended = waitpid(daemon, &status, WNOHANG);
  if (ended == daemon) {
    // Reaped here: the root's stop must not signal the id again, another process may have it by now.
    root.exitStatus = status;
    root.pid = -1;
  }
  ASSERT_EQ(ended, 0) << "the daemon ended without its engine: " << root.daemonOut();

  // A new engine: the same process runs the whole start again.
  fs::remove(root.path + "/var/log/veltran/tunneld_init.log");
  root.startEngine();
  ASSERT_TRUE(root.waitStarted(30)) << root.daemonOut() << root.initLog();
  EXPECT_EQ(root.pid, daemon);
  EXPECT_NE(root.daemonOut().find("The packet engine (khost) is back. The service starts again"), std::string::npos)
      << root.daemonOut();
  EXPECT_EQ(exitCode(root.stop()), 0) << root.daemonOut();
}

// A stop asked for while the daemon waits for its engine ends the wait at once, as an ordinary stop.
TEST(Tunneld, AStopWhileTheEngineIsAwayEndsTheWait) {
  Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  root.stopEngine();
  // The stop may take up to its own limit (20 s) on a loaded machine.
  ASSERT_TRUE(vt_test::waitUntil([&] { return root.stateFile() == std::string("\xAD\xDE\0\0", 4); },
                                 std::chrono::seconds(25), std::chrono::milliseconds(20)))
      << root.daemonOut();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(exitCode(root.stop()), 0) << root.daemonOut();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_EQ(root.daemonOut().find("is back. The service starts again"), std::string::npos) << root.daemonOut();
}

// The real packet driver in the kernel host: the daemon attaches, logs the driver's version, and the driver
// sees it go when it is killed.
TEST(Tunneld, RunsOnTheKernelHost) {
  Root root;
  root.engineProgram = KHOST_PROGRAM;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut() << root.initLog();
  const std::string version = "Linux CLIENT 6.80.23777 2023/12/04 15:13 -thr128-mp, pcap_defcfg=PASS (2)";
  const std::string debugLog = root.path + "/var/log/veltran/kernel_debug.log";
  EXPECT_NE(readFile(debugLog).find("sievedrv: requested version info: " + version + "\n"), std::string::npos)
      << readFile(debugLog);
  // The event log is written by its own thread: the line may land a moment after the start is reported.
  for (int i = 0; i < 100 && root.eventLog().find(version) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(root.eventLog().find(version), std::string::npos) << root.eventLog();
  root.stop(SIGKILL);
  for (int i = 0; i < 100 && readFile(debugLog).find("sievedrv: on_daemon_disconnected") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(readFile(debugLog).find("sievedrv: on_daemon_disconnected\n"), std::string::npos) << readFile(debugLog);
}

// Row "pcap" fills the interface table at start and loads it into the engine; module 12 serves it.
TEST(Tunneld, InterfaceTableOnTheBridge) {
  Root root;
  root.engineArgs = {"--calls", root.path + "/calls.json"};
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  const RunResult r = root.runTool({kPython, kClient, "netif"});
  ASSERT_EQ(exitCode(r.status), 0) << r.out;
  for (const char* field : {"\"code0\": 0", "\"code1\": 0", "\"code1000\": 0", "\"code2\": 4", "\"rest0\": 0",
                            "\"rest1\": 0", "\"rest1000\": 0", "\"root\": \"netif-table\"",
                            "\"declaration\": \"<?xml version=\\\"1.0\\\" encoding=\\\"UTF-8\\\"?>\""})
    EXPECT_NE(r.out.find(field), std::string::npos) << field << "\n" << r.out;
  // Every interface of the records is in the document, in the same order.
  std::vector<std::string> fromRecords, fromXml;
  const std::regex record("\\{\"name\": (\"[^\"]*\"), \"addresses\"");
  const std::regex element("\\{\"name\": (\"[^\"]*\"), \"address\":");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), record); it != std::sregex_iterator(); ++it)
    fromRecords.push_back((*it)[1]);
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), element); it != std::sregex_iterator(); ++it)
    fromXml.push_back((*it)[1]);
  ASSERT_EQ(fromRecords.size() % 2, 0u) << r.out;
  EXPECT_EQ(std::vector<std::string>(fromRecords.begin(), fromRecords.begin() + long(fromRecords.size() / 2)), fromXml)
      << r.out;
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0);
  root.stopEngine();
  EXPECT_NE(readFile(root.path + "/calls.json").find("\"niid_update_wrapper\""), std::string::npos)
      << readFile(root.path + "/calls.json");
  // LP's start applied the engine default policy: "ddp drop all" (its name's bytes in the record), then the
  // activation; the filter database's stop withdrew it again.
  const std::string calls = readFile(root.path + "/calls.json");
  const size_t drop = calls.find("6464702064726f7020616c6c");
  ASSERT_NE(drop, std::string::npos) << calls;
  EXPECT_NE(calls.find("\"filt_activate_tmp_filters_wrapper\"", drop), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"sfilt_kill_by_handle_wrapper\"", drop), std::string::npos) << calls;
}

// The filter database on the bridge: module 4 lists the loaded base filters and deletes no static one; module 17
// answers the first row of the SNMP table.
TEST(Tunneld, FilterDatabaseOnTheBridge) {
  Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  const RunResult r = root.runTool({kPython, kClient, "filtdb"});
  ASSERT_EQ(exitCode(r.status), 0) << r.out;
  const std::regex stats("\"stats\": \\[(\\d+), (\\d+), (\\d+), (\\d+)\\]");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, stats)) << r.out;
  const unsigned listed = std::stoul(m[1]) + std::stoul(m[2]) + std::stoul(m[3]) + std::stoul(m[4]);
  EXPECT_GE(std::stoul(m[1]), 1u) << r.out;
  const std::string before = m[0].str().substr(9);
  for (const std::string& field : {"\"listed\": " + std::to_string(listed), std::string("\"list_rest\": 0"),
                                   std::string("\"second_list\": \"0000000000000000\""), std::string("\"removed\": 0,"),
                                   std::string("\"first_name\": \""), std::string("\"kept\": true"),
                                   std::string("\"snmp_first\": \"00000000000400000000000000\"")})
    EXPECT_NE(r.out.find(field), std::string::npos) << field << "\n" << r.out;
  EXPECT_EQ(r.out.find("\"delete_static\": 0"), std::string::npos) << r.out;
  // The SNMP count is the static count of the moment: the one just before or just after it.
  const std::regex snmp("\"stats_after\": \\[(\\d+),.*\"snmp_static\": (\\d+), \"stats_final\": \\[(\\d+),");
  ASSERT_TRUE(std::regex_search(r.out, m, snmp)) << r.out;
  EXPECT_TRUE(m[2] == m[1] || m[2] == m[3]) << r.out;
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0);
  root.stopEngine();
}

// The daemon in a network namespace of its own: links and addresses the test changes there reach module 12 within
// two seconds and the engine gets each list; losing the last address shows only after the eighth refresh.
// The IKE module's UDP sockets follow the addresses of a network namespace of the daemon's own.
TEST(Tunneld, IkeSocketsFollowTheAddressesInANetworkNamespace) {
  if (geteuid() != 0 || system("unshare -n true > /dev/null 2>&1") != 0 ||
      system("nsenter --version > /dev/null") != 0 || system("ss -V > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root, unshare, nsenter and ss";
  Root root;
  root.setSetting("IKE_CLIENT", "0");
  root.setSetting("IKETCP_ENABLED", "1");
  root.wrapper = {"unshare", "-n"};
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  const auto inside = [&](std::vector<std::string> command) {
    command.insert(command.begin(), {"nsenter", "-t", std::to_string(root.pid), "-n"});
    return root.runTool(command);
  };
  // The IKE sockets (ports 500 and 4500) that ss lists, as "address:port" texts: UDP, or the TCP listeners.
  const auto sockets = [&](const char* kind = "-uanH") {
    std::vector<std::string> found;
    std::istringstream lines(inside({"ss", kind}).out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string state, receive, send, local;
      fields >> state >> receive >> send >> local;
      if (local.ends_with(":500") || local.ends_with(":4500")) found.push_back(local);
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto wait_for = [&](size_t count, int seconds, const char* kind = "-uanH") {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (sockets(kind).size() != count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return sockets(kind);
  };
  ASSERT_EQ(exitCode(inside({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}).status), 0);
  ASSERT_EQ(exitCode(inside({"ip", "link", "set", "v1", "up"}).status), 0);
  ASSERT_EQ(exitCode(inside({"ip", "link", "set", "v0", "up"}).status), 0);
  ASSERT_EQ(exitCode(inside({"ip", "addr", "add", "10.9.0.1/24", "dev", "v0"}).status), 0);
  ASSERT_EQ(exitCode(inside({"ip", "addr", "add", "10.9.0.2/24", "dev", "v0"}).status), 0);
  EXPECT_EQ(wait_for(4, 5),
            (std::vector<std::string>{"10.9.0.1:4500", "10.9.0.1:500", "10.9.0.2:4500", "10.9.0.2:500"}));
  // IKE over TCP: a listener per address on the TCP port.
  EXPECT_EQ(wait_for(2, 5, "-tlnH"), (std::vector<std::string>{"10.9.0.1:4500", "10.9.0.2:4500"}));
  // A third address: its two sockets within three seconds of the change.
  const auto added = std::chrono::steady_clock::now();
  ASSERT_EQ(exitCode(inside({"ip", "addr", "add", "10.9.0.3/24", "dev", "v0"}).status), 0);
  EXPECT_EQ(wait_for(6, 5).size(), 6u);
  EXPECT_LE(std::chrono::duration<double>(std::chrono::steady_clock::now() - added).count(), 3.0);
  // Without addresses every socket closes (the interface table adopts a loss after several refreshes).
  ASSERT_EQ(exitCode(inside({"ip", "link", "del", "v0"}).status), 0);
  EXPECT_TRUE(wait_for(0, 20).empty());
  EXPECT_TRUE(wait_for(0, 5, "-tlnH").empty());
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0);
  const std::string events = root.eventLog();
  EXPECT_NE(events.find("Set UDP socket [1] on IP address 10.9.0.1:500"), std::string::npos) << events;
  EXPECT_NE(events.find("Del UDP socket"), std::string::npos) << events;
}

TEST(Tunneld, InterfaceChangesInANetworkNamespace) {
  if (geteuid() != 0 || system("unshare -n true > /dev/null 2>&1") != 0 || system("nsenter --version > /dev/null") != 0)
    GTEST_SKIP() << "needs root, unshare and nsenter";
  Root root;
  root.engineArgs = {"--calls", root.path + "/calls.json"};
  root.wrapper = {"unshare", "-n"};
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  const auto inside = [&](std::vector<std::string> command) {
    command.insert(command.begin(), {"nsenter", "-t", std::to_string(root.pid), "-n"});
    return root.runTool(command);
  };
  const auto netif = [&] { return root.runTool({kPython, kClient, "netif"}).out; };
  // Runs the change, then asks module 12 until the answer holds the text. The daemon took the change after the
  // last query that missed it was asked, and before the first that saw it answered: both bounds hold however long
  // the Python client takes to start on a loaded machine (the daemon's own two seconds are measured in-process by
  // the kernel_link tests). Seconds from the change; missed is 0 when no query missed it, seen -1 when none saw it.
  struct Seen {
    double missed = 0;
    double seen = -1;
  };
  const auto change = [&](std::vector<std::string> command, const std::string& text) {
    EXPECT_EQ(exitCode(inside(std::move(command)).status), 0);
    const auto start = std::chrono::steady_clock::now();
    const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    Seen result;
    for (;;) {
      const double asked = since();
      const std::string out = netif();
      const double answered = since();
      if (out.find(text) != std::string::npos) {
        result.seen = answered;
        return result;
      }
      result.missed = asked;
      if (answered > 30) return result;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  EXPECT_EQ(exitCode(inside({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}).status), 0);
  EXPECT_EQ(exitCode(inside({"ip", "link", "set", "v1", "up"}).status), 0);
  EXPECT_EQ(exitCode(inside({"ip", "link", "set", "v0", "up"}).status), 0);
  Seen took = change({"ip", "addr", "add", "10.8.0.1/24", "dev", "v0"}, "\"address\": \"10.8.0.1\"");
  EXPECT_GE(took.seen, 0);
  EXPECT_LE(took.missed, 2.5) << netif();
  EXPECT_EQ(exitCode(inside({"ip", "link", "add", "a\"<b", "type", "veth", "peer", "name", "c0"}).status), 0);
  EXPECT_EQ(exitCode(inside({"ip", "link", "set", "c0", "up"}).status), 0);
  // The client reads the document with ElementTree: the name comes back whole.
  took = change({"ip", "link", "set", "a\"<b", "up"}, "{\"name\": \"a\\\"<b\", \"address\": \"\"}");
  EXPECT_GE(took.seen, 0);
  EXPECT_LE(took.missed, 2.5) << netif();

  took = change({"ip", "addr", "del", "10.8.0.1/24", "dev", "v0"}, "{\"name\": \"v0\", \"address\": \"\"}");
  // The timer's second is counted on the wall clock, so eight refreshes take somewhat less than eight seconds.
  EXPECT_GT(took.seen, 3.0) << "losing the last address is adopted only at the eighth refresh";
  EXPECT_GE(took.seen, 0);
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0);
  root.stopEngine();
  // The engine got the list with the address (v0, v1 in either order: the newest link first), and at last the
  // list without it.
  const std::string calls = readFile(root.path + "/calls.json");
  const std::string v0 = "010000000100080a02000000"
                         "7630",
                    v1 = "0000000002000000"
                         "7631";
  EXPECT_TRUE(calls.find("\"payload\":\"02000000" + v0 + v1 + "\"") != std::string::npos ||
              calls.find("\"payload\":\"02000000" + v1 + v0 + "\"") != std::string::npos)
      << calls;
  const size_t last = calls.rfind("\"method\":\"niid_update_wrapper\"");
  ASSERT_NE(last, std::string::npos);
  const size_t payload = calls.find("\"payload\":\"", last);
  ASSERT_NE(payload, std::string::npos);
  const std::string list = calls.substr(payload + 11, calls.find('"', payload + 11) - payload - 11);
  EXPECT_EQ(list.substr(0, 16), "0400000000000000") << list;  // four links, the first without an address
  EXPECT_EQ(list.find("0100080a"), std::string::npos) << list;
}

TEST(Tunneld, ChangedListedFileStopsTheStart) {
  Root root;
  std::string data = readFile(root.extra);
  data[3] ^= 1;
  std::ofstream(root.extra, std::ios::binary | std::ios::trunc) << data;
  root.start();
  EXPECT_FALSE(root.waitStarted());
  EXPECT_EQ(exitCode(root.waitExit()), 255);
  const std::string log = root.initLog();
  EXPECT_NE(log.find("initializing module integrity checking            failed. Error code 0xff\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Files checking failed: " + root.bin + "filelist.hash\n"), std::string::npos) << log;
  EXPECT_NE(log.find("extra.dat"), std::string::npos) << log;
  // Rows started before the failure are stopped without log lines; nothing after it started.
  EXPECT_EQ(log.find("finalizing"), std::string::npos);
  EXPECT_EQ(log.find("event manager"), std::string::npos);
  const std::string events = root.eventLog();
  EXPECT_NE(events.find("VPN service (tunneld) not started. Error checking product files integrity: "),
            std::string::npos)
      << events;
  EXPECT_NE(root.daemonOut().find("Initialization failed"), std::string::npos);
  // No state file: row 17 never ran.
  EXPECT_FALSE(fs::exists(root.path + "/var/lib/veltran/tunneld.state"));
}

// The crypto core cannot keep its generator state (a folder stands where the file goes): row 4 fails with 255 and
// the rows before it stop again.
TEST(Tunneld, CryptoCoreThatCannotStartStopsTheStart) {
  Root root;
  const std::string folder = geteuid() == 0 ? root.path + "/var/lib/veltran" : root.path + "/user/veltran";
  fs::create_directories(folder + "/RandomValue/x");
  root.start();
  EXPECT_FALSE(root.waitStarted());
  EXPECT_EQ(exitCode(root.waitExit()), 255);
  const std::string log = root.initLog();
  EXPECT_NE(log.find("initializing module integrity checking            done\n"), std::string::npos) << log;
  EXPECT_NE(log.find("initializing module vuzaro plugins                failed. Error code 0xff\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("event manager"), std::string::npos);
  EXPECT_NE(root.eventLog().find("Initialization failed for module: vuzaro plugins, error 255"), std::string::npos)
      << root.eventLog();
}

TEST(Tunneld, ServiceModeTellsTheServiceManager) {
  Root root;
  const std::string socketPath = root.path + "/notify.sock";
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  root.extraEnv["NOTIFY_SOCKET"] = socketPath;
  root.start({});
  auto next = [&] {
    char buffer[512];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string("<none>");
  };
  EXPECT_EQ(next(), "STATUS=Starting");
  EXPECT_EQ(next(), "READY=1\nSTATUS=Running");
  EXPECT_EQ(exitCode(root.stop(SIGTERM)), 0);
  EXPECT_EQ(next(), "STOPPING=1\nSTATUS=Stopping");
  std::string rest;
  for (std::string m = next(); m != "<none>"; m = next()) {
    rest += m + "|";
    if (m == "STATUS=Stopped") break;
  }
  EXPECT_NE(rest.find("STATUS=Stopped"), std::string::npos) << rest;
  close(fd);
}

bool haveSetpriv() { return system("command -v setpriv > /dev/null 2>&1") == 0; }

TEST(Tunneld, AdministratorLoginThroughPam) {
  const std::string matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
  if (geteuid() != 0 || !haveSetpriv()) GTEST_SKIP() << "needs root and setpriv";
  // The interpreter of the system: one under root's home is out of reach of another user.
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  if (!fs::exists(matrix)) GTEST_SKIP() << "needs pam_matrix from libpam-wrapper";
  Root root;
  // "nobody" logs in as a member of the administrators' group; "daemon" is no member.
  // The private root's PAM configuration, read by the real PAM library (pam_wrapper's preload would clash
  // with the sanitizers' runtime).
  const std::string services = root.path + "/etc/pam.d";
  fs::create_directories(services);
  const std::string passdb = root.path + "/passdb";
  std::ofstream(passdb) << "nobody:right-password:tunneld\ndaemon:daemon-password:tunneld\n";
  std::ofstream(services + "/tunneld") << "auth required " << matrix << " passdb=" << passdb << "\n"
                                       << "account required " << matrix << " passdb=" << passdb << "\n";
  root.setSetting("ADMIN_GROUP", "nogroup");
  root.setSetting("SESSION_EXPTIME", "2");
  root.setSetting("QCD_SECRET", "qcd-secret-value");
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();

  // nobody cannot enter a source tree under a private folder: the client runs from a staged copy.
  vt_test::StagedFolder staged;
  const std::string stagedClient = staged.add(kClient);
  staged.add(vt_test::bridgeClientScript());
  const std::vector<std::string> asNobody = {"setpriv",        "--reuid=65534",    "--regid=65534",
                                             "--clear-groups", "/usr/bin/python3", stagedClient};
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = asNobody;
    argv.insert(argv.end(), args.begin(), args.end());
    return root.runTool(argv);
  };
  const std::string secretHex =
      "71636"
      "42d7365637265742d76616c7565";  // "qcd-secret-value"
  RunResult r = run({"secret"});
  EXPECT_EQ(r.out, "placeholder\n");
  r = run({"auth", "nobody", "right-password", "wrong-password", "2", "qcd-secret-value"});
  EXPECT_EQ(exitCode(r.status), 0) << r.out;
  r = run({"auth", "daemon", "daemon-password", "wrong", "0"});
  EXPECT_NE(exitCode(r.status), 0);  // a valid login of an account outside the group is refused
  EXPECT_NE(r.out.find("administrator login answers 1"), std::string::npos) << r.out;
  r = run({"certs", "nobody", "right-password"});
  EXPECT_EQ(exitCode(r.status), 0) << r.out;
  r = root.runTool({kPython, kClient, "guarded"});
  EXPECT_EQ(r.out, "0\n");  // the save hook answers: nothing changed
  r = root.runTool({kPython, kClient, "secret"});
  EXPECT_NE(r.out.find(secretHex), std::string::npos) << r.out;
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0) << root.daemonOut();

  const std::string events = root.eventLog();
  for (const char* text : {"Administrator login: OK, name: 'nobody', session: ", "expire after: 2 sec.",
                           "Permission granted. Login name: 'nobody', command 13/2, session: ",
                           "Permission denied. Login name: 'nobody', command 13/2, session: ",
                           "Administrator logout: reason - expire session, name: 'nobody', session: ",
                           "Permission granted. Command 13/2, session: ",
                           "Permission denied. Login name: 'daemon', command 13/2, session: ",
                           "Permission granted. Login name: 'nobody', command 8/11, session: ",
                           "Local settings not changed [ZOZIDUV_MODULE]"})
    EXPECT_NE(events.find(text), std::string::npos) << text << "\n" << events;
  EXPECT_EQ(events.find("right-password"), std::string::npos);
  EXPECT_EQ(events.find("wrong-password"), std::string::npos);
}

}  // namespace

namespace {

void writeUtmp(const std::string& file, const char* user, const char* line, pid_t pid) {
  struct utmp u;
  std::memset(&u, 0, sizeof u);
  u.ut_type = USER_PROCESS;
  std::strncpy(u.ut_user, user, sizeof u.ut_user);
  std::strncpy(u.ut_line, line, sizeof u.ut_line);
  u.ut_pid = pid;
  u.ut_tv.tv_sec = static_cast<int32_t>(time(nullptr));
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(&u), sizeof u);
}

TEST(Tunneld, RunOnceStartsQueuedCommandsAsTheConsoleUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start programs as another user";
  Root root;
  fs::create_directories(root.path + "/etc/veltran");
  fs::create_directories(root.path + "/run");
  const std::string shared = root.path + "/shared";
  fs::create_directories(shared);
  chmod(shared.c_str(), 0777);
  const std::string registry = root.path + "/etc/veltran/registry";
  auto writeRegistry = [&](const std::string& keyPath) {
    std::ofstream(registry, std::ios::trunc) << "# tunneld registry 1\n"
                                             << keyPath << "\tgood\tSZ\t/usr/bin/touch \"" << shared << "/ran once\"\n"
                                             << keyPath << "\tbad quote\tSZ\t\"unterminated\n"
                                             << keyPath << "\tnot text\tDWORD\t5\n";
    chmod(registry.c_str(), 0600);
  };
  // The product's key: SOFTWARE\<vendor>\<product>\RunOnce. Without a console user nothing runs or goes.
  const std::string keyPath = std::string("SOFTWARE\\") + vendorShortName() + "\\" + productName() + "\\RunOnce";
  writeRegistry(keyPath);
  const std::string before = readFile(registry);
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  EXPECT_EQ(exitCode(root.stop()), 0);
  EXPECT_EQ(readFile(registry), before);
  EXPECT_FALSE(fs::exists(shared + "/ran once"));

  // With "nobody" at the console the good value runs as nobody and goes; the bad ones are logged and stay.
  writeUtmp(root.path + "/run/utmp", "nobody", "tty1", getpid());
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  struct stat st {};
  for (int i = 0; i < 100 && stat((shared + "/ran once").c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(exitCode(root.stop()), 0);
  ASSERT_EQ(stat((shared + "/ran once").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  const std::string after = readFile(registry);
  EXPECT_EQ(after.find("\tgood\t"), std::string::npos) << after;
  EXPECT_NE(after.find("\tbad quote\t"), std::string::npos);
  EXPECT_NE(after.find("\tnot text\t"), std::string::npos);
  const std::string events = root.eventLog();
  EXPECT_NE(events.find("RunOnce value 'bad quote' skipped: unterminated quote"), std::string::npos) << events;
  EXPECT_NE(events.find("RunOnce value 'not text' skipped: not a text"), std::string::npos);

  // A registry file open to others is ignored.
  writeRegistry(keyPath);
  chmod(registry.c_str(), 0644);
  fs::remove(shared + "/ran once");
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  EXPECT_EQ(exitCode(root.stop()), 0);
  EXPECT_FALSE(fs::exists(shared + "/ran once"));
  EXPECT_NE(root.eventLog().find("not owned by this user with mode 0600"), std::string::npos);
}

}  // namespace

namespace {

// A private system bus with a stand-in for logind; the daemon, in service mode, logs the sleep messages and
// stops at the shutdown announcement of the name's owner only.
TEST(Tunneld, LogindSleepAndShutdown) {
  if (system("command -v dbus-daemon > /dev/null 2>&1") != 0) GTEST_SKIP() << "needs dbus-daemon";
  Root root;
  const std::string busPath = root.path + "/system_bus";
  const std::string config = root.path + "/bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>system</type><listen>unix:path="
                        << busPath
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                           "<allow own=\"*\"/><allow send_destination=\"*\"/><allow send_type=\"signal\"/>"
                           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
  // Every helper process ends with the test, however the test ends.
  struct Reaper {
    std::vector<pid_t> pids;
    ~Reaper() {
      for (pid_t p : pids) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
  } reaper;
  const pid_t bus = fork();
  if (bus == 0) {
    execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", ("--config-file=" + config).c_str(), nullptr);
    _exit(127);
  }
  reaper.pids.push_back(bus);
  for (int i = 0; i < 100 && !fs::exists(busPath); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(busPath));
  const std::string address = "unix:path=" + busPath;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

  // The stand-in, driven through a pipe.
  int toFake[2], fromFake[2];
  ASSERT_EQ(pipe(toFake), 0);
  ASSERT_EQ(pipe(fromFake), 0);
  const pid_t fake = fork();
  if (fake == 0) {
    dup2(toFake[0], 0);
    dup2(fromFake[1], 1);
    close(toFake[1]);
    close(fromFake[0]);
    execl(FAKE_LOGIND, FAKE_LOGIND, nullptr);
    _exit(127);
  }
  reaper.pids.push_back(fake);
  close(toFake[0]);
  close(fromFake[1]);
  FILE* in = fdopen(fromFake[0], "r");
  FILE* out = fdopen(toFake[1], "w");
  char line[128];
  ASSERT_TRUE(std::fgets(line, sizeof line, in));
  EXPECT_STREQ(line, "ready\n");

  // READY=1 comes after the daemon listens.
  const std::string socketPath = root.path + "/notify.sock";
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{60, 0};
  setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  root.extraEnv["NOTIFY_SOCKET"] = socketPath;
  root.extraEnv["DBUS_SYSTEM_BUS_ADDRESS"] = address;
  root.start({});
  std::string message;
  for (int i = 0; i < 5 && message.find("READY=1") == std::string::npos; ++i) {
    char buffer[256];
    const ssize_t n = recv(notify, buffer, sizeof buffer, 0);
    message = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  ASSERT_NE(message.find("READY=1"), std::string::npos) << root.daemonOut();

  // A shutdown announced by someone else than logind's owner changes nothing.
  const RunResult spoof = root.runTool({"busctl", "--address=" + address, "emit", "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "PrepareForShutdown", "b", "true"});
  for (const char* command : {"sleep 1\n", "sleep 0\n"}) {
    std::fputs(command, out);
    std::fflush(out);
    ASSERT_TRUE(std::fgets(line, sizeof line, in));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int status;
  const pid_t ended = waitpid(root.pid, &status, WNOHANG);
  EXPECT_EQ(ended, 0) << "stopped by a foreign announcement";
  if (ended == root.pid) {
    // Reaped here: its id may be another process's by the time the root signals it.
    root.exitStatus = status;
    root.pid = -1;
  }
  std::fputs("shutdown 1\n", out);
  std::fflush(out);
  ASSERT_TRUE(std::fgets(line, sizeof line, in));
  EXPECT_EQ(exitCode(root.waitExit()), 0);
  fclose(out);
  fclose(in);
  close(notify);
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

  const std::string events = root.eventLog();
  const size_t suspend = events.find("The computer is about to a suspended state");
  const size_t resume = events.find("The system has resumed operation after being suspended");
  const size_t shutdown = events.find("The computer is about to shutdown");
  ASSERT_NE(suspend, std::string::npos) << events;
  ASSERT_NE(resume, std::string::npos) << events;
  ASSERT_NE(shutdown, std::string::npos) << events;
  EXPECT_LT(suspend, resume);
  EXPECT_LT(resume, shutdown);
  EXPECT_EQ(count(events, "The computer is about to shutdown"), 1u) << spoof.out;
  EXPECT_NE(events.find("stopped normally"), std::string::npos);
}

}  // namespace

namespace {

// In service mode a user coming to and leaving the console is seen within a few seconds. A user policy attached
// from inside a console session is switched off when that session ends, though the front end keeps its bridge
// session: the client leads a session of its own and stands in its utmp entry as that session's login.
TEST(Tunneld, ConsoleSessionChanges) {
  Root root;
  root.setSetting("VERBOSE_MODE_ON", "1");
  fs::create_directories(root.path + "/run");
  root.start({});
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  writeUtmp(root.path + "/run/utmp", "nobody", "tty1", getpid());
  // The event log writes its file from the service thread, a change some two seconds after it is made; the stop
  // flushes it.
  const auto logged = [&](const char* line) {
    return vt_test::waitUntil([&] { return root.eventLog().find(line) != std::string::npos; }, std::chrono::seconds(30),
                              std::chrono::milliseconds(50));
  };
  EXPECT_TRUE(logged("Console session 0 connected: nobody on tty1"));
  fs::remove(root.path + "/run/utmp");
  EXPECT_TRUE(logged("Console session 0 disconnected"));

  std::string attach;
  if (geteuid() == 0 && fs::exists("/usr/bin/python3")) {
    vt_test::StagedFolder staged;
    const std::string client = staged.add(kListenersClient);
    staged.add(vt_test::bridgeClientScript());
    const RunResult r = root.runTool({"/usr/bin/python3", client, "console-attach"});
    ASSERT_EQ(exitCode(r.status), 0) << r.out;
    attach = r.out;
    EXPECT_EQ(jsonField(attach, "connected"), "true") << attach;
    EXPECT_EQ(jsonField(attach, "activate"), "{\"ok\": 1, \"text\": \"\", \"rest\": 0}") << attach;
    EXPECT_EQ(jsonField(attach, "attached"), "\"root\"") << attach;
    EXPECT_EQ(jsonField(attach, "after_console_left"), "\"\"") << attach;
  }
  EXPECT_EQ(exitCode(root.stop()), 0);
  const std::string events = root.eventLog();
  const size_t connected = events.find("Console session 0 connected: nobody on tty1");
  const size_t disconnected = events.find("Console session 0 disconnected");
  ASSERT_NE(connected, std::string::npos) << events;
  ASSERT_NE(disconnected, std::string::npos) << events;
  EXPECT_LT(connected, disconnected);
  if (!attach.empty()) {
    EXPECT_NE(events.find("Console session " + jsonField(attach, "session") + " disconnected"), std::string::npos)
        << events;
  }
}

}  // namespace

namespace {

// Runs the daemon in network and mount namespaces of its own, with a private /run where udevd's control socket
// seems to exist: the daemon then listens to udev's group, where the test, as root, stands in for udevd.
const std::vector<std::string> kWithPrivateUdev = {
    "unshare", "-n", "-m",
    "sh",      "-c", "mount -t tmpfs run /run && mkdir /run/udev && : > /run/udev/control && exec \"$@\"",
    "sh"};

// Sends udev's messages into the daemon's network namespace from a child; true when all were sent.
bool sendUdevEvents(pid_t daemon, const std::vector<std::string>& events, int gapMs) {
  const pid_t sender = fork();
  if (sender == 0) {
    const int ns = open(("/proc/" + std::to_string(daemon) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(2);
    for (const std::string& m : events) {
      if (!udev_test::send_all({m})) _exit(3);
      if (gapMs) usleep(static_cast<useconds_t>(gapMs) * 1000);
    }
    _exit(0);
  }
  int status = -1;
  waitpid(sender, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In service mode a USB device's arrival and removal reach the device hook, which logs them in verbose mode; other
// devices and malformed messages do not. The daemon runs in network and mount namespaces of its own.
TEST(Tunneld, DeviceEventsInServiceMode) {
  if (geteuid() != 0 || system("unshare -n true > /dev/null 2>&1") != 0) GTEST_SKIP() << "needs root and unshare";
  Root root;
  root.setSetting("VERBOSE_MODE_ON", "1");
  const std::string socketPath = root.path + "/notify.sock";
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{60, 0};
  setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  root.extraEnv["NOTIFY_SOCKET"] = socketPath;
  root.wrapper = kWithPrivateUdev;
  root.start({});
  std::string message;
  for (int i = 0; i < 5 && message.find("READY=1") == std::string::npos; ++i) {
    char buffer[256];
    const ssize_t n = recv(notify, buffer, sizeof buffer, 0);
    message = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  close(notify);
  ASSERT_NE(message.find("READY=1"), std::string::npos) << root.daemonOut();

  const std::string usb = "/devices/pci0000:00/usb9/9-1";
  const std::vector<std::string> events = {
      udev_test::event("add", "/devices/virtual/net/v0", "net", "", 1),
      udev_test::event("add", usb, "usb", "usb_device", 2),
      // Without SEQNUM: not a device event.
      udev_test::message(
          {{"ACTION", "add"}, {"DEVPATH", "/devices/no/seqnum"}, {"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}}),
      udev_test::event("remove", usb, "usb", "usb_device", 3),
      // A device path is outside text: its control characters are logged as text.
      udev_test::event("add", "/devices/pci0000:00/usb9/9-2\x1b[31m", "usb", "usb_device", 4),
  };
  ASSERT_TRUE(sendUdevEvents(root.pid, events, 0));
  // The device thread logs the last event once it has read the others; the file follows some seconds later.
  EXPECT_TRUE(vt_test::waitUntil([&] { return root.eventLog().find("9-2\\x1B[31m") != std::string::npos; },
                                 std::chrono::seconds(30), std::chrono::milliseconds(50)));
  EXPECT_EQ(exitCode(root.stop()), 0);
  const std::string log = root.eventLog();
  const size_t added = log.find("add: /devices/pci0000:00/usb9/9-1, class: usb/usb_device");
  const size_t removed = log.find("remove: /devices/pci0000:00/usb9/9-1, class: usb/usb_device");
  ASSERT_NE(added, std::string::npos) << log;
  ASSERT_NE(removed, std::string::npos) << log;
  EXPECT_LT(added, removed);
  EXPECT_EQ(log.find("/devices/virtual/net/v0"), std::string::npos);
  EXPECT_EQ(log.find("/devices/no/seqnum"), std::string::npos);
  EXPECT_NE(log.find("add: /devices/pci0000:00/usb9/9-2\\x1B[31m, class: usb/usb_device"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

}  // namespace

namespace {

// The certificate's one line of message 410 with this prefix.
void expectListedOnce(const Root& root, const std::string& what) {
  // The event log is written by its own thread: the line may land a moment after the reload.
  for (int i = 0; i < 100 && root.eventLog().find(what) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string events = root.eventLog();
  const size_t at = events.find(what);
  ASSERT_NE(at, std::string::npos) << events;
  EXPECT_NE(events.find("Token Test Leaf", at), std::string::npos) << events;
  EXPECT_EQ(count(events, what), 1u) << events;
}

// A front end's command receiver on the bridge, which logs each request it gets ("req 25 9" for notification 9).
class Receiver {
public:
  explicit Receiver(const Root& root) : root_(root), log_(root.path + "/receiver.log") {
    pid_ = root.launch({vt_test::python(), vt_test::bridgeClientScript(), "receiver", "1", "0", "", "0", log_, "120"},
                       root.path + "/receiver.out");
  }
  // It ends by itself when the daemon closes the session; a test that ended early ends it here.
  ~Receiver() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool waitFor(const std::string& what, int seconds) const {
    for (int i = 0; i < seconds * 20; ++i) {
      if (log().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string log() const { return readFile(log_); }
  std::string out() const { return readFile(root_.path + "/receiver.out"); }

private:
  const Root& root_;
  std::string log_;
  pid_t pid_ = -1;
};

// The token modules of the provider list load between the certificate database's start and its first reload, so
// that reload lists what the token holds; a token change the module's poll finds reloads the database once and
// reaches a front end as notification 9.
TEST(Tunneld, TokenProvidersLoadAndATokenChangeNotifiesFrontEnds) {
  if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, opensc, openssl or python3 is not installed";
  Root root;
  root.setSetting("VERBOSE_MODE_ON", "1");
  ASSERT_NO_FATAL_FAILURE(makeTokenWithPersonalCertificate(root, "poll_interval=1\r\n"));
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut() << root.initLog();
  ASSERT_NO_FATAL_FAILURE(expectListedOnce(root, "PersonalCertAppeared: "));

  Receiver receiver(root);
  EXPECT_TRUE(receiver.waitFor("ready 0", 30)) << receiver.log() << receiver.out();
  // Once the token is gone the module answers nothing for its slot; the next poll reports it changed.
  const RunResult deleted = root.runTool({"softhsm2-util", "--delete-token", "--token", "daemon"});
  ASSERT_EQ(exitCode(deleted.status), 0) << deleted.out;
  EXPECT_TRUE(receiver.waitFor("req 25 9", 30)) << receiver.log() << root.eventLog();
  // Removal and insertion of one poll give one reload, announced once.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(count(receiver.log(), "req 25 9"), 1u) << receiver.log();
  ASSERT_NO_FATAL_FAILURE(expectListedOnce(root, "PersonalCertDisappeared: "));

  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0) << root.daemonOut();
  EXPECT_NE(root.initLog().find("finalizing module certificates manager"), std::string::npos) << root.initLog();
}

// Without polling, a burst of device events is what makes the token manager look again: three USB events within
// a second give one token-list reload a second after the last, and the changed token one database reload and
// one notification 9. The daemon runs in service mode in a network namespace of its own, where the test, as
// root, stands in for the kernel.
TEST(Tunneld, DeviceEventsReloadTheTokens) {
  if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, opensc, openssl or python3 is not installed";
  if (geteuid() != 0 || system("unshare -n true > /dev/null 2>&1") != 0) GTEST_SKIP() << "needs root and unshare";
  Root root;
  root.setSetting("VERBOSE_MODE_ON", "1");
  ASSERT_NO_FATAL_FAILURE(makeTokenWithPersonalCertificate(root, ""));
  root.wrapper = kWithPrivateUdev;
  root.start({});
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut() << root.initLog();
  ASSERT_NO_FATAL_FAILURE(expectListedOnce(root, "PersonalCertAppeared: "));

  Receiver receiver(root);
  EXPECT_TRUE(receiver.waitFor("ready 0", 30)) << receiver.log() << receiver.out();
  const RunResult deleted = root.runTool({"softhsm2-util", "--delete-token", "--token", "daemon"});
  ASSERT_EQ(exitCode(deleted.status), 0) << deleted.out;
  // Nothing polls: the change stays unseen until a device event.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(count(receiver.log(), "req 25 9"), 0u) << receiver.log();

  const std::string usb = "/devices/pci0000:00/usb9/9-1";
  ASSERT_TRUE(sendUdevEvents(
      root.pid,
      {udev_test::event("add", usb, "usb", "usb_device", 1), udev_test::event("remove", usb, "usb", "usb_device", 2),
       udev_test::event("add", usb, "usb", "usb_device", 3)},
      200));
  EXPECT_TRUE(receiver.waitFor("req 25 9", 30)) << receiver.log() << root.eventLog();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(count(receiver.log(), "req 25 9"), 1u) << receiver.log();
  ASSERT_NO_FATAL_FAILURE(expectListedOnce(root, "PersonalCertDisappeared: "));
  EXPECT_EQ(exitCode(root.stop(SIGTERM)), 0) << root.daemonOut();
}

}  // namespace

namespace {

// Module 5 on the running daemon. A root peer reads the fresh store's POLICY defaults and the driver's default
// policy, changes them (message 749 and the settings file follow), is refused a value the file cannot hold, seeds
// and changes another user's settings; unknown codes and short payloads answer 4 and the session goes on. A peer
// of another user is refused the administrators' commands, among them a settings record after its own name,
// which leaves no entry behind.
TEST(Tunneld, PolicyCommandsOnTheBridge) {
  if (geteuid() != 0 || !haveSetpriv()) GTEST_SKIP() << "needs root and setpriv";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  vt_test::StagedFolder staged;
  const std::string client = staged.add(kListenersClient);
  staged.add(vt_test::bridgeClientScript());

  RunResult r = root.runTool({"/usr/bin/python3", client, "policy-admin", "root"});
  ASSERT_EQ(exitCode(r.status), 0) << r.out;
  const std::string& out = r.out;
  const std::string fresh = jsonField(out, "fresh");
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{{"source", "0"},
                                                                                     {"ddp", "2"},
                                                                                     {"file", "\"\""},
                                                                                     {"log_level", "1"},
                                                                                     {"auth", "0"},
                                                                                     {"id_type", "0"},
                                                                                     {"timeout", "10"},
                                                                                     {"ddp_log_level", "0"},
                                                                                     {"gates", "[]"},
                                                                                     {"rest", "0"}})
    EXPECT_EQ(jsonField(fresh, field), value) << field << "\n" << out;
  EXPECT_EQ(jsonField(out, "set"),
            "{\"ok\": 1, \"text\": " + jsonField(jsonField(out, "set"), "text") + ", \"rest\": 0}")
      << out;
  const std::string changed = jsonField(out, "after_set");
  for (const auto& [field, value] :
       std::vector<std::pair<std::string, std::string>>{{"source", "1"},
                                                        {"file", "\"/tmp/none.lsp\""},
                                                        {"servers", "\"192.0.2.1\""},
                                                        {"log_level", "2"},
                                                        {"auth", "1"},
                                                        {"reserved", "0"},  // carried, never stored
                                                        {"id_type", "2"},
                                                        {"id_data", "\"host.example\""},
                                                        {"cert_subject", "\"CN=a\""},
                                                        {"psk_name", "\"k\""},
                                                        {"timeout", "30"},
                                                        {"ddp_log_level", "2"},
                                                        {"gates", "[]"}})
    EXPECT_EQ(jsonField(changed, field), value) << field << "\n" << out;
  EXPECT_EQ(jsonField(out, "set_bad"), "{\"ok\": 0, \"text\": \"invalid value of PMP_SERVERS\", \"rest\": 0}") << out;
  EXPECT_EQ(jsonField(out, "after_bad_timeout"), "30") << out;
  EXPECT_EQ(jsonField(jsonField(out, "restore"), "ok"), "1") << out;

  EXPECT_EQ(jsonField(out, "no_user_before"), "0") << out;
  EXPECT_EQ(jsonField(jsonField(out, "user_defaults"), "source"), "0") << out;
  EXPECT_EQ(jsonField(out, "no_user_after_get"), "0") << out;
  EXPECT_EQ(jsonField(jsonField(out, "user_seeded"), "source"), "2") << out;
  EXPECT_EQ(jsonField(jsonField(out, "user_seeded"), "gates"), "[[\"192.0.2.9\", \"CN=gate\", \"10.0.0.0/8\"]]") << out;
  EXPECT_EQ(jsonField(out, "no_user_after_seed"), "4") << out;
  EXPECT_EQ(jsonField(jsonField(out, "user_set"), "ok"), "1") << out;
  EXPECT_EQ(jsonField(out, "user_gates_after"), "[]") << out;
  EXPECT_EQ(jsonField(out, "info_code"), "0") << out;
  EXPECT_EQ(jsonField(out, "info_rest"), "0") << out;
  EXPECT_EQ(jsonField(out, "attached"), "[0, \"\"]") << out;
  EXPECT_EQ(jsonField(out, "activate_absent"),
            "{\"ok\": 0, \"text\": \"User 'nobody-logged-in' is not logged in\", \"rest\": 0}")
      << out;
  EXPECT_EQ(jsonField(jsonField(out, "activate_system"), "rest"), "0") << out;
  EXPECT_EQ(jsonField(out, "activate_current"), "[0, \"\"]") << out;

  const std::vector<std::string> asNobody = {"setpriv",          "--reuid=65534", "--regid=65534", "--clear-groups",
                                             "/usr/bin/python3", client,          "policy-user",   "nobody"};
  r = root.runTool(asNobody);
  ASSERT_EQ(exitCode(r.status), 0) << r.out;
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{{"get", "0"},
                                                                                     {"set", "5"},
                                                                                     {"ddp", "5"},
                                                                                     {"own_with_record", "5"},
                                                                                     {"empty_with_record", "5"},
                                                                                     {"other", "5"},
                                                                                     {"own", "0"},
                                                                                     {"set_user", "5"},
                                                                                     {"system_other_reason", "5"},
                                                                                     {"attached", "0"}})
    EXPECT_EQ(jsonField(r.out, field), value) << field << "\n" << r.out;
  // A user policy activation attaches the user until its last session ends.
  r = root.runTool({"/usr/bin/python3", client, "attach", "root"});
  ASSERT_EQ(exitCode(r.status), 0) << r.out;
  EXPECT_EQ(r.out,
            "{\"set\": 1, \"activate\": {\"ok\": 1, \"text\": \"\", \"rest\": 0}, \"attached\": \"root\", "
            "\"after_first_closed\": \"root\"}\n");
  std::string attached;
  for (int i = 0; i < 50; ++i) {
    attached = root.runTool({"/usr/bin/python3", client, "attached"}).out;
    if (attached == "\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(attached, "\n") << "the attachment ends with root's last session";

  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0) << root.daemonOut();

  const std::string settings = readFile(root.path + "/var/lib/veltran/localsettings.ini");
  EXPECT_NE(settings.find("NAME=someone-else"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("NAME=nobody"), std::string::npos) << settings;
  const std::string events = root.eventLog();
  EXPECT_NE(events.find("Local settings has been saved [LSPcmd::SetSettings]"), std::string::npos) << events;
  EXPECT_NE(events.find("Local settings has been saved [LSPcmd::GetUserSettings]"), std::string::npos) << events;
  EXPECT_NE(events.find("Failed to save local settings to file [LSPcmd::SetSettings]: invalid value of PMP_SERVERS"),
            std::string::npos)
      << events;
}

}  // namespace

namespace {

// Modules 3, 18 and 15 on the running daemon with no SA: the first poll lists every group (none), the next two
// nothing; the statistics text parses and has no rates the first time; the SNMP walk ends at once; the service
// values follow the product's version and build; short payloads answer 4; a peer that is not root is refused the
// administrators' commands.
TEST(Tunneld, SaInformationAndSnmpOnTheBridge) {
  if (geteuid() != 0 || !haveSetpriv()) GTEST_SKIP() << "needs root and setpriv";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  Root root;
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  vt_test::StagedFolder staged;
  const std::string client = staged.add(kListenersClient);
  staged.add(vt_test::bridgeClientScript());

  RunResult r = root.runTool({"/usr/bin/python3", client, "sa-info"});
  ASSERT_EQ(exitCode(r.status), 0) << r.out;
  const std::string& out = r.out;
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"counts", "[0, 0, 0, 0, 0]"},
           {"disp_len", "192"},
           {"polls", "[[0, [], [], 0], [0, [], [], 0], [0, [], [], 0]]"},
           {"json_code", "0"},
           {"json_keys", "[\"disp\"]"},
           {"json_counters", "24"},
           {"details_unknown", "4"},
           {"details_short", "[4, 4, 4, 4]"},
           {"delete_short", "4"},
           {"admin",
            "{\"baseline\": 0, \"zero\": 0, \"delete\": 0, \"rekey\": 0, \"delete_nodp\": 0, \"permanent\": 0}"},
           {"unknown", "[4, 4, 4]"},
           {"walk", "\"0000000001\""},
           {"walk_bad", "[4, 4, 4]"},
           {"snmp_counts", "[0, 0, 0, 0]"},
           {"service_refused", "[4, 4, 4]"},
           {"counter0", "4"}})  // the engine's stand-in has no dispatcher counters
    EXPECT_EQ(jsonField(out, field), value) << field << "\n" << out;
  // The service values against module 9999's name and "TARGET major.minor.build.part OS/CPU" specification.
  const std::string product = jsonField(out, "product");
  const std::regex specs("\\[\"([^\"]*)\", \"(\\d+)\\.(\\d+)\", \"\\S+ \\d+\\.\\d+\\.(\\d+)\\.(\\d+) ");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(product, m, specs)) << product;
  EXPECT_EQ(jsonField(out, "service"), "{\"21\": \"" + m[1].str() + "\", \"22\": 1, \"23\": 1, \"24\": " + m[2].str() +
                                           ", \"25\": " + m[3].str() + ", \"26\": " + m[4].str() +
                                           ", \"27\": " + m[5].str() + "}")
      << out;
  if (system("command -v jq > /dev/null 2>&1") == 0) {
    const std::string file = root.path + "/stats.json";
    const RunResult decoded = root.runTool({kPython, "-c",
                                            "import json,sys; open(sys.argv[2],'w').write(json.loads(sys.argv[1])"
                                            "['json_text'])",
                                            out, file});
    ASSERT_EQ(exitCode(decoded.status), 0) << decoded.out;
    EXPECT_EQ(exitCode(root.runTool({"jq", ".", file}).status), 0);
  }

  r = root.runTool(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", client, "sa-user"});
  ASSERT_EQ(exitCode(r.status), 0) << r.out;
  EXPECT_EQ(r.out,
            "{\"counts\": 0, \"poll\": 0, \"json\": 0, \"baseline\": 5, \"zero\": 5, \"delete\": 5, \"rekey\": 5, "
            "\"delete_nodp\": 5, \"permanent\": 5, \"walk\": 0}\n");
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0) << root.daemonOut();
  const std::string init = root.initLog();
  EXPECT_NE(init.find("initializing module SNMP"), std::string::npos) << init;
  EXPECT_NE(init.find("finalizing module SNMP"), std::string::npos) << init;
}

}  // namespace

namespace {

// Module 7 on the running daemon: the test plug-in library is installed through the bridge and read back without
// the daemon's handles; an algorithm disabled and enabled again within two seconds gives one refresh of the
// policy's algorithms, the installation another; "EnablePlugin" takes the raw payload as the name; "Test" answers
// 2 and its text. A peer that is not root is refused every change.
TEST(Tunneld, CryptoPluginsOnTheBridge) {
  if (geteuid() != 0 || !haveSetpriv()) GTEST_SKIP() << "needs root and setpriv";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  Root root;
  // A policy naming a cipher nobody offers: each refresh of its algorithms reports it.
  const std::string policy = root.path + "/plugin_refresh.lsp";
  std::ofstream(policy) << "# encoding: UTF-8\n"
                           "header header(title=\"plug-in refresh\")\n"
                           "auth_ike_key auth_1 ( secret = k1 )\n"
                           "rule_isakmp ike_1 ( remote = ikepeer(ip = 127.0.0.2) keyman = ( auth_mm = auth_1 "
                           "transforms = params_ike( cipher = AES-CBC-256 prf = SHA1-HMAC group = DH-MODP-2048 ) ) )\n"
                           "proto_esp esp_1( transforms = params_esp( cipher = TEST-NO-SUCH-CIPHER integrity = "
                           "SHA1-HMAC96 ))\n"
                           "rule_ipsec ipsec_1 ( tunnels = ( remote = (ip = 127.0.0.2) ) keyman = ike_1 bundles = "
                           "(esp_1) )\n"
                           "filter filt_1 ( rules = (ipsec_1) )\n";
  root.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
  root.setSetting("SYSTEM_LSP_FROM_FILE", policy);
  // Activated by module 5 command 7 with its text.
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut();
  vt_test::StagedFolder staged;
  const std::string client = staged.add(kListenersClient);
  staged.add(vt_test::bridgeClientScript());

  RunResult r = root.runTool({"/usr/bin/python3", client, "plugins", ZP_TEST_PLUGIN, policy});
  ASSERT_EQ(exitCode(r.status), 0) << r.out << root.eventLog();
  const std::string& out = r.out;
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"policy", "{\"ok\": 1, \"text\": \"\", \"rest\": 0}"},
           {"test", "[0, 2, \"Agent was builded without test support\", 0]"},
           {"info_past_end", "[0, \"0c000000\"]"},
           {"install", "[0, 1, 4]"},
           {"found", "true"},
           {"plugin_record", "1192"},
           {"plugin_handles", "\"" + std::string(112, '0') + "\""},
           {"alg_info", "[0, 1, 216]"},
           {"alg_ops", "\"" + std::string(96, '0') + "\""},
           {"disable", "[0, 1, 160]"},
           {"enable", "[0, 1, 160]"},
           {"enable_plugin_raw", "1"},
           {"short", "[4, 4, 4, 4, 4, 4]"},
           {"unknown", "[4, 4]"}})
    EXPECT_EQ(jsonField(out, field), value) << field << "\n" << out;
  EXPECT_NE(jsonField(out, "enable_plugin_prefixed"), "1") << out;

  r = root.runTool(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", client, "plugins-user"});
  ASSERT_EQ(exitCode(r.status), 0) << r.out;
  EXPECT_EQ(r.out, "{\"test\": 0, \"info\": 0, \"guarded\": [5, 5, 5, 5, 5, 5]}\n");

  // The refresh comes two seconds after the last change; the event log's writer may land it a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const std::string refreshed =
      "Settings of Vuzaro Plugins were changed. Undefined alg names are used in security policy: ";
  std::string events;
  for (int i = 0; i < 50 && count(events = root.eventLog(), refreshed) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The installation's, then one for the disable, enable and plug-in enable within two seconds.
  EXPECT_EQ(count(events, refreshed), 2u) << events;

  // The administrator's console tool goes through the bridge to the running daemon, never to the database directly.
  for (const auto& [args, line] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"-l"}, "testplug                        |\tuser,enable"},
           {{"-d", "testplug"}, "Disable plugin testplug                         \t - [ok]\n"},
           {{"-l"}, "testplug                        |\tuser,disable\n"},
           {{"-e", "testplug"}, "Enable plugin testplug                         \t - [ok]\n"},
           {{"-p", "-a"}, "NamePlg      = testplug\n"}}) {
    std::vector<std::string> argv{PROVTOOL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    r = root.runTool(argv);
    EXPECT_EQ(exitCode(r.status), 0) << args[0] << "\n" << r.out;
    EXPECT_NE(r.out.find(line), std::string::npos) << args[0] << "\n" << r.out;
    EXPECT_EQ(r.out.find("Using direct access"), std::string::npos) << args[0] << "\n" << r.out;
  }
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0) << root.daemonOut();
  events = root.eventLog();
  for (const char* text :
       {"Request to install ZP plugin: ", "Request to disable ZP algorithm: testplug. STATUS: ",
        "Request to enable ZP algorithm: testplug. STATUS: ", "Request to enable ZP plugin: testplug. STATUS: ",
        "Request to disable ZP plugin: testplug. STATUS: "})
    EXPECT_NE(events.find(text), std::string::npos) << text << "\n" << events;
}

}  // namespace

namespace {

// Module 6 on the running daemon with the SoftHSM2 token "daemon": listings, a wrong and a right PIN, a PIN change
// that pkcs11-tool then logs in with, 32 random bytes, the extended information; refused codes and short payloads
// answer 4. A peer that is not root is refused the administrators' and the token's commands and the user-session
// commands of modules it did not start.
TEST(Tunneld, TokensOnTheBridge) {
  if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, opensc, openssl or python3 is not installed";
  if (geteuid() != 0 || !haveSetpriv()) GTEST_SKIP() << "needs root and setpriv";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  Root root;
  // A user-session module that any user's front end may host.
  ASSERT_NO_FATAL_FAILURE(
      makeTokenWithPersonalCertificate(root, "\r\n[PROVIDER USER]\r\nname=front\r\npath=/usr/lib/front-end.so\r\n"));
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut() << root.initLog();
  vt_test::StagedFolder staged;
  const std::string client = staged.add(kListenersClient);
  staged.add(vt_test::bridgeClientScript());

  RunResult r = root.runTool({"/usr/bin/python3", client, "tokens", "daemon", "1234", "4321"});
  ASSERT_EQ(exitCode(r.status), 0) << r.out << root.eventLog();
  const std::string& out = r.out;
  for (const auto& [field, value] :
       std::vector<std::pair<std::string, std::string>>{{"providers", "[[\"softhsm2\", 1, 0], [\"front\", 0, 1]]"},
                                                        {"providers_rest", "0"},
                                                        {"enum", "[0, 1, 0]"},
                                                        {"wrong_pin", "[0, 0, \"\", \"\", 0]"},
                                                        {"right_pin", "[0, \"01\"]"},
                                                        {"change", "[0, \"01\"]"},
                                                        {"seed_unknown", "[0, 0, \"unknown algorithm\"]"},
                                                        {"extended", "[0, 6, true, 0]"},
                                                        {"unknown", "[4, 4, 4, 4]"},
                                                        {"short", "[4, 4, 4, 4, 4, 4]"}})
    EXPECT_EQ(jsonField(out, field), value) << field << "\n" << out;
  // A login is needed, the token has a generator of its own.
  const unsigned flags = std::stoul(jsonField(out, "token_flags"));
  EXPECT_EQ(flags & 0x24u, 0x24u) << out;
  EXPECT_EQ(jsonField(out, "enum_of_provider").substr(0, 4), "[0, ") << out;
  EXPECT_EQ(jsonField(out, "seed").substr(0, 12), "[0, 1, 32, \"") << out;
  const RunResult listed =
      root.runTool({"pkcs11-tool", "--module", kSoftHsm, "--token-label", "daemon", "--login", "--pin", "4321", "-O"});
  EXPECT_EQ(exitCode(listed.status), 0) << listed.out;
  EXPECT_NE(listed.out.find("Token Test Leaf"), std::string::npos) << listed.out;

  r = root.runTool({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", client,
                    "tokens-user", "daemon"});
  ASSERT_EQ(exitCode(r.status), 0) << r.out;
  EXPECT_EQ(r.out,
            "{\"enum\": [0, 1], \"init_rng\": 5, \"login\": 5, \"provider_load\": 5, \"provider_unload\": 5, "
            "\"start_for_other\": 4, \"stop_not_started\": 4, \"slot_not_started\": 4, \"log_not_started\": 4, "
            "\"user_enum\": 0}\n");
  // A front end of nobody's starts the module for its own user; only that process may stop it, feed it slot
  // events or log for it.
  r = root.runTool({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", client,
                    "user-module", "/usr/lib/front-end.so", "front"});
  ASSERT_EQ(exitCode(r.status), 0) << r.out;
  // Started and loaded for nobody beside the registration for every user; refused (4) to another process of the
  // same user; the starter's log line, slot event and stop are taken, a second stop not.
  EXPECT_EQ(r.out,
            "{\"start\": [0, 1, \"nobody\", 1, 0], \"listed\": [[\"front\", \"\", 0], [\"front\", \"nobody\", 1]], "
            "\"other_process\": [4, 4, 4], \"own\": [0, 0, 0, 4]}\n");
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0) << root.daemonOut();
  const std::string events = root.eventLog();
  for (const char* text :
       {"Request to user login on token: daemon / ", "Request to change user password on token: daemon",
        "Request to unload PKCS11 provider: front (/usr/lib/front-end.so), user: nobody",
        "Request to generate random seed (algorithm: RSA). Done on token: daemon / ",
        "Request to generate random seed. Unknown algorithm: NO SUCH ALG"})
    EXPECT_NE(events.find(text), std::string::npos) << text << "\n" << events;
  // The front end's log line stays one record: its backslash and line break are shown as text, not as a
  // continuation line.
  EXPECT_NE(events.find("PKCS11\t[f]: a\\x5C\\nb\n"), std::string::npos) << events;
  EXPECT_EQ(events.find("[f]: a\\\n"), std::string::npos) << events;
  // The initiating sessions are named by their numbers, least significant byte first, never by an address.
  int initiators = 0;
  for (size_t at = events.find("Initiated by: "); at != std::string::npos; at = events.find("Initiated by: ", at + 1)) {
    const std::string digits = events.substr(at + 14, 16);
    // The daemon's own requests ("initialization") name no session.
    if (digits.find_first_not_of("0123456789ABCDEF") != std::string::npos || events.compare(at + 30, 1, "[") != 0)
      continue;
    uint64_t number = 0;
    for (int i = 7; i >= 0; --i) number = number << 8 | std::stoul(digits.substr(size_t(i) * 2, 2), nullptr, 16);
    EXPECT_LT(number, uint64_t{1} << 32) << digits;
    ++initiators;
  }
  EXPECT_GT(initiators, 0) << events;
}

}  // namespace

namespace {

// Module 31 on the running daemon with two SoftHSM2 tokens: "user" holds an RSA leaf with the smart-card logon
// key usage and the UPN nobody@example.org, "trust" its root as a trusted certificate and serves the challenge and
// the check. The logon screen's AuthUser succeeds with the PIN and answers 5 for a wrong one; the PIN state is the
// 24-byte record. A client of another user is refused another account and served for its own.
TEST(Tunneld, SmartCardLogonOnTheBridge) {
  if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, opensc, openssl or python3 is not installed";
  if (geteuid() != 0 || !haveSetpriv()) GTEST_SKIP() << "needs root and setpriv";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  Root root;
  const std::string hsm = root.path + "/hsm";
  fs::create_directories(hsm + "/tokens");
  std::ofstream(hsm + "/softhsm2.conf") << "directories.tokendir = " << hsm
                                        << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
  root.extraEnv["SOFTHSM2_CONF"] = hsm + "/softhsm2.conf";
  const std::string tool = std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label user --login --pin 1234";
  // RSA: the token's ECDSA-with-hash mechanisms are not in every SoftHSM2 build.
  const std::string ec = " openssl req -x509 -nodes -newkey rsa:2048";
  const RunResult made = root.runTool(
      {"sh", "-c",
       "set -e; cd " + hsm +
           "; for l in user trust; do softhsm2-util --init-token --free --label $l --so-pin 12345678 --pin 1234;"
           " done"
           "; printf '[req]\\ndistinguished_name=dn\\n[dn]\\n"
           "[ca]\\nbasicConstraints=critical,CA:true\\nkeyUsage=critical,keyCertSign,cRLSign\\n"
           "subjectKeyIdentifier=hash\\n"
           "[logon]\\nbasicConstraints=CA:false\\nkeyUsage=critical,digitalSignature\\n"
           "extendedKeyUsage=1.3.6.1.4.1.311.20.2.2\\n"
           "subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:nobody@example.org\\n"
           "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n' > x.cnf;" +
           ec + " -keyout root.key -out root.pem -subj '/CN=Logon Root' -days 30 -config x.cnf -extensions ca;" + ec +
           " -keyout leaf.key -out leaf.pem -subj '/CN=Logon Leaf' -days 10 -CA root.pem -CAkey root.key"
           " -config x.cnf -extensions logon"
           "; openssl pkey -in leaf.key -outform DER -out leaf.key.der"
           "; openssl pkey -in leaf.key -pubout -outform DER -out leaf.pub.der"
           "; openssl x509 -in leaf.pem -outform DER -out leaf.der; " +
           tool + " --write-object leaf.key.der --type privkey --id 01; " + tool +
           " --write-object leaf.pub.der --type pubkey --id 01; " + tool +
           " --write-object leaf.der --type cert --id 01"});
  ASSERT_EQ(exitCode(made.status), 0) << made.out;
  const RunResult trusted = root.runTool({TRUSTED_CERT_WRITER, kSoftHsm, "trust", "12345678", hsm + "/root.pem"});
  ASSERT_EQ(exitCode(trusted.status), 0) << trusted.out;
  const std::string trustedToken = trusted.out.substr(0, trusted.out.find('\n'));
  fs::create_directories(root.path + "/etc/veltran");
  std::ofstream(root.path + "/etc/veltran/pkcs11_providers.cfg")
      << "[PROVIDER]\r\nname=softhsm2\r\npath=" << kSoftHsm << "\r\n";
  root.setSetting("TRUSTED_TOKEN", trustedToken);
  // The logon token: "user" of that module, removable or not.
  root.setSetting("PKCS11_MODULE", "softhsm2*");
  root.setSetting("PKCS11_TOKENID", "user");
  root.setSetting("LOGON_ON", "1");
  root.start();
  ASSERT_TRUE(root.waitStarted()) << root.daemonOut() << root.initLog();
  // With LOGON_ON the PAM module's enable file holds the tiles, readable by all, written by root only.
  const std::string enable = root.path + "/etc/veltran/pam_logon.conf";
  struct stat st {};
  ASSERT_EQ(stat(enable.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(readFile(enable).find("user=Пользователь: %CN%\n"), std::string::npos) << readFile(enable);
  vt_test::StagedFolder staged;
  const std::string client = staged.add(kListenersClient);
  staged.add(vt_test::bridgeClientScript());

  RunResult r = root.runTool({"/usr/bin/python3", client, "pam", "nobody@example.org", "1234", "9999"});
  ASSERT_EQ(exitCode(r.status), 0) << r.out;
  const std::string& out = r.out;
  for (const auto& [field, value] :
       std::vector<std::pair<std::string, std::string>>{// The certificate lookup takes no empty principal name.
                                                        {"user", "[0, 4, \"\", \"\", 0]"},
                                                        {"auth", "[0, \"01\"]"},
                                                        {"auth_bad", "[0, \"05\"]"},
                                                        {"check", "[0, \"01\"]"},
                                                        {"pin_state", "[0, 24, \"0000000000000000\", 0]"},
                                                        {"unknown_user", "4"},
                                                        {"short", "[4, 4, 4, 4]"},
                                                        {"unknown", "[4, 4]"}})
    EXPECT_EQ(jsonField(out, field), value) << field << "\n" << out << root.eventLog();
  EXPECT_EQ(jsonField(out, "slot").substr(0, 7), "[0, 1, ") << out;

  r = root.runTool({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", client,
                    "pam-user", "nobody@example.org", "root@example.org"});
  ASSERT_EQ(exitCode(r.status), 0) << r.out;
  EXPECT_EQ(r.out, "{\"other_auth\": 5, \"other_state\": 5, \"other_change\": 5, \"own_state\": 0, \"own_user\": 0}\n");
  EXPECT_EQ(exitCode(root.stop(SIGINT)), 0) << root.daemonOut();
  const std::string events = root.eventLog();
  for (const char* text :
       {"CMD_AUTH_USER_OK: nobody@example.org. Certificate: ",
        "CMD_AUTH_USER_FAIL: AuthLoginFail. User: nobody@example.org", "CMD_GET_PIN_STATE: ", "CLOSE_SESSION: "})
    EXPECT_NE(events.find(text), std::string::npos) << text << "\n" << events;
}

// charon initiates and shows the IKE SA established with the daemon's identity.
TEST(Tunneld, IkeSaWithCharonByThePolicysPresharedKey) {
  if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, opensc, openssl or python3 is not installed";
  if (const std::string why = vt_test::strongswan::missing(); !why.empty()) GTEST_SKIP() << why;
  CharonPsk t;
  ASSERT_NO_FATAL_FAILURE(t.setUp(false));
  // The daemon answers once its interface table has the namespace's address.
  const auto listening = [&] {
    std::string out;
    t.ns.runIn(t.ns.a(), t.root.path, "ss -uanH", &out);
    return out.find("192.0.2.1:500") != std::string::npos;
  };
  ASSERT_TRUE(vt_test::waitUntil(listening, std::chrono::seconds(10), std::chrono::milliseconds(50)))
      << t.root.eventLog();
  t.charon->swanctl("--initiate --child c --timeout 8", nullptr, 10);
  std::string list;
  EXPECT_TRUE(t.established(list, std::chrono::seconds(10))) << list << t.charon->tail(40) << t.root.eventLog();
  EXPECT_NE(list.find("tunneld.vt"), std::string::npos) << list;
  // The creation report names the IKE rule as the policy does (the log is written behind the SA).
  const auto named = [&] { return t.root.eventLog().find("Rule:\tcharon") != std::string::npos; };
  EXPECT_TRUE(vt_test::waitUntil(named, std::chrono::seconds(10), std::chrono::milliseconds(50))) << t.root.eventLog();
  t.stop();
}

// With permanent SAs on, the policy's activation makes the daemon initiate: charon, which only answers, shows the
// IKE SA established with the daemon's identity.
TEST(Tunneld, IkeSaToCharonStartedByThePermanentSa) {
  if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, opensc, openssl or python3 is not installed";
  if (const std::string why = vt_test::strongswan::missing(); !why.empty()) GTEST_SKIP() << why;
  CharonPsk t;
  ASSERT_NO_FATAL_FAILURE(t.setUp(true));
  std::string list;
  EXPECT_TRUE(t.established(list, std::chrono::seconds(15))) << list << t.charon->tail(40) << t.root.eventLog();
  EXPECT_NE(list.find("tunneld.vt"), std::string::npos) << list;
  // The star marks charon's own SPI: the responder's.
  EXPECT_NE(list.find("_r*"), std::string::npos) << list;
  t.stop();
}

// The daemon killed (SIGKILL) under an IKE SA with charon and started again: its new IKE_AUTH carries
// INITIAL_CONTACT, so charon drops the stale SA and holds one IKE SA and one Child SA, not two of each.
TEST(Tunneld, AfterAKillCharonKeepsOnlyTheNewSas) {
  if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, opensc, openssl or python3 is not installed";
  if (const std::string why = vt_test::strongswan::missing(); !why.empty()) GTEST_SKIP() << why;
  CharonPsk t;
  // The kernel host brings the ESP algorithms of the Child SA; it runs on while the daemon is killed.
  t.kernelHost = true;
  ASSERT_NO_FATAL_FAILURE(t.setUp(true));
  std::string list;
  const auto withChild = [&] {
    list.clear();
    t.charon->swanctl("--list-sas", &list);
    return count(list, "INSTALLED") == 1;
  };
  ASSERT_TRUE(vt_test::waitUntil(withChild, std::chrono::seconds(20), std::chrono::milliseconds(200)))
      << list << t.charon->tail(40) << t.root.eventLog();
  const auto spiOf = [](const std::string& text) {
    std::smatch m;
    return std::regex_search(text, m, std::regex("#\\d+, ESTABLISHED, IKEv2, ([0-9a-f]+)_i")) ? m[1].str()
                                                                                              : std::string();
  };
  const std::string first = spiOf(list);
  ASSERT_FALSE(first.empty()) << list;

  t.root.stop(SIGKILL);
  t.root.start();
  ASSERT_TRUE(t.root.waitStarted()) << t.root.daemonOut() << t.root.initLog();
  // The stored policy comes back with the start, and with it the permanent SA: a new IKE SA, the old one gone.
  const auto settled = [&] {
    list.clear();
    t.charon->swanctl("--list-sas", &list);
    const std::string spi = spiOf(list);
    return !spi.empty() && spi != first && count(list, "ESTABLISHED") == 1 && count(list, "INSTALLED") == 1;
  };
  EXPECT_TRUE(vt_test::waitUntil(settled, std::chrono::seconds(40), std::chrono::milliseconds(200)))
      << list << t.charon->tail(60) << t.root.eventLog();
  EXPECT_NE(t.charon->tail(400).find("N(INIT_CONTACT)"), std::string::npos) << t.charon->tail(80);
  t.stop();
}

namespace {

// The ESP suites of the tests through the kernel host: charon's child and proposal, the policy's bundle, what
// swanctl and our SA report name the algorithm.
struct EspSuite {
  const char* child;
  const char* proposal;
  const char* bundle;
  const char* charonName;
  const char* ourName;
  // tshark's names of the algorithms in its esp_sa table; none for a suite tshark 4.0 cannot open.
  const char* tsharkCipher;
  const char* tsharkIntegrity;
};
const EspSuite kEspSuites[] = {
    {"gcm", "aes256gcm16", "( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) )", "AES_GCM_16-256",
     "AES-GCM128(256 bit)", "AES-GCM with 16 octet ICV [RFC4106]", "NULL"},
    {"chacha", "chacha20poly1305", "( proto_esp( transforms = params_esp( cipher = Chacha20-Poly1305 ) ) )",
     "CHACHA20_POLY1305", "Chacha20-Poly1305", nullptr, nullptr},
    {"cbc", "aes256-sha256",
     "( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) )",
     "AES_CBC-256/HMAC_SHA2_256_128", "AES-CBC(256 bit)", "AES-CBC [RFC3602]", "HMAC-SHA-256-128 [RFC4868]"},
};

// One iperf3 run from namespace a to the server in b over the inner addresses (bounded); with `udp` the server
// sends (reverse mode) at 20 Mbit/s. The received bytes and the lost percentage (0 for TCP), or -1 on failure.
std::pair<double, double> iperf(CharonPsk& t, bool udp, std::string& out) {
  const std::string server = "timeout 20 iperf3 -s -1 -B 10.7.0.1 >/dev/null 2>&1 &";
  if (t.ns.runIn(t.ns.b(), t.root.path, server) != 0) return {-1, -1};
  const auto listening = [&] {
    std::string ss;
    t.ns.runIn(t.ns.b(), t.root.path, "ss -tlnH", &ss);
    return ss.find("10.7.0.1:5201") != std::string::npos;
  };
  if (!vt_test::waitUntil(listening, std::chrono::seconds(10), std::chrono::milliseconds(20))) return {-1, -1};
  const std::string client = std::string("timeout 15 iperf3 -c 10.7.0.1 -B 10.6.0.1 -t 1 -J") +
                             (udp ? " -u -b 20M -R" : "") + " | " + kPython +
                             " -c 'import json,sys; e=json.load(sys.stdin)[\"end\"]; s=e.get(\"sum_received\") or "
                             "e[\"sum\"]; print(s[\"bytes\"], s.get(\"lost_percent\", 0))'";
  if (t.ns.runIn(t.ns.a(), t.root.path, client, &out) != 0) return {-1, -1};
  std::istringstream in(out);
  double bytes = -1, lost = -1;
  in >> bytes >> lost;
  return {bytes, lost};
}

std::string hexOf(const std::vector<uint8_t>& bytes) { return wire::to_hex(bytes); }

// The pings of a capture that tshark decrypts with the keys charon logged for the suite's Child SA (its last one),
// by sender: {ours, charon's}. charon initiated, so its initiator keys protect what it sends.
std::pair<int, int> tsharkPings(CharonPsk& t, const EspSuite& suite, const std::string& list, const std::string& pcap,
                                std::string& out) {
  const std::string log = t.charon->log();
  const auto last = [&](const char* label) {
    const auto dumps = vt_test::strongswan::loggedDumps(log, label);
    return dumps.empty() ? std::string() : hexOf(dumps.back());
  };
  // swanctl lists charon's inbound SPI ("in"), then ours ("out").
  std::smatch in, outSpi;
  if (!std::regex_search(list, in, std::regex("\\bin +([0-9a-f]{8})")) ||
      !std::regex_search(list, outSpi, std::regex("\\bout +([0-9a-f]{8})")))
    return {-1, -1};
  const std::string home = t.dir.path() + "/tshark-" + suite.child;
  fs::create_directories(home + "/.config/wireshark");
  const auto row = [&](const char* src, const char* dst, const std::string& spi, const char* role) {
    const std::string integrity = last((std::string("integrity ") + role + " key").c_str());
    return std::string("\"IPv4\",\"") + src + "\",\"" + dst + "\",\"0x" + spi + "\",\"" + suite.tsharkCipher +
           "\",\"0x" + last((std::string("encryption ") + role + " key").c_str()) + "\",\"" + suite.tsharkIntegrity +
           "\",\"" + (integrity.empty() ? "" : "0x" + integrity) + "\"\n";
  };
  std::ofstream(home + "/.config/wireshark/esp_sa") << row("192.0.2.2", "192.0.2.1", outSpi[1].str(), "initiator")
                                                    << row("192.0.2.1", "192.0.2.2", in[1].str(), "responder");
  const std::string command = "HOME=" + home + " XDG_CONFIG_HOME=" + home + "/.config timeout 60 tshark -n -r " + pcap +
                              " -o esp.enable_encryption_decode:TRUE -Y icmp -T fields -e ip.src -e icmp.type" +
                              " -E separator=, 2>&1";
  if (vt_test::strongswan::shell(command, &out) != 0) return {-1, -1};
  // The outer source comes first, the inner one after it.
  return {static_cast<int>(count(out, "192.0.2.1,")), static_cast<int>(count(out, "192.0.2.2,"))};
}

// One dispatcher counter of our SA report ("disp" over the bridge), or -1.
long long dispCounter(const std::string& report, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex("\"" + name + "\": ([0-9]+)"))) return -1;
  return std::stoll(m[1].str());
}

// Fragments and the tunnel's MTU, over the Child SA our ping brought up. A 4,000-byte ping leaves whole from the
// stack's queue, is cut before protection and answered in fragments that the engine passes after decapsulation. A
// 1,500-byte packet fits the link but not the tunnel: without DF it is cut before protection and arrives; with DF
// the engine answers fragmentation-needed with the tunnel's MTU (L1), which ping prints, and counts it as SENT.
void fragmentsAndMtuThroughTheTunnel(CharonPsk& t) {
  std::string out;
  const std::string before = t.saReport();
  EXPECT_EQ(t.ns.runIn(t.ns.a(), t.root.path, "ping -c 2 -i 0.2 -W 2 -s 4000 -I 10.6.0.1 10.7.0.1", &out), 0)
      << out << t.saReport();
  EXPECT_NE(out.find("4008 bytes from 10.7.0.1"), std::string::npos) << out;
  std::string after = t.saReport();
  const auto grew = [&](const char* name) { return dispCounter(after, name) - dispCounter(before, name); };
  EXPECT_GE(grew("DISP_OUT_STAT_FRAGM"), 4) << after;  // each request cut in (at least) 3 pieces
  // Each answer's (at least) 3 pieces come decapsulated one by one and pass under the decision taken from the first
  // one's bytes: nothing needs them joined.
  EXPECT_GE(grew("DISP_IN_STAT_DECAP"), 6) << after;
  out.clear();
  EXPECT_EQ(t.ns.runIn(t.ns.a(), t.root.path, "ping -c 1 -W 2 -M dont -s 1472 -I 10.6.0.1 10.7.0.1", &out), 0)
      << out << t.saReport();
  EXPECT_NE(out.find("1480 bytes from 10.7.0.1"), std::string::npos) << out;

  const long long sent = dispCounter(t.saReport(), "DISP_OUT_STAT_SENT");
  out.clear();
  EXPECT_NE(t.ns.runIn(t.ns.a(), t.root.path, "ping -c 1 -W 2 -M do -s 1472 -I 10.6.0.1 10.7.0.1 2>&1", &out), 0)
      << out;
  std::smatch mtu;
  ASSERT_TRUE(std::regex_search(out, mtu, std::regex("mtu ?= ?([0-9]+)"))) << out << t.saReport();
  EXPECT_GT(std::stoi(mtu[1].str()), 1300) << out;
  EXPECT_LT(std::stoi(mtu[1].str()), 1500 - 20 - 8) << out;
  after = t.saReport();
  EXPECT_EQ(dispCounter(after, "DISP_OUT_STAT_SENT"), sent + 1) << after;
}

}  // namespace

// Child SAs through the real packet engine, one charon and one daemon for all: first our side's ping asks for the
// bundle and the daemon brings it up with charon in IKE_AUTH; then charon (kernel-libipsec, ESP in UDP) opens an IKE SA
// with each ESP suite in turn, the daemon answers with the policy's matching bundle, both sides install it, and ping
// (both ways) and iperf3 (TCP one way, UDP the other) pass the tunnel.
TEST(Tunneld, ChildSasWithCharonThroughTheKernelHost) {
  if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, opensc, openssl or python3 is not installed";
  if (const std::string why = vt_test::strongswan::missing({"iptables", "ping", "iperf3"}); !why.empty())
    GTEST_SKIP() << why;
  const bool tshark = vt_test::strongswan::have("tshark");
  CharonPsk t;
  t.kernelHost = true;
  t.logKeys = tshark;
  t.bundles.clear();
  t.children.clear();
  for (const EspSuite& suite : kEspSuites) {
    t.bundles += std::string(t.bundles.empty() ? "" : ", ") + suite.bundle;
    t.children.emplace_back(suite.child, suite.proposal);
  }
  ASSERT_NO_FATAL_FAILURE(t.setUp(false));
  const auto listening = [&] {
    std::string out;
    t.ns.runIn(t.ns.a(), t.root.path, "ss -uanH", &out);
    return out.find("192.0.2.1:500") != std::string::npos;
  };
  ASSERT_TRUE(vt_test::waitUntil(listening, std::chrono::seconds(10), std::chrono::milliseconds(50)))
      << t.root.eventLog();
  // Ours initiates: the first ping makes the engine ask for a bundle, the daemon negotiates it with charon, and a
  // later ping passes the tunnel.
  {
    std::string list;
    const auto installed = [&] {
      list.clear();
      t.charon->swanctl("--list-sas", &list);
      return list.find("INSTALLED") != std::string::npos && list.find("REKEY") == std::string::npos;
    };
    std::string out;
    t.ns.runIn(t.ns.a(), t.root.path, "ping -c 1 -W 1 -I 10.6.0.1 10.7.0.1", &out);
    ASSERT_TRUE(vt_test::waitUntil(installed, std::chrono::seconds(10), std::chrono::milliseconds(50)))
        << out << list << t.charon->tail(60) << t.root.eventLog();
    EXPECT_NE(t.saReport().find("\"esp_pairs\": 1,"), std::string::npos) << t.saReport();
    out.clear();
    EXPECT_EQ(t.ns.runIn(t.ns.a(), t.root.path, "ping -c 2 -i 0.2 -W 2 -I 10.6.0.1 10.7.0.1", &out), 0)
        << out << t.saReport();
    // The star marks charon's own SPI: the responder's.
    EXPECT_NE(list.find("_r*"), std::string::npos) << list;
    // IKE_AUTH brought the Child SA up with the first packet's selectors ahead of the filter's (RFC 7296 2.9),
    // without a configuration request or TFC padding, and no CREATE_CHILD_SA followed for the same packet.
    const std::string log = t.charon->log();
    const size_t request = log.find("parsed IKE_AUTH request 1 [");
    ASSERT_NE(request, std::string::npos) << log;
    const std::string payloads = log.substr(request, log.find(']', request) - request);
    EXPECT_EQ(payloads.find("CPRQ"), std::string::npos) << payloads;
    EXPECT_NE(payloads.find("N(ESP_TFC_PAD_N)"), std::string::npos) << payloads;
    EXPECT_NE(log.find("received: 10.6.0.1/32[icmp"), std::string::npos) << log;
    EXPECT_NE(log.find("received: 10.7.0.1/32[icmp"), std::string::npos) << log;
    EXPECT_EQ(log.find("CREATE_CHILD_SA"), std::string::npos) << log;
    const std::string events = t.root.eventLog();
    EXPECT_EQ(events.find("DROP-bundle"), std::string::npos) << events;
    // The bundle's mode says no TFC and its key exchange is the IKE SA's.
    EXPECT_EQ(events.find("TFC on"), std::string::npos) << events;
    const std::string report = t.saReport();
    EXPECT_NE(report.find("from IKE SA"), std::string::npos) << report;
    fragmentsAndMtuThroughTheTunnel(t);
    t.charon->swanctl("--terminate --ike c --timeout 5", nullptr, 8);
    const auto gone = [&] { return t.saReport().find("\"esp_pairs\": 0,") != std::string::npos; };
    ASSERT_TRUE(vt_test::waitUntil(gone, std::chrono::seconds(10), std::chrono::milliseconds(100))) << t.saReport();
  }

  for (const EspSuite& suite : kEspSuites) {
    SCOPED_TRACE(suite.child);
    t.charon->swanctl(std::string("--initiate --child ") + suite.child + " --timeout 8", nullptr, 10);
    std::string list;
    const auto installed = [&] {
      list.clear();
      t.charon->swanctl("--list-sas", &list);
      return list.find("INSTALLED") != std::string::npos;
    };
    ASSERT_TRUE(vt_test::waitUntil(installed, std::chrono::seconds(10), std::chrono::milliseconds(50)))
        << list << t.charon->tail(60) << t.root.eventLog();
    EXPECT_NE(list.find(suite.charonName), std::string::npos) << list;
    const std::string report = t.saReport();
    EXPECT_NE(report.find("\"esp_pairs\": 1,"), std::string::npos) << report;
    EXPECT_NE(report.find(suite.ourName), std::string::npos) << report;

    const std::string pcap = t.dir.path() + "/" + suite.child + ".pcap";
    std::optional<vt_test::strongswan::Capture> capture;
    if (suite.tsharkCipher != nullptr && tshark) capture.emplace(t.ns.b(), "vb", pcap, "udp port 4500");
    std::string out;
    EXPECT_EQ(t.ns.runIn(t.ns.a(), t.root.path, "ping -c 3 -i 0.2 -W 2 -I 10.6.0.1 10.7.0.1", &out), 0)
        << out << t.saReport();
    out.clear();
    EXPECT_EQ(t.ns.runIn(t.ns.b(), t.root.path, "ping -c 3 -i 0.2 -W 2 -I 10.7.0.1 10.6.0.1", &out), 0)
        << out << t.saReport();
    out.clear();
    if (capture) {
      // Three requests and three replies each way, opened with charon's keys.
      capture->stop();
      EXPECT_EQ(tsharkPings(t, suite, list, pcap, out), std::make_pair(6, 6)) << out << list;
      out.clear();
    }
    const auto [tcpBytes, tcpLost] = iperf(t, false, out);
    EXPECT_GT(tcpBytes, 0) << out << t.saReport();
    out.clear();
    const auto [udpBytes, udpLost] = iperf(t, true, out);
    EXPECT_GT(udpBytes, 0) << out << t.saReport();
    EXPECT_GE(udpLost, 0) << out;
    EXPECT_LT(udpLost, 50) << out;

    // The IKE SA goes, and with it the Child SA on both sides, before the next suite.
    t.charon->swanctl("--terminate --ike c --timeout 5", nullptr, 8);
    const auto gone = [&] { return t.saReport().find("\"esp_pairs\": 0,") != std::string::npos; };
    ASSERT_TRUE(vt_test::waitUntil(gone, std::chrono::seconds(10), std::chrono::milliseconds(100))) << t.saReport();
  }
  // As responder too, no bundle pads its ESP.
  const std::string events = t.root.eventLog();
  EXPECT_EQ(events.find("TFC on"), std::string::npos) << events;

  t.stop();
}

// The tunnel carries 10.6.0.1 to 10.7.0.1; the daemon is killed while the kernel host runs on. Until a daemon's
// policy is in force again nothing of what the tunnel carried leaves in clear: no ICMP reaches charon's side.
TEST(Tunneld, AKilledDaemonLetsNothingTheTunnelCarriedLeaveInClear) {
  if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, opensc, openssl or python3 is not installed";
  if (const std::string why = vt_test::strongswan::missing({"iptables", "ping", "tcpdump"}); !why.empty())
    GTEST_SKIP() << why;
  CharonPsk t;
  t.kernelHost = true;
  ASSERT_NO_FATAL_FAILURE(t.setUp(false));
  const auto listening = [&] {
    std::string out;
    t.ns.runIn(t.ns.a(), t.root.path, "ss -uanH", &out);
    return out.find("192.0.2.1:500") != std::string::npos;
  };
  ASSERT_TRUE(vt_test::waitUntil(listening, std::chrono::seconds(10), std::chrono::milliseconds(50)))
      << t.root.eventLog();
  std::string list, out;
  const auto installed = [&] {
    list.clear();
    t.charon->swanctl("--list-sas", &list);
    return list.find("INSTALLED") != std::string::npos;
  };
  t.ns.runIn(t.ns.a(), t.root.path, "ping -c 1 -W 1 -I 10.6.0.1 10.7.0.1", &out);
  ASSERT_TRUE(vt_test::waitUntil(installed, std::chrono::seconds(10), std::chrono::milliseconds(50)))
      << out << list << t.charon->tail(60) << t.root.eventLog();
  out.clear();
  ASSERT_EQ(t.ns.runIn(t.ns.a(), t.root.path, "ping -c 2 -i 0.2 -W 2 -I 10.6.0.1 10.7.0.1", &out), 0)
      << out << t.saReport();
  const std::string pcap = t.dir.path() + "/clear.pcap";
  vt_test::strongswan::Capture capture(t.ns.b(), "vb", pcap, "icmp");
  ASSERT_TRUE(capture.ok());
  EXPECT_EQ(exitCode(t.root.stop(SIGKILL)), 1000 + SIGKILL);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  out.clear();
  t.ns.runIn(t.ns.a(), t.root.path, "ping -c 3 -i 0.2 -W 1 -I 10.6.0.1 10.7.0.1", &out);
  capture.stop();
  std::string seen;
  t.ns.runIn(t.ns.b(), t.root.path, "tcpdump -nn -r " + pcap + " icmp 2>/dev/null", &seen);
  EXPECT_EQ(seen, "") << "in clear after the daemon was killed:\n" << seen << out;
  t.charon->stop();
}

namespace {

// The SPIs of charon's installed Child SA: its inbound one, then ours ("in", "out"); empty when none is installed.
std::string installedSpis(const std::string& list) {
  const size_t installed = list.find("INSTALLED");
  if (installed == std::string::npos || list.find("INSTALLED", installed + 1) != std::string::npos) return {};
  std::smatch in, out;
  const std::string child = list.substr(installed);
  if (!std::regex_search(child, in, std::regex("\\bin +([0-9a-f]{8})")) ||
      !std::regex_search(child, out, std::regex("\\bout +([0-9a-f]{8})")))
    return {};
  return in[1].str() + "/" + out[1].str();
}

// The SPI pairs (initiator's, responder's) of charon's established IKE SAs.
std::vector<std::string> establishedIkeSpis(const std::string& list) {
  std::vector<std::string> spis;
  const std::regex sa(R"(ESTABLISHED, IKEv2, ([0-9a-f]{16})_i\*? ([0-9a-f]{16})_r)");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), sa); it != std::sregex_iterator(); ++it)
    spis.push_back((*it)[1].str() + "_" + (*it)[2].str());
  return spis;
}

// The bundle ids of our SA report, in its order.
std::vector<std::string> reportedBundles(const std::string& report) {
  std::vector<std::string> ids;
  const size_t start = report.find("\"bundles\": {");
  if (start == std::string::npos) return ids;
  const std::string rest = report.substr(start, report.find('}', start) - start);
  const std::regex key("\"([0-9]+)\": ");
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), key); it != std::sregex_iterator(); ++it)
    ids.push_back((*it)[1].str());
  return ids;
}

}  // namespace

// charon rekeys the Child SA it opened through the real packet engine: the daemon answers from the policy, the new
// pair replaces the old one on both sides (new SPIs in charon's list, a new bundle in our report, the old one gone),
// a ping running across the rekey loses at most one packet, and ping passes the tunnel both ways over the new pair.
// Our own rekey of the pair does the same. Then charon ends the IKE SA, and our next ping brings a new Child SA up.
// Our rekey of that IKE SA (the bridge's command) leaves one IKE SA with new SPIs; charon's liveness checks are
// answered, and once the daemon is killed charon declares it dead.
TEST(Tunneld, ChildSaRekeyedByCharonThroughTheKernelHost) {
  if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, opensc, openssl or python3 is not installed";
  if (const std::string why = vt_test::strongswan::missing({"iptables", "ping"}); !why.empty()) GTEST_SKIP() << why;
  CharonPsk t;
  t.kernelHost = true;
  t.connExtra = "  dpd_delay = 1s\n";
  ASSERT_NO_FATAL_FAILURE(t.setUp(false));
  const auto listening = [&] {
    std::string out;
    t.ns.runIn(t.ns.a(), t.root.path, "ss -uanH", &out);
    return out.find("192.0.2.1:500") != std::string::npos;
  };
  ASSERT_TRUE(vt_test::waitUntil(listening, std::chrono::seconds(10), std::chrono::milliseconds(50)))
      << t.root.eventLog();
  t.charon->swanctl("--initiate --child c --timeout 8", nullptr, 10);
  std::string list;
  const auto spisNow = [&] {
    list.clear();
    t.charon->swanctl("--list-sas", &list);
    return installedSpis(list);
  };
  std::string first;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(first = spisNow()).empty(); }, std::chrono::seconds(10),
                                 std::chrono::milliseconds(50)))
      << list << t.charon->tail(60) << t.root.eventLog();
  const std::vector<std::string> before = reportedBundles(t.saReport());
  ASSERT_EQ(before.size(), 1u) << t.saReport();

  // Our ping runs across the rekey: the old pair carries it until the new one is in.
  std::string during;
  std::thread pinger(
      [&] { t.ns.runIn(t.ns.a(), t.root.path, "ping -c 15 -i 0.2 -W 1 -I 10.6.0.1 10.7.0.1", &during); });
  t.charon->swanctl("--rekey --child c", nullptr, 10);
  std::string second;
  const auto replaced = [&] {
    second = spisNow();
    if (second.empty() || second == first) return false;
    const std::vector<std::string> now = reportedBundles(t.saReport());
    return now.size() == 1 && now != before;
  };
  const bool renewed = vt_test::waitUntil(replaced, std::chrono::seconds(10), std::chrono::milliseconds(100));
  pinger.join();
  ASSERT_TRUE(renewed) << first << " " << second << "\n"
                       << list << t.saReport() << t.charon->tail(60) << t.root.eventLog();
  // Neither old SPI lives on in the new pair.
  EXPECT_EQ(second.find(first.substr(0, 8)), std::string::npos) << first << " " << second;
  EXPECT_EQ(second.find(first.substr(9)), std::string::npos) << first << " " << second;
  EXPECT_NE(t.saReport().find("\"esp_pairs\": 1,"), std::string::npos) << t.saReport();
  std::smatch received;
  ASSERT_TRUE(std::regex_search(during, received, std::regex("([0-9]+) received"))) << during;
  EXPECT_GE(std::stoi(received[1].str()), 14) << during << t.saReport();

  std::string out;
  EXPECT_EQ(t.ns.runIn(t.ns.a(), t.root.path, "ping -c 2 -i 0.2 -W 2 -I 10.6.0.1 10.7.0.1", &out), 0)
      << out << t.saReport();
  out.clear();
  EXPECT_EQ(t.ns.runIn(t.ns.b(), t.root.path, "ping -c 2 -i 0.2 -W 2 -I 10.7.0.1 10.6.0.1", &out), 0)
      << out << t.saReport();

  // Now our side rekeys the pair (the bridge's rekey command) under a running ping: charon lists new SPIs, our
  // report a new bundle, and the ping loses at most one packet.
  {
    const std::vector<std::string> ours = reportedBundles(t.saReport());
    ASSERT_EQ(ours.size(), 1u) << t.saReport();
    std::string pinged;
    std::thread ourPinger(
        [&] { t.ns.runIn(t.ns.a(), t.root.path, "ping -c 15 -i 0.2 -W 1 -I 10.6.0.1 10.7.0.1", &pinged); });
    const std::string code = t.bridge({"sa-rekey", ours[0]});
    std::string third;
    const auto rekeyed = [&] {
      third = spisNow();
      if (third.empty() || third == second) return false;
      const std::vector<std::string> now = reportedBundles(t.saReport());
      return now.size() == 1 && now != ours;
    };
    const bool done = vt_test::waitUntil(rekeyed, std::chrono::seconds(10), std::chrono::milliseconds(100));
    ourPinger.join();
    EXPECT_EQ(code, "0\n");
    ASSERT_TRUE(done) << second << " " << third << "\n"
                      << list << t.saReport() << t.charon->tail(60) << t.root.eventLog();
    EXPECT_EQ(third.find(second.substr(0, 8)), std::string::npos) << second << " " << third;
    EXPECT_EQ(third.find(second.substr(9)), std::string::npos) << second << " " << third;
    ASSERT_TRUE(std::regex_search(pinged, received, std::regex("([0-9]+) received"))) << pinged;
    EXPECT_GE(std::stoi(received[1].str()), 14) << pinged << t.saReport();
    second = third;
  }

  // charon ends the IKE SA and its Child SA with it: our next packet asks for a bundle again, the daemon brings a new
  // Child SA up and a later ping passes.
  t.charon->swanctl("--terminate --ike c --timeout 5", nullptr, 8);
  const auto gone = [&] { return t.saReport().find("\"esp_pairs\": 0,") != std::string::npos; };
  ASSERT_TRUE(vt_test::waitUntil(gone, std::chrono::seconds(10), std::chrono::milliseconds(100))) << t.saReport();
  out.clear();
  t.ns.runIn(t.ns.a(), t.root.path, "ping -c 1 -W 1 -I 10.6.0.1 10.7.0.1", &out);
  std::string third;
  ASSERT_TRUE(vt_test::waitUntil([&] { return !(third = spisNow()).empty(); }, std::chrono::seconds(10),
                                 std::chrono::milliseconds(50)))
      << out << list << t.saReport() << t.charon->tail(60) << t.root.eventLog();
  EXPECT_NE(third, second);
  out.clear();
  EXPECT_EQ(t.ns.runIn(t.ns.a(), t.root.path, "ping -c 2 -i 0.2 -W 2 -I 10.6.0.1 10.7.0.1", &out), 0)
      << out << t.saReport() << t.root.eventLog();

  // Our rekey of the IKE SA by the bridge's command: charon is left with one IKE SA, under new SPIs, and the Child SA
  // passes traffic under it.
  std::vector<std::string> ikeBefore;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        list.clear();
        t.charon->swanctl("--list-sas", &list);
        return (ikeBefore = establishedIkeSpis(list)).size() == 1;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(100)))
      << list;
  const std::string ikeRekey = t.bridge({"ike-rekey"});
  EXPECT_NE(ikeRekey.find(" 0\n"), std::string::npos) << ikeRekey;
  std::vector<std::string> ikeAfter;
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        list.clear();
        t.charon->swanctl("--list-sas", &list);
        ikeAfter = establishedIkeSpis(list);
        return ikeAfter.size() == 1 && ikeAfter != ikeBefore && list.find("REKEYED") == std::string::npos &&
               list.find("DELETING") == std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100)))
      << list << t.charon->tail(60) << t.root.eventLog();
  EXPECT_EQ(ikeAfter[0].find(ikeBefore[0].substr(0, 16)), std::string::npos) << ikeBefore[0] << " " << ikeAfter[0];
  out.clear();
  EXPECT_EQ(t.ns.runIn(t.ns.a(), t.root.path, "ping -c 2 -i 0.2 -W 2 -I 10.6.0.1 10.7.0.1", &out), 0)
      << out << t.saReport() << t.root.eventLog();

  // charon's liveness check (dpd_delay) is answered; after the daemon is killed the next one goes unanswered and
  // charon gives up on us (three retransmits, about seven seconds).
  const size_t mark = t.charon->log().size();
  const auto answered = [&] {
    const std::string log = t.charon->log();
    const size_t sent = log.find("sending DPD request", mark);
    return sent != std::string::npos && log.find("parsed INFORMATIONAL response", sent) != std::string::npos;
  };
  EXPECT_TRUE(vt_test::waitUntil(answered, std::chrono::seconds(5), std::chrono::milliseconds(100)))
      << t.charon->tail(40);
  t.root.stop(SIGKILL);
  const auto dead = [&] { return t.charon->log().find("giving up after", mark) != std::string::npos; };
  EXPECT_TRUE(vt_test::waitUntil(dead, std::chrono::seconds(15), std::chrono::milliseconds(200))) << t.charon->tail(40);
  list.clear();
  t.charon->swanctl("--list-sas", &list);
  EXPECT_TRUE(establishedIkeSpis(list).empty()) << list;
  t.charon->stop();
}

}  // namespace
