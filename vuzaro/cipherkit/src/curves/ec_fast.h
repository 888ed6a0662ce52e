// Scalar multiplication on 64-bit limbs for the 256- and 512-bit curves, used when the 64-bit switch is
// set. Every routine gives the same affine result as the word-based code of ec_scalar.cpp (affine
// coordinates are unique, so the formulas inside may differ). The secret-scalar routines run the same
// sequence of operations and memory accesses for every scalar.
#pragma once

#include <cipherkit/ec.h>

#include "bignum_mod64.h"

// Precomputed multiples of a fixed base point for signing and key making: for each of the windows i,
// the odd multiples (2j + 1) 2^(6i) G, j = 0..31, affine on 64-bit limbs.
struct ecf_comb;

// True when the routines below take this curve and order: the switch is set and both have 8 or 16
// words.
CK_INTERNAL bool ecf_applies(const ec_curve_t* C, const bn_modulus_t* q);

// Null when memory is short or G is not a point of large order.
CK_INTERNAL ecf_comb* ecf_comb_build(const ec_point_t* G, const ec_curve_t* C, const bn_modulus_t* q);
CK_INTERNAL void ecf_comb_free(ecf_comb* T);

// R = k G for a secret k below q from G's comb. 0, or 3 for k = 0.
CK_INTERNAL int ecf_mul_base(ec_point_t* R, const ecf_comb* T, const uint32_t* k, const bn_modulus_t* q,
                             const ec_curve_t* C);
// R = k P for a secret k below q from P's table of odd multiples (entries 0..15). 0, or 3 for k = 0.
CK_INTERNAL int ecf_mul_table(ec_point_t* R, const ec_table_t* T, const uint32_t* k, const bn_modulus_t* q,
                              const ec_curve_t* C);
// R = k P for a secret k below q and a public point P of large order: builds P's odd multiples itself.
// 0; 3 for k = 0 or a point whose multiples meet (small order).
CK_INTERNAL int ecf_mul_point(ec_point_t* R, const ec_point_t* P, const uint32_t* k, const bn_modulus_t* q,
                              const ec_curve_t* C);
// R = u1 G + u2 Q for public scalars below q, G given by its table of odd multiples (at least 512
// entries). 0; 3 when Q's multiples meet (a point of small order), which the caller answers with the
// word-based code. R = O is written as (0, 0).
CK_INTERNAL int ecf_mul_double(ec_point_t* R, const ec_table_t* GT, const ec_point_t* Q, const uint32_t* u1,
                               const uint32_t* u2, const bn_modulus_t* q, const ec_curve_t* C);
