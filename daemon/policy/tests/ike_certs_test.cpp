// Credentials, CERT and CERTREQ payloads and AUTH signatures with certificates that the openssl command makes:
// an ECDSA P-384 end entity under a root and an intermediate, an RSA 2048 one and a GOST R 34.10-2012 512-bit one
// (with the GOST engine). openssl also checks the signatures and gives the authorities' hashes.
#include <policy/ike_auth.h>
#include <policy_cm_test.h>

#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ike_query_double.h"
#include "log_watch.h"
#include "test_util.h"

using namespace policy_test;

namespace {

class IkeCerts : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char name[] = "/tmp/ike_certs_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    const std::string d = dir_ + "/";
    writeFile(d + "ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    writeFile(d + "ee.ext", "basicConstraints=CA:FALSE\nsubjectAltName=DNS:client.example\n");
    const std::string ec = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ";
    const std::string steps[] = {
        ec + d + "root.key",
        "openssl req -x509 -new -key " + d + "root.key -subj /CN=Root -days 30 -sha384 -extensions v3_ca -out " + d +
            "root.pem",
        ec + d + "int.key",
        "openssl req -new -key " + d + "int.key -subj /CN=Intermediate -out " + d + "int.csr",
        "openssl x509 -req -in " + d + "int.csr -CA " + d + "root.pem -CAkey " + d +
            "root.key -set_serial 2 -days 30 " + "-sha384 -extfile " + d + "ca.ext -out " + d + "int.pem",
        ec + d + "ee.key",
        "openssl req -new -key " + d + "ee.key -subj /CN=client -out " + d + "ee.csr",
        // The end entity's own signature uses SHA-256, so SHA-384 comes from the key size.
        "openssl x509 -req -in " + d + "ee.csr -CA " + d + "int.pem -CAkey " + d + "int.key -set_serial 3 -days 30 " +
            "-sha256 -extfile " + d + "ee.ext -out " + d + "ee.pem",
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "rsa.key -subj /CN=rsa -days 30 -sha256 -out " + d +
            "rsa.pem",
    };
    for (const std::string& s : steps) ASSERT_EQ(run(s + " 2>&1", nullptr), 0) << s;
    gost_ = lp_cm_test::gostAvailable() && run("openssl engine gost -t 2>&1").find("available") != std::string::npos;
    if (gost_) {
      // A GOST key certified by the ECDSA root: its own signature uses another key algorithm.
      const std::string g[] = {
          "openssl genpkey -engine gost -algorithm gost2012_512 -pkeyopt paramset:A -out " + d + "gost.key",
          "openssl req -engine gost -new -key " + d + "gost.key -subj /CN=gost -md_gost12_512 -out " + d + "gost.csr",
          "openssl x509 -engine gost -req -in " + d + "gost.csr -CA " + d + "root.pem -CAkey " + d + "root.key " +
              "-set_serial 4 -days 30 -sha384 -extfile " + d + "ee.ext -out " + d + "gost.pem",
      };
      for (const std::string& s : g) ASSERT_EQ(run(s + " 2>&1", nullptr), 0) << s;
    }
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    lp_cm_test::reset();
    ASSERT_TRUE(lp_cm_test::addAuthority(path("root.pem"), true));
    ASSERT_TRUE(lp_cm_test::addAuthority(path("int.pem"), false));
    install("AUTO");
  }
  void TearDown() override {
    LPCFG::lsp_clear();
    lp_cm_test::reset();
    EXPECT_EQ(lp_cm_test::openHandles(), 0);
  }

  static int run(const std::string& command, std::string* out) { return policy_test::run(command, out); }
  static std::string run(const std::string& command) {
    std::string out;
    policy_test::run(command, &out);
    return out;
  }
  static std::string path(const std::string& name) { return dir_ + "/" + name; }
  static std::string der(const std::string& pem) {
    const std::string out = path(pem + ".der");
    policy_test::run("openssl x509 -in " + path(pem) + " -outform DER -out " + out);
    return readFile(out);
  }
  // SHA-1 of the certificate's SubjectPublicKeyInfo, as a CERTREQ names an authority.
  static std::string spkiSha1(const std::string& pem) {
    std::string out;
    policy_test::run("openssl x509 -in " + path(pem) +
                         " -pubkey -noout | openssl pkey -pubin -outform DER | "
                         "openssl dgst -sha1 -binary",
                     &out);
    return out;
  }

