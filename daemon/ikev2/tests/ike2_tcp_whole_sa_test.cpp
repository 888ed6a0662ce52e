// A whole IKE SA between two of our engines over the real transport with IKE over TCP forced: the initiator
// connects to the responder's TCP port, IKE_SA_INIT and IKE_AUTH (preshared key, first Child SA) go over that one
// connection, a liveness check follows on it; the connection cut, the initiator's next exchange connects again and
// both SAs carry on over the new connection, which a late loss report of the old one does not take down.
#include "ike2_test_support.h"

#include <engine_double.h>
#include <engine_fixture.h>

#include <ike/crypto_adapter.h>
#include <ike/helpers.h>
#include <ike/ike_engine.h>
#include <ike/in_message.h>
#include <ike/ike_tcp_connected.h>
#include <ike/neighbours.h>
#include <ike/tcp_stream.h>
#include <ike/transport.h>
#include <ikev2/ike2_auth_child.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_init.h>
#include <ikev2/ike2_exchanges.h>
#include <kernel_link/kcall_callbacks.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <notifyhub/notifyhub.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <sadb/filtdb_core.h>
#include <sadb/filtdb_dynamic.h>
#include <sadb/filtdb_policy.h>
#include <sadb/sadb_bundle_request.h>
#include <sadb/sadb_tables.h>
#include <vt_test/filt_autopass.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

using namespace ike2_test;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t INITIATOR = 0x7F2D0001;  // 127.45.0.1
constexpr uint32_t RESPONDER = 0x7F2D0002;  // 127.45.0.2
constexpr uint16_t OUR_IKE = 14761, OUR_NATT = 14762, OUR_TCP = 14763;
constexpr IkeAlgId kAesGcm16_256 = 0x64002F20, kSha256Prf = 0x07005000, kEcp256 = 0x01007400;
constexpr IkeAlgId kAesCbc256 = 0x02002F20, kHmacSha256 = 0x67005000;

const char* const kPolicy = R"(# encoding: UTF-8
header h ( title = "tcp" )
filter fOne ( peer = netobj( ip = 127.45.0.0/16 ) rules = ( rOne ) )
rule_ipsec rOne ( keyman = ikeA tunnel = tunnel( remote = netip( ip = 127.45.0.2 ) )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp ikeA ( remote = ikepeer( ip = 127.45.0.2 )
  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 ) ) )
)";

IkeEndpoint endpoint_of(const IkeEndpointRecord& r) { return IkeEndpoint{r.address, r.port, r.protocol}; }
IkeEndpointRecord record_of(const IkeEndpoint& e) { return IkeEndpointRecord{e.address, e.port, e.protocol, 0}; }

// A key's bytes, behind the key blob's header.
std::vector<uint8_t> key_bytes(uint64_t key) {
  uint32_t length = 0;
  if (ike_zp_export_keyblob(key, nullptr, &length) != 0) return {};
  std::vector<uint8_t> blob(length);
  if (ike_zp_export_keyblob(key, blob.data(), &length) != 0 || blob.size() <= 24) return {};
  return std::vector<uint8_t>(blob.begin() + 24, blob.end());
}

// The two engines and what the test watches, for the transport's callbacks.
struct Sides {
  IkeEngine initiator, responder;
  std::mutex lock;
  Ike2Sa* responderSa = nullptr;  // referenced once by the test
  uint64_t psk = 0;
  uint32_t filter = 0, rule = 0;
  struct Installed {
    bool responder;
    uint32_t inSpi, outSpi;
    bool tcp;
    lpsadb_endpoint local, remote;
  };
  std::vector<Installed> installed;
  std::atomic<int> received[2] = {};  // messages delivered to the initiator, the responder
};
Sides* g_sides = nullptr;

IkeEngine& engine_of(uint32_t local_address) {
  return local_address == INITIATOR ? g_sides->initiator : g_sides->responder;
}

