// IKE_SA_INIT and IKE_AUTH with preshared keys against strongSwan's charon (kernel-libipsec, which reports a NAT)
// in two network namespaces, each side initiating in turn: IKE_AUTH goes over the NAT-T port inside SK, both sides
// authenticate each other, charon lists the IKE SA as ESTABLISHED and the first Child SA as INSTALLED, and the
// packet engine's double holds the ESP SAs with the keys charon logged. A Child SA refused for its traffic
// selectors leaves the IKE SA standing on both sides.
#include <engine_double.h>
#include <engine_fixture.h>
#include <ike/bindings.h>
#include <ike/crypto_adapter.h>
#include <ikev2/payloads/ike2_ppk.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_init.h>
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
#include <vt_test/strongswan.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cm_services_table.h"
#include "ike2_charon_packet_engine.h"
#include "ike2_charon_wire.h"
#include "ike2_test_support.h"

namespace {

using namespace ike2_charon;
namespace ss = vt_test::strongswan;

constexpr IkeAlgId kAesGcm16_256 = 0x64002F20, kAesCbc256 = 0x02002F20, kChaCha20Poly1305 = 0x6800F020;
constexpr IkeAlgId kHmacSha256 = 0x67005000, kSha256Prf = 0x07005000;
constexpr IkeAlgId kEcp256 = 0x01007400, kModp2048 = 0x01006300, kX25519 = 0x0100A000;

// One row: charon's proposal and ours.
struct Suite {
  const char* charon;
  IkeAlgId encryption, integrity, prf, ke;
};
constexpr Suite kSuites[] = {
    {"aes256gcm16-prfsha256-ecp256", kAesGcm16_256, 0, kSha256Prf, kEcp256},
    {"aes256-sha256-modp2048", kAesCbc256, kHmacSha256, kSha256Prf, kModp2048},
    {"chacha20poly1305-prfsha256-x25519", kChaCha20Poly1305, 0, kSha256Prf, kX25519},
};
const Suite* g_suite = &kSuites[0];
constexpr uint16_t kIdFqdn = 5;
const std::string kOwnId = "a.vt", kPeerId = "b.vt", kSecret = "vt-test-key";
// Our identity in both roles; a long one makes our IKE_AUTH messages outgrow one fragment.
std::string g_own_id = kOwnId;

bool rule_proposals(Ike2Sa&, uint32_t, IkeSaProposal& out) {
  auto& set = static_cast<IkeSaSingleProposal&>(out);
  set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, g_suite->encryption, false);
  if (g_suite->integrity != 0) set.add(SA_PROTO_IKE, SLOT_INTEGRITY, g_suite->integrity, false);
  set.add(SA_PROTO_IKE, SLOT_PRF, g_suite->prf, false);
  set.add(SA_PROTO_IKE, SLOT_KE, g_suite->ke, false);
  return true;
}

uint64_t g_psk = 0;
bool own_credential(Ike2Sa&, IkeIdentity& own, Ike2AuthCredential& credential) {
  ike_id_assign(own, kIdFqdn, reinterpret_cast<const uint8_t*>(g_own_id.data()),
                static_cast<uint16_t>(g_own_id.size()));
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, g_psk};
  return true;
}
bool peer_credential(Ike2Sa&, const IkeIdentity& peer, Ike2AuthCredential& credential) {
  if (peer.length != kPeerId.size() || std::memcmp(peer.data, kPeerId.data(), peer.length) != 0) return false;
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, g_psk};
  return true;
}

// The rule the Child SA is installed under: ESP with AES-GCM-256 towards charon.
const char* const kPolicy = R"(
filter fOne ( peer = netobj( ip = 192.0.2.2/32 ) rules = ( rOne ) )
rule_ipsec rOne ( keyman = ikeA tunnel = tunnel( remote = netip( ip = 192.0.2.2 ) )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )
rule_isakmp ikeA ( remote = ikepeer( ip = 192.0.2.2 )
  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 )
    transforms = params_ike( cipher = AES-CBC-128 prf = SHA2.256-HMAC ke = DH-MODP-2048 ) ) )
)";
uint32_t g_filter = 0, g_rule = 0;
// The ESN transform's value for "no extended sequence numbers".
constexpr uint32_t kNoEsn = 1;

