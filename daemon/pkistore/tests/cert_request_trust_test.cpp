// The certificate request list over the system's anchors, with p11-kit's trust module loaded as a token: every
// hash handed over is the SHA-1 of the SubjectPublicKeyInfo of a certificate in the system bundle, as OpenSSL encodes
// it.
#include <pkistore/cert_database.h>
#include <pkistore/ike_cert_request.h>
#include <pkistore/token_sources.h>

#include "pki_fixture.h"

#include <tokenhub/manager.h>

#include <dirmap/dirmap.h>
#include <vt_test/private_root.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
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

  // Each certificate of the bundle read by OpenSSL in this process: its key written back as DER, as `openssl pkey
  // -pubin -outform DER` writes it, and hashed. A program per certificate took a minute on a loaded machine.
  std::set<std::string> known;
  FILE* bundle = std::fopen(kBundle, "r");
  ASSERT_NE(bundle, nullptr);
  while (X509* cert = PEM_read_X509(bundle, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    if (len > 0) {
      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1(der, static_cast<size_t>(len), digest);
      std::ostringstream hex;
      for (unsigned char c : digest) hex << std::hex << std::setw(2) << std::setfill('0') << int(c);
      known.insert(hex.str());
    }
    OPENSSL_free(der);
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the file reads as a PEM error
  std::fclose(bundle);
  ASSERT_FALSE(known.empty());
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
