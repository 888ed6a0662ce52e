// IKE_INTERMEDIATE between our own initiator and responder, each on its own engine, the datagrams carried by the
// test: with ADDKE1 and ADDKE3 negotiated two IKE_INTERMEDIATE exchanges run after IKE_SA_INIT, both sides end with
// the same keys, and the IntAuth handed to IKE_AUTH agrees on both sides and with a Python computation over the
// decrypted messages; a responder refuses IKE_AUTH while an additional key exchange is due, and the puzzle given for
// IKE_AUTH is demanded in the IKE_AUTH after IKE_INTERMEDIATE.
#include "ike2_test_support.h"

#include <wire/bytes.h>
#include <ike/bindings.h>
#include <ike/crypto_adapter.h>
#include <ike/helpers.h>
#include <ikev2/payloads/ike2_puzzle.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ikev2/payloads/ike2_wire_types.h>
#include <ike/ike_receive.h>
#include <ike/in_message.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_init.h>
#include <ikev2/ike2_exchange_init_decisions.h>
#include <ikev2/ike2_exchange_intermediate.h>
#include <ikev2/ike2_exchanges.h>
#include <ikev2/ike2_vuzaro.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <service_doubles.h>

#include <gtest/gtest.h>
#include <unistd.h>
#include <vt_test/python.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace ike2_test;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr IkeAlgId kAesGcm16_256 = 0x64002F20, kSha256Prf = 0x07005000;
constexpr IkeAlgId kModp2048 = 0x01006300, kEcp256 = 0x01007400, kEcp384 = 0x01007500;
constexpr uint32_t kRuleI = 7, kRuleR = 9;

std::vector<Bytes>* g_sent = nullptr;
// Where each datagram went, beside g_sent; those to the NAT-T port are kept without their non-ESP marker.
std::vector<IkeEndpointRecord> g_sent_to;
bool record_send(const IkeEndpointRecord& to, const IkeEndpointRecord&, const uint8_t* bytes, uint16_t length) {
  const uint16_t marker = to.port == ike_receive_natt_port() && length >= 4 ? 4 : 0;
  if (g_sent != nullptr) g_sent->emplace_back(bytes + marker, bytes + length);
  g_sent_to.push_back(to);
  return true;
}

// ECP-256 with ADDKE1 MODP-2048 and ADDKE3 ECP-384 (ADDKE2 none).
bool rule_proposals(Ike2Sa&, uint32_t, IkeSaProposal& out) {
  auto& set = static_cast<IkeSaSingleProposal&>(out);
  set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, kAesGcm16_256, false);
  set.add(SA_PROTO_IKE, SLOT_PRF, kSha256Prf, false);
  set.add(SA_PROTO_IKE, SLOT_KE, kEcp256, false);
  set.add(SA_PROTO_IKE, SLOT_AKE1, kModp2048, false);
  set.add(SA_PROTO_IKE, SLOT_AKE1 + 2, kEcp384, false);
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

std::string hex(const Bytes& v) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : v) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// What each role's makers of classes 12 and 9 were handed: SK_pi and SK_pr of each key generation, and IntAuth.
struct Taken {
  std::vector<std::pair<Bytes, Bytes>> skp;
  bool authCalled = false;
  Bytes intAuth;
  Bytes intAuthI, intAuthR;
};
Taken* g_taken[2] = {};
Taken* taken_for(IkeRequest* request) { return g_taken[request == nullptr ? 1 : 0]; }
void note_keys(Ike2Sa& sa, IkeRequest* request) {
  Ike2InitHandOver* record = ike2_init_hand_over(sa);
  Taken* taken = taken_for(request);
  if (record != nullptr && taken != nullptr)
    taken->skp.emplace_back(key_bytes(record->skp[0]), key_bytes(record->skp[1]));
}
Ike2Exchange* make_intermediate(Ike2Sa& sa, IkeRequest* request) {
  note_keys(sa, request);
  return ike2_make_intermediate_exchange(sa, request);
}
// The IKE_AUTH exchange held in its slot, driven by the test part by part.
class HeldAuth final : public Ike2ExchangeAUTH {
public:
  using Ike2ExchangeAUTH::Ike2ExchangeAUTH;
  bool hasWork() const override { return true; }
  void step(IkeEvent*, uint32_t) override { markStarted(); }
  void initFromRequest(Ike2Sa*, IkeRequest*) override {}
  void processPayloads(IkeInMessage&) override {}
};
// Set: class 9 makes the real IKE_AUTH exchange (held), by role.
bool g_hold_auth = false;
HeldAuth* g_held[2] = {};