// The first Child SA: ESP with AES-GCM-256 between the two outer addresses, in tunnel mode.
bool child_proposals(Ike2Sa&, IkeSaSingleProposal& out) {
  out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, kAesGcm16_256, false);
  out.add(SA_PROTO_ESP, SLOT_ESN, kNoEsn, false);
  return true;
}
// As initiator we ask for an inner address too: any address of ours, charon's outer one.
bool child_selectors(Ike2Sa&, IkeSelectorPair& out, bool& transport) {
  out = IkeSelectorPair{};
  out.local.kind = 2;
  out.local.second = 0xFFFFFFFF;
  ike_selector_set_single_addr(out, 1, kAddrB);
  transport = false;
  return true;
}
// As responder the rule joins our inner network to charon's (host routes between the outer addresses would take
// charon's IKE traffic into the tunnel).
IkeTrafficSelector subnet(uint32_t first) {
  IkeTrafficSelector ts{};
  ts.kind = 2;
  ts.first = first;
  ts.second = first | 0xFF;
  return ts;
}
uint16_t child_narrow(Ike2ExchangeAUTH&, const IkeSelectorPair& offered, bool& transport, IkeSelectorPair& answer) {
  IkeSelectorPair ours{};
  ours.local = subnet(0x0A010000);
  ours.remote = subnet(0x0A020000);
  if (!ike_ts_contains(offered.local, ours.local) || !ike_ts_contains(offered.remote, ours.remote))
    return IKE2_N_TS_UNACCEPTABLE;
  answer = ours;
  transport = false;
  return 0;
}
bool child_install(Ike2ExchangeAUTH& x) {
  Ike2ChildInstall& install = x.install;
  install.filter = {g_filter, 0, 0};
  install.ipsecRule = g_rule;
  install.peer = {0x99, kPeerId};
  install.saref = 0x5151;
  install.local = {kAddrA, 4500, 17};
  install.remote = {kAddrB, 4500, 17};
  install.keyFlags = {0, 0, 0};
  install.records[IKE2_CHILD_ESP].hardSeconds = 3600;
  return x.installChild();
}

// charon's end: the same connection serves both roles ("dnQtdGVzdC1rZXk=" is the secret in base64); with a
// range, charon hands inner addresses out of it; with local selectors, charon's Child SA asks for those.
// charon logs its IKE and Child SA keys (ike and chd at level 4), which the tests compare with ours.
constexpr const char* kChildKeyLog = "default = 1\n    ike = 4\n    chd = 4\n    enc = 1\n    flush_line = yes";

// With `ppk`, charon's connection lines for its PPK (ppk_id, ppk_required) and its PPK secrets.
struct CharonPpk {
  std::string connection, secrets;
};
std::string connection(const std::string& proposals, const std::string& pool, const std::string& local_ts,
                       const std::string& remote_ts, const CharonPpk& ppk) {
  // charon finds no secret under an identity as long as the fragmenting case's: there the secret is for anyone.
  const std::string secret_ids = g_own_id.size() > 255 ? "" : "id-a = " + g_own_id + "\n  id-b = b.vt\n  ";
  return "connections { c { local_addrs = 192.0.2.2\n  remote_addrs = 192.0.2.1\n  version = 2\n  proposals = " +
         proposals + (pool.empty() ? "" : "\n  pools = p") + (ppk.connection.empty() ? "" : "\n  " + ppk.connection) +
         "\n  local { auth = psk\n    id = b.vt }\n  remote { auth = psk\n    id = " + g_own_id + " }\n" +
         "  children { c { esp_proposals = aes256gcm16" + (local_ts.empty() ? "" : "\n    local_ts = " + local_ts) +
         (remote_ts.empty() ? "" : "\n    remote_ts = " + remote_ts) + " } } } }\n" +
         (pool.empty() ? "" : "pools { p { addrs = " + pool + " } }\n") + "secrets { ike { " + secret_ids +
         "secret = 0sdnQtdGVzdC1rZXk= }\n" + ppk.secrets + "}\n";
}

// Our rule's PPKs (none by default): IKE_SA_INIT announces USE_PPK with them, IKE_AUTH uses them.
Ike2AuthPpks g_ppks;
const std::string kPpkOne = "ppk-one", kPpkOneKey = "a post-quantum preshared key of some length";
// charon's PPK secret of that identity, with our key of kPpkOne.
std::string charon_ppk_secret(const std::string& id) {
  return "  ppk-" + id + " { id = " + id + "\n    secret = \"" + kPpkOneKey + "\" }\n";
}

