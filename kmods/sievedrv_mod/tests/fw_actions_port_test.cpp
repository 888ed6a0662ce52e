// The selector- and header-driven procedures deciding about packets that pass through the dispatcher on the
// in-memory port: a pass filter over every packet whose procedure drops what it matches, so each packet is either
// delivered (incoming), sent (outgoing) or dropped.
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
#include "disp/disp.h"
#include "filter/fcache.h"
#include "filter/filt_db.h"
#include "fwproc/fwproc.h"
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

// Appends v least significant byte first whatever the host's order, so put32(b, 0x0A000001) adds
// 01 00 00 0A. The address list in SetUp and the filter record in load are both built on this
// order.
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Guards g_logged, which tap appends to and take_logged empties.
std::mutex g_mu;
std::vector<std::string> g_logged;  // the procedures' packet-log texts

// Keeps a message only if its method carries one of the two packet-log bits and its body holds the
// "[LOG]: " marker. What precedes the marker is cut off, so the tests can compare exact texts.
void tap(uint32_t method, const uint8_t* p, uint32_t n, void*) {
  if (!(method & (sm::kTapInLog | sm::kTapOutLog))) return;
  const std::string body(p, p + n);
  const size_t at = body.find("[LOG]: ");
  if (at == std::string::npos) return;
  std::lock_guard lock(g_mu);
  // The text ends at the first NUL after the marker. Without a NUL, find returns npos, npos - at
  // is still larger than the rest of the body, and substr takes everything to the end.
  g_logged.push_back(body.substr(at, body.find('\0', at) - at));
}

// Swapping leaves g_logged empty, so a call returns just what was logged since the previous one.
// The tests use it both to discard old texts and to read new ones.
std::vector<std::string> take_logged() {
  std::lock_guard lock(g_mu);
  std::vector<std::string> v;
  v.swap(g_logged);
  return v;
}

// Builds a whole IPv4 packet with a valid header checksum. The length of `options` must be a
// multiple of 4 and at most 40, because the header length is stored in 4-byte words in the low
// half of byte 0: 4 option bytes give h = 24 and a first byte of 0x46.
Bytes ipv4(const char* src, const char* dst, uint8_t proto, const Bytes& l4, uint8_t ttl = 64,
           const Bytes& options = {}) {
  const size_t h = 20 + options.size();
  Bytes p(h, 0);
  p[0] = uint8_t(0x40 | (h / 4));
  p[8] = ttl;
  p[9] = proto;
  // inet_addr already returns network byte order, so the values are copied into the header as they
  // are.
  const uint32_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  std::copy(options.begin(), options.end(), p.begin() + 20);
  p.insert(p.end(), l4.begin(), l4.end());
  wire::store_be16(p.data() + 2, uint16_t(p.size()));
  wire::store_be16(p.data() + 4, 0x1234);
  // The checksum goes in last: it covers the length and id stored just above, and its own field
  // must still be zero while the sum is taken.
  wire::store_be16(p.data() + 10, uint16_t(sm::inet_cksum(p.data(), uint32_t(h))));
  return p;
}

// An 8-byte UDP header and 20 zero bytes of payload. The UDP checksum stays zero, which over IPv4
// means that none was computed.
Bytes udp(const char* src, const char* dst, uint16_t sport, uint16_t dport) {
  Bytes l4(28, 0);
  wire::store_be16(l4.data(), sport);
  wire::store_be16(l4.data() + 2, dport);
  wire::store_be16(l4.data() + 4, uint16_t(l4.size()));
  return ipv4(src, dst, 17, l4);
}

// `header` bytes of a TCP header (20 for a whole one) with the flags byte `flags`.
Bytes tcp(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint8_t flags, size_t header = 20) {
  Bytes l4(20, 0);
  wire::store_be16(l4.data(), sport);
  wire::store_be16(l4.data() + 2, dport);
  // A data offset of 5 words, that is a 20-byte header without options.
  l4[12] = 0x50;
  l4[13] = flags;
  // The header is built whole and then cut, so a short one keeps valid leading fields. With 12
  // bytes the ports, sequence and acknowledgement numbers remain, while the offset and flags bytes
  // at 12 and 13 are gone.
  l4.resize(header);
  return ipv4(src, dst, 6, l4);
}

// An ICMP message with code 0, identifier 7, sequence number 1 and the payload "ping"; its
// checksum is left zero.
Bytes icmp(const char* src, const char* dst, uint8_t type) {
  return ipv4(src, dst, 1, {type, 0, 0, 0, 0, 7, 0, 1, 'p', 'i', 'n', 'g'});
}

