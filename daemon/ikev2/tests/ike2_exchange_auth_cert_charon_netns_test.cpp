// IKE_AUTH with certificates against strongSwan's charon in two network namespaces, each side initiating in turn:
// one authority made by openssl issues our and charon's end certificates (ECDSA P-256 and RSA-3072); ours sit with
// their keys on a SoftHSM2 token and sign RFC 7427 AUTH values there (RSA also as RSASSA-PSS, charon's `rsa_pss`).
// Both sides ask for the other's certificate by CERTREQ, send their own because they were asked, verify the
// other's chain to the authority, and charon lists the IKE SA as ESTABLISHED; with RSA-3072 IKE_AUTH goes in
// fragments both ways (RFC 7383). A rule naming another peer certificate refuses charon's. A PPK (RFC 8784), ours
// on the token too, goes with the signatures in both roles.
#include <ike/bindings.h>
#include <ike/crypto_adapter.h>
#include <ikev2/payloads/ike2_ppk.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/ike_query.h>
#include <ikev2/ike2_cert_auth.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_init.h>
#include <ikev2/ike2_exchange_auth_decisions.h>
#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <pkistore/cert_database.h>
#include <pkistore/cert_engine.h>
#include <pkistore/crl_check.h>
#include <pkistore/token_commands.h>
#include <service_doubles.h>
#include <tokenhub/manager.h>
#include <vt_test/private_root.h>
#include <vt_test/strongswan.h>

#include <dirmap/dirmap.h>

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ike2_charon_wire.h"
#include "ike2_test_support.h"
#include "pki_fixture.h"

namespace {

using namespace ike2_charon;
namespace ss = vt_test::strongswan;

constexpr IkeAlgId kAesGcm16_256 = 0x64002F20, kSha256Prf = 0x07005000, kEcp256 = 0x01007400;
constexpr const char* kProposals = "aes256gcm16-prfsha256-ecp256";
constexpr uint16_t kIdFqdn = 5;
const std::string kOwnId = "a.vt";
const char* const kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
const std::string kPin = "1234", kSoPin = "12345678";
// SHA2-256, SHA2-384 and SHA2-512.
const std::vector<uint32_t> kDigests = {0x40000, 0x50000, 0x60000};

// One row: the key kind of both end certificates, RSASSA-PSS on both sides, and the scheme charon logs for ours.
struct Row {
  const char* name;
  const char* key;
  bool pss;
  const char* charonScheme;
};
constexpr Row kRows[] = {
    {"ECDSA P-256", "ec", false, "ECDSA_WITH_SHA256_DER"},
    {"RSA-3072 PKCS#1 v1.5", "rsa", false, "RSA_EMSA_PKCS1_SHA2_256"},
    {"RSA-3072 RSASSA-PSS", "rsa", true, "RSA_EMSA_PSS_SHA2_256_SALT_32"},
};
// A charon without RFC 7427 (`signature_authentication = no`) sends no SIGNATURE_HASH_ALGORITHMS: both sides sign
// with the classic method of their key, which charon logs by the method's name.
constexpr Row kClassicRows[] = {
    {"ECDSA P-256, method 9", "ec", false, "ECDSA-256 signature"},
    {"RSA-3072, method 1", "rsa", false, "RSA signature"},
};

// The authority, and for each key kind our end certificate (a.vt) and charon's (b.vt), made once for the build
// folder's test processes; the authority's SubjectPublicKeyInfo SHA-1 names it in CERTREQ.
const std::string kScript =
    "printf '[req]\\ndistinguished_name=dn\\n[dn]\\n"
    "[ca]\\nbasicConstraints=critical,CA:true\\nkeyUsage=critical,keyCertSign,cRLSign\\nsubjectKeyIdentifier=hash\\n"
    "[a]\\nbasicConstraints=CA:false\\nkeyUsage=critical,digitalSignature\\nsubjectKeyIdentifier=hash\\n"
    "authorityKeyIdentifier=keyid\\nsubjectAltName=DNS:a.vt\\n"
    "[b]\\nbasicConstraints=CA:false\\nkeyUsage=critical,digitalSignature\\nsubjectKeyIdentifier=hash\\n"
    "authorityKeyIdentifier=keyid\\nsubjectAltName=DNS:b.vt\\n' > x.cnf"
    " && openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout ca.key -out ca.pem"
    " -subj /CN=vt-ca -days 30 -config x.cnf -extensions ca"
    " && openssl x509 -in ca.pem -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha1 -binary"
    " > ca.spki.sha1"
    " && for s in a b; do"
    " openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout ec-$s.key -out ec-$s.pem"
    " -subj /CN=$s.vt -days 10 -CA ca.pem -CAkey ca.key -config x.cnf -extensions $s || exit 1;"
    " openssl req -x509 -nodes -newkey rsa:3072 -keyout rsa-$s.key -out rsa-$s.pem"
    " -subj /CN=$s.vt -days 10 -CA ca.pem -CAkey ca.key -config x.cnf -extensions $s || exit 1; done";

std::string g_files;
const Row* g_row = &kRows[0];
// The digests our rule accepts in the peer's signatures; classic RSA signs with SHA-1.
std::vector<uint32_t> g_accepted = kDigests;
Ike2CertRule g_rule;
// Our rule's PPKs (none by default), and charon's connection lines and secrets for its PPK.
Ike2AuthPpks g_ppks;
std::string g_charon_ppk, g_charon_ppk_secrets;
const std::string kPpkName = "ppk-cert", kPpkKey = "a post-quantum preshared key beside the certificates";

bool rule_proposals(Ike2Sa&, uint32_t, IkeSaProposal& out) {
  auto& set = static_cast<IkeSaSingleProposal&>(out);
  set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, kAesGcm16_256, false);
  set.add(SA_PROTO_IKE, SLOT_PRF, kSha256Prf, false);
  set.add(SA_PROTO_IKE, SLOT_KE, kEcp256, false);
  return true;
}

