// The policy's answers that need the peer's identity, as the engine reaches them through its bindings: the
// responder's rule once the identity is known, the rules a resumed SA may bind to, and the responder's narrowing
// of the peer's selectors, each as the policy answers when called directly; and the queries of the configuration
// and policy-server clients.
#include <ike/bindings.h>
#include <wiring/daemon_neighbours.h>
#include <ike/helpers.h>
#include <ike/ike_find_sa.h>
#include <ike/log_text.h>
#include <lp_cfg/ikecfg_client.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <policy/ike_rules.h>
#include <policy/ike_trsel.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <query_stub.h>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Installs one small policy per test and drives the daemon's bindings against it, mostly comparing
// a binding's answer with a direct call to the policy function behind it. The rule ids found in
// SetUp feed the rule, selector and tunnel tests, while the client tests talk through a recording
// query that plays the engine's side. Null arguments are passed as well, because the bindings take
// pointers where the policy functions take references. The peer identity, the tunnel addresses and
// their order in the policy text are what the expected values rest on, so text and tables must
// change together.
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

// Puts the first octet in the top byte, so ip(10, 1, 2, 3) is 0x0A010203. Each octet is widened
// before the shift to keep the arithmetic unsigned.
uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

class DaemonServicesPolicy : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    LPCFG::lsp_t* lsp = lpcfg_load_lsp(kPolicy, std::char_traits<char>::length(kPolicy), nullptr, &why);
    ASSERT_NE(lsp, nullptr) << why;
    LPCFG::lsp_install(lsp, nullptr);
    // The shared lock is held until SetUp returns, covering both walks over the rule lists; just
    // the ids are kept, so no rule pointer outlives the lock.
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

