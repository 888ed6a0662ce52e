// The transport of an IKE SA creation's first attempt, from the installed policy and the IKE-over-TCP mode, over
// the real transport and loopback sockets: forced TCP connects to the peer entry's TCP port and IKE_SA_INIT
// leaves framed over that connection; a TCP-only peer goes over TCP when TCP is allowed and gets no attempt when
// it is off; any other peer is reached over UDP, and a gateway that does not answer there is tried on its NAT-T port,
// then over TCP.
#include "ike2_test_support.h"

#include <ike/bindings.h>
#include <ike/ike_creation.h>
#include <ike/ike_dispatch.h>
#include <ike/ike_engine.h>
#include <ike/ike_request_service.h>
#include <ike/ike_requests.h>
#include <ike/ike_sa_requests.h>
#include <ike/ike_tcp_connected.h>
#include <ike/payload_table.h>
#include <ike/tcp_stream.h>
#include <ike/transport.h>
#include <ikev2/ike2_creation_redirect.h>
#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_sa.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <notifyhub/notifyhub.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace ike2_test;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t LOCAL = 0x7F2B0001;  // 127.43.0.1
constexpr uint32_t PEER = 0x7F2B0002;   // 127.43.0.2
constexpr uint16_t PEER_TCP = 14731;
constexpr uint16_t PEER_UDP = 14732;
constexpr uint16_t PEER_NATT = 14733;
constexpr uint16_t OUR_IKE = 14741;
constexpr uint16_t OUR_NATT = 14742;
constexpr uint16_t OUR_TCP = 14743;

IkeEngine* g_engine = nullptr;

IkeEndpoint endpoint_of(const IkeEndpointRecord& r) { return IkeEndpoint{r.address, r.port, r.protocol}; }

std::string policy(const std::string& peer) {
  return R"(# encoding: UTF-8
header h ( title = "tcp" )
filter f1 ( peer = netobj( ip = 127.43.0.2 ) rules = ( r1 ) )
rule_ipsec r1 ( keyman = first tunnels = tunnel( remote = netip( ip = 127.43.0.2 ) local = netip( ip = 127.43.0.1 ) )
                bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp first ( remote = )" +
         peer + R"(
                    keyman = proto_ike( auth_am = a1 ) )
auth_ike_key a1 ( secret = k1 id_remote = ipsecid( name_host = "peer.example" ) )
)";
}

// IKE_SA_INIT as the attempt starts it: the SA's header (behind the non-ESP marker over TCP), from the SA's
// endpoints.
class SendingInit : public TestExchange {
public:
  SendingInit(Ike2Sa* sa, IkeRequest* request) : TestExchange(sa, request, IKE2_TYPE_SA_INIT, IKE2_CLASS_INIT) {}
  void step(IkeEvent*, uint32_t resume) override {
    if (resume != IKE_RESUME_START) return;
    markStarted();
    uint8_t message[4 + 28] = {};
    uint8_t* header = message + 4;
    const uint64_t spi = sa()->localSpi();
    for (int i = 0; i < 8; ++i) header[i] = static_cast<uint8_t>(spi >> (56 - 8 * i));
    header[17] = 0x20;
    header[18] = IKE2_TYPE_SA_INIT;
    header[19] = 0x08;
    header[27] = 28;
    const IkeEndpoint local = sa()->localEndpoint(), peer = sa()->peerEndpoint();
    // Over UDP from the IKE port the marker stays off the wire.
    const uint16_t skip = peer.protocol == 6 || local.port == OUR_NATT ? 0 : 4;
    (void)ike_transport_send(IkeEndpointRecord{peer.address, peer.port, peer.protocol, 0},  // what arrives is checked
                             IkeEndpointRecord{local.address, local.port, local.protocol, 0}, message + skip,
                             static_cast<uint16_t>(sizeof message - skip));
  }
  bool hasWork() const override { return true; }
};

// A socket of the peer's side on PEER.
struct PeerSocket {
  int fd;
  explicit PeerSocket(int type, uint16_t port) : fd(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(PEER);
    a.sin_port = htons(port);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && listen(fd, 4) != 0)) {
      close(fd);
      fd = -1;
    }
  }
  ~PeerSocket() {
    if (fd >= 0) close(fd);
  }
  bool readable(int milliseconds) const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, milliseconds) == 1;
  }
};

