// In a network namespace of the test's own: links and addresses changed with `ip` reach the interface table's bridge
// module 12 and the engine double within two seconds, losing the last address is adopted at the eighth refresh, a
// link named a"<b gives a dump Python's parser reads back; and packets the kernel sent, captured, give the dumps and
// summaries of the engine's log messages.
#include <engine_double.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <kernel_link/klog.h>
#include <kernel_link/netif.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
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
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <wire/bytes.h>

#include <wire/hex.h>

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
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string le32(uint32_t v) {
  uint8_t b[4];
  wire::store_le32(b, v);
  return wire::to_hex(b);
}

std::string hex(const std::string& s) { return wire::to_hex(s); }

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
    sources.collect = [this](std::vector<NetInterfaceInfo>& out, NetInterfaceInfoError* collect_error) {
      const bool ok = basekit::CollectNetInterfaceInfo(out, collect_error);
      const bool any = std::any_of(out.begin(), out.end(), [](const auto& i) { return !i.address.empty(); });
      std::lock_guard lock(mutex);
      if (ok) collections.push_back(any);
      return ok;
    };
    sources.observer = [this](uint16_t id, const std::string&) {
      std::lock_guard lock(mutex);
      if (id == 685) adoptions.push_back(collections.size());
    };
    table = std::make_unique<RNetworkInterfacesManager>(std::move(sources), false);
    table->set_bindings({[] {}, [](const std::vector<uint32_t>&) {}});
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
  // Copies: the observer and the collector take the mutex while the table is locked, so no table call may run
  // under it.
  std::vector<bool> seen;
  std::vector<size_t> adopted_at;
  {
    std::lock_guard lock(mutex);
    seen = collections;
    adopted_at = adoptions;
  }
  // A collection that started before the deletion may still have found the address: count from the first one
  // that found none.
  size_t from = first_empty;
  while (from < seen.size() && seen[from]) ++from;
  ASSERT_EQ(adopted_at.size(), 1u);
  EXPECT_EQ(adopted_at[0] - from, 8u) << "adopted at collection " << adopted_at[0] - from << " without an address";
  for (size_t i = from; i < adopted_at[0]; ++i) EXPECT_FALSE(seen[i]) << i;
  EXPECT_EQ(niid_calls(), loads_before + 1);
  EXPECT_EQ(last_niid(), expected_niid({{"v0", {}}, {"v1", {}}}));
  EXPECT_EQ(table->netif_first_address(), 0u);
}

