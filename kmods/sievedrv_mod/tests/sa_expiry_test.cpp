// SA chains over the SA database (the run rules, hard-expired groups, the chain MTU figures) and the database's
// reactions to time and traffic: soft and hard expiry with the retry timer, rekey grants, dead-peer detection,
// endpoint updates, traffic queries, unknown SPIs, path MTUs from ICMP and the selector check. The clock is the
// host's tick, moved forward by the test.
#include <gtest/gtest.h>

#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <vt_test/depth.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/drv.h"
#include "core/pkt.h"
#include "filter/chain.h"
#include "plugin/zpm.h"
#include "sadb/expiry.h"
#include "sadb/sadb.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;
namespace kl = kernel_link;
using Bytes = std::vector<uint8_t>;

namespace {

struct Call {
  int ok = 0;
  Bytes reply;
};
Call call(uint32_t index, const Bytes& payload, uint32_t capacity = 0) {
  Bytes buf(std::max<size_t>(12 + payload.size(), 12 + size_t(capacity)));
  kdev::put_u32(buf.data() + 4, uint32_t(payload.size()));
  kdev::put_u32(buf.data() + 8, capacity);
  if (!payload.empty()) std::memcpy(buf.data() + 12, payload.data(), payload.size());
  Call c;
  c.ok = sm::viz_sa_method(&sm::test::engine().sadb, nullptr, buf.data(), index, buf.size());
  if (c.ok) {
    const uint32_t len = kdev::get_u32(buf.data());
    c.reply.assign(buf.begin() + 4, buf.begin() + 4 + len);
  }
  return c;
}

Bytes null_handle() {
  Bytes req(sm::kZpOpenMinRecord, 0);
  const uint32_t type = sm::kAlgNull;
  std::memcpy(req.data(), &type, 4);
  uint32_t flags = 0;
  uint64_t ctx = 0;
  EXPECT_EQ(sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &ctx), 1);
  Bytes blob(8);
  std::memcpy(blob.data(), &ctx, 8);
  return blob;
}

constexpr uint32_t kPeer = 0x0200A8C0;   // 192.168.0.2, network order
constexpr uint32_t kLocal = 0x0100A8C0;  // 192.168.0.1
constexpr uint16_t kNatPort = 0x9411;    // 4500, network order

// Inbound selectors (host order) laid out as the daemon's add record writes them (lpsadb_fill_add_record in
// daemon/sadb/src/sadb_params.cpp, whose test pins it): the local side first, to 10.1.0.0/16, then the peer's, from
// the peer itself; any protocol.
kl::Range16 range(uint32_t addr_lo, uint32_t port_lo, uint32_t addr_hi, uint32_t port_hi) {
  kl::Range16 r{};
  kdev::put_u32(r.data(), addr_lo);
  kdev::put_u32(r.data() + 4, port_lo);
  kdev::put_u32(r.data() + 8, addr_hi);
  kdev::put_u32(r.data() + 12, port_hi);
  return r;
}
const kl::SelectorBlock kSelectors = {
    1, {range(0x0A010000, 0, 0x0A01FFFF, 0xFFFFFFFF), range(0xC0A80002, 0, 0xC0A80002, 0xFFFFFFFF)}};

// An ESP SA (NULL cipher, block 16, IV 16) with the given extra flags.
kl::lpsadb_sa_params esp(bool inbound, uint32_t sa_id, uint32_t spi, uint64_t saref, uint32_t flags,
                         uint16_t peer_port = 0, uint32_t dpd_idle = 0) {
  kl::lpsadb_sa_params p;
  p.protocol = 50;
  p.flags = sm::sa_flags_to_record((inbound ? 0 : 1) | 0x10000000 | flags);  // `flags` with the engine's kind
  p.sa_index = sa_id;
  p.spi = spi;
  p.name = "child";
  p.ike_sa_ref = saref;
  p.peer_address = kPeer;
  p.local_address = kLocal;
  p.peer_port = peer_port;
  p.dpd_idle = dpd_idle;
  p.replay_window = inbound ? 64 : 0;
  p.selectors = inbound ? &kSelectors : nullptr;
  p.transform[0] = 16;
  p.transform[1] = 16;
  p.blob1 = null_handle();
  return p;
}

bool add(const kl::lpsadb_sa_params& p) { return call(0, *kl::kcall_sa_add_record(p), 4).ok != 0; }

// Adds an outbound and an inbound SA (ids base, base + 1) for one chain position.
void add_pair(uint32_t base, uint64_t saref, uint32_t flags, uint16_t peer_port = 0, uint32_t dpd_idle = 0) {
  ASSERT_TRUE(add(esp(false, base, 0x01000000 + base, saref, flags, peer_port, dpd_idle)));
  ASSERT_TRUE(add(esp(true, base + 1, 0x01000000 + base + 1, saref, flags, peer_port, dpd_idle)));
}

Bytes chain_record(const std::vector<uint32_t>& out_ids, const std::vector<uint32_t>& in_ids, uint32_t flags = 0) {
  Bytes b(4);
  kdev::put_u32(b.data(), uint32_t(out_ids.size()));
  auto put = [&b](uint32_t v) {
    b.resize(b.size() + 4);
    kdev::put_u32(b.data() + b.size() - 4, v);
  };
  for (uint32_t id : out_ids) put(id);
  for (uint32_t id : in_ids) put(id);
  put(2);
  put(1);
  for (uint32_t v : {0x0A010000u, 0u, 0x0A01FFFFu, 0xFFFFFFFFu, 0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu}) put(v);
  put(flags);
  return b;
}

sm::sa_chain* build(const std::vector<uint32_t>& out_ids, const std::vector<uint32_t>& in_ids) {
  const Bytes r = chain_record(out_ids, in_ids);
  return sm::chain_build(sm::test::engine().filter.chains, r.data(), r.data() + r.size());
}

// Takes a chain down as the filter database does.
void drop(sm::sa_chain* c) {
  sm::chain_sa_ops(sm::test::engine().filter.chains)->detach(c);
  sm::chain_release_half(c, 0);
  sm::chain_release_half(c, 1);
  sm::chain_release(c);
}

uint32_t refs_of(uint32_t id) {
  sm::viz_sa* sa = sm::sadb_find_by_id(sm::test::engine().sadb, id);
  if (!sa) return 0;
  const uint32_t r = sa->refs.load() - 1;
  sm::sadb_release(sa);
  return r;
}

// The SA's entry, held for the test's use (the database keeps it while it is installed).
sm::viz_sa* sa_of(uint32_t id) {
  sm::viz_sa* sa = sm::sadb_find_by_id(sm::test::engine().sadb, id);
  if (sa) sm::sadb_release(sa);
  return sa;
}

size_t chain_uses(uint32_t id) {
  sm::viz_sa* sa = sa_of(id);
  std::shared_lock lock(sa->chain_mu);
  return sa->chains.size();
}

struct Posted {
  uint32_t method;
  Bytes payload;
  uint32_t second;
};
std::mutex g_posted_mu;
std::vector<Posted> g_posted;
void observe(uint32_t method, const uint8_t* p, size_t n, void*) {
  std::lock_guard lock(g_posted_mu);
  g_posted.push_back({method, Bytes(p, p + n), sm::uptime_seconds()});
}
std::vector<Posted> posted(uint32_t method) {
  std::lock_guard lock(g_posted_mu);
  std::vector<Posted> out;
  for (const Posted& p : g_posted)
    if (p.method == method) out.push_back(p);
  return out;
}

void advance(uint32_t seconds) { kapi::tick_advance(uint64_t(seconds) * 10000000ull); }

class SaExpiry : public ::testing::Test {
protected:
  void SetUp() override {
    sm::sadb_init(sm::test::engine().sadb);
    {
      std::lock_guard lock(g_posted_mu);
      g_posted.clear();
    }
    sm::sadb_set_post_observer(sm::test::engine().sadb, observe, nullptr);
  }
  void TearDown() override {
    for (sm::sa_chain* c : chains_) drop(c);
    sm::sadb_set_post_observer(sm::test::engine().sadb, nullptr, nullptr);
    sm::sadb_clear(sm::test::engine().sadb);
    EXPECT_EQ(sm::sadb_count(sm::test::engine().sadb), 0u);
    EXPECT_EQ(sm::chain_live_count(sm::test::engine().filter.chains), 0u);
    EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
  }
  // Builds and attaches; the chain is dropped at the end of the test.
  sm::sa_chain* attach(const std::vector<uint32_t>& out_ids, const std::vector<uint32_t>& in_ids, bool* hard = nullptr,
                       bool expect_ok = true) {
    sm::sa_chain* c = build(out_ids, in_ids);
    EXPECT_NE(c, nullptr);
    if (!c) return nullptr;
    bool h = false;
    const bool ok = sm::chain_sa_ops(sm::test::engine().filter.chains)->attach(c, &h);
    EXPECT_EQ(ok, expect_ok);
    if (hard) *hard = h;
    if (!ok) {
      sm::chain_discard(c);
      return nullptr;
    }
    chains_.push_back(c);
    return c;
  }
  std::vector<sm::sa_chain*> chains_;
};

