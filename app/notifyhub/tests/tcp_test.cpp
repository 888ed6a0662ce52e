// TCP sockets against real peers (a Python script, socat) and against each other on the loopback.
#include "hub_fixture.h"

#include <notifyhub/tcp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace hubtest {
namespace {

constexpr uint32_t kLoopbackHost = 0x7F000001;

// Everything one side of a connection saw, in order.
struct Side {
  std::mutex lock;
  std::vector<std::string> events;
  std::string data;
  std::vector<int> statuses;
  EM_TCP_HANDLE accepted;
  std::atomic<int> deliveries{0};
  std::atomic<size_t> largest{0};  // the longest delivery
  std::atomic<int> closes{0};
  Gate* hold_first_delivery = nullptr;
  std::atomic<bool> in_delivery{false};
  bool accept_incoming = true;
  int incoming = 0;

  void note(const std::string& e) {
    std::lock_guard<std::mutex> lk(lock);
    events.push_back(e);
  }
  size_t status_count() {
    std::lock_guard<std::mutex> lk(lock);
    return statuses.size();
  }
  std::string all_data() {
    std::lock_guard<std::mutex> lk(lock);
    return data;
  }
};

bool on_data(void* ctx, EM_TCP_HANDLE, em_status_t, const em_buf_t* buf) {
  auto* side = static_cast<Side*>(ctx);
  side->in_delivery = true;
  const std::string bytes(reinterpret_cast<const char*>(buf->data), buf->length);
  side->note("data:" + bytes);
  if (side->hold_first_delivery) side->hold_first_delivery->pass();
  {
    std::lock_guard<std::mutex> lk(side->lock);
    side->data += bytes;
    side->events.push_back("data-return");
  }
  side->deliveries.fetch_add(1);
  if (buf->length > side->largest.load()) side->largest.store(buf->length);
  side->in_delivery = false;
  return true;
}

bool on_connection(void* ctx, EM_TCP_HANDLE, em_status_t status, uint32_t, uint16_t, uint32_t, uint16_t) {
  auto* side = static_cast<Side*>(ctx);
  std::lock_guard<std::mutex> lk(side->lock);
  side->statuses.push_back(status.code);
  side->events.push_back("status:" + std::to_string(status.code));
  return true;
}

// The listener's connection callback: accepts every incoming connection into the same side.
bool on_incoming(void* ctx, EM_TCP_HANDLE h, em_status_t status, uint32_t, uint16_t, uint32_t, uint16_t) {
  auto* side = static_cast<Side*>(ctx);
  if (!status.ok() || !h) return true;
  {
    std::lock_guard<std::mutex> lk(side->lock);
    ++side->incoming;
    side->accepted = h;
  }
  if (side->accept_incoming) EM_TcpSocketAccept(h, {on_connection, side}, {on_data, side});
  return true;
}

void on_close(void* ctx, EM_TCP_HANDLE) {
  auto* side = static_cast<Side*>(ctx);
  side->note("close");
  side->closes.fetch_add(1);
}

uint16_t local_port(EM_TCP_HANDLE h) {
  em_tcp_info_t info{};
  EM_TcpSocketInfo(h, &info);
  return info.local_port;
}

// Closes the handle and waits for its close callback.
void close_and_wait(EM_TCP_HANDLE h, Side& side) {
  const int before = side.closes.load();
  EM_TcpSocketClose(h, {on_close, &side});
  ASSERT_TRUE(eventually([&] { return side.closes.load() == before + 1; }));
}

std::string peer_script() { return "python3 tcp_peer.py"; }

bool have_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

using Tcp = Hub;

// ---- a peer that sends ten bytes and closes: data first, end of stream after ----
struct PeerCase {
  const char* name;
  const char* program;
  std::string (*command)(uint16_t port);
};

const PeerCase kPeers[] = {
    {"python", "python3",
     [](uint16_t port) { return peer_script() + " send-close " + std::to_string(port) + " 0123456789"; }},
    {"socat", "socat",
     [](uint16_t port) { return "printf 0123456789 | socat -u STDIN TCP:127.0.0.1:" + std::to_string(port); }},
};

TEST_F(Tcp, PeerThatSendsAndClosesGivesDataThenEof) {
  for (const PeerCase& peer : kPeers) {
    SCOPED_TRACE(peer.name);
    if (!have_program(peer.program)) {
      ADD_FAILURE() << peer.program << " is missing";
      continue;
    }
    Side side;
    Gate slow;  // the first delivery waits until the end of stream has surely arrived
    side.hold_first_delivery = &slow;
    const EM_TCP_HANDLE listener = EM_TcpSocketListen(kLoopbackHost, 0, {on_incoming, &side});
    ASSERT_TRUE(listener);
    // A failed assertion below leaves this case early: its sockets close before the side they report to goes, or
    // the hub's end would wait for them.
    bool closed = false;
    const std::unique_ptr<void, std::function<void(void*)>> close_on_failure(&side, [&](void*) {
      if (closed) return;
      slow.open(100);
      if (side.accepted) close_and_wait(side.accepted, side);
      EM_TcpSocketClose(listener);
    });
    ASSERT_EQ(std::system(peer.command(local_port(listener)).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return side.in_delivery.load(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(side.status_count(), 0u) << "no end of stream while bytes are being delivered";
    slow.open(100);
    ASSERT_TRUE(eventually([&] { return side.status_count() == 1; }));
    EXPECT_EQ(side.all_data(), "0123456789");
    EXPECT_EQ(side.statuses[0], UV_EOF);
    EXPECT_EQ(side.events.back(), "status:" + std::to_string(UV_EOF));
    closed = true;
    close_and_wait(side.accepted, side);
    EM_TcpSocketClose(listener);
  }
}

// ---- a closed port ----
uint16_t closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopbackHost);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST_F(Tcp, ConnectToAClosedPortIsRefused) {
  const uint16_t port = closed_port();
  Side side;
  const EM_TCP_HANDLE h = EM_TcpSocketConnect(kLoopbackHost, port, {on_connection, &side}, {on_data, &side});
  ASSERT_TRUE(h);
  ASSERT_TRUE(eventually([&] { return side.status_count() == 1; }));
  EXPECT_EQ(side.statuses[0], UV_ECONNREFUSED);
  EXPECT_STREQ(EM_Status(em_status_t{side.statuses[0]}), "UV_ECONNREFUSED - connection refused");
  close_and_wait(h, side);

  Side sync_side;
  EXPECT_FALSE(
      EM_TcpSocketConnect(kLoopbackHost, port, {on_connection, &sync_side}, {on_data, &sync_side}, em_wait_t{5}));
  EXPECT_EQ(sync_side.status_count(), 0u) << "a synchronous connect answers by its result";
}

// ---- synchronous connect and send against an echo peer ----
std::atomic<int> g_sent_ok{0};
uint64_t g_sent_size = 0;
bool on_sent(void*, EM_TCP_HANDLE, em_status_t status, const void*, uint64_t size) {
  g_sent_size = size;
  if (status.ok()) g_sent_ok.fetch_add(1);
  return true;
}

TEST_F(Tcp, SynchronousConnectAndSendAgainstAnEchoPeer) {
  FILE* peer = popen((peer_script() + " echo").c_str(), "r");
  ASSERT_NE(peer, nullptr);
  unsigned port = 0;
  ASSERT_EQ(fscanf(peer, "%u", &port), 1);

  Side side;
  const EM_TCP_HANDLE h = EM_TcpSocketConnect(kLoopbackHost, static_cast<uint16_t>(port), {on_connection, &side},
                                              {on_data, &side}, em_wait_t{5});
  ASSERT_TRUE(h);
  em_tcp_info_t info{};
  EM_TcpSocketInfo(h, &info);
  EXPECT_EQ(info.local_addr, kLoopbackHost);
  EXPECT_NE(info.local_port, 0);
  EXPECT_EQ(info.remote_addr, kLoopbackHost);
  EXPECT_EQ(info.remote_port, port);

  EXPECT_TRUE(EM_TcpSocketSend(h, "ping", 4, em_wait_t{5}));
  static const char kMore[] = "-and-more";
  ASSERT_TRUE(EM_TcpSocketSend(h, kMore, 9, em_send_cb_t{on_sent, nullptr}));
  ASSERT_TRUE(eventually([&] { return side.all_data() == "ping-and-more"; }));
  EXPECT_EQ(g_sent_ok.load(), 1);
  EXPECT_EQ(g_sent_size, 9u);
  close_and_wait(h, side);
  EXPECT_EQ(side.closes.load(), 1);
  EXPECT_EQ(pclose(peer), 0);
}

// ---- bound connects ----
struct Bound {
  std::atomic<int> calls{0};
  bool answer = false;
  EM_TCP_HANDLE notified_handle{};
  em_status_t status{};
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  std::atomic<bool> connected{false};
};

bool on_bound(void* ctx, EM_TCP_HANDLE h, em_status_t status, uint32_t, uint16_t lport, uint32_t, uint16_t rport) {
  auto* b = static_cast<Bound*>(ctx);
  // Fields first, count last: the test reads them once it sees the count.
  if (b->calls.load() == 0) {
    b->notified_handle = h;
    b->status = status;
    b->local_port = lport;
    b->remote_port = rport;
    b->calls.store(1);
    return b->answer;
  }
  b->calls.fetch_add(1);
  if (h && status.ok()) b->connected = true;
  return true;
}

TEST_F(Tcp, BoundConnectNotifiesTheLocalEndAndFalseStopsIt) {
  Side server;
  const EM_TCP_HANDLE listener = EM_TcpSocketListen(kLoopbackHost, 0, {on_incoming, &server});
  ASSERT_TRUE(listener);
  const uint16_t port = local_port(listener);

  Bound refused;
  const EM_TCP_HANDLE idle =
      EM_TcpSocketBindAndConnect(kLoopbackHost, 0, kLoopbackHost, port, {on_bound, &refused}, {});
  ASSERT_TRUE(idle);
  ASSERT_TRUE(eventually([&] { return refused.calls.load() == 1; }));
  EXPECT_FALSE(refused.notified_handle);
  EXPECT_TRUE(refused.status.ok());
  EXPECT_NE(refused.local_port, 0);
  EXPECT_EQ(refused.remote_port, port);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(refused.calls.load(), 1);
  EXPECT_EQ(server.incoming, 0);
  EM_TcpSocketClose(idle);

  Bound accepted;
  accepted.answer = true;
  EM_TCP_HANDLE out{};
  EM_TcpSocketBindAndConnect(&out, kLoopbackHost, 0, kLoopbackHost, port, {on_bound, &accepted}, {});
  ASSERT_TRUE(out);
  ASSERT_TRUE(eventually([&] { return accepted.connected.load(); }));
  em_tcp_info_t info{};
  EM_TcpSocketInfo(out, &info);
  EXPECT_EQ(info.local_port, accepted.local_port);
  EXPECT_EQ(info.remote_port, port);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(server.lock);
    return server.incoming == 1;
  }));
  close_and_wait(server.accepted, server);
  EM_TcpSocketClose(out);
  EM_TcpSocketClose(listener);
}

