// IKE_AUTH after a real IKE_SA_INIT between our initiator and responder on two engines: the class 9 maker takes
// IKE_SA_INIT's record over on both sides, and the AUTH values computed over the messages that went over the wire,
// with keys each side derived on its own, verify on the other side.
#include "cm_services_table.h"
#include "ike2_test_support.h"

#include <wire/bytes.h>
#include <ike/bindings.h>
#include <ike/crypto_adapter.h>
#include <ike/ike_creation.h>
#include <ike/ike_dispatch.h>
#include <ike/ike_redirect_sa.h>
#include <ike/ike_request_service.h>
#include <ike/ike_sa_requests.h>
#include <ikev2/payloads/ike2_sk.h>
#include <ikev2/payloads/ike2_ppk.h>
#include <ikev2/payloads/ike2_sa_payload.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/in_message.h>
#include <ike/tickets.h>
#include <ikev2/ike2_creation_redirect.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_info.h>
#include <ikev2/ike2_exchange_init.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <service_doubles.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace ike2_test;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr IkeAlgId kAesGcm16_256 = 0x64002F20, kSha256Prf = 0x07005000, kEcp256 = 0x01007400;
constexpr uint32_t kRuleI = 7, kRuleR = 9;
const IkeEndpoint kAddrI{0x0A000001, 500, 17}, kAddrR{0x0A000002, 500, 17};

// RFC 6290's token: SHA-1 over the secret, the initiator SPI and the responder SPI (as in the IKE header).
Bytes qcd_token(const Bytes& secret, uint64_t spi_i, uint64_t spi_r) {
  Bytes input = secret;
  for (uint64_t spi : {spi_i, spi_r})
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<uint8_t>(spi >> (56 - 8 * i)));
  Bytes out(20);
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), out.data(), &length, EVP_sha1(), nullptr), 1);
  return out;
}

std::vector<Bytes>* g_sent = nullptr;
// The address each datagram of g_sent went to, when a case asks for it.
std::vector<uint32_t>* g_sent_to = nullptr;
bool record_send(const IkeEndpointRecord& remote, const IkeEndpointRecord&, const uint8_t* bytes, uint16_t length) {
  if (g_sent != nullptr) g_sent->emplace_back(bytes, bytes + length);
  if (g_sent_to != nullptr) g_sent_to->push_back(remote.address);
  return true;
}

bool rule_proposals(Ike2Sa&, uint32_t, IkeSaProposal& out) {
  auto& set = static_cast<IkeSaSingleProposal&>(out);
  set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, kAesGcm16_256, false);
  set.add(SA_PROTO_IKE, SLOT_PRF, kSha256Prf, false);
  set.add(SA_PROTO_IKE, SLOT_KE, kEcp256, false);
  return true;
}

// The IKE_AUTH exchange, held in its slot until the SA ends so that the test can drive it.
class HeldAuth final : public Ike2ExchangeAUTH {
public:
  using Ike2ExchangeAUTH::Ike2ExchangeAUTH;
  bool hasWork() const override { return true; }
  void step(IkeEvent*, uint32_t) override { markStarted(); }
  // Without its layout: the test calls the exchange's parts itself.
  void initFromRequest(Ike2Sa*, IkeRequest*) override {}
  void processPayloads(IkeInMessage&) override {}
};
HeldAuth* g_auth[2] = {};
Ike2Exchange* make_held(Ike2Sa& sa, IkeRequest* request) {
  auto* exchange = new HeldAuth(&sa, request);
  if (Ike2InitHandOver* record = ike2_init_hand_over(sa)) exchange->takeInitHandOver(*record);
  g_auth[request == nullptr ? 1 : 0] = exchange;
  return exchange;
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

// An unprotected message without its Vendor ID payloads, as a peer of another make sends it.
Bytes without_vendor_ids(const Bytes& message) {
  Bytes out(message.begin(), message.begin() + 28);
  size_t link = 16;  // where the next payload's type goes
  uint8_t type = message[16];
  for (size_t at = 28; type != 0 && at + 4 <= message.size();) {
    const size_t length = wire::load_be16(message.data() + at + 2);
    if (length < 4 || at + length > message.size()) break;
    const uint8_t next = message[at];
    if (type != 43) {
      out[link] = type;
      link = out.size();
      out.insert(out.end(), message.begin() + static_cast<long>(at), message.begin() + static_cast<long>(at + length));
    }
    type = next;
    at += length;
  }
  out[link] = 0;
  wire::store_be32(out.data() + 24, static_cast<uint32_t>(out.size()));
  return out;
}

bool has_vendor_id(const Bytes& message) {
  uint8_t type = message[16];
  for (size_t at = 28; type != 0 && at + 4 <= message.size();) {
    if (type == 43) return true;
    const size_t length = wire::load_be16(message.data() + at + 2);
    if (length < 4) break;
    type = message[at];
    at += length;
  }
  return false;
}

// IKE_SA_INIT's policy of both sides: the rule's proposals, no facts.
Ike2InitPolicy init_policy() {
  Ike2InitPolicy policy;
  policy.proposals = &rule_proposals;
  policy.ruleFacts = [](uint32_t) { return Ike2InitRuleFacts{}; };
  return policy;
}

class Ike2AuthLoopbackTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (IkeEngine* e : {&engineI, &engineR}) quiet_engine(*e);
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    ZOZIDUV::server.IKE.NATT_POLICY.set(1);
    ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(2);
    ike_doubles::reset();
    g_sent = &sent;
    g_auth[0] = g_auth[1] = nullptr;
    ike_send_set_hooks(IkeSendHooks{record_send, ike2_fragment_saved, ike_transport_tcp_connect});
    for (IkeEngine* e : {&engineI, &engineR}) ike2_init_set_policy(*e, init_policy());
    ike2_register_init_exchange();
    Ike2Sa::registerExchange(IKE2_CLASS_AUTH, &make_held);
    const std::string secret = "correct horse battery staple";
    ASSERT_EQ(ike_zp_open_key_bytes(0, kSha256Prf, IKE2_CTX_PRF, 0, secret.data(), static_cast<uint32_t>(secret.size()),
                                    &pskKey),
              0);
  }
  void TearDown() override {
    // A case's log sink may be gone with the case.
    engineI.log = engineR.log = nullptr;
    for (auto& [engine, sa] : added) {
      sa->markDying(0);
      sa->shutdown();
      ike_engine_put_sa(*engine, sa);
    }
    Ike2Sa::registerExchange(IKE2_CLASS_INIT, nullptr);
    Ike2Sa::registerExchange(IKE2_CLASS_AUTH, nullptr);
    for (IkeEngine* e : {&engineI, &engineR}) ike2_init_set_policy(*e, Ike2InitPolicy{});
    ike_send_release_hooks();
    ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(1);
    g_sent = nullptr;
    ike_zp_close(&pskKey);
  }
  // As the other side sent it; `sender` in place of the other side's endpoint when given.
  void deliver(Ike2Sa* sa, Bytes bytes, const IkeEndpoint* sender = nullptr) {
    const bool to_initiator = (sa->flags() & IKE_SA_RESPONDER) == 0;
    const IkeEndpoint from = sender != nullptr ? *sender
                             : to_initiator    ? kAddrR
                                               : kAddrI,
                      to = to_initiator ? kAddrI : kAddrR;
    IkeInMessage m(IkeEndpointRecord{from.address, from.port, 17, 0}, IkeEndpointRecord{to.address, to.port, 17, 0},
                   bytes.data(), static_cast<uint32_t>(bytes.size()));
    m.conditionA |= IKE_MSG_HANDED_OVER;
    ASSERT_TRUE(m.checkHeader());
    sa->runEvents(&m, 0);
  }

  // The first IKE_AUTH request to the responder (message ID 1), protected with the initiator's keys, its SK payload
  // without inner payloads.
  static Bytes placeholderAuthRequest(const Bytes& init_request, const Ike2Sa* responder, Ike2Sa* initiator) {
    Ike2Vuzaro& keys = initiator->vuzaro();
    Bytes sk(4 + keys.ivLength() + 1 + keys.icvLength(), 0);  // no padding, pad length 0
    wire::store_be16(&sk[2], static_cast<uint16_t>(sk.size()));
    Bytes auth_request(28, 0);
    std::copy(init_request.begin(), init_request.begin() + 8, auth_request.begin());
    for (int k = 0; k < 8; ++k) auth_request[8 + k] = static_cast<uint8_t>(responder->localSpi() >> (56 - 8 * k));
    auth_request[16] = 46;
    auth_request[17] = 0x20;
    auth_request[18] = IKE2_TYPE_AUTH;
    auth_request[19] = 0x08;
    auth_request[23] = 1;
    auth_request.insert(auth_request.end(), sk.begin(), sk.end());
    auth_request[27] = static_cast<uint8_t>(auth_request.size());
    EXPECT_EQ(
        keys.protectOutbound(auth_request.data(), 32, static_cast<uint32_t>(auth_request.size()) - keys.icvLength()),
        0);
    return auth_request;
  }

  IkeEngine engineI, engineR;
  std::vector<std::pair<IkeEngine*, Ike2Sa*>> added;
  std::vector<Bytes> sent;
  uint64_t pskKey = 0;
};

// Private AUTH methods and ids go only to a peer that showed it runs this system: with our Vendor ID in the
// IKE_SA_INIT request the responder answers with its own and both sides count on each other; a request without
// it (a peer of another make) gets no Vendor ID back and neither side does.
TEST_F(Ike2AuthLoopbackTest, PrivateMethodsFollowThePeersVendorId) {
  ike2_test::use_sk_cipher();
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "initiator of this system" : "initiator of another make");
    sent.clear();
    g_auth[0] = g_auth[1] = nullptr;
    Ike2Sa* i = ike2_new_initiator_sa(&engineI, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, kAddrI, kAddrR, kRuleI);
    i = static_cast<Ike2Sa*>(ike_engine_add_sa(engineI, i, kAddrR, nullptr));
    added.emplace_back(&engineI, i);
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    i->runEvents(request, 0);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(has_vendor_id(sent[0]));
    const Bytes init_request = ours ? sent[0] : without_vendor_ids(sent[0]);
    Ike2Sa* r =
        ike2_new_responder_sa(&engineR, 0x20, IKE2_CLASS_INIT, wire::load_be64(sent[0].data()), kAddrR, kAddrI, 0);
    r = static_cast<Ike2Sa*>(ike_engine_add_sa(engineR, r, kAddrI, nullptr));
    added.emplace_back(&engineR, r);
    ike_doubles::set_rule_id(kRuleR);
    deliver(r, init_request);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(has_vendor_id(sent[1]), ours);
    deliver(i, sent[1]);
    deliver(r, placeholderAuthRequest(sent[0], r, i));
    ASSERT_NE(g_auth[0], nullptr);
    ASSERT_NE(g_auth[1], nullptr);
    EXPECT_EQ(g_auth[0]->peerRunsThisSystem(), ours);
    EXPECT_EQ(g_auth[1]->peerRunsThisSystem(), ours);
    for (Ike2Sa* sa : {i, r}) EXPECT_EQ(sa->peerProductFlags(), ours ? 1u : 0u) << sa->flags();
  }
}

