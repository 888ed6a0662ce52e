// The layer's key blobs: SIMPLEBLOB round trips under both wrapping algorithms, the readers' refusals, a mutation
// loop, and the public-key blob against cipherkit's own.
#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>

#include <cipherkit/gp.h>

#include "../src/blobs.h"
#include "extcsp_test_util.h"

using namespace extcsp_test;

namespace {

TEST(ExtCspBlobs, SimpleBlobRoundTripsUnderBothWraps) {
  HCRYPTPROV p = acquire();
  // The 64-byte key adds just its 32 further bytes to the blob: 71 + 32 = 103.
  const struct {
    ALG_ID alg;
    size_t size;
    DWORD blob;
  } keys_[] = {
      {CALG_G28147, 32, 71}, {CALG_GR3412_2015_M, 32, 71}, {CALG_GR3412_2015_K, 32, 71}, {CALG_SYMMETRIC_512, 64, 103}};
  for (ALG_ID wrap : {CALG_G28147, CALG_PRO_EXPORT}) {
    HCRYPTKEY kek = key_of(p, CALG_G28147, Bytes(32, 0x33));
    // The wrapping algorithm is a setting of the wrapping key, so it must be set before the export
    // below.
    ASSERT_TRUE(CryptSetKeyParam(kek, KP_ALGID, reinterpret_cast<const BYTE*>(&wrap), 0));
    for (const auto& row : keys_) {
      SCOPED_TRACE(testing::Message() << std::hex << wrap << " " << row.alg);
      Bytes bytes(row.size);
      // The sum is cut to its low byte, so the pattern starts at the low byte of the algorithm
      // number: CALG_GR3412_2015_M, 0x6630, starts at 0x30.
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + row.alg);
      HCRYPTKEY k = key_of(p, row.alg, bytes);
      const Bytes blob = export_simple(k, kek);
      ASSERT_EQ(blob.size(), row.blob);
      HCRYPTKEY back = 0;
      ASSERT_TRUE(CryptImportKey(p, blob.data(), static_cast<DWORD>(blob.size()), kek, 0, &back))
          << std::hex << GetLastError();
      ALG_ID alg = 0;
      DWORD n = 4;
      ASSERT_TRUE(CryptGetKeyParam(back, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &n, 0));
      EXPECT_EQ(alg, row.alg);
      const ALG_ID h = CALG_GR3411_2012_512_HMAC;
      // Equal HMACs under both handles show that the key bytes survived, without reading either
      // key out.
      EXPECT_EQ(hmac(p, h, back, {9}), hmac(p, h, k, {9}));
      // Imported without CRYPT_EXPORTABLE, it cannot be exported again.
      DWORD size = 0;
      // A null buffer asks only for the size, and even that is refused.
      EXPECT_FALSE(CryptExportKey(back, kek, SIMPLEBLOB, 0, nullptr, &size));
      EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
      // Under the other wrapping algorithm the blob is refused.
      HCRYPTKEY other = key_of(p, CALG_G28147, Bytes(32, 0x33));
      // The second wrapping key has the same 32 bytes as the first and differs only in its
      // algorithm setting, so the refusal must come from the algorithm.
      const ALG_ID flip = wrap == CALG_G28147 ? CALG_PRO_EXPORT : CALG_G28147;
      ASSERT_TRUE(CryptSetKeyParam(other, KP_ALGID, reinterpret_cast<const BYTE*>(&flip), 0));
      EXPECT_FALSE(CryptImportKey(p, blob.data(), static_cast<DWORD>(blob.size()), other, 0, &back));
      EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
      CryptDestroyKey(other);
      CryptDestroyKey(k);
    }
    CryptDestroyKey(kek);
  }
  CryptReleaseContext(p, 0);
}

// Returns a wrapped Kuznyechik key as plain bytes, which remain usable after the context is
// released. The reader test needs no context of its own, since the reader works on bytes alone.
Bytes sample_blob() {
  HCRYPTPROV p = acquire();
  HCRYPTKEY kek = key_of(p, CALG_G28147, Bytes(32, 0x44));
  HCRYPTKEY k = key_of(p, CALG_GR3412_2015_K, Bytes(32, 0x55));
  Bytes blob = export_simple(k, kek);
  CryptReleaseContext(p, 0);
  return blob;
}

