// The packet dispatcher through the in-memory packet port and its own entry points: one table of inbound and
// outbound cases with their counter, event and fate; ESP in UDP (both kinds) out and back in, replays, nested
// SAs; IPcomp from the peer, alone and with ESP in tunnel mode; tunnel mode with the MTU rules, pre-fragmentation and
// reassembly after decapsulation; captured fragments.
#include <gtest/gtest.h>
#include <wire/bytes.h>
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <kernel/packet_port.h>
#include <kernel_link/kcall_stubs.h>
#include <kernel_link/klog.h>
#include <vt_test/depth.h>
#include <vt_test/python.h>
#include <vt_test/wait.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/drv.h"
#include "core/pkt.h"
#include "disp/disp.h"
#include "disp/reasm.h"
#include "filter/filt_db.h"
#include "filter/record.h"
#include "fwproc/fwproc.h"
#include "pcap/niid.h"
#include "filter/fcache.h"
#include "pcap/params.h"
#include "start/interfaces.h"
#include "pcap/port.h"
#include "pcap/protect.h"
#include "pcap/wire.h"
#include "pcap/workers.h"
#include "plugin/zpm.h"
#include "tests/fwproc_probe.h"
#include "sadb/expiry.h"
#include "sadb/sadb.h"
#include "tests/engine.h"
#include "tests/esp_sa.h"

namespace sm = sievedrv_mod;
namespace kl = kernel_link;

namespace {

using Bytes = std::vector<uint8_t>;

struct Event {
  uint32_t family, index;
  uint64_t code;
  bool operator==(const Event&) const = default;
};
std::mutex g_ev_mu;
std::vector<Event> g_events;
// The daemon's text of each disp_in_log / disp_out_log record raised, written from the record's values as the
// engine encodes them (with an empty packet summary).
std::vector<std::string> g_texts;
void on_event(uint32_t family, uint32_t index, uint64_t code, const sm::LogArgs* args, void*) {
  std::string text;
  if (args && family < 2) {
    const sievedrv::LogRecord* rec = family == 0 ? sm::kDispInLog[index] : sm::kDispOutLog[index];
    uint8_t summary[20];
    const uint32_t n = sm::pkt_summary(nullptr, 0, summary);
    const auto bytes = sm::log_encode(rec, *args, summary, n);
    const auto ev = kl::klog_decode(family == 0 ? kl::KlogInterface::disp_in : kl::KlogInterface::disp_out, rec->method,
                                    bytes.data(), bytes.size());
    text = ev ? kl::klog_event_text(*ev) : "(refused)";
  }
  std::lock_guard lock(g_ev_mu);
  g_events.push_back({family, index, code});
  if (!text.empty()) g_texts.push_back(text);
}
std::vector<std::string> take_texts() {
  std::lock_guard lock(g_ev_mu);
  std::vector<std::string> t;
  t.swap(g_texts);
  return t;
}
std::vector<Event> take_events() {
  std::lock_guard lock(g_ev_mu);
  std::vector<Event> e;
  e.swap(g_events);
  return e;
}

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void fix(Bytes& p) {
  const uint32_t h = (p[0] & 0xF) * 4u;
  p[10] = p[11] = 0;
  wire::store_be16(p.data() + 10, uint16_t(sm::inet_cksum(p.data(), std::min<uint32_t>(h, uint32_t(p.size())))));
}

// An IPv4 packet with `payload` bytes of transport data (the first ones given).
Bytes ipv4(const char* src, const char* dst, uint8_t proto, uint32_t payload, const Bytes& head = {},
           uint16_t frag = 0) {
  Bytes p(20 + payload, 0);
  p[0] = 0x45;
  wire::store_be16(p.data() + 2, uint16_t(20 + payload));
  wire::store_be16(p.data() + 4, uint16_t(0x1234));
  wire::store_be16(p.data() + 6, uint16_t(frag));
  p[8] = 64;
  p[9] = proto;
  const uint32_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  for (uint32_t i = 0; i < payload; ++i) p[20 + i] = i < head.size() ? head[i] : uint8_t(i * 7);
  fix(p);
  return p;
}
Bytes udp(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint32_t payload, Bytes body = {}) {
  Bytes h = {uint8_t(sport >> 8),
             uint8_t(sport),
             uint8_t(dport >> 8),
             uint8_t(dport),
             uint8_t((payload) >> 8),
             uint8_t(payload),
             0,
             0};
  h.insert(h.end(), body.begin(), body.end());
  return ipv4(src, dst, 17, payload, h);
}
Bytes ping(const char* src, const char* dst, uint32_t payload = 64, uint16_t frag = 0) {
  return ipv4(src, dst, 1, payload, {8, 0, 0, 0, 0, 1, 0, 1}, frag);
}

constexpr uint32_t kUdp = 17u << 24, kIcmp = 1u << 24, kTcp = 6u << 24;

sm::RangeSelector any(uint32_t proto) {
  sm::RangeSelector s;
  s.local_count = 1;
  s.ranges = {{0, proto, 0xFFFFFFFF, proto | 0xFFFFFF}, {0, proto, 0xFFFFFFFF, proto | 0xFFFFFF}};
  return s;
}

// An ESP SA with the NULL cipher and 32-bit sequence numbers; `extra` adds flags (kind, tunnel).
bool add_esp(bool inbound, uint32_t id, uint32_t spi, uint32_t extra, uint8_t log = 2) {
  return sm::test::add_null_esp(inbound, id, spi, extra, log);
}

// The SA's algorithms may run on several processors at once; this one is made to act as if they could not.
sm::viz_sa* serial_sa(uint32_t id) {
  sm::viz_sa* sa = sm::sadb_find_by_id(sm::test::engine().sadb, id);
  if (sa) sa->flags &= ~sm::kSaConcurrent;
  return sa;
}

uint64_t stat(uint32_t i) { return sm::disp_stat_get(sm::test::engine().workers, i); }
std::vector<uint64_t> stats() {
  std::vector<uint64_t> v;
  for (uint32_t i = 0; i < 24; ++i) v.push_back(stat(i));
  return v;
}

// The daemon's parameter record with PKT_QUEUE `n` (every processor).
void set_pkt_queue(uint32_t n) {
  Bytes buf(12 + sm::kParamsRecordSize + 8, 0);
  kdev::put_u32(buf.data() + 4, sm::kParamsRecordSize);
  kdev::put_u32(buf.data() + 12 + 32, n);
  kdev::put_u32(buf.data() + 12 + 40, 8192);
  kdev::put_u32(buf.data() + 12 + 44, 8);
  ASSERT_EQ(sm::pcap_zoziduv_set_wrapper(&sm::test::engine().filter, nullptr, buf.data(), 0, buf.size()), 1);
  ASSERT_EQ(sm::pcap_pkt_queue(sm::test::engine().params), n);
}

class Disp : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(sm::pcap_wrap_init_(sm::test::engine().workers, processors(), 512));
    ASSERT_TRUE(sm::pcap_wrap_threads_init(sm::test::engine().workers, sm::disp_packet, &sm::test::engine().disp));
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
    put32(list, ntohl(inet_addr("10.0.0.1")));
    put32(list, 4);
    list.insert(list.end(), {'e', 't', 'h', '0'});
    ASSERT_TRUE(sm::niid_update(niid_, list.data(), list.size()));
    ASSERT_TRUE(sm::filt_db_init(sm::test::engine().filter));
    ASSERT_TRUE(sm::sadb_init(sm::test::engine().sadb));
    ASSERT_TRUE(sm::disp_init(sm::test::engine().disp, false));
    sm::drv_log_level_set(sm::test::engine().core.log, 3);
    take_events();
    sm::disp_set_event_tap(sm::test::engine().disp, on_event, nullptr);
  }
  virtual uint32_t processors() const { return 1; }
  void TearDown() override {
    sm::disp_set_event_tap(sm::test::engine().disp, nullptr, nullptr);
    sm::pcap_port_detach(capture_);
    sm::filt_full_flush(sm::test::engine().filter);
    sm::sadb_clear(sm::test::engine().sadb);
    sm::disp_fini(sm::test::engine().disp);
    sm::filt_db_fini(sm::test::engine().filter);
    sm::niid_free(niid_);
    sm::fcache_fini(sm::test::engine().filter.fcache);  // the caches live on the workers
    sm::pcap_wrap_fini(sm::test::engine().workers);
    sm::pcap_params_reset(sm::test::engine().params);
    sm::drv_log_level_set(sm::test::engine().core.log, 0);
  }
  // Runs one packet through the dispatcher on the worker's tables; no queued original.
  static void run(bool inbound, const Bytes& p, uint32_t flags = sm::kPktIpCksum) {
    sm::pkt_seg* s = nullptr;
    uint8_t* ip = sm::pkt_alloc(&s, 64, 0, uint32_t(p.size()), 64);
    ASSERT_NE(ip, nullptr);
    std::memcpy(ip, p.data(), p.size());
    sm::pkt_desc* d = sm::pkt_desc_alloc(s, (inbound ? sm::kPktReceived : 0) | flags);
    d->ifindex = 2;
    sm::disp_packet(sm::wrk_context(sm::test::engine().workers, 0), d);
  }
  static sm::filt_obj* filter(uint8_t kind, uint8_t log, uint32_t proto, uint32_t flags = 0) {
    sm::filt_obj* f = sm::filt_push_driver_filter(sm::test::engine().filter, "test", kind, flags, any(proto));
    if (f) f->log = log;
    return f;
  }
  kapi::MemoryPacketPort port_;
  sm::PortState ports_;
  sm::test::EngineNiid niid_;
  sm::PolicyState policy_;
  sm::test::EngineProtect protect_;
  sm::CaptureState capture_{&ports_, &niid_, &policy_, &protect_, &sm::test::engine().workers};
};

void put_ranges(Bytes& b, const sm::RangeSelector& sel) {
  put32(b, uint32_t(sel.ranges.size()));
  put32(b, sel.local_count);
  for (const auto& r : sel.ranges)
    for (uint32_t w : {r.lo_addr, r.lo_port, r.hi_addr, r.hi_port}) put32(b, w);
}

// An APPLY filter (or one of the `kind` given) of the active policy (list 0) for UDP (or `sel`) with the daemon's
// reference and its log byte, without a bundle yet.
bool push_apply_filter(uint8_t log, const sm::RangeSelector& sel = any(kUdp), uint32_t ref = 77,
                       uint8_t kind = sm::kFiltApply) {
  Bytes rec = {0};
  put32(rec, ref);
  put32(rec, 0);
  put32(rec, 0);
  rec.push_back(kind);
  rec.push_back(log);
  put_ranges(rec, sel);
  put32(rec, 1);
  rec.push_back('f');
  rec.push_back(0);
  return sm::filt_push_static(sm::test::engine().filter, rec.data(), uint32_t(rec.size()));
}

// The bundle of SAs 2 (out) and 3 (in), or the ones given (outermost last), for the filter of `ref`.
bool push_bundle(const sm::RangeSelector& sel = any(kUdp), uint32_t ref = 77, const std::vector<uint32_t>& out = {2},
                 const std::vector<uint32_t>& in = {3}) {
  Bytes chain;
  put32(chain, uint32_t(out.size()));
  for (uint32_t id : out) put32(chain, id);
  for (uint32_t id : in) put32(chain, id);
  put_ranges(chain, sel);
  put32(chain, 0);
  return sm::sfilt_push_bundle(sm::test::engine().filter, ref, chain.data(), chain.data() + chain.size());
}

// The filter and its bundle.
bool push_apply_bundle(uint8_t log, const sm::RangeSelector& sel = any(kUdp), uint32_t ref = 77,
                       const std::vector<uint32_t>& out = {2}, const std::vector<uint32_t>& in = {3}) {
  return push_apply_filter(log, sel, ref) && push_bundle(sel, ref, out, in);
}

struct Case {
  const char* name;
  bool inbound;
  Bytes packet;
  uint32_t flags;
  uint8_t filter_kind;  // 0: none
  uint8_t filter_log;
  uint32_t filter_proto;
  uint32_t counter;
  std::vector<Event> events;
  int fate;  // 0 dropped, 1 delivered up, 2 sent
};

Bytes with(Bytes p, size_t at, uint8_t v, bool refix = true) {
  p[at] = v;
  if (refix) fix(p);
  return p;
}

TEST_F(Disp, PolicyAndCasesTable) {
  using namespace sm;
  const char* peer = "10.0.0.2";
  const char* me = "10.0.0.1";
  Bytes syn = ipv4(peer, me, 6, 20, {0x10, 0, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02});
  Bytes bad_ck = with(ping(peer, me), 10, 0x55, false);
  Bytes esp = ipv4(peer, me, 50, 40, {1, 2, 3, 4, 0, 0, 0, 1});
  uint32_t esp_spi;
  std::memcpy(&esp_spi, esp.data() + 20, 4);
  Bytes long_total = ping(peer, me);
  wire::store_be16(long_total.data() + 2, uint16_t(200));
  fix(long_total);
  Bytes short_total = ping(peer, me);
  wire::store_be16(short_total.data() + 2, uint16_t(16));
  fix(short_total);
  Bytes opts = ping(peer, me, 20);
  opts[0] = 0x4F;  // a 60-byte header in 40 bytes
  wire::store_be16(opts.data() + 2, uint16_t(60));
  Bytes discover = udp("0.0.0.0", "255.255.255.255", 68, 67, 300);
  const Bytes short19 = ping(peer, me);
  const std::vector<Case> cases = {
      {"19 bytes",
       true,
       Bytes(short19.begin(), short19.begin() + 19),
       kPktIpCksum,
       0,
       0,
       0,
       DISP_IN_STAT_ERR,
       {{0, 0, 12}},
       0},
      {"version 6", true, with(ping(peer, me), 0, 0x65), kPktIpCksum, 0, 0, 0, DISP_IN_STAT_ERR, {{0, 0, 13}}, 0},
      {"protocol 0", true, with(ping(peer, me), 9, 0), kPktIpCksum, 0, 0, 0, DISP_IN_STAT_ERR, {{0, 0, 20}}, 0},
      {"header length 16",
       true,
       with(ping(peer, me), 0, 0x44),
       kPktIpCksum,
       0,
       0,
       0,
       DISP_IN_STAT_ERR,
       {{0, 0, 14}},
       0},
      {"total below header", true, short_total, kPktIpCksum, 0, 0, 0, DISP_IN_STAT_ERR, {{0, 0, 15}}, 0},
      {"options past the data", true, opts, kPktIpCksum, 0, 0, 0, DISP_IN_STAT_ERR, {{0, 0, 16}}, 0},
      {"bad checksum unverified", true, bad_ck, 0, 0, 0, 0, DISP_IN_STAT_ERR, {{0, 0, 17}}, 0},
      {"bad checksum verified by the NIC", true, bad_ck, kPktIpCksum, 0, 0, 0, DISP_IN_STAT_DROP, {{2, 0, 0}}, 0},
      {"total above the data", true, long_total, kPktIpCksum, 0, 0, 0, DISP_IN_STAT_ERR, {{0, 0, 18}}, 0},
      {"policy 0 blocks ping", true, ping(peer, me), kPktIpCksum, 0, 0, 0, DISP_IN_STAT_DROP, {{2, 0, 0}}, 0},
      {"unknown SPI", true, esp, kPktIpCksum, 0, 0, 0, DISP_IN_STAT_DROP, {{0, 14, esp_spi}}, 0},
      {"ESP for another host",
       true,
       ipv4(peer, "10.9.9.9", 50, 40, {1, 2, 3, 4}),
       kPktIpCksum,
       0,
       0,
       0,
       DISP_IN_STAT_DROP,
       {{2, 0, 0}},
       0},
      {"UDP to 4500 with four zero bytes",
       true,
       udp(peer, me, 4500, 4500, 40, {0, 0, 0, 0}),
       kPktIpCksum,
       kFiltPass,
       0,
       kUdp,
       DISP_IN_STAT_PASS,
       {},
       1},
      {"DROP filter", true, ping(peer, me), kPktIpCksum, kFiltDrop, 3, kIcmp, DISP_IN_STAT_DROP, {{2, 2, 0}}, 0},
      {"PASS filter", true, ping(peer, me), kPktIpCksum, kFiltPass, 3, kIcmp, DISP_IN_STAT_PASS, {{2, 1, 0}}, 1},
      {"APPLY(PASS) without SA",
       true,
       ping(peer, me),
       kPktIpCksum,
       kFiltApplyPass,
       2,
       kIcmp,
       DISP_IN_STAT_PASS,
       {{0, 12, 12}},
       1},
      {"APPLY without SA", true, ping(peer, me), kPktIpCksum, kFiltApply, 2, kIcmp, DISP_IN_STAT_DROP, {{0, 12, 2}}, 0},
      {"outbound protocol 0", false, with(ping(me, peer), 9, 0), 0, 0, 0, 0, DISP_OUT_STAT_ERR, {{1, 0, 10}}, 0},
      {"outbound header length 16",
       false,
       with(ping(me, peer), 0, 0x44),
       0,
       0,
       0,
       0,
       DISP_OUT_STAT_ERR,
       {{1, 0, 4}},
       0},
      {"outbound without filter", false, ping(me, peer), 0, 0, 0, 0, DISP_OUT_STAT_DROP, {{2, 0, 0}}, 0},
      {"outbound PASS", false, ping(me, peer), 0, kFiltPass, 0, kIcmp, DISP_OUT_STAT_PASS, {}, 2},
      {"outbound DROP", false, ping(me, peer), 0, kFiltDrop, 3, kIcmp, DISP_OUT_STAT_DROP, {{2, 2, 0}}, 0},
      {"outbound APPLY(PASS) without SA",
       false,
       ping(me, peer),
       0,
       kFiltApplyPass,
       2,
       kIcmp,
       DISP_OUT_STAT_PASS,
       {{1, 6, 12}},
       2},
      {"policy 0 blocks DHCP", false, discover, 0, 0, 0, 0, DISP_OUT_STAT_DROP, {{2, 0, 0}}, 0},
  };
  const std::vector<uint64_t> start = stats();
  uint64_t in_packets = 0, out_packets = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sm::filt_obj* f = c.filter_kind ? filter(c.filter_kind, c.filter_log, c.filter_proto) : nullptr;
    if (c.filter_kind) {
      ASSERT_NE(f, nullptr);
    }
    const std::vector<uint64_t> before = stats();
    const size_t up = port_.delivered().size(), out = port_.sent().size();
    run(c.inbound, c.packet, c.flags);
    const std::vector<uint64_t> after = stats();
    EXPECT_EQ(after[c.counter] - before[c.counter], 1u);
    EXPECT_EQ(after[c.inbound ? DISP_IN_STAT_CNT : DISP_OUT_STAT_CNT] -
                  before[c.inbound ? DISP_IN_STAT_CNT : DISP_OUT_STAT_CNT],
              1u);
    EXPECT_EQ(take_events(), c.events);
    EXPECT_EQ(port_.delivered().size() - up, c.fate == 1 ? 1u : 0u);
    EXPECT_EQ(port_.sent().size() - out, c.fate == 2 ? 1u : 0u);
    (c.inbound ? in_packets : out_packets) += 1;
    if (f) sm::filt_kill_driver_filter(f);
  }
  // Every packet ends in exactly one of pass, error or drop.
  const std::vector<uint64_t> end = stats();
  auto delta = [&](uint32_t i) { return end[i] - start[i]; };
  EXPECT_EQ(delta(DISP_IN_STAT_CNT), in_packets);
  EXPECT_EQ(delta(DISP_IN_STAT_PASS) + delta(DISP_IN_STAT_ERR) + delta(DISP_IN_STAT_DROP), in_packets);
  EXPECT_EQ(delta(DISP_OUT_STAT_CNT), out_packets);
  EXPECT_EQ(delta(DISP_OUT_STAT_PASS) + delta(DISP_OUT_STAT_ERR) + delta(DISP_OUT_STAT_DROP), out_packets);

  // Policy 1: the boot filters pass the client's DISCOVER out and the DHCP server's answers to the client's port,
  // but still block ping.
  ASSERT_TRUE(sm::ldef_boot_filters_build(sm::test::engine().filter));
  const size_t up = port_.delivered().size(), sent = port_.sent().size();
  run(false, discover, 0);
  ASSERT_EQ(port_.sent().size(), sent + 1);
  EXPECT_EQ(port_.sent().back(), discover);
  run(true, udp("10.0.0.254", "255.255.255.255", 67, 68, 300));
  EXPECT_EQ(port_.delivered().size(), up + 1);
  run(true, ping(peer, me));
  EXPECT_EQ(port_.delivered().size(), up + 1);
  run(false, ping(me, peer), 0);
  EXPECT_EQ(port_.sent().size(), sent + 1);
  sm::ldef_boot_filters_free(sm::test::engine().filter);
}

