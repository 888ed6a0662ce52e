// Packets through the driver's ring and workers, from a port that feeds 64-byte UDP packets and counts verdicts:
// the cost of the capture path itself with 1, 2 and all workers, and what the sequence-number turn adds to it;
// then, between network namespaces, 64-byte UDP round trips and iperf3 TCP throughput through the netfilter queue
// beside the same path without the rules.
#include <benchmark/benchmark.h>
#include <kernel/kapi.h>
#include <kernel/nfq_port.h>
#include <kernel/packet_port.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "core/cksum.h"
#include "pcap/niid.h"
#include "pcap/port.h"
#include "pcap/protect.h"
#include "pcap/workers.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;
using Clock = std::chrono::steady_clock;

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
  void feed(uint64_t id, const std::vector<uint8_t>& p, bool mixed = true) {
    kapi::KPacket k;
    k.id = id;
    k.inbound = mixed && (id & 1);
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
  sm::pcap_wrap_init_(sm::test::engine().workers, workers, 512);
  sm::pcap_wrap_threads_init(sm::test::engine().workers, sm::pkt_process_unchanged, nullptr);
  sm::PortState ports;
  sm::test::EngineNiid niid;
  sm::PolicyState policy;
  sm::test::EngineProtect protect;
  sm::CaptureState capture{&ports, &niid, &policy, &protect, &sm::test::engine().workers};
  sm::niid_reset(niid, true);
  CountingPort port;
  std::string error;
  sm::pcap_port_attach(capture, &port, &error);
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
  sm::pcap_port_detach(capture);
  sm::niid_free(niid);
  sm::pcap_wrap_fini(sm::test::engine().workers);
}
BENCHMARK(BM_CapturePath)->Arg(1)->Arg(2)->Arg(0)->UseRealTime();

// Sent packets only, each taking its sequence-number turn before it passes (second argument 1) or not (0), with
// 1, 2, 4 and all workers: what keeping the ring's order costs a packet. The third argument stands for the packet's
// own work, in checksum passes over 1,372 bytes: a third before the turn (classification), the rest after it (the
// transform); with none, workers reach the turn together and only wait.
struct TurnBench {
  bool turn;
  uint32_t work;
};

void busy(uint32_t passes) {
  static const std::vector<uint8_t> bytes(1372, 0x5A);
  for (uint32_t i = 0; i < passes; ++i) benchmark::DoNotOptimize(sm::inet_cksum(bytes.data(), uint32_t(bytes.size())));
}

void in_turn(sm::proc_ctx* ctx, sm::pkt_desc* d) {
  const auto& b = *static_cast<const TurnBench*>(ctx->process_arg);
  busy(b.work / 3);
  if (b.turn) {
    sm::wrk_seq_turn(ctx);
    sm::wrk_seq_done(ctx);
  }
  busy(b.work - b.work / 3);
  sm::pkt_process_unchanged(ctx, d);
}

void BM_SeqTurn(benchmark::State& state) {
  sm::WorkerState& ws = sm::test::engine().workers;
  const uint32_t workers = state.range(0) ? uint32_t(state.range(0)) : kapi::active_processors();
  TurnBench bench{state.range(1) != 0, uint32_t(state.range(2))};
  sm::pcap_wrap_init_(ws, workers, 512);
  sm::pcap_wrap_threads_init(ws, in_turn, &bench);
  sm::PortState ports;
  sm::test::EngineNiid niid;
  sm::PolicyState policy;
  sm::test::EngineProtect protect;
  sm::CaptureState capture{&ports, &niid, &policy, &protect, &ws};
  sm::niid_reset(niid, true);
  CountingPort port;
  std::string error;
  sm::pcap_port_attach(capture, &port, &error);
  std::vector<uint8_t> p(64, 0);
  p[0] = 0x45;
  p[3] = 64;
  p[9] = 17;
  const uint64_t late = ws.seq_late.load();
  uint64_t id = 1, fed = 0;
  for (auto _ : state) {
    port.feed(id++, p, false);
    ++fed;
    while (fed - port.passed.load(std::memory_order_relaxed) - port.dropped.load(std::memory_order_relaxed) > 256)
      std::this_thread::yield();
  }
  while (port.passed.load() + port.dropped.load() < fed) std::this_thread::yield();
  state.SetItemsProcessed(int64_t(fed));
  state.counters["late"] = double(ws.seq_late.load() - late);
  sm::pcap_port_detach(capture);
  sm::niid_free(niid);
  sm::pcap_wrap_fini(ws);
}
BENCHMARK(BM_SeqTurn)->ArgsProduct({{1, 2, 4, 0}, {0, 1}, {0, 30}})->UseRealTime();

