// Names and size properties of the algorithm ids, read from the shared vocabulary table.
#include "ike/alg_vocab.h"

#include <initializer_list>

namespace {

const char* name_of(uint8_t family, IkeAlgId id, const char* default_text) {
  const IkeAlgRow* row = ike_alg_find(family, id);
  return row != nullptr ? row->name : default_text;
}

const IkeAlgRow* cipher(IkeAlgId id) { return ike_alg_find(IKE_FAMILY_CIPHER, id); }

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
    if (const IkeAlgRow* row = ike_alg_find(family, id)) return row->output;
  }
  return 0;
}

uint32_t ike_alg_key_size(IkeAlgId id) {
  if (const IkeAlgRow* row = cipher(id)) {
    const uint32_t key = row->fixed ? row->key_lengths[0] : ike_alg_keylen(id);
    return key + row->extra;
  }
  for (uint8_t family : {IKE_FAMILY_PRF, IKE_FAMILY_INTEGRITY}) {
    if (const IkeAlgRow* row = ike_alg_find(family, id)) return row->extra;
  }
  return 0;
}

bool ike_prf_is_not_hmac(IkeAlgId id) {
  const IkeAlgRow* row = ike_alg_find(IKE_FAMILY_PRF, id);
  return row == nullptr || ike_alg_mode(row->id) != IKE_MODE_HMAC;
}
