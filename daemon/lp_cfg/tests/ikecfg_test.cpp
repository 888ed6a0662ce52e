// The IKE configuration client: the request, records and references, and the DNS settings merged into a private
// resolver file by mode, their backups, restores after a crash and on a mode change, and hostile domain texts.
#include <lp_cfg/ike_services.h>
#include <lp_cfg/ikecfg_client.h>
#include <query_stub.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <ike/ike_query.h>
#include <optstore/listener.h>
#include <registry/registry.h>
#include <vt_test/depth.h>

#include <event_log_watch.h>

namespace {

namespace fs = std::filesystem;

class FakeQuery : public ike_test::QueryStub {
public:
  FakeQuery() {
    purposeValue = 1;
    exchange = 9;
    peer = {0x0A000001, 500, 17, 0};
    method = 3;
  }

  std::vector<std::pair<uint16_t, std::string>> received;
  uint8_t version = 2;
  uint64_t owner = 0x55;
  uint32_t child_address = 0x7F000001;  // 127.0.0.1: the loopback interface holds it
  bool has_child = true;
  std::vector<std::string> offers;

  void add(uint16_t code, const std::string& value) { received.emplace_back(code, value); }
  void add_ip(uint16_t code, uint32_t host) {
    const uint32_t net = htonl(host);
    add(code, std::string(reinterpret_cast<const char*>(&net), 4));
  }

  uint64_t saHandle() const override { return owner; }
  uint8_t majorVersion() const override { return version; }
  uint64_t ownerId() const override { return owner; }
  uint32_t receivedCount(uint32_t kind) const override {
    return kind == IKECFG_QUERY_ATTRIBUTE ? uint32_t(received.size()) : 0;
  }
  bool receivedValue(uint32_t kind, uint32_t index, IkeQueryValue& value) const override {
    if (kind != IKECFG_QUERY_ATTRIBUTE || index >= received.size()) return false;
    value.data = reinterpret_cast<const uint8_t*>(received[index].second.data());
    value.length = uint16_t(received[index].second.size());
    value.type = received[index].first;
    return true;
  }
  const void* storedValue(uint32_t kind) const override {
    return kind == IKECFG_QUERY_CHILD_ADDRESS && has_child ? &child_address : nullptr;
  }
  bool offerValue(uint32_t, const void*) override { return true; }
  bool offerTyped(uint32_t kind, uint32_t type, const uint8_t* bytes, uint32_t length) override {
    std::string s = std::to_string(kind) + ":" + std::to_string(type) + ":" + std::to_string(length);
    if (bytes) s += ":" + std::to_string(bytes[0]);
    offers.push_back(s);
    return true;
  }
};

const std::string kOriginal =
    "# written by hand\n"
    "nameserver 192.0.2.1\n"
    "search home.example\n"
    "options edns0\n";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The test's registry file, and the interfaces its lookup names (the machine's unless set). `on_registry` runs
// each time the client asks for the registry (reading or writing its backups).
class TestSystem final : public IkeCfgSystem {
public:
  std::string registry;
  std::function<std::string(uint32_t)> lookup;
  std::function<void()> on_registry;
  std::string registry_path() override {
    if (on_registry) on_registry();
    return registry;
  }
  std::string interface_of(uint32_t address) override {
    return lookup ? lookup(address) : MachineIkeCfgSystem().interface_of(address);
  }
};

// Set in the environment of the copy of this program that plays a daemon killed while it holds changed settings.
constexpr const char* kCrashFolder = "IKECFG_TEST_CRASH_FOLDER";

class IkeCfg : public ::testing::Test {
protected:
  void SetUp() override {
    // The crashing daemon of CrashThenStartRestores works in its parent's folder.
    if (const char* crash = getenv(kCrashFolder)) {
      dir_ = crash;
    } else {
      char tmpl[] = "/tmp/ikecfgXXXXXX";
      dir_ = mkdtemp(tmpl);
    }
    resolver_ = dir_ + "/resolv.conf";
    registry_ = dir_ + "/registry";
    write_file(resolver_, kOriginal);
    ZOZIDUV::server.IKE.IKECFG_RESOLVER_FILE.set(resolver_);
    ZOZIDUV::server.IKE.IKECFG_DNS.set(IKECFG_DNS_ENABLE_BEFORE);
    ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
    system_.registry = registry_;
    ikecfg_register_settings_callback(system_);
    log_.clear();
  }
  void TearDown() override {
    ike_cfg_client_clearall();
    ikecfg_unregister_settings_callback();
    ZOZIDUV::server.IKE.IKECFG_RESOLVER_FILE.set("/etc/resolv.conf");
    ZOZIDUV::server.IKE.IKECFG_DNS.set(IKECFG_DNS_ENABLE_BEFORE);
    ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
    fs::remove_all(dir_);
  }

