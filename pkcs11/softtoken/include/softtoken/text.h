// Fixed-size PKCS#11 text fields: the text, then spaces.
#pragma once

#include <cstddef>
#include <string_view>

namespace softtoken {

// Writes text into field[0, size) padded with spaces. A longer text is cut at the field size, never inside a
// UTF-8 character: the cut goes before that character's first byte.
void copy_padded(unsigned char* field, std::size_t size, std::string_view text);

}  // namespace softtoken
