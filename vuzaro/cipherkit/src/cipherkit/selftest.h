// Power-up known-answer tests of the engine and the engine's share of library start.
#pragma once

#include <cstdint>

#include <cipherkit/gp_status.h>

// 0 when every test passed, else the number (1..19) of the first failed test; the run stops there.
// Not reentrant with itself only through the caller: every run keeps its scratch data on its own stack.
uint32_t gp_selftest();
// The same as a self-test hook for level changes (gp_fast_code_write).
int gp_selftest_hook();

// Groups of test 14, 15, 17 and 19: 1 passed, 0 failed.
int gp_selftest_magma();
int gp_selftest_kuz();
int gp_selftest_hashes();
int gp_selftest_mgm();
int gp_selftest_ec512();

// One GOST 28147-89 block by the test's own round loop over an expanded table and plain key words, in
// place on (first = high half N2, second = low half N1); afterwards first and second hold the high and
// low halves of the ciphertext.
struct Gost89SboxTable;
void gost89_selftest_encrypt(const Gost89SboxTable* table, const uint32_t key[8], uint32_t pair[2]);

// The engine's part of the first GPInit: code level, 64-bit arithmetic switch, curve contexts and the
// self-tests. Runs once; later calls return the stored status (and failed test number).
GPStatus gp_engine_start(int fast_code, uint32_t* failed_test);
// True once gp_engine_start succeeded.
bool gp_engine_started();
