// The vendor additions to PKCS#11 that the token manager looks for in a module and that the project's own soft
// tokens export: entry points found by name, GOST mechanism and key-type numbers, and vendor attributes and results.
// Types are those of the platform's PKCS#11 ABI (unsigned long CK_ULONG and handles).
#pragma once

#include <p11-kit/pkcs11.h>

// Mechanisms (vendor range of the GOST profile).
#define CKM_GOSTR3410_KEY_PAIR_GEN_DEPRECATED 0xD4321000UL
#define CKM_GOSTR3410_DEPRECATED 0xD4321001UL
#define CKM_GOSTR3410_WITH_GOSTR3411_DEPRECATED 0xD4321002UL
#define CKM_GOSTR3410_KEY_WRAP_DEPRECATED 0xD4321003UL
#define CKM_GOSTR3410_DERIVE_DEPRECATED 0xD4321004UL
#define CKM_GOSTR3410_512_KEY_PAIR_GEN 0xD4321005UL
#define CKM_GOSTR3410_512 0xD4321006UL
#define CKM_GOSTR3410_12_DERIVE 0xD4321007UL
#define CKM_GOSTR3410_WITH_GOSTR3411_12_256 0xD4321008UL
#define CKM_GOSTR3410_WITH_GOSTR3411_12_512 0xD4321009UL
#define CKM_GOSTR3410_PUBLIC_KEY_DERIVE 0xD432100AUL
#define CKM_GOSTR3411_DEPRECATED 0xD4321010UL
#define CKM_GOSTR3411_HMAC_DEPRECATED 0xD4321011UL
#define CKM_GOSTR3411_12_256 0xD4321012UL
#define CKM_GOSTR3411_12_512 0xD4321013UL
#define CKM_GOSTR3411_12_256_HMAC 0xD4321014UL
#define CKM_GOSTR3411_12_512_HMAC 0xD4321015UL
#define CKM_GOST28147_KEY_GEN_DEPRECATED 0xD4321020UL
#define CKM_GOST28147_ECB_DEPRECATED 0xD4321021UL
#define CKM_GOST28147_DEPRECATED 0xD4321022UL
#define CKM_GOST28147_MAC_DEPRECATED 0xD4321023UL
#define CKM_GOST28147_KEY_WRAP_DEPRECATED 0xD4321024UL
#define CKM_TLS_GOST_PRF 0xD4321030UL
#define CKM_TLS_GOST_PRE_MASTER_KEY_GEN 0xD4321031UL
#define CKM_TLS_GOST_MASTER_KEY_DERIVE 0xD4321032UL
#define CKM_TLS_GOST_KEY_AND_MAC_DERIVE 0xD4321033UL
#define CKM_GOST_CIPHER_PKCS8_KEY_WRAP 0xD432105AUL

// Key types.
#define CKK_GOSTR3410_512 0xD4321003UL

// Attributes: the end of a key's validity as nine 32-bit integers (second, minute, hour, day, month 0-11,
// years since 1900, weekday, day of year, daylight flag).
#define CKA_VENDOR_KEY_NOT_AFTER 0x80000003UL

// Results: every call of a user-session module whose front-end connection is gone.
#define CKR_USER_PROVIDER_CONNECTION_LOST (CKR_VENDOR_DEFINED + 0x1000UL)

// Bits of C_GetTokenExtFlags.
#define CKF_EXT_NO_PRESHARED_KEYS 0x2UL
#define CKF_EXT_RNG_NOT_INITIALIZED 0x4UL
#define CKF_EXT_USER_LOGGED_IN 0x8UL

#if defined(__cplusplus)
extern "C" {
#endif

// What a module reports through the log callback: level 1 errors, 2 warnings, other information; kind 30 an
// error, 20 a warning, other kinds information.
typedef void (*CK_VENDOR_LOG_CALLBACK)(int level, int kind, const char* first, const char* second);

typedef CK_RV (*CK_C_GetRandomSeed)(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG_PTR seed_len);
typedef CK_RV (*CK_C_SetRandomSeed)(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG seed_len);
typedef CK_RV (*CK_C_RegisterLogCallback)(CK_VENDOR_LOG_CALLBACK callback);
typedef CK_RV (*CK_C_GetTokenExtFlags)(CK_SLOT_ID slot, CK_ULONG_PTR flags);
// flag 1: the reload may complete in the background; 0: return when the slots are read again.
typedef CK_RV (*CK_C_ReloadSlotsRequest)(CK_ULONG flag);
typedef CK_RV (*CK_C_InitializeUser)(CK_VOID_PTR init_args);
typedef CK_RV (*CK_C_GetTokenParent)(CK_SLOT_ID slot, CK_SLOT_ID_PTR parent);
// The slot first and the one-byte maximum of login attempts sixth; the other arguments are unused and null.
typedef CK_RV (*CK_C_RIDO_GetProfile)(CK_SLOT_ID slot, CK_VOID_PTR a2, CK_VOID_PTR a3, CK_VOID_PTR a4, CK_VOID_PTR a5,
                                      CK_BYTE_PTR max_attempts, CK_VOID_PTR a7, CK_VOID_PTR a8, CK_VOID_PTR a9,
                                      CK_VOID_PTR a10, CK_VOID_PTR a11, CK_VOID_PTR a12, CK_VOID_PTR a13,
                                      CK_VOID_PTR a14, CK_VOID_PTR a15, CK_VOID_PTR a16, CK_VOID_PTR a17,
                                      CK_VOID_PTR a18);
// which 1: the user PIN.
typedef CK_RV (*CK_C_RIDO_GetPinCounter)(CK_SESSION_HANDLE session, CK_ULONG which, CK_BYTE_PTR counter);

// The same entry points as a module defines and exports them; callers look them up by name.
CK_RV C_GetRandomSeed(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG_PTR seed_len);
CK_RV C_SetRandomSeed(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG seed_len);
CK_RV C_RegisterLogCallback(CK_VENDOR_LOG_CALLBACK callback);
CK_RV C_GetTokenExtFlags(CK_SLOT_ID slot, CK_ULONG_PTR flags);
CK_RV C_ReloadSlotsRequest(CK_ULONG flag);
CK_RV C_InitializeUser(CK_VOID_PTR init_args);
CK_RV C_GetTokenParent(CK_SLOT_ID slot, CK_SLOT_ID_PTR parent);
CK_RV C_RIDO_GetProfile(CK_SLOT_ID slot, CK_VOID_PTR a2, CK_VOID_PTR a3, CK_VOID_PTR a4, CK_VOID_PTR a5,
                        CK_BYTE_PTR max_attempts, CK_VOID_PTR a7, CK_VOID_PTR a8, CK_VOID_PTR a9, CK_VOID_PTR a10,
                        CK_VOID_PTR a11, CK_VOID_PTR a12, CK_VOID_PTR a13, CK_VOID_PTR a14, CK_VOID_PTR a15,
                        CK_VOID_PTR a16, CK_VOID_PTR a17, CK_VOID_PTR a18);
CK_RV C_RIDO_GetPinCounter(CK_SESSION_HANDLE session, CK_ULONG which, CK_BYTE_PTR counter);

#if defined(__cplusplus)
}
#endif