TEST_F(Ike2AuthLoopbackTest, AuthOverTheWireMessagesVerifiesBothWays) {
  ike2_test::use_sk_cipher();
  Ike2Sa* i = ike2_new_initiator_sa(&engineI, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, kAddrI, kAddrR, kRuleI);
  i = static_cast<Ike2Sa*>(ike_engine_add_sa(engineI, i, kAddrR, nullptr));
  added.emplace_back(&engineI, i);
  auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
  request->setExchangeClass(IKE2_CLASS_INIT);
  i->runEvents(request, 0);
  ASSERT_EQ(sent.size(), 1u);

  Ike2Sa* r =
      ike2_new_responder_sa(&engineR, 0x20, IKE2_CLASS_INIT, wire::load_be64(sent[0].data()), kAddrR, kAddrI, 0);
  r = static_cast<Ike2Sa*>(ike_engine_add_sa(engineR, r, kAddrI, nullptr));
  added.emplace_back(&engineR, r);
  ike_doubles::set_rule_id(kRuleR);
  deliver(r, sent[0]);
  ASSERT_EQ(sent.size(), 2u);
  deliver(i, sent[1]);
  ASSERT_NE(g_auth[0], nullptr);
  // The responder's IKE_AUTH starts with the first request of message ID 1.
  deliver(r, placeholderAuthRequest(sent[0], r, i));
  ASSERT_NE(g_auth[1], nullptr);
  HeldAuth& ai = *g_auth[0];
  HeldAuth& ar = *g_auth[1];
  EXPECT_FALSE(ai.responder());
  EXPECT_TRUE(ar.responder());
  ASSERT_TRUE(ai.hasKeys());
  ASSERT_TRUE(ar.hasKeys());
  // Both sides announced fragmentation and IKE2_FRAGMENTATION is 2: IKE_AUTH may be fragmented.
  EXPECT_NE(i->saFlags() & IKE2_AUTH_SAF_FRAGMENTS, 0u);
  EXPECT_NE(r->saFlags() & IKE2_AUTH_SAF_FRAGMENTS, 0u);

  IkeIdentity client, gateway;
  ike_id_init(client);
  ike_id_init(gateway);
  ike_id_assign(client, 5, reinterpret_cast<const uint8_t*>("client.example"), 14);
  ike_id_assign(gateway, 5, reinterpret_cast<const uint8_t*>("gw.example"), 10);
  Bytes idi, idr, auth_i, auth_r;
  ASSERT_TRUE(ai.setOwnIdentity(client, idi));
  ASSERT_TRUE(ar.takePeerIdentity(ReceivedMessage().get(), idi.data(), static_cast<uint32_t>(idi.size())));
  ASSERT_TRUE(ar.setOwnIdentity(gateway, idr));
  ASSERT_TRUE(ai.takePeerIdentity(ReceivedMessage().get(), idr.data(), static_cast<uint32_t>(idr.size())));
  const Ike2AuthCredential psk{IKE2_CRED_OWN_KEY, nullptr, pskKey};
  ASSERT_TRUE(ai.buildAuth(psk, auth_i));
  ASSERT_TRUE(ar.buildAuth(psk, auth_r));
  // The signed octets are the wire messages: the initiator's starts with the IKE_SA_INIT request as sent.
  const Bytes octets_i = ai.ownSignedOctets(), octets_r = ar.ownSignedOctets();
  EXPECT_TRUE(std::equal(sent[0].begin(), sent[0].end(), octets_i.begin()));
  EXPECT_TRUE(std::equal(sent[1].begin(), sent[1].end(), octets_r.begin()));
  EXPECT_EQ(ar.peerSignedOctets(), octets_i);
  EXPECT_EQ(ai.peerSignedOctets(), octets_r);
  EXPECT_TRUE(ar.verifyPeerAuth(psk, auth_i.data() + 8, static_cast<uint32_t>(auth_i.size() - 8)));
  EXPECT_TRUE(ai.verifyPeerAuth(psk, auth_r.data() + 8, static_cast<uint32_t>(auth_r.size() - 8)));
  EXPECT_EQ(i->identityInPlace(IkeSa::PEER_ID).length, 10u);
  EXPECT_EQ(r->identityInPlace(IkeSa::PEER_ID).length, 14u);
  ike_id_free(client);
  ike_id_free(gateway);
}

// The whole exchange through both engines: IKE_AUTH goes out inside SK, each side checks the other's PSK AUTH.
// Each side's key is its own: with different keys the responder refuses the initiator.
// What the responder's policy has of its own: its key, nothing, or a certificate credential whose certificate the
// policy no longer finds.
enum class ResponderOwn { Key, Nothing, CertificateGone };
struct PskIdentities {
  uint64_t key[2] = {};  // initiator's, responder's
  std::string initiator = "client.example", responder = "gw.example";
  // The gateway the initiator's rule names ("": none).
  std::string requested;
  ResponderOwn responderOwn = ResponderOwn::Key;
};
PskIdentities* g_psk = nullptr;
uint64_t side_key(const Ike2Sa& sa) { return g_psk->key[(sa.flags() & IKE_SA_RESPONDER) != 0 ? 1 : 0]; }
bool own_psk(Ike2Sa& sa, IkeIdentity& own, Ike2AuthCredential& credential) {
  const bool responder = (sa.flags() & IKE_SA_RESPONDER) != 0;
  if (responder && g_psk->responderOwn == ResponderOwn::Nothing) return false;
  const std::string& name = responder ? g_psk->responder : g_psk->initiator;
  ike_id_assign(own, 5, reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint16_t>(name.size()));
  if (!responder && !g_psk->requested.empty())
    ike_id_assign(sa.requestedResponder(), 5, reinterpret_cast<const uint8_t*>(g_psk->requested.data()),
                  static_cast<uint16_t>(g_psk->requested.size()));
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, side_key(sa)};
  if (responder && g_psk->responderOwn == ResponderOwn::CertificateGone)
    credential = Ike2AuthCredential{IKE2_CRED_CERTIFICATE, nullptr, 0};
  return true;
}
bool peer_psk(Ike2Sa& sa, const IkeIdentity& peer, Ike2AuthCredential& credential) {
  if (peer.length == 0) return false;
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, side_key(sa)};
  return true;
}

TEST_F(Ike2AuthLoopbackTest, PskOverTheWire) {
  ike2_register_auth_exchange();
  ike2_test::use_sk_cipher();
  Ike2AuthPolicy policy;
  policy.ownCredential = &own_psk;
  policy.peerCredential = &peer_psk;
  for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, policy);
  uint64_t other_key = 0;
  const std::string other = "another secret";
  ASSERT_EQ(ike_zp_open_key_bytes(0, kSha256Prf, IKE2_CTX_PRF, 0, other.data(), static_cast<uint32_t>(other.size()),
                                  &other_key),
            0);
  // Both sides hand out QCD tokens of this secret.
  const std::string qcd_before = ZOZIDUV::server.IKE.QCD_SECRET.get();
  ZOZIDUV::server.IKE.QCD_SECRET.set("0123456789abcdef:a1b2c3d4e5f60718");
  const Bytes qcd_secret{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  // A responder without its own credential refuses as it refuses a wrong key: AUTHENTICATION_FAILED alone.
  struct Case {
    const char* name;
    bool sameKey;
    ResponderOwn responderOwn;
  };
  for (const Case& c : {Case{"same key", true, ResponderOwn::Key}, Case{"different keys", false, ResponderOwn::Key},
                        Case{"responder without a credential", true, ResponderOwn::Nothing},
                        Case{"responder's certificate gone", true, ResponderOwn::CertificateGone}}) {
    SCOPED_TRACE(c.name);
    PskIdentities psk;
    psk.key[0] = c.sameKey ? pskKey : other_key;
    psk.key[1] = pskKey;
    psk.responderOwn = c.responderOwn;
    g_psk = &psk;
    sent.clear();
    std::vector<std::pair<uint32_t, std::string>> logs;
    engineI.logLevel = 2;
    engineI.log = [&logs](uint32_t id, const std::string& text) { logs.emplace_back(id, text); };

    Ike2Sa* i = ike2_new_initiator_sa(&engineI, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, kAddrI, kAddrR, kRuleI);
    i = static_cast<Ike2Sa*>(ike_engine_add_sa(engineI, i, kAddrR, nullptr));
    added.emplace_back(&engineI, i);
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    i->runEvents(request, 0);
    ASSERT_EQ(sent.size(), 1u);
    Ike2Sa* r =
        ike2_new_responder_sa(&engineR, 0x20, IKE2_CLASS_INIT, wire::load_be64(sent[0].data()), kAddrR, kAddrI, 0);
    r = static_cast<Ike2Sa*>(ike_engine_add_sa(engineR, r, kAddrI, nullptr));
    added.emplace_back(&engineR, r);
    ike_doubles::set_rule_id(kRuleR);
    deliver(r, sent[0]);
    ASSERT_EQ(sent.size(), 2u);
    deliver(i, sent[1]);
    // The IKE_AUTH request: message ID 1, one SK payload right behind the header.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2][18], IKE2_TYPE_AUTH);
    EXPECT_EQ(sent[2][16], 46);
    EXPECT_EQ(sent[2][23], 1);
    deliver(r, sent[2]);
    // The response, also with AUTHENTICATION_FAILED: the refused peer learns why.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3][18], IKE2_TYPE_AUTH);
    EXPECT_EQ(sent[3][16], 46);
    EXPECT_NE(sent[3][19] & 0x20, 0);
    deliver(i, sent[3]);
    const bool peer_reported =
        std::any_of(logs.begin(), logs.end(), [](const auto& l) { return l.first == IKE2_LOG_PEER_AUTH_FAILED; });
    // The initiator's IKE_AUTH writes its report (after the one of IKE_SA_INIT) once it is gone.
    const auto reports = [&logs](uint32_t id, const std::string& title) {
      return std::count_if(logs.begin(), logs.end(),
                           [&](const auto& l) { return l.first == id && l.second.find(title) != std::string::npos; });
    };
    const bool ok = c.sameKey && c.responderOwn == ResponderOwn::Key;
    EXPECT_EQ(reports(84, "Exchange completed (IKE SA Init, Initiator)"), 1);
    EXPECT_EQ(reports(84, "Exchange completed (IKE SA Auth, Initiator)"), ok ? 1 : 0);
    EXPECT_EQ(reports(87, "Exchange failed (IKE SA Auth, Initiator)"), ok ? 0 : 1);
    if (c.sameKey && c.responderOwn == ResponderOwn::Key) {
      EXPECT_GE(r->state(), 0xF9);
      EXPECT_GE(i->state(), 0xF9);
      EXPECT_FALSE(peer_reported);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(i->identityInPlace(IkeSa::PEER_ID).data), 10), "gw.example");
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->identityInPlace(IkeSa::PEER_ID).data), 14),
                "client.example");
      // Each side keeps the other's token, made with the first secret only.
      const Bytes token = qcd_token(qcd_secret, i->localSpi(), r->localSpi());
      EXPECT_EQ(i->peerQcdToken, token);
      EXPECT_EQ(r->peerQcdToken, token);
      // Both sides agreed on message-ID synchronisation.
      EXPECT_NE(i->saFlags() & IKE2_SA_MID_SYNC, 0u);
      EXPECT_NE(r->saFlags() & IKE2_SA_MID_SYNC, 0u);
    } else {
      EXPECT_LT(r->state(), 0xF7);
      EXPECT_LT(i->state(), 0xF7);
      EXPECT_TRUE(peer_reported);
      // A refusing responder hands out no token.
      EXPECT_TRUE(i->peerQcdToken.empty());
      // The refused initiator's SA goes at once, with the peer's error as its reason.
      EXPECT_TRUE(i->isDying());
      EXPECT_EQ(i->deleteReason() >> 16, IKE2_AUTH_STATUS_PEER_ERROR);
    }
    engineI.log = nullptr;
  }
  ZOZIDUV::server.IKE.QCD_SECRET.set(qcd_before);
  ike_zp_close(&other_key);
  for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, Ike2AuthPolicy{});
  ike_receive_set_hooks(IkeReceiveHooks{});
  g_psk = nullptr;
}

