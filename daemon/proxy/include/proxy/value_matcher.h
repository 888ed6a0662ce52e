#pragma once
// Value specs of the policy's HTTP rules ("contain:x", "not_regexp_cs:^/api/", ...) compiled once at policy load,
// and the header conditions of a rule met by the fields of a parsed message.
#include <proxy/http_parser.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

enum class MatchKind : uint32_t { contain = 0, equal = 1, regexp = 2 };

// Immutable after compile: any number of threads may evaluate it at once.
class ValueMatcher {
public:
  // Never fails: a spec without an operator or ':', or with an invalid expression, becomes a case-insensitive
  // substring test for the whole spec as written.
  static ValueMatcher compile(std::string_view spec);

  // The standard library's backtracking engine, which an expression with a back-reference still runs on, recurses
  // once per character of the text, so an expression is only run on texts up to this length; a longer text leaves
  // the condition undecided.
  static constexpr size_t kExpressionTextLimit = 1024;

  // True or false, or nullopt when an expression cannot be evaluated on this text (too long or too complex).
  std::optional<bool> evaluate(std::string_view text) const;
  // evaluate(), an undecided result taken as false.
  bool matches(std::string_view text) const { return evaluate(text).value_or(false); }

  MatchKind kind() const { return kind_; }
  bool negate() const { return negate_; }
  bool caseSensitive() const { return caseSensitive_; }
  const std::string& operand() const { return operand_; }

private:
  MatchKind kind_ = MatchKind::contain;
  bool negate_ = false;
  bool caseSensitive_ = false;
  std::string operand_;  // contain and equal; the expression's text for regexp
  std::regex expression_;
};

// A header condition: the lower-case field name and its value matchers (none: the field's presence is enough).
struct HeaderRule {
  std::string name;
  std::vector<ValueMatcher> values;
};

// True when `text` begins with `pattern`, ASCII letters and the Cyrillic letters А to я (with Ё and ё taken as Е)
// compared without case. Both texts end at their NUL.
bool utf8_ci_prefix_match(const char* text, const char* pattern);

// True when every rule is met by some field of the message. A message without fields meets no rule. Nullopt when
// the answer depends on a condition that could not be evaluated.
std::optional<bool> proxy_headers_check(const std::vector<HttpHeaderField>& headers,
                                        const std::vector<HeaderRule>& rules);
// proxy_headers_check(), an undecided result taken as false.
bool proxy_headers_match(const std::vector<HttpHeaderField>& headers, const std::vector<HeaderRule>& rules);

// Any of the matchers on one text: true when one matches, nullopt when none does and one was undecided; an empty
// list is met by every text.
std::optional<bool> proxy_any_matches(const std::vector<ValueMatcher>& matchers, std::string_view text);
