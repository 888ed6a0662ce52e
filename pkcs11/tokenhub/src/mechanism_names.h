// The CKM_ names of mechanism numbers, in runs of consecutive numbers.
#pragma once

#include <cstdint>

namespace PKCS11 {

// Maps a numeric PKCS #11 mechanism type to its CKM_ name through constant tables alone. Each
// numbered array holds the names of one unbroken stretch of numbers, and a run ties that array to
// the number of its first name. For a number n with first <= n < first + count, the name is
// names[n - first], so position in the array is what gives a name its number. Numbers between runs
// have no entry, which keeps the sparse number space small in memory. The data is constant, so
// reading it needs no set-up, call order or locking.
struct MechanismNameRun {
  // Number of names[0]. It has to be unsigned and 32 bits wide, because the last runs start at
  // 0xD4321000 and above, which an int32_t cannot hold and brace initialisation would reject as
  // narrowing.
  uint32_t first;
  // Length of the array behind names. The array decays to a plain pointer when stored, so its size
  // is lost and this value is the one bound on the index. With unsigned arithmetic, n - first <
  // count tests both ends at once: for n = 0x5 and first = 0x10 the difference wraps to
  // 0xFFFFFFF5, which is not below 7.
  uint32_t count;
  // Points at an array with static storage, so neither the array nor its strings are ever freed.
  // There is no terminating null entry; the end is known from count.
  const char* const* names;
};

// Numbers 0x0 to 0xE. The order must not change: 0x9 gives index 9, CKM_RSA_PKCS_OAEP. A name put
// in the middle would shift the names after it onto wrong numbers, with no compile error. Being
// inline constexpr, the arrays can sit in a header included by several source files without
// duplicate definitions.
inline constexpr const char* kNames0[] = {"CKM_RSA_PKCS_KEY_PAIR_GEN",
                                          "CKM_RSA_PKCS",
                                          "CKM_RSA_9796",
                                          "CKM_RSA_X_509",
                                          "CKM_MD2_RSA_PKCS",
                                          "CKM_MD5_RSA_PKCS",
                                          "CKM_SHA1_RSA_PKCS",
                                          "CKM_RIPEMD128_RSA_PKCS",
                                          "CKM_RIPEMD160_RSA_PKCS",
                                          "CKM_RSA_PKCS_OAEP",
                                          "CKM_RSA_X9_31_KEY_PAIR_GEN",
                                          "CKM_RSA_X9_31",
                                          "CKM_SHA1_RSA_X9_31",
                                          "CKM_RSA_PKCS_PSS",
                                          "CKM_SHA1_RSA_PKCS_PSS"};
// Numbers 0x10 to 0x16. Nothing is listed for 0x17, so the SHA3 variants that follow need a run of
// their own starting at 0x18.
inline constexpr const char* kNames1[] = {"CKM_DSA_KEY_PAIR_GEN", "CKM_DSA",        "CKM_DSA_SHA1",  "CKM_DSA_SHA224",
                                          "CKM_DSA_SHA256",       "CKM_DSA_SHA384", "CKM_DSA_SHA512"};
inline constexpr const char* kNames2[] = {"CKM_DSA_SHA3_224", "CKM_DSA_SHA3_256", "CKM_DSA_SHA3_384",
                                          "CKM_DSA_SHA3_512"};
inline constexpr const char* kNames3[] = {"CKM_DH_PKCS_KEY_PAIR_GEN", "CKM_DH_PKCS_DERIVE"};
inline constexpr const char* kNames4[] = {"CKM_X9_42_DH_KEY_PAIR_GEN", "CKM_X9_42_DH_DERIVE",
                                          "CKM_X9_42_DH_HYBRID_DERIVE", "CKM_X9_42_MQV_DERIVE"};
// Numbers 0x40 to 0x53. SHA224 comes after the SHA512 PSS name because the order is numeric, not
// by digest size: 0x46 - 0x40 = 6 gives CKM_SHA224_RSA_PKCS. From index 8 on, the names go in
// groups of four: digest, HMAC, general HMAC, key derivation.
inline constexpr const char* kNames5[] = {"CKM_SHA256_RSA_PKCS",
                                          "CKM_SHA384_RSA_PKCS",
                                          "CKM_SHA512_RSA_PKCS",
                                          "CKM_SHA256_RSA_PKCS_PSS",
                                          "CKM_SHA384_RSA_PKCS_PSS",
                                          "CKM_SHA512_RSA_PKCS_PSS",
                                          "CKM_SHA224_RSA_PKCS",
                                          "CKM_SHA224_RSA_PKCS_PSS",
                                          "CKM_SHA512_224",
                                          "CKM_SHA512_224_HMAC",
                                          "CKM_SHA512_224_HMAC_GENERAL",
                                          "CKM_SHA512_224_KEY_DERIVATION",
                                          "CKM_SHA512_256",
                                          "CKM_SHA512_256_HMAC",
                                          "CKM_SHA512_256_HMAC_GENERAL",
                                          "CKM_SHA512_256_KEY_DERIVATION",
                                          "CKM_SHA512_T",
                                          "CKM_SHA512_T_HMAC",
                                          "CKM_SHA512_T_HMAC_GENERAL",
                                          "CKM_SHA512_T_KEY_DERIVATION"};
// Numbers 0x60 to 0x67, in the same pattern as the first eight names at 0x40: 256, 384 and 512,
// their PSS forms, then the two 224 forms last.
inline constexpr const char* kNames6[] = {
    "CKM_SHA3_256_RSA_PKCS",     "CKM_SHA3_384_RSA_PKCS",     "CKM_SHA3_512_RSA_PKCS", "CKM_SHA3_256_RSA_PKCS_PSS",
    "CKM_SHA3_384_RSA_PKCS_PSS", "CKM_SHA3_512_RSA_PKCS_PSS", "CKM_SHA3_224_RSA_PKCS", "CKM_SHA3_224_RSA_PKCS_PSS"};
// Numbers 0x100 to 0x105. The order key generation, ECB, CBC, MAC, general MAC, padded CBC recurs
// for DES, CDMF, CAST, CAST3, CAST128, RC5 and IDEA, so offset 5 is the padded CBC name in each of
// those runs.
inline constexpr const char* kNames7[] = {"CKM_RC2_KEY_GEN", "CKM_RC2_ECB",         "CKM_RC2_CBC",
                                          "CKM_RC2_MAC",     "CKM_RC2_MAC_GENERAL", "CKM_RC2_CBC_PAD"};
inline constexpr const char* kNames8[] = {"CKM_RC4_KEY_GEN", "CKM_RC4"};
inline constexpr const char* kNames9[] = {"CKM_DES_KEY_GEN", "CKM_DES_ECB",         "CKM_DES_CBC",
                                          "CKM_DES_MAC",     "CKM_DES_MAC_GENERAL", "CKM_DES_CBC_PAD"};
// Numbers 0x130 to 0x138. DES2 contributes only its key generation, which pushes the DES3 names
// one place along: CKM_DES3_ECB is at offset 2, not 1. The general CMAC (0x137) comes before the
// plain CMAC (0x138), the reverse of the AES order.
inline constexpr const char* kNames10[] = {"CKM_DES2_KEY_GEN", "CKM_DES3_KEY_GEN",      "CKM_DES3_ECB",
                                           "CKM_DES3_CBC",     "CKM_DES3_MAC",          "CKM_DES3_MAC_GENERAL",
                                           "CKM_DES3_CBC_PAD", "CKM_DES3_CMAC_GENERAL", "CKM_DES3_CMAC"};
inline constexpr const char* kNames11[] = {"CKM_CDMF_KEY_GEN", "CKM_CDMF_ECB",         "CKM_CDMF_CBC",
                                           "CKM_CDMF_MAC",     "CKM_CDMF_MAC_GENERAL", "CKM_CDMF_CBC_PAD"};
// Numbers 0x150 to 0x153. These DES modes are numbered apart from the DES names at 0x120, so one
// cipher is spread over two runs.
inline constexpr const char* kNames12[] = {"CKM_DES_OFB64", "CKM_DES_OFB8", "CKM_DES_CFB64", "CKM_DES_CFB8"};
// Numbers 0x200 to 0x202. The digest runs from here to CKM_SHA512 share one layout: offset 0 is
// the digest, 1 its HMAC and 2 the HMAC with a general length.
inline constexpr const char* kNames13[] = {"CKM_MD2", "CKM_MD2_HMAC", "CKM_MD2_HMAC_GENERAL"};
inline constexpr const char* kNames14[] = {"CKM_MD5", "CKM_MD5_HMAC", "CKM_MD5_HMAC_GENERAL"};
inline constexpr const char* kNames15[] = {"CKM_SHA_1", "CKM_SHA_1_HMAC", "CKM_SHA_1_HMAC_GENERAL"};
inline constexpr const char* kNames16[] = {"CKM_RIPEMD128", "CKM_RIPEMD128_HMAC", "CKM_RIPEMD128_HMAC_GENERAL"};
inline constexpr const char* kNames17[] = {"CKM_RIPEMD160", "CKM_RIPEMD160_HMAC", "CKM_RIPEMD160_HMAC_GENERAL"};
inline constexpr const char* kNames18[] = {"CKM_SHA256", "CKM_SHA256_HMAC", "CKM_SHA256_HMAC_GENERAL"};
// Numbers 0x255 to 0x257. SHA224 shares the 0x250 block with SHA256, whose run stops at 0x252; as
// 0x253 and 0x254 have no names, the two cannot be joined into one run.
inline constexpr const char* kNames19[] = {"CKM_SHA224", "CKM_SHA224_HMAC", "CKM_SHA224_HMAC_GENERAL"};
inline constexpr const char* kNames20[] = {"CKM_SHA384", "CKM_SHA384_HMAC", "CKM_SHA384_HMAC_GENERAL"};
inline constexpr const char* kNames21[] = {"CKM_SHA512", "CKM_SHA512_HMAC", "CKM_SHA512_HMAC_GENERAL"};
// One name, for 0x280. Its partner CKM_SECURID is 0x282, and the unnamed 0x281 between them is why
// two arrays of one name each are needed.
inline constexpr const char* kNames22[] = {"CKM_SECURID_KEY_GEN"};
inline constexpr const char* kNames23[] = {"CKM_SECURID"};
inline constexpr const char* kNames24[] = {"CKM_HOTP_KEY_GEN", "CKM_HOTP"};
// Here the plain mechanism comes first, at 0x2A0, and key generation second, at 0x2A1, unlike the
// HOTP pair just above. Sorting it to match its neighbours would swap the two names.
inline constexpr const char* kNames25[] = {"CKM_ACTI", "CKM_ACTI_KEY_GEN"};
// Numbers 0x2B0 to 0x2B3. The SHA3 runs extend the digest layout with key generation at offset 3,
// so their count is 4, not 3.
inline constexpr const char* kNames26[] = {"CKM_SHA3_256", "CKM_SHA3_256_HMAC", "CKM_SHA3_256_HMAC_GENERAL",
                                           "CKM_SHA3_256_KEY_GEN"};
// Numbers 0x2B5 to 0x2B8. With 0x2B4 unnamed, this is separate from the SHA3_256 run although both
// lie in the 0x2B0 block.
inline constexpr const char* kNames27[] = {"CKM_SHA3_224", "CKM_SHA3_224_HMAC", "CKM_SHA3_224_HMAC_GENERAL",
                                           "CKM_SHA3_224_KEY_GEN"};
inline constexpr const char* kNames28[] = {"CKM_SHA3_384", "CKM_SHA3_384_HMAC", "CKM_SHA3_384_HMAC_GENERAL",
                                           "CKM_SHA3_384_KEY_GEN"};
inline constexpr const char* kNames29[] = {"CKM_SHA3_512", "CKM_SHA3_512_HMAC", "CKM_SHA3_512_HMAC_GENERAL",
                                           "CKM_SHA3_512_KEY_GEN"};
inline constexpr const char* kNames30[] = {"CKM_CAST_KEY_GEN", "CKM_CAST_ECB",         "CKM_CAST_CBC",
                                           "CKM_CAST_MAC",     "CKM_CAST_MAC_GENERAL", "CKM_CAST_CBC_PAD"};
inline constexpr const char* kNames31[] = {"CKM_CAST3_KEY_GEN", "CKM_CAST3_ECB",         "CKM_CAST3_CBC",
                                           "CKM_CAST3_MAC",     "CKM_CAST3_MAC_GENERAL", "CKM_CAST3_CBC_PAD"};
inline constexpr const char* kNames32[] = {"CKM_CAST128_KEY_GEN", "CKM_CAST128_ECB",         "CKM_CAST128_CBC",
                                           "CKM_CAST128_MAC",     "CKM_CAST128_MAC_GENERAL", "CKM_CAST128_CBC_PAD"};
inline constexpr const char* kNames33[] = {"CKM_RC5_KEY_GEN", "CKM_RC5_ECB",         "CKM_RC5_CBC",
                                           "CKM_RC5_MAC",     "CKM_RC5_MAC_GENERAL", "CKM_RC5_CBC_PAD"};
inline constexpr const char* kNames34[] = {"CKM_IDEA_KEY_GEN", "CKM_IDEA_ECB",         "CKM_IDEA_CBC",
                                           "CKM_IDEA_MAC",     "CKM_IDEA_MAC_GENERAL", "CKM_IDEA_CBC_PAD"};
inline constexpr const char* kNames35[] = {"CKM_GENERIC_SECRET_KEY_GEN"};
inline constexpr const char* kNames36[] = {"CKM_CONCATENATE_BASE_AND_KEY"};
// Numbers 0x362 to 0x365. CKM_CONCATENATE_BASE_AND_KEY is 0x360 and 0x361 has no name, so it
// stands in the array above.
inline constexpr const char* kNames37[] = {"CKM_CONCATENATE_BASE_AND_DATA", "CKM_CONCATENATE_DATA_AND_BASE",
                                           "CKM_XOR_BASE_AND_DATA", "CKM_EXTRACT_KEY_FROM_KEY"};
inline constexpr const char* kNames38[] = {
    "CKM_SSL3_PRE_MASTER_KEY_GEN",   "CKM_SSL3_MASTER_KEY_DERIVE",   "CKM_SSL3_KEY_AND_MAC_DERIVE",
    "CKM_SSL3_MASTER_KEY_DERIVE_DH", "CKM_TLS_PRE_MASTER_KEY_GEN",   "CKM_TLS_MASTER_KEY_DERIVE",
    "CKM_TLS_KEY_AND_MAC_DERIVE",    "CKM_TLS_MASTER_KEY_DERIVE_DH", "CKM_TLS_PRF"};
inline constexpr const char* kNames39[] = {"CKM_SSL3_MD5_MAC", "CKM_SSL3_SHA1_MAC"};
// Numbers 0x390 to 0x39C. MD5 precedes MD2, SHA224 follows SHA512, and SHA3_256 precedes SHA3_224;
// each of these follows the numbering. For example, 0x396 gives index 6,
// CKM_SHA224_KEY_DERIVATION.
inline constexpr const char* kNames40[] = {
    "CKM_MD5_KEY_DERIVATION",      "CKM_MD2_KEY_DERIVATION",      "CKM_SHA1_KEY_DERIVATION",
    "CKM_SHA256_KEY_DERIVATION",   "CKM_SHA384_KEY_DERIVATION",   "CKM_SHA512_KEY_DERIVATION",
    "CKM_SHA224_KEY_DERIVATION",   "CKM_SHA3_256_KEY_DERIVATION", "CKM_SHA3_224_KEY_DERIVATION",
    "CKM_SHA3_384_KEY_DERIVATION", "CKM_SHA3_512_KEY_DERIVATION", "CKM_SHAKE_128_KEY_DERIVATION",
    "CKM_SHAKE_256_KEY_DERIVATION"};
// Numbers 0x3A0 to 0x3AE. The three SP800_108 names are not password-based, but they take the
// numbers straight after the PBE names, 0x3AC to 0x3AE, and so belong to the same run.
inline constexpr const char* kNames41[] = {
    "CKM_PBE_MD2_DES_CBC",       "CKM_PBE_MD5_DES_CBC",        "CKM_PBE_MD5_CAST_CBC",
    "CKM_PBE_MD5_CAST3_CBC",     "CKM_PBE_MD5_CAST128_CBC",    "CKM_PBE_SHA1_CAST128_CBC",
    "CKM_PBE_SHA1_RC4_128",      "CKM_PBE_SHA1_RC4_40",        "CKM_PBE_SHA1_DES3_EDE_CBC",
    "CKM_PBE_SHA1_DES2_EDE_CBC", "CKM_PBE_SHA1_RC2_128_CBC",   "CKM_PBE_SHA1_RC2_40_CBC",
    "CKM_SP800_108_COUNTER_KDF", "CKM_SP800_108_FEEDBACK_KDF", "CKM_SP800_108_DOUBLE_PIPELINE_KDF"};
inline constexpr const char* kNames42[] = {"CKM_PKCS5_PBKD2"};
inline constexpr const char* kNames43[] = {"CKM_PBA_SHA1_WITH_SHA1_HMAC"};
inline constexpr const char* kNames44[] = {"CKM_WTLS_PRE_MASTER_KEY_GEN",        "CKM_WTLS_MASTER_KEY_DERIVE",
                                           "CKM_WTLS_MASTER_KEY_DERIVE_DH_ECC",  "CKM_WTLS_PRF",
                                           "CKM_WTLS_SERVER_KEY_AND_MAC_DERIVE", "CKM_WTLS_CLIENT_KEY_AND_MAC_DERIVE"};
// Numbers 0x3D8 and 0x3D9. They follow the WTLS run, which ends at 0x3D5, after a gap of two
// unnamed numbers.
inline constexpr const char* kNames45[] = {"CKM_TLS12_MAC", "CKM_TLS12_KDF"};
inline constexpr const char* kNames46[] = {"CKM_TLS12_MASTER_KEY_DERIVE",
                                           "CKM_TLS12_KEY_AND_MAC_DERIVE",
                                           "CKM_TLS12_MASTER_KEY_DERIVE_DH",
                                           "CKM_TLS12_KEY_SAFE_DERIVE",
                                           "CKM_TLS_MAC",
                                           "CKM_TLS_KDF"};
inline constexpr const char* kNames47[] = {"CKM_KEY_WRAP_LYNKS", "CKM_KEY_WRAP_SET_OAEP"};
inline constexpr const char* kNames48[] = {"CKM_CMS_SIG"};
inline constexpr const char* kNames49[] = {"CKM_KIP_DERIVE", "CKM_KIP_WRAP", "CKM_KIP_MAC"};
// Numbers 0x550 to 0x558. The first eight offsets match the ARIA and SEED runs below; the ninth,
// CKM_CAMELLIA_CTR, has no counterpart there, hence a count of 9 against 8.
inline constexpr const char* kNames50[] = {"CKM_CAMELLIA_KEY_GEN",
                                           "CKM_CAMELLIA_ECB",
                                           "CKM_CAMELLIA_CBC",
                                           "CKM_CAMELLIA_MAC",
                                           "CKM_CAMELLIA_MAC_GENERAL",
                                           "CKM_CAMELLIA_CBC_PAD",
                                           "CKM_CAMELLIA_ECB_ENCRYPT_DATA",
                                           "CKM_CAMELLIA_CBC_ENCRYPT_DATA",
                                           "CKM_CAMELLIA_CTR"};
inline constexpr const char* kNames51[] = {"CKM_ARIA_KEY_GEN",
                                           "CKM_ARIA_ECB",
                                           "CKM_ARIA_CBC",
                                           "CKM_ARIA_MAC",
                                           "CKM_ARIA_MAC_GENERAL",
                                           "CKM_ARIA_CBC_PAD",
                                           "CKM_ARIA_ECB_ENCRYPT_DATA",
                                           "CKM_ARIA_CBC_ENCRYPT_DATA"};
inline constexpr const char* kNames52[] = {"CKM_SEED_KEY_GEN",
                                           "CKM_SEED_ECB",
                                           "CKM_SEED_CBC",
                                           "CKM_SEED_MAC",
                                           "CKM_SEED_MAC_GENERAL",
                                           "CKM_SEED_CBC_PAD",
                                           "CKM_SEED_ECB_ENCRYPT_DATA",
                                           "CKM_SEED_CBC_ENCRYPT_DATA"};
inline constexpr const char* kNames53[] = {"CKM_SKIPJACK_KEY_GEN",      "CKM_SKIPJACK_ECB64", "CKM_SKIPJACK_CBC64",
                                           "CKM_SKIPJACK_OFB64",        "CKM_SKIPJACK_CFB64", "CKM_SKIPJACK_CFB32",
                                           "CKM_SKIPJACK_CFB16",        "CKM_SKIPJACK_CFB8",  "CKM_SKIPJACK_WRAP",
                                           "CKM_SKIPJACK_PRIVATE_WRAP", "CKM_SKIPJACK_RELAYX"};
inline constexpr const char* kNames54[] = {"CKM_KEA_KEY_PAIR_GEN", "CKM_KEA_KEY_DERIVE", "CKM_KEA_DERIVE"};
inline constexpr const char* kNames55[] = {"CKM_FORTEZZA_TIMESTAMP"};
inline constexpr const char* kNames56[] = {"CKM_BATON_KEY_GEN", "CKM_BATON_ECB128",  "CKM_BATON_ECB96",
                                           "CKM_BATON_CBC128",  "CKM_BATON_COUNTER", "CKM_BATON_SHUFFLE",
                                           "CKM_BATON_WRAP"};
// Numbers 0x1040 to 0x104A. The hashes run SHA1, SHA2, then SHA3: 0x1044 - 0x1040 = 4 gives
// CKM_ECDSA_SHA256, the same name that kMechanismAlgs notes beside 0x1044.
inline constexpr const char* kNames57[] = {"CKM_EC_KEY_PAIR_GEN", "CKM_ECDSA",          "CKM_ECDSA_SHA1",
                                           "CKM_ECDSA_SHA224",    "CKM_ECDSA_SHA256",   "CKM_ECDSA_SHA384",
                                           "CKM_ECDSA_SHA512",    "CKM_ECDSA_SHA3_224", "CKM_ECDSA_SHA3_256",
                                           "CKM_ECDSA_SHA3_384",  "CKM_ECDSA_SHA3_512"};
// Numbers 0x1050 to 0x1057. An RSA mechanism sits among the elliptic curve ones at 0x1054, and
// must stay there to keep the last three names in place; CKM_EDDSA is index 7, that is 0x1057.
inline constexpr const char* kNames58[] = {"CKM_ECDH1_DERIVE",
                                           "CKM_ECDH1_COFACTOR_DERIVE",
                                           "CKM_ECMQV_DERIVE",
                                           "CKM_ECDH_AES_KEY_WRAP",
                                           "CKM_RSA_AES_KEY_WRAP",
                                           "CKM_EC_EDWARDS_KEY_PAIR_GEN",
                                           "CKM_EC_MONTGOMERY_KEY_PAIR_GEN",
                                           "CKM_EDDSA"};
inline constexpr const char* kNames59[] = {"CKM_JUNIPER_KEY_GEN", "CKM_JUNIPER_ECB128",  "CKM_JUNIPER_CBC128",
                                           "CKM_JUNIPER_COUNTER", "CKM_JUNIPER_SHUFFLE", "CKM_JUNIPER_WRAP"};
inline constexpr const char* kNames60[] = {"CKM_FASTHASH", "CKM_AES_XTS", "CKM_AES_XTS_KEY_GEN"};
// Numbers 0x1080 to 0x108E. The XTS names lie in the previous run at 0x1071 and 0x1072, and the
// OFB, CFB and key wrap names in a later one from 0x2104, so AES is not covered by this array
// alone.
inline constexpr const char* kNames61[] = {
    "CKM_AES_KEY_GEN", "CKM_AES_ECB",          "CKM_AES_CBC",      "CKM_AES_MAC",         "CKM_AES_MAC_GENERAL",
    "CKM_AES_CBC_PAD", "CKM_AES_CTR",          "CKM_AES_GCM",      "CKM_AES_CCM",         "CKM_AES_CTS",
    "CKM_AES_CMAC",    "CKM_AES_CMAC_GENERAL", "CKM_AES_XCBC_MAC", "CKM_AES_XCBC_MAC_96", "CKM_AES_GMAC"};
// Numbers 0x1090 to 0x1095. Two ciphers are interleaved: the padded CBC names come after both key
// generation and CBC pairs, so 0x1094 is Blowfish and 0x1095 is Twofish.
inline constexpr const char* kNames62[] = {"CKM_BLOWFISH_KEY_GEN", "CKM_BLOWFISH_CBC",     "CKM_TWOFISH_KEY_GEN",
                                           "CKM_TWOFISH_CBC",      "CKM_BLOWFISH_CBC_PAD", "CKM_TWOFISH_CBC_PAD"};
inline constexpr const char* kNames63[] = {"CKM_DES_ECB_ENCRYPT_DATA",  "CKM_DES_CBC_ENCRYPT_DATA",
                                           "CKM_DES3_ECB_ENCRYPT_DATA", "CKM_DES3_CBC_ENCRYPT_DATA",
                                           "CKM_AES_ECB_ENCRYPT_DATA",  "CKM_AES_CBC_ENCRYPT_DATA"};
inline constexpr const char* kNames64[] = {"CKM_GOSTR3410_KEY_PAIR_GEN", "CKM_GOSTR3410",
                                           "CKM_GOSTR3410_WITH_GOSTR3411", "CKM_GOSTR3410_KEY_WRAP",
                                           "CKM_GOSTR3410_DERIVE"};
inline constexpr const char* kNames65[] = {"CKM_GOSTR3411", "CKM_GOSTR3411_HMAC"};
// Numbers 0x1220 to 0x1228. The first five are GOST 28147; ChaCha20 and Poly1305 continue without
// a gap from 0x1225, so one run holds unrelated ciphers.
inline constexpr const char* kNames66[] = {"CKM_GOST28147_KEY_GEN", "CKM_GOST28147_ECB",      "CKM_GOST28147",
                                           "CKM_GOST28147_MAC",     "CKM_GOST28147_KEY_WRAP", "CKM_CHACHA20_KEY_GEN",
                                           "CKM_CHACHA20",          "CKM_POLY1305_KEY_GEN",   "CKM_POLY1305"};
inline constexpr const char* kNames67[] = {"CKM_EC_KEY_PAIR_GEN_W_EXTRA_BITS"};
inline constexpr const char* kNames68[] = {"CKM_DSA_PARAMETER_GEN",
                                           "CKM_DH_PKCS_PARAMETER_GEN",
                                           "CKM_X9_42_DH_PARAMETER_GEN",
                                           "CKM_DSA_PROBABILISTIC_PARAMETER_GEN",
                                           "CKM_DSA_SHAWE_TAYLOR_PARAMETER_GEN",
                                           "CKM_DSA_FIPS_G_GEN"};
inline constexpr const char* kNames69[] = {"CKM_AES_OFB",          "CKM_AES_CFB64",       "CKM_AES_CFB8",
                                           "CKM_AES_CFB128",       "CKM_AES_CFB1",        "CKM_AES_KEY_WRAP",
                                           "CKM_AES_KEY_WRAP_PAD", "CKM_AES_KEY_WRAP_KWP"};
// Numbers 0x4001 to 0x402D, the longest run. The first index belongs to 0x4001, not 0x4000.
// BLAKE2B takes five names per digest size, starting at 0x400C, 0x4011, 0x4016 and 0x401B.
// CKM_NULL at 0x400B is an ordinary string naming a mechanism, not a null pointer or an end mark.
inline constexpr const char* kNames70[] = {"CKM_RSA_PKCS_TPM_1_1",
                                           "CKM_RSA_PKCS_OAEP_TPM_1_1",
                                           "CKM_SHA_1_KEY_GEN",
                                           "CKM_SHA224_KEY_GEN",
                                           "CKM_SHA256_KEY_GEN",
                                           "CKM_SHA384_KEY_GEN",
                                           "CKM_SHA512_KEY_GEN",
                                           "CKM_SHA512_224_KEY_GEN",
                                           "CKM_SHA512_256_KEY_GEN",
                                           "CKM_SHA512_T_KEY_GEN",
                                           "CKM_NULL",
                                           "CKM_BLAKE2B_160",
                                           "CKM_BLAKE2B_160_HMAC",
                                           "CKM_BLAKE2B_160_HMAC_GENERAL",
                                           "CKM_BLAKE2B_160_KEY_DERIVE",
                                           "CKM_BLAKE2B_160_KEY_GEN",
                                           "CKM_BLAKE2B_256",
                                           "CKM_BLAKE2B_256_HMAC",
                                           "CKM_BLAKE2B_256_HMAC_GENERAL",
                                           "CKM_BLAKE2B_256_KEY_DERIVE",
                                           "CKM_BLAKE2B_256_KEY_GEN",
                                           "CKM_BLAKE2B_384",
                                           "CKM_BLAKE2B_384_HMAC",
                                           "CKM_BLAKE2B_384_HMAC_GENERAL",
                                           "CKM_BLAKE2B_384_KEY_DERIVE",
                                           "CKM_BLAKE2B_384_KEY_GEN",
                                           "CKM_BLAKE2B_512",
                                           "CKM_BLAKE2B_512_HMAC",
                                           "CKM_BLAKE2B_512_HMAC_GENERAL",
                                           "CKM_BLAKE2B_512_KEY_DERIVE",
                                           "CKM_BLAKE2B_512_KEY_GEN",
                                           "CKM_SALSA20",
                                           "CKM_CHACHA20_POLY1305",
                                           "CKM_SALSA20_POLY1305",
                                           "CKM_X3DH_INITIALIZE",
                                           "CKM_X3DH_RESPOND",
                                           "CKM_X2RATCHET_INITIALIZE",
                                           "CKM_X2RATCHET_RESPOND",
                                           "CKM_X2RATCHET_ENCRYPT",
                                           "CKM_X2RATCHET_DECRYPT",
                                           "CKM_XEDDSA",
                                           "CKM_HKDF_DERIVE",
                                           "CKM_HKDF_DATA",
                                           "CKM_HKDF_KEY_GEN",
                                           "CKM_SALSA20_KEY_GEN"};
// Numbers 0xD4321000 to 0xD432100A, in the PKCS #11 vendor-defined range, where the top bit is
// set. The first five repeat the order of the 0x1200 run with a _DEPRECATED suffix, which keeps
// 0xD4321000 and 0x1200 distinct in text. The names from index 5 on carry no such suffix.
inline constexpr const char* kNames71[] = {"CKM_GOSTR3410_KEY_PAIR_GEN_DEPRECATED",
                                           "CKM_GOSTR3410_DEPRECATED",
                                           "CKM_GOSTR3410_WITH_GOSTR3411_DEPRECATED",
                                           "CKM_GOSTR3410_KEY_WRAP_DEPRECATED",
                                           "CKM_GOSTR3410_DERIVE_DEPRECATED",
                                           "CKM_GOSTR3410_512_KEY_PAIR_GEN",
                                           "CKM_GOSTR3410_512",
                                           "CKM_GOSTR3410_12_DERIVE",
                                           "CKM_GOSTR3410_WITH_GOSTR3411_12_256",
                                           "CKM_GOSTR3410_WITH_GOSTR3411_12_512",
                                           "CKM_GOSTR3410_PUBLIC_KEY_DERIVE"};
// Numbers 0xD4321010 to 0xD4321015. Both 12_256 and 12_512 digests come before their HMAC forms,
// so the HMAC is two places after its digest: 0xD4321012 pairs with 0xD4321014.
inline constexpr const char* kNames72[] = {"CKM_GOSTR3411_DEPRECATED",  "CKM_GOSTR3411_HMAC_DEPRECATED",
                                           "CKM_GOSTR3411_12_256",      "CKM_GOSTR3411_12_512",
                                           "CKM_GOSTR3411_12_256_HMAC", "CKM_GOSTR3411_12_512_HMAC"};
// Numbers 0xD4321020 to 0xD4321024, in the same order as the first five names at 0x1220.
inline constexpr const char* kNames73[] = {"CKM_GOST28147_KEY_GEN_DEPRECATED", "CKM_GOST28147_ECB_DEPRECATED",
                                           "CKM_GOST28147_DEPRECATED", "CKM_GOST28147_MAC_DEPRECATED",
                                           "CKM_GOST28147_KEY_WRAP_DEPRECATED"};
inline constexpr const char* kNames74[] = {"CKM_TLS_GOST_PRF", "CKM_TLS_GOST_PRE_MASTER_KEY_GEN",
                                           "CKM_TLS_GOST_MASTER_KEY_DERIVE", "CKM_TLS_GOST_KEY_AND_MAC_DERIVE"};
inline constexpr const char* kNames75[] = {"CKM_GOST_CIPHER_PKCS8_KEY_WRAP"};

// Index over the name arrays, in ascending order of first and without overlaps, so a number falls
// in at most one run. Keep that order when adding a run, as a binary search would depend on it.
// The counts are written by hand and not checked by the compiler: one too large lets an index pass
// the end of its array, one too small hides the last names. A name appended to an array needs its
// count raised here, and the run must still end before the next one starts. For example,
// 0xD4321009 falls in the run at 0xD4321000 with index 9, CKM_GOSTR3410_WITH_GOSTR3411_12_512.
inline constexpr MechanismNameRun kMechanismNameRuns[] = {
    {0x0, 15, kNames0},        {0x10, 7, kNames1},        {0x18, 4, kNames2},        {0x20, 2, kNames3},
    {0x30, 4, kNames4},        {0x40, 20, kNames5},       {0x60, 8, kNames6},        {0x100, 6, kNames7},
    {0x110, 2, kNames8},       {0x120, 6, kNames9},       {0x130, 9, kNames10},      {0x140, 6, kNames11},
    {0x150, 4, kNames12},      {0x200, 3, kNames13},      {0x210, 3, kNames14},      {0x220, 3, kNames15},
    {0x230, 3, kNames16},      {0x240, 3, kNames17},      {0x250, 3, kNames18},      {0x255, 3, kNames19},
    {0x260, 3, kNames20},      {0x270, 3, kNames21},      {0x280, 1, kNames22},      {0x282, 1, kNames23},
    {0x290, 2, kNames24},      {0x2A0, 2, kNames25},      {0x2B0, 4, kNames26},      {0x2B5, 4, kNames27},
    {0x2C0, 4, kNames28},      {0x2D0, 4, kNames29},      {0x300, 6, kNames30},      {0x310, 6, kNames31},
    {0x320, 6, kNames32},      {0x330, 6, kNames33},      {0x340, 6, kNames34},      {0x350, 1, kNames35},
    {0x360, 1, kNames36},      {0x362, 4, kNames37},      {0x370, 9, kNames38},      {0x380, 2, kNames39},
    {0x390, 13, kNames40},     {0x3A0, 15, kNames41},     {0x3B0, 1, kNames42},      {0x3C0, 1, kNames43},
    {0x3D0, 6, kNames44},      {0x3D8, 2, kNames45},      {0x3E0, 6, kNames46},      {0x400, 2, kNames47},
    {0x500, 1, kNames48},      {0x510, 3, kNames49},      {0x550, 9, kNames50},      {0x560, 8, kNames51},
    {0x650, 8, kNames52},      {0x1000, 11, kNames53},    {0x1010, 3, kNames54},     {0x1020, 1, kNames55},
    {0x1030, 7, kNames56},     {0x1040, 11, kNames57},    {0x1050, 8, kNames58},     {0x1060, 6, kNames59},
    {0x1070, 3, kNames60},     {0x1080, 15, kNames61},    {0x1090, 6, kNames62},     {0x1100, 6, kNames63},
    {0x1200, 5, kNames64},     {0x1210, 2, kNames65},     {0x1220, 9, kNames66},     {0x140B, 1, kNames67},
    {0x2000, 6, kNames68},     {0x2104, 8, kNames69},     {0x4001, 45, kNames70},    {0xD4321000, 11, kNames71},
    {0xD4321010, 6, kNames72}, {0xD4321020, 5, kNames73}, {0xD4321030, 4, kNames74}, {0xD432105A, 1, kNames75},
};

}  // namespace PKCS11