bool own_credential(Ike2Sa&, IkeIdentity& own, Ike2AuthCredential& credential) {
  ike_id_assign(own, kIdFqdn, reinterpret_cast<const uint8_t*>(kOwnId.data()), static_cast<uint16_t>(kOwnId.size()));
  credential = Ike2AuthCredential{IKE2_CRED_CERTIFICATE, nullptr, 0};
  return true;
}

// Our CERTREQ (and the responder's in IKE_SA_INIT): the one authority.
void offer_certreq(IkeQuery& query) {
  const std::string hash = pki_test::readFile(g_files + "/ca.spki.sha1");
  if (hash.size() == 20)
    query.offerTyped(17, 2, reinterpret_cast<const uint8_t*>(hash.data()), static_cast<uint32_t>(hash.size()));
  query.complete(IKE_QUERY_FORM_CERTREQ_LIST, 0);
}

// charon's end: both sides authenticate with certificates; charon sends its own only when asked (its default).
std::string connection() {
  return std::string("connections { c { local_addrs = 192.0.2.2\n  remote_addrs = 192.0.2.1\n  version = 2\n") +
         "  proposals = " + kProposals + (g_charon_ppk.empty() ? "" : "\n  " + g_charon_ppk) +
         "\n  local { auth = pubkey\n    certs = b.pem\n    id = b.vt }\n" +
         "  remote { auth = pubkey\n    id = a.vt }\n  children { c { esp_proposals = aes256gcm16 } } } }\n" +
         (g_charon_ppk_secrets.empty() ? "" : "secrets {\n" + g_charon_ppk_secrets + "}\n");
}

