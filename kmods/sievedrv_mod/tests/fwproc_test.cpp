// Firewall procedures: loading a filter's procedure items, the catalogue call, chain order and verdict folding,
// and the dynamic filters made from requests, with a probe procedure class of the test's own.
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>
#include <wire/bytes.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/pkt.h"
#include "core/pkt_life.h"
#include "filter/filt_db.h"
#include "filter/timer_wheel.h"
#include "fwproc/fwproc.h"
#include "tests/engine.h"
#include "tests/fwproc_probe.h"

namespace sm = sievedrv_mod;

namespace {

using sm::test::g_lifetimes;
using sm::test::g_mu;
using sm::test::g_order;
using sm::test::kTestList;
using sm::test::Probe;

using Bytes = std::vector<uint8_t>;

sm::FilterState& filters() { return sm::test::engine().filter; }

constexpr uint32_t kUdp = 17u << 24;
constexpr uint32_t kP168 = kapi::make_tag('p', '1', '6', '8');

// --- the engine's filter database ---

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A static filter record (list 0 unless told) over every UDP pair, with procedure items.
Bytes filter_record(uint64_t ref, uint8_t kind, uint8_t log, const std::vector<std::string>& procs, uint8_t list = 0,
                    uint32_t flags = 0) {
  Bytes b;
  b.push_back(list);
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(ref >> (8 * i)));
  put32(b, flags);
  b.push_back(kind);
  b.push_back(log);
  put32(b, 2);
  put32(b, 1);
  for (int side = 0; side < 2; ++side) {
    put32(b, 0);
    put32(b, kUdp);
    put32(b, 0xFFFFFFFF);
    put32(b, kUdp | 0xFFFFFF);
  }
  const std::string name = "rule" + std::to_string(ref);
  put32(b, uint32_t(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(1);
  Bytes t;
  for (const auto& p : procs) {
    t.insert(t.end(), p.begin(), p.end());
    t.push_back(0);
  }
  t.push_back(0);
  put32(b, uint32_t(t.size()));
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

int call(sm::WrapHandler h, void* ctx, const Bytes& payload, uint32_t capacity, Bytes* reply = nullptr) {
  Bytes buf(12 + std::max<size_t>(payload.size(), capacity));
  kdev::put_u32(buf.data() + 4, uint32_t(payload.size()));
  kdev::put_u32(buf.data() + 8, capacity);
  std::copy(payload.begin(), payload.end(), buf.begin() + 12);
  const int rc = h(ctx, nullptr, buf.data(), 0, buf.size());
  if (rc && reply) {
    const uint32_t n = kdev::get_u32(buf.data());
    reply->assign(buf.begin() + 4, buf.begin() + 4 + std::min<size_t>(n, buf.size() - 4));
  }
  return rc;
}

bool push(uint64_t ref, uint8_t kind, uint8_t log, const std::vector<std::string>& procs) {
  return call(sm::filt_push_static_filter_wrapper, &filters(), filter_record(ref, kind, log, procs), 512) == 1;
}

struct Msg {
  uint32_t method;
  Bytes body;
};
std::vector<Msg> g_msgs;

void tap(uint32_t method, const uint8_t* p, uint32_t n, void*) {
  std::lock_guard lock(g_mu);
  g_msgs.push_back({method, Bytes(p, p + n)});
}

size_t count(uint32_t method) {
  std::lock_guard lock(g_mu);
  return size_t(std::count_if(g_msgs.begin(), g_msgs.end(), [&](const Msg& m) { return m.method == method; }));
}

bool has_text(const Bytes& body, const std::string& text) {
  return std::search(body.begin(), body.end(), text.begin(), text.end()) != body.end();
}

// A UDP packet from 10.0.0.1:1000 to 10.0.0.2:53 (outgoing) or the answer (incoming).
sm::pkt_desc* udp_packet(bool incoming) {
  sm::pkt_seg* seg = nullptr;
  uint8_t* ip = sm::pkt_alloc(&seg, 0, 0, 28, 0);
  if (!ip) return nullptr;
  std::memset(ip, 0, 28);
  ip[0] = 0x45;
  ip[3] = 28;
  ip[8] = 64;
  ip[9] = 17;
  const uint8_t a[4] = {10, 0, 0, 1}, b[4] = {10, 0, 0, 2};
  std::memcpy(ip + 12, incoming ? b : a, 4);
  std::memcpy(ip + 16, incoming ? a : b, 4);
  wire::store_be16(ip + 20, incoming ? 53 : 1000);
  wire::store_be16(ip + 22, incoming ? 1000 : 53);
  return sm::pkt_desc_alloc(seg, incoming ? sm::kPktReceived : 0);
}

// The host-oriented selector of both directions: local 10.0.0.1:1000, remote 10.0.0.2:53.
constexpr sm::pkt_selector kSel = {0x0A000001, kUdp | 1000, 0x0A000002, kUdp | 53};

sm::filt_obj* static_filter(uint64_t ref) {
  std::shared_lock lock(filters().db_lock);
  auto it = filters().main_tree.find(ref);
  if (it == filters().main_tree.end()) return nullptr;
  sm::filt_ref(it->second);
  return it->second;
}

std::vector<sm::filt_obj*> dynamic_filters() {
  std::vector<sm::filt_obj*> out;
  std::shared_lock lock(filters().db_lock);
  for (sm::filt_obj* f = filters().dyn.head; f; f = f->next) {
    sm::filt_ref(f);
    out.push_back(f);
  }
  return out;
}

void release_all(std::vector<sm::filt_obj*>& v) {
  for (sm::filt_obj* f : v) sm::filt_release(f);
  v.clear();
}

struct RunResult {
  uint32_t verdict;
  std::string order;
  std::string decider;
};

// Runs the filter's chain on a packet; `fail_allocs` pool allocations of the run fail.
RunResult run(sm::filt_obj* f, bool incoming, int fail_allocs = 0) {
  {
    std::lock_guard lock(g_mu);
    g_order.clear();
  }
  sm::pkt_desc* d = udp_packet(incoming);
  if (fail_allocs) kapi::pool_fail_after(0, fail_allocs);
  sm::pkt_selector sel = kSel;
  const char* decider = nullptr;
  RunResult r;
  r.verdict = sm::fwproc_run_for_filter(nullptr, f, d, &sel, false, nullptr, nullptr, &decider);
  if (fail_allocs) kapi::pool_fail_after(0, 0);
  r.decider = decider ? decider : "";
  sm::pkt_release(d);
  std::lock_guard lock(g_mu);
  r.order = g_order;
  return r;
}

class Fwproc : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_EQ(sm::vpn_timers_table_init(filters().timers), 0); }
  static void TearDownTestSuite() { sm::vpn_timers_table_fini(filters().timers); }
  void SetUp() override {
    ASSERT_TRUE(sm::filt_db_init(filters()));
    sm::FilterState& fs = filters();
    fs.proc_list_count = 0;
    ASSERT_TRUE(sm::fwproc_register_list(fs, &sm::fwproc_legacy_list()));
    ASSERT_TRUE(sm::fwproc_register_list(fs, &sm::fwproc_main_list()));
    ASSERT_TRUE(sm::fwproc_register_list(fs, &kTestList));
    fs.proc_loader = sm::fwproc_load;
    {
      std::lock_guard lock(g_mu);
      g_msgs.clear();
      g_lifetimes.clear();
    }
    sm::fwrap_set_tap(fs, tap, nullptr);
    base_blocks_ = kapi::pool_tag_blocks(kP168);
  }
  void TearDown() override {
    sm::filt_full_flush(filters());
    sm::fwrap_set_tap(filters(), nullptr, nullptr);
    filters().limits = sm::LiveLimits{};
    EXPECT_EQ(sm::filt_static_count(filters()), 0u);
    EXPECT_EQ(sm::filt_dynamic_record_count(filters()), 0u);
    EXPECT_EQ(kapi::pool_tag_blocks(kP168), base_blocks_);
  }
  int64_t base_blocks_ = 0;
};

// Classes that note their start and stop; the one named "fails" cannot start.
std::string g_starts;
int start_a() { return g_starts += "+a", 1; }
int start_b() { return g_starts += "+b", 1; }
int start_fails() { return g_starts += "+x", 0; }
void stop_a() { g_starts += "-a"; }
void stop_b() { g_starts += "-b"; }
constexpr sm::fwproc_class kA = {"a", "", sm::test::probe_create, start_a, stop_a, nullptr};
constexpr sm::fwproc_class kB = {"b", "", sm::test::probe_create, start_b, stop_b, nullptr};
constexpr sm::fwproc_class kNoInit = {"n", "", sm::test::probe_create, nullptr, nullptr, nullptr};
constexpr sm::fwproc_class kFails = {"fails", "", sm::test::probe_create, start_fails, nullptr, nullptr};
const sm::fwproc_class* const kMainOk[] = {&kA, &kNoInit, &kB};
const sm::fwproc_class* const kLegacyOk[] = {&kB, &kA};
const sm::fwproc_class* const kLegacyFails[] = {&kA, &kFails, &kB};
constexpr sm::fwproc_list kMainList = {"m", 3, kMainOk};
constexpr sm::fwproc_list kLegacyList = {"l", 2, kLegacyOk};
constexpr sm::fwproc_list kLegacyBad = {"l", 3, kLegacyFails};

// Module start and stop, each start on a channel state of its own (a channel keeps what it registered, for the
// process's life).
TEST_F(Fwproc, ModuleStartsClassesInOrderAndUnwindsAFailure) {
  sm::FilterState& fs = filters();
  static sm::WrapState ws, other, third;
  const uint32_t interfaces = sm::wrap_interface_count(ws);
  g_starts.clear();
  fs.proc_list_count = 0;
  fs.proc_loader = nullptr;
  ASSERT_TRUE(sm::fwproc_start(ws, fs, kMainList, kLegacyList));
  EXPECT_EQ(g_starts, "+a+b+b+a");
  EXPECT_EQ(sm::wrap_interface_count(ws), interfaces + 1);
  ASSERT_EQ(fs.proc_list_count, 2u);
  EXPECT_EQ(fs.proc_lists[0], &kMainList);
  EXPECT_EQ(fs.proc_lists[1], &kLegacyList);
  EXPECT_EQ(fs.proc_loader, &sm::fwproc_load);
  g_starts.clear();
  sm::fwproc_stop(kMainList, kLegacyList);
  EXPECT_EQ(g_starts, "-a-b-b-a");
  // A legacy class that cannot start: legacy's started classes stop, then all of main's; nothing is registered.
  g_starts.clear();
  fs.proc_list_count = 0;
  fs.proc_loader = nullptr;
  EXPECT_FALSE(sm::fwproc_start(other, fs, kMainList, kLegacyBad));
  EXPECT_EQ(g_starts, "+a+b+a+x-a-b-a");
  EXPECT_EQ(fs.proc_list_count, 0u);
  EXPECT_EQ(fs.proc_loader, nullptr);
  // The built-in module starts with its two lists, main heading the chain.
  EXPECT_TRUE(sm::fwproc_module_init(third, fs));
  EXPECT_EQ(fs.proc_lists[0], &sm::fwproc_main_list());
  EXPECT_EQ(fs.proc_lists[1], &sm::fwproc_legacy_list());
  sm::fwproc_module_fini(fs);
}

TEST_F(Fwproc, ProceduresLoadInItemOrderAndAFailureRefusesTheFilter) {
  sm::drv_log_level_set(sm::test::engine().core.log, 3);
  ASSERT_TRUE(push(1, sm::kFiltPass, 0, {"probe<tag=A>", "probe<tag=B lead=1>"}));
  sm::filt_obj* f = static_filter(1);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->proc_count, 2u);
  EXPECT_EQ(static_cast<Probe*>(static_cast<void*>(f->procs[0]->instance()))->tag, 'A');
  // The leader's entry flag lands in filter flag bit 12.
  EXPECT_EQ(f->flags & 0x3FC0, 0x40u << 6);
  sm::filt_release(f);

