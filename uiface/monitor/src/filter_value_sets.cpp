// The text, counter and log-level operation sets.
#include <monitor/filter_value_sets.h>
#include <monitor/mon_lang.h>

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace MON {

namespace {

constexpr uint64_t kEtalonLimit = 1ull << 63;

// Reads the whole text with strtoull in the base; false when characters remain or the number is negative
// (strtoull would negate it into a small positive one).
bool readWhole(const std::string& text, int base, uint64_t& number) {
  const char* begin = text.c_str();
  const char* first = begin;
  while (std::isspace(static_cast<unsigned char>(*first))) ++first;
  if (*first == '-') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, base);
  if (errno == ERANGE) return false;
  number = value;
  return end == begin + text.size();
}

}  // namespace

// ---- Texts -------------------------------------------------------------------------------------------------

bool stropers_Operations::icontain_Operation::apply(const std::string& value, const std::string& etalon) const {
  return mon_text_contains_ci(value.c_str(), etalon.c_str());
}
bool stropers_Operations::not_icontain_Operation::apply(const std::string& value, const std::string& etalon) const {
  return !mon_text_contains_ci(value.c_str(), etalon.c_str());
}
bool stropers_Operations::contain_Operation::apply(const std::string& value, const std::string& etalon) const {
  return value.find(etalon) != std::string::npos;
}
bool stropers_Operations::not_contain_Operation::apply(const std::string& value, const std::string& etalon) const {
  return value.find(etalon) == std::string::npos;
}
bool stropers_Operations::iequal_Operation::apply(const std::string& value, const std::string& etalon) const {
  return strcasecmp(value.c_str(), etalon.c_str()) == 0;
}
bool stropers_Operations::not_iequal_Operation::apply(const std::string& value, const std::string& etalon) const {
  return strcasecmp(value.c_str(), etalon.c_str()) != 0;
}
bool stropers_Operations::equal_Operation::apply(const std::string& value, const std::string& etalon) const {
  return value == etalon;
}
bool stropers_Operations::not_equal_Operation::apply(const std::string& value, const std::string& etalon) const {
  return value != etalon;
}

stropers_Operations::stropers_Operations()
    : icontain("icontain", mon_lang_str("contains case insensitive", "содержит без учета регистра"), ""),
      not_icontain("not_icontain", mon_lang_str("does not contain case insensitive", "не содержит без учета регистра"),
                   ""),
      contain("contain", mon_lang_str("contain", "содержит"), ""),
      not_contain("not_contain", mon_lang_str("not contain", "не содержит"), ""),
      iequal("iequal", mon_lang_str("equal case insensitive", "равняется без учета регистра"), ""),
      not_iequal("not_iequal", mon_lang_str("not equal case insensitive", "не равняется без учета регистра"), ""),
      equal("equal", mon_lang_str("equal", "равняется"), ""),
      not_equal("not_equal", mon_lang_str("not equal", "не равняется"), "") {
  title = mon_lang_str("string operations", "операции со строками");
  addOperation(icontain);
  addOperation(not_icontain);
  addOperation(contain);
  addOperation(not_contain);
  addOperation(iequal);
  addOperation(not_iequal);
  addOperation(equal);
  addOperation(not_equal);
}

bool stropers_Operations::readEtalon(const std::string& text, std::string& etalon) const {
  etalon = text;
  return true;
}

// ---- Unsigned 64-bit counters ------------------------------------------------------------------------------

bool u64opers_Operations::equal_Operation::apply(const uint64_t& value, const uint64_t& etalon) const {
  return value == etalon;
}
bool u64opers_Operations::not_equal_Operation::apply(const uint64_t& value, const uint64_t& etalon) const {
  return value != etalon;
}
bool u64opers_Operations::gt_Operation::apply(const uint64_t& value, const uint64_t& etalon) const {
  return value > etalon;
}
bool u64opers_Operations::lt_Operation::apply(const uint64_t& value, const uint64_t& etalon) const {
  return value < etalon;
}
bool u64opers_Operations::gteq_Operation::apply(const uint64_t& value, const uint64_t& etalon) const {
  return value >= etalon;
}
bool u64opers_Operations::lteq_Operation::apply(const uint64_t& value, const uint64_t& etalon) const {
  return value <= etalon;
}

