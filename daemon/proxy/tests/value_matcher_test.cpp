// Value specs and header conditions of the HTTP rules.
#include <proxy/value_matcher.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

// One row of the table below: the spec is compiled on its own, and expected is what matches() must
// return for text.
struct MatchCase {
  const char* spec;
  std::string text;
  bool expected;
};

// The rows fix rules that the kind names do not show. Without _cs, equal only asks for a prefix
// ("equal:abc" accepts "ABCdef"), while equal_cs wants the whole text. A regexp must cover the
// whole text, so "b" fails on "abc". Case folding also makes ё equal to е.
TEST(ValueMatcher, Evaluation) {
  const MatchCase cases[] = {
      {"contain:abc", "xABCy", true},     {"contain_cs:abc", "xABCy", false},
      {"contain_cs:abc", "xabcy", true},  {"contain:", "", true},
      {"contain:", "anything", true},     {"contain:abc", "", false},
      {"contain:abcd", "abc", false},     {"equal:abc", "ABCdef", true},
      {"equal:abc", "ab", false},         {"equal:", "x", true},
      {"equal_cs:abc", "abc", true},      {"equal_cs:abc", "abcd", false},
      {"equal_cs:abc", "ABC", false},     {"regexp:ab.*", "ABCD", true},
      {"regexp:b", "abc", false},         {"regexp_cs:ab.*", "ABCD", false},
      {"regexp_cs:ab.*", "abcd", true},   {"not_contain:x", "abc", true},
      {"not_contain:x", "xyz", false},    {"not_regexp_cs:^/api/.*", "/api/v1", false},
      {"www", "a.WWW.b", true},           {"not_www", "www", false},
      {"not_www", "is not_www", true},    {"contain abc", "a contain abc", true},
      {"contain abc", "abc", false},      {"regexp:(", "regexp:(", true},
      {"regexp:(", "(", false},           {"contain:ёлка", "ЕЛКА", true},
      {"contain:ёлка", "Ёлка", true},     {"contain:елка", "ёлка", true},
      {"contain:Привет", "приВЕТ", true}, {"contain:Привет", "Privet", false},
      {"contain:abc", "абв", false},      {"equal:яблоко", "ЯБЛОКО и груша", true},
  };
  for (const MatchCase& c : cases)
    EXPECT_EQ(ValueMatcher::compile(c.spec).matches(c.text), c.expected) << c.spec << " on " << c.text;
}

TEST(ValueMatcher, Compilation) {
  ValueMatcher m = ValueMatcher::compile("not_regexp_cs:^/a");
  EXPECT_EQ(m.kind(), MatchKind::regexp);
  EXPECT_TRUE(m.negate());
  EXPECT_TRUE(m.caseSensitive());
  EXPECT_EQ(m.operand(), "^/a");
  // A spec without a colon, or whose expression does not compile, falls back to a case-insensitive
  // search for the entire spec. A leading "not_" is then part of the searched text and negates
  // nothing.
  for (const char* malformed : {"www", "not_www", "contain abc", "regexp:(", "not_equal", "contain_cs"}) {
    m = ValueMatcher::compile(malformed);
    EXPECT_EQ(m.kind(), MatchKind::contain) << malformed;
    EXPECT_FALSE(m.negate()) << malformed;
    EXPECT_FALSE(m.caseSensitive()) << malformed;
    EXPECT_EQ(m.operand(), malformed);
  }
  // The explicit length keeps the zero byte inside the view: 8 characters of prefix, "ab", the
  // zero and "cd" make 13. The operand must end at the zero.
  m = ValueMatcher::compile(std::string_view("contain:ab\0cd", 13));
  EXPECT_EQ(m.operand(), "ab");
}

// evaluate() has three results: an expression on a text one character over the limit gives
// nullopt, which matches() reports as false.
TEST(ValueMatcher, ExpressionsRunOnlyOnTextsTheStackAllows) {
  const std::string limit(ValueMatcher::kExpressionTextLimit, 'a');
  const std::string longer = limit + "a";
  for (const char* spec : {"regexp:(a|b)*", "regexp:((a|b)*)*", "regexp:(.)*"}) {
    const ValueMatcher m = ValueMatcher::compile(spec);
    EXPECT_EQ(m.evaluate(limit), std::optional<bool>(true)) << spec;
    EXPECT_EQ(m.evaluate(longer), std::nullopt) << spec;
    EXPECT_FALSE(m.matches(longer)) << spec;
  }
  // Negation must not turn an undecided result into a match, or an overlong text would satisfy
  // every not_regexp rule.
  EXPECT_EQ(ValueMatcher::compile("not_regexp:x").evaluate(longer), std::nullopt);
  // The other kinds have no such limit.
  const std::string text(HttpMessageParser::kTokenLimit, 'a');
  EXPECT_TRUE(ValueMatcher::compile("contain:" + std::string(100, 'A')).matches(text));
  EXPECT_TRUE(ValueMatcher::compile("equal:aaa").matches(text));
}

