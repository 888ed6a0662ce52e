// The filter table's field registry: its fields and their order, the filter-type set, and rules on filter rows.
#include "filter_db_double.h"

#include <monitor/filtdb_validators.h>
#include <monitor/mon_lang.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace MON::FiltDB;

namespace {

TEST(FiltDBValidators, TheRegistryListsTheFieldsInOrder) {
  const Validators registry;
  std::vector<std::string> keywords;
  for (const auto* field : registry.fields()) keywords.push_back(field->fieldKeyword());
  EXPECT_EQ(keywords, (std::vector<std::string>{
                          "type",          "name",      "action",      "log_level",     "flags_str", "comment",
                          "srcsel_as_str", "srcsel_ip", "srcsel_port", "dstsel_as_str", "dstsel_ip", "dstsel_port",
                          "pkt_in",        "pkt_out",   "bytes_in",    "bytes_out",     "drop_in",   "drop_out",
                          "miss_in",       "miss_out",  "fh_count",    "fwprocs"}));
  EXPECT_STREQ(registry.bytes_in.fieldTitle(), "In bytes");
  mon_set_lang(kMonLangRussian);
  EXPECT_STREQ(registry.bytes_in.fieldTitle(), "Входящих байт");
  EXPECT_EQ(registry.type.describeOperations().title, "операции с типом фильтра");
  mon_set_lang(kMonLangEnglish);
  EXPECT_NE(registry.name.createValidator("equal"), nullptr);
  EXPECT_EQ(registry.name.createValidator("Equal"), nullptr);
  EXPECT_EQ(registry.type.createValidator("gt"), nullptr);
  const MON::OperationsSet types = registry.type.describeOperations();
  EXPECT_EQ(types.title, "filter type operations");
  ASSERT_EQ(types.values.size(), 2u);
  EXPECT_EQ(types.values[0].keyword, "dynamic");
  EXPECT_EQ(types.values[1].value, 0);
}

CmdLineFilterData row(uint64_t id, bool dynamic, const char* name) {
  CmdLineFilterData r;
  r.key = monitor_test::filter_key(id, dynamic);
  r.name = name;
  r.comment = "Ёлка";
  r.log_level = 2;
  r.stats.bytes_in = 4096;
  // 10.0.0.0..10.0.0.255, TCP 80..90
  r.selector_src = monitor_test::selector_element(0x0A000000, 0x0A0000FF, 80, 90, 6);
  return r;
}

TEST(FiltDBValidators, RulesReadEveryKindOfField) {
  struct Case {
    std::vector<std::string> words;
    bool staticRow;
    bool dynamicRow;
  };
  const Case cases[] = {
      {{"type", "equal", "Dynamic"}, false, true},
      {{"type", "equal", "DYNAMIC"}, false, true},
      {{"type", "not_equal", "static"}, false, true},
      {{"name", "icontain", "ПРИВЕТ"}, true, false},
      {{"comment", "icontain", "елка"}, true, true},
      {{"log_level", "gteq", "DETAILS"}, true, true},
      {{"bytes_in", "gt", "0x1000"}, false, false},
      {{"bytes_in", "gteq", "4096"}, true, true},
      {{"srcsel_ip", "contain", "10.0.0.0/25"}, true, true},
      {{"srcsel_ip", "contain", "10.0.0.0/8"}, false, false},
      {{"srcsel_port", "contain", "85"}, true, true},
      {{"dstsel_port", "not_contain", "85"}, true, true},
      {{"name", "equal", "nope", "or", "type", "equal", "static"}, true, false},
  };
  const CmdLineFilterData statics = row(1, false, "Привет, мир"), dynamics = row(2, true, "#2");
  for (const Case& c : cases) {
    FilteringRules rules;
    ASSERT_TRUE(parse_filter_rules(c.words, rules)) << c.words[0];
    EXPECT_EQ(match_rules(rules, statics), c.staticRow) << c.words[0] << " " << c.words[2];
    EXPECT_EQ(match_rules(rules, dynamics), c.dynamicRow) << c.words[0] << " " << c.words[2];
  }
}

TEST(FiltDBValidators, BadRulesAreRefused) {
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"type", "gt", "static"}, {"type", "equal", "sometimes"}, {"pkt_in", "gt", "-1"}, {"Name", "equal", "x"}}) {
    FilteringRules rules;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(parse_filter_rules(words, rules)) << words[0];
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("FiltDB validator: bad", 0), 0u) << words[0];
  }
}

}  // namespace
