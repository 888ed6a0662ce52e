// The first Child SA's policy answers over an installed policy text: the ESP proposals of the rules the SA's IKE
// rule keys, the initiator's selectors of the filter using them and the responder's narrowing of a peer's selectors.
#include <ike/helpers.h>
#include <ike/ike_engine.h>
#include <ike/ike_event.h>
#include <ikev2/ike2_auth_child_policy_queries.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_sa.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <policy/ike_trsel.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "ike2_test_support.h"

namespace {

using namespace ike2_test;

// Host order, as the engine's endpoints hold addresses.
constexpr uint32_t kLocal = 0xC0A80001;    // 192.168.0.1
constexpr uint32_t kGateway = 0xCB007101;  // 203.0.113.1

const char* const kPolicy = R"(# encoding: UTF-8
header h ( title = "child" )
filter f ( local = netobj( ip = 10.6.0.0/24 ) peer = netobj( ip = 10.7.0.0/24 ) rules = ( viaGw ) )
filter g ( peer = netobj( ip = 10.8.0.0/24 ) rules = ( viaGw ) )
rule_ipsec viaGw ( keyman = gw tunnels = tunnel( remote = netip( ip = 203.0.113.1 ) local = netip( ip = 192.168.0.1 ) )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ),
            ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )
rule_isakmp gw ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = office ) )
auth_ike_key office ( secret = k1 id_local = ipsecid( name_host = "gw.example" )
                      id_remote = ipsecid( name_host = "peer.example" ) )
)";

// An IPv4 address range selector over all protocols and ports.
IkeTrafficSelector range(uint32_t first, uint32_t last) {
  IkeTrafficSelector ts{};
  ts.kind = 2;
  ts.first = first;
  ts.second = last;
  ts.ports.high = 0xFFFF;
  return ts;
}

class Ike2AuthChildPolicyQueries : public ::testing::Test {
protected:
  void SetUp() override {
    quiet_engine(engine);
    std::string why;
    LPCFG::lsp_t* lsp = lpcfg_load_lsp(kPolicy, std::char_traits<char>::length(kPolicy), nullptr, &why);
    ASSERT_NE(lsp, nullptr) << why;
    LPCFG::lsp_install(lsp, nullptr);
    {
      // The kernel-level algorithms active, as a kernel crypto plug-in offering them makes them.
      auto guard = LPCFG::lsp_lock_exclusive();
      for (LPCFG::alg_t* a : LPCFG::lsp_installed().algs.byName)
        if (a->location == 1 && a->algId != 0) a->available = 1;
    }
    {
      auto guard = LPCFG::lsp_lock_shared();
      for (const LPCFG::rule_isakmp_t* r : LPCFG::lsp_isakmp_rules()) {
        if (r->name == "gw") gwRule = r->id;
      }
    }
    ASSERT_NE(gwRule, 0u);
    policy = ike2_auth_child_policy_queries();
  }
  void TearDown() override {
    for (Ike2Sa* sa : added) {
      sa->markDying(0);
      ike_engine_put_sa(engine, sa);
    }
    LPCFG::lsp_clear();
  }
  Ike2Sa* make_sa(bool responder, uint32_t rule) {
    IkeSaSetup setup = initiator_setup();
    setup.local = IkeEndpoint{kLocal, 500, 17};
    setup.peer = IkeEndpoint{kGateway, 500, 17};
    setup.ike_rule = rule;
    if (responder) setup.flags = 0x07;
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    sa->setState(0x10);
    added.push_back(sa);
    const std::string peer = "peer.example";
    sa->setIdentity(IkeSa::PEER_ID, 5, reinterpret_cast<const uint8_t*>(peer.data()),
                    static_cast<uint16_t>(peer.size()));
    return sa;
  }

  IkeEngine engine;
  std::vector<Ike2Sa*> added;
  Ike2AuthChildPolicy policy;
  uint32_t gwRule = 0;
  // A rule the policy does not hold: no IPsec rule is keyed by it.
  const uint32_t bareRule = 0x7FFF;
};

