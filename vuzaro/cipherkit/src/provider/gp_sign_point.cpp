// Validation of public points against their curve, the subgroup included.

#include <cipherkit/ec.h>

#include "gp_sign_internal.h"

bool gp_public_point_ok(uint32_t curve, const uint8_t* xy_be) {
  const ec_context_t* X = gp_curve_context(static_cast<int>(curve));
  // The engine's check covers the subgroup on curves with a cofactor.
  return X != nullptr && ec_public_key_is_valid(X, xy_be) == 1;
}
