#pragma once
#include <logsink/export.h>
// Records that unauthenticated network input causes (unknown SPIs, packets failing their checks, malformed IKE
// messages, INVALID_SPI notifications): anyone who can send a packet could fill the log with them and rotate older
// records away. Each kind gets a small burst and a steady few a minute; what is left out is counted and summed up in
// one record per kind and interval.
#include <cstdint>

namespace elog::network {

enum class record_kind_t : uint8_t {
  unknown_spi,         // a received packet for an SA that does not exist
  packet_check,        // a received packet that failed a check: malformed, integrity, replay
  malformed_ike,       // an IKE message that could not be read or does not belong to any exchange
  invalid_spi_notify,  // an INVALID_SPI notification a peer sent
  count
};

// Records of one kind let through at once, then so many a minute.
inline constexpr uint32_t kBurst = 10;
inline constexpr uint32_t kPerMinute = 10;
// A kind's dropped records are summed up at most once per this many seconds.
inline constexpr uint32_t kSummarySeconds = 60;
// The message that sums them up.
inline constexpr uint16_t kSummaryMessage = 778;

// True when a record of the kind may be written now; counts it as left out otherwise. Cheap enough for every packet.
// Before the event log starts and after it stops every record is let through: nothing is written then anyway.
LOGSINK_API bool admit(record_kind_t kind);

// What the limiter saw of a kind since the event log started: the statistics of the kind.
struct record_counts_t {
  uint64_t written = 0;
  uint64_t dropped = 0;
};
LOGSINK_API record_counts_t counts(record_kind_t kind);

// The words the summary names a kind with.
LOGSINK_API const char* kind_text(record_kind_t kind);

}  // namespace elog::network