constexpr uint32_t kHead = 0x2000;
constexpr uint32_t kTunnel = 0x400;

TEST_F(SaExpiry, ChainBuildTakesReferencesAndRefusesWrongDirections) {
  add_pair(10, 1, kHead);
  // The inbound id in the outbound position: refused, and neither SA keeps a reference.
  EXPECT_EQ(build({11}, {10}), nullptr);
  EXPECT_EQ(build({10}, {99}), nullptr);
  EXPECT_EQ(refs_of(10), 1u);
  EXPECT_EQ(refs_of(11), 1u);
  sm::sa_chain* c = attach({10}, {11});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(refs_of(10), 2u);
  EXPECT_EQ(chain_uses(10), 1u);
  EXPECT_EQ(chain_uses(11), 1u);
  EXPECT_EQ(sa_of(11)->inactive, 0);
  // The pair now answers the kill by inbound SPI with its outbound SPI.
  EXPECT_EQ(sa_of(10)->pair, sa_of(11)->pair);
}

TEST_F(SaExpiry, KillsAnswerWithThePairsOtherSpi) {
  add_pair(10, 1, kHead);
  add_pair(12, 1, kHead);
  ASSERT_NE(attach({10}, {11}), nullptr);
  ASSERT_NE(attach({12}, {13}), nullptr);
  // By inbound SPI with the pair: both go, and the reply is the outbound SPI.
  Bytes in_kill(6);
  kdev::put_u32(in_kill.data(), sa_of(11)->spi_wire);
  in_kill[4] = 50;
  in_kill[5] = 1;
  const uint32_t out_spi = sa_of(10)->spi_wire;
  const Call a = call(2, in_kill, 4);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(kdev::get_u32(a.reply.data()), out_spi);
  EXPECT_EQ(sm::sadb_find_by_id(sm::test::engine().sadb, 10), nullptr);
  // By outbound key without the pair: the inbound SA stays, the reply names it.
  Bytes out_kill(12);
  kdev::put_u32(out_kill.data(), sa_of(12)->spi_wire);
  kdev::put_u32(out_kill.data() + 4, kPeer);
  out_kill[10] = 50;
  const uint32_t in_spi = sa_of(13)->spi_wire;
  const Call b = call(3, out_kill, 4);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(kdev::get_u32(b.reply.data()), in_spi);
  EXPECT_EQ(sm::sadb_count(sm::test::engine().sadb), 1u);
  EXPECT_EQ(chains_[1]->sas[0], nullptr);  // the chain lost its outbound half
  EXPECT_NE(chains_[1]->sas[1], nullptr);
}

TEST_F(SaExpiry, RunRules) {
  struct Case {
    const char* name;
    uint32_t out_flags, in_flags;
    uint64_t in_saref;
    bool ok;
  };
  const Case cases[] = {
      {"transport run head", kHead, kHead, 1, true},
      {"tunnel run head", kHead | kTunnel, kHead | kTunnel, 1, true},
      {"no run head", 0, 0, 1, false},
      {"inbound not a run head", kHead, 0, 1, false},
      {"tunnel bits differ", kHead | kTunnel, kHead, 1, false},
      {"other IKE SA", kHead, kHead, 2, false},
      {"last inbound 0x1000 with tunnel", kHead | kTunnel | 0x1000, kHead | kTunnel | 0x1000, 1, false},
  };
  uint32_t id = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(add(esp(false, id, 0x02000000 + id, 1, k.out_flags)));
    ASSERT_TRUE(add(esp(true, id + 1, 0x02000000 + id + 1, k.in_saref, k.in_flags)));
    attach({id}, {id + 1}, nullptr, k.ok);
    id += 2;
  }
  // Two positions of one IKE SA form one run: its head is the first outbound and the last inbound SA only.
  add_pair(200, 7, kHead | kTunnel);
  add_pair(202, 7, kTunnel);
  attach({200, 202}, {201, 203}, nullptr, false);
  ASSERT_TRUE(add(esp(false, 210, 0x210, 8, kHead | kTunnel)));
  ASSERT_TRUE(add(esp(true, 211, 0x211, 8, kTunnel)));
  ASSERT_TRUE(add(esp(false, 212, 0x212, 8, kTunnel)));
  ASSERT_TRUE(add(esp(true, 213, 0x213, 8, kHead | kTunnel)));
  sm::sa_chain* c = attach({210, 212}, {211, 213});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(sa_of(210)->pair->group, sa_of(212)->pair->group);
  EXPECT_EQ(sa_of(210)->pair->group->pairs.size(), 2u);
  // A second chain over the same full pairs walks the group in order; out of order it is refused.
  ASSERT_NE(attach({210, 212}, {211, 213}), nullptr);
  attach({212, 210}, {213, 211}, nullptr, false);
}

TEST_F(SaExpiry, AttachAfterHardExpiryReportsTheSa) {
  add_pair(20, 3, kHead);
  sm::sa_chain* a = attach({20}, {21});
  ASSERT_NE(a, nullptr);
  // An outbound traffic limit: one hard report; the chain's outbound half stops at once.
  sm::sadb_hard_limit(sa_of(20), sm::kHardOutTraffic);
  sm::sadb_hard_limit(sa_of(20), sm::kHardOutSeq);
  const auto hard = posted(sm::kAppHardExpired);
  ASSERT_EQ(hard.size(), 1u);
  const Bytes& r = hard[0].payload;
  EXPECT_EQ(kdev::get_u64(r.data()), 3u);
  EXPECT_EQ(kdev::get_u32(r.data() + 8), 21u);
  EXPECT_EQ(kdev::get_u32(r.data() + 12), 1u);
  EXPECT_EQ(kdev::get_u32(r.data() + 16), 1u);
  EXPECT_EQ(r[r.size() - 2] & 0x2F, 0x02);  // state 0: attached; notify: outbound traffic reason
  EXPECT_EQ(a->sas[0], nullptr);
  EXPECT_EQ(chain_uses(20), 0u);
  EXPECT_EQ(sa_of(20)->out_soft_sent.load(), 1);
  EXPECT_EQ(sa_of(21)->soft_sent.load(), 1);
  EXPECT_EQ(sa_of(21)->hard_in.load(), 0);
  // A new chain over the same SAs: it attaches, but reports the SA and leaves its outbound entry unlinked.
  bool reported = false;
  sm::sa_chain* b = attach({20}, {21}, &reported);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(reported);
  EXPECT_EQ(chain_uses(20), 0u);
  EXPECT_EQ(chain_uses(21), 2u);
}

TEST_F(SaExpiry, HardReportOfAnUnattachedGroupWaitsForTheRetryTimer) {
  add_pair(30, 4, kHead);
  sm::sadb_hard_limit(sa_of(30), sm::kHardOutTraffic);
  EXPECT_TRUE(posted(sm::kAppHardExpired).empty());
  EXPECT_EQ(sm::sadb_retry_count(sm::test::engine().sadb), 1u);
  EXPECT_EQ(sa_of(30)->out_soft_sent.load(), 1);
  sm::sadb_retry_tick(sm::test::engine().sadb);
  EXPECT_EQ(sm::sadb_retry_count(sm::test::engine().sadb), 1u);  // still unattached
  bool reported = false;
  ASSERT_NE(attach({30}, {31}, &reported), nullptr);
  EXPECT_TRUE(reported);
  sm::sadb_retry_tick(sm::test::engine().sadb);
  EXPECT_EQ(sm::sadb_retry_count(sm::test::engine().sadb), 0u);
  auto hard = posted(sm::kAppHardExpired);
  ASSERT_EQ(hard.size(), 1u);
  EXPECT_EQ(hard[0].payload[hard[0].payload.size() - 2], sm::kHardOutTraffic);
  sm::sadb_retry_tick(sm::test::engine().sadb);
  EXPECT_EQ(posted(sm::kAppHardExpired).size(), 1u);
  // A receive-side limit on an attached group reports at once and marks the inbound SAs.
  add_pair(32, 5, kHead);
  ASSERT_NE(attach({32}, {33}), nullptr);
  sm::sadb_hard_limit(sa_of(33), sm::kHardIn);
  EXPECT_EQ(sa_of(33)->hard_in.load(), 1);
  EXPECT_EQ(sm::sadb_retry_count(sm::test::engine().sadb), 0u);
  hard = posted(sm::kAppHardExpired);
  ASSERT_EQ(hard.size(), 2u);
  EXPECT_EQ(kdev::get_u64(hard[1].payload.data()), 5u);
}

