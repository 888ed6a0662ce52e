// A 10,000-filter policy through the engine double (temporary pushes, activation, the withdrawals that retire
// it) and the compilation of a 100 x 10 x 100 filter, beside nft -f loading an equivalent ruleset into a fresh
// network namespace. Compare the times of BM_Policy10kThroughEngine and BM_NftLoad10kRules.
#include <benchmark/benchmark.h>
#include <engine_double.h>
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <sadb/filtdb_policy.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace {

constexpr int kFilters = 10000;

struct Engine {
  std::string dir;
  std::unique_ptr<kernel_link_test::EngineDouble> dbl;
  bool ok = false;
  Engine() {
    char tmpl[] = "/tmp/filtbenchXXXXXX";
    dir = mkdtemp(tmpl);
    mkdir((dir + "/dev").c_str(), 0700);
    dbl = std::make_unique<kernel_link_test::EngineDouble>(dir + "/dev/SIEVEDRV");
    dbl->set_recording(false);
    dbl->set_filter_reports(true);
    if (!dbl->start()) return;
    kernel_link::KcallBindings b;
    b.sfilt_destroyed = filt_on_static_destroyed;
    kernel_link::kcall_set_bindings(b);
    uint32_t error = 0;
    ok = kernel_link::kcall_init_at(dir + "/dev/SIEVEDRV", nullptr, &error) &&
         filtdb_module_init(filt_installed_policy_autopass());
  }
  ~Engine() {
    if (ok) filtdb_module_fini();
    kernel_link::kcall_fini();
    kernel_link::kcall_set_bindings({});
    dbl.reset();
    std::filesystem::remove_all(dir);
  }
};

uint32_t address(int i) { return 0x0A000000u + uint32_t(i); }
uint16_t port(int i) { return uint16_t(1024 + i % 50000); }

std::vector<std::unique_ptr<LPCFG::cfg_filter_t>> policy_filters() {
  std::vector<std::unique_ptr<LPCFG::cfg_filter_t>> out;
  for (int i = 0; i < kFilters; ++i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'f');
    auto f = std::make_unique<LPCFG::cfg_filter_t>(name);
    f->id = uint32_t(i + 1);
    f->action = 1;
    SelectorRecord r;
    r.ip.push_back(NetRange{address(i), address(i)});
    r.protocol = {17};
    r.port.push_back({port(i), port(i)});
    f->peer.push_back(std::move(r));
    out.push_back(std::move(f));
  }
  return out;
}

void BM_Policy10kThroughEngine(benchmark::State& state) {
  Engine engine;
  if (!engine.ok) return state.SkipWithError("no engine double");
  const auto owned = policy_filters();
  std::vector<LPCFG::cfg_filter_t*> filters;
  for (const auto& f : owned) filters.push_back(f.get());
  for (auto _ : state) {
    if (filt_push_policy_filters(filters) != 1) return state.SkipWithError("push refused");
    filt_reload_from_policy();
    // The default policy retires the policy filters; the engine's reports end the run.
    filt_apply_default_policy();
    while (filt_get_counts().deleted != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  state.SetItemsProcessed(state.iterations() * kFilters);
}
BENCHMARK(BM_Policy10kThroughEngine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Compile100x10x100Filter(benchmark::State& state) {
  LPCFG::cfg_filter_t f("large");
  f.action = 1;
  SelectorRecord r;
  for (int i = 0; i < 100; ++i) r.ip.push_back(NetRange{address(i), address(i)});
  for (int i = 0; i < 10; ++i) r.protocol.push_back(uint8_t(i + 1));
  for (int i = 0; i < 100; ++i) r.port.push_back({port(i), port(i)});
  f.peer.push_back(r);
  // 100,000 entries are more than one engine message carries, so the filter itself is refused; this times the
  // counting and the expansion that compiling it does.
  uint64_t count = 0;
  if (filt_create_policy_filter(f, 1) != nullptr || !filt_count_selector_entries(f.peer, UINT64_MAX, &count) ||
      count != 100 * 10 * 100)
    return state.SkipWithError("unexpected entry count");
  std::vector<filt_range_entry> entries;
  for (auto _ : state) {
    entries.clear();
    filt_count_selector_entries(f.peer, UINT64_MAX, &count);
    entries.reserve(count);
    filt_expand_selectors(f.peer, entries);
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(state.iterations() * 100 * 10 * 100);
}
BENCHMARK(BM_Compile100x10x100Filter)->Unit(benchmark::kMillisecond);

// The same 10,000 pass rules as one nft ruleset, loaded by nft into a new network namespace each time.
void BM_NftLoad10kRules(benchmark::State& state) {
  char tmpl[] = "/tmp/filtnftXXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string file = dir + "/rules.nft";
  {
    std::ofstream out(file);
    out << "table ip bench {\n chain out {\n  type filter hook output priority 0; policy drop;\n";
    for (int i = 0; i < kFilters; ++i) {
      const uint32_t a = address(i);
      out << "  ip daddr " << (a >> 24) << '.' << ((a >> 16) & 255) << '.' << ((a >> 8) & 255) << '.' << (a & 255)
          << " udp dport " << port(i) << " accept\n";
    }
    out << " }\n}\n";
  }
  auto run = [&] {
    const pid_t pid = fork();
    if (pid == 0) {
      // Root enters a new namespace directly; others map themselves to root in a user namespace.
      if (geteuid() == 0)
        execlp("unshare", "unshare", "-n", "nft", "-f", file.c_str(), static_cast<char*>(nullptr));
      else
        execlp("unshare", "unshare", "-rn", "nft", "-f", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  if (!run()) {
    std::filesystem::remove_all(dir);
    return state.SkipWithError("nft -f in a new network namespace is not available");
  }
  for (auto _ : state) benchmark::DoNotOptimize(run());
  state.SetItemsProcessed(state.iterations() * kFilters);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_NftLoad10kRules)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
