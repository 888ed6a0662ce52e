#include "test_sa.h"

#include <ike/engine_service.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

using namespace ike_test;

namespace {

class IkeKeepAliveTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.random = std::ref(draws);
    use_empty_sadb(engine);
    ZOZIDUV::server.IKE.NATKA_INTERVAL.set(20);
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(30);
    engine.addressPairs.send = [this](const IkeEndpoint& local, const IkeEndpoint& remote, const uint8_t* data,
                                      size_t length) {
      std::lock_guard<std::mutex> guard(sentLock);
      if (length == 1 && data[0] == 0xFF) sent.push_back({local, remote, static_cast<uint32_t>(engine.timers.tick())});
    };
  }
  void TearDown() override {
    ZOZIDUV::server.IKE.NATKA_INTERVAL.set(20);
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
  }
  TestSa* natSa(uint8_t state, uint32_t peer = 0x0A000002, uint8_t protocol = 17, uint32_t rule = 0) {
    IkeSaSetup setup = setup_for(peer);
    setup.ike_rule = rule;
    setup.local.protocol = protocol;
    setup.peer.protocol = protocol;
    auto* sa = static_cast<TestSa*>(
        ike_engine_add_sa(engine, new TestSa(setup, &engine, nullptr), IkeEndpoint{peer, 500, protocol}, nullptr));
    sa->setNatState(0x80 | 3);
    sa->setState(state);
    return sa;
  }
  void release(TestSa* sa) {
    sa->markDying(0);
    ike_engine_put_sa(engine, sa);
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) engine.timers.runTick();
  }
  std::vector<uint32_t> sentTicks() {
    std::lock_guard<std::mutex> guard(sentLock);
    std::vector<uint32_t> out;
    for (auto& s : sent) out.push_back(s.tick);
    return out;
  }

  struct Sent {
    IkeEndpoint local;
    IkeEndpoint remote;
    uint32_t tick;
  };
  ScriptedRandom draws;
  IkeEngine engine;
  std::mutex sentLock;
  std::vector<Sent> sent;
};

TEST_F(IkeKeepAliveTest, SasOfOnePairShareARecord) {
  TestSa* a = natSa(0xF7);
  TestSa* b = natSa(0xF7);
  ASSERT_NE(a->addressPair(), nullptr);
  EXPECT_EQ(a->addressPair(), b->addressPair());
  EXPECT_EQ(a->addressPair()->bindings.load(), 2u);
  EXPECT_EQ(engine.addressPairs.size(), 1u);
  IkeAddressPair* record = a->addressPair();
  release(a);
  EXPECT_EQ(record->bindings.load(), 1u);
  uint32_t start = engine.timers.tick();
  ticks(100);
  EXPECT_EQ(sentTicks(), (std::vector<uint32_t>{start + 20, start + 40, start + 60, start + 80, start + 100}));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].local, (IkeEndpoint{0x0A000001, 500, 17}));
  EXPECT_EQ(sent[0].remote, (IkeEndpoint{0x0A000002, 500, 17}));
  release(b);
}

TEST_F(IkeKeepAliveTest, UnboundRecordSendsThreeTimesAndGoesAtTheFourthRun) {
  TestSa* sa = natSa(0xF7);
  uint32_t start = engine.timers.tick();
  release(sa);
  EXPECT_EQ(engine.addressPairs.size(), 1u);
  ticks(79);
  EXPECT_EQ(engine.addressPairs.size(), 1u);
  ticks(1);
  EXPECT_EQ(engine.addressPairs.size(), 0u);
  EXPECT_EQ(sentTicks(), (std::vector<uint32_t>{start + 20, start + 40, start + 60}));
  EXPECT_EQ(engine.timers.pending(IKE_TIMER_KEEPALIVE), 0u);
}

TEST_F(IkeKeepAliveTest, RaisedIntervalAndRecentTrafficDelayTheSend) {
  TestSa* sa = natSa(0xF7);
  uint32_t start = engine.timers.tick();
  ZOZIDUV::server.IKE.NATKA_INTERVAL.set(30);
  ticks(30);
  EXPECT_EQ(sentTicks(), std::vector<uint32_t>{start + 30}) << "20 s after it was made it came back 10 s later";
  release(sa);
  engine.addressPairs.clear();
  sent.clear();

  // The engine asks the SA database as its constructor wired it: ESP left 8 s ago, then long ago; ESP leaving every
  // second (age 0); then no traffic known (the age of a query that found no SA or failed), which must not hold the
  // keep-alives back.
  ZOZIDUV::server.IKE.NATKA_INTERVAL.set(20);
  struct Row {
    std::vector<uint32_t> answers;  // the database's answers in turn, the last one repeated
    std::vector<uint32_t> sent;     // keep-alives after the record was made
  };
  const Row rows[] = {{{8, 100}, {32}}, {{0}, {}}, {{0x7FFFFFFF}, {20, 40}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answers.front());
    size_t asked = 0;
    engine.sadb.checkForOutTraffic = [&](const IkeEndpoint& local, const IkeEndpoint& remote) {
      EXPECT_EQ(local, (IkeEndpoint{0x0A000001, 500, 17}));
      EXPECT_EQ(remote, (IkeEndpoint{0x0A000002, 500, 17}));
      return row.answers[std::min(asked++, row.answers.size() - 1)];
    };
    TestSa* with_ipsec = natSa(0xF9);  // holds Child SAs: traffic is checked
    ASSERT_NE(with_ipsec->addressPair(), nullptr);
    EXPECT_EQ(with_ipsec->addressPair()->checkTraffic.load(), 1);
    start = engine.timers.tick();
    ticks(40);
    std::vector<uint32_t> expected;
    for (uint32_t at : row.sent) expected.push_back(start + at);
    EXPECT_EQ(sentTicks(), expected);
    EXPECT_NE(asked, 0u);
    release(with_ipsec);
    engine.addressPairs.clear();
    sent.clear();
  }
}

