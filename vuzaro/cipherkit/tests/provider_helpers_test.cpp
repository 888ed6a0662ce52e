// Provider-side helpers: GPEncrypt/GPDecrypt's body in counter mode, CBC and CTR-ACPKM (RFC 8645
// examples in one call), the Kuznyechik re-masking and the raw-data hash buffer.
#include <gtest/gtest.h>

#include <cipherkit/gost89.h>
#include <cipherkit/gost89_modes.h>
#include <cipherkit/kuznyechik.h>
#include <cipherkit/provider_helpers.h>
#include <cipherkit/selftest.h>

#include <cstring>

#include "test_util.h"

using namespace cktest;

namespace {

int g_allocs = 0;
bool g_fail_fill = false;
void* count_alloc(size_t n) {
  ++g_allocs;
  return std::malloc(n);
}
int seed_ok(GPProvider* p) {
  p->rng_seeded = 1;
  return 1;
}
int seed_nothing(GPProvider*) { return 1; }  // the library generator is not initialised
int fill(GPProvider*, uint32_t, uint32_t n, uint8_t* out) {
  if (g_fail_fill) return 0;
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rng()());
  return 1;
}
// The provider starts a key's IV with a generator of its own: a fixed pattern tells it apart from fill.
int g_iv_starts = 0;
bool g_fail_start = false;
int start_iv(GPSecretKey* key) {
  ++g_iv_starts;
  if (g_fail_start) return 0;
  std::memset(key->counter, 0, sizeof key->counter);
  std::memset(key->counter, 0xA5, 8);
  key->iv_set = 1;
  key->counter_started = 0;
  return 1;
}
const GPProviderRng kRng = {seed_ok, fill, start_iv};
const GPProviderRng kRngUnready = {seed_nothing, fill, start_iv};

class CipherkitProviderHelpers : public ::testing::Test {
protected:
  GPProvider prov{0, count_alloc, std::free, &kRng};
  GPSecretKey key{};
  GPKeyHandle handle{1, &prov, &key};

  void SetUp() override {
    ASSERT_EQ(gp_engine_start(1, nullptr), GP_OK);
    g_fail_fill = false;
    g_fail_start = false;
  }

  void kuz_key(const std::string& key_hex, const std::string& iv_hex, uint8_t mode, uint32_t section) {
    const auto k = hex(key_hex);
    const MaskedKey m = masked_from_bytes_le(k.data(), true);
    key = GPSecretKey{};
    std::memcpy(key.key, m.stored, 32);
    std::memcpy(key.mask, m.mask, 32);
    key.cipher_class = 3;
    key.mode = mode;
    key.section_size = section;
    const auto rkm = random_bytes(160);
    std::memcpy(key.round_key_mask, rkm.data(), 160);
    kuz_key_schedule(key.key, key.mask, key.round_keys, key.round_key_mask);
    set_iv(iv_hex);
  }
  void magma_key(const std::string& key_hex, const std::string& iv_hex, uint8_t mode, uint32_t section) {
    const auto k = hex(key_hex);
    uint32_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = wire::load_be32(k.data() + 4 * i);
    const MaskedKey m = masked_from_words(w, true);
    key = GPSecretKey{};
    std::memcpy(key.key, m.stored, 32);
    std::memcpy(key.mask, m.mask, 32);
    key.cipher_class = 2;
    key.mode = mode;
    key.section_size = section;
    set_iv(iv_hex);
  }
  void gost89_key(const std::vector<uint8_t>& k, uint8_t mode, const std::vector<uint8_t>& iv) {
    const MaskedKey m = masked_from_bytes_le(k.data(), true);
    key = GPSecretKey{};
    std::memcpy(key.key, m.stored, 32);
    std::memcpy(key.mask, m.mask, 32);
    key.cipher_class = 1;
    key.sbox_set = 1;
    key.mode = mode;
    std::memcpy(key.counter, iv.data(), 8);
    key.iv_set = 1;
  }
  void set_iv(const std::string& iv_hex) {
    std::memset(key.counter, 0, 16);
    const auto iv = hex(iv_hex);
    std::memcpy(key.counter, iv.data(), iv.size());
    key.iv_set = 1;
    key.counter_started = 0;
  }
};

