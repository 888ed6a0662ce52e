#pragma once
// Where SPIs and CPIs get their random bytes: the crypto-provider core unless a test replaces it.
#include <cstdint>

using lpsadb_random_fn = bool (*)(void* buffer, uint32_t length);
// Null goes back to the crypto-provider core.
void lpsadb_set_random_source(lpsadb_random_fn fn);
bool lpsadb_random_bytes(void* buffer, uint32_t length);
