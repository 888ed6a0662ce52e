// SA release and events against the packet engine's double and a recording IKE engine: kills and removal reports,
// the IPcomp hand-over, soft and hard expiry, the lifetime timers, delayed inbound kills, clearing, unknown SPIs.
#include <engine_double.h>
#include <engine_fixture.h>
#include <sadb/sadb_events.h>
#include <sadb/sadb_reports.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <ike/engine_requests.h>
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <logsink/network_limit.h>
#include <lp_cfg/ikecfg_client.h>
#include <notifyhub/notifyhub.h>
#include <optstore/listener.h>
#include <vt_test/depth.h>
#include <vt_test/wait.h>

#include <event_log_watch.h>

#include "sadb_test_util.h"

namespace {

using namespace sadb_test;
using kernel_link_test::EngineDouble;
using Clock = std::chrono::steady_clock;

// Drives the SA database with removal reports, expiry events, timers and clears, and checks what
// it does to its tables and to its two neighbours. Calls to the packet engine are recorded by a
// double, requests to the IKE engine by RecordingIke, and messages are read back from the event
// log. A typical test inserts a bundle, triggers an event and compares the kills since a mark, the
// requests and the log texts. Reports go in either directly on the test's thread or through the
// engine's channel, and the second way needs waiting. The last tests race several threads over the
// same bundles and feed random reports, then require empty tables.
struct Logged {
  uint16_t id;
  std::string text;
};

// The IKE engine's operations as the SA database calls them, with scripted answers.
class RecordingIke : public IkeEngineOperations {
public:
  // Guards calls and times, as requests also arrive from timer and channel threads.
  std::mutex mu;
  std::vector<std::string> calls;
  // Entry i belongs to calls[i]; both are pushed under one lock, so the two vectors stay in step.
  std::vector<Clock::time_point> times;
  // What deleteIPsecBundle returns. True means the IKE engine takes the delete over; false makes
  // the SA database kill the SAs itself.
  bool delete_answer = false;
  // What delayLivenessCheck returns. False makes the SA database delete the peer's SAs with the
  // DPD reason.
  bool liveness_answer = true;

  void note(const std::string& s) {
    std::lock_guard lock(mu);
    calls.push_back(s);
    times.push_back(Clock::now());
  }
  // Returns a copy, so a test can go through it while other threads keep adding calls.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return calls;
  }
  // SPIs arrive in network order and are printed as host numbers. The third slot carries a 16-bit
  // value, so it is narrowed and converted with ntohs; ntohl would move it into the upper half.
  static std::string spis_text(const uint32_t (&s)[3]) {
    return std::to_string(ntohl(s[0])) + "/" + std::to_string(ntohl(s[1])) + "/" +
           std::to_string(ntohs(uint16_t(s[2])));
  }
  // The operations that only return false or do nothing leave no entry in calls, so a test
  // comparing the whole list would not notice them.
  bool clearRule(uint32_t, IkeDoneCallback, const uint32_t&) override { return false; }
  void scheduleReconfigConfigChange() override {}
  bool pause(IkeDoneCallback) override { return false; }
  void resume() override {}
  bool startPmpSession(uint64_t, uint32_t, uint64_t, const uint32_t&) override { return false; }
  bool deleteIkeSa(uint64_t) override { return false; }
  void updateRemoteIpPort(uint64_t sa, const IkeEndpointRecord& peer) override {
    note("peer " + std::to_string(sa) + " " + ike_ipv4_text(peer.address) + ":" + std::to_string(peer.port));
  }
  bool rekeyIPsecSa(uint64_t sa, const IkeSelectorPair&, const IkeBundleKey& key, const uint32_t& rule,
                    const uint32_t (&spis)[3], uint32_t reason) override {
    // The first four bytes of the key hold the filter id. They are copied out because a byte array
    // need not be aligned for a uint32_t.
    uint32_t filter;
    std::memcpy(&filter, key.bytes, 4);
    note("rekey " + std::to_string(sa) + " " + spis_text(spis) + " filter " + std::to_string(filter) + " rule " +
         std::to_string(rule) + " reason " + std::to_string(reason));
    return true;
  }
  bool deleteIPsecSa(uint64_t, uint32_t, uint32_t, uint32_t) override { return false; }
  bool deleteIPsecBundle(uint64_t sa, const uint32_t (&spis)[3], uint32_t reason) override {
    note("delete " + std::to_string(sa) + " " + spis_text(spis) + " reason " + std::to_string(reason));
    return delete_answer;
  }
  bool delayLivenessCheck(uint64_t sa) override {
    note("liveness " + std::to_string(sa));
    return liveness_answer;
  }
  bool notifyPeer(uint32_t mode, const IkeEndpointRecord& peer, const IkeEndpointRecord& local, uint32_t kind,
                  uint32_t spi) override {
    // Addresses and ports come in host order and are printed as they are; only the SPI is still in
    // network order.
    note("notify " + std::to_string(mode) + " " + ike_ipv4_text(peer.address) + ":" + std::to_string(peer.port) + " " +
         ike_ipv4_text(local.address) + ":" + std::to_string(local.port) + " kind " + std::to_string(kind) + " spi " +
         std::to_string(ntohl(spi)));
    return true;
  }
};

// Builds the 88-byte report of a removed SA: direction at offset 0, SA index at 4, a 64-bit
// counter at 8 and zeros after that. The direction is the lowest bit of the index, 0 for inbound
// and 1 for outbound, so the two can't disagree.
std::vector<uint8_t> removal(uint32_t index, uint32_t counter0 = 7) {
  std::vector<uint8_t> r(88, 0);
  const uint32_t type = index & 1;
  std::memcpy(r.data(), &type, 4);
  std::memcpy(r.data() + 4, &index, 4);
  const uint64_t c = counter0;
  std::memcpy(r.data() + 8, &c, 8);
  return r;
}

