// Shared helpers of the SA rule tests: parsing word lists against a table's field set, with the printed message.
#pragma once

#include "console_capture.h"

#include <monitor/filtering_rules.h>
#include <monitor/mon_lang.h>
#include <monitor/sa_validators.h>

#include <sstream>
#include <string>
#include <vector>

namespace sa_rule_test {

// Restores English texts whatever a test switched to.
struct EnglishAfter {
  ~EnglishAfter() { mon_set_lang(kMonLangEnglish); }
};

// Splits at blanks (lists whose words hold blanks are written as vectors).
inline std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

template <class Validators>
struct Parsed {
  bool ok = false;
  std::string message;
  MON::ValidatorChain<typename Validators::container_t> chain;
};

template <class Validators>
Parsed<Validators> parse(const std::vector<std::string>& list) {
  Parsed<Validators> p;
  p.message = mon_test::captureStdout([&] { p.ok = MON::parseValidatorChain<Validators>(list, p.chain); });
  return p;
}

// Whether the row passes the rules; the rules must parse.
template <class Validators>
bool passes(const std::vector<std::string>& list, const typename Validators::container_t& row) {
  const Parsed<Validators> p = parse<Validators>(list);
  EXPECT_TRUE(p.ok) << p.message;
  return p.ok && p.chain.matches(row);
}

}  // namespace sa_rule_test
