// IKE_SA_INIT between our own initiator and responder, each on its own engine, the datagrams carried by the test:
// both sides derive the same keys and hand the SA to IKE_AUTH; INVALID_KE_PAYLOAD and COOKIE retries, a repeated
// request answered from the stored reply, the puzzle refusals of the next request, the exchanges that may follow,
// the SIGNATURE_HASH_ALGORITHMS list, CERTREQ and REDIRECT support.
#include "ike2_test_support.h"

#include <wire/bytes.h>
#include <ike/crypto_adapter.h>
#include <ike/ike_creation.h>
#include <ikev2/payloads/ike2_puzzle.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/ike_query.h>
#include <ike/ike_receive.h>
#include <ike/ike_request_service.h>
#include <ike/in_message.h>
#include <ike/notify_names.h>
#include <ike/out_message.h>
#include <ike/own_vendor_ids.h>
#include <ikev2/ike2_dispatch.h>
#include <ikev2/ike2_exchange_init.h>
#include <ikev2/ike2_exchange_init_decisions.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <service_doubles.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace ike2_test;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr IkeAlgId kAesGcm16_256 = 0x64002F20, kSha256Prf = 0x07005000;
constexpr IkeAlgId kModp2048 = 0x01006300, kEcp256 = 0x01007400;
constexpr uint32_t kRuleI = 7, kRuleR = 9;

struct Datagram {
  IkeEndpointRecord remote;
  IkeEndpointRecord local;
  Bytes bytes;
};
std::vector<Datagram>* g_sent = nullptr;
struct Connect {
  uint64_t sa;
  IkeEndpointRecord remote;
  uint32_t local;
};
std::vector<Connect> g_connects;
void record_connect(uint64_t sa, const IkeEndpointRecord& remote, uint32_t local) {
  g_connects.push_back(Connect{sa, remote, local});
}
bool record_send(const IkeEndpointRecord& remote, const IkeEndpointRecord& local, const uint8_t* bytes,
                 uint16_t length) {
  if (g_sent != nullptr) g_sent->push_back(Datagram{remote, local, Bytes(bytes, bytes + length)});
  return true;
}

// The KE methods each rule offers, in order, all with AES-GCM-256 and PRF-HMAC-SHA-256; an additional key
// exchange (RFC 9370 AKE1) when set.
std::vector<IkeAlgId> g_kes_i, g_kes_r;
IkeAlgId g_ake1 = 0, g_ake3 = 0;
// An additional key exchange that only the responder's rule asks for.
IkeAlgId g_ake1_r = 0;
// Lifetime and volume limit (kilobytes) of the rule's proposal; 0: the rule names none.
uint32_t g_life_seconds = 0, g_life_kilobytes = 0;
// The side whose rule also lists AES-CBC-256 with HMAC-SHA2-256-128 beside AES-GCM.
enum class Mixed { None, Initiator, Responder } g_mixed = Mixed::None;
bool rule_proposals(Ike2Sa&, uint32_t rule, IkeSaProposal& out) {
  auto& set = static_cast<IkeSaSingleProposal&>(out);
  set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, kAesGcm16_256, false);
  if (g_mixed == (rule == kRuleI ? Mixed::Initiator : Mixed::Responder)) {
    set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, 0x02002F20, false);
    set.add(SA_PROTO_IKE, SLOT_INTEGRITY, 0x67005000, false);
  }
  set.add(SA_PROTO_IKE, SLOT_PRF, kSha256Prf, false);
  for (IkeAlgId ke : rule == kRuleI ? g_kes_i : g_kes_r) set.add(SA_PROTO_IKE, SLOT_KE, ke, false);
  if (g_ake1 != 0) set.add(SA_PROTO_IKE, SLOT_AKE1, g_ake1, false);
  if (g_ake1_r != 0 && rule != kRuleI) set.add(SA_PROTO_IKE, SLOT_AKE1, g_ake1_r, false);
  if (g_ake3 != 0) set.add(SA_PROTO_IKE, SLOT_AKE1 + 2, g_ake3, false);
  if (g_life_seconds != 0) set.add(SA_PROTO_IKE, SLOT_LIFE_SECONDS, g_life_seconds, true);
  if (g_life_kilobytes != 0) set.add(SA_PROTO_IKE, SLOT_LIFE_KB_LOW, g_life_kilobytes, true);
  return true;
}

// What the IKE_AUTH makers were handed, by role.
struct Taken {
  bool called = false;
  Bytes nonces;
  uint32_t initiatorNonceLength = 0;
  Bytes request, response;
  uint64_t skp[2] = {};
  IkeAlgId ke = 0;
  bool hasAddresses = false;
  uint8_t nextClass = 0;
  Bytes peerSignatureHashes;
  std::vector<Bytes> peerCertRequests;
  ~Taken() {
    ike_zp_close(&skp[0]);
    ike_zp_close(&skp[1]);
  }
};
Taken* g_taken[2] = {};
Ike2Exchange* make_next(Ike2Sa& sa, IkeRequest* request, uint8_t type, uint8_t cls) {
  Ike2InitHandOver* record = ike2_init_hand_over(sa);
  Taken* taken = g_taken[request == nullptr ? 1 : 0];
  if (record != nullptr && taken != nullptr) {
    taken->called = true;
    taken->nonces = record->nonces;
    taken->initiatorNonceLength = record->initiatorNonceLength;
    taken->request = record->request;
    taken->response = record->response;
    for (int i = 0; i < 2; ++i) std::swap(taken->skp[i], record->skp[i]);
    taken->ke = record->proposal.block[0].values[SLOT_KE];
    taken->hasAddresses = record->hasAddresses;
    taken->nextClass = cls;
    taken->peerSignatureHashes = record->peerSignatureHashes;
    taken->peerCertRequests = record->peerCertRequests;
  }
  return new TestExchange(&sa, request, type, cls);
}
Ike2Exchange* make_auth(Ike2Sa& sa, IkeRequest* request) {
  return make_next(sa, request, IKE2_TYPE_AUTH, IKE2_CLASS_AUTH);
}

