// The default token sources over the token manager and a SoftHSM2 token: a reload lists what pkcs11-tool stored, a
// certificate with its key goes in and comes out again, and a token signature satisfies OpenSSL.
#include <pkistore/cert_database.h>
#include <pkistore/cert_manager.h>
#include <pkistore/crl_check.h>
#include <pkistore/token_commands.h>
#include <pkistore/token_sign.h>
#include <pkistore/token_sources.h>

#include "pki_fixture.h"

#include <tokenhub/manager.h>

#include <dirmap/dirmap.h>
#include <vt_test/private_root.h>

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <wire/hex.h>

namespace {

using namespace CM;
using pki_test::PkiFiles;
namespace fs = std::filesystem;

const char* const kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
const std::string kPin = "1234";
constexpr pki_alg_t kSha256Rsa = 0x40001;

struct Releaser {
  void operator()(const X509Cert* cert) const { X509Cert::Release(cert); }
};
using CertPtr = std::unique_ptr<X509Cert, Releaser>;

class TokenSourcesTest : public PkiFiles {
protected:
  void SetUp() override {
    if (access(kSoftHsm, R_OK) != 0 || system("command -v softhsm2-util pkcs11-tool >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "softhsm2 and opensc are not installed";
    }
    fs::create_directories(systemEtcDir());
    fs::create_directories(systemVarDir());
    store_ = dir_ + "/hsm";
    fs::remove_all(store_);
    fs::create_directories(store_ + "/tokens");
    std::ofstream(store_ + "/softhsm2.conf")
        << "directories.tokendir = " << store_ << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (store_ + "/softhsm2.conf").c_str(), 1);
    int rc = -1;
    pki_test::run("softhsm2-util --init-token --free --label certs --so-pin 12345678 --pin " + kPin + " >/dev/null",
                  &rc);
    ASSERT_EQ(rc, 0);
    tool_ = std::string("pkcs11-tool --module ") + kSoftHsm + " --login --pin " + kPin;
    PKCS11::ProviderInfo info;
    info.path = kSoftHsm;
    info.name = "softhsm2";
    ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
    for (const PKCS11::TokenInfo& t : tokens) {
      if (t.label == "certs") token_ = t;
    }
    ASSERT_NE(token_.id, 0u);
  }
  void TearDown() override {
    db_.StopDatabase();
    PKCS11::Manager::Instance().FreeProviders();
    if (!store_.empty()) fs::remove_all(store_);
  }

  void tool(const std::string& args) {
    int rc = -1;
    pki_test::run("cd " + dir_ + " && " + tool_ + " " + args + " >/dev/null 2>&1", &rc);
    ASSERT_EQ(rc, 0) << args;
  }
  std::vector<X509Cert*> objects(CertStore store) {
    CertDatabase::ReadLock hold(db_);
    return db_.Store(store);
  }
  CertPtr leafWithKey() {
    const std::string pem = file("leaf.key");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return CertPtr(new X509Cert(CertEngine_ParseCert(file("leaf.pem")), key));
  }
  void login() {
    ASSERT_TRUE(PKCS11::Manager::Instance().TokenLogin(token_, PKCS11::LOGIN_USER_KEEP_PIN, kPin, nullptr, nullptr));
  }

