#include "test_sa.h"

#include <ike/ike_creation.h>
#include <ike/ike_sa_requests.h>
#include <wire/bytes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace ike_test;

namespace {

class IkeCreationTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.random = std::ref(draws);
    use_empty_sadb(engine);
  }
  TestSa* add(uint8_t state) {
    auto* sa = static_cast<TestSa*>(ike_engine_add_sa(engine, new TestSa(setup_for(0x0A000002), &engine, &journal),
                                                      IkeEndpoint{0x0A000002, 500, 17}, nullptr));
    if (sa != nullptr) sa->setState(state);
    journal.take();
    return sa;
  }
  // Hands the creation's requests over from a handler running on the winner, as the creation's completion does.
  void handOverOn(TestSa* sa, IkeCreation& creation) {
    current = &creation;
    NoteEvent won("won");
    won.then = [](IkeSa* winner) { current->handOver(winner); };
    sa->runEvents(&won, 0);
    current = nullptr;
  }

  static inline IkeCreation* current = nullptr;
  ScriptedRandom draws;
  IkeEngine engine;
  Journal journal;
  IkeCreationTable table;
};

TEST_F(IkeCreationTest, RequestsForOneKeyMakeOneCreation) {
  struct Row {
    IkeCreationKey key;
    bool created;
    size_t attached;
  };
  const Row rows[] = {
      {{7, IKE_SA_KIND_IPSEC, 0}, true, 1},
      {{7, IKE_SA_KIND_IPSEC, 0}, false, 2},
      {{7, IKE_SA_KIND_PMP, 0}, true, 1},
      {{8, IKE_SA_KIND_IPSEC, 0}, true, 1},
      {{7, IKE_SA_KIND_IPSEC, 0x0A000009}, true, 1},
      {{7, IKE_SA_KIND_IPSEC, 0}, false, 3},
  };
  std::lock_guard<std::mutex> guard(table.lock());
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, &journal, "request " + std::to_string(i));
    bool created = false;
    IkeCreation& creation = table.findOrInsert(rows[i].key, 4, 0, created);
    EXPECT_EQ(created, rows[i].created);
    EXPECT_TRUE(creation.attach(request));
    EXPECT_EQ(creation.attached(), rows[i].attached);
    // A redirect makes one attempt at a time.
    EXPECT_EQ(creation.plan().maxParallel(), rows[i].key.redirectTarget != 0 ? 0 : 4);
  }
  EXPECT_EQ(table.size(), 4u);
  EXPECT_TRUE(journal.take().empty());
  // A creation that ends completes what is still attached, without exchange.
  EXPECT_TRUE(table.remove({7, IKE_SA_KIND_IPSEC, 0}));
  EXPECT_FALSE(table.remove({7, IKE_SA_KIND_IPSEC, 0}));
  EXPECT_EQ(journal.take(),
            (std::vector<std::string>{"request 0 completed without exchange", "request 1 completed without exchange",
                                      "request 5 completed without exchange"}));
  EXPECT_EQ(table.size(), 3u);
}

TEST_F(IkeCreationTest, WinnerRunsTheOriginatingRequestThenTheWaitingOnes) {
  TestSa* sa = add(0xF7);
  ASSERT_NE(sa, nullptr);
  IkeCreation creation({7, IKE_SA_KIND_IPSEC, 0}, 4, 0);
  for (const char* name : {"first", "second", "third"}) {
    NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, &journal, name);
    ASSERT_TRUE(creation.attach(request));
  }
  handOverOn(sa, creation);
  std::vector<std::string> expected = {"won"};
  for (const char* name : {"first", "second", "third"}) {
    expected.push_back(name);
    expected.push_back("exchange " + std::to_string(IKE_REQ_CREATE_IPSEC_SA) + " class 10");
    expected.push_back(std::string(name) + " completed");
  }
  EXPECT_EQ(journal.take(), expected);
  EXPECT_EQ(creation.winnerSpi(), sa->localSpi());
  EXPECT_EQ(creation.attached(), 0u);
  // The creation is finishing: a late request finds the winner instead.
  NoteRequest late(IKE_REQ_CREATE_IPSEC_SA, &journal, "late");
  EXPECT_FALSE(creation.attach(late));
  ike_engine_put_sa(engine, sa);
}

