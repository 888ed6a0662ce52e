#pragma once
// The static filter record the daemon pushes (behind its u8 list number), read strictly: every length is checked
// against the payload and the record must end exactly at its end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/selector.h"

namespace sievedrv_mod {

// Filter kinds.
inline constexpr uint8_t kFiltDrop = 1;
inline constexpr uint8_t kFiltPass = 2;
inline constexpr uint8_t kFiltApplyDrop = 3;
inline constexpr uint8_t kFiltApplyPass = 4;
inline constexpr uint8_t kFiltApply = 5;

// Filter flags.
inline constexpr uint32_t kFfDynamic = 0x1;
inline constexpr uint32_t kFfProcedures = 0x2;  // on a dynamic filter: uses its parent's bundles
inline constexpr uint32_t kFfRangeSel = 0x4;    // dynamic filter with a range selector
inline constexpr uint32_t kFfNoLifetime = 0x8;
inline constexpr uint32_t kFfQueueWhilePending = 0x20;
inline constexpr uint32_t kFfReverseSel = 0x8000;
// Bits the daemon may never set: 0, 4, 6 to 13, 15 and 16 (the procedures' class bits and the driver's own).
inline constexpr uint32_t kFfDaemonForbidden = 0x1 | 0x10 | 0x3FC0 | 0x8000 | 0x10000;
inline constexpr uint32_t kFfPerProcessorShift = 24;

// Lists.
inline constexpr uint8_t kListMain = 0;
inline constexpr uint8_t kListTemporary = 1;
inline constexpr uint8_t kListBase = 2;
inline constexpr uint8_t kListDriver = 3;

struct FiltRecord {
  uint8_t list = 0;  // 1, 2 or 3; any other value on the wire means 0
  uint64_t reference = 0;
  uint32_t flags = 0;
  uint8_t kind = 0;
  uint8_t log_level = 0;
  RangeSelector selector;
  std::string name;
  bool procedures_present = false;
  // Entries "name<options>" in text order, up to the first empty one.
  std::vector<std::string> procedures;
};

// Reads the whole payload of filt_push_static_filter_wrapper; on failure `why` names the broken rule.
bool filt_record_parse(const uint8_t* payload, size_t length, FiltRecord* out, const char** why);

}  // namespace sievedrv_mod
