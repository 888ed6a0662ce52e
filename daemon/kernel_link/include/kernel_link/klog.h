#pragma once
// Decoding of the packet engine's log records into event-log messages, and the texts they use: packet
// summaries, packet dumps and selector ranges. Records are read by walking their rows in <sievedrv/log_layout.h>.
#include <kernel_link/kcall.h>
#include <sievedrv/log_layout.h>

#include <cstddef>
#include <cstdint>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kernel_link {

// Text of a 16- or 20-byte packet summary; summary_length tells which. Local address first.
KERNEL_LINK_API std::string klog_packet_text(const uint8_t* summary, size_t summary_length, bool inbound);
// The length a summary has by its bytes 14 and 15 (16 or 20).
KERNEL_LINK_API size_t klog_summary_length(const uint8_t* summary);
inline constexpr size_t kDumpMax = 262;
// Summary line and header dump of an IPv4 packet, at most 262 characters; reads nothing beyond length.
KERNEL_LINK_API std::string klog_packet_dump(const uint8_t* packet, size_t length, bool inbound);

// Selector texts: one 16-byte range; a range pair "(" second arrow first ")"; arrow by direction.
KERNEL_LINK_API std::string klog_selector_range_text(const uint8_t* range);
KERNEL_LINK_API std::string klog_selector_pair_text(const uint8_t* pair32, int direction);
// A selector block {u32 k, u32 m, m ranges}: "(" side 1 arrow side 2 ")".
KERNEL_LINK_API std::string klog_selector_block_text(const uint8_t* ranges1, size_t count1, const uint8_t* ranges2,
                                                     size_t count2, int direction);

// The fields of one record, in its row's order: each field's bytes (a text without its NUL, a block or counted
// text without its length, a counted text only up to its NUL).
struct KlogFields {
  const sievedrv::LogRecord* record = nullptr;
  std::array<std::span<const uint8_t>, sievedrv::kMaxLogFields> bytes{};

  // The n-th field of a kind; empty when the record has fewer.
  KERNEL_LINK_API std::span<const uint8_t> get(sievedrv::LogField kind, size_t n = 0) const;
  // An integer field's value by its wire form (SPIs in network order, the others little-endian); 0 when absent.
  KERNEL_LINK_API uint64_t number(sievedrv::LogField kind, size_t n = 0) const;
  KERNEL_LINK_API std::string text(sievedrv::LogField kind, size_t n = 0) const;
};
// Walks a record by its row. Refused (nothing): a field that runs past the end, a text without its NUL, a counted
// text that is empty or holds no NUL, a record with texts whose last byte is not a NUL, or bytes left over after
// a record without texts.
KERNEL_LINK_API std::optional<KlogFields> klog_read_fields(const sievedrv::LogRecord& record, const uint8_t* data,
                                                           size_t length);

// One message to write: its catalogue id, context and typed arguments in the order of the text.
struct KlogArg {
  enum Kind { text, i32, u32, u64 } kind;
  std::string s;
  uint64_t v = 0;
};
struct KlogEvent {
  uint16_t id = 0;
  std::string context;
  std::vector<KlogArg> args;
};

enum class KlogInterface { disp_in, disp_out, disp, fw };

// The message a record gives, or nothing when the record breaks its rules.
KERNEL_LINK_API std::optional<KlogEvent> klog_decode(KlogInterface iface, uint32_t method, const uint8_t* record,
                                                     size_t length);
// The message's text as the catalogue formats it (for tests and tools; nothing is written).
KERNEL_LINK_API std::string klog_event_text(const KlogEvent& event);
KERNEL_LINK_API void klog_write(const KlogEvent& event);

// The daemon's log interfaces, registered by the channel's groups.
extern KERNEL_LINK_API const ImplInterface disp_in_log;
extern KERNEL_LINK_API const ImplInterface disp_out_log;
extern KERNEL_LINK_API const ImplInterface disp_log;
extern KERNEL_LINK_API const ImplInterface fw_log;

// Traffic watch: the message for two counter readings over a period, and the next period.
struct TrafficWatchStep {
  std::optional<KlogEvent> message;
  uint32_t next_period = 0;
};
inline constexpr size_t kDispStatSize = 192;
KERNEL_LINK_API TrafficWatchStep disp_traffic_watch_step(const uint8_t* before, const uint8_t* now, uint32_t period);

}  // namespace kernel_link