TEST_F(SaExpiry, SoftExpiryOncePerGroupAndOnlyAfterRecentTraffic) {
  add_pair(40, 5, kHead);
  sm::viz_sa* out = sa_of(40);
  // Unattached: nothing, and no marks.
  sm::sadb_soft_limit(out, true);
  EXPECT_EQ(out->out_soft_sent.load(), 0);
  ASSERT_NE(attach({40}, {41}), nullptr);
  // No traffic yet: nothing.
  sm::sadb_soft_limit(out, true);
  EXPECT_TRUE(posted(sm::kAppSoftTraffic).empty());
  sm::sadb_traffic_out(out);
  for (int i = 0; i < 3; ++i) sm::sadb_soft_limit(out, true);
  sm::sadb_soft_limit(out, false);
  const auto soft = posted(sm::kAppSoftTraffic);
  ASSERT_EQ(soft.size(), 1u);
  EXPECT_TRUE(posted(sm::kAppSoftSeq).empty());
  const Bytes& r = soft[0].payload;
  // saref, first inbound id, one pair, inbound {spi, 50}, outbound {spi, 50}, the selector set of two ranges.
  ASSERT_EQ(r.size(), 8u + 4 + 4 + 8 + 8 + 8 + 32);
  EXPECT_EQ(kdev::get_u64(r.data()), 5u);
  EXPECT_EQ(kdev::get_u32(r.data() + 8), 41u);
  EXPECT_EQ(kdev::get_u32(r.data() + 12), 1u);
  EXPECT_EQ(kdev::get_u32(r.data() + 16), sa_of(41)->spi_wire);
  EXPECT_EQ(kdev::get_u32(r.data() + 20), 50u);
  EXPECT_EQ(kdev::get_u32(r.data() + 24), out->spi_wire);
  EXPECT_EQ(kdev::get_u32(r.data() + 32), 1u);
  EXPECT_EQ(kdev::get_u32(r.data() + 36), 2u);
  EXPECT_EQ(out->out_soft_sent.load(), 1);
  EXPECT_EQ(sa_of(41)->soft_sent.load(), 1);
}

TEST_F(SaExpiry, SmallSoftByteLimitThroughTheTransformGivesOneReport) {
  auto out = esp(false, 45, 0x45, 15, kHead | sm::kSaByteLimits);
  out.soft_bytes = 1000;
  out.hard_bytes = 5000;
  ASSERT_TRUE(add(out));
  ASSERT_TRUE(add(esp(true, 46, 0x46, 15, kHead)));
  ASSERT_NE(attach({45}, {46}), nullptr);
  sm::viz_sa* sa = sa_of(45);
  std::map<int, int> results;
  for (int i = 0; i < 40; ++i) {
    sm::pkt_seg* seg = nullptr;
    uint8_t* ip = sm::pkt_alloc(&seg, 128, 0, 200, 128);
    ASSERT_NE(ip, nullptr);
    std::memset(ip, 0, 200);
    ip[0] = 0x45;
    ip[2] = 0;
    ip[3] = 200;
    ip[8] = 64;
    ip[9] = 17;
    sm::xf_report report{};
    const int r = sm::xf_apply_out(&sa->xf, &seg, 0, &report, 0);
    ++results[r];
    sm::sadb_traffic_out(sa);
    sm::sadb_transform_result(sa, r);
    sm::pkt_free(seg);
  }
  EXPECT_GT(results[sm::kXfSoftTraffic], 1);
  EXPECT_GT(results[sm::kXfHardTraffic], 0);
  EXPECT_EQ(posted(sm::kAppSoftTraffic).size(), 1u);
  // The hard limit follows with one report, and the chain's outbound half stops.
  EXPECT_EQ(posted(sm::kAppHardExpired).size(), 1u);
  EXPECT_EQ(chains_[0]->sas[0], nullptr);
}

// Numbers taken ahead for several pieces (a large send's segments) stop at the hard limit: the pieces within it
// carry consecutive numbers, those from the soft limit on sent soft; the rest are refused as the SA's own step
// refuses them, and the SA's counter never passes the limit.
TEST_F(SaExpiry, NumbersTakenAheadStopAtTheSequenceLimit) {
  ASSERT_TRUE(add(esp(false, 47, 0x47, 15, kHead)));
  sm::viz_sa* sa = sa_of(47);
  ASSERT_NE(sa, nullptr);
  auto apply = [&](sm::xf_seq_block* seqs, uint32_t* seq) {
    sm::pkt_seg* seg = nullptr;
    uint8_t* ip = sm::pkt_alloc(&seg, 128, 0, 200, 128);
    EXPECT_NE(ip, nullptr);
    std::memset(ip, 0, 200);
    ip[0] = 0x45;
    ip[3] = 200;
    ip[8] = 64;
    ip[9] = 17;
    sm::xf_report report{};
    const int r = sm::xf_apply_out(&sa->xf, &seg, 0, &report, 0, false, seqs);
    const uint8_t* at = seg->ip() + 24;  // the ESP header's sequence number
    *seq = uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
    sm::pkt_free(seg);
    return r;
  };
  constexpr uint64_t kSoft = sm::kSeqSoft32, kHard = sm::kSeqHard32;
  struct Row {
    uint64_t at;     // the SA's counter before
    uint32_t n;      // numbers asked for
    uint32_t taken;  // numbers given
    std::vector<int> results;
  };
  const Row rows[] = {
      {0, 3, 3, {sm::kXfOk, sm::kXfOk, sm::kXfOk}},
      {kSoft - 2, 3, 3, {sm::kXfOk, sm::kXfSoftSeq, sm::kXfSoftSeq}},
      {kHard - 2, 4, 2, {sm::kXfSoftSeq, sm::kXfSoftSeq, sm::kXfHardSeq, sm::kXfHardSeq}},
      {kHard, 2, 0, {sm::kXfHardSeq}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.at);
    sa->xf.seq = r.at;
    sm::xf_seq_block seqs;
    sm::xf_seq_take(&sa->xf, r.n, &seqs);
    EXPECT_EQ(seqs.left, r.taken);
    EXPECT_EQ(sa->xf.seq.load(), r.at + r.taken);
    for (size_t k = 0; k < r.results.size(); ++k) {
      uint32_t wire_seq = 0;
      EXPECT_EQ(apply(&seqs, &wire_seq), r.results[k]) << k;
      if (r.results[k] != sm::kXfHardSeq) {
        EXPECT_EQ(wire_seq, uint32_t(r.at + 1 + k)) << k;
      }
    }
    EXPECT_EQ(sa->xf.seq.load(), std::min(r.at + r.results.size(), kHard));
  }
}

TEST_F(SaExpiry, RekeyGrantOncePerGroupWithinSixtySeconds) {
  add_pair(50, 6, kHead);
  add_pair(52, 6, kHead);
  Bytes id50(4), id52(4), id99(4);
  kdev::put_u32(id50.data(), 50);
  kdev::put_u32(id52.data(), 52);
  kdev::put_u32(id99.data(), 99);
  // A pair that is not full yet grants nothing.
  EXPECT_EQ(call(14, id50, 1).reply, Bytes{0});
  EXPECT_FALSE(call(14, id99, 1).ok);
  ASSERT_NE(attach({50}, {51}), nullptr);
  EXPECT_EQ(call(14, id50, 1).reply, Bytes{0});  // no traffic
  sm::sadb_traffic_out(sa_of(50));
  EXPECT_EQ(call(14, id50, 1).reply, Bytes{1});
  EXPECT_EQ(call(14, id50, 1).reply, Bytes{0});
  EXPECT_EQ(call(14, Bytes{51, 0, 0, 0}, 1).reply, Bytes{0});
  // A granted group sends no soft report.
  sm::sadb_soft_limit(sa_of(50), true);
  EXPECT_TRUE(posted(sm::kAppSoftTraffic).empty());
  // Traffic 60 seconds ago is too old; 59 is recent.
  ASSERT_NE(attach({52}, {53}), nullptr);
  sm::sadb_traffic_in(sa_of(53));
  advance(60);
  EXPECT_EQ(call(14, id52, 1).reply, Bytes{0});
  sm::sadb_traffic_in(sa_of(53));
  advance(59);
  EXPECT_EQ(call(14, id52, 1).reply, Bytes{1});
}

