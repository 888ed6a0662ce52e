// Public-key blobs: good and bad blobs, every truncation, the identifier tables, the peer-key check and
// a short random mutation run (clean under ASan).
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cipherkit/ec.h>
#include <cipherkit/pubkey_blob.h>

#include <algorithm>

#include "test_util.h"

using namespace cktest;

namespace {

// A blob in the layout GPExportPublicKey writes, for curve index and hash id, key x || y big-endian.
std::vector<uint8_t> make_blob(uint32_t curve, uint32_t hash, const std::vector<uint8_t>& xy_be) {
  uint8_t oid[11];
  uint32_t oid_len = 0;
  gp_curve_oid(curve, oid, &oid_len);
  const uint8_t* doid = nullptr;
  uint32_t doid_len = 0, alg = 0;
  gp_digest_oid(hash, &doid, &doid_len, &alg);
  const uint32_t k = static_cast<uint32_t>(xy_be.size());
  std::vector<uint8_t> b = {6, 0x20, 0, 0};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(alg >> (8 * i)));
  b.insert(b.end(), {'M', 'A', 'G', '1'});
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>((8 * k) >> (8 * i)));
  b.push_back(0x30);
  b.push_back(static_cast<uint8_t>(oid_len + doid_len));
  b.insert(b.end(), oid, oid + oid_len);
  b.insert(b.end(), doid, doid + doid_len);
  std::vector<uint8_t> le = xy_be;
  gp_reverse_bytes(le.data(), static_cast<int32_t>(k / 2));
  gp_reverse_bytes(le.data() + k / 2, static_cast<int32_t>(k / 2));
  b.insert(b.end(), le.begin(), le.end());
  return b;
}

std::vector<uint8_t> public_key(int curve) {
  const ec_context_t* X = gp_curve_context(curve);
  const uint32_t L = 4 * X->q.n;
  std::vector<uint8_t> d = random_bytes(L), q(2 * L);
  d[0] &= 0x3f;
  EXPECT_EQ(ec_make_key(X, nullptr, d.data(), q.data()), 0);
  return q;
}

class CipherkitPubkeyBlob : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(ec_contexts_init(1), 0u); }
};

TEST_F(CipherkitPubkeyBlob, ExportedBlobsParseBack) {
  for (uint32_t curve = 0; curve <= 8; ++curve) {
    const uint32_t hash = gp_curve_keypair_alg(curve) == 1 ? 4 : gp_curve_keypair_alg(curve) == 2 ? 5 : 6;
    const auto q = public_key(static_cast<int>(curve));
    const auto blob = make_blob(curve, hash, q);
    uint32_t c = 99, h = 99, off = 0;
    ASSERT_EQ(gp_parse_pubkey_blob(blob.data(), static_cast<uint32_t>(blob.size()), &c, &h, &off), 1) << curve;
    EXPECT_EQ(c, curve);
    EXPECT_EQ(h, hash);
    EXPECT_EQ(off, blob.size() - q.size());
    uint8_t xy[128];
    uint32_t xy_len = 0;
    EXPECT_EQ(gp_peer_public_key(curve, blob.data(), static_cast<uint32_t>(blob.size()), xy, sizeof(xy), &xy_len),
              GP_OK);
    EXPECT_EQ(std::vector<uint8_t>(xy, xy + xy_len), q);
  }
}

TEST_F(CipherkitPubkeyBlob, BadBlobsAndEveryTruncation) {
  const auto q = public_key(5);
  const auto good = make_blob(5, 5, q);
  uint32_t c, h, off;
  auto parse = [&](const std::vector<uint8_t>& b) {
    return gp_parse_pubkey_blob(b.empty() ? nullptr : b.data(), static_cast<uint32_t>(b.size()), &c, &h, &off);
  };
  ASSERT_EQ(parse(good), 1);
  // Every truncation, each in a buffer of exactly its size so ASan sees any read past the end.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_EQ(parse(cut), 0) << n;
  }
  auto longer = good;
  longer.push_back(0);
  EXPECT_EQ(parse(longer), 0);
  struct Mutation {
    size_t at;
    uint8_t value;
  };
  for (const Mutation m : {Mutation{0, 7}, {1, 0x21}, {2, 1}, {3, 1}, {8, 'm'}, {16, 0x31}, {4, 0x23}}) {
    auto b = good;
    b[m.at] = m.value;
    EXPECT_EQ(parse(b), 0) << m.at;
  }
  // The 2012 256-bit digest needs 0x2E49, not 0x2E23.
  auto wrong_alg = good;
  wrong_alg[4] = 0x23;
  EXPECT_EQ(parse(wrong_alg), 0);
  // L = 255 on a short blob: the lengths disagree before any identifier is read.
  std::vector<uint8_t> short_blob(good.begin(), good.begin() + 18);
  short_blob[17] = 255;
  EXPECT_EQ(parse(short_blob), 0);
  // A sequence too short for the identifiers it names, with the total length kept consistent.
  std::vector<uint8_t> tiny(good.begin(), good.begin() + 16);
  tiny.insert(tiny.end(), {0x30, 5, 0x06, 0x09, 0x2A, 0x85, 0x03});
  tiny[12] = tiny[13] = tiny[14] = tiny[15] = 0;
  EXPECT_EQ(parse(tiny), 0);
  // A huge bit length cannot wrap the length sum.
  auto huge = good;
  huge[12] = 0xf8;
  huge[13] = huge[14] = huge[15] = 0xff;
  EXPECT_EQ(parse(huge), 0);
  // XchA names index 3, not 0, though both hold the same numbers.
  const auto xch = make_blob(3, 4, public_key(3));
  ASSERT_EQ(gp_parse_pubkey_blob(xch.data(), static_cast<uint32_t>(xch.size()), &c, &h, &off), 1);
  EXPECT_EQ(c, 3u);
}