// Stands in for the policy layer's CERTREQ list: one SHA-1 authority hash of X.509 certificates.
void offer_certreq(IkeQuery& query) {
  const Bytes hash(20, 0x11);
  query.offerTyped(17, 2, hash.data(), static_cast<uint32_t>(hash.size()));
  query.complete(IKE_QUERY_FORM_CERTREQ_LIST, 0);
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

Bytes key_bytes(uint64_t key) {
  if (key == 0) return {};
  uint32_t length = 0;
  if (ike_zp_export_keyblob(key, nullptr, &length) != 0 || length < 24) return {};
  Bytes blob(length);
  if (ike_zp_export_keyblob(key, blob.data(), &length) != 0) return {};
  return Bytes(blob.begin() + 24, blob.end());
}

// (payload type, notify type or 0) of a message's chain.
std::vector<std::pair<uint8_t, uint16_t>> chain(const Bytes& m) {
  std::vector<std::pair<uint8_t, uint16_t>> out;
  uint32_t next = m[16], at = 28;
  while (next != 0 && at + 4 <= m.size()) {
    out.emplace_back(static_cast<uint8_t>(next), next == 41 ? wire::load_be16(&m[at + 6]) : 0);
    next = m[at];
    at += wire::load_be16(&m[at + 2]);
  }
  return out;
}
const uint8_t* find(const Bytes& m, uint8_t type, uint16_t notify = 0) {
  uint32_t next = m[16], at = 28;
  while (next != 0 && at + 4 <= m.size()) {
    if (next == type && (type != 41 || wire::load_be16(&m[at + 6]) == notify)) return &m[at];
    next = m[at];
    at += wire::load_be16(&m[at + 2]);
  }
  return nullptr;
}

// A datagram from the test (header then a chain of raw payloads).
Bytes datagram(uint64_t spi_i, uint64_t spi_r, uint8_t type, uint8_t flags, uint32_t mid, const Bytes& chain_bytes,
               uint8_t first) {
  Bytes m(28, 0);
  for (int i = 0; i < 8; ++i) {
    m[i] = static_cast<uint8_t>(spi_i >> (56 - 8 * i));
    m[8 + i] = static_cast<uint8_t>(spi_r >> (56 - 8 * i));
  }
  m[16] = first;
  m[17] = 0x20;
  m[18] = type;
  m[19] = flags;
  for (int i = 0; i < 4; ++i) m[20 + i] = static_cast<uint8_t>(mid >> (24 - 8 * i));
  m.insert(m.end(), chain_bytes.begin(), chain_bytes.end());
  const auto total = static_cast<uint32_t>(m.size());
  for (int i = 0; i < 4; ++i) m[24 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
  return m;
}

// The first transform of a type in the first proposal of the message's SA payload.
uint8_t* find_transform(Bytes& m, uint8_t type) {
  auto* sa = const_cast<uint8_t*>(find(m, 33));
  if (sa == nullptr) return nullptr;
  uint8_t* proposal = sa + 4;
  const uint32_t length = wire::load_be16(proposal + 2);
  for (uint32_t at = 8 + proposal[6]; at + 8 <= length; at += wire::load_be16(proposal + at + 2))
    if (proposal[at + 4] == type) return proposal + at;
  return nullptr;
}

const IkeEndpoint kAddrI{0x0A000001, 500, 17}, kAddrR{0x0A000002, 500, 17};

class Ike2ExchangeInitTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (IkeEngine* e : {&engineI, &engineR}) {
      quiet_engine(*e);
      e->logLevel = 3;
      e->log = [this](uint32_t id, const std::string& text) { logged.emplace_back(id, text); };
    }
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    ZOZIDUV::server.IKE.NATT_POLICY.set(1);
    ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(1);
    ike_doubles::reset();
    g_sent = &sent;
    g_kes_i = {kEcp256};
    g_kes_r = {kEcp256};
    g_ake1 = g_ake3 = g_ake1_r = 0;
    g_life_seconds = g_life_kilobytes = 0;
    g_mixed = Mixed::None;
    g_taken[0] = &takenI;
    g_taken[1] = &takenR;
    g_connects.clear();
    ike_send_set_hooks(IkeSendHooks{record_send, ike2_fragment_saved, record_connect});
    Ike2InitPolicy policy;
    policy.proposals = &rule_proposals;
    policy.ruleFacts = [](uint32_t) { return Ike2InitRuleFacts{}; };
    for (IkeEngine* e : {&engineI, &engineR}) ike2_init_set_policy(*e, policy);
    ike2_register_init_exchange();
    Ike2Sa::registerExchange(IKE2_CLASS_AUTH, &make_auth);
    use_sk_cipher();
  }
  void TearDown() override {
    for (auto& [engine, sa] : added) {
      sa->markDying(0);
      sa->shutdown();
      ike_engine_put_sa(*engine, sa);
    }
    Ike2Sa::registerExchange(IKE2_CLASS_INIT, nullptr);
    Ike2Sa::registerExchange(IKE2_CLASS_AUTH, nullptr);
    Ike2Sa::registerExchange(IKE2_CLASS_INTERMEDIATE, nullptr);
    ZOZIDUV::server.IKE.REDIRECT_POLICY.set(0);
    ZOZIDUV::server.IKE.IKETCP_ENABLED.set(0);
    for (IkeEngine* e : {&engineI, &engineR}) ike2_init_set_policy(*e, Ike2InitPolicy{});
    ike_send_release_hooks();
    ike_receive_set_hooks(IkeReceiveHooks{});
    g_sent = nullptr;
    g_taken[0] = g_taken[1] = nullptr;
  }

  // redirected_from: the gateway that redirected this SA here (0: none).
  Ike2Sa* initiator(uint32_t redirected_from = 0, uint8_t kind = IKE_SA_KIND_IPSEC) {
    Ike2Sa* sa = ike2_new_initiator_sa(&engineI, kind, IKE2_CLASS_INIT, addrI, addrR, kRuleI);
    sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engineI, sa, addrR, nullptr));
    added.emplace_back(&engineI, sa);
    sa->setRedirectAddress(redirected_from);
    auto* request = static_cast<IkeRequest*>(CreateRequest().clone());
    request->setExchangeClass(IKE2_CLASS_INIT);
    sa->runEvents(request, 0);
    return sa;
  }
  Ike2Sa* responder(uint64_t spi_i) {
    Ike2Sa* sa = ike2_new_responder_sa(&engineR, 0x20, IKE2_CLASS_INIT, spi_i, addrR, addrI, 0);
    sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engineR, sa, addrI, nullptr));
    added.emplace_back(&engineR, sa);
    ike_doubles::set_rule_id(kRuleR);
    return sa;
  }
  // Delivers the bytes to the SA as received from the other side; `error` gets the message's error code,
  // `notification` its notification.
  void deliver(Ike2Sa* sa, Bytes bytes, uint16_t from_port = 0, uint32_t* error = nullptr,
               uint32_t* notification = nullptr) {
    const bool to_initiator = (sa->flags() & IKE_SA_RESPONDER) == 0;
    IkeEndpoint from = to_initiator ? addrR : addrI;
    const IkeEndpoint to = to_initiator ? addrI : addrR;
    if (from_port != 0) from.port = from_port;
    IkeInMessage m(IkeEndpointRecord{from.address, from.port, 17, 0}, IkeEndpointRecord{to.address, to.port, 17, 0},
                   bytes.data(), static_cast<uint32_t>(bytes.size()));
    m.conditionA |= IKE_MSG_HANDED_OVER;
    ASSERT_TRUE(m.checkHeader());
    sa->runEvents(&m, 0);
    if (error != nullptr) *error = m.errorCode();
    if (notification != nullptr) *notification = m.notification();
  }
  Bytes lastSent() { return sent.empty() ? Bytes{} : sent.back().bytes; }
  // IKE_SA_INIT with the additional key exchanges of the rules: the hand-over goes to IKE_INTERMEDIATE.
  void handsOverToIntermediate();
  bool loggedId(uint32_t id) const {
    for (const auto& [n, text] : logged)
      if (n == id) return true;
    return false;
  }
  // An IKE_AUTH request (message ID 1) protected with the initiator's keys, its SK payload without inner payloads,
  // and optional payloads first; of another exchange type when given.
  Bytes authRequest(Ike2Sa* initiator_sa, Ike2Sa* responder_sa, const Bytes& front = {}, uint8_t front_type = 0,
                    uint8_t type = IKE2_TYPE_AUTH) {
    Ike2Vuzaro& keys = initiator_sa->vuzaro();
    Bytes body = front;
    if (!front.empty()) body[0] = 46;
    const auto iv_at = static_cast<uint32_t>(28 + body.size() + 4);
    Bytes sk(4 + keys.ivLength() + 1 + keys.icvLength(), 0);  // no padding, pad length 0
    wire::store_be16(&sk[2], static_cast<uint16_t>(sk.size()));
    body.insert(body.end(), sk.begin(), sk.end());
    Bytes m = datagram(responder_sa->peerSpi(), responder_sa->localSpi(), type, 0x08, 1, body,
                       front.empty() ? 46 : front_type);
    EXPECT_EQ(keys.protectOutbound(m.data(), iv_at, static_cast<uint32_t>(m.size()) - keys.icvLength()), 0);
    return m;
  }

  // The endpoints of the two sides.
  IkeEndpoint addrI = kAddrI, addrR = kAddrR;
  IkeEngine engineI, engineR;
  std::vector<std::pair<IkeEngine*, Ike2Sa*>> added;
  std::vector<Datagram> sent;
  std::vector<std::pair<uint32_t, std::string>> logged;
  Taken takenI, takenR;
};

}  // namespace

