// tos_modify and ipopt_sec on real packets: filters loaded from procedure texts through the filter database,
// their chains run on packets in both directions; the rewritten TOS byte and header checksum, the RFC 1108 label
// verdicts and messages, the load refusals and the catalogue's places of the two classes.
#include <gtest/gtest.h>
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <kernel/packet_port.h>
#include <wire/bytes.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/cksum.h"
#include "core/drv.h"
#include "core/pkt.h"
#include "core/pkt_life.h"
#include "filter/filt_db.h"
#include "filter/timer_wheel.h"
#include "fwproc/classes.h"
#include "fwproc/fwproc.h"
#include "fwproc/ipopt_sec.h"
#include "tests/engine.h"
#include "tests/fw_msgs.h"
#include "tests/fw_port_rig.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

sm::FilterState& filters() { return sm::test::engine().filter; }

constexpr uint32_t kP168 = kapi::make_tag('p', '1', '6', '8');

using sm::test::fw_msgs_hold;
using sm::test::FwMsg;
using sm::test::take_fw_msgs;

// An IPv4 UDP datagram from 192.0.2.1 to 10.0.0.1 (or back) with TOS `tos`, header options and a valid header
// checksum.
Bytes datagram(bool incoming, uint8_t tos, const Bytes& options = {}) {
  const size_t h = 20 + options.size();
  Bytes p(h, 0);
  p[0] = uint8_t(0x40 | (h / 4));
  p[1] = tos;
  p[8] = 64;
  p[9] = 17;
  const uint32_t a = ntohl(inet_addr("192.0.2.1")), b = ntohl(inet_addr("10.0.0.1"));
  wire::store_be32(p.data() + 12, incoming ? a : b);
  wire::store_be32(p.data() + 16, incoming ? b : a);
  std::copy(options.begin(), options.end(), p.begin() + 20);
  Bytes udp(12, 0);
  wire::store_be16(udp.data(), 1000);
  wire::store_be16(udp.data() + 2, 53);
  wire::store_be16(udp.data() + 4, 12);
  p.insert(p.end(), udp.begin(), udp.end());
  wire::store_be16(p.data() + 2, uint16_t(p.size()));
  wire::store_be16(p.data() + 10, sm::inet_cksum(p.data(), uint32_t(h)));
  return p;
}

// The engine on the in-memory port with the catalogue; each filter passes every packet through one procedure.
class FwMisc : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_EQ(sm::vpn_timers_table_init(filters().timers), 0); }
  static void TearDownTestSuite() { sm::vpn_timers_table_fini(filters().timers); }
  void SetUp() override {
    ASSERT_TRUE(rig_.ok()) << rig_.error();
    take_fw_msgs();
    sm::fwrap_set_tap(filters(), sm::test::fw_msgs_tap, nullptr);
    sm::drv_log_level_set(sm::test::engine().core.log, 3);
    base_blocks_ = kapi::pool_tag_blocks(kP168);
  }
  void TearDown() override {
    for (sm::filt_obj* f : held_) sm::filt_release(f);
    held_.clear();
    sm::filt_full_flush(filters());
    sm::fwrap_set_tap(filters(), nullptr, nullptr);
    EXPECT_EQ(sm::filt_static_count(filters()), 0u);
    EXPECT_EQ(kapi::pool_tag_blocks(kP168), base_blocks_);
  }

  // A pass filter of log level `log` (3: verbose) with one procedure; null when it was refused.
  sm::filt_obj* load(const std::string& proc, uint8_t log = 3) {
    const uint32_t ref = ++next_ref_;
    sm::filt_obj* f = rig_.push_filter(ref, sm::kFiltPass, {proc}, log) ? rig_.static_filter(ref) : nullptr;
    if (f) held_.push_back(f);
    return f;
  }

  // Runs the filter's chain on the packet in place (`flags`: the descriptor's offload bits); the verdict.
  static uint32_t run(sm::filt_obj* f, Bytes& p, bool incoming, uint32_t flags = 0) {
    sm::pkt_seg* seg = nullptr;
    uint8_t* ip = sm::pkt_alloc(&seg, 0, 0, uint32_t(p.size()), 0);
    EXPECT_NE(ip, nullptr);
    if (!ip) return sm::FWPROC_ERROR;
    std::memcpy(ip, p.data(), p.size());
    sm::pkt_desc* d = sm::pkt_desc_alloc(seg, (incoming ? sm::kPktReceived : 0) | flags);
    sm::pkt_selector sel{0x0A000001, 17u << 24 | 53, 0xC0000201, 17u << 24 | 1000};
    const uint32_t v = sm::fwproc_run_for_filter(nullptr, f, d, &sel, false, nullptr, nullptr, nullptr);
    std::memcpy(p.data(), d->first->ip(), p.size());
    sm::pkt_release(d);
    return v;
  }

  kapi::MemoryPacketPort port_;
  sm::test::FwPortRig rig_{port_};
  uint32_t next_ref_ = 0;
  std::vector<sm::filt_obj*> held_;
  int64_t base_blocks_ = 0;
};

