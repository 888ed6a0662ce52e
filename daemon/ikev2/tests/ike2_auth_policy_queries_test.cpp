// IKE_AUTH's policy answers over an installed policy text, through the engine's bindings as the daemon links them:
// the own identity and preshared key of the SA's rule, the responder's rule chosen again by the peer's identity,
// the refusals, and a gateway's CFG_REPLY handed to the configuration client.
#include <ike/bindings.h>
#include <ike/helpers.h>
#include <ike/ike_engine.h>
#include <ike/ike_query_impl.h>
#include <ike/log_records.h>
#include <ikev2/ike2_auth_policy_queries.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/payloads/ike2_ppk.h>
#include <lp_cfg/ike_services.h>
#include <lp_cfg/ikecfg_client.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <logsink/message.h>
#include <lpcfg/idref.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <policy_cm_test.h>

#include <arpa/inet.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ike2_auth_policy_query.h"
#include "ike2_child_policy_shared.h"
#include "ike2_test_support.h"

namespace {

using namespace ike2_test;

// Host order, as the engine's endpoints hold addresses.
constexpr uint32_t kLocal = 0xC0A80001;    // 192.168.0.1
constexpr uint32_t kGateway = 0xCB007101;  // 203.0.113.1
constexpr uint32_t kStranger = 0xCB007109;
constexpr uint32_t kOtherGateway = 0xCB007132;     // 203.0.113.50
constexpr uint32_t kPqStrictGateway = 0xCB00713C;  // 203.0.113.60
constexpr uint32_t kPqLooseGateway = 0xCB00713D;   // 203.0.113.61

const char* const kPolicy = R"(# encoding: UTF-8
header h ( title = "auth" )
filter f ( peer = netobj( ip = 10.7.0.0/24 ) rules = ( viaGw ), ( viaCerts ), ( viaEc ), ( viaAnyGw ), ( viaPqStrict ), ( viaPqLoose ) )
rule_ipsec viaGw ( keyman = gw bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_ipsec viaCerts ( keyman = certs bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_ipsec viaEc ( keyman = ec bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_ipsec viaAnyGw ( keyman = anyGw bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_ipsec viaPqStrict ( keyman = pqStrict bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_ipsec viaPqLoose ( keyman = pqLoose bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp ec ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = ecsig ) )
rule_isakmp gw ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = office ) )
rule_isakmp certs ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = signed ) )
rule_isakmp anyGw ( remote = ikepeer( ip = 203.0.113.50 ) keyman = proto_ike( auth_mm = open ) )
rule_isakmp pqStrict ( remote = ikepeer( ip = 203.0.113.60 ) keyman = proto_ike( auth_mm = office
                       ppk = ppk( ppk_id = id_opaque( id = "pq-nokey" ) ) ppk_mandatory = TRUE ) )
rule_isakmp pqLoose ( remote = ikepeer( ip = 203.0.113.61 ) keyman = proto_ike( auth_mm = office
                      ppk = ppk( ppk_id = id_opaque( id = "pq-nokey" ) ), ppk( ppk_id = id_fixed( id = "pq" ) secret = pk1 ) ) )
auth_ike_key office ( secret = k1 id_local = ipsecid( name_host = "gw.example" )
                      id_remote = ipsecid( name_host = "peer.example" ) )
auth_ike_key open ( secret = k1 id_local = ipsecid( name_host = "gw.example" ) )
auth_ike_sign_rsa signed ( id_remote = ipsecid( name_host = "cert.example" ) )
auth_ike_sign ecsig ( send_cert = ALWAYS send_request = AUTO id_remote = ipsecid( name_host = "ec.example" ) )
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
        if (r->name == "ec") ecRule = r->id;
        if (r->name == "anyGw") anyGwRule = r->id;
        if (r->name == "pqStrict") pqStrictRule = r->id;
        if (r->name == "pqLoose") pqLooseRule = r->id;
      }
    }
    ASSERT_NE(gwRule, 0u);
    ASSERT_NE(anyGwRule, 0u);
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
  uint32_t ecRule = 0;
  uint32_t anyGwRule = 0;
  uint32_t pqStrictRule = 0;
  uint32_t pqLooseRule = 0;
};

