// The algorithm vocabulary: every name through the core's name lookup and the policy's id construction
// gives the table's id, and the id gives back the name and the sizes.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ike/alg_vocab.h"
#include "ike/crypto_adapter.h"

namespace {

// The policy's construction of an id from the four values of the name lookup; 0 when unresolvable.
IkeAlgId policy_id(uint32_t type, uint32_t mode, uint32_t icv, uint32_t key, bool mac_or_aead) {
  uint32_t cls = 0;
  // Hashes, PRFs and the like get class 0 whatever their ICV value, so an odd size cannot make
  // their id unresolvable.
  if (mac_or_aead) {
    switch (icv) {
      case 0:
        cls = 0;
        break;
      case 8:
        cls = 1;
        break;
      case 12:
        cls = 2;
        break;
      case 16:
        cls = 3;
        break;
      case 24:
        cls = 5;
        break;
      case 32:
        cls = 6;
        break;
      default:
        return 0;
    }
  }
  // Lengths from 128 bytes up would collide with the marker bit 0x80, so they are stored in units
  // of 32 bytes: 128 becomes 0x84.
  const uint32_t k = key < 128 ? key : ((key / 32) | 0x80);
  // Key length takes bits 0 to 7, type 8 to 23, mode 24 to 28 and ICV class 29 to 31. Type 0x344,
  // mode 6, ICV 12 and key 32 give 0x46034420.
  return (k & 0xFF) | (type & 0xFFFF) << 8 | (mode & 0x1F) << 24 | cls << 29;
}

// The id alone does not settle the family, as id 1 is NONE for both integrity and key exchange, so
// the row's family picks the query.
const char* name_by_family(const IkeAlgRow& row, IkeAlgId id) {
  switch (row.family) {
    case IKE_FAMILY_CIPHER:
      return ike_cipher_name(id, "?");
    case IKE_FAMILY_HASH:
      return ike_hash_name(id, "?");
    case IKE_FAMILY_PRF:
      return ike_prf_name(id, "?");
    case IKE_FAMILY_INTEGRITY:
      return ike_integrity_name(id, "?");
    case IKE_FAMILY_KE:
      return ike_ke_name(id, "?");
    default:
      return ike_compression_name(id, "?");
  }
}

TEST(AlgVocabulary, EveryNameGivesItsIdAndBack) {
  size_t checked = 0;
  for (const IkeAlgRow& row : kIkeAlgTable) {
    if (row.id == 1) continue;  // "NONE" is never resolved by name
    std::vector<std::pair<std::string, IkeAlgId>> names;
    if (row.family == IKE_FAMILY_CIPHER && !row.fixed) {
      names.emplace_back(row.name, row.id);
      // Names carry the key length in bits, ids in bytes: for id 0x02002F00 and 32 bytes the
      // suffix is -256 and the expected id 0x02002F20.
      for (uint8_t bytes : row.key_lengths) {
        names.emplace_back(std::string(row.name) + "-" + std::to_string(bytes * 8), row.id | bytes);
      }
    } else if (row.family == IKE_FAMILY_CIPHER) {
      // A fixed-key cipher is looked up by its bare name, yet its id still holds the key length,
      // taken from the first entry.
      names.emplace_back(row.name, row.id | row.key_lengths[0]);
    } else {
      names.emplace_back(row.name, row.id);
    }
    for (const auto& [name, expected] : names) {
      SCOPED_TRACE(name);
      uint32_t type = 0, mode = 0, icv = 0, key = 0;
      // ASSERT ends the test here, since the four values mean nothing after a failed lookup.
      ASSERT_EQ(zp_vpn_app_str2algorithm(name.c_str(), &type, &mode, &icv, &key), ZP_OK);
      const bool mac_or_aead = row.family == IKE_FAMILY_INTEGRITY || (row.family == IKE_FAMILY_CIPHER && icv != 0);
      const IkeAlgId id = policy_id(type, mode, icv, key, mac_or_aead);
      if (icv == 20) {
        // The policy refuses an ICV of 20 bytes (SHA1-HMAC160); its own class is 4.
        EXPECT_EQ(id, 0u);
        EXPECT_EQ((type << 8 | mode << 24 | 4u << 29 | key), expected);
      } else {
        EXPECT_EQ(id, expected) << std::hex << id << " " << expected;
      }
      // The query returns the bare row name even for an id with key length bits, hence row.name
      // and not name.
      EXPECT_STREQ(name_by_family(row, expected), row.name);
      EXPECT_EQ(ike_alg_output_size(expected), row.output);
      if (row.family == IKE_FAMILY_CIPHER) {
        EXPECT_EQ(ike_cipher_iv_size(expected), row.iv);
        EXPECT_EQ(ike_cipher_block_size(expected), row.block);
        EXPECT_EQ(ike_cipher_is_aead(expected), row.output != 0);
        // Some ciphers need more keying material than the key itself; extra holds the difference.
        EXPECT_EQ(ike_alg_key_size(expected), ike_alg_keylen(expected) + row.extra);
      } else if (row.family == IKE_FAMILY_PRF || row.family == IKE_FAMILY_INTEGRITY) {
        EXPECT_EQ(ike_alg_key_size(expected), row.extra);
      }
      ++checked;
    }
  }
  // Keeps the test from passing when the loops covered few names or none.
  EXPECT_GT(checked, 100u);
}

// The queries read only their family's rows of the table: for every row's id, a key-length variant and an id
// no row has, each family's name is the one a search of the whole table finds.
TEST(AlgVocabulary, FamilyLookupsAnswerAsTheWholeTable) {
  using NameOf = const char* (*)(IkeAlgId, const char*);
  const std::pair<uint8_t, NameOf> families[] = {
      {IKE_FAMILY_CIPHER, ike_cipher_name}, {IKE_FAMILY_HASH, ike_hash_name},
      {IKE_FAMILY_PRF, ike_prf_name},       {IKE_FAMILY_INTEGRITY, ike_integrity_name},
      {IKE_FAMILY_KE, ike_ke_name},         {IKE_FAMILY_COMPRESSION, ike_compression_name}};
  for (const IkeAlgRow& row : kIkeAlgTable) {
    // The row's own id, one with a key length bit set, and one with the type field raised by one.
    // If a variant happens to belong to another row the check still holds, because ike_alg_find
    // supplies the expected answer.
    for (const IkeAlgId id : {row.id, row.id | 0x10u, row.id + 0x100u}) {
      for (const auto& [family, name_of] : families) {
        const IkeAlgRow* whole = ike_alg_find(family, id);
        EXPECT_STREQ(name_of(id, "-"), whole != nullptr ? whole->name : "-") << std::hex << id;
      }
    }
  }
}

// The lookup is exact: wrong case, a trailing space or hyphen, an unsupported length, or a length
// suffix on a fixed-key cipher all fail.
TEST(AlgVocabulary, UnknownNamesAreNotFound) {
  const char* const names[] = {
      "aes-cbc",      "AES-CBC-512", "DES-CBC-128",           "SHA1-HMAC-128",  "",    "NONE", "AES-CBC-",
      "AES-CBC-1280", "MODP-2048",   "Chacha20-Poly1305-256", "KUZNECHIK-MGM ", "-128"};
  for (const char* name : names) {
    uint32_t type = 0, mode = 0, icv = 0, key = 0;
    EXPECT_EQ(zp_vpn_app_str2algorithm(name, &type, &mode, &icv, &key), ZP_ERR_NOT_FOUND) << name;
  }
  const std::string long_name(200, 'A');
  // Left uninitialised because only the return codes are checked; the values must not be read
  // after these calls.
  uint32_t v[4];
  EXPECT_EQ(zp_vpn_app_str2algorithm(long_name.c_str(), &v[0], &v[1], &v[2], &v[3]), ZP_ERR_NOT_FOUND);
  EXPECT_EQ(zp_vpn_app_str2algorithm(nullptr, &v[0], &v[1], &v[2], &v[3]), ZP_ERR_NOT_FOUND);
}

TEST(AlgVocabulary, PropertyEdgeCases) {
  // Key length bits, here 0x20, do not affect the name.
  EXPECT_STREQ(ike_cipher_name(0x02002F20, "x"), "AES-CBC");
  EXPECT_STREQ(ike_prf_name(0x07005400, "x"), "SHA3.256-HMAC");
  // No PRF has this id, so the caller's default comes back.
  EXPECT_STREQ(ike_prf_name(0x07005700, "default"), "default");
  EXPECT_STREQ(ike_integrity_name(1, "x"), "NONE");
  EXPECT_STREQ(ike_ke_name(1, "x"), "NONE");
  EXPECT_STREQ(ike_hash_name(0x01013300, "x"), "STREEBOG512");
  EXPECT_STREQ(ike_compression_name(0x01100200, "x"), "LZS");

  // keylen_attr is in bytes and is 0 for fixed-key ciphers. 0x02002F81 uses the 32-byte units, 1 x
  // 32. 0x02002F14 still reports its 20 bytes but is not valid, and 0x02002F00 is invalid because
  // a variable-key cipher needs a length.
  struct {
    IkeAlgId id;
    uint32_t keylen_attr;
    bool fixed;
    bool valid;
  } rows[] = {
      {0x02004020, 0, true, true},    {0x02002F18, 24, false, true}, {0x02002F81, 32, false, true},
      {0x02002F14, 20, false, false}, {0x01001A00, 0, true, true},   {0x02002F00, 0, false, false},
      {0x6800F020, 0, true, true},    {0x02000108, 0, true, true},   {0x02000318, 0, true, true},
      {0x07001400, 0, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.id);
    EXPECT_EQ(ike_alg_keylen_attr(r.id), r.keylen_attr);
    EXPECT_EQ(ike_cipher_has_fixed_keylen(r.id), r.fixed);
    EXPECT_EQ(ike_cipher_keylen_valid(r.id), r.valid);
  }
  // Key plus extra bytes: 32 + 12 here, then 32 + 0 and 32 + 4.
  EXPECT_EQ(ike_alg_key_size(0x46034420), 44u);
  EXPECT_EQ(ike_alg_key_size(0x03004F20), 32u);
  EXPECT_EQ(ike_alg_key_size(0x03002F20), 36u);
  EXPECT_EQ(ike_alg_output_size(0x09004000), 4u);
  EXPECT_EQ(ike_alg_output_size(0x36034120), 8u);
  // The IV may be longer than the block, 16 bytes against 8, so neither size can stand in for the
  // other.
  EXPECT_EQ(ike_cipher_iv_size(0x02004120), 16u);
  EXPECT_EQ(ike_cipher_block_size(0x02004120), 8u);
  EXPECT_EQ(ike_cipher_iv_size(0x03034120), 8u);
  size_t hmac_prfs = 0;
  for (const IkeAlgRow& row : kIkeAlgTable) {
    if (row.family == IKE_FAMILY_PRF) hmac_prfs += ike_prf_is_not_hmac(row.id) ? 0 : 1;
  }
  // Adding or removing an HMAC row in the PRF family changes this count.
  EXPECT_EQ(hmac_prfs, 12u);
  EXPECT_TRUE(ike_prf_is_not_hmac(0x47001400));
}

TEST(AlgVocabulary, Descriptor) {
  ZPAlgRecord r;
  // Usage 5 becomes type 64, while 65 further down stays as it is. Flags is 2 without the driver
  // key option and 1 with it.
  ike_zp_make_descriptor(r, 0x07005000, 5, 0);
  EXPECT_EQ(r.Type, 64u);
  EXPECT_EQ(r.Id, 0x50u);
  EXPECT_EQ(r.Mode, 7u);
  EXPECT_EQ(r.KeyLength, 0u);
  EXPECT_EQ(r.OutputLength, 32u);
  EXPECT_EQ(r.ExtraKeyLength, 32u);
  EXPECT_EQ(r.Flags, 2u);
  ike_zp_make_descriptor(r, 0x02002F81, 1, kIkeZpDriverKey);
  EXPECT_EQ(r.KeyLength, 32u);
  EXPECT_EQ(r.Flags, 1u);
  // The id's fields are split out again: type 0x344, mode 6, key 32, and class 2 for the 12 output
  // bytes. The record is reused, so values from the earlier calls must be overwritten.
  ike_zp_make_descriptor(r, 0x46034420, 65, 0);
  EXPECT_EQ(r.Id, 0x344u);
  EXPECT_EQ(r.Type, 65u);
  EXPECT_EQ(r.Mode, 6u);
  EXPECT_EQ(r.KeyLength, 32u);
  EXPECT_EQ(r.OutputLength, 12u);
  EXPECT_EQ(r.ExtraKeyLength, 12u);
  // Bytes 0, 4 and 8 of the record: type, usage, mode of operation; the rest zero but the sizes and flags.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
  // Checks the memory layout itself. Combining the low byte first presumes a little-endian
  // machine, and moving a field of ZPAlgRecord breaks these offsets.
  EXPECT_EQ(bytes[0] | bytes[1] << 8, 0x344);
  EXPECT_EQ(bytes[4], 65);
  EXPECT_EQ(bytes[8], 6);
  EXPECT_EQ(bytes[24], 32);
  EXPECT_EQ(bytes[40], 12);
  EXPECT_EQ(bytes[48], 12);
  EXPECT_EQ(bytes[152], 2);
  for (size_t i = 56; i < 152; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

}  // namespace

namespace {

TEST(AlgVocabulary, IanaCorrespondence) {
  // Rows are checked in both directions with private numbers off. Integrity number 0 maps to id 1,
  // so 0 is a real number and a failed encoding is reported as 0xFFFFFFFF; a failed decoding gives
  // id 0.
  const struct {
    uint32_t type, number;
    IkeAlgId id;
  } rows[] = {
      {IKE_TRANSFORM_ENCR, 12, 0x02002F00},  {IKE_TRANSFORM_ENCR, 23, 0x02004F10},
      {IKE_TRANSFORM_ENCR, 28, 0x6800F020},  {IKE_TRANSFORM_ENCR, 32, 0x46034420},
      {IKE_TRANSFORM_PRF, 9, 0x07013300},    {IKE_TRANSFORM_INTEG, 14, 0xC7005200},
      {IKE_TRANSFORM_INTEG, 0, 1},           {IKE_TRANSFORM_KE, 31, 0x0100A000},
      {IKE_TRANSFORM_KE, 19, 0x01007400},    {IKE_TRANSFORM_ESN, 1, 2},
      {IKE_TRANSFORM_IPCOMP, 3, 0x01100200},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ike_iana_to_alg(r.type, r.number, false), r.id) << r.type << "/" << r.number;
    EXPECT_EQ(ike_alg_to_iana(r.type, r.id, false), r.number) << std::hex << r.id;
  }
  // AES with any key length encodes as its number.
  EXPECT_EQ(ike_alg_to_iana(IKE_TRANSFORM_ENCR, 0x02002F20, false), 12u);
  // Private numbers only where the exchange allows them.
  EXPECT_EQ(ike_iana_to_alg(IKE_TRANSFORM_ENCR, 65535, false), 0u);
  EXPECT_EQ(ike_iana_to_alg(IKE_TRANSFORM_ENCR, 65535, true), 0x02004020u);
  EXPECT_EQ(ike_alg_to_iana(IKE_TRANSFORM_ENCR, 0x02004020, false), 0xFFFFFFFFu);
  // Both 9 and the private 65345 decode to this PRF, but encoding picks 9 even when private
  // numbers are allowed.
  EXPECT_EQ(ike_alg_to_iana(IKE_TRANSFORM_PRF, 0x07013300, true), 9u);
  EXPECT_EQ(ike_iana_to_alg(IKE_TRANSFORM_PRF, 65345, true), 0x07013300u);
  // SHA-3 HMACs have no number.
  EXPECT_EQ(ike_alg_to_iana(IKE_TRANSFORM_PRF, 0x07005400, true), 0xFFFFFFFFu);
  EXPECT_STREQ(ike_iana_unsupported_name(IKE_TRANSFORM_ENCR, 65282), "KUZNECHIK-CTR");
  EXPECT_STREQ(ike_iana_unsupported_name(IKE_TRANSFORM_KE, 65294), "VKO-GOST3410.94");
  // Number 12 maps to an id, so it has no entry among the unsupported names and gives null.
  EXPECT_EQ(ike_iana_unsupported_name(IKE_TRANSFORM_ENCR, 12), nullptr);
  // Allowing private numbers does not make an unmapped number resolve.
  EXPECT_EQ(ike_iana_to_alg(IKE_TRANSFORM_ENCR, 22, true), 0u);
}

}  // namespace
