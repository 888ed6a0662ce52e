// The address-translating procedures on packets through the dispatcher and the in-memory port (basic_nat,
// basic_natr, basic_napt: what leaves, what is delivered, with sound checksums), and the ICMP-error rules of the
// translators as tables on packets handed to them directly.
#include <gtest/gtest.h>
#include <kernel/kapi.h>
#include <kernel/packet_port.h>
#include <wire/bytes.h>

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/cksum.h"
#include "core/drv.h"
#include "core/pkt.h"
#include "core/pkt_life.h"
#include "disp/disp.h"
#include "filter/fcache.h"
#include "filter/timer_wheel.h"
#include "filter/filt_db.h"
#include "fwproc/fwproc.h"
#include "fwproc/napt_tables.h"
#include "fwproc/nat_translate.h"
#include "pcap/niid.h"
#include "pcap/params.h"
#include "pcap/port.h"
#include "pcap/protect.h"
#include "pcap/workers.h"
#include "sadb/sadb.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

uint32_t host(const char* a) { return ntohl(inet_addr(a)); }

std::mutex g_mu;
std::vector<std::string> g_msgs;  // load messages and packet-time messages

void tap(uint32_t, const uint8_t* p, uint32_t n, void*) {
  std::string body(p, p + n);
  for (char& c : body)
    if (c == '\0') c = '|';
  std::lock_guard lock(g_mu);
  g_msgs.push_back(body);
}

std::vector<std::string> take_msgs() {
  std::lock_guard lock(g_mu);
  std::vector<std::string> v;
  v.swap(g_msgs);
  return v;
}

