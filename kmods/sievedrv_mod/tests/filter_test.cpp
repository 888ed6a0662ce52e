// The filter database as the daemon drives it through its handlers: record refusals, staging and activation,
// statistics, dynamic filters on the timer wheel, held packets and bundles, lookups with partial and quoted
// selectors, and the per-worker cache with the parameter record.
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <kernel/packet_port.h>
#include <vt_test/depth.h>
#include <vt_test/skip.h>
#include <vt_test/private_root.h>
#include <vt_test/python.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>
#include <wire/bytes.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/drv.h"
#include "core/pkt.h"
#include "filter/chain.h"
#include "filter/fcache.h"
#include "filter/filt_db.h"
#include "fwproc/nat_rewrite.h"
#include "pcap/protect.h"
#include "filter/record.h"
#include "core/selector.h"
#include "filter/timer_wheel.h"
#include "pcap/params.h"
#include "start/interfaces.h"
#include "pcap/wire.h"
#include "pcap/workers.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

// The test engine's filter database.
sm::FilterState& filters() { return sm::test::engine().filter; }
using Handler = int (*)(void*, sm::WrapChannel*, uint8_t*, uint32_t, uint64_t);

constexpr uint32_t kUdp = 17u << 24;
constexpr uint32_t kTcp = 6u << 24;
constexpr uint32_t kIcmp = 1u << 24;

sm::sel_range any(uint32_t proto) { return {0, proto, 0xFFFFFFFF, proto | 0xFFFFFF}; }
sm::sel_range port(uint32_t proto, uint32_t p) { return {0, proto | p, 0xFFFFFFFF, proto | p}; }

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put64(Bytes& b, uint64_t v) {
  put32(b, uint32_t(v));
  put32(b, uint32_t(v >> 32));
}
void put_range(Bytes& b, const sm::sel_range& r) {
  put32(b, r.lo_addr);
  put32(b, r.lo_port);
  put32(b, r.hi_addr);
  put32(b, r.hi_port);
}

// A static filter record as the daemon writes it; the counts and the P byte may be forced for refusals.
struct Rec {
  uint8_t list = 0;
  uint64_t ref = 1;
  uint32_t flags = 0;
  uint8_t kind = sm::kFiltPass;
  uint8_t log = 0;
  std::vector<sm::sel_range> local = {any(kUdp)};
  std::vector<sm::sel_range> remote = {any(kUdp)};
  std::string name = "f";
  std::optional<std::vector<std::string>> procs;
  std::optional<uint32_t> total, local_count;
  std::optional<uint8_t> p_byte;
  Bytes trailing;

  Bytes bytes() const {
    Bytes b;
    b.push_back(list);
    put64(b, ref);
    put32(b, flags);
    b.push_back(kind);
    b.push_back(log);
    put32(b, total.value_or(uint32_t(local.size() + remote.size())));
    put32(b, local_count.value_or(uint32_t(local.size())));
    for (const auto& r : local) put_range(b, r);
    for (const auto& r : remote) put_range(b, r);
    put32(b, uint32_t(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    if (procs) {
      b.push_back(p_byte.value_or(1));
      Bytes t;
      for (const auto& p : *procs) {
        t.insert(t.end(), p.begin(), p.end());
        t.push_back(0);
      }
      t.push_back(0);
      put32(b, uint32_t(t.size()));
      b.insert(b.end(), t.begin(), t.end());
    } else {
      b.push_back(p_byte.value_or(0));
    }
    b.insert(b.end(), trailing.begin(), trailing.end());
    return b;
  }
};

struct Result {
  int rc = 0;
  Bytes reply;
};

// A call buffer as the channel hands it to a handler: header, payload, room for capacity + 8 reply bytes.
Result call(Handler h, const Bytes& payload, uint32_t capacity = 0, sm::FilterState& fs = filters()) {
  Bytes buf(12 + std::max<size_t>(payload.size(), capacity));
  kdev::put_u32(buf.data() + 4, uint32_t(payload.size()));
  kdev::put_u32(buf.data() + 8, capacity);
  std::copy(payload.begin(), payload.end(), buf.begin() + 12);
  // The context start-up registers the handler's interface with.
  Result r;
  r.rc = h(&fs, nullptr, buf.data(), 0, buf.size());
  if (r.rc) {
    const uint32_t n = kdev::get_u32(buf.data());
    if (n <= buf.size() - 4) r.reply.assign(buf.begin() + 4, buf.begin() + 4 + n);
  }
  return r;
}

Bytes u64(uint64_t v) {
  Bytes b;
  put64(b, v);
  return b;
}

bool push(const Rec& r, sm::FilterState& fs = filters()) {
  return call(sm::filt_push_static_filter_wrapper, r.bytes(), 512, fs).rc == 1;
}
bool stat(uint64_t ref, Bytes* out = nullptr) {
  Result r = call(sm::sfilt_stat_get_wrapper, u64(ref), 72);
  if (out) *out = r.reply;
  return r.rc == 1 && r.reply.size() == 80;
}

// A chain record: n pairs, the selector set and the chain flags.
Bytes chain_record(const std::vector<uint32_t>& out_ids, const std::vector<uint32_t>& in_ids,
                   const std::vector<sm::sel_range>& local, const std::vector<sm::sel_range>& remote, uint32_t flags) {
  Bytes b;
  put32(b, uint32_t(out_ids.size()));
  for (uint32_t id : out_ids) put32(b, id);
  for (uint32_t id : in_ids) put32(b, id);
  put32(b, uint32_t(local.size() + remote.size()));
  put32(b, uint32_t(local.size()));
  for (const auto& r : local) put_range(b, r);
  for (const auto& r : remote) put_range(b, r);
  put32(b, flags);
  return b;
}

Bytes params_record(uint32_t pkt_queue, uint32_t lines, uint32_t line_size, uint32_t icmp = 0);

struct Msg {
  uint32_t method;
  Bytes body;
};

std::mutex g_msgs_mu;
std::vector<Msg> g_msgs;

void tap(uint32_t method, const uint8_t* p, uint32_t n, void*) {
  std::lock_guard lock(g_msgs_mu);
  g_msgs.push_back({method, Bytes(p, p + n)});
}

std::vector<Msg> messages(uint32_t method) {
  std::lock_guard lock(g_msgs_mu);
  std::vector<Msg> out;
  for (const auto& m : g_msgs)
    if (m.method == method) out.push_back(m);
  return out;
}

struct Handed {
  sm::sa_chain* bundle;
  int result;
};
std::mutex g_handed_mu;
std::vector<Handed> g_handed;

void receiver(sm::pkt_desc* packet, sm::sa_chain* bundle, int result, void*) {
  {
    std::lock_guard lock(g_handed_mu);
    g_handed.push_back({bundle, result});
  }
  if (bundle) sm::chain_release(bundle);
  sm::pkt_release(packet);
}

// An outbound IPv4 packet of one segment, its addresses in network order.
sm::pkt_desc* packet(uint32_t src, uint32_t dst, uint8_t proto, uint16_t sport, uint16_t dport, uint32_t flags = 0) {
  sm::pkt_seg* seg = nullptr;
  uint8_t* ip = sm::pkt_alloc(&seg, 0, 0, 28, 0);
  if (!ip) return nullptr;
  std::memset(ip, 0, 28);
  ip[0] = 0x45;
  ip[3] = 28;
  ip[8] = 64;
  ip[9] = proto;
  std::memcpy(ip + 12, &src, 4);
  std::memcpy(ip + 16, &dst, 4);
  ip[20] = uint8_t(sport >> 8);
  ip[21] = uint8_t(sport);
  ip[22] = uint8_t(dport >> 8);
  ip[23] = uint8_t(dport);
  return sm::pkt_desc_alloc(seg, flags);
}

// The selector of a packet as its source and destination words.
sm::pkt_selector selector_of(const sm::pkt_desc* d) {
  const uint8_t* ip = d->first->ip();
  const uint32_t proto = uint32_t(ip[9]) << 24;
  return {wire::load_be32(ip + 12), proto | wire::load_be16(ip + 20), wire::load_be32(ip + 16),
          proto | wire::load_be16(ip + 22)};
}

// A stand-in for the SA database: SAs by id, with their direction and references.
struct FakeSa {
  uint32_t id;
  bool inbound;
  std::atomic<int> refs{1};
};
FakeSa g_sas[] = {{10, false}, {11, true}, {12, false}, {13, true}};
void* fake_find(void*, uint32_t id, bool* inbound) {
  for (auto& s : g_sas) {
    if (s.id == id) {
      s.refs.fetch_add(1);
      *inbound = s.inbound;
      return &s;
    }
  }
  return nullptr;
}
void fake_release(void* sa) { static_cast<FakeSa*>(sa)->refs.fetch_sub(1); }
bool fake_ready(const void*) { return true; }
uint32_t fake_flags(const void*) { return 0x2000; }
// Each SA's chain list.
std::mutex g_lists_mu;
std::map<const void*, std::vector<sm::sa_chain*>> g_sa_lists;
bool fake_attach(sm::sa_chain* c, bool* hard) {
  *hard = false;
  std::lock_guard lock(g_lists_mu);
  for (void* sa : c->sas) g_sa_lists[sa].push_back(c);
  return true;
}
void fake_detach(sm::sa_chain* c) {
  std::lock_guard lock(g_lists_mu);
  for (void* sa : c->sas) std::erase(g_sa_lists[sa], c);
}
void fake_walk(void* sa, bool (*visit)(sm::sa_chain*, void*), void* arg) {
  std::lock_guard lock(g_lists_mu);
  for (sm::sa_chain* c : g_sa_lists[sa])
    if (visit(c, arg)) return;
}
// ESP with a 16-byte block and IV and a 12-byte ICV: SPI and sequence, IV, padded payload with its two trailer
// bytes, ICV, and the encapsulation header in front.
uint32_t esp_size(const void*, uint32_t size, uint32_t extra) {
  return 8 + 16 + (size + 2 + 15) / 16 * 16 + 12 + extra;
}
uint32_t fake_kind(const void*) { return 0; }
uint32_t fake_pmtu(const void*) { return 0; }
const sm::ChainSaOps kFakeOps = {fake_find,   fake_release, fake_ready, fake_flags, fake_attach,
                                 fake_detach, esp_size,     fake_kind,  fake_pmtu,  fake_walk};

class Filters : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(sm::filt_db_init(filters()));
    {
      std::lock_guard lock(g_msgs_mu);
      g_msgs.clear();
    }
    {
      std::lock_guard lock(g_handed_mu);
      g_handed.clear();
    }
    sm::fwrap_set_tap(filters(), tap, nullptr);
    sm::filt_set_held_receiver(filters(), receiver, nullptr);
  }
  void TearDown() override {
    sm::filt_full_flush(filters());
    sm::chain_set_sa_ops(filters().chains, nullptr);
    sm::fwrap_set_tap(filters(), nullptr, nullptr);
    sm::filt_set_held_receiver(filters(), nullptr, nullptr);
    EXPECT_EQ(sm::filt_static_count(filters()), 0u);
    EXPECT_EQ(sm::filt_dynamic_record_count(filters()), 0u);
    EXPECT_EQ(sm::chain_live_count(filters().chains), 0u);
  }
  // The filter a selector finds off the workers, referenced.
  static sm::filt_obj* find(const sm::pkt_selector& s) {
    uint32_t mode = 1;
    int result = 0;
    bool quoted = false;
    return sm::filt_lookup(filters(), nullptr, nullptr, &s, &mode, &result, &quoted);
  }
};

TEST_F(Filters, RecordsThatBreakARuleAreRefused) {
  struct Case {
    const char* what;
    Rec rec;
    bool ok;
  };
  auto with = [](auto change) {
    Rec r;
    change(r);
    return r;
  };
  uint64_t ref = 100;
  const Case cases[] = {
      {"a plain pass filter", Rec{}, true},
      {"local count 0", with([](Rec& r) { r.local_count = 0; }), false},
      {"total equal to the local count", with([](Rec& r) { r.total = 1; }), false},
      {"local count above the total", with([](Rec& r) { r.local_count = 3; }), false},
      {"procedure flag with P = 0", with([](Rec& r) { r.flags = 0x2; }), false},
      {"trailing bytes", with([](Rec& r) { r.trailing = {0}; }), false},
      {"a procedure name", with([](Rec& r) {
         r.flags = 0x2;
         r.procs = std::vector<std::string>{"icmp:drop<>"};
       }),
       false},
      {"a procedure entry without options", with([](Rec& r) { r.procs = std::vector<std::string>{"icmp:drop"}; }),
       false},
      {"reference 0", with([](Rec& r) { r.ref = 0; }), false},
      {"dynamic flag", with([](Rec& r) { r.flags = 0x1; }), false},
      {"flag bit 4", with([](Rec& r) { r.flags = 0x10; }), false},
      {"a procedure class bit", with([](Rec& r) { r.flags = 0x400; }), false},
      {"reverse selector flag", with([](Rec& r) { r.flags = 0x8000; }), false},
      {"flag bit 16", with([](Rec& r) { r.flags = 0x10000; }), false},
      {"kept bit 14 and a per-processor byte", with([](Rec& r) {
         r.flags = 0x4000 | 1u << 24;
         r.kind = sm::kFiltApply;
       }),
       true},
      {"kind 0", with([](Rec& r) { r.kind = 0; }), false},
      {"kind 6", with([](Rec& r) { r.kind = 6; }), false},
      {"log level 4", with([](Rec& r) { r.log = 4; }), false},
      {"queue flag on kind 4", with([](Rec& r) {
         r.flags = 0x20;
         r.kind = sm::kFiltApplyPass;
       }),
       false},
      {"queue flag on kind 5", with([](Rec& r) {
         r.flags = 0x20;
         r.kind = sm::kFiltApply;
       }),
       true},
      {"list 2 without the no-lifetime flag", with([](Rec& r) { r.list = 2; }), false},
      {"list 2 with it", with([](Rec& r) {
         r.list = 2;
         r.flags = 0x8;
       }),
       true},
      {"list 3 with kind 3", with([](Rec& r) {
         r.list = 3;
         r.flags = 0x8;
         r.kind = sm::kFiltApplyDrop;
       }),
       false},
      {"list 3 with kind 5", with([](Rec& r) {
         r.list = 3;
         r.flags = 0x8;
         r.kind = sm::kFiltApply;
       }),
       true},
      {"list byte 9 means list 0", with([](Rec& r) { r.list = 9; }), true},
      {"name longer than the payload", with([](Rec& r) {
         r.name = "abc";
         r.trailing = {};
       }),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rec r = c.rec;
    if (r.ref != 0) r.ref = ++ref;
    EXPECT_EQ(push(r), c.ok);
    EXPECT_EQ(stat(r.ref), c.ok && r.list != 1);
  }
  // A record cut anywhere is refused.
  Rec whole;
  whole.ref = 555;
  whole.procs = std::vector<std::string>{};
  const Bytes b = whole.bytes();
  for (size_t n = 0; n < b.size(); ++n)
    EXPECT_EQ(call(sm::filt_push_static_filter_wrapper, Bytes(b.begin(), b.begin() + long(n)), 512).rc, 0) << n;
  // A duplicate reference in the same tree fails; list 1 has a tree of its own.
  Rec dup;
  dup.ref = 700;
  EXPECT_TRUE(push(dup));
  EXPECT_FALSE(push(dup));
  dup.list = 1;
  EXPECT_TRUE(push(dup));
  EXPECT_FALSE(push(dup));
  const uint32_t live = sm::filt_static_count(filters());
  EXPECT_EQ(messages(sm::kFwrapDestroyed).size(), 0u);  // refused records never went live
  EXPECT_GT(live, 0u);
}

TEST_F(Filters, ActivationReplacesTheMainListAndKeepsTheBaseLists) {
  auto rec = [](uint8_t list, uint64_t ref, uint32_t dport) {
    Rec r;
    r.list = list;
    r.ref = ref;
    r.flags = list >= 2 ? 0x8 : 0;
    r.remote = {port(kUdp, dport)};
    return r;
  };
  ASSERT_TRUE(push(rec(0, 1, 1)));
  ASSERT_TRUE(push(rec(0, 2, 2)));
  ASSERT_TRUE(push(rec(2, 3, 3)));
  ASSERT_TRUE(push(rec(3, 4, 4)));
  ASSERT_TRUE(push(rec(1, 5, 5)));
  ASSERT_TRUE(push(rec(1, 1, 6)));  // the staged policy reuses reference 1
  EXPECT_FALSE(stat(5));
  // A lookup counts on the filter it finds: counter 7 for an outbound packet.
  sm::filt_obj* f = find({1, kUdp | 9, 2, kUdp | 1});
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->reference, 1u);
  sm::filt_release(f);
  Bytes s;
  ASSERT_TRUE(stat(1, &s));
  EXPECT_EQ(kdev::get_u64(s.data() + 56), 1u);
  EXPECT_EQ(kdev::get_u32(s.data() + 72), 0u);

  EXPECT_EQ(call(sm::filt_activate_tmp_filters_wrapper, {1}).rc, 0);
  EXPECT_EQ(call(sm::filt_activate_tmp_filters_wrapper, {}).rc, 1);
  std::vector<uint64_t> destroyed;
  for (const auto& m : messages(sm::kFwrapDestroyed)) {
    ASSERT_EQ(m.body.size(), 8u);
    destroyed.push_back(kdev::get_u64(m.body.data()));
  }
  std::sort(destroyed.begin(), destroyed.end());
  EXPECT_EQ(destroyed, (std::vector<uint64_t>{1, 2}));
  for (uint64_t ref : {3, 4, 5, 1}) EXPECT_TRUE(stat(ref)) << ref;
  EXPECT_FALSE(stat(2));
  ASSERT_TRUE(stat(1, &s));
  EXPECT_EQ(kdev::get_u64(s.data() + 56), 0u);  // the new filter 1
  EXPECT_EQ(find({1, kUdp | 9, 2, kUdp | 1}), nullptr);
  f = find({1, kUdp | 9, 2, kUdp | 6});
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->reference, 1u);
  sm::filt_release(f);

  // A staged filter killed before activation never reaches the main list.
  ASSERT_TRUE(push(rec(1, 9, 9)));
  EXPECT_EQ(call(sm::filt_kill_tmp_filters_wrapper, {}).rc, 1);
  EXPECT_EQ(call(sm::filt_activate_tmp_filters_wrapper, {}).rc, 1);
  EXPECT_FALSE(stat(9));
  EXPECT_FALSE(stat(5));
  EXPECT_TRUE(stat(3));
  // Kills: found or not, they succeed; the temporary bundle push always fails.
  EXPECT_EQ(call(sm::sfilt_kill_by_handle_wrapper, u64(3)).rc, 1);
  EXPECT_EQ(call(sm::sfilt_kill_by_handle_wrapper, u64(3)).rc, 1);
  EXPECT_EQ(call(sm::sfilt_kill_by_handle_wrapper, Bytes(7)).rc, 0);
  EXPECT_FALSE(stat(3));
  EXPECT_EQ(call(sm::sfilt_push_tmp_bundle_wrapper, u64(4)).rc, 0);
  EXPECT_EQ(call(sm::sfilt_push_tmp_bundle_wrapper, {}).rc, 0);
  // Statistics need exactly their capacity.
  EXPECT_EQ(call(sm::sfilt_stat_get_wrapper, u64(4), 71).rc, 0);
  EXPECT_EQ(call(sm::sfilt_stat_get_wrapper, u64(4), 80).rc, 0);
}

