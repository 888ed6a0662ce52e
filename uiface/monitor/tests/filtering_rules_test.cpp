// The rule language: grammar, parser messages, what a failed parse leaves, and left-to-right evaluation.
#include "console_capture.h"
#include "filter_test_row.h"

#include <monitor/filtering_help.h>
#include <monitor/filtering_rules.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using MON::Test::container_t;
using MON::Test::Validators;
using Rules = MON::FilteringRules<container_t>;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// rules is the number of rules left in the list afterwards, also when parsing fails, and message
// is the exact text on standard output.
struct ParseCase {
  std::vector<std::string> words;
  bool ok;
  size_t rules;
  const char* message;
};

TEST(FilteringRules, GrammarAndMessages) {
  // The parser takes field, operation and etalon, then a connector if words are left. In "name
  // equal or or name equal name" the first or is the etalon, the second the connector, and the
  // last name an etalon again: two rules. A rule is stored before the next word is checked, so
  // "name equal x y" fails with one rule kept. A connector at the end is accepted. Fields,
  // operations and connectors are case-sensitive.
  const ParseCase cases[] = {
      {{}, true, 0, ""},
      {words("name equal x"), true, 1, ""},
      {words("name equal x and"), true, 1, ""},
      {words("name equal x or"), true, 1, ""},
      {words("name equal x or comment contain y and count gt 5"), true, 3, ""},
      // The etalon is taken whatever it reads like.
      {words("name equal and"), true, 1, ""},
      {words("name equal or or name equal name"), true, 2, ""},
      {words("name equal"), false, 0, "TEST validator: incomplete rule\n"},
      {words("name equal x or comment"), false, 1, "TEST validator: incomplete rule\n"},
      {words("name equal x y"), false, 1, "TEST validator: expected and | or\n"},
      {words("name equal x AND comment equal y"), false, 1, "TEST validator: expected and | or\n"},
      {words("name equal x Or comment equal y"), false, 1, "TEST validator: expected and | or\n"},
      {words("Name equal x"), false, 0, "TEST validator: bad rule: Name equal x\n"},
      {words("name EQUAL x"), false, 0, "TEST validator: bad rule: name EQUAL x\n"},
      {words("name Equal x"), false, 0, "TEST validator: bad rule: name Equal x\n"},
      {words("log_level contain DEBUG"), false, 0, "TEST validator: bad rule: log_level contain DEBUG\n"},
      {words("count gt -1"), false, 0, "TEST validator: bad etalon value in rule: count gt -1\n"},
      {words("name equal a and count gt 1 or port equal 80..x"), false, 2,
       "TEST validator: bad etalon value in rule: port equal 80..x\n"},
      {{"name", "equal", "x", "and", "name", "equal"}, false, 1, "TEST validator: incomplete rule\n"},
  };
  for (const ParseCase& c : cases) {
    std::string joined;
    for (const std::string& w : c.words) joined += w + " ";
    SCOPED_TRACE(joined);
    Rules rules;
    bool ok = false;
    // The parser reports through standard output, so it runs inside the capture and passes its
    // result out by reference.
    const std::string out = mon_test::captureStdout([&] { ok = MON::parseFilteringRules<Validators>(c.words, rules); });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(out, c.message);
    // What was accepted before an error stays in the caller's list.
    EXPECT_EQ(rules.size(), c.rules);
    // No half-built entry may stay behind, since matching would call its validator.
    for (const auto& rule : rules) EXPECT_NE(rule.validator, nullptr);
  }
}

TEST(FilteringRules, ConnectorsAndAppendingToTheCallersList) {
  Rules rules;
  ASSERT_TRUE(MON::parseFilteringRules<Validators>(words("name equal a or name equal b and count lt 3"), rules));
  ASSERT_TRUE(MON::parseFilteringRules<Validators>(words("comment contain z"), rules));
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].connector, MON::kRuleAnd);
  EXPECT_EQ(rules[1].connector, MON::kRuleOr);
  EXPECT_EQ(rules[2].connector, MON::kRuleAnd);
  // A rule carries the connector that stands before it. The first rule of a parse has none and
  // gets and, so this one, from the second parse, is joined to the earlier three by and.
  EXPECT_EQ(rules[3].connector, MON::kRuleAnd);
}

