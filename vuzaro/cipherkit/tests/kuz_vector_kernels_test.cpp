// The Kuznyechik kernels of the vector MGM engine against single-block reference code (any block count,
// several groups, counters wrapping inside a group, unaligned buffers), and the engine at every level
// against the reference engine for every length up to 600 bytes, whole and in pieces.
#include <gtest/gtest.h>

#include <cipherkit/code_level.h>
#include <cipherkit/kuznyechik.h>
#include <cipherkit/mgm.h>
#include <cipherkit/mgm_kernels.h>

#include <algorithm>
#include <cstring>

#include "test_util.h"
#include <vt_test/skip.h>

using namespace cktest;

namespace {

struct KuzKey {
  uint8_t rk[160], mask[160], keys[320];
  KuzKey() {
    const auto key = random_bytes(32);
    const MaskedKey k = masked_from_bytes_le(key.data(), true);
    for (auto& m : mask) m = static_cast<uint8_t>(rng()());
    kuz_key_schedule(k.stored, k.mask, rk, mask);
    std::memcpy(keys, rk, 160);
    std::memcpy(keys + 160, mask, 160);
  }
};

bool force_level(int level) {
  if (level > gp_cpu_level()) return false;
  gp_code_level_init(level != 0);
  if (level != 0) gp_select_code_level(level);
  return true;
}

// E(c), E(c+1), ... with the counter stepped in one half only.
std::vector<uint8_t> stream(const KuzKey& k, std::vector<uint8_t> c, bool left, int blocks) {
  std::vector<uint8_t> out(16 * static_cast<size_t>(blocks));
  for (int i = 0; i < blocks; ++i) {
    kuz_encrypt_block(c.data(), out.data() + 16 * i, k.rk, k.mask);
    uint8_t* half = left ? c.data() : c.data() + 8;
    for (int j = 7; j >= 0; --j)
      if (++half[j] != 0) break;
  }
  return out;
}

TEST(CipherkitKuzVectorKernels, EncryptBlocksAnyCountAndAlignment) {
  if (gp_cpu_level() == 0) VT_SKIP_NOT_THIS_PROCESSOR() << "no vector levels on this processor";
  const KuzKey k;
  for (uint32_t n = 0; n <= 40; ++n) {
    for (size_t offset : {0, 1, 3}) {
      const auto plain = random_bytes(16 * n);
      std::vector<uint8_t> buf(offset + 16 * n + 8, 0xA5);
      if (n > 0) std::memcpy(buf.data() + offset, plain.data(), plain.size());
      kuz_vec_encrypt_blocks(buf.data() + offset, n, k.keys);
      for (uint32_t b = 0; b < n; ++b) {
        uint8_t e[16];
        kuz_encrypt_block(plain.data() + 16 * b, e, k.rk, k.mask);
        ASSERT_EQ(to_hex(buf.data() + offset + 16 * b, 16), to_hex(e, 16)) << n << " " << b;
      }
      for (size_t i = 0; i < offset; ++i) EXPECT_EQ(buf[i], 0xA5);
      for (size_t i = offset + 16 * n; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xA5) << n;
    }
  }
}

TEST(CipherkitKuzVectorKernels, CounterKernelsOverManyGroupsWrapInsideAGroup) {
  if (gp_cpu_level() == 0) VT_SKIP_NOT_THIS_PROCESSOR() << "no vector levels on this processor";
  const KuzKey k;
  KuznMgmContext ctx{};
  std::memcpy(ctx.round_keys, k.rk, 160);
  std::memcpy(ctx.masks, k.mask, 160);
  // Y's right half wraps at block 13 of 40.
  std::vector<uint8_t> y0 = {0x80, 1, 2, 3, 4, 5, 6, 7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF3};
  const auto plain = random_bytes(5 * 128);
  std::vector<uint8_t> buf(1 + plain.size() + 8, 0x5A);
  std::memcpy(buf.data() + 1, plain.data(), plain.size());
  uint8_t y[16];
  std::memcpy(y, y0.data(), 16);
  kuz_ctr_x8(&ctx, y, buf.data() + 1, 5);
  const auto ks = stream(k, y0, false, 40);
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(buf[1 + i], plain[i] ^ ks[i]) << i;
  EXPECT_EQ(buf[0], 0x5A);
  EXPECT_EQ(buf[1 + plain.size()], 0x5A);
  EXPECT_EQ(to_hex(y, 16), "8001020304050607000000000000001b");
  if (gp_cpu_level() < 2) return;
  // Z's left half wraps at block 21 of 24; the data is read from an odd address and not written.
  std::vector<uint8_t> z0 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEB, 9, 8, 7, 6, 5, 4, 3, 2};
  std::vector<uint8_t> msg(1 + 3 * 128);
  const auto body = random_bytes(3 * 128);
  std::memcpy(msg.data() + 1, body.data(), body.size());
  uint8_t z[16];
  std::memcpy(z, z0.data(), 16);
  std::memset(ctx.sum, 0x33, 16);
  uint8_t expect[16];
  std::memset(expect, 0x33, 16);
  kuz_mgm_mac_x8(&ctx, z, msg.data() + 1, 3);
  const auto h = stream(k, z0, true, 24);
  for (int b = 0; b < 24; ++b) mgm_gf128_mul_acc_bitwise(expect, h.data() + 16 * b, body.data() + 16 * b);
  EXPECT_EQ(to_hex(ctx.sum, 16), to_hex(expect, 16));
  EXPECT_EQ(to_hex(z, 16), "00000000000000030908070605040302");
  EXPECT_TRUE(std::equal(body.begin(), body.end(), msg.begin() + 1));
}

