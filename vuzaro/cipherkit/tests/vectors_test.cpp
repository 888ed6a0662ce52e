// Published vectors: RFC 8891 (Magma, also through the GOST 28147-89 functions with the param-Z table),
// RFC 7801 (Kuznyechik) and the examples of GOST R 34.13-2015, each with zero and random masks.
#include <gtest/gtest.h>

#include <cipherkit/gost89.h>
#include <cipherkit/gost89_modes.h>
#include <cipherkit/kuznyechik.h>
#include <cipherkit/magma.h>

#include <cstring>

#include "test_util.h"

using namespace cktest;

namespace {

const std::string kMagmaKey = "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const std::string kMagmaPlain[4] = {"92def06b3c130a59", "db54c704f8189d20", "4a98fb2e67a8024c", "8912409b17b57e41"};
const std::string kKuzKey = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";
const std::string kKuzPlain[4] = {"1122334455667700ffeeddccbbaa9988", "00112233445566778899aabbcceeff0a",
                                  "112233445566778899aabbcceeff0a00", "2233445566778899aabbcceeff0a0011"};

Gost89SboxTable table_z() {
  Gost89SboxTable t;
  gost28147_expand_sbox(&t, &gost89_sbox_tc26_z);
  return t;
}

// Magma key words as the GOST 28147-89 functions take them: K0 from the first four bytes, big-endian.
MaskedKey magma_words(bool random_mask) {
  const auto key = hex(kMagmaKey);
  uint32_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = wire::load_be32(key.data() + 4 * i);
  return masked_from_words(w, random_mask);
}

// A Magma block in the 64-bit layout of GOST 28147-89, stored as the 8 bytes those functions read.
std::vector<uint8_t> as_gost89_buffer(std::initializer_list<std::string> blocks) {
  std::vector<uint8_t> out;
  for (const auto& b : blocks) {
    uint64_t v = wire::load_be64(hex(b).data());
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

class CipherkitMaskedVectors : public ::testing::TestWithParam<bool> {};

TEST_P(CipherkitMaskedVectors, MagmaBlockThroughGost89Functions) {
  const Gost89SboxTable t = table_z();
  const MaskedKey k = magma_words(GetParam());
  const uint64_t plain = 0xfedcba9876543210ull, cipher = 0x4ee901e5c2d8ca3dull;
  EXPECT_EQ(gost89_encrypt_block(&t, k.plain, plain), cipher);
  EXPECT_EQ(gost89_encrypt_block_masked(&t, k.stored, k.mask, plain), cipher);
  EXPECT_EQ(gost89_decrypt_block(&t, k.plain, cipher), plain);
  EXPECT_EQ(gost89_decrypt_block_masked(&t, k.stored, k.mask, cipher), plain);
}

TEST_P(CipherkitMaskedVectors, MagmaEcbOfGostR3413) {
  const MaskedKey k = magma_words(GetParam());
  const std::string cipher = "2b073f0494f372a0de70e715d3556e4811d8d9e9eacfbc1e7c68260996c67efb";
  auto data = hex(kMagmaPlain[0] + kMagmaPlain[1] + kMagmaPlain[2] + kMagmaPlain[3]);
  std::vector<uint8_t> out(32);
  magma_ecb_encrypt(k.stored, k.mask, data.data(), out.data(), 4);
  EXPECT_EQ(to_hex(out), cipher);
  magma_ecb_decrypt(k.stored, k.mask, out.data(), out.data(), 4);  // in place
  EXPECT_EQ(out, data);
  // The same blocks through the GOST 28147-89 ECB with the param-Z table.
  const Gost89SboxTable t = table_z();
  auto buf = as_gost89_buffer({kMagmaPlain[0], kMagmaPlain[1], kMagmaPlain[2], kMagmaPlain[3]});
  gost89_ecb_encrypt_masked(&t, k.stored, k.mask, buf.data(), buf.data(), 4);
  EXPECT_EQ(buf, as_gost89_buffer({"2b073f0494f372a0", "de70e715d3556e48", "11d8d9e9eacfbc1e", "7c68260996c67efb"}));
}

// The CBC and CFB examples of GOST R 34.13-2015 use IV registers of two and three blocks; each chain of
// the register is a GOST 28147-89 CBC or CFB stream with a one-block IV.
TEST_P(CipherkitMaskedVectors, MagmaCbcAndCfbOfGostR3413) {
  const Gost89SboxTable t = table_z();
  const MaskedKey k = magma_words(GetParam());
  const auto iv = [](const char* h) { return wire::load_be64(hex(h).data()); };
  const std::string c_cbc[4] = {"96d1b05eea683919", "aff76129abb937b9", "5058b4a1c4bc0019", "20b78b1a7cd7e667"};
  auto chain0 = as_gost89_buffer({kMagmaPlain[0], kMagmaPlain[3]});
  gost89_cbc_encrypt_masked(&t, k.stored, k.mask, iv("1234567890abcdef"), chain0.data(), chain0.data(), 2);
  EXPECT_EQ(chain0, as_gost89_buffer({c_cbc[0], c_cbc[3]}));
  auto b2 = as_gost89_buffer({kMagmaPlain[1]});
  gost89_cbc_encrypt_masked(&t, k.stored, k.mask, iv("234567890abcdef1"), b2.data(), b2.data(), 1);
  EXPECT_EQ(b2, as_gost89_buffer({c_cbc[1]}));
  auto b3 = as_gost89_buffer({kMagmaPlain[2]});
  gost89_cbc_encrypt_masked(&t, k.stored, k.mask, iv("34567890abcdef12"), b3.data(), b3.data(), 1);
  EXPECT_EQ(b3, as_gost89_buffer({c_cbc[2]}));
  gost89_cbc_decrypt_masked(&t, k.stored, k.mask, iv("1234567890abcdef"), chain0.data(), chain0.data(), 2);
  EXPECT_EQ(chain0, as_gost89_buffer({kMagmaPlain[0], kMagmaPlain[3]}));

  const std::string c_cfb[4] = {"db37e0e266903c83", "0d46644c1f9a089c", "24bdd2035315d38b", "bcc0321421075505"};
  auto odd = as_gost89_buffer({kMagmaPlain[0], kMagmaPlain[2]});
  gost89_cfb_encrypt(&t, k.plain, iv("1234567890abcdef"), odd.data(), odd.data(), 2);
  EXPECT_EQ(odd, as_gost89_buffer({c_cfb[0], c_cfb[2]}));
  auto even = as_gost89_buffer({kMagmaPlain[1], kMagmaPlain[3]});
  gost89_cfb_encrypt(&t, k.plain, iv("234567890abcdef1"), even.data(), even.data(), 2);
  EXPECT_EQ(even, as_gost89_buffer({c_cfb[1], c_cfb[3]}));
}

TEST_P(CipherkitMaskedVectors, KuznyechikRoundKeysAndBlocks) {
  const auto key = hex(kKuzKey);
  const MaskedKey k = masked_from_bytes_le(key.data(), GetParam());
  std::vector<uint8_t> rk_mask = GetParam() ? random_bytes(160) : std::vector<uint8_t>(160, 0);
  uint8_t rk[160];
  kuz_key_schedule(k.stored, k.mask, rk, rk_mask.data());
  const char* expected[10] = {"8899aabbccddeeff0011223344556677", "fedcba98765432100123456789abcdef",
                              "db31485315694343228d6aef8cc78c44", "3d4553d8e9cfec6815ebadc40a9ffd04",
                              "57646468c44a5e28d3e59246f429f1ac", "bd079435165c6432b532e82834da581b",
                              "51e640757e8745de705727265a0098b1", "5a7925017b9fdd3ed72a91a22286f984",
                              "bb44e25378c73123a5f32f73cdb6e517", "72e9dd7416bcf45b755dbaa88e4a4043"};
  for (int i = 0; i < 10; ++i) {
    uint8_t plain_rk[16];
    for (int j = 0; j < 16; ++j) plain_rk[j] = rk[16 * i + j] ^ rk_mask[16 * i + j];
    EXPECT_EQ(to_hex(plain_rk, 16), expected[i]) << "K" << i + 1;
  }
  const std::string cipher =
      "7f679d90bebc24305a468d42b9d4edcdb429912c6e0032f9285452d76718d08b"
      "f0ca33549d247ceef3f5a5313bd4b157d0b09ccde830b9eb3a02c4c5aa8ada98";
  const auto plain = hex(kKuzPlain[0] + kKuzPlain[1] + kKuzPlain[2] + kKuzPlain[3]);
  std::vector<uint8_t> out(64);
  kuz_ecb_encrypt(rk, rk_mask.data(), plain.data(), out.data(), 4);
  EXPECT_EQ(to_hex(out), cipher);
  kuz_ecb_decrypt(rk, rk_mask.data(), out.data(), out.data(), 4);
  EXPECT_EQ(out, plain);
  uint8_t one[16];
  kuz_encrypt_block(plain.data(), one, rk, rk_mask.data());
  EXPECT_EQ(to_hex(one, 16), cipher.substr(0, 32));
}

INSTANTIATE_TEST_SUITE_P(Masks, CipherkitMaskedVectors, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "RandomMask" : "ZeroMask"; });

TEST(CipherkitMagmaReference, ExampleBothWaysAndInPlace) {
  const auto key = hex(kMagmaKey);
  const auto plain = hex("fedcba9876543210");
  uint8_t out[8];
  magma_block_ref(plain.data(), out, key.data(), magma_encrypt_key_order);
  EXPECT_EQ(to_hex(out, 8), "4ee901e5c2d8ca3d");
  uint8_t decrypt_order[32];
  for (int i = 0; i < 32; ++i) decrypt_order[i] = magma_encrypt_key_order[31 - i];
  magma_block_ref(out, out, key.data(), decrypt_order);
  EXPECT_EQ(to_hex(out, 8), "fedcba9876543210");
}

TEST(CipherkitMagmaReference, MaskedKeyWordsThatWrap) {
  MaskedKey k = magma_words(false);
  for (int i = 0; i < 8; ++i) {
    k.mask[i] = 0xFFFFFFF0u - static_cast<uint32_t>(i);
    k.stored[i] = k.plain[i] + k.mask[i];
  }
  const auto plain = hex("fedcba9876543210");
  uint8_t out[8];
  magma_encrypt_block(k.stored, k.mask, plain.data(), out);
  EXPECT_EQ(to_hex(out, 8), "4ee901e5c2d8ca3d");
}

TEST(CipherkitSboxTables, ExpansionRules) {
  // The param-Z table stored last row first equals the constant Magma table.
  const Gost89SboxTable z = table_z();
  EXPECT_EQ(std::memcmp(&z, &magma_sbox_table, sizeof(z)), 0);
  // Identity rows make the round function a plain rotation by 11.
  Gost89Sbox identity;
  for (auto& row : identity.rows)
    for (int i = 0; i < 16; ++i) row[i] = static_cast<uint8_t>(i);
  Gost89SboxTable t;
  gost28147_expand_sbox(&t, &identity);
  for (uint32_t x : {0u, 1u, 0x80000000u, 0x12345678u, 0xdeadbeefu}) {
    const uint32_t f = t.t[0][x >> 24] ^ t.t[1][(x >> 16) & 255] ^ t.t[2][(x >> 8) & 255] ^ t.t[3][x & 255];
    EXPECT_EQ(f, (x << 11) | (x >> 21));
  }
  // Both copies of the VuzaroPro-A set hold the same nodes.
  for (int r = 0; r < 8; ++r)
    EXPECT_EQ(std::memcmp(gost89_sbox_vuzaropro_a.rows[r], gost89_sbox_vuzaropro_a_k1_first[7 - r], 16), 0);
}

TEST(CipherkitKuznyechik, LinearLayerInvertsAndZeroBlocksWriteNothing) {
  for (int i = 0; i < 50; ++i) {
    const auto x = random_bytes(16);
    uint8_t y[16], z[16];
    kuz_linear(x.data(), y);
    kuz_linear_inverse(y, z);
    EXPECT_EQ(std::vector<uint8_t>(z, z + 16), x);
  }
  uint8_t rk[160] = {};
  uint8_t out[16] = {0x5a};
  kuz_ecb_encrypt(rk, kuz_zero_mask, out, out, 0);
  kuz_ecb_decrypt(rk, kuz_zero_mask, out, out, 0);
  EXPECT_EQ(out[0], 0x5a);
}

}  // namespace
