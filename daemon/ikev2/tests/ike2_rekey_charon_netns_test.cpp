// The life of an established IKE SA against strongSwan's charon (kernel-libipsec) in a second network namespace:
// the IKE SA rekeyed by either side, both sides rekeying it at once (the requests crossing), charon's liveness
// checks answered and, once we stop answering, charon declaring us dead, and charon's deletes of the Child SA and
// of the IKE SA. Our engine initiates the IKE SA with its first Child SA (ESP into the packet engine's double); a
// loop delivers charon's messages to our SAs by SPI and runs the engine's timers.
#include <engine_double.h>
#include <engine_fixture.h>
#include <ike/bindings.h>
#include <ike/crypto_adapter.h>
#include <ike/engine_requests.h>
#include <ike/engine_service.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ikev2/ike2_collisions.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_child.h>
#include <ikev2/ike2_exchange_info.h>
#include <ikev2/ike2_exchange_init.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_exchange_info_sadb.h>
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
#include <sadb/sadb_events.h>
#include <vt_test/depth.h>
#include <vt_test/strongswan.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ike2_charon_packet_engine.h"
#include "ike2_charon_wire.h"
#include "ike2_test_support.h"

namespace {

using namespace ike2_charon;
namespace ss = vt_test::strongswan;
using Clock = std::chrono::steady_clock;

constexpr IkeAlgId kAesGcm16_256 = 0x64002F20, kSha256Prf = 0x07005000, kEcp256 = 0x01007400;
constexpr uint16_t kIdFqdn = 5;
constexpr uint32_t kNoEsn = 1;
const std::string kOwnId = "a.vt", kPeerId = "b.vt", kSecret = "vt-test-key";

bool rule_proposals(Ike2Sa&, uint32_t, IkeSaProposal& out) {
  auto& set = static_cast<IkeSaSingleProposal&>(out);
  set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, kAesGcm16_256, false);
  set.add(SA_PROTO_IKE, SLOT_PRF, kSha256Prf, false);
  set.add(SA_PROTO_IKE, SLOT_KE, kEcp256, false);
  return true;
}

uint64_t g_psk = 0;
bool own_credential(Ike2Sa&, IkeIdentity& own, Ike2AuthCredential& credential) {
  ike_id_assign(own, kIdFqdn, reinterpret_cast<const uint8_t*>(kOwnId.data()), static_cast<uint16_t>(kOwnId.size()));
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, g_psk};
  return true;
}
bool peer_credential(Ike2Sa&, const IkeIdentity& peer, Ike2AuthCredential& credential) {
  if (peer.length != kPeerId.size() || std::memcmp(peer.data, kPeerId.data(), peer.length) != 0) return false;
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, g_psk};
  return true;
}

// The rule the first Child SA is installed under: ESP with AES-GCM-256 towards charon.
const char* const kPolicy = R"(
filter fOne ( peer = netobj( ip = 192.0.2.2/32 ) rules = ( rOne ) )
rule_ipsec rOne ( keyman = ikeA tunnel = tunnel( remote = netip( ip = 192.0.2.2 ) )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )
rule_isakmp ikeA ( remote = ikepeer( ip = 192.0.2.2 )
  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 )
    transforms = params_ike( cipher = AES-CBC-128 prf = SHA2.256-HMAC ke = DH-MODP-2048 ) ) )
)";
uint32_t g_filter = 0, g_rule = 0;

bool child_proposals(Ike2Sa&, IkeSaSingleProposal& out) {
  out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, kAesGcm16_256, false);
  out.add(SA_PROTO_ESP, SLOT_ESN, kNoEsn, false);
  return true;
}
// Our datagrams, counted so that a case can wait for its request to be out.
std::atomic<size_t> g_sent{0};
bool counted_send(const IkeEndpointRecord& remote, const IkeEndpointRecord& local, const uint8_t* bytes,
                  uint16_t length) {
  g_sent.fetch_add(1);
  return send_datagram(remote, local, bytes, length);
}
size_t sentCount() { return g_sent.load(); }

// The proposals our CREATE_CHILD_SA requests offer: the first Child SA's, with ECP-256 for PFS when a case asks.
bool g_child_pfs = false;
bool child_sa_proposals(Ike2Sa& sa, IkeSaSingleProposal& out) {
  child_proposals(sa, out);
  if (g_child_pfs) out.add(SA_PROTO_ESP, SLOT_KE, kEcp256, false);
  return true;
}
// Any address of ours towards charon's outer one; charon hands us an inner address.
bool child_selectors(Ike2Sa&, IkeSelectorPair& out, bool& transport) {
  out = IkeSelectorPair{};
  out.local.kind = 2;
  out.local.second = 0xFFFFFFFF;
  ike_selector_set_single_addr(out, 1, kAddrB);
  transport = false;
  return true;
}
bool child_install(Ike2ExchangeAUTH& x) {
  Ike2ChildInstall& install = x.install;
  install.filter = {g_filter, 0, 0};
  install.ipsecRule = g_rule;
  install.peer = {0x99, kPeerId};
  install.saref = x.ikeSa()->localSpi();
  install.local = {kAddrA, 4500, 17};
  install.remote = {kAddrB, 4500, 17};
  install.keyFlags = {0, 0, 0};
  install.records[IKE2_CHILD_ESP].hardSeconds = 3600;
  return x.installChild();
}

// A Child SA that charon asks for in CREATE_CHILD_SA: the same bundle as the first one.
bool child_sa_install(Ike2ExchangeCHILD& x) {
  Ike2ChildInstall& install = x.install;
  install.filter = {g_filter, 0, 0};
  install.ipsecRule = g_rule;
  install.peer = {0x99, kPeerId};
  install.saref = x.ikeSa()->localSpi();
  install.local = {kAddrA, 4500, 17};
  install.remote = {kAddrB, 4500, 17};
  install.keyFlags = {0, 0, 0};
  install.records[IKE2_CHILD_ESP].hardSeconds = 3600;
  return x.installChild();
}

