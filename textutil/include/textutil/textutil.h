#pragma once
// Small text conversions that several deliverables compile in from the one source: times and log levels,
// hexadecimal dumps, IPv4 and IPv6 address texts, strict decimal numbers, XML escapes and stack text buffers.
#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

// ---- Times, log levels, hexadecimal ---------------------------------------------------------------------

// A UTC calendar time packed one field a byte from the low end: second, minute, hour, day (1-31), month - 1
// (0-11); the year in bits 40-63. All bits set means no time.
using PackedTime = uint64_t;
inline constexpr PackedTime kNoPackedTime = ~static_cast<PackedTime>(0);

// The first 24 characters of ctime (local time, no line end), or "Bad time".
void time_append_ctime(time_t t, std::string& out);

struct time_text_t {
  const char* text;
  char buffer[32];
};
// Local time "%Y.%m.%d %H:%M:%S" into out.buffer, or the constant "0000.00.00 00:00:00"; returns out.text.
const char* time_format_local(int64_t seconds, time_text_t& out);

// "%u.%u.%u %u:%u:%u" as year, month, day, hour, minute, second. Fields outside the calendar (month 1-12,
// day 1-31, hour 0-23, minute and second 0-59, year 1900 to 2^24 - 1) give kNoPackedTime.
PackedTime packed_time_parse(const char* text);
// True when every field is inside the calendar, second 0-60 (kNoPackedTime is not).
bool packed_time_valid(PackedTime t);
// The formatters give their no-time text for kNoPackedTime and for fields outside the calendar.
void packed_time_format_dotted(PackedTime t, std::string& out);  // "%Y.%m.%d %H:%M:%S GMT"
void packed_time_format_iso(PackedTime t, std::string& out);     // "%Y-%m-%dT%H:%M:%S"
void packed_time_append_local(PackedTime t, std::string& out);   // "%d.%m.%Y %H:%M:%S" in local time
void packed_time_append_gmt(PackedTime t, std::string& out);     // "%d.%m.%Y %H:%M:%S GMT"
time_t packed_time_to_time_t(PackedTime t);                      // -1 for no time

// "DISABLED", "EVENTS", "DETAILS", "VERBOSE" for 0 to 3; `otherwise` for any other value.
const char* log_level_name(uint32_t level, const char* otherwise);

// Upper-case hexadecimal of n bytes: 2n characters, or 3n - 1 with a separator between bytes (0 = none).
void hex_append_upper(const void* bytes, size_t n, std::string& out, char separator);
// The writing step into a buffer of exactly that length (n at least 1); no NUL is written.
void hex_write_upper(const void* bytes, size_t n, char* out, char separator);

// ---- IPv4 and IPv6 address texts ------------------------------------------------------------------------
// IPv4 addresses and masks are host-order u32 values, the first dotted part in the high byte.

struct ip4_addrinfo_t {
  addrinfo* list = nullptr;
  addrinfo* cursor = nullptr;
};
void ip4_addrinfo_open(ip4_addrinfo_t* it, const char* host);
bool ip4_addrinfo_failed(const ip4_addrinfo_t* it);
// The next non-zero IPv4 address of the resolver's answer, in its order; false at the end.
bool ip4_addrinfo_next(ip4_addrinfo_t* it, uint32_t* address);
void ip4_addrinfo_close(ip4_addrinfo_t* it);

char* ip4_to_str(uint32_t address, char buffer[16]);
char* ip4_mask_to_str(uint32_t mask, char buffer[16], bool prefixForm);
char* ip4_subnet_to_str(uint32_t address, uint32_t mask, char buffer[32], bool prefixForm);
char* ip4_range_to_str(uint32_t low, uint32_t high, char buffer[33], bool prefixForm);
// 32 minus the trailing zero bits; 0 for the mask 0.
uint32_t ip4_mask_prefix_length(uint32_t mask);

// A strict dotted address (four parts of 1+ digits, each at most 255, nothing around); 0 for anything else.
uint32_t ip4_from_str(const char* text);
// "a.b.c.d", "a..b" (b not below a), "a/n" (n <= 32), "a/m.m.m.m" or "a:m.m.m.m" (contiguous mask).
bool ip4_range_from_str(const char* text, uint32_t* low, uint32_t* high);
// The same forms over a text of the given length ("a..b" must not be reversed; a dotted mask must be
// contiguous; the second address and the mask must fill the rest of the text).
bool ip4_range_from_span(const char* text, size_t length, uint32_t* low, uint32_t* high);

// A text that need not end with a NUL; reading past the end gives the character 0.
struct text_span_t {
  const char* pos;
  const char* end;
};
// The position just after a dotted address at the start, or null.
const char* ip4_parse_prefix(const char* text, uint32_t* address);
const char* ip4_parse_span(text_span_t span, uint32_t* address);
// Only digits and dots, at least one dot.
bool is_dotted_number(const char* text);
bool ip4_range_is_subnet(uint32_t low, uint32_t high);
bool ip4_range_to_mask(uint32_t low, uint32_t high, uint32_t* mask);
void ip4_common_prefix(uint32_t a, uint32_t b, uint32_t* network, uint32_t* mask);

