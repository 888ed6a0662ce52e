// Chain validation over chains made by the openssl command and strongSwan's pki, with `openssl verify
// -x509_strict` as the oracle wherever the rules agree.
#include <pkistore/cert_validate.h>

#include "pki_fixture.h"

#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <pkistore/crl_download.h>
#include <pkistore/ike_peer_verify.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>

namespace {

using namespace CM;

// Runs certificate chains through the chain validator, the database's certificate check and the
// IKE peer check, and compares verdicts and refusal texts. The suite setup leaves PEM files in
// dir_; cert() and chainOf() parse them into counted X509Cert objects, while storeObject() turns
// them into token objects that an ObjectSource serves to a CertDatabase local to the test. With
// such a database the token source is set first, ReloadAll then fills the stores, and StopDatabase
// comes last. Options and the shared database's message hook are process-wide, so they have to be
// put back after a test.
struct Releaser {
  void operator()(const X509Cert* c) const { X509Cert::Release(c); }
};
using CertPtr = std::unique_ptr<X509Cert, Releaser>;

class CertValidateTest : public ::testing::Test {
protected:
  // The files are made once for all the suite's test processes and only read.
  static void SetUpTestSuite() {
    const std::string ec = " -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256";
    // issue NAME SECTION ISSUER [SUBJECT]
    const std::string issue = "issue() { openssl req -x509" + ec +
                              " -keyout $1.key -out $1.pem -subj ${4:-/CN=$1} -days 10 -CA $3.pem -CAkey $3.key"
                              " -config x.cnf -extensions $2 || exit 1; }";
    // The doubled backslash leaves a backslash and an n in the string, which the shell's printf
    // turns into a line break. The text ends with such a break, so a section can append a line of
    // its own, as nc and ncupn do with nameConstraints.
    const std::string ca =
        "basicConstraints=critical,CA:true\\nkeyUsage=critical,keyCertSign,cRLSign\\n"
        "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n";
    const std::string ee =
        "basicConstraints=CA:false\\nkeyUsage=critical,digitalSignature\\n"
        "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n";
    std::string log;
    // The steps are joined by &&, and issue() and the loops leave with status 1, so the script
    // ends at the first tool that fails. An issuer has to come before what it signs, because its
    // certificate and key are read then. interx is made under a clock set to 2020-01-01 with 10
    // days of life, so it has expired, while leafx below it is current. Flipping one bit of the
    // last DER byte changes the signature but no length field, so leafbad and directbad still
    // parse.
    dir_ = pki_test::sharedFiles(
        "cert_validate",
        issue +
            " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n"
            "[ca]\\nbasicConstraints=critical,CA:true\\nkeyUsage=critical,keyCertSign,cRLSign\\n"
            "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n"
            "[ca0]\\nbasicConstraints=critical,CA:true,pathlen:0\\nkeyUsage=critical,keyCertSign,cRLSign\\n"
            "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n"
            "[notca]\\nbasicConstraints=critical,CA:false\\nkeyUsage=critical,digitalSignature\\n"
            "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n"
            "[nosign]\\nbasicConstraints=critical,CA:true\\nkeyUsage=critical,cRLSign\\n"
            "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n"
            "[ee]\\nbasicConstraints=CA:false\\nkeyUsage=critical,digitalSignature\\n"
            "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n"
            // Name constraints: host names under allowed.example but not under bad.allowed.example, subjects
            // under O=Allowed; and a form no one compares, a UPN.
            "[nc]\\n" +
            ca +
            "nameConstraints=critical,permitted;DNS:.allowed.example,permitted;dirName:allowed,"
            "excluded;DNS:bad.allowed.example\\n[allowed]\\nO=Allowed\\n"
            "[ncupn]\\n" +
            ca + "nameConstraints=critical,permitted;otherName:1.3.6.1.4.1.311.20.2.3;UTF8:example.org\\n" +
            "[eein]\\n" + ee + "subjectAltName=DNS:gw.allowed.example\\n[eeout]\\n" + ee +
            "subjectAltName=DNS:evil.other.example\\n[eebad]\\n" + ee +
            "subjectAltName=DNS:gw.bad.allowed.example\\n[eeupn]\\n" + ee +
            "subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@example.org\\n' > x.cnf"
            " && openssl req -x509" +
            ec + " -keyout root.key -out root.pem -subj /CN=root -days 30 -config x.cnf -extensions ca" +
            " && openssl req -x509" + ec +
            " -keyout root0.key -out root0.pem -subj /CN=root0 -days 30 -config x.cnf -extensions ca0"
            " && issue inter ca root && issue leaf ee inter"
            " && issue inter1 ca root0 && issue leaf1 ee inter1"
            " && issue interp ca0 root && issue leafp ee interp"
            " && issue notca notca root && issue leafn ee notca"
            " && issue nosign nosign root && issue leafk ee nosign"
            " && issue direct ee root"
            " && issue nc nc root && issue ncin eein nc /O=Allowed/CN=gw.allowed.example"
            " && issue ncout eeout nc /O=Evil/CN=gw.evil && issue ncdn eein nc /O=Evil/CN=gw.allowed.example"
            " && issue ncbad eebad nc /O=Allowed/CN=gw.bad.allowed.example"
            " && issue nccn ee nc /O=Allowed/CN=evil.other.example"
            // A key rollover of nc: self-issued, its name outside its own subtrees.
            " && issue ncroll ca nc /CN=nc && issue ncrl eein ncroll /O=Allowed/CN=gw.allowed.example"
            " && issue upnca ncupn root && issue upn eeupn upnca"
            // RSA chains signed over MD5 and SHA-256.
            " && openssl req -x509 -nodes -newkey rsa:2048 -keyout rroot.key -out rroot.pem -subj /CN=rroot -days 30"
            " -config x.cnf -extensions ca"
            " && for d in md5 sha256; do openssl req -x509 -nodes -newkey rsa:2048 -keyout r$d.key -out r$d.pem"
            " -subj /CN=r$d -days 10 -CA rroot.pem -CAkey rroot.key -config x.cnf -extensions ca -$d"
            " && openssl req -x509 -nodes -newkey rsa:2048 -keyout r${d}leaf.key -out r${d}leaf.pem"
            " -subj /CN=r${d}leaf -days 10 -CA r$d.pem -CAkey r$d.key -config x.cnf -extensions ee -sha256"
            " || exit 1; done"
            " && faketime '2020-01-01 00:00:00' openssl req -x509" +
            ec +
            " -keyout interx.key -out interx.pem -subj /CN=interx -days 10 -CA root.pem -CAkey root.key"
            " -config x.cnf -extensions ca"
            " && issue leafx ee interx"
            // Flip the last byte of the signature.
            " && for f in leaf direct; do openssl x509 -in $f.pem -outform DER -out $f.der"
            " && python3 -c \"import sys; d=bytearray(open(sys.argv[1],'rb').read()); d[-1]^=1;"
            " open(sys.argv[2],'wb').write(d)\" $f.der ${f}bad.der"
            " && openssl x509 -inform DER -in ${f}bad.der -out ${f}bad.pem || exit 1; done"
            // The same shape of chain from strongSwan's pki.
            " && pki --gen --type ecdsa --size 256 --outform pem > sroot.key"
            " && pki --self --ca --lifetime 30 --in sroot.key --type ecdsa --dn CN=sroot --outform pem > sroot.pem"
            " && pki --gen --type ecdsa --size 256 --outform pem > sinter.key"
            " && pki --pub --in sinter.key --type ecdsa | pki --issue --cacert sroot.pem --cakey sroot.key --type pub"
            " --dn CN=sinter --ca --lifetime 20 --outform pem > sinter.pem"
            " && pki --gen --type ecdsa --size 256 --outform pem > sleaf.key"
            " && pki --pub --in sleaf.key --type ecdsa | pki --issue --cacert sinter.pem --cakey sinter.key"
            " --type pub --dn CN=sleaf --san leaf.example --lifetime 10 --outform pem > sleaf.pem",
        &log);
    ASSERT_FALSE(dir_.empty()) << log;
  }