  // A reply with address 10.1.2.3, server 10.9.9.53 and domain corp.example.
  static FakeQuery reply(uint64_t owner = 0x55) {
    FakeQuery q;
    q.owner = owner;
    q.add_ip(IKECFG_CODE_IP4_ADDRESS, 0x0A010203);
    q.add_ip(IKECFG_CODE_IP4_DNS, 0x0A090935);
    q.add(IKECFG_CODE_DNS_DOMAIN, "corp.example");
    return q;
  }
  std::string resolver() { return read_file(resolver_); }
  // Every registry value: a text as it is, the file's lines by their count.
  std::vector<std::string> backups() {
    registry::Store store(registry_);
    std::string error;
    std::vector<std::string> names;
    if (!store.load(&error)) return names;
    for (const auto& [lower, key] : store.keys())
      for (const auto& v : key.values)
        names.push_back(key.path + "\\" + v.name +
                        (v.type == registry::REG_MULTI_SZ
                             ? ": " + std::to_string(std::count(v.data.begin(), v.data.end(), '\0')) + " lines"
                             : "=" + v.data));
    return names;
  }
  // The backups of kOriginal, its servers kept under the interface, with the values written over it (by default
  // those of one reply()).
  static std::vector<std::string> original_backups(const std::string& ifname,
                                                   const std::string& servers = "10.9.9.53,192.0.2.1",
                                                   const std::string& search = "corp.example,home.example") {
    const std::string params = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\";
    const std::string iface = params + "Interfaces\\" + ifname + "\\";
    return {params + "SearchListVpnOrig=home.example", params + "SearchListVpnOrigLines: 4 lines",
            params + "SearchListVpnWritten=" + search, iface + "NameServerVpnOrig=192.0.2.1",
            iface + "NameServerVpnOrigLines: 4 lines", iface + "NameServerVpnWritten=" + servers};
  }
  static void set_mode(uint32_t mode) {
    auto& ike = ZOZIDUV::server.IKE;
    ZOZIDUV::Server::Guard g(ike.lock());
    ike.notifyChange(true);
    ike.IKECFG_DNS.set(int32_t(mode));
    ike.notifyChange(false);
  }
  // A record of the event log that fits the message and holds the text.
  bool logged(uint16_t id, const std::string& part) {
    for (const std::string& t : log_.texts(id))
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
  std::string all_log() {
    std::string s;
    for (const auto& [i, t] : log_.messages()) s += std::to_string(i) + " " + t + "\n";
    return s;
  }

  std::string dir_, resolver_, registry_;
  TestSystem system_;
  logsink_test::EventLogWatch log_;
};

TEST_F(IkeCfg, RequestFollowsTheMode) {
  struct Case {
    uint32_t mode;
    uint8_t version;
    std::vector<std::string> offers;
  };
  const Case cases[] = {
      {IKECFG_DNS_DISABLE, 2, {"22:1:0"}},
      {IKECFG_DNS_ENABLE_BEFORE, 2, {"22:1:0", "22:3:0", "22:15:0"}},
      {IKECFG_DNS_ENABLE_AFTER, 1, {"22:1:0", "22:3:0"}},
  };
  for (const auto& c : cases) {
    ZOZIDUV::server.IKE.IKECFG_DNS.set(int32_t(c.mode));
    FakeQuery q;
    q.version = c.version;
    lpIkeCfgClientFillRequest(q);
    EXPECT_EQ(q.offers, c.offers) << c.mode;
  }
  EXPECT_TRUE(lp_ikecfg_client_check(nullptr, nullptr));
}

TEST_F(IkeCfg, BeforeModeAppliesAndTheLastReleaseRestores) {
  FakeQuery q = reply();
  querySetIkeCfgParams(q);
  EXPECT_EQ(resolver(),
            "# written by hand\n"
            "nameserver 10.9.9.53\n"
            "nameserver 192.0.2.1\n"
            "search corp.example home.example\n"
            "options edns0\n");
  EXPECT_EQ(q.offers, (std::vector<std::string>{"23:1:0:1", "23:0:1:1", "23:0:2:1"}));
  const auto records = lp_ikecfg_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].icfg_addr, 0x0A010203u);
  EXPECT_EQ(records[0].orig_addr, 0x7F000001u);
  EXPECT_EQ(records[0].dns, "10.9.9.53");
  EXPECT_EQ(records[0].domains, "corp.example");
  EXPECT_EQ(records[0].ifname, "lo");
  EXPECT_EQ(records[0].refcount, 1u);
  EXPECT_EQ(backups(), original_backups("lo"));
  EXPECT_TRUE(logged(406,
                     "querySetIkeCfgParams idref: 5500000000000000, icfg_addr: 10.1.2.3, orig_addr: 127.0.0.1, "
                     "icfg_dns: 10.9.9.53, refcount: 1"))
      << all_log();
  // A bundle's reference, then the IKE SA's and the bundle's releases.
  uint32_t orig = 0;
  lpIkeCfgClientAddRef(0x55, 0x0A010204, &orig, nullptr);
  EXPECT_EQ(orig, 0x7F000001u);
  EXPECT_TRUE(logged(406, ", saikecfgaddr: 10.1.2.4, refcount: 2")) << all_log();
  lpIkeCfgClientReleaseParams(0x55, 0x0A010203, "IKE SA removed", nullptr);
  EXPECT_NE(resolver(), kOriginal);
  lpIkeCfgClientReleaseParams(0x55, 0x0A010203, "IPsec SA removed", nullptr);
  EXPECT_EQ(resolver(), kOriginal);
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(lp_ikecfg_records().empty());
  lpIkeCfgClientReleaseParams(0x55, 0x0A010203, "IPsec SA removed", nullptr);
  EXPECT_TRUE(logged(4, "lpIkeCfgClientReleaseParams idref not found: 5500000000000000")) << all_log();
  lpIkeCfgClientAddRef(0x56, 1, nullptr, nullptr);
  EXPECT_TRUE(logged(4, "lpIkeCfgClientAddRef idref not found: 5600000000000000")) << all_log();
}