Ike2Exchange* make_auth(Ike2Sa& sa, IkeRequest* request) {
  note_keys(sa, request);
  Ike2InitHandOver* record = ike2_init_hand_over(sa);
  if (Taken* taken = taken_for(request); record != nullptr && taken != nullptr) {
    taken->authCalled = true;
    taken->intAuth = record->intAuth;
    taken->intAuthI = record->intAuthInitiator;
    taken->intAuthR = record->intAuthResponder;
  }
  if (!g_hold_auth) return new TestExchange(&sa, request, IKE2_TYPE_AUTH, IKE2_CLASS_AUTH);
  auto* held = new HeldAuth(&sa, request);
  if (record != nullptr) held->takeInitHandOver(*record);
  g_held[request == nullptr ? 1 : 0] = held;
  return held;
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

const IkeEndpoint kAddrI{0x0A000001, 500, 17}, kAddrR{0x0A000002, 500, 17};

// One protected message opened with the keys of the side that can read it: what IntAuth covers.
struct Opened {
  char dir = 'i';
  Bytes head;
  uint8_t first = 0;
  uint8_t critical = 0;
  Bytes inner;
  Bytes key;
};

class Ike2ExchangeIntermediateTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (IkeEngine* e : {&engineI, &engineR}) {
      quiet_engine(*e);
      e->logLevel = 3;
      e->log = [this](uint32_t, const std::string& text) { logged.push_back(text); };
    }
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    ZOZIDUV::server.IKE.NATT_POLICY.set(0);
    ike_doubles::reset();
    g_sent = &sent;
    g_sent_to.clear();
    g_taken[0] = &takenI;
    g_taken[1] = &takenR;
    g_hold_auth = false;
    g_held[0] = g_held[1] = nullptr;
    ike_send_set_hooks(IkeSendHooks{record_send, ike2_fragment_saved, ike_transport_tcp_connect});
    ike2_test::use_sk_cipher();
    Ike2InitPolicy policy;
    policy.proposals = &rule_proposals;
    policy.ruleFacts = [](uint32_t) { return Ike2InitRuleFacts{}; };
    for (IkeEngine* e : {&engineI, &engineR}) ike2_init_set_policy(*e, policy);
    ike2_register_init_exchange();
    Ike2Sa::registerExchange(IKE2_CLASS_INTERMEDIATE, &make_intermediate);
    Ike2Sa::registerExchange(IKE2_CLASS_AUTH, &make_auth);
  }
  void TearDown() override {
    for (auto& [engine, sa] : added) {
      sa->markDying(0);
      sa->shutdown();
      ike_engine_put_sa(*engine, sa);
    }
    if (pskKey != 0) {
      for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, Ike2AuthPolicy{});
      ike_zp_close(&pskKey);
    }
    for (uint32_t c : {IKE2_CLASS_INIT, IKE2_CLASS_AUTH, IKE2_CLASS_INTERMEDIATE}) Ike2Sa::registerExchange(c, nullptr);
    for (IkeEngine* e : {&engineI, &engineR}) ike2_init_set_policy(*e, Ike2InitPolicy{});
    ike_send_release_hooks();
    ike_receive_set_hooks(IkeReceiveHooks{});
    g_sent = nullptr;
    g_taken[0] = g_taken[1] = nullptr;
  }

  Ike2Sa* initiator() {
    Ike2Sa* sa = ike2_new_initiator_sa(&engineI, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, kAddrI, kAddrR, kRuleI);
    sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engineI, sa, kAddrR, nullptr));
    added.emplace_back(&engineI, sa);
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    sa->runEvents(request, 0);
    return sa;
  }
  Ike2Sa* responder(uint64_t spi_i) {
    Ike2Sa* sa = ike2_new_responder_sa(&engineR, 0x20, IKE2_CLASS_INIT, spi_i, kAddrR, kAddrI, 0);
    sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engineR, sa, kAddrI, nullptr));
    added.emplace_back(&engineR, sa);
    ike_doubles::set_rule_id(kRuleR);
    return sa;
  }
  // `error` gets the message's error code. `from_address` and `port` (both ends), when given, replace the sender's
  // address and the ports of the SA.
  void deliver(Ike2Sa* sa, Bytes bytes, uint32_t* error = nullptr, uint32_t from_address = 0, uint16_t port = 0) {
    const bool to_initiator = (sa->flags() & IKE_SA_RESPONDER) == 0;
    IkeEndpoint from = to_initiator ? kAddrR : kAddrI;
    IkeEndpoint to = to_initiator ? kAddrI : kAddrR;
    if (from_address != 0) from.address = from_address;
    if (port != 0) from.port = to.port = port;
    // On the NAT-T port IKE follows the non-ESP marker.
    if (port == ike_receive_natt_port()) bytes.insert(bytes.begin(), 4, 0);
    IkeInMessage m(IkeEndpointRecord{from.address, from.port, 17, 0}, IkeEndpointRecord{to.address, to.port, 17, 0},
                   bytes.data(), static_cast<uint32_t>(bytes.size()));
    m.conditionA |= IKE_MSG_HANDED_OVER;
    ASSERT_TRUE(m.checkHeader());
    sa->runEvents(&m, 0);
    if (error != nullptr) *error = m.errorCode();
  }
  // Decrypts a copy of a message whose only outer payload is SK with the inbound keys of the side given.
  static bool open(Ike2Sa* reader, const Bytes& wire, Opened& out) {
    Ike2Vuzaro& keys = reader->vuzaro();
    const uint32_t iv = keys.ivLength(), icv = keys.icvLength();
    if (wire.size() < 32 + iv + icv || wire[16] != IKE2_PAYLOAD_SK) return false;
    Bytes m = wire;
    if (keys.unprotectInbound(m.data(), 32, static_cast<uint32_t>(m.size()) - icv) != 0) return false;
    uint32_t at = 32 + iv;
    const uint32_t start = at;
    for (uint32_t next = m[28]; next != 0;) {
      if (at + 4 > m.size()) return false;
      next = m[at];
      at += wire::load_be16(&m[at + 2]);
    }
    out.head.assign(m.begin(), m.begin() + 28);
    out.first = m[28];
    out.critical = m[29];
    out.inner.assign(m.begin() + start, m.begin() + at);
    return true;
  }
  // IKE_SA_INIT, then the responder gets IKE_SA_INIT's request and the initiator its response: the first
  // IKE_INTERMEDIATE request is out. `puzzle_word`: the admission's word of a puzzle solved for the responder's SA.
  void runInit(Ike2Sa*& i, Ike2Sa*& r, uint32_t puzzle_word = 0) {
    i = initiator();
    ASSERT_EQ(sent.size(), 1u);
    r = responder(wire::load_be64(&sent[0][0]));
    r->handedOnWord = puzzle_word;
    deliver(r, sent[0]);
    ASSERT_EQ(sent.size(), 2u);
    deliver(i, sent[1]);
    ASSERT_EQ(sent.size(), 3u) << (logged.empty() ? "" : logged.back());
  }
  // The two IKE_INTERMEDIATE exchanges after runInit: each request delivered to the responder, then its answer to
  // the initiator.
  void runIntermediates(Ike2Sa* i, Ike2Sa* r) {
    for (uint32_t mid = 1; mid <= 2; ++mid) {
      deliver(r, sent.back());
      ASSERT_EQ(sent.size(), 2 + 2 * mid) << (logged.empty() ? "" : logged.back());
      deliver(i, sent.back());
    }
  }
  // An IKE_AUTH request with an SK payload that is never opened here, and a PS payload in front when given.
  Bytes authRequest(Ike2Sa* r, uint32_t mid, Bytes ps = {}) {
    Bytes m(28, 0);
    for (int k = 0; k < 8; ++k) {
      m[k] = static_cast<uint8_t>(r->peerSpi() >> (56 - 8 * k));
      m[8 + k] = static_cast<uint8_t>(r->localSpi() >> (56 - 8 * k));
    }
    m[16] = ps.empty() ? IKE2_PAYLOAD_SK : IKE2_PAYLOAD_PS;
    m[17] = 0x20;
    m[18] = IKE2_TYPE_AUTH;
    m[19] = 0x08;
    for (int k = 0; k < 4; ++k) m[20 + k] = static_cast<uint8_t>(mid >> (24 - 8 * k));
    if (!ps.empty()) {
      ps[0] = IKE2_PAYLOAD_SK;
      m.insert(m.end(), ps.begin(), ps.end());
    }
    Bytes sk = {0, 0, 0, 40};
    sk.resize(40, 0x55);
    m.insert(m.end(), sk.begin(), sk.end());
    for (int k = 0; k < 4; ++k) m[24 + k] = static_cast<uint8_t>(m.size() >> (24 - 8 * k));
    return m;
  }

  // Both sides with the real IKE_AUTH, authenticated with a pre-shared key.
  void usePskAuth() {
    const std::string secret = "correct horse battery staple";
    ASSERT_EQ(ike_zp_open_key_bytes(0, kSha256Prf, IKE2_CTX_PRF, 0, secret.data(), static_cast<uint32_t>(secret.size()),
                                    &pskKey),
              0);
    Ike2AuthPolicy policy;
    policy.ownCredential = [this](Ike2Sa& sa, IkeIdentity& own, Ike2AuthCredential& credential) {
      const std::string name = (sa.flags() & IKE_SA_RESPONDER) != 0 ? "gw.example" : "client.example";
      ike_id_assign(own, 5, reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint16_t>(name.size()));
      credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, pskKey};
      return true;
    };
    policy.peerCredential = [this](Ike2Sa&, const IkeIdentity& peer, Ike2AuthCredential& credential) {
      credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, pskKey};
      return peer.length != 0;
    };
    for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, policy);
    ike2_register_auth_exchange();
  }

  // The same protected with the initiator's keys, with no inner payloads; of another exchange type when given.
  Bytes protectedAuthRequest(Ike2Sa* i, Ike2Sa* r, uint32_t mid, uint8_t type = IKE2_TYPE_AUTH) {
    Ike2Vuzaro& keys = i->vuzaro();
    Bytes m = authRequest(r, mid);
    m[18] = type;
    m.resize(32 + keys.ivLength());
    m.push_back(0);  // pad length
    const auto plain = static_cast<uint32_t>(m.size());
    m.resize(plain + keys.icvLength(), 0);
    m[28] = 0;
    const auto sk_length = static_cast<uint32_t>(m.size() - 28);
    m[30] = static_cast<uint8_t>(sk_length >> 8);
    m[31] = static_cast<uint8_t>(sk_length);
    for (int k = 0; k < 4; ++k) m[24 + k] = static_cast<uint8_t>(m.size() >> (24 - 8 * k));
    EXPECT_EQ(keys.protectOutbound(m.data(), 32, plain), 0);
    return m;
  }

  IkeEngine engineI, engineR;
  uint64_t pskKey = 0;
  std::vector<std::pair<IkeEngine*, Ike2Sa*>> added;
  std::vector<Bytes> sent;
  std::vector<std::string> logged;
  Taken takenI, takenR;
};

}  // namespace