// Our IKE_AUTH responses as they go out (the first `g_drop_auth_responses` are lost on the way); sends at all
// while g_mute is set are lost, as when our process is killed.
int g_auth_responses = 0, g_drop_auth_responses = 0;
bool g_mute = false;
bool send_counted(const IkeEndpointRecord& remote, const IkeEndpointRecord& local, const uint8_t* bytes,
                  uint16_t length) {
  if (g_mute) return true;
  const size_t at = local.port == 4500 ? 4 : 0;
  if (length >= at + 28 && bytes[at + 18] == IKE2_TYPE_AUTH && (bytes[at + 19] & 0x20) != 0) {
    ++g_auth_responses;
    if (g_drop_auth_responses > 0) {
      --g_drop_auth_responses;
      return true;
    }
  }
  return send_datagram(remote, local, bytes, length);
}

// The times `what` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The inner address and the DNS server of the last CFG_REPLY (0 none).
uint32_t g_address = 0, g_dns = 0;
void config_received(Ike2Sa&, const IkeCfgReceived& reply) {
  for (const IkeCfgReceivedAttr& a : reply.attributes) {
    if (a.cls != 1 || a.value.size() != 4) continue;
    const uint32_t value = uint32_t(a.value[0]) << 24 | a.value[1] << 16 | a.value[2] << 8 | a.value[3];
    if ((a.id & 0xFF) == 1) g_address = value;
    if ((a.id & 0xFF) == 3) g_dns = value;
  }
}