TEST_F(IkeCfg, RecordOutlivesTheIkeSaWhileBundlesHoldIt) {
  FakeQuery q = reply();
  querySetIkeCfgParams(q);
  lpIkeCfgClientAddRef(0x55, 0x0A010203, nullptr, nullptr);
  lpIkeCfgClientAddRef(0x55, 0x0A010203, nullptr, nullptr);
  EXPECT_FALSE(logged(406, "saikecfgaddr")) << all_log();
  for (const char* reason : {"IKE SA removed", "IPsec SA removed"}) {
    lpIkeCfgClientReleaseParams(0x55, 0x0A010203, reason, nullptr);
    ASSERT_EQ(lp_ikecfg_records().size(), 1u);
    EXPECT_NE(resolver(), kOriginal);
  }
  lpIkeCfgClientReleaseParams(0x55, 0x0A010203, "IPsec SA create failed", nullptr);
  EXPECT_TRUE(lp_ikecfg_records().empty());
  EXPECT_EQ(resolver(), kOriginal);
  EXPECT_TRUE(logged(406,
                     "lpIkeCfgClientReleaseParams idref: 5500000000000000, reason: IPsec SA create failed, "
                     "icfg_addr: 10.1.2.3, orig_addr: 127.0.0.1, icfg_dns: 10.9.9.53, refcount: 0"))
      << all_log();
}

TEST_F(IkeCfg, Modes) {
  struct Case {
    uint32_t mode;
    std::string servers, search;
  };
  const Case cases[] = {
      {IKECFG_DNS_ENABLE, "nameserver 10.9.9.53\n", "search corp.example\n"},
      {IKECFG_DNS_ENABLE_BEFORE, "nameserver 10.9.9.53\nnameserver 192.0.2.1\n", "search corp.example home.example\n"},
      {IKECFG_DNS_ENABLE_AFTER, "nameserver 192.0.2.1\nnameserver 10.9.9.53\n", "search home.example corp.example\n"},
  };
  for (const auto& c : cases) {
    set_mode(c.mode);
    FakeQuery q = reply();
    querySetIkeCfgParams(q);
    EXPECT_EQ(resolver(), "# written by hand\n" + c.servers + c.search + "options edns0\n") << c.mode;
    ike_cfg_client_clearall();
    EXPECT_EQ(resolver(), kOriginal) << c.mode;
    EXPECT_TRUE(backups().empty());
  }
  EXPECT_TRUE(logged(7, "ike_cfg_client_clearall idref: 5500000000000000")) << all_log();
}