// A filter's procedures decide about its packets: their verdicts drop, pass or fail a packet against the filter's
// own action, and a chain without a decision leaves the action to the filter.
TEST_F(Disp, FirewallProcedureVerdictsDecideThePacket) {
  using namespace sm;
  FilterState& fs = test::engine().filter;
  fs.proc_list_count = 0;
  ASSERT_TRUE(fwproc_register_list(fs, &test::kTestList));
  fs.proc_loader = fwproc_load;
  struct Verdict {
    const char* name;
    bool inbound;
    uint8_t kind;
    const char* procs;
    uint32_t counter;
    int fate;  // 0 dropped, 1 delivered up, 2 sent
  };
  const Verdict cases[] = {
      {"DROP on a pass filter", true, kFiltPass, "probe<v=7fffffff>", DISP_IN_STAT_DROP, 0},
      {"NEXT_PASS on a drop filter", true, kFiltDrop, "probe<v=40000000>", DISP_IN_STAT_PASS, 1},
      {"no decision on a drop filter", true, kFiltDrop, "probe<>", DISP_IN_STAT_DROP, 0},
      {"an error", true, kFiltPass, "probe<v=80000000>", DISP_IN_STAT_ERR, 0},
      {"outbound NEXT_DROP", false, kFiltPass, "probe<v=60000000>", DISP_OUT_STAT_DROP, 0},
      {"outbound PASS on a drop filter", false, kFiltDrop, "probe<v=5fffffff>", DISP_OUT_STAT_PASS, 2},
      {"outbound error", false, kFiltPass, "probe<v=ffffffff>", DISP_OUT_STAT_ERR, 0},
      {"outbound without a decision", false, kFiltPass, "probe<v=1fffffff>", DISP_OUT_STAT_PASS, 2},
  };
  uint32_t ref = 500;
  for (const Verdict& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes rec = {0};
    put32(rec, ++ref);
    put32(rec, 0);
    put32(rec, 0);
    rec.push_back(c.kind);
    rec.push_back(0);
    put32(rec, 2);
    put32(rec, 1);
    for (int side = 0; side < 2; ++side)
      for (uint32_t w : {0u, kUdp, 0xFFFFFFFFu, kUdp | 0xFFFFFF}) put32(rec, w);
    put32(rec, 1);
    rec.push_back('f');
    rec.push_back(1);
    const std::string text = std::string(c.procs) + '\0' + '\0';
    put32(rec, uint32_t(text.size()));
    rec.insert(rec.end(), text.begin(), text.end());
    ASSERT_TRUE(filt_push_static(fs, rec.data(), uint32_t(rec.size())));
    const std::vector<uint64_t> before = stats();
    const size_t up = port_.delivered().size(), out = port_.sent().size();
    run(c.inbound, c.inbound ? udp("10.0.0.2", "10.0.0.1", 53, 1000, 20) : udp("10.0.0.1", "10.0.0.2", 1000, 53, 20),
        c.inbound ? kPktIpCksum : 0);
    EXPECT_EQ(stats()[c.counter] - before[c.counter], 1u);
    EXPECT_EQ(port_.delivered().size() - up, c.fate == 1 ? 1u : 0u);
    EXPECT_EQ(port_.sent().size() - out, c.fate == 2 ? 1u : 0u);
    sfilt_kill_by_handle(fs, ref);
  }
  fs.proc_list_count = 0;
  fs.proc_loader = nullptr;
}

// A filter's local list is this host's side in both directions: a PASS filter for our port 2000 towards the peer's
// port 1000 takes what we send to the peer and what the peer sends us, and nothing with the sides swapped.
TEST_F(Disp, FilterSidesAreOursAndThePeersInBothDirections) {
  sm::RangeSelector sel;
  sel.local_count = 1;
  sel.ranges = {{0x0A000001, kUdp | 2000, 0x0A000001, kUdp | 2000}, {0x0A000002, kUdp | 1000, 0x0A000002, kUdp | 1000}};
  sm::filt_obj* f = sm::filt_push_driver_filter(sm::test::engine().filter, "sides", sm::kFiltPass, 0, sel);
  ASSERT_NE(f, nullptr);
  const struct {
    const char* what;
    bool inbound;
    Bytes packet;
    uint32_t counter;
  } rows[] = {
      {"sent to the peer", false, udp("10.0.0.1", "10.0.0.2", 2000, 1000, 20), sm::DISP_OUT_STAT_PASS},
      {"received from the peer", true, udp("10.0.0.2", "10.0.0.1", 1000, 2000, 20), sm::DISP_IN_STAT_PASS},
      {"received with the sides swapped", true, udp("10.0.0.1", "10.0.0.2", 2000, 1000, 20), sm::DISP_IN_STAT_DROP},
      {"sent with the sides swapped", false, udp("10.0.0.2", "10.0.0.1", 1000, 2000, 20), sm::DISP_OUT_STAT_DROP},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto before = stats();
    run(row.inbound, row.packet);
    EXPECT_EQ(stat(row.counter) - before[row.counter], 1u);
  }
  take_events();
  sm::filt_kill_driver_filter(f);
}

// A later fragment follows its datagram's filter without a lookup of its own: it goes through that filter's
// bundle, not the one the worker found last for another flow, and leaves no bundle behind for that flow.
TEST_F(Disp, LaterFragmentsGoThroughTheirOwnBundle) {
  set_pkt_queue(512);
  ASSERT_TRUE(add_esp(false, 2, 0x99, 0));
  ASSERT_TRUE(add_esp(true, 3, 0x99, 0));
  ASSERT_TRUE(add_esp(false, 4, 0xAA, 0));
  ASSERT_TRUE(add_esp(true, 5, 0xAA, 0));
  ASSERT_TRUE(push_apply_bundle(0));  // UDP through SA 2
  ASSERT_TRUE(push_apply_filter(0, any(kTcp), 78));
  ASSERT_TRUE(push_bundle(any(kTcp), 78, {4}, {5}));
  const Bytes whole = udp("10.0.0.1", "10.0.0.9", 1000, 2000, 600);
  const auto fragment = [&](uint32_t offset, uint32_t length, bool more) {
    Bytes b(whole.begin(), whole.begin() + 20);
    b.insert(b.end(), whole.begin() + 20 + offset, whole.begin() + 20 + offset + length);
    wire::store_be16(b.data() + 2, uint16_t(20 + length));
    wire::store_be16(b.data() + 6, uint16_t(offset / 8 | (more ? 0x2000 : 0)));
    fix(b);
    return b;
  };
  const Bytes tcp = ipv4("10.0.0.1", "10.0.0.9", 6, 40, {0x10, 0, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x10});
  const auto spi = [](const Bytes& p) { return wire::load_be32(p.data() + 20); };
  const size_t base = port_.sent().size();
  run(false, fragment(0, 304, true));
  run(false, tcp);
  run(false, fragment(304, 296, false));
  run(false, tcp);
  ASSERT_EQ(port_.sent().size(), base + 4);
  EXPECT_EQ(spi(port_.sent()[base]), 0x99000000u) << "first fragment";
  EXPECT_EQ(spi(port_.sent()[base + 1]), 0xAA000000u) << "TCP";
  EXPECT_EQ(spi(port_.sent()[base + 2]), 0x99000000u) << "last fragment";
  EXPECT_EQ(spi(port_.sent()[base + 3]), 0xAA000000u) << "TCP after it";
}

// A rule for any UDP whose bundle carries only the datagrams to port 2000: the host's fragments of one such
// datagram, its last fragment first, leave through that bundle and never in clear. The first that arrives has no
// ports; the bundle can only be chosen with them, so the datagram is classified whole.
TEST_F(Disp, SentFragmentsArrivingLastFirstKeepTheirBundle) {
  for (const uint8_t kind : {sm::kFiltApplyPass, sm::kFiltApply}) {
    SCOPED_TRACE(int(kind));
    ASSERT_TRUE(add_esp(false, 2, 0x99, 0));
    ASSERT_TRUE(add_esp(true, 3, 0x99, 0));
    sm::RangeSelector to_2000;
    to_2000.local_count = 1;
    to_2000.ranges = {{0, kUdp, 0xFFFFFFFF, kUdp | 0xFFFF}, {0, kUdp | 2000, 0xFFFFFFFF, kUdp | 2000}};
    ASSERT_TRUE(push_apply_filter(0, any(kUdp), 77, kind));
    ASSERT_TRUE(push_bundle(to_2000, 77));
    const Bytes whole = udp("10.0.0.1", "10.0.0.9", 1000, 2000, 600);
    const auto fragment = [&](uint32_t offset, uint32_t length, bool more) {
      Bytes b(whole.begin(), whole.begin() + 20);
      b.insert(b.end(), whole.begin() + 20 + offset, whole.begin() + 20 + offset + length);
      wire::store_be16(b.data() + 2, uint16_t(20 + length));
      wire::store_be16(b.data() + 6, uint16_t(offset / 8 | (more ? 0x2000 : 0)));
      fix(b);
      return b;
    };
    const size_t base = port_.sent().size();
    run(false, fragment(304, 296, false));
    run(false, fragment(0, 304, true));
    // (Reassembled, the datagram fits the path: it leaves as one packet.)
    const auto sent = port_.sent();
    ASSERT_GT(sent.size(), base);
    for (size_t i = base; i < sent.size(); ++i) EXPECT_EQ(sent[i][9], 50) << "left in clear";
    take_events();
    sm::filt_full_flush(sm::test::engine().filter);
    sm::sadb_clear(sm::test::engine().sadb);
  }
}

TEST_F(Disp, TcpSynToAFilterThatRefusesIt) {
  Bytes syn = ipv4("10.0.0.2", "10.0.0.1", 6, 20, {0x10, 0, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02});
  Bytes ack = ipv4("10.0.0.2", "10.0.0.1", 6, 20, {0x10, 0, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x12});
  sm::filt_obj* f = filter(sm::kFiltPass, 2, kTcp, 0x4);
  ASSERT_NE(f, nullptr);
  run(true, syn);
  EXPECT_EQ(take_events(), (std::vector<Event>{{0, 10, 0}}));
  run(true, ack);
  EXPECT_EQ(port_.delivered().size(), 1u);
  EXPECT_EQ(f->counters[4].load(), 1u);  // the SYN on the filter's drop word
}

// ESP in UDP of both kinds: protected on the way out, recognised and removed on the way in; a replay counts
// REPLY; the decapsulated packet on a PASS filter is wrong IPsec.
TEST_F(Disp, EspInUdpOutAndBackIn) {
  for (uint32_t kind : {sm::kEncapUdp, sm::kEncapUdpMarker}) {
    SCOPED_TRACE(kind);
    const uint32_t spi = 0x1000 + kind;
    ASSERT_TRUE(add_esp(false, 2 * kind, spi, kind));
    ASSERT_TRUE(add_esp(true, 2 * kind + 1, spi, kind));
    sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2 * kind);
    ASSERT_NE(out, nullptr);
    const Bytes plain = udp("10.0.0.2", "10.0.0.1", 1000, 2000, 100);
    sm::pkt_seg* s = nullptr;
    std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(plain.size()), 64), plain.data(), plain.size());
    const uint64_t encap = stat(sm::DISP_OUT_STAT_ENCAP);
    const size_t sent_before = port_.sent().size();
    sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0),
                       sm::pkt_desc_alloc(s, 0), &out, 1);
    const uint32_t spi_wire = out->spi_wire;
    sm::sadb_release(out);
    EXPECT_EQ(stat(sm::DISP_OUT_STAT_ENCAP) - encap, 1u);
    auto sent = port_.sent();
    ASSERT_EQ(sent.size(), sent_before + 1);
    const Bytes wire = sent.back();
    EXPECT_EQ(wire[9], 17);
    EXPECT_EQ(wire::load_be16(wire.data() + 22), 4500);
    EXPECT_EQ(wire::load_be16(wire.data() + 24), wire.size() - 20);
    EXPECT_EQ(sm::inet_cksum(wire.data(), 20), 0);
    const size_t esp_at = kind == sm::kEncapUdp ? 28 : 36;
    if (kind == sm::kEncapUdpMarker) {
      EXPECT_EQ(Bytes(wire.begin() + 28, wire.begin() + 36), Bytes(8, 0));
    }
    EXPECT_EQ(0, std::memcmp(&wire[esp_at], &spi_wire, 4));

    sm::filt_obj* f = filter(sm::kFiltPass, 2, kUdp);
    const auto before = stats();
    run(true, wire);
    EXPECT_EQ(stat(sm::DISP_IN_STAT_DECAP) - before[sm::DISP_IN_STAT_DECAP], 1u);
    EXPECT_EQ(stat(sm::DISP_IN_STAT_DROP) - before[sm::DISP_IN_STAT_DROP], 1u);
    EXPECT_EQ(take_events(), (std::vector<Event>{{0, 11, 0}}));
    run(true, wire);
    EXPECT_EQ(stat(sm::DISP_IN_STAT_REPLY) - before[sm::DISP_IN_STAT_REPLY], 1u);
    EXPECT_EQ(take_events(), (std::vector<Event>{{0, 16, 0}}));
    // A changed byte of the ESP payload: NULL has no integrity, but a wrong pad length fails the transform.
    sm::filt_kill_driver_filter(f);
  }
}

// A DEFLATE IPcomp SA between 10.0.0.1 (here) and 10.0.0.2 with CPI 0x1234, added as the daemon adds it: the SPI
// word holds the CPI as on the wire in its first two bytes. `extra` adds flags; `ike_sa_ref` 0 as beside ESP.
bool add_ipcomp(bool inbound, uint32_t id, uint32_t extra = 0, uint64_t ike_sa_ref = 7) {
  Bytes req(sm::kZpOpenMinRecord, 0);
  const uint32_t type = sm::kAlgDeflate;
  std::memcpy(req.data(), &type, 4);
  uint32_t flags = 0;
  uint64_t ctx = 0;
  if (sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &ctx) != 1)
    return false;
  kl::Range16 everything{};
  std::fill(everything.begin() + 8, everything.end(), 0xFF);
  const kl::SelectorBlock selectors = {1, {everything, everything}};
  const uint8_t cpi[4] = {0x12, 0x34, 0, 0};
  kl::lpsadb_sa_params p;
  p.protocol = 108;
  p.flags = sm::sa_flags_to_record((inbound ? 0 : 1) | 0x10000000 | sm::kSaRunHead | extra);
  p.sa_index = id;
  std::memcpy(&p.spi, cpi, 4);
  p.name = "comp";
  p.log_level = 2;
  p.ike_sa_ref = ike_sa_ref;
  p.peer_address = inet_addr(inbound ? "10.0.0.2" : "10.0.0.1");
  p.local_address = inet_addr(inbound ? "10.0.0.1" : "10.0.0.2");
  p.selectors = inbound ? &selectors : nullptr;
  p.blob1.resize(8);
  std::memcpy(p.blob1.data(), &ctx, 8);
  const Bytes rec = *kl::kcall_sa_add_record(p);
  Bytes buf(12 + rec.size() + 8);
  kdev::put_u32(buf.data() + 4, uint32_t(rec.size()));
  kdev::put_u32(buf.data() + 8, 4);
  std::memcpy(buf.data() + 12, rec.data(), rec.size());
  if (sm::viz_sa_method(&sm::test::engine().sadb, nullptr, buf.data(), 0, buf.size()) != 1) return false;
  sm::viz_sa* sa = sm::sadb_find_by_id(sm::test::engine().sadb, id);
  if (!sa) return false;
  sa->inactive = 0;  // taken by a filter chain: the chain attach is left out here
  sm::sadb_release(sa);
  return true;
}

// Compressed packets from the peer find their IPcomp SA by the CPI, whole and as two fragments, and come up
// decompressed; one whose output is a little longer than its compressed data (but shorter than the IPcomp header
// and data together) too. An unknown CPI is reported in the form the SA would have been found by.
TEST_F(Disp, IpcompFromThePeerIsDecompressed) {
  ASSERT_TRUE(add_ipcomp(false, 2));
  ASSERT_TRUE(add_ipcomp(true, 3));
  ASSERT_TRUE(push_apply_bundle(0));
  Bytes text;
  for (int i = 0; i < 600; ++i) text.push_back(uint8_t("compressible "[i % 13]));
  const Bytes plain = udp("10.0.0.2", "10.0.0.1", 1000, 2000, 608, text);
  sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
  ASSERT_NE(out, nullptr);
  sm::pkt_seg* s = nullptr;
  std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(plain.size()), 64), plain.data(), plain.size());
  sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0), sm::pkt_desc_alloc(s, 0),
                     &out, 1);
  sm::sadb_release(out);
  ASSERT_EQ(port_.sent().size(), 1u);
  const Bytes comp = port_.sent().back();
  ASSERT_EQ(comp[9], 108);
  ASSERT_EQ(Bytes(comp.begin() + 20, comp.begin() + 24), (Bytes{17, 0, 0x12, 0x34}));
  ASSERT_GT(comp.size(), 20u + 16 + 8);
  const auto fragment = [&](uint32_t offset, uint32_t length, bool more) {
    Bytes b(comp.begin(), comp.begin() + 20);
    b.insert(b.end(), comp.begin() + 20 + offset, comp.begin() + 20 + offset + length);
    wire::store_be16(b.data() + 2, uint16_t(20 + length));
    wire::store_be16(b.data() + 6, uint16_t(offset / 8 | (more ? 0x2000 : 0)));
    fix(b);
    return b;
  };
  // 58 bytes of raw DEFLATE that decode to a 59-byte UDP datagram.
  const char* stream =
      "0dc4cb1180200c05c0cc78b028aa7942be2460a9966119ba873ddef3a146e4896d978cbcad8641974b49e7cd0ca88ac4fcd70ae412f6"
      "3e03f303";
  Bytes small_body = {17, 0, 0x12, 0x34};
  for (const char* c = stream; c[0] && c[1]; c += 2)
    small_body.push_back(uint8_t(std::stoi(std::string(c, 2), nullptr, 16)));
  ASSERT_EQ(small_body.size(), 4u + 58);
  const Bytes small = ipv4("10.0.0.2", "10.0.0.1", 108, uint32_t(small_body.size()), small_body);
  const std::vector<std::pair<const char*, std::vector<Bytes>>> arrivals = {
      {"whole", {comp}},
      {"two fragments", {fragment(0, 16, true), fragment(16, uint32_t(comp.size()) - 20 - 16, false)}},
      {"59 bytes from 58", {small}},
  };
  for (const auto& [name, packets] : arrivals) {
    SCOPED_TRACE(name);
    const auto before = stats();
    const size_t up = port_.delivered().size();
    for (const Bytes& p : packets) run(true, p);
    EXPECT_EQ(stat(sm::DISP_IN_STAT_DECAP) - before[sm::DISP_IN_STAT_DECAP], 1u);
    EXPECT_EQ(take_events(), std::vector<Event>{});
    ASSERT_EQ(port_.delivered().size(), up + 1);
    const Bytes got = port_.delivered().back();
    EXPECT_EQ(got[9], 17);
    EXPECT_EQ(sm::inet_cksum(got.data(), 20), 0);
    if (packets[0] == small) {
      EXPECT_EQ(got.size(), 20u + 59);
      EXPECT_EQ(wire::load_be16(got.data() + 2), 20u + 59);
      EXPECT_EQ(wire::load_be16(got.data() + 24), 59u);  // the UDP length of the datagram it held
    } else {
      EXPECT_EQ(Bytes(got.begin() + 20, got.end()), Bytes(plain.begin() + 20, plain.end()));
    }
  }
  Bytes unknown = comp;
  unknown[23] = 0x35;
  const auto before = stats();
  run(true, unknown);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DROP) - before[sm::DISP_IN_STAT_DROP], 1u);
  uint32_t key;
  const uint8_t key_bytes[4] = {0x12, 0x35, 0, 0};
  std::memcpy(&key, key_bytes, 4);
  EXPECT_EQ(take_events(), (std::vector<Event>{{0, 14, key}}));
  const auto texts = take_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts.back().find("SPI[00001235]"), std::string::npos) << texts.back();
}

