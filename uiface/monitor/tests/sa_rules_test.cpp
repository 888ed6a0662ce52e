// Rules of the SA tables: the parser's messages for both tables, the field sets' order and child fields, the
// strictly left-to-right chain, and the rule help with its random sample rules.
#include "sa_rule_test_support.h"

#include <monitor/filtering_help.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using sa_rule_test::EnglishAfter;
using sa_rule_test::parse;
using sa_rule_test::words;

// One row of the parser table. `ipsec` picks the field set, `words` is the list as typed, and
// `rules` is the chain size expected after the parse, which can be above 0 even when `ok` is
// false.
struct ParseCase {
  bool ipsec;
  std::vector<std::string> words;
  bool ok;
  size_t rules;
  const char* message;
};

// Words are taken as rules of three with one connector word between them, and every comparison of
// keywords and connectors minds the case. A connector at the very end is accepted, but "or or"
// leaves a lone word and counts as incomplete. In "role equal initiator Role" the fourth word is
// tested as a connector before the number of remaining words matters, hence "expected and | or"
// and one rule kept.
TEST(SaRules, ParserMessagesNameTheTableAndTheWordsAsTyped) {
  const ParseCase cases[] = {
      {false, {}, true, 0, ""},
      {true, {}, true, 0, ""},
      {false, words("mode equal INIT and"), true, 1, ""},
      {false, {"mode", "equal", "ike sa auth", "or", "role", "equal", "responder"}, true, 2, ""},
      {false, words("mode equal"), false, 0, "IKE validator: incomplete rule\n"},
      {false, words("mode equal INIT or role equal"), false, 1, "IKE validator: incomplete rule\n"},
      {false, words("mode equal INIT role equal initiator"), false, 1, "IKE validator: expected and | or\n"},
      {false, words("mode equal INIT AND role equal initiator"), false, 1, "IKE validator: expected and | or\n"},
      {false, words("mode equal INIT Or role equal initiator"), false, 1, "IKE validator: expected and | or\n"},
      {false, words("Mode equal INIT"), false, 0, "IKE validator: bad rule: Mode equal INIT\n"},
      {false, words("mode EQUAL INIT"), false, 0, "IKE validator: bad rule: mode EQUAL INIT\n"},
      {false, words("mode Equal INIT"), false, 0, "IKE validator: bad rule: mode Equal INIT\n"},
      {false, words("mode equal foo"), false, 0, "IKE validator: bad etalon value in rule: mode equal foo\n"},
      {false, words("mode equal IN"), false, 0, "IKE validator: bad etalon value in rule: mode equal IN\n"},
      {false, words("mode equal 8"), false, 0, "IKE validator: bad etalon value in rule: mode equal 8\n"},
      {false, words("ah_spi_in equal 01020304"), false, 0, "IKE validator: bad rule: ah_spi_in equal 01020304\n"},
      {true, words("ah_spi_in equal 01020304"), true, 1, ""},
      {true, words("ipcomp_compression contain deflate"), true, 1, ""},
      {true, words("ah_ equal x"), false, 0, "IPsec validator: bad rule: ah_ equal x\n"},
      {true, words("spi_in equal x"), false, 0, "IPsec validator: bad rule: spi_in equal x\n"},
      {true, words("ipcomp_transform equal x"), false, 0, "IPsec validator: bad rule: ipcomp_transform equal x\n"},
      {true, words("mode equal tunnel and esp_pmtu gt -1"), false, 1,
       "IPsec validator: bad etalon value in rule: esp_pmtu gt -1\n"},
      {true, words("role equal initiator Role"), false, 1, "IPsec validator: expected and | or\n"},
      {true, words("peer_ip equal 10.0.0.1 or"), true, 1, ""},
      {true, words("peer_ip equal 10.0.0.1 or or"), false, 1, "IPsec validator: incomplete rule\n"},
  };
  for (const ParseCase& c : cases) {
    std::string joined;
    // The brackets show where each word ends, so "ike sa auth" in one word reads [ike sa auth] and
    // not as three.
    for (const std::string& w : c.words) joined += "[" + w + "]";
    SCOPED_TRACE((c.ipsec ? "IPsec " : "IKE ") + joined);
    bool ok = false;
    std::string message;
    size_t rules = 0;
    // The field set is a template argument, so the runtime flag has to branch. The two results
    // have different types and are brought down to the same three locals for the checks below.
    if (c.ipsec) {
      const auto p = parse<MON::IPsec::Validators>(c.words);
      ok = p.ok, message = p.message, rules = p.chain.size();
    } else {
      const auto p = parse<MON::IKE::Validators>(c.words);
      ok = p.ok, message = p.message, rules = p.chain.size();
    }
    EXPECT_EQ(ok, c.ok);
    // The message is compared whole, line end included, and a successful parse must print nothing
    // at all.
    EXPECT_EQ(message, c.message);
    // What was accepted before an error stays in the caller's chain.
    EXPECT_EQ(rules, c.rules);
  }
}

