// Rule choice of an IKE responder and the rule queries of the IKE engine against installed policies.
#include <policy/ike_rules.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "ike_policy_util.h"
#include "ike_query_double.h"
#include "ike_test_util.h"
#include "log_watch.h"
#include "test_util.h"

using namespace policy_test;

namespace {

// Every rule the identity index holds is a filter's key manager (flag 2). first: flag 2 only; second: flag 1
// (smc_ask) too, but another address; third: flag 1 and the peer's address. lone: smc_ask only, no IPsec rule.
const char* const kRules = R"(# encoding: UTF-8
header h ( title = "rules" smc_ask = second, third, lone )
filter f1 ( peer = netobj( ip = 203.0.113.0/24 ) rules = ( r1 ) )
filter f2 ( peer = netobj( ip = 198.51.100.0/24 ) rules = ( r2 ) )
filter f3 ( peer = netobj( ip = 203.0.113.0/24 ) rules = ( r3 ) )
rule_ipsec r1 ( keyman = first tunnels = tunnel( remote = netip( ip = 203.0.113.1 ) local = netip( ip = 192.168.0.1 ) ), tunnel( remote = netip( ip = 203.0.113.7 ) local = netip( ip = 192.168.0.2 ) )
                bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_ipsec r2 ( keyman = second bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_ipsec r3 ( keyman = third bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp first ( remote = ikepeer( ip = 203.0.113.1 ), ikepeer( ip = 203.0.113.7 protocol = TCP tcp_port = 443 )
                    keyman = proto_ike( auth_am = a1
                    ppk = ppk( ppk_id = id_fixed( id = "fixed-ppk" ) secret = pk1 ), ppk( ppk_id = id_opaque( id = "op" ) secret = pk2 )
                    ppk_mandatory = TRUE ) )
rule_isakmp second ( remote = ikepeer( ip = 198.51.100.1 ) keyman = proto_ike( auth_mm = a2 ) )
rule_isakmp third ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_am = a3 ) )
auth_ike_key a1 ( secret = k1 id_remote = ipsecid( name_host = "peer.example" ) )
auth_ike_sign_rsa a2 ( id_remote = ipsecid( name_host = "peer.example" ) )
auth_ike_key a3 ( secret = k3 id_remote = ipsecid( name_host = "peer.example" ) )
rule_isakmp lone ( keyman = proto_ike( auth_am = auth_ike_key( secret = k4 ) ) )
)";

class IkeRules : public ::testing::Test {
protected:
  IkeRules() { ike_id_init(peer_); }
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(installPolicy(kRules, &why)) << why;
    ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
    const std::string host = "peer.example";
    // This is the identity that a1, a2 and a3 name in id_remote, so first, second and third are
    // all candidates for it, while lone is not. The length leaves out the terminating zero.
    ike_id_assign(peer_, 5, reinterpret_cast<const uint8_t*>(host.data()), static_cast<uint16_t>(host.size()));
  }
  void TearDown() override {
    ike_id_free(peer_);
    // PeerPortsWithForcedTcp sets this to 2; without the reset, the forced mode would leak into
    // later tests.
    ZOZIDUV::server.IKE.IKETCP_ENABLED.set(1);
    LPCFG::lsp_clear();
  }
  // The text of the last message 407 that holds `what`.
  static std::string find407(LogWatch& log, const std::string& what) {
    // Each hit overwrites the one before, so the latest message wins. An empty result means that
    // no message matched, which is why callers compare with "".
    std::string found;
    for (const std::string& text : log.texts(407))
      if (text.find(what) != std::string::npos) found = text;
    return found;
  }
  IkeIdentity peer_;
  const IkeEndpointRecord remote_{0xCB007101u, 500, 17, 0};  // 203.0.113.1
  const IkeEndpointRecord local_{0xC0A80001u, 500, 17, 0};
  const idref ref_{7, 0, 0, 1, 0};
};

