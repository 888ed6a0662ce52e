// The peer's certificate received as DER and as a PKCS#7 bag (`openssl crl2pkcs7 -nocrl`), verified against a
// database whose trusted store holds the root: accepted for each kind of identity, refused with the reason for an
// untrusted root, an expired leaf (made under faketime), a revoked leaf whose CRL `python3 -m http.server` serves,
// a leaf without digitalSignature and an identity the leaf does not carry. Reports 148 and 149 are compared with
// golden files after serials and dates are replaced.
#include <pkistore/ike_peer_verify.h>

#include <pkistore/cert_chain.h>
#include <pkistore/cert_engine.h>
#include <pkistore/cert_validate.h>
#include <pkistore/crl_check.h>
#include <pkistore/token_sign.h>
#include <pkistore/crl_download.h>

#include "pki_fixture.h"

#include <logsink/message.h>
#include <vt_test/depth.h>
#include <vt_test/shell_child.h>
#include <vt_test/wait.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <regex>

namespace {

using namespace CM;

// Verifies peer certificates end to end: payloads are parsed into received_, matched against an
// identity, chained to a root held by an in-memory token and, where the mode asks for it, checked
// against a CRL fetched over HTTP. The suite starts the CRL server first because the leaves carry
// its port in their URL, then has openssl make the certificates once for all tests. A test calls
// receive() to fill the list, clears the messages that parsing may have raised, and runs the
// verification. The verdict is read from the returned certificate and the reasons from the
// recorded reports. Later tests hand over long or altered sets of certificates and bound the
// number of signatures checked.
class FixedSource : public TokenObjectSource {
public:
  class Session : public TokenObjectSession {
  public:
    // The session works on a copy, so reloading the source for another set of certificates does
    // not disturb a session already open.
    explicit Session(std::vector<TokenCertObject> certs) : certs_(std::move(certs)) {}
    void EnumCertificates(std::vector<TokenCertObject>& out) override { out = certs_; }
    bool ContainPubKeyObject(const std::string&) override { return false; }
    bool GetRawPubKeyObjectData(pki_alg_t, const std::string&, std::string&) override { return false; }
    void EnumPresharedKeys(std::vector<std::string>&) override {}
    void EnumCRLs(std::vector<TokenCrlRecord>&) override {}