TEST_F(SaExpiry, DeadPeerDetectionStartsOnceUntilRearmed) {
  add_pair(60, 9, kHead, 0, 30);
  ASSERT_NE(attach({60}, {61}), nullptr);
  sm::viz_sa* out = sa_of(60);
  // Outbound only, a packet a second for 100 seconds: one start, after 30 s.
  for (int s = 0; s < 100; ++s) {
    sm::sadb_traffic_out(out);
    if (s == 29) {
      EXPECT_TRUE(posted(sm::kAppStartDpd).empty());
    }
    advance(1);
  }
  auto starts = posted(sm::kAppStartDpd);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(kdev::get_u64(starts[0].payload.data()), 9u);
  Bytes ref9(8);
  kdev::put_u64(ref9.data(), 9);
  // An inbound packet re-arms it.
  sm::sadb_traffic_in(sa_of(61));
  EXPECT_EQ(kdev::get_u32(call(13, ref9, 4).reply.data()), 0u);
  for (int s = 0; s < 40; ++s) {
    sm::sadb_traffic_out(out);
    advance(1);
  }
  EXPECT_EQ(posted(sm::kAppStartDpd).size(), 2u);
  // So does the daemon's stop.
  EXPECT_TRUE(call(7, ref9).ok);
  sm::sadb_traffic_out(out);
  EXPECT_EQ(posted(sm::kAppStartDpd).size(), 2u);
  advance(30);
  sm::sadb_traffic_out(out);
  EXPECT_EQ(posted(sm::kAppStartDpd).size(), 3u);
  // No DPD idle time: never.
  add_pair(62, 10, kHead);
  for (int s = 0; s < 5; ++s) {
    sm::sadb_traffic_out(sa_of(62));
    advance(100);
  }
  EXPECT_EQ(posted(sm::kAppStartDpd).size(), 3u);
  Bytes unknown(8);
  kdev::put_u64(unknown.data(), 12345);
  EXPECT_EQ(kdev::get_u32(call(13, unknown, 4).reply.data()), 0xFFFFFFFFu);
}

TEST_F(SaExpiry, UnknownSpisAreReportedAboutAThousandASecond) {
  add_pair(70, 11, kHead);
  uint8_t ip[20] = {0x45};
  std::memcpy(ip + 12, &kPeer, 4);
  std::memcpy(ip + 16, &kLocal, 4);
  // A known SPI is found and reported nowhere.
  sm::viz_sa* known = sm::sadb_lookup_in(sm::test::engine().sadb, sm::kProtoEsp, sa_of(71)->spi_wire, ip, 0, 0);
  ASSERT_NE(known, nullptr);
  sm::sadb_release(known);
  advance(1);
  for (uint32_t i = 0; i < 1500; ++i)
    EXPECT_EQ(sm::sadb_lookup_in(sm::test::engine().sadb, sm::kProtoEsp, 0xDEAD0000 + i, ip, 1, 2), nullptr);
  const auto reports = posted(sm::kAppInvalidSpi);
  std::map<uint32_t, size_t> per_second;
  for (const Posted& p : reports) ++per_second[p.second];
  for (const auto& [second, count] : per_second) EXPECT_LE(count, 1001u) << second;
  // The run takes well under a second, so at most one second boundary falls in it.
  ASSERT_LE(per_second.size(), 2u);
  if (per_second.size() == 1) {
    EXPECT_EQ(reports.size(), 1001u);
  }
  const Bytes& r = reports[0].payload;
  ASSERT_EQ(r.size(), 17u);
  EXPECT_EQ(kdev::get_u32(r.data()), 0xDEAD0000u);
  EXPECT_EQ(std::memcmp(r.data() + 4, &kPeer, 4), 0);
  EXPECT_EQ(r[16], sm::kProtoEsp);
  // The next second reports again.
  advance(1);
  EXPECT_EQ(sm::sadb_lookup_in(sm::test::engine().sadb, sm::kProtoAh, 0x1234, ip, 0, 0), nullptr);
  EXPECT_EQ(posted(sm::kAppInvalidSpi).size(), reports.size() + 1);
}

// A quoted IPv4 header from us to the peer with its first payload bytes.
Bytes quoted(uint8_t proto, const Bytes& payload) {
  Bytes q(20, 0);
  q[0] = 0x45;
  q[9] = proto;
  std::memcpy(q.data() + 12, &kLocal, 4);
  std::memcpy(q.data() + 16, &kPeer, 4);
  q.insert(q.end(), payload.begin(), payload.end());
  return q;
}

TEST_F(SaExpiry, PathMtuFromIcmp) {
  // Inner transport SA, outer tunnel SA that follows the path MTU.
  add_pair(80, 12, kHead);
  add_pair(82, 13, kHead | 0x1000);
  ASSERT_TRUE(add(esp(false, 84, 0x01000054, 14, kHead | 0x8u, kNatPort)));  // UDP-encapsulated
  sm::sa_chain* c = attach({80, 82}, {81, 83});
  ASSERT_NE(c, nullptr);
  Bytes spi(4);
  kdev::put_u32(spi.data(), sa_of(82)->spi_wire);
  Bytes q = quoted(50, spi);
  sm::sadb_icmp_frag_needed(sm::test::engine().sadb, q.data(), q.size(), 575);
  EXPECT_EQ(sa_of(82)->pmtu.load(), 0u);
  EXPECT_EQ(sm::chain_path_mtu(c, 1500), 1500u);
  EXPECT_NE(sm::chain_mtu_info(c, 20, 1500), 0u);
  sm::sadb_icmp_frag_needed(sm::test::engine().sadb, q.data(), q.size(), 576);
  EXPECT_EQ(sa_of(82)->pmtu.load(), 576u);
  EXPECT_EQ(c->mtu_info.load(), 0u);  // the chain forgets its figures
  EXPECT_EQ(sm::chain_path_mtu(c, 1500), 576u);
  // A new path MTU on the inner SA clears the outer one, which follows it.
  kdev::put_u32(spi.data(), sa_of(80)->spi_wire);
  q = quoted(50, spi);
  sm::sadb_icmp_frag_needed(sm::test::engine().sadb, q.data(), q.size(), 1400);
  EXPECT_EQ(sa_of(80)->pmtu.load(), 1400u);
  EXPECT_EQ(sa_of(82)->pmtu.load(), 0u);
  // Quoted UDP from our port 0 to the peer's 4500 finds the encapsulated SA; truncated quotes change nothing.
  Bytes ports = {0, 0, 0x11, 0x94, 0, 8, 0, 0};
  q = quoted(17, ports);
  sm::sadb_icmp_frag_needed(sm::test::engine().sadb, q.data(), q.size(), 1200);
  EXPECT_EQ(sa_of(84)->pmtu.load(), 1200u);
  sm::sadb_icmp_frag_needed(sm::test::engine().sadb, q.data(), 22, 1000);
  q = quoted(50, {});
  sm::sadb_icmp_frag_needed(sm::test::engine().sadb, q.data(), q.size(), 1000);
  EXPECT_EQ(sa_of(84)->pmtu.load(), 1200u);
}

// ESP sizes with block 16, IV 16 and no ICV: e + 8 + 16 before the payload, padding to 16 with 2 trailer bytes.
// Inner header 20 and path MTU 1500:
// - transport: 20 + 24 + roundup(s - 20 + 2) <= 1500 gives s = 1474; inside 65,535: s = 65,506.
// - tunnel: the outer header counts, 20 + 24 + roundup(s + 2) <= 1500 gives 1454; the tunnel is the split point.
// - UDP-encapsulated tunnel: 8 more bytes, roundup(s + 2) <= 1448 means at most 1440, so 1438.
// - transport inside tunnel: 20 + 24 + roundup(20 + 24 + roundup(s - 18) + 2) = 92 + roundup(s - 18) <= 1500
//   gives 1426; the outer part is the tunnel alone (1454) and the inner part the transport SA alone (65,506).
// - tunnel that fragments outside (bit 20): no split point, so L2 is the path MTU and L3 the whole chain within
//   65,535: 44 + roundup(s + 2) <= 65535 gives 65,486.
TEST_F(SaExpiry, ChainMtuAgainstEspSizes) {
  struct Case {
    const char* name;
    std::vector<uint32_t> flags;  // per position
    uint16_t peer_port;
    uint16_t l1, l2, l3;
  };
  const Case cases[] = {
      {"transport", {kHead}, 0, 1474, 1500, 65506},
      {"tunnel", {kHead | kTunnel}, 0, 1454, 1454, 65535},
      {"UDP-encapsulated tunnel", {kHead | kTunnel | 0x8u}, kNatPort, 1438, 1438, 65535},
      {"transport in tunnel", {kHead, kHead | kTunnel}, 0, 1426, 1454, 65506},
      {"tunnel fragmenting outside", {kHead | kTunnel | (1u << 20)}, 0, 1454, 1500, 65486},
  };
  uint32_t id = 1000;
  uint64_t saref = 500;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint32_t> outs, ins;
    for (uint32_t f : k.flags) {
      add_pair(id, saref++, f, k.peer_port);
      outs.push_back(id);
      ins.push_back(id + 1);
      id += 2;
    }
    sm::sa_chain* c = attach(outs, ins);
    ASSERT_NE(c, nullptr);
    const uint64_t info = sm::chain_mtu_info(c, 20, 1500);
    EXPECT_EQ(info & 0xFF, 5u);
    EXPECT_EQ((info >> 16) & 0xFFFF, k.l1);
    EXPECT_EQ((info >> 32) & 0xFFFF, k.l2);
    EXPECT_EQ(info >> 48, k.l3);
    // At or under the header size, everything but the header field is 0.
    c->mtu_info = 0;
    EXPECT_EQ(sm::chain_mtu_info(c, 20, 20), 5u);
  }
}

