// IKE over TCP between the real transport and an IKEv2 SA over loopback: the connection the SA asked for reaches it
// with its endpoints, a refused one ends a new SA, the peer's close makes the SA drop its local port, and a
// reconnect either carries the SA on or is retried a second later.
#include "ike2_test_support.h"

#include <ike/ike_engine.h>
#include <ike/ike_receive.h>
#include <ike/ike_tcp_connected.h>
#include <ike/neighbours.h>
#include <ike/tcp_stream.h>
#include <ike/transport.h>
#include <ikev2/ike2_sa.h>
#include <notifyhub/notifyhub.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace ike2_test;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t LOCAL = 0x7F2C0001;  // 127.44.0.1
// The source address the host picks towards PEER.
constexpr uint32_t LOOPBACK = 0x7F000001;
uint32_t g_local = LOCAL;
constexpr uint32_t PEER = 0x7F2C0002;

IkeEngine* g_engine = nullptr;

IkeEndpoint endpoint_of(const IkeEndpointRecord& r) { return IkeEndpoint{r.address, r.port, r.protocol}; }

// The SA's TCP retry count and retry timer. Its handlers keep them without its lock, on the transport's workers, so
// they are read by a handler of the SA's own, queued behind a running one, as the engine's information requests read.
struct Retry {
  uint8_t count = 0;
  uint32_t timer = 0;
};

class RetryRead final : public IkeEvent {
public:
  IkeEvent* clone() override { return this; }
  void execute(IkeSa* sa) override {
    auto* ike2 = static_cast<Ike2Sa*>(sa);
    read_ = Retry{ike2->tcpRetries, ike2->timerIdOf(IKE2_TIMER_TCP_RETRY)};
    ran_ = true;
    // Run inline by the reader: the SA does not dispose of it.
    if (std::this_thread::get_id() == reader_) release();
  }
  void dispose() override { release(); }
  void reject(IkeSa*) override { release(); }
  // True with the values once the read ran; false when the SA refused it or it did not run in time.
  bool wait(Retry& out) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!done_.wait_for(guard, 5s, [this] { return released_; }) || !ran_) return false;
    out = read_;
    return true;
  }

private:
  void release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    done_.notify_all();
  }

  std::thread::id reader_ = std::this_thread::get_id();
  Retry read_;
  bool ran_ = false;  // written by the running thread before release
  bool released_ = false;
  std::mutex lock_;
  std::condition_variable done_;
};

// A plain TCP socket of the peer's side.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  bool bind(bool listening) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(PEER);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return !listening || listen(fd, 1) == 0;
  }
};

class Ike2TcpLoopbackTest : public ::testing::Test {
protected:
  void SetUp() override {
    quiet_engine(engine);
    g_engine = &engine;
    Ike2Sa::registerExchange(IKE2_CLASS_INFO,
                             [](Ike2Sa& s, IkeRequest* r) -> Ike2Exchange* { return new TestExchange(&s, r); });
    auto& ike = ZOZIDUV::server.IKE;
    saved_client_ = ike.IKE_CLIENT.get();
    ike.IKE_CLIENT.set(true);
    ASSERT_EQ(InitNotifyhub(), 0);
    IkeTransportConfig config;
    config.addresses = [](std::vector<uint32_t>& out) { out = {g_local}; };
    config.deliver = [](const IkeEndpointRecord&, const IkeEndpointRecord&, void* datagram, uint32_t) {
      EM_FreeData(datagram);
    };
    config.tcpConnected = [](uint64_t sa, const IkeEndpointRecord& local, const IkeEndpointRecord& remote) {
      ike_tcp_connected(*g_engine, sa, endpoint_of(local), endpoint_of(remote));
    };
    config.tcpLost = [](const IkeEndpointRecord& local, const IkeEndpointRecord& remote) {
      ike_engine_tcp_connection_lost(*g_engine, endpoint_of(local), endpoint_of(remote));
    };
    ike_transport_start(std::move(config));
    use_transport(engine);
  }
  void TearDown() override {
    for (IkeSa* sa : held) {
      sa->markDying(ike_reason(94));
      ike_engine_put_sa(engine, sa);
    }
    ike_transport_stop();
    ike_receive_set_natt_port_reader(nullptr);
    g_local = LOCAL;
    FreeNotifyhub();
    ZOZIDUV::server.IKE.IKE_CLIENT.set(saved_client_);
    Ike2Sa::registerExchange(IKE2_CLASS_INFO, nullptr);
    release_transport(engine);
    g_engine = nullptr;
  }
  // A new initiator SA towards the listener's port, waiting for its first connection.
  Ike2Sa* waiting(uint16_t port) {
    IkeSaSetup setup = initiator_setup();
    setup.local = IkeEndpoint{g_local, 0, 6};
    setup.peer = IkeEndpoint{PEER, port, 6};
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    held.push_back(sa);
    sa->setState(0x10);
    ike_transport_ops().ike_transport_tcp_connect_op(sa->localSpi(), IkeEndpointRecord{PEER, port, 6, 0}, g_local);
    return sa;
  }
  IkeEndpoint localOf(IkeSa* sa) {
    std::shared_lock<IkeSa> guard(*sa);
    return sa->localEndpoint();
  }
  Retry retryOf(Ike2Sa* sa) {
    // On the heap: a read that is still queued when the wait gives up stays valid (and is leaked).
    auto* read = new RetryRead;
    sa->runEvents(read, 0);
    Retry r;
    if (!read->wait(r)) {
      ADD_FAILURE() << "the SA did not run the read of its retries";
      return Retry{0xFF, 0};
    }
    delete read;
    return r;
  }