// Each bundle of the keyed IPsec rule is one ESP proposal, in both roles; a rule that keys no IPsec rule has none
// (an IKE rule unknown to the policy) and asks for no Child SA.
TEST_F(Ike2AuthChildPolicyQueries, ProposalsOfTheKeyedIpsecRule) {
  struct Row {
    const char* what;
    bool responder;
    bool keyed;
    uint16_t esp;
  } rows[] = {
      {"initiator", false, true, 2},
      {"responder", true, true, 2},
      {"initiator, no IPsec rule", false, false, 0},
      {"responder, no IPsec rule", true, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Ike2Sa* sa = make_sa(r.responder, r.keyed ? gwRule : bareRule);
    IkeSaSingleProposal out(nullptr, 0);
    EXPECT_EQ(policy.proposals(*sa, out), r.esp != 0);
    EXPECT_EQ(out.proposalCount(SA_PROTO_ESP), r.esp);
    IkeSelectorPair selectors{};
    bool transport = true;
    if (!r.responder) {
      ASSERT_EQ(policy.selectors(*sa, selectors, transport), r.keyed);
      if (r.keyed) {
        // The filter's networks, in tunnel mode as the rule's tunnel says.
        EXPECT_FALSE(transport);
        EXPECT_TRUE(ike_ts_contains(selectors.local, range(0x0A060000, 0x0A0600FF))) << lp_ts_pair_text(selectors);
        EXPECT_TRUE(ike_ts_contains(selectors.remote, range(0x0A070000, 0x0A0700FF))) << lp_ts_pair_text(selectors);
      }
    }
  }
}

// An echo request's selector of one address, as a packet's bundle request gives it.
IkeTrafficSelector echo(uint32_t address) {
  IkeTrafficSelector ts{};
  ts.kind = 1;
  ts.protocol = 1;
  ts.first = ts.second = address;
  ts.icmp.low_type = ts.icmp.high_type = 8;
  return ts;
}

// The responder narrows the peer's selectors to the filter of the keyed rule, and says that other selectors may be
// asked for when it cut the offer down (ADDITIONAL_TS_POSSIBLE); selectors outside every filter and an IKE rule
// that keys no IPsec rule are refused with TS_UNACCEPTABLE.
TEST_F(Ike2AuthChildPolicyQueries, ResponderNarrowsToTheFilter) {
  struct Row {
    const char* what;
    bool keyed;
    IkeTrafficSelector local, remote;  // local: our side (the peer's TSr)
    uint16_t refusal;                  // or ADDITIONAL_TS_POSSIBLE for a narrowed answer
    IkeTrafficSelector answerLocal, answerRemote;
    IkeTrafficSelector furtherRemote{};  // after `remote` (kind 0: none)
  } rows[] = {
      {"the filter's networks", true, range(0x0A060000, 0x0A0600FF), range(0x0A070000, 0x0A0700FF), 0,
       range(0x0A060000, 0x0A0600FF), range(0x0A070000, 0x0A0700FF)},
      {"a packet of the peer's, then its network wider than the filter", true, range(0x0A060000, 0x0A0600FF),
       echo(0x0A070005), IKE2_N_ADDITIONAL_TS_POSSIBLE, range(0x0A060000, 0x0A0600FF), range(0x0A070000, 0x0A0700FF),
       range(0x0A070000, 0x0A07FFFF)},
      {"a packet of the peer's, then the filter's network", true, range(0x0A060000, 0x0A0600FF), echo(0x0A070005), 0,
       range(0x0A060000, 0x0A0600FF), range(0x0A070000, 0x0A0700FF), range(0x0A070000, 0x0A0700FF)},
      {"outside the filter",
       true,
       range(0x0A080000, 0x0A0800FF),
       range(0x0A070000, 0x0A0700FF),
       IKE2_N_TS_UNACCEPTABLE,
       {},
       {}},
      {"IKE rule without IPsec rule",
       false,
       range(0x0A060000, 0x0A0600FF),
       range(0x0A070000, 0x0A0700FF),
       IKE2_N_TS_UNACCEPTABLE,
       {},
       {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Ike2Sa* sa = make_sa(true, r.keyed ? gwRule : bareRule);
    auto* x = new Ike2ExchangeAUTH(sa, nullptr);
    IkeSelectorPair offered{};
    offered.local = r.local;
    offered.remote = r.remote;
    if (r.furtherRemote.kind != 0) offered.further_remote.push_back(r.furtherRemote);
    bool transport = false;
    IkeSelectorPair answer{};
    EXPECT_EQ(policy.narrow(*x, offered, transport, answer), r.refusal);
    if (r.refusal == 0 || r.refusal == IKE2_N_ADDITIONAL_TS_POSSIBLE) {
      EXPECT_FALSE(transport);
      EXPECT_TRUE(ike_ts_contains(r.answerLocal, answer.local) && ike_ts_contains(answer.local, r.answerLocal))
          << lp_ts_pair_text(answer);
      EXPECT_TRUE(ike_ts_contains(r.answerRemote, answer.remote) && ike_ts_contains(answer.remote, r.answerRemote))
          << lp_ts_pair_text(answer);
      // The installation goes under the chosen filter and rule.
      EXPECT_NE(x->install.filter.filter_id, lpsadb_filter_ref{}.filter_id);
      EXPECT_NE(x->install.ipsecRule, 0u);
    }
    IkeExchange::destroy(x);
  }
}

// A packet's request: the packet's selectors go first and the filter's after them. A filter with local networks of
// its own asks for no inner address; one without asks the gateway for one.
TEST_F(Ike2AuthChildPolicyQueries, PacketRequestSelectorsAndInnerAddress) {
  uint32_t viaGw = 0;
  std::map<std::string, uint32_t> filters;
  {
    auto guard = LPCFG::lsp_lock_shared();
    for (const LPCFG::rule_ipsec_t* r : LPCFG::lsp_ipsec_rules())
      if (r->name == "viaGw") viaGw = r->id;
    for (const LPCFG::cfg_filter_t* f : LPCFG::lsp_filters()) filters[f->name] = f->id;
  }
  ASSERT_NE(viaGw, 0u);
  const struct {
    const char* filter;
    uint32_t local, remote;
    bool inner;
  } rows[] = {
      {"f", 0x0A060001, 0x0A070001, false},
      {"g", kLocal, 0x0A080001, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.filter);
    Ike2Sa* sa = make_sa(false, gwRule);
    auto* x = new Ike2ExchangeAUTH(sa, nullptr);
    lpsadb_filter_ref ref{};
    ref.filter_id = filters[r.filter];
    const idref owner = lpsadb_filter_ref_to_idref(ref);
    x->child.hasTrigger = true;
    x->child.trigger.ipsecRule = viaGw;
    std::memcpy(x->child.trigger.filter.bytes, &owner, sizeof owner);
    x->child.trigger.selectors.local = echo(r.local);
    x->child.trigger.selectors.remote = echo(r.remote);
    IkeSelectorPair sent{};
    bool transport = true;
    ASSERT_TRUE(policy.triggered(*x, sent, transport));
    EXPECT_FALSE(transport);
    EXPECT_EQ(sent.local.first, r.local) << lp_ts_pair_text(sent);
    EXPECT_EQ(sent.remote.first, r.remote) << lp_ts_pair_text(sent);
    EXPECT_EQ(sent.remote.protocol, 1) << lp_ts_pair_text(sent);
    EXPECT_FALSE(sent.further_remote.empty()) << lp_ts_pair_text(sent);
    EXPECT_EQ(policy.innerAddress(*x), r.inner);
    IkeExchange::destroy(x);
  }
}

}  // namespace
