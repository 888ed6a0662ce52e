// Local certificate selection over two personal certificates imported with their keys into a SoftHSM2 token, under
// two authorities imported as trusted: mode 1 takes the first without asking, mode 3 offers the later valid-from
// first, and the peer's request for one authority (`openssl pkey -pubin -outform DER | sha1sum`) picks the
// certificate under it.
#include <pkistore/ike_local_select.h>

#include <pkistore/token_commands.h>
#include <pkistore/token_sources.h>

#include "pki_fixture.h"

#include <tokenhub/manager.h>
#include <tokenhub/wire.h>

#include <dirmap/dirmap.h>
#include <vt_test/private_root.h>

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace {

using namespace CM;
namespace fs = std::filesystem;

// Checks local certificate selection against a real PKCS#11 module instead of an in-memory token
// source. SetUp builds everything in a scratch directory: it initialises a token, has openssl make
// the authorities and leaves, loads the module into the process-wide manager and imports the
// certificates through the database under test. It also installs an asker that answers with
// whatever is offered first, so the order of the offer decides the result. The test then runs its
// selections on that one database, and the running count of questions shows which of them had to
// ask.
const char* const kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
const std::string kPin = "1234";
const std::string kSoPin = "12345678";

struct Releaser {
  void operator()(const X509Cert* cert) const { X509Cert::Release(cert); }
};
using CertPtr = std::unique_ptr<X509Cert, Releaser>;

// Request filter callback: turns the raw hash bytes into lower-case hex and compares them with the
// text read from ca1.sha1, whose final newline is why one is appended here. Bytes 0A FF become
// "0aff". The width has to be set again for each byte because the stream drops it after one
// output, and the unsigned loop variable keeps FF from widening to a negative int.
bool acceptsHex(const std::string& data, void* context) {
  std::ostringstream s;
  for (unsigned char ch : data) s << std::hex << std::setw(2) << std::setfill('0') << int(ch);
  return s.str() + "\n" == *static_cast<const std::string*>(context);
}

class LocalSoftHsmTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping here leaves dir_ empty, and googletest still calls TearDown, which is why that
    // method tests dir_ before removing anything.
    if (access(kSoftHsm, R_OK) != 0 || system("command -v softhsm2-util faketime >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "softhsm2 or faketime is not installed";
    }
    char tmpl[] = "/tmp/pkilocalhsm_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(systemEtcDir());
    fs::create_directories(systemVarDir());
    fs::create_directories(dir_ + "/tokens");
    std::ofstream(dir_ + "/softhsm2.conf")
        << "directories.tokendir = " << dir_ << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
    // Must be set before softhsm2-util runs and before the module is loaded: the child process
    // inherits it, and both have to read the same token directory.
    setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
    const std::string ec = " openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256";
    int rc = -1;
    // Certificate a is made with the clock two days back and b at the present time, so b has the
    // later valid-from while both are still valid. They hang under different authorities, which
    // lets a request for ca1 single out a. The explicit exit in the loop is needed because a shell
    // loop otherwise returns only the status of its last round.
    const std::string log = pki_test::runWithErrors(
        "cd " + dir_ + " && softhsm2-util --init-token --free --label keys --so-pin " + kSoPin + " --pin " + kPin +
            " >/dev/null" +
            " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n"
            "[ca]\\nbasicConstraints=critical,CA:true\\nkeyUsage=critical,keyCertSign,cRLSign\\n"
            "subjectKeyIdentifier=hash\\n"
            "[ee]\\nbasicConstraints=CA:false\\nkeyUsage=digitalSignature\\n"
            "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n' > x.cnf" +
            " && for c in ca1 ca2; do" + ec +
            " -keyout $c.key -out $c.pem -subj /CN=$c -days 30 -config x.cnf -extensions ca || exit 1; done" +
            " && faketime -f -2d" + ec +
            " -keyout a.key -out a.pem -subj /CN=a -days 10 -CA ca1.pem -CAkey ca1.key -config x.cnf -extensions ee"
            " &&" +
            ec +
            " -keyout b.key -out b.pem -subj /CN=b -days 10 -CA ca2.pem -CAkey ca2.key -config x.cnf -extensions ee"
            " && openssl x509 -in ca1.pem -pubkey -noout | openssl pkey -pubin -outform DER | sha1sum | cut -c1-40"
            " > ca1.sha1",
        &rc);
    ASSERT_EQ(rc, 0) << log;
    PKCS11::ProviderInfo info;
    info.path = kSoftHsm;
    info.name = "softhsm2";
    ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
    // The token is found by label, since SoftHSM2 also lists an uninitialised slot and picks slot
    // numbers itself.
    for (const PKCS11::TokenInfo& t : tokens) {
      if (t.label == "keys") token_ = t;
    }
    ASSERT_NE(token_.id, 0u);
    db_.SetChangeNotifier([] {});
    db_.ReloadAll();
    // Authorities go in with the security officer's PIN and the personal certificates below with
    // the user's: PKCS#11 lets only the security officer mark a certificate as trusted.
    for (const char* ca : {"ca1", "ca2"}) {
      CertPtr c(new X509Cert(CertEngine_ParseCert(pki_test::readFile(dir_ + "/" + ca + ".pem")), nullptr));
      ASSERT_EQ(ImportCertificate(db_, token_, *c, CertImportTrusted, true, &kSoPin), uint32_t(ImportCertOk));
    }
    for (const char* name : {"a", "b"}) {
      const std::string pem = pki_test::readFile(dir_ + "/" + name + ".key");
      // The BIO reads from pem without copying it, so pem has to outlive it. The key is handed on
      // to the X509Cert and not freed here.
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      CertPtr leaf(new X509Cert(CertEngine_ParseCert(pki_test::readFile(dir_ + "/" + name + ".pem")), key));
      ASSERT_EQ(ImportCertificate(db_, token_, *leaf, CertImportPersonal, true, &kPin), uint32_t(ImportCertOk));
    }
    // The payload is both question and answer: a count and that many certificates come in, and a
    // byte 1 followed by the chosen certificate goes out.
    SetLocalCertAsker([this](std::string& payload) {
      ++asked_;
      CommandStreamIn in(payload);
      const uint32_t n = in.readU32();
      offered_.clear();
      CertInfo first;
      for (uint32_t i = 0; i < n; ++i) {
        CertInfo offered_info;
        ReadCertInfoWire(in, offered_info);
        offered_.push_back(offered_info.subject);
        if (i == 0) first = offered_info;
      }
      std::string reply;
      CommandStreamOut out(reply);
      out.writeU8(1);
      WriteCertInfoWire(out, first);
      payload = reply;
      return true;
    });
  }
  void TearDown() override {
    // The asker captures this fixture, so it is removed before the fixture goes away.
    SetLocalCertAsker(nullptr);
    db_.StopDatabase();
    PKCS11::Manager::Instance().FreeProviders();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string dir_;
  PKCS11::TokenInfo token_;
  CertDatabase db_;
  int asked_ = 0;
  std::vector<std::string> offered_;
};

TEST_F(LocalSoftHsmTest, ModesAndRequests) {
  const LocalAuthSection section{"rule", 0, {}, {}, false, nullptr};
  LocalSelection first =
      IkeSelectLocalCertificate(nullptr, section, SelectHandleFirst, nullptr, nullptr, DefaultLogIdent(), db_);
  CertPtr holdFirst(first.cert);
  EXPECT_EQ(first.code, LocalSelected);
  ASSERT_NE(first.cert, nullptr);
  EXPECT_EQ(first.cert->token.label, "keys");
  EXPECT_EQ(asked_, 0);

  LocalSelection all = IkeSelectLocalCertificate(nullptr, section, SelectAll, nullptr, nullptr, DefaultLogIdent(), db_);
  CertPtr holdAll(all.cert);
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(offered_, (std::vector<std::string>{"CN=b", "CN=a"}));
  EXPECT_EQ(all.code, LocalSelected);
  ASSERT_NE(all.cert, nullptr);
  EXPECT_EQ(all.cert->info.subject, "CN=b");

  const std::string hash = pki_test::readFile(dir_ + "/ca1.sha1");
  CertRequestFilter requests{1, &acceptsHex, const_cast<std::string*>(&hash)};
  LocalSelection requested =
      IkeSelectLocalCertificate(nullptr, section, SelectAll, nullptr, &requests, DefaultLogIdent(), db_);
  CertPtr holdRequested(requested.cert);
  // Still one question in total: the request leaves a single candidate, so even the asking mode
  // has nothing to ask.
  EXPECT_EQ(asked_, 1);
  ASSERT_NE(requested.cert, nullptr);
  EXPECT_EQ(requested.cert->info.subject, "CN=a");
}

}  // namespace