// ---- deliveries: bytes during a delivery come together; close waits for the delivery ----
struct Pair {
  Side server;
  Side client;
  EM_TCP_HANDLE listener;
  EM_TCP_HANDLE client_handle;
};

void connect_pair(Pair& p) {
  p.listener = EM_TcpSocketListen(kLoopbackHost, 0, {on_incoming, &p.server});
  ASSERT_TRUE(p.listener);
  p.client_handle = EM_TcpSocketConnect(kLoopbackHost, local_port(p.listener), {on_connection, &p.client},
                                        {on_data, &p.client}, em_wait_t{5});
  ASSERT_TRUE(p.client_handle);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(p.server.lock);
    return bool(p.server.accepted);
  }));
}

TEST_F(Tcp, BytesArrivingDuringADeliveryComeInTheNextOne) {
  Pair p;
  Gate hold;
  p.server.hold_first_delivery = &hold;
  connect_pair(p);
  ASSERT_TRUE(EM_TcpSocketSend(p.client_handle, "a", 1, em_wait_t{5}));
  ASSERT_TRUE(eventually([&] { return p.server.in_delivery.load(); }));
  ASSERT_TRUE(EM_TcpSocketSend(p.client_handle, "b", 1, em_wait_t{5}));
  ASSERT_TRUE(EM_TcpSocketSend(p.client_handle, "c", 1, em_wait_t{5}));
  std::this_thread::sleep_for(200ms);
  hold.open(100);
  ASSERT_TRUE(eventually([&] { return p.server.deliveries.load() == 2; }));
  {
    std::lock_guard<std::mutex> lk(p.server.lock);
    EXPECT_EQ(p.server.events[0], "data:a");
    EXPECT_EQ(p.server.events[2], "data:bc");
  }
  close_and_wait(p.client_handle, p.client);
  close_and_wait(p.server.accepted, p.server);
  EM_TcpSocketClose(p.listener);
}