TEST(FilteringRules, FieldSearchReachesTheLastField) {
  Rules rules;
  // srcsel_port is registered last, so the search has to pass the other seven fields. The element
  // spans ports 0 to 65535 and thus contains 80.
  ASSERT_TRUE(MON::parseFilteringRules<Validators>(words("srcsel_port contain 80"), rules));
  container_t row;
  MON::Test::addSelectorElement(row.selector, 0, 0xFFFFFFFF, 0, 65535, 6);
  EXPECT_TRUE(MON::matchFilteringRules(rules, row));
}

// A comparison with a fixed answer that counts how often it was asked.
struct Spy final : MON::t_Validator<container_t> {
  // calls is borrowed: the counter has to outlive the rule list that owns this object.
  Spy(bool answer, int* calls) : answer_(answer), calls_(calls) {}
  bool match(const container_t&) const override {
    ++*calls_;
    return answer_;
  }
  bool setEtalon(const std::string&) override { return true; }

private:
  bool answer_;
  int* calls_;
};

// a, b and c are the answers of the three spies; the last three numbers say how often each is
// expected to be asked.
struct EvalCase {
  const char* text;  // A, B, C with their connectors
  bool a, b, c;
  bool result;
  int callsA, callsB, callsC;
};

// There is no precedence: the running result meets the rules in turn. For "A or B and C" with A
// true, B is skipped because or cannot change true, then C is asked and its false decides; with
// and binding tighter the result would be true. A skip covers one rule at a time, so a later
// connector can still bring the next rule into play.
TEST(FilteringRules, EvaluatesLeftToRightAndSkipsWhatCannotChangeTheResult) {
  const EvalCase cases[] = {
      {"A or B and C", true, false, false, false, 1, 0, 1},  // (A or B) and C
      {"A and B or C", false, true, true, true, 1, 0, 1},    // (A and B) or C
      {"A or B and C", false, true, true, true, 1, 1, 1},   {"A and B and C", false, true, true, false, 1, 0, 0},
      {"A or B or C", true, false, false, true, 1, 0, 0},   {"A and B or C", true, true, false, true, 1, 1, 0},
  };
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> parts = words(c.text);
    int calls[3] = {};
    const bool answers[3] = {c.a, c.b, c.c};
    Rules rules;
    for (size_t i = 0; i < 3; ++i) {
      // The connector of rule i is word 2i - 1, that is word 1 for B and word 3 for C. A has no
      // word before it and takes and.
      const uint32_t connector = i == 0 || parts[2 * i - 1] == "and" ? MON::kRuleAnd : MON::kRuleOr;
      rules.push_back({connector, std::make_unique<Spy>(answers[i], &calls[i])});
    }
    EXPECT_EQ(MON::matchFilteringRules(rules, container_t{}), c.result);
    EXPECT_EQ(calls[0], c.callsA);
    EXPECT_EQ(calls[1], c.callsB);
    EXPECT_EQ(calls[2], c.callsC);
  }
  // No rules means no restriction: the row matches.
  EXPECT_TRUE(MON::matchFilteringRules(Rules{}, container_t{}));
}

TEST(FilteringRules, ParsedRulesSelectRows) {
  Rules rules;
  ASSERT_TRUE(MON::parseFilteringRules<Validators>(
      words("name icontain ПРИВЕТ or comment icontain елка and log_level gteq DETAILS"), rules));
  // The rules read as (name or comment) and level. Ё and е count as the same letter here, and
  // DETAILS lies above level 1 but not above 2.
  const auto row = [](const char* name, const char* comment, int32_t level) {
    container_t r;
    r.name = name;
    r.comment = comment;
    r.level = level;
    return r;
  };
  EXPECT_TRUE(MON::matchFilteringRules(rules, row("привет мир", "", 3)));
  EXPECT_TRUE(MON::matchFilteringRules(rules, row("x", "Ёлка", 2)));
  EXPECT_FALSE(MON::matchFilteringRules(rules, row("x", "Ёлка", 1)));
  EXPECT_FALSE(MON::matchFilteringRules(rules, row("x", "сосна", 3)));
}

