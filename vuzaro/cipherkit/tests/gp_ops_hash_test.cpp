// Hash, MAC and HMAC objects through the interface: RFC 7836 HMAC examples, HMAC against OpenSSL's HMAC
// with the GOST provider's digests, GOST R 34.11-94 objects against its md_gost94, IMIT key meshing
// against the provider's gost-mac, and the object rules (finishing, reset, duplicate, raw data, set value).
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cipherkit/gost94.h>

#include <cstring>

#include "gp_ops_util.h"

#ifdef CIPHERKIT_HAVE_OPENSSL
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#endif

using namespace cktest;
using gpops::Bytes;

namespace {

const char* kRfc7836Key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* kRfc7836Data = "0126bdb87800af214341456563780100";
const char* kHmac256 = "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9";
const char* kHmac512 =
    "a59bab22ecae19c65fbde6e5f4e9f5d8549d31f037f9df9b905500e171923a773d5f1530f2ed7e964cb2eedc29e9ad2f3afe93b2814f79f5"
    "000ffc0366c251e6";

class CipherkitGpOpsHash : public gpops::Ops {
protected:
  std::string hmac(GPKeyHandle* k, uint32_t alg, const Bytes& data) {
    uint8_t out[64];
    uint32_t n = sizeof(out);
    EXPECT_EQ(GPGetHmac(k, alg, data.data(), static_cast<uint32_t>(data.size()), out, &n), GP_OK);
    return to_hex(out, n);
  }
  std::string mac(GPKeyHandle* k, const Bytes& data) {
    uint8_t out[16];
    uint32_t n = sizeof(out);
    EXPECT_EQ(GPGetMac(k, data.data(), static_cast<uint32_t>(data.size()), out, &n), GP_OK);
    return to_hex(out, n);
  }
  std::string object_value(uint32_t alg, GPKeyHandle* k, const Bytes& data) {
    GPHashHandle h = hash(alg, k);
    EXPECT_EQ(GPHashData(h, data.data(), static_cast<uint32_t>(data.size())), GP_OK);
    return digest(h);
  }
};

TEST_F(CipherkitGpOpsHash, Rfc7836HmacExamples) {
  const Bytes data = hex(kRfc7836Data);
  // The Magma key is held word-reversed; the HMAC takes the value as it was given.
  for (uint32_t cls : {GP_CIPHER_GOST28147, GP_CIPHER_MAGMA, GP_CIPHER_KUZNYECHIK}) {
    GPKeyHandle* k = key_from(cls, kRfc7836Key);
    EXPECT_EQ(hmac(k, GP_HASH_STREEBOG256, data), kHmac256) << cls;
    EXPECT_EQ(hmac(k, GP_HASH_STREEBOG512, data), kHmac512) << cls;
    EXPECT_EQ(object_value(GP_HASH_STREEBOG256, k, data), kHmac256) << cls;
    EXPECT_EQ(object_value(GP_HASH_STREEBOG512, k, data), kHmac512) << cls;
  }
  // The message being another key's value.
  GPKeyHandle* hk = key_from(GP_CIPHER_GOST28147, kRfc7836Key);
  GPKeyHandle* dk = key_from(GP_CIPHER_KUZNYECHIK, std::string(kRfc7836Data) + kRfc7836Data);
  uint8_t out[32];
  uint32_t n = sizeof(out);
  ASSERT_EQ(GPHmacSessionKey(hk, GP_HASH_STREEBOG256, dk, out, &n), GP_OK);
  EXPECT_EQ(to_hex(out, n), hmac(hk, GP_HASH_STREEBOG256, hex(std::string(kRfc7836Data) + kRfc7836Data)));
}

TEST_F(CipherkitGpOpsHash, HmacObjectsRestartDuplicateAndLongKeys) {
  GPKeyHandle* k = key_from(GP_CIPHER_KUZNYECHIK, random_bytes(32));
  const Bytes msg = random_bytes(300);
  for (uint32_t alg : {GP_HASH_GOST94, GP_HASH_STREEBOG256, GP_HASH_STREEBOG512}) {
    SCOPED_TRACE(alg);
    const std::string expect = hmac(k, alg, msg);
    GPHashHandle h = hash(alg, k);
    ASSERT_EQ(GPHashData(h, msg.data(), 100), GP_OK);
    GPHashHandle d = nullptr;
    ASSERT_EQ(GPDuplicateHash(h, &d), GP_OK);
    own(d);
    ASSERT_EQ(GPHashData(h, msg.data() + 100, 200), GP_OK);
    ASSERT_EQ(GPHashData(d, msg.data() + 100, 200), GP_OK);
    EXPECT_EQ(digest(h), expect);
    EXPECT_EQ(digest(d), expect);
    // Finished: the same value again, no more data; after a reset a new message with the same key.
    EXPECT_EQ(digest(h), expect);
    EXPECT_EQ(GPHashData(h, msg.data(), 1), GP_ERR_INVALID_HANDLE);
    ASSERT_EQ(GPResetHash(h), GP_OK);
    ASSERT_EQ(GPHashData(h, msg.data(), 10), GP_OK);
    EXPECT_EQ(digest(h), hmac(k, alg, Bytes(msg.begin(), msg.begin() + 10)));
  }
  // A 64-byte secret with GOST R 34.11-94 (block 32): the object keys the HMAC with the key's digest,
  // the one-shot function refuses the key.
  const Bytes secret = random_bytes(64);
  GPKeyHandle* s = key_from(GP_CIPHER_SECRET64, secret);
  GPHashHandle kd = hash(GP_HASH_GOST94);
  ASSERT_EQ(GPHashData(kd, secret.data(), 64), GP_OK);
  GPKeyHandle* hashed = key_from(GP_CIPHER_GOST28147, digest(kd));
  EXPECT_EQ(object_value(GP_HASH_GOST94, s, msg), hmac(hashed, GP_HASH_GOST94, msg));
  uint8_t out[64];
  uint32_t n = sizeof(out);
  EXPECT_EQ(GPGetHmac(s, GP_HASH_GOST94, msg.data(), 10, out, &n), GP_ERR_UNSUPPORTED);
  // With Streebog the 64-byte secret fits the block.
  EXPECT_EQ(object_value(GP_HASH_STREEBOG512, s, msg), hmac(s, GP_HASH_STREEBOG512, msg));
}

TEST_F(CipherkitGpOpsHash, ObjectRules) {
  // Size query leaves the object open; GPSetHash takes exactly the value size.
  GPHashHandle h = hash(GP_HASH_STREEBOG512);
  uint32_t n = 0;
  ASSERT_EQ(GPGetHash(h, nullptr, &n), GP_OK);
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(GPHashData(h, reinterpret_cast<const uint8_t*>("x"), 1), GP_OK);
  const Bytes value = random_bytes(64);
  EXPECT_EQ(GPSetHash(h, value.data(), 32), GP_ERR_INVALID_ARG);
  ASSERT_EQ(GPSetHash(h, value.data(), 0), GP_OK);
  EXPECT_EQ(digest(h), to_hex(value));
  uint32_t alg = 0;
  ASSERT_EQ(GPGetHashAlg(h, &alg), GP_OK);
  EXPECT_EQ(alg, 6u);

  // Raw data: "abc", take 2 -> "ab", then 5 asks too much, 0 is refused.
  GPHashHandle r = hash(GP_HASH_RAW);
  ASSERT_EQ(GPHashData(r, reinterpret_cast<const uint8_t*>("abc"), 3), GP_OK);
  uint8_t out[8];
  n = 2;
  ASSERT_EQ(GPGetHash(r, out, &n), GP_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "ab");
  n = 5;
  EXPECT_EQ(GPGetHash(r, out, &n), GP_ERR_MORE_DATA);
  EXPECT_EQ(n, 1u);
  n = 0;
  EXPECT_EQ(GPGetHash(r, out, &n), GP_ERR_INVALID_ARG);
  n = 1;
  ASSERT_EQ(GPGetHash(r, out, &n), GP_OK);
  EXPECT_EQ(out[0], 'c');

  // An unknown identifier takes data but has no value.
  GPHashHandle u = hash(9);
  EXPECT_EQ(GPHashData(u, value.data(), 10), GP_OK);
  n = 64;
  EXPECT_EQ(GPGetHash(u, out, &n), GP_ERR_FAILED);

  // MAC identifiers need a key of their own cipher.
  GPKeyHandle* magma = key_from(GP_CIPHER_MAGMA, random_bytes(32));
  GPKeyHandle* secret = key_from(GP_CIPHER_SECRET64, random_bytes(64));
  GPHashHandle x = nullptr;
  EXPECT_EQ(GPCreateHash(prov, GP_HASH_IMIT, nullptr, &x), GP_ERR_INVALID_ARG);
  EXPECT_EQ(GPCreateHash(prov, GP_HASH_IMIT, magma, &x), GP_ERR_UNSUPPORTED);
  EXPECT_EQ(GPCreateHash(prov, GP_HASH_OMAC_KUZ, magma, &x), GP_ERR_UNSUPPORTED);
  EXPECT_EQ(GPCreateHash(prov, GP_HASH_OMAC_MAGMA, secret, &x), GP_ERR_UNSUPPORTED);
  EXPECT_EQ(GPCreateHash(nullptr, GP_HASH_STREEBOG256, nullptr, &x), GP_ERR_INVALID_HANDLE);
  EXPECT_EQ(GPHashData(nullptr, value.data(), 1), GP_ERR_INVALID_HANDLE);
}

TEST_F(CipherkitGpOpsHash, MacObjectsAndOneShotMacAgree) {
  const Bytes msg = random_bytes(3000);
  for (uint32_t cls : {GP_CIPHER_GOST28147, GP_CIPHER_MAGMA, GP_CIPHER_KUZNYECHIK}) {
    SCOPED_TRACE(cls);
    GPKeyHandle* k = key_from(cls, random_bytes(32));
    const std::string once = mac(k, msg);
    // The caller's key is not meshed or counted: the same MAC again, and from an object.
    EXPECT_EQ(mac(k, msg), once);
    GPHashHandle h = hash(cls, k);
    ASSERT_EQ(GPHashData(h, msg.data(), 1500), GP_OK);
    GPHashHandle d = nullptr;
    ASSERT_EQ(GPDuplicateHash(h, &d), GP_OK);
    own(d);
    ASSERT_EQ(GPHashData(h, msg.data() + 1500, 1500), GP_OK);
    ASSERT_EQ(GPHashData(d, msg.data() + 1500, 1500), GP_OK);
    EXPECT_EQ(digest(h), once);
    EXPECT_EQ(digest(d), once);
    // After a reset the object starts again from the creating key.
    ASSERT_EQ(GPResetHash(h), GP_OK);
    ASSERT_EQ(GPHashData(h, msg.data(), 3000), GP_OK);
    EXPECT_EQ(digest(h), once);
  }
}

#ifdef CIPHERKIT_HAVE_OPENSSL

class CipherkitGpOpsHashOpenSsl : public CipherkitGpOpsHash {
protected:
  OSSL_LIB_CTX* libctx = nullptr;
  OSSL_PROVIDER* base = nullptr;
  OSSL_PROVIDER* gost = nullptr;

