// A bounded randomized run over the public-key blob parser that reaches every length path: blobs whose
// sequence length, key length and total length agree or disagree by one, sequences that end inside
// either identifier or right after it, empty sequences and keys, and bit lengths that are no multiple
// of 8. Each blob lies in a buffer of exactly its size (ASan sees any read past it) and the verdict is
// checked against a plain model of the layout.
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cipherkit/pubkey_blob.h>

#include <cstring>

#include "test_util.h"

using namespace cktest;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng()() % n); }

struct Expect {
  bool ok = false;
  uint32_t curve = 0, hash = 0;
};

// The layout: header, "MAG1", bit length, 0x30 L, the curve OID then the digest OID inside the L bytes,
// the algorithm identifier that goes with the digest, and exactly 18 + L + bits / 8 bytes in all.
Expect model(const Bytes& b) {
  Expect e;
  if (b.size() < 18 || b[0] != 6 || b[1] != 0x20 || b[2] != 0 || b[3] != 0) return e;
  if (std::memcmp(b.data() + 8, "MAG1", 4) != 0 || b[16] != 0x30) return e;
  const uint64_t k = wire::load_le32(b.data() + 12) / 8, L = b[17];
  if (18 + L + k != b.size()) return e;
  uint32_t used = 0;
  for (uint32_t c = 0; c <= 8 && used == 0; ++c) {
    uint8_t oid[11];
    uint32_t len = 0;
    gp_curve_oid(c, oid, &len);
    if (len <= L && std::memcmp(b.data() + 18, oid, len) == 0) {
      e.curve = c;
      used = len;
    }
  }
  if (used == 0) return e;
  for (uint32_t h = 4; h <= 6; ++h) {
    const uint8_t* oid = nullptr;
    uint32_t len = 0, alg = 0;
    gp_digest_oid(h, &oid, &len, &alg);
    if (used + len <= L && std::memcmp(b.data() + 18 + used, oid, len) == 0) {
      e.hash = h;
      e.ok = wire::load_le32(b.data() + 4) == alg;
      return e;
    }
  }
  return e;
}

Bytes random_blob() {
  // The sequence: a curve OID and a digest OID, each whole or cut short, then filler; L from all of 0..255.
  Bytes seq;
  uint8_t oid[11];
  uint32_t oid_len = 0;
  gp_curve_oid(pick(11), oid, &oid_len);
  seq.insert(seq.end(), oid, oid + (pick(4) == 0 ? pick(oid_len + 1) : oid_len));
  const uint32_t hash = 3 + pick(5);  // 3 and 7 name no digest
  const uint8_t* doid = nullptr;
  uint32_t doid_len = 0, alg = 0;
  gp_digest_oid(hash, &doid, &doid_len, &alg);
  if (doid) seq.insert(seq.end(), doid, doid + (pick(4) == 0 ? pick(doid_len + 1) : doid_len));
  const uint32_t L = pick(3) == 0 ? pick(256) : static_cast<uint32_t>(seq.size()) + (pick(2) ? pick(4) : 0);
  seq.resize(std::min<uint32_t>(L, 255), static_cast<uint8_t>(rng()()));
  // The key: the sizes of both curve lengths, small ones and odd ones.
  const uint32_t sizes[] = {0, 1, 63, 64, 65, 127, 128, 129, pick(300)};
  const uint32_t k = sizes[pick(9)];
  Bytes b = {6, 0x20, 0, 0};
  const uint32_t alg_id = pick(5) == 0 ? random_u32() : alg;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(alg_id >> (8 * i)));
  b.insert(b.end(), {'M', 'A', 'G', '1'});
  const uint32_t bits = pick(8) == 0 ? random_u32() : 8 * k + pick(8);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  b.push_back(0x30);
  b.push_back(static_cast<uint8_t>(seq.size()));
  b.insert(b.end(), seq.begin(), seq.end());
  const Bytes key = random_bytes(k);
  b.insert(b.end(), key.begin(), key.end());
  // Now and then one byte of the fixed header wrong, or the total length off by one either way.
  if (pick(10) == 0) b[pick(18)] ^= static_cast<uint8_t>(1 + pick(255));
  if (pick(10) == 0) b.push_back(0);
  if (pick(10) == 0 && !b.empty()) b.pop_back();
  if (pick(20) == 0) b.resize(pick(static_cast<uint32_t>(b.size()) + 1));
  return b;
}

TEST(CipherkitPubkeyBlobFuzz, EveryLengthPathAgreesWithTheLayout) {
  int accepted = 0, short_sequences = 0;
  const int n = static_cast<int>(vt_test::cases(50000));
  for (int i = 0; i < n; ++i) {
    const Bytes b = random_blob();
    const Bytes exact(b);  // a fresh copy: capacity equals size
    uint32_t c = 99, h = 99, off = 0;
    const int ok = gp_parse_pubkey_blob(exact.data(), static_cast<uint32_t>(exact.size()), &c, &h, &off);
    const Expect e = model(b);
    ASSERT_EQ(ok, e.ok ? 1 : 0) << "case " << i << ": " << to_hex(b);
    if (ok) {
      ++accepted;
      ASSERT_EQ(c, e.curve);
      ASSERT_EQ(h, e.hash);
      ASSERT_EQ(off, b.size() - wire::load_le32(b.data() + 12) / 8);
    } else if (b.size() >= 18 && b[17] < 20) {
      ++short_sequences;
    }
  }
  // The run reaches both verdicts in numbers, not only refusals at the first length check.
  EXPECT_GT(accepted, n / 25);
  EXPECT_GT(short_sequences, n / 25);
}

}  // namespace
