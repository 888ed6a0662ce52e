// Fragmented datagrams per second through the dispatcher, reassembly tables included: UDP datagrams to the host
// cut at a 1,500-byte MTU, received in order or last fragment first, the same sent by the host, and received by
// several workers at once (each its own datagrams). A PASS filter takes them; what leaves is only counted. Only the
// dispatcher's entry points are used, so that the same file measures earlier builds of the engine as well.
#include <benchmark/benchmark.h>
#include <kernel/packet_port.h>
#include <wire/bytes.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/pkt.h"
#include "disp/disp.h"
#include "disp/reasm.h"
#include "filter/filt_db.h"
#include "filter/record.h"
#include "pcap/niid.h"
#include "pcap/port.h"
#include "pcap/protect.h"
#include "pcap/workers.h"
#include "sadb/sadb.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kWorkers = 4;

// Packets that left on the calling thread (the dispatcher runs on it).
thread_local uint64_t t_out = 0;

// A port that keeps nothing: what leaves is only counted, by each thread for itself.
class CountingPort : public kapi::PacketPort {
public:
  bool start(const kapi::KPacketSink&, std::string*) override { return true; }
  void stop() override {}
  void verdict(uint64_t, const uint8_t*, uint32_t) override {}
  bool send(const uint8_t*, uint32_t) override {
    ++t_out;
    return true;
  }
  bool deliver_local(const uint8_t*, uint32_t) override {
    ++t_out;
    return true;
  }
};

void header_cksum(uint8_t* ip) {
  ip[10] = ip[11] = 0;
  wire::store_be16(ip + 10, uint16_t(sm::inet_cksum(ip, 20)));
}

// The fragments of a UDP datagram with `payload` bytes after its UDP header, from `src` to `dst`, cut at 1,500.
std::vector<Bytes> fragments(const char* src, const char* dst, uint32_t payload) {
  const uint32_t data = 8 + payload;
  Bytes whole(20 + data, 0);
  whole[0] = 0x45;
  whole[8] = 64;
  whole[9] = 17;
  const uint32_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&whole[12], &s, 4);
  std::memcpy(&whole[16], &d, 4);
  wire::store_be16(&whole[20], uint16_t(1000));
  wire::store_be16(&whole[22], uint16_t(2000));
  wire::store_be16(&whole[24], uint16_t(data));
  for (uint32_t i = 8; i < data; ++i) whole[20 + i] = uint8_t(i * 7);
  std::vector<Bytes> out;
  for (uint32_t off = 0; off < data; off += 1480) {
    const uint32_t len = std::min(1480u, data - off);
    Bytes f(whole.begin(), whole.begin() + 20);
    f.insert(f.end(), whole.begin() + 20 + off, whole.begin() + 20 + off + len);
    wire::store_be16(&f[2], uint16_t(20 + len));
    wire::store_be16(&f[6], uint16_t(off / 8 | (off + len < data ? 0x2000 : 0)));
    header_cksum(f.data());
    out.push_back(std::move(f));
  }
  return out;
}

struct Engine {
  CountingPort port;
  sm::PortState ports;
  sm::test::EngineNiid niid;
  sm::PolicyState policy;
  sm::test::EngineProtect protect;
  sm::CaptureState capture{&ports, &niid, &policy, &protect, &sm::test::engine().workers};
  bool ok = false;
  Engine() {
    if (!sm::pcap_wrap_init_(sm::test::engine().workers, kWorkers, 64) ||
        !sm::pcap_wrap_threads_init(sm::test::engine().workers, nullptr, &sm::test::engine().disp))
      return;
    std::string error;
    if (!sm::pcap_port_attach(capture, &port, &error)) return;
    sm::niid_reset(niid, true);
    Bytes list;
    wire::Writer(list).u32le(1);
    wire::Writer(list).u32le(1);
    wire::Writer(list).u32le(ntohl(inet_addr("10.0.0.1")));
    wire::Writer(list).u32le(4);
    list.insert(list.end(), {'e', 't', 'h', '0'});
    if (!sm::niid_update(niid, list.data(), list.size())) return;
    if (!sm::filt_db_init(sm::test::engine().filter) || !sm::sadb_init(sm::test::engine().sadb) ||
        !sm::disp_init(sm::test::engine().disp, false))
      return;
    sm::RangeSelector s;
    s.local_count = 1;
    s.ranges = {{0, 17u << 24, 0xFFFFFFFF, 17u << 24 | 0xFFFFFF}, {0, 17u << 24, 0xFFFFFFFF, 17u << 24 | 0xFFFFFF}};
    ok = sm::filt_push_driver_filter(sm::test::engine().filter, "bench", sm::kFiltPass, 0, s) != nullptr;
  }
  ~Engine() {
    sm::pcap_port_detach(capture);
    sm::filt_full_flush(sm::test::engine().filter);
    sm::disp_fini(sm::test::engine().disp);
    sm::filt_db_fini(sm::test::engine().filter);
    sm::niid_free(niid);
    sm::pcap_wrap_fini(sm::test::engine().workers);
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

void dispatch(const Bytes& p, bool inbound, uint32_t worker) {
  sm::pkt_seg* s = nullptr;
  uint8_t* ip = sm::pkt_alloc(&s, 128, 0, uint32_t(p.size()), 128);
  std::memcpy(ip, p.data(), p.size());
  sm::disp_packet(sm::wrk_context(sm::test::engine().workers, worker),
                  sm::pkt_desc_alloc(s, (inbound ? sm::kPktReceived : 0) | sm::kPktIpCksum));
}

// One datagram an iteration, each with an identification of its own; `order` gives the fragments' order.
void run(benchmark::State& state, bool inbound, bool last_first) {
  Engine& e = engine();
  if (!e.ok) return state.SkipWithError("engine setup failed");
  // Each thread sends from an address of its own, so that no two threads share a datagram.
  const std::string peer = "10.0." + std::to_string(1 + state.thread_index()) + ".2";
  std::vector<Bytes> frags = inbound ? fragments(peer.c_str(), "10.0.0.1", uint32_t(state.range(0)))
                                     : fragments("10.0.0.1", peer.c_str(), uint32_t(state.range(0)));
  if (last_first) std::reverse(frags.begin(), frags.end());
  const uint32_t worker = uint32_t(state.thread_index()) % kWorkers;
  uint16_t id = 0;
  const uint64_t out0 = t_out;
  for (auto _ : state) {
    ++id;
    for (Bytes& f : frags) {
      wire::store_be16(&f[4], uint16_t(id));
      header_cksum(f.data());
      dispatch(f, inbound, worker);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * (8 + state.range(0)));
  state.counters["fragments"] = benchmark::Counter(double(frags.size()), benchmark::Counter::kAvgThreads);
  state.counters["out_per_datagram"] =
      benchmark::Counter(double(t_out - out0) / double(state.iterations()), benchmark::Counter::kAvgThreads);
}

void BM_ReceivedInOrder(benchmark::State& state) { run(state, true, false); }
void BM_ReceivedLastFirst(benchmark::State& state) { run(state, true, true); }
void BM_SentInOrder(benchmark::State& state) { run(state, false, false); }

BENCHMARK(BM_ReceivedInOrder)->Arg(2952)->Arg(8192);
BENCHMARK(BM_ReceivedLastFirst)->Arg(2952)->Arg(8192);
BENCHMARK(BM_SentInOrder)->Arg(2952)->Arg(8192);
BENCHMARK(BM_ReceivedInOrder)->Arg(8192)->Threads(kWorkers)->UseRealTime();

}  // namespace
