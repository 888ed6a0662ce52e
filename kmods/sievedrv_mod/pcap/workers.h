#pragma once
// The packet workers: one thread per processor context (at most 128), fed from the packet ring. A processor
// mask chooses which workers take packets; a worker that takes one while a quarter of the ring or more still
// waits wakes the next of the mask, so a burst too long for one spreads over all of them. The same threads run calls on
// every worker: a routine run once in each worker's own thread while the caller waits, so that per-worker tables change
// without locks on the packet path.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/pkt.h"
#include "core/pkt_life.h"
#include "pcap/ring.h"

namespace sievedrv_mod {

inline constexpr uint32_t kMaxContexts = 128;

struct proc_ctx;
struct WrkCall;

// Other workers read it on every packet that takes sequence numbers: a cache line of its own.
struct alignas(64) TicketSlot {
  std::atomic<uint64_t> ticket{kNoTicket};
};
struct WorkerState;
using WrkRoutine = void (*)(proc_ctx* ctx, void* arg);

struct proc_ctx {
  uint32_t index = 0;
  // The engine's workers this one belongs to.
  WorkerState* owner = nullptr;
  // The worker's thread and its event.
  std::thread thread;
  std::mutex lock;
  std::condition_variable event;
  bool signaled = false;
  std::atomic<uint32_t> stop{0};
  std::atomic<uint32_t> takes_packets{0};
  std::atomic<uint32_t> sleeping{0};
  std::atomic<uint32_t> wake_request{0};
  std::atomic<proc_ctx*> next{nullptr};
  // Call queue, under the engine's call lock.
  std::atomic<bool> call_pending{false};
  WrkCall* call_next = nullptr;
  // Packets processed (tests and statistics).
  std::atomic<uint64_t> processed{0};
  // Per-worker tables of other subsystems.
  void* niid_table = nullptr;
  // The port of the engine the worker belongs to, for the packets the driver made.
  std::atomic<PortState*> port{nullptr};
  // What the packet routine works with (the engine's state of the part that processes packets), set before the
  // threads start.
  void* process_arg = nullptr;
  // The ticket of the sent packet this worker processes, until the packet has taken its outbound sequence numbers
  // or takes none (kNoTicket).
  TicketSlot turn;
};

// A packet that entered without a port (the driver made it) leaves through its worker's.
inline void wrk_adopt_port(proc_ctx* ctx, pkt_desc* d) {
  if (!d->port && ctx) d->port = ctx->port.load(std::memory_order_acquire);
}

using Mask256 = std::array<uint64_t, 4>;

// What a worker does with a packet it took off the ring; it owns the descriptor from then on.
using PktProcess = void (*)(proc_ctx* ctx, pkt_desc* desc);

inline constexpr uint32_t kDispTotals = 24;

// How long a packet about to take sequence numbers waits at most for the packets before it in the ring. A packet
// that is still on its way is usually microseconds from its numbers, but a large send is cut first and a loaded
// machine takes workers off their processors: an earlier packet that loses its place leaves dozens of numbers
// behind the ones after it, past the peer's 64-packet window. Measured through a tunnel on four busy processors:
// 50 us lost 2.5% of the packets so (TCP 1.2 Gbit/s), 1 ms 0.6% (1.6-1.8 Gbit/s); the waiter yields its processor.
inline constexpr uint32_t kSeqWaitUs = 1000;

// An engine's workers: the packet ring, one context and thread per processor, the routine they run packets
// through, the queue of calls on every worker, and the dispatcher totals the packet path adds to.
struct WorkerState {
  WorkerState() = default;
  WorkerState(const WorkerState&) = delete;
  WorkerState& operator=(const WorkerState&) = delete;

  pkt_ring ring;
  bool ring_made = false;
  std::unique_ptr<proc_ctx[]> ctx;
  uint32_t count = 0;
  std::atomic<bool> threads{false};
  PktProcess process = nullptr;

  std::mutex call_lock;
  // With no workers running, calls on every worker run in their callers one at a time, as the workers would run
  // them (a stop's parts beside the timers); a routine may call again.
  std::recursive_mutex inline_calls;
  std::condition_variable call_done;
  WrkCall* calls_head = nullptr;
  WrkCall* calls_tail = nullptr;
  uint32_t open_calls = 0;

  std::atomic<uint64_t> disp_totals[kDispTotals] = {};

