// The legacy list's connection procedures on packets through the dispatcher and the in-memory port: a pass filter
// over every packet whose chain is made of legacy procedures, so a packet is delivered (incoming), sent
// (outgoing) or dropped; the reply filters they open, their lifetimes, and their refusals of bad options.
#include <gtest/gtest.h>
#include <kernel/kapi.h>
#include <kernel/packet_port.h>
#include <wire/bytes.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/cksum.h"
#include "core/drv.h"
#include "core/pkt.h"
#include "disp/disp.h"
#include "filter/fcache.h"
#include "filter/filt_db.h"
#include "filter/timer_wheel.h"
#include "fwproc/fwproc.h"
#include "pcap/niid.h"
#include "pcap/params.h"
#include "pcap/port.h"
#include "pcap/protect.h"
#include "pcap/workers.h"
#include "sadb/sadb.h"
#include "tests/engine.h"
#include "tests/fw_port_rig.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

// Guards both message vectors below. The tap appends under it and the two take functions swap
// under it, so a test can collect records without assuming which thread the tap ran on.
std::mutex g_mu;
// Holds the messages written while a filter is being loaded. The refusal test searches these for
// the reason a procedure's options were turned down.
std::vector<std::string> g_load_msgs;
std::vector<std::string> g_packet_msgs;  // the procedures' packet-time messages, whole records

// The callback that SetUp installs on the engine. It copies each record by pointer and length, so
// a record needs no terminating zero and the strings stay valid after the caller's buffer is gone.
void tap(uint32_t method, const uint8_t* p, uint32_t n, void*) {
  std::lock_guard lock(g_mu);
  // Load messages are picked by equality on the whole method value, so other kinds of firewall log
  // are left out. The next test is on bits instead: either the inbound or the outbound log bit is
  // enough.
  if (method == (sm::kTapFwLog | sm::kFwLogLoadMsg)) g_load_msgs.emplace_back(p, p + n);
  if (method & (sm::kTapInLog | sm::kTapOutLog)) g_packet_msgs.emplace_back(p, p + n);
}

// Swapping with an empty vector both returns the records and clears the global. A second call
// therefore returns just what was logged since the first, and tests call it once beforehand to
// drop old records.
std::vector<std::string> take_packet_msgs() {
  std::lock_guard lock(g_mu);
  std::vector<std::string> v;
  v.swap(g_packet_msgs);
  return v;
}

// Looks for the text inside each record on its own, so a text that is spread over two records is
// not found. An empty list gives false.
bool logged(const std::vector<std::string>& msgs, const std::string& text) {
  for (const std::string& m : msgs)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

// Works like take_packet_msgs, for the load-time records. The refusal test calls it before each
// load so that a message from the previous row cannot satisfy the current one.
std::vector<std::string> take_load_msgs() {
  std::lock_guard lock(g_mu);
  std::vector<std::string> v;
  v.swap(g_load_msgs);
  return v;
}

// Wraps a transport segment in a 20-byte IPv4 header without options. `frag` is written as the
// whole flags-and-offset word: 100 sets no flags and an offset of 100 units of 8 bytes, so the
// data starts at byte 800 of the datagram.
Bytes ipv4(const char* src, const char* dst, uint8_t proto, const Bytes& l4, uint16_t frag = 0) {
  Bytes p(20, 0);
  // Version 4 and a header length of five 32-bit words, which is the 20 bytes reserved above.
  // Adding IP options would mean changing this byte and the length given to the checksum.
  p[0] = 0x45;
  p[8] = 64;
  p[9] = proto;
  // inet_addr already returns the address in network byte order, so the bytes are copied as they
  // are. Storing them through store_be32 would reverse them on a little-endian machine.
  const uint32_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  p.insert(p.end(), l4.begin(), l4.end());
  // The total length is taken after the segment has been appended, so it covers header and
  // payload. The cast keeps 16 bits, so a packet must stay within 65535 bytes.
  wire::store_be16(p.data() + 2, uint16_t(p.size()));
  wire::store_be16(p.data() + 4, 0x1234);
  wire::store_be16(p.data() + 6, frag);
  // The checksum goes last, because it covers the fields stored above it. Its own two bytes are
  // still zero from the construction of the vector, as the calculation requires.
  wire::store_be16(p.data() + 10, uint16_t(sm::inet_cksum(p.data(), 20)));
  return p;
}

// Builds a datagram of 8 header bytes and 8 zero payload bytes, so the UDP length is 16 and the IP
// packet 36 bytes. The UDP checksum stays zero, which in IPv4 means that none was computed.
Bytes udp(const char* src, const char* dst, uint16_t sport, uint16_t dport) {
  Bytes l4(16, 0);
  wire::store_be16(l4.data(), sport);
  wire::store_be16(l4.data() + 2, dport);
  wire::store_be16(l4.data() + 4, uint16_t(l4.size()));
  return ipv4(src, dst, 17, l4);
}

// Builds a segment with no payload. `seq` and `ack` matter where a test follows a connection
// through its states; elsewhere the zero defaults are enough. The TCP checksum field is left at
// zero.
Bytes tcp(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint8_t flags, uint32_t seq = 0,
          uint32_t ack = 0) {
  Bytes l4(20, 0);
  wire::store_be16(l4.data(), sport);
  wire::store_be16(l4.data() + 2, dport);
  wire::store_be32(l4.data() + 4, seq);
  wire::store_be32(l4.data() + 8, ack);
  // The upper four bits hold the data offset: 5 words, or 20 bytes, so there are no TCP options
  // and a payload would begin right after this header.
  l4[12] = 0x50;
  l4[13] = flags;
  wire::store_be16(l4.data() + 14, 65535);
  return ipv4(src, dst, 6, l4);
}

// A TCP segment with ACK and PSH set and `payload`.
Bytes tcp_data(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
               const std::string& payload) {
  Bytes l4(20, 0);
  wire::store_be16(l4.data(), sport);
  wire::store_be16(l4.data() + 2, dport);
  wire::store_be32(l4.data() + 4, seq);
  wire::store_be32(l4.data() + 8, ack);
  l4[12] = 0x50;
  // ACK (0x10) plus PSH (0x08). The header is otherwise the one tcp() builds, and the payload is
  // appended after it, so the sequence number names the first payload byte.
  l4[13] = 0x18;
  wire::store_be16(l4.data() + 14, 65535);
  l4.insert(l4.end(), payload.begin(), payload.end());
  return ipv4(src, dst, 6, l4);
}

// Builds an 8-byte ICMP message with code 0, a zero checksum, the identifier in network order and
// sequence number 1. Type 8 makes it an echo request and type 0 a reply; the identifier is what
// ties the two together in these tests.
Bytes icmp(const char* src, const char* dst, uint8_t type, uint16_t id = 7) {
  return ipv4(src, dst, 1, {type, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), 0, 1});
}

