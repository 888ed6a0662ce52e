// Checks shared by the targets: properties that name themselves when they fail, and for the DER readers
// that every slice handed out lies inside the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz_bounds {

[[noreturn]] inline void failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::abort();
}

}  // namespace fuzz_bounds

// A property of the target; a failure names it before the process aborts.
#define FUZZ_REQUIRE(cond) ((cond) ? (void)0 : fuzz_bounds::failed(#cond, __FILE__, __LINE__))

namespace fuzz_bounds {

struct Input {
  const uint8_t* begin;
  const uint8_t* end;

  // A null slice is an absent one; any other must lie wholly inside the input.
  void slice(const void* p, size_t length) const {
    if (p == nullptr) return;
    const uint8_t* b = static_cast<const uint8_t*>(p);
    FUZZ_REQUIRE(b >= begin && b <= end && length <= static_cast<size_t>(end - b));
  }
};

}  // namespace fuzz_bounds