  // The hook sits on the shared database instance and captures this fixture, so TearDown has to
  // take it off before the fixture is destroyed.
  void SetUp() override {
    CertDatabase::instance().SetMessageHook([this](TLogMessage& m) {
      std::string text;
      m.getText(text);
      messages_.push_back({m.id, text});
    });
  }
  // Left on, CERT_IGNORE_KEY_USAGE_BITS would let the nosign chain pass in another test of the
  // same process, and CERT_CHAIN_VERIFY_TRUSTED would refuse a chain that ends at a trusted
  // intermediate.
  void TearDown() override {
    CertDatabase::instance().SetMessageHook(nullptr);
    ZOZIDUV::server.IKE.CERT_IGNORE_KEY_USAGE_BITS.set(false);
    ZOZIDUV::server.IKE.CERT_CHAIN_VERIFY_TRUSTED.set(false);
  }

  static CertPtr cert(const std::string& name) {
    CertPtr c(new X509Cert(CertEngine_ParseCert(pki_test::readFile(dir_ + "/" + name + ".pem")), nullptr));
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot stand in a
    // function that returns one. After a parse failure the caller still gets the wrapper, with
    // x509 null.
    EXPECT_NE(c->x509, nullptr) << name;
    return c;
  }

  // The chain of the named files, end certificate first; the last one is marked trusted when asked.
  struct Chain {
    // Holds the references; chain below borrows the same objects in the same order. The objects
    // live on the heap, so returning or moving a Chain leaves the borrowed pointers valid.
    std::vector<CertPtr> owned;
    std::vector<X509Cert*> chain;
  };
  static Chain chainOf(const std::vector<std::string>& names, bool lastTrusted) {
    Chain c;
    for (const std::string& n : names) {
      c.owned.push_back(cert(n));
      c.chain.push_back(c.owned.back().get());
    }
    if (lastTrusted) {
      // Each call of chainOf() parses its files anew, so this mark does not reach another chain
      // made from the same names.
      c.chain.back()->info.state = CertKindTrusted;
    }
    return c;
  }

