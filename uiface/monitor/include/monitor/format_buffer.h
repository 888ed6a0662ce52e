// Short value texts of the monitor's printers: numbers with grouped digits, counter pairs, SPIs, ports,
// addresses, times and durations, written into a reusable buffer.
#pragma once

#include <textutil/textutil.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// A text buffer with 1024 bytes of its own storage and a write position (normally 0). A formatter writes its
// text at the write position, NUL-terminated, and returns it; the text stays valid until the next formatter
// writes at the same position. The printf-based formatters write at most the room left after the position and
// cut the text there. appendHex, append and the append* numbers grow the buffer and move the position behind
// what they wrote.
class MonFormatBuffer {
public:
  MonFormatBuffer() = default;
  MonFormatBuffer(const MonFormatBuffer&) = delete;
  MonFormatBuffer& operator=(const MonFormatBuffer&) = delete;

  // An IKE SPI or IKE SA id as the daemon sends it (a little-endian u64): 16 upper-case hex digits, most significant
  // first, which is the SPI's wire order.
  const char* formatIkeSpi(uint64_t spi);
  const char* formatSpiPair(uint64_t first, uint64_t second);  // "<hex>.<hex>"
  // 8 hex digits; for protocol 2 (an IPcomp compression parameter index) 4 digits of the first two bytes.
  const char* formatIPsecSpi(const uint8_t spi[4], uint32_t protocol);
  const char* formatFloat(float value);       // "%.2f"
  const char* formatGrouped(uint64_t value);  // 1234567 -> "1 234 567"
  const char* formatUInt(uint32_t value);     // "%u"
  const char* formatIPv4(uint32_t address);   // host order; "?" for 0
  // "Any" for 0, "%u(%s)" when the service database names the port for the protocol, else "%u".
  const char* formatPort(uint16_t port, const char* protocol);
  const char* formatCountPair(uint64_t a, uint64_t b);                           // "a (b)"
  const char* formatCountPairGrouped(uint64_t a, uint64_t b);                    // "a (b)", grouped
  const char* formatPair(uint64_t a, uint64_t b);                                // "a / b", grouped
  const char* formatSumPair(uint64_t a, uint64_t b);                             // "a+b (a / b)", grouped
  const char* formatDoublePair(uint64_t a, uint64_t b, uint64_t c, uint64_t d);  // "a (b) / c (d)"
  const char* formatPair32(uint32_t a, uint32_t b);
  const char* formatDoublePair32(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
  const char* formatTriple32(uint32_t a, uint32_t b, uint32_t c);
  const char* formatSaCounts(uint32_t esp, uint32_t ah, uint32_t ipcomp);
  // The IKEv1 and IKEv2 SA counts of the IKE information record.
  const char* formatIkev1Counts(uint32_t initiated, uint32_t responded, uint32_t halfOpen);
  const char* formatIkev2Counts(uint32_t initiated, uint32_t responded, uint32_t halfOpen);
  const char* formatRatio(uint64_t a, uint64_t b);  // "%.2f" of a / b; empty when either is 0
  const char* formatTextPair(std::string_view first, std::string_view second);  // "first (second)", grouped
  const char* formatGroupedText(std::string_view text);
  // Two decimal texts: "sum (first / second)", grouped. A text longer than 64 characters shows as
  // "internal error" and counts as 0.
  const char* formatRateSum(std::string_view first, std::string_view second);
  const char* formatTime(time_t time);  // local "%Y.%m.%d %H:%M:%S"; empty for 0; "Bad time"
  const char* formatTimePair(time_t first, time_t second);
  // "%u days %u hours %u minutes %u seconds", shorter forms below a day, an hour and a minute.
  const char* formatDuration(uint64_t seconds);

  void appendHex(const void* bytes, size_t count);
  void append(std::string_view text);
  void appendUInt(uint32_t value);
  void appendGrouped(uint64_t value);
  void appendULL(uint64_t value);
  // Sets the used length; growing past the capacity moves the text into a heap block of n + 32 bytes.
  void resize(uint64_t n) { buf_.resize(n); }

  // The whole text from offset 0 to the write position.
  const char* text();
  uint64_t position() const { return pos_; }
  void setPosition(uint64_t pos);
  bool isInline() const { return buf_.isInline(); }

private:
  const char* print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The text just printed at the write position, its digit runs grouped in the room behind it.
  const char* grouped(const char* text);
  const char* hexText(const void* bytes, size_t count);
  void reserveBehindPosition(uint64_t room);

  TextBuf<1024> buf_;
  uint64_t pos_ = 0;
};

// Appends to a string at a write position: texts, "%.2f" of a float, "%llu" of a number.
class StringSink {
public:
  explicit StringSink(std::string& out, size_t position = 0) : out_(&out), pos_(position) {}
  StringSink& append(std::string_view text);
  StringSink& appendFloat(float value);
  StringSink& appendULL(uint64_t value);
  size_t position() const { return pos_; }

private:
  std::string* out_;
  size_t pos_;
};

// "%u" into the caller's 12 bytes.
const char* mon_format_uint(uint32_t value, char buffer[12]);
// "left (total)" seconds of an SA's lifetime, or "Unlimited" when it has no expiry.
void mon_format_lifetime(time_t creation, time_t expiry, std::string& out);
// The text with a blank before every group of three digits that has more digits to its left in the same run of
// digits (at most 32 blanks), written NUL-terminated into destination; the text itself when it is shorter than 4
// characters or the room is less than its length plus a third of it (and one for the NUL).
std::string_view mon_group_digits(std::string_view text, char* destination, size_t room);
// "%u.%u.%u.%u" of a host-order address, most significant octet first.
void mon_append_ipv4(uint32_t address, std::string& out);
// 16 hexadecimal digits (either case) as the number they spell, first digit most significant: the IKE SA id whose
// formatIkeSpi text they are; 0 for any other character or a shorter text.
uint64_t mon_parse_hex64(const char* text);
// The IKE SA id as the daemon's event log names the SA in each record's context: the number's 8 bytes as they sit in
// memory, 16 upper-case hex digits; the log view's filter finds the SA's records by it.
std::string mon_ike_log_id(uint64_t id);
// The id whose mon_ike_log_id text spells the number `spelled` (mon_parse_hex64 of that text).
uint64_t mon_ike_id_of_log_text(uint64_t spelled);
