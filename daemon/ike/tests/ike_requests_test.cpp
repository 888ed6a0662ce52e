#include "test_sa.h"

#include <ike/ike_requests.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <random>

using namespace ike_test;

namespace {

IkeSpiLists lists_of(size_t ah, size_t esp, size_t ipcomp) {
  IkeSpiLists lists;
  const size_t counts[3] = {ah, esp, ipcomp};
  for (uint32_t p = 0; p < 3; ++p)
    for (size_t i = 0; i < counts[p]; ++i) lists.spis[p].push_back(((p + 1) << 24) | static_cast<uint32_t>(i + 1));
  return lists;
}

// Every batch within the bound, all but the last full, and the SPIs of each protocol in their order.
void expect_batches_cover(const IkeSpiLists& all, const std::vector<IkeSpiLists>& batches, size_t bound) {
  IkeSpiLists joined;
  for (size_t b = 0; b < batches.size(); ++b) {
    size_t size = batches[b].total();
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, bound);
    if (b + 1 < batches.size()) {
      EXPECT_EQ(size, bound);
    }
    for (int p = 0; p < 3; ++p)
      joined.spis[p].insert(joined.spis[p].end(), batches[b].spis[p].begin(), batches[b].spis[p].end());
  }
  for (int p = 0; p < 3; ++p) EXPECT_EQ(joined.spis[p], all.spis[p]);
  EXPECT_EQ(batches.size(), (all.total() + bound - 1) / bound);
}

TEST(IkeSpiBatches, FillFromTheFirstListOnward) {
  struct Row {
    size_t ah, esp, ipcomp;
    std::vector<std::array<size_t, 3>> batches;
  };
  const Row rows[] = {
      {0, 0, 0, {}},
      {30, 250, 0, {{30, 70, 0}, {0, 100, 0}, {0, 80, 0}}},
      {100, 0, 0, {{100, 0, 0}}},
      {0, 0, 101, {{0, 0, 100}, {0, 0, 1}}},
      {50, 60, 70, {{50, 50, 0}, {0, 10, 70}}},
      {1, 1, 1, {{1, 1, 1}}},
      {250, 0, 0, {{100, 0, 0}, {100, 0, 0}, {50, 0, 0}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.ah) + "/" + std::to_string(row.esp) + "/" + std::to_string(row.ipcomp));
    auto all = lists_of(row.ah, row.esp, row.ipcomp);
    auto batches = ike_spi_batches(all);
    ASSERT_EQ(batches.size(), row.batches.size());
    for (size_t b = 0; b < batches.size(); ++b)
      for (int p = 0; p < 3; ++p) EXPECT_EQ(batches[b].spis[p].size(), row.batches[b][p]) << "batch " << b;
    expect_batches_cover(all, batches, IKE_DELETE_BATCH);
  }
  EXPECT_TRUE(ike_spi_batches(lists_of(5, 5, 5), 0).empty());
}

TEST(IkeSpiBatches, RandomListsAndBoundsAreCoveredInOrder) {
  std::mt19937 rng(4321);
  for (size_t i = 0; i < static_cast<size_t>(vt_test::cases(2000)); ++i) {
    std::uniform_int_distribution<size_t> count(0, 320);
    std::uniform_int_distribution<size_t> bound(1, 150);
    auto all = lists_of(count(rng), count(rng), count(rng));
    size_t b = bound(rng);
    expect_batches_cover(all, ike_spi_batches(all, b), b);
    if (HasFailure()) break;
  }
}

// A test SA whose exchanges note the SPI counts of IPsec SA deletions and whose exchange shortening is scripted.
class BatchSa : public TestSa {
public:
  using TestSa::TestSa;
  bool hurried = false;
  IkeExchange* createExchange(IkeRequest* request, uint32_t cls) override {
    if (request != nullptr && request->kind() == IKE_REQ_DELETE_IPSEC_SA) {
      const auto& spis = static_cast<IkeRequestDeleteIPsecSa*>(request)->spis();
      note("spis " + std::to_string(spis.spis[0].size()) + " " + std::to_string(spis.spis[1].size()) + " " +
           std::to_string(spis.spis[2].size()));
    }
    return TestSa::createExchange(request, cls);
  }
  bool shortenTimeouts(uint32_t) override { return hurried; }
};

class IkeRequestsTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.random = std::ref(draws);
    use_empty_sadb(engine);
    engine.sadb.getSaList = [this](uint64_t, std::vector<uint32_t>(&spis)[3]) {
      for (int p = 0; p < 3; ++p) spis[p] = held.spis[p];
    };
    engine.sadb.inSaStatus = [this](uint32_t p, uint32_t spi) -> uint32_t {
      for (uint32_t known : held.spis[p])
        if (known == spi) return 1;
      return 0;
    };
  }
  BatchSa* add(uint8_t state, uint16_t flags = 0) {
    auto* sa =
        static_cast<BatchSa*>(ike_engine_add_sa(engine, new BatchSa(setup_for(0x0A000002, 0, flags), &engine, &journal),
                                                IkeEndpoint{0x0A000002, 500, 17}, nullptr));
    if (sa != nullptr && state != 0xF0) sa->setState(state);
    journal.take();
    return sa;
  }
  std::vector<std::string> run(BatchSa* sa, IkeEvent& event) {
    sa->runEvents(&event, 0);
    return journal.take();
  }

  ScriptedRandom draws;
  IkeEngine engine;
  Journal journal;
  IkeSpiLists held;
};

const std::string DELETE_IPSEC = "exchange " + std::to_string(IKE_REQ_DELETE_IPSEC_SA) + " class 11";
const std::string DELETE_IKE = "exchange " + std::to_string(IKE_REQ_DELETE_IKE_SA) + " class 11";

TEST_F(IkeRequestsTest, IkeSaWithIpsecSasDeletesThemInBatchesOfAHundredFirst) {
  held = lists_of(30, 250, 0);
  BatchSa* sa = add(0xF9);
  ASSERT_NE(sa, nullptr);
  IkeRequestDeleteIkeSa deletion(ike_reason(2));
  auto lines = run(sa, deletion);
  std::vector<std::string> expected = {"spis 30 70 0", DELETE_IPSEC,  "spis 0 100 0",
                                       DELETE_IPSEC,   "spis 0 80 0", DELETE_IPSEC};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(sa->state(), 0x39);
  EXPECT_EQ(sa->parkedRequests(), 1u);
  EXPECT_FALSE(sa->isDying());
  ike_engine_put_sa(engine, sa);
}