  // A class that rewrites the incoming selector gives the filter a reverse selector.
  ASSERT_TRUE(push(5, sm::kFiltPass, 0, {"probe<tag=A narrow=1>"}));
  f = static_filter(5);
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->flags & sm::kFfReverseSel, 0u);
  EXPECT_EQ(f->selector.ranges[1].hi_port, kUdp | 0xFFFFFF);
  EXPECT_EQ(f->reverse.ranges[1].lo_port, kUdp | 53);
  EXPECT_EQ(f->reverse.ranges[1].hi_port, kUdp | 53);
  sm::filt_release(f);
  // No pool memory for the instance: the class's own message, no filter.
  kapi::pool_fail_after(2, 1);
  EXPECT_FALSE(push(6, sm::kFiltPass, 0, {"probe<tag=A>"}));
  kapi::pool_fail_after(0, 0);
  {
    std::lock_guard lock(g_mu);
    const std::string text = std::string("rule6\0probe\0", 12) +
                             "failed to allocate firewall procedure static argument of " +
                             std::to_string(sizeof(Probe)) + " bytes" + '\0';
    EXPECT_TRUE(std::any_of(g_msgs.begin(), g_msgs.end(), [&](const Msg& m) {
      return m.method == (sm::kTapFwLog | sm::kFwLogLoadMsg) && std::string(m.body.begin(), m.body.end()) == text;
    }));
    g_msgs.clear();
  }

  // An unknown name, an entry name and refused options: no filter, one report each.
  EXPECT_FALSE(push(2, sm::kFiltPass, 0, {"probe<tag=A>", "nothing<>"}));
  EXPECT_FALSE(push(3, sm::kFiltPass, 0, {"basic_napt:track_tcp<>"}));
  EXPECT_FALSE(push(4, sm::kFiltPass, 0, {"probe<bad=1>"}));
  EXPECT_EQ(static_filter(2), nullptr);
  EXPECT_EQ(count(sm::kTapFwLog | sm::kFwLogNotFound), 2u);
  EXPECT_EQ(count(sm::kTapFwLog | sm::kFwLogLoadFailed), 1u);
  std::lock_guard lock(g_mu);
  std::vector<Bytes> bodies;
  for (const auto& m : g_msgs)
    if (m.method == (sm::kTapFwLog | sm::kFwLogLoadMsg) || m.method == (sm::kTapFwLog | sm::kFwLogNotFound))
      bodies.push_back(m.body);
  ASSERT_EQ(bodies.size(), 3u);
  const std::string not_found("rule2\0nothing\0", 14);
  EXPECT_EQ(std::string(bodies[0].begin(), bodies[0].end()), not_found);
  const std::string load_msg("rule4\0probe\0bad params (no such thing): bad=1\0", 46);
  EXPECT_EQ(std::string(bodies[2].begin(), bodies[2].end()), load_msg);
}

