// GOST 28147-89 key wrap and unwrap with KEK diversification (RFC 4357 sections 6.3 to 6.5), and the
// library's own key diversification. Keys are 32 bytes in the word layout of gost89.h; the KEK or base
// key comes as table, stored words and mask.
#pragma once
#include <cipherkit/export.h>

#include <cstdint>

#include <cipherkit/gost89.h>

inline constexpr uint32_t kGost89WrappedKeySize = 44;  // UKM (8) || ECB(CEK) (32) || IMIT (4)

// KEK(UKM) in plain words.
CIPHERKIT_API void gost89_kek_diversify(const Gost89SboxTable* table, const uint32_t stored[8], const uint32_t mask[8],
                                        const uint8_t ukm[8], uint8_t out[32]);
CIPHERKIT_API void gost89_wrap_key(const Gost89SboxTable* table, const uint32_t stored[8], const uint32_t mask[8],
                                   const uint8_t ukm[8], const uint8_t cek[32], uint8_t out[kGost89WrappedKeySize]);
// Returns 1 when the IMIT matches, else 0; out receives the decrypted key either way.
CIPHERKIT_API int gost89_unwrap_key(const Gost89SboxTable* table, const uint32_t stored[8], const uint32_t mask[8],
                                    const uint8_t wrapped[kGost89WrappedKeySize], uint8_t out[32]);
// data_length must be 4..40 (checked by the callers).
CIPHERKIT_API void gost89_diversify_key(const Gost89SboxTable* table, const uint32_t stored[8], const uint32_t mask[8],
                                        const uint8_t* data, uint32_t data_length, uint8_t out[32]);

// The wrap, unwrap and diversification functions need a GOST 28147-89 key with a substitution table.
// The provider asks this first and refuses Magma (class 2), Kuznyechik (class 3) and any other class
// with GP_ERR_UNSUPPORTED before a table is touched; GP_OK for class 1 with a table.
CIPHERKIT_API uint32_t gost89_keywrap_key_check(uint32_t cipher_class, const Gost89SboxTable* table);
