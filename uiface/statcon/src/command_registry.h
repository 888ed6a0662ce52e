// The commands of the tree that live in files of their own: each such file registers its handler with a static
// object, so that the tree (and its usage text) stays whole whichever of them a build holds.
#pragma once

#include <monitor/cli_usage.h>

#include <cstdint>
#include <string>
#include <vector>

namespace statcon {

// The statistics command: statistics type (bit mask), operation (0 none, 1 clear, 2 restore), view (0 table,
// 1 list, 2 JSON).
using StatisticsHandler = void (*)(uint32_t type, uint32_t operation, uint32_t view);
// A command that parses the words after its option with a tree of its own; false when none of its forms took the
// words (its parser has said why), which ends the run with the usage status.
using ExtendedHandler = bool (*)(std::vector<std::string>& words, cli::usage_base& usage);

enum class ExtendedCommand { States, Filters, Proxies };

struct CommandHandlers {
  StatisticsHandler statistics = nullptr;
  ExtendedHandler states = nullptr;
  ExtendedHandler filters = nullptr;
  ExtendedHandler proxies = nullptr;
};

CommandHandlers& command_handlers();

struct RegisterStatistics {
  explicit RegisterStatistics(StatisticsHandler handler) { command_handlers().statistics = handler; }
};

struct RegisterExtended {
  RegisterExtended(ExtendedCommand which, ExtendedHandler handler);
};

}  // namespace statcon