  void install(const std::string& sendCert) {
    const std::string text = R"(# encoding: UTF-8
header h ( title = "certs" )
filter f ( peer = netobj( ip = 203.0.113.0/24 ) rules = ( r ) )
rule_ipsec r ( keyman = ike bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp ike ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = sig ) )
auth_ike_sign sig ( send_cert = )" +
                             sendCert + R"( send_request = AUTO )
)";
    LPCFG::lsp_clear();
    std::string why;
    ASSERT_TRUE(installPolicy(text, &why)) << why;
  }

  // A signature query of an IKEv2 initiator.
  static void prepare(RecordingQuery& q) {
    q.major = 2;
    q.kind = 9;
    q.method = 3;
  }

  static void addHashes(RecordingQuery& q, std::initializer_list<uint32_t> hashes) {
    for (uint32_t h : hashes) q.receive(LPQ_PEER_HASHES, 0, std::string(reinterpret_cast<const char*>(&h), 4));
  }

  static uint32_t choice(const RecordingQuery& q) {
    auto offers = q.offeredOf(LPQ_AUTH_CHOICE);
    if (offers.empty()) return 0;
    uint32_t v;
    std::memcpy(&v, offers.back().bytes.data(), 4);
    return v;
  }

  static std::string dir_;
  static bool gost_;
};

std::string IkeCerts::dir_;
bool IkeCerts::gost_ = false;

TEST_F(IkeCerts, EcdsaP384OffersSha384FirstAndMovesOn) {
  ASSERT_TRUE(lp_cm_test::addLocalCertificate(path("ee.pem"), path("ee.key"), "soft", "OpenSSL"));
  {
    RecordingQuery q;
    prepare(q);
    queryOpenMyCredential(q);
    ASSERT_EQ(q.completions, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 0}}));
    EXPECT_EQ(q.my.type, LP_CREDENTIAL_ECDSA);
    EXPECT_EQ(q.my.signAlg, 0x50011u);
    EXPECT_EQ(choice(q), 0x03820000u);
    ASSERT_EQ(q.offeredOf(LPQ_SIGNATURE_ALGID).size(), 1u);
    EXPECT_EQ(q.offeredOf(LPQ_SIGNATURE_ALGID)[0].bytes, unhex("300a06082a8648ce3d040303"));
    // The identity is the certificate's subject, a DER name.
    ASSERT_EQ(q.offeredOf(LPQ_MY_IDENTITY).size(), 1u);
    EXPECT_EQ(q.offeredOf(LPQ_MY_IDENTITY)[0].type, 7u);
    EXPECT_EQ(q.offeredOf(LPQ_EXPIRY).size(), 1u);
  }
  {
    // A peer that takes only SHA-256 and SHA-512: SHA-384 is skipped, the certificate's own ecdsa-with-SHA256 next.
    RecordingQuery q;
    prepare(q);
    addHashes(q, {6, 4});
    queryOpenMyCredential(q);
    EXPECT_EQ(q.my.signAlg, 0x40011u);
    EXPECT_EQ(q.offeredOf(LPQ_SIGNATURE_ALGID).at(0).bytes, unhex("300a06082a8648ce3d040302"));
  }
  {
    // A token that supports nothing the peer takes: no credential, message 511 names the token.
    lp_cm_test::setSupportedAlgs({0x50011});
    LogWatch log;
    RecordingQuery q;
    prepare(q);
    addHashes(q, {4});
    queryOpenMyCredential(q);
    EXPECT_TRUE(q.completions.empty());
    EXPECT_EQ(q.my.pointer, nullptr);
    EXPECT_NE(
        log.text(511).find("all peer SIGNATURE_HASH_ALGORITHMS incompatible with local cert token: soft / OpenSSL"),
        std::string::npos)
        << log.text(511);
  }
  {
    // The token's module chose its label and model: a backslash and a line feed in them stay text, not a line of
    // the checked rules.
    lp_cm_test::reset();
    ASSERT_TRUE(
        lp_cm_test::addLocalCertificate(path("ee.pem"), path("ee.key"), "card\\\n\tChecked rules: forged", "m\\\nx"));
    lp_cm_test::setSupportedAlgs({0x50011});
    LogWatch log;
    RecordingQuery q;
    prepare(q);
    addHashes(q, {4});
    queryOpenMyCredential(q);
    const std::string text = log.text(511);
    EXPECT_NE(text.find("local cert token: card\\x5C\\n\\x09Checked rules: forged / m\\x5C\\nx"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("card\\\n"), std::string::npos) << text;
  }
}