TEST_F(IkeRequestsTest, IkeSaDeletionWithoutBatchesGoesStraightToItsExchange) {
  struct Row {
    const char* name;
    uint8_t state;
    uint16_t flags;
    uint32_t reason;
    bool hurried;
    size_t esp;
    std::vector<std::string> lines;
    uint8_t state_after;  // 0: dying
    size_t parked;
  };
  const Row rows[] = {
      {"not authenticated", 0xF3, 0, ike_reason(2), false, 10, {}, 0, 0},
      {"no IPsec SAs", 0xF9, 0, ike_reason(2), false, 0, {DELETE_IKE}, 0, 0},
      {"IPsec SAs stay", 0xF9, 0x0004, ike_reason(2), false, 10, {DELETE_IKE}, 0, 0},
      {"code from 91", 0xF9, 0, ike_reason(0x5E), false, 10, {DELETE_IKE}, 0, 0},
      {"without the IPsec bit", 0xF9, 0, ike_reason(1), false, 10, {DELETE_IKE}, 0, 0},
      {"SA without IPsec progress", 0xF7, 0, ike_reason(2), false, 10, {DELETE_IKE}, 0, 0},
      {"hurried exchanges", 0xF9, 0, ike_reason(2), true, 10, {}, 0x49, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    held = lists_of(0, row.esp, 0);
    BatchSa* sa = add(row.state, row.flags);
    ASSERT_NE(sa, nullptr);
    sa->hurried = row.hurried;
    IkeRequestDeleteIkeSa deletion(row.reason);
    EXPECT_EQ(run(sa, deletion), row.lines);
    if (row.state_after == 0)
      EXPECT_TRUE(sa->isDying());
    else
      EXPECT_EQ(sa->state(), row.state_after);
    EXPECT_EQ(sa->parkedRequests(), row.parked);
    ike_engine_put_sa(engine, sa);
  }
}

// A version SA with a one-request window (the IKEv2 SA before a window size was agreed): one exchange of this
// side at a time, and an exchange stays until the test lets the peer answer it.
class WindowSa : public TestSa {
public:
  using TestSa::TestSa;
  IkeExchange* inflight = nullptr;
  IkeExchange* answered = nullptr;
  bool canStart(IkeRequest* request, bool paused) override {
    return inflight == nullptr && TestSa::canStart(request, paused);
  }
  IkeExchange* createExchange(IkeRequest* request, uint32_t) override {
    if (request == nullptr) return nullptr;
    if (!canStart(request, false)) {
      note("park " + std::to_string(request->kind()));
      finishHandler(request, false);
      return nullptr;
    }
    inflight = new IkeExchange;
    inflight->request_kind = request->kind();
    note("exchange " + std::to_string(request->kind()));
    return inflight;
  }
  bool settleExchange(IkeExchange* exchange) override {
    if (exchange != answered) return false;  // still waiting for the peer
    if (exchange->request != nullptr) exchange->request->complete(exchange);
    if (inflight == exchange) inflight = nullptr;
    answered = nullptr;
    delete exchange;
    return false;
  }
  // The exchange keeps its own copy, and the request that ran is left to the drain loop.
  void startExchange(IkeExchange* exchange, IkeEvent* event) override {
    if (auto* request = dynamic_cast<IkeRequest*>(event)) exchange->request = request->cloneParked();
  }
  uint32_t exchangeCount() override { return inflight != nullptr ? 1 : 0; }
  bool shortenTimeouts(uint32_t) override { return false; }
  ~WindowSa() override {
    if (inflight != nullptr && inflight->request != nullptr) inflight->request->complete(nullptr);
    delete inflight;
  }
};

// The peer's answer to the exchange in flight, run as an event on the SA.
struct PeerAnswer : IkeEvent {
  IkeEvent* clone() override { return nullptr; }
  void execute(IkeSa* s) override {
    auto* sa = static_cast<WindowSa*>(s);
    sa->note("answer");
    sa->answered = sa->inflight;
    sa->onHandlerDone(sa->inflight);
  }
};

TEST_F(IkeRequestsTest, IpsecFirstDeletionWaitsForTheWindowThenSendsItsOwnDelete) {
  held = lists_of(0, 150, 0);
  auto* sa = static_cast<WindowSa*>(ike_engine_add_sa(engine, new WindowSa(setup_for(0x0A000002), &engine, &journal),
                                                      IkeEndpoint{0x0A000002, 500, 17}, nullptr));
  ASSERT_NE(sa, nullptr);
  sa->setState(0xF9);
  journal.take();
  IkeRequestDeleteIkeSa deletion(ike_reason(30));  // "IKE configuration is changed": IPsec SAs first
  sa->runEvents(&deletion, 0);
  EXPECT_EQ(sa->state(), 0x39);
  PeerAnswer answer;
  const auto tick = [&] { engine.timers.runTick(); };
  const auto peer = [&] { sa->runEvents(&answer, 0); };
  // The first tick comes while the first batch waits for its answer; the second batch goes on the tick after
  // that answer, and the IKE SA's Delete on the tick after the second answer.
  for (const auto& step : std::vector<std::function<void()>>{tick, peer, tick, tick, peer, tick}) step();
  const std::vector<std::string> expected = {"exchange 140", "park 140", "timer 0", "answer",  "timer 0",
                                             "exchange 140", "timer 0",  "answer",  "timer 0", "exchange 130"};
  EXPECT_EQ(journal.take(), expected);
  EXPECT_EQ(sa->state(), 0x29);
  EXPECT_EQ(sa->parkedRequests(), 0u);
  sa->markDying(0);
  ike_engine_put_sa(engine, sa);
}

TEST_F(IkeRequestsTest, IpsecFirstDeletionEndsWithinTheExchangeTimeoutWhenThePeerNeverAnswers) {
  const uint32_t saved = ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get();
  const uint32_t timeout = 5;
  ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(timeout);
  held = lists_of(0, 10, 0);
  auto* sa = static_cast<WindowSa*>(ike_engine_add_sa(engine, new WindowSa(setup_for(0x0A000002), &engine, &journal),
                                                      IkeEndpoint{0x0A000002, 500, 17}, nullptr));
  ASSERT_NE(sa, nullptr);
  sa->setState(0xF9);
  IkeRequestDeleteIkeSa deletion(ike_reason(30));
  sa->runEvents(&deletion, 0);
  for (uint32_t i = 0; i + 1 < timeout; ++i) engine.timers.runTick();
  EXPECT_EQ(sa->state(), 0x39);
  engine.timers.runTick();
  EXPECT_TRUE(sa->isDying());
  EXPECT_EQ(sa->deleteReason(), ike_reason(30));
  ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(saved);
  ike_engine_put_sa(engine, sa);
}

TEST_F(IkeRequestsTest, IpsecFirstDeletionReleasedWhileBatchesAreHurriedWaitsForTheNextTick) {
  held = lists_of(0, 10, 0);
  BatchSa* sa = add(0xF9);
  ASSERT_NE(sa, nullptr);
  IkeRequestDeleteIkeSa deletion(ike_reason(30));
  run(sa, deletion);
  sa->hurried = true;  // a wider window let the tick release the deletion while a batch still runs
  engine.timers.runTick();
  EXPECT_EQ(sa->state(), 0x39);
  EXPECT_EQ(sa->parkedRequests(), 1u);
  sa->hurried = false;
  journal.take();
  engine.timers.runTick();
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"timer 0", DELETE_IKE}));
  EXPECT_TRUE(sa->isDying());
  ike_engine_put_sa(engine, sa);
}