// RFC 5723 4.3.1: with RESUMPTION_ENABLED on (and the resumption key that protects our ticket records) the
// initiator's IKE_AUTH request carries TICKET_REQUEST inside SK; our responder issues no tickets and lets it pass,
// so the initiator's SA ends its IKE_AUTH established with the request unanswered. Off, nothing is asked.
TEST_F(Ike2AuthLoopbackTest, TicketRequestOnlyWithResumption) {
  ike2_register_auth_exchange();
  ike2_test::use_sk_cipher();
  Ike2AuthPolicy policy;
  policy.ownCredential = &own_psk;
  policy.peerCredential = &peer_psk;
  for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, policy);
  std::vector<uint16_t> kept;
  ike2_auth_set_ticket_keeper(engineI, [&kept](Ike2Exchange& x, Ike2Sa&) {
    kept.push_back(x.ticketState);
    x.ticketState = 0;
  });
  CM::SetPresharedKey(IKE_RESUMPTION_KEY_NAME, "resumption key of this client");
  const bool enabled_before = ZOZIDUV::server.IKE.RESUMPTION_ENABLED.get();
  const Bytes ticket_request = {0x00, 0x08, 0x00, 0x00, 0x40, 0x1A};  // length 8, no SPI, type 16410
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "on" : "off");
    ZOZIDUV::server.IKE.RESUMPTION_ENABLED.set(enabled);
    PskIdentities psk;
    psk.key[0] = psk.key[1] = pskKey;
    g_psk = &psk;
    sent.clear();
    kept.clear();
    Ike2Sa* i = ike2_new_initiator_sa(&engineI, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, kAddrI, kAddrR, kRuleI);
    i = static_cast<Ike2Sa*>(ike_engine_add_sa(engineI, i, kAddrR, nullptr));
    added.emplace_back(&engineI, i);
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    i->runEvents(request, 0);
    ASSERT_EQ(sent.size(), 1u);
    Ike2Sa* r =
        ike2_new_responder_sa(&engineR, 0x20, IKE2_CLASS_INIT, wire::load_be64(sent[0].data()), kAddrR, kAddrI, 0);
    r = static_cast<Ike2Sa*>(ike_engine_add_sa(engineR, r, kAddrI, nullptr));
    added.emplace_back(&engineR, r);
    ike_doubles::set_rule_id(kRuleR);
    deliver(r, sent[0]);
    ASSERT_EQ(sent.size(), 2u);
    deliver(i, sent[1]);
    ASSERT_EQ(sent.size(), 3u);
    deliver(r, sent[2]);
    ASSERT_EQ(sent.size(), 4u);
    // The request opened with the keys the responder derived for it.
    Bytes plain = sent[2];
    Ike2Vuzaro& keys = r->vuzaro();
    ASSERT_EQ(keys.unprotectInbound(plain.data(), 32, static_cast<uint32_t>(plain.size() - keys.icvLength())), 0);
    const bool asked =
        std::search(plain.begin() + 32, plain.end(), ticket_request.begin(), ticket_request.end()) != plain.end();
    EXPECT_EQ(asked, enabled);
    deliver(i, sent[3]);
    EXPECT_GE(i->state(), 0xF9);
    EXPECT_GE(r->state(), 0xF9);
    // Asked and not answered: the keeper gets the request still open (the session resumption then asks no more).
    EXPECT_EQ(kept, enabled ? std::vector<uint16_t>{IKE2_N_TICKET_REQUEST} : std::vector<uint16_t>{});
    EXPECT_FALSE(i->ticketReceived);
  }
  ZOZIDUV::server.IKE.RESUMPTION_ENABLED.set(enabled_before);
  CM::ClearPresharedKeys();
  ike2_auth_set_ticket_keeper(engineI, nullptr);
  for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, Ike2AuthPolicy{});
  ike_receive_set_hooks(IkeReceiveHooks{});
  g_psk = nullptr;
}

// RFC 8019 7.2 through both engines: the responder's SA kept the word of the puzzle solved at admission, its
// IKE_SA_INIT response names the puzzle, and the initiator's IKE_AUTH request carries the solution in front of the
// SK payload. An initiator that does not solve puzzles is refused.
TEST_F(Ike2AuthLoopbackTest, PuzzleOfIkeAuthOverTheWire) {
  ike2_register_auth_exchange();
  ike2_test::use_sk_cipher();
  Ike2AuthPolicy policy;
  policy.ownCredential = &own_psk;
  policy.peerCredential = &peer_psk;
  for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, policy);
  ZOZIDUV::server.IKE.PUZZLES_POLICY.set(2);
  for (const bool solve : {true, false}) {
    SCOPED_TRACE(solve ? "solving" : "not solving");
    ZOZIDUV::server.IKE.SOLVE_PUZZLES.set(solve);
    PskIdentities psk;
    psk.key[0] = psk.key[1] = pskKey;
    g_psk = &psk;
    sent.clear();
    Ike2Sa* i = ike2_new_initiator_sa(&engineI, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, kAddrI, kAddrR, kRuleI);
    i = static_cast<Ike2Sa*>(ike_engine_add_sa(engineI, i, kAddrR, nullptr));
    added.emplace_back(&engineI, i);
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    i->runEvents(request, 0);
    ASSERT_EQ(sent.size(), 1u);
    Ike2Sa* r =
        ike2_new_responder_sa(&engineR, 0x20, IKE2_CLASS_INIT, wire::load_be64(sent[0].data()), kAddrR, kAddrI, 0);
    r = static_cast<Ike2Sa*>(ike_engine_add_sa(engineR, r, kAddrI, nullptr));
    added.emplace_back(&engineR, r);
    // PRF HMAC-SHA-256 (5), difficulty 6, 7 zero bits reached at admission.
    r->handedOnWord = 6u << 24 | 5u << 8 | 7u;
    ike_doubles::set_rule_id(kRuleR);
    deliver(r, sent[0]);
    ASSERT_EQ(sent.size(), 2u);
    deliver(i, sent[1]);
    ASSERT_EQ(sent.size(), 3u);
    const Bytes& auth_request = sent[2];
    EXPECT_EQ(auth_request[18], IKE2_TYPE_AUTH);
    EXPECT_EQ(auth_request[16], solve ? IKE2_PAYLOAD_PS : 46);
    deliver(r, auth_request);
    if (solve) {
      ASSERT_EQ(sent.size(), 4u);
      deliver(i, sent[3]);
      EXPECT_GE(r->state(), 0xF9);
      EXPECT_GE(i->state(), 0xF9);
    } else {
      // Refused before anything is decrypted: no answer.
      EXPECT_EQ(sent.size(), 3u);
      EXPECT_LT(r->state(), 0xF7);
    }
  }
  ZOZIDUV::server.IKE.PUZZLES_POLICY.set(0);
  ZOZIDUV::server.IKE.SOLVE_PUZZLES.set(false);
  for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, Ike2AuthPolicy{});
  g_psk = nullptr;
}

// Each side's rule's PPKs: its identities (the initiator offers the first) and whether one is mandatory.
struct PpkSide {
  std::vector<std::string> ids;
  bool mandatory;
  std::vector<std::string> keyless = {};  // identities of `ids` whose ppk section names no key
};
PpkSide g_ppk_sides[2];  // the initiator's rule, the responder's