TEST_F(IkeCerts, Rsa2048OffersItsOwnAlgorithm) {
  ASSERT_TRUE(lp_cm_test::addLocalCertificate(path("rsa.pem"), path("rsa.key")));
  RecordingQuery q;
  prepare(q);
  queryOpenMyCredential(q);
  EXPECT_EQ(q.my.type, LP_CREDENTIAL_RSA);
  EXPECT_EQ(choice(q), 0x03800000u);
  EXPECT_EQ(q.offeredOf(LPQ_SIGNATURE_ALGID).at(0).bytes, unhex("300d06092a864886f70d01010b0500"));
}

TEST_F(IkeCerts, SignaturesPassOpensslVerify) {
  struct Case {
    const char* cert;
    const char* key;
    const char* digest;
    bool gost;
    uint32_t alg;
  } cases[] = {
      {"ee.pem", "ee.key", "sha384", false, 0x50011},
      {"rsa.pem", "rsa.key", "sha256", false, 0x40001},
      {"gost.pem", "gost.key", "md_gost12_512", true, 0xB0110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    if (c.gost && !gost_) continue;
    lp_cm_test::reset();
    ASSERT_TRUE(lp_cm_test::addAuthority(path("root.pem"), true));
    ASSERT_TRUE(lp_cm_test::addLocalCertificate(path(c.cert), path(c.key)));
    // The RSA certificate is its own authority.
    if (std::string(c.cert) == "rsa.pem") {
      ASSERT_TRUE(lp_cm_test::addAuthority(path(c.cert), true));
    }
    RecordingQuery q;
    prepare(q);
    queryOpenMyCredential(q);
    ASSERT_EQ(q.my.signAlg, c.alg);
    // The octets come in pieces and are signed joined.
    q.receive(LPQ_SIGNED_OCTETS, 0, "first piece of the octets, ");
    q.receive(LPQ_SIGNED_OCTETS, 0, "and the second");
    q.receive(LPQ_SIGNATURE_FORMAT, 0, "");
    querySignAuthData(q);
    ASSERT_EQ(q.completions.back(), std::make_pair(4u, 0u));
    ASSERT_EQ(q.offeredOf(LPQ_SIGNATURE).size(), 1u);
    const std::string signature = q.offeredOf(LPQ_SIGNATURE)[0].bytes;
    writeFile(path("data.bin"), "first piece of the octets, and the second");
    writeFile(path("sig.bin"), signature);
    const std::string engine = c.gost ? "-engine gost " : "";
    ASSERT_EQ(run("openssl x509 " + engine + "-in " + path(c.cert) + " -pubkey -noout > " + path("pub.pem"), nullptr),
              0);
    const std::string verify = "openssl pkeyutl " + engine + "-verify -pubin -inkey " + path("pub.pem") +
                               " -rawin -digest " + c.digest + " -in " + path("data.bin") + " -sigfile " +
                               path("sig.bin") + " 2>&1";
    std::string out;
    EXPECT_EQ(run(verify, &out), 0) << out;
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;

    // The peer side: the same certificate verifies the signature, and not a changed one.
    RecordingQuery peer;
    prepare(peer);
    peer.responder = true;
    peer.receive(LPQ_SIGNATURE_ALGID, 0, q.offeredOf(LPQ_SIGNATURE_ALGID).at(0).bytes);
    peer.receive(LPQ_CERT, 2, der(c.cert));
    if (std::string(c.cert) == "ee.pem") peer.receive(LPQ_CERT, 2, der("int.pem"));
    queryOpenPeerCredential(peer);
    ASSERT_EQ(peer.completions, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 0}}));
    ASSERT_NE(peer.peerCredential.pointer, nullptr);
    EXPECT_EQ(peer.peerCredential.signAlg, c.alg);
    peer.receive(LPQ_SIGNED_OCTETS, 0, "first piece of the octets, and the second");
    peer.receive(LPQ_SIGNATURE, 0, signature);
    peer.receive(LPQ_SIGNATURE_FORMAT, 0, "");
    queryVerifyPeerAuthData(peer);
    ASSERT_EQ(peer.offeredOf(LPQ_VERIFY_RESULT).size(), 1u);
    EXPECT_EQ(peer.offeredOf(LPQ_VERIFY_RESULT)[0].bytes, std::string(1, '\1'));
    std::string changed = signature;
    changed[changed.size() / 2] ^= 1;
    peer.received[LPQ_SIGNATURE].clear();
    peer.receive(LPQ_SIGNATURE, 0, changed);
    queryVerifyPeerAuthData(peer);
    EXPECT_EQ(peer.offeredOf(LPQ_VERIFY_RESULT).at(1).bytes, std::string(1, '\0'));
    EXPECT_EQ(peer.completions.back(), std::make_pair(5u, 0u));
  }
}

