// Operation sets: text, counter and log-level comparisons, etalon readings, named values, and what field
// descriptions hand out in English and Russian.
#include "filter_test_row.h"

#include <monitor/filter_value_sets.h>
#include <monitor/filtering_rules.h>
#include <monitor/mon_lang.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using MON::Test::container_t;
using MON::Test::Validators;

// Restores English texts whatever a test switched to.
struct EnglishAfter {
  ~EnglishAfter() { mon_set_lang(kMonLangEnglish); }
};

// The operation of the set with this keyword.
template <class Ops>
std::unique_ptr<typename Ops::Operation> operation(const char* keyword) {
  const Ops ops;
  const size_t i = ops.indexOf(keyword);
  if (i == ops.infos.size()) return nullptr;
  return ops.infos[i]->createOperation();
}

struct TextCase {
  const char* op;
  const char* value;
  const char* etalon;
  bool result;
};

TEST(FilterOperations, Texts) {
  const TextCase cases[] = {
      {"icontain", "привет", "ПРИВЕТ", true},
      {"icontain", "Привет", "ПРИВЕТ", true},
      {"icontain", "скажи ПрИвЕт всем", "привет", true},
      {"icontain", "Ёлка", "елка", true},
      {"icontain", "ёлка", "ЕЛКА", true},
      {"icontain", "елка", "Ёлка", true},
      {"icontain", "xabcx", "ABC", true},
      {"icontain", "юла", "ЮЛА", true},
      {"icontain", "ЯРь", "ярЬ", true},
      {"icontain", "їжак", "ЇЖАК", false},  // only Russian letters fold
      {"icontain", "їжак", "їжак", true},
      {"icontain", "abc", "", true},
      {"icontain", "", "", true},
      {"icontain", "", "a", false},
      {"icontain", "ab", "abc", false},
      {"icontain", "привет", "приветы", false},
      {"not_icontain", "xabcx", "ABC", false},
      {"not_icontain", "xabx", "ABC", true},
      {"contain", "xabcx", "abc", true},
      {"contain", "xabcx", "ABC", false},
      {"contain", "abc", "", true},
      {"contain", "", "", true},
      {"not_contain", "xabcx", "ABC", true},
      {"iequal", "ABC", "abc", true},
      {"iequal", "ПРИВЕТ", "привет", false},
      {"iequal", "abc", "abcd", false},
      {"not_iequal", "ABC", "abc", false},
      {"equal", "abc", "abc", true},
      {"equal", "abc", "abc ", false},
      {"equal", "abc", "ABC", false},
      {"not_equal", "abc", "abc ", true},
      {"not_equal", "abc", "abc", false},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " '" + c.value + "' '" + c.etalon + "'");
    const auto op = operation<MON::stropers_Operations>(c.op);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->apply(c.value, c.etalon), c.result);
  }
}

TEST(FilterOperations, CaseInsensitivePrefix) {
  EXPECT_TRUE(mon_text_starts_with_ci("Debugging", "debug"));
  EXPECT_TRUE(mon_text_starts_with_ci("anything", ""));
  EXPECT_FALSE(mon_text_starts_with_ci("", "a"));
  EXPECT_FALSE(mon_text_starts_with_ci("De", "debug"));
  // A Russian letter in the text against a cut pattern, and a lone lead byte at the text's end.
  EXPECT_FALSE(mon_text_starts_with_ci("д", "\xD0"));
  EXPECT_FALSE(mon_text_starts_with_ci("\xD0", "д"));
  EXPECT_TRUE(mon_text_starts_with_ci("\xD0", "\xD0"));
}

struct NumberCase {
  const char* text;
  bool accepted;
  uint64_t value;
};