// IKE_AUTH reads the originating packet request's trigger; once its Child SA came about, the request runs no
// exchange of its own on the winner and reports no failure.
TEST_F(IkeCreationTest, ChildServedWithTheIkeSaRunsNoExchange) {
  TestSa* sa = add(0xF7);
  ASSERT_NE(sa, nullptr);
  IkeCreation creation({7, IKE_SA_KIND_IPSEC, 0}, 4, 0);
  IkeSelectorPair selectors{};
  selectors.local.kind = selectors.remote.kind = 1;
  selectors.local.first = selectors.local.second = 0x0A060001;
  selectors.remote.first = selectors.remote.second = 0x0A070001;
  IkeBundleKey filter{};
  filter.bytes[0] = 9;
  IkeRequestCreateIPsecSa request(engine, 5, filter, selectors);
  ASSERT_TRUE(creation.attach(request));
  IkeChildTrigger trigger;
  ASSERT_TRUE(creation.childTrigger(trigger));
  EXPECT_EQ(trigger.ipsecRule, 5u);
  EXPECT_EQ(trigger.filter.bytes[0], 9);
  EXPECT_EQ(trigger.selectors.local.first, 0x0A060001u);
  EXPECT_EQ(trigger.selectors.remote.first, 0x0A070001u);
  int reports = 0;
  engine.sadb.logSelectorPair = [&](const void*, const IkeSelectorPair&, bool, const IkeSaRef&) { ++reports; };
  creation.childServed();
  EXPECT_FALSE(creation.childTrigger(trigger));
  handOverOn(sa, creation);
  EXPECT_EQ(journal.take(), std::vector<std::string>{"won"});
  EXPECT_EQ(reports, 0);
  ike_engine_put_sa(engine, sa);
}

TEST_F(IkeCreationTest, DyingWinnerRejectsTheRequests) {
  TestSa* sa = add(0xF7);
  ASSERT_NE(sa, nullptr);
  IkeCreation creation({7, IKE_SA_KIND_IPSEC, 0}, 1, 0);
  for (const char* name : {"first", "second"}) {
    NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, &journal, name);
    ASSERT_TRUE(creation.attach(request));
  }
  sa->markDying(ike_reason(38));
  creation.handOver(sa);
  EXPECT_EQ(journal.take(),
            (std::vector<std::string>{"first completed without exchange", "second completed without exchange"}));
  ike_engine_put_sa(engine, sa);
}

// An SA whose queue is full still takes the creation's request (one entry per SA, which the attempt's slot waits
// for): it runs after the queued events instead of being dropped while its slot stays taken.
TEST_F(IkeCreationTest, FullQueueStillTakesTheCreationRequest) {
  IkeCreation* creation = nullptr;
  {
    std::lock_guard<std::mutex> guard(table.lock());
    bool created = false;
    creation = &table.findOrInsert({7, IKE_SA_KIND_IPSEC, 0}, 1, 0, created);
  }
  NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, &journal, "request");
  ASSERT_TRUE(creation->attach(request));
  creation->bind(table, IkeCreationLink{});
  // Past state 0xF0 the request parks on the SA instead of starting an exchange there.
  TestSa* sa = add(0xF1);
  ASSERT_NE(sa, nullptr);
  struct Flood : IkeEvent {
    IkeRequest* entry = nullptr;
    size_t queued = 0;
    IkeEvent* clone() override { return nullptr; }
    void execute(IkeSa* target) override {
      for (size_t i = 0; i < IkeSa::QUEUE_BOUND; ++i) {
        NoteEvent filler("queued");
        target->runEvents(&filler, 0);
      }
      target->runEvents(entry, 0);
      queued = target->queuedEvents();
    }
  } flood;
  flood.entry = &creation->entry();
  sa->runEvents(&flood, 0);
  EXPECT_EQ(flood.queued, IkeSa::QUEUE_BOUND + 1);
  std::vector<std::string> lines = journal.take();
  ASSERT_EQ(lines.size(), IkeSa::QUEUE_BOUND + 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "queued"), static_cast<long>(IkeSa::QUEUE_BOUND));
  EXPECT_EQ(lines.back(), "park " + std::to_string(IKE_REQ_CREATE_IKE_SA));
  EXPECT_EQ(table.size(), 1u);
  // The SA goes with the request parked: that attempt has ended and the creation with it.
  sa->markDying(ike_reason(104));
  ike_engine_put_sa(engine, sa);
  EXPECT_EQ(journal.take(), std::vector<std::string>{"request completed without exchange"});
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace

