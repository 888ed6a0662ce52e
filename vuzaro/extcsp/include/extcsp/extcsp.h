/* extcsp: the outside CSP's user-mode interface (the Crypt* calls, their handles, parameters and error codes),
 * answered by cipherkit. Every Crypt* function returns nonzero on success and 0 on failure with the reason in the
 * calling thread's last error (GetLastError).
 *
 * Providers: the three GOST providers of extcsp_provider_name(); contexts are acquired without a container
 * (CRYPT_VERIFYCONTEXT): key containers are not kept by this layer, a named container is refused with
 * NTE_KEYSET_NOT_DEF. Settings (the product's parameters key, subkey "ExtCsp"): "MajorVersion" (DWORD, 5 when
 * absent), "Build" (DWORD), "Providers" (DWORD, bit i offers provider i; 7 when absent).
 *
 * Handles are opaque numbers, checked on every call: a stale or forged handle gives ERROR_INVALID_HANDLE or
 * NTE_BAD_KEY / NTE_BAD_HASH / NTE_BAD_UID, never a crash. Key bytes never leave the layer except wrapped.
 */
#ifndef EXTCSP_EXTCSP_H
#define EXTCSP_EXTCSP_H

#include <stddef.h>
#include <stdint.h>

#include <extcsp/export.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t BOOL;
typedef uint32_t DWORD;
typedef uint8_t BYTE;
typedef uint32_t ALG_ID;
typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTKEY;
typedef uintptr_t HCRYPTHASH;

/* Provider types. */
#define PROV_GOST_2001_DH 75
#define PROV_GOST_2012_256 80
#define PROV_GOST_2012_512 81

/* Acquire flags. */
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_SILENT 0x40u
#define CRYPT_NEWKEYSET 0x8u
#define CRYPT_DELETEKEYSET 0x10u
#define CRYPT_MACHINE_KEYSET 0x20u
/* Key specs of a container's user key. */
#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u

/* Algorithm identifiers. */
#define CALG_G28147 0x661Eu
#define CALG_PRO_EXPORT 0x661Fu
#define CALG_SYMMETRIC_512 0x6622u
#define CALG_KDF_TREE_GOSTR3411_2012_256 0x6623u
#define CALG_PRO_DIVERS 0x6626u
#define CALG_GR3412_2015_M 0x6630u
#define CALG_GR3412_2015_K 0x6631u
#define CALG_GR3411 0x801Eu
#define CALG_G28147_IMIT 0x801Fu
#define CALG_GR3411_2012_256 0x8021u
#define CALG_GR3411_2012_512 0x8022u
#define CALG_GR3411_2012_256_HMAC 0x8034u
#define CALG_GR3411_2012_512_HMAC 0x8035u
#define CALG_KEY_MATERIAL 0x8051u
#define CALG_DH_GR3410_12_512_EPHEM 0xAA43u
#define CALG_DH_GR3410_12_256_EPHEM 0xAA47u

/* Key flags. */
#define CRYPT_EXPORTABLE 0x1u
#define CRYPT_PREGEN 0x40u
#define CRYPT_DH_STANDARD 0x8000u /* import of a bare public value: the standard agreement */

/* Provider parameters. */
#define PP_ENUMALGS 1
#define PP_VERSION 5
#define PP_CIPHEROID 93
#define PP_RANDOM 100
#define PP_VERSION_EX 109 /* on a container context: the 4-byte login state, readable once the PIN is proved */
#define PP_ENUMCONTAINERS 2
#define PP_ENUMREADERS 114 /* get: {nickname, NUL, reader name, NUL} record by record, CRYPT_FIRST restarting */
#define PP_CONTAINER 6
#define PP_UNIQUE_CONTAINER 36
#define PP_FQCN 111
#define PP_PIN 107                      /* set: a PIN_RECORD presenting the PIN */
#define PP_CHANGE_PIN 108               /* set: a PIN_RECORD with the new PIN, once logged in */
#define PP_DELETE_KEYSET 125            /* set, no data: deletes the opened container */
#define PP_CONTAINER_EXTENSION 132      /* set: a CONTAINER_EXTENSION */
#define PP_ENUM_CONTAINER_EXTENSION 133 /* get: {u32 critical, u32 n, n bytes, OID text, NUL} */
#define CRYPT_FQCN 0x10u                /* PP_ENUMCONTAINERS gives "\\.\READER\name" */
#define CRYPT_FIRST 1u
#define CRYPT_NEXT 2u