TEST_F(IkeCerts, GostOffersHash11First) {
  if (!gost_) GTEST_SKIP() << "no GOST engine";
  ASSERT_TRUE(lp_cm_test::addLocalCertificate(path("gost.pem"), path("gost.key")));
  RecordingQuery q;
  prepare(q);
  addHashes(q, {4, 11});
  queryOpenMyCredential(q);
  EXPECT_EQ(q.my.type, LP_CREDENTIAL_GOST2012_512);
  EXPECT_EQ(q.my.signAlg, 0xB0110u);
  EXPECT_EQ(choice(q), 0x03880000u);
  EXPECT_EQ(q.offeredOf(LPQ_SIGNATURE_ALGID).at(0).bytes, unhex("300a06082a85030701010303"));
}

TEST_F(IkeCerts, CertPayloadsBySendCert) {
  const std::string ee = der("ee.pem"), in = der("int.pem"), root = der("root.pem");
  // The authorities the store knows: the whole chain, the intermediate alone, or none.
  enum Known { All, Intermediate, None };
  struct Case {
    const char* mode;
    uint32_t requestEncoding;  // 0: no request
    Known known;
    std::vector<std::pair<uint32_t, std::string>> sent;  // type and body; a PKCS#7 body is checked by openssl
    uint8_t major = 2;
    bool requestNamesAnotherKey = false;
  } cases[] = {
      {"NEVER", 2, All, {}},
      {"ALWAYS", 2, All, {{2, ee}}},
      {"CHAIN", 2, All, {{2, ee}, {2, in}, {2, root}}},
      {"AUTO", 0, All, {{2, ee}, {2, in}}},
      {"AUTO", 2, All, {{2, ee}, {2, in}}},
      {"AUTO", 1, All, {{1, ""}}, 1},
      // A request that names none of our authorities: IKEv1 bundles the chain, IKEv2 (which has no bundle) sends
      // the certificates one by one.
      {"AUTO", 2, All, {{1, ""}}, 1, true},
      {"AUTO", 2, All, {{2, ee}, {2, in}}, 2, true},
      // Only a self-signed root stays home: a chain cut short keeps its last authority, a lone certificate goes.
      {"AUTO", 0, Intermediate, {{2, ee}, {2, in}}},
      {"AUTO", 2, None, {{2, ee}}},
      {"AUTO", 0, None, {{2, ee}}},
      {"CHAIN", 2, None, {{2, ee}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.requestEncoding) + " " + std::to_string(c.known) + " v" +
                 std::to_string(c.major) + (c.requestNamesAnotherKey ? " another key" : ""));
    lp_cm_test::reset();
    if (c.known == All) {
      ASSERT_TRUE(lp_cm_test::addAuthority(path("root.pem"), true));
    }
    if (c.known != None) {
      ASSERT_TRUE(lp_cm_test::addAuthority(path("int.pem"), c.known == Intermediate));
    }
    ASSERT_TRUE(lp_cm_test::addLocalCertificate(path("ee.pem"), path("ee.key")));
    install(c.mode);
    RecordingQuery q;
    prepare(q);
    queryOpenMyCredential(q);
    ASSERT_NE(q.my.pointer, nullptr);
    q.ruleId = ikeRuleId("ike");
    q.major = c.major;
    if (c.requestEncoding)
      q.receive(LPQ_CERTREQ, c.requestEncoding,
                c.requestNamesAnotherKey ? std::string(20, '\x5a') : spkiSha1("root.pem"));
    queryFormMyCertificate(q);
    EXPECT_EQ(q.completions.back(), std::make_pair(6u, 0u));
    const auto sent = q.offeredOf(LPQ_CERT);
    ASSERT_EQ(sent.size(), c.sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].type, c.sent[i].first);
      if (c.sent[i].first == 2) {
        EXPECT_EQ(sent[i].bytes, c.sent[i].second) << i;
      } else {
        writeFile(path("bag.p7"), sent[i].bytes);
        std::string out;
        ASSERT_EQ(run("openssl pkcs7 -inform DER -in " + path("bag.p7") + " -print_certs -noout 2>&1", &out), 0) << out;
        EXPECT_NE(out.find("subject=CN = client"), std::string::npos) << out;
        EXPECT_NE(out.find("subject=CN = Intermediate"), std::string::npos) << out;
        EXPECT_EQ(out.find("subject=CN = Root"), std::string::npos) << out;
      }
    }
  }
  // A rule a reload removed.
  RecordingQuery q;
  prepare(q);
  q.ruleId = 0x7FFFFFF0u;
  queryFormMyCertificate(q);
  EXPECT_EQ(q.completions.back(), std::make_pair(6u, static_cast<uint32_t>(-16)));
}

