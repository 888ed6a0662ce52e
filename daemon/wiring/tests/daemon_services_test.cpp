// The engine's services as the daemon links them: rule questions reach the installed policy through the engine's
// own names and shapes, and a null argument answers as an unknown rule instead of reaching the policy.
#include <ike/helpers.h>
#include <ike/log_text.h>
#include <wiring/daemon_neighbours.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <query_stub.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const char* const kPolicy = R"(# encoding: UTF-8
header h ( title = "services" )
filter f1 ( peer = netobj( ip = 203.0.113.0/24 ) rules = ( r1 ) )
rule_ipsec r1 ( keyman = first tunnels = tunnel( remote = netip( ip = 203.0.113.1 ) local = netip( ip = 192.168.0.1 ) ), tunnel( remote = netip( ip = 203.0.113.7 ) local = netip( ip = 192.168.0.2 ) )
                bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp first ( remote = ikepeer( ip = 203.0.113.1 ), ikepeer( ip = 203.0.113.7 protocol = TCP tcp_port = 443 )
                    keyman = proto_ike( auth_am = a1
                    ppk = ppk( ppk_id = id_fixed( id = "fixed-ppk" ) secret = pk1 ), ppk( ppk_id = id_opaque( id = "op" ) secret = pk2 )
                    ppk_mandatory = TRUE ) )
auth_ike_key a1 ( secret = k1 id_remote = ipsecid( name_host = "peer.example" ) )
)";

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

class DaemonServices : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    LPCFG::lsp_t* lsp = lpcfg_load_lsp(kPolicy, std::char_traits<char>::length(kPolicy), nullptr, &why);
    ASSERT_NE(lsp, nullptr) << why;
    LPCFG::lsp_install(lsp, nullptr);
    auto guard = LPCFG::lsp_lock_shared();
    for (const LPCFG::rule_isakmp_t* r : LPCFG::lsp_isakmp_rules())
      if (r && r->name == "first") ike_ = r->id;
    for (const LPCFG::rule_ipsec_t* r : LPCFG::lsp_ipsec_rules())
      if (r && r->name == "r1") ipsec_ = r->id;
  }
  void TearDown() override { LPCFG::lsp_clear(); }
  uint32_t ike_ = 0;
  uint32_t ipsec_ = 0;
};

TEST_F(DaemonServices, RuleQuestionsReachThePolicy) {
  ASSERT_NE(ike_, 0u);
  EXPECT_EQ(ike_daemon_ppk_policy().lp_ike_rule_ppk_count(&ike_), 2u);
  EXPECT_TRUE(ike_daemon_ppk_policy().lp_ike_rule_has_ppk(&ike_));
  EXPECT_TRUE(ike_daemon_ppk_policy().lp_ike_rule_ppk_mandatory(&ike_));
  // Its one authentication entry is a preshared key, which does not count.
  EXPECT_FALSE(ike_daemon_rule_policy().lp_ike_rule_has_auth_entry(&ike_));
  const IkeEndpointRecord tcp_peer{ip(203, 0, 113, 7), 443, 6, 0};
  EXPECT_EQ(ike_daemon_rule_policy().lp_ike_rule_peer_check(&ike_, &tcp_peer), 6u);
  uint32_t keyman = 0;
  EXPECT_TRUE(ike_daemon_rule_policy().lp_rule_ipsec_keyman_id(0, &ipsec_, &keyman));
  EXPECT_EQ(keyman, ike_);
  // The rule's one bundle is ESP alone: rated first; any other protocol set is not acceptable.
  EXPECT_EQ(ike_daemon_proposal_policy().lpRateIPsecProtoSet(&ipsec_, 2), 1u);
  EXPECT_EQ(ike_daemon_proposal_policy().lpRateIPsecProtoSet(&ipsec_, 1), 255u);
  EXPECT_EQ(ike_daemon_proposal_policy().lpRateIPsecProtoSet(&ipsec_, 3), 255u);
  std::string name;
  EXPECT_TRUE(ike_daemon_rule_policy().lsp_log_rule_isakmp_name(&ike_, &name));
  EXPECT_EQ(name, "first");
  EXPECT_TRUE(ike_daemon_rule_policy().lsp_log_rule_ipsec_name(&ipsec_, &name));
  EXPECT_EQ(name, "r1");
}