  // Waits for the sequence-number turn that ran out (the packets before were let go), and the limit of one wait.
  std::atomic<uint64_t> seq_late{0};
  std::atomic<uint32_t> seq_wait_us{kSeqWaitUs};
};

// Creates the ring with `queue_len` slots and one context per processor (at most 128).
bool pcap_wrap_init_(WorkerState& ws, uint32_t processors, uint32_t queue_len);
// Starts one thread per context, each passing `arg` to the packet routine through its context; on failure every
// started thread is stopped again.
bool pcap_wrap_threads_init(WorkerState& ws, PktProcess process, void* arg);
// Stops every worker: each first processes what is left on the ring and its pending calls.
void pcap_wrap_threads_stop(WorkerState& ws);
void pcap_wrap_fini(WorkerState& ws);

uint32_t wrk_context_count(const WorkerState& ws);
proc_ctx* wrk_context(WorkerState& ws, uint32_t index);
pkt_ring* wrk_ring(WorkerState& ws);

// Puts a packet on the ring; a full ring counts the drop by direction and releases the packet.
// False when dropped.
bool pkt_queue_work(WorkerState& ws, pkt_desc* desc);
// The same for packets that arrived together: one hold of the ring's lock, one wake-up.
void pkt_queue_work_many(WorkerState& ws, pkt_desc* const* descs, uint32_t count);

// All-zero means all processors.
void wrk_apply_mask(WorkerState& ws, const Mask256& mask);
void wrk_call_all(WorkerState& ws, WrkRoutine routine, void* arg);
// `self` is the caller's own context when it is one of these workers (it runs its own pending calls while it
// waits).
void wrk_call_all_from(WorkerState& ws, proc_ctx* self, WrkRoutine routine, void* arg, bool only_first);
void wrk_call_first(WorkerState& ws, WrkRoutine routine, void* arg);
void wrk_wake_all(WorkerState& ws);
// The context of the calling worker thread, or null.
proc_ctx* wrk_current();

// Outbound sequence numbers in the ring's order. Each sent packet a worker takes off the ring gets a ticket; an SA
// that runs on several processors at once hands out its numbers in ticket order: the packet waits here until every
// packet taken before it has taken its numbers or takes none, then takes them and lets its turn go
// (wrk_seq_done), while the transforms run in parallel. A wait that exceeds the engine's limit lets the packets
// before it go (they lose their place) and is counted in seq_late: a stuck packet never stalls the others.
// Both do nothing unless `ctx` is the calling worker's own context and holds a ticket.
void wrk_seq_turn(proc_ctx* ctx);
void wrk_seq_done(proc_ctx* ctx);

// Dispatcher counters the packet path adds to (the 24 totals the daemon reads).
inline constexpr uint32_t DISP_OUT_STAT_DROP_QUEUE = 11;
inline constexpr uint32_t DISP_OUT_STAT_DROP_SA_QUEUE = 12;
inline constexpr uint32_t DISP_IN_STAT_DROP_QUEUE = 13 + 9;
inline constexpr uint32_t DISP_IN_STAT_DROP_SA_QUEUE = 13 + 10;
inline void disp_stat_add(WorkerState& ws, uint32_t index, uint64_t n) {
  if (index < kDispTotals) ws.disp_totals[index].fetch_add(n, std::memory_order_relaxed);
}
uint64_t disp_stat_get(const WorkerState& ws, uint32_t index);
void disp_stat_reset(WorkerState& ws);

// The work queue of an SA that may not run on two processors at once: packets of the SA are transformed one at a
// time, in the order they entered; more than `limit` in flight are dropped. A packet's place is fixed once it
// entered (or was dropped): the calling worker's sequence-number turn goes on then.
struct SaWorkQueue {
  std::mutex mu;
  pkt_desc* head = nullptr;
  pkt_desc* tail = nullptr;
  bool busy = false;
  std::atomic<uint32_t> pending{0};
};
struct SaWorkOps {
  void* sa;
  void (*ref)(void* sa);
  void (*unref)(void* sa);
  // The transform, then the handling of its result; the second may overlap another worker's transform.
  void (*transform)(void* sa, pkt_desc* desc);
  void (*result)(void* sa, pkt_desc* desc);
};
enum class SaQueueResult { dropped, queued, ran };
// A drop is counted in the totals of `ws`.
SaQueueResult sa_queue_run(WorkerState& ws, SaWorkQueue* q, pkt_desc* desc, uint32_t limit, const SaWorkOps& ops);
// Frees every packet still queued (the SA is going).
void sa_queue_flush(SaWorkQueue* q);
// The way in without a queued copy of the packet's state: true when the SA was idle with nothing queued, and the
// caller now transforms for it (busy set, one packet in flight); false when the packet must take sa_queue_run.
bool sa_queue_try_run(SaWorkQueue* q, uint32_t limit);
// After that transform: busy cleared and the packet no longer in flight, then the packets that queued meanwhile
// transformed in order through `ops` unless another worker took over.
void sa_queue_done(SaWorkQueue* q, const SaWorkOps& ops);

}  // namespace sievedrv_mod