// The packet port hears of the active filters that protect or drop (not of pass filters, nor of staged ones), each
// time that set changes, so that a dead engine still lets none of their packets out in clear.
TEST_F(Filters, TheActiveFiltersThatProtectReachThePacketPort) {
  kapi::MemoryPacketPort port;
  sm::test::engine().protect.port = &port;
  auto rec = [](uint8_t list, uint64_t ref, uint8_t kind, std::vector<sm::sel_range> local,
                std::vector<sm::sel_range> remote) {
    Rec r;
    r.list = list;
    r.ref = ref;
    r.flags = list >= 2 ? 0x8 : 0;
    r.kind = kind;
    r.local = std::move(local);
    r.remote = std::move(remote);
    return r;
  };
  const sm::sel_range net = {0x0A060000, 0, 0x0A0600FF, 0xFFFFFFFF};  // 10.6.0.0/24, every protocol
  const sm::sel_range anywhere = {0, 0, 0xFFFFFFFF, 0xFFFFFFFF};
  const sm::sel_range peer = {0x0A070001, kUdp | 500, 0x0A070001, kUdp | 500};
  kapi::KProtectedRange inner;
  inner.local_lo = 0x0A060000;
  inner.local_hi = 0x0A0600FF;
  kapi::KProtectedRange ike;
  ike.remote_lo = ike.remote_hi = 0x0A070001;
  ike.protocol = 17;
  ike.remote_port_lo = ike.remote_port_hi = 500;
  ike.local_port_lo = 0;
  ike.local_port_hi = 0xFFFF;

  ASSERT_TRUE(push(rec(2, 1, sm::kFiltPass, {any(kUdp)}, {any(kUdp)})));
  ASSERT_TRUE(push(rec(1, 2, sm::kFiltApply, {net}, {anywhere})));
  EXPECT_TRUE(port.protected_ranges().empty());
  ASSERT_EQ(call(sm::filt_activate_tmp_filters_wrapper, {}).rc, 1);
  EXPECT_EQ(port.protected_ranges(), (std::vector<kapi::KProtectedRange>{inner}));
  // A drop filter of the base list; a local record of TCP with a remote one of UDP matches nothing.
  ASSERT_TRUE(push(rec(2, 3, sm::kFiltDrop, {any(kUdp), any(kTcp)}, {peer})));
  EXPECT_EQ(port.protected_ranges(), (std::vector<kapi::KProtectedRange>{inner, ike}));
  ASSERT_EQ(call(sm::sfilt_kill_by_handle_wrapper, u64(2)).rc, 1);
  EXPECT_EQ(port.protected_ranges(), (std::vector<kapi::KProtectedRange>{ike}));
  // The daemon's detach empties everything.
  sm::filt_full_flush(filters());
  EXPECT_TRUE(port.protected_ranges().empty());
  sm::test::engine().protect.port = nullptr;
}

// A host that died left the record of its protected ranges: the next one holds them (handed to the port, their
// packets kept) through the default filters the daemon puts in force at its start, and lets them go at the daemon's
// policy: the activation of its filters, or the default policy activated as such. A clean stop leaves no record.
TEST_F(Filters, RangesOfADeadHostAreHeldUntilTheDaemonsPolicyIsInForce) {
  std::filesystem::create_directories(std::filesystem::path(sm::protect_record_path()).parent_path());
  const sm::sel_range inner_net = {0x0A060000, 0, 0x0A0600FF, 0xFFFFFFFF};  // 10.6.0.0/24
  const sm::sel_range other_net = {0x0A080000, 0, 0x0A0800FF, 0xFFFFFFFF};  // 10.8.0.0/24
  const sm::sel_range anywhere = {0, 0, 0xFFFFFFFF, 0xFFFFFFFF};
  auto rec = [&](uint8_t list, uint64_t ref, uint8_t kind, sm::sel_range local) {
    Rec r;
    r.list = list;
    r.ref = ref;
    r.flags = list >= 2 ? 0x8 : 0;
    r.kind = kind;
    r.local = {local};
    r.remote = {anywhere};
    return r;
  };
  auto ranges_of = [](uint32_t lo, uint32_t hi) {
    kapi::KProtectedRange r;
    r.local_lo = lo;
    r.local_hi = hi;
    return std::vector<kapi::KProtectedRange>{r};
  };
  auto record = [] {
    std::ifstream in(sm::protect_record_path(), std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("(none)");
  };
  const auto inner = ranges_of(0x0A060000, 0x0A0600FF), other = ranges_of(0x0A080000, 0x0A0800FF);
  const Bytes ping = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 10, 6, 0, 1, 10, 7, 0, 1, 8, 0, 0, 0, 0, 0, 0, 0};

  struct Case {
    const char* policy;
    bool filters;  // the policy's filters, else the default policy activated again
  };
  for (const Case c : {Case{"the policy's filters", true}, Case{"the default policy", false}}) {
    SCOPED_TRACE(c.policy);
    // The first host: its daemon's policy protects 10.6.0.0/24, and the record follows what the port holds.
    kapi::MemoryPacketPort first;
    sm::test::engine().protect.port = &first;
    ASSERT_TRUE(push(rec(1, 2, sm::kFiltApply, inner_net)));
    ASSERT_EQ(call(sm::filt_activate_tmp_filters_wrapper, {}).rc, 1);
    ASSERT_EQ(first.protected_ranges(), inner);
    EXPECT_EQ(record(), sm::protect_record_text(inner));
    // It is killed: nothing of it runs on, its record stays. The next host starts.
    sm::test::engine().protect.port = nullptr;
    sm::filt_full_flush(filters());
    ASSERT_TRUE(sm::filt_db_init(filters()));
    kapi::MemoryPacketPort next;
    sm::test::engine().protect.port = &next;
    ASSERT_EQ(sm::protect_hold_recorded(sm::test::engine().protect), 1u);
    sm::filt_publish_protected(filters());
    EXPECT_EQ(next.protected_ranges(), inner);
    EXPECT_TRUE(sm::protect_holds(sm::test::engine().protect, ping.data(), uint32_t(ping.size()), false));
    // The daemon attaches and puts its default filters in force ("pass all"): still held.
    sm::protect_daemon_attached(sm::test::engine().protect);
    ASSERT_TRUE(push(rec(2, 10, sm::kFiltPass, anywhere)));
    ASSERT_EQ(call(sm::filt_activate_tmp_filters_wrapper, {}).rc, 1);
    EXPECT_EQ(next.protected_ranges(), inner);
    EXPECT_TRUE(sm::protect_holds(sm::test::engine().protect, ping.data(), uint32_t(ping.size()), false));
    // Its policy.
    if (c.filters) {
      ASSERT_TRUE(push(rec(1, 11, sm::kFiltApply, other_net)));
    }
    ASSERT_EQ(call(sm::filt_activate_tmp_filters_wrapper, {}).rc, 1);
    EXPECT_TRUE(sm::protect_held(sm::test::engine().protect).empty());
    EXPECT_FALSE(sm::protect_holds(sm::test::engine().protect, ping.data(), uint32_t(ping.size()), false));
    EXPECT_EQ(next.protected_ranges(), c.filters ? other : std::vector<kapi::KProtectedRange>{});
    EXPECT_EQ(record(), c.filters ? sm::protect_record_text(other) : "(none)");
    sm::filt_full_flush(filters());
    sm::test::engine().protect.port = nullptr;
  }
  // A clean stop, also one while ranges are held, leaves no record: the host after it holds nothing.
  kapi::MemoryPacketPort last;
  sm::test::engine().protect.port = &last;
  ASSERT_TRUE(push(rec(2, 3, sm::kFiltDrop, inner_net)));
  sm::test::engine().protect.port = nullptr;
  sm::filt_full_flush(filters());
  ASSERT_TRUE(sm::filt_db_init(filters()));
  sm::test::engine().protect.port = &last;
  ASSERT_EQ(sm::protect_hold_recorded(sm::test::engine().protect), 1u);
  sm::filt_full_flush(filters());
  EXPECT_EQ(record(), sm::protect_record_text(inner));
  sm::protect_record_remove(sm::test::engine().core.log);
  sm::test::engine().protect.port = nullptr;
  ASSERT_TRUE(sm::filt_db_init(filters()));
  EXPECT_EQ(sm::protect_hold_recorded(sm::test::engine().protect), 0u);
  EXPECT_EQ(record(), "(none)");
}

TEST_F(Filters, TheStaticLimitRefusesTheNextPush) {
  Rec r;
  Bytes b = r.bytes();
  for (uint32_t i = 0; i < sm::kMaxStaticFilters; ++i) {
    kdev::put_u64(b.data() + 1, 1000 + i);
    ASSERT_TRUE(sm::filt_push_static(filters(), b.data(), uint32_t(b.size()))) << i;
  }
  EXPECT_EQ(sm::filt_static_count(filters()), sm::kMaxStaticFilters);
  kdev::put_u64(b.data() + 1, 999);
  EXPECT_FALSE(sm::filt_push_static(filters(), b.data(), uint32_t(b.size())));
  EXPECT_EQ(sm::filt_static_count(filters()), sm::kMaxStaticFilters);
  EXPECT_FALSE(stat(999));
}