TEST_F(IkeRules, ResponderByIdentityJoinsVerdictsWithComma) {
  LogWatch log;
  // Starts at a value other than the expected ids, so that a call which leaves it untouched is
  // noticed.
  uint32_t rule = 99;
  // PMPv1 wants flag 1, which first lacks; second is elsewhere; third passes.
  ASSERT_TRUE(lpGetIkeRuleAsResponder(4, remote_, local_, peer_, rule, ref_));
  EXPECT_EQ(rule, ikeRuleId("third"));
  // The verdicts list the candidates in testing order, joined by a comma without a space. The
  // clarify and rebind calls use a comma and a space, so the texts are not interchangeable. The
  // one rule with an auth_mm entry, second, is printed with "=>", the others with "->".
  EXPECT_NE(find407(log, "lpGetIkeRuleAsResponder ok, rule: first->a1(!goal),second=>a2(!ipport),third->a3(ok)"), "")
      << ::testing::PrintToString(log.messages());
  // IPsec wants flag 2: the first candidate passes and testing stops.
  ASSERT_TRUE(lpGetIkeRuleAsResponder(1, remote_, local_, peer_, rule, ref_));
  EXPECT_EQ(rule, ikeRuleId("first"));
  EXPECT_NE(find407(log, "lpGetIkeRuleAsResponder ok, rule: first->a1(ok)"), "");
  const IkeEndpointRecord nowhere{0x0A000001u, 500, 17, 0};
  ASSERT_TRUE(lpGetIkeRuleAsResponder(4, nowhere, local_, peer_, rule, ref_));
  EXPECT_EQ(rule, LPCFG::kUndefinedRuleId);
  EXPECT_NE(find407(log, "remote or local ip/port not found: first->a1(!goal),second=>a2(!ipport),third->a3(!ipport)"),
            "");

  IkeIdentity other;
  ike_id_init(other);
  // The 9 is the length of "x.example". An identity that no rule names also returns true here,
  // whereas lpRebindIkeSaRule() returns false for it.
  ike_id_assign(other, 5, reinterpret_cast<const uint8_t*>("x.example"), 9);
  ASSERT_TRUE(lpGetIkeRuleAsResponder(1, remote_, local_, other, rule, ref_));
  EXPECT_EQ(rule, LPCFG::kUndefinedRuleId);
  EXPECT_NE(find407(log, "lpGetIkeRuleAsResponder remote id not found in LSP: "), "");
  ike_id_free(other);
}

TEST_F(IkeRules, ResponderByAddress) {
  LogWatch log;
  IkeIdentity none;
  // An identity left empty makes the choice go by address alone.
  ike_id_init(none);
  uint32_t rule = 0;
  // Purpose 0 takes the first rule of the address without any check.
  ASSERT_TRUE(lpGetIkeRuleAsResponder(0, remote_, local_, none, rule, ref_));
  EXPECT_EQ(rule, ikeRuleId("first"));
  EXPECT_NE(find407(log, "lpGetIkeRuleAsResponder ok(by ip), rule: first"), "");
  // Both first and third list 203.0.113.1. Purpose 5 is checked, unlike purpose 0, so first is
  // passed over and third, which has flag 1, is taken.
  ASSERT_TRUE(lpGetIkeRuleAsResponder(5, remote_, local_, none, rule, ref_));
  EXPECT_EQ(rule, ikeRuleId("third"));
  const IkeEndpointRecord nowhere{0x0A000001u, 500, 17, 0};
  ASSERT_TRUE(lpGetIkeRuleAsResponder(1, nowhere, local_, none, rule, ref_));
  EXPECT_EQ(rule, LPCFG::kUndefinedRuleId);
  // With neither an identity nor a known address, the outcome is reported as message 406 rather
  // than 407.
  EXPECT_TRUE(log.has(406));
}

// Over TCP the peer's port is its own choice when it connected to our IKE-over-TCP port; the entry's TCP port
// counts only for a connection of ours.
TEST_F(IkeRules, PeerPortOverTcp) {
  // The rule is built by hand because ipportMatches() takes it directly; the installed policy
  // plays no part in this test.
  LPCFG::rule_isakmp_t rule;
  LPCFG::ikepeer_t peer;
  peer.ip = 0xCB007107u;  // 203.0.113.7
  // Protocol 6 is TCP. Both fields are set, as for an entry whose policy text spells out the
  // protocol.
  peer.protocol = peer.protocol_written = 6;
  peer.tcp_port = 443;
  rule.remote.push_back(peer);
  struct Case {
    uint16_t peerPort;
    uint16_t localPort;
    bool fits;
  } cases[] = {
      {51234, 4500, true},    // the peer connected to our port
      {443, 50000, true},     // we connected to the entry's port
      {51234, 50000, false},  // neither
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.peerPort) + " -> " + std::to_string(c.localPort));
    const IkeEndpointRecord remote{0xCB007107u, c.peerPort, 6, 0};
    const IkeEndpointRecord local{0xC0A80002u, c.localPort, 6, 0};
    // The address matches in every case, so the ports decide. In the first case 51234 is not the
    // entry's 443, but local port 4500 shows an incoming connection. In the last, 51234 differs
    // from 443 and 50000 is not the listening port, so nothing fits.
    EXPECT_EQ(lp_ike::ipportMatches(rule, remote, local), c.fits);
  }
}

