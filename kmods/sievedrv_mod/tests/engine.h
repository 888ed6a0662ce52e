#pragma once
// One engine's part states for white-box tests that drive the driver's parts directly: wired as start-up wires
// them, and kept for the test process as a loaded driver keeps its own.
#include "start/state.h"

namespace sievedrv_mod::test {

inline DriverState& engine() {
  static auto* const state = new DriverState;
  return *state;
}

// An interface-id table of a test's own whose workers are the test engine's.
struct EngineNiid : NiidState {
  EngineNiid() { workers = &engine().workers; }
};

// Protected ranges of a test's own that log to the test engine's log.
struct EngineProtect : ProtectState {
  EngineProtect() { log = &engine().core.log; }
};

}  // namespace sievedrv_mod::test