class Ike2TcpFirstAttemptTest : public ::testing::Test {
protected:
  void SetUp() override {
    quiet_engine(engine);
    g_engine = &engine;
    Ike2Sa::registerExchange(IKE2_CLASS_INIT,
                             [](Ike2Sa& s, IkeRequest* r) -> Ike2Exchange* { return new SendingInit(&s, r); });
    ike_set_attempt_maker(ike2_attempt_maker);
    ike_set_redirect_hooks_maker(ike2_creation_redirects);
    use_transport(engine);
    auto& ike = ZOZIDUV::server.IKE;
    saved_ = {ike.IKE_CLIENT.get(), ike.IKETCP_ENABLED.get(), ike.IKE_PORT.get(), ike.NATT_PORT.get(),
              ike.IKETCP_PORT.get()};
    ike.IKE_CLIENT.set(false);
    ike.IKE_PORT.set(OUR_IKE);
    ike.NATT_PORT.set(OUR_NATT);
    ike.IKETCP_PORT.set(OUR_TCP);
    ASSERT_EQ(InitNotifyhub(), 0);
  }
  void TearDown() override {
    LPCFG::lsp_clear();
    FreeNotifyhub();
    auto& ike = ZOZIDUV::server.IKE;
    ike.IKE_CLIENT.set(saved_.client);
    ike.IKETCP_ENABLED.set(saved_.tcp);
    ike.IKE_PORT.set(saved_.ike);
    ike.NATT_PORT.set(saved_.natt);
    ike.IKETCP_PORT.set(saved_.tcpPort);
    ike_set_redirect_hooks_maker(nullptr);
    ike_set_attempt_maker(nullptr);
    release_transport(engine);
    Ike2Sa::registerExchange(IKE2_CLASS_INIT, nullptr);
    g_engine = nullptr;
  }
  void startTransport() {
    IkeTransportConfig config;
    config.addresses = [](std::vector<uint32_t>& out) { out = {LOCAL}; };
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
  }
  // Installs the policy and asks for an IPsec SA of its rule, which starts the creation's first attempt.
  void request(const std::string& peer) {
    const std::string text = policy(peer);
    std::string why;
    LPCFG::lsp_t* lsp = lpcfg_load_lsp(text.data(), text.size(), nullptr, &why);
    ASSERT_NE(lsp, nullptr) << why;
    LPCFG::lsp_install(lsp, nullptr);
    {
      auto guard = LPCFG::lsp_lock_shared();
      for (const LPCFG::rule_isakmp_t* r : LPCFG::lsp_isakmp_rules())
        if (r && r->name == "first") ike_rule = r->id;
      for (const LPCFG::rule_ipsec_t* r : LPCFG::lsp_ipsec_rules())
        if (r && r->name == "r1") ipsec_rule = r->id;
    }
    IkeBundleKey key{};
    std::memcpy(key.bytes, "TCPA", 4);
    IkeRequestCreateIPsecSa ipsec(engine, ipsec_rule, key, IkeSelectorPair{});
    const IkeGetIkeSa get{ike_rule, 0, IKE_SA_KIND_IPSEC, 2};
    IkeDispatchLink link = ike_dispatch_link(engine, ipsec_rule, PEER, ike_rule, IKE_SA_KIND_IPSEC);
    link.serversPolicy = 1;
    (void)ike_dispatch_request(engine, ike_pending_creations(engine), ipsec, ipsec_rule, get, nullptr, link);
  }
  // The creation's attempt (referenced), or null.
  IkeSa* attempt() {
    std::vector<IkeSa*> all;
    engine.referenceSas(all);
    IkeSa* found = nullptr;
    for (IkeSa* sa : all) {
      if (found == nullptr && peerOf(sa).address == PEER && !sa->isDying())
        found = sa;
      else
        ike_engine_put_sa(engine, sa);
    }
    return found;
  }
  IkeEndpoint localOf(IkeSa* sa) {
    std::shared_lock<IkeSa> guard(*sa);
    return sa->localEndpoint();
  }
  // Under the SA's lock: the SA takes its first connection's endpoints on the transport's worker.
  IkeEndpoint peerOf(IkeSa* sa) {
    std::shared_lock<IkeSa> guard(*sa);
    return sa->peerEndpoint();
  }
  // The attempt's IKE_SA_INIT got no answer.
  void timeOut(IkeSa* sa) {
    IkeRequestDeleteIkeSa timeout(ike_reason(104));
    sa->runEvents(&timeout, 0);
    ike_engine_put_sa(engine, sa);
  }
  // Ends the attempt (the gateway refuses), and with it the creation; then the transport.
  void finish(IkeSa* sa) {
    if (sa != nullptr) {
      IkeRequestDeleteIkeSa refusal(ike_reason(105));
      sa->runEvents(&refusal, 0);
      ike_engine_put_sa(engine, sa);
    }
    EXPECT_TRUE(vt_test::waitUntil([this] { return ike_pending_creations(engine).size() == 0; }, 3s));
    ike_transport_stop();
  }