TEST_F(Filters, HeldPacketsWaitForTheirBundle) {
  Rec r;
  r.ref = 77;
  r.kind = sm::kFiltApply;
  ASSERT_TRUE(push(r));
  const sm::pkt_selector first{1, kUdp | 1000, 2, kUdp | 53};
  sm::filt_obj* f = find(first);
  ASSERT_NE(f, nullptr);
  int status = 0;
  auto ask = [&](const sm::pkt_selector& s, sm::pkt_desc* p) {
    return sm::filt_get_bundle(nullptr, f, &s, &status, false, false, true, p);
  };
  for (uint32_t i = 0; i < sm::kMaxHeldPackets; ++i) {
    sm::pkt_selector s = first;
    s.local_port = kUdp | (1000 + i);
    EXPECT_EQ(ask(s, packet(1, 2, 17, 0, 0)), nullptr);
    EXPECT_EQ(status, sm::kBundleQueued) << i;
    if (i == 0) {
      sm::pkt_desc* again = packet(1, 2, 17, 0, 0);
      EXPECT_EQ(ask(s, again), nullptr);
      EXPECT_EQ(status, sm::kBundleAlreadyRequested);
      sm::pkt_release(again);
    }
  }
  sm::pkt_desc* extra = packet(1, 2, 17, 0, 0);
  sm::pkt_selector s33 = first;
  s33.local_port = kUdp | 2000;
  EXPECT_EQ(ask(s33, extra), nullptr);
  EXPECT_EQ(status, sm::kBundleRefused);
  sm::pkt_release(extra);
  // Without the permission nothing is asked; with the suppress flag neither.
  EXPECT_EQ(sm::filt_get_bundle(nullptr, f, &s33, &status, false, false, false, nullptr), nullptr);
  EXPECT_EQ(status, sm::kBundleNone);
  EXPECT_EQ(sm::filt_get_bundle(nullptr, f, &s33, &status, false, true, true, nullptr), nullptr);
  EXPECT_EQ(status, sm::kBundleSuppressed);

  const auto requests = messages(sm::kFwrapBundleRequest);
  ASSERT_EQ(requests.size(), sm::kMaxHeldPackets);
  for (uint32_t i = 0; i < requests.size(); ++i) {
    ASSERT_EQ(requests[i].body.size(), 24u);  // 28 with the call word
    EXPECT_EQ(kdev::get_u64(requests[i].body.data()), 77u);
    EXPECT_EQ(kdev::get_u32(requests[i].body.data() + 12), kUdp | (1000 + i));
  }

  // An SA-less bundle for local ports 1000-1009 marked dead, one not dead for the rest.
  EXPECT_EQ(call(sm::sfilt_push_bundle_wrapper,
                 [&] {
                   Bytes b = u64(77);
                   const Bytes c = chain_record({}, {}, {{0, kUdp | 1000, 0xFFFFFFFF, kUdp | 1009}}, {any(kUdp)}, 1);
                   b.insert(b.end(), c.begin(), c.end());
                   return b;
                 }())
                .rc,
            1);
  EXPECT_EQ(call(sm::sfilt_push_bundle_wrapper,
                 [&] {
                   Bytes b = u64(77);
                   const Bytes c = chain_record({}, {}, {any(kUdp)}, {any(kUdp)}, 0);
                   b.insert(b.end(), c.begin(), c.end());
                   return b;
                 }())
                .rc,
            1);
  {
    std::lock_guard lock(g_handed_mu);
    ASSERT_EQ(g_handed.size(), sm::kMaxHeldPackets);
    for (size_t i = 0; i < g_handed.size(); ++i) {
      EXPECT_EQ(g_handed[i].bundle, nullptr);
      EXPECT_EQ(g_handed[i].result, i < 10 ? 8 : 9) << i;
    }
    g_handed.clear();
  }
  // The list is free again.
  sm::pkt_desc* p = packet(1, 2, 17, 0, 0);
  EXPECT_EQ(ask(s33, p), nullptr);
  EXPECT_EQ(status, sm::kBundleQueued);

  // A bundle with SAs hands the held packet over with a reference each, and later packets find it.
  sm::chain_set_sa_ops(filters().chains, &kFakeOps);
  Bytes bad = u64(77);
  const Bytes wrong = chain_record({11}, {10}, {any(kUdp)}, {any(kUdp)}, 0);
  bad.insert(bad.end(), wrong.begin(), wrong.end());
  EXPECT_EQ(call(sm::sfilt_push_bundle_wrapper, bad).rc, 0);
  for (const auto& sa : g_sas) EXPECT_EQ(sa.refs.load(), 1) << sa.id;
  Bytes good = u64(77);
  const Bytes pair = chain_record({10}, {11}, {any(kUdp)}, {any(kUdp)}, 0);
  good.insert(good.end(), pair.begin(), pair.end());
  EXPECT_EQ(call(sm::sfilt_push_bundle_wrapper, good).rc, 1);
  {
    std::lock_guard lock(g_handed_mu);
    ASSERT_EQ(g_handed.size(), 1u);
    EXPECT_NE(g_handed[0].bundle, nullptr);
    EXPECT_EQ(g_handed[0].result, 0);
  }
  EXPECT_EQ(g_sas[0].refs.load(), 2);
  sm::sa_chain* b = sm::filt_get_bundle(nullptr, f, &first, &status, false, false, true, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->n, 1u);
  sm::chain_release(b);
  // Push to an unknown filter or a PASS filter fails.
  Bytes unknown = u64(78);
  unknown.insert(unknown.end(), pair.begin(), pair.end());
  EXPECT_EQ(call(sm::sfilt_push_bundle_wrapper, unknown).rc, 0);
  sm::filt_release(f);
  EXPECT_EQ(call(sm::sfilt_kill_by_handle_wrapper, u64(77)).rc, 1);
  for (const auto& sa : g_sas) EXPECT_EQ(sa.refs.load(), 1) << sa.id;
  EXPECT_EQ(sm::chain_live_count(filters().chains), 0u);
}

TEST_F(Filters, ChainRecords) {
  const Bytes empty_dead = chain_record({}, {}, {any(kUdp)}, {any(kUdp)}, 1);
  sm::sa_chain* c = sm::chain_build(filters().chains, empty_dead.data(), empty_dead.data() + empty_dead.size());
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->dead);
  EXPECT_EQ(sm::chain_live_count(filters().chains), 1u);
  sm::chain_discard(c);
  // Without an SA database, SAs cannot be named; with it a dead mark on SAs, a cut record or a trailing byte fails.
  const Bytes pair = chain_record({10}, {11}, {any(kUdp)}, {any(kUdp)}, 0);
  EXPECT_EQ(sm::chain_build(filters().chains, pair.data(), pair.data() + pair.size()), nullptr);
  sm::chain_set_sa_ops(filters().chains, &kFakeOps);
  const Bytes dead_pair = chain_record({10}, {11}, {any(kUdp)}, {any(kUdp)}, 1);
  Bytes longer = pair;
  longer.push_back(0);
  for (const Bytes* b : std::initializer_list<const Bytes*>{&dead_pair, &longer})
    EXPECT_EQ(sm::chain_build(filters().chains, b->data(), b->data() + b->size()), nullptr);
  for (size_t n = 0; n < pair.size(); ++n)
    EXPECT_EQ(sm::chain_build(filters().chains, pair.data(), pair.data() + n), nullptr) << n;
  const Bytes twice = chain_record({10, 12}, {11, 13}, {any(kUdp)}, {any(kUdp)}, 0);
  c = sm::chain_build(filters().chains, twice.data(), twice.data() + twice.size());
  ASSERT_NE(c, nullptr);
  for (const auto& sa : g_sas) EXPECT_EQ(sa.refs.load(), 2) << sa.id;
  sm::chain_discard(c);
  const Bytes swapped = chain_record({10, 13}, {11, 12}, {any(kUdp)}, {any(kUdp)}, 0);
  EXPECT_EQ(sm::chain_build(filters().chains, swapped.data(), swapped.data() + swapped.size()), nullptr);
  for (const auto& sa : g_sas) EXPECT_EQ(sa.refs.load(), 1) << sa.id;
  EXPECT_EQ(sm::chain_live_count(filters().chains), 0u);
}

TEST_F(Filters, SelectorsMatchFullyOrPartially) {
  const std::vector<sm::sel_range> local = {{10, kTcp, 20, kTcp | 0xFFFFFF}, {10, kUdp | 53, 20, kUdp | 53}};
  const std::vector<sm::sel_range> remote = {any(kUdp), any(kTcp)};
  struct Case {
    sm::pkt_selector s;
    int full;
    int partial;
  };
  const Case cases[] = {
      {{15, kUdp | 53, 1, kUdp | 9}, 1, 2},
      {{15, kUdp | 54, 1, kUdp | 9}, 0, 2},
      {{15, kUdp | 54, 1, kIcmp}, 0, 0},
      {{15, kTcp | 80, 1, kTcp | 1}, 1, 1},
      {{21, kTcp | 80, 1, kTcp | 1}, 0, 0},
      {{15, kIcmp, 1, kIcmp}, 0, 0},
      {{10, kUdp | 53, 0xFFFFFFFF, kUdp | 0xFFFFFF}, 1, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sm::selector_in_range_lists(local.data(), local.data() + 2, remote.data(), remote.data() + 2, &c.s),
              c.full);
    sm::pkt_selector p = c.s;
    p.local_port &= 0xFF000000;
    p.remote_port &= 0xFF000000;
    EXPECT_EQ(sm::selector_match_partial(local.data(), local.data() + 2, remote.data(), remote.data() + 2, &p),
              c.partial)
        << c.s.local_addr << " " << c.s.local_port;
  }
  struct Geo {
    uint32_t lines, size, want_lines, want_size, shift;
  };
  for (const Geo& g : {Geo{8192, 8, 8192, 8, 13}, Geo{1000, 8, 512, 8, 9}, Geo{1, 40, 1, 16, 0}, Geo{0, 8, 0, 0, 0},
                       Geo{8, 0, 0, 0, 0}, Geo{0xFFFFFFFF, 16, 0x80000000, 16, 31}}) {
    const sm::FcacheGeometry x = sm::fcache_geometry(g.lines, g.size);
    EXPECT_EQ(x.lines, g.want_lines) << g.lines;
    EXPECT_EQ(x.line_size, g.want_size);
    EXPECT_EQ(x.shift, g.shift);
    EXPECT_EQ(x.mask, g.want_lines ? g.want_lines - 1 : 0);
  }
}

TEST_F(Filters, LookupsAskForTheCompleteSelectorAndReadQuotedPackets) {
  // The quoted packet's selector has this host's end first, like the packet's own: port 53 is the local one.
  Rec dns;
  dns.ref = 1;
  dns.local = {port(kUdp, 53)};
  ASSERT_TRUE(push(dns));
  Rec tcp;
  tcp.ref = 2;
  tcp.local = {any(kTcp)};
  tcp.remote = {any(kTcp)};
  ASSERT_TRUE(push(tcp));
  uint32_t mode = 0;
  int result = 0;
  bool quoted = false;
  const sm::pkt_selector udp_partial{1, kUdp, 2, kUdp};
  EXPECT_EQ(sm::filt_lookup(filters(), nullptr, nullptr, &udp_partial, &mode, &result, &quoted), nullptr);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(mode, 1u);
  mode = 0;
  const sm::pkt_selector tcp_partial{1, kTcp, 2, kTcp};
  sm::filt_obj* f = sm::filt_lookup(filters(), nullptr, nullptr, &tcp_partial, &mode, &result, &quoted);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->reference, 2u);
  sm::filt_release(f);

  // A received destination-unreachable quoting a UDP packet this host sent from port 53.
  const uint32_t host = htonl(0x0A000001), peer = htonl(0x0A000002);
  sm::pkt_seg* seg = nullptr;
  uint8_t* ip = sm::pkt_alloc(&seg, 0, 0, 56, 0);
  ASSERT_NE(ip, nullptr);
  std::memset(ip, 0, 56);
  ip[0] = 0x45;
  ip[3] = 56;
  ip[9] = 1;
  std::memcpy(ip + 12, &peer, 4);
  std::memcpy(ip + 16, &host, 4);
  ip[20] = 3;
  ip[21] = 3;
  uint8_t* q = ip + 28;
  q[0] = 0x45;
  q[3] = 28;
  q[9] = 17;
  std::memcpy(q + 12, &host, 4);
  std::memcpy(q + 16, &peer, 4);
  q[20] = 0;
  q[21] = 53;
  q[22] = 0x30;
  q[23] = 0x39;
  sm::pkt_desc* d = sm::pkt_desc_alloc(seg, sm::kPktReceived);
  ASSERT_NE(d, nullptr);
  const sm::pkt_selector own{0x0A000001, kIcmp | 3u << 16 | 3u << 8, 0x0A000002, kIcmp | 3u << 16 | 3u << 8};
  mode = 1;
  sm::pkt_selector inner{};
  f = sm::filt_lookup(filters(), nullptr, d, &own, &mode, &result, &quoted, &inner);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->reference, 1u);
  EXPECT_TRUE(quoted);
  EXPECT_EQ(inner.local_addr, 0x0A000001u);
  EXPECT_EQ(inner.local_port, kUdp | 53);
  EXPECT_EQ(inner.remote_addr, 0x0A000002u);
  EXPECT_EQ(inner.remote_port, kUdp | 12345);
  sm::filt_release(f);
  // An error to this host about a packet another host sent is not matched by that packet.
  const sm::pkt_selector elsewhere{0x0A000009, kIcmp | 3u << 16 | 3u << 8, 0x0A000002, kIcmp | 3u << 16 | 3u << 8};
  EXPECT_EQ(sm::filt_lookup(filters(), nullptr, d, &elsewhere, &mode, &result, &quoted), nullptr);
  EXPECT_FALSE(quoted);
  f = sm::filt_lookup(filters(), nullptr, d, &own, &mode, &result, &quoted);
  ASSERT_NE(f, nullptr);
  sm::filt_release(f);
  // On a worker whose cache takes ICMP, a match through the quoted packet is still not entered.
  ASSERT_TRUE(sm::pcap_wrap_init_(sm::test::engine().workers, 1, 512));
  sm::pcap_params_reset(sm::test::engine().params);
  ASSERT_EQ(call(sm::pcap_zoziduv_set_wrapper, params_record(512, 64, 8, 1)).rc, 1);
  f = sm::filt_lookup(filters(), sm::wrk_context(sm::test::engine().workers, 0), d, &own, &mode, &result, &quoted);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(quoted);
  sm::filt_release(f);
  const Result cache = call(sm::filth_stats_get_wrapper, {}, 112);
  ASSERT_EQ(cache.reply.size(), 120u);
  EXPECT_EQ(kdev::get_u64(cache.reply.data() + 32), 0u);  // entries in use
  EXPECT_EQ(kdev::get_u64(cache.reply.data() + 96), 1u);  // one inbound miss
  sm::pcap_params_reset(sm::test::engine().params);
  sm::fcache_fini(filters().fcache);  // the caches live on the workers
  sm::pcap_wrap_fini(sm::test::engine().workers);
  // An echo request is no error: its own selector alone decides.
  const sm::pkt_selector echo{0x0A000001, kIcmp | 8u << 16 | 7, 0x0A000002, kIcmp | 8u << 16 | 7};
  EXPECT_EQ(sm::filt_lookup(filters(), nullptr, d, &echo, &mode, &result, &quoted), nullptr);
  EXPECT_FALSE(quoted);
  sm::pkt_release(d);
}

TEST_F(Filters, DynamicFiltersLiveAtMost28800Seconds) {
  ASSERT_EQ(sm::vpn_timers_table_init(filters().timers), 0);
  Rec parent_rec;
  parent_rec.ref = 40;
  ASSERT_TRUE(push(parent_rec));
  const sm::pkt_selector s{1, kUdp | 5, 2, kUdp | 6};
  sm::filt_obj* parent = find(s);
  ASSERT_NE(parent, nullptr);
  auto make = [&](uint32_t flags, const sm::pkt_selector& sel) {
    sm::filt_obj* d = sm::dfilt_alloc(filters(), sm::kFiltPass, flags, "dyn");
    sm::filt_ref(parent);
    d->parent = parent;
    d->exact[0] = sel;
    return d;
  };
  sm::filt_obj* d = sm::dfilt_insert(nullptr, make(0, s), nullptr, 100000, true, 1);
  ASSERT_NE(d, nullptr);
  const uint64_t handle = d->handle;
  EXPECT_GE(sm::filt_remaining(d), 28799u);
  EXPECT_LE(sm::filt_remaining(d), 28800u);
  // An equal one is not inserted: the existing filter comes back.
  sm::filt_obj* same = sm::dfilt_insert(nullptr, make(0, s), nullptr, 10, false, 1);
  EXPECT_EQ(same, d);
  sm::filt_release(same);
  // The dynamic list is searched before the main list.
  sm::filt_obj* hit = find(s);
  EXPECT_EQ(hit, d);
  sm::filt_release(hit);
  const auto info = messages(sm::kFwrapDynInfo);
  ASSERT_EQ(info.size(), 1u);
  ASSERT_EQ(info[0].body.size(), 91u);
  EXPECT_GE(kdev::get_u32(info[0].body.data() + 6), 28799u);
  EXPECT_EQ(kdev::get_u64(info[0].body.data() + 10), handle);
  EXPECT_EQ(kdev::get_u64(info[0].body.data() + 18), 40u);
  EXPECT_EQ(info[0].body[90], 1);
  // A filter without a lifetime never expires and reads 0.
  sm::pkt_selector s2 = s;
  s2.remote_port = kUdp | 7;
  sm::filt_obj* loud = make(sm::kFfNoLifetime, s2);
  loud->log = 2;
  sm::filt_obj* forever = sm::dfilt_insert(nullptr, loud, nullptr, 5, false, 1);
  ASSERT_NE(forever, nullptr);
  Bytes st;
  Result r = call(sm::dfilt_stat_get_wrapper, u64(forever->handle), 72);
  ASSERT_EQ(r.rc, 1);
  EXPECT_EQ(kdev::get_u32(r.reply.data() + 72), 0u);

  kapi::tick_advance(28790ull * 10000000ull);
  ASSERT_TRUE(vt_test::waitUntil([&] { return sm::filt_remaining(d) <= 10; }));
  EXPECT_TRUE(d->linked);
  EXPECT_TRUE(messages(sm::kFwrapDynExpired).empty());
  kapi::tick_advance(11ull * 10000000ull);
  ASSERT_TRUE(vt_test::waitUntil([] { return !messages(sm::kFwrapDynExpired).empty(); }));
  const auto expired = messages(sm::kFwrapDynExpired);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(kdev::get_u64(expired[0].body.data()), handle);
  EXPECT_FALSE(d->linked);
  EXPECT_TRUE(forever->linked);
  // The handle stays valid until the daemon lets it go.
  EXPECT_EQ(call(sm::dfilt_stat_get_wrapper, u64(handle), 72).rc, 1);
  EXPECT_EQ(call(sm::dfilt_kill_by_handle_wrapper, u64(handle)).rc, 1);
  EXPECT_EQ(call(sm::dfilt_stat_get_wrapper, u64(handle), 72).rc, 0);
  sm::filt_release(d);
  // The daemon's removal of the other one, then its handle.
  EXPECT_EQ(call(sm::dfilt_kill_by_handle_request_wrapper, u64(forever->handle)).rc, 1);
  EXPECT_FALSE(forever->linked);
  EXPECT_EQ(messages(sm::kFwrapDynExpired).size(), 2u);
  EXPECT_TRUE(messages(sm::kTapDynDeleted).empty());  // the first filter logs at level 0
  EXPECT_EQ(call(sm::dfilt_kill_by_handle_wrapper, u64(forever->handle)).rc, 1);
  const auto deleted = messages(sm::kTapDynDeleted);
  ASSERT_EQ(deleted.size(), 1u);
  ASSERT_EQ(deleted[0].body.size(), 44u);
  EXPECT_EQ(kdev::get_u32(deleted[0].body.data()), uint32_t(forever->handle));
  EXPECT_EQ(kdev::get_u32(deleted[0].body.data() + 4), 0u);
  EXPECT_EQ(kdev::get_u32(deleted[0].body.data() + 8), 32u);
  sm::filt_release(forever);
  sm::filt_release(parent);
  EXPECT_EQ(sm::filt_dynamic_record_count(filters()), 0u);
  sm::vpn_timers_table_fini(filters().timers);
}

