// Firewall procedures on packets through the dispatcher and the in-memory port: range_action over 1, 10 and 100
// pairs (every pair tested, none matches), iph_action and tcph_action, each beside the same packets through a
// pass filter without procedures (BM_PlainFilter*: the reference for the ratios).
#include <benchmark/benchmark.h>
#include <kernel/kapi.h>
#include <kernel/packet_port.h>
#include <wire/bytes.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/cksum.h"
#include "tests/fw_port_rig.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

// A port that only counts what leaves: the benchmark sends millions of packets.
class CountingPort : public kapi::MemoryPacketPort {
public:
  bool send(const uint8_t*, uint32_t) override { return ++left, true; }
  bool deliver_local(const uint8_t*, uint32_t) override { return ++left, true; }
  uint32_t leave(bool, const kapi::KPacketOut*, uint32_t count) override { return left += count, count; }
  void verdict(uint64_t, const uint8_t*, uint32_t) override { ++left; }
  void release(uint64_t, bool, const uint8_t*, uint32_t, const kapi::KPacketOut*, uint32_t count) override {
    left += 1 + count;
  }
  std::atomic<uint64_t> left{0};
};

Bytes ipv4(uint8_t proto, const Bytes& l4, uint8_t ttl = 64) {
  Bytes p(20, 0);
  p[0] = 0x45;
  p[8] = ttl;
  p[9] = proto;
  const uint32_t s = inet_addr("10.0.0.1"), d = inet_addr("192.0.2.1");
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  p.insert(p.end(), l4.begin(), l4.end());
  wire::store_be16(p.data() + 2, uint16_t(p.size()));
  wire::store_be16(p.data() + 10, uint16_t(sm::inet_cksum(p.data(), 20)));
  return p;
}

Bytes udp_packet() {
  Bytes l4(8 + 32, 0);
  wire::store_be16(l4.data(), 1000);
  wire::store_be16(l4.data() + 2, 53);
  wire::store_be16(l4.data() + 4, uint16_t(l4.size()));
  return ipv4(17, l4);
}

Bytes tcp_packet() {
  Bytes l4(20 + 32, 0);
  wire::store_be16(l4.data(), 1000);
  wire::store_be16(l4.data() + 2, 80);
  l4[12] = 0x50;
  l4[13] = 0x10;  // ACK
  return ipv4(6, l4);
}

// n pairs towards 198.51.100.x port 53: none takes the packet to 192.0.2.1, so every one is tried.
std::string range_pairs(int n) {
  std::string text = "range_action<ip=";
  for (int i = 0; i < n; ++i) text += (i ? "," : "") + std::string("{-198.51.100.") + std::to_string(i) + ":UDP(53)}";
  return text + " match=DROP>";
}

// Sends `packet` out through one pass filter with `procs` (none: the plain filter, the reference).
void run(benchmark::State& state, const std::vector<std::string>& procs, const Bytes& packet) {
  kapi::dbg_set_file("/dev/null");
  CountingPort port;
  sm::test::FwPortRig rig(port);
  if (!rig.ok() || !rig.push_filter(1, sm::kFiltPass, procs)) {
    state.SkipWithError(("the filter was refused: " + rig.error()).c_str());
    return;
  }
  const uint64_t before = port.left;
  for (auto _ : state) rig.run(false, packet.data(), uint32_t(packet.size()));
  if (port.left - before != uint64_t(state.iterations())) state.SkipWithError("a packet did not leave");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_PlainFilterUdp(benchmark::State& state) { run(state, {}, udp_packet()); }
BENCHMARK(BM_PlainFilterUdp);

void BM_PlainFilterTcp(benchmark::State& state) { run(state, {}, tcp_packet()); }
BENCHMARK(BM_PlainFilterTcp);

void BM_RangeAction(benchmark::State& state) { run(state, {range_pairs(int(state.range(0)))}, udp_packet()); }
BENCHMARK(BM_RangeAction)->Arg(1)->Arg(10)->Arg(100);

// A TTL that does not match: the packet is sent.
void BM_IphAction(benchmark::State& state) { run(state, {"iph_action<ttl=1 match=DROP>"}, udp_packet()); }
BENCHMARK(BM_IphAction);

// Flags that do not match: the packet is sent.
void BM_TcphAction(benchmark::State& state) {
  run(state, {"tcph_action<tcp_flags=SYN,ACK:SYN match=DROP>"}, tcp_packet());
}
BENCHMARK(BM_TcphAction);

}  // namespace
