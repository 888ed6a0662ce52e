// The translating procedures of the legacy list with FTP fixing (nat, napt, nat_redirect) on packets through the
// dispatcher and the in-memory port: PORT and 227 texts rewritten with a change of length, the sequence and
// acknowledgement numbers that follow, the data connections each opens, the passive port reservations, and the
// refusals of bad options.
#include <gtest/gtest.h>
#include <kernel/packet_port.h>
#include <wire/bytes.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cksum.h"
#include "filter/filt_db.h"
#include "filter/timer_wheel.h"
#include "fwproc/napt_tables.h"
#include "tests/engine.h"
#include "tests/fw_port_rig.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

std::mutex g_mu;
std::vector<std::string> g_msgs;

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

uint32_t host(const char* a) { return ntohl(inet_addr(a)); }

constexpr uint8_t kSyn = 0x02, kAck = 0x10, kPsh = 0x08;

// An IPv4 TCP segment with its payload and both checksums right.
Bytes seg(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint32_t seq, uint32_t ack,
          const std::string& payload = "", uint8_t flags = kAck | kPsh) {
  Bytes p(40, 0);
  p[0] = 0x45;
  p[8] = 64;
  p[9] = 6;
  wire::store_be32(p.data() + 12, host(src));
  wire::store_be32(p.data() + 16, host(dst));
  wire::store_be16(p.data() + 20, sport);
  wire::store_be16(p.data() + 22, dport);
  wire::store_be32(p.data() + 24, seq);
  wire::store_be32(p.data() + 28, ack);
  p[32] = 0x50;
  p[33] = flags;
  wire::store_be16(p.data() + 34, 65535);
  p.insert(p.end(), payload.begin(), payload.end());
  wire::store_be16(p.data() + 2, uint16_t(p.size()));
  wire::store_be16(p.data() + 10, sm::inet_cksum(p.data(), 20));
  const uint16_t c = sm::transport_cksum(p.data(), 20, uint32_t(p.size() - 20));
  std::memcpy(p.data() + 36, &c, 2);
  return p;
}

std::string addr_at(const Bytes& p, size_t at) {
  char s[16];
  std::snprintf(s, sizeof s, "%u.%u.%u.%u", p[at], p[at + 1], p[at + 2], p[at + 3]);
  return s;
}

// What left: source and destination "a.b.c.d:port", sequence and acknowledgement numbers, payload.
struct Seen {
  std::string src, dst;
  uint32_t seq = 0, ack = 0;
  std::string payload;
};

Seen seen(const Bytes& p) {
  Seen s;
  s.src = addr_at(p, 12) + ":" + std::to_string(wire::load_be16(p.data() + 20));
  s.dst = addr_at(p, 16) + ":" + std::to_string(wire::load_be16(p.data() + 22));
  s.seq = wire::load_be32(p.data() + 24);
  s.ack = wire::load_be32(p.data() + 28);
  s.payload.assign(p.begin() + 40, p.end());
  return s;
}

void expect_sound(const Bytes& p) {
  EXPECT_EQ(sm::inet_cksum(p.data(), 20), 0) << "IP header";
  EXPECT_EQ(wire::load_be16(p.data() + 2), p.size()) << "total length";
  Bytes c = p;
  c[36] = c[37] = 0;
  const uint16_t want = sm::transport_cksum(c.data(), 20, uint32_t(c.size() - 20));
  EXPECT_EQ(std::memcmp(&want, p.data() + 36, 2), 0) << "TCP checksum";
}

constexpr uint32_t kAny = 0xFFFFFFFF;
constexpr uint32_t kTcpWord = 6u << 24;

