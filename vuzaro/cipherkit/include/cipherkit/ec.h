// GOST R 34.10 elliptic curves: the eleven built-in curve contexts, point arithmetic on short
// Weierstrass curves, scalar multiplication, signatures (GOST R 34.10-2001/2012) and the VKO shared
// point (RFC 4357, RFC 7836). Every number at the operation interface is a big-endian byte string:
// keys, k, e and UKM of L bytes, points x || y of F bytes each, signatures r || s (F = L for every
// built-in context).
//
// Secret scalars (private keys, the signature's k, the VKO multiplier) go through a fixed-window
// multiplication whose operation sequence and table accesses do not depend on the scalar; the
// double-base chain multiplication is kept for public scalars.
#pragma once
#include <cipherkit/export.h>

#include <cstdint>

#include <cipherkit/bignum.h>

// Affine point, x then y. An affine operand with y = 0 stands for the point at infinity.
struct ec_point_t {
  uint32_t x[kBnMaxWords];
  uint32_t y[kBnMaxWords];
};

// Jacobian point (X/Z^2, Y/Z^3); Z = 0 is the point at infinity.
struct ec_jpoint_t {
  uint32_t x[kBnMaxWords];
  uint32_t y[kBnMaxWords];
  uint32_t z[kBnMaxWords];
};

// Odd multiples of a point: entry j holds (2j + 1) P for j = 0..count.
struct ec_table_t {
  ec_point_t p[512];
  uint32_t count;
};

struct ec_curve_t {
  uint32_t a[kBnMaxWords];
  uint32_t b[kBnMaxWords];
  uint32_t cofactor[kBnMaxWords];
  bn_modulus_t p;
  uint32_t a_is_minus3;  // a = p - 3: the doubling takes its shortcut
};

struct ec_context_t {
  bn_modulus_t q;
  ec_curve_t curve;
  ec_point_t g;
  ec_table_t table;
  uint32_t ready;  // 1 once the fixed-base table is complete; contexts that are not ready are refused
};

inline constexpr uint32_t kEcCurveCount = 11;

// ---- Curve contexts -------------------------------------------------------------------------------

// Builds the eleven contexts (once; later calls do nothing) after setting the 64-bit switch. Returns
// the number of contexts that could not be built (0 normally).
CIPHERKIT_API uint32_t ec_contexts_init(int fast64);
// The context of index 0..10 when it is built and ready, else null.
CIPHERKIT_API const ec_context_t* gp_curve_context(int index);

// record: a, b, p, q (field_len bytes each, big-endian), the cofactor byte, then g's x and y. Lengths
// 32 or 64 and equal, else 1; 3 when the fixed-base table cannot be built; 0 on success.
CIPHERKIT_API int ec_context_init(ec_context_t* ctx, const uint8_t* record, uint32_t field_len, uint32_t order_len);
CIPHERKIT_API int ec_context_init256(ec_context_t* ctx, const uint8_t* record);
CIPHERKIT_API int ec_context_init512(ec_context_t* ctx, const uint8_t* record);
CIPHERKIT_API void ec_curve_from_bytes(ec_curve_t* curve, const uint8_t* a, const uint8_t* b, const uint8_t* cofactor,
                                       uint32_t cofactor_len, const uint8_t* p, uint32_t len);

// ---- Points ---------------------------------------------------------------------------------------