TEST(FilterOperations, CounterEtalons) {
  const NumberCase cases[] = {
      {"10", true, 10},
      {"0x10", true, 16},
      {"ff", true, 255},
      {"FF", true, 255},
      {"12ab", true, 0x12AB},
      {" 7", true, 7},
      {"+7", true, 7},
      {"", true, 0},
      {"9223372036854775807", true, 9223372036854775807ull},
      {"9223372036854775808", false, 0},
      {"18446744073709551616", false, 0},
      {"0x8000000000000000", false, 0},
      {"1.5", false, 0},
      {"-1", false, 0},
      {"-18446744073709551615", false, 0},
      {"-9223372036854775809", false, 0},
      {"-8000000000000001", false, 0},
      {" -ffffffffffffffff", false, 0},
      {"12 ", false, 0},
      {"xyz", false, 0},
      {"0x", false, 0},
  };
  const MON::u64opers_Operations ops;
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t etalon = 0;
    EXPECT_EQ(ops.readEtalon(c.text, etalon), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(etalon, c.value);
    }
  }
  // A word with a NUL inside is not the number before the NUL.
  uint64_t etalon = 0;
  EXPECT_FALSE(ops.readEtalon(std::string("1\0"
                                          "2",
                                          3),
                              etalon));
}

TEST(FilterOperations, CounterComparisons) {
  struct Case {
    const char* op;
    uint64_t value, etalon;
    bool result;
  } const cases[] = {
      {"equal", 5, 5, true},  {"not_equal", 5, 5, false}, {"gt", 6, 5, true},    {"gt", 5, 5, false},
      {"lt", 4, 5, true},     {"gteq", 5, 5, true},       {"lteq", 6, 5, false}, {"gt", ~0ull, 1, true},
      {"lt", 0, ~0ull, true}, {"lteq", 5, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(operation<MON::u64opers_Operations>(c.op)->apply(c.value, c.etalon), c.result);
  }
}

TEST(FilterOperations, LogLevels) {
  EnglishAfter restore;
  struct Reading {
    const char* text;
    int32_t level;  // -1: refused
  } const readings[] = {
      {"VERBOSE", 3}, {"verbose", 3},  {"Debug", 3}, {"debugging", 3}, {"DISABLED", 0}, {"events", 1},
      {"Details", 2}, {"details2", 2}, {"DEBU", -1}, {"", -1},         {"3", -1},       {"Отладочный", -1},
  };
  const MON::llopers_Operations english;
  for (const auto& r : readings) {
    SCOPED_TRACE(r.text);
    MON::_log_level etalon{};
    EXPECT_EQ(english.readEtalon(r.text, etalon), r.level >= 0);
    if (r.level >= 0) {
      EXPECT_EQ(etalon, r.level);
    }
  }
  mon_set_lang(kMonLangRussian);
  const MON::llopers_Operations russian;
  MON::_log_level etalon{};
  EXPECT_TRUE(russian.readEtalon("отладочный", etalon));
  EXPECT_EQ(etalon, MON::LOG_LEVEL_VERBOSE);
  EXPECT_TRUE(russian.readEtalon("verbose", etalon));
  EXPECT_FALSE(russian.readEtalon("Debug", etalon));

  // Through the parser: gteq DETAILS holds for DETAILS and VERBOSE; lt events for DISABLED only.
  mon_set_lang(kMonLangEnglish);
  const auto levelsMatching = [](const char* op, const char* named) {
    MON::FilteringRules<container_t> rules;
    EXPECT_TRUE(MON::parseFilteringRules<Validators>(std::vector<std::string>{"log_level", op, named}, rules));
    std::vector<int32_t> out;
    for (int32_t level = 0; level <= 3; ++level) {
      container_t row;
      row.level = level;
      if (MON::matchFilteringRules(rules, row)) out.push_back(level);
    }
    return out;
  };
  EXPECT_EQ(levelsMatching("gteq", "DETAILS"), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(levelsMatching("lt", "events"), (std::vector<int32_t>{0}));
  EXPECT_EQ(levelsMatching("equal", "Debug"), (std::vector<int32_t>{3}));
  EXPECT_EQ(levelsMatching("not_equal", "DETAILS"), (std::vector<int32_t>{0, 1, 3}));
  EXPECT_EQ(levelsMatching("gt", "EVENTS"), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(levelsMatching("lteq", "events"), (std::vector<int32_t>{0, 1}));
}

std::vector<std::string> keywords(const MON::OperationsSet& set) {
  std::vector<std::string> out;
  for (const auto& op : set.operations) out.push_back(op.keyword);
  return out;
}

TEST(FilterOperations, DescribeOperationsInBothLanguages) {
  EnglishAfter restore;
  const Validators registry;
  const MON::OperationsSet english = registry.level.describeOperations();
  EXPECT_EQ(english.title, "log level operations");
  EXPECT_EQ(keywords(english), (std::vector<std::string>{"equal", "not_equal", "gt", "lt", "gteq", "lteq"}));
  ASSERT_EQ(english.operations.size(), 6u);
  EXPECT_EQ(english.operations[2].description, "greater than");
  EXPECT_EQ(english.operations[5].example, "events");
  ASSERT_EQ(english.values.size(), 4u);
  const char* const names[] = {"DISABLED", "EVENTS", "DETAILS", "VERBOSE"};
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(english.values[static_cast<size_t>(i)].value, i);
    EXPECT_EQ(english.values[static_cast<size_t>(i)].keyword, names[i]);
  }
  EXPECT_EQ(english.values[3].displayText, "Debug");
  EXPECT_TRUE(english.defaultEtalon.empty());

  const MON::OperationsSet strings = registry.name.describeOperations();
  EXPECT_EQ(keywords(strings), (std::vector<std::string>{"icontain", "not_icontain", "contain", "not_contain", "iequal",
                                                         "not_iequal", "equal", "not_equal"}));
  EXPECT_EQ(strings.operations[0].description, "contains case insensitive");
  EXPECT_TRUE(strings.values.empty());
  EXPECT_EQ(registry.count.describeOperations().operations[4].description, "greater than or equal to");

  mon_set_lang(kMonLangRussian);
  const MON::OperationsSet russian = registry.level.describeOperations();
  EXPECT_EQ(russian.title, "операции с уровнем логирования");
  EXPECT_EQ(russian.operations[0].description, "равен");
  EXPECT_EQ(russian.values[3].displayText, "Отладочный");
  EXPECT_EQ(registry.name.describeOperations().operations[1].description, "не содержит без учета регистра");
  EXPECT_EQ(registry.count.describeOperations().title, "операции с беззнаковыми числами");
  // A set described before the switch keeps its texts.
  EXPECT_EQ(english.title, "log level operations");
}

TEST(FilterOperations, FieldTitlesFollowTheLanguage) {
  EnglishAfter restore;
  const Validators registry;
  EXPECT_STREQ(registry.count.fieldTitle(), "In bytes");
  mon_set_lang(kMonLangRussian);
  EXPECT_STREQ(registry.count.fieldTitle(), "Входящих байт");
  mon_set_lang(kMonLangEnglish);
  EXPECT_STREQ(registry.count.fieldTitle(), "In bytes");
}

TEST(FilterOperations, ValidatorCreation) {
  const Validators registry;
  EXPECT_NE(registry.name.createValidator("equal"), nullptr);
  EXPECT_EQ(registry.name.createValidator("Equal"), nullptr);
  EXPECT_EQ(registry.name.createValidator("EQUAL"), nullptr);
  EXPECT_EQ(registry.name.createValidator(std::string_view("equal\0", 6)), nullptr);
  EXPECT_EQ(registry.selip.createValidator("gt"), nullptr);
  EXPECT_EQ(registry.count.createValidatorByIndex(6), nullptr);

  // By index in set order: u64 index 2 is gt. A validator never given an etalon compares with zero.
  auto gt = registry.count.createValidatorByIndex(2);
  ASSERT_NE(gt, nullptr);
  container_t row;
  row.count = 1;
  EXPECT_TRUE(gt->match(row));
  ASSERT_TRUE(gt->setEtalon("1"));
  EXPECT_FALSE(gt->match(row));
  EXPECT_FALSE(gt->setEtalon("-1"));

  auto equal = registry.name.createValidator("equal");
  EXPECT_TRUE(equal->match(container_t{}));  // empty etalon, empty name
  ASSERT_TRUE(equal->setEtalon(""));
  row.name = "x";
  EXPECT_FALSE(equal->match(row));

  // The registry lists its fields in registration order.
  ASSERT_EQ(registry.fields().size(), 8u);
  EXPECT_STREQ(registry.fields().front()->fieldKeyword(), "name");
  EXPECT_STREQ(registry.fields().back()->fieldKeyword(), "srcsel_port");
}

}  // namespace
