#pragma once
// The most live objects the filter database keeps. The engine always runs with the figures below; white-box tests
// lower them to reach a limit with a few thousand objects instead of millions.
#include <cstdint>

namespace sievedrv_mod {

inline constexpr uint32_t kMaxStaticFilters = 200000;
inline constexpr uint32_t kMaxDynamicRecords = 1000000;
inline constexpr uint32_t kMaxDynamicFilters = 999744;
// Above this many live chains a build is refused.
inline constexpr uint32_t kMaxChains = 2000000;

// An engine's figures (its filter database's), read on every allocation; changed only while nothing runs (tests).
struct LiveLimits {
  uint32_t static_filters = kMaxStaticFilters;
  uint32_t dynamic_records = kMaxDynamicRecords;
  uint32_t dynamic_filters = kMaxDynamicFilters;
  uint32_t chains = kMaxChains;
};

}  // namespace sievedrv_mod
