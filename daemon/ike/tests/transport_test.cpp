// The IKE transport over loopback addresses of 127.43/16: sockets per address, reconfiguration, sending and
// receiving over UDP, and IKE over TCP with a plain client socket.
#include <ike/neighbours.h>
#include <ike/tcp_stream.h>
#include <ike/transport.h>

#include <notifyhub/notifyhub.h>
#include <optstore/listener.h>

#include <vt_test/child_clients.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// 127.43.N.1 to 3, N from the test's name: CTest runs the tests of this program side by side.
uint32_t A1, A2, A3;

void choose_addresses() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  uint32_t hash = 2166136261u;
  for (const char* p : {info->test_suite_name(), ".", info->name()})
    for (; *p != 0; ++p) hash = (hash ^ static_cast<uint8_t>(*p)) * 16777619u;
  const uint32_t net = 0x7F2B0000 | (hash % 251 + 1) << 8;
  A1 = net | 1;
  A2 = net | 2;
  A3 = net | 3;
}
// Below the kernel's ephemeral range (any program's unbound socket may hold a port of that range on every
// address); IKE_PORT + 1 is the port a test moves to.
constexpr uint16_t IKE_PORT = 14771;
constexpr uint16_t NATT_PORT = 14774;
constexpr uint16_t TCP_PORT = 14775;

struct Received {
  IkeEndpointRecord peer;
  IkeEndpointRecord local;
  Bytes bytes;
};

struct Recorder {
  std::mutex lock;
  // Held by a test to stop the tick at its receive-timeout record (135). A lock of its own: the transport writes
  // other records under its table lock, which a test holding this one may take.
  std::mutex stallTimeout;
  std::vector<uint32_t> addresses;
  std::vector<Received> datagrams;
  std::vector<std::pair<uint16_t, std::string>> messages;
  std::vector<Bytes> esp;  // header and packet
  std::vector<uint32_t> clears;
  std::vector<std::string> engine;  // connected and lost reports
  std::atomic<uint64_t> espCount{0};
  std::atomic<bool> slowDriver{false};  // the driver takes each ESP packet slowly and none is kept

  template <typename T>
  T read(T Recorder::*field) {
    std::lock_guard<std::mutex> guard(lock);
    return this->*field;
  }
  size_t count(uint16_t id, const std::string& part = "") {
    std::lock_guard<std::mutex> guard(lock);
    return std::count_if(messages.begin(), messages.end(),
                         [&](const auto& m) { return m.first == id && m.second.find(part) != std::string::npos; });
  }
};

Recorder* g_recorder = nullptr;

void sink(const IkeEndpointRecord& peer, const IkeEndpointRecord& local, void* datagram, uint32_t length) {
  auto* bytes = static_cast<uint8_t*>(datagram);
  {
    std::lock_guard<std::mutex> guard(g_recorder->lock);
    g_recorder->datagrams.push_back(Received{peer, local, Bytes(bytes, bytes + length)});
  }
  EM_FreeData(datagram);
}

std::string text(const IkeEndpointRecord& e) {
  char out[48];
  std::snprintf(out, sizeof out, "%08X:%u/%u", e.address, e.port, e.protocol);
  return out;
}