  std::string store_;
  std::string tool_;
  PKCS11::TokenInfo token_;
  CertDatabase db_;  // with the default source
};

TEST_F(TokenSourcesTest, ReloadListsWhatTheToolStored) {
  pki_test::run("cd " + dir_ +
                " && openssl pkey -in leaf.key -outform DER -out leaf.key.der"
                " && openssl pkey -in leaf.key -pubout -outform DER -out leaf.pub.der"
                " && openssl x509 -in leaf.pem -outform DER -out leaf.der"
                " && openssl x509 -in ca.pem -outform DER -out ca.der"
                " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out lone.key"
                " && openssl pkey -in lone.key -pubout -outform DER -out lone.pub.der");
  tool("--write-object leaf.key.der --type privkey --id 01");
  tool("--write-object leaf.pub.der --type pubkey --id 01");
  tool("--write-object leaf.der --type cert --id 01");
  tool("--write-object ca.der --type cert --id 02");
  tool("--write-object lone.pub.der --type pubkey --id 03");

  ASSERT_EQ(db_.Source(), &DefaultTokenObjectSource());
  int notified = 0;
  db_.SetChangeNotifier([&] { ++notified; });
  db_.ReloadAll();
  EXPECT_EQ(notified, 1);
  const std::vector<X509Cert*> personal = objects(CertStore::Personal);
  const std::vector<X509Cert*> other = objects(CertStore::Other);
  const std::vector<X509Cert*> underdone = objects(CertStore::Underdone);
  ASSERT_EQ(personal.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  ASSERT_EQ(underdone.size(), 1u);
  EXPECT_EQ(personal[0]->info.label, "\x01");
  EXPECT_EQ(personal[0]->der, file("leaf.der"));
  EXPECT_EQ(personal[0]->token.label, "certs");
  EXPECT_EQ(other[0]->info.label, "\x02");
  EXPECT_EQ(other[0]->der, file("ca.der"));
  EXPECT_EQ(underdone[0]->info.label, "\x03");
  EXPECT_EQ(underdone[0]->info.subject, "Key Pair without Certificate");

  // Found again: the same objects; a deleted certificate leaves.
  tool("--delete-object --type cert --id 02");
  db_.ReloadAll();
  EXPECT_EQ(objects(CertStore::Personal), personal);
  EXPECT_EQ(objects(CertStore::Underdone), underdone);
  EXPECT_TRUE(objects(CertStore::Other).empty());
  EXPECT_EQ(notified, 2);
}

TEST_F(TokenSourcesTest, ImportThenExport) {
  db_.SetChangeNotifier([] {});
  db_.ReloadAll();
  CertPtr leaf = leafWithKey();
  ASSERT_EQ(ImportCertificate(db_, token_, *leaf, CertImportPersonal, true, &kPin), uint32_t(ImportCertOk));
  const std::vector<X509Cert*> personal = objects(CertStore::Personal);
  ASSERT_EQ(personal.size(), 1u);
  const std::string id = personal[0]->info.label;
  ASSERT_EQ(id.size(), 8u);

  // Three objects under one identifier, as the tool sees them.
  const std::string hex = wire::to_hex(id);
  const std::string listed = pki_test::run(tool_ + " -O 2>/dev/null");
  size_t count = 0;
  for (size_t at = listed.find("ID:         " + hex); at != std::string::npos;
       at = listed.find("ID:         " + hex, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u) << listed;
  for (const char* kind : {"Certificate Object", "Private Key Object", "Public Key Object"}) {
    EXPECT_NE(listed.find(kind), std::string::npos) << kind;
  }

  std::string out;
  ASSERT_EQ(ExportCertificate(db_, token_, personal[0]->info, ExportDer, "", false, false, out),
            uint32_t(ExportCertOk));
  EXPECT_EQ(out, personal[0]->der);
  EXPECT_EQ(out, pki_test::run("openssl x509 -in " + dir_ + "/leaf.pem -outform DER"));

  ASSERT_EQ(ExportCertificate(db_, token_, personal[0]->info, ExportPem, "", false, false, out),
            uint32_t(ExportCertOk));
  EXPECT_EQ(out, file("leaf.pem"));
  // With the chain: the CA comes from the database's stores, so it goes on the token first.
  CertPtr ca(new X509Cert(CertEngine_ParseCert(file("ca.pem")), nullptr));
  const std::string so = "12345678";
  ASSERT_EQ(ImportCertificate(db_, token_, *ca, CertImportTrusted, true, &so), uint32_t(ImportCertOk));
  ASSERT_EQ(ExportCertificate(db_, token_, personal[0]->info, ExportPkcs7, "", true, false, out),
            uint32_t(ExportCertOk));
  std::ofstream(store_ + "/out.p7", std::ios::binary) << out;
  const std::string printed = pki_test::run("openssl pkcs7 -inform DER -in " + store_ + "/out.p7 -print_certs");
  EXPECT_NE(printed.find("subject=O = Test, OU = Unit, CN = leaf"), std::string::npos) << printed;
  EXPECT_NE(printed.find("subject=O = Test, CN = Root CA"), std::string::npos) << printed;

  // With the key: an empty password is refused before the key leaves the token; otherwise the bag opens under its
  // password and holds the key of the certificate.
  login();
  EXPECT_EQ(ExportCertificate(db_, token_, personal[0]->info, ExportPkcs12, "", false, true, out),
            uint32_t(ExportCertError));
  ASSERT_EQ(ExportCertificate(db_, token_, personal[0]->info, ExportPkcs12, "pw", false, true, out),
            uint32_t(ExportCertOk));
  std::ofstream(store_ + "/out.p12", std::ios::binary) << out;
  const std::string fromBag = pki_test::run("openssl pkcs12 -in " + store_ +
                                            "/out.p12 -passin pass:pw -nocerts -nodes 2>/dev/null | openssl pkey "
                                            "-pubout 2>/dev/null");
  EXPECT_FALSE(fromBag.empty());
  EXPECT_EQ(fromBag, pki_test::run("openssl pkey -in " + dir_ + "/leaf.key -pubout"));
}

// A certificate renewed for the same key and imported without it shares the key's id: deleting the old one leaves
// the renewal and the key pair, which goes with the last certificate of that id.
TEST_F(TokenSourcesTest, DeletingOneOfTwoCertificatesOfAKeyKeepsTheOtherAndTheKey) {
  int rc = -1;
  pki_test::run("cd " + dir_ + " && openssl req -new -key leaf.key -subj '/O=Test/OU=Unit/CN=leaf' | openssl x509" +
                    " -req -CA ca.pem -CAkey ca.key -set_serial 4242 -days 5 -out " + store_ + "/renewed.pem",
                &rc);
  ASSERT_EQ(rc, 0);
  db_.SetChangeNotifier([] {});
  db_.ReloadAll();
  CertPtr leaf = leafWithKey();
  CertPtr renewed(new X509Cert(CertEngine_ParseCert(pki_test::readFile(store_ + "/renewed.pem")), nullptr));
  ASSERT_EQ(ImportCertificate(db_, token_, *leaf, CertImportPersonal, true, &kPin), uint32_t(ImportCertOk));
  ASSERT_EQ(ImportCertificate(db_, token_, *renewed, CertImportPersonal, false, &kPin), uint32_t(ImportCertOk));
  std::vector<CertInfo> infos;
  for (const X509Cert* cert : objects(CertStore::Personal)) infos.push_back(cert->info);
  ASSERT_EQ(infos.size(), 2u);
  ASSERT_EQ(infos[0].label, infos[1].label);
  const std::string hex = wire::to_hex(infos[0].label);
  const auto objectsOfTheId = [&] {
    const std::string listed = pki_test::run(tool_ + " -O 2>/dev/null");
    std::vector<std::string> kinds;
    for (size_t at = listed.find("ID:         " + hex); at != std::string::npos;
         at = listed.find("ID:         " + hex, at + 1)) {
      const size_t header = listed.rfind(" Object;", at);
      const size_t line = listed.rfind('\n', header);
      const size_t start = line == std::string::npos ? 0 : line + 1;
      kinds.push_back(listed.substr(start, header - start));
    }
    std::sort(kinds.begin(), kinds.end());
    return kinds;
  };
  EXPECT_EQ(objectsOfTheId(), (std::vector<std::string>{"Certificate", "Certificate", "Private Key", "Public Key"}));

  login();
  const CertInfo& old = infos[0].serial == renewed->info.serial ? infos[1] : infos[0];
  const CertInfo& kept = infos[0].serial == renewed->info.serial ? infos[0] : infos[1];
  DeleteCertificate(db_, token_, old, TLogIdent{}, "test");
  std::vector<X509Cert*> personal = objects(CertStore::Personal);
  ASSERT_EQ(personal.size(), 1u);
  EXPECT_EQ(personal[0]->der, renewed->der);
  EXPECT_EQ(objectsOfTheId(), (std::vector<std::string>{"Certificate", "Private Key", "Public Key"}));

  DeleteCertificate(db_, token_, kept, TLogIdent{}, "test");
  EXPECT_TRUE(objects(CertStore::Personal).empty());
  EXPECT_TRUE(objects(CertStore::Underdone).empty());
  EXPECT_TRUE(objectsOfTheId().empty());
}

TEST_F(TokenSourcesTest, TrustedImportsTakeTheSecurityOfficerPin) {
  db_.SetChangeNotifier([] {});
  db_.ReloadAll();
  auto load = [this](const std::string& name) {
    return CertPtr(new X509Cert(CertEngine_ParseCert(file(name)), nullptr));
  };
  const std::string wrongSo = "87654321";
  const std::string so = "12345678";
  CertPtr ca = load("ca.pem");
  CertPtr leaf = load("leaf.pem");
  EXPECT_EQ(ImportCertificate(db_, token_, *ca, CertImportTrusted, true, &wrongSo), uint32_t(ImportCertErrorLoginSO));
  EXPECT_TRUE(objects(CertStore::Trusted).empty());
  EXPECT_EQ(ImportCertificate(db_, token_, *ca, CertImportTrusted, true, &so), uint32_t(ImportCertOk));
  const std::vector<X509Cert*> trusted = objects(CertStore::Trusted);
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_EQ(trusted[0]->der, ca->der);
  EXPECT_EQ(ImportCertificate(db_, token_, *leaf, CertImportTrusted, true, &so),
            uint32_t(ImportCertWarningTrustedNotCA));
  // The non-CA is stored all the same (the result is a warning); the tool lists both objects.
  const std::string listed = pki_test::run(tool_ + " -O 2>/dev/null");
  EXPECT_NE(listed.find("CN=Root CA"), std::string::npos) << listed;
  EXPECT_NE(listed.find("CN=leaf"), std::string::npos) << listed;
}

TEST_F(TokenSourcesTest, TokenSignatureCheckedByOpenssl) {
  pki_test::run("cd " + dir_ +
                " && openssl pkey -in leaf.key -outform DER -out leaf.key.der"
                " && openssl pkey -in leaf.key -pubout -outform DER -out leaf.pub.der");
  tool("--write-object leaf.key.der --type privkey --id 01");
  tool("--write-object leaf.pub.der --type pubkey --id 01");
  login();
  std::unique_ptr<TokenCryptoSession> session = DefaultTokenCryptoSource().OpenCrypto(token_);
  ASSERT_TRUE(session);
  const std::string data = "data signed on the token";
  std::string signature;
  ASSERT_EQ(TokenSign(*session, std::string("\x01", 1), kSha256Rsa, data, signature), uint32_t(SignOk));
  std::ofstream(store_ + "/data", std::ios::binary) << data;
  std::ofstream(store_ + "/sig", std::ios::binary) << signature;
  int rc = -1;
  pki_test::run("openssl dgst -sha256 -verify " + dir_ + "/leaf.pub.der -keyform DER -signature " + store_ + "/sig " +
                    store_ + "/data >/dev/null 2>&1",
                &rc);
  EXPECT_EQ(rc, 0);

  // And back: the token checks an OpenSSL signature, and refuses it over other data.
  pki_test::run("openssl dgst -sha256 -sign " + dir_ + "/leaf.key -out " + store_ + "/osig " + store_ + "/data");
  const std::string spki = file("leaf.pub.der");
  const std::string osig = pki_test::readFile(store_ + "/osig");
  EXPECT_EQ(TokenVerify(DefaultTokenCryptoSource(), kSha256Rsa, spki, data, osig, nullptr), VerifyOk);
  EXPECT_EQ(TokenVerify(DefaultTokenCryptoSource(), kSha256Rsa, spki, data + "!", osig, nullptr), VerifyBadSignature);
}

TEST_F(TokenSourcesTest, ChainsAndCrlsVerifiedOnTheToken) {
  // A P-256 chain besides the fixture's RSA one.
  int rc = -1;
  pki_test::run("cd " + store_ +
                    " && openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout eca.key"
                    " -out eca.pem -subj /CN=ECA -days 5 -addext basicConstraints=critical,CA:true 2>/dev/null"
                    " && openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout eleaf.key"
                    " -out eleaf.pem -CA eca.pem -CAkey eca.key -subj /CN=eleaf -days 5 2>/dev/null",
                &rc);
  ASSERT_EQ(rc, 0);
  auto load = [](const std::string& path) {
    return CertPtr(new X509Cert(CertEngine_ParseCert(pki_test::readFile(path)), nullptr));
  };
  CertPtr ca = load(dir_ + "/ca.pem");
  CertPtr leaf = load(dir_ + "/leaf.pem");
  CertPtr eca = load(store_ + "/eca.pem");
  CertPtr eleaf = load(store_ + "/eleaf.pem");
  ASSERT_TRUE(ca->x509 && leaf->x509 && eca->x509 && eleaf->x509);
  struct Case {
    const char* what;
    const X509Cert* cert;
    const X509Cert* issuer;
    TokenVerifyResult result;
  } cases[] = {
      {"RSA leaf by its CA", leaf.get(), ca.get(), VerifyOk},
      {"RSA CA by itself", ca.get(), ca.get(), VerifyOk},
      {"P-256 leaf by its CA", eleaf.get(), eca.get(), VerifyOk},
      {"P-256 CA by itself", eca.get(), eca.get(), VerifyOk},
      {"RSA leaf by another RSA key", leaf.get(), leaf.get(), VerifyBadSignature},
      {"P-256 leaf by another P-256 key", eleaf.get(), eleaf.get(), VerifyBadSignature},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TokenVerifyCert(DefaultTokenCryptoSource(), *c.cert, *c.issuer, nullptr), c.result) << c.what;
  }

  X509Crl* crl = new X509Crl(CertEngine_ParseCrl(pki_test::readFile(dir_ + "/crl.pem")), true);
  ASSERT_NE(crl->crl, nullptr);
  EXPECT_EQ(TokenVerifyCrl(DefaultTokenCryptoSource(), *crl, *ca), VerifyOk);
  EXPECT_EQ(TokenVerifyCrl(DefaultTokenCryptoSource(), *crl, *leaf), VerifyBadSignature);
  // The revocation checks use the token manager's tokens when no other source is set.
  SetCrlVerifySource(nullptr);
  EXPECT_EQ(VerifyCrlSignature(*crl, *ca), VerifyOk);
  EXPECT_EQ(VerifyCrlSignature(*crl, *leaf), VerifyBadSignature);
  X509Crl::Release(crl);
}

// softhsm2 lists CKM_SHA256_RSA_PKCS but no ECDSA mechanism with a hash: P-256 signatures are checked by OpenSSL
// without asking the token, RSA ones still on the token.
TEST_F(TokenSourcesTest, OneStepMechanismsFromTheTokensList) {
  EXPECT_TRUE(PKCS11::Manager::Instance().IsTokenSupportOneStep(token_, kSha256Rsa));
  EXPECT_FALSE(PKCS11::Manager::Instance().IsTokenSupportOneStep(token_, 0x40011));
  EXPECT_TRUE(DefaultTokenCryptoSource().SupportsOneStep(token_, kSha256Rsa));
  EXPECT_FALSE(DefaultTokenCryptoSource().SupportsOneStep(token_, 0x40011));
}

// A preshared key is read on the token once, then kept until the next preshared-key reload, and given only while
// its token would open as before: logged out with no PIN saved, neither the token nor the kept copy gives it.
TEST_F(TokenSourcesTest, PresharedKeyKeptUntilReload) {
  ASSERT_TRUE(PKCS11::Manager::Instance().TokenLogin(token_, PKCS11::LOGIN_USER_ERASE_PIN, kPin, nullptr, nullptr));
  CertDatabase& db = CertDatabase::instance();
  struct Stop {
    CertDatabase& db;
    ~Stop() { db.StopDatabase(); }
  } stop{db};
  ASSERT_TRUE(CreatePresharedKey(db, token_, "peer", "first secret of the peer"));
  std::string value;
  ASSERT_TRUE(GetPresharedKeyByName("peer", value));
  EXPECT_EQ(value, "first secret of the peer");
  {
    // Changed on the token behind the database's back.
    bool loginFailed = false;
    std::unique_ptr<TokenCommandSession> session =
        DefaultTokenObjectSource().OpenForCommand(token_, 1, nullptr, loginFailed);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->DeletePresharedKeyObject("peer"));
    ASSERT_TRUE(session->CreatePresharedKeyObject("peer", "second secret of the peer"));
  }
  ASSERT_TRUE(GetPresharedKeyByName("peer", value));
  EXPECT_EQ(value, "first secret of the peer");
  db.ReloadPresharedKeys();
  ASSERT_TRUE(GetPresharedKeyByName("peer", value));
  EXPECT_EQ(value, "second secret of the peer");
  EXPECT_FALSE(GetPresharedKeyByName("other", value));

  PKCS11::Manager::Instance().TokenLogout(token_, nullptr);
  value.clear();
  EXPECT_FALSE(GetPresharedKeyByName("peer", value));
  EXPECT_TRUE(value.empty());
  ASSERT_TRUE(PKCS11::Manager::Instance().TokenLogin(token_, PKCS11::LOGIN_USER_ERASE_PIN, kPin, nullptr, nullptr));
  ASSERT_TRUE(GetPresharedKeyByName("peer", value));
  EXPECT_EQ(value, "second secret of the peer");
  DeletePresharedKey(db, token_, "peer");
  EXPECT_FALSE(GetPresharedKeyByName("peer", value));
}

}  // namespace