// An ICMP port-unreachable from `src` to `dst` quoting `quoted`.
Bytes unreachable(const char* src, const char* dst, const Bytes& quoted) {
  Bytes l4 = {3, 3, 0, 0, 0, 0, 0, 0};
  // Quotes the 20-byte IP header and the first 8 bytes of the transport header, enough to show
  // both ports. `quoted` must be at least 28 bytes long, or the copy would read past its end; the
  // packets from udp() have 36.
  l4.insert(l4.end(), quoted.begin(), quoted.begin() + 28);
  return ipv4(src, dst, 1, l4);
}

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kAck = 0x10;
// The outcomes fate() reports. It can also return -1, which equals none of them, when one packet
// led to more than one delivery or transmission.
constexpr int kDropped = 0, kDelivered = 1, kSent = 2;

// One packet of a scripted exchange with its expected outcome. Steps are not independent: the
// dynamic filters opened by earlier steps of the same list decide what happens to later ones.
struct Step {
  const char* what;
  bool inbound;
  Bytes packet;
  int fate;
  uint32_t dynamic;  // dynamic filters after the step
};

// Fixture for tests that push packets through the shared engine. Each test gets its own in-memory
// port and rig, while the engine, and the timers table in it, outlive the single test.
class FwLegacy : public ::testing::Test {
protected:
  // The timers table sits in the shared engine's filter state, so it is made once before the first
  // test of the suite and released after the last, not rebuilt with each rig.
  static void SetUpTestSuite() { ASSERT_EQ(sm::vpn_timers_table_init(sm::test::engine().filter.timers), 0); }
  static void TearDownTestSuite() { sm::vpn_timers_table_fini(sm::test::engine().filter.timers); }
  // The rig is built and checked first, then the tap is installed, and then the load messages
  // gathered so far are thrown away, so that the test starts with an empty list. Packet messages
  // are not cleared here; a test that reads them clears them itself.
  void SetUp() override {
    rig_ = std::make_unique<sm::test::FwPortRig>(port_);
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    sm::fwrap_set_tap(sm::test::engine().filter, tap, nullptr);
    take_load_msgs();
  }
  void TearDown() override {
    // The tap is taken off before the rig is destroyed, so nothing logged during the teardown
    // reaches the vectors.
    sm::fwrap_set_tap(sm::test::engine().filter, nullptr, nullptr);
    rig_.reset();
  }

  // Replaces the filters by one pass filter over every packet with the procedure items; false when refused.
  bool load(const std::vector<std::string>& procs, uint8_t log = 0) {
    // The flush comes before the push, so a refused filter leaves no earlier one in force. The
    // tables depend on this as well: their dynamic filter counts start again from zero after each
    // load.
    sm::filt_full_flush(sm::test::engine().filter);
    // The reference number is raised for each attempt, including refused ones, so no two loads in
    // a test share a number. The first one used is 701.
    return rig_->push_filter(++ref_, sm::kFiltPass, procs, log);
  }

  // Runs one packet and works out its outcome from how much the port's delivered and sent lists
  // grew. The sizes are noted before the run, because the lists keep the packets of earlier steps.
  int fate(bool inbound, const Bytes& p) {
    const size_t up = port_.delivered().size(), out = port_.sent().size();
    EXPECT_TRUE(rig_->run(inbound, p.data(), uint32_t(p.size())));
    const size_t delivered = port_.delivered().size() - up, sent = port_.sent().size() - out;
    // One packet should come out at most once. The value -1 makes an exact comparison fail instead
    // of hiding a duplicate behind kDelivered or kSent.
    if (delivered + sent > 1) return -1;
    return delivered ? kDelivered : sent ? kSent : kDropped;
  }

  // Runs the packets in order: what becomes of each, and how many dynamic filters there are after it.
  void play(const std::vector<Step>& steps) {
    // The count is checked after the packet has run, so it includes a filter which that same
    // packet opened. EXPECT is used so that a failed step is reported under its name and the
    // remaining steps still run.
    for (const Step& st : steps) {
      SCOPED_TRACE(st.what);
      EXPECT_EQ(fate(st.inbound, st.packet), st.fate);
      EXPECT_EQ(dynamic_count(), st.dynamic);
    }
  }

  static uint32_t dynamic_count() { return sm::filt_dynamic_linked_count(sm::test::engine().filter); }

  // The seconds left of the newest dynamic filter (0 when none).
  static uint32_t newest_remaining() {
    // The shared lock is held from reading the head pointer until the remaining time has been
    // computed, so the list cannot be changed under an exclusive lock in between. The newest
    // filter is taken to be the one at the head.
    sm::FilterState& fs = sm::test::engine().filter;
    std::shared_lock lock(fs.db_lock);
    return fs.dyn.head ? sm::filt_remaining(fs.dyn.head) : 0;
  }

  uint32_t ref_ = 700;
  // Declared before the rig, which is built on it: members are destroyed in reverse order, so the
  // port outlives the rig. fate() reads its results straight from this object.
  kapi::MemoryPacketPort port_;
  std::unique_ptr<sm::test::FwPortRig> rig_;
};

// The DNS-like query shared by many tables: client port 5000 to port 53. The answers in the tables
// swap these addresses and ports, so a change here has to be carried over to them.
const Bytes kQuery = udp("10.0.0.1", "192.0.2.53", 5000, 53);