struct Socket {
  int fd = -1;
  explicit Socket(int type) : fd(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  bool bind(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  uint16_t port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  bool connect(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  void sendTo(uint32_t address, uint16_t port, const Bytes& bytes) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              static_cast<ssize_t>(bytes.size()));
  }
  void send(const Bytes& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Reads up to the count within a second.
  Bytes receive(size_t count) {
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes out;
    while (out.size() < count) {
      uint8_t buf[70000];
      const ssize_t n = recv(fd, buf, std::min(sizeof buf, count - out.size()), 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  // True when the peer closed the connection within the wait.
  bool closedByPeer() {
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[64];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
  }
};

// Whether the UDP port is taken on that address.
bool udp_taken(uint32_t address, uint16_t port) {
  Socket s(SOCK_DGRAM);
  return !s.bind(address, port);
}

// The event manager closes a deleted socket once its socket thread lets go of it, at the latest after its poll.
bool udp_released(uint32_t address, uint16_t port) {
  return vt_test::waitUntil([&] { return !udp_taken(address, port); }, 3s);
}

bool has_udp(uint32_t address, uint16_t port) {
  for (const IkeEndpointRecord& e : ike_transport_udp_endpoints())
    if (e.address == address && e.port == port) return true;
  return false;
}

class Transport : public ::testing::Test {
protected:
  void SetUp() override {
    choose_addresses();
    g_recorder = &recorder;
    auto& ike = ZOZIDUV::server.IKE;
    saved_ = {ike.IKE_CLIENT.get(),  ike.IKETCP_ENABLED.get(),      ike.IKE_PORT.get(),           ike.NATT_PORT.get(),
              ike.IKETCP_PORT.get(), ike.IKETCP_RECV_TIMEOUT.get(), ike.IKETCP_IDLE_TIMEOUT.get()};
    ike.IKE_CLIENT.set(false);
    ike.IKETCP_ENABLED.set(0);
    ike.IKE_PORT.set(IKE_PORT);
    ike.NATT_PORT.set(NATT_PORT);
    ike.IKETCP_PORT.set(TCP_PORT);
    ASSERT_EQ(InitNotifyhub(), 0);
  }
  void TearDown() override {
    ike_transport_stop();
    FreeNotifyhub();
    auto& ike = ZOZIDUV::server.IKE;
    ike.IKE_CLIENT.set(saved_.client);
    ike.IKETCP_ENABLED.set(saved_.tcp);
    ike.IKE_PORT.set(saved_.ike);
    ike.NATT_PORT.set(saved_.natt);
    ike.IKETCP_PORT.set(saved_.tcp_port);
    ike.IKETCP_RECV_TIMEOUT.set(saved_.receive);
    ike.IKETCP_IDLE_TIMEOUT.set(saved_.idle);
    g_recorder = nullptr;
  }

  void setAddresses(std::vector<uint32_t> list) {
    std::lock_guard<std::mutex> guard(recorder.lock);
    recorder.addresses = std::move(list);
  }

  void start(std::vector<uint32_t> addresses) {
    setAddresses(std::move(addresses));
    IkeTransportConfig config;
    config.addresses = [this](std::vector<uint32_t>& out) { out = recorder.read(&Recorder::addresses); };
    config.deliver = sink;
    config.clear = [this](uint32_t mode) {
      std::lock_guard<std::mutex> guard(recorder.lock);
      recorder.clears.push_back(mode);
    };
    config.esp = [this](const uint8_t* header, size_t header_length, const uint8_t* packet, size_t length) {
      recorder.espCount.fetch_add(1);
      if (recorder.slowDriver.load()) {
        std::this_thread::sleep_for(20us);
        return true;
      }
      Bytes both(header, header + header_length);
      both.insert(both.end(), packet, packet + length);
      std::lock_guard<std::mutex> guard(recorder.lock);
      recorder.esp.push_back(both);
      return true;
    };
    config.tcpConnected = [this](uint64_t sa, const IkeEndpointRecord& local, const IkeEndpointRecord& remote) {
      std::lock_guard<std::mutex> guard(recorder.lock);
      recorder.engine.push_back("connected " + std::to_string(sa) + " " + text(local) + " " + text(remote));
    };
    config.tcpLost = [this](const IkeEndpointRecord& local, const IkeEndpointRecord& remote) {
      std::lock_guard<std::mutex> guard(recorder.lock);
      recorder.engine.push_back("lost " + text(local) + " " + text(remote));
    };
    config.observer = [this](uint16_t id, const std::string& line) {
      if (id == 135) {
        std::lock_guard<std::mutex> stall(recorder.stallTimeout);  // waits while a test holds the tick here
      }
      std::lock_guard<std::mutex> guard(recorder.lock);
      recorder.messages.emplace_back(id, line);
    };
    ike_transport_start(std::move(config));
  }

  Recorder recorder;

private:
  struct {
    bool client;
    int32_t tcp;
    uint16_t ike, natt, tcp_port;
    uint32_t receive, idle;
  } saved_{};
};

TEST_F(Transport, TwoAddressesGetFourSocketsAndChangesMoveThem) {
  start({A1, A2});
  EXPECT_EQ(ike_transport_udp_endpoints().size(), 4u);
  for (uint32_t a : {A1, A2})
    for (uint16_t p : {IKE_PORT, NATT_PORT}) EXPECT_TRUE(udp_taken(a, p)) << std::hex << a << " " << std::dec << p;
  EXPECT_EQ(recorder.count(37, "UDP"), 4u);
  EXPECT_EQ(recorder.count(36), 1u);
  uint16_t ike = 0, natt = 0;
  ike_transport_ports_in_use(ike, natt);
  EXPECT_EQ(ike, IKE_PORT);
  EXPECT_EQ(natt, NATT_PORT);

  // The same list again: nothing changes.
  uint32_t mode = 5;
  EXPECT_FALSE(ike_transport_reconfigure(mode));
  EXPECT_EQ(recorder.count(37), 4u);

  // A third address adds exactly its two sockets.
  setAddresses({A1, A2, A3});
  EXPECT_TRUE(ike_transport_reconfigure(mode));
  EXPECT_EQ(mode, 5u);
  EXPECT_EQ(recorder.count(37), 6u);
  EXPECT_TRUE(udp_taken(A3, IKE_PORT));

  // A port change moves every IKE socket, and the change back moves them again.
  ZOZIDUV::server.IKE.IKE_PORT.set(IKE_PORT + 1);
  mode = 4;
  EXPECT_TRUE(ike_transport_reconfigure(mode));
  EXPECT_TRUE(udp_released(A1, IKE_PORT));
  EXPECT_TRUE(udp_taken(A1, IKE_PORT + 1));
  EXPECT_TRUE(has_udp(A2, NATT_PORT));
  // What the clearings ask: an SA on the old port lost its socket; TCP endpoints are left to their connections.
  EXPECT_FALSE(ike_transport_serves_local(IkeEndpointRecord{A1, IKE_PORT, 17, 0}));
  EXPECT_TRUE(ike_transport_serves_local(IkeEndpointRecord{A1, IKE_PORT + 1, 17, 0}));
  EXPECT_TRUE(ike_transport_serves_local(IkeEndpointRecord{A1, TCP_PORT, 6, 0}));
  // The old sockets go as their socket thread lets go of them: the move back needs their ports free.
  for (uint32_t a : {A2, A3}) EXPECT_TRUE(udp_released(a, IKE_PORT));
  ZOZIDUV::server.IKE.IKE_PORT.set(IKE_PORT);
  EXPECT_TRUE(ike_transport_reconfigure(mode));
  EXPECT_TRUE(has_udp(A3, IKE_PORT));
  EXPECT_FALSE(has_udp(A3, IKE_PORT + 1));

  // Losing every address closes everything and turns the mode into NoIP.
  setAddresses({});
  mode = 5;
  EXPECT_TRUE(ike_transport_reconfigure(mode));
  EXPECT_EQ(mode, 6u);
  EXPECT_TRUE(ike_transport_udp_endpoints().empty());
  EXPECT_TRUE(udp_released(A1, IKE_PORT));
}

constexpr uint32_t LOOPBACK = 0x7F000001;

TEST_F(Transport, ReceivesAndSendsDatagrams) {
  start({A1, LOOPBACK});
  Socket peer(SOCK_DGRAM);
  ASSERT_TRUE(peer.bind(A2, 0));
  const Bytes request = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  peer.sendTo(A1, IKE_PORT, request);
  Bytes natt = {0, 0, 0, 0, 0x33};
  peer.sendTo(A1, NATT_PORT, natt);
  ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.read(&Recorder::datagrams).size() == 2; }, 3s));
  auto got = recorder.read(&Recorder::datagrams);
  std::sort(got.begin(), got.end(), [](const Received& a, const Received& b) { return a.local.port < b.local.port; });
  EXPECT_EQ(text(got[0].peer), text(IkeEndpointRecord{A2, peer.port(), 17, 0}));
  EXPECT_EQ(text(got[0].local), text(IkeEndpointRecord{A1, IKE_PORT, 17, 0}));
  EXPECT_EQ(got[0].bytes, request);
  EXPECT_EQ(text(got[1].local), text(IkeEndpointRecord{A1, NATT_PORT, 17, 0}));
  EXPECT_EQ(got[1].bytes, natt);

  // Out through the socket of the local endpoint; none for an endpoint without a socket.
  const Bytes answer = {9, 8, 7};
  const IkeEndpointRecord remote{A2, peer.port(), 17, 0};
  EXPECT_TRUE(ike_transport_ops().ike_transport_send_op(remote, IkeEndpointRecord{A1, NATT_PORT, 17, 0}, answer.data(),
                                                        static_cast<uint16_t>(answer.size())));
  sockaddr_in from{};
  socklen_t len = sizeof from;
  uint8_t buf[16];
  timeval tv{2, 0};
  setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(recvfrom(peer.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 3);
  EXPECT_EQ(ntohs(from.sin_port), NATT_PORT);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), A1);
  EXPECT_FALSE(
      ike_transport_ops().ike_transport_send_op(remote, IkeEndpointRecord{A2, IKE_PORT, 17, 0}, answer.data(), 3));

  // The local endpoint for a peer: the address the system would use, when a socket serves it.
  IkeEndpointRecord local{0, IKE_PORT, 0, 0};
  bool unreachable = false;
  EXPECT_TRUE(
      ike_transport_ops().ike_transport_pick_local_endpoint_op(IkeEndpointRecord{A2, 500, 17, 0}, local, &unreachable));
  EXPECT_EQ(local.address, LOOPBACK);
  local = IkeEndpointRecord{0, 1234, 0, 0};
  EXPECT_FALSE(
      ike_transport_ops().ike_transport_pick_local_endpoint_op(IkeEndpointRecord{A2, 500, 17, 0}, local, &unreachable));
  EXPECT_EQ(local.address, 0u);
  EXPECT_FALSE(unreachable);
  EXPECT_TRUE(ike_transport_ops().ike_transport_has_endpoint_op(IkeEndpointRecord{A1, IKE_PORT, 17, 0}, remote));
  EXPECT_FALSE(ike_transport_ops().ike_transport_has_endpoint_op(IkeEndpointRecord{A2, IKE_PORT, 17, 0}, remote));
}

TEST_F(Transport, ClientOnlyTakesSystemPortsAndLeavesTheWellKnownOnesFree) {
  ZOZIDUV::server.IKE.IKE_CLIENT.set(true);
  start({A1, A2});
  uint16_t ike = 0, natt = 0;
  ike_transport_ports_in_use(ike, natt);
  ASSERT_NE(ike, 0);
  ASSERT_NE(natt, 0);
  EXPECT_NE(ike, natt);
  for (uint32_t a : {A1, A2}) {
    EXPECT_TRUE(has_udp(a, ike));
    EXPECT_TRUE(has_udp(a, natt));
    EXPECT_TRUE(udp_taken(a, ike));
  }
  EXPECT_EQ(ike_transport_udp_endpoints().size(), 4u);
  if (geteuid() == 0) {
    for (uint16_t p : {500, 4500, 848}) EXPECT_TRUE(udp_released(A1, p)) << p;
  }
  // Client-only opens no listener even with IKE over TCP on.
  EXPECT_TRUE(ike_transport_tcp_listeners().empty());
}

TEST_F(Transport, ReconfigurationTimerRunsEveryModeInOrder) {
  // Nothing is armed before the start.
  ike_transport_schedule_reconfigure(5);
  start({A1});
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(recorder.read(&Recorder::clears).empty());
  // An address change followed at once by a configuration change: both run, the new address gets its sockets.
  setAddresses({A1, A2});
  ike_transport_schedule_reconfigure(5, 1);
  ike_transport_schedule_reconfigure(3, 0);
  ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.read(&Recorder::clears).size() == 2; }, 4s));
  EXPECT_EQ(recorder.read(&Recorder::clears), (std::vector<uint32_t>{5, 3}));
  EXPECT_TRUE(has_udp(A2, IKE_PORT));
  // After the stop nothing is armed.
  ike_transport_stop();
  ike_transport_schedule_reconfigure(4);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(recorder.read(&Recorder::clears).size(), 2u);
}