TEST_F(CipherkitPubkeyBlob, IdentifiersAndReversal) {
  uint8_t buf[11] = {0xAA};
  uint32_t len = 7;
  gp_curve_oid(9, buf, &len);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(buf[0], 0xAA);
  gp_curve_oid(0, buf, &len);
  EXPECT_EQ(to_hex(buf, len),
            "06072a85030202230"
            "1");
  gp_curve_oid(8, nullptr, &len);
  EXPECT_EQ(len, 11u);
  const uint32_t families[kEcCurveCount] = {1, 1, 1, 1, 1, 2, 3, 3, 3, 1, 1};
  for (uint32_t i = 0; i < kEcCurveCount; ++i) EXPECT_EQ(gp_curve_keypair_alg(i), families[i]);
  uint8_t r[5] = {1, 2, 3, 4, 5};
  gp_reverse_bytes(r, 1);
  gp_reverse_bytes(r, 0);
  EXPECT_EQ(to_hex(r, 5), "0102030405");
  gp_reverse_bytes(r, 5);
  EXPECT_EQ(to_hex(r, 5), "0504030201");
}

TEST_F(CipherkitPubkeyBlob, PeerKeysAreChecked) {
  const auto q = public_key(0);
  std::vector<uint8_t> bare = q;  // the bare form: little-endian x || y
  gp_reverse_bytes(bare.data(), 32);
  gp_reverse_bytes(bare.data() + 32, 32);
  uint8_t xy[128];
  uint32_t len = 0;
  ASSERT_EQ(gp_peer_public_key(0, bare.data(), 64, xy, sizeof(xy), &len), GP_OK);
  EXPECT_EQ(std::vector<uint8_t>(xy, xy + len), q);
  auto off_curve = bare;
  off_curve[0] ^= 1;
  EXPECT_EQ(gp_peer_public_key(0, off_curve.data(), 64, xy, sizeof(xy), &len), GP_ERR_INVALID_ARG);
  std::vector<uint8_t> zero(64, 0), big(64, 0xff);
  EXPECT_EQ(gp_peer_public_key(0, zero.data(), 64, xy, sizeof(xy), &len), GP_ERR_INVALID_ARG);
  EXPECT_EQ(gp_peer_public_key(0, big.data(), 64, xy, sizeof(xy), &len), GP_ERR_INVALID_ARG);
  EXPECT_EQ(gp_peer_public_key(0, bare.data(), 63, xy, sizeof(xy), &len), GP_ERR_INVALID_ARG);
  // A 512-bit blob offered to a 256-bit key pair.
  const auto blob512 = make_blob(6, 6, public_key(6));
  EXPECT_EQ(gp_peer_public_key(0, blob512.data(), static_cast<uint32_t>(blob512.size()), xy, sizeof(xy), &len),
            GP_ERR_INVALID_ARG);
  // Coordinates above p: x = p + small still reduces onto a point modulo p but is refused.
  const ec_context_t* X = gp_curve_context(0);
  std::vector<uint8_t> pbytes(32);
  bn_to_be_bytes(pbytes.data(), X->curve.p.m, 8);
  auto above = q;
  std::copy(pbytes.begin(), pbytes.end(), above.begin());
  EXPECT_EQ(ec_public_key_is_valid(X, above.data()), 0);
}

TEST_F(CipherkitPubkeyBlob, RandomMutationsNeverReadPastTheBlob) {
  const auto good = make_blob(7, 6, public_key(7));
  uint32_t c, h, off;
  const int n = static_cast<int>(vt_test::cases(20000));
  for (int i = 0; i < n; ++i) {
    auto b = good;
    const int edits = 1 + static_cast<int>(rng()() % 4);
    for (int e = 0; e < edits; ++e) b[rng()() % b.size()] = static_cast<uint8_t>(rng()());
    b.resize(rng()() % (b.size() + 1));
    std::vector<uint8_t> exact(b);  // exactly sized for ASan
    const int ok = gp_parse_pubkey_blob(exact.data(), static_cast<uint32_t>(exact.size()), &c, &h, &off);
    if (ok) {
      ASSERT_LE(off, exact.size());
      ASSERT_LE(c, 8u);
    }
  }
}

}  // namespace