// Each case: a chain, then packets in order with what becomes of them and how many reply filters exist after.
TEST_F(FwLegacy, VerdictTables) {
  struct Case {
    std::vector<std::string> chain;
    std::vector<Step> steps;
  } const cases[] = {
      {{"udp<udp={-192.0.2.53:53}>"},
       {{"unsolicited inbound UDP", true, udp("192.0.2.53", "10.0.0.1", 53, 5000), kDropped, 0},
        {"a query", false, kQuery, kSent, 1},
        {"its answer", true, udp("192.0.2.53", "10.0.0.1", 53, 5000), kDelivered, 1},
        {"an answer from another port", true, udp("192.0.2.53", "10.0.0.1", 5353, 5000), kDelivered, 1},
        {"another server", true, udp("192.0.2.54", "10.0.0.1", 53, 5000), kDropped, 1},
        {"a query elsewhere", false, udp("10.0.0.1", "192.0.2.54", 5000, 53), kDropped, 1},
        {"TCP to the server", false, tcp("10.0.0.1", "192.0.2.53", 5000, 53, kSyn), kDropped, 1}}},
      {{"udp<udp={-192.0.2.53:53} reply_from_any_port=0>"},
       {{"a query", false, kQuery, kSent, 1},
        {"its answer", true, udp("192.0.2.53", "10.0.0.1", 53, 5000), kDelivered, 1},
        {"an answer from another port", true, udp("192.0.2.53", "10.0.0.1", 5353, 5000), kDropped, 1}}},
      {{"udp<udp={-192.0.2.53:53} accept_reply=0>"},
       {{"a query", false, kQuery, kSent, 0},
        {"its answer", true, udp("192.0.2.53", "10.0.0.1", 53, 5000), kDropped, 0}}},
      {{"generic_udp<ip_dst1=192.0.2.53 ip_dst2=192.0.2.53 port_dst1=53 port_dst2=53>"},
       {{"a query", false, kQuery, kSent, 1},
        {"an answer from another port", true, udp("192.0.2.53", "10.0.0.1", 5353, 5000), kDelivered, 1},
        {"a query to another port", false, udp("10.0.0.1", "192.0.2.53", 5001, 54), kDropped, 1}}},
      {{"ip<accept_reply=0>"},
       {{"UDP opens nothing", false, kQuery, kSent, 0},
        {"TCP opens a connection filter", false, tcp("10.0.0.1", "192.0.2.80", 4000, 80, kSyn), kSent, 1}}},
      {{"generic_ip<accept_reply=0>"},
       {{"UDP opens nothing", false, kQuery, kSent, 0},
        {"TCP still does", false, tcp("10.0.0.1", "192.0.2.80", 4000, 80, kSyn), kSent, 1}}},
      // The first procedure that matches decides; one that does not match only turns the default to drop.
      {{"udp<udp={-192.0.2.53:53}>", "tcp<tcp={-192.0.2.80:80}>"},
       {{"TCP matches the second", false, tcp("10.0.0.1", "192.0.2.80", 4000, 80, kSyn), kSent, 1},
        {"UDP matches the first", false, kQuery, kSent, 2},
        {"neither", false, udp("10.0.0.1", "192.0.2.99", 5000, 53), kDropped, 2}}},
      // A matching drop entry drops at once; packets it does not match go on to the next procedure.
      {{"generic_ip<pass=0 ip_dst1=192.0.2.1 ip_dst2=192.0.2.1>", "generic_ip<accept_reply=0>"},
       {{"to the dropped host", false, udp("10.0.0.1", "192.0.2.1", 5000, 53), kDropped, 0},
        {"to another", false, udp("10.0.0.1", "192.0.2.2", 5000, 53), kSent, 0},
        {"from the dropped host", true, udp("192.0.2.1", "10.0.0.1", 53, 5000), kDelivered, 0}}},
      {{"udp<pass=0 udp={-192.0.2.53:53}>"},
       {{"the dropped service", false, kQuery, kDropped, 0},
        {"anything else is unmatched", false, udp("10.0.0.1", "192.0.2.54", 5000, 53), kDropped, 0}}},
      {{"udp<match_only=2 accept_reply=0>"},
       {{"outbound is unmatched", false, kQuery, kDropped, 0},
        {"inbound matches", true, udp("192.0.2.9", "10.0.0.1", 5000, 53), kDelivered, 0}}},
      {{"udp<match_only=1 accept_reply=0>"},
       {{"outbound matches", false, kQuery, kSent, 0},
        {"inbound is unmatched", true, udp("192.0.2.9", "10.0.0.1", 5000, 53), kDropped, 0}}},
      {{"udp<udp={-192.0.2.0/24}>"},
       {{"TCP inside the addresses", false, tcp("10.0.0.1", "192.0.2.53", 5000, 53, kSyn), kDropped, 0}}},
      // p1 alone spans protocols 6..255 in whole port words: UDP lies inside, ICMP does not.
      {{"generic_ip<p1=6 accept_reply=0>"},
       {{"UDP", false, kQuery, kSent, 0}, {"ICMP", false, icmp("10.0.0.1", "192.0.2.1", 8), kDropped, 0}}},
      // An ICMP error is matched by the packet it quotes and opens nothing.
      {{"udp<udp={-192.0.2.53:53}>"},
       {{"an error about our query", true, unreachable("192.0.2.53", "10.0.0.1", kQuery), kDelivered, 0},
        {"an error about another packet", true,
         unreachable("192.0.2.54", "10.0.0.1", udp("10.0.0.1", "192.0.2.54", 5000, 53)), kDropped, 0}}},
      // A later fragment of a matching datagram passes as matched and opens nothing.
      {{"udp<>"},
       {{"a later fragment", false, ipv4("10.0.0.1", "192.0.2.53", 17, Bytes(16, 0), 100), kSent, 0},
        {"a whole datagram", false, kQuery, kSent, 1}}},
      {{"tcp<>"},
       {{"every TCP packet matches", false, tcp("10.0.0.1", "192.0.2.80", 4000, 80, kSyn), kSent, 1},
        {"UDP does not", false, kQuery, kDropped, 1}}},
      {{"generic_tcp<ip_dst1=192.0.2.80 ip_dst2=192.0.2.80 port_dst1=80 port_dst2=80>"},
       {{"to the service", false, tcp("10.0.0.1", "192.0.2.80", 4000, 80, kSyn), kSent, 1},
        {"its answer", true, tcp("192.0.2.80", "10.0.0.1", 80, 4000, kSyn | kAck, 900, 1), kDelivered, 1},
        {"unsolicited", true, tcp("192.0.2.80", "10.0.0.1", 80, 4001, kSyn | kAck), kDropped, 1}}},
  };
  // Each case replaces the filter of the one before, so cases can be reordered or removed freely,
  // unlike the steps inside them. The trace name joins the whole chain, since several cases start
  // with the same procedure.
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& p : c.chain) name += p + " ";
    SCOPED_TRACE(name);
    // ASSERT ends the test when a chain is refused, because after the flush there would be no
    // filter for the steps to test.
    ASSERT_TRUE(load(c.chain));
    play(c.steps);
  }
}

