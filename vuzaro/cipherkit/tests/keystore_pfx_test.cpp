// PFX codec: structure rules with a simple test protection, and the passphrase protection through the
// provider (checked against OpenSSL's parser and its GOST engine when present).
#include <cipherkit/pfx.h>
#include <cipherkit/pfx_crypt.h>
#include <cipherkit/streebog.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "gp_test_env.h"
#include "keystore_test_util.h"
#include "test_util.h"

using namespace cipherkit;
using cktest::hex;
using cktest::to_hex;

namespace {

pkcs12_bag_t bag(uint32_t kind, const std::string& value, const asn_bytes& name = {}, const asn_bytes& id = {}) {
  pkcs12_bag_t b;
  b.kind = kind;
  b.value.assign(value.begin(), value.end());
  b.friendly_name = name;
  b.local_key_id = id;
  return b;
}

// A key bag value as the container writes one: a GOST PrivateKeyInfo.
std::string key_info(uint8_t fill) {
  uint8_t key[64];
  std::memset(key, fill, sizeof key);
  pkcs8_pki_gost_t pki{1, sizeof key, key};
  asn_bytes der;
  asn_write_pkcs8_pki_gost(pki, der);
  return std::string(der.begin(), der.end());
}

// odd_name: a friendly name of an odd byte count, which the codec carries unchanged (OpenSSL refuses it).
pkcs12_easy_t sample(bool odd_name = true) {
  pkcs12_easy_t e;
  e.plain.push_back(bag(PFX_BAG_CERT, "certificate bytes", {'k', 0, 'e', 0, 'y', 0}, {1, 2, 3, 4, 5, 6, 7, 8}));
  e.plain.push_back(bag(PFX_BAG_KEY, key_info(0x11), odd_name ? asn_bytes{'o', 0, 'd'} : asn_bytes{'o', 0}));
  e.encrypted.push_back(bag(PFX_BAG_KEY, key_info(0x22), {}, {9, 9, 9, 9, 9, 9, 9, 9}));
  return e;
}

void expect_same_bags(const std::vector<pkcs12_bag_t>& a, const std::vector<pkcs12_bag_t>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].kind, b[i].kind) << i;
    EXPECT_EQ(a[i].value, b[i].value) << i;
    EXPECT_EQ(a[i].friendly_name, b[i].friendly_name) << i;
    EXPECT_EQ(a[i].local_key_id, b[i].local_key_id) << i;
  }
}

}  // namespace

TEST(KeystorePfx, StructureRoundTripWithTestProtection) {
  kstest::DigestPbe pbe;
  pkcs12_easy_t in = sample();
  asn_bytes der;
  asn_write_pkcs12_easy(in, &pbe, der);
  pkcs12_easy_t out;
  ASSERT_TRUE(asn_read_pkcs12_easy(der.data(), der.size(), &pbe, out));
  expect_same_bags(out.plain, in.plain);
  expect_same_bags(out.encrypted, in.encrypted);
  EXPECT_EQ(out.mac.iterations, 1u);

  // Without a key the plain bags read and the encrypted content is skipped.
  VuzaroPFXNull null_pbe;
  pkcs12_easy_t plain_only;
  ASSERT_TRUE(asn_read_pkcs12_easy(der.data(), der.size(), &null_pbe, plain_only));
  expect_same_bags(plain_only.plain, in.plain);
  EXPECT_TRUE(plain_only.encrypted.empty());

  // One changed byte breaks the MAC.
  asn_bytes bad = der;
  bad[bad.size() / 2] ^= 1;
  pkcs12_easy_t ignored;
  EXPECT_FALSE(asn_read_pkcs12_easy(bad.data(), bad.size(), &pbe, ignored));
}

TEST(KeystorePfx, EmptyObjectAndVersions) {
  kstest::DigestPbe pbe;
  pkcs12_easy_t empty;
  asn_bytes der;
  asn_write_pkcs12_easy(empty, &pbe, der);
  // The AuthenticatedSafe is the empty SEQUENCE inside the data OCTET STRING.
  EXPECT_NE(to_hex(der).find("a0040402"
                             "3000"),
            std::string::npos);
  pkcs12_easy_t out;
  ASSERT_TRUE(asn_read_pkcs12_easy(der.data(), der.size(), &pbe, out));
  EXPECT_TRUE(out.plain.empty());
  EXPECT_TRUE(out.encrypted.empty());

  // Version 2, and 3 in two bytes, are refused.
  ASSERT_EQ(to_hex(der.data() + 2, 3), "020103");
  for (const char* version : {"020102", "02020003"}) {
    asn_bytes v(der.begin(), der.begin() + 2);
    asn_bytes rest(der.begin() + 5, der.end());
    asn_bytes ver = hex(version);
    v.insert(v.end(), ver.begin(), ver.end());
    v.insert(v.end(), rest.begin(), rest.end());
    v[1] = static_cast<uint8_t>(v.size() - 2);
    pkcs12_easy_t o;
    VuzaroPFXNull null_pbe;
    EXPECT_FALSE(asn_read_pkcs12_easy(v.data(), v.size(), &null_pbe, o)) << version;
  }
}

