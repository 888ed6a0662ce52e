// The exchange-type, role and IPsec-mode operation sets: their texts, the etalons they resolve in each language,
// and the row values the mode and role fields compare.
#include "sa_rule_test_support.h"

#include <monitor/sa_operation_sets.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sa_rule_test::EnglishAfter;
using sa_rule_test::passes;
using sa_rule_test::words;

// The etalon text resolved by a fresh set of kind Ops; -1 when refused.
template <class Ops>
int64_t resolve(const std::string& text) {
  // The set takes its texts in the language current at construction, so it is built on each call,
  // after the caller has chosen the language.
  const Ops ops;
  typename Ops::value_type etalon{};
  if (!ops.readEtalon(text, etalon)) return -1;
  return static_cast<int64_t>(etalon);
}

// One lookup: the set is picked by its name in the test body, and the language is switched before
// the set is built.
struct EtalonCase {
  const char* set;
  uint32_t language;
  const char* text;
  int64_t value;  // -1: refused
};

// Keywords match whole and display texts match as a prefix of what was typed, both without regard
// to case. "Tunnel2" shows the difference: in English it begins with the display text "Tunnel" and
// gives 1, but in Russian only the keyword "tunnel" is left, which is not the whole text, so it is
// refused. Shortening does not work either: "IN" is refused although several names begin with it.
TEST(SaOperationSets, EtalonsByKeywordOrDisplayTextPrefix) {
  EnglishAfter english;
  // Row numbers are not etalons: "8", "1" and "0" are refused although each is a value in its
  // set's table. Keywords work in both languages, display texts only in their own.
  const EtalonCase cases[] = {
      {"ikemode", kMonLangEnglish, "init", 8},        {"ikemode", kMonLangEnglish, "INIT", 8},
      {"ikemode", kMonLangEnglish, "Init", 8},        {"ikemode", kMonLangEnglish, "INT", 12},
      {"ikemode", kMonLangEnglish, "IN", -1},         {"ikemode", kMonLangEnglish, "Intermediate", 12},
      {"ikemode", kMonLangEnglish, "ike sa auth", 9}, {"ikemode", kMonLangRussian, "IKE SA Resume now", 6},
      {"ikemode", kMonLangEnglish, "fke", 13},        {"ikemode", kMonLangEnglish, "8", -1},
      {"ikemode", kMonLangEnglish, "", -1},           {"ipsecmode", kMonLangEnglish, "Tunnel2", 1},
      {"ipsecmode", kMonLangRussian, "Tunnel2", -1},  {"ipsecmode", kMonLangEnglish, "tunnel", 1},
      {"ipsecmode", kMonLangRussian, "TUNNEL", 1},    {"ipsecmode", kMonLangRussian, "туннельный режим", 1},
      {"ipsecmode", kMonLangRussian, "none", 0},      {"ipsecmode", kMonLangEnglish, "1", -1},
      {"ikerole", kMonLangRussian, "Инициатор", 0},   {"ikerole", kMonLangRussian, "инициатор", 0},
      {"ikerole", kMonLangEnglish, "Инициатор", -1},  {"ikerole", kMonLangEnglish, "инициатор", -1},
      {"ikerole", kMonLangEnglish, "initiator", 0},   {"ikerole", kMonLangRussian, "initiator", 0},
      {"ikerole", kMonLangEnglish, "Responder", 1},   {"ipsecrole", kMonLangEnglish, "initiator", 1},
      {"ipsecrole", kMonLangRussian, "ОТВЕТЧИК", 0},  {"ipsecrole", kMonLangEnglish, "0", -1},
  };
  for (const EtalonCase& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " '" + c.text + "' lang " + std::to_string(c.language));
    // Must come before resolve(), because the set built there reads the current language once.
    mon_set_lang(c.language);
    const std::string set = c.set;
    // The template argument has to be fixed at compile time, so the set name is mapped by hand; a
    // name that matches none of the first three falls through to the IPsec role set.
    const int64_t got = set == "ikemode"     ? resolve<MON::IKE::ikemode_Operations>(c.text)
                        : set == "ikerole"   ? resolve<MON::IKE::ikerole_Operations>(c.text)
                        : set == "ipsecmode" ? resolve<MON::IPsec::ipsecmode_Operations>(c.text)
                                             : resolve<MON::IPsec::ipsecrole_Operations>(c.text);
    EXPECT_EQ(got, c.value);
  }
}

// The same operation set built once per language, so that both can be compared after the language
// has moved on.
struct SetTexts {
  MON::OperationsSet english;
  MON::OperationsSet russian;
};

// Switches the language before each construction. The English copy keeps its English texts after
// the switch to Russian, because the texts are stored in the object and not looked up when read.
template <class Ops>
SetTexts texts() {
  EnglishAfter english;
  SetTexts t;
  mon_set_lang(kMonLangEnglish);
  t.english = Ops();
  mon_set_lang(kMonLangRussian);
  t.russian = Ops();
  return t;
}

