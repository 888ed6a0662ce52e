// The algorithm vocabulary shared by the IKE engine, the policy, the crypto-provider core and the
// plug-ins: the 32-bit algorithm id, its type and mode numbers, and the table of every named algorithm
// with its sizes.
//
// Algorithm id (u32): bits 0-6 key length value, bit 7 its unit (0 bytes, 1 units of 32 bytes), bits
// 8-23 algorithm type, bits 24-28 mode of operation, bits 29-31 output class of a MAC or combined mode
// (1 = 8 bytes, 2 = 12, 3 = 16, 4 = 20, 5 = 24, 6 = 32). 0 is no algorithm, 1 is NONE.
#pragma once

#include <cstdint>
#include <cstring>

using IkeAlgId = uint32_t;

// Modes of operation (bits 24-28); the same numbers are ZPAlgRecord::Mode.
enum IkeAlgMode : uint32_t {
  IKE_MODE_PLAIN = 1,
  IKE_MODE_CBC = 2,
  IKE_MODE_CTR = 3,
  IKE_MODE_GCM = 4,
  IKE_MODE_CCM = 5,
  IKE_MODE_MGM = 6,
  IKE_MODE_HMAC = 7,
  IKE_MODE_CHACHA20_POLY1305 = 8,
  IKE_MODE_IMIT = 9,
  IKE_MODE_GMAC = 20,
  IKE_MODE_MGMAC = 22,
};

// Algorithm types (bits 8-23); the same numbers are ZPAlgRecord::Id.
enum IkeAlgType : uint32_t {
  IKE_TYPE_DES = 0x01,
  IKE_TYPE_3DES = 0x03,
  IKE_TYPE_MD5 = 0x12,
  IKE_TYPE_SHA1 = 0x14,
  IKE_TYPE_NULL = 0x1A,
  IKE_TYPE_AES = 0x2F,
  IKE_TYPE_GOST94 = 0x32,
  IKE_TYPE_GOST89 = 0x40,
  IKE_TYPE_GOST89_DIVER = 0x41,
  IKE_TYPE_VKO2001 = 0x42,
  IKE_TYPE_CAMELLIA = 0x4F,
  IKE_TYPE_SHA2_256 = 0x50,
  IKE_TYPE_SHA2_384 = 0x51,
  IKE_TYPE_SHA2_512 = 0x52,
  IKE_TYPE_SHA3_224 = 0x53,
  IKE_TYPE_SHA3_256 = 0x54,
  IKE_TYPE_SHA3_384 = 0x55,
  IKE_TYPE_SHA3_512 = 0x56,
  IKE_TYPE_MODP768 = 0x60,
  IKE_TYPE_MODP1024 = 0x61,
  IKE_TYPE_MODP1536 = 0x62,
  IKE_TYPE_MODP2048 = 0x63,
  IKE_TYPE_MODP3072 = 0x64,
  IKE_TYPE_MODP4096 = 0x65,
  IKE_TYPE_MODP6144 = 0x66,
  IKE_TYPE_MODP8192 = 0x67,
  IKE_TYPE_ECP192 = 0x72,
  IKE_TYPE_ECP224 = 0x73,
  IKE_TYPE_ECP256 = 0x74,
  IKE_TYPE_ECP384 = 0x75,
  IKE_TYPE_ECP521 = 0x76,
  IKE_TYPE_X25519 = 0xA0,
  IKE_TYPE_X448 = 0xA1,
  IKE_TYPE_CHACHA20 = 0xF0,
  IKE_TYPE_STREEBOG256 = 0x132,
  IKE_TYPE_STREEBOG512 = 0x133,
  IKE_TYPE_GOST2012_256 = 0x134,
  IKE_TYPE_GOST2012_512 = 0x135,
  IKE_TYPE_VKO2012_256 = 0x142,
  IKE_TYPE_VKO2012_512 = 0x143,
  IKE_TYPE_MAGMA = 0x341,
  IKE_TYPE_KUZNYECHIK = 0x344,
  IKE_TYPE_MAGMA_MAC = 0x345,
  IKE_TYPE_KUZNYECHIK_MAC = 0x346,
  IKE_TYPE_GOST89_DUMMY = 0x400,
  IKE_TYPE_DEFLATE = 0x1001,
  IKE_TYPE_LZS = 0x1002,
};