// charon's end of the connection ("dnQtdGVzdC1rZXk=" is the secret in base64), with these extra lines.
std::string connection(const std::string& extra = "", const std::string& esp = "aes256gcm16") {
  return "connections { c { local_addrs = 192.0.2.2\n  remote_addrs = 192.0.2.1\n  version = 2\n"
         "  proposals = aes256gcm16-prfsha256-ecp256\n  pools = p\n" +
         extra +
         "  local { auth = psk\n    id = b.vt }\n  remote { auth = psk\n    id = a.vt }\n"
         "  children { c { esp_proposals = " +
         esp +
         " } } } }\n"
         "pools { p { addrs = 10.9.0.0/24 } }\n"
         "secrets { ike { id-a = a.vt\n  id-b = b.vt\n  secret = 0sdnQtdGVzdC1rZXk= } }\n";
}

// charon's log levels that put its IKE and Child SA keys in the log.
constexpr const char* kIkeAndChildKeyLog = "default = 1\n    ike = 4\n    chd = 4\n    enc = 1\n    flush_line = yes";

// charon's IKE SAs in a --list-sas output: state and SPIs (initiator's, responder's).
struct CharonIkeSa {
  std::string state;
  uint64_t spiI = 0, spiR = 0;
};
std::vector<CharonIkeSa> charon_ike_sas(const std::string& list) {
  static const std::regex line(R"(^c: #\d+, (\w+), IKEv2, ([0-9a-f]{16})_i\*? ([0-9a-f]{16})_r)");
  std::vector<CharonIkeSa> out;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    const std::string text = list.substr(at, end - at);
    std::smatch m;
    if (std::regex_search(text, m, line))
      out.push_back({m[1], std::stoull(m[2], nullptr, 16), std::stoull(m[3], nullptr, 16)});
    at = end + 1;
  }
  return out;
}

