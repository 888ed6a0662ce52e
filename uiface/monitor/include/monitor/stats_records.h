// The statistics records the daemon sends the monitors, as the monitors read them, and their readers:
// mon_read_stats decodes one reply into one record. The IKE engine's counters are the shared IkeInfo record
// (bridge module 2 command 5), its words read in host order; the others are filter counts (module 4 command 4),
// SA counts (3/5), the filter hash cache (4/5), the event manager's queues (33/0) and the dispatcher text (3/20).
#pragma once

#include <bridge/ike_info.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace MON {

// The filter database's list sizes. The daemon sends four u64 counts; the monitors show their low 32 bits.
struct FiltDBStatistics_t {
  static constexpr size_t kSize = 32;

  uint32_t alt = 0;
  uint32_t main = 0;
  uint32_t dynamic = 0;
  uint32_t deleted = 0;
};

// The SA database's pair and bundle counts (the trailing u64 of the reply is not read).
struct IPsecStatistics_t {
  static constexpr size_t kSize = 24;

  uint32_t esp = 0;
  uint32_t ah = 0;
  uint32_t ipcomp = 0;
  uint32_t bundles = 0;
};

// The packet engine's filter hash cache. Lines L = lineFactor (C) * processors (B) * lineMultiplier (A).
struct _filth_stats {
  static constexpr size_t kSize = 120;

  uint32_t lineFactor = 0;      // C
  uint32_t entriesPerLine = 0;  // E
  uint8_t lineMultiplier = 0;   // A
  uint8_t processors = 0;       // B
  uint16_t fixedSize = 0;       // H, bytes
  uint16_t lineSize = 0;        // P, bytes per line
  uint16_t entrySize = 0;       // S, bytes per entry
  uint64_t validityTag = 0;
  uint64_t allocatedEntries = 0;
  uint64_t liveEntries = 0;
  uint64_t deadEntries = 0;
  uint64_t deadReused = 0;
  uint64_t lineReused = 0;
  uint64_t fullLines = 0;
  uint64_t emptyLines = 0;
  uint64_t found = 0;
  uint64_t inNotFound = 0;
  uint64_t outNotFound = 0;

  // All in 64-bit unsigned arithmetic, as the engine sizes its table.
  uint64_t lines() const { return uint64_t{lineFactor} * processors * lineMultiplier; }
  uint64_t maxBytes() const { return (uint64_t{entriesPerLine} * entrySize + lineSize) * lines() + fixedSize; }
  uint64_t allocatedBytes() const { return uint64_t{lineSize} * lines() + fixedSize + entrySize * allocatedEntries; }
};

// The event manager's queue lengths.
struct em_stats_t {
  static constexpr size_t kSize = 32;

  uint64_t taskQueue = 0;
  uint64_t udpQueue = 0;
  uint64_t timerQueue = 0;
  uint64_t waitingTimers = 0;
};

// The IPsec dispatcher's counters as the daemon's object text: members "disp" (counters) and "disp_ps" (rates).
struct DispatcherText_t {
  std::string text;
};

// Fixed-size records: true with the record filled when the reply has exactly the record's size; false with the
// record untouched otherwise.
[[nodiscard]] bool mon_read_stats(std::string_view reply, FiltDBStatistics_t& out);
[[nodiscard]] bool mon_read_stats(std::string_view reply, IPsecStatistics_t& out);
[[nodiscard]] bool mon_read_stats(std::string_view reply, IkeInfo& out);
[[nodiscard]] bool mon_read_stats(std::string_view reply, _filth_stats& out);
// Four u64 read as bridge payload fields: a reply shorter than 32 bytes throws CommandStreamError (the caller
// reports a malformed reply); longer replies are accepted and the rest ignored.
[[nodiscard]] bool mon_read_stats(std::string_view reply, em_stats_t& out);
// Takes any reply: its text is swapped into the record (the text is read when printed).
[[nodiscard]] bool mon_read_stats(std::string& reply, DispatcherText_t& out);

}  // namespace MON
