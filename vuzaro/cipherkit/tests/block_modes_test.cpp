// GOST R 34.13-2015 counter mode and OMAC, the ACPKM key step and CTR-ACPKM (RFC 8645), and the class
// dispatch, with zero and random masks.
#include <gtest/gtest.h>

#include <cipherkit/block_modes.h>
#include <cipherkit/cipher_dispatch.h>
#include <cipherkit/code_level.h>
#include <cipherkit/gost89_fast.h>
#include <cipherkit/kuznyechik.h>
#include <cipherkit/magma.h>

#include <cstring>

#include "test_util.h"

using namespace cktest;

namespace {

const char* kKuzKey = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";
const char* kMagmaKey = "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// A Kuznyechik key in its expanded, masked form.
struct KuzKey {
  uint8_t rk[160];
  uint8_t mask[160];
  explicit KuzKey(const std::vector<uint8_t>& key, bool random_mask = true) {
    const MaskedKey k = masked_from_bytes_le(key.data(), random_mask);
    for (auto& m : mask) m = random_mask ? static_cast<uint8_t>(rng()()) : 0;
    kuz_key_schedule(k.stored, k.mask, rk, mask);
  }
};

// A Magma key as masked big-endian words.
struct MagmaKey {
  uint32_t key[8];
  uint32_t mask[8];
  explicit MagmaKey(const std::vector<uint8_t>& bytes, bool random_mask = true) {
    for (int i = 0; i < 8; ++i) {
      mask[i] = random_mask ? random_u32() : 0;
      key[i] = wire::load_be32(bytes.data() + 4 * i) + mask[i];
    }
  }
};

TEST(CipherkitBlockModes, Gost3413CounterModeExamples) {
  const auto kp =
      hex("1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a112233445566778899aabbcceeff0a00"
          "2233445566778899aabbcceeff0a0011");
  const auto kc =
      hex("f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee4a5eae88be6356ed3d5e877f13564a3a5"
          "cb91fab1f20cbab6d1c6d15820bdba73");
  const auto mp = hex("92def06b3c130a59db54c704f8189d204a98fb2e67a8024c8912409b17b57e41");
  const auto mc = hex("4e98110c97b7b93c3e250d93d6e85d69136d868807b2dbef568eb680ab52a12d");
  for (bool random_mask : {false, true}) {
    const KuzKey k(hex(kKuzKey), random_mask);
    const MagmaKey m(hex(kMagmaKey), random_mask);
    // Whole, and split on block boundaries: the counter carries on.
    for (uint32_t split : {0u, 16u, 48u}) {
      uint8_t ctr[16] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xce, 0xf0};
      std::vector<uint8_t> out(kp.size());
      kuz_ctr(k.rk, k.mask, ctr, kp.data(), out.data(), split);
      kuz_ctr(k.rk, k.mask, ctr, kp.data() + split, out.data() + split, static_cast<uint32_t>(kp.size() - split));
      EXPECT_EQ(to_hex(out), to_hex(kc));
      EXPECT_EQ(ctr[15], 4);
    }
    uint8_t mctr[8] = {0x12, 0x34, 0x56, 0x78};
    std::vector<uint8_t> out = mp;
    magma_ctr(m.key, m.mask, mctr, out.data(), out.data(), static_cast<uint32_t>(out.size()));  // in place
    EXPECT_EQ(to_hex(out), to_hex(mc));
    // A partial last block advances the counter by a whole block.
    uint8_t c2[8] = {0x12, 0x34, 0x56, 0x78};
    magma_ctr(m.key, m.mask, c2, mp.data(), out.data(), 9);
    EXPECT_EQ(c2[7], 2);
    EXPECT_EQ(to_hex(out.data(), 9), to_hex(mc.data(), 9));
    magma_ctr(m.key, m.mask, c2, mp.data(), out.data(), 0);
    EXPECT_EQ(c2[7], 2);
  }
}

TEST(CipherkitBlockModes, CountersWrapAroundAllBytes) {
  const KuzKey k(hex(kKuzKey));
  uint8_t ctr[16];
  std::memset(ctr, 0xFF, 16);
  uint8_t data[32] = {}, expect[32], zero_ctr[16] = {}, ones[16];
  std::memset(ones, 0xFF, 16);
  kuz_encrypt_block(ones, expect, k.rk, k.mask);
  kuz_encrypt_block(zero_ctr, expect + 16, k.rk, k.mask);
  kuz_ctr(k.rk, k.mask, ctr, data, data, 32);
  EXPECT_EQ(to_hex(data, 32), to_hex(expect, 32));
  EXPECT_EQ(to_hex(ctr, 16), "00000000000000000000000000000001");
  const MagmaKey m(hex(kMagmaKey));
  uint8_t mc[8];
  std::memset(mc, 0xFF, 8);
  uint8_t d[8] = {};
  magma_ctr(m.key, m.mask, mc, d, d, 8);
  EXPECT_EQ(to_hex(mc, 8), "0000000000000000");
}