// The receive path of each engine: the SA of the message's local SPI; an IKE_SA_INIT request without one makes
// the responder's SA (the admission's place in the daemon).
void deliver(const IkeEndpointRecord& peer, const IkeEndpointRecord& local, void* datagram, uint32_t length) {
  IkeInMessage message(peer, local, static_cast<uint8_t*>(datagram), length);
  if (!message.checkHeader()) return;
  const bool to_responder = local.address == RESPONDER;
  IkeEngine& engine = engine_of(local.address);
  g_sides->received[to_responder ? 1 : 0].fetch_add(1);
  const uint64_t spi = to_responder ? message.responderSpi() : message.initiatorSpi();
  IkeSa* sa = spi != 0 ? ike_engine_get_sa(engine, spi) : nullptr;
  if (sa == nullptr && to_responder && spi == 0 && message.exchangeType() == IKE2_TYPE_SA_INIT) {
    std::lock_guard<std::mutex> guard(g_sides->lock);
    if (g_sides->responderSa != nullptr) return;
    Ike2Sa* r = ike2_new_responder_sa(&engine, 0x20, IKE2_CLASS_INIT, message.initiatorSpi(), endpoint_of(local),
                                      endpoint_of(peer), message.headerOffset());
    r = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, r, endpoint_of(peer), nullptr));
    g_sides->responderSa = r;
    r->runEvents(&message, 0);
    return;
  }
  if (sa == nullptr) return;
  sa->runEvents(&message, 0);
  ike_engine_put_sa(engine, sa);
}

bool ike_proposals(Ike2Sa&, uint32_t, IkeSaProposal& out) {
  auto& set = static_cast<IkeSaSingleProposal&>(out);
  set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, kAesGcm16_256, false);
  set.add(SA_PROTO_IKE, SLOT_PRF, kSha256Prf, false);
  set.add(SA_PROTO_IKE, SLOT_KE, kEcp256, false);
  return true;
}

bool own_psk(Ike2Sa& sa, IkeIdentity& own, Ike2AuthCredential& credential) {
  const std::string name = (sa.flags() & IKE_SA_RESPONDER) != 0 ? "gw.example" : "client.example";
  ike_id_assign(own, 2, reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint16_t>(name.size()));
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, g_sides->psk};
  return true;
}
bool peer_psk(Ike2Sa&, const IkeIdentity& peer, Ike2AuthCredential& credential) {
  if (peer.length == 0) return false;
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, g_sides->psk};
  return true;
}

bool esp_proposals(Ike2Sa&, IkeSaSingleProposal& out) {
  out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, kAesCbc256, false);
  out.add(SA_PROTO_ESP, SLOT_INTEGRITY, kHmacSha256, false);
  out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
  return true;
}
bool esp_selectors(Ike2Sa&, IkeSelectorPair& out, bool& transport) {
  out = IkeSelectorPair{};
  ike_selector_set_single_addr(out, 0, INITIATOR);
  ike_selector_set_single_addr(out, 1, RESPONDER);
  transport = false;
  return true;
}
uint16_t esp_narrow(Ike2ExchangeAUTH&, const IkeSelectorPair& offered, bool& transport, IkeSelectorPair& answer) {
  answer = offered;
  transport = false;
  return 0;
}
// The agreed Child SA into the SA database, as the daemon's policy side fills the bundle in: the endpoints the
// IKE SA uses, ESP in its TCP stream when it runs over TCP.
bool esp_install(Ike2ExchangeAUTH& x) {
  Ike2Sa& sa = *x.ikeSa();
  Ike2ChildInstall& in = x.install;
  IkeEndpoint local, remote;
  {
    std::shared_lock<IkeSa> guard(sa);
    local = sa.localEndpoint();
    remote = sa.peerEndpoint();
  }
  in.filter = lpsadb_filter_ref{};
  in.filter.filter_id = g_sides->filter;
  in.ipsecRule = g_sides->rule;
  in.peer = {sa.localSpi(), x.responder() ? "client.example" : "gw.example"};
  in.saref = sa.localSpi();
  in.ikeSa = &sa;
  in.local = {local.address, local.port, local.protocol};
  in.remote = {remote.address, remote.port, remote.protocol};
  in.tcp = remote.protocol == 6;
  in.keyFlags = {0, 0, 0};
  in.records[IKE2_CHILD_ESP].hardSeconds = 3600;
  const Ike2ChildSaRecord& esp = in.records[IKE2_CHILD_ESP];
  {
    std::lock_guard<std::mutex> guard(g_sides->lock);
    g_sides->installed.push_back({x.responder(), esp.inSpi, esp.outSpi, in.tcp, in.local, in.remote});
  }
  return x.installChild();
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | uint32_t(b.at(at + 3)) << 24;
}