// Runs each row through the binding and through the policy function and requires the same rule.
// Finding no rule still counts as an answered call: it returns true with kUndefinedRuleId, whereas
// a missing argument returns false.
TEST_F(DaemonServicesPolicy, ClarifiedRuleOnceThePeerIsKnown) {
  const IkeEndpointRecord remote{ip(203, 0, 113, 1), 500, 17, 0};
  const IkeEndpointRecord local{ip(192, 168, 0, 1), 500, 17, 0};
  IkeIdentity peer;
  ike_id_init(peer);
  const std::string host = "peer.example";
  ike_id_assign(peer, 5, reinterpret_cast<const uint8_t*>(host.data()), static_cast<uint16_t>(host.size()));
  // Differs from the peer in name alone, so the third row shows that the rule is refused for the
  // identity and not for the credential.
  IkeIdentity stranger;
  ike_id_init(stranger);
  ike_id_assign(stranger, 5, reinterpret_cast<const uint8_t*>("x.example"), 9);
  const IkeNegotiatedTransform transform;
  // Table: purpose, identity, credential type and method, rule expected (0: the no-rule value).
  struct Row {
    const char* name;
    uint32_t purpose;
    const IkeIdentity* identity;
    // The binding takes this pair as one array, while the direct call takes its two bytes apart:
    // {1, 2} is passed there as 1 and 2.
    uint8_t auth[2];
    uint32_t rule;
  } rows[] = {
      {"preshared key", 1, &peer, {1, 2}, ike_},
      {"rsa signature", 1, &peer, {128, 3}, 0},
      {"unknown identity", 1, &stranger, {1, 2}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Starts at 99 and the direct result at 98, so if neither call wrote its output the comparison
    // at the end would still fail.
    uint32_t rule = 99;
    ASSERT_TRUE(ike_daemon_rule_policy().lpClarifyIke2RuleAsResponder(r.purpose, &remote, &local, r.identity, nullptr,
                                                                      &transform, r.auth, &rule, nullptr));
    // A table value of 0 stands for the undefined rule: the preshared row expects ike_ itself, the
    // other two expect kUndefinedRuleId.
    EXPECT_EQ(rule, r.rule ? r.rule : LPCFG::kUndefinedRuleId);
    uint32_t direct = 98;
    ASSERT_TRUE(lpClarifyIke2RuleAsResponder(r.purpose, remote, local, *r.identity, nullptr, transform, r.auth[0],
                                             r.auth[1], nullptr, direct, idref{}));
    EXPECT_EQ(rule, direct);
  }
  const uint8_t auth[2] = {1, 2};
  // Each of the next three calls leaves out one pointer: the identity, the transform, then the
  // credential pair. All must return false without touching the output, which the check for 99
  // confirms.
  uint32_t rule = 99;
  EXPECT_FALSE(ike_daemon_rule_policy().lpClarifyIke2RuleAsResponder(1, &remote, &local, nullptr, nullptr, &transform,
                                                                     auth, &rule, nullptr));
  EXPECT_FALSE(ike_daemon_rule_policy().lpClarifyIke2RuleAsResponder(1, &remote, &local, &peer, nullptr, nullptr, auth,
                                                                     &rule, nullptr));
  EXPECT_FALSE(ike_daemon_rule_policy().lpClarifyIke2RuleAsResponder(1, &remote, &local, &peer, nullptr, &transform,
                                                                     nullptr, &rule, nullptr));
  EXPECT_EQ(rule, 99u);

  // A resumed SA's values: the rules the policy would bind, as it answers them itself.
  IkeResumedSa resumed;
  // Repeats the values of the preshared key row, with type 1 and method 2 as separate fields, so
  // the known peer can be bound and the stranger cannot.
  resumed.purpose = 1;
  resumed.remote = remote;
  resumed.local = local;
  resumed.credentialType = 1;
  resumed.authMethod = 2;
  std::vector<uint32_t> rules, direct;
  EXPECT_TRUE(ike_fwd_lp_rebind_ike_rule_hook({&resumed, nullptr, &peer}, &rules));
  EXPECT_TRUE(lpRebindIkeSaRule(resumed, peer, direct));
  EXPECT_EQ(rules, direct);
  // Emptied first, so that the check after the refused call proves nothing was added and does not
  // see the earlier result.
  rules.clear();
  EXPECT_FALSE(ike_fwd_lp_rebind_ike_rule_hook({&resumed, nullptr, &stranger}, &rules));
  EXPECT_TRUE(rules.empty());
  EXPECT_FALSE(ike_fwd_lp_rebind_ike_rule_hook({nullptr, nullptr, &peer}, &rules));
  // The same identity in the second place does not count: the hook needs it in the third, and
  // refuses when that one is null.
  EXPECT_FALSE(ike_fwd_lp_rebind_ike_rule_hook({&resumed, &peer, nullptr}, &rules));
  EXPECT_FALSE(ike_fwd_lp_rebind_ike_rule_hook({&resumed, nullptr, &peer}, nullptr));
  ike_id_free(stranger);
  ike_id_free(peer);
}

// Narrowing rewrites the proposal in place, so the binding and the policy function each get a
// fresh, equal proposal and the narrowed results are compared afterwards.
TEST_F(DaemonServicesPolicy, NarrowedSelectorsOfTheResponder) {
  IkeIdentity peer;
  ike_id_init(peer);
  const std::string host = "peer.example";
  ike_id_assign(peer, 5, reinterpret_cast<const uint8_t*>(host.data()), static_cast<uint16_t>(host.size()));
  // Any address on both sides: the IKE rule's first filter and IPsec rule, in tunnel mode.
  IkeSelectorPair proposal{};
  proposal.local.kind = proposal.remote.kind = 1;
  // Starts at 1, the opposite of the expected tunnel answer, so the later check for 0 shows that
  // the binding wrote the mode back.
  uint32_t transport = 1, rule = 0;
  lpsadb_filter_ref filter;
  const uint32_t local = ip(192, 168, 0, 1), remote = ip(203, 0, 113, 1);
  EXPECT_EQ(ike_daemon_proposal_policy().lp_narrow_ike2_ts(ike_, &peer, local, remote, &proposal, &transport, 0,
                                                           &filter, &rule, nullptr),
            LP_TS_ACCEPTED);
  EXPECT_EQ(rule, ipsec_);
  EXPECT_EQ(transport, 0u);
  // A default reference would mean that no filter was reported, and comparing it with the direct
  // call's alone could pass with both left unset.
  EXPECT_FALSE(filter == lpsadb_filter_ref{});
  // The same answer as the policy's own.
  IkeSelectorPair again{};
  again.local.kind = again.remote.kind = 1;
  bool direct_transport = true;
  uint32_t direct_rule = 0;
  lpsadb_filter_ref direct_filter;
  EXPECT_EQ(lp_narrow_ike2_ts(ike_, peer, nullptr, local, remote, again, direct_transport, 0, direct_filter,
                              direct_rule, idref{}),
            LP_TS_ACCEPTED);
  EXPECT_EQ(direct_filter, filter);
  EXPECT_EQ(again.local.first, proposal.local.first);
  EXPECT_EQ(again.remote.second, proposal.remote.second);
  // Missing records refuse the proposal.
  EXPECT_EQ(ike_daemon_proposal_policy().lp_narrow_ike2_ts(ike_, nullptr, local, remote, &proposal, &transport, 0,
                                                           &filter, &rule, nullptr),
            LP_TS_REFUSED);
  EXPECT_EQ(ike_daemon_proposal_policy().lp_narrow_ike2_ts(ike_, &peer, local, remote, nullptr, &transport, 0, &filter,
                                                           &rule, nullptr),
            LP_TS_REFUSED);
  EXPECT_EQ(ike_daemon_proposal_policy().lp_narrow_ike2_ts(ike_, &peer, local, remote, &proposal, &transport, 0,
                                                           nullptr, &rule, nullptr),
            LP_TS_REFUSED);
  ike_id_free(peer);
}

// Offers as "kind:type"; one received attribute of each kind 22 code given.
class RecordingQuery : public ike_test::QueryStub {
public:
  std::vector<std::string> offers;
  std::vector<std::pair<uint16_t, std::string>> received;
  uint32_t receivedCount(uint32_t kind) const override { return kind == IKECFG_QUERY_ATTRIBUTE ? received.size() : 0; }
  // The value points into the stored string and copies nothing, so received must stay unchanged
  // while a client still uses it. Another kind or an index past the end returns false and leaves
  // value untouched.
  bool receivedValue(uint32_t kind, uint32_t index, IkeQueryValue& value) const override {
    if (kind != IKECFG_QUERY_ATTRIBUTE || index >= received.size()) return false;
    value.type = received[index].first;
    value.data = reinterpret_cast<const uint8_t*>(received[index].second.data());
    value.length = static_cast<uint32_t>(received[index].second.size());
    return true;
  }
  // Keeps kind and type alone, so a test sees which attributes were offered but not their
  // contents. It accepts each offer by returning true.
  bool offerTyped(uint32_t kind, uint32_t type, const uint8_t*, uint32_t) override {
    offers.push_back(std::to_string(kind) + ":" + std::to_string(type));
    return true;
  }
};

TEST_F(DaemonServicesPolicy, ConfigurationClientThroughQueries) {
  // The DNS mode is a process-wide setting that this test changes, so the value found here is put
  // back at the end for the tests that follow.
  const int32_t mode = ZOZIDUV::server.IKE.IKECFG_DNS.get();
  // Table: DNS mode, the attributes requested.
  struct Row {
    int32_t mode;
    std::vector<std::string> offers;
  } rows[] = {
      {int32_t(IKECFG_DNS_DISABLE), {"22:1"}},
      {int32_t(IKECFG_DNS_ENABLE), {"22:1", "22:3", "22:15"}},
  };
  for (const Row& r : rows) {
    ZOZIDUV::server.IKE.IKECFG_DNS.set(r.mode);
    // A new query for each row keeps the offers of one mode out of the next comparison, which
    // checks order as well as content.
    RecordingQuery q;
    EXPECT_TRUE(ike_daemon_cfg_client().lpIkeCfgClientFillRequest(&q));
    EXPECT_EQ(q.offers, r.offers) << r.mode;
  }
  EXPECT_FALSE(ike_daemon_cfg_client().lpIkeCfgClientFillRequest(nullptr));

  // The reply's address makes the IKE SA's record and is marked accepted; no DNS settings without the mode.
  ZOZIDUV::server.IKE.IKECFG_DNS.set(int32_t(IKECFG_DNS_DISABLE));
  RecordingQuery reply;
  // This id becomes the key of the record, and the release further down must name the same 0x5151
  // to remove it.
  reply.ref.id = 0x5151;
  // The attribute carries the address in network byte order, bytes 10, 1, 2, 3, while the record
  // is expected to hold the host value 0x0A010203. The explicit length of 4 keeps the string from
  // stopping at a zero byte.
  const uint32_t address = htonl(0x0A010203);
  reply.received.emplace_back(IKECFG_CODE_IP4_ADDRESS, std::string(reinterpret_cast<const char*>(&address), 4));
  ike_daemon_cfg_client().querySetIkeCfgParams(&reply);
  ike_daemon_cfg_client().querySetIkeCfgParams(nullptr);
  EXPECT_EQ(reply.offers, (std::vector<std::string>{"23:1"}));
  auto records = lp_ikecfg_records();
  // One record in total also shows that the null query just before added none.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].key, 0x5151u);
  EXPECT_EQ(records[0].icfg_addr, 0x0A010203u);
  lpIkeCfgClientReleaseParams(0x5151, 0, "test", nullptr);
  EXPECT_TRUE(lp_ikecfg_records().empty());
  ZOZIDUV::server.IKE.IKECFG_DNS.set(mode);
}

TEST_F(DaemonServicesPolicy, PolicyServerClientThroughQueries) {
  // No session attached: the client answers the query at once.
  RecordingQuery q;
  EXPECT_TRUE(ike_daemon_pmp_client().pmp_client_on_ike_attributes(&q));
  // Exactly one completion with result 0 is expected; together with the empty offers it shows that
  // the query was finished without anything being sent.
  EXPECT_EQ(q.completions, (std::vector<std::pair<uint32_t, uint32_t>>{{IKE_QUERY_PROCESS_PMP, 0}}));
  EXPECT_TRUE(q.offers.empty());
  EXPECT_FALSE(ike_daemon_pmp_client().pmp_client_on_ike_attributes(nullptr));
  // A session without a context is none of the client's.
  EXPECT_FALSE(ike_daemon_pmp_client().pmp_client_session_done(0, 1, 0x01020304, "IKE Connection timeout"));
  EXPECT_FALSE(ike_daemon_pmp_client().pmp_client_session_done(0, 1, 0x01020304, nullptr));
}

TEST_F(DaemonServicesPolicy, TunnelsOfTheSaFinder) {
  const IkeFindSaLink link = ike_find_sa_link(ipsec_, ike_);
  ASSERT_TRUE(link.tunnel);
  // Table: index, remote address (0: past the last tunnel).
  const std::pair<uint16_t, uint32_t> rows[] = {{0, ip(203, 0, 113, 1)}, {1, ip(203, 0, 113, 7)}, {2, 0}};
  for (const auto& [index, address] : rows) {
    // Reset for each row, because index 2 must fail and leave it at 0; a value kept from index 1
    // would still read 203.0.113.7.
    uint32_t remote = 0;
    EXPECT_EQ(link.tunnel(index, remote), address != 0) << index;
    EXPECT_EQ(remote, address) << index;
  }
  uint32_t remote = 0;
  // An id that matches no IPsec rule still yields a link whose tunnel function can be called; it
  // reports no tunnel even at index 0.
  EXPECT_FALSE(ike_find_sa_link(ipsec_ + 100, ike_).tunnel(0, remote));
}

}  // namespace
