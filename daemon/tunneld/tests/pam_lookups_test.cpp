// The smart-card lookups of users other than root: one per user at a time, a limit on each wait, late results
// dropped, and the end waiting for every lookup still running. GetUser over the real bridge looks again each time.
// The logon proof's signature stays refused when the token that checks it says yes to anything.
#include "pam_listener.h"
#include "pam_lookups.h"

#include <bridge/command_stream.h>
#include <gtest/gtest.h>
#include <ipclink/client.h>
#include <ipclink/server.h>
#include <ipclink/tuning.h>
#include <optstore/listener.h>
#include <pkistore/cert_database.h>
#include <pkistore/cert_validate.h>
#include <pkistore/token_sign.h>
#include <vt_test/private_root.h>
#include <vt_test/wait.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Outcome = PamLookups::Outcome;

CM::PamCert withStatus(uint32_t status) {
  CM::PamCert r;
  r.status = status;
  return r;
}

TEST(PamLookups, OnePerUserAtATimeWithALimitOnTheWait) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  const auto slow = [&] {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return release; });
    return withStatus(CM::PamCertVerifyError);
  };
  const auto quick = [] { return withStatus(CM::PamCertNotFound); };
  {
    PamLookups lookups;
    CM::PamCert out = withStatus(CM::PamTokenNotFound);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lookups.run(1000, slow, 100ms, out), Outcome::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The user's lookup still runs: the next is busy at once; another user's is served.
    EXPECT_EQ(lookups.run(1000, quick, 5s, out), Outcome::Busy);
    EXPECT_EQ(lookups.run(1001, quick, 5s, out), Outcome::Done);
    EXPECT_EQ(out.status, CM::PamCertNotFound);
    {
      std::lock_guard<std::mutex> g(m);
      release = true;
    }
    cv.notify_all();
    lookups.drain();
    // The late result was dropped, and the user may look up again.
    out = withStatus(CM::PamTokenNotFound);
    EXPECT_EQ(lookups.run(1000, quick, 5s, out), Outcome::Done);
    EXPECT_EQ(out.status, CM::PamCertNotFound);
  }
  // The end waits for a lookup nobody waits for any more.
  bool ended = false;
  {
    PamLookups lookups;
    CM::PamCert out;
    EXPECT_EQ(lookups.run(
                  7,
                  [&] {
                    std::this_thread::sleep_for(200ms);
                    ended = true;
                    return withStatus(CM::PamCertFound);
                  },
                  10ms, out),
              Outcome::TimedOut);
  }
  EXPECT_TRUE(ended);
}

// Tokens of the certificate database's reloads, as the test lays them out.
class Tokens : public CM::TokenObjectSource {
public:
  struct Token {
    PKCS11::TokenInfo info;
    std::vector<CM::TokenCertObject> certs;
  };
  class Session : public CM::TokenObjectSession {
  public:
    explicit Session(std::vector<CM::TokenCertObject> certs) : certs_(std::move(certs)) {}
    void EnumCertificates(std::vector<CM::TokenCertObject>& out) override { out = certs_; }
    bool ContainPubKeyObject(const std::string&) override { return false; }
    bool GetRawPubKeyObjectData(pki_alg_t, const std::string&, std::string&) override { return false; }
    void EnumPresharedKeys(std::vector<std::string>&) override {}
    void EnumCRLs(std::vector<CM::TokenCrlRecord>&) override {}

  private:
    std::vector<CM::TokenCertObject> certs_;
  };
  void EnumTokens(std::vector<PKCS11::TokenInfo>& out) override {
    for (const Token& t : tokens) out.push_back(t.info);
  }
  std::unique_ptr<CM::TokenObjectSession> Open(const PKCS11::TokenInfo& info) override {
    for (const Token& t : tokens)
      if (t.info.id == info.id) return std::make_unique<Session>(t.certs);
    return nullptr;
  }
  std::vector<Token> tokens;
};

// Every signature checks: which certificate is found is the point here, not its chain's signatures.
class AnyVerifies : public CM::TokenCryptoSource {
public:
  class Session : public CM::TokenCryptoSession {
  public:
    bool Sign(const std::string&, pki_alg_t, const std::string&, std::string&) override { return false; }
    bool Digest(pki_alg_t, const std::string&, std::string&) override { return false; }
    bool Verify(pki_alg_t, const std::string&, const std::string&, const std::string&) override { return true; }
  };
  void EnumTokens(std::vector<PKCS11::TokenInfo>&, pki_alg_t) override {}
  bool SupportsAlgorithm(const PKCS11::TokenInfo&, pki_alg_t) override { return true; }
  std::unique_ptr<CM::TokenCryptoSession> OpenCrypto(const PKCS11::TokenInfo&) override {
    return std::make_unique<Session>();
  }
};

