// The three protocol records (AH, ESP, IPcomp) of a Child SA negotiation and the operations on them.
#pragma once

#include <cstdint>

struct IkeChildProto {
  uint32_t word;
  uint32_t spi;            // SPI or CPI allocated for this side, 0 when none
  uint64_t keys[4];        // key handles of the crypto adapter
  uint32_t transforms[3];  // transform ids by kind 1 to 3, 0 when none
};

using IkeChildProtos = IkeChildProto[3];

void ike_release_proposal_spis(const IkeChildProtos& records);
void ike_child_keys_release(IkeChildProtos& records);
// Moves index to the next record (0, 1, 2; 3 starts at 0) with a transform of kind index + 1; writes
// index and kind back; false when none is left.
[[nodiscard]] bool ike_rotate_index(const IkeChildProtos& records, uint32_t& index, uint32_t& kind);
// Key-usage flag of a transform's key: kind 1 64, kind 2 65 (combined mode) or 1, kind 3 2, else 0.
uint32_t ike_transform_flag(uint32_t kind, uint32_t algorithm);