const char* kAcpkmKey = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";

// RFC 8645 Appendix A: Kuznyechik with 32-byte sections, Magma with 16-byte sections, in one call.
TEST_F(CipherkitProviderHelpers, CtrAcpkmExamplesInOneCall) {
  const auto plain =
      hex("1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a112233445566778899aabbcceeff0a00"
          "2233445566778899aabbcceeff0a001133445566778899aabbcceeff0a0011224455667788"
          "99aabbcceeff0a0011223355667788"
          "99aabbcceeff0a0011223344");
  kuz_key(kAcpkmKey, "1234567890abcef0", GP_MODE_CTR_ACPKM, 32);
  auto data = plain;
  ASSERT_EQ(gp_cipher_crypt(&handle, data.data(), 112, 1), GP_OK);
  EXPECT_EQ(to_hex(data),
            "f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee44bceeb8f646f4c55001706275e85e800"
            "587c4df568d094393e4834afd0805046cf30f57686aeece11cfc6c316b8a896edffd07ec813636460c4f3b743423163e"
            "6409a9c282fac8d469d221e7fbd6de5d");
  // The key object's own key is unchanged: decryption from the IV again gives the plaintext back.
  set_iv("1234567890abcef0");
  ASSERT_EQ(gp_cipher_crypt(&handle, data.data(), 112, 0), GP_OK);
  EXPECT_EQ(data, plain);

  magma_key(kAcpkmKey, "12345678", GP_MODE_CTR_ACPKM, 16);
  std::vector<uint8_t> m(plain.begin(), plain.begin() + 56);
  // At an odd address the same bytes come out (through a temporary copy).
  std::vector<uint8_t> buf(57);
  std::memcpy(buf.data() + 1, m.data(), 56);
  const int before = g_allocs;
  ASSERT_EQ(gp_cipher_crypt(&handle, buf.data() + 1, 56, 1), GP_OK);
  EXPECT_EQ(g_allocs, before + 1);
  EXPECT_EQ(to_hex(buf.data() + 1, 56),
            "2ab81deeeb1e4cab68e104c4bd6b94eac72c67af6c2e5b6b0eafb61770f1b32ea1ae71149eed1382abd467180672ec6f"
            "84a2f15b3fca72c1");
}

TEST_F(CipherkitProviderHelpers, AcpkmSectionsRestartPerCallAndCounterCarriesOn) {
  kuz_key(kAcpkmKey, "1234567890abcef0", GP_MODE_CTR_ACPKM, 16);
  std::vector<uint8_t> a(48, 0), b(32, 0), c(16, 0);
  ASSERT_EQ(gp_cipher_crypt(&handle, a.data(), 48, 1), GP_OK);
  // Sections of 16 bytes use the base key, then the first and second derived keys: a split into 32 + 16
  // restarts the keys at the second call while the counter continues.
  set_iv("1234567890abcef0");
  ASSERT_EQ(gp_cipher_crypt(&handle, b.data(), 32, 1), GP_OK);
  ASSERT_EQ(gp_cipher_crypt(&handle, c.data(), 16, 1), GP_OK);
  EXPECT_EQ(to_hex(a.data(), 32), to_hex(b));
  EXPECT_NE(to_hex(a.data() + 32, 16), to_hex(c));
  // The third block under the base key with the counter carried on equals plain counter mode there.
  kuz_key(kAcpkmKey, "1234567890abcef0", GP_MODE_CTR, 16);
  std::vector<uint8_t> ctr(48, 0);
  ASSERT_EQ(gp_cipher_crypt(&handle, ctr.data(), 48, 1), GP_OK);
  EXPECT_EQ(to_hex(ctr.data() + 32, 16), to_hex(c));
  EXPECT_EQ(to_hex(ctr.data(), 16), to_hex(a.data(), 16));
}

