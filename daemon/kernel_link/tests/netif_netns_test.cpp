// The network-interface table in a network namespace of the test's own: links and addresses changed with `ip`
// reach bridge module 12 and the engine double within two seconds, losing the last address is adopted at the
// eighth refresh, and a link named a"<b gives a dump Python's parser reads back.
#include <engine_double.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kernel_link/netif.h>
#include <net/if.h>
#include <notifyhub/notifyhub.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vt_test/python.h>
#include <vt_test/wait.h>

#include <algorithm>
#include <bridge/command_stream.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace kernel_link {
namespace {

using namespace std::chrono_literals;

bool write_file(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

// A network namespace for this process: root makes one directly, another user inside a user namespace of its
// own (as `unshare -rn` does). Empty on success, else why not.
std::string enter_namespace() {
  if (geteuid() == 0) return unshare(CLONE_NEWNET) == 0 ? "" : std::string("unshare: ") + std::strerror(errno);
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // A process with threads is refused a new user namespace; `unshare -rn` around the program works then.
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return std::string("a user namespace: ") + std::strerror(errno) + "; run as root or under unshare -rn";
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return "cannot map the user into its namespace";
  return "";
}

int run(const std::vector<std::string>& argv) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string le32(uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return b;
}

std::string hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) std::snprintf(b, sizeof b, "%02x", c), out += b;
  return out;
}

struct Link {
  std::string name;
  std::vector<uint32_t> addresses;  // host order
};

class NetifTableNamespace : public ::testing::Test {
protected:
  void SetUp() override {
    if (const std::string why = enter_namespace(); !why.empty())
      GTEST_SKIP() << "no network namespace can be made here (" << why << ")";
    if (run({"ip", "link", "set", "lo", "up"}) != 0) GTEST_SKIP() << "the ip tool cannot change links here";
    ASSERT_EQ(InitNotifyhub(), 0);
    notifyhub_up = true;
    char tmpl[] = "/tmp/knetnsXXXXXX";
    dir = mkdtemp(tmpl);
    mkdir((dir + "/dev").c_str(), 0700);
    engine = std::make_unique<kernel_link_test::EngineDouble>(dir + "/dev/SIEVEDRV");
    ASSERT_TRUE(engine->start());
    uint32_t error = 0;
    ASSERT_TRUE(kcall_init_at(dir + "/dev/SIEVEDRV", nullptr, &error)) << error;
    channel_up = true;
    NetifSources sources;
    sources.collect = [this](std::vector<NetInterfaceInfo>& out, NetInterfaceInfoError* error) {
      const bool ok = basekit::CollectNetInterfaceInfo(out, error);
      const bool any = std::any_of(out.begin(), out.end(), [](const auto& i) { return !i.address.empty(); });
      std::lock_guard lock(mutex);
      if (ok) collections.push_back(any);
      return ok;
    };
    table = std::make_unique<RNetworkInterfacesManager>(std::move(sources), false);
    table->set_bindings({[] {}, [](const std::vector<uint32_t>&) {}});
    table->set_message_observer([this](uint16_t id, const std::string&) {
      std::lock_guard lock(mutex);
      if (id == 685) adoptions.push_back(collections.size());
    });
    ASSERT_EQ(table->start(), 0);
  }
  void TearDown() override {
    if (table) table->stop();
    table.reset();
    if (channel_up) kcall_fini();
    if (engine) engine->stop();
    engine.reset();
    if (notifyhub_up) FreeNotifyhub();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::string xml() {
    std::string reply;
    if (!table->handleCommand(nullptr, 1000, "", reply)) return "command failed";
    return CommandStreamIn(reply).readString();
  }
  std::string last_niid() {
    std::string last;
    for (const auto& c : engine->calls())
      if (c.method == "niid_update_wrapper") last = kernel_link_test::to_hex(c.payload);
    return last;
  }
  size_t niid_calls() {
    size_t n = 0;
    for (const auto& c : engine->calls()) n += c.method == "niid_update_wrapper";
    return n;
  }
  // The record the engine must get, built here: the collector lists the newest link (highest index) first.
  std::string expected_niid(std::vector<Link> links) {
    std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) {
      return if_nametoindex(a.name.c_str()) > if_nametoindex(b.name.c_str());
    });
    std::string record = le32(uint32_t(links.size()));
    for (const Link& l : links) {
      record += le32(uint32_t(l.addresses.size()));
      for (uint32_t a : l.addresses) record += le32(a);
      record += le32(uint32_t(l.name.size())) + hex(l.name);
    }
    return record;
  }
  // Runs the ip command and waits until the dump holds the text and the engine has the list; false after 2 s.
  void change_and_expect(const std::vector<std::string>& command, const std::string& dump_text,
                         const std::vector<Link>& links) {
    ASSERT_EQ(run(command), 0) << command[1] << " " << command[2];
    const auto start = std::chrono::steady_clock::now();
    const std::string record = expected_niid(links);
    const bool seen =
        vt_test::waitUntil([&] { return xml().find(dump_text) != std::string::npos && last_niid() == record; }, 2000ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(seen) << "after " << took.count() << " ms\n"
                      << xml() << "engine: " << last_niid() << "\nwanted: " << record;
  }

  bool notifyhub_up = false, channel_up = false;
  std::string dir;
  std::unique_ptr<kernel_link_test::EngineDouble> engine;
  std::unique_ptr<RNetworkInterfacesManager> table;
  std::mutex mutex;
  std::vector<bool> collections;  // per successful collection: did it find an address
  std::vector<size_t> adoptions;  // collections made when a table was adopted
};