// The packet engine's group report of one ESP pair of our IKE SA: reference, SA index, one inbound and one outbound
// entry, no selectors, the peer, and the lifetime event.
std::vector<uint8_t> group_report(uint64_t spi, const std::array<uint8_t, 4>& in, const std::array<uint8_t, 4>& out) {
  std::vector<uint8_t> report;
  const auto put = [&report](const void* p, size_t n) {
    report.insert(report.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  };
  const uint32_t index = 1, one = 1, esp = 50, none = 0, address = htonl(kAddrB);
  const uint16_t port = htons(4500);
  const uint8_t flags = 0, lifetime_event = 0x04, spare = 0;
  put(&spi, 8);
  put(&index, 4);
  put(&one, 4);
  put(&one, 4);
  put(in.data(), 4);
  put(&esp, 4);
  put(out.data(), 4);
  put(&esp, 4);
  put(&none, 4);
  put(&none, 4);
  put(&address, 4);
  put(&port, 2);
  put(&flags, 1);
  put(&lifetime_event, 1);
  put(&spare, 1);
  return report;
}

// The packet engine's soft-expiry report of one ESP pair of our IKE SA: reference, SA index, one pair of entries,
// no selectors.
std::vector<uint8_t> soft_report(uint64_t spi, const std::array<uint8_t, 4>& in, const std::array<uint8_t, 4>& out) {
  std::vector<uint8_t> report;
  const auto put = [&report](const void* p, size_t n) {
    report.insert(report.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  };
  const uint32_t index = 1, one = 1, esp = 50, none = 0;
  put(&spi, 8);
  put(&index, 4);
  put(&one, 4);
  put(in.data(), 4);
  put(&esp, 4);
  put(out.data(), 4);
  put(&esp, 4);
  put(&none, 4);
  put(&none, 4);
  return report;
}

// Whether charon lists one Child SA in use and it holds neither SPI of the first pair (charon keeps a replaced one a
// few seconds, no longer INSTALLED).
bool one_new_child(const std::string& all, const std::vector<std::array<uint8_t, 4>>& first) {
  const size_t installed = all.find("INSTALLED");
  if (installed == std::string::npos || all.find("INSTALLED", installed + 1) != std::string::npos) return false;
  const std::string l = all.substr(installed, all.find("\n  c: #", installed) - installed);
  for (const std::array<uint8_t, 4>& spi : first) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", spi[0], spi[1], spi[2], spi[3]);
    if (l.find(text) != std::string::npos) return false;
  }
  return true;
}

class Ike2RekeyCharonTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { peer = new Peer("rk"); }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }
  void SetUp() override {
    if (const std::string why = ss::missing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(peer->ok());
    ike2_test::quiet_engine(engine);
    engine.logLevel = 3;
    engine.log = [this](uint32_t id, const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      logged.emplace_back(id, text);
    };
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    ZOZIDUV::server.IKE.NATT_POLICY.set(1);
    ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(1);
    ike_send_set_hooks(IkeSendHooks{counted_send, ike2_fragment_saved, ike_transport_tcp_connect});
    IkeReceiveHooks receive;
    receive.skCipher = &ike2_sa_sk_cipher;
    ike2_set_message_codec();
    ike_receive_set_hooks(receive);
    ike2_test::use_sk_cipher();
    Ike2InitPolicy policy;
    policy.proposals = &rule_proposals;
    policy.ruleFacts = [](uint32_t) { return Ike2InitRuleFacts{}; };
    ike2_init_set_policy(engine, policy);
    Ike2AuthPolicy auth;
    auth.ownCredential = &own_credential;
    auth.peerCredential = &peer_credential;
    ike2_auth_set_policy(engine, auth);
    Ike2AuthChildPolicy child;
    child.proposals = &child_proposals;
    child.selectors = &child_selectors;
    child.install = &child_install;
    ike2_auth_set_child_policy(engine, child);
    Ike2ChildSaPolicy child_sa;
    child_sa.proposals = &child_sa_proposals;
    g_child_pfs = false;
    child_sa.install = &child_sa_install;
    ike2_child_set_sa_policy(engine, child_sa);
    ike2_child_set_sadb(engine, &ike2_child_sadb_of_neighbours());
    startPacketEngine();
    if (HasFatalFailure()) return;
    ike2_register_init_exchange();
    ike2_register_auth_exchange();
    ike2_register_child_exchanges();
    ike2_register_info_exchange();
    ike2_info_set_sadb_source(engine, &ike2_info_sadb_tables);
    // The SA database's expiry reports reach our engine's SAs.
    ike_engine_service_post_requests(service);
    ike_engine_register(&service);
    ASSERT_EQ(ike_zp_open_key_bytes(0, kSha256Prf, IKE2_CTX_PRF, 0, kSecret.data(),
                                    static_cast<uint32_t>(kSecret.size()), &g_psk),
              0);
    ready = true;
  }
  void TearDown() override {
    if (!ready) return;
    peer->reset();
    std::vector<IkeSa*> live;
    engine.referenceSas(live);
    for (IkeSa* sa : live) {
      if (sa->markDying(0)) ike_engine_kill_sa(engine, sa, 0);
      ike_engine_put_sa(engine, sa);
    }
    for (Ike2Sa* sa : added) {
      sa->markDying(0);
      sa->shutdown();
      ike_engine_put_sa(engine, sa);
    }
    ike_engine_register(nullptr);
    ike2_info_set_sadb_source(engine, nullptr);
    ike2_unregister_info_exchange();
    for (const uint8_t cls : {IKE2_CLASS_INIT, IKE2_CLASS_AUTH, IKE2_CLASS_CHILD, IKE2_CLASS_FOLLOWUP_KE})
      Ike2Sa::registerExchange(cls, nullptr);
    ike2_init_set_policy(engine, Ike2InitPolicy{});
    ike2_auth_set_policy(engine, Ike2AuthPolicy{});
    ike2_auth_set_child_policy(engine, Ike2AuthChildPolicy{});
    ike2_child_set_sa_policy(engine, Ike2ChildSaPolicy{});
    ike2_child_set_sadb(engine, nullptr);
    stopPacketEngine();
    ike_send_release_hooks();
    ike_receive_set_hooks(IkeReceiveHooks{});
    current_sockets() = nullptr;
    ike_zp_close(&g_psk);
  }
  void startPacketEngine() {
    ike2_charon::start_packet_engine(packetEngine, kPolicy, true, g_filter, g_rule);
    engineStarted = !HasFatalFailure();
  }
  void stopPacketEngine() {
    if (!engineStarted) return;
    ike2_charon::stop_packet_engine(packetEngine);
    engineStarted = false;
  }

  // Hands a message of charon to our SA whose local SPI its header names; false when there is none.
  bool deliver(const Received& r) {
    const bool from_initiator = (r.bytes[19] & 0x08) != 0;
    IkeSa* sa = ike_engine_get_sa(engine, wire::load_be64(&r.bytes[from_initiator ? 8 : 0]));
    if (sa == nullptr) return false;
    // The message owns its bytes as the transport's do: a soft-expiry rekey posted on another thread may hold the SA,
    // and then a copy of the message waits in its queue after this call returns.
    const auto size = static_cast<uint32_t>(r.datagram.size());
    auto* block = static_cast<uint8_t*>(EM_AllocateData(size));
    if (block == nullptr) return false;
    std::memcpy(block, r.datagram.data(), size);
    IkeInMessage m(IkeEndpointRecord{kAddrB, r.localPort, 17, 0}, IkeEndpointRecord{kAddrA, r.localPort, 17, 0}, block,
                   size);
    if (m.checkHeader()) sa->runEvents(&m, 0);
    ike_engine_put_sa(engine, sa);
    return true;
  }
  // Delivers charon's messages and runs the engine's timers once a second until `done` holds or the time is up;
  // messages that `hold` takes are kept back (in `held`) instead.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit,
            const std::function<bool(const Received&)>& hold = {}) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= end) return false;
      Received r;
      if (receive(peer->sockets(), r, std::chrono::milliseconds(50))) {
        if (hold && hold(r))
          held.push_back(r);
        else
          deliver(r);
      }
      if (Clock::now() >= nextTick) {
        engine.timers.runTick();
        nextTick = Clock::now() + std::chrono::seconds(1);
      }
    }
    return true;
  }
  std::string charonList() const {
    std::string list;
    peer->charon().swanctl("--list-sas", &list);
    return list;
  }
  // charon's list once `check` holds for it, or the last one after the time (a case sees what was there).
  std::string charonListWhen(const std::function<bool(const std::string&)>& check,
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = Clock::now() + limit;
    std::string list;
    for (;;) {
      list = charonList();
      if (check(list) || Clock::now() >= end) return list;
      pump([] { return false; }, std::chrono::milliseconds(100));
    }
  }
  bool loggedText(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [id, line] : logged)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string lastLogs() {
    std::lock_guard<std::mutex> guard(lock);
    std::string out;
    for (size_t k = logged.size() > 15 ? logged.size() - 15 : 0; k < logged.size(); ++k)
      out += std::to_string(logged[k].first) + " " + logged[k].second + "\n";
    return out;
  }
  // Our live IKE SAs that are established and not replaced: local and peer SPI.
  std::vector<std::pair<uint64_t, uint64_t>> ourIkeSas() {
    std::vector<IkeSa*> live;
    engine.referenceSas(live);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (IkeSa* sa : live) {
      const uint8_t phase = ike2_state_phase(sa->state());
      if (!sa->isDying() && sa->successorSpi() == 0 && phase != IKE2_STATE_OLD_SA && sa->peerSpi() != 0 &&
          sa->state() >= 0xF7)
        out.emplace_back(sa->localSpi(), sa->peerSpi());
      ike_engine_put_sa(engine, sa);
    }
    return out;
  }
  // Our live SAs for failure messages.
  std::string describeOurs() {
    std::vector<IkeSa*> live;
    engine.referenceSas(live);
    std::string out;
    char line[128];
    for (IkeSa* sa : live) {
      std::snprintf(line, sizeof line, "ours %016llx peer %016llx state %02x successor %016llx\n",
                    static_cast<unsigned long long>(sa->localSpi()), static_cast<unsigned long long>(sa->peerSpi()),
                    sa->state(), static_cast<unsigned long long>(sa->successorSpi()));
      out += line;
      ike_engine_put_sa(engine, sa);
    }
    return out;
  }
  bool alive(uint64_t spi) {
    IkeSa* sa = ike_engine_get_sa(engine, spi);
    if (sa == nullptr) return false;
    ike_engine_put_sa(engine, sa);
    return true;
  }
  std::string callNames(size_t from) {
    std::string out;
    const auto calls = packetEngine.engine().calls();
    for (size_t i = from; i < calls.size(); ++i) out += calls[i].method + "\n";
    return out;
  }
  // The calls of the packet engine's double by method name since `from`.
  size_t countCalls(const std::string& method, size_t from = 0) {
    const auto calls = packetEngine.engine().calls();
    size_t n = 0;
    for (size_t i = from; i < calls.size(); ++i) n += calls[i].method == method;
    return n;
  }

  // charon with this connection, and our IKE SA with its first Child SA established against it: our SA's SPI.
  uint64_t establish(const std::string& extra = "", const std::string& esp = "aes256gcm16",
                     const std::string& settings = kQuickRetransmits) {
    current_sockets() = &peer->sockets();
    if (!peer->start(settings, kIkeAndChildKeyLog)) {
      ADD_FAILURE() << peer->tail();
      return 0;
    }
    if (!peer->load(connection(extra, esp))) {
      ADD_FAILURE() << peer->tail();
      return 0;
    }
    const IkeEndpoint local{kAddrA, 500, 17}, remote{kAddrB, 500, 17};
    Ike2Sa* sa = ike2_new_initiator_sa(&engine, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, local, remote, 3);
    sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, sa, remote, nullptr));
    added.push_back(sa);
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    sa->runEvents(request, 0);
    pump([sa] { return sa->state() >= 0xF9; }, std::chrono::seconds(5));
    EXPECT_GE(sa->state(), 0xF9) << lastLogs() << peer->tail(40);
    const std::string list =
        charonListWhen([](const std::string& l) { return l.find("INSTALLED") != std::string::npos; });
    EXPECT_NE(list.find("INSTALLED"), std::string::npos) << list << peer->tail(40);
    return sa->state() >= 0xF9 ? sa->localSpi() : 0;
  }
  // Starts a request on our SA of that SPI, as its event thread would run it.
  void startOn(uint64_t spi, IkeRequest& request, uint8_t exchange_class) {
    IkeSa* sa = ike_engine_get_sa(engine, spi);
    ASSERT_NE(sa, nullptr);
    auto* copy = static_cast<IkeRequest*>(request.clone());
    copy->setExchangeClass(exchange_class);
    sa->runEvents(copy, 0);
    ike_engine_put_sa(engine, sa);
  }
  void rekeyOurs(uint64_t spi) {
    Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
    startOn(spi, rekey, IKE2_CLASS_CHILD);
  }
  // Waits until one IKE SA is left on each side, ours not `old`, and the same on both: its SPIs (ours first).
  std::pair<uint64_t, uint64_t> settledOnOne(uint64_t old, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<std::pair<uint64_t, uint64_t>> ours;
    std::vector<CharonIkeSa> theirs;
    std::string list;
    const auto end = Clock::now() + limit;
    for (;;) {
      pump([] { return false; }, std::chrono::milliseconds(150));
      ours = ourIkeSas();
      const bool ours_settled = ours.size() == 1 && ours[0].first != old && !alive(old);
      // charon is asked (a swanctl run) only once our side has settled, or at the end.
      if (!ours_settled && Clock::now() < end) continue;
      list = charonList();
      theirs = charon_ike_sas(list);
      const bool one = ours.size() == 1 && theirs.size() == 1 && theirs[0].state == "ESTABLISHED" &&
                       ours[0].first != old && !alive(old);
      if (one || Clock::now() >= end) break;
    }
    EXPECT_EQ(ours.size(), 1u) << lastLogs() << list << peer->tail(40) << describeOurs();
    EXPECT_EQ(theirs.size(), 1u) << list << peer->tail(30);
    EXPECT_FALSE(alive(old)) << lastLogs();
    if (ours.size() != 1 || theirs.size() != 1) return {0, 0};
    EXPECT_NE(ours[0].first, old);
    // charon names the SPIs by role; ours must be the pair it lists.
    const bool match = (theirs[0].spiI == ours[0].first && theirs[0].spiR == ours[0].second) ||
                       (theirs[0].spiR == ours[0].first && theirs[0].spiI == ours[0].second);
    EXPECT_TRUE(match) << list << std::hex << ours[0].first << " " << ours[0].second;
    EXPECT_NE(list.find("INSTALLED"), std::string::npos) << "the Child SA moved to the new IKE SA\n" << list;
    return ours[0];
  }

  IkeEngine engine;
  // The raw SPIs (as the tables hold them) of the ESP SAs added since `from`, in order.
  std::vector<std::array<uint8_t, 4>> espSpis(size_t from = 0) {
    std::vector<std::array<uint8_t, 4>> out;
    const auto calls = packetEngine.engine().calls();
    for (size_t i = from; i < calls.size(); ++i) {
      if (calls[i].method != "viz_sadb_add_sa_wrapper" || calls[i].payload.size() < 18 || calls[i].payload[0] != 50)
        continue;
      std::array<uint8_t, 4> spi;
      std::memcpy(spi.data(), calls[i].payload.data() + 14, 4);
      out.push_back(spi);
    }
    return out;
  }

  kernel_link_test::EngineFixture packetEngine{"ike2-rekey-charon"};
  IkeEngineService service{engine};
  bool engineStarted = false;
  static Peer* peer;
  std::vector<Ike2Sa*> added;
  std::vector<Received> held;
  Clock::time_point nextTick = Clock::now();
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::string>> logged;
  bool ready = false;
};
Peer* Ike2RekeyCharonTest::peer = nullptr;

}  // namespace

