// PKCS#8 keys and PKCS#12 files made by OpenSSL with its GOST engine, read and written through a
// callback object that does the password work with OpenSSL (this test's stand-in for the
// certificate manager's callbacks).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <derkit/der.h>
#include <derkit/pkcs12.h>
#include <derkit/pkcs8.h>

#include "test_util.h"

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

using derkit_test::run;
using derkit_test::to_hex;

namespace {

const char* password = "s3cret";

ENGINE* gost_engine() {
  static ENGINE* e = [] {
    ENGINE_load_builtin_engines();
    ENGINE* g = ENGINE_by_id("gost");
    if (g && ENGINE_init(g)) ENGINE_set_default(g, ENGINE_METHOD_ALL);
    return g;
  }();
  return e;
}

// The TC26 PKCS#12 MAC: PBKDF2-HMAC-Streebog-512 to 96 octets, the last 32 key HMAC-Streebog-512.
bool gost_mac(const unsigned char* salt, size_t salt_len, uint32_t iter, const unsigned char* d, size_t n,
              unsigned char* out, unsigned int* out_len) {
  const EVP_MD* md = EVP_get_digestbyname("md_gost12_512");
  unsigned char key[96];
  if (md == nullptr || !PKCS5_PBKDF2_HMAC(password, static_cast<int>(strlen(password)), salt,
                                          static_cast<int>(salt_len), static_cast<int>(iter), md, sizeof key, key))
    return false;
  return HMAC(md, key + 64, 32, d, n, out, out_len) != nullptr;
}

struct openssl_pbe : pbe_vuzaro_t {
  unsigned char salt[8], digest[64], iv[8], enc_salt[8];
  bool checkMac(const pkcs12_mac_t& mac, const unsigned char* d, size_t n) override {
    unsigned char out[64];
    unsigned int len = 0;
    return mac.kind == 1 && gost_mac(mac.salt, mac.salt_len, mac.iterations, d, n, out, &len) &&
           len == mac.digest_len && memcmp(out, mac.digest, len) == 0;
  }
  bool makeMac(const unsigned char* d, size_t n, pkcs12_mac_t& mac) override {
    unsigned int len = 0;
    if (RAND_bytes(salt, sizeof salt) != 1 || !gost_mac(salt, sizeof salt, 2048, d, n, digest, &len)) return false;
    mac.kind = 1;
    mac.salt = salt;
    mac.salt_len = sizeof salt;
    mac.iterations = 2048;
    mac.digest = digest;
    mac.digest_len = len;
    return true;
  }
  // PBES2 through OpenSSL with the AlgorithmIdentifier derkit writes for the parameters.
  bool crypt(const pkcs8_encrypted_pki_gost_t& p, const unsigned char* d, size_t n, std::string& out, int enc) {
    std::string alg;
    asn_append_pbes2_alg(p, alg);
    const unsigned char* ap = reinterpret_cast<const unsigned char*>(alg.data());
    X509_ALGOR* algor = d2i_X509_ALGOR(nullptr, &ap, static_cast<long>(alg.size()));
    unsigned char* res = nullptr;
    int res_len = 0;
    bool ok = algor && PKCS12_pbe_crypt(algor, password, static_cast<int>(strlen(password)), d, static_cast<int>(n),
                                        &res, &res_len, enc);
    if (ok) out.assign(reinterpret_cast<char*>(res), static_cast<size_t>(res_len));
    OPENSSL_free(res);
    X509_ALGOR_free(algor);
    return ok;
  }
  bool decrypt(const pkcs8_encrypted_pki_gost_t& p, const unsigned char* d, size_t n, std::string& plain) override {
    return crypt(p, d, n, plain, 0);
  }
  bool encrypt(const unsigned char* d, size_t n, pkcs8_encrypted_pki_gost_t& p, std::string& ct) override {
    if (RAND_bytes(enc_salt, sizeof enc_salt) != 1 || RAND_bytes(iv, sizeof iv) != 1) return false;
    p.cipher = 0;
    p.prf = 1;
    p.salt = enc_salt;
    p.salt_len = sizeof enc_salt;
    p.iterations = 2048;
    p.iv = iv;
    p.iv_len = sizeof iv;
    return crypt(p, d, n, ct, 1);
  }
};

class DerkitGost : public ::testing::Test {
protected:
  void SetUp() override {
    if (!derkit_test::have_gost_engine() || gost_engine() == nullptr)
      GTEST_SKIP() << "OpenSSL GOST engine not installed";
    char t[] = "/tmp/derkit-gost-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override {
    if (!dir.empty()) run("rm -rf " + dir);
  }
  std::string ossl(const std::string& args) {
    // GOST 28147-89 with the CryptoPro-A parameter set, as derkit writes it.
    return "cd " + dir + " && CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet openssl " + args;
  }
  std::string dir;
};

TEST_F(DerkitGost, Pkcs8KeysFromOpenssl) {
  for (const char* alg : {"gost2012_256", "gost2012_512"}) {
    ASSERT_TRUE(run(ossl(std::string("genpkey -engine gost -algorithm ") + alg +
                         +(std::string(alg) == "gost2012_256" ? " -pkeyopt paramset:TCA" : " -pkeyopt paramset:A") +
                         " -outform DER -out k.der 2>/dev/null")));
    std::string der = derkit_test::read_file(dir + "/k.der");
    pkcs8_pki_gost_t k;
    ASSERT_TRUE(asn_read_pkcs8_pki_gost(der.data(), der.size(), k)) << alg;
    EXPECT_EQ(k.type, std::string(alg) == "gost2012_256" ? 1u : 2u);
    EXPECT_EQ(k.key_len, k.type == 1 ? 32u : 64u);
    // Our writing of the same key is read by OpenSSL and gives the same public key.
    std::string ours;
    asn_write_pkcs8_pki_gost(k, ours);
    derkit_test::write_file(dir + "/ours.der", ours);
    std::string pub1, pub2;
    ASSERT_TRUE(
        run(ossl("pkey -engine gost -inform DER -in k.der -pubout -outform DER 2>/dev/null | od -An -tx1"), &pub1));
    ASSERT_TRUE(
        run(ossl("pkey -engine gost -inform DER -in ours.der -pubout -outform DER 2>/dev/null | od -An -tx1"), &pub2));
    EXPECT_EQ(pub1, pub2) << alg;
    // The SubjectPublicKeyInfo (TC26 parameter set alone) reads as a GOST key.
    std::string spki;
    ASSERT_TRUE(run(ossl("pkey -engine gost -inform DER -in k.der -pubout -outform DER -out p.der 2>/dev/null")));
    spki = derkit_test::read_file(dir + "/p.der");
    asn_pubkey_t pk;
    asn_gost_pubkey_t g;
    ASSERT_TRUE(asn_read_pubkey(spki.data(), spki.size(), pk));
    ASSERT_TRUE(asn_read_gost_pubkey(pk, g)) << alg;
    EXPECT_EQ(g.key_len, k.type == 1 ? 64u : 128u);
    EXPECT_EQ(PKI_OID_TO_KEY_ALG(pk.alg, pk.alg_len), k.type == 1 ? 0x10Fu : 0x110u);
  }
}

// "friendlyName: X" and "localKeyID: AA BB ..." lines of `openssl pkcs12 -info`.
std::string info_field(const std::string& info, const std::string& name) {
  size_t at = info.find(name + ": ");
  if (at == std::string::npos) return "";
  size_t end = info.find('\n', at);
  std::string v = info.substr(at + name.size() + 2, end - at - name.size() - 2);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

TEST_F(DerkitGost, Pkcs12FromOpensslAndBack) {
  openssl_pbe pbe;
  for (const char* alg : {"gost2012_256", "gost2012_512"}) {
    ASSERT_TRUE(run(
        ossl(std::string("genpkey -engine gost -algorithm ") + alg + " -pkeyopt paramset:A -out k.pem 2>/dev/null")));
    ASSERT_TRUE(
        run(ossl("req -engine gost -new -x509 -key k.pem -subj /CN=Test/O=Org/C=RU -days 30 -out c.pem 2>/dev/null")));
    ASSERT_TRUE(
        run(ossl(std::string("pkcs12 -engine gost -export -inkey k.pem -in c.pem -name \"My Key\" -passout pass:") +
                 password + " -keypbe gost89 -certpbe gost89 -macalg md_gost12_512 -out p.pfx 2>/dev/null")));
    std::string pfx = derkit_test::read_file(dir + "/p.pfx");
    pkcs12_easy_t c;
    ASSERT_TRUE(asn_read_pkcs12_easy(pfx.data(), pfx.size(), &pbe, c)) << alg;
    EXPECT_EQ(c.mac_data.kind, 1u);
    EXPECT_EQ(c.mac_data.iterations, 2048u);
    EXPECT_TRUE(c.items.empty());
    ASSERT_EQ(c.protected_items.size(), 2u);  // the certificate's encrypted content, then the shrouded key
    const pkcs12_item_t& cert = c.protected_items.front();
    const pkcs12_item_t& key = c.protected_items.back();
    EXPECT_EQ(cert.kind, 2u);
    EXPECT_EQ(key.kind, 1u);
    std::string info;
    ASSERT_TRUE(
        run(ossl(std::string("pkcs12 -engine gost -info -in p.pfx -nodes -passin pass:") + password + " 2>&1"), &info));
    std::string name = info_field(info, "friendlyName");
    std::string id = info_field(info, "localKeyID");
    EXPECT_EQ(name, "My Key");
    for (const pkcs12_item_t* item : {&cert, &key}) {
      std::string fn;
      for (size_t i = 1; i < item->friendly_name_len; i += 2) fn += static_cast<char>(item->friendly_name[i]);
      EXPECT_EQ(fn, name);
      EXPECT_EQ(to_hex(item->local_key_id, item->local_key_id_len), id);
    }
    std::string cert_der;
    ASSERT_TRUE(run(ossl("x509 -in c.pem -outform DER -out c.der 2>/dev/null")));
    cert_der = derkit_test::read_file(dir + "/c.der");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cert.data), cert.data_len), cert_der);
    pkcs8_pki_gost_t k;
    ASSERT_TRUE(asn_read_pkcs8_pki_gost(key.data, key.data_len, k));
    ASSERT_TRUE(run(ossl("pkey -engine gost -in k.pem -outform DER -out k.der 2>/dev/null")));
    std::string kder = derkit_test::read_file(dir + "/k.der");
    pkcs8_pki_gost_t k2;
    ASSERT_TRUE(asn_read_pkcs8_pki_gost(kder.data(), kder.size(), k2));
    EXPECT_EQ(to_hex(k.key, k.key_len), to_hex(k2.key, k2.key_len));

