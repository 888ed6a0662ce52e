// The vector Streebog kernel: its compression against the reference one, and whole digests at every code
// level against level 0 for every length up to 600 bytes, in pieces and from unaligned buffers.
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cipherkit/code_level.h>
#include <cipherkit/streebog.h>

#include <cstring>

#include "kernels/streebog_vector.h"
#include "test_util.h"
#include <vt_test/skip.h>

using namespace cktest;

namespace {

void force_level(int level) {
  gp_code_level_init(level != 0);
  if (level != 0) gp_select_code_level(level);
}

std::string digest(int bits, const uint8_t* data, size_t length, size_t piece) {
  StreebogContext ctx;
  streebog_init(&ctx, bits);
  if (piece == 0) piece = length + 1;
  for (size_t off = 0; off < length; off += piece) streebog_update(&ctx, data + off, std::min(piece, length - off));
  uint8_t d[64];
  streebog_final(&ctx, d);
  return to_hex(d, static_cast<size_t>(bits / 8));
}

TEST(CipherkitStreebogVector, CompressionEqualsReference) {
  if (!streebog_vector_available()) VT_SKIP_NOT_THIS_PROCESSOR() << "the processor has no AVX-512 VBMI with GFNI";
  std::vector<std::vector<uint8_t>> patterns = {std::vector<uint8_t>(64, 0x00), std::vector<uint8_t>(64, 0xFF),
                                                std::vector<uint8_t>(64, 0x01)};
  for (size_t i = 0; i < vt_test::cases(2000); ++i) patterns.push_back(random_bytes(64));
  for (size_t i = 0; i + 2 < patterns.size(); ++i) {
    // Unaligned copies: the kernel takes any address.
    std::vector<uint8_t> buf(3 * 64 + 3);
    uint8_t* h = buf.data() + 1;
    uint8_t* n = buf.data() + 66;
    uint8_t* m = buf.data() + 131;
    std::memcpy(h, patterns[i].data(), 64);
    std::memcpy(n, patterns[i + 1].data(), 64);
    std::memcpy(m, patterns[i + 2].data(), 64);
    uint8_t ref[64];
    std::memcpy(ref, h, 64);
    streebog_compress(ref, n, m);
    streebog_compress_vector(h, n, m);
    ASSERT_EQ(to_hex(h, 64), to_hex(ref, 64)) << i;
  }
}

TEST(CipherkitStreebogVector, DigestsEqualAtEveryLevelForAnyLengthSplitAndAlignment) {
  const auto msg = random_bytes(600);
  std::vector<std::string> expect;
  force_level(0);
  for (size_t len = 0; len <= 600; ++len)
    for (int bits : {256, 512}) expect.push_back(digest(bits, msg.data(), len, 0));
  for (int level = 1; level <= gp_cpu_level(); ++level) {
    force_level(level);
    size_t e = 0;
    for (size_t len = 0; len <= 600; ++len) {
      for (int bits : {256, 512}) {
        const std::string& want = expect[e++];
        for (size_t offset : {0, 1, 7}) {
          std::vector<uint8_t> shifted(offset + len + 1);
          std::memcpy(shifted.data() + offset, msg.data(), len);
          ASSERT_EQ(digest(bits, shifted.data() + offset, len, 0), want) << "level " << level << " len " << len;
        }
        if (len % 13 != 0 && len < 590) continue;  // splits on a sample of lengths
        for (size_t piece : {1, 7, 63, 64, 65, 200})
          ASSERT_EQ(digest(bits, msg.data(), len, piece), want)
              << "level " << level << " len " << len << " piece " << piece;
      }
    }
  }
  gp_code_level_init(0);
}

TEST(CipherkitStreebogVector, LevelMayChangeBetweenUpdates) {
  if (gp_cpu_level() < 3) VT_SKIP_NOT_THIS_PROCESSOR() << "needs a processor of level 3";
  const auto msg = random_bytes(1000);
  force_level(0);
  const std::string want = digest(512, msg.data(), msg.size(), 0);
  StreebogContext ctx;
  streebog_init(&ctx, 512);
  for (size_t off = 0, turn = 0; off < msg.size(); off += 97, ++turn) {
    force_level(turn % 2 ? 3 : 0);
    streebog_update(&ctx, msg.data() + off, std::min<size_t>(97, msg.size() - off));
  }
  uint8_t d[64];
  streebog_final(&ctx, d);
  EXPECT_EQ(to_hex(d, 64), want);
  gp_code_level_init(0);
}

}  // namespace
