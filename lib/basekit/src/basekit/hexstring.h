// Byte strings as lower-case hexadecimal text and back; XML elements keep binary bodies this way.
#pragma once

#include <cstddef>
#include <string>

// out := two lower-case hex digits per byte, high nibble first.
void toHexString(std::string& out, const char* data, size_t length);

// out := the bytes of hex (either case). An odd length leaves out untouched; a pair that is not
// two hex digits stops the conversion there, and the rest of out keeps its earlier bytes
// (0 where out had to grow).
void fromHexString(std::string& out, const std::string& hex);