// A namespace of this process with a veth pair to a peer namespace, where a thread echoes UDP (root only).
int run(const std::vector<std::string>& argv) {
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct NetEnv {
  bool ok = false;
  std::string peer;
  std::atomic<bool> stop{false};
  std::thread echo;
  NetEnv() {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return;
    peer = "vtbench_" + std::to_string(getpid());
    if (run({"ip", "netns", "add", peer}) != 0) return;
    for (const auto& c : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", peer},
             {"ip", "addr", "add", "10.52.0.1/24", "dev", "va"},
             {"ip", "link", "set", "va", "up"},
             {"ip", "-n", peer, "addr", "add", "10.52.0.2/24", "dev", "vb"},
             {"ip", "-n", peer, "link", "set", "vb", "up"}})
      if (run(c) != 0) return;
    const int nsfd = open(("/run/netns/" + peer).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    std::atomic<int> ready{0};
    echo = std::thread([this, nsfd, &ready] {
      if (setns(nsfd, CLONE_NEWNET) != 0) {
        ready = -1;
        return;
      }
      const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(7);
      at.sin_addr.s_addr = inet_addr("10.52.0.2");
      timeval tv{0, 100000};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      ready = bind(s, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 ? 1 : -1;
      char buf[2048];
      while (!stop.load()) {
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        const ssize_t n = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) sendto(s, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
      close(s);
    });
    while (ready.load() == 0) std::this_thread::yield();
    close(nsfd);
    ok = ready.load() == 1;
  }
  ~NetEnv() {
    stop = true;
    if (echo.joinable()) echo.join();
    if (!peer.empty()) run({"ip", "netns", "del", peer});
  }
};

NetEnv& net_env() {
  static NetEnv env;
  return env;
}

// The engine on the netfilter queue with `workers` workers that pass every packet unchanged, from start() to the
// end of the scope.
struct QueueCapture {
  std::unique_ptr<kapi::NfqPacketPort> port;
  sm::PortState ports;
  sm::test::EngineNiid niid;
  sm::PolicyState policy;
  sm::test::EngineProtect protect;
  sm::CaptureState capture{&ports, &niid, &policy, &protect, &sm::test::engine().workers};
  bool start(uint32_t workers, benchmark::State& state) {
    sm::pcap_wrap_init_(sm::test::engine().workers, workers, 512);
    sm::pcap_wrap_threads_init(sm::test::engine().workers, sm::pkt_process_unchanged, nullptr);
    sm::niid_reset(niid, true);
    kapi::NfqOptions o;
    o.queues = uint16_t(workers);
    port = std::make_unique<kapi::NfqPacketPort>(o);
    std::string error;
    if (sm::pcap_port_attach(capture, port.get(), &error)) return true;
    state.SkipWithError(error.c_str());
    port.reset();
    sm::niid_free(niid);
    sm::pcap_wrap_fini(sm::test::engine().workers);
    return false;
  }
  ~QueueCapture() {
    if (!port) return;
    sm::pcap_port_detach(capture);
    port.reset();
    sm::niid_free(niid);
    sm::pcap_wrap_fini(sm::test::engine().workers);
  }
};

// 64-byte UDP packets (36 bytes of data) to the echo and back, one at a time: round trips per second and the
// round-trip time; argument -1 without the engine's rules, else the number of workers (0: all).
void BM_UdpRoundTrip(benchmark::State& state) {
  NetEnv& env = net_env();
  if (!env.ok) {
    state.SkipWithError("needs root, ip and iptables");
    return;
  }
  const bool capture = state.range(0) >= 0;
  QueueCapture queue;
  if (capture && !queue.start(state.range(0) ? uint32_t(state.range(0)) : kapi::active_processors(), state)) return;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  to.sin_addr.s_addr = inet_addr("10.52.0.2");
  connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  timeval tv{1, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char data[36] = {}, back[64];
  int64_t lost = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    send(s, data, sizeof(data), 0);
    if (recv(s, back, sizeof(back), 0) != ssize_t(sizeof(data))) ++lost;
  }
  close(s);
  state.SetItemsProcessed(state.iterations());
  state.counters["lost"] = double(lost);
  // Against the same namespaces without the rules (run first): the round trip the capture adds and the ratio of
  // round trips per second.
  static double plain_us = 0;
  const double us = double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) / 1000.0 /
                    double(state.iterations() ? state.iterations() : 1);
  state.counters["rtt_us"] = us;
  if (!capture) plain_us = us;
  if (capture && plain_us > 0) {
    state.counters["added_us"] = us - plain_us;
    state.counters["vs_plain"] = plain_us / us;
  }
}
BENCHMARK(BM_UdpRoundTrip)->Arg(-1)->Arg(1)->Arg(2)->Arg(0)->UseRealTime();

// The output of a command line.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// The number after "bits_per_second" in iperf3's JSON summary of what the receiver got; 0 when absent.
double received_bits_per_second(const std::string& json) {
  const size_t sum = json.find("\"sum_received\"");
  if (sum == std::string::npos) return 0;
  const size_t key = json.find("\"bits_per_second\"", sum);
  if (key == std::string::npos) return 0;
  const size_t colon = json.find(':', key);
  return colon == std::string::npos ? 0 : std::strtod(json.c_str() + colon + 1, nullptr);
}

// iperf3 TCP throughput to a server in the peer namespace for one second per iteration; argument -1 without the
// engine's rules, else the number of workers (0: all). vs_plain is the ratio to the run without rules.
void BM_Iperf3Tcp(benchmark::State& state) {
  NetEnv& env = net_env();
  if (!env.ok) {
    state.SkipWithError("needs root, ip and iptables");
    return;
  }
  if (output_of("command -v iperf3").empty()) {
    state.SkipWithError("iperf3 is not installed");
    return;
  }
  const bool capture = state.range(0) >= 0;
  QueueCapture queue;
  if (capture && !queue.start(state.range(0) ? uint32_t(state.range(0)) : kapi::active_processors(), state)) return;
  const pid_t server = fork();
  if (server == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("ip", "ip", "netns", "exec", env.peer.c_str(), "iperf3", "-s", "-B", "10.52.0.2", "-p", "5252",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  double bits = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    std::string json;
    // The server may still be starting: a refused first attempt is tried again.
    for (int attempt = 0; attempt < 50; ++attempt) {
      json = output_of("iperf3 -c 10.52.0.2 -p 5252 -t 1 -J 2>/dev/null");
      if (received_bits_per_second(json) > 0) break;
      usleep(100 * 1000);
    }
    bits += received_bits_per_second(json);
    ++runs;
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  static double plain = 0;
  const double gbit = runs ? bits / double(runs) / 1e9 : 0;
  state.counters["Gbit/s"] = gbit;
  if (!capture) plain = gbit;
  if (capture && plain > 0) state.counters["vs_plain"] = gbit / plain;
}
BENCHMARK(BM_Iperf3Tcp)->Arg(-1)->Arg(1)->Arg(2)->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