  private:
    std::vector<TokenCertObject> certs_;
  };
  void EnumTokens(std::vector<PKCS11::TokenInfo>& out) override {
    PKCS11::TokenInfo t;
    t.id = 1;
    t.label = "anchors";
    out.push_back(t);
  }
  std::unique_ptr<TokenObjectSession> Open(const PKCS11::TokenInfo&) override {
    return std::make_unique<Session>(certs);
  }
  std::vector<TokenCertObject> certs;
};

struct Releaser {
  // A refused peer gives a null pointer, for which unique_ptr skips this call, so accepted and
  // refused results are held alike.
  void operator()(const X509Cert* c) const { X509Cert::Release(c); }
};
using CertPtr = std::unique_ptr<X509Cert, Releaser>;

class IkePeerVerifyTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pkipeer_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The server takes a port of its own and says which before the certificates naming it are made: a port chosen
    // here and bound later could be taken in between by a busy machine's other tests, and the server, slow to start
    // under load, is up by the time it is asked.
    server_ = std::make_unique<vt_test::ShellChild>(
        "cd " + dir_ +
        " && exec python3 -c 'import http.server,os; s=http.server.ThreadingHTTPServer((\"127.0.0.1\",0),"
        "http.server.SimpleHTTPRequestHandler); f=open(\"port.new\",\"w\"); f.write(str(s.server_address[1]));"
        " f.close(); os.rename(\"port.new\",\"port\"); s.serve_forever()' >/dev/null 2>&1");
    int port = 0;
    // Polls every 20 ms for up to 60 seconds. Text that does not start with a number converts to
    // 0, so 0 means not ready yet, and also not started once the wait is over.
    vt_test::waitUntil(
        [&] {
          port = std::atoi(pki_test::readFile(dir_ + "/port").c_str());
          return port != 0;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    ASSERT_NE(port, 0) << "the CRL server did not start";
    const std::string ec = " -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256";
    // Shared by the leaf sections, which differ only in key usage. The three alternative names
    // answer to ip4(), fqdn("peer.example") and email() below, and the CRL address contains the
    // port, so this text cannot be built before the server has reported it.
    const std::string leafExt =
        "basicConstraints=CA:false\\nsubjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n"
        "subjectAltName=IP:192.168.0.1,DNS:peer.example,email:peer@example.org\\n"
        "crlDistributionPoints=URI:http://127.0.0.1:" +
        std::to_string(port) + "/inter.crl\\n";
    int rc = -1;
    // Makes two parallel hierarchies: root signs inter, and froot signs finter, whose subject is
    // also CN=inter, so names alone do not tell the foreign chain from the good one. Leaf nods has
    // a keyUsage without digitalSignature and noku has none at all. Leaf expired is made under an
    // old clock for ten days. The revocation has to be entered in index.txt before the CRL is
    // generated, since the CRL is written from that index. Each bag holds leaf and intermediate;
    // the foreign one brings its own root too.
    const std::string log = pki_test::runWithErrors(
        "cd " + dir_ +
            " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n"
            "[ca]\\nbasicConstraints=critical,CA:true\\nkeyUsage=critical,keyCertSign,cRLSign\\n"
            "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n"
            "[leaf]\\nkeyUsage=critical,digitalSignature\\n" +
            leafExt + "[nods]\\nkeyUsage=critical,keyEncipherment\\n" + leafExt + "[noku]\\n" + leafExt +
            "[D]\\ndatabase=index.txt\\ncrlnumber=crlnumber\\ndefault_md=sha256\\ndefault_crl_days=7\\n' > x.cnf"
            " && touch index.txt && echo 01 > crlnumber"
            " && for r in root froot; do openssl req -x509" +
            ec +
            " -keyout $r.key -out $r.pem -subj /CN=$r -days 30 -config x.cnf -extensions ca || exit 1; done"
            " && openssl req -x509" +
            ec +
            " -keyout inter.key -out inter.pem -subj /CN=inter -days 20 -CA root.pem -CAkey root.key"
            " -config x.cnf -extensions ca"
            " && openssl req -x509" +
            ec +
            " -keyout finter.key -out finter.pem -subj /CN=inter -days 20 -CA froot.pem -CAkey froot.key"
            " -config x.cnf -extensions ca"
            " && leaf() { openssl req -x509" +
            ec +
            " -keyout $1.key -out $1.pem -subj \"/O=Test/CN=$1\" -days 10 -CA $2.pem -CAkey $2.key"
            " -config x.cnf -extensions $3 || exit 1; }"
            " && leaf good inter leaf && leaf revoked inter leaf && leaf nods inter nods && leaf noku inter noku"
            " && leaf foreign finter leaf"
            " && faketime '2020-01-01 00:00:00' openssl req -x509" +
            ec +
            " -keyout expired.key -out expired.pem -subj /O=Test/CN=expired -days 10 -CA inter.pem"
            " -CAkey inter.key -config x.cnf -extensions leaf"
            " && openssl ca -config x.cnf -name D -cert inter.pem -keyfile inter.key -revoke revoked.pem"
            " && openssl ca -config x.cnf -name D -cert inter.pem -keyfile inter.key -gencrl -out inter.crl.pem"
            " && openssl crl -in inter.crl.pem -outform DER -out inter.crl"
            " && for f in root froot inter finter good revoked nods noku foreign expired; do"
            " openssl x509 -in $f.pem -outform DER -out $f.der || exit 1; done"
            " && for f in good revoked nods noku expired; do openssl crl2pkcs7 -nocrl -certfile $f.pem -certfile "
            "inter.pem"
            " -outform DER -out $f.p7 || exit 1; done"
            " && openssl crl2pkcs7 -nocrl -certfile foreign.pem -certfile finter.pem -certfile froot.pem -outform DER"
            " -out foreign.p7",
        &rc);
    ASSERT_EQ(rc, 0) << log;
    url_ = "http://127.0.0.1:" + std::to_string(port) + "/inter.crl";
    std::string body, type;
    // Fetches the CRL once up front, so a server or address that does not work shows here and not
    // as a puzzling result in the revocation test.
    ASSERT_TRUE(DownloadCrl(url_.c_str(), body, type, 30)) << url_;
  }
  static void TearDownTestSuite() {
    // The server is stopped before the directory it serves from is deleted.
    server_.reset();
    pki_test::run("rm -rf " + dir_);
  }

  void SetUp() override {
    db_.SetTokenSource(&source_);
    db_.SetChangeNotifier(nullptr);
    auto hook = [this](TLogMessage& m) {
      std::string text;
      m.getText(text);
      messages_.push_back({m.id, text});
    };
    // The test's database and the process-wide one share a hook, so reports from functions that
    // are given no database land in messages_ as well.
    db_.SetMessageHook(hook);
    CertDatabase::instance().SetMessageHook(hook);
    load({{"root", true}});
    InstallCrlDownloads(db_);
    // The cache outlives a single test. Clearing it before and after keeps one test's results from
    // answering for another.
    CacheClear();
  }
  void TearDown() override {
    CacheClear();
    CrlSourcesInstance() = CrlSources{};
    // The hook captures this fixture while the instance outlives it, so it has to be taken off
    // here.
    CertDatabase::instance().SetMessageHook(nullptr);
    db_.StopDatabase();
    for (X509Cert* c : received_) X509Cert::Release(c);
  }

  // Rebuilds the token from pairs of name and trust: a trusted entry gets category 2 and the flag,
  // another one category 1. Messages are cleared last, so the reload leaves no reports behind.
  void load(const std::vector<std::pair<std::string, bool>>& certs) {
    source_.certs.clear();
    for (const auto& [name, trusted] : certs) {
      TokenCertObject o;
      o.id = name;
      o.value = pki_test::readFile(dir_ + "/" + name + ".der");
      o.category = trusted ? 2 : 1;
      o.trusted = trusted;
      source_.certs.push_back(o);
    }
    db_.ReloadAll();
    messages_.clear();
  }

  // The peer's certificate and its issuers as DER payloads, or one bag.
  void receive(const std::string& leaf, bool asBag) {
    for (X509Cert* c : received_) X509Cert::Release(c);
    received_.clear();
    if (asBag) {
      const std::string bag = pki_test::readFile(dir_ + "/" + leaf + ".p7");
      ASSERT_TRUE(VCertsListAddRawPKCS7(received_, bag.data(), bag.size(), DefaultLogIdent()));
    } else {
      std::vector<std::string> names{leaf, "inter"};
      if (leaf == "foreign") names = {leaf, "finter", "froot"};
      for (const std::string& name : names) {
        const std::string der = pki_test::readFile(dir_ + "/" + name + ".der");
        ASSERT_TRUE(VCertsListAddRawX509(received_, der.data(), der.size(), DefaultLogIdent()));
      }
    }
  }

  // Finds the first report with the id, which is why the tests clear messages_ after receiving and
  // before verifying.
  std::string message(uint16_t id) const {
    for (const auto& m : messages_) {
      if (m.first == id) return m.second;
    }
    return "";
  }

  // Certificates are made anew on each run, so their dates and serial numbers never match a stored
  // file. A date and time becomes <date>, and a run of at least sixteen upper-case hex digits
  // between slashes becomes <serial>; everything else must match exactly.
  static std::string normalised(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)"), "<date>");
    return std::regex_replace(text, std::regex(R"( / [0-9A-F]{16,} /)"), " / <serial> /");
  }

