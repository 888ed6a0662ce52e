// The database over a SoftHSM2 store filled by pkcs11-tool: a key pair with its certificate is personal, a CA is
// other, a lone public key is a key pair without certificate; identifiers and DER agree with the tool's view;
// objects found again keep their handle and a deleted one leaves.
#include <pkistore/cert_database.h>

#include "pki_fixture.h"
#include "softhsm_source.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace CM;
using pki_test::PkiFiles;

// Fills a SoftHSM2 token with the command line tools, loads it into a CertDatabase through
// SoftHsmSource and checks which store each object lands in. SetUp creates the token inside the
// folder of PkiFiles and sets SOFTHSM2_CONF, which has to happen before the test loads the module,
// because SoftHSM finds its token folder through that variable. The test then loads the database
// twice, with a deletion by the tool in between, and compares the stores. Each test gets its own
// token, while the certificates are shared by the suite.
const char* const kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

class SoftHsmDatabaseTest : public PkiFiles {
protected:
  void SetUp() override {
    if (access(kSoftHsm, R_OK) != 0 || system("command -v softhsm2-util pkcs11-tool >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "softhsm2 and opensc are not installed";
    }
    store_ = dir_ + "/hsm";
    std::filesystem::create_directories(store_ + "/tokens");
    std::ofstream(store_ + "/softhsm2.conf")
        << "directories.tokendir = " << store_ << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
    // The tools inherit the variable and the module loaded into this process reads it too, so both
    // work on the same token. The 1 replaces a value already set in the environment.
    setenv("SOFTHSM2_CONF", (store_ + "/softhsm2.conf").c_str(), 1);
    int rc = -1;
    const std::string tool = std::string("pkcs11-tool --module ") + kSoftHsm + " --login --pin 1234";
    // Identifier 01 gets the leaf's private key, public key and certificate, 02 the CA certificate
    // alone, and 03 a public key alone. The steps are joined by &&, so rc is nonzero as soon as
    // one of them fails.
    pki_test::run("cd " + dir_ +
                      " && softhsm2-util --init-token --free --label certs --so-pin 12345678 --pin 1234 >/dev/null"
                      " && openssl pkey -in leaf.key -outform DER -out leaf.key.der"
                      " && openssl pkey -in leaf.key -pubout -outform DER -out leaf.pub.der"
                      " && openssl x509 -in leaf.pem -outform DER -out leaf.der"
                      " && openssl x509 -in ca.pem -outform DER -out ca.der"
                      " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out lone.key"
                      " && openssl pkey -in lone.key -pubout -outform DER -out lone.pub.der"
                      " && " +
                      tool +
                      " --write-object leaf.key.der --type privkey --id 01 >/dev/null 2>&1"
                      " && " +
                      tool +
                      " --write-object leaf.pub.der --type pubkey --id 01 >/dev/null 2>&1"
                      " && " +
                      tool +
                      " --write-object leaf.der --type cert --id 01 >/dev/null 2>&1"
                      " && " +
                      tool +
                      " --write-object ca.der --type cert --id 02 >/dev/null 2>&1"
                      " && " +
                      tool + " --write-object lone.pub.der --type pubkey --id 03 >/dev/null 2>&1",
                  &rc);
    ASSERT_EQ(rc, 0);
    tool_ = tool;
  }
  void TearDown() override {
    // store_ is still empty when SetUp skipped the test, and then there is nothing to remove.
    if (!store_.empty()) std::filesystem::remove_all(store_);
  }

  std::vector<X509Cert*> objects(CertDatabase& db, CertStore store) {
    // The lock is held until the returned list has been copied; it does not cover later use of the
    // pointers.
    CertDatabase::ReadLock hold(db);
    return db.Store(store);
  }

  std::string store_;
  std::string tool_;
};

TEST_F(SoftHsmDatabaseTest, ObjectsMadeByPkcs11Tool) {
  // Declared before db, so it is destroyed after the database that points to it.
  softhsm_test::SoftHsmSource source(kSoftHsm);
  ASSERT_TRUE(source.ok());
  CertDatabase db;
  db.SetTokenSource(&source);
  int notified = 0;
  db.SetChangeNotifier([&] { ++notified; });
  db.ReloadAll();
  // A reload notifies once, however many stores it fills.
  EXPECT_EQ(notified, 1);

  std::vector<X509Cert*> personal = objects(db, CertStore::Personal);
  std::vector<X509Cert*> other = objects(db, CertStore::Other);
  std::vector<X509Cert*> underdone = objects(db, CertStore::Underdone);
  ASSERT_EQ(personal.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  ASSERT_EQ(underdone.size(), 1u);
  // The tool takes the identifier as hex, so 01 is stored as one byte, and the label holds that
  // raw byte.
  EXPECT_EQ(personal[0]->info.label, "\x01");
  EXPECT_EQ(personal[0]->der, file("leaf.der"));
  EXPECT_EQ(personal[0]->token.label, "certs");
  EXPECT_EQ(other[0]->info.label, "\x02");
  EXPECT_EQ(other[0]->der, file("ca.der"));
  EXPECT_EQ(underdone[0]->info.label, "\x03");
  EXPECT_EQ(underdone[0]->info.subject, "Key Pair without Certificate");
  // The tool lists the same identifiers.
  const std::string listed = pki_test::run(tool_ + " -O 2>/dev/null");
  for (const char* id : {"ID:         01", "ID:         02", "ID:         03"}) {
    EXPECT_NE(listed.find(id), std::string::npos) << id << "\n" << listed;
  }

  // Unchanged objects keep their handle; a deleted certificate leaves.
  int rc = -1;
  pki_test::run(tool_ + " --delete-object --type cert --id 02 >/dev/null 2>&1", &rc);
  ASSERT_EQ(rc, 0);
  db.ReloadAll();
  // This compares addresses: the reload must keep the same X509Cert objects, and equal new ones
  // would fail.
  EXPECT_EQ(objects(db, CertStore::Personal), personal);
  EXPECT_EQ(objects(db, CertStore::Underdone), underdone);
  EXPECT_TRUE(objects(db, CertStore::Other).empty());
  EXPECT_EQ(notified, 2);
  db.StopDatabase();
}

}  // namespace
