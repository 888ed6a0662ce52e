// SNMP traps: the BER encoder, the gates, and net-snmp's snmptrapd as the receiving manager.
#include "test_support.h"

#include "../src/snmp_ber.h"
#include "../src/snmp_traps.h"

#include <logsink/catalogue.h>
#include <logsink/elog.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <wire/hex.h>

using namespace logsink_test;

namespace {

std::string hex(const std::string& s) { return wire::to_hex(s); }

// A UDP socket on loopback playing the manager; counts what arrives.
class Manager {
public:
  explicit Manager(uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Manager() { close(fd_); }
  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }
  // The datagrams that arrive within `ms`.
  std::vector<std::string> receive(int ms = 300) {
    std::vector<std::string> got;
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, ms) == 1) {
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
      ms = 50;
    }
    return got;
  }

private:
  int fd_;
  uint16_t port_ = 0;
  bool bound_ = false;
};

constexpr uint32_t kLoopback = 0x7F000001;

uint32_t flagsOf(uint32_t id) {
  const elog::catalogue_entry_t* e = elog::catalogue_lookup_unlocked(id);
  return e ? e->flags : 0;
}

void send(uint32_t id, const std::string& text = "TAG\ttext") {
  elog::snmp::send_for_message(flagsOf(id), 1700000000, "ctx", text.data(), text.size());
}

class SnmpTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto& log = ZOZIDUV::server.LOG;
    log.SNMP_ON.set(true);
    log.SNMP_VERBOSE.set(true);
    log.SNMP_VERBOSE_KERNEL.set(false);
    log.SNMP_COMMUNITY.set("tarvik");
  }
  void TearDown() override { elog::ClearSnmpParams(); }
  static bool params(uint16_t port, std::vector<log_msg_id> ids) {
    LPCFG::netpeer_t local;
    local.ip = kLoopback;
    LPCFG::netpeer_t manager;
    manager.ip = kLoopback;
    manager.port = port;
    return elog::SetSnmpParams(local, {manager}, ids);
  }
};

}  // namespace

TEST(SnmpBer, IntegersOidsAndLengths) {
  struct Row {
    int64_t v;
    const char* hex;
  } ints[] = {{0, "00"}, {127, "7f"}, {128, "0080"}, {256, "0100"}, {-1, "ff"}, {-128, "80"}, {-129, "ff7f"}};
  for (auto& r : ints) EXPECT_EQ(hex(elog::snmp::encode_integer(r.v)), r.hex) << r.v;
  EXPECT_EQ(hex(elog::snmp::encode_unsigned(0)), "00");
  EXPECT_EQ(hex(elog::snmp::encode_unsigned(0x80)), "0080");
  std::string oid;
  ASSERT_TRUE(elog::snmp::encode_oid({1, 3, 6, 1, 4, 1, 47731, 0, 57}, oid));
  EXPECT_EQ(hex(oid), "2b0601040182f4730039");
  EXPECT_FALSE(elog::snmp::encode_oid({1, 40}, oid));
  std::string tlv;
  elog::snmp::append_tlv(tlv, 0x04, std::string(300, 'x'));
  EXPECT_EQ(hex(tlv.substr(0, 4)), "0482012c");
  // The whole message for a short text, byte for byte, as X.690 and RFC 3416 lay it out.
  EXPECT_EQ(hex(elog::snmp::encode_trap("public", 73, "hi")),
            "305502010104067075626c6963a748020101020100020100303d300d06082b060102010103004301003018060a2b06010603"
            "0101040100060a2b0601040182f47300493012060c2b0601040182f4730108011204026869");
}

