// Messages of the rule parser and the lines of the "-filter" help.
#include <monitor/filtering_help.h>
#include <monitor/filtering_rules.h>

#include <uilogic/console.h>

#include <chrono>
#include <cstdio>

namespace MON {

void mon_print_rule_error(const char* tableName, RuleError error, const std::string* rule) {
  switch (error) {
    case RuleError::ExpectedConnector:
      std::printf("%s validator: expected and | or\n", tableName);
      return;
    case RuleError::IncompleteRule:
      std::printf("%s validator: incomplete rule\n", tableName);
      return;
    case RuleError::BadRule:
    case RuleError::BadEtalon:
      break;
  }
  const char* what = error == RuleError::BadRule ? "bad rule" : "bad etalon value in rule";
  if (!rule) {
    std::printf("%s validator: %s\n", tableName, what);
    return;
  }
  std::printf("%s validator: %s: %s %s %s\n", tableName, what, rule[0].c_str(), rule[1].c_str(), rule[2].c_str());
}

void mon_print_filter_help_head(const char* option) {
  std::printf("\n%s <filtering rules>\n", option);
  std::fputs("<filtering rules> format:\n\t<rule1> <and|or> <rule2> ... \n", stdout);
  std::fputs("<ruleN> format:\n\t<field> <operation> <etalon>\n", stdout);
  std::fputs("\n<field>s:\n", stdout);
}

void mon_print_filter_help_field(const char* keyword, const std::string& setTitle) {
  cli_printf("%s\t\t<%s>\n", keyword, setTitle.c_str());
}

void mon_print_filter_help_sets_head() { std::fputs("\n<operation>s:\n", stdout); }

void mon_print_filter_help_set(const OperationsSet& set) {
  cli_printf("<%s>\n", set.title.c_str());
  for (const OperationDescr& op : set.operations) std::printf("\t%s\n", op.keyword.c_str());
}

void mon_print_filter_help_tail() { std::fputs("\n", stdout); }

void mon_print_filter_rule(const char* keyword, const std::string& operation, const std::string& etalon) {
  std::printf("%s %s %s", keyword, operation.c_str(), etalon.c_str());
}

void mon_print_filter_example_head(const char* commandLine) {
  std::fputs("\nExample:\n", stdout);
  std::fputs(commandLine, stdout);
}

void mon_print_filter_example_text(const char* text) { std::fputs(text, stdout); }

std::mt19937 mon_filter_example_random() {
  std::mt19937 random(static_cast<std::mt19937::result_type>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  (void)random();  // the first draw is dropped
  return random;
}

SampleRuleRandom SampleRuleRandom::seededNow() {
  return SampleRuleRandom(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
}

}  // namespace MON