TEST_F(CipherkitProviderHelpers, CounterModeAndCbcRules) {
  const auto k = random_bytes(32), iv = random_bytes(8);
  // GOST 28147-89 counter mode: the synchro is encrypted once; whole-block calls chain.
  gost89_key(k, GP_MODE_CTR, iv);
  std::vector<uint8_t> one(16, 0x5a), two(16, 0x5a);
  ASSERT_EQ(gp_cipher_crypt(&handle, one.data(), 16, 1), GP_OK);
  EXPECT_EQ(key.counter_started, 1u);
  gost89_key(k, GP_MODE_CTR, iv);
  ASSERT_EQ(gp_cipher_crypt(&handle, two.data(), 8, 1), GP_OK);
  ASSERT_EQ(gp_cipher_crypt(&handle, two.data() + 8, 8, 1), GP_OK);
  EXPECT_EQ(one, two);
  Gost89SboxTable t;
  gost28147_expand_sbox(&t, &gost89_sbox_vuzaropro_a);
  const MaskedKey m = masked_from_bytes_le(k.data(), false);
  uint64_t synchro;
  std::memcpy(&synchro, iv.data(), 8);
  std::vector<uint8_t> ref(16, 0x5a);
  gost89_ctr_crypt(&t, m.plain, gost89_encrypt_block(&t, m.plain, synchro), ref.data(), ref.data(), 16);
  EXPECT_EQ(one, ref);
  // CBC: whole blocks only; each call starts from the key's IV.
  gost89_key(k, GP_MODE_CBC, iv);
  std::vector<uint8_t> c1(16, 1), c2(16, 1), c3(16, 1);
  EXPECT_EQ(gp_cipher_crypt(&handle, c1.data(), 12, 1), GP_ERR_INVALID_ARG);
  EXPECT_EQ(gp_cipher_crypt(&handle, c1.data(), 0, 1), GP_OK);
  ASSERT_EQ(gp_cipher_crypt(&handle, c1.data(), 16, 1), GP_OK);
  ASSERT_EQ(gp_cipher_crypt(&handle, c2.data(), 16, 1), GP_OK);
  EXPECT_EQ(c1, c2);
  ASSERT_EQ(gp_cipher_crypt(&handle, c3.data(), 8, 1), GP_OK);
  ASSERT_EQ(gp_cipher_crypt(&handle, c3.data() + 8, 8, 1), GP_OK);
  EXPECT_EQ(to_hex(c1.data(), 8), to_hex(c3.data(), 8));
  EXPECT_NE(to_hex(c1.data() + 8, 8), to_hex(c3.data() + 8, 8));
  ASSERT_EQ(gp_cipher_crypt(&handle, c1.data(), 16, 0), GP_OK);
  EXPECT_EQ(c1, std::vector<uint8_t>(16, 1));
  // CBC is GOST 28147-89's alone: a Magma or Kuznyechik key in that mode (an imported one could carry it) is
  // refused both ways and leaves the data as it was.
  for (bool kuz : {false, true}) {
    SCOPED_TRACE(kuz ? "kuznyechik" : "magma");
    if (kuz)
      kuz_key(kAcpkmKey, "1234567890abcef0", GP_MODE_CBC, 16);
    else
      magma_key(kAcpkmKey, "12345678", GP_MODE_CBC, 16);
    std::vector<uint8_t> data(16, 7);
    EXPECT_EQ(gp_cipher_crypt(&handle, data.data(), 16, 1), GP_ERR_INVALID_HANDLE);
    EXPECT_EQ(gp_cipher_crypt(&handle, data.data(), 16, 0), GP_ERR_INVALID_HANDLE);
    EXPECT_EQ(data, std::vector<uint8_t>(16, 7));
  }
  static_assert(gp_mode_fits_class(GP_MODE_CBC, GP_CLASS_GOST89) && !gp_mode_fits_class(GP_MODE_CBC, GP_CLASS_MAGMA));
}