  static void compareGolden(const std::string& name, const std::string& text) {
    const std::string path = std::string(VT_SOURCE_DIR) + "/daemon/pkistore/tests/golden/" + name;
    // With the variable set the golden file is written first and then compared with itself, so the
    // check passes. The temporary stream closes at the end of its statement, before the file is
    // read back.
    if (getenv("VT_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(path, std::ios::binary) << text;
    }
    EXPECT_EQ(text, pki_test::readFile(path)) << name;
  }

  static std::string dir_;
  static std::unique_ptr<vt_test::ShellChild> server_;
  static std::string url_;
  FixedSource source_;
  CertDatabase db_;
  std::vector<X509Cert*> received_;
  std::vector<std::pair<uint16_t, std::string>> messages_;
};
std::string IkePeerVerifyTest::dir_;
std::unique_ptr<vt_test::ShellChild> IkePeerVerifyTest::server_;
std::string IkePeerVerifyTest::url_;

// The first field is the kind: 0 for an IPv4 address as four raw bytes, 1 for a DNS name, 2 for an
// e-mail address and 3 for a distinguished name, whose text sits in the last field. The address
// needs its length spelled out because it contains a zero byte.
PeerIdentity ip4() { return {0, false, std::string("\xC0\xA8\x00\x01", 4), ""}; }
PeerIdentity fqdn(const std::string& name) { return {1, false, name, ""}; }
PeerIdentity email() { return {2, false, "peer@example.org", ""}; }
PeerIdentity dn(const std::string& cn) { return {3, false, "x", "O=Test,CN=" + cn}; }

TEST_F(IkePeerVerifyTest, AcceptedForEachIdentity) {
  PeerAuthSection section{"rule1", 0, {}, {}, false};
  struct Case {
    const char* what;
    PeerIdentity id;
    uint32_t mode;
    const char* golden;
  };
  const Case cases[] = {
      {"ip", ip4(), CRL_DISABLE, "peer_148_ip.txt"},
      {"fqdn", fqdn("peer.example"), CRL_ENABLE, "peer_148_fqdn.txt"},
      {"email", email(), CRL_DISABLE, nullptr},
      {"dn", dn("good"), CRL_ENABLE_SOFT, nullptr},
  };
  // The same expectations run for both payload forms, since the way the certificates arrive must
  // not change the verdict.
  for (bool asBag : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (asBag ? " bag" : " der"));
      receive("good", asBag);
      messages_.clear();
      CertPtr accepted(IkeVerifyPeerCertificate(section, c.id, received_, c.mode, "", DefaultLogIdent(), db_));
      ASSERT_NE(accepted, nullptr) << message(149);
      EXPECT_EQ(accepted->info.subject, "O=Test,CN=good");
      // The accepted certificate is the one received from the peer, not a copy out of the trusted
      // store.
      EXPECT_EQ(accepted->info.state, CertKindIncome);
      const std::string report = message(148);
      EXPECT_NE(report.find("CN=good"), std::string::npos);
      // Only the DER round is compared with the golden file.
      if (c.golden != nullptr && !asBag) compareGolden(c.golden, normalised(report));
    }
  }
}