// The main classes' entries carry the flags the dispatcher reads from the filter to prepare the packet before the
// chain runs (whole datagrams, checksums), and the leader's bit.
TEST_F(Fwproc, EntryFlagsOfTheMainClasses) {
  const struct {
    const char* name;
    const char* options;
    const char* entry;
    uint32_t flags;
  } cases[] = {
      {"basic_nat", "base_ip=10.1.0.0 icmp_unreach_set_outer_src=0", "basic_nat", 0xF4},
      {"basic_nat", "base_ip=10.1.0.0 icmp_unreach_set_outer_src=1", "basic_nat_icmp_unreach_set_outer_src", 0xF4},
      {"basic_natr", "translated_ip=192.0.2.5 translated_port=8080 icmp_unreach_set_outer_src=0", "basic_natr", 0xD4},
      {"basic_natr", "translated_ip=192.0.2.5 translated_port=8080", "basic_natr_icmp_unreach_set_outer_src", 0xD4},
      {"basic_natr", "translated_port=8080", "basic_natr_port_only_icmp_unreach_set_outer_src", 0xD0},
      {"basic_napt", "translated_ip=203.0.113.1", "basic_napt", 0xDC},
      {"tos_modify", "dscp_out=46", "tos_modify", 0x84},
      {"loopback", "port=8080", "loopback", 0xB5},
      {"tcph_action", "", "tcph_action", 0x31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.options);
    // A published server for basic_natr, a local network for the others.
    const uint32_t web = (6u << 24) | 80;
    sm::RangeSelector out, in;
    out.local_count = 1;
    if (std::string(c.name) == "basic_natr")
      out.ranges = {{0xC6336401, web, 0xC6336401, web}, {0, 0, 0xFFFFFFFF, 0xFFFFFFFF}};
    else
      out.ranges = {{0xC0A80000, 0, 0xC0A800FF, 0xFFFFFFFF}, {0, 0, 0xFFFFFFFF, 0xFFFFFFFF}};
    in = out;
    sm::fwproc_block* b = sm::fwproc_load(filters(), "f", 1, c.name, c.options, &out, &in);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->instance()->entry->name, c.entry);
    EXPECT_EQ(b->instance()->entry->flags, c.flags);
    sm::fwproc_block_release(b);
  }
}