// Python's reading of the dump: each name's UTF-8 bytes in hex, one per line.
std::string python_names(const std::string& document, const std::string& dir) {
  const std::string python = vt_test::python();
  if (python.empty()) return "no python";
  const std::string file = dir + "/dump.xml";
  std::ofstream(file, std::ios::binary) << document;
  const std::string command = python +
                              " -c 'import sys, xml.etree.ElementTree as E\n"
                              "for n in E.parse(sys.argv[1]).getroot(): print(n.get(\"name\").encode().hex())' " +
                              file + " 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST_F(NetifTableNamespace, AddressesAndLinksReachModule12AndTheEngineWithinTwoSeconds) {
  // Links without any address are not adopted at once (see the next test), so the first link gets an address.
  ASSERT_EQ(run({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}), 0);
  ASSERT_EQ(run({"ip", "link", "set", "v0", "up"}), 0);
  ASSERT_EQ(run({"ip", "link", "set", "v1", "up"}), 0);
  change_and_expect({"ip", "addr", "add", "10.7.0.1/24", "dev", "v0"},
                    "name=\"v0\" address=\"10.7.0.1\" broadcast=\"10.7.0.255\"", {{"v0", {0x0A070001}}, {"v1", {}}});
  change_and_expect({"ip", "addr", "add", "10.7.0.2/16", "dev", "v1"},
                    "name=\"v1\" address=\"10.7.0.2\" broadcast=\"10.7.255.255\"",
                    {{"v0", {0x0A070001}}, {"v1", {0x0A070002}}});
  change_and_expect({"ip", "addr", "add", "192.168.9.9/32", "dev", "v1"}, "address=\"10.7.0.2, 192.168.9.9\"",
                    {{"v0", {0x0A070001}}, {"v1", {0x0A070002, 0xC0A80909}}});
  change_and_expect({"ip", "addr", "del", "10.7.0.2/16", "dev", "v1"}, "name=\"v1\" address=\"192.168.9.9\"",
                    {{"v0", {0x0A070001}}, {"v1", {0xC0A80909}}});

  // A new pair of links, one with a name that needs escaping.
  ASSERT_EQ(run({"ip", "link", "add", "a\"<b", "type", "veth", "peer", "name", "c0"}), 0);
  ASSERT_EQ(run({"ip", "link", "set", "c0", "up"}), 0);
  change_and_expect({"ip", "link", "set", "a\"<b", "up"}, "name=\"a&quot;&lt;b\" address=\"\"",
                    {{"v0", {0x0A070001}}, {"v1", {0xC0A80909}}, {"a\"<b", {}}, {"c0", {}}});
  std::vector<std::string> names = {"v0", "v1", "a\"<b", "c0"};
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return if_nametoindex(a.c_str()) > if_nametoindex(b.c_str());
  });
  std::string expected;
  for (const std::string& n : names) expected += hex(n) + "\n";
  EXPECT_EQ(python_names(xml(), dir), expected) << xml();

  std::vector<uint32_t> local;
  table->netif_copy_addresses(local);
  EXPECT_EQ(local.size(), 2u);
  std::string name;
  uint32_t index = 0, metric = 0;
  ASSERT_TRUE(table->netif_find_by_address(0xC0A80909, name, index, metric));
  EXPECT_EQ(name, "v1");
  EXPECT_EQ(index, if_nametoindex("v1"));

  // A link that goes away.
  change_and_expect({"ip", "link", "del", "a\"<b"}, "name=\"v0\"", {{"v0", {0x0A070001}}, {"v1", {0xC0A80909}}});
  EXPECT_EQ(xml().find("&lt;"), std::string::npos);
}