// The verdict of a pass filter whose procedures all said NEXT.
constexpr uint32_t kNoDecision = sm::FWPROC_STOP;

TEST_F(FwMisc, TosModifyRewritesItsDirectionOnly) {
  struct Case {
    const char* proc;
    bool incoming;
    uint8_t tos;
    uint8_t want;
    uint32_t flags;  // descriptor offload bits
    bool sum_fixed;  // the header checksum is still valid after the run
  } const cases[] = {
      {"tos_modify<dscp_out=46>", false, 0x01, 0xB9, 0, true},
      {"tos_modify<dscp_out=46>", true, 0x01, 0x01, 0, true},
      {"tos_modify<ecn_in=0>", true, 0x03, 0x00, 0, true},
      {"tos_modify<ecn_in=0>", false, 0x03, 0x03, 0, true},
      {"tos_modify<dscp_in=10 ecn_in=2>", true, 0xFF, 0x2A, 0, true},
      {"tos_modify<dscp_out=0 ecn_out=3>", false, 0xB8, 0x03, 0, true},
      {"tos_modify<dscp_out=46>", false, 0xB9, 0xB9, 0, true},
      // The card computes the outgoing header's checksum: it is left alone.
      {"tos_modify<dscp_out=46>", false, 0x00, 0xB8, sm::kPktIpCksum, false},
      {"tos_modify<dscp_in=46>", true, 0x00, 0xB8, sm::kPktIpCksum, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proc) + (c.incoming ? " in" : " out") + " tos " + std::to_string(c.tos));
    sm::filt_obj* f = load(c.proc);
    ASSERT_NE(f, nullptr);
    Bytes p = datagram(c.incoming, c.tos);
    const Bytes before = p;
    take_fw_msgs();
    EXPECT_EQ(run(f, p, c.incoming, c.flags), kNoDecision);
    EXPECT_EQ(p[1], c.want);
    EXPECT_EQ(sm::inet_cksum(p.data(), 20) == 0, c.sum_fixed);
    // Only the TOS byte and the checksum may change.
    for (size_t i = 0; i < p.size(); ++i) {
      if (i == 1 || i == 10 || i == 11) continue;
      EXPECT_EQ(p[i], before[i]) << i;
    }
    const std::vector<FwMsg> msgs = take_fw_msgs();
    const std::string text = "modify tos from " + std::to_string(c.tos) + " to " + std::to_string(c.want);
    EXPECT_EQ(fw_msgs_hold(msgs, text), c.want != c.tos);
    EXPECT_EQ(fw_msgs_hold(msgs, "modify tos"), c.want != c.tos);
  }
  // Below the verbose log level nothing is written.
  sm::filt_obj* quiet = load("tos_modify<dscp_out=46>", 2);
  Bytes p = datagram(false, 0x01);
  take_fw_msgs();
  EXPECT_EQ(run(quiet, p, false), kNoDecision);
  EXPECT_EQ(p[1], 0xB9);
  EXPECT_FALSE(fw_msgs_hold(take_fw_msgs(), "modify tos"));
}

// A datagram held as two fragments: the TOS of both changes, each header checksum stays valid.
TEST_F(FwMisc, TosModifyRewritesEveryFragment) {
  sm::filt_obj* f = load("tos_modify<dscp_out=46>");
  ASSERT_NE(f, nullptr);
  Bytes first = datagram(false, 0x01), second = datagram(false, 0x01);
  wire::store_be16(first.data() + 6, 0x2000);   // more fragments
  wire::store_be16(second.data() + 6, 0x0001);  // offset 8
  for (Bytes* h : {&first, &second}) {
    (*h)[10] = (*h)[11] = 0;
    wire::store_be16(h->data() + 10, sm::inet_cksum(h->data(), 20));
  }
  sm::pkt_seg* a = nullptr;
  sm::pkt_seg* b = nullptr;
  std::memcpy(sm::pkt_alloc(&a, 0, 0, uint32_t(first.size()), 0), first.data(), first.size());
  std::memcpy(sm::pkt_alloc(&b, 0, 0, uint32_t(second.size()), 0), second.data(), second.size());
  a->next = b;
  sm::pkt_desc* d = sm::pkt_desc_alloc(a, 0);
  sm::pkt_selector sel{0x0A000001, 17u << 24 | 53, 0xC0000201, 17u << 24 | 1000};
  EXPECT_EQ(sm::fwproc_run_for_filter(nullptr, f, d, &sel, false, nullptr, nullptr, nullptr), kNoDecision);
  for (sm::pkt_seg* s : {a, b}) {
    EXPECT_EQ(s->ip()[1], 0xB9);
    EXPECT_EQ(sm::inet_cksum(s->ip(), 20), 0);
  }
  sm::pkt_release(d);
}

