// IKE_AUTH's policy answers over an installed policy text, through the engine's bindings as the daemon links them:
// the own identity and preshared key of the SA's rule, the responder's rule chosen again by the peer's identity,
// the refusals, and a gateway's CFG_REPLY handed to the configuration client.
#include <ike/helpers.h>
#include <ike/ike_engine.h>
#include <ikev2/ike2_auth_policy_queries.h>
#include <ikev2/ike2_sa.h>
#include <lp_cfg/ikecfg_client.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <policy_cm_test.h>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ike2_test_support.h"

namespace {

using namespace ike2_test;

// Host order, as the engine's endpoints hold addresses.
constexpr uint32_t kLocal = 0xC0A80001;    // 192.168.0.1
constexpr uint32_t kGateway = 0xCB007101;  // 203.0.113.1
constexpr uint32_t kStranger = 0xCB007109;

const char* const kPolicy = R"(# encoding: UTF-8
header h ( title = "auth" )
filter f ( peer = netobj( ip = 10.7.0.0/24 ) rules = ( viaGw ), ( viaCerts ) )
rule_ipsec viaGw ( keyman = gw bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_ipsec viaCerts ( keyman = certs bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp gw ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = office ) )
rule_isakmp certs ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = signed ) )
auth_ike_key office ( secret = k1 id_local = ipsecid( name_host = "gw.example" )
                      id_remote = ipsecid( name_host = "peer.example" ) )
auth_ike_sign_rsa signed ( id_remote = ipsecid( name_host = "cert.example" ) )
)";

std::string text_of(const IkeIdentity& id) {
  return id.data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(id.data), id.length);
}

class Ike2AuthPolicyQueries : public ::testing::Test {
protected:
  void SetUp() override {
    quiet_engine(engine);
    std::string why;
    LPCFG::lsp_t* lsp = lpcfg_load_lsp(kPolicy, std::char_traits<char>::length(kPolicy), nullptr, &why);
    ASSERT_NE(lsp, nullptr) << why;
    LPCFG::lsp_install(lsp, nullptr);
    {
      auto guard = LPCFG::lsp_lock_shared();
      for (const LPCFG::rule_isakmp_t* r : LPCFG::lsp_isakmp_rules()) {
        if (r->name == "gw") gwRule = r->id;
        if (r->name == "certs") certRule = r->id;
      }
    }
    ASSERT_NE(gwRule, 0u);
    lp_cm_test::reset();
    lp_cm_test::addPresharedKey("k1");
    policy = ike2_auth_policy_queries();
  }
  void TearDown() override {
    for (Ike2Sa* sa : added) {
      sa->markDying(0);
      ike_engine_put_sa(engine, sa);
    }
    LPCFG::lsp_clear();
    lp_cm_test::reset();
  }
  Ike2Sa* make_sa(bool responder, uint32_t peer, uint32_t rule, const char* peer_fqdn) {
    IkeSaSetup setup = initiator_setup();
    setup.local = IkeEndpoint{kLocal, 500, 17};
    setup.peer = IkeEndpoint{peer, 500, 17};
    setup.ike_rule = rule;
    if (responder) setup.flags = 0x07;
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    sa->setState(0x10);
    added.push_back(sa);
    if (peer_fqdn != nullptr)
      sa->setIdentity(IkeSa::PEER_ID, 5, reinterpret_cast<const uint8_t*>(peer_fqdn),
                      static_cast<uint16_t>(std::strlen(peer_fqdn)));
    return sa;
  }

  IkeEngine engine;
  std::vector<Ike2Sa*> added;
  Ike2AuthPolicy policy;
  uint32_t gwRule = 0;
  uint32_t certRule = 0;
};