// ESP with IPcomp in tunnel mode, the bundle as the daemon makes it: IPcomp first, an optional split transport SA
// of no IKE SA, then ESP in tunnel mode. A packet that shrinks leaves as ESP around IPcomp around the whole inner
// packet (the outer header put on at IPcomp, none at ESP) and comes back in through both SAs; one that does not
// shrink leaves as ESP around the inner packet and comes back in through ESP alone.
TEST_F(Disp, EspWithIpcompInTunnelModeOutAndBackIn) {
  ASSERT_TRUE(add_ipcomp(false, 4, sm::kSaSplit | sm::kSaOptional, 0));
  ASSERT_TRUE(add_ipcomp(true, 5, sm::kSaSplit | sm::kSaOptional, 0));
  ASSERT_TRUE(add_esp(false, 2, 0x5A5A0001, sm::kSaTunnelInner));
  ASSERT_TRUE(add_esp(true, 3, 0x5A5A0001, sm::kSaTunnelInner));
  ASSERT_TRUE(push_apply_bundle(0, any(kUdp), 77, {4, 2}, {5, 3}));
  sm::viz_sa* comp_in = sm::sadb_find_by_id(sm::test::engine().sadb, 5);
  ASSERT_NE(comp_in, nullptr);
  const Bytes compressible = udp("10.0.0.1", "10.0.0.9", 1000, 2000, 1200, Bytes(1200, 0));
  const Bytes incompressible = udp("10.0.0.1", "10.0.0.9", 1000, 2000, 16);
  for (const bool compressed : {true, false}) {
    const Bytes& plain = compressed ? compressible : incompressible;
    SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
    take_events();
    const auto before = stats();
    const uint64_t comp_in_packets = comp_in->counters[0].load();
    const size_t sent = port_.sent().size(), up = port_.delivered().size();
    run(false, plain);
    ASSERT_EQ(port_.sent().size(), sent + 1);
    const Bytes wire = port_.sent().back();
    EXPECT_EQ(wire[9], 50);
    EXPECT_EQ(wire::load_be16(wire.data() + 2), wire.size());
    // The NULL cipher shows what ESP carries behind its 8-byte header: IPcomp over IP in IP, or the inner packet.
    ASSERT_GT(wire.size(), 20u + 8 + 20);
    if (compressed) {
      EXPECT_EQ(Bytes(wire.begin() + 28, wire.begin() + 32), (Bytes{4, 0, 0x12, 0x34}));
      EXPECT_LT(wire.size(), 200u);
    } else {
      EXPECT_EQ(Bytes(wire.begin() + 28 + 12, wire.begin() + 28 + 20), Bytes(plain.begin() + 12, plain.begin() + 20));
      EXPECT_EQ(wire[28 + 9], 17);
    }
    run(true, wire);
    EXPECT_EQ(take_events(), std::vector<Event>{});
    EXPECT_EQ(stat(sm::DISP_IN_STAT_DECAP) - before[sm::DISP_IN_STAT_DECAP], 1u);
    EXPECT_EQ(comp_in->counters[0].load() - comp_in_packets, compressed ? 1u : 0u);
    ASSERT_EQ(port_.delivered().size(), up + 1);
    const Bytes got = port_.delivered().back();
    ASSERT_EQ(got.size(), plain.size());
    EXPECT_EQ(Bytes(got.begin() + 12, got.end()), Bytes(plain.begin() + 12, plain.end()));
  }
  sm::sadb_release(comp_in);
}

// Behind a NAT the peer knew the host as 192.168.1.1 and itself as 192.168.1.2: the pre-NAT pair, the local side
// first as the daemon writes it (esp_encapsulation in daemon/sadb/flows/src/sadb_bundle_create.cpp: the local IKE
// address, then the remote one). After ESP in UDP, an ICMP error quoting a packet between the pair quotes the packet
// the host sent.
TEST_F(Disp, NatTraversalFixUpsFollowThePreNatPair) {
  ASSERT_TRUE(add_esp(false, 2, 0x1108, sm::kEncapUdp));
  ASSERT_TRUE(add_esp(true, 3, 0x1108, sm::kEncapUdp));
  sm::viz_sa* in = sm::sadb_find_by_id(sm::test::engine().sadb, 3);
  ASSERT_NE(in, nullptr);
  in->orig_src = inet_addr("192.168.1.1");
  in->orig_dst = inet_addr("192.168.1.2");
  sm::sadb_release(in);
  sm::RangeSelector all;
  all.local_count = 1;
  all.ranges = {{0, 0, 0xFFFFFFFF, 0xFFFFFFFF}, {0, 0, 0xFFFFFFFF, 0xFFFFFFFF}};
  ASSERT_TRUE(push_apply_bundle(0, all));
  auto through_nat = [&](const Bytes& inner) {
    sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
    sm::pkt_seg* s = nullptr;
    std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(inner.size()), 64), inner.data(), inner.size());
    sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0),
                       sm::pkt_desc_alloc(s, 0), &out, 1);
    sm::sadb_release(out);
    const size_t up = port_.delivered().size();
    run(true, port_.sent().back());
    EXPECT_EQ(port_.delivered().size(), up + 1);
    return port_.delivered().size() > up ? port_.delivered().back() : Bytes{};
  };
  // Port unreachable for a datagram the peer saw from 192.168.1.1 to its own 192.168.1.2.
  const Bytes quoted = udp("192.168.1.1", "192.168.1.2", 2000, 1000, 8);
  Bytes err = ipv4("10.0.0.2", "10.0.0.1", 1, 8 + 28, {3, 3});
  std::copy(quoted.begin(), quoted.end(), err.begin() + 28);
  err[22] = err[23] = 0;
  wire::store_be16(err.data() + 22, sm::inet_cksum(err.data() + 20, 36));
  const Bytes got = through_nat(err);
  ASSERT_EQ(got.size(), err.size());
  EXPECT_EQ(Bytes(got.begin() + 28 + 12, got.begin() + 28 + 20), (Bytes{10, 0, 0, 1, 10, 0, 0, 2}));
  EXPECT_EQ(sm::inet_cksum(got.data() + 28, 20), 0);
  EXPECT_EQ(sm::inet_cksum(got.data() + 20, 36), 0);
}

TEST_F(Disp, ANinthNestedSaIsTooManyContexts) {
  ASSERT_TRUE(add_esp(false, 2, 0x77, 0));
  ASSERT_TRUE(add_esp(true, 3, 0x77, 0));
  sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
  ASSERT_NE(out, nullptr);
  sm::viz_sa* nine[9];
  std::fill(std::begin(nine), std::end(nine), out);
  const Bytes plain = ping("10.0.0.2", "10.0.0.1");
  sm::pkt_seg* s = nullptr;
  // Nine layers of 10 bytes each and their padding fit the tail room.
  std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(plain.size()), 512), plain.data(), plain.size());
  sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0), sm::pkt_desc_alloc(s, 0),
                     nine, 9);
  sm::sadb_release(out);
  auto sent = port_.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto before = stats();
  run(true, sent[0]);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_ERR) - before[sm::DISP_IN_STAT_ERR], 1u);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DECAP) - before[sm::DISP_IN_STAT_DECAP], 1u);
  EXPECT_EQ(take_events(), (std::vector<Event>{{0, 9, 0}}));
}

// A packet the daemon read from an IKE TCP stream enters like a captured one and, passed, reaches the local stack
// through the engine's own port.
TEST_F(Disp, StreamPacketsReachTheStackThroughTheEnginesPort) {
  sm::filt_obj* f = filter(sm::kFiltPass, 0, kUdp);
  ASSERT_NE(f, nullptr);
  const Bytes p = udp("10.0.0.2", "10.0.0.1", 1000, 2000, 100);
  const size_t up = port_.delivered().size();
  ASSERT_EQ(sm::drv_inject_received(capture_, p.data(), uint32_t(p.size()), inet_addr("10.0.0.1"), 0), 0);
  EXPECT_TRUE(vt_test::waitUntil([&] { return port_.delivered().size() == up + 1; }));
  sm::filt_kill_driver_filter(f);
}

// A tunnel whose inner packet is corrupted is dropped with a record naming the outer addresses, the SA and the
// reason; a decapsulated packet a filter applies to is reported with the SPI of the SA it came through. (The SPI
// given here is as the SA record carries it; every record shows it as CDAB3412.)
TEST_F(Disp, TunnelRecordsNameTheOuterAddressesAndTheSa) {
  ASSERT_TRUE(add_esp(false, 2, 0x1234ABCD, sm::kSaTunnelInner));
  ASSERT_TRUE(add_esp(true, 3, 0x1234ABCD, sm::kSaTunnelInner));
  auto protect = [&](const Bytes& inner) {
    sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
    sm::pkt_seg* s = nullptr;
    std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(inner.size()), 64), inner.data(), inner.size());
    sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0),
                       sm::pkt_desc_alloc(s, 0), &out, 1);
    sm::sadb_release(out);
    return port_.sent().back();
  };
  // The NULL cipher carries the inner packet as it is: its header checksum broken behind the outer and ESP headers.
  Bytes esp_bad = protect(udp("10.0.0.2", "10.0.0.1", 1000, 2000, 100));
  esp_bad[20 + 8 + 10] ^= 0x55;
  take_events();
  take_texts();
  run(true, esp_bad);
  EXPECT_EQ(take_events(), (std::vector<Event>{{0, 23, 27}}));
  EXPECT_EQ(take_texts(), (std::vector<std::string>{"DRV\tDROP 10.0.0.1 <= 10.0.0.2. SA[CDAB3412] \"child\" - tunnel "
                                                    "contains corrupted ip packet (error code 27)"}));
  // A whole inner UDP packet too short for its header is no packet to classify.
  const uint64_t dropped = stat(sm::DISP_IN_STAT_DROP);
  run(true, protect(ipv4("10.0.0.2", "10.0.0.1", 17, 4, {0x03, 0xE8, 0x07})));
  EXPECT_EQ(take_events(), (std::vector<Event>{{0, 21, 0}}));
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DROP), dropped + 1);
  take_texts();
  // Sent through a bundle, a packet is reported with the SPI of the bundle's first SA; decapsulated back in, with
  // the SPI of the SA it came through.
  ASSERT_TRUE(push_apply_bundle(3));
  run(false, udp("10.0.0.1", "10.0.0.9", 1000, 2000, 100));
  run(true, protect(udp("10.0.0.2", "10.0.0.1", 1000, 2000, 100)));
  const auto texts = take_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("ENCAP ip 0/0 0.0.0.0 => 0.0.0.0. SA[CDAB3412] Rule \"f\" action"), std::string::npos)
      << texts[0];
  EXPECT_NE(texts[1].find("DECAP ip 0/0 0.0.0.0 <= 0.0.0.0. SA[CDAB3412] Rule \"f\" action"), std::string::npos)
      << texts[1];
}

// A soft traffic limit is reported once for the SA's group, with one event from the packet that made the report,
// sent or received, however many packets pass the limit after it. An inbound SA past its hard limit on receive
// takes no more packets.
TEST_F(Disp, SoftLimitsAreReportedOnceAndHardLimitedSasTakeNothing) {
  for (const bool received_first : {false, true}) {
    SCOPED_TRACE(received_first ? "received first" : "sent first");
    // The bundle's SAs with a soft limit of 200 bytes, and the peer's SA that sends to SA 3.
    ASSERT_TRUE(sm::test::add_null_esp(false, 2, 0x601, 0, 2, 200, 1000000));
    ASSERT_TRUE(sm::test::add_null_esp(true, 3, 0x600, 0, 2, 200, 1000000));
    ASSERT_TRUE(sm::test::add_null_esp(false, 4, 0x600, 0, 0));
    ASSERT_TRUE(push_apply_bundle(0));
    sm::viz_sa* peer = sm::sadb_find_by_id(sm::test::engine().sadb, 4);
    ASSERT_NE(peer, nullptr);
    std::vector<Bytes> wire;
    for (int i = 0; i < 5; ++i) {
      const Bytes inner = udp("10.0.0.2", "10.0.0.1", 1000, 2000, 100);
      sm::pkt_seg* s = nullptr;
      std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(inner.size()), 64), inner.data(), inner.size());
      sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0),
                         sm::pkt_desc_alloc(s, 0), &peer, 1);
      wire.push_back(port_.sent().back());
    }
    sm::sadb_release(peer);
    auto receive = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) run(true, wire[i]);
    };
    auto send = [&] {
      for (int i = 0; i < 4; ++i) run(false, udp("10.0.0.1", "10.0.0.2", 1000, 2000, 100), 0);
    };
    take_events();
    take_texts();
    if (received_first) {
      receive(0, 4);
      EXPECT_EQ(take_events(), (std::vector<Event>{{0, 32, 0}}));
      EXPECT_EQ(
          take_texts(),
          (std::vector<std::string>{"DRV\tSA[00060000] \"child\" - input traffic exceeded soft limit: 200 bytes"}));
      send();
    } else {
      send();
      EXPECT_EQ(take_events(), (std::vector<Event>{{1, 20, 0}}));
      EXPECT_EQ(
          take_texts(),
          (std::vector<std::string>{"DRV\tSA[01060000] \"child\" - output traffic exceeded soft limit: 200 bytes"}));
      receive(0, 4);
    }
    // The group's report is made: the other SA passing its own limit raises nothing.
    EXPECT_EQ(take_events(), std::vector<Event>{});
    sm::viz_sa* in = sm::sadb_find_by_id(sm::test::engine().sadb, 3);
    ASSERT_NE(in, nullptr);
    in->hard_in = 1;
    sm::sadb_release(in);
    const auto before = stats();
    const size_t up = port_.delivered().size();
    receive(4, 5);
    EXPECT_EQ(take_events(), (std::vector<Event>{{0, 30, 0}}));
    EXPECT_EQ(stat(sm::DISP_IN_STAT_DROP), before[sm::DISP_IN_STAT_DROP] + 1);
    EXPECT_EQ(stat(sm::DISP_IN_STAT_DECAP), before[sm::DISP_IN_STAT_DECAP]);
    EXPECT_EQ(port_.delivered().size(), up);
    sm::filt_full_flush(sm::test::engine().filter);
    sm::sadb_clear(sm::test::engine().sadb);
  }
}

// A bundle whose peer configured an inner address for the host (inner-address mode 1 on the inbound tunnel SA):
// the host's packets leave the tunnel from that address, reported when the tunnel SA's log byte is above 2. A DF
// packet too large for the tunnel is answered as the host sent it.
TEST_F(Disp, PacketsLeaveTheTunnelFromTheConfiguredInnerAddress) {
  ASSERT_TRUE(sm::test::add_null_esp(false, 2, 0x503, sm::kSaTunnelInner, 3));
  ASSERT_TRUE(sm::test::add_null_esp(true, 3, 0x503, sm::kSaTunnelInner | 0x20000, 2, 0, 0, inet_addr("10.9.9.9")));
  ASSERT_TRUE(push_apply_bundle(0));
  take_events();
  take_texts();
  const size_t sent = port_.sent().size();
  run(false, udp("10.0.0.1", "10.0.0.2", 1000, 2000, 100), 0);
  ASSERT_EQ(port_.sent().size(), sent + 1);
  const Bytes w = port_.sent().back();
  ASSERT_GE(w.size(), 20u + 8 + 120);
  EXPECT_EQ(Bytes(w.begin() + 12, w.begin() + 16), (Bytes{10, 0, 0, 2}));  // the outer source: the SA's
  // The inner header: the configured source, its checksum good; the UDP checksum followed the address.
  const Bytes inner(w.begin() + 28, w.begin() + 28 + 120);
  EXPECT_EQ(Bytes(inner.begin() + 12, inner.begin() + 16), (Bytes{10, 9, 9, 9}));
  EXPECT_EQ(sm::inet_cksum(inner.data(), 20), 0);
  EXPECT_EQ(take_events(), (std::vector<Event>{{1, 22, inet_addr("10.0.0.1")}}));
  const auto texts = take_texts();
  ASSERT_EQ(texts.size(), 1u);
  // (The new address is the packet summary's, empty here.)
  EXPECT_NE(texts[0].find("SA[03050000] \"child\" - packet source address was translated from 10.0.0.1 to"),
            std::string::npos)
      << texts[0];

  Bytes big = udp("10.0.0.1", "10.0.0.2", 1000, 2000, 3000);
  wire::store_be16(big.data() + 6, 0x4000);
  fix(big);
  const size_t up = port_.delivered().size();
  run(false, big, 0);
  ASSERT_EQ(port_.delivered().size(), up + 1);
  const Bytes icmp = port_.delivered().back();
  ASSERT_GE(icmp.size(), 20u + 8 + 20);
  EXPECT_EQ(icmp[20], 3);
  EXPECT_EQ(Bytes(icmp.begin() + 16, icmp.begin() + 20), (Bytes{10, 0, 0, 1}));
  EXPECT_EQ(Bytes(icmp.begin() + 28, icmp.begin() + 48), Bytes(big.begin(), big.begin() + 20));
}

// Back in through that tunnel: a packet to the configured inner address reaches the host at its own address
// (reported when the tunnel SA's log byte is above 2); one to any other inner address is refused.
TEST_F(Disp, PacketsEnterTheTunnelToTheConfiguredInnerAddressOnly) {
  ASSERT_TRUE(sm::test::add_null_esp(false, 2, 0x502, sm::kSaTunnelInner, 3));
  ASSERT_TRUE(sm::test::add_null_esp(true, 3, 0x503, sm::kSaTunnelInner | 0x20000, 3, 0, 0, inet_addr("10.9.9.9")));
  ASSERT_TRUE(sm::test::add_null_esp(false, 4, 0x503, sm::kSaTunnelInner, 0));
  ASSERT_TRUE(push_apply_bundle(0));
  sm::viz_sa* peer = sm::sadb_find_by_id(sm::test::engine().sadb, 4);
  ASSERT_NE(peer, nullptr);
  std::vector<Bytes> wire;
  for (const char* to : {"10.9.9.9", "10.9.9.8"}) {
    const Bytes inner = udp("10.0.0.2", to, 2000, 1000, 100);
    sm::pkt_seg* s = nullptr;
    std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(inner.size()), 64), inner.data(), inner.size());
    sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0),
                       sm::pkt_desc_alloc(s, 0), &peer, 1);
    wire.push_back(port_.sent().back());
  }
  sm::sadb_release(peer);
  take_events();
  take_texts();
  const size_t up = port_.delivered().size();
  run(true, wire[0]);
  ASSERT_EQ(port_.delivered().size(), up + 1);
  const Bytes got = port_.delivered().back();
  EXPECT_EQ(Bytes(got.begin() + 16, got.begin() + 20), (Bytes{10, 0, 0, 1}));
  EXPECT_EQ(sm::inet_cksum(got.data(), 20), 0);
  EXPECT_EQ(take_events(), (std::vector<Event>{{0, 44, inet_addr("10.9.9.9")}}));
  take_texts();
  const auto before = stats();
  run(true, wire[1]);
  EXPECT_EQ(port_.delivered().size(), up + 1);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DROP), before[sm::DISP_IN_STAT_DROP] + 1);
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].index, 45u);
  // The refusal names the address the peer should have sent to.
  const auto texts = take_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("SA[03050000] \"child\" - wrong IKE-CFG client ip-address, expecting 10.9.9.9"),
            std::string::npos)
      << texts[0];
}

// An inbound SA's selectors as the daemon writes them: one local range, then the peer's; addresses host order.
kl::Range16 selector_range(const char* lo, const char* hi, uint32_t port_lo, uint32_t port_hi) {
  kl::Range16 r{};
  wire::store_le32(r.data(), ntohl(inet_addr(lo)));
  wire::store_le32(r.data() + 4, port_lo);
  wire::store_le32(r.data() + 8, ntohl(inet_addr(hi)));
  wire::store_le32(r.data() + 12, port_hi);
  return r;
}

// UDP from the peer's network 172.16.2.0/24 (any port) to ours, 10.0.0.0/24 port 2000.
kl::SelectorBlock narrowed_to_udp_2000() {
  return {1,
          {selector_range("10.0.0.0", "10.0.0.255", kUdp | 2000, kUdp | 2000),
           selector_range("172.16.2.0", "172.16.2.255", kUdp, kUdp | 0xFFFF)}};
}

