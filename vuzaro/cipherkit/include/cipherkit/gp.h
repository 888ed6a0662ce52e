/* The exported interface of the crypto provider: a flat C API of GP* functions over providers, secret
 * keys, key pairs and hash objects. Every function but GPStrStatus returns a GPStatus (GP_OK = 1).
 *
 * Conventions:
 * - GPInit runs once per process; every other call but GPStrStatus answers GP_ERR_NOT_INITIALIZED
 *   before it.
 * - Checks run in a fixed order: library state, then handles (GP_ERR_INVALID_HANDLE), then pointers
 *   and lengths (GP_ERR_INVALID_ARG).
 * - Variable-length outputs take a buffer and a pointer to its length in bytes: a null buffer asks for
 *   the length (written back with GP_OK), a short buffer gives GP_ERR_MORE_DATA with the needed length
 *   written back; a null length pointer is GP_ERR_INVALID_ARG.
 * - The caller owns handles: GPDestroyKey, GPDestroyHash, GPCloseProvider. Closing a provider does not
 *   destroy its keys; one key or hash handle must not be used from two threads at once.
 * - Digests are byte strings holding the standard's number least significant byte first; public keys
 *   given to or read from the interface are little-endian per coordinate unless a function says so.
 */
#ifndef CIPHERKIT_GP_H
#define CIPHERKIT_GP_H

#include <stddef.h>
#include <stdint.h>

#include <cipherkit/export.h>
#include <cipherkit/gp_status.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GP_API CIPHERKIT_API

/* Handles: plain pointers to the library's records. A key handle points to a record {kind, provider,
 * object}; kind 1 secret key, 2 key pair held in memory, 3 key pair held in the key container. */
typedef struct GPProvider* GPProvHandle;
typedef struct GPKeyHandle GPKeyHandle;
typedef struct GPHashObject* GPHashHandle;

/* Host services that a caller may hand to GPOpenProvider. allocate/free are taken only when both are
 * set, the six lock entries only when all six are set, log whenever it is set; the rest come from the
 * library's defaults. lock_init answers 1 (done), 9 (memory too small: the library doubles it and
 * retries) or anything else (failure). unlock_shared and unlock_exclusive may be the same function. */
typedef struct GPOsServices {
  void* (*allocate)(size_t size, uint32_t tag);
  void (*free)(void* memory);
  uint32_t (*lock_init)(void* lock, uint32_t size);
  void (*lock_destroy)(void* lock);
  void (*lock_exclusive)(void* lock);
  void (*lock_shared)(void* lock);
  void (*unlock_shared)(void* lock);
  void (*unlock_exclusive)(void* lock);
  void (*log)(uint32_t level, const char* format, ...);
} GPOsServices;

/* Log levels of the log entry. */
enum { GP_LOG_DEBUG = 1, GP_LOG_INFO = 2, GP_LOG_WARN = 3, GP_LOG_ERROR = 4 };

/* Tag passed to a host allocate entry. */
#define GP_POOL_TAG 0x5047u /* "GP" */

/* Provider parameters (GPGetProvParam / GPSetProvParam). */
enum {
  PP_Random = 1,       /* the provider's two generator states, 416 bytes (get and set) */
  PP_RandomReady = 2,  /* 4 bytes: generator-seeded flag (the global one for a null provider); get only */
  PP_FastVuzaro = 3,   /* 4 bytes: get 3 / 2 / 1 for code level 3 / 1-2 / 0; set the wanted level */
  PP_LoginAttempt = 4, /* 4 bytes: key-container login failure limit; set only, process-wide */
  PP_BlockTime = 5     /* 4 bytes: key-container lock-out period in seconds; set only, process-wide */
};

#define GP_RANDOM_STATE_SIZE 208u
#define GP_PP_RANDOM_SIZE 416u   /* state A then state B */
#define GP_RANDOM_FILE_SIZE 420u /* magic then global states A and B */
#define GP_RANDOM_FILE_MAGIC 0x13579BDFu

/* Cipher classes of secret keys (GPGenKey, GPDeriveKey, ...). */
enum {
  GP_CIPHER_GOST28147 = 1,  /* GOST 28147-89 with an S-box set (KP_Sbox 1 or 2) */
  GP_CIPHER_MAGMA = 2,      /* GOST R 34.12-2015 64-bit block */
  GP_CIPHER_KUZNYECHIK = 3, /* GOST R 34.12-2015 128-bit block */
  GP_CIPHER_SECRET64 = 4    /* 64-byte secret for HMAC and key derivation only */
};