namespace {

// A policy of five tunnels, 10.0.1.1 to 10.0.1.5, and test SAs as the attempts.
class IkeCreationAttemptsTest : public IkeCreationTest {
protected:
  void SetUp() override {
    IkeCreationTest::SetUp();
    link.tunnel = [](uint16_t index, IkeEndpoint& local, IkeEndpoint& remote, IkeTunnelPorts&) {
      if (index >= 5) return false;
      local = IkeEndpoint{0x0A000001, 500, 17};
      remote = IkeEndpoint{static_cast<uint32_t>(0x0A000101 + index), 500, 17};
      return true;
    };
    link.newAttempt = [this](const IkeEndpoint& local, const IkeEndpoint& remote) -> IkeSa* {
      IkeSaSetup setup = setup_for(remote.address);
      setup.local = local;
      return ike_engine_add_sa(engine, new TestSa(setup, &engine, &journal), remote, nullptr);
    };
  }
  // Peer addresses of the running attempts, by slot (0: free).
  std::vector<uint32_t> peers(IkeCreation& creation) {
    std::vector<uint32_t> out;
    for (uint64_t spi : creation.attempts()) {
      IkeSa* sa = spi == 0 ? nullptr : ike_engine_get_sa(engine, spi);
      out.push_back(sa == nullptr ? 0 : sa->peerEndpoint().address);
      if (sa != nullptr) ike_engine_put_sa(engine, sa);
    }
    return out;
  }
  TestSa* attemptTo(IkeCreation& creation, uint32_t peer) {
    for (uint64_t spi : creation.attempts()) {
      IkeSa* sa = spi == 0 ? nullptr : ike_engine_get_sa(engine, spi);
      if (sa != nullptr && sa->peerEndpoint().address == peer) return static_cast<TestSa*>(sa);
      if (sa != nullptr) ike_engine_put_sa(engine, sa);
    }
    return nullptr;
  }

  IkeCreationLink link;
};

TEST_F(IkeCreationAttemptsTest, ParallelFourStartsFourTunnelsAndTheFifthWhenOneFails) {
  IkeCreation creation({7, IKE_SA_KIND_IPSEC, 0}, 4, 0);
  NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, &journal, "request");
  ASSERT_TRUE(creation.attach(request));
  EXPECT_EQ(creation.startAttempts(link), 4u);
  EXPECT_EQ(peers(creation), (std::vector<uint32_t>{0x0A000101, 0x0A000102, 0x0A000103, 0x0A000104, 0, 0, 0, 0}));
  EXPECT_EQ(ike_engine_table_size(engine), 4u);

  TestSa* failed = attemptTo(creation, 0x0A000102);
  ASSERT_NE(failed, nullptr);
  failed->markDying(ike_reason(104));
  EXPECT_TRUE(creation.attemptFailed(failed->localSpi(), link));
  ike_engine_put_sa(engine, failed);
  EXPECT_EQ(peers(creation), (std::vector<uint32_t>{0x0A000101, 0x0A000105, 0x0A000103, 0x0A000104, 0, 0, 0, 0}));

