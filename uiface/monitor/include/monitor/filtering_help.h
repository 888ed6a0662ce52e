// Help of the "-filter" option of the monitor's table commands: the rule format, the table's fields with their
// operation sets, each set's operations, and an example rule drawn at random from the registry.
#pragma once

#include <monitor/filter_validators.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace MON {

// The fixed lines before the field list; the first names the option that takes the rules ("-filter").
void mon_print_filter_help_head(const char* option);
// "<keyword>\t\t<<set title>>" of one field (through the console printer).
void mon_print_filter_help_field(const char* keyword, const std::string& setTitle);
// "\n<operation>s:\n" before the sets.
void mon_print_filter_help_sets_head();
// One set: "<title>" (through the console printer), then a tab-indented line per operation keyword.
void mon_print_filter_help_set(const OperationsSet& set);
// The line break after the sets.
void mon_print_filter_help_tail();
// "<keyword> <operation> <etalon>".
void mon_print_filter_rule(const char* keyword, const std::string& operation, const std::string& etalon);

// The help of the table's rules: format, fields in registry order, and each operation set once, in the order of
// the first field that uses it.
template <class Validators>
void printFilteringRulesHelp(const char* option = "-filter") {
  const Validators registry;
  mon_print_filter_help_head(option);
  for (const auto* field : registry.fields())
    mon_print_filter_help_field(field->fieldKeyword(), field->describeOperations().title);
  mon_print_filter_help_sets_head();
  std::vector<std::string> listed;
  for (const auto* field : registry.fields()) {
    const OperationsSet set = field->describeOperations();
    bool seen = false;
    for (const std::string& title : listed) seen = seen || title == set.title;
    if (seen) continue;
    listed.push_back(set.title);
    mon_print_filter_help_set(set);
  }
  mon_print_filter_help_tail();
}

// One rule on a field and an operation chosen by `pick` (the number of entries → an index below it); the etalon
// is the operation's example, else the set's default etalon, else the placeholder. Nothing when the registry has
// no fields or the field's set has no operations.
template <class Validators, class Pick>
void printFilteringRuleWith(const char* placeholder, Pick&& pick) {
  const Validators registry;
  const auto& fields = registry.fields();
  if (fields.empty()) return;
  const auto* field = fields[pick(fields.size())];
  const OperationsSet set = field->describeOperations();
  if (set.operations.empty()) return;
  const OperationDescr& op = set.operations[pick(set.operations.size())];
  std::string etalon = placeholder;
  if (!op.example.empty()) {
    etalon = op.example;
  } else if (!set.defaultEtalon.empty()) {
    etalon = set.defaultEtalon;
  }
  mon_print_filter_rule(field->fieldKeyword(), op.keyword, etalon);
}

// One rule on a field and an operation drawn uniformly from the registry.
template <class Validators, class Random>
void printRandomFilteringRule(const char* placeholder, Random& random) {
  printFilteringRuleWith<Validators>(
      placeholder, [&](size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random); });
}

// "\nExample:\n", the command line (for example "statcon -f -view list -filter ") and three random rules joined
// by " or " and " and ", with no line break after them.
void mon_print_filter_example_head(const char* commandLine);
void mon_print_filter_example_text(const char* text);
// A generator seeded with the current time, its first number drawn and dropped.
std::mt19937 mon_filter_example_random();

template <class Validators>
void printFilteringRulesExample(const char* commandLine) {
  std::mt19937 random = mon_filter_example_random();
  mon_print_filter_example_head(commandLine);
  printRandomFilteringRule<Validators>("test1", random);
  mon_print_filter_example_text(" or ");
  printRandomFilteringRule<Validators>("test2", random);
  mon_print_filter_example_text(" and ");
  printRandomFilteringRule<Validators>("test3", random);
}

// The draws of the SA tables' sample rules: numbers 0 to 32767 from a linear congruential sequence, the way the
// C library's classic generator makes them, kept local so a help print disturbs no other user of rand().
class SampleRuleRandom {
public:
  explicit SampleRuleRandom(uint32_t seed) : state_(seed) {}
  // Seeded with the current time in seconds.
  static SampleRuleRandom seededNow();

  int next() {
    state_ = state_ * 1103515245u + 12345u;
    return static_cast<int>((state_ / 65536u) % 32768u);
  }

private:
  uint32_t state_;
};

// The index of a sample draw r (0 to 32767) among count entries: count × r ÷ 32767, the top draw taking the last.
inline size_t sampleRuleIndex(size_t count, int r) {
  return std::min(count * static_cast<size_t>(r) / 32767, count - 1);
}

// One random rule of the table without a line end: a field, one of its operations and the operation's example,
// else the set's default etalon, else `defaultEtalon`.
template <class Validators>
void printSampleRule(const char* defaultEtalon, SampleRuleRandom& random) {
  printFilteringRuleWith<Validators>(defaultEtalon,
                                     [&](size_t count) { return sampleRuleIndex(count, random.next()); });
}

// The rule help of an SA table: the rule format under the table's option (Validators::kRulesOption), the fields
// with their sets, each set's operations once, then an example command with two sample rules joined by
// Validators::kExampleJoin, with no line end after them.
template <class Validators>
void printRulesHelp() {
  printFilteringRulesHelp<Validators>(Validators::kRulesOption);
  SampleRuleRandom random = SampleRuleRandom::seededNow();
  (void)random.next();  // the first draw is dropped
  const std::string commandLine = std::string("statcon -i -view list ") + Validators::kRulesOption + " ";
  mon_print_filter_example_head(commandLine.c_str());
  printSampleRule<Validators>("...", random);
  mon_print_filter_example_text(Validators::kExampleJoin);
  printSampleRule<Validators>("...", random);
}

}  // namespace MON
