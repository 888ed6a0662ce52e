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
#define MON_FILTDB_FIELD_VALIDATOR(field, Ops, value)                            \
  struct field##_FieldInfo {                                                     \
    struct Validator final : t_ValidatorOper<container_t, Ops> {                 \
      bool match(const container_t& row) const override { return apply(value); } \
    };                                                                           \
  };
MON_FILTDB_FIELD_VALIDATOR(type, filtertype_Operations, static_cast<int32_t>(row.key.dynamic() ? 1 : 0))
MON_FILTDB_FIELD_VALIDATOR(name, stropers_Operations, row.name)
MON_FILTDB_FIELD_VALIDATOR(action, stropers_Operations, row.action)
MON_FILTDB_FIELD_VALIDATOR(log_level, llopers_Operations, static_cast<log_level_number>(row.log_level))
MON_FILTDB_FIELD_VALIDATOR(flags_str, stropers_Operations, row.flags_str)
MON_FILTDB_FIELD_VALIDATOR(comment, stropers_Operations, row.comment)
MON_FILTDB_FIELD_VALIDATOR(srcsel_as_str, stropers_Operations, row.srcsel_as_str)
MON_FILTDB_FIELD_VALIDATOR(srcsel_ip, ipinsel_Operations, selector_ref(row.selector_src, row.is_ip6))
MON_FILTDB_FIELD_VALIDATOR(srcsel_port, portinsel_Operations, selector_ref(row.selector_src, row.is_ip6))
MON_FILTDB_FIELD_VALIDATOR(dstsel_as_str, stropers_Operations, row.dstsel_as_str)
MON_FILTDB_FIELD_VALIDATOR(dstsel_ip, ipinsel_Operations, selector_ref(row.selector_dst, row.is_ip6))
MON_FILTDB_FIELD_VALIDATOR(dstsel_port, portinsel_Operations, selector_ref(row.selector_dst, row.is_ip6))
MON_FILTDB_FIELD_VALIDATOR(pkt_in, u64opers_Operations, row.stats.pkt_in)
MON_FILTDB_FIELD_VALIDATOR(pkt_out, u64opers_Operations, row.stats.pkt_out)
MON_FILTDB_FIELD_VALIDATOR(bytes_in, u64opers_Operations, row.stats.bytes_in)
MON_FILTDB_FIELD_VALIDATOR(bytes_out, u64opers_Operations, row.stats.bytes_out)
MON_FILTDB_FIELD_VALIDATOR(drop_in, u64opers_Operations, row.stats.drop_in)
MON_FILTDB_FIELD_VALIDATOR(drop_out, u64opers_Operations, row.stats.drop_out)
MON_FILTDB_FIELD_VALIDATOR(miss_in, u64opers_Operations, row.stats.miss_in)
MON_FILTDB_FIELD_VALIDATOR(miss_out, u64opers_Operations, row.stats.miss_out)
MON_FILTDB_FIELD_VALIDATOR(fh_count, u64opers_Operations, row.stats.fh_count)
MON_FILTDB_FIELD_VALIDATOR(fwprocs, stropers_Operations, row.fwprocs)
#undef MON_FILTDB_FIELD_VALIDATOR

// The registry. Built wherever it is needed and dropped afterwards; it holds no state.
struct Validators : t_ValidatorRegistry<container_t> {
  static constexpr const char* kTableName = "FiltDB";

#define MON_FILTDB_FIELD(field, Ops, english, russian)                                                  \
  struct field##_FieldValidator {                                                                       \
    struct ValidatorInfo final : t_ValidatorInfoOpers<container_t, Ops, field##_FieldInfo::Validator> { \
      const char* fieldKeyword() const override { return #field; }                                      \
      const char* fieldTitle() const override { return mon_lang_str(english, russian); }                \
    };                                                                                                  \
  };                                                                                                    \
  field##_FieldValidator::ValidatorInfo field;
  MON_FILTDB_FIELD(type, filtertype_Operations, "Type", "Тип")
  MON_FILTDB_FIELD(name, stropers_Operations, "Name", "Название")
  MON_FILTDB_FIELD(action, stropers_Operations, "Action", "Действие")
  MON_FILTDB_FIELD(log_level, llopers_Operations, "Log level", "Уровень лога")
  MON_FILTDB_FIELD(flags_str, stropers_Operations, "Flags", "Флаги")
  MON_FILTDB_FIELD(comment, stropers_Operations, "Comment", "Комментарий")
  MON_FILTDB_FIELD(srcsel_as_str, stropers_Operations, "Local selector", "Локальный селектор")
  MON_FILTDB_FIELD(srcsel_ip, ipinsel_Operations, "Local selector ip", "Адрес из локального селектора")
  MON_FILTDB_FIELD(srcsel_port, portinsel_Operations, "Local selector port", "Порт из локального селектора")
  MON_FILTDB_FIELD(dstsel_as_str, stropers_Operations, "Remote selector", "Удаленный селектор")
  MON_FILTDB_FIELD(dstsel_ip, ipinsel_Operations, "Remote selector ip", "Адрес из удаленного селектора")
  MON_FILTDB_FIELD(dstsel_port, portinsel_Operations, "Remote selector port", "Порт из удаленного селектора")
  MON_FILTDB_FIELD(pkt_in, u64opers_Operations, "In packets", "Входящих пакетов")
  MON_FILTDB_FIELD(pkt_out, u64opers_Operations, "Out packets", "Исходящих пакетов")
  MON_FILTDB_FIELD(bytes_in, u64opers_Operations, "In bytes", "Входящих байт")
  MON_FILTDB_FIELD(bytes_out, u64opers_Operations, "Out bytes", "Исходящих байт")
  MON_FILTDB_FIELD(drop_in, u64opers_Operations, "In bytes dropped", "Входящих байт отброшено")
  MON_FILTDB_FIELD(drop_out, u64opers_Operations, "Out bytes dropped", "Исходящих байт отброшено")
  MON_FILTDB_FIELD(miss_in, u64opers_Operations, "In cache miss", "Входящих промахов в кэше")
  MON_FILTDB_FIELD(miss_out, u64opers_Operations, "Out cache miss", "Исходящих промахов в кэше")
  MON_FILTDB_FIELD(fh_count, u64opers_Operations, "Cache entries", "Записей в кэше")
  MON_FILTDB_FIELD(fwprocs, stropers_Operations, "Firewall procs", "Фаервольные процедуры")
#undef MON_FILTDB_FIELD

  Validators();
};

// The filter table's rules.
using FilteringRules = ::MON::FilteringRules<container_t>;

// Parses the words of a "-filter" option; on failure the parser's message is printed and false returned.
bool parse_filter_rules(const std::vector<std::string>& words, FilteringRules& rules);
bool match_rules(const FilteringRules& rules, const container_t& row);

}  // namespace MON::FiltDB