class Ike2AuthCertCharonTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!ss::missing({"openssl", "softhsm2-util"}).empty() || access(kSoftHsm, R_OK) != 0) return;
    std::string log;
    g_files = pki_test::sharedFiles("ike2_auth_cert", kScript, &log);
    ASSERT_FALSE(g_files.empty()) << log;
  }

  void SetUp() override {
    if (const std::string why = ss::missing({"openssl", "softhsm2-util"}); !why.empty()) GTEST_SKIP() << why;
    if (access(kSoftHsm, R_OK) != 0) GTEST_SKIP() << "softhsm2 is not installed";
    ASSERT_FALSE(g_files.empty());
    loadToken();
    if (HasFatalFailure()) return;
    ike2_test::quiet_engine(engine);
    engine.logLevel = 3;
    engine.log = [this](uint32_t id, const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      logged.emplace_back(id, text);
    };
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    ZOZIDUV::server.IKE.NATT_POLICY.set(1);
    ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(2);
    ike_doubles::reset();
    ike_doubles::real_data_blocks() = true;
    ike_send_set_hooks(IkeSendHooks{send_datagram, ike2_fragment_saved, ike_transport_tcp_connect});
    ike2_test::use_sk_cipher();
    Ike2InitPolicy init;
    init.proposals = &rule_proposals;
    init.ruleFacts = [](uint32_t) {
      Ike2InitRuleFacts facts;
      facts.hasAuthEntry = true;
      facts.ppkCount = static_cast<uint32_t>(g_ppks.entries.size());
      facts.hasPpk = facts.ppkCount != 0;
      facts.ppkMandatory = facts.hasPpk && g_ppks.mandatory;
      return facts;
    };
    init.digests = [] { return kDigests; };
    init.certRequests = &offer_certreq;
    ike2_init_set_policy(engine, init);
    Ike2AuthPolicy auth;
    auth.ownCredential = &own_credential;
    auth.ownCertificate = [](Ike2Sa&, const Ike2AuthCredential&, const std::vector<uint8_t>& hashes,
                             const std::vector<std::vector<uint8_t>>& requests,
                             Ike2OwnCertificate& out) { return ike2_cert_own(g_rule, hashes, requests, out); };
    auth.peerCertificate = [](Ike2Sa&, const IkeIdentity& peer, const std::vector<std::vector<uint8_t>>& certs,
                              Ike2AuthVerifier& verify) {
      peerCertificates = certs.size();
      return ike2_cert_peer(g_rule, peer, certs, g_accepted, verify);
    };
    auth.certRequests = &offer_certreq;
    auth.ppks = [](Ike2Sa&, Ike2AuthPpks& out) {
      out = g_ppks;
      return !out.entries.empty();
    };
    ike2_auth_set_policy(engine, auth);
    ike2_register_init_exchange();
    ike2_register_auth_exchange();
    ready = true;
  }

  void TearDown() override {
    if (ready) {
      for (Ike2Sa* sa : added) {
        sa->markDying(0);
        sa->shutdown();
        ike_engine_put_sa(engine, sa);
      }
      Ike2Sa::registerExchange(IKE2_CLASS_INIT, nullptr);
      Ike2Sa::registerExchange(IKE2_CLASS_AUTH, nullptr);
      ike2_init_set_policy(engine, Ike2InitPolicy{});
      ike2_auth_set_policy(engine, Ike2AuthPolicy{});
      ike_send_release_hooks();
      ike_receive_set_hooks(IkeReceiveHooks{});
      current_sockets() = nullptr;
      ike_doubles::real_data_blocks() = false;
    }
    g_rule = Ike2CertRule{};
    g_accepted = kDigests;
    g_ppks = Ike2AuthPpks{};
    g_charon_ppk.clear();
    g_charon_ppk_secrets.clear();
    for (CM::X509Cert* c : own) CM::X509Cert::Release(c);
    own.clear();
    if (!tokenDir.empty()) {
      CM::CertDatabase::instance().SetMessageHook(nullptr);
      CM::CertDatabase::instance().StopDatabase();
      PKCS11::Manager::Instance().FreeProviders();
      std::filesystem::remove_all(tokenDir);
    }
  }

  // A fresh SoftHSM2 token holding the authority (trusted) and our two end certificates with their keys; the user
  // logged in.
  void loadToken() {
    char tmpl[] = "/tmp/ike2cert_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tokenDir = tmpl;
    std::filesystem::create_directories(systemEtcDir());
    std::filesystem::create_directories(systemVarDir());
    std::filesystem::create_directories(tokenDir + "/tokens");
    std::ofstream(tokenDir + "/softhsm2.conf")
        << "directories.tokendir = " << tokenDir << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (tokenDir + "/softhsm2.conf").c_str(), 1);
    int rc = -1;
    const std::string out = pki_test::runWithErrors(
        "softhsm2-util --init-token --free --label ike --so-pin " + kSoPin + " --pin " + kPin + " >/dev/null", &rc);
    ASSERT_EQ(rc, 0) << out;
    PKCS11::ProviderInfo info;
    info.path = kSoftHsm;
    info.name = "softhsm2";
    ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
    for (const PKCS11::TokenInfo& t : tokens)
      if (t.label == "ike") token = t;
    ASSERT_NE(token.id, 0u);
    CM::CertDatabase& db = CM::CertDatabase::instance();
    db.SetChangeNotifier([] {});
    db.SetMessageHook([this](TLogMessage& m) {
      std::string text;
      m.getText(text);
      std::lock_guard<std::mutex> guard(lock);
      certMessages.emplace_back(m.id, text);
    });
    db.ReloadAll();
    CM::X509Cert* ca = new CM::X509Cert(CM::CertEngine_ParseCert(pki_test::readFile(g_files + "/ca.pem")), nullptr);
    ASSERT_EQ(CM::ImportCertificate(db, token, *ca, CM::CertImportTrusted, true, &kSoPin), 0u);
    CM::X509Cert::Release(ca);
    for (const char* key : {"ec", "rsa"}) {
      const std::string pem = pki_test::readFile(g_files + "/" + key + "-a.key");
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      EVP_PKEY* private_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      ASSERT_NE(private_key, nullptr) << key;
      CM::X509Cert* leaf =
          new CM::X509Cert(CM::CertEngine_ParseCert(pki_test::readFile(g_files + "/" + key + "-a.pem")), private_key);
      ASSERT_EQ(CM::ImportCertificate(db, token, *leaf, CM::CertImportPersonal, false, &kPin), 0u) << key;
      CM::X509Cert::Release(leaf);
    }
    ASSERT_TRUE(PKCS11::Manager::Instance().TokenLogin(token, PKCS11::LOGIN_USER_KEEP_PIN, kPin, nullptr, nullptr));
    own = db.CopyStore(CM::CertStore::Personal);
    ASSERT_EQ(own.size(), 2u);
  }

  // Our rule for the row: its end certificate on the token, charon's accepted under the authority.
  void useRow(const Row& row) {
    g_row = &row;
    g_rule = Ike2CertRule{};
    const std::string wanted = pki_test::readFile(g_files + "/" + row.key + "-a.pem");
    X509* parsed = CM::CertEngine_ParseCert(wanted);
    ASSERT_NE(parsed, nullptr);
    unsigned char* der = nullptr;
    const int length = i2d_X509(parsed, &der);
    const std::string bytes(reinterpret_cast<const char*>(der), length > 0 ? static_cast<size_t>(length) : 0);
    OPENSSL_free(der);
    X509_free(parsed);
    // The selection takes the personal certificate with the row's key.
    const CM::X509Cert* chosen = nullptr;
    for (const CM::X509Cert* c : own)
      if (c->der == bytes) chosen = c;
    ASSERT_NE(chosen, nullptr) << row.name;
    CM::CertSearchPattern mine;
    mine.keyAlg = chosen->info.keyAlg;
    g_rule.local.name = "charon";
    g_rule.local.certLocal = {mine};
    g_rule.rsaPss = row.pss;
    // The chain goes without its self-signed root, which leaves the end certificate alone here.
    g_rule.sendChain = true;
    g_rule.peer.name = "charon";
    g_rule.peer.certRemote = remotePatterns;
    g_rule.crlMode = CM::CRL_DISABLE;
    peerCertificates = 0;
  }

  void startCharon(ss::Charon& charon, const Row& row) {
    charon.options.plugins =
        "random nonce kdf aes sha1 sha2 hmac gcm pem pkcs1 pkcs8 x509 pubkey constraints openssl kernel-libipsec "
        "kernel-netlink socket-default vici";
    charon.options.swanctlPlugins = "random pem pkcs1 pkcs8 x509 pubkey openssl";
    charon.options.log = "default = 1\n    ike = 2\n    cfg = 2\n    enc = 1\n    flush_line = yes";
    charon.options.settings = std::string(
                                  "retransmit_tries = 2\n  retransmit_timeout = 1\n  retransmit_base = 1.4\n"
                                  "  fragment_size = 1000") +
                              (row.pss ? "\n  rsa_pss = yes" : "") +
                              (classic ? "\n  signature_authentication = no" : "");
    charon.writeSwanctlConf(connection());
    const std::string swanctl = charon.dir() + "/swanctl";
    std::filesystem::create_directories(swanctl + "/x509");
    std::filesystem::create_directories(swanctl + "/x509ca");
    std::filesystem::create_directories(swanctl + "/private");
    std::filesystem::copy_file(g_files + "/ca.pem", swanctl + "/x509ca/ca.pem");
    const std::string files = charonFiles.empty() ? g_files + "/" + row.key + "-b" : charonFiles;
    std::filesystem::copy_file(files + ".pem", swanctl + "/x509/b.pem");
    std::filesystem::copy_file(files + ".key", swanctl + "/private/b.key");
    ASSERT_TRUE(charon.start()) << charon.tail();
    ASSERT_TRUE(charon.loadAll()) << charon.tail();
  }

  void deliver(Ike2Sa* sa, Received& r) {
    IkeInMessage m(IkeEndpointRecord{kAddrB, r.localPort, 17, 0}, IkeEndpointRecord{kAddrA, r.localPort, 17, 0},
                   r.datagram.data(), static_cast<uint32_t>(r.datagram.size()));
    m.conditionA |= IKE_MSG_HANDED_OVER;
    ASSERT_TRUE(m.checkHeader());
    sa->runEvents(&m, 0);
  }

  std::string lastLogs() {
    std::lock_guard<std::mutex> guard(lock);
    std::string out;
    for (size_t k = logged.size() > 12 ? logged.size() - 12 : 0; k < logged.size(); ++k)
      out += std::to_string(logged[k].first) + " " + logged[k].second + "\n";
    return out;
  }

  // charon's SA list once it shows the IKE SA established, within five seconds.
  static std::string establishedSas(const ss::Charon& charon) {
    std::string list;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      list.clear();
      charon.swanctl("--list-sas", &list);
      if (list.find("ESTABLISHED") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return list;
  }

  // What both roles check after the exchange: established on both sides, charon verified our signature with the
  // row's scheme, and each side's certificate went over because the other asked; RSA-3072 certificates make
  // IKE_AUTH fragment both ways.
  void expectAuthenticated(Ike2Sa* sa, const ss::Charon& charon, const std::string& list) {
    ASSERT_NE(sa, nullptr) << charon.tail(40);
    if (ownCertificateGone) {
      EXPECT_LT(sa->state(), 0xF9);
      EXPECT_EQ(list.find("ESTABLISHED"), std::string::npos) << list;
      std::lock_guard<std::mutex> guard(lock);
      bool told = false;
      for (const auto& [id, text] : certMessages) told = told || id == 144;
      EXPECT_TRUE(told);
      return;
    }
    if (refusal) {
      EXPECT_LT(sa->state(), 0xF9);
      EXPECT_NE(lastLogs().find("110 IKE\tPeer "), std::string::npos) << lastLogs();
      EXPECT_EQ(peerCertificates, 1u);
      return;
    }
    EXPECT_GE(sa->state(), 0xF9) << lastLogs() << charon.tail(40);
    EXPECT_NE(list.find("ESTABLISHED"), std::string::npos) << list << charon.tail(40);
    const std::string log = charon.log();
    EXPECT_NE(log.find(std::string("authentication of 'a.vt' with ") + g_row->charonScheme + " successful"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("received cert request for \"CN=vt-ca\""), std::string::npos) << log;
    EXPECT_NE(log.find("received end entity cert \"CN=a.vt\""), std::string::npos) << log;
    EXPECT_EQ(log.find("received issuer cert"), std::string::npos) << log;
    EXPECT_NE(log.find("sending end entity cert \"CN=b.vt\""), std::string::npos) << log;
    EXPECT_EQ(peerCertificates, 1u);
    // charon sends no Vendor ID of this system: it is never taken for one of ours (no private methods or ids).
    EXPECT_EQ(sa->peerProductFlags(), 0u);
    // With a PPK, the initiator's IKE_AUTH request names it.
    if (!g_ppks.entries.empty()) {
      EXPECT_NE(log.find("N(PPK_ID)"), std::string::npos) << log;
      EXPECT_EQ(log.find("N(NO_PPK)") != std::string::npos, !g_ppks.mandatory) << log;
    }
    if (std::string(g_row->key) == "rsa") {
      EXPECT_NE(log.find("splitting IKE message"), std::string::npos) << log;
      EXPECT_NE(log.find("reassembled fragmented IKE message"), std::string::npos) << log;
    }
  }

  void runInitiator(const Row& row) {
    useRow(row);
    if (HasFatalFailure()) return;
    ss::Scratch dir("ike2_cert_i");
    ss::NetnsPair ns("ci");
    ASSERT_TRUE(ns.ok());
    Sockets sockets;
    ASSERT_TRUE(open_sockets(ns.a(), sockets));
    current_sockets() = &sockets;
    ss::Charon b(ns.b(), dir.path() + "/b");
    startCharon(b, row);
    if (HasFatalFailure()) return;

    const IkeEndpoint local{kAddrA, 500, 17}, remote{kAddrB, 500, 17};
    Ike2Sa* sa = ike2_new_initiator_sa(&engine, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, local, remote, 3);
    sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, sa, remote, nullptr));
    added.push_back(sa);
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    sa->runEvents(request, 0);
    for (int round = 0; round < 6 && sa->state() < 0xF9; ++round) {
      Received r;
      if (!receive(sockets, r, std::chrono::seconds(5))) break;
      if ((r.bytes[19] & 0x20) == 0) continue;  // charon's own requests are not for this test
      deliver(sa, r);
      // Without a certificate no IKE_AUTH request goes out.
      if (ownCertificateGone) break;
    }
    std::string list;
    if (ownCertificateGone) {
      b.swanctl("--list-sas", &list);
    } else {
      list = establishedSas(b);
    }
    expectAuthenticated(sa, b, list);
  }

  void runResponder(const Row& row) {
    useRow(row);
    if (HasFatalFailure()) return;
    ss::Scratch dir("ike2_cert_r");
    ss::NetnsPair ns("cr");
    ASSERT_TRUE(ns.ok());
    Sockets sockets;
    ASSERT_TRUE(open_sockets(ns.a(), sockets));
    current_sockets() = &sockets;
    ss::Charon b(ns.b(), dir.path() + "/b");
    startCharon(b, row);
    if (HasFatalFailure()) return;
    std::thread initiate([&b] { b.swanctl("--initiate --child c --timeout 3", nullptr, 6); });

    Ike2Sa* sa = nullptr;
    for (int round = 0; round < 6 && (sa == nullptr || sa->state() < 0xF9); ++round) {
      Received r;
      if (!receive(sockets, r, std::chrono::seconds(5))) break;
      if ((r.bytes[19] & 0x20) != 0) continue;
      if (r.bytes[18] == IKE2_TYPE_SA_INIT && sa == nullptr) {
        const IkeEndpoint local{kAddrA, 500, 17}, remote{kAddrB, 500, 17};
        sa = ike2_new_responder_sa(&engine, 0x20, IKE2_CLASS_INIT, wire::load_be64(&r.bytes[0]), local, remote, 0);
        sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, sa, remote, nullptr));
        added.push_back(sa);
      }
      if (sa != nullptr) deliver(sa, r);
      // A refused IKE_AUTH request (unfragmented with ECDSA) is answered at once and ends the exchange.
      if (refusal && r.bytes[18] == IKE2_TYPE_AUTH) break;
    }
    const std::string list = refusal ? std::string() : establishedSas(b);
    initiate.join();
    expectAuthenticated(sa, b, list);
    // Our own Vendor ID answers only an initiator of this system.
    EXPECT_EQ(b.log().find("vendor ID"), std::string::npos) << b.log();
    if (refusal) {
      EXPECT_NE(b.log().find("received AUTHENTICATION_FAILED notify error"), std::string::npos) << b.log();
    }
  }

  // charon's certificate and key (<base>.pem, <base>.key) in place of the row's.
  std::string charonFiles;
  static inline size_t peerCertificates = 0;
  // The rule's entries for the peer's certificate, and whether they refuse charon's.
  std::vector<CM::CertSearchPattern> remotePatterns;
  bool refusal = false;
  bool ownCertificateGone = false;
  bool classic = false;
  PKCS11::TokenInfo token;
  std::vector<std::pair<uint32_t, std::string>> certMessages;
  std::string tokenDir;
  std::vector<CM::X509Cert*> own;
  IkeEngine engine;
  std::vector<Ike2Sa*> added;
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::string>> logged;
  bool ready = false;
};

}  // namespace

