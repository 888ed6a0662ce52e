// Key derivation through the interface: GPDeriveKeyPBKDF2 against the R 50.1.111-2016 examples,
// GPDiversifyKey against the RFC 7836 KDF example, and the material rules of GPDeriveKey.
#include <gtest/gtest.h>

#include "gp_ops_util.h"

using namespace cktest;
using gpops::Bytes;

namespace {

class CipherkitGpOpsKdf : public gpops::Ops {
protected:
  GPStatus pbkdf2(uint32_t cls, const std::string& password, const std::string& salt, uint32_t iterations,
                  uint32_t output_length, uint32_t offset, GPKeyHandle** out) {
    const GPStatus s =
        GPDeriveKeyPBKDF2(prov, cls, reinterpret_cast<const uint8_t*>(password.data()),
                          static_cast<uint32_t>(password.size()), reinterpret_cast<const uint8_t*>(salt.data()),
                          static_cast<uint32_t>(salt.size()), iterations, output_length, offset, out);
    if (s == GP_OK) own(*out);
    return s;
  }
  std::string pbkdf2_value(uint32_t cls, const std::string& password, const std::string& salt, uint32_t iterations,
                           uint32_t output_length, uint32_t offset) {
    GPKeyHandle* k = nullptr;
    EXPECT_EQ(pbkdf2(cls, password, salt, iterations, output_length, offset, &k), GP_OK);
    return k ? value_of(k) : "";
  }
};

TEST_F(CipherkitGpOpsKdf, Pbkdf2ExamplesThroughTheInterface) {
  // R 50.1.111-2016: "password"/"salt", 4096 iterations: T_1 split in halves.
  EXPECT_EQ(pbkdf2_value(GP_CIPHER_KUZNYECHIK, "password", "salt", 4096, 64, 0),
            "e52deb9a2d2aaff4e2ac9d47a41f34c20376591c67807f0477e32549dc341bc7");
  EXPECT_EQ(pbkdf2_value(GP_CIPHER_MAGMA, "password", "salt", 4096, 64, 32),
            "867c09841b6d58e29d0347c996301d55df0d34e47cf68f4e3c2cdaf1d9ab86c3");
  // Output length 96, offset 64: the first 32 bytes of T_2.
  EXPECT_EQ(pbkdf2_value(GP_CIPHER_KUZNYECHIK, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
                         96, 64),
            "bd2421ee9bb71183ba882ceebfef259f33f9e27dc6178cb89dc37428cf9cc52a");
  // Counts 0 and 1 make the same key.
  EXPECT_EQ(pbkdf2_value(GP_CIPHER_MAGMA, "pw", "s", 0, 32, 0), pbkdf2_value(GP_CIPHER_MAGMA, "pw", "s", 1, 32, 0));
  EXPECT_EQ(pbkdf2_value(GP_CIPHER_MAGMA, "password", "salt", 1, 32, 0),
            "64770af7f748c3b1c9ac831dbcfd85c26111b30a8a657ddc3056b80ca73e040d");

  GPKeyHandle* k = nullptr;
  struct Case {
    uint32_t cls, output, offset;
  };
  for (const Case& c :
       {Case{GP_CIPHER_KUZNYECHIK, 129, 0}, Case{GP_CIPHER_KUZNYECHIK, 96, 65}, Case{GP_CIPHER_KUZNYECHIK, 64, 65},
        Case{GP_CIPHER_KUZNYECHIK, 31, 0}, Case{GP_CIPHER_KUZNYECHIK, 64, 0xFFFFFFF0u},
        Case{GP_CIPHER_GOST28147, 64, 0}, Case{GP_CIPHER_SECRET64, 64, 0}})
    EXPECT_EQ(pbkdf2(c.cls, "p", "s", 1, c.output, c.offset, &k), GP_ERR_INVALID_ARG) << c.output << " " << c.offset;
  EXPECT_EQ(GPDeriveKeyPBKDF2(prov, GP_CIPHER_MAGMA, nullptr, 0, nullptr, 0, 1, 32, 0, nullptr), GP_ERR_INVALID_ARG);
  EXPECT_EQ(GPDeriveKeyPBKDF2(nullptr, GP_CIPHER_MAGMA, nullptr, 0, nullptr, 0, 1, 32, 0, &k), GP_ERR_INVALID_HANDLE);
}

TEST_F(CipherkitGpOpsKdf, Rfc7836KdfThroughDiversification) {
  const Bytes label = hex("26bdb878"), seed = hex("af21434145656378");
  for (uint32_t cls : {GP_CIPHER_GOST28147, GP_CIPHER_MAGMA, GP_CIPHER_KUZNYECHIK}) {
    GPKeyHandle* base =
        key_from(cls, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", GP_KEYMODE_CTR);
    GPKeyHandle* d = nullptr;
    ASSERT_EQ(GPDiversifyKey(base, GP_DIVERSIFY_KDF256, label.data(), 4, seed.data(), 8, &d), GP_OK);
    own(d);
    EXPECT_EQ(value_of(d), "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9") << cls;
    // The new key has the base key's class and mode.
    uint32_t v = 0, n = 4;
    ASSERT_EQ(GPGetKeyParam(d, KP_Alg, &v, &n), GP_OK);
    EXPECT_EQ(v, cls);
    ASSERT_EQ(GPGetKeyParam(d, KP_Mode, &v, &n), GP_OK);
    EXPECT_EQ(v, uint32_t(GP_KEYMODE_CTR));
  }
  GPKeyHandle* base = key_from(GP_CIPHER_KUZNYECHIK, random_bytes(32));
  GPKeyHandle* d = nullptr;
  EXPECT_EQ(GPDiversifyKey(base, GP_DIVERSIFY_KDF256, label.data(), 0, seed.data(), 8, &d), GP_ERR_INVALID_ARG);
  EXPECT_EQ(GPDiversifyKey(base, GP_DIVERSIFY_KDF256, nullptr, 4, seed.data(), 8, &d), GP_ERR_INVALID_ARG);
  EXPECT_EQ(GPDiversifyKey(base, GP_DIVERSIFY_KDF256, label.data(), 4, seed.data(), 0, &d), GP_ERR_INVALID_ARG);
  GPKeyHandle* secret = key_from(GP_CIPHER_SECRET64, random_bytes(64));
  EXPECT_EQ(GPDiversifyKey(secret, GP_DIVERSIFY_KDF256, label.data(), 4, seed.data(), 8, &d), GP_ERR_UNSUPPORTED);
}

TEST_F(CipherkitGpOpsKdf, Gost28147DiversificationSeedRules) {
  GPKeyHandle* base = key_from(GP_CIPHER_GOST28147, random_bytes(32));
  const uint32_t sbox = 2;
  ASSERT_EQ(GPSetKeyParam(base, KP_Sbox, &sbox), GP_OK);
  const Bytes seed5 = random_bytes(5);
  Bytes seed40;
  while (seed40.size() < 40) seed40.push_back(seed5[seed40.size() % 5]);
  GPKeyHandle *a = nullptr, *b = nullptr;
  ASSERT_EQ(GPDiversifyKey(base, GP_DIVERSIFY_CRYPTOPRO, nullptr, 0, seed5.data(), 5, &a), GP_OK);
  own(a);
  ASSERT_EQ(GPDiversifyKey(base, GP_DIVERSIFY_CRYPTOPRO, nullptr, 0, seed40.data(), 40, &b), GP_OK);
  own(b);
  EXPECT_EQ(value_of(a), value_of(b));
  EXPECT_NE(value_of(a), value_of(base));
  // The base key's S-box set is used but not passed on.
  uint32_t v = 0, n = 4;
  ASSERT_EQ(GPGetKeyParam(a, KP_Sbox, &v, &n), GP_OK);
  EXPECT_EQ(v, 1u);
  GPKeyHandle* x = nullptr;
  EXPECT_EQ(GPDiversifyKey(base, GP_DIVERSIFY_CRYPTOPRO, nullptr, 0, seed40.data(), 3, &x), GP_ERR_INVALID_ARG);
  EXPECT_EQ(GPDiversifyKey(base, GP_DIVERSIFY_CRYPTOPRO, nullptr, 0, random_bytes(41).data(), 41, &x),
            GP_ERR_INVALID_ARG);
  // Magma and Kuznyechik keys have no S-box table for this method.
  GPKeyHandle* magma = key_from(GP_CIPHER_MAGMA, random_bytes(32));
  EXPECT_EQ(GPDiversifyKey(magma, GP_DIVERSIFY_CRYPTOPRO, nullptr, 0, seed5.data(), 5, &x), GP_ERR_UNSUPPORTED);
  EXPECT_EQ(GPDiversifyKey(nullptr, GP_DIVERSIFY_CRYPTOPRO, nullptr, 0, seed5.data(), 5, &x), GP_ERR_INVALID_HANDLE);
}

TEST_F(CipherkitGpOpsKdf, DeriveKeyMaterialRules) {
  // Raw data holding 40 bytes: class 1 takes the first 32 and leaves 8; class 4 wants 64 and takes nothing.
  const Bytes forty = random_bytes(40);
  GPHashHandle raw = hash(GP_HASH_RAW);
  ASSERT_EQ(GPHashData(raw, forty.data(), 40), GP_OK);
  GPKeyHandle* k = nullptr;
  EXPECT_EQ(GPDeriveKey(prov, GP_CIPHER_SECRET64, raw, &k), GP_ERR_MORE_DATA);
  ASSERT_EQ(GPDeriveKey(prov, GP_CIPHER_GOST28147, raw, &k), GP_OK);
  own(k);
  EXPECT_EQ(value_of(k), to_hex(forty.data(), 32));
  uint32_t n = 64;
  uint8_t rest[64];
  EXPECT_EQ(GPGetHash(raw, rest, &n), GP_ERR_MORE_DATA);
  EXPECT_EQ(n, 8u);

  // A Streebog-512 value: class 1 takes its first 32 bytes, the object keeps the whole digest.
  GPHashHandle h = hash(GP_HASH_STREEBOG512);
  ASSERT_EQ(GPHashData(h, forty.data(), 40), GP_OK);
  ASSERT_EQ(GPDeriveKey(prov, GP_CIPHER_MAGMA, h, &k), GP_OK);
  own(k);
  const std::string whole = digest(h);
  EXPECT_EQ(whole.size(), 128u);
  EXPECT_EQ(value_of(k), whole.substr(0, 64));
  ASSERT_EQ(GPDeriveKey(prov, GP_CIPHER_SECRET64, h, &k), GP_OK);
  own(k);
  EXPECT_EQ(value_of(k, 64), whole);

  // Values shorter than the key are refused instead of filling it with whatever follows them.
  GPKeyHandle* mac_key = key_from(GP_CIPHER_GOST28147, random_bytes(32));
  GPHashHandle imit = hash(GP_HASH_IMIT, mac_key);
  EXPECT_EQ(GPDeriveKey(prov, GP_CIPHER_GOST28147, imit, &k), GP_ERR_INVALID_ARG);
  GPHashHandle s256 = hash(GP_HASH_STREEBOG256);
  EXPECT_EQ(GPDeriveKey(prov, GP_CIPHER_SECRET64, s256, &k), GP_ERR_INVALID_ARG);
  EXPECT_EQ(GPDeriveKey(prov, 7, s256, &k), GP_ERR_INVALID_ARG);
  GPHashHandle unknown = hash(9);
  EXPECT_EQ(GPDeriveKey(prov, GP_CIPHER_GOST28147, unknown, &k), GP_ERR_FAILED);
  EXPECT_EQ(GPDeriveKey(prov, GP_CIPHER_GOST28147, nullptr, &k), GP_ERR_INVALID_HANDLE);
  EXPECT_EQ(GPDeriveKey(prov, GP_CIPHER_GOST28147, s256, nullptr), GP_ERR_INVALID_ARG);
}

}  // namespace