u64opers_Operations::u64opers_Operations()
    : equal("equal", mon_lang_str("equal", "равняется"), ""),
      not_equal("not_equal", mon_lang_str("not equal", "не равняется"), ""),
      gt("gt", mon_lang_str("greater than", "больше"), ""),
      lt("lt", mon_lang_str("less than", "меньше"), ""),
      gteq("gteq", mon_lang_str("greater than or equal to", "больше или равно"), ""),
      lteq("lteq", mon_lang_str("less than or equal to", "меньше или равно"), "") {
  title = mon_lang_str("unsigned int operations", "операции с беззнаковыми числами");
  addOperation(equal);
  addOperation(not_equal);
  addOperation(gt);
  addOperation(lt);
  addOperation(gteq);
  addOperation(lteq);
}

// Decimal first; when characters remain, the whole text again as hexadecimal ("ff", "0x10", "12ab").
bool u64opers_Operations::readEtalon(const std::string& text, uint64_t& etalon) const {
  uint64_t number = 0;
  if (!readWhole(text, 10, number) && !readWhole(text, 16, number)) return false;
  if (number >= kEtalonLimit) return false;
  etalon = number;
  return true;
}

// ---- Log levels --------------------------------------------------------------------------------------------

bool llopers_Operations::equal_Operation::apply(const log_level_number& value, const _log_level& etalon) const {
  return value == etalon;
}
bool llopers_Operations::not_equal_Operation::apply(const log_level_number& value, const _log_level& etalon) const {
  return value != etalon;
}
bool llopers_Operations::gt_Operation::apply(const log_level_number& value, const _log_level& etalon) const {
  return value > etalon;
}
bool llopers_Operations::lt_Operation::apply(const log_level_number& value, const _log_level& etalon) const {
  return value < etalon;
}
bool llopers_Operations::gteq_Operation::apply(const log_level_number& value, const _log_level& etalon) const {
  return value >= etalon;
}
bool llopers_Operations::lteq_Operation::apply(const log_level_number& value, const _log_level& etalon) const {
  return value <= etalon;
}

llopers_Operations::llopers_Operations()
    : equal("equal", mon_lang_str("equal", "равен"), "VERBOSE"),
      not_equal("not_equal", mon_lang_str("not equal", "не равен"), "DETAILS"),
      gt("gt", mon_lang_str("greater than", "больше чем"), "EVENTS"),
      lt("lt", mon_lang_str("less than", "меньше чем"), "DISABLED"),
      gteq("gteq", mon_lang_str("greater than or equal to", "больше или равен"), "VERBOSE"),
      lteq("lteq", mon_lang_str("less than or equal to", "меньше или равен"), "events") {
  title = mon_lang_str("log level operations", "операции с уровнем логирования");
  addOperation(equal);
  addOperation(not_equal);
  addOperation(gt);
  addOperation(lt);
  addOperation(gteq);
  addOperation(lteq);
  addValue(LOG_LEVEL_DISABLED, "DISABLED", mon_lang_str("Disabled", "Запрещен"));
  addValue(LOG_LEVEL_EVENTS, "EVENTS", mon_lang_str("Events", "События"));
  addValue(LOG_LEVEL_DETAILS, "DETAILS", mon_lang_str("Details", "Подробный"));
  addValue(LOG_LEVEL_VERBOSE, "VERBOSE", mon_lang_str("Debug", "Отладочный"));
}

bool llopers_Operations::readEtalon(const std::string& text, _log_level& etalon) const {
  int32_t number = 0;
  if (!readNamedValue(text, number)) return false;
  etalon = static_cast<_log_level>(number);
  return true;
}

}  // namespace MON
