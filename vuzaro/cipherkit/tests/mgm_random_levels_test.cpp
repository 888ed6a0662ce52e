// MGM at every code level against the reference engine on random messages (random keys, nonces of every
// length, associated data and text of random lengths up to 4096 bytes), one-shot and streamed in random
// pieces, with decryption and a flipped bit refused; the refused arguments of the one-shot operations;
// and the wide Kuznyechik group kernels against single-block code across their 64-block batches.
#include <gtest/gtest.h>
#include <vt_test/depth.h>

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

bool force_level(int level) {
  if (level > gp_cpu_level()) return false;
  gp_code_level_init(level != 0);
  if (level != 0) gp_select_code_level(level);
  return true;
}

struct RandomKey {
  uint32_t is128;
  uint8_t rk[160], rk_mask[160], both[320];
  uint32_t words[8], masks[8];
  explicit RandomKey(uint32_t is128_) : is128(is128_) {
    const auto key = random_bytes(32);
    const MaskedKey k = masked_from_bytes_le(key.data(), true);
    for (auto& m : rk_mask) m = static_cast<uint8_t>(rng()());
    kuz_key_schedule(k.stored, k.mask, rk, rk_mask);
    std::memcpy(both, rk, 160);
    std::memcpy(both + 160, rk_mask, 160);
    for (int i = 0; i < 8; ++i) {
      masks[i] = random_u32();
      words[i] = wire::load_be32(key.data() + 4 * i) + masks[i];
    }
  }
  const void* key() const { return is128 ? static_cast<const void*>(rk) : words; }
  const void* mask() const { return is128 ? static_cast<const void*>(rk_mask) : masks; }
};

struct Message {
  std::vector<uint8_t> nonce, aad, plain;
  uint32_t tag_length;
};

Message random_message(uint32_t is128) {
  const uint32_t n = is128 ? 16 : 8;
  Message m;
  m.nonce = random_bytes(1 + random_u32() % n);
  m.aad = random_bytes(random_u32() % 3 == 0 ? 0 : random_u32() % 300);
  m.plain = random_bytes(random_u32() % 4097);
  m.tag_length = 1 + random_u32() % n;
  return m;
}

struct Sealed {
  std::vector<uint8_t> cipher;
  std::vector<uint8_t> tag;
};

Sealed seal_once(const RandomKey& k, const Message& m) {
  Sealed s{m.plain, std::vector<uint8_t>(m.tag_length)};
  EXPECT_EQ(mgm_encrypt_once(k.is128, k.key(), k.mask(), m.aad.data(), static_cast<uint32_t>(m.aad.size()),
                             s.cipher.data(), static_cast<uint32_t>(s.cipher.size()), m.nonce.data(),
                             static_cast<uint32_t>(m.nonce.size()), s.tag.data(), m.tag_length),
            0);
  return s;
}

int open_once(const RandomKey& k, const Message& m, const std::vector<uint8_t>& aad, std::vector<uint8_t>& data,
              const std::vector<uint8_t>& tag) {
  return mgm_decrypt_once(k.is128, k.key(), k.mask(), aad.data(), static_cast<uint32_t>(aad.size()), data.data(),
                          static_cast<uint32_t>(data.size()), m.nonce.data(), static_cast<uint32_t>(m.nonce.size()),
                          tag.data(), static_cast<uint32_t>(tag.size()));
}

// Encryption fed in random pieces, the last text piece flagged as such.
Sealed seal_pieces(const RandomKey& k, const Message& m) {
  Sealed s{m.plain, std::vector<uint8_t>(m.tag_length)};
  MgmContext ctx;
  EXPECT_EQ(mgm_init(&ctx, k.is128, k.key(), k.mask(), m.nonce.data(), static_cast<uint32_t>(m.nonce.size())), 1);
  for (size_t off = 0; off < m.aad.size();) {
    const size_t n = std::min<size_t>(1 + random_u32() % 700, m.aad.size() - off);
    EXPECT_EQ(mgm_process(&ctx, m.aad.data() + off, static_cast<uint32_t>(n), 0), 1);
    off += n;
  }
  EXPECT_EQ(mgm_aad_done(&ctx), 1);
  for (size_t off = 0; off < s.cipher.size();) {
    const size_t n = std::min<size_t>(1 + random_u32() % 1500, s.cipher.size() - off);
    const int last = off + n == s.cipher.size();
    EXPECT_EQ(mgm_ctr_encrypt(&ctx, s.cipher.data() + off, static_cast<uint32_t>(n), last), 1);
    EXPECT_EQ(mgm_process(&ctx, s.cipher.data() + off, static_cast<uint32_t>(n), last), 1);
    off += n;
  }
  EXPECT_EQ(mgm_final(&ctx, s.tag.data(), m.tag_length), 1);
  mgm_clear(&ctx);
  return s;
}