class Ike2AuthCharonTest : public ::testing::Test {
protected:
  // One charon serves the cases (started again when a case changes its settings), each with its own connection.
  static void SetUpTestSuite() { peer = new Peer("au"); }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }
  void SetUp() override {
    if (const std::string why = ss::missing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(peer->ok());
    g_suite = &kSuites[0];
    ike2_test::quiet_engine(engine);
    engine.logLevel = 3;
    engine.log = [this](uint32_t id, const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      logged.emplace_back(id, text);
    };
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    ZOZIDUV::server.IKE.NATT_POLICY.set(1);
    ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(1);
    g_auth_responses = g_drop_auth_responses = 0;
    g_mute = false;
    ike_send_set_hooks(IkeSendHooks{send_counted, ike2_fragment_saved, ike_transport_tcp_connect});
    ike2_test::use_sk_cipher();
    Ike2InitPolicy policy;
    policy.proposals = &rule_proposals;
    policy.ruleFacts = [](uint32_t) {
      Ike2InitRuleFacts facts;
      facts.ppkCount = static_cast<uint32_t>(g_ppks.entries.size());
      facts.hasPpk = facts.ppkCount != 0;
      facts.ppkMandatory = facts.hasPpk && g_ppks.mandatory;
      return facts;
    };
    ike2_init_set_policy(engine, policy);
    g_ppks = Ike2AuthPpks{};
    g_own_id = kOwnId;
    CM::SetPresharedKey(kPpkOne, kPpkOneKey);
    Ike2AuthPolicy auth;
    auth.ownCredential = &own_credential;
    auth.peerCredential = &peer_credential;
    auth.configReceived = &config_received;
    auth.ppks = [](Ike2Sa&, Ike2AuthPpks& out) {
      out = g_ppks;
      return !out.entries.empty();
    };
    ike2_auth_set_policy(engine, auth);
    g_address = g_dns = 0;
    Ike2AuthChildPolicy child;
    child.proposals = &child_proposals;
    child.selectors = &child_selectors;
    child.narrow = &child_narrow;
    child.install = &child_install;
    ike2_auth_set_child_policy(engine, child);
    startPacketEngine();
    if (HasFatalFailure()) return;
    ike2_register_init_exchange();
    ike2_register_auth_exchange();
    ASSERT_EQ(ike_zp_open_key_bytes(0, kSha256Prf, IKE2_CTX_PRF, 0, kSecret.data(),
                                    static_cast<uint32_t>(kSecret.size()), &g_psk),
              0);
    ready = true;
  }
  void TearDown() override {
    if (!ready) return;
    for (Ike2Sa* sa : added) {
      sa->markDying(0);
      sa->shutdown();
      ike_engine_put_sa(engine, sa);
    }
    Ike2Sa::registerExchange(IKE2_CLASS_INIT, nullptr);
    Ike2Sa::registerExchange(IKE2_CLASS_AUTH, nullptr);
    ike2_init_set_policy(engine, Ike2InitPolicy{});
    ike2_auth_set_policy(engine, Ike2AuthPolicy{});
    ike2_auth_set_child_policy(engine, Ike2AuthChildPolicy{});
    stopPacketEngine();
    ike_send_release_hooks();
    ike_receive_set_hooks(IkeReceiveHooks{});
    current_sockets() = nullptr;
    ike_zp_close(&g_psk);
    CM::ClearPresharedKeys();
  }
  // The packet engine's double behind the SA database, and the rule the Child SA is installed under.
  void startPacketEngine() {
    ike2_charon::start_packet_engine(packetEngine, kPolicy, false, g_filter, g_rule);
    engineStarted = !HasFatalFailure();
  }
  void stopPacketEngine() {
    if (!engineStarted) return;
    ike2_charon::stop_packet_engine(packetEngine);
    engineStarted = false;
  }
  // The ESP SA add records since the last call: (SPI as on the wire, record).
  std::vector<std::pair<uint32_t, Bytes>> espAdds() {
    std::vector<std::pair<uint32_t, Bytes>> out;
    const auto calls = packetEngine.engine().calls();
    for (size_t i = addMark; i < calls.size(); ++i) {
      if (calls[i].method != "viz_sadb_add_sa_wrapper" || calls[i].payload.at(0) != 50) continue;
      uint32_t spi = 0;
      std::memcpy(&spi, calls[i].payload.data() + 6 + 8, 4);
      out.emplace_back(ntohl(spi), calls[i].payload);
    }
    addMark = calls.size();
    return out;
  }
  // Our two ESP SAs carry the keys charon derived (its level-4 log): the SA towards charon (charon's inbound SPI)
  // those of our direction, the other those of charon's.
  void expectEspKeys(const std::string& list, const std::string& log, bool we_initiate) {
    const auto added_records = espAdds();
    ASSERT_EQ(added_records.size(), 2u) << list;
    unsigned charon_in = 0;
    const size_t at = list.find("  in  ");
    ASSERT_NE(at, std::string::npos) << list;
    ASSERT_EQ(std::sscanf(list.c_str() + at, "  in  %x", &charon_in), 1) << list;
    const Bytes to_responder = ss::loggedBytes(log, "encryption initiator key");
    const Bytes to_initiator = ss::loggedBytes(log, "encryption responder key");
    ASSERT_FALSE(to_responder.empty()) << log;
    ASSERT_NE(to_responder, to_initiator);
    for (const auto& [spi, record] : added_records) {
      const bool towards_charon = spi == charon_in;
      const Bytes& key = towards_charon == we_initiate ? to_responder : to_initiator;
      EXPECT_NE(std::search(record.begin(), record.end(), key.begin(), key.end()), record.end()) << std::hex << spi;
    }
    EXPECT_TRUE(added_records[0].first == charon_in || added_records[1].first == charon_in) << list;
  }

  void deliver(Ike2Sa* sa, Received& r) {
    IkeInMessage m(IkeEndpointRecord{kAddrB, r.localPort, 17, 0}, IkeEndpointRecord{kAddrA, r.localPort, 17, 0},
                   r.datagram.data(), static_cast<uint32_t>(r.datagram.size()));
    m.conditionA |= IKE_MSG_HANDED_OVER;
    ASSERT_TRUE(m.checkHeader());
    sa->runEvents(&m, 0);
  }
  std::string lastLogs() {
    std::lock_guard<std::mutex> guard(lock);
    std::string out;
    for (size_t k = logged.size() > 12 ? logged.size() - 12 : 0; k < logged.size(); ++k)
      out += std::to_string(logged[k].first) + " " + logged[k].second + "\n";
    return out;
  }
  // charon's SA list once it shows the IKE SA established, within five seconds.
  static std::string establishedSas(const ss::Charon& charon, bool with_child) {
    std::string list;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      list.clear();
      charon.swanctl("--list-sas", &list);
      if (list.find("ESTABLISHED") != std::string::npos && (!with_child || list.find("INSTALLED") != std::string::npos))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return list;
  }
  // The shared charon with charonSettings and the connection; our engine sends through the peer's sockets.
  void loadCharon(const std::string& proposals) {
    current_sockets() = &peer->sockets();
    ASSERT_TRUE(peer->start(std::string(kQuickRetransmits) + "\n" + charonSettings, kChildKeyLog)) << peer->tail();
    ASSERT_TRUE(peer->load(connection(proposals, charonPool, charonLocalTs, charonRemoteTs, charonPpk)))
        << peer->tail();
  }

  // Our initiator's IKE_SA_INIT and IKE_AUTH with the loaded charon, until our side is established or gives up.
  Ike2Sa* initiate() {
    const IkeEndpoint local{kAddrA, 500, 17}, remote{kAddrB, 500, 17};
    Ike2Sa* sa = ike2_new_initiator_sa(&engine, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, local, remote, 3);
    sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, sa, remote, nullptr));
    added.push_back(sa);
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    sa->runEvents(request, 0);
    for (int round = 0; round < 6 && sa->state() < 0xF9; ++round) {
      Received r;
      if (!receive(peer->sockets(), r, std::chrono::seconds(5))) break;
      if ((r.bytes[19] & 0x20) == 0) continue;  // charon's own requests are not for this test
      deliver(sa, r);
      if (expectFailure && sa->isDying()) break;
    }
    return sa;
  }

  void runInitiator(const std::string& proposals) {
    charonRemoteTs.clear();
    if (!childRefused) charonLocalTs.clear();
    loadCharon(proposals);
    if (HasFatalFailure()) return;
    ss::Charon& b = peer->charon();
    Ike2Sa* sa = initiate();
    lastSa = sa;
    if (expectFailure) return;
    EXPECT_GE(sa->state(), 0xF9) << lastLogs() << b.tail(40);
    const std::string list = establishedSas(b, !childRefused);
    EXPECT_NE(list.find("ESTABLISHED"), std::string::npos) << list << b.tail(40);
    charonLog = peer->log();
    checkChild(list, charonLog, true);
    charonList = list;
  }
  // The Child SA installed on both sides, or, when refused, on neither.
  void checkChild(const std::string& list, const std::string& log, bool we_initiate) {
    if (childRefused) {
      EXPECT_EQ(list.find("INSTALLED"), std::string::npos) << list;
      EXPECT_TRUE(espAdds().empty());
      return;
    }
    EXPECT_NE(list.find("INSTALLED"), std::string::npos) << list << log;
    expectEspKeys(list, log, we_initiate);
  }

  void runResponder(const std::string& proposals) {
    charonRemoteTs = "10.1.0.0/24";
    if (charonLocalTs.empty()) charonLocalTs = "10.2.0.0/24";
    loadCharon(proposals);
    if (HasFatalFailure()) return;
    // charon's inner network, which its tunnel's route leaves from.
    ASSERT_EQ(peer->ns().runIn(peer->ns().b(), peer->charon().dir(), "ip addr replace 10.2.0.1/24 dev lo"), 0);
    if (HasFatalFailure()) return;
    ss::Charon& b = peer->charon();
    Sockets& sockets = peer->sockets();
    std::thread initiate([&b] { b.swanctl("--initiate --child c --timeout 3", nullptr, 6); });

    Ike2Sa* sa = nullptr;
    for (int round = 0; round < 6 && (sa == nullptr || sa->state() < 0xF9); ++round) {
      Received r;
      if (!receive(sockets, r, std::chrono::seconds(5))) break;
      if ((r.bytes[19] & 0x20) != 0) continue;
      if (r.bytes[18] == IKE2_TYPE_SA_INIT && sa == nullptr) {
        const IkeEndpoint local{kAddrA, 500, 17}, remote{kAddrB, 500, 17};
        sa = ike2_new_responder_sa(&engine, 0x20, IKE2_CLASS_INIT, wire::load_be64(&r.bytes[0]), local, remote, 0);
        sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, sa, remote, nullptr));
        added.push_back(sa);
      }
      if (sa != nullptr) deliver(sa, r);
    }
    const std::string list = establishedSas(b, !childRefused);
    charonLog = peer->log();
    // swanctl would wait out its time for a CHILD_SA that was refused: ending the SA ends it.
    peer->reset();
    initiate.join();
    ASSERT_NE(sa, nullptr) << b.tail();
    EXPECT_GE(sa->state(), 0xF9) << lastLogs() << b.tail(40);
    EXPECT_NE(list.find("ESTABLISHED"), std::string::npos) << list << b.tail(40);
    checkChild(list, charonLog, false);
  }

  kernel_link_test::EngineFixture packetEngine{"ike2-auth-charon"};
  bool engineStarted = false;
  size_t addMark = 0;
  std::string charonLocalTs, charonRemoteTs;
  CharonPpk charonPpk;
  bool childRefused = false;
  // Set when our initiator is to fail: charon's SA list is not waited for.
  bool expectFailure = false;
  Ike2Sa* lastSa = nullptr;
  static Peer* peer;
  std::string charonSettings;
  // Our initiator asks for an inner address: charon hands them out of this range.
  std::string charonPool = "10.9.0.0/24";
  std::string charonLog;
  std::string charonList;
  IkeEngine engine;
  std::vector<Ike2Sa*> added;
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::string>> logged;
  bool ready = false;
};
Peer* Ike2AuthCharonTest::peer = nullptr;

}  // namespace