TEST_F(Ike2ExchangeInitTest, BothSidesDeriveTheSameKeysAndHandOverToAuth) {
  Ike2Sa* i = initiator();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes request = sent[0].bytes;
  EXPECT_EQ(request[18], IKE2_TYPE_SA_INIT);
  EXPECT_EQ(request[19], 0x08);
  EXPECT_EQ(wire::load_be64(&request[8]), 0u);
  const auto types = chain(request);
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ(types[0].first, 33);
  EXPECT_EQ(types[1].first, 34);
  EXPECT_EQ(types[2].first, 40);
  EXPECT_NE(find(request, 41, 16388), nullptr);
  EXPECT_NE(find(request, 41, 16389), nullptr);
  EXPECT_NE(find(request, 41, 16430), nullptr);

  Ike2Sa* r = responder(wire::load_be64(&request[0]));
  deliver(r, request);
  ASSERT_EQ(sent.size(), 2u) << (logged.empty() ? "" : logged.back().second);
  const Bytes response = sent[1].bytes;
  EXPECT_EQ(response[19], 0x20);
  EXPECT_EQ(wire::load_be64(&response[8]), r->localSpi());
  const auto answer = chain(response);
  ASSERT_GE(answer.size(), 3u);
  EXPECT_NE(find(response, 33), nullptr);
  EXPECT_NE(find(response, 34), nullptr);
  EXPECT_NE(find(response, 40), nullptr);
  EXPECT_NE(find(response, 41, 16430), nullptr);  // fragmentation answered
  EXPECT_NE(find(response, 41, 16418), nullptr);  // CHILDLESS_IKEV2_SUPPORTED
  // The responder waits for IKE_AUTH: its exchange is parked in the slot.
  ASSERT_NE(r->peerWindow.baseSlot().exchange(), nullptr);
  EXPECT_EQ(r->peerWindow.baseSlot().exchange()->statusCode(), IKE_XCHG_PARKED);

  deliver(i, response);
  EXPECT_EQ(i->peerSpi(), r->localSpi());
  ASSERT_TRUE(takenI.called) << (logged.empty() ? "" : logged.back().second);
  EXPECT_EQ(takenI.request, request);
  EXPECT_EQ(takenI.response, response);
  EXPECT_EQ(takenI.ke, kEcp256);
  EXPECT_EQ(takenI.nonces.size(), 64u);
  EXPECT_EQ(takenI.initiatorNonceLength, 32u);
  EXPECT_EQ(i->saFlags() & IKE2_INIT_FRAGMENTATION, IKE2_INIT_FRAGMENTATION);
  // IKE_AUTH takes message ID 1 in the own window.
  EXPECT_EQ(i->ownWindow.next, 2u);

  deliver(r, authRequest(i, r));
  ASSERT_TRUE(takenR.called);
  EXPECT_EQ(takenR.request, request);
  EXPECT_EQ(takenR.response, response);
  EXPECT_EQ(takenR.nonces, takenI.nonces);
  // The request has not opened yet: where it came from is no address for IKE_AUTH.
  EXPECT_FALSE(takenR.hasAddresses);
  // The peer's window moved past request 0; IKE_AUTH served request 1 in the same slot and is done with it.
  EXPECT_EQ(r->peerWindow.next, 2u);
  EXPECT_EQ(r->peerWindow.baseSlot().messageId, 1u);

  // The keys agree: SK_d, each direction's SK_e, SK_pi and SK_pr.
  Ike2Vuzaro& ki = i->vuzaro();
  Ike2Vuzaro& kr = r->vuzaro();
  ASSERT_NE(ki.skd(), 0u);
  EXPECT_EQ(key_bytes(ki.skd()), key_bytes(kr.skd()));
  EXPECT_EQ(key_bytes(ki.cipher(0)), key_bytes(kr.cipher(1)));
  EXPECT_EQ(key_bytes(ki.cipher(1)), key_bytes(kr.cipher(0)));
  EXPECT_NE(key_bytes(ki.cipher(0)), key_bytes(ki.cipher(1)));
  EXPECT_EQ(key_bytes(takenI.skp[0]), key_bytes(takenR.skp[0]));
  EXPECT_EQ(key_bytes(takenI.skp[1]), key_bytes(takenR.skp[1]));
  // A message protected by one side opens on the other.
  Bytes protectedBytes(28 + 4 + 8 + 16 + 16, 0);
  for (size_t k = 40; k < 56; ++k) protectedBytes[k] = static_cast<uint8_t>(k);
  const Bytes plain = protectedBytes;
  ASSERT_EQ(ki.protectOutbound(protectedBytes.data(), 32, 56), 0);
  EXPECT_NE(protectedBytes, plain);
  ASSERT_EQ(kr.unprotectInbound(protectedBytes.data(), 32, 56), 0);
  EXPECT_TRUE(std::equal(plain.begin() + 40, plain.begin() + 56, protectedBytes.begin() + 40));
}

// A policy-server SA announces the protocol with its Vendor ID; a responder that speaks it becomes a policy-server SA
// and answers with the same ID, and only then do both ends allow the private attributes. A plain SA sends no such ID.
TEST_F(Ike2ExchangeInitTest, PolicyServerProtocolIsAnnouncedAndAnswered) {
  const std::vector<uint8_t> dizo2(ike_own_vid::kDizo2, ike_own_vid::kDizo2 + 16);
  const auto carries_id = [&](const Bytes& message) {
    return std::search(message.begin(), message.end(), dizo2.begin(), dizo2.end()) != message.end();
  };
  Ike2Sa* i = initiator(0, IKE_SA_KIND_DIZO2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(carries_id(sent[0].bytes));
  Ike2Sa* r = responder(wire::load_be64(&sent[0].bytes[0]));
  deliver(r, sent[0].bytes);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(carries_id(sent[1].bytes));
  EXPECT_EQ(r->kind(), IKE_SA_KIND_DIZO2);
  EXPECT_NE(r->saFlags() & kIkePolicyServerFeature, 0u);
  deliver(i, sent[1].bytes);
  ASSERT_TRUE(takenI.called) << (logged.empty() ? "" : logged.back().second);
  EXPECT_NE(i->saFlags() & kIkePolicyServerFeature, 0u);
  // The responder keeps it once its IKE_SA_INIT hands over to IKE_AUTH.
  deliver(r, authRequest(i, r));
  ASSERT_TRUE(takenR.called);
  EXPECT_NE(r->saFlags() & kIkePolicyServerFeature, 0u);

  Ike2Sa* plain = initiator();
  EXPECT_FALSE(carries_id(sent.back().bytes));
  EXPECT_EQ(plain->saFlags() & kIkePolicyServerFeature, 0u);
}

// The initiator's IKE SA lives the lifetime of its rule's proposal, counted from its creation: a hard expiry (a point
// in time) stays unset. A rule without a lifetime leaves the SA without one.
TEST_F(Ike2ExchangeInitTest, InitiatorTakesTheLifetimeOfItsRule) {
  struct Row {
    uint32_t seconds, kilobytes;
  };
  for (const Row row : {Row{3600, 2048}, Row{0, 0}}) {
    g_life_seconds = row.seconds;
    g_life_kilobytes = row.kilobytes;
    Taken taken;
    g_taken[0] = &taken;
    sent.clear();
    Ike2Sa* i = initiator();
    ASSERT_EQ(sent.size(), 1u);
    Ike2Sa* r = responder(wire::load_be64(&sent[0].bytes[0]));
    deliver(r, sent[0].bytes);
    ASSERT_EQ(sent.size(), 2u);
    deliver(i, sent[1].bytes);
    ASSERT_TRUE(taken.called);
    EXPECT_EQ(i->lifetimeSeconds(), row.seconds);
    EXPECT_EQ(i->negotiated().lifetime_seconds, row.seconds);
    EXPECT_EQ(i->negotiated().lifetime_bytes, uint64_t{row.kilobytes} * 1024);
    EXPECT_EQ(i->hardExpiry, 0u);
    g_taken[0] = nullptr;
  }
}

TEST_F(Ike2ExchangeInitTest, InvalidKePayloadRetryInBothRoles) {
  // The initiator proposes ECP-256 first; the responder's rule has MODP-2048 only.
  g_kes_i = {kEcp256, kModp2048};
  g_kes_r = {kModp2048};
  Ike2Sa* i = initiator();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes first = sent[0].bytes;
  EXPECT_EQ(wire::load_be16(find(first, 34) + 4), 19);
  Ike2Sa* r = responder(wire::load_be64(&first[0]));
  deliver(r, first);
  ASSERT_EQ(sent.size(), 2u);
  const Bytes refusal = sent[1].bytes;
  ASSERT_EQ(chain(refusal), (std::vector<std::pair<uint8_t, uint16_t>>{{41, 17}}));
  EXPECT_EQ(wire::load_be16(find(refusal, 41, 17) + 8), 14);
  EXPECT_TRUE(loggedId(113));

  deliver(i, refusal);
  EXPECT_TRUE(loggedId(114));
  // The peer's SPI is forgotten again, in the SA and in the engine's index.
  EXPECT_EQ(i->peerSpi(), 0u);
  IkeSa* by_peer_spi = ike_engine_find_sa_for_init(engineI, kAddrR, 0, r->localSpi(), 2);
  EXPECT_EQ(by_peer_spi, nullptr);
  if (by_peer_spi != nullptr) ike_engine_put_sa(engineI, by_peer_spi);
  ASSERT_EQ(sent.size(), 3u);
  const Bytes second = sent[2].bytes;
  EXPECT_EQ(wire::load_be64(&second[8]), 0u);
  EXPECT_EQ(wire::load_be16(&second[20]) | wire::load_be16(&second[22]), 0);
  EXPECT_EQ(wire::load_be16(find(second, 34) + 4), 14);

  ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.set(7);
  deliver(r, second);
  ASSERT_EQ(sent.size(), 4u);
  const Bytes answer = sent[3].bytes;
  ASSERT_NE(find(answer, 34), nullptr);
  EXPECT_EQ(wire::load_be16(find(answer, 34) + 4), 14);
  // The half-open responder that needed a retry waits the short time for IKE_AUTH (a timer's id is its due tick).
  EXPECT_EQ((r->timerId() >> 4) - engineR.timers.tick(), 7u);
  deliver(i, answer);
  ASSERT_TRUE(takenI.called);
  EXPECT_EQ(takenI.ke, kModp2048);
  EXPECT_EQ(takenI.request, second);
  deliver(r, authRequest(i, r));
  ASSERT_TRUE(takenR.called);
  EXPECT_EQ(key_bytes(i->vuzaro().skd()), key_bytes(r->vuzaro().skd()));
}

// An unprotected INVALID_KE_PAYLOAD may ask only for a method we proposed, and carries it right after its header:
// an unknown number is refused (174), one we did not propose too (113 with NO_PROPOSAL_CHOSEN, log 100), and a
// notification with an SPI, whose octets are no method, fails the plain checks (147), as does such a PUZZLE. None of
// them restarts the exchange with another method.
TEST_F(Ike2ExchangeInitTest, AStatelessReplyAsksOnlyForWhatWasProposed) {
  struct Case {
    const char* what;
    Bytes notify;
    uint32_t error;
    uint16_t notification;
  };
  const Case cases[] = {
      {"a method not proposed", {0, 0, 0, 10, 0, 0, 0, 17, 0, 31}, 113, IKE2_N_NO_PROPOSAL_CHOSEN},
      {"an unknown number", {0, 0, 0, 10, 0, 0, 0, 17, 0xFF, 0xFF}, 174, IKE_NOTIFY_MALFORMED},
      {"a proposed method in the SPI", {0, 0, 0, 10, 0, 2, 0, 17, 0, 14}, 147, IKE_NOTIFY_MALFORMED},
      {"a PUZZLE with an SPI", {0, 0, 0, 11, 0, 3, 0x40, 0x32, 0, 5, 8}, 147, IKE_NOTIFY_MALFORMED},
  };
  g_kes_i = {kEcp256, kModp2048};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    logged.clear();
    Ike2Sa* i = initiator();
    ASSERT_EQ(sent.size(), 1u);
    uint32_t error = 0, notification = 0;
    deliver(i, datagram(wire::load_be64(&sent[0].bytes[0]), 0, IKE2_TYPE_SA_INIT, 0x20, 0, c.notify, 41), 0, &error,
            &notification);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(notification, c.notification);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(loggedId(114));
    EXPECT_EQ(loggedId(100), c.error == 113);
    EXPECT_EQ(i->exchangeCount(), 0u);
    EXPECT_EQ(i->deleteReason(), ike_xchg_status(c.error));
  }
}