// charon rekeys the IKE SA, then we rekey its successor: each time one IKE SA is left on both sides, with new
// SPIs, and the Child SA lives on under it.
TEST_F(Ike2RekeyCharonTest, IkeSaRekeyedFromEitherSide) {
  const uint64_t first = establish();
  ASSERT_NE(first, 0u);
  const uint64_t responded = engine.stats.read(IkeStat::IkeRekeysResponded);
  const std::string pcap = peer->charon().dir() + "/rekey.pcap";
  ss::Capture capture(peer->ns().b(), "vb", pcap, "udp port 4500");
  peer->charon().swanctl("--rekey --ike c");
  const auto second = settledOnOne(first);
  ASSERT_NE(second.first, 0u);
  EXPECT_EQ(engine.stats.read(IkeStat::IkeRekeysResponded), responded + 1);

  const uint64_t initiated = engine.stats.read(IkeStat::IkeRekeysInitiated);
  rekeyOurs(second.first);
  const auto third = settledOnOne(second.first);
  ASSERT_NE(third.first, 0u);
  EXPECT_NE(third.first, first);
  EXPECT_EQ(engine.stats.read(IkeStat::IkeRekeysInitiated), initiated + 1);
  capture.stop();
  const std::string log = peer->log();
  EXPECT_NE(log.find("parsed CREATE_CHILD_SA response"), std::string::npos) << log;
  if (!ss::have("tshark")) return;
  // Our rekey and the delete of its predecessor went over charon's successor: tshark opens them with the keys
  // charon logged for it (the second set; charon initiated it, so its SPI comes first).
  const auto ei = ss::loggedDumps(log, "Sk_ei secret"), er = ss::loggedDumps(log, "Sk_er secret");
  ASSERT_EQ(ei.size(), 3u) << log;
  ASSERT_EQ(er.size(), 3u) << log;
  const auto hex = [](const std::vector<uint8_t>& bytes) {
    std::string text;
    char t[3];
    for (const uint8_t b : bytes) {
      std::snprintf(t, sizeof t, "%02x", b);
      text += t;
    }
    return text;
  };
  char spis[40];
  std::snprintf(spis, sizeof spis, "%016llx,%016llx", static_cast<unsigned long long>(second.second),
                static_cast<unsigned long long>(second.first));
  const std::string table = std::string("uat:ikev2_decryption_table:") + spis + "," + hex(ei[1]) + "," + hex(er[1]) +
                            ",\"AES-GCM-256 with 16 octet ICV [RFC5282]\",,,\"NONE [RFC4306]\"";
  std::string shown;
  ss::shell("tshark -r " + pcap + " -o '" + table + "' -V 2>&1", &shown);
  EXPECT_NE(shown.find("Payload: Nonce (40)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Payload: Delete (42)"), std::string::npos) << shown;
}