TEST(ValueMatcher, NestedRepetitionRunsInPolynomialTime) {
  // A backtracking engine needs hours for this text; a request must never hold a pool thread that long.
  const ValueMatcher m = ValueMatcher::compile("regexp:^([a-z0-9]+-?)*\\.example\\.com$");
  // A detached thread on its own copy, not std::async, whose future would wait for the run in its destructor:
  // a regression then fails at the bound instead of hanging the test program.
  std::packaged_task<std::optional<bool>()> task([m] { return m.evaluate(std::string(40, 'a') + "!"); });
  // The future is taken before the task moves into the thread, because the moved-from task has no
  // shared state left to give.
  std::future<std::optional<bool>> run = task.get_future();
  std::thread(std::move(task)).detach();
  // ASSERT leaves the test here on a timeout; going on to run.get() would block until the
  // expression ends. The 40 letters can be split into non-empty runs in 2^39 ways, which is what a
  // backtracking engine would try.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "expression runs exponentially";
  EXPECT_EQ(run.get(), std::optional<bool>(false));
  EXPECT_TRUE(m.matches("abc-def.Example.com"));
  // A back-reference, which the polynomial engine refuses, still loads as an expression.
  const ValueMatcher backReference = ValueMatcher::compile("regexp_cs:(ab)-\\1");
  // The kind tells a loaded expression from the contain fallback that a refused one would become.
  EXPECT_EQ(backReference.kind(), MatchKind::regexp);
  EXPECT_TRUE(backReference.matches("ab-ab"));
  EXPECT_FALSE(backReference.matches("ab-ba"));
}

TEST(Utf8CiPrefixMatch, Folding) {
  EXPECT_TRUE(utf8_ci_prefix_match("Hello world", "hELLO"));
  EXPECT_TRUE(utf8_ci_prefix_match("anything", ""));
  EXPECT_FALSE(utf8_ci_prefix_match("he", "hello"));
  EXPECT_TRUE(utf8_ci_prefix_match("ЁЖ", "еж"));
  EXPECT_TRUE(utf8_ci_prefix_match("рЯ", "Ря"));
  // The prefix ends in a lone lead byte of a two-byte character. It has no counterpart in the
  // text, so it must fail the match and not be skipped.
  EXPECT_FALSE(utf8_ci_prefix_match("Ж", "ж\xd0"));
  EXPECT_FALSE(utf8_ci_prefix_match("é", "É"));  // outside the folded range
}

// Conditions are joined by "and", the matchers inside one condition by "or". A condition without
// matchers only asks that the field be present.
TEST(ProxyHeadersMatch, Conditions) {
  const std::vector<HttpHeaderField> fields = {{"accept", "text/html"}, {"x-a", "one"}, {"x-a", "two"}};
  const HeaderRule anyAccept{"accept", {}};
  // The first x-a field is "one", so this holds only if later fields of the same name are tried
  // too.
  const HeaderRule xaTwo{"x-a", {ValueMatcher::compile("equal_cs:two")}};
  // "equal_cs:three" fits neither x-a value; the second matcher finds the w in "two" and carries
  // the condition.
  const HeaderRule xaThree{"x-a", {ValueMatcher::compile("equal_cs:three"), ValueMatcher::compile("contain:w")}};
  const HeaderRule missing{"cookie", {}};
  const HeaderRule host{"host", {}};

  EXPECT_TRUE(proxy_headers_match(fields, {}));
  EXPECT_TRUE(proxy_headers_match(fields, {anyAccept}));
  EXPECT_TRUE(proxy_headers_match(fields, {anyAccept, xaTwo}));
  EXPECT_TRUE(proxy_headers_match(fields, {xaThree}));
  EXPECT_FALSE(proxy_headers_match(fields, {anyAccept, missing}));
  EXPECT_FALSE(proxy_headers_match({{"x-b", "1"}}, {anyAccept}));
  // A message without fields meets no condition: a rule that asks for a field is not met by leaving it out.
  EXPECT_FALSE(proxy_headers_match({}, {anyAccept}));
  EXPECT_TRUE(proxy_headers_match({}, {}));
  // The Host field is not among the parsed fields.
  EXPECT_FALSE(proxy_headers_match(fields, {host}));
}

TEST(ProxyHeadersMatch, UndecidedConditions) {
  const std::string longValue(ValueMatcher::kExpressionTextLimit + 1, 'a');
  const std::vector<HttpHeaderField> fields = {{"x-long", longValue}, {"accept", "text/html"}};
  const HeaderRule longExpression{"x-long", {ValueMatcher::compile("regexp:a*")}};
  // The first matcher stays undecided on the long value, but the second one holds, and one true
  // alternative settles the condition.
  const HeaderRule longOrContain{"x-long", {ValueMatcher::compile("regexp:a*"), ValueMatcher::compile("contain:a")}};
  const HeaderRule missing{"cookie", {}};
  EXPECT_EQ(proxy_headers_check(fields, {longExpression}), std::nullopt);
  EXPECT_EQ(proxy_headers_check(fields, {longOrContain}), std::optional<bool>(true));
  // One condition that surely fails decides the whole set, whatever the undecided one would have
  // given.
  EXPECT_EQ(proxy_headers_check(fields, {longExpression, missing}), std::optional<bool>(false));
  EXPECT_FALSE(proxy_headers_match(fields, {longExpression}));
}

}  // namespace