  void SetUp() override {
    CipherkitGpOpsHash::SetUp();
    libctx = OSSL_LIB_CTX_new();
    base = OSSL_PROVIDER_load(libctx, "default");
    gost = OSSL_PROVIDER_load(libctx, "gostprov");
    if (gost == nullptr) GTEST_SKIP() << "the OpenSSL GOST provider is not installed";
  }
  void TearDown() override {
    if (gost) OSSL_PROVIDER_unload(gost);
    if (base) OSSL_PROVIDER_unload(base);
    OSSL_LIB_CTX_free(libctx);
    CipherkitGpOpsHash::TearDown();
  }

  std::string theirs(const char* mac_name, const char* digest_name, const Bytes& key, const Bytes& data) {
    EVP_MAC* m = EVP_MAC_fetch(libctx, mac_name, nullptr);
    if (m == nullptr) return "no " + std::string(mac_name);
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(m);
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
    if (digest_name) params[0] = OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest_name), 0);
    uint8_t out[64];
    size_t n = 0;
    const bool ok = EVP_MAC_init(c, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(c, data.data(), data.size()) == 1 && EVP_MAC_final(c, out, &n, sizeof(out)) == 1;
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(m);
    return ok ? to_hex(out, n) : "failed";
  }
};

TEST_F(CipherkitGpOpsHashOpenSsl, HmacMatchesOpenSsl) {
  struct Alg {
    uint32_t id;
    const char* digest;
  };
  const Alg algs[] = {
      {GP_HASH_GOST94, "md_gost94"}, {GP_HASH_STREEBOG256, "md_gost12_256"}, {GP_HASH_STREEBOG512, "md_gost12_512"}};
  for (size_t i = 0; i < vt_test::cases(30); ++i) {
    const Bytes key = random_bytes(32), msg = random_bytes(rng()() % 400);
    GPKeyHandle* k = key_from(GP_CIPHER_GOST28147, key);
    for (const Alg& a : algs) ASSERT_EQ(hmac(k, a.id, msg), theirs("HMAC", a.digest, key, msg)) << a.digest;
  }
}