TEST_F(Fwproc, LoaderReportsNothingAtKernelLogLevelZero) {
  sm::drv_log_level_set(sm::test::engine().core.log, 0);
  EXPECT_FALSE(push(2, sm::kFiltPass, 0, {"nothing<>"}));
  EXPECT_FALSE(push(4, sm::kFiltPass, 0, {"probe<bad=1>"}));
  EXPECT_EQ(count(sm::kTapFwLog | sm::kFwLogNotFound), 0u);
  EXPECT_EQ(count(sm::kTapFwLog | sm::kFwLogLoadFailed), 0u);
  // The class's own message goes whatever the level.
  EXPECT_EQ(count(sm::kTapFwLog | sm::kFwLogLoadMsg), 1u);
  sm::drv_log_level_set(sm::test::engine().core.log, 3);
}

TEST_F(Fwproc, CatalogueListsNamesAndHelpCutToTheReplyCapacity) {
  struct Case {
    uint32_t list, entry, capacity;
    bool ok;
    std::string text;
  };
  const std::string help = "a test procedure\nsecond help line";
  const Case cases[] = {
      {0, 0, 64, true, "test"},
      {1, 0, 64, true, "main"},
      {2, 0, 64, true, "legacy"},
      {3, 0, 64, false, ""},
      {0, 1, 64, true, "probe\n" + help},
      {0, 2, 64, true, "a_class_with_a_long_name\nhelp"},
      {0, 3, 64, false, ""},
      // Room for C + 8 = 16 bytes: the name, "\n" and 9 characters of help.
      {0, 1, 8, true, "probe\n" + help.substr(0, 9)},
      // a + 2 = 26 is not below 24: the name alone, cut to 23 characters.
      {0, 2, 16, true, "a_class_with_a_long_nam"},
      // Room for the name and its NUL but not for the newline: the name whole, and nothing past its end.
      {0, 2, 18, true, "a_class_with_a_long_name"},
      {2, 0, 0, true, "legacy"},
      {0, 2, 0, true, "a_class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.list) + "/" + std::to_string(c.entry) + "/" + std::to_string(c.capacity));
    Bytes req, reply;
    put32(req, c.list);
    put32(req, c.entry);
    const int rc = call(sm::list_fw_procs_wrapper, &filters(), req, c.capacity, &reply);
    ASSERT_EQ(rc, c.ok ? 1 : 0);
    if (!c.ok) continue;
    ASSERT_EQ(reply.size(), c.text.size() + 1);
    EXPECT_EQ(std::string(reply.begin(), reply.end() - 1), c.text);
    EXPECT_EQ(reply.back(), 0);
  }
  Bytes shortreq;
  put32(shortreq, 0);
  EXPECT_EQ(call(sm::list_fw_procs_wrapper, &filters(), shortreq, 64), 0);
}

TEST_F(Fwproc, ChainsRunInPacketOrderWithTheLeaderFirst) {
  ASSERT_TRUE(push(1, sm::kFiltPass, 0, {"probe<tag=A>", "probe<tag=B>", "probe<tag=C>"}));
  ASSERT_TRUE(push(2, sm::kFiltPass, 0, {"probe<tag=A>", "probe<tag=B lead=1>", "probe<tag=C lead=1>"}));
  ASSERT_TRUE(push(3, sm::kFiltPass, 0, {"probe<tag=A lead=1>"}));
  struct Case {
    uint64_t filter;
    bool incoming;
    const char* order;
  } const cases[] = {
      {1, false, "ABC"}, {1, true, "CBA"}, {2, false, "BAC"}, {2, true, "BCA"}, {3, true, "A"},
  };
  for (const Case& c : cases) {
    sm::filt_obj* f = static_filter(c.filter);
    ASSERT_NE(f, nullptr);
    const RunResult r = run(f, c.incoming);
    EXPECT_EQ(r.order, c.order) << c.filter << (c.incoming ? " in" : " out");
    EXPECT_EQ(r.verdict, sm::FWPROC_STOP);
    sm::filt_release(f);
  }
}

TEST_F(Fwproc, VerdictsFoldIntoTheChainsAnswer) {
  struct Case {
    const char* what;
    uint8_t kind;
    std::vector<std::string> procs;
    uint32_t verdict;
    const char* order;
    const char* decider;
  };
  const Case cases[] = {
      {"NEXT_DROP then the end",
       sm::kFiltPass,
       {"probe<tag=A v=60000000>", "probe<tag=B>"},
       sm::FWPROC_DROP,
       "AB",
       "probe"},
      {"NEXT_DROP then NEXT_PASS",
       sm::kFiltPass,
       {"probe<tag=A v=60000000>", "probe<tag=B v=40000000>"},
       sm::FWPROC_STOP,
       "AB",
       "probe"},
      {"NEXT_PASS on a drop filter", sm::kFiltDrop, {"probe<tag=A v=40000000>"}, sm::FWPROC_PASS, "A", "probe"},
      {"SKIP on the next-to-last",
       sm::kFiltPass,
       {"probe<tag=A>", "probe<tag=B v=1>", "probe<tag=C v=7fffffff>"},
       sm::FWPROC_STOP,
       "AB",
       ""},
      {"NEXT 1 skips one",
       sm::kFiltPass,
       {"probe<tag=A v=1>", "probe<tag=B v=7fffffff>", "probe<tag=C>"},
       sm::FWPROC_STOP,
       "AC",
       ""},
      {"NEXT_DROP with a skip",
       sm::kFiltPass,
       {"probe<tag=A v=60000001>", "probe<tag=B>", "probe<tag=C>"},
       sm::FWPROC_DROP,
       "AC",
       "probe"},
      {"STOP ends the chain",
       sm::kFiltPass,
       {"probe<tag=A v=1fffffff>", "probe<tag=B v=7fffffff>"},
       sm::FWPROC_STOP,
       "A",
       ""},
      {"PASS", sm::kFiltDrop, {"probe<tag=A v=5fffffff>", "probe<tag=B>"}, sm::FWPROC_PASS, "A", "probe"},
      {"DROP", sm::kFiltPass, {"probe<tag=A>", "probe<tag=B v=7fffffff>"}, sm::FWPROC_DROP, "AB", "probe"},
      {"DONE", sm::kFiltPass, {"probe<tag=A v=3fffffff>", "probe<tag=B>"}, sm::FWPROC_DONE, "A", "probe"},
      {"bit 31 is an error",
       sm::kFiltPass,
       {"probe<tag=A>", "probe<tag=B v=80000001>", "probe<tag=C>"},
       sm::FWPROC_ERROR,
       "AB",
       "probe"},
      {"the leader's skip is not carried",
       sm::kFiltPass,
       {"probe<tag=A>", "probe<tag=B v=60000005 lead=1>", "probe<tag=C>"},
       sm::FWPROC_DROP,
       "BAC",
       "probe:lead"},
  };
  uint64_t ref = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(push(++ref, c.kind, 0, c.procs));
    sm::filt_obj* f = static_filter(ref);
    const RunResult r = run(f, false);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.order, c.order);
    EXPECT_EQ(r.decider, c.decider);
    sm::filt_release(f);
  }
}