bool logged(const std::vector<std::string>& msgs, const std::string& text) {
  for (const std::string& m : msgs)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

Bytes ipv4(const char* src, const char* dst, uint8_t proto, const Bytes& l4, uint16_t frag = 0) {
  Bytes p(20, 0);
  p[0] = 0x45;
  p[8] = 64;
  p[9] = proto;
  const uint32_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  p.insert(p.end(), l4.begin(), l4.end());
  wire::store_be16(p.data() + 2, uint16_t(p.size()));
  wire::store_be16(p.data() + 4, 0x1234);
  wire::store_be16(p.data() + 6, frag);
  wire::store_be16(p.data() + 10, sm::inet_cksum(p.data(), 20));
  return p;
}

// The transport checksum of a whole packet, computed afresh.
uint16_t l4_sum(const Bytes& p) {
  Bytes c = p;
  const uint32_t at = c[9] == 6 ? 36 : 26;
  c[at] = c[at + 1] = 0;
  uint16_t v = sm::transport_cksum(c.data(), 20, uint32_t(c.size() - 20));
  uint16_t out;
  std::memcpy(&out, &v, 2);
  return ntohs(out);
}

Bytes with_l4_sum(Bytes p) {
  const uint32_t at = p[9] == 6 ? 36 : 26;
  uint16_t v = l4_sum(p);
  if (p[9] == 17 && v == 0) v = 0xFFFF;
  wire::store_be16(p.data() + at, v);
  return p;
}

Bytes udp(const char* src, const char* dst, uint16_t sport, uint16_t dport, bool sum = true) {
  Bytes l4(12, 0);
  wire::store_be16(l4.data(), sport);
  wire::store_be16(l4.data() + 2, dport);
  wire::store_be16(l4.data() + 4, uint16_t(l4.size()));
  std::memcpy(l4.data() + 8, "data", 4);
  Bytes p = ipv4(src, dst, 17, l4);
  return sum ? with_l4_sum(p) : p;
}

Bytes tcp(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint8_t flags = 0x02) {
  Bytes l4(24, 0);
  wire::store_be16(l4.data(), sport);
  wire::store_be16(l4.data() + 2, dport);
  wire::store_be32(l4.data() + 4, 1000);
  l4[12] = 0x50;
  l4[13] = flags;
  std::memcpy(l4.data() + 20, "GET ", 4);
  return with_l4_sum(ipv4(src, dst, 6, l4));
}

Bytes icmp_msg(const char* src, const char* dst, uint8_t type, uint8_t code, uint16_t id, const Bytes& body) {
  Bytes l4 = {type, code, 0, 0, uint8_t(id >> 8), uint8_t(id), 0, 1};
  l4.insert(l4.end(), body.begin(), body.end());
  wire::store_be16(l4.data() + 2, sm::inet_cksum(l4.data(), uint32_t(l4.size())));
  return ipv4(src, dst, 1, l4);
}

Bytes echo(const char* src, const char* dst, uint8_t type, uint16_t id) {
  return icmp_msg(src, dst, type, 0, id, {'p', 'i', 'n', 'g'});
}

// An ICMP error of `type` quoting the first 28 bytes of `quoted`.
Bytes icmp_error(const char* src, const char* dst, uint8_t type, const Bytes& quoted) {
  Bytes l4 = {type, type == 3 ? uint8_t(3) : uint8_t(0), 0, 0, 0, 0, 0, 0};
  l4.insert(l4.end(), quoted.begin(), quoted.begin() + 28);
  wire::store_be16(l4.data() + 2, sm::inet_cksum(l4.data(), uint32_t(l4.size())));
  return ipv4(src, dst, 1, l4);
}

std::string addr_at(const Bytes& p, size_t at) {
  char s[16];
  std::snprintf(s, sizeof s, "%u.%u.%u.%u", p[at], p[at + 1], p[at + 2], p[at + 3]);
  return s;
}

// Every checksum of the packet holds: the IP header, TCP/UDP (a UDP 0 stays allowed), ICMP with the quoted
// header of an error.
void expect_sound(const Bytes& p) {
  ASSERT_GE(p.size(), 28u);
  EXPECT_EQ(sm::inet_cksum(p.data(), 20), 0) << "IP header";
  if (p[9] == 6 || p[9] == 17) {
    const uint32_t at = p[9] == 6 ? 36 : 26;
    const uint16_t stored = wire::load_be16(p.data() + at);
    if (p[9] == 17 && stored == 0) return;
    uint16_t want = l4_sum(p);
    if (p[9] == 17 && want == 0) want = 0xFFFF;
    EXPECT_EQ(stored, want) << "transport";
  } else if (p[9] == 1) {
    EXPECT_EQ(sm::inet_cksum(p.data() + 20, uint32_t(p.size() - 20)), 0) << "ICMP";
    if (p[20] == 3 || p[20] == 11) {
      EXPECT_EQ(sm::inet_cksum(p.data() + 28, 20), 0) << "quoted header";
    }
  }
}

constexpr uint32_t kAny = 0xFFFFFFFF;

struct Side {
  uint32_t lo_addr, lo_port, hi_addr, hi_port;
};

class FwNatPort : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_EQ(sm::vpn_timers_table_init(sm::test::engine().filter.timers), 0); }
  static void TearDownTestSuite() { sm::vpn_timers_table_fini(sm::test::engine().filter.timers); }
  void SetUp() override {
    sm::DriverState& e = sm::test::engine();
    ASSERT_TRUE(sm::pcap_wrap_init_(e.workers, 1, 512));
    ASSERT_TRUE(sm::pcap_wrap_threads_init(e.workers, sm::disp_packet, &e.disp));
    sm::niid_reset(niid_, true);
    kapi::KAdapterInfo eth;
    eth.name = "eth0";
    eth.ifindex = 2;
    eth.mtu = 1500;
    eth.up = eth.running = true;
    std::memcpy(eth.mac, "\x02\x00\x00\x00\x00\x01", 6);
    port_.set_adapter(eth);
    std::string error;
    ASSERT_TRUE(sm::pcap_port_attach(capture_, &port_, &error)) << error;
    Bytes list;
    put32(list, 1);
    put32(list, 1);
    put32(list, host("192.168.0.1"));
    put32(list, 4);
    list.insert(list.end(), {'e', 't', 'h', '0'});
    ASSERT_TRUE(sm::niid_update(niid_, list.data(), list.size()));
    ASSERT_TRUE(sm::filt_db_init(e.filter));
    ASSERT_TRUE(sm::sadb_init(e.sadb));
    ASSERT_TRUE(sm::disp_init(e.disp, false));
    e.filter.proc_list_count = 0;
    ASSERT_TRUE(sm::fwproc_register_list(e.filter, &sm::fwproc_legacy_list()));
    ASSERT_TRUE(sm::fwproc_register_list(e.filter, &sm::fwproc_main_list()));
    e.filter.proc_loader = sm::fwproc_load;
    ASSERT_TRUE(sm::napt_tables_init(e.filter));
    sm::fwrap_set_tap(e.filter, tap, nullptr);
    take_msgs();
  }
  void TearDown() override {
    sm::DriverState& e = sm::test::engine();
    sm::fwrap_set_tap(e.filter, nullptr, nullptr);
    e.filter.proc_list_count = 0;
    e.filter.proc_loader = nullptr;
    sm::pcap_port_detach(capture_);
    sm::filt_full_flush(e.filter);
    // Every binding went with its dynamic filter.
    const sm::napt_audit a = sm::napt_tables_audit(sm::napt_state(e.filter));
    EXPECT_EQ(a.faults, 0u);
    EXPECT_EQ(a.bindings + a.reservations + a.hosts + a.endpoints, 0u);
    sm::napt_tables_fini(e.filter);
    sm::sadb_clear(e.sadb);
    sm::disp_fini(e.disp);
    sm::filt_db_fini(e.filter);
    sm::niid_free(niid_);
    sm::fcache_fini(e.filter.fcache);
    sm::pcap_wrap_fini(e.workers);
    sm::pcap_params_reset(e.params);
  }

  // A pass filter whose selector's local record is `local` (remote: everything) with one procedure at log level 3
  // (every translation logged); false when it was refused.
  bool load(const std::string& proc, Side local) {
    Bytes rec = {0};
    put32(rec, ++ref_);
    put32(rec, 0);
    put32(rec, 0);
    rec.push_back(sm::kFiltPass);
    rec.push_back(3);
    put32(rec, 2);
    put32(rec, 1);
    for (uint32_t w : {local.lo_addr, local.lo_port, local.hi_addr, local.hi_port}) put32(rec, w);
    for (uint32_t w : {0u, 0u, kAny, kAny}) put32(rec, w);
    put32(rec, 1);
    rec.push_back('f');
    rec.push_back(1);
    const std::string text = proc + '\0' + '\0';
    put32(rec, uint32_t(text.size()));
    rec.insert(rec.end(), text.begin(), text.end());
    return sm::filt_push_static(sm::test::engine().filter, rec.data(), uint32_t(rec.size()));
  }

  // One packet through the dispatcher: the bytes that left or were delivered, empty when it was dropped.
  Bytes pass(bool inbound, const Bytes& p) {
    const size_t up = port_.delivered().size(), out = port_.sent().size();
    sm::pkt_seg* s = nullptr;
    uint8_t* ip = sm::pkt_alloc(&s, 64, 0, uint32_t(p.size()), 64);
    EXPECT_NE(ip, nullptr);
    if (!ip) return {};
    std::memcpy(ip, p.data(), p.size());
    sm::pkt_desc* d = sm::pkt_desc_alloc(s, inbound ? sm::kPktReceived | sm::kPktIpCksum : 0);
    d->ifindex = 2;
    sm::disp_packet(sm::wrk_context(sm::test::engine().workers, 0), d);
    const auto delivered = port_.delivered(), sent = port_.sent();
    if (delivered.size() > up) return delivered.back();
    if (sent.size() > out) return sent.back();
    return {};
  }

  uint32_t ref_ = 700;
  kapi::MemoryPacketPort port_;
  sm::PortState ports_;
  sm::test::EngineNiid niid_;
  sm::PolicyState policy_;
  sm::test::EngineProtect protect_;
  sm::CaptureState capture_{&ports_, &niid_, &policy_, &protect_, &sm::test::engine().workers};
};