TEST_F(Ike2ExchangeIntermediateTest, TwoAdditionalKeyExchangesThenAuthWithEqualKeysAndIntAuth) {
  Ike2Sa *i = nullptr, *r = nullptr;
  runInit(i, r);
  std::vector<Opened> opened;
  for (uint32_t mid = 1; mid <= 2; ++mid) {
    SCOPED_TRACE(mid);
    const Bytes request = sent.back();
    EXPECT_EQ(request[18], IKE2_TYPE_INTERMEDIATE);
    EXPECT_EQ(request[19], 0x08);
    EXPECT_EQ(wire::load_be32(&request[20]), mid);
    deliver(r, request);
    ASSERT_EQ(sent.size(), 2 + 2 * mid) << (logged.empty() ? "" : logged.back());
    if (mid == 1) {
      // A repetition gets the stored reply again and leaves IntAuth alone.
      engineR.timers.runTick();
      deliver(r, request);
      ASSERT_EQ(sent.size(), 5u);
      EXPECT_EQ(sent[4], sent[3]);
      sent.pop_back();
    }
    // The responder reads the request with the keys it was protected with; the initiator the response.
    Opened in;
    ASSERT_TRUE(open(r, request, in));
    in.dir = 'i';
    opened.push_back(in);
    const Bytes response = sent.back();
    EXPECT_EQ(response[18], IKE2_TYPE_INTERMEDIATE);
    EXPECT_EQ(response[19], 0x20);
    EXPECT_EQ(wire::load_be32(&response[20]), mid);
    Opened out;
    ASSERT_TRUE(open(i, response, out));
    out.dir = 'r';
    opened.push_back(out);
    // One KE payload each way: MODP-2048 (group 14) first, then ECP-384 (group 20).
    for (const Opened* o : {&in, &out}) {
      ASSERT_EQ(o->first, 34);
      EXPECT_EQ(wire::load_be16(&o->inner[4]), mid == 1 ? 14 : 20);
    }
    deliver(i, response);
  }
  // The initiator handed over to IKE_AUTH after the second exchange.
  ASSERT_TRUE(takenI.authCalled) << (logged.empty() ? "" : logged.back());
  EXPECT_EQ(sent.size(), 6u);
  EXPECT_EQ(i->ownWindow.next, 4u);
  deliver(r, protectedAuthRequest(i, r, 3));
  ASSERT_TRUE(takenR.authCalled) << (logged.empty() ? "" : logged.back());

  // Three key generations on each side: IKE_SA_INIT's and one per additional key exchange.
  ASSERT_EQ(takenI.skp.size(), 3u);
  ASSERT_EQ(takenR.skp.size(), 3u);
  for (size_t g = 0; g < 3; ++g) {
    EXPECT_EQ(takenI.skp[g], takenR.skp[g]) << g;
    if (g != 0) {
      EXPECT_NE(takenI.skp[g], takenI.skp[g - 1]) << g;
    }
  }
  Ike2Vuzaro& ki = i->vuzaro();
  Ike2Vuzaro& kr = r->vuzaro();
  ASSERT_NE(ki.skd(), 0u);
  EXPECT_EQ(key_bytes(ki.skd()), key_bytes(kr.skd()));
  EXPECT_EQ(key_bytes(ki.cipher(0)), key_bytes(kr.cipher(1)));
  EXPECT_EQ(key_bytes(ki.cipher(1)), key_bytes(kr.cipher(0)));

  // IntAuth = IntAuth_i2 | IntAuth_r2 | IKE_AUTH's message ID, the same on both sides.
  ASSERT_EQ(takenI.intAuth.size(), 32u + 32u + 4u);
  EXPECT_EQ(takenI.intAuth, takenR.intAuth);
  EXPECT_EQ(wire::load_be32(&takenI.intAuth[64]), 3u);

  // The same from an independent computation over the decrypted messages, each under the keys of its generation.
  if (vt_test::python().empty()) GTEST_SKIP() << "no python3";
  std::ostringstream json;
  json << "{\"prf\":\"sha256\",\"key_i\":\"" << hex(takenI.skp[0].first) << "\",\"key_r\":\""
       << hex(takenI.skp[0].second) << "\",\"auth_mid\":3,\"messages\":[";
  for (size_t k = 0; k < opened.size(); ++k) {
    const Opened& o = opened[k];
    const auto& keys = takenI.skp[k / 2];
    json << (k == 0 ? "" : ",") << "{\"dir\":\"" << o.dir << "\",\"head\":\"" << hex(o.head)
         << "\",\"first\":" << int{o.first} << ",\"crit\":" << int{o.critical} << ",\"inner\":\"" << hex(o.inner)
         << "\",\"key\":\"" << hex(o.dir == 'i' ? keys.first : keys.second) << "\"}";
  }
  json << "]}\n";
  char path[] = "/tmp/ike2-intauth-xchg-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string input = json.str();
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  const std::string script = std::string(VT_SOURCE_DIR) + "/daemon/ikev2/tests/ike2_intauth_oracle.py";
  const std::string output = run(vt_test::python() + " " + script + " < " + path);
  unlink(path);
  EXPECT_EQ(output, hex(takenI.intAuthI) + " " + hex(takenI.intAuthR) + " " + hex(takenI.intAuth) + "\n");
}

