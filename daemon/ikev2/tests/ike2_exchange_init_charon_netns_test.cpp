// IKE_SA_INIT against strongSwan's charon (kernel-libipsec, which reports a NAT) in two network namespaces, our
// engine on sockets the test carries the datagrams of. As initiator: charon's answer completes our exchange, we move
// to the NAT-T port, IKE_AUTH is reached, and our SK_* keys equal those charon logs. As responder: charon's IKE_AUTH
// request, which follows our answer, opens with our keys. Both with charon asking for another KE method first.
#include <ike/bindings.h>
#include <ike/crypto_adapter.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/in_message.h>
#include <ike/out_message.h>
#include <ikev2/ike2_admission.h>
#include <ikev2/ike2_cookie.h>
#include <ikev2/ike2_exchange_init.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <service_doubles.h>
#include <vt_test/strongswan.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ike2_charon_wire.h"
#include "ike2_test_support.h"

namespace {

using namespace ike2_charon;
namespace ss = vt_test::strongswan;

constexpr IkeAlgId kAesGcm16_256 = 0x64002F20, kSha256Prf = 0x07005000;
constexpr IkeAlgId kModp2048 = 0x01006300, kEcp256 = 0x01007400;

std::vector<IkeAlgId> g_kes;
// The rule also lists AES-CBC-256 with HMAC-SHA2-256-128 (sent as a proposal of its own).
bool g_with_cbc = false;
bool rule_proposals(Ike2Sa&, uint32_t, IkeSaProposal& out) {
  auto& set = static_cast<IkeSaSingleProposal&>(out);
  set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, kAesGcm16_256, false);
  if (g_with_cbc) {
    set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, 0x02002F20, false);
    set.add(SA_PROTO_IKE, SLOT_INTEGRITY, 0x67005000, false);
  }
  set.add(SA_PROTO_IKE, SLOT_PRF, kSha256Prf, false);
  for (IkeAlgId ke : g_kes) set.add(SA_PROTO_IKE, SLOT_KE, ke, false);
  return true;
}

Bytes key_bytes(uint64_t key) {
  if (key == 0) return {};
  uint32_t length = 0;
  if (ike_zp_export_keyblob(key, nullptr, &length) != 0 || length < 24) return {};
  Bytes blob(length);
  if (ike_zp_export_keyblob(key, blob.data(), &length) != 0) return {};
  return Bytes(blob.begin() + 24, blob.end());
}

bool has_notify(const Bytes& m, uint16_t type) {
  uint32_t next = m[16], at = 28;
  while (next != 0 && at + 8 <= m.size()) {
    if (next == 41 && (m[at + 6] << 8 | m[at + 7]) == type) return true;
    next = m[at];
    at += static_cast<uint32_t>(m[at + 2] << 8 | m[at + 3]);
  }
  return false;
}

struct Taken {
  bool called = false;
  IkeAlgId cipher = 0;
  uint64_t skp[2] = {};
  ~Taken() {
    ike_zp_close(&skp[0]);
    ike_zp_close(&skp[1]);
  }
};
Taken* g_taken = nullptr;
Ike2Exchange* make_auth(Ike2Sa& sa, IkeRequest* request) {
  if (Ike2InitHandOver* record = ike2_init_hand_over(sa); record != nullptr && g_taken != nullptr) {
    g_taken->called = true;
    g_taken->cipher = record->proposal.block[0].values[SLOT_ENCRYPTION];
    for (int i = 0; i < 2; ++i) std::swap(g_taken->skp[i], record->skp[i]);
  }
  return new ike2_test::TestExchange(&sa, request, IKE2_TYPE_AUTH, IKE2_CLASS_AUTH);
}

