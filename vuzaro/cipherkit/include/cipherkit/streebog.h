// Streebog (GOST R 34.11-2012) with 256- and 512-bit output as an incremental context. A 512-bit vector
// of the standard is 64 bytes, least significant byte first; message bytes and digests follow the same
// order, so a printed example of the standard reads reversed against the byte strings here.
#pragma once
#include <cipherkit/export.h>

#include <cstdint>

// A plain value: copying its bytes duplicates a computation in progress.
struct StreebogContext {
  uint8_t pending[64];
  uint8_t result[64];
  uint8_t h[64];
  uint8_t n[64];
  uint8_t sigma[64];
  uint64_t pending_count;
  int32_t output_bits;
  uint32_t reserved;
};
static_assert(sizeof(StreebogContext) == 336);

// bits 256 or 512 (any other value behaves as 512).
CIPHERKIT_API void streebog_init(StreebogContext* ctx, int bits);
CIPHERKIT_API void streebog_update(StreebogContext* ctx, const void* data, uint64_t length);
// Writes 32 or 64 bytes; the context is spent afterwards (init again before the next message).
CIPHERKIT_API void streebog_final(StreebogContext* ctx, uint8_t* digest);
CIPHERKIT_API void streebog_clear(StreebogContext* ctx);

// g_N(h, m), h updated in place; all three are 64-byte vectors.
CIPHERKIT_API void streebog_compress(uint8_t h[64], const uint8_t n[64], const uint8_t m[64]);
// sum = a + b modulo 2^512; sum may be a.
CIPHERKIT_API void streebog_add512(const uint8_t a[64], const uint8_t b[64], uint8_t sum[64]);
