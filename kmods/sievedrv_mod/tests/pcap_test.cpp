// The packet ring, the workers and the per-SA work queues through the in-memory port: packets made in the test
// are put on the ring as the port would, and the workers hand them to a routine of the test.
#include <kernel/kapi.h>
#include <vt_test/depth.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/drv.h"
#include "core/pkt.h"
#include "core/pkt_life.h"
#include "pcap/ring.h"
#include "pcap/workers.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;
using namespace std::chrono_literals;

namespace {

int64_t desc_blocks() { return kapi::pool_tag_blocks(sm::drv_site_tag(sm::kPktAllocSite)); }

// A 20-byte IPv4 packet whose identification field carries `id`.
sm::pkt_desc* make_packet(uint32_t id, bool received) {
  sm::pkt_seg* seg = nullptr;
  uint8_t* ip = sm::pkt_alloc(&seg, 0, 0, 20, 0);
  if (!ip) return nullptr;
  std::memset(ip, 0, 20);
  ip[0] = 0x45;
  ip[3] = 20;
  ip[4] = uint8_t(id >> 8);
  ip[5] = uint8_t(id);
  return sm::pkt_desc_alloc(seg, received ? sm::kPktReceived : 0);
}
uint32_t packet_id(const sm::pkt_desc* d) { return uint32_t(d->first->ip()[4]) << 8 | d->first->ip()[5]; }

// Distinct pointer values for the ring's own tests; the ring never looks behind them.
sm::pkt_desc* token(uintptr_t i) { return reinterpret_cast<sm::pkt_desc*>((i + 1) * 16); }
uintptr_t token_id(sm::pkt_desc* d) { return reinterpret_cast<uintptr_t>(d) / 16 - 1; }

TEST(PacketRing, ShrinkAndGrowKeepEveryEntryInOrder) {
  struct Case {
    const char* what;
    uint32_t capacity;
    uint32_t shift;  // pushes and pops first, so the held entries wrap
    uint32_t held;
    uint32_t resized;
    uint32_t pops_before_push;  // pops until a push succeeds
  };
  const Case cases[] = {
      {"600 held shrunk to 512", 600, 0, 600, 512, 89},
      {"600 held, wrapped, shrunk to 512", 600, 450, 600, 512, 89},
      {"100 held shrunk from 512 to 64", 512, 500, 100, 64, 37},
      {"grown with wrapped entries", 128, 100, 100, 256, 0},
      {"full ring grown", 64, 10, 64, 65, 0},
      {"same size", 32, 7, 20, 32, 0},
      {"shrunk to exactly the count", 32, 30, 20, 20, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sm::pkt_ring ring;
    ASSERT_TRUE(sm::ring_init(&ring, c.capacity));
    uintptr_t next_in = 0, next_out = 0;
    for (uint32_t k = 0; k < c.shift; ++k) {
      ASSERT_NE(sm::ring_push(&ring, token(next_in++), nullptr), 0u);
      ASSERT_EQ(token_id(sm::ring_pop(&ring, nullptr)), next_out++);
    }
    for (uint32_t k = 0; k < c.held; ++k) ASSERT_EQ(sm::ring_push(&ring, token(next_in++), nullptr), k + 1);
    ASSERT_TRUE(sm::ring_resize(&ring, c.resized));
    EXPECT_EQ(ring.count, c.held);
    EXPECT_EQ(ring.capacity, c.resized);
    for (uint32_t k = 0; k < c.pops_before_push; ++k) {
      EXPECT_EQ(sm::ring_push(&ring, token(9999), nullptr), 0u) << "pop " << k;
      ASSERT_EQ(token_id(sm::ring_pop(&ring, nullptr)), next_out++);
    }
    EXPECT_NE(sm::ring_push(&ring, token(next_in++), nullptr), 0u);
    // Fill to the new capacity and drain: everything comes out once, in order.
    while (sm::ring_push(&ring, token(next_in), nullptr) != 0) ++next_in;
    EXPECT_EQ(ring.count, c.resized);
    while (sm::pkt_desc* d = sm::ring_pop(&ring, nullptr)) ASSERT_EQ(token_id(d), next_out++);
    EXPECT_EQ(next_out, next_in);
    sm::ring_fini(&ring);
  }
}

TEST(PacketRing, RefusesWhatItCannotDo) {
  sm::pkt_ring ring;
  EXPECT_FALSE(sm::ring_init(&ring, 0));
  ASSERT_TRUE(sm::ring_init(&ring, 8));
  EXPECT_FALSE(sm::ring_resize(&ring, 0));
  for (uintptr_t i = 0; i < 8; ++i) sm::ring_push(&ring, token(i), nullptr);
  // No memory: nothing changes.
  kapi::pool_fail_after(0, 1);
  EXPECT_FALSE(sm::ring_resize(&ring, 4));
  kapi::pool_fail_after(0, 0);
  EXPECT_EQ(ring.capacity, 8u);
  EXPECT_EQ(ring.count, 8u);
  EXPECT_EQ(sm::ring_pop(&ring, nullptr), token(0));
  sm::ring_fini(&ring);
}

// Tickets for the sequence-number turn follow the ring's order: every sent packet and every received one a gateway
// may protect take one; received IPsec (AH, ESP, NAT traversal UDP), which is only taken apart, takes none.
TEST(PacketRing, TicketsGoToWhatMayTakeSequenceNumbers) {
  struct Case {
    const char* name;
    bool received;
    uint8_t protocol;
    uint16_t port;
    bool ticket;
  };
  const Case cases[] = {
      {"sent TCP", false, 6, 0, true},           {"sent ESP", false, 50, 0, true},
      {"received TCP", true, 6, 0, true},        {"received UDP", true, 17, 53, true},
      {"received ESP", true, 50, 0, false},      {"received AH", true, 51, 0, false},
      {"received NAT-T", true, 17, 4500, false},
  };
  sm::pkt_ring ring;
  ASSERT_TRUE(sm::ring_init(&ring, 16));
  uint64_t last = 0;
  for (const auto& c : cases) {
    sm::pkt_seg* seg = nullptr;
    uint8_t* ip = sm::pkt_alloc(&seg, 0, 0, 28, 0);
    ASSERT_TRUE(ip);
    std::memset(ip, 0, 28);
    ip[0] = 0x45;
    ip[3] = 28;
    ip[9] = c.protocol;
    ip[22] = uint8_t(c.port >> 8);
    ip[23] = uint8_t(c.port);
    sm::pkt_desc* d = sm::pkt_desc_alloc(seg, c.received ? sm::kPktReceived : 0);
    ASSERT_TRUE(d);
    sm::ring_push(&ring, d, nullptr);
    std::atomic<uint64_t> ticket{0};
    ASSERT_EQ(sm::ring_pop(&ring, nullptr, &ticket), d);
    if (c.ticket) {
      EXPECT_EQ(ticket.load(), last + 1) << c.name;
      last = ticket.load();
    } else {
      EXPECT_EQ(ticket.load(), sm::kNoTicket) << c.name;
    }
    sm::pkt_release(d);
  }
  sm::ring_fini(&ring);
}

// Random pushes, pops and resizes against a plain FIFO with the same rules.
TEST(PacketRing, MatchesAModelUnderRandomOperations) {
  std::mt19937 rng(51);
  const size_t runs = vt_test::cases(400, 20);
  for (size_t run = 0; run < runs; ++run) {
    sm::pkt_ring ring;
    uint32_t cap = 1 + rng() % 64;
    ASSERT_TRUE(sm::ring_init(&ring, cap));
    std::deque<uintptr_t> model;
    uintptr_t next = 0;
    for (int op = 0; op < 400; ++op) {
      const uint32_t r = rng() % 100;
      if (r < 50) {
        const uint32_t n = sm::ring_push(&ring, token(next), nullptr);
        if (model.size() < cap) {
          ASSERT_EQ(n, model.size() + 1);
          model.push_back(next);
        } else {
          ASSERT_EQ(n, 0u);
        }
        ++next;
      } else if (r < 92) {
        sm::pkt_desc* d = sm::ring_pop(&ring, nullptr);
        if (model.empty()) {
          ASSERT_EQ(d, nullptr);
        } else {
          ASSERT_EQ(token_id(d), model.front());
          model.pop_front();
        }
      } else {
        cap = 1 + rng() % 64;
        ASSERT_TRUE(sm::ring_resize(&ring, cap)) << "run " << run << " op " << op;
      }
      ASSERT_EQ(ring.count, model.size());
    }
    sm::ring_fini(&ring);
  }
}

// The workers of one test: started on construction, stopped and freed at the end.
class Workers {
public:
  Workers(uint32_t contexts, uint32_t queue_len, sm::PktProcess process) {
    ok_ = sm::pcap_wrap_init_(sm::test::engine().workers, contexts, queue_len) &&
          sm::pcap_wrap_threads_init(sm::test::engine().workers, process, nullptr);
  }
  ~Workers() { sm::pcap_wrap_fini(sm::test::engine().workers); }
  bool ok() const { return ok_; }

private:
  bool ok_ = false;
};

std::mutex g_seen_mu;
std::vector<uint32_t> g_seen;
void record_and_release(sm::proc_ctx*, sm::pkt_desc* d) {
  {
    std::lock_guard guard(g_seen_mu);
    g_seen.push_back(packet_id(d));
  }
  sm::pkt_release(d);
}
size_t seen_count() {
  std::lock_guard guard(g_seen_mu);
  return g_seen.size();
}

sm::Mask256 mask_of(std::initializer_list<uint32_t> bits) {
  sm::Mask256 m{};
  for (uint32_t b : bits) m[b / 64] |= 1ull << (b % 64);
  return m;
}

TEST(PacketWorkers, MaskChoosesWorkersAndTheirChain) {
  Workers w(4, 512, record_and_release);
  ASSERT_TRUE(w.ok());
  struct Case {
    const char* what;
    sm::Mask256 mask;
    std::vector<uint32_t> takes;
    std::vector<int> next;  // -1: none
    uint32_t first;
  };
  const Case cases[] = {
      {"0x5", mask_of({0, 2}), {1, 0, 1, 0}, {2, 0, 0, 0}, 0},
      {"0x6", mask_of({1, 2}), {0, 1, 1, 0}, {1, 2, 1, 1}, 1},
      {"one worker", mask_of({3}), {0, 0, 0, 1}, {3, 3, 3, 3}, 3},
      {"all-zero means all", sm::Mask256{}, {1, 1, 1, 1}, {1, 2, 3, 0}, 0},
      {"bits above the contexts", mask_of({3, 4, 200}), {0, 0, 0, 1}, {3, 3, 3, 3}, 3},
      {"only bits above the contexts", mask_of({4, 255}), {0, 0, 0, 0}, {-1, -1, -1, -1}, sm::kNoProcessor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sm::wrk_apply_mask(sm::test::engine().workers, c.mask);
    EXPECT_EQ(sm::wrk_ring(sm::test::engine().workers)->first_proc, c.first);
    for (uint32_t i = 0; i < 4; ++i) {
      sm::proc_ctx* ctx = sm::wrk_context(sm::test::engine().workers, i);
      EXPECT_EQ(ctx->takes_packets.load(), c.takes[i]) << "context " << i;
      sm::proc_ctx* next = ctx->next.load();
      EXPECT_EQ(next ? int(next->index) : -1, c.next[i]) << "context " << i;
    }
  }
}

TEST(PacketWorkers, EveryPacketIsProcessedOnceByTheMaskWorkers) {
  {
    std::lock_guard guard(g_seen_mu);
    g_seen.clear();
  }
  const int64_t before = desc_blocks();
  {
    Workers w(4, 512, record_and_release);
    ASSERT_TRUE(w.ok());
    sm::wrk_apply_mask(sm::test::engine().workers, mask_of({1, 3}));
    const uint32_t n = uint32_t(vt_test::cases(20000, 2000));
    uint32_t accepted = 0;
    for (uint32_t i = 0; i < n; ++i) {
      sm::pkt_desc* d = make_packet(i & 0xFFFF, i & 1);
      ASSERT_NE(d, nullptr);
      if (sm::pkt_queue_work(sm::test::engine().workers, d))
        ++accepted;
      else
        std::this_thread::yield();
    }
    ASSERT_TRUE(vt_test::waitUntil([&] { return seen_count() == accepted; }));
    EXPECT_EQ(sm::wrk_context(sm::test::engine().workers, 0)->processed.load(), 0u);
    EXPECT_EQ(sm::wrk_context(sm::test::engine().workers, 2)->processed.load(), 0u);
    EXPECT_EQ(sm::wrk_context(sm::test::engine().workers, 1)->processed.load() +
                  sm::wrk_context(sm::test::engine().workers, 3)->processed.load(),
              accepted);
  }
  EXPECT_EQ(desc_blocks(), before);
}

// Each packet keeps its worker a while, so that a burst is still waiting when the next worker could be woken.
void record_slowly(sm::proc_ctx* c, sm::pkt_desc* d) {
  std::this_thread::sleep_for(100us);
  record_and_release(c, d);
}

TEST(PacketWorkers, OnlyACrowdedRingWakesAnotherWorker) {
  {
    std::lock_guard guard(g_seen_mu);
    g_seen.clear();
  }
  Workers w(4, 512, record_slowly);
  ASSERT_TRUE(w.ok());
  auto& ws = sm::test::engine().workers;
  // Each burst meets the workers asleep, as a burst after a pause does; an awake one takes what it finds.
  auto burst = [&](uint32_t from, uint32_t n) {
    ASSERT_TRUE(vt_test::waitUntil([&] {
      for (uint32_t i = 0; i < 4; ++i)
        if (!sm::wrk_context(ws, i)->sleeping.load()) return false;
      return true;
    }));
    std::vector<sm::pkt_desc*> descs;
    for (uint32_t i = 0; i < n; ++i) descs.push_back(make_packet(from + i, false));
    sm::pkt_queue_work_many(ws, descs.data(), n);
  };
  auto busy_workers = [&] {
    uint32_t busy = 0;
    for (uint32_t i = 0; i < 4; ++i) busy += sm::wrk_context(ws, i)->processed.load() != 0;
    return busy;
  };
  // Fewer than a quarter of the ring: the woken worker takes them all alone, in order.
  burst(0, 100);
  ASSERT_TRUE(vt_test::waitUntil([&] { return seen_count() == 100; }));
  EXPECT_EQ(busy_workers(), 1u);
  {
    std::lock_guard guard(g_seen_mu);
    for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(g_seen[i], i);
  }
  // A quarter of the ring and more: others join in.
  burst(100, 400);
  ASSERT_TRUE(vt_test::waitUntil([&] { return seen_count() == 500; }));
  EXPECT_GE(busy_workers(), 2u);
  EXPECT_TRUE(sm::ring_crowded(128, 512));
  EXPECT_FALSE(sm::ring_crowded(127, 512));
  EXPECT_TRUE(sm::ring_crowded(1, 2));
  EXPECT_FALSE(sm::ring_crowded(0, 2));
}

TEST(PacketWorkers, FullRingDropsAndCountsByDirection) {
  {
    std::lock_guard guard(g_seen_mu);
    g_seen.clear();
  }
  const int64_t before = desc_blocks();
  const uint64_t in0 = sm::disp_stat_get(sm::test::engine().workers, sm::DISP_IN_STAT_DROP_QUEUE);
  const uint64_t out0 = sm::disp_stat_get(sm::test::engine().workers, sm::DISP_OUT_STAT_DROP_QUEUE);
  {
    Workers w(4, 512, record_and_release);
    ASSERT_TRUE(w.ok());
    // No worker takes packets: the ring fills.
    sm::wrk_apply_mask(sm::test::engine().workers, mask_of({7}));
    for (uint32_t i = 0; i < 505; ++i)
      ASSERT_TRUE(sm::pkt_queue_work(sm::test::engine().workers, make_packet(i, i & 1)));
    // A burst put on together: what fits, in order; the rest dropped and counted one by one.
    std::vector<sm::pkt_desc*> burst;
    for (uint32_t i = 505; i < 512; ++i) burst.push_back(make_packet(i, i & 1));
    for (uint32_t i = 0; i < 3; ++i) burst.push_back(make_packet(1000 + i, i < 2));
    sm::pkt_queue_work_many(sm::test::engine().workers, burst.data(), uint32_t(burst.size()));
    for (uint32_t i = 3; i < 7; ++i)
      EXPECT_FALSE(sm::pkt_queue_work(sm::test::engine().workers, make_packet(1000 + i, i == 3)));
    EXPECT_EQ(sm::disp_stat_get(sm::test::engine().workers, sm::DISP_IN_STAT_DROP_QUEUE) - in0, 3u);
    EXPECT_EQ(sm::disp_stat_get(sm::test::engine().workers, sm::DISP_OUT_STAT_DROP_QUEUE) - out0, 4u);
    EXPECT_EQ(seen_count(), 0u);
    // A usable mask drains the ring, first in, first out for one worker.
    sm::wrk_apply_mask(sm::test::engine().workers, mask_of({2}));
    ASSERT_TRUE(vt_test::waitUntil([&] { return seen_count() == 512; }));
    std::lock_guard guard(g_seen_mu);
    for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(g_seen[i], i);
  }
  EXPECT_EQ(desc_blocks(), before);
}

TEST(PacketWorkers, StoppingProcessesWhatIsLeft) {
  {
    std::lock_guard guard(g_seen_mu);
    g_seen.clear();
  }
  const int64_t before = desc_blocks();
  {
    Workers w(2, 64, record_and_release);
    ASSERT_TRUE(w.ok());
    sm::wrk_apply_mask(sm::test::engine().workers, mask_of({100}));
    for (uint32_t i = 0; i < 50; ++i)
      ASSERT_TRUE(sm::pkt_queue_work(sm::test::engine().workers, make_packet(i, false)));
    sm::pcap_wrap_threads_stop(sm::test::engine().workers);
    EXPECT_EQ(seen_count(), 50u);
  }
  EXPECT_EQ(desc_blocks(), before);
}

struct CallLog {
  std::mutex mu;
  std::vector<std::pair<uint32_t, char>> runs;  // context, call
  void add(uint32_t ctx, char call) {
    std::lock_guard guard(mu);
    runs.emplace_back(ctx, call);
  }
  std::vector<char> of(uint32_t ctx) {
    std::lock_guard guard(mu);
    std::vector<char> out;
    for (auto& r : runs)
      if (r.first == ctx) out.push_back(r.second);
    return out;
  }
};
CallLog g_calls;
std::thread g_other_caller;

void call_y(sm::proc_ctx* c, void*) {
  EXPECT_EQ(sm::wrk_current(), c);
  g_calls.add(c->index, 'Y');
}
void call_z(sm::proc_ctx* c, void*) { g_calls.add(c->index, 'Z'); }
void call_x(sm::proc_ctx* c, void*) {
  g_calls.add(c->index, 'X');
  if (c->index != 1) return;
  // Another caller's call reaches this worker's queue while it is busy here; then this worker calls every
  // worker itself and must run both while it waits.
  g_other_caller = std::thread([] { sm::wrk_call_all(sm::test::engine().workers, call_z, nullptr); });
  EXPECT_TRUE(vt_test::waitUntil([c] { return c->call_pending.load(); }));
  sm::wrk_call_all(sm::test::engine().workers, call_y, nullptr);
}

TEST(PacketWorkers, CallFromAWorkerWithAnotherCallPendingCompletes) {
  Workers w(4, 64, record_and_release);
  ASSERT_TRUE(w.ok());
  sm::wrk_call_all(sm::test::engine().workers, call_x, nullptr);
  g_other_caller.join();
  for (uint32_t i = 0; i < 4; ++i) {
    const auto runs = g_calls.of(i);
    ASSERT_EQ(runs.size(), 3u) << "context " << i;
    EXPECT_EQ(runs[0], 'X');
    if (i == 1) {
      EXPECT_EQ(runs[1], 'Z');
      EXPECT_EQ(runs[2], 'Y');
    }
  }
  // Only the first worker runs a first-only call.
  std::atomic<int> ran{0};
  sm::wrk_call_first(
      sm::test::engine().workers,
      [](sm::proc_ctx* c, void* arg) {
        EXPECT_EQ(c->index, 0u);
        static_cast<std::atomic<int>*>(arg)->fetch_add(1);
      },
      &ran);
  EXPECT_EQ(ran.load(), 1);
}

// An SA whose transform can be held, recording what it transforms.
struct TestSa {
  std::mutex mu;
  std::vector<uint32_t> transformed;
  std::atomic<int> in_transform{0};
  std::atomic<int> overlap{0};
  std::atomic<bool> hold{false};
  std::atomic<int> refs{0};
};
sm::SaWorkOps ops_for(TestSa* sa) {
  return sm::SaWorkOps{
      sa,
      [](void* s) { static_cast<TestSa*>(s)->refs.fetch_add(1); },
      [](void* s) { static_cast<TestSa*>(s)->refs.fetch_sub(1); },
      [](void* s, sm::pkt_desc* d) {
        auto* test_sa = static_cast<TestSa*>(s);
        if (test_sa->in_transform.fetch_add(1) != 0) test_sa->overlap.fetch_add(1);
        while (test_sa->hold.load()) std::this_thread::sleep_for(100us);
        {
          std::lock_guard guard(test_sa->mu);
          test_sa->transformed.push_back(packet_id(d));
        }
        test_sa->in_transform.fetch_sub(1);
      },
      [](void*, sm::pkt_desc* d) { sm::pkt_release(d); },
  };
}

TEST(SaWorkQueue, PacketsBeyondTheLimitInFlightAreDropped) {
  const int64_t before = desc_blocks();
  const uint64_t drops0 = sm::disp_stat_get(sm::test::engine().workers, sm::DISP_OUT_STAT_DROP_SA_QUEUE);
  TestSa sa;
  sm::SaWorkQueue q;
  sa.hold = true;
  std::thread first([&] {
    EXPECT_EQ(sm::sa_queue_run(sm::test::engine().workers, &q, make_packet(0, false), 512, ops_for(&sa)),
              sm::SaQueueResult::ran);
  });
  ASSERT_TRUE(vt_test::waitUntil([&] { return sa.in_transform.load() == 1; }));
  for (uint32_t i = 1; i < 512; ++i)
    ASSERT_EQ(sm::sa_queue_run(sm::test::engine().workers, &q, make_packet(i, false), 512, ops_for(&sa)),
              sm::SaQueueResult::queued);
  EXPECT_EQ(sm::sa_queue_run(sm::test::engine().workers, &q, make_packet(512, false), 512, ops_for(&sa)),
            sm::SaQueueResult::dropped);
  EXPECT_EQ(sm::disp_stat_get(sm::test::engine().workers, sm::DISP_OUT_STAT_DROP_SA_QUEUE) - drops0, 1u);
  sa.hold = false;
  first.join();
  ASSERT_EQ(sa.transformed.size(), 512u);
  for (uint32_t i = 0; i < 512; ++i) EXPECT_EQ(sa.transformed[i], i);
  EXPECT_EQ(q.pending.load(), 0u);
  EXPECT_EQ(sa.refs.load(), 0);
  EXPECT_EQ(desc_blocks(), before);
}

// The way in without a queued copy: only an idle SA with nothing queued lets the caller transform at once; packets
// that came meanwhile are queued and transformed in order when the caller is done, and a full bound refuses it.
TEST(SaWorkQueue, AnIdleSaIsTakenAtOnceAndItsLaterPacketsFollow) {
  const int64_t before = desc_blocks();
  TestSa sa;
  sm::SaWorkQueue q;
  ASSERT_TRUE(sm::sa_queue_try_run(&q, 512));
  EXPECT_FALSE(sm::sa_queue_try_run(&q, 512));
  EXPECT_EQ(q.pending.load(), 1u);
  for (uint32_t i = 1; i <= 3; ++i)
    ASSERT_EQ(sm::sa_queue_run(sm::test::engine().workers, &q, make_packet(i, false), 512, ops_for(&sa)),
              sm::SaQueueResult::queued);
  EXPECT_TRUE(sa.transformed.empty());
  sm::sa_queue_done(&q, ops_for(&sa));
  EXPECT_EQ(sa.transformed, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(q.pending.load(), 0u);
  EXPECT_FALSE(q.busy);
  EXPECT_EQ(sa.refs.load(), 0);
  // Idle again, but the bound is full.
  q.pending = 512;
  EXPECT_FALSE(sm::sa_queue_try_run(&q, 512));
  q.pending = 0;
  ASSERT_TRUE(sm::sa_queue_try_run(&q, 512));
  sm::sa_queue_done(&q, ops_for(&sa));
  EXPECT_EQ(sa.transformed.size(), 3u);
  EXPECT_EQ(desc_blocks(), before);
}

TEST(SaWorkQueue, TwoWorkersNeverTransformOneSaAtOnce) {
  const int64_t before = desc_blocks();
  TestSa sa;
  sm::SaWorkQueue q;
  const uint32_t per_thread = uint32_t(vt_test::cases(20000, 2000));
  const uint32_t threads = 4;
  std::vector<std::thread> workers;
  std::atomic<uint32_t> dropped{0};
  for (uint32_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (uint32_t i = 0; i < per_thread; ++i) {
        // The thread number in the high bits, a sequence in the low ones.
        // A limit above everything in flight: the producers here never wait for the transform.
        if (sm::sa_queue_run(sm::test::engine().workers, &q, make_packet(t << 14 | (i & 0x3FFF), false), 1u << 30,
                             ops_for(&sa)) == sm::SaQueueResult::dropped)
          dropped.fetch_add(1);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(sa.overlap.load(), 0);
  EXPECT_EQ(dropped.load(), 0u);
  EXPECT_EQ(sa.transformed.size(), size_t(per_thread) * threads);
  // Each thread's packets are transformed in the order it handed them over.
  std::vector<uint32_t> last(threads, 0x3FFF);
  for (uint32_t id : sa.transformed) {
    const uint32_t t = id >> 14, seq = id & 0x3FFF;
    EXPECT_EQ(seq, (last[t] + 1) & 0x3FFF);
    last[t] = seq;
  }
  EXPECT_EQ(q.pending.load(), 0u);
  EXPECT_EQ(desc_blocks(), before);
}

}  // namespace