// The initiator opens the own identity and the named key of its rule; the responder does the same once its rule is
// known. A rule whose entry signs gives no credential this exchange can use.
TEST_F(Ike2AuthPolicyQueries, OwnIdentityAndPresharedKeyOfTheRule) {
  struct Row {
    const char* what;
    bool responder;
    uint32_t rule;
    const char* peer;
    bool found;
  } rows[] = {
      {"initiator", false, gwRule, nullptr, true},
      {"responder after the peer's identity", true, gwRule, "peer.example", true},
      {"signature entry", false, certRule, nullptr, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Ike2Sa* sa = make_sa(r.responder, kGateway, r.rule, r.peer);
    IkeIdentity own;
    ike_id_init(own);
    Ike2AuthCredential credential;
    ASSERT_EQ(policy.ownCredential(*sa, own, credential), r.found);
    if (r.found) {
      EXPECT_EQ(own.kind, 5);  // FQDN
      EXPECT_EQ(text_of(own), "gw.example");
      EXPECT_EQ(credential.kind, IKE2_CRED_NAMED_PSK);
      ASSERT_NE(credential.pskName, nullptr);
      EXPECT_STREQ(credential.pskName, "k1");
      // The name stays valid with the credential's copies, after the query's record went.
      const Ike2AuthCredential copy = credential;
      credential = Ike2AuthCredential{};
      EXPECT_STREQ(copy.pskName, "k1");
    }
    ike_id_free(own);
  }
}

// The responder that started without a rule takes the one whose entry names the peer, with the same key for the
// peer's AUTH; a peer the policy does not know, one from another address and one whose entry signs are refused
// and leave the SA's rule as it was.
TEST_F(Ike2AuthPolicyQueries, ResponderChoosesTheRuleByThePeersIdentity) {
  struct Row {
    const char* what;
    uint32_t address;
    const char* peer;
    bool accepted;
  } rows[] = {
      {"known peer", kGateway, "peer.example", true},
      {"unknown identity", kGateway, "other.example", false},
      {"known identity from another address", kStranger, "peer.example", false},
      {"identity of a signature entry", kGateway, "cert.example", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Ike2Sa* sa = make_sa(true, r.address, 0, r.peer);
    Ike2AuthCredential credential;
    EXPECT_EQ(policy.peerCredential(*sa, sa->identityInPlace(IkeSa::PEER_ID), credential), r.accepted);
    if (r.accepted) {
      EXPECT_EQ(sa->ikeRule(), gwRule);
      EXPECT_EQ(credential.kind, IKE2_CRED_NAMED_PSK);
      EXPECT_STREQ(credential.pskName, "k1");
    } else {
      EXPECT_EQ(sa->ikeRule(), 0u);
      EXPECT_EQ(credential.kind, 0u);
    }
  }
}

// The initiator checks the gateway under its own rule: the gateway's identity must be the one the entry names.
TEST_F(Ike2AuthPolicyQueries, InitiatorChecksTheGatewayUnderItsRule) {
  struct Row {
    const char* peer;
    bool accepted;
  } rows[] = {{"peer.example", true}, {"other.example", false}, {nullptr, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.peer != nullptr ? r.peer : "no identity");
    Ike2Sa* sa = make_sa(false, kGateway, gwRule, r.peer);
    Ike2AuthCredential credential;
    EXPECT_EQ(policy.peerCredential(*sa, sa->identityInPlace(IkeSa::PEER_ID), credential), r.accepted);
    EXPECT_EQ(sa->ikeRule(), gwRule);
  }
}

// The gateway's CFG_REPLY: its address makes the configuration client's record of the IKE SA.
TEST_F(Ike2AuthPolicyQueries, GatewayConfigurationGoesToTheConfigurationClient) {
  const int32_t mode = ZOZIDUV::server.IKE.IKECFG_DNS.get();
  ZOZIDUV::server.IKE.IKECFG_DNS.set(int32_t(IKECFG_DNS_DISABLE));
  Ike2Sa* sa = make_sa(false, kGateway, gwRule, "peer.example");
  IkeCfgReceived reply;
  reply.type = 2;
  const uint32_t address = htonl(0x0A0A0005);
  IkeCfgReceivedAttr attr{IKECFG_CODE_IP4_ADDRESS, 1, {}};
  attr.value.resize(4);
  std::memcpy(attr.value.data(), &address, 4);
  reply.attributes.push_back(attr);
  policy.configReceived(*sa, reply);
  bool found = false;
  for (const auto& record : lp_ikecfg_records()) {
    if (record.key != sa->localSpi()) continue;
    found = true;
    EXPECT_EQ(record.icfg_addr, 0x0A0A0005u);
    EXPECT_EQ(record.orig_addr, kLocal);
  }
  EXPECT_TRUE(found);
  lpIkeCfgClientReleaseParams(sa->localSpi(), 0, "test", nullptr);
  ZOZIDUV::server.IKE.IKECFG_DNS.set(mode);
}

}  // namespace