TEST(SaRules, ParsedChainsStartWithAndAndKeepEachConnector) {
  // Three rules have only two connector words between them. The first rule gets AND without one,
  // which fits an empty chain that matches every row: true AND the first answer is the first
  // answer.
  const auto p = parse<MON::IKE::Validators>(words("mode equal INIT or role equal initiator and log_level gt EVENTS"));
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.chain.size(), 3u);
  EXPECT_EQ(p.chain[0].connector, MON::kRuleAnd);
  EXPECT_EQ(p.chain[1].connector, MON::kRuleOr);
  EXPECT_EQ(p.chain[2].connector, MON::kRuleAnd);
}

// A rule with a fixed answer that counts how often it was asked.
struct Spy final : MON::t_Validator<CmdLineIkeSaData> {
  // The counter belongs to the caller, because the chain takes ownership of the spy and the test
  // still has to read the count. It must outlive the chain.
  Spy(bool answer, int* calls) : answer_(answer), calls_(calls) {}
  bool match(const CmdLineIkeSaData&) const override {
    ++*calls_;
    return answer_;
  }
  // Takes any text, since the answer is fixed and the test puts spies into the chain without the
  // parser.
  bool setEtalon(const std::string&) override { return true; }

private:
  bool answer_;
  int* calls_;
};

// Runs both connector orders over all eight answer combinations. With bits = 1 (a true, b and c
// false), "a or b and c" must give (a or b) and c = false, while the usual precedence of AND would
// give true.
TEST(SaRules, ChainReadsStrictlyLeftToRightAndSkipsDecidedRules) {
  const CmdLineIkeSaData row(1);
  for (const bool orFirst : {true, false}) {
    for (int bits = 0; bits < 8; ++bits) {
      const bool a = bits & 1, b = bits & 2, c = bits & 4;
      SCOPED_TRACE(std::string(orFirst ? "a or b and c" : "a and b or c") + " with " + std::to_string(bits));
      int calls[3] = {};
      // Declared after the counters, so the chain and its spies go before the array their pointers
      // refer to.
      MON::IKE::ValidatorChain chain;
      chain.push_back({MON::kRuleAnd, std::make_unique<Spy>(a, &calls[0])});
      chain.push_back({orFirst ? MON::kRuleOr : MON::kRuleAnd, std::make_unique<Spy>(b, &calls[1])});
      chain.push_back({orFirst ? MON::kRuleAnd : MON::kRuleOr, std::make_unique<Spy>(c, &calls[2])});
      // The result after two rules, which is what the third rule is combined with. The parentheses
      // spell out the grouping that the chain must follow.
      const bool first = orFirst ? (a || b) : (a && b);
      EXPECT_EQ(chain.matches(row), orFirst ? (first && c) : (first || c));
      EXPECT_EQ(calls[0], 1);
      // After OR the second rule is asked only if the first failed, after AND only if it passed.
      EXPECT_EQ(calls[1], (orFirst ? !a : a) ? 1 : 0);
      // Skipping concerns one rule and does not end the chain. In "a and b or c" with a false, b
      // is skipped but c is still asked and can turn the result to true.
      EXPECT_EQ(calls[2], (orFirst ? first : !first) ? 1 : 0);
    }
  }
  // No rules means no restriction, so an unfiltered table shows its rows.
  EXPECT_TRUE(MON::IKE::ValidatorChain().matches(row));
}

