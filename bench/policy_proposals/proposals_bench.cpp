// Decisions per second of the IKE policy queries (rating a negotiated IKE SA transform, building the IKE SA
// proposals, rating a Child SA protocol set, naming a rule) from twelve threads on a policy of 1,000 rules, beside
// the same number of threads doing std::shared_mutex-guarded hash-map lookups of comparable records in the same run;
// the ratio says what the policy lock, the rule tables and the matching cost over the plainest shared lookup.
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <policy/ike_proposals.h>
#include <policy/lsp_names.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint32_t kRules = 1000;
constexpr int kThreads = 12;

std::string policyText() {
  std::string t = "# encoding: UTF-8\nheader h ( title = \"bench\" )\n";
  for (uint32_t i = 0; i < kRules; ++i) {
    const std::string n = std::to_string(i);
    const std::string peer = "10." + std::to_string(i / 250 + 1) + "." + std::to_string(i % 250) + ".1";
    const std::string gw = "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    t += "filter f" + n + " ( peer = netobj( ip = " + peer + " ) rules = ( r" + n + " ) )\n";
    t +=
        "rule_ipsec r" + n + " ( keyman = ike" + n + " tunnel = tunnel( remote = netip( ip = " + gw + " ) )\n" +
        "  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-128 integrity = SHA2.256-HMAC128 ) ) ) )\n";
    t += "rule_isakmp ike" + n + " ( remote = ikepeer( ip = " + gw + " )\n" +
         "  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 )\n" +
         "    transforms = params_ike( cipher = AES-CBC-256, AES-CBC-128 prf = SHA2.256-HMAC integrity = "
         "SHA2.256-HMAC128 ke = DH-MODP-2048 ) ) )\n";
  }
  return t;
}

// A builder that only counts.
class CountingProposal : public IkeSaProposal {
public:
  bool addTransform(uint32_t, uint32_t, uint32_t, uint8_t) override {
    ++count;
    return true;
  }
  void endProtocol(uint32_t) override { ++count; }
  bool pfsNotApplicable() const override { return true; }
  uint32_t saKe() const override { return 0; }
  uint32_t saAke(uint32_t) const override { return 0; }
  uint64_t count = 0;
};

// The plain form of what a decision reads: a rule record by id with its name and the ids it accepts.
struct PlainRule {
  std::string name;
  std::vector<uint32_t> ciphers;
  uint32_t prf = 0;
  uint32_t ke = 0;
};

template <class Work>
double perSecond(Work work) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint64_t n = 0;
      uint32_t i = static_cast<uint32_t>(t) * 97;
      while (!stop.load(std::memory_order_relaxed)) {
        work(i, n);
        i += 13;
      }
      total += n;
    });
  }
  const auto start = clock_type::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  stop = true;
  for (std::thread& t : threads) t.join();
  return static_cast<double>(total) / std::chrono::duration<double>(clock_type::now() - start).count();
}

void BM_IkeDecisions(benchmark::State& state) {
  const std::string text = policyText();
  std::string collector;
  LPCFG::lsp_t* lsp = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
  if (lsp == nullptr) {
    state.SkipWithError("the generated policy does not parse");
    return;
  }
  LPCFG::lsp_install(lsp, nullptr);
  std::vector<uint32_t> ike, ipsec;
  {
    auto g = LPCFG::lsp_lock_shared();
    for (const LPCFG::rule_isakmp_t* r : LPCFG::lsp_isakmp_rules()) ike.push_back(r->id);
    for (const LPCFG::rule_ipsec_t* r : LPCFG::lsp_ipsec_rules()) ipsec.push_back(r->id);
  }
  // The same records in a hash map under a std::shared_mutex.
  std::shared_mutex mapLock;
  std::unordered_map<uint32_t, PlainRule> map;
  for (size_t i = 0; i < ike.size(); ++i)
    map[ike[i]] = PlainRule{"ike" + std::to_string(i), {0x02002F20, 0x02002F10}, 0x07005000, 0x01006300};

  double decisions = 0, lookups = 0;
  uint64_t failures = 0;
  for (auto _ : state) {
    std::atomic<uint64_t> bad{0};
    decisions = perSecond([&](uint32_t i, uint64_t& n) {
      const uint32_t k = ike[i % ike.size()];
      IkeSaTransform x;
      x.cipher = 0x02002F10;
      x.prf = 0x07005000;
      x.integrity = 0x67005000;
      x.ke = 0x01006300;
      if (lpValidateIke2SaTransform(k, x, nullptr) != 0) ++bad;
      CountingProposal b;
      if (!lp_build_ike2_sa_proposals(k, 0, b, nullptr)) ++bad;
      if (lpRateIPsecProtoSet(ipsec[i % ipsec.size()], 2, nullptr) != 1) ++bad;
      std::string name;
      lsp_rule_isakmp_name(k, name);
      benchmark::DoNotOptimize(name);
      n += 4;
    });
    lookups = perSecond([&](uint32_t i, uint64_t& n) {
      const uint32_t k = ike[i % ike.size()];
      for (int q = 0; q < 4; ++q) {
        std::shared_lock<std::shared_mutex> g(mapLock);
        auto it = map.find(k);
        if (it == map.end()) {
          ++bad;
          continue;
        }
        bool fits = false;
        for (uint32_t c : it->second.ciphers) fits = fits || c == 0x02002F10;
        std::string name = it->second.name;
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(fits);
        ++n;
      }
    });
    failures += bad;
  }
  LPCFG::lsp_clear();
  if (failures != 0) state.SkipWithError("a decision did not find what the policy holds");
  state.counters["rules"] = kRules;
  state.counters["threads"] = kThreads;
  state.counters["decisions_per_second"] = decisions;
  state.counters["map_lookups_per_second"] = lookups;
  state.counters["ratio"] = lookups > 0 ? decisions / lookups : 0;
}

}  // namespace

BENCHMARK(BM_IkeDecisions)->Iterations(1)->Unit(benchmark::kMillisecond);