// RFC 8784 through both engines: PPK_IDENTITY and NO_PPK_AUTH inside SK, each side's rule with its own PPKs.
TEST_F(Ike2AuthLoopbackTest, PpkOverTheWire) {
  ike2_register_auth_exchange();
  ike2_test::use_sk_cipher();
  CM::SetPresharedKey("ppk-one", "a post-quantum preshared key of some length");
  Ike2InitPolicy init;
  init.proposals = &rule_proposals;
  init.ruleFacts = [](uint32_t rule) {
    // The responder asks before it chose its rule.
    const PpkSide& side = g_ppk_sides[rule == kRuleI ? 0 : 1];
    Ike2InitRuleFacts facts;
    facts.ppkCount = static_cast<uint32_t>(side.ids.size());
    facts.hasPpk = !side.ids.empty();
    facts.ppkMandatory = facts.hasPpk && side.mandatory;
    return facts;
  };
  for (IkeEngine* e : {&engineI, &engineR}) ike2_init_set_policy(*e, init);
  Ike2AuthPolicy policy;
  policy.ownCredential = &own_psk;
  policy.peerCredential = &peer_psk;
  policy.ppks = [](Ike2Sa& sa, Ike2AuthPpks& out) {
    const PpkSide& side = g_ppk_sides[(sa.flags() & IKE_SA_RESPONDER) != 0 ? 1 : 0];
    out.mandatory = side.mandatory;
    // Every identity's key is "ppk-one": only the identities tell the PPKs apart.
    for (const std::string& id : side.ids) {
      const bool keyless = std::find(side.keyless.begin(), side.keyless.end(), id) != side.keyless.end();
      out.entries.push_back({IKE2_PPK_ID_OPAQUE_KIND, Bytes(id.begin(), id.end()), keyless ? "" : "ppk-one"});
    }
    return !out.entries.empty();
  };
  for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, policy);
  struct Case {
    const char* name;
    PpkSide initiator, responder;
    bool established;
    std::string ppkUsed;    // the PPK identity both SAs keep, empty when none was used
    uint32_t responderLog;  // what the responder logs of the PPK (0: nothing)
    size_t messages = 4;    // 2: the initiator refused to send IKE_AUTH
    int ppkMissing = 0;     // the side (1 initiator, 2 responder) that ends with status 97 detail 1100
  };
  const Case cases[] = {
      {"mandatory initiator, optional responder",
       {{"ppk-one"}, true},
       {{"ppk-one"}, false},
       true,
       "ppk-one",
       IKE2_LOG_PPK_USED},
      {"optional, known to the responder",
       {{"ppk-one"}, false},
       {{"ppk-x", "ppk-one"}, false},
       true,
       "ppk-one",
       IKE2_LOG_PPK_USED},
      {"optional initiator, mandatory responder",
       {{"ppk-one"}, false},
       {{"ppk-one"}, true},
       true,
       "ppk-one",
       IKE2_LOG_PPK_USED},
      {"mandatory on both sides", {{"ppk-one"}, true}, {{"ppk-one"}, true}, true, "ppk-one", IKE2_LOG_PPK_USED},
      {"optional, unknown: NO_PPK_AUTH", {{"ppk-x"}, false}, {{"ppk-one"}, false}, true, "", IKE2_LOG_PPK_NOT_VALID},
      {"unknown to a responder that insists",
       {{"ppk-x"}, false},
       {{"ppk-one"}, true},
       false,
       "",
       IKE2_LOG_PPK_NOT_VALID},
      {"optional, responder without PPKs", {{"ppk-one"}, false}, {{}, false}, true, "", 0},
      {"responder insists, initiator has none", {{}, false}, {{"ppk-one"}, true}, false, "", IKE2_LOG_AUTH_FAILED},
      // A PPK whose section names no key: a rule that insists is refused, an optional one goes on without it.
      {"mandatory initiator without a key", {{"ppk-one"}, true, {"ppk-one"}}, {{"ppk-one"}, false}, false, "", 0, 2, 1},
      {"mandatory initiator offers its first PPK with a key",
       {{"ppk-x", "ppk-one"}, true, {"ppk-x"}},
       {{"ppk-one"}, true},
       true,
       "ppk-one",
       IKE2_LOG_PPK_USED},
      {"optional initiator without a key", {{"ppk-one"}, false, {"ppk-one"}}, {{"ppk-one"}, false}, true, "", 0},
      {"responder insists without a key, initiator has none",
       {{}, false},
       {{"ppk-one"}, true, {"ppk-one"}},
       false,
       "",
       IKE2_LOG_AUTH_FAILED},
      {"responder insists without a key, initiator names it",
       {{"ppk-one"}, false},
       {{"ppk-one"}, true, {"ppk-one"}},
       false,
       "",
       0,
       4,
       2},
      {"optional responder without that key: NO_PPK_AUTH",
       {{"ppk-one"}, false},
       {{"ppk-x", "ppk-one"}, false, {"ppk-one"}},
       true,
       "",
       IKE2_LOG_PPK_NOT_VALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_ppk_sides[0] = c.initiator;
    g_ppk_sides[1] = c.responder;
    PskIdentities psk;
    psk.key[0] = psk.key[1] = pskKey;
    g_psk = &psk;
    sent.clear();
    std::vector<std::pair<uint32_t, std::string>> logs;
    std::vector<std::pair<uint32_t, std::string>> logsI;
    engineR.logLevel = engineI.logLevel = 3;
    engineR.log = [&logs](uint32_t id, const std::string& text) { logs.emplace_back(id, text); };
    engineI.log = [&logsI](uint32_t id, const std::string& text) { logsI.emplace_back(id, text); };
    const auto all_logs = [&] {
      std::string out;
      for (const auto* list : {&logsI, &logs}) {
        out += list == &logs ? "responder:\n" : "initiator:\n";
        for (const auto& [id, text] : *list) out += std::to_string(id) + " " + text + "\n";
      }
      return out;
    };

    Ike2Sa* i = ike2_new_initiator_sa(&engineI, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, kAddrI, kAddrR, kRuleI);
    i = static_cast<Ike2Sa*>(ike_engine_add_sa(engineI, i, kAddrR, nullptr));
    added.emplace_back(&engineI, i);
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    i->runEvents(request, 0);
    ASSERT_EQ(sent.size(), 1u);
    Ike2Sa* r =
        ike2_new_responder_sa(&engineR, 0x20, IKE2_CLASS_INIT, wire::load_be64(sent[0].data()), kAddrR, kAddrI, 0);
    r = static_cast<Ike2Sa*>(ike_engine_add_sa(engineR, r, kAddrI, nullptr));
    added.emplace_back(&engineR, r);
    ike_doubles::set_rule_id(kRuleR);
    for (size_t n = 0; n < 4 && n < sent.size(); ++n) deliver(n % 2 == 0 ? r : i, sent[n]);
    ASSERT_EQ(sent.size(), c.messages) << all_logs();
    EXPECT_EQ(r->state() >= 0xF9, c.established) << all_logs();
    EXPECT_EQ(i->state() >= 0xF9, c.established) << all_logs();
    for (Ike2Sa* sa : {i, r}) {
      if (c.established) {
        EXPECT_EQ(std::string(sa->ppkId().data, sa->ppkId().data + sa->ppkId().length), c.ppkUsed);
      }
    }
    const auto logged = [&logs](uint32_t id) {
      return std::any_of(logs.begin(), logs.end(), [id](const auto& l) { return l.first == id; });
    };
    if (c.responderLog != 0) {
      EXPECT_TRUE(logged(c.responderLog));
    }
    EXPECT_EQ(logged(IKE2_LOG_PPK_USED), c.responderLog == IKE2_LOG_PPK_USED);
    // The exchange's failure report: status 97 reads "Internal error", detail 1100 is 0x44C.
    const auto ppk_missing = [](const std::vector<std::pair<uint32_t, std::string>>& list) {
      return std::any_of(list.begin(), list.end(), [](const auto& l) {
        return l.first == 87 && l.second.find("Reason:\tInternal error (0, 0000044C)") != std::string::npos;
      });
    };
    EXPECT_EQ(ppk_missing(logsI), c.ppkMissing == 1) << all_logs();
    EXPECT_EQ(ppk_missing(logs), c.ppkMissing == 2) << all_logs();
    engineR.log = engineI.log = nullptr;
  }
  CM::ClearPresharedKeys();
  for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, Ike2AuthPolicy{});
  ike_receive_set_hooks(IkeReceiveHooks{});
  g_psk = nullptr;
}

// The responder's policy chooses the rule again by the peer's identity, and only that rule insists on a PPK: an
// initiator without one is refused whether it signs or uses a preshared key, since the PPK step follows the rule
// the identity chose.
constexpr uint32_t kRuleStrict = 42;
bool g_signatures = false;
void switch_to_strict_rule(Ike2Sa& sa) {
  if ((sa.flags() & IKE_SA_RESPONDER) != 0) sa.setIkeRule(kRuleStrict);
}
bool own_key_or_certificate(Ike2Sa& sa, IkeIdentity& own, Ike2AuthCredential& credential) {
  if (!own_psk(sa, own, credential)) return false;
  if (g_signatures) credential = Ike2AuthCredential{IKE2_CRED_CERTIFICATE, nullptr, 0};
  return true;
}

TEST_F(Ike2AuthLoopbackTest, MandatoryPpkOfTheRuleThePeersIdentityChooses) {
  ike2_register_auth_exchange();
  ike2_test::use_sk_cipher();
  CM::SetPresharedKey("ppk-one", "a post-quantum preshared key of some length");
  Ike2AuthPolicy policy;
  policy.ownCredential = &own_key_or_certificate;
  policy.peerCredential = [](Ike2Sa& sa, const IkeIdentity& peer, Ike2AuthCredential& credential) {
    switch_to_strict_rule(sa);
    return peer_psk(sa, peer, credential);
  };
  // The "signature" is the octets themselves: the responder's check sees whether both sides signed the same.
  policy.ownCertificate = [](Ike2Sa&, const Ike2AuthCredential&, const Bytes&, const std::vector<Bytes>&,
                             Ike2OwnCertificate& out) {
    out.algId = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
    out.sign = [](const Bytes& octets, Bytes& signature) {
      signature = octets;
      return true;
    };
    return true;
  };
  policy.peerCertificate = [](Ike2Sa& sa, const IkeIdentity&, const std::vector<Bytes>&, Ike2AuthVerifier& verify) {
    switch_to_strict_rule(sa);
    verify = [](const Bytes& octets, const uint8_t*, size_t, const uint8_t* sig, size_t sig_length) {
      return Bytes(sig, sig + sig_length) == octets;
    };
    return true;
  };
  policy.ppks = [](Ike2Sa& sa, Ike2AuthPpks& out) {
    if (sa.ikeRule() != kRuleStrict) return false;
    out.mandatory = true;
    out.entries.push_back({IKE2_PPK_ID_OPAQUE_KIND, Bytes{'p', 'p', 'k', '-', 'o', 'n', 'e'}, "ppk-one"});
    return true;
  };
  for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, policy);
  for (bool signatures : {false, true}) {
    SCOPED_TRACE(signatures ? "signatures" : "preshared key");
    g_signatures = signatures;
    PskIdentities psk;
    psk.key[0] = psk.key[1] = pskKey;
    g_psk = &psk;
    sent.clear();
    std::vector<uint32_t> logs;
    engineR.logLevel = 3;
    engineR.log = [&logs](uint32_t id, const std::string&) { logs.push_back(id); };
    Ike2Sa* i = ike2_new_initiator_sa(&engineI, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, kAddrI, kAddrR, kRuleI);
    i = static_cast<Ike2Sa*>(ike_engine_add_sa(engineI, i, kAddrR, nullptr));
    added.emplace_back(&engineI, i);
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    i->runEvents(request, 0);
    ASSERT_EQ(sent.size(), 1u);
    Ike2Sa* r =
        ike2_new_responder_sa(&engineR, 0x20, IKE2_CLASS_INIT, wire::load_be64(sent[0].data()), kAddrR, kAddrI, 0);
    r = static_cast<Ike2Sa*>(ike_engine_add_sa(engineR, r, kAddrI, nullptr));
    added.emplace_back(&engineR, r);
    ike_doubles::set_rule_id(kRuleR);
    for (size_t n = 0; n < 4 && n < sent.size(); ++n) deliver(n % 2 == 0 ? r : i, sent[n]);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(r->ikeRule(), kRuleStrict);
    EXPECT_LT(r->state(), 0xF9);
    EXPECT_LT(i->state(), 0xF9);
    EXPECT_NE(std::find(logs.begin(), logs.end(), IKE2_LOG_AUTH_FAILED), logs.end());
    engineR.log = nullptr;
  }
  CM::ClearPresharedKeys();
  for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, Ike2AuthPolicy{});
  ike_receive_set_hooks(IkeReceiveHooks{});
  g_psk = nullptr;
}