TEST_F(IkeRules, ClarifyAndRebindJoinWithCommaSpace) {
  LogWatch log;
  // Left at its defaults, so it matches no rule's transforms.
  const IkeNegotiatedTransform t;
  uint32_t rule = 0;
  // A preshared key of the SA: the third rule is chosen whatever its transforms.
  ASSERT_TRUE(lpClarifyIke2RuleAsResponder(4, remote_, local_, peer_, nullptr, t, 1, 2, nullptr, rule, ref_));
  EXPECT_EQ(rule, ikeRuleId("third"));
  EXPECT_NE(find407(log, "lpClarifyIke2RuleAsResponder ok, rule: third->a3, peer id: "), "")
      << ::testing::PrintToString(log.messages());
  // The mismatch is logged, but it does not undo the choice.
  EXPECT_NE(find407(log, "lpClarifyIke2RuleAsResponder transforms not match to rule: third"), "");
  // A signature of an RSA key: nothing fits.
  ASSERT_TRUE(lpClarifyIke2RuleAsResponder(4, remote_, local_, peer_, nullptr, t, 128, 3, nullptr, rule, ref_));
  EXPECT_EQ(rule, LPCFG::kUndefinedRuleId);
  // Only the authentication differs from the call above: third passes purpose and address again,
  // but its preshared key does not fit method 3, so its verdict turns from ok into !auth.
  EXPECT_NE(find407(log,
                    "lpClarifyIke2RuleAsResponder rule not found, tested rules: first->a1(!goal), "
                    "second=>a2(!ipport), third->a3(!auth), peer id: "),
            "");

  // Describes the same peer, purpose and preshared key as the first clarify call, but for a
  // resumed SA. Here a transform mismatch rejects the rule instead of just being logged.
  IkeResumedSa sa;
  sa.purpose = 4;
  sa.remote = remote_;
  sa.local = local_;
  sa.authMethod = 2;
  sa.credentialType = 1;
  std::vector<uint32_t> rules;
  // True with an empty list means that the identity is known but no rule fits. False, as further
  // down, means that the identity itself is unknown.
  EXPECT_TRUE(lpRebindIkeSaRule(sa, peer_, rules, ref_));
  EXPECT_TRUE(rules.empty());
  // The SA's remote address does not fit second either, yet its verdict is !auth, so the
  // authentication is judged ahead of any address here. Then third passes the authentication and
  // fails on the transforms.
  EXPECT_NE(find407(log,
                    "lpRebindIkeSaRule rule not found, tested rules: first->a1(!goal), second=>a2(!auth), "
                    "third->a3(!trans)"),
            "");
  // A rule without any params_ike fails the transform check whatever the SA negotiated.
  sa.transform = {0x02002F10 /* AES-CBC-128 */, 0x07005000 /* SHA2.256 PRF */, 0, 0x01006300 /* DH-MODP-2048 */};
  EXPECT_TRUE(lpRebindIkeSaRule(sa, peer_, rules, ref_));
  EXPECT_TRUE(rules.empty());
  IkeIdentity other;
  ike_id_init(other);
  ike_id_assign(other, 5, reinterpret_cast<const uint8_t*>("x.example"), 9);
  EXPECT_FALSE(lpRebindIkeSaRule(sa, other, rules, ref_));
  EXPECT_NE(find407(log, "lpRebindIkeSaRule remote id not found in LSP: "), "");
  ike_id_free(other);
}