// A tunnel SA narrowed by its negotiation to UDP from the peer's network 172.16.2.0/24 (any port) to ours,
// 10.0.0.0/24 port 2000, under a filter and bundle that take any traffic: each packet the peer sends through it
// authenticates and leaves the tunnel (DECAP), but only an inner packet the SA's selectors hold is delivered. One
// from another network, to another of ours, of another protocol or to another port is dropped with the tunnel's
// record: the bundle matched by its SAs alone would have let it in (RFC 4301 5.2). An ICMP error is judged by the
// datagram it quotes, wherever it comes from.
TEST_F(Disp, TunnelInnerPacketsOutsideTheSelectorsAreDropped) {
  const kl::SelectorBlock narrowed = narrowed_to_udp_2000();
  ASSERT_TRUE(add_esp(false, 2, 0x504, sm::kSaTunnelInner));
  ASSERT_TRUE(sm::test::add_null_esp(true, 3, 0x505, sm::kSaTunnelInner, 1, 0, 0, 0, &narrowed));
  ASSERT_TRUE(sm::test::add_null_esp(false, 4, 0x505, sm::kSaTunnelInner, 0));  // the peer's side of SA 3
  sm::RangeSelector all;
  all.local_count = 1;
  all.ranges = {{0, 0, 0xFFFFFFFF, 0xFFFFFFFF}, {0, 0, 0xFFFFFFFF, 0xFFFFFFFF}};
  ASSERT_TRUE(push_apply_bundle(0, all));
  sm::viz_sa* peer = sm::sadb_find_by_id(sm::test::engine().sadb, 4);
  ASSERT_NE(peer, nullptr);
  // The peer's ESP packet around `inner`, with the next sequence number.
  const auto protect = [&](const Bytes& inner) {
    sm::pkt_seg* s = nullptr;
    std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(inner.size()), 64), inner.data(), inner.size());
    const size_t sent = port_.sent().size();
    sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0),
                       sm::pkt_desc_alloc(s, 0), &peer, 1);
    return port_.sent().size() == sent + 1 ? port_.sent().back() : Bytes{};
  };
  // Port unreachable from `router` to `at`, quoting a datagram the host sent to `to`.
  const auto unreachable = [](const char* router, const char* to, const char* at = "10.0.0.1") {
    const Bytes ours = udp("10.0.0.1", to, 2000, 1000, 8);
    Bytes icmp = {3, 3, 0, 0, 0, 0, 0, 0};
    icmp.insert(icmp.end(), ours.begin(), ours.begin() + 28);
    Bytes error = ipv4(router, at, 1, uint32_t(icmp.size()), icmp);
    wire::store_be16(error.data() + 22, uint16_t(sm::inet_cksum(error.data() + 20, uint32_t(icmp.size()))));
    return error;
  };
  const uint8_t tcp_to_2000[] = {0x03, 0xE8, 0x07, 0xD0, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x10, 0x10, 0};
  const struct {
    const char* name;
    Bytes inner;
    bool delivered;
  } rows[] = {
      {"inside", udp("172.16.2.5", "10.0.0.1", 1000, 2000, 40), true},
      {"inside, at the ranges' far ends", udp("172.16.2.255", "10.0.0.255", 65535, 2000, 40), true},
      {"source in another peer's network", udp("172.16.3.5", "10.0.0.1", 1000, 2000, 40), false},
      {"source the peer's own outer address", udp("10.0.0.2", "10.0.0.1", 1000, 2000, 40), false},
      {"destination outside the local side", udp("172.16.2.5", "10.0.1.1", 1000, 2000, 40), false},
      {"port outside the local side", udp("172.16.2.5", "10.0.0.1", 1000, 2001, 40), false},
      {"TCP to the UDP port", ipv4("172.16.2.5", "10.0.0.1", 6, 40, Bytes(tcp_to_2000, tcp_to_2000 + 16)), false},
      {"ICMP echo", ping("172.16.2.5", "10.0.0.1"), false},
      {"ICMP error from a router outside, about a datagram inside", unreachable("192.168.7.1", "172.16.2.5"), true},
      {"ICMP error about a datagram outside", unreachable("172.16.2.1", "172.16.3.5"), false},
      {"ICMP error about a datagram inside, to a host outside the local side",
       unreachable("172.16.2.1", "172.16.2.5", "10.0.1.1"), false},
      {"ICMP error about a datagram inside, to another host of the local side",
       unreachable("172.16.2.1", "172.16.2.5", "10.0.0.7"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes wire = protect(row.inner);
    ASSERT_FALSE(wire.empty());
    take_events();
    const auto before = stats();
    const size_t up = port_.delivered().size();
    run(true, wire);
    EXPECT_EQ(stat(sm::DISP_IN_STAT_DECAP) - before[sm::DISP_IN_STAT_DECAP], 1u);
    EXPECT_EQ(stat(sm::DISP_IN_STAT_AUTH), before[sm::DISP_IN_STAT_AUTH]);
    EXPECT_EQ(stat(sm::DISP_IN_STAT_REPLY), before[sm::DISP_IN_STAT_REPLY]);
    EXPECT_EQ(stat(sm::DISP_IN_STAT_DROP) - before[sm::DISP_IN_STAT_DROP], row.delivered ? 0u : 1u);
    EXPECT_EQ(port_.delivered().size(), up + (row.delivered ? 1 : 0));
    EXPECT_EQ(take_events(), row.delivered ? std::vector<Event>{} : (std::vector<Event>{{0, 22, 0}}));
  }
  sm::sadb_release(peer);
  // The record names the tunnel SA whose selectors refused the packet.
  take_texts();
  run(true, protect(udp("172.16.3.5", "10.0.0.1", 1000, 2000, 40)));
  const auto texts = take_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("SA[05050000] \"child\""), std::string::npos) << texts[0];
}

// A tunnel SA's payload that is no IP-in-IP packet is judged by the SA's selectors with the header it came in, also
// behind the IPcomp SA of its bundle: a peer narrowed to one network cannot send transport-mode traffic of its own
// through the tunnel.
TEST_F(Disp, TransportPayloadOfATunnelSaIsHeldToItsSelectors) {
  const kl::SelectorBlock narrowed = narrowed_to_udp_2000();
  ASSERT_TRUE(add_ipcomp(false, 4, sm::kSaSplit | sm::kSaOptional, 0));
  ASSERT_TRUE(add_ipcomp(true, 5, sm::kSaSplit | sm::kSaOptional, 0));
  ASSERT_TRUE(add_esp(false, 2, 0x506, sm::kSaTunnelInner));
  ASSERT_TRUE(sm::test::add_null_esp(true, 3, 0x506, sm::kSaTunnelInner, 1, 0, 0, 0, &narrowed));
  sm::RangeSelector all;
  all.local_count = 1;
  all.ranges = {{0, 0, 0xFFFFFFFF, 0xFFFFFFFF}, {0, 0, 0xFFFFFFFF, 0xFFFFFFFF}};
  ASSERT_TRUE(push_apply_bundle(0, all, 77, {4, 2}, {5, 3}));
  sm::viz_sa* in = sm::sadb_find_by_id(sm::test::engine().sadb, 3);
  ASSERT_NE(in, nullptr);
  const uint32_t spi_wire = in->spi_wire;
  sm::sadb_release(in);
  // The packet as the peer's IPcomp SA leaves it: its payload behind an IPcomp header.
  const auto compress = [&](const Bytes& plain) {
    sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 4);
    sm::pkt_seg* s = nullptr;
    std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(plain.size()), 64), plain.data(), plain.size());
    const size_t sent = port_.sent().size();
    sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0),
                       sm::pkt_desc_alloc(s, 0), &out, 1);
    sm::sadb_release(out);
    return port_.sent().size() == sent + 1 ? port_.sent().back() : Bytes{};
  };
  // NULL cipher: the payload of `inner` behind the SPI and sequence number, then the padding, its length and the
  // next header, under the header of `inner`.
  const auto esp = [&](uint32_t seq, const Bytes& inner) {
    Bytes e(8, 0);
    std::memcpy(e.data(), &spi_wire, 4);
    wire::store_be32(e.data() + 4, seq);
    e.insert(e.end(), inner.begin() + 20, inner.end());
    const uint8_t pad = uint8_t((4 - (inner.size() - 20 + 2) % 4) % 4);
    for (uint8_t i = 1; i <= pad; ++i) e.push_back(i);
    e.push_back(pad);
    e.push_back(inner[9]);
    Bytes outer = inner;
    outer.resize(20);
    outer[9] = 50;
    outer.insert(outer.end(), e.begin(), e.end());
    wire::store_be16(outer.data() + 2, uint16_t(outer.size()));
    fix(outer);
    return outer;
  };
  const struct {
    const char* name;
    Bytes packet;
    bool compressed;
    bool delivered;
  } rows[] = {
      {"from the peer's own address to a port the SA does not hold", udp("10.0.0.2", "10.0.0.1", 1000, 2001, 40), false,
       false},
      {"from the peer's own address to the SA's port", udp("10.0.0.2", "10.0.0.1", 1000, 2000, 40), false, false},
      {"ICMP echo", ping("10.0.0.2", "10.0.0.1"), false, false},
      {"between the SA's ranges", udp("172.16.2.5", "10.0.0.1", 1000, 2000, 40), false, true},
      {"compressed, from the peer's own address", udp("10.0.0.2", "10.0.0.1", 1000, 2001, 1200, Bytes(1200, 0)), true,
       false},
      {"compressed, between the SA's ranges", udp("172.16.2.5", "10.0.0.1", 1000, 2000, 1200, Bytes(1200, 0)), true,
       true},
  };
  uint32_t seq = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes payload = row.compressed ? compress(row.packet) : row.packet;
    ASSERT_EQ(payload[9], row.compressed ? 108 : row.packet[9]);
    take_events();
    const auto before = stats();
    const size_t up = port_.delivered().size();
    run(true, esp(++seq, payload));
    EXPECT_EQ(stat(sm::DISP_IN_STAT_DECAP) - before[sm::DISP_IN_STAT_DECAP], 1u);
    EXPECT_EQ(stat(sm::DISP_IN_STAT_DROP) - before[sm::DISP_IN_STAT_DROP], row.delivered ? 0u : 1u);
    EXPECT_EQ(port_.delivered().size(), up + (row.delivered ? 1 : 0));
    EXPECT_EQ(take_events(), row.delivered ? std::vector<Event>{} : (std::vector<Event>{{0, 22, 0}}));
  }
}

// A dummy ESP packet (next header 59, RFC 4303 2.6) is authenticated and then dropped without a word; a datagram of
// the same SA beside it passes.
TEST_F(Disp, DummyEspPacketsAreDroppedSilently) {
  ASSERT_TRUE(add_esp(false, 2, 0x701, sm::kSaTunnelInner));
  ASSERT_TRUE(add_esp(true, 3, 0x701, sm::kSaTunnelInner));
  sm::RangeSelector all;
  all.local_count = 1;
  all.ranges = {{0, 0, 0xFFFFFFFF, 0xFFFFFFFF}, {0, 0, 0xFFFFFFFF, 0xFFFFFFFF}};
  ASSERT_TRUE(push_apply_bundle(3, all));
  sm::viz_sa* in = sm::sadb_find_by_id(sm::test::engine().sadb, 3);
  ASSERT_NE(in, nullptr);
  const uint32_t spi_wire = in->spi_wire;
  sm::sadb_release(in);
  // NULL cipher: SPI, sequence number, then the padding 1 2, its length and the next header.
  const auto esp = [&](uint32_t seq, const Bytes& body) {
    Bytes e(8, 0);
    std::memcpy(e.data(), &spi_wire, 4);
    wire::store_be32(e.data() + 4, seq);
    e.insert(e.end(), body.begin(), body.end());
    return ipv4("10.0.0.2", "10.0.0.1", 50, uint32_t(e.size()), e);
  };
  const size_t up = port_.delivered().size();
  const auto before = stats();
  take_events();
  take_texts();
  run(true, esp(1, {1, 2, 2, 59}));
  EXPECT_EQ(port_.delivered().size(), up);
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DROP), before[sm::DISP_IN_STAT_DROP] + 1);
  Bytes inner = udp("10.0.0.2", "10.0.0.1", 2000, 1000, 20);
  inner.insert(inner.end(), {1, 2, 2, 4});
  run(true, esp(2, inner));
  EXPECT_EQ(port_.delivered().size(), up + 1);
}

// The daemon's texts of the engine's records: an unknown SPI as the wire shows it, a tunnel's fragmentation with
// its count, MTU and length, the soft sequence-number form, and the SA's encapsulation kind beside the packet's.
TEST_F(Disp, RecordsReadAsTheDaemonWritesThem) {
  auto has = [](const std::vector<std::string>& texts, const std::string& part) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != t.npos; });
  };
  take_events();
  take_texts();
  run(true, ipv4("10.0.0.2", "10.0.0.1", 50, 40, {0x0A, 0x1B, 0x2C, 0x3D, 0, 0, 0, 1}));
  auto texts = take_texts();
  EXPECT_TRUE(has(texts, "SPI[0A1B2C3D]")) << ::testing::PrintToString(texts);

  ASSERT_TRUE(sm::test::add_null_esp(false, 2, 0x503, sm::kSaTunnelInner, 3));
  ASSERT_TRUE(sm::test::add_null_esp(true, 3, 0x503, sm::kSaTunnelInner, 2));
  ASSERT_TRUE(push_apply_bundle(0));
  take_events();
  take_texts();
  run(false, udp("10.0.0.1", "10.0.0.2", 1000, 2000, 3000), 0);
  texts = take_texts();
  EXPECT_TRUE(has(texts, "count: 3, limit size: 1470 bytes")) << ::testing::PrintToString(texts);

  sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
  ASSERT_NE(out, nullptr);
  out->xf.seq.store(sm::kSeqSoft32 + 5);
  sm::sadb_release(out);
  take_events();
  take_texts();
  run(false, udp("10.0.0.1", "10.0.0.2", 1000, 2000, 100), 0);
  texts = take_texts();
  EXPECT_TRUE(has(texts, "output traffic exceeded soft sequence numbers limit")) << ::testing::PrintToString(texts);
  sm::filt_full_flush(sm::test::engine().filter);
  sm::sadb_clear(sm::test::engine().sadb);

  // An inbound SA of encapsulation kind 16 meets plain ESP.
  ASSERT_TRUE(add_esp(false, 2, 0x1234ABCD, sm::kSaTunnelInner));
  ASSERT_TRUE(add_esp(true, 3, 0x1234ABCD, sm::kSaTunnelInner | 16));
  out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
  ASSERT_NE(out, nullptr);
  const Bytes inner = udp("10.0.0.2", "10.0.0.1", 1000, 2000, 100);
  sm::pkt_seg* seg = nullptr;
  std::memcpy(sm::pkt_alloc(&seg, 64, 0, uint32_t(inner.size()), 64), inner.data(), inner.size());
  sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0),
                     sm::pkt_desc_alloc(seg, 0), &out, 1);
  sm::sadb_release(out);
  const Bytes esp = port_.sent().back();
  take_events();
  take_texts();
  run(true, esp);
  texts = take_texts();
  EXPECT_TRUE(has(texts, "SA type is HUTTUNEN but packet type is NONE")) << ::testing::PrintToString(texts);
}

// Tunnel mode: a DF packet above L1 draws ICMP 3/4 with L1 and counts SENT; without DF it is pre-fragmented,
// each piece protected; back in, the pieces are decapsulated and the inner datagram reassembled.
TEST_F(Disp, TunnelMtuPreFragmentationAndReassembly) {
  ASSERT_TRUE(add_esp(false, 2, 0x99, sm::kSaTunnelInner));
  ASSERT_TRUE(add_esp(true, 3, 0x99, sm::kSaTunnelInner));
  sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
  ASSERT_NE(out, nullptr);
  uint32_t l1 = 0, l3 = 0;
  sm::disp_sa_mtu(&out, 1, 20, 1500, &l1, &l3);
  EXPECT_GT(l1, 1400u);
  EXPECT_LT(l1, 1500u - 20 - 8);
  EXPECT_GT(l3, 65000u);

  Bytes df = udp("10.0.0.2", "10.0.0.1", 1000, 2000, 1472);
  df[6] = 0x40;
  fix(df);
  const auto before = stats();
  sm::pkt_seg* s = nullptr;
  std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(df.size()), 64), df.data(), df.size());
  sm::pkt_desc* d = sm::pkt_desc_alloc(s, 0);
  d->ifindex = 2;
  sm::disp_out_protect(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0), d, &out, 1);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_SENT) - before[sm::DISP_OUT_STAT_SENT], 1u);
  auto up = port_.delivered();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0][20], 3);
  EXPECT_EQ(up[0][21], 4);
  EXPECT_EQ(wire::load_be16(up[0].data() + 26), l1);
  EXPECT_TRUE(port_.sent().empty());
  take_events();

  const Bytes big = udp("10.0.0.2", "10.0.0.1", 1000, 2000, 3980);
  s = nullptr;
  std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(big.size()), 64), big.data(), big.size());
  d = sm::pkt_desc_alloc(s, 0);
  d->ifindex = 2;
  sm::disp_out_protect(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0), d, &out, 1);
  sm::sadb_release(out);
  auto sent = port_.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_FRAGM) - before[sm::DISP_OUT_STAT_FRAGM], 3u);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_ENCAP) - before[sm::DISP_OUT_STAT_ENCAP], 3u);
  for (const Bytes& p : sent) {
    EXPECT_LE(p.size(), 1500u);
    EXPECT_EQ(p[9], 50);
  }
  // Back in: each piece is decapsulated; the inner fragments are joined into the original datagram, the filter
  // asking for whole datagrams.
  sm::filt_obj* f = filter(sm::kFiltPass, 2, kUdp, 0x40);
  for (const Bytes& p : sent) run(true, p);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DECAP) - before[sm::DISP_IN_STAT_DECAP], 3u);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DEFRAG) - before[sm::DISP_IN_STAT_DEFRAG], 2u);
  // The SAs passed are no bundle of a PASS filter: the joined datagram is wrong IPsec.
  EXPECT_EQ(take_events(), (std::vector<Event>{{1, 41, 0}, {0, 11, 0}}));
  sm::filt_kill_driver_filter(f);
}

// Captured fragments through the port for a filter that asks for whole datagrams: the held ones get their drop
// verdict at once, the one that completes the datagram carries it whole; overlaps take the duplicate path.
TEST_F(Disp, CapturedFragmentsComeUpAsTheCompletingVerdict) {
  sm::filt_obj* f = filter(sm::kFiltPass, 0, kIcmp, 0x40);
  ASSERT_NE(f, nullptr);
  const Bytes whole = ping("10.0.0.2", "10.0.0.1", 4008);
  auto piece = [&](uint32_t off, uint32_t len, bool more) {
    Bytes p(whole.begin(), whole.begin() + 20);
    p.insert(p.end(), whole.begin() + 20 + off, whole.begin() + 20 + off + len);
    wire::store_be16(p.data() + 2, uint16_t(20 + len));
    wire::store_be16(p.data() + 6, uint16_t(off / 8 | (more ? 0x2000 : 0)));
    fix(p);
    return p;
  };
  const auto before = stats();
  port_.feed(true, 2, piece(0, 1480, true));
  port_.feed(true, 2, piece(1480, 1480, true));
  port_.feed(true, 2, piece(1480, 8, true));  // inside bytes held: duplicate
  ASSERT_TRUE(vt_test::waitUntil([&] { return port_.settled() >= 3; }));
  port_.feed(true, 2, piece(2960, 1048, false));
  ASSERT_TRUE(vt_test::waitUntil([&] { return port_.settled() >= 4; }));
  auto v = port_.verdicts();
  ASSERT_EQ(v.size(), 4u);
  std::sort(v.begin(), v.end(), [](auto& x, auto& y) { return x.id < y.id; });
  EXPECT_FALSE(v[0].passed);
  EXPECT_FALSE(v[1].passed);
  EXPECT_FALSE(v[2].passed);
  ASSERT_TRUE(v[3].passed);
  EXPECT_EQ(v[3].data, whole);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DEFRAG) - before[sm::DISP_IN_STAT_DEFRAG], 2u);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_ERR) - before[sm::DISP_IN_STAT_ERR], 1u);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_PASS) - before[sm::DISP_IN_STAT_PASS], 1u);
  EXPECT_EQ(take_events(), (std::vector<Event>{{0, 4, 0}}));
  sm::filt_kill_driver_filter(f);
}

// Random bytes as received and sent packets never crash the dispatcher, and each is counted once.
TEST_F(Disp, RandomPacketsAreCountedOnce) {
  sm::filt_obj* f = filter(sm::kFiltPass, 3, kUdp);
  ASSERT_TRUE(add_esp(true, 3, 0x1008, sm::kEncapUdp));
  std::mt19937 rng(5656);
  const Bytes seeds[] = {udp("10.0.0.2", "10.0.0.1", 4500, 4500, 60, {0, 0, 0x10, 0x08, 0, 0, 0, 1}),
                         ping("10.0.0.2", "10.0.0.1", 100, 0x2000), ipv4("10.0.0.2", "10.0.0.1", 50, 40)};
  const auto before = stats();
  const size_t n = vt_test::cases(20000);
  size_t in = 0, out = 0;
  for (size_t i = 0; i < n; ++i) {
    Bytes p = seeds[rng() % 3];
    for (int k = int(rng() % 4); k >= 0; --k) p[rng() % p.size()] = uint8_t(rng());
    if (rng() % 4 == 0) p.resize(rng() % p.size());
    if (rng() % 2) fix(p);
    if (p.empty()) continue;
    const bool inbound = rng() % 2;
    run(inbound, p, rng() % 2 ? sm::kPktIpCksum : 0);
    (inbound ? in : out) += 1;
  }
  while (sm::reasm_expire_tick(sm::test::engine().disp.reasm) ||
         sm::reasm_datagrams(sm::test::engine().disp.reasm, 4) ||
         sm::reasm_datagrams(sm::test::engine().disp.reasm, 8)) {}
  EXPECT_EQ(stat(sm::DISP_IN_STAT_CNT) - before[sm::DISP_IN_STAT_CNT], in);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_CNT) - before[sm::DISP_OUT_STAT_CNT], out);
  take_events();
  sm::filt_kill_driver_filter(f);
}

// One ESP sequence number of a transport-mode packet on the wire.
uint32_t esp_seq(const Bytes& wire) { return uint32_t(wire[24]) << 24 | wire[25] << 16 | wire[26] << 8 | wire[27]; }