// Hash objects of kind 4 against the provider's md_gost94, the empty message included. The empty
// message skips the padding step, f(f(0, L = 0), Sigma = 0); the provider compresses one all-zero
// block first when the total length is zero, f(f(f(0, 0), L = 0), Sigma = 0). Both are rebuilt from
// the step function; both sides list byte 0 first.
TEST_F(CipherkitGpOpsHashOpenSsl, Gost94ObjectMatchesMdGost94) {
  EVP_MD* md = EVP_MD_fetch(libctx, "md_gost94", nullptr);
  if (md == nullptr) GTEST_SKIP() << "the provider lacks md_gost94";
  auto theirs = [&](const Bytes& msg) {
    uint8_t out[32];
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out, &n, md, nullptr), 1);
    return to_hex(out, n);
  };

  Gost89SboxTable table;
  gost28147_expand_sbox(&table, &gost94_sbox_vuzaropro);
  const uint8_t zero[32] = {};
  uint8_t skipped[32] = {}, zero_block[32] = {};
  for (int step = 0; step < 2; ++step) gost94_step(&table, skipped, zero);
  for (int step = 0; step < 3; ++step) gost94_step(&table, zero_block, zero);
  EXPECT_EQ(theirs({}), to_hex(zero_block, 32));
  EXPECT_NE(to_hex(skipped, 32), to_hex(zero_block, 32));
  EXPECT_EQ(digest(hash(GP_HASH_GOST94)), to_hex(skipped, 32));
  GPHashHandle h = hash(GP_HASH_GOST94);
  ASSERT_EQ(GPHashData(h, zero, 0), GP_OK);
  EXPECT_EQ(digest(h), to_hex(skipped, 32));

  for (size_t length : {size_t(1), size_t(31), size_t(32), size_t(33), size_t(64), size_t(1000)}) {
    const Bytes msg = random_bytes(length);
    EXPECT_EQ(object_value(GP_HASH_GOST94, nullptr, msg), theirs(msg)) << length;
  }
  EVP_MD_free(md);
}