TEST(CipherkitMgmRandom, EveryLevelEqualsTheReferenceOnRandomMessages) {
  // 100 messages by default; VT_TEST_DEPTH=100 runs 10,000.
  const size_t count = vt_test::cases(1000, 100);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t is128 = i % 2 == 0 ? 1 : 0;
    const RandomKey k(is128);
    const Message m = random_message(is128);
    force_level(0);
    const Sealed want = seal_once(k, m);
    for (int level = 0; level <= 3; ++level) {
      if (!force_level(level)) continue;
      const std::string where = "message " + std::to_string(i) + " level " + std::to_string(level) + " is128 " +
                                std::to_string(is128) + " text " + std::to_string(m.plain.size()) + " aad " +
                                std::to_string(m.aad.size());
      if (level != 0) {
        const Sealed got = seal_once(k, m);
        ASSERT_EQ(got.cipher, want.cipher) << where;
        ASSERT_EQ(got.tag, want.tag) << where;
      }
      if (i % 16 == 0) {
        const Sealed got = seal_pieces(k, m);
        ASSERT_EQ(got.cipher, want.cipher) << where << " in pieces";
        ASSERT_EQ(got.tag, want.tag) << where << " in pieces";
      }
      std::vector<uint8_t> data = want.cipher;
      ASSERT_EQ(open_once(k, m, m.aad, data, want.tag), 0) << where;
      ASSERT_EQ(data, m.plain) << where;
      // One flipped bit in the tag, the text or the associated data: refused, the text left as it was.
      // (Only a whole tag makes a change elsewhere certain to show.)
      std::vector<uint8_t> aad = m.aad, tag = want.tag;
      data = want.cipher;
      const uint32_t where_bit = m.tag_length == (is128 ? 16u : 8u) ? random_u32() % 3 : 0;
      if (where_bit == 1 && !data.empty())
        data[random_u32() % data.size()] ^= static_cast<uint8_t>(1u << (random_u32() % 8));
      else if (where_bit == 2 && !aad.empty())
        aad[random_u32() % aad.size()] ^= static_cast<uint8_t>(1u << (random_u32() % 8));
      else
        tag[random_u32() % tag.size()] ^= static_cast<uint8_t>(1u << (random_u32() % 8));
      const std::vector<uint8_t> sent = data;
      ASSERT_EQ(open_once(k, m, aad, data, tag), 1) << where;
      ASSERT_EQ(data, sent) << where;
    }
  }
  gp_code_level_init(0);
}

TEST(CipherkitMgmRandom, OneShotRefusalsAtEveryLevel) {
  for (uint32_t is128 : {0u, 1u}) {
    const uint32_t n = is128 ? 16 : 8;
    const RandomKey k(is128);
    const auto nonce = random_bytes(n + 1), aad = random_bytes(20), plain = random_bytes(100);
    for (int level = 0; level <= 3; ++level) {
      if (!force_level(level)) continue;
      struct Case {
        const char* what;
        const void* key;
        const uint8_t* nonce;
        uint32_t nonce_length;
        const uint8_t* aad;
        uint32_t data_length;
        bool data;
        uint32_t tag_length;
      };
      const Case cases[] = {
          {"no key", nullptr, nonce.data(), n, aad.data(), 100, true, n},
          {"no nonce", k.key(), nullptr, n, aad.data(), 100, true, n},
          {"empty nonce", k.key(), nonce.data(), 0, aad.data(), 100, true, n},
          {"long nonce", k.key(), nonce.data(), n + 1, aad.data(), 100, true, n},
          {"long tag", k.key(), nonce.data(), n, aad.data(), 100, true, n + 1},
          {"associated data without bytes", k.key(), nonce.data(), n, nullptr, 100, true, n},
          {"text without bytes", k.key(), nonce.data(), n, aad.data(), 100, false, n},
          // Past the length limit of the Magma form (refused before the text is touched).
          {"text past the limit", k.key(), nonce.data(), n, aad.data(), is128 ? 100u : 0xFFFFFFFFu, !is128, n},
      };
      for (const Case& c : cases) {
        if (is128 && std::string(c.what) == "text past the limit") continue;
        // Encryption may have begun on the text when a later step fails; decryption never starts on it.
        std::vector<uint8_t> sealed = plain, opened = plain;
        uint8_t tag[17] = {};
        EXPECT_EQ(mgm_encrypt_once(is128, c.key, k.mask(), c.aad, 20, c.data ? sealed.data() : nullptr, c.data_length,
                                   c.nonce, c.nonce_length, tag, c.tag_length),
                  2)
            << c.what << " level " << level;
        EXPECT_EQ(mgm_decrypt_once(is128, c.key, k.mask(), c.aad, 20, c.data ? opened.data() : nullptr, c.data_length,
                                   c.nonce, c.nonce_length, tag, c.tag_length),
                  2)
            << c.what << " level " << level;
        EXPECT_EQ(opened, plain) << c.what << " level " << level;
      }
      std::vector<uint8_t> data = plain;
      EXPECT_EQ(
          mgm_decrypt_once(is128, k.key(), k.mask(), aad.data(), 20, data.data(), 100, nonce.data(), n, nullptr, n), 2)
          << level;
    }
  }
  gp_code_level_init(0);
}