// The positions are fixed here because other tests pick fields by index. In the IPsec set the 15
// fields of the bundle itself come first, then 18 with ah_, 19 with esp_ and 8 with ipcomp_, 60 in
// all. A field added in the middle moves the indexes after it.
TEST(SaRules, FieldSetsInOrderWithPrefixedChildFields) {
  EnglishAfter english;
  const MON::IKE::Validators ike;
  ASSERT_EQ(ike.fields().size(), 26u);
  EXPECT_STREQ(ike.fields().front()->fieldKeyword(), "type");
  EXPECT_STREQ(ike.fields()[16]->fieldKeyword(), "local_ip");
  EXPECT_STREQ(ike.fields().back()->fieldKeyword(), "features");

  auto ipsec = std::make_unique<MON::IPsec::Validators>();
  const auto& fields = ipsec->fields();
  ASSERT_EQ(fields.size(), 60u);
  // Mostly the first and last entries of each block, so a field lost or added in one block shows
  // up at the edge of the next.
  const struct {
    size_t at;
    const char* keyword;
    const char* title;
  } expected[] = {
      {0, "idstr", "ID"},
      {5, "peer_id", "Peer  Id"},
      {14, "rule", "Rule"},
      {15, "ah_proto", "(AH) Rule"},
      {32, "ah_pkts_encap_ce", "(AH) Encrypt/Other errors (packets)"},
      {33, "esp_proto", "(ESP) Rule"},
      {40, "esp_transform", "(ESP) Transform"},
      {51, "esp_pkts_encap_ce", "(ESP) Encrypt/Other errors (packets)"},
      {52, "ipcomp_proto", "(IPcomp) Rule"},
      {53, "ipcomp_spi_in", "(IPcomp) CPI in"},
      {59, "ipcomp_compression", "(IPcomp) Transform"},
  };
  for (const auto& e : expected) {
    EXPECT_STREQ(fields[e.at]->fieldKeyword(), e.keyword);
    EXPECT_STREQ(fields[e.at]->fieldTitle(), e.title);
  }
  // Rules name a field by keyword alone, so two equal keywords would leave one of the fields out
  // of reach. A duplicate would make this set smaller than 60.
  std::set<std::string> unique;
  for (const auto* f : fields) unique.insert(f->fieldKeyword());
  EXPECT_EQ(unique.size(), 60u);

  // A child field's title keeps the language of the moment its set was built; its operations are the child's.
  mon_set_lang(kMonLangRussian);
  // After the switch to Russian this child title is still English, while the bundle's own field 3
  // and the operation titles follow the new language at once.
  EXPECT_STREQ(fields[19]->fieldTitle(), "(AH) Log level");
  EXPECT_STREQ(fields[19]->fieldKeyword(), "ah_log_level");
  EXPECT_EQ(fields[19]->describeOperations().title, "операции с уровнем логирования");
  EXPECT_EQ(fields[19]->describeOperations().values.size(), 4u);
  EXPECT_STREQ(fields[3]->fieldTitle(), "Режим");
  // Building a new set destroys the old one and leaves `fields` dangling, so the checks after this
  // go through `ipsec->fields()`.
  ipsec = std::make_unique<MON::IPsec::Validators>();
  EXPECT_STREQ(ipsec->fields()[19]->fieldTitle(), "(AH) Уровень лога");
  EXPECT_STREQ(ipsec->fields()[5]->fieldTitle(), "Id  партнера");
}

// Valid indexes run from 0 to count - 1, and the count itself must give null instead of a
// validator. An unknown operation word, here one in the wrong case, gives null too.
TEST(SaRules, ValidatorsByIndexStayWithinTheOperationList) {
  const MON::IPsec::Validators ipsec;
  for (const auto* field : ipsec.fields()) {
    SCOPED_TRACE(field->fieldKeyword());
    const size_t count = field->describeOperations().operations.size();
    // Has to stop the test here, because with a count of 0 the unsigned count - 1 would wrap to a
    // huge index.
    ASSERT_GT(count, 0u);
    EXPECT_NE(field->createValidatorByIndex(count - 1), nullptr);
    EXPECT_EQ(field->createValidatorByIndex(count), nullptr);
    EXPECT_EQ(field->createValidator("EQUAL"), nullptr);
  }
  // Position 0 is icontain on a text field and equal on a number field.
  CmdLineIPsecSaData bundle(1);
  bundle.filter = "Main Filter";
  // The esp_ fields look at the bundle's ESP child, so the row needs one before the path MTU can
  // be matched.
  bundle.esp = std::make_unique<CmdLineEspSaData>(2);
  bundle.esp->out_stats.pmtu = 1400;
  auto text = ipsec.fields()[13]->createValidatorByIndex(0);
  ASSERT_TRUE(text->setEtalon("main"));
  EXPECT_TRUE(text->match(bundle));
  auto pmtu = ipsec.fields()[38]->createValidatorByIndex(0);
  ASSERT_STREQ(ipsec.fields()[38]->fieldKeyword(), "esp_pmtu");
  ASSERT_TRUE(pmtu->setEtalon("1400"));
  EXPECT_TRUE(pmtu->match(bundle));
  // A validator can be given a new etalon, which replaces the old one: the same object matched
  // 1400 and now must not.
  ASSERT_TRUE(pmtu->setEtalon("1401"));
  EXPECT_FALSE(pmtu->match(bundle));
}

