#pragma once
// One engine's part states for white-box tests that drive the driver's parts directly: wired as start-up wires
// them, and kept for the test process as a loaded driver keeps its own.
#include "start/state.h"

namespace sievedrv_mod::test {

inline DriverState& engine() {
  static auto* const state = new DriverState;
  return *state;
}

}  // namespace sievedrv_mod::test
