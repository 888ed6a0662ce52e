// The IKEv2 SA's keep-alive over TCP, the peer's exchanges found by SPI, the features a request brings and the
// values the policy layer reads of an exchange.
#include "ike2_test_support.h"

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

using namespace ike2_test;

namespace {

// The tests share this engine and make their SAs through add(), which notes each one so that
// TearDown can hand it back.
class Ike2SaFeaturesTest : public ::testing::Test {
protected:
  void SetUp() override {
    quiet_engine(engine);
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    ZOZIDUV::server.IKE.IKETCP_LIVENESS_INTERVAL.set(30);
    // Engine time well past 0, so that ages below it are meaningful.
    while (engine.now() < 200) engine.timers.runTick();
  }
  void TearDown() override {
    for (Ike2Sa* sa : added) {
      sa->markDying(0);
      ike_engine_put_sa(engine, sa);
    }
    // The setting is global and outlives the fixture, so a value set by one test would otherwise
    // reach the next.
    ZOZIDUV::server.IKE.IKETCP_LIVENESS_INTERVAL.set(30);
  }
  // Role, kind and transport go into the setup before construction, with the same transport at
  // both endpoints. State and features are applied once the SA is in the engine; the features are
  // OR-ed in, so flags it already has stay.
  Ike2Sa* add(uint16_t role, uint8_t transport, uint32_t features, uint8_t kind = IKE_SA_KIND_IPSEC,
              uint8_t state = 0xF7) {
    IkeSaSetup setup = initiator_setup();
    setup.flags = role;
    setup.kind = kind;
    setup.local.protocol = transport;
    setup.peer.protocol = transport;
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    sa->setState(state);
    sa->setSaFlags(sa->saFlags() | features);
    added.push_back(sa);
    return sa;
  }
  // Seconds from now at which the SA's timer of that kind is due; 0 when none is armed.
  uint64_t dueIn(Ike2Sa* sa, uint16_t queue) {
    const uint32_t id = sa->timerIdOf(queue);
    // The id without its low four bits is the due time counted from the timer base. With base 200,
    // engine time 205 and id 0x230 the timer is due at 200 + 35 = 235, which is 30 seconds from
    // now.
    return id == 0 ? 0 : (id >> 4) + engine.timers.base() - engine.now();
  }