TEST_F(IkePeerVerifyTest, RefusedWithReasons) {
  PeerAuthSection section{"rule1", 0, {}, {}, false};
  struct Case {
    const char* leaf;
    PeerIdentity id;
    uint32_t mode;
    const char* reason;
    const char* golden;
  };
  // Each leaf has one thing wrong with it. The revoked one is the only case that needs a CRL mode.
  // The last is a good leaf presented with a name it does not carry, so it never becomes a
  // candidate, and the report counts 0 certificates and gives no fault of a certificate.
  const Case cases[] = {
      {"foreign", fqdn("peer.example"), CRL_DISABLE, "Certificates chain is not trusted", "peer_149_untrusted.txt"},
      {"expired", fqdn("peer.example"), CRL_DISABLE, "Not valid after: ", "peer_149_expired.txt"},
      {"revoked", fqdn("peer.example"), CRL_ENABLE, "Revoked certificate(s) present in chain", nullptr},
      {"nods", fqdn("peer.example"), CRL_DISABLE, "Does not contain required key usage: Digital Signature", nullptr},
      {"good", fqdn("other.example"), CRL_DISABLE, "Found certificates: 0", "peer_149_none.txt"},
  };
  for (bool asBag : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.leaf) + (asBag ? " bag" : " der"));
      receive(c.leaf, asBag);
      messages_.clear();
      CertPtr accepted(IkeVerifyPeerCertificate(section, c.id, received_, c.mode, "", DefaultLogIdent(), db_));
      EXPECT_EQ(accepted, nullptr);
      const std::string report = message(149);
      EXPECT_NE(report.find(c.reason), std::string::npos) << report;
      // Report 148 belongs to acceptance, so it must be absent whenever 149 gives a refusal.
      EXPECT_TRUE(message(148).empty());
      if (c.golden != nullptr && !asBag) compareGolden(c.golden, normalised(report));
    }
  }
  // The identity the peer claims before it proves anything: its backslash and line feed never make a line of the
  // report that reads like the report's own.
  receive("good", false);
  messages_.clear();
  CertPtr forged(IkeVerifyPeerCertificate(section, fqdn("a \\\n\t  LSP rule:\t 'x'"), received_, CRL_DISABLE, "",
                                          DefaultLogIdent(), db_));
  EXPECT_EQ(forged, nullptr);
  const std::string report = message(149);
  // The backslash itself is escaped too, as \x5C. Otherwise a peer sending the two characters
  // backslash and n would look the same in the report as one sending a real line feed.
  EXPECT_NE(report.find("(FQDN) a \\x5C\\n\\x09  LSP rule:\\x09 'x'"), std::string::npos) << report;
  EXPECT_EQ(report.find("a \\\n"), std::string::npos) << report;
  // Mode 0 takes the revoked certificate.
  receive("revoked", false);
  CertPtr accepted(
      IkeVerifyPeerCertificate(section, fqdn("peer.example"), received_, CRL_DISABLE, "", DefaultLogIdent(), db_));
  EXPECT_NE(accepted, nullptr);
}

