// Policy texts of 1,000 to 10,000 sections referenced from the header: read, index and parse (lpcfg_load_lsp)
// against a plain byte scan of the same text, with the peak of heap bytes the parse holds; and policies of filters
// with their own IPsec rule, IKE rule and peer, expansion off and on. Time per section
// should stay flat from 1,000 to 10,000 sections.
#include "heap_accounting.h"
#include "policy_gen.h"

#include <lp_cfg/filter.h>
#include <lp_cfg/lp_cfg.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

void BM_LoadPolicy(benchmark::State& state) {
  const std::string text = lpcfg_bench::generate_policy({static_cast<uint32_t>(state.range(0)), 0});
  int64_t peak = 0;
  for (auto _ : state) {
    g_current = 0;
    g_peak = 0;
    g_counting = true;
    std::string collector;
    LPCFG::lsp_t* m = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
    g_counting = false;
    if (!m || m->header().snmp_remote.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError(collector.c_str());
      break;
    }
    m->release();
    peak = g_peak;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["sections"] = static_cast<double>(state.range(0));
  state.counters["ns_per_section"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

// Filters with their IPsec and IKE rules and peers, expansion off (0) and on (1): each filter becomes two.
void BM_LoadFilters(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  const bool expand = state.range(1) != 0;
  const std::string text = lpcfg_bench::generate_policy({0, 0, n});
  bool (*saved)() = lpcfg_expand_filters_enabled;
  lpcfg_expand_filters_enabled = expand ? +[] { return true; } : +[] { return false; };
  int64_t peak = 0;
  for (auto _ : state) {
    g_current = 0;
    g_peak = 0;
    g_counting = true;
    std::string collector;
    LPCFG::lsp_t* m = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
    g_counting = false;
    if (!m || m->filters().size() != (expand ? 2u : 1u) * n || m->ipsecRules().size() != n) {
      state.SkipWithError(m ? "unexpected filter count" : collector.c_str());
      if (m) m->release();
      break;
    }
    m->release();
    peak = g_peak;
  }
  lpcfg_expand_filters_enabled = saved;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["filters"] = static_cast<double>(n);
  state.counters["ns_per_filter"] = benchmark::Counter(
      static_cast<double>(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["heap_bytes_per_filter"] = static_cast<double>(peak) / n;
}

// The floor: one pass over the same bytes looking at each of them.
void BM_ByteScan(benchmark::State& state) {
  const std::string text = lpcfg_bench::generate_policy({static_cast<uint32_t>(state.range(0)), 0});
  for (auto _ : state) {
    size_t parens = 0;
    for (const char* p = text.data();
         (p = static_cast<const char*>(std::memchr(p, '(', text.data() + text.size() - p))); ++p)
      ++parens;
    benchmark::DoNotOptimize(parens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["ns_per_section"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_LoadPolicy)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFilters)
    ->Args({1000, 0})
    ->Args({3000, 0})
    ->Args({10000, 0})
    ->Args({1000, 1})
    ->Args({3000, 1})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByteScan)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMicrosecond);