// The help's lines between "\n<operation>s:\n" and the example.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  // The rest after the last line end is always added, even when empty. So "a\n" gives two entries,
  // and 10000 printed lines give 10001.
  out.push_back(text.substr(start));
  return out;
}

// Walks the captured help from top to bottom: fixed head, one line per field, the operation sets,
// then the example. `join` is the connector with its blanks that must stand between the two sample
// rules, and `setCount` is the number of different operation sets that the fields share.
template <class Validators>
void checkHelp(const char* option, const char* join, size_t fieldCount, size_t setCount) {
  const std::string help = mon_test::captureStdout([] { MON::printRulesHelp<Validators>(); });
  const std::string head = std::string("\n") + option +
                           " <filtering rules>\n<filtering rules> format:\n\t<rule1> <and|or> <rule2> ... \n"
                           "<ruleN> format:\n\t<field> <operation> <etalon>\n\n<field>s:\n";
  // Must stop on a mismatch, because the `substr` after it throws if the help is shorter than the
  // head.
  ASSERT_EQ(help.compare(0, head.size(), head), 0) << help;
  const std::vector<std::string> all = lines(help.substr(head.size()));
  size_t i = 0;
  // A field line is the keyword, two tabs and the title of its operation set in angle brackets.
  // The first empty line ends the block, so `i` is then the number of fields.
  for (; i < all.size() && !all[i].empty(); ++i) EXPECT_NE(all[i].find("\t\t<"), std::string::npos) << all[i];
  EXPECT_EQ(i, fieldCount);
  // Keeps the read of `all[i + 1]` inside the vector if the help ends right after the fields.
  ASSERT_LT(i + 1, all.size());
  EXPECT_EQ(all[i + 1], "<operation>s:");
  std::set<std::string> titles;
  size_t listed = 0;
  for (i += 2; i < all.size() && !all[i].empty(); ++i) {
    // Set titles start with an angle bracket and their operations with a tab, so this counts the
    // sets and passes over their contents.
    if (all[i][0] == '<') {
      ++listed;
      titles.insert(all[i]);
    }
  }
  // Two counts are needed: a set printed twice raises `listed` but not `titles`, and two different
  // sets under one title would do the same.
  EXPECT_EQ(listed, setCount);
  EXPECT_EQ(titles.size(), setCount);
  // The sets end with an empty line, then the example without a line end.
  const std::string example = std::string("\n\nExample:\nstatcon -i -view list ") + option + " ";
  const size_t at = help.find(example);
  ASSERT_NE(at, std::string::npos);
  const std::string rules = help.substr(at + example.size());
  EXPECT_EQ(rules.find('\n'), std::string::npos);
  const size_t joinAt = rules.find(join);
  ASSERT_NE(joinAt, std::string::npos) << rules;
  // Two rules of three words and one connector make seven words and so six blanks. A sample etalon
  // with a blank in it would break this.
  EXPECT_EQ(std::count(rules.begin(), rules.end(), ' '), 6) << rules;
}