TEST_F(Ike2AuthCharonTest, ResponderPsk) {
  for (const Suite& suite : kSuites) {
    SCOPED_TRACE(suite.charon);
    g_suite = &suite;
    runResponder(suite.charon);
  }
}

TEST_F(Ike2AuthCharonTest, InitiatorPsk) {
  for (const Suite& suite : kSuites) {
    SCOPED_TRACE(suite.charon);
    g_suite = &suite;
    runInitiator(suite.charon);
  }
}

// charon sends IKE_AUTH in fragments of 200 bytes at most (IKE2_FRAGMENTATION 2 on our side): we reassemble them.
TEST_F(Ike2AuthCharonTest, ResponderReassemblesCharonFragments) {
  ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(2);
  charonSettings = "fragment_size = 200";
  runResponder(kSuites[0].charon);
  ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(1);
  EXPECT_NE(charonLog.find("splitting IKE message"), std::string::npos) << charonLog;
}

// Our CFG_REQUEST gets an inner address out of charon's range, and asks for the DNS servers (IKECFG_DNS on), which
// charon's pool hands out with it.
TEST_F(Ike2AuthCharonTest, InitiatorGetsAnAddressOfCharonsPool) {
  const int32_t saved = ZOZIDUV::server.IKE.IKECFG_DNS.get();
  ZOZIDUV::server.IKE.IKECFG_DNS.set(2);
  charonPool = "10.9.0.0/24\n    dns = 10.9.9.53";
  runInitiator(kSuites[0].charon);
  ZOZIDUV::server.IKE.IKECFG_DNS.set(saved);
  EXPECT_EQ(g_address, 0x0A090001u);
  EXPECT_EQ(g_dns, 0x0A090935u);
  EXPECT_NE(charonList.find("10.9.0.1"), std::string::npos) << charonList;
  EXPECT_NE(charonLog.find("CPRQ(ADDR DNS"), std::string::npos) << charonLog;
}

