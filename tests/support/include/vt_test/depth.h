#pragma once
// How deep randomized, mutation, differential and fuzz runs go.
//
// VT_TEST_DEPTH (environment) is a positive integer, 1 when unset or unreadable. Depth 10 gives the
// full case counts the tests were written with; the default 1 keeps the whole suite fast enough for
// CI on two cores. Every check still runs at depth 1, only with fewer random cases.
#include <cstddef>
#include <cstdlib>

namespace vt_test {

inline unsigned depth() {
  const char* text = std::getenv("VT_TEST_DEPTH");
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value == 0) return 1;
  return value > 1000 ? 1000u : static_cast<unsigned>(value);
}

// The number of cases to run for a loop whose full count (depth 10) is `full`, never below `minimum`.
inline std::size_t cases(std::size_t full, std::size_t minimum = 1) {
  std::size_t scaled = full / 10 * depth() + full % 10 * depth() / 10;
  return scaled < minimum ? minimum : scaled;
}

}  // namespace vt_test