// Only the answers a responder gives without keeping state may name no responder SPI: the full reply under SPI 0 is
// refused (133) before any of it is taken, and the genuine one that follows still completes the exchange.
TEST_F(Ike2ExchangeInitTest, AFullReplyWithoutTheResponderSpiIsRefused) {
  Ike2Sa* i = initiator();
  ASSERT_EQ(sent.size(), 1u);
  Ike2Sa* r = responder(wire::load_be64(&sent[0].bytes[0]));
  deliver(r, sent[0].bytes);
  ASSERT_EQ(sent.size(), 2u);
  const Bytes genuine = sent[1].bytes;
  Bytes zeroed = genuine;
  std::fill(zeroed.begin() + 8, zeroed.begin() + 16, 0);
  uint32_t error = 0;
  deliver(i, zeroed, 0, &error);
  EXPECT_EQ(error, IKE_MSG_ZERO_RESPONDER_SPI);
  EXPECT_TRUE(loggedId(IKE2_LOG_RCVD_INVALID));
  EXPECT_FALSE(takenI.called);
  EXPECT_EQ(i->peerSpi(), 0u);
  EXPECT_EQ(i->deleteReason(), 0u);
  deliver(i, genuine);
  ASSERT_TRUE(takenI.called);
  EXPECT_EQ(i->peerSpi(), r->localSpi());
  EXPECT_EQ(takenI.response, genuine);
  deliver(r, authRequest(i, r));
  ASSERT_TRUE(takenR.called);
  EXPECT_EQ(key_bytes(i->vuzaro().skd()), key_bytes(r->vuzaro().skd()));
}

// Proposals that match nothing of the rule: the responder answers N(NO_PROPOSAL_CHOSEN) alone, unprotected, as
// often as ERRNTF_POLICY allows a second (0: never); the initiator's exchange fails on it.
TEST_F(Ike2ExchangeInitTest, NoProposalChosenWithinTheErrorNotificationPolicy) {
  struct Case {
    int32_t policy;
    bool answered;
  };
  const Case cases[] = {{10, true}, {-1, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    ZOZIDUV::server.IKE.ERRNTF_POLICY.set(c.policy);
    sent.clear();
    logged.clear();
    g_kes_i = {kEcp256};
    g_kes_r = {kModp2048};
    Ike2Sa* i = initiator();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes request = sent[0].bytes;
    Ike2Sa* r = responder(wire::load_be64(&request[0]));
    deliver(r, request);
    EXPECT_EQ(r->exchangeCount(), 0u);
    if (!c.answered) {
      EXPECT_EQ(sent.size(), 1u);
      continue;
    }
    ASSERT_EQ(sent.size(), 2u);
    const Bytes refusal = sent[1].bytes;
    EXPECT_EQ(chain(refusal), (std::vector<std::pair<uint8_t, uint16_t>>{{41, 14}}));
    EXPECT_EQ(refusal[18], IKE2_TYPE_SA_INIT);
    EXPECT_EQ(refusal[19], 0x20);  // response, from the SA's responder
    EXPECT_EQ(wire::load_be64(&refusal[0]), i->localSpi());
    EXPECT_EQ(wire::load_be16(&refusal[20]) | wire::load_be16(&refusal[22]), 0);
    deliver(i, refusal);
    EXPECT_EQ(i->exchangeCount(), 0u);
    EXPECT_EQ(sent.size(), 2u);
  }
  ZOZIDUV::server.IKE.ERRNTF_POLICY.set(10);
}

TEST_F(Ike2ExchangeInitTest, CookieIsReturnedFirstAndPuzzleWithoutSolvingSendsNoSolution) {
  ZOZIDUV::server.IKE.SOLVE_PUZZLES.set(false);
  Ike2Sa* i = initiator();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes first = sent[0].bytes;
  // A stateless reply: the request's header as a response with N(COOKIE) and N(PUZZLE).
  Bytes cookie_notify = {41, 0, 0, 8 + 28, 0, 0, 0x40, 0x06};
  for (uint8_t b = 0; b < 28; ++b) cookie_notify.push_back(static_cast<uint8_t>(0xC0 + b));
  const Bytes puzzle_notify = {0, 0, 0, 11, 0, 0, 0x40, 0x32, 0, 5, 8};
  Bytes body = cookie_notify;
  body.insert(body.end(), puzzle_notify.begin(), puzzle_notify.end());
  deliver(i, datagram(wire::load_be64(&first[0]), 0, IKE2_TYPE_SA_INIT, 0x20, 0, body, 41));
  ASSERT_EQ(sent.size(), 2u);
  const Bytes again = sent[1].bytes;
  const auto types = chain(again);
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types[0], (std::pair<uint8_t, uint16_t>{41, 16390}));
  EXPECT_TRUE(std::equal(cookie_notify.begin() + 8, cookie_notify.end(), find(again, 41, 16390) + 8));
  EXPECT_EQ(find(again, IKE2_PAYLOAD_PS), nullptr);
  EXPECT_EQ(types[1].first, 33);
  EXPECT_EQ(wire::load_be64(&again[0]), wire::load_be64(&first[0]));
  EXPECT_EQ(wire::load_be64(&again[8]), 0u);
  // The same nonce and proposals go out again.
  EXPECT_TRUE(std::equal(find(first, 40), find(first, 40) + 36, find(again, 40)));
  EXPECT_TRUE(i->ownWindow.baseSlot().timerArmed());
}