class FwLegacyNat : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_EQ(sm::vpn_timers_table_init(sm::test::engine().filter.timers), 0); }
  static void TearDownTestSuite() { sm::vpn_timers_table_fini(sm::test::engine().filter.timers); }
  void SetUp() override {
    rig_ = std::make_unique<sm::test::FwPortRig>(port_, "192.0.2.1");
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    sm::fwrap_set_tap(sm::test::engine().filter, tap, nullptr);
    take_msgs();
  }
  void TearDown() override {
    sm::FilterState& fs = sm::test::engine().filter;
    sm::fwrap_set_tap(fs, nullptr, nullptr);
    sm::filt_full_flush(fs);
    // Every binding and reservation went with its dynamic filter.
    if (sm::NaptState* st = sm::napt_state(fs)) {
      const sm::napt_audit a = sm::napt_tables_audit(st);
      EXPECT_EQ(a.faults, 0u);
      EXPECT_EQ(a.bindings + a.reservations + a.hosts + a.endpoints, 0u);
    }
    sm::napt_tables_fini(fs);
    rig_.reset();
  }

  bool load(const std::string& proc, const uint32_t (&local)[4]) {
    sm::filt_full_flush(sm::test::engine().filter);
    return sm::test::push_filter_local(++ref_, sm::kFiltPass, local, {proc}, 3);
  }

  // One packet through: what left or was delivered, empty when dropped.
  Bytes pass(bool inbound, const Bytes& p) {
    const size_t up = port_.delivered().size(), out = port_.sent().size();
    EXPECT_TRUE(rig_->run(inbound, p.data(), uint32_t(p.size())));
    const auto delivered = port_.delivered(), sent = port_.sent();
    if (delivered.size() > up) return delivered.back();
    if (sent.size() > out) return sent.back();
    return {};
  }

  static uint32_t dynamic_count() { return sm::filt_dynamic_linked_count(sm::test::engine().filter); }

  // Runs the steps in order; each names what must leave (empty src: dropped).
  struct Step {
    const char* what;
    bool inbound;
    Bytes packet;
    const char* src;
    const char* dst;
    uint32_t seq, ack;
    std::string payload;
  };
  void play(const std::vector<Step>& steps) {
    for (const Step& st : steps) {
      SCOPED_TRACE(st.what);
      const Bytes out = pass(st.inbound, st.packet);
      if (*st.src == '\0') {
        EXPECT_TRUE(out.empty());
        continue;
      }
      ASSERT_FALSE(out.empty());
      const Seen s = seen(out);
      EXPECT_EQ(s.src, st.src);
      EXPECT_EQ(s.dst, st.dst);
      EXPECT_EQ(s.seq, st.seq);
      EXPECT_EQ(s.ack, st.ack);
      EXPECT_EQ(s.payload, st.payload);
      expect_sound(out);
    }
  }

  uint32_t ref_ = 900;
  kapi::MemoryPacketPort port_;
  std::unique_ptr<sm::test::FwPortRig> rig_;
};

const uint32_t kInside[4] = {host("10.0.0.0"), 0, host("10.0.0.255"), kAny};

// nat with a local client: the PORT address moves into the translated subnet (growing by 3 bytes), later segments
// and the server's acknowledgements follow, a retransmission keeps the delta it had.
TEST_F(FwLegacyNat, NatFixesALocalClientsPort) {
  ASSERT_TRUE(load("nat<base_ip=203.0.113.0>", kInside));
  const char* c = "10.0.0.7";
  const char* s = "198.51.100.9";
  const std::string port = "PORT 10,0,0,7,156,65\r\n";     // 22 bytes
  const std::string wide = "PORT 203,0,113,7,156,65\r\n";  // 25 bytes
  const std::string other = "PORT 10,0,0,8,156,65\r\n";
  play({
      {"SYN", false, seg(c, 40000, s, 21, 1000, 0, "", kSyn), "203.0.113.7:40000", "198.51.100.9:21", 1000, 0, ""},
      {"reply", true, seg(s, 21, "203.0.113.7", 40000, 5000, 1001, "", kSyn | kAck), "198.51.100.9:21",
       "10.0.0.7:40000", 5000, 1001, ""},
      {"PORT grows", false, seg(c, 40000, s, 21, 1001, 5001, port), "203.0.113.7:40000", "198.51.100.9:21", 1001, 5001,
       wide},
      {"its retransmission", false, seg(c, 40000, s, 21, 1001, 5001, port), "203.0.113.7:40000", "198.51.100.9:21",
       1001, 5001, wide},
      {"the server acknowledges the longer text", true, seg(s, 21, "203.0.113.7", 40000, 5001, 1026, "200 OK\r\n"),
       "198.51.100.9:21", "10.0.0.7:40000", 5001, 1023, "200 OK\r\n"},
      {"next command moved up", false, seg(c, 40000, s, 21, 1023, 5009, "LIST\r\n"), "203.0.113.7:40000",
       "198.51.100.9:21", 1026, 5009, "LIST\r\n"},
      {"a PORT for another local host (allowed by default)", false, seg(c, 40000, s, 21, 1029, 5009, other),
       "203.0.113.7:40000", "198.51.100.9:21", 1032, 5009, "PORT 203,0,113,8,156,65\r\n"},
      {"an inbound 227 is not touched", true,
       seg(s, 21, "203.0.113.7", 40000, 5009, 1054, "227 Entering Passive Mode (198,51,100,9,4,1).\r\n"),
       "198.51.100.9:21", "10.0.0.7:40000", 5009, 1048, "227 Entering Passive Mode (198,51,100,9,4,1).\r\n"},
      {"another port is not FTP", false, seg(c, 40001, s, 2121, 1, 0, port), "203.0.113.7:40001", "198.51.100.9:2121",
       1, 0, port},
  });
  const auto msgs = take_msgs();
  EXPECT_TRUE(logged(msgs, "[NAT]: FTP cmd PORT addr replaced from 10.0.0.7 to 203.0.113.7"));

  // Without redirection a PORT naming another host is left as it is.
  ASSERT_TRUE(load("nat<base_ip=203.0.113.0 allow_active_data_redirect=0>", kInside));
  play({{"other host kept", false, seg(c, 40002, s, 21, 1, 0, other), "203.0.113.7:40002", "198.51.100.9:21", 1, 0,
         other}});
}