// A TCP connection's filter follows the tracker's states: 120 s while the handshake runs, the established
// lifetime once both sides have spoken, the TIME_WAIT one after both FINs.
TEST_F(FwLegacy, TcpConnectionLifetimes) {
  // The two lifetimes given here differ from the defaults of 7200 and 120, so the rows for the
  // established and TIME_WAIT states also show that the options reach the filter.
  ASSERT_TRUE(load({"tcp<tcp={-192.0.2.80:80} estab_t=7000 time_wait_t=100>"}));
  const char* c = "10.0.0.1";
  const char* s = "192.0.2.80";
  // A range is used because whole seconds may pass between the packet and the reading. The upper
  // bounds follow the options: after the client's FIN is acknowledged at most 1800 (close_wait_t)
  // are left, after the server's FIN 30 (last_ack_t), and after the last ACK 100 (time_wait_t).
  // SYN and FIN each take one sequence number, so the FIN at 101 is acknowledged with 102.
  struct Row {
    const char* what;
    bool inbound;
    Bytes packet;
    uint32_t at_least, at_most;
  } const rows[] = {
      {"SYN", false, tcp(c, s, 4000, 80, kSyn, 100), 100, 120},
      {"SYN+ACK", true, tcp(s, c, 80, 4000, kSyn | kAck, 900, 101), 50, 120},
      {"ACK", false, tcp(c, s, 4000, 80, kAck, 101, 901), 6900, 7000},
      {"client FIN", false, tcp(c, s, 4000, 80, kFin | kAck, 101, 901), 110, 120},
      {"server ACK", true, tcp(s, c, 80, 4000, kAck, 901, 102), 1790, 1800},
      {"server FIN", true, tcp(s, c, 80, 4000, kFin | kAck, 901, 102), 25, 30},
      {"last ACK", false, tcp(c, s, 4000, 80, kAck, 102, 902), 90, 100},
  };
  // The rows are one connection and must run in this order, since each packet moves the state
  // reached by the one before.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_NE(fate(r.inbound, r.packet), kDropped);
    // The connection keeps a single filter whose lifetime is changed. If a packet opened a second
    // one, newest_remaining() would read that one instead.
    EXPECT_EQ(dynamic_count(), 1u);
    const uint32_t left = newest_remaining();
    EXPECT_GE(left, r.at_least);
    EXPECT_LE(left, r.at_most);
  }
}

// Checks that session_timeout becomes the lifetime of the filter that a packet opens, for UDP and
// for ICMP. The time is read right after the packet and compared exactly, with values other than
// the default of 120.
TEST_F(FwLegacy, ReplyFilterLifetimeAndEchoReplies) {
  ASSERT_TRUE(load({"udp<session_timeout=30>"}));
  EXPECT_EQ(fate(false, kQuery), kSent);
  EXPECT_EQ(newest_remaining(), 30u);
  // An echo request's filter matches the echo replies.
  ASSERT_TRUE(load({"generic_ip<p1=1 p2=1 session_timeout=40>"}));
  EXPECT_EQ(fate(false, icmp("10.0.0.1", "192.0.2.1", 8, 77)), kSent);
  ASSERT_EQ(dynamic_count(), 1u);
  EXPECT_EQ(newest_remaining(), 40u);
  // The second procedure would accept the ping, so the drop below shows that a matching pass=0
  // entry ends the chain before it is reached.
  ASSERT_TRUE(load({"generic_ip<p1=1 p2=1 pass=0>", "ip<accept_reply=0>"}));
  EXPECT_EQ(fate(false, icmp("10.0.0.1", "192.0.2.1", 8, 77)), kDropped);
}

TEST_F(FwLegacy, EchoRequestOpensAFilterForItsReplies) {
  // Outbound pings only; the reply filter lets the replies of the same identifier back in.
  ASSERT_TRUE(load({"ip<match_only=1>"}));
  // The same reply is sent again after our ping and is then delivered. Dropping it here shows that
  // the later delivery comes from the dynamic filter and not from the loaded one.
  EXPECT_EQ(fate(true, icmp("192.0.2.1", "10.0.0.1", 0, 77)), kDropped);
  EXPECT_EQ(fate(false, icmp("10.0.0.1", "192.0.2.1", 8, 77)), kSent);
  EXPECT_EQ(dynamic_count(), 1u);
  EXPECT_EQ(fate(true, icmp("192.0.2.1", "10.0.0.1", 0, 77)), kDelivered);
  EXPECT_EQ(fate(true, icmp("192.0.2.1", "10.0.0.1", 0, 78)), kDropped);
  // The identifier is right but the type is 8, a request. The filter opened by our ping admits
  // replies, so it does not let the other host ping us.
  EXPECT_EQ(fate(true, icmp("192.0.2.1", "10.0.0.1", 8, 77)), kDropped);
}