TEST(KeystorePfx, MacDataRules) {
  struct Case {
    const char* mac_data;  // content of the MacData SEQUENCE
    bool ok;
    uint32_t iterations;
  } cases[] = {
      {"300e300a06082a85030701010203"
       "0400"
       "0400"
       "020107",
       true, 7},
      {"300e300a06082a85030701010203"
       "0400"
       "0400",
       true, 1},  // no INTEGER: 1
      {"300e300a06082a85030701010402"
       "0400"
       "0400",
       true, 1},  // HMAC OID accepted
      {"300c300806062a8503020209"
       "0400"
       "0400",
       true, 1},  // GOST R 34.11-94
      {"300e300a06082a85030701010203"
       "0400"
       "0400"
       "020100",
       false, 0},  // 0 refused
      {"300e300a06082a85030701010203"
       "0400"
       "0400"
       "0200",
       false, 0},  // empty INTEGER
      {"300e300a06082a85030701010203"
       "0400"
       "0400"
       "0201ff",
       false, 0},  // negative
      {"300b300706052b0e03021a"
       "0400"
       "0400",
       false, 0},  // SHA-1
  };
  for (const auto& c : cases) {
    asn_bytes v = hex(c.mac_data);
    pkcs12_mac_t mac;
    EXPECT_EQ(asn_read_pkcs12_MacData(v.data(), v.size(), mac), c.ok) << c.mac_data;
    if (c.ok) {
      EXPECT_EQ(mac.iterations, c.iterations);
    }
  }

  // A PFX without MacData is refused even without a key.
  asn_bytes no_mac =
      hex("3016"
          "020103"
          "3011"
          "06092a864886f70d010701"
          "a004"
          "0402"
          "3000");
  no_mac[1] = static_cast<uint8_t>(no_mac.size() - 2);
  VuzaroPFXNull null_pbe;
  pkcs12_easy_t o;
  EXPECT_FALSE(asn_read_pkcs12_easy(no_mac.data(), no_mac.size(), &null_pbe, o));
}

TEST(KeystorePfx, EncryptedDataVersionAndShroudedBags) {
  // EncryptedData { version 1 } is refused.
  asn_bytes enc =
      hex("3003"
          "020101");
  asn_pkcs7_encrypted_t out;
  EXPECT_FALSE(asn_read_pkcs7_encrypted_data(enc.data(), enc.size(), out));

  // A shrouded key bag that cannot be decrypted stays as it was, as kind 0 in the encrypted list.
  pkcs8_encrypted_pki_gost_t p;
  uint8_t salt[8] = {1}, ukm[16] = {2}, data[5] = {3, 4, 5, 6, 7};
  p.cipher = PBES2_KUZ_CTR_ACPKM;
  p.prf = PBES2_PRF_HMAC_STREEBOG512;
  p.salt = salt;
  p.salt_length = sizeof salt;
  p.iterations = 2000;
  p.iv = ukm;
  p.iv_length = sizeof ukm;
  p.data = data;
  p.data_length = sizeof data;
  asn_bytes epki;
  asn_write_pkcs8_encrypted_pki_gost(p, epki);
  pkcs12_easy_t e;
  pkcs12_bag_t shrouded;
  shrouded.kind = PFX_BAG_SHROUDED;
  shrouded.value = epki;
  e.plain.push_back(shrouded);  // written into the plain contents
  kstest::DigestPbe pbe;
  asn_bytes der;
  asn_write_pkcs12_easy(e, &pbe, der);
  VuzaroPFXNull null_pbe;
  pkcs12_easy_t read;
  ASSERT_TRUE(asn_read_pkcs12_easy(der.data(), der.size(), &null_pbe, read));
  ASSERT_EQ(read.encrypted.size(), 1u);
  EXPECT_EQ(read.encrypted[0].kind, PFX_BAG_SHROUDED);
  EXPECT_EQ(read.encrypted[0].value, epki);
  EXPECT_EQ(read.shrouded().size(), 1u);
}

class KeystorePfxCrypt : public ::testing::Test {
protected:
  void SetUp() override {
    gptest::init();
    provider_ = std::make_unique<gptest::Provider>();
    uint8_t pass[] = "correct horse";
    streebog256(pass, sizeof pass - 1, key_);
    streebog256(reinterpret_cast<const uint8_t*>("wrong"), 5, wrong_);
  }
  static void streebog256(const uint8_t* d, size_t n, uint8_t out[32]) {
    StreebogContext c;
    streebog_init(&c, 256);
    streebog_update(&c, d, n);
    streebog_final(&c, out);
  }
  std::unique_ptr<gptest::Provider> provider_;
  uint8_t key_[32];
  uint8_t wrong_[32];
};

