// Differential test of the GOST 28147-89 counter mode against the OpenSSL GOST provider's gost89-cnt
// (VuzaroPro-A set), for messages up to 1024 bytes: the provider meshes the key after that.
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cipherkit/code_level.h>
#include <cipherkit/gost89.h>
#include <cipherkit/gost89_fast.h>
#include <cipherkit/gost89_modes.h>

#include "test_util.h"

#ifdef CIPHERKIT_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

using namespace cktest;

namespace {

#ifdef CIPHERKIT_HAVE_OPENSSL

class CipherkitGostProvider : public ::testing::Test {
protected:
  OSSL_LIB_CTX* libctx = nullptr;
  OSSL_PROVIDER* prov = nullptr;
  EVP_CIPHER* cnt = nullptr;

  void SetUp() override {
    libctx = OSSL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    prov = OSSL_PROVIDER_load(libctx, "gostprov");
    if (prov) cnt = EVP_CIPHER_fetch(libctx, "gost89-cnt", nullptr);
    if (!cnt) GTEST_SKIP() << "the OpenSSL GOST provider is not installed";
  }
  void TearDown() override {
    EVP_CIPHER_free(cnt);
    if (prov) OSSL_PROVIDER_unload(prov);
    OSSL_LIB_CTX_free(libctx);
  }

  std::vector<uint8_t> theirs(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                              const std::vector<uint8_t>& msg) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(msg.size() + 16);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_EncryptInit_ex2(c, cnt, key.data(), iv.data(), nullptr), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n, msg.data(), static_cast<int>(msg.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
  }
};

TEST_F(CipherkitGostProvider, CounterModeBeforeKeyMeshing) {
  Gost89SboxTable t;
  gost28147_expand_sbox(&t, &gost89_sbox_vuzaropro_a);
  const bool fast = gp_cpu_level() != 0 && gost89_fast_tables_build(gost89_sbox_vuzaropro_a_k1_first) == 1;
  // Every length up to 1024 first, then random ones.
  const int count = static_cast<int>(vt_test::cases(2000, 1025));
  for (int i = 0; i < count; ++i) {
    const auto key = random_bytes(32), iv = random_bytes(8);
    const size_t len = i < 1025 ? static_cast<size_t>(i) : rng()() % 1025;
    const auto msg = random_bytes(len);
    const MaskedKey k = masked_from_bytes_le(key.data(), true);
    uint64_t synchro = 0;
    for (int b = 7; b >= 0; --b) synchro = synchro << 8 | iv[b];
    // Counter mode starts from the synchro encrypted once.
    const uint64_t counter = gost89_encrypt_block_masked(&t, k.stored, k.mask, synchro);
    std::vector<uint8_t> ours(len);
    gost89_ctr_crypt_masked(&t, k.stored, k.mask, counter, msg.data(), ours.data(), static_cast<uint32_t>(len));
    const auto expect = theirs(key, iv, msg);
    ASSERT_EQ(to_hex(ours), to_hex(expect)) << "length " << len;
    if (fast) {
      auto f = msg;
      gost89_fast_ctr_masked(gost89_fast_encrypt_block_masked(synchro, k.stored, k.mask), f.data(), len, k.stored,
                             k.mask);
      ASSERT_EQ(to_hex(f), to_hex(expect)) << "fast, length " << len;
    }
  }
}

#else

TEST(CipherkitGostProvider, Skipped) { GTEST_SKIP() << "OpenSSL is not available"; }

#endif

}  // namespace
