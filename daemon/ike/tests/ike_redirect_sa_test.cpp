#include "test_sa.h"

#include <ike/ike_redirect_sa.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

using namespace ike_test;

namespace {

// A test SA whose gateway redirected it.
class RedirectedSa : public TestSa {
public:
  using TestSa::TestSa;
  uint32_t redirectAddress() const override { return target; }
  uint32_t target = 0;
};

constexpr uint32_t IPSEC_RULE = 3;
constexpr uint32_t IKE_RULE = 7;

class IkeRedirectSaTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.random = std::ref(draws);
    engine.logLevel = 2;
    engine.log = [this](uint32_t number, const std::string&) { logged.push_back(number); };
    use_empty_sadb(engine);
    // Five tunnels, 10.0.1.1 to 10.0.1.5.
    link.tunnelListed = [](uint32_t ipsec_rule, uint32_t ike_rule, uint32_t address) {
      return ipsec_rule == IPSEC_RULE && ike_rule == IKE_RULE && address >= 0x0A000101 && address <= 0x0A000105;
    };
    link.creation.tunnel = [](uint16_t index, IkeEndpoint& local, IkeEndpoint& remote, IkeTunnelPorts&) {
      if (index >= 5) return false;
      local = IkeEndpoint{0x0A000001, 500, 17};
      remote = IkeEndpoint{static_cast<uint32_t>(0x0A000101 + index), 500, 17};
      return true;
    };
    link.creation.newAttempt = [this](const IkeEndpoint& local, const IkeEndpoint& remote) -> IkeSa* {
      IkeSaSetup setup = setup_for(remote.address);
      setup.local = local;
      attempts.push_back(remote.address);
      return ike_engine_add_sa(engine, new TestSa(setup, &engine, &journal), remote, nullptr);
    };
  }
  RedirectedSa* redirected(uint32_t target, uint8_t kind = IKE_SA_KIND_IPSEC) {
    IkeSaSetup setup = setup_for(0x0A000101);
    setup.ike_rule = IKE_RULE;
    setup.kind = kind;
    auto* sa = static_cast<RedirectedSa*>(ike_engine_add_sa(engine, new RedirectedSa(setup, &engine, &journal),
                                                            IkeEndpoint{0x0A000101, 500, 17}, nullptr));
    sa->setState(0xF7);
    sa->target = target;
    journal.take();
    return sa;
  }
  // A redirected SA's deletion (reason 90) takes its IPsec SAs down first, on the next timer tick.
  static bool deletedAsRedirected(IkeSa* sa) {
    sa->runEvents(nullptr, 0);
    return (sa->state() & 0xF0) == 0x30;
  }

  ScriptedRandom draws;
  IkeEngine engine;
  Journal journal;
  IkeCreationTable creations;
  IkeDispatchLink link;
  std::vector<uint32_t> logged;
  std::vector<uint32_t> attempts;
};