  // The attempt to the third tunnel authenticates: it gets the request, the others go.
  TestSa* winner = attemptTo(creation, 0x0A000103);
  ASSERT_NE(winner, nullptr);
  winner->setState(0xF7);
  journal.take();
  // As the completion of the attempt's exchange does, on a handler of the winner.
  current = &creation;
  NoteEvent won("won");
  won.then = [](IkeSa* sa) { EXPECT_TRUE(current->attemptWon(sa)); };
  winner->runEvents(&won, 0);
  current = nullptr;
  EXPECT_EQ(journal.take(), (std::vector<std::string>{
                                "won", "request", "exchange " + std::to_string(IKE_REQ_CREATE_IPSEC_SA) + " class 10",
                                "request completed"}));
  EXPECT_EQ(creation.winnerSpi(), winner->localSpi());
  EXPECT_EQ(peers(creation), std::vector<uint32_t>(8, 0));
  EXPECT_EQ(ike_engine_table_size(engine), 1u);
  ike_engine_put_sa(engine, winner);
}

TEST_F(IkeCreationAttemptsTest, WalkEndsWhenEveryTunnelFailed) {
  struct Row {
    uint32_t policy;
    uint16_t fixed;
    std::vector<uint32_t> tried;
  };
  const Row rows[] = {
      {4, 0, {0x0A000101, 0x0A000102, 0x0A000103, 0x0A000104, 0x0A000105}},
      {1, 0, {0x0A000101, 0x0A000102, 0x0A000103, 0x0A000104, 0x0A000105}},
      {4, 2, {0x0A000102}},
      {0, 0, {0x0A000101}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.policy) + " " + std::to_string(row.fixed));
    IkeCreation creation({7, IKE_SA_KIND_IPSEC, 0}, row.policy, row.fixed);
    std::vector<uint32_t> tried;
    creation.startAttempts(link);
    bool running = true;
    while (running) {
      uint64_t spi = 0;
      for (uint64_t s : creation.attempts())
        if (s != 0 && spi == 0) spi = s;
      ASSERT_NE(spi, 0u);
      IkeSa* sa = ike_engine_get_sa(engine, spi);
      ASSERT_NE(sa, nullptr);
      tried.push_back(sa->peerEndpoint().address);
      sa->markDying(ike_reason(104));
      ike_engine_put_sa(engine, sa);
      running = creation.attemptFailed(spi, link);
    }
    std::sort(tried.begin(), tried.end());
    EXPECT_EQ(tried, row.tried);
    EXPECT_TRUE(creation.plan().over());
  }
}