// The first Child SA between both engines: the initiator asks with the rule's ESP proposals and selectors, the
// responder chooses and answers; an agreed Child SA reaches the installation on both sides with crosswise SPIs and
// selectors, a refused one (selectors, proposals) on neither, and both IKE SAs stand either way. An answer that
// narrowed what was asked for says ADDITIONAL_TS_POSSIBLE after its selectors; one as asked for does not. IPcomp: the
// initiator writes one IPCOMP_SUPPORTED per compressor of its rule, the responder one for the compressor its rule
// takes (or none: declined), and both install the pair with crosswise CPIs beside ESP.
inline constexpr IkeAlgId kDeflate = 0x01100100, kLzs = 0x01100200;
struct ChildCase {
  const char* name;
  IkeAlgId responderCipher;
  bool narrowRefuses;
  bool narrowWidens;       // the responder answers with more than it was offered
  uint16_t refusal;        // 0: agreed
  bool asOffered = false;  // the responder answers with what it was offered
  bool mixed = false;      // both rules also list AES-CBC-256 with HMAC-SHA2-256-128 (offered as proposal 2)
  std::vector<IkeAlgId> compressI = {};  // the initiator's rule's compressors
  std::vector<IkeAlgId> compressR = {};  // the responder's
  IkeAlgId compressed = 0;               // the compressor both install (0: none)
  bool needsIpcomp = false;              // the responder's rule has only a bundle with IPcomp
  bool peerSpiZero = false;              // the gateway's answer names ESP SPI 0 (rewritten and sealed again)
};
const ChildCase* g_child_case = nullptr;
struct Installed {
  bool responder;
  uint32_t inSpi, outSpi;
  IkeAlgId cipher;
  uint32_t esn;
  IkeSelectorPair selectors;
  uint32_t cpiIn, cpiOut;
  IkeAlgId compressor;
};
std::vector<Installed> g_installed;

bool esp_proposals(Ike2Sa& sa, IkeSaSingleProposal& out) {
  const bool responder = (sa.flags() & IKE_SA_RESPONDER) != 0;
  out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, responder ? g_child_case->responderCipher : kAesGcm16_256, false);
  if (g_child_case->mixed) {
    out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x02002F20, false);
    out.add(SA_PROTO_ESP, SLOT_INTEGRITY, 0x67005000, false);
  }
  out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
  for (const IkeAlgId alg : responder ? g_child_case->compressR : g_child_case->compressI)
    out.add(SA_PROTO_IPCOMP, SLOT_IPCOMP_VALUES, alg, false);
  return true;
}
bool esp_protocols(Ike2ExchangeAUTH& x, uint32_t mask) {
  return !x.responder() || !g_child_case->needsIpcomp || mask == (SA_PROTO_ESP | SA_PROTO_IPCOMP);
}
// The IPCOMP_SUPPORTED payloads inside a message's SK payload, opened with the reader's keys.
std::vector<Bytes> ipcomp_notifies(Bytes message, Ike2Sa* reader) {
  std::vector<Bytes> out;
  Ike2VuzaroSkCipher cipher(reader->vuzaro());
  const Ike2SkOpened opened = ike2_sk_open(message.data(), static_cast<uint32_t>(message.size()), 28, cipher);
  EXPECT_EQ(opened.error, 0u);
  uint8_t next = opened.firstType;
  for (uint32_t at = opened.innerOffset; next != 0 && at + 8 <= opened.innerOffset + opened.innerLength;) {
    const uint32_t length = wire::load_be16(message.data() + at + 2);
    if (length < 4) break;
    if (next == IKE2_PAYLOAD_NOTIFY && wire::load_be16(message.data() + at + 6) == IKE2_N_IPCOMP_SUPPORTED)
      out.emplace_back(message.begin() + at + 8, message.begin() + at + length);
    next = message[at];
    at += length;
  }
  return out;
}
bool esp_selectors(Ike2Sa&, IkeSelectorPair& out, bool& transport) {
  out = IkeSelectorPair{};
  ike_selector_set_single_addr(out, 0, kAddrI.address);
  out.remote.kind = 2;
  out.remote.first = 0x0A020000;
  out.remote.second = 0x0A02FFFF;
  transport = false;
  return true;
}
uint16_t esp_narrow(Ike2ExchangeAUTH&, const IkeSelectorPair& offered, bool& transport, IkeSelectorPair& answer) {
  if (g_child_case->narrowRefuses) return IKE2_N_TS_UNACCEPTABLE;
  answer = offered;
  transport = false;
  if (g_child_case->asOffered) return 0;
  // Half of what was asked for on our side (or, widening, more).
  answer.local.second = g_child_case->narrowWidens ? 0x0A0FFFFF : 0x0A027FFF;
  return g_child_case->narrowWidens ? uint16_t{0} : IKE2_N_ADDITIONAL_TS_POSSIBLE;
}
// Rewrites the SPI of the first proposal of the IKE_AUTH response's SA payload to 0 and seals the response again
// with the responder's keys: a gateway that authenticates but names no SA to send with.
void zero_answered_spi(Bytes& response, Ike2Sa* i, Ike2Sa* r) {
  Ike2VuzaroSkCipher open(i->vuzaro());
  const Ike2SkOpened opened = ike2_sk_open(response.data(), static_cast<uint32_t>(response.size()), 28, open);
  ASSERT_EQ(opened.error, 0u);
  uint8_t next = opened.firstType;
  uint32_t at = opened.innerOffset;
  while (next != IKE2_PAYLOAD_SA && next != 0 && at + 4 <= opened.innerOffset + opened.innerLength) {
    next = response[at];
    at += wire::load_be16(response.data() + at + 2);
  }
  ASSERT_EQ(next, IKE2_PAYLOAD_SA);
  // The SA payload's header, the proposal's header, then its 4-octet SPI.
  ASSERT_EQ(response[at + 10], 4);
  std::fill_n(response.begin() + at + 12, 4, 0);
  Ike2VuzaroSkCipher seal(r->vuzaro());
  ASSERT_EQ(seal.encrypt(response.data(), 32, static_cast<uint32_t>(response.size())), 0);
}
bool esp_install(Ike2ExchangeAUTH& x) {
  const Ike2ChildSaRecord& esp = x.install.records[IKE2_CHILD_ESP];
  const Ike2ChildSaRecord& ipcomp = x.install.records[IKE2_CHILD_IPCOMP];
  g_installed.push_back({x.responder(), esp.inSpi, esp.outSpi, esp.first, esp.esn, x.install.selectors, ipcomp.inSpi,
                         ipcomp.outSpi, ipcomp.first});
  return true;
}

