// Differential tests against libgcrypt: GOST 28147-89 ECB, CBC and CFB with the standard S-box OIDs,
// the MAC (IMIT) for messages of 9 bytes and more, and KEK diversification composed from its CFB.
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cipherkit/gost89.h>
#include <cipherkit/gost89_keywrap.h>
#include <cipherkit/gost89_modes.h>

#include "test_util.h"

#ifdef CIPHERKIT_HAVE_GCRYPT
#include <gcrypt.h>
#endif

using namespace cktest;

namespace {

#ifdef CIPHERKIT_HAVE_GCRYPT

struct SboxCase {
  const char* oid;
  const Gost89Sbox* sbox;
};
void PrintTo(const SboxCase& c, std::ostream* os) { *os << c.oid; }

const SboxCase kSboxes[] = {
    {"1.2.643.2.2.31.1", &gost89_sbox_vuzaropro_a},
    {"1.2.643.7.1.2.5.1.1", &gost89_sbox_tc26_z},
    {"1.2.643.2.2.30.1", &gost94_sbox_vuzaropro},
    {"1.2.643.2.2.30.0", &gost94_sbox_test},
};

void init_gcrypt() {
  static const bool done = [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)done;
}

std::vector<uint8_t> gcry_crypt(int mode, const char* oid, const std::vector<uint8_t>& key, const uint8_t* iv,
                                std::vector<uint8_t> data) {
  gcry_cipher_hd_t h;
  EXPECT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_GOST28147, mode, 0), 0u);
  EXPECT_EQ(gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(oid), 0), 0u);
  EXPECT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
  if (iv) {
    EXPECT_EQ(gcry_cipher_setiv(h, iv, 8), 0u);
  }
  EXPECT_EQ(gcry_cipher_encrypt(h, data.data(), data.size(), nullptr, 0), 0u);
  gcry_cipher_close(h);
  return data;
}

uint64_t iv_value(const std::vector<uint8_t>& iv) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | iv[i];
  return v;
}

class CipherkitGost89VsGcrypt : public ::testing::TestWithParam<SboxCase> {
protected:
  void SetUp() override { init_gcrypt(); }
};

TEST_P(CipherkitGost89VsGcrypt, EcbCbcCfb) {
  Gost89SboxTable t;
  gost28147_expand_sbox(&t, GetParam().sbox);
  const int count = static_cast<int>(vt_test::cases(1000));
  for (int i = 0; i < count; ++i) {
    const auto key = random_bytes(32), iv = random_bytes(8);
    const MaskedKey k = masked_from_bytes_le(key.data(), true);
    const uint32_t n = 1 + static_cast<uint32_t>(rng()() % 32);
    const auto msg = random_bytes(8 * n);
    std::vector<uint8_t> ours(msg.size());
    gost89_ecb_encrypt_masked(&t, k.stored, k.mask, msg.data(), ours.data(), n);
    ASSERT_EQ(ours, gcry_crypt(GCRY_CIPHER_MODE_ECB, GetParam().oid, key, nullptr, msg)) << "ECB case " << i;
    gost89_cbc_encrypt_masked(&t, k.stored, k.mask, iv_value(iv), msg.data(), ours.data(), n);
    ASSERT_EQ(ours, gcry_crypt(GCRY_CIPHER_MODE_CBC, GetParam().oid, key, iv.data(), msg)) << "CBC case " << i;
    gost89_cfb_encrypt(&t, k.plain, iv_value(iv), msg.data(), ours.data(), n);
    ASSERT_EQ(ours, gcry_crypt(GCRY_CIPHER_MODE_CFB, GetParam().oid, key, iv.data(), msg)) << "CFB case " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sboxes, CipherkitGost89VsGcrypt, ::testing::ValuesIn(kSboxes), [](const auto& param_info) {
  std::string name = param_info.param.oid;
  for (auto& c : name)
    if (c == '.') c = '_';
  return "oid_" + name;
});

// libgcrypt meshes the key of sets that ask for it every 1024 bytes and pads one-block messages with
// an extra block; both lie outside the plain MAC, so messages stay within 9..1024 bytes.
TEST(CipherkitImitVsGcrypt, MessagesOfNineBytesAndMore) {
  init_gcrypt();
  for (const SboxCase& s : {kSboxes[0], kSboxes[1]}) {
    Gost89SboxTable t;
    gost28147_expand_sbox(&t, s.sbox);
    const int n = static_cast<int>(vt_test::cases(1000));
    for (int i = 0; i < n; ++i) {
      const auto key = random_bytes(32);
      const size_t len = 9 + rng()() % 1016;
      const auto msg = random_bytes(len);
      gcry_mac_hd_t h;
      ASSERT_EQ(gcry_mac_open(&h, GCRY_MAC_GOST28147_IMIT, 0, nullptr), 0u);
      ASSERT_EQ(gcry_mac_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(s.oid), 0), 0u);
      ASSERT_EQ(gcry_mac_setkey(h, key.data(), key.size()), 0u);
      ASSERT_EQ(gcry_mac_write(h, msg.data(), msg.size()), 0u);
      uint8_t theirs[4];
      size_t theirs_len = sizeof(theirs);
      ASSERT_EQ(gcry_mac_read(h, theirs, &theirs_len), 0u);
      gcry_mac_close(h);

      const MaskedKey k = masked_from_bytes_le(key.data(), true);
      Gost89ImitContext ctx;
      gost89_imit_init(&ctx, &t, k.stored, k.mask);
      const size_t cut = rng()() % (len + 1);
      gost89_imit_update(&ctx, msg.data(), static_cast<uint32_t>(cut));
      gost89_imit_update(&ctx, msg.data() + cut, static_cast<uint32_t>(len - cut));
      uint8_t ours[4];
      gost89_imit_final(&ctx, ours);
      ASSERT_EQ(to_hex(ours, 4), to_hex(theirs, 4)) << s.oid << " length " << len;
    }
  }
}

// RFC 4357 section 6.5 composed from libgcrypt's CFB: eight steps, each encrypting the key under itself
// with the IV made of the two UKM-selected word sums.
TEST(CipherkitKekDiversifyVsGcrypt, IndependentComposition) {
  init_gcrypt();
  Gost89SboxTable t;
  gost28147_expand_sbox(&t, &gost89_sbox_vuzaropro_a);
  const int n = static_cast<int>(vt_test::cases(200));
  for (int i = 0; i < n; ++i) {
    auto key = random_bytes(32);
    const auto ukm = random_bytes(8);
    const MaskedKey k = masked_from_bytes_le(key.data(), true);
    uint8_t ours[32];
    gost89_kek_diversify(&t, k.stored, k.mask, ukm.data(), ours);
    for (int step = 0; step < 8; ++step) {
      uint32_t s1 = 0, s2 = 0;
      for (int j = 0; j < 8; ++j) (ukm[step] >> j & 1 ? s1 : s2) += wire::load_le32(key.data() + 4 * j);
      uint8_t iv[8];
      for (int b = 0; b < 4; ++b) {
        iv[b] = static_cast<uint8_t>(s1 >> (8 * b));
        iv[4 + b] = static_cast<uint8_t>(s2 >> (8 * b));
      }
      key = gcry_crypt(GCRY_CIPHER_MODE_CFB, "1.2.643.2.2.31.1", key, iv, key);
    }
    ASSERT_EQ(to_hex(ours, 32), to_hex(key));
  }
}

#else

TEST(CipherkitGost89VsGcrypt, Skipped) { GTEST_SKIP() << "libgcrypt is not installed"; }

#endif

}  // namespace
