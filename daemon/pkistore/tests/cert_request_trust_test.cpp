// The certificate request list over the system's anchors, with p11-kit's trust module loaded as a token: every
// hash handed over is the SHA-1 of the SubjectPublicKeyInfo of a certificate in the system bundle, as `openssl pkey
// -pubin -outform DER | sha1sum` computes it.
#include <pkistore/cert_database.h>
#include <pkistore/ike_cert_request.h>
#include <pkistore/token_sources.h>

#include "pki_fixture.h"

#include <tokenhub/manager.h>

#include <dirmap/dirmap.h>
#include <vt_test/private_root.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <iomanip>
#include <set>
#include <sstream>

namespace {

using namespace CM;
namespace fs = std::filesystem;

const char* const kTrustModule = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so";
const char* const kBundle = "/etc/ssl/certs/ca-certificates.crt";

void collect(const std::string& data, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(data);
}

TEST(CertRequestTrust, SystemAnchorsAreListed) {
  if (access(kTrustModule, R_OK) != 0 || access(kBundle, R_OK) != 0) {
    GTEST_SKIP() << "p11-kit-modules or the system's certificate bundle is not installed";
  }
  fs::create_directories(systemEtcDir());
  fs::create_directories(systemVarDir());
  PKCS11::ProviderInfo info;
  info.path = kTrustModule;
  info.name = "p11-kit-trust";
  ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
  CertDatabase db;
  db.ReloadAll();

  std::vector<std::string> hashes;
  EXPECT_TRUE(IkeBuildCertRequestList(&collect, &hashes, CertDataSpkiSha1, nullptr, DefaultLogIdent(), db));
  db.StopDatabase();
  PKCS11::Manager::Instance().FreeProviders();
  ASSERT_FALSE(hashes.empty());

  char tmpl[] = "/tmp/pkitrust_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  int rc = -1;
  const std::string bundle = pki_test::run(
      "cd " + dir + " && awk '/BEGIN CERT/{n++} {print > (\"c\" n \".pem\")}' " + kBundle +
          " && for f in c*.pem; do openssl x509 -in $f -pubkey -noout 2>/dev/null | openssl pkey -pubin -outform DER"
          " 2>/dev/null | sha1sum | cut -c1-40; done",
      &rc);
  pki_test::run("rm -rf " + dir);
  ASSERT_EQ(rc, 0);
  std::set<std::string> known;
  std::istringstream lines(bundle);
  for (std::string line; std::getline(lines, line);) known.insert(line);
  for (const std::string& h : hashes) {
    ASSERT_EQ(h.size(), 20u);
    std::ostringstream hex;
    for (unsigned char c : h) hex << std::hex << std::setw(2) << std::setfill('0') << int(c);
    EXPECT_EQ(known.count(hex.str()), 1u) << hex.str();
  }
  // Most of the bundle's anchors are valid now and listed.
  EXPECT_GT(hashes.size() * 2, known.size()) << hashes.size() << " of " << known.size();
}

}  // namespace