TEST_F(IkeCfg, ModeZeroRestoresAndTwoReapplies) {
  FakeQuery q = reply();
  querySetIkeCfgParams(q);
  const std::string applied = resolver();
  ASSERT_NE(applied, kOriginal);
  set_mode(IKECFG_DNS_DISABLE);
  EXPECT_EQ(resolver(), kOriginal);
  EXPECT_TRUE(backups().empty());
  set_mode(IKECFG_DNS_ENABLE_BEFORE);
  EXPECT_EQ(resolver(), applied);
  EXPECT_EQ(backups(), original_backups("lo"));
  lpIkeCfgClientReleaseParams(0x55, 0x0A010203, "IKE SA removed", nullptr);
  EXPECT_EQ(resolver(), kOriginal);
  EXPECT_TRUE(backups().empty());
}

TEST_F(IkeCfg, CrashThenStartRestores) {
  if (getenv(kCrashFolder)) {
    FakeQuery q = reply();
    querySetIkeCfgParams(q);
    raise(SIGKILL);
  }
  // The daemon that dies holding the settings is this program started afresh for this test alone: a forked copy
  // of a process with threads could wait forever on a lock another thread held at the fork.
  const std::string filter = "--gtest_filter=IkeCfg.CrashThenStartRestores";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv(kCrashFolder, dir_.c_str(), 1);
    // A root of its own, so that its event log leaves this one's file alone.
    setenv("VELTRAN_ROOT", (dir_ + "/root").c_str(), 1);
    execl("/proc/self/exe", "ikecfg_crash", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 600 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the crashing daemon did not end within 60 s";
  }
  ASSERT_EQ(done, child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_NE(resolver(), kOriginal);
  ASSERT_EQ(backups(), original_backups("lo"));
  ikecfg_unregister_settings_callback();
  ikecfg_register_settings_callback(system_);
  EXPECT_EQ(resolver(), kOriginal);
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(logged(7,
                     "Restore System settings from reg key: "
                     "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\SearchListVpnOrig, value: home.example"))
      << all_log();
}

TEST_F(IkeCfg, HostileDomainIsSkipped) {
  FakeQuery q = reply();
  q.received[2].second = "a b\nnameserver 6.6.6.6";
  q.add(IKECFG_CODE_DNS_DOMAIN, "ok.example");
  querySetIkeCfgParams(q);
  EXPECT_EQ(resolver().find("6.6.6.6"), std::string::npos) << resolver();
  EXPECT_NE(resolver().find("search ok.example home.example\n"), std::string::npos) << resolver();
  EXPECT_TRUE(logged(4, "malformed domain skipped: a b?nameserver 6.6.6.6")) << all_log();
  EXPECT_EQ(lp_ikecfg_records().at(0).domains, "ok.example");
}

TEST_F(IkeCfg, RepliesWithoutAddressOrTwiceForOneKey) {
  FakeQuery none;
  none.add_ip(IKECFG_CODE_IP4_DNS, 0x0A090935);
  querySetIkeCfgParams(none);
  EXPECT_TRUE(lp_ikecfg_records().empty());
  EXPECT_EQ(resolver(), kOriginal);
  FakeQuery a = reply(), b = reply();
  querySetIkeCfgParams(a);
  const std::string once = resolver();
  querySetIkeCfgParams(b);
  EXPECT_EQ(resolver(), once);
  ASSERT_EQ(lp_ikecfg_records().size(), 1u);
  EXPECT_EQ(lp_ikecfg_records()[0].refcount, 2u);
}

TEST_F(IkeCfg, AssignedServerEqualToOriginalChangesNothing) {
  FakeQuery q;
  q.add_ip(IKECFG_CODE_IP4_ADDRESS, 0x0A010203);
  q.add_ip(IKECFG_CODE_IP4_DNS, 0xC0000201);
  querySetIkeCfgParams(q);
  EXPECT_EQ(resolver(), kOriginal);
  EXPECT_TRUE(backups().empty());
  ike_cfg_client_clearall();
  EXPECT_EQ(resolver(), kOriginal);
}

// A server or domain the file already had, given while another record's settings are in it, holds nothing once
// the records are gone: a later assignment over a changed file writes back exactly that file.
TEST_F(IkeCfg, OriginalItemsOfALaterReplyAreNotKept) {
  FakeQuery a = reply(0x55), b;
  b.owner = 0x66;
  b.add_ip(IKECFG_CODE_IP4_ADDRESS, 0x0A010204);
  b.add_ip(IKECFG_CODE_IP4_DNS, 0xC0000201);
  b.add(IKECFG_CODE_DNS_DOMAIN, "home.example");
  querySetIkeCfgParams(a);
  querySetIkeCfgParams(b);
  const auto records = lp_ikecfg_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].dns, "");
  EXPECT_EQ(records[1].domains, "");
  lpIkeCfgClientReleaseParams(0x55, 0, "IKE SA removed", nullptr);
  lpIkeCfgClientReleaseParams(0x66, 0, "IKE SA removed", nullptr);
  EXPECT_EQ(resolver(), kOriginal);

  const std::string changed = "nameserver 198.51.100.7\nsearch other.example\n";
  write_file(resolver_, changed);
  FakeQuery c = reply(0x77);
  querySetIkeCfgParams(c);
  EXPECT_EQ(resolver(), "nameserver 10.9.9.53\nnameserver 198.51.100.7\nsearch corp.example other.example\n");
  lpIkeCfgClientReleaseParams(0x77, 0, "IKE SA removed", nullptr);
  EXPECT_EQ(resolver(), changed);
  EXPECT_TRUE(backups().empty());
}

