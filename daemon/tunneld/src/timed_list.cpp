// The timed-callback list: a sorted singly linked list under a list lock, run in passes under a run lock.
#include "timed_list.h"

#include <ctime>
#include <mutex>

namespace {

constexpr int64_t kNotQueued = -1;
constexpr int32_t kIdleWait = 3600;

std::recursive_mutex g_runLock;  // held for a whole pass and by timed_cancel_wait
std::mutex g_listLock;           // guards the head, the links and the pass flag
TimedCallback* g_head = nullptr;
bool g_passRunning = false;
void (*g_wake)() = nullptr;

TimedClock g_now = timed_system_clock;

TimedCallback* nextOf(const TimedCallback* e) { return reinterpret_cast<TimedCallback*>(e->link); }
void setNext(TimedCallback* e, TimedCallback* next) { e->link = reinterpret_cast<int64_t>(next); }

// Links e into the list at `head` by the due-time rule; the caller holds the list lock.
void insertSorted(TimedCallback** head, TimedCallback* e) {
  TimedCallback** at = head;
  while (*at && (*at)->due <= e->due) at = reinterpret_cast<TimedCallback**>(&(*at)->link);
  setNext(e, *at);
  *at = e;
}

bool unlink(TimedCallback** head, TimedCallback* e) {
  if (e->link == kNotQueued) return false;
  for (TimedCallback** at = head; *at; at = reinterpret_cast<TimedCallback**>(&(*at)->link)) {
    if (*at == e) {
      *at = nextOf(e);
      e->link = kNotQueued;
      return true;
    }
  }
  return false;
}

int elogReschedule(_elog_timer_record* r) { return timed_reschedule(r) ? 1 : 0; }
int elogScheduleIn(_elog_timer_record* r, uint32_t s) { return timed_schedule_in(r, s) ? 1 : 0; }
int elogCancel(_elog_timer_record* r) { return timed_cancel_wait(r) ? 1 : 0; }
const _elog_timer_callbacks kElogCallbacks = {elogReschedule, elogScheduleIn, elogCancel};

}  // namespace

int64_t timed_system_clock() { return static_cast<int64_t>(std::time(nullptr)); }

bool timed_list_init(TimedClock now) {
  if (now == nullptr) return false;
  std::lock_guard<std::mutex> g(g_listLock);
  g_now = now;
  g_head = nullptr;
  g_passRunning = false;
  return true;
}

void timed_list_destroy() {
  std::lock_guard<std::mutex> g(g_listLock);
  // Owners whose entries are still queued find them unqueued, as after a cancel.
  while (g_head) {
    TimedCallback* e = g_head;
    g_head = nextOf(e);
    e->link = kNotQueued;
  }
}

void timed_set_waker(void (*wake)()) { g_wake = wake; }
const _elog_timer_callbacks* timed_callbacks_for_elog() { return &kElogCallbacks; }

bool timed_schedule(TimedCallback* e, int64_t due) {
  bool running;
  {
    std::lock_guard<std::mutex> g(g_listLock);
    if (e->link != kNotQueued) return false;
    e->due = due;
    insertSorted(&g_head, e);
    running = g_passRunning;
  }
  // Outside a pass the main loop must recompute its wait; a pass recomputes it anyway.
  if (!running && g_wake) g_wake();
  return true;
}

bool timed_schedule_in(TimedCallback* e, uint32_t seconds) { return timed_schedule(e, g_now() + seconds); }

bool timed_reschedule(TimedCallback* e) { return timed_schedule(e, e->due); }

bool timed_cancel(TimedCallback* e) {
  std::lock_guard<std::mutex> g(g_listLock);
  return unlink(&g_head, e);
}

bool timed_cancel_wait(TimedCallback* e) {
  std::lock_guard<std::recursive_mutex> run(g_runLock);
  std::lock_guard<std::mutex> g(g_listLock);
  return unlink(&g_head, e);
}

int32_t timed_run_due() {
  const int64_t now = g_now();
  const int64_t deadline = now + kIdleWait;
  std::lock_guard<std::recursive_mutex> run(g_runLock);
  TimedCallback* pass;
  {
    std::lock_guard<std::mutex> g(g_listLock);
    pass = g_head;
    g_head = nullptr;
    g_passRunning = true;
  }
  bool ran = false;
  // Only this pass walks the detached list (timed_cancel does not see it, and timed_cancel_wait waits for the run
  // lock), but an owner may schedule an entry from another thread at any time: timed_schedule reads its link, so
  // each entry is unlinked under the list lock, and run without it.
  for (;;) {
    TimedCallback* e;
    {
      std::lock_guard<std::mutex> g(g_listLock);
      if (!pass || pass->due > now) break;
      e = pass;
      pass = nextOf(e);
      e->link = kNotQueued;
    }
    e->func(e);
    ran = true;
  }
  std::lock_guard<std::mutex> g(g_listLock);
  g_passRunning = false;
  if (pass) {
    TimedCallback* queued = g_head;
    g_head = pass;
    while (queued) {
      TimedCallback* e = queued;
      queued = nextOf(e);
      insertSorted(&g_head, e);
    }
  }
  if (!g_head) {
    if (!ran) return kIdleWait;
    const int64_t left = deadline - g_now();
    return left > 0 ? static_cast<int32_t>(left) : 0;
  }
  const int64_t d = g_head->due;
  if (!ran) return d > now ? static_cast<int32_t>(d - now > INT32_MAX ? INT32_MAX : d - now) : 0;
  const int64_t current = g_now();
  return d > current ? static_cast<int32_t>(d - current > INT32_MAX ? INT32_MAX : d - current) : 0;
}