TEST_F(SaExpiry, EndpointUpdatesAndTrafficQuery) {
  // An outbound SA following the record's peer (0x80), kind 8, and its inbound partner.
  const uint32_t follow = kHead | 0x80 | 0x8u;
  add_pair(90, 20, follow, kNatPort);
  sm::sa_chain* c = attach({90}, {91});
  ASSERT_NE(c, nullptr);
  Bytes q(12);
  kdev::put_u32(q.data(), kLocal);
  kdev::put_u32(q.data() + 4, kPeer);
  q[8] = 0;
  q[9] = 0;
  q[10] = 0x11;
  q[11] = 0x94;
  // Matched, never any traffic; then traffic 5 seconds ago; unknown endpoints.
  EXPECT_EQ(kdev::get_u32(call(9, q, 4).reply.data()), 0xFFFFFFFEu);
  sm::sadb_traffic_out(sa_of(90));
  advance(5);
  EXPECT_EQ(kdev::get_u32(call(9, q, 4).reply.data()), 5u);
  Bytes other = q;
  other[10] = 0x12;
  EXPECT_EQ(kdev::get_u32(call(9, other, 4).reply.data()), 0xFFFFFFFFu);
  EXPECT_FALSE(call(9, Bytes(11), 4).ok);

  // The daemon moves the peer to 192.168.0.3:4501: the outbound key, the inbound peer and selectors follow.
  const uint32_t moved = 0x0300A8C0;
  Bytes req(22, 0);
  kdev::put_u64(req.data(), 20);
  kdev::put_u32(req.data() + 8, 0);  // local not given
  kdev::put_u32(req.data() + 12, moved);
  req[18] = 0x11;
  req[19] = 0x95;
  req[20] = 255;
  EXPECT_TRUE(call(8, req).ok);
  EXPECT_EQ(sa_of(90)->peer_addr, moved);
  EXPECT_EQ(sa_of(91)->peer_addr, moved);
  EXPECT_EQ(sa_of(91)->selectors[1].addr_lo, 0xC0A80003u);
  Bytes exists(11);
  kdev::put_u32(exists.data(), sa_of(90)->spi_wire);
  kdev::put_u32(exists.data() + 4, moved);
  exists[8] = 0x11;
  exists[9] = 0x95;
  exists[10] = 50;
  EXPECT_TRUE(call(11, exists).ok);
  kdev::put_u64(req.data(), 777);
  EXPECT_FALSE(call(8, req).ok);
  EXPECT_FALSE(call(8, Bytes(21)).ok);

  // A NAT move seen on receive: one report with the new endpoint.
  const uint16_t nat = 0x3930;
  sm::sadb_peer_seen(sa_of(91), kPeer, nat);
  sm::sadb_peer_seen(sa_of(91), kPeer, nat);
  const auto moves = posted(sm::kAppPeerChanged);
  ASSERT_EQ(moves.size(), 1u);
  ASSERT_EQ(moves[0].payload.size(), 14u);
  EXPECT_EQ(kdev::get_u64(moves[0].payload.data()), 20u);
  EXPECT_EQ(std::memcmp(moves[0].payload.data() + 8, &kPeer, 4), 0);
  EXPECT_EQ(std::memcmp(moves[0].payload.data() + 12, &nat, 2), 0);
  EXPECT_EQ(sa_of(90)->peer_port, nat);
  EXPECT_EQ(sa_of(91)->selectors[1].addr_lo, 0xC0A80002u);

  // A rekeyed pair the daemon built with the endpoint it knew before the move reached it: the SAs that follow the
  // record take the record's endpoint (nothing would move them later, as the record holds it already); an SA that
  // does not follow keeps its own.
  add_pair(92, 20, follow, kNatPort);
  add_pair(94, 20, kHead | 0x8u, kNatPort);
  EXPECT_EQ(sa_of(92)->peer_port, nat);
  EXPECT_EQ(sa_of(93)->peer_port, nat);
  EXPECT_EQ(sa_of(94)->peer_port, kNatPort);
  kdev::put_u32(exists.data(), sa_of(92)->spi_wire);
  kdev::put_u32(exists.data() + 4, kPeer);
  std::memcpy(exists.data() + 8, &nat, 2);
  EXPECT_TRUE(call(11, exists).ok);
}

TEST_F(SaExpiry, SelectorCheckAfterDecapsulation) {
  add_pair(95, 21, kHead);
  const sm::viz_sa* in = sa_of(96);
  constexpr uint32_t kTcp = 6u << 24;
  struct Case {
    const char* name;
    sm::sa_sel_key key;
    bool fragment, match, fragment_after;
  };
  const Case cases[] = {
      {"inside", {0xC0A80002, kTcp | 1234, 0x0A010203, kTcp | 80}, false, true, false},
      {"source outside", {0xC0A80009, kTcp | 1234, 0x0A010203, kTcp | 80}, false, false, false},
      {"destination outside", {0xC0A80002, kTcp | 1234, 0x0A020203, kTcp | 80}, false, false, false},
      {"fragment, whole port space", {0xC0A80002, kTcp, 0x0A010203, kTcp}, true, true, true},
      {"fragment, address outside", {0xC0A80002, kTcp, 0x0B010203, kTcp}, true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    bool frag = k.fragment;
    EXPECT_EQ(sm::sadb_selector_check(in, k.key, &frag), k.match);
    EXPECT_EQ(frag, k.fragment_after);
  }
  // Ranges naming one protocol's ports only leave a fragment undecided.
  sm::viz_sa* narrow = sa_of(96);
  narrow->selectors[0].port_lo = kTcp | 80;
  narrow->selectors[0].port_hi = kTcp | 80;
  bool frag = true;
  EXPECT_FALSE(sm::sadb_selector_check(narrow, {0xC0A80002, kTcp, 0x0A010203, kTcp}, &frag));
  EXPECT_TRUE(frag);
}

// Random soft and hard limits, traffic and kills on a few chained groups: at most one soft report (or grant) and
// one hard report per group, and everything is released.
TEST_F(SaExpiry, RandomEventsKeepTheOncePerGroupRules) {
  std::mt19937 rng(55);
  const int rounds = vt_test::cases(200);
  for (int round = 0; round < rounds; ++round) {
    const uint32_t base = 5000 + uint32_t(round) * 10;
    const uint64_t saref = 9000 + uint64_t(round);
    add_pair(base, saref, kHead, 0, 10);
    sm::sa_chain* c = attach({base}, {base + 1});
    ASSERT_NE(c, nullptr);
    {
      std::lock_guard lock(g_posted_mu);
      g_posted.clear();
    }
    int grants = 0;
    for (int step = 0; step < 20; ++step) {
      sm::viz_sa* o = sm::sadb_find_by_id(sm::test::engine().sadb, base);
      sm::viz_sa* i = sm::sadb_find_by_id(sm::test::engine().sadb, base + 1);
      switch (rng() % 7) {
        case 0:
          sm::sadb_traffic_out(o);
          break;
        case 1:
          sm::sadb_traffic_in(i);
          break;
        case 2:
          sm::sadb_soft_limit(rng() % 2 ? o : i, rng() % 2);
          break;
        case 3:
          sm::sadb_hard_limit(rng() % 2 ? o : i, std::array<uint32_t, 3>{1, 2, 8}[rng() % 3]);
          break;
        case 4: {
          Bytes id(4);
          kdev::put_u32(id.data(), base);
          const Call r = call(14, id, 1);
          if (r.ok && r.reply == Bytes{1}) ++grants;
          break;
        }
        case 5:
          advance(rng() % 40);
          break;
        default:
          if (rng() % 4 == 0) {
            Bytes id(4);
            kdev::put_u32(id.data(), base + rng() % 2);
            call(1, id);
          }
          break;
      }
      sm::sadb_release(o);
      sm::sadb_release(i);
    }
    const size_t soft = posted(sm::kAppSoftTraffic).size() + posted(sm::kAppSoftSeq).size();
    EXPECT_LE(soft + size_t(grants), 1u);
    EXPECT_LE(posted(sm::kAppHardExpired).size(), 1u);
    EXPECT_LE(posted(sm::kAppStartDpd).size(), 20u);
  }
}

}  // namespace