// nat with a local server: its 227 reply names the translated address; the address text shrinks when the
// translated one is shorter.
TEST_F(FwLegacyNat, NatFixesALocalServersPassiveReply) {
  const uint32_t server[4] = {host("192.168.100.200"), 0, host("192.168.100.200"), kAny};
  ASSERT_TRUE(load("nat<base_ip=1.0.0.5>", server));
  const char* c = "198.51.100.5";
  play({
      {"client SYN", true, seg(c, 40000, "1.0.0.5", 21, 7000, 0, "", kSyn), "198.51.100.5:40000", "192.168.100.200:21",
       7000, 0, ""},
      {"227 shrinks by 8", false,
       seg("192.168.100.200", 21, c, 40000, 100, 7001, "227 Entering Passive Mode (192,168,100,200,4,1).\r\n"),
       "1.0.0.5:21", "198.51.100.5:40000", 100, 7001, "227 Entering Passive Mode (1,0,0,5,4,1).\r\n"},
      {"client acknowledges the shorter reply", true, seg(c, 40000, "1.0.0.5", 21, 7001, 142, "LIST\r\n"),
       "198.51.100.5:40000", "192.168.100.200:21", 7001, 150, "LIST\r\n"},
      {"next reply moved down", false, seg("192.168.100.200", 21, c, 40000, 150, 7007, "150 ok\r\n"), "1.0.0.5:21",
       "198.51.100.5:40000", 142, 7007, "150 ok\r\n"},
  });
  EXPECT_TRUE(logged(take_msgs(), "[NAT]: FTP PASV reply addr replaced from 192.168.100.200 to 1.0.0.5"));
}

