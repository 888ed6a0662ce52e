// The selector- and header-driven procedures on real packets: filters loaded from procedure texts through the
// filter database, their chains run on packets in both directions, and the verdicts, deciders and packet-log
// messages they give; the procedures' refusals of bad options as load messages.
#include <gtest/gtest.h>
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <wire/bytes.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/drv.h"
#include "core/pkt.h"
#include "core/pkt_life.h"
#include "filter/filt_db.h"
#include "filter/timer_wheel.h"
#include "fwproc/fwproc.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

// The filter state of the engine that the tests share; the fixture sets it up before each test and
// empties it afterwards.
sm::FilterState& filters() { return sm::test::engine().filter; }

// The pool tag whose live blocks are counted in SetUp and again in TearDown, so that a block not
// given back fails the test.
constexpr uint32_t kP168 = kapi::make_tag('p', '1', '6', '8');

// Least significant byte first on any host, as the filter record needs: 512 becomes 00 02 00 00.
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A static filter record for list 0 over every protocol and address, with procedure items.
Bytes filter_record(uint64_t ref, uint8_t kind, uint8_t log, const std::vector<std::string>& procs) {
  Bytes b;
  b.push_back(0);
  // The reference takes 8 bytes, low byte first, unlike the 4-byte fields around it.
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(ref >> (8 * i)));
  put32(b, 0);
  b.push_back(kind);
  b.push_back(log);
  put32(b, 2);
  put32(b, 1);
  // Both sides of the selector get the range from zero to all ones, which leaves the choice of
  // packets to the procedures.
  for (int side = 0; side < 2; ++side) {
    put32(b, 0);
    put32(b, 0);
    put32(b, 0xFFFFFFFF);
    put32(b, 0xFFFFFFFF);
  }
  // The name is derived from the reference and stored behind its length: reference 3 gives "rule3"
  // with length 5.
  const std::string name = "rule" + std::to_string(ref);
  put32(b, uint32_t(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(1);
  Bytes t;
  // Each procedure text ends with a zero and one more zero closes the list. The items "a" and "b"
  // become a 0 b 0 0, so the length written is 5; with no items it is 1.
  for (const auto& p : procs) {
    t.insert(t.end(), p.begin(), p.end());
    t.push_back(0);
  }
  t.push_back(0);
  put32(b, uint32_t(t.size()));
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

// Runs a wrapper handler on a buffer laid out as a 12-byte header and the payload, with the
// payload size at offset 4 and the output capacity at offset 8. The handler's result is returned;
// anything it writes into the buffer is discarded.
int call(sm::WrapHandler h, void* ctx, const Bytes& payload, uint32_t capacity) {
  // Payload and output share the bytes after the header, so the larger one sets the size: a
  // 100-byte payload with capacity 512 gives 524 bytes.
  Bytes buf(12 + std::max<size_t>(payload.size(), capacity));
  kdev::put_u32(buf.data() + 4, uint32_t(payload.size()));
  kdev::put_u32(buf.data() + 8, capacity);
  std::copy(payload.begin(), payload.end(), buf.begin() + 12);
  return h(ctx, nullptr, buf.data(), 0, buf.size());
}

// One tapped message. The body is copied by length, so it may contain zero bytes, and the tests
// search it for substrings.
struct Msg {
  uint32_t method;
  std::string body;
};
std::mutex g_mu;
std::vector<Msg> g_msgs;

// Stores messages of every method, since the tests look at load messages as well as packet-log
// texts; the choice is made by the reader.
void tap(uint32_t method, const uint8_t* p, uint32_t n, void*) {
  std::lock_guard lock(g_mu);
  g_msgs.push_back({method, std::string(p, p + n)});
}

// Empties the store while returning it. A test calls it once before the step it examines, to
// discard older messages, and once after, to read the new ones.
std::vector<Msg> take_msgs() {
  std::lock_guard lock(g_mu);
  std::vector<Msg> m;
  m.swap(g_msgs);
  return m;
}

// ---- packets ----

uint32_t addr(const char* text) { return ntohl(inet_addr(text)); }

struct Packet {
  Bytes bytes;
  bool incoming;
};

// Builds an IPv4 packet whose header checksum stays zero: run hands it straight to the procedures
// and does not go through the dispatcher. The options must fill whole 4-byte words, as the header
// length in byte 0 is counted in them.
Bytes ipv4(const char* src, const char* dst, uint8_t proto, const Bytes& l4, uint8_t ttl = 64,
           const Bytes& options = {}) {
  const size_t h = 20 + options.size();
  Bytes p(h, 0);
  p[0] = uint8_t(0x40 | (h / 4));
  p[8] = ttl;
  p[9] = proto;
  // addr returns host order, so the big-endian store is what puts the address into network order.
  wire::store_be32(p.data() + 12, addr(src));
  wire::store_be32(p.data() + 16, addr(dst));
  std::copy(options.begin(), options.end(), p.begin() + 20);
  p.insert(p.end(), l4.begin(), l4.end());
  wire::store_be16(p.data() + 2, uint16_t(p.size()));
  wire::store_be16(p.data() + 4, 0x1234);
  return p;
}

// An 8-byte UDP header and 4 bytes of payload, which is where the length of 12 comes from.
Bytes udp(const char* src, const char* dst, uint16_t sport, uint16_t dport) {
  Bytes l4(12, 0);
  wire::store_be16(l4.data(), sport);
  wire::store_be16(l4.data() + 2, dport);
  wire::store_be16(l4.data() + 4, 12);
  return ipv4(src, dst, 17, l4);
}

// A TCP segment with the flags byte `flags` (FIN 0x01 ... CWR 0x80) and `options` after the 20-byte header.
Bytes tcp(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint8_t flags, const Bytes& options = {}) {
  Bytes l4(20, 0);
  wire::store_be16(l4.data(), sport);
  wire::store_be16(l4.data() + 2, dport);
  // The data offset in words sits in the high half of the byte. Without options it is 0x50; 4
  // option bytes give 24 / 4 = 6 and thus 0x60. Option lengths that are not a multiple of 4 would
  // make it disagree with the packet.
  l4[12] = uint8_t(((20 + options.size()) / 4) << 4);
  l4[13] = flags;
  l4.insert(l4.end(), options.begin(), options.end());
  return ipv4(src, dst, 6, l4);
}

// The identifier matters beyond the packet itself: for echo messages selector_of puts it into the
// selector.
Bytes icmp(const char* src, const char* dst, uint8_t type, uint8_t code = 0, uint16_t id = 7) {
  Bytes l4 = {type, code, 0, 0, uint8_t(id >> 8), uint8_t(id), 0, 1};
  return ipv4(src, dst, 1, l4);
}

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// The host-oriented selector as the dispatcher builds it: our endpoint first.
sm::pkt_selector selector_of(const Bytes& p, bool incoming) {
  // The low half of byte 0 counts 4-byte words, so 0x45 gives 20 and the upper-layer header is
  // found behind any options.
  const uint32_t h = (p[0] & 0xFu) * 4u;
  // The protocol fills the top byte of both port words, and the rest is added below: TCP port 80
  // becomes 0x06000050. A packet too short for its ports, or of another protocol, keeps the
  // protocol alone.
  const uint32_t proto = uint32_t(p[9]) << 24;
  const uint32_t src = wire::load_be32(p.data() + 12), dst = wire::load_be32(p.data() + 16);
  uint32_t sport = proto, dport = proto;
  if ((p[9] == 6 || p[9] == 17) && p.size() >= h + 4) {
    sport |= wire::load_be16(p.data() + h);
    dport |= wire::load_be16(p.data() + h + 2);
  } else if (p[9] == 1 && p.size() >= h + 8) {
    const uint32_t type = p[h], code = p[h + 1];
    // An echo message carries its type and identifier, so an echo request with id 7 gives
    // 0x01080007. Other types carry type and code: type 3 code 1 gives 0x01030100. ICMP has no
    // port per side, so both sides get the same word.
    sport = dport = (type == 8 || type == 0) ? proto | type << 16 | wire::load_be16(p.data() + h + 4)
                                             : proto | type << 16 | code << 8;
  }
  // The selector is ordered ours first, theirs second. For a received packet our side is the
  // destination, so source and destination change places.
  return incoming ? sm::pkt_selector{dst, dport, src, sport} : sm::pkt_selector{src, sport, dst, dport};
}

// ---- the fixture ----

class FwActions : public ::testing::Test {
protected:
  // The timer table is made once for the whole suite, before the first SetUp, and freed after the
  // last TearDown.
  static void SetUpTestSuite() { ASSERT_EQ(sm::vpn_timers_table_init(filters().timers), 0); }
  static void TearDownTestSuite() { sm::vpn_timers_table_fini(filters().timers); }
  void SetUp() override {
    ASSERT_TRUE(sm::filt_db_init(filters()));
    sm::FilterState& fs = filters();
    // Without this reset, lists registered by an earlier test would still be counted when the two
    // below are added.
    fs.proc_list_count = 0;
    ASSERT_TRUE(sm::fwproc_register_list(fs, &sm::fwproc_legacy_list()));
    ASSERT_TRUE(sm::fwproc_register_list(fs, &sm::fwproc_main_list()));
    fs.proc_loader = sm::fwproc_load;
    // Messages of an earlier test are dropped before the tap is connected again.
    take_msgs();
    sm::fwrap_set_tap(fs, tap, nullptr);
    // Set high enough that the unknown-option message, which is of level 2, is not held back from
    // the tap.
    sm::drv_log_level_set(sm::test::engine().core.log, 3);
    // Taken after the registrations and before any filter is loaded, so a later difference comes
    // from the filters of this test.
    base_blocks_ = kapi::pool_tag_blocks(kP168);
  }
  // The fixture's references must go before the flush: a filter that is still referenced would
  // keep its procedure blocks, and the comparison with base_blocks_ at the end would fail.
  void TearDown() override {
    release_held();
    sm::filt_full_flush(filters());
    sm::fwrap_set_tap(filters(), nullptr, nullptr);
    EXPECT_EQ(sm::filt_static_count(filters()), 0u);
    EXPECT_EQ(kapi::pool_tag_blocks(kP168), base_blocks_);
  }

  // Loads a filter of `kind` and log level `log` with the procedure items; null when it was refused.
  sm::filt_obj* load(const std::vector<std::string>& procs, uint8_t kind = sm::kFiltPass, uint8_t log = 0) {
    // Counts up even when the filter is then refused, so a reference is not used twice within a
    // test and the lookup below cannot find an older filter.
    const uint64_t ref = ++next_ref_;
    // The wrapper returns 1 for an accepted filter. Anything else is a refusal, which
    // BadOptionsRefuseTheFilter expects as null.
    if (call(sm::filt_push_static_filter_wrapper, &filters(), filter_record(ref, kind, log, procs), 512) != 1) {
      return nullptr;
    }
    // Held from the lookup until the reference is taken, so the filter cannot leave the tree in
    // between.
    std::shared_lock lock(filters().db_lock);
    auto it = filters().main_tree.find(ref);
    if (it == filters().main_tree.end()) return nullptr;
    sm::filt_ref(it->second);
    // Remembered so that release_held can give the reference back. Until then the returned pointer
    // stays valid and the caller has nothing to release.
    held_.push_back(it->second);
    return it->second;
  }

  struct Verdict {
    uint32_t verdict;
    std::string decider;
  };
  // Runs the filter's chain on one packet.
  static Verdict run(sm::filt_obj* f, const Bytes& p, bool incoming, size_t cut = 0) {
    sm::pkt_seg* seg = nullptr;
    // `cut` takes bytes off the end of the packet: a 40-byte TCP packet with a cut of 10 leaves 30
    // bytes, half of its TCP header. The IP total length still states the uncut size.
    const uint32_t len = uint32_t(p.size() - cut);
    uint8_t* ip = sm::pkt_alloc(&seg, 0, 0, len, 0);
    EXPECT_NE(ip, nullptr);
    if (!ip) return {sm::FWPROC_ERROR, ""};
    std::memcpy(ip, p.data(), len);
    sm::pkt_desc* d = sm::pkt_desc_alloc(seg, incoming ? sm::kPktReceived : 0);
    // Built from the uncut bytes, so a shortened packet still has its ports in the selector and
    // still reaches a procedure that looks at the TCP header.
    sm::pkt_selector sel = selector_of(p, incoming);
    const char* decider = nullptr;
    Verdict v{sm::fwproc_run_for_filter(nullptr, f, d, &sel, false, nullptr, nullptr, &decider), ""};
    // The name is copied after the call has filled it in. A null, meaning that no procedure
    // claimed the verdict, becomes an empty string so that the tables can compare it with "".
    v.decider = decider ? decider : "";
    // The chain gives only a verdict and leaves the descriptor to its caller, so it is released
    // here whatever the verdict was.
    sm::pkt_release(d);
    return v;
  }

  // Clears the list after the releases, so a second call cannot give the same reference back
  // twice.
  void release_held() {
    for (sm::filt_obj* f : held_) sm::filt_release(f);
    held_.clear();
  }
  uint64_t next_ref_ = 0;
  std::vector<sm::filt_obj*> held_;
  int64_t base_blocks_ = 0;
};

TEST_F(FwActions, SelActionDropsTrafficToAnAddressBothWays) {
  sm::filt_obj* f = load({"sel_action<ip_dst=192.0.2.1 match=DROP>"});
  ASSERT_NE(f, nullptr);
  const struct {
    const char* what;
    Bytes packet;
    bool incoming;
    uint32_t verdict;
  } rows[] = {
      {"sent to it", udp("10.0.0.1", "192.0.2.1", 1000, 53), false, sm::FWPROC_DROP},
      {"received addressed to it", udp("198.51.100.7", "192.0.2.1", 53, 1000), true, sm::FWPROC_DROP},
      {"received from it", udp("192.0.2.1", "10.0.0.1", 53, 1000), true, sm::FWPROC_STOP},
      {"sent elsewhere", udp("10.0.0.1", "192.0.2.2", 1000, 53), false, sm::FWPROC_STOP},
      {"a TCP segment sent to it", tcp("10.0.0.1", "192.0.2.1", 1000, 80, kSyn), false, sm::FWPROC_DROP},
  };
  for (const auto& r : rows) {
    const Verdict v = run(f, r.packet, r.incoming);
    EXPECT_EQ(v.verdict, r.verdict) << r.what;
    // A decider is named only when the procedure itself gave the verdict. The suffix tells that
    // the address alone was enough and no port was needed.
    EXPECT_EQ(v.decider, r.verdict == sm::FWPROC_DROP ? "sel_action_partial_sel" : "") << r.what;
  }
}

// Checks the verdict together with the decider, which shows the variant of the procedure the
// options led to: the plain action without selector options, the partial selector for a protocol
// alone, and the full one once ports, ICMP types or the echo options are involved.
TEST_F(FwActions, SelActionForms) {
  struct Case {
    const char* proc;
    Bytes packet;
    bool incoming;
    uint32_t verdict;
    const char* decider;
  };
  const Case cases[] = {
      // No selector options: the plain action on every packet.
      {"sel_action<match=DROP>", udp("10.0.0.1", "10.0.0.2", 1, 2), false, sm::FWPROC_DROP, "action"},
      {"sel_action<match=DROP>", icmp("10.0.0.2", "10.0.0.1", 3, 1), true, sm::FWPROC_DROP, "action"},
      // A port restricts the protocol to TCP and needs the full selector.
      {"sel_action<ip_dst=:80 match=DROP>", tcp("10.0.0.1", "10.0.0.2", 1000, 80, kSyn), false, sm::FWPROC_DROP,
       "sel_action_full_sel"},
      {"sel_action<ip_dst=:80 match=DROP>", udp("10.0.0.1", "10.0.0.2", 1000, 80), false, sm::FWPROC_STOP, ""},
      {"sel_action<ip_dst=:80 match=DROP>", tcp("10.0.0.1", "10.0.0.2", 1000, 81, kSyn), false, sm::FWPROC_STOP, ""},
      {"sel_action<ip_dst=:80 match=DROP>", tcp("10.0.0.2", "10.0.0.1", 1000, 80, kSyn), true, sm::FWPROC_DROP,
       "sel_action_full_sel"},
      // else= decides the packets outside.
      {"sel_action<p=UDP match=NEXT else=DROP>", tcp("10.0.0.1", "10.0.0.2", 1, 2, kAck), false, sm::FWPROC_DROP,
       "sel_action_partial_sel"},
      {"sel_action<p=UDP match=NEXT else=DROP>", udp("10.0.0.1", "10.0.0.2", 1, 2), false, sm::FWPROC_STOP, ""},
      // ICMP type and code.
      {"sel_action<icmp=3:1..2 match=DROP>", icmp("10.0.0.2", "10.0.0.1", 3, 1), true, sm::FWPROC_DROP,
       "sel_action_full_sel"},
      {"sel_action<icmp=3:1..2 match=DROP>", icmp("10.0.0.2", "10.0.0.1", 3, 3), true, sm::FWPROC_STOP, ""},
      // echo_out: our request to ip_dst and its reply, nothing else.
      {"sel_action<ip_dst=192.0.2.1 echo_out=1 match=DROP>", icmp("10.0.0.1", "192.0.2.1", 8), false, sm::FWPROC_DROP,
       "sel_action_full_sel"},
      {"sel_action<ip_dst=192.0.2.1 echo_out=1 match=DROP>", icmp("192.0.2.1", "10.0.0.1", 0), true, sm::FWPROC_DROP,
       "sel_action_full_sel"},
      {"sel_action<ip_dst=192.0.2.1 echo_out=1 match=DROP>", icmp("10.0.0.1", "192.0.2.1", 0), false, sm::FWPROC_STOP,
       ""},
      {"sel_action<ip_dst=192.0.2.1 echo_out=1 match=DROP>", icmp("192.0.2.1", "10.0.0.1", 8), true, sm::FWPROC_STOP,
       ""},
      // echo_in: a request from ip_src and our reply back.
      {"sel_action<ip_src=192.0.2.1 echo_in=1 match=DROP>", icmp("192.0.2.1", "10.0.0.1", 8), true, sm::FWPROC_DROP,
       "sel_action_full_sel"},
      {"sel_action<ip_src=192.0.2.1 echo_in=1 match=DROP>", icmp("10.0.0.1", "192.0.2.1", 0), false, sm::FWPROC_DROP,
       "sel_action_full_sel"},
      {"sel_action<ip_src=192.0.2.1 echo_in=1 match=DROP>", icmp("10.0.0.1", "192.0.2.1", 8), false, sm::FWPROC_STOP,
       ""},
      {"sel_action<ip_src=192.0.2.1 echo_in=1 match=DROP>", icmp("192.0.2.9", "10.0.0.1", 8), true, sm::FWPROC_STOP,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    // Filters of earlier rows stay loaded until TearDown, but they do not affect this one, because
    // run works on the single filter it is given.
    sm::filt_obj* f = load({c.proc});
    ASSERT_NE(f, nullptr);
    const Verdict v = run(f, c.packet, c.incoming);
    EXPECT_EQ(v.verdict, c.verdict) << (c.incoming ? "in" : "out");
    EXPECT_EQ(v.decider, c.decider) << (c.incoming ? "in" : "out");
  }
}

TEST_F(FwActions, RangeActionByDirectionAndPairs) {
  // With match_only=2 an outgoing packet is not tested, so it gets neither the match nor an else
  // action and ends with STOP and no decider.
  sm::filt_obj* only_in = load({"range_action<match_only=2 match=DROP>"});
  sm::filt_obj* pairs = load({"range_action<ip={10.0.0.0/8-192.0.2.1:TCP(80)},{:ICMP(8)-} match=DROP else=PASS>"});
  ASSERT_NE(only_in, nullptr);
  ASSERT_NE(pairs, nullptr);
  struct Case {
    sm::filt_obj* f;
    const char* what;
    Bytes packet;
    bool incoming;
    uint32_t verdict;
    const char* decider;
  } const cases[] = {
      {only_in, "incoming", udp("10.0.0.2", "10.0.0.1", 1, 2), true, sm::FWPROC_DROP, "range_action_partial_sel_in"},
      {only_in, "outgoing is never tested", udp("10.0.0.1", "10.0.0.2", 1, 2), false, sm::FWPROC_STOP, ""},
      {pairs, "http out", tcp("10.1.1.1", "192.0.2.1", 1000, 80, kSyn), false, sm::FWPROC_DROP,
       "range_action_full_sel"},
      {pairs, "http answer in", tcp("192.0.2.1", "10.1.1.1", 80, 1000, kSyn | kAck), true, sm::FWPROC_PASS,
       "range_action_full_sel"},
      {pairs, "http in from 10/8", tcp("10.1.1.1", "192.0.2.1", 1000, 80, kSyn), true, sm::FWPROC_DROP,
       "range_action_full_sel"},
      {pairs, "ssh out", tcp("10.1.1.1", "192.0.2.1", 1000, 22, kSyn), false, sm::FWPROC_PASS, "range_action_full_sel"},
      {pairs, "echo request from anywhere", icmp("203.0.113.5", "10.0.0.1", 8), true, sm::FWPROC_DROP,
       "range_action_full_sel"},
      {pairs, "echo reply", icmp("203.0.113.5", "10.0.0.1", 0), true, sm::FWPROC_PASS, "range_action_full_sel"},
  };
  for (const Case& c : cases) {
    const Verdict v = run(c.f, c.packet, c.incoming);
    EXPECT_EQ(v.verdict, c.verdict) << c.what;
    EXPECT_EQ(v.decider, c.decider) << c.what;
  }
}

TEST_F(FwActions, IphActionByHeaderFields) {
  // Type 148 with length 4 fills one word, so the same bytes also serve the ihl=6 rows: 20 + 4 =
  // 24 bytes.
  const Bytes router_alert = {148, 4, 0, 0};
  // The router alert is here too, but behind a one-byte NOP. The row expects no match, since the
  // procedure looks at the first option only.
  const Bytes nop_first = {1, 148, 4, 0};
  struct Case {
    const char* proc;
    const char* what;
    Bytes packet;
    uint32_t verdict;
  } const cases[] = {
      {"iph_action<ttl=1 match=DROP>", "TTL 1", ipv4("10.0.0.1", "10.0.0.2", 17, Bytes(8, 0), 1), sm::FWPROC_DROP},
      {"iph_action<ttl=1 match=DROP>", "TTL 2", ipv4("10.0.0.1", "10.0.0.2", 17, Bytes(8, 0), 2), sm::FWPROC_STOP},
      {"iph_action<option_type=148 match=DROP>", "router alert first",
       ipv4("10.0.0.1", "10.0.0.2", 17, Bytes(8, 0), 64, router_alert), sm::FWPROC_DROP},
      {"iph_action<option_type=148 match=DROP>", "another option first",
       ipv4("10.0.0.1", "10.0.0.2", 17, Bytes(8, 0), 64, nop_first), sm::FWPROC_STOP},
      {"iph_action<option_type=148 match=DROP>", "no options", ipv4("10.0.0.1", "10.0.0.2", 17, Bytes(8, 0)),
       sm::FWPROC_STOP},
      {"iph_action<option_type=148 option_length=4 match=DROP>", "router alert of length 4",
       ipv4("10.0.0.1", "10.0.0.2", 17, Bytes(8, 0), 64, router_alert), sm::FWPROC_DROP},
      {"iph_action<option_type=148 option_length=6..8 match=DROP>", "router alert of length 4 against 6..8",
       ipv4("10.0.0.1", "10.0.0.2", 17, Bytes(8, 0), 64, router_alert), sm::FWPROC_STOP},
      {"iph_action<ihl=6 match=DROP>", "a 24-byte header",
       ipv4("10.0.0.1", "10.0.0.2", 17, Bytes(8, 0), 64, router_alert), sm::FWPROC_DROP},
      {"iph_action<ihl=6 match=DROP>", "a 20-byte header", ipv4("10.0.0.1", "10.0.0.2", 17, Bytes(8, 0)),
       sm::FWPROC_STOP},
      {"iph_action<len=20..40 match=DROP else=PASS>", "a long packet", ipv4("10.0.0.1", "10.0.0.2", 17, Bytes(100, 0)),
       sm::FWPROC_PASS},
      {"iph_action<flags=:DF match=DROP>", "no flags", ipv4("10.0.0.1", "10.0.0.2", 17, Bytes(8, 0)), sm::FWPROC_STOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    sm::filt_obj* f = load({c.proc});
    ASSERT_NE(f, nullptr);
    // All rows run as outgoing; the header fields are read the same way in both directions, and
    // the checks below use incoming packets.
    EXPECT_EQ(run(f, c.packet, false).verdict, c.verdict) << c.what;
  }
  // DF set through the flags test, DSCP 46 through the TOS test.
  Bytes df = ipv4("10.0.0.1", "10.0.0.2", 17, Bytes(8, 0));
  // Sets the Don't Fragment bit, which is 0x40 in the first byte of the flags and fragment offset
  // field.
  df[6] = 0x40;
  Bytes ef = ipv4("10.0.0.1", "10.0.0.2", 17, Bytes(8, 0));
  // DSCP is the upper six bits of the TOS byte and ECN the lower two: 46 << 2 is 0xB8, and the 1
  // is the ECN value.
  ef[1] = 0xB8 | 1;
  sm::filt_obj* flags = load({"iph_action<flags=:DF match=DROP>"});
  sm::filt_obj* dscp = load({"iph_action<dscp=46 ecn=1 match=DROP>"});
  ASSERT_NE(flags, nullptr);
  ASSERT_NE(dscp, nullptr);
  EXPECT_EQ(run(flags, df, true).verdict, sm::FWPROC_DROP);
  EXPECT_EQ(run(dscp, ef, true).verdict, sm::FWPROC_DROP);
  // The DSCP still matches and the ECN is now 0, so STOP shows that both conditions have to hold.
  ef[1] = 0xB8;
  EXPECT_EQ(run(dscp, ef, true).verdict, sm::FWPROC_STOP);
}

TEST_F(FwActions, TcphActionByFlagsOffsetAndOptions) {
  // The flags before the colon are the ones examined and those after it must be set. SYN with ACK
  // fails because ACK is examined and not wanted, while SYN with FIN matches because FIN is not
  // examined.
  sm::filt_obj* syn_only = load({"tcph_action<tcp_flags=SYN,ACK:SYN match=DROP>"});
  sm::filt_obj* mss = load({"tcph_action<option_kind=2 option_length=4 match=DROP>"});
  ASSERT_NE(syn_only, nullptr);
  ASSERT_NE(mss, nullptr);
  // A maximum segment size option: kind 2, length 4, value 0x05B4, which is 1460.
  const Bytes mss_option = {2, 4, 0x05, 0xB4};
  // The same option behind a NOP, filled up with zeros to 8 bytes so that the data offset stays a
  // whole number of words. Only the first option is compared, so this packet does not match.
  const Bytes nop_first = {1, 2, 4, 0x05, 0xB4, 0, 0, 0};
  struct Case {
    sm::filt_obj* f;
    const char* what;
    Bytes packet;
    // Bytes taken off the end by run. A cut of 2 from the 44-byte packet leaves 22 TCP bytes while
    // the data offset still says 24.
    size_t cut;
    uint32_t verdict;
    const char* decider;
  } const cases[] = {
      {syn_only, "SYN", tcp("10.0.0.1", "10.0.0.2", 1000, 80, kSyn), 0, sm::FWPROC_DROP, "tcph_action"},
      {syn_only, "SYN+ACK", tcp("10.0.0.1", "10.0.0.2", 1000, 80, kSyn | kAck), 0, sm::FWPROC_STOP, ""},
      {syn_only, "SYN+FIN", tcp("10.0.0.1", "10.0.0.2", 1000, 80, kSyn | kFin), 0, sm::FWPROC_DROP, "tcph_action"},
      {syn_only, "RST", tcp("10.0.0.1", "10.0.0.2", 1000, 80, kRst), 0, sm::FWPROC_STOP, ""},
      {syn_only, "UDP", udp("10.0.0.1", "10.0.0.2", 1000, 80), 0, sm::FWPROC_STOP, ""},
      {syn_only, "a header cut to 10 bytes", tcp("10.0.0.1", "10.0.0.2", 1000, 80, kSyn), 10, sm::FWPROC_DROP,
       "tcph_action"},
      {mss, "MSS first", tcp("10.0.0.1", "10.0.0.2", 1000, 80, kSyn, mss_option), 0, sm::FWPROC_DROP,
       "tcph_options_action"},
      {mss, "NOP first", tcp("10.0.0.1", "10.0.0.2", 1000, 80, kSyn, nop_first), 0, sm::FWPROC_STOP, ""},
      {mss, "no options", tcp("10.0.0.1", "10.0.0.2", 1000, 80, kSyn), 0, sm::FWPROC_STOP, ""},
      {mss, "options cut off", tcp("10.0.0.1", "10.0.0.2", 1000, 80, kSyn, mss_option), 2, sm::FWPROC_DROP,
       "tcph_options_action"},
  };
  for (const Case& c : cases) {
    take_msgs();
    // Packets whose TCP header or options are cut short get DROP, with the procedure named as
    // decider. A packet that is merely without options, or is not TCP, is left alone.
    const Verdict v = run(c.f, c.packet, false, c.cut);
    EXPECT_EQ(v.verdict, c.verdict) << c.what;
    EXPECT_EQ(v.decider, c.decider) << c.what;
  }
  // The two packets below sit on either side of the lower bound: 4 option bytes give an offset of
  // 6, and no options give 5.
  sm::filt_obj* off = load({"tcph_action<th_off=6..15 match=DROP>"});
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(run(off, tcp("10.0.0.1", "10.0.0.2", 1, 2, kAck, mss_option), false).verdict, sm::FWPROC_DROP);
  EXPECT_EQ(run(off, tcp("10.0.0.1", "10.0.0.2", 1, 2, kAck), false).verdict, sm::FWPROC_STOP);
}

// The packet-log messages of the procedures: those a filter's log level lets through, with their exact texts.
TEST_F(FwActions, LogPacketByLogLevel) {
  const Bytes p = udp("10.0.0.1", "10.0.0.2", 1000, 53);
  // Runs p through a filter and returns the texts it logged. Older messages are dropped first, and
  // the verdict is checked on the way: log_packet decides nothing, so the filter's own STOP comes
  // out.
  auto logged = [&](sm::filt_obj* f) {
    take_msgs();
    EXPECT_EQ(run(f, p, false).verdict, sm::FWPROC_STOP);
    std::vector<std::string> texts;
    for (const Msg& m : take_msgs()) {
      const size_t at = m.body.find("[LOG]: ");
      // Cuts out the text from the marker to the next NUL. If there is none, the count is larger
      // than what is left and substr stops at the end of the body.
      if (at != std::string::npos) texts.push_back(m.body.substr(at, m.body.find('\0', at) - at));
    }
    return texts;
  };
  // The last row has an escaped quote in its text: the quote does not end the string, and the
  // backslash is kept in the logged message.
  struct Case {
    const char* proc;
    uint8_t filter_log;  // 0 off, 1 events, 2 details, 3 verbose
    std::vector<std::string> texts;
  } const cases[] = {
      {"log_packet<msg_level=DETAILS text=\"two words\">", 1, {}},
      {"log_packet<msg_level=DETAILS text=\"two words\">", 2, {"[LOG]: two words"}},
      {"log_packet<msg_level=DETAILS text=\"two words\">", 3, {"[LOG]: two words"}},
      {"log_packet<text=first msg_level=EVENTS>", 0, {}},
      {"log_packet<text=first msg_level=EVENTS>", 1, {"[LOG]: first"}},
      {"log_packet<msg_level=VERBOSE text=v>", 2, {}},
      {"log_packet<msg_level=VERBOSE text=v>", 3, {"[LOG]: v"}},
      {"log_packet<msg_level=EVENTS text=\"a\\\"b\">", 1, {"[LOG]: a\\\"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proc) + " on log level " + std::to_string(c.filter_log));
    // The filter's own log level decides here and is compared with the msg_level of the procedure.
    // The driver's level stays at 3 from SetUp for all rows.
    sm::filt_obj* f = load({c.proc}, sm::kFiltPass, c.filter_log);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(logged(f), c.texts);
  }
  // A cut TCP header is logged as a warning at details and above.
  sm::filt_obj* f = load({"tcph_action<tcp_flags=:SYN match=DROP>"}, sm::kFiltPass, 2);
  ASSERT_NE(f, nullptr);
  take_msgs();
  // A cut of 5 leaves 15 of the 20 header bytes. The flags byte at 13 is still present with SYN
  // set, so DROP alone would not tell a short header from a match; the warning searched for below
  // does.
  EXPECT_EQ(run(f, tcp("10.0.0.1", "10.0.0.2", 1, 2, kSyn), false, 5).verdict, sm::FWPROC_DROP);
  bool warned = false;
  for (const Msg& m : take_msgs()) {
    warned = warned || m.body.find("[TCPH]: too small packet without full TCP header") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

// Bad options refuse the filter with the procedure's bad-params load message.
TEST_F(FwActions, BadOptionsRefuseTheFilter) {
  // `message` is looked for as a part of the load message, so a row lists as much of the text as
  // it wants to fix: the reason, the quoted options and, in some rows, the start of the format
  // help. For "ttl 2=3" the quoted part begins where parsing stopped, at "2=3".
  struct Case {
    const char* proc;
    const char* message;
  } const cases[] = {
      {"log_packet<msg_level=LOUD text=x>",
       "bad params (bad msg_level value): \"msg_level=LOUD text=x\", correct format:\n"},
      {"log_packet<msg_level=EVENTS>", "bad params (log message text is not specified): \"msg_level=EVENTS\""},
      {"log_packet<text=\"open>", "bad params (unterminated string): \"\"open\", correct format:\n"},
      {"sel_action<ip_dst=1.2.3.4/33>",
       "bad params (too big 'ip_dst' address mask value: > 32): \"ip_dst=1.2.3.4/33\""},
      {"sel_action<ip_dst=:80 p=5..6>", "bad params (protocols range is not allowed if ports are specified)"},
      {"sel_action<match=DROPX>", "bad params (failed to parse 'match' action value): \"match=DROPX\""},
      {"sel_action<1a=2>", "bad params (expecting option name): \"1a=2\", correct format:\nip_{src,dst}="},
      {"range_action<match_only=4>",
       "bad params (failed to parse match_only value: expecting 1, 2 or 3): 'match_only=4', correct format:\nip={"},
      {"range_action<ip=1.1.1.1:5..6(80)->",
       "bad params (bad 'ip src': cannot specify TCP/UDP ports or ICMP types for protocol range)"},
      {"iph_action<ihl=4>", "bad params (bad 'ihl' value, must be in range [5..15]): \"ihl=4\", correct format:\nihl="},
      {"iph_action<ttl 2=3>", "bad params (expecting '=' after option name): \"2=3\""},
      {"tcph_action<tcp_flags=:SYN,FOO>", "bad params (failed to parse tcp_flags flags value): \"tcp_flags=:SYN,FOO\""},
      {"tcph_action<else=NEXT_X>", "bad params (failed to parse 'else' action value)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    take_msgs();
    EXPECT_EQ(load({c.proc}), nullptr);
    bool found = false;
    for (const Msg& m : take_msgs()) {
      // The method must equal the load-message method exactly, so the same words in a message of
      // another kind would not count.
      found = found || (m.method == (sm::kTapFwLog | sm::kFwLogLoadMsg) && m.body.find(c.message) != std::string::npos);
    }
    EXPECT_TRUE(found) << c.message;
  }
  // An unknown option is reported at level 2 and the procedure is made.
  take_msgs();
  // Contrast to the table above: an option the procedure does not know leaves the filter loaded,
  // and match=DROP beside it is still accepted.
  EXPECT_NE(load({"sel_action<colour=red match=DROP>"}), nullptr);
  bool unknown = false;
  // The newline belongs to the searched text, so the option's name has to end right there.
  for (const Msg& m : take_msgs()) unknown = unknown || m.body.find("unknown option: colour\n") != std::string::npos;
  EXPECT_TRUE(unknown);
}

}  // namespace