TEST_F(IkeKeepAliveTest, TcpSaBindsOnlyToItsAlternatePair) {
  TestSa* tcp = natSa(0xF7, 0x0A000002, 6);
  EXPECT_EQ(tcp->addressPair(), nullptr);
  tcp->setAltEndpoints(IkeEndpoint{0x0A000001, 4500, 17}, IkeEndpoint{0x0A000002, 4500, 17});
  tcp->setSaFlags(0x4000);
  tcp->bindAddressPair(false);
  ASSERT_NE(tcp->addressPair(), nullptr);
  EXPECT_EQ(tcp->addressPair()->local.port, 4500);
  release(tcp);
  EXPECT_EQ(engine.addressPairs.size(), 1u);
}

TEST_F(IkeKeepAliveTest, BindingWhileRecordsExpire) {
  ZOZIDUV::server.IKE.NATKA_INTERVAL.set(1);
  ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(5);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      IkeAddressPair* ref = nullptr;
      uint32_t round = 0;
      while (!stop) {
        IkeEndpoint local{0x0A000001, 4500, 17};
        IkeEndpoint remote{0x0B000000 + (round++ % 3) + t, 4500, 17};
        engine.addressPairs.bind(&ref, local, remote, round % 2 == 0);
        if (round % 3 == 0) engine.addressPairs.unbind(&ref);
        std::this_thread::yield();
      }
      engine.addressPairs.unbind(&ref);
    });
  }
  size_t rounds = vt_test::cases(20000, 2000);
  for (size_t i = 0; i < rounds; ++i) engine.timers.runTick();
  stop = true;
  for (auto& thread : threads) thread.join();
  ticks(20);
  EXPECT_EQ(engine.addressPairs.size(), 0u) << "every unbound record expired";
}

// An SA still held elsewhere when the engine stops (a datagram at work on another thread) keeps its record until it
// lets go, also when the stop's clearing first has to wait for another one.
TEST_F(IkeKeepAliveTest, StopLeavesARecordToTheSaStillHoldingIt) {
  IkeEngineService service(engine);
  ike_engine_start(engine, service);
  TestSa* held = natSa(0xF7);
  IkeAddressPair* record = held->addressPair();
  ASSERT_NE(record, nullptr);
  ike_engine_stop(engine, service);
  EXPECT_TRUE(held->isDying());
  EXPECT_EQ(engine.addressPairs.size(), 0u);
  EXPECT_EQ(held->addressPair(), record);
  EXPECT_EQ(record->bindings.load(), 1u);
  ike_engine_put_sa(engine, held);
  EXPECT_EQ(ike_engine_table_size(engine), 0u);

  // A clearing of rule 1 waits for its deleted SA; the stop clears the SA of rule 2 once that clearing ended.
  ike_engine_start(engine, service);
  TestSa* deleted = natSa(0xF7, 0x0A000002, 17, 1);
  TestSa* kept = natSa(0xF7, 0x0A000003, 17, 2);
  const uint32_t rule = 1;
  auto clearing =
      std::async(std::launch::async, [&] { return ike_engine_clear(engine, IKE_CLEAR_SMART, nullptr, rule); });
  while (!deleted->isDying()) std::this_thread::yield();
  std::thread answer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ike_engine_put_sa(engine, deleted);
  });
  ike_engine_stop(engine, service);
  answer.join();
  EXPECT_TRUE(clearing.get());
  EXPECT_TRUE(kept->isDying()) << "the stop's clearing ran after the other one";
  ASSERT_NE(kept->addressPair(), nullptr);
  EXPECT_EQ(kept->addressPair()->bindings.load(), 1u);
  ike_engine_put_sa(engine, kept);
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
}

// The peer behind the NAT moved: the keep-alives go to where it is now.
TEST_F(IkeKeepAliveTest, PeerEndpointChangeMovesTheBinding) {
  const IkeEndpoint moved[] = {{0x0A000002, 31000, 17}, {0x0A000009, 500, 17}};
  for (const IkeEndpoint& peer : moved) {
    SCOPED_TRACE(peer.address);
    TestSa* sa = natSa(0xF7);
    sa->setNatState(0x80 | 0x40 | 3);
    IkeAddressPair* old = sa->addressPair();
    ASSERT_NE(old, nullptr);
    sa->updateRemoteAddress(peer, false);
    ASSERT_NE(sa->addressPair(), nullptr);
    EXPECT_EQ(sa->addressPair()->remote, peer);
    EXPECT_EQ(sa->addressPair()->bindings.load(), 1u);
    EXPECT_EQ(old->bindings.load(), 0u);
    release(sa);
  }
}

}  // namespace