  IkeEngine engine;
  std::vector<IkeSa*> held;
  bool saved_client_ = false;
};

TEST_F(Ike2TcpLoopbackTest, ConnectionReachesTheSaAndItsLossClearsTheLocalPort) {
  Listener peer;
  ASSERT_TRUE(peer.bind(true));
  Ike2Sa* sa = waiting(peer.port);
  const int accepted = accept(peer.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  char prefix[6] = {};
  ASSERT_EQ(recv(accepted, prefix, sizeof prefix, MSG_WAITALL), 6);
  EXPECT_EQ(std::memcmp(prefix, IKE_TCP_PREFIX, 6), 0);
  ASSERT_TRUE(vt_test::waitUntil([&] { return localOf(sa).port != 0; }, 3s));
  EXPECT_EQ(sa->state(), 0xF0);
  EXPECT_EQ(localOf(sa).address, LOCAL);
  EXPECT_EQ(localOf(sa).protocol, 6);
  sockaddr_in client{};
  socklen_t length = sizeof client;
  getpeername(accepted, reinterpret_cast<sockaddr*>(&client), &length);
  EXPECT_EQ(localOf(sa).port, ntohs(client.sin_port));
  EXPECT_EQ(ike_transport_tcp_connection_count(), 1u);

  // Established, the peer closes: the SA, which holds the connection, gives up its local port.
  sa->setState(0xF7);
  close(accepted);
  ASSERT_TRUE(vt_test::waitUntil([&] { return localOf(sa).port == 0; }, 3s));
  EXPECT_EQ(localOf(sa).address, LOCAL);
  EXPECT_FALSE(sa->isDying());
  EXPECT_TRUE(vt_test::waitUntil([] { return ike_transport_tcp_connection_count() == 0; }, 3s));
}

// An established SA whose connection is gone connects again (what its next send does): accepted, it goes on with
// the new connection; refused, it retries after a second.
TEST_F(Ike2TcpLoopbackTest, ReconnectOfAnEstablishedSa) {
  Listener peer;
  ASSERT_TRUE(peer.bind(true));
  Ike2Sa* sa = waiting(peer.port);
  int accepted = accept(peer.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_TRUE(vt_test::waitUntil([&] { return localOf(sa).port != 0; }, 3s));
  sa->setState(0xF7);
  close(accepted);
  ASSERT_TRUE(vt_test::waitUntil([&] { return localOf(sa).port == 0; }, 3s));

  sa->setState(0x10);
  ike2_tcp_reconnect(*sa);
  accepted = accept(peer.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // (The kernel may hand the new connection the old port again: the old one's TIME_WAIT is on the peer's end.)
  ASSERT_TRUE(vt_test::waitUntil([&] { return localOf(sa).port != 0; }, 3s));
  EXPECT_EQ(sa->state(), 0xF7);
  EXPECT_EQ(retryOf(sa).count, 0u);

  // The peer goes away altogether: the reconnect is refused and tried again in a second.
  close(accepted);
  ASSERT_TRUE(vt_test::waitUntil([&] { return localOf(sa).port == 0; }, 3s));
  close(peer.fd);
  peer.fd = -1;
  sa->setState(0x10);
  ike2_tcp_reconnect(*sa);
  ASSERT_TRUE(vt_test::waitUntil([&] { return retryOf(sa).timer != 0; }, 3s));
  EXPECT_EQ(retryOf(sa).count, 1u);
  EXPECT_FALSE(sa->isDying());
}

// The peer is gone for good: every reconnect of the established initiator is a real connect that the transport
// reports refused, and the engine's timer runs the next one 1, 2 and 3 seconds later; after the third retry the
// SA stops connecting and goes on with its endpoints (its exchanges run to their deadlines).
TEST_F(Ike2TcpLoopbackTest, FailedReconnectIsRetriedAfterOneTwoAndThreeSeconds) {
  const Ike2SaHooks saved = ike2_sa_hooks();
  Ike2SaHooks hooks = saved;
  hooks.tcpReconnect = ike2_tcp_reconnect;
  ike2_sa_set_hooks(hooks);
  Listener peer;
  ASSERT_TRUE(peer.bind(true));
  Ike2Sa* sa = waiting(peer.port);
  const int accepted = accept(peer.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_TRUE(vt_test::waitUntil([&] { return localOf(sa).port != 0; }, 3s));
  sa->setState(0xF7);
  close(accepted);
  ASSERT_TRUE(vt_test::waitUntil([&] { return localOf(sa).port == 0; }, 3s));
  close(peer.fd);
  peer.fd = -1;

  sa->setState(0x10);
  ike2_tcp_reconnect(*sa);
  ASSERT_TRUE(vt_test::waitUntil([&] { return retryOf(sa).count == 1; }, 3s));
  // Retry n waits n ticks of the engine's one-second timer; the connect it makes is refused in turn.
  for (uint32_t wait : {1u, 2u, 3u}) {
    SCOPED_TRACE(wait);
    for (uint32_t tick = 1; tick < wait; ++tick) {
      engine.timers.runTick();
      EXPECT_NE(retryOf(sa).timer, 0u);
    }
    engine.timers.runTick();
    if (wait < 3) {
      ASSERT_TRUE(vt_test::waitUntil([&] { return retryOf(sa).count == wait + 1; }, 3s)) << retryOf(sa).count;
      EXPECT_EQ(sa->state() & 0xF0, 0x10);
    }
  }
  // The fourth refusal ends the retries.
  ASSERT_TRUE(vt_test::waitUntil([&] { return retryOf(sa).count == 0; }, 3s)) << retryOf(sa).count;
  EXPECT_EQ(retryOf(sa).timer, 0u);
  EXPECT_EQ(sa->state(), 0xF7);
  EXPECT_FALSE(sa->isDying());
  for (int tick = 0; tick < 4; ++tick) engine.timers.runTick();
  EXPECT_EQ(retryOf(sa).count, 0u);
  EXPECT_EQ(localOf(sa).port, 0);
  ike2_sa_set_hooks(saved);
}

// With MOBIKE, an initiator whose connection closed moves to UDP when its address reaches the peer there.
class Ike2TcpLoopbackMobikeTest : public Ike2TcpLoopbackTest {
protected:
  void SetUp() override {
    g_local = LOOPBACK;
    Ike2TcpLoopbackTest::SetUp();
    ike_receive_set_natt_port_reader([] {
      uint16_t ike = 0, natt = 0;
      ike_transport_ports_in_use(ike, natt);
      return natt;
    });
  }
};

TEST_F(Ike2TcpLoopbackMobikeTest, LostConnectionMovesToUdp) {
  Listener peer;
  ASSERT_TRUE(peer.bind(true));
  Ike2Sa* sa = waiting(peer.port);
  const int accepted = accept(peer.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_TRUE(vt_test::waitUntil([&] { return localOf(sa).port != 0; }, 3s));
  sa->setState(0xF7);
  sa->setSaFlags(sa->saFlags() | IKE2_SA_MOBIKE);
  close(accepted);
  const uint16_t natt = ike_receive_natt_port();
  ASSERT_NE(natt, 0);
  ASSERT_TRUE(vt_test::waitUntil([&] { return localOf(sa).protocol == 17; }, 3s));
  EXPECT_EQ(localOf(sa), (IkeEndpoint{LOOPBACK, natt, 17}));
  std::shared_lock<IkeSa> guard(*sa);
  EXPECT_EQ(sa->peerEndpoint(), (IkeEndpoint{PEER, natt, 17}));
}

TEST_F(Ike2TcpLoopbackTest, RefusedFirstConnectionEndsTheSa) {
  Listener closed;
  ASSERT_TRUE(closed.bind(false));  // bound, not listening: the connect is refused
  Ike2Sa* sa = waiting(closed.port);
  EXPECT_TRUE(vt_test::waitUntil([&] { return sa->isDying(); }, 3s));
  EXPECT_EQ(localOf(sa).port, 0);
}

}  // namespace