TEST_F(Fwproc, TwoRequestsOfOneSlotMakeOneFilterWithBothReplacements) {
  ASSERT_TRUE(push(1, sm::kFiltPass, 0, {"probe<tag=A slot=0>", "probe<tag=B slot=0>", "probe<tag=C>"}));
  sm::filt_obj* f = static_filter(1);
  EXPECT_EQ(run(f, false).order, "ABC");
  auto dyn = dynamic_filters();
  ASSERT_EQ(dyn.size(), 1u);
  sm::filt_obj* d = dyn[0];
  EXPECT_EQ(d->parent, f);
  ASSERT_EQ(d->proc_count, 3u);
  EXPECT_NE(d->procs[0], f->procs[0]);
  EXPECT_NE(d->procs[1], f->procs[1]);
  EXPECT_EQ(d->procs[2], f->procs[2]);
  EXPECT_EQ(f->procs[2]->refs.load(), 2u);
  EXPECT_EQ(std::memcmp(&d->exact[0], &kSel, sizeof(kSel)), 0);
  EXPECT_EQ(d->flags & (sm::kFfRangeSel | sm::kFfReverseSel | sm::kFfNoLifetime), 0u);
  // Inside the parent's selector.
  EXPECT_NE(d->flags & sm::kFfProcedures, 0u);
  // The dynamic filter runs its own copies beside the static procedure, and asks for nothing more.
  EXPECT_EQ(run(d, true).order, "Cba");
  release_all(dyn);
  sm::filt_release(f);
}