// charon's Child SA names selectors our rule does not take, and ours those charon does not: the Child SA is refused
// with TS_UNACCEPTABLE in both roles, and the IKE SA stays ESTABLISHED on both sides.
TEST_F(Ike2AuthCharonTest, RefusedChildSaKeepsTheIkeSa) {
  charonLocalTs = "10.99.0.0/24";
  childRefused = true;
  runInitiator(kSuites[0].charon);
  // charon's response carried the refusal (after its MOBIKE answer to our offer), and our answer to its request.
  EXPECT_NE(charonLog.find("IKE_AUTH response 1 [ IDr AUTH CPRP(ADDR) N(MOBIKE_SUP) N(NO_ADD_ADDR) N(TS_UNACCEPT) ]"),
            std::string::npos)
      << charonLog;
  runResponder(kSuites[0].charon);
  EXPECT_NE(charonLog.find("N(TS_UNACCEPT)"), std::string::npos) << charonLog;
}

// RFC 8784 with charon: a PPK both sides insist on is mixed into the keys in both roles (the ESP keys charon logged
// are ours); an optional PPK of an identity our rule does not know falls back to charon's NO_PPK_AUTH, and charon
// does the same with ours; our mandatory PPK towards a charon without PPKs ends IKE_SA_INIT.
TEST_F(Ike2AuthCharonTest, PpkWithCharon) {
  const Ike2AuthPpkEntry one{IKE2_PPK_ID_FIXED_KIND, Bytes(kPpkOne.begin(), kPpkOne.end()), kPpkOne};
  // How often a log message was written; 126 holds "Using PPK is mandatory, but peer doesn't support it".
  const auto used = [this](uint32_t id) {
    std::lock_guard<std::mutex> guard(lock);
    return std::count_if(logged.begin(), logged.end(), [id](const auto& l) { return l.first == id; });
  };
  const auto ppk_id = [](Ike2Sa* sa) {
    return sa == nullptr ? std::string() : std::string(sa->ppkId().data, sa->ppkId().data + sa->ppkId().length);
  };
  {
    SCOPED_TRACE("mandatory PPK, we initiate");
    g_ppks = Ike2AuthPpks{{one}, true};
    charonPpk = {"ppk_id = ppk-one\n  ppk_required = yes", charon_ppk_secret(kPpkOne)};
    runInitiator(kSuites[0].charon);
    EXPECT_EQ(used(IKE2_LOG_PPK_USED), 1);
    EXPECT_EQ(ppk_id(lastSa), kPpkOne);
    EXPECT_NE(charonLog.find("N(PPK_ID)"), std::string::npos) << charonLog;
  }
  {
    SCOPED_TRACE("mandatory PPK, charon initiates");
    logged.clear();
    runResponder(kSuites[0].charon);
    EXPECT_EQ(used(IKE2_LOG_PPK_USED), 1);
    EXPECT_EQ(ppk_id(added.back()), kPpkOne);
  }
  {
    SCOPED_TRACE("unknown PPK identity, optional PPK, charon initiates");
    logged.clear();
    g_ppks = Ike2AuthPpks{{one}, false};
    charonPpk = {"ppk_id = ppk-two\n  ppk_required = no", charon_ppk_secret("ppk-two")};
    runResponder(kSuites[0].charon);
    EXPECT_EQ(used(IKE2_LOG_PPK_NOT_VALID), 1) << lastLogs();
    EXPECT_EQ(used(IKE2_LOG_PPK_USED), 0);
    EXPECT_EQ(ppk_id(added.back()), "");
  }
  {
    SCOPED_TRACE("unknown PPK identity, optional PPK, we initiate");
    logged.clear();
    const Ike2AuthPpkEntry two{IKE2_PPK_ID_FIXED_KIND, Bytes{'p', 'p', 'k', '-', 'x'}, kPpkOne};
    g_ppks = Ike2AuthPpks{{two}, false};
    charonPpk = {"", charon_ppk_secret(kPpkOne)};
    runInitiator(kSuites[0].charon);
    EXPECT_EQ(ppk_id(lastSa), "");
    EXPECT_NE(charonLog.find("N(NO_PPK)"), std::string::npos) << charonLog;
  }
  {
    SCOPED_TRACE("mandatory PPK, charon has none");
    logged.clear();
    g_ppks = Ike2AuthPpks{{one}, true};
    charonPpk = {};
    expectFailure = true;
    runInitiator(kSuites[0].charon);
    expectFailure = false;
    ASSERT_NE(lastSa, nullptr);
    EXPECT_LT(lastSa->state(), 0xF9);
    EXPECT_EQ(used(126), 1) << lastLogs();
  }
}