TEST_F(CipherkitProviderHelpers, CheckOrderAndGenerator) {
  kuz_key(kAcpkmKey, "1234567890abcef0", GP_MODE_CTR, 32);
  uint8_t buf[16] = {};
  EXPECT_EQ(gp_cipher_crypt(nullptr, buf, 16, 1), GP_ERR_INVALID_HANDLE);
  GPKeyHandle wrong{2, &prov, &key};
  EXPECT_EQ(gp_cipher_crypt(&wrong, buf, 16, 1), GP_ERR_INVALID_HANDLE);
  EXPECT_EQ(gp_cipher_crypt(&handle, nullptr, 16, 0), GP_ERR_INVALID_ARG);
  key.mode = GP_MODE_MGM;
  EXPECT_EQ(gp_cipher_crypt(&handle, buf, 16, 1), GP_ERR_INVALID_HANDLE);
  key.mode = GP_MODE_NONE;
  EXPECT_EQ(gp_cipher_crypt(&handle, buf, 16, 1), GP_ERR_INVALID_HANDLE);
  key.mode = GP_MODE_CTR;
  key.cipher_class = 4;
  EXPECT_EQ(gp_cipher_crypt(&handle, buf, 16, 1), GP_ERR_UNSUPPORTED);
  key.cipher_class = 3;
  // Null data only prepares: the generator is seeded, no IV is drawn.
  key.iv_set = 0;
  EXPECT_EQ(prov.rng_seeded, 0u);
  EXPECT_EQ(gp_cipher_crypt(&handle, nullptr, 0, 1), GP_OK);
  EXPECT_EQ(prov.rng_seeded, 1u);
  EXPECT_EQ(key.iv_set, 0u);
  // Encryption without an IV has the provider start one (never a plain draw); decryption starts none.
  const int starts = g_iv_starts;
  g_fail_fill = true;
  ASSERT_EQ(gp_cipher_crypt(&handle, buf, 16, 0), GP_OK);
  EXPECT_EQ(g_iv_starts, starts);
  ASSERT_EQ(gp_cipher_crypt(&handle, buf, 16, 1), GP_OK);
  EXPECT_EQ(g_iv_starts, starts + 1);
  EXPECT_EQ(to_hex(key.counter, 16), "a5a5a5a5a5a5a5a50000000000000001");  // started, then one block on
  g_fail_start = true;
  key.iv_set = 0;
  EXPECT_EQ(gp_cipher_crypt(&handle, buf, 16, 1), GP_ERR_FAILED);
  GPProvider unready{0, count_alloc, std::free, &kRngUnready};
  GPKeyHandle h2{1, &unready, &key};
  EXPECT_EQ(gp_cipher_crypt(&h2, buf, 16, 1), GP_ERR_RND_NOT_INITIALIZED);
}

TEST_F(CipherkitProviderHelpers, RemaskKeepsTheKeyWhenTheDrawFails) {
  kuz_key(kAcpkmKey, "1234567890abcef0", GP_MODE_CTR, 32);
  uint8_t plain_before[160];
  for (int i = 0; i < 160; ++i) plain_before[i] = key.round_keys[i] ^ key.round_key_mask[i];
  const GPSecretKey copy = key;
  g_fail_fill = true;
  EXPECT_EQ(kuz_key_remask(&prov, &key), 0);
  EXPECT_EQ(std::memcmp(&copy, &key, sizeof(key)), 0);
  g_fail_fill = false;
  ASSERT_EQ(kuz_key_remask(&prov, &key), 1);
  EXPECT_NE(std::memcmp(copy.round_key_mask, key.round_key_mask, 160), 0);
  for (int i = 0; i < 160; ++i) ASSERT_EQ(key.round_keys[i] ^ key.round_key_mask[i], plain_before[i]);
  key.cipher_class = 2;
  g_fail_fill = true;
  EXPECT_EQ(kuz_key_remask(&prov, &key), 1);
}

