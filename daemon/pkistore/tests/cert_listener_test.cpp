// The certificate command listener's open commands called directly over a fixed token: the listings by selector
// (with the legacy token record), details, chains, verification of an unknown certificate, CRL listings with the
// downloaded ones after the count, a file that does not parse, and the refusals without a session.
#include <pkistore/cert_listener.h>

#include <pkistore/crl_download.h>
#include <pkistore/ike_local_select.h>

#include "pki_fixture.h"

#include <bridge/command_stream.h>
#include <logsink/message.h>
#include <tokenhub/wire.h>

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace CM;
using pki_test::PkiFiles;

class FixedSource : public TokenObjectSource {
public:
  class Session : public TokenObjectSession {
  public:
    explicit Session(std::vector<TokenCertObject> certs) : certs_(std::move(certs)) {}
    void EnumCertificates(std::vector<TokenCertObject>& out) override { out = certs_; }
    bool ContainPubKeyObject(const std::string&) override { return false; }
    bool GetRawPubKeyObjectData(pki_alg_t, const std::string&, std::string&) override { return false; }
    void EnumPresharedKeys(std::vector<std::string>& names) override { names = {"psk-one"}; }
    void EnumCRLs(std::vector<TokenCrlRecord>&) override {}

  private:
    std::vector<TokenCertObject> certs_;
  };
  void EnumTokens(std::vector<PKCS11::TokenInfo>& out) override { out.push_back(token); }
  std::unique_ptr<TokenObjectSession> Open(const PKCS11::TokenInfo&) override {
    return std::make_unique<Session>(certs);
  }
  PKCS11::TokenInfo token;
  std::vector<TokenCertObject> certs;
};

TokenCertObject object(const std::string& id, const std::string& pem, uint32_t category, bool trusted) {
  TokenCertObject o;
  o.id = id;
  if (!pem.empty()) {
    X509* x = CertEngine_ParseCert(pem);
    CertEngine_CertDer(x, o.value);
    CertEngine_FreeCert(x);
  }
  o.category = category;
  o.trusted = trusted;
  o.keyAlg = category == kKeyPairCategory ? 1 : 0;
  return o;
}

class CertListenerTest : public PkiFiles {
protected:
  void SetUp() override {
    // An authority that no token marks trusted.
    if (file("other.pem").empty()) {
      int rc = -1;
      pki_test::run("cd " + dir_ + " && openssl req -x509 -nodes -newkey rsa:1024 -keyout other.key -out other.pem" +
                        " -subj /CN=other -days 5 -addext basicConstraints=critical,CA:true",
                    &rc);
      ASSERT_EQ(rc, 0);
    }
    source_.token.id = 9;
    source_.token.label = "fixed";
    source_.token.flags = 0x1 | 0x80;
    source_.certs = {object("ca", file("ca.pem"), 0, true), object("leaf", file("leaf.pem"), 1, false),
                     object("other", file("other.pem"), 0, false), object("pair", "", kKeyPairCategory, false)};
    db_.SetTokenSource(&source_);
    db_.SetChangeNotifier([] {});
    db_.SetMessageHook([](TLogMessage& m) { m.id = TLogMessage::kConsumed; });
    db_.ReloadAll();
    listener_ = std::make_unique<CertListener>(db_);
  }
  void TearDown() override {
    listener_.reset();
    db_.StopDatabase();
  }

  // The reply of a command that answers; fails the test when it does not.
  std::string ask(uint32_t command, const std::string& payload) {
    std::string reply;
    EXPECT_TRUE(listener_->handleCommand(nullptr, command, payload, reply)) << command;
    return reply;
  }
  static std::string u32(uint32_t v) {
    std::string s;
    CommandStreamOut(s).writeU32(v);
    return s;
  }
  std::string tokenAndInfo(const std::string& id) {
    std::string s;
    CommandStreamOut out(s);
    CertDatabase::ReadLock lock(db_);
    for (CertStore store : {CertStore::Personal, CertStore::Trusted, CertStore::Other, CertStore::Underdone}) {
      for (const X509Cert* cert : db_.Store(store)) {
        if (cert->info.label == id) {
          PKCS11::WriteWire(out, cert->token);
          WriteCertInfoWire(out, cert->info);
        }
      }
    }
    return s;
  }