constexpr uint8_t kSyn = 0x02, kAck = 0x10;
// The results of fate. It returns -1, which equals none of them, when the packet could not be made
// or came out more than once.
constexpr int kDropped = 0, kDelivered = 1, kSent = 2;

// Wires a dispatcher, a filter database and an in-memory port together for one test. The engine
// comes from sm::test::engine() and is not a member, so whatever SetUp changes in it has to be
// undone in TearDown.
class FwActionsPort : public ::testing::Test {
protected:
  void SetUp() override {
    sm::DriverState& e = sm::test::engine();
    // The workers are set up before the port is attached: capture_ points to them, and fate takes
    // context 0 from them.
    ASSERT_TRUE(sm::pcap_wrap_init_(e.workers, 1, 512));
    ASSERT_TRUE(sm::pcap_wrap_threads_init(e.workers, sm::disp_packet, &e.disp));
    sm::niid_reset(niid_, true);
    kapi::KAdapterInfo eth;
    eth.name = "eth0";
    // Must equal the ifindex that fate writes into its descriptors, or the packets would not
    // belong to this adapter.
    eth.ifindex = 2;
    eth.mtu = 1500;
    eth.up = eth.running = true;
    // The length is given explicitly because the literal contains zero bytes, at which a string
    // copy would stop.
    std::memcpy(eth.mac, "\x02\x00\x00\x00\x00\x01", 6);
    port_.set_adapter(eth);
    std::string error;
    ASSERT_TRUE(sm::pcap_port_attach(capture_, &port_, &error)) << error;
    Bytes list;
    put32(list, 1);
    put32(list, 1);
    put32(list, ntohl(inet_addr("10.0.0.1")));
    put32(list, 4);
    list.insert(list.end(), {'e', 't', 'h', '0'});
    ASSERT_TRUE(sm::niid_update(niid_, list.data(), list.size()));
    ASSERT_TRUE(sm::filt_db_init(e.filter));
    ASSERT_TRUE(sm::sadb_init(e.sadb));
    ASSERT_TRUE(sm::disp_init(e.disp, false));
    // Starts from an empty procedure list, so that the two registrations below are the whole list.
    e.filter.proc_list_count = 0;
    ASSERT_TRUE(sm::fwproc_register_list(e.filter, &sm::fwproc_legacy_list()));
    ASSERT_TRUE(sm::fwproc_register_list(e.filter, &sm::fwproc_main_list()));
    e.filter.proc_loader = sm::fwproc_load;
    sm::fwrap_set_tap(e.filter, tap, nullptr);
    // Drops texts left over from an earlier test, as g_logged outlives the fixture.
    take_logged();
  }
  // Takes the tap and the procedure hooks out first, then detaches the port, and only after that
  // flushes the filters and closes the dispatcher and the databases. The workers go late because
  // capture_ refers to them.
  void TearDown() override {
    sm::DriverState& e = sm::test::engine();
    sm::fwrap_set_tap(e.filter, nullptr, nullptr);
    e.filter.proc_list_count = 0;
    e.filter.proc_loader = nullptr;
    sm::pcap_port_detach(capture_);
    sm::filt_full_flush(e.filter);
    sm::sadb_clear(e.sadb);
    sm::disp_fini(e.disp);
    sm::filt_db_fini(e.filter);
    sm::niid_free(niid_);
    sm::fcache_fini(e.filter.fcache);
    sm::pcap_wrap_fini(e.workers);
    sm::pcap_params_reset(e.params);
  }

  // A pass filter of log level `log` over every packet with one procedure; false when it was refused.
  bool load(const std::string& proc, uint8_t log = 0) {
    // Removes the filter of the previous load, so one filter at a time decides. ref_ starts at
    // 500: the first call skips this and pushes 501, the second removes 501 and pushes 502.
    if (ref_ > 500) sm::sfilt_kill_by_handle(sm::test::engine().filter, ref_);
    Bytes rec = {0};
    // The reference is a 64-bit field written as two halves, the low one here and a zero high one
    // next.
    put32(rec, ++ref_);
    put32(rec, 0);
    put32(rec, 0);
    rec.push_back(sm::kFiltPass);
    rec.push_back(log);
    put32(rec, 2);
    put32(rec, 1);
    // One block for each side of the selector, running from zero to all ones, so that no address,
    // protocol or port is left out.
    for (int side = 0; side < 2; ++side)
      for (uint32_t w : {0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu}) put32(rec, w);
    put32(rec, 1);
    rec.push_back('f');
    rec.push_back(1);
    // The first zero ends the procedure's text and the second is an empty item that closes the
    // list. Both count in the length, so a one-character text would give 3.
    const std::string text = proc + '\0' + '\0';
    put32(rec, uint32_t(text.size()));
    rec.insert(rec.end(), text.begin(), text.end());
    return sm::filt_push_static(sm::test::engine().filter, rec.data(), uint32_t(rec.size()));
  }