// Only a keyUsage extension restricts what the key may do: a certificate without one signs (RFC 5280).
TEST_F(IkePeerVerifyTest, DigitalSignatureNeededOnlyWhenKeyUsageIsPresent) {
  PeerAuthSection section{"rule1", 0, {}, {}, false};
  const struct {
    const char* leaf;
    bool accepted;
  } cases[] = {{"good", true}, {"noku", true}, {"nods", false}};
  for (bool asBag : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.leaf) + (asBag ? " bag" : " der"));
      receive(c.leaf, asBag);
      messages_.clear();
      CertPtr accepted(
          IkeVerifyPeerCertificate(section, fqdn("peer.example"), received_, CRL_DISABLE, "", DefaultLogIdent(), db_));
      EXPECT_EQ(accepted != nullptr, c.accepted) << message(149);
      // Report 165 has to appear exactly when the leaf is refused. It is checked for noku as well,
      // so a missing extension must not even be reported as a problem.
      EXPECT_EQ(message(165).empty(), c.accepted) << message(165);
    }
  }
}

TEST_F(IkePeerVerifyTest, NoMapIdRemoteSkipsTheTrustedStore) {
  // The leaf itself is put in the trusted store here, so it can be found by identity although the
  // peer sends nothing.
  load({{"root", true}, {"inter", true}, {"good", true}});
  PeerAuthSection section{"rule1", 0, {}, {}, false};
  CertPtr found(IkeVerifyPeerCertificate(section, fqdn("peer.example"), {}, CRL_DISABLE, "", DefaultLogIdent(), db_));
  ASSERT_NE(found, nullptr) << message(149);
  // The state tells where the certificate came from: the store this time, as the list of received
  // ones was empty.
  EXPECT_EQ(found->info.state, CertKindTrusted);

  section.noMapIdRemote = true;
  messages_.clear();
  CertPtr none(IkeVerifyPeerCertificate(section, fqdn("peer.example"), {}, CRL_DISABLE, "", DefaultLogIdent(), db_));
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(message(149).find("ignored, 'no_map_id_remote' is set in LSP rule"), std::string::npos);

  // Received, the certificate is taken whatever identity the peer claims.
  receive("good", true);
  // The same leaf and the same foreign name are refused in RefusedWithReasons, where the option is
  // off. With it on, the name is not compared.
  CertPtr taken(
      IkeVerifyPeerCertificate(section, fqdn("other.example"), received_, CRL_DISABLE, "", DefaultLogIdent(), db_));
  EXPECT_NE(taken, nullptr);
}

TEST_F(IkePeerVerifyTest, CertRemoteEntriesAndKeyUsageSetting) {
  CertSearchPattern nobody;
  nobody.subject = "CN=nobody";
  CertSearchPattern good;
  good.subject = "CN=good";
  // The first pattern matches nothing and the second matches the leaf, so the entries are
  // alternatives. The report counts them from 1 and therefore names [2].
  PeerAuthSection section{"rule2", 0, {nobody, good}, {}, false};
  receive("good", false);
  CertPtr accepted(
      IkeVerifyPeerCertificate(section, fqdn("peer.example"), received_, CRL_DISABLE, "", DefaultLogIdent(), db_));
  ASSERT_NE(accepted, nullptr);
  EXPECT_NE(message(148).find("'rule2'->cert_remote[2]"), std::string::npos) << message(148);

  PeerAuthSection open{"rule3", 0, {}, {}, false};
  receive("nods", false);
  // The setting is process-wide and is put back straight after the call, before the results are
  // looked at. With it on, the leaf without digitalSignature is taken, and report 166 records it.
  ZOZIDUV::server.IKE.CERT_IGNORE_KEY_USAGE_BITS.set(true);
  messages_.clear();
  CertPtr ignored(
      IkeVerifyPeerCertificate(open, fqdn("peer.example"), received_, CRL_DISABLE, "", DefaultLogIdent(), db_));
  ZOZIDUV::server.IKE.CERT_IGNORE_KEY_USAGE_BITS.set(false);
  EXPECT_NE(ignored, nullptr);
  EXPECT_FALSE(message(166).empty());
}

TEST_F(IkePeerVerifyTest, MalformedPayloads) {
  // The bytes open a DER sequence that claims three bytes of content, but only two follow, so both
  // parsers have to stop at the missing end. A null pointer with length 0 is refused as well. None
  // of the calls may add to the list, which is why nothing is released here.
  const std::string junk = "\x30\x03\x02\x01";
  std::vector<X509Cert*> list;
  EXPECT_FALSE(VCertsListAddRawX509(list, junk.data(), junk.size(), DefaultLogIdent()));
  EXPECT_FALSE(VCertsListAddRawPKCS7(list, junk.data(), junk.size(), DefaultLogIdent()));
  EXPECT_FALSE(VCertsListAddRawX509(list, nullptr, 0, DefaultLogIdent()));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(message(177).empty());
  EXPECT_FALSE(message(179).empty());
}