class TransportTcp : public Transport {
protected:
  void SetUp() override {
    Transport::SetUp();
    ZOZIDUV::server.IKE.IKETCP_ENABLED.set(1);
    start({A1, A2});
  }

  // A client connected to A1's listener, with its connection in the table.
  void connect(Socket& client) {
    ASSERT_TRUE(client.connect(A1, TCP_PORT));
    ASSERT_TRUE(vt_test::waitUntil([] { return ike_transport_tcp_connection_count() == 1; }, 3s));
  }
};

long rss_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
  std::fclose(f);
  return kib;
}

// Lowers the process's descriptor limit for the test's span.
class DescriptorLimit {
public:
  explicit DescriptorLimit(rlim_t limit) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = limit;
    setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  static size_t open() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }

private:
  rlimit saved_{};
};

Bytes frame(const Bytes& message) {
  const size_t length = message.size() + 2;
  Bytes out{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// A peer's first bytes on a connection: the stream prefix and one frame (the non-ESP marker and one byte), which
// the transport hands to the engine as a datagram.
Bytes prefix_and_first_frame() {
  Bytes hello(IKE_TCP_PREFIX, IKE_TCP_PREFIX + 6);
  const Bytes f = frame({0, 0, 0, 0, 1});
  hello.insert(hello.end(), f.begin(), f.end());
  return hello;
}

// IKE over TCP is offered from a local address while a listener serves it.
TEST_F(TransportTcp, ListenersFollowTheSetting) {
  EXPECT_EQ(ike_transport_tcp_listeners().size(), 2u);
  EXPECT_EQ(recorder.count(37, "TCP"), 2u);
  EXPECT_TRUE(ike_transport_offers_tcp(A1));
  EXPECT_FALSE(ike_transport_offers_tcp(A3));
  ZOZIDUV::server.IKE.IKETCP_ENABLED.set(0);
  uint32_t mode = 4;
  EXPECT_TRUE(ike_transport_reconfigure(mode));
  EXPECT_TRUE(ike_transport_tcp_listeners().empty());
  EXPECT_EQ(recorder.count(38, "TCP"), 2u);
  EXPECT_FALSE(ike_transport_offers_tcp(A1));
}

TEST_F(TransportTcp, MessagesReachTheEngineAndEspTheDriver) {
  Socket client(SOCK_STREAM);
  connect(client);
  const Bytes ike = {0, 0, 0, 0, 0xA1, 0xA2};
  Bytes stream(IKE_TCP_PREFIX, IKE_TCP_PREFIX + 6);
  for (const Bytes& m : {ike, Bytes{1, 2, 3}, Bytes{0xFF}}) {
    const Bytes f = frame(m);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  client.send(stream);
  ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.read(&Recorder::datagrams).size() == 2; }, 3s));
  const auto got = recorder.read(&Recorder::datagrams);
  EXPECT_EQ(got[0].bytes, ike);
  EXPECT_EQ(got[0].local.protocol, 6);
  EXPECT_EQ(got[0].local.address, A1);
  EXPECT_EQ(got[0].local.port, TCP_PORT);
  EXPECT_EQ(got[0].peer.port, client.port());
  EXPECT_EQ(got[1].bytes, Bytes{0xFF});
  ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.read(&Recorder::esp).size() == 1; }, 3s));
  const Bytes esp = recorder.read(&Recorder::esp)[0];
  ASSERT_EQ(esp.size(), 23u);
  EXPECT_EQ(esp[0], 0x45);
  EXPECT_EQ(esp[3], 23);
  EXPECT_EQ(esp[9], 50);
  EXPECT_EQ(Bytes(esp.begin() + 20, esp.end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(recorder.count(133, "passive"), 1u);

  // Back through the connection: one frame per message; too long a message is dropped and still answers true.
  const IkeEndpointRecord local = got[0].local, peer = got[0].peer;
  const Bytes reply = {0, 0, 0, 0, 7};
  ASSERT_TRUE(ike_transport_ops().ike_transport_send_op(peer, local, reply.data(), 5));
  EXPECT_EQ(client.receive(7), frame(reply));
  Bytes big(65533, 0);
  ASSERT_TRUE(ike_transport_ops().ike_transport_send_op(peer, local, big.data(), 65533));
  const Bytes got_big = client.receive(65535);
  ASSERT_EQ(got_big.size(), 65535u);
  EXPECT_EQ(got_big[0], 0xFF);
  EXPECT_EQ(got_big[1], 0xFF);
  Bytes bigger(65534, 0);
  EXPECT_TRUE(ike_transport_ops().ike_transport_send_op(peer, local, bigger.data(), 65534));
  EXPECT_FALSE(ike_transport_ops().ike_transport_send_op(IkeEndpointRecord{A2, 9, 6, 0}, local, reply.data(), 5));

  // Held twice: the first release keeps it, the second closes it as this side's close.
  const uint64_t held = ike_transport_ops().ike_transport_tcp_hold_op(local, peer);
  EXPECT_NE(held, 0u);
  EXPECT_EQ(ike_transport_ops().ike_transport_tcp_hold_op(local, peer), held);
  ike_transport_ops().ike_transport_tcp_release_op(local, peer, 0, true, false);  // held: stays
  ike_transport_ops().ike_transport_tcp_release_op(local, peer, held, false, false);
  EXPECT_EQ(ike_transport_tcp_connection_count(), 1u);
  ike_transport_ops().ike_transport_tcp_release_op(local, peer, held, false, false);
  EXPECT_EQ(ike_transport_tcp_connection_count(), 0u);
  EXPECT_EQ(recorder.count(134, "active"), 1u);
  EXPECT_TRUE(client.closedByPeer());
}

TEST_F(TransportTcp, BrokenStreamsAreClosed) {
  struct Case {
    Bytes stream;
    const char* why;
  };
  const std::vector<Case> cases = {
      {{'I', 'K', 'E', 'T', 'C', 'Q'}, "no IKETCP prefix"},
      {{'I', 'K', 'E', 'T', 'C', 'P', 0, 0}, "invalid message length"},
      {{'I', 'K', 'E', 'T', 'C', 'P', 0, 1}, "invalid message length"},
  };
  size_t n = 0;
  std::map<std::string, size_t> seen;
  for (const Case& c : cases) {
    Socket client(SOCK_STREAM);
    connect(client);
    client.send(c.stream);
    EXPECT_TRUE(client.closedByPeer()) << c.why;
    const size_t expected = ++seen[c.why];
    ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.count(135, c.why) == expected; }, 3s)) << c.why;
    EXPECT_EQ(ike_transport_tcp_connection_count(), 0u);
    ++n;
  }
  EXPECT_EQ(recorder.count(135), n);
}