TEST(ExtCspBlobs, SimpleBlobReaderRefusals) {
  const Bytes good = sample_blob();
  extcsp::SimpleBlobView v;
  ASSERT_EQ(extcsp::read_simple_blob(good.data(), static_cast<uint32_t>(good.size()), &v), 0u);
  EXPECT_EQ(v.key_alg, CALG_GR3412_2015_K);
  EXPECT_EQ(v.key_size, 32u);
  // Each row replaces one byte of a valid blob and names the error expected for it, so an error
  // can be traced to a single field. Offset 70 is the last byte of the 71.
  const struct {
    size_t offset;
    uint8_t value;
    DWORD error;
  } cases[] = {
      {0, 6, NTE_BAD_TYPE},     {1, 0x21, NTE_BAD_TYPE},  {2, 1, NTE_BAD_TYPE},
      {4, 0x1F, NTE_BAD_ALGID}, {8, 0xFE, NTE_BAD_DATA},  {12, 0x20, NTE_BAD_ALGID},
      {60, 0x31, NTE_BAD_DATA}, {61, 0x0A, NTE_BAD_DATA}, {70, 0x02, NTE_BAD_DATA},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    b[c.offset] = c.value;
    EXPECT_EQ(extcsp::read_simple_blob(b.data(), static_cast<uint32_t>(b.size()), &v), c.error) << c.offset;
  }
  // All of these lengths fall short of the 71 bytes. Only a refusal is required here, not a
  // particular error code.
  for (uint32_t length : {0u, 15u, 16u, 59u, 61u, 70u}) {
    EXPECT_NE(extcsp::read_simple_blob(good.data(), length, &v), 0u) << length;
  }
  Bytes padded = good;
  // Zeros after the blob are accepted, here 44 of them to make 115 bytes, but a nonzero byte among
  // them is refused.
  padded.resize(115, 0);
  EXPECT_EQ(extcsp::read_simple_blob(padded.data(), 115, &v), 0u);
  padded[114] = 1;
  EXPECT_EQ(extcsp::read_simple_blob(padded.data(), 115, &v), NTE_BAD_DATA);
  padded.resize(extcsp::kMaxSimpleBlob + 1, 0);
  EXPECT_EQ(extcsp::read_simple_blob(padded.data(), static_cast<uint32_t>(padded.size()), &v), NTE_BAD_DATA);
}

