// Time shots: one-shot timers keyed by a caller-owned record. The record's first two words hold the due time and
// the armed mark; runs are tracked outside the record, so an owner may free it as soon as EM_DelTimeShot returns,
// even when it deleted the shot from inside the shot's own callback.
#include "socket_pool.h"
#include "clock.h"

#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

namespace notifyhub {
namespace {

// One dispatched shot; the task's data. Freed by its runner.
struct ShotRun {
  em_timeshot_t* shot = nullptr;
  bool started = false;
  bool cancelled = false;  // deleted before it started: the runner does nothing
  bool detached = false;   // deleted from inside its own callback: the runner no longer touches the record
  std::thread::id thread;
};

struct ShotTable {
  std::mutex lock;
  std::condition_variable cond;                          // a run ended
  std::set<std::pair<int64_t, em_timeshot_t*>> armed;    // by due time
  std::unordered_map<em_timeshot_t*, ShotRun*> running;  // dispatched, at most one per record
};

ShotTable g_shots;

// The record's own words: due time and armed mark.
int64_t& due_word(em_timeshot_t* s) { return reinterpret_cast<int64_t&>(s->em_word0); }

void disarm_locked(em_timeshot_t* s) {
  if (s->em_word1 == 0) return;
  g_shots.armed.erase({due_word(s), s});
  s->em_word1 = 0;
}

void arm_locked(em_timeshot_t* s, int64_t due) {
  disarm_locked(s);
  due_word(s) = due;
  s->em_word1 = 1;
  g_shots.armed.insert({due, s});
}

void run_shot(em_call_t* task_call) {
  auto* run = static_cast<ShotRun*>(task_call->data);
  em_timeshot_cb_t callback;
  {
    std::lock_guard<std::mutex> lk(g_shots.lock);
    if (run->cancelled) {
      delete run;
      return;
    }
    run->started = true;
    run->thread = std::this_thread::get_id();
    callback = run->shot->callback;
  }
  const uint32_t next = callback ? callback(run->shot) : 0;
  {
    std::lock_guard<std::mutex> lk(g_shots.lock);
    if (!run->detached) {
      // A callback that armed its record itself keeps that arm unless it also asks for a next shot.
      if (next != 0) arm_locked(run->shot, due_after(now_seconds(), next));
      g_shots.running.erase(run->shot);
    }
  }
  g_shots.cond.notify_all();
  delete run;
}

}  // namespace

void dispatch_due_timeshots(VSocketPool& pool) {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lk(g_shots.lock);
    const int64_t now = now_seconds();
    for (auto it = g_shots.armed.begin(); it != g_shots.armed.end() && it->first <= now;) {
      em_timeshot_t* shot = it->second;
      // A record whose previous run still runs waits for it: shots of one record never overlap.
      if (g_shots.running.count(shot)) {
        ++it;
        continue;
      }
      it = g_shots.armed.erase(it);
      shot->em_word1 = 0;
      auto* run = new ShotRun;
      run->shot = shot;
      g_shots.running.emplace(shot, run);
      tasks.push_back(Task{run_shot, false, run, {}, true});
    }
  }
  pool.submit_all(tasks);
}

uint64_t armed_timeshot_count() {
  std::lock_guard<std::mutex> lk(g_shots.lock);
  return g_shots.armed.size();
}

}  // namespace notifyhub

using namespace notifyhub;

extern "C" void EM_AddTimeShot(em_timeshot_t* shot, uint32_t seconds, em_timeshot_cb_t callback) {
  if (!shot) return;
  std::lock_guard<std::mutex> lk(g_shots.lock);
  shot->callback = callback;
  arm_locked(shot, due_after(now_seconds(), seconds));
}

extern "C" void EM_DelTimeShot(em_timeshot_t* shot) {
  if (!shot) return;
  std::unique_lock<std::mutex> lk(g_shots.lock);
  for (;;) {
    disarm_locked(shot);
    auto it = g_shots.running.find(shot);
    if (it == g_shots.running.end()) return;
    ShotRun* run = it->second;
    if (!run->started) {
      run->cancelled = true;
      g_shots.running.erase(it);
      return;
    }
    if (run->thread == std::this_thread::get_id()) {
      run->detached = true;
      g_shots.running.erase(it);
      return;
    }
    // Running on another thread: wait for its end, then disarm whatever it armed.
    g_shots.cond.wait(lk);
  }
}