TEST_F(Ike2ExchangeIntermediateTest, ResponderRefusesAuthWhileAnAdditionalKeyExchangeIsDue) {
  Ike2Sa *i = nullptr, *r = nullptr;
  runInit(i, r);
  deliver(r, sent.back());
  ASSERT_EQ(sent.size(), 4u);
  // ADDKE3 is still due: IKE_AUTH in its place reaches no IKE_AUTH exchange, and the waiting exchange stays.
  deliver(r, authRequest(r, 2));
  EXPECT_FALSE(takenR.authCalled);
  ASSERT_NE(r->peerWindow.baseSlot().exchange(), nullptr);
  EXPECT_EQ(r->peerWindow.baseSlot().exchange()->kind(), IKE2_CLASS_INTERMEDIATE);
  // The second IKE_INTERMEDIATE is still served.
  deliver(i, sent[3]);
  ASSERT_EQ(sent.size(), 5u);
  deliver(r, sent[4]);
  EXPECT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[5][18], IKE2_TYPE_INTERMEDIATE);
}

// RFC 8019 7.2 with IKE_INTERMEDIATE first, both sides with the real IKE_AUTH: the puzzle IKE_SA_INIT's response gave
// for IKE_AUTH outlasts the IKE_INTERMEDIATE exchanges. The responder refuses an IKE_AUTH without a solution or with
// a wrong one (its IKE_INTERMEDIATE exchange keeps waiting); the initiator's IKE_AUTH carries the solution in front
// of SK, and the responder takes it and answers.
TEST_F(Ike2ExchangeIntermediateTest, PuzzleOfIkeAuthOutlastsIntermediate) {
  ZOZIDUV::server.IKE.PUZZLES_POLICY.set(IKE2_PUZZLES_ALWAYS);
  ZOZIDUV::server.IKE.SOLVE_PUZZLES.set(true);
  usePskAuth();
  Ike2Sa *i = nullptr, *r = nullptr;
  // PRF HMAC-SHA-256 (5), difficulty 4, 6 zero bits reached at admission.
  runInit(i, r, 4u << 24 | 5u << 8 | 6u);
  ASSERT_NO_FATAL_FAILURE(runIntermediates(i, r));
  // The IKE_INTERMEDIATE requests carry no solution.
  for (const size_t request : {2u, 4u}) ASSERT_EQ(sent[request][16], IKE2_PAYLOAD_SK);
  ASSERT_EQ(sent.size(), 7u) << (logged.empty() ? "" : logged.back());
  const Bytes auth_request = sent[6];
  EXPECT_EQ(auth_request[18], IKE2_TYPE_AUTH);
  EXPECT_EQ(auth_request[16], IKE2_PAYLOAD_PS);
  // Four equal keys never count.
  Bytes wrong = {0, 0, 0, 20};
  wrong.resize(20, 0x01);
  for (const auto& [ps, error] : std::vector<std::pair<Bytes, uint32_t>>{{{}, IKE2_MSG_NO_PUZZLE_SOLUTION},
                                                                         {wrong, IKE2_MSG_INVALID_PUZZLE_SOLUTION}}) {
    SCOPED_TRACE(error);
    uint32_t got = 0;
    deliver(r, authRequest(r, 3, ps), &got);
    EXPECT_EQ(got, error);
    EXPECT_EQ(sent.size(), 7u);
    ASSERT_NE(r->peerWindow.baseSlot().exchange(), nullptr);
    EXPECT_EQ(r->peerWindow.baseSlot().exchange()->kind(), IKE2_CLASS_INTERMEDIATE);
  }
  deliver(r, auth_request);
  ASSERT_EQ(sent.size(), 8u) << (logged.empty() ? "" : logged.back());
  deliver(i, sent[7]);
  EXPECT_GE(r->state(), 0xF9);
  EXPECT_GE(i->state(), 0xF9);
  ZOZIDUV::server.IKE.PUZZLES_POLICY.set(IKE2_PUZZLES_NEVER);
  ZOZIDUV::server.IKE.SOLVE_PUZZLES.set(false);
}

