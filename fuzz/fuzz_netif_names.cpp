// Interface names as the XML dump and the load messages show them: any bytes may come from the system. The escaped
// name must be markup-free, valid UTF-8 made of XML characters, with only the entities the dump uses.
#include <kernel_link/netif.h>
#include <textutil/textutil.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Length of a valid UTF-8 sequence at s[i] of an XML character from U+0020 up, 0 when there is none.
size_t utf8_length(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (b(i) >= 0x20 && b(i) < 0x80) return 1;
  size_t n = b(i) >= 0xF0 ? 4 : b(i) >= 0xE0 ? 3 : b(i) >= 0xC2 ? 2 : 0;
  if (n == 0 || b(i) > 0xF4 || i + n > s.size()) return 0;
  uint32_t code = b(i) & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    code = code << 6 | (b(i + k) & 0x3F);
  }
  const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF)
    return 0;
  return n;
}

void check_escaped(const std::string& out) {
  static const char* const entities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#9;", "&#10;", "&#13;"};
  for (size_t i = 0; i < out.size();) {
    if (out[i] == '<' || out[i] == '>' || out[i] == '"' || out[i] == '\'') __builtin_trap();
    if (out[i] == '&') {
      size_t n = 0;
      for (const char* e : entities)
        if (out.compare(i, std::strlen(e), e) == 0) n = std::strlen(e);
      if (n == 0) __builtin_trap();
      i += n;
      continue;
    }
    const size_t n = utf8_length(out, i);
    if (n == 0) __builtin_trap();
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string escaped = xml_escape(name);
  check_escaped(escaped);
  // Every byte of the name gives at least one character.
  size_t characters = 0;
  for (size_t i = 0; i < escaped.size(); ++i) characters += (static_cast<unsigned char>(escaped[i]) & 0xC0) != 0x80;
  if (characters < 1 && size > 0) __builtin_trap();
  NetInterfaceInfo info;
  info.name = name;
  info.address.assign(size % 5, 0x0A000001);
  const std::string text = kernel_link::RNetworkInterfacesManager::list_text({info});
  if (text.compare(0, 4, "\\\n\t ") != 0) __builtin_trap();
  return 0;
}