// An SA that may not run on two processors at once: while another worker transforms for it, packets wait in its
// queue in order; the one past PKT_QUEUE in flight is dropped; the queue then runs in the order packets came
// (the inbound window of 64 would refuse most of them otherwise).
TEST_F(Disp, ANonConcurrentSaQueuesItsPacketsInOrderUpToTheBound) {
  ASSERT_TRUE(add_esp(false, 2, 0x55, 0));
  ASSERT_TRUE(add_esp(true, 3, 0x55, 0));
  sm::viz_sa* out = serial_sa(2);
  sm::viz_sa* in = serial_sa(3);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  const Bytes plain = ping("10.0.0.2", "10.0.0.1");
  for (uint32_t i = 0; i < 514; ++i) {
    sm::pkt_seg* s = nullptr;
    std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(plain.size()), 64), plain.data(), plain.size());
    sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0),
                       sm::pkt_desc_alloc(s, 0), &out, 1);
  }
  const auto wire = port_.sent();
  ASSERT_EQ(wire.size(), 514u);
  for (uint32_t i = 0; i < 514; ++i) ASSERT_EQ(esp_seq(wire[i]), i + 1);

  // Another worker is inside the SA's transform.
  {
    std::lock_guard lock(in->work.mu);
    in->work.busy = true;
  }
  const auto before = stats();
  for (uint32_t i = 0; i < 513; ++i) run(true, wire[i]);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DECAP), before[sm::DISP_IN_STAT_DECAP]);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DROP_SA_QUEUE) - before[sm::DISP_IN_STAT_DROP_SA_QUEUE], 1u);
  EXPECT_EQ(in->work.pending.load(), 512u);
  // It is done; the next packet finds the queue idle but not empty and runs it from its head.
  {
    std::lock_guard lock(in->work.mu);
    in->work.busy = false;
  }
  set_pkt_queue(1024);
  run(true, wire[513]);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DECAP) - before[sm::DISP_IN_STAT_DECAP], 513u);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_REPLY), before[sm::DISP_IN_STAT_REPLY]);
  EXPECT_EQ(in->work.pending.load(), 0u);
  EXPECT_EQ(in->work.head, nullptr);
  EXPECT_EQ(in->counters[0].load(), 513u);

  // Packets still queued when the SA goes are freed with it.
  {
    std::lock_guard lock(in->work.mu);
    in->work.busy = true;
  }
  run(true, wire[0]);
  run(true, wire[1]);
  EXPECT_EQ(in->work.pending.load(), 2u);
  {
    std::lock_guard lock(in->work.mu);
    in->work.busy = false;
  }
  sm::sa_queue_flush(&in->work);
  sm::sadb_release(in);
  sm::sadb_release(out);
  take_events();
}

// Workers racing on one non-concurrent outbound SA each get distinct sequence numbers and every packet leaves; an
// SA with the concurrent flag never waits on its queue.
TEST_F(Disp, WorkersSharingANonConcurrentSaAllGetThrough) {
  ASSERT_TRUE(add_esp(false, 2, 0x66, 0));
  ASSERT_TRUE(add_esp(false, 4, 0x67, 0));
  sm::viz_sa* out = serial_sa(2);
  sm::viz_sa* both = sm::sadb_find_by_id(sm::test::engine().sadb, 4);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(both, nullptr);
  ASSERT_TRUE(both->flags & sm::kSaConcurrent);
  const Bytes plain = udp("10.0.0.2", "10.0.0.1", 1000, 2000, 200);
  const uint32_t per = uint32_t(std::max<size_t>(vt_test::cases(4000) / 4, 50));
  // Senders outrun the one worker that transforms for the SA: the bound on packets in flight is lifted here (the
  // test above holds it).
  set_pkt_queue(1u << 20);
  const auto before = stats();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (uint32_t i = 0; i < per; ++i) {
        sm::pkt_seg* s = nullptr;
        std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(plain.size()), 64), plain.data(), plain.size());
        sm::pkt_desc* d = sm::pkt_desc_alloc(s, 0);
        d->port = &ports_;
        sm::disp_out_ipsec(sm::test::engine().disp, nullptr, d, &out, 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto wire = port_.sent();
  ASSERT_EQ(wire.size(), 4 * per);
  std::set<uint32_t> seqs;
  for (const Bytes& w : wire) seqs.insert(esp_seq(w));
  EXPECT_EQ(seqs.size(), 4 * per);
  EXPECT_EQ(*seqs.begin(), 1u);
  EXPECT_EQ(*seqs.rbegin(), 4 * per);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_ENCAP) - before[sm::DISP_OUT_STAT_ENCAP], 4 * per);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_DROP_SA_QUEUE), before[sm::DISP_OUT_STAT_DROP_SA_QUEUE]);
  EXPECT_EQ(out->work.pending.load(), 0u);

  {
    std::lock_guard lock(both->work.mu);
    both->work.busy = true;
  }
  sm::pkt_seg* s = nullptr;
  std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(plain.size()), 64), plain.data(), plain.size());
  sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0), sm::pkt_desc_alloc(s, 0),
                     &both, 1);
  EXPECT_EQ(port_.sent().size(), 4 * per + 1);
  EXPECT_EQ(both->work.pending.load(), 0u);
  {
    std::lock_guard lock(both->work.mu);
    both->work.busy = false;
  }
  sm::sadb_release(both);
  sm::sadb_release(out);
}

// An ICMP fragmentation-needed message quoting one of our ESP packets lowers that SA's path MTU; the next DF
// packet through the SA draws ICMP 3/4 with the smaller L1. A message with a wrong ICMP checksum is a bad packet
// and changes nothing.
TEST_F(Disp, IcmpFragmentationNeededReachesTheSa) {
  // The SA follows the path MTU it learns.
  ASSERT_TRUE(add_esp(false, 2, 0x88, sm::kSaTunnelInner | sm::kSaFollowsPmtu));
  sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
  ASSERT_NE(out, nullptr);
  sm::filt_obj* f = filter(sm::kFiltPass, 0, kIcmp);
  ASSERT_NE(f, nullptr);
  // The quoted packet: our ESP from the SA's local address to its peer, its SPI first.
  Bytes quoted(28, 0);
  quoted[0] = 0x45;
  wire::store_be16(quoted.data() + 2, uint16_t(1500));
  quoted[8] = 64;
  quoted[9] = 50;
  std::memcpy(&quoted[12], &out->local_addr, 4);
  std::memcpy(&quoted[16], &out->peer_addr, 4);
  std::memcpy(&quoted[20], &out->spi_wire, 4);
  fix(quoted);
  auto message = [&](uint16_t mtu, bool good) {
    Bytes icmp = {3, 4, 0, 0, 0, 0, uint8_t(mtu >> 8), uint8_t(mtu)};
    icmp.insert(icmp.end(), quoted.begin(), quoted.end());
    Bytes p = ipv4("10.0.0.254", "10.0.0.1", 1, uint32_t(icmp.size()), icmp);
    wire::store_be16(p.data() + 22, uint16_t(sm::inet_cksum(p.data() + 20, uint32_t(icmp.size())) ^ (good ? 0 : 1)));
    return p;
  };
  const auto before = stats();
  run(true, message(1200, false));
  EXPECT_EQ(stat(sm::DISP_IN_STAT_ERR) - before[sm::DISP_IN_STAT_ERR], 1u);
  EXPECT_EQ(out->pmtu.load(), 0u);
  run(true, message(1200, true));
  EXPECT_EQ(stat(sm::DISP_IN_STAT_PASS) - before[sm::DISP_IN_STAT_PASS], 1u);
  EXPECT_EQ(out->pmtu.load(), 1200u);

  uint32_t l1 = 0, l3 = 0;
  sm::disp_sa_mtu(&out, 1, 20, 1200, &l1, &l3);
  Bytes df = udp("10.0.0.2", "10.0.0.1", 1000, 2000, 1300);
  df[6] = 0x40;
  fix(df);
  sm::pkt_seg* s = nullptr;
  std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(df.size()), 64), df.data(), df.size());
  sm::pkt_desc* d = sm::pkt_desc_alloc(s, 0);
  d->ifindex = 2;
  const size_t up = port_.delivered().size();
  sm::disp_out_protect(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0), d, &out, 1);
  auto delivered = port_.delivered();
  ASSERT_EQ(delivered.size(), up + 1);
  EXPECT_EQ(delivered.back()[20], 3);
  EXPECT_EQ(wire::load_be16(delivered.back().data() + 26), l1);
  EXPECT_LT(l1, 1200u - 20);
  sm::sadb_release(out);
  sm::filt_kill_driver_filter(f);
  take_events();
}

// An ICMP error that came through the tunnel and matched the UDP rule by the packet it quotes is checked against
// the bundle by that packet too: its own selector (ICMP, from whatever host sent it) is not the bundle's.
TEST_F(Disp, AnIcmpErrorThroughTheTunnelIsJudgedByTheQuotedPacket) {
  ASSERT_TRUE(add_esp(false, 2, 0x4321, sm::kSaTunnelInner));
  ASSERT_TRUE(add_esp(true, 3, 0x4321, sm::kSaTunnelInner));
  ASSERT_TRUE(push_apply_bundle(0));
  auto protect = [&](const Bytes& inner) {
    sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
    sm::pkt_seg* s = nullptr;
    std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(inner.size()), 64), inner.data(), inner.size());
    sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0),
                       sm::pkt_desc_alloc(s, 0), &out, 1);
    sm::sadb_release(out);
    return port_.sent().back();
  };
  // Port unreachable from a router behind the peer, quoting our datagram to a host there.
  const Bytes ours = udp("10.0.0.1", "10.0.0.9", 1000, 2000, 8);
  Bytes icmp = {3, 3, 0, 0, 0, 0, 0, 0};
  icmp.insert(icmp.end(), ours.begin(), ours.begin() + 28);
  Bytes error = ipv4("10.0.0.254", "10.0.0.1", 1, uint32_t(icmp.size()), icmp);
  wire::store_be16(error.data() + 22, uint16_t(sm::inet_cksum(error.data() + 20, uint32_t(icmp.size()))));
  const Bytes wire = protect(error);
  const auto before = stats();
  const size_t up = port_.delivered().size();
  run(true, wire);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DECAP) - before[sm::DISP_IN_STAT_DECAP], 1u);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DROP), before[sm::DISP_IN_STAT_DROP]);
  const auto delivered = port_.delivered();
  ASSERT_EQ(delivered.size(), up + 1);
  // The tunnel's way out counts the hop: the inner header's TTL is one less.
  EXPECT_EQ(Bytes(delivered.back().begin() + 12, delivered.back().end()), Bytes(error.begin() + 12, error.end()));
  // The same error in clear is still refused: the rule wants the tunnel.
  run(true, error);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DROP) - before[sm::DISP_IN_STAT_DROP], 1u);
  EXPECT_EQ(port_.delivered().size(), up + 1);
  take_events();
}

// The other way: the host's error about a datagram that came through the tunnel finds the UDP rule by the datagram
// it quotes, and leaves through that datagram's bundle, not in clear beside it.
TEST_F(Disp, AnIcmpErrorAboutTunnelTrafficLeavesThroughTheTunnel) {
  for (const uint8_t kind : {sm::kFiltApplyPass, sm::kFiltApply}) {
    SCOPED_TRACE(int(kind));
    ASSERT_TRUE(add_esp(false, 2, 0x4322, sm::kSaTunnelInner));
    ASSERT_TRUE(add_esp(true, 3, 0x4322, sm::kSaTunnelInner));
    ASSERT_TRUE(push_apply_filter(0, any(kUdp), 77, kind));
    ASSERT_TRUE(push_bundle(any(kUdp), 77));
    // Port unreachable to a host behind the peer, quoting its datagram to us.
    const Bytes theirs = udp("10.0.0.9", "10.0.0.1", 2000, 1000, 8);
    Bytes icmp = {3, 3, 0, 0, 0, 0, 0, 0};
    icmp.insert(icmp.end(), theirs.begin(), theirs.begin() + 28);
    Bytes error = ipv4("10.0.0.1", "10.0.0.9", 1, uint32_t(icmp.size()), icmp);
    wire::store_be16(error.data() + 22, uint16_t(sm::inet_cksum(error.data() + 20, uint32_t(icmp.size()))));
    const size_t sent = port_.sent().size();
    run(false, error);
    ASSERT_EQ(port_.sent().size(), sent + 1);
    EXPECT_EQ(port_.sent().back()[9], 50) << "the error left in clear";
    take_events();
    sm::filt_full_flush(sm::test::engine().filter);
    sm::sadb_clear(sm::test::engine().sadb);
  }
}

// A large-send TCP packet through a tunnel SA leaves as MSS-sized segments, each encapsulated, counted in
// FRAGM_GSO; an MSS whose segments would not fit draws ICMP 3/4, and an MSS below 8 fails the split.
TEST_F(Disp, LargeSendsLeaveAsProtectedSegments) {
  ASSERT_TRUE(add_esp(false, 2, 0x44, sm::kSaTunnelInner));
  sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
  ASSERT_NE(out, nullptr);
  Bytes big = ipv4("10.0.0.2", "10.0.0.1", 6, 20 + 4000, {0x30, 0x39, 0, 80, 0, 0, 1, 0, 0, 0, 0, 1, 0x50, 0x18});
  big[6] = 0x40;
  fix(big);
  auto send = [&](uint32_t mss) {
    sm::pkt_seg* s = nullptr;
    std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(big.size()), 64), big.data(), big.size());
    sm::pkt_desc* d = sm::pkt_desc_alloc(s, sm::kPktLargeSend | sm::kPktIpCksum | sm::kPktL4Cksum);
    d->ifindex = 2;
    d->lso_mss = mss;
    sm::disp_out_protect(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0), d, &out, 1);
  };
  uint32_t l1 = 0, l3 = 0;
  sm::disp_sa_mtu(&out, 1, 20, 1500, &l1, &l3);
  struct LsoCase {
    uint32_t mss;
    uint32_t counter, count, sent;
    std::vector<Event> events;
  };
  const LsoCase cases[] = {
      {1400, sm::DISP_OUT_STAT_FRAGM_GSO, 3, 3, {{1, 41, 0}}},
      {l1 - 40 + 1, sm::DISP_OUT_STAT_SENT, 1, 0, {{1, 14, l1}}},
      {4, sm::DISP_OUT_STAT_ERR, 1, 0, {{1, 16, 4}}},
  };
  for (const LsoCase& c : cases) {
    SCOPED_TRACE(c.mss);
    const auto before = stats();
    const size_t sent = port_.sent().size();
    send(c.mss);
    EXPECT_EQ(stat(c.counter) - before[c.counter], c.count);
    EXPECT_EQ(stat(sm::DISP_OUT_STAT_ENCAP) - before[sm::DISP_OUT_STAT_ENCAP], c.sent);
    EXPECT_EQ(port_.sent().size() - sent, c.sent);
    EXPECT_EQ(take_events(), c.events);
  }
  // Back in, each segment is decapsulated on its own (and, on a PASS filter, is wrong IPsec).
  const auto wire = port_.sent();
  ASSERT_EQ(wire.size(), 3u);
  sm::filt_obj* f = filter(sm::kFiltPass, 2, kTcp);
  ASSERT_TRUE(add_esp(true, 3, 0x44, sm::kSaTunnelInner));
  const auto before = stats();
  for (const Bytes& w : wire) {
    EXPECT_LE(w.size(), 1500u);
    run(true, w);
  }
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DECAP) - before[sm::DISP_IN_STAT_DECAP], 3u);
  EXPECT_EQ(take_events(), (std::vector<Event>{{0, 11, 0}, {0, 11, 0}, {0, 11, 0}}));
  sm::filt_kill_driver_filter(f);
  sm::sadb_release(out);
}

// A large send whose MSS nobody told (a large segment from the queue) is cut at the largest segment the path takes
// after encapsulation: every protected segment fits the adapter's MTU and none draws ICMP 3/4.
TEST_F(Disp, ALargeSendWithoutItsMssIsCutToThePath) {
  ASSERT_TRUE(add_esp(false, 2, 0x45, sm::kSaTunnelInner));
  sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
  ASSERT_NE(out, nullptr);
  Bytes big = ipv4("10.0.0.2", "10.0.0.1", 6, 20 + 9000, {0x30, 0x39, 0, 80, 0, 0, 1, 0, 0, 0, 0, 1, 0x50, 0x18});
  big[6] = 0x40;
  fix(big);
  uint32_t l1 = 0, l3 = 0;
  sm::disp_sa_mtu(&out, 1, 20, 1500, &l1, &l3);
  const uint32_t segments = (9000 + (l1 - 40) - 1) / (l1 - 40);
  sm::pkt_seg* s = nullptr;
  std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(big.size()), 64), big.data(), big.size());
  sm::pkt_desc* d = sm::pkt_desc_alloc(s, sm::kPktLargeSend | sm::kPktL4Cksum);
  d->ifindex = 2;
  const auto before = stats();
  const size_t sent = port_.sent().size();
  sm::disp_out_protect(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0), d, &out, 1);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_FRAGM_GSO) - before[sm::DISP_OUT_STAT_FRAGM_GSO], segments);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_SENT) - before[sm::DISP_OUT_STAT_SENT], 0u);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_ENCAP) - before[sm::DISP_OUT_STAT_ENCAP], segments);
  const auto wire = port_.sent();
  ASSERT_EQ(wire.size() - sent, segments);
  for (size_t i = sent; i < wire.size(); ++i) EXPECT_LE(wire[i].size(), 1500u) << i;
  // The first segments fill the path: nothing larger would have fitted.
  EXPECT_GT(wire[sent].size(), 1500u - 16);
  take_events();
  sm::sadb_release(out);
}

// A large send that leaves unprotected but is longer than a verdict carries back is cut at the adapter's MTU as
// the device would have (counted in FRAGM_GSO and PASS): every segment whole with its own checksums, the data in
// order, none lost.
TEST_F(Disp, ALargeSendTooLongForAVerdictIsCutAtTheMtu) {
  const uint32_t data = 65535 - 40;
  Bytes big = ipv4("10.0.0.2", "10.0.0.1", 6, 20 + data, {0x30, 0x39, 0, 80, 0, 0, 1, 0, 0, 0, 0, 1, 0x50, 0x18});
  big[6] = 0x40;
  fix(big);
  sm::pkt_seg* s = nullptr;
  std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(big.size()), 64), big.data(), big.size());
  sm::pkt_desc* d = sm::pkt_desc_alloc(s, sm::kPktLargeSend | sm::kPktL4Cksum);
  d->ifindex = 2;
  const auto before = stats();
  const size_t sent = port_.sent().size();
  sm::disp_out_protect(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0), d, nullptr, 0);
  const uint32_t segments = (data + 1459) / 1460;
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_FRAGM_GSO) - before[sm::DISP_OUT_STAT_FRAGM_GSO], segments);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_PASS) - before[sm::DISP_OUT_STAT_PASS], segments);
  const auto wire = port_.sent();
  ASSERT_EQ(wire.size() - sent, segments);
  Bytes joined;
  for (size_t i = sent; i < wire.size(); ++i) {
    const Bytes& w = wire[i];
    ASSERT_LE(w.size(), 1500u);
    EXPECT_EQ(sm::inet_cksum(w.data(), 20), 0) << i;
    // The TCP checksum verifies over the pseudo-header and the segment.
    Bytes check(w.begin() + 12, w.begin() + 20);
    check.insert(check.end(), {0, 6, uint8_t((w.size() - 20) >> 8), uint8_t(w.size() - 20)});
    check.insert(check.end(), w.begin() + 20, w.end());
    EXPECT_EQ(sm::inet_cksum(check.data(), uint32_t(check.size())), 0) << i;
    joined.insert(joined.end(), w.begin() + 40, w.end());
  }
  EXPECT_EQ(joined, Bytes(big.begin() + 40, big.end()));
  take_events();
}

// Two tunnels, the inner one letting the outer part cut (bit 20): the packet goes through the inner SA whole and
// the protected packet is cut to L2 at the split point, each piece then through the outer SA; back in, the pieces
// are decapsulated, joined and the inner SA removed.
TEST_F(Disp, SplitPointCutsBetweenTheTunnels) {
  ASSERT_TRUE(add_esp(false, 2, 0xA1, sm::kSaTunnelInner | sm::kSaOuterFragments));
  ASSERT_TRUE(add_esp(false, 4, 0xB1, sm::kSaTunnelInner));
  ASSERT_TRUE(add_esp(true, 3, 0xA1, sm::kSaTunnelInner));
  ASSERT_TRUE(add_esp(true, 5, 0xB1, sm::kSaTunnelInner));
  sm::viz_sa* sas[2] = {sm::sadb_find_by_id(sm::test::engine().sadb, 2),
                        sm::sadb_find_by_id(sm::test::engine().sadb, 4)};
  ASSERT_NE(sas[0], nullptr);
  ASSERT_NE(sas[1], nullptr);
  const Bytes big = udp("10.0.0.2", "10.0.0.1", 1000, 2000, 3000);
  sm::pkt_seg* s = nullptr;
  std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(big.size()), 64), big.data(), big.size());
  sm::pkt_desc* d = sm::pkt_desc_alloc(s, 0);
  d->ifindex = 2;
  const auto before = stats();
  sm::disp_out_protect(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0), d, sas, 2);
  const auto wire = port_.sent();
  ASSERT_EQ(wire.size(), 3u);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_FRAGM) - before[sm::DISP_OUT_STAT_FRAGM], 3u);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_ENCAP) - before[sm::DISP_OUT_STAT_ENCAP], 3u);
  EXPECT_EQ(take_events(), (std::vector<Event>{{1, 41, 0}}));
  for (const Bytes& w : wire) {
    EXPECT_LE(w.size(), 1500u);
    EXPECT_EQ(w[9], 50);
    EXPECT_EQ(wire::load_be16(w.data() + 6) & 0x3FFF, 0);  // the outer packets are whole
  }
  sm::filt_obj* f = filter(sm::kFiltPass, 2, kUdp);
  for (const Bytes& w : wire) run(true, w);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DECAP) - before[sm::DISP_IN_STAT_DECAP], 3u);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DEFRAG) - before[sm::DISP_IN_STAT_DEFRAG], 2u);
  EXPECT_EQ(sas[0]->counters[0].load(), 1u);
  EXPECT_EQ(sas[1]->counters[0].load(), 3u);
  sm::viz_sa* inner_in = sm::sadb_find_by_id(sm::test::engine().sadb, 3);
  ASSERT_NE(inner_in, nullptr);
  EXPECT_EQ(inner_in->counters[0].load(), 1u);
  sm::sadb_release(inner_in);
  EXPECT_EQ(take_events(), (std::vector<Event>{{0, 11, 0}}));
  sm::filt_kill_driver_filter(f);
  for (sm::viz_sa* sa : sas) sm::sadb_release(sa);
}