// napt: the client's PORT is bound to a translated port and the server's data connection comes back to it; after
// PASV the 227 lets the client's data connection out; a PORT naming a third host opens nothing by default.
TEST_F(FwLegacyNat, NaptFollowsActiveAndPassiveTransfers) {
  ASSERT_TRUE(load("napt<translated_ip=203.0.113.1>", kInside));
  const char* c = "10.0.0.7";
  const char* s = "198.51.100.9";
  const char* pub = "203.0.113.1";
  play({
      {"SYN", false, seg(c, 40000, s, 21, 1000, 0, "", kSyn), "203.0.113.1:16384", "198.51.100.9:21", 1000, 0, ""},
      {"SYN ACK", true, seg(s, 21, pub, 16384, 5000, 1001, "", kSyn | kAck), "198.51.100.9:21", "10.0.0.7:40000", 5000,
       1001, ""},
      {"PORT bound and grown by one", false, seg(c, 40000, s, 21, 1001, 5001, "PORT 10,0,0,7,156,65\r\n"),
       "203.0.113.1:16384", "198.51.100.9:21", 1001, 5001, "PORT 203,0,113,1,64,0\r\n"},
  });
  EXPECT_EQ(dynamic_count(), 2u);
  play({
      {"server's data SYN", true, seg(s, 20, pub, 16384, 9000, 0, "", kSyn), "198.51.100.9:20", "10.0.0.7:40001", 9000,
       0, ""},
      {"client's data answer", false, seg(c, 40001, s, 20, 3000, 9001, "", kSyn | kAck), "203.0.113.1:16384",
       "198.51.100.9:20", 3000, 9001, ""},
      {"ack moved back", true, seg(s, 21, pub, 16384, 5001, 1024, "200 OK\r\n"), "198.51.100.9:21", "10.0.0.7:40000",
       5001, 1023, "200 OK\r\n"},
      {"PASV", false, seg(c, 40000, s, 21, 1023, 5009, "PASV\r\n"), "203.0.113.1:16384", "198.51.100.9:21", 1024, 5009,
       "PASV\r\n"},
      {"227", true, seg(s, 21, pub, 16384, 5009, 1030, "227 Entering Passive Mode (198,51,100,9,195,80).\r\n"),
       "198.51.100.9:21", "10.0.0.7:40000", 5009, 1029, "227 Entering Passive Mode (198,51,100,9,195,80).\r\n"},
      {"passive data SYN", false, seg(c, 40002, s, 50000, 100, 0, "", kSyn), "203.0.113.1:16384", "198.51.100.9:50000",
       100, 0, ""},
      {"its reply", true, seg(s, 50000, pub, 16384, 200, 101, "", kSyn | kAck), "198.51.100.9:50000", "10.0.0.7:40002",
       200, 101, ""},
      {"unsolicited inbound", true, seg(s, 20, pub, 30000, 1, 0, "", kSyn), "", "", 0, 0, ""},
  });
  const uint32_t before = dynamic_count();
  play({{"third host kept", false, seg(c, 40000, s, 21, 1030, 5058, "PORT 10,0,0,8,156,65\r\n"), "203.0.113.1:16384",
         "198.51.100.9:21", 1031, 5058, "PORT 10,0,0,8,156,65\r\n"}});
  EXPECT_EQ(dynamic_count(), before);
  const auto msgs = take_msgs();
  EXPECT_TRUE(logged(msgs, "[NAPT]: FTP cmd PORT addr replaced from 10.0.0.7:40001 to 203.0.113.1:16384"));
}

const uint32_t kPublicFtp[4] = {host("192.0.2.21"), kTcpWord | 21, host("192.0.2.21"), kTcpWord | 21};

