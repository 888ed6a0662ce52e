// Filtering rules of the monitor's tables: a chain of three-word comparisons (field, operation, etalon) joined by
// "and" and "or", parsed against a table's field registry and evaluated on its rows strictly from left to right.
#pragma once

#include <monitor/filter_validators.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace MON {

inline constexpr uint32_t kRuleOr = 0;
inline constexpr uint32_t kRuleAnd = 1;

// One parsed comparison and how it joins the result of the comparisons before it.
template <class container_t>
struct FilteringRule {
  uint32_t connector = kRuleAnd;  // kRuleAnd (any value but 0) or kRuleOr; the first rule of a list carries "and"
  std::unique_ptr<t_Validator<container_t>> validator;
};

// The rules of one table in order; they own their validators. An empty chain asks for no filtering.
template <class container_t>
class ValidatorChain : public std::vector<FilteringRule<container_t>> {
public:
  // True when the row satisfies the rules, evaluated from left to right with no precedence: "A or B and C" is
  // "(A or B) and C". A comparison the running result makes unnecessary is not evaluated. An empty chain is
  // satisfied by every row.
  bool matches(const container_t& row) const {
    if (this->empty()) return true;
    bool result = this->front().connector != kRuleOr;
    for (const FilteringRule<container_t>& rule : *this) {
      const bool isAnd = rule.connector != kRuleOr;
      if (isAnd ? !result : result) continue;
      result = rule.validator && rule.validator->match(row);
    }
    return result;
  }
};

template <class container_t>
using FilteringRules = ValidatorChain<container_t>;

enum class RuleError { ExpectedConnector, IncompleteRule, BadRule, BadEtalon };

// Prints the parser's message for one error on standard output: the table's name and, for BadRule and BadEtalon,
// the three words of the rule as typed.
void mon_print_rule_error(const char* tableName, RuleError error, const std::string* rule = nullptr);

// Parses the words into comparisons appended to `rules`, in order. True when every word was accepted (no words:
// true, nothing appended). On the first error prints its message and gives false; the comparisons appended before
// it stay in `rules`, so callers discard the whole list. Validators is the table's registry (filter_validators.h).
template <class Validators>
bool parseFilteringRules(std::span<const std::string> words, FilteringRules<typename Validators::container_t>& rules) {
  using container_t = typename Validators::container_t;
  const Validators registry;
  uint32_t connector = kRuleAnd;
  size_t at = 0;
  while (at < words.size()) {
    if (at != 0) {
      if (words[at] == "and") {
        connector = kRuleAnd;
      } else if (words[at] == "or") {
        connector = kRuleOr;
      } else {
        mon_print_rule_error(Validators::kTableName, RuleError::ExpectedConnector);
        return false;
      }
      // A connector that ends the words is taken and ignored.
      if (++at == words.size()) return true;
    }
    if (words.size() - at < 3) {
      mon_print_rule_error(Validators::kTableName, RuleError::IncompleteRule);
      return false;
    }
    const std::string* rule = &words[at];
    at += 3;
    const t_ValidatorInfo<container_t>* field = nullptr;
    for (const t_ValidatorInfo<container_t>* candidate : registry.fields()) {
      if (rule[0] == candidate->fieldKeyword()) {
        field = candidate;
        break;
      }
    }
    std::unique_ptr<t_Validator<container_t>> validator;
    if (field) validator = field->createValidator(rule[1]);
    if (!validator) {
      mon_print_rule_error(Validators::kTableName, RuleError::BadRule, rule);
      return false;
    }
    if (!validator->setEtalon(rule[2])) {
      mon_print_rule_error(Validators::kTableName, RuleError::BadEtalon, rule);
      return false;
    }
    rules.push_back({connector, std::move(validator)});
  }
  return true;
}

// The rule parser as the SA command names it: the same grammar and messages, the words appended to `chain`.
template <class Validators>
bool parseValidatorChain(std::span<const std::string> words, ValidatorChain<typename Validators::container_t>& chain) {
  return parseFilteringRules<Validators>(words, chain);
}

// True when the row satisfies the rules (ValidatorChain::matches).
template <class container_t>
bool matchFilteringRules(const FilteringRules<container_t>& rules, const container_t& row) {
  return rules.matches(row);
}

}  // namespace MON
