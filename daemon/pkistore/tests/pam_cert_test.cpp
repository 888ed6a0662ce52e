// The smart-card logon lookup over tokens of the database: the user's token holds a leaf with the smart-card logon
// key usage and a UPN, the trusted token its root; signatures are checked on the other tokens (here by OpenSSL
// behind a token source). The exact UPN is found; the wrong letter case, a root elsewhere, no other token to verify
// with and an empty TRUSTED_TOKEN are refused with their reasons, and so is a forged leaf whatever another token says
// or whichever CA another card flags trusted.
#include <pkistore/pam_cert.h>

#include <pkistore/cert_validate.h>
#include <pkistore/token_sign.h>

#include "pki_fixture.h"

#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <set>

namespace {

using namespace CM;

struct Token {
  PKCS11::TokenInfo info;
  std::vector<TokenCertObject> certs;
};

class Tokens : public TokenObjectSource {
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
    for (const Token& t : tokens) out.push_back(t.info);
  }
  std::unique_ptr<TokenObjectSession> Open(const PKCS11::TokenInfo& info) override {
    for (const Token& t : tokens) {
      if (t.info.id == info.id) return std::make_unique<Session>(t.certs);
    }
    return nullptr;
  }
  std::vector<Token> tokens;
};

// Verifies ECDSA with SHA-256 in software on whichever token it is handed, and records which ones; the tokens named
// in liars say "valid" to anything.
class SoftwareVerify : public TokenCryptoSource {
public:
  class Session : public TokenCryptoSession {
  public:
    explicit Session(bool liar) : liar_(liar) {}
    bool Sign(const std::string&, pki_alg_t, const std::string&, std::string&) override { return false; }
    bool Digest(pki_alg_t, const std::string&, std::string&) override { return false; }
    bool Verify(pki_alg_t, const std::string& spki, const std::string& data, const std::string& signature) override {
      if (liar_) return true;
      const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
      EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
      if (key == nullptr) return false;
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
      EVP_MD_CTX_free(ctx);
      EVP_PKEY_free(key);
      return ok;
    }

  private:
    bool liar_;
  };
  void EnumTokens(std::vector<PKCS11::TokenInfo>&, pki_alg_t) override {}
  bool SupportsAlgorithm(const PKCS11::TokenInfo&, pki_alg_t) override { return true; }
  std::unique_ptr<TokenCryptoSession> OpenCrypto(const PKCS11::TokenInfo& token) override {
    used.push_back(token.label);
    return std::make_unique<Session>(liars.count(token.label) != 0);
  }
  std::vector<std::string> used;
  std::set<std::string> liars;
};

class PamCertTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pkipam_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string ec = " openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256";
    int rc = -1;
    const std::string log = pki_test::runWithErrors(
        "cd " + dir_ +
            " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n"
            "[ca]\\nbasicConstraints=critical,CA:true\\nkeyUsage=critical,keyCertSign,cRLSign\\n"
            "subjectKeyIdentifier=hash\\n"
            "[logon]\\nbasicConstraints=CA:false\\nkeyUsage=critical,digitalSignature\\n"
            "extendedKeyUsage=1.3.6.1.4.1.311.20.2.2\\n"
            "subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@example.org\\n"
            "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n"
            "[forged]\\nbasicConstraints=CA:false\\nkeyUsage=critical,digitalSignature\\n"
            "extendedKeyUsage=1.3.6.1.4.1.311.20.2.2\\n"
            "subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:victim@example.org\\n"
            "authorityKeyIdentifier=keyid\\n' > x.cnf"
            " &&" +
            ec + " -keyout root.key -out root.pem -subj /CN=root -days 30 -config x.cnf -extensions ca" + " &&" + ec +
            " -keyout user.key -out user.pem -subj /CN=user -days 10 -CA root.pem -CAkey root.key -config x.cnf"
            " -extensions logon"
            // A root of another key under the real root's name and key identifier signs a leaf for another UPN.
            " && ski=$(openssl x509 -in root.pem -noout -ext subjectKeyIdentifier | sed -n 2p | tr -d ' ')"
            " && printf '[fake]\\nbasicConstraints=critical,CA:true\\nkeyUsage=critical,keyCertSign\\n"
            "subjectKeyIdentifier=%s\\n' $ski >> x.cnf && " +
            ec + " -keyout fake.key -out fake.pem -subj /CN=root -days 30 -config x.cnf -extensions fake" + " &&" + ec +
            " -keyout forged.key -out forged.pem -subj /CN=victim -days 10 -CA fake.pem -CAkey fake.key"
            " -config x.cnf -extensions forged"
            // The fake root's key makes a CA under the real root's name and key identifier (a user's second card
            // flags it trusted), which signs a leaf for that other UPN; the real root's own intermediate signs one
            // for the user.
            " && printf '[int]\\nbasicConstraints=critical,CA:true\\nkeyUsage=critical,keyCertSign\\n"
            "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n' >> x.cnf && " +
            ec +
            " -keyout fint.key -out fint.pem -subj /CN=int -days 10 -CA fake.pem -CAkey fake.key -config x.cnf"
            " -extensions int &&" +
            ec +
            " -keyout forged2.key -out forged2.pem -subj /CN=victim2 -days 5 -CA fint.pem -CAkey fint.key"
            " -config x.cnf -extensions forged &&" +
            ec +
            " -keyout rint.key -out rint.pem -subj /CN=int -days 10 -CA root.pem -CAkey root.key -config x.cnf"
            " -extensions int &&" +
            ec +
            " -keyout staff.key -out staff.pem -subj /CN=staff -days 5 -CA rint.pem -CAkey rint.key"
            " -config x.cnf -extensions logon"
            " && for f in root user forged fint forged2 rint staff; do"
            " openssl x509 -in $f.pem -outform DER -out $f.der || exit 1; done",
        &rc);
    ASSERT_EQ(rc, 0) << log;
  }
  static void TearDownTestSuite() { pki_test::run("rm -rf " + dir_); }

  void SetUp() override {
    db_.SetTokenSource(&tokens_);
    db_.SetChangeNotifier(nullptr);
    db_.SetMessageHook([this](TLogMessage& m) {
      std::string text;
      m.getText(text);
      messages_.push_back({m.id, text});
    });
    SetCertVerifySource(&verify_);
    ZOZIDUV::server.LOGON.TRUSTED_TOKEN.set("trust (T2)");
  }
  void TearDown() override {
    SetCertVerifySource(nullptr);
    ZOZIDUV::server.LOGON.TRUSTED_TOKEN.set("");
    db_.StopDatabase();
  }

  static TokenCertObject object(const std::string& name, bool trusted) {
    TokenCertObject o;
    o.id = name;
    o.value = pki_test::readFile(dir_ + "/" + name + ".der");
    o.category = trusted ? 2 : 1;
    o.trusted = trusted;
    return o;
  }
  static Token token(uint64_t id, const std::string& label, const std::string& serial,
                     std::vector<TokenCertObject> certs) {
    Token t;
    t.info.id = id;
    t.info.label = label;
    t.info.serial = serial;
    t.certs = std::move(certs);
    return t;
  }

  static Token userSession(Token t) {
    t.info.flags |= PKCS11::TOKEN_USER_MODULE;
    return t;
  }

  void load(std::vector<Token> tokens) {
    tokens_.tokens = std::move(tokens);
    db_.ReloadAll();
    messages_.clear();
    verify_.used.clear();
  }

  std::string message(uint16_t id) const {
    for (const auto& m : messages_) {
      if (m.first == id) return m.second;
    }
    return "";
  }

  static std::string dir_;
  Tokens tokens_;
  SoftwareVerify verify_;
  CertDatabase db_;
  std::vector<std::pair<uint16_t, std::string>> messages_;
};
std::string PamCertTest::dir_;

