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
[[nodiscard]] bool ike_cipher_has_fixed_keylen(IkeAlgId id);
[[nodiscard]] bool ike_cipher_keylen_valid(IkeAlgId id);
uint32_t ike_cipher_block_size(IkeAlgId id);
uint32_t ike_cipher_iv_size(IkeAlgId id);
[[nodiscard]] bool ike_cipher_is_aead(IkeAlgId id);
uint32_t ike_alg_output_size(IkeAlgId id);
uint32_t ike_alg_key_size(IkeAlgId id);
[[nodiscard]] bool ike_prf_is_not_hmac(IkeAlgId id);

// IKEv2 transform types as the IANA correspondence uses them; IPcomp (the IPCOMP_SUPPORTED transform
// id) has no transform type and is given 0 here.
enum IkeTransformType : uint32_t {
  IKE_TRANSFORM_IPCOMP = 0,
  IKE_TRANSFORM_ENCR = 1,
  IKE_TRANSFORM_PRF = 2,
  IKE_TRANSFORM_INTEG = 3,
  IKE_TRANSFORM_KE = 4,
  IKE_TRANSFORM_ESN = 5,
};

// Numbers 65280 and up are private: used and accepted only when the exchange allows them.
inline constexpr uint32_t kIkePrivateTransformBase = 65280;

// The id of an IANA number; 0 for a number the vocabulary does not support (or a private number not
// allowed). AES ciphers come without their key length (the Key Length attribute gives it); Camellia
// ciphers with the key-length byte preset to 16. ESN 0 and 1 give 1 and 2.
IkeAlgId ike_iana_to_alg(uint32_t type, uint32_t number, bool allow_private);
// The IANA number of an id (ciphers with several key lengths by their key-length-free id); 0xFFFFFFFF
// when there is none or it is private and not allowed.
uint32_t ike_alg_to_iana(uint32_t type, IkeAlgId id, bool allow_private);
// The name of a number that the decoders know but do not support; null for any other.
const char* ike_iana_unsupported_name(uint32_t type, uint32_t number);