// With IKE2_FRAGMENTATION 2 our own IKE_AUTH messages go out in fragments of 548 bytes at most once they are larger
// (a long identity makes them so), in both roles: charon reassembles them. Last of the program: charon's pool keeps
// its first address for the long identity.
TEST_F(Ike2AuthCharonTest, OwnPskAuthFragmentsBothWays) {
  ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(2);
  g_own_id.clear();
  for (int label = 0; label < 8; ++label) g_own_id += std::string(60, static_cast<char>('a' + label)) + ".";
  g_own_id += "vt";
  runInitiator(kSuites[0].charon);
  EXPECT_NE(charonLog.find("received fragment #1 of"), std::string::npos) << charonLog;
  EXPECT_NE(charonLog.find("reassembled fragmented IKE message"), std::string::npos) << charonLog;
  runResponder(kSuites[0].charon);
  EXPECT_NE(charonLog.find("reassembled fragmented IKE message"), std::string::npos) << charonLog;
  ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(1);
}

// charon sends IKE_AUTH in fragments of 200 bytes at most; our first response is lost, so charon repeats the
// request (RFC 7383 2.6.1): the repeated fragments, each handed over in an engine second of its own, draw our
// response once, on the first fragment, and charon establishes the SA. A true copy of charon's first fragment from
// another address draws nothing.
TEST_F(Ike2AuthCharonTest, RepeatedFragmentedRequestDrawsOneResponse) {
  ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(2);
  charonSettings = "fragment_size = 200";
  charonRemoteTs = "10.1.0.0/24";
  charonLocalTs = "10.2.0.0/24";
  loadCharon(kSuites[0].charon);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(peer->ns().runIn(peer->ns().b(), peer->charon().dir(), "ip addr replace 10.2.0.1/24 dev lo"), 0);
  ss::Charon& b = peer->charon();
  g_drop_auth_responses = 1;
  std::thread initiate([&b] { b.swanctl("--initiate --child c --timeout 8", nullptr, 10); });

  Ike2Sa* sa = nullptr;
  Received first_fragment;
  int transmissions = 0;  // of charon's IKE_AUTH request: its fragments numbered 1
  for (int round = 0; round < 40 && (sa == nullptr || sa->state() < 0xF9 || transmissions < 2); ++round) {
    Received r;
    if (!receive(peer->sockets(), r, std::chrono::seconds(5))) break;
    if ((r.bytes[19] & 0x20) != 0) continue;
    if (r.bytes[18] == IKE2_TYPE_SA_INIT && sa == nullptr) {
      const IkeEndpoint local{kAddrA, 500, 17}, remote{kAddrB, 500, 17};
      sa = ike2_new_responder_sa(&engine, 0x20, IKE2_CLASS_INIT, wire::load_be64(&r.bytes[0]), local, remote, 0);
      sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, sa, remote, nullptr));
      added.push_back(sa);
    }
    if (sa == nullptr) continue;
    if (r.bytes[18] == IKE2_TYPE_AUTH && r.bytes[16] == IKE2_PAYLOAD_SKF && r.bytes.size() > 34 && r.bytes[32] == 0 &&
        r.bytes[33] == 1) {
      ++transmissions;
      first_fragment = r;
    }
    // Our engine sends a slot's message at most once a second: each fragment comes in a second of its own.
    engine.timers.runTick();
    deliver(sa, r);
  }
  const std::string list = establishedSas(b, true);
  charonLog = peer->log();
  ASSERT_NE(sa, nullptr) << b.tail();
  EXPECT_GE(sa->state(), 0xF9) << lastLogs() << b.tail(40);
  EXPECT_NE(list.find("ESTABLISHED"), std::string::npos) << list << b.tail(40);
  EXPECT_NE(charonLog.find("splitting IKE message"), std::string::npos) << charonLog;
  // The lost response and one for the repetition.
  EXPECT_EQ(transmissions, 2) << charonLog;
  EXPECT_EQ(g_auth_responses, transmissions) << lastLogs();

  ASSERT_FALSE(first_fragment.bytes.empty());
  engine.timers.runTick();
  IkeInMessage copy(IkeEndpointRecord{kAddrB + 1, first_fragment.localPort, 17, 0},
                    IkeEndpointRecord{kAddrA, first_fragment.localPort, 17, 0}, first_fragment.datagram.data(),
                    static_cast<uint32_t>(first_fragment.datagram.size()));
  copy.conditionA |= IKE_MSG_HANDED_OVER;
  ASSERT_TRUE(copy.checkHeader());
  sa->runEvents(&copy, 0);
  EXPECT_EQ(g_auth_responses, transmissions) << lastLogs();
  peer->reset();
  initiate.join();
  ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(1);
}