// The packets of the policy table as scapy builds them, by name.
// What a scapy script prints as "name:hex" lines, by name.
std::map<std::string, Bytes> scapy_run(const std::string& script) {
  std::map<std::string, Bytes> out;
  const std::string file = "/tmp/disp_scapy_" + std::to_string(getpid()) + ".py";
  std::ofstream(file) << script;
  FILE* f = popen((vt_test::python() + " " + file).c_str(), "r");
  if (f) {
    std::string l;
    char chunk[4096];
    while (std::fgets(chunk, sizeof chunk, f)) {
      l += chunk;
      if (l.back() != '\n') continue;
      const size_t colon = l.find(':');
      if (colon != std::string::npos) {
        Bytes b;
        for (size_t i = colon + 1; i + 1 < l.size() && std::isxdigit(uint8_t(l[i])); i += 2)
          b.push_back(uint8_t(std::stoul(l.substr(i, 2), nullptr, 16)));
        out[l.substr(0, colon)] = b;
      }
      l.clear();
    }
    pclose(f);
  }
  std::remove(file.c_str());
  return out;
}

// Run once for the tests that use them (scapy is slow to start).
const std::map<std::string, Bytes>& scapy_packets() {
  static const std::string script =
      "from scapy.all import IP, ICMP, UDP, ESP, BOOTP, DHCP, fragment, raw\n"
      "me, peer = '10.0.0.1', '10.0.0.2'\n"
      "def mangle(p, at, v):\n"
      "    b = bytearray(raw(p)); b[at] = v; return bytes(b)\n"
      "def hdr(b):\n"
      "    b = bytearray(b); b[10] = b[11] = 0; s = sum(b[i] << 8 | b[i + 1] for i in range(0, min(len(b), (b[0] & 15) "
      "* 4), 2))\n"
      "    while s >> 16: s = (s & 0xFFFF) + (s >> 16)\n"
      "    b[10], b[11] = (~s >> 8) & 255, ~s & 255; return bytes(b)\n"
      "ping = IP(src=peer, dst=me) / ICMP(id=1, seq=1) / (b'p' * 56)\n"
      "pkts = {\n"
      "  'ping': raw(ping),\n"
      "  'ping out': raw(IP(src=me, dst=peer) / ICMP(id=1, seq=1) / (b'p' * 56)),\n"
      "  'discover': raw(IP(src='0.0.0.0', dst='255.255.255.255') / UDP(sport=68, dport=67) /\n"
      "      BOOTP(chaddr=b'\\x02\\0\\0\\0\\0\\x01') / DHCP(options=[('message-type', 'discover'), 'end'])),\n"
      "  'offer': raw(IP(src='10.0.0.254', dst='255.255.255.255') / UDP(sport=67, dport=68) /\n"
      "      BOOTP(op=2) / DHCP(options=[('message-type', 'offer'), 'end'])),\n"
      "  'esp': raw(IP(src=peer, dst=me) / ESP(spi=0x01020304, seq=1, data=b'z' * 32)),\n"
      "  'four zeros': raw(IP(src=peer, dst=me) / UDP(sport=4500, dport=4500) / (b'\\0' * 4 + b'k' * 36)),\n"
      "  'version 5': hdr(mangle(ping, 0, 0x55)),\n"
      "  'header 16': hdr(mangle(ping, 0, 0x44)),\n"
      "  'total 16': hdr(raw(IP(src=peer, dst=me, len=16) / ICMP() / (b'p' * 56))),\n"
      "  'protocol 0': hdr(mangle(ping, 9, 0)),\n"
      "  'protocol 0 out': hdr(mangle(IP(src=me, dst=peer) / ICMP(), 9, 0)),\n"
      "  '19 bytes': raw(ping)[:19],\n"
      "}\n"
      "frag = IP(raw(IP(src=peer, dst=me, id=0x5656) / ICMP(id=1, seq=1) / (bytes(range(256)) * 16)))\n"
      "pkts['whole'] = raw(frag)\n"
      "for i, f in enumerate(fragment(frag, fragsize=1480)): pkts['frag%d' % i] = raw(f)\n"
      "for k, v in pkts.items(): print(k + ':' + v.hex())\n";
  static const std::map<std::string, Bytes> packets = scapy_run(script);
  return packets;
}

// The policy and its cases with scapy's packets through the in-memory port, as the netfilter queue would bring
// them: each gets its verdict, one counter and at most one event; the counters add up to the packets fed. Headers
// the port refuses itself (shorter than 20 bytes) are dropped before the engine and counted nowhere; the other
// header codes the port cannot bring (total length past the data, header past the data) are in the table above.
TEST_F(Disp, PolicyTableOfScapyPacketsThroughThePort) {
  const std::string py = vt_test::python();
  if (py.empty() || std::system((py + " -c 'import scapy' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "python3-scapy is not installed";
  const std::map<std::string, Bytes>& pk = scapy_packets();
  ASSERT_EQ(pk.size(), 16u);
  uint32_t esp_spi;
  std::memcpy(&esp_spi, pk.at("esp").data() + 20, 4);
  struct PortCase {
    const char* packet;
    bool inbound;
    int policy;  // 0 or 1 (boot filters)
    uint8_t filter_kind, filter_log;
    uint32_t filter_proto;
    int counter;  // -1: not counted
    std::vector<Event> events;
    bool passed;
  };
  using namespace sm;
  const std::vector<PortCase> cases = {
      {"ping", true, 0, 0, 0, 0, DISP_IN_STAT_DROP, {{2, 0, 0}}, false},
      {"discover", false, 0, 0, 0, 0, DISP_OUT_STAT_DROP, {{2, 0, 0}}, false},
      {"ping", true, 1, 0, 0, 0, DISP_IN_STAT_DROP, {{2, 0, 0}}, false},
      {"ping out", false, 1, 0, 0, 0, DISP_OUT_STAT_DROP, {{2, 0, 0}}, false},
      {"discover", false, 1, 0, 0, 0, DISP_OUT_STAT_PASS, {}, true},
      {"offer", true, 1, 0, 0, 0, DISP_IN_STAT_PASS, {}, true},
      {"ping", true, 0, kFiltDrop, 3, kIcmp, DISP_IN_STAT_DROP, {{2, 2, 0}}, false},
      {"ping out", false, 0, kFiltDrop, 3, kIcmp, DISP_OUT_STAT_DROP, {{2, 2, 0}}, false},
      {"ping", true, 0, kFiltDrop, 2, kIcmp, DISP_IN_STAT_DROP, {}, false},
      {"ping", true, 0, kFiltApplyPass, 2, kIcmp, DISP_IN_STAT_PASS, {{0, 12, 12}}, true},
      {"ping out", false, 0, kFiltApplyPass, 2, kIcmp, DISP_OUT_STAT_PASS, {{1, 6, 12}}, true},
      {"esp", true, 0, 0, 0, 0, DISP_IN_STAT_DROP, {{0, 14, esp_spi}}, false},
      {"four zeros", true, 0, kFiltPass, 0, kUdp, DISP_IN_STAT_PASS, {}, true},
      {"version 5", true, 0, 0, 0, 0, DISP_IN_STAT_ERR, {{0, 0, 13}}, false},
      {"header 16", true, 0, 0, 0, 0, DISP_IN_STAT_ERR, {{0, 0, 14}}, false},
      {"total 16", true, 0, 0, 0, 0, DISP_IN_STAT_ERR, {{0, 0, 15}}, false},
      {"protocol 0", true, 0, 0, 0, 0, DISP_IN_STAT_ERR, {{0, 0, 20}}, false},
      {"protocol 0 out", false, 0, 0, 0, 0, DISP_OUT_STAT_ERR, {{1, 0, 10}}, false},
      {"19 bytes", true, 0, 0, 0, 0, -1, {}, false},
  };
  const std::vector<uint64_t> start = stats();
  uint64_t in = 0, out = 0;
  for (const PortCase& c : cases) {
    SCOPED_TRACE(std::string(c.packet) + (c.inbound ? " in" : " out") + ", policy " + std::to_string(c.policy) +
                 ", filter " + std::to_string(c.filter_kind));
    if (c.policy == 1) {
      ASSERT_TRUE(sm::ldef_boot_filters_build(sm::test::engine().filter));
    }
    sm::filt_obj* f = c.filter_kind ? filter(c.filter_kind, c.filter_log, c.filter_proto) : nullptr;
    const std::vector<uint64_t> before = stats();
    const size_t settled = port_.settled();
    const Bytes& p = pk.at(c.packet);
    const uint64_t id = port_.feed(c.inbound, 2, p);
    ASSERT_TRUE(vt_test::waitUntil([&] { return port_.settled() > settled; }));
    const std::vector<uint64_t> after = stats();
    bool found = false;
    for (const auto& v : port_.verdicts()) {
      if (v.id != id) continue;
      found = true;
      EXPECT_EQ(v.passed, c.passed);
      if (c.passed) {
        EXPECT_EQ(v.data, p);
      }
    }
    EXPECT_TRUE(found);
    const uint32_t cnt = c.inbound ? DISP_IN_STAT_CNT : DISP_OUT_STAT_CNT;
    if (c.counter >= 0) {
      EXPECT_EQ(after[uint32_t(c.counter)] - before[uint32_t(c.counter)], 1u);
      EXPECT_EQ(after[cnt] - before[cnt], 1u);
      (c.inbound ? in : out) += 1;
    } else {
      EXPECT_EQ(after, before);
    }
    EXPECT_EQ(take_events(), c.events);
    if (f) sm::filt_kill_driver_filter(f);
    if (c.policy == 1) sm::ldef_boot_filters_free(sm::test::engine().filter);
  }
  const std::vector<uint64_t> end = stats();
  auto delta = [&](uint32_t i) { return end[i] - start[i]; };
  EXPECT_EQ(delta(DISP_IN_STAT_CNT), in);
  EXPECT_EQ(delta(DISP_IN_STAT_PASS) + delta(DISP_IN_STAT_ERR) + delta(DISP_IN_STAT_DROP), in);
  EXPECT_EQ(delta(DISP_OUT_STAT_CNT), out);
  EXPECT_EQ(delta(DISP_OUT_STAT_PASS) + delta(DISP_OUT_STAT_ERR) + delta(DISP_OUT_STAT_DROP), out);
}

// Random sent packets (sizes, DF, large sends with random MSS) through one tunnel SA or two nested ones, some
// queueing: every packet ends one way, what leaves matches ENCAP, each ICMP answer matches SENT, and with the
// single tunnel nothing leaves above the MTU.
TEST_F(Disp, RandomSentPacketsThroughTunnelsEndOneWay) {
  ASSERT_TRUE(add_esp(false, 2, 0xC1, sm::kSaTunnelInner));
  ASSERT_TRUE(add_esp(false, 4, 0xC2, sm::kSaTunnelInner | sm::kSaOuterFragments));
  ASSERT_TRUE(add_esp(false, 6, 0xC3, sm::kSaTunnelInner));
  sm::viz_sa* one = serial_sa(2);
  sm::viz_sa* nested[2] = {sm::sadb_find_by_id(sm::test::engine().sadb, 4), serial_sa(6)};
  ASSERT_NE(one, nullptr);
  ASSERT_NE(nested[0], nullptr);
  ASSERT_NE(nested[1], nullptr);
  std::mt19937 rng(5657);
  const size_t n = vt_test::cases(1000);
  for (size_t i = 0; i < n; ++i) {
    const bool two = rng() % 2, tcp = rng() % 2, lso = tcp && rng() % 3 == 0, df = rng() % 2;
    const uint32_t payload = 8 + rng() % (lso ? 20000 : 6000);
    Bytes p =
        tcp ? ipv4("10.0.0.2", "10.0.0.1", 6, 20 + payload, {0x30, 0x39, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x10})
            : udp("10.0.0.2", "10.0.0.1", 1000, 2000, payload);
    if (df) {
      p[6] = 0x40;
      fix(p);
    }
    sm::pkt_seg* s = nullptr;
    std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(p.size()), 64), p.data(), p.size());
    sm::pkt_desc* d = sm::pkt_desc_alloc(s, lso ? sm::kPktLargeSend | sm::kPktL4Cksum : 0);
    d->ifindex = 2;
    d->lso_mss = rng() % 1600;
    const auto before = stats();
    const size_t sent = port_.sent().size(), up = port_.delivered().size();
    sm::disp_out_protect(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0), d,
                         two ? nested : &one, two ? 2 : 1);
    auto delta = [&](uint32_t c) { return stat(c) - before[c]; };
    const auto wire = port_.sent();
    ASSERT_EQ(wire.size() - sent, delta(sm::DISP_OUT_STAT_ENCAP)) << i;
    ASSERT_EQ(port_.delivered().size() - up, delta(sm::DISP_OUT_STAT_SENT)) << i;
    ASSERT_GE(delta(sm::DISP_OUT_STAT_ENCAP) + delta(sm::DISP_OUT_STAT_SENT) + delta(sm::DISP_OUT_STAT_ERR) +
                  delta(sm::DISP_OUT_STAT_DROP),
              1u)
        << i;
    if (!two) {
      for (size_t k = sent; k < wire.size(); ++k) ASSERT_LE(wire[k].size(), 1500u) << i;
    }
    take_events();
  }
  sm::sadb_release(one);
  for (sm::viz_sa* sa : nested) sm::sadb_release(sa);
}

// A filter with its own MTU (flag 0x40): a packet above the adapter's MTU whose UDP checksum was left to the NIC
// gets it computed before it is cut, since no NIC sums a datagram in pieces; a DF one draws ICMP 3/4 instead.
TEST_F(Disp, FilterMtuComputesTheChecksumBeforeCutting) {
  sm::filt_obj* f = filter(sm::kFiltPass, 0, kUdp, 0x40);
  ASSERT_NE(f, nullptr);
  const Bytes big = udp("10.0.0.1", "10.0.0.2", 1000, 2000, 3000);
  const auto before = stats();
  run(false, big, sm::kPktL4Cksum);
  const auto sent = port_.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_FRAGM) - before[sm::DISP_OUT_STAT_FRAGM], 3u);
  // The checksum over the pseudo-header and the whole UDP datagram, the pieces joined.
  Bytes sum(big.begin() + 12, big.begin() + 20);
  sum.insert(sum.end(), {0, 17, uint8_t(3000 >> 8), uint8_t(3000 & 0xFF)});
  for (const Bytes& p : sent) sum.insert(sum.end(), p.begin() + 20, p.end());
  EXPECT_NE(wire::load_be16(sent[0].data() + 26), 0);
  EXPECT_EQ(sm::inet_cksum(sum.data(), uint32_t(sum.size())), 0);
  Bytes df = big;
  df[6] = 0x40;
  fix(df);
  run(false, df, sm::kPktL4Cksum);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_SENT) - before[sm::DISP_OUT_STAT_SENT], 1u);
  EXPECT_EQ(port_.sent().size(), 3u);
  sm::filt_kill_driver_filter(f);
}

// An SA that follows its peer behind a NAT: ESP in UDP arriving from a new source port moves the peer's endpoint in
// the SA database; the same packet from the known endpoint changes nothing.
TEST_F(Disp, EspInUdpFromANewPortMovesThePeer) {
  ASSERT_TRUE(add_esp(false, 2, 0x2222, sm::kEncapUdp | sm::kSaPeerFollows));
  ASSERT_TRUE(add_esp(true, 3, 0x2222, sm::kEncapUdp | sm::kSaPeerFollows));
  sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
  sm::viz_sa* in = sm::sadb_find_by_id(sm::test::engine().sadb, 3);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  const Bytes plain = udp("10.0.0.2", "10.0.0.1", 1000, 2000, 100);
  for (int i = 0; i < 2; ++i) {
    sm::pkt_seg* s = nullptr;
    std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(plain.size()), 64), plain.data(), plain.size());
    sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0),
                       sm::pkt_desc_alloc(s, 0), &out, 1);
  }
  const auto wire = port_.sent();
  ASSERT_EQ(wire.size(), 2u);
  run(true, wire[0]);
  EXPECT_EQ(ntohs(in->peer_port), 4500);
  EXPECT_EQ(in->peer_addr, inet_addr("10.0.0.2"));
  Bytes moved = wire[1];
  wire::store_be16(moved.data() + 20, uint16_t(4501));  // the NAT gave the peer a new port
  const auto before = stats();
  run(true, moved);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DECAP) - before[sm::DISP_IN_STAT_DECAP], 1u);
  EXPECT_EQ(ntohs(in->peer_port), 4501);
  sm::sadb_release(in);
  sm::sadb_release(out);
  take_events();
}

// A datagram's fragments that left one by one, joined again in offset order: its payload, or nothing when they do
// not make it up exactly.
Bytes payload_of_fragments(std::vector<Bytes> frags) {
  std::sort(frags.begin(), frags.end(), [](const Bytes& a, const Bytes& b) {
    return (wire::load_be16(a.data() + 6) & 0x1FFF) < (wire::load_be16(b.data() + 6) & 0x1FFF);
  });
  Bytes out;
  for (const Bytes& f : frags) {
    const uint32_t h = (f[0] & 0xF) * 4u;
    if ((wire::load_be16(f.data() + 6) & 0x1FFF) * 8u != out.size() || wire::load_be16(f.data() + 2) != f.size())
      return {};
    out.insert(out.end(), f.begin() + h, f.end());
  }
  return out;
}