// Packets the kernel sends inside the namespace, captured on the loopback link: their dumps follow the
// formats of the dump (the examples' forms), with every value read from the captured bytes at its fixed place.
__attribute__((format(printf, 1, 2))) std::string fmt(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// The IP header part of a dump: id, ttl, the flags and offset when the field is not 0, the checksum.
std::string ip_part(const std::vector<uint8_t>& p) {
  std::string flags;
  const uint16_t field = wire::load_be16(&p[6]);
  if (field != 0) {
    flags = ", ";
    if (field & 0x4000) flags += "DF,";
    if (field & 0x2000) flags += "MF,";
    flags.pop_back();
    if (field & 0x1FFF) flags += fmt(" off %d", (field & 0x1FFF) * 8);
  }
  return fmt("\t IP[20]{id %d, ttl %d%s, sum %04X}", wire::load_be16(&p[4]), p[8], flags.c_str(),
             wire::load_be16(&p[10]));
}

TEST(KlogCapturedPackets, DumpsOfPacketsTheKernelSent) {
  if (const std::string why = enter_namespace(); !why.empty())
    GTEST_SKIP() << "no network namespace can be made here (" << why << ")";
  // Both ends are this namespace's own addresses, so the packets pass the loopback link, cut to 1500 bytes.
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "mtu", "1500", "up"},
                                             {"ip", "addr", "add", "10.9.0.1/32", "dev", "lo"},
                                             {"ip", "addr", "add", "10.9.0.2/32", "dev", "lo"}})
    if (run(command) != 0) GTEST_SKIP() << "the ip tool cannot change links here";
  const int capture = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  ASSERT_GE(capture, 0) << std::strerror(errno);
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_IP);
  at.sll_ifindex = int(if_nametoindex("lo"));
  ASSERT_EQ(bind(capture, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, "10.9.0.1", &from.sin_addr);
  inet_pton(AF_INET, "10.9.0.2", &to.sin_addr);
  // A SYN from port 40000 to port 80.
  const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  from.sin_port = htons(40000);
  to.sin_port = htons(80);
  ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // An echo request with identifier 4660 and sequence 1.
  const int icmp = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(icmp, 0) << std::strerror(errno);
  from.sin_port = 0;
  ASSERT_EQ(bind(icmp, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  uint8_t echo[8] = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
  uint32_t sum = 0;
  for (int i = 0; i < 8; i += 2) sum += wire::load_be16(echo + i);
  sum = ~((sum & 0xFFFF) + (sum >> 16)) & 0xFFFF;
  echo[2] = uint8_t(sum >> 8), echo[3] = uint8_t(sum);
  to.sin_port = 0;
  ASSERT_EQ(sendto(icmp, echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 8);
  // A UDP datagram of 3000 bytes, fragmented on the 1500-byte link.
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int dont = IP_PMTUDISC_DONT;
  setsockopt(udp, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont);
  from.sin_port = htons(40001);
  to.sin_port = htons(53);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  const std::vector<uint8_t> data(3000, 0x61);
  ASSERT_EQ(sendto(udp, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3000);

  std::vector<uint8_t> syn, request, first, second;
  for (int i = 0; i < 50 && (syn.empty() || request.empty() || first.empty() || second.empty()); ++i) {
    pollfd pfd = {capture, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    std::vector<uint8_t> p(65536);
    const ssize_t n = recv(capture, p.data(), p.size(), 0);
    if (n < 20 || p[0] != 0x45) continue;
    p.resize(size_t(n));
    if (wire::load_be32(&p[12]) != 0x0A090001) continue;
    const uint16_t field = wire::load_be16(&p[6]);
    if (p[9] == 6 && n >= 34 && (p[33] & 0x02)) syn = p;
    if (p[9] == 1 && n >= 28 && p[20] == 8) request = p;
    if (p[9] == 17 && (field & 0x2000) && (field & 0x1FFF) == 0) first = p;
    if (p[9] == 17 && !(field & 0x2000) && (field & 0x1FFF)) second = p;
  }
  close(tcp);
  close(icmp);
  close(udp);
  close(capture);
  ASSERT_FALSE(syn.empty());
  ASSERT_FALSE(request.empty());
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());

  // Linux's SYN options: MSS, SACK permitted, timestamps, a NOP and the window scale.
  const uint32_t tcp_length = (syn[32] >> 4) * 4u;
  ASSERT_EQ(tcp_length, 40u);
  ASSERT_EQ(std::vector<uint8_t>({syn[40], syn[44], syn[46], syn[56], syn[57]}), std::vector<uint8_t>({2, 4, 8, 1, 3}));
  EXPECT_EQ(klog_packet_dump(syn.data(), syn.size(), false),
            fmt("TCP %u 10.9.0.1:40000 => 10.9.0.2:80", wire::load_be16(&syn[2])) + ip_part(syn) +
                fmt(" TCP[40]{SYN, sum %04X, seq %u, ack 0, win %d, mss %u, SACK, scale %u}", wire::load_be16(&syn[36]),
                    wire::load_be32(&syn[24]), wire::load_be16(&syn[34]), wire::load_be16(&syn[42]), syn[59]));
  EXPECT_EQ(klog_packet_dump(syn.data(), syn.size(), true).substr(0, 37), "TCP 60 10.9.0.2:80 <= 10.9.0.1:40000\t");
  EXPECT_EQ(klog_packet_dump(request.data(), request.size(), false),
            "ICMP 28 <8:4660> 10.9.0.1 => 10.9.0.2" + ip_part(request) +
                fmt(" ICMP[8]{type 8, sum %04X, id 4660, seq 1}", wire::load_be16(&request[22])));
  EXPECT_EQ(
      klog_packet_dump(first.data(), first.size(), false),
      fmt("FRAG(UDP)[%u] %u:0+ 10.9.0.1:40001 => 10.9.0.2:53", wire::load_be16(&first[4]), wire::load_be16(&first[2])) +
          ip_part(first) + fmt(" UDP[8]{sum %04X, len 3008}", wire::load_be16(&first[26])));
  EXPECT_EQ(klog_packet_dump(second.data(), second.size(), false),
            fmt("FRAG(UDP)[%u] %u:%u 10.9.0.1 => 10.9.0.2", wire::load_be16(&second[4]), wire::load_be16(&second[2]),
                (wire::load_be16(&second[6]) & 0x1FFF) * 8) +
                ip_part(second));
  // The summaries the engine logs (addresses, the IP header's bytes 2 to 7, the header length with the flag of a
  // transport part, the protocol, then the transport part when present) read as the dump's first line.
  for (const std::vector<uint8_t>* p : {&syn, &request, &first, &second}) {
    const bool transport = (wire::load_be16(&(*p)[6]) & 0x1FFF) == 0;
    std::vector<uint8_t> summary(p->begin() + 12, p->begin() + 20);
    summary.insert(summary.end(), p->begin() + 2, p->begin() + 8);
    summary.insert(summary.end(), {uint8_t(transport ? 0x85 : 0x05), (*p)[9]});
    // TCP and UDP: the ports; ICMP: type, code and the identifier.
    const size_t transport_at = (*p)[9] == 1 ? 24 : 22;
    if (transport) summary.insert(summary.end(), {(*p)[20], (*p)[21], (*p)[transport_at], (*p)[transport_at + 1]});
    ASSERT_EQ(klog_summary_length(summary.data()), summary.size());
    const std::string dump = klog_packet_dump(p->data(), p->size(), false);
    EXPECT_EQ(klog_packet_text(summary.data(), summary.size(), false), dump.substr(0, dump.find('\t')));
  }
}

}  // namespace
}  // namespace kernel_link
