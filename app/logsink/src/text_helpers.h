#pragma once
// The daemon's small text conversions that the event log prints with (compiled into every component that
// prints them).
#include <cstdint>

namespace elog {

// "%u.%u.%u.%u" of a host-order IPv4 address, most significant byte first, into a 16-byte buffer.
char* ip4_to_str(uint32_t address, char buffer[16]);

// "DISABLED", "EVENTS", "DETAILS", "VERBOSE" for 0..3, the default text for any other value.
const char* log_level_name(int32_t level, const char* otherwise = "UNKNOWN");

struct time_text_t {
  const char* text;
  char buffer[32];
};
// Local time "%Y.%m.%d %H:%M:%S", or "0000.00.00 00:00:00" when it cannot be converted; returns out.text.
const char* time_format_local(int64_t seconds, time_text_t& out);

}  // namespace elog