TEST_F(SnmpTest, GatesAndIdLists) {
  Manager m;
  ASSERT_TRUE(m.bound());
  // An explicit list: only listed ids, verbose ones whatever the verbose settings say.
  ASSERT_TRUE(params(m.port(), {425, 65535}));
  ZOZIDUV::server.LOG.SNMP_VERBOSE.set(false);
  send(425);
  send(89);
  EXPECT_EQ(m.receive().size(), 1u);
  // Every message (0 ends the list, 89 is never stored).
  ASSERT_TRUE(params(m.port(), {0, 89}));
  ZOZIDUV::server.LOG.SNMP_VERBOSE.set(true);
  send(24);
  send(13);
  EXPECT_EQ(m.receive().size(), 2u);
  // Verbose messages: kernel categories follow SNMP_VERBOSE_KERNEL, the rest SNMP_VERBOSE.
  uint32_t kernelVerbose = 0, ikeVerbose = 0;
  for (uint32_t id = 0; id < elog::kCatalogueSize; ++id) {
    const uint32_t f = flagsOf(id);
    if (elog::flags_class(f) != elog::CLASS_VERBOSE) continue;
    if (!kernelVerbose && elog::flags_category(f) == elog::CATEGORY_FILTER) kernelVerbose = id;
    if (!ikeVerbose && elog::flags_category(f) == elog::CATEGORY_IKE) ikeVerbose = id;
  }
  ASSERT_TRUE(kernelVerbose && ikeVerbose);
  struct Row {
    bool verbose, kernel;
    size_t kernelSent, ikeSent;
  } rows[] = {{true, false, 0, 1}, {false, true, 1, 0}, {false, false, 0, 0}, {true, true, 1, 1}};
  for (auto& r : rows) {
    ZOZIDUV::server.LOG.SNMP_VERBOSE.set(r.verbose);
    ZOZIDUV::server.LOG.SNMP_VERBOSE_KERNEL.set(r.kernel);
    send(kernelVerbose);
    EXPECT_EQ(m.receive(150).size(), r.kernelSent);
    send(ikeVerbose);
    EXPECT_EQ(m.receive(150).size(), r.ikeSent);
  }
  // SNMP_ON off: nothing, whatever the policy lists.
  ZOZIDUV::server.LOG.SNMP_ON.set(false);
  send(24);
  EXPECT_TRUE(m.receive().empty());
  ZOZIDUV::server.LOG.SNMP_ON.set(true);
  // An empty community switches traps off as well.
  ZOZIDUV::server.LOG.SNMP_COMMUNITY.set("");
  send(24);
  EXPECT_TRUE(m.receive().empty());
  ZOZIDUV::server.LOG.SNMP_COMMUNITY.set("tarvik");
  // Only 65535 listed: a session, but nothing sent. No managers: true and nothing sent.
  ASSERT_TRUE(params(m.port(), {65535}));
  send(24);
  EXPECT_TRUE(m.receive().empty());
  LPCFG::netpeer_t local;
  EXPECT_TRUE(elog::SetSnmpParams(local, {}, {0}));
  send(24);
  EXPECT_TRUE(m.receive().empty());
  // A manager port of 0 means 162.
  Manager standard(162);
  if (standard.bound()) {
    ASSERT_TRUE(params(0, {0}));
    send(24);
    EXPECT_EQ(standard.receive().size(), 1u);
  }
  // A local address the host does not hold (TEST-NET-1) still sends the traps, from the routed source.
  LPCFG::netpeer_t absent;
  absent.ip = 0xC0000201;
  LPCFG::netpeer_t manager;
  manager.ip = kLoopback;
  manager.port = m.port();
  ASSERT_TRUE(elog::SetSnmpParams(absent, {manager}, {0}));
  send(24);
  EXPECT_EQ(m.receive().size(), 1u);
}

TEST_F(SnmpTest, SnmptrapdLogsTheTrap) {
  if (access("/usr/sbin/snmptrapd", X_OK) != 0) GTEST_SKIP() << "snmptrapd is not installed";
  const uint16_t port = freePort(SOCK_DGRAM);
  char dir[] = "/tmp/logsink_snmp_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string conf = std::string(dir) + "/t.conf", out = std::string(dir) + "/out.txt";
  std::ofstream(conf) << "authCommunity log configured-community\n";
  ZOZIDUV::server.LOG.SNMP_COMMUNITY.set("configured-community");
  const pid_t trapd = spawn({"/usr/sbin/snmptrapd", "-f", "-Lo", "-On", "-C", "-c", conf, "-M", "/dev/null", "-p",
                             std::string(dir) + "/pid", "udp:127.0.0.1:" + std::to_string(port)},
                            out);
  ASSERT_TRUE(waitFor([&] { return readFile(out).find("NET-SNMP version") != std::string::npos; }, 10000))
      << readFile(out);
  ASSERT_TRUE(params(port, {425, 24}));
  const std::string text = "LPSADB\tIPsec SA deleted";
  elog::snmp::send_for_message(flagsOf(425), 1700000000, "SA-7", text.data(), text.size());
  EXPECT_TRUE(waitFor([&] { return readFile(out).find("47731.0.57") != std::string::npos; }, 5000));
  // A trap with another community is not logged; SNMP_ON off sends nothing.
  ZOZIDUV::server.LOG.SNMP_COMMUNITY.set("wrong");
  elog::snmp::send_for_message(flagsOf(24), 1700000000, "", "SYSTEM\twrong community", 22);
  ZOZIDUV::server.LOG.SNMP_COMMUNITY.set("configured-community");
  ZOZIDUV::server.LOG.SNMP_ON.set(false);
  elog::snmp::send_for_message(flagsOf(24), 1700000000, "", "SYSTEM\tswitched off", 19);
  ZOZIDUV::server.LOG.SNMP_ON.set(true);
  elog::snmp::send_for_message(flagsOf(24), 1700000000, "", "SYSTEM\tlast one", 15);
  EXPECT_TRUE(waitFor([&] { return readFile(out).find("last one") != std::string::npos; }, 5000));
  stop(trapd);
  const std::string log = readFile(out);
  EXPECT_NE(log.find(".1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.4.1.47731.0.57"), std::string::npos) << log;
  EXPECT_NE(log.find(".1.3.6.1.2.1.1.3.0 = Timeticks: (0)"), std::string::npos) << log;
  EXPECT_NE(log.find(".1.3.6.1.4.1.47731.1.8.1.18 = STRING: \""), std::string::npos) << log;
  EXPECT_NE(log.find("\tSA-7\t\tNOTICE\tLPSADB\tIPsec SA deleted"), std::string::npos) << log;
  EXPECT_NE(log.find(".1.3.6.1.4.1.47731.0.73"), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong community"), std::string::npos) << log;
  EXPECT_EQ(log.find("switched off"), std::string::npos) << log;
  unlink(conf.c_str());
  unlink(out.c_str());
  unlink((std::string(dir) + "/pid").c_str());
  rmdir(dir);
}