TEST_F(TransportTcp, TickClosesOrphansAndStalledConnections) {
  ZOZIDUV::server.IKE.IKETCP_IDLE_TIMEOUT.set(2);
  ZOZIDUV::server.IKE.IKETCP_RECV_TIMEOUT.set(1);
  const Bytes hello = prefix_and_first_frame();
  // Held and between messages: stays past I.
  Socket held(SOCK_STREAM);
  connect(held);
  held.send(hello);
  ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.read(&Recorder::datagrams).size() == 1; }, 3s));
  const Received first = recorder.read(&Recorder::datagrams)[0];
  ike_transport_ops().ike_transport_tcp_hold_op(first.local, first.peer);
  // Unheld: an orphan after I seconds.
  Socket orphan(SOCK_STREAM);
  ASSERT_TRUE(orphan.connect(A1, TCP_PORT));
  orphan.send(hello);
  const auto orphan_sent = std::chrono::steady_clock::now();
  // Stuck inside a message: closed after R seconds.
  Socket stalled(SOCK_STREAM);
  ASSERT_TRUE(stalled.connect(A1, TCP_PORT));
  stalled.send(Bytes{'I', 'K', 'E', 'T', 'C', 'P', 0, 10, 0});
  const auto stalled_sent = std::chrono::steady_clock::now();
  // The one-second tick closes a connection once it has been quiet for more than the time-out, not before.
  const auto seconds_since = [](auto start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  EXPECT_TRUE(stalled.closedByPeer());
  EXPECT_GE(seconds_since(stalled_sent), 1.0);
  EXPECT_TRUE(vt_test::waitUntil([&] { return recorder.count(135, "receive timeout") == 1; }, 5s));
  EXPECT_TRUE(orphan.closedByPeer());
  EXPECT_GE(seconds_since(orphan_sent), 2.0);
  EXPECT_TRUE(vt_test::waitUntil([&] { return recorder.count(135, "orphan") == 1; }, 5s));
  EXPECT_EQ(ike_transport_tcp_connection_count(), 1u);
  EXPECT_TRUE(ike_transport_ops().ike_transport_has_endpoint_op(first.local, first.peer));
}