// IKE_AUTH after the two IKE_INTERMEDIATE exchanges: each side's AUTH covers IntAuth and verifies on the other side.
TEST_F(Ike2ExchangeIntermediateTest, IkeAuthCoversIntAuthAndVerifiesBothWays) {
  g_hold_auth = true;
  Ike2Sa *i = nullptr, *r = nullptr;
  runInit(i, r);
  ASSERT_NO_FATAL_FAILURE(runIntermediates(i, r));
  deliver(r, protectedAuthRequest(i, r, 3));
  ASSERT_NE(g_held[0], nullptr);
  ASSERT_NE(g_held[1], nullptr);
  HeldAuth& ai = *g_held[0];
  HeldAuth& ar = *g_held[1];
  EXPECT_EQ(ai.messageId(), 3u);
  ASSERT_TRUE(ai.hasKeys());
  ASSERT_TRUE(ar.hasKeys());
  uint64_t psk_key = 0;
  const std::string secret = "correct horse battery staple";
  ASSERT_EQ(ike_zp_open_key_bytes(0, kSha256Prf, IKE2_CTX_PRF, 0, secret.data(), static_cast<uint32_t>(secret.size()),
                                  &psk_key),
            0);
  IkeIdentity client, gateway;
  ike_id_init(client);
  ike_id_init(gateway);
  ike_id_assign(client, 5, reinterpret_cast<const uint8_t*>("client.example"), 14);
  ike_id_assign(gateway, 5, reinterpret_cast<const uint8_t*>("gw.example"), 10);
  Bytes idi, idr, auth_i, auth_r;
  EXPECT_TRUE(ai.setOwnIdentity(client, idi));
  EXPECT_TRUE(ar.takePeerIdentity(ReceivedMessage().get(), idi.data(), static_cast<uint32_t>(idi.size())));
  EXPECT_TRUE(ar.setOwnIdentity(gateway, idr));
  EXPECT_TRUE(ai.takePeerIdentity(ReceivedMessage().get(), idr.data(), static_cast<uint32_t>(idr.size())));
  const Ike2AuthCredential psk{IKE2_CRED_OWN_KEY, nullptr, psk_key};
  EXPECT_TRUE(ai.buildAuth(psk, auth_i));
  EXPECT_TRUE(ar.buildAuth(psk, auth_r));
  // The signed octets end with IntAuth.
  ASSERT_EQ(takenI.intAuth.size(), 68u);
  for (const Bytes& octets : {ai.ownSignedOctets(), ar.ownSignedOctets()}) {
    ASSERT_GT(octets.size(), takenI.intAuth.size());
    EXPECT_TRUE(std::equal(takenI.intAuth.begin(), takenI.intAuth.end(), octets.end() - 68));
  }
  EXPECT_TRUE(ar.verifyPeerAuth(psk, auth_i.data() + 8, static_cast<uint32_t>(auth_i.size() - 8)));
  EXPECT_TRUE(ai.verifyPeerAuth(psk, auth_r.data() + 8, static_cast<uint32_t>(auth_r.size() - 8)));
  ike_id_free(client);
  ike_id_free(gateway);
  ike_zp_close(&psk_key);
}