// The fragment cases through the dispatcher, one row each: the fragments of one UDP datagram received or sent in
// the order given, then, for the rows that leave it incomplete, the tables' clock run second by second. A filter
// that asks for whole datagrams (0x40) gets the datagram joined; otherwise the datagram is classified from its
// first bytes and its fragments leave one by one. Each row says the events, the counters of its direction, and
// what came out (up or to the wire): the whole datagram, or fragments that make it up.
TEST_F(Disp, FragmentCasesTable) {
  struct Piece {
    uint32_t off, len;
    bool more;
  };
  enum Filter { kNone, kAny, kWhole, kPorts, kDrop };
  struct FragCase {
    const char* name;
    bool inbound;
    Filter filter;
    uint32_t payload;  // of the whole datagram, its UDP header included
    std::vector<Piece> pieces;
    uint8_t log_level;
    bool expires;  // incomplete: the tables' clock runs to its 20th second
    std::vector<Event> events;
    uint64_t err, drop, defrag, pass;
    uint32_t out;   // packets that came out
    bool complete;  // ... and they make up the datagram
  };
  using namespace sm;
  const Piece first{0, 1480, true}, middle{1480, 1480, true}, last{2960, 1048, false};
  const std::vector<FragCase> cases = {
      {"in order: classified from its first fragment, each passes",
       true,
       kAny,
       4008,
       {first, middle, last},
       3,
       false,
       {},
       0,
       0,
       0,
       3,
       3,
       true},
      {"the last first: held until the first bytes come, then all leave",
       true,
       kAny,
       4008,
       {last, first, middle},
       3,
       false,
       {},
       0,
       0,
       0,
       3,
       3,
       true},
      {"complete before its first bytes came: handed over whole",
       true,
       kAny,
       4008,
       {last, middle, first},
       3,
       false,
       {},
       0,
       0,
       2,
       1,
       1,
       true},
      {"a filter that asks for whole datagrams",
       true,
       kWhole,
       4008,
       {first, middle, last},
       3,
       false,
       {},
       0,
       0,
       2,
       1,
       1,
       true},
      {"a duplicate of a held fragment",
       true,
       kWhole,
       4008,
       {first, first, last, middle},
       3,
       false,
       {{0, 4, 0}},
       1,
       0,
       2,
       1,
       1,
       true},
      {"a duplicate at log level 1: no event",
       true,
       kWhole,
       4008,
       {first, first, last, middle},
       1,
       false,
       {},
       1,
       0,
       2,
       1,
       1,
       true},
      {"a duplicate of a fragment that passed",
       true,
       kAny,
       4008,
       {first, first, middle, last},
       3,
       false,
       {{0, 4, 0}},
       1,
       0,
       0,
       3,
       3,
       true},
      {"one wholly over its two neighbours",
       true,
       kWhole,
       4008,
       {first, middle, {1000, 1000, true}, last},
       3,
       false,
       {{0, 4, 0}},
       1,
       0,
       2,
       1,
       1,
       true},
      {"overlapping its predecessor by 8 bytes: trimmed and kept",
       true,
       kWhole,
       4008,
       {first, last, {1472, 1488, true}},
       3,
       false,
       {},
       0,
       0,
       2,
       1,
       1,
       true},
      {"overlapping bytes that passed by 8: the rest passes",
       true,
       kAny,
       4008,
       {first, {1472, 1488, true}, last},
       3,
       false,
       {},
       0,
       0,
       0,
       3,
       3,
       true},
      {"past the last fragment",
       true,
       kWhole,
       4008,
       {last, {4016, 8, false}, first, middle},
       3,
       false,
       {{0, 4, 0}},
       1,
       0,
       2,
       1,
       1,
       true},
      {"ending past 65,535 bytes",
       true,
       kAny,
       65544,
       {{65528, 16, false}},
       3,
       false,
       {{0, 3, 0}},
       1,
       0,
       0,
       0,
       0,
       false},
      {"12 bytes with more to come", true, kAny, 4008, {{0, 12, true}}, 3, false, {{0, 3, 0}}, 1, 0, 0, 0, 0, false},
      {"incomplete: expired with one event per held fragment",
       true,
       kWhole,
       4008,
       {first, last},
       2,
       true,
       {{0, 24, 0}, {0, 24, 0}},
       0,
       2,
       0,
       0,
       0,
       false},
      {"incomplete at log level 1: expired without events",
       true,
       kWhole,
       4008,
       {first, last},
       1,
       true,
       {},
       0,
       2,
       0,
       0,
       0,
       false},
      {"classified and incomplete: what passed is not dropped again",
       true,
       kAny,
       4008,
       {first, last},
       2,
       true,
       {},
       0,
       0,
       0,
       2,
       2,
       false},
      {"no filter matches: each fragment dropped",
       true,
       kNone,
       4008,
       {middle, first, last},
       2,
       false,
       {{2, 0, 0}, {2, 0, 0}, {2, 0, 0}},
       0,
       3,
       0,
       0,
       0,
       false},
      {"a DROP filter: each fragment dropped",
       true,
       kDrop,
       4008,
       {first, middle, last},
       3,
       false,
       {{2, 2, 0}, {2, 2, 0}, {2, 2, 0}},
       0,
       3,
       0,
       0,
       0,
       false},
      {"out: in order, each fragment sent",
       false,
       kAny,
       3000,
       {{0, 1480, true}, {1480, 1520, false}},
       3,
       false,
       {},
       0,
       0,
       0,
       2,
       2,
       true},
      {"out: the last first, the filter needs no ports: sent at once",
       false,
       kAny,
       3000,
       {{1480, 1520, false}, {0, 1480, true}},
       3,
       false,
       {},
       0,
       0,
       0,
       2,
       2,
       true},
      {"out: the last first, the filter needs the ports: sent whole",
       false,
       kPorts,
       3000,
       {{1480, 1520, false}, {0, 1480, true}},
       3,
       false,
       {},
       0,
       0,
       1,
       1,
       1,
       true},
      {"out: a duplicate",
       false,
       kAny,
       3000,
       {{0, 1480, true}, {0, 1480, true}, {1480, 1520, false}},
       3,
       false,
       {{1, 3, 0}},
       1,
       0,
       0,
       2,
       2,
       true},
      {"out: ending past 65,535 bytes",
       false,
       kAny,
       65544,
       {{65528, 16, false}},
       3,
       false,
       {{1, 2, 0}},
       1,
       0,
       0,
       0,
       0,
       false},
      {"out: incomplete, expired",
       false,
       kPorts,
       3000,
       {{1480, 1520, false}},
       2,
       true,
       {{1, 18, 0}},
       0,
       1,
       0,
       0,
       0,
       false},
  };
  uint16_t id = 0x100;
  for (const FragCase& c : cases) {
    SCOPED_TRACE(c.name);
    drv_log_level_set(sm::test::engine().core.log, c.log_level);
    sm::filt_obj* f = nullptr;
    if (c.filter == kPorts) {
      sm::RangeSelector sel;
      sel.local_count = 1;
      sel.ranges = {{0, kUdp | 2000, 0xFFFFFFFF, kUdp | 2000}, {0, kUdp | 1000, 0xFFFFFFFF, kUdp | 1000}};
      f = sm::filt_push_driver_filter(sm::test::engine().filter, "ports", kFiltPass, 0, sel);
    } else if (c.filter != kNone) {
      f = filter(c.filter == kDrop ? kFiltDrop : kFiltPass, c.filter == kDrop ? 3 : 0, kUdp,
                 c.filter == kWhole ? 0x40 : 0);
    }
    const char* src = c.inbound ? "10.0.0.2" : "10.0.0.1";
    const char* dst = c.inbound ? "10.0.0.1" : "10.0.0.2";
    // The datagram, and its payload bytes [off, off + len) as a fragment (bytes past its end follow its pattern).
    Bytes whole = c.inbound ? udp(src, dst, 1000, 2000, std::min<uint32_t>(c.payload, 65515))
                            : udp(src, dst, 2000, 1000, std::min<uint32_t>(c.payload, 65515));
    wire::store_be16(whole.data() + 4, uint16_t(++id));
    fix(whole);
    auto piece = [&](const Piece& p) {
      Bytes b(whole.begin(), whole.begin() + 20);
      for (uint32_t i = p.off; i < p.off + p.len; ++i)
        b.push_back(20 + i < whole.size() ? whole[20 + i] : uint8_t(i * 7));
      wire::store_be16(b.data() + 2, uint16_t(20 + p.len));
      wire::store_be16(b.data() + 6, uint16_t(p.off / 8 | (p.more ? 0x2000 : 0)));
      fix(b);
      return b;
    };
    const uint32_t cnt = c.inbound ? DISP_IN_STAT_CNT : DISP_OUT_STAT_CNT;
    const uint32_t pass = c.inbound ? DISP_IN_STAT_PASS : DISP_OUT_STAT_PASS;
    const uint32_t err = c.inbound ? DISP_IN_STAT_ERR : DISP_OUT_STAT_ERR;
    const uint32_t drop = c.inbound ? DISP_IN_STAT_DROP : DISP_OUT_STAT_DROP;
    const uint32_t defrag = c.inbound ? DISP_IN_STAT_DEFRAG : DISP_OUT_STAT_DEFRAG;
    const auto before = stats();
    const size_t base = c.inbound ? port_.delivered().size() : port_.sent().size();
    for (const Piece& p : c.pieces) run(c.inbound, piece(p));
    if (c.expires) {
      for (uint32_t s = 1; s < kReasmLifetime; ++s) sm::reasm_expire_tick(sm::test::engine().disp.reasm);
      EXPECT_EQ(stat(drop), before[drop]);
      EXPECT_TRUE(take_events().empty());
      sm::reasm_expire_tick(sm::test::engine().disp.reasm);
    }
    auto delta = [&](uint32_t i) { return stat(i) - before[i]; };
    EXPECT_EQ(take_events(), c.events);
    EXPECT_EQ(delta(err), c.err);
    EXPECT_EQ(delta(drop), c.drop);
    EXPECT_EQ(delta(defrag), c.defrag);
    EXPECT_EQ(delta(pass), c.pass);
    // Every fragment is counted once and ends as part of the datagram, an error, a drop or a packet passed.
    EXPECT_EQ(delta(cnt), c.pieces.size());
    EXPECT_EQ(delta(pass) + delta(err) + delta(drop) + delta(defrag), c.pieces.size());
    const auto out = c.inbound ? port_.delivered() : port_.sent();
    ASSERT_EQ(out.size() - base, c.out);
    if (c.complete && c.out == 1) {
      EXPECT_EQ(out.back(), whole);
    } else if (c.complete) {
      EXPECT_EQ(payload_of_fragments(std::vector<Bytes>(out.begin() + long(base), out.end())),
                Bytes(whole.begin() + 20, whole.end()));
    }
    // Datagrams whose every byte passed left the tables; the others leave with time.
    for (uint32_t s = 0; s < kReasmLifetime; ++s) sm::reasm_expire_tick(sm::test::engine().disp.reasm);
    take_events();
    for (uint32_t t = 0; t < kReasmTables; ++t) {
      EXPECT_EQ(sm::reasm_datagrams(sm::test::engine().disp.reasm, t), 0u) << t;
      EXPECT_EQ(sm::reasm_budget_left(sm::test::engine().disp.reasm, t), kReasmBudget) << t;
    }
    if (f) sm::filt_kill_driver_filter(f);
  }
}

// The fragments of `whole` as the cutter makes them for `mtu`.
std::vector<Bytes> cut(const Bytes& whole, uint32_t mtu) {
  sm::pkt_seg* s = nullptr;
  std::memcpy(sm::pkt_alloc(&s, 0, 0, uint32_t(whole.size()), 0), whole.data(), whole.size());
  uint32_t made = 0;
  std::vector<Bytes> out;
  if (sm::ip_fragment(&s, mtu, false, &made) == 0)
    for (sm::pkt_seg* f = s; f; f = f->next) out.emplace_back(f->ip(), f->ip() + f->ip_len);
  sm::pkt_free(s);
  return out;
}

// Received fragments through the in-memory port, classified from their datagram's first bytes: each row feeds
// fragments in the order given and says which queued packets passed, what else went up, the events and counters.
// A datagram passes fragment by fragment under its filter; IPsec to an SA of the host is held until whole and
// decapsulated; one for an SPI the host does not have, or without a filter, is dropped fragment by fragment; a
// fragment that did not come through the SAs its datagram's first fragment came through is refused.
TEST_F(Disp, FirstFragmentClassificationThroughThePort) {
  using namespace sm;
  ASSERT_TRUE(add_esp(false, 2, 0x99, kSaTunnelInner));
  ASSERT_TRUE(add_esp(true, 3, 0x99, kSaTunnelInner));
  // A packet as the peer would send it through the tunnel: its ESP packet.
  auto protect = [&](const Bytes& inner) {
    viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
    pkt_seg* s = nullptr;
    std::memcpy(pkt_alloc(&s, 64, 0, uint32_t(inner.size()), 64), inner.data(), inner.size());
    const size_t sent = port_.sent().size();
    disp_out_ipsec(sm::test::engine().disp, wrk_context(sm::test::engine().workers, 0), pkt_desc_alloc(s, 0), &out, 1);
    sadb_release(out);
    const auto wire = port_.sent();
    return wire.size() == sent + 1 ? wire.back() : Bytes{};
  };
  // Everything the port saw of one fed packet is done once its verdict came and the worker ran a call after it.
  auto feed = [&](const Bytes& p) {
    const uint64_t id = port_.feed(true, 2, p);
    bool passed = false;
    EXPECT_TRUE(vt_test::waitUntil([&] {
      for (const auto& v : port_.verdicts())
        if (v.id == id) {
          passed = v.passed;
          return true;
        }
      return false;
    }));
    wrk_call_all(
        sm::test::engine().workers, [](proc_ctx*, void*) {}, nullptr);
    return passed;
  };
  Bytes plain = udp("10.0.0.2", "10.0.0.1", 1000, 2000, 3000);
  wire::store_be16(plain.data() + 4, uint16_t(0x4001));
  fix(plain);
  const std::vector<Bytes> frag = cut(plain, 1500);
  ASSERT_EQ(frag.size(), 3u);
  Bytes esp_unknown = ipv4("10.0.0.2", "10.0.0.1", 50, 3000, {0, 0, 0x42, 0x42, 0, 0, 0, 1});
  wire::store_be16(esp_unknown.data() + 4, uint16_t(0x4002));
  fix(esp_unknown);
  const std::vector<Bytes> unknown = cut(esp_unknown, 1500);
  Bytes inner = udp("10.0.0.2", "10.0.0.1", 1000, 2000, 3000);
  wire::store_be16(inner.data() + 4, uint16_t(0x4003));
  fix(inner);
  const std::vector<Bytes> esp = cut(protect(inner), 1500);
  ASSERT_EQ(esp.size(), 3u);
  Bytes spoofed = udp("10.0.0.2", "10.0.0.1", 1000, 2000, 3000);
  wire::store_be16(spoofed.data() + 4, uint16_t(0x4004));
  fix(spoofed);
  const std::vector<Bytes> inner_frag = cut(spoofed, 1500);
  const Bytes protected_middle = protect(inner_frag[1]);
  take_events();
  uint32_t spi_unknown;
  std::memcpy(&spi_unknown, esp_unknown.data() + 20, 4);

  struct Row {
    const char* name;
    uint8_t filter_kind;  // on UDP; 0: none
    std::vector<Bytes> feeds;
    std::vector<bool> passed;  // each fed packet's verdict
    size_t delivered;          // further packets up
    std::vector<Event> events;
    std::map<uint32_t, uint64_t> counters;
    bool whole_up;  // the whole datagram went up
  };
  const std::vector<Row> rows = {
      {"pass: the last fragment held until the first bytes, then each passes",
       kFiltPass,
       {frag[2], frag[0], frag[1]},
       {false, true, true},
       1,
       {},
       {{DISP_IN_STAT_PASS, 3}},
       false},
      {"drop: an SPI the host does not have drops every fragment",
       0,
       {unknown[1], unknown[0], unknown[2]},
       {false, false, false},
       0,
       {{0, 14, spi_unknown}, {0, 14, spi_unknown}, {0, 14, spi_unknown}},
       {{DISP_IN_STAT_DROP, 3}},
       false},
      {"drop: no filter for the datagram",
       0,
       {frag[0], frag[1], frag[2]},
       {false, false, false},
       0,
       {{2, 0, 0}, {2, 0, 0}, {2, 0, 0}},
       {{DISP_IN_STAT_DROP, 3}},
       false},
      {"to SA: held until whole, then decapsulated (and refused by the PASS filter)",
       kFiltPass,
       {esp[2], esp[0], esp[1]},
       {false, false, false},
       0,
       {{0, 11, 0}},
       {{DISP_IN_STAT_DEFRAG, 2}, {DISP_IN_STAT_DECAP, 1}, {DISP_IN_STAT_DROP, 1}},
       false},
      {"wrong path: an unprotected first fragment for a datagram that came through an SA",
       kFiltPass,
       {protected_middle, inner_frag[0]},
       {false, false},
       0,
       {{0, 2, 0}},
       {{DISP_IN_STAT_DECAP, 1}, {DISP_IN_STAT_ERR, 1}},
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    filt_obj* f = r.filter_kind ? filter(r.filter_kind, 2, kUdp) : nullptr;
    const auto before = stats();
    const size_t up = port_.delivered().size();
    for (size_t i = 0; i < r.feeds.size(); ++i) EXPECT_EQ(feed(r.feeds[i]), bool(r.passed[i])) << i;
    EXPECT_EQ(port_.delivered().size() - up, r.delivered);
    EXPECT_EQ(take_events(), r.events);
    for (const auto& [counter, n] : r.counters) EXPECT_EQ(stat(counter) - before[counter], n) << counter;
    // Held fragments leave with time, counted as dropped once.
    for (uint32_t s = 0; s < kReasmLifetime; ++s) sm::reasm_expire_tick(sm::test::engine().disp.reasm);
    take_events();
    for (uint32_t t = 0; t < kReasmTables; ++t)
      EXPECT_EQ(sm::reasm_datagrams(sm::test::engine().disp.reasm, t), 0u) << t;
    const auto after = stats();
    EXPECT_EQ(after[DISP_IN_STAT_CNT] - before[DISP_IN_STAT_CNT], r.feeds.size());
    EXPECT_EQ(after[DISP_IN_STAT_PASS] + after[DISP_IN_STAT_ERR] + after[DISP_IN_STAT_DROP] +
                  after[DISP_IN_STAT_DEFRAG] - before[DISP_IN_STAT_PASS] - before[DISP_IN_STAT_ERR] -
                  before[DISP_IN_STAT_DROP] - before[DISP_IN_STAT_DEFRAG],
              r.feeds.size());
    if (f) filt_kill_driver_filter(f);
  }
  // What passed up in the first row is the datagram, fragment by fragment.
  std::vector<Bytes> up;
  for (const auto& v : port_.verdicts())
    if (v.passed) up.push_back(v.data);
  for (const Bytes& d : port_.delivered()) up.push_back(d);
  EXPECT_EQ(payload_of_fragments(up), Bytes(plain.begin() + 20, plain.end()));
}

// Fragments as scapy cuts them, through the in-memory port in a shuffled order with the first one twice: the
// repeat takes the duplicate path, the held ones get their drop verdict at once, and the one that completes the
// datagram carries it up whole, byte for byte as scapy built it.
TEST_F(Disp, ScapyFragmentsThroughThePort) {
  const std::string py = vt_test::python();
  if (py.empty() || std::system((py + " -c 'import scapy' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "python3-scapy is not installed";
  const std::map<std::string, Bytes>& pk = scapy_packets();
  ASSERT_TRUE(pk.count("frag2") == 1 && pk.count("frag3") == 0);  // three fragments
  sm::filt_obj* f = filter(sm::kFiltPass, 0, kIcmp);
  ASSERT_NE(f, nullptr);
  const Bytes& whole = pk.at("whole");
  const auto before = stats();
  for (const char* name : {"frag2", "frag0", "frag0", "frag1"}) {
    const size_t settled = port_.settled();
    port_.feed(true, 2, pk.at(name));
    ASSERT_TRUE(vt_test::waitUntil([&] { return port_.settled() > settled; }));
  }
  const auto v = port_.verdicts();
  ASSERT_EQ(v.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(v[i].passed) << i;
  ASSERT_TRUE(v[3].passed);
  EXPECT_EQ(v[3].data, whole);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_DEFRAG) - before[sm::DISP_IN_STAT_DEFRAG], 2u);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_ERR) - before[sm::DISP_IN_STAT_ERR], 1u);
  EXPECT_EQ(stat(sm::DISP_IN_STAT_PASS) - before[sm::DISP_IN_STAT_PASS], 1u);
  EXPECT_EQ(take_events(), (std::vector<Event>{{0, 4, 0}}));
  sm::filt_kill_driver_filter(f);
}

// A bundle whose SAs a policy change removes while a packet is on its way to it (taken for the packet, or handed
// back with held packets): the packet is dropped, never sent in clear, and no removed SA is touched.
TEST_F(Disp, ABundleWhoseSasWentDropsItsPacket) {
  ASSERT_TRUE(add_esp(false, 2, 0x99, 0));
  ASSERT_TRUE(add_esp(true, 3, 0x99, 0));
  ASSERT_TRUE(push_apply_bundle(0));

  const Bytes plain = udp("10.0.0.1", "10.0.0.9", 1000, 2000, 100);
  auto packet = [&] {
    sm::pkt_seg* s = nullptr;
    std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(plain.size()), 64), plain.data(), plain.size());
    sm::pkt_desc* d = sm::pkt_desc_alloc(s, 0);
    d->ifindex = 2;
    return d;
  };
  run(false, plain);
  ASSERT_EQ(port_.sent().size(), 1u);
  EXPECT_EQ(port_.sent()[0][9], 50);

  const sm::pkt_selector ps = {ntohl(inet_addr("10.0.0.1")), kUdp | 1000, ntohl(inet_addr("10.0.0.9")), kUdp | 2000};
  uint32_t mode = 1;
  int result = 0;
  bool quoted = false;
  sm::filt_obj* f = sm::filt_lookup(sm::test::engine().filter, nullptr, nullptr, &ps, &mode, &result, &quoted);
  ASSERT_NE(f, nullptr);
  sm::sa_chain* c = f->bundles;
  ASSERT_NE(c, nullptr);
  sm::chain_ref(c);
  // The SA database clear of a policy change takes the outbound SA (and with it the bundle's outbound half).
  ASSERT_TRUE(sm::sadb_kill(sm::test::engine().sadb, 2));
  const auto before = stats();
  sm::disp_out_requeue(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0), packet(), f, c);
  EXPECT_EQ(port_.sent().size(), 1u);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_DROP) - before[sm::DISP_OUT_STAT_DROP], 1u);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_PASS), before[sm::DISP_OUT_STAT_PASS]);
  sm::filt_release(f);
}

// An APPLY(PASS) filter whose bundle is dead (its outbound SA's group was past a hard limit when it came) does not
// let the flow leave in the clear: the captured packet gets its drop verdict, counted DROP with code 13.
TEST_F(Disp, AnApplyPassFilterWithADeadBundleDropsItsPacket) {
  ASSERT_TRUE(add_esp(false, 2, 0x99, 0));
  ASSERT_TRUE(add_esp(true, 3, 0x99, 0));
  sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
  ASSERT_NE(out, nullptr);
  sm::sadb_hard_limit(out, sm::kHardOutTraffic);
  sm::sadb_release(out);
  ASSERT_TRUE(push_apply_filter(2, any(kUdp), 77, sm::kFiltApplyPass));
  ASSERT_TRUE(push_bundle());
  take_events();
  const auto before = stats();
  const uint64_t id = port_.feed(false, 2, udp("10.0.0.1", "10.0.0.9", 1000, 2000, 100));
  ASSERT_TRUE(vt_test::waitUntil([&] { return port_.settled() >= 1; }));
  const auto v = port_.verdicts();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].id, id);
  EXPECT_FALSE(v[0].passed);
  EXPECT_TRUE(port_.sent().empty());
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_DROP) - before[sm::DISP_OUT_STAT_DROP], 1u);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_PASS), before[sm::DISP_OUT_STAT_PASS]);
  const auto ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, 13u);
}