namespace {

// Random quoted headers and call payloads against installed SAs: exact-size inputs, no read past them, and no
// path MTU under 576 is ever taken.
TEST_F(SaExpiry, RandomQuotesAndCallsAreSafe) {
  add_pair(3000, 77, kHead);
  ASSERT_TRUE(add(esp(false, 3002, 0x3002, 77, kHead | 0x8u | 0x80, kNatPort)));
  std::mt19937 rng(135);
  const int n = vt_test::cases(20000);
  for (int i = 0; i < n; ++i) {
    Bytes q(rng() % 48);
    for (auto& b : q) b = uint8_t(rng());
    if (q.size() >= 20 && rng() % 2) {
      q[0] = 0x45;
      q[9] = std::array<uint8_t, 4>{50, 51, 108, 17}[rng() % 4];
      std::memcpy(q.data() + 16, &kPeer, 4);
      if (rng() % 2 && q.size() >= 24) kdev::put_u32(q.data() + 20, sa_of(3000)->spi_wire);
    }
    const uint32_t mtu = rng() % 2000;
    sm::sadb_icmp_frag_needed(sm::test::engine().sadb, q.data(), q.size(), mtu);
    const uint32_t got = sa_of(3000)->pmtu.load();
    EXPECT_TRUE(got == 0 || got >= 576) << got;
    Bytes payload(rng() % 26);
    for (auto& b : payload) b = uint8_t(rng());
    if (payload.size() >= 8 && rng() % 2) kdev::put_u64(payload.data(), 77);
    call(std::array<uint32_t, 5>{7, 8, 9, 13, 14}[rng() % 5], payload, rng() % 8);
  }
  EXPECT_EQ(sm::sadb_count(sm::test::engine().sadb), 3u);
}

}  // namespace

namespace {

// A hard limit, a path MTU, a kill and the filter database dropping the chain, all at once: every reference
// comes back and nothing is touched after it is freed.
TEST_F(SaExpiry, ConcurrentHardLimitKillAndDrop) {
  const int rounds = vt_test::cases(300);
  for (int round = 0; round < rounds; ++round) {
    const uint32_t base = 7000 + uint32_t(round) * 4;
    add_pair(base, 20000 + uint64_t(round), kHead);
    add_pair(base + 2, 30000 + uint64_t(round), kHead | 0x1000);
    sm::sa_chain* c = build({base, base + 2}, {base + 1, base + 3});
    ASSERT_NE(c, nullptr);
    bool hard = false;
    ASSERT_TRUE(sm::chain_sa_ops(sm::test::engine().filter.chains)->attach(c, &hard));
    Bytes spi(4);
    kdev::put_u32(spi.data(), sa_of(base)->spi_wire);
    const Bytes q = quoted(50, spi);
    sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, base + 2);
    std::thread t1([&] { sm::sadb_hard_limit(out, sm::kHardOutTraffic); });
    std::thread t2([&] { drop(c); });
    std::thread t3([&] {
      Bytes id(4);
      kdev::put_u32(id.data(), base + 2 + uint32_t(round % 2));
      call(1, id);
    });
    std::thread t4([&] { sm::sadb_icmp_frag_needed(sm::test::engine().sadb, q.data(), q.size(), 1300); });
    t1.join();
    t2.join();
    t3.join();
    t4.join();
    sm::sadb_release(out);
  }
  sm::sadb_clear(sm::test::engine().sadb);
  EXPECT_EQ(sm::chain_live_count(sm::test::engine().filter.chains), 0u);
}

}  // namespace

namespace {

// Every report the database posts reads back through the daemon's own sa_app handlers.
TEST_F(SaExpiry, ReportsReadBackThroughTheDaemonsHandlers) {
  struct Seen {
    std::vector<uint64_t> dpd;
    std::vector<std::pair<uint32_t, uint16_t>> moves;
    std::vector<kl::SoftExpiry> soft;
    std::vector<kl::SelectorBlock> soft_selectors;
    std::vector<std::pair<kl::HardExpiry, size_t>> hard;
    std::vector<uint32_t> invalid;
  } seen;
  kl::KcallBindings b;
  b.sa_start_dpd = [&](uint64_t ref) { seen.dpd.push_back(ref); };
  b.sa_esp_udp_peer_changed = [&](uint64_t, uint32_t a, uint16_t p) { seen.moves.push_back({a, p}); };
  b.soft_expired = [&](kl::SoftExpiry k, uint64_t ref, const std::vector<kl::SaEntry>& in,
                       const std::vector<kl::SaEntry>& out, const kl::SelectorBlock& sel, uint32_t index) {
    EXPECT_EQ(ref, 40u);
    EXPECT_EQ(index, 401u);
    EXPECT_EQ(in.size(), 1u);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(in[0].protocol, 50u);
    seen.soft.push_back(k);
    seen.soft_selectors.push_back(sel);
  };
  b.hard_expired = [&](kl::HardExpiry k, uint64_t ref, uint32_t address, uint16_t, const std::vector<kl::SaEntry>& in,
                       const std::vector<kl::SaEntry>& out) {
    EXPECT_EQ(ref, 41u);
    EXPECT_EQ(address, kPeer);
    seen.hard.push_back({k, in.size() + out.size()});
  };
  b.invalid_spi = [&](uint32_t, uint16_t, uint32_t, uint16_t, uint8_t protocol, uint32_t spi) {
    EXPECT_EQ(protocol, 50);
    seen.invalid.push_back(spi);
  };
  kl::kcall_set_bindings(b);

  add_pair(400, 40, kHead, kNatPort, 5);
  add_pair(410, 41, kHead);
  ASSERT_NE(attach({400}, {401}), nullptr);
  ASSERT_NE(attach({410}, {411}), nullptr);
  sm::sadb_traffic_out(sa_of(400));
  sm::sadb_soft_limit(sa_of(400), false);
  sm::sadb_hard_limit(sa_of(410), sm::kHardOutSeq);
  advance(6);
  sm::sadb_traffic_out(sa_of(400));
  sm::sadb_peer_seen(sa_of(401), 0x0900A8C0, 0x1234);
  uint8_t ip[20] = {0x45};
  advance(1);
  EXPECT_EQ(sm::sadb_lookup_in(sm::test::engine().sadb, sm::kProtoEsp, 0xBEEF, ip, 0, 0), nullptr);

  std::vector<Posted> all;
  {
    std::lock_guard lock(g_posted_mu);
    all = g_posted;
  }
  ASSERT_EQ(all.size(), 5u);
  for (const Posted& p : all) {
    ASSERT_LT(p.method, kl::sa_app_iface.method_count);
    EXPECT_EQ(kl::sa_app_iface.methods[p.method].handler(nullptr, p.payload.data(), uint32_t(p.payload.size())), 1)
        << p.method;
  }
  kl::kcall_set_bindings({});
  EXPECT_EQ(seen.dpd, std::vector<uint64_t>{40});
  ASSERT_EQ(seen.moves.size(), 1u);
  EXPECT_EQ(seen.moves[0].first, 0x0900A8C0u);
  EXPECT_EQ(seen.moves[0].second, 0x1234);
  ASSERT_EQ(seen.soft.size(), 1u);
  EXPECT_EQ(seen.soft[0], kl::SoftExpiry::sequence);
  EXPECT_EQ(seen.soft_selectors[0].first, kSelectors.first);
  EXPECT_EQ(seen.soft_selectors[0].ranges, kSelectors.ranges);
  ASSERT_EQ(seen.hard.size(), 1u);
  EXPECT_EQ(seen.hard[0].first, kl::HardExpiry::sequence);
  EXPECT_EQ(seen.hard[0].second, 2u);
  EXPECT_EQ(seen.invalid, std::vector<uint32_t>{0xBEEF});
}

}  // namespace

