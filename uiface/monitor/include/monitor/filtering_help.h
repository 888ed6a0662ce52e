// Help of the "-filter" option of the monitor's table commands: the rule format, the table's fields with their
// operation sets, each set's operations, and an example rule drawn at random from the registry.
#pragma once

#include <monitor/filter_validators.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace MON {

// The fixed lines before the field list.
void mon_print_filter_help_head();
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
void printFilteringRulesHelp() {
  const Validators registry;
  mon_print_filter_help_head();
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

// One rule on a field and an operation drawn uniformly from the registry; the etalon is the operation's example,
// else the set's default etalon, else the placeholder. Nothing when the field's set has no operations.
template <class Validators, class Random>
void printRandomFilteringRule(const char* placeholder, Random& random) {
  const Validators registry;
  const auto& fields = registry.fields();
  if (fields.empty()) return;
  const auto* field = fields[std::uniform_int_distribution<size_t>(0, fields.size() - 1)(random)];
  const OperationsSet set = field->describeOperations();
  if (set.operations.empty()) return;
  const OperationDescr& op =
      set.operations[std::uniform_int_distribution<size_t>(0, set.operations.size() - 1)(random)];
  const std::string& etalon = !op.example.empty()          ? op.example
                              : !set.defaultEtalon.empty() ? set.defaultEtalon
                                                           : placeholder;
  mon_print_filter_rule(field->fieldKeyword(), op.keyword, etalon);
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

}  // namespace MON