// Verifies in software (the default path's OpenSSL check comes first) and counts the signatures found valid.
class CountingVerify : public TokenCryptoSource {
public:
  // Being asked for tokens is the signal that is counted: the verifying code turns to this source
  // only after the OpenSSL check has passed. One default token is returned so that the list is not
  // empty, but no session can be opened on it.
  void EnumTokens(std::vector<PKCS11::TokenInfo>& out, pki_alg_t) override {
    ++valid;
    out.emplace_back();
  }
  bool SupportsAlgorithm(const PKCS11::TokenInfo&, pki_alg_t) override { return true; }
  bool SupportsOneStep(const PKCS11::TokenInfo&, pki_alg_t) override { return false; }
  std::unique_ptr<TokenCryptoSession> OpenCrypto(const PKCS11::TokenInfo&) override { return nullptr; }
  size_t valid = 0;
};

// 60 CA certificates for one name, each signed by the next one's key, the last naming the root as issuer but signed
// by a key of its own: every one is a candidate whose chain, unbounded, verifies all links above it before the
// last fails. A chain of two intermediates under the root still goes through.
TEST_F(IkePeerVerifyTest, LinkedCertificateFloodCostsFewChecks) {
  constexpr int kLinks = 60;
  const std::string req = "openssl req -x509 -nodes -days 5 -config link.cnf -extensions link";
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256";
  int rc = -1;
  // Builds the links in two passes. First come self-signed s1 to s60, which supply names and keys,
  // with s60 named root. Then a0 to a59 are issued, each a$i signed with the key of s$(i+1), so
  // a59 names root as issuer but is signed by k60, not by the real root's key. Key identifiers are
  // left out, so only names connect the links and the mismatch shows only when a signature is
  // checked. The genuine chain l0, l1, l2 under the real root is made last.
  const std::string log = pki_test::runWithErrors(
      "cd " + dir_ +
          " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n[link]\\nbasicConstraints=critical,CA:true\\n"
          "keyUsage=critical,digitalSignature,keyCertSign\\nsubjectKeyIdentifier=none\\n"
          "authorityKeyIdentifier=none\\nsubjectAltName=DNS:chain.example\\n' > link.cnf"
          " && " +
          req + key + " -keyout k" + std::to_string(kLinks) + ".key -out s" + std::to_string(kLinks) +
          ".pem -subj /CN=root"
          " && for i in $(seq 1 " +
          std::to_string(kLinks - 1) + "); do " + req + key +
          " -keyout k$i.key -out s$i.pem -subj /CN=x$i || exit 1; done"
          " && for i in $(seq 0 " +
          std::to_string(kLinks - 1) + "); do j=$((i+1)); [ -f k$i.key ] || " + req + key +
          " -keyout k$i.key -out /dev/null -subj /CN=x$i;"
          " " +
          req +
          " -key k$i.key -subj /CN=x$i -CA s$j.pem -CAkey k$j.key -outform DER -out a$i.der || exit 1; done"
          " && " +
          req + key + " -keyout l2.key -out l2.pem -subj /CN=l2 -CA root.pem -CAkey root.key && " + req + key +
          " -keyout l1.key -out l1.pem -subj /CN=l1 -CA l2.pem -CAkey l2.key && " + req + key +
          " -keyout l0.key -out l0.pem -subj /CN=l0 -CA l1.pem -CAkey l1.key"
          " && for f in l0 l1 l2; do openssl x509 -in $f.pem -outform DER -out $f.der || exit 1; done",
      &rc);
  ASSERT_EQ(rc, 0) << log;
  CountingVerify counter;
  SetCertVerifySource(&counter);
  // Takes the counter out of use even when a fatal assertion leaves the test early. It is declared
  // after the counter and so destroyed before it, which means the verifying code never holds a
  // pointer to a dead object.
  struct Restore {
    ~Restore() { SetCertVerifySource(nullptr); }
  } restore;
  PeerAuthSection section{"rule1", 0, {}, {}, false};

  std::vector<X509Cert*> links;
  for (int i = 0; i < kLinks; ++i) {
    const std::string der = pki_test::readFile(dir_ + "/a" + std::to_string(i) + ".der");
    // The result is ignored on purpose: once 16 certificates are held, the rest are left out. The
    // links vector keeps all 60 for the direct chain test below.
    VCertsListAddRawX509(received_, der.data(), der.size(), DefaultLogIdent());
    links.push_back(new X509Cert(CertEngine_CertFromDer(der.data(), static_cast<uint32_t>(der.size())), nullptr));
  }
  EXPECT_LE(received_.size(), 16u);
  EXPECT_TRUE(std::any_of(messages_.begin(), messages_.end(), [](const auto& m) {
    return m.first == 176 && m.second.find("left out, more than 16 certificates received") != std::string::npos;
  }));
  CertPtr flood(
      IkeVerifyPeerCertificate(section, fqdn("chain.example"), received_, CRL_DISABLE, "", DefaultLogIdent(), db_));
  EXPECT_EQ(flood, nullptr);
  // Without a bound, candidates starting low in the line would each pay for the many valid links
  // above them, so the total would grow far beyond the number of certificates.
  EXPECT_LE(counter.valid, 16u);
  EXPECT_TRUE(std::regex_search(message(149), std::regex("Found certificates: ([1-9]|1[0-6]) ")));

  // The links handed over whole still make no chain longer than the bound.
  std::vector<X509Cert*> chain{links.front()};
  chain.front()->AddRef();
  EXPECT_EQ(BuildCertChain(db_, chain, links, ChainTrustedFirst), ChainIssuerMissing);
  EXPECT_EQ(chain.size(), kMaxChainLength);
  ReleaseCerts(chain);
  ReleaseCerts(links);

  for (X509Cert* c : received_) X509Cert::Release(c);
  received_.clear();
  for (const char* name : {"l0", "l1", "l2"}) {
    const std::string der = pki_test::readFile(dir_ + "/" + name + ".der");
    ASSERT_TRUE(VCertsListAddRawX509(received_, der.data(), der.size(), DefaultLogIdent()));
  }
  // Counting starts again for the genuine chain, which needs three checks: l0 by l1, l1 by l2 and
  // l2 by the root. The bound must not get in the way of such a chain.
  counter.valid = 0;
  CertPtr accepted(
      IkeVerifyPeerCertificate(section, fqdn("chain.example"), received_, CRL_DISABLE, "", DefaultLogIdent(), db_));
  ASSERT_NE(accepted, nullptr) << message(149);
  EXPECT_EQ(accepted->info.subject, "CN=l0");
  EXPECT_EQ(counter.valid, 3u);
}

