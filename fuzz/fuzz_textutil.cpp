// The address, number and time readers of textutil over any text: no crash, and what they accept formats back
// to a text they read to the same value.
#include <textutil/textutil.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();
  uint32_t low, high;
  if (ip4_range_from_str(c, &low, &high) && low > high) std::abort();
  if (ip4_range_from_span(text.data(), text.size(), &low, &high)) {
    if (low > high) std::abort();
    char buffer[33];
    uint32_t l2, h2;
    ip4_range_to_str(low, high, buffer, true);
    if (!ip4_range_from_span(buffer, std::strlen(buffer), &l2, &h2) || l2 != low || h2 != high) std::abort();
  }
  const uint32_t a = ip4_from_str(c);
  if (a) {
    char buffer[16];
    if (ip4_from_str(ip4_to_str(a, buffer)) != a) std::abort();
  }
  uint16_t groups[8];
  if (ip6_from_str(text.data(), text.size(), groups)) {
    uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
      bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
      bytes[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    char buffer[65];
    ip6_to_str(bytes, buffer);
    uint16_t again[8];
    // inet_ntop may print a dotted IPv4 tail, which the reader refuses by design.
    if (!std::strchr(buffer, '.') &&
        (!ip6_from_str(buffer, std::strlen(buffer), again) || std::memcmp(again, groups, sizeof groups) != 0))
      std::abort();
  }
  uint16_t u16a, u16b;
  u16_range_from_str(c, &u16a, &u16b);
  uint8_t u8a, u8b;
  u8_range_from_str(c, &u8a, &u8b);
  const PackedTime t = packed_time_parse(c);
  if (t != kNoPackedTime) {
    std::string s;
    packed_time_format_dotted(t, s);
    if (s.size() < 4 || packed_time_parse(s.c_str()) != t) std::abort();
  }
  return 0;
}
