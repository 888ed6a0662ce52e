// The filter table's filterable fields: the filter-type operation set and the registry of the 22 fields a
// filtering rule of the filter table may name, in the order of the help listing and of the rule parser's search.
#pragma once

#include <monitor/filter_ip_operations.h>
#include <monitor/filter_operations.h>
#include <monitor/filter_rows.h>
#include <monitor/filter_validators.h>
#include <monitor/filter_value_sets.h>
#include <monitor/filtering_rules.h>
#include <monitor/mon_lang.h>

#include <cstdint>
#include <string>

namespace MON::FiltDB {

// A filter's type: 1 dynamic, 0 static; the etalon is "dynamic" or "static" (any case) or a text beginning with
// the display text.
class filtertype_Operations final : public t_OperationsSetOf<int32_t, int32_t> {
public:
  struct equal_Operation final : Operation {
    bool apply(const int32_t& value, const int32_t& etalon) const override { return value == etalon; }
  };
  struct not_equal_Operation final : Operation {
    bool apply(const int32_t& value, const int32_t& etalon) const override { return value != etalon; }
  };
  using equal_OperationInfo = t_OperationInfoFor<equal_Operation>;
  using not_equal_OperationInfo = t_OperationInfoFor<not_equal_Operation>;

  filtertype_Operations();
  bool readEtalon(const std::string& text, int32_t& etalon) const { return readNamedValue(text, etalon); }

  equal_OperationInfo equal;
  not_equal_OperationInfo not_equal;
};

// A selector of the row as the selector operations read it.
inline fsel_ref_t selector_ref(const std::string& elements, bool ip6) {
  return {reinterpret_cast<const uint8_t*>(elements.data()), elements.size(), static_cast<uint8_t>(ip6 ? 1 : 0)};
}

// Per field: `<field>_FieldInfo::Validator` reads the row's value for the field's operation set, and
// `Validators::<field>_FieldValidator::ValidatorInfo` names the field.
MON_FIELD_VALIDATOR(type, filtertype_Operations, static_cast<int32_t>(row.key.dynamic() ? 1 : 0))
MON_FIELD_VALIDATOR(name, stropers_Operations, row.name)
MON_FIELD_VALIDATOR(action, stropers_Operations, row.action)
MON_FIELD_VALIDATOR(log_level, llopers_Operations, static_cast<log_level_number>(row.log_level))
MON_FIELD_VALIDATOR(flags_str, stropers_Operations, row.flags_str)
MON_FIELD_VALIDATOR(comment, stropers_Operations, row.comment)
MON_FIELD_VALIDATOR(srcsel_as_str, stropers_Operations, row.srcsel_as_str)
MON_FIELD_VALIDATOR(srcsel_ip, ipinsel_Operations, selector_ref(row.selector_src, row.is_ip6))
MON_FIELD_VALIDATOR(srcsel_port, portinsel_Operations, selector_ref(row.selector_src, row.is_ip6))
MON_FIELD_VALIDATOR(dstsel_as_str, stropers_Operations, row.dstsel_as_str)
MON_FIELD_VALIDATOR(dstsel_ip, ipinsel_Operations, selector_ref(row.selector_dst, row.is_ip6))
MON_FIELD_VALIDATOR(dstsel_port, portinsel_Operations, selector_ref(row.selector_dst, row.is_ip6))
MON_FIELD_VALIDATOR(pkt_in, u64opers_Operations, row.stats.pkt_in)
MON_FIELD_VALIDATOR(pkt_out, u64opers_Operations, row.stats.pkt_out)
MON_FIELD_VALIDATOR(bytes_in, u64opers_Operations, row.stats.bytes_in)
MON_FIELD_VALIDATOR(bytes_out, u64opers_Operations, row.stats.bytes_out)
MON_FIELD_VALIDATOR(drop_in, u64opers_Operations, row.stats.drop_in)
MON_FIELD_VALIDATOR(drop_out, u64opers_Operations, row.stats.drop_out)
MON_FIELD_VALIDATOR(miss_in, u64opers_Operations, row.stats.miss_in)
MON_FIELD_VALIDATOR(miss_out, u64opers_Operations, row.stats.miss_out)
MON_FIELD_VALIDATOR(fh_count, u64opers_Operations, row.stats.fh_count)
MON_FIELD_VALIDATOR(fwprocs, stropers_Operations, row.fwprocs)

// The registry. Built wherever it is needed and dropped afterwards; it holds no state.
struct Validators : t_ValidatorRegistry<container_t> {
  static constexpr const char* kTableName = "FiltDB";

  MON_FIELD_DESCRIPTION(type, filtertype_Operations, "Type", "Тип")
  MON_FIELD_DESCRIPTION(name, stropers_Operations, "Name", "Название")
  MON_FIELD_DESCRIPTION(action, stropers_Operations, "Action", "Действие")
  MON_FIELD_DESCRIPTION(log_level, llopers_Operations, "Log level", "Уровень лога")
  MON_FIELD_DESCRIPTION(flags_str, stropers_Operations, "Flags", "Флаги")
  MON_FIELD_DESCRIPTION(comment, stropers_Operations, "Comment", "Комментарий")
  MON_FIELD_DESCRIPTION(srcsel_as_str, stropers_Operations, "Local selector", "Локальный селектор")
  MON_FIELD_DESCRIPTION(srcsel_ip, ipinsel_Operations, "Local selector ip", "Адрес из локального селектора")
  MON_FIELD_DESCRIPTION(srcsel_port, portinsel_Operations, "Local selector port", "Порт из локального селектора")
  MON_FIELD_DESCRIPTION(dstsel_as_str, stropers_Operations, "Remote selector", "Удаленный селектор")
  MON_FIELD_DESCRIPTION(dstsel_ip, ipinsel_Operations, "Remote selector ip", "Адрес из удаленного селектора")
  MON_FIELD_DESCRIPTION(dstsel_port, portinsel_Operations, "Remote selector port", "Порт из удаленного селектора")
  MON_FIELD_DESCRIPTION(pkt_in, u64opers_Operations, "In packets", "Входящих пакетов")
  MON_FIELD_DESCRIPTION(pkt_out, u64opers_Operations, "Out packets", "Исходящих пакетов")
  MON_FIELD_DESCRIPTION(bytes_in, u64opers_Operations, "In bytes", "Входящих байт")
  MON_FIELD_DESCRIPTION(bytes_out, u64opers_Operations, "Out bytes", "Исходящих байт")
  MON_FIELD_DESCRIPTION(drop_in, u64opers_Operations, "In bytes dropped", "Входящих байт отброшено")
  MON_FIELD_DESCRIPTION(drop_out, u64opers_Operations, "Out bytes dropped", "Исходящих байт отброшено")
  MON_FIELD_DESCRIPTION(miss_in, u64opers_Operations, "In cache miss", "Входящих промахов в кэше")
  MON_FIELD_DESCRIPTION(miss_out, u64opers_Operations, "Out cache miss", "Исходящих промахов в кэше")
  MON_FIELD_DESCRIPTION(fh_count, u64opers_Operations, "Cache entries", "Записей в кэше")
  MON_FIELD_DESCRIPTION(fwprocs, stropers_Operations, "Firewall procs", "Фаервольные процедуры")

  Validators();
};

// The filter table's rules.
using FilteringRules = ::MON::FilteringRules<container_t>;

// Parses the words of a "-filter" option; on failure the parser's message is printed and false returned.
bool parse_filter_rules(const std::vector<std::string>& words, FilteringRules& rules);
bool match_rules(const FilteringRules& rules, const container_t& row);

}  // namespace MON::FiltDB
