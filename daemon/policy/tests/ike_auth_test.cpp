// The search for an applicable auth entry: the auth lists by exchange kind, the reasons when no entry can apply,
// and the mark each failed check leaves in the checked-rules text.
#include <policy/ike_auth.h>
#include <policy_cm_test.h>

#include <gtest/gtest.h>

#include <string>

#include "ike_policy_util.h"
#include "ike_query_double.h"
#include "log_watch.h"
#include "test_util.h"

using namespace policy_test;

namespace {

const char* const kPolicy = R"(# encoding: UTF-8
header h ( title = "auth" )
filter f ( peer = netobj( ip = 203.0.113.0/24 ) rules = ( r ), ( r1 ) )
rule_ipsec r ( keyman = ike bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_ipsec r1 ( keyman = single bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp ike ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = rsa, gost, key auth_am = aggressive ) )
rule_isakmp single ( remote = ikepeer( ip = 203.0.113.9 ) keyman = proto_ike( auth_mm = only ) )
auth_ike_sign_rsa rsa ( id_remote = ipsecid( name_host = "peer.example" ) )
auth_ike_sign_gost2012_512 gost ( id_remote = ipsecid( name_host = "peer.example" ) )
auth_ike_key key ( secret = k id_remote = ipsecid( name_host = "peer.example" ) )
auth_ike_key aggressive ( secret = k id_remote = ipsecid( name_host = "peer.example" ) )
auth_ike_key only ( secret = k id_remote = ipsecid( name_host = "only.example" ) )
)";

class IkeAuth : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(installPolicy(kPolicy, &why)) << why;
    lp_cm_test::reset();
    lp_cm_test::addPresharedKey("k");
  }
  void TearDown() override {
    LPCFG::lsp_clear();
    lp_cm_test::reset();
  }
};

// Each case runs queryOpenMyCredential (or, with a peer algorithm, queryOpenPeerCredential) and looks for marks in
// the checked-rules text of message 511 or in the found message 513.
TEST_F(IkeAuth, CheckedRuleMarks) {
  struct Case {
    const char* what;
    uint32_t method;
    uint32_t credType;
    uint32_t purpose;
    uint32_t peerAddress;
    bool refusePsk;
    const char* peerAlgId;  // hex; run the peer query
    std::vector<const char*> marks;
  } cases[] = {
      {"ECDSA credential",
       3,
       130,
       0,
       0xCB007101u,
       false,
       nullptr,
       {"ike->rsa: (auth key alg: ", " not equal to peer crd_type: ECDSA)", "ike->key: (auth type not SIG)"}},
      {"EAP", 1, 0, 0, 0xCB007101u, false, nullptr, {"ike->rsa: (unknown auth method)"}},
      {"PMPv1 purpose", 2, 0, 4, 0xCB007101u, false, nullptr, {"ike->rsa: (!goal)", "ike->key: (!goal)"}},
      {"another peer", 2, 0, 0, 0xCB007105u, false, nullptr, {"ike->rsa: (auth type not PSK)", "ike->key: (!addr)"}},
      {"exchange refuses the key", 2, 0, 0, 0xCB007101u, true, nullptr, {"ike->key: PSK (not suitable for query)"}},
      {"peer signs with ECDSA",
       3,
       0,
       0,
       0xCB007101u,
       false,
       "300a06082a8648ce3d040303",
       {"ike->rsa: (!auth sig alg: ", " not equal to peer AlgorithmIdentifier: ", "ike->gost: (!auth sig alg: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogWatch log;
    RecordingQuery q;
    q.kind = 9;
    q.method = c.method;
    q.credType = c.credType;
    q.purposeValue = c.purpose;
    q.peer.address = c.peerAddress;
    if (c.refusePsk) q.refuse = [](uint32_t kind, const void*) { return kind == LPQ_AUTH_CHOICE; };
    if (c.peerAlgId) {
      std::string der;
      const std::string hex = c.peerAlgId;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      q.receive(LPQ_SIGNATURE_ALGID, 0, der);
      queryOpenPeerCredential(q);
      EXPECT_EQ(q.completions, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 0}}));
    } else {
      queryOpenMyCredential(q);
    }
    const std::string text = log.text(511) + log.text(513);
    for (const char* mark : c.marks) EXPECT_NE(text.find(mark), std::string::npos) << mark << "\n" << text;
  }
}