TEST_F(Ike2AuthCertCharonTest, InitiatorSignsOnTheToken) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    runInitiator(row);
  }
}

TEST_F(Ike2AuthCertCharonTest, ResponderSignsOnTheToken) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    runResponder(row);
  }
}

// Without the peer's hash list both roles sign with the classic method of their key and check charon's classic
// signature, whose method fixes its digest.
TEST_F(Ike2AuthCertCharonTest, ClassicMethodsWithACharonWithoutRfc7427) {
  classic = true;
  g_accepted.push_back(0x20000);
  for (const Row& row : kClassicRows) {
    SCOPED_TRACE(row.name);
    {
      SCOPED_TRACE("we initiate");
      runInitiator(row);
    }
    {
      SCOPED_TRACE("charon initiates");
      runResponder(row);
    }
  }
}

// A rule that names another certificate than charon's refuses it: AUTHENTICATION_FAILED goes back and log 110 says
// which peer was not authorised.
TEST_F(Ike2AuthCertCharonTest, ResponderRefusesACertificateTheRuleDoesNotName) {
  CM::CertSearchPattern other;
  other.subject = "CN=c.vt";
  remotePatterns = {other};
  refusal = true;
  runResponder(kRows[0]);
}

// Once our certificate is deleted on the token, the next IKE_AUTH finds none: the selection says why (message 144)
// and no IKE_AUTH request goes out.
TEST_F(Ike2AuthCertCharonTest, InitiatorFailsOnceItsCertificateLeavesTheToken) {
  useRow(kRows[0]);
  ASSERT_FALSE(HasFatalFailure());
  CM::CertDatabase& db = CM::CertDatabase::instance();
  for (const CM::X509Cert* c : own)
    if (c->info.keyAlg == g_rule.local.certLocal[0].keyAlg)
      CM::DeleteCertificate(db, token, c->info, CM::DefaultLogIdent(), "test");
  db.WaitReloadDone();
  for (const CM::X509Cert* c : db.CopyStore(CM::CertStore::Personal)) {
    EXPECT_NE(c->info.keyAlg, g_rule.local.certLocal[0].keyAlg);
    CM::X509Cert::Release(c);
  }
  ownCertificateGone = true;
  runInitiator(kRows[0]);
}

