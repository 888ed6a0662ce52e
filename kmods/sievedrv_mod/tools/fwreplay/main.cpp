// fwreplay: replays a capture file through the packet engine on the in-memory port, with one filter over every
// packet that carries the given firewall procedures. Prints each packet's verdict and the procedure that decided;
// the packets that leave the engine (sent or delivered, as the procedures left them) go to the output file.
//
//   fwreplay [--local ADDR] [--drop] --proc TEXT [--proc TEXT]... IN.pcap OUT.pcap
//
// A packet from ADDR (default 10.0.0.1, the engine's own address) is outgoing, any other incoming. The filter
// passes what no procedure decides, or drops it with --drop. Output lines: "<n> <in|out> <PASS|DROP> <procedure>",
// the procedure "-" when the filter itself decided, and "<n> skipped" for a record without a whole IPv4 packet.
// With --track-tcp every TCP segment of the file also runs through one connection-tracking record, as a procedure
// that follows a connection would run it, and a line "<n> tcp <local state> <remote state> <lifetime>" follows its
// verdict (the lifetime the connection's dynamic filter would have after the segment, "-" while it has none).
#include <kernel/kapi.h>
#include <kernel/packet_port.h>

#include <arpa/inet.h>

#include <cstdio>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "disp/disp.h"
#include "filter/timer_wheel.h"
#include "fwproc/tcp_track.h"
#include "pcap/wire.h"
#include "pcap_file.h"
#include "tests/fw_port_rig.h"

namespace sm = sievedrv_mod;

namespace {

// Keeps what leaves the engine for the current packet.
class CollectingPort : public kapi::MemoryPacketPort {
public:
  bool send(const uint8_t* p, uint32_t n) override { return keep(p, n), true; }
  bool deliver_local(const uint8_t* p, uint32_t n) override { return keep(p, n), true; }
  uint32_t leave(bool, const kapi::KPacketOut* packets, uint32_t count) override {
    for (uint32_t i = 0; i < count; ++i) keep(packets[i].data, packets[i].length);
    return count;
  }
  void verdict(uint64_t, const uint8_t* p, uint32_t n) override {
    if (p) keep(p, n);
  }
  void release(uint64_t, bool, const uint8_t* p, uint32_t n, const kapi::KPacketOut* extra, uint32_t count) override {
    if (p) keep(p, n);
    leave(false, extra, count);
  }
  std::vector<std::vector<uint8_t>> take() {
    std::vector<std::vector<uint8_t>> v;
    v.swap(left_);
    return v;
  }

private:
  void keep(const uint8_t* p, uint32_t n) { left_.emplace_back(p, p + n); }
  std::vector<std::vector<uint8_t>> left_;
};

// A procedure that loops a packet back hands it to a worker; the packets it makes count for the packet that made
// them. Waits until the ring is empty and every worker has finished what it took (a call on every worker runs
// between packets), again while that brought more packets, within two seconds in all.
void wait_for_workers(CollectingPort& port, std::vector<std::vector<uint8_t>>& left) {
  sm::WorkerState& ws = sm::test::engine().workers;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    while (sm::ring_not_empty(sm::wrk_ring(ws)) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sm::wrk_call_all(
        ws, [](sm::proc_ctx*, void*) {}, nullptr);
    auto more = port.take();
    if (more.empty() || std::chrono::steady_clock::now() >= limit) break;
    for (auto& p : more) left.push_back(std::move(p));
  }
}

// The procedure event of the packet in flight.
struct Decision {
  bool seen = false;
  std::string procedure;
};

void on_event(uint32_t family, uint32_t index, uint64_t, const sm::LogArgs* args, void* arg) {
  const bool fw =
      (family == 0 && index == sm::kDispInFwActionEvent) || (family == 1 && index == sm::kDispOutFwActionEvent);
  if (!fw || !args) return;
  auto* d = static_cast<Decision*>(arg);
  d->seen = true;
  d->procedure = std::string(args->t[0]);
}

int usage(const char* why) {
  std::fprintf(stderr,
               "fwreplay: %s\nusage: fwreplay [--local ADDR] [--drop] [--track-tcp] --proc TEXT [--proc TEXT]... "
               "IN.pcap OUT.pcap\n",
               why);
  return 2;
}

// One TCP connection's tracking record fed with the file's TCP segments, on a filter of the engine's own that
// matches no packet (the tracker names it in its messages).
class Tracker {
public:
  bool start() {
    filter_ = sm::filt_push_driver_filter(sm::test::engine().filter, "fwreplay", sm::kFiltPass, 0, {});
    if (filter_) sm::filt_ref(filter_);
    return filter_ != nullptr;
  }
  ~Tracker() {
    if (filter_) {
      sm::filt_kill_driver_filter(filter_);
      sm::filt_release(filter_);
    }
  }
  // The segment in `ip` (IPv4, whole); false when no packet buffer was had.
  bool track(bool inbound, const std::vector<uint8_t>& ip) {
    sm::pkt_seg* seg = nullptr;
    uint8_t* at = sm::pkt_alloc(&seg, 0, 0, uint32_t(ip.size()), 0);
    if (!at) return false;
    std::memcpy(at, ip.data(), ip.size());
    sm::pkt_desc* d = sm::pkt_desc_alloc(seg, inbound ? sm::kPktReceived : 0);
    if (!d) return false;
    sm::pkt_selector sel{};
    sm::fwproc_ctx ctx{};
    ctx.packet = d;
    ctx.selector = &sel;
    ctx.filter = filter_;
    ctx.log_threshold = 4;
    ctx.current_name = "fwreplay";
    sm::tcp_track_packet(&ctx, &lifetime_, nullptr, &record_);
    sm::pkt_release(d);
    return true;
  }
  std::string line() const {
    std::string s =
        std::string(sm::tcp_state_name(record_.local.state)) + " " + sm::tcp_state_name(record_.remote.state) + " ";
    return s + (lifetime_ == kNone ? std::string("-") : std::to_string(lifetime_));
  }

private:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  sm::filt_obj* filter_ = nullptr;
  sm::tcp_track record_;
  uint32_t lifetime_ = kNone;
};

}  // namespace