// Both sides rekey the IKE SA at once: charon's CREATE_CHILD_SA request is held back until ours is out, so that each
// side receives the other's request while its own runs. Each round leaves one IKE SA, the same on both sides, and
// counts the collision here.
TEST_F(Ike2RekeyCharonTest, CrossingIkeSaRekeysLeaveOneIkeSa) {
  uint64_t spi = establish();
  ASSERT_NE(spi, 0u);
  const unsigned rounds = vt_test::depth() > 1 ? 20 : 3;
  const auto charon_rekey_request = [](const Received& r) {
    return r.bytes[18] == IKE2_TYPE_CREATE_CHILD_SA && (r.bytes[19] & 0x20) == 0;
  };
  unsigned won = 0, lost = 0;
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint64_t collisions = engine.stats.read(IkeStat::IkeRekeyCollisions);
    const auto started = Clock::now();
    held.clear();
    {
      std::lock_guard<std::mutex> guard(lock);
      logged.clear();
    }
    peer->charon().swanctl("--rekey --ike c");
    ASSERT_TRUE(pump([this] { return !held.empty(); }, std::chrono::seconds(5), charon_rekey_request))
        << peer->tail(30);
    rekeyOurs(spi);
    for (const Received& r : held) deliver(r);
    held.clear();
    const auto now = settledOnOne(spi, std::chrono::seconds(15));
    ASSERT_NE(now.first, 0u) << lastLogs() << peer->tail(40);
    EXPECT_GT(engine.stats.read(IkeStat::IkeRekeyCollisions), collisions) << lastLogs();
    // The lowest nonce decides: either our successor or charon's stands.
    const bool peer_won = loggedText("peer won, erroneous IKE SA will be deleted");
    EXPECT_NE(peer_won, loggedText("peer lost and should delete erroneous IKE SA")) << lastLogs();
    (peer_won ? lost : won) += 1;
    std::printf(
        "round %u: %s, %lld ms\n", round, peer_won ? "charon's successor stands" : "ours stands",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
    spi = now.first;
  }
  // Nonces are random: over many rounds both outcomes come.
  if (rounds >= 10) {
    EXPECT_GT(won, 0u);
    EXPECT_GT(lost, 0u);
  }
}

