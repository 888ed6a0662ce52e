// Chains built from the database's stores over certificates made by the openssl command.
#include <pkistore/cert_chain.h>

#include <pkistore/cert_validate.h>

#include "pki_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace CM;

class FixedSource : public TokenObjectSource {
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
    for (size_t i = 0; i < tokens.size(); ++i) {
      PKCS11::TokenInfo t;
      t.id = i + 1;
      out.push_back(t);
    }
  }
  std::unique_ptr<TokenObjectSession> Open(const PKCS11::TokenInfo& token) override {
    return std::make_unique<Session>(tokens[token.id - 1]);
  }
  std::vector<std::vector<TokenCertObject>> tokens;
};

class CertChainTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pkichain_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    int rc = -1;
    pki_test::run(
        "cd " + dir_ +
            " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n[ee]\\nbasicConstraints=CA:FALSE\\n"
            "[ca]\\nbasicConstraints=critical,CA:true\\nsubjectKeyIdentifier=hash\\n"
            "authorityKeyIdentifier=keyid\\n' > x.cnf"
            " && openssl req -x509 -nodes -newkey rsa:1024 -keyout root.key -out root.pem -subj /CN=Root -days 30"
            " -config x.cnf -extensions ca"
            " && openssl req -x509 -nodes -newkey rsa:1024 -keyout inter.key -out inter.pem -subj /CN=Inter -days 20"
            " -CA root.pem -CAkey root.key -config x.cnf -extensions ca"
            " && openssl req -x509 -nodes -newkey rsa:1024 -keyout leaf.key -out leaf.pem -subj /CN=Leaf -days 10"
            " -CA inter.pem -CAkey inter.key -config x.cnf -extensions ee"
            // Two certificates that issue each other.
            " && openssl req -x509 -nodes -newkey rsa:1024 -keyout x.key -out xs.pem -subj /CN=X -days 5"
            " -config x.cnf -extensions ca"
            " && openssl req -x509 -nodes -newkey rsa:1024 -keyout y.key -out ys.pem -subj /CN=Y -days 5"
            " -config x.cnf -extensions ca"
            " && openssl req -x509 -key x.key -out a.pem -subj /CN=X -days 5 -CA ys.pem -CAkey y.key"
            " -config x.cnf -extensions ca"
            " && openssl req -x509 -key y.key -out b.pem -subj /CN=Y -days 5 -CA xs.pem -CAkey x.key"
            " -config x.cnf -extensions ca"
            // Issuers told apart by their key and validity alone: no key identifiers.
            " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n[ca]\\nbasicConstraints=critical,CA:true\\n"
            "keyUsage=keyCertSign,cRLSign\\nsubjectKeyIdentifier=none\\nauthorityKeyIdentifier=none\\n"
            "[ee]\\nbasicConstraints=CA:FALSE\\nsubjectKeyIdentifier=none\\nauthorityKeyIdentifier=none\\n' > nokid.cnf"
            // mk OFFSET ARGS: `openssl req -x509 ARGS` on a clock OFFSET from now.
            " && mk() { t=$1; shift; faketime -f \"$t\" openssl req -x509 -nodes -config nokid.cnf \"$@\"; }"
            " && rsa=\"-newkey rsa:1024\" && ec=\"-newkey ec -pkeyopt ec_paramgen_curve:P-256\""
            // Two roots named Root: an older RSA one and a newer P-256 one; leaves of the RSA one signed with
            // PKCS#1 v1.5 and with RSASSA-PSS.
            " && mk -2d $rsa -keyout rootr.key -out rootr.pem -subj /CN=Root -days 30 -extensions ca"
            " && mk +0 $ec -keyout roote.key -out roote.pem -subj /CN=Root -days 30 -extensions ca"
            " && mk +0 $rsa -keyout leafr.key -out leafr.pem -subj /CN=LeafR -days 10 -CA rootr.pem -CAkey rootr.key"
            " -extensions ee"
            " && mk +0 $rsa -keyout leafp.key -out leafp.pem -subj /CN=LeafP -days 10 -CA rootr.pem -CAkey rootr.key"
            " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -extensions ee"
            // An Ed25519 root also named Root and its leaf.
            " && mk +0 -newkey ed25519 -keyout rooted.key -out rooted.pem -subj /CN=Root -days 30 -extensions ca"
            " && mk +0 -newkey ed25519 -keyout leafed.key -out leafed.pem -subj /CN=LeafEd -days 10 -CA rooted.pem"
            " -CAkey rooted.key -extensions ee"
            // A CA named CA made three and two days ago and again now; a leaf of the second one from yesterday.
            " && mk -3d $rsa -keyout ca1.key -out ca1.pem -subj /CN=CA -days 30 -extensions ca"
            " && mk -2d $rsa -keyout ca2.key -out ca2.pem -subj /CN=CA -days 30 -extensions ca"
            " && mk -1d $rsa -keyout leafk.key -out leafk.pem -subj /CN=LeafK -days 10 -CA ca2.pem -CAkey ca2.key"
            " -extensions ee"
            " && mk +0 $rsa -keyout ca3.key -out ca3.pem -subj /CN=CA -days 30 -extensions ca"
            // A CA renewed with the same key: the first one long expired, the renewal from now; a leaf of ten years
            // issued under the first.
            " && mk -2400d $rsa -keyout renew.key -out renew1.pem -subj /CN=Renewed -days 800 -extensions ca"
            " && mk -2000d $rsa -keyout leafn.key -out leafn.pem -subj /CN=LeafN -days 3650 -CA renew1.pem"
            " -CAkey renew.key -extensions ee"
            " && mk +0 -key renew.key -out renew2.pem -subj /CN=Renewed -days 3650 -extensions ca"
            " && for f in root inter leaf a b rootr roote rooted ca1 ca2 ca3 renew1 renew2; do"
            " openssl x509 -in $f.pem -outform DER -out $f.der || exit 1; done",
        &rc);
    ASSERT_EQ(rc, 0);
  }
  static void TearDownTestSuite() { pki_test::run("rm -rf " + dir_); }

  void TearDown() override { db_.StopDatabase(); }

  static TokenCertObject object(const std::string& name, uint32_t category, bool trusted) {
    TokenCertObject o;
    o.id = name;
    o.value = pki_test::readFile(dir_ + "/" + name + ".der");
    o.category = category;
    o.trusted = trusted;
    return o;
  }

  void load(const std::vector<std::vector<TokenCertObject>>& tokens) {
    db_.StopDatabase();  // objects found again would keep their kind
    source_.tokens = tokens;
    db_.SetTokenSource(&source_);
    db_.SetChangeNotifier(nullptr);
    db_.ReloadAll();
  }

  // The chain built from the certificate with identifier `start`; the caller releases it.
  ChainResult build(const std::string& startId, uint32_t flags, std::vector<X509Cert*>& chain) {
    for (CertStore s : {CertStore::Personal, CertStore::Trusted, CertStore::Other}) {
      for (X509Cert* c : db_.CopyStore(s)) {
        if (c->info.label == startId && chain.empty()) {
          chain.push_back(c);
        } else {
          X509Cert::Release(c);
        }
      }
    }
    EXPECT_EQ(chain.size(), 1u);
    return BuildCertChain(db_, chain, {}, flags);
  }

  // The same as subject texts.
  std::vector<std::string> chainFrom(const std::string& startId, uint32_t flags, ChainResult& result) {
    std::vector<X509Cert*> chain;
    result = build(startId, flags, chain);
    std::vector<std::string> out;
    for (X509Cert* c : chain) out.push_back(c->info.subject);
    ReleaseCerts(chain);
    return out;
  }

  static std::string dir_;
  FixedSource source_;
  CertDatabase db_;
};
std::string CertChainTest::dir_;