CIPHERKIT_API void ec_point_from_bytes(ec_point_t* P, const uint8_t* x, const uint8_t* y, uint32_t len);
CIPHERKIT_API void ec_point_to_bytes(uint8_t* out, const ec_point_t* P, uint32_t field_len);
CIPHERKIT_API void ec_to_jacobian(ec_jpoint_t* J, const ec_point_t* P, const bn_modulus_t* p);
CIPHERKIT_API void ec_copy_affine(ec_point_t* R, const ec_point_t* P);
CIPHERKIT_API void ec_copy_jacobian(ec_jpoint_t* R, const ec_jpoint_t* P);
CIPHERKIT_API void ec_set_infinity(ec_jpoint_t* J, const bn_modulus_t* p);
CIPHERKIT_API void ec_dbl(ec_jpoint_t* R, const ec_jpoint_t* P, const ec_curve_t* C);
CIPHERKIT_API void ec_tpl(ec_jpoint_t* R, const ec_jpoint_t* P, const ec_curve_t* C);
CIPHERKIT_API void ec_dbl_affine(ec_jpoint_t* R, ec_jpoint_t* aux, const ec_point_t* P, const ec_curve_t* C);
CIPHERKIT_API void ec_madd(ec_jpoint_t* R, const ec_jpoint_t* P, const ec_point_t* Q, const ec_curve_t* C);
CIPHERKIT_API void ec_dbl_add(ec_jpoint_t* R, const ec_jpoint_t* P, const ec_point_t* Q, const ec_curve_t* C);
CIPHERKIT_API void ec_to_affine(ec_point_t* P, const ec_jpoint_t* J, const bn_modulus_t* p);
// 1 when 0 <= x, y < p, y^2 = x^3 + a x + b and the point is not the neutral one.
CIPHERKIT_API int ec_point_is_valid(const ec_curve_t* C, const ec_point_t* P);

// ---- Scalar multiplication ------------------------------------------------------------------------

CIPHERKIT_API int ec_table_build(const ec_point_t* P, ec_table_t* T, uint32_t w, uint32_t c, const ec_curve_t* C);
// Double-base chain of the n-word scalar k (digits room for 513 entries); returns its length.
CIPHERKIT_API uint32_t ec_recode(int32_t* digits, uint8_t* bases, const uint32_t* k, uint32_t n, uint32_t w,
                                 uint32_t c);
CIPHERKIT_API int ec_mul_table(ec_point_t* R, const ec_table_t* T, const uint32_t* k, uint32_t n, uint32_t w,
                               uint32_t c, const ec_curve_t* C);
CIPHERKIT_API uint32_t ec_windows(const uint32_t* k, uint32_t n, uint32_t w, uint8_t* out);
CIPHERKIT_API void ec_joint_table(const ec_point_t* G, const ec_point_t* Q, ec_point_t* T16, const ec_curve_t* C);
// R = u1 G + u2 Q (public scalars); 0 on success, 3 when memory is short (R untouched).
CIPHERKIT_API int ec_mul_double(ec_point_t* R, const ec_point_t* G, const ec_point_t* Q, const uint32_t* u1,
                                const uint32_t* u2, uint32_t n, const ec_curve_t* C);
// R = k P for a secret k below q, from the table of P (entries 0..15 used); same operations for every
// k. 0 on success, 3 for k = 0 (mod q; R is then (0, 0)) or a table with fewer than 16 entries.
CIPHERKIT_API int ec_mul_secret(ec_point_t* R, const ec_table_t* T, const uint32_t* k, const bn_modulus_t* q,
                                const ec_curve_t* C);

// ---- Operations on a context (results 0 on success) -----------------------------------------------

// random null: d used as given. Else d = random mod q written back (2 when zero). Q (or null) = d G; 3
// when the multiplication fails; 1 without a d buffer.
CIPHERKIT_API int ec_make_key(const ec_context_t* X, const uint8_t* random, uint8_t* d, uint8_t* Q);
// 2 when k mod q, r or s is zero (draw another k); 3 when the multiplication fails.
CIPHERKIT_API int ec_sign(const ec_context_t* X, const uint8_t* d, const uint8_t* k, const uint8_t* e, uint8_t* out);
// 0 valid, 1 invalid (also for a public key that is not a valid curve point; its subgroup is not tested).
CIPHERKIT_API int ec_verify(const ec_context_t* X, const uint8_t* Q, const uint8_t* e, const uint8_t* sig);
// out = (cofactor * UKM * d mod q) * peer. 1 when ukm_len exceeds L or is not a multiple of 4, or when
// ec_public_key_is_valid refuses the peer point; 3 when the multiplication fails or gives the neutral
// point (out is then unwritten).
CIPHERKIT_API int ec_vko(const ec_context_t* X, const uint8_t* d, const uint8_t* peer, const uint8_t* ukm,
                         uint32_t ukm_len, uint8_t* out);
// Checks a big-endian x || y against the context: 1 when it is a point of the curve (coordinates below p,
// not the neutral point) and, on a curve with a cofactor, of the subgroup of order q (q P = O); else 0.
CIPHERKIT_API int ec_public_key_is_valid(const ec_context_t* X, const uint8_t* xy);
