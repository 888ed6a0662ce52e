// Limits on the records that network input causes, one token bucket per kind.
#include "network_limit.h"

#include <logsink/message.h>

#include <ratelimit/token_bucket.h>

#include <array>
#include <mutex>
#include <optional>

namespace elog::network {

namespace {

constexpr size_t kKinds = static_cast<size_t>(record_kind_t::count);
constexpr ratelimit::Limits kLimits{kBurst, 60000 / kPerMinute};

struct kind_state_t {
  std::optional<ratelimit::TokenBucket> tokens;  // made at the first record, full
  record_counts_t counts;
  uint64_t unreported = 0;  // dropped since the last summary
  int64_t first_unreported_ms = 0;
};

struct state_t {
  std::mutex lock;
  std::array<kind_state_t, kKinds> kinds;
  bool running = false;  // between the event log's start and stop: before, nothing is written that could flood
  bool armed = false;    // the summary record is scheduled
  void (*schedule_summary)() = nullptr;
};

state_t& state() {
  static state_t s;
  return s;
}

}  // namespace

bool admit(record_kind_t kind) {
  const auto index = static_cast<size_t>(kind);
  if (index >= kKinds) return false;
  void (*schedule)() = nullptr;
  state_t& s = state();
  {
    std::lock_guard<std::mutex> g(s.lock);
    kind_state_t& k = s.kinds[index];
    if (!s.running) {
      ++k.counts.written;
      return true;
    }
    const int64_t now = ratelimit::monotonicMs();
    if (!k.tokens) k.tokens.emplace(kLimits, now);
    if (k.tokens->take(kLimits, now)) {
      ++k.counts.written;
      return true;
    }
    ++k.counts.dropped;
    if (k.unreported++ == 0) k.first_unreported_ms = now;
    if (!s.armed && s.schedule_summary) {
      s.armed = true;
      schedule = s.schedule_summary;
    }
  }
  if (schedule) schedule();  // takes the timer list's lock: never under ours
  return false;
}

record_counts_t counts(record_kind_t kind) {
  const auto index = static_cast<size_t>(kind);
  if (index >= kKinds) return {};
  std::lock_guard<std::mutex> g(state().lock);
  return state().kinds[index].counts;
}

const char* kind_text(record_kind_t kind) {
  switch (kind) {
    case record_kind_t::unknown_spi:
      return "unknown SPIs";
    case record_kind_t::packet_check:
      return "received packets that failed their checks";
    case record_kind_t::malformed_ike:
      return "malformed or unexpected IKE messages";
    case record_kind_t::invalid_spi_notify:
      return "INVALID_SPI notifications of peers";
    case record_kind_t::count:
      break;
  }
  return "network input";
}

void start(void (*schedule_summary)()) {
  state_t& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.kinds = {};
  s.running = true;
  s.armed = false;
  s.schedule_summary = schedule_summary;
}

void stop() {
  state_t& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.running = false;
  s.schedule_summary = nullptr;
  s.armed = false;
}

void write_summaries() {
  struct summary_t {
    record_kind_t kind;
    uint64_t count;
    int64_t seconds;
  };
  std::array<summary_t, kKinds> due;
  size_t n = 0;
  {
    state_t& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    const int64_t now = ratelimit::monotonicMs();
    for (size_t i = 0; i < kKinds; ++i) {
      kind_state_t& k = s.kinds[i];
      if (!k.unreported) continue;
      due[n++] = {static_cast<record_kind_t>(i), k.unreported, (now - k.first_unreported_ms + 999) / 1000};
      k.unreported = 0;
    }
    s.armed = false;
  }
  for (size_t i = 0; i < n; ++i) {
    const unsigned count = due[i].count > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(due[i].count);
    const unsigned seconds = due[i].seconds < 1 ? 1u : static_cast<unsigned>(due[i].seconds);
    add_log_message(nullptr, kSummaryMessage, count, kind_text(due[i].kind), seconds, kPerMinute);
  }
}

}  // namespace elog::network
