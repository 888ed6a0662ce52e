// The rows of the monitor's filter table: a filter's key, counters and the record the daemon sends for it, the
// texts and rates derived from a row, and the comparators the list can be sorted by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

class CommandStreamIn;
class CommandStreamOut;

namespace MON::FiltDB {

// A filter's identity: 16 bytes on the wire. Ordered by type, then id; the padding is carried, never compared.
struct FilterKey {
  static constexpr size_t kSize = 16;
  uint64_t id = 0;
  uint8_t type = 0;  // 0 static, any other value dynamic
  uint8_t padding[7] = {};

  bool dynamic() const { return type != 0; }
  friend bool operator<(const FilterKey& a, const FilterKey& b) {
    return a.type != b.type ? a.type < b.type : a.id < b.id;
  }
  friend bool operator==(const FilterKey& a, const FilterKey& b) { return a.type == b.type && a.id == b.id; }
};

FilterKey read_filter_key(CommandStreamIn& in);
void write_filter_key(CommandStreamOut& out, const FilterKey& key);

// A filter's counter block, 80 bytes little-endian on the wire.
struct FilterStats {
  static constexpr size_t kSize = 80;
  uint64_t pkt_in = 0, pkt_out = 0;
  uint64_t bytes_in = 0, bytes_out = 0;
  uint64_t drop_in = 0, drop_out = 0;
  uint64_t miss_in = 0, miss_out = 0;
  uint64_t fh_count = 0;
  uint32_t reserved = 0;
  uint32_t ttl = 0;  // shown only when not 0
};

// One filter of the table as the monitor holds it.
struct CmdLineFilterData {
  bool visible = true;      // passed the table's rules at its last refresh
  bool stale = false;       // its last item request failed or the daemon reported it gone
  uint32_t generation = 0;  // records decoded so far (wraps to 1); 0 asks the daemon for the full record
  FilterKey key;
  FilterKey parentid;  // id 0: no parent
  std::string name;
  std::string action;  // display name in the language of the decode
  uint32_t log_level = 0;
  uint32_t flags = 0;
  std::string flags_str;
  std::string comment;
  bool is_ip6 = false;
  std::string selector_src, selector_src_fw_in, selector_src_fw_out;
  std::string srcsel_as_str;
  std::string selector_dst, selector_dst_fw_in, selector_dst_fw_out;
  std::string dstsel_as_str;
  bool is_loaded = false;
  int64_t first_time = 0;  // time of the last decode
  int64_t diff_time = 0;   // seconds between the last two decodes; 0 after a full decode
  FilterStats stats;
  FilterStats first_stats;  // the counters before the last decode
  std::string fwprocs;
  uint32_t order_number = 0;
};

// The row type the filter table's rules and field registry work on.
using container_t = CmdLineFilterData;

// Decodes one filter record into the row: the full record when the row's generation is 0, else the brief one.
// `now` is the time of the decode. A record shorter than its fields throws CommandStreamError.
void decode_filter_record(CmdLineFilterData& row, CommandStreamIn& in, time_t now);

// Display names in the monitor's language.
const char* filter_action_name(uint32_t code);
const char* filter_log_level_name(uint32_t level);

// The selector text of a byte string of 16-byte selector elements.
std::string filter_selector_text(const std::string& elements);

// The rate of one counter per second since the previous decode; kNoRate when there is none: after a full decode,
// or when the counter went down (a clear or a daemon restart).
inline constexpr float kNoRate = -0.01f;
float filter_rate(const CmdLineFilterData& row, uint64_t FilterStats::*counter);
// "%.2f" of the rate; empty when there is none.
std::string filter_rate_text(const CmdLineFilterData& row, uint64_t FilterStats::*counter);

// "Pcap: <pkt> (<bytes>)\nDrop: <drop>" with grouped digits, for the in or the out direction.
std::string filter_instats(const CmdLineFilterData& row);
std::string filter_outstats(const CmdLineFilterData& row);
// The name, ", ttl: N" when the ttl is set, then " (flags)" when there are flags.
std::string filter_name_flags(const CmdLineFilterData& row);

// Whether the first row's value of a sortable field is below the second's.
using FilterLess = bool (*)(const CmdLineFilterData&, const CmdLineFilterData&);
// The comparator of a sortable field (any letter case); null for any other name.
FilterLess filter_comparator(const char* name);

}  // namespace MON::FiltDB