// Two attempts authenticate at the same moment, each on its own thread as two gateways' answers are: one wins and
// gets the request, the other is logged as its erroneous twin and deleted as superfluous (38). The two threads meet
// in the creation report, after the winner was decided and before the hand-over. A third attempt still runs.
TEST_F(IkeCreationAttemptsTest, TwoAttemptsAuthenticatingAtOnceMakeOneWinner) {
  static IkeCreation* current_creation = nullptr;
  static IkeExchange exchange;
  std::mutex meeting;
  std::condition_variable met;
  int arrived = 0;
  engine.ruleText = [&](uint32_t rule) {
    std::unique_lock<std::mutex> guard(meeting);
    ++arrived;
    met.notify_all();
    met.wait_for(guard, std::chrono::seconds(5), [&] { return arrived >= 2; });
    return std::to_string(rule);
  };
  std::mutex log_lock;
  std::vector<std::string> logged;
  engine.logLevel = 2;
  engine.log = [&](uint32_t, const std::string& text) {
    std::lock_guard<std::mutex> guard(log_lock);
    logged.push_back(text);
  };
  IkeCreation creation({7, IKE_SA_KIND_IPSEC, 0}, 3, 0);
  NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, &journal, "request");
  ASSERT_TRUE(creation.attach(request));
  ASSERT_EQ(creation.startAttempts(link), 3u);
  TestSa* sas[2] = {attemptTo(creation, 0x0A000101), attemptTo(creation, 0x0A000102)};
  TestSa* third = attemptTo(creation, 0x0A000103);
  ASSERT_TRUE(sas[0] != nullptr && sas[1] != nullptr && third != nullptr);
  for (TestSa* sa : sas) sa->setState(0xF7);
  third->setState(0xF1);
  logged.clear();
  journal.take();
  current_creation = &creation;
  auto authenticated = [](TestSa* sa) {
    NoteEvent done("auth done");
    done.then = [](IkeSa* attempt) { current_creation->attemptEnded(attempt, &exchange); };
    sa->runEvents(&done, 0);
  };
  std::thread first(authenticated, sas[0]), second(authenticated, sas[1]);
  first.join();
  second.join();
  current_creation = nullptr;

  ASSERT_NE(sas[0]->isDying(), sas[1]->isDying()) << "exactly one attempt is deleted";
  TestSa* winner = sas[0]->isDying() ? sas[1] : sas[0];
  TestSa* loser = sas[0]->isDying() ? sas[0] : sas[1];
  EXPECT_EQ(creation.winnerSpi(), winner->localSpi());
  EXPECT_EQ(loser->deleteReason() >> 16, 38u);
  // The SPI's bytes as a header carries them.
  auto wire_hex = [](uint64_t spi) {
    uint8_t bytes[8];
    wire::store_be64(bytes, spi);
    std::string text;
    char byte[3];
    for (const uint8_t b : bytes) {
      std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned>(b));
      text += byte;
    }
    return text;
  };
  std::vector<std::string> twins;
  for (const std::string& text : logged)
    if (text.find("erroneous twin of") != std::string::npos) twins.push_back(text);
  ASSERT_EQ(twins.size(), 1u);
  EXPECT_NE(twins[0].find("New SA (erroneous twin of " + wire_hex(winner->localSpi()) + ")"), std::string::npos);
  EXPECT_NE(twins[0].find("IKE SPIs:\t" + wire_hex(loser->localSpi())), std::string::npos) << twins[0];
  const std::vector<std::string> lines = journal.take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "request"), 1) << "the request ran on the winner only";
  for (TestSa* sa : {sas[0], sas[1], third}) {
    sa->markDying(0);
    ike_engine_put_sa(engine, sa);
  }
}

}  // namespace