TEST_F(Ike2AuthLoopbackTest, FirstChildSa) {
  ike2_register_auth_exchange();
  ike2_register_info_exchange();
  ike2_test::use_sk_cipher();
  Ike2AuthPolicy policy;
  policy.ownCredential = &own_psk;
  policy.peerCredential = &peer_psk;
  for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, policy);
  Ike2AuthChildPolicy child;
  child.proposals = &esp_proposals;
  child.selectors = &esp_selectors;
  child.narrow = &esp_narrow;
  child.install = &esp_install;
  child.protocols = &esp_protocols;
  for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_child_policy(*e, child);
  PskIdentities psk;
  psk.key[0] = psk.key[1] = pskKey;
  g_psk = &psk;
  constexpr IkeAlgId kAesCbc256 = 0x02002F20;
  const ChildCase cases[] = {
      {"agreed", kAesGcm16_256, false, false, 0},
      {"agreed as asked for", kAesGcm16_256, false, false, 0, true},
      {"selectors refused", kAesGcm16_256, true, false, IKE2_N_TS_UNACCEPTABLE},
      {"no proposal in common", kAesCbc256, false, false, IKE2_N_NO_PROPOSAL_CHOSEN},
      {"answer widened", kAesGcm16_256, false, true, IKE2_N_TS_UNACCEPTABLE},
      {"rules with AES-GCM and AES-CBC agree on AES-GCM", kAesGcm16_256, false, false, 0, false, true},
      {"IPcomp DEFLATE", kAesGcm16_256, false, false, 0, false, false, {kDeflate}, {kDeflate}, kDeflate},
      {"the responder takes the one of two compressors its rule lists",
       kAesGcm16_256,
       false,
       false,
       0,
       false,
       false,
       {kDeflate, kLzs},
       {kLzs},
       kLzs},
      {"IPcomp declined", kAesGcm16_256, false, false, 0, false, false, {kDeflate, kLzs}, {}, 0},
      {"a rule with IPcomp only refuses ESP alone",
       kAesGcm16_256,
       false,
       false,
       IKE2_N_NO_PROPOSAL_CHOSEN,
       false,
       false,
       {},
       {kDeflate},
       0,
       true},
      // The reply's SA names no SA to send with: beside IPcomp that would have been a bundle of compression alone.
      {"the gateway's ESP SPI 0 beside IPcomp",
       kAesGcm16_256,
       false,
       false,
       IKE2_N_NO_PROPOSAL_CHOSEN,
       false,
       false,
       {kDeflate},
       {kDeflate},
       kDeflate,
       false,
       true},
      {"the gateway's ESP SPI 0",
       kAesGcm16_256,
       false,
       false,
       IKE2_N_NO_PROPOSAL_CHOSEN,
       false,
       false,
       {},
       {},
       0,
       false,
       true},
  };
  std::vector<std::pair<uint32_t, std::string>> logs;
  engineI.logLevel = 1;
  engineI.log = [&logs](uint32_t id, const std::string& text) { logs.emplace_back(id, text); };
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_child_case = &c;
    g_installed.clear();
    logs.clear();
    sent.clear();
    ike_doubles::reset();
    Ike2Sa* i = ike2_new_initiator_sa(&engineI, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, kAddrI, kAddrR, kRuleI);
    i = static_cast<Ike2Sa*>(ike_engine_add_sa(engineI, i, kAddrR, nullptr));
    added.emplace_back(&engineI, i);
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    i->runEvents(request, 0);
    ASSERT_EQ(sent.size(), 1u);
    Ike2Sa* r =
        ike2_new_responder_sa(&engineR, 0x20, IKE2_CLASS_INIT, wire::load_be64(sent[0].data()), kAddrR, kAddrI, 0);
    r = static_cast<Ike2Sa*>(ike_engine_add_sa(engineR, r, kAddrI, nullptr));
    added.emplace_back(&engineR, r);
    for (size_t k = 0; k < 4 && k < sent.size(); ++k) {
      if (k == 3 && c.peerSpiZero) zero_answered_spi(sent[3], i, r);
      deliver(k % 2 == 0 ? r : i, sent[k]);
    }
    // A refused Child SA the responder installed is deleted at once (below).
    const bool peer_installed = c.narrowWidens || c.peerSpiZero;
    ASSERT_EQ(sent.size(), peer_installed ? 5u : 4u);
    EXPECT_GE(r->state(), 0xF9);
    EXPECT_GE(i->state(), 0xF9);
    // One offer per compressor, all with the initiator's CPI (as the SA tables hold it); one answer at most.
    const std::vector<Bytes> offers = ipcomp_notifies(sent[2], r), answers = ipcomp_notifies(sent[3], i);
    ASSERT_EQ(offers.size(), c.compressI.size());
    for (size_t k = 0; k < offers.size(); ++k)
      EXPECT_EQ(offers[k], (Bytes{0x00, 0x20, static_cast<uint8_t>(c.compressI[k] == kDeflate ? 2 : 3)}));
    ASSERT_EQ(answers.size(), c.compressed != 0 ? 1u : 0u);
    if (c.compressed != 0) {
      EXPECT_EQ(answers[0], (Bytes{0x00, 0x20, static_cast<uint8_t>(c.compressed == kDeflate ? 2 : 3)}));
    }
    if (peer_installed) {
      // The responder installed what it answered; the initiator takes none of it, says why, and has the
      // responder delete it: an INFORMATIONAL request (message ID 2) with the inbound SPI it had offered.
      ASSERT_EQ(g_installed.size(), 1u);
      EXPECT_TRUE(g_installed[0].responder);
      const auto has_log = [&logs](uint32_t id, const std::string& text) {
        return std::find(logs.begin(), logs.end(), std::make_pair(id, text)) != logs.end();
      };
      if (c.narrowWidens) {
        EXPECT_TRUE(has_log(105, "IKE\tPayload malformed (TSr): Responder widened Traffic Selector"));
      } else {
        EXPECT_TRUE(has_log(IKE2_MSG_PROPOSAL_IGNORED,
                            "IKE\tWhile parsing SA Payload: "
                            "Proposal 1 (ESP): Invalid SPI (0) for Protocol <ESP>. Proposal ignored"));
        EXPECT_TRUE(has_log(105, "IKE\tPayload malformed (SA): reply not offered"));
      }
      // Our SPI (and CPI) go back.
      const auto& calls = ike_doubles::calls();
      EXPECT_NE(std::find(calls.begin(), calls.end(), "release 1 " + std::to_string(0x1001)), calls.end());
      EXPECT_EQ(std::find(calls.begin(), calls.end(), "release 2 " + std::to_string(0x2000)) != calls.end(),
                !c.compressI.empty());
      EXPECT_EQ(sent[4][18], 37);
      EXPECT_EQ(sent[4][19] & 0x20, 0);
      EXPECT_EQ(sent[4][23], 2);
      // Inside SK (opened with the responder's keys): one Delete payload, ESP, the SPI the initiator offered.
      Bytes info_request = sent[4];
      Ike2VuzaroSkCipher cipher(r->vuzaro());
      const Ike2SkOpened opened =
          ike2_sk_open(info_request.data(), static_cast<uint32_t>(info_request.size()), 28, cipher);
      ASSERT_EQ(opened.error, 0u);
      EXPECT_EQ(opened.firstType, 42);
      // The SA tables hold SPIs as on the wire: the reserved one's bytes are the Delete's.
      const uint32_t offered = 0x1001;
      Bytes expected = {0, 0, 0, 12, 3, 4, 0, 1};
      expected.insert(expected.end(), reinterpret_cast<const uint8_t*>(&offered),
                      reinterpret_cast<const uint8_t*>(&offered) + 4);
      EXPECT_EQ(Bytes(info_request.begin() + opened.innerOffset,
                      info_request.begin() + opened.innerOffset + opened.innerLength),
                expected);
      // The responder answers it.
      deliver(r, sent[4]);
      ASSERT_EQ(sent.size(), 6u);
      EXPECT_EQ(sent[5][18], 37);
      EXPECT_NE(sent[5][19] & 0x20, 0);
      continue;
    }
    if (c.refusal != 0) {
      EXPECT_TRUE(g_installed.empty());
      // The initiator gives its reserved inbound SPI back.
      const auto& calls = ike_doubles::calls();
      EXPECT_NE(std::find(calls.begin(), calls.end(), "release 1 " + std::to_string(0x1001)), calls.end());
      continue;
    }
    ASSERT_EQ(g_installed.size(), 2u);
    const Installed& ri = g_installed[0].responder ? g_installed[0] : g_installed[1];
    const Installed& ii = g_installed[0].responder ? g_installed[1] : g_installed[0];
    EXPECT_TRUE(ri.responder);
    EXPECT_FALSE(ii.responder);
    EXPECT_EQ(ii.outSpi, ri.inSpi);
    EXPECT_EQ(ri.outSpi, ii.inSpi);
    EXPECT_NE(ii.inSpi, 0u);
    for (const Installed* side : {&ii, &ri}) {
      EXPECT_EQ(side->cipher, kAesGcm16_256);
      EXPECT_EQ(side->esn, 1u);
      EXPECT_EQ(side->compressor, c.compressed);
      EXPECT_EQ(side->cpiIn, c.compressed != 0 ? 0x2000u : 0u);
    }
    EXPECT_EQ(ii.cpiOut, ri.cpiIn);
    EXPECT_EQ(ri.cpiOut, ii.cpiIn);
    // A declined offer gives the initiator's CPI back.
    const auto& allocations = ike_doubles::calls();
    if (!c.compressI.empty() && c.compressed == 0) {
      EXPECT_NE(std::find(allocations.begin(), allocations.end(), "release 2 " + std::to_string(0x2000)),
                allocations.end());
    }
    // The responder's answer, seen from each side.
    const uint32_t answered = c.asOffered ? 0x0A02FFFF : 0x0A027FFF;
    EXPECT_EQ(ii.selectors.local.first, kAddrI.address);
    EXPECT_EQ(ii.selectors.remote.second, answered);
    EXPECT_EQ(ri.selectors.remote.first, kAddrI.address);
    EXPECT_EQ(ri.selectors.local.second, answered);
    // The IKE_AUTH response inside SK (opened with the initiator's keys): the payload after TSr.
    Bytes response = sent[3];
    Ike2VuzaroSkCipher cipher(i->vuzaro());
    const Ike2SkOpened opened = ike2_sk_open(response.data(), static_cast<uint32_t>(response.size()), 28, cipher);
    ASSERT_EQ(opened.error, 0u);
    uint8_t type = opened.firstType;
    uint32_t at = opened.innerOffset;
    const uint32_t end = opened.innerOffset + opened.innerLength;
    while (type != IKE2_PAYLOAD_TSR && type != 0 && at + 4 <= end) {
      type = response[at];
      at += wire::load_be16(response.data() + at + 2);
    }
    ASSERT_EQ(type, IKE2_PAYLOAD_TSR);
    const uint8_t after = response[at];
    at += wire::load_be16(response.data() + at + 2);
    const bool possible = after == IKE2_PAYLOAD_NOTIFY && at + 8 <= end &&
                          wire::load_be16(response.data() + at + 6) == IKE2_N_ADDITIONAL_TS_POSSIBLE;
    EXPECT_EQ(possible, !c.asOffered);
  }
  engineI.log = nullptr;
  ike2_unregister_info_exchange();
  for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_child_policy(*e, Ike2AuthChildPolicy{});
  for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, Ike2AuthPolicy{});
  ike_receive_set_hooks(IkeReceiveHooks{});
  g_psk = nullptr;
}

// Our initiator and responder through both engines with a preshared key: the SA pair once both are established,
// and where the IKE_AUTH request starts in `sent`.
struct PskPair {
  Ike2Sa* i = nullptr;
  Ike2Sa* r = nullptr;
  size_t authRequest = 0;
};

