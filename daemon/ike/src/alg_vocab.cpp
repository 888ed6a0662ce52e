// Names and size properties of the algorithm ids, read from the shared vocabulary table.
#include "ike/alg_vocab.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>

namespace {

// Where each family's rows lie in the table: [first, end). The size queries run for every key the engine opens,
// and a search of the whole table for each family they try cost more than the keys' derivation.
struct Stretch {
  size_t first = 0, end = 0;
};
constexpr std::array<Stretch, 8> kStretches = [] {
  std::array<Stretch, 8> out{};
  for (size_t i = 0; i < std::size(kIkeAlgTable); ++i) {
    const uint8_t family = kIkeAlgTable[i].family;
    if (family >= out.size()) continue;
    if (out[family].end == 0) out[family].first = i;
    out[family].end = i + 1;
  }
  return out;
}();

// As ike_alg_find, reading only the rows from the family's first to its last.
const IkeAlgRow* find(uint8_t family, IkeAlgId id) {
  if (family >= kStretches.size()) return ike_alg_find(family, id);
  const IkeAlgId key = family == IKE_FAMILY_CIPHER ? (id & ~0xFFu) : id;
  for (size_t i = kStretches[family].first; i < kStretches[family].end; ++i) {
    const IkeAlgRow& row = kIkeAlgTable[i];
    if (row.family == family && row.id == key) return &row;
  }
  return nullptr;
}

const char* name_of(uint8_t family, IkeAlgId id, const char* default_text) {
  const IkeAlgRow* row = find(family, id);
  return row != nullptr ? row->name : default_text;
}

const IkeAlgRow* cipher(IkeAlgId id) { return find(IKE_FAMILY_CIPHER, id); }

// The cipher row of an exact fixed-length id (NULL, DES, 3DES, the GOST family, ChaCha20-Poly1305).
bool exact_fixed(IkeAlgId id) {
  const IkeAlgRow* row = cipher(id);
  return row != nullptr && row->fixed && (id & 0xFF) == ((row->id & 0xFF) | row->key_lengths[0]);
}

}  // namespace

const char* ike_cipher_name(IkeAlgId id, const char* d) { return name_of(IKE_FAMILY_CIPHER, id, d); }
const char* ike_hash_name(IkeAlgId id, const char* d) { return name_of(IKE_FAMILY_HASH, id, d); }
const char* ike_integrity_name(IkeAlgId id, const char* d) { return name_of(IKE_FAMILY_INTEGRITY, id, d); }
const char* ike_ke_name(IkeAlgId id, const char* d) { return name_of(IKE_FAMILY_KE, id, d); }
const char* ike_prf_name(IkeAlgId id, const char* d) { return name_of(IKE_FAMILY_PRF, id, d); }
const char* ike_compression_name(IkeAlgId id, const char* d) { return name_of(IKE_FAMILY_COMPRESSION, id, d); }

uint32_t ike_alg_keylen_attr(IkeAlgId id) {
  if (cipher(id) == nullptr || exact_fixed(id) || (id & 0xFF) == 0) return 0;
  return ike_alg_keylen(id);
}

bool ike_cipher_has_fixed_keylen(IkeAlgId id) { return exact_fixed(id); }

bool ike_cipher_keylen_valid(IkeAlgId id) {
  const IkeAlgRow* row = cipher(id);
  if (row == nullptr) return false;
  if (row->id == 0x01001A00) return true;  // NULL
  if ((id & 0xFF) == 0) return false;
  const uint32_t length = ike_alg_keylen(id);
  for (uint8_t valid : row->key_lengths) {
    if (valid != 0 && valid == length) return true;
  }
  return false;
}

uint32_t ike_cipher_block_size(IkeAlgId id) {
  const IkeAlgRow* row = cipher(id);
  return row != nullptr ? row->block : 0;
}