std::vector<uint8_t> omac(const void* key, const void* mask, uint32_t is128, const std::vector<uint8_t>& msg,
                          const std::vector<uint32_t>& pieces) {
  OmacContext ctx;
  omac_init(&ctx, key, mask, is128);
  size_t off = 0;
  for (uint32_t p : pieces) {
    omac_update(&ctx, msg.data() + off, p);
    off += p;
  }
  omac_update(&ctx, msg.data() + off, static_cast<uint32_t>(msg.size() - off));
  std::vector<uint8_t> out(is128 ? 16 : 8);
  omac_final(&ctx, out.data());
  omac_clear(&ctx);
  return out;
}

TEST(CipherkitBlockModes, Gost3413MacExamplesAnySplit) {
  const auto kp =
      hex("1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a112233445566778899aabbcceeff0a00"
          "2233445566778899aabbcceeff0a0011");
  const auto mp = hex("92def06b3c130a59db54c704f8189d204a98fb2e67a8024c8912409b17b57e41");
  const KuzKey k(hex(kKuzKey));
  const MagmaKey m(hex(kMagmaKey));
  for (const auto& pieces : std::vector<std::vector<uint32_t>>{{}, {1}, {16}, {16, 16}, {7, 9, 0, 33}, {64}}) {
    EXPECT_EQ(to_hex(omac(k.rk, k.mask, 1, kp, pieces)).substr(0, 16), "336f4d296059fbe3");
    uint32_t total = 0;
    for (uint32_t p : pieces) total += p;
    if (total > mp.size()) continue;
    EXPECT_EQ(to_hex(omac(m.key, m.mask, 0, mp, pieces)).substr(0, 8), "154e7210");
  }
  // Empty message: one padded block 80 00 .. 00 under K2.
  uint8_t r[16] = {}, k1[16], k2[16], last[16] = {0x80}, expect[16];
  kuz_encrypt_block(r, r, k.rk, k.mask);
  auto dbl = [](const uint8_t* in, uint8_t* out) {
    const uint8_t top = in[0] >> 7;
    for (int i = 0; i < 15; ++i) out[i] = static_cast<uint8_t>(in[i] << 1 | in[i + 1] >> 7);
    out[15] = static_cast<uint8_t>(in[15] << 1 ^ (top ? 0x87 : 0));
  };
  dbl(r, k1);
  dbl(k1, k2);
  for (int i = 0; i < 16; ++i) last[i] ^= k2[i];
  kuz_encrypt_block(last, expect, k.rk, k.mask);
  EXPECT_EQ(to_hex(omac(k.rk, k.mask, 1, {}, {})), to_hex(expect, 16));
}

