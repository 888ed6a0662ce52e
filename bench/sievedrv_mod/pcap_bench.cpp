// Packets through the driver's ring and workers, from a port that feeds 64-byte UDP packets and counts verdicts:
// the cost of the capture path itself with 1, 2 and all workers.
#include <benchmark/benchmark.h>
#include <kernel/kapi.h>
#include <kernel/packet_port.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "pcap/niid.h"
#include "pcap/port.h"
#include "pcap/workers.h"

namespace sm = sievedrv_mod;

namespace {

class CountingPort : public kapi::PacketPort {
public:
  bool start(const kapi::KPacketSink& sink, std::string*) override {
    sink_ = sink;
    kapi::KAdapterInfo a;
    a.name = "eth0";
    a.ifindex = 2;
    a.up = a.running = true;
    sink_.adapter(sink_.ctx, a, false);
    return true;
  }
  void stop() override {}
  void verdict(uint64_t, const uint8_t* data, uint32_t) override {
    (data ? passed : dropped).fetch_add(1, std::memory_order_relaxed);
  }
  bool send(const uint8_t*, uint32_t) override { return true; }
  bool deliver_local(const uint8_t*, uint32_t) override { return true; }
  void feed(uint64_t id, const std::vector<uint8_t>& p) {
    kapi::KPacket k;
    k.id = id;
    k.inbound = id & 1;
    k.ifindex = 2;
    k.data = p.data();
    k.length = uint32_t(p.size());
    sink_.packet(sink_.ctx, k);
  }
  std::atomic<uint64_t> passed{0}, dropped{0};

private:
  kapi::KPacketSink sink_;
};

void BM_CapturePath(benchmark::State& state) {
  const uint32_t workers = state.range(0) ? uint32_t(state.range(0)) : kapi::active_processors();
  sm::pcap_wrap_init_(workers, 512);
  sm::pcap_wrap_threads_init(sm::pkt_process_unchanged);
  sm::niid_reset(true);
  CountingPort port;
  std::string error;
  sm::pcap_port_attach(&port, &error);
  std::vector<uint8_t> p(64, 0);
  p[0] = 0x45;
  p[3] = 64;
  p[9] = 17;
  uint64_t id = 1, fed = 0;
  for (auto _ : state) {
    port.feed(id++, p);
    ++fed;
    // Keep the ring from overflowing: the producer waits for the workers as a reader would on a full queue.
    while (fed - port.passed.load(std::memory_order_relaxed) - port.dropped.load(std::memory_order_relaxed) > 256)
      std::this_thread::yield();
  }
  while (port.passed.load() + port.dropped.load() < fed) std::this_thread::yield();
  state.SetItemsProcessed(int64_t(fed));
  state.counters["dropped"] = double(port.dropped.load());
  sm::pcap_port_detach();
  sm::niid_free();
  sm::pcap_wrap_fini();
}
BENCHMARK(BM_CapturePath)->Arg(1)->Arg(2)->Arg(0)->UseRealTime();

}  // namespace