// E(c), E(c+1), ... with the counter stepped in one half only.
std::vector<uint8_t> stream(const RandomKey& k, std::vector<uint8_t> c, bool left, size_t blocks) {
  std::vector<uint8_t> out(16 * blocks);
  for (size_t i = 0; i < blocks; ++i) {
    kuz_encrypt_block(c.data(), out.data() + 16 * i, k.rk, k.rk_mask);
    uint8_t* half = left ? c.data() : c.data() + 8;
    for (int j = 7; j >= 0; --j)
      if (++half[j] != 0) break;
  }
  return out;
}

TEST(CipherkitMgmWide, KuznyechikGroupKernelsAcrossBatchesWrapInTheirHalf) {
  if (!mgm_wide_available()) VT_SKIP_NOT_THIS_PROCESSOR() << "no AVX-512 with GFNI and VPCLMULQDQ";
  // Group counts within one batch, exactly one, and two and a part; the counters' moving halves wrap
  // 70 (Y) and 100 (Z) blocks in when there are that many. Random fixed halves, unaligned text.
  for (uint32_t groups : {1u, 5u, 8u, 19u}) {
    const RandomKey k(1);
    KuznMgmContext ctx{};
    std::memcpy(ctx.round_keys, k.rk, 160);
    std::memcpy(ctx.masks, k.rk_mask, 160);
    const uint32_t blocks = 8 * groups;
    std::vector<uint8_t> y0 = random_bytes(16), z0 = random_bytes(16);
    wire::store_be64(y0.data() + 8, ~uint64_t{0} - 69);
    wire::store_be64(z0.data(), ~uint64_t{0} - 99);
    const auto plain = random_bytes(16 * blocks);
    std::vector<uint8_t> buf(1 + plain.size() + 8, 0x5A);
    std::memcpy(buf.data() + 1, plain.data(), plain.size());
    uint8_t y[16];
    std::memcpy(y, y0.data(), 16);
    kuz_ctr_x8_wide(&ctx, y, buf.data() + 1, groups);
    const auto ks = stream(k, y0, false, blocks);
    for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(buf[1 + i], plain[i] ^ ks[i]) << groups << " " << i;
    EXPECT_EQ(buf[0], 0x5A);
    EXPECT_EQ(buf[1 + plain.size()], 0x5A);
    EXPECT_EQ(wire::load_be64(y + 8), uint64_t{blocks} - 70) << groups;
    EXPECT_TRUE(std::equal(y, y + 8, y0.begin())) << groups;

    uint8_t z[16];
    std::memcpy(z, z0.data(), 16);
    std::memset(ctx.sum, 0x33, 16);
    uint8_t expect[16];
    std::memset(expect, 0x33, 16);
    kuz_mgm_mac_x8_wide(&ctx, z, buf.data() + 1, groups);
    const auto h = stream(k, z0, true, blocks);
    for (uint32_t b = 0; b < blocks; ++b) mgm_gf128_mul_acc_bitwise(expect, h.data() + 16 * b, buf.data() + 1 + 16 * b);
    EXPECT_EQ(to_hex(ctx.sum, 16), to_hex(expect, 16)) << groups;
    EXPECT_EQ(wire::load_be64(z), uint64_t{blocks} - 100) << groups;
    EXPECT_TRUE(std::equal(z + 8, z + 16, z0.begin() + 8)) << groups;
  }
}

}  // namespace