// With SOLVE_PUZZLES the retried request carries the four keys found over the COOKIE, and the search is logged.
TEST_F(Ike2ExchangeInitTest, PuzzleSolvedOverTheCookieIsSentAndLogged) {
  ZOZIDUV::server.IKE.SOLVE_PUZZLES.set(true);
  Bytes cookie_notify = {41, 0, 0, 8 + 28, 0, 0, 0x40, 0x06};
  for (uint8_t b = 0; b < 28; ++b) cookie_notify.push_back(static_cast<uint8_t>(0xC0 + b));
  const Bytes puzzle_notify = {0, 0, 0, 11, 0, 0, 0x40, 0x32, 0, 5, 4};
  Bytes body = cookie_notify;
  body.insert(body.end(), puzzle_notify.begin(), puzzle_notify.end());
  Ike2Sa* i = initiator();
  ASSERT_EQ(sent.size(), 1u);
  deliver(i, datagram(wire::load_be64(&sent[0].bytes[0]), 0, IKE2_TYPE_SA_INIT, 0x20, 0, body, 41));
  ZOZIDUV::server.IKE.SOLVE_PUZZLES.set(false);
  ASSERT_EQ(sent.size(), 2u);
  const uint8_t* ps = find(sent.back().bytes, IKE2_PAYLOAD_PS);
  ASSERT_NE(ps, nullptr);
  ASSERT_EQ(wire::load_be16(ps + 2), 20);
  const Bytes cookie(cookie_notify.begin() + 8, cookie_notify.end());
  EXPECT_TRUE(ike2_puzzle_verify_auth(ps, 20, 5, 4, cookie.data(), static_cast<uint32_t>(cookie.size()), false));
  std::string line;
  for (const auto& [n, text] : logged)
    if (n == IKE2_LOG_PUZZLE_SOLVED) line = text;
  EXPECT_EQ(line.rfind("IKE\tPeer presented PUZZLE (4), solution found in 0 sec (", 0), 0u) << line;
}

TEST_F(Ike2ExchangeInitTest, NatDetectionMovesTheInitiatorToTheNatTraversalPort) {
  struct Case {
    const char* name;
    uint16_t fromPort;  // the port the response seems to come from
    bool moves;
  };
  const Case cases[] = {{"no NAT", 0, false}, {"the responder behind a NAT", 1500, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    takenI.called = false;
    Ike2Sa* i = initiator();
    const Bytes request = sent.back().bytes;
    Ike2Sa* r = responder(wire::load_be64(&request[0]));
    deliver(r, request);
    EXPECT_NE(find(sent.back().bytes, 41, 16388), nullptr);
    EXPECT_NE(find(sent.back().bytes, 41, 16389), nullptr);
    deliver(i, sent.back().bytes, c.fromPort);
    ASSERT_TRUE(takenI.called);
    EXPECT_EQ(i->localEndpoint().port == ike_receive_natt_port(), c.moves);
    EXPECT_EQ((i->natState() & 0x40) != 0, c.moves);
    EXPECT_EQ(i->natState() & 0x3F, 2);
  }
}

// An attempt of an IKE SA creation moves to the NAT-T port after NAT detection: from this host's port (here 4501,
// as another NATT_PORT setting or client-only mode makes it), and towards the gateway's NAT-T port in the attempt's
// port record, on which IKE_AUTH follows.
TEST_F(Ike2ExchangeInitTest, NatDetectionMovesACreationsAttemptToTheGatewaysNattPort) {
  ike_receive_set_natt_port_reader([] { return uint16_t{4501}; });
  for (const uint16_t gateway : {uint16_t{4500}, uint16_t{4600}}) {
    SCOPED_TRACE(gateway);
    sent.clear();
    takenI.called = false;
    IkeCreationLink link;
    link.tunnel = [this, gateway](uint16_t index, IkeEndpoint& local, IkeEndpoint& remote, IkeTunnelPorts& ports) {
      local = addrI;
      remote = addrR;
      ports = IkeTunnelPorts{500, gateway, 4500};
      return index == 0;
    };
    link.newAttempt = ike2_attempt_maker(engineI, kRuleI, IKE_SA_KIND_IPSEC);
    IkeCreationTable& table = ike_pending_creations(engineI);
    CreateRequest asked;
    IkeCreation* creation = nullptr;
    {
      std::lock_guard<std::mutex> guard(table.lock());
      bool created = false;
      creation = &table.findOrInsert({kRuleI, IKE_SA_KIND_IPSEC, 0}, 1, 0, created);
      ASSERT_TRUE(creation->attach(asked));
      creation->bind(table, link);
    }
    ASSERT_TRUE(creation->begin(link));
    ASSERT_EQ(sent.size(), 1u);
    const Bytes request = sent.back().bytes;
    auto* i = static_cast<Ike2Sa*>(ike_engine_get_sa(engineI, wire::load_be64(&request[0])));
    ASSERT_NE(i, nullptr);
    added.emplace_back(&engineI, i);
    Ike2Sa* r = responder(wire::load_be64(&request[0]));
    deliver(r, request);
    deliver(i, sent.back().bytes, 1500);  // the gateway seems to answer from behind a NAT
    ASSERT_TRUE(takenI.called);
    EXPECT_EQ(i->localEndpoint().port, 4501);
    EXPECT_EQ(i->peerEndpoint(), (IkeEndpoint{addrR.address, gateway, 17}));
  }
  ike_receive_set_natt_port_reader(nullptr);
}

TEST_F(Ike2ExchangeInitTest, RepeatedRequestGetsTheStoredReply) {
  initiator();
  const Bytes request = sent[0].bytes;
  Ike2Sa* r = responder(wire::load_be64(&request[0]));
  deliver(r, request);
  ASSERT_EQ(sent.size(), 2u);
  IkeExchange* serving = r->peerWindow.baseSlot().exchange();
  engineR.timers.runTick();
  deliver(r, request);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].bytes, sent[1].bytes);
  EXPECT_EQ(r->peerWindow.baseSlot().exchange(), serving);
  // The comparison itself, byte for byte from the IKE header on.
  EXPECT_EQ(ike2_init_repeats_request(request, request.data(), static_cast<uint32_t>(request.size())), 2u);
  Bytes changed = request;
  changed.back() ^= 1;
  EXPECT_EQ(ike2_init_repeats_request(request, changed.data(), static_cast<uint32_t>(changed.size())), 0u);
}