// RFC 1108 options: type 130, length, classification 0xAB, then protection-authority bytes.
Bytes label(std::initializer_list<uint8_t> authority, uint8_t classification = 0xAB) {
  Bytes o = {130, uint8_t(3 + authority.size()), classification};
  o.insert(o.end(), authority);
  while (o.size() % 4) o.push_back(0);  // end of options
  return o;
}

// The authority byte of a level below 128 and no categories.
uint8_t level_byte(uint8_t level) { return uint8_t(level << 1); }

TEST_F(FwMisc, IpoptSecVerdictsByLabel) {
  const Bytes level15 = label({level_byte(15)});
  const Bytes level25 = label({level_byte(25)});
  // Level 15 with category 0 set: label bit 8 is bit 2 of the second authority byte.
  const Bytes level15_cat = label({uint8_t(level_byte(15) | 1), 0x04});
  const Bytes not_unclassified = label({level_byte(15)}, 0x3D);
  const Bytes bad_length = {0x44, 1, 0, 0};
  const Bytes overlong = {0x44, 9, 0, 0};
  const Bytes nop_then_15 = {1, 130, 4, 0xAB, level_byte(15), 0, 0, 0};
  struct Case {
    const char* proc;
    const char* what;
    Bytes options;
    bool incoming;
    uint32_t verdict;
    const char* message;  // a text the run writes, or null
  } const cases[] = {
      {"ipopt_sec<level=10..20>", "level 15", level15, true, kNoDecision,
       "Mandatory access is allowed, level=15, categories=0"},
      {"ipopt_sec<level=10..20>", "level 15 with a category", level15_cat, true, kNoDecision,
       "Mandatory access is allowed, level=15, categories=1"},
      {"ipopt_sec<level=10..20>", "level 15 after a no-op", nop_then_15, false, kNoDecision, nullptr},
      {"ipopt_sec<level=10..20>", "level 25", level25, true, sm::FWPROC_DROP,
       "Mandatory access is not allowed, level=25, categories=0"},
      {"ipopt_sec<level=10..20>", "classification not 0xAB", not_unclassified, true, sm::FWPROC_DROP,
       "bad format for IP Basic Security Option, opt_len=4"},
      {"ipopt_sec<level=10..20>",
       "no option",
       {},
       true,
       sm::FWPROC_DROP,
       "Mandatory access is not allowed, there is no MAC-label in packet"},
      {"ipopt_sec<level=10..20>", "option length 1", bad_length, true, sm::FWPROC_ERROR,
       "bad IP option length, opt_len=1, offset=20"},
      {"ipopt_sec<level=10..20>", "option past the header", overlong, true, sm::FWPROC_ERROR,
       "exceeded IP option length, opt_len=9, offset=20"},
      {"ipopt_sec<>",
       "no option, default settings",
       {},
       true,
       kNoDecision,
       "Mandatory access is allowed, there is no MAC-label in packet"},
      {"ipopt_sec<>", "any label, default settings", level25, false, kNoDecision, nullptr},
      {"ipopt_sec<categories=1>", "category 0 wanted and given", level15_cat, true, kNoDecision, nullptr},
      {"ipopt_sec<categories=2>", "category 1 wanted, category 0 given", level15_cat, true, sm::FWPROC_DROP, nullptr},
      {"ipopt_sec<level=10..20 match=in>", "outgoing on the incoming entry", {}, false, kNoDecision, nullptr},
      {"ipopt_sec<level=10..20 match=out>", "incoming on the outgoing entry", {}, true, kNoDecision, nullptr},
      {"ipopt_sec<level=10..20 match=out>", "outgoing on the outgoing entry", {}, false, sm::FWPROC_DROP, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proc) + ": " + c.what);
    sm::filt_obj* f = load(c.proc);
    ASSERT_NE(f, nullptr);
    Bytes p = datagram(c.incoming, 0, c.options);
    take_fw_msgs();
    EXPECT_EQ(run(f, p, c.incoming), c.verdict);
    if (c.message) {
      EXPECT_TRUE(fw_msgs_hold(take_fw_msgs(), c.message)) << c.message;
    }
  }
}