// Eight CA certificates x1..x8 in one line, each signed by the key of the one above it, the top one naming the
// root as issuer but signed by a key of its own, and eight end certificates signed by x1: sixteen certificates, the
// most a peer may send, all carrying the claimed identity, before its AUTH is checked. Every one is a candidate whose
// chain reaches the trusted root. Links checked from the peer's end up made each candidate pay for every valid link
// below the forged top one (92 signatures with keys, of any size, that the peer chose); checked from the trusted end
// down, each chain fails at its first check.
TEST_F(IkePeerVerifyTest, FanUnderForgedSpineCostsFewChecks) {
  constexpr int kSpine = 8;
  constexpr int kLeaves = 8;
  const std::string spineKey = "spine.key";
  const std::string req = "openssl req -x509 -nodes -days 5 -config link.cnf -extensions link";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256";
  int rc = -1;
  // All x certificates share one RSA key, so every link between them verifies. Only the top one,
  // fx8, is signed by fanfake, which has the root's name but another key. They are made from 7
  // down to 1 because each needs the file of the one above it. The key is made only if the file is
  // not there yet.
  const std::string log = pki_test::runWithErrors(
      "cd " + dir_ +
          " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n[link]\\nbasicConstraints=critical,CA:true\\n"
          "keyUsage=critical,digitalSignature,keyCertSign\\nsubjectKeyIdentifier=none\\n"
          "authorityKeyIdentifier=none\\nsubjectAltName=DNS:fan.example\\n' > link.cnf"
          " && { [ -f " +
          spineKey + " ] || openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + spineKey +
          "; }"
          // The forged root: the trusted root's name, another key.
          " && " +
          req + ec +
          " -keyout fanfake.key -out fanfake.pem -subj /CN=root"
          " && " +
          req + " -key " + spineKey + " -subj /CN=x" + std::to_string(kSpine) +
          " -CA fanfake.pem -CAkey fanfake.key -out fx" + std::to_string(kSpine) +
          ".pem"
          " && for i in $(seq " +
          std::to_string(kSpine - 1) + " -1 1); do " + req + " -key " + spineKey +
          " -subj /CN=x$i -CA fx$((i+1)).pem -CAkey " + spineKey +
          " -out fx$i.pem || exit 1; done"
          " && for i in $(seq 1 " +
          std::to_string(kLeaves) + "); do " + req + ec + " -keyout fb$i.key -subj /CN=b$i -CA fx1.pem -CAkey " +
          spineKey +
          " -out fb$i.pem || exit 1; done"
          " && for f in fx*.pem fb*.pem; do openssl x509 -in $f -outform DER -out ${f%.pem}.der || exit 1; done",
      &rc);
  ASSERT_EQ(rc, 0) << log;
  CountingVerify counter;
  SetCertVerifySource(&counter);
  struct Restore {
    ~Restore() { SetCertVerifySource(nullptr); }
  } restore;
  PeerAuthSection section{"rule1", 0, {}, {}, false};
  std::vector<std::string> names;
  for (int i = 1; i <= kLeaves; ++i) names.push_back("fb" + std::to_string(i));
  for (int i = 1; i <= kSpine; ++i) names.push_back("fx" + std::to_string(i));
  for (const std::string& name : names) {
    const std::string der = pki_test::readFile(dir_ + "/" + name + ".der");
    ASSERT_TRUE(VCertsListAddRawX509(received_, der.data(), der.size(), DefaultLogIdent())) << name;
  }
  // Eight leaves and eight spine certificates come to exactly the limit of 16, so none is left
  // out.
  ASSERT_EQ(received_.size(), 16u);
  CertPtr flood(
      IkeVerifyPeerCertificate(section, fqdn("fan.example"), received_, CRL_DISABLE, "", DefaultLogIdent(), db_));
  EXPECT_EQ(flood, nullptr);
  // Proves that all 16 became candidates. Without this, the zero below could also mean that
  // nothing was looked at.
  EXPECT_TRUE(std::regex_search(message(149), std::regex("Found certificates: 16 "))) << message(149);
  // The first check of each chain is fx8 against the real root's key, and it fails. The links
  // below it, which would verify, are never reached, so no signature is counted as valid.
  EXPECT_EQ(counter.valid, 0u) << "signatures checked with keys the peer chose";
}

}  // namespace

