#include <ike/ike_engine.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

class IkeExchange {};

namespace {

constexpr int kSas = 64;
constexpr int kEventsPerIteration = 1000;

// An SA that only runs the bench's events.
class BenchSa final : public IkeSa {
public:
  BenchSa(const IkeSaSetup& setup, IkeEngine* engine) : IkeSa(setup, engine) {}
  void onLifetime(bool) override {}
  void armLifetimeTimer() override {}
  bool canStart(IkeRequest*, bool) override { return true; }
  IkeExchange* createExchange(IkeRequest*, uint32_t) override { return nullptr; }
  uint32_t exchangeCount() override { return 1; }
  bool hasInitiatedExchange() override { return false; }
  void startExchange(IkeExchange*, IkeEvent*) override {}
  bool settleExchange(IkeExchange*) override { return false; }
  bool exchangeReadyToStart(IkeExchange*) override { return false; }
  bool shortenTimeouts(uint32_t) override { return false; }
  void onNoTcpConnection() override {}
  bool ipsecSasExist() override { return false; }
  uint32_t inboundTrafficCheck() override { return 0; }
};

std::atomic<uint64_t> g_ran{0};

class CountEvent final : public IkeEvent {
public:
  IkeEvent* clone() override {
    auto* copy = new CountEvent;
    copy->heap_ = true;
    return copy;
  }
  bool isHeapOwned() const override { return heap_; }
  void execute(IkeSa*) override { g_ran.fetch_add(1, std::memory_order_relaxed); }

private:
  bool heap_ = false;
};

// SPIs without the crypto core: a counter is enough here.
void counting_random(void* out, uint32_t length) {
  static std::atomic<uint64_t> next{1};
  uint64_t value = next.fetch_add(1);
  std::memcpy(out, &value, length < sizeof value ? length : sizeof value);
}

IkeEngine* g_engine = nullptr;
std::vector<uint64_t> g_spis;

void setup_engine() {
  g_engine = new IkeEngine;
  g_engine->state = IKE_ENGINE_ENABLED;
  g_engine->random = counting_random;
  g_spis.clear();
  for (int i = 0; i < kSas; ++i) {
    IkeSaSetup setup;
    setup.peer = IkeEndpoint{0x0A000000u + static_cast<uint32_t>(i), 500, 17};
    IkeSa* sa = ike_engine_add_sa(*g_engine, new BenchSa(setup, g_engine), setup.peer, nullptr);
    sa->setState(0xF7);
    g_spis.push_back(sa->localSpi());
    ike_engine_put_sa(*g_engine, sa);
  }
}

void BM_RunEvents_IkeSa(benchmark::State& state) {
  if (state.thread_index() == 0) setup_engine();
  uint64_t posted = 0;
  size_t next = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    for (int i = 0; i < kEventsPerIteration; ++i) {
      IkeSa* sa = ike_engine_get_sa(*g_engine, g_spis[next++ % g_spis.size()]);
      CountEvent event;
      sa->runEvents(&event, 0);
      ike_engine_put_sa(*g_engine, sa);
    }
    posted += kEventsPerIteration;
  }
  state.SetItemsProcessed(static_cast<int64_t>(posted));
  if (state.thread_index() == 0) {
    delete g_engine;
    g_engine = nullptr;
  }
}
BENCHMARK(BM_RunEvents_IkeSa)->Threads(12)->UseRealTime();

// The baseline: each SA a mutex and a deque; whoever finds it idle drains it.
struct PlainQueue {
  std::mutex lock;
  std::deque<IkeEvent*> queue;
  bool busy = false;
};
PlainQueue* g_plain = nullptr;

void BM_RunEvents_MutexDeque(benchmark::State& state) {
  if (state.thread_index() == 0) g_plain = new PlainQueue[kSas];
  uint64_t posted = 0;
  size_t next = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    for (int i = 0; i < kEventsPerIteration; ++i) {
      PlainQueue& q = g_plain[next++ % kSas];
      CountEvent event;
      std::unique_lock<std::mutex> guard(q.lock);
      if (q.busy) {
        q.queue.push_back(event.clone());
        continue;
      }
      q.busy = true;
      guard.unlock();
      event.execute(nullptr);
      guard.lock();
      while (!q.queue.empty()) {
        IkeEvent* queued = q.queue.front();
        q.queue.pop_front();
        guard.unlock();
        queued->execute(nullptr);
        queued->dispose();
        guard.lock();
      }
      q.busy = false;
    }
    posted += kEventsPerIteration;
  }
  state.SetItemsProcessed(static_cast<int64_t>(posted));
  if (state.thread_index() == 0) {
    delete[] g_plain;
    g_plain = nullptr;
  }
}
BENCHMARK(BM_RunEvents_MutexDeque)->Threads(12)->UseRealTime();

// One run of the timer service while 100,000 timers wait (none due).
void BM_TimerTick_100kPending(benchmark::State& state) {
  IkeEngine engine;
  engine.state = IKE_ENGINE_ENABLED;
  engine.random = counting_random;
  IkeSaSetup setup;
  setup.peer = IkeEndpoint{0x0A000001, 500, 17};
  IkeSa* sa = ike_engine_add_sa(engine, new BenchSa(setup, &engine), setup.peer, nullptr);
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 100000; ++i) ids.push_back(engine.timers.add(1000000 + i, 1, sa));
  for (auto _ : state) engine.timers.runTick();
  for (uint32_t& id : ids) engine.timers.cancel(&id, 1, sa);
  sa->markDying(0);
  ike_engine_put_sa(engine, sa);
}
BENCHMARK(BM_TimerTick_100kPending)->Unit(benchmark::kMicrosecond);

}  // namespace