// A held connection quiet for longer than R, then a frame whose first length byte arrives alone: the frame is timed
// from that byte, not from the frame before, and the connection stays.
TEST_F(TransportTcp, AFrameSplitAfterItsFirstByteIsTimedFromThatByte) {
  ZOZIDUV::server.IKE.IKETCP_RECV_TIMEOUT.set(2);
  Socket client(SOCK_STREAM);
  connect(client);
  client.send(prefix_and_first_frame());
  ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.read(&Recorder::datagrams).size() == 1; }, 3s));
  const Received first = recorder.read(&Recorder::datagrams)[0];
  ike_transport_ops().ike_transport_tcp_hold_op(first.local, first.peer);
  std::this_thread::sleep_for(3500ms);  // between messages: no time-out
  const Bytes next = frame({0, 0, 0, 0, 0x42});
  client.send(Bytes(next.begin(), next.begin() + 1));
  std::this_thread::sleep_for(1500ms);  // a tick or two, within R of the first byte
  client.send(Bytes(next.begin() + 1, next.end()));
  EXPECT_TRUE(vt_test::waitUntil([&] { return recorder.read(&Recorder::datagrams).size() == 2; }, 3s));
  EXPECT_EQ(recorder.count(135, "receive timeout"), 0u);
  EXPECT_EQ(ike_transport_tcp_connection_count(), 1u);
}

TEST_F(TransportTcp, RefusedConnectReachesTheSa) {
  Socket closed(SOCK_STREAM);
  ASSERT_TRUE(closed.bind(A2, 0));  // bound, not listening: connects are refused
  ike_transport_ops().ike_transport_tcp_connect_op(77, IkeEndpointRecord{A2, closed.port(), 6, 0}, A1);
  ASSERT_TRUE(vt_test::waitUntil([&] { return !recorder.read(&Recorder::engine).empty(); }, 3s));
  EXPECT_EQ(recorder.read(&Recorder::engine)[0],
            "connected 77 00000000:0/6 " + text(IkeEndpointRecord{A2, closed.port(), 6, 0}));
  EXPECT_EQ(recorder.count(136), 1u);
}

TEST_F(TransportTcp, OutgoingConnectionSendsThePrefixAndReportsItsEndpoints) {
  Socket server(SOCK_STREAM);
  ASSERT_TRUE(server.bind(A2, 0));
  ASSERT_EQ(listen(server.fd, 1), 0);
  ike_transport_ops().ike_transport_tcp_connect_op(5, IkeEndpointRecord{A2, server.port(), 6, 0}, A1);
  const int fd = accept(server.fd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  Socket accepted(SOCK_STREAM);
  close(accepted.fd);
  accepted.fd = fd;
  EXPECT_EQ(accepted.receive(6), Bytes(IKE_TCP_PREFIX, IKE_TCP_PREFIX + 6));
  ASSERT_TRUE(vt_test::waitUntil([&] { return !recorder.read(&Recorder::engine).empty(); }, 3s));
  const std::string report = recorder.read(&Recorder::engine)[0];
  char head[32];
  std::snprintf(head, sizeof head, "connected 5 %08X:", A1);
  EXPECT_EQ(report.rfind(head, 0), 0u) << report;
  // Frames from the accepting side come without a prefix.
  accepted.send(frame({0, 0, 0, 0, 0x42}));
  ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.read(&Recorder::datagrams).size() == 1; }, 3s));
  // The peer's close, with a holder, reaches the engine as a lost connection.
  const auto got = recorder.read(&Recorder::datagrams)[0];
  ike_transport_ops().ike_transport_tcp_hold_op(got.local, got.peer);
  close(accepted.fd);
  accepted.fd = -1;
  ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.read(&Recorder::engine).size() == 2; }, 3s));
  EXPECT_EQ(recorder.read(&Recorder::engine)[1].rfind("lost ", 0), 0u);
  EXPECT_EQ(recorder.count(134, "passive"), 1u);
}

// A peer whose connection went with a reset may connect again from the same port: a release of the old connection
// (its SA's handling of the loss, late) leaves the new one open.
TEST_F(TransportTcp, AReconnectionOnTheSamePortIsANewConnection) {
  const Bytes hello = prefix_and_first_frame();
  const int one = 1;
  Socket first_client(SOCK_STREAM);
  setsockopt(first_client.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_TRUE(first_client.bind(A2, 0));
  connect(first_client);
  first_client.send(hello);
  ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.read(&Recorder::datagrams).size() == 1; }, 3s));
  const Received first = recorder.read(&Recorder::datagrams)[0];
  const uint64_t old = ike_transport_ops().ike_transport_tcp_hold_op(first.local, first.peer);
  EXPECT_NE(old, 0u);
  const linger reset{1, 0};
  setsockopt(first_client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(first_client.fd);
  first_client.fd = -1;
  ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.read(&Recorder::engine).size() == 1; }, 3s));
  EXPECT_EQ(ike_transport_tcp_connection_count(), 0u);

  Socket again(SOCK_STREAM);
  setsockopt(again.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_TRUE(again.bind(A2, first.peer.port));
  connect(again);
  again.send(hello);
  ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.read(&Recorder::datagrams).size() == 2; }, 3s));
  const Received second = recorder.read(&Recorder::datagrams)[1];
  ASSERT_EQ(text(second.peer), text(first.peer));
  const uint64_t now = ike_transport_ops().ike_transport_tcp_connection_op(second.local, second.peer);
  EXPECT_NE(now, 0u);
  EXPECT_NE(now, old);
  ike_transport_ops().ike_transport_tcp_release_op(first.local, first.peer, old, false, false);
  EXPECT_EQ(ike_transport_tcp_connection_count(), 1u);
  EXPECT_EQ(recorder.count(134, "active"), 0u);
  EXPECT_EQ(recorder.read(&Recorder::engine).size(), 1u);  // the old connection's loss, once
}

// A held connection the tick closes is reported lost once, though the peer's close comes in before ours.
TEST_F(TransportTcp, ALostConnectionIsReportedOnce) {
  ZOZIDUV::server.IKE.IKETCP_RECV_TIMEOUT.set(1);
  const Bytes hello = prefix_and_first_frame();
  Socket client(SOCK_STREAM);
  connect(client);
  client.send(hello);
  ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.read(&Recorder::datagrams).size() == 1; }, 3s));
  const Received first = recorder.read(&Recorder::datagrams)[0];
  ike_transport_ops().ike_transport_tcp_hold_op(first.local, first.peer);
  client.send(Bytes{0, 10, 0});  // stuck inside a message
  {
    // The tick takes the connection out and waits here, at its record, while the peer's close arrives.
    std::lock_guard<std::mutex> guard(recorder.stallTimeout);
    ASSERT_TRUE(vt_test::waitUntil([] { return ike_transport_tcp_connection_count() == 0; }, 5s));
    close(client.fd);
    client.fd = -1;
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.count(135, "receive timeout") == 1; }, 3s));
  // The report reaches the engine through the event manager's workers, after the record; then a grace for a second.
  ASSERT_TRUE(vt_test::waitUntil([&] { return !recorder.read(&Recorder::engine).empty(); }, 3s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder.read(&Recorder::engine),
            std::vector<std::string>{"lost " + text(first.local) + " " + text(first.peer)});
}

