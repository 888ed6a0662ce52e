// Value specs and header conditions.
#include <proxy/value_matcher.h>

#include <cstring>

namespace {

constexpr std::string_view kNegatePrefix = "not_";
constexpr std::string_view kCaseSuffix = "_cs";

bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The UTF-8 pair of a Cyrillic letter А to я, Ё or ё folded to its capital (Ё and ё to Е); 0 for anything else.
uint16_t fold_cyrillic(uint16_t pair) {
  if (pair >= 0xD090 && pair <= 0xD0AF) return pair;
  if (pair >= 0xD0B0 && pair <= 0xD0BF) return static_cast<uint16_t>(pair - 0x20);
  if (pair >= 0xD180 && pair <= 0xD18F) return static_cast<uint16_t>(pair - 0xE0);
  if (pair == 0xD081 || pair == 0xD191) return 0xD095;
  return 0;
}

uint16_t load_pair(const char* p) {
  return static_cast<uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The folded comparison on a text that is not NUL-terminated: bytes past `textEnd` count as its end.
bool ci_prefix_match(const char* text, const char* textEnd, const char* pattern, const char* patternEnd) {
  while (pattern != patternEnd && *pattern != '\0') {
    if (text == textEnd || *text == '\0') return false;
    const uint16_t t = (textEnd - text >= 2 && text[1] != '\0') ? fold_cyrillic(load_pair(text)) : 0;
    if (t != 0) {
      if (patternEnd - pattern < 2 || pattern[1] == '\0') return false;
      if (fold_cyrillic(load_pair(pattern)) != t) return false;
      text += 2;
      pattern += 2;
      continue;
    }
    if (ascii_upper(*text) != ascii_upper(*pattern)) return false;
    ++text;
    ++pattern;
  }
  return true;
}

bool contains_folded(std::string_view text, std::string_view operand) {
  if (text.empty()) return operand.empty();
  if (text.size() < operand.size()) return false;
  const char* end = text.data() + text.size();
  for (size_t start = 0; start + operand.size() <= text.size(); ++start) {
    if (text[start] == '\0') break;
    if (ci_prefix_match(text.data() + start, end, operand.data(), operand.data() + operand.size())) return true;
  }
  return false;
}

}  // namespace

bool utf8_ci_prefix_match(const char* text, const char* pattern) {
  return ci_prefix_match(text, text + std::strlen(text), pattern, pattern + std::strlen(pattern));
}

ValueMatcher ValueMatcher::compile(std::string_view spec) {
  ValueMatcher m;
  std::string_view rest = spec;
  const bool negate = take_prefix(rest, kNegatePrefix);
  bool known = true;
  MatchKind kind = MatchKind::contain;
  if (take_prefix(rest, "contain")) {
    kind = MatchKind::contain;
  } else if (take_prefix(rest, "equal")) {
    kind = MatchKind::equal;
  } else if (take_prefix(rest, "regexp")) {
    kind = MatchKind::regexp;
  } else {
    known = false;
  }
  const bool caseSensitive = known && take_prefix(rest, kCaseSuffix);
  if (known && take_prefix(rest, ":")) {
    const std::string_view operand = rest.substr(0, rest.find('\0'));
    m.kind_ = kind;
    m.negate_ = negate;
    m.caseSensitive_ = caseSensitive;
    m.operand_.assign(operand);
    if (kind != MatchKind::regexp) return m;
    auto flags = std::regex::ECMAScript;
    if (!caseSensitive) flags |= std::regex::icase;
#if defined(__GLIBCXX__)
    // The default executor backtracks, so nested repetition such as ^([a-z0-9]+-?)*\.html$ takes exponential time
    // on a crafted path or Host, and a few such requests hold every thread of the shared pool. The polynomial
    // executor gives the same answers in time bounded by the text's length times the expression's size.
    try {
      m.expression_ = std::regex(m.operand_, flags | std::regex_constants::__polynomial);
      return m;
    } catch (const std::regex_error&) {
      // It refuses back-references. Such an expression keeps the backtracking executor and its worst case rather
      // than being refused, so that a policy that loaded before still loads.
    }
#endif
    try {
      m.expression_ = std::regex(m.operand_, flags);
      return m;
    } catch (const std::regex_error&) {
      // falls back below
    }
  }
  ValueMatcher fallback;
  fallback.operand_.assign(spec);
  return fallback;
}

std::optional<bool> ValueMatcher::evaluate(std::string_view text) const {
  bool result = false;
  switch (kind_) {
    case MatchKind::contain:
      result = caseSensitive_ ? text.find(operand_) != std::string_view::npos : contains_folded(text, operand_);
      break;
    case MatchKind::equal:
      // Without "_cs" this is a prefix test under folding, as the policy language defines it.
      result = caseSensitive_ ? text == operand_
                              : ci_prefix_match(text.data(), text.data() + text.size(), operand_.data(),
                                                operand_.data() + operand_.size());
      break;
    case MatchKind::regexp:
      if (text.size() > kExpressionTextLimit) return std::nullopt;
      try {
        result = std::regex_match(text.begin(), text.end(), expression_);
      } catch (const std::regex_error&) {
        return std::nullopt;  // too complex for this text
      }
      break;
  }
  return negate_ ? !result : result;
}

std::optional<bool> proxy_any_matches(const std::vector<ValueMatcher>& matchers, std::string_view text) {
  if (matchers.empty()) return true;
  bool undecided = false;
  for (const ValueMatcher& m : matchers) {
    const std::optional<bool> r = m.evaluate(text);
    if (!r) {
      undecided = true;
    } else if (*r) {
      return true;
    }
  }
  if (undecided) return std::nullopt;
  return false;
}

std::optional<bool> proxy_headers_check(const std::vector<HttpHeaderField>& headers,
                                        const std::vector<HeaderRule>& rules) {
  bool undecided = false;
  for (const HeaderRule& rule : rules) {
    bool met = false;
    bool ruleUndecided = false;
    for (const HttpHeaderField& field : headers) {
      if (field.name != rule.name) continue;
      const std::optional<bool> r = proxy_any_matches(rule.values, field.value);
      if (!r) {
        ruleUndecided = true;
      } else if (*r) {
        met = true;
        break;
      }
    }
    if (met) continue;
    // One condition that surely fails decides the whole check, whatever the undecided ones would give.
    if (!ruleUndecided) return false;
    undecided = true;
  }
  if (undecided) return std::nullopt;
  return true;
}

bool proxy_headers_match(const std::vector<HttpHeaderField>& headers, const std::vector<HeaderRule>& rules) {
  return proxy_headers_check(headers, rules).value_or(false);
}