TEST_F(FwMisc, SecurityLabelDecoding) {
  struct Case {
    Bytes data;  // after the type and length bytes
    int ok;
    uint8_t level;
    uint64_t categories;
  } const cases[] = {
      {{0xAB, 0x1E}, 1, 15, 0},
      {{0xAB, 0xFE}, 1, 127, 0},
      {{0xAB, 0x03, 0x02}, 1, 0x81, 0},  // label bits 0 and 7
      {{0xAB, 0x01, 0x04}, 1, 0, 1},     // label bit 8: category 0
      {{0xAB}, 0, 0, 0},                 // no authority byte
      {{}, 0, 0, 0},                     // no classification byte
      {{0x3D, 0x1E}, 0, 0, 0},           // not Unclassified
      {{0xAB, 0x1F}, 0, 0, 0},           // the last byte says more follow
      {{0xAB, 0x1E, 0x02}, 0, 0, 0},     // a byte follows one that said it was the last
      {Bytes(13, 0xFF), 1, 0, 0},        // too long to read
      {{0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 1, 0xFF, ~uint64_t(0)},
  };
  for (const Case& c : cases) {
    uint8_t level = 9;
    uint64_t categories = 9;
    EXPECT_EQ(sm::bso_label_decode(c.data.data(), uint32_t(c.data.size()), &level, &categories), c.ok);
    if (c.ok) {
      EXPECT_EQ(level, c.level);
      EXPECT_EQ(categories, c.categories);
    }
  }
}

TEST_F(FwMisc, BadOptionsRefuseTheFilter) {
  struct Case {
    const char* proc;
    const char* message;
  } const cases[] = {
      {"tos_modify<dscp_in=x>",
       "bad params (failed to parse dscp_in value): \"dscp_in=x\", correct format:\ndscp_{in,out}=0..63\n"
       "ecn_{in,out}=0..3\n"},
      {"tos_modify<dscp_out=64>", "bad params (dscp_out value out of range: 0..63)"},
      {"tos_modify<ecn_in=4>", "bad params (ecn_in value out of range: 0..3)"},
      {"tos_modify<ecn_out=256>", "bad params (failed to parse ecn_out value)"},
      {"ipopt_sec<level=x>", "bad params (level=x): \"failed to parse 'level' value\""},
      {"ipopt_sec<categories=-1>", "bad params (categories=-1): \"failed to parse 'categories' value\""},
      {"ipopt_sec<match=sideways>", "bad params (match=sideways): \"failed to parse 'match' value\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    take_fw_msgs();
    EXPECT_EQ(load(c.proc), nullptr);
    EXPECT_TRUE(fw_msgs_hold(take_fw_msgs(), c.message, sm::kTapFwLog | sm::kFwLogLoadMsg)) << c.message;
  }
  // Categories are read as a decimal number of at most ten digits.
  sm::filt_obj* f = load("ipopt_sec<categories=0101010101010101>");
  ASSERT_NE(f, nullptr);
}

// The catalogue call: ipopt_sec is the last class of list 0, and the place after it fails.
TEST_F(FwMisc, CatalogueListsTheClasses) {
  auto entry = [](uint32_t list, uint32_t n, std::string* text) {
    Bytes buf(12 + 1024);
    kdev::put_u32(buf.data() + 4, 8);
    kdev::put_u32(buf.data() + 8, 1000);
    kdev::put_u32(buf.data() + 12, list);
    kdev::put_u32(buf.data() + 16, n);
    if (sm::list_fw_procs_wrapper(&filters(), nullptr, buf.data(), 0, buf.size()) != 1) return false;
    *text = std::string(reinterpret_cast<const char*>(buf.data() + 4));
    return true;
  };
  const uint32_t n = sm::fwproc_list_size(&sm::fwproc_main_list());
  // With every class of the list linked in, ipopt_sec is entry 12.
  if (&sm::fwc_basic_nat && &sm::fwc_basic_natr && &sm::fwc_basic_napt && &sm::fwc_loopback && &sm::fwc_loopback_in) {
    EXPECT_EQ(n, 12u);
  }
  std::string text;
  ASSERT_TRUE(entry(0, n, &text));
  EXPECT_EQ(text,
            "ipopt_sec\nVerify Mandatory Access Control for packet\nparameters:\nmatch=in|out|anylevel=min[..max], "
            "where min, max values are in range 0..255\ncategories=0101010101010101\n");
  EXPECT_FALSE(entry(0, n + 1, &text));
  bool tos = false;
  for (uint32_t i = 1; i < n; ++i) {
    ASSERT_TRUE(entry(0, i, &text));
    tos = tos || text.rfind("tos_modify\nchange TOS in ip-header\n", 0) == 0;
  }
  EXPECT_TRUE(tos);
}

}  // namespace