  FixedSource source_;
  CertDatabase db_;
  std::unique_ptr<CertListener> listener_;
};

TEST_F(CertListenerTest, ListingsBySelector) {
  struct Case {
    uint32_t selector;
    std::vector<std::string> subjects;
  } cases[] = {
      {0, {"O=Test,OU=Unit,CN=leaf", "Key Pair without Certificate"}},
      {1, {"O=Test,CN=Root CA"}},
      {2, {"CN=other"}},
      {3, {}},
  };
  for (const Case& c : cases) {
    const std::string inReply = ask(CertCmdEnumCertificates, u32(c.selector));
    CommandStreamIn in(inReply);
    ASSERT_EQ(in.readU32(), c.subjects.size()) << c.selector;
    for (const std::string& subject : c.subjects) {
      PKCS11::TokenInfo token;
      PKCS11::ReadWire(in, token);
      EXPECT_EQ(token.label, "fixed");
      CertInfo info;
      ReadCertInfoWire(in, info);
      EXPECT_EQ(info.subject, subject) << c.selector;
    }
    EXPECT_EQ(in.remaining(), 0u);
  }
  // Another selector answers with nothing at all.
  EXPECT_EQ(ask(CertCmdEnumCertificates, u32(7)), "");
  // The legacy record: id, six texts, the flag bits 0x1, 0x2, 0x4, 0x8, 0x40, 0x80 as bools.
  const std::string legacyReply = ask(CertCmdEnumCertificatesLegacy, u32(1));
  CommandStreamIn legacy(legacyReply);
  ASSERT_EQ(legacy.readU32(), 1u);
  EXPECT_EQ(legacy.readU64(), 9u);
  EXPECT_EQ(legacy.readString(), "fixed");
  for (int i = 0; i < 5; ++i) legacy.readString();
  std::string flags;
  for (int i = 0; i < 6; ++i) flags += legacy.readBool() ? '1' : '0';
  EXPECT_EQ(flags, "100001");
}

TEST_F(CertListenerTest, DetailsChainsAndVerification) {
  const std::string leaf = tokenAndInfo("leaf");
  ASSERT_FALSE(leaf.empty());
  const std::string detailsReply = ask(CertCmdGetCertDetails, leaf);
  CommandStreamIn details(detailsReply);
  CertInfo info;
  ReadCertInfoWire(details, info);
  EXPECT_EQ(info.subject, "O=Test,OU=Unit,CN=leaf");
  for (int i = 0; i < 16; ++i) details.readString();
  const uint32_t others = details.readU32();
  for (uint32_t i = 0; i < 2 * others; ++i) details.readString();
  details.readU64();
  details.readString();
  const std::string spki = details.readString();
  EXPECT_EQ(details.remaining(), 0u);
  EXPECT_FALSE(spki.empty());

  const std::string chainReply = ask(CertCmdGetCertChain, leaf);

  CommandStreamIn chain(chainReply);
  chain.readU32();
  ASSERT_EQ(chain.readU32(), 2u);
  for (const char* subject : {"O=Test,OU=Unit,CN=leaf", "O=Test,CN=Root CA"}) {
    PKCS11::TokenInfo token;
    PKCS11::ReadWire(chain, token);
    CertInfo c;
    ReadCertInfoWire(chain, c);
    EXPECT_EQ(c.subject, subject);
  }

  // An unknown certificate: nothing for details and chains, the text for verification.
  std::string unknown;
  {
    CommandStreamOut out(unknown);
    PKCS11::WriteWire(out, source_.token);
    CertInfo none;
    none.label = "none";
    WriteCertInfoWire(out, none);
  }
  EXPECT_EQ(ask(CertCmdGetCertDetails, unknown), "");
  EXPECT_EQ(ask(CertCmdGetCertChain, unknown), "");
  const std::string verdictReply = ask(CertCmdVerifyCert, unknown + u32(0));
  CommandStreamIn verdict(verdictReply);
  EXPECT_FALSE(verdict.readBool());
  EXPECT_EQ(verdict.readString(), "Certificate not found");
}