// Two interfaces share the one resolver file: its original servers are captured once, each release keeps the
// other interface's servers, and the last one writes the original back.
TEST_F(IkeCfg, TwoInterfacesShareTheOriginalServers) {
  system_.lookup = [](uint32_t address) -> std::string {
    return address == 0x0A000001 ? "eth0" : address == 0x0A000002 ? "wlan0" : "";
  };
  const std::string kBoth = "nameserver 10.9.9.53\nnameserver 10.8.8.53\nnameserver 192.0.2.1\n";
  const std::string kOnlyA = "nameserver 10.9.9.53\nnameserver 192.0.2.1\n";
  const std::string kOnlyB = "nameserver 10.8.8.53\nnameserver 192.0.2.1\n";
  struct Case {
    uint32_t b_server;
    bool a_first;  // the first interface's record is released first
    std::string after_b, after_first;
    std::string written;  // the servers of after_b
  };
  const Case cases[] = {
      {0x0A080835, true, kBoth, kOnlyB, "10.9.9.53,10.8.8.53,192.0.2.1"},
      {0x0A080835, false, kBoth, kOnlyA, "10.9.9.53,10.8.8.53,192.0.2.1"},
      {0x0A090935, true, kOnlyA, kOnlyA, "10.9.9.53,192.0.2.1"},  // both were given the same server
  };
  for (const auto& c : cases) {
    FakeQuery a = reply(0x55), b;
    a.child_address = 0x0A000001;
    b.owner = 0x66;
    b.child_address = 0x0A000002;
    b.add_ip(IKECFG_CODE_IP4_ADDRESS, 0x0A010204);
    b.add_ip(IKECFG_CODE_IP4_DNS, c.b_server);
    querySetIkeCfgParams(a);
    querySetIkeCfgParams(b);
    EXPECT_EQ(resolver(), "# written by hand\n" + c.after_b + "search corp.example home.example\noptions edns0\n")
        << c.b_server;
    EXPECT_EQ(backups(), original_backups("eth0", c.written));
    const auto records = lp_ikecfg_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].ifname, "eth0");
    EXPECT_EQ(records[1].ifname, "wlan0");
    lpIkeCfgClientReleaseParams(c.a_first ? 0x55 : 0x66, 0, "IKE SA removed", nullptr);
    const std::string search = c.a_first ? "search home.example\n" : "search corp.example home.example\n";
    EXPECT_EQ(resolver(), "# written by hand\n" + c.after_first + search + "options edns0\n") << c.b_server;
    lpIkeCfgClientReleaseParams(c.a_first ? 0x66 : 0x55, 0, "IKE SA removed", nullptr);
    EXPECT_EQ(resolver(), kOriginal) << c.b_server;
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(lp_ikecfg_records().empty());
  }
}

// Clearing every record puts the file back with one rewrite, whatever the number of records and interfaces.
TEST_F(IkeCfg, ClearAllWritesTheFileOnce) {
  system_.lookup = [](uint32_t address) -> std::string {
    return address == 0x0A000001 ? "eth0" : address == 0x0A000002 ? "wlan0" : "";
  };
  const uint32_t children[] = {0x0A000001, 0x0A000002, 0x0A000001};
  for (uint64_t owner = 0; owner < 3; ++owner) {
    FakeQuery q = reply(0x100 + owner);
    q.child_address = children[owner];
    q.add_ip(IKECFG_CODE_IP4_DNS, 0x0A080800 + uint32_t(owner));
    q.add(IKECFG_CODE_DNS_DOMAIN, "d" + std::to_string(owner) + ".example");
    querySetIkeCfgParams(q);
  }
  ASSERT_NE(resolver(), kOriginal);
  log_.clear();
  ike_cfg_client_clearall();
  EXPECT_EQ(resolver(), kOriginal);
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(lp_ikecfg_records().empty());
  int cleared = 0, writes = 0;
  for (const auto& [id, text] : log_.messages()) {
    cleared += text.find("ike_cfg_client_clearall idref: ") != std::string::npos;
    writes += text.find("set_system_settings_ (") != std::string::npos;
  }
  EXPECT_EQ(cleared, 3) << all_log();
  EXPECT_EQ(writes, 1) << all_log();
}