TEST_F(Filters, BootFiltersOfPolicyOneLetDhcpThrough) {
  const sm::pkt_selector to_server{0x0A000001, kUdp | 68, 0xFFFFFFFF, kUdp | 67};
  const sm::pkt_selector client{0, kUdp | 1234, 0xFFFFFFFF, kUdp | 68};
  EXPECT_EQ(find(client), nullptr);
  ASSERT_TRUE(sm::ldef_boot_filters_build(filters()));
  EXPECT_TRUE(sm::ldef_boot_filters_present(filters()));
  sm::filt_obj* f = find(client);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->name, "ddp pass boot clnt");
  EXPECT_EQ(f->kind, sm::kFiltPass);
  sm::filt_release(f);
  const sm::pkt_selector server{0, kUdp | 67, 0x0A000001, kUdp | 68};
  f = find(server);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->name, "ddp pass boot serv");
  sm::filt_release(f);
  // The client's own DISCOVER or REQUEST on its way out.
  f = find(to_server);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->name, "ddp pass boot req");
  EXPECT_EQ(f->kind, sm::kFiltPass);
  sm::filt_release(f);
  sm::ldef_boot_filters_free(filters());
  EXPECT_FALSE(sm::ldef_boot_filters_present(filters()));
  EXPECT_EQ(find(client), nullptr);
  EXPECT_TRUE(messages(sm::kFwrapDestroyed).empty());  // the driver's own filters are not the daemon's
}

// The workers look packets up; the test counts what they found.
std::atomic<uint32_t> g_found{0};
std::atomic<uint32_t> g_looked{0};
void lookup_packet(sm::proc_ctx* ctx, sm::pkt_desc* d) {
  const sm::pkt_selector s = selector_of(d);
  uint32_t mode = 1;
  int result = 0;
  bool quoted = false;
  if (sm::filt_obj* f = sm::filt_lookup(filters(), ctx, d, &s, &mode, &result, &quoted)) {
    g_found.fetch_add(1);
    sm::filt_release(f);
  }
  g_looked.fetch_add(1);
  sm::pkt_release(d);
}

Bytes params_record(uint32_t pkt_queue, uint32_t lines, uint32_t line_size, uint32_t icmp) {
  Bytes r(64, 0);
  kdev::put_u32(r.data() + 32, pkt_queue);
  kdev::put_u32(r.data() + 40, lines);
  kdev::put_u32(r.data() + 44, line_size);
  kdev::put_u32(r.data() + 48, icmp);
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(Filters, AFlowHitsTheCacheAfterItsFirstPacket) {
  const std::string log = vt_test::privateRoot() + "/filter_cache.log";
  kapi::dbg_set_file(log);
  ASSERT_TRUE(sm::pcap_wrap_init_(sm::test::engine().workers, 1, 512));
  ASSERT_TRUE(sm::pcap_wrap_threads_init(sm::test::engine().workers, lookup_packet, nullptr));
  sm::pcap_params_reset(sm::test::engine().params);
  g_found = 0;
  g_looked = 0;
  auto stats = [] {
    Result r = call(sm::filth_stats_get_wrapper, {}, 112);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.reply.size(), 120u);
    return r.reply;
  };
  EXPECT_EQ(call(sm::filth_stats_get_wrapper, {}, 111).rc, 0);
  EXPECT_EQ(stats(), Bytes(120, 0));  // no cache before the first record
  EXPECT_EQ(call(sm::pcap_zoziduv_set_wrapper, params_record(512, 1000, 8)).rc, 1);
  Bytes s = stats();
  EXPECT_EQ(kdev::get_u32(s.data()), 1000u);
  EXPECT_EQ(kdev::get_u32(s.data() + 4), 8u);
  EXPECT_EQ(s[8], 1);
  EXPECT_EQ(s[10] | s[11] << 8, 192);
  EXPECT_EQ(kdev::get_u64(s.data() + 72), 512u);  // every line empty: 1000 gave 512

  Rec r;
  r.ref = 5;
  ASSERT_TRUE(push(r));
  constexpr uint32_t kPackets = 10;
  for (uint32_t i = 0; i < kPackets; ++i)
    ASSERT_TRUE(
        sm::pkt_queue_work(sm::test::engine().workers, packet(htonl(0x0A000001), htonl(0x0A000002), 17, 4000, 53)));
  ASSERT_TRUE(vt_test::waitUntil([] { return g_looked.load() == kPackets; }));
  EXPECT_EQ(g_found.load(), kPackets);
  s = stats();
  EXPECT_EQ(kdev::get_u64(s.data() + 80), kPackets - 1);  // hits
  EXPECT_EQ(kdev::get_u64(s.data() + 104), 1u);           // outbound misses
  EXPECT_EQ(kdev::get_u64(s.data() + 24), 1u);            // entries allocated
  Bytes st;
  ASSERT_TRUE(stat(5, &st));
  EXPECT_EQ(kdev::get_u64(st.data() + 56), kPackets);
  // Killing the filter empties the cache: the next packets find nothing.
  EXPECT_EQ(call(sm::sfilt_kill_by_handle_wrapper, u64(5)).rc, 1);
  ASSERT_TRUE(
      sm::pkt_queue_work(sm::test::engine().workers, packet(htonl(0x0A000001), htonl(0x0A000002), 17, 4000, 53)));
  ASSERT_TRUE(vt_test::waitUntil([] { return g_looked.load() == kPackets + 1; }));
  EXPECT_EQ(g_found.load(), kPackets);

  // Only PKT_QUEUE changes: one line says so.
  EXPECT_EQ(call(sm::pcap_zoziduv_set_wrapper, params_record(1024, 1000, 8)).rc, 1);
  EXPECT_NE(read_file(log).find("sievedrv params changed: PKT_QUEUE=1024 (was 512) \n"), std::string::npos)
      << read_file(log);
  // No lines: the cache goes and the statistics read zero.
  EXPECT_EQ(call(sm::pcap_zoziduv_set_wrapper, params_record(1024, 0, 8)).rc, 1);
  EXPECT_EQ(stats(), Bytes(120, 0));
  EXPECT_FALSE(sm::fcache_enabled(filters().fcache));
  sm::pcap_params_reset(sm::test::engine().params);
  sm::fcache_fini(filters().fcache);  // the caches live on the workers
  sm::pcap_wrap_fini(sm::test::engine().workers);
  kapi::dbg_set_file("");
}

TEST_F(Filters, RandomRecordsNeverBreakTheDatabase) {
  std::mt19937 rng(55);
  Rec base;
  base.procs = std::vector<std::string>{};
  const Bytes seed = base.bytes();
  const Bytes chain = chain_record({}, {}, {any(kUdp)}, {any(kUdp)}, 0);
  for (size_t n = 0; n < vt_test::cases(20000); ++n) {
    Bytes b = seed;
    if (rng() % 3 == 0) b.resize(1 + rng() % (b.size() + 8), uint8_t(rng()));
    for (int k = int(rng() % 4); k >= 0; --k) b[rng() % b.size()] = uint8_t(rng());
    Result r = call(sm::filt_push_static_filter_wrapper, b, uint32_t(rng() % 600));
    if (r.rc != 1) continue;
    // Accepted records keep the rules.
    sm::FiltRecord parsed;
    const char* why = nullptr;
    ASSERT_TRUE(sm::filt_record_parse(b.data(), b.size(), &parsed, &why));
    EXPECT_EQ(parsed.flags & sm::kFfDaemonForbidden, 0u);
    Bytes c = chain;
    for (int k = int(rng() % 3); k > 0; --k) c[rng() % c.size()] = uint8_t(rng());
    Bytes p = u64(parsed.reference);
    p.insert(p.end(), c.begin(), c.end());
    call(sm::sfilt_push_bundle_wrapper, p);
    if (rng() % 4 == 0) call(sm::filt_activate_tmp_filters_wrapper, {});
    if (rng() % 4 == 0) call(sm::sfilt_kill_by_handle_wrapper, u64(parsed.reference));
  }
}

}  // namespace

namespace {

// scapy builds each packet twice, with the old and the new address; the rewrite must turn the first into the
// second byte for byte.
const char kNatScript[] = R"(import os, sys
from scapy.all import IP, TCP, UDP, ICMP, raw, fragment
d = sys.argv[1]
OLD, NEW, PEER = '10.0.0.1', '192.0.2.77', '10.0.0.2'
def w(name, b):
    open(os.path.join(d, name), 'wb').write(b)
def both(name, f):
    w(name + '.in', raw(f(OLD)))
    w(name + '.out', raw(f(NEW)))
both('tcp', lambda h: IP(src=h, dst=PEER, id=1) / TCP(sport=1234, dport=80, flags='S', seq=7) / b'hello')
both('udp', lambda h: IP(src=h, dst=PEER, id=2) / UDP(sport=5000, dport=53) / b'query...')
both('udp0', lambda h: IP(src=h, dst=PEER, id=3) / UDP(sport=5000, dport=53, chksum=0) / b'nosum')
both('icmp', lambda h: IP(src=PEER, dst=h, id=5) / ICMP(type=3, code=3) /
     raw(IP(src=h, dst=PEER, id=9) / UDP(sport=4000, dport=53) / b'abcdefgh')[:28])
both('echo', lambda h: IP(src=PEER, dst=h, id=6) / ICMP(type=0, id=7, seq=1) / b'ping')
for h, s in ((OLD, 'in'), (NEW, 'out')):
    for i, f in enumerate(fragment(IP(src=h, dst=PEER, id=4) / UDP(sport=7, dport=9) / (b'x' * 100), fragsize=64)):
        w('frag%d.%s' % (i, s), raw(f))
)";

Bytes load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

sm::pkt_seg* segment(const Bytes& ip) {
  sm::pkt_seg* s = nullptr;
  uint8_t* p = sm::pkt_alloc(&s, 0, 0, uint32_t(ip.size()), 0);
  if (p) std::memcpy(p, ip.data(), ip.size());
  return s;
}