TEST_F(PamCertTest, FoundWithTheExactUpnAndVerifiedOnOtherTokens) {
  load({token(1, "user", "T1", {object("user", false)}), token(2, "trust", "T2", {object("root", true)})});
  PamCert r = PamCert::GetByUPN("user@example.org", nullptr, false, "PamCmd::GetUser", db_);
  ASSERT_EQ(r.status, PamCertFound) << message(199);
  ASSERT_NE(r.cert, nullptr);
  EXPECT_EQ(*r.upn, "user@example.org");
  EXPECT_EQ(*r.spki, r.cert->spki);
  EXPECT_EQ(verify_.used, (std::vector<std::string>{"trust"}));
  EXPECT_NE(message(198).find("UPN: user@example.org ()"), std::string::npos) << message(198);
  X509Cert::Release(r.cert);
}

// The token's label is the token owner's text and the UPN the issuer's: the selection record shows them escaped, so
// a label with a backslash and a line break cannot add a line of its own.
TEST_F(PamCertTest, TheSelectionRecordShowsTheLabelEscaped) {
  load({token(1, "user \\\nInitiated by: root", "T1", {object("user", false)}),
        token(2, "trust", "T2", {object("root", true)})});
  PamCert r = PamCert::GetByUPN("user@example.org", nullptr, false, "PamCmd::GetUser", db_);
  ASSERT_EQ(r.status, PamCertFound) << message(199);
  const std::string m = message(198);
  EXPECT_NE(m.find("user \\x5C\\nInitiated by: root / T1"), std::string::npos) << m;
  EXPECT_EQ(m.find("\\\nInitiated by: root"), std::string::npos) << m;
  X509Cert::Release(r.cert);
}