// charon checks our liveness (dpd_delay) and we answer; once we stop answering, charon gives up on us and ends the
// IKE SA.
TEST_F(Ike2RekeyCharonTest, LivenessCheckAnsweredThenCharonDeclaresUsDead) {
  const uint64_t spi = establish("  dpd_delay = 1s\n");
  ASSERT_NE(spi, 0u);
  ASSERT_TRUE(pump([] { return peer->log().find("parsed INFORMATIONAL response") != std::string::npos; },
                   std::chrono::seconds(6)))
      << peer->log();
  EXPECT_TRUE(alive(spi));
  EXPECT_EQ(charon_ike_sas(charonList()).size(), 1u);
  // Silence from here on: charon's checks go unanswered.
  const auto end = Clock::now() + std::chrono::seconds(15);
  while (peer->log().find("giving up after") == std::string::npos && Clock::now() < end) {
    drain(peer->sockets());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(peer->log().find("giving up after"), std::string::npos) << peer->tail(30);
  const std::string list =
      charonListWhen([](const std::string& l) { return charon_ike_sas(l).empty(); }, std::chrono::seconds(3));
  EXPECT_TRUE(charon_ike_sas(list).empty()) << list;
}

// swanctl --terminate of the Child SA deletes ours (from the double, logged as the peer's request), then of the IKE
// SA ends ours.
TEST_F(Ike2RekeyCharonTest, CharonDeletesTheChildSaThenTheIkeSa) {
  const uint64_t spi = establish();
  ASSERT_NE(spi, 0u);
  const size_t mark = packetEngine.engine().calls().size();
  std::thread child([] { peer->charon().swanctl("--terminate --child c --timeout 5", nullptr, 8); });
  pump([this] { return loggedText("IPsec SA(s) deleted (request from peer):"); }, std::chrono::seconds(6));
  child.join();
  EXPECT_TRUE(loggedText("IPsec SA(s) deleted (request from peer):")) << lastLogs() << peer->tail(30);
  EXPECT_GE(countCalls("viz_in_sa_kill_wrapper", mark) + countCalls("viz_sa_kill_wrapper", mark) +
                countCalls("viz_out_sa_kill_wrapper", mark),
            1u);
  std::string list = charonListWhen([](const std::string& l) { return l.find("INSTALLED") == std::string::npos; });
  EXPECT_EQ(list.find("INSTALLED"), std::string::npos) << list;
  EXPECT_TRUE(alive(spi));
  EXPECT_EQ(charon_ike_sas(list).size(), 1u) << list;

  std::thread ike([] { peer->charon().swanctl("--terminate --ike c --timeout 5", nullptr, 8); });
  pump([this, spi] { return !alive(spi); }, std::chrono::seconds(6));
  ike.join();
  EXPECT_FALSE(alive(spi)) << lastLogs();
  list = charonList();
  EXPECT_TRUE(charon_ike_sas(list).empty()) << list;
}

// The packet engine reports the hard expiry of our Child SA: we delete it on the wire, and charon's goes too.
TEST_F(Ike2RekeyCharonTest, HardExpiryFromThePacketEngineDeletesCharonsChildSa) {
  const size_t mark = packetEngine.engine().calls().size();
  const uint64_t spi = establish();
  ASSERT_NE(spi, 0u);
  // The inbound SA is the one whose SPI charon lists as its outbound.
  const std::string before = charonList();
  unsigned charon_out = 0;
  const size_t at = before.find("  out ");
  ASSERT_NE(at, std::string::npos) << before;
  ASSERT_EQ(std::sscanf(before.c_str() + at, "  out %x", &charon_out), 1) << before;
  const auto spis = espSpis(mark);
  ASSERT_EQ(spis.size(), 2u);
  const auto wire = [](const std::array<uint8_t, 4>& b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  };
  const std::array<uint8_t, 4> in = wire(spis[0]) == charon_out ? spis[0] : spis[1];
  const std::array<uint8_t, 4> out = wire(spis[0]) == charon_out ? spis[1] : spis[0];
  ASSERT_EQ(wire(in), charon_out) << before;
  const size_t kills = packetEngine.engine().calls().size();
  ASSERT_TRUE(packetEngine.engine().inject("sa_app", "viz_group_hard_expired_wrapper", group_report(spi, in, out)));
  const std::string list = charonListWhen([](const std::string& l) { return l.find("INSTALLED") == std::string::npos; },
                                          std::chrono::seconds(6));
  EXPECT_EQ(list.find("INSTALLED"), std::string::npos) << list << lastLogs() << peer->tail(30);
  EXPECT_NE(peer->log().find("received DELETE for ESP CHILD_SA"), std::string::npos) << peer->tail(30);
  // Ours go once charon's answer came.
  pump(
      [&] {
        return countCalls("viz_in_sa_kill_wrapper", kills) + countCalls("viz_sa_kill_wrapper", kills) +
                   countCalls("viz_out_sa_kill_wrapper", kills) !=
               0;
      },
      std::chrono::seconds(3));
  EXPECT_GE(countCalls("viz_in_sa_kill_wrapper", kills) + countCalls("viz_sa_kill_wrapper", kills) +
                countCalls("viz_out_sa_kill_wrapper", kills),
            1u)
      << callNames(kills) << lastLogs();
  EXPECT_TRUE(alive(spi));
  EXPECT_EQ(charon_ike_sas(list).size(), 1u) << list;
}

// charon rekeys the Child SA, without and with PFS: we answer with a new inbound SPI and install the pair with the
// keys charon derived for it; charon then deletes the old pair, on both sides.
TEST_F(Ike2RekeyCharonTest, ChildSaRekeyedByCharon) {
  for (const char* esp : {"aes256gcm16", "aes256gcm16-ecp256"}) {
    SCOPED_TRACE(esp);
    const size_t mark = packetEngine.engine().calls().size();
    const uint64_t spi = establish("", esp);
    ASSERT_NE(spi, 0u);
    const auto first = espSpis(mark);
    ASSERT_EQ(first.size(), 2u);
    const size_t rekeyed = packetEngine.engine().calls().size();
    const uint64_t responded = engine.stats.read(IkeStat::ChildRekeysResponded);
    peer->charon().swanctl("--rekey --child c");
    const auto replaced = [&first](const std::string& all) { return one_new_child(all, first); };
    const std::string list = charonListWhen(replaced, std::chrono::seconds(6));
    EXPECT_TRUE(replaced(list)) << list << lastLogs() << peer->tail(40);
    EXPECT_EQ(engine.stats.read(IkeStat::ChildRekeysResponded), responded + 1);
    // The new pair carries the keys charon logged for its second Child SA.
    const std::string log = peer->log();
    const auto to_responder = ss::loggedDumps(log, "encryption initiator key");
    const auto to_initiator = ss::loggedDumps(log, "encryption responder key");
    ASSERT_EQ(to_responder.size(), 2u) << log;
    ASSERT_EQ(to_initiator.size(), 2u) << log;
    std::vector<Bytes> added_records;
    const auto calls = packetEngine.engine().calls();
    for (size_t i = rekeyed; i < calls.size(); ++i)
      if (calls[i].method == "viz_sadb_add_sa_wrapper" && calls[i].payload.at(0) == 50)
        added_records.push_back(calls[i].payload);
    ASSERT_EQ(added_records.size(), 2u);
    for (const Bytes* key : {&to_responder[1], &to_initiator[1]}) {
      const bool key_held = std::any_of(added_records.begin(), added_records.end(), [key](const Bytes& record) {
        return std::search(record.begin(), record.end(), key->begin(), key->end()) != record.end();
      });
      EXPECT_TRUE(key_held);
    }
    // charon's delete of the old pair removes ours.
    pump(
        [&] {
          return countCalls("viz_in_sa_kill_wrapper", rekeyed) + countCalls("viz_sa_kill_wrapper", rekeyed) +
                     countCalls("viz_out_sa_kill_wrapper", rekeyed) !=
                 0;
        },
        std::chrono::seconds(3));
    EXPECT_TRUE(loggedText("IPsec SA(s) deleted (request from peer):")) << lastLogs();
    EXPECT_TRUE(alive(spi));
  }
}

// charon rekeys the Child SA with MODP-4096 for PFS and sends its CREATE_CHILD_SA in fragments of 300 octets at
// most: we put the request together, answer it once, and the new pair replaces the first.
TEST_F(Ike2RekeyCharonTest, ChildSaRekeyedByCharonInFragments) {
  const size_t mark = packetEngine.engine().calls().size();
  const uint64_t spi =
      establish("", "aes256gcm16-modp4096", std::string(kQuickRetransmits) + "\n  fragment_size = 300");
  ASSERT_NE(spi, 0u);
  const auto first = espSpis(mark);
  ASSERT_EQ(first.size(), 2u);
  const uint64_t responded = engine.stats.read(IkeStat::ChildRekeysResponded);
  peer->charon().swanctl("--rekey --child c");
  const auto replaced = [&first](const std::string& all) { return one_new_child(all, first); };
  const std::string list = charonListWhen(replaced, std::chrono::seconds(8));
  EXPECT_TRUE(replaced(list)) << list << lastLogs() << peer->tail(40);
  EXPECT_EQ(engine.stats.read(IkeStat::ChildRekeysResponded), responded + 1);
  EXPECT_NE(peer->log().find("splitting IKE message"), std::string::npos) << peer->tail(40);
  // The request that completed in our reception was the rekey.
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const auto& entry) {
      return entry.first == 42 && entry.second.find("(Create Child SA)") != std::string::npos;
    }));
  }
  EXPECT_TRUE(alive(spi));
}