// The bundles go to an attempt toward the new gateway with the redirect request behind them; the old SA goes at once
// when nothing could be placed, else when the redirect request ends (run on the new SA, refused or dropped).
TEST_F(IkeRedirectSaTest, BundlesMoveAndTheOldSaGoes) {
  struct Row {
    const char* name;
    uint32_t target;
    size_t bundles;
    bool any_target;
    std::vector<uint32_t> attempts;
    bool deleted_at_once;
    std::vector<uint32_t> messages;
  };
  const Row rows[] = {
      {"listed gateway, two bundles", 0x0A000104, 2, false, {0x0A000104}, false, {}},
      {"any target allowed", 0x0A000909, 1, true, {0x0A000909}, false, {}},
      {"gateway outside the policy", 0x0A000909, 1, false, {}, true, {77}},
      {"no bundle", 0x0A000104, 0, false, {}, true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logged.clear();
    attempts.clear();
    link.redirectAnyTarget = row.any_target;
    RedirectedSa* from = redirected(row.target);
    std::vector<IkeRedirectBundle> bundles(row.bundles);
    for (auto& bundle : bundles) bundle.ipsecRule = IPSEC_RULE;
    const uint32_t before = ike_redirect_count(engine);
    EXPECT_EQ(ike_redirect_sa_to(engine, *from, creations, bundles, [&](uint32_t) { return link; }), before + 1);
    EXPECT_EQ(ike_redirect_count(engine), before + 1);
    EXPECT_EQ(from->state() & 0xF0, 0x50);
    EXPECT_EQ(attempts, row.attempts);
    EXPECT_EQ(logged, row.messages);
    EXPECT_EQ(deletedAsRedirected(from), row.deleted_at_once);
    if (!row.deleted_at_once) {
      // The creation holds the bundles' requests and the redirect request behind them; its end deletes the old SA.
      IkeRequestRedirectSa done(engine, from->localSpi());
      EXPECT_EQ(done.kind(), 0x94u);
      EXPECT_EQ(done.kindBit(), 0x80000u);
      done.complete(nullptr);
      EXPECT_TRUE(deletedAsRedirected(from));
    }
    {
      std::lock_guard<std::mutex> guard(creations.lock());
      creations.remove({IKE_RULE, IKE_SA_KIND_IPSEC, row.target});
    }
    journal.take();
    ike_engine_put_sa(engine, from);
  }
}

// A policy-server SA whose session ran on it starts that session again at the new gateway, ahead of its bundles: the
// creation there holds the session's start and the redirect request, and the old SA waits for them. Without a
// session (or on an IPsec SA) nothing goes there and the old SA goes at once.
TEST_F(IkeRedirectSaTest, PolicyServerSessionMoves) {
  struct Row {
    const char* name;
    uint8_t kind;
    uint32_t sessionRule;
    std::vector<uint32_t> attempts;
    size_t attached;
  };
  constexpr uint32_t kTarget = 0x0A000103;
  const Row rows[] = {
      {"policy-server SA with its session", IKE_SA_KIND_PMP, IPSEC_RULE, {kTarget}, 2},
      {"second policy-server kind", IKE_SA_KIND_DIZO2, IPSEC_RULE, {kTarget}, 2},
      {"policy-server SA without a session", IKE_SA_KIND_PMP, 0, {}, 0},
      {"IPsec SA", IKE_SA_KIND_IPSEC, IPSEC_RULE, {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    attempts.clear();
    RedirectedSa* from = redirected(kTarget, row.kind);
    if (row.sessionRule != 0) ike_redirect_note_pmp_rule(from, row.sessionRule);
    EXPECT_EQ(ike_redirect_pmp_rule(from), row.sessionRule);
    ike_redirect_sa_to(engine, *from, creations, {}, [&](uint32_t) { return link; });
    EXPECT_EQ(attempts, row.attempts);
    EXPECT_EQ(deletedAsRedirected(from), row.attached == 0);
    {
      std::lock_guard<std::mutex> guard(creations.lock());
      IkeCreation* creation = creations.find({IKE_RULE, row.kind, kTarget});
      EXPECT_EQ(creation != nullptr ? creation->attached() : 0u, row.attached);
      creations.remove({IKE_RULE, row.kind, kTarget});
    }
    journal.take();
    ike_engine_put_sa(engine, from);
  }
}

// The redirect request run on the new SA gives it the hops so far; at REDIRECT_CHAIN hops the next redirect is
// refused (message 77) and the SA stays as it is. A rekey's successor inherits the count.
TEST_F(IkeRedirectSaTest, ChainOfRedirectsIsBounded) {
  ZOZIDUV::server.IKE.REDIRECT_CHAIN.set(2);
  for (const uint32_t hops : {1u, 2u}) {
    SCOPED_TRACE(hops);
    logged.clear();
    attempts.clear();
    RedirectedSa* sa = redirected(0x0A000104);
    EXPECT_EQ(ike_redirect_hops(sa), 0u);
    IkeRequestRedirectSa arrived(engine, 0x99, hops);
    arrived.execute(sa);
    EXPECT_EQ(ike_redirect_hops(sa), hops);
    std::vector<IkeRedirectBundle> bundles(1);
    bundles[0].ipsecRule = IPSEC_RULE;
    ike_redirect_sa_to(engine, *sa, creations, bundles, [&](uint32_t) { return link; });
    const bool refused = hops >= 2;
    EXPECT_EQ(logged, refused ? std::vector<uint32_t>{77} : std::vector<uint32_t>{});
    EXPECT_EQ(attempts.empty(), refused);
    EXPECT_EQ(sa->state() & 0xF0, refused ? 0xF0 : 0x50);
    {
      std::lock_guard<std::mutex> guard(creations.lock());
      creations.remove({IKE_RULE, IKE_SA_KIND_IPSEC, 0x0A000104});
    }
    RedirectedSa* successor = redirected(0x0A000104);
    ike_redirect_inherit(sa, successor);
    EXPECT_EQ(ike_redirect_hops(successor), hops);
    journal.take();
    ike_engine_put_sa(engine, successor);
    ike_engine_put_sa(engine, sa);
  }
  ZOZIDUV::server.IKE.REDIRECT_CHAIN.set(5);
}

// The old SA already gone: the redirect request's end has nothing to delete.
TEST_F(IkeRedirectSaTest, EndWithoutTheOldSa) {
  IkeRequestRedirectSa done(engine, 0x1234);
  done.complete(nullptr);
  EXPECT_TRUE(journal.take().empty());
}

}  // namespace
