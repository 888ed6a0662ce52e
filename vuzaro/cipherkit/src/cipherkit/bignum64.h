// Multi-precision primitives on 64-bit limbs under the curve arithmetic. Numbers are the curve code's
// little-endian arrays of 32-bit words read two words at a time (limb i = word 2i + 2^32 * word 2i+1);
// word counts are even and at least 2. Each primitive gives exactly the result of the 32-bit word
// routine of bignum.h. No branch or memory access depends on the operands' values, only on the lengths.
#pragma once

#include <cstdint>

// result = (a + b) mod 2^(32 n); returns the carry. result may be a or b.
uint32_t bn64_add(uint32_t* result, const uint32_t* a, const uint32_t* b, uint32_t words);
// result = (a - b) mod 2^(32 n); returns the borrow (1 exactly when a < b). result may be a or b.
uint32_t bn64_sub(uint32_t* result, const uint32_t* a, const uint32_t* b, uint32_t words);
// result = (a << s) mod 2^(32 n), s in 0..63 (low six bits used); returns the bits shifted out.
uint64_t bn64_shift_left(uint32_t* result, const uint32_t* a, uint32_t words, uint32_t shift);
// result = a >> s, s in 0..63.
void bn64_shift_right(uint32_t* result, const uint32_t* a, uint32_t words, uint32_t shift);
// result = (a * m) mod 2^(32 n); returns the high limb floor(a * m / 2^(32 n)). result may be a.
uint64_t bn64_mul_limb(uint32_t* result, const uint32_t* a, uint32_t words, uint64_t multiplier);
// result = a * b, words_a + words_b words; the result lies apart from the operands.
void bn64_mul(uint32_t* result, const uint32_t* a, uint32_t words_a, const uint32_t* b, uint32_t words_b);
// result = a^2, 2 * words words; the result lies apart from a.
void bn64_sqr(uint32_t* result, const uint32_t* a, uint32_t words);