  IkeEngine engine;
  std::vector<Ike2Sa*> added;
};

TEST_F(Ike2SaFeaturesTest, TcpLivenessTimerTable) {
  struct Case {
    const char* name;
    uint16_t role;
    uint8_t transport;
    uint32_t features;
    uint32_t interval;
    int64_t referenceAgo;  // -1: reference 0 (the last traffic decides)
    uint32_t activityAgo;  // 0: no activity recorded
    uint32_t udpAge;       // 0: the driver does not know
    const char* outcome;   // "none", "check" or the timer's seconds
  };
  // The timer gets what is left of the interval after the newest sign of traffic. A reference 10 s
  // ago leaves 30 - 10 = 20. Without one, the later of recorded activity and UDP traffic counts:
  // ages 40 and 12 leave 18, ages 4 and 50 leave 26. With nothing left, or nothing recorded, the
  // check is posted at once.
  const Case cases[] = {
      {"responder", 0x07, 6, IKE2_SA_MID_SYNC, 30, 10, 0, 0, "none"},
      {"over UDP", 0x16, 17, IKE2_SA_MID_SYNC, 30, 10, 0, 0, "none"},
      {"no synchronisation", 0x16, 6, IKE2_SA_MOBIKE, 30, 10, 0, 0, "none"},
      {"interval 0", 0x16, 6, IKE2_SA_MID_SYNC, 0, 10, 0, 0, "none"},
      {"reference given", 0x16, 6, IKE2_SA_MID_SYNC, 30, 10, 0, 0, "20"},
      {"sequence-number sync", 0x16, 6, IKE2_SA_SN_SYNC, 30, 1, 0, 0, "29"},
      {"interval passed", 0x16, 6, IKE2_SA_MID_SYNC, 30, 30, 0, 0, "check"},
      {"last activity", 0x16, 6, IKE2_SA_MID_SYNC, 30, -1, 5, 0, "25"},
      {"later UDP traffic", 0x16, 6, IKE2_SA_MID_SYNC, 30, -1, 40, 12, "18"},
      {"older UDP traffic", 0x16, 6, IKE2_SA_MID_SYNC, 30, -1, 4, 50, "26"},
      {"quiet too long", 0x16, 6, IKE2_SA_MID_SYNC, 30, -1, 40, 0, "check"},
      {"nothing recorded", 0x16, 6, IKE2_SA_MID_SYNC, 30, -1, 0, 0, "check"},
  };
  for (const Case& c : cases) {
    ZOZIDUV::server.IKE.IKETCP_LIVENESS_INTERVAL.set(c.interval);
    // Captured by value because the callback stays in the engine after this round, when the case
    // table may be gone.
    const uint32_t udp_age = c.udpAge;
    engine.sadb.checkForOutTraffic = [udp_age](const IkeEndpoint&, const IkeEndpoint&) { return udp_age; };
    Ike2Sa* sa = add(c.role, c.transport, c.features);
    const uint64_t now = engine.now();
    // Zero means that no activity was recorded, so it is stored as it is and not turned into a
    // time.
    sa->setLastCheckTime(c.activityAgo == 0 ? 0 : static_cast<uint32_t>(now - c.activityAgo));
    const uint64_t reference = c.referenceAgo < 0 ? 0 : now - static_cast<uint64_t>(c.referenceAgo);
    size_t queued = 0;
    // Inside a handler of the SA, a posted check waits in its queue.
    run_on(sa, [&](IkeSa* s) {
      static_cast<Ike2Sa*>(s)->armTcpLivenessTimer(reference);
      queued = s->queuedEvents();
    });
    const std::string outcome = c.outcome;
    // A posted check and an armed timer exclude each other, so each outcome tests both the queue
    // and the timer.
    if (outcome == "check") {
      EXPECT_EQ(queued, 1u) << c.name;
      EXPECT_EQ(sa->timerIdOf(IKE2_TIMER_SYNC), 0u) << c.name;
    } else if (outcome == "none") {
      EXPECT_EQ(queued, 0u) << c.name;
      EXPECT_EQ(sa->timerIdOf(IKE2_TIMER_SYNC), 0u) << c.name;
    } else {
      EXPECT_EQ(queued, 0u) << c.name;
      EXPECT_EQ(dueIn(sa, IKE2_TIMER_SYNC), std::stoull(outcome)) << c.name;
    }
  }
}

TEST_F(Ike2SaFeaturesTest, TcpLivenessTimerRunsOutIntoACheck) {
  Ike2Sa* sa = add(0x16, 6, IKE2_SA_MID_SYNC);
  sa->setLastCheckTime(static_cast<uint32_t>(engine.now()));
  sa->armTcpLivenessTimer(0);
  EXPECT_EQ(dueIn(sa, IKE2_TIMER_SYNC), 30u);
  // An armed timer stays; a re-arm starts it over.
  for (int tick = 0; tick < 10; ++tick) engine.timers.runTick();
  // Counting from now would give 30 again; the 20 left after ten ticks shows that the call did not
  // touch the running timer.
  sa->armTcpLivenessTimer(engine.now());
  EXPECT_EQ(dueIn(sa, IKE2_TIMER_SYNC), 20u);
  // Unlike arming, noting activity moves the deadline: the full 30 seconds start again and the
  // time is recorded.
  sa->noteActivity(engine.now());
  EXPECT_EQ(dueIn(sa, IKE2_TIMER_SYNC), 30u);
  EXPECT_EQ(sa->lastCheckTime(), static_cast<uint32_t>(engine.now()));
  // Quiet for the whole interval: the timer's run posts the liveness check, which ends the wait.
  static int checks;
  // The variable is static so that the lambda can count without a capture, and it keeps its value
  // if the test is repeated in one process, hence the reset.
  checks = 0;
  // The maker only counts: by returning null it lets no exchange come into being.
  Ike2Sa::registerExchange(IKE2_CLASS_INFO, [](Ike2Sa&, IkeRequest* request) -> Ike2Exchange* {
    if (request != nullptr && request->kind() == IKE_REQ_CHECK_LIVENESS) ++checks;
    return nullptr;
  });
  // One tick is one second. After 29 of them the 30-second timer has one left, and the next tick
  // must fire it.
  for (int tick = 0; tick < 29; ++tick) engine.timers.runTick();
  EXPECT_EQ(checks, 0);
  engine.timers.runTick();
  Ike2Sa::registerExchange(IKE2_CLASS_INFO, nullptr);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(sa->timerIdOf(IKE2_TIMER_SYNC), 0u);
}

// Each row starts with activity 25 seconds old, so 5 seconds remain. Destroying the exchange must
// either set the timer back to 30 or leave those 5 alone. Only an authenticated answer on an
// established SA restarts it; a timeout proves nothing about the peer.
TEST_F(Ike2SaFeaturesTest, FinishedExchangeRestartsTheKeepAlive) {
  struct Case {
    const char* name;
    uint8_t state;
    uint32_t status;
    bool answered;  // a message of the peer opened under the SA's keys
    bool restarted;
  };
  const Case cases[] = {
      {"answered", 0xF7, 0, true, true},
      {"answered before the SA is established", 0x23, 0, true, false},
      {"timed out", 0xF7, ike_xchg_status(IKE_XCHG_TIMEOUT), false, false},
      {"left pending by a message that did not open", 0xF7, ike_xchg_status(IKE_XCHG_NOT_STARTED), false, false},
  };
  for (const Case& c : cases) {
    Ike2Sa* sa = add(0x16, 6, IKE2_SA_MID_SYNC, IKE_SA_KIND_IPSEC, c.state);
    sa->setLastCheckTime(static_cast<uint32_t>(engine.now() - 25));
    sa->armTcpLivenessTimer(0);
    ASSERT_EQ(dueIn(sa, IKE2_TIMER_SYNC), 5u) << c.name;
    auto* exchange = new TestExchange(sa, &IkeRequestCheckLiveness::instance());
    exchange->flags |= 1u << IKE_XCHG_STAGE_SHIFT;
    ASSERT_TRUE(sa->ownWindow.allocateRequestId(exchange)) << c.name;
    if (c.answered) authenticate(*exchange);
    // The pending row skips this call, so its exchange is destroyed with the status it was
    // constructed with.
    if (c.status != ike_xchg_status(IKE_XCHG_NOT_STARTED)) exchange->setStatus(c.status, 0);
    IkeExchange::destroy(exchange);
    EXPECT_EQ(dueIn(sa, IKE2_TIMER_SYNC), c.restarted ? 30u : 5u) << c.name;
  }
}

// A peer's exchange that serves the given purpose and concerns one SPI.
class PeerExchange : public TestExchange {
public:
  PeerExchange(Ike2Sa* sa, uint32_t spi) : TestExchange(sa, nullptr), spi_(spi) {}
  // Only protocol index 1 matches, which is why the row with protocol 0 finds nothing although its
  // SPI and mask fit.
  bool concernsSpi(uint32_t protocol_index, uint32_t spi) override { return protocol_index == 1 && spi == spi_; }

private:
  uint32_t spi_;
};

TEST_F(Ike2SaFeaturesTest, FindPeerExchangeTable) {
  Ike2Sa* sa = add(0x16, 17, 0);
  // Three peer requests, IDs 0 to 2, are open at the same time, so the window needs room for them.
  sa->peerWindow.resizeWindow(4, false);
  auto* rekey = new PeerExchange(sa, 0x1000);
  auto* deletion = new PeerExchange(sa, 0x2000);
  auto* other = new PeerExchange(sa, 0x3000);
  ASSERT_EQ(sa->peerWindow.acceptRequestId(rekey, 0), Ike2MessageWindow::ACCEPTED);
  ASSERT_EQ(sa->peerWindow.acceptRequestId(deletion, 1), Ike2MessageWindow::ACCEPTED);
  ASSERT_EQ(sa->peerWindow.acceptRequestId(other, 2), Ike2MessageWindow::ACCEPTED);
  // The search mask selects by purpose: 6 answers to 0x400, 13 to 0x800, and 0xC00 takes either.
  // Purpose 11 belongs to neither bit, so SPI 0x3000 is not found even with 0xC00.
  rekey->slot()->purpose = 6;
  deletion->slot()->purpose = 13;
  other->slot()->purpose = 11;
  // Our own request with the same SPI is not the peer's.
  auto* own = new PeerExchange(sa, 0x1000);
  ASSERT_TRUE(sa->ownWindow.allocateRequestId(own));
  own->slot()->purpose = 6;
  struct Case {
    uint32_t mask;
    uint32_t protocol;
    uint32_t spi;
    bool found;
  };
  // Mask, protocol and SPI must all fit the same exchange: 0x800 with 0x1000 fails because that
  // SPI belongs to the exchange of purpose 6.
  const Case cases[] = {
      {0x400, 1, 0x1000, true},  {0x800, 1, 0x1000, false}, {0x800, 1, 0x2000, true},
      {0x400, 1, 0x2000, false}, {0xC00, 1, 0x2000, true},  {0xC00, 0, 0x2000, false},
      {0xC00, 1, 0x3000, false}, {0xC00, 1, 0, false},      {0xC00, 1, 0x4000, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sa->findPeerExchange(c.mask, c.protocol, c.spi), c.found) << std::hex << c.mask << " " << c.spi;
}

TEST_F(Ike2SaFeaturesTest, AcceptedFeaturesTable) {
  struct Case {
    uint8_t kind;
    uint32_t features;
    uint8_t kindAfter;
    uint32_t announced;
  };
  // Bit 0x8000 turns a generic SA into the DIZO2 kind, with or without other bits. Bit 0x2000 is
  // accepted but not announced, so its row expects 0.
  const Case cases[] = {
      {IKE_SA_KIND_GENERIC, 0x0001, IKE_SA_KIND_GENERIC, 0x0001},
      {IKE_SA_KIND_GENERIC, 0x8001, IKE_SA_KIND_DIZO2, 0x8001},
      {IKE_SA_KIND_GENERIC, 0x8000, IKE_SA_KIND_DIZO2, 0x8000},
      // The kind is set only once.
      {IKE_SA_KIND_IPSEC, 0x8001, IKE_SA_KIND_IPSEC, 0x8001},
      {IKE_SA_KIND_DIZO2, 0x2000, IKE_SA_KIND_DIZO2, 0},
  };
  for (const Case& c : cases) {
    Ike2Sa* sa = add(0x07, 17, 0, c.kind);
    TestExchange exchange(sa, nullptr);
    exchange.acceptFeatures(c.features);
    EXPECT_EQ(sa->kind(), c.kindAfter) << std::hex << c.features;
    EXPECT_EQ(exchange.announcedFeatures, c.announced) << std::hex << c.features;
    // The SA keeps every accepted bit, including one that is not announced back.
    EXPECT_EQ(sa->saFlags() & c.features, c.features) << std::hex << c.features;
  }
}

TEST_F(Ike2SaFeaturesTest, ValuesByKindTable) {
  Ike2Sa* sa = add(0x16, 17, 0, IKE_SA_KIND_PMP);
  sa->setNatState(0x42);
  TestExchange exchange(sa, nullptr);
  struct Case {
    uint32_t kind;
    uint8_t value;
  };
  // Kinds 2, 3, 4 and 6 return what the setup above put into the SA: state 0xF7, its kind, NAT
  // state 0x42 and role 0x16. Kinds 1, 11, 18 and 20 yield 0, as do 7 and 9 here, so a caller
  // cannot tell a kind without a value from a value that is 0.
  const Case cases[] = {
      {8, 4},    {9, 0},
      {10, 3},   {19, 2},  // the IKEv2 counts
      {2, 0xF7}, {3, IKE_SA_KIND_PMP},
      {4, 0x42}, {6, 0x16},
      {7, 0},  // the SA's bytes
      {1, 0},    {11, 0},
      {18, 0},   {20, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange.saCondition(c.kind), c.value) << c.kind;
}

}  // namespace