class CreateRequest : public IkeRequest {
public:
  IkeEvent* clone() override {
    if (isHeapOwned()) return this;
    auto* copy = new CreateRequest(*this);
    copy->markHeapCopy();
    return copy;
  }
  uint32_t kind() const override { return IKE_REQ_CREATE_IPSEC_SA; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_CREATE_IPSEC_SA - 0x81); }
  bool isReadyFor(IkeSa*) const override { return true; }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE2_CLASS_INIT; }
};

// The transport's own socket of a TCP connection, found by its endpoints among the process's descriptors.
int connection_fd(const IkeEndpoint& local, const IkeEndpoint& remote) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(fds)) {
    const int fd = atoi(entry->d_name);
    sockaddr_in mine{}, theirs{};
    socklen_t a = sizeof mine, b = sizeof theirs;
    if (fd <= 2 || getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0 || mine.sin_family != AF_INET)
      continue;
    if (ntohl(mine.sin_addr.s_addr) == local.address && ntohs(mine.sin_port) == local.port &&
        ntohl(theirs.sin_addr.s_addr) == remote.address && ntohs(theirs.sin_port) == remote.port) {
      found = fd;
      break;
    }
  }
  closedir(fds);
  return found;
}

class Ike2TcpWholeSaTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (IkeEngine* e : {&sides.initiator, &sides.responder}) quiet_engine(*e);
    g_sides = &sides;
    for (IkeEngine* e : {&sides.initiator, &sides.responder}) use_transport(*e);
    auto& ike = ZOZIDUV::server.IKE;
    saved_ = {ike.IKE_CLIENT.get(), ike.IKETCP_ENABLED.get(), ike.IKE_PORT.get(),
              ike.NATT_PORT.get(),  ike.IKETCP_PORT.get(),    ike.MOBIKE_ENABLED.get()};
    ike.IKE_CLIENT.set(false);
    // Without MOBIKE: a MOBIKE initiator that loses its connection moves to UDP instead of connecting again.
    ike.MOBIKE_ENABLED.set(false);
    ike.IKETCP_ENABLED.set(2);
    ike.IKE_PORT.set(OUR_IKE);
    ike.NATT_PORT.set(OUR_NATT);
    ike.IKETCP_PORT.set(OUR_TCP);
    ike.EXCHANGE_TIMEOUT.set(60);
    Ike2InitPolicy init;
    init.proposals = &ike_proposals;
    init.ruleFacts = [](uint32_t) { return Ike2InitRuleFacts{}; };
    for (IkeEngine* e : {&sides.initiator, &sides.responder}) ike2_init_set_policy(*e, init);
    ike2_register_init_exchange();
    ike2_register_auth_exchange();
    ike2_register_info_exchange();
    ike2_test::use_sk_cipher();
    Ike2AuthPolicy auth;
    auth.ownCredential = &own_psk;
    auth.peerCredential = &peer_psk;
    for (IkeEngine* e : {&sides.initiator, &sides.responder}) ike2_auth_set_policy(*e, auth);
    Ike2AuthChildPolicy child;
    child.proposals = &esp_proposals;
    child.selectors = &esp_selectors;
    child.narrow = &esp_narrow;
    child.install = &esp_install;
    for (IkeEngine* e : {&sides.initiator, &sides.responder}) ike2_auth_set_child_policy(*e, child);
    const std::string secret = "correct horse battery staple";
    ASSERT_EQ(ike_zp_open_key_bytes(0, kSha256Prf, IKE2_CTX_PRF, 0, secret.data(), static_cast<uint32_t>(secret.size()),
                                    &sides.psk),
              0);
    kernel_link::KcallBindings b;
    b.sfilt_destroyed = filt_on_static_destroyed;
    lpsadb_fill_bundle_request_bindings(b);
    filt_fill_dynamic_bindings(b);
    ASSERT_TRUE(packetEngine_.start(b, {.filter_reports = true})) << packetEngine_.error();
    packetEngine_.engine().set_reply("viz_sa", "viz_sadb_add_sa_wrapper", {0, 0, 0, 0});
    ASSERT_EQ(InitNotifyhub(), 0);
    ASSERT_TRUE(filtdb_module_init(vt_test::filt_autopass()));
    vt_test::filt_autopass().set([](auto&, auto&) { return false; }, [](auto&, auto&, auto&, auto&) { return false; });
    std::string why;
    LPCFG::lsp_t* lsp = lpcfg_load_lsp(kPolicy, std::strlen(kPolicy), nullptr, &why);
    ASSERT_NE(lsp, nullptr) << why;
    LPCFG::lsp_install(lsp, nullptr);
    std::vector<LPCFG::cfg_filter_t*> filters;
    {
      auto guard = LPCFG::lsp_lock_shared();
      filters = LPCFG::lsp_filters();
      for (const auto* f : filters)
        if (f->name == "fOne") sides.filter = f->id;
      for (const auto* r : LPCFG::lsp_ipsec_rules())
        if (r->name == "rOne") sides.rule = r->id;
    }
    ASSERT_EQ(filt_push_policy_filters(filters), 1u);
    filt_reload_from_policy();
    ZOZIDUV::server.IKE.IKE2_LIFETIME_JITTER.set(false);
    IkeTransportConfig config;
    config.addresses = [](std::vector<uint32_t>& out) { out = {INITIATOR, RESPONDER}; };
    config.deliver = &deliver;
    config.tcpConnected = [](uint64_t sa, const IkeEndpointRecord& local, const IkeEndpointRecord& remote) {
      ike_tcp_connected(g_sides->initiator, sa, endpoint_of(local), endpoint_of(remote));
    };
    config.tcpLost = [](const IkeEndpointRecord& local, const IkeEndpointRecord& remote) {
      ike_engine_tcp_connection_lost(engine_of(local.address), endpoint_of(local), endpoint_of(remote));
    };
    ike_transport_start(std::move(config));
  }
  void TearDown() override {
    ike_transport_stop();
    for (auto [engine, sa] : {std::pair{&sides.initiator, initiator}, std::pair{&sides.responder, sides.responderSa}}) {
      if (sa == nullptr) continue;
      sa->markDying(0);
      sa->shutdown();
      ike_engine_put_sa(*engine, sa);
    }
    ZOZIDUV::server.IKE.IKE2_LIFETIME_JITTER.set(true);
    filtdb_module_fini();
    FreeNotifyhub();
    vt_test::filt_autopass().set(nullptr, nullptr);
    packetEngine_.stop();
    { auto guard = LPCFG::lsp_lock_exclusive(); }
    LPCFG::lsp_clear();
    for (IkeEngine* e : {&sides.initiator, &sides.responder}) ike2_auth_set_child_policy(*e, Ike2AuthChildPolicy{});
    for (IkeEngine* e : {&sides.initiator, &sides.responder}) ike2_auth_set_policy(*e, Ike2AuthPolicy{});
    for (IkeEngine* e : {&sides.initiator, &sides.responder}) ike2_init_set_policy(*e, Ike2InitPolicy{});
    for (uint8_t c : {IKE2_CLASS_INIT, IKE2_CLASS_AUTH, IKE2_CLASS_INFO}) Ike2Sa::registerExchange(c, nullptr);
    for (IkeEngine* e : {&sides.initiator, &sides.responder}) release_transport(*e);
    ike_zp_close(&sides.psk);
    auto& ike = ZOZIDUV::server.IKE;
    ike.IKE_CLIENT.set(saved_.client);
    ike.IKETCP_ENABLED.set(saved_.tcp);
    ike.IKE_PORT.set(saved_.ike);
    ike.NATT_PORT.set(saved_.natt);
    ike.IKETCP_PORT.set(saved_.tcpPort);
    ike.MOBIKE_ENABLED.set(saved_.mobike);
    g_sides = nullptr;
  }
  // The creation's first attempt over TCP: the request parks on the SA, which waits for its connection.
  void create() {
    initiator = ike2_new_initiator_sa(&sides.initiator, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT,
                                      IkeEndpoint{INITIATOR, 0, 6}, IkeEndpoint{RESPONDER, OUR_TCP, 6}, 7);
    initiator = static_cast<Ike2Sa*>(ike_engine_add_sa(sides.initiator, initiator, initiator->peerEndpoint(), nullptr));
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    initiator->setState(0x10);
    initiator->finishHandler(request, false);
    ike_transport_ops().ike_transport_tcp_connect_op(initiator->localSpi(), IkeEndpointRecord{RESPONDER, OUR_TCP, 6, 0},
                                                     INITIATOR);
  }
  static IkeEndpoint localOf(IkeSa* sa) {
    std::shared_lock<IkeSa> guard(*sa);
    return sa->localEndpoint();
  }
  static IkeEndpoint peerOf(IkeSa* sa) {
    std::shared_lock<IkeSa> guard(*sa);
    return sa->peerEndpoint();
  }
  Ike2Sa* responder() {
    std::lock_guard<std::mutex> guard(sides.lock);
    return sides.responderSa;
  }
  // A liveness check of the initiator, answered by the responder: true once completed.
  bool liveness() {
    auto* completions = new std::atomic<int>(0);
    held_.emplace_back(completions);
    CountRequest check(IKE_REQ_CHECK_LIVENESS, completions);
    initiator->runEvents(&check, 0);
    return vt_test::waitUntil([&] { return completions->load() == 1; }, 5s);
  }

  struct Saved {
    bool client;
    int32_t tcp, ike, natt, tcpPort;
    bool mobike;
  } saved_{};
  kernel_link_test::EngineFixture packetEngine_{"ike2-tcp-whole-sa"};
  Sides sides;
  Ike2Sa* initiator = nullptr;
  std::vector<std::unique_ptr<std::atomic<int>>> held_;
};

