// A SoftHSM2 token in a private store holding a chain made by the pki tool: a root CA (trusted) and two personal
// certificates with their keys on the token, RSA-2048 ("CN=rsa") and P-256 ("CN=ec"). The user is logged in.
#pragma once

#include <pkistore/cert_database.h>
#include <pkistore/token_commands.h>

#include "pki_fixture.h"

#include <tokenhub/manager.h>

#include <dirmap/dirmap.h>
#include <vt_test/private_root.h>

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ike_softhsm {

// SetUp probes this path for read access and later registers the same path as the provider, so the
// skip test and the load agree.
const char* const kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
const std::string kPin = "1234";
const std::string kSoPin = "12345678";

// Each test gets a fresh directory, token and database load. rsa_ and ec_ are references taken
// from the personal store in SetUp and given back in TearDown, so a test body may use them but
// must not release them.
class TokenChain : public ::testing::Test {
protected:
  void SetUp() override {
    // GoogleTest still runs TearDown after a skip, with dir_ empty and both certificate pointers
    // null.
    if (access(kSoftHsm, R_OK) != 0 || system("command -v softhsm2-util pki >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "softhsm2 or the pki tool is not installed";
    }
    char tmpl[] = "/tmp/pkiike_XXXXXX";
    // mkdtemp writes the final name into tmpl, hence a writable array. dir_ is set only after
    // success, so TearDown removes only a directory made here.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(systemEtcDir());
    std::filesystem::create_directories(systemVarDir());
    std::filesystem::create_directories(dir_ + "/tokens");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before SoftHSM reads it.
    std::ofstream(dir_ + "/softhsm2.conf")
        << "directories.tokendir = " << dir_ << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
    // Must come before softhsm2-util runs and before the provider is added: the child process
    // inherits the variable and the module in this process reads it, so both use the same token
    // directory.
    setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
    // The keys and certificates are made once for every test process of the build folder; each copies them.
    std::string log;
    // The CA comes first because both leaves are issued with ca.key. An empty result means
    // failure, with the reason in log.
    const std::string chain = pki_test::sharedFiles(
        "ike_softhsm_chain",
        "pki --gen --type rsa --size 2048 --outform pem > ca.key"
        " && pki --self --in ca.key --dn 'CN=Test CA' --ca --outform pem > ca.pem"
        " && pki --gen --type rsa --size 2048 --outform pem > rsa.key"
        " && pki --issue --in rsa.key --type priv --cacert ca.pem --cakey ca.key --dn CN=rsa --outform pem"
        " > rsa.pem"
        " && pki --gen --type ecdsa --size 256 --outform pem > ec.key"
        " && pki --issue --in ec.key --type priv --cacert ca.pem --cakey ca.key --dn CN=ec --outform pem > ec.pem",
        &log);
    ASSERT_FALSE(chain.empty()) << log;
    int rc = -1;
    // The label given here is what the token search below matches. The files are copied into dir_
    // so that path("ca.pem") and the like work in tests, and the && links make any failing step
    // show in rc.
    log = pki_test::runWithErrors("cd " + dir_ + " && softhsm2-util --init-token --free --label ike --so-pin " +
                                      kSoPin + " --pin " + kPin + " >/dev/null && cp " + chain + "/ca.key " + chain +
                                      "/ca.pem " + chain + "/rsa.key " + chain + "/rsa.pem " + chain + "/ec.key " +
                                      chain + "/ec.pem .",
                                  &rc);
    ASSERT_EQ(rc, 0) << log;
    PKCS11::ProviderInfo info;
    info.path = kSoftHsm;
    info.name = "softhsm2";
    ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
    for (const PKCS11::TokenInfo& t : tokens) {
      if (t.label == "ike") token_ = t;
    }
    // A zero id means that no listed token had the label and token_ kept its initial value.
    ASSERT_NE(token_.id, 0u);
    CM::CertDatabase& db = CM::CertDatabase::instance();
    db.SetChangeNotifier([] {});
    db.ReloadAll();
    CM::X509Cert* ca = new CM::X509Cert(CM::CertEngine_ParseCert(pki_test::readFile(dir_ + "/ca.pem")), nullptr);
    // PKCS#11 lets only the security officer mark a certificate as trusted, so this import takes
    // kSoPin, while the leaves below take the user PIN.
    ASSERT_EQ(CM::ImportCertificate(db, token_, *ca, CM::CertImportTrusted, true, &kSoPin), 0u);
    CM::X509Cert::Release(ca);
    for (const char* name : {"rsa", "ec"}) {
      const std::string pem = pki_test::readFile(dir_ + "/" + name + ".key");
      // The memory BIO reads straight from pem without copying, so pem has to outlive the parsing.
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      ASSERT_NE(key, nullptr) << name;
      CM::X509Cert* leaf =
          new CM::X509Cert(CM::CertEngine_ParseCert(pki_test::readFile(dir_ + "/" + name + ".pem")), key);
      ASSERT_EQ(CM::ImportCertificate(db, token_, *leaf, CM::CertImportPersonal, false, &kPin), 0u) << name;
      CM::X509Cert::Release(leaf);
    }
    ASSERT_TRUE(PKCS11::Manager::Instance().TokenLogin(token_, PKCS11::LOGIN_USER_KEEP_PIN, kPin, nullptr, nullptr));
    // CopyStore hands over references: the two wanted certificates are kept for the tests and any
    // other is released at once.
    for (CM::X509Cert* cert : db.CopyStore(CM::CertStore::Personal)) {
      if (cert->info.subject == "CN=rsa") {
        rsa_ = cert;
      } else if (cert->info.subject == "CN=ec") {
        ec_ = cert;
      } else {
        CM::X509Cert::Release(cert);
      }
    }
    ASSERT_NE(rsa_, nullptr);
    ASSERT_NE(ec_, nullptr);
  }

  // Certificates go back first, then the database stops, then the providers are freed, and the
  // token files are deleted only when nothing above uses them.
  void TearDown() override {
    CM::X509Cert::Release(rsa_);
    CM::X509Cert::Release(ec_);
    CM::CertDatabase::instance().StopDatabase();
    PKCS11::Manager::Instance().FreeProviders();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Replaces an existing file of that name; the data is on disk when the call returns, as the
  // stream closes within the statement.
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }

  std::string dir_;
  PKCS11::TokenInfo token_;
  CM::X509Cert* rsa_ = nullptr;
  CM::X509Cert* ec_ = nullptr;
};

}  // namespace ike_softhsm