class Ike2AuthRetransmitTest : public Ike2AuthLoopbackTest {
protected:
  void SetUp() override {
    Ike2AuthLoopbackTest::SetUp();
    // Reassembled messages live in the event manager's data blocks.
    ike_doubles::real_data_blocks() = true;
    ike2_register_auth_exchange();
    ike2_test::use_sk_cipher();
    Ike2AuthPolicy policy;
    policy.ownCredential = &own_psk;
    policy.peerCredential = &peer_psk;
    for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, policy);
    psk.key[0] = psk.key[1] = pskKey;
    g_psk = &psk;
  }
  void TearDown() override {
    for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, Ike2AuthPolicy{});
    ike_receive_set_hooks(IkeReceiveHooks{});
    g_psk = nullptr;
    Ike2AuthLoopbackTest::TearDown();
    ike_doubles::real_data_blocks() = false;
  }
  // IKE_SA_INIT and IKE_AUTH between an initiator of `initiators` and a responder of engineR; the initiator is the
  // test's to end when its engine is not engineI.
  PskPair connect(IkeEngine& initiators) {
    PskPair p;
    Ike2Sa* i = ike2_new_initiator_sa(&initiators, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, kAddrI, kAddrR, kRuleI);
    p.i = static_cast<Ike2Sa*>(ike_engine_add_sa(initiators, i, kAddrR, nullptr));
    if (&initiators == &engineI) added.emplace_back(&engineI, p.i);
    const size_t first = sent.size();
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    p.i->runEvents(request, 0);
    EXPECT_EQ(sent.size(), first + 1);
    if (sent.size() != first + 1) return p;
    Ike2Sa* r =
        ike2_new_responder_sa(&engineR, 0x20, IKE2_CLASS_INIT, wire::load_be64(sent[first].data()), kAddrR, kAddrI, 0);
    p.r = static_cast<Ike2Sa*>(ike_engine_add_sa(engineR, r, kAddrI, nullptr));
    added.emplace_back(&engineR, p.r);
    ike_doubles::set_rule_id(kRuleR);
    deliver(p.r, sent[first]);
    deliver(p.i, sent[first + 1]);
    // The IKE_AUTH request, whole or in fragments, then the response.
    p.authRequest = first + 2;
    const size_t response = sent.size();
    for (size_t k = p.authRequest; k < response; ++k) deliver(p.r, sent[k]);
    const size_t end = sent.size();
    for (size_t k = response; k < end; ++k) deliver(p.i, sent[k]);
    EXPECT_GE(p.i->state(), 0xF9);
    EXPECT_GE(p.r->state(), 0xF9);
    return p;
  }
  // The body (behind the generic header) of the first payload of that type inside the SK payload of an
  // unfragmented request, as the responder opens it; empty when there is none.
  static Bytes innerPayload(const Bytes& message, Ike2Sa* reader, uint8_t type) {
    Bytes copy = message;
    Ike2VuzaroSkCipher cipher(reader->vuzaro());
    const Ike2SkOpened opened = ike2_sk_open(copy.data(), static_cast<uint32_t>(copy.size()), 28, cipher);
    EXPECT_EQ(opened.error, 0u);
    uint8_t next = opened.firstType;
    for (uint32_t at = opened.innerOffset; next != 0 && at + 4 <= opened.innerOffset + opened.innerLength;) {
      const uint32_t length = wire::load_be16(copy.data() + at + 2);
      if (length < 4) break;
      if (next == type) return Bytes(copy.begin() + at + 4, copy.begin() + at + length);
      next = copy[at];
      at += length;
    }
    return {};
  }
  // Whether the responder finds a Notify of that type inside the SK payload of an unfragmented request.
  static bool carriesNotify(const Bytes& message, Ike2Sa* reader, uint16_t type) {
    Bytes copy = message;
    Ike2VuzaroSkCipher cipher(reader->vuzaro());
    const Ike2SkOpened opened = ike2_sk_open(copy.data(), static_cast<uint32_t>(copy.size()), 28, cipher);
    EXPECT_EQ(opened.error, 0u);
    uint8_t next = opened.firstType;
    for (uint32_t at = opened.innerOffset; next != 0 && at + 8 <= opened.innerOffset + opened.innerLength;) {
      const uint32_t length = uint32_t(copy[at + 2]) << 8 | copy[at + 3];
      if (next == 41 && (uint32_t(copy[at + 6]) << 8 | copy[at + 7]) == type) return true;
      if (length < 4) break;
      next = copy[at];
      at += length;
    }
    return false;
  }

  PskIdentities psk;
};

// A fragmented IKE_AUTH request repeated after it was answered draws the stored reply once, on its first fragment
// (RFC 7383 2.6.1), whatever order the fragments come in and however they were encrypted; a first fragment that
// fails the keys' check, or a true copy sent from another address, draws nothing.
TEST_F(Ike2AuthRetransmitTest, RepeatedFragmentedRequestDrawsTheReplyOnce) {
  // A long identity makes the request outgrow one fragment.
  psk.initiator.clear();
  for (int label = 0; label < 10; ++label) psk.initiator += std::string(60, static_cast<char>('a' + label)) + ".";
  psk.initiator += "example";
  const PskPair p = connect(engineI);
  ASSERT_NE(p.r, nullptr);
  ASSERT_GE(p.r->state(), 0xF9);
  std::vector<Bytes> fragments;
  for (size_t k = p.authRequest; k < sent.size() && (sent[k][19] & 0x20) == 0; ++k) fragments.push_back(sent[k]);
  ASSERT_GE(fragments.size(), 2u);
  for (const Bytes& f : fragments) ASSERT_EQ(f[16], IKE2_PAYLOAD_SKF);
  const std::vector<Bytes> reply(sent.begin() + static_cast<std::ptrdiff_t>(p.authRequest + fragments.size()),
                                 sent.end());
  ASSERT_FALSE(reply.empty());

  Bytes tampered = fragments[0];
  tampered[tampered.size() - 3] ^= 0x40;
  // The same first fragment encrypted anew, as a sender that fragments its retransmission again would send it.
  Bytes sealed_again = fragments[0];
  {
    Ike2VuzaroSkCipher in(p.r->vuzaro()), out(p.i->vuzaro());
    ASSERT_EQ(ike2_sk_open(sealed_again.data(), static_cast<uint32_t>(sealed_again.size()), 28, in, true).error, 0u);
    ASSERT_EQ(out.encrypt(sealed_again.data(), 28 + 8, static_cast<uint32_t>(sealed_again.size())), 0);
    ASSERT_NE(sealed_again, fragments[0]);
  }
  const IkeEndpoint elsewhere{0x0A0000C8, 500, 17};
  struct Case {
    const char* what;
    const Bytes& bytes;
    const IkeEndpoint* from;
    bool answered;
    bool invalid;
  };
  std::vector<Case> cases;
  for (size_t k = fragments.size(); k-- > 1;)
    cases.push_back({"a later fragment", fragments[k], nullptr, false, false});
  cases.push_back({"the first fragment", fragments[0], nullptr, true, false});
  cases.push_back({"the first fragment, tampered", tampered, nullptr, false, true});
  cases.push_back({"the first fragment from another address", fragments[0], &elsewhere, false, true});
  cases.push_back({"the first fragment encrypted anew", sealed_again, nullptr, true, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The responder sends a slot's message at most once a second: each repetition comes in a second of its own.
    engineR.timers.runTick();
    const size_t before = sent.size();
    const IkeSa::Statistics counted = p.r->statistics();
    deliver(p.r, c.bytes, c.from);
    const std::vector<Bytes> drawn(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end());
    EXPECT_EQ(drawn, c.answered ? reply : std::vector<Bytes>{});
    // Old messages (a repetition) and invalid ones, as the monitors read them.
    EXPECT_EQ(p.r->statistics().invalid_messages, counted.invalid_messages + (c.invalid ? 1 : 0));
    EXPECT_EQ(p.r->statistics().old_messages, counted.old_messages + (c.invalid ? 0 : 1));
    EXPECT_GE(p.r->state(), 0xF9);
  }
}

// Our IKE_AUTH request carries INITIAL_CONTACT only while no other IKE SA of ours is with the peer; our responder
// that receives it retires the older SAs of the initiator's identity, as a peer must after our restart.
TEST_F(Ike2AuthRetransmitTest, InitialContactOnlyWithoutAnotherSaOfThePeer) {
  const PskPair first = connect(engineI);
  ASSERT_NE(first.r, nullptr);
  EXPECT_TRUE(carriesNotify(sent[first.authRequest], first.r, IKE2_N_INITIAL_CONTACT));

  // A second IKE SA with the same peer while the first stands: no INITIAL_CONTACT, the first stays on both sides.
  const PskPair second = connect(engineI);
  ASSERT_NE(second.r, nullptr);
  EXPECT_FALSE(carriesNotify(sent[second.authRequest], second.r, IKE2_N_INITIAL_CONTACT));
  EXPECT_FALSE(first.r->isDying());

  // Our side starts over with none of its SAs (a restart): INITIAL_CONTACT again, and the responder retires the
  // two it held for us.
  IkeEngine restarted;
  quiet_engine(restarted);
  ike2_init_set_policy(restarted, init_policy());
  ike2_auth_set_policy(restarted, ike2_auth_policy(engineI));
  const PskPair third = connect(restarted);
  ASSERT_NE(third.r, nullptr);
  EXPECT_TRUE(carriesNotify(sent[third.authRequest], third.r, IKE2_N_INITIAL_CONTACT));
  EXPECT_TRUE(first.r->isDying());
  EXPECT_TRUE(second.r->isDying());
  EXPECT_FALSE(third.r->isDying());
  third.i->markDying(0);
  third.i->shutdown();
  ike_engine_put_sa(restarted, third.i);
}

// The gateway the initiator's rule names goes out as IDr (FQDN) and the responder keeps it for its rule choice; a
// rule that names none sends no IDr. INITIAL_CONTACT then asks whether we hold an SA with that identity, not
// whether we hold one with the gateway's address.
TEST_F(Ike2AuthRetransmitTest, RequestedResponderGoesOutAsIdr) {
  struct Step {
    const char* requested;
    bool initialContact;
  };
  const Step steps[] = {
      {"gw.example", true},
      {"", false},              // the SA above is at the same address
      {"other.example", true},  // none of our SAs is with that identity
      {"gw.example", false},    // the first SA is
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.requested);
    psk.requested = step.requested;
    const PskPair p = connect(engineI);
    ASSERT_NE(p.r, nullptr);
    const std::string requested = step.requested;
    Bytes expected;
    if (!requested.empty()) {
      expected = {2, 0, 0, 0};
      expected.insert(expected.end(), requested.begin(), requested.end());
    }
    EXPECT_EQ(innerPayload(sent[p.authRequest], p.r, IKE2_PAYLOAD_IDR), expected);
    const IkeIdentity& kept = p.r->requestedResponder();
    EXPECT_EQ(kept.kind, requested.empty() ? 0 : 5);
    EXPECT_EQ(kept.data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(kept.data), kept.length),
              requested);
    EXPECT_EQ(carriesNotify(sent[p.authRequest], p.r, IKE2_N_INITIAL_CONTACT), step.initialContact);
  }
}