TEST_F(CertChainTest, ResultsByStoreAndFlags) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<std::vector<TokenCertObject>> tokens;
    const char* start;
    uint32_t flags;
    ChainResult result;
    V chain;
  } cases[] = {
      {"trusted root",
       {{object("leaf", 1, false), object("inter", 3, false), object("root", 2, true)}},
       "leaf",
       7,
       ChainTrusted,
       V{"CN=Leaf", "CN=Inter", "CN=Root"}},
      {"untrusted root",
       {{object("leaf", 1, false), object("inter", 3, false), object("root", 2, false)}},
       "leaf",
       7,
       ChainUntrustedRoot,
       V{"CN=Leaf", "CN=Inter", "CN=Root"}},
      {"other store not searched",
       {{object("leaf", 1, false), object("inter", 3, false), object("root", 2, true)}},
       "leaf",
       1,
       ChainIssuerMissing,
       V{"CN=Leaf"}},
      {"root missing",
       {{object("leaf", 1, false), object("inter", 3, false)}},
       "leaf",
       7,
       ChainIssuerMissing,
       V{"CN=Leaf", "CN=Inter"}},
      {"trusted intermediate without root",
       {{object("leaf", 1, false), object("inter", 3, true)}},
       "leaf",
       7,
       ChainIssuerMissingTrusted,
       V{"CN=Leaf", "CN=Inter"}},
      {"stop at trusted",
       {{object("leaf", 1, false), object("inter", 3, true), object("root", 2, true)}},
       "leaf",
       23,
       ChainTrusted,
       V{"CN=Leaf", "CN=Inter"}},
      {"trusted intermediate under untrusted root",
       {{object("leaf", 1, false), object("inter", 3, true), object("root", 2, false)}},
       "leaf",
       7,
       ChainUntrustedRoot,
       V{"CN=Leaf", "CN=Inter", "CN=Root"}},
      {"issuers from other tokens only",
       {{object("leaf", 1, false), object("inter", 3, false)}, {object("root", 2, true)}},
       "leaf",
       39,
       ChainIssuerMissing,
       V{"CN=Leaf"}},
      {"issuers on another token",
       {{object("leaf", 1, false)}, {object("inter", 3, false), object("root", 2, true)}},
       "leaf",
       39,
       ChainTrusted,
       V{"CN=Leaf", "CN=Inter", "CN=Root"}},
      {"issuers that issue each other",
       {{object("a", 3, false), object("b", 3, false)}},
       "a",
       7,
       ChainLoop,
       V{"CN=X", "CN=Y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load(c.tokens);
    ChainResult result;
    EXPECT_EQ(chainFrom(c.start, c.flags, result), c.chain);
    EXPECT_EQ(result, c.result);
  }
}

// Several certificates carry the issuer's name: of those whose key algorithm made the signature, the one valid now
// and at the certificate's valid-from is taken, else the one valid now, else the one valid at its valid-from (the
// latest such each time), and the chain validates.
TEST_F(CertChainTest, IssuerOfTheSigningKeyAndTime) {
  struct Case {
    const char* what;
    const char* start;
    std::vector<TokenCertObject> issuers;
    const char* issuer;
  } cases[] = {
      {"RSA root before the newer P-256 root", "leafr", {object("rootr", 2, true), object("roote", 2, true)}, "rootr"},
      {"RSA root after the newer P-256 root", "leafr", {object("roote", 2, true), object("rootr", 2, true)}, "rootr"},
      {"RSASSA-PSS signature by the RSA root", "leafp", {object("roote", 2, true), object("rootr", 2, true)}, "rootr"},
      {"Ed25519 root beside a P-256 one", "leafed", {object("roote", 2, true), object("rooted", 2, true)}, "rooted"},
      {"re-keyed CA: the key current when the leaf was issued",
       "leafk",
       {object("ca1", 2, true), object("ca3", 2, true), object("ca2", 2, true)},
       "ca2"},
      {"renewed CA, same key: the one valid now",
       "leafn",
       {object("renew1", 2, true), object("renew2", 2, true)},
       "renew2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load({c.issuers});
    // The leaf as a peer would send it, outside the stores (the database refuses a PSS signature whose
    // parameters leave the trailer field out, as openssl writes them).
    std::vector<X509Cert*> chain{
        new X509Cert(CertEngine_ParseCert(pki_test::readFile(dir_ + "/" + c.start + ".pem")), nullptr)};
    struct Release {
      std::vector<X509Cert*>& chain;
      ~Release() { ReleaseCerts(chain); }
    } release{chain};
    ASSERT_NE(chain[0]->x509, nullptr);
    EXPECT_EQ(BuildCertChain(db_, chain, {}, 7), ChainTrusted);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1]->info.label, c.issuer);
    std::string text;
    EXPECT_TRUE(ValidateCertChain(chain, {}, text, DefaultLogIdent())) << text;
  }
}

}  // namespace