  // openssl verify -x509_strict of the chain at security level 1 (no signature over MD5): the last file the anchor,
  // those between untrusted (gathered in a file of this process: the shared folder is only read).
  static bool opensslAccepts(const std::vector<std::string>& names) {
    // The /dev/null argument keeps cat from waiting on standard input when the chain has no
    // intermediates.
    std::string cmd = "cd " + dir_ + " && u=$(mktemp) && cat /dev/null";
    // Takes what lies between the first and the last name: for leaf, inter, root that is inter.pem
    // alone, for direct, root nothing. Writing i + 1 < size avoids subtracting from an unsigned
    // size.
    for (size_t i = 1; i + 1 < names.size(); ++i) cmd += " " + names[i] + ".pem";
    cmd += " > $u && openssl verify -x509_strict -auth_level 1 -CAfile " + names.back() + ".pem";
    if (names.size() > 2) cmd += " -untrusted $u";
    // The status is saved before rm runs; otherwise the shell would report the removal's result
    // and not the verification's.
    cmd += " " + names.front() + ".pem; rc=$?; rm -f $u; exit $rc";
    int rc = -1;
    pki_test::run(cmd, &rc);
    return rc == 0;
  }

  static std::string dir_;
  std::vector<std::pair<uint16_t, std::string>> messages_;
};
std::string CertValidateTest::dir_;

// Each chain gets two verdicts, from ValidateCertChain and from openssl verify, and both must
// equal ok. Only the validator's message is compared, in full, and it stays empty for an accepted
// chain.
TEST_F(CertValidateTest, ChainsAgainstOpensslVerify) {
  struct Case {
    std::vector<std::string> names;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {{"leaf", "inter", "root"}, true, ""},
      {{"sleaf", "sinter", "sroot"}, true, ""},
      {{"direct", "root"}, true, ""},
      {{"leafp", "interp", "root"}, true, ""},
      {{"leafn", "notca", "root"}, false, "Not CA certificate present in chain: CN=notca"},
      {{"leaf1", "inter1", "root0"},
       false,
       "The number of sub-CAs exceeds Path Length Constraint of the CA certificate: CN=root0"},
      {{"leafx", "interx", "root"}, false, "Not currently valid certificate(s) present in chain"},
      {{"leafbad", "inter", "root"}, false, "Invalid signature (0)"},
      {{"directbad", "root"}, false, "Invalid signature"},
      {{"leafk", "nosign", "root"},
       false,
       "Signature cannot be checked. Issuer[0] does not contain required key usage: Certificate Signing"},
      {{"ncin", "nc", "root"}, true, ""},
      {{"ncrl", "ncroll", "nc", "root"}, true, ""},
      {{"ncout", "nc", "root"}, false, "Name not permitted by Name Constraints of the CA certificate: CN=nc"},
      {{"ncdn", "nc", "root"}, false, "Name not permitted by Name Constraints of the CA certificate: CN=nc"},
      // Without a DNS name the common name is the host name.
      {{"nccn", "nc", "root"}, false, "Name not permitted by Name Constraints of the CA certificate: CN=nc"},
      {{"ncbad", "nc", "root"}, false, "Name excluded by Name Constraints of the CA certificate: CN=nc"},
      {{"upn", "upnca", "root"}, false, "Name Constraints of the CA certificate cannot be checked: CN=upnca"},
      // An MD5 collision moves a CA's signature onto a certificate of the attacker's making.
      {{"rsha256leaf", "rsha256", "rroot"}, true, ""},
      {{"rmd5leaf", "rmd5", "rroot"}, false, "Signature digest is not secure: MD5 (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.front());
    Chain chain = chainOf(c.names, true);
    std::string text;
    EXPECT_EQ(ValidateCertChain(chain.chain, {}, text, DefaultLogIdent()), c.ok);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(opensslAccepts(c.names), c.ok);
  }
}

// nosign is a CA with cRLSign but without keyCertSign. The same chain is refused with message 165
// and, once the option is on, accepted with message 166, so the exception leaves a trace in the
// log.
TEST_F(CertValidateTest, IssuerWithoutCertSignLogsAndIgnoredBySetting) {
  Chain chain = chainOf({"leafk", "nosign", "root"}, true);
  std::string text;
  EXPECT_FALSE(ValidateCertChain(chain.chain, {}, text, DefaultLogIdent()));
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].first, 165);
  EXPECT_NE(messages_[0].second.find("Certificate Signing"), std::string::npos);
  EXPECT_NE(messages_[0].second.find("CN=nosign"), std::string::npos);