TEST(FilteringRules, HelpListsFieldsAndEachSetOnce) {
  const std::string out = mon_test::captureStdout([] { MON::printFilteringRulesHelp<Validators>(); });
  // name and comment share the string operations, yet that set is described once. The fields
  // follow the order of registration, and the text is compared whole, tabs and line breaks
  // included.
  const std::string expected =
      "\n-filter <filtering rules>\n"
      "<filtering rules> format:\n\t<rule1> <and|or> <rule2> ... \n"
      "<ruleN> format:\n\t<field> <operation> <etalon>\n"
      "\n<field>s:\n"
      "name\t\t<string operations>\n"
      "comment\t\t<string operations>\n"
      "count\t\t<unsigned int operations>\n"
      "log_level\t\t<log level operations>\n"
      "addr\t\t<IP address operations>\n"
      "port\t\t<IP port operations>\n"
      "srcsel_ip\t\t<filter selector ip operations>\n"
      "srcsel_port\t\t<filter selector port operations>\n"
      "\n<operation>s:\n"
      "<string operations>\n\ticontain\n\tnot_icontain\n\tcontain\n\tnot_contain\n\tiequal\n\tnot_iequal\n\tequal\n"
      "\tnot_equal\n"
      "<unsigned int operations>\n\tequal\n\tnot_equal\n\tgt\n\tlt\n\tgteq\n\tlteq\n"
      "<log level operations>\n\tequal\n\tnot_equal\n\tgt\n\tlt\n\tgteq\n\tlteq\n"
      "<IP address operations>\n\tinrange\n\tnot_inrange\n\tequal\n\tnot_equal\n"
      "<IP port operations>\n\tequal\n\tnot_equal\n\tinrange\n\tnot_inrange\n"
      "<filter selector ip operations>\n\tcontain\n\tnot_contain\n"
      "<filter selector port operations>\n\tcontain\n\tnot_contain\n"
      "\n";
  EXPECT_EQ(out, expected);
}

TEST(FilteringRules, RandomRulesUseExamplesElseThePlaceholder) {
  // A fixed seed makes the 400 draws repeat from run to run, so the three rules looked for below
  // do not come and go by chance.
  std::mt19937 random(7);
  std::set<std::string> seen;
  for (int i = 0; i < 400; ++i) {
    const std::string rule =
        mon_test::captureStdout([&] { MON::printRandomFilteringRule<Validators>("test1", random); });
    seen.insert(rule);
    const std::vector<std::string> parts = words(rule);
    ASSERT_EQ(parts.size(), 3u) << rule;
    // These two sets supply their own example etalons; the other fields print the word passed in,
    // which need not be a valid etalon for the field.
    const bool hasExample = parts[0] == "log_level" || parts[0] == "addr";
    if (hasExample) {
      // A rule with an example etalon is a rule the parser takes.
      Rules rules;
      EXPECT_TRUE(MON::parseFilteringRules<Validators>(parts, rules)) << rule;
    } else {
      EXPECT_EQ(parts[2], "test1") << rule;
    }
  }
  EXPECT_TRUE(seen.count("log_level lteq events"));
  EXPECT_TRUE(seen.count("addr not_inrange 10.1.1.0/24"));
  EXPECT_TRUE(seen.count("name icontain test1"));

  const std::string example =
      mon_test::captureStdout([] { MON::printFilteringRulesExample<Validators>("prog -t -filter "); });
  EXPECT_EQ(example.rfind("\nExample:\nprog -t -filter ", 0), 0u) << example;
  EXPECT_NE(example.find(" or "), std::string::npos);
  EXPECT_NE(example.find(" and "), std::string::npos);
  EXPECT_NE(example.back(), '\n');
}

}  // namespace
