// The smart-card logon lookup over two SoftHSM2 tokens: the user's holds a P-256 leaf with the smart-card logon key
// usage and a UPN (imported with its key), the trusted one its root (imported with the security officer's PIN); the
// chain's signatures are verified on the trusted token, not the user's.
#include <pkistore/pam_cert.h>

#include <pkistore/token_commands.h>
#include <pkistore/token_sources.h>

#include "pki_fixture.h"

#include <optstore/groups.h>
#include <optstore/listener.h>
#include <tokenhub/manager.h>

#include <dirmap/dirmap.h>
#include <vt_test/private_root.h>

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace CM;
namespace fs = std::filesystem;

const char* const kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
const std::string kPin = "1234";
const std::string kSoPin = "12345678";

// Lets unique_ptr give a certificate back through Release instead of delete, also when a failed
// ASSERT leaves SetUp early.
struct Releaser {
  void operator()(const X509Cert* cert) const { X509Cert::Release(cert); }
};
using CertPtr = std::unique_ptr<X509Cert, Releaser>;

// Both tokens live in one SoftHSM directory and are told apart by label. The database is a member
// here, not the shared instance, so it has to be passed to the lookup explicitly.
class PamSoftHsmTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (access(kSoftHsm, R_OK) != 0 || system("command -v softhsm2-util >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "softhsm2 is not installed";
    }
    char tmpl[] = "/tmp/pkipamhsm_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(systemEtcDir());
    fs::create_directories(systemVarDir());
    fs::create_directories(dir_ + "/tokens");
    std::ofstream(dir_ + "/softhsm2.conf")
        << "directories.tokendir = " << dir_ << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
    const std::string ec = " openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256";
    int rc = -1;
    // The loop needs its own exit 1, since a shell loop otherwise reports only its last round. One
    // x.cnf serves both certificates, with -extensions choosing the section: ca for the
    // self-signed root, logon for the leaf. The root is made first because the leaf is signed with
    // root.key and takes its authority key identifier from the root's subject key identifier.
    const std::string log = pki_test::runWithErrors(
        "cd " + dir_ + " && for l in user trust; do softhsm2-util --init-token --free --label $l --so-pin " + kSoPin +
            " --pin " + kPin + " >/dev/null || exit 1; done" +
            " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n"
            "[ca]\\nbasicConstraints=critical,CA:true\\nkeyUsage=critical,keyCertSign,cRLSign\\n"
            "subjectKeyIdentifier=hash\\n"
            "[logon]\\nbasicConstraints=CA:false\\nkeyUsage=critical,digitalSignature\\n"
            "extendedKeyUsage=1.3.6.1.4.1.311.20.2.2\\n"
            "subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@example.org\\n"
            "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n' > x.cnf &&" +
            ec + " -keyout root.key -out root.pem -subj /CN=root -days 30 -config x.cnf -extensions ca &&" + ec +
            " -keyout user.key -out user.pem -subj /CN=user -days 10 -CA root.pem -CAkey root.key -config x.cnf"
            " -extensions logon",
        &rc);
    ASSERT_EQ(rc, 0) << log;
    PKCS11::ProviderInfo info;
    info.path = kSoftHsm;
    info.name = "softhsm2";
    ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
    // Matching goes by label because SoftHSM assigns slot numbers and serials itself when a token
    // is initialised.
    for (const PKCS11::TokenInfo& t : tokens) {
      if (t.label == "user") user_ = t;
      if (t.label == "trust") trust_ = t;
    }
    // Both ids are checked, so a token that was not found stops the setup here and not in a
    // confusing import error.
    ASSERT_NE(user_.id, 0u);
    ASSERT_NE(trust_.id, 0u);
    db_.SetChangeNotifier([] {});
    db_.ReloadAll();

    CertPtr root(new X509Cert(CertEngine_ParseCert(pki_test::readFile(dir_ + "/root.pem")), nullptr));
    // The root goes to the trust token only, and under the security officer's PIN, which PKCS#11
    // requires for setting the trusted mark.
    ASSERT_EQ(ImportCertificate(db_, trust_, *root, CertImportTrusted, true, &kSoPin), uint32_t(ImportCertOk));
    const std::string pem = pki_test::readFile(dir_ + "/user.key");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    CertPtr leaf(new X509Cert(CertEngine_ParseCert(pki_test::readFile(dir_ + "/user.pem")), key));
    // The leaf carries its private key and goes to the user token under the user PIN, so the two
    // halves of the chain never share a token.
    ASSERT_EQ(ImportCertificate(db_, user_, *leaf, CertImportPersonal, true, &kPin), uint32_t(ImportCertOk));
  }
  void TearDown() override {
    // The option is global to the process and would otherwise carry over into the next test.
    ZOZIDUV::server.LOGON.TRUSTED_TOKEN.set("");
    // The database stops before the providers it read from are freed, and the token files are
    // removed last.
    db_.StopDatabase();
    PKCS11::Manager::Instance().FreeProviders();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string dir_;
  PKCS11::TokenInfo user_;
  PKCS11::TokenInfo trust_;
  CertDatabase db_;
};

// The tokens stay the same for all rows; only the requested UPN and the TRUSTED_TOKEN option
// change, so a differing status comes from those two alone.
TEST_F(PamSoftHsmTest, LookupOverTwoTokens) {
  struct Case {
    const char* what;
    std::string upn;
    // Other values than "trust" are put into the option unchanged, including the empty one.
    std::string trustedToken;  // "trust": the trusted token's display name
    uint32_t status;
  };
  // The second row differs from the certificate's UPN in one capital letter and gives "not found",
  // as the comparison is exact. The last two rows do match the leaf but fail on the trusted token,
  // hence a verify error: "other (0)" names neither token, and the empty value names none.
  const Case cases[] = {
      {"found", "user@example.org", "trust", PamCertFound},
      {"letter case", "user@Example.org", "trust", PamCertNotFound},
      {"root elsewhere", "user@example.org", "other (0)", PamCertVerifyError},
      {"no trusted token", "user@example.org", "", PamCertVerifyError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The display name is label, space and serial in brackets. It is put together at run time
    // because the serial is known only once the token exists.
    ZOZIDUV::server.LOGON.TRUSTED_TOKEN.set(c.trustedToken == "trust" ? trust_.label + " (" + trust_.serial + ")"
                                                                      : c.trustedToken);
    PamCert r = PamCert::GetByUPN(c.upn, nullptr, false, "PamCmd::GetUser", db_);
    EXPECT_EQ(r.status, c.status);
    // A found result brings a certificate reference that the caller has to release. It must come
    // from the user's token, not from the one holding the root.
    if (c.status == PamCertFound) {
      ASSERT_NE(r.cert, nullptr);
      EXPECT_EQ(r.cert->token.label, "user");
      EXPECT_EQ(*r.upn, "user@example.org");
      X509Cert::Release(r.cert);
    } else {
      // A refusal carries no certificate, so there is nothing to release on this branch.
      EXPECT_EQ(r.cert, nullptr);
    }
  }
}

}  // namespace
