// Mechanisms the token manager maps to algorithm codes, with the flags assumed when the token is not asked.
#pragma once

#include <cstdint>

namespace PKCS11 {

struct MechanismAlg {
  uint32_t mechanism;
  uint32_t alg;
  uint32_t flags;
};

inline constexpr MechanismAlg kMechanismAlgs[] = {
    {0x0, 0x1, 0x10000},           // CKM_RSA_PKCS_KEY_PAIR_GEN
    {0x1, 0x1, 0x2800},            // CKM_RSA_PKCS
    {0x2, 0x1, 0x2800},            // CKM_RSA_9796
    {0x3, 0x1, 0x2800},            // CKM_RSA_X_509
    {0x4, 0x70001, 0},             // CKM_MD2_RSA_PKCS
    {0x5, 0x80001, 0},             // CKM_MD5_RSA_PKCS
    {0x6, 0x20001, 0},             // CKM_SHA1_RSA_PKCS
    {0x9, 0x1, 0x2800},            // CKM_RSA_PKCS_OAEP
    {0xA, 0x1, 0x10000},           // CKM_RSA_X9_31_KEY_PAIR_GEN
    {0xB, 0x1, 0x2800},            // CKM_RSA_X9_31
    {0xD, 0x2, 0},                 // CKM_RSA_PKCS_PSS
    {0xE, 0x20002, 0},             // CKM_SHA1_RSA_PKCS_PSS
    {0x10, 0x3, 0x10000},          // CKM_DSA_KEY_PAIR_GEN
    {0x11, 0x3, 0x2800},           // CKM_DSA
    {0x12, 0x20003, 0},            // CKM_DSA_SHA1
    {0x40, 0x40001, 0},            // CKM_SHA256_RSA_PKCS
    {0x41, 0x50001, 0},            // CKM_SHA384_RSA_PKCS
    {0x42, 0x60001, 0},            // CKM_SHA512_RSA_PKCS
    {0x43, 0x40002, 0},            // CKM_SHA256_RSA_PKCS_PSS
    {0x44, 0x50002, 0},            // CKM_SHA384_RSA_PKCS_PSS
    {0x45, 0x60002, 0},            // CKM_SHA512_RSA_PKCS_PSS
    {0x46, 0x30001, 0},            // CKM_SHA224_RSA_PKCS
    {0x47, 0x30002, 0},            // CKM_SHA224_RSA_PKCS_PSS
    {0x200, 0x70000, 0},           // CKM_MD2
    {0x210, 0x80000, 0},           // CKM_MD5
    {0x220, 0x20000, 0},           // CKM_SHA_1
    {0x250, 0x40000, 0},           // CKM_SHA256
    {0x255, 0x30000, 0},           // CKM_SHA224
    {0x260, 0x50000, 0},           // CKM_SHA384
    {0x270, 0x60000, 0},           // CKM_SHA512
    {0x1040, 0x11, 0x10000},       // CKM_EC_KEY_PAIR_GEN
    {0x1041, 0x11, 0x2800},        // CKM_ECDSA
    {0x1043, 0x30011, 0},          // CKM_ECDSA_SHA224
    {0x1044, 0x40011, 0},          // CKM_ECDSA_SHA256
    {0x1045, 0x50011, 0},          // CKM_ECDSA_SHA384
    {0x1046, 0x60011, 0},          // CKM_ECDSA_SHA512
    {0x1057, 0xC0012, 0},          // CKM_EDDSA
    {0x1200, 0x10E, 0x10000},      // CKM_GOSTR3410_KEY_PAIR_GEN
    {0x1201, 0x10E, 0x2800},       // CKM_GOSTR3410
    {0x1202, 0x9010E, 0},          // CKM_GOSTR3410_WITH_GOSTR3411
    {0x1210, 0x90000, 0},          // CKM_GOSTR3411
    {0x1211, 0x90000, 0},          // CKM_GOSTR3411_HMAC
    {0xD4321000, 0x10E, 0x10000},  // CKM_GOSTR3410_KEY_PAIR_GEN_DEPRECATED
    {0xD4321001, 0x10E, 0x2800},   // CKM_GOSTR3410_DEPRECATED
    {0xD4321005, 0x110, 0x10000},  // CKM_GOSTR3410_512_KEY_PAIR_GEN
    {0xD4321006, 0x110, 0x2800},   // CKM_GOSTR3410_512
    {0xD4321008, 0xA010F, 0},      // CKM_GOSTR3410_WITH_GOSTR3411_12_256
    {0xD4321009, 0x110, 0x2800},   // CKM_GOSTR3410_WITH_GOSTR3411_12_512
    {0xD4321010, 0x90000, 0},      // CKM_GOSTR3411_DEPRECATED
    {0xD4321011, 0x90000, 0},      // CKM_GOSTR3411_HMAC_DEPRECATED
    {0xD4321012, 0xA0000, 0},      // CKM_GOSTR3411_12_256
    {0xD4321013, 0xB0000, 0},      // CKM_GOSTR3411_12_512
    {0xD4321014, 0xA0000, 0},      // CKM_GOSTR3411_12_256_HMAC
    {0xD4321015, 0xB0000, 0},      // CKM_GOSTR3411_12_512_HMAC
};

}  // namespace PKCS11