// A puzzle solved at admission (the word its SA keeps): under PUZZLES_POLICY 2 the response gives the same PRF and
// difficulty and IKE_AUTH must solve it; under 3 the puzzle was for IKE_SA_INIT only.
TEST_F(Ike2ExchangeInitTest, PuzzleRefusalsOfTheNextRequest) {
  struct Case {
    const char* name;
    uint32_t policy;
    bool withSolution;
    bool correct;
    uint32_t error;
  };
  const Case cases[] = {
      {"no PS", IKE2_PUZZLES_ALWAYS, false, false, IKE2_MSG_NO_PUZZLE_SOLUTION},
      {"wrong solution", IKE2_PUZZLES_ALWAYS, true, false, IKE2_MSG_INVALID_PUZZLE_SOLUTION},
      {"solved", IKE2_PUZZLES_ALWAYS, true, true, 0},
      {"INIT only", IKE2_PUZZLES_ALWAYS_INIT, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZOZIDUV::server.IKE.PUZZLES_POLICY.set(c.policy);
    sent.clear();
    takenR.called = false;
    Ike2Sa* i = initiator();
    const Bytes request = sent.back().bytes;
    Ike2Sa* r = responder(wire::load_be64(&request[0]));
    // The admission's word of a solved puzzle: PRF HMAC-SHA-256 (5), difficulty 4, 6 zero bits reached.
    r->handedOnWord = 4u << 24 | 5u << 8 | 6u;
    deliver(r, request);
    const Bytes response = sent.back().bytes;
    const uint8_t* puzzle = find(response, 41, 16434);
    if (c.policy == IKE2_PUZZLES_ALWAYS_INIT) {
      EXPECT_EQ(puzzle, nullptr);
    } else {
      ASSERT_NE(puzzle, nullptr);
      EXPECT_EQ(Bytes(puzzle + 2, puzzle + 11), (Bytes{0, 11, 0, 0, 0x40, 0x32, 0, 5, 4}));
    }
    // The initiator's keys protect the IKE_AUTH requests.
    deliver(i, response);
    Bytes ps;
    if (c.withSolution) {
      const uint8_t* nonce = find(response, 40);
      Bytes data(nonce + 4, nonce + wire::load_be16(nonce + 2));
      for (uint64_t spi : {r->peerSpi(), r->localSpi()})
        for (int k = 0; k < 8; ++k) data.push_back(static_cast<uint8_t>(spi >> (56 - 8 * k)));
      if (!c.correct) data[0] ^= 0xFF;
      int32_t crypto_error = 0;
      uint32_t bits[4] = {};
      ps = ike2_puzzle_solve(5, 4, data.data(), static_cast<uint32_t>(data.size()), false, {}, crypto_error, bits);
      ASSERT_FALSE(ps.empty());
      if (!c.correct) {
        // A solution of other data fails unless it happens to reach the difficulty here too; make it certain.
        for (size_t k = 4; k < ps.size(); ++k) ps[k] = static_cast<uint8_t>(0xA5 ^ k);
      }
    }
    uint32_t error = 0;
    deliver(r, authRequest(i, r, ps, IKE2_PAYLOAD_PS), 0, &error);
    EXPECT_EQ(takenR.called, c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(error, c.error);
      ASSERT_NE(r->peerWindow.baseSlot().exchange(), nullptr);
      EXPECT_EQ(r->peerWindow.baseSlot().exchange()->kind(), IKE2_CLASS_INIT);
    }
  }
  ZOZIDUV::server.IKE.PUZZLES_POLICY.set(IKE2_PUZZLES_NEVER);
}

TEST(Ike2InitDecisions, NextRequestAfterInit) {
  struct Case {
    uint8_t type;
    bool intermediate, pending, accepted;
  };
  const Case cases[] = {
      {IKE2_TYPE_AUTH, false, false, true},
      {IKE2_TYPE_INTERMEDIATE, false, false, false},
      {IKE2_TYPE_INTERMEDIATE, true, false, true},
      {IKE2_TYPE_AUTH, true, false, true},
      {IKE2_TYPE_AUTH, true, true, false},
      {IKE2_TYPE_INTERMEDIATE, true, true, true},
      {IKE2_TYPE_CREATE_CHILD_SA, false, false, false},
      {IKE2_TYPE_INFORMATIONAL, true, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ike2_init_accepts_next(c.type, c.intermediate, c.pending), c.accepted)
        << int(c.type) << " " << c.intermediate << c.pending;
  }
}

TEST(Ike2InitDecisions, SignatureHashListFollowsTheTokensOrder) {
  struct Case {
    std::vector<uint32_t> digests;
    bool ownPeer;
    std::vector<uint16_t> ids;
  };
  const Case cases[] = {
      {{IKE2_DIGEST_SHA512, IKE2_DIGEST_SHA1, IKE2_DIGEST_SHA256}, false, {4, 1, 2}},
      {{IKE2_DIGEST_GOST94, IKE2_DIGEST_SHA384}, false, {3}},
      {{IKE2_DIGEST_GOST94, IKE2_DIGEST_SHA384}, true, {65000, 3}},
      {{IKE2_DIGEST_STREEBOG512, IKE2_DIGEST_STREEBOG256}, false, {7, 6}},
      {{IKE2_DIGEST_STREEBOG512, IKE2_DIGEST_STREEBOG256}, true, {7, 65002, 6, 65001}},
      {{}, true, {}},
  };
  for (const Case& c : cases) {
    uint32_t error = 0;
    const Bytes data = ike2_signature_hash_data(c.digests, c.ownPeer, error);
    EXPECT_EQ(error, 0u);
    std::vector<uint16_t> ids;
    for (size_t k = 0; k + 1 < data.size(); k += 2) ids.push_back(wire::load_be16(&data[k]));
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(Ike2ExchangeInitTest, MandatoryPpkThePeerDoesNotAnswerFailsTheExchange) {
  // The initiator's rule makes a PPK mandatory; the responder's rule has none and so does not answer USE_PPK.
  Ike2InitPolicy policy;
  policy.proposals = &rule_proposals;
  policy.ruleFacts = [](uint32_t rule) {
    Ike2InitRuleFacts facts;
    if (rule == kRuleI) {
      facts.ppkCount = 1;
      facts.ppkMandatory = true;
      facts.hasPpk = true;
    }
    return facts;
  };
  for (IkeEngine* e : {&engineI, &engineR}) ike2_init_set_policy(*e, policy);
  Ike2Sa* i = initiator();
  const Bytes request = sent[0].bytes;
  EXPECT_NE(find(request, 41, 16435), nullptr);
  Ike2Sa* r = responder(wire::load_be64(&request[0]));
  deliver(r, request);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(find(sent[1].bytes, 41, 16435), nullptr);
  deliver(i, sent[1].bytes);
  EXPECT_FALSE(takenI.called);
  EXPECT_TRUE(loggedId(126));
  EXPECT_EQ(i->deleteReason() >> 16, 115u);
}

TEST_F(Ike2ExchangeInitTest, RedirectSupportAndRedirectedFrom) {
  ZOZIDUV::server.IKE.REDIRECT_POLICY.set(1);
  // A first SA announces the support; one made by a redirect names the gateway it came from instead.
  initiator();
  EXPECT_NE(find(sent[0].bytes, 41, 16406), nullptr);
  EXPECT_EQ(find(sent[0].bytes, 41, 16408), nullptr);
  sent.clear();
  initiator(0x0A000009);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(find(sent[0].bytes, 41, 16406), nullptr);
  const uint8_t* from = find(sent[0].bytes, 41, 16408);
  ASSERT_NE(from, nullptr);
  EXPECT_EQ(Bytes(from + 2, from + 14), (Bytes{0, 14, 0, 0, 0x40, 0x18, 1, 4, 10, 0, 0, 9}));
  // Without the setting neither goes out.
  ZOZIDUV::server.IKE.REDIRECT_POLICY.set(0);
  sent.clear();
  initiator(0x0A000009);
  EXPECT_EQ(find(sent[0].bytes, 41, 16406), nullptr);
  EXPECT_EQ(find(sent[0].bytes, 41, 16408), nullptr);
}

TEST_F(Ike2ExchangeInitTest, RedirectInTheResponse) {
  ZOZIDUV::server.IKE.REDIRECT_POLICY.set(1);
  struct Case {
    const char* name;
    uint8_t identityType;
    Bytes identity;
    bool ownNonce;
    uint32_t redirectAddress;  // 0: the SA keeps no target
  };
  const Case cases[] = {
      {"IPv4 gateway", 1, {192, 0, 2, 7}, true, 0xC0000207},
      {"nonce not ours", 1, {192, 0, 2, 7}, false, 0},
      {"IPv6 gateway", 2, Bytes(16, 0x20), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    takenI.called = false;
    const uint64_t before = ike2_init_redirects(engineI);
    Ike2Sa* i = initiator();
    const Bytes request = sent.back().bytes;
    const uint8_t* nonce = find(request, 40);
    ASSERT_NE(nonce, nullptr);
    Bytes data = {c.identityType, static_cast<uint8_t>(c.identity.size())};
    data.insert(data.end(), c.identity.begin(), c.identity.end());
    Bytes own(nonce + 4, nonce + wire::load_be16(nonce + 2));
    if (!c.ownNonce) own[0] ^= 0xFF;
    data.insert(data.end(), own.begin(), own.end());
    const auto length = static_cast<uint16_t>(8 + data.size());
    Bytes body = {0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0x40, 0x17};
    body.insert(body.end(), data.begin(), data.end());
    deliver(i, datagram(wire::load_be64(&request[0]), 0, IKE2_TYPE_SA_INIT, 0x20, 0, body, 41));
    EXPECT_FALSE(takenI.called);
    EXPECT_EQ(i->redirectAddress(), c.redirectAddress);
    EXPECT_EQ(ike2_init_redirects(engineI) - before, c.redirectAddress != 0 ? 1u : 0u);
    // The responder's engine took no redirect.
    EXPECT_EQ(ike2_init_redirects(engineR), 0u);
    if (c.redirectAddress != 0) {
      // The exchange ended as redirected: the SA goes with the redirect's reason.
      EXPECT_EQ(i->deleteReason(), ike_xchg_status(90));
    }
  }
}

TEST_F(Ike2ExchangeInitTest, CertreqAndSignatureHashesReachIkeAuth) {
  Ike2InitPolicy policy;
  policy.proposals = &rule_proposals;
  policy.ruleFacts = [](uint32_t rule) {
    Ike2InitRuleFacts facts;
    facts.hasAuthEntry = rule == kRuleI;
    return facts;
  };
  policy.digests = [] { return std::vector<uint32_t>{IKE2_DIGEST_SHA384, IKE2_DIGEST_SHA256}; };
  policy.certRequests = &offer_certreq;
  for (IkeEngine* e : {&engineI, &engineR}) ike2_init_set_policy(*e, policy);
  Ike2Sa* i = initiator();
  const Bytes request = sent[0].bytes;
  const uint8_t* hashes = find(request, 41, 16431);
  ASSERT_NE(hashes, nullptr);
  EXPECT_EQ(Bytes(hashes + 8, hashes + wire::load_be16(hashes + 2)), (Bytes{0, 3, 0, 2}));
  EXPECT_EQ(find(request, 38), nullptr);
  Ike2Sa* r = responder(wire::load_be64(&request[0]));
  deliver(r, request);
  ASSERT_EQ(sent.size(), 2u);
  const Bytes response = sent[1].bytes;
  // The responder answers the list it was sent and asks for certificates of the authorities the policy names.
  ASSERT_NE(find(response, 41, 16431), nullptr);
  const uint8_t* certreq = find(response, 38);
  ASSERT_NE(certreq, nullptr);
  EXPECT_EQ(wire::load_be16(certreq + 2), 5 + 20);
  EXPECT_EQ(certreq[4], 4);  // X.509 Certificate - Signature
  deliver(i, response);
  ASSERT_TRUE(takenI.called);
  EXPECT_EQ(takenI.peerSignatureHashes, (Bytes{0, 3, 0, 2}));
  Bytes expected = {4};
  expected.resize(21, 0x11);
  EXPECT_EQ(takenI.peerCertRequests, std::vector<Bytes>{expected});
  deliver(r, authRequest(i, r));
  ASSERT_TRUE(takenR.called);
  EXPECT_EQ(takenR.peerSignatureHashes, (Bytes{0, 3, 0, 2}));
}

namespace {
Ike2Exchange* make_intermediate(Ike2Sa& sa, IkeRequest* request) {
  return make_next(sa, request, IKE2_TYPE_INTERMEDIATE, IKE2_CLASS_INTERMEDIATE);
}
}  // namespace

TEST_F(Ike2ExchangeInitTest, AdditionalKeyExchangeIsAnsweredAndHandsOverToIntermediate) {
  for (const bool only_third : {false, true}) {
    SCOPED_TRACE(only_third ? "ADDKE3 only" : "ADDKE1");
    takenI.called = takenR.called = false;
    sent.clear();
    (only_third ? g_ake3 : g_ake1) = kModp2048;
    (only_third ? g_ake1 : g_ake3) = 0;
    handsOverToIntermediate();
  }
}

// With IKE_INTERMEDIATE announced by both and no additional key exchange, either IKE_AUTH or IKE_INTERMEDIATE may
// follow IKE_SA_INIT: a copy of the request with a spoilt ICV and the other exchange type, sent first, makes no
// successor, and the genuine request gets the exchange of its own type.
TEST_F(Ike2ExchangeInitTest, AForgedNextRequestOfTheOtherTypeChoosesNoExchange) {
  Ike2Sa::registerExchange(IKE2_CLASS_INTERMEDIATE, &make_intermediate);
  for (const uint8_t genuine_type : {IKE2_TYPE_AUTH, IKE2_TYPE_INTERMEDIATE}) {
    SCOPED_TRACE(int{genuine_type});
    sent.clear();
    takenI.called = takenR.called = false;
    Ike2Sa* i = initiator();
    Ike2Sa* r = responder(wire::load_be64(&sent[0].bytes[0]));
    deliver(r, sent[0].bytes);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_NE(find(sent[1].bytes, 41, 16438), nullptr);
    deliver(i, sent[1].bytes);
    ASSERT_TRUE(takenI.called);
    const Bytes request = authRequest(i, r, {}, 0, genuine_type);
    Bytes forged = request;
    forged.back() ^= 1;
    forged[18] = genuine_type == IKE2_TYPE_AUTH ? IKE2_TYPE_INTERMEDIATE : IKE2_TYPE_AUTH;
    deliver(r, forged);
    EXPECT_EQ(sent.size(), 2u) << "a forgery is not answered";
    EXPECT_FALSE(takenR.called);
    ASSERT_NE(r->peerWindow.baseSlot().exchange(), nullptr);
    EXPECT_EQ(r->peerWindow.baseSlot().exchange()->kind(), IKE2_CLASS_INIT);
    deliver(r, request);
    ASSERT_TRUE(takenR.called);
    EXPECT_EQ(takenR.nextClass, genuine_type == IKE2_TYPE_AUTH ? IKE2_CLASS_AUTH : IKE2_CLASS_INTERMEDIATE);
    // The keys the forgery made the responder derive are the ones the initiator has.
    EXPECT_EQ(key_bytes(i->vuzaro().skd()), key_bytes(r->vuzaro().skd()));
  }
}

// A rule's additional key exchange cannot be dropped by a peer that offers none; one the peer adds is taken.
TEST_F(Ike2ExchangeInitTest, TheResponderKeepsTheAdditionalKeyExchangeItsRuleAsksFor) {
  Ike2Sa::registerExchange(IKE2_CLASS_INTERMEDIATE, &make_intermediate);
  g_ake1_r = kModp2048;
  initiator();
  ASSERT_EQ(sent.size(), 1u);
  Ike2Sa* r = responder(wire::load_be64(&sent[0].bytes[0]));
  deliver(r, sent[0].bytes);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(chain(sent[1].bytes), (std::vector<std::pair<uint8_t, uint16_t>>{{41, 14}}));
  EXPECT_TRUE(loggedId(99));
}

// The reply must name what the initiator offered, and the method its KE payload was made with: a changed
// cipher or KE method in the reply's SA payload ends the exchange before anything is handed over.
TEST_F(Ike2ExchangeInitTest, TheInitiatorRefusesAReplyItDidNotOffer) {
  struct Case {
    const char* what;
    std::vector<IkeAlgId> kes;  // the initiator's offer
    uint8_t type;               // 0: the proposal number becomes id
    uint16_t id;
    bool mixed = false;  // the initiator's rule offers AES-GCM as proposal 1 and AES-CBC as proposal 2
  };
  const Case cases[] = {
      {"a cipher not offered (AES-GCM with an 8-octet ICV)", {kEcp256}, 1, 18},
      {"a KE method not offered", {kEcp256}, 4, 14},
      {"an offered KE method that the KE payload was not made with", {kEcp256, kModp2048}, 4, 14},
      {"a proposal number never sent", {kEcp256}, 0, 9},
      {"AES-GCM under the number of the AES-CBC proposal", {kEcp256}, 0, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_kes_i = c.kes;
    g_mixed = c.mixed ? Mixed::Initiator : Mixed::None;
    takenI.called = false;
    sent.clear();
    logged.clear();
    Ike2Sa* i = initiator();
    ASSERT_EQ(sent.size(), 1u);
    Ike2Sa* r = responder(wire::load_be64(&sent[0].bytes[0]));
    deliver(r, sent[0].bytes);
    ASSERT_EQ(sent.size(), 2u);
    Bytes reply = sent[1].bytes;
    if (c.type == 0) {
      auto* sa = const_cast<uint8_t*>(find(reply, 33));
      ASSERT_NE(sa, nullptr);
      ASSERT_EQ(sa[4 + 4], 1u);
      sa[4 + 4] = static_cast<uint8_t>(c.id);
    } else {
      uint8_t* transform = find_transform(reply, c.type);
      ASSERT_NE(transform, nullptr);
      wire::store_be16(transform + 6, c.id);
    }
    deliver(i, reply);
    EXPECT_FALSE(takenI.called);
    EXPECT_TRUE(loggedId(100));
    EXPECT_EQ(i->exchangeCount(), 0u);
  }
}

TEST_F(Ike2ExchangeInitTest, ARuleWithAeadAndPlainCiphersAgreesOnTheAeadCipherInBothRoles) {
  // The mixed rule offers AES-GCM as proposal 1 and AES-CBC with its integrity as proposal 2; the other rule
  // lists AES-GCM only. Either side may hold the mixed rule.
  for (const Mixed mixed : {Mixed::Initiator, Mixed::Responder}) {
    SCOPED_TRACE(mixed == Mixed::Initiator ? "initiator's rule" : "responder's rule");
    g_mixed = mixed;
    takenI.called = takenR.called = false;
    sent.clear();
    logged.clear();
    Ike2Sa* i = initiator();
    ASSERT_EQ(sent.size(), 1u);
    Ike2Sa* r = responder(wire::load_be64(&sent[0].bytes[0]));
    deliver(r, sent[0].bytes);
    ASSERT_EQ(sent.size(), 2u);
    const uint8_t* sa = find(sent[1].bytes, 33);
    ASSERT_NE(sa, nullptr) << "the responder answers with its choice";
    EXPECT_EQ(sa[4 + 4], 1u) << "proposal 1 is chosen";
    deliver(i, sent[1].bytes);
    EXPECT_TRUE(takenI.called);
    EXPECT_FALSE(loggedId(100));
    EXPECT_FALSE(loggedId(99));
    EXPECT_EQ(takenI.ke, kEcp256);
  }
}

TEST_F(Ike2ExchangeInitTest, KeMethodsOtherThanOfferedOrUnknownAreLogged) {
  // The reply's KE payload made with MODP-2048 where ECP-256 was offered and chosen.
  Ike2Sa* i = initiator();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes request = sent[0].bytes;
  Ike2Sa* r = responder(wire::load_be64(&request[0]));
  deliver(r, request);
  ASSERT_EQ(sent.size(), 2u);
  Bytes reply = sent[1].bytes;
  auto* ke = const_cast<uint8_t*>(find(reply, 34));
  ASSERT_NE(ke, nullptr);
  wire::store_be16(ke + 4, 14);
  logged.clear();
  deliver(i, reply);
  EXPECT_FALSE(takenI.called);
  const auto has = [this](uint32_t id, const std::string& text) {
    return std::find(logged.begin(), logged.end(), std::make_pair(id, text)) != logged.end();
  };
  EXPECT_TRUE(has(100, "IKE\tReturned parameters don't match sent parameters (KE)"));
  // A request whose KE payload names a method no registry lists.
  Bytes unknown = request;
  ke = const_cast<uint8_t*>(find(unknown, 34));
  ASSERT_NE(ke, nullptr);
  wire::store_be16(ke + 4, 1000);
  Ike2Sa* other = responder(wire::load_be64(&unknown[0]) + 1);
  for (int k = 0; k < 8; ++k) unknown[k] = static_cast<uint8_t>((wire::load_be64(&request[0]) + 1) >> (56 - 8 * k));
  deliver(other, unknown);
  EXPECT_TRUE(has(112, "IKE\tUnknown value for KE Method (1000) in KE Payload"));
}

TEST_F(Ike2ExchangeInitTest, ARequestWithManyRepeatedTransformsIsAnsweredAtOnce) {
  // Four proposals of 255 transforms each (AES-GCM-16-256, PRF-HMAC-SHA2-384, ECP-256 repeated): the rule does not
  // take SHA2-384, so the answer is NO_PROPOSAL_CHOSEN, and it must not cost the responder more than a moment.
  Ike2Sa* i = initiator();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes request = sent[0].bytes;
  const uint8_t* sa = find(request, 33);
  ASSERT_NE(sa, nullptr);
  const uint32_t sa_length = wire::load_be16(sa + 2);
  const auto sa_at = static_cast<size_t>(sa - request.data());
  Bytes body = {sa[0], 0, 0, 0};
  for (uint8_t n = 1; n <= 4; ++n) {
    Bytes proposal = {static_cast<uint8_t>(n < 4 ? 2 : 0), 0, 0, 0, n, 1, 0, 255};
    for (int t = 0; t < 255; ++t) {
      const uint8_t more = t < 254 ? 3 : 0;
      if (t % 3 == 0) proposal.insert(proposal.end(), {more, 0, 0, 12, 1, 0, 0, 20, 0x80, 0x0E, 0x01, 0x00});
      if (t % 3 == 1) proposal.insert(proposal.end(), {more, 0, 0, 8, 2, 0, 0, 6});
      if (t % 3 == 2) proposal.insert(proposal.end(), {more, 0, 0, 8, 4, 0, 0, 19});
    }
    wire::store_be16(proposal.data() + 2, static_cast<uint16_t>(proposal.size()));
    body.insert(body.end(), proposal.begin(), proposal.end());
  }
  wire::store_be16(body.data() + 2, static_cast<uint16_t>(body.size()));
  Bytes crafted(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(sa_at));
  crafted.insert(crafted.end(), body.begin(), body.end());
  crafted.insert(crafted.end(), request.begin() + static_cast<std::ptrdiff_t>(sa_at + sa_length), request.end());
  const auto total = static_cast<uint32_t>(crafted.size());
  for (int k = 0; k < 4; ++k) crafted[24 + k] = static_cast<uint8_t>(total >> (24 - 8 * k));
  Ike2Sa* r = responder(wire::load_be64(&crafted[0]));
  const auto start = std::chrono::steady_clock::now();
  deliver(r, crafted);
  const auto spent = std::chrono::steady_clock::now() - start;
  // Generous for a loaded machine and the sanitizers; the search over all combinations took seconds.
  EXPECT_LT(spent, std::chrono::milliseconds(200));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(find(sent[1].bytes, 41, 14), nullptr) << "NO_PROPOSAL_CHOSEN";
  EXPECT_EQ(find(sent[1].bytes, 33), nullptr);
  EXPECT_TRUE(loggedId(99));
  (void)i;
}

void Ike2ExchangeInitTest::handsOverToIntermediate() {
  Ike2Sa::registerExchange(IKE2_CLASS_INTERMEDIATE, &make_intermediate);
  Ike2Sa* i = initiator();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes request = sent[0].bytes;
  EXPECT_NE(find(request, 41, 16438), nullptr);  // INTERMEDIATE_EXCHANGE_SUPPORTED
  Ike2Sa* r = responder(wire::load_be64(&request[0]));
  deliver(r, request);
  ASSERT_EQ(sent.size(), 2u) << (logged.empty() ? "" : logged.back().second);
  const Bytes response = sent[1].bytes;
  EXPECT_NE(find(response, 41, 16438), nullptr);
  deliver(i, response);
  ASSERT_TRUE(takenI.called) << (logged.empty() ? "" : logged.back().second);
  EXPECT_EQ(takenI.nextClass, IKE2_CLASS_INTERMEDIATE);
  // IKE_AUTH is refused while the additional key exchange is due; IKE_INTERMEDIATE goes on.
  deliver(r, authRequest(i, r));
  EXPECT_FALSE(takenR.called);
}

namespace {
// The message without the Notify payload of one type (lengths and the chain fixed).
Bytes without_notify(const Bytes& m, uint16_t notify) {
  Bytes out(m.begin(), m.begin() + 28);
  uint32_t next = m[16], at = 28;
  size_t last_next_at = 16;
  while (next != 0 && at + 4 <= m.size()) {
    const uint32_t len = wire::load_be16(&m[at + 2]);
    const uint8_t following = m[at];
    if (next == 41 && wire::load_be16(&m[at + 6]) == notify) {
      out[last_next_at] = following;
    } else {
      last_next_at = out.size();
      out.insert(out.end(), m.begin() + at, m.begin() + at + len);
    }
    next = following;
    at += len;
  }
  const auto total = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[24 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
  return out;
}
}  // namespace

// A responder that chose the additional key exchange without announcing IKE_INTERMEDIATE: the initiator cannot run
// it, so it must not go on to IKE_AUTH with the keys of the main key exchange alone.
TEST_F(Ike2ExchangeInitTest, AdditionalKeyExchangeWithoutIntermediateSupportFails) {
  Ike2Sa::registerExchange(IKE2_CLASS_INTERMEDIATE, &make_intermediate);
  g_ake1 = kModp2048;
  Ike2Sa* i = initiator();
  ASSERT_EQ(sent.size(), 1u);
  Ike2Sa* r = responder(wire::load_be64(&sent[0].bytes[0]));
  deliver(r, sent[0].bytes);
  ASSERT_EQ(sent.size(), 2u);
  Bytes response = without_notify(sent[1].bytes, 16438);
  ASSERT_EQ(find(response, 41, 16438), nullptr);
  ASSERT_NE(find_transform(response, 6), nullptr);  // ADDKE1 chosen
  deliver(i, response);
  EXPECT_FALSE(takenI.called);
  EXPECT_EQ(i->exchangeCount(), 0u);
  EXPECT_NE(i->deleteReason(), 0u);
}
