// The log's path for a test: where the file writer writes, empty when no file is open.
#pragma once

#include <string>

#include <provset/provset.h>

namespace provset {

std::string log_file_path();
// The current level, and the sink ZP_Conf_InitLog remembers for user plug-ins.
int32_t log_level();
ZPLogSink conf_log_sink();
// Size past which the log file restarts.
inline constexpr long kLogMaxSize = 10000000;

}  // namespace provset