// The admission in front of our responder, at a half-open limit of 0: every first IKE_SA_INIT draws a COOKIE.
class CookieHost : public Ike2AdmissionHost {
public:
  explicit CookieHost(IkeEngine& engine) : engine_(engine) {}
  Settings settings() override {
    Settings s;
    s.maxHalfOpen = 0;
    return s;
  }
  Pending findBeingCreated(IkeInMessage&, uint64_t, uint64_t, IkeSa*&) override { return Pending::None; }
  void checkLivenessOfSpi(IkeInMessage&, uint32_t) override {}
  bool accepting(IkeInMessage&) override { return true; }
  uint32_t halfOpenCount() override { return 0; }
  // As the engine's host: the walk that the exchange's table reads afterwards.
  bool checkPayloadChain(IkeInMessage& message) override {
    const uint32_t offset = message.headerOffset();
    if (message.length() < offset + IKE_HEADER_LENGTH) return false;
    return message.parsePayloadChain(message.header()[16], message.header() + IKE_HEADER_LENGTH,
                                     message.length() - offset - IKE_HEADER_LENGTH, IKE_CHAIN_OUTER, nullptr);
  }
  bool sendUnprotectedError(IkeInMessage&, uint32_t, uint8_t) override { return false; }
  bool send(IkeInMessage& message, const uint8_t* bytes, uint32_t length) override {
    replies.emplace_back(bytes, bytes + length);
    return send_datagram(message.peerEndpoint(), message.localEndpoint(), bytes, static_cast<uint16_t>(length));
  }
  IkeSa* createResponderSa(IkeInMessage& message, uint32_t creating_class, uint32_t puzzle) override {
    const IkeEndpointRecord& l = message.localEndpoint();
    const IkeEndpointRecord& r = message.peerEndpoint();
    Ike2Sa* sa = ike2_new_responder_sa(&engine_, 0x20, static_cast<uint8_t>(creating_class), message.initiatorSpi(),
                                       IkeEndpoint{l.address, l.port, 17}, IkeEndpoint{r.address, r.port, 17}, 0);
    if (sa == nullptr) return nullptr;
    sa->handedOnWord = puzzle;
    return ike_engine_add_sa(engine_, sa, IkeEndpoint{r.address, r.port, 17}, nullptr);
  }
  void log(uint32_t, const std::string&) override {}
  void countIgnored() override {}
  void countCookieReply() override {}
  std::vector<Bytes> replies;

private:
  IkeEngine& engine_;
};

const char* const kSecrets = "secrets { ike { id-a = a.vt\n  id-b = b.vt\n  secret = 0sdnQtdGVzdC1rZXk= } }\n";

// charon's end: the same connection serves both roles.
std::string connection(const std::string& proposals) {
  return std::string("connections { c { local_addrs = 192.0.2.2\n  remote_addrs = 192.0.2.1\n  version = 2\n") +
         "  proposals = " + proposals + "\n  local { auth = psk\n    id = b.vt }\n" +
         "  remote { auth = psk\n    id = a.vt }\n  children { c { esp_proposals = aes256gcm16 } } } }\n" + kSecrets;
}