  // Without this the count of one below would include the refusal's message.
  messages_.clear();
  ZOZIDUV::server.IKE.CERT_IGNORE_KEY_USAGE_BITS.set(true);
  text.clear();
  EXPECT_TRUE(ValidateCertChain(chain.chain, {}, text, DefaultLogIdent())) << text;
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].first, 166);
  EXPECT_NE(messages_[0].second.find("CERT_IGNORE_KEY_USAGE_BITS"), std::string::npos);
}

TEST_F(CertValidateTest, TrustedTailAndVerifyTrustedSetting) {
  // A chain that stops at a trusted intermediate: nothing above it is checked unless the setting asks for a root.
  Chain chain = chainOf({"leaf", "inter"}, true);
  std::string text;
  EXPECT_TRUE(ValidateCertChain(chain.chain, {}, text, DefaultLogIdent())) << text;
  // Stays on for the rest of the test. The chain that just passed is now refused, since inter is
  // trusted but not self-signed.
  ZOZIDUV::server.IKE.CERT_CHAIN_VERIFY_TRUSTED.set(true);
  EXPECT_FALSE(ValidateCertChain(chain.chain, {}, text, DefaultLogIdent()));
  EXPECT_EQ(text, "Selfsigned certificate not present in chain");

  Chain untrusted = chainOf({"leaf", "inter", "root"}, false);
  text.clear();
  EXPECT_FALSE(ValidateCertChain(untrusted.chain, {}, text, DefaultLogIdent()));
  EXPECT_EQ(text, "Selfsigned certificate is not trusted");

  // With the setting the trusted root's own signature is verified too.
  Chain full = chainOf({"leaf", "inter", "root"}, true);
  text.clear();
  EXPECT_TRUE(ValidateCertChain(full.chain, {}, text, DefaultLogIdent())) << text;
  // The option does not replace the ordinary checks: the damaged signature on the leaf is still
  // found below a trusted root.
  Chain bad = chainOf({"leafbad", "inter", "root"}, true);
  EXPECT_FALSE(ValidateCertChain(bad.chain, {}, text, DefaultLogIdent()));
  EXPECT_EQ(text, "Invalid signature (0)");
}