// While the settings and their backups are written, other threads still reach the records.
TEST_F(IkeCfg, RecordsStayReachableWhileTheFileIsWritten) {
  int probes = 0, reached = 0;
  std::vector<std::thread> listers;
  // Each time the client reaches for the registry (its backups, under its lock), another thread lists the records.
  system_.on_registry = [&] {
    ++probes;
    auto done = std::make_shared<std::atomic<bool>>(false);
    listers.emplace_back([done] {
      lp_ikecfg_records();
      *done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!*done && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reached += *done;
  };
  FakeQuery a = reply(0x55), b = reply(0x66);
  b.add_ip(IKECFG_CODE_IP4_DNS, 0x0A080835);
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"reply", [&] { querySetIkeCfgParams(a); }},
      {"reply with a new server", [&] { querySetIkeCfgParams(b); }},
      {"release", [&] { lpIkeCfgClientReleaseParams(0x66, 0, "IKE SA removed", nullptr); }},
      {"clear all", [&] { ike_cfg_client_clearall(); }},
  };
  for (const auto& [name, run] : steps) {
    const int before = probes;
    run();
    for (auto& t : listers) t.join();
    listers.clear();
    EXPECT_EQ(reached, probes) << name;
    // The first reply backs the settings up, the clearing restores them from the backups.
    if (name == std::string("reply") || name == std::string("clear all")) {
      EXPECT_GE(probes - before, 1) << name;
    }
  }
  system_.on_registry = nullptr;
  EXPECT_EQ(resolver(), kOriginal);
  EXPECT_TRUE(backups().empty());
}

TEST_F(IkeCfg, SymbolicLinkIsNotWrittenThrough) {
  const std::string target = dir_ + "/real.conf";
  write_file(target, kOriginal);
  fs::remove(resolver_);
  fs::create_symlink(target, resolver_);
  FakeQuery q = reply();
  querySetIkeCfgParams(q);
  EXPECT_EQ(read_file(target), kOriginal);
  EXPECT_TRUE(fs::is_symlink(resolver_));
  EXPECT_TRUE(logged(4, "can't write reg key")) << all_log();
}