TEST_F(NetifTableNamespace, LosingTheLastAddressIsAdoptedAtTheEighthRefresh) {
  ASSERT_EQ(run({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}), 0);
  ASSERT_EQ(run({"ip", "link", "set", "v1", "up"}), 0);
  ASSERT_EQ(run({"ip", "link", "set", "v0", "up"}), 0);
  change_and_expect({"ip", "addr", "add", "10.7.0.1/24", "dev", "v0"}, "address=\"10.7.0.1\"",
                    {{"v0", {0x0A070001}}, {"v1", {}}});
  const size_t loads_before = niid_calls();
  size_t first_empty = 0;
  {
    std::lock_guard lock(mutex);
    first_empty = collections.size();
    adoptions.clear();
  }
  ASSERT_EQ(run({"ip", "addr", "del", "10.7.0.1/24", "dev", "v0"}), 0);

  // While collections without an address are ignored, the table and the local addresses stay as they were.
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return std::count(collections.begin() + long(first_empty), collections.end(), false) >= 3;
      },
      20000ms));
  const auto adopted = [&] {
    std::lock_guard lock(mutex);
    return !adoptions.empty();
  };
  const bool adopted_before = adopted();
  std::vector<uint32_t> local;
  table->netif_copy_addresses(local);
  const std::string dump = xml();
  if (!adopted_before && !adopted()) {
    EXPECT_EQ(local, (std::vector<uint32_t>{0x0A070001}));
    EXPECT_NE(dump.find("10.7.0.1"), std::string::npos) << dump;
    EXPECT_EQ(niid_calls(), loads_before);
  }

  ASSERT_TRUE(vt_test::waitUntil(adopted, 40000ms)) << "never adopted";
  // The adoption's message comes just before its load.
  EXPECT_TRUE(vt_test::waitUntil([&] { return niid_calls() > loads_before; }, 2000ms));
  std::lock_guard lock(mutex);
  // A collection that started before the deletion may still have found the address: count from the first one
  // that found none.
  size_t from = first_empty;
  while (from < collections.size() && collections[from]) ++from;
  ASSERT_EQ(adoptions.size(), 1u);
  EXPECT_EQ(adoptions[0] - from, 8u) << "adopted at collection " << adoptions[0] - from << " without an address";
  for (size_t i = from; i < adoptions[0]; ++i) EXPECT_FALSE(collections[i]) << i;
  EXPECT_EQ(niid_calls(), loads_before + 1);
  EXPECT_EQ(last_niid(), expected_niid({{"v0", {}}, {"v1", {}}}));
  EXPECT_EQ(table->netif_first_address(), 0u);
}

}  // namespace
}  // namespace kernel_link
