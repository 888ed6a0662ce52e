// The command-line parser: which command runs with which values, and the usage and error texts it owes.
#include <monitor/cli_usage.h>
#include <monitor/mon_lang.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_capture.h"

namespace {

// Runs the command-line parser on lists of words and compares the command that ran, its values and
// the printed text, byte for byte. parseWords() declares three commands on a new usage object
// while standard output is captured, and copies what the parser found into an Outcome. An Outcome
// whose ran is empty means that no command accepted the words, and its numbers are then still
// zero. The first two tests share those commands; the later ones declare small commands of their
// own for syntax texts and for the Russian hint.
struct Outcome {
  std::string ran;  // "s", "p", "f" or empty
  uint32_t kind = 0;
  uint32_t operation = 0;
  uint32_t view = 0;
  uint32_t delay = 0;
  std::vector<std::string> rules;
  std::vector<std::string> rest;
  std::string printed;
};

// Three commands in the monitor's manner: statistics, policy, and filters that take further words.
Outcome parseWords(std::vector<const char*> words) {
  Outcome o;
  // The usage object is created and destroyed inside the capture, so text printed as late as its
  // destruction still lands in printed.
  o.printed = mon_test::captureStdout([&] {
    // The words begin with the first option, with no program name before them; the empty case
    // passes a count of 0.
    cli::usage_t<cli::out_t> usage(static_cast<int>(words.size()), words.data());
    usage.setHeader("statcon:\n");
    std::vector<std::string> rest;
    {
      cli::node_t c = usage.addCommand("Show statistics");
      c.addOption("-s", "statistics kind", true);
      auto& kind = c.addArgument<uint32_t>(nullptr);
      // The default serves when -s comes without a value: the words "-s" alone give kind 1.
      kind.addDefault("ipsec", "IPsec dispatcher", 1).addValue("ike", "IKE", 6).addValue("all", "everything", 71);
      c.addOption("-cmd", "operation", false);
      auto& operation = c.addArgument<uint32_t>(nullptr, true).setDefault(0);
      operation.addValue("clear", "clear counters", 1).addValue("restore", "restore counters", 2);
      c.addOption("-view", "output view", false);
      auto& view = c.addArgument<uint32_t>(nullptr);
      view.addDefault("table", "text table", 0).addValue("list", "name/value list", 1).addValue("json", "JSON", 2);
      // The argument references are read after a successful parse, so rejected words leave the
      // Outcome's numbers untouched.
      if (c.parse(rest)) {
        o.ran = "s";
        o.kind = kind.value;
        o.operation = operation.value;
        o.view = view.value;
      }
    }
    {
      cli::node_t c = usage.addCommand("Show policy");
      c.addOption("-p", "policy information", true);
      if (c.parse(rest)) o.ran = "p";
    }
    {
      cli::node_t c = usage.addCommand("Filters");
      c.addOption("-f", "filters", true);
      c.addOption("-delay", "refresh period", false);
      auto& delay = c.addArgument<uint32_t>("seconds", true).convert(cli::to_uint).setDefault(0);
      c.addOption("-filter", "rules", false);
      // The list takes words up to the next option of the command, so -delay can follow the rules.
      // With no word at all, as in "-f -filter -delay 5", the parse fails with the option's help.
      auto& rules = c.addList();
      // Unlike the two commands above, this one hands run() a callback, which also receives the
      // words left over after the options.
      c.run([&](std::vector<std::string>& left, cli::usage_base&) {
        o.ran = "f";
        o.delay = delay.value;
        o.rules = rules.values;
        o.rest = left;
      });
    }
  });
  return o;
}

// Expected when no command matches: an unknown option, no words, or a command's first option out
// of place. In this text and in the Russian one, the command that uses run() ends in "..." and is
// named in the --help hint, while those that use parse() are not, so switching a command between
// the two changes the text.
const char kUsage[] =
    "\nstatcon:\n"
    "Show statistics: \n  -s [ipsec|ike|all] [-cmd <clear|restore>] [-view <table|list|json>]\n"
    "\nShow policy: \n  -p\n"
    "\nFilters: \n  -f [-delay <seconds>] [-filter <...>] ...\n"
    "\n\nTo see more usage add --help option after one of the command: -f\n";

TEST(CliUsage, CommandsAndTexts) {
  struct Case {
    std::vector<const char*> words;
    std::string ran;
    // Compared only in rows where ran is "s"; the zeros in other rows carry no expectation.
    uint32_t kind, operation, view;
    std::string printed;
  };
  // Options and keywords match in any letter case: "-S ALL -VIEW JSON" gives kind 71 and view 2. A
  // repeated option keeps its last value, so "-view list" followed later by "-view json" gives 2.
  // Usage errors concern one option and print its help alone, not the whole usage.
  const Case cases[] = {
      {{"-s"}, "s", 1, 0, 0, ""},
      {{"-S", "ALL", "-VIEW", "JSON"}, "s", 71, 0, 2, ""},
      {{"-s", "ike", "-view", "list", "-cmd", "restore", "-view", "json"}, "s", 6, 2, 2, ""},
      // The command's required first option must come first.
      {{"-view", "list", "-s", "ike"}, "", 0, 0, 0, kUsage},
      {{"-p"}, "p", 0, 0, 0, ""},
      {{"-s", "-view"},
       "",
       0,
       0,
       0,
       "\nOPTION:\n\t-view \t- output view\nARGUMENT:\n\t<table|list|json>\n"
       "\ttable \t- text table\n\tlist \t- name/value list\n\tjson \t- JSON\n\n"},
      {{"-s", "ike", "all"},
       "",
       0,
       0,
       0,
       "\nValue 'all' unexpected. Option '-s' has one argument\n-s <ipsec|ike|all>\n"
       "\tipsec \t- IPsec dispatcher\n\tike \t- IKE\n\tall \t- everything\n\n"},
      {{"-s", "bogus"},
       "",
       0,
       0,
       0,
       "\nBad value for option: -s, for argument #1: bogus\n-s <ipsec|ike|all>\n"
       "\tipsec \t- IPsec dispatcher\n\tike \t- IKE\n\tall \t- everything\n\n"},
      {{"-p", "extra"}, "", 0, 0, 0, "\nValue 'extra' unexpected. Option '-p' doesn't have arguments\n-p \n"},
      {{"-f", "-filter", "-delay", "5"}, "", 0, 0, 0, "\nOPTION:\n\t-filter \t- rules\nARGUMENT:\n\t<...>\n\n"},
      {{"-f", "-delay", "-5"}, "", 0, 0, 0, "\nBad value for option: -delay, for argument #1: -5\n-delay <seconds>\n"},
      {{"-x"}, "", 0, 0, 0, kUsage},
      {{}, "", 0, 0, 0, kUsage},
      // A word that is no option of the command is a value of the option before it.
      {{"-s", "-cmd", "clear", "-bogus"},
       "",
       0,
       0,
       0,
       "\nValue '-bogus' unexpected. Option '-cmd' has one argument\n-cmd <clear|restore>\n"
       "\tclear \t- clear counters\n\trestore \t- restore counters\n\n"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Joined only to name the failing row in the messages.
    for (const char* w : c.words) joined += std::string(w) + " ";
    const Outcome o = parseWords(c.words);
    EXPECT_EQ(o.ran, c.ran) << joined;
    EXPECT_EQ(o.printed, c.printed) << joined;
    if (c.ran == "s") {
      EXPECT_EQ(o.kind, c.kind) << joined;
      EXPECT_EQ(o.operation, c.operation) << joined;
      EXPECT_EQ(o.view, c.view) << joined;
    }
  }
}

TEST(CliUsage, ListsNumbersAndRest) {
  Outcome o = parseWords({"-f", "-filter", "name", "equal", "x", "and", "type", "equal", "static", "-delay", "0x10"});
  EXPECT_EQ(o.ran, "f");
  EXPECT_EQ(o.rules, (std::vector<std::string>{"name", "equal", "x", "and", "type", "equal", "static"}));
  // "0x10" is hexadecimal: 1 * 16 + 0 = 16.
  EXPECT_EQ(o.delay, 16u);
  EXPECT_EQ(o.printed, "");
  // -delay takes one value, so "more" and "words" are left over. This command passes them on in
  // rest, whereas "-s ike all" is refused for its extra word.
  o = parseWords({"-f", "-delay", "5", "more", "words"});
  EXPECT_EQ(o.ran, "f");
  EXPECT_EQ(o.delay, 5u);
  EXPECT_EQ(o.rest, (std::vector<std::string>{"more", "words"}));

  // Each value counts only when its flag is true; otherwise it is a filler zero that is not
  // compared.
  struct Number {
    const char* word;
    bool asInt;
    int32_t intValue;
    bool asUint;
    uint32_t uintValue;
  };
  // Digits alone are decimal, but a hexadecimal letter is accepted without a 0x prefix: "ff" is 15
  // * 16 + 15 = 255 and "1e" is 16 + 14 = 30. 4294967295 is the largest uint32_t, so it converts
  // as unsigned but is too large for int32_t; "-5" is the reverse. A bare "0x" has no digits and
  // fails in both.
  const Number numbers[] = {
      {"42", true, 42, true, 42},          {"-5", true, -5, false, 0},
      {"ff", true, 255, true, 255},        {"0x1F", true, 31, true, 31},
      {"1e", true, 30, true, 30},          {"", false, 0, false, 0},
      {"12z", false, 0, false, 0},         {"4294967295", false, 0, true, 4294967295u},
      {"99999999999", false, 0, false, 0}, {"0x", false, 0, false, 0},
  };
  for (const Number& n : numbers) {
    int32_t i = 0;
    uint32_t u = 0;
    EXPECT_EQ(cli::to_int(n.word, i), n.asInt) << n.word;
    if (n.asInt) {
      EXPECT_EQ(i, n.intValue) << n.word;
    }
    EXPECT_EQ(cli::to_uint(n.word, u), n.asUint) << n.word;
    if (n.asUint) {
      EXPECT_EQ(u, n.uintValue) << n.word;
    }
  }
}

// Arguments without label or keywords print nothing but keep their blank; a missing later argument is named.
TEST(CliUsage, SyntaxOfBareArgumentsAndMissingArgument) {
  std::vector<const char*> words = {"-pair", "1"};
  const std::string printed = mon_test::captureStdout([&] {
    cli::usage_t<cli::out_t> usage(static_cast<int>(words.size()), words.data());
    cli::node_t c = usage.addCommand("Pairs");
    c.addOption("-pair", "two numbers", true);
    c.addArgument<uint32_t>(nullptr).convert(cli::to_uint);
    c.addArgument<uint32_t>(nullptr).convert(cli::to_uint).addValue("max", "the largest", 65535);
    std::vector<std::string> rest;
    // -pair got one of its two arguments, so the parse must fail and print the syntax of both.
    EXPECT_FALSE(c.parse(rest));
  });
  EXPECT_EQ(printed, "\nOPTION:\n\t-pair \t- two numbers\nARGUMENTS:\n\t <max>\n");
  words = {"-need", "1"};
  const std::string missing = mon_test::captureStdout([&] {
    cli::usage_t<cli::out_t> usage(static_cast<int>(words.size()), words.data());
    cli::node_t c = usage.addCommand("Need");
    c.addOption("-need", "two values", true);
    c.addArgument<uint32_t>("first").convert(cli::to_uint);
    // Shown as [second] in the syntax, yet leaving it out still fails the parse; no default is set
    // for it here.
    c.addArgument<uint32_t>("second", true);
    std::vector<std::string> rest;
    EXPECT_FALSE(c.parse(rest));
  });
  EXPECT_EQ(missing, "\nOPTION:\n\t-need \t- two values\nARGUMENTS:\n\t<first> [second]\n\n");
}

}  // namespace

namespace {

TEST(CliUsage, RussianHelpHint) {
  // The language outlives this test, so it must be set back to English below, or later tests would
  // compare their English texts with Russian output.
  mon_set_lang(kMonLangRussian);
  std::vector<const char*> words = {"-y"};
  const std::string printed = mon_test::captureStdout([&] {
    cli::usage_t<cli::out_t> usage(static_cast<int>(words.size()), words.data());
    cli::node_t c = usage.addCommand("Прокси");
    c.addOption("-proxy", "сокеты", true);
    // "-y" matches no option, so the callback must not run; reaching it fails the test.
    c.run([](std::vector<std::string>&, cli::usage_base&) { ADD_FAILURE() << "ran"; });
  });
  mon_set_lang(kMonLangEnglish);
  // No header was set, so the text starts with the command's title. The title comes from the test
  // itself, while the closing hint is the parser's own translated text.
  EXPECT_EQ(printed,
            "\nПрокси: \n  -proxy ...\n\n\nДля получения более подробной информации по формату, добавте опцию --help "
            "после одной из команд: -proxy\n");
}

}  // namespace
