// The interface list inside a network namespace made by the test, compared with `ip -j addr`.
#include <basekit/netif.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

namespace {

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// One number field of the first object in `ip -j` output.
long jsonNumber(const std::string& json, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\":([0-9]+)"))) return -1;
  return std::stol(m[1]);
}

std::string dotted(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN];
  in_addr a{networkOrder};
  return inet_ntop(AF_INET, &a, text, sizeof text);
}

class NetifNamespace : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    name = "vt_netif_" + std::to_string(getpid());
    if (std::system(("ip netns add " + name + " 2>/dev/null").c_str()) != 0) {
      name.clear();
      GTEST_SKIP() << "ip netns is not available here";
    }
  }
  void TearDown() override {
    if (!name.empty()) std::system(("ip netns del " + name).c_str());
  }
  int ip(const std::string& args) { return std::system(("ip -n " + name + " " + args).c_str()); }
  // A dummy link; kernels without the dummy driver get an ifb link, which behaves the same here.
  int addDummy(const std::string& link) {
    if (ip("link add " + link + " type dummy 2>/dev/null") == 0) return 0;
    return ip("link add " + link + " type ifb");
  }
  // Runs the listing on a thread that has entered the namespace.
  bool collect(std::vector<NetInterfaceInfo>& out, NetInterfaceInfoError& err) {
    bool ok = false;
    std::thread worker([&] {
      int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        err = {0, -1};
        if (fd >= 0) close(fd);
        return;
      }
      close(fd);
      ok = basekit::CollectNetInterfaceInfo(out, &err);
    });
    worker.join();
    return ok;
  }
  std::string name;
};

TEST_F(NetifNamespace, UpLinksWithAddressesBroadcastsMtuIndexAndMetric) {
  ASSERT_EQ(ip("link set lo up"), 0);
  ASSERT_EQ(addDummy("d0"), 0);
  ASSERT_EQ(addDummy("down1"), 0);
  ASSERT_EQ(addDummy("bare2"), 0);
  ASSERT_EQ(ip("link set d0 mtu 1400 up"), 0);
  ASSERT_EQ(ip("addr add 10.0.0.7/8 dev d0"), 0);
  ASSERT_EQ(ip("addr add 192.168.1.5/24 dev d0 label d0:1"), 0);
  ASSERT_EQ(ip("addr add 172.16.9.9/32 dev d0"), 0);
  ASSERT_EQ(ip("addr add 10.9.9.9/24 dev down1"), 0);
  ASSERT_EQ(ip("link set bare2 up"), 0);
  ASSERT_EQ(ip("route add default dev d0 metric 50"), 0);

  std::vector<NetInterfaceInfo> list;
  NetInterfaceInfoError err{};
  ASSERT_TRUE(collect(list, err)) << "line " << err.line << " error " << err.error;
  ASSERT_EQ(list.size(), 2u) << "lo and the down link are absent";
  EXPECT_EQ(list[0].name, "bare2") << "the last link the kernel lists comes first";
  EXPECT_TRUE(list[0].address.empty());
  EXPECT_TRUE(list[0].broadcast.empty());
  EXPECT_EQ(list[0].metric, 0u);

  const NetInterfaceInfo& d0 = list[1];
  EXPECT_EQ(d0.name, "d0");
  std::string json = capture("ip -n " + name + " -j addr show dev d0");
  EXPECT_EQ(static_cast<long>(d0.mtu), jsonNumber(json, "mtu"));
  EXPECT_EQ(static_cast<long>(d0.ifIndex), jsonNumber(json, "ifindex"));
  EXPECT_EQ(d0.mtu, 1400u);
  EXPECT_EQ(d0.metric, 50u);
  EXPECT_EQ(d0.hwAddress.size(), 17u);
  EXPECT_EQ(d0.description.rfind("d0 (", 0), 0u) << d0.description;
  const struct {
    const char* address;
    const char* broadcast;
  } expected[] = {{"10.0.0.7", "10.255.255.255"}, {"192.168.1.5", "192.168.1.255"}, {"172.16.9.9", "172.16.9.9"}};
  ASSERT_EQ(d0.address.size(), 3u);
  ASSERT_EQ(d0.broadcast.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dotted(d0.address[i]), expected[i].address);
    EXPECT_EQ(dotted(d0.broadcast[i]), expected[i].broadcast);
  }

  ASSERT_EQ(ip("link set dev d0 alias 'Office LAN'"), 0);
  std::vector<NetInterfaceInfo> again(1);
  ASSERT_TRUE(collect(again, err));
  ASSERT_TRUE(collect(again, err));
  ASSERT_EQ(again.size(), 5u) << "records are appended, never replacing";
  EXPECT_EQ(again[2].description.rfind("Office LAN (", 0), 0u) << again[2].description;
}

// An address label is free text that only starts with the device name; it names no interface.
TEST_F(NetifNamespace, LabelledAddressesStayWithTheirDevice) {
  ASSERT_EQ(addDummy("d0"), 0);
  ASSERT_EQ(addDummy("d0x"), 0);
  ASSERT_EQ(ip("link set d0 up"), 0);
  ASSERT_EQ(ip("link set d0x up"), 0);
  ASSERT_EQ(ip("addr add 10.1.1.1/24 dev d0"), 0);
  ASSERT_EQ(ip("addr add 10.2.2.2/24 dev d0 label d0x"), 0);
  ASSERT_EQ(ip("addr add 10.4.4.4/16 dev d0 label d0-alt"), 0);
  ASSERT_EQ(ip("addr add 10.3.3.3/24 dev d0x"), 0);

  std::vector<NetInterfaceInfo> list;
  NetInterfaceInfoError err{};
  ASSERT_TRUE(collect(list, err)) << "line " << err.line << " error " << err.error;
  ASSERT_EQ(list.size(), 2u);
  const NetInterfaceInfo& d0x = list[0];
  const NetInterfaceInfo& d0 = list[1];
  ASSERT_EQ(d0.name, "d0");
  ASSERT_EQ(d0x.name, "d0x");
  ASSERT_EQ(d0.address.size(), 3u);
  ASSERT_EQ(d0.broadcast.size(), 3u);
  EXPECT_EQ(dotted(d0.address[0]), "10.1.1.1");
  EXPECT_EQ(dotted(d0.address[1]), "10.2.2.2");
  EXPECT_EQ(dotted(d0.address[2]), "10.4.4.4");
  EXPECT_EQ(dotted(d0.broadcast[1]), "10.2.2.255");
  EXPECT_EQ(dotted(d0.broadcast[2]), "10.4.255.255");
  ASSERT_EQ(d0x.address.size(), 1u);
  EXPECT_EQ(dotted(d0x.address[0]), "10.3.3.3");
  EXPECT_EQ(dotted(d0x.broadcast[0]), "10.3.3.255");
}

TEST_F(NetifNamespace, OnlyLoopbackGivesNoRecords) {
  ASSERT_EQ(ip("link set lo up"), 0);
  std::vector<NetInterfaceInfo> list;
  NetInterfaceInfoError err{};
  EXPECT_TRUE(collect(list, err));
  EXPECT_TRUE(list.empty());
}

}  // namespace
