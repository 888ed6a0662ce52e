// Engine-internal pieces of the curve code shared by its sources.
#pragma once

#include <cipherkit/ec.h>

#include <cstddef>

// Point formulas without tests of the operands' values (see ec_point.cpp). ec_madd_core can hand back
// H and R of the addition, from which the caller tells the exceptional cases.
void ec_dbl_core(ec_jpoint_t* R, const ec_jpoint_t* P, const ec_curve_t* C);
void ec_madd_core(ec_jpoint_t* R, const ec_jpoint_t* P, const ec_point_t* Q, const ec_curve_t* C, uint32_t* h_out,
                  uint32_t* r_out);

// The generator comb of a built-in context (built on first use), or null for any other context or when
// it cannot be built.
struct ecf_comb;
const ecf_comb* ec_context_comb(const ec_context_t* X);

// Curve-arithmetic temporaries come from the library's own allocator, never a host's.
void* ec_alloc(std::size_t size);
void ec_free(void* p);