inline constexpr uint32_t ike_alg_type(IkeAlgId id) { return (id >> 8) & 0xFFFF; }
inline constexpr uint32_t ike_alg_mode(IkeAlgId id) { return (id >> 24) & 0x1F; }
inline constexpr uint32_t ike_alg_class(IkeAlgId id) { return id >> 29; }
inline constexpr uint32_t ike_alg_keylen(IkeAlgId id) { return (id & 0x7F) * ((id & 0x80) ? 32u : 1u); }
// Output length in bytes of an output class; 0 for class 0 and the unused class 7.
inline constexpr uint32_t ike_alg_class_bytes(uint32_t cls) {
  constexpr uint8_t sizes[8] = {0, 8, 12, 16, 20, 24, 32, 0};
  return sizes[cls & 7];
}

enum IkeAlgFamily : uint8_t {
  IKE_FAMILY_CIPHER = 1,
  IKE_FAMILY_HASH = 2,
  IKE_FAMILY_PRF = 3,
  IKE_FAMILY_INTEGRITY = 4,
  IKE_FAMILY_KE = 5,
  IKE_FAMILY_COMPRESSION = 6,
};

// One named algorithm. Ciphers are keyed by their id with the key-length byte cleared; fixed-length
// ciphers carry their one key length in key_lengths[0] and set fixed.
struct IkeAlgRow {
  IkeAlgId id;
  const char* name;
  uint8_t family;
  uint8_t fixed;           // ciphers: one key length only
  uint8_t key_lengths[3];  // ciphers: valid key lengths in bytes (0 unused)
  uint8_t iv;              // ciphers
  uint8_t block;           // ciphers
  uint8_t output;          // hash and PRF output, integrity ICV, cipher ICV
  uint8_t extra;           // ciphers: salt or nonce after the key; PRF and integrity: key material length
};