TEST_F(Fwproc, LaterSlotsHangUnderTheSlotZeroFilter) {
  // Slot 1 under this run's slot-0 filter; slot 2 attached to the static filter; a remote range on slot 3.
  ASSERT_TRUE(push(1, sm::kFiltPass, 3,
                   {"probe<tag=A slot=0>", "probe<tag=B slot=1>", "probe<tag=C slot=2 attach=1 wide=1>",
                    "probe<tag=D slot=3 wide=1>"}));
  sm::filt_obj* f = static_filter(1);
  EXPECT_EQ(run(f, false).verdict, sm::FWPROC_STOP);
  auto dyn = dynamic_filters();
  ASSERT_EQ(dyn.size(), 4u);
  sm::filt_obj* slot0 = nullptr;
  for (sm::filt_obj* d : dyn)
    if (d->procs[0] != f->procs[0]) slot0 = d;
  ASSERT_NE(slot0, nullptr);
  EXPECT_EQ(slot0->parent, f);
  for (sm::filt_obj* d : dyn) {
    if (d->procs[1] != f->procs[1]) {
      EXPECT_EQ(d->parent, slot0);
      // Its parent's array with its own replacement.
      EXPECT_EQ(d->procs[0], slot0->procs[0]);
    }
    if (d->procs[2] != f->procs[2]) {
      EXPECT_EQ(d->parent, f);
    }
    if (d->procs[3] != f->procs[3]) {
      EXPECT_EQ(d->parent, slot0);
      EXPECT_EQ(d->flags & (sm::kFfRangeSel | sm::kFfReverseSel), sm::kFfRangeSel | sm::kFfReverseSel);
      ASSERT_EQ(d->selector.ranges.size(), 2u);
      EXPECT_EQ(d->selector.ranges[1].hi_port, kUdp | 0xFFFF);
    }
  }
  // Log level 3: every new filter is told, the widened ones as asymmetric.
  EXPECT_EQ(count(sm::kTapOutLog | 29), 2u);
  EXPECT_EQ(count(sm::kTapOutLog | 30), 2u);
  release_all(dyn);
  sm::filt_release(f);
}

