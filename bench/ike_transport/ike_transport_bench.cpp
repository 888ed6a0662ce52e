// The IKE transport's ingress beside plain baselines: IKE datagrams from the IKE port through the event manager's
// UDP path to the engine's entry under a flood of IKE_SA_INIT requests, beside a recvmmsg loop on the same
// address; ESP-in-TCP frames through the stream reader to the packet driver's entry, beside iperf3 over the
// loopback (when it is installed).
#include <ike/tcp_stream.h>
#include <ike/transport.h>

#include <notifyhub/notifyhub.h>
#include <optstore/listener.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wire/bytes.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kAddress = 0x7F2C0001;  // 127.44.0.1
constexpr uint16_t kIkePort = 500;
constexpr uint16_t kNattPort = 4500;
constexpr uint16_t kTcpPort = 4500;
constexpr int kDatagramsPerIteration = 1000;
constexpr size_t kEspPacket = 1400;

std::atomic<int64_t> g_datagrams{0};
std::atomic<int64_t> g_esp_bytes{0};
// The count the measuring thread waits for: it sleeps meanwhile instead of taking a core from the pool.
std::atomic<int64_t> g_target{0};
std::mutex g_reached_lock;
std::condition_variable g_reached;

void count_datagram(const IkeEndpointRecord&, const IkeEndpointRecord&, void* datagram, uint32_t) {
  EM_FreeData(datagram);
  if (g_datagrams.fetch_add(1, std::memory_order_acq_rel) + 1 == g_target.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(g_reached_lock);
    g_reached.notify_one();
  }
}

// False when the count is not reached within 30 s (the flood stopped getting through).
bool wait_for_datagrams(int64_t count) {
  std::unique_lock<std::mutex> guard(g_reached_lock);
  g_target.store(count, std::memory_order_release);
  return g_reached.wait_for(guard, std::chrono::seconds(30),
                            [count] { return g_datagrams.load(std::memory_order_acquire) >= count; });
}

// An IKE_SA_INIT request's shape: header, SA, KE, Nonce; 312 bytes.
std::vector<uint8_t> sa_init_request() {
  std::vector<uint8_t> m(312, 0);
  for (int i = 0; i < 8; ++i) m[i] = static_cast<uint8_t>(0x11 * (i + 1));
  m[16] = 33;                            // SA
  m[17] = 0x20;                          // IKEv2
  m[18] = 34;                            // IKE_SA_INIT
  m[19] = 0x08;                          // initiator
  wire::store_be32(m.data() + 24, 312);  // length
  return m;
}

