// The key blobs of the layer: their readers (bounded, for input from anywhere) and writers.
//
// SIMPLEBLOB (a secret key wrapped under a GOST 28147-89 key; numbers little-endian):
//   0 type 1 | 1 version 0x20 | 2 u16 0 | 4 u32 the key's algorithm | 8 u32 magic 0x374A51FD
//   12 u32 the wrapping algorithm (CALG_G28147: RFC 4357 section 6.1 wrap; CALG_PRO_EXPORT: section 6.3, the KEK
//   diversified by the UKM first) | 16 UKM (8) | 24 the key encrypted in ECB (32, or 64 for CALG_SYMMETRIC_512)
//   | then the 4-byte IMIT of the plain key under the KEK with the UKM as start vector
//   | then the DER SEQUENCE { OID of the key's 28147-89 parameter set } (11 or 13 bytes); zero bytes may follow.
// PUBLICKEYBLOB: cipherkit's "MAG1" blob (type 6, version 0x20, u16 0, u32 algorithm, "MAG1", u32 bits of x and y,
//   DER SEQUENCE { curve OID, digest OID }, x and y little-endian).
// KDF_TREE_BLOB (32 bytes, then seed and label): 0 type 0x72 | 1 version 0x20 | 2 u16 0 | 4 u32 the derived key's
// algorithm
//   | 8 u32 0x6623 | 12 u32 1 (counter bytes) | 16 u32 256 (output bits) | 20 u32 1 | 24 u32 seed length
//   | 28 u32 label length | 32 seed | label; the key is KDF_TREE_GOSTR3411_2012_256 (RFC 7836) of the parent.
// DIVERSBLOB (24 bytes): 0 type 0x70 | 1 version 0x20 | 2 u16 0 | 4 u32 CALG_G28147 | 8 u32 0x6626 | 12 "DIV1"
//   | 16 u32 4 | 20 the 4 diversification bytes; the key is the RFC 4357 diversification of the parent by them.
#pragma once

#include <cstdint>

#include <extcsp/extcsp.h>

namespace extcsp {

inline constexpr uint32_t kSimpleBlobHeader = 16;
inline constexpr uint32_t kMaxSimpleBlob = 160;

struct SimpleBlobView {
  ALG_ID key_alg = 0;
  ALG_ID wrap_alg = 0;
  uint32_t key_size = 0;  // 32 or 64
  uint32_t sbox = 0;      // 0 the VuzaroPro-A set, 1 tc26 param-Z
  const uint8_t* ukm = nullptr;
  const uint8_t* encrypted = nullptr;
  const uint8_t* mac = nullptr;
};
// 0 when the blob is well formed, else the error code.
DWORD read_simple_blob(const uint8_t* blob, uint32_t length, SimpleBlobView* out);
// Bytes of a SIMPLEBLOB for a key of `key_size` bytes.
uint32_t simple_blob_size(uint32_t key_size, uint32_t sbox);
void write_simple_blob_header(uint8_t* out, ALG_ID key_alg, ALG_ID wrap_alg, uint32_t key_size, uint32_t sbox);

struct PublicBlobView {
  uint32_t curve = 0;  // cipherkit's curve index
  uint32_t coord = 0;  // bytes per coordinate
  const uint8_t* xy_le = nullptr;
};
DWORD read_public_blob(const uint8_t* blob, uint32_t length, PublicBlobView* out);
// Writes the blob of a point given big-endian x || y; returns its size (0 for a curve without an OID). With a
// null out only the size.
uint32_t write_public_blob(uint8_t* out, uint32_t curve, const uint8_t* xy_be);
// Curve index of a DER-less OID text ("1.2.643.7.1.2.1.1.1"), -1 when unknown.
int curve_of_oid_text(const char* text);
// Curve index of a DER OID (tag, length and content), -1 when unknown.
int curve_of_oid_der(const uint8_t* der, size_t length);
// The OID text of a curve index; null when unknown.
const char* curve_oid_text(uint32_t curve);

struct KdfBlobView {
  ALG_ID key_alg = 0;
  const uint8_t* seed = nullptr;
  uint32_t seed_length = 0;
  const uint8_t* label = nullptr;
  uint32_t label_length = 0;
};
DWORD read_kdf_blob(const uint8_t* blob, uint32_t length, KdfBlobView* out);

struct DivBlobView {
  const uint8_t* data = nullptr;  // 4 bytes
};
DWORD read_div_blob(const uint8_t* blob, uint32_t length, DivBlobView* out);

}  // namespace extcsp
