// The engine writes its log lines as finished texts; the event log takes a catalogue id and its fields. This finds
// the fields of a finished text under the catalogue text of its id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct IkeLogField {
  char conversion;  // 's', 'u' or 'd'
  std::string text;
};

// The fields that turn `format` ("%s", "%u" and "%d" conversions, "%%") into `text`; false when the text does not
// follow the format, or the format has another conversion. Where fields meet without text between them, the last
// takes what they share (the line reads the same).
[[nodiscard]] bool ike_log_fields(std::string_view format, std::string_view text, std::vector<IkeLogField>& out);
