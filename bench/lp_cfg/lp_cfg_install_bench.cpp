// Policies of 1,000 to 10,000 rules (each a filter with its own IPsec rule, IKE rule and peer) parsed with the
// consistency pass and installed over the policy in force, parse and installation timed apart, with the peak of
// heap bytes; and the rate of twelve threads' queries of the installed policy while policies are installed beside
// the same queries without installations. Time and memory per rule should stay flat from 1,000 to 10,000 rules.
#include "heap_accounting.h"
#include "policy_gen.h"

#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

LPCFG::lsp_t* parse(const std::string& text) {
  std::string collector;
  return lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
}

double per_rule(clock_type::duration d, size_t iterations, uint32_t rules) {
  return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(iterations) / rules;
}

// Parse (reader, sections, consistency pass) and installation (moving the tables in, resolving the algorithms,
// freeing the policy replaced) of a policy of n rules over one of the same size.
void BM_ParseAndInstall(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  const std::string text = lpcfg_bench::generate_policy({0, 0, n});
  LPCFG::lsp_install(parse(text), nullptr);
  clock_type::duration parsing{}, installing{};
  int64_t peak = 0;
  for (auto _ : state) {
    g_current = 0;
    g_peak = 0;
    g_counting = true;
    const auto t0 = clock_type::now();
    LPCFG::lsp_t* m = parse(text);
    const auto t1 = clock_type::now();
    if (!m) {
      g_counting = false;
      state.SkipWithError("the generated policy does not parse");
      break;
    }
    LPCFG::lsp_install(m, nullptr);
    const auto t2 = clock_type::now();
    g_counting = false;
    parsing += t1 - t0;
    installing += t2 - t1;
    peak = std::max<int64_t>(peak, g_peak);
  }
  LPCFG::lsp_clear();
  const size_t it = state.iterations() ? state.iterations() : 1;
  state.counters["rules"] = n;
  state.counters["parse_ns_per_rule"] = per_rule(parsing, it, n);
  state.counters["install_ns_per_rule"] = per_rule(installing, it, n);
  state.counters["total_ns_per_rule"] = per_rule(parsing + installing, it, n);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["peak_heap_bytes_per_rule"] = static_cast<double>(peak) / n;
}

// Twelve readers, each query a shared-locked lookup of a filter, its IPsec and IKE rules, the peer's rules and an
// identity; with installs (1) the main thread installs two policies of 1,000 rules in turn meanwhile.
void BM_QueriesDuringInstalls(benchmark::State& state) {
  const bool installs = state.range(0) != 0;
  constexpr uint32_t kRules = 1000;
  const std::string texts[2] = {lpcfg_bench::generate_policy({0, 0, kRules}),
                                lpcfg_bench::generate_policy({0, 0, kRules + 1})};
  LPCFG::lsp_install(parse(texts[0]), nullptr);
  uint64_t totalQueries = 0, totalInstalls = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> queries{0}, found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 12; ++t) {
      readers.emplace_back([&, t] {
        const std::string host = "nobody";
        const LPCFG::lsp_identity_t id{reinterpret_cast<const uint8_t*>(host.data()),
                                       static_cast<uint16_t>(host.size()), 5};
        uint64_t n = 0, hits = 0;
        uint32_t i = static_cast<uint32_t>(t) * 97;
        while (!stop.load(std::memory_order_relaxed)) {
          LPCFG::lsp_shared_guard_t g = LPCFG::lsp_lock_shared();
          const std::vector<LPCFG::cfg_filter_t*>& filters = LPCFG::lsp_filters();
          if (!filters.empty()) {
            const LPCFG::cfg_filter_t* f = LPCFG::lsp_find_filter(filters[i % filters.size()]->id);
            const LPCFG::rule_ipsec_t* r = f ? LPCFG::lsp_find_rule_ipsec(f->action) : nullptr;
            const LPCFG::rule_isakmp_t* k = r && r->keyman ? LPCFG::lsp_find_rule_isakmp(r->keyman->id) : nullptr;
            if (k && !k->remote.empty() && !LPCFG::lsp_peer_rules(k->remote[0].ip).empty()) ++hits;
            benchmark::DoNotOptimize(LPCFG::lsp_find_rules_by_identity(id));
          }
          ++n;
          i += 13;
        }
        queries += n;
        found += hits;
      });
    }
    const auto start = clock_type::now();
    const auto end = start + std::chrono::milliseconds(1000);
    uint64_t installed = 0;
    while (clock_type::now() < end) {
      if (installs) {
        LPCFG::lsp_install(parse(texts[++installed % 2]), nullptr);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    seconds += std::chrono::duration<double>(clock_type::now() - start).count();
    totalQueries += queries;
    totalInstalls += installed;
    if (found == 0) state.SkipWithError("no query found its rules");
  }
  LPCFG::lsp_clear();
  state.counters["queries_per_second"] = static_cast<double>(totalQueries) / seconds;
  state.counters["installs_per_second"] = static_cast<double>(totalInstalls) / seconds;
}

}  // namespace

BENCHMARK(BM_ParseAndInstall)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueriesDuringInstalls)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);
