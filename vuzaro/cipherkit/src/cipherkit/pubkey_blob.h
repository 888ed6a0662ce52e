// GOST R 34.10 public keys as the outside CSP's PUBLICKEYBLOB ("MAG1") and the identifiers of the
// curve indices 0..10 of ec.h. Blob layout (little-endian numbers): type 6, version 0x20, two zero
// bytes, the algorithm identifier (u32), "MAG1", the bit length of x and y together (u32), then a DER
// SEQUENCE (tag 0x30, one length byte L) holding the curve parameter-set OID followed by the digest
// OID, then x and y, each little-endian of k / 2 bytes. The blob is exactly 18 + L + k bytes.
#pragma once

#include <cstdint>

#include <cipherkit/gp_status.h>

// Algorithm identifiers that go with the digests (GPHashAlgId 4, 5, 6).
inline constexpr uint32_t kGpAlgGost2001 = 0x2E23;
inline constexpr uint32_t kGpAlgGost2012_256 = 0x2E49;
inline constexpr uint32_t kGpAlgGost2012_512 = 0x2E3D;

// 1 when the blob is valid: curve index 0..8, hash id 4..6 and the offset of the key bytes are set.
// 0 otherwise. Every read is bounded by the blob and by the sequence length.
int gp_parse_pubkey_blob(const uint8_t* blob, uint32_t blob_len, uint32_t* curve_index, uint32_t* hash_id,
                         uint32_t* key_offset);
// Writes the DER OID of a curve index when out is given; length 9, 11, or 0 for indices without one.
void gp_curve_oid(uint32_t curve_index, uint8_t* out, uint32_t* out_len);
// Key-pair family: 2 for index 5, 3 for 6..8, 1 otherwise.
uint32_t gp_curve_keypair_alg(uint32_t curve_index);
// The DER OID of a digest (hash id 4, 5 or 6) and the algorithm identifier that goes with it; length 0
// and identifier 0 for other ids.
void gp_digest_oid(uint32_t hash_id, const uint8_t** oid, uint32_t* oid_len, uint32_t* alg_id);
// Reverses the first n bytes in place; nothing for n below 2.
void gp_reverse_bytes(uint8_t* buffer, int32_t n);

// The peer key of a key agreement: a blob that parses, or else a bare x || y (little-endian
// coordinates). In both forms the key must hold 2 * 4n bytes for the given curve (n its word count)
// and name a valid point: coordinates below p, on the curve, not the neutral point. On success writes
// the big-endian x || y the curve engine takes. GP_ERR_INVALID_ARG otherwise.
GPStatus gp_peer_public_key(uint32_t curve_index, const uint8_t* key, uint32_t key_len, uint8_t* xy_be,
                            uint32_t xy_capacity, uint32_t* xy_len);
