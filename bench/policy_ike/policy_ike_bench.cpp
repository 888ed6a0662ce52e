// Decisions per second of the IKE questions (the responder's rule by peer identity, the PPK count of the rule and
// the local preshared-key credential) from twelve threads over a policy of 1,000 IKE rules, and in the same run
// the lookups per second of a std::shared_mutex-guarded hash map of the same identities: the ratio shows what a
// decision costs beyond taking a shared lock and finding a key.
#include <policy/ike_auth.h>
#include <query_stub.h>
#include <policy/ike_rules.h>
#include <policy_cm_test.h>

#include <ike/ike_query.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Generates a policy in which one index n ties together an address, a peer identity, a rule chain
// and a preshared key, then drives two workloads over those indexes with the same thread harness.
// The first makes full decisions against the installed policy, the second finds the same
// identities in a map. Policy, keys and identities are set up before any worker starts and
// released after the workers have been joined. Failed decisions are counted in a shared atomic and
// turn the result into an error.
constexpr uint32_t kRules = 1000;
constexpr int kThreads = 12;

std::string ipText(uint32_t n) { return "10." + std::to_string(n >> 8 & 0xFF) + "." + std::to_string(n & 0xFF) + ".1"; }

std::string policyText() {
  std::string text = "# encoding: UTF-8\nheader h ( title = \"ike decisions\" )\n";
  for (uint32_t i = 0; i < kRules; ++i) {
    const std::string n = std::to_string(i);
    // Each index forms a chain by name: filter fN to rule rN, to ikeN, to key aN, to secret kN.
    // The names must agree across these entries.
    text += "filter f" + n + " ( peer = netobj( ip = " + ipText(i) + " ) rules = ( r" + n + " ) )\n";
    text += "rule_ipsec r" + n + " ( keyman = ike" + n +
            " bundles = ( proto_esp( transforms = params_esp( cipher = AES256 integrity = SHA256 ) ) ) )\n";
    text += "rule_isakmp ike" + n + " ( remote = ikepeer( ip = " + ipText(i) + " ) keyman = proto_ike( auth_mm = a" +
            n + " ) )\n";
    // The remote name has to match the identities built in BenchQuery and in the benchmark, and
    // the secret name has to match the keys added there.
    text += "auth_ike_key a" + n + " ( secret = k" + n + " id_local = ipsecid( name_host = \"me.example\" ) " +
            "id_remote = ipsecid( name_host = \"peer" + n + ".example\" ) )\n";
  }
  return text;
}

// Numeric form of ipText(n), to be changed together with it: 300 gives 0x0A012C01, which is
// 10.1.44.1.
uint32_t hostAddress(uint32_t n) { return 10u << 24 | (n >> 8 & 0xFF) << 16 | (n & 0xFF) << 8 | 1u; }

// The least query a credential search needs: an IKE_AUTH initiator with a preshared key and a known peer.
class BenchQuery : public ike_test::QueryStub {
public:
  explicit BenchQuery(uint32_t n) {
    handle = n;
    purposeValue = 1;
    exchange = 9;
    local = {0xC0A80001u, 500, 17, 0};
    peer = {hostAddress(n), 500, 17, 0};
    ref = {0, 0, 0xFFFE, 0, 0};  // never written to the log
    // The query starts without a rule, so the search cannot rely on one chosen earlier.
    ruleId = LPCFG::kUndefinedRuleId;
    method = 2;
    const std::string id = "peer" + std::to_string(n) + ".example";
    ike_id_assign(peerId, 5, reinterpret_cast<const uint8_t*>(id.data()), static_cast<uint16_t>(id.size()));
  }
  ~BenchQuery() override { lp_credential_release(my_); }
  uint64_t ownerId() const override { return handle; }
  // Counts instead of setting a flag, so a query completed twice is caught as well as one never
  // completed.
  void complete(uint32_t, uint32_t) override { ++completed; }
  bool offerValue(uint32_t kind, const void* value) override {
    if (kind == LPQ_MY_CREDENTIAL) {
      // This object releases what it holds, so an earlier credential has to go before a second
      // offer overwrites it.
      lp_credential_release(my_);
      my_ = *static_cast<const LpCredential*>(value);
    }
    return true;
  }
  bool offerTyped(uint32_t, uint32_t, const uint8_t*, uint32_t) override { return true; }
  int completed = 0;

private:
  LpCredential my_{};
};

