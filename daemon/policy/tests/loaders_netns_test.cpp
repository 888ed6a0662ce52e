// In a network and mount namespace of the test's own: snmptrapd receives the traps that an activated policy's
// header asks for, and none once the default driver policy is active; server address lists resolve through
// dnsmasq (the namespace's resolver file names it) while the "autopass dns" filter is in place.
#include <policy/lsp_load_control.h>
#include <policy/lsp_loaders.h>
#include <policy/server_address.h>

#include <vt_test/filt_autopass.h>

#include "lp_services_double.h"
#include "test_support.h"

#include <engine_double.h>
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <logsink/elog.h>
#include <logsink/message.h>
#include <lp_cfg/installed.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <sadb/filtdb_core.h>
#include <sadb/filtdb_policy.h>

#include <gtest/gtest.h>

#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace logsink_test;
namespace fs = std::filesystem;

namespace {

using kernel_link_test::EngineDouble;

// Why the namespace could not be entered; empty once inside.
std::string g_namespaceError = "not tried";

// Entered before any test starts a thread, so every thread the tests start is inside too.
class NamespaceEnvironment : public ::testing::Environment {
public:
  // Each failed step leaves its reason in g_namespaceError and returns instead of failing, so the
  // fixture below can skip its tests with that text.
  void SetUp() override {
    if (geteuid() != 0) {
      g_namespaceError = "needs root";
      return;
    }
    // Both namespaces are needed: the network one lets the daemons bind ports 53 and 1162 without
    // meeting the host's, and the mount one confines the later bind over /etc/resolv.conf.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      g_namespaceError = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // Mounts made here stay here.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      g_namespaceError = std::string("private mounts: ") + std::strerror(errno);
      return;
    }
    // A new network namespace starts with its loopback down, and both daemons are reached through
    // 127.0.0.1.
    if (run({"ip", "link", "set", "lo", "up"}) != 0) {
      g_namespaceError = "ip link set lo up failed";
      return;
    }
    g_namespaceError.clear();
  }
};
// The initializer registers the environment before main runs the tests. GoogleTest owns the object
// and deletes it, so nothing here may.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

// Returning false with the vectors untouched means these callbacks contribute no rules.
bool noRulesUdp(std::vector<SelectorRecord>&, std::vector<SelectorRecord>&) { return false; }
bool noRulesTcp(std::vector<SelectorRecord>&, std::vector<SelectorRecord>&, std::vector<SelectorRecord>&,
                std::vector<SelectorRecord>&) {
  return false;
}

// Gives each test a fresh engine double and a kernel link connected to it, with the autopass
// filter registered on top. Tear-down runs in the opposite direction, so nothing outlives what it
// talks to.
class InNamespace : public ::testing::Test {
protected:
  void SetUp() override {
    if (!g_namespaceError.empty()) GTEST_SKIP() << "no network namespace: " << g_namespaceError;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/loaders_netnsXXXXXX";
    dir_ = mkdtemp(tmpl);
    mkdir((dir_ + "/dev").c_str(), 0700);
    dbl_ = std::make_unique<EngineDouble>(dir_ + "/dev/SIEVEDRV");
    dbl_->set_filter_reports(true);
    // The reply is scripted before start(), so no call can arrive ahead of it.
    dbl_->set_reply("ldef", "ldef_get_wrapper", {DDP_DROP_ALL, 0, 0, 0});
    ASSERT_TRUE(dbl_->start());
    kernel_link::KcallBindings b;
    // The bindings are set before the link is opened, so a destroyed-filter callback has its
    // target from the first moment.
    b.sfilt_destroyed = filt_on_static_destroyed;
    kernel_link::kcall_set_bindings(b);
    uint32_t error = 0;
    ASSERT_TRUE(kernel_link::kcall_init_at(dir_ + "/dev/SIEVEDRV", nullptr, &error)) << error;
    ASSERT_TRUE(filtdb_module_init(vt_test::filt_autopass()));
    vt_test::filt_autopass().set(noRulesUdp, noRulesTcp);
    // Reached only when every ASSERT above has held. GoogleTest calls TearDown even after a skip
    // or a fatal failure in SetUp, and this flag tells it whether there is a link to take down.
    started_ = true;
  }
  void TearDown() override {
    // The children go first, because they keep files open in dir_, which is removed at the end.
    for (pid_t p : children_) stop(p);
    if (!started_) return;
    filtdb_module_fini();
    vt_test::filt_autopass().set(nullptr, nullptr);
    kernel_link::kcall_fini();
    kernel_link::kcall_set_bindings({});
    dbl_.reset();
    fs::remove_all(dir_);
  }