  struct Saved {
    bool client;
    int32_t tcp, ike, natt, tcpPort;
  } saved_{};
  IkeEngine engine;
  uint32_t ike_rule = 0, ipsec_rule = 0;
};

// Forced TCP, or a TCP-only peer while TCP is allowed: the attempt waits for its connection to the peer entry's TCP
// port, which carries the prefix and then IKE_SA_INIT behind the non-ESP marker in one frame; the SA takes the
// connection's endpoints. Nothing is sent over UDP.
TEST_F(Ike2TcpFirstAttemptTest, TcpAttemptConnectsToThePeersTcpPortAndSendsSaInitOverIt) {
  struct Case {
    int32_t mode;
    const char* peer;
  };
  const std::string port = std::to_string(PEER_TCP), udp = std::to_string(PEER_UDP);
  for (const Case& c :
       {Case{2, "ikepeer( ip = 127.43.0.2 )"}, Case{2, "ikepeer( ip = 127.43.0.2 udp_port = PU tcp_port = PT )"},
        Case{1, "ikepeer( ip = 127.43.0.2 protocol = TCP tcp_port = PT )"}}) {
    std::string peer = c.peer;
    for (auto [from, to] : {std::pair{"PT", port}, std::pair{"PU", udp}})
      if (size_t at = peer.find(from); at != std::string::npos) peer.replace(at, 2, to);
    // Without a TCP port of its own the peer entry's is the usual one.
    const bool named = peer.find("tcp_port") != std::string::npos;
    SCOPED_TRACE(peer + " mode " + std::to_string(c.mode));
    ZOZIDUV::server.IKE.IKETCP_ENABLED.set(c.mode);
    PeerSocket tcp(SOCK_STREAM, named ? PEER_TCP : 4500), datagrams(SOCK_DGRAM, PEER_UDP);
    ASSERT_GE(tcp.fd, 0);
    ASSERT_GE(datagrams.fd, 0);
    startTransport();
    request(peer);
    ASSERT_TRUE(tcp.readable(3000));
    const int accepted = accept(tcp.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    IkeSa* sa = attempt();
    ASSERT_NE(sa, nullptr);
    uint8_t got[6 + 2 + 32] = {};
    timeval limit{3, 0};
    setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_EQ(recv(accepted, got, sizeof got, MSG_WAITALL), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(std::memcmp(got, IKE_TCP_PREFIX, 6), 0);
    EXPECT_EQ(got[6] << 8 | got[7], 34);
    EXPECT_EQ(std::memcmp(got + 8, "\0\0\0\0", 4), 0);
    uint64_t spi = 0;
    for (int i = 0; i < 8; ++i) spi = spi << 8 | got[12 + i];
    EXPECT_EQ(spi, sa->localSpi());
    EXPECT_EQ(got[12 + 18], IKE2_TYPE_SA_INIT);
    sockaddr_in client{};
    socklen_t length = sizeof client;
    getpeername(accepted, reinterpret_cast<sockaddr*>(&client), &length);
    EXPECT_EQ(localOf(sa), (IkeEndpoint{LOCAL, ntohs(client.sin_port), 6}));
    EXPECT_EQ(peerOf(sa), (IkeEndpoint{PEER, static_cast<uint16_t>(named ? PEER_TCP : 4500), 6}));
    EXPECT_GE(sa->state(), 0xF0);
    EXPECT_FALSE(datagrams.readable(0));
    finish(sa);
    close(accepted);
  }
}

// TCP allowed and a peer entry without protocol: the attempt sends IKE_SA_INIT over UDP from our IKE port to the
// entry's UDP port and opens no connection. TCP off and a TCP-only peer: no attempt at all.
TEST_F(Ike2TcpFirstAttemptTest, OtherModesKeepUdpOrMakeNoAttempt) {
  const std::string port = std::to_string(PEER_TCP), udp = std::to_string(PEER_UDP);
  PeerSocket tcp(SOCK_STREAM, PEER_TCP), datagrams(SOCK_DGRAM, PEER_UDP);
  ASSERT_GE(tcp.fd, 0);
  ASSERT_GE(datagrams.fd, 0);

  ZOZIDUV::server.IKE.IKETCP_ENABLED.set(1);
  startTransport();
  request("ikepeer( ip = 127.43.0.2 udp_port = " + udp + " tcp_port = " + port + " )");
  ASSERT_TRUE(datagrams.readable(3000));
  uint8_t got[64] = {};
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ASSERT_EQ(recvfrom(datagrams.fd, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &length), 28);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), LOCAL);
  EXPECT_EQ(ntohs(from.sin_port), OUR_IKE);
  EXPECT_EQ(got[18], IKE2_TYPE_SA_INIT);
  IkeSa* sa = attempt();
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(localOf(sa), (IkeEndpoint{LOCAL, OUR_IKE, 17}));
  EXPECT_FALSE(tcp.readable(0));
  finish(sa);

  ZOZIDUV::server.IKE.IKETCP_ENABLED.set(0);
  startTransport();
  request("ikepeer( ip = 127.43.0.2 protocol = TCP tcp_port = " + port + " )");
  EXPECT_EQ(attempt(), nullptr);
  EXPECT_EQ(ike_pending_creations(engine).size(), 0u);
  finish(nullptr);
  EXPECT_FALSE(tcp.readable(0));
  EXPECT_FALSE(datagrams.readable(0));
}