TEST_F(Fwproc, DuplicatesAndDyingParentsAreReported) {
  ASSERT_TRUE(push(1, sm::kFiltPass, 1, {"probe<tag=A slot=0>"}));
  sm::filt_obj* f = static_filter(1);
  EXPECT_EQ(run(f, false).verdict, sm::FWPROC_STOP);
  // The same connection again through the static filter: the filter present stays, the new one goes.
  EXPECT_EQ(run(f, true).verdict, sm::FWPROC_STOP);
  EXPECT_EQ(sm::filt_dynamic_linked_count(filters()), 1u);
  EXPECT_EQ(sm::filt_dynamic_record_count(filters()), 1u);
  EXPECT_EQ(count(sm::kTapInLog | 43), 1u);
  // Log level 1 does not tell of new filters.
  EXPECT_EQ(count(sm::kTapOutLog | 29), 0u);
  {
    std::lock_guard lock(g_mu);
    const Msg& m =
        *std::find_if(g_msgs.begin(), g_msgs.end(), [](const Msg& x) { return x.method == (sm::kTapInLog | 43); });
    EXPECT_TRUE(has_text(m.body, std::string("rule1\0probe", 12)));
  }
  // The static filter goes while a packet holds it: its requests find a dying parent and the packet is dropped.
  sm::sfilt_kill_by_handle(filters(), 1);
  EXPECT_EQ(run(f, false).verdict, sm::FWPROC_ERROR);
  EXPECT_EQ(count(sm::kTapOutLog | 38), 1u);
  sm::filt_release(f);
}