TEST(CipherkitBlockModes, AcpkmSectionKeysAndCtrAcpkm) {
  const auto key = hex(kKuzKey);
  const char* kuz_keys[] = {"2666ed40ae687811745ca0b448f57a7b390adb5780307e8e9659ac403ae60c60",
                            "bb3dd5402e999b7a3debb0db45448ec530f07365dfee3aba8415f77ac8f34ce8",
                            "23362fd553cad2178299a5b5a2d4722e3bb83c730a8bf57ce2dd004017f8c565"};
  const char* magma_keys[] = {"863ea017842c3d372b18a85a28e2317d74befc107720de0c9e8ab974abd00ca0",
                              "49a5e2677de555982b8ad5e826652d17eec847bf5b3997a81cf7fe7f1187bd27",
                              "3256bf3f97b5667426a9fb1c5eaabe41893ccdd5a868f9b63b0aa90720fa43c4"};
  const GPCipherContext* kuz_ctx = gp_shared_cipher_context(3);
  const GPCipherContext* magma_ctx = gp_shared_cipher_context(2);
  {
    KuzKey k(key);
    for (const char* expect : kuz_keys) {
      uint8_t next[32];
      acpkm_next_key(kuz_ctx, k.rk, k.mask, next);
      EXPECT_EQ(to_hex(next, 32), expect);
      k = KuzKey({next, next + 32});
    }
    MagmaKey m(key);
    for (const char* expect : magma_keys) {
      uint8_t next[32];
      acpkm_next_key(magma_ctx, m.key, m.mask, next);
      EXPECT_EQ(to_hex(next, 32), expect);
      m = MagmaKey({next, next + 32});
    }
    uint8_t untouched[32] = {};
    acpkm_next_key(gp_shared_cipher_context(0), m.key, m.mask, untouched);
    EXPECT_EQ(to_hex(untouched, 32), std::string(64, '0'));
  }
  // CTR-ACPKM: sections of two blocks, counter running on, key stepped after each section.
  const auto plain =
      hex("1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a112233445566778899aabbcceeff0a00"
          "2233445566778899aabbcceeff0a001133445566778899aabbcceeff0a001122445566778899aabbcceeff0a00112233"
          "5566778899aabbcceeff0a0011223344");
  const auto kuz_ct =
      hex("f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee44bceeb8f646f4c55001706275e85e800"
          "587c4df568d094393e4834afd0805046cf30f57686aeece11cfc6c316b8a896edffd07ec813636460c4f3b743423163e"
          "6409a9c282fac8d469d221e7fbd6de5d");
  const auto magma_ct =
      hex("2ab81deeeb1e4cab68e104c4bd6b94eac72c67af6c2e5b6b0eafb61770f1b32ea1ae71149eed1382abd467180672ec6f"
          "84a2f15b3fca72c1");
  {
    KuzKey k(key);
    uint8_t ctr[16] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xce, 0xf0};
    std::vector<uint8_t> out = plain;
    for (size_t off = 0; off < out.size(); off += 32) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(32, out.size() - off));
      gp_ctr_masked(kuz_ctx, k.rk, k.mask, ctr, out.data() + off, out.data() + off, n);
      uint8_t next[32];
      acpkm_next_key(kuz_ctx, k.rk, k.mask, next);
      k = KuzKey({next, next + 32});
    }
    EXPECT_EQ(to_hex(out), to_hex(kuz_ct));
  }
  {
    MagmaKey m(key);
    uint8_t ctr[8] = {0x12, 0x34, 0x56, 0x78};
    std::vector<uint8_t> out(plain.begin(), plain.begin() + 56);
    for (size_t off = 0; off < out.size(); off += 16) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(16, out.size() - off));
      gp_ctr_masked(magma_ctx, m.key, m.mask, ctr, out.data() + off, out.data() + off, n);
      uint8_t next[32];
      acpkm_next_key(magma_ctx, m.key, m.mask, next);
      m = MagmaKey({next, next + 32});
    }
    EXPECT_EQ(to_hex(out), to_hex(magma_ct));
  }
}