TEST_F(CipherkitProviderHelpers, HashBufferGrowth) {
  GPHashObject h{&prov, 7, {}};
  const auto d = random_bytes(80);
  const int before = g_allocs;
  ASSERT_EQ(gp_hash_buffer_append(&h, d.data(), 10), 1);
  EXPECT_EQ(h.raw.capacity, 74u);
  ASSERT_EQ(gp_hash_buffer_append(&h, d.data() + 10, 60), 1);
  EXPECT_EQ(h.raw.capacity, 74u);
  EXPECT_EQ(g_allocs, before + 1);
  ASSERT_EQ(gp_hash_buffer_append(&h, d.data() + 70, 5), 1);
  EXPECT_EQ(h.raw.capacity, 139u);
  EXPECT_EQ(h.raw.used, 75u);
  EXPECT_EQ(std::memcmp(h.raw.data, d.data(), 75), 0);
  EXPECT_EQ(gp_hash_buffer_append(&h, nullptr, 0), 1);
  ASSERT_EQ(gp_hash_buffer_append(&h, nullptr, 100), 1);  // room only
  EXPECT_EQ(h.raw.used, 75u);
  EXPECT_EQ(h.raw.capacity, 239u);
  // A length near 2^32 would wrap the new capacity: refused, buffer unchanged.
  uint8_t* data = h.raw.data;
  EXPECT_EQ(gp_hash_buffer_append(&h, d.data(), 0xFFFFFFF0u), 0);
  EXPECT_EQ(h.raw.data, data);
  EXPECT_EQ(h.raw.used, 75u);
  gp_hash_buffer_release(&h);
  EXPECT_EQ(h.raw.data, nullptr);
}

TEST(CipherkitProviderSizes, HashAndBlockSizes) {
  const uint32_t hash[8] = {0, 4, 8, 16, 32, 32, 64, 0};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(gp_hash_size(i), hash[i]) << i;
  EXPECT_EQ(gp_block_size(1), 8u);
  EXPECT_EQ(gp_block_size(2), 8u);
  EXPECT_EQ(gp_block_size(3), 16u);
  EXPECT_EQ(gp_block_size(4), 1u);
}

// The composite MGM steps keep the tag over the ciphertext in both directions.
TEST(CipherkitProviderMgm, CompositeStepsMatchOneShot) {
  const auto k = hex(kAcpkmKey);
  const MaskedKey m = masked_from_bytes_le(k.data(), true);
  uint8_t rk[160];
  kuz_key_schedule(m.stored, m.mask, rk, kuz_zero_mask);
  const auto nonce = hex("1122334455667700ffeeddccbbaa9988"), aad = random_bytes(20), plain = random_bytes(70);
  auto once = plain;
  uint8_t tag1[16], tag2[16];
  ASSERT_EQ(mgm_encrypt_once(1, rk, kuz_zero_mask, aad.data(), 20, once.data(), 70, nonce.data(), 16, tag1, 16), 0);
  MgmContext ctx{};
  ASSERT_EQ(mgm_init(&ctx, 1, rk, kuz_zero_mask, nonce.data(), 16), 1);
  ASSERT_EQ(mgm_process(&ctx, aad.data(), 20, 1), 1);
  ASSERT_EQ(mgm_aad_done(&ctx), 1);
  auto parts = plain;
  ASSERT_EQ(mgm_encrypt_and_auth(&ctx, parts.data(), 32, 0), 1);
  ASSERT_EQ(mgm_encrypt_and_auth(&ctx, parts.data() + 32, 38, 1), 1);
  ASSERT_EQ(mgm_final(&ctx, tag2, 16), 1);
  mgm_clear(&ctx);
  EXPECT_EQ(parts, once);
  EXPECT_EQ(to_hex(tag1, 16), to_hex(tag2, 16));
  ASSERT_EQ(mgm_init(&ctx, 1, rk, kuz_zero_mask, nonce.data(), 16), 1);
  ASSERT_EQ(mgm_process(&ctx, aad.data(), 20, 1), 1);
  ASSERT_EQ(mgm_aad_done(&ctx), 1);
  ASSERT_EQ(mgm_auth_and_decrypt(&ctx, parts.data(), 70, 1), 1);
  ASSERT_EQ(mgm_final(&ctx, tag2, 16), 1);
  mgm_clear(&ctx);
  EXPECT_EQ(parts, plain);
  EXPECT_EQ(to_hex(tag1, 16), to_hex(tag2, 16));
}

}  // namespace
