#pragma once
// The policy-server suites' event-log output (warnings and load errors), behind a pointer that tests replace.
#include <lpcfg/idref.h>

#include <cstdint>
#include <string>

namespace lpcfg_pmp {

// Writes one message; text is its one text attribute (none when empty).
using log_sink_t = void (*)(uint16_t id, const std::string& text, const idref* context);
extern log_sink_t logSink;
void log(uint16_t id, const std::string& text, const idref* context = nullptr);

}  // namespace lpcfg_pmp