// Random changes of a wrapped key never import as a key: the IMIT or a field check catches every one (the algorithm
// field excepted, which names a cipher of the same size and is covered by the reader's table).
TEST(ExtCspBlobs, MutatedSimpleBlobsAreRefused) {
  HCRYPTPROV p = acquire();
  HCRYPTKEY kek = key_of(p, CALG_G28147, Bytes(32, 0x66));
  const ALG_ID pro = CALG_PRO_EXPORT;
  ASSERT_TRUE(CryptSetKeyParam(kek, KP_ALGID, reinterpret_cast<const BYTE*>(&pro), 0));
  HCRYPTKEY k = key_of(p, CALG_G28147, Bytes(32, 0x77));
  const Bytes good = export_simple(k, kek);
  // The fixed seed repeats the same sequence of mutations in each run, so a failure can be
  // reproduced.
  std::mt19937 rng(57);
  const int n = vt_test::cases(20000);
  for (int i = 0; i < n; ++i) {
    Bytes b = good;
    const int changes = 1 + static_cast<int>(rng() % 3);
    bool touched_alg = false;
    for (int c = 0; c < changes; ++c) {
      const size_t at = rng() % b.size();
      // Bytes 4 to 7 hold the key's algorithm. A change there may name another cipher with a key
      // of the same size, so such a blob is allowed to import.
      touched_alg = touched_alg || (at >= 4 && at < 8);
      // The XOR value is 1 to 255, so a single change always alters its byte. Two changes can
      // still hit the same byte and cancel out, which is why the check below also accepts a blob
      // equal to the good one.
      b[at] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    uint32_t length = static_cast<uint32_t>(b.size());
    // About one round in eight passes a random length, 0 to 78 for a blob of 71 bytes. The buffer
    // is then grown with zeros where needed, so the length never runs past it.
    if (rng() % 8 == 0) length = static_cast<uint32_t>(rng() % (b.size() + 8));
    b.resize(std::max<size_t>(b.size(), length), 0);
    HCRYPTKEY out = 0;
    const BOOL ok = CryptImportKey(p, b.data(), length, kek, 0, &out);
    if (ok) {
      EXPECT_TRUE(touched_alg || b == good) << hex(b);
      CryptDestroyKey(out);
    }
  }
  CryptReleaseContext(p, 0);
}

TEST(ExtCspBlobs, PublicKeyBlobIsCipherkitsBlob) {
  uint32_t failed = 0;
  ASSERT_EQ(GPInit(1, 1, &failed), GP_OK);
  GPProvHandle gp = nullptr;
  ASSERT_EQ(GPOpenProvider(nullptr, &gp), GP_OK);
  HCRYPTPROV p = acquire();
  HCRYPTKEY own = 0;
  ASSERT_TRUE(CryptGenKey(p, CALG_DH_GR3410_12_256_EPHEM, 0, &own));
  Bytes ours(256);
  DWORD n = 256;
  // The call takes the buffer's capacity in n and leaves the blob's length there; the offsets and
  // lengths below rely on that.
  ASSERT_TRUE(CryptExportKey(own, 0, PUBLICKEYBLOB, 0, ours.data(), &n));
  ours.resize(n);
  // cipherkit takes the coordinates of ours as a point of its curve ...
  GPKeyHandle* imported = nullptr;
  // The point is the last 64 bytes of the blob, two coordinates of 32 bytes each. The 5 is the
  // curve number that the reader must also report for cipherkit's blob below.
  EXPECT_EQ(GPImportPublicKey(gp, GP_KEYPAIR_GOST2012_256, 5, 0, ours.data() + n - 64, 64, &imported), GP_OK);
  if (imported) GPDestroyKey(imported);
  // ... and we read cipherkit's, a pair on the same curve.
  GPKeyHandle* pair = nullptr;
  ASSERT_EQ(GPGenKeyPair(gp, GP_KEYPAIR_GOST2012_256, 0, &pair), GP_OK);
  Bytes theirs(256);
  uint32_t tn = 256;
  ASSERT_EQ(GPExportPublicKey(pair, 8, theirs.data(), &tn), GP_OK);
  theirs.resize(tn);
  extcsp::PublicBlobView v;
  ASSERT_EQ(extcsp::read_public_blob(theirs.data(), tn, &v), 0u);
  EXPECT_EQ(v.curve, 5u);
  HCRYPTKEY shared = 0;
  // Importing the other side's public key under our own pair runs the key agreement, which needs
  // both keys on one curve.
  EXPECT_TRUE(CryptImportKey(p, theirs.data(), tn, own, 0, &shared)) << std::hex << GetLastError();
  CryptDestroyKey(shared);
  GPDestroyKey(pair);
  GPCloseProvider(gp);
  // Refusals of the reader: lengths, the marker, the sequence, an unknown curve.
  const Bytes good = ours;
  // The copy is grown for n + 1, so the reader stays inside the buffer. Unlike a SIMPLEBLOB, a
  // public-key blob may not carry even one extra zero byte.
  for (uint32_t length : {0u, 17u, 18u, n - 1, n + 1}) {
    Bytes b = good;
    b.resize(std::max<size_t>(b.size(), length));
    EXPECT_NE(extcsp::read_public_blob(b.data(), length, &v), 0u) << length;
  }
  // One bit is flipped per round in a new copy, so each offset has to cause a refusal by itself.
  for (size_t at : {size_t(0), size_t(8), size_t(12), size_t(16), size_t(17), size_t(24), size_t(30)}) {
    Bytes b = good;
    b[at] ^= 0x40;
    EXPECT_NE(extcsp::read_public_blob(b.data(), n, &v), 0u) << at;
  }
  CryptReleaseContext(p, 0);
}

TEST(ExtCspBlobs, DerivationAndDiversificationReaders) {
  // The fixed part takes 32 bytes. The seed length 2 stands at offset 24 and the label length 6 at
  // 28, then come the seed 00 05 and the label: 32 + 2 + 6 = 40.
  Bytes kdf = {0x72, 0x20, 0, 0, 0x30, 0x66, 0, 0, 0x23, 0x66, 0, 0, 1, 0, 0,   0,   0,   1,   0,   0,
               1,    0,    0, 0, 2,    0,    0, 0, 6,    0,    0, 0, 0, 5, 'l', 'e', 'v', 'e', 'l', '1'};
  extcsp::KdfBlobView k;
  ASSERT_EQ(extcsp::read_kdf_blob(kdf.data(), 40, &k), 0u);
  EXPECT_EQ(k.key_alg, CALG_GR3412_2015_M);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(k.label), k.label_length), "level1");
  EXPECT_EQ(k.seed[1], 5);
  // The last three rows break the length sum: a seed length of 3 needs 41 bytes, a label length of
  // 0xFF needs 289. Offset 31 is the top byte of the label length, so all four bytes must count.
  const struct {
    size_t at;
    uint8_t value;
    DWORD error;
  } kdf_cases[] = {{0, 0x70, NTE_BAD_TYPE}, {4, 0x32, NTE_BAD_ALGID}, {8, 0x24, NTE_BAD_ALGID}, {12, 2, NTE_BAD_DATA},
                   {17, 2, NTE_BAD_DATA},   {24, 3, NTE_BAD_LEN},     {28, 0xFF, NTE_BAD_LEN},  {31, 1, NTE_BAD_LEN}};
  for (const auto& c : kdf_cases) {
    Bytes b = kdf;
    b[c.at] = c.value;
    EXPECT_EQ(extcsp::read_kdf_blob(b.data(), 40, &k), c.error) << c.at;
  }
  // One byte short of the sum is a length error, while 31 bytes do not even hold the fixed part
  // and give a different code.
  EXPECT_EQ(extcsp::read_kdf_blob(kdf.data(), 39, &k), NTE_BAD_LEN);
  EXPECT_EQ(extcsp::read_kdf_blob(kdf.data(), 31, &k), NTE_BAD_DATA);

  // The data length 4 stands at offset 16 and the data at 20 to 23, which makes 24 bytes.
  Bytes div = {0x70, 0x20, 0, 0, 0x1E, 0x66, 0, 0, 0x26, 0x66, 0, 0, 'D', 'I', 'V', '1', 4, 0, 0, 0, 1, 2, 3, 4};
  extcsp::DivBlobView d;
  ASSERT_EQ(extcsp::read_div_blob(div.data(), 24, &d), 0u);
  EXPECT_EQ(d.data[3], 4);
  EXPECT_EQ(extcsp::read_div_blob(div.data(), 23, &d), NTE_BAD_LEN);
  // These are the first bytes of the five fields ahead of the data. At 16 the flip turns the
  // length 4 into 5, more than the blob holds.
  for (size_t at : {size_t(0), size_t(4), size_t(8), size_t(12), size_t(16)}) {
    Bytes b = div;
    b[at] ^= 1;
    EXPECT_NE(extcsp::read_div_blob(b.data(), 24, &d), 0u) << at;
  }
  // The diversified key depends on the four bytes, and only a 28147-89 parent gives one.
  HCRYPTPROV p = acquire();
  HCRYPTKEY parent = key_of(p, CALG_G28147, Bytes(32, 0x12));
  HCRYPTKEY a = 0, b = 0;
  ASSERT_TRUE(CryptImportKey(p, div.data(), 24, parent, 0, &a)) << std::hex << GetLastError();
  // Only the last data byte changes, from 4 to 5, under the same parent, so differing HMACs must
  // come from it.
  div[23] = 5;
  ASSERT_TRUE(CryptImportKey(p, div.data(), 24, parent, 0, &b));
  EXPECT_NE(hmac(p, CALG_GR3411_2012_256_HMAC, a, {1}), hmac(p, CALG_GR3411_2012_256_HMAC, b, {1}));
  // The Magma parent has the same 32 bytes as the first one, so its refusal is due to the
  // algorithm and not to the key's value.
  HCRYPTKEY magma = key_of(p, CALG_GR3412_2015_M, Bytes(32, 0x12));
  EXPECT_FALSE(CryptImportKey(p, div.data(), 24, magma, 0, &a));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  CryptReleaseContext(p, 0);
}

}  // namespace