TEST_F(CertValidateTest, CertTrustEntries) {
  CertSearchPattern root;
  root.subject = "CN=root";
  root.subjectExact = true;
  CertSearchPattern other;
  other.subject = "CN=sroot";
  other.subjectExact = true;
  struct Case {
    std::vector<CertSearchPattern> trust;
    bool ok;
  };
  // An empty list sets no restriction. With {other, root} the first entry fails and the second
  // matches, so the search has to go on past a miss. {other} alone names a root that is not in
  // this chain, and the otherwise valid chain is refused.
  const Case cases[] = {{{}, true}, {{root}, true}, {{other, root}, true}, {{other}, false}};
  for (const Case& c : cases) {
    Chain chain = chainOf({"leaf", "inter", "root"}, true);
    std::string text;
    EXPECT_EQ(ValidateCertChain(chain.chain, c.trust, text, DefaultLogIdent()), c.ok) << text;
    if (!c.ok) {
      EXPECT_EQ(text,
                "No one of the trusted certificates in chain don't matched to the field 'cert_trust' from LSP rule");
    }
  }
}

// The two trusted results must leave the text empty, and 9, which is none of the results named
// here, must get the general message.
TEST_F(CertValidateTest, ChainBuildErrorTexts) {
  Chain chain = chainOf({"leaf"}, false);
  const struct {
    ChainResult result;
    // Only the start is compared: the missing issuer's message goes on with a key identifier that
    // differs with each newly made key.
    std::string prefix;
  } cases[] = {
      {ChainIssuerMissing, "Certificates chain is not complete (by AuthorityKeyIdentifier: "},
      {ChainLoop, "Certificates chain has cycle"},
      {ChainUntrustedRoot, "Certificates chain is not trusted"},
      {ChainTrusted, ""},
      {ChainIssuerMissingTrusted, ""},
      {static_cast<ChainResult>(9), "Build certs chain error"},
  };
  for (const auto& c : cases) {
    std::string text;
    ChainBuildErrorText(c.result, chain.chain, text);
    EXPECT_EQ(text.substr(0, c.prefix.size()), c.prefix);
    // An empty prefix equals the empty start of any text, so the comparison above proves nothing
    // for these cases and the whole text is checked.
    if (c.prefix.empty()) {
      EXPECT_TRUE(text.empty());
    }
  }
}

}  // namespace

