// Slot labels and serial numbers, made from the name of a slot's first container.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace emutoken1 {

// 16 blanks; then from the text after its first '\' (the whole text without one), each of at most 8 bytes
// gives two lower-case hexadecimal digits, the low half of the byte first.
std::string hex_serial(std::string_view text);

// A smart card's serial: from the media part of the name (after its first '\', up to the next), the text after
// its first '_' (after its second when it has one), cut to 16 bytes and padded with blanks; without '_' (or
// without '\'), hex_serial of the media part (of the whole name).
std::string serial_from_name(std::string_view name);

struct SlotName {
  std::string label;
  std::string serial;  // 16 bytes
};

// A smart card's slot is labelled after the name's first '\' and numbered by serial_from_name; any other slot
// is labelled with the whole name and numbered by hex_serial.
SlotName slot_name(bool smart_card, std::string_view name);

// The name of a container the module creates in a reader: "\\.\READER\<seconds>-<n>", the time (low 32 bits)
// and a per-module counter, so that two created in one second differ.
std::string new_container_name(std::string_view reader, uint64_t seconds);

}  // namespace emutoken1