// nat_redirect with ftp=1: the inside server's 227 names the public address and a reserved port of 49152-65535;
// two control connections get different ports; the client's data connection reaches the server; active data
// goes out from the published data port; a PORT naming a third host opens nothing unless allowed.
TEST_F(FwLegacyNat, NatRedirectPublishesAnFtpServer) {
  ASSERT_TRUE(load("nat_redirect<translated_ip=10.0.0.21 translated_port=21 ftp=1>", kPublicFtp));
  const char* c = "198.51.100.5";
  const char* pub = "192.0.2.21";
  const char* in = "10.0.0.21";
  const std::string reply = "227 Entering Passive Mode (10,0,0,21,195,80).\r\n";
  play({
      {"server first is refused", false, seg(in, 21, c, 40000, 1, 0, "", kSyn | kAck), "", "", 0, 0, ""},
      {"client SYN", true, seg(c, 40000, pub, 21, 7000, 0, "", kSyn), "198.51.100.5:40000", "10.0.0.21:21", 7000, 0,
       ""},
      {"server SYN ACK", false, seg(in, 21, c, 40000, 100, 7001, "", kSyn | kAck), "192.0.2.21:21",
       "198.51.100.5:40000", 100, 7001, ""},
      {"PASV", true, seg(c, 40000, pub, 21, 7001, 101, "PASV\r\n"), "198.51.100.5:40000", "10.0.0.21:21", 7001, 101,
       "PASV\r\n"},
      {"227 rewritten", false, seg(in, 21, c, 40000, 101, 7007, reply), "192.0.2.21:21", "198.51.100.5:40000", 101,
       7007, "227 Entering Passive Mode (192,0,2,21,192,0).\r\n"},
      {"data SYN to the reserved port", true, seg(c, 40100, pub, 49152, 1, 0, "", kSyn), "198.51.100.5:40100",
       "10.0.0.21:50000", 1, 0, ""},
      {"server's data reply", false, seg(in, 50000, c, 40100, 1, 2, "", kSyn | kAck), "192.0.2.21:49152",
       "198.51.100.5:40100", 1, 2, ""},
      {"second connection", true, seg(c, 40001, pub, 21, 8000, 0, "", kSyn), "198.51.100.5:40001", "10.0.0.21:21", 8000,
       0, ""},
      {"its PASV", true, seg(c, 40001, pub, 21, 8001, 301, "PASV\r\n"), "198.51.100.5:40001", "10.0.0.21:21", 8001, 301,
       "PASV\r\n"},
      {"its 227 gets another port", false,
       seg(in, 21, c, 40001, 301, 8007, "227 Entering Passive Mode (10,0,0,21,195,81).\r\n"), "192.0.2.21:21",
       "198.51.100.5:40001", 301, 8007, "227 Entering Passive Mode (192,0,2,21,205,102).\r\n"},
      {"PORT from the client", true, seg(c, 40000, pub, 21, 7007, 148, "PORT 198,51,100,5,157,8\r\n"),
       "198.51.100.5:40000", "10.0.0.21:21", 7007, 148, "PORT 198,51,100,5,157,8\r\n"},
      {"active data from the server's data port", false, seg(in, 20, c, 40200, 1, 0, "", kSyn), "192.0.2.21:20",
       "198.51.100.5:40200", 1, 0, ""},
      {"the client's answer", true, seg(c, 40200, pub, 20, 5, 2, "", kSyn | kAck), "198.51.100.5:40200", "10.0.0.21:20",
       5, 2, ""},
  });
  const uint32_t before = dynamic_count();
  play({{"PORT naming a third host", true, seg(c, 40000, pub, 21, 7032, 148, "PORT 198,51,100,77,156,65\r\n"),
         "198.51.100.5:40000", "10.0.0.21:21", 7032, 148, "PORT 198,51,100,77,156,65\r\n"},
        {"the bounce is not let out", false, seg(in, 20, "198.51.100.77", 40001, 1, 0, "", kSyn), "", "", 0, 0, ""}});
  EXPECT_EQ(dynamic_count(), before);
  EXPECT_TRUE(
      logged(take_msgs(), "[NATR_FTP]: outgoing ftp-server reply prior incomig ftp-client request not allowed"));

  ASSERT_TRUE(
      load("nat_redirect<translated_ip=10.0.0.21 translated_port=21 ftp=1 allow_active_data_redirect=1>", kPublicFtp));
  play({{"client SYN", true, seg(c, 40000, pub, 21, 7000, 0, "", kSyn), "198.51.100.5:40000", "10.0.0.21:21", 7000, 0,
         ""},
        {"PORT naming a third host", true, seg(c, 40000, pub, 21, 7001, 101, "PORT 198,51,100,77,156,65\r\n"),
         "198.51.100.5:40000", "10.0.0.21:21", 7001, 101, "PORT 198,51,100,77,156,65\r\n"},
        {"allowed now", false, seg(in, 20, "198.51.100.77", 40001, 1, 0, "", kSyn), "192.0.2.21:20",
         "198.51.100.77:40001", 1, 0, ""}});
}