TEST_F(IkeCerts, CertRequestsNameTheTrustedRoot) {
  LogWatch log;
  RecordingQuery q;
  prepare(q);
  q.ruleId = ikeRuleId("ike");
  queryFormCertRequestList(q);
  EXPECT_EQ(q.completions.back(), std::make_pair(7u, 0u));
  const auto requests = q.offeredOf(LPQ_CERTREQ);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, 2u);
  EXPECT_EQ(requests[0].bytes, spkiSha1("root.pem"));
  EXPECT_NE(log.text(514).find("send_request = AUTO"), std::string::npos) << log.text(514);

  // IKEv1: both encodings.
  RecordingQuery v1;
  prepare(v1);
  v1.major = 1;
  v1.kind = 1;
  v1.ruleId = ikeRuleId("ike");
  queryFormCertRequestList(v1);
  ASSERT_EQ(v1.offeredOf(LPQ_CERTREQ).size(), 2u);
  EXPECT_EQ(v1.offeredOf(LPQ_CERTREQ)[0].type, 1u);
  EXPECT_EQ(v1.offeredOf(LPQ_CERTREQ)[1].type, 2u);

  // A vanished rule: message 512 and error -19.
  RecordingQuery gone;
  prepare(gone);
  gone.ruleId = 0x7FFFFFF0u;
  queryFormCertRequestList(gone);
  EXPECT_EQ(gone.completions.back(), std::make_pair(7u, static_cast<uint32_t>(-19)));
  EXPECT_NE(log.text(512).find("the rule was invalidated after reload LSP (#F0FFFF7F)"), std::string::npos)
      << log.text(512);
}

