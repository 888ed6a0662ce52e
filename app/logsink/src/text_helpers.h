#pragma once
// The daemon's small text conversions that the event log prints with, from the shared textutil source.
#include <textutil/textutil.h>

#include <cstdint>

namespace elog {

using ::ip4_to_str;
using ::time_format_local;
using ::time_text_t;

// "DISABLED", "EVENTS", "DETAILS", "VERBOSE" for 0..3, the default text for any other value.
inline const char* log_level_name(int32_t level, const char* otherwise = "UNKNOWN") {
  return ::log_level_name(static_cast<uint32_t>(level), otherwise);
}

}  // namespace elog
