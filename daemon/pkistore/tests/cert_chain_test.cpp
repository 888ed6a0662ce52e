// Chains built from the database's stores over certificates made by the openssl command.
#include <pkistore/cert_chain.h>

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
            " && for f in root inter leaf a b; do openssl x509 -in $f.pem -outform DER -out $f.der; done",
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

  // The chain from the certificate with identifier `start`, as subject texts.
  std::vector<std::string> chainFrom(const std::string& startId, uint32_t flags, ChainResult& result) {
    std::vector<X509Cert*> chain;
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
    result = BuildCertChain(db_, chain, {}, flags);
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
    db_.StopDatabase();  // objects found again would keep their kind
    source_.tokens = c.tokens;
    db_.SetTokenSource(&source_);
    db_.SetChangeNotifier(nullptr);
    db_.ReloadAll();
    ChainResult result;
    EXPECT_EQ(chainFrom(c.start, c.flags, result), c.chain);
    EXPECT_EQ(result, c.result);
  }
}

}  // namespace
