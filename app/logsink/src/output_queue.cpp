// The output queue: pushes from any thread, flushes on the daemon's service thread.
#include "output_queue.h"

#include "escape.h"

#include <logsink/message.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

namespace elog::queue {

namespace {

struct queue_state_t {
  std::mutex lock;
  bool running = false;
  queued_message_t* head = nullptr;
  queued_message_t* tail = nullptr;
  uint32_t count = 0;  // a running flush still counts its messages until they are written
  uint32_t dropped = 0;
  bool second_armed = false;
  bool immediate_armed = false;
  int (*schedule)(_elog_timer_record*) = nullptr;
  int (*cancel)(_elog_timer_record*) = nullptr;
  write_fn write_one = nullptr;
  flush_fn flush_outputs = nullptr;
};

queue_state_t& state() {
  static queue_state_t s;
  return s;
}

_elog_timer_record g_second_record;
_elog_timer_record g_immediate_record;

uint64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int64_t now_seconds() { return static_cast<int64_t>(::time(nullptr)); }

// Length of the context once its control characters and backslashes are shown as text.
size_t escaped_length(const char* text, size_t n) {
  size_t total = 0;
  escape_each(
      text, n, [&total](const char*, size_t k) { total += k; }, escape_t::full);
  return total;
}

void copy_escaped(char* out, const char* text, size_t n) {
  escape_each(
      text, n,
      [&out](const char* p, size_t k) {
        std::memcpy(out, p, k);
        out += k;
      },
      escape_t::full);
}

void write_list(queued_message_t* list, uint32_t& written) {
  queue_state_t& s = state();
  while (list) {
    queued_message_t* next = list->next;
    if (s.write_one) s.write_one(*list);
    std::free(list);
    ++written;
    list = next;
  }
}

void flush(bool immediate) {
  queue_state_t& s = state();
  queued_message_t* list;
  {
    std::lock_guard<std::mutex> g(s.lock);
    list = s.head;
    s.head = s.tail = nullptr;
    (immediate ? s.immediate_armed : s.second_armed) = false;
  }
  if (!list) return;
  uint32_t written = 0;
  write_list(list, written);
  if (s.flush_outputs) s.flush_outputs();
  uint32_t dropped;
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.count -= written;
    dropped = s.dropped;
    s.dropped = 0;
  }
  if (dropped) add_log_message(nullptr, 24, dropped);
}

void on_second_flush(_elog_timer_record*) { flush(false); }
void on_immediate_flush(_elog_timer_record*) { flush(true); }

}  // namespace

_elog_timer_record& one_second_flush_record() { return g_second_record; }
_elog_timer_record& immediate_flush_record() { return g_immediate_record; }

uint32_t queued_count() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().count;
}

bool running() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().running;
}

void start(int (*schedule)(_elog_timer_record*), int (*cancel)(_elog_timer_record*), write_fn write_one,
           flush_fn flush_outputs) {
  queue_state_t& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.schedule = schedule;
  s.cancel = cancel;
  s.write_one = write_one;
  s.flush_outputs = flush_outputs;
  s.count = s.dropped = 0;
  s.second_armed = s.immediate_armed = false;
  g_second_record.link = g_immediate_record.link = -1;
  g_second_record.func = on_second_flush;
  g_immediate_record.func = on_immediate_flush;
  s.running = true;
}

void stop() {
  queue_state_t& s = state();
  uint32_t dropped;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.running) return;
    dropped = s.dropped;
    s.dropped = 0;
  }
  if (dropped) add_log_message(nullptr, 24, dropped);
  if (s.cancel) {
    s.cancel(&g_second_record);
    s.cancel(&g_immediate_record);
  }
  queued_message_t* list;
  {
    std::lock_guard<std::mutex> g(s.lock);
    list = s.head;
    s.head = s.tail = nullptr;
    s.running = false;  // later pushes are lost: the outputs are going away
    s.second_armed = s.immediate_armed = false;
  }
  uint32_t written = 0;
  write_list(list, written);
  if (s.flush_outputs) s.flush_outputs();
  std::lock_guard<std::mutex> g(s.lock);
  s.count = 0;
  s.dropped = 0;
}

void push(const char* context, uint32_t flags, const char* text, size_t length, bool never_drop, bool by_client) {
  const size_t raw_context = context ? std::strlen(context) : 0;
  const size_t context_length = escaped_length(context ? context : "", raw_context);
  if (context_length > UINT32_MAX || length > UINT32_MAX) return;
  auto* m = static_cast<queued_message_t*>(std::malloc(sizeof(queued_message_t) + context_length + length + 2));
  if (!m) return;  // lost silently: nothing can be reported without memory
  m->next = nullptr;
  m->flags = flags;
  m->time_us = now_us();
  m->context_length = static_cast<uint32_t>(context_length);
  m->text_length = static_cast<uint32_t>(length);
  m->by_client = by_client;
  char* body = reinterpret_cast<char*>(m + 1);
  copy_escaped(body, context ? context : "", raw_context);
  body[context_length] = 0;
  std::memcpy(body + context_length + 1, text, length);
  body[context_length + 1 + length] = 0;

  queue_state_t& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  if (!s.running) {
    g.unlock();
    std::free(m);
    return;
  }
  if (s.count >= kMaxQueued && !never_drop) {
    ++s.dropped;
    g.unlock();
    std::free(m);
    return;
  }
  if (s.tail)
    s.tail->next = m;
  else
    s.head = m;
  s.tail = m;
  ++s.count;
  if (s.count >= kImmediateFlushAt) {
    if (s.immediate_armed) return;
    s.immediate_armed = true;
    auto* schedule = s.schedule;
    g.unlock();
    g_immediate_record.due = now_seconds();
    if (schedule) schedule(&g_immediate_record);
    return;
  }
  if (s.second_armed) return;
  s.second_armed = true;
  auto* schedule = s.schedule;
  g.unlock();
  g_second_record.due = now_seconds() + 1;
  if (schedule) schedule(&g_second_record);
}

}  // namespace elog::queue