// The key of the certificate on the victim's card and another one, on a card with a copy of that certificate: the
// other key's signature of the challenge is refused though the verifying token declares every signature valid.
TEST(PamProof, ASignatureOfAnotherKeyIsRefusedWhateverTheTokenSays) {
  constexpr uint32_t kEcdsaSha256 = 0x40011;
  const auto newKey = [] {
    return std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>(EVP_EC_gen("P-256"), EVP_PKEY_free);
  };
  const auto victim = newKey(), other = newKey();
  ASSERT_TRUE(victim && other);
  unsigned char* der = nullptr;
  const int derLength = i2d_PUBKEY(victim.get(), &der);
  ASSERT_GT(derLength, 0);
  const std::string spki(reinterpret_cast<char*>(der), static_cast<size_t>(derLength));
  OPENSSL_free(der);
  const std::string challenge(32, 'c');
  const auto sign = [&](EVP_PKEY* key) {
    std::string signature(EVP_PKEY_get_size(key), '\0');
    size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                   reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size()) == 1;
    EVP_MD_CTX_free(ctx);
    signature.resize(ok ? length : 0);
    return signature;
  };
  PKCS11::TokenInfo verifier;
  verifier.id = 7;
  verifier.label = "liar";
  AnyVerifies liar;
  EXPECT_EQ(pam_verify_proof(liar, kEcdsaSha256, spki, challenge, sign(victim.get()), {verifier}), AuthOK);
  EXPECT_EQ(pam_verify_proof(liar, kEcdsaSha256, spki, challenge, sign(other.get()), {verifier}), AuthVerifyFail);
  EXPECT_EQ(pam_verify_proof(liar, kEcdsaSha256, spki, challenge + "!", sign(victim.get()), {verifier}),
            AuthVerifyFail);
}

std::string readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// GetUser asks for no user in particular: each one looks again, so a card pulled or swapped for another user's
// since the last answer is what the next answer tells (the session's entry answers only a request for its user).
TEST(PamGetUser, LooksAgainEachTime) {
  if (std::system("command -v openssl > /dev/null 2>&1") != 0) GTEST_SKIP() << "needs openssl";
  const std::string dir = vt_test::privateRoot() + "/getuser";
  std::filesystem::create_directories(dir);
  const std::string ec = " openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256";
  std::string script = "cd " + dir +
                       " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n[ca]\\nbasicConstraints=critical,CA:true\\n"
                       "keyUsage=critical,keyCertSign,cRLSign\\nsubjectKeyIdentifier=hash\\n' > x.cnf &&" +
                       ec + " -keyout root.key -out root.pem -subj /CN=root -days 30 -config x.cnf -extensions ca";
  for (const char* user : {"alice", "bob"}) {
    const std::string u = user;
    script +=
        " && printf '[logon]\\nbasicConstraints=CA:false\\nkeyUsage=critical,digitalSignature\\n"
        "extendedKeyUsage=1.3.6.1.4.1.311.20.2.2\\n"
        "subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:" +
        u + "@localhost\\nsubjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n' > " + u +
        ".cnf && cat x.cnf >> " + u + ".cnf &&" + ec + " -keyout " + u + ".key -out " + u + ".pem -subj /CN=" + u +
        " -days 10 -CA root.pem -CAkey root.key -config " + u + ".cnf -extensions logon";
  }
  script += " && for f in root alice bob; do openssl x509 -in $f.pem -outform DER -out $f.der || exit 1; done";
  ASSERT_EQ(std::system(("{ " + script + "; } > " + dir + "/log 2>&1").c_str()), 0) << readBytes(dir + "/log");
  const auto object = [&](const std::string& name, bool trusted) {
    CM::TokenCertObject o;
    o.id = name;
    o.value = readBytes(dir + "/" + name + ".der");
    o.category = trusted ? 2 : 1;
    o.trusted = trusted;
    return o;
  };
  const auto token = [](uint64_t id, const std::string& label, const std::string& serial,
                        std::vector<CM::TokenCertObject> certs) {
    Tokens::Token t;
    t.info.id = id;
    t.info.label = label;
    t.info.serial = serial;
    t.certs = std::move(certs);
    return t;
  };

  Tokens tokens;
  AnyVerifies verify;
  CM::CertDatabase& db = CM::CertDatabase::instance();
  CM::TokenObjectSource* const before = db.Source();
  db.SetTokenSource(&tokens);
  db.SetChangeNotifier(nullptr);
  CM::SetCertVerifySource(&verify);
  ZOZIDUV::server.LOGON.TRUSTED_TOKEN.set("trust (T2)");
  PAMListener listener;
  bridge::tuning::setConnectWaitMs(3000);
  BridgeServerSide_init();
  const std::string socket = vt_test::privateRoot() + "/run/veltran/pipe/tunneld_bridge_pipe0";
  ASSERT_TRUE(vt_test::waitUntil([&] { return access(socket.c_str(), F_OK) == 0; }));
  BridgeSession* session = CommandSender::Instance().OpenNewSession("PAM", kReadWriteModeTimed);
  ASSERT_NE(session, nullptr);

  const Tokens::Token trust = token(2, "trust", "T2", {object("root", true)});
  struct Step {
    const char* what;
    std::vector<Tokens::Token> present;
    uint8_t status;
    std::string upn;
  } const steps[] = {
      {"alice's card", {trust, token(1, "card", "T1", {object("alice", false)})}, 1, "alice@localhost"},
      {"the card pulled", {trust}, 4, ""},
      {"bob's card", {trust, token(3, "card", "T3", {object("bob", false)})}, 1, "bob@localhost"},
      {"swapped for alice's", {trust, token(1, "card", "T1", {object("alice", false)})}, 1, "alice@localhost"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    tokens.tokens = step.present;
    db.ReloadAll();
    const std::string greeterOff(1, '\0');
    std::string reply;
    ASSERT_TRUE(session->__SendCommand(MODULE_SMARTCARD_LOGON, 1, greeterOff.data(), 1, &reply));
    CommandStreamIn in(reply);
    EXPECT_EQ(in.readU8(), step.status);
    EXPECT_EQ(in.readString(), step.upn);
  }

  CommandSender::CloseSession(session);
  BridgeServerSide_finit();
  tokens.tokens.clear();
  db.ReloadAll();
  db.SetTokenSource(before);
  CM::SetCertVerifySource(nullptr);
  ZOZIDUV::server.LOGON.TRUSTED_TOKEN.set("");
}

}  // namespace