namespace {

// A copy of a protected message as anyone on the path can make it: its SK payload removed, or its ICV spoilt.
Bytes without_sk(const Bytes& m) {
  Bytes c(m.begin(), m.begin() + 28);
  c[16] = 0;
  wire::store_be32(&c[24], 28);
  return c;
}
Bytes spoilt_icv(Bytes m) {
  m.back() ^= 1;
  return m;
}

}  // namespace

// Nothing that did not open under the SA's keys ends the set-up: a forged IKE_INTERMEDIATE request (no SK, or a
// spoilt ICV) leaves the responder to answer the genuine one, and a forged response leaves the initiator to take
// the genuine answer and go on to its second request.
TEST_F(Ike2ExchangeIntermediateTest, ForgedMessagesLeaveTheSetUpToTheGenuineOnes) {
  for (int spoilt = 0; spoilt < 2; ++spoilt) {
    SCOPED_TRACE(spoilt ? "spoilt ICV" : "no SK");
    const auto forged = [&](const Bytes& m) { return spoilt ? spoilt_icv(m) : without_sk(m); };
    {
      sent.clear();
      Ike2Sa *i = nullptr, *r = nullptr;
      runInit(i, r);
      const Bytes request = sent[2];
      deliver(r, forged(request));
      EXPECT_FALSE(r->isDying());
      deliver(r, request);
      EXPECT_EQ(sent.size(), 4u) << "the genuine request is answered";
      EXPECT_FALSE(r->isDying());
    }
    {
      sent.clear();
      Ike2Sa *i = nullptr, *r = nullptr;
      runInit(i, r);
      deliver(r, sent[2]);
      ASSERT_EQ(sent.size(), 4u);
      const Bytes response = sent[3];
      deliver(i, forged(response));
      EXPECT_FALSE(i->isDying());
      deliver(i, response);
      ASSERT_EQ(sent.size(), 5u) << "the genuine response drives the second request";
      EXPECT_EQ(sent.back()[18], 43);
      EXPECT_EQ(wire::load_be32(&sent.back()[20]), 2u);
      EXPECT_FALSE(i->isDying());
    }
  }
}

