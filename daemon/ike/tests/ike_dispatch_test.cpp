/*
 * Tests how a request is dispatched to an IKE SA: an established SA takes it at once, otherwise it
 * waits on a creation while connection attempts run. The fixture replaces the outside world with
 * callbacks in link, which list tunnels, look up an established SA and make SAs for attempts.
 * Requests write their progress to journal, log messages land in logged and the addresses tried in
 * attempts, so each test calls dispatch() and compares these three with the table of creations.
 * Waiting requests finish when their creation is removed from that table.
 */
#include "test_sa.h"

#include <ike/ike_dispatch.h>

#include <gtest/gtest.h>

using namespace ike_test;

namespace {

// A test SA whose peer redirected it.
class RedirectedSa : public TestSa {
public:
  using TestSa::TestSa;
  uint32_t redirectAddress() const override { return target; }
  uint32_t target = 0;
};

constexpr uint32_t IPSEC_RULE = 3;
constexpr uint32_t IKE_RULE = 7;

class IkeDispatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.random = std::ref(draws);
    engine.logLevel = 2;
    engine.log = [this](uint32_t number, const std::string& text) { logged.push_back({number, text}); };
    use_empty_sadb(engine);
    link.serversPolicy = 4;
    // Five tunnels, 10.0.1.1 to 10.0.1.5.
    link.tunnelListed = [](uint32_t ipsec_rule, uint32_t ike_rule, uint32_t address) {
      return ipsec_rule == IPSEC_RULE && ike_rule == IKE_RULE && address >= 0x0A000101 && address <= 0x0A000105;
    };
    // Reads established at each call, so a test can switch from no SA to an existing one after
    // SetUp has run.
    link.findSa = [this](IkeGetIkeSa&, IkeRequest&, IkeSa*) -> IkeSa* {
      if (established == 0) return nullptr;
      return ike_engine_get_sa(engine, established);
    };
    link.creation.tunnel = [](uint16_t index, IkeEndpoint& local, IkeEndpoint& remote, IkeTunnelPorts&) {
      // Returning false tells the caller that there is no tunnel at this index. Indexes 0 to 4
      // give 0x0A000101 to 0x0A000105, the same addresses that tunnelListed accepts.
      if (index >= 5) return false;
      local = IkeEndpoint{0x0A000001, 500, 17};
      remote = IkeEndpoint{static_cast<uint32_t>(0x0A000101 + index), 500, 17};
      return true;
    };
    link.creation.newAttempt = [this](const IkeEndpoint& local, const IkeEndpoint& remote) -> IkeSa* {
      IkeSaSetup setup = setup_for(remote.address);
      setup.local = local;
      // Records the address before the SA is added, so attempts shows the order in which peers
      // were tried. A redirect target can appear here without being in the tunnel list.
      attempts.push_back(remote.address);
      return ike_engine_add_sa(engine, new TestSa(setup, &engine, &journal), remote, nullptr);
    };
  }
  // Returns an SA in state 0xF7 holding a reference that the caller must give back with
  // ike_engine_put_sa. What its setup wrote to the journal is dropped, so later checks see only
  // the request.
  RedirectedSa* redirected(uint32_t target) {
    auto* sa = static_cast<RedirectedSa*>(ike_engine_add_sa(
        engine, new RedirectedSa(setup_for(0x0A000101), &engine, &journal), IkeEndpoint{0x0A000101, 500, 17}, nullptr));
    sa->setState(0xF7);
    sa->target = target;
    journal.take();
    return sa;
  }
  bool dispatch(IkeRequest& request, IkeGetIkeSa get, IkeSa* from = nullptr, uint32_t ipsec_rule = IPSEC_RULE) {
    return ike_dispatch_request(engine, creations, request, ipsec_rule, get, from, link);
  }

  // The engine keeps only a reference to draws, so draws is declared first and is destroyed after
  // the engine.
  ScriptedRandom draws;
  IkeEngine engine;
  Journal journal;
  IkeCreationTable creations;
  IkeDispatchLink link;
  std::vector<std::pair<uint32_t, std::string>> logged;
  std::vector<uint32_t> attempts;
  // Local SPI of the SA that findSa hands out; 0 means that none is established.
  uint64_t established = 0;
};

