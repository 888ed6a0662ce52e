// PKCS#12 files of openssl pkcs12 read back, and files we write read by openssl.
#include <pkistore/cert_engine.h>
#include <pkistore/pkcs12_file.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

using namespace CM;

int sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

class Pkcs12Files : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pkcs12_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    gost_ = sh("openssl engine gost -t | grep -q available") == 0;
    ASSERT_EQ(sh("cd " + dir_ +
                 " && openssl req -x509 -nodes -newkey rsa:2048 -keyout ca.key -out ca.pem -subj /CN=ca -days 5"
                 " && openssl req -x509 -nodes -newkey rsa:2048 -keyout leaf.key -out leaf.pem -subj '/O=x/CN=leaf'"
                 " -days 5 -CA ca.pem -CAkey ca.key"
                 " && openssl pkcs12 -export -inkey leaf.key -in leaf.pem -certfile ca.pem -passout pass:secret"
                 " -out rsa.p12"
                 " && openssl pkcs12 -export -inkey leaf.key -in leaf.pem -passout pass: -out empty.p12"
                 " && openssl pkcs8 -topk8 -nocrypt -in leaf.key -outform DER -out leaf.p8"),
              0);
    if (gost_) {
      gost_ = sh("cd " + dir_ +
                 " && openssl req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout g.key"
                 " -out g.pem -subj /CN=g -days 2 && openssl pkcs12 -engine gost -export -macalg md_gost12_512"
                 " -inkey g.key -in g.pem -passout pass:secret -out gost.p12") == 0;
    }
  }
  static void TearDownTestSuite() { sh("rm -rf " + dir_); }

  static X509* pemCert(const std::string& name) { return CertEngine_ParseCert(readFile(dir_ + "/" + name)); }

  static std::string dir_;
  static bool gost_;
};
std::string Pkcs12Files::dir_;
bool Pkcs12Files::gost_ = false;

TEST_F(Pkcs12Files, OpensslFilesReadWithTheirPasswords) {
  struct Case {
    const char* file;
    const char* password;
    uint32_t result;
    size_t chain;
  } cases[] = {
      {"rsa.p12", "secret", PKCS12_READ_OK, 1},          {"rsa.p12", "wrong", PKCS12_READ_WRONG_PASSWORD, 0},
      {"rsa.p12", "", PKCS12_READ_WRONG_PASSWORD, 0},    {"empty.p12", "", PKCS12_READ_OK, 0},
      {"leaf.pem", "secret", PKCS12_READ_UNREADABLE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.password);
    std::string data = readFile(dir_ + "/" + c.file);
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::vector<X509*> chain;
    EXPECT_EQ(CertEngine_ReadPkcs12Plain(data.data(), data.size(), c.password, &cert, &key, chain), c.result);
    EXPECT_EQ(chain.size(), c.chain);
    if (c.result == PKCS12_READ_OK) {
      ASSERT_NE(cert, nullptr);
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(X509_check_private_key(cert, key), 1);
      CertInfo ci;
      CertEngine_ReadCertInfo(cert, ci);
      EXPECT_EQ(ci.subject, "O=x,CN=leaf");
    }
    CertEngine_FreeCert(cert);
    CertEngine_FreeKey(key);
    for (X509* x : chain) {
      CertEngine_FreeCert(x);
    }
    EXPECT_EQ(CertEngine_IsPkcs12(data.data(), data.size()), c.result != PKCS12_READ_UNREADABLE);
  }
}

TEST_F(Pkcs12Files, GostMacVerifiesWithTheRightPasswordOnly) {
  if (!gost_) {
    GTEST_SKIP() << "no GOST engine";
  }
  std::string data = readFile(dir_ + "/gost.p12");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(data.size()));
  ASSERT_NE(p12, nullptr);
  EXPECT_TRUE(CertEngine_VerifyPkcs12Mac(p12, "secret"));
  EXPECT_FALSE(CertEngine_VerifyPkcs12Mac(p12, "Secret"));
  EXPECT_FALSE(CertEngine_VerifyPkcs12Mac(p12, nullptr));
  PKCS12_free(p12);
}