TEST_F(PamCertTest, Refusals) {
  const Token user = token(1, "user", "T1", {object("user", false)});
  const Token trusted = token(2, "trust", "T2", {object("root", true)});
  struct Case {
    const char* what;
    std::vector<Token> tokens;
    std::string upn;
    std::string trustedToken;
    uint32_t status;
    std::string line;
  };
  const Case cases[] = {
      {"letter case", {user, trusted}, "User@example.org", "trust (T2)", PamCertNotFound, "UPN not equal"},
      {"empty upn", {user, trusted}, "", "trust (T2)", PamCertNotFound, "UPN malformed"},
      // The root's token is the user's card seen again under another handle.
      {"user's token alone",
       {user, token(3, "user", "T1", {object("root", true)})},
       "user@example.org",
       "user (T1)",
       PamCertVerifyError,
       "No tokens to verify certificate chain"},
      {"root elsewhere",
       {user, token(4, "other", "T4", {object("root", true)})},
       "user@example.org",
       "trust (T2)",
       PamCertVerifyError,
       "Root certificate not on trusted token: trust (T2), root: CN=root"},
      {"no trusted token",
       {user, trusted},
       "user@example.org",
       "",
       PamCertVerifyError,
       "No trusted token is set (TRUSTED_TOKEN)"},
      {"no token", {trusted}, "user@example.org", "trust (T2)", PamTokenNotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load(c.tokens);
    ZOZIDUV::server.LOGON.TRUSTED_TOKEN.set(c.trustedToken);
    PamCert r = PamCert::GetByUPN(c.upn, nullptr, false, "PamCmd::GetUser", db_);
    EXPECT_EQ(r.status, c.status) << message(199);
    EXPECT_EQ(r.cert, nullptr);
    EXPECT_NE(message(199).find(std::string(PamStatusName(c.status))), std::string::npos) << message(199);
    EXPECT_NE(message(199).find(c.line), std::string::npos) << message(199);
    EXPECT_TRUE(message(198).empty());
  }
}

// A leaf that the real root never signed, under its name and key identifier, on a user-session token: another token
// that declares every signature valid, a user-session one or one listed before the trusted token, cannot make it a
// logon certificate.
TEST_F(PamCertTest, AForgedLeafStaysRefusedWhateverAnotherTokenSays) {
  const Token eve = userSession(token(1, "card", "E1", {object("forged", false)}));
  const Token trusted = token(2, "trust", "T2", {object("root", true)});
  const Token liar = token(3, "liar", "E2", {});
  verify_.liars = {"liar"};
  struct Case {
    const char* what;
    std::vector<Token> tokens;
  };
  const Case cases[] = {
      {"user-session token", {eve, trusted, userSession(liar)}},
      {"system token listed first", {eve, liar, trusted}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load(c.tokens);
    PamCert r = PamCert::GetByUPN("victim@example.org", nullptr, false, "PamCmd::GetUser", db_);
    EXPECT_EQ(r.status, PamCertVerifyError) << message(199);
    EXPECT_EQ(r.cert, nullptr);
    X509Cert::Release(r.cert);
    EXPECT_NE(message(199).find("Invalid signature"), std::string::npos) << message(199);
    EXPECT_EQ(std::count(verify_.used.begin(), verify_.used.end(), "liar"), 0);
  }
  verify_.liars.clear();
}

// The anchor where the signature checks stop is the one that must lie on the trusted token: a CA that only a card
// of the user's flags trusted vouches for nothing, however it names the real root above it, whether or not trusted
// certificates are verified up to the root, nor when the card bears the trusted token's label and serial; the real
// root's intermediate held trusted on the trusted token does.
TEST_F(PamCertTest, OnlyTheTrustedTokenAnchorsTheChain) {
  struct VerifyTrusted {
    ~VerifyTrusted() { ZOZIDUV::server.IKE.CERT_CHAIN_VERIFY_TRUSTED.set(false); }
  } restore;
  const Token trusted = token(2, "trust", "T2", {object("root", true)});
  const Token eve = token(1, "card", "E1", {object("forged2", false)});
  const Token eveCa = token(5, "card2", "E3", {object("fint", true)});
  // A card of the user's initialised with the trusted token's label and serial: another handle, another model.
  Token eveCaAsTrusted = token(6, "trust", "T2", {object("fint", true)});
  eveCaAsTrusted.info.model = "eve's card";
  const Token staff = token(1, "staff", "S1", {object("staff", false)});
  const Token withInt = token(2, "trust", "T2", {object("rint", true), object("root", true)});
  struct Case {
    const char* what;
    bool verifyTrusted;
    std::vector<Token> tokens;
    std::string upn;
    uint32_t status;
    std::string line;
  };
  const Case cases[] = {
      {"card's CA",
       false,
       {eve, eveCa, trusted},
       "victim@example.org",
       PamCertVerifyError,
       "Root certificate not on trusted token: trust (T2), root: CN=int"},
      {"card's CA, verified to the root",
       true,
       {eve, eveCa, trusted},
       "victim@example.org",
       PamCertVerifyError,
       "Invalid signature (1)"},
      {"card's CA on a card shown as the trusted token",
       false,
       {eve, eveCaAsTrusted, trusted},
       "victim@example.org",
       PamCertVerifyError,
       "Trusted token is not unique: trust (T2)"},
      {"trusted intermediate", false, {staff, withInt}, "user@example.org", PamCertFound, ""},
      {"trusted intermediate, verified to the root", true, {staff, withInt}, "user@example.org", PamCertFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZOZIDUV::server.IKE.CERT_CHAIN_VERIFY_TRUSTED.set(c.verifyTrusted);
    load(c.tokens);
    PamCert r = PamCert::GetByUPN(c.upn, nullptr, false, "PamCmd::GetUser", db_);
    EXPECT_EQ(r.status, c.status) << message(199);
    EXPECT_NE(message(199).find(c.line), std::string::npos) << message(199);
    EXPECT_EQ(message(198).empty(), c.status != PamCertFound) << message(198);
    X509Cert::Release(r.cert);
  }
}

}  // namespace