// An FTP client here, its server outside: the control connection, a passive and an active data connection, and
// the commands the modes refuse.
TEST_F(FwLegacy, FtpSessions) {
  const char* c = "10.0.0.1";
  const char* s = "192.0.2.21";
  // Both helpers fix the acknowledgement number and leave the sequence number to the caller, who
  // must advance it by the length of the previous line. USER anonymous with its line end is 16
  // bytes, so PASS starts at 116; PASS takes 13 more, so PASV starts at 129.
  const auto out = [&](uint32_t seq, const std::string& line) { return tcp_data(c, s, 40000, 21, seq, 501, line); };
  const auto in = [&](uint32_t seq, const std::string& line) { return tcp_data(s, c, 21, 40000, seq, 200, line); };
  // FTP gives a port as two decimal bytes: 19,137 is 19*256+137 = 5001 and 200,10 is 200*256+10 =
  // 51210, the ports used by the data connections. The direction matters too: for passive data
  // just the client may open the connection, for active data just the server, from port 20.
  const std::vector<Step> session = {
      {"control SYN", false, tcp(c, s, 40000, 21, kSyn, 99), kSent, 1},
      {"control SYN+ACK", true, tcp(s, c, 21, 40000, kSyn | kAck, 500, 100), kDelivered, 1},
      {"USER", false, out(100, "USER anonymous\r\n"), kSent, 1},
      {"PASS", false, out(116, "PASS secret\r\n"), kSent, 1},
      {"PASV", false, out(129, "PASV\r\n"), kSent, 1},
      {"227", true, in(501, "227 Entering Passive Mode (192,0,2,21,19,137).\r\n"), kDelivered, 2},
      {"the server opening the passive data", true, tcp(s, c, 5001, 40001, kSyn), kDropped, 2},
      {"the client opening it", false, tcp(c, s, 40001, 5001, kSyn, 7000), kSent, 3},
      {"its answer", true, tcp(s, c, 5001, 40001, kSyn | kAck, 9000, 7001), kDelivered, 3},
      {"PORT", false, out(135, "PORT 10,0,0,1,200,10\r\n"), kSent, 4},
      {"the client opening the active data", false, tcp(c, s, 51210, 20, kSyn), kDropped, 4},
      {"the server opening it", true, tcp(s, c, 20, 51210, kSyn, 3000), kDelivered, 4},
      {"the client answering", false, tcp(c, s, 51210, 20, kSyn | kAck, 4000, 3001), kSent, 4},
      {"PORT naming another host", false, out(157, "PORT 10,0,0,7,200,10\r\n"), kDropped, 4},
      {"another service", false, tcp(c, s, 40002, 80, kSyn), kDropped, 4},
  };
  // With flags=1 only active mode is allowed and with flags=2 only passive mode. In the flags=2
  // case PASV leaves the count at 1, because the data filter is opened by the server's 227 answer
  // and not by the command. The line after a refused one reuses sequence number 100, as the
  // refused line was never sent on.
  struct Case {
    const char* proc;
    std::vector<Step> steps;
  } const cases[] = {
      {"ftp<flags=3>", session},
      {"generic_ftp<>", session},
      {"ftp<ip={10.0.0.0/24-192.0.2.0/24}>", session},
      {"ftp<flags=1>",
       {{"control SYN", false, tcp(c, s, 40000, 21, kSyn, 99), kSent, 1},
        {"PASV", false, out(100, "PASV\r\n"), kDropped, 1},
        {"PORT", false, out(100, "PORT 10,0,0,1,200,10\r\n"), kSent, 2}}},
      {"ftp<flags=2>",
       {{"control SYN", false, tcp(c, s, 40000, 21, kSyn, 99), kSent, 1},
        {"PORT", false, out(100, "PORT 10,0,0,1,200,10\r\n"), kDropped, 1},
        {"PASV", false, out(100, "PASV\r\n"), kSent, 1}}},
      {"ftp<ip={10.0.0.0/24-192.0.2.99}>",
       {{"a server outside the list", false, tcp(c, s, 40000, 21, kSyn, 99), kDropped, 0}}},
      {"generic_ftp<control_port=2121>",
       {{"port 21", false, tcp(c, s, 40000, 21, kSyn, 99), kDropped, 0},
        {"port 2121", false, tcp(c, s, 40000, 2121, kSyn, 99), kSent, 1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.proc);
    // The full session is replayed with the same addresses and ports under three procedures.
    // Reloading removes the control connection's filter, so each replay begins again with its SYN
    // at a count of 1.
    ASSERT_TRUE(load({k.proc}));
    play(k.steps);
  }
}

// Checks what the procedure writes to the log about the control connection: the request lines, the
// reasons for refused commands, the hidden password, and the log level that turns the request
// lines on.
TEST_F(FwLegacy, FtpMessages) {
  const char* c = "10.0.0.1";
  const char* s = "192.0.2.21";
  const auto out = [&](const std::string& line) { return tcp_data(c, s, 40000, 21, 100, 501, line); };
  // Level 3 is the one at which request lines are logged; the second half of the test loads the
  // same procedure at level 2 and expects none.
  ASSERT_TRUE(load({"ftp<flags=1>"}, 3));
  take_packet_msgs();
  EXPECT_EQ(fate(false, tcp(c, s, 40000, 21, kSyn, 99)), kSent);
  EXPECT_EQ(fate(false, out("PASS secret\r\n")), kSent);
  // Servers read commands in any case: a password sent as "pass" is kept out of the log as well.
  EXPECT_EQ(fate(false, out("pass hunter2\r\n")), kSent);
  EXPECT_EQ(fate(false, out("Pass hunter3\r\n")), kSent);
  EXPECT_EQ(fate(false, out("PASV\r\n")), kDropped);
  EXPECT_EQ(fate(false, out("PORT 10,0,0,7,200,10\r\n")), kDropped);
  // The command carries a raw escape byte. The log is expected to show it as the four characters
  // \x1B, which keeps a terminal from acting on it when the log is displayed.
  EXPECT_EQ(fate(false, out("NOOP \x1b[2J\r\n")), kSent);
  const std::vector<std::string> msgs = take_packet_msgs();
  EXPECT_TRUE(logged(msgs, "[FTP REQUEST] PASS *"));
  EXPECT_FALSE(logged(msgs, "secret"));
  // The common part of hunter2 and hunter3, so this one search covers both the lower-case and the
  // mixed-case command.
  EXPECT_FALSE(logged(msgs, "hunter"));
  EXPECT_TRUE(logged(msgs, "[FTP]: passive mode is not allowed"));
  EXPECT_TRUE(logged(msgs, "[FTP]: active mode: data redirection to another host (10.0.0.7) is not supported"));
  EXPECT_TRUE(logged(msgs, "[FTP REQUEST] NOOP \\x1B[2J"));
  // Below the verbose level the lines are not logged.
  ASSERT_TRUE(load({"ftp<flags=1>"}, 2));
  // The check that follows is for the absence of a text, so any record left from the verbose half
  // would make it fail.
  take_packet_msgs();
  EXPECT_EQ(fate(false, tcp(c, s, 40000, 21, kSyn, 99)), kSent);
  EXPECT_EQ(fate(false, out("USER x\r\n")), kSent);
  EXPECT_FALSE(logged(take_packet_msgs(), "[FTP REQUEST]"));
}

TEST_F(FwLegacy, IcmpTables) {
  const char* h = "10.0.0.1";
  const char* t = "192.0.2.1";
  // The four packets are two exchanges with identifier 77: our ping with its reply, and the
  // outside host's ping with ours. Cases that need a packet belonging to neither use 78 or 99.
  const Bytes ping = icmp(h, t, 8, 77), pong = icmp(t, h, 0, 77);
  const Bytes their_ping = icmp(t, h, 8, 77), our_pong = icmp(h, t, 0, 77);
  // The `icmp` cases need accept_echo_reply=1 before a ping opens a filter for its reply. The
  // `icmp_echo` cases keep the count at 0: match_only there names the side that may ping, and the
  // replies to those pings pass in the other direction without a dynamic filter.
  struct Case {
    std::vector<std::string> chain;
    std::vector<Step> steps;
  } const cases[] = {
      {{"icmp<icmp_type=8 accept_echo_reply=1 session_timeout=10>"},
       {{"a reply before any request", true, pong, kDropped, 0},
        {"our ping", false, ping, kSent, 1},
        {"its reply", true, pong, kDelivered, 1},
        {"a reply of another identifier", true, icmp(t, h, 0, 78), kDropped, 1},
        {"a request from outside", true, icmp(t, h, 8, 99), kDelivered, 2}}},
      {{"icmp<icmp_type=8>"},
       {{"our ping opens nothing", false, ping, kSent, 0}, {"its reply", true, pong, kDropped, 0}}},
      {{"icmp<pass=0 match_only=2>", "ip<accept_reply=0>"},
       {{"an outbound ping", false, ping, kDropped, 0},
        {"an inbound ping", true, their_ping, kDropped, 0},
        {"UDP goes on to the next procedure", false, kQuery, kSent, 0}}},
      {{"icmp<match_only=2>"}, {{"outbound", false, ping, kDropped, 0}, {"inbound", true, their_ping, kDelivered, 0}}},
      {{"icmp<>"}, {{"UDP lies outside", false, kQuery, kDropped, 0}}},
      {{"icmp_echo<match_only=1>"},
       {{"our ping", false, ping, kSent, 0},
        {"its reply", true, pong, kDelivered, 0},
        {"a ping from outside", true, their_ping, kDropped, 0},
        {"our reply to it", false, our_pong, kDropped, 0}}},
      {{"icmp_echo<match_only=2>"},
       {{"our ping", false, ping, kDropped, 0},
        {"a ping from outside", true, their_ping, kDelivered, 0},
        {"our reply to it", false, our_pong, kSent, 0}}},
      {{"icmp_echo<ip_src=192.0.2.0/24>"},
       {{"a ping from the range", true, their_ping, kDelivered, 0},
        {"a ping from elsewhere", true, icmp("198.51.100.1", h, 8), kDropped, 0},
        {"an ICMP error", true, unreachable(t, h, kQuery), kDropped, 0},
        {"UDP", true, udp(t, h, 53, 5000), kDropped, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain[0]);
    ASSERT_TRUE(load(c.chain));
    play(c.steps);
  }
  // The tables above check just the number of filters. This reload checks the lifetime as well:
  // the filter opened by the ping must have the 10 seconds of session_timeout left.
  ASSERT_TRUE(load({"icmp<icmp_type=8 accept_echo_reply=1 session_timeout=10>"}));
  EXPECT_EQ(fate(false, ping), kSent);
  EXPECT_EQ(newest_remaining(), 10u);
}

// Like udp(), but with a text payload. The length field is written after the payload has been
// appended, so it holds 8 plus the size of the text.
Bytes udp_data(const char* src, const char* dst, uint16_t sport, uint16_t dport, const std::string& payload) {
  Bytes l4(8, 0);
  wire::store_be16(l4.data(), sport);
  wire::store_be16(l4.data() + 2, dport);
  l4.insert(l4.end(), payload.begin(), payload.end());
  wire::store_be16(l4.data() + 4, uint16_t(l4.size()));
  return ipv4(src, dst, 17, l4);
}

// INVITEs open a signalling filter and one per distinct media port (or the data_port); other requests open none.
TEST_F(FwLegacy, SipInvites) {
  const char* h = "10.0.0.1";
  const char* p = "192.0.2.50";
  // Sends from port 5060 to port 5060. The blank line ending the headers is part of the fixed
  // text, so `body` is the session description alone and may be empty.
  const auto invite = [&](const std::string& body) {
    return udp_data(h, p, 5060, 5060,
                    "INVITE sip:bob@192.0.2.50 SIP/2.0\r\nContent-Type: application/sdp\r\n\r\n" + body);
  };
  // Two media lines with different ports, 49170 and 51372. With the signalling filter that makes
  // the 3 filters expected below; `same` repeats one port and so gives 2.
  const std::string av = "v=0\r\nm=audio 49170 RTP/AVP 0\r\nm=video 51372 RTP/AVP 31\r\n";
  const std::string same = "v=0\r\nm=audio 49170 RTP/AVP 0\r\nm=video 49170 RTP/AVP 31\r\n";
  const std::string video = "v=0\r\nm=video 51372 RTP/AVP 31\r\n";
  // The BYE comes before the INVITE in the first case, so its count of 0 shows that it opened
  // nothing. With data_port=40000 the same body gives 2 filters instead of 3, since the option
  // takes the place of both media ports.
  struct Case {
    const char* proc;
    std::vector<Step> steps;
  } const cases[] = {
      {"sip<>",
       {{"a BYE", false, udp_data(h, p, 5060, 5060, "BYE sip:bob@192.0.2.50 SIP/2.0\r\n\r\n"), kSent, 0},
        {"an INVITE with audio and video", false, invite(av), kSent, 3},
        {"its RTP", true, udp_data(p, h, 49170, 49170, "rtp"), kDelivered, 3}}},
      {"sip<>", {{"one port for both", false, invite(same), kSent, 2}}},
      {"sip<>", {{"video alone", false, invite(video), kSent, 2}}},
      {"sip<>", {{"no body", false, invite(""), kSent, 1}}},
      {"sip<data_port=40000>", {{"the body is not read", false, invite(av), kSent, 2}}},
      {"sip<>", {{"a ping is not SIP", false, icmp(h, p, 8), kDropped, 0}}},
      {"sip<pass=0 ip_dst1=192.0.2.50 ip_dst2=192.0.2.50>", {{"dropped", false, invite(av), kDropped, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    // Several rows use the same procedure text. They still need their own load, or the filters
    // opened by the previous INVITE would be added to the count.
    ASSERT_TRUE(load({c.proc}));
    play(c.steps);
  }
}

// The catalogue's help texts of a few classes, whole.
TEST(FwLegacyCatalogue, HelpTexts) {
  const sm::fwproc_list& legacy = sm::fwproc_legacy_list();
  // Looks a class up by name with a linear search of the list. A name that is not there gives an
  // empty string, so the last loop of this test checks both that a class is listed and that it has
  // a help text.
  const auto help = [&](const std::string& name) -> std::string {
    for (uint32_t i = 0; i < sm::fwproc_list_size(&legacy); ++i) {
      const sm::fwproc_class* c = sm::fwproc_list_class(&legacy, i);
      if (c->name == name) return c->help;
    }
    return "";
  };
  // The sentences shared by several classes are kept once here. The comparisons are on the whole
  // text, so line breaks, spaces and the order of the pieces count, and a new option or changed
  // default in a help text must be repeated here.
  const std::string unmatched =
      "for unmatched packets, set default filter action to drop them, then call next firewall procedure;\n";
  const std::string matched =
      "for matched packets, if pass==0 then drop them immediately, else call next firewall procedure, at last apply "
      "filter action;\n";
  const std::string match_only =
      "if match_only==1 - match only output packets, if match_only==2 - match only input onces, if "
      "match_only==3(default) - match packets in both directions;\n";
  EXPECT_EQ(help("generic_ip"),
            unmatched + matched +
                "for TCP or if accept_reply==1 - create dynamic filter to match and call next firewall procedures\non "
                "reply and next request packets; parameters:\nip_{src,dst}{1,2}=x.x.x.x\np{1,2}=a\naccept_reply=1\n"
                "pass=1\nsession_timeout=120\n");
  EXPECT_EQ(help("tcp"),
            unmatched + matched + match_only +
                "also create dynamic filter to match and call next firewall procedures on reply and next "
                "request packets;\nparameters:\ntcp={a.a.a.a,n.n.n.n..m.m.m.m:80..90,c.c.c.c/d:80-h.h.h.h},"
                "{:8080..8081-}match_only=3\npass=1\nestab_t=7200\nsyn_sent_t=120\nsyn_rcvd_t=60\n"
                "fin_wait_t=120\ntime_wait_t=120\nclosing_t=20\nclose_wait_t=1800\nlast_ack_t=30\n");
  EXPECT_EQ(help("icmp_echo"),
            unmatched + match_only + "parameters:\nip_{src,dst}=0.0.0.0[..255.255.255.255|/32]\nmatch_only=3\n");
  // This class puts its own sentence before the shared one and has its own wording for matched
  // packets, so `matched` is not used here.
  EXPECT_EQ(help("generic_ftp"),
            "catch FTP packets on control connection and create dynamic filter to pass packets on data connection;\n" +
                unmatched +
                "for matched packets, call next firewall procedure, at last apply filter action;\nparameters:\n"
                "ip_{src,dst}{1,2}=x.x.x.x\nflags=3\ncontrol_port=21\nact_data_port=control_port-1\nwhere\nflags: 1 - "
                "allow active mode, 2 - allow passive mode, 3 - allow both modes;\ncontrol_port: FTP service control "
                "port,\nact_data_port: active-mode FTP service data port\n");
  for (const char* name : {"generic_ip", "ip", "generic_udp", "udp", "generic_tcp", "tcp", "generic_ftp", "ftp", "icmp",
                           "icmp_echo", "sip"})
    EXPECT_NE(help(name), "") << name;
}

TEST_F(FwLegacy, BadOptionsRefuseTheFilter) {
  // The end of the full refusal message: the quote that closes the echoed options, then the start
  // of the format help. Joined to the first row, it checks that the reason, the options as typed
  // and the help appear in this order.
  const char* const gip = "', correct format:\nip_{src,dst}{1,2}=x.x.x.x\np{1,2}=a\naccept_reply=1\n";
  // `message` only has to occur somewhere in a record, so most rows give just the reason. The
  // values lie outside the allowed range or are not numbers: 300 is too big for a protocol, 65536
  // for a port and 33 for an address mask. The row with ip_dst2 written before ip_dst1 shows that
  // a range is compared after both ends have been read.
  struct Case {
    std::string proc;
    std::string message;
  } const cases[] = {
      {"generic_ip<ip_src1=1.2.3>", std::string("bad params (failed to parse 'ip_src1' value): 'ip_src1=1.2.3") + gip},
      {"generic_ip<ip_src2=x>", "bad params (failed to parse 'ip_src2' value)"},
      {"generic_ip<ip_src1=10.0.0.2 ip_src2=10.0.0.1>", "bad params (bad ip_src range: 'ip_src1' > 'ip_src2')"},
      {"generic_ip<ip_dst1=256.0.0.1>", "bad params (failed to parse 'ip_dst1' value)"},
      {"generic_ip<ip_dst2=10.0.0.1 ip_dst1=10.0.0.2>", "bad params (bad ip_dst range: 'ip_dst1' > 'ip_dst2')"},
      {"generic_ip<p1=7 p2=6>", "bad params (bad protocol range: 'p1 > 'p2'): 'p1=7 p2=6'"},
      {"generic_ip<p1=300>", "bad params (failed to parse 'p1' value)"},
      {"generic_ip<p2=x>", "bad params (failed to parse 'p2' value)"},
      {"generic_ip<accept_reply=2>", "bad params (failed to parse accept_reply value: expecting 0 or 1)"},
      {"generic_ip<pass=yes>", "bad params (failed to parse pass value: expecting 0 or 1)"},
      {"generic_ip<session_timeout=70000>", "bad params (failed to parse session_timeout value)"},
      {"generic_udp<port_src1=65536>", "bad params (failed to parse 'port_src1' value)"},
      {"generic_udp<port_src2=x>", "bad params (failed to parse 'port_src2' value)"},
      {"generic_udp<port_src1=9 port_src2=8>", "bad params (bad port_src range: 'port_src1' > 'port_src2')"},
      {"generic_udp<port_dst1=x>", "bad params (failed to parse 'port_dst1' value)"},
      {"generic_udp<port_dst2=x>", "bad params (failed to parse 'port_dst2' value)"},
      {"generic_udp<port_dst1=9 port_dst2=8>",
       "bad params (bad port_dst range: 'port_dst1' > 'port_dst2'): 'port_dst1=9 port_dst2=8', correct "
       "format:\nip_{src,dst}{1,2}=x.x.x.x\nport_{src,dst}{1,2}=n\naccept_reply=1\npass=1\nreply_from_any_port=1\n"
       "session_timeout=120\n"},
      {"generic_udp<reply_from_any_port=x>",
       "bad params (failed to parse reply_from_any_port value: expecting 0 or 1)"},
      {"generic_tcp<estab_t=x>",
       "bad params (failed to parse 'estab_t' value): 'estab_t=x', correct format:\n"
       "ip_{src,dst}{1,2}=x.x.x.x\nport_{src,dst}{1,2}=n\npass=1\nestab_t=7200\n"},
      {"ip<match_only=4>",
       "bad params (failed to parse match_only value: expecting 1, 2 or 3): 'match_only=4', "
       "correct format:\nip={a.a.a.a,"},
      {"ip<ip=1.2.3.4/33->", "bad params (too big 'ip source' address mask value: > 32)"},
      {"udp<udp=-1.2.3.4:70000>", "correct format:\nudp={a.a.a.a,n.n.n.n..m.m.m.m:80..90"},
      {"tcp<tcp=-1.2.3.4:x last_ack_t=1>", "correct format:\ntcp={a.a.a.a,"},
      {"tcp<time_wait_t=99999>", "bad params (failed to parse 'time_wait_t' value): 'time_wait_t=99999'"},
      {"icmp<icmp_type=x>",
       "bad params (failed to parse icmp_type value): 'icmp_type=x', correct format:\n"
       "ip_{src,dst}{1,2}=x.x.x.x\nmatch_only=3\nicmp_{type,code}{1,2}=k\n"},
      {"icmp<icmp_code=256>", "bad params (failed to parse icmp_code value)"},
      {"icmp<accept_echo_reply=2>", "bad params (failed to parse accept_echo_reply value: expecting 0 or 1)"},
      {"icmp<session_timeout=x>", "bad params (failed to parse session_timeout value)"},
      {"icmp<match_only=0>", "bad params (failed to parse match_only value: expecting 1, 2 or 3)"},
      {"icmp_echo<ip_src=1.2.3.4/33>",
       "bad params (too big 'ip_src' address mask value: > 32): 'ip_src=1.2.3.4/33', "
       "correct format:\nip_{src,dst}=0.0.0.0[..255.255.255.255|/32]\nmatch_only=3\n"},
      {"sip<sip_proto=7>",
       "bad params (invalid sip_proto value): 'sip_proto=7', correct format:\n"
       "ip_{src,dst}{1,2}=x.x.x.x\nsip_port=n\ndata_port=n\npass=1\nsip_proto=n\n"},
      {"sip<sip_proto=x>", "bad params (failed to parse sip_proto value)"},
      {"sip<sip_port=x>", "bad params (failed to parse sip_port value)"},
      {"sip<data_port=70000>", "bad params (failed to parse data_port value)"},
      {"sip<session_timeout=x>", "bad params (failed to parse session_timeout value)"},
      {"generic_ftp<flags=0>",
       "bad params (bad flags value: expecting 1,2,3): 'flags=0', correct format:\n"
       "ip_{src,dst}{1,2}=x.x.x.x\nflags=3\ncontrol_port=21\nact_data_port=control_port-1\n"},
      {"generic_ftp<flags=x>", "bad params (failed to parse flags value)"},
      {"generic_ftp<ip_dst1=9.9.9.9 ip_dst2=1.1.1.1>", "bad params (bad ip_dst range: 'ip_dst1' > 'ip_dst2')"},
      {"ftp<flags=4>", "bad params (bad flags value: expecting 1,2,3): 'flags=4', correct format:\nip={a.a.a.a,"},
      {"ftp<control_port=x>", "bad params (failed to parse control_port value)"},
      {"ftp<act_data_port=70000>", "bad params (failed to parse act_data_port value)"},
      {"ftp<closing_t=x>", "bad params (failed to parse 'closing_t' value)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    // Clears what the previous row logged. Several rows expect the same text, so an old record
    // could otherwise stand in for a missing one.
    take_load_msgs();
    // A refusal needs both halves: the load must fail here, and the reason must be found in the
    // messages collected below.
    EXPECT_FALSE(load({c.proc}));
    bool found = false;
    std::string all;
    for (const std::string& m : take_load_msgs()) {
      found = found || m.find(c.message) != std::string::npos;
      // Collects the records, separated by bars, so that a failed row prints what was really
      // logged next to the expected text.
      all += m + "|";
    }
    EXPECT_TRUE(found) << c.message << "\n got: " << all;
  }
  // With pass=0 the reply options are not read.
  EXPECT_TRUE(load({"generic_ip<pass=0 accept_reply=x>"}));
}

}  // namespace
