// The HTTP rules' value specs on client text: the first line is a spec as a policy writes it, the rest the text a
// client sent, also read as a header list ("name: value" a line) for the header conditions. A spec that is not a
// known operator with ':' or whose expression does not compile is a case-insensitive substring test of the whole
// spec; "not_" turns a compiled condition into its negation; the folded comparisons ignore the case of the text's
// ASCII letters and find every plain occurrence of an ASCII operand; only an expression may be undecided, and only
// it on a text past its limit; a header condition is met exactly when a field of its name meets one of its values.
#include "bounds.h"

#include <proxy/value_matcher.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Expressions with a back-reference keep the standard library's backtracking executor on purpose (a policy that
// loaded before still loads), and a crafted text takes it seconds: that known case is left out, so the target does
// not time out on it and keeps looking for the unknown ones.
bool has_back_reference(std::string_view expression) {
  for (size_t i = 0; i + 1 < expression.size(); ++i) {
    if (expression[i] != '\\') continue;
    if (expression[i + 1] >= '1' && expression[i + 1] <= '9') return true;
    ++i;  // the escaped character, which may itself be a backslash
  }
  return false;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool plain_ascii(std::string_view text) {
  for (const char c : text)
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The fields of the text's lines that have a ':', names lower-cased as the message parser stores them.
std::vector<HttpHeaderField> header_list(std::string_view text) {
  std::vector<HttpHeaderField> fields;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    HttpHeaderField field;
    field.name.assign(line.substr(0, colon));
    for (char& c : field.name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    field.value.assign(value);
    fields.push_back(std::move(field));
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  if (cut == std::string_view::npos) return 0;
  const std::string_view spec = input.substr(0, cut);
  const std::string_view text = input.substr(cut + 1);

  const ValueMatcher m = ValueMatcher::compile(spec);
  if (m.kind() == MatchKind::regexp && has_back_reference(m.operand())) return 0;
  const std::optional<bool> result = m.evaluate(text);
  if (m.kind() != MatchKind::regexp) FUZZ_REQUIRE(result.has_value());
  if (text.size() > ValueMatcher::kExpressionTextLimit)
    FUZZ_REQUIRE(result.has_value() == (m.kind() != MatchKind::regexp));

  // A compiled spec's operand is what follows its operator; only the fallback keeps the whole spec.
  const bool fallback = m.operand().size() == spec.size();
  if (fallback) FUZZ_REQUIRE(m.kind() == MatchKind::contain && !m.negate() && !m.caseSensitive());
  if (!fallback && !m.negate()) {
    const ValueMatcher negated = ValueMatcher::compile("not_" + std::string(spec));
    FUZZ_REQUIRE(negated.negate() && negated.kind() == m.kind() && negated.operand() == m.operand());
    const std::optional<bool> opposite = negated.evaluate(text);
    FUZZ_REQUIRE(opposite.has_value() == result.has_value());
    if (result) FUZZ_REQUIRE(*opposite == !*result);
  }

  if (m.kind() != MatchKind::regexp && !m.caseSensitive()) {
    FUZZ_REQUIRE(m.evaluate(ascii_upper(text)) == result);
    if (plain_ascii(m.operand())) {
      const bool plain_hit = m.kind() == MatchKind::contain
                                 ? plain_ascii(text) && text.find(m.operand()) != std::string_view::npos
                                 : text.substr(0, m.operand().size()) == m.operand();
      if (plain_hit) FUZZ_REQUIRE(*result != m.negate());
    }
  }

  // The NUL-terminated folded prefix test on the same two texts.
  const std::string text_z(text), operand_z(m.operand());
  const bool prefix = utf8_ci_prefix_match(text_z.c_str(), operand_z.c_str());
  FUZZ_REQUIRE(utf8_ci_prefix_match(ascii_upper(text_z).c_str(), operand_z.c_str()) == prefix);
  FUZZ_REQUIRE(utf8_ci_prefix_match(text_z.c_str(), text_z.c_str()));
  FUZZ_REQUIRE(utf8_ci_prefix_match(text_z.c_str(), ""));

  // The header conditions over the text read as fields, the rule naming the first field.
  const std::vector<HttpHeaderField> fields = header_list(text);
  const HeaderRule rule{fields.empty() ? std::string("x") : fields.front().name, {m}};
  bool met = false, undecided = false, present = false;
  for (const HttpHeaderField& field : fields) {
    if (field.name != rule.name) continue;
    present = true;
    const std::optional<bool> r = m.evaluate(field.value);
    met = met || r.value_or(false);
    undecided = undecided || !r;
  }
  const std::optional<bool> expected = met         ? std::optional<bool>(true)
                                       : undecided ? std::nullopt
                                                   : std::optional<bool>(false);
  FUZZ_REQUIRE(proxy_headers_check(fields, {rule}) == expected);
  FUZZ_REQUIRE(proxy_headers_check(fields, {HeaderRule{rule.name, {}}}) == std::optional<bool>(present));
  FUZZ_REQUIRE(proxy_headers_match(fields, {rule, rule}) == met);
  return 0;
}
