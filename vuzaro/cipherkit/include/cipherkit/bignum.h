// Fixed-capacity multi-precision numbers (up to 512 bits) and modular arithmetic under the GOST R 34.10
// engine. A number is an array of 32-bit words, least significant first; every record reserves 16 words
// and the active word count comes from the modulus in use. Outside the engine numbers travel as
// big-endian byte strings.
//
// When bn_fast64 is set, operations on an even word count run on the 64-bit limb primitives of
// bignum64.h; both paths give identical results. The modular operations used on secrets (everything but
// bn_div, bn_mod_inv and the reduction of lengths above 2n) take the same time for every value.
#pragma once
#include <cipherkit/export.h>

#include <cstdint>

inline constexpr uint32_t kBnMaxWords = 16;

// One modulus with its reduction data.
struct bn_modulus_t {
  uint32_t m[kBnMaxWords];
  uint32_t n;  // word count of m
  uint32_t one[kBnMaxWords];
  uint32_t mu[kBnMaxWords + 1];  // floor(2^(64 n) / m), kind 0 only
  uint32_t c;                    // constant of the special forms
  uint8_t kind;                  // 0 general (Barrett), 1 m = 2^(32n) - c, 2 m = 2^(32k+31) + c
};

CIPHERKIT_API void bn_set_fast64(int flag);
CIPHERKIT_API bool bn_fast64_enabled();

// Word-level operations; r may be an operand unless said otherwise.
CIPHERKIT_API uint32_t bn_add(uint32_t* r, const uint32_t* a, const uint32_t* b, uint32_t n);
CIPHERKIT_API uint32_t bn_sub(uint32_t* r, const uint32_t* a, const uint32_t* b, uint32_t n);
CIPHERKIT_API uint32_t bn_add_word(uint32_t* r, const uint32_t* a, uint32_t w, uint32_t n);
CIPHERKIT_API uint32_t bn_sub_word(uint32_t* r, const uint32_t* a, uint32_t w, uint32_t n);
// r: 2n words, apart from a and b.
CIPHERKIT_API void bn_mul(uint32_t* r, const uint32_t* a, const uint32_t* b, uint32_t n);
CIPHERKIT_API void bn_sqr(uint32_t* r, const uint32_t* a, uint32_t n);
// The low n words of a * b (r apart from the operands).
CIPHERKIT_API void bn_mul_low(uint32_t* r, const uint32_t* a, const uint32_t* b, uint32_t n);
// r: n + 1 words.
CIPHERKIT_API void bn_mul_word(uint32_t* r, const uint32_t* a, uint32_t w, uint32_t n);
// 0 < s < 32; bn_shl returns the bits shifted out of the top.
CIPHERKIT_API uint32_t bn_shl(uint32_t* r, const uint32_t* a, uint32_t n, uint32_t s);
CIPHERKIT_API void bn_shr(uint32_t* r, const uint32_t* a, uint32_t n, uint32_t s);
// q (na words, may be null) = a / b, r (nb words, may be null) = a mod b. Division by zero clears q and
// leaves r. Variable time: public values only.
CIPHERKIT_API void bn_div(const uint32_t* a, const uint32_t* b, uint32_t* q, uint32_t* r, uint32_t na, uint32_t nb);
CIPHERKIT_API void bn_div_word(uint32_t* q, const uint32_t* a, uint32_t w, uint32_t* r, uint32_t n);
CIPHERKIT_API int bn_cmp(const uint32_t* a, const uint32_t* b, uint32_t n);
CIPHERKIT_API int bn_cmp_word(const uint32_t* a, uint32_t w, uint32_t n);
CIPHERKIT_API int bn_is_zero(const uint32_t* a, int n);
CIPHERKIT_API int bn_top_word(const uint32_t* a, uint32_t n);
CIPHERKIT_API void bn_copy(uint32_t* r, const uint32_t* a, uint32_t n);
CIPHERKIT_API void bn_zero(uint32_t* a, uint32_t n);
CIPHERKIT_API void bn_set_word(uint32_t* a, uint32_t w, uint32_t n);
// Fills words from the last byte backwards; a must have room for ceil(len / 4) words.
CIPHERKIT_API void bn_from_be_bytes(uint32_t* a, const uint8_t* bytes, uint32_t len);
CIPHERKIT_API void bn_to_be_bytes(uint8_t* bytes, const uint32_t* a, uint32_t n);
CIPHERKIT_API void bn_reverse_bytes(uint8_t* dst, const uint8_t* src, uint32_t len);

// Constant-time helpers: all-ones mask when a != 0; r = mask ? a : r.
CIPHERKIT_API uint32_t bn_ct_nonzero_mask(const uint32_t* a, uint32_t n);
CIPHERKIT_API void bn_ct_select(uint32_t* r, const uint32_t* a, uint32_t mask, uint32_t n);

// Moduli.
CIPHERKIT_API void bn_modulus_from_bytes(bn_modulus_t* M, const uint8_t* bytes, uint32_t len);
CIPHERKIT_API void bn_modulus_setup(bn_modulus_t* M);
// r (n words) = x mod m for x of len words, len <= 2n in constant time; longer x through bn_div.
CIPHERKIT_API void bn_mod_reduce(uint32_t* r, const uint32_t* x, const bn_modulus_t* M, uint32_t len);
CIPHERKIT_API void bn_mod_add(uint32_t* r, const uint32_t* a, const uint32_t* b, const bn_modulus_t* M);
CIPHERKIT_API void bn_mod_sub(uint32_t* r, const uint32_t* a, const uint32_t* b, const bn_modulus_t* M);
CIPHERKIT_API void bn_mod_double(uint32_t* r, const uint32_t* a, const bn_modulus_t* M);
CIPHERKIT_API void bn_mod_triple(uint32_t* r, const uint32_t* a, const bn_modulus_t* M);
CIPHERKIT_API void bn_mod_half(uint32_t* r, const uint32_t* a, const bn_modulus_t* M);
CIPHERKIT_API void bn_mod_mul(uint32_t* r, const uint32_t* a, const uint32_t* b, const bn_modulus_t* M);
CIPHERKIT_API void bn_mod_sqr(uint32_t* r, const uint32_t* a, const bn_modulus_t* M);
// Binary extended Euclid (odd m); 0 gives 0. Variable time: public values only.
CIPHERKIT_API void bn_mod_inv(uint32_t* r, const uint32_t* a, const bn_modulus_t* M);
// a^(m-2) mod m for a prime m, in constant time (secret values); 0 gives 0.
CIPHERKIT_API void bn_mod_inv_ct(uint32_t* r, const uint32_t* a, const bn_modulus_t* M);
// Inverts count elements in groups of 13 with one inversion per group; a zero element zeroes its group.
CIPHERKIT_API void bn_mod_inv_batch(uint32_t* const* out, const uint32_t* const* in, uint32_t count,
                                    const bn_modulus_t* M);
CIPHERKIT_API void bn_mod_one(uint32_t* r, const bn_modulus_t* M);
CIPHERKIT_API void bn_barrett_mu(uint32_t* mu, const bn_modulus_t* M, uint32_t n);
// r (n words) = x (2n words) mod m by Barrett's method.
CIPHERKIT_API void bn_reduce_barrett(uint32_t* r, const uint32_t* x, const bn_modulus_t* M);
