// Runs the cipherkit benchmarks with the usual console output, then closes with a note of the ratios
// that matter for the GOST curve and hash code: our rate over nettle's gostdsa for signing, verification
// and VKO on contexts 0 and 6 (the curves nettle has), and over libgcrypt's GOST R 34.11-94. The goal is
// 1.5x or more for each; the note says which pairs reach it and, for the others, what bounds ours. The
// rates are CPU time of one core: run it pinned (taskset), best with --benchmark_repetitions=3 or more on
// a shared machine (the note takes each benchmark's best run).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// The console reporter that also keeps each benchmark's rate (items or bytes per second).
class RateReporter : public benchmark::ConsoleReporter {
public:
  // Colour only on a terminal, counters as name=value as the stock console output prints them.
  RateReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      for (const char* counter : {"items_per_second", "bytes_per_second"}) {
        const auto it = run.counters.find(counter);
        // With --benchmark_repetitions the best run counts, for ours and theirs alike: on a shared
        // machine the slowest runs measure the neighbours.
        if (it != run.counters.end()) {
          double& rate = rates[run.run_name.str()];
          if (it->second.value > rate) rate = it->second.value;
        }
      }
    }
  }
  std::map<std::string, double> rates;
};

struct Pair {
  const char* what;
  const char* ours;
  const char* theirs;
  const char* bound;  // what limits ours, said when the pair is below the goal
};

constexpr double kGoal = 1.5;

constexpr const char* kVariableBase =
    "one doubling per scalar bit with the secret scalar (5-bit windows); the field product decides";
constexpr const char* kFixedBase = "one comb addition per 6 bits and a constant-time inversion";
constexpr const char* kTwoScalars = "one doubling per scalar bit, wNAF additions for both scalars";
constexpr const char* kHash = "four GOST 28147-89 encryptions per 32-byte block";

const Pair kPairs[] = {
    {"sign, context 0 / nettle gc256b", "BM_Sign/0", "BM_NettleSign/256", kFixedBase},
    {"sign, context 6 / nettle gc512a", "BM_Sign/6", "BM_NettleSign/512", kFixedBase},
    {"verify, context 0 / nettle gc256b", "BM_Verify/0", "BM_NettleVerify/256", kTwoScalars},
    {"verify, context 6 / nettle gc512a", "BM_Verify/6", "BM_NettleVerify/512", kTwoScalars},
    {"VKO, context 0 / nettle gc256b", "BM_Vko/0", "BM_NettleVko/256", kVariableBase},
    {"VKO, context 6 / nettle gc512a", "BM_Vko/6", "BM_NettleVko/512", kVariableBase},
    {"GOST R 34.11-94, 64 B / libgcrypt", "ours_gost94/level3/64", "gcrypt_hash/gost94_cp/64", kHash},
    {"GOST R 34.11-94, 1420 B / libgcrypt", "ours_gost94/level3/1420", "gcrypt_hash/gost94_cp/1420", kHash},
    {"GOST R 34.11-94, 16384 B / libgcrypt", "ours_gost94/level3/16384", "gcrypt_hash/gost94_cp/16384", kHash},
};

void print_note(const std::map<std::string, double>& rates) {
  std::printf("\nRatios, ours / theirs (goal %.1fx):\n", kGoal);
  int shown = 0, met = 0;
  for (const Pair& p : kPairs) {
    const auto ours = rates.find(p.ours), theirs = rates.find(p.theirs);
    if (ours == rates.end() || theirs == rates.end() || theirs->second <= 0) continue;
    const double ratio = ours->second / theirs->second;
    ++shown;
    if (ratio >= kGoal) ++met;
    if (ratio >= kGoal)
      std::printf("  %-40s %6.2fx  meets the goal\n", p.what, ratio);
    else
      std::printf("  %-40s %6.2fx  below the goal; bounded by %s\n", p.what, ratio, p.bound);
  }
  if (shown == 0)
    std::printf("  (no pair ran: filtered out, or nettle / libgcrypt missing)\n");
  else
    std::printf("  %d of %d at or above the goal\n", met, shown);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_note(reporter.rates);
  return 0;
}