inline constexpr IkeAlgRow kIkeAlgTable[] = {
    // Ciphers.
    {0x01001A00, "NULL", IKE_FAMILY_CIPHER, 1, {0, 0, 0}, 0, 1, 0, 0},
    {0x02000100, "DES-CBC", IKE_FAMILY_CIPHER, 1, {8, 0, 0}, 8, 8, 0, 0},
    {0x02000300, "3DES-CBC", IKE_FAMILY_CIPHER, 1, {24, 0, 0}, 8, 8, 0, 0},
    {0x02002F00, "AES-CBC", IKE_FAMILY_CIPHER, 0, {16, 24, 32}, 16, 16, 0, 0},
    {0x03002F00, "AES-CTR", IKE_FAMILY_CIPHER, 0, {16, 24, 32}, 8, 1, 0, 4},
    {0x02004F00, "Camellia-CBC", IKE_FAMILY_CIPHER, 0, {16, 24, 32}, 16, 16, 0, 0},
    {0x03004F00, "Camellia-CTR", IKE_FAMILY_CIPHER, 0, {16, 24, 32}, 8, 1, 0, 0},
    {0x02004000, "GOST28147.89-CBC", IKE_FAMILY_CIPHER, 1, {32, 0, 0}, 8, 8, 0, 0},
    {0x02004100, "GOST28147.89DIVER-CBC", IKE_FAMILY_CIPHER, 1, {32, 0, 0}, 16, 8, 0, 0},
    {0x03004000, "GOST28147.89-CTR", IKE_FAMILY_CIPHER, 1, {32, 0, 0}, 8, 1, 0, 0},
    {0x03004100, "GOST28147.89DIVER-CTR", IKE_FAMILY_CIPHER, 1, {32, 0, 0}, 16, 1, 0, 0},
    {0x03034100, "MAGMA.DIVER-CTR", IKE_FAMILY_CIPHER, 1, {32, 0, 0}, 8, 1, 0, 0},
    {0x03034400, "KUZNECHIK.DIVER-CTR", IKE_FAMILY_CIPHER, 1, {32, 0, 0}, 8, 1, 0, 0},
    {0x03040000, "GOST28147.89-DUMMY-CTR", IKE_FAMILY_CIPHER, 1, {32, 0, 0}, 8, 1, 0, 0},
    {0x25002F00, "AES-CCM64", IKE_FAMILY_CIPHER, 0, {16, 24, 32}, 8, 1, 8, 3},
    {0x45002F00, "AES-CCM96", IKE_FAMILY_CIPHER, 0, {16, 24, 32}, 8, 1, 12, 3},
    {0x65002F00, "AES-CCM128", IKE_FAMILY_CIPHER, 0, {16, 24, 32}, 8, 1, 16, 3},
    {0x24002F00, "AES-GCM64", IKE_FAMILY_CIPHER, 0, {16, 24, 32}, 8, 1, 8, 4},
    {0x44002F00, "AES-GCM96", IKE_FAMILY_CIPHER, 0, {16, 24, 32}, 8, 1, 12, 4},
    {0x64002F00, "AES-GCM128", IKE_FAMILY_CIPHER, 0, {16, 24, 32}, 8, 1, 16, 4},
    {0x74002F00, "NULL/AES-GMAC", IKE_FAMILY_CIPHER, 0, {16, 24, 32}, 8, 1, 16, 4},
    {0x25004F00, "Camellia-CCM64", IKE_FAMILY_CIPHER, 0, {16, 24, 32}, 8, 1, 8, 3},
    {0x45004F00, "Camellia-CCM96", IKE_FAMILY_CIPHER, 0, {16, 24, 32}, 8, 1, 12, 3},
    {0x65004F00, "Camellia-CCM128", IKE_FAMILY_CIPHER, 0, {16, 24, 32}, 8, 1, 16, 3},
    {0x6800F000, "Chacha20-Poly1305", IKE_FAMILY_CIPHER, 1, {32, 0, 0}, 8, 1, 16, 4},
    {0x46034400, "KUZNECHIK-MGM", IKE_FAMILY_CIPHER, 1, {32, 0, 0}, 8, 1, 12, 12},
    {0x26034100, "MAGMA-MGM", IKE_FAMILY_CIPHER, 1, {32, 0, 0}, 8, 1, 8, 4},
    {0x56034400, "NULL/KUZNECHIK-MGMAC", IKE_FAMILY_CIPHER, 1, {32, 0, 0}, 8, 1, 12, 12},
    {0x36034100, "NULL/MAGMA-MGMAC", IKE_FAMILY_CIPHER, 1, {32, 0, 0}, 8, 1, 8, 4},
    // Hashes.
    {0x01001200, "MD5", IKE_FAMILY_HASH, 0, {0, 0, 0}, 0, 0, 16, 0},
    {0x01001400, "SHA1", IKE_FAMILY_HASH, 0, {0, 0, 0}, 0, 0, 20, 0},
    {0x01005000, "SHA2.256", IKE_FAMILY_HASH, 0, {0, 0, 0}, 0, 0, 32, 0},
    {0x01005100, "SHA2.384", IKE_FAMILY_HASH, 0, {0, 0, 0}, 0, 0, 48, 0},
    {0x01005200, "SHA2.512", IKE_FAMILY_HASH, 0, {0, 0, 0}, 0, 0, 64, 0},
    {0x01005300, "SHA3.224", IKE_FAMILY_HASH, 0, {0, 0, 0}, 0, 0, 28, 0},
    {0x01005400, "SHA3.256", IKE_FAMILY_HASH, 0, {0, 0, 0}, 0, 0, 32, 0},
    {0x01005500, "SHA3.384", IKE_FAMILY_HASH, 0, {0, 0, 0}, 0, 0, 48, 0},
    {0x01005600, "SHA3.512", IKE_FAMILY_HASH, 0, {0, 0, 0}, 0, 0, 64, 0},
    {0x01003200, "GOST3411.94", IKE_FAMILY_HASH, 0, {0, 0, 0}, 0, 0, 32, 0},
    {0x01013200, "STREEBOG256", IKE_FAMILY_HASH, 0, {0, 0, 0}, 0, 0, 32, 0},
    {0x01013300, "STREEBOG512", IKE_FAMILY_HASH, 0, {0, 0, 0}, 0, 0, 64, 0},
    // PRFs: output = key material = the hash's output.
    {0x07001200, "MD5-HMAC", IKE_FAMILY_PRF, 0, {0, 0, 0}, 0, 0, 16, 16},
    {0x07001400, "SHA1-HMAC", IKE_FAMILY_PRF, 0, {0, 0, 0}, 0, 0, 20, 20},
    {0x07005000, "SHA2.256-HMAC", IKE_FAMILY_PRF, 0, {0, 0, 0}, 0, 0, 32, 32},
    {0x07005100, "SHA2.384-HMAC", IKE_FAMILY_PRF, 0, {0, 0, 0}, 0, 0, 48, 48},
    {0x07005200, "SHA2.512-HMAC", IKE_FAMILY_PRF, 0, {0, 0, 0}, 0, 0, 64, 64},
    {0x07005300, "SHA3.224-HMAC", IKE_FAMILY_PRF, 0, {0, 0, 0}, 0, 0, 28, 28},
    {0x07005400, "SHA3.256-HMAC", IKE_FAMILY_PRF, 0, {0, 0, 0}, 0, 0, 32, 32},
    {0x07005500, "SHA3.384-HMAC", IKE_FAMILY_PRF, 0, {0, 0, 0}, 0, 0, 48, 48},
    {0x07005600, "SHA3.512-HMAC", IKE_FAMILY_PRF, 0, {0, 0, 0}, 0, 0, 64, 64},
    {0x07003200, "GOST3411.94-HMAC", IKE_FAMILY_PRF, 0, {0, 0, 0}, 0, 0, 32, 32},
    {0x07013200, "STREEBOG256-HMAC", IKE_FAMILY_PRF, 0, {0, 0, 0}, 0, 0, 32, 32},
    {0x07013300, "STREEBOG512-HMAC", IKE_FAMILY_PRF, 0, {0, 0, 0}, 0, 0, 64, 64},
    // Integrity: output = ICV, extra = key length.
    {0x47001200, "MD5-HMAC96", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 12, 16},
    {0x47001400, "SHA1-HMAC96", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 12, 20},
    {0x67001200, "MD5-HMAC128", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 16, 16},
    {0x87001400, "SHA1-HMAC160", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 20, 20},
    {0x67005000, "SHA2.256-HMAC128", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 16, 32},
    {0xA7005100, "SHA2.384-HMAC192", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 24, 48},
    {0xC7005200, "SHA2.512-HMAC256", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 32, 64},
    {0x67005400, "SHA3.256-HMAC128", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 16, 32},
    {0xA7005500, "SHA3.384-HMAC192", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 24, 48},
    {0xC7005600, "SHA3.512-HMAC256", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 32, 64},
    {0x47003200, "GOST3411.94-HMAC96", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 12, 32},
    {0x09004000, "GOST28147.89-IMIT", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 4, 32},
    {0x67013200, "STREEBOG256-HMAC128", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 16, 32},
    {0xC7013300, "STREEBOG512-HMAC256", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 32, 64},
    {0x09040000, "GOST28147.89-DUMMY-IMIT", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 4, 32},
    {0x09034500, "MAGMA-IMIT", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 8, 32},
    {0x09034600, "KUZNECHIK-IMIT", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 16, 32},
    {0x74002F10, "AES128-GMAC", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 16, 20},
    {0x74002F18, "AES192-GMAC", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 16, 28},
    {0x74002F20, "AES256-GMAC", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 16, 36},
    {1, "NONE", IKE_FAMILY_INTEGRITY, 0, {0, 0, 0}, 0, 0, 0, 0},
    // Key-exchange methods.
    {0x01006000, "DH-MODP-768", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01006100, "DH-MODP-1024", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01006200, "DH-MODP-1536", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01006300, "DH-MODP-2048", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01006400, "DH-MODP-3072", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01006500, "DH-MODP-4096", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01006600, "DH-MODP-6144", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01006700, "DH-MODP-8192", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01007200, "ECDH-ECP-192", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01007300, "ECDH-ECP-224", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01007400, "ECDH-ECP-256", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01007500, "ECDH-ECP-384", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01007600, "ECDH-ECP-521", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x0100A000, "ECDH-X25519", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x0100A100, "ECDH-X448", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01013400, "GOST3410.2012.256", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01013500, "GOST3410.2012.512", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01004200, "VKO-GOST3410.2001", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01014200, "VKO-GOST3410.2012.256", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01014300, "VKO-GOST3410.2012.512", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    {1, "NONE", IKE_FAMILY_KE, 0, {0, 0, 0}, 0, 0, 0, 0},
    // Compression.
    {0x01100100, "DEFLATE", IKE_FAMILY_COMPRESSION, 0, {0, 0, 0}, 0, 0, 0, 0},
    {0x01100200, "LZS", IKE_FAMILY_COMPRESSION, 0, {0, 0, 0}, 0, 0, 0, 0},
};

// The row of a family by its key (ciphers: the id with the key-length byte cleared), or null.
inline const IkeAlgRow* ike_alg_find(uint8_t family, IkeAlgId id) {
  const IkeAlgId key = family == IKE_FAMILY_CIPHER ? (id & ~0xFFu) : id;
  for (const IkeAlgRow& row : kIkeAlgTable) {
    if (row.family == family && row.id == key) return &row;
  }
  return nullptr;
}

// The row of a name (case-sensitive), or null. Names are unique but "NONE" (integrity and key
// exchange share it; the integrity row comes first).
inline const IkeAlgRow* ike_alg_find_name(const char* name) {
  if (name == nullptr) return nullptr;
  for (const IkeAlgRow& row : kIkeAlgTable) {
    if (std::strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}