namespace {

// An attempt's SA that keeps the creation's request: past state 0xF0 the request parks on it, and with an exchange
// counted the SA is not ended for having none. gateway: where its peer redirects it (0: nowhere).
class HeldSa : public TestSa {
public:
  using TestSa::TestSa;
  uint32_t exchangeCount() override { return 1; }
  uint32_t redirectAddress() const override { return gateway; }
  uint32_t gateway = 0;
};

// Bound creations over five tunnels, 10.0.1.1 to 10.0.1.5, whose attempts follow the redirects of their peers.
class IkeCreationRedirectTest : public IkeCreationTest {
protected:
  void SetUp() override {
    IkeCreationTest::SetUp();
    engine.logLevel = 2;
    engine.log = [this](uint32_t, const std::string& text) { logged.push_back(text); };
    link.tunnel = [](uint16_t index, IkeEndpoint& local, IkeEndpoint& remote, IkeTunnelPorts&) {
      if (index >= 5) return false;
      local = IkeEndpoint{0x0A000001, 500, 17};
      remote = IkeEndpoint{static_cast<uint32_t>(0x0A000101 + index), 500, 17};
      return true;
    };
    link.newAttempt = [this](const IkeEndpoint& local, const IkeEndpoint& remote) { return make(local, remote); };
    link.redirected = [this](const IkeEndpoint& local, const IkeEndpoint& remote, uint32_t from) {
      froms.push_back(from);
      return make(local, remote);
    };
    link.redirect = [](IkeSa* sa, IkeExchange*, uint8_t& redirects, IkeEndpoint& local, IkeEndpoint& remote,
                       IkeTunnelPorts&) {
      const uint32_t to = static_cast<HeldSa*>(sa)->gateway;
      if (to == 0 || redirects >= 2) return false;
      ++redirects;
      local = IkeEndpoint{0x0A000001, 500, 17};
      remote = IkeEndpoint{to, 500, 17};
      return true;
    };
  }
  IkeSa* make(const IkeEndpoint& local, const IkeEndpoint& remote) {
    IkeSaSetup setup = setup_for(remote.address);
    setup.local = local;
    IkeSa* sa = ike_engine_add_sa(engine, new HeldSa(setup, &engine, &journal), remote, nullptr);
    if (sa != nullptr) sa->setState(0xF1);
    return sa;
  }
  IkeCreation& start(uint32_t policy) {
    IkeCreation* creation = nullptr;
    {
      std::lock_guard<std::mutex> guard(table.lock());
      bool created = false;
      creation = &table.findOrInsert({7, IKE_SA_KIND_IPSEC, 0}, policy, 0, created);
    }
    NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, &journal, "request");
    EXPECT_TRUE(creation->attach(request));
    creation->bind(table, link);
    EXPECT_TRUE(creation->begin(link));
    return *creation;
  }
  // The SA of the attempt in that slot, with a reference.
  HeldSa* inSlot(IkeCreation& creation, size_t slot) {
    const uint64_t spi = creation.attempts()[slot];
    return spi == 0 ? nullptr : static_cast<HeldSa*>(ike_engine_get_sa(engine, spi));
  }
  uint32_t peerInSlot(IkeCreation& creation, size_t slot) {
    HeldSa* sa = inSlot(creation, slot);
    if (sa == nullptr) return 0;
    const uint32_t address = sa->peerEndpoint().address;
    ike_engine_put_sa(engine, sa);
    return address;
  }
  // The attempt's first exchange ended with the peer's redirect to `gateway`.
  void redirect(IkeCreation& creation, size_t slot, uint32_t gateway) {
    HeldSa* sa = inSlot(creation, slot);
    ASSERT_NE(sa, nullptr);
    sa->gateway = gateway;
    sa->markDying(ike_reason(90));
    IkeExchange exchange;
    creation.attemptEnded(sa, &exchange);
    ike_engine_put_sa(engine, sa);
  }
  // Ends every attempt; the creation goes with the last.
  void finish(IkeCreation& creation) {
    for (size_t slot = 0; slot < IkeCreationPlan::MAX_SLOTS && table.size() != 0; ++slot) {
      while (table.size() != 0 && creation.attempts()[slot] != 0) {
        HeldSa* sa = inSlot(creation, slot);
        ASSERT_NE(sa, nullptr);
        sa->markDying(ike_reason(104));
        ike_engine_put_sa(engine, sa);
      }
    }
  }

  IkeCreationLink link;
  std::vector<uint32_t> froms;
  std::vector<std::string> logged;
};