TEST(SaRules, HelpListsFieldsEachSetOnceAndEndsWithTwoSampleRules) {
  EnglishAfter english;
  // IKE: string, exchange type, exchange role, address, port, log level. IPsec: string, IPsec mode, exchange role,
  // address, port, log level, unsigned numbers.
  checkHelp<MON::IKE::Validators>("-ike-sa", " or ", 26, 6);
  checkHelp<MON::IPsec::Validators>("-ipsec-sa", " and ", 60, 7);
  mon_set_lang(kMonLangRussian);
  const std::string russian = mon_test::captureStdout([] { MON::printRulesHelp<MON::IKE::Validators>(); });
  EXPECT_NE(russian.find("mode\t\t<операции с типом обмена>\n"), std::string::npos);
  EXPECT_NE(russian.find("\n<операции с ролью обмена>\n\tequal\n\tnot_equal\n"), std::string::npos);
}

// Draws from 0 to 32767 are spread over the indexes 0 to count - 1. For two entries the border
// lies between 16383 and 16384, and the highest draw must still give the last index, 25 of 26, and
// never the count itself.
TEST(SaRules, SampleIndexScalesTheDrawAndClampsTheTop) {
  EXPECT_EQ(MON::sampleRuleIndex(26, 0), 0u);
  EXPECT_EQ(MON::sampleRuleIndex(26, 32766), 25u);
  EXPECT_EQ(MON::sampleRuleIndex(26, 32767), 25u);
  EXPECT_EQ(MON::sampleRuleIndex(2, 16383), 0u);
  EXPECT_EQ(MON::sampleRuleIndex(2, 16384), 1u);
  EXPECT_EQ(MON::sampleRuleIndex(1, 32767), 0u);
  // The generator has to stay within the range of draws that the index function is tested for
  // above.
  MON::SampleRuleRandom random(12345);
  for (int i = 0; i < 1000; ++i) {
    const int r = random.next();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 32767);
  }
}

// Every sample rule names a field of the set and one of its operations; every field comes up.
template <class Validators>
void checkSamples(uint32_t seed) {
  const Validators set;
  std::set<std::string> seen;
  // One generator serves all draws, so its state carries on from rule to rule.
  MON::SampleRuleRandom random(seed);
  const std::string out = mon_test::captureStdout([&] {
    for (int i = 0; i < 10000; ++i) {
      MON::printSampleRule<Validators>("...", random);
      // The sample rule is printed without a line end, so the test adds one to be able to split
      // the output.
      std::fputs("\n", stdout);
    }
  });
  const std::vector<std::string> rules = lines(out);
  ASSERT_EQ(rules.size(), 10001u);
  for (size_t i = 0; i < 10000; ++i) {
    const std::vector<std::string> parts = words(rules[i]);
    // Field, operation and etalon. The "..." passed in above is one word as well, so the count
    // holds for the fallback too.
    ASSERT_EQ(parts.size(), 3u) << rules[i];
    const auto& fields = set.fields();
    const auto field =
        std::find_if(fields.begin(), fields.end(), [&](const auto* f) { return parts[0] == f->fieldKeyword(); });
    // Guards the dereferences of `field` that follow, as the assertion on `op` does further down.
    ASSERT_NE(field, fields.end()) << rules[i];
    ASSERT_NE((*field)->createValidator(parts[1]), nullptr) << rules[i];
    // Operations with an example give it as the etalon, and it is a valid one; the others the default etalon.
    const MON::OperationsSet ops = (*field)->describeOperations();
    const auto op = std::find_if(ops.operations.begin(), ops.operations.end(),
                                 [&](const MON::OperationDescr& d) { return d.keyword == parts[1]; });
    ASSERT_NE(op, ops.operations.end());
    if (!op->example.empty()) {
      EXPECT_EQ(parts[2], op->example);
      EXPECT_TRUE((*field)->createValidator(parts[1])->setEtalon(parts[2])) << rules[i];
    } else {
      // The set's default etalon comes first, and the caller's "..." is used only where the set
      // has none.
      EXPECT_EQ(parts[2], ops.defaultEtalon.empty() ? "..." : ops.defaultEtalon) << rules[i];
    }
    seen.insert(parts[0]);
  }
  // With 60 fields an even draw gives each about 166 of the 10000 rules, so a field that never
  // shows up points to a skewed or cut index range.
  EXPECT_EQ(seen.size(), set.fields().size());
}

TEST(SaRules, TenThousandSampleRulesNameRealFieldsAndOperations) {
  EnglishAfter english;
  checkSamples<MON::IKE::Validators>(1);
  checkSamples<MON::IPsec::Validators>(0x5A5A);
}

}  // namespace