// A gateway whose IKE_SA_INIT times out is tried again on its next port: the NAT-T port from ours, then over TCP
// to its TCP port; a refusal there ends the creation.
TEST_F(Ike2TcpFirstAttemptTest, TimedOutAttemptsMoveToTheNatTPortThenToTcp) {
  PeerSocket tcp(SOCK_STREAM, PEER_TCP), ike(SOCK_DGRAM, PEER_UDP), natt(SOCK_DGRAM, PEER_NATT);
  ASSERT_GE(tcp.fd, 0);
  ASSERT_GE(ike.fd, 0);
  ASSERT_GE(natt.fd, 0);
  ZOZIDUV::server.IKE.IKETCP_ENABLED.set(1);
  startTransport();
  request("ikepeer( ip = 127.43.0.2 udp_port = " + std::to_string(PEER_UDP) +
          " natt_port = " + std::to_string(PEER_NATT) + " tcp_port = " + std::to_string(PEER_TCP) + " )");
  // Table: the gateway's socket, the size of what arrives there, our port it comes from.
  struct Step {
    const PeerSocket& socket;
    ssize_t size;
    uint16_t from;
  };
  for (const Step& step : {Step{ike, 28, OUR_IKE}, Step{natt, 32, OUR_NATT}}) {
    SCOPED_TRACE(step.from);
    ASSERT_TRUE(step.socket.readable(3000));
    uint8_t got[64] = {};
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ASSERT_EQ(recvfrom(step.socket.fd, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &length), step.size);
    EXPECT_EQ(ntohs(from.sin_port), step.from);
    EXPECT_EQ(got[step.size - 28 + 18], IKE2_TYPE_SA_INIT);
    IkeSa* sa = attempt();
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(localOf(sa), (IkeEndpoint{LOCAL, step.from, 17}));
    EXPECT_FALSE(tcp.readable(0));
    timeOut(sa);
  }
  ASSERT_TRUE(tcp.readable(3000));
  const int accepted = accept(tcp.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  uint8_t got[6 + 2 + 32] = {};
  timeval limit{3, 0};
  setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_EQ(recv(accepted, got, sizeof got, MSG_WAITALL), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(std::memcmp(got, IKE_TCP_PREFIX, 6), 0);
  EXPECT_EQ(got[12 + 18], IKE2_TYPE_SA_INIT);
  IkeSa* sa = attempt();
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(peerOf(sa), (IkeEndpoint{PEER, PEER_TCP, 6}));
  finish(sa);
  close(accepted);
  EXPECT_FALSE(ike.readable(0));
  EXPECT_FALSE(natt.readable(0));
}

}  // namespace