class Flood {
public:
  Flood(uint32_t address, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(port);
    connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // 32 requests per system call: the sender outpaces any receiver, so the receiving side sets the rate.
    thread_ = std::thread([this] {
      std::vector<uint8_t> payload = sa_init_request();
      constexpr int kBurst = 32;
      iovec iov{payload.data(), payload.size()};
      std::vector<mmsghdr> burst(kBurst);
      for (mmsghdr& m : burst) {
        m = mmsghdr{};
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
      }
      while (!stop_.load(std::memory_order_relaxed))
        if (sendmmsg(fd_, burst.data(), kBurst, 0) < 0) std::this_thread::yield();
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Settings {
  Settings(bool tcp) {
    auto& ike = ZOZIDUV::server.IKE;
    ike.IKE_CLIENT.set(false);
    ike.IKE_PORT.set(kIkePort);
    ike.NATT_PORT.set(kNattPort);
    ike.IKETCP_ENABLED.set(tcp ? 1 : 0);
    ike.IKETCP_PORT.set(kTcpPort);
  }
};

void start_transport(bool tcp) {
  Settings settings(tcp);
  IkeTransportConfig config;
  config.addresses = [](std::vector<uint32_t>& out) { out = {kAddress}; };
  config.deliver = count_datagram;
  config.esp = [](const uint8_t*, size_t, const uint8_t*, size_t length) {
    g_esp_bytes.fetch_add(static_cast<int64_t>(length), std::memory_order_release);
    return true;
  };
  ike_transport_start(std::move(config));
}

void BM_IkeIngress_Transport(benchmark::State& state) {
  if (InitNotifyhub() != 0) {
    state.SkipWithError("InitNotifyhub failed");
    return;
  }
  start_transport(false);
  if (ike_transport_udp_endpoints().size() != 2) {
    state.SkipWithError("the IKE port could not be opened (root needed)");
  } else {
    g_datagrams = 0;
    int64_t received = 0;
    Flood flood(kAddress, kIkePort);
    for (auto _ : state) {
      received += kDatagramsPerIteration;
      if (!wait_for_datagrams(received)) {
        state.SkipWithError("the datagrams stopped arriving");
        break;
      }
    }
    state.SetItemsProcessed(received);
  }
  ike_transport_stop();
  FreeNotifyhub();
}
BENCHMARK(BM_IkeIngress_Transport)->UseRealTime();

// The same datagrams read by recvmmsg in batches of 64 on a socket with the event manager's receive buffer.
void BM_IkeIngress_Recvmmsg(benchmark::State& state) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int rcvbuf = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(kAddress);
  local.sin_port = htons(kIkePort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    state.SkipWithError("port 500 could not be bound (root needed)");
    close(fd);
    return;
  }
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  constexpr int kBatch = 64;
  std::vector<char> buffers(kBatch * 2048);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = iovec{buffers.data() + i * 2048, 2048};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int64_t received = 0;
  {
    Flood flood(kAddress, kIkePort);
    for (auto _ : state) {
      int64_t got = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (got < kDatagramsPerIteration && std::chrono::steady_clock::now() < deadline) {
        const int n = recvmmsg(fd, msgs.data(), kBatch, 0, nullptr);
        if (n > 0) got += n;
      }
      received += got;
      if (got < kDatagramsPerIteration) {
        state.SkipWithError("the datagrams stopped arriving");
        break;
      }
    }
  }
  state.SetItemsProcessed(received);
  close(fd);
}
BENCHMARK(BM_IkeIngress_Recvmmsg)->UseRealTime();

// ESP packets framed for IKE over TCP, sent as fast as the connection takes them.
void BM_EspOverTcp_Transport(benchmark::State& state) {
  if (InitNotifyhub() != 0) {
    state.SkipWithError("InitNotifyhub failed");
    return;
  }
  start_transport(true);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kAddress);
  to.sin_port = htons(kTcpPort);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    state.SkipWithError("no IKE-over-TCP listener");
  } else {
    // 64 frames per write.
    std::vector<uint8_t> block(IKE_TCP_PREFIX, IKE_TCP_PREFIX + sizeof IKE_TCP_PREFIX);
    send(fd, block.data(), block.size(), 0);
    block.clear();
    for (int i = 0; i < 64; ++i) {
      wire::Writer(block).u16(static_cast<uint16_t>(kEspPacket + 2));
      for (size_t j = 0; j < kEspPacket; ++j) block.push_back(static_cast<uint8_t>(j == 0 ? 0x12 : j));
    }
    g_esp_bytes = 0;
    int64_t sent = 0;
    for (auto _ : state) {
      for (size_t at = 0; at < block.size();) {
        const ssize_t n = send(fd, block.data() + at, block.size() - at, 0);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      sent += 64 * kEspPacket;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_esp_bytes.load(std::memory_order_acquire) < sent && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    if (g_esp_bytes.load(std::memory_order_acquire) < sent) state.SkipWithError("the ESP frames stopped arriving");
    state.SetBytesProcessed(sent);
  }
  close(fd);
  ike_transport_stop();
  FreeNotifyhub();
}
BENCHMARK(BM_EspOverTcp_Transport)->UseRealTime();

// iperf3 over the loopback for five seconds: its receiver's rate (Mbit/s), as bytes per second.
void BM_EspOverTcp_Iperf3(benchmark::State& state) {
  if (std::system("command -v iperf3 > /dev/null 2>&1") != 0) {
    state.SkipWithError("iperf3 is not installed");
    return;
  }
  double megabits = 0;
  for (auto _ : state) {
    std::system("iperf3 -s -1 -B 127.44.0.2 -p 45201 > /dev/null 2>&1 &");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    FILE* out = popen("iperf3 -c 127.44.0.2 -p 45201 -t 5 -f m 2>/dev/null | grep receiver", "r");
    char line[512] = {};
    if (out != nullptr) {
      if (std::fgets(line, sizeof line, out) == nullptr) line[0] = 0;
      pclose(out);
    }
    const char* rate = std::strstr(line, "Bytes");
    if (rate != nullptr) megabits = std::strtod(rate + 5, nullptr);
  }
  state.counters["bytes_per_second"] = megabits * 1e6 / 8;
}
BENCHMARK(BM_EspOverTcp_Iperf3)->Iterations(1)->UseRealTime();

}  // namespace