TEST_F(IkeRequestsTest, AtTheStopTheIkeSaDeleteGoesFirst) {
  held = lists_of(0, 10, 0);
  ike_engine_begin_stop(engine, std::chrono::seconds(2));
  BatchSa* sa = add(0xF9);
  ASSERT_NE(sa, nullptr);
  IkeRequestDeleteIkeSa deletion(ike_reason(26));
  EXPECT_EQ(run(sa, deletion), std::vector<std::string>{DELETE_IKE});
  EXPECT_TRUE(sa->isDying());
  ike_engine_put_sa(engine, sa);
}

TEST_F(IkeRequestsTest, IpsecSaDeletionFromTheDatabaseSkipsUnknownSpis) {
  struct Row {
    uint32_t reason;
    uint32_t spi;
    bool exchange;
  };
  held = lists_of(0, 3, 0);
  const uint32_t known = held.spis[1][1];
  const Row rows[] = {
      {2, 0x0BAD0001, false}, {3, 0x0BAD0001, false}, {4, 0x0BAD0001, false},
      {7, 0x0BAD0001, true},  {2, known, true},       {1, 0x0BAD0001, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.reason) + " " + std::to_string(row.spi));
    BatchSa* sa = add(0xF9);
    ASSERT_NE(sa, nullptr);
    IkeSpiLists spis;
    spis.spis[1].push_back(row.spi);
    IkeRequestDeleteIPsecSa deletion(row.reason, spis);
    auto lines = run(sa, deletion);
    if (row.exchange) {
      std::vector<std::string> expected = {"spis 0 1 0", DELETE_IPSEC};
      EXPECT_EQ(lines, expected);
    } else {
      EXPECT_TRUE(lines.empty());
    }
    ike_engine_put_sa(engine, sa);
  }
}