/* Key-pair algorithms (GPGenKeyPair, GPImportPublicKey): 1-3 held in memory, 4-6 in the key container. */
enum {
  GP_KEYPAIR_GOST2001 = 1,
  GP_KEYPAIR_GOST2012_256 = 2,
  GP_KEYPAIR_GOST2012_512 = 3,
  GP_KEYPAIR_STORED_GOST2001 = 4,
  GP_KEYPAIR_STORED_GOST2012_256 = 5,
  GP_KEYPAIR_STORED_GOST2012_512 = 6
};

/* GPGenKeyPair flags. */
enum {
  GP_KEYPAIR_PUBLIC_ONLY = 1,  /* no key generated (an empty pair to be filled by KP_public/KP_private) */
  GP_KEYPAIR_TRUSTED = 2,      /* stored pairs: the security officer's part; no key generated */
  GP_KEYPAIR_ALT_PARAMSET = 4, /* the alternative curve of the algorithm */
  GP_KEYPAIR_EXPORTABLE = 16   /* stored pairs: KP_exportable reads 1 */
};

/* Hash object kinds (GPCreateHash). */
enum {
  GP_HASH_IMIT = 1,        /* GOST 28147-89 IMIT, 4 bytes, key required */
  GP_HASH_OMAC_MAGMA = 2,  /* 8 bytes, key required */
  GP_HASH_OMAC_KUZ = 3,    /* 16 bytes, key required */
  GP_HASH_GOST94 = 4,      /* GOST R 34.11-94, 32 bytes; HMAC with a key */
  GP_HASH_STREEBOG256 = 5, /* 32 bytes; HMAC with a key */
  GP_HASH_STREEBOG512 = 6, /* 64 bytes; HMAC with a key */
  GP_HASH_RAW = 7          /* collects bytes that are read out again */
};

/* Secret-key modes (KP_Mode), set once per key. */
enum {
  GP_KEYMODE_CTR = 1,      /* counter mode, classes 1-3 */
  GP_KEYMODE_CBC = 2,      /* class 1 only */
  GP_KEYMODE_MGM = 3,      /* classes 2 and 3 */
  GP_KEYMODE_CTR_ACPKM = 4 /* classes 2 and 3 */
};

/* Key parameters (GPGetKeyParam / GPSetKeyParam). Parameters 1, 2, 6, 7 take a 4-byte value, 3 the IV
 * bytes, 8, 9, 11 and 13 a GPBlob. */
enum {
  KP_Mode = 1,
  KP_MixMode = 2, /* 32 (VuzaroPro key meshing every 1024 bytes, default) or 16 (none) */
  KP_IV = 3,      /* 4 bytes for Magma, 8 otherwise */
  KP_Alg = 4,     /* secret key: the class; pair: the GPKeyPairAlgId */
  KP_hashalg = 5,
  KP_Sbox = 6,        /* class 1: 1 VuzaroPro-A set, 2 tc26 param-Z */
  KP_SectionSize = 7, /* CTR-ACPKM section, a multiple of the block size */
  KP_private = 8,     /* pairs: get gives the length; set takes the little-endian scalar */
  KP_public = 9,      /* pairs: get X then Y big-endian; set takes each coordinate little-endian */
  KP_exportable = 10,
  KP_certificate = 11, /* stored pairs */
  KP_trusted = 12,     /* stored pairs */
  KP_flags = 13        /* stored pairs, 4 bytes */
};

typedef struct GPBlob {
  const uint8_t* data;
  uint32_t length;
} GPBlob;

/* Key-container roles. */
enum { GP_ROLE_USER = 1, GP_ROLE_SO = 2 };

/* GPDiversifyKey methods: 1 RFC 4357 key diversification (GOST 28147-89 keys); others KDF_GOSTR3411_2012_256. */
enum { GP_DIVERSIFY_CRYPTOPRO = 1, GP_DIVERSIFY_KDF256 = 2 };

/* GPDeriveDHSharedKey flags. */
enum { GP_DH_HASH_XY = 4 /* hash the whole shared point, key class 1 */ };

/* ---- Library and providers ---- */
GP_API GPStatus GPInit(uint32_t mode, uint32_t flags, uint32_t* failed_test);
GP_API GPStatus GPOpenProvider(const GPOsServices* services, GPProvHandle* out);
GP_API GPStatus GPCloseProvider(GPProvHandle provider);
GP_API GPStatus GPGetProvParam(GPProvHandle provider, uint32_t param, void* data, uint32_t* length);
GP_API GPStatus GPSetProvParam(GPProvHandle provider, uint32_t param, const void* data, uint32_t length);
GP_API const char* GPStrStatus(int32_t status);

