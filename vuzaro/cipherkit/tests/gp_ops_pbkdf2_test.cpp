// PBKDF2-HMAC-Streebog-512: the R 50.1.111-2016 examples and OpenSSL's PBKDF2 with the GOST provider's
// Streebog-512 over random passwords (short, block-sized and longer than the block), salts and counts.
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <string>

#include "provider/gp_kdf_pbkdf2.h"
#include "test_util.h"

#ifdef CIPHERKIT_HAVE_OPENSSL
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#endif

using namespace cktest;

namespace {

std::string pbkdf2(const std::string& password, const std::string& salt, uint32_t iterations, size_t length) {
  std::vector<uint8_t> out(128);
  gp_pbkdf2_streebog512(reinterpret_cast<const uint8_t*>(password.data()), static_cast<uint32_t>(password.size()),
                        reinterpret_cast<const uint8_t*>(salt.data()), static_cast<uint32_t>(salt.size()), iterations,
                        length > 64 ? 2 : 1, out.data());
  return to_hex(out.data(), length);
}

TEST(CipherkitGpOpsPbkdf2, R5011112016Examples) {
  struct Case {
    std::string password, salt;
    uint32_t iterations;
    size_t length;
    const char* expect;
  };
  const Case cases[] = {
      {"password", "salt", 1, 64,
       "64770af7f748c3b1c9ac831dbcfd85c26111b30a8a657ddc3056b80ca73e040d2854fd36811f6d825cc4ab66ec0a68a490a9e5cf5156b3a"
       "2"
       "b7eecddbf9a16b47"},
      {"password", "salt", 2, 64,
       "5a585bafdfbb6e8830d6d68aa3b43ac00d2e4aebce01c9b31c2caed56f0236d4d34b2b8fbd2c4e89d54d46f50e47d45bbac301571743119"
       "e"
       "8d3c42ba66d348de"},
      {"password", "salt", 4096, 64,
       "e52deb9a2d2aaff4e2ac9d47a41f34c20376591c67807f0477e32549dc341bc7867c09841b6d58e29d0347c996301d55df0d34e47cf68f4"
       "e"
       "3c2cdaf1d9ab86c3"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 100,
       "b2d8f1245fc4d29274802057e4b54e0a0753aa22fc53760b301cf008679e58fe4bee9addcae99ba2b0b20f431a9c5e50f395c89387d0945"
       "a"
       "edeca6eb4015dfc2bd2421ee9bb71183ba882ceebfef259f33f9e27dc6178cb89dc37428cf9cc52a2baa2d3a"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 64,
       "50df062885b69801a3c10248eb0a27ab6e522ffeb20c991c660f001475d73a4e167f782c18e97e92976d9c1d970831ea78ccb879f67068c"
       "d"
       "ac1910740844e830"},
  };
  for (const Case& c : cases) EXPECT_EQ(pbkdf2(c.password, c.salt, c.iterations, c.length), c.expect) << c.iterations;
  // A count of 0 counts as 1.
  EXPECT_EQ(pbkdf2("password", "salt", 0, 64), pbkdf2("password", "salt", 1, 64));
}

#ifdef CIPHERKIT_HAVE_OPENSSL

TEST(CipherkitGpOpsPbkdf2, MatchesOpenSslWithTheGostDigest) {
  OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
  ASSERT_NE(libctx, nullptr);
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(libctx, "default");
  OSSL_PROVIDER* prov = OSSL_PROVIDER_load(libctx, "gostprov");
  // PBKDF2 and HMAC come from the default provider, the digest from the GOST one.
  EVP_KDF* kdf = prov ? EVP_KDF_fetch(libctx, "PBKDF2", nullptr) : nullptr;
  if (kdf == nullptr) {
    if (prov) OSSL_PROVIDER_unload(prov);
    if (base) OSSL_PROVIDER_unload(base);
    OSSL_LIB_CTX_free(libctx);
    GTEST_SKIP() << "the OpenSSL GOST provider is not installed";
  }
  const size_t password_lengths[] = {0, 1, 63, 64, 65, 200};
  // Every password length with both output lengths at any depth.
  for (int i = 0; i < static_cast<int>(vt_test::cases(60, 6)); ++i) {
    const auto password = random_bytes(password_lengths[i % 6]);
    const auto salt = random_bytes(rng()() % 40);
    const uint32_t iterations = 1 + static_cast<uint32_t>(rng()() % 50);
    const size_t length = i % 2 ? 128 : 64;
    std::vector<uint8_t> theirs(length), ours(128);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    int pkcs5 = 1;
    char digest[] = "md_gost12_512";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string("pass", const_cast<uint8_t*>(password.data()), password.size()),
        OSSL_PARAM_construct_octet_string("salt", const_cast<uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint32("iter", const_cast<uint32_t*>(&iterations)),
        OSSL_PARAM_construct_utf8_string("digest", digest, 0),
        OSSL_PARAM_construct_int("pkcs5", &pkcs5),
        OSSL_PARAM_construct_end()};
    ASSERT_EQ(EVP_KDF_derive(kctx, theirs.data(), theirs.size(), params), 1);
    EVP_KDF_CTX_free(kctx);
    gp_pbkdf2_streebog512(password.data(), static_cast<uint32_t>(password.size()), salt.data(),
                          static_cast<uint32_t>(salt.size()), iterations, static_cast<uint32_t>(length / 64),
                          ours.data());
    ASSERT_EQ(to_hex(ours.data(), length), to_hex(theirs)) << i;
  }
  EVP_KDF_free(kdf);
  OSSL_PROVIDER_unload(prov);
  OSSL_PROVIDER_unload(base);
  OSSL_LIB_CTX_free(libctx);
}

#endif

}  // namespace
