// Packets per second of the dispatcher on the calling thread: a received UDP packet classified and passed by a
// filter; a packet protected as ESP in UDP (NULL cipher, so the dispatcher's own cost shows) and sent; the same
// packet received, recognised, decapsulated and checked against its filter.
#include <benchmark/benchmark.h>
#include <kdev/frame.h>
#include <kernel/packet_port.h>
#include <kernel_link/kcall_stubs.h>
#include <wire/bytes.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/drv.h"
#include "core/pkt.h"
#include "disp/disp.h"
#include "filter/filt_db.h"
#include "filter/record.h"
#include "pcap/niid.h"
#include "pcap/port.h"
#include "pcap/protect.h"
#include "pcap/workers.h"
#include "plugin/zpm.h"
#include "sadb/sadb.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;
namespace kl = kernel_link;
using Bytes = std::vector<uint8_t>;

namespace {

// A port that keeps nothing: what leaves is only counted.
class NullPort : public kapi::PacketPort {
public:
  bool start(const kapi::KPacketSink&, std::string*) override { return true; }
  void stop() override {}
  void verdict(uint64_t, const uint8_t*, uint32_t) override {}
  bool send(const uint8_t* data, uint32_t length) override {
    last.assign(data, data + length);
    return true;
  }
  bool deliver_local(const uint8_t*, uint32_t) override { return true; }
  Bytes last;
};

Bytes udp_packet(uint32_t payload) {
  Bytes p(28 + payload, 0);
  p[0] = 0x45;
  p[2] = uint8_t((28 + payload) >> 8);
  p[3] = uint8_t(28 + payload);
  p[8] = 64;
  p[9] = 17;
  const uint32_t s = inet_addr("10.0.0.2"), d = inet_addr("10.0.0.1");
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  p[20] = 0x03;
  p[21] = 0xE8;
  p[22] = 0x07;
  p[23] = 0xD0;
  p[24] = uint8_t((8 + payload) >> 8);
  p[25] = uint8_t(8 + payload);
  const uint16_t c = sm::inet_cksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  return p;
}

bool add_sa(bool inbound, uint32_t id) {
  Bytes req(sm::kZpOpenMinRecord, 0);
  const uint32_t type = sm::kAlgNull;
  std::memcpy(req.data(), &type, 4);
  uint32_t flags = 0;
  uint64_t ctx = 0;
  if (sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &ctx) != 1)
    return false;
  static const kl::SelectorBlock sel = {1, {kl::Range16{}, kl::Range16{}}};
  kl::lpsadb_sa_params p;
  p.protocol = 50;
  p.flags = sm::sa_flags_to_record((inbound ? 0 : 1) | 0x10000000 | sm::kSaRunHead | sm::kEncapUdp);  // the record form
  p.sa_index = id;
  p.spi = 0x01020304;
  p.name = "bench";
  p.peer_address = inet_addr("10.0.0.1");
  p.local_address = inet_addr("10.0.0.2");
  p.peer_port = p.local_port = htons(4500);
  p.replay_window = inbound ? 1024 : 0;
  p.selectors = inbound ? &sel : nullptr;
  p.transform[0] = 4;
  p.blob1.resize(8);
  std::memcpy(p.blob1.data(), &ctx, 8);
  Bytes rec = *kl::kcall_sa_add_record(p);
  Bytes buf(12 + rec.size() + 8);
  kdev::put_u32(buf.data() + 4, uint32_t(rec.size()));
  kdev::put_u32(buf.data() + 8, 4);
  std::memcpy(buf.data() + 12, rec.data(), rec.size());
  if (sm::viz_sa_method(&sm::test::engine().sadb, nullptr, buf.data(), 0, buf.size()) != 1) return false;
  sm::viz_sa* sa = sm::sadb_find_by_id(sm::test::engine().sadb, id);
  if (!sa) return false;
  sa->inactive = 0;
  sm::sadb_release(sa);
  return true;
}

