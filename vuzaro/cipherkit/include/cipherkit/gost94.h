// GOST R 34.11-94 (256-bit hash over GOST 28147-89) as an incremental context. Vectors, messages and
// digests are byte strings, least significant byte first (the reverse of the standard's printed numbers).
#pragma once
#include <cipherkit/export.h>

#include <cstdint>

#include <cipherkit/gost89.h>

struct Gost94Context {
  uint64_t byte_count;           // message bytes compressed so far (whole blocks)
  const Gost89SboxTable* table;  // not owned
  uint32_t pending_count;
  uint8_t h[32];
  uint8_t sigma[32];
  uint8_t pending[32];
  uint32_t reserved;
};
static_assert(sizeof(Gost94Context) == 120);

CIPHERKIT_API void gost94_init(Gost94Context* ctx, const Gost89SboxTable* table);
// H = 0, Sigma = 0, counts 0; the table stays.
CIPHERKIT_API void gost94_reset(Gost94Context* ctx);
CIPHERKIT_API void gost94_update(Gost94Context* ctx, const void* data, uint64_t length);
// Works on copies: the context is unchanged and may be finalised again.
CIPHERKIT_API void gost94_final(const Gost94Context* ctx, uint8_t digest[32]);
CIPHERKIT_API void gost94_release(Gost94Context* ctx);

// H = f(H, M).
CIPHERKIT_API void gost94_step(const Gost89SboxTable* table, uint8_t h[32], const uint8_t m[32]);
// out = A(y); out may be y.
CIPHERKIT_API void gost94_transform_a(const uint8_t y[32], uint8_t out[32]);