namespace {

// A NAT-T peer's move rewrites the chain's selector and the inbound SA's while workers match packets against both:
// each read sees the peer's address before the move or after it, never a range torn between the two.
TEST_F(SaExpiry, PeerMovesWhileWorkersMatchTheSelectors) {
  const uint32_t follow = kHead | 0x80 | 0x8u;
  add_pair(90, 20, follow, kNatPort);
  // The chain's second part is the peer's single address, which a move carries along (the daemon's bundle push
  // writes the local side first).
  Bytes r(4);
  kdev::put_u32(r.data(), 1);
  auto put = [&r](uint32_t v) {
    r.resize(r.size() + 4);
    kdev::put_u32(r.data() + r.size() - 4, v);
  };
  put(90);
  put(91);
  put(2);
  put(1);
  for (uint32_t v : {0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xC0A80002u, 0u, 0xC0A80002u, 0xFFFFFFFFu}) put(v);
  put(0);
  sm::sa_chain* c = sm::chain_build(sm::test::engine().filter.chains, r.data(), r.data() + r.size());
  ASSERT_NE(c, nullptr);
  bool hard = false;
  ASSERT_TRUE(sm::chain_sa_ops(sm::test::engine().filter.chains)->attach(c, &hard));
  const sm::pkt_selector at_old{0x0A000001, 17u << 24 | 4500, 0xC0A80002u, 17u << 24 | 4500};
  const sm::pkt_selector at_new{0x0A000001, 17u << 24 | 4500, 0xC0A80009u, 17u << 24 | 4500};
  EXPECT_EQ(sm::chain_selector_match(c, &at_old, false), 1);
  sm::viz_sa* in = sa_of(91);
  const sm::pkt_selector inner_old{0x0A010001, 17u << 24 | 4500, 0xC0A80002u, 17u << 24 | 4500};
  const sm::pkt_selector inner_new{0x0A010001, 17u << 24 | 4500, 0xC0A80009u, 17u << 24 | 4500};
  const sm::pkt_selector inner_between{0x0A010001, 17u << 24 | 4500, 0xC0A80005u, 17u << 24 | 4500};
  EXPECT_TRUE(sm::sadb_in_selectors_hold(in, inner_old));
  EXPECT_FALSE(sm::sadb_in_selectors_hold(in, inner_new));
  std::atomic<bool> done{false};
  std::thread worker([&] {
    while (!done.load()) {
      // Each read sees the range before or after a move.
      EXPECT_LE(sm::chain_selector_match(c, &at_old, false), 1);
      EXPECT_LE(sm::chain_selector_match(c, &at_new, true), 2);
      EXPECT_FALSE(sm::sadb_in_selectors_hold(in, inner_between));
    }
  });
  const uint32_t addrs[2] = {0x0900A8C0, kPeer};  // 192.168.0.9 and back, network order
  const size_t moves = vt_test::cases(2000);
  for (size_t i = 0; i < moves; ++i) {
    Bytes req(22, 0);
    kdev::put_u64(req.data(), 20);
    kdev::put_u32(req.data() + 12, addrs[i % 2]);
    req[18] = 0x11;
    req[19] = 0x94;
    req[20] = 255;
    EXPECT_TRUE(call(8, req).ok);
  }
  done.store(true);
  worker.join();
  EXPECT_EQ(sm::chain_selector_match(c, moves % 2 ? &at_new : &at_old, false), 1);
  EXPECT_TRUE(sm::sadb_in_selectors_hold(in, moves % 2 ? inner_new : inner_old));
  drop(c);
}

}  // namespace

namespace {

// A hard limit on receive, whether the traffic's or that of an algorithm instance past its use limit: the group
// reports its soft limit first unless it did already, then one hard report with the receive reason.
TEST_F(SaExpiry, HardLimitsOnReceiveAreReported) {
  struct Case {
    const char* name;
    int result;
    bool soft_before;
    size_t soft, hard;
  };
  const Case cases[] = {
      {"traffic limit", sm::kXfHardTraffic, false, 1, 1},
      {"instance past its limit", sm::kXfStatus8, false, 1, 1},
      {"instance past its limit after the soft report", sm::kXfStatus8, true, 1, 1},
      {"integrity failure", sm::kXfStatus15, false, 0, 0},
  };
  uint32_t id = 600;
  uint64_t saref = 60;
  auto of = [](uint32_t method, uint64_t ref) {
    size_t n = 0;
    for (const Posted& p : posted(method)) n += kdev::get_u64(p.payload.data()) == ref;
    return n;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    add_pair(id, saref, kHead);
    ASSERT_NE(attach({id}, {id + 1}), nullptr);
    sm::viz_sa* in = sa_of(id + 1);
    sm::sadb_traffic_in(in);
    if (k.soft_before) sm::sadb_transform_result(in, sm::kXfSoftTraffic);
    for (int i = 0; i < 3; ++i) sm::sadb_transform_result(in, k.result);
    EXPECT_EQ(of(sm::kAppSoftTraffic, saref), k.soft);
    EXPECT_EQ(of(sm::kAppHardExpired, saref), k.hard);
    EXPECT_EQ(in->hard_in.load(), k.hard);
    if (k.hard) {
      const Bytes r = posted(sm::kAppHardExpired).back().payload;
      EXPECT_EQ(r[r.size() - 2] & 0x0F, sm::kHardIn);
    }
    id += 2;
    ++saref;
  }
}

// An open request for a multicore DEFLATE instance; its 8-byte handle as a key blob.
Bytes deflate_handle() {
  Bytes req(sm::kZpOpenMinRecord + 1, 0);
  const uint32_t type = sm::kAlgDeflate, open_flags = 8;
  std::memcpy(req.data(), &type, 4);
  std::memcpy(req.data() + 56, "builtin", 7);
  std::memcpy(req.data() + sm::kZpOpenFlagsAt, &open_flags, 4);
  req[sm::kZpOpenParamLenAt] = 1;
  req[sm::kZpOpenMinRecord] = 1;
  uint32_t flags = 0;
  uint64_t ctx = 0;
  EXPECT_EQ(sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &ctx), 1);
  Bytes blob(8);
  std::memcpy(blob.data(), &ctx, 8);
  return blob;
}

// The stat reply's counters: u64 words from the reply's start.
std::vector<uint64_t> stat_counters(uint32_t method, uint32_t sa_id, size_t count) {
  Bytes buf(12 + 80);
  kdev::put_u32(buf.data() + 4, 4);
  kdev::put_u32(buf.data() + 8, method == 0 ? 72 : 56);
  kdev::put_u32(buf.data() + 12, sa_id);
  std::vector<uint64_t> v;
  if (sm::sa_stat_method(&sm::test::engine().sadb, nullptr, buf.data(), method, buf.size()) != 1) return v;
  for (size_t i = 0; i < count; ++i) v.push_back(kdev::get_u64(buf.data() + 4 + 8 * i));
  return v;
}