class SadbEvents : public ::testing::Test {
protected:
  void SetUp() override {
    // The tables are emptied before the engine starts, because from then on its channel can call
    // into them.
    reset_tables();
    lpsadb_tables().released = 0;
    kernel_link::KcallBindings b;
    lpsadb_fill_sa_bindings(b);
    ASSERT_TRUE(engine_.start(b)) << engine_.error();
    dbl_ = &engine_.engine();
    ASSERT_EQ(InitNotifyhub(), 0);
    // The tests compare message texts, so verbose logging is on by default; the heavy concurrent
    // tests switch it off again.
    ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
    ZOZIDUV::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.set(5);
    // Collects the ids of removed bundles in order. The lock is needed because a report sent
    // through the channel is handled on another thread.
    lpsadb_set_sa_removed_listener([this](const lpsadb_bundle& bundle) {
      std::lock_guard lock(mu_);
      removed_.push_back(bundle.id);
    });
    // Taken last, so engine calls made during the setup are not counted.
    mark_ = dbl_->calls().size();
  }
  void TearDown() override {
    // RecordingIke objects are locals of the test bodies, so the registration is dropped before
    // the steps below, which could otherwise lead to a call on one.
    ike_engine_register(nullptr);
    // Clearing also calls the packet engine, so it has to come before the engine is stopped. It
    // drops queued kills too, which keeps them from firing in the next test.
    lpsadb_clear();
    stop_timers();
    FreeNotifyhub();
    // The listener captures the fixture and must not outlive it.
    lpsadb_set_sa_removed_listener(nullptr);
    engine_.stop();
    dbl_ = nullptr;
    reset_tables();
    lpsadb_tables().released = 0;
    ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
    ZOZIDUV::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.set(5);
  }
  // Collects the bundles under the shared lock and stops their timers after it is released, so no
  // timer is stopped while this thread holds the tables. The plain pointers are good only while no
  // bundle is removed in between.
  static void stop_timers() {
    std::vector<lpsadb_bundle*> all;
    {
      lpsadb_shared_guard guard;
      lpsadb_lock_shared(guard);
      for (auto& [id, b] : lpsadb_tables().bundles) all.push_back(b.get());
    }
    for (auto* b : all) EM_DelTimeShot(&b->lifetime_timer.shot);
  }

  // The SA indexes killed since the mark, in order.
  std::vector<uint32_t> kills() {
    // Takes only calls of the kill method with a 4-byte payload, which is the SA index. Refused
    // kills would be listed too if the double records them, so check the log text for the outcome.
    std::vector<uint32_t> out;
    const auto calls = dbl_->calls();
    for (size_t i = mark_; i < calls.size(); ++i)
      if (calls[i].interface == "viz_sa" && calls[i].method == "viz_sa_kill_wrapper" && calls[i].payload.size() == 4) {
        uint32_t v;
        std::memcpy(&v, calls[i].payload.data(), 4);
        out.push_back(v);
      }
    return out;
  }
  // Counts calls by method name alone since the mark, whatever the interface.
  size_t engine_calls(const std::string& method) {
    size_t n = 0;
    const auto calls = dbl_->calls();
    for (size_t i = mark_; i < calls.size(); ++i) n += calls[i].method == method;
    return n;
  }
  // The records of the event log that fit the message's text.
  std::vector<Logged> logged(uint16_t id) {
    std::vector<Logged> out;
    for (const std::string& text : log_.texts(id)) out.push_back({id, text});
    return out;
  }
  bool logged_text(uint16_t id, const std::string& part) {
    for (const auto& l : logged(id))
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }
  std::string all_text() {
    std::string s;
    for (const auto& [id, text] : log_.messages()) s += std::to_string(id) + " " + text + "\n";
    return s;
  }
  // Calls the handler directly, so its effects are visible as soon as this returns. Reports sent
  // with inject are handled on another thread and need waitUntil.
  void report(uint32_t index) {
    const auto r = removal(index);
    lp_sadb_delete_sa_pair(r.data());
  }

  kernel_link_test::EngineFixture engine_{"sadbev"};
  // Belongs to engine_ and is valid only between its start and stop.
  EngineDouble* dbl_ = nullptr;
  // Position in the double's call list from which kills() and engine_calls() look. Tests move it
  // forward to ignore earlier calls.
  size_t mark_ = 0;
  std::mutex mu_;
  logsink_test::EventLogWatch log_;
  std::vector<uint32_t> removed_;
};

// An SA index packs three parts: index = 8 * bundle + 2 * pair number + direction. For bundle 9, 8
// * 9 + 5 = 77: the low bit 1 is out, 77 / 2 = 38 is the pair id, 38 % 4 = 2 the pair number and
// 77 / 8 = 9 the bundle.
TEST_F(SadbEvents, KillTextNamesTheIndexParts) {
  const idref owner = lpsadb_saref_owner(0x1122);
  const uint32_t b = 9;
  lpsadb_sa_kill(8 * b + 5, "here", &owner);
  EXPECT_EQ(kills(), std::vector<uint32_t>{8 * b + 5});
  EXPECT_TRUE(logged_text(409,
                          "viz_sa_kill ok, idx: #77, type: out (bndid: #9, pairid: #38, pnum: 2), called from: "
                          "here"))
      << all_text();
  // A refused kill is logged as failed and not raised to the caller. Index 76 differs from 77 only
  // in its low bit, so it is the inbound SA of the same pair, and a null owner is accepted.
  dbl_->refuse_method("viz_sa", "viz_sa_kill_wrapper");
  lpsadb_sa_kill(8 * b + 4, "there", nullptr);
  EXPECT_TRUE(logged_text(409, "viz_sa_kill fail, idx: #76, type: in (bndid: #9, pairid: #38, pnum: 2)")) << all_text();
}

TEST_F(SadbEvents, InThenOutRemovesPairBundleAndOwner) {
  auto* b = insert(make_bundle(3, 1u << LPSADB_SLOT_ESP), owner_of(0x77));
  b->delete_reason = LPSADB_DEL_DELETE_PAYLOAD;
  // Indexes and SPIs are copied first, since the pair and the bundle are gone after the second
  // report.
  const uint32_t in = b->esp->in.sa_index, out = b->esp->out.sa_index;
  const uint32_t in_spi = b->esp->in.spi, out_spi = b->esp->out.spi;
  // Through the engine's channel: the binding decodes the report.
  ASSERT_TRUE(dbl_->inject("sa_app", "viz_sa_destroyed_wrapper", removal(in)));
  // The report is handled on the channel's thread; the log message shows that the inbound half is
  // done.
  ASSERT_TRUE(vt_test::waitUntil([&] { return !logged(420).empty(); })) << all_text();
  EXPECT_TRUE(logged_text(420, "ESP")) << all_text();
  {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    // Only the inbound lookup fails now. The outbound SA is found by SPI and remote endpoint, and
    // the bundle stays until both directions are reported.
    EXPECT_EQ(lpsadb_find_in_sa_pair(LPSADB_PROTO_ESP, in_spi), nullptr);
    EXPECT_NE(lpsadb_find_out_sa_pair(LPSADB_PROTO_ESP, out_spi, owner_of(0x77).remote), nullptr);
    EXPECT_NE(lpsadb_find_bundle(3), nullptr);
  }
  EXPECT_TRUE(logged(425).empty());
  ASSERT_TRUE(dbl_->inject("sa_app", "viz_sa_destroyed_wrapper", removal(out)));
  // Message 426 marks the bundle's removal, so waiting for it covers the pair's message 425, which
  // carries the delete reason.
  ASSERT_TRUE(vt_test::waitUntil([&] { return !logged(426).empty(); })) << all_text();
  ASSERT_EQ(logged(425).size(), 1u);
  EXPECT_NE(logged(425)[0].text.find("DeletePayload"), std::string::npos) << logged(425)[0].text;
  {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    EXPECT_EQ(lpsadb_find_bundle(3), nullptr);
    EXPECT_EQ(lpsadb_tables().owners.count(0x77), 0u);
    EXPECT_EQ(lpsadb_find_out_sa_pair(LPSADB_PROTO_ESP, out_spi, owner_of(0x77).remote), nullptr);
    EXPECT_EQ(lpsadb_get_stats()->bundles_now, 0u);
    EXPECT_EQ(lpsadb_get_stats()->esp_pairs, 0u);
  }
  EXPECT_EQ(removed_, std::vector<uint32_t>{3});
  // A second report for the same direction, and one for a bundle never known.
  report(out);
  EXPECT_TRUE(logged(418).size() == 1) << all_text();
  // Both unknown cases end the same way, with message 418 and no change: a direction already
  // reported, and bundle 40, which was never inserted.
  report(lpsadb_sa_index(lpsadb_pair_id(40, LPSADB_SLOT_ESP), 0));
  EXPECT_EQ(logged(418).size(), 2u);
}