TEST_F(IkeCreationRedirectTest, RedirectTable) {
  struct Row {
    const char* name;
    uint32_t policy;
    uint32_t gateway;             // where the attempt to 10.0.1.1 is redirected (0: it just fails)
    std::vector<uint32_t> peers;  // the attempts' peers in slots 0 and 1 afterwards
    std::vector<uint32_t> froms;  // the origins of the redirected attempts made
    uint8_t redirects;            // counted in slot 0
  };
  const Row rows[] = {
      {"a new gateway", 1, 0x0A000909, {0x0A000909, 0}, {0x0A000101}, 1},
      {"the same gateway again", 1, 0x0A000101, {0x0A000101, 0}, {0}, 1},
      // No second attempt to 10.0.1.2; the slot goes to the next tunnel once the redirected SA is gone.
      {"a gateway another attempt tries", 2, 0x0A000102, {0x0A000103, 0x0A000102}, {}, 0},
      {"no redirect: the next tunnel", 1, 0, {0x0A000102, 0}, {}, 0},
      {"no redirect, two at once", 2, 0, {0x0A000103, 0x0A000102}, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    froms.clear();
    IkeCreation& creation = start(row.policy);
    ASSERT_EQ(peerInSlot(creation, 0), 0x0A000101u);
    redirect(creation, 0, row.gateway);
    EXPECT_EQ(peerInSlot(creation, 0), row.peers[0]);
    EXPECT_EQ(peerInSlot(creation, 1), row.peers[1]);
    EXPECT_EQ(froms, row.froms);
    EXPECT_EQ(creation.redirectsOf(creation.attempts()[0]), row.redirects);
    finish(creation);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(ike_engine_table_size(engine), 0u);
  }
  EXPECT_EQ(journal.take().back(), "request completed without exchange");
}

// The check for a gateway that another attempt already tries reads that attempt's peer while a NAT mapping change
// on another thread moves it between ports: the redirect still finds the gateway taken, every round.
TEST_F(IkeCreationRedirectTest, GatewayCheckWhileTheOtherAttemptMoves) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 100 && std::chrono::steady_clock::now() < limit; ++round) {
    SCOPED_TRACE(round);
    IkeCreation& creation = start(2);
    HeldSa* other = inSlot(creation, 1);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->peerEndpoint().address, 0x0A000102u);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> moves{0};
    std::thread mover([&] {
      for (uint16_t port = 4500; !stop.load(); port = port == 4500 ? 500 : 4500) {
        other->updateRemoteAddress(IkeEndpoint{0x0A000102, port, 17}, true);
        moves.fetch_add(1);
      }
    });
    while (moves.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    redirect(creation, 0, 0x0A000102);
    stop = true;
    mover.join();
    // No second attempt to 10.0.1.2: the slot went to the next tunnel.
    EXPECT_EQ(peerInSlot(creation, 0), 0x0A000103u);
    EXPECT_TRUE(froms.empty());
    ike_engine_put_sa(engine, other);
    finish(creation);
    EXPECT_EQ(table.size(), 0u);
  }
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
}

// The redirects followed in a slot number its attempts: a third attempt that authenticates and is then redirected
// reports #3; past the chain the check refuses and the slot goes to the next tunnel.
TEST_F(IkeCreationRedirectTest, ChainNumbersTheAttempts) {
  IkeCreation& creation = start(1);
  redirect(creation, 0, 0x0A000909);
  redirect(creation, 0, 0x0A000A0A);
  EXPECT_EQ(froms, (std::vector<uint32_t>{0x0A000101, 0x0A000909}));
  ASSERT_EQ(peerInSlot(creation, 0), 0x0A000A0Au);
  EXPECT_EQ(creation.redirectsOf(creation.attempts()[0]), 2);
  HeldSa* third = inSlot(creation, 0);
  ASSERT_NE(third, nullptr);
  third->setState(0xF5);
  third->setState(0x50);
  third->gateway = 0x0A000B0B;
  logged.clear();
  IkeExchange exchange;
  creation.attemptEnded(third, &exchange);
  third->markDying(ike_reason(90));
  ike_engine_put_sa(engine, third);
  const auto report = std::find_if(logged.begin(), logged.end(), [](const std::string& text) {
    return text.find("Redirected to:\t10.0.11.11 (#3)") != std::string::npos;
  });
  EXPECT_NE(report, logged.end()) << (logged.empty() ? "" : logged.front());
  // The chain is used up: the next tunnel.
  EXPECT_EQ(peerInSlot(creation, 0), 0x0A000102u);
  EXPECT_EQ(froms.size(), 2u);
  finish(creation);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
