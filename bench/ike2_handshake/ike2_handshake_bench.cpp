// IKE_SA_INIT + IKE_AUTH handshakes per second, with the first Child SA (AES-GCM-256, ECP-256; PSK and ECDSA P-256
// certificates), against our daemon and against charon as responders under one load from our own multi-threaded
// initiator; then COOKIE replies per second under IKE_SA_INIT floods from spoofed sources, past each responder's
// half-open threshold. With VT_HS_KEPT the handshakes are measured instead while each responder holds that many of
// our SAs, with its memory per SA. The responders and the namespaces come from run.sh (see README.md); without them
// every benchmark is skipped, saying so.
#include <benchmark/benchmark.h>

#include "load_settings.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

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

// What a responder holds from the kept runs: the SAs this process established with it (the load drops its side
// without a DELETE, so the responder keeps every one) and its memory before the first of them.
struct Held {
  bool measured = false;
  std::vector<uint64_t> baseKib;  // per process
  uint64_t sas = 0;
};

// The PSS of each of the responder's processes, in KiB.
bool each_pss(const Responder& r, std::vector<uint64_t>& kib, std::string& error) {
  kib.assign(r.pids.size(), 0);
  for (size_t i = 0; i < r.pids.size(); ++i)
    if (!processes_pss({r.pids[i]}, kib[i], error)) return false;
  return true;
}

Held& held(const Responder& r) {
  static std::map<std::string, Held> all;
  return all[r.name];
}

// PSK handshakes until the responder holds `count` of our SAs (three rounds at most, each with a time limit).
bool establish(const Responder& r, uint64_t count, Held& h, std::string& error) {
  for (int round = 0; round < 3 && h.sas < count; ++round) {
    LoadOptions o = load_options();
    o.handshakes = count - h.sas;
    o.seconds = static_cast<double>(o.handshakes) / 20 + 30;
    const LoadResult result = run_handshakes(target(r, Auth::Psk), o);
    if (!result.error.empty()) {
      error = result.error;
      return false;
    }
    h.sas += result.established;
  }
  if (h.sas < count) error = "the responder took only " + std::to_string(h.sas) + " SAs";
  return h.sas >= count;
}

void Kept(benchmark::State& state, const Responder& r, uint32_t count) {
  Held& h = held(r);
  std::string error;
  std::vector<uint64_t> kib;
  uint64_t at = 0;
  LoadResult psk, ecdsa;
  for (auto _ : state) {
    if (!h.measured && !each_pss(r, h.baseKib, error)) break;
    h.measured = true;
    if (!establish(r, count, h, error)) break;
    // The last Child SAs settle before the memory is read.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (!each_pss(r, kib, error)) break;
    at = h.sas;
    // Each measured run adds its SAs to those held: it stops after 500 or a fifth of the count, whichever is more.
    LoadOptions o = load_options();
    o.handshakes = static_cast<uint64_t>(env_number("VT_HS_KEPT_MEASURE", std::max(500u, count / 5)));
    psk = run_handshakes(target(r, Auth::Psk), o);
    h.sas += psk.established;
    ecdsa = run_handshakes(target(r, Auth::Ecdsa), o);
    h.sas += ecdsa.established;
    if (error.empty()) error = !psk.error.empty() ? psk.error : ecdsa.error;
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["SAs"] = static_cast<double>(at);
  state.counters["SAs_after"] = static_cast<double>(h.sas);
  // The whole responder, and with several processes each one (ours: the daemon, then the kernel host).
  double base = 0, total = 0, grown = 0;
  for (size_t i = 0; i < kib.size(); ++i) {
    const double delta = static_cast<double>(kib[i]) - static_cast<double>(h.baseKib[i]);
    base += static_cast<double>(h.baseKib[i]);
    total += static_cast<double>(kib[i]);
    grown += delta;
    if (kib.size() > 1) state.counters["KiB/SA_" + std::to_string(i)] = delta / static_cast<double>(at);
  }
  state.counters["pss_MiB_before"] = base / 1024;
  state.counters["pss_MiB"] = total / 1024;
  state.counters["KiB/SA"] = grown / static_cast<double>(at);
  state.counters["psk/s"] = psk.perSecond();
  state.counters["ecdsa/s"] = ecdsa.perSecond();
  state.counters["failed"] = static_cast<double>(psk.failed + psk.timedOut + ecdsa.failed + ecdsa.timedOut);
}

void CookieReplies(benchmark::State& state, const Responder& r, uint32_t rate) {
  FloodResult result;
  for (auto _ : state) result = run_flood(r.remote, flood_options(r, rate));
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

template <typename F, typename... A>
void add(const std::string& name, F f, A... args) {
  benchmark::RegisterBenchmark(name.c_str(), f, args...)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
}

const bool registered = [] {
  const std::vector<Responder> all = responders();
  if (all.empty()) {
    benchmark::RegisterBenchmark("Handshakes", Missing)->Iterations(1);
    return true;
  }
  const std::vector<uint32_t> kept = kept_counts();
  if (kept.empty()) {
    for (const auto& [auth, name] : {std::pair{Auth::Psk, "psk"}, std::pair{Auth::Ecdsa, "ecdsa"}})
      for (const Responder& r : all) add("Handshakes/" + std::string(name) + "/" + r.name, Handshakes, r, auth);
  }
  // Both responders at one count before the next count: the runs compared stand close together in time.
  for (uint32_t count : kept)
    for (const Responder& r : all) add("Kept/" + std::to_string(count) + "/" + r.name, Kept, r, count);
  for (uint32_t rate : flood_rates())
    for (const Responder& r : all)
      add("CookieReplies/" + (rate == 0 ? std::string("max") : std::to_string(rate)) + "/" + r.name, CookieReplies, r,
          rate);
  return true;
}();

}  // namespace