// A sender faster than its owner waits in TCP: no delivery is much above the 256 KiB backlog; the owner's pause
// outlasts the backlog's, and once resumed every byte arrives in order.
TEST_F(Tcp, AFullBacklogStopsReadingAndAPauseOutlastsIt) {
  Pair p;
  Gate hold;
  p.server.hold_first_delivery = &hold;
  connect_pair(p);
  std::string sent(8u << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i % 251);
  ASSERT_TRUE(EM_TcpSocketSend(p.client_handle, sent.data(), sent.size(), em_send_cb_t{}));
  ASSERT_TRUE(eventually([&] { return p.server.in_delivery.load(); }));
  std::this_thread::sleep_for(300ms);
  EM_TcpSocketReadPause(p.server.accepted);
  hold.open(1 << 20);
  // What was read before the pause is delivered, then nothing more comes.
  size_t paused_at = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    const size_t now = p.server.all_data().size();
    if (now == paused_at && !p.server.in_delivery.load()) break;
    paused_at = now;
  }
  EXPECT_LT(paused_at, sent.size() / 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.server.all_data().size(), paused_at);
  EM_TcpSocketReadResume(p.server.accepted);
  ASSERT_TRUE(eventually([&] { return p.server.all_data().size() == sent.size(); }, 10s));
  EXPECT_TRUE(p.server.all_data() == sent);
  EXPECT_LE(p.server.largest.load(), (256u << 10) + 4096);
  close_and_wait(p.client_handle, p.client);
  close_and_wait(p.server.accepted, p.server);
  EM_TcpSocketClose(p.listener);
}