// Our side loses its IKE SA with charon without a word (killed, say) and starts over: its new IKE_AUTH request
// carries INITIAL_CONTACT (no other IKE SA of ours is with charon), and charon ends the IKE SA and the Child SA it
// still held for us: one of each is left.
TEST_F(Ike2AuthCharonTest, InitiatorStartingOverLeavesCharonOneSa) {
  charonRemoteTs.clear();
  charonLocalTs.clear();
  loadCharon(kSuites[0].charon);
  ASSERT_FALSE(HasFatalFailure());
  ss::Charon& b = peer->charon();
  ASSERT_GE(initiate()->state(), 0xF9) << lastLogs() << b.tail(40);
  std::string list = establishedSas(b, true);
  ASSERT_EQ(occurrences(list, ", ESTABLISHED,"), 1u) << list;

  g_mute = true;
  for (Ike2Sa* sa : added) {
    sa->markDying(0);
    sa->shutdown();
    ike_engine_put_sa(engine, sa);
  }
  added.clear();
  g_mute = false;
  list.clear();
  b.swanctl("--list-sas", &list);
  ASSERT_EQ(occurrences(list, ", ESTABLISHED,"), 1u) << "charon still holds the stale SA\n" << list;

  ASSERT_GE(initiate()->state(), 0xF9) << lastLogs() << b.tail(40);
  const auto one_of_each = [&] {
    list.clear();
    b.swanctl("--list-sas", &list);
    return occurrences(list, ", ESTABLISHED,") == 1 && occurrences(list, ", INSTALLED,") == 1 &&
           occurrences(list, "#") == 2;
  };
  EXPECT_TRUE(vt_test::waitUntil(one_of_each, std::chrono::seconds(5), std::chrono::milliseconds(100)))
      << list << b.tail(40);
  EXPECT_NE(peer->log().find("N(INIT_CONTACT)"), std::string::npos) << peer->log();
}