class Ike2InitCharonTest : public ::testing::Test {
protected:
  // One charon serves every case, each with its own connection.
  static void SetUpTestSuite() { peer = new Peer("xi"); }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }
  void SetUp() override {
    if (const std::string why = ss::missing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(peer->ok());
    current_sockets() = &peer->sockets();
    ike2_test::quiet_engine(engine);
    // The IKE_AUTH request hands over only once it opens under the new keys.
    ike2_test::use_sk_cipher();
    engine.logLevel = 3;
    engine.log = [this](uint32_t id, const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      logged.emplace_back(id, text);
    };
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    ZOZIDUV::server.IKE.NATT_POLICY.set(1);
    ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(1);
    ike_doubles::reset();
    g_with_cbc = false;
    g_taken = &taken;
    ike_send_set_hooks(IkeSendHooks{send_datagram, ike2_fragment_saved, ike_transport_tcp_connect});
    Ike2InitPolicy policy;
    policy.proposals = &rule_proposals;
    policy.ruleFacts = [](uint32_t) { return Ike2InitRuleFacts{}; };
    ike2_init_set_policy(engine, policy);
    ike2_register_init_exchange();
    Ike2Sa::registerExchange(IKE2_CLASS_AUTH, &make_auth);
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
    ike_send_release_hooks();
    current_sockets() = nullptr;
    g_taken = nullptr;
  }
  void deliver(Ike2Sa* sa, Received& r) {
    IkeInMessage m(IkeEndpointRecord{kAddrB, r.localPort, 17, 0}, IkeEndpointRecord{kAddrA, r.localPort, 17, 0},
                   r.datagram.data(), static_cast<uint32_t>(r.datagram.size()));
    m.conditionA |= IKE_MSG_HANDED_OVER;
    ASSERT_TRUE(m.checkHeader());
    sa->runEvents(&m, 0);
  }
  // Our keys against those charon logged ("Sk_d secret" and so on), seen from side `initiator`.
  void expectKeysOfLog(Ike2Sa* sa, bool we_initiate, const std::string& log) {
    Ike2Vuzaro& k = sa->vuzaro();
    EXPECT_EQ(key_bytes(k.skd()), ss::loggedBytes(log, "Sk_d secret"));
    EXPECT_EQ(key_bytes(k.cipher(we_initiate ? 0 : 1)), ss::loggedBytes(log, "Sk_ei secret"));
    EXPECT_EQ(key_bytes(k.cipher(we_initiate ? 1 : 0)), ss::loggedBytes(log, "Sk_er secret"));
    EXPECT_EQ(key_bytes(taken.skp[0]), ss::loggedBytes(log, "Sk_pi secret"));
    EXPECT_EQ(key_bytes(taken.skp[1]), ss::loggedBytes(log, "Sk_pr secret"));
    EXPECT_FALSE(ss::loggedBytes(log, "Sk_d secret").empty());
  }
  std::string lastLogs() {
    std::lock_guard<std::mutex> guard(lock);
    std::string out;
    for (size_t k = logged.size() > 12 ? logged.size() - 12 : 0; k < logged.size(); ++k)
      out += std::to_string(logged[k].first) + " " + logged[k].second + "\n";
    return out;
  }

  // charon with the connection of the case.
  static void loadCharon(const std::string& proposals) {
    ASSERT_TRUE(peer->start()) << peer->tail();
    ASSERT_TRUE(peer->load(connection(proposals))) << peer->tail();
  }

  // Our initiator against charon's responder; true when charon's INVALID_KE_PAYLOAD came first.
  void runInitiator(const std::string& proposals, bool expect_retry) {
    loadCharon(proposals);
    if (HasFatalFailure()) return;
    Sockets& sockets = peer->sockets();

    const IkeEndpoint local{kAddrA, 500, 17}, remote{kAddrB, 500, 17};
    Ike2Sa* sa = ike2_new_initiator_sa(&engine, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, local, remote, 3);
    sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, sa, remote, nullptr));
    added.push_back(sa);
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    sa->runEvents(request, 0);
    bool retried = false;
    for (int round = 0; round < 3 && !taken.called; ++round) {
      Received r;
      ASSERT_TRUE(receive(sockets, r, std::chrono::seconds(5))) << peer->tail() << lastLogs();
      if (r.bytes[18] != IKE2_TYPE_SA_INIT || (r.bytes[19] & 0x20) == 0) continue;
      if (has_notify(r.bytes, 17)) retried = true;
      deliver(sa, r);
    }
    ASSERT_TRUE(taken.called) << lastLogs() << peer->tail();
    EXPECT_EQ(retried, expect_retry);
    // charon reports a NAT: our SA now runs on the NAT-T port at both ends.
    EXPECT_EQ(sa->localEndpoint().port, 4500);
    EXPECT_EQ(sa->peerEndpoint().port, 4500);
    EXPECT_NE(sa->natState() & 0xC0, 0);
    // charon derives its keys by the time it answers; a bogus IKE_AUTH makes sure it got that far.
    Bytes sk = {35, 0, 0, 60};
    sk.resize(60, 0);
    Bytes head(28, 0);
    for (int i = 0; i < 8; ++i) {
      head[i] = static_cast<uint8_t>(sa->localSpi() >> (56 - 8 * i));
      head[8 + i] = static_cast<uint8_t>(sa->peerSpi() >> (56 - 8 * i));
    }
    head[16] = 46;
    head[17] = 0x20;
    head[18] = IKE2_TYPE_AUTH;
    head[19] = 0x08;
    head[23] = 1;
    head[27] = static_cast<uint8_t>(28 + sk.size());
    head.insert(head.end(), sk.begin(), sk.end());
    Bytes marked(4, 0);
    marked.insert(marked.end(), head.begin(), head.end());
    send_datagram(IkeEndpointRecord{kAddrB, 4500, 17, 0}, IkeEndpointRecord{kAddrA, 4500, 17, 0}, marked.data(),
                  static_cast<uint16_t>(marked.size()));
    std::string log;
    vt_test::waitUntil([&] { return !ss::loggedBytes(log = peer->log(), "Sk_pr secret").empty(); },
                       std::chrono::seconds(5), std::chrono::milliseconds(20));
    expectKeysOfLog(sa, true, log);
  }

  // charon's initiator against our responder: its IKE_AUTH request opens with our keys.
  void runResponder(const std::string& proposals, bool expect_retry, bool cookie = false) {
    loadCharon(proposals);
    if (HasFatalFailure()) return;
    Sockets& sockets = peer->sockets();
    std::thread initiate([] { peer->charon().swanctl("--initiate --child c --timeout 6", nullptr, 10); });
    CookieHost host(engine);
    Ike2CookieSecrets secrets(nullptr, nullptr, [] { return 300u; });
    Ike2Admission admission(host, secrets);

    Ike2Sa* sa = nullptr;
    bool retried = false;
    Bytes first, last;
    Received auth;
    for (int round = 0; round < 6; ++round) {
      Received r;
      if (!receive(sockets, r, std::chrono::seconds(5))) break;
      if ((r.bytes[19] & 0x20) != 0) continue;
      if (r.bytes[18] == IKE2_TYPE_SA_INIT) {
        // charon repeats a request a second or more later; the engine answers a repeat once per second of its
        // clock, which only the daemon's tick moves. (charon drops an answer that comes back before it has put
        // the SA down after sending a new request under the same ID, as after a COOKIE or INVALID_KE_PAYLOAD.)
        if (r.bytes == last) engine.timers.runTick();
        last = r.bytes;
        if (sa == nullptr && cookie) {
          IkeInMessage m(IkeEndpointRecord{kAddrB, 500, 17, 0}, IkeEndpointRecord{kAddrA, 500, 17, 0},
                         r.datagram.data(), static_cast<uint32_t>(r.datagram.size()));
          m.conditionA |= IKE_MSG_HANDED_OVER;
          if (!m.checkHeader()) continue;
          sa = static_cast<Ike2Sa*>(admission.accept(m));
          if (sa == nullptr) continue;  // answered with a COOKIE
          added.push_back(sa);
          first = r.bytes;
          sa->runEvents(&m, 0);
          continue;
        }
        if (sa == nullptr) {
          first = r.bytes;
          const IkeEndpoint local{kAddrA, 500, 17}, remote{kAddrB, 500, 17};
          sa = ike2_new_responder_sa(&engine, 0x20, IKE2_CLASS_INIT, wire::load_be64(&r.bytes[0]), local, remote, 0);
          sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, sa, remote, nullptr));
          added.push_back(sa);
        } else if (r.bytes != first) {
          retried = true;  // not a retransmission: a new request after our INVALID_KE_PAYLOAD
        }
        deliver(sa, r);
        continue;
      }
      if (r.bytes[18] == IKE2_TYPE_AUTH && sa != nullptr) {
        auth = r;
        deliver(sa, r);
        break;
      }
    }
    // Our side never answers IKE_AUTH: charon's SA is ended, and swanctl with it.
    const std::string log = peer->log();
    peer->reset();
    initiate.join();
    ASSERT_NE(sa, nullptr) << peer->tail();
    ASSERT_TRUE(taken.called) << lastLogs() << peer->tail();
    if (cookie) {
      // One stateless reply of 64 bytes holding only N(COOKIE), whose data charon returned first.
      ASSERT_EQ(host.replies.size(), 1u);
      EXPECT_EQ(host.replies[0].size(), 64u);
      EXPECT_TRUE(has_notify(host.replies[0], 16390));
      EXPECT_EQ(first[16], 41);
      EXPECT_TRUE(has_notify(first, 16390));
    }
    EXPECT_EQ(retried, expect_retry);
    EXPECT_NE(sa->natState() & 0xC0, 0);
    // The SK payload right behind the header: its IV, the encrypted inner payloads and the ICV.
    ASSERT_EQ(auth.bytes[16], 46);
    Bytes opened = auth.bytes;
    Ike2Vuzaro& k = sa->vuzaro();
    ASSERT_EQ(k.unprotectInbound(opened.data(), 28 + 4, static_cast<uint32_t>(opened.size()) - k.icvLength()), 0)
        << "IKE_AUTH does not open with our keys";
    // The first inner payload is the initiator's identity (b.vt as FQDN).
    const uint8_t* inner = opened.data() + 28 + 4 + k.ivLength();
    EXPECT_EQ(inner[4], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(inner + 8), 4), "b.vt");
    expectKeysOfLog(sa, false, log);
  }

  static Peer* peer;
  IkeEngine engine;
  std::vector<Ike2Sa*> added;
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::string>> logged;
  Taken taken;
  bool ready = false;
};
Peer* Ike2InitCharonTest::peer = nullptr;

}  // namespace