namespace {

// Payloads with one to three bytes changed: whatever parses, a changed certificate is never accepted.
TEST_F(IkePeerVerifyTest, MutatedPayloadsAreNeverAccepted) {
  PeerAuthSection section{"rule1", 0, {}, {}, false};
  const std::string der = pki_test::readFile(dir_ + "/good.der");
  const std::string bag = pki_test::readFile(dir_ + "/good.p7");
  const std::string inter = pki_test::readFile(dir_ + "/inter.der");
  // The fixed seed makes each run of the same length produce the same changes, so the index
  // printed with a failure leads back to its payload.
  std::mt19937 rng(38);
  const int n = vt_test::cases(2000);
  for (int i = 0; i < n; ++i) {
    const bool asBag = (i & 1) != 0;
    std::string payload = asBag ? bag : der;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) {
      // The mask lies between 1 and 255, never 0, so each step really alters its byte. Two steps
      // can still cancel out when they hit the same offset with the same mask.
      payload[rng() % payload.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    std::vector<X509Cert*> list;
    if (asBag) {
      VCertsListAddRawPKCS7(list, payload.data(), payload.size(), DefaultLogIdent());
    } else {
      // The untouched intermediate goes along with the changed leaf, so a refusal cannot be put
      // down to a missing issuer. A bag carries its own. Parsing may fail in either form, and then
      // verification simply runs on a shorter list.
      VCertsListAddRawX509(list, payload.data(), payload.size(), DefaultLogIdent());
      VCertsListAddRawX509(list, inter.data(), inter.size(), DefaultLogIdent());
    }
    CertPtr accepted(
        IkeVerifyPeerCertificate(section, fqdn("peer.example"), list, CRL_DISABLE, "", DefaultLogIdent(), db_));
    if (accepted != nullptr) {
      // An acceptance is allowed only if the certificate is byte for byte the original. That can
      // happen when the change hit a part of the bag outside the leaf, or when the changes
      // cancelled out.
      EXPECT_EQ(accepted->der, der) << i;
    }
    for (X509Cert* c : list) X509Cert::Release(c);
    // Cleared each round so that the reports of thousands of payloads do not pile up in memory.
    messages_.clear();
  }
}

}  // namespace
