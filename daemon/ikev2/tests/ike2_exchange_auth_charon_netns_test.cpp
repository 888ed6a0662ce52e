// IKE_SA_INIT and IKE_AUTH with preshared keys against strongSwan's charon (kernel-libipsec, which reports a NAT)
// in two network namespaces, each side initiating in turn: IKE_AUTH goes over the NAT-T port inside SK, both sides
// authenticate each other and charon lists the IKE SA as ESTABLISHED.
#include <ike/crypto_adapter.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_init.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <service_doubles.h>
#include <vt_test/strongswan.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  ike_id_assign(own, kIdFqdn, reinterpret_cast<const uint8_t*>(kOwnId.data()), static_cast<uint16_t>(kOwnId.size()));
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, g_psk};
  return true;
}
bool peer_credential(Ike2Sa&, const IkeIdentity& peer, Ike2AuthCredential& credential) {
  if (peer.length != kPeerId.size() || std::memcmp(peer.data, kPeerId.data(), peer.length) != 0) return false;
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, g_psk};
  return true;
}

// charon's end: the same connection serves both roles ("dnQtdGVzdC1rZXk=" is the secret in base64); with a
// range, charon hands inner addresses out of it.
std::string connection(const std::string& proposals, const std::string& pool) {
  return "connections { c { local_addrs = 192.0.2.2\n  remote_addrs = 192.0.2.1\n  version = 2\n  proposals = " +
         proposals + (pool.empty() ? "" : "\n  pools = p") +
         "\n  local { auth = psk\n    id = b.vt }\n  remote { auth = psk\n    id = a.vt }\n" +
         "  children { c { esp_proposals = aes256gcm16 } } } }\n" +
         (pool.empty() ? "" : "pools { p { addrs = " + pool + " } }\n") +
         "secrets { ike { id-a = a.vt\n  id-b = b.vt\n  secret = 0sdnQtdGVzdC1rZXk= } }\n";
}

// The inner address of the last CFG_REPLY (0 none).
uint32_t g_address = 0;
void config_received(Ike2Sa&, const IkeCfgReceived& reply) {
  for (const IkeCfgReceivedAttr& a : reply.attributes)
    if (a.cls == 1 && (a.id & 0xFF) == 1 && a.value.size() == 4)
      g_address = uint32_t(a.value[0]) << 24 | a.value[1] << 16 | a.value[2] << 8 | a.value[3];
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
    ike_doubles::reset();
    // Reassembled fragments live in real blocks.
    ike_doubles::real_data_blocks() = true;
    IkeSendHooks hooks;
    hooks.send = &send_datagram;
    ike_send_set_hooks(hooks);
    ike2_install_sk_cipher();
    Ike2InitPolicy policy;
    policy.proposals = &rule_proposals;
    policy.ruleFacts = [](uint32_t) { return Ike2InitRuleFacts{}; };
    ike2_init_set_policy(policy);
    Ike2AuthPolicy auth;
    auth.ownCredential = &own_credential;
    auth.peerCredential = &peer_credential;
    auth.configReceived = &config_received;
    ike2_auth_set_policy(auth);
    g_address = 0;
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
    ike2_init_set_policy(Ike2InitPolicy{});
    ike2_auth_set_policy(Ike2AuthPolicy{});
    ike_send_set_hooks(IkeSendHooks{});
    ike_receive_set_hooks(IkeReceiveHooks{});
    current_sockets() = nullptr;
    ike_zp_close(&g_psk);
    ike_doubles::real_data_blocks() = false;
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
  static std::string establishedSas(const ss::Charon& charon) {
    std::string list;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      list.clear();
      charon.swanctl("--list-sas", &list);
      if (list.find("ESTABLISHED") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return list;
  }
  // A charon of the case's own (in namespaces of its own) with charonSettings and the connection.
  void startCharon(ss::Charon& charon, const std::string& proposals) {
    charon.options.log = kKeyLog;
    charon.options.settings = std::string(kQuickRetransmits) + "\n" + charonSettings;
    charon.writeSwanctlConf(connection(proposals, charonPool));
    ASSERT_TRUE(charon.start()) << charon.tail();
    ASSERT_TRUE(charon.loadAll()) << charon.tail();
  }
  // The shared charon with charonSettings and the connection; our engine sends through the peer's sockets.
  void loadCharon(const std::string& proposals) {
    current_sockets() = &peer->sockets();
    ASSERT_TRUE(peer->start(std::string(kQuickRetransmits) + "\n" + charonSettings)) << peer->tail();
    ASSERT_TRUE(peer->load(connection(proposals, charonPool))) << peer->tail();
  }

  void runInitiator(const std::string& proposals) {
    loadCharon(proposals);
    if (HasFatalFailure()) return;
    ss::Charon& b = peer->charon();
    Sockets& sockets = peer->sockets();

    const IkeEndpoint local{kAddrA, 500, 17}, remote{kAddrB, 500, 17};
    Ike2Sa* sa = ike2_new_initiator_sa(&engine, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, local, remote, 3);
    sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, sa, remote, nullptr));
    added.push_back(sa);
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    sa->runEvents(request, 0);
    for (int round = 0; round < 6 && sa->state() < 0xF9; ++round) {
      Received r;
      if (!receive(sockets, r, std::chrono::seconds(5))) break;
      if ((r.bytes[19] & 0x20) == 0) continue;  // charon's own requests are not for this test
      deliver(sa, r);
    }
    EXPECT_GE(sa->state(), 0xF9) << lastLogs() << b.tail(40);
    const std::string list = establishedSas(b);
    EXPECT_NE(list.find("ESTABLISHED"), std::string::npos) << list << b.tail(40);
    charonList = list;
  }

  void runResponder(const std::string& proposals) {
    loadCharon(proposals);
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
        sa = ike2_new_responder_sa(&engine, 0x20, IKE2_CLASS_INIT, be64(&r.bytes[0]), local, remote, 0);
        sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, sa, remote, nullptr));
        added.push_back(sa);
      }
      if (sa != nullptr) deliver(sa, r);
    }
    const std::string list = establishedSas(b);
    charonLog = peer->log();
    // swanctl would wait out its time for the CHILD_SA our answer does not make: ending the SA ends it.
    peer->reset();
    initiate.join();
    ASSERT_NE(sa, nullptr) << b.tail();
    EXPECT_GE(sa->state(), 0xF9) << lastLogs() << b.tail(40);
    EXPECT_NE(list.find("ESTABLISHED"), std::string::npos) << list << b.tail(40);
  }

  static Peer* peer;
  std::string charonSettings;
  std::string charonPool;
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

// Our CFG_REQUEST gets an inner address out of charon's range.
TEST_F(Ike2AuthCharonTest, InitiatorGetsAnAddressOfCharonsPool) {
  charonPool = "10.9.0.0/24";
  runInitiator(kSuites[0].charon);
  EXPECT_EQ(g_address, 0x0A090001u);
  EXPECT_NE(charonList.find("10.9.0.1"), std::string::npos) << charonList;
}
