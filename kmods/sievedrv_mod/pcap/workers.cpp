#include "pcap/workers.h"

#include <kernel/cpu_relax.h>
#include <kernel/kapi.h>

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <thread>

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

thread_local proc_ctx* t_self = nullptr;

// How long an idle worker that just had packets looks for more before it sleeps.
constexpr int kSpinUs = 20;

void signal(proc_ctx* c) {
  {
    std::lock_guard guard(c->lock);
    c->signaled = true;
  }
  c->event.notify_one();
}

// The caller's own context when it is one of these workers.
proc_ctx* own_worker(const WorkerState& ws) {
  proc_ctx* self = t_self;
  return self && self->owner == &ws ? self : nullptr;
}

bool targets(const WrkCall* call, const proc_ctx* c) { return !call->only_first || c->index == 0; }

// Runs the next call queued for this context, if any.
bool run_one_call(proc_ctx* c) {
  if (!c->call_pending.load(std::memory_order_acquire)) return false;
  WorkerState& ws = *c->owner;
  WrkCall* call;
  {
    std::lock_guard guard(ws.call_lock);
    if (!c->call_pending) return false;
    call = c->call_next;
    WrkCall* r = call->next;
    while (r && !targets(r, c)) r = r->next;
    c->call_next = r;
    c->call_pending = r != nullptr;
  }
  call->routine(c, call->arg);
  {
    std::lock_guard guard(ws.call_lock);
    if (--call->count == 0) ws.call_done.notify_all();
  }
  return true;
}

void process(proc_ctx* c, pkt_desc* d) {
  c->processed.fetch_add(1, std::memory_order_relaxed);
  wrk_adopt_port(c, d);
  if (PktProcess p = c->owner->process)
    p(c, d);
  else
    pkt_release(d);
  // Whatever became of the packet, it takes no more numbers in its turn.
  c->turn.ticket.store(kNoTicket, std::memory_order_release);
}

// The calling worker's packet has its place in an SA's work queue.
void turn_passes_here() {
  if (proc_ctx* c = t_self) c->turn.ticket.store(kNoTicket, std::memory_order_release);
}

// A worker whose ticket is older than `mine`, from `from` on; the context count when there is none.
uint32_t older_ticket(const WorkerState& ws, uint64_t mine, uint32_t from) {
  for (uint32_t i = from; i < ws.count; ++i)
    if (ws.ctx[i].turn.ticket.load(std::memory_order_acquire) < mine) return i;
  return ws.count;
}

void wake_next(proc_ctx* c) {
  proc_ctx* n = c->next.load(std::memory_order_acquire);
  if (!n || n == c) return;
  // Both sequentially consistent: the sleeper stores `sleeping` and then reads `wake_request`, the other way round.
  n->wake_request.store(1);
  if (n->sleeping.load()) signal(n);
}

bool has_work(proc_ctx* c) {
  return c->wake_request.load() || c->call_pending.load() ||
         (c->takes_packets.load() && ring_not_empty_unlocked(&c->owner->ring));
}

