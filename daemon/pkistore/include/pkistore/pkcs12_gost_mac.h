// The TC26 PKCS#12 password MAC: PBKDF2 over HMAC with GOST R 34.11-2012 (512 bits).
#pragma once

#include <pkistore/export.h>

#include <cstddef>
#include <cstdint>

namespace CM {

// PBKDF2 (RFC 8018) with HMAC-GOST R 34.11-2012-512 as PRF; a password over 64 bytes is first replaced by its
// digest. Writes outLen bytes.
PKISTORE_API void Pkcs12GostPbkdf2(const void* password, size_t passwordLen, const void* salt, size_t saltLen,
                                   uint32_t iterations, size_t outLen, uint8_t* out);

// HMAC-GOST R 34.11-2012-512 of data under a key of at most 64 bytes (longer keys are cut to 64).
PKISTORE_API void Pkcs12GostHmac(const void* key, size_t keyLen, const void* data, size_t len, uint8_t out[64]);

// The MAC of a GOST-profile PKCS#12 file: HMAC under the last 32 of 96 PBKDF2 bytes of the password (no NUL).
// Returns the MAC's length, 64.
PKISTORE_API size_t Pkcs12GostMac(const void* data, size_t len, const char* password, const void* salt, size_t saltLen,
                                  uint32_t iterations, uint8_t out[64]);

}  // namespace CM