TEST(NatRewrite, ChecksumsFollowTheNewAddress) {
  const std::string py = vt_test::python();
  if (py.empty() || std::system((py + " -c 'import scapy' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "python3 with scapy is needed to build the packets";
  const std::string dir = vt_test::privateRoot() + "/nat";
  std::filesystem::create_directories(dir);
  const std::string script = dir + "/make.py";
  std::ofstream(script) << kNatScript;
  ASSERT_EQ(std::system((py + " " + script + " " + dir).c_str()), 0);
  const uint32_t fresh = inet_addr("192.0.2.77");
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    uint32_t flags;
  };
  const Case cases[] = {
      {"TCP", {"tcp"}, 0},
      {"UDP", {"udp"}, 0},
      {"UDP without a checksum", {"udp0"}, 0},
      {"an ICMP error quoting this host's packet", {"icmp"}, sm::kPktReceived},
      {"an echo reply", {"echo"}, sm::kPktReceived},
      {"a fragment chain", {"frag0", "frag1"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sm::pkt_seg* first = nullptr;
    sm::pkt_seg* last = nullptr;
    for (const auto& part : c.parts) {
      sm::pkt_seg* s = segment(load(dir + "/" + part + ".in"));
      ASSERT_NE(s, nullptr);
      (last ? last->next : first) = s;
      last = s;
    }
    sm::pkt_desc* d = sm::pkt_desc_alloc(first, c.flags);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(sm::nat_rewrite_ipv4_addr(d, first->ip(), fresh), 1);
    size_t i = 0;
    for (sm::pkt_seg* s = first; s; s = s->next, ++i) {
      const Bytes want = load(dir + "/" + c.parts[i] + ".out");
      EXPECT_EQ(Bytes(s->ip(), s->ip() + s->ip_len), want) << c.parts[i];
    }
    sm::pkt_release(d);
  }
  // A header too short to hold its own length is refused.
  sm::pkt_seg* s = segment(Bytes(20, 0x41));
  sm::pkt_desc* d = sm::pkt_desc_alloc(s, 0);
  EXPECT_EQ(sm::nat_rewrite_ipv4_addr(d, s->ip(), fresh), 0);
  sm::pkt_release(d);
}

}  // namespace

namespace {

// Outbound SAs for the MTU figures: flags, encapsulation kind and learnt path MTU by id.
struct MtuSa {
  uint32_t flags, kind, pmtu;
};
std::vector<MtuSa> g_mtu_sas;
void* mtu_find(void*, uint32_t id, bool* inbound) {
  *inbound = id >= 100;
  return id % 100 < g_mtu_sas.size() ? &g_mtu_sas[id % 100] : nullptr;
}
void mtu_release(void*) {}
uint32_t mtu_flags(const void* sa) { return static_cast<const MtuSa*>(sa)->flags; }
uint32_t mtu_kind(const void* sa) { return static_cast<const MtuSa*>(sa)->kind; }
uint32_t mtu_pmtu(const void* sa) { return static_cast<const MtuSa*>(sa)->pmtu; }
const sm::ChainSaOps kMtuOps = {mtu_find,    mtu_release, fake_ready, mtu_flags, fake_attach,
                                fake_detach, esp_size,    mtu_kind,   mtu_pmtu,  fake_walk};

TEST(ChainMtu, FiguresFollowTheEspSizes) {
  sm::chain_set_sa_ops(filters().chains, &kMtuOps);
  constexpr uint32_t T = sm::kSaRunHead | sm::kSaTunnel;
  constexpr uint32_t O = sm::kSaOuterFragments;
  struct Case {
    const char* what;
    std::vector<MtuSa> sas;
    uint32_t header, mtu;
    uint32_t l1, l2, l3;
  };
  // With h = 20 and M = 1500, an SA adds 36 bytes plus padding to 16 (and 8 for UDP encapsulation):
  // transport: 36 + pad16(s - 18) + 20 <= 1500 gives 1458, and within 65,535 gives 65,490;
  // tunnel: 36 + pad16(s + 2) + 20 <= 1500 gives 1438 (1422 with UDP encapsulation), within 65,535 gives 65,470;
  // two tunnels: the inner result g with 36 + pad16(g + 22) + 20 <= 1500, so g <= 1418 and s <= 1374.
  const Case cases[] = {
      {"transport", {{sm::kSaRunHead, 0, 0}}, 20, 1500, 1458, 1500, 65490},
      {"tunnel", {{T, 0, 0}}, 20, 1500, 1438, 1438, 65535},
      {"UDP-encapsulated tunnel", {{T, 8, 0}}, 20, 1500, 1422, 1422, 65535},
      {"nested tunnels", {{T, 0, 0}, {T, 0, 0}}, 20, 1500, 1374, 1374, 65535},
      {"nested, the inner one fragmenting outside", {{T | O, 0, 0}, {T, 0, 0}}, 20, 1500, 1374, 1438, 65470},
      {"no SAs", {}, 20, 1500, 1500, 1500, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_mtu_sas = c.sas;
    std::vector<uint32_t> out, in;
    for (uint32_t i = 0; i < c.sas.size(); ++i) {
      out.push_back(i);
      in.push_back(100 + i);
    }
    const Bytes r = chain_record(out, in, {any(kUdp)}, {any(kUdp)}, 0);
    sm::sa_chain* ch = sm::chain_build(filters().chains, r.data(), r.data() + r.size());
    ASSERT_NE(ch, nullptr);
    const uint64_t info = sm::chain_mtu_info(ch, c.header, c.mtu);
    EXPECT_EQ(info & 0xFF, c.header / 4);
    EXPECT_EQ(uint32_t(info >> 16 & 0xFFFF), c.l1);
    EXPECT_EQ(uint32_t(info >> 32 & 0xFFFF), c.l2);
    EXPECT_EQ(uint32_t(info >> 48 & 0xFFFF), c.l3);
    EXPECT_EQ(sm::chain_mtu_info(ch, c.header, c.mtu), info);
    EXPECT_EQ(sm::chain_mtu_info(ch, c.header, 20), 5u);  // a path MTU not above the header: nothing fits
    sm::chain_discard(ch);
  }
  // The learnt path MTU of the last SAs, while they follow it; else the interface's.
  g_mtu_sas = {{T | sm::kSaFollowsPmtu, 0, 1300}, {T | sm::kSaFollowsPmtu, 0, 0}};
  const Bytes r = chain_record({0, 1}, {100, 101}, {any(kUdp)}, {any(kUdp)}, 0);
  sm::sa_chain* ch = sm::chain_build(filters().chains, r.data(), r.data() + r.size());
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(sm::chain_path_mtu(ch, 1500), 1300u);
  g_mtu_sas[1].flags = T;
  EXPECT_EQ(sm::chain_path_mtu(ch, 1500), 1500u);
  sm::chain_discard(ch);
  sm::chain_set_sa_ops(filters().chains, nullptr);
  EXPECT_EQ(sm::chain_live_count(filters().chains), 0u);
}

}  // namespace

namespace {

TEST_F(Filters, PerProcessorBundlesServeTheWorkersInTurn) {
  sm::chain_set_sa_ops(filters().chains, &kFakeOps);
  ASSERT_TRUE(sm::pcap_wrap_init_(sm::test::engine().workers, 3, 512));
  Rec r;
  r.ref = 90;
  r.kind = sm::kFiltApply;
  r.flags = 1u << 24;
  ASSERT_TRUE(push(r));
  const sm::pkt_selector s{1, kUdp | 1, 2, kUdp | 2};
  sm::filt_obj* f = find(s);
  ASSERT_NE(f, nullptr);
  const uint32_t processors = f->processors;
  ASSERT_GE(processors, 1u);
  // Two bundles with the same selector form one ring; the newest is found first and comes last in the ring.
  for (const auto& ids : {std::pair<uint32_t, uint32_t>{10, 11}, {12, 13}}) {
    Bytes p = u64(90);
    const Bytes c = chain_record({ids.first}, {ids.second}, {any(kUdp)}, {any(kUdp)}, 0);
    p.insert(p.end(), c.begin(), c.end());
    ASSERT_EQ(call(sm::sfilt_push_bundle_wrapper, p).rc, 1);
  }
  const sm::sa_chain* newest = f->bundles;
  const sm::sa_chain* older = newest->next;
  ASSERT_NE(older, nullptr);
  const sm::sa_chain* ring[2] = {older, newest};
  for (uint32_t i = 0; i < 3; ++i) {
    for (bool suppress : {false, true}) {
      int status = 0;
      sm::sa_chain* b = sm::filt_get_bundle(sm::wrk_context(sm::test::engine().workers, i), f, &s, &status, false,
                                            suppress, false, nullptr);
      const uint32_t want = i % processors;
      const sm::sa_chain* expected = want < 2 ? ring[want] : suppress ? nullptr : newest;
      EXPECT_EQ(b, expected) << "worker " << i << (suppress ? " suppressing" : "");
      if (b) sm::chain_release(b);
    }
  }
  sm::filt_release(f);
  sm::fcache_fini(filters().fcache);  // the caches live on the workers
  sm::pcap_wrap_fini(sm::test::engine().workers);
}

// The peer's delete takes a bundle's SAs: the chain stays listed (and in the worker's cache) without them, and the
// next packet of its flow asks for a new bundle, which then carries the flow.
TEST_F(Filters, ABundleWhoseSasWereRemovedGivesWayToANewRequest) {
  sm::chain_set_sa_ops(filters().chains, &kFakeOps);
  ASSERT_TRUE(sm::pcap_wrap_init_(sm::test::engine().workers, 1, 512));
  sm::pcap_params_reset(sm::test::engine().params);
  ASSERT_EQ(call(sm::pcap_zoziduv_set_wrapper, params_record(512, 1000, 8)).rc, 1);
  Rec r;
  r.ref = 66;
  r.kind = sm::kFiltApply;
  ASSERT_TRUE(push(r));
  auto push_pair = [](uint32_t out, uint32_t in) {
    Bytes p = u64(66);
    const Bytes c = chain_record({out}, {in}, {any(kUdp)}, {any(kUdp)}, 0);
    p.insert(p.end(), c.begin(), c.end());
    return call(sm::sfilt_push_bundle_wrapper, p).rc;
  };
  ASSERT_EQ(push_pair(10, 11), 1);
  sm::proc_ctx* ctx = sm::wrk_context(sm::test::engine().workers, 0);
  int status = 0;
  // The worker's lookup and bundle choice for a new packet of the flow; the packet stays with the filter when queued.
  auto choose = [&]() -> sm::sa_chain* {
    sm::pkt_desc* d = packet(htonl(0x0A000001), htonl(0x0A000002), 17, 4000, 53);
    const sm::pkt_selector s = selector_of(d);
    uint32_t mode = 1;
    int result = 0;
    bool quoted = false;
    sm::filt_obj* f = sm::filt_lookup(filters(), ctx, d, &s, &mode, &result, &quoted);
    EXPECT_NE(f, nullptr);
    sm::sa_chain* b = f ? sm::filt_get_bundle(ctx, f, &s, &status, false, false, true, d) : nullptr;
    if (f) sm::filt_release(f);
    if (status != sm::kBundleQueued) sm::pkt_release(d);
    return b;
  };
  // The second time from the worker's cache.
  sm::sa_chain* first = choose();
  ASSERT_NE(first, nullptr);
  sm::chain_release(first);
  sm::sa_chain* cached = choose();
  EXPECT_EQ(cached, first);
  if (cached) sm::chain_release(cached);
  EXPECT_TRUE(messages(sm::kFwrapBundleRequest).empty());

  // What SA removal does to the chains it belonged to.
  fake_detach(first);
  sm::chain_release_half(first, 0);
  sm::chain_release_half(first, 1);
  EXPECT_EQ(choose(), nullptr);
  EXPECT_EQ(status, sm::kBundleQueued);
  const auto requests = messages(sm::kFwrapBundleRequest);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(kdev::get_u64(requests[0].body.data()), 66u);

  ASSERT_EQ(push_pair(12, 13), 1);
  {
    std::lock_guard lock(g_handed_mu);
    ASSERT_EQ(g_handed.size(), 1u);
    EXPECT_NE(g_handed[0].bundle, nullptr);
    EXPECT_NE(g_handed[0].bundle, first);
    g_handed.clear();
  }
  // The emptied chain left the list with that push: only the new one lives.
  EXPECT_EQ(sm::chain_live_count(filters().chains), 1u);
  sm::sa_chain* next = choose();
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, first);
  EXPECT_EQ(next->sas[0], &g_sas[2]);
  sm::chain_release(next);
  EXPECT_EQ(call(sm::sfilt_kill_by_handle_wrapper, u64(66)).rc, 1);
  for (const auto& sa : g_sas) EXPECT_EQ(sa.refs.load(), 1) << sa.id;
  sm::pcap_params_reset(sm::test::engine().params);
  sm::fcache_fini(filters().fcache);  // the caches live on the workers
  sm::pcap_wrap_fini(sm::test::engine().workers);
}

// An attach over an SA group already past its hard limit: the outbound entries stay out of the SAs' lists.
bool hard_attach(sm::sa_chain* c, bool* hard) {
  *hard = true;
  std::lock_guard lock(g_lists_mu);
  for (uint32_t i = c->n; i < 2 * c->n; ++i) g_sa_lists[c->sas[i]].push_back(c);
  return true;
}
const sm::ChainSaOps kHardOps = {fake_find,   fake_release, fake_ready, fake_flags, hard_attach,
                                 fake_detach, esp_size,     fake_kind,  fake_pmtu,  fake_walk};

// Such a bundle carries nothing: the packet held for it is dropped, and the flow skips it and asks for another.
TEST_F(Filters, ABundleOverAGroupPastItsHardLimitIsDead) {
  sm::chain_set_sa_ops(filters().chains, &kHardOps);
  Rec r;
  r.ref = 44;
  r.kind = sm::kFiltApply;
  ASSERT_TRUE(push(r));
  const sm::pkt_selector s{1, kUdp | 1000, 2, kUdp | 53};
  sm::filt_obj* f = find(s);
  ASSERT_NE(f, nullptr);
  int status = 0;
  EXPECT_EQ(sm::filt_get_bundle(nullptr, f, &s, &status, false, false, true, packet(1, 2, 17, 0, 0)), nullptr);
  EXPECT_EQ(status, sm::kBundleQueued);
  Bytes p = u64(44);
  const Bytes c = chain_record({10}, {11}, {any(kUdp)}, {any(kUdp)}, 0);
  p.insert(p.end(), c.begin(), c.end());
  EXPECT_EQ(call(sm::sfilt_push_bundle_wrapper, p).rc, 1);
  {
    std::lock_guard lock(g_handed_mu);
    ASSERT_EQ(g_handed.size(), 1u);
    EXPECT_EQ(g_handed[0].bundle, nullptr);
    EXPECT_EQ(g_handed[0].result, sm::kHeldDeadBundle);
  }
  EXPECT_EQ(sm::filt_get_bundle(nullptr, f, &s, &status, false, false, false, nullptr), nullptr);
  EXPECT_EQ(status, sm::kBundleDead);
  EXPECT_EQ(sm::filt_get_bundle(nullptr, f, &s, &status, false, false, true, packet(1, 2, 17, 0, 0)), nullptr);
  EXPECT_EQ(status, sm::kBundleQueued);
  EXPECT_EQ(messages(sm::kFwrapBundleRequest).size(), 2u);
  // The dead bundle holds its SAs until the filter's bundles go.
  EXPECT_EQ(g_sas[0].refs.load(), 2);
  sm::filt_release(f);
  EXPECT_EQ(call(sm::sfilt_kill_by_handle_wrapper, u64(44)).rc, 1);
  for (const auto& sa : g_sas) EXPECT_EQ(sa.refs.load(), 1) << sa.id;
}

// An APPLY(PASS) filter passes in the clear only without a bundle: a dead one keeps its packets from leaving
// unprotected.
TEST_F(Filters, AnApplyPassFilterWithADeadBundleDoesNotPassInTheClear) {
  sm::chain_set_sa_ops(filters().chains, &kHardOps);
  Rec r;
  r.ref = 45;
  r.kind = sm::kFiltApplyPass;
  ASSERT_TRUE(push(r));
  const sm::pkt_selector s{1, kUdp | 1000, 2, kUdp | 53};
  sm::filt_obj* f = find(s);
  ASSERT_NE(f, nullptr);
  int status = 0;
  EXPECT_EQ(sm::filt_get_bundle(nullptr, f, &s, &status, false, false, false, nullptr), nullptr);
  EXPECT_EQ(status, sm::kBundlePassClear);
  Bytes p = u64(45);
  const Bytes c = chain_record({10}, {11}, {any(kUdp)}, {any(kUdp)}, 0);
  p.insert(p.end(), c.begin(), c.end());
  EXPECT_EQ(call(sm::sfilt_push_bundle_wrapper, p).rc, 1);
  EXPECT_EQ(sm::filt_get_bundle(nullptr, f, &s, &status, false, false, false, nullptr), nullptr);
  EXPECT_EQ(status, sm::kBundleDead);
  EXPECT_TRUE(messages(sm::kFwrapBundleRequest).empty());
  sm::filt_release(f);
  EXPECT_EQ(call(sm::sfilt_kill_by_handle_wrapper, u64(45)).rc, 1);
  for (const auto& sa : g_sas) EXPECT_EQ(sa.refs.load(), 1) << sa.id;
}

}  // namespace

namespace {

// The workers look packets up and ask APPLY filters for their bundle; held packets stay with the filter.
std::mutex g_status_mu;
std::vector<int> g_statuses;
void apply_packet(sm::proc_ctx* ctx, sm::pkt_desc* d) {
  const sm::pkt_selector s = selector_of(d);
  uint32_t mode = 1;
  int result = 0;
  bool quoted = false;
  int status = 0;
  sm::filt_obj* f = sm::filt_lookup(filters(), ctx, d, &s, &mode, &result, &quoted);
  sm::sa_chain* b = f ? sm::filt_get_bundle(ctx, f, &s, &status, false, false, f->kind == sm::kFiltApply, d) : nullptr;
  if (b) sm::chain_release(b);
  if (f) sm::filt_release(f);
  {
    std::lock_guard lock(g_status_mu);
    g_statuses.push_back(status);
  }
  if (status != sm::kBundleQueued) sm::pkt_release(d);
}

TEST_F(Filters, WorkersHoldPacketsOfAnApplyFilterUntilItsBundle) {
  {
    std::lock_guard lock(g_status_mu);
    g_statuses.clear();
  }
  ASSERT_TRUE(sm::pcap_wrap_init_(sm::test::engine().workers, 1, 512));
  ASSERT_TRUE(sm::pcap_wrap_threads_init(sm::test::engine().workers, apply_packet, nullptr));
  Rec r;
  r.ref = 31;
  r.kind = sm::kFiltApply;
  ASSERT_TRUE(push(r));
  auto send = [](uint16_t sport) {
    return sm::pkt_queue_work(sm::test::engine().workers, packet(htonl(0x0A000001), htonl(0x0A000002), 17, sport, 53));
  };
  // 32 flows are held, the first one's second packet is already asked for, the 33rd flow is refused.
  ASSERT_TRUE(send(6000));
  ASSERT_TRUE(send(6000));
  for (uint16_t i = 1; i < 33; ++i) ASSERT_TRUE(send(uint16_t(6000 + i)));
  ASSERT_TRUE(vt_test::waitUntil([] {
    std::lock_guard lock(g_status_mu);
    return g_statuses.size() == 34;
  }));
  {
    std::lock_guard lock(g_status_mu);
    EXPECT_EQ(g_statuses[0], sm::kBundleQueued);
    EXPECT_EQ(g_statuses[1], sm::kBundleAlreadyRequested);
    EXPECT_EQ(std::count(g_statuses.begin(), g_statuses.end(), sm::kBundleQueued), 32);
    EXPECT_EQ(g_statuses.back(), sm::kBundleRefused);
  }
  EXPECT_EQ(messages(sm::kFwrapBundleRequest).size(), 32u);
  // The daemon answers with a drop bundle: every held packet comes back.
  Bytes p = u64(31);
  const Bytes c = chain_record({}, {}, {any(kUdp)}, {any(kUdp)}, 0);
  p.insert(p.end(), c.begin(), c.end());
  ASSERT_EQ(call(sm::sfilt_push_bundle_wrapper, p).rc, 1);
  {
    std::lock_guard lock(g_handed_mu);
    EXPECT_EQ(g_handed.size(), 32u);
    for (const auto& h : g_handed) EXPECT_EQ(h.result, 9);
  }
  sm::fcache_fini(filters().fcache);  // the caches live on the workers
  sm::pcap_wrap_fini(sm::test::engine().workers);
}

}  // namespace

namespace {

TEST_F(Filters, CacheLinesTrimAndRebuildWithTheParameters) {
  ASSERT_TRUE(sm::pcap_wrap_init_(sm::test::engine().workers, 1, 512));
  ASSERT_TRUE(sm::pcap_wrap_threads_init(sm::test::engine().workers, lookup_packet, nullptr));
  sm::pcap_params_reset(sm::test::engine().params);
  g_looked = 0;
  auto set = [](uint32_t lines, uint32_t size, uint32_t icmp) {
    return call(sm::pcap_zoziduv_set_wrapper, params_record(512, lines, size, icmp)).rc == 1;
  };
  ASSERT_TRUE(set(512, 8, 0));
  Rec r;
  r.ref = 5;
  ASSERT_TRUE(push(r));
  // Flows whose port words sum to the same value share one line.
  uint32_t sent = 0;
  auto flow = [&](uint16_t i) {
    ASSERT_TRUE(sm::pkt_queue_work(sm::test::engine().workers, packet(htonl(0x0A000001), htonl(0x0A000002), 17,
                                                                      uint16_t(1000 + i), uint16_t(3000 - i))));
    ++sent;
    ASSERT_TRUE(vt_test::waitUntil([&] { return g_looked.load() == sent; }));
  };
  auto stat = [](size_t at) {
    Result x = call(sm::filth_stats_get_wrapper, {}, 112);
    return x.reply.size() == 120 ? kdev::get_u64(x.reply.data() + at) : ~0ull;
  };
  enum : size_t { kGens = 16, kAllocated = 24, kInUse = 32, kFree = 40, kEvictions = 56, kFull = 64, kEmpty = 72 };
  enum : size_t { kHits = 80, kMisses = 104 };
  for (uint16_t i = 0; i < 10; ++i) flow(i);
  EXPECT_EQ(stat(kAllocated), 8u);
  EXPECT_EQ(stat(kInUse), 8u);
  EXPECT_EQ(stat(kEvictions), 2u);
  EXPECT_EQ(stat(kFull), 1u);
  EXPECT_EQ(stat(kEmpty), 511u);
  EXPECT_EQ(stat(kMisses), 10u);
  flow(9);
  EXPECT_EQ(stat(kHits), 1u);
  flow(0);  // evicted: missed and entered again, pushing out flow 2
  EXPECT_EQ(stat(kMisses), 11u);
  // The same lines with 4 entries each: the 4 newest (0, 9, 8, 7) stay.
  ASSERT_TRUE(set(512, 4, 0));
  EXPECT_EQ(stat(kInUse), 4u);
  EXPECT_EQ(stat(kFree), 4u);
  EXPECT_EQ(stat(kAllocated), 8u);
  for (uint16_t i : {0, 9, 8, 7}) flow(i);
  EXPECT_EQ(stat(kHits), 5u);
  flow(6);
  EXPECT_EQ(stat(kMisses), 12u);
  // FCACHE_ICMP alone changes: every cache is invalidated.
  const uint64_t gens = stat(kGens);
  ASSERT_TRUE(set(512, 4, 1));
  EXPECT_EQ(stat(kGens), gens + 1);
  flow(6);
  EXPECT_EQ(stat(kMisses), 13u);
  // Another number of lines: the cache is built again, empty.
  ASSERT_TRUE(set(1024, 4, 1));
  EXPECT_EQ(stat(kAllocated), 0u);
  EXPECT_EQ(stat(kEmpty), 1024u);
  sm::pcap_params_reset(sm::test::engine().params);
  sm::fcache_fini(filters().fcache);  // the caches live on the workers
  sm::pcap_wrap_fini(sm::test::engine().workers);
}

// A worker held in a call until the test lets it go: every later call on all workers waits for it.
struct Gate {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
};
void hold_second_worker(sm::proc_ctx* ctx, void* arg) {
  auto* g = static_cast<Gate*>(arg);
  if (ctx->index != 1) return;
  g->entered.store(true);
  (void)vt_test::waitUntil([g] { return g->open.load(); }, std::chrono::seconds(60), std::chrono::milliseconds(1));
}
struct FirstLookup {
  sm::pkt_selector sel;
  sm::filt_obj* found = nullptr;
};
void look_up_on_first(sm::proc_ctx* ctx, void* arg) {
  auto* a = static_cast<FirstLookup*>(arg);
  uint32_t mode = 1;
  int result = 0;
  bool quoted = false;
  a->found = sm::filt_lookup(filters(), ctx, nullptr, &a->sel, &mode, &result, &quoted);
}

// The first worker fills its new cache while the second still has to build its own; a filter removed then leaves
// that cache too.
TEST_F(Filters, AFilterRemovedWhileTheCachesAreBuiltLeavesThem) {
  sm::WorkerState& ws = sm::test::engine().workers;
  ASSERT_TRUE(sm::pcap_wrap_init_(ws, 2, 512));
  ASSERT_TRUE(sm::pcap_wrap_threads_init(ws, lookup_packet, nullptr));
  sm::pcap_params_reset(sm::test::engine().params);
  Rec r;
  r.ref = 5;
  ASSERT_TRUE(push(r));
  FirstLookup look{{0x0A000001, kUdp | 4000, 0x0A000002, kUdp | 53}};
  // Kept, so that a stale entry shows as a hit rather than as a freed filter.
  sm::filt_obj* kept = find(look.sel);
  ASSERT_NE(kept, nullptr);
  auto open_calls = [&ws] {
    std::lock_guard lock(ws.call_lock);
    return ws.open_calls;
  };
  Gate gate;
  std::thread held([&] { sm::wrk_call_all(ws, hold_second_worker, &gate); });
  EXPECT_TRUE(vt_test::waitUntil([&] { return gate.entered.load(); }));
  // The default parameters turn the cache on.
  std::thread configure([] { sm::fcache_configure(filters().fcache, sm::PcapParams{}); });
  EXPECT_TRUE(vt_test::waitUntil([&] { return open_calls() == 2; }));
  sm::wrk_call_first(ws, look_up_on_first, &look);
  EXPECT_EQ(look.found, kept);
  if (look.found) sm::filt_release(look.found);
  std::atomic<bool> killed{false};
  std::thread kill([&] {
    EXPECT_EQ(call(sm::sfilt_kill_by_handle_wrapper, u64(5)).rc, 1);
    killed.store(true);
  });
  // Its invalidation waits for the second worker like the build.
  EXPECT_TRUE(vt_test::waitUntil([&] { return killed.load() || open_calls() == 3; }));
  gate.open.store(true);
  held.join();
  configure.join();
  kill.join();
  sm::wrk_call_first(ws, look_up_on_first, &look);
  EXPECT_EQ(look.found, nullptr);
  if (look.found) sm::filt_release(look.found);
  sm::filt_release(kept);
  sm::pcap_params_reset(sm::test::engine().params);
  sm::fcache_fini(filters().fcache);  // the caches live on the workers
  sm::pcap_wrap_fini(ws);
}

}  // namespace

namespace {

// The live chains up to `limit` are built, one more is refused, and a discarded one makes room again.
void refuse_chains_beyond(uint32_t limit) {
  const Bytes empty = chain_record({}, {}, {}, {}, 0);
  std::vector<sm::sa_chain*> chains;
  chains.reserve(limit);
  for (uint32_t i = 0; i < limit; ++i) {
    sm::sa_chain* c = sm::chain_build(filters().chains, empty.data(), empty.data() + empty.size());
    ASSERT_NE(c, nullptr) << i;
    chains.push_back(c);
  }
  EXPECT_EQ(sm::chain_build(filters().chains, empty.data(), empty.data() + empty.size()), nullptr);
  EXPECT_EQ(sm::chain_live_count(filters().chains), limit);
  sm::chain_discard(chains.back());
  chains.pop_back();
  sm::sa_chain* again = sm::chain_build(filters().chains, empty.data(), empty.data() + empty.size());
  EXPECT_NE(again, nullptr);
  if (again) chains.push_back(again);
  for (sm::sa_chain* c : chains) sm::chain_discard(c);
  EXPECT_EQ(sm::chain_live_count(filters().chains), 0u);
}

// The engine's limits lowered for one case.
struct LoweredLimits {
  sm::LiveLimits saved = filters().limits;
  ~LoweredLimits() { filters().limits = saved; }
  sm::LiveLimits* operator->() { return &filters().limits; }
};

TEST(ChainLimit, TheChainBeyondTheLimitIsRefused) {
  LoweredLimits limits;
  limits->chains = 2000;
  refuse_chains_beyond(2000);
}

// Two million chains take a good part of a gigabyte under the sanitizers: the engine's own limit at full depth.
TEST(ChainLimit, The2000001stLiveChainIsRefused) {
  if (vt_test::cases(10) < 10) VT_SKIP_SHALLOW_RUN() << "the engine's own limit at full depth (VT_TEST_DEPTH=10)";
  refuse_chains_beyond(sm::kMaxChains);
}

}  // namespace

namespace {

// Random records against a model of the rules and of the two reference trees: pushes, activations and kills
// keep the driver's trees what the model says.
TEST_F(Filters, RandomPoliciesFollowAModelOfTheTrees) {
  std::mt19937 rng(5501);
  std::set<uint64_t> main_refs, tmp_refs, base_refs;  // base: lists 2 and 3, kept over activations
  std::set<uint64_t> main_only;                       // list 0 filters
  const uint32_t flag_bits[] = {0, 0x1, 0x2, 0x8, 0x10, 0x20, 0x40, 0x4000, 0x8000, 0x10000, 1u << 24};
  for (size_t n = 0; n < vt_test::cases(3000); ++n) {
    const uint32_t what = rng() % 10;
    if (what == 0) {
      ASSERT_EQ(call(sm::filt_activate_tmp_filters_wrapper, {}).rc, 1);
      main_only = tmp_refs;
      main_refs = tmp_refs;
      for (uint64_t r : base_refs) main_refs.insert(r);
      tmp_refs.clear();
      continue;
    }
    if (what == 1 && !main_refs.empty()) {
      auto it = main_refs.begin();
      std::advance(it, long(rng() % main_refs.size()));
      const uint64_t ref = *it;
      ASSERT_EQ(call(sm::sfilt_kill_by_handle_wrapper, u64(ref)).rc, 1);
      main_refs.erase(ref);
      main_only.erase(ref);
      base_refs.erase(ref);
      continue;
    }
    if (what == 2) {
      ASSERT_EQ(call(sm::filt_kill_tmp_filters_wrapper, {}).rc, 1);
      tmp_refs.clear();
      continue;
    }
    Rec r;
    r.list = uint8_t(rng() % 4);
    r.ref = rng() % 200;
    r.flags = flag_bits[rng() % std::size(flag_bits)] | (rng() % 2 ? 0x8 : 0);
    r.kind = uint8_t(rng() % 7);
    r.log = uint8_t(rng() % 5);
    r.local.resize(rng() % 3);
    r.remote.resize(rng() % 3);
    for (auto& x : r.local) x = any(kUdp);
    for (auto& x : r.remote) x = port(kTcp, rng() % 100);
    if (rng() % 3 == 0) r.procs = std::vector<std::string>{};
    const bool base = r.list == 2 || r.list == 3;
    bool ok = r.ref != 0 && !(r.flags & sm::kFfDaemonForbidden) && r.kind >= 1 && r.kind <= 5 && r.log <= 3 &&
              !r.local.empty() && !r.remote.empty() && (!(r.flags & 0x2) || r.procs) &&
              (!(r.flags & 0x20) || r.kind == 5) &&
              (!base || ((r.flags & 0x8) && (r.kind == 1 || r.kind == 2 || r.kind == 5) && !(r.flags & 0x2)));
    std::set<uint64_t>& tree = r.list == 1 ? tmp_refs : main_refs;
    if (ok && tree.count(r.ref)) ok = false;
    ASSERT_EQ(push(r), ok) << n;
    if (!ok) continue;
    tree.insert(r.ref);
    if (base) base_refs.insert(r.ref);
  }
  for (uint64_t ref = 0; ref < 200; ++ref) EXPECT_EQ(stat(ref), main_refs.count(ref) == 1) << ref;
}

}  // namespace

namespace {

TEST_F(Filters, AFilterWithAProcedureTableAnswersWithItsSelectors) {
  Rec r;
  r.ref = 61;
  r.flags = 0x2;
  r.procs = std::vector<std::string>{};  // a table with no entries
  // Too little room: the size needed comes back alone and nothing is inserted.
  Result small = call(sm::filt_push_static_filter_wrapper, r.bytes(), 40);
  ASSERT_EQ(small.rc, 1);
  ASSERT_EQ(small.reply.size(), 4u);
  EXPECT_EQ(kdev::get_u32(small.reply.data()), 20u + 16 * 4);
  EXPECT_FALSE(stat(61));
  Result full = call(sm::filt_push_static_filter_wrapper, r.bytes(), 512);
  ASSERT_EQ(full.rc, 1);
  ASSERT_EQ(full.reply.size(), 84u);
  EXPECT_EQ(kdev::get_u32(full.reply.data()), 84u);
  for (size_t block : {4u, 44u}) {
    EXPECT_EQ(kdev::get_u32(full.reply.data() + block), 2u);
    EXPECT_EQ(kdev::get_u32(full.reply.data() + block + 4), 1u);
    EXPECT_EQ(kdev::get_u32(full.reply.data() + block + 8 + 4), kUdp);
  }
  EXPECT_TRUE(stat(61));
  // Without the flag there is no reply.
  Rec plain;
  plain.ref = 62;
  Result none = call(sm::filt_push_static_filter_wrapper, plain.bytes(), 512);
  EXPECT_EQ(none.rc, 1);
  EXPECT_TRUE(none.reply.empty());
}

}  // namespace

namespace {

TEST_F(Filters, TheInboundCheckFindsTheChainThePacketPassed) {
  sm::chain_set_sa_ops(filters().chains, &kFakeOps);
  Rec r;
  r.ref = 95;
  r.kind = sm::kFiltApply;
  r.local = {any(kUdp), any(kTcp)};
  r.remote = {any(kUdp), any(kTcp)};
  ASSERT_TRUE(push(r));
  auto bundle = [](uint32_t out, uint32_t in, uint32_t proto) {
    Bytes p = u64(95);
    const Bytes c = chain_record({out}, {in}, {any(proto)}, {any(proto)}, 0);
    p.insert(p.end(), c.begin(), c.end());
    return call(sm::sfilt_push_bundle_wrapper, p).rc;
  };
  ASSERT_EQ(bundle(10, 11, kUdp), 1);
  ASSERT_EQ(bundle(12, 13, kTcp), 1);
  const sm::pkt_selector udp{1, kUdp | 1, 2, kUdp | 2}, tcp{1, kTcp | 1, 2, kTcp | 2};
  sm::filt_obj* f = find(udp);
  ASSERT_NE(f, nullptr);
  void* in_udp = &g_sas[1];
  void* in_tcp = &g_sas[3];
  struct Case {
    const char* what;
    std::vector<void*> passed;
    sm::pkt_selector inner;
    uint32_t mode;
    int want;  // 0 none, 1 the UDP chain, 2 the TCP chain
  };
  const Case cases[] = {
      {"UDP through its SA", {in_udp}, udp, 1, 1},
      {"TCP through its SA", {in_tcp}, tcp, 1, 2},
      {"UDP through the TCP chain's SA", {in_tcp}, udp, 1, 0},
      {"one SA too many", {in_tcp, in_udp}, udp, 1, 0},
      {"no SA and no chain without SAs", {}, udp, 1, 0},
      {"ports not known, a chain covering them all", {in_udp}, {1, kUdp, 2, kUdp}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sm::sa_chain* b = sm::filt_find_bundle_by_sas(f, c.passed.data(), uint32_t(c.passed.size()), &c.inner, c.mode);
    if (c.want == 0) {
      EXPECT_EQ(b, nullptr);
    } else {
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->sas[1], c.want == 1 ? in_udp : in_tcp);
    }
    if (b) sm::chain_release(b);
  }
  sm::filt_release(f);
  EXPECT_EQ(call(sm::sfilt_kill_by_handle_wrapper, u64(95)).rc, 1);
  std::lock_guard lock(g_lists_mu);
  for (const auto& [sa, list] : g_sa_lists) EXPECT_TRUE(list.empty());
}

}  // namespace

namespace {

// The filter each packet found, in order.
std::mutex g_found_mu;
std::vector<uint64_t> g_found_refs;
void note_packet(sm::proc_ctx* ctx, sm::pkt_desc* d) {
  const sm::pkt_selector s = selector_of(d);
  uint32_t mode = 1;
  int result = 0;
  bool quoted = false;
  sm::filt_obj* f = sm::filt_lookup(filters(), ctx, d, &s, &mode, &result, &quoted);
  {
    std::lock_guard lock(g_found_mu);
    g_found_refs.push_back(!f ? 0 : f->is_dynamic ? 1000 + f->handle : f->reference);
  }
  if (f) sm::filt_release(f);
  sm::pkt_release(d);
}

struct DynArg {
  sm::filt_obj* parent;
  sm::pkt_selector sel;
  sm::filt_obj* made;
};
void insert_on_worker(sm::proc_ctx* ctx, void* arg) {
  auto* a = static_cast<DynArg*>(arg);
  sm::filt_obj* d = sm::dfilt_alloc(filters(), sm::kFiltPass, sm::kFfNoLifetime, "flow");
  sm::filt_ref(a->parent);
  d->parent = a->parent;
  d->exact[0] = a->sel;
  a->made = sm::dfilt_insert(ctx, d, nullptr, 0, false, 1);
}

TEST_F(Filters, ADynamicFilterMadeOnAWorkerTakesOverItsCachedFlow) {
  {
    std::lock_guard lock(g_found_mu);
    g_found_refs.clear();
  }
  ASSERT_TRUE(sm::pcap_wrap_init_(sm::test::engine().workers, 1, 512));
  ASSERT_TRUE(sm::pcap_wrap_threads_init(sm::test::engine().workers, note_packet, nullptr));
  sm::pcap_params_reset(sm::test::engine().params);
  ASSERT_EQ(call(sm::pcap_zoziduv_set_wrapper, params_record(512, 512, 8)).rc, 1);
  Rec r;
  r.ref = 7;
  ASSERT_TRUE(push(r));
  auto send = [](size_t n) {
    ASSERT_TRUE(
        sm::pkt_queue_work(sm::test::engine().workers, packet(htonl(0x0A000001), htonl(0x0A000002), 17, 4000, 53)));
    ASSERT_TRUE(vt_test::waitUntil([n] {
      std::lock_guard lock(g_found_mu);
      return g_found_refs.size() == n;
    }));
  };
  send(1);
  send(2);  // from the cache
  sm::pkt_desc* probe = packet(htonl(0x0A000001), htonl(0x0A000002), 17, 4000, 53);
  DynArg a{find(selector_of(probe)), selector_of(probe), nullptr};
  sm::pkt_release(probe);
  ASSERT_NE(a.parent, nullptr);
  sm::wrk_call_first(sm::test::engine().workers, insert_on_worker, &a);
  ASSERT_NE(a.made, nullptr);
  send(3);
  {
    std::lock_guard lock(g_found_mu);
    EXPECT_EQ(g_found_refs, (std::vector<uint64_t>{7, 7, 1000 + a.made->handle}));
  }
  const Result x = call(sm::filth_stats_get_wrapper, {}, 112);
  ASSERT_EQ(x.reply.size(), 120u);
  EXPECT_EQ(kdev::get_u64(x.reply.data() + 80), 1u);  // one hit, before the dynamic filter came
  sm::filt_release(a.made);
  sm::filt_release(a.parent);
  sm::pcap_params_reset(sm::test::engine().params);
  sm::fcache_fini(filters().fcache);  // the caches live on the workers
  sm::pcap_wrap_fini(sm::test::engine().workers);
}

// What each worker's lookup of one selector finds.
struct LookupArg {
  sm::pkt_selector sel;
  std::mutex mu;
  std::map<uint32_t, sm::filt_obj*> found;
};
void look_up_on_worker(sm::proc_ctx* ctx, void* arg) {
  auto* a = static_cast<LookupArg*>(arg);
  uint32_t mode = 1;
  int result = 0;
  bool quoted = false;
  sm::filt_obj* f = sm::filt_lookup(filters(), ctx, nullptr, &a->sel, &mode, &result, &quoted);
  if (f) sm::filt_release(f);  // compared by address only
  std::lock_guard lock(a->mu);
  a->found[ctx->index] = f;
}

// Any worker takes any packet of a flow: one that cached the flow with the static filter must find the dynamic
// filter that another worker made for it.
TEST_F(Filters, ADynamicFilterMadeOnOneWorkerTakesOverTheFlowOnEveryWorker) {
  ASSERT_TRUE(sm::pcap_wrap_init_(sm::test::engine().workers, 3, 512));
  ASSERT_TRUE(sm::pcap_wrap_threads_init(sm::test::engine().workers, note_packet, nullptr));
  sm::pcap_params_reset(sm::test::engine().params);
  ASSERT_EQ(call(sm::pcap_zoziduv_set_wrapper, params_record(512, 512, 8)).rc, 1);
  Rec r;
  r.ref = 7;
  ASSERT_TRUE(push(r));
  sm::pkt_desc* probe = packet(htonl(0x0A000001), htonl(0x0A000002), 17, 4000, 53);
  LookupArg look;
  look.sel = selector_of(probe);
  sm::pkt_release(probe);
  DynArg a{find(look.sel), look.sel, nullptr};
  ASSERT_NE(a.parent, nullptr);
  sm::wrk_call_all(sm::test::engine().workers, look_up_on_worker, &look);
  sm::wrk_call_all(sm::test::engine().workers, look_up_on_worker, &look);  // each from its own cache now
  ASSERT_EQ(look.found.size(), 3u);
  for (const auto& [worker, f] : look.found) EXPECT_EQ(f, a.parent) << "worker " << worker;
  sm::wrk_call_first(sm::test::engine().workers, insert_on_worker, &a);
  ASSERT_NE(a.made, nullptr);
  look.found.clear();
  sm::wrk_call_all(sm::test::engine().workers, look_up_on_worker, &look);
  ASSERT_EQ(look.found.size(), 3u);
  for (const auto& [worker, f] : look.found) EXPECT_EQ(f, a.made) << "worker " << worker;
  const Result x = call(sm::filth_stats_get_wrapper, {}, 112);
  ASSERT_EQ(x.reply.size(), 120u);
  EXPECT_EQ(kdev::get_u64(x.reply.data() + 80), 3u);  // the second round's hits
  sm::filt_release(a.made);
  sm::filt_release(a.parent);
  sm::pcap_params_reset(sm::test::engine().params);
  sm::fcache_fini(filters().fcache);
  sm::pcap_wrap_fini(sm::test::engine().workers);
}

}  // namespace

namespace {

// At the limit of dynamic filters the one closest to its end (a second filter 500 lives much shorter than the
// others) makes room for the next, and is reported expired. The lifetimes leave the run hours: a slow run never
// sees one expire on its own.
class DynamicLimit : public Filters {
protected:
  void evict_at_the_limit(uint32_t limit);
};

void DynamicLimit::evict_at_the_limit(uint32_t limit) {
  ASSERT_EQ(sm::vpn_timers_table_init(filters().timers), 0);
  Rec r;
  r.ref = 3;
  ASSERT_TRUE(push(r));
  sm::filt_obj* parent = find({1, kUdp | 1, 2, kUdp | 2});
  ASSERT_NE(parent, nullptr);
  auto insert = [&](uint32_t i, uint32_t lifetime) {
    sm::filt_obj* d = sm::dfilt_alloc(filters(), sm::kFiltPass, 0, nullptr);
    sm::filt_ref(parent);
    d->parent = parent;
    d->exact[0] = {i, kUdp | 1, 2, kUdp | 2};
    return sm::dfilt_insert(nullptr, d, nullptr, lifetime, false, 0);
  };
  uint64_t soonest = 0;
  for (uint32_t i = 0; i < limit; ++i) {
    sm::filt_obj* d = insert(i, i == 500 ? 14400 : sm::kMaxDynamicLifetime);
    ASSERT_NE(d, nullptr) << i;
    if (i == 500) soonest = d->handle;
  }
  EXPECT_EQ(sm::filt_dynamic_linked_count(filters()), limit);
  EXPECT_TRUE(messages(sm::kFwrapDynExpired).empty());
  ASSERT_NE(insert(limit, sm::kMaxDynamicLifetime), nullptr);
  EXPECT_EQ(sm::filt_dynamic_linked_count(filters()), limit);
  const auto expired = messages(sm::kFwrapDynExpired);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(kdev::get_u64(expired[0].body.data()), soonest);
  sm::filt_release(parent);
  sm::filt_full_flush(filters());
  sm::vpn_timers_table_fini(filters().timers);
}

TEST_F(DynamicLimit, AtALoweredLimitTheFilterClosestToItsEndMakesRoom) {
  LoweredLimits limits;
  limits->dynamic_filters = 2000;
  limits->dynamic_records = 2000 + 256;
  evict_at_the_limit(2000);
}

// A million dynamic filters take over a gigabyte under the sanitizers: the engine's own limit at full depth.
TEST_F(DynamicLimit, AtTheEnginesOwnLimitTheFilterClosestToItsEndMakesRoom) {
  if (vt_test::cases(10) < 10) VT_SKIP_SHALLOW_RUN() << "the engine's own limit at full depth (VT_TEST_DEPTH=10)";
  evict_at_the_limit(sm::kMaxDynamicFilters);
}

}  // namespace

namespace {

// A received ICMP error of `length` bytes (at most 64) from the peer quoting a UDP packet this host sent from
// port 53 to port 12345; the quoted header is `quoted_hl` bytes long.
sm::pkt_desc* icmp_error(uint32_t length, uint32_t quoted_hl = 20, uint8_t type = 3) {
  const uint32_t host = htonl(0x0A000001), peer = htonl(0x0A000002);
  sm::pkt_seg* seg = nullptr;
  uint8_t* ip = sm::pkt_alloc(&seg, 0, 0, length, 0);
  if (!ip) return nullptr;
  uint8_t full[28 + 60 + 8] = {};
  full[0] = 0x45;
  full[3] = uint8_t(length);
  full[9] = 1;
  std::memcpy(full + 12, &peer, 4);
  std::memcpy(full + 16, &host, 4);
  full[20] = type;
  full[21] = 3;
  uint8_t* q = full + 28;
  q[0] = uint8_t(0x40 | (quoted_hl / 4));
  q[3] = uint8_t(quoted_hl + 8);
  q[9] = 17;
  std::memcpy(q + 12, &host, 4);
  std::memcpy(q + 16, &peer, 4);
  uint8_t* udp = q + (quoted_hl < 20 ? 20 : quoted_hl);
  udp[0] = 0;
  udp[1] = 53;
  udp[2] = 0x30;
  udp[3] = 0x39;
  std::memcpy(ip, full, length);
  return sm::pkt_desc_alloc(seg, sm::kPktReceived);
}

}  // namespace

TEST_F(Filters, AQuotedSelectorReadsAsManyIcmpBytesAsTheModeCarries) {
  Rec dns;
  dns.ref = 1;
  dns.local = {port(kUdp, 53)};
  ASSERT_TRUE(push(dns));
  const sm::pkt_selector own{0x0A000001, kIcmp | 3u << 16 | 3u << 8, 0x0A000002, kIcmp | 3u << 16 | 3u << 8};
  struct Case {
    const char* what;
    uint32_t length, quoted_hl, mode;
    int result;         // 0 with a match through the quoted packet
    uint32_t mode_out;  // the bytes still missing with result 2
    bool match;
  };
  const Case cases[] = {
      {"whole packet, mode 1", 56, 20, 1, 0, 1, true},
      {"six bytes short, mode 1", 50, 20, 1, 2, 6, false},
      {"quoted options, mode 1", 56, 24, 1, 2, 4, false},
      {"quoted options complete, mode 1", 60, 24, 1, 0, 1, true},
      {"36 ICMP bytes in the mode", 56, 20, 36, 0, 36, true},
      {"more in the mode than the segment holds", 50, 20, 60, 2, 6, false},
      {"30 ICMP bytes in the mode", 56, 20, 30, 2, 6, false},
      {"2 ICMP bytes in the mode", 56, 20, 2, 2, 34, false},
      {"quoted options, 36 bytes in the mode", 60, 24, 36, 2, 4, false},
      {"quoted options, 40 bytes in the mode", 60, 24, 40, 0, 40, true},
      {"a broken quoted header stops ICMP handling", 56, 16, 1, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sm::pkt_desc* d = icmp_error(c.length, c.quoted_hl);
    ASSERT_NE(d, nullptr);
    uint32_t mode = c.mode;
    int result = -1;
    bool quoted = false;
    sm::pkt_selector inner{};
    sm::filt_obj* f = sm::filt_lookup(filters(), nullptr, d, &own, &mode, &result, &quoted, &inner);
    EXPECT_EQ(f != nullptr, c.match);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(mode, c.mode_out);
    if (f) {
      EXPECT_TRUE(quoted);
      EXPECT_EQ(inner.local_port, kUdp | 53);
      EXPECT_EQ(inner.remote_port, kUdp | 12345);
      sm::filt_release(f);
    }
    sm::pkt_release(d);
  }
}

TEST_F(Filters, RandomIcmpErrorsNeverReadPastThePacket) {
  Rec dns;
  dns.ref = 1;
  dns.local = {port(kUdp, 53)};
  ASSERT_TRUE(push(dns));
  std::mt19937 rng(55);
  for (size_t i = 0; i < vt_test::cases(20000); ++i) {
    const uint32_t length = 28 + rng() % 37;
    sm::pkt_desc* d = icmp_error(length, 4 * (rng() % 16), uint8_t(rng() % 14));
    ASSERT_NE(d, nullptr);
    // Noise in the quoted part.
    uint8_t* ip = d->first->ip();
    for (uint32_t k = 28; k < length; ++k)
      if (rng() % 4 == 0) ip[k] = uint8_t(rng());
    const uint32_t type = ip[20];
    const sm::pkt_selector own{0x0A000001, kIcmp | type << 16, 0x0A000002, kIcmp | type << 16};
    uint32_t mode = rng() % 3 == 0 ? 1 : rng() % 70;
    int result = -1;
    bool quoted = false;
    if (sm::filt_obj* f = sm::filt_lookup(filters(), nullptr, d, &own, &mode, &result, &quoted)) sm::filt_release(f);
    EXPECT_TRUE(result == 0 || result == 2);
    sm::pkt_release(d);
  }
}

TEST_F(Filters, BundleRequestsAreLoggedWhenSentQueuedAndSentLater) {
  struct Case {
    uint8_t log;
    bool logged;
  };
  for (const Case c : {Case{2, true}, Case{1, false}}) {
    SCOPED_TRACE(int(c.log));
    {
      std::lock_guard lock(g_msgs_mu);
      g_msgs.clear();
    }
    Rec r;
    r.ref = 90;
    r.kind = sm::kFiltApply;
    r.log = c.log;
    r.flags = sm::kFfQueueWhilePending;
    r.name = "apply-logged";
    ASSERT_TRUE(push(r));
    const sm::pkt_selector a{1, kUdp | 1000, 2, kUdp | 53}, b{1, kUdp | 1001, 2, kUdp | 53};
    sm::filt_obj* f = find(a);
    ASSERT_NE(f, nullptr);
    int status = 0;
    sm::pkt_desc* pa = packet(1, 2, 17, 1000, 53);
    sm::pkt_desc* pb = packet(1, 2, 17, 1001, 53);
    uint8_t summary[2][20];
    const uint32_t summary_len[2] = {sm::pkt_summary(pa->first, summary[0]), sm::pkt_summary(pb->first, summary[1])};
    EXPECT_EQ(sm::filt_get_bundle(nullptr, f, &a, &status, false, false, true, pa), nullptr);
    EXPECT_EQ(status, sm::kBundleQueued);
    EXPECT_EQ(sm::filt_get_bundle(nullptr, f, &b, &status, false, false, true, pb), nullptr);
    EXPECT_EQ(status, sm::kBundleQueued);
    // Only the first request goes out while it is pending.
    EXPECT_EQ(messages(sm::kFwrapBundleRequest).size(), 1u);
    // A drop bundle for port 1000 only: the request for 1001 follows.
    Bytes push_a = u64(90);
    const Bytes drop = chain_record({}, {}, {port(kUdp, 1000)}, {any(kUdp)}, 1);
    push_a.insert(push_a.end(), drop.begin(), drop.end());
    EXPECT_EQ(call(sm::sfilt_push_bundle_wrapper, push_a).rc, 1);
    const auto requests = messages(sm::kFwrapBundleRequest);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(kdev::get_u32(requests[1].body.data() + 12), kUdp | 1001);

    const auto events = messages(sm::kTapOutLog | sm::kOutLogFiltAction);
    if (!c.logged) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 3u);
      const uint8_t codes[] = {sm::kLogRequestSent, sm::kLogRequestQueued, sm::kLogRequestSentLater};
      // The sent request and the later one carry the packet of their selector; the queued one its own.
      const int packet_of[] = {0, 1, 1};
      for (size_t i = 0; i < events.size(); ++i) {
        sm::LogArgs want;
        want.filter = 90;
        want.ff = uint16_t(sm::kFfQueueWhilePending);
        want.b1 = codes[i];
        want.fn = r.name;
        const int k = packet_of[i];
        EXPECT_EQ(events[i].body,
                  sm::log_encode(sm::kDispOutLog[sm::kOutLogFiltAction], want, summary[k], summary_len[k]))
            << i;
      }
    }
    sm::filt_release(f);
    EXPECT_EQ(call(sm::sfilt_kill_by_handle_wrapper, u64(90)).rc, 1);
    std::lock_guard lock(g_handed_mu);
    g_handed.clear();
  }
}

TEST_F(Filters, ChainEntriesAreReadSafelyWhileAHalfIsReleased) {
  sm::chain_set_sa_ops(filters().chains, &kFakeOps);
  const Bytes twice = chain_record({10, 12}, {11, 13}, {any(kUdp)}, {any(kUdp)}, 0);
  for (size_t round = 0; round < vt_test::cases(200); ++round) {
    sm::sa_chain* c = sm::chain_build(filters().chains, twice.data(), twice.data() + twice.size());
    ASSERT_NE(c, nullptr);
    std::atomic<bool> go{false}, done{false};
    std::atomic<uint32_t> usable{0}, unusable{0};
    std::thread reader([&] {
      while (!go.load()) std::this_thread::yield();
      while (!done.load()) {
        (sm::chain_usable(c) ? usable : unusable).fetch_add(1);
        EXPECT_EQ(sm::chain_path_mtu(c, 1500), 1500u);
        sm::chain_mtu_forget(c);
        EXPECT_LE(sm::chain_mtu_info(c, 20, 1500) >> 16 & 0xFFFF, 1500u);
        EXPECT_LE(sm::chain_fit(c, 0, c->n, 20, 1500), 1500u);
      }
      // Once both halves are gone the chain reads as empty entries: not usable.
      EXPECT_FALSE(sm::chain_usable(c));
    });
    go.store(true);
    sm::chain_release_half(c, round % 2);
    sm::chain_release_half(c, 1 - round % 2);
    done.store(true);
    reader.join();
    sm::chain_release(c);
    for (const auto& sa : g_sas) EXPECT_EQ(sa.refs.load(), 1) << sa.id;
  }
  EXPECT_EQ(sm::chain_live_count(filters().chains), 0u);
}

TEST_F(Filters, ADynamicFiltersBundleRequestNamesItsStaticRoot) {
  Rec parent_rec;
  parent_rec.ref = 41;
  parent_rec.kind = sm::kFiltApply;
  parent_rec.name = "root";
  ASSERT_TRUE(push(parent_rec));
  const sm::pkt_selector s{1, kUdp | 5, 2, kUdp | 6};
  sm::filt_obj* parent = find(s);
  ASSERT_NE(parent, nullptr);
  sm::filt_obj* d = sm::dfilt_alloc(filters(), sm::kFiltApply, sm::kFfNoLifetime, "dyn");
  sm::filt_ref(parent);
  d->parent = parent;
  d->exact[0] = s;
  d->log = 2;
  sm::filt_obj* f = sm::dfilt_insert(nullptr, d, nullptr, 0, false, 1);
  ASSERT_NE(f, nullptr);
  int status = 0;
  sm::pkt_desc* p = packet(1, 2, 17, 5, 6);
  uint8_t summary[20];
  const uint32_t summary_len = sm::pkt_summary(p->first, summary);
  EXPECT_EQ(sm::filt_get_bundle(nullptr, f, &s, &status, false, false, true, p), nullptr);
  EXPECT_EQ(status, sm::kBundleQueued);
  // Handle, the static root's reference, the request value (no procedure knows a covering bundle), selector.
  const auto requests = messages(sm::kFwrapDynBundleRequest);
  ASSERT_EQ(requests.size(), 1u);
  const Bytes& b = requests[0].body;
  ASSERT_EQ(b.size(), 36u);
  EXPECT_EQ(kdev::get_u64(b.data()), f->handle);
  EXPECT_EQ(kdev::get_u64(b.data() + 8), 41u);
  EXPECT_EQ(kdev::get_u32(b.data() + 16), 0u);
  EXPECT_EQ(kdev::get_u32(b.data() + 20), s.local_addr);
  EXPECT_EQ(kdev::get_u32(b.data() + 32), s.remote_port);
  // Its event carries the dynamic handle and the static root's name.
  const auto events = messages(sm::kTapOutLog | sm::kOutLogFiltAction);
  ASSERT_EQ(events.size(), 1u);
  sm::LogArgs want;
  want.filter = f->handle;
  want.ff = uint16_t(f->flags);
  want.b1 = sm::kLogRequestSent;
  want.fn = "root";
  EXPECT_EQ(events[0].body, sm::log_encode(sm::kDispOutLog[sm::kOutLogFiltAction], want, summary, summary_len));
  sm::filt_release(f);
  sm::filt_release(parent);
}

namespace {

// Two engines in one process, each with the same filter reference, dynamic handle and addresses but its own
// verdict: lookups, counters, cache lines, messages to the daemon and protected ranges stay with their engine.
TEST(FilterEngines, EachEngineKeepsItsOwnFiltersCachesAndProtection) {
  std::unique_ptr<sm::DriverState> engines[2] = {std::make_unique<sm::DriverState>(),
                                                 std::make_unique<sm::DriverState>()};
  const uint8_t kinds[2] = {sm::kFiltPass, sm::kFiltDrop};
  std::vector<Msg> seen[2];
  auto watch = [](uint32_t method, const uint8_t* p, uint32_t n, void* arg) {
    static_cast<std::vector<Msg>*>(arg)->push_back({method, Bytes(p, p + n)});
  };
  for (auto& e : engines) ASSERT_TRUE(sm::pcap_wrap_init_(e->workers, 1, 512));
  const sm::pkt_selector s{0x0A000001, kUdp | 1000, 0x0A000002, kUdp | 2000};
  auto lookup = [&s](sm::FilterState& fs) {
    uint32_t mode = 1;
    int result = 0;
    bool quoted = false;
    return sm::filt_lookup(fs, sm::wrk_context(*fs.workers, 0), nullptr, &s, &mode, &result, &quoted);
  };
  for (int i = 0; i < 2; ++i) {
    sm::FilterState& fs = engines[i]->filter;
    ASSERT_TRUE(sm::filt_db_init(fs));
    ASSERT_EQ(sm::vpn_timers_table_init(fs.timers), 0);
    sm::fwrap_set_tap(fs, watch, &seen[i]);
    sm::pcap_params_reset(engines[i]->params);
    ASSERT_EQ(call(sm::pcap_zoziduv_set_wrapper, params_record(512, 512, 8), 0, fs).rc, 1);
    Rec r;
    r.ref = 7;
    r.kind = kinds[i];
    ASSERT_TRUE(push(r, fs));
  }
  // The second engine's drop filter is handed to its port; the pass filter of the first protects nothing.
  EXPECT_TRUE(engines[0]->protect.published.empty());
  EXPECT_EQ(engines[1]->protect.published.size(), 1u);
  // The same packet on each engine's worker: each engine's own filter, counted and cached by that engine alone.
  for (int n : {0, 1, 2}) {
    for (int i = 0; i < 2; ++i) {
      if (n == 2 && i == 1) continue;
      sm::filt_obj* f = lookup(engines[i]->filter);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->kind, kinds[i]);
      EXPECT_EQ(f->db, &engines[i]->filter);
      sm::filt_release(f);
    }
  }
  const uint64_t matched[2] = {3, 2};
  for (int i = 0; i < 2; ++i) {
    sm::FilterState& fs = engines[i]->filter;
    const Result st = call(sm::sfilt_stat_get_wrapper, u64(7), 72, fs);
    ASSERT_EQ(st.reply.size(), 80u);
    EXPECT_EQ(kdev::get_u64(st.reply.data() + 8 * sm::kFiltCounterOut), matched[i]) << i;
    const Result cache = call(sm::filth_stats_get_wrapper, {}, 112, fs);
    ASSERT_EQ(cache.reply.size(), 120u);
    EXPECT_EQ(kdev::get_u64(cache.reply.data() + 80), matched[i] - 1) << i;  // hits
    EXPECT_EQ(kdev::get_u64(cache.reply.data() + 104), 1u) << i;             // outbound misses
  }
  // A dynamic filter under each: both get handle 1, each on its own engine's wheel.
  for (int i = 0; i < 2; ++i) {
    sm::FilterState& fs = engines[i]->filter;
    sm::filt_obj* parent = lookup(fs);
    ASSERT_NE(parent, nullptr);
    sm::filt_obj* d = sm::dfilt_alloc(fs, kinds[i], 0, "dyn");
    d->parent = parent;  // the lookup's reference
    d->exact[0] = s;
    ASSERT_EQ(sm::dfilt_insert(sm::wrk_context(*fs.workers, 0), d, nullptr, 60 * (i + 1), false, 0), d);
    EXPECT_EQ(d->handle, 1u);
  }
  for (int i = 0; i < 2; ++i) {
    sm::filt_obj* d = sm::dfilt_find(engines[i]->filter, 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, kinds[i]);
    EXPECT_GT(sm::filt_remaining(d), 60u * i);
    EXPECT_LE(sm::filt_remaining(d), 60u * (i + 1));
    sm::filt_release(d);
  }
  // The second engine's daemon removes its filter: only its own messages and port change, the first keeps matching.
  ASSERT_EQ(call(sm::sfilt_kill_by_handle_wrapper, u64(7), 0, engines[1]->filter).rc, 1);
  EXPECT_EQ(lookup(engines[1]->filter), nullptr);
  EXPECT_TRUE(engines[1]->protect.published.empty());
  sm::filt_obj* still = lookup(engines[0]->filter);
  ASSERT_NE(still, nullptr);
  EXPECT_EQ(still->kind, sm::kFiltPass);
  EXPECT_EQ(sm::filt_dynamic_linked_count(engines[0]->filter), 1u);
  EXPECT_EQ(sm::filt_dynamic_linked_count(engines[1]->filter), 0u);
  auto count = [](const std::vector<Msg>& v, uint32_t method) {
    return std::count_if(v.begin(), v.end(), [method](const Msg& m) { return m.method == method; });
  };
  EXPECT_TRUE(seen[0].empty());
  EXPECT_EQ(count(seen[1], sm::kFwrapDynExpired), 1);
  // Ranges a dead host left are held by the engine that read its record, not by the other.
  std::filesystem::create_directories(std::filesystem::path(sm::protect_record_path()).parent_path());
  kapi::KProtectedRange held;
  held.local_lo = held.local_hi = 0x0A000001;
  std::ofstream(sm::protect_record_path(), std::ios::trunc) << sm::protect_record_text({held});
  ASSERT_EQ(sm::protect_hold_recorded(engines[0]->protect), 1u);
  sm::protect_record_remove(engines[0]->core.log);
  const Bytes ping = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 8, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(sm::protect_holds(engines[0]->protect, ping.data(), uint32_t(ping.size()), false));
  EXPECT_FALSE(sm::protect_holds(engines[1]->protect, ping.data(), uint32_t(ping.size()), false));
  // The other engine's policy coming into force leaves them held.
  for (int n = 0; n < 2; ++n) ASSERT_EQ(call(sm::filt_activate_tmp_filters_wrapper, {}, 0, engines[1]->filter).rc, 1);
  EXPECT_TRUE(sm::protect_holds(engines[0]->protect, ping.data(), uint32_t(ping.size()), false));
  sm::filt_release(still);
  for (int i = 0; i < 2; ++i) {
    sm::FilterState& fs = engines[i]->filter;
    sm::filt_full_flush(fs);
    sm::fcache_fini(fs.fcache);  // the caches live on the workers
    sm::vpn_timers_table_fini(fs.timers);
    EXPECT_EQ(sm::filt_static_count(fs), 0u);
    EXPECT_EQ(sm::filt_dynamic_record_count(fs), 0u);
    // Each daemon hears of its own filter 7 once.
    EXPECT_EQ(count(seen[i], sm::kFwrapDestroyed), 1) << i;
  }
  for (auto& e : engines) sm::pcap_wrap_fini(e->workers);
}

}  // namespace