// Which entries fit which authentication of the SA: a preshared key only method 2 with type 1, a signature entry
// of key algorithm 0 every type of method 3, an RSA entry only type 128.
TEST_F(IkeRules, AuthenticationFit) {
  // The three IKE rules share the identity and the transforms and list no peers, so the
  // authentication entry is the only thing that tells them apart.
  const char* const text = R"(# encoding: UTF-8
header h ( title = "auth" )
filter f ( peer = netobj( ip = 203.0.113.0/24 ) rules = ( ik ), ( iany ), ( irsa ) )
rule_ipsec ik ( keyman = rk bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_ipsec iany ( keyman = rany bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_ipsec irsa ( keyman = rrsa bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp rk ( keyman = proto_ike( auth_am = k transforms = pi ) )
rule_isakmp rany ( keyman = proto_ike( auth_am = any transforms = pi ) )
rule_isakmp rrsa ( keyman = proto_ike( auth_am = rsa transforms = pi ) )
params_ike pi ( cipher = AES-CBC-128 prf = SHA2.256-HMAC ke = DH-MODP-2048 )
auth_ike_key k ( secret = s id_remote = ipsecid( name_host = "peer.example" ) )
auth_ike_sign any ( id_remote = ipsecid( name_host = "peer.example" ) )
auth_ike_sign_rsa rsa ( id_remote = ipsecid( name_host = "peer.example" ) )
)";
  std::string why;
  ASSERT_TRUE(installPolicy(text, &why)) << why;
  // The SA negotiated what the rules' params_ike lists, each algorithm offered by a plug-in.
  using ike_policy_test::algId;
  using ike_policy_test::setAlg;
  // The second argument is the algorithm's class: 0 for the cipher, 2 for the PRF and 4 for the
  // key exchange. algId() below must be given the same class for the same name.
  setAlg("AES-CBC-128", 0, true);
  setAlg("SHA2.256-HMAC", 2, true);
  setAlg("DH-MODP-2048", 4, true);
  // The third slot stays 0, since pi names only a cipher, a PRF and a key exchange.
  const IkeNegotiatedTransform negotiated{algId("AES-CBC-128", 0), algId("SHA2.256-HMAC", 2), 0,
                                          algId("DH-MODP-2048", 4)};
  // Method comes first, then credential type. {3, 128} fits two rules because rany takes every
  // type of method 3 and rrsa takes 128; {3, 130} leaves rany alone. {2, 0} shows that method 2
  // without type 1 does not fit the preshared key, and {1, 1} that method 1 fits no entry.
  struct Case {
    uint8_t method;
    uint8_t type;
    std::vector<std::string> fit;
  } cases[] = {
      {2, 1, {"rk"}},     {2, 0, {}},         {3, 1, {"rany"}}, {3, 128, {"rany", "rrsa"}},
      {3, 130, {"rany"}}, {3, 136, {"rany"}}, {1, 1, {}},
  };
  for (const Case& c : cases) {
    // A fresh SA per case, with its addresses left at the defaults; that does no harm because
    // these rules have no remote entries.
    IkeResumedSa sa;
    sa.authMethod = c.method;
    sa.credentialType = c.type;
    sa.transform = negotiated;
    std::vector<uint32_t> rules;
    EXPECT_TRUE(lpRebindIkeSaRule(sa, peer_, rules, ref_));
    std::vector<uint32_t> expected;
    // The vectors are compared in order, so the names in fit must follow the order in which the
    // rules are reported, rany before rrsa.
    for (const std::string& name : c.fit) expected.push_back(ikeRuleId(name));
    EXPECT_EQ(rules, expected) << int(c.method) << "/" << int(c.type);
  }
  // IKEv1 never rebinds.
  IkeResumedSa v1;
  v1.majorVersion = 1;
  v1.authMethod = 2;
  v1.credentialType = 1;
  std::vector<uint32_t> rules;
  EXPECT_TRUE(lpRebindIkeSaRule(v1, peer_, rules, ref_));
  EXPECT_TRUE(rules.empty());
}

TEST_F(IkeRules, PpkEntries) {
  // In kRules, first has two ppk entries and ppk_mandatory, and third has neither.
  const uint32_t withPpk = ikeRuleId("first"), without = ikeRuleId("third");
  EXPECT_EQ(lp_ike_rule_ppk_count(0, withPpk), 2u);
  EXPECT_EQ(lp_ike_rule_ppk_count(0, without), 0u);
  EXPECT_TRUE(lp_ike_rule_has_ppk(0, withPpk));
  EXPECT_FALSE(lp_ike_rule_has_ppk(0, without));
  // The undefined rule id answers true, so having no chosen rule is not the same as an id that
  // matches no rule, which answers false at the end of this test.
  EXPECT_TRUE(lp_ike_rule_has_ppk(0, LPCFG::kUndefinedRuleId));
  EXPECT_TRUE(lp_ike_rule_ppk_mandatory(0, withPpk));
  EXPECT_FALSE(lp_ike_rule_ppk_mandatory(0, without));
  IkeIdentity id;
  ike_id_init(id);
  // Entries are numbered from 0 in policy order. An id_fixed entry yields kind 11 and an id_opaque
  // entry kind 10.
  ASSERT_TRUE(lp_ike_rule_get_ppk_id(0, withPpk, id, 0));
  EXPECT_EQ(id.kind, 11);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id.data), id.length), "fixed-ppk");
  EXPECT_TRUE(lp_ike_rule_find_ppk(0, withPpk, id));
  // The same identity object is filled again, so its earlier content is replaced.
  ASSERT_TRUE(lp_ike_rule_get_ppk_id(0, withPpk, id, 1));
  EXPECT_EQ(id.kind, 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id.data), id.length), "op");
  EXPECT_TRUE(lp_ike_rule_find_ppk(0, withPpk, id));
  // With two entries, index 2 is the first one past the end.
  EXPECT_FALSE(lp_ike_rule_get_ppk_id(0, withPpk, id, 2));
  // The bytes "op" do exist in the policy, but as kind 10. Looking them up as kind 11 must fail,
  // which shows that kind and bytes are both compared.
  ike_id_assign(id, 11, reinterpret_cast<const uint8_t*>("op"), 2);
  EXPECT_FALSE(lp_ike_rule_find_ppk(0, withPpk, id));
  ike_id_free(id);
  // Absent rules.
  const uint32_t gone = 0x7FFFFFF0u;
  EXPECT_EQ(lp_ike_rule_ppk_count(0, gone), 0u);
  EXPECT_FALSE(lp_ike_rule_has_ppk(0, gone));
}