// Each pair of texts holds the English one first and the Russian one second. Keywords and values
// are listed once because they must be the same, and in the same order, in both languages.
TEST(SaOperationSets, TitlesOperationsAndValueTables) {
  struct Case {
    SetTexts texts;
    const char* title[2];
    const char* equal[2];
    std::vector<std::string> keywords;
    std::vector<int32_t> values;
    const char* lastDisplay[2];
  };
  // All sets are built while this table is initialised, so the language in force during the checks
  // below has no effect on them. The two role sets share their texts and keywords but number the
  // roles the opposite way: initiator is 0 for IKE and 1 for IPsec.
  const Case cases[] = {
      {texts<MON::IKE::ikemode_Operations>(),
       {"exchange type operations", "операции с типом обмена"},
       {"equal", "равен"},
       {"INIT", "RESUME", "INT", "AUTH", "CHILD", "FKE", "INFO"},
       {8, 6, 12, 9, 10, 13, 11},
       {"Informational", "Informational"}},
      {texts<MON::IKE::ikerole_Operations>(),
       {"exchange role operations", "операции с ролью обмена"},
       {"equal", "равняется"},
       {"initiator", "responder"},
       {0, 1},
       {"Responder", "Ответчик"}},
      {texts<MON::IPsec::ipsecmode_Operations>(),
       {"IPsec mode operations", "операции с режимом IPsec"},
       {"equal", "равен"},
       {"none", "tunnel", "transport"},
       {0, 1, 2},
       {"Transport", "Транспортный"}},
      {texts<MON::IPsec::ipsecrole_Operations>(),
       {"exchange role operations", "операции с ролью обмена"},
       {"equal", "равняется"},
       {"initiator", "responder"},
       {1, 0},
       {"Responder", "Ответчик"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title[0]);
    // The order matches the index of the text pairs: 0 is English, 1 is Russian.
    const MON::OperationsSet* sets[2] = {&c.texts.english, &c.texts.russian};
    for (int lang = 0; lang < 2; ++lang) {
      const MON::OperationsSet& s = *sets[lang];
      EXPECT_EQ(s.title, c.title[lang]);
      // Has to stop the test on failure, since the next lines index both operations.
      ASSERT_EQ(s.operations.size(), 2u);
      EXPECT_EQ(s.operations[0].keyword, "equal");
      EXPECT_EQ(s.operations[1].keyword, "not_equal");
      EXPECT_EQ(s.operations[0].description, c.equal[lang]);
      EXPECT_TRUE(s.operations[0].example.empty() && s.operations[1].example.empty());
      EXPECT_TRUE(s.defaultEtalon.empty());
      // Equal sizes keep the loop inside the expected lists and make back() below valid.
      ASSERT_EQ(s.values.size(), c.keywords.size());
      for (size_t i = 0; i < s.values.size(); ++i) {
        EXPECT_EQ(s.values[i].keyword, c.keywords[i]);
        EXPECT_EQ(s.values[i].value, c.values[i]);
      }
      EXPECT_EQ(s.values.back().displayText, c.lastDisplay[lang]);
    }
  }
}

// The same rule text has to give the right answer on two kinds of row that number the roles
// differently, and the bundle packs role and mode into one flag word.
TEST(SaOperationSets, RoleAndModeCompareTheirOwnRowNumbers) {
  // The IKE SA record numbers the initiator 0; the bundle's role bit is 1 for it.
  CmdLineIkeSaData ike(1);
  ike.info.role = 0;
  EXPECT_TRUE(passes<MON::IKE::Validators>(words("role equal initiator"), ike));
  EXPECT_FALSE(passes<MON::IKE::Validators>(words("role equal responder"), ike));
  ike.info.role = 1;
  EXPECT_FALSE(passes<MON::IKE::Validators>(words("role equal initiator"), ike));

  CmdLineIPsecSaData bundle(1);
  // Only the role bit is set, so the mode part of the word reads 0, which is "none".
  bundle.endpoints.encap_flags = 0x100;
  EXPECT_TRUE(passes<MON::IPsec::Validators>(words("role equal initiator"), bundle));
  EXPECT_TRUE(passes<MON::IPsec::Validators>(words("mode equal none"), bundle));
  bundle.endpoints.encap_flags = 0x000;
  EXPECT_FALSE(passes<MON::IPsec::Validators>(words("role equal initiator"), bundle));
  EXPECT_TRUE(passes<MON::IPsec::Validators>(words("role equal responder"), bundle));
  // The other bits of the flag word never take part.
  bundle.endpoints.encap_flags = 0xFFFFFE01;
  // 0xFFFFFE01 has bit 8 clear and 1 in its low byte, so it reads as responder and tunnel even
  // with all the higher bits set.
  EXPECT_TRUE(passes<MON::IPsec::Validators>(words("mode equal tunnel and role equal responder"), bundle));
  bundle.endpoints.encap_flags = 0x101;
  EXPECT_TRUE(passes<MON::IPsec::Validators>(words("mode equal tunnel and role equal initiator"), bundle));

  // not_equal none keeps every other mode number, unnamed ones included.
  for (uint32_t mode : {0u, 1u, 2u, 5u, 15u}) {
    // Modes 5 and 15 have no keyword in the table; they still differ from 0 and so pass not_equal
    // none.
    bundle.endpoints.encap_flags = mode;
    EXPECT_EQ(passes<MON::IPsec::Validators>(words("mode not_equal none"), bundle), mode != 0) << mode;
  }
  // An exchange type without a keyword is reachable only by not_equal.
  ike.info.mode = 7;
  // The value table holds 6 and 8 to 13, so no keyword names 7 and an equal rule cannot select
  // this row.
  EXPECT_TRUE(passes<MON::IKE::Validators>(words("mode not_equal INIT"), ike));
  ike.info.mode = 8;
  EXPECT_TRUE(passes<MON::IKE::Validators>(words("mode equal INIT"), ike));
  EXPECT_FALSE(passes<MON::IKE::Validators>(words("mode not_equal init"), ike));
}

}  // namespace
