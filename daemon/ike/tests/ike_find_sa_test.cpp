#include "test_sa.h"

#include <ike/ike_find_sa.h>

#include <gtest/gtest.h>

#include <vector>

using namespace ike_test;

namespace {

// A test SA whose peer redirected it.
class RedirectedSa : public TestSa {
public:
  using TestSa::TestSa;
  uint32_t redirectAddress() const override { return target; }
  uint32_t target = 0;
};

constexpr uint32_t IKE_RULE = 7;
constexpr uint32_t T1 = 0x0A000101, T3 = 0x0A000103, TARGET = 0x0A000109;

struct SaSpec {
  uint32_t address;
  uint16_t port;
  uint8_t protocol;
  uint32_t rule;
  uint8_t state;
};

class IkeFindSaTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.random = std::ref(draws);
    use_empty_sadb(engine);
    // Three tunnels; the second has no remote address of its own.
    link.tunnel = [](uint16_t index, uint32_t& remote) {
      const uint32_t tunnels[] = {T1, 0, T3};
      if (index >= 3) return false;
      remote = tunnels[index];
      return true;
    };
  }
  template <class Sa = TestSa>
  Sa* add(const SaSpec& spec) {
    IkeSaSetup setup = setup_for(spec.address, ++peerSpi);
    setup.peer = IkeEndpoint{spec.address, spec.port, spec.protocol};
    setup.kind = IKE_SA_KIND_IPSEC;
    setup.ike_rule = spec.rule;
    auto* sa = static_cast<Sa*>(ike_engine_add_sa(engine, new Sa(setup, &engine, &journal), setup.peer, nullptr));
    sa->setState(spec.state);
    return sa;
  }

  ScriptedRandom draws;
  IkeEngine engine;
  Journal journal;
  IkeFindSaLink link;
  uint64_t peerSpi = 0x100;
};

TEST_F(IkeFindSaTest, TunnelsInOrderOnEachPortAndTheFixedTunnel) {
  struct Case {
    const char* name;
    std::vector<SaSpec> sas;
    uint32_t target;
    bool tcp;
    bool keepFixed;
    int found;  // index into sas, -1 none
    uint16_t fixedPeer;
  } cases[] = {
      {"nothing", {}, TARGET, false, false, -1, 0},
      {"nothing, existing IP kept", {}, TARGET, false, true, -1, 5},
      {"first tunnel, IKE port", {{T1, 500, 17, IKE_RULE, 0xF7}}, TARGET, false, false, 0, 5},
      {"third tunnel, NAT-T port", {{T3, 4500, 17, IKE_RULE, 0xF7}}, TARGET, false, false, 0, 5},
      {"first tunnel before third",
       {{T3, 500, 17, IKE_RULE, 0xF7}, {T1, 4500, 17, IKE_RULE, 0xF7}},
       TARGET,
       false,
       false,
       1,
       5},
      {"TCP port without IKE over TCP", {{T3, 4500, 6, IKE_RULE, 0xF7}}, TARGET, false, false, -1, 0},
      {"TCP port with IKE over TCP", {{T3, 4500, 6, IKE_RULE, 0xF7}}, TARGET, true, false, 0, 5},
      {"tunnel without address takes the target", {{TARGET, 500, 17, IKE_RULE, 0xF7}}, TARGET, false, false, 0, 5},
      {"no target ends the search", {{T3, 500, 17, IKE_RULE, 0xF7}}, 0, false, false, -1, 0},
      {"still negotiating", {{T1, 500, 17, IKE_RULE, 0x93}}, TARGET, false, false, -1, 0},
      {"another rule on the second tunnel", {{TARGET, 4500, 17, 8, 0xF7}}, TARGET, false, true, -1, 2},
      {"another rule, existing IP not used", {{TARGET, 4500, 17, 8, 0xF7}}, TARGET, false, false, -1, 0},
      {"another rule on two tunnels: the last",
       {{T1, 500, 17, 8, 0xF7}, {T3, 500, 17, 9, 0xF7}},
       TARGET,
       false,
       true,
       -1,
       3},
      {"another rule, then one that serves",
       {{T1, 500, 17, 8, 0xF7}, {TARGET, 500, 17, IKE_RULE, 0xF7}},
       TARGET,
       false,
       false,
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IkeSa*> sas;
    for (const SaSpec& spec : c.sas) sas.push_back(add(spec));
    link.tcpEnabled = c.tcp;
    link.tryUseExistingIp = c.keepFixed;
    IkeGetIkeSa get{IKE_RULE, 5, IKE_SA_KIND_IPSEC, 2};
    IkeSa* found = ike_find_sa_for_request(engine, get, c.target, nullptr, link);
    EXPECT_EQ(found, c.found < 0 ? nullptr : sas[c.found]);
    EXPECT_EQ(get.fixedPeer, c.fixedPeer);
    if (found != nullptr) ike_engine_put_sa(engine, found);
    // The SAs of this case are no longer established for the next one.
    for (IkeSa* sa : sas) sa->setState(0x00);
  }
}

TEST_F(IkeFindSaTest, ARedirectLooksAtItsTargetOnly) {
  auto* from = add<RedirectedSa>({T1, 500, 17, IKE_RULE, 0xF7});
  from->target = T3;
  IkeGetIkeSa get{IKE_RULE, 4, IKE_SA_KIND_IPSEC, 2};
  // Nothing at the target: the SA of the first tunnel is not taken, and the fixed tunnel stays.
  EXPECT_EQ(ike_find_sa_for_request(engine, get, TARGET, from, link), nullptr);
  EXPECT_EQ(get.fixedPeer, 4);
  IkeSa* at_target = add({T3, 4500, 17, IKE_RULE, 0xF7});
  IkeSa* found = ike_find_sa_for_request(engine, get, TARGET, from, link);
  EXPECT_EQ(found, at_target);
  if (found != nullptr) ike_engine_put_sa(engine, found);
  // A redirect without target finds nothing.
  from->target = 0;
  EXPECT_EQ(ike_find_sa_for_request(engine, get, TARGET, from, link), nullptr);
}

TEST_F(IkeFindSaTest, TheDispatcherRunsARequestOnTheSaFound) {
  add({T3, 4500, 17, IKE_RULE, 0xF7});
  journal.take();
  IkeDispatchLink dispatch;
  std::vector<std::pair<uint32_t, uint32_t>> asked;
  ike_dispatch_use_finder(dispatch, engine, 3, TARGET, [this, &asked](uint32_t ipsec_rule, uint32_t ike_rule) {
    asked.emplace_back(ipsec_rule, ike_rule);
    return link;
  });
  IkeCreationTable creations;
  NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, &journal, "request");
  EXPECT_TRUE(ike_dispatch_request(engine, creations, request, 3, IkeGetIkeSa{IKE_RULE, 0, IKE_SA_KIND_IPSEC, 2},
                                   nullptr, dispatch));
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"request", "exchange 138 class 10", "request completed"}));
  EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, uint32_t>>{{3, IKE_RULE}}));
  EXPECT_EQ(creations.size(), 0u);
}

}  // namespace