TEST_F(CertListenerTest, CrlsPresharedKeysParsingAndRefusals) {
  const std::string keysReply = ask(CertCmdEnumPresharedKeys, "");
  CommandStreamIn keys(keysReply);
  ASSERT_EQ(keys.readU32(), 1u);
  PKCS11::TokenInfo token;
  PKCS11::ReadWire(keys, token);
  EXPECT_EQ(keys.readString(), "psk-one");

  // A downloaded CRL follows the token CRLs' count.
  X509Crl* crl = new X509Crl(CertEngine_ParseCrl(file("crl.pem")), true);
  ASSERT_NE(crl->crl, nullptr);
  crl->source = "http://crl.example/root.crl";
  CachePut(nullptr, crl);
  X509Crl::Release(crl);
  const std::string crlsReply = ask(CertCmdEnumCrls, "");
  CommandStreamIn crls(crlsReply);
  EXPECT_EQ(crls.readU32(), 0u);
  PKCS11::ReadWire(crls, token);
  crls.readString();
  EXPECT_EQ(crls.readString(), "O=Test,CN=Root CA");
  CacheClear();

  EXPECT_EQ(ask(CertCmdParseCertFile, std::string("\x05\0\0\0bytes\0\0\0\0", 13)), u32(1));
  EXPECT_EQ(ask(CertCmdReloadAll, std::string(1, '\1')), "");

  // Without a session the guarded commands and unknown codes are refused; short payloads throw.
  std::string reply;
  for (uint32_t command : {1u, 2u, 3u, 5u, 6u, 9u, 11u, 12u, 14u, 20u}) {
    std::string payload;
    CommandStreamOut out(payload);
    PKCS11::WriteWire(out, source_.token);
    out.writeString("x");
    EXPECT_FALSE(listener_->handleCommand(nullptr, command, payload, reply)) << command;
  }
  EXPECT_THROW(listener_->handleCommand(nullptr, CertCmdEnumCertificates, "ab", reply), const char*);
  EXPECT_THROW(listener_->handleCommand(nullptr, CertCmdGetCertDetails, u32(3), reply), const char*);
}

// Random and mutated payloads of every command: each answers, refuses (guarded without a session, or unknown) or
// throws the stream error, and the database stays as it was.
TEST_F(CertListenerTest, RandomPayloadsAnswerRefuseOrThrow) {
  std::vector<std::string> seeds = {u32(0), tokenAndInfo("leaf"), tokenAndInfo("ca") + u32(1), std::string(1, '\1')};
  std::mt19937 rng(8);
  const size_t n = vt_test::cases(20000, 500);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t command = static_cast<uint32_t>(rng() % 22);
    std::string payload = seeds[rng() % seeds.size()];
    for (size_t k = 0, m = rng() % 4; k < m && !payload.empty(); ++k) {
      payload[rng() % payload.size()] = static_cast<char>(rng());
    }
    if (rng() % 3 == 0) payload.resize(rng() % (payload.size() + 1));
    std::string reply;
    try {
      const bool answered = listener_->handleCommand(nullptr, command, payload, reply);
      if (CertCommandGuarded(command) || command > 19) {
        ASSERT_FALSE(answered) << command;
      }
    } catch (const char*) {}
  }
  CertDatabase::ReadLock lock(db_);
  EXPECT_EQ(db_.Store(CertStore::Personal).size(), 1u);
  EXPECT_EQ(db_.Store(CertStore::Trusted).size(), 1u);
}

}  // namespace