/* Hash parameters. */
#define HP_HASHVAL 2
#define HP_HASHSIZE 4
#define HP_HASHSTARTVECT 8
#define HP_RESTART 11 /* a 32-bit zero: the keyed hash starts the next message afresh */

/* Key parameters. */
#define KP_IV 1
#define KP_PADDING 3
#define KP_MODE 4
#define KP_ALGID 7
#define KP_KEYLEN 9
#define KP_X 14
#define KP_CERTIFICATE 26
#define KP_MIXMODE 101
#define KP_HASHOID 103 /* get: the digest OID text of a key pair's size */
#define KP_CIPHEROID 104
#define KP_SIGNATUREOID 105 /* get: the curve OID text of a key pair */
#define KP_DHOID 106
#define KP_MGM_TAG 112
#define KP_AUTH_DATA 113

#define CRYPT_MODE_CBC 1
#define CRYPT_MODE_ECB 2
#define CRYPT_MODE_CNT 3
#define CRYPT_MODE_CFB 4
#define CRYPT_MODE_CTR 32 /* GOST R 34.13-2015 counter mode, half-block IV */
#define CRYPT_MODE_MGM 33
#define CRYPT_SIMPLEMIX_MODE 0
#define CRYPT_PROMIX_MODE 1 /* RFC 4357 key meshing every 1024 bytes of IMIT input (the default) */
#define ZERO_PADDING 3

/* Blob types. */
#define SIMPLEBLOB 1
#define PUBLICKEYBLOB 6
#define DIVERSBLOB 0x70
#define KDF_TREE_BLOB 0x72
#define SIMPLEBLOB_MAGIC 0x374A51FDu

/* CryptEncrypt / CryptDecrypt flags of the buffer-list form (the low 12 bits; bits 24-31 carry the header length,
 * bits 12-19 the caller's control word bits 8-15: the ICV length / 4, then the count of bytes at the end of the data
 * that counter mode with a MAC authenticates without encrypting). */
#define CRYPT_BUFFER_LIST 0x282u
#define CRYPT_BUFFER_LIST_AUTH 0xA92u

/* An element of the buffer-list form, and the descriptors that PP_RANDOM and KP_AUTH_DATA take. */
typedef struct CSP_BUFFER {
  uint32_t length;
  uint32_t unused;
  uint64_t address;
} CSP_BUFFER;
typedef struct CSP_DATA_DESC {
  uint32_t length;
  uint32_t unused;
  uint64_t address;
} CSP_DATA_DESC;
typedef struct CSP_AUTH_DATA {
  uint64_t address;
  uint32_t length;
  uint32_t unused;
} CSP_AUTH_DATA;

/* The PIN of PP_PIN and PP_CHANGE_PIN: type 0 (a password) and the NUL-terminated text (at most 256 bytes). */
typedef struct PIN_RECORD {
  BYTE type;
  const char* pin;
} PIN_RECORD;
typedef struct CONTAINER_EXTENSION {
  const char* oid;
  DWORD critical;
  struct {
    DWORD length;
    const BYTE* data;
  } value;
} CONTAINER_EXTENSION;

/* A PP_ENUMALGS record (32 bytes). */
typedef struct PROV_ENUMALGS {
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  char szName[20];
} PROV_ENUMALGS;

/* Error codes. */
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u
#define NTE_BAD_UID 0x80090001u
#define NTE_BAD_HASH 0x80090002u
#define NTE_BAD_KEY 0x80090003u
#define NTE_BAD_LEN 0x80090004u
#define NTE_BAD_DATA 0x80090005u
#define NTE_BAD_SIGNATURE 0x80090006u
#define NTE_BAD_ALGID 0x80090008u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_BAD_KEY_STATE 0x8009000Bu
#define NTE_BAD_HASH_STATE 0x8009000Cu
#define NTE_NO_KEY 0x8009000Du
#define NTE_NO_MEMORY 0x8009000Eu
#define NTE_PERM 0x80090010u
#define NTE_BAD_PROV_TYPE 0x80090014u
#define NTE_BAD_PUBLIC_KEY 0x80090015u
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_PROV_TYPE_NOT_DEF 0x80090017u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_FAIL 0x80090020u
#define NTE_EXISTS 0x8009000Fu
#define NTE_KEYSET_ENTRY_BAD 0x8009001Au
#define NTE_BAD_KEYSET_PARAM 0x8009001Fu
#define SCARD_W_REMOVED_CARD 0x80100069u
#define SCARD_W_WRONG_CHV 0x8010006Bu
#define SCARD_E_NO_SUCH_CERTIFICATE 0x8010002Cu

