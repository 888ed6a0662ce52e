// Readers and writers of the layer's key blobs. Every read is bounded by the given length.
#include "blobs.h"

#include <cstring>

#include <wire/bytes.h>

namespace extcsp {

namespace {

// DER OIDs (tag and length included) of the 28147-89 parameter sets.
const uint8_t kSboxOids[2][11] = {
    {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01},              // 1.2.643.2.2.31.1
    {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01},  // 1.2.643.7.1.2.5.1.1
};
// Bytes in use in each row above. The first row is padded with two zeros to 11, so every compare
// and copy must take its length from here.
const uint32_t kSboxOidLength[2] = {9, 11};

// Curve OIDs in cipherkit's index order, and the digest OIDs that its public-key blob carries.
const uint8_t kCurveOids[9][11] = {
    {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01},
    {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02},
    {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03},
    {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00},
    {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01},
    {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01},
    {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01},
    {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02},
    {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x03},
};
// Same order as kCurveOids, so that the DER and text lookups give one index for the same curve.
const char* const kCurveOidTexts[9] = {"1.2.643.2.2.35.1",    "1.2.643.2.2.35.2",    "1.2.643.2.2.35.3",
                                       "1.2.643.2.2.36.0",    "1.2.643.2.2.36.1",    "1.2.643.7.1.2.1.1.1",
                                       "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.2.1.2.2", "1.2.643.7.1.2.1.2.3"};
uint32_t curve_oid_length(uint32_t curve) { return curve <= 4 ? 9 : 11; }
// The boundary differs from that of curve_oid_length: curve 5 has an 11-byte OID but 32-byte
// coordinates.
uint32_t curve_coord(uint32_t curve) { return curve <= 5 ? 32 : 64; }

const uint8_t kDigest256[10] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const uint8_t kDigest512[10] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
constexpr uint32_t kAlg2012_256 = 0x2E49, kAlg2012_512 = 0x2E3D;

// Zero marks an algorithm whose key a simple blob cannot carry; read_simple_blob turns it into
// NTE_BAD_ALGID.
uint32_t key_size_of(ALG_ID alg) {
  switch (alg) {
    case CALG_G28147:
    case CALG_PRO_EXPORT:
    case CALG_GR3412_2015_M:
    case CALG_GR3412_2015_K:
      return 32;
    case CALG_SYMMETRIC_512:
      return 64;
    default:
      return 0;
  }
}

}  // namespace

// After the header come 8 bytes of UKM, the encrypted key, a 4-byte MAC, and a SEQUENCE holding
// the parameter set's OID. A 32-byte key with sbox 0 takes 8 + 32 + 4 + 2 + 9 = 55 bytes past the
// header. The writer and the reader below rely on the same layout.
uint32_t simple_blob_size(uint32_t key_size, uint32_t sbox) {
  return kSimpleBlobHeader + 8 + key_size + 4 + 2 + kSboxOidLength[sbox ? 1 : 0];
}

// Fills only the two ends of the blob: the caller puts the UKM, encrypted key and MAC in the gap
// between. The buffer must hold simple_blob_size() bytes for the same key_size and sbox.
void write_simple_blob_header(uint8_t* out, ALG_ID key_alg, ALG_ID wrap_alg, uint32_t key_size, uint32_t sbox) {
  out[0] = SIMPLEBLOB;
  out[1] = 0x20;
  out[2] = out[3] = 0;
  wire::store_le32(out + 4, key_alg);
  wire::store_le32(out + 8, SIMPLEBLOB_MAGIC);
  wire::store_le32(out + 12, wrap_alg);
  uint8_t* params = out + kSimpleBlobHeader + 8 + key_size + 4;
  const uint32_t s = sbox ? 1 : 0;
  params[0] = 0x30;
  params[1] = static_cast<uint8_t>(kSboxOidLength[s]);
  std::memcpy(params + 2, kSboxOids[s], kSboxOidLength[s]);
}

// The view is filled only once every check has passed, and its pointers lead into blob, which must
// therefore outlive it.
DWORD read_simple_blob(const uint8_t* blob, uint32_t length, SimpleBlobView* out) {
  if (blob == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
  if (length < kSimpleBlobHeader || length > kMaxSimpleBlob) return NTE_BAD_DATA;
  if (blob[0] != SIMPLEBLOB || blob[1] != 0x20 || blob[2] || blob[3]) return NTE_BAD_TYPE;
  if (wire::load_le32(blob + 8) != SIMPLEBLOB_MAGIC) return NTE_BAD_DATA;
  const ALG_ID key_alg = wire::load_le32(blob + 4), wrap_alg = wire::load_le32(blob + 12);
  // The blob has no field for the key's size, so the algorithm alone decides where the MAC and
  // parameters lie.
  const uint32_t key_size = key_size_of(key_alg);
  // CALG_PRO_EXPORT has a size in key_size_of but is accepted only as the wrapping algorithm, not
  // as that of the carried key.
  if (key_size == 0 || key_alg == CALG_PRO_EXPORT) return NTE_BAD_ALGID;
  if (wrap_alg != CALG_G28147 && wrap_alg != CALG_PRO_EXPORT) return NTE_BAD_ALGID;
  const uint32_t fixed = kSimpleBlobHeader + 8 + key_size + 4;
  // Makes the SEQUENCE tag and length readable; the OID behind them is bounded in the loop below.
  if (length < fixed + 2) return NTE_BAD_DATA;
  const uint8_t* params = blob + fixed;
  if (params[0] != 0x30) return NTE_BAD_DATA;
  int sbox = -1;
  for (uint32_t s = 0; s < 2; ++s)
    if (params[1] == kSboxOidLength[s] && length >= fixed + 2 + kSboxOidLength[s] &&
        std::memcmp(params + 2, kSboxOids[s], kSboxOidLength[s]) == 0)
      sbox = static_cast<int>(s);
  if (sbox < 0) return NTE_BAD_DATA;
  // Bytes after the parameters are tolerated only as zero padding, up to kMaxSimpleBlob in all.
  for (uint32_t i = fixed + 2 + kSboxOidLength[sbox]; i < length; ++i)
    if (blob[i] != 0) return NTE_BAD_DATA;
  out->key_alg = key_alg;
  out->wrap_alg = wrap_alg;
  out->key_size = key_size;
  out->sbox = static_cast<uint32_t>(sbox);
  out->ukm = blob + kSimpleBlobHeader;
  out->encrypted = blob + kSimpleBlobHeader + 8;
  out->mac = blob + kSimpleBlobHeader + 8 + key_size;
  return 0;
}

DWORD read_public_blob(const uint8_t* blob, uint32_t length, PublicBlobView* out) {
  if (blob == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
  // 16 fixed bytes, then the tag and length of the SEQUENCE.
  if (length < 18) return NTE_BAD_PUBLIC_KEY;
  if (blob[0] != PUBLICKEYBLOB || blob[1] != 0x20 || blob[2] || blob[3]) return NTE_BAD_TYPE;
  if (std::memcmp(blob + 8, "MAG1", 4) != 0 || blob[16] != 0x30) return NTE_BAD_PUBLIC_KEY;
  const uint32_t seq = blob[17];
  // Only the one-byte DER length form is taken, and the whole SEQUENCE must lie inside the blob
  // before its OIDs are compared.
  if (seq >= 0x80 || 18u + seq > length) return NTE_BAD_PUBLIC_KEY;
  int curve = -1;
  for (uint32_t c = 0; c < 9 && curve < 0; ++c) {
    const uint32_t n = curve_oid_length(c);
    if (n <= seq && std::memcmp(blob + 18, kCurveOids[c], n) == 0) curve = static_cast<int>(c);
  }
  if (curve < 0) return NTE_BAD_PUBLIC_KEY;
  const uint32_t oid = curve_oid_length(static_cast<uint32_t>(curve));
  // The digest OID, when present, must be one of the two 2012 digests.
  if (seq != oid) {
    // A digest OID is 10 bytes, tag and length included, and nothing else may follow the curve
    // OID.
    if (seq != oid + 10) return NTE_BAD_PUBLIC_KEY;
    const uint8_t* d = blob + 18 + oid;
    if (std::memcmp(d, kDigest256, 10) != 0 && std::memcmp(d, kDigest512, 10) != 0) return NTE_BAD_PUBLIC_KEY;
  }
  const uint32_t F = curve_coord(static_cast<uint32_t>(curve));
  // The word at 12 counts the bits of both coordinates: 512 for F = 32. The total must match
  // exactly: curve 0 with a digest OID gives 18 + 19 + 64 = 101 bytes.
  if (length != 18 + seq + 2 * F || wire::load_le32(blob + 12) != 16 * F) return NTE_BAD_PUBLIC_KEY;
  out->curve = static_cast<uint32_t>(curve);
  out->coord = F;
  out->xy_le = blob + 18 + seq;
  return 0;
}

// A null out asks for the size alone and leaves xy_be unread; an unknown curve gives 0. Curve 6
// needs 18 + 11 + 10 + 128 = 167 bytes.
uint32_t write_public_blob(uint8_t* out, uint32_t curve, const uint8_t* xy_be) {
  if (curve > 8) return 0;
  const uint32_t F = curve_coord(curve), oid = curve_oid_length(curve);
  const uint32_t size = 18 + oid + 10 + 2 * F;
  if (out == nullptr) return size;
  out[0] = PUBLICKEYBLOB;
  out[1] = 0x20;
  out[2] = out[3] = 0;
  wire::store_le32(out + 4, F == 64 ? kAlg2012_512 : kAlg2012_256);
  std::memcpy(out + 8, "MAG1", 4);
  wire::store_le32(out + 12, 16 * F);
  out[16] = 0x30;
  out[17] = static_cast<uint8_t>(oid + 10);
  std::memcpy(out + 18, kCurveOids[curve], oid);
  std::memcpy(out + 18 + oid, F == 64 ? kDigest512 : kDigest256, 10);
  uint8_t* xy = out + 18 + oid + 10;
  // Each coordinate is reversed on its own, so X stays in front of Y. With F = 32, xy[0] comes
  // from xy_be[31] and xy[32] from xy_be[63].
  for (uint32_t i = 0; i < F; ++i) {
    xy[i] = xy_be[F - 1 - i];
    xy[F + i] = xy_be[2 * F - 1 - i];
  }
  return size;
}

// Expects the OID with its tag and length and nothing after it, since the length must match
// exactly; -1 when no curve fits.
int curve_of_oid_der(const uint8_t* der, size_t length) {
  if (der == nullptr) return -1;
  for (uint32_t c = 0; c < 9; ++c)
    if (length == curve_oid_length(c) && std::memcmp(der, kCurveOids[c], length) == 0) return static_cast<int>(c);
  return -1;
}

const char* curve_oid_text(uint32_t curve) { return curve < 9 ? kCurveOidTexts[curve] : nullptr; }

int curve_of_oid_text(const char* text) {
  if (text == nullptr) return -1;
  for (int c = 0; c < 9; ++c)
    if (std::strcmp(text, kCurveOidTexts[c]) == 0) return c;
  return -1;
}

DWORD read_kdf_blob(const uint8_t* blob, uint32_t length, KdfBlobView* out) {
  if (blob == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
  // Covers the fixed fields, up to and including the two length words at 24 and 28.
  if (length < 32) return NTE_BAD_DATA;
  if (blob[0] != KDF_TREE_BLOB || blob[1] != 0x20 || blob[2] || blob[3]) return NTE_BAD_TYPE;
  const ALG_ID alg = wire::load_le32(blob + 4);
  if (alg != CALG_G28147 && alg != CALG_GR3412_2015_M && alg != CALG_GR3412_2015_K) return NTE_BAD_ALGID;
  if (wire::load_le32(blob + 8) != CALG_KDF_TREE_GOSTR3411_2012_256) return NTE_BAD_ALGID;
  if (wire::load_le32(blob + 12) != 1 || wire::load_le32(blob + 16) != 256 || wire::load_le32(blob + 20) != 1)
    return NTE_BAD_DATA;
  const uint32_t seed = wire::load_le32(blob + 24), label = wire::load_le32(blob + 28);
  // The caps are tested before the sum, so huge lengths cannot wrap it into a match. Seed and
  // label must fill the rest exactly, 160 bytes at the longest; either may be empty.
  if (seed > 64 || label > 64 || length != 32 + seed + label) return NTE_BAD_LEN;
  out->key_alg = alg;
  out->seed = blob + 32;
  out->seed_length = seed;
  out->label = blob + 32 + seed;
  out->label_length = label;
  return 0;
}

DWORD read_div_blob(const uint8_t* blob, uint32_t length, DivBlobView* out) {
  if (blob == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
  // 20 fixed bytes and 4 of data, the count that the word at 16 must repeat.
  if (length != 24) return NTE_BAD_LEN;
  if (blob[0] != DIVERSBLOB || blob[1] != 0x20 || blob[2] || blob[3]) return NTE_BAD_TYPE;
  if (wire::load_le32(blob + 4) != CALG_G28147 || wire::load_le32(blob + 8) != CALG_PRO_DIVERS) return NTE_BAD_ALGID;
  if (std::memcmp(blob + 12, "DIV1", 4) != 0 || wire::load_le32(blob + 16) != 4) return NTE_BAD_DATA;
  // Points into blob, like the views of the other readers.
  out->data = blob + 20;
  return 0;
}

}  // namespace extcsp