    // A wrong password fails the MAC check.
    struct wrong : openssl_pbe {
      bool checkMac(const pkcs12_mac_t&, const unsigned char*, size_t) override { return false; }
    } w;
    pkcs12_easy_t c2;
    EXPECT_FALSE(asn_read_pkcs12_easy(pfx.data(), pfx.size(), &w, c2));

    // Our writing of the same items is read by OpenSSL with the same names, identifier and key.
    pkcs12_easy_t out;
    out.items.push_back(cert);
    out.protected_items.push_back(key);
    std::string ours;
    ASSERT_TRUE(asn_write_pkcs12_easy(out, &pbe, ours));
    derkit_test::write_file(dir + "/ours.pfx", ours);
    std::string info2;
    ASSERT_TRUE(run(
        ossl(std::string("pkcs12 -engine gost -info -in ours.pfx -nodes -passin pass:") + password + " 2>&1"), &info2))
        << info2;
    EXPECT_NE(info2.find("MAC: GOST R 34.11-2012 with 512 bit hash, Iteration 2048"), std::string::npos) << info2;
    EXPECT_EQ(info_field(info2, "friendlyName"), name);
    EXPECT_EQ(info_field(info2, "localKeyID"), id);
    EXPECT_NE(info2.find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_NE(info2.find("BEGIN CERTIFICATE"), std::string::npos);
    // And reads back through derkit.
    pkcs12_easy_t again;
    ASSERT_TRUE(asn_read_pkcs12_easy(ours.data(), ours.size(), &pbe, again));
    EXPECT_EQ(again.items.size(), 1u);
    EXPECT_EQ(again.protected_items.size(), 1u);
  }
}

}  // namespace
