// Dotted OID text to DER content octets and back (X.690 8.19).
#include <derkit/oid_map.h>

#include <cstdio>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one decimal arc at p (a digit is known to be there) up to "." or end; false on any other
// character or a value above 32 bits.
bool read_arc(const char*& p, const char* end, uint32_t& value) {
  while (p < end && *p == '0') ++p;
  uint64_t v = 0;
  for (; p < end && *p != '.'; ++p) {
    if (!is_digit(*p)) return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > 0xFFFFFFFFu) return false;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

// Appends value in base 128, most significant group first; false when it would pass the limit.
bool put_base128(uint32_t value, unsigned char* out, size_t& n, size_t limit) {
  unsigned char groups[5];
  size_t g = 0;
  do {
    groups[g++] = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  if (n + g > limit) return false;
  while (g > 1) out[n++] = static_cast<unsigned char>(0x80 | groups[--g]);
  out[n++] = groups[0];
  return true;
}

}  // namespace

size_t oid_str_to_asn_(const char* begin, const char* end, unsigned char (&out)[512]) {
  constexpr size_t limit = 506;
  if (begin == nullptr || end == nullptr || begin >= end || !is_digit(*begin)) return 0;
  const char* p = begin;
  uint32_t first = 0;
  if (!read_arc(p, end, first) || first > 2) return 0;
  if (p == end) return 0;  // a single arc is no OID
  size_t n = 0;
  bool second = true;
  while (p < end) {
    ++p;  // the "."
    if (p == end || !is_digit(*p)) return 0;
    uint32_t arc = 0;
    if (!read_arc(p, end, arc)) return 0;
    if (second) {
      // Under arcs 0 and 1 the second arc is below 40 (X.660), else the encoding is ambiguous.
      if (first < 2 && arc >= 40) return 0;
      uint64_t combined = uint64_t{first} * 40 + arc;
      if (combined > 0xFFFFFFFFu) return 0;
      arc = static_cast<uint32_t>(combined);
      second = false;
    }
    if (!put_base128(arc, out, n, limit)) return 0;
  }
  return n;
}

bool oid_asn_to_str_(const unsigned char* begin, const unsigned char* end, std::string& out) {
  if (begin == nullptr || end == nullptr || begin >= end) return false;
  bool first = true;
  const unsigned char* p = begin;
  while (p < end) {
    uint32_t v = 0;
    bool complete = false;
    while (p < end) {
      unsigned char b = *p++;
      if (v > (0xFFFFFFFFu >> 7)) return false;
      v = (v << 7) | (b & 0x7F);
      if (!(b & 0x80)) {
        complete = true;
        break;
      }
    }
    if (!complete) return false;
    char buf[32];
    const char* sep = p < end ? "." : "";
    if (first) {
      uint32_t a = v < 80 ? v / 40 : 2;
      uint32_t b = v < 80 ? v % 40 : v - 80;
      std::snprintf(buf, sizeof buf, "%u.%u%s", a, b, sep);
      first = false;
    } else {
      std::snprintf(buf, sizeof buf, "%u%s", v, sep);
    }
    out += buf;
  }
  return true;
}