TEST_F(Tcp, CloseDuringADeliveryRunsTheCloseCallbackOnceAfterIt) {
  Pair p;
  Gate hold;
  p.server.hold_first_delivery = &hold;
  connect_pair(p);
  ASSERT_TRUE(EM_TcpSocketSend(p.client_handle, "x", 1, em_wait_t{5}));
  ASSERT_TRUE(eventually([&] { return p.server.in_delivery.load(); }));
  EM_TcpSocketClose(p.server.accepted, {on_close, &p.server});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.server.closes.load(), 0);
  hold.open(100);
  ASSERT_TRUE(eventually([&] { return p.server.closes.load() == 1; }));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> lk(p.server.lock);
    EXPECT_EQ(p.server.events, (std::vector<std::string>{"data:x", "data-return", "close"}));
  }
  EXPECT_EQ(p.server.closes.load(), 1);
  // The client learns of the end of the connection.
  ASSERT_TRUE(eventually([&] { return p.client.status_count() == 1; }));
  EXPECT_EQ(p.client.statuses[0], UV_EOF);
  close_and_wait(p.client_handle, p.client);
  EM_TcpSocketClose(p.listener);
}

// A shutdown ends the sending side after what was sent before it: the peer gets every byte, then the end of
// stream, and can still answer.
TEST_F(Tcp, ShutdownEndsTheSendingSideAfterItsSends) {
  Pair p;
  connect_pair(p);
  const std::string sent(1u << 20, 's');
  ASSERT_TRUE(EM_TcpSocketSend(p.client_handle, sent.data(), sent.size(), em_send_cb_t{}));
  EM_TcpSocketShutdown(p.client_handle);
  // Without an end of stream the closes below still run, so a failure does not hold up the event manager's end.
  EXPECT_TRUE(eventually([&] { return p.server.status_count() == 1; }, 10s));
  EXPECT_TRUE(p.server.all_data() == sent);
  EXPECT_EQ(p.server.status_count() == 1 ? p.server.statuses[0] : 0, UV_EOF);
  EXPECT_TRUE(EM_TcpSocketSend(p.server.accepted, "back", 4, em_wait_t{5}));
  EXPECT_TRUE(eventually([&] { return p.client.all_data() == "back"; }));
  EXPECT_EQ(p.client.status_count(), 0u);
  close_and_wait(p.client_handle, p.client);
  close_and_wait(p.server.accepted, p.server);
  EM_TcpSocketClose(p.listener);
}