void worker_main(proc_ctx* c) {
  t_self = c;
  // Named so that a look at the process's threads tells the packet workers apart.
  char name[16];
  std::snprintf(name, sizeof(name), "pkt-worker-%u", c->index);
  pthread_setname_np(pthread_self(), name);
  pkt_ring* const ring = &c->owner->ring;
  // What this worker releases waits in the port while more packets wait in the ring: they leave together.
  PortState* holding = nullptr;
  auto end_hold = [&holding] {
    if (holding) pkt_port_hold(holding, false);
    holding = nullptr;
  };
  while (!c->stop.load()) {
    bool took_packets = false;
    for (;;) {
      bool any = run_one_call(c);
      if (c->takes_packets.load(std::memory_order_acquire)) {
        uint32_t remaining = 0;
        bool crowded = false;
        if (pkt_desc* d = ring_pop(ring, &remaining, &c->turn.ticket, &crowded)) {
          any = true;
          took_packets = true;
          // Another worker only when more waits than this one should take on alone.
          if (crowded) wake_next(c);
          PortState* port = c->port.load(std::memory_order_acquire);
          if (holding != port) end_hold();
          if (remaining && port && !holding) {
            pkt_port_hold(port, true);
            holding = port;
          }
          process(c, d);
          if (remaining == 0) {
            end_hold();
            std::this_thread::yield();
          }
        }
      }
      if (!any) break;
    }
    end_hold();
    if (c->wake_request.exchange(0)) continue;
    bool resume = false;
    if (took_packets && c->takes_packets.load()) {
      // A short spin without system calls: a burst usually goes on, and a sleeping worker costs a wake-up.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinUs);
      for (int k = 0; !c->stop.load(); ++k) {
        if (has_work(c)) {
          resume = true;
          break;
        }
        kapi::cpu_relax();
        if ((k & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
      }
    }
    c->sleeping.store(1);
    if (!resume) {
      std::unique_lock lock(c->lock);
      c->event.wait(lock, [c] { return c->signaled || c->stop.load() || has_work(c); });
      c->signaled = false;
      c->wake_request.store(0);
    }
    c->sleeping.store(0);
  }
  // Nothing is left behind: the ring and the calls queued for this worker.
  while (pkt_desc* d = ring_pop(ring, nullptr, &c->turn.ticket)) process(c, d);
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
  const WorkerState& ws = *c->owner;
  proc_ctx* next = nullptr;
  if (bit(c->index)) {
    for (uint32_t k = 1; k <= ws.count && !next; ++k) {
      const uint32_t i = (c->index + k) % ws.count;
      if (bit(i)) next = &ws.ctx[i];
    }
  } else {
    for (uint32_t i = 0; i < ws.count && !next; ++i)
      if (bit(i)) next = &ws.ctx[i];
  }
  c->next.store(next, std::memory_order_release);
}

}  // namespace

bool pcap_wrap_init_(WorkerState& ws, uint32_t processors, uint32_t queue_len) {
  if (processors == 0 || ws.ring_made) return false;
  if (!ring_init(&ws.ring, queue_len)) return false;
  ws.count = processors > kMaxContexts ? kMaxContexts : processors;
  ws.ctx.reset(new (std::nothrow) proc_ctx[ws.count]);
  if (!ws.ctx) {
    ring_fini(&ws.ring);
    ws.count = 0;
    return false;
  }
  for (uint32_t i = 0; i < ws.count; ++i) {
    ws.ctx[i].index = i;
    ws.ctx[i].owner = &ws;
    ws.ctx[i].takes_packets.store(1);
    ws.ctx[i].next.store(&ws.ctx[(i + 1) % ws.count]);
  }
  ws.ring.first_proc = 0;
  ws.ring_made = true;
  return true;
}

bool pcap_wrap_threads_init(WorkerState& ws, PktProcess process, void* arg) {
  if (!ws.ring_made || ws.threads.load()) return false;
  ws.process = process;
  for (uint32_t i = 0; i < ws.count; ++i) {
    proc_ctx* c = &ws.ctx[i];
    c->process_arg = arg;
    c->stop.store(0);
    try {
      c->thread = std::thread(worker_main, c);
    } catch (...) {
      for (uint32_t k = 0; k < i; ++k) stop_thread(&ws.ctx[k]);
      return false;
    }
  }
  ws.threads.store(true);
  return true;
}

void pcap_wrap_threads_stop(WorkerState& ws) {
  if (!ws.threads.exchange(false)) return;
  for (uint32_t i = 0; i < ws.count; ++i) stop_thread(&ws.ctx[i]);
}

void pcap_wrap_fini(WorkerState& ws) {
  pcap_wrap_threads_stop(ws);
  if (!ws.ring_made) return;
  while (pkt_desc* d = ring_pop(&ws.ring, nullptr)) pkt_release(d);
  ring_fini(&ws.ring);
  ws.ctx.reset();
  ws.count = 0;
  ws.process = nullptr;
  ws.ring_made = false;
}

uint32_t wrk_context_count(const WorkerState& ws) { return ws.count; }
proc_ctx* wrk_context(WorkerState& ws, uint32_t index) { return index < ws.count ? &ws.ctx[index] : nullptr; }
pkt_ring* wrk_ring(WorkerState& ws) { return &ws.ring; }
proc_ctx* wrk_current() { return t_self; }

void wrk_seq_turn(proc_ctx* ctx) {
  if (!ctx || ctx != t_self) return;
  const uint64_t mine = ctx->turn.ticket.load(std::memory_order_relaxed);
  if (mine == kNoTicket) return;
  WorkerState& ws = *ctx->owner;
  // Tickets only grow, so a worker seen past `mine` once is done with every older one: each wait goes on from the
  // worker that still held one.
  uint32_t at = older_ticket(ws, mine, 0);
  if (at == ws.count) return;
  // The packets before are usually a microsecond or two from their numbers: a short spin, then the processor goes
  // to others (perhaps the worker waited for, which a loaded machine took off its processor) until the limit.
  for (int k = 0; k < 32; ++k) {
    kapi::cpu_relax();
    if ((at = older_ticket(ws, mine, at)) == ws.count) return;
  }
  const auto limit = std::chrono::microseconds(ws.seq_wait_us.load(std::memory_order_relaxed));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::this_thread::yield();
    if ((at = older_ticket(ws, mine, at)) == ws.count) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // The packets still before this one lose their place, so that the ones after need not wait for them too.
  for (uint32_t i = at; i < ws.count; ++i) {
    uint64_t t = ws.ctx[i].turn.ticket.load(std::memory_order_acquire);
    if (t < mine) ws.ctx[i].turn.ticket.compare_exchange_strong(t, kNoTicket, std::memory_order_acq_rel);
  }
  ws.seq_late.fetch_add(1, std::memory_order_relaxed);
}

void wrk_seq_done(proc_ctx* ctx) {
  if (ctx && ctx == t_self) ctx->turn.ticket.store(kNoTicket, std::memory_order_release);
}

namespace {

// A packet the full ring could not take: counted by direction and released.
void drop_unqueued(WorkerState& ws, pkt_desc* desc) {
  uint64_t packets = 0;
  for (const pkt_seg* s = desc->first; s; s = s->next) ++packets;
  disp_stat_add(ws, (desc->flags & kPktReceived) ? DISP_IN_STAT_DROP_QUEUE : DISP_OUT_STAT_DROP_QUEUE,
                packets ? packets : 1);
  pkt_release(desc);
}

void wake_first(WorkerState& ws, uint32_t first) {
  if (first >= ws.count) return;
  proc_ctx* c = &ws.ctx[first];
  c->wake_request.store(1);
  signal(c);
}

}  // namespace

bool pkt_queue_work(WorkerState& ws, pkt_desc* desc) {
  uint32_t first = kNoProcessor;
  const uint32_t n = ws.ring_made ? ring_push(&ws.ring, desc, &first) : 0;
  if (n == 0) {
    drop_unqueued(ws, desc);
    return false;
  }
  if (n == 1) wake_first(ws, first);
  return true;
}

void pkt_queue_work_many(WorkerState& ws, pkt_desc* const* descs, uint32_t count) {
  if (count == 0) return;
  uint32_t first = kNoProcessor;
  bool was_empty = false;
  const uint32_t taken = ws.ring_made ? ring_push_many(&ws.ring, descs, count, &first, &was_empty) : 0;
  for (uint32_t i = taken; i < count; ++i) drop_unqueued(ws, descs[i]);
  if (taken && was_empty) wake_first(ws, first);
}

void wrk_wake_all(WorkerState& ws) {
  for (uint32_t i = 0; i < ws.count; ++i) {
    ws.ctx[i].wake_request.store(1);
    signal(&ws.ctx[i]);
  }
}

void wrk_call_all_from(WorkerState& ws, proc_ctx* self, WrkRoutine routine, void* arg, bool only_first) {
  if (ws.count == 0) return;
  if (!ws.threads.load()) {
    // No workers running: nothing reads the per-worker state but the callers, one at a time.
    std::lock_guard guard(ws.inline_calls);
    for (uint32_t i = 0; i < (only_first ? 1 : ws.count); ++i) routine(&ws.ctx[i], arg);
    return;
  }
  WrkCall call;
  call.routine = routine;
  call.arg = arg;
  call.only_first = only_first;
  {
    std::lock_guard guard(ws.call_lock);
    call.count = only_first ? 1 : ws.count;
    call.prev = ws.calls_tail;
    if (ws.calls_tail)
      ws.calls_tail->next = &call;
    else
      ws.calls_head = &call;
    ws.calls_tail = &call;
    ++ws.open_calls;
    for (uint32_t i = 0; i < ws.count; ++i) {
      proc_ctx* c = &ws.ctx[i];
      if (!targets(&call, c)) continue;
      if (!c->call_pending) {
        c->call_next = &call;
        c->call_pending.store(true, std::memory_order_release);
      }
    }
  }
  wrk_wake_all(ws);
  for (;;) {
    if (self && run_one_call(self)) continue;
    std::unique_lock lock(ws.call_lock);
    if (call.count == 0) break;
    if (self)
      ws.call_done.wait_for(lock, std::chrono::microseconds(100));
    else
      ws.call_done.wait(lock, [&] { return call.count == 0; });
  }
  std::lock_guard guard(ws.call_lock);
  if (call.prev)
    call.prev->next = call.next;
  else
    ws.calls_head = call.next;
  if (call.next)
    call.next->prev = call.prev;
  else
    ws.calls_tail = call.prev;
  --ws.open_calls;
}

void wrk_call_all(WorkerState& ws, WrkRoutine routine, void* arg) {
  wrk_call_all_from(ws, own_worker(ws), routine, arg, false);
}
void wrk_call_first(WorkerState& ws, WrkRoutine routine, void* arg) {
  wrk_call_all_from(ws, own_worker(ws), routine, arg, true);
}

void wrk_apply_mask(WorkerState& ws, const Mask256& requested) {
  Mask256 m = requested;
  if (m[0] == 0 && m[1] == 0 && m[2] == 0 && m[3] == 0) m = {~0ull, ~0ull, ~0ull, ~0ull};
  for (uint32_t i = ws.count; i < 256; ++i) m[i / 64] &= ~(1ull << (i % 64));
  uint32_t first = kNoProcessor;
  for (uint32_t i = 0; i < 256 && first == kNoProcessor; ++i)
    if ((m[i / 64] >> (i % 64)) & 1) first = i;
  {
    std::lock_guard guard(ws.ring.lock);
    ws.ring.first_proc = first;
  }
  wrk_call_all(ws, apply_mask_routine, &m);
  // Packets that waited for a worker of the new mask.
  if (first < ws.count && ring_not_empty(&ws.ring)) {
    ws.ctx[first].wake_request.store(1);
    signal(&ws.ctx[first]);
  }
}

SaQueueResult sa_queue_run(WorkerState& ws, SaWorkQueue* q, pkt_desc* desc, uint32_t limit, const SaWorkOps& ops) {
  if (q->pending.fetch_add(1) + 1 > limit) {
    q->pending.fetch_sub(1);
    turn_passes_here();
    disp_stat_add(ws, (desc->flags & kPktReceived) ? DISP_IN_STAT_DROP_SA_QUEUE : DISP_OUT_STAT_DROP_SA_QUEUE, 1);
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
      turn_passes_here();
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
  turn_passes_here();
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
  {
    std::lock_guard guard(q->mu);
    if (q->busy || q->head || q->pending.load() + 1 > limit) return false;
    q->pending.fetch_add(1);
    q->busy = true;
  }
  turn_passes_here();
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
uint64_t disp_stat_get(const WorkerState& ws, uint32_t index) {
  return index < kDispTotals ? ws.disp_totals[index].load() : 0;
}

void disp_stat_reset(WorkerState& ws) {
  for (auto& c : ws.disp_totals) c = 0;
}

}  // namespace sievedrv_mod