// Where the responder answers the set-up's requests is where the genuine request came from, on the NAT-T port the
// peer floated to: a copy with a spoilt ICV sent first from elsewhere under the same ID, for each IKE_INTERMEDIATE
// and for IKE_AUTH, steers neither a reply nor the SA.
TEST_F(Ike2ExchangeIntermediateTest, ForgedRequestsFromElsewhereSteerNoReply) {
  constexpr uint32_t kForger = 0x0A000063;
  constexpr uint16_t kNatt = 4500;
  usePskAuth();
  Ike2Sa *i = nullptr, *r = nullptr;
  runInit(i, r);
  for (uint32_t mid = 1; mid <= 3; ++mid) {
    SCOPED_TRACE(mid);
    const Bytes request = sent.back();
    ASSERT_EQ(request[18], mid < 3 ? IKE2_TYPE_INTERMEDIATE : IKE2_TYPE_AUTH);
    deliver(r, spoilt_icv(request), nullptr, kForger, kNatt);
    ASSERT_EQ(sent.size(), 1 + 2 * mid) << "a forgery is not answered";
    deliver(r, request, nullptr, 0, kNatt);
    ASSERT_EQ(sent.size(), 2 + 2 * mid) << (logged.empty() ? "" : logged.back());
    EXPECT_EQ(g_sent_to.back().address, kAddrI.address);
    EXPECT_EQ(g_sent_to.back().port, kNatt);
    deliver(i, sent.back());
  }
  EXPECT_GE(r->state(), 0xF9);
  EXPECT_EQ(r->peerEndpoint().address, kAddrI.address);
}