// A write that fails (here the file is a symbolic link for a while) keeps the captures and their backups: the next
// apply takes the originals from them, not from the merged file, and the restore after it writes them back.
TEST_F(IkeCfg, AFailedRestoreIsDoneByTheNextApply) {
  const std::string copy = dir_ + "/copy.conf";
  auto break_file = [&] {
    write_file(copy, resolver());
    fs::remove(resolver_);
    fs::create_symlink(copy, resolver_);
  };
  auto mend_file = [&] {
    fs::remove(resolver_);
    write_file(resolver_, read_file(copy));
  };
  struct Case {
    const char* what;
    std::function<void()> fail, next;  // the restore that fails; the apply after it
    uint64_t last;                     // the record released at the end
    std::string written;               // the servers the apply after it writes
  };
  const Case cases[] = {
      {"release, then another record", [] { lpIkeCfgClientReleaseParams(0x55, 0, "IKE SA removed", nullptr); },
       [] {
         FakeQuery b = reply(0x66);
         b.received[1].second = std::string("\x0a\x08\x08\x35", 4);  // 10.8.8.53
         querySetIkeCfgParams(b);
       },
       0x66, "10.8.8.53,192.0.2.1"},
      {"mode 0, then the mode back", [] { set_mode(IKECFG_DNS_DISABLE); }, [] { set_mode(IKECFG_DNS_ENABLE_BEFORE); },
       0x55, "10.9.9.53,192.0.2.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(resolver_, kOriginal);
    FakeQuery a = reply(0x55);
    querySetIkeCfgParams(a);
    break_file();
    c.fail();
    EXPECT_EQ(backups(), original_backups("lo"));
    mend_file();
    ASSERT_NE(resolver(), kOriginal);
    c.next();
    EXPECT_EQ(backups(), original_backups("lo", c.written));
    lpIkeCfgClientReleaseParams(c.last, 0, "IKE SA removed", nullptr);
    EXPECT_EQ(resolver(), kOriginal);
    EXPECT_TRUE(backups().empty());
    ikecfg_unregister_settings_callback();
    ikecfg_register_settings_callback(system_);
    EXPECT_EQ(resolver(), kOriginal);
  }
}

// The restore puts the file's own lines back, through a release or from the backups: a domain line, comments after
// the values, an indented line (no setting for the resolver, which it leaves alone) and lines in any order.
TEST_F(IkeCfg, TheOriginalLinesComeBack) {
  const char* files[] = {
      "domain home.example\nnameserver 192.0.2.1\n",
      "nameserver 192.0.2.1 # primary\nsearch home.example # office\n",
      "nameserver 192.0.2.1\n  nameserver 203.0.113.9\noptions edns0\nnameserver 192.0.2.2\n",
      "# top\nsearch a.example\nnameserver 192.0.2.1\noptions rotate\nnameserver 192.0.2.2\ndomain b.example",
  };
  for (const char* file : files) {
    for (const bool from_backups : {false, true}) {
      SCOPED_TRACE(::testing::Message() << file << (from_backups ? " from the backups" : ""));
      write_file(resolver_, file);
      FakeQuery q = reply();
      querySetIkeCfgParams(q);
      ASSERT_NE(resolver(), file);
      EXPECT_EQ(resolver().find("\nnameserver 203.0.113.9"), std::string::npos);
      if (from_backups) {
        set_mode(IKECFG_DNS_DISABLE);
        EXPECT_EQ(resolver(), file);
        set_mode(IKECFG_DNS_ENABLE_BEFORE);
      }
      lpIkeCfgClientReleaseParams(0x55, 0, "IKE SA removed", nullptr);
      EXPECT_EQ(resolver(), file);
      EXPECT_TRUE(backups().empty());
    }
  }
}

// A backup of the values alone (an older version's) is still restored at the start.
TEST_F(IkeCfg, ABackupWithoutLinesIsRestored) {
  write_file(resolver_, "nameserver 10.9.9.53\nnameserver 192.0.2.1\nsearch corp.example home.example\n");
  const std::string params = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
  std::string error;
  ASSERT_TRUE(registry::Store::update(
      registry_,
      [&](registry::Store& s) {
        s.setValue(params, {"SearchListVpnOrig", registry::REG_SZ, "home.example"});
        s.setValue(params + "\\Interfaces\\lo", {"NameServerVpnOrig", registry::REG_SZ, "192.0.2.1"});
        return true;
      },
      &error))
      << error;
  ikecfg_unregister_settings_callback();
  ikecfg_register_settings_callback(system_);
  EXPECT_EQ(resolver(), "nameserver 192.0.2.1\nsearch home.example\n");
  EXPECT_TRUE(backups().empty());
}

// A file rewritten while the settings are in it (a DHCP client on another network, an administrator's edit) keeps
// what was written since: the last release, mode 0 or the next start after a kill takes out only the assigned
// server and domain, and drops the backups. The kept file is the originals of the next reply.
TEST_F(IkeCfg, AFileChangedMeanwhileKeepsItsChanges) {
  const std::string fresh = "# new network\nnameserver 198.51.100.9\nsearch new.example\n";
  struct Change {
    const char* what;
    std::string file, kept;
  };
  const Change changes[] = {
      {"another network's file", fresh, fresh},
      {"an edit beside the assigned items",
       "# written by hand\nnameserver 10.9.9.53\nnameserver 192.0.2.1\nnameserver 198.51.100.9\n"
       "search corp.example home.example lab.example\noptions edns0\n",
       "# written by hand\nnameserver 192.0.2.1\nnameserver 198.51.100.9\nsearch home.example lab.example\n"
       "options edns0\n"},
  };
  const std::pair<const char*, std::function<void(const std::string&)>> restores[] = {
      {"the last release",
       [&](const std::string& file) {
         write_file(resolver_, file);
         lpIkeCfgClientReleaseParams(0x55, 0, "IKE SA removed", nullptr);
       }},
      {"mode 0",
       [&](const std::string& file) {
         write_file(resolver_, file);
         set_mode(IKECFG_DNS_DISABLE);
         ike_cfg_client_clearall();
         set_mode(IKECFG_DNS_ENABLE_BEFORE);
       }},
      {"the next start after a kill",
       [&](const std::string& file) {
         const std::string killed = read_file(registry_);
         ike_cfg_client_clearall();
         write_file(registry_, killed);
         write_file(resolver_, file);
         ikecfg_unregister_settings_callback();
         ikecfg_register_settings_callback(system_);
       }},
  };
  for (const auto& change : changes) {
    for (const auto& [how, restore] : restores) {
      SCOPED_TRACE(::testing::Message() << change.what << ", " << how);
      write_file(resolver_, kOriginal);
      FakeQuery q = reply();
      querySetIkeCfgParams(q);
      ASSERT_EQ(backups(), original_backups("lo"));
      restore(change.file);
      EXPECT_EQ(resolver(), change.kept);
      EXPECT_TRUE(backups().empty());
      EXPECT_TRUE(lp_ikecfg_records().empty());
      FakeQuery again = reply();
      querySetIkeCfgParams(again);
      EXPECT_NE(resolver().find("nameserver 10.9.9.53\n"), std::string::npos);
      lpIkeCfgClientReleaseParams(0x55, 0, "IKE SA removed", nullptr);
      EXPECT_EQ(resolver(), change.kept);
      EXPECT_TRUE(backups().empty());
    }
  }
}

TEST_F(IkeCfg, UnknownInterfaceIsLogged) {
  FakeQuery q = reply();
  q.child_address = 0xC6336401;  // 198.51.100.1: no interface here has it
  querySetIkeCfgParams(q);
  EXPECT_EQ(resolver(), kOriginal);
  EXPECT_TRUE(logged(4, "can't find interface name, ifaddr: 198.51.100.1")) << all_log();
}

// Replies, bundle references and releases from several threads while the mode changes: the records and the file
// end as they began.
TEST_F(IkeCfg, ConcurrentReferencesEndWithTheOriginal) {
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
  const int rounds = vt_test::cases(20);
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> threads;
    for (uint64_t key = 1; key <= 3; ++key)
      threads.emplace_back([key] {
        FakeQuery q = reply(key);
        querySetIkeCfgParams(q);
        for (int i = 0; i < 5; ++i) lpIkeCfgClientAddRef(key, 0x0A010203, nullptr, nullptr);
        for (int i = 0; i < 6; ++i) lpIkeCfgClientReleaseParams(key, 0x0A010203, "IPsec SA removed", nullptr);
      });
    threads.emplace_back([] {
      for (uint32_t mode : {IKECFG_DNS_ENABLE, IKECFG_DNS_DISABLE, IKECFG_DNS_ENABLE_AFTER, IKECFG_DNS_ENABLE_BEFORE})
        set_mode(mode);
    });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(lp_ikecfg_records().empty()) << round;
    ASSERT_EQ(resolver(), kOriginal) << round;
    ASSERT_TRUE(backups().empty()) << round;
  }
}