namespace {

// Stands in for the token layer with a single token that holds the public list certs and no keys,
// preshared keys or CRLs. Each session works on a copy taken when it was opened, so a test fills
// the list before it calls ReloadAll.
class ObjectSource : public TokenObjectSource {
public:
  class Session : public TokenObjectSession {
  public:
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
    t.label = "store";
    out.push_back(t);
  }
  std::unique_ptr<TokenObjectSession> Open(const PKCS11::TokenInfo&) override {
    return std::make_unique<Session>(certs);
  }
  std::vector<TokenCertObject> certs;
};

// A token object of the named file, filed as trusted or received.
TokenCertObject storeObject(const std::string& path, bool trusted) {
  TokenCertObject o;
  o.id = path;
  // The file is PEM while the object's value holds DER, so it goes through a parsed certificate,
  // which is freed once the encoding is in o.value.
  X509* x = CertEngine_ParseCert(pki_test::readFile(path));
  CertEngine_CertDer(x, o.value);
  CertEngine_FreeCert(x);
  o.category = trusted ? 2 : 4;
  o.trusted = trusted;
  return o;
}

// One certificate of the database: its validity, its chain through the stores and the chain's validation.
TEST_F(CertValidateTest, VerifyCertificateOfTheDatabase) {
  ObjectSource source;
  struct Case {
    std::vector<std::pair<std::string, bool>> certs;
    std::string subject;
    bool ok;
    std::string prefix;
  };
  // The second case lacks inter, so the chain cannot be completed. The third has all three
  // certificates but root filed as received, so it is complete yet untrusted. interx is refused
  // with a message about its own dates, not with the chain validator's text.
  const Case cases[] = {
      {{{"root", true}, {"inter", false}, {"leaf", false}}, "CN=leaf", true, ""},
      {{{"root", true}, {"leaf", false}}, "CN=leaf", false, "Certificates chain is not complete"},
      {{{"root", false}, {"inter", false}, {"leaf", false}}, "CN=leaf", false, "Certificates chain is not trusted"},
      {{{"root", true}, {"interx", false}}, "CN=interx", false, "Certificate is not valid after: "},
      {{{"root", true}, {"notca", false}, {"leafn", false}}, "CN=leafn", false, "Not CA certificate present in chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject + " " + c.prefix);
    source.certs.clear();
    for (const auto& [name, trusted] : c.certs)
      source.certs.push_back(storeObject(dir_ + "/" + name + ".pem", trusted));
    // A database of its own: a reload keeps the objects it finds again as they were filed.
    CertDatabase db;
    // The source has to be in place before ReloadAll, which fills the stores from it.
    db.SetTokenSource(&source);
    db.SetChangeNotifier(nullptr);
    db.ReloadAll();
    X509Cert* target = nullptr;
    // CopyStore hands out references, so each certificate is either kept as target or released at
    // once. Only the first match is kept; a later one with the same subject is released like the
    // rest.
    for (CertStore s : {CertStore::Other, CertStore::Trusted, CertStore::Personal}) {
      for (X509Cert* cert : db.CopyStore(s)) {
        if (target == nullptr && cert->info.subject == c.subject) {
          target = cert;
        } else {
          X509Cert::Release(cert);
        }
      }
    }
    ASSERT_NE(target, nullptr);
    std::string text;
    EXPECT_EQ(VerifyCertificate(db, *target, CRL_DISABLE, text), c.ok) << text;
    EXPECT_EQ(text.substr(0, c.prefix.size()), c.prefix);
    X509Cert::Release(target);
    db.StopDatabase();
  }
}

// A peer holding a name-constrained sub-CA's key cannot pass as a gateway outside its subtrees.
TEST_F(CertValidateTest, PeerOutsideNameConstraintsRefused) {
  ObjectSource source;
  // Only the root is on the token; nc has to come from the peer together with the leaf.
  source.certs = {storeObject(dir_ + "/root.pem", true)};
  CertDatabase db;
  db.SetTokenSource(&source);
  db.SetChangeNotifier(nullptr);
  // The peer check is given this database and not the shared instance that SetUp hooked, so it
  // needs a hook of its own.
  db.SetMessageHook([this](TLogMessage& m) {
    std::string text;
    m.getText(text);
    messages_.push_back({m.id, text});
  });
  db.ReloadAll();
  const PeerAuthSection section{"rule", 0, {}, {}, false};
  // Each fqdn equals the DNS name in the leaf, so a mismatch of identities does not explain the
  // refusal of ncout. ncin shows that the same setup accepts a permitted name.
  const struct {
    const char* leaf;
    const char* fqdn;
    bool ok;
  } cases[] = {{"ncin", "gw.allowed.example", true}, {"ncout", "evil.other.example", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    std::vector<X509Cert*> received;
    for (const std::string name : {c.leaf, "nc"}) {
      const TokenCertObject o = storeObject(dir_ + "/" + name + ".pem", false);
      ASSERT_TRUE(VCertsListAddRawX509(received, o.value.data(), o.value.size(), DefaultLogIdent()));
    }
    messages_.clear();
    // Null means refused. An accepted certificate comes back as a reference of its own, apart from
    // those in received, which are released separately.
    CertPtr accepted(
        IkeVerifyPeerCertificate(section, {1, false, c.fqdn, ""}, received, CRL_DISABLE, "", DefaultLogIdent(), db));
    EXPECT_EQ(accepted != nullptr, c.ok);
    if (!c.ok) {
      // Other messages may be logged as well, so the refusal is looked up by its id and not by
      // position.
      const auto refusal =
          std::find_if(messages_.begin(), messages_.end(), [](const auto& m) { return m.first == 149; });
      ASSERT_NE(refusal, messages_.end());
      EXPECT_NE(refusal->second.find("Name not permitted by Name Constraints of the CA certificate: CN=nc"),
                std::string::npos)
          << refusal->second;
    }
    ReleaseCerts(received);
  }
  db.StopDatabase();
}

// A front end's verification waits for a silent distribution point no longer than the logon's CRL limit, not the IKE
// exchange limit the daemon's own checks fall back to.
TEST_F(CertValidateTest, VerifyCertificateTakesTheLogonCrlLimit) {
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  // The port stays 0 from the initializer, so bind picks a free one and test processes running
  // side by side do not collide. getsockname reads the number back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // It listens and never accepts or answers.
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections up to the backlog without an accept, so the client gets
  // through and then waits for an answer that does not come.
  ASSERT_EQ(listen(server, 8), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x.crl";
  char folder[] = "/tmp/cert_validate_cdp.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string work = folder;
  int rc = -1;
  // The certificate names the port chosen above, so it cannot be among the files made once for the
  // suite; it is signed with their root key.
  const std::string log =
      pki_test::run("cd " + work +
                        " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n[ee]\\nbasicConstraints=CA:false\\n"
                        "crlDistributionPoints=URI:" +
                        url +
                        "\\n' > y.cnf && openssl req -x509 -nodes -newkey ec -pkeyopt"
                        " ec_paramgen_curve:P-256 -keyout cdp.key -out cdp.pem -subj /CN=cdp -days 10 -CA " +
                        dir_ + "/root.pem -CAkey " + dir_ + "/root.key -config y.cnf -extensions ee",
                    &rc);
  ASSERT_EQ(rc, 0) << log;
  // The limits are set apart so that the elapsed time tells which one was used: the logon's 1
  // against the exchange's 6, with the check below at 4 seconds. The IKE limit of 0 leaves the
  // exchange limit as the fallback.
  ZOZIDUV::server.LOGON.CRL_TIMEOUT.set(1);
  ZOZIDUV::server.IKE.CRL_TIMEOUT.set(0);
  ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(6);
  ObjectSource source;
  source.certs = {storeObject(dir_ + "/root.pem", true), storeObject(work + "/cdp.pem", false)};
  CertDatabase db;
  db.SetTokenSource(&source);
  db.SetChangeNotifier(nullptr);
  db.ReloadAll();
  InstallCrlDownloads(db);
  CertPtr leaf;
  for (X509Cert* c : db.CopyStore(CertStore::Other)) {
    if (!leaf && c->info.subject == "CN=cdp")
      leaf.reset(c);
    else
      X509Cert::Release(c);
  }
  ASSERT_TRUE(leaf);
  std::string text;
  const auto start = std::chrono::steady_clock::now();
  // Soft mode accepts a certificate whose CRL cannot be obtained, so the timeout does not fail the
  // check and true is expected.
  EXPECT_TRUE(VerifyCertificate(db, *leaf, CRL_ENABLE_SOFT, text)) << text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // The sources were installed for db, so they are cleared before it stops and goes out of scope.
  CrlSourcesInstance() = CrlSources{};
  db.StopDatabase();
  leaf.reset();
  close(server);
  std::filesystem::remove_all(work);
  // TearDown does not reset these two, so the test does it.
  ZOZIDUV::server.LOGON.CRL_TIMEOUT.set(10);
  ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
}

}  // namespace
