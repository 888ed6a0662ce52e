// loopback and loopback_in on TCP connections through the dispatcher and the in-memory port: the client's packets
// come back into the host addressed to the service, the service's answers reach the client as if from the server,
// the filter call fw_loopback_get_orig_info names the server, incoming connections reach the service and its
// answers leave from the addressed port; packets the classes cannot handle are dropped; bad options refuse the
// filter.
#include <gtest/gtest.h>
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <kernel/packet_port.h>
#include <wire/bytes.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cksum.h"
#include "filter/filt_db.h"
#include "filter/timer_wheel.h"
#include "fwproc/fwproc.h"
#include "tests/fw_msgs.h"
#include "tests/fw_port_rig.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

using sm::test::fw_msgs_hold;
using sm::test::take_fw_msgs;

uint32_t addr(const char* text) { return ntohl(inet_addr(text)); }

constexpr uint8_t kSyn = 0x02, kAck = 0x10;

// A TCP segment with valid IPv4 and TCP checksums and a few payload bytes.
Bytes tcp(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags) {
  Bytes p(40, 0);
  p[0] = 0x45;
  p[8] = 64;
  p[9] = 6;
  wire::store_be32(p.data() + 12, addr(src));
  wire::store_be32(p.data() + 16, addr(dst));
  wire::store_be16(p.data() + 20, sport);
  wire::store_be16(p.data() + 22, dport);
  wire::store_be32(p.data() + 24, 1000);
  p[32] = 0x50;
  p[33] = flags;
  wire::store_be16(p.data() + 34, 0xFFFF);
  p.insert(p.end(), {'d', 'a', 't', 'a'});
  wire::store_be16(p.data() + 2, uint16_t(p.size()));
  wire::store_be16(p.data() + 10, sm::inet_cksum(p.data(), 20));
  const uint16_t c = sm::transport_cksum(p.data(), 20, uint32_t(p.size() - 20));
  std::memcpy(p.data() + 36, &c, 2);
  return p;
}

Bytes udp(const char* src, const char* dst) {
  Bytes p = tcp(src, 1000, dst, 53, 0);
  p[9] = 17;
  p[10] = p[11] = 0;
  wire::store_be16(p.data() + 10, sm::inet_cksum(p.data(), 20));
  return p;
}

// Source, destination and whether both checksums hold.
struct Seen {
  std::string src;
  std::string dst;
  bool sums_ok;
  bool operator==(const Seen&) const = default;
};

std::string endpoint(const Bytes& p, size_t at) {
  char b[32];
  std::snprintf(b, sizeof(b), "%u.%u.%u.%u:%u", p[at], p[at + 1], p[at + 2], p[at + 3],
                unsigned(wire::load_be16(p.data() + 20 + (at == 12 ? 0 : 2))));
  return b;
}

Seen seen(Bytes p) {
  bool ok = sm::inet_cksum(p.data(), 20) == 0;
  uint16_t stored;
  std::memcpy(&stored, p.data() + 36, 2);
  p[36] = p[37] = 0;
  ok = ok && sm::transport_cksum(p.data(), 20, uint32_t(p.size() - 20)) == stored;
  return {endpoint(p, 12), endpoint(p, 16), ok};
}

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.src << " -> " << s.dst << (s.sums_ok ? "" : " (bad checksum)");
}

class FwLoopback : public ::testing::Test {
protected:
  // Dynamic filters expire on the timer wheel.
  static void SetUpTestSuite() { ASSERT_EQ(sm::vpn_timers_table_init(sm::test::engine().filter.timers), 0); }
  static void TearDownTestSuite() { sm::vpn_timers_table_fini(sm::test::engine().filter.timers); }
  void SetUp() override {
    ASSERT_TRUE(rig_.ok()) << rig_.error();
    sm::FilterState& fs = sm::test::engine().filter;
    fs.loopback_orig = sm::loopback_orig_info;
    sm::fwrap_set_tap(fs, sm::test::fw_msgs_tap, nullptr);
    take_fw_msgs();
  }
  void TearDown() override {
    sm::FilterState& fs = sm::test::engine().filter;
    sm::fwrap_set_tap(fs, nullptr, nullptr);
    fs.loopback_orig = nullptr;
  }

