// The monitor's readers of the filter database's replies: a list reply (current and removed keys) and a filter
// record, full or brief, followed by every text the filter list shows of it. Any bytes are refused with
// CommandStreamError or read whole; a list never holds more keys than its bytes can carry.
#include "bounds.h"

#include <bridge/command_stream.h>
#include <monitor/filter_rows.h>
#include <monitor/filter_table.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using MON::FiltDB::CmdLineFilterData;
using MON::FiltDB::FilterKey;
using MON::FiltDB::FilterStats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    std::vector<FilterKey> current, removed;
    try {
      MON::FiltDB::read_filter_list(reply, current, removed);
    } catch (const char*) {
      return 0;
    }
    FUZZ_REQUIRE((current.size() + removed.size()) * FilterKey::kSize + 4 <= reply.size());
    return 0;
  }
  CmdLineFilterData row;
  // Bit 1: a brief record after a full one; bit 2: two records, the second brief.
  if (data[0] & 2) row.generation = 1;
  const int records = data[0] & 4 ? 2 : 1;
  try {
    CommandStreamIn in(reply);
    for (int i = 0; i < records; ++i) MON::FiltDB::decode_filter_record(row, in, 1000 + i);
  } catch (const char*) {
    return 0;
  }
  FUZZ_REQUIRE(row.generation != 0);
  std::string texts = MON::FiltDB::filter_name_flags(row) + MON::FiltDB::filter_instats(row) +
                      MON::FiltDB::filter_outstats(row) + row.srcsel_as_str + row.dstsel_as_str +
                      MON::FiltDB::filter_log_level_name(row.log_level);
  for (uint64_t FilterStats::*counter : {&FilterStats::pkt_in, &FilterStats::bytes_in, &FilterStats::pkt_out,
                                         &FilterStats::bytes_out, &FilterStats::miss_in, &FilterStats::miss_out}) {
    const std::string rate = MON::FiltDB::filter_rate_text(row, counter);
    FUZZ_REQUIRE(rate.empty() || rate.find('.') != std::string::npos);
    texts += rate;
  }
  FUZZ_REQUIRE(!texts.empty());
  return 0;
}