template <class Work>
double ratePerSecond(Work work, std::chrono::milliseconds span) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Counted locally and added once at the end, so the threads do not contend for a shared
      // counter while being measured.
      uint64_t done = 0;
      // Spreads the starting points: thread 0 begins at rule 0, thread 11 at 913.
      uint32_t n = static_cast<uint32_t>(t) * 83;
      while (!stop.load(std::memory_order_relaxed)) {
        work(n % kRules);
        // 7 shares no factor with 1,000, so a thread visits all the rules before repeating one.
        n += 7;
        ++done;
      }
      total += done;
    });
  }
  std::this_thread::sleep_for(span);
  stop = true;
  // The workers use this function's locals by reference, and total is complete only once they have
  // all ended.
  for (std::thread& th : threads) th.join();
  // 6,000 calls in a span of 500 ms give 12,000 per second.
  return static_cast<double>(total.load()) * 1000.0 / static_cast<double>(span.count());
}

void BM_IkeDecisionsBesideHashMap(benchmark::State& state) {
  const std::string text = policyText();
  std::string collector;
  LPCFG::lsp_t* lsp = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
  if (!lsp) {
    state.SkipWithError("the generated policy does not parse");
    return;
  }
  LPCFG::lsp_install(lsp, nullptr);
  lp_cm_test::reset();
  // Adds k0 to k999, the secret names that policyText() refers to.
  for (uint32_t i = 0; i < kRules; ++i) lp_cm_test::addPresharedKey("k" + std::to_string(i));

  std::vector<IkeIdentity> ids(kRules);
  std::shared_mutex mapLock;
  std::unordered_map<std::string, uint32_t> map;
  for (uint32_t i = 0; i < kRules; ++i) {
    const std::string id = "peer" + std::to_string(i) + ".example";
    ike_id_init(ids[i]);
    ike_id_assign(ids[i], 5, reinterpret_cast<const uint8_t*>(id.data()), static_cast<uint16_t>(id.size()));
    map[id] = i;
  }
  // The argument is the length of one measurement in milliseconds. Each iteration runs two,
  // decisions first and then lookups.
  const std::chrono::milliseconds span(static_cast<int>(state.range(0)));
  double decisions = 0, lookups = 0;
  std::atomic<uint64_t> wrong{0};
  for (auto _ : state) {
    decisions = ratePerSecond(
        [&](uint32_t n) {
          uint32_t rule = 0;
          const IkeEndpointRecord remote{hostAddress(n), 500, 17, 0}, local{0xC0A80001u, 500, 17, 0};
          lpGetIkeRuleAsResponder(1, remote, local, ids[n], rule, idref{0, 0, 0xFFFE, 0, 0});
          if (rule == LPCFG::kUndefinedRuleId) ++wrong;
          benchmark::DoNotOptimize(lp_ike_rule_ppk_count(0, rule));
          BenchQuery q(n);
          queryOpenMyCredential(q);
          // Read right after the call, so the query has to complete before queryOpenMyCredential
          // returns.
          if (q.completed != 1) ++wrong;
        },
        span);
    lookups = ratePerSecond(
        [&](uint32_t n) {
          // The key is built before locking, so the shared lock covers only the search.
          const std::string key(reinterpret_cast<const char*>(ids[n].data), ids[n].length);
          std::shared_lock<std::shared_mutex> g(mapLock);
          auto it = map.find(key);
          benchmark::DoNotOptimize(it);
        },
        span);
  }
  if (wrong.load() != 0) state.SkipWithError("a decision found no rule");
  state.counters["threads"] = kThreads;
  state.counters["rules"] = kRules;
  state.counters["decisions_per_s"] = decisions;
  state.counters["hashmap_lookups_per_s"] = lookups;
  // 12,000,000 lookups against 400,000 decisions per second would give 30.
  state.counters["lookups_per_decision"] = decisions > 0 ? lookups / decisions : 0;
  for (IkeIdentity& id : ids) ike_id_free(id);
  LPCFG::lsp_clear();
  lp_cm_test::reset();
}

// One iteration suffices because the harness sets its own duration. Real time is used because this
// thread mostly sleeps while the workers run, so its CPU time would say little.
BENCHMARK(BM_IkeDecisionsBesideHashMap)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
