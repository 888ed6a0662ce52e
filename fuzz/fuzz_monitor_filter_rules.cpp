// The monitor's filtering-rule parser over any words (the input split at line breaks; words may hold blanks and
// NULs), then the parsed rules on rows made from the same bytes. The parser prints nothing when it accepts and
// exactly one message line when it refuses; every rule it keeps has a validator; evaluation never fails.
#include "filter_test_row.h"

#include <monitor/filtering_help.h>
#include <monitor/filtering_rules.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

int g_stdout = -1;
int g_capture = -1;

// What the body printed on standard output.
template <class Body>
std::string printed(Body body) {
  std::fflush(stdout);
  if (ftruncate(g_capture, 0) != 0 || lseek(g_capture, 0, SEEK_SET) != 0) std::abort();
  dup2(g_capture, STDOUT_FILENO);
  body();
  std::fflush(stdout);
  dup2(g_stdout, STDOUT_FILENO);
  const off_t size = lseek(g_capture, 0, SEEK_CUR);
  std::string out(static_cast<size_t>(size), '\0');
  if (size > 0 && pread(g_capture, out.data(), out.size(), 0) != size) std::abort();
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      words.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("LC_ALL", "C.UTF-8", 1);
  g_stdout = dup(STDOUT_FILENO);
  g_capture = memfd_create("filter-rules-out", 0);
  if (g_stdout < 0 || g_capture < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> words = size ? splitLines(text) : std::vector<std::string>{};

  MON::FilteringRules<MON::Test::container_t> rules;
  bool ok = false;
  const std::string message = printed([&] { ok = MON::parseFilteringRules<MON::Test::Validators>(words, rules); });
  if (ok != message.empty()) std::abort();
  // Words hold no line breaks, so a message is one line.
  if (!ok && (message.rfind("TEST validator: ", 0) != 0 || message.find('\n') != message.size() - 1)) std::abort();
  if (rules.size() > words.size() / 3) std::abort();
  for (const auto& rule : rules) {
    if (!rule.validator || rule.connector > MON::kRuleAnd) std::abort();
  }
  if (!rules.empty() && rules.front().connector != MON::kRuleAnd) std::abort();

  // Rows from the same bytes: texts, numbers and a selector of any length.
  MON::Test::container_t rows[3];
  rows[1].name = words.empty() ? std::string() : words.front();
  rows[1].comment = words.empty() ? std::string() : words.back();
  rows[1].selector.assign(data, data + size);
  for (size_t i = 0; i < size && i < 8; ++i) {
    rows[2].count = rows[2].count << 8 | data[i];
    rows[2].address = rows[2].address << 8 | data[i];
  }
  rows[2].port = static_cast<unsigned short>(rows[2].count);
  rows[2].level = static_cast<int32_t>(rows[2].count % 5) - 1;
  rows[2].name = text;
  for (const auto& row : rows) (void)MON::matchFilteringRules(rules, row);

  // A random rule is three words with the field's keyword first.
  std::mt19937 random(static_cast<std::mt19937::result_type>(size));
  const std::string rule = printed([&] { MON::printRandomFilteringRule<MON::Test::Validators>("x", random); });
  if (std::count(rule.begin(), rule.end(), ' ') != 2) std::abort();
  return 0;
}
