#include <softtoken/text.h>

#include <cstring>

namespace softtoken {

void copy_padded(unsigned char* field, std::size_t size, std::string_view text) {
  std::size_t n = text.size();
  if (n > size) {
    n = size;
    // Step back over continuation bytes to the first byte of the character that does not fit.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(field, text.data(), n);
  std::memset(field + n, ' ', size - n);
}

}  // namespace softtoken
