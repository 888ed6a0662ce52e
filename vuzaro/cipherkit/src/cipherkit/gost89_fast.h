// Fast GOST 28147-89 kernels for the VuzaroPro-A parameter set: eight-block SSE4.1 counter mode,
// one-block encryption and the MAC (IMIT) over the library's fast tables. They give exactly the bytes of
// the reference code; callers take them only at a nonzero code level, which guarantees SSE4.1 and built
// tables. They check, allocate and report nothing.
#pragma once

#include <cstdint>

#include <cipherkit/gost89_modes.h>

// The library-wide tables: four 16-byte nibble-pair tables (P0 = K8<<4|K1, P1 = K6<<4|K3,
// P2 = K4<<4|K5, P3 = K2<<4|K7) and the expanded table in the layout of Gost89SboxTable.
struct Gost89FastTables {
  alignas(16) uint8_t pairs[4][16];
  alignas(64) uint32_t expanded[4][256];
};

// Builds the tables from an S-box in the standard's row order (row r = K(r+1)); 0 without writing
// anything when the processor lacks SSE4.1. The tables are built once and never change afterwards.
int gost89_fast_tables_build(const uint8_t sbox_k1_first[8][16]);
bool gost89_fast_tables_built();
// Where the two parts of the tables lie (fixed for the life of the process).
void gp_fast_tables_get(uint32_t (**expanded)[256], uint8_t (**pairs)[16]);

// Counter mode over data in place; returns the counter of the last block (the given one for length 0).
uint64_t gost89_fast_ctr_masked(uint64_t counter, uint8_t* data, uint64_t length, const uint32_t stored[8],
                                const uint32_t mask[8]);
uint64_t gost89_fast_ctr(uint64_t counter, uint8_t* data, uint64_t length, const uint32_t key[8]);
uint64_t gost89_fast_encrypt_block_masked(uint64_t block, const uint32_t stored[8], const uint32_t mask[8]);
uint64_t gost89_fast_encrypt_block(uint64_t block, const uint32_t key[8]);

// MAC: runs count whole blocks through the chain, stores and returns the new running value.
uint64_t gost89_fast_imit_update(const uint8_t* blocks, uint32_t count, const uint32_t stored[8],
                                 const uint32_t mask[8], uint64_t* running);
// The 16 cycles on one running value (N1 low, N2 high).
uint64_t gost89_fast_imit_step(uint64_t running, const uint32_t stored[8], const uint32_t mask[8]);
uint32_t gost89_fast_imit_result(const uint32_t stored[8], const uint32_t mask[8], const uint64_t* running);

// The streaming rules of the MAC on this path, over an IMIT context (same results as gost89_imit_update
// and gost89_imit_final): a partial block runs as soon as it fills, whole blocks go to one kernel call
// straight from the caller's data, and the final zero-fills a partial block.
void gost89_fast_imit_absorb(Gost89ImitContext* ctx, const uint8_t* data, uint32_t length);
void gost89_fast_imit_finish(Gost89ImitContext* ctx, uint8_t out[4]);