TEST_F(DaemonServices, TunnelsByIndexAndByPeer) {
  // Table: index, local, remote.
  struct Row {
    uint16_t index;
    uint32_t local;
    uint32_t remote;
  };
  for (const Row& row :
       {Row{0, ip(192, 168, 0, 1), ip(203, 0, 113, 1)}, Row{1, ip(192, 168, 0, 2), ip(203, 0, 113, 7)}}) {
    IkeEndpointRecord local{}, remote{};
    ASSERT_TRUE(ike_daemon_rule_policy().lp_rule_ipsec_get_tunnel(ipsec_, ike_, row.index, &local, &remote, nullptr))
        << row.index;
    EXPECT_EQ(local.address, row.local);
    EXPECT_EQ(remote.address, row.remote);
  }
  IkeEndpointRecord local{}, remote{};
  EXPECT_FALSE(ike_daemon_rule_policy().lp_rule_ipsec_get_tunnel(ipsec_, ike_, 2, &local, &remote, nullptr));
  const IkeEndpointRecord target{ip(203, 0, 113, 7), 0, 17, 0};
  EXPECT_TRUE(ike_daemon_rule_policy().lp_rule_ipsec_select_tunnel(ipsec_, ike_, &local, &target, nullptr));
  EXPECT_EQ(local.address, ip(192, 168, 0, 2));
  const IkeEndpointRecord stranger{ip(198, 51, 100, 9), 0, 17, 0};
  EXPECT_FALSE(ike_daemon_rule_policy().lp_rule_ipsec_select_tunnel(ipsec_, ike_, &local, &stranger, nullptr));
}

// The query of a policy-server exchange that records what the client reads and answers.
class PmpQuery final : public ike_test::QueryStub {
public:
  uint32_t receivedCount(uint32_t) const override {
    ++reads;
    return 0;
  }
  const void* storedValue(uint32_t) const override {
    ++reads;
    return nullptr;
  }
  bool offerValue(uint32_t, const void*) override { return ++offers, true; }
  bool offerTyped(uint32_t, uint32_t, const uint8_t*, uint32_t) override { return ++offers, true; }
  void complete(uint32_t step, uint32_t error) override { completed.push_back(step * 1000 + error); }
  mutable int reads = 0;
  int offers = 0;
  std::vector<uint32_t> completed;
};

// The daemon is never a policy server: a peer's transaction reaches nothing of the client; our own session's
// exchange does, and the client ends its step.
TEST_F(DaemonServices, PolicyServerQueriesOfResponderExchangesAreIgnored) {
  for (const bool responder : {true, false}) {
    SCOPED_TRACE(responder);
    PmpQuery query;
    query.responder = responder;
    EXPECT_EQ(ike_daemon_pmp_client().pmp_client_on_ike_attributes(&query), !responder);
    if (responder) {
      EXPECT_EQ(query.reads + query.offers, 0);
      EXPECT_TRUE(query.completed.empty());
    } else {
      EXPECT_GT(query.reads, 0);
      EXPECT_EQ(query.completed, std::vector<uint32_t>{IKE_QUERY_PROCESS_PMP * 1000});
    }
  }
  EXPECT_FALSE(ike_daemon_pmp_client().pmp_client_on_ike_attributes(nullptr));
}

TEST_F(DaemonServices, NullArgumentsAnswerAsUnknown) {
  IkeEndpointRecord endpoint{ip(203, 0, 113, 1), 500, 17, 0};
  uint32_t out = 7;
  std::string name;
  EXPECT_EQ(ike_daemon_ppk_policy().lp_ike_rule_ppk_count(nullptr), 0u);
  EXPECT_FALSE(ike_daemon_ppk_policy().lp_ike_rule_has_ppk(nullptr));
  EXPECT_FALSE(ike_daemon_rule_policy().lp_ike_rule_has_auth_entry(nullptr));
  EXPECT_FALSE(ike_daemon_rule_policy().lsp_is_pmp_isakmp_rule(nullptr));
  EXPECT_EQ(ike_daemon_rule_policy().lp_ike_rule_peer_check(&ike_, nullptr), 0u);
  EXPECT_FALSE(ike_daemon_rule_policy().lp_ike_rule_allows_addresses(nullptr, &endpoint, &endpoint));
  EXPECT_FALSE(ike_daemon_rule_policy().lp_rule_ipsec_keyman_id(0, nullptr, &out));
  EXPECT_FALSE(ike_daemon_rule_policy().lp_rule_ipsec_get_tunnel(ipsec_, ike_, 0, nullptr, &endpoint, nullptr));
  EXPECT_FALSE(ike_daemon_rule_policy().lpGetIkeRuleAsResponder(0, nullptr, &endpoint, &out, nullptr));
  EXPECT_FALSE(ike_daemon_rule_policy().lsp_log_filter_name(nullptr, &name));
  EXPECT_EQ(ike_daemon_proposal_policy().lpRateIPsecProtoSet(nullptr, 2), 0x80000000u);
  ike_daemon_credential_policy().queryFormMyCertificate(nullptr);
  ike_daemon_credential_policy().lp_credential_release(nullptr);
  EXPECT_FALSE(ike_daemon_sadb().sadbGetBundleList(1, nullptr));
}