TEST_F(IkeRules, TunnelsPeersAndKeyManager) {
  const uint32_t first = ikeRuleId("first"), r1 = ipsecRuleId("r1"), r3 = ipsecRuleId("r3");
  uint32_t keyman = 0;
  ASSERT_TRUE(lp_rule_ipsec_keyman_id(0, r1, keyman));
  EXPECT_EQ(keyman, first);
  EXPECT_FALSE(lp_rule_ipsec_keyman_id(0, 0x7FFFFFF0u, keyman));
  EXPECT_TRUE(lp_ike_rule_allows_addresses(first, 0xC0A80001u, 0xCB007101u));
  EXPECT_FALSE(lp_ike_rule_allows_addresses(first, 0xC0A80009u, 0xCB007101u));
  EXPECT_TRUE(lp_ike_rule_allows_addresses(ikeRuleId("third"), 1, 2));  // r3 has no tunnels
  EXPECT_FALSE(lp_ike_rule_allows_addresses(ikeRuleId("lone"), 1, 2));  // no IPsec rule keys it

  // The TCP-only peer.
  EXPECT_EQ(lp_ike_rule_peer_check(first, {0xCB007107u, 443, 6, 0}), 6u);
  EXPECT_EQ(lp_ike_rule_peer_check(first, {0xCB007107u, 443, 17, 0}), 0u);
  EXPECT_EQ(lp_ike_rule_peer_check(first, {0xCB007101u, 443, 6, 0}), 0u);
  EXPECT_FALSE(lp_ike_rule_has_auth_entry(first));
  EXPECT_TRUE(lp_ike_rule_has_auth_entry(ikeRuleId("second")));

  IkeEndpointRecord local{}, remote{0xCB007107u, 0, 0, 0};
  IkePortTriple ports;
  ASSERT_TRUE(lp_rule_ipsec_select_tunnel(r1, first, local, remote, &ports));
  EXPECT_EQ(local.address, 0xC0A80002u);
  EXPECT_EQ(remote.protocol, 6);
  EXPECT_EQ(ports.tcp, 443);
  remote.address = 0x0A000001u;
  EXPECT_FALSE(lp_rule_ipsec_select_tunnel(r1, first, local, remote, &ports));
  // r3 has no tunnels, so there is nothing to select, though lp_rule_ipsec_get_tunnel() below does
  // accept index 0 for it.
  EXPECT_FALSE(lp_rule_ipsec_select_tunnel(r3, ikeRuleId("third"), local, remote, &ports));

  ASSERT_TRUE(lp_rule_ipsec_get_tunnel(r1, first, 0, local, remote, &ports));
  EXPECT_EQ(remote.address, 0xCB007101u);
  EXPECT_EQ(local.address, 0xC0A80001u);
  EXPECT_EQ(remote.protocol, 17);
  EXPECT_EQ(ports.udp, 500);
  EXPECT_EQ(ports.natt, 4500);
  EXPECT_FALSE(lp_rule_ipsec_get_tunnel(r1, first, 2, local, remote, &ports));
  // A rule without tunnels counts as having one, at index 0, whose remote address is 0; index 1 is
  // already past the end. The ports argument may be null.
  ASSERT_TRUE(lp_rule_ipsec_get_tunnel(r3, ikeRuleId("third"), 0, local, remote, nullptr));
  EXPECT_EQ(remote.address, 0u);
  EXPECT_FALSE(lp_rule_ipsec_get_tunnel(r3, ikeRuleId("third"), 1, local, remote, nullptr));
}