TEST_F(KeystorePfxCrypt, RoundTripFreshSaltsAndWrongKey) {
  pkcs12_easy_t in = sample();
  VuzaroPFXCrypt pbe(*provider_, key_);
  asn_bytes a, b;
  asn_write_pkcs12_easy(in, &pbe, a);
  asn_write_pkcs12_easy(in, &pbe, b);
  ASSERT_EQ(pbe.success(), 1);
  EXPECT_NE(a, b);  // fresh salts and UKM
  for (const asn_bytes* der : {&a, &b}) {
    pkcs12_easy_t out;
    VuzaroPFXCrypt reader(*provider_, key_);
    ASSERT_TRUE(asn_read_pkcs12_easy(der->data(), der->size(), &reader, out));
    expect_same_bags(out.plain, in.plain);
    expect_same_bags(out.encrypted, in.encrypted);
    EXPECT_EQ(out.mac.iterations, 2000u);
    EXPECT_EQ(out.mac.mac.size(), 64u);
  }
  VuzaroPFXCrypt wrong(*provider_, wrong_);
  pkcs12_easy_t out;
  EXPECT_FALSE(asn_read_pkcs12_easy(a.data(), a.size(), &wrong, out));
  VuzaroPFXNull null_pbe;
  pkcs12_easy_t plain_only;
  ASSERT_TRUE(asn_read_pkcs12_easy(a.data(), a.size(), &null_pbe, plain_only));
  expect_same_bags(plain_only.plain, in.plain);
  EXPECT_TRUE(plain_only.encrypted.empty());
}

TEST_F(KeystorePfxCrypt, ShortMacAndShortUkm) {
  VuzaroPFXCrypt pbe(*provider_, key_);
  pkcs12_mac_t mac;
  mac.digest_kind = PFX_MAC_GOST94;
  mac.mac.assign(32, 0);
  mac.salt.assign(32, 1);
  mac.iterations = 1;
  uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_FALSE(pbe.checkMac(mac, data, sizeof data));

  // An encrypted content whose UKM has 7 bytes does not decrypt; the read succeeds without its bags.
  struct ShortUkm final : pbe_vuzaro_t {
    VuzaroPFXCrypt* inner;
    uint8_t ukm[7] = {1, 2, 3, 4, 5, 6, 7};
    bool checkMac(const pkcs12_mac_t& m, const uint8_t* b, size_t n) override { return inner->checkMac(m, b, n); }
    bool makeMac(const uint8_t* b, size_t n, pkcs12_mac_t& m) override { return inner->makeMac(b, n, m); }
    bool decrypt(const pkcs8_encrypted_pki_gost_t& p, const uint8_t* c, size_t n, asn_bytes& o) override {
      return inner->decrypt(p, c, n, o);
    }
    bool encrypt(const uint8_t* t, size_t n, pkcs8_encrypted_pki_gost_t& p, asn_bytes& o) override {
      bool ok = inner->encrypt(t, n, p, o);
      p.iv = ukm;
      p.iv_length = sizeof ukm;
      return ok;
    }
  } short_ukm;
  short_ukm.inner = &pbe;
  pkcs12_easy_t in = sample();
  asn_bytes der;
  asn_write_pkcs12_easy(in, &short_ukm, der);
  pkcs12_easy_t out;
  VuzaroPFXCrypt reader(*provider_, key_);
  ASSERT_TRUE(asn_read_pkcs12_easy(der.data(), der.size(), &reader, out));
  EXPECT_EQ(out.plain.size(), in.plain.size());
  EXPECT_TRUE(out.encrypted.empty());
}

TEST_F(KeystorePfxCrypt, OpenSslParsesAndListsBags) {
  if (!kstest::have_openssl()) GTEST_SKIP() << "openssl not installed";
  pkcs12_easy_t in = sample(false);
  // OpenSSL decodes what it lists: the certificate bag needs a real certificate.
  std::string cert_file = gptest::root() + "/cert.der";
  kstest::run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bag -keyout " +
              gptest::root() + "/cert.key -outform DER -out " + cert_file + " 2>&1");
  in.plain[0].value = kstest::read_file(cert_file);
  ASSERT_FALSE(in.plain[0].value.empty());
  VuzaroPFXCrypt pbe(*provider_, key_);
  asn_bytes der;
  asn_write_pkcs12_easy(in, &pbe, der);
  std::string file = gptest::root() + "/part.pfx";
  kstest::write_file(file, der);
  std::string parsed = kstest::asn1parse_deep(file);
  for (const char* name :
       {"pkcs7-data", "pkcs7-encryptedData", "PBES2", "PBKDF2", "HMAC GOST 34.11-2012 512 bit", "kuznyechik-ctr-acpkm",
        "GOST R 34.11-2012 with 512 bit hash", "certBag", "keyBag", "localKeyID", "friendlyName"}) {
    EXPECT_NE(parsed.find(name), std::string::npos) << name << "\n" << parsed;
  }
  EXPECT_EQ(parsed.find("Error"), std::string::npos) << parsed;
  if (!kstest::have_gost_engine()) GTEST_SKIP() << "GOST engine not installed";
  std::string info =
      kstest::run("openssl pkcs12 -engine gost -info -nomacver -noenc -passin pass:x -in " + file + " 2>&1");
  // The plain bags are listed; the encrypted content needs the passphrase key, which is binary.
  for (const char* line :
       {"PKCS7 Data", "Certificate bag", "subject=CN = bag", "Key bag", "localKeyID: 01 02 03 04 05 06 07 08"}) {
    EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
  }
}