uint32_t ike_cipher_iv_size(IkeAlgId id) {
  const IkeAlgRow* row = cipher(id);
  return row != nullptr ? row->iv : 0;
}

bool ike_cipher_is_aead(IkeAlgId id) {
  const IkeAlgRow* row = cipher(id);
  return row != nullptr && row->output != 0;
}

uint32_t ike_alg_output_size(IkeAlgId id) {
  if (const IkeAlgRow* row = cipher(id)) return row->output;
  for (uint8_t family : {IKE_FAMILY_HASH, IKE_FAMILY_PRF, IKE_FAMILY_INTEGRITY}) {
    if (const IkeAlgRow* row = find(family, id)) return row->output;
  }
  return 0;
}

uint32_t ike_alg_key_size(IkeAlgId id) {
  if (const IkeAlgRow* row = cipher(id)) {
    const uint32_t key = row->fixed ? row->key_lengths[0] : ike_alg_keylen(id);
    return key + row->extra;
  }
  for (uint8_t family : {IKE_FAMILY_PRF, IKE_FAMILY_INTEGRITY}) {
    if (const IkeAlgRow* row = find(family, id)) return row->extra;
  }
  return 0;
}

bool ike_prf_is_not_hmac(IkeAlgId id) {
  const IkeAlgRow* row = find(IKE_FAMILY_PRF, id);
  return row == nullptr || ike_alg_mode(row->id) != IKE_MODE_HMAC;
}

