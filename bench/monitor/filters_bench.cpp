// The filter list of the console monitor: full filter records decoded into rows (1 k, 10 k, 100 k filters) and a
// table of 100 k filters sorted by bytes_in, each beside a bare loop that does the same work without the table's
// types (the same fields read with memcpy; the same keys sorted as plain numbers).
#include <monitor/filter_rows.h>
#include <monitor/filter_table.h>

#include <bridge/command_stream.h>
#include <ipclink/client.h>
#include <ipclink/server.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace MON::FiltDB;

// A full record of filter i, as the daemon sends it for generation 0.
std::string record(uint64_t i) {
  std::string r;
  CommandStreamOut out(r);
  FilterKey parent;
  write_filter_key(out, parent);
  out.writeString("filter " + std::to_string(i));
  out.writeU32(2);
  out.writeU32(1);
  out.writeU32(0);
  out.writeString("comment");
  out.writeU8(0);
  std::string element(16, '\0');
  element[7] = element[15] = 6;
  out.writeString(element);
  out.writeString("");
  out.writeString("");
  out.writeString(element);
  out.writeString("");
  out.writeString("");
  out.writeU8(1);
  for (int k = 0; k < 9; ++k) out.writeU64(i * 7919 % 100003 + static_cast<uint64_t>(k));
  out.writeU32(0);
  out.writeU32(0);
  out.writeString("");
  out.writeU32(0);
  return r;
}

const std::vector<std::string>& records(size_t n) {
  static std::vector<std::string> all;
  while (all.size() < n) all.push_back(record(all.size()));
  return all;
}

void BM_FilterDecode(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<std::string>& in = records(n);
  std::vector<CmdLineFilterData> rows(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      rows[i].generation = 0;
      CommandStreamIn stream(in[i]);
      decode_filter_record(rows[i], stream, 1);
    }
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The same fields taken with memcpy into plain members: no texts derived, no checks.
struct RawRow {
  uint8_t parent[16];
  std::string name, comment, src, srcIn, srcOut, dst, dstIn, dstOut, procs;
  uint32_t action, level, flags, order;
  uint8_t ip6, loaded;
  uint8_t stats[80];
};

void BM_RawDecode(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<std::string>& in = records(n);
  std::vector<RawRow> rows(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      const char* p = in[i].data();
      RawRow& r = rows[i];
      auto u32 = [&p] {
        uint32_t v;
        std::memcpy(&v, p, 4);
        p += 4;
        return v;
      };
      auto text = [&p, &u32](std::string& s) {
        const uint32_t len = u32();
        s.assign(p, len);
        p += len;
      };
      std::memcpy(r.parent, p, 16);
      p += 16;
      text(r.name);
      r.action = u32();
      r.level = u32();
      r.flags = u32();
      text(r.comment);
      r.ip6 = static_cast<uint8_t>(*p++);
      for (std::string* s : {&r.src, &r.srcIn, &r.srcOut, &r.dst, &r.dstIn, &r.dstOut}) text(*s);
      r.loaded = static_cast<uint8_t>(*p++);
      std::memcpy(r.stats, p, 80);
      p += 80;
      text(r.procs);
      r.order = u32();
    }
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_FilterDecode)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDecode)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

constexpr size_t kTableSize = 100000;

// Module 4 of a bridge server in a private root, serving kTableSize filters.
class Filters : public CommandListener {
public:
  Filters() : CommandListener(MODULE_FILTER_DB) {}
  bool handleCommand(BridgeSession*, uint32_t command, const std::string& payload, std::string& reply) override {
    CommandStreamOut out(reply);
    if (command == 1) {
      out.writeU32(kTableSize);
      for (uint64_t i = 1; i <= kTableSize; ++i) {
        FilterKey k;
        k.id = i;
        write_filter_key(out, k);
      }
      return true;
    }
    if (command != 2 || payload.size() < 8) return false;
    CommandStreamIn in(payload);
    reply = record(in.readU64());
    return true;
  }
};

// A table filled once through the bridge.
struct FilledTable {
  FilledTable() {
    char tmpl[] = "/tmp/monitor_filters_bench_XXXXXX";
    root = mkdtemp(tmpl);
    setenv("VELTRAN_ROOT", root.c_str(), 1);
    AddCommandListener(&filters);
    BridgeServerSide_init();
    BridgeSession* session = CommandSender::Instance().OpenNewSession("Monitor", kReadWriteModeTimed);
    if (session == nullptr || !table.fill(session, std::chrono::seconds(10))) std::abort();
    CommandSender::CloseSession(session);
  }
  ~FilledTable() {
    BridgeServerSide_finit();
    DelCommandListener(&filters);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
  Filters filters;
  main_Table table;
};

FilledTable& filled() {
  static FilledTable t;
  return t;
}

void BM_TableOrderBytesIn(benchmark::State& state) {
  main_Table& table = filled().table;
  table.setOrder(filter_comparator("bytes_in"), false);
  for (auto _ : state) benchmark::DoNotOptimize(table.displayList());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTableSize));
}

// The same keys sorted stably as plain numbers in a vector of (value, index) pairs.
void BM_RawOrderBytesIn(benchmark::State& state) {
  std::vector<uint64_t> values(kTableSize);
  for (size_t i = 0; i < kTableSize; ++i) values[i] = (i + 1) * 7919 % 100003 + 2;
  std::vector<std::pair<uint64_t, size_t>> order(kTableSize);
  for (auto _ : state) {
    for (size_t i = 0; i < kTableSize; ++i) order[i] = {values[kTableSize - 1 - i], i};
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTableSize));
}

BENCHMARK(BM_TableOrderBytesIn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawOrderBytesIn)->Unit(benchmark::kMillisecond);

}  // namespace