  // One packet through the dispatcher: what became of it.
  int fate(bool inbound, const Bytes& p) {
    // The port keeps its packets from one call to the next, so the outcome is read from how much
    // the two lists grow.
    const size_t up = port_.delivered().size(), out = port_.sent().size();
    sm::pkt_seg* s = nullptr;
    uint8_t* ip = sm::pkt_alloc(&s, 64, 0, uint32_t(p.size()), 64);
    EXPECT_NE(ip, nullptr);
    // An EXPECT does not leave the function and an ASSERT cannot be used in one that returns a
    // value, hence the explicit return.
    if (!ip) return -1;
    std::memcpy(ip, p.data(), p.size());
    // The received flag is what gives the packet its direction; without it the packet counts as
    // outgoing.
    sm::pkt_desc* d = sm::pkt_desc_alloc(s, (inbound ? sm::kPktReceived : 0) | sm::kPktIpCksum);
    d->ifindex = 2;
    sm::disp_packet(sm::wrk_context(sm::test::engine().workers, 0), d);
    const size_t delivered = port_.delivered().size() - up, sent = port_.sent().size() - out;
    // A packet must leave the dispatcher at most once. Dropping has no record of its own: it is
    // concluded from neither list having grown, read directly after disp_packet returns.
    if (delivered + sent > 1) return -1;
    return delivered ? kDelivered : sent ? kSent : kDropped;
  }

  uint32_t ref_ = 500;
  kapi::MemoryPacketPort port_;
  sm::PortState ports_;
  sm::test::EngineNiid niid_;
  sm::PolicyState policy_;
  sm::test::EngineProtect protect_;
  // Holds pointers to the members above it, so it is declared after them and is destroyed before
  // them.
  sm::CaptureState capture_{&ports_, &niid_, &policy_, &protect_, &sm::test::engine().workers};
};