TEST_F(SadbEvents, LastBundleTakesTheOwnerAndReleasesItsAssignedAddress) {
  lpsadb_owner o = owner_of(0x79);
  // The log prints the identity as bytes in memory order, so 0x4455 appears as 5544 followed by
  // zeros.
  o.identity_value = 0x4455;
  auto* a = insert(make_bundle(30, 1u << LPSADB_SLOT_ESP), o);
  // Held in host order: 0x0A010203 is 10.1.2.3.
  a->ikecfg_address = 0x0A010203;
  auto* b = insert(make_bundle(31, 1u << LPSADB_SLOT_ESP), o);
  for (auto* x : {a, b}) {
    report(x->esp->in.sa_index);
    report(x->esp->out.sa_index);
    // Taken after the reports and released at the end of each round, because the next reports have
    // to change the same tables.
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    // Two bundles share this owner, so it survives the removal of the first and goes with the
    // second.
    EXPECT_EQ(lpsadb_tables().owners.count(0x79), x == a ? 1u : 0u);
  }
  std::vector<std::string> cfg;
  for (const auto& [id, text] : log_.messages())
    if (text.find("[IKECFG_CLIENT] ") != std::string::npos) cfg.push_back(text);
  // One release message in total, although two bundles were removed.
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_NE(cfg[0].find("lpIkeCfgClientReleaseParams idref not found: 5544000000000000, saikecfgaddr: 10.1.2.3, "
                        "reason: IPsec SA removed"),
            std::string::npos)
      << cfg[0];
  // The next bundle of the saref makes a new owner record.
  insert(make_bundle(32, 1u << LPSADB_SLOT_ESP), o);
  lpsadb_shared_guard guard;
  lpsadb_lock_shared(guard);
  // A count of 1 shows a fresh record; the two earlier bundles left nothing behind in it.
  EXPECT_EQ(lpsadb_tables().owners.at(0x79)->bundle_count, 1u);
}

// Reports the outbound half first, so the order of the two directions doesn't matter. The repeated
// inbound report must not lower the AH count a second time or touch the ESP pair, which keeps the
// bundle alive.
TEST_F(SadbEvents, OnePairOfTwoLeavesTheBundle) {
  auto* b = insert(make_bundle(4, 1u << LPSADB_SLOT_ESP | 1u << LPSADB_SLOT_AH), owner_of(0x78));
  const uint32_t ah_in = b->ah->in.sa_index, ah_out = b->ah->out.sa_index;
  report(ah_out);
  report(ah_in);
  report(ah_in);
  EXPECT_EQ(logged(419).size(), 1u) << all_text();
  EXPECT_EQ(logged(425).size(), 1u);
  EXPECT_TRUE(logged(426).empty());
  lpsadb_shared_guard guard;
  lpsadb_lock_shared(guard);
  EXPECT_NE(lpsadb_find_bundle(4), nullptr);
  EXPECT_EQ(lpsadb_get_stats()->ah_pairs, 0u);
  EXPECT_EQ(lpsadb_get_stats()->esp_pairs, 1u);
}

TEST_F(SadbEvents, SharedOutboundSpiStaysFindable) {
  auto* a = insert(make_bundle(5, 1u << LPSADB_SLOT_ESP), owner_of(0x81, 0x0A000002));
  auto b2 = make_bundle(6, 1u << LPSADB_SLOT_ESP);
  // The peer chooses the SPI for traffic sent to it, so two peers can pick the same number. It is
  // set before the insert so that the outbound index is built with it.
  b2->esp->out.spi = a->esp->out.spi;
  auto* b = insert(std::move(b2), owner_of(0x82, 0x0A000003));
  const uint32_t spi = a->esp->out.spi;
  report(a->esp->out.sa_index);
  lpsadb_shared_guard guard;
  lpsadb_lock_shared(guard);
  EXPECT_EQ(lpsadb_find_out_sa_pair(LPSADB_PROTO_ESP, spi, owner_of(0x82, 0x0A000003).remote), b->esp);
  EXPECT_EQ(lpsadb_find_out_sa_pair(LPSADB_PROTO_ESP, spi, owner_of(0x81, 0x0A000002).remote), nullptr);
}