// The policy layer's log lines name an exchange as the engine's own records do, the message ID in network byte
// order: a query of the responder's exchange with message ID 1 reads "<SPI>.00000001,R".
TEST_F(Ike2AuthPolicyQueries, LogReferencesAreTheEnginesOwn) {
  Ike2Sa* sa = make_sa(true, kGateway, gwRule, nullptr);
  TestExchange exchange(sa, nullptr);
  exchange.setMessageId(1);
  const auto context = [](const idref& ref) {
    TLogMessage m(512);
    lp_log_set_idref(m, ref);
    return m.context;
  };
  const auto level = static_cast<uint16_t>(sa->logLevel());
  const std::string engine_text = ike_sa_ref_text(ike_make_sa_ref(sa->localSpi(), 2, 1, level, 1));
  ASSERT_EQ(engine_text.size(), 27u);
  EXPECT_EQ(engine_text.substr(16), ".00000001,R");
  const IkeSyncQuery query(&exchange, nullptr, 0, 0);
  EXPECT_EQ(context(query.logReference()), engine_text);
  EXPECT_EQ(context(ike2_policy_log_reference(*sa)), engine_text);
  EXPECT_EQ(context(ike2_policy_log_reference(*sa, 0x01020304)), engine_text.substr(0, 16) + ".01020304,R");
}