bool refuse_after_send(void*, EM_TCP_HANDLE, em_status_t, const void*, uint64_t) { return false; }

TEST_F(Tcp, SendCallbackReturningFalseReportsCancelled) {
  Pair p;
  connect_pair(p);
  ASSERT_TRUE(EM_TcpSocketSend(p.client_handle, "zz", 2, em_send_cb_t{refuse_after_send, nullptr}));
  ASSERT_TRUE(eventually([&] { return p.client.status_count() == 1; }));
  EXPECT_EQ(p.client.statuses[0], UV_ECANCELED);
  close_and_wait(p.client_handle, p.client);
  close_and_wait(p.server.accepted, p.server);
  EM_TcpSocketClose(p.listener);
}

TEST_F(Tcp, ListenOnAPortInUseFailsAndLeavesNothingBehind) {
  const EM_TCP_HANDLE bound = EM_TcpSocketBind(kLoopbackHost, 0);
  ASSERT_TRUE(bound);
  const uint16_t port = local_port(bound);
  EXPECT_NE(port, 0);
  Side side;
  ASSERT_TRUE(EM_TcpSocketListen(bound, {on_incoming, &side}));
  EXPECT_FALSE(EM_TcpSocketListen(kLoopbackHost, port, {on_incoming, &side}));
  EM_TcpSocketClose(bound);
  // TearDown's FreeNotifyhub would wait for ever on a socket left behind.
}

TEST(TcpEnd, FreeNotifyhubWaitsForTheLastSocket) {
  ASSERT_EQ(InitNotifyhub(), 0);
  Side side;
  const EM_TCP_HANDLE listener = EM_TcpSocketListen(kLoopbackHost, 0, {on_incoming, &side});
  ASSERT_TRUE(listener);
  auto freed = std::async(std::launch::async, FreeNotifyhub);
  EXPECT_EQ(freed.wait_for(700ms), std::future_status::timeout);
  EM_TcpSocketClose(listener, {on_close, &side});
  EXPECT_EQ(freed.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(side.closes.load(), 1);
}

// ---- status texts: the fixed rows, then every code against libuv's own table ----
TEST(TcpStatus, TextsFollowLibuv) {
  EXPECT_STREQ(EM_Status(em_status_t{0}), "Ok");
  EXPECT_STREQ(EM_Status(em_status_t{UV_ECONNREFUSED}), "UV_ECONNREFUSED - connection refused");
  EXPECT_STREQ(EM_Status(em_status_t{UV_EOF}), "UV_EOF - end of file");
  EXPECT_STREQ(EM_Status(em_status_t{UV_E2BIG}), "UV_E2BIG - argument list too long");
  EXPECT_STREQ(EM_Status(em_status_t{UV_EAI_ADDRFAMILY}), "UV_EAI_ADDRFAMILY - address family not supported");
  EXPECT_STREQ(EM_Status(em_status_t{1}), "unknown");
  EXPECT_STREQ(EM_Status(em_status_t{-999999}), "unknown");
  int rows = 0;
  for (int code = -5000; code < 0; ++code) {
    // The _r forms: the plain ones allocate a text for unknown codes that nobody frees.
    char name_buf[64];
    char message_buf[128];
    const std::string name = uv_err_name_r(code, name_buf, sizeof name_buf);
    if (name.rfind("Unknown system error", 0) == 0) {
      EXPECT_STREQ(EM_Status(em_status_t{code}), "unknown") << code;
      continue;
    }
    ++rows;
    EXPECT_EQ(EM_Status(em_status_t{code}), "UV_" + name + " - " + uv_strerror_r(code, message_buf, sizeof message_buf))
        << code;
  }
  EXPECT_GT(rows, 70);
}

}  // namespace
}  // namespace hubtest