// A peer that sends faster than the driver takes its packets waits in TCP: what it sent and we have not consumed
// stays in the kernel's buffers and a bounded backlog, and our memory hardly grows.
TEST_F(TransportTcp, AFloodWaitsInTcpRatherThanInOurMemory) {
  recorder.slowDriver = true;
  Socket client(SOCK_STREAM);
  const int small = 64 << 10;
  setsockopt(client.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  connect(client);
  client.send(Bytes(IKE_TCP_PREFIX, IKE_TCP_PREFIX + 6));
  Bytes block;  // 5-byte frames of 3-byte ESP packets
  for (int i = 0; i < 100000; ++i) block.insert(block.end(), {0, 5, 1, 2, 3});
  fcntl(client.fd, F_SETFL, fcntl(client.fd, F_GETFL) | O_NONBLOCK);
  const long before = rss_kib();
  uint64_t sent = 0;
  for (const auto end = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < end;) {
    const size_t at = sent % block.size();
    const ssize_t n = ::send(client.fd, block.data() + at, block.size() - at, MSG_NOSIGNAL);
    if (n > 0)
      sent += static_cast<uint64_t>(n);
    else
      std::this_thread::sleep_for(1ms);
  }
  const uint64_t consumed = recorder.espCount.load() * 5;
  const long grown = rss_kib() - before;
  recorder.slowDriver = false;
  EXPECT_LT(sent - consumed, 8u << 20) << sent << " sent, " << consumed << " consumed";
  EXPECT_LT(grown, 16 << 10) << grown << " KiB";
  EXPECT_EQ(ike_transport_tcp_connection_count(), 1u);
}

// One remote address keeps at most 64 unheld incoming connections (each newcomer closes its oldest), so the
// descriptors it cannot take are there for a later reconfiguration; keep-alives keep no unheld connection past I
// seconds.
TEST_F(TransportTcp, OneAddressCannotHoldConnectionsOrDescriptors) {
  ZOZIDUV::server.IKE.IKETCP_IDLE_TIMEOUT.set(30);
  constexpr size_t kClients = 100;
  std::vector<std::unique_ptr<Socket>> clients;
  for (size_t i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Socket>(SOCK_STREAM));
  // Room for the clients, the connections we keep and a reconfiguration; not for a connection per client.
  const DescriptorLimit limit(DescriptorLimit::open() + kIkeTcpMaxIncomingPerAddress + 24);
  const Bytes keep_alive = frame({0xFF});
  for (auto& c : clients) {
    ASSERT_TRUE(c->connect(A1, TCP_PORT));
    (void)::send(c->fd, IKE_TCP_PREFIX, sizeof IKE_TCP_PREFIX, MSG_NOSIGNAL);  // may meet a closed connection
  }
  std::vector<bool> closed(kClients, false);
  const auto count_closed = [&] {
    size_t n = 0;
    for (size_t i = 0; i < kClients; ++i) {
      uint8_t byte;
      const ssize_t r = recv(clients[i]->fd, &byte, 1, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed[i] = true;
      n += closed[i] ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(vt_test::waitUntil([&] { return count_closed() == kClients - kIkeTcpMaxIncomingPerAddress; }, 3s));
  EXPECT_EQ(ike_transport_tcp_connection_count(), kIkeTcpMaxIncomingPerAddress);
  setAddresses({A1, A2, A3});
  uint32_t mode = 5;
  EXPECT_TRUE(ike_transport_reconfigure(mode));
  EXPECT_TRUE(has_udp(A3, IKE_PORT));
  EXPECT_TRUE(has_udp(A3, NATT_PORT));
  EXPECT_TRUE(ike_transport_offers_tcp(A3));
  EXPECT_EQ(recorder.count(39), 0u);
  ZOZIDUV::server.IKE.IKETCP_IDLE_TIMEOUT.set(1);
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        for (auto& c : clients) (void)::send(c->fd, keep_alive.data(), keep_alive.size(), MSG_NOSIGNAL);
        return ike_transport_tcp_connection_count() == 0;
      },
      4s, 200ms));
  // Each once, pushed out or timed out. The tick writes its records after it has emptied the table.
  EXPECT_TRUE(vt_test::waitUntil([&] { return recorder.count(135, "orphan") == recorder.count(133, "passive"); }, 3s))
      << recorder.count(135, "orphan") << " orphans, " << recorder.count(133, "passive") << " accepted";
}

// 127.44.N.a: client sources of their own beside the transport's 127.43.N.x.
uint32_t client_address(size_t a) { return (A1 & 0xFFFFFF00) + 0x00010000 + static_cast<uint32_t>(a) + 1; }

// A table full of unheld connections (sources that send the prefix and nothing more) takes a new address's
// connection: the one unheld the longest goes as an orphan.
TEST_F(TransportTcp, AFullTableOfUnheldConnectionsTakesANewAddress) {
  const size_t addresses = kIkeTcpMaxIncoming / kIkeTcpMaxIncomingPerAddress;
  std::vector<std::unique_ptr<Socket>> clients;
  for (size_t a = 0; a < addresses; ++a)
    for (size_t i = 0; i < kIkeTcpMaxIncomingPerAddress; ++i) {
      clients.push_back(std::make_unique<Socket>(SOCK_STREAM));
      ASSERT_TRUE(clients.back()->bind(client_address(a), 0));
      ASSERT_TRUE(clients.back()->connect(A1, TCP_PORT));
      clients.back()->send(Bytes(IKE_TCP_PREFIX, IKE_TCP_PREFIX + 6));
    }
  ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.count(133, "passive") == kIkeTcpMaxIncoming; }, 5s));
  EXPECT_EQ(ike_transport_tcp_connection_count(), kIkeTcpMaxIncoming);
  Socket newcomer(SOCK_STREAM);
  ASSERT_TRUE(newcomer.bind(client_address(addresses), 0));
  ASSERT_TRUE(newcomer.connect(A1, TCP_PORT));
  newcomer.send(prefix_and_first_frame());
  ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.read(&Recorder::datagrams).size() == 1; }, 3s));
  EXPECT_EQ(recorder.read(&Recorder::datagrams)[0].peer.address, client_address(addresses));
  EXPECT_TRUE(clients.front()->closedByPeer());
  EXPECT_EQ(recorder.count(135, "orphan"), 1u);
  EXPECT_EQ(ike_transport_tcp_connection_count(), kIkeTcpMaxIncoming);
}

