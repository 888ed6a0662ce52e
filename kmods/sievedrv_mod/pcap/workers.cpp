#include "pcap/workers.h"

#include <kernel/kapi.h>

#include <chrono>
#include <memory>
#include <new>

#include "core/drv.h"
#include "core/pkt_life.h"

namespace sievedrv_mod {

struct WrkCall {
  WrkCall* next = nullptr;
  WrkCall* prev = nullptr;
  WrkRoutine routine = nullptr;
  void* arg = nullptr;
  uint32_t count = 0;  // workers still to run it, under the call lock
  bool only_first = false;
};

namespace {

pkt_ring g_ring;
bool g_ring_made = false;
std::unique_ptr<proc_ctx[]> g_ctx;
uint32_t g_count = 0;
std::atomic<bool> g_threads{false};
PktProcess g_process = nullptr;

std::mutex g_call_lock;
std::condition_variable g_call_done;
WrkCall* g_calls_head = nullptr;
WrkCall* g_calls_tail = nullptr;
uint32_t g_open_calls = 0;

thread_local proc_ctx* t_self = nullptr;

void signal(proc_ctx* c) {
  {
    std::lock_guard guard(c->lock);
    c->signaled = true;
  }
  c->event.notify_one();
}

bool targets(const WrkCall* call, const proc_ctx* c) { return !call->only_first || c->index == 0; }

// Runs the next call queued for this context, if any.
bool run_one_call(proc_ctx* c) {
  if (!c->call_pending.load(std::memory_order_acquire)) return false;
  WrkCall* call;
  {
    std::lock_guard guard(g_call_lock);
    if (!c->call_pending) return false;
    call = c->call_next;
    WrkCall* r = call->next;
    while (r && !targets(r, c)) r = r->next;
    c->call_next = r;
    c->call_pending = r != nullptr;
  }
  call->routine(c, call->arg);
  {
    std::lock_guard guard(g_call_lock);
    if (--call->count == 0) g_call_done.notify_all();
  }
  return true;
}

void process(proc_ctx* c, pkt_desc* d) {
  c->processed.fetch_add(1, std::memory_order_relaxed);
  wrk_adopt_port(c, d);
  if (g_process)
    g_process(c, d);
  else
    pkt_release(d);
}

void wake_next(proc_ctx* c) {
  proc_ctx* n = c->next.load(std::memory_order_acquire);
  if (!n || n == c) return;
  n->wake_request.store(1, std::memory_order_release);
  if (n->sleeping.load(std::memory_order_acquire)) signal(n);
}

bool has_work(proc_ctx* c) {
  return c->wake_request.load() || c->call_pending.load() ||
         (c->takes_packets.load() && ring_not_empty_unlocked(&g_ring));
}

void worker_main(proc_ctx* c) {
  t_self = c;
  while (!c->stop.load()) {
    bool took_packets = false;
    for (;;) {
      bool any = run_one_call(c);
      if (c->takes_packets.load(std::memory_order_acquire)) {
        uint32_t remaining = 0;
        if (pkt_desc* d = ring_pop(&g_ring, &remaining)) {
          any = true;
          took_packets = true;
          wake_next(c);
          process(c, d);
          if (remaining == 0) std::this_thread::yield();
        }
      }
      if (!any) break;
    }
    if (c->wake_request.exchange(0)) continue;
    c->sleeping.store(1);
    bool resume = false;
    if (took_packets && c->takes_packets.load()) {
      // A short spin: a burst usually goes on.
      for (int k = 0; k < 100 && !c->stop.load(); ++k) {
        if (has_work(c)) {
          resume = true;
          break;
        }
        std::unique_lock lock(c->lock);
        c->event.wait_for(lock, std::chrono::microseconds(1), [c] { return c->signaled; });
        c->signaled = false;
      }
    }
    if (!resume) {
      std::unique_lock lock(c->lock);
      c->event.wait(lock, [c] { return c->signaled || c->stop.load() || has_work(c); });
      c->signaled = false;
      c->wake_request.store(0);
    }
    c->sleeping.store(0);
  }
  // Nothing is left behind: the ring and the calls queued for this worker.
  while (pkt_desc* d = ring_pop(&g_ring, nullptr)) process(c, d);
  while (run_one_call(c)) {}
  t_self = nullptr;
}

void stop_thread(proc_ctx* c) {
  if (!c->thread.joinable()) return;
  c->stop.store(1);
  signal(c);
  c->thread.join();
}

void apply_mask_routine(proc_ctx* c, void* arg) {
  const Mask256& m = *static_cast<const Mask256*>(arg);
  auto bit = [&](uint32_t i) { return (m[i / 64] >> (i % 64)) & 1; };
  c->takes_packets.store(uint32_t(bit(c->index)), std::memory_order_release);
  proc_ctx* next = nullptr;
  if (bit(c->index)) {
    for (uint32_t k = 1; k <= g_count && !next; ++k) {
      const uint32_t i = (c->index + k) % g_count;
      if (bit(i)) next = &g_ctx[i];
    }
  } else {
    for (uint32_t i = 0; i < g_count && !next; ++i)
      if (bit(i)) next = &g_ctx[i];
  }
  c->next.store(next, std::memory_order_release);
}

}  // namespace

bool pcap_wrap_init_(uint32_t processors, uint32_t queue_len) {
  if (processors == 0 || g_ring_made) return false;
  if (!ring_init(&g_ring, queue_len)) return false;
  g_count = processors > kMaxContexts ? kMaxContexts : processors;
  g_ctx.reset(new (std::nothrow) proc_ctx[g_count]);
  if (!g_ctx) {
    ring_fini(&g_ring);
    g_count = 0;
    return false;
  }
  for (uint32_t i = 0; i < g_count; ++i) {
    g_ctx[i].index = i;
    g_ctx[i].takes_packets.store(1);
    g_ctx[i].next.store(&g_ctx[(i + 1) % g_count]);
  }
  g_ring.first_proc = 0;
  g_ring_made = true;
  return true;
}

bool pcap_wrap_threads_init(PktProcess process, void* arg) {
  if (!g_ring_made || g_threads.load()) return false;
  g_process = process;
  for (uint32_t i = 0; i < g_count; ++i) {
    proc_ctx* c = &g_ctx[i];
    c->process_arg = arg;
    c->stop.store(0);
    try {
      c->thread = std::thread(worker_main, c);
    } catch (...) {
      for (uint32_t k = 0; k < i; ++k) stop_thread(&g_ctx[k]);
      return false;
    }
  }
  g_threads.store(true);
  return true;
}

void pcap_wrap_threads_stop() {
  if (!g_threads.exchange(false)) return;
  for (uint32_t i = 0; i < g_count; ++i) stop_thread(&g_ctx[i]);
}

void pcap_wrap_fini() {
  pcap_wrap_threads_stop();
  if (!g_ring_made) return;
  while (pkt_desc* d = ring_pop(&g_ring, nullptr)) pkt_release(d);
  ring_fini(&g_ring);
  g_ctx.reset();
  g_count = 0;
  g_process = nullptr;
  g_ring_made = false;
}

uint32_t wrk_context_count() { return g_count; }
proc_ctx* wrk_context(uint32_t index) { return index < g_count ? &g_ctx[index] : nullptr; }
pkt_ring* wrk_ring() { return &g_ring; }
proc_ctx* wrk_current() { return t_self; }

bool pkt_queue_work(pkt_desc* desc) {
  uint32_t first = kNoProcessor;
  const uint32_t n = g_ring_made ? ring_push(&g_ring, desc, &first) : 0;
  if (n == 0) {
    uint64_t packets = 0;
    for (const pkt_seg* s = desc->first; s; s = s->next) ++packets;
    disp_stat_add((desc->flags & kPktReceived) ? DISP_IN_STAT_DROP_QUEUE : DISP_OUT_STAT_DROP_QUEUE,
                  packets ? packets : 1);
    pkt_release(desc);
    return false;
  }
  if (n == 1 && first < g_count) {
    proc_ctx* c = &g_ctx[first];
    c->wake_request.store(1);
    signal(c);
  }
  return true;
}

void wrk_wake_all() {
  for (uint32_t i = 0; i < g_count; ++i) {
    g_ctx[i].wake_request.store(1);
    signal(&g_ctx[i]);
  }
}

void wrk_call_all_from(proc_ctx* self, WrkRoutine routine, void* arg, bool only_first) {
  if (g_count == 0) return;
  if (!g_threads.load()) {
    // No workers running: nothing reads the per-worker state concurrently.
    for (uint32_t i = 0; i < (only_first ? 1 : g_count); ++i) routine(&g_ctx[i], arg);
    return;
  }
  WrkCall call;
  call.routine = routine;
  call.arg = arg;
  call.only_first = only_first;
  {
    std::lock_guard guard(g_call_lock);
    call.count = only_first ? 1 : g_count;
    call.prev = g_calls_tail;
    if (g_calls_tail)
      g_calls_tail->next = &call;
    else
      g_calls_head = &call;
    g_calls_tail = &call;
    ++g_open_calls;
    for (uint32_t i = 0; i < g_count; ++i) {
      proc_ctx* c = &g_ctx[i];
      if (!targets(&call, c)) continue;
      if (!c->call_pending) {
        c->call_next = &call;
        c->call_pending.store(true, std::memory_order_release);
      }
    }
  }
  wrk_wake_all();
  for (;;) {
    if (self && run_one_call(self)) continue;
    std::unique_lock lock(g_call_lock);
    if (call.count == 0) break;
    if (self)
      g_call_done.wait_for(lock, std::chrono::microseconds(100));
    else
      g_call_done.wait(lock, [&] { return call.count == 0; });
  }
  std::lock_guard guard(g_call_lock);
  if (call.prev)
    call.prev->next = call.next;
  else
    g_calls_head = call.next;
  if (call.next)
    call.next->prev = call.prev;
  else
    g_calls_tail = call.prev;
  --g_open_calls;
}

void wrk_call_all(WrkRoutine routine, void* arg) { wrk_call_all_from(wrk_current(), routine, arg, false); }
void wrk_call_first(WrkRoutine routine, void* arg) { wrk_call_all_from(wrk_current(), routine, arg, true); }

void wrk_apply_mask(const Mask256& requested) {
  Mask256 m = requested;
  if (m[0] == 0 && m[1] == 0 && m[2] == 0 && m[3] == 0) m = {~0ull, ~0ull, ~0ull, ~0ull};
  for (uint32_t i = g_count; i < 256; ++i) m[i / 64] &= ~(1ull << (i % 64));
  uint32_t first = kNoProcessor;
  for (uint32_t i = 0; i < 256 && first == kNoProcessor; ++i)
    if ((m[i / 64] >> (i % 64)) & 1) first = i;
  {
    std::lock_guard guard(g_ring.lock);
    g_ring.first_proc = first;
  }
  wrk_call_all(apply_mask_routine, &m);
  // Packets that waited for a worker of the new mask.
  if (first < g_count && ring_not_empty(&g_ring)) {
    g_ctx[first].wake_request.store(1);
    signal(&g_ctx[first]);
  }
}

SaQueueResult sa_queue_run(SaWorkQueue* q, pkt_desc* desc, uint32_t limit, const SaWorkOps& ops) {
  if (q->pending.fetch_add(1) + 1 > limit) {
    q->pending.fetch_sub(1);
    disp_stat_add((desc->flags & kPktReceived) ? DISP_IN_STAT_DROP_SA_QUEUE : DISP_OUT_STAT_DROP_SA_QUEUE, 1);
    pkt_release(desc);
    return SaQueueResult::dropped;
  }
  auto append = [q](pkt_desc* d) {
    d->queue_link = nullptr;
    if (q->tail)
      q->tail->queue_link = d;
    else
      q->head = d;
    q->tail = d;
  };
  auto take = [q] {
    pkt_desc* d = q->head;
    q->head = d->queue_link;
    if (!q->head) q->tail = nullptr;
    d->queue_link = nullptr;
    return d;
  };
  pkt_desc* cur;
  {
    std::lock_guard guard(q->mu);
    if (q->busy) {
      append(desc);
      return SaQueueResult::queued;
    }
    if (q->head) {
      append(desc);
      cur = take();
    } else {
      cur = desc;
    }
    q->busy = true;
  }
  if (ops.ref) ops.ref(ops.sa);
  for (;;) {
    ops.transform(ops.sa, cur);
    {
      std::lock_guard guard(q->mu);
      q->busy = false;
    }
    q->pending.fetch_sub(1);
    ops.result(ops.sa, cur);
    std::lock_guard guard(q->mu);
    if (q->busy || !q->head) break;
    q->busy = true;
    cur = take();
  }
  if (ops.unref) ops.unref(ops.sa);
  return SaQueueResult::ran;
}

bool sa_queue_try_run(SaWorkQueue* q, uint32_t limit) {
  std::lock_guard guard(q->mu);
  if (q->busy || q->head || q->pending.load() + 1 > limit) return false;
  q->pending.fetch_add(1);
  q->busy = true;
  return true;
}

void sa_queue_done(SaWorkQueue* q, const SaWorkOps& ops) {
  pkt_desc* cur;
  {
    std::lock_guard guard(q->mu);
    q->busy = false;
    q->pending.fetch_sub(1);
    if (!q->head) return;
    q->busy = true;
    cur = q->head;
    q->head = cur->queue_link;
    if (!q->head) q->tail = nullptr;
    cur->queue_link = nullptr;
  }
  if (ops.ref) ops.ref(ops.sa);
  for (;;) {
    ops.transform(ops.sa, cur);
    {
      std::lock_guard guard(q->mu);
      q->busy = false;
    }
    q->pending.fetch_sub(1);
    ops.result(ops.sa, cur);
    std::lock_guard guard(q->mu);
    if (q->busy || !q->head) break;
    q->busy = true;
    cur = q->head;
    q->head = cur->queue_link;
    if (!q->head) q->tail = nullptr;
    cur->queue_link = nullptr;
  }
  if (ops.unref) ops.unref(ops.sa);
}

void sa_queue_flush(SaWorkQueue* q) {
  pkt_desc* d;
  {
    std::lock_guard guard(q->mu);
    d = q->head;
    q->head = q->tail = nullptr;
  }
  while (d) {
    pkt_desc* next = d->queue_link;
    q->pending.fetch_sub(1);
    pkt_release(d);
    d = next;
  }
}

// Dispatcher counters: 24 totals, read by the daemon; the packet workers add to them.
namespace {
std::atomic<uint64_t> g_disp_totals[24];
}  // namespace

void disp_stat_add(uint32_t index, uint64_t n) {
  if (index < std::size(g_disp_totals)) g_disp_totals[index].fetch_add(n, std::memory_order_relaxed);
}
uint64_t disp_stat_get(uint32_t index) { return index < std::size(g_disp_totals) ? g_disp_totals[index].load() : 0; }

void disp_stat_reset() {
  for (auto& c : g_disp_totals) c = 0;
}

}  // namespace sievedrv_mod
