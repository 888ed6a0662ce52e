// The IKE engine's view of the algorithm vocabulary: names and size properties of an IkeAlgId.
#pragma once

#include <cstdint>

#include <zp/alg_vocabulary.h>

// Name lookups: the default text for an id the table does not hold.
const char* ike_cipher_name(IkeAlgId id, const char* default_text);  // key-length byte ignored
const char* ike_hash_name(IkeAlgId id, const char* default_text);
const char* ike_integrity_name(IkeAlgId id, const char* default_text);  // 1: "NONE"
const char* ike_ke_name(IkeAlgId id, const char* default_text);         // 1: "NONE"
const char* ike_prf_name(IkeAlgId id, const char* default_text);
const char* ike_compression_name(IkeAlgId id, const char* default_text);

// Properties; 0 or false for an id outside the family.
uint32_t ike_alg_keylen_attr(IkeAlgId id);
bool ike_cipher_has_fixed_keylen(IkeAlgId id);
bool ike_cipher_keylen_valid(IkeAlgId id);
uint32_t ike_cipher_block_size(IkeAlgId id);
uint32_t ike_cipher_iv_size(IkeAlgId id);
bool ike_cipher_is_aead(IkeAlgId id);
uint32_t ike_alg_output_size(IkeAlgId id);
uint32_t ike_alg_key_size(IkeAlgId id);
bool ike_prf_is_not_hmac(IkeAlgId id);