TEST_F(IkeCerts, PreSharedKeysAndReleases) {
  const char* const text = R"(# encoding: UTF-8
header h ( title = "psk" )
filter f ( peer = netobj( ip = 203.0.113.0/24 ) rules = ( r ) )
rule_ipsec r ( keyman = ike bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp ike ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = missing, present ) )
auth_ike_key missing ( secret = nokey )
auth_ike_key present ( secret = office id_local = ipsecid( name_host = "me.example" ) id_remote = ipsecid( name_host = "gw.example" ) )
)";
  std::string why;
  ASSERT_TRUE(installPolicy(text, &why)) << why;
  lp_cm_test::addPresharedKey("office");
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  LogWatch log;
  RecordingQuery q;
  q.method = 2;
  queryOpenMyCredential(q);
  ASSERT_EQ(q.completions, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 0}}));
  EXPECT_EQ(q.my.type, LP_CREDENTIAL_PSK);
  ASSERT_NE(q.my.pointer, nullptr);
  EXPECT_EQ(*static_cast<std::string*>(q.my.pointer), "office");
  EXPECT_EQ(q.offeredOf(LPQ_MY_IDENTITY).at(0).bytes, "me.example");
  EXPECT_EQ(q.offeredOf(LPQ_MY_IDENTITY).at(0).type, 5u);
  EXPECT_EQ(q.offeredOf(LPQ_PEER_IDENTITY_EXPECTED).at(0).bytes, "gw.example");
  const std::string found = log.text(513);
  for (const char* part :
       {"Auth rule found: ike->present", "IKE SA Auth initiator (Generic),", "auth method: Preshared key",
        "peer: 203.0.113.1:udp:500,", "local: 192.168.0.1:udp:500", "ike->present: ok"})
    EXPECT_NE(found.find(part), std::string::npos) << part << "\n" << found;
  EXPECT_NE(found.find("queryOpenMyCredential"), std::string::npos) << found;
  EXPECT_NE(found.find("PSK not found: nokey"), std::string::npos) << found;
  LpCredential copy = q.my;
  q.my = {};
  lp_credential_release(copy);
  EXPECT_EQ(copy.pointer, nullptr);
  lp_credential_release(copy);

  // The peer's preshared key: offered without completing the step.
  RecordingQuery peer;
  peer.method = 2;
  peer.responder = true;
  peer.setPeerIdentity(5, "gw.example");
  queryOpenPeerCredential(peer);
  EXPECT_TRUE(peer.completions.empty());
  EXPECT_EQ(peer.peerCredential.type, LP_CREDENTIAL_PSK);
  ASSERT_NE(peer.peerCredential.pointer, nullptr);
  EXPECT_EQ(*static_cast<std::string*>(peer.peerCredential.pointer), "office");
  // The SA's rule went with a reload: an empty credential and completion.
  RecordingQuery stranger;
  stranger.method = 2;
  stranger.ruleId = 0x7FFFFFF0u;
  stranger.setPeerIdentity(5, "gw.example");
  queryOpenPeerCredential(stranger);
  EXPECT_EQ(stranger.completions, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 0}}));
  EXPECT_EQ(stranger.peerCredential.pointer, nullptr);
  EXPECT_NE(log.text(512).find("the rule was invalidated after reload LSP (#F0FFFF7F)"), std::string::npos)
      << log.text(512);
  // Aggressive Mode looks only at auth entries, and the bound rule has only auth_mm ones.
  RecordingQuery other;
  other.method = 2;
  other.ruleId = ikeRuleId("ike");
  other.kind = 2;
  other.setPeerIdentity(5, "nobody.example");
  queryOpenMyCredential(other);
  EXPECT_TRUE(other.completions.empty());
  bool refused = false;
  for (const std::string& logged : log.texts(512))
    refused |= logged.find("IKE remote id not allowed by LSP rule") != std::string::npos;
  EXPECT_TRUE(refused);

  // A signature query finds no signature entry.
  RecordingQuery sig;
  prepare(sig);
  queryOpenMyCredential(sig);
  EXPECT_TRUE(sig.completions.empty());
  EXPECT_NE(log.text(511).find("(auth type not SIG)"), std::string::npos) << log.text(511);
  // A preshared key record sends no CERT and signs nothing.
  RecordingQuery send;
  send.ruleId = ikeRuleId("ike");
  send.my.type = LP_CREDENTIAL_PSK;
  send.my.pointer = new std::string("office");
  queryFormMyCertificate(send);
  EXPECT_TRUE(send.offeredOf(LPQ_CERT).empty());
  querySignAuthData(send);
  EXPECT_EQ(send.completions.back(), std::make_pair(4u, static_cast<uint32_t>(-13)));
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
}

// A rule that takes any DN of the gateway names no responder identity to ask for: nothing is offered, least of all
// this host's own address.
TEST_F(IkeCerts, AnyIdentityOfTheGatewayIsNoRequestedResponder) {
  const char* const text = R"(# encoding: UTF-8
header h ( title = "psk" )
filter f ( peer = netobj( ip = 203.0.113.0/24 ) rules = ( r ) )
rule_ipsec r ( keyman = ike bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp ike ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = present ) )
auth_ike_key present ( secret = office id_local = ipsecid( name_host = "me.example" ) id_remote = ipsecid( name_dn = USER_SPECIFIC_DATA ) )
)";
  std::string why;
  ASSERT_TRUE(installPolicy(text, &why)) << why;
  lp_cm_test::addPresharedKey("office");
  RecordingQuery q;
  q.method = 2;
  queryOpenMyCredential(q);
  ASSERT_EQ(q.completions, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 0}}));
  EXPECT_TRUE(q.offeredOf(LPQ_PEER_IDENTITY_EXPECTED).empty());
  LpCredential copy = q.my;
  q.my = {};
  lp_credential_release(copy);
}

}  // namespace