TEST_F(Pkcs12Files, HugeMacIterationCountIsRefusedAtOnce) {
  std::string data = readFile(dir_ + "/rsa.p12");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(data.size()));
  ASSERT_NE(p12, nullptr);
  const ASN1_INTEGER* iter = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
  ASSERT_NE(iter, nullptr);
  for (uint64_t count : {uint64_t(1) << 31, uint64_t(0), kPkcs12MaxIterations + 1}) {
    SCOPED_TRACE(count);
    ASSERT_EQ(ASN1_INTEGER_set_uint64(const_cast<ASN1_INTEGER*>(iter), count), 1);
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    ASSERT_GT(n, 0);
    std::string crafted(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    auto start = std::chrono::steady_clock::now();
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::vector<X509*> chain;
    EXPECT_EQ(CertEngine_ReadPkcs12Plain(crafted.data(), crafted.size(), "secret", &cert, &key, chain),
              PKCS12_READ_UNREADABLE);
    EXPECT_FALSE(CertEngine_VerifyPkcs12Mac(p12, "secret"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(cert, nullptr);
  }
  PKCS12_free(p12);
}

TEST_F(Pkcs12Files, ExportReadsBackWithOpenssl) {
  X509* leaf = pemCert("leaf.pem");
  X509* ca = pemCert("ca.pem");
  ASSERT_TRUE(leaf && ca);
  std::string key = readFile(dir_ + "/leaf.p8");
  struct Case {
    const char* what;
    std::string key;
    const char* password;
    uint32_t result;
  } cases[] = {
      {"with key", key, "pw", PKCS12_EXPORT_WITH_KEY},
      {"without key", "", "pw", PKCS12_EXPORT_WITHOUT_KEY},
      {"without key, empty password", "", "", PKCS12_EXPORT_WITHOUT_KEY},
      {"unreadable key", "junk", "pw", PKCS12_EXPORT_BAD_KEY},
      {"key under empty password", key, "", PKCS12_EXPORT_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "unchanged";
    EXPECT_EQ(CertEngine_ExportPkcs12({leaf, ca}, c.key, c.password, out), c.result);
    if (c.result > PKCS12_EXPORT_WITHOUT_KEY) {
      EXPECT_EQ(out, "unchanged");
      continue;
    }
    writeFile(dir_ + "/out.p12", out);
    EXPECT_EQ(sh("openssl pkcs12 -in " + dir_ + "/out.p12 -passin pass:" + c.password + " -info -noout"), 0);
    X509* cert = nullptr;
    EVP_PKEY* k = nullptr;
    std::vector<X509*> chain;
    ASSERT_EQ(CertEngine_ReadPkcs12Plain(out.data(), out.size(), c.password, &cert, &k, chain), PKCS12_READ_OK);
    ASSERT_EQ(chain.size(), c.result == PKCS12_EXPORT_WITH_KEY ? 1u : 2u);
    EXPECT_EQ(k != nullptr, c.result == PKCS12_EXPORT_WITH_KEY);
    CertEngine_FreeCert(cert);
    CertEngine_FreeKey(k);
    for (X509* x : chain) {
      CertEngine_FreeCert(x);
    }
  }
  std::string out;
  EXPECT_EQ(CertEngine_ExportPkcs12({}, "", "pw", out), PKCS12_EXPORT_FAILED);
  CertEngine_FreeCert(leaf);
  CertEngine_FreeCert(ca);
}

}  // namespace

namespace {

// Sets the PBKDF2 count of every PBES2-encrypted safe of a PFX and renews its MAC (one iteration).
std::string withSafeIterations(const std::string& pfx, uint64_t count) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pfx.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(pfx.size()));
  STACK_OF(PKCS7)* safes = p12 ? PKCS12_unpack_authsafes(p12) : nullptr;
  int changed = 0;
  for (int i = 0; safes && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    if (OBJ_obj2nid(p7->type) != NID_pkcs7_encrypted) {
      continue;
    }
    X509_ALGOR* alg = p7->d.encrypted->enc_data->algorithm;
    auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
    if (pbe2 == nullptr) {
      continue;
    }
    auto* kdf =
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
    ASN1_INTEGER_set_uint64(kdf->iter, count);
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf, &pbe2->keyfunc->parameter);
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &alg->parameter);
    PBKDF2PARAM_free(kdf);
    PBE2PARAM_free(pbe2);
    ++changed;
  }
  std::string out;
  if (changed > 0 && PKCS12_pack_authsafes(p12, safes) == 1 &&
      PKCS12_set_mac(p12, "pw", -1, nullptr, 0, 1, nullptr) == 1) {
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    if (n > 0) {
      out.assign(reinterpret_cast<char*>(der), size_t(n));
    }
    OPENSSL_free(der);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  return out;
}

// Key-derivation counts out of range in the encrypted contents make the file unreadable at once, even with a MAC
// that verifies.
TEST_F(Pkcs12Files, BadEncryptionIterationCountIsRefused) {
  ASSERT_EQ(sh("cd " + dir_ + " && openssl pkcs12 -export -iter 2048 -inkey leaf.key -in leaf.pem -passout pass:pw" +
               " -out iter.p12"),
            0);
  const std::string original = readFile(dir_ + "/iter.p12");
  for (uint64_t count : {uint64_t(1) << 31, kPkcs12MaxIterations + 1, uint64_t(2048)}) {
    SCOPED_TRACE(count);
    std::string crafted = withSafeIterations(original, count);
    ASSERT_FALSE(crafted.empty());
    auto start = std::chrono::steady_clock::now();
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::vector<X509*> chain;
    EXPECT_EQ(CertEngine_ReadPkcs12Plain(crafted.data(), crafted.size(), "pw", &cert, &key, chain),
              count == 2048 ? PKCS12_READ_OK : PKCS12_READ_UNREADABLE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(cert != nullptr, count == 2048);
    CertEngine_FreeCert(cert);
    CertEngine_FreeKey(key);
  }
}

}  // namespace