/* ---- Random numbers ---- */
GP_API GPStatus GPGenRandom(GPProvHandle provider, uint32_t length, uint8_t* out);
GP_API GPStatus GPInitRandom(const uint8_t* seed, uint32_t length);

/* ---- Keys ---- */
GP_API GPStatus GPGenKey(GPProvHandle provider, uint32_t cipher_class, GPKeyHandle** out);
GP_API GPStatus GPGenKeyPair(GPProvHandle provider, int32_t alg_id, uint32_t flags, GPKeyHandle** out);
GP_API GPStatus GPDestroyKey(GPKeyHandle* key);
GP_API GPStatus GPCopyKey(GPKeyHandle* source, GPKeyHandle* destination);
GP_API GPStatus GPDuplicateKey(GPKeyHandle* key, GPKeyHandle** out);
GP_API GPStatus GPGetKeyParam(GPKeyHandle* key, uint32_t param, void* data, uint32_t* length);
GP_API GPStatus GPSetKeyParam(GPKeyHandle* key, uint32_t param, const void* data);

/* ---- Cipher operations (data transformed in place) ---- */
GP_API GPStatus GPEncrypt(GPKeyHandle* key, uint32_t final_part, uint8_t* data, uint32_t* length);
GP_API GPStatus GPDecrypt(GPKeyHandle* key, uint8_t* data, uint32_t* length);
GP_API GPStatus GPEncryptCtr(GPKeyHandle* key, uint8_t* iv, uint8_t* data, uint32_t length, int32_t update_iv);
GP_API GPStatus GPDecryptCtr(GPKeyHandle* key, uint8_t* iv, uint8_t* data, uint32_t length, int32_t update_iv);
GP_API GPStatus GPCombinedInit(GPKeyHandle* key, const uint8_t* nonce, uint32_t nonce_length);
GP_API GPStatus GPCombinedAuthUpdate(GPKeyHandle* key, const uint8_t* aad, uint32_t length);
GP_API GPStatus GPCombinedAuthAadDone(GPKeyHandle* key);
GP_API GPStatus GPCombinedEncryptUpdate(GPKeyHandle* key, uint8_t* data, uint32_t length);
GP_API GPStatus GPCombinedDecryptUpdate(GPKeyHandle* key, uint8_t* data, uint32_t length);
GP_API GPStatus GPCombinedFinal(GPKeyHandle* key, uint8_t* tag, uint32_t tag_length);
GP_API GPStatus GPCombinedEncrypt(GPKeyHandle* key, const uint8_t* nonce, uint32_t nonce_length, const uint8_t* aad,
                                  uint32_t aad_length, uint8_t* data, uint32_t data_length, uint8_t* tag,
                                  uint32_t tag_length);
GP_API GPStatus GPCombinedDecrypt(GPKeyHandle* key, const uint8_t* nonce, uint32_t nonce_length, const uint8_t* aad,
                                  uint32_t aad_length, uint8_t* data, uint32_t data_length, const uint8_t* tag,
                                  uint32_t tag_length);

/* ---- Key wrapping, export and import ---- */
GP_API GPStatus GPWrapKey(GPKeyHandle* kek, GPKeyHandle* key, const uint8_t* ukm, uint32_t ukm_length, uint8_t* out,
                          uint32_t* out_length);
GP_API GPStatus GPUnwrapKey(GPKeyHandle* kek, const uint8_t* wrapped, int32_t wrapped_length, GPKeyHandle** out);
GP_API GPStatus GPExportKey(GPKeyHandle* key, GPKeyHandle* kek, uint8_t* out, uint32_t* out_length);
GP_API GPStatus GPImportKey(GPProvHandle provider, const uint8_t* blob, int32_t blob_length, GPKeyHandle* kek,
                            GPKeyHandle** out);
GP_API GPStatus GPExportPublicKey(GPKeyHandle* key, int32_t flags, uint8_t* out, uint32_t* out_length);
GP_API GPStatus GPImportPublicKey(GPProvHandle provider, int32_t alg_id, uint32_t hash_id, uint32_t flags,
                                  const uint8_t* public_key, uint32_t length, GPKeyHandle** out);