namespace {

struct IanaRow {
  uint8_t type;
  uint16_t number;
  IkeAlgId id;
};

constexpr IanaRow kIana[] = {
    {IKE_TRANSFORM_ENCR, 2, 0x02000108},
    {IKE_TRANSFORM_ENCR, 3, 0x02000318},
    {IKE_TRANSFORM_ENCR, 11, 0x01001A00},
    {IKE_TRANSFORM_ENCR, 12, 0x02002F00},
    {IKE_TRANSFORM_ENCR, 13, 0x03002F00},
    {IKE_TRANSFORM_ENCR, 14, 0x25002F00},
    {IKE_TRANSFORM_ENCR, 15, 0x45002F00},
    {IKE_TRANSFORM_ENCR, 16, 0x65002F00},
    {IKE_TRANSFORM_ENCR, 18, 0x24002F00},
    {IKE_TRANSFORM_ENCR, 19, 0x44002F00},
    {IKE_TRANSFORM_ENCR, 20, 0x64002F00},
    {IKE_TRANSFORM_ENCR, 21, 0x74002F00},
    {IKE_TRANSFORM_ENCR, 23, 0x02004F10},
    {IKE_TRANSFORM_ENCR, 24, 0x03004F10},
    {IKE_TRANSFORM_ENCR, 25, 0x25004F10},
    {IKE_TRANSFORM_ENCR, 26, 0x45004F10},
    {IKE_TRANSFORM_ENCR, 27, 0x65004F10},
    {IKE_TRANSFORM_ENCR, 28, 0x6800F020},
    {IKE_TRANSFORM_ENCR, 32, 0x46034420},
    {IKE_TRANSFORM_ENCR, 33, 0x26034120},
    {IKE_TRANSFORM_ENCR, 34, 0x56034420},
    {IKE_TRANSFORM_ENCR, 35, 0x36034120},
    {IKE_TRANSFORM_ENCR, 65535, 0x02004020},
    {IKE_TRANSFORM_ENCR, 65530, 0x02004120},
    {IKE_TRANSFORM_ENCR, 65531, 0x03004020},
    {IKE_TRANSFORM_ENCR, 65532, 0x03004120},
    {IKE_TRANSFORM_ENCR, 65500, 0x03040020},
    {IKE_TRANSFORM_ENCR, 65281, 0x03034120},
    {IKE_TRANSFORM_ENCR, 65283, 0x03034420},
    {IKE_TRANSFORM_PRF, 1, 0x07001200},
    {IKE_TRANSFORM_PRF, 2, 0x07001400},
    {IKE_TRANSFORM_PRF, 5, 0x07005000},
    {IKE_TRANSFORM_PRF, 6, 0x07005100},
    {IKE_TRANSFORM_PRF, 7, 0x07005200},
    {IKE_TRANSFORM_PRF, 9, 0x07013300},
    {IKE_TRANSFORM_PRF, 65345, 0x07013300},
    {IKE_TRANSFORM_PRF, 65535, 0x07003200},
    {IKE_TRANSFORM_PRF, 65342, 0x07013200},
    {IKE_TRANSFORM_INTEG, 0, 1},
    {IKE_TRANSFORM_INTEG, 1, 0x47001200},
    {IKE_TRANSFORM_INTEG, 2, 0x47001400},
    {IKE_TRANSFORM_INTEG, 6, 0x67001200},
    {IKE_TRANSFORM_INTEG, 7, 0x87001400},
    {IKE_TRANSFORM_INTEG, 12, 0x67005000},
    {IKE_TRANSFORM_INTEG, 13, 0xA7005100},
    {IKE_TRANSFORM_INTEG, 14, 0xC7005200},
    {IKE_TRANSFORM_INTEG, 65530, 0x09004000},
    {IKE_TRANSFORM_INTEG, 65535, 0x47003200},
    {IKE_TRANSFORM_INTEG, 65342, 0x67013200},
    {IKE_TRANSFORM_INTEG, 65345, 0xC7013300},
    {IKE_TRANSFORM_INTEG, 65500, 0x09040000},
    {IKE_TRANSFORM_INTEG, 65280, 0x09034500},
    {IKE_TRANSFORM_INTEG, 65281, 0x09034600},
    {IKE_TRANSFORM_KE, 0, 1},
    {IKE_TRANSFORM_KE, 1, 0x01006000},
    {IKE_TRANSFORM_KE, 2, 0x01006100},
    {IKE_TRANSFORM_KE, 5, 0x01006200},
    {IKE_TRANSFORM_KE, 14, 0x01006300},
    {IKE_TRANSFORM_KE, 15, 0x01006400},
    {IKE_TRANSFORM_KE, 16, 0x01006500},
    {IKE_TRANSFORM_KE, 17, 0x01006600},
    {IKE_TRANSFORM_KE, 18, 0x01006700},
    {IKE_TRANSFORM_KE, 19, 0x01007400},
    {IKE_TRANSFORM_KE, 20, 0x01007500},
    {IKE_TRANSFORM_KE, 21, 0x01007600},
    {IKE_TRANSFORM_KE, 25, 0x01007200},
    {IKE_TRANSFORM_KE, 26, 0x01007300},
    {IKE_TRANSFORM_KE, 31, 0x0100A000},
    {IKE_TRANSFORM_KE, 32, 0x0100A100},
    {IKE_TRANSFORM_KE, 33, 0x01013400},
    {IKE_TRANSFORM_KE, 34, 0x01013500},
    {IKE_TRANSFORM_KE, 65295, 0x01004200},
    {IKE_TRANSFORM_KE, 65342, 0x01014200},
    {IKE_TRANSFORM_KE, 65345, 0x01014300},
    {IKE_TRANSFORM_ESN, 0, 1},
    {IKE_TRANSFORM_ESN, 1, 2},
    {IKE_TRANSFORM_IPCOMP, 2, 0x01100100},
    {IKE_TRANSFORM_IPCOMP, 3, 0x01100200},
};

struct UnsupportedRow {
  uint8_t type;
  uint16_t number;
  const char* name;
};

constexpr UnsupportedRow kUnsupported[] = {
    {IKE_TRANSFORM_ENCR, 1, "DES.IV64-CBC"},
    {IKE_TRANSFORM_ENCR, 4, "RC5-CBC"},
    {IKE_TRANSFORM_ENCR, 5, "IDEA-CBC"},
    {IKE_TRANSFORM_ENCR, 6, "CAST-CBC"},
    {IKE_TRANSFORM_ENCR, 7, "Blowfish-CBC"},
    {IKE_TRANSFORM_ENCR, 8, "3IDEA-CBC"},
    {IKE_TRANSFORM_ENCR, 9, "DES.IV32-CBC"},
    {IKE_TRANSFORM_ENCR, 22, "AES-XTS"},
    {IKE_TRANSFORM_ENCR, 29, "AES-CCM64-IIV"},
    {IKE_TRANSFORM_ENCR, 30, "AES-GCM128-IIV"},
    {IKE_TRANSFORM_ENCR, 31, "Chacha20-Poly1305-IIV"},
    {IKE_TRANSFORM_ENCR, 65280, "MAGMA-CTR"},
    {IKE_TRANSFORM_ENCR, 65282, "KUZNECHIK-CTR"},
    {IKE_TRANSFORM_PRF, 3, "Tiger-HMAC"},
    {IKE_TRANSFORM_PRF, 4, "AES128-XCBC"},
    {IKE_TRANSFORM_PRF, 8, "AES128-CMAC"},
    {IKE_TRANSFORM_INTEG, 3, "DES-MAC"},
    {IKE_TRANSFORM_INTEG, 4, "MD5-KPDK"},
    {IKE_TRANSFORM_INTEG, 5, "AES-XCBC96"},
    {IKE_TRANSFORM_INTEG, 8, "AES-CMAC96"},
    {IKE_TRANSFORM_INTEG, 9, "AES128-GMAC"},
    {IKE_TRANSFORM_INTEG, 10, "AES192-GMAC"},
    {IKE_TRANSFORM_INTEG, 11, "AES256-GMAC"},
    {IKE_TRANSFORM_KE, 22, "DH-MODP-1024-Subgrp-160"},
    {IKE_TRANSFORM_KE, 23, "DH-MODP-2048-Subgrp-224"},
    {IKE_TRANSFORM_KE, 24, "DH-MODP-2048-Subgrp-256"},
    {IKE_TRANSFORM_KE, 27, "ECDH-brainpoolP224r1"},
    {IKE_TRANSFORM_KE, 28, "ECDH-brainpoolP256r1"},
    {IKE_TRANSFORM_KE, 29, "ECDH-brainpoolP384r1"},
    {IKE_TRANSFORM_KE, 30, "ECDH-brainpoolP512r1"},
    {IKE_TRANSFORM_KE, 65294, "VKO-GOST3410.94"},
};

// Ciphers with several key lengths are matched without their key-length byte.
IkeAlgId iana_key(uint32_t type, IkeAlgId id) {
  if (type != IKE_TRANSFORM_ENCR) return id;
  const IkeAlgRow* row = find(IKE_FAMILY_CIPHER, id);
  return row != nullptr && !row->fixed ? (id & ~0xFFu) : id;
}

}  // namespace

IkeAlgId ike_iana_to_alg(uint32_t type, uint32_t number, bool allow_private) {
  if (number >= kIkePrivateTransformBase && !allow_private) return 0;
  for (const IanaRow& row : kIana) {
    if (row.type == type && row.number == number) return row.id;
  }
  return 0;
}

uint32_t ike_alg_to_iana(uint32_t type, IkeAlgId id, bool allow_private) {
  const IkeAlgId key = iana_key(type, id);
  for (const IanaRow& row : kIana) {
    if (row.type != type || iana_key(type, row.id) != key) continue;
    if (row.number >= kIkePrivateTransformBase && !allow_private) continue;
    return row.number;
  }
  return 0xFFFFFFFFu;
}

const char* ike_iana_unsupported_name(uint32_t type, uint32_t number) {
  for (const UnsupportedRow& row : kUnsupported) {
    if (row.type == type && row.number == number) return row.name;
  }
  return nullptr;
}