const IkeGetIkeSa GET{IKE_RULE, 0, IKE_SA_KIND_IPSEC, 2};

TEST_F(IkeDispatchTest, ParallelFourStartsFourAttemptsAndASecondRequestAttaches) {
  NoteRequest first(IKE_REQ_CREATE_IPSEC_SA, &journal, "first");
  NoteRequest second(IKE_REQ_CREATE_IPSEC_SA, &journal, "second");
  EXPECT_TRUE(dispatch(first, GET));
  EXPECT_EQ(attempts, (std::vector<uint32_t>{0x0A000101, 0x0A000102, 0x0A000103, 0x0A000104}));
  EXPECT_TRUE(dispatch(second, GET));
  EXPECT_EQ(attempts.size(), 4u);
  ASSERT_EQ(creations.size(), 1u);
  // The key is the IKE rule, the SA kind and the redirect target, here 0. The second request had
  // the same key, so it joined this creation and started no further attempts.
  IkeCreation* creation = creations.find({IKE_RULE, IKE_SA_KIND_IPSEC, 0});
  ASSERT_NE(creation, nullptr);
  EXPECT_EQ(creation->attached(), 2u);
  // Another kind makes its own creation.
  NoteRequest pmp(IKE_REQ_INITIATE_PMP_SESSION, &journal, "pmp");
  EXPECT_TRUE(dispatch(pmp, IkeGetIkeSa{IKE_RULE, 0, IKE_SA_KIND_PMP, 2}));
  EXPECT_EQ(creations.size(), 2u);
  EXPECT_TRUE(journal.take().empty());
  {
    // The caller holds the table's lock around remove(). Removing a creation completes the
    // requests attached to it, in the order they were attached.
    std::lock_guard<std::mutex> guard(creations.lock());
    creations.remove({IKE_RULE, IKE_SA_KIND_IPSEC, 0});
    creations.remove({IKE_RULE, IKE_SA_KIND_PMP, 0});
  }
  EXPECT_EQ(journal.take(),
            (std::vector<std::string>{"first completed without exchange", "second completed without exchange",
                                      "pmp completed without exchange"}));
  EXPECT_TRUE(logged.empty());
}

TEST_F(IkeDispatchTest, EstablishedSaTakesTheRequestAtOnce) {
  auto* sa = static_cast<TestSa*>(ike_engine_add_sa(engine, new TestSa(setup_for(0x0A000102), &engine, &journal),
                                                    IkeEndpoint{0x0A000102, 500, 17}, nullptr));
  sa->setState(0xF7);
  journal.take();
  established = sa->localSpi();
  NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, &journal, "request");
  EXPECT_TRUE(dispatch(request, GET));
  // The whole exchange is in the journal as soon as dispatch() returns, so the request ran on the
  // SA within the call and no creation was needed.
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"request", "exchange 138 class 10", "request completed"}));
  EXPECT_EQ(creations.size(), 0u);
  EXPECT_TRUE(attempts.empty());
  ike_engine_put_sa(engine, sa);
}