// An IPcomp SA's counters as the daemon reads them, while it lives and in its destroy record: the compression
// counts of an outbound SA, the decompressed bytes of an inbound one.
TEST_F(SaExpiry, IpcompCountersInStatRepliesAndDestroyRecords) {
  for (const bool inbound : {false, true}) {
    kl::lpsadb_sa_params p;
    p.protocol = 108;
    p.flags = inbound ? 0 : 1;
    p.sa_index = inbound ? 701 : 700;
    p.spi = 0x3412;  // CPI 0x1234
    p.name = "comp";
    p.ike_sa_ref = 70;
    p.peer_address = kPeer;
    p.local_address = kLocal;
    p.selectors = inbound ? &kSelectors : nullptr;
    p.blob1 = deflate_handle();
    ASSERT_TRUE(add(p));
  }
  sm::viz_sa* out = sa_of(700);
  sm::viz_sa* in = sa_of(701);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  // A compressible datagram out and back in.
  sm::pkt_seg* seg = nullptr;
  uint8_t* ip = sm::pkt_alloc(&seg, 128, 0, 1000, 128);
  ASSERT_NE(ip, nullptr);
  for (uint32_t i = 0; i < 1000; ++i) ip[i] = uint8_t("IPcomp payload "[i % 15]);
  std::memset(ip, 0, 20);
  ip[0] = 0x45;
  ip[2] = 1000 >> 8;
  ip[3] = 1000 & 0xFF;
  ip[8] = 64;
  ip[9] = 17;
  sm::xf_report rep{};
  ASSERT_EQ(sm::xf_apply_out(&out->xf, &seg, 0, &rep, 0), sm::kXfOk);
  ASSERT_EQ(seg->ip()[9], 108);
  const uint32_t sent = uint32_t(seg->ip()[2]) << 8 | seg->ip()[3];
  ASSERT_LT(sent, 1000u);
  ASSERT_EQ(sm::xf_apply_in(&in->xf, &seg, 0, &rep, 0), sm::kXfOk);
  EXPECT_EQ(uint32_t(seg->ip()[2]) << 8 | seg->ip()[3], 1000u);
  sm::pkt_free(seg);

  struct Row {
    uint32_t id, method;
    std::vector<uint64_t> counters;
  };
  const Row rows[] = {
      {701, 0, {0, 0, 0, 0, 0, 0, 0, sent}},
      {700, 1, {0, 0, 0, 1, 980, sent - 20}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(stat_counters(r.method, r.id, r.counters.size()), r.counters);
    Bytes id(4);
    kdev::put_u32(id.data(), r.id);
    ASSERT_TRUE(call(1, id).ok);
    const auto gone = posted(8);  // viz_sa_destroyed
    ASSERT_FALSE(gone.empty());
    const Bytes d = gone.back().payload;
    ASSERT_EQ(d.size(), 88u);
    EXPECT_EQ(kdev::get_u32(d.data() + 4), r.id);
    std::vector<uint64_t> recorded;
    for (size_t i = 0; i < r.counters.size(); ++i) recorded.push_back(kdev::get_u64(d.data() + 8 + 8 * i));
    EXPECT_EQ(recorded, r.counters);
  }
}

// Renaming a reference onto an existing one moves the SAs that follow their record to its endpoints: the
// outbound index, and the single-address ranges of their chains' selectors that named the old local address (the
// local half, first) and the old peer (the peer half). Wider ranges stay.
TEST_F(SaExpiry, MergedRecordsMoveTheChainSelectors) {
  const uint32_t follow = kHead | 0x80 | 0x100 | 0x8u;
  add_pair(800, 80, follow, kNatPort);
  auto other = esp(false, 810, 0x01000810, 81, kHead);
  other.peer_address = 0x0300A8C0;   // 192.168.0.3
  other.local_address = 0x0400A8C0;  // 192.168.0.4
  other.peer_port = 0x9511;          // 4501
  ASSERT_TRUE(add(other));
  Bytes r(4);
  kdev::put_u32(r.data(), 1);
  auto put = [&r](uint32_t v) {
    r.resize(r.size() + 4);
    kdev::put_u32(r.data() + r.size() - 4, v);
  };
  put(800);
  put(801);
  put(4);
  put(2);
  for (uint32_t v : {0xC0A80001u, 0u, 0xC0A80001u, 0xFFFFFFFFu, 0xC0A80002u, 0u, 0xC0A80002u, 0xFFFFFFFFu, 0xC0A80002u,
                     0u, 0xC0A80002u, 0xFFFFFFFFu, 0x0A010000u, 0u, 0x0A01FFFFu, 0xFFFFFFFFu})
    put(v);
  put(0);
  sm::sa_chain* c = sm::chain_build(sm::test::engine().filter.chains, r.data(), r.data() + r.size());
  ASSERT_NE(c, nullptr);
  bool hard = false;
  ASSERT_TRUE(sm::chain_sa_ops(sm::test::engine().filter.chains)->attach(c, &hard));
  chains_.push_back(c);

  Bytes rename(16);
  kdev::put_u64(rename.data(), 80);
  kdev::put_u64(rename.data() + 8, 81);
  ASSERT_TRUE(call(4, rename).ok);
  EXPECT_EQ(sa_of(800)->peer_addr, 0x0300A8C0u);
  EXPECT_EQ(sa_of(800)->local_addr, 0x0400A8C0u);
  Bytes exists(11);
  kdev::put_u32(exists.data(), sa_of(800)->spi_wire);
  kdev::put_u32(exists.data() + 4, 0x0300A8C0);
  exists[8] = 0x11;
  exists[9] = 0x95;
  exists[10] = 50;
  EXPECT_TRUE(call(11, exists).ok);
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const sm::sel_range& s : c->selector.ranges) ranges.push_back({s.lo_addr, s.hi_addr});
  // The local half's range of the old peer is not the local address: it stays.
  const std::vector<std::pair<uint32_t, uint32_t>> moved = {
      {0xC0A80004u, 0xC0A80004u}, {0xC0A80002u, 0xC0A80002u}, {0xC0A80003u, 0xC0A80003u}, {0x0A010000u, 0x0A01FFFFu}};
  EXPECT_EQ(ranges, moved);
}

// A host-to-host pair behind a NAT, both selector sets naming the two hosts as the daemon writes them: the local
// side first in the inbound SA's (lpsadb_fill_add_record) and in the chain's (the bundle push of
// daemon/sadb/src/filt_bundle.cpp). Every endpoint move, whether seen on receive, told by the daemon or taken from
// a merged record, rewrites the peer half with the peer and the local half with the local address, so the packets
// between the new endpoints keep matching their chain and their inbound SA.
TEST_F(SaExpiry, EndpointMovesKeepTheHalvesTheDaemonWrites) {
  const uint32_t follow = kHead | 0x80 | 0x100 | 0x8u;
  const kl::SelectorBlock hosts = {
      1, {range(0xC0A80001, 0, 0xC0A80001, 0xFFFFFFFF), range(0xC0A80002, 0, 0xC0A80002, 0xFFFFFFFF)}};
  ASSERT_TRUE(add(esp(false, 850, 0x01000850, 85, follow, kNatPort)));
  auto in = esp(true, 851, 0x01000851, 85, follow, kNatPort);
  in.selectors = &hosts;
  ASSERT_TRUE(add(in));
  Bytes r(4);
  kdev::put_u32(r.data(), 1);
  auto put = [&r](uint32_t v) {
    r.resize(r.size() + 4);
    kdev::put_u32(r.data() + r.size() - 4, v);
  };
  put(850);
  put(851);
  put(2);
  put(1);
  for (uint32_t v : {0xC0A80001u, 0u, 0xC0A80001u, 0xFFFFFFFFu, 0xC0A80002u, 0u, 0xC0A80002u, 0xFFFFFFFFu}) put(v);
  put(0);
  sm::sa_chain* c = sm::chain_build(sm::test::engine().filter.chains, r.data(), r.data() + r.size());
  ASSERT_NE(c, nullptr);
  bool hard = false;
  ASSERT_TRUE(sm::chain_sa_ops(sm::test::engine().filter.chains)->attach(c, &hard));
  chains_.push_back(c);
  constexpr uint32_t kUdp = 17u << 24 | 4500;
  // Host order; the chain's selector is ours first, the inbound check takes a received packet's source first.
  auto follows = [&](uint32_t local, uint32_t peer) {
    const sm::pkt_selector sel{local, kUdp, peer, kUdp};
    return sm::chain_selector_match(c, &sel, false) == 1 &&
           sm::sadb_selector_check(sa_of(851), {peer, kUdp, local, kUdp}, nullptr);
  };
  EXPECT_TRUE(follows(0xC0A80001, 0xC0A80002));

  // The peer's packets come from 192.168.0.3 now.
  sm::sadb_peer_seen(sa_of(851), 0x0300A8C0, kNatPort);
  EXPECT_TRUE(follows(0xC0A80001, 0xC0A80003));
  EXPECT_FALSE(follows(0xC0A80001, 0xC0A80002));

  // The daemon moves both ends: this host to 192.168.0.5, the peer to 192.168.0.4.
  Bytes req(22, 0);
  kdev::put_u64(req.data(), 85);
  kdev::put_u32(req.data() + 8, 0x0500A8C0);
  kdev::put_u32(req.data() + 12, 0x0400A8C0);
  std::memcpy(req.data() + 16, &kNatPort, 2);
  std::memcpy(req.data() + 18, &kNatPort, 2);
  req[20] = 255;
  ASSERT_TRUE(call(8, req).ok);
  EXPECT_TRUE(follows(0xC0A80005, 0xC0A80004));
  EXPECT_FALSE(follows(0xC0A80001, 0xC0A80003));

  // Merged into the record of an IKE SA between 192.168.0.7 and 192.168.0.6: the chain follows (the inbound SA
  // takes the peer only).
  auto other = esp(false, 860, 0x01000860, 86, kHead);
  other.peer_address = 0x0600A8C0;
  other.local_address = 0x0700A8C0;
  ASSERT_TRUE(add(other));
  Bytes rename(16);
  kdev::put_u64(rename.data(), 85);
  kdev::put_u64(rename.data() + 8, 86);
  ASSERT_TRUE(call(4, rename).ok);
  const sm::pkt_selector merged{0xC0A80007, kUdp, 0xC0A80006, kUdp};
  EXPECT_EQ(sm::chain_selector_match(c, &merged, false), 1);
}

}  // namespace
