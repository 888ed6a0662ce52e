// PBKDF2 (RFC 8018) with HMAC-Streebog-512, the password-based derivation behind GPDeriveKeyPBKDF2.
#pragma once

#include <cstdint>

// Writes blocks x 64 bytes (T_1, then T_2 when blocks is 2). An iteration count of 0 counts as 1.
// A password longer than the 64-byte block is replaced by its Streebog-512 digest.
void gp_pbkdf2_streebog512(const uint8_t* password, uint32_t password_length, const uint8_t* salt, uint32_t salt_length,
                           uint32_t iterations, uint32_t blocks, uint8_t* out);
