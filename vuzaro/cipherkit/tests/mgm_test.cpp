// MGM: the RFC 9058 examples at every code level, whole and in pieces, with level changes inside an
// operation; the engine rules (states, tag lengths, nonces, length limit); the kernels against
// single-block code, counter wraps, field identities and unaligned buffers.
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cipherkit/code_level.h>
#include <cipherkit/kuznyechik.h>
#include <cipherkit/magma.h>
#include <cipherkit/mgm.h>
#include <cipherkit/mgm_kernels.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "test_util.h"
#include <vt_test/skip.h>

using namespace cktest;

namespace {

struct Vector {
  uint32_t is128;
  const char *key, *nonce, *aad, *plain, *cipher, *tag;
};

const Vector kVectors[] = {
    {1, "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef", "1122334455667700ffeeddccbbaa9988",
     "0202020202020202010101010101010104040404040404040303030303030303ea0505050505050505",
     "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a112233445566778899aabbcceeff0a00"
     "2233445566778899aabbcceeff0a0011aabbcc",
     "a9757b8147956e9055b8a33de89f42fc8075d2212bf9fd5bd3f7069aadc16b39497ab15915a6ba85936b5d0ea9f6851c"
     "c60c14d4d3f883d0ab94420695c76deb2c7552",
     "cf5d656f40c34f5c46e8bb0e29fcdb4c"},
    {0, "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "12def06b3c130a59",
     "0101010101010101020202020202020203030303030303030404040404040404"
     "0505050505050505ea",
     "ffeeddccbbaa998811223344556677008899aabbcceeff0a001122334455667799aabbcceeff0a00112233445566778"
     "8aabbcceeff0a00112233445566778899aabbcc",
     "c795066c5f9ea03b85113342459185ae1f2e00d6bf2b785d940470b8bb9c8e7d9a5dd3731f7ddc70ec27cb0ace6fa576"
     "70f65c646abb75d547aa37c3bcb5c34e03bb9c",
     "a7928069aa10fd10"},
};

// Key material in the forms the engines take, with random masks.
struct Key {
  uint32_t is128;
  uint8_t rk[160], rk_mask[160];
  uint32_t words[8], masks[8];
  Key(uint32_t is128_, const std::vector<uint8_t>& key) : is128(is128_) {
    const MaskedKey k = masked_from_bytes_le(key.data(), true);
    for (auto& m : rk_mask) m = static_cast<uint8_t>(rng()());
    kuz_key_schedule(k.stored, k.mask, rk, rk_mask);
    for (int i = 0; i < 8; ++i) {
      masks[i] = random_u32();
      words[i] = wire::load_be32(key.data() + 4 * i) + masks[i];
    }
  }
  const void* key() const { return is128 ? static_cast<const void*>(rk) : words; }
  const void* mask() const { return is128 ? static_cast<const void*>(rk_mask) : masks; }
};

// Forces a code level: 0 stores level 0; 1..3 store a nonzero level and wire the tables for it.
bool force_level(int level) {
  if (level > gp_cpu_level()) return false;
  gp_code_level_init(level != 0);
  if (level != 0) gp_select_code_level(level);
  return true;
}

struct Sealed {
  std::string cipher, tag;
};

// A streaming operation fed in pieces; between pieces the level may be switched to any of `levels`.
Sealed seal_streaming(const Key& k, const std::vector<uint8_t>& nonce, const std::vector<uint8_t>& aad,
                      std::vector<uint8_t> data, size_t piece, const std::vector<int>& levels = {}) {
  size_t turn = 0;
  auto maybe_switch = [&] {
    if (!levels.empty()) force_level(levels[turn++ % levels.size()]);
  };
  MgmContext ctx;
  EXPECT_EQ(mgm_init(&ctx, k.is128, k.key(), k.mask(), nonce.data(), static_cast<uint32_t>(nonce.size())), 1);
  for (size_t off = 0; off < aad.size(); off += piece) {
    maybe_switch();
    EXPECT_EQ(mgm_process(&ctx, aad.data() + off, static_cast<uint32_t>(std::min(piece, aad.size() - off)), 0), 1);
  }
  EXPECT_EQ(mgm_aad_done(&ctx), 1);
  for (size_t off = 0; off < data.size(); off += piece) {
    maybe_switch();
    const uint32_t n = static_cast<uint32_t>(std::min(piece, data.size() - off));
    EXPECT_EQ(mgm_ctr_encrypt(&ctx, data.data() + off, n, 0), 1);
    EXPECT_EQ(mgm_process(&ctx, data.data() + off, n, 0), 1);
  }
  uint8_t tag[16];
  const uint32_t n = k.is128 ? 16 : 8;
  EXPECT_EQ(mgm_final(&ctx, tag, n), 1);
  mgm_clear(&ctx);
  return {to_hex(data), to_hex(tag, n)};
}

TEST(CipherkitMgm, Rfc9058ExamplesAtEveryLevelWholeAndInPieces) {
  for (const auto& v : kVectors) {
    const Key k(v.is128, hex(v.key));
    const auto nonce = hex(v.nonce), aad = hex(v.aad), plain = hex(v.plain);
    for (int level = 0; level <= 3; ++level) {
      if (!force_level(level)) continue;
      for (size_t piece : {size_t(1000), size_t(1), size_t(7), size_t(15), size_t(17), size_t(127), size_t(128),
                           size_t(129), size_t(300)}) {
        const Sealed s = seal_streaming(k, nonce, aad, plain, piece);
        EXPECT_EQ(s.cipher, v.cipher) << "level " << level << " piece " << piece;
        EXPECT_EQ(s.tag, v.tag) << "level " << level << " piece " << piece;
      }
      auto data = plain;
      uint8_t tag[16];
      const uint32_t n = v.is128 ? 16 : 8;
      ASSERT_EQ(mgm_encrypt_once(v.is128, k.key(), k.mask(), aad.data(), static_cast<uint32_t>(aad.size()), data.data(),
                                 static_cast<uint32_t>(data.size()), nonce.data(), static_cast<uint32_t>(nonce.size()),
                                 tag, n),
                0);
      EXPECT_EQ(to_hex(data), v.cipher) << level;
      EXPECT_EQ(to_hex(tag, n), v.tag) << level;
      ASSERT_EQ(mgm_decrypt_once(v.is128, k.key(), k.mask(), aad.data(), static_cast<uint32_t>(aad.size()), data.data(),
                                 static_cast<uint32_t>(data.size()), nonce.data(), static_cast<uint32_t>(nonce.size()),
                                 tag, n),
                0);
      EXPECT_EQ(data, plain) << level;
      // A wrong tag: mismatch result, and the buffer still holds the ciphertext.
      auto ct = hex(v.cipher);
      tag[3] ^= 1;
      EXPECT_EQ(
          mgm_decrypt_once(v.is128, k.key(), k.mask(), aad.data(), static_cast<uint32_t>(aad.size()), ct.data(),
                           static_cast<uint32_t>(ct.size()), nonce.data(), static_cast<uint32_t>(nonce.size()), tag, n),
          1);
      EXPECT_EQ(to_hex(ct), v.cipher);
    }
  }
  gp_code_level_init(0);
}

TEST(CipherkitMgm, LevelChangesInsideAnOperationKeepTheResult) {
  const int cpu = gp_cpu_level();
  if (cpu == 0) VT_SKIP_NOT_THIS_PROCESSOR() << "no vector levels on this processor";
  std::vector<int> levels;
  for (int l = 1; l <= cpu; ++l) levels.push_back(l);
  levels.push_back(0);  // level 0 while a vector operation is open: it stays on its engine
  for (uint32_t is128 : {0u, 1u}) {
    const Key k(is128, random_bytes(32));
    const auto nonce = random_bytes(is128 ? 16 : 8), aad = random_bytes(333), plain = random_bytes(1111);
    force_level(0);
    const Sealed ref = seal_streaming(k, nonce, aad, plain, 4096);
    for (size_t piece : {1, 7, 100, 128, 200, 300}) {
      force_level(1);
      const Sealed s = seal_streaming(k, nonce, aad, plain, piece, levels);
      EXPECT_EQ(s.cipher, ref.cipher) << is128 << " piece " << piece;
      EXPECT_EQ(s.tag, ref.tag) << is128 << " piece " << piece;
    }
  }
  gp_code_level_init(0);
}

TEST(CipherkitMgm, EngineRules) {
  for (uint32_t is128 : {0u, 1u}) {
    const uint32_t n = is128 ? 16 : 8;
    const Key k(is128, random_bytes(32));
    for (int level = 0; level <= 3; ++level) {
      if (!force_level(level)) continue;
      // Empty associated data and text: the tag is E(zero block).
      uint8_t tag[16], zero[16] = {};
      auto nonce = random_bytes(n);
      ASSERT_EQ(mgm_encrypt_once(is128, k.key(), k.mask(), nullptr, 0, nullptr, 0, nonce.data(), n, tag, n), 0);
      uint8_t e0[16];
      if (is128)
        kuz_encrypt_block(zero, e0, k.rk, k.rk_mask);
      else
        magma_encrypt_block(k.words, k.masks, zero, e0);
      EXPECT_EQ(to_hex(tag, n), to_hex(e0, n)) << level;
      // A short nonce equals the nonce with zero bytes in front; the top bit of the block is ignored.
      const auto aad = random_bytes(20), plain = random_bytes(50);
      const std::vector<uint8_t> short_nonce = {0x12, 0x34, 0x56};
      std::vector<uint8_t> padded(n, 0);
      std::memcpy(padded.data() + n - 3, short_nonce.data(), 3);
      const Sealed a = seal_streaming(k, short_nonce, aad, plain, 64);
      EXPECT_EQ(a.tag, seal_streaming(k, padded, aad, plain, 64).tag);
      padded[0] |= 0x80;
      EXPECT_EQ(a.cipher, seal_streaming(k, padded, aad, plain, 64).cipher);
      EXPECT_EQ(a.tag, seal_streaming(k, padded, aad, plain, 64).tag);
      // Tag longer than the block fails and changes nothing; a valid finish afterwards is right.
      MgmContext ctx;
      ASSERT_EQ(mgm_init(&ctx, is128, k.key(), k.mask(), nonce.data(), n), 1);
      EXPECT_EQ(ctx.engine, level == 0 ? MGM_ENGINE_REFERENCE : MGM_ENGINE_VECTOR);
      ASSERT_EQ(mgm_aad_done(&ctx), 1);
      uint8_t t1[17], t2[16];
      EXPECT_EQ(mgm_final(&ctx, t1, n + 1), 0);
      EXPECT_EQ(mgm_final(&ctx, t1, n), 1);
      EXPECT_EQ(to_hex(t1, n), to_hex(e0, n));
      // After the finish nothing but (vector engine) counter mode is accepted.
      uint8_t d[8] = {};
      EXPECT_EQ(mgm_process(&ctx, d, 8, 0), 0);
      EXPECT_EQ(mgm_aad_done(&ctx), 0);
      EXPECT_EQ(mgm_final(&ctx, t2, n), 0);
      EXPECT_EQ(mgm_ctr_encrypt(&ctx, d, 8, 0), level == 0 ? 0 : 1);
      // Bad arguments: no key, empty or oversized nonce.
      EXPECT_EQ(mgm_init(&ctx, is128, nullptr, k.mask(), nonce.data(), n), 0);
      EXPECT_EQ(mgm_init(&ctx, is128, k.key(), k.mask(), nonce.data(), 0), 0);
      EXPECT_EQ(mgm_init(&ctx, is128, k.key(), k.mask(), nonce.data(), n + 1), 0);
      mgm_clear(&ctx);
    }
    // Vector engine states: a second close is refused.
    if (force_level(1)) {
      MgmContext ctx;
      uint8_t nonce[16] = {1};
      ASSERT_EQ(mgm_init(&ctx, is128, k.key(), k.mask(), nonce, n), 1);
      EXPECT_EQ(mgm_aad_done(&ctx), 1);
      EXPECT_EQ(mgm_aad_done(&ctx), 0);
      EXPECT_EQ(is128 ? kuz_mgm_aad_done(&ctx.u.kuz) : magma_mgm_aad_done(&ctx.u.magma), kMgmWrongState);
      uint8_t t[17];
      EXPECT_EQ(is128 ? kuz_mgm_final(&ctx.u.kuz, t, 17) : magma_mgm_final(&ctx.u.magma, t, 9), kMgmTagTooLong);
      mgm_clear(&ctx);
    }
  }
  gp_code_level_init(0);
}

TEST(CipherkitMgm, LengthLimitOfRfc9058IsEnforced) {
  EXPECT_EQ(mgm_max_bytes(0), ((uint64_t{1} << 32) - 1) / 8);
  for (int level : {0, 1}) {
    if (!force_level(level)) continue;
    const Key k(0, random_bytes(32));
    uint8_t nonce[8] = {7}, data[64] = {};
    MgmContext ctx;
    ASSERT_EQ(mgm_init(&ctx, 0, k.key(), k.mask(), nonce, 8), 1);
    // Near the limit (the Magma bit counters are 32 bits): the piece that would cross it is refused.
    ctx.absorbed_bytes = mgm_max_bytes(0) - 16;
    EXPECT_EQ(mgm_process(&ctx, data, 17, 0), 0);
    EXPECT_EQ(mgm_process(&ctx, data, 16, 0), 1);
    EXPECT_EQ(mgm_process(&ctx, data, 1, 0), 0);
    ctx.crypted_bytes = mgm_max_bytes(0);
    EXPECT_EQ(mgm_ctr_encrypt(&ctx, data, 1, 0), 0);
    mgm_clear(&ctx);
  }
  gp_code_level_init(0);
}

// ---- kernels ----

TEST(CipherkitMgmKernels, FieldIdentities) {
  uint8_t acc[16] = {}, x[16], one[16] = {}, top[16] = {0x80}, two[16] = {};
  one[15] = 1;
  two[15] = 2;
  for (auto& b : x) b = static_cast<uint8_t>(rng()());
  const bool clmul = gp_cpu_level() >= 2;
  mgm_gf128_mul_acc_bitwise(acc, x, one);
  EXPECT_EQ(to_hex(acc, 16), to_hex(x, 16));
  std::memset(acc, 0, 16);
  mgm_gf128_mul_acc_bitwise(acc, top, two);
  EXPECT_EQ(to_hex(acc, 16), "00000000000000000000000000000087");
  uint8_t acc8[8] = {}, top8[8] = {0x80}, two8[8] = {0, 0, 0, 0, 0, 0, 0, 2};
  mgm_gf64_mul_acc_bitwise(acc8, top8, two8);
  EXPECT_EQ(to_hex(acc8, 8), "000000000000001b");
  if (!clmul) return;
  std::memset(acc, 0, 16);
  mgm_gf128_mul_acc(acc, x, one);
  EXPECT_EQ(to_hex(acc, 16), to_hex(x, 16));
  std::memset(acc, 0, 16);
  mgm_gf128_mul_acc(acc, top, two);
  EXPECT_EQ(to_hex(acc, 16), "00000000000000000000000000000087");
  std::memset(acc8, 0, 8);
  mgm_gf64_mul_acc(acc8, top8, two8);
  EXPECT_EQ(to_hex(acc8, 8), "000000000000001b");
  // Random products: carry-less equals shift-and-add; x2 equals two single products.
  for (size_t i = 0; i < vt_test::cases(200); ++i) {
    const auto a = random_bytes(16), b = random_bytes(16), s = random_bytes(16);
    uint8_t p[16], q[16];
    std::memcpy(p, s.data(), 16);
    std::memcpy(q, s.data(), 16);
    mgm_gf128_mul_acc(p, a.data(), b.data());
    mgm_gf128_mul_acc_bitwise(q, a.data(), b.data());
    ASSERT_EQ(to_hex(p, 16), to_hex(q, 16));
    uint8_t r[8], t[8];
    std::memcpy(r, s.data(), 8);
    std::memcpy(t, s.data(), 8);
    mgm_gf64_mul_acc_x2(a.data(), b.data(), r);
    mgm_gf64_mul_acc_bitwise(t, a.data(), b.data());
    mgm_gf64_mul_acc(t, a.data() + 8, b.data() + 8);
    ASSERT_EQ(to_hex(r, 8), to_hex(t, 8));
    if (gp_cpu_level() >= 3) {
      std::memcpy(r, s.data(), 8);
      mgm_gf64_mul_acc_avx2(r, a.data(), b.data());
      std::memcpy(t, s.data(), 8);
      mgm_gf64_mul_acc_bitwise(t, a.data(), b.data());
      ASSERT_EQ(to_hex(r, 8), to_hex(t, 8));
    }
  }
}

TEST(CipherkitMgmKernels, GroupKernelsMatchSingleBlocksAtAnyAlignment) {
  if (gp_cpu_level() == 0) VT_SKIP_NOT_THIS_PROCESSOR() << "no vector levels on this processor";
  const Key k(1, random_bytes(32));
  MagmaMgmContext mctx{};
  magma_mgm_set_key(&mctx, k.words, k.masks, 1);
  KuznMgmContext kctx{};
  std::memcpy(kctx.round_keys, k.rk, 160);
  std::memcpy(kctx.masks, k.rk_mask, 160);
  for (size_t offset : {0, 1, 3}) {
    // Guard bytes around the data catch writes past the length (and ASan catches reads).
    std::vector<uint8_t> buf(offset + 264 + 8, 0xA5);
    const auto plain = random_bytes(256);
    std::memcpy(buf.data() + offset, plain.data(), 256);
    kuz_encrypt_x8(k.rk, k.rk_mask, buf.data() + offset, 2);
    for (int b = 0; b < 16; ++b) {
      uint8_t e[16];
      kuz_encrypt_block(plain.data() + 16 * b, e, k.rk, k.rk_mask);
      ASSERT_EQ(to_hex(buf.data() + offset + 16 * b, 16), to_hex(e, 16)) << b;
      uint8_t v[16];
      std::memcpy(v, plain.data() + 16 * b, 16);
      std::vector<uint8_t> keys(320);
      std::memcpy(keys.data(), k.rk, 160);
      std::memcpy(keys.data() + 160, k.rk_mask, 160);
      kuz_vec_encrypt_block(v, keys.data());
      ASSERT_EQ(to_hex(v, 16), to_hex(e, 16));
    }
    EXPECT_EQ(buf[offset + 256], 0xA5);
    // Magma: sixteen-block groups, single blocks, and every whole-block length at level 3.
    std::memcpy(buf.data() + offset, plain.data(), 256);
    magma_encrypt_x16(mctx.key_words, mctx.key_masks, buf.data() + offset, 2);
    for (int b = 0; b < 32; ++b) {
      uint8_t e[8], s[8];
      magma_encrypt_block(k.words, k.masks, plain.data() + 8 * b, e);
      ASSERT_EQ(to_hex(buf.data() + offset + 8 * b, 8), to_hex(e, 8)) << b;
      std::memcpy(s, plain.data() + 8 * b, 8);
      magma_sse_encrypt_block(s, &mctx);
      ASSERT_EQ(to_hex(s, 8), to_hex(e, 8));
    }
    if (gp_cpu_level() >= 3) {
      for (uint32_t len : {8u, 16u, 120u, 128u, 136u, 200u, 255u}) {
        std::vector<uint8_t> b(offset + len + 8, 0x5A);
        std::memcpy(b.data() + offset, plain.data(), len);
        magma_encrypt_x16_avx2(&mctx, b.data() + offset, len);
        for (uint32_t i = 0; i + 8 <= len; i += 8) {
          uint8_t e[8];
          magma_encrypt_block(k.words, k.masks, plain.data() + i, e);
          ASSERT_EQ(to_hex(b.data() + offset + i, 8), to_hex(e, 8)) << len;
        }
        for (uint32_t i = len / 8 * 8; i < len; ++i) EXPECT_EQ(b[offset + i], plain[i]) << "tail " << len;
        EXPECT_EQ(b[offset + len], 0x5A);
      }
    }
  }
}

// Expected keystream of counters c, c+1, ... in one half (wrapping in that half only).
std::vector<uint8_t> reference_stream(const Key& k, std::vector<uint8_t> c, bool left, int blocks) {
  const size_t n = c.size();
  std::vector<uint8_t> out(n * blocks);
  for (int i = 0; i < blocks; ++i) {
    if (n == 16)
      kuz_encrypt_block(c.data(), out.data() + 16 * i, k.rk, k.rk_mask);
    else
      magma_encrypt_block(k.words, k.masks, c.data(), out.data() + 8 * i);
    uint8_t* half = left ? c.data() : c.data() + n / 2;
    for (int j = static_cast<int>(n / 2) - 1; j >= 0; --j)
      if (++half[j] != 0) break;
  }
  return out;
}

TEST(CipherkitMgmKernels, CountersWrapInTheirHalfOnly) {
  if (gp_cpu_level() == 0) VT_SKIP_NOT_THIS_PROCESSOR() << "no vector levels on this processor";
  const Key k(1, random_bytes(32));
  MagmaMgmContext m{};
  magma_mgm_set_key(&m, k.words, k.masks, 1);
  // Magma Y with right half 2^32 - 8 over two groups.
  uint8_t y[8] = {0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF, 0xFF, 0xF8};
  std::vector<uint8_t> data(256, 0);
  magma_ctr_x16(&m, y, data.data(), 2);
  EXPECT_EQ(to_hex(data), to_hex(reference_stream(k, {0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF, 0xFF, 0xF8}, false, 32)));
  EXPECT_EQ(to_hex(y, 8), "1122334400000018");
  if (gp_cpu_level() >= 3) {
    std::memcpy(m.y_counter, "\x11\x22\x33\x44\xFF\xFF\xFF\xF8", 8);
    std::vector<uint8_t> d3(300, 0);
    magma_ctr_x16_avx2(&m, d3.data(), 300);
    EXPECT_EQ(to_hex(d3.data(), 256), to_hex(data));
    for (int i = 256; i < 300; ++i) EXPECT_EQ(d3[i], 0);
    EXPECT_EQ(to_hex(m.y_counter, 8), "1122334400000018");
  }
  // Kuznyechik Y and Z with all-ones halves.
  KuznMgmContext kc{};
  std::memcpy(kc.round_keys, k.rk, 160);
  std::memcpy(kc.masks, k.rk_mask, 160);
  std::vector<uint8_t> ky(16, 0x5C);
  std::memset(ky.data() + 8, 0xFF, 8);
  uint8_t yk[16];
  std::memcpy(yk, ky.data(), 16);
  std::vector<uint8_t> kd(128, 0);
  kuz_ctr_x8(&kc, yk, kd.data(), 1);
  EXPECT_EQ(to_hex(kd), to_hex(reference_stream(k, ky, false, 8)));
  EXPECT_EQ(to_hex(yk, 16), "5c5c5c5c5c5c5c5c0000000000000007");
  if (gp_cpu_level() < 2) return;
  // MAC kernels: equal to per-block products with E(Z+k); data untouched; Z advanced in its left half.
  std::vector<uint8_t> kz(16, 0x3C);
  std::memset(kz.data(), 0xFF, 8);
  const auto msg = random_bytes(256);
  const auto copy = msg;
  uint8_t z[16];
  std::memcpy(z, kz.data(), 16);
  kuz_mgm_mac_x8(&kc, z, msg.data(), 2);
  const auto h = reference_stream(k, kz, true, 16);
  uint8_t expect[16] = {};
  for (int b = 0; b < 16; ++b) mgm_gf128_mul_acc_bitwise(expect, h.data() + 16 * b, msg.data() + 16 * b);
  EXPECT_EQ(to_hex(kc.sum, 16), to_hex(expect, 16));
  EXPECT_EQ(to_hex(z, 16), "000000000000000f3c3c3c3c3c3c3c3c");
  EXPECT_EQ(msg, copy);
  std::vector<uint8_t> mz = {0xFF, 0xFF, 0xFF, 0xF8, 9, 9, 9, 9};
  uint8_t zm[8];
  std::memcpy(zm, mz.data(), 8);
  magma_mgm_mac_x16(&m, zm, msg.data(), 1);
  const auto hm = reference_stream(k, mz, true, 16);
  uint8_t em[8] = {};
  for (int b = 0; b < 16; ++b) mgm_gf64_mul_acc_bitwise(em, hm.data() + 8 * b, msg.data() + 8 * b);
  EXPECT_EQ(to_hex(m.mac_acc, 8), to_hex(em, 8));
  EXPECT_EQ(to_hex(zm, 8), "0000000809090909");
  if (gp_cpu_level() >= 3) {
    MagmaMgmContext m3{};
    magma_set_key_avx2(&m3, k.words, k.masks, 1);
    std::memcpy(m3.z_counter, mz.data(), 8);
    magma_mgm_mac_x16_avx2(&m3, msg.data(), 200);  // one group; the 72 bytes left are not read
    EXPECT_EQ(to_hex(m3.mac_acc, 8), to_hex(em, 8));
    EXPECT_EQ(to_hex(m3.z_counter, 8), "0000000809090909");
    magma_refill_h_avx2(&m3);
    EXPECT_EQ(to_hex(m3.h_values, 128), to_hex(reference_stream(k, {0, 0, 0, 8, 9, 9, 9, 9}, true, 16)));
  }
}

// Eight threads run MGM while another toggles the level through PP_FastVuzaro.
TEST(CipherkitMgm, ConcurrentLevelToggleGivesReferenceResults) {
  if (gp_cpu_level() < 2) VT_SKIP_NOT_THIS_PROCESSOR() << "needs a processor of level 2 or 3";
  struct Case {
    Key key;
    std::vector<uint8_t> nonce, aad, plain;
    Sealed expect;
  };
  std::vector<Case> cases;
  force_level(0);
  for (int i = 0; i < 8; ++i) {
    const uint32_t is128 = i % 2;
    Case c{Key(is128, random_bytes(32)),
           random_bytes(is128 ? 16 : 8),
           random_bytes(rng()() % 300),
           random_bytes(rng()() % 2000),
           {}};
    c.expect = seal_streaming(c.key, c.nonce, c.aad, c.plain, 4096);
    cases.push_back(std::move(c));
  }
  gp_code_level_init(1);
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::thread toggler([&] {
    const uint32_t values[] = {0, 2, 3, 2, 0, 3};
    for (int i = 0; !stop.load(); ++i) {
      uint32_t v = values[i % 6];
      if (v == 3 && gp_cpu_level() < 3) v = 2;
      gp_fast_code_write(&v, 4, nullptr);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        const Case& c = cases[(t + round) % cases.size()];
        auto data = c.plain;
        uint8_t tag[16];
        const uint32_t n = c.key.is128 ? 16 : 8;
        if (mgm_encrypt_once(c.key.is128, c.key.key(), c.key.mask(), c.aad.data(), static_cast<uint32_t>(c.aad.size()),
                             data.data(), static_cast<uint32_t>(data.size()), c.nonce.data(), n, tag, n) != 0 ||
            to_hex(data) != c.expect.cipher || to_hex(tag, n) != c.expect.tag)
          mismatches.fetch_add(1);
        // Streaming with small pieces spans several toggles.
        MgmContext ctx;
        auto d2 = c.plain;
        bool ok = mgm_init(&ctx, c.key.is128, c.key.key(), c.key.mask(), c.nonce.data(), n) &&
                  mgm_process(&ctx, c.aad.data(), static_cast<uint32_t>(c.aad.size()), 0) && mgm_aad_done(&ctx);
        for (size_t off = 0; ok && off < d2.size(); off += 77) {
          const uint32_t len = static_cast<uint32_t>(std::min<size_t>(77, d2.size() - off));
          ok = mgm_ctr_encrypt(&ctx, d2.data() + off, len, 0) && mgm_process(&ctx, d2.data() + off, len, 0);
        }
        ok = ok && mgm_final(&ctx, tag, n);
        mgm_clear(&ctx);
        if (!ok || to_hex(d2) != c.expect.cipher || to_hex(tag, n) != c.expect.tag) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  toggler.join();
  EXPECT_EQ(mismatches.load(), 0);
  gp_code_level_init(0);
}

}  // namespace