// Random replies (domains of random bytes among valid ones) and releases in random order under random modes:
// no invalid domain reaches the file, and once every record is gone the file is the original again.
TEST_F(IkeCfg, RandomAssignments) {
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
  std::mt19937 rng(28);
  const char* valid[] = {"corp.example", "a.example", "home.example", "x-y.test"};
  const int rounds = vt_test::cases(60);
  for (int round = 0; round < rounds; ++round) {
    set_mode(1 + rng() % 3);
    const int n = 1 + int(rng() % 4);
    std::vector<uint64_t> keys;
    for (int i = 0; i < n; ++i) {
      FakeQuery q;
      q.owner = 0x100 + rng() % 3;
      q.add_ip(IKECFG_CODE_IP4_ADDRESS, 0x0A000000 + rng() % 200);
      for (int k = int(rng() % 3); k > 0; --k)
        q.add_ip(IKECFG_CODE_IP4_DNS, rng() % 2 ? 0xC0000201 : 0x0A090900 + rng() % 3);
      for (int k = int(rng() % 3); k > 0; --k) {
        if (rng() % 2) {
          q.add(IKECFG_CODE_DNS_DOMAIN, valid[rng() % 4]);
        } else {
          std::string junk(1 + rng() % 12, ' ');
          for (char& c : junk) c = char(rng() % 256);
          q.add(IKECFG_CODE_DNS_DOMAIN, junk);
        }
      }
      querySetIkeCfgParams(q);
      keys.push_back(q.owner);
      std::istringstream lines(resolver());
      std::string line;
      while (std::getline(lines, line)) {
        if (line.rfind("search", 0) != 0) continue;
        for (char c : line.substr(6))
          ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ' ') << line;
      }
    }
    std::shuffle(keys.begin(), keys.end(), rng);
    for (uint64_t k : keys) lpIkeCfgClientReleaseParams(k, 0, "IKE SA removed", nullptr);
    ASSERT_TRUE(lp_ikecfg_records().empty()) << round;
    ASSERT_EQ(resolver(), kOriginal) << round;
    ASSERT_TRUE(backups().empty()) << round;
  }
}

}  // namespace