struct Sealed {
  std::vector<uint8_t> cipher;
  std::string tag;
};

// Streaming encryption in pieces, the last piece of the text flagged as such.
Sealed seal(const KuzKey& k, const uint8_t nonce[16], const std::vector<uint8_t>& aad,
            const std::vector<uint8_t>& plain, size_t piece, size_t offset) {
  std::vector<uint8_t> buf(offset + plain.size() + 1);
  if (!plain.empty()) std::memcpy(buf.data() + offset, plain.data(), plain.size());
  uint8_t* data = buf.data() + offset;
  MgmContext ctx;
  EXPECT_EQ(mgm_init(&ctx, 1, k.rk, k.mask, nonce, 16), 1);
  for (size_t off = 0; off < aad.size(); off += piece)
    EXPECT_EQ(mgm_process(&ctx, aad.data() + off, static_cast<uint32_t>(std::min(piece, aad.size() - off)), 0), 1);
  EXPECT_EQ(mgm_aad_done(&ctx), 1);
  for (size_t off = 0; off < plain.size(); off += piece) {
    const uint32_t n = static_cast<uint32_t>(std::min(piece, plain.size() - off));
    const int last = off + n == plain.size();
    EXPECT_EQ(mgm_ctr_encrypt(&ctx, data + off, n, last), 1);
    EXPECT_EQ(mgm_process(&ctx, data + off, n, last), 1);
  }
  uint8_t tag[16];
  EXPECT_EQ(mgm_final(&ctx, tag, 16), 1);
  mgm_clear(&ctx);
  return {std::vector<uint8_t>(data, data + plain.size()), to_hex(tag, 16)};
}

TEST(CipherkitKuzVectorKernels, EngineEqualsReferenceForEveryLength) {
  const KuzKey k;
  uint8_t nonce[16];
  std::memcpy(nonce, random_bytes(16).data(), 16);
  const auto plain_all = random_bytes(600);
  for (size_t aad_len : {0, 23}) {
    const auto aad = random_bytes(aad_len);
    for (size_t len = 0; len <= 600; ++len) {
      const std::vector<uint8_t> plain(plain_all.begin(), plain_all.begin() + static_cast<long>(len));
      force_level(0);
      std::vector<uint8_t> want = plain;
      uint8_t want_tag[16];
      ASSERT_EQ(mgm_encrypt_once(1, k.rk, k.mask, aad.data(), static_cast<uint32_t>(aad_len), want.data(),
                                 static_cast<uint32_t>(len), nonce, 16, want_tag, 16),
                0);
      for (int level = 1; level <= 3; ++level) {
        if (!force_level(level)) continue;
        // One-shot from an odd address, then in pieces (a sample of lengths).
        std::vector<uint8_t> buf(len + 2);
        if (len > 0) std::memcpy(buf.data() + 1, plain.data(), len);
        uint8_t tag[16];
        ASSERT_EQ(mgm_encrypt_once(1, k.rk, k.mask, aad.data(), static_cast<uint32_t>(aad_len), buf.data() + 1,
                                   static_cast<uint32_t>(len), nonce, 16, tag, 16),
                  0);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + 1)) << "level " << level << " len " << len;
        ASSERT_EQ(to_hex(tag, 16), to_hex(want_tag, 16)) << "level " << level << " len " << len;
        if (len % 11 != 0 && len < 590) continue;
        for (size_t piece : {1, 15, 16, 17, 64, 100, 128, 129, 300}) {
          const Sealed s = seal(k, nonce, aad, plain, piece, piece % 3);
          ASSERT_EQ(s.cipher, want) << "level " << level << " len " << len << " piece " << piece;
          ASSERT_EQ(s.tag, to_hex(want_tag, 16)) << "level " << level << " len " << len << " piece " << piece;
        }
      }
    }
  }
  gp_code_level_init(0);
}

}  // namespace