TEST_F(SadbEvents, SharedIpcompHandsOverThenIsKilled) {
  auto* a = insert(make_bundle(7, 1u << LPSADB_SLOT_ESP | 1u << LPSADB_SLOT_IPCOMP), owner_of(0x90));
  auto bb = make_bundle(8, 1u << LPSADB_SLOT_ESP);
  // Both bundles point to one IPcomp pair, which was created with bundle 7 and carries SA indexes
  // made from that id.
  bb->ipcomp = a->ipcomp;
  auto* b = insert(std::move(bb), owner_of(0x90));
  {
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    // The ring links the bundles that share the pair. Joining it changes shared state, so the
    // exclusive lock is held.
    lpsadb_ring_join(&a->ipcomp_ring, &b->ipcomp_ring);
  }
  lpsadb_sa_pair* c = a->ipcomp;
  const uint32_t c_in = c->in.sa_index, c_out = c->out.sa_index;
  report(a->esp->in.sa_index);
  report(a->esp->out.sa_index);
  {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    EXPECT_EQ(lpsadb_find_bundle(7), nullptr);
    // Bundle 7 ends with its ESP pair, but the IPcomp pair moves to bundle 8 and is not killed.
    // The hand-over entry under 7 is kept because the pair's indexes still name that bundle.
    EXPECT_EQ(c->bundle, b);
    EXPECT_EQ(lpsadb_tables().ipcomp_handover.count(7), 1u);
  }
  EXPECT_TRUE(kills().empty());
  report(b->esp->in.sa_index);
  report(b->esp->out.sa_index);
  // Bundle 8 was the last user, so its end kills both directions of the shared pair.
  EXPECT_EQ(kills(), (std::vector<uint32_t>{c_in, c_out}));
  EXPECT_TRUE(logged_text(409, "called from: lp_sadb_delete_sa_pair -> lp_sadb_bundle_release_ipcomp_ in"));
  EXPECT_TRUE(logged_text(409, "called from: lp_sadb_delete_sa_pair -> lp_sadb_bundle_release_ipcomp_ out"));
  // The engine's reports name the first bundle's id: the hand-over map leads to the pair.
  report(c_in);
  report(c_out);
  EXPECT_TRUE(logged(418).empty()) << all_text();
  lpsadb_shared_guard guard;
  lpsadb_lock_shared(guard);
  EXPECT_TRUE(lpsadb_tables().bundles.empty());
  EXPECT_TRUE(lpsadb_tables().ipcomp_handover.empty());
  EXPECT_TRUE(lpsadb_tables().owners.empty());
  // Bundle 8 is reported as removed once, after 7; the shared pair's own reports add no further
  // entry.
  EXPECT_EQ(removed_, (std::vector<uint32_t>{7, 8}));
}

TEST_F(SadbEvents, DelayedInboundKill) {
  auto* b = insert(make_bundle(10, 1u << LPSADB_SLOT_ESP), owner_of(0xA0));
  const idref owner = lpsadb_saref_owner(0xA0);
  // A delay of 0 kills within the call itself and queues nothing.
  ZOZIDUV::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.set(0);
  process_task_by_idx(b->esp->in.sa_index, 0, "sadbDeleteInSa", owner);
  EXPECT_EQ(kills(), std::vector<uint32_t>{b->esp->in.sa_index});
  EXPECT_EQ(lpsadb_queued_tasks(), 0u);

  mark_ = dbl_->calls().size();
  ZOZIDUV::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.set(3);
  const auto start = Clock::now();
  // The outbound index does as well here, as the queue works on the number and doesn't check the
  // direction.
  process_task_by_idx(b->esp->out.sa_index, 0, "sadbDeleteInSa", owner);
  EXPECT_TRUE(kills().empty());
  EXPECT_EQ(lpsadb_queued_tasks(), 1u);
  ASSERT_TRUE(vt_test::waitUntil([&] { return !kills().empty(); }, std::chrono::milliseconds(8000)));
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  // The lower bound is a second below the delay of 3, because a timer that ticks once a second can
  // cut the first one short.
  EXPECT_GE(waited, 2.0);
  EXPECT_LE(waited, 6.0);  // one-second timers, on a loaded machine
  // The engine sees the kill before the timer thread logs it and drops the task.
  EXPECT_TRUE(vt_test::waitUntil([&] { return logged_text(409, "called from: process_tasks: sadbDeleteInSa"); },
                                 std::chrono::milliseconds(5000)))
      << all_text();
  EXPECT_TRUE(vt_test::waitUntil([&] { return lpsadb_queued_tasks() == 0u; }, std::chrono::milliseconds(5000)));
}