// RFC 8784 with certificates: a PPK both sides insist on (ours kept on the token) connects in both roles. The PPK
// goes into SK_pi and SK_pr, which the AUTH octets of both ECDSA signatures are made with: charon verifies ours
// and we verify charon's only when both mixed in the same PPK. An optional PPK of an identity the other side does
// not know falls back to the signature in NO_PPK_AUTH, in both roles.
TEST_F(Ike2AuthCertCharonTest, PpkWithEcdsaCertificates) {
  CM::CertDatabase& db = CM::CertDatabase::instance();
  ASSERT_TRUE(CM::CreatePresharedKey(db, token, kPpkName, kPpkKey));
  db.WaitReloadDone();
  g_ppks = Ike2AuthPpks{
      {Ike2AuthPpkEntry{IKE2_PPK_ID_FIXED_KIND, std::vector<uint8_t>(kPpkName.begin(), kPpkName.end()), kPpkName}},
      true};
  g_charon_ppk = "ppk_id = " + kPpkName + "\n  ppk_required = yes";
  g_charon_ppk_secrets = "  ppk-1 { id = " + kPpkName + "\n    secret = \"" + kPpkKey + "\" }\n";
  const auto used = [this](uint32_t id) {
    std::lock_guard<std::mutex> guard(lock);
    return std::count_if(logged.begin(), logged.end(), [id](const auto& l) { return l.first == id; });
  };
  const auto ppk_id = [](Ike2Sa* sa) {
    return sa == nullptr ? std::string() : std::string(sa->ppkId().data, sa->ppkId().data + sa->ppkId().length);
  };
  {
    SCOPED_TRACE("we initiate");
    runInitiator(kRows[0]);
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(used(IKE2_LOG_PPK_USED), 1) << lastLogs();
    EXPECT_EQ(ppk_id(added.back()), kPpkName);
  }
  {
    SCOPED_TRACE("charon initiates");
    {
      std::lock_guard<std::mutex> guard(lock);
      logged.clear();
    }
    runResponder(kRows[0]);
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(used(IKE2_LOG_PPK_USED), 1) << lastLogs();
    EXPECT_EQ(ppk_id(added.back()), kPpkName);
  }
  // An optional PPK the other side does not know: the signature without the PPK in NO_PPK_AUTH authenticates.
  {
    SCOPED_TRACE("unknown PPK identity, optional PPK, charon initiates");
    {
      std::lock_guard<std::mutex> guard(lock);
      logged.clear();
    }
    g_ppks.mandatory = false;
    g_charon_ppk = "ppk_id = ppk-other\n  ppk_required = no";
    g_charon_ppk_secrets = "  ppk-1 { id = ppk-other\n    secret = \"" + kPpkKey + "\" }\n";
    runResponder(kRows[0]);
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(used(IKE2_LOG_PPK_NOT_VALID), 1) << lastLogs();
    EXPECT_EQ(used(IKE2_LOG_PPK_USED), 0) << lastLogs();
    EXPECT_EQ(ppk_id(added.back()), "");
  }
  {
    SCOPED_TRACE("unknown PPK identity, optional PPK, we initiate");
    g_charon_ppk.clear();
    runInitiator(kRows[0]);
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(ppk_id(added.back()), "");
  }
}

// charon's certificate made by strongSwan's pki, which writes no keyUsage extension into it: nothing restricts its
// key, and we take its signature (RFC 5280 4.2.1.3).
TEST_F(Ike2AuthCertCharonTest, CertificateWithoutKeyUsageFromPki) {
  if (const std::string why = ss::missing({"pki"}); !why.empty()) GTEST_SKIP() << why;
  ss::Scratch dir("ike2_cert_pki");
  int rc = -1;
  const std::string out = pki_test::runWithErrors(
      "cd " + dir.path() +
          " && printf 'pki {\\n  load = random pem pkcs1 pkcs8 x509 pubkey openssl\\n}\\n' > strongswan.conf"
          " && export STRONGSWAN_CONF=$PWD/strongswan.conf"
          " && pki --gen --type ecdsa --size 256 --outform pem > b.key"
          " && pki --pub --in b.key --outform pem | pki --issue --cacert " +
          g_files + "/ca.pem --cakey " + g_files +
          "/ca.key --dn CN=b.vt --san b.vt --lifetime 10 --outform pem > b.pem"
          " && ! openssl x509 -in b.pem -noout -ext keyUsage | grep -q .",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  charonFiles = dir.path() + "/b";
  runInitiator(kRows[0]);
}