// Connections that established IKE SAs use leave the limits of unheld ones alone: the clients behind one NAT
// address are not refused however many of them there are. One whose last established SA lets go while a half-open
// one still holds it is within those limits again.
TEST_F(TransportTcp, HeldConnectionsLeaveRoomForMoreFromTheirAddress) {
  const Bytes hello = prefix_and_first_frame();
  std::vector<std::unique_ptr<Socket>> clients;
  const auto open_client = [&](const Bytes& first) {
    clients.push_back(std::make_unique<Socket>(SOCK_STREAM));
    ASSERT_TRUE(clients.back()->bind(client_address(0), 0));
    ASSERT_TRUE(clients.back()->connect(A1, TCP_PORT));
    clients.back()->send(first);
  };
  for (size_t i = 0; i <= kIkeTcpMaxIncomingPerAddress; ++i) {
    open_client(hello);
    ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.read(&Recorder::datagrams).size() == i + 1; }, 3s)) << i;
    const Received got = recorder.read(&Recorder::datagrams)[i];
    const uint64_t held = ike_transport_ops().ike_transport_tcp_hold_op(got.local, got.peer);
    EXPECT_TRUE(ike_transport_ops().ike_transport_tcp_established_op(got.local, got.peer, held)) << i;
  }
  EXPECT_EQ(ike_transport_tcp_connection_count(), kIkeTcpMaxIncomingPerAddress + 1);
  EXPECT_EQ(recorder.count(135), 0u);

  const Received first = recorder.read(&Recorder::datagrams)[0];
  const uint64_t connection = ike_transport_ops().ike_transport_tcp_hold_op(first.local, first.peer);  // half-open
  ike_transport_ops().ike_transport_tcp_release_op(first.local, first.peer, connection, false, true);
  for (size_t i = 1; i <= kIkeTcpMaxIncomingPerAddress; ++i) {
    open_client(Bytes(IKE_TCP_PREFIX, IKE_TCP_PREFIX + 6));
    ASSERT_TRUE(
        vt_test::waitUntil([&] { return recorder.count(133, "passive") == kIkeTcpMaxIncomingPerAddress + 1 + i; }, 3s))
        << i;
  }
  // The oldest of the unheld went for the last newcomer, and its half-open SA sees it lost.
  EXPECT_TRUE(clients.front()->closedByPeer());
  EXPECT_EQ(recorder.count(135, "orphan"), 1u);
  ASSERT_TRUE(vt_test::waitUntil([&] { return !recorder.read(&Recorder::engine).empty(); }, 3s));
  EXPECT_EQ(recorder.read(&Recorder::engine),
            std::vector<std::string>{"lost " + text(first.local) + " " + text(first.peer)});
}

// Clients in a child process, so that only our ends of their connections count against our descriptor limit: each
// connects in turn from the next of the source addresses and sends its first bytes, `pause` after the last one.
class ChildClients : public vt_test::ChildClients {
public:
  ChildClients(const std::vector<uint32_t>& addresses, size_t count, const Bytes& hello,
               std::chrono::microseconds pause)
      : vt_test::ChildClients(A1, TCP_PORT, count, std::string(hello.begin(), hello.end()),
                              Options{addresses, pause, 0}) {}
  // Runs `step` until every client has connected (within 20 s), then until the last ones' bytes are in: `step`
  // answers whether it met anything new, and 300 ms without (or 10 s in all) end the wait. A loaded machine may take
  // long over the connections the clients made in a moment.
  template <typename Step>
  void whileConnecting(Step step) {
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         !connected(10) && std::chrono::steady_clock::now() < end;)
      step();
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (int quiet = 0; quiet < 30 && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms))
      quiet = step() ? 0 : quiet + 1;
  }
};

// Connections of established IKE SAs stop short of the process's descriptor limit, whatever the peers: such a one is
// never displaced, and the listener and a later reconfiguration keep the descriptors they need.
TEST_F(TransportTcp, HeldConnectionsStopShortOfTheDescriptorLimit) {
  constexpr size_t kAddresses = 3, kPerAddress = 50, kClients = kAddresses * kPerAddress;
  // Room for more than the bound allows and less than a connection per client with a reconfiguration on top.
  const DescriptorLimit limit(DescriptorLimit::open() + kClients);
  ChildClients clients({client_address(0), client_address(1), client_address(2)}, kClients, prefix_and_first_frame(),
                       0us);
  ASSERT_TRUE(clients.started());
  std::vector<Received> held;
  size_t seen = 0;
  clients.whileConnecting([&] {
    const auto got = recorder.read(&Recorder::datagrams);
    const bool more = seen < got.size();
    for (; seen < got.size(); ++seen) {
      const uint64_t connection = ike_transport_ops().ike_transport_tcp_hold_op(got[seen].local, got[seen].peer);
      if (connection != 0 &&
          ike_transport_ops().ike_transport_tcp_established_op(got[seen].local, got[seen].peer, connection))
        held.push_back(got[seen]);
    }
    return more;
  });
  const size_t count = ike_transport_tcp_connection_count();
  EXPECT_LT(count, kClients);
  EXPECT_GE(held.size(), kIkeTcpMaxIncomingPerAddress);
  for (const Received& r : held) EXPECT_TRUE(ike_transport_ops().ike_transport_has_endpoint_op(r.local, r.peer));
  EXPECT_EQ(recorder.count(38), 0u);
  setAddresses({A1, A2, A3});
  uint32_t mode = 5;
  EXPECT_TRUE(ike_transport_reconfigure(mode));
  EXPECT_TRUE(ike_transport_offers_tcp(A3));
  EXPECT_EQ(recorder.count(39), 0u);
  EXPECT_TRUE(clients.finish());
}