// Runs a function as the SA's handler, as an exchange's completion runs on the thread that drains the SA.
class OnSa final : public IkeRequest {
public:
  explicit OnSa(std::function<void(IkeSa*)> fn) : fn_(std::move(fn)) {}
  IkeEvent* clone() override {
    if (isHeapOwned()) return this;
    auto* copy = new OnSa(*this);
    copy->markHeapCopy();
    return copy;
  }
  uint32_t kind() const override { return IKE_REQ_NOTIFY_PEER; }
  void execute(IkeSa* sa) override { fn_(sa); }

private:
  std::function<void(IkeSa*)> fn_;
};

TEST_F(IkeRequestsTest, TheEndOfAnIPsecRekeyDeletesTheOldSas) {
  constexpr uint16_t SADB_DELETES = IkeRequestRekeyIPsecSa::SA_FLAG_SADB_DELETES;
  const uint32_t spis[3] = {0, 0x1111, 0x22};
  const IkeBundleKey key{};
  const IkeSelectorPair selectors{};
  // The database still knows the old SAs, as a deletion for its own reasons needs.
  held.spis[1] = {0x1111};
  held.spis[2] = {0x22};
  struct Row {
    const char* name;
    uint32_t parameter;
    uint16_t saFlags;
    uint8_t state;
    bool exchange;
    bool succeeded;
    bool rekeyed;
    bool deleted;
  } rows[] = {
      {"succeeded", 7, 0, 0xF9, true, true, false, true},
      {"no exchange", 7, 0, 0xF9, false, true, false, false},
      {"failed", 7, 0, 0xF9, true, false, false, false},
      {"failed after the new SAs", 7, 0, 0xF9, true, false, true, true},
      {"database reason without the SA's leave", 2, 0, 0xF9, true, true, false, false},
      {"database reason with the SA's leave", 2, SADB_DELETES, 0xF9, true, true, false, true},
      {"dying SA", 7, 0, 0x05, true, true, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    BatchSa* sa = add(r.state, r.saFlags);
    IkeRequestRekeyIPsecSa request(3, r.parameter, spis, key, selectors);
    if (r.rekeyed) request.markRekeyed();
    // The deletion is queued behind the running handler, which drains it.
    OnSa completion([&](IkeSa* on) {
      ike_rekey_ipsec_sa_completed(request, IkeRekeyOutcome{r.exchange ? on : nullptr, r.succeeded});
    });
    const auto lines = run(sa, completion);
    const bool deleted = std::find(lines.begin(), lines.end(), "spis 0 1 1") != lines.end();
    EXPECT_EQ(deleted, r.deleted) << ::testing::PrintToString(lines);
    if (deleted) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), DELETE_IPSEC), lines.end());
    }
    ike_engine_put_sa(engine, sa);
  }
}

TEST_F(IkeRequestsTest, ARekeyStartsOnlyWhileItsSasAreActive) {
  // The database knows the SAs, but as rekeyed already (status 1): no exchange.
  held.spis[1] = {0x1111};
  BatchSa* sa = add(0xF9);
  const uint32_t spis[3] = {0, 0x1111, 0};
  IkeRequestRekeyIPsecSa request(3, 7, spis, IkeBundleKey{}, IkeSelectorPair{});
  const auto lines = run(sa, request);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("exchange", 0) == 0; }),
            0)
      << ::testing::PrintToString(lines);

  // The end of the SAs' lifetime came while that rekey waited: it waited for the rekey, and goes when the rekey
  // gives up.
  sa->finishHandler(&request, false);
  IkeSpiLists expired;
  expired.spis[1] = {0x1111};
  IkeRequestDeleteIPsecSa deletion(2, expired);
  EXPECT_TRUE(run(sa, deletion).empty());
  OnSa release([](IkeSa* on) { on->startNextExchange(IKE_REQ_REKEY_IPSEC_SA); });
  EXPECT_EQ(run(sa, release), (std::vector<std::string>{"spis 0 1 0", DELETE_IPSEC}));
  ike_engine_put_sa(engine, sa);
}

}  // namespace