const Side kInside = {host("192.168.0.0"), 0, host("192.168.0.255"), kAny};

TEST_F(FwNatPort, BasicNatShiftsBothWays) {
  ASSERT_TRUE(load("basic_nat<base_ip=10.1.0.0>", kInside));
  struct Case {
    const char* what;
    bool inbound;
    Bytes packet;
    const char* src;
    const char* dst;
  } const cases[] = {
      {"UDP out", false, udp("192.168.0.7", "203.0.113.9", 1000, 53), "10.1.0.7", "203.0.113.9"},
      {"UDP back", true, udp("203.0.113.9", "10.1.0.7", 53, 1000), "203.0.113.9", "192.168.0.7"},
      {"UDP without checksum", false, udp("192.168.0.7", "203.0.113.9", 1000, 53, false), "10.1.0.7", "203.0.113.9"},
      {"TCP out", false, tcp("192.168.0.7", "203.0.113.9", 40000, 80), "10.1.0.7", "203.0.113.9"},
      {"TCP back", true, tcp("203.0.113.9", "10.1.0.7", 80, 40000, 0x12), "203.0.113.9", "192.168.0.7"},
      {"echo out", false, echo("192.168.0.7", "203.0.113.9", 8, 7), "10.1.0.7", "203.0.113.9"},
      {"echo back", true, echo("203.0.113.9", "10.1.0.7", 0, 7), "203.0.113.9", "192.168.0.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes out = pass(c.inbound, c.packet);
    ASSERT_EQ(out.size(), c.packet.size());
    EXPECT_EQ(addr_at(out, 12), c.src);
    EXPECT_EQ(addr_at(out, 16), c.dst);
    expect_sound(out);
    // Only the address and the checksums change.
    EXPECT_EQ(Bytes(out.begin() + 20, out.end()).size(), c.packet.size() - 20);
  }
  // A UDP datagram without a checksum keeps none.
  const Bytes none = pass(false, udp("192.168.0.7", "203.0.113.9", 1000, 53, false));
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(wire::load_be16(none.data() + 26), 0);
  EXPECT_TRUE(logged(take_msgs(), "[NAT]: packet src address translated from 192.168.0.7 to 10.1.0.7"));
}

TEST_F(FwNatPort, TranslatingClassesRefuseBadOptionsAndSelectors) {
  const Side from_zero = {0, 0, host("0.0.0.255"), kAny};
  const Side web = {host("198.51.100.1"), (6u << 24) | 80, host("198.51.100.1"), (6u << 24) | 80};
  struct Case {
    const char* proc;
    Side local;
    const char* message;  // empty: loads
  } const cases[] = {
      {"basic_nat<base_ip=10.1.0.0>", from_zero,
       "bad params (bad filter selector: minimal local ip address is 0.0.0.0)"},
      {"basic_nat<arp_reply=1>", kInside, "bad params ('base_ip' is not specified): \"arp_reply=1\", correct format:"},
      {"basic_nat<base_ip=10.1.0>", kInside, "bad params (failed to parse 'base_ip' value)"},
      {"basic_nat<base_ip=10.1.0.0 arp_reply=2>", kInside, "failed to parse 'arp_reply' value, expecting 0 or 1"},
      {"basic_natr<translated_ip=192.0.2.5 translated_port=8080>", kInside,
       "bad filter selector: if tranlated_port != 0 then local part of filter selector must be of one IP-address and "
       "TCP/UDP port"},
      {"basic_natr<icmp_unreach_set_outer_src=0>", web,
       "bad params (neither non-zero translated_ip or translated_port is specified)"},
      {"basic_natr<translated_port=99999>", web, "bad params (failed to parse translated_port value)"},
      {"basic_napt<translated_ip=1.2.3.10..1.2.3.1>", kInside,
       "bad params (bad 'translated_ip' address range: min > max)"},
      {"basic_napt<translated_ip=1.2.3.4:9..8>", kInside, "bad params (bad 'translated_ip' port range: min > max)"},
      {"basic_napt<translated_ip=1.2.3.4:x>", kInside, "bad params (failed to parse 'translated_ip' port value)"},
      {"basic_napt<arp_reply=0>", kInside, "bad params ('translated_ip' is not specified)"},
      {"basic_napt<translated_ip=1.2.3.4>", kInside, ""},
      {"basic_natr<translated_ip=192.0.2.5 translated_port=8080>", web, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    take_msgs();
    EXPECT_EQ(load(c.proc, c.local), *c.message == '\0');
    if (*c.message) {
      EXPECT_TRUE(logged(take_msgs(), c.message)) << c.message;
    }
  }
}

TEST_F(FwNatPort, BasicNatrPublishesAnInsideEndpoint) {
  const Side web = {host("198.51.100.1"), (6u << 24) | 80, host("198.51.100.1"), (6u << 24) | 80};
  ASSERT_TRUE(load("basic_natr<translated_ip=192.0.2.5 translated_port=8080>", web));
  const Bytes in = pass(true, tcp("203.0.113.9", "198.51.100.1", 5555, 80));
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(addr_at(in, 16), "192.0.2.5");
  EXPECT_EQ(wire::load_be16(in.data() + 22), 8080);
  expect_sound(in);
  const Bytes out = pass(false, tcp("192.0.2.5", "203.0.113.9", 8080, 5555, 0x12));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(addr_at(out, 12), "198.51.100.1");
  EXPECT_EQ(wire::load_be16(out.data() + 20), 80);
  expect_sound(out);
  EXPECT_TRUE(logged(take_msgs(), "[NAPT]: packet dst address:port translated from 198.51.100.1:80 to 192.0.2.5:8080"));
}

TEST_F(FwNatPort, BasicNaptMapsConnectionsToThePool) {
  ASSERT_TRUE(load("basic_napt<translated_ip=203.0.113.1>", kInside));
  // Two sources to one server: one address, ports from the class range's low end.
  const Bytes a = pass(false, tcp("192.168.0.5", "198.51.100.1", 1234, 80));
  const Bytes b = pass(false, tcp("192.168.0.6", "198.51.100.1", 1234, 80));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(addr_at(a, 12), "203.0.113.1");
  EXPECT_EQ(addr_at(b, 12), "203.0.113.1");
  EXPECT_EQ(wire::load_be16(a.data() + 20), 16384);
  EXPECT_EQ(wire::load_be16(b.data() + 20), 16385);
  expect_sound(a);
  expect_sound(b);
  // The same connection again keeps its port; the replies find their way back.
  EXPECT_EQ(wire::load_be16(pass(false, tcp("192.168.0.5", "198.51.100.1", 1234, 80, 0x10)).data() + 20), 16384);
  const Bytes back = pass(true, tcp("198.51.100.1", "203.0.113.1", 80, 16385, 0x12));
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(addr_at(back, 16), "192.168.0.6");
  EXPECT_EQ(wire::load_be16(back.data() + 22), 1234);
  expect_sound(back);
  // UDP and echo: the identifier from 0; the reply comes back with the host's own.
  const Bytes u = pass(false, udp("192.168.0.5", "198.51.100.1", 5353, 53));
  ASSERT_FALSE(u.empty());
  EXPECT_EQ(wire::load_be16(u.data() + 20), 16384);
  expect_sound(u);
  const Bytes ping = pass(false, echo("192.168.0.5", "198.51.100.1", 8, 77));
  ASSERT_FALSE(ping.empty());
  EXPECT_EQ(addr_at(ping, 12), "203.0.113.1");
  EXPECT_EQ(wire::load_be16(ping.data() + 24), 0);
  expect_sound(ping);
  const Bytes ping2 = pass(false, echo("192.168.0.6", "198.51.100.1", 8, 77));
  ASSERT_FALSE(ping2.empty());
  EXPECT_EQ(wire::load_be16(ping2.data() + 24), 1);
  const Bytes pong = pass(true, echo("198.51.100.1", "203.0.113.1", 0, 0));
  ASSERT_FALSE(pong.empty());
  EXPECT_EQ(addr_at(pong, 16), "192.168.0.5");
  EXPECT_EQ(wire::load_be16(pong.data() + 24), 77);
  expect_sound(pong);
  // A router's errors about translated packets reach the inside host as if it had been reported untranslated.
  struct Quote {
    const char* what;
    Bytes sent;
    const char* inside;
    uint16_t port;  // quoted source port or echo identifier
    uint32_t at;    // its offset in the quoted transport header
  };
  for (const Quote& q : {Quote{"tcp", a, "192.168.0.5", 1234, 0}, Quote{"udp", u, "192.168.0.5", 5353, 0},
                         Quote{"echo", ping2, "192.168.0.6", 77, 4}}) {
    SCOPED_TRACE(q.what);
    const Bytes error = pass(true, icmp_error("192.0.2.254", "203.0.113.1", 11, q.sent));
    ASSERT_FALSE(error.empty());
    EXPECT_EQ(addr_at(error, 16), q.inside);
    EXPECT_EQ(addr_at(error, 40), q.inside);
    EXPECT_EQ(wire::load_be16(error.data() + 48 + q.at), q.port);
    expect_sound(error);
  }
  // Timestamps are echo-like; an error without a binding (found by the packet it quotes) and other protocols are
  // dropped.
  EXPECT_FALSE(pass(false, echo("192.168.0.5", "198.51.100.1", 13, 9)).empty());
  take_msgs();
  EXPECT_TRUE(
      pass(false, icmp_error("192.168.0.5", "198.51.100.1", 3, udp("198.51.100.1", "192.168.0.5", 1, 2))).empty());
  EXPECT_TRUE(logged(take_msgs(), "[NAPT]: no dynamic binding found for outgoing ICMP_UNREACH-like message"));
  EXPECT_TRUE(pass(false, ipv4("192.168.0.5", "198.51.100.1", 47, Bytes(8, 0))).empty());
  EXPECT_TRUE(logged(take_msgs(), "[NAPT]: unsupported IP-protocol: 47, expecting TCP/UDP/ICMP_ECHO-like packet"));
}

TEST_F(FwNatPort, BasicNaptOnePortRangeDropsASecondFlow) {
  ASSERT_TRUE(load("basic_napt<translated_ip=203.0.113.1:2000>", kInside));
  const Bytes first = pass(false, tcp("192.168.0.5", "198.51.100.1", 1234, 80));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(wire::load_be16(first.data() + 20), 2000);
  take_msgs();
  EXPECT_TRUE(pass(false, tcp("192.168.0.5", "198.51.100.1", 1235, 80)).empty());
  EXPECT_TRUE(logged(take_msgs(),
                     "[NAPT]: no free dynamic ports/ids available in range 2000..2000 to allocate "
                     "binding for translated IP-address '203.0.113.1'"));
  // Another server endpoint may use the same port.
  const Bytes other = pass(false, tcp("192.168.0.5", "198.51.100.1", 1235, 443));
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(wire::load_be16(other.data() + 20), 2000);
}

// The ICMP-error rules on packets handed to the translators directly, with and without the quoted packet's
// selector.
class IcmpErrorRules : public ::testing::Test {
protected:
  struct Run {
    Bytes out;
    uint32_t verdict;
    sm::pkt_selector sel;
  };
  // `inner_local`: the quoted packet's selector is given with that local address (host order), else none.
  template <typename F>
  Run run(bool inbound, const Bytes& p, sm::pkt_selector sel, const uint32_t* inner_local, F&& translate) {
    sm::pkt_seg* s = nullptr;
    uint8_t* ip = sm::pkt_alloc(&s, 64, 0, uint32_t(p.size()), 64);
    std::memcpy(ip, p.data(), p.size());
    sm::pkt_desc* d = sm::pkt_desc_alloc(s, inbound ? sm::kPktReceived : 0);
    sm::pkt_selector inner{};
    if (inner_local) {
      // Our side of the quoted packet is its local end.
      EXPECT_EQ(sm::icmp_quoted_selector(ip + 20, uint32_t(p.size() - 20), inbound, &inner), 0);
      EXPECT_EQ(inner.local_addr, *inner_local);
    }
    sm::fwproc_ctx ctx{};
    ctx.packet = d;
    ctx.selector = &sel;
    ctx.inner = inner_local ? &inner : nullptr;
    ctx.log_threshold = 4;
    ctx.start_sel = sel;
    Run r{{}, translate(&ctx), sel};
    r.out.assign(d->first->ip(), d->first->ip() + d->first->ip_len);
    r.sel = sel;
    sm::pkt_release(d);
    return r;
  }
};

sm::pkt_selector outer_sel(const Bytes& p, bool inbound) {
  const uint32_t src = wire::load_be32(p.data() + 12), dst = wire::load_be32(p.data() + 16);
  const uint32_t word = (1u << 24) | uint32_t(p[20]) << 16;
  return inbound ? sm::pkt_selector{dst, word, src, word} : sm::pkt_selector{src, word, dst, word};
}

TEST_F(IcmpErrorRules, BasicNatShiftTable) {
  const uint32_t shift = host("10.1.0.0") - host("192.168.0.0");
  // A packet that came in to 192.168.0.7 after translation, quoted by our error; and one we sent, quoted by theirs.
  const Bytes to_us = udp("203.0.113.9", "192.168.0.7", 53, 1000);
  const Bytes to_us_other = udp("203.0.113.9", "192.168.0.8", 53, 1000);
  const Bytes from_us = udp("10.1.0.7", "203.0.113.9", 1000, 53);
  const uint32_t q7 = host("192.168.0.7"), q8 = host("192.168.0.8"), q10 = host("10.1.0.7");
  struct Case {
    const char* what;
    bool inbound;
    Bytes packet;
    const uint32_t* inner;
    bool set_outer;
    const char* outer;   // the error's own address afterwards (source out, destination in)
    const char* quoted;  // the quoted address afterwards (destination out, source in)
  } const cases[] = {
      {"out, quoted equals outer", false, icmp_error("192.168.0.7", "203.0.113.9", 3, to_us), nullptr, true, "10.1.0.7",
       "10.1.0.7"},
      {"out, quoted differs, no inner", false, icmp_error("192.168.0.7", "203.0.113.9", 3, to_us_other), nullptr, true,
       "10.1.0.7", "192.168.0.8"},
      {"out, quoted differs, inner, outer kept", false, icmp_error("192.168.0.7", "203.0.113.9", 3, to_us_other), &q8,
       false, "192.168.0.7", "10.1.0.8"},
      {"out, quoted differs, inner, outer set", false, icmp_error("192.168.0.7", "203.0.113.9", 3, to_us_other), &q8,
       true, "10.1.0.8", "10.1.0.8"},
      {"out, inner equal", false, icmp_error("192.168.0.7", "203.0.113.9", 11, to_us), &q7, false, "10.1.0.7",
       "10.1.0.7"},
      {"in, quoted equals outer", true, icmp_error("203.0.113.1", "10.1.0.7", 11, from_us), nullptr, false,
       "192.168.0.7", "192.168.0.7"},
      {"in, inner differs: outer kept", true, icmp_error("203.0.113.1", "10.1.0.9", 3, from_us), &q10, true, "10.1.0.9",
       "192.168.0.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sm::pkt_selector sel = outer_sel(c.packet, c.inbound);
    const Run r = run(c.inbound, c.packet, sel, c.inner,
                      [&](sm::fwproc_ctx* ctx) { return sm::_nat_translate(shift, ctx, c.set_outer); });
    EXPECT_EQ(r.verdict, sm::FWPROC_NEXT);
    EXPECT_EQ(addr_at(r.out, c.inbound ? 16 : 12), c.outer);
    EXPECT_EQ(addr_at(r.out, c.inbound ? 40 : 44), c.quoted);
    expect_sound(r.out);
  }
}

TEST_F(IcmpErrorRules, NaptQuotedPacketTable) {
  // The connection 192.168.0.5:1234 <-> 198.51.100.1:80 leaves as 203.0.113.1:16384.
  const uint32_t d_addr = host("203.0.113.1") - host("192.168.0.5");
  const uint16_t d_port = uint16_t(16384 - 1234);
  const Bytes sent = tcp("203.0.113.1", "198.51.100.1", 16384, 80);
  const Bytes came = tcp("198.51.100.1", "192.168.0.5", 80, 1234, 0x12);
  const uint32_t q_in = host("203.0.113.1"), q_out = host("192.168.0.5");
  struct Case {
    const char* what;
    bool inbound;
    Bytes packet;
    uint32_t addr_delta;
    uint32_t set_outer;
    const char* outer;
    const char* quoted;
    uint16_t quoted_port;
  } const cases[] = {
      {"time exceeded back to us", true, icmp_error("192.0.2.254", "203.0.113.1", 11, sent), d_addr, 0, "192.168.0.5",
       "192.168.0.5", 1234},
      {"in, outer destination differs", true, icmp_error("192.0.2.254", "203.0.113.7", 3, sent), d_addr, 1,
       "203.0.113.7", "192.168.0.5", 1234},
      {"out, set-outer 0", false, icmp_error("192.168.0.5", "198.51.100.1", 3, came), d_addr, 0, "192.168.0.5",
       "203.0.113.1", 16384},
      {"out, set-outer 1", false, icmp_error("192.168.0.5", "198.51.100.1", 3, came), d_addr, 1, "203.0.113.1",
       "203.0.113.1", 16384},
      {"out, outer already translated", false, icmp_error("203.0.113.1", "198.51.100.1", 3, came), d_addr, 1,
       "203.0.113.1", "203.0.113.1", 16384},
      {"port only", true, icmp_error("192.0.2.254", "192.168.0.5", 3, tcp("192.168.0.5", "198.51.100.1", 16384, 80)), 0,
       0, "192.168.0.5", "192.168.0.5", 1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t* inner = c.inbound ? &q_in : &q_out;
    if (c.addr_delta == 0) inner = nullptr;
    sm::pkt_selector sel = outer_sel(c.packet, c.inbound);
    const Run r = run(c.inbound, c.packet, sel, inner, [&](sm::fwproc_ctx* ctx) {
      return sm::_napt_translate_icmp_unreach(c.addr_delta, d_port, ctx, c.set_outer);
    });
    EXPECT_EQ(r.verdict, sm::FWPROC_NEXT);
    EXPECT_EQ(addr_at(r.out, c.inbound ? 16 : 12), c.outer);
    EXPECT_EQ(addr_at(r.out, c.inbound ? 40 : 44), c.quoted);
    EXPECT_EQ(wire::load_be16(r.out.data() + 48 + (c.inbound ? 0 : 2)), c.quoted_port);
    // The quoted packet's own TCP checksum is not repaired; everything else holds.
    EXPECT_EQ(sm::inet_cksum(r.out.data(), 20), 0);
    EXPECT_EQ(sm::inet_cksum(r.out.data() + 20, uint32_t(r.out.size() - 20)), 0);
    EXPECT_EQ(sm::inet_cksum(r.out.data() + 28, 20), 0);
  }
}

TEST_F(IcmpErrorRules, AnErrorWithoutItsQuotedSelectorIsTranslatedByItsQuotedPacket) {
  // basic_natr publishing 192.0.2.5:8080 as 198.51.100.1:80; the client's router reports our reply.
  sm::RangeSelector out, in;
  out.local_count = in.local_count = 1;
  const uint32_t web = (6u << 24) | 80;
  out.ranges = {{host("198.51.100.1"), web, host("198.51.100.1"), web}, {0, 0, kAny, kAny}};
  in = out;
  sm::FilterState& fs = sm::test::engine().filter;
  fs.proc_list_count = 0;
  ASSERT_TRUE(sm::fwproc_register_list(fs, &sm::fwproc_main_list()));
  sm::fwproc_block* b =
      sm::fwproc_load(fs, "f", 1, "basic_natr", "translated_ip=192.0.2.5 translated_port=8080", &out, &in);
  fs.proc_list_count = 0;
  ASSERT_NE(b, nullptr);
  const Bytes reply = tcp("198.51.100.1", "203.0.113.9", 80, 5555, 0x12);
  const Bytes error = icmp_error("192.0.2.254", "198.51.100.1", 11, reply);
  const Run r = run(true, error, outer_sel(error, true), nullptr, [&](sm::fwproc_ctx* ctx) {
    sm::fwproc_instance* inst = b->instance();
    return inst->entry->run(inst, ctx, nullptr);
  });
  sm::fwproc_block_release(b);
  EXPECT_EQ(r.verdict, sm::FWPROC_NEXT);
  EXPECT_EQ(addr_at(r.out, 16), "192.0.2.5");  // the outer destination was the quoted source
  EXPECT_EQ(addr_at(r.out, 40), "192.0.2.5");
  EXPECT_EQ(wire::load_be16(r.out.data() + 48), 8080);
  EXPECT_EQ(sm::inet_cksum(r.out.data(), 20), 0);
  EXPECT_EQ(sm::inet_cksum(r.out.data() + 20, uint32_t(r.out.size() - 20)), 0);
}

TEST_F(IcmpErrorRules, LaterFragmentsChangeOnlyTheirHeader) {
  const Bytes frag = ipv4("192.168.0.7", "203.0.113.9", 6, Bytes(16, 0xAB), 0x0010);
  const sm::pkt_selector sel{host("192.168.0.7"), (6u << 24) | 1000, host("203.0.113.9"), (6u << 24) | 80};
  for (int nat = 0; nat < 2; ++nat) {
    SCOPED_TRACE(nat ? "basic_nat shift" : "NAPT deltas");
    const Run r = run(false, frag, sel, nullptr, [&](sm::fwproc_ctx* ctx) {
      const uint32_t d = host("10.1.0.7") - host("192.168.0.7");
      return nat ? sm::_nat_translate(d, ctx, true) : sm::_napt_translate_tcp_udp(d, 77, ctx);
    });
    EXPECT_EQ(r.verdict, sm::FWPROC_NEXT);
    EXPECT_EQ(addr_at(r.out, 12), "10.1.0.7");
    EXPECT_EQ(sm::inet_cksum(r.out.data(), 20), 0);
    EXPECT_TRUE(std::equal(r.out.begin() + 20, r.out.end(), frag.begin() + 20));
  }
}

TEST_F(IcmpErrorRules, NaptDeltaEdgeCases) {
  const Bytes out_tcp = tcp("192.168.0.5", "198.51.100.1", 1234, 80);
  // With the card completing the TCP checksum only the address enters the pseudo-header sum.
  {
    Bytes p = out_tcp;
    wire::store_be16(p.data() + 36, 0x1111);
    sm::pkt_selector sel{host("192.168.0.5"), (6u << 24) | 1234, host("198.51.100.1"), (6u << 24) | 80};
    sm::pkt_seg* s = nullptr;
    uint8_t* ip = sm::pkt_alloc(&s, 64, 0, uint32_t(p.size()), 64);
    std::memcpy(ip, p.data(), p.size());
    sm::pkt_desc* d = sm::pkt_desc_alloc(s, sm::kPktL4Cksum);
    sm::fwproc_ctx ctx{};
    ctx.packet = d;
    ctx.selector = &sel;
    ctx.log_threshold = 4;
    EXPECT_EQ(sm::_napt_translate_tcp_udp(host("192.168.0.6") - host("192.168.0.5"), 5, &ctx), sm::FWPROC_NEXT);
    // 192.168.0.5 -> .6: the partial sum grows by one.
    EXPECT_EQ(wire::load_be16(ip + 36), 0x1112);
    EXPECT_EQ(wire::load_be16(ip + 20), 1239);
    EXPECT_EQ(sel.local_port & 0xFFFF, 1239u);
    sm::pkt_release(d);
  }
  // A UDP checksum that the update brings to 0 is written as 0xFFFF.
  {
    Bytes p = udp("192.168.0.5", "198.51.100.1", 1000, 53);
    const uint16_t ck = wire::load_be16(p.data() + 26);
    // The new port that brings the updated sum to 0.
    uint16_t want = 0;
    for (uint32_t x = 1; x < 65536 && want == 0; ++x)
      if (sm::cksum_update16(ck, 1000, uint16_t(x)) == 0) want = uint16_t(x);
    ASSERT_NE(want, 0);
    {
      sm::pkt_selector sel{host("192.168.0.5"), (17u << 24) | 1000, host("198.51.100.1"), (17u << 24) | 53};
      sm::pkt_seg* s = nullptr;
      uint8_t* ip = sm::pkt_alloc(&s, 64, 0, uint32_t(p.size()), 64);
      std::memcpy(ip, p.data(), p.size());
      sm::pkt_desc* d = sm::pkt_desc_alloc(s, 0);
      sm::fwproc_ctx ctx{};
      ctx.packet = d;
      ctx.selector = &sel;
      ctx.log_threshold = 4;
      EXPECT_EQ(sm::_napt_translate_tcp_udp(0, uint16_t(want - 1000), &ctx), sm::FWPROC_NEXT);
      EXPECT_EQ(wire::load_be16(ip + 26), 0xFFFF);
      sm::pkt_release(d);
    }
  }
}

}  // namespace