  // One packet through the dispatcher (an outgoing one as the queue gives it: no offload flags); waits until
  // `expect` more packets were delivered or sent, and returns them (delivered first).
  std::vector<Bytes> pass(bool inbound, const Bytes& p, size_t expect = 1) {
    const size_t up = port_.delivered().size(), out = port_.sent().size();
    sm::pkt_seg* s = nullptr;
    uint8_t* ip = sm::pkt_alloc(&s, 64, 0, uint32_t(p.size()), 64);
    EXPECT_NE(ip, nullptr);
    if (!ip) return {};
    std::memcpy(ip, p.data(), p.size());
    sm::pkt_desc* d = sm::pkt_desc_alloc(s, inbound ? sm::kPktReceived | sm::kPktIpCksum : 0);
    d->ifindex = 2;
    sm::disp_packet(sm::wrk_context(sm::test::engine().workers, 0), d);
    // A packet looped back into the host is taken by a worker.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (port_.delivered().size() + port_.sent().size() < up + out + expect &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (expect == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<Bytes> got;
    const auto delivered = port_.delivered();
    const auto sent = port_.sent();
    for (size_t i = up; i < delivered.size(); ++i) got.push_back(delivered[i]);
    for (size_t i = out; i < sent.size(); ++i) got.push_back(sent[i]);
    sent_ += sent.size() - out;
    return got;
  }

  // The filter call as the daemon makes it: the key {remote address, port word, local address, port word}.
  bool orig_info(const char* remote, uint16_t rport, const char* local, uint16_t lport, uint32_t out[4],
                 uint64_t* reference, uint64_t* handle) {
    uint8_t buf[12 + 40] = {};
    kdev::put_u32(buf + 4, 16);
    kdev::put_u32(buf + 8, 24);
    kdev::put_u32(buf + 12, addr(remote));
    kdev::put_u32(buf + 16, 6u << 24 | rport);
    kdev::put_u32(buf + 20, addr(local));
    kdev::put_u32(buf + 24, 6u << 24 | lport);
    if (!sm::fw_loopback_get_orig_info(&sm::test::engine().filter, nullptr, buf, 0, sizeof(buf))) return false;
    EXPECT_EQ(kdev::get_u32(buf), 32u);
    for (int i = 0; i < 4; ++i) out[i] = kdev::get_u32(buf + 4 + 4 * i);
    *reference = kdev::get_u64(buf + 20);
    *handle = kdev::get_u64(buf + 28);
    return true;
  }

  kapi::MemoryPacketPort port_;
  sm::test::FwPortRig rig_{port_};
  size_t sent_ = 0;
};

TEST_F(FwLoopback, OutgoingConnectionComesBackToTheService) {
  ASSERT_TRUE(rig_.push_filter(41, sm::kFiltPass, {"loopback<port=8080>"}, 3));
  // The client's SYN to the server comes back in, addressed to the service, from the server's address.
  std::vector<Bytes> got = pass(false, tcp("10.0.0.1", 50000, "93.1.1.1", 80, kSyn));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(seen(got[0]), (Seen{"93.1.1.1:50000", "10.0.0.1:8080", true}));
  EXPECT_TRUE(fw_msgs_hold(take_fw_msgs(), "orig replaced to loop: 10.0.0.1:8080 <- 93.1.1.1:50000"));

  // The service asks for the destination the client addressed.
  uint32_t w[4];
  uint64_t reference = 0, handle = 0;
  ASSERT_TRUE(orig_info("93.1.1.1", 50000, "10.0.0.1", 8080, w, &reference, &handle));
  EXPECT_EQ(w[0], addr("93.1.1.1"));
  EXPECT_EQ(w[1], 80u);
  EXPECT_EQ(w[2], addr("10.0.0.1"));
  EXPECT_EQ(w[3], 6u << 24 | 8080);
  EXPECT_EQ(reference, 41u);
  EXPECT_NE(handle, 0u);
  // Another connection is unknown.
  EXPECT_FALSE(orig_info("93.1.1.1", 50001, "10.0.0.1", 8080, w, &reference, &handle));

  // The service's answer reaches the client from the server's endpoint.
  got = pass(false, tcp("10.0.0.1", 8080, "93.1.1.1", 50000, kSyn | kAck));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(seen(got[0]), (Seen{"93.1.1.1:80", "10.0.0.1:50000", true}));
  EXPECT_TRUE(fw_msgs_hold(take_fw_msgs(), "loop replaced to orig: 10.0.0.1:50000 <- 93.1.1.1:80"));
  // The client's next segments follow the first one.
  got = pass(false, tcp("10.0.0.1", 50000, "93.1.1.1", 80, kAck));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(seen(got[0]), (Seen{"93.1.1.1:50000", "10.0.0.1:8080", true}));
  got = pass(false, tcp("10.0.0.1", 8080, "93.1.1.1", 50000, kAck));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(seen(got[0]), (Seen{"93.1.1.1:80", "10.0.0.1:50000", true}));
  // Nothing left the host.
  EXPECT_EQ(sent_, 0u);
}

