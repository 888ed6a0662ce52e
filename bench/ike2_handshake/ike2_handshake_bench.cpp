// IKE_SA_INIT + IKE_AUTH handshakes per second, with the first Child SA (AES-GCM-256, ECP-256; PSK and ECDSA P-256
// certificates), against our daemon and against charon as responders under one load from our own multi-threaded
// initiator; then COOKIE replies per second under a bounded IKE_SA_INIT flood from spoofed sources, past each
// responder's half-open threshold. The responders and the namespaces come from run.sh (see README.md); without
// them every benchmark is skipped, saying so.
#include <benchmark/benchmark.h>

#include "load_settings.h"

namespace {

using namespace ike2_load;

void Handshakes(benchmark::State& state, const Responder& r, Auth auth) {
  LoadResult result;
  for (auto _ : state) result = run_handshakes(target(r, auth), load_options());
  if (!result.error.empty()) {
    state.SkipWithError(result.error.c_str());
    return;
  }
  state.counters["handshakes/s"] = result.perSecond();
  state.counters["established"] = static_cast<double>(result.established);
  state.counters["failed"] = static_cast<double>(result.failed);
  state.counters["timed_out"] = static_cast<double>(result.timedOut);
  if (result.established == 0) state.SkipWithError("no handshake completed");
}

void CookieReplies(benchmark::State& state, const Responder& r) {
  FloodResult result;
  for (auto _ : state) result = run_flood(r.remote, flood_options(r));
  if (!result.error.empty()) {
    state.SkipWithError(result.error.c_str());
    return;
  }
  state.counters["cookies/s"] = result.cookiesPerSecond();
  state.counters["sent/s"] = result.seconds > 0 ? static_cast<double>(result.sent) / result.seconds : 0;
  state.counters["other_replies"] = static_cast<double>(result.others);
}

void Missing(benchmark::State& state) {
  for (auto _ : state) {}
  state.SkipWithError("no responders: run bench/ike2_handshake/run.sh (root, network namespaces, charon)");
}

const bool registered = [] {
  const std::vector<Responder> all = responders();
  if (all.empty()) {
    benchmark::RegisterBenchmark("Handshakes", Missing)->Iterations(1);
    return true;
  }
  for (const auto& [auth, name] : {std::pair{Auth::Psk, "psk"}, std::pair{Auth::Ecdsa, "ecdsa"}})
    for (const Responder& r : all)
      benchmark::RegisterBenchmark(("Handshakes/" + std::string(name) + "/" + r.name).c_str(), Handshakes, r, auth)
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kSecond);
  for (const Responder& r : all)
    benchmark::RegisterBenchmark(("CookieReplies/" + r.name).c_str(), CookieReplies, r)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
  return true;
}();

}  // namespace