struct Engine {
  NullPort port;
  sm::PortState ports;
  sm::test::EngineNiid niid;
  sm::PolicyState policy;
  sm::test::EngineProtect protect;
  sm::CaptureState capture{&ports, &niid, &policy, &protect, &sm::test::engine().workers};
  bool ok = false;
  Engine() {
    if (!sm::pcap_wrap_init_(sm::test::engine().workers, 1, 64) ||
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
    sm::filt_push_driver_filter(sm::test::engine().filter, "bench", sm::kFiltPass, 0, s);
    ok = add_sa(false, 2) && add_sa(true, 3) && add_sa(false, 4);
    if (sm::viz_sa* serial = sm::sadb_find_by_id(sm::test::engine().sadb, 4)) {
      serial->flags &= ~sm::kSaConcurrent;
      sm::sadb_release(serial);
    }
  }
  ~Engine() {
    sm::pcap_port_detach(capture);
    sm::sadb_clear(sm::test::engine().sadb);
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

sm::pkt_desc* packet(const Bytes& p, bool inbound) {
  sm::pkt_seg* s = nullptr;
  uint8_t* ip = sm::pkt_alloc(&s, 64, 0, uint32_t(p.size()), 64);
  std::memcpy(ip, p.data(), p.size());
  return sm::pkt_desc_alloc(s, (inbound ? sm::kPktReceived : 0) | sm::kPktIpCksum);
}

void BM_InboundPass(benchmark::State& state) {
  Engine& e = engine();
  if (!e.ok) return state.SkipWithError("engine setup failed");
  const Bytes p = udp_packet(uint32_t(state.range(0)));
  for (auto _ : state) sm::disp_packet(sm::wrk_context(sm::test::engine().workers, 0), packet(p, true));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}

void BM_OutboundEspInUdp(benchmark::State& state) {
  Engine& e = engine();
  if (!e.ok) return state.SkipWithError("engine setup failed");
  sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
  const Bytes p = udp_packet(uint32_t(state.range(0)));
  for (auto _ : state)
    sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0), packet(p, false), &out,
                       1);
  sm::sadb_release(out);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}

// The same through an SA that may not run on two processors at once: its work queue on every packet, and with
// several threads, packets waiting for the worker that holds the SA.
void BM_OutboundEspInUdpQueued(benchmark::State& state) {
  Engine& e = engine();
  if (!e.ok) return state.SkipWithError("engine setup failed");
  sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 4);
  const Bytes p = udp_packet(uint32_t(state.range(0)));
  for (auto _ : state) sm::disp_out_ipsec(sm::test::engine().disp, nullptr, packet(p, false), &out, 1);
  sm::sadb_release(out);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}

// Received ESP in UDP: each iteration carries the next sequence number, so the replay window accepts it.
void BM_InboundEspInUdp(benchmark::State& state) {
  Engine& e = engine();
  if (!e.ok) return state.SkipWithError("engine setup failed");
  sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
  const Bytes p = udp_packet(uint32_t(state.range(0)));
  std::vector<Bytes> wire;
  for (int i = 0; i < 4096; ++i) {
    sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0), packet(p, false), &out,
                       1);
    wire.push_back(e.port.last);
  }
  sm::sadb_release(out);
  size_t i = 0;
  for (auto _ : state) {
    if (i == wire.size()) {
      state.PauseTiming();
      out = sm::sadb_find_by_id(sm::test::engine().sadb, 2);
      for (Bytes& w : wire) {
        sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0), packet(p, false),
                           &out, 1);
        w = e.port.last;
      }
      sm::sadb_release(out);
      i = 0;
      state.ResumeTiming();
    }
    sm::disp_packet(sm::wrk_context(sm::test::engine().workers, 0), packet(wire[i++], true));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}

BENCHMARK(BM_InboundPass)->Arg(64)->Arg(1372);
BENCHMARK(BM_OutboundEspInUdp)->Arg(64)->Arg(1372);
BENCHMARK(BM_InboundEspInUdp)->Arg(64)->Arg(1372);
BENCHMARK(BM_OutboundEspInUdpQueued)->Arg(1372)->Threads(1)->Threads(4);

}  // namespace