int main(int argc, char** argv) {
  std::string local = "10.0.0.1";
  bool drop = false, track_tcp = false;
  std::vector<std::string> procs, files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--local" || a == "--proc") && i + 1 < argc) {
      (a == "--local" ? local = argv[++i] : procs.emplace_back(argv[++i]));
    } else if (a == "--drop") {
      drop = true;
    } else if (a == "--track-tcp") {
      track_tcp = true;
    } else if (a.rfind("--", 0) == 0) {
      return usage(("unknown or incomplete option " + a).c_str());
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2) return usage("give one input and one output file");
  if (procs.empty()) return usage("give at least one --proc");
  in_addr local_addr{};
  if (inet_pton(AF_INET, local.c_str(), &local_addr) != 1) return usage(("not an IPv4 address: " + local).c_str());

  std::string error;
  fwreplay::PcapReader reader;
  if (!reader.open(files[0], &error)) return std::fprintf(stderr, "fwreplay: %s\n", error.c_str()), 1;
  fwreplay::PcapWriter writer;
  if (!writer.open(files[1], reader.nanoseconds(), &error))
    return std::fprintf(stderr, "fwreplay: %s\n", error.c_str()), 1;

  kapi::dbg_set_file("/dev/null");
  // Dynamic filters the procedures ask for expire on the timer wheel.
  sm::FilterState& filters = sm::test::engine().filter;
  if (sm::vpn_timers_table_init(filters.timers) != 0) return std::fprintf(stderr, "fwreplay: no timer wheel\n"), 1;
  struct WheelStop {
    sm::FilterState& fs;
    ~WheelStop() { sm::vpn_timers_table_fini(fs.timers); }
  } wheel_stop{filters};
  CollectingPort port;
  sm::test::FwPortRig rig(port, local.c_str());
  if (!rig.ok()) return std::fprintf(stderr, "fwreplay: %s\n", rig.error().c_str()), 1;
  // Log level 2: the dispatcher reports which procedure decided.
  if (!rig.push_filter(1, drop ? sm::kFiltDrop : sm::kFiltPass, procs, 2))
    return std::fprintf(stderr, "fwreplay: the engine refused the procedures\n"), 1;
  Tracker tracker;
  if (track_tcp && !tracker.start()) return std::fprintf(stderr, "fwreplay: no filter for the tracker\n"), 1;
  Decision decision;
  sm::DispState& ds = sm::test::engine().disp;
  sm::disp_set_event_tap(ds, on_event, &decision);

  int status = 0;
  fwreplay::CapturedPacket packet;
  for (uint64_t n = 1;; ++n) {
    if (!reader.next(&packet, &error)) {
      if (!error.empty()) {
        std::fprintf(stderr, "fwreplay: packet %llu: %s\n", static_cast<unsigned long long>(n), error.c_str());
        status = 1;
      }
      break;
    }
    if (packet.ip.empty()) {
      std::printf("%llu skipped\n", static_cast<unsigned long long>(n));
      continue;
    }
    const bool outgoing = std::memcmp(packet.ip.data() + 12, &local_addr, 4) == 0;
    decision = {};
    if (!rig.run(!outgoing, packet.ip.data(), uint32_t(packet.ip.size()))) {
      std::fprintf(stderr, "fwreplay: packet %llu: no packet buffer\n", static_cast<unsigned long long>(n));
      status = 1;
      break;
    }
    auto left = port.take();
    wait_for_workers(port, left);
    for (const auto& p : left) {
      if (!writer.write(packet.seconds, packet.fraction, p)) {
        std::fprintf(stderr, "fwreplay: %s: write failed\n", files[1].c_str());
        status = 1;
      }
    }
    std::printf("%llu %s %s %s\n", static_cast<unsigned long long>(n), outgoing ? "out" : "in",
                left.empty() ? "DROP" : "PASS",
                decision.seen && !decision.procedure.empty() ? decision.procedure.c_str() : "-");
    if (track_tcp && packet.ip[9] == 6) {
      if (!tracker.track(!outgoing, packet.ip)) {
        std::fprintf(stderr, "fwreplay: packet %llu: no packet buffer\n", static_cast<unsigned long long>(n));
        status = 1;
        break;
      }
      std::printf("%llu tcp %s\n", static_cast<unsigned long long>(n), tracker.line().c_str());
    }
  }
  sm::disp_set_event_tap(ds, nullptr, nullptr);
  if (!writer.close()) {
    std::fprintf(stderr, "fwreplay: %s: write failed\n", files[1].c_str());
    status = 1;
  }
  return status;
}
