// Decoding of filter records and the texts, rates and comparators of a filter row.
#include <monitor/filter_rows.h>
#include <monitor/format_buffer.h>
#include <monitor/mon_lang.h>
#include <monitor/selector_texts.h>

#include <bridge/command_stream.h>

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace MON::FiltDB {

FilterKey read_filter_key(CommandStreamIn& in) {
  FilterKey key;
  key.id = in.readU64();
  key.type = in.readU8();
  for (uint8_t& b : key.padding) b = in.readU8();
  return key;
}

void write_filter_key(CommandStreamOut& out, const FilterKey& key) {
  out.writeU64(key.id);
  out.writeU8(key.type);
  for (uint8_t b : key.padding) out.writeU8(b);
}

namespace {

FilterStats read_stats(CommandStreamIn& in) {
  FilterStats s;
  for (uint64_t* v : {&s.pkt_in, &s.pkt_out, &s.bytes_in, &s.bytes_out, &s.drop_in, &s.drop_out, &s.miss_in,
                      &s.miss_out, &s.fh_count})
    *v = in.readU64();
  s.reserved = in.readU32();
  s.ttl = in.readU32();
  return s;
}

// The three selectors of one side: the selector, then its firewall parts under their headings.
std::string side_text(const std::string& selector, const std::string& fwIn, const std::string& fwOut) {
  std::string text = filter_selector_text(selector);
  if (!fwIn.empty()) text += "\nfw in:\n" + filter_selector_text(fwIn);
  if (!fwOut.empty()) text += "\nfw out:\n" + filter_selector_text(fwOut);
  return text;
}

std::string stats_text(uint64_t packets, uint64_t bytes, uint64_t dropped) {
  MonFormatBuffer buffer;
  std::string text = mon_lang_str("Pcap: ", "Перехвачено: ");
  text += buffer.formatCountPairGrouped(packets, bytes);
  text += mon_lang_str("\nDrop: ", "\nОтброшено: ");
  text += buffer.formatGrouped(dropped);
  return text;
}

template <uint64_t FilterStats::*Counter>
bool counter_less(const CmdLineFilterData& a, const CmdLineFilterData& b) {
  return a.stats.*Counter < b.stats.*Counter;
}

template <uint64_t FilterStats::*Counter>
bool rate_less(const CmdLineFilterData& a, const CmdLineFilterData& b) {
  return filter_rate(a, Counter) < filter_rate(b, Counter);
}

struct Orderable {
  const char* name;
  FilterLess less;
};

constexpr Orderable kOrderable[] = {
    {"pps_in", rate_less<&FilterStats::pkt_in>},        {"bps_in", rate_less<&FilterStats::bytes_in>},
    {"pps_out", rate_less<&FilterStats::pkt_out>},      {"bps_out", rate_less<&FilterStats::bytes_out>},
    {"pkt_in", counter_less<&FilterStats::pkt_in>},     {"pkt_out", counter_less<&FilterStats::pkt_out>},
    {"bytes_in", counter_less<&FilterStats::bytes_in>}, {"bytes_out", counter_less<&FilterStats::bytes_out>},
    {"drop_in", counter_less<&FilterStats::drop_in>},   {"drop_out", counter_less<&FilterStats::drop_out>},
    {"miss_in", counter_less<&FilterStats::miss_in>},   {"miss_out", counter_less<&FilterStats::miss_out>},
    {"mps_in", rate_less<&FilterStats::miss_in>},       {"mps_out", rate_less<&FilterStats::miss_out>},
    {"fh_count", counter_less<&FilterStats::fh_count>},
};

}  // namespace

std::string filter_selector_text(const std::string& elements) {
  std::string text;
  mon_format_filter_ranges(reinterpret_cast<const MonFilterSelector*>(elements.data()),
                           elements.size() / sizeof(MonFilterSelector), text);
  return text;
}

void decode_filter_record(CmdLineFilterData& row, CommandStreamIn& in, time_t now) {
  const bool full = row.generation == 0;
  row.parentid = read_filter_key(in);
  if (full) {
    row.name = in.readString();
    row.action = filter_action_name(in.readU32());
    row.log_level = in.readU32();
    row.flags = in.readU32();
    row.flags_str.clear();
    mon_format_filter_flags(row.flags_str, row.flags, 0);
    row.comment = in.readString();
    row.is_ip6 = in.readU8() == 1;
    row.selector_src = in.readString();
    row.selector_src_fw_in = in.readString();
    row.selector_src_fw_out = in.readString();
    row.srcsel_as_str = side_text(row.selector_src, row.selector_src_fw_in, row.selector_src_fw_out);
    row.selector_dst = in.readString();
    row.selector_dst_fw_in = in.readString();
    row.selector_dst_fw_out = in.readString();
    row.dstsel_as_str = side_text(row.selector_dst, row.selector_dst_fw_in, row.selector_dst_fw_out);
  }
  row.is_loaded = in.readU8() == 1;
  if (full) row.first_time = now;
  row.diff_time = now - row.first_time;
  row.first_time = now;
  row.first_stats = row.stats;
  if (row.is_loaded) row.stats = read_stats(in);
  if (full) row.fwprocs = in.readString();
  row.order_number = in.readU32();
  if (++row.generation == 0) row.generation = 1;
}

const char* filter_action_name(uint32_t code) {
  switch (code) {
    case 1:
      return mon_lang_str("DROP", "Отбрасывать");
    case 2:
      return mon_lang_str("PASS", "Пропускать");
    case 3:
      return mon_lang_str("APPLY(DROP)", "Применять(Отбрасывать)");
    case 4:
      return mon_lang_str("APPLY(PASS)", "Применять(Пропускать)");
    case 5:
      return mon_lang_str("APPLY", "Применять");
    default:
      return mon_lang_str("UNDEFINED", "НЕОПРЕДЕЛЕНО");
  }
}

const char* filter_log_level_name(uint32_t level) {
  switch (level) {
    case 0:
      return mon_lang_str("Disabled", "Запрещен");
    case 1:
      return mon_lang_str("Events", "События");
    case 2:
      return mon_lang_str("Details", "Подробный");
    case 3:
      return mon_lang_str("Debug", "Отладочный");
    default:
      return mon_lang_str("UNDEFINED", "НЕОПРЕДЕЛЕН");
  }
}

float filter_rate(const CmdLineFilterData& row, uint64_t FilterStats::*counter) {
  const uint64_t now = row.stats.*counter, before = row.first_stats.*counter;
  if (row.diff_time <= 0 || now < before) return kNoRate;
  return static_cast<float>(now - before) / static_cast<float>(row.diff_time);
}

std::string filter_rate_text(const CmdLineFilterData& row, uint64_t FilterStats::*counter) {
  const float rate = filter_rate(row, counter);
  if (rate < 0) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(rate));
  return text;
}

std::string filter_instats(const CmdLineFilterData& row) {
  return stats_text(row.stats.pkt_in, row.stats.bytes_in, row.stats.drop_in);
}

std::string filter_outstats(const CmdLineFilterData& row) {
  return stats_text(row.stats.pkt_out, row.stats.bytes_out, row.stats.drop_out);
}

std::string filter_name_flags(const CmdLineFilterData& row) {
  std::string text = row.name;
  if (row.stats.ttl != 0) text += ", ttl: " + std::to_string(row.stats.ttl);
  if (!row.flags_str.empty()) text += " (" + row.flags_str + ")";
  return text;
}

FilterLess filter_comparator(const char* name) {
  for (const Orderable& o : kOrderable)
    if (strcasecmp(o.name, name) == 0) return o.less;
  return nullptr;
}

}  // namespace MON::FiltDB