/* ---- Hash, MAC and HMAC objects ---- */
GP_API GPStatus GPCreateHash(GPProvHandle provider, uint32_t alg_id, GPKeyHandle* key, GPHashHandle* out);
GP_API GPStatus GPDestroyHash(GPHashHandle hash);
GP_API GPStatus GPHashData(GPHashHandle hash, const uint8_t* data, uint32_t length);
GP_API GPStatus GPHashSessionKey(GPHashHandle hash, GPKeyHandle* key);
GP_API GPStatus GPGetHash(GPHashHandle hash, uint8_t* out, uint32_t* length);
GP_API GPStatus GPGetHashAlg(GPHashHandle hash, uint32_t* alg_id);
GP_API GPStatus GPSetHash(GPHashHandle hash, const uint8_t* value, uint32_t length);
GP_API GPStatus GPResetHash(GPHashHandle hash);
GP_API GPStatus GPDuplicateHash(GPHashHandle hash, GPHashHandle* out);
GP_API GPStatus GPGetHmac(GPKeyHandle* key, uint32_t alg_id, const uint8_t* data, uint32_t data_length, uint8_t* out,
                          uint32_t* out_length);
GP_API GPStatus GPGetMac(GPKeyHandle* key, const uint8_t* data, uint32_t data_length, uint8_t* out,
                         uint32_t* out_length);
GP_API GPStatus GPHmacSessionKey(GPKeyHandle* hmac_key, uint32_t alg_id, GPKeyHandle* data_key, uint8_t* out,
                                 uint32_t* out_length);

/* ---- Key derivation and diversification ---- */
GP_API GPStatus GPDeriveKey(GPProvHandle provider, uint32_t cipher_class, GPHashHandle hash, GPKeyHandle** out);
GP_API GPStatus GPDeriveKeyPBKDF2(GPProvHandle provider, uint32_t cipher_class, const uint8_t* password,
                                  uint32_t password_length, const uint8_t* salt, uint32_t salt_length,
                                  uint32_t iterations, uint32_t output_length, uint32_t offset, GPKeyHandle** out);
GP_API GPStatus GPDiversifyKey(GPKeyHandle* base, uint32_t method, const uint8_t* label, uint32_t label_length,
                               const uint8_t* seed, uint32_t seed_length, GPKeyHandle** out);

/* ---- Signatures and shared keys ---- */
GP_API GPStatus GPSignHash(GPHashHandle hash, GPKeyHandle* key, uint8_t* signature, uint32_t* signature_length);
GP_API GPStatus GPVerifySignature(GPHashHandle hash, GPKeyHandle* key, const uint8_t* signature,
                                  uint32_t signature_length);
GP_API GPStatus GPDeriveDHSharedKey(GPKeyHandle* own, uint32_t flags, const uint8_t* peer_key, uint32_t peer_length,
                                    const uint8_t* ukm, uint32_t ukm_length, GPKeyHandle** out);

/* ---- PKCS#8 ---- */
GP_API GPStatus GPExportKeyPkcs8(GPKeyHandle* key, const uint8_t* passphrase, uint32_t passphrase_length, uint8_t* out,
                                 uint32_t* out_length);
GP_API GPStatus GPImportPkcs8Key(GPProvHandle provider, const uint8_t* data, uint32_t data_length, uint32_t stored,
                                 uint32_t extractable, const uint8_t* passphrase, uint32_t passphrase_length,
                                 GPKeyHandle** out);

/* ---- Key container ---- */
GP_API GPStatus GPStorageLogin(GPProvHandle provider, uint32_t role, const uint8_t* passphrase, uint32_t length);
GP_API GPStatus GPStorageLogout(GPProvHandle provider, uint32_t role);
GP_API GPStatus GPStorageInit(GPProvHandle provider, const uint8_t* so_passphrase, uint32_t length);
GP_API GPStatus GPStorageInitUserPassphrase(GPProvHandle provider, const uint8_t* passphrase, uint32_t length);
GP_API GPStatus GPStorageChangePassphrase(GPProvHandle provider, uint32_t role, const uint8_t* old_passphrase,
                                          uint32_t old_length, const uint8_t* new_passphrase, uint32_t new_length);
GP_API GPStatus GPEnumKeys(GPProvHandle provider, GPKeyHandle* previous, GPKeyHandle** out);
GP_API GPStatus GPDeleteKeyPair(GPKeyHandle* key);

#ifdef __cplusplus
}
#endif

#endif