// Every port of a one-port passive range is reserved towards the client: the next 227 is dropped; the
// reservation goes back when its filter goes.
TEST_F(FwLegacyNat, NatRedirectRunsOutOfPassivePorts) {
  ASSERT_TRUE(
      load("nat_redirect<translated_ip=10.0.0.21 translated_port=21 ftp=1 ftp_data_passive_port_min=60000 "
           "ftp_data_passive_port_max=60000>",
           kPublicFtp));
  const char* c = "198.51.100.5";
  const std::string reply = "227 Entering Passive Mode (10,0,0,21,195,80).\r\n";
  play({
      {"SYN", true, seg(c, 40000, "192.0.2.21", 21, 1, 0, "", kSyn), "198.51.100.5:40000", "10.0.0.21:21", 1, 0, ""},
      {"PASV", true, seg(c, 40000, "192.0.2.21", 21, 2, 1, "PASV\r\n"), "198.51.100.5:40000", "10.0.0.21:21", 2, 1,
       "PASV\r\n"},
      {"first 227", false, seg("10.0.0.21", 21, c, 40000, 1, 8, reply), "192.0.2.21:21", "198.51.100.5:40000", 1, 8,
       "227 Entering Passive Mode (192,0,2,21,234,96).\r\n"},
      {"a 227 for another server port", false,
       seg("10.0.0.21", 21, c, 40000, 48, 8, "227 Entering Passive Mode (10,0,0,21,195,81).\r\n"), "", "", 0, 0, ""},
  });
  EXPECT_TRUE(logged(take_msgs(),
                     "[NATR_FTP]: no free dynamic ports available in range 60000..60000 to reserve "
                     "binding for passive ftp data connection to server port 50001, for translated "
                     "server IP-address '192.0.2.21'"));
}

TEST_F(FwLegacyNat, BadOptionsAreRefused) {
  const uint32_t from_zero[4] = {0, 0, host("0.0.0.255"), kAny};
  const uint32_t udp_public[4] = {host("192.0.2.21"), (17u << 24) | 21, host("192.0.2.21"), (17u << 24) | 21};
  struct Case {
    const char* proc;
    const uint32_t (*local)[4];
    const char* message;  // empty: loads
  } const cases[] = {
      {"nat<arp_reply=1>", &kInside, "bad params ('base_ip' is not specified): \"arp_reply=1\", correct format:\n"},
      {"nat<base_ip=10.1.0.0>", &from_zero, "bad params (bad filter selector: minimal local ip address is 0.0.0.0)"},
      {"nat<base_ip=10.1.0.0 ftp_in_ctrl_port=70000>", &kInside, "(failed to parse ftp_in_ctrl_port value)"},
      {"nat<base_ip=10.1.0.0 allow_active_data_redirect=2>", &kInside,
       "(failed to parse 'allow_active_data_redirect' value, expecting 0 or 1)"},
      {"napt<port1=9>", &kInside, "bad params ('translated_ip' is not specified): 'port1=9', correct format:\n"},
      {"napt<translated_ip=1.2.3.4 port1=9 port2=8>", &kInside, "(bad dynamic port range: port1(9) > port2(8))"},
      {"napt<translated_ip=1.2.3.4 flags=4>", &kInside, "(bad 'flags' value: expecting 0,1,2,3)"},
      {"napt<translated_ip=1.2.3.4 udp_timeout=x>", &kInside, "(failed to parse 'udp_timeout' value)"},
      {"nat_redirect<ftp=1>", &kPublicFtp, "(neither non-zero translated_ip or translated_port is specified)"},
      {"nat_redirect<translated_port=21 ftp=2>", &kPublicFtp, "(failed to parse ftp value: expecting 0 or 1)"},
      {"nat_redirect<translated_port=21 ftp_data_passive_port_min=9 ftp_data_passive_port_max=8>", &kPublicFtp,
       "(bad port range: ftp_data_passive_port_min > ftp_data_passive_port_max)"},
      {"nat_redirect<translated_ip=10.0.0.21 translated_port=21 ftp=1>", &udp_public,
       "(bad filter selector: only TCP protocol is allowed for ftp)"},
      {"nat<base_ip=10.1.0.0>", &kInside, ""},
      {"napt<translated_ip=1.2.3.4..1.2.3.9 port1=1000 port2=2000 flags=0>", &kInside, ""},
      {"nat_redirect<translated_ip=10.0.0.21>", &kInside, ""},
      {"nat_redirect<translated_ip=10.0.0.21 translated_port=2121>", &kPublicFtp, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    take_msgs();
    EXPECT_EQ(load(c.proc, *c.local), *c.message == '\0');
    if (*c.message) {
      EXPECT_TRUE(logged(take_msgs(), c.message)) << c.message;
    }
  }
}

}  // namespace