  // The engine's filter calls as "push" and "kill".
  std::vector<std::string> filterCalls() {
    // Keeps the order of the calls and drops everything else, so a push and its kill are
    // neighbours whatever other calls came between them.
    std::vector<std::string> out;
    for (const auto& c : dbl_->calls()) {
      if (c.interface != "filt") continue;
      if (c.method == "filt_push_static_filter_wrapper") out.push_back("push");
      if (c.method == "sfilt_kill_by_handle_wrapper") out.push_back("kill");
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<EngineDouble> dbl_;
  // Each pid is stored as soon as its daemon is spawned, so a failed ASSERT later in the test
  // still gets it stopped.
  std::vector<pid_t> children_;
  bool started_ = false;
};

using SnmpTraps = InNamespace;
using DnsmasqServers = InNamespace;

TEST_F(SnmpTraps, FollowTheActivePolicysHeader) {
  if (access("/usr/sbin/snmptrapd", X_OK) != 0) GTEST_SKIP() << "snmptrapd is not installed";
  fs::create_directories(logDir());
  auto& log = ZOZIDUV::server.LOG;
  log.LOG_LEVEL.set(3);
  log.FILELOG_ON.set(true);
  log.SYSLOG_ON.set(false);
  log.LANGUAGE.set(0);
  log.SNMP_ON.set(true);
  log.SNMP_VERBOSE.set(true);
  // Must equal the community in the authCommunity line below, or snmptrapd discards the traps.
  log.SNMP_COMMUNITY.set("loader-community");
  DaemonTimers::instance().startThread();
  DaemonTimers::instance().runOnServiceThread([] { elog::init(DaemonTimers::callbacks()); });

  const std::string conf = dir_ + "/trapd.conf", out = dir_ + "/traps.txt";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // snmptrapd reads it.
  std::ofstream(conf) << "authCommunity log loader-community\n";
  // With -f the pid stays that of the daemon, -Lo sends the traps to standard output and so to
  // `out`, and -C keeps the host's configuration away.
  children_.push_back(spawn({"/usr/sbin/snmptrapd", "-f", "-Lo", "-On", "-C", "-c", conf, "-M", "/dev/null", "-p",
                             dir_ + "/trapd.pid", "udp:127.0.0.1:1162"},
                            out));
  // A UDP trap sent before the daemon listens would be lost, so its banner is awaited first.
  ASSERT_TRUE(waitFor([&] { return readFile(out).find("NET-SNMP version") != std::string::npos; }, 10000))
      << readFile(out);

  policy_test::CredentialsDouble credentials;
  SystemHostResolver resolver;
  policy_test::ExecutorDouble executor;
  KernelDriverPolicy driver;
  // Declared after the driver and the services it uses, so it is destroyed before them.
  LspLoadControl control{driver};
  lsp_loaders_install(control, LspServices{credentials, resolver, executor});
  ASSERT_TRUE(control.startThread());
  auto idle = [&] {
    LSPinfo_t active;
    LSPrequest_t latest;
    control.getPolicyInfo(active, latest);
    return active.loading == 0;
  };
  // The header names `manager`, defined further down, whose address and port are those snmptrapd
  // listens on. Only VPNSERVICE_LOADED is listed; below, message 13 must arrive and 14 must not.
  const std::string text =
      "# encoding: UTF-8\nheader h ( title = \"Traps\"\n  snmp_local = netpeer ( ip = 127.0.0.1 )\n"
      "  snmp_remote = manager\n  snmp_traps = VPNSERVICE_LOADED\n)\n"
      "netpeer manager ( ip = 127.0.0.1 port = 1162 protocol = udp )\n"
      "filter all ( rules = ( PASS ) )\n";
  const std::string file = dir_ + "/traps.lsp";
  std::ofstream(file) << text;
  ZOZIDUV::server.POLICY.SYSTEM_LSP_SOURCE.set(SOURCE_FILE);
  ZOZIDUV::server.POLICY.SYSTEM_LSP_FROM_FILE.set(file);
  std::string handed = text;
  EXPECT_TRUE(control.activateSystem("test", handed, "traps")) << handed;
  ASSERT_TRUE(waitFor(idle));

  // The unlisted message goes first: once the text of the second is in the output, a trap for the
  // first would have had its chance to show up.
  add_log_message("loader-ctx", 14, "not listed");
  add_log_message("loader-ctx", 13, "while the policy is active");
  EXPECT_TRUE(waitFor([&] { return readFile(out).find("while the policy is active") != std::string::npos; }))
      << readFile(out);
  EXPECT_EQ(readFile(out).find("not listed"), std::string::npos);

  // The default driver policy removes the trap settings: the message is logged, no trap is sent.
  EXPECT_TRUE(control.activateDdp("test", "ddp"));
  ASSERT_TRUE(waitFor(idle));
  add_log_message("loader-ctx", 13, "under the default policy");
  ASSERT_TRUE(waitFor(
      [&] { return readFile(logDir() + "bin_log.txt").find("under the default policy") != std::string::npos; }));
  // Absence cannot be awaited. The log file has shown that the message was handled, and this pause
  // gives a stray trap time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(readFile(out).find("under the default policy"), std::string::npos) << readFile(out);

  control.stop();
  LPCFG::lsp_clear();
  // elog is shut down on the thread that initialized it, so the timer thread has to be stopped
  // last.
  DaemonTimers::instance().runOnServiceThread([] { elog::fini(); });
  DaemonTimers::instance().stopThread();
}

// `pmp.test` with two A records served by dnsmasq on the namespace's loopback.
TEST_F(DnsmasqServers, ResolveInsideTheDnsAutopassFilter) {
  if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  const std::string hosts = dir_ + "/hosts", resolv = dir_ + "/resolv.conf";
  std::ofstream(hosts) << "10.7.0.1 pmp.test\n10.7.0.2 pmp.test\n";
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n";
  // Has to be in place before the first getaddrinfo call, which takes its name server from this
  // file.
  ASSERT_EQ(mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  // The host's configuration, hosts file and upstream servers are all shut out, so only the two
  // records above can be answered. The port is 53 because resolv.conf cannot name another.
  children_.push_back(spawn({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                             "--no-hosts", "--addn-hosts=" + hosts, "--listen-address=127.0.0.1", "--bind-interfaces",
                             "--port=53", "--user=root", "--pid-file=" + dir_ + "/dnsmasq.pid"},
                            dir_ + "/dnsmasq.out"));
  ASSERT_TRUE(waitFor(
      [] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        if (getaddrinfo("pmp.test", nullptr, &hints, &found) != 0) return false;
        freeaddrinfo(found);
        return true;
      },
      10000))
      << readFile(dir_ + "/dnsmasq.out");

  SystemHostResolver system;
  // Addresses are in host byte order: 0x0A070001 is 10.7.0.1. A null error leaves the message
  // unchecked. In the last row 70000 exceeds the 16-bit limit of 65535, yet the call succeeds with
  // port 3118 and still reports the bad port.
  const struct {
    const char* text;
    bool http;
    bool ok;
    std::vector<std::pair<uint32_t, uint16_t>> endpoints;  // address, IKE port (HTTP mode: the HTTP port)
    const char* error;
  } cases[] = {
      {"pmp.test:4501", false, true, {{0x0A070001, 4501}, {0x0A070002, 4501}}, ""},
      {",x", false, false, {}, "Server address empty"},
      {"", false, false, {}, "Server address malformed"},
      {"nowhere.test", false, false, {}, nullptr},
      {"pmp.test:70000", true, true, {{0x0A070001, 3118}, {0x0A070002, 3118}}, "Bad http port specified: 70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The double's call list keeps growing across cases, so each one is judged by what it adds:
    // with 2 entries before, entries 2 and 3 must be its push and kill.
    const size_t before = filterCalls().size();
    std::vector<LPCFG::ikepeer_t> endpoints;
    std::string error;
    EXPECT_EQ(server_address_list_resolve(endpoints, c.text, system, 1, nullptr, &error, c.http), c.ok) << error;
    if (c.error) {
      EXPECT_EQ(error, c.error);
    }
    std::vector<std::pair<uint32_t, uint16_t>> got;
    for (const auto& e : endpoints) {
      got.emplace_back(e.ip, c.http ? e.udp_port : e.ike_port);
      if (!c.http) {
        EXPECT_EQ(e.protocol, 17);
      }
    }
    // The order in which DNS returns the records is not fixed, so the result is sorted to match
    // the ascending table.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.endpoints);
    const auto after = filterCalls();
    // Failing cases must add the pair too, so the filter never stays behind. ASSERT is used
    // because the next lines index the new entries.
    ASSERT_EQ(after.size(), before + 2);
    EXPECT_EQ(after[before], "push");
    EXPECT_EQ(after[before + 1], "kill");
  }
  // The namespace is shared by the whole process, so the bind is undone for later tests before
  // TearDown deletes its source file.
  umount("/etc/resolv.conf");
}

}  // namespace