// A base-list filter outlives a policy activation; the dynamic filters made under it do not, and the next equal
// connection makes a new one (it found the freed one in the base filter's tree).
TEST_F(Fwproc, ABaseFiltersDynamicFiltersGoWithAnActivation) {
  ASSERT_EQ(call(sm::filt_push_static_filter_wrapper, &filters(),
                 filter_record(7, sm::kFiltPass, 1, {"probe<tag=A slot=0>"}, 2, sm::kFfNoLifetime), 512),
            1);
  sm::filt_obj* f = static_filter(7);
  ASSERT_NE(f, nullptr);
  run(f, false);
  auto dyn = dynamic_filters();
  ASSERT_EQ(dyn.size(), 1u);
  const uint64_t handle = dyn[0]->handle;
  release_all(dyn);
  ASSERT_EQ(call(sm::filt_activate_tmp_filters_wrapper, &filters(), {}, 0), 1);
  EXPECT_TRUE(f->children.empty());
  sm::dfilt_kill_by_handle(filters(), handle);
  run(f, false);
  EXPECT_EQ(sm::filt_dynamic_linked_count(filters()), 1u);
  EXPECT_EQ(count(sm::kTapInLog | 43), 0u);
  dyn = dynamic_filters();
  release_all(dyn);
  sm::filt_release(f);
}

TEST_F(Fwproc, AFilterTheEngineCannotMakeDropsThePacket) {
  ASSERT_TRUE(push(1, sm::kFiltPass, 1, {"probe<tag=A slot=0>", "probe<tag=B slot=1>"}));
  sm::filt_obj* f = static_filter(1);
  filters().limits.dynamic_records = 0;
  EXPECT_EQ(run(f, false).verdict, sm::FWPROC_ERROR);
  EXPECT_EQ(count(sm::kTapOutLog | 31), 1u);
  EXPECT_EQ(sm::filt_dynamic_record_count(filters()), 0u);
  // Out of pool memory for a dynamic argument: the procedure fails the packet.
  filters().limits = sm::LiveLimits{};
  EXPECT_EQ(run(f, false, 1).verdict, sm::FWPROC_ERROR);
  EXPECT_EQ(sm::filt_dynamic_record_count(filters()), 0u);
  sm::filt_release(f);
}

TEST_F(Fwproc, LifetimesOfRequestsAndDynamicFiltersExpireAndFreeEverything) {
  const int64_t before = kapi::pool_tag_blocks(kP168);
  ASSERT_TRUE(push(1, sm::kFiltPass, 0, {"probe<tag=A slot=0 life=100000>"}));
  sm::filt_obj* f = static_filter(1);
  run(f, false);
  auto dyn = dynamic_filters();
  ASSERT_EQ(dyn.size(), 1u);
  sm::filt_obj* d = dyn[0];
  const uint64_t handle = d->handle;
  // The request takes the value as it is; the dynamic filter is held to 8 hours.
  run(d, false);
  {
    std::lock_guard lock(g_mu);
    ASSERT_EQ(g_lifetimes.size(), 2u);
    EXPECT_EQ(g_lifetimes[0], 100000u);
    EXPECT_GE(g_lifetimes[1], 28799u);
    EXPECT_LE(g_lifetimes[1], 28800u);
  }
  EXPECT_GE(sm::filt_remaining(d), 28799u);
  // A shorter lifetime moves the expiry closer.
  sm::dfilt_set_expiry(d, sm::uptime_seconds() + 10);
  EXPECT_LE(sm::filt_remaining(d), 10u);
  release_all(dyn);
  kapi::tick_advance(12ull * 10000000ull);
  ASSERT_TRUE(vt_test::waitUntil([] { return sm::filt_dynamic_linked_count(filters()) == 0; }));
  // The daemon lets the expired filter's handle go.
  sm::dfilt_kill_by_handle(filters(), handle);
  EXPECT_EQ(sm::filt_dynamic_record_count(filters()), 0u);
  sm::sfilt_kill_by_handle(filters(), 1);
  sm::filt_release(f);
  EXPECT_EQ(kapi::pool_tag_blocks(kP168), before);
  EXPECT_EQ(kapi::pool_tag_blocks(kP168), 0);
}

}  // namespace