TEST_F(Ike2InitCharonTest, InitiatorAesGcmEcp256) {
  g_kes = {kEcp256};
  runInitiator("aes256gcm16-prfsha256-ecp256", false);
}

TEST_F(Ike2InitCharonTest, ResponderAesGcmEcp256) {
  g_kes = {kEcp256};
  runResponder("aes256gcm16-prfsha256-ecp256", false);
}

// A rule with AES-GCM and AES-CBC (with its integrity) agrees on AES-GCM with charon offering or answering both.
TEST_F(Ike2InitCharonTest, InitiatorWithAesGcmAndAesCbcAgreesOnAesGcm) {
  g_kes = {kEcp256};
  g_with_cbc = true;
  runInitiator("aes256gcm16-prfsha256-ecp256,aes256-sha256-ecp256", false);
  EXPECT_EQ(taken.cipher, kAesGcm16_256);
}

TEST_F(Ike2InitCharonTest, ResponderWithAesGcmAndAesCbcAgreesOnAesGcm) {
  g_kes = {kEcp256};
  g_with_cbc = true;
  runResponder("aes256gcm16-prfsha256-ecp256,aes256-sha256-ecp256", false);
  EXPECT_EQ(taken.cipher, kAesGcm16_256);
}

// charon proposes only suites our rule lacks: our responder answers N(NO_PROPOSAL_CHOSEN), unprotected, which
// charon reports, and our SA keeps no exchange.
TEST_F(Ike2InitCharonTest, ResponderRefusesSuitesItLacks) {
  g_kes = {kEcp256};
  loadCharon("aes128-sha256-modp3072");
  if (HasFatalFailure()) return;
  Sockets& sockets = peer->sockets();
  std::thread initiate([] { peer->charon().swanctl("--initiate --child c --timeout 8", nullptr, 10); });
  // Every request of charon's (a retransmission too, should our answer be lost while the link comes up) is
  // delivered until charon reports our answer.
  const std::string seen = "received NO_PROPOSAL_CHOSEN notify error";
  Ike2Sa* sa = nullptr;
  bool got = false;
  std::string log;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < end && (log = peer->log()).find(seen) == std::string::npos) {
    Received r;
    if (!receive(sockets, r, std::chrono::milliseconds(200))) continue;
    if (r.bytes[18] != IKE2_TYPE_SA_INIT || (r.bytes[19] & 0x20) != 0) continue;
    got = true;
    if (sa == nullptr) {
      const IkeEndpoint local{kAddrA, 500, 17}, remote{kAddrB, 500, 17};
      sa = ike2_new_responder_sa(&engine, 0x20, IKE2_CLASS_INIT, wire::load_be64(&r.bytes[0]), local, remote, 0);
      sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, sa, remote, nullptr));
      added.push_back(sa);
    }
    deliver(sa, r);
  }
  peer->reset();
  initiate.join();
  ASSERT_TRUE(got) << peer->tail();
  EXPECT_NE(log.find(seen), std::string::npos) << log << lastLogs();
  bool logged_refusal = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [id, text] : logged) logged_refusal |= text.find("No Proposal chosen") != std::string::npos;
  }
  EXPECT_TRUE(logged_refusal) << lastLogs();
  EXPECT_EQ(sa->exchangeCount(), 0u);
}

TEST_F(Ike2InitCharonTest, InitiatorRetriesWithTheMethodCharonWants) {
  g_kes = {kEcp256, kModp2048};
  runInitiator("aes256gcm16-prfsha256-modp2048", true);
}

TEST_F(Ike2InitCharonTest, ResponderAsksCharonForItsMethod) {
  g_kes = {kModp2048};
  runResponder("aes256gcm16-prfsha256-ecp256-modp2048", true);
}

TEST_F(Ike2InitCharonTest, ResponderBehindCookieAdmission) {
  g_kes = {kEcp256};
  runResponder("aes256gcm16-prfsha256-ecp256", false, true);
}