// A signing peer against the entry's algorithm: the key family decides (RSASSA-PSS is an RSA signature), and a
// hash only where the entry names one.
TEST_F(IkeAuth, PeerSignatureAlgorithmAgainstTheEntry) {
  auto guard = LPCFG::lsp_lock_shared();
  const LPCFG::rule_isakmp_t* rule = LPCFG::lsp_find_rule_isakmp(ikeRuleId("ike"));
  ASSERT_NE(rule, nullptr);
  constexpr pki_alg_t kRsa = 1, kPss = 2, kEcdsa = 17, kGost512 = 272, kSha256 = 0x40000, kSha512 = 0x60000;
  struct Case {
    const char* what;
    pki_alg_t entry;
    pki_alg_t peer;
    bool accepted;
  } cases[] = {
      {"RSA entry, PKCS#1 SHA-256", kRsa, kSha256 | kRsa, true},
      {"RSA entry, RSASSA-PSS SHA-256", kRsa, kSha256 | kPss, true},
      {"RSA entry naming SHA-256, PKCS#1 SHA-256", kSha256 | kRsa, kSha256 | kRsa, true},
      {"RSA entry naming SHA-256, RSASSA-PSS SHA-256", kSha256 | kRsa, kSha256 | kPss, true},
      {"RSA entry naming SHA-256, PKCS#1 SHA-512", kSha256 | kRsa, kSha512 | kRsa, false},
      {"RSA entry, ECDSA SHA-256", kRsa, kSha256 | kEcdsa, false},
      {"GOST entry, PKCS#1 SHA-256", kGost512, kSha256 | kRsa, false},
      {"Ed25519 entry, Ed25519", 0xC0012, 0xC0012, true},
      {"Ed25519 entry, Ed448", 0xC0012, 0xC0013, false},
      {"any signature", 0, kSha256 | kEcdsa, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingQuery q;
    q.kind = 9;
    q.method = 3;
    LPCFG::auth_ike_t entry;
    entry.name = "e";
    entry.method = c.entry;
    std::string checked;
    EXPECT_EQ(lp_ike::authSuitable(*rule, entry, c.peer, q, checked), c.accepted) << checked;
    EXPECT_EQ(checked.find("(!auth sig alg: ") == std::string::npos, c.accepted) << checked;
  }
}

TEST_F(IkeAuth, ListsByExchangeKind) {
  struct Case {
    uint32_t kind;
    const char* found;
  } cases[] = {{1, "ike->key"}, {2, "ike->aggressive"}, {9, "ike->key"}, {4, "ike->key"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    LogWatch log;
    RecordingQuery q;
    q.kind = c.kind;
    q.method = 2;
    q.setPeerIdentity(5, "peer.example");
    queryOpenMyCredential(q);
    ASSERT_EQ(q.completions.size(), 1u);
    EXPECT_NE(log.text(513).find(c.found), std::string::npos) << log.text(513);
  }
}

TEST_F(IkeAuth, ReasonsWithoutAnEntry) {
  LogWatch log;
  {
    // A bound rule whose only entry does not name the peer fails at once.
    RecordingQuery q;
    q.method = 2;
    q.ruleId = ikeRuleId("single");
    q.setPeerIdentity(5, "peer.example");
    queryOpenMyCredential(q);
    EXPECT_TRUE(q.completions.empty());
    EXPECT_NE(log.text(512).find("IKE remote id not allowed by LSP rule: single->only"), std::string::npos)
        << log.text(512);
  }
  {
    // A bound rule of several entries and an identity the index maps to other rules only.
    RecordingQuery q;
    q.method = 2;
    q.ruleId = ikeRuleId("ike");
    q.setPeerIdentity(5, "only.example");
    queryOpenMyCredential(q);
    bool found = false;
    for (const std::string& text : log.texts(512))
      found |= text.find("IKE remote id not allowed by LSP rule \\") != std::string::npos;
    EXPECT_TRUE(found) << ::testing::PrintToString(log.messages());
  }
  {
    RecordingQuery q;
    q.method = 2;
    q.setPeerIdentity(6, "someone@example");
    queryOpenMyCredential(q);
    bool found = false;
    for (auto& m : log.messages())
      found |= m.second.find("IKE remote id does not correspond to any LSP rule") != std::string::npos;
    EXPECT_TRUE(found);
  }
  LPCFG::lsp_clear();
  {
    RecordingQuery q;
    q.method = 2;
    queryOpenMyCredential(q);
    bool found = false;
    for (auto& m : log.messages()) found |= m.second.find("LSP does not contain any IKE rule") != std::string::npos;
    EXPECT_TRUE(found);
  }
}

TEST_F(IkeAuth, ResponderAsksTheAuthMethodFirst) {
  RecordingQuery q;
  q.responder = true;
  q.method = 2;
  queryOpenMyCredential(q);
  EXPECT_GE(q.authMethodCalls, 2);
  RecordingQuery typed;
  typed.responder = true;
  typed.method = 2;
  typed.credType = 1;
  queryOpenMyCredential(typed);
  EXPECT_EQ(typed.authMethodCalls + 1, q.authMethodCalls);
}

}  // namespace