TEST_F(Ike2TcpWholeSaTest, EstablishedOverOneConnectionAndCarriedOnAfterItIsCut) {
  create();
  ASSERT_TRUE(vt_test::waitUntil([&] { return initiator->state() >= 0xF9; }, 10s))
      << std::hex << int(initiator->state());
  Ike2Sa* r = responder();
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(vt_test::waitUntil([&] { return r->state() >= 0xF9; }, 5s)) << std::hex << int(r->state());
  EXPECT_FALSE(initiator->isDying());
  EXPECT_FALSE(r->isDying());
  // Both exchanges over, on both sides: nothing counts as running (a leftover would hold off liveness checks).
  EXPECT_TRUE(
      vt_test::waitUntil([&] { return initiator->exchangesRunning(0) == 0 && r->exchangesRunning(1) == 0; }, 5s))
      << initiator->exchangesRunning(0) << " " << r->exchangesRunning(1);

  // Both sides on the one connection: the initiator from its port to our TCP port, the responder crosswise.
  const IkeEndpoint i_local = localOf(initiator), r_local = localOf(r);
  EXPECT_EQ(i_local.address, INITIATOR);
  EXPECT_EQ(i_local.protocol, 6);
  EXPECT_NE(i_local.port, 0);
  EXPECT_EQ(peerOf(initiator), (IkeEndpoint{RESPONDER, OUR_TCP, 6}));
  EXPECT_EQ(r_local, (IkeEndpoint{RESPONDER, OUR_TCP, 6}));
  EXPECT_EQ(peerOf(r), i_local);
  EXPECT_EQ(ike_transport_tcp_connection_count(), 2u);  // its two ends, both ours
  EXPECT_GE(connection_fd(i_local, r_local), 0);
  // Nothing but the two exchanges: two requests, two responses.
  EXPECT_EQ(sides.received[0].load(), 2);
  EXPECT_EQ(sides.received[1].load(), 2);

  // Keys each side derived on its own agree.
  EXPECT_EQ(key_bytes(initiator->vuzaro().skd()), key_bytes(r->vuzaro().skd()));
  EXPECT_FALSE(key_bytes(initiator->vuzaro().skd()).empty());

  // The first Child SA on both sides, crosswise, with ESP in the IKE SA's TCP stream: the packet engine got both
  // pairs, every ESP SA with TCP encapsulation.
  const auto esp_adds = [this] {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& call : packetEngine_.engine().calls())
      if (call.method == "viz_sadb_add_sa_wrapper" && call.payload.at(0) == 50) out.push_back(call.payload);
    return out;
  };
  ASSERT_TRUE(vt_test::waitUntil([&] { return esp_adds().size() == 4; }, 5s)) << esp_adds().size();
  {
    std::lock_guard<std::mutex> guard(sides.lock);
    ASSERT_EQ(sides.installed.size(), 2u);
    const auto& ii = sides.installed[0].responder ? sides.installed[1] : sides.installed[0];
    const auto& ri = sides.installed[0].responder ? sides.installed[0] : sides.installed[1];
    EXPECT_FALSE(ii.responder);
    EXPECT_TRUE(ri.responder);
    EXPECT_EQ(ii.inSpi, ri.outSpi);
    EXPECT_EQ(ii.outSpi, ri.inSpi);
    EXPECT_TRUE(ii.tcp);
    EXPECT_TRUE(ri.tcp);
    EXPECT_EQ(ii.local, (lpsadb_endpoint{INITIATOR, i_local.port, 6}));
    EXPECT_EQ(ri.remote, (lpsadb_endpoint{INITIATOR, i_local.port, 6}));
  }
  // Encapsulation kind 4 (flags bits 2-6), between the two addresses of the connection.
  int from_initiator = 0;
  for (const auto& add : esp_adds()) {
    SCOPED_TRACE(testing::Message() << "direction " << int(add.at(1)));
    EXPECT_EQ(le32(add, 6) & 0x7C, LPSADB_SAF_TCP_ENCAP);
    const uint32_t peer = ntohl(le32(add, 30)), local = ntohl(le32(add, 34));
    EXPECT_TRUE((local == INITIATOR && peer == RESPONDER) || (local == RESPONDER && peer == INITIATOR))
        << std::hex << local << " " << peer;
    from_initiator += local == INITIATOR ? 1 : 0;
  }
  EXPECT_EQ(from_initiator, 2);

  // A liveness check over the same connection.
  ASSERT_TRUE(liveness());
  EXPECT_EQ(sides.received[1].load(), 3);
  EXPECT_EQ(sides.received[0].load(), 3);
  EXPECT_EQ(localOf(initiator), i_local);
  EXPECT_EQ(ike_transport_tcp_connection_count(), 2u);

  // The connection cut: the initiator, with no exchange under way, checks the peer at once, which connects again;
  // the message IDs are agreed again over the new connection and the responder takes it with the first request.
  // The synchronisation's answer proves the peer alive: the check it cut short does not run again beside it.
  const int fd = connection_fd(r_local, i_local);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
  ASSERT_TRUE(vt_test::waitUntil([&] { return sides.received[0].load() == 4; }, 5s)) << sides.received[0].load();
  const IkeEndpoint i_again = localOf(initiator);
  EXPECT_EQ(i_again.address, INITIATOR);
  EXPECT_EQ(i_again.protocol, 6);
  // The kernel may hand the new connection the same port again: the old one's TIME_WAIT is on the responder's end,
  // which accepts a new SYN on it.
  EXPECT_NE(i_again.port, 0);
  EXPECT_TRUE(vt_test::waitUntil([&] { return sides.received[1].load() == 4; }, 5s)) << sides.received[1].load();
  EXPECT_TRUE(vt_test::waitUntil([&] { return peerOf(r) == i_again; }, 5s));
  EXPECT_EQ(localOf(r), r_local);
  EXPECT_GE(connection_fd(i_again, r_local), 0);
  EXPECT_TRUE(vt_test::waitUntil([] { return ike_transport_tcp_connection_count() == 2; }, 5s));
  // Each SA holds its end of the new connection, and a loss reported late for the one before (with the same ports
  // when the system handed them out again) leaves both on it.
  const auto holds_its_connection = [](IkeSa* sa) {
    const uint64_t held = sa->tcpConnection();
    return held != 0 &&
           held == ike_transport_ops().ike_transport_tcp_connection_op(record_of(localOf(sa)), record_of(peerOf(sa)));
  };
  EXPECT_TRUE(vt_test::waitUntil([&] { return holds_its_connection(initiator) && holds_its_connection(r); }, 5s));
  ike_engine_tcp_connection_lost(sides.responder, r_local, i_again);
  ike_engine_tcp_connection_lost(sides.initiator, i_again, r_local);
  EXPECT_EQ(peerOf(r), i_again);
  EXPECT_EQ(localOf(initiator), i_again);
  EXPECT_EQ(ike_transport_tcp_connection_count(), 2u);
  // And the next check goes over it.
  ASSERT_TRUE(liveness());
  EXPECT_EQ(localOf(initiator), i_again);
  EXPECT_EQ(sides.received[1].load(), 5);
  EXPECT_EQ(initiator->exchangesRunning(0), 0u);
  EXPECT_GE(initiator->state(), 0xF9);
  EXPECT_GE(r->state(), 0xF9);
  EXPECT_FALSE(initiator->isDying());
  EXPECT_FALSE(r->isDying());
}

}  // namespace