TEST_F(IkeDispatchTest, RefusalsAndRedirects) {
  struct Row {
    const char* name;
    uint32_t ike_rule;
    uint32_t target;  // 0: no redirect
    int32_t sa_log_level;
    bool any_target;
    bool placed;
    uint32_t message;  // 0: none
    std::vector<uint32_t> attempts;
  };
  const Row rows[] = {
      {"no IKE rule", 0, 0, 2, false, false, 140, {}},
      {"redirect outside the tunnels", IKE_RULE, 0x0A000909, 2, false, false, 77, {}},
      {"quiet SA", IKE_RULE, 0x0A000909, 1, false, false, 0, {}},
      {"any target allowed", IKE_RULE, 0x0A000909, 2, true, true, 0, {0x0A000909}},
      {"listed target", IKE_RULE, 0x0A000104, 2, false, true, 0, {0x0A000104}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logged.clear();
    attempts.clear();
    link.redirectAnyTarget = row.any_target;
    // Set before redirected() makes the SA, so the SA and the engine both see the row's level.
    // Message 77 appears at level 2 and is left out at level 1.
    engine.logLevel = row.sa_log_level;
    RedirectedSa* from = row.target != 0 ? redirected(row.target) : nullptr;
    NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, &journal, "request");
    IkeGetIkeSa get = GET;
    get.ikeRule = row.ike_rule;
    EXPECT_EQ(dispatch(request, get, from), row.placed);
    EXPECT_EQ(attempts, row.attempts);
    if (row.message == 0) {
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].first, row.message);
    }
    if (row.message == 77) {
      // rfind with position 0 tests for a prefix. The text between this prefix and the reason
      // names the issuer and is not compared.
      EXPECT_EQ(logged[0].second.rfind("IKE\tRedirect to IP 10.0.9.9 issued by ", 0), 0u) << logged[0].second;
      EXPECT_NE(logged[0].second.find(" is rejected: redirect IP not listed in local policy"), std::string::npos);
    }
    if (row.message == 140) {
      EXPECT_EQ(logged[0].second, "IKE\tInternal error (LP, 303, 0)");
    }
    {
      std::lock_guard<std::mutex> guard(creations.lock());
      // The redirect target is part of the key, so row.target is needed to find the creation. Rows
      // that were refused have nothing to remove.
      creations.remove({IKE_RULE, IKE_SA_KIND_IPSEC, row.target});
    }
    journal.take();
    if (from != nullptr) ike_engine_put_sa(engine, from);
  }
}

TEST_F(IkeDispatchTest, CreationWithoutUsableTunnelSaysWhy) {
  struct Row {
    const char* name;
    bool tunnel;  // one tunnel without peer address, or none at all
    int32_t log_level;
    std::vector<std::pair<uint32_t, std::string>> logged;
  };
  const Row rows[] = {
      {"no tunnel", false, 1, {{130, "IKE\tCannot create IKE SA with rule Office: no valid IP addresses"}}},
      {"tunnel without peer", true, 1, {{140, "IKE\tInternal error (LP, 301, 0)"}}},
      {"no tunnel, quiet", false, 0, {}},
      {"tunnel without peer, quiet", true, 0, {}},
  };
  // Supplies the rule name that message 130 must contain, and would show "?" if another rule
  // number were passed.
  engine.ruleText = [](uint32_t rule) { return rule == IKE_RULE ? std::string("Office") : std::string("?"); };
  link.runOnAttempts = true;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logged.clear();
    engine.logLevel = row.log_level;
    // Captures row by reference, which holds because dispatch() calls it within the same iteration
    // and the next one replaces it. An address of 0 at index 0 makes a tunnel that exists but has
    // no peer, which is reported differently from no tunnel.
    link.creation.tunnel = [&row](uint16_t index, IkeEndpoint& local, IkeEndpoint& remote, IkeTunnelPorts&) {
      if (!row.tunnel || index != 0) return false;
      local = IkeEndpoint{0x0A000001, 500, 17};
      remote = IkeEndpoint{0, 500, 17};
      return true;
    };
    NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, &journal, "request");
    EXPECT_FALSE(dispatch(request, GET));
    EXPECT_TRUE(attempts.empty());
    EXPECT_EQ(logged, row.logged);
    // A failed dispatch still completes the request, so whoever waits for it is told even when
    // nothing is logged.
    EXPECT_EQ(journal.take(), std::vector<std::string>{"request completed without exchange"});
  }
}

}  // namespace