// IKE over TCP forced: a rule without peers and a peer without a written protocol go to TCP; a peer with a written
// protocol keeps its own. Not forced: the peer entry's protocol and ports as they are.
TEST_F(IkeRules, PeerPortsWithForcedTcp) {
  // One rule for each situation: nopeer has no peer entry, written spells out UDP and port 600,
  // and tcpport gives a TCP port but no protocol.
  const char* const text = R"(# encoding: UTF-8
header h ( title = "tcp" )
filter f ( peer = netobj( ip = 10.0.0.0/8 ) rules = ( rn ), ( rw ), ( rt ) )
rule_ipsec rn ( keyman = nopeer bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_ipsec rw ( keyman = written tunnel = tunnel( remote = netip( ip = 10.0.0.1 ) )
                bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_ipsec rt ( keyman = tcpport tunnel = tunnel( remote = netip( ip = 10.0.0.2 ) )
                bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp nopeer ( keyman = proto_ike( auth_am = auth_ike_key( secret = k ) ) )
rule_isakmp written ( remote = ikepeer( ip = 10.0.0.1 protocol = UDP udp_port = 600 ) keyman = proto_ike( auth_am = auth_ike_key( secret = k ) ) )
rule_isakmp tcpport ( remote = ikepeer( ip = 10.0.0.2 tcp_port = 8443 ) keyman = proto_ike( auth_am = auth_ike_key( secret = k ) ) )
)";
  std::string why;
  ASSERT_TRUE(installPolicy(text, &why)) << why;
  // The triple holds the UDP, NAT-T and TCP ports in that order. For tcpport, mode 2 turns the
  // protocol into 6 and clears both UDP ports, while mode 1 gives 17 with 500 and 4500 and still
  // carries 8443. For written, both modes give the same result. For nopeer, mode 1 leaves the
  // protocol at 0 and offers all three ports.
  struct Case {
    const char* ipsec;
    const char* ike;
    int32_t mode;
    uint8_t protocol;
    uint16_t port;
    IkePortTriple ports;
  } cases[] = {
      {"rn", "nopeer", 2, 6, 0, {0, 0, 4500}},       {"rn", "nopeer", 1, 0, 0, {500, 4500, 4500}},
      {"rw", "written", 2, 17, 600, {600, 4500, 0}}, {"rw", "written", 1, 17, 600, {600, 4500, 0}},
      {"rt", "tcpport", 2, 6, 0, {0, 0, 8443}},      {"rt", "tcpport", 1, 17, 0, {500, 4500, 8443}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ike) + " mode " + std::to_string(c.mode));
    // Must be set before the lookup, which depends on it. Mode 2 is the forced one.
    ZOZIDUV::server.IKE.IKETCP_ENABLED.set(c.mode);
    IkeEndpointRecord local{}, remote{};
    IkePortTriple ports;
    ASSERT_TRUE(lp_rule_ipsec_get_tunnel(ipsecRuleId(c.ipsec), ikeRuleId(c.ike), 0, local, remote, &ports));
    EXPECT_EQ(remote.protocol, c.protocol);
    EXPECT_EQ(local.protocol, c.protocol);
    // Only a written UDP port ends up here, 600 for written. For tcpport it stays 0 in both modes,
    // and 8443 is found in the triple alone.
    EXPECT_EQ(remote.port, c.port);
    EXPECT_EQ(ports.udp, c.ports.udp);
    EXPECT_EQ(ports.natt, c.ports.natt);
    EXPECT_EQ(ports.tcp, c.ports.tcp);
  }
}

}  // namespace
