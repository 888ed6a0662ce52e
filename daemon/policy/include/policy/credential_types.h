#pragma once
// Credential types of IKE authentication: 1 a preshared key, 128 and up a certificate of one key algorithm.
#include <policy/export.h>

#include <cstdint>

inline constexpr uint32_t LP_CREDENTIAL_PSK = 1;
inline constexpr uint32_t LP_CREDENTIAL_RSA = 128;
inline constexpr uint32_t LP_CREDENTIAL_DSA = 129;
inline constexpr uint32_t LP_CREDENTIAL_ECDSA = 130;
inline constexpr uint32_t LP_CREDENTIAL_GOST94 = 133;
inline constexpr uint32_t LP_CREDENTIAL_GOST2001 = 134;
inline constexpr uint32_t LP_CREDENTIAL_GOST2012_256 = 135;
inline constexpr uint32_t LP_CREDENTIAL_GOST2012_512 = 136;

// The certificate type of a signature algorithm's key algorithm and hash (bits 0-23 of the algorithm; the rest is
// ignored); 0 for an algorithm no type names.
POLICY_API uint32_t lp_sign_alg_to_credential_type(uint32_t alg);
// The key algorithm of a certificate type (the table read backwards: the first algorithm of the type), 0 for none.
POLICY_API uint32_t lp_credential_type_to_key_alg(uint32_t type);
// "RSA", "DSA", "ECDSA", "GOST3410.94", ...; "" for a preshared key, "Unknown" for every other type.
POLICY_API const char* lp_credential_type_name(uint32_t type);
