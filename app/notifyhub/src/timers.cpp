// Timers keyed by their callback: one per function, in a process-wide list that lives from library load to unload.
#include "socket_pool.h"
#include "clock.h"

#include <algorithm>

namespace notifyhub {
namespace {

struct Timer {
  uint32_t kind = 0;
  int64_t due = 0;       // 0: not scheduled
  int64_t period = 0;    // kind 0 re-armed during a run: the deferred due time
  uint32_t runs = 0;     // dispatched and not yet finished
  uint32_t waiters = 0;  // deleting or pausing callers waiting for the runs; while set, run ends do not reschedule
  bool paused = false;
  em_call_t call{};
};

struct TimerList {
  std::mutex lock;
  std::condition_variable cond;  // run ends, for deleting and pausing callers
  std::vector<Timer*> timers;    // registration order
  ~TimerList() {
    for (Timer* t : timers) delete t;
  }
};

TimerList g_timers;

Timer* find_locked(em_callback_t callback) {
  for (Timer* t : g_timers.timers) {
    if (t->call.callback == callback) return t;
  }
  return nullptr;
}

// A task on a worker: runs the timer's callback with a copy of its call record, then reschedules by kind.
void run_timer(em_call_t* task_call) {
  auto* t = static_cast<Timer*>(task_call->data);
  em_call_t call;
  {
    std::lock_guard<std::mutex> lk(g_timers.lock);
    call = t->call;
  }
  call.callback(&call);
  std::lock_guard<std::mutex> lk(g_timers.lock);
  --t->runs;
  if (t->waiters == 0) {
    if (t->kind == EM_TIMER_AFTER_RUN) {
      t->due = due_after(now_seconds(), static_cast<uint64_t>(t->period));
    } else if (t->kind == EM_TIMER_ONCE) {
      t->due = t->period;
      t->period = 0;
    }
  } else {
    g_timers.cond.notify_all();
  }
}

}  // namespace

void dispatch_due_timers(VSocketPool& pool) {
  for (;;) {
    Timer* chosen = nullptr;
    {
      std::lock_guard<std::mutex> lk(g_timers.lock);
      const int64_t now = now_seconds();
      for (Timer* t : g_timers.timers) {
        if (t->paused || t->due == 0 || t->due > now) continue;
        // Among equal due times the one registered last wins.
        if (!chosen || t->due <= chosen->due) chosen = t;
      }
      if (!chosen) return;
      ++chosen->runs;
      chosen->due = chosen->kind == EM_TIMER_FIXED_RATE ? due_after(now, static_cast<uint64_t>(chosen->period)) : 0;
    }
    pool.submit(Task{run_timer, false, chosen, {}, true});
  }
}

uint64_t waiting_timer_count() {
  std::lock_guard<std::mutex> lk(g_timers.lock);
  uint64_t n = 0;
  for (const Timer* t : g_timers.timers) {
    if (t->due != 0 && !t->paused) ++n;
  }
  return n;
}

}  // namespace notifyhub

using namespace notifyhub;

extern "C" void EM_SetTimer(uint32_t kind, uint64_t seconds, em_callback_t callback, uintptr_t data) {
  if (!callback || kind > EM_TIMER_FIXED_RATE) return;
  std::lock_guard<std::mutex> lk(g_timers.lock);
  Timer* t = find_locked(callback);
  if (!t) {
    t = new Timer;
    t->kind = kind;
    t->call.callback = callback;
    g_timers.timers.push_back(t);
  }
  t->kind = kind;
  t->call.data = reinterpret_cast<void*>(data);
  t->due = due_after(now_seconds(), seconds);
  // A repeating period of 0 would be due again at once and flood the workers: one second is the resolution.
  t->period = kind == EM_TIMER_ONCE ? 0 : static_cast<int64_t>(std::clamp<uint64_t>(seconds, 1, uint64_t(1) << 62));
  if (t->runs != 0) {
    if (kind == EM_TIMER_ONCE) {
      t->period = t->due;  // fires `seconds` after this call, once the current run has ended
      t->due = 0;
    } else if (kind == EM_TIMER_AFTER_RUN) {
      t->due = 0;  // the end of the run schedules it one period later
    }
  }
  t->call.stop = 0;
}

extern "C" void EM_DelTimer(em_callback_t callback) {
  std::unique_lock<std::mutex> lk(g_timers.lock);
  Timer* t = find_locked(callback);
  if (!t) return;
  auto& list = g_timers.timers;
  list.erase(std::find(list.begin(), list.end(), t));
  ++t->waiters;
  // Also wait for pausing callers that still hold the timer.
  g_timers.cond.wait(lk, [t] { return t->runs == 0 && t->waiters == 1; });
  delete t;
}

extern "C" void EM_PauseTimer(em_callback_t callback) {
  std::unique_lock<std::mutex> lk(g_timers.lock);
  Timer* t = find_locked(callback);
  if (!t) return;
  t->paused = true;
  if (t->runs == 0) return;
  ++t->waiters;
  g_timers.cond.wait(lk, [t] { return t->runs == 0; });
  --t->waiters;
  g_timers.cond.notify_all();  // a deleting caller may be waiting for us to let go
}

extern "C" void EM_ResumeTimer(em_callback_t callback) {
  std::lock_guard<std::mutex> lk(g_timers.lock);
  if (Timer* t = find_locked(callback)) t->paused = false;
}