// Once the additional key exchanges are done either IKE_AUTH or a further IKE_INTERMEDIATE may come, and a copy of
// the request with a spoilt ICV and the other exchange type, sent first under the same ID, must not choose which:
// the genuine IKE_AUTH is answered and the SA comes up; the genuine further IKE_INTERMEDIATE is answered as one.
TEST_F(Ike2ExchangeIntermediateTest, ForgedRequestsOfTheOtherTypeChooseNoExchange) {
  constexpr uint32_t kForger = 0x0A000063;
  usePskAuth();
  for (const uint8_t genuine_type : {IKE2_TYPE_AUTH, IKE2_TYPE_INTERMEDIATE}) {
    SCOPED_TRACE(int{genuine_type});
    sent.clear();
    Ike2Sa *i = nullptr, *r = nullptr;
    runInit(i, r);
    ASSERT_NO_FATAL_FAILURE(runIntermediates(i, r));
    ASSERT_EQ(sent.size(), 7u);
    const Bytes request =
        genuine_type == IKE2_TYPE_AUTH ? sent.back() : protectedAuthRequest(i, r, 3, IKE2_TYPE_INTERMEDIATE);
    ASSERT_EQ(request[18], genuine_type);
    Bytes forged = spoilt_icv(request);
    forged[18] = genuine_type == IKE2_TYPE_AUTH ? IKE2_TYPE_INTERMEDIATE : IKE2_TYPE_AUTH;
    deliver(r, forged, nullptr, kForger);
    ASSERT_EQ(sent.size(), 7u) << "a forgery is not answered";
    ASSERT_NE(r->peerWindow.baseSlot().exchange(), nullptr);
    EXPECT_EQ(r->peerWindow.baseSlot().exchange()->kind(), IKE2_CLASS_INTERMEDIATE);
    EXPECT_EQ(r->peerWindow.baseSlot().messageId, 2u);
    deliver(r, request);
    ASSERT_EQ(sent.size(), 8u) << (logged.empty() ? "" : logged.back());
    EXPECT_EQ(sent.back()[18], genuine_type);
    EXPECT_EQ(g_sent_to.back().address, kAddrI.address);
    if (genuine_type == IKE2_TYPE_INTERMEDIATE) {
      EXPECT_FALSE(r->isDying());
      continue;
    }
    deliver(i, sent.back());
    EXPECT_GE(r->state(), 0xF9);
    EXPECT_GE(i->state(), 0xF9);
  }
}

// IKE_INTERMEDIATE exchanges beyond the key exchanges are answered, but they do not keep a half-open SA: the set-up
// before IKE_AUTH ends (1 + 2 additional key exchanges + 2) exchange times after IKE_SA_INIT however many come, and
// the SA then goes as one whose IKE_AUTH never came.
TEST_F(Ike2ExchangeIntermediateTest, EmptyIntermediateExchangesDoNotKeepTheSetUpAlive) {
  constexpr uint32_t kTimeout = 60;
  uint32_t quiet_reason = 0;
  for (const bool empty_exchanges : {false, true}) {
    SCOPED_TRACE(empty_exchanges);
    sent.clear();
    Ike2Sa *i = nullptr, *r = nullptr;
    runInit(i, r);
    for (uint32_t mid = 1; mid <= 2; ++mid) {
      deliver(r, sent.back());
      deliver(i, sent.back());
    }
    ASSERT_TRUE(takenI.authCalled);
    takenI = Taken{};
    const uint64_t end = r->createdAt() + 5 * kTimeout;
    uint32_t answered = 0;
    for (uint32_t mid = 3; !r->isDying() && engineR.now() <= end + kTimeout; ++mid) {
      for (uint32_t t = 0; t < kTimeout - 10 && !r->isDying(); ++t) engineR.timers.runTick();
      if (r->isDying() || !empty_exchanges) continue;
      const size_t before = sent.size();
      deliver(r, protectedAuthRequest(i, r, mid, IKE2_TYPE_INTERMEDIATE));
      if (sent.size() == before + 1 && sent.back()[18] == IKE2_TYPE_INTERMEDIATE) ++answered;
    }
    ASSERT_TRUE(r->isDying());
    EXPECT_LE(engineR.now(), end + 1);
    if (!empty_exchanges) {
      // An SA left after IKE_INTERMEDIATE goes within one exchange time.
      EXPECT_LE(engineR.now(), r->createdAt() + 3 * kTimeout);
      quiet_reason = r->deleteReason();
      continue;
    }
    EXPECT_GE(answered, 4u);
    // For the reason of the SA whose peer fell silent.
    EXPECT_NE(quiet_reason, 0u);
    EXPECT_EQ(r->deleteReason(), quiet_reason);
  }
}
