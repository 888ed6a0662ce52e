#pragma once
// The process-wide output queue: formatted messages from any thread, written in order to the outputs by flushes
// that run on the daemon's service thread.
#include <logsink/elog.h>

#include <cstddef>
#include <cstdint>

namespace elog::queue {

// One queued message: a single heap block, the context and the text each followed by a zero byte.
struct queued_message_t {
  queued_message_t* next;
  uint32_t flags;
  uint64_t time_us;  // time of queueing, microseconds since 1970 (UTC)
  uint32_t context_length;
  uint32_t text_length;
  bool by_client;  // caused by a client whose records are limited (not root, not the daemon's own work)

  const char* context() const { return reinterpret_cast<const char*>(this + 1); }
  const char* text() const { return context() + context_length + 1; }
};

inline constexpr uint32_t kMaxQueued = 4000;
inline constexpr uint32_t kImmediateFlushAt = 2000;

using write_fn = void (*)(const queued_message_t& message);
using flush_fn = void (*)();

// Creates the queue with the daemon's schedule and cancel functions and the two output callbacks.
void start(int (*schedule)(_elog_timer_record*), int (*cancel)(_elog_timer_record*), write_fn write_one,
           flush_fn flush_outputs);
// Reports drops, cancels both flushes, writes everything queued and flushes the outputs.
void stop();
bool running();

// Queues a message (context null = empty; shown with every control character and backslash as text, since it is a
// column of the line). A may-drop push is dropped (and counted) while 4000 wait. Messages pushed while the queue
// does not exist are lost.
void push(const char* context, uint32_t flags, const char* text, size_t length, bool never_drop,
          bool by_client = false);

// The two flush records (for tests and the daemon's timer list).
_elog_timer_record& one_second_flush_record();
_elog_timer_record& immediate_flush_record();
uint32_t queued_count();

}  // namespace elog::queue