// charon rekeys the Child SA under our rule that asks for ECP-256 as PFS (the first Child SA of IKE_AUTH goes
// without, as always): without a key exchange, or with only another group, we answer NO_PROPOSAL_CHOSEN and the
// pair stays; with ECP-256 offered after MODP-2048 we ask for it (INVALID_KE_PAYLOAD) and charon's second request
// rekeys the pair.
TEST_F(Ike2RekeyCharonTest, ChildSaRekeyByCharonHoldsOurPfs) {
  struct Row {
    const char* esp;
    bool rekeyed;
  } rows[] = {
      {"aes256gcm16", false},
      {"aes256gcm16-modp2048", false},
      {"aes256gcm16-modp2048-ecp256", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.esp);
    g_child_pfs = false;
    const size_t mark = packetEngine.engine().calls().size();
    const uint64_t spi = establish("", r.esp);
    ASSERT_NE(spi, 0u);
    const auto first = espSpis(mark);
    ASSERT_EQ(first.size(), 2u);
    g_child_pfs = true;
    const uint64_t responded = engine.stats.read(IkeStat::ChildRekeysResponded);
    const uint64_t refused = engine.stats.read(IkeStat::TemporaryFailuresOwn);
    peer->charon().swanctl("--rekey --child c");
    if (r.rekeyed) {
      const auto replaced = [&first](const std::string& all) { return one_new_child(all, first); };
      const std::string list = charonListWhen(replaced, std::chrono::seconds(6));
      EXPECT_TRUE(replaced(list)) << list << lastLogs() << peer->tail(40);
      EXPECT_EQ(engine.stats.read(IkeStat::ChildRekeysResponded), responded + 1);
      EXPECT_NE(peer->log().find("it requested ECP_256"), std::string::npos) << peer->tail(40);
    } else {
      pump([&] { return peer->log().find("received NO_PROPOSAL_CHOSEN") != std::string::npos; },
           std::chrono::seconds(5));
      EXPECT_NE(peer->log().find("received NO_PROPOSAL_CHOSEN"), std::string::npos) << lastLogs() << peer->tail(40);
      EXPECT_EQ(engine.stats.read(IkeStat::TemporaryFailuresOwn), refused)
          << "NO_PROPOSAL_CHOSEN is no temporary failure";
      EXPECT_EQ(engine.stats.read(IkeStat::ChildRekeysResponded), responded);
      // The first pair is still the one in use on both sides.
      const std::string list = charonList();
      for (const std::array<uint8_t, 4>& b : first) {
        char text[16];
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
        EXPECT_NE(list.find(text), std::string::npos) << list;
      }
    }
    EXPECT_TRUE(alive(spi));
    g_child_pfs = false;
  }
}

