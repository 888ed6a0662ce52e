// The filter table's field registry and its filter-type operation set.
#include <monitor/filtdb_validators.h>

#include <span>

namespace MON::FiltDB {

filtertype_Operations::filtertype_Operations()
    : equal("equal", mon_lang_str("equal", "равен"), ""),
      not_equal("not_equal", mon_lang_str("not equal", "не равен"), "") {
  title = mon_lang_str("filter type operations", "операции с типом фильтра");
  addOperation(equal);
  addOperation(not_equal);
  addValue(1, "dynamic", mon_lang_str("Dynamic", "Динамический"));
  addValue(0, "static", mon_lang_str("Static", "Статический"));
}

Validators::Validators() {
  for (const FieldInfo* field : std::initializer_list<const FieldInfo*>{
           &type,        &name,          &action,    &log_level,   &flags_str, &comment, &srcsel_as_str, &srcsel_ip,
           &srcsel_port, &dstsel_as_str, &dstsel_ip, &dstsel_port, &pkt_in,    &pkt_out, &bytes_in,      &bytes_out,
           &drop_in,     &drop_out,      &miss_in,   &miss_out,    &fh_count,  &fwprocs})
    add(*field);
}

bool parse_filter_rules(const std::vector<std::string>& words, FilteringRules& rules) {
  return parseFilteringRules<Validators>(std::span<const std::string>(words), rules);
}

bool match_rules(const FilteringRules& rules, const container_t& row) { return matchFilteringRules(rules, row); }

}  // namespace MON::FiltDB