// A packet that would wait on its filter for a bundle leaves the queue as a copy; when there is no memory for the
// copy (its bytes or its descriptor), the queued original still gets its drop verdict at once.
TEST_F(Disp, AHeldPacketWithoutMemoryForItsCopyIsDroppedAtItsQueue) {
  ASSERT_TRUE(push_apply_filter(0));
  const Bytes plain = udp("10.0.0.1", "10.0.0.9", 1000, 2000, 100);
  // The capture takes the first two blocks (the packet and its descriptor); the copy's come next.
  for (const int64_t skip : {2, 3}) {
    SCOPED_TRACE(skip);
    const size_t from = port_.verdicts().size();
    const auto before = stats();
    kapi::pool_fail_after(skip, 1);
    const uint64_t id = port_.feed(false, 2, plain);
    const bool settled = vt_test::waitUntil([&] { return port_.settled() >= from + 1; });
    kapi::pool_fail_after(0, 0);
    ASSERT_TRUE(settled);
    const auto v = port_.verdicts();
    ASSERT_EQ(v.size(), from + 1);
    EXPECT_EQ(v[from].id, id);
    EXPECT_FALSE(v[from].passed);
    EXPECT_EQ(stat(sm::DISP_OUT_STAT_CNT) - before[sm::DISP_OUT_STAT_CNT], 1u);
    EXPECT_EQ(stat(sm::DISP_OUT_STAT_ERR) - before[sm::DISP_OUT_STAT_ERR], 1u);
  }
  EXPECT_TRUE(port_.sent().empty());
}

// A packet the host's stack has not checked (ESP from the packet socket's ring comes before its header checks) has
// its header checksum checked here: a damaged header is an error (code 17), not a packet to decrypt.
TEST_F(Disp, AHeaderTheStackDidNotCheckIsChecked) {
  const Bytes bad = with(ping("10.0.0.2", "10.0.0.1"), 10, 0x55, false);
  const struct {
    bool checked;
    uint32_t counter;
    std::vector<Event> events;
  } cases[] = {
      {false, sm::DISP_IN_STAT_ERR, {{0, 0, 17}}},
      {true, sm::DISP_IN_STAT_DROP, {{2, 0, 0}}},  // the stack's word taken: policy 0 drops the ping
  };
  take_events();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checked);
    const size_t from = port_.verdicts().size();
    const auto before = stats();
    kapi::KPacket p;
    p.inbound = true;
    p.ifindex = 2;
    p.data = bad.data();
    p.length = uint32_t(bad.size());
    p.header_checked = c.checked;
    const uint64_t id = port_.feed(p);
    ASSERT_TRUE(vt_test::waitUntil([&] { return port_.settled() >= from + 1; }));
    const auto v = port_.verdicts();
    ASSERT_EQ(v.size(), from + 1);
    EXPECT_EQ(v[from].id, id);
    EXPECT_FALSE(v[from].passed);
    EXPECT_EQ(stat(c.counter) - before[c.counter], 1u);
    EXPECT_EQ(take_events(), c.events);
  }
}

// Four workers taking packets off one ring, as the engine runs them.
class DispWorkers : public Disp {
public:
  uint32_t processors() const override { return 4; }
  void TearDown() override {
    sm::test::engine().workers.seq_wait_us = sm::kSeqWaitUs;
    Disp::TearDown();
  }
  // Puts a sent packet on the ring as the port would; the feeder keeps the ring from overflowing, as a reader of
  // the host's queue does.
  void queue(const Bytes& p, uint32_t flags = 0, uint32_t mss = 0) {
    sm::WorkerState& ws = sm::test::engine().workers;
    auto taken = [&] {
      uint64_t n = 0;
      for (uint32_t i = 0; i < sm::wrk_context_count(ws); ++i) n += sm::wrk_context(ws, i)->processed.load();
      return n;
    };
    ASSERT_TRUE(vt_test::waitUntil([&] { return queued_ - taken() < 256; }, std::chrono::milliseconds(10000),
                                   std::chrono::milliseconds(1)));
    sm::pkt_seg* s = nullptr;
    uint8_t* ip = sm::pkt_alloc(&s, 64, 0, uint32_t(p.size()), 64);
    ASSERT_NE(ip, nullptr);
    std::memcpy(ip, p.data(), p.size());
    sm::pkt_desc* d = sm::pkt_desc_alloc(s, flags);
    d->ifindex = 2;
    d->lso_mss = mss;
    ASSERT_TRUE(sm::pkt_queue_work(ws, d));
    ++queued_;
  }
  // Waits until `n` packets have left since `from` (the count of port_.settled()).
  bool left(size_t from, size_t n) {
    return vt_test::waitUntil([&] { return port_.settled() >= from + n; }, std::chrono::milliseconds(30000),
                              std::chrono::milliseconds(1));
  }
  uint64_t queued_ = 0;
};

// Fed packet i's k-th segment carries this mark in its payload.
constexpr uint8_t kMark[4] = {0xC0, 0xFF, 0xEE, 0x42};
Bytes mark(uint32_t i, uint32_t k) {
  Bytes m(kMark, kMark + 4);
  for (int b = 3; b >= 0; --b) m.push_back(uint8_t(i >> (8 * b)));
  m.push_back(uint8_t(k >> 8));
  m.push_back(uint8_t(k));
  return m;
}
// The mark of a packet that left (the NULL cipher leaves the payload readable).
bool find_mark(const Bytes& w, uint32_t* i, uint32_t* k) {
  const auto at = std::search(w.begin(), w.end(), kMark, kMark + 4);
  if (w.end() - at < 10) return false;
  const uint8_t* m = &*at + 4;
  *i = wire::load_be32(m);
  *k = wire::load_be16(m + 4);
  return true;
}

// A large TCP send of `segs` MSS-sized segments, each marked (i, k).
Bytes large_send(uint32_t i, uint32_t mss, uint32_t segs) {
  Bytes p = ipv4("10.0.0.1", "10.0.0.9", 6, 20 + mss * segs, {0x30, 0x39, 0, 80, 0, 0, 1, 0, 0, 0, 0, 1, 0x50, 0x18});
  for (uint32_t k = 0; k < segs; ++k) {
    const Bytes m = mark(i, k);
    std::copy(m.begin(), m.end(), p.begin() + 40 + k * mss);
  }
  p[6] = 0x40;
  fix(p);
  return p;
}

// ESP sequence numbers of what left, by the (packet, segment) marks they carry; the SA's ESP header is `at` bytes
// in.
using Numbered = std::map<uint32_t, std::pair<uint32_t, uint32_t>>;
Numbered numbered(const std::vector<Bytes>& wire, uint32_t spi_wire, size_t at = 20) {
  Numbered by_seq;
  for (const Bytes& w : wire) {
    uint32_t i = 0, k = 0;
    if (w.size() < at + 8 || w[9] != 50 || std::memcmp(&w[at], &spi_wire, 4) != 0 || !find_mark(w, &i, &k)) continue;
    const uint32_t seq = wire::load_be32(&w[at + 4]);
    EXPECT_TRUE(by_seq.emplace(seq, std::pair(i, k)).second) << seq;
  }
  return by_seq;
}

// The numbers run from 1 without a gap, in the order the marks were fed.
void expect_ring_order(const Numbered& by_seq, size_t count) {
  ASSERT_EQ(by_seq.size(), count);
  uint32_t seq = 0;
  std::pair<uint32_t, uint32_t> last{0, 0};
  for (const auto& [s, m] : by_seq) {
    ASSERT_EQ(s, ++seq);
    if (s > 1) {
      ASSERT_LT(last, m) << "sequence number " << s;
    }
    last = m;
  }
}

// Large sends every 37th packet among UDP packets of four flows; the number of packets that leave.
size_t feed_mix(DispWorkers& t, uint32_t n) {
  constexpr uint32_t kMss = 1000, kSegs = 8;
  size_t expected = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (i % 37 == 5) {
      t.queue(large_send(i, kMss, kSegs), sm::kPktLargeSend | sm::kPktIpCksum | sm::kPktL4Cksum, kMss);
      expected += kSegs;
    } else {
      t.queue(udp("10.0.0.1", "10.0.0.9", uint16_t(1000 + i % 4), 2000, 200, mark(i, 0)));
      ++expected;
    }
  }
  return expected;
}

// Every port for TCP and UDP.
sm::RangeSelector tcp_and_udp() {
  sm::RangeSelector sel = any(kTcp);
  for (auto& r : sel.ranges) r.hi_port = kUdp | 0xFFFFFF;
  return sel;
}

// Thousands of sent packets of several flows, large sends among them, through one SA that runs on several
// processors at once: four workers protect them in parallel, and the SA's sequence numbers follow the order the
// packets entered the ring, a large send's segments one after another.
TEST_F(DispWorkers, SequenceNumbersFollowTheRingsOrder) {
  ASSERT_TRUE(add_esp(false, 2, 0x77, 0));
  ASSERT_TRUE(add_esp(true, 3, 0x77, 0));
  ASSERT_TRUE(push_apply_bundle(0, tcp_and_udp()));
  sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->flags & sm::kSaConcurrent);
  sm::WorkerState& ws = sm::test::engine().workers;
  // The order is checked exactly: no wait may run out because a worker lost its processor for a while.
  ws.seq_wait_us = 20'000'000;
  const uint64_t late = ws.seq_late.load();
  const auto before = stats();
  const size_t from = port_.settled();
  const size_t expected = feed_mix(*this, uint32_t(std::max<size_t>(vt_test::cases(20000), 2000)));
  ASSERT_TRUE(left(from, expected));
  expect_ring_order(numbered(port_.sent(), out->spi_wire), expected);
  EXPECT_EQ(ws.seq_late.load(), late);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_ENCAP) - before[sm::DISP_OUT_STAT_ENCAP], expected);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_DROP_QUEUE), before[sm::DISP_OUT_STAT_DROP_QUEUE]);
  sm::sadb_release(out);
}

// A bundle of two SAs that both take numbers (ESP inside ESP): a packet keeps its turn until the outer SA's numbers
// are taken too, so both SAs number in the ring's order.
TEST_F(DispWorkers, BothSasOfABundleNumberInTheRingsOrder) {
  ASSERT_TRUE(add_esp(false, 2, 0x71, 0));
  ASSERT_TRUE(add_esp(true, 3, 0x71, 0));
  ASSERT_TRUE(add_esp(false, 4, 0x72, 0));
  ASSERT_TRUE(add_esp(true, 5, 0x72, 0));
  // One run of the IKE SA: its head is the first outbound and the last inbound SA only.
  for (uint32_t id : {3, 4}) {
    sm::viz_sa* sa = sm::sadb_find_by_id(sm::test::engine().sadb, id);
    ASSERT_NE(sa, nullptr);
    sa->flags &= ~sm::kSaRunHead;
    sm::sadb_release(sa);
  }
  ASSERT_TRUE(push_apply_bundle(0, tcp_and_udp(), 77, {2, 4}, {3, 5}));
  sm::viz_sa* inner = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
  sm::viz_sa* outer = sm::sadb_find_by_id(sm::test::engine().sadb, 4);
  ASSERT_NE(inner, nullptr);
  ASSERT_NE(outer, nullptr);
  sm::WorkerState& ws = sm::test::engine().workers;
  ws.seq_wait_us = 20'000'000;
  const uint64_t late = ws.seq_late.load();
  const size_t from = port_.settled();
  const size_t expected = feed_mix(*this, uint32_t(std::max<size_t>(vt_test::cases(5000), 500)));
  ASSERT_TRUE(left(from, expected));
  const auto wire = port_.sent();
  expect_ring_order(numbered(wire, outer->spi_wire), expected);
  expect_ring_order(numbered(wire, inner->spi_wire, 28), expected);
  EXPECT_EQ(ws.seq_late.load(), late);
  sm::sadb_release(outer);
  sm::sadb_release(inner);
}

// A packet that waits for its SA negotiation lets its turn go at once: the packets after it take their numbers
// without waiting. A packet stuck before it took its numbers (here at the queue of an SA that may not run on two
// processors at once, whose lock another thread holds) holds the packets after it up only until the limit, once;
// the wait is counted, and the stuck packet still leaves when it can.
TEST_F(DispWorkers, NoPacketHoldsTheOnesAfterItLongerThanTheLimit) {
  ASSERT_TRUE(add_esp(false, 2, 0x78, 0));
  ASSERT_TRUE(add_esp(true, 3, 0x78, 0));
  ASSERT_TRUE(add_esp(false, 4, 0x79, 0));
  ASSERT_TRUE(add_esp(true, 5, 0x79, 0));
  ASSERT_TRUE(push_apply_bundle(0));
  ASSERT_TRUE(push_apply_bundle(0, any(kTcp), 78, {4}, {5}));
  sm::filt_obj* waits = filter(sm::kFiltApply, 0, kIcmp);  // no bundle yet
  ASSERT_NE(waits, nullptr);
  sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
  sm::viz_sa* serial = serial_sa(4);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(serial, nullptr);
  sm::WorkerState& ws = sm::test::engine().workers;
  const uint64_t late = ws.seq_late.load();
  uint32_t i = 0;
  auto burst = [&](uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) queue(udp("10.0.0.1", "10.0.0.9", 1000, 2000, 200, mark(i++, 0)));
  };

  ws.seq_wait_us = 20'000'000;
  size_t from = port_.settled();
  const auto before = stats();
  queue(ping("10.0.0.1", "10.0.0.9"));
  burst(300);
  ASSERT_TRUE(left(from, 300));
  EXPECT_EQ(ws.seq_late.load(), late);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_ENCAP) - before[sm::DISP_OUT_STAT_ENCAP], 300u);
  // The ping still waits for its bundle.
  EXPECT_EQ(port_.settled(), from + 300);
  EXPECT_EQ(stat(sm::DISP_OUT_STAT_DROP), before[sm::DISP_OUT_STAT_DROP]);

  ws.seq_wait_us = 50'000;
  from = port_.settled();
  {
    std::lock_guard stuck(serial->work.mu);
    // A burst in the ring, the stuck packet first. (The workers wait for the ring meanwhile: a worker that is
    // stuck keeps its place as the one the first packet after an empty ring wakes.)
    sm::wrk_apply_mask(ws, {0, 0, 0, 1});
    queue(ipv4("10.0.0.1", "10.0.0.9", 6, 40, {0x30, 0x39, 0, 80, 0, 0, 1, 0, 0, 0, 0, 1, 0x50, 0x18}));
    burst(200);
    sm::wrk_apply_mask(ws, {});
    ASSERT_TRUE(left(from, 200));
    // Without the limit's release each of them would have waited the whole limit.
    EXPECT_GE(ws.seq_late.load() - late, 1u);
    EXPECT_LT(ws.seq_late.load() - late, 20u);
  }
  ASSERT_TRUE(left(from, 201));
  EXPECT_EQ(serial->xf.seq.load(), 1u);
  const auto by_seq = numbered(port_.sent(), out->spi_wire);
  EXPECT_EQ(by_seq.size(), 500u);
  sm::sadb_release(serial);
  sm::sadb_release(out);
  sm::filt_kill_driver_filter(waits);
}

// A NAT-T peer moves (the daemon's endpoint updates, and its own packets from a new source) while the workers
// protect packets for it and take its ESP in UDP in: every packet leaves for one endpoint the peer had, never the
// address of one and the port of another. `extra`: the SAs' mode flags.
class DispPeerMoves : public DispWorkers {
public:
  void carry(uint32_t extra) {
    ASSERT_TRUE(add_esp(false, 2, 0x2323, sm::kEncapUdp | sm::kSaPeerFollows | extra));
    ASSERT_TRUE(add_esp(true, 3, 0x2323, sm::kEncapUdp | sm::kSaPeerFollows | extra));
    ASSERT_TRUE(push_apply_bundle(0, tcp_and_udp()));
    sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
    ASSERT_NE(out, nullptr);
    const uint32_t spi_wire = out->spi_wire;
    sm::sadb_release(out);
    // The daemon moves both ends between two places; the peer's packets coming back move the peer a third way, to
    // where they come from (10.0.0.1, or in a tunnel the SA's local end, and the SA's local port).
    struct Ends {
      const char *peer, *local;
      uint16_t peer_port, local_port;
    };
    const Ends ends[2] = {{"10.0.0.1", "10.0.0.2", 4500, 4500}, {"10.0.0.7", "10.0.0.8", 4501, 4502}};
    std::set<std::pair<uint32_t, uint16_t>> peers;
    for (const Ends& e : ends) {
      peers.emplace(ntohl(inet_addr(e.peer)), e.peer_port);
      peers.emplace(ntohl(inet_addr((extra & sm::kSaTunnelInner) ? e.local : "10.0.0.1")), e.local_port);
    }
    std::atomic<bool> done{false};
    std::thread mover([&] {
      for (size_t i = 0; !done.load(); ++i) {
        const Ends& e = ends[i % 2];
        uint8_t req[13];
        kdev::put_u32(req, inet_addr(e.local));
        kdev::put_u32(req + 4, inet_addr(e.peer));
        const uint16_t lport = htons(e.local_port), pport = htons(e.peer_port);
        std::memcpy(req + 8, &lport, 2);
        std::memcpy(req + 10, &pport, 2);
        req[12] = 255;
        EXPECT_TRUE(sm::sadb_update_encap(sm::test::engine().sadb, 7, req));
        std::this_thread::yield();
      }
    });
    const size_t rounds = std::max<size_t>(vt_test::cases(40), 10);
    size_t seen = 0;
    for (size_t r = 0; r < rounds; ++r) {
      const size_t from = port_.settled();
      for (uint32_t i = 0; i < 50; ++i)
        queue(udp("10.0.0.1", "10.0.0.9", uint16_t(1000 + i % 4), 2000, 64, mark(i, 0)));
      ASSERT_TRUE(left(from, 50));
      const auto sent = port_.sent();
      for (; seen < sent.size(); ++seen) {
        const Bytes& w = sent[seen];
        if (w.size() < 32 || w[9] != 17 || std::memcmp(&w[28], &spi_wire, 4) != 0) continue;
        EXPECT_EQ(peers.count({wire::load_be32(&w[16]), wire::load_be16(&w[22])}), 1u)
            << std::hex << wire::load_be32(&w[16]) << std::dec << " port " << wire::load_be16(&w[22]);
        queue(w, sm::kPktReceived | sm::kPktIpCksum);
      }
    }
    done.store(true);
    mover.join();
    sm::WorkerState& ws = sm::test::engine().workers;
    EXPECT_TRUE(vt_test::waitUntil(
        [&] {
          uint64_t n = 0;
          for (uint32_t i = 0; i < sm::wrk_context_count(ws); ++i) n += sm::wrk_context(ws, i)->processed.load();
          return n == queued_;
        },
        std::chrono::milliseconds(30000), std::chrono::milliseconds(1)));
    take_events();
  }
};

TEST_F(DispPeerMoves, WhileWorkersCarryItsEspInUdp) { carry(0); }
TEST_F(DispPeerMoves, WhileWorkersCarryItsTunnelInUdp) { carry(sm::kSaTunnelInner); }

// The cipher of an SA that runs on several processors at once, counting calls made with the processor number of
// another worker than the calling one, or from outside the workers: that worker may be using the state meanwhile.
std::atomic<uint32_t> g_cipher_calls{0}, g_foreign_cipher_calls{0};
int32_t cipher_on_own_processor(ZPAlgInstance*, const void*, uint32_t, void*, uint32_t* control, const void*) {
  ++g_cipher_calls;
  const sm::proc_ctx* c = sm::wrk_current();
  if (!c || !control || c->index != (*control & 0xFF)) ++g_foreign_cipher_calls;
  return 1;
}

// Packets held for their bundle leave when the daemon's call pushes it, outside the workers: the workers protect
// them, each with the per-processor state of its own processor.
TEST_F(DispWorkers, HeldPacketsReleasedByTheBundlePushRunOnTheWorkers) {
  ASSERT_TRUE(add_esp(false, 2, 0x7A, 0));
  ASSERT_TRUE(add_esp(true, 3, 0x7A, 0));
  sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(out->flags & sm::kSaConcurrent);
  out->xf.cipher->forward = cipher_on_own_processor;
  g_cipher_calls = 0;
  g_foreign_cipher_calls = 0;
  ASSERT_TRUE(push_apply_filter(0));
  const sm::pkt_selector ps = {ntohl(inet_addr("10.0.0.1")), kUdp | 1000, ntohl(inet_addr("10.0.0.9")), kUdp | 2000};
  uint32_t mode = 1;
  int result = 0;
  bool quoted = false;
  sm::filt_obj* f = sm::filt_lookup(sm::test::engine().filter, nullptr, nullptr, &ps, &mode, &result, &quoted);
  ASSERT_NE(f, nullptr);
  // One flow a packet: each is held with its own bundle request.
  constexpr uint32_t kHeld = 24;
  const size_t from = port_.settled();
  for (uint32_t i = 0; i < kHeld; ++i) queue(udp("10.0.0.1", "10.0.0.9", uint16_t(1000 + i), 2000, 200, mark(i, 0)));
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        std::lock_guard lock(f->pending_lock);
        return f->pending_count == kHeld;
      },
      std::chrono::milliseconds(10000), std::chrono::milliseconds(1)));
  EXPECT_EQ(port_.settled(), from);
  ASSERT_TRUE(push_bundle());
  ASSERT_TRUE(left(from, kHeld));
  EXPECT_EQ(numbered(port_.sent(), out->spi_wire).size(), kHeld);
  EXPECT_EQ(g_cipher_calls.load(), kHeld);
  EXPECT_EQ(g_foreign_cipher_calls.load(), 0u);
  sm::filt_release(f);
  sm::sadb_release(out);
}

}  // namespace