TEST_F(SadbEvents, KillsDueTogetherKeepTheirOrder) {
  ZOZIDUV::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.set(1);
  const idref owner = lpsadb_saref_owner(0xA2);
  // No bundles with these indexes exist; a queued kill needs only the number. All three fall due
  // in the same second and must go out in the order they were queued.
  for (uint32_t i : {200u, 208u, 216u}) process_task_by_idx(i, 0, "sadbDeleteInSa", owner);
  ASSERT_TRUE(vt_test::waitUntil([&] { return kills().size() == 3; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(kills(), (std::vector<uint32_t>{200, 208, 216}));
  EXPECT_TRUE(vt_test::waitUntil([&] { return lpsadb_queued_tasks() == 0u; }, std::chrono::milliseconds(5000)));
}

TEST_F(SadbEvents, RekeyKillsTheOlderQueuedInboundAtOnce) {
  // Long enough that no queued kill can fire during the test, so the one kill seen must come from
  // the third call.
  ZOZIDUV::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.set(30);
  const idref owner = lpsadb_saref_owner(0xA1);
  process_task_by_idx(100, 0, "sadbDeleteInSa", owner);
  process_task_by_idx(108, 0, "sadbDeleteInSa", owner);
  // The second argument names the older SA, 100, which is still queued. It is killed at once and
  // leaves the queue, while 116 joins it, so 108 and 116 remain.
  process_task_by_idx(116, 100, "sadbDeleteOutSa", owner);
  EXPECT_EQ(kills(), std::vector<uint32_t>{100});
  EXPECT_TRUE(logged_text(409, "called from: process_task_by_idx: sadbDeleteOutSa(sadbDeleteInSa), idx 116"))
      << all_text();
  EXPECT_EQ(lpsadb_queued_tasks(), 2u);
  lpsadb_clear();
  EXPECT_TRUE(logged_text(410, "clear_tasks size: ")) << all_text();
  EXPECT_TRUE(logged_text(410, "2")) << all_text();
  EXPECT_EQ(lpsadb_queued_tasks(), 0u);
  // Clearing drops the two waiting kills without sending them, since the engine gets one clear
  // call for the whole database.
  EXPECT_EQ(kills(), std::vector<uint32_t>{100});
  EXPECT_EQ(engine_calls("viz_sadb_clear_wrapper"), 1u);
}

// Clearing marks every SA dead but leaves the bundle in the tables. The queued kill is thrown
// away, not sent.
TEST_F(SadbEvents, ClearMarksDeadAndKillsNothing) {
  auto* b = insert(make_bundle(11, 1u << LPSADB_SLOT_ESP | 1u << LPSADB_SLOT_AH), owner_of(0xB0));
  ZOZIDUV::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.set(10);
  process_task_by_idx(b->esp->in.sa_index, 0, "sadbDeleteInSa", lpsadb_saref_owner(0xB0));
  lpsadb_clear();
  EXPECT_TRUE(logged_text(410, "clear_tasks size: ")) << all_text();
  EXPECT_TRUE(kills().empty());
  EXPECT_EQ(engine_calls("viz_sadb_clear_wrapper"), 1u);
  EXPECT_TRUE(b->esp->in_dead && b->esp->out_dead && b->ah->in_dead && b->ah->out_dead);
  EXPECT_NE(lpsadb_find_bundle(11), nullptr);
}

TEST_F(SadbEvents, SoftEventsAskOneRekey) {
  RecordingIke ike;
  ike_engine_register(&ike);
  auto bb = make_bundle(12, 1u << LPSADB_SLOT_ESP);
  // The filter id and the rule come back in the rekey request, so values other than zero show that
  // they are passed on.
  bb->filter.filter_id = 44;
  bb->ipsec_rule = 5;
  auto* b = insert(std::move(bb), owner_of(0xC0));
  const std::vector<lpsadb_sa_entry> in{{b->esp->in.spi, LPSADB_PROTO_ESP}}, out{{b->esp->out.spi, LPSADB_PROTO_ESP}};
  LPSADB_sa_soft_trf_expired(0xC0, in, out, 3);
  LPSADB_sa_soft_lifetime_expired(0xC0, in, out, 3);
  // The first event wins and its reason, 3 for traffic, is the one sent; the lifetime event after
  // it asks for nothing. The inbound SPI of bundle 12 is 12 * 16 + 2 = 194, or C2 in the log.
  EXPECT_EQ(ike.seen(), std::vector<std::string>{"rekey 192 0/194/0 filter 44 rule 5 reason 3"});
  EXPECT_TRUE(logged_text(409, "LPSADB_sa_soft_expired (#12), reason: TrafficExceeded, Esp spi-in: 000000C2"))
      << all_text();
  // Unknown SPI: logged with the engine's SA id; an empty list asks for nothing.
  LPSADB_sa_soft_trf_expired(0xC0, {{htonl(999), LPSADB_PROTO_ESP}}, {}, 31);
  EXPECT_TRUE(logged_text(409, "SA not found isar: C000000000000000 in_sa_id: 31, spi-in: 000003E7, proto: 50"))
      << all_text();
  // Only the inbound list selects a bundle, so a valid outbound list alone has no effect.
  LPSADB_sa_soft_trf_expired(0xC0, {}, out, 31);
  EXPECT_EQ(ike.seen().size(), 1u);
}

// The engine's own reports through the channel: a soft traffic expiry and an unknown SPI.
TEST_F(SadbEvents, EngineReportsThroughTheChannel) {
  RecordingIke ike;
  ike_engine_register(&ike);
  auto* b = insert(make_bundle(25, 1u << LPSADB_SLOT_ESP), owner_of(0xC5));
  // Appends raw bytes in host memory order; fields that travel in network order are converted
  // before the call.
  auto put = [](std::vector<uint8_t>& out, const void* p, size_t n) {
    out.insert(out.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  };
  // Layout of the report: 8 bytes of SA reference, index, number of pairs, then SPI and protocol
  // for inbound and for outbound, and 8 zero bytes, 40 in all. The SPIs are copied as stored,
  // already in network order.
  std::vector<uint8_t> soft;
  const uint64_t ref = 0xC5;
  const uint32_t index = 9, pairs = 1, esp = 50, zero = 0;
  put(soft, &ref, 8);
  put(soft, &index, 4);
  put(soft, &pairs, 4);
  put(soft, &b->esp->in.spi, 4);
  put(soft, &esp, 4);
  put(soft, &b->esp->out.spi, 4);
  put(soft, &esp, 4);
  put(soft, &zero, 4);
  put(soft, &zero, 4);
  ASSERT_TRUE(dbl_->inject("sa_app", "viz_group_soft_trf_expired_wrapper", soft));
  ASSERT_TRUE(vt_test::waitUntil([&] { return !ike.seen().empty(); })) << all_text();
  // Bundle 25 gives the inbound SPI 25 * 16 + 2 = 402, or 0x192, and reference 0xC5 is 197.
  EXPECT_EQ(ike.seen()[0], "rekey 197 0/402/0 filter 0 rule 0 reason 3");
  EXPECT_TRUE(
      logged_text(409, "LPSADB_sa_soft_trf_expired isar: C500000000000000 in: esp(00000192) out: esp(0000019A)"))
      << all_text();
  // SPI, peer and local addresses, ports, protocol kind 1 (ESP); addresses and ports in network order.
  std::vector<uint8_t> invalid;
  const uint32_t spi = htonl(0x777), peer = htonl(0x0A000002), local = htonl(0x0A000001);
  const uint16_t port = htons(4500);
  const uint8_t kind = 1;
  put(invalid, &spi, 4);
  put(invalid, &peer, 4);
  put(invalid, &local, 4);
  put(invalid, &port, 2);
  put(invalid, &port, 2);
  put(invalid, &kind, 1);
  ASSERT_TRUE(dbl_->inject("sa_app", "viz_invalid_spi_wrapper", invalid));
  ASSERT_TRUE(vt_test::waitUntil([&] { return ike.seen().size() == 2; })) << all_text();
  // SPI 0x777 is 1911. The addresses and ports reach the IKE engine in host order after travelling
  // in network order.
  EXPECT_EQ(ike.seen()[1], "notify 1 10.0.0.2:4500 10.0.0.1:4500 kind 1 spi 1911");
}

TEST_F(SadbEvents, SoftEventForRekeyedPairsAsksNothing) {
  RecordingIke ike;
  ike_engine_register(&ike);
  auto* b = insert(make_bundle(13, 1u << LPSADB_SLOT_ESP | 1u << LPSADB_SLOT_IPCOMP), owner_of(0xC1));
  // A non-zero value marks the pair as already replaced, so a late soft event must not ask for a
  // second rekey. The IPcomp pair without such a mark doesn't change that.
  b->esp->rekeyed_to_spi = htonl(5000);
  LPSADB_sa_soft_seq_number_overflow(0xC1, {{b->esp->in.spi, LPSADB_PROTO_ESP}}, {}, 0);
  EXPECT_TRUE(ike.seen().empty());
  EXPECT_TRUE(logged_text(409, "Esp spi-in: 000000D2(rekeyed), IPcomp spi-in: ")) << all_text();
}

TEST_F(SadbEvents, HardEventKillsWhenTheEngineDeclines) {
  RecordingIke ike;
  auto* b = insert(make_bundle(14, 1u << LPSADB_SLOT_ESP), owner_of(0xD0));
  const std::vector<lpsadb_sa_entry> in{{b->esp->in.spi, LPSADB_PROTO_ESP}};
  // Without an engine the SAs are killed here.
  LPSADB_sa_hard_trf_expired(0xD0, in, {});
  // Only the inbound SPI is passed in, but the event kills both directions of the pair.
  EXPECT_EQ(kills(), (std::vector<uint32_t>{b->esp->in.sa_index, b->esp->out.sa_index}));
  EXPECT_EQ(b->delete_reason, uint32_t(LPSADB_DEL_TRAFFIC_EXCEEDED));
  ike_engine_register(&ike);
  mark_ = dbl_->calls().size();
  // The IKE engine accepts the delete, so the database leaves the SAs alone.
  ike.delete_answer = true;
  LPSADB_sa_seq_overflow(0xD0, in, {});
  EXPECT_TRUE(kills().empty());
  ike.delete_answer = false;
  LPSADB_sa_hard_lifetime_expired(0xD0, in, {});
  // The engine is asked first and declines, so the database kills both SAs. The earlier kills
  // don't prevent this, as no removal has been reported and the bundle is still there.
  EXPECT_EQ(kills().size(), 2u);
  EXPECT_EQ(ike.seen(), (std::vector<std::string>{"delete 208 0/226/0 reason 4", "delete 208 0/226/0 reason 2"}));
  // An empty inbound list does nothing.
  mark_ = dbl_->calls().size();
  LPSADB_sa_hard_lifetime_expired(0xD0, {}, in);
  EXPECT_TRUE(kills().empty());
  EXPECT_EQ(ike.seen().size(), 2u);
}

TEST_F(SadbEvents, EqualLifetimesRekeyThenDeleteASecondLater) {
  RecordingIke ike;
  ike.delete_answer = true;
  ike_engine_register(&ike);
  // The packet engine is asked for permission before a timer starts a rekey; a reply of 1 grants
  // it.
  dbl_->set_reply("viz_sa", "viz_sadb_check_may_rekey_wrapper", {1});
  auto bb = make_bundle(15, 1u << LPSADB_SLOT_ESP);
  // With both lifetimes at 1 second, soft and hard expiry would coincide. The rekey must still
  // come first, with the delete about a second behind it.
  bb->soft_lifetime = bb->hard_lifetime = 1;
  auto* b = insert(std::move(bb), owner_of(0xE0));
  lpsadb_start_lifetime_timer(b);
  // Waits for both requests, so the list is complete when their order and the time between them
  // are checked.
  ASSERT_TRUE(vt_test::waitUntil([&] { return ike.seen().size() >= 2; }, std::chrono::milliseconds(6000)));
  const auto seen = ike.seen();
  EXPECT_EQ(seen[0], "rekey 224 0/242/0 filter 0 rule 0 reason 2");
  EXPECT_EQ(seen[1], "delete 224 0/242/0 reason 2");
  const double gap = std::chrono::duration<double>(ike.times[1] - ike.times[0]).count();
  // Wide bounds around one second, since the timers tick in whole seconds.
  EXPECT_GE(gap, 0.5);
  EXPECT_LE(gap, 2.5);
  EXPECT_TRUE(logged_text(409, "LPSADB_sa_soft_lifetime_expired_timer_ (#15), Esp spi-in: 000000F2")) << all_text();
  EXPECT_TRUE(logged_text(409, "LPSADB_sa_hard_lifetime_expired_timer_ (#15), ESP spi-in: 000000F2")) << all_text();
  // While the engine's Delete waits for the peer, the outbound SA is gone at once and the inbound one stays.
  ASSERT_TRUE(vt_test::waitUntil([&] { return !kills().empty(); }, std::chrono::milliseconds(2000)));
  EXPECT_EQ(kills(), (std::vector<uint32_t>{b->esp->out.sa_index}));
  EXPECT_TRUE(b->esp->out_dead);
  EXPECT_FALSE(b->esp->in_dead);
  report(b->esp->out.sa_index);
  ASSERT_NE(lpsadb_find_bundle(15), nullptr);
  // The bundle's removal stops its timer.
  report(b->esp->in.sa_index);
  EXPECT_EQ(lpsadb_find_bundle(15), nullptr);
}

TEST_F(SadbEvents, TimerWithoutRekeyPermissionLeavesTheMarker) {
  RecordingIke ike;
  ike_engine_register(&ike);
  // A reply of 0 refuses the rekey.
  dbl_->set_reply("viz_sa", "viz_sadb_check_may_rekey_wrapper", {0});
  auto bb = make_bundle(16, 1u << LPSADB_SLOT_ESP);
  bb->soft_lifetime = 1;
  // Keeps the hard expiry well out of the test, so nothing but the soft timer can act.
  bb->hard_lifetime = 30;
  auto* b = insert(std::move(bb), owner_of(0xE1));
  lpsadb_start_lifetime_timer(b);
  ASSERT_TRUE(vt_test::waitUntil([&] { return engine_calls("viz_sadb_check_may_rekey_wrapper") == 1; },
                                 std::chrono::milliseconds(5000)));
  // A missing request can't be waited for, so the test gives a wrong one some time to show up
  // after the permission check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(ike.seen().empty());
  // A later soft event of the engine still starts the rekey.
  LPSADB_sa_soft_lifetime_expired(0xE1, {{b->esp->in.spi, LPSADB_PROTO_ESP}}, {}, 0);
  // The refused timer must not use up the bundle's single rekey, or the SA would expire without a
  // replacement.
  EXPECT_EQ(ike.seen().size(), 1u);
}

TEST_F(SadbEvents, DeadPeerDetectionAndPeerChange) {
  RecordingIke ike;
  auto* b = insert(make_bundle(17, 1u << LPSADB_SLOT_ESP), owner_of(0xF0));
  LPSADB_sa_start_dpd(0xF0);  // no engine: nothing
  EXPECT_TRUE(kills().empty());
  ike_engine_register(&ike);
  LPSADB_sa_start_dpd(0xF0);
  EXPECT_TRUE(kills().empty());
  // The IKE engine can't do the liveness check, so the peer counts as dead and its SAs are killed.
  // Compare the call without any engine above, which kills nothing.
  ike.liveness_answer = false;
  LPSADB_sa_start_dpd(0xF0);
  EXPECT_EQ(kills(), (std::vector<uint32_t>{b->esp->in.sa_index, b->esp->out.sa_index}));
  EXPECT_EQ(b->delete_reason, uint32_t(LPSADB_DEL_DPD));
  EXPECT_TRUE(logged_text(409, "sadbDeleteSaGroup saref: F000000000000000, reason: DPD, found, todel count: 2"))
      << all_text();
  // Takes address and port in network order. The IKE engine is told and the owner's remote
  // endpoint is updated, both in host order, with protocol 17 for UDP.
  LPSADB_sa_esp_udp_peer_changed(0xF0, htonl(0x0A090909), htons(4501));
  EXPECT_EQ(ike.seen().back(), "peer 240 10.9.9.9:4501");
  lpsadb_shared_guard guard;
  lpsadb_lock_shared(guard);
  EXPECT_EQ(lpsadb_tables().owners.at(0xF0)->remote, (lpsadb_endpoint{0x0A090909, 4501, 17}));
}

TEST_F(SadbEvents, InvalidSpi) {
  RecordingIke ike;
  ike_engine_register(&ike);
  lpsadb_on_invalid_spi(htonl(0x0A000002), htons(4500), htonl(0x0A000001), htons(4500), LPSADB_PROTO_ESP,
                        htonl(0x4242));
  ASSERT_EQ(logged(411).size(), 1u);
  EXPECT_NE(logged(411)[0].text.find("SPI: 00004242, proto: 50, peer: 10.0.0.2"), std::string::npos)
      << logged(411)[0].text;
  EXPECT_EQ(logged(411)[0].text.find("spi found"), std::string::npos);
  // An SPI that isn't known here is reported to the peer; 0x4242 is 16962.
  EXPECT_EQ(ike.seen(), std::vector<std::string>{"notify 1 10.0.0.2:4500 10.0.0.1:4500 kind 1 spi 16962"});
  // Feeds the scripted random source, which makes the allocated SPI predictable.
  push_be(0x12345678, 4);
  const uint32_t ours = lpsadb_alloc_spi_from(1, scripted);
  ASSERT_NE(ours, 0u);
  // An allocated SPI that has no SA yet is logged as found, and the peer gets no notification, so
  // the request count below stays at 1.
  lpsadb_on_invalid_spi(htonl(0x0A000002), htons(4500), htonl(0x0A000001), htons(4500), LPSADB_PROTO_ESP, ours);
  lpsadb_release_spi(1, ours);
  ASSERT_EQ(logged(411).size(), 2u);
  EXPECT_NE(logged(411)[1].text.find(", spi found"), std::string::npos) << logged(411)[1].text;
  EXPECT_EQ(ike.seen().size(), 1u);
}

// Anyone can send packets with unknown SPIs: a burst of them is written, the rest counted for the summary, and every
// one is still answered.
TEST_F(SadbEvents, AFloodOfUnknownSpisWritesOnlyABurst) {
  RecordingIke ike;
  ike_engine_register(&ike);
  // The counters run on across tests, so only the difference over the loop is meaningful.
  const auto before = elog::network::counts(elog::network::record_kind_t::unknown_spi);
  for (uint32_t i = 0; i < 200; ++i)
    lpsadb_on_invalid_spi(htonl(0x0A000002), 0, htonl(0x0A000001), 0, LPSADB_PROTO_ESP, htonl(0xE0000000 + i));
  const auto after = elog::network::counts(elog::network::record_kind_t::unknown_spi);
  // Each packet is either written or counted as dropped, which must add up to 200 whatever the
  // split is.
  EXPECT_EQ(after.written - before.written + after.dropped - before.dropped, 200u);
  EXPECT_LE(after.written - before.written, uint64_t{elog::network::kBurst});
  EXPECT_LE(logged(411).size(), size_t{elog::network::kBurst});
  EXPECT_GE(logged(411).size(), 1u);
  // The limit applies to the log alone: the notifications are not held back.
  EXPECT_EQ(ike.seen().size(), 200u);
}

TEST_F(SadbEvents, ReleaseAllDestroysEverythingOnce) {
  auto* a = insert(make_bundle(20, 1u << LPSADB_SLOT_ESP | 1u << LPSADB_SLOT_IPCOMP), owner_of(0x100));
  auto bb = make_bundle(21, 1u << LPSADB_SLOT_AH);
  // Bundles of two different owners share one IPcomp pair, so releasing everything has to cope
  // with meeting the pair twice.
  bb->ipcomp = a->ipcomp;
  auto* b = insert(std::move(bb), owner_of(0x101));
  {
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    lpsadb_ring_join(&a->ipcomp_ring, &b->ipcomp_ring);
  }
  // Both lifetimes are far longer than the test, so the timer is still pending when the release
  // runs.
  a->hard_lifetime = 100;
  a->soft_lifetime = 50;
  lpsadb_start_lifetime_timer(a);
  const uint32_t in = a->esp->in.sa_index;
  lpsadb_release_all();
  EXPECT_TRUE(lpsadb_tables().bundles.empty());
  EXPECT_TRUE(lpsadb_tables().owners.empty());
  // The release frees the local tables without asking the engine to kill anything.
  EXPECT_TRUE(kills().empty());
  report(in);  // ignored after the release
  EXPECT_TRUE(logged(418).empty());
}

// The engine's soft events and the bundle's own timer race for one rekey: exactly one is asked.
TEST_F(SadbEvents, ConcurrentSoftExpiryRekeysOnce) {
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
  RecordingIke ike;
  ike_engine_register(&ike);
  // Only IKE requests are counted here, so the engine double needn't keep its calls.
  dbl_->set_recording(false);
  dbl_->set_reply("viz_sa", "viz_sadb_check_may_rekey_wrapper", {1});
  const int rounds = vt_test::cases(100);
  for (int round = 0; round < rounds; ++round) {
    const uint32_t id = 40 + uint32_t(round);
    auto* b = insert(make_bundle(id, 1u << LPSADB_SLOT_ESP), owner_of(0x200 + round));
    // No timer is started; the callback is called by hand below, so its timing doesn't depend on
    // the clock.
    b->hard_lifetime = 60;
    const std::vector<lpsadb_sa_entry> in{{b->esp->in.spi, LPSADB_PROTO_ESP}};
    const size_t before = ike.seen().size();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        // One thread plays the bundle's own timer while the other three send the engine's soft
        // event for the same SA.
        if (t == 0)
          lpsadb_soft_lifetime_timer_cb(&b->lifetime_timer.shot);
        else
          LPSADB_sa_soft_trf_expired(0x200 + round, in, {}, 0);
      });
    for (auto& t : threads) t.join();
    // Whichever thread comes first asks for the rekey, and the other three must see that and stay
    // silent.
    ASSERT_EQ(ike.seen().size(), before + 1) << round;
    // Removes the bundle, so each round starts with empty tables.
    report(b->esp->in.sa_index);
    report(b->esp->out.sa_index);
  }
}

// Removal reports on the reader thread while other threads kill, delete groups, queue kills and read listings.
TEST_F(SadbEvents, ConcurrentReportsKillsAndListings) {
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
  // The kills queued in a round stay queued until the clear at its end, so the queue is filled
  // while the other threads work.
  ZOZIDUV::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.set(30);
  dbl_->set_recording(false);
  const int rounds = vt_test::cases(30);
  for (int round = 0; round < rounds; ++round) {
    std::vector<uint32_t> indexes;
    // Six bundles under two owners, 0x300 for even ids and 0x301 for odd ones, so several threads
    // meet on the same owner record.
    for (uint32_t id = 1; id <= 6; ++id) {
      auto* b = insert(make_bundle(id, 1u << LPSADB_SLOT_ESP | 1u << LPSADB_SLOT_AH), owner_of(0x300 + id % 2));
      for (lpsadb_sa_pair* p : {b->ah, b->esp}) indexes.insert(indexes.end(), {p->in.sa_index, p->out.sa_index});
    }
    std::thread reader([&] {
      for (uint32_t i : indexes) report(i);
    });
    std::thread deleter([&] {
      for (uint64_t saref : {0x300, 0x301}) {
        idref owner = lpsadb_saref_owner(saref);
        sadbDeleteSaGroup(saref, LPSADB_DEL_DELETE_IKE_SA, &owner);
      }
    });
    std::thread expirer([&] {
      // Rebuilds the inbound ESP SPI that the bundle was created with: 16 * id + 2, so 18 for
      // bundle 1. The bundle may already be gone, which the event has to tolerate.
      for (uint32_t id = 1; id <= 6; ++id)
        LPSADB_sa_hard_lifetime_expired(0x300 + id % 2, {{htonl(id * 16 + 2), 50}}, {});
    });
    std::thread queuer([&] {
      // Flipping the bit worth 8 gives the matching SA of the neighbouring bundle: 20 (bundle 2)
      // becomes 28 (bundle 3). Some calls therefore find their older SA already queued.
      for (uint32_t i : indexes) process_task_by_idx(i, i ^ 8, "sadbDeleteInSa", lpsadb_saref_owner(0x300));
    });
    std::thread lister([&] {
      for (int k = 0; k < 20; ++k) {
        std::vector<uint32_t> ids;
        sadbGetBundleList(0x300, ids);
        std::vector<uint32_t> spis[3];
        sadbGetSaList(0x301, spis, lpsadb_saref_owner(0x301));
      }
    });
    for (auto* t : {&reader, &deleter, &expirer, &queuer, &lister}) t->join();
    lpsadb_clear();
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    // Each SA was reported exactly once, so nothing may remain, whatever the other threads did
    // meanwhile.
    ASSERT_TRUE(lpsadb_tables().bundles.empty()) << round;
    ASSERT_TRUE(lpsadb_tables().owners.empty()) << round;
  }
}

// Group deletes (no IKE engine takes them over) of the same bundles race each other and readers of the live state:
// every SA is killed once.
TEST_F(SadbEvents, ConcurrentGroupDeletesKillEachSaOnce) {
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
  const int rounds = vt_test::cases(30);
  for (int round = 0; round < rounds; ++round) {
    // Recording stays on here, as the kills are read from the double's calls; moving the mark
    // separates the rounds.
    mark_ = dbl_->calls().size();
    std::vector<uint32_t> expected;
    for (uint32_t id = 1; id <= 6; ++id) {
      auto* b = insert(make_bundle(id, 1u << LPSADB_SLOT_ESP | 1u << LPSADB_SLOT_AH), owner_of(0x400 + id % 2));
      for (lpsadb_sa_pair* p : {b->ah, b->esp}) expected.insert(expected.end(), {p->in.sa_index, p->out.sa_index});
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([] {
        // Both threads delete all six bundles. The one that comes second must still get true,
        // though it has no SA left to kill.
        for (uint32_t id = 1; id <= 6; ++id) EXPECT_TRUE(lp_delete_ipsec_sa_group(id, 2, "test"));
      });
    // Reads the live state under the shared lock while the other two threads mark SAs dead.
    threads.emplace_back([] {
      for (int k = 0; k < 20; ++k) {
        lpsadb_shared_guard guard;
        lpsadb_lock_shared(guard);
        lpsadb_saref_has_live_sa(0x400);
        lpsadb_saref_has_live_sa(0x401);
      }
    });
    for (auto& t : threads) t.join();
    auto killed = kills();
    // The threads interleave freely, so both lists are sorted before comparing. A double kill
    // would show as an extra element.
    std::sort(killed.begin(), killed.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(killed, expected) << round;
    // A kill doesn't remove anything by itself; the bundles go only when the removal reports
    // arrive.
    for (uint32_t i : expected) report(i);
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    ASSERT_TRUE(lpsadb_tables().bundles.empty()) << round;
  }
}

// Random bundles and random reports, valid or not, in random order: the tables stay consistent and every bundle
// goes once all its SAs are reported.
TEST_F(SadbEvents, RandomReports) {
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
  std::mt19937 rng(2811);
  const int rounds = vt_test::cases(200);
  for (int round = 0; round < rounds; ++round) {
    reset_tables();
    // The listener's list must start empty, as its length is compared with this round's bundle
    // count.
    removed_.clear();
    const uint32_t n = 1 + rng() % 6;
    std::vector<uint32_t> indexes;
    for (uint32_t id = 1; id <= n; ++id) {
      // Gives 2 to 14, any non-empty choice of slots 1 to 3 with bit 0 clear, so each bundle has
      // at least one pair.
      const uint32_t slots = (1 + rng() % 7) << 1;
      auto* b = insert(make_bundle(id, slots), owner_of(1 + rng() % 3));
      for (lpsadb_sa_pair* p : {b->ah, b->esp, b->ipcomp})
        if (p) indexes.insert(indexes.end(), {p->in.sa_index, p->out.sa_index});
    }
    std::vector<uint32_t> noise;
    // Arbitrary 32-bit indexes. Real ones stay below 56 (6 * 8 + 7 = 55), so these nearly always
    // name unknown bundles.
    for (int i = 0; i < 5; ++i) noise.push_back(rng());
    std::vector<uint32_t> all = indexes;
    all.insert(all.end(), noise.begin(), noise.end());
    // Repeats a random number of leading indexes to get duplicate reports. The divisor is at least
    // 2, because each bundle brings both directions of a pair.
    all.insert(all.end(), indexes.begin(), indexes.begin() + (rng() % indexes.size()));
    std::shuffle(all.begin(), all.end(), rng);
    for (uint32_t i : all) report(i);
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    ASSERT_TRUE(lpsadb_tables().bundles.empty()) << round;
    ASSERT_TRUE(lpsadb_tables().owners.empty()) << round;
    // The lookup indexes are checked separately, as an entry left there would point to a pair that
    // no longer exists.
    for (auto& m : lpsadb_tables().in_index) ASSERT_TRUE(m.empty());
    for (auto& m : lpsadb_tables().out_index) ASSERT_TRUE(m.empty());
    const auto* s = lpsadb_get_stats();
    ASSERT_EQ(s->bundles_now + s->esp_pairs + s->ah_pairs + s->ipcomp_pairs, 0u) << round;
    // Each bundle is announced exactly once, even with duplicate and unknown reports in between.
    ASSERT_EQ(removed_.size(), n);
  }
}

}  // namespace
