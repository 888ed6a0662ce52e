#pragma once
// The processor-list text of the packet engine's THREADS_MASK setting, read one way by the front ends that check
// it and by the daemon that turns it into the engine's processor mask.
#include <bitset>
#include <cstddef>
#include <string_view>

// Processor numbers go up to 2047.
inline constexpr size_t kCpuListMaxProcessor = 2047;
// Bit n stands for processor n; the empty set stands for every processor.
using CpuSet = std::bitset<kCpuListMaxProcessor + 1>;

// Reads a processor list into set (cleared first) and says whether the text is one:
// - "x" or "0x", then 32-bit hexadecimal words joined by "," or ".", the first word the most significant and the
//   last covering processors 0 to 31;
// - "ALL", "*" or "-": every processor (the empty set);
// - otherwise numbers (0..2047) and ranges "lo-hi" joined by ","; an open "lo-" ends at 2047 and a reversed range
//   is swapped.
// A number or word may have blanks or tabs before it and nothing after it. On false the set holds what was read
// before the fault and means nothing.
bool cpu_list_parse(std::string_view text, CpuSet& set);