TEST_F(FwLoopback, ServiceAndSourceAddressesGiven) {
  ASSERT_TRUE(rig_.push_filter(42, sm::kFiltPass, {"loopback<port=3128 addr=10.0.0.7 fake_addr=10.9.9.9 pid=77>"}));
  std::vector<Bytes> got = pass(false, tcp("10.0.0.1", 40000, "198.51.100.9", 80, kSyn));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(seen(got[0]), (Seen{"10.9.9.9:40000", "10.0.0.7:3128", true}));
  uint32_t w[4];
  uint64_t reference = 0, handle = 0;
  ASSERT_TRUE(orig_info("10.9.9.9", 40000, "10.0.0.7", 3128, w, &reference, &handle));
  EXPECT_EQ(w[0], addr("198.51.100.9"));
  EXPECT_EQ(w[1], 80u);
  got = pass(false, tcp("10.0.0.7", 3128, "10.9.9.9", 40000, kSyn | kAck));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(seen(got[0]), (Seen{"198.51.100.9:80", "10.0.0.1:40000", true}));
}

TEST_F(FwLoopback, PacketsTheClassesCannotHandleAreDropped) {
  struct Case {
    const char* proc;
    bool inbound;
    Bytes packet;
    const char* message;
  } const cases[] = {
      {"loopback<port=8080>", false, udp("10.0.0.1", "93.1.1.1"), "unsupported IP-protocol: 17, expecting TCP packet"},
      {"loopback<port=8080>", true, tcp("93.1.1.1", 80, "10.0.0.1", 50000, kAck),
       "no dynamic binding found for incoming packet"},
      {"loopback_in<port=3128>", true, udp("93.1.1.1", "10.0.0.1"),
       "unsupported IP-protocol: 17, expecting TCP packet"},
      {"loopback_in<port=3128>", false, tcp("10.0.0.1", 80, "93.1.1.1", 50000, kAck),
       "no dynamic binding found for output packet"},
  };
  uint32_t handle = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    ASSERT_TRUE(rig_.push_filter(++handle, sm::kFiltPass, {c.proc}, 3));
    take_fw_msgs();
    EXPECT_TRUE(pass(c.inbound, c.packet, 0).empty());
    EXPECT_TRUE(fw_msgs_hold(take_fw_msgs(), c.message)) << c.message;
    sm::sfilt_kill_by_handle(sm::test::engine().filter, handle);
  }
}

TEST_F(FwLoopback, IncomingConnectionReachesTheService) {
  ASSERT_TRUE(rig_.push_filter(61, sm::kFiltPass, {"loopback_in<addr=10.0.0.1 port=3128>"}, 3));
  std::vector<Bytes> got = pass(true, tcp("93.1.1.1", 40000, "10.0.0.1", 80, kSyn));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(seen(got[0]), (Seen{"93.1.1.1:40000", "10.0.0.1:3128", true}));
  EXPECT_TRUE(fw_msgs_hold(take_fw_msgs(), "orig packet: 10.0.0.1:80 <- 93.1.1.1:40000"));
  // The service's answer leaves from the port the client addressed.
  got = pass(false, tcp("10.0.0.1", 3128, "93.1.1.1", 40000, kSyn | kAck));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(seen(got[0]), (Seen{"10.0.0.1:80", "93.1.1.1:40000", true}));
  EXPECT_TRUE(fw_msgs_hold(take_fw_msgs(), "loop packet: 10.0.0.1:3128 -> 93.1.1.1:40000"));
  got = pass(true, tcp("93.1.1.1", 40000, "10.0.0.1", 80, kAck));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(seen(got[0]), (Seen{"93.1.1.1:40000", "10.0.0.1:3128", true}));
  // loopback_in is no loopback: the filter call knows nothing of it.
  uint32_t w[4];
  uint64_t reference = 0, handle = 0;
  EXPECT_FALSE(orig_info("93.1.1.1", 40000, "10.0.0.1", 3128, w, &reference, &handle));
}

TEST_F(FwLoopback, BadOptionsRefuseTheFilter) {
  struct Case {
    const char* proc;
    const char* message;
  } const cases[] = {
      {"loopback<pid=abc port=1>",
       "bad params (failed to parse 'pid' value): \"pid=abc port=1\", correct format:\nport=1..65535\naddr=<ip>\n"
       "fake_addr=<ip>\npid=<pid>\n"},
      {"loopback<addr=10.0.0.1>", "bad params (port value not specified)"},
      {"loopback<port=0>", "bad params (port value out of range: 1..65535)"},
      {"loopback<port=x>", "bad params (failed to parse port value)"},
      {"loopback<port=80 addr=10.0.0>", "bad params (failed to parse 'addr' value)"},
      {"loopback<port=80 fake_addr=z>", "bad params (failed to parse 'fake_addr' value)"},
      {"loopback_in<port=99999>",
       "bad params (failed to parse port value): \"port=99999\", correct format:\n"
       "port=1..65535\naddr=<ip>\n"},
      {"loopback_in<addr=1.2.3.4>", "bad params (port value not specified)"},
  };
  uint32_t handle = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    take_fw_msgs();
    EXPECT_FALSE(rig_.push_filter(++handle, sm::kFiltPass, {c.proc}));
    EXPECT_TRUE(fw_msgs_hold(take_fw_msgs(), c.message)) << c.message;
  }
}

}  // namespace
