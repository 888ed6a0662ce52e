#pragma once
// Where SPIs and CPIs get their random bytes: the allocation takes its source, the daemon's is the crypto-provider
// core's.
#include <cstdint>

using lpsadb_random_fn = bool (*)(void* buffer, uint32_t length);
// The crypto-provider core's random bytes.
bool lpsadb_system_random(void* buffer, uint32_t length);
// lpsadb_alloc_spi and lpsadb_alloc_cpi with the bytes drawn from `draw`.
uint32_t lpsadb_alloc_spi_from(uint32_t kind, lpsadb_random_fn draw);
uint32_t lpsadb_alloc_cpi_from(lpsadb_random_fn draw);
