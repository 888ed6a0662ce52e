#pragma once
// The security label of the IP Basic Security Option (RFC 1108, option type 130) as ipopt_sec reads it.
#include <cstdint>

namespace sievedrv_mod {

// Decodes the option's data bytes (those after its type and length bytes): the classification byte 0xAB, then
// protection-authority bytes whose bit 0 says another follows; their bits 1 to 7, least significant first, give
// the level (label bits 0 to 7) and the categories (label bits 8 onward, at most 64). 13 or more data bytes give
// level 0 and no categories. Nonzero for a well-formed label.
int bso_label_decode(const uint8_t* data, uint32_t len, uint8_t* level, uint64_t* categories);

}  // namespace sievedrv_mod