// A peer that has not authenticated gets no more connections for sending IKE_SA_INIT on each: the half-open SAs'
// holds leave them within the limits of unheld ones, so they cannot fill the table and shut out everyone else. The
// ones pushed out are lost to their half-open SAs.
TEST_F(TransportTcp, HalfOpenSasDoNotExemptTheirConnections) {
  constexpr size_t kClients = 150;
  // A bound (half the limit) between the per-address limit and the clients' number.
  const DescriptorLimit limit(DescriptorLimit::open() + kClients + 16);
  ChildClients clients({client_address(0)}, kClients, prefix_and_first_frame(), 1000us);
  ASSERT_TRUE(clients.started());
  size_t seen = 0;
  clients.whileConnecting([&] {
    const auto got = recorder.read(&Recorder::datagrams);
    const bool more = seen < got.size();
    for (; seen < got.size(); ++seen)
      (void)ike_transport_ops().ike_transport_tcp_hold_op(got[seen].local, got[seen].peer);
    return more;
  });
  EXPECT_LE(ike_transport_tcp_connection_count(), kIkeTcpMaxIncomingPerAddress);
  // "lost" for a displaced held one, posted through the event manager's workers
  EXPECT_TRUE(vt_test::waitUntil([&] { return !recorder.read(&Recorder::engine).empty(); }, 3s));
  Socket newcomer(SOCK_STREAM);
  ASSERT_TRUE(newcomer.bind(client_address(1), 0));
  ASSERT_TRUE(newcomer.connect(A1, TCP_PORT));
  newcomer.send(prefix_and_first_frame());
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        const auto got = recorder.read(&Recorder::datagrams);
        return std::any_of(got.begin(), got.end(),
                           [](const Received& r) { return r.peer.address == client_address(1); });
      },
      3s));
  EXPECT_TRUE(clients.finish());
}

// Frames for a peer that reads nothing stop at 1 MiB: later ones are dropped whole while every send still answers
// true, and our memory hardly grows.
TEST_F(TransportTcp, FramesForAPeerThatDoesNotReadStopAtTheLimit) {
  Socket client(SOCK_STREAM);
  const int small = 4096;
  setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  connect(client);
  const Bytes hello = prefix_and_first_frame();
  client.send(hello);
  ASSERT_TRUE(vt_test::waitUntil([&] { return recorder.read(&Recorder::datagrams).size() == 1; }, 3s));
  const Received first = recorder.read(&Recorder::datagrams)[0];
  ike_transport_ops().ike_transport_tcp_hold_op(first.local, first.peer);
  const Bytes esp(1400, 0x11);
  constexpr size_t kSends = 100000;  // 140 MB
  const long before = rss_kib();
  size_t accepted = 0;
  for (size_t i = 0; i < kSends; ++i)
    if (ike_transport_ops().ike_transport_send_op(first.peer, first.local, esp.data(), 1400)) ++accepted;
  std::this_thread::sleep_for(200ms);
  const long grown = rss_kib() - before;
  EXPECT_EQ(accepted, kSends);
  EXPECT_LT(grown, 24 << 10) << grown << " KiB";
  // What went out is whole frames.
  const Bytes one = frame(esp);
  const Bytes got = client.receive(one.size() * 8);
  ASSERT_EQ(got.size(), one.size() * 8);
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(std::equal(one.begin(), one.end(), got.begin() + i * one.size())) << i;
  EXPECT_EQ(ike_transport_tcp_connection_count(), 1u);
}

// Clients keep connecting while every free descriptor of the process is taken (here by another thread, as any
// part of the daemon may take them): the listener's accepts fail, and it reports the failure again and again until
// it is closed. It is removed once, the other listener stays, and nothing reads the removed record after its close.
TEST_F(TransportTcp, AListenerWhoseAcceptsFailIsRemovedOnce) {
  const DescriptorLimit limit(DescriptorLimit::open() + 8);
  ChildClients clients({client_address(0)}, 200, Bytes(IKE_TCP_PREFIX, IKE_TCP_PREFIX + 6), 2000us);
  ASSERT_TRUE(clients.started());
  std::atomic<bool> stop{false}, full{false};
  std::thread taker([&] {
    std::vector<int> held;
    while (!stop.load()) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd >= 0)
        held.push_back(fd);
      else
        full = true;
    }
    for (int h : held) close(h);
  });
  ASSERT_TRUE(vt_test::waitUntil([&] { return full.load(); }, 3s));
  {
    // The removal waits here, at its record, while the accepts go on failing and their reports pile up.
    std::lock_guard<std::mutex> stall(recorder.lock);
    std::this_thread::sleep_for(1s);
    stop = true;
    taker.join();
  }
  // On a busy machine the clients may be done before an accept fails; when one did, its listener went once.
  const bool removed = vt_test::waitUntil([] { return !ike_transport_offers_tcp(A1); }, 3s);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(recorder.count(38, "TCP"), removed ? 1u : 0u);
  EXPECT_TRUE(ike_transport_offers_tcp(A2));
  (void)clients.finish();  // some clients met a closed listener
}

// A burst of connections from one address that arrives while the event loop is busy: the loop then accepts them
// all in one go, each newcomer over the address's limit pushing out its oldest. The descriptors of those pushed out
// are given back as they go, so that every client of the burst is accepted in turn and the process never runs out.
TEST_F(TransportTcp, ABurstOfConnectionsGivesBackTheDescriptorsItPushesOut) {
  constexpr size_t kClients = 300;
  const DescriptorLimit limit(DescriptorLimit::open() + 120);
  std::unique_ptr<ChildClients> clients;
  {
    // The loop waits at its first record while the clients connect.
    std::lock_guard<std::mutex> stall(recorder.lock);
    clients = std::make_unique<ChildClients>(std::vector<uint32_t>{client_address(0)}, kClients,
                                             Bytes(IKE_TCP_PREFIX, IKE_TCP_PREFIX + 6), 0us);
    ASSERT_TRUE(clients->started());
    ASSERT_TRUE(clients->connected(10000));
  }
  EXPECT_TRUE(vt_test::waitUntil([&] { return recorder.count(133, "passive") == kClients; }, 5s))
      << recorder.count(133, "passive") << " accepted";
  EXPECT_EQ(ike_transport_tcp_connection_count(), kIkeTcpMaxIncomingPerAddress);
  EXPECT_EQ(recorder.count(135, "orphan"), kClients - kIkeTcpMaxIncomingPerAddress);
  EXPECT_TRUE(clients->finish());
}

}  // namespace