// The initiator opens the own identity and the named key of its rule, and asks for the gateway its entry names
// (IDr); the responder does the same once its rule is known, and asks for nobody. A rule whose entry signs gives no
// credential this exchange can use.
TEST_F(Ike2AuthPolicyQueries, OwnIdentityAndPresharedKeyOfTheRule) {
  struct Row {
    const char* what;
    bool responder;
    uint32_t address;
    uint32_t rule;
    const char* peer;
    bool found;
    const char* requested;  // FQDN of IDr; "" none
  } rows[] = {
      {"initiator", false, kGateway, gwRule, nullptr, true, "peer.example"},
      {"initiator of an entry naming no gateway", false, kOtherGateway, anyGwRule, nullptr, true, ""},
      {"responder after the peer's identity", true, kGateway, gwRule, "peer.example", true, ""},
      {"signature entry", false, kGateway, certRule, nullptr, false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Ike2Sa* sa = make_sa(r.responder, r.address, r.rule, r.peer);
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
    const IkeIdentity& requested = sa->requestedResponder();
    EXPECT_EQ(requested.kind, *r.requested != 0 ? 5 : 0);
    EXPECT_EQ(text_of(requested), r.requested);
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

// The rule's PPKs with the names of their keys, in the policy's order. A ppk section without a secret stays, with
// no key name: a rule that insists on such a PPK is still one with a mandatory PPK, not one without PPKs (the
// exchange then refuses instead of setting the SA up without it).
TEST_F(Ike2AuthPolicyQueries, RulePpksKeepThoseWithoutAKey) {
  struct Row {
    const char* what;
    uint32_t address;
    uint32_t rule;
    bool mandatory;
    std::vector<Ike2AuthPpkEntry> entries;
  } rows[] = {
      {"mandatory, no key",
       kPqStrictGateway,
       pqStrictRule,
       true,
       {{IKE2_PPK_ID_OPAQUE_KIND, std::vector<uint8_t>{'p', 'q', '-', 'n', 'o', 'k', 'e', 'y'}, ""}}},
      {"optional, one with a key",
       kPqLooseGateway,
       pqLooseRule,
       false,
       {{IKE2_PPK_ID_OPAQUE_KIND, std::vector<uint8_t>{'p', 'q', '-', 'n', 'o', 'k', 'e', 'y'}, ""},
        {IKE2_PPK_ID_FIXED_KIND, std::vector<uint8_t>{'p', 'q'}, "pk1"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_NE(r.rule, 0u);
    Ike2Sa* sa = make_sa(false, r.address, r.rule, nullptr);
    Ike2AuthPpks ppks;
    ASSERT_TRUE(policy.ppks(*sa, ppks));
    EXPECT_EQ(ppks.mandatory, r.mandatory);
    ASSERT_EQ(ppks.entries.size(), r.entries.size());
    for (size_t i = 0; i < r.entries.size(); ++i) {
      EXPECT_EQ(ppks.entries[i].kind, r.entries[i].kind) << i;
      EXPECT_EQ(ppks.entries[i].id, r.entries[i].id) << i;
      EXPECT_EQ(ppks.entries[i].keyName, r.entries[i].keyName) << i;
    }
  }
  // A rule without PPKs answers none.
  Ike2AuthPpks none;
  EXPECT_FALSE(policy.ppks(*make_sa(false, kGateway, gwRule, nullptr), none));
  EXPECT_TRUE(none.entries.empty());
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
  // The SA carries the address it holds the record by (this engine is told nothing of its release).
  EXPECT_EQ(sa->negotiated().internal_address, 0x0A0A0005u);
  lpIkeCfgClientReleaseParams(sa->localSpi(), 0, "test", nullptr);
  ZOZIDUV::server.IKE.IKECFG_DNS.set(mode);
}

// The record of a configured IKE SA, and the DNS settings made with it, go with the SA; a rekey's successor holds
// the record too, so it stays until the successor goes.
class Ike2ConfigRecordLife : public Ike2AuthPolicyQueries {
protected:
  class OneInterface final : public IkeCfgSystem {
  public:
    std::string registry;
    std::string registry_path() override { return registry; }
    std::string interface_of(uint32_t) override { return "vt0"; }
  };

  void SetUp() override {
    Ike2AuthPolicyQueries::SetUp();
    char name[] = "/tmp/ike2_cfg_life_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    resolver_ = dir_ + "/resolv.conf";
    std::ofstream(resolver_) << "nameserver 192.0.2.53\n";
    system_.registry = dir_ + "/registry";
    savedDns_ = ZOZIDUV::server.IKE.IKECFG_DNS.get();
    ZOZIDUV::server.IKE.IKECFG_RESOLVER_FILE.set(resolver_);
    ZOZIDUV::server.IKE.IKECFG_DNS.set(int32_t(IKECFG_DNS_ENABLE_BEFORE));
    ikecfg_register_settings_callback(system_);
    // As the daemon wires them (ike2_enable and the configuration client).
    engine.notices.internalAddressHeld = [](uint64_t owner, uint32_t address) {
      ike_fwd_lpIkeCfgClientAddRef(owner, address, nullptr);
    };
    engine.notices.internalAddressReleased = [](uint64_t owner, uint32_t address) {
      lpIkeCfgClientReleaseParams(owner, address, "IKE SA removed", nullptr);
    };
  }
  void TearDown() override {
    ike_cfg_client_clearall();
    ikecfg_unregister_settings_callback();
    ZOZIDUV::server.IKE.IKECFG_RESOLVER_FILE.set("/etc/resolv.conf");
    ZOZIDUV::server.IKE.IKECFG_DNS.set(savedDns_);
    std::filesystem::remove_all(dir_);
    Ike2AuthPolicyQueries::TearDown();
  }
  Ike2Sa* configured() {
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup(), &engine), setup().peer, nullptr));
    sa->setState(0x10);
    IkeCfgReceived reply;
    reply.type = 2;
    reply.attributes.push_back({IKECFG_CODE_IP4_ADDRESS, 1, {10, 10, 0, 5}});
    reply.attributes.push_back({IKECFG_CODE_IP4_DNS, 1, {10, 9, 9, 53}});
    policy.configReceived(*sa, reply);
    return sa;
  }
  IkeSaSetup setup() {
    IkeSaSetup s = initiator_setup();
    s.local = IkeEndpoint{kLocal, 500, 17};
    s.peer = IkeEndpoint{kGateway, 500, 17};
    s.ike_rule = gwRule;
    return s;
  }
  void remove(Ike2Sa* sa) {
    sa->markDying(0);
    ike_engine_put_sa(engine, sa);
  }
  uint32_t refcount(uint64_t key) {
    for (const auto& record : lp_ikecfg_records())
      if (record.key == key) return record.refcount;
    return 0;
  }
  bool dnsApplied() {
    std::ifstream in(resolver_);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("10.9.9.53") != std::string::npos;
  }

  std::string dir_, resolver_;
  OneInterface system_;
  int32_t savedDns_ = 0;
};

TEST_F(Ike2ConfigRecordLife, RecordAndDnsGoWithTheSa) {
  Ike2Sa* sa = configured();
  const uint64_t key = sa->localSpi();
  EXPECT_EQ(sa->negotiated().internal_address, 0x0A0A0005u);
  EXPECT_EQ(refcount(key), 1u);
  EXPECT_TRUE(dnsApplied());
  remove(sa);
  EXPECT_TRUE(lp_ikecfg_records().empty());
  EXPECT_FALSE(dnsApplied());
}

// A second reply for the SA (two exchanges that asked before it had an address) changes nothing: the SA keeps its
// first address and one reference, and the gateway's DNS server goes with the SA.
TEST_F(Ike2ConfigRecordLife, ASecondReplyForTheSaChangesNothing) {
  Ike2Sa* sa = configured();
  const uint64_t key = sa->localSpi();
  IkeCfgReceived again;
  again.type = 2;
  again.attributes.push_back({IKECFG_CODE_IP4_ADDRESS, 1, {10, 10, 0, 6}});
  again.attributes.push_back({IKECFG_CODE_IP4_DNS, 1, {10, 9, 9, 54}});
  policy.configReceived(*sa, again);
  EXPECT_EQ(sa->negotiated().internal_address, 0x0A0A0005u);
  EXPECT_EQ(refcount(key), 1u);
  remove(sa);
  EXPECT_TRUE(lp_ikecfg_records().empty());
  EXPECT_FALSE(dnsApplied());
}

TEST_F(Ike2ConfigRecordLife, RekeySuccessorKeepsTheRecordUntilItGoes) {
  Ike2Sa* old = configured();
  const uint64_t key = old->localSpi();
  auto* successor =
      static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(*old, 0x77, 0), old->peerEndpoint(), nullptr));
  ASSERT_NE(successor, nullptr);
  EXPECT_EQ(successor->negotiated().internal_address, 0x0A0A0005u);
  EXPECT_EQ(successor->cfgRecordKey(), key);
  EXPECT_EQ(refcount(key), 2u);
  remove(old);
  EXPECT_EQ(refcount(key), 1u);
  EXPECT_TRUE(dnsApplied());
  remove(successor);
  EXPECT_TRUE(lp_ikecfg_records().empty());
  EXPECT_FALSE(dnsApplied());
}

// ECDSA P-256 certificates made by openssl: ours and the peer's under one trusted authority, and a stranger's
// self-signed one.
class Ike2AuthPolicyCerts : public Ike2AuthPolicyQueries {
protected:
  static void SetUpTestSuite() {
    char name[] = "/tmp/ike2_policy_certs_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    const std::string script =
        "cd " + dir_ +
        " && printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign\\n' > ca.ext"
        " && printf 'subjectAltName=DNS:ec.example\\n' > ee.ext"
        " && openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout ca.key -out ca.pem"
        " -subj /CN=ca -days 30 -addext basicConstraints=critical,CA:TRUE"
        " && openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout ee.key -out ee.pem"
        " -subj /CN=ec.example -days 10 -CA ca.pem -CAkey ca.key -addext subjectAltName=DNS:ec.example"
        " && openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout other.key -out other.pem"
        " -subj /CN=ec.example -days 10 -addext subjectAltName=DNS:ec.example"
        " && openssl x509 -in ee.pem -outform DER -out ee.der && openssl x509 -in other.pem -outform DER -out other.der"
        " && openssl x509 -in ca.pem -outform DER -out ca.der";
    ASSERT_EQ(std::system((script + " >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  void SetUp() override {
    Ike2AuthPolicyQueries::SetUp();
    ASSERT_NE(ecRule, 0u);
    ASSERT_TRUE(lp_cm_test::addAuthority(path("ca.pem"), true));
    ASSERT_TRUE(lp_cm_test::addLocalCertificate(path("ee.pem"), path("ee.key")));
  }
  // Every certificate a query opened was closed with the signer or verifier that held it.
  void TearDown() override {
    EXPECT_EQ(lp_cm_test::openHandles(), 0);
    Ike2AuthPolicyQueries::TearDown();
  }
  static std::string path(const char* name) { return dir_ + "/" + name; }
  static std::vector<uint8_t> bytes(const char* name) {
    std::ifstream in(path(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // An X.509 CERTREQ body naming the authority of a DER certificate: the SHA-1 of its SubjectPublicKeyInfo.
  static std::vector<uint8_t> certreq(const char* der_file) {
    const std::vector<uint8_t> der = bytes(der_file);
    const unsigned char* at = der.data();
    X509* cert = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
    std::vector<uint8_t> body{4};
    unsigned char* spki = nullptr;
    const int length = cert != nullptr ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki) : 0;
    if (length > 0) {
      body.resize(1 + SHA_DIGEST_LENGTH);
      SHA1(spki, static_cast<size_t>(length), body.data() + 1);
    }
    OPENSSL_free(spki);
    X509_free(cert);
    return body;
  }
  static std::string dir_;
};

std::string Ike2AuthPolicyCerts::dir_;

// The rule's certificate entry gives a certificate credential; its certificate goes out (the entry sends it
// always) with the signature algorithm the peer's hashes allow, under an authority its CERTREQ names; and the
// signature it makes is the one the responder's entry accepts for that identity.
TEST_F(Ike2AuthPolicyCerts, OwnCertificateSignsWhatThePeersEntryAccepts) {
  Ike2Sa* sa = make_sa(false, kGateway, ecRule, nullptr);
  IkeIdentity own;
  ike_id_init(own);
  Ike2AuthCredential credential;
  ASSERT_TRUE(policy.ownCredential(*sa, own, credential));
  EXPECT_GE(credential.kind, IKE2_CRED_CERTIFICATE);
  EXPECT_NE(own.kind, 0);
  ike_id_free(own);
  const std::vector<uint8_t> sha256{0, 2}, sha512{0, 4}, unknown{0xFF, 0x00};
  struct Row {
    const char* what;
    std::vector<uint8_t> hashes;
    std::vector<std::vector<uint8_t>> requests;
    bool found;
    uint8_t method;
  } rows[] = {
      {"SHA2-256, no CERTREQ", sha256, {}, true, IKE2_AUTH_METHOD_DIGITAL_SIGNATURE},
      {"SHA2-512, our authority requested", sha512, {certreq("ca.der")}, true, IKE2_AUTH_METHOD_DIGITAL_SIGNATURE},
      {"another authority requested", sha256, {certreq("other.der")}, false, 0},
      // A peer without a hash we know gets the classic method of the P-256 key (RFC 4754).
      {"only an unknown hash", unknown, {}, true, IKE2_AUTH_METHOD_ECDSA_256},
      {"no hash list", {}, {}, true, IKE2_AUTH_METHOD_ECDSA_256},
  };
  ASSERT_EQ(certreq("other.der").size(), 21u);
  ASSERT_NE(certreq("other.der"), certreq("ca.der"));
  const std::vector<uint8_t> octets{1, 2, 3, 4, 5, 6, 7, 8};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Ike2OwnCertificate mine;
    ASSERT_EQ(policy.ownCertificate(*sa, credential, r.hashes, r.requests, mine), r.found);
    if (!r.found) continue;
    ASSERT_EQ(mine.certificates.size(), 1u);
    EXPECT_EQ(mine.certificates[0], bytes("ee.der"));
    ASSERT_FALSE(mine.algId.empty());
    EXPECT_EQ(mine.method, r.method);
    if (r.method != IKE2_AUTH_METHOD_DIGITAL_SIGNATURE) {
      EXPECT_EQ(mine.algId, ike2_classic_signature_alg_id(r.method, false));
    }
    std::vector<uint8_t> signature;
    ASSERT_TRUE(mine.sign(octets, signature));
    // The responder that knows no rule yet takes the entry naming the identity and checks with that certificate.
    Ike2Sa* responder = make_sa(true, kGateway, 0, "ec.example");
    Ike2AuthVerifier verify;
    ASSERT_TRUE(
        policy.peerCertificate(*responder, responder->identityInPlace(IkeSa::PEER_ID), mine.certificates, verify));
    EXPECT_EQ(responder->ikeRule(), ecRule);
    EXPECT_TRUE(verify(octets, mine.algId.data(), mine.algId.size(), signature.data(), signature.size()));
    std::vector<uint8_t> changed = octets;
    changed[0] ^= 1;
    EXPECT_FALSE(verify(changed, mine.algId.data(), mine.algId.size(), signature.data(), signature.size()));
  }
}

// A peer is accepted only with a certificate that chains to a trusted authority, under an entry naming it.
TEST_F(Ike2AuthPolicyCerts, PeerCertificateNeedsTrustedChainAndKnownIdentity) {
  struct Row {
    const char* what;
    const char* peer;
    const char* certificate;
    bool accepted;
  } rows[] = {
      {"trusted chain", "ec.example", "ee.der", true},
      {"self-signed stranger", "ec.example", "other.der", false},
      {"unknown identity", "nobody.example", "ee.der", false},
      {"no certificate", "ec.example", nullptr, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Ike2Sa* sa = make_sa(true, kGateway, 0, r.peer);
    std::vector<std::vector<uint8_t>> certificates;
    if (r.certificate != nullptr) certificates.push_back(bytes(r.certificate));
    Ike2AuthVerifier verify;
    EXPECT_EQ(policy.peerCertificate(*sa, sa->identityInPlace(IkeSa::PEER_ID), certificates, verify), r.accepted);
    EXPECT_EQ(static_cast<bool>(verify), r.accepted);
  }
}

}  // namespace