// Eight hexadecimal groups with one optional "::" standing for one or more zero groups, optionally inside
// brackets; an empty text is the address ::. No dotted IPv4 tail, no zone.
bool ip6_from_str(const char* text, size_t length, uint16_t groups[8]);
char* ip6_to_str(const uint8_t address[16], char buffer[65]);
// Masks are four 32-bit words in network byte order.
void ip6_mask_from_prefix(uint8_t prefix, uint32_t mask[4]);
uint32_t ip6_prefix_from_mask(const uint32_t mask[4]);
void ip6_range_from_prefix(const uint8_t address[16], uint8_t prefix, uint8_t low[16], uint8_t high[16]);
void ip6_range_from_mask(const uint8_t address[16], const uint32_t mask[4], uint8_t low[16], uint8_t high[16]);
void ip6_high_from_mask(const uint8_t address[16], const uint32_t mask[4], uint8_t high[16]);
bool ip6_range_to_mask(const uint8_t low[16], const uint8_t high[16], uint32_t mask[4]);
// 1 to 4 hexadecimal digits, high byte first; an empty span leaves out unchanged.
bool ip6_group_from_hex(const char* begin, const char* end, uint8_t out[2]);

// Strict decimal numbers: digits only, at least one, nothing after.
bool u16_from_str(const char* text, uint16_t* value);
bool u16_range_from_str(const char* text, uint16_t* low, uint16_t* high);
bool u8_from_str(const char* text, uint8_t* value);
bool u8_range_from_str(const char* text, uint8_t* low, uint8_t* high);

// ---- UTF-8 texts ----------------------------------------------------------------------------------------

// Where a UTF-8 text longer than `limit` bytes is cut so that no character is split (a split one reaches a reader as
// a stray '?'): `limit` or up to three bytes less. `text` must hold more than `limit` bytes. A longer run of
// continuation bytes is malformed anyway and is cut where the limit falls.
size_t utf8_cut(const char* text, size_t limit);

// ---- XML texts -----------------------------------------------------------------------------------------

// A text as an XML attribute value or element text: markup escaped, tab and line ends as character references
// (a parser would turn them into blanks), and every byte XML 1.0 cannot carry (control bytes, invalid or
// overlong UTF-8, surrogates, U+FFFE and U+FFFF) as '?'.
std::string xml_escape(const std::string& text);

// ---- Inline text buffers --------------------------------------------------------------------------------

// A growable byte buffer that keeps short texts in its own storage. One byte after the text is always
// available for a NUL.
template <size_t N>
class TextBuf {
public:
  TextBuf() = default;
  TextBuf(const TextBuf&) = delete;
  TextBuf& operator=(const TextBuf&) = delete;
  ~TextBuf() {
    if (data != inline_storage) delete[] data;
  }

  // Shrinking keeps the storage; growing past the capacity moves the text into a block of n + 32 bytes.
  void resize(uint64_t n) {
    if (capacity > n) {
      length = n;
      return;
    }
    uint8_t* block = new uint8_t[n + 32];
    if (length) std::memcpy(block, data, length);
    if (data != inline_storage) delete[] data;
    data = block;
    capacity = n + 32;
    length = n;
  }
  bool isInline() const { return data == inline_storage; }
  std::string str() const { return std::string(reinterpret_cast<const char*>(data), length); }
  // The text with a NUL written after it.
  const char* c_str() {
    data[length] = 0;
    return reinterpret_cast<const char*>(data);
  }

  uint8_t inline_storage[N];
  uint64_t length = 0;
  uint64_t capacity = N;
  uint8_t* data = inline_storage;
};

template <size_t N>
class TextBufWriter {
public:
  explicit TextBufWriter(TextBuf<N>& b) : buf(&b), cursor(b.length) {}
  TextBufWriter& write(const void* bytes, uint64_t n) {
    buf->resize(cursor + n);
    if (n) std::memcpy(buf->data + cursor, bytes, n);
    cursor = buf->length;
    return *this;
  }
  TextBufWriter& write(const std::string& s) { return write(s.data(), s.size()); }
  TextBufWriter& write(const char* s) { return write(s, std::strlen(s)); }
  // Appends the decimal text; a failed print leaves the text as it was.
  TextBufWriter& putUint(uint32_t value);

  TextBuf<N>* buf;
  uint64_t cursor;
};

using TextBuf512 = TextBuf<512>;
using TextBuf128 = TextBuf<128>;
using TextBuf512Writer = TextBufWriter<512>;
using TextBuf128Writer = TextBufWriter<128>;

extern template class TextBufWriter<512>;
extern template class TextBufWriter<128>;
