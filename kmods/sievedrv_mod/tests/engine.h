#pragma once
// One engine's part states for white-box tests that drive the driver's parts directly: wired as start-up wires
// them, and kept for the test process as a loaded driver keeps its own.
#include "filter/fcache.h"
#include "start/state.h"

namespace sievedrv_mod::test {

inline DriverState& engine() {
  static auto* const state = [] {
    auto* s = new DriverState;
    fcache_bind(s->filter);
    return s;
  }();
  return *state;
}

// An interface-id table of a test's own whose workers are the test engine's.
struct EngineNiid : NiidState {
  EngineNiid() { workers = &engine().workers; }
};

}  // namespace sievedrv_mod::test
