// OpenSSL started through the shim: GOST keys, digests and signatures work in the process, and legacy digests too.
#include <sslshim/sslshim.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <openssl/evp.h>

namespace {

bool gostEngineInstalled() { return system("openssl engine gost -t 2>/dev/null | grep -q available") == 0; }

TEST(SslShim, StartsProvidersAndTheGostEngine) {
  const bool gost = gostEngineInstalled();
  uint32_t mask = sslshim_init();
  EXPECT_EQ(mask & ~uint32_t(SSLSHIM_FAILED_GOST_ENGINE), 0u);
  EXPECT_EQ((mask & SSLSHIM_FAILED_GOST_ENGINE) == 0, gost);
  EXPECT_EQ(sslshim_init(), mask);  // a second start changes nothing

  // The legacy provider: MD4 fetches.
  EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
  EXPECT_NE(md4, nullptr);
  EVP_MD_free(md4);

  if (gost) {
    // A GOST R 34.10-2012 key made, a signature over Streebog made and checked, all inside the process.
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, nullptr);
    ASSERT_NE(kctx, nullptr);
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
    ASSERT_GT(EVP_PKEY_CTX_ctrl_str(kctx, "paramset", "A"), 0);
    ASSERT_EQ(EVP_PKEY_keygen(kctx, &key), 1);
    EVP_PKEY_CTX_free(kctx);
    const EVP_MD* md = EVP_get_digestbyname("md_gost12_256");
    ASSERT_NE(md, nullptr);
    unsigned char sig[128];
    size_t sigLen = sizeof sig;
    const unsigned char msg[] = "message";
    EVP_MD_CTX* sctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(sctx, nullptr, md, nullptr, key), 1);
    ASSERT_EQ(EVP_DigestSign(sctx, sig, &sigLen, msg, sizeof msg), 1);
    EVP_MD_CTX_free(sctx);
    EXPECT_EQ(sigLen, 64u);
    EVP_MD_CTX* vctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(vctx, nullptr, md, nullptr, key), 1);
    EXPECT_EQ(EVP_DigestVerify(vctx, sig, sigLen, msg, sizeof msg), 1);
    EVP_MD_CTX_free(vctx);
    EVP_PKEY_free(key);
  }
  EXPECT_EQ(sslshim_fini(), 0u);
  EXPECT_EQ(sslshim_fini(), 0u);
}

}  // namespace