TEST_F(FwActionsPort, VerdictTable) {
  const Bytes router_alert = {148, 4, 0, 0};
  // Has the same length as the router alert, so the two rows differ in the option type alone.
  const Bytes other_option = {130, 4, 0, 0};
  struct Case {
    const char* proc;
    const char* what;
    bool inbound;
    Bytes packet;
    int fate;
  } const cases[] = {
      {"sel_action<ip_dst=192.0.2.1 match=DROP>", "sent to it", false, udp("10.0.0.1", "192.0.2.1", 1000, 53),
       kDropped},
      {"sel_action<ip_dst=192.0.2.1 match=DROP>", "received from it", true, udp("192.0.2.1", "10.0.0.1", 53, 1000),
       kDelivered},
      {"sel_action<ip_dst=192.0.2.1 match=DROP>", "sent elsewhere", false, udp("10.0.0.1", "192.0.2.2", 1000, 53),
       kSent},
      {"sel_action<ip_src=192.0.2.1 match=DROP>", "received from it", true, udp("192.0.2.1", "10.0.0.1", 53, 1000),
       kDropped},
      {"sel_action<ip_src=192.0.2.1 match=DROP>", "sent to it", false, udp("10.0.0.1", "192.0.2.1", 1000, 53), kSent},
      {"sel_action<ip_dst=:53 match=DROP>", "TCP to port 53", false, tcp("10.0.0.1", "192.0.2.1", 1000, 53, kSyn),
       kDropped},
      {"sel_action<ip_dst=:53 match=DROP>", "UDP to port 53", false, udp("10.0.0.1", "192.0.2.1", 1000, 53), kSent},
      {"sel_action<ip_dst=192.0.2.1 echo_out=1 match=DROP>", "our echo request", false,
       icmp("10.0.0.1", "192.0.2.1", 8), kDropped},
      {"sel_action<ip_dst=192.0.2.1 echo_out=1 match=DROP>", "its echo reply", true, icmp("192.0.2.1", "10.0.0.1", 0),
       kDropped},
      {"sel_action<ip_dst=192.0.2.1 echo_out=1 match=DROP>", "its echo request", true, icmp("192.0.2.1", "10.0.0.1", 8),
       kDelivered},
      {"sel_action<ip_dst=192.0.2.1 echo_out=1 match=DROP>", "our echo reply", false, icmp("10.0.0.1", "192.0.2.1", 0),
       kSent},
      {"range_action<match_only=2 match=DROP>", "incoming", true, udp("192.0.2.1", "10.0.0.1", 53, 1000), kDropped},
      {"range_action<match_only=2 match=DROP>", "outgoing", false, udp("10.0.0.1", "192.0.2.1", 1000, 53), kSent},
      {"range_action<ip=-192.0.2.0/24:UDP(53) match=DROP>", "DNS query", false, udp("10.0.0.1", "192.0.2.1", 1000, 53),
       kDropped},
      {"range_action<ip=-192.0.2.0/24:UDP(53) match=DROP>", "another port", false,
       udp("10.0.0.1", "192.0.2.1", 1000, 54), kSent},
      {"iph_action<ttl=1 match=DROP>", "TTL 1", true, ipv4("192.0.2.1", "10.0.0.1", 17, Bytes(8, 0), 1), kDropped},
      {"iph_action<ttl=1 match=DROP>", "TTL 2", true, ipv4("192.0.2.1", "10.0.0.1", 17, Bytes(8, 0), 2), kDelivered},
      {"iph_action<option_type=148 match=DROP>", "router alert", true,
       ipv4("192.0.2.1", "10.0.0.1", 17, Bytes(8, 0), 64, router_alert), kDropped},
      {"iph_action<option_type=148 match=DROP>", "another option", true,
       ipv4("192.0.2.1", "10.0.0.1", 17, Bytes(8, 0), 64, other_option), kDelivered},
      {"iph_action<option_type=148 match=DROP>", "no option", true, ipv4("192.0.2.1", "10.0.0.1", 17, Bytes(8, 0)),
       kDelivered},
      {"tcph_action<tcp_flags=SYN,ACK:SYN match=DROP>", "SYN", true, tcp("192.0.2.1", "10.0.0.1", 1000, 80, kSyn),
       kDropped},
      {"tcph_action<tcp_flags=SYN,ACK:SYN match=DROP>", "SYN+ACK", true,
       tcp("192.0.2.1", "10.0.0.1", 80, 1000, kSyn | kAck), kDelivered},
      {"tcph_action<tcp_flags=SYN,ACK:SYN match=DROP>", "a cut TCP header", true,
       tcp("192.0.2.1", "10.0.0.1", 80, 1000, kAck, 12), kDropped},
      {"tcph_action<tcp_flags=SYN,ACK:SYN match=DROP>", "UDP", true, udp("192.0.2.1", "10.0.0.1", 53, 1000),
       kDelivered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proc) + ": " + c.what);
    // A refused filter ends the test, because without it the fates that follow would say nothing.
    // In the row with the cut TCP header the flags byte is not in the packet, so its drop comes
    // from the short header and not from a flag match.
    ASSERT_TRUE(load(c.proc));
    EXPECT_EQ(fate(c.inbound, c.packet), c.fate);
  }
}

// A text appears when the filter's log level is at least the message's msg_level: DETAILS is
// silent at 1 and logged at 2 and 3, and EVENTS is silent at 0. The packet itself is sent in each
// row.
TEST_F(FwActionsPort, LogPacketByFilterLogLevel) {
  struct Case {
    const char* proc;
    uint8_t log;  // the filter's: 0 off, 1 events, 2 details, 3 verbose
    std::vector<std::string> logged;
  } const cases[] = {
      {"log_packet<msg_level=DETAILS text=\"a packet out\">", 1, {}},
      {"log_packet<msg_level=DETAILS text=\"a packet out\">", 2, {"[LOG]: a packet out"}},
      {"log_packet<msg_level=DETAILS text=\"a packet out\">", 3, {"[LOG]: a packet out"}},
      {"log_packet<text=first msg_level=EVENTS>", 0, {}},
      {"log_packet<text=first msg_level=EVENTS>", 1, {"[LOG]: first"}},
      {"log_packet<msg_level=VERBOSE text=v>", 2, {}},
      {"log_packet<msg_level=VERBOSE text=v>", 3, {"[LOG]: v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proc) + " at log level " + std::to_string(c.log));
    ASSERT_TRUE(load(c.proc, c.log));
    // Empties the store after loading, so the comparison below sees this packet's texts alone.
    take_logged();
    EXPECT_EQ(fate(false, udp("10.0.0.1", "192.0.2.1", 1000, 53)), kSent);  // always NEXT
    // The whole vectors are compared, so an unexpected or repeated text fails the row as well as a
    // missing one.
    EXPECT_EQ(take_logged(), c.logged);
  }
}

}  // namespace
