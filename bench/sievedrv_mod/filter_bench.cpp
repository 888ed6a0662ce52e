// The filter database: lookups on a cache hit and by the list walk beside a plain linear scan of the same ranges;
// push and activation of a whole staged policy; one wheel tick that expires a million dynamic filters.
#include <benchmark/benchmark.h>
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <wire/bytes.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "filter/fcache.h"
#include "filter/filt_db.h"
#include "core/selector.h"
#include "filter/timer_wheel.h"
#include "pcap/params.h"
#include "start/interfaces.h"
#include "pcap/workers.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;

namespace {

constexpr uint32_t kUdp = 17u << 24;

// A pass filter for UDP towards remote port `port`.
std::vector<uint8_t> record(uint8_t list, uint64_t ref, uint32_t port) {
  std::vector<uint8_t> b;
  b.push_back(list);
  wire::Writer(b).u32le(uint32_t(ref));
  wire::Writer(b).u32le(uint32_t(ref >> 32));
  wire::Writer(b).u32le(0);
  b.push_back(sm::kFiltPass);
  b.push_back(0);
  wire::Writer(b).u32le(2);
  wire::Writer(b).u32le(1);
  for (uint32_t w : {0u, kUdp, 0xFFFFFFFFu, kUdp | 0xFFFFFF, 0u, kUdp | port, 0xFFFFFFFFu, kUdp | port})
    wire::Writer(b).u32le(w);
  wire::Writer(b).u32le(1);
  b.push_back('f');
  b.push_back(0);
  return b;
}

// The driver's tables with one worker context whose cache the benchmark thread uses itself (no worker threads).
struct Driver {
  explicit Driver(uint32_t filters) {
    kapi::dbg_set_file("/dev/null");
    sm::pcap_wrap_init_(sm::test::engine().workers, 1, 512);
    sm::vpn_timers_table_init(sm::test::engine().filter.timers);
    sm::filt_db_init(sm::test::engine().filter);
    sm::pcap_params_reset(sm::test::engine().params);
    std::vector<uint8_t> p(64, 0);
    kdev::put_u32(p.data() + 32, 512);
    kdev::put_u32(p.data() + 40, 8192);
    kdev::put_u32(p.data() + 44, 8);
    std::vector<uint8_t> buf(12 + 64);
    kdev::put_u32(buf.data() + 4, 64);
    std::memcpy(buf.data() + 12, p.data(), 64);
    sm::pcap_zoziduv_set_wrapper(&sm::test::engine().filter, nullptr, buf.data(), 0, buf.size());
    for (uint32_t i = 0; i < filters; ++i) {
      const auto r = record(0, 1 + i, i);
      sm::filt_push_static(sm::test::engine().filter, r.data(), uint32_t(r.size()));
    }
  }
  ~Driver() {
    sm::filt_full_flush(sm::test::engine().filter);
    sm::vpn_timers_table_fini(sm::test::engine().filter.timers);
    sm::fcache_fini(sm::test::engine().filter.fcache);  // the caches live on the workers
    sm::pcap_wrap_fini(sm::test::engine().workers);
  }
};

// The first filter pushed is searched last: every walk goes through the whole list.
sm::pkt_selector worst(uint32_t) { return {0x0A000001, kUdp | 1000, 0x0A000002, kUdp | 0}; }

void BM_LookupCacheHit(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  Driver d(n);
  sm::proc_ctx* ctx = sm::wrk_context(sm::test::engine().workers, 0);
  const sm::pkt_selector s = worst(n);
  for (auto _ : state) {
    uint32_t mode = 1;
    int result = 0;
    bool quoted = false;
    sm::filt_obj* f = sm::filt_lookup(sm::test::engine().filter, ctx, nullptr, &s, &mode, &result, &quoted);
    benchmark::DoNotOptimize(f);
    sm::filt_release(f);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_LookupCacheHit)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_LookupListWalk(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  Driver d(n);
  const sm::pkt_selector s = worst(n);
  for (auto _ : state) {
    uint32_t mode = 1;
    int result = 0;
    bool quoted = false;
    sm::filt_obj* f = sm::filt_lookup(sm::test::engine().filter, nullptr, nullptr, &s, &mode, &result, &quoted);
    benchmark::DoNotOptimize(f);
    sm::filt_release(f);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_LookupListWalk)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);

// The reference: the same ranges in one array, scanned newest first.
void BM_LinearScan(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  std::vector<sm::RangeSelector> sels(n);
  for (uint32_t i = 0; i < n; ++i) {
    sels[n - 1 - i].local_count = 1;
    sels[n - 1 - i].ranges = {{0, kUdp, 0xFFFFFFFF, kUdp | 0xFFFFFF}, {0, kUdp | i, 0xFFFFFFFF, kUdp | i}};
  }
  const sm::pkt_selector s = worst(n);
  for (auto _ : state) {
    const sm::RangeSelector* found = nullptr;
    for (const auto& r : sels) {
      if (sm::selector_in(r, &s)) {
        found = &r;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_LinearScan)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);

// A staged policy of n filters pushed and activated over the previous one.
void BM_PushAndActivate(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  Driver d(0);
  std::vector<std::vector<uint8_t>> records;
  for (uint32_t i = 0; i < n; ++i) records.push_back(record(1, 1 + i, i));
  // One policy in place first: the loop measures a reload, not the heap's first growth.
  for (const auto& r : records) sm::filt_push_static(sm::test::engine().filter, r.data(), uint32_t(r.size()));
  sm::filt_activate_tmp_filters(sm::test::engine().filter);
  for (auto _ : state) {
    for (const auto& r : records) sm::filt_push_static(sm::test::engine().filter, r.data(), uint32_t(r.size()));
    sm::filt_activate_tmp_filters(sm::test::engine().filter);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_PushAndActivate)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Dynamic filters of one second under one parent, all expired by a single tick.
void BM_WheelTickExpiry(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  Driver d(1);
  const sm::pkt_selector s = worst(1);
  for (auto _ : state) {
    state.PauseTiming();
    uint32_t mode = 1;
    int result = 0;
    bool quoted = false;
    sm::filt_obj* parent = sm::filt_lookup(sm::test::engine().filter, nullptr, nullptr, &s, &mode, &result, &quoted);
    for (uint32_t i = 0; i < n; ++i) {
      sm::filt_obj* f = sm::dfilt_alloc(sm::test::engine().filter, sm::kFiltPass, 0, nullptr);
      sm::filt_ref(parent);
      f->parent = parent;
      f->exact[0] = {i, kUdp | 1, ~i, kUdp | 2};
      sm::dfilt_insert(nullptr, f, nullptr, 1, false, 0);
    }
    sm::filt_release(parent);
    kapi::tick_advance(2ull * 10000000ull);
    state.ResumeTiming();
    sm::vpn_timers_tick_now(sm::test::engine().filter.timers);
    state.PauseTiming();
    sm::filt_full_flush(sm::test::engine().filter);
    for (uint32_t i = 0; i < 1; ++i) {
      const auto r = record(0, 1, 0);
      sm::filt_push_static(sm::test::engine().filter, r.data(), uint32_t(r.size()));
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_WheelTickExpiry)->Arg(100000)->Arg(999744)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