TEST(CipherkitDispatch, ClassRoutingAndFastPathsGiveTheSameBytes) {
  const GPCipherContext* a = gp_shared_cipher_context(0);
  const GPCipherContext* z = gp_shared_cipher_context(1);
  EXPECT_EQ(gp_shared_cipher_context(4), nullptr);
  const MaskedKey k = masked_from_bytes_le(random_bytes(32).data(), true);
  const auto msg = random_bytes(300);
  struct Result {
    std::string ctr, counter, start, imit, imit_split;
  };
  auto run = [&](const GPCipherContext* ctx, uint32_t sbox_set) {
    Result r;
    uint64_t synchro = 0x0123456789abcdefull;
    gp_ctr_start_28147(ctx, &synchro, k.stored, k.mask);
    r.start = std::to_string(synchro);
    auto data = msg;
    gp_ctr_transform_masked(ctx, k.stored, k.mask, &synchro, data.data(), static_cast<uint32_t>(data.size()));
    r.ctr = to_hex(data);
    r.counter = std::to_string(synchro);
    GPMacContext mac;
    uint8_t out[4];
    gp_mac_init(&mac, GP_CLASS_GOST89, ctx->table, k.stored, k.mask);
    gp_mac_update(&mac, GP_CLASS_GOST89, sbox_set, msg.data(), 13);
    gp_mac_final(&mac, GP_CLASS_GOST89, sbox_set, out);
    r.imit = to_hex(out, 4);
    gp_mac_reset(&mac, GP_CLASS_GOST89);
    gp_mac_update(&mac, GP_CLASS_GOST89, sbox_set, msg.data(), 5);
    gp_mac_update(&mac, GP_CLASS_GOST89, sbox_set, msg.data() + 5, 8);
    gp_mac_final(&mac, GP_CLASS_GOST89, sbox_set, out);
    r.imit_split = to_hex(out, 4);
    gp_mac_clear(&mac, GP_CLASS_GOST89);
    return r;
  };
  gp_code_level_init(0);
  const Result ref_a = run(a, 1), ref_z = run(z, 2);
  EXPECT_EQ(ref_a.imit, ref_a.imit_split);
  EXPECT_NE(ref_a.ctr, ref_z.ctr);
  if (gp_cpu_level() != 0) {
    ASSERT_NE(gp_code_level_init(1), 0u);
    const Result fast_a = run(a, 1), fast_z = run(z, 2);
    EXPECT_EQ(fast_a.ctr, ref_a.ctr);
    EXPECT_EQ(fast_a.counter, ref_a.counter);
    EXPECT_EQ(fast_a.start, ref_a.start);
    EXPECT_EQ(fast_a.imit, ref_a.imit);
    EXPECT_EQ(fast_a.imit_split, ref_a.imit);
    EXPECT_EQ(fast_z.ctr, ref_z.ctr);
    // A copy of instance 1 with equal contents is not instance 1: it takes the reference path.
    const GPCipherContext copy = *a;
    EXPECT_EQ(run(&copy, 1).ctr, ref_a.ctr);
    gp_code_level_init(0);
  }
  // MAC output sizes per class, and class 4 changes nothing.
  const KuzKey kk(hex(kKuzKey));
  const MagmaKey mk(hex(kMagmaKey));
  for (uint32_t cls : {2u, 3u}) {
    GPMacContext mac;
    uint8_t out[17];
    std::memset(out, 0xAA, sizeof(out));
    gp_mac_init(&mac, cls, nullptr, cls == 3 ? static_cast<const void*>(kk.rk) : mk.key,
                cls == 3 ? static_cast<const void*>(kk.mask) : mk.mask);
    gp_mac_update(&mac, cls, 0, msg.data(), 40);
    gp_mac_final(&mac, cls, 0, out);
    const size_t n = cls == 3 ? 16 : 8;
    EXPECT_EQ(out[n], 0xAA);
    EXPECT_NE(out[n - 1], 0xAA);
    gp_mac_clear(&mac, cls);
  }
  const GPCipherContext class4 = {nullptr, GP_CLASS_SECRET};
  auto data = msg;
  uint8_t ctr[16] = {};
  gp_block_encrypt(&class4, k.stored, k.mask, data.data(), data.data(), 4);
  gp_block_encrypt_plain(&class4, k.plain, data.data(), data.data(), 4);
  gp_block_decrypt(&class4, k.stored, k.mask, data.data(), data.data(), 4);
  gp_ctr_masked(&class4, k.stored, k.mask, ctr, data.data(), data.data(), 64);
  gp_ctr_transform(&class4, k.plain, ctr, data.data(), 64);
  EXPECT_EQ(gp_cbc_encrypt(&class4, k.stored, k.mask, 1, data.data(), data.data(), 4), 0u);
  EXPECT_EQ(data, msg);
  // Block routing: decrypt inverts encrypt for every class; CBC returns the last block.
  for (int i = 0; i < 4; ++i) {
    const GPCipherContext* ctx = gp_shared_cipher_context(i);
    const void* key = i == 3 ? static_cast<const void*>(kk.rk) : i == 2 ? mk.key : k.stored;
    const void* mask = i == 3 ? static_cast<const void*>(kk.mask) : i == 2 ? mk.mask : k.mask;
    auto d = msg;
    gp_block_encrypt(ctx, key, mask, d.data(), d.data(), 4);
    EXPECT_NE(d, msg);
    gp_block_decrypt(ctx, key, mask, d.data(), d.data(), 4);
    EXPECT_EQ(d, msg) << i;
  }
  auto c = msg;
  const uint64_t last = gp_cbc_encrypt(a, k.stored, k.mask, 7, msg.data(), c.data(), 3);
  uint64_t expect_last = 0;
  for (int b = 7; b >= 0; --b) expect_last = expect_last << 8 | c[16 + b];
  EXPECT_EQ(last, expect_last);
  gp_cbc_decrypt(a, k.stored, k.mask, 7, c.data(), c.data(), 3);
  EXPECT_EQ(to_hex(c.data(), 24), to_hex(msg.data(), 24));
}

}  // namespace
