// The IKE engine's statistics record as module 2 command 5 sends it and the monitors read it.
#pragma once

#include <cstddef>
#include <cstdint>

// 165 u32 words. Words 6 to 41 are 18 pairs (initiator word 6 + 2a, responder word 6 + 2a + 1); words 45 to 154
// count since the engine started (a monitor's "clear" is a baseline subtracted from them); the others are
// current values.
struct IkeInfo {
  static constexpr size_t kWords = 165;
  static constexpr size_t kFirstCumulative = 45;
  static constexpr size_t kLastCumulative = 154;
  uint32_t words[kWords];
};
static_assert(sizeof(IkeInfo) == 660, "sent whole over the bridge");