TEST_F(DaemonServices, PpkIdsOfTheRuleAndTheirKeys) {
  // Table: index, identity kind (11 fixed, 10 opaque), text, key.
  struct Row {
    uint32_t index;
    uint16_t kind;
    const char* id;
    const char* key;
  };
  for (const Row& row : {Row{0, 11, "fixed-ppk", "pk1"}, Row{1, 10, "op", "pk2"}}) {
    IkeIdentity id;
    ike_id_init(id);
    ASSERT_TRUE(ike_daemon_ppk_policy().lp_ike_rule_get_ppk_id(&ike_, row.index, &id)) << row.index;
    EXPECT_EQ(id.kind, row.kind);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data), id.length), row.id);
    EXPECT_EQ(ike_daemon_ppk_policy().lp_ike_rule_find_ppk(&ike_, &id), 1);
    std::string key = "old";
    EXPECT_TRUE(ike_daemon_ppk_policy().lsp_find_ppk(&id, &key)) << row.id;
    EXPECT_EQ(key, row.key);
    ike_id_free(id);
  }
  IkeIdentity other;
  ike_id_init(other);
  const std::string text = "absent";
  ASSERT_TRUE(ike_id_assign(other, 11, reinterpret_cast<const uint8_t*>(text.data()), 6));
  std::string key;
  EXPECT_EQ(ike_daemon_ppk_policy().lp_ike_rule_find_ppk(&ike_, &other), 0);
  EXPECT_FALSE(ike_daemon_ppk_policy().lsp_find_ppk(&other, &key));
  EXPECT_TRUE(key.empty());
  IkeIdentity past;
  ike_id_init(past);
  EXPECT_FALSE(ike_daemon_ppk_policy().lp_ike_rule_get_ppk_id(&ike_, 2, &past));
  ike_id_free(past);
  ike_id_free(other);
}

TEST_F(DaemonServices, AnUnknownSaReferenceListsNothing) {
  std::vector<uint32_t> spis[3];
  std::vector<uint32_t> bundles;
  ike_daemon_sadb().sadbGetSaList(0x1234, &spis, &bundles);
  for (const auto& list : spis) EXPECT_TRUE(list.empty());
  EXPECT_TRUE(bundles.empty());
  EXPECT_FALSE(ike_daemon_sadb().sadbExistsAnySa(0x1234));
  EXPECT_FALSE(ike_daemon_sadb().sadbDeleteInSa(1, 0x01020304, 0));
  const IkeEndpointRecord peer{ip(203, 0, 113, 1), 500, 17, 0};
  EXPECT_EQ(ike_daemon_sadb().sadbOutSaStatus(1, &peer, 1, 0x01020304), 0u);
  EXPECT_EQ(ike_daemon_sadb().sadbOutSaStatus(1, nullptr, 1, 0x01020304), 0u);
}

TEST_F(DaemonServices, ResponderRuleByAddress) {
  const IkeEndpointRecord remote{ip(203, 0, 113, 1), 500, 17, 0};
  const IkeEndpointRecord local{ip(192, 168, 0, 1), 500, 17, 0};
  uint32_t rule = 0;
  EXPECT_TRUE(ike_daemon_rule_policy().lpGetIkeRuleAsResponder(0, &remote, &local, &rule, nullptr));
  EXPECT_EQ(rule, ike_);
}

}  // namespace