// The provider's gost-mac meshes its key every 1024 bytes as RFC 4357 section 2.3 says.
TEST_F(CipherkitGpOpsHashOpenSsl, ImitKeyMeshingMatchesGostMac) {
  for (size_t length : {size_t(16), size_t(1024), size_t(1025), size_t(1032), size_t(4100)}) {
    SCOPED_TRACE(length);
    const Bytes key = random_bytes(32), msg = random_bytes(length);
    GPKeyHandle* k = key_from(GP_CIPHER_GOST28147, key);
    const std::string expect = theirs("gost-mac", nullptr, key, msg);
    EXPECT_EQ(mac(k, msg), expect);
    // Fed in odd pieces through an object, the same value.
    GPHashHandle h = hash(GP_HASH_IMIT, k);
    for (size_t off = 0; off < length; off += 333)
      ASSERT_EQ(GPHashData(h, msg.data() + off, static_cast<uint32_t>(std::min<size_t>(333, length - off))), GP_OK);
    EXPECT_EQ(digest(h), expect);
    // Without meshing only messages of at most 1024 bytes agree.
    GPKeyHandle* plain = key_from(GP_CIPHER_GOST28147, key);
    const uint32_t no_meshing = 16;
    ASSERT_EQ(GPSetKeyParam(plain, KP_MixMode, &no_meshing), GP_OK);
    if (length <= 1024)
      EXPECT_EQ(mac(plain, msg), expect);
    else
      EXPECT_NE(mac(plain, msg), expect);
  }
}

#endif

}  // namespace