// Our initiator as the daemon's creation makes it, toward our responder: the gateway's IKE_AUTH response is
// given a REDIRECT (a gateway that sends a client on after authenticating it, RFC 5685 section 6).
class Ike2AuthRedirectTest : public Ike2AuthRetransmitTest {
protected:
  static constexpr uint32_t kIpsecRule = 3;
  void SetUp() override {
    Ike2AuthRetransmitTest::SetUp();
    g_sent_to = &sentTo;
    ike_set_attempt_maker(ike2_attempt_maker);
    ike2_creation_set_local_picker(engineI, [](const IkeEndpoint&, IkeEndpoint& local) {
      local.address = kAddrI.address;
      return true;
    });
    engineI.sadb.inSaStatus = [](uint32_t, uint32_t) { return 2u; };
    engineI.sadb.logSelectorPair = [this](const void*, const IkeSelectorPair&, bool, const IkeSaRef&) {
      ++failedRequests;
    };
  }
  void TearDown() override {
    engineI.sadb.logSelectorPair = nullptr;
    ike2_creation_set_local_picker(engineI, nullptr);
    ike_set_attempt_maker(nullptr);
    g_sent_to = nullptr;
    Ike2AuthRetransmitTest::TearDown();
  }
  // An IPsec SA request of the rule, with one tunnel to the responder and the creation's redirect checks.
  IkeSa* create() {
    link = ike_dispatch_link(engineI, kIpsecRule, 0, kRuleI, IKE_SA_KIND_IPSEC);
    link.findSa = [](IkeGetIkeSa&, IkeRequest&, IkeSa*) -> IkeSa* { return nullptr; };
    link.creation.tunnel = [](uint16_t index, IkeEndpoint& local, IkeEndpoint& remote, IkeTunnelPorts&) {
      if (index != 0) return false;
      local = kAddrI;
      remote = kAddrR;
      return true;
    };
    ike2_creation_redirects(engineI, kIpsecRule, kRuleI, IKE_SA_KIND_IPSEC, link.creation);
    IkeRequestCreateIPsecSa request(engineI, kIpsecRule, IkeBundleKey{}, IkeSelectorPair{});
    const size_t first = sent.size();
    EXPECT_TRUE(ike_dispatch_request(engineI, ike_pending_creations(engineI), request, kIpsecRule,
                                     IkeGetIkeSa{kRuleI, 0, IKE_SA_KIND_IPSEC, 2}, nullptr, link));
    if (sent.size() != first + 1) return nullptr;
    return attemptOf(sent[first]);
  }
  // The attempt whose IKE_SA_INIT this is, referenced.
  IkeSa* attemptOf(const Bytes& init) { return ike_engine_get_sa(engineI, wire::load_be64(init.data())); }
  // The attempt ends (refused by its gateway) and its reference goes.
  void end(IkeSa* sa) {
    IkeRequestDeleteIkeSa refusal(ike_reason(105));
    sa->runEvents(&refusal, 0);
    ike_engine_put_sa(engineI, sa);
  }
  // The responder's response with the notification behind its last inner payload, sealed again with its keys.
  static Bytes withNotify(const Bytes& response, Ike2Sa* initiator, Ike2Sa* responder, const Bytes& notify) {
    Bytes plain = response;
    EXPECT_EQ(plain[16], IKE2_PAYLOAD_SK);
    Ike2VuzaroSkCipher in(initiator->vuzaro()), out(responder->vuzaro());
    const Ike2SkOpened opened = ike2_sk_open(plain.data(), static_cast<uint32_t>(plain.size()), 28, in);
    EXPECT_EQ(opened.error, 0u);
    Bytes inner(plain.begin() + opened.innerOffset, plain.begin() + opened.innerOffset + opened.innerLength);
    size_t last = 0;
    while (inner[last] != 0) last += wire::load_be16(&inner[last + 2]);
    inner[last] = IKE2_PAYLOAD_NOTIFY;
    inner.insert(inner.end(), notify.begin(), notify.end());
    Bytes sealed(response.begin(), response.begin() + 28);
    const uint32_t sk = ike2_sk_start(sealed, 16, out);
    sealed[sk] = opened.firstType;
    sealed.insert(sealed.end(), inner.begin(), inner.end());
    EXPECT_EQ(ike2_sk_close(sealed, sk, out), 0u);
    return sealed;
  }

  std::vector<uint32_t> sentTo;
  IkeDispatchLink link;
  int failedRequests = 0;
};

// A REDIRECT in the IKE_AUTH response of an authenticated gateway: the SA goes to the redirected phase, the
// exchange reports where to, and the creation's next IKE_SA_INIT goes to the new gateway with the IPsec SA request
// still waiting, also where only authenticated gateways may redirect us; beyond REDIRECT_CHAIN the creation refuses
// it (message 77). Without REDIRECT_SUPPORTED in IKE_SA_INIT the REDIRECT is not ours to follow; a malformed one
// (a nonce behind the identity too, as only the answer to IKE_SA_INIT carries one) makes the response invalid.
TEST_F(Ike2AuthRedirectTest, RedirectInTheAuthResponse) {
  constexpr uint32_t kNewGateway = 0x0A000009;
  struct Case {
    const char* name;
    int32_t redirectPolicy;
    int32_t redirectChain;
    Bytes data;  // GW Ident Type, GW Ident Len, GW Identity, ...
    bool taken;
    bool followed;
    bool invalid;
  };
  const Bytes gateway = {1, 4, 10, 0, 0, 9};
  const Case cases[] = {
      {"redirect", 2, 5, gateway, true, true, false},
      {"only authenticated gateways redirect", 1, 5, gateway, true, true, false},
      {"beyond REDIRECT_CHAIN", 2, 0, gateway, true, false, false},
      {"redirect without REDIRECT_SUPPORTED", 0, 5, gateway, false, false, false},
      {"identity longer than the data", 2, 5, {1, 5, 10, 0, 0, 9}, false, false, true},
      {"unknown identity type", 2, 5, {7, 4, 10, 0, 0, 9}, false, false, true},
      {"with a nonce", 2, 5, {1, 4, 10, 0, 0, 9, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}, false, false, true},
  };
  const int32_t policy_before = ZOZIDUV::server.IKE.REDIRECT_POLICY.get();
  const int32_t chain_before = ZOZIDUV::server.IKE.REDIRECT_CHAIN.get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZOZIDUV::server.IKE.REDIRECT_POLICY.set(c.redirectPolicy);
    ZOZIDUV::server.IKE.REDIRECT_CHAIN.set(c.redirectChain);
    std::vector<std::pair<uint32_t, std::string>> logs;
    engineI.logLevel = 3;
    engineI.log = [&logs](uint32_t id, const std::string& text) { logs.emplace_back(id, text); };
    failedRequests = 0;
    const uint32_t redirects = ike_redirect_count(engineI);

    IkeSa* i = create();
    ASSERT_NE(i, nullptr);
    const size_t init = sent.size() - 1;
    Ike2Sa* r =
        ike2_new_responder_sa(&engineR, 0x20, IKE2_CLASS_INIT, wire::load_be64(sent[init].data()), kAddrR, kAddrI, 0);
    r = static_cast<Ike2Sa*>(ike_engine_add_sa(engineR, r, kAddrI, nullptr));
    added.emplace_back(&engineR, r);
    ike_doubles::set_rule_id(kRuleR);
    deliver(r, sent[init]);
    deliver(static_cast<Ike2Sa*>(i), sent[init + 1]);
    ASSERT_EQ(sent.size(), init + 3);
    deliver(r, sent[init + 2]);
    ASSERT_EQ(sent.size(), init + 4);
    const auto length = static_cast<uint8_t>(8 + c.data.size());
    Bytes notify = {0, 0, 0, length, 0, 0, 0x40, 0x17};
    notify.insert(notify.end(), c.data.begin(), c.data.end());
    const Bytes response = withNotify(sent[init + 3], static_cast<Ike2Sa*>(i), r, notify);
    const uint32_t invalid_before = i->statistics().invalid_messages;
    deliver(static_cast<Ike2Sa*>(i), response);

    const auto logged = [&logs](uint32_t id, const std::string& part) {
      return std::any_of(logs.begin(), logs.end(),
                         [&](const auto& l) { return l.first == id && l.second.find(part) != std::string::npos; });
    };
    EXPECT_EQ(i->statistics().invalid_messages, invalid_before + (c.invalid ? 1u : 0u));
    EXPECT_EQ(i->redirectAddress(), c.taken ? kNewGateway : 0u);
    EXPECT_EQ(ike_redirect_count(engineI), redirects + (c.taken ? 1u : 0u));
    EXPECT_EQ(logged(84, "Result:\tRedirected by peer to IP4=10.0.0.9"), c.taken);
    EXPECT_EQ(sentTo.back() == kNewGateway, c.followed);
    EXPECT_EQ(logged(77, "Redirect to IP 10.0.0.9 issued by (FQDN) \"gw.example\" is rejected"),
              c.taken && !c.followed);
    if (c.taken) {
      EXPECT_TRUE(i->isDying());
      EXPECT_EQ(i->deleteReason() >> 16, 90u);
    }
    if (c.taken && !c.followed) {
      EXPECT_TRUE(logged(77, ": max allowed number of Redirects exceeded (0)"));
      EXPECT_EQ(failedRequests, 1);
    } else if (c.followed) {
      // The new gateway gets IKE_SA_INIT, which names the gateway we came from.
      ASSERT_EQ(sent.size(), init + 5);
      EXPECT_EQ(sent.back()[18], IKE2_TYPE_SA_INIT);
      IkeSa* next = attemptOf(sent.back());
      ASSERT_NE(next, nullptr);
      EXPECT_EQ(next->redirectAddress(), kAddrR.address);
      EXPECT_EQ(ike_pending_creations(engineI).size(), 1u);
      EXPECT_EQ(failedRequests, 0);
      // That gateway refuses us: the request ends there.
      end(next);
      EXPECT_EQ(failedRequests, 1);
    } else if (!c.invalid) {
      // An unsupported status notification, passed over: the SA is made with this gateway.
      EXPECT_TRUE(logged(89, "IKEv2 SA created"));
      EXPECT_FALSE(logged(84, "Redirected by peer"));
    } else {
      EXPECT_TRUE(logged(105, "Payload malformed (N:REDIRECT)"));
      EXPECT_TRUE(logged(87, "Exchange failed (IKE SA Auth, Initiator)"));
      EXPECT_FALSE(logged(89, "IKEv2 SA created"));
    }
    end(i);
    EXPECT_EQ(ike_pending_creations(engineI).size(), 0u);
    engineI.log = nullptr;
  }
  ZOZIDUV::server.IKE.REDIRECT_POLICY.set(policy_before);
  ZOZIDUV::server.IKE.REDIRECT_CHAIN.set(chain_before);
}

}  // namespace