// The packet engine reports the soft expiry of our Child SA, without and with PFS: we rekey it, charon installs the
// new pair, and the old one leaves the double and charon's list (our delete after the rekey).
TEST_F(Ike2RekeyCharonTest, ChildSaRekeyedFromOurSoftExpiry) {
  for (const bool pfs : {false, true}) {
    SCOPED_TRACE(pfs ? "PFS" : "no PFS");
    g_child_pfs = pfs;
    const size_t mark = packetEngine.engine().calls().size();
    const uint64_t spi = establish("", pfs ? "aes256gcm16-ecp256" : "aes256gcm16");
    ASSERT_NE(spi, 0u);
    const auto first = espSpis(mark);
    ASSERT_EQ(first.size(), 2u);
    const std::string before = charonList();
    unsigned charon_out = 0;
    const size_t at = before.find("  out ");
    ASSERT_NE(at, std::string::npos) << before;
    ASSERT_EQ(std::sscanf(before.c_str() + at, "  out %x", &charon_out), 1) << before;
    const auto wire = [](const std::array<uint8_t, 4>& b) {
      return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    };
    const std::array<uint8_t, 4> in = wire(first[0]) == charon_out ? first[0] : first[1];
    const std::array<uint8_t, 4> out = wire(first[0]) == charon_out ? first[1] : first[0];
    const size_t rekeyed = packetEngine.engine().calls().size();
    const uint64_t started = engine.stats.read(IkeStat::ChildRekeysInitiated);
    ASSERT_TRUE(
        packetEngine.engine().inject("sa_app", "viz_group_soft_lifetime_expired_wrapper", soft_report(spi, in, out)));
    // Ours counts once charon's answer is in and the new pair is installed.
    pump([&] { return engine.stats.read(IkeStat::ChildRekeysInitiated) > started; }, std::chrono::seconds(5));
    const auto replaced = [&first](const std::string& all) { return one_new_child(all, first); };
    std::string list = charonListWhen(replaced, std::chrono::seconds(6));
    EXPECT_TRUE(replaced(list)) << list << lastLogs() << peer->tail(40);
    EXPECT_EQ(engine.stats.read(IkeStat::ChildRekeysInitiated), started + 1) << lastLogs();
    EXPECT_EQ(espSpis(rekeyed).size(), 2u) << callNames(rekeyed);
    // Our delete of the old pair: it leaves the double, and charon lists only the new pair.
    pump(
        [&] {
          return countCalls("viz_in_sa_kill_wrapper", rekeyed) + countCalls("viz_sa_kill_wrapper", rekeyed) +
                     countCalls("viz_out_sa_kill_wrapper", rekeyed) !=
                 0;
        },
        std::chrono::seconds(3));
    EXPECT_GE(countCalls("viz_in_sa_kill_wrapper", rekeyed) + countCalls("viz_sa_kill_wrapper", rekeyed) +
                  countCalls("viz_out_sa_kill_wrapper", rekeyed),
              1u)
        << callNames(rekeyed) << lastLogs();
    const auto old_gone = [&first](const std::string& all) {
      for (const std::array<uint8_t, 4>& b : first) {
        char text[16];
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
        // charon lists a pair it deleted for a while: its Child SA line must say so.
        const size_t text_at = all.find(text);
        if (text_at == std::string::npos) continue;
        const size_t line = all.rfind(", reqid ", text_at);
        if (line == std::string::npos ||
            all.substr(line, all.find('\n', line) - line).find("DELETED") == std::string::npos)
          return false;
      }
      return all.find("INSTALLED") != std::string::npos;
    };
    list = charonListWhen(old_gone, std::chrono::seconds(3));
    EXPECT_TRUE(old_gone(list)) << list << lastLogs();
    EXPECT_TRUE(replaced(list)) << list;
    EXPECT_TRUE(alive(spi));
  }
  g_child_pfs = false;
}

// Both sides rekey the Child SA at once: charon's request (swanctl --rekey) is held back until ours (from the
// packet engine's soft-expiry report) is out, so that they cross. Each round one Child SA pair is left in use on
// charon's side, one the double added in that round, and our collision counter rose.
TEST_F(Ike2RekeyCharonTest, CrossingChildSaRekeysLeaveOnePair) {
  const size_t mark = packetEngine.engine().calls().size();
  const uint64_t spi = establish();
  ASSERT_NE(spi, 0u);
  auto pair = espSpis(mark);
  ASSERT_EQ(pair.size(), 2u);
  const unsigned rounds = vt_test::depth() > 1 ? 20 : 3;
  const auto charon_rekey_request = [](const Received& r) {
    return r.bytes[18] == IKE2_TYPE_CREATE_CHILD_SA && (r.bytes[19] & 0x20) == 0;
  };
  const auto wire = [](const std::array<uint8_t, 4>& b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  };
  // Settled: one Child SA in use, none being rekeyed or deleted.
  const auto settled = [](const std::string& l) {
    const size_t installed = l.find("INSTALLED");
    return installed != std::string::npos && l.find("INSTALLED", installed + 1) == std::string::npos &&
           l.find("REKEY") == std::string::npos && l.find("DELET") == std::string::npos;
  };
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint64_t collisions = engine.stats.read(IkeStat::ChildRekeyCollisions);
    const size_t from = packetEngine.engine().calls().size();
    const std::string before = charonList();
    unsigned charon_out = 0;
    const size_t at = before.find("  out ");
    ASSERT_NE(at, std::string::npos) << before;
    ASSERT_EQ(std::sscanf(before.c_str() + at, "  out %x", &charon_out), 1) << before;
    const std::array<uint8_t, 4> in = wire(pair[0]) == charon_out ? pair[0] : pair[1];
    const std::array<uint8_t, 4> out = wire(pair[0]) == charon_out ? pair[1] : pair[0];
    ASSERT_EQ(wire(in), charon_out) << before;
    held.clear();
    {
      std::lock_guard<std::mutex> guard(lock);
      logged.clear();
    }
    peer->charon().swanctl("--rekey --child c");
    ASSERT_TRUE(pump([this] { return !held.empty(); }, std::chrono::seconds(5), charon_rekey_request))
        << peer->tail(30);
    ASSERT_TRUE(
        packetEngine.engine().inject("sa_app", "viz_group_soft_lifetime_expired_wrapper", soft_report(spi, in, out)));
    // Ours goes out before charon's request is let in.
    const size_t sent = sentCount();
    // charon's answer to ours is held too: its request must reach us while ours is still open.
    pump([&] { return sentCount() > sent; }, std::chrono::milliseconds(500), [](const Received&) { return true; });
    pump([] { return false; }, std::chrono::milliseconds(100), [](const Received&) { return true; });
    for (const Received& r : held) deliver(r);
    held.clear();
    pump([&] { return engine.stats.read(IkeStat::ChildRekeyCollisions) > collisions; }, std::chrono::seconds(5));
    EXPECT_GT(engine.stats.read(IkeStat::ChildRekeyCollisions), collisions) << lastLogs() << peer->tail(30);
    std::string list;
    const auto end = Clock::now() + std::chrono::seconds(10);
    do {
      pump([] { return false; }, std::chrono::milliseconds(200));
      list = charonList();
    } while (!settled(list) && Clock::now() < end);
    ASSERT_TRUE(settled(list)) << list << lastLogs() << peer->tail(40);
    // The pair in use is one the double added in this round.
    const auto added_spis = espSpis(from);
    std::vector<std::array<uint8_t, 4>> now;
    for (const auto& s : added_spis) {
      char text[16];
      std::snprintf(text, sizeof text, "%02x%02x%02x%02x", s[0], s[1], s[2], s[3]);
      if (list.find(text) != std::string::npos) now.push_back(s);
    }
    ASSERT_EQ(now.size(), 2u) << list << callNames(from);
    EXPECT_TRUE(one_new_child(list, {in, out})) << list;
    EXPECT_TRUE(alive(spi));
    pair = now;
  }
}