EXTCSP_API DWORD GetLastError(void);
EXTCSP_API void SetLastError(DWORD code);

/* ---- Providers (contexts) ---- */
EXTCSP_API BOOL CryptAcquireContextA(HCRYPTPROV* prov, const char* container, const char* provider, DWORD type,
                                     DWORD flags);
EXTCSP_API BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
EXTCSP_API BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* length, DWORD flags);
EXTCSP_API BOOL CryptSetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags);
EXTCSP_API BOOL CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer);

/* The installed providers by index from 0: type and name (a size query with a null name); ERROR_NO_MORE_ITEMS
 * past the end. */
EXTCSP_API BOOL CryptEnumProvidersA(DWORD index, DWORD* reserved, DWORD flags, DWORD* type, char* name, DWORD* length);

/* ---- Hash objects ---- */
EXTCSP_API BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
EXTCSP_API BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
EXTCSP_API BOOL CryptHashSessionKey(HCRYPTHASH hash, HCRYPTKEY key, DWORD flags);
EXTCSP_API BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags);
EXTCSP_API BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);
EXTCSP_API BOOL CryptDuplicateHash(HCRYPTHASH hash, DWORD* reserved, DWORD flags, HCRYPTHASH* copy);
EXTCSP_API BOOL CryptDestroyHash(HCRYPTHASH hash);

/* ---- Keys ---- */
EXTCSP_API BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key);
EXTCSP_API BOOL CryptDeriveKey(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key);
EXTCSP_API BOOL CryptImportKey(HCRYPTPROV prov, const BYTE* blob, DWORD length, HCRYPTKEY parent, DWORD flags,
                               HCRYPTKEY* key);
EXTCSP_API BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY wrapping, DWORD type, DWORD flags, BYTE* out, DWORD* length);
EXTCSP_API BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length, DWORD flags);
EXTCSP_API BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);
EXTCSP_API BOOL CryptDuplicateKey(HCRYPTKEY key, DWORD* reserved, DWORD flags, HCRYPTKEY* copy);
EXTCSP_API BOOL CryptDestroyKey(HCRYPTKEY key);
/* The user key of a container context (AT_KEYEXCHANGE or AT_SIGNATURE): the public key at once, the private
 * key once the PIN is proved. CryptGenKey with a key spec makes the container's pair (replacing it). */
EXTCSP_API BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD spec, HCRYPTKEY* key);
/* Signatures over the hash object's value with the user key of the context it was made on; verified under a
 * key pair handle (a user key or an imported PUBLICKEYBLOB). */
EXTCSP_API BOOL CryptSignHashA(HCRYPTHASH hash, DWORD spec, const char* description, DWORD flags, BYTE* signature,
                               DWORD* length);
EXTCSP_API BOOL CryptVerifySignatureA(HCRYPTHASH hash, const BYTE* signature, DWORD length, HCRYPTKEY key,
                                      const char* description, DWORD flags);

/* ---- Ciphers (in place; see the buffer-list form above) ---- */
EXTCSP_API BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length,
                             DWORD buffer_length);
EXTCSP_API BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length);

/* ---- Layer values ---- */
/* Provider i (0..2) of the layer: its name and type; null and 0 past the end. */
EXTCSP_API const char* extcsp_provider_name(uint32_t index);
EXTCSP_API DWORD extcsp_provider_type(uint32_t index);
/* The seed-transport key and UKM of PP_RANDOM's seed blob: random for each load of the layer, kept only in
 * memory. Callers that build seed blobs take them from here. */
EXTCSP_API void extcsp_seed_transport(uint8_t key[32], uint8_t ukm[8]);
/* The daemon's crypt key (the root of the cluster keys): read from `path` (null: "zp_crypt.key" in the
 * variable-data folder), made with 32 random bytes, owner-only, when it does not exist. 1 on success; 0 when the
 * file is not a regular file of this user with no group or other access, or is not 32 bytes long. */
EXTCSP_API int extcsp_crypt_key(const char* path, uint8_t out[32]);

#ifdef __cplusplus
}
#endif

#endif
