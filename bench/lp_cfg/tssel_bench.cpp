// Traffic selectors for IKE, which run once per Child SA negotiation: the cover test of a peer's entry against a
// filter's records, the selectors offered for a request and the deduplicated insertion of a filter's selectors,
// each over records of growing size, beside the bare containment test of two entries as the floor.
// Build stays near 8 ns per entry up to 512 ranges (4,096 entries); past 128 KiB of entries glibc hands the heap
// top back after every round (brk and TLB flushes) unless MALLOC_TRIM_THRESHOLD_ is raised, which is the
// allocator's cost, not the walk's.
#include <lp_cfg/tssel.h>

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

IkeTrafficSelector entry(uint8_t kind, uint8_t protocol, uint32_t first, uint32_t second, uint16_t low, uint16_t high) {
  IkeTrafficSelector t;
  std::memset(&t, 0, sizeof t);
  t.kind = kind;
  t.protocol = protocol;
  t.first = first;
  t.second = second;
  t.ports.low = low;
  t.ports.high = high;
  return t;
}

// n disjoint /24 ranges from 10.0.0.0, TCP and UDP, four port ranges.
SelectorRecord record(int64_t n) {
  SelectorRecord r;
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t base = 0x0A000000u + (static_cast<uint32_t>(i) << 8);
    r.ip.push_back(NetRange{base, base + 255, 0, 0});
  }
  r.protocol = {6, 17};
  r.port = {PortRange{22, 22}, PortRange{80, 80}, PortRange{443, 443}, PortRange{1024, 65535}};
  return r;
}

ts_lists emptyLists() {
  ts_lists l;
  std::memset(&l.local, 0, sizeof l.local);
  std::memset(&l.remote, 0, sizeof l.remote);
  return l;
}

void BM_TsContainsFloor(benchmark::State& state) {
  const IkeTrafficSelector outer = entry(2, 17, 0x0A000000, 0x0AFFFFFF, 0, 65535);
  const IkeTrafficSelector inner = entry(1, 17, 0x0A000105, 0, 500, 500);
  for (auto _ : state) benchmark::DoNotOptimize(ike_ts_contains(outer, inner));
}
BENCHMARK(BM_TsContainsFloor);

// The entry lies in the last range, so every range is looked at.
void BM_RecordCovers(benchmark::State& state) {
  const SelectorRecord r = record(state.range(0));
  const uint32_t last = 0x0A000000u + (static_cast<uint32_t>(state.range(0) - 1) << 8);
  const IkeTrafficSelector t = entry(1, 6, last + 7, 0, 2000, 2000);
  IkeTrafficSelector out;
  for (auto _ : state) benchmark::DoNotOptimize(tssel_record_covers(r, true, t, &out));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RecordCovers)->RangeMultiplier(4)->Range(1, 1024)->Complexity();

// A request for any protocol over every range: two protocols times four port ranges per range.
void BM_Build(benchmark::State& state) {
  const SelectorRecord r = record(state.range(0));
  const IkeTrafficSelector q = entry(2, 0, 0x0A000000, 0x0AFFFFFF, 0, 0);
  for (auto _ : state) {
    ts_lists l = emptyLists();
    tssel_build(r, q, 1, nullptr, l);
    benchmark::DoNotOptimize(l.further_remote.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 8);
}
BENCHMARK(BM_Build)->RangeMultiplier(4)->Range(1, 512);

// Every new entry is compared with those already on the side: quadratic in the entries of the record.
void BM_FromFilter(benchmark::State& state) {
  const SelectorRecord r = record(state.range(0));
  for (auto _ : state) {
    ts_lists l = emptyLists();
    tssel_from_filter(r, 0, 0, l, 0);
    benchmark::DoNotOptimize(l.further_local.data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FromFilter)->RangeMultiplier(4)->Range(1, 256)->Complexity();

}  // namespace
