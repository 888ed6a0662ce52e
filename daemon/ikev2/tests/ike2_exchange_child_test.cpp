// CREATE_CHILD_SA between two of our own IKE SAs in one engine: each side's exchange objects sit in the SA's
// windows and pass their messages (inner payload chains) to the other side's, with a recording SA database per
// side. New Child SA, Child SA rekey, IKE SA rekey, crossing rekeys resolved by the lowest nonce, the
// responder's refusals and the initiator's answers to them.
#include "cm_services_table.h"
#include "ike2_test_support.h"

#include <ike/bindings.h>
#include <ike/vendor_ids.h>
#include <ike/crypto_adapter.h>
#include <ikev2/payloads/ike2_sa_payload.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ikev2/payloads/ike2_ts.h>
#include <ike/ike_requests.h>
#include <wire/bytes.h>
#include <ike/ike_sa_requests.h>
#include <ike/in_message.h>
#include <ike/out_message.h>
#include <ike/tickets.h>
#include <ikev2/ike2_auth_policy_queries.h>
#include <ikev2/ike2_child_sa_policy_queries.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_child.h>
#include <ikev2/ike2_exchange_followup.h>
#include <ikev2/ike2_exchange_info.h>
#include <ikev2/ike2_qcd.h>
#include <ikev2/ike2_ticket_cipher.h>
#include <ikev2/ike2_ticket_sa.h>
#include <ikev2/ike2_vuzaro.h>

#include <lp_cfg/ike_services.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <lp_cfg/ikecfg_client.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <sadb/sadb_tables.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace ike2_test;

namespace {

// An SPI as the SA tables hold it: the wire's bytes.
uint32_t S(uint32_t wire) { return htonl(wire); }

// One word of the engine's statistics record, as the monitors read it.
uint32_t statistics_word(IkeEngine& engine, size_t word) {
  uint32_t record[IKE_STATISTICS_WORDS];
  ike_engine_read_statistics(engine, record);
  return record[word];
}

// One SA database per IKE SA: pairs of (inbound, outbound) SPIs by protocol index.
class FakeSadb final : public Ike2ChildSadb {
public:
  struct Pair {
    Ike2Sa* sa;
    uint32_t index;
    uint32_t in;
    uint32_t out;
    Ike2OutSaStatus status = Ike2OutSaStatus::Active;
  };
  void add(Ike2Sa* sa, uint32_t index, uint32_t in, uint32_t out, Ike2OutSaStatus status = Ike2OutSaStatus::Active) {
    pairs.push_back({sa, index, in, out, status});
  }
  Pair* byOut(Ike2Sa& sa, uint32_t index, uint32_t out) {
    for (Pair& p : pairs)
      if (p.sa == &sa && p.index == index && p.out == out) return &p;
    return nullptr;
  }
  Pair* byIn(Ike2Sa& sa, uint32_t index, uint32_t in) {
    for (Pair& p : pairs)
      if (p.sa == &sa && p.index == index && p.in == in) return &p;
    return nullptr;
  }
  Ike2OutSaStatus outSaStatus(Ike2Sa& sa, uint32_t index, uint32_t out) override {
    const Pair* p = byOut(sa, index, out);
    return p != nullptr ? p->status : Ike2OutSaStatus::None;
  }
  uint32_t inOfOut(Ike2Sa& sa, uint32_t index, uint32_t out) override {
    const Pair* p = byOut(sa, index, out);
    return p != nullptr ? p->in : 0;
  }
  uint32_t outOfIn(Ike2Sa& sa, uint32_t index, uint32_t in) override {
    const Pair* p = byIn(sa, index, in);
    return p != nullptr ? p->out : 0;
  }
  void deleteOutSa(Ike2Sa& sa, uint32_t index, uint32_t out) override {
    deleted.push_back("out " + std::to_string(index) + " " + std::to_string(out));
    if (Pair* p = byOut(sa, index, out)) p->status = Ike2OutSaStatus::None;
  }
  uint32_t deleteInPair(Ike2Sa& sa, uint32_t index, uint32_t in, uint8_t reason) override {
    deleted.push_back("in " + std::to_string(index) + " " + std::to_string(in) + " reason " + std::to_string(reason));
    Pair* p = byIn(sa, index, in);
    if (p == nullptr) return 0;
    p->status = Ike2OutSaStatus::None;
    return p->out;
  }
  std::vector<Pair> pairs;
  std::vector<std::string> deleted;
};

class Ike2ChildExchangeTest : public ::testing::Test {
protected:
  void SetUp() override {
    quiet_engine(engine);
    engine.logLevel = 3;
    engine.log = [this](uint32_t, const std::string& text) { logged.push_back(text); };
    // Nonces are filled with the byte the test asks for next, else with a counter.
    engine.random = [this](void* out, uint32_t length) {
      uint8_t value = static_cast<uint8_t>(0x80 + counter++);
      if (length == 32 && !nonceBytes.empty()) {
        value = nonceBytes.front();
        nonceBytes.erase(nonceBytes.begin());
      }
      std::memset(out, value, length);
    };
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(30);
    ike2_child_set_sadb(engine, &sadb);
    a = add(false);
    b = add(true);
    selectors.local = {2, 0, {}, 0x0A000100, 0x0A0001FF, {}};
    selectors.remote = {2, 0, {}, 0x0A000200, 0x0A0002FF, {}};
  }
  void TearDown() override {
    ike2_child_set_sadb(engine, nullptr);
    // SAs left in the engine report their exchanges when it goes, after this fixture's log.
    engine.log = nullptr;
    for (Ike2Sa* sa : added) {
      sa->markDying(0);
      ike_engine_put_sa(engine, sa);
    }
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
  }
  // One end of an established IKE SA; both ends are keyed from the same SKEYSEED (AES-128-GCM, HMAC-SHA256
  // prf, ECP-256).
  Ike2Sa* add(bool responder) {
    IkeSaSetup setup = initiator_setup();
    if (responder) {
      setup.flags |= IKE_SA_RESPONDER;
      std::swap(setup.local, setup.peer);
    }
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    sa->setState(0xF7);
    added.push_back(sa);
    Ike2VuzaroAlgs algs;
    algs.encryption = ikeCipher;
    algs.integrity = responder ? integrityB : integrityA;
    algs.prf = 0x07005000;
    algs.keyExchange = 0x01007400;
    algs.additional = additional;
    EXPECT_EQ(sa->vuzaro().openProviders(algs), 0);
    std::vector<uint8_t> n(64);
    for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> gir(32, 0x5A);
    uint64_t secret = 0, skeyseed = 0;
    EXPECT_EQ(ike_zp_open_key_bytes(0, algs.prf, IKE2_CTX_PRF, 0, gir.data(), 32, &secret), 0);
    const Ike2Nonces nonces{n.data(), 64, 32};
    EXPECT_EQ(sa->vuzaro().computeSkeyseed(secret, nonces, &skeyseed), 0);
    Ike2IkeKeyInput input;
    input.responder = responder;
    input.localSpi = responder ? 0x2222222222222222ull : 0x1111111111111111ull;
    input.remoteSpi = responder ? 0x1111111111111111ull : 0x2222222222222222ull;
    EXPECT_EQ(sa->vuzaro().deriveIkeKeys(skeyseed, input, nonces), 0);
    ike_zp_close(&skeyseed);
    ike_zp_close(&secret);
    return sa;
  }
  // The cipher of the SAs add() makes, and the integrity algorithm of A's (initiator) and B's (responder).
  IkeAlgId ikeCipher = 0x64002F10, integrityA = 0, integrityB = 0;
  // The additional key exchanges (ADDKE1..ADDKE7) of the SAs add() makes.
  decltype(Ike2VuzaroAlgs::additional) additional{};
  // The bytes of a key the adapter holds.
  static std::vector<uint8_t> keyBytes(uint64_t key) {
    uint8_t blob[512];
    uint32_t length = sizeof blob;
    if (ike_zp_export_keyblob(key, blob, &length) != 0 || length < 24) return {};
    return std::vector<uint8_t>(blob + 24, blob + length);
  }
  // An initiator exchange for the request in the SA's own window.
  Ike2ExchangeCHILD* initiate(Ike2Sa* sa, IkeRequest* request) {
    auto* x = new Ike2ExchangeCHILD(sa, request);
    EXPECT_TRUE(sa->ownWindow.allocateRequestId(x));
    x->initFromRequest(sa, request);
    EXPECT_TRUE(x->prepare());
    return x;
  }
  // The responder exchange of a received request in the SA's peer window.
  // peer_new_spi: what the SA payload of an IKE SA rekey names.
  Ike2ExchangeCHILD* answer(Ike2Sa* sa, const Ike2ChildMessage& request, uint32_t id, uint64_t peer_new_spi = 0) {
    auto* x = new Ike2ExchangeCHILD(sa, nullptr);
    EXPECT_EQ(sa->peerWindow.acceptRequestId(x, id), Ike2MessageWindow::ACCEPTED);
    sa->peerWindow.completeRequestId(x);
    x->setMessageId(id);
    x->initFromRequest(sa, nullptr);
    x->peerNewSpi = peer_new_spi;
    EXPECT_EQ(x->takeRequest(request), 0u);
    return x;
  }
  IkeRequestRekeyIPsecSa rekeyRequest(uint32_t esp_in) {
    const uint32_t spis[3] = {0, esp_in, 0};
    return IkeRequestRekeyIPsecSa(7, 1, spis, IkeBundleKey{}, selectors);
  }
  bool loggedText(const std::string& text) const {
    return std::any_of(logged.begin(), logged.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  // Runs the steps as the SA's handler: what they post to the SA runs right after them.
  template <typename F>
  void on(Ike2Sa* sa, F&& f) {
    bool ran = false;
    run_on(sa, [&](IkeSa*) {
      ran = true;
      f();
    });
    EXPECT_TRUE(ran);
  }
  static Ike2ChildMessage notify(uint16_t type, uint8_t protocol, std::vector<uint8_t> spi, std::vector<uint8_t> data) {
    Ike2ChildMessage m;
    m.appendNotify(type, protocol, spi, data);
    return m;
  }
  // An IKE SA rekey's message as a peer could have sent it: its payloads again into `out`, the SPI its SA payload's
  // proposal names replaced by `spi` (without one the SA payload is left out), `edit` changing any body on the way.
  static void copyWithProposalSpi(const Ike2ChildMessage& m, std::optional<uint64_t> spi, Ike2ChildMessage& out,
                                  const std::function<void(uint8_t type, std::vector<uint8_t>& body)>& edit = {}) {
    std::vector<Ike2ChildMessage::Payload> list;
    ASSERT_TRUE(m.payloads(list));
    for (const auto& p : list) {
      std::vector<uint8_t> body(p.whole.begin() + 4, p.whole.end());
      if (p.type == IKE2_PAYLOAD_SA) {
        if (!spi) continue;
        // The proposal's 8-byte SPI follows its 8-byte header.
        ASSERT_GE(body.size(), 16u);
        ASSERT_EQ(body[6], 8u);
        wire::store_be64(body.data() + 8, *spi);
      }
      if (edit) edit(p.type, body);
      out.append(p.type, body);
    }
  }

  IkeEngine engine;
  FakeSadb sadb;
  IkeSelectorPair selectors{};
  std::vector<std::string> logged;
  std::vector<uint8_t> nonceBytes;
  uint32_t counter = 0;
  std::vector<Ike2Sa*> added;
  Ike2Sa* a = nullptr;
  Ike2Sa* b = nullptr;
};

TEST_F(Ike2ChildExchangeTest, NewChildSaAndChildSaRekey) {
  sadb.add(a, 1, S(0xA1), S(0xB1));
  sadb.add(b, 1, S(0xB1), S(0xA1));
  const uint64_t rekeys =
      engine.stats.read(IkeStat::ChildRekeysInitiated) + engine.stats.read(IkeStat::ChildRekeysResponded);
  // A new Child SA with PFS: the traffic selectors make it a Child SA request.
  CountRequest create(IKE_REQ_CREATE_IPSEC_SA);
  create.pfsMethod = 19;
  Ike2ExchangeCHILD* init = initiate(a, &create);
  init->selectors = selectors;
  Ike2ChildMessage request = init->buildRequest();
  Ike2ExchangeCHILD* resp = answer(b, request, init->messageId());
  EXPECT_EQ(resp->purpose(), IKE2_PURPOSE_CREATE_CHILD_SA);
  EXPECT_EQ(resp->proposalKind(), IKE2_PROPOSALS_IPSEC);
  EXPECT_EQ(init->takeResponse(resp->buildResponse()), 0u);
  EXPECT_EQ(resp->status(), 0u);
  EXPECT_EQ(init->status(), 0u);
  EXPECT_EQ(init->stage(), IKE2_CHILD_STEP_NORMAL);
  EXPECT_EQ(init->nonces.size(), 64u);
  EXPECT_TRUE(std::equal(init->nonces.begin(), init->nonces.end(), resp->nonces.begin(), resp->nonces.end()));
  EXPECT_EQ(resp->keState().peerTransformId, 19u);
  ASSERT_NE(init->keState().secret, 0u);
  EXPECT_EQ(keyBytes(init->keState().secret), keyBytes(resp->keState().secret));
  EXPECT_FALSE(keyBytes(init->keState().secret).empty());
  init->children()[1].inSpi = S(0xA5);
  EXPECT_TRUE(init->isDeletingSpi(1, S(0xA5), true));
  EXPECT_FALSE(init->isDeletingSpi(0, S(0xA5), true));
  init->children()[1].inSpi = 0;
  IkeExchange::destroy(resp);
  IkeExchange::destroy(init);
  // Each side reports its exchange as it goes.
  EXPECT_TRUE(loggedText("Exchange completed (Create Child SA, Responder): \\\n\tPurpose:\tCreate IPsec SA(s)"));
  EXPECT_TRUE(loggedText("Exchange completed (Create Child SA, Initiator)"));

  // A rekey names the ESP SA with REKEY_SA; the responder finds its own pair of it.
  IkeRequestRekeyIPsecSa rekey = rekeyRequest(S(0xA1));
  init = initiate(a, &rekey);
  EXPECT_TRUE(init->isDeletingSpi(1, S(0xA1), true));
  request = init->buildRequest();
  resp = answer(b, request, init->messageId());
  EXPECT_EQ(resp->purpose(), IKE2_PURPOSE_REKEY_CHILD_SA);
  EXPECT_EQ(resp->rekeyOut()[1], S(0xA1));
  EXPECT_EQ(resp->rekeyedIn()[1], S(0xB1));
  EXPECT_TRUE(resp->isDeletingSpi(1, S(0xA1), true));
  EXPECT_EQ(init->takeResponse(resp->buildResponse()), 0u);
  EXPECT_EQ(init->status(), 0u);
  EXPECT_EQ(init->stage(), IKE2_CHILD_STEP_NORMAL);
  EXPECT_EQ(resp->linked(), nullptr);
  on(b, [&] { IkeExchange::destroy(resp); });
  on(a, [&] { IkeExchange::destroy(init); });
  EXPECT_EQ(engine.stats.read(IkeStat::ChildRekeysInitiated) + engine.stats.read(IkeStat::ChildRekeysResponded),
            rekeys + 2);
  EXPECT_TRUE(sadb.deleted.empty());
}

// A new Child SA on an IKE SA that is up without Child SAs and got no internal address asks for one with
// CFG_REQUEST; the gateway's CFG_REPLY goes through the daemon's policy into the configuration client's record and
// gives the SA its address. Once the SA has an address, or holds Child SAs, the request asks for nothing.
TEST_F(Ike2ChildExchangeTest, NewChildSaAsksForConfigurationWhileTheIkeSaHasNoAddress) {
  const int32_t saved = ZOZIDUV::server.IKE.IKECFG_DNS.get();
  // The DNS settings stay off the machine: the reply is recorded, not applied.
  ZOZIDUV::server.IKE.IKECFG_DNS.set(int32_t(IKECFG_DNS_DISABLE));
  ike2_auth_set_policy(engine, ike2_auth_policy_queries());
  const auto cp_of = [](const Ike2ChildMessage& m) {
    std::vector<Ike2ChildMessage::Payload> list;
    EXPECT_TRUE(m.payloads(list));
    for (const auto& p : list)
      if (p.type == IKE2_PAYLOAD_CP) return std::vector<uint8_t>(p.whole.begin() + 4, p.whole.end());
    return std::vector<uint8_t>{};
  };
  // The body of a CFG_REQUEST with an empty IP4.Address.
  const std::vector<uint8_t> request_cp = {IKE2_CFG_REQUEST, 0, 0, 0, 0, 1, 0, 0};
  const struct {
    uint8_t state;
    bool addressed;
    bool asks;
  } rows[] = {{0xF7, false, true}, {0xF7, true, false}, {0xF9, false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.state) + (row.addressed ? " with an address" : ""));
    a = add(false);
    b = add(true);
    if (row.addressed) a->setInternalAddress(0x0A000009);
    if (row.state != 0xF7) a->setState(row.state);
    CountRequest create(IKE_REQ_CREATE_IPSEC_SA);
    Ike2ExchangeCHILD* init = initiate(a, &create);
    init->selectors = selectors;
    const Ike2ChildMessage request = init->buildRequest();
    EXPECT_EQ(init->asksForConfig(), row.asks);
    EXPECT_EQ(cp_of(request), row.asks ? request_cp : std::vector<uint8_t>{});
    Ike2ExchangeCHILD* resp = answer(b, request, init->messageId());
    // We serve no configuration: the answer carries none; here the gateway's is added to it.
    Ike2ChildMessage response = resp->buildResponse();
    EXPECT_TRUE(cp_of(response).empty());
    response.append(IKE2_PAYLOAD_CP, std::vector<uint8_t>{IKE2_CFG_REPLY, 0, 0, 0, 0, 1, 0, 4, 10, 0, 0, 5});
    on(a, [&] { EXPECT_EQ(init->takeResponse(response), 0u); });
    EXPECT_EQ(init->status(), 0u);
    EXPECT_EQ(a->negotiated().internal_address, row.asks ? 0x0A000005u : row.addressed ? 0x0A000009u : 0u);
    const std::vector<IkeCfgRecordView> records = lp_ikecfg_records();
    const bool recorded = std::any_of(records.begin(), records.end(), [&](const IkeCfgRecordView& r) {
      return r.key == a->localSpi() && r.icfg_addr == 0x0A000005u;
    });
    EXPECT_EQ(recorded, row.asks);
    on(b, [&] { IkeExchange::destroy(resp); });
    on(a, [&] { IkeExchange::destroy(init); });
  }
  ike_cfg_client_clearall();
  ZOZIDUV::server.IKE.IKECFG_DNS.set(saved);
}

// Every key of the new SAs is made with the responder's nonce: a success answer without one, or with an empty
// one, creates or rekeys nothing.
// Between two of our own products the exchange carries the own-product feature of the IKE SA, so our own
// transform ids stay usable for rekeys.
TEST_F(Ike2ChildExchangeTest, OwnProductFeatureReachesCreateChildSa) {
  for (Ike2Sa* sa : {a, b}) {
    sa->addPeerProductFlags(1);
    sa->setSaFlags(sa->saFlags() | IKE_VID_OWN_PRODUCT);
  }
  sadb.add(a, 1, S(0xA1), S(0xB1));
  sadb.add(b, 1, S(0xB1), S(0xA1));
  IkeRequestRekeyIPsecSa rekey = rekeyRequest(S(0xA1));
  Ike2ExchangeCHILD* init = initiate(a, &rekey);
  Ike2ChildMessage request = init->buildRequest();
  Ike2ExchangeCHILD* resp = answer(b, request, init->messageId());
  EXPECT_NE(init->enabledFeatures & IKE_VID_OWN_PRODUCT, 0u);
  EXPECT_NE(resp->enabledFeatures & IKE_VID_OWN_PRODUCT, 0u);
  (void)init->takeResponse(resp->buildResponse());
  IkeExchange::destroy(resp);
  IkeExchange::destroy(init);
}

TEST_F(Ike2ChildExchangeTest, AnAnswerWithoutAGoodNonceInstallsNothing) {
  const auto without_nonce = [](const Ike2ChildMessage& m, bool short_one) {
    std::vector<Ike2ChildMessage::Payload> list;
    EXPECT_TRUE(m.payloads(list));
    Ike2ChildMessage out;
    for (const auto& p : list) {
      if (p.type != IKE2_PAYLOAD_NONCE) {
        out.append(p.type, p.whole.subspan(4));
      } else if (short_one) {
        out.append(p.type, std::span<const uint8_t>());
      }
    }
    return out;
  };
  for (const bool short_one : {false, true}) {
    SCOPED_TRACE(short_one ? "an empty nonce" : "no nonce");
    CountRequest create(IKE_REQ_CREATE_IPSEC_SA);
    Ike2ExchangeCHILD* init = initiate(a, &create);
    init->selectors = selectors;
    Ike2ExchangeCHILD* resp = answer(b, init->buildRequest(), init->messageId());
    EXPECT_NE(init->takeResponse(without_nonce(resp->buildResponse(), short_one)), 0u);
    on(b, [&] { IkeExchange::destroy(resp); });
    on(a, [&] { IkeExchange::destroy(init); });

    Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
    init = initiate(a, &rekey);
    ASSERT_NE(init->newIkeSa(), nullptr);
    resp = answer(b, init->buildRequest(), init->messageId(), init->newIkeSpi());
    const Ike2ChildMessage response = resp->buildResponse();
    init->peerNewSpi = resp->newIkeSpi();
    EXPECT_NE(init->takeResponse(without_nonce(response, short_one)), 0u);
    on(b, [&] { IkeExchange::destroy(resp); });
    on(a, [&] { IkeExchange::destroy(init); });
  }
}

// An IKE SA rekey answered without the chosen proposal, or with one that names SPI 0, does not say which SA the
// peer made: the answer is a message error, the successor is dropped and the IKE SA goes on unreplaced.
TEST_F(Ike2ChildExchangeTest, IkeSaRekeyAnswerWithoutThePeersSpiReplacesNothing) {
  for (const bool zero_spi : {false, true}) {
    SCOPED_TRACE(zero_spi ? "SPI 0" : "no SA payload");
    a = add(false);
    b = add(true);
    Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
    Ike2ExchangeCHILD* init = initiate(a, &rekey);
    ASSERT_NE(init->newIkeSa(), nullptr);
    Ike2ExchangeCHILD* resp = answer(b, init->buildRequest(), init->messageId(), init->newIkeSpi());
    Ike2ChildMessage changed;
    ASSERT_NO_FATAL_FAILURE(
        copyWithProposalSpi(resp->buildResponse(), zero_spi ? std::optional<uint64_t>(0) : std::nullopt, changed));
    on(a, [&] { EXPECT_EQ(init->takeResponse(changed), uint32_t{IKE_MSG_MISSING_PAYLOAD}); });
    EXPECT_NE(init->status(), 0u);
    on(b, [&] { IkeExchange::destroy(resp); });
    on(a, [&] { IkeExchange::destroy(init); });
    EXPECT_EQ(a->successorSpi(), 0u);
    EXPECT_EQ(a->state(), 0xF7);
  }
}

// An IKE SA rekey request whose proposal names SPI 0 names no SA the peer could address: the responder refuses it
// as it refuses a proposal with an SPI of the wrong size (NO_PROPOSAL_CHOSEN) and makes no successor.
TEST_F(Ike2ChildExchangeTest, IkeSaRekeyRequestWithSpiZeroIsRefused) {
  Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
  Ike2ExchangeCHILD* init = initiate(a, &rekey);
  Ike2ChildMessage request;
  ASSERT_NO_FATAL_FAILURE(copyWithProposalSpi(init->buildRequest(), uint64_t{0}, request));
  auto* resp = new Ike2ExchangeCHILD(b, nullptr);
  ASSERT_EQ(b->peerWindow.acceptRequestId(resp, init->messageId()), Ike2MessageWindow::ACCEPTED);
  b->peerWindow.completeRequestId(resp);
  resp->setMessageId(init->messageId());
  resp->initFromRequest(b, nullptr);
  EXPECT_EQ(resp->takeRequest(request), IKE2_SA_NO_PROPOSAL >> 16);
  EXPECT_EQ(resp->peerNewSpi, 0u);
  EXPECT_EQ(resp->newIkeSa(), nullptr);
  on(b, [&] { IkeExchange::destroy(resp); });
  on(a, [&] { IkeExchange::destroy(init); });
  EXPECT_EQ(b->successorSpi(), 0u);
}

// An IKE SA rekey whose proposal names a new SPI the peer already uses with us (for the SA being rekeyed, or for
// another IKE SA of the same endpoint) makes no successor: the SA that has the SPI is neither rekeyed in place, nor
// taken over, nor ended by the refusal. The answer is TEMPORARY_FAILURE "Cannot create IKE SA", or INVALID_KE_PAYLOAD
// when the request's KE group does not fit either.
TEST_F(Ike2ChildExchangeTest, IkeSaRekeyToASpiThePeerAlreadyUsesMakesNoSuccessor) {
  const uint64_t other_spi = 0x3333333333333333ull;
  for (const bool own : {true, false}) {
    for (const bool bad_group : {false, true}) {
      SCOPED_TRACE(std::string(own ? "the rekeyed SA's SPI" : "another SA's SPI") + (bad_group ? ", bad KE" : ""));
      a = add(false);
      b = add(true);
      ike_engine_set_peer_spi(engine, b, a->localSpi());
      Ike2Sa* b2 = add(true);
      ike_engine_set_peer_spi(engine, b2, other_spi);
      const std::vector<uint8_t> b_skd = keyBytes(b->vuzaro().skd());
      const std::vector<uint8_t> b2_skd = keyBytes(b2->vuzaro().skd());
      Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
      Ike2ExchangeCHILD* init = initiate(a, &rekey);
      Ike2ChildMessage request;
      ASSERT_NO_FATAL_FAILURE(copyWithProposalSpi(init->buildRequest(), own ? a->localSpi() : other_spi, request,
                                                  [&](uint8_t type, std::vector<uint8_t>& body) {
                                                    // MODP-2048 instead of the SA's ECP-256
                                                    if (type == IKE2_PAYLOAD_KE && bad_group) body[1] = 14;
                                                  }));
      Ike2ExchangeCHILD* resp = answer(b, request, init->messageId());
      const Ike2ChildMessage response = resp->buildResponse();
      EXPECT_EQ(resp->newIkeSa(), nullptr);
      std::vector<Ike2ChildMessage::Payload> answered;
      ASSERT_TRUE(response.payloads(answered));
      std::vector<uint16_t> notified;
      for (const auto& p : answered) {
        Ike2NotifyView n;
        if (p.type == IKE2_PAYLOAD_NOTIFY && ike2_read_notify(p.whole, n)) notified.push_back(n.type);
      }
      EXPECT_EQ(notified,
                std::vector<uint16_t>{uint16_t(bad_group ? IKE2_N_INVALID_KE_PAYLOAD : IKE2_N_TEMPORARY_FAILURE)});
      if (!bad_group) {
        EXPECT_EQ(resp->text.text, "Cannot create IKE SA");
      }
      on(b, [&] { IkeExchange::destroy(resp); });
      on(a, [&] { IkeExchange::destroy(init); });
      EXPECT_EQ(b->successorSpi(), 0u);
      for (Ike2Sa* sa : {b, b2}) EXPECT_EQ(sa->state(), 0xF7);
      EXPECT_EQ(keyBytes(b->vuzaro().skd()), b_skd);
      EXPECT_EQ(keyBytes(b2->vuzaro().skd()), b2_skd);
    }
  }
}

// The initiator's side of the same: an answer that names, as the peer's new SPI, one the peer already uses for
// another IKE SA with us (of the same endpoint) leaves two SAs under one peer SPI, so the successor is dropped
// ("Cannot create IKE SA") and both SAs go on as they were.
TEST_F(Ike2ChildExchangeTest, IkeSaRekeyAnswerWithASpiThePeerAlreadyUsesReplacesNothing) {
  const uint64_t other_spi = 0x4444444444444444ull;
  Ike2Sa* a2 = add(false);
  ike_engine_set_peer_spi(engine, a2, other_spi);
  Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
  Ike2ExchangeCHILD* init = initiate(a, &rekey);
  const uint64_t a_new_spi = init->newIkeSpi();
  Ike2ExchangeCHILD* resp = answer(b, init->buildRequest(), init->messageId(), a_new_spi);
  Ike2ChildMessage response;
  ASSERT_NO_FATAL_FAILURE(copyWithProposalSpi(resp->buildResponse(), other_spi, response));
  on(a, [&] { EXPECT_EQ(init->takeResponse(response), 0u); });
  EXPECT_EQ(init->statusCode(), IKE2_STATUS_CANNOT_CREATE_IKE_SA);
  EXPECT_EQ(init->newIkeSa(), nullptr);
  on(b, [&] { IkeExchange::destroy(resp); });
  on(a, [&] { IkeExchange::destroy(init); });
  EXPECT_EQ(a->successorSpi(), 0u);
  EXPECT_EQ(a->state(), 0xF7);
  EXPECT_EQ(a2->state(), 0xF7);
  EXPECT_EQ(ike_engine_get_sa(engine, a_new_spi), nullptr);
}

// An IKE SA rekey hands the successor's QCD token over: the responder's answer carries the token of its first
// secret over the successor's SPI pair (none when QCD_SECRET is "no"), and the initiator keeps it as the peer's token
// of its successor; a token outside 16 to 128 bytes is a message error.
TEST_F(Ike2ChildExchangeTest, IkeSaRekeyHandsTheSuccessorsQcdTokenOver) {
  const std::string saved = ZOZIDUV::server.IKE.QCD_SECRET.get();
  const std::string secret = "0123456789abcdef:a1b2c3d4e5f60718293a4b5c6d7e8f9001122334";
  enum class Case { Token, Off, ShortToken };
  for (const Case c : {Case::Token, Case::Off, Case::ShortToken}) {
    SCOPED_TRACE(static_cast<int>(c));
    ZOZIDUV::server.IKE.QCD_SECRET.set(c == Case::Off ? "no" : secret);
    a = add(false);
    b = add(true);
    Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
    Ike2ExchangeCHILD* init = initiate(a, &rekey);
    Ike2ExchangeCHILD* resp = answer(b, init->buildRequest(), init->messageId(), init->newIkeSpi());
    const Ike2ChildMessage response = resp->buildResponse();
    ASSERT_NE(resp->newIkeSa(), nullptr);
    uint8_t spi_i[8], spi_r[8];
    wire::store_be64(spi_i, init->newIkeSpi());
    wire::store_be64(spi_r, resp->newIkeSpi());
    uint8_t expected[IKE2_QCD_TOKEN_LENGTH];
    ASSERT_TRUE(ike2_qcd_own_token(secret, spi_i, spi_r, expected));
    std::vector<Ike2ChildMessage::Payload> list;
    ASSERT_TRUE(response.payloads(list));
    Ike2ChildMessage sent;
    std::vector<uint8_t> token;
    for (const auto& p : list) {
      Ike2NotifyView n;
      if (p.type == IKE2_PAYLOAD_NOTIFY && ike2_read_notify(p.whole, n) && n.type == IKE2_N_QCD_TOKEN) {
        token.assign(n.data.begin(), n.data.end());
        if (c == Case::ShortToken) {
          sent.appendNotify(IKE2_N_QCD_TOKEN, 0, {}, std::vector<uint8_t>(10, 0x11));
          continue;
        }
      }
      sent.append(p.type, p.whole.subspan(4));
    }
    if (c == Case::Off) {
      EXPECT_TRUE(token.empty());
    } else {
      EXPECT_EQ(token, std::vector<uint8_t>(expected, expected + sizeof expected));
    }
    Ike2Sa* a_new = init->newIkeSa();
    ASSERT_NE(a_new, nullptr);
    uint32_t error = 0;
    on(a, [&] { error = init->takeResponse(sent); });
    if (c == Case::ShortToken) {
      EXPECT_EQ(error, uint32_t{IKE_MSG_BAD_PAYLOAD_LENGTH});
      EXPECT_TRUE(a_new->peerQcdToken.empty());
    } else {
      EXPECT_EQ(error, 0u);
      EXPECT_EQ(a_new->peerQcdToken, token);
    }
    on(b, [&] { IkeExchange::destroy(resp); });
    on(a, [&] { IkeExchange::destroy(init); });
  }
  ZOZIDUV::server.IKE.QCD_SECRET.set(saved);
}

TEST_F(Ike2ChildExchangeTest, IkeSaRekeyMakesTheSuccessorOnBothSides) {
  const uint32_t window = ZOZIDUV::server.IKE.WNDSIZE_RESPONDER.get();
  ZOZIDUV::server.IKE.WNDSIZE_RESPONDER.set(4);
  // What the old SAs report was negotiated before: the successors report what the rekey negotiated instead.
  IkeSa::Negotiated before;
  before.cipher = 1;
  before.integrity = 2;
  before.prf = 3;
  before.key_exchange[0] = 4;
  before.key_exchange[1] = 5;
  before.lifetime_seconds = 3600;
  a->setNegotiated(before);
  b->setNegotiated(before);
  Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
  Ike2ExchangeCHILD* init = initiate(a, &rekey);
  EXPECT_EQ(ike2_state_phase(a->state()), IKE2_PHASE_REKEYING);
  ASSERT_NE(init->newIkeSa(), nullptr);
  Ike2Sa* a_new = init->newIkeSa();
  const uint64_t a_new_spi = init->newIkeSpi();
  Ike2ChildMessage request = init->buildRequest();
  // The SA payload carries the initiator's new SPI.
  Ike2ExchangeCHILD* resp = answer(b, request, init->messageId(), a_new_spi);
  EXPECT_EQ(resp->purpose(), IKE2_PURPOSE_REKEY_IKE_SA);
  EXPECT_EQ(resp->proposalKind(), IKE2_PROPOSALS_IKE);
  Ike2ChildMessage response = resp->buildResponse();
  ASSERT_NE(resp->newIkeSa(), nullptr);
  Ike2Sa* b_new = resp->newIkeSa();
  EXPECT_EQ(b_new->peerSpi(), a_new_spi);
  init->peerNewSpi = resp->newIkeSpi();
  EXPECT_EQ(init->takeResponse(response), 0u);
  EXPECT_EQ(init->status(), 0u);
  EXPECT_EQ(a_new->peerSpi(), b_new->localSpi());
  // Both successors have the same new keys, from a new key exchange of the IKE SA's own method.
  EXPECT_EQ(init->keState().peerTransformId, 19u);
  EXPECT_EQ(resp->keState().peerTransformId, 19u);
  const std::vector<uint8_t> skd = keyBytes(a_new->vuzaro().skd());
  EXPECT_GE(skd.size(), 32u);
  EXPECT_EQ(skd, keyBytes(b_new->vuzaro().skd()));
  EXPECT_NE(skd, keyBytes(a->vuzaro().skd()));
  for (Ike2Sa* successor : {a_new, b_new}) {
    const IkeSa::Negotiated n = successor->negotiated();
    EXPECT_EQ(n.cipher, 0x64002F10u);
    EXPECT_EQ(n.integrity, 0u);
    EXPECT_EQ(n.prf, 0x07005000u);
    EXPECT_EQ(n.key_exchange[0], successor->vuzaro().algs().keyExchange);
    EXPECT_NE(n.key_exchange[0], 0u);
    EXPECT_EQ(n.key_exchange[1], 0u);
    // The lifetime goes on with the successor.
    EXPECT_EQ(n.lifetime_seconds, 3600u);
    EXPECT_EQ(successor->lifetimeSeconds(), 3600u);
  }
  const uint64_t b_new_spi = b_new->localSpi();
  on(b, [&] { IkeExchange::destroy(resp); });
  on(a, [&] { IkeExchange::destroy(init); });
  // The old SAs name their successors and live on for a grace period.
  EXPECT_EQ(a->successorSpi(), a_new_spi);
  EXPECT_EQ(b->successorSpi(), b_new_spi);
  EXPECT_EQ(ike2_state_phase(a->state()), IKE2_STATE_OLD_SA);
  EXPECT_EQ(ike2_state_phase(b->state()), IKE2_STATE_OLD_SA);
  // The initiator's successor takes requests in the configured window, the old SA keeps its own.
  EXPECT_EQ(a_new->peerWindow.size(), 4u);
  EXPECT_EQ(a->peerWindow.size(), 1u);
  ZOZIDUV::server.IKE.WNDSIZE_RESPONDER.set(window);
  for (Ike2Sa* sa : {a_new, b_new}) {
    IkeSa* found = ike_engine_get_sa(engine, sa->localSpi());
    EXPECT_EQ(found, sa);
    if (found != nullptr) ike_engine_put_sa(engine, found);
  }
}

// Both sides rekey the same ESP SA at once. On each side the responder links the two exchanges and hands its data
// over as it answers; the initiator decides when its response comes. Only the side whose own request holds the
// lowest of the four nonces deletes what that request made.
TEST_F(Ike2ChildExchangeTest, CrossingChildSaRekeysKeepOnePair) {
  struct Case {
    const char* name;
    uint8_t niA, niB, nrA, nrB;  // A's request, B's request, A's answer (to B), B's answer (to A)
    bool aDeletes;               // else B deletes
  };
  const Case cases[] = {
      {"A's Ni lowest", 0x10, 0x50, 0x60, 0x70, true},
      {"B's Nr to A lowest", 0x50, 0x60, 0x70, 0x10, true},
      {"B's Ni lowest", 0x50, 0x10, 0x60, 0x70, false},
      {"A's Nr to B lowest", 0x50, 0x60, 0x10, 0x70, false},
  };
  // Without a Child SA policy (nonces only), and with one: both requests then offer proposals and selectors, and
  // each side installs the pair of each exchange before the collision is resolved.
  for (const bool with_policy : {false, true}) {
    Ike2ChildSaPolicy policy;
    if (with_policy) {
      policy.proposals = [](Ike2Sa&, IkeSaSingleProposal& out) {
        out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x64002F20, false);
        out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
        return true;
      };
      policy.install = [](Ike2ExchangeCHILD&) { return true; };
    }
    ike2_child_set_sa_policy(engine, policy);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_policy ? ", policy" : ""));
      a = add(false);
      b = add(true);
      sadb.pairs.clear();
      sadb.add(a, 1, S(0xA1), S(0xB1));
      sadb.add(b, 1, S(0xB1), S(0xA1));
      const uint64_t collisions = engine.stats.read(IkeStat::ChildRekeyCollisions);
      logged.clear();
      IkeRequestRekeyIPsecSa rekeyA = rekeyRequest(S(0xA1)), rekeyB = rekeyRequest(S(0xB1));
      nonceBytes = {c.niA, c.niB, c.nrA, c.nrB};
      Ike2ExchangeCHILD* initA = initiate(a, &rekeyA);
      Ike2ExchangeCHILD* initB = initiate(b, &rekeyB);
      Ike2ChildMessage requestA = initA->buildRequest();
      Ike2ChildMessage requestB = initB->buildRequest();
      // Each side's new inbound SPIs: A's request made A2 (B3 on B), B's request B2 (A3 on A).
      initA->children()[1].inSpi = S(0xA2);
      initB->children()[1].inSpi = S(0xB2);
      Ike2ExchangeCHILD* respA = answer(a, requestB, initB->messageId());
      Ike2ExchangeCHILD* respB = answer(b, requestA, initA->messageId());
      respA->children()[1].inSpi = S(0xA3);
      respB->children()[1].inSpi = S(0xB3);
      Ike2ChildMessage responseA = respA->buildResponse();
      EXPECT_EQ(respA->linked(), nullptr);
      EXPECT_TRUE(respA->onHold());
      Ike2ChildMessage responseB = respB->buildResponse();
      EXPECT_TRUE(respB->onHold());
      EXPECT_TRUE(loggedText("Collision detected: simultaneous IPsec SA(s) rekeying"));
      on(a, [&] { EXPECT_EQ(initA->takeResponse(responseB), 0u); });
      on(b, [&] { EXPECT_EQ(initB->takeResponse(responseA), 0u); });
      EXPECT_TRUE(loggedText("Previously detected collision resolved: "));
      EXPECT_EQ(engine.stats.read(IkeStat::ChildRekeyCollisions), collisions + 2);
      // The side that started the redundant pair deletes its inbound SPI of it, with reason 12.
      Ike2ExchangeCHILD* deleter = c.aDeletes ? initA : initB;
      Ike2ExchangeCHILD* keeper = c.aDeletes ? initB : initA;
      EXPECT_EQ(deleter->collisionDeleteReason(), IKE2_DELETE_REASON_COLLISION);
      EXPECT_EQ(deleter->collisionDeleteSpis()[1], c.aDeletes ? S(0xA2) : S(0xB2));
      EXPECT_EQ(keeper->collisionDeleteReason(), 0u);
      Ike2Sa* deleting = c.aDeletes ? a : b;
      EXPECT_TRUE(deleting->erroneousChildSas.contains({1, c.aDeletes ? S(0xA2) : S(0xB2)}));
      EXPECT_EQ((c.aDeletes ? b : a)->erroneousChildSas.size(), 0u);
      on(a, [&] {
        IkeExchange::destroy(respA);
        IkeExchange::destroy(initA);
      });
      on(b, [&] {
        IkeExchange::destroy(respB);
        IkeExchange::destroy(initB);
      });
      a->erroneousChildSas.clear();
      b->erroneousChildSas.clear();
    }
  }
  ike2_child_set_sa_policy(engine, Ike2ChildSaPolicy{});
}

// Both sides rekey the same ESP SA at once with an additional key exchange negotiated: the responder that finished
// first waits for its follow-up all the same, and once each initiator decided, only the sequence of the exchange
// without the lowest nonce goes on (the other is cancelled on one side and ended on the other), its follow-up is
// answered and the one new pair is installed on both sides.
TEST_F(Ike2ChildExchangeTest, CrossingChildSaRekeysWithAdditionalKeyExchangesFinishOne) {
  const IkeAlgId x25519 = ike_iana_to_alg(IKE_TRANSFORM_KE, 31, true);
  std::vector<bool> installed;  // responder?
  Ike2ChildSaPolicy policy;
  policy.proposals = [x25519](Ike2Sa&, IkeSaSingleProposal& out) {
    out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x64002F20, false);
    out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
    out.add(SA_PROTO_ESP, SLOT_KE, 0x01007400, false);
    out.add(SA_PROTO_ESP, SLOT_AKE1, x25519, false);
    return true;
  };
  policy.install = [&installed](Ike2ExchangeCHILD& x) {
    installed.push_back(x.responder());
    return true;
  };
  ike2_child_set_sa_policy(engine, policy);
  sadb.pairs.clear();
  sadb.add(a, 1, S(0xA1), S(0xB1));
  sadb.add(b, 1, S(0xB1), S(0xA1));
  IkeRequestRekeyIPsecSa rekeyA = rekeyRequest(S(0xA1)), rekeyB = rekeyRequest(S(0xB1));
  // A's Ni is the lowest: A's rekey made the redundant pair.
  nonceBytes = {0x10, 0x50, 0x60, 0x70};
  Ike2ExchangeCHILD* initA = initiate(a, &rekeyA);
  Ike2ExchangeCHILD* initB = initiate(b, &rekeyB);
  Ike2ChildMessage requestA, requestB;
  on(a, [&] { requestA = initA->buildRequest(); });
  on(b, [&] { requestB = initB->buildRequest(); });
  Ike2ExchangeCHILD* respA = answer(a, requestB, initB->messageId());
  Ike2ExchangeCHILD* respB = answer(b, requestA, initA->messageId());
  Ike2ChildMessage responseA, responseB;
  on(a, [&] { responseA = respA->buildResponse(); });
  on(b, [&] { responseB = respB->buildResponse(); });
  EXPECT_TRUE(respA->onHold());
  EXPECT_EQ(a->akeSlots.count(respA->messageId()), 1u);
  EXPECT_EQ(b->akeSlots.count(respB->messageId()), 1u);
  on(a, [&] { EXPECT_EQ(initA->takeResponse(responseB), 0u); });
  on(b, [&] { EXPECT_EQ(initB->takeResponse(responseA), 0u); });
  // A's own rekey ends, B's goes on; B's responder (for A's rekey) is cancelled, A's (for B's) waits for it.
  EXPECT_FALSE(initA->waitingFollowUps());
  ASSERT_TRUE(initB->waitingFollowUps());
  EXPECT_FALSE(respA->onHold());
  EXPECT_EQ(a->akeSlots.size(), 1u);
  EXPECT_TRUE(b->akeSlots.empty());
  auto ake = std::make_unique<IkeRequestAKE>(initB, initB->lastLinkData(), initB->purpose());
  auto* fb = new Ike2ExchangeFollowupKe(b, ake.get());
  ASSERT_TRUE(b->ownWindow.allocateRequestId(fb));
  fb->initFromRequest(b, ake.get());
  Ike2ChildMessage follow;
  on(b, [&] { follow = fb->buildRequest(); });
  auto* fa = new Ike2ExchangeFollowupKe(a, nullptr);
  ASSERT_EQ(a->peerWindow.acceptRequestId(fa, fb->messageId()), Ike2MessageWindow::ACCEPTED);
  a->peerWindow.completeRequestId(fa);
  bool ignored = true;
  on(a, [&] { EXPECT_EQ(fa->takeRequest(follow, ignored), 0u); });
  EXPECT_FALSE(ignored);
  Ike2ChildMessage reply;
  on(a, [&] { reply = fa->buildResponse(); });
  EXPECT_EQ(fa->notifications[0], 0u) << "the follow-up found no state";
  on(b, [&] { EXPECT_EQ(fb->takeResponse(reply), 0u); });
  EXPECT_EQ(fb->status(), 0u);
  EXPECT_EQ(installed, (std::vector<bool>{true, false}));
  on(a, [&] {
    IkeExchange::destroy(fa);
    IkeExchange::destroy(initA);
  });
  on(b, [&] {
    IkeExchange::destroy(fb);
    ake.reset();
  });
  EXPECT_TRUE(a->akeSlots.empty());
  ike2_child_set_sa_policy(engine, Ike2ChildSaPolicy{});
}

// Both sides rekey the IKE SA at once: the successor made by the exchange with the lowest nonce is erroneous on
// both sides, and both old SAs name the other pair's SAs as their successors.
TEST_F(Ike2ChildExchangeTest, CrossingIkeSaRekeysAgreeOnOneSuccessor) {
  for (const bool aLowest : {true, false}) {
    SCOPED_TRACE(aLowest);
    // A pair of fresh SAs: the old ones were replaced.
    a = add(false);
    b = add(true);
    Ike2RequestRekeyIkeSa rekeyA(ike_reason(IKE2_REASON_LIFETIME), 1), rekeyB(ike_reason(IKE2_REASON_LIFETIME), 1);
    nonceBytes = {static_cast<uint8_t>(aLowest ? 0x10 : 0x50), static_cast<uint8_t>(aLowest ? 0x50 : 0x10), 0x60, 0x70};
    Ike2ExchangeCHILD* initA = initiate(a, &rekeyA);
    Ike2ExchangeCHILD* initB = initiate(b, &rekeyB);
    ASSERT_NE(initA->newIkeSa(), nullptr);
    ASSERT_NE(initB->newIkeSa(), nullptr);
    const uint64_t aOwnSpi = initA->newIkeSpi(), bOwnSpi = initB->newIkeSpi();
    Ike2ChildMessage requestA = initA->buildRequest();
    Ike2ChildMessage requestB = initB->buildRequest();
    Ike2ExchangeCHILD* respA = answer(a, requestB, initB->messageId(), bOwnSpi);
    Ike2ExchangeCHILD* respB = answer(b, requestA, initA->messageId(), aOwnSpi);
    Ike2ChildMessage responseA = respA->buildResponse();
    Ike2ChildMessage responseB = respB->buildResponse();
    EXPECT_TRUE(loggedText("Collision detected: simultaneous IKE SA rekeying"));
    // A's answer made the SA that pairs with B's own, B's answer the one that pairs with A's own; the SA payloads
    // of the answers carry their SPIs.
    const uint64_t aAnswerSpi = respA->newIkeSpi(), bAnswerSpi = respB->newIkeSpi();
    ASSERT_NE(aAnswerSpi, 0u);
    ASSERT_NE(bAnswerSpi, 0u);
    initA->peerNewSpi = bAnswerSpi;
    initB->peerNewSpi = aAnswerSpi;
    on(a, [&] { EXPECT_EQ(initA->takeResponse(responseB), 0u); });
    on(b, [&] { EXPECT_EQ(initB->takeResponse(responseA), 0u); });
    EXPECT_TRUE(loggedText(aLowest ? "peer won, erroneous IKE SA will be deleted"
                                   : "peer lost and should delete erroneous IKE SA"));
    on(a, [&] {
      IkeExchange::destroy(respA);
      IkeExchange::destroy(initA);
    });
    on(b, [&] {
      IkeExchange::destroy(respB);
      IkeExchange::destroy(initB);
    });
    // A's own request lost when its nonce was lowest: both keep B's request's pair.
    const uint64_t aSuccessor = a->successorSpi(), bSuccessor = b->successorSpi();
    EXPECT_EQ(aSuccessor, aLowest ? aAnswerSpi : aOwnSpi);
    EXPECT_EQ(bSuccessor, aLowest ? bOwnSpi : bAnswerSpi);
    IkeSa* aNew = ike_engine_get_sa(engine, aSuccessor);
    IkeSa* bNew = ike_engine_get_sa(engine, bSuccessor);
    ASSERT_NE(aNew, nullptr);
    ASSERT_NE(bNew, nullptr);
    EXPECT_EQ(aNew->peerSpi(), bSuccessor);
    EXPECT_EQ(bNew->peerSpi(), aSuccessor);
    ike_engine_put_sa(engine, aNew);
    ike_engine_put_sa(engine, bNew);
    a->setSuccessorSpi(0);
    b->setSuccessorSpi(0);
  }
}

// A Child SA request under a Child SA policy: a request whose SA or TS payloads are missing, malformed or offer
// nothing the policy holds is refused with NO_PROPOSAL_CHOSEN alone; without a policy the exchange answers with
// its nonce as before.
TEST_F(Ike2ChildExchangeTest, ChildSaRequestsTheResponderCannotAgree) {
  // ESP proposal 1 with SPI 0x01020304 and one encryption transform (AES-GCM-16 or AES-CBC, 256-bit keys).
  const auto esp = [](uint8_t encryption, uint16_t proposal_length = 24) {
    return std::vector<uint8_t>{0,
                                0,
                                static_cast<uint8_t>(proposal_length >> 8),
                                static_cast<uint8_t>(proposal_length),
                                1,
                                IKE2_PROTO_ESP,
                                4,
                                1,
                                1,
                                2,
                                3,
                                4,
                                0,
                                0,
                                0,
                                12,
                                1,
                                0,
                                encryption,
                                0x80,
                                0x0E,
                                1,
                                0};
  };
  // One IPv4 range 10.0.1.0-10.0.1.255 (a length of 17 makes it malformed).
  const auto ts = [](uint8_t length = 16) {
    return std::vector<uint8_t>{1, 0, 0, 0, 7, 0, 0, length, 0, 0, 0xFF, 0xFF, 10, 0, 1, 0, 10, 0, 1, 255};
  };
  struct Row {
    const char* name;
    std::vector<uint8_t> sa;  // empty: no SA payload
    std::vector<uint8_t> tsi;
    bool policy;
    bool refused;
    const char* line = "";  // a line the log starts with (the offer chosen from, once)
  };
  const Row rows[] = {
      {"no SA payload", {}, ts(), true, true},
      {"proposal longer than the payload", esp(20, 40), ts(), true, true},
      {"AES-CBC, not in the policy", esp(12), ts(), true, true},
      {"AES-GCM-12 with ESN transform, not in the policy",
       {0, 0, 0, 32, 1,    IKE2_PROTO_ESP, 4, 2, 1, 2, 3, 4, 3, 0, 0, 12,
        1, 0, 0, 19, 0x80, 0x0E,           1, 0, 0, 0, 0, 8, 5, 0, 0, 0},
       ts(),
       true,
       true,
       "IKE\tNo Proposal chosen from the following:"},
      {"malformed TSi", esp(20), ts(17), true, true},
      {"no policy", esp(20), ts(), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Ike2ChildSaPolicy policy;
    if (row.policy) {
      policy.proposals = [](Ike2Sa&, IkeSaSingleProposal& out) {
        out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x64002F20, false);
        return true;
      };
      policy.install = [](Ike2ExchangeCHILD&) { return true; };
    }
    ike2_child_set_sa_policy(engine, policy);
    Ike2ChildMessage request;
    if (!row.sa.empty()) request.append(IKE2_PAYLOAD_SA, row.sa);
    request.append(IKE2_PAYLOAD_NONCE, std::vector<uint8_t>(32, 0x44));
    request.append(IKE2_PAYLOAD_TSI, row.tsi);
    request.append(IKE2_PAYLOAD_TSR, ts());
    b = add(true);  // a fresh responder: the request is its first
    Ike2ExchangeCHILD* x = answer(b, request, 0);
    logged.clear();
    const Ike2ChildMessage response = x->buildResponse();
    if (*row.line != 0) {
      EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                              [&row](const std::string& line) { return line.rfind(row.line, 0) == 0; }),
                1);
    }
    std::vector<Ike2ChildMessage::Payload> payloads;
    ASSERT_TRUE(response.payloads(payloads));
    const bool refused = payloads.size() == 1 && payloads[0].type == IKE2_PAYLOAD_NOTIFY &&
                         payloads[0].whole.size() >= 8 && payloads[0].whole[6] == 0 &&
                         payloads[0].whole[7] == IKE2_N_NO_PROPOSAL_CHOSEN;
    EXPECT_EQ(refused, row.refused);
    const bool nonce = std::any_of(payloads.begin(), payloads.end(),
                                   [](const Ike2ChildMessage::Payload& p) { return p.type == IKE2_PAYLOAD_NONCE; });
    EXPECT_EQ(nonce, !row.refused);
    on(b, [&] { IkeExchange::destroy(x); });
  }
  ike2_child_set_sa_policy(engine, Ike2ChildSaPolicy{});
}

// A new Child SA for a packet's request: the policy builds its selectors from the request's trigger, the packet's
// first; when it builds none the request is not sent.
TEST_F(Ike2ChildExchangeTest, PacketRequestTakesThePolicysSelectors) {
  IkeSelectorPair packet{};
  packet.local.kind = packet.remote.kind = 1;
  packet.local.protocol = packet.remote.protocol = 1;
  packet.local.first = packet.local.second = 0x0A060001;
  packet.remote.first = packet.remote.second = 0x0A070001;
  IkeBundleKey filter{};
  filter.bytes[0] = 3;
  // The exchanges name it until the fixture ends their SAs.
  static IkeRequestCreateIPsecSa create(engine, 7, filter, packet);
  for (const bool built : {true, false}) {
    SCOPED_TRACE(built);
    Ike2ChildSaPolicy policy;
    policy.proposals = [](Ike2Sa&, IkeSaSingleProposal& out) {
      out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x64002F20, false);
      out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
      return true;
    };
    IkeChildTrigger seen;
    policy.selectors = [&](Ike2Sa&, const IkeChildTrigger& t, uint32_t, IkeSelectorPair& out, bool&) {
      seen = t;
      if (!built) return false;
      out = t.selectors;
      out.further_local.push_back(selectors.local);
      out.further_remote.push_back(selectors.remote);
      return true;
    };
    ike2_child_set_sa_policy(engine, policy);
    // A fresh end: the request is its first.
    a = add(false);
    Ike2ExchangeCHILD* init = initiate(a, &create);
    const Ike2ChildMessage request = init->buildRequest();
    EXPECT_EQ(seen.ipsecRule, 7u);
    EXPECT_EQ(seen.filter.bytes[0], 3);
    EXPECT_EQ(seen.selectors.local.first, 0x0A060001u);
    if (!built) {
      EXPECT_NE(init->status(), 0u);
      std::vector<Ike2ChildMessage::Payload> none;
      EXPECT_TRUE(!request.payloads(none) || none.empty());
      continue;
    }
    ASSERT_EQ(init->status(), 0u);
    EXPECT_EQ(init->selectors.local.first, 0x0A060001u);
    EXPECT_EQ(init->selectors.remote.first, 0x0A070001u);
    EXPECT_EQ(init->selectors.further_local.size(), 1u);
    EXPECT_EQ(init->selectors.further_remote.size(), 1u);
  }
}

// Our initiator under a Child SA policy, against our responder: the request offers the rule's proposals (with the
// rule's PFS key exchange) and selectors, the answer is checked against the offer and both sides install one pair
// whose SPIs cross; an answer that does not fit what was offered installs nothing on the initiator. A rule (or a
// rekeyed bundle) in transport mode asks for it with USE_TRANSPORT_MODE: both sides install transport mode when the
// responder's rule grants it, tunnel mode otherwise.
TEST_F(Ike2ChildExchangeTest, InitiatorOffersThePolicysChildSaAndInstallsTheAnswer) {
  struct Installed {
    bool responder;
    uint32_t in, out, encryption;
    bool pfs;
    IkeSelectorPair selectors;
    bool transport;
    uint32_t cpiIn, cpiOut;
    IkeAlgId compressor;
  };
  std::vector<Installed> installed;
  struct Row {
    const char* name;
    bool rekey;
    bool pfs;
    bool tamper;          // the answer's SA payload replaced by one for AES-CBC, which was not offered
    bool asks;            // the initiator's rule (or rekeyed bundle) is in transport mode
    bool grants;          // the responder's is
    bool mixed = false;   // both rules also list AES-CBC with HMAC-SHA2-256-128 (sent as proposal 2)
    uint8_t number = 0;   // the answer's proposal number becomes this one, never sent
    bool ipcomp = false;  // both rules (or bundles) compress with DEFLATE: one IPCOMP_SUPPORTED each way
    // 'r' or 'i': the responder's (initiator's) rule compresses with DEFLATE and has only a bundle of ESP and
    // IPcomp, the other rule has no IPcomp; the Child SA comes about on neither side (NO_PROPOSAL_CHOSEN, or the
    // answer refused and the pair the responder installed deleted).
    char onlyCompressed = 0;
  };
  const Row rows[] = {
      {"new Child SA", false, false, false, false, false},
      {"new Child SA with PFS", false, true, false, false, false},
      {"rekey", true, false, false, false, false},
      {"rekey with PFS", true, true, false, false, false},
      {"answer not offered", false, false, true, false, false},
      {"new Child SA in transport mode", false, false, false, true, true},
      {"rekey in transport mode", true, true, false, true, true},
      {"transport mode asked, the responder's rule in tunnel mode", false, false, false, true, false},
      {"rekey: transport mode asked, the responder's bundle in tunnel mode", true, false, false, true, false},
      {"rules with AES-GCM and AES-CBC agree on AES-GCM", false, false, false, false, false, true},
      {"answer under a proposal number never sent", false, false, false, false, false, true, 3},
      {"new Child SA with IPcomp", false, false, false, false, false, false, 0, true},
      {"rekey keeping IPcomp", true, true, false, false, false, false, 0, true},
      {"the responder's rule has only a bundle with IPcomp", false, false, false, false, false, false, 0, false, 'r'},
      {"the initiator's rule has only a bundle with IPcomp", false, false, false, false, false, false, 0, false, 'i'},
      {"rekey: the initiator's bundle has IPcomp, the answer none", true, false, false, false, false, false, 0, false,
       'i'},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    installed.clear();
    Ike2ChildSaPolicy policy;
    // The side whose rule has only a bundle of ESP and IPcomp.
    const auto only_compressed = [this, &row](const Ike2Sa* sa) {
      return (row.onlyCompressed == 'r' && sa == b) || (row.onlyCompressed == 'i' && sa == a);
    };
    policy.proposals = [&row, only_compressed](Ike2Sa& sa, IkeSaSingleProposal& out) {
      out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x64002F20, false);
      if (row.mixed) {
        out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x02002F20, false);
        out.add(SA_PROTO_ESP, SLOT_INTEGRITY, 0x67005000, false);
      }
      out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
      if (row.pfs) out.add(SA_PROTO_ESP, SLOT_KE, 0x01007400, false);
      if (row.ipcomp || only_compressed(&sa)) out.add(SA_PROTO_IPCOMP, SLOT_IPCOMP_VALUES, 0x01100100, false);
      return true;
    };
    policy.protocols = [only_compressed](Ike2ExchangeCHILD& x, uint32_t mask) {
      return !only_compressed(x.ikeSa()) || mask == (SA_PROTO_ESP | SA_PROTO_IPCOMP);
    };
    policy.install = [&installed](Ike2ExchangeCHILD& x) {
      const Ike2ChildSaRecord& esp = x.install.records[IKE2_CHILD_ESP];
      const Ike2ChildSaRecord& ipcomp = x.install.records[IKE2_CHILD_IPCOMP];
      installed.push_back({x.responder(), esp.inSpi, esp.outSpi, esp.first, x.keState().peerValue != nullptr,
                           x.install.selectors, x.install.transport, ipcomp.inSpi, ipcomp.outSpi, ipcomp.first});
      return true;
    };
    const auto ipcomp_notifies = [](const std::vector<Ike2ChildMessage::Payload>& list) {
      std::vector<std::vector<uint8_t>> out;
      for (const Ike2ChildMessage::Payload& p : list) {
        Ike2NotifyView n;
        if (p.type == IKE2_PAYLOAD_NOTIFY && ike2_read_notify(p.whole, n) && n.type == IKE2_N_IPCOMP_SUPPORTED)
          out.emplace_back(n.data.begin(), n.data.end());
      }
      return out;
    };
    if (row.asks) {
      // Each side's rule: the packet's request asks under A's, the narrowing answers under B's.
      policy.selectors = [this](Ike2Sa&, const IkeChildTrigger&, uint32_t, IkeSelectorPair& out, bool& transport) {
        out = selectors;
        transport = true;
        return true;
      };
      policy.narrow = [&row](Ike2Sa&, const IkeSelectorPair& offered, bool& transport, IkeSelectorPair& answer) {
        answer = offered;
        transport = transport && row.grants;
        return uint16_t{0};
      };
      policy.rekeyTransport = [this, &row](Ike2Sa& sa, const uint32_t(&)[3]) { return &sa == a || row.grants; };
    }
    ike2_child_set_sa_policy(engine, policy);
    CountRequest create(IKE_REQ_CREATE_IPSEC_SA);
    IkeRequestRekeyIPsecSa rekey = rekeyRequest(S(0xA1));
    // A fresh pair of ends: the request is the first of each.
    a = add(false);
    b = add(true);
    sadb.add(a, 1, S(0xA1), S(0xB1));
    sadb.add(b, 1, S(0xB1), S(0xA1));
    Ike2ExchangeCHILD* init = initiate(a, row.rekey ? static_cast<IkeRequest*>(&rekey) : &create);
    init->selectors = selectors;
    // A new Child SA asks under the rule of a packet's request.
    init->hasTrigger = row.asks && !row.rekey;
    const Ike2ChildMessage request = init->buildRequest();
    ASSERT_EQ(init->status(), 0u);
    std::vector<Ike2ChildMessage::Payload> payloads;
    ASSERT_TRUE(request.payloads(payloads));
    const auto has = [&payloads](uint8_t type) {
      return std::any_of(payloads.begin(), payloads.end(),
                         [type](const Ike2ChildMessage::Payload& p) { return p.type == type; });
    };
    EXPECT_TRUE(has(IKE2_PAYLOAD_SA) && has(IKE2_PAYLOAD_TSI) && has(IKE2_PAYLOAD_TSR));
    EXPECT_EQ(has(IKE2_PAYLOAD_KE), row.pfs);
    const auto notified = [&payloads](uint16_t type) {
      return std::any_of(payloads.begin(), payloads.end(), [type](const Ike2ChildMessage::Payload& p) {
        Ike2NotifyView n;
        return p.type == IKE2_PAYLOAD_NOTIFY && ike2_read_notify(p.whole, n) && n.type == type;
      });
    };
    EXPECT_EQ(notified(IKE2_N_REKEY_SA), row.rekey);
    // IPSEC_TFC_PADDING is off by default: the Child SA says so.
    EXPECT_TRUE(notified(IKE2_N_ESP_TFC_PADDING_NOT_SUPPORTED));
    EXPECT_EQ(notified(IKE2_N_USE_TRANSPORT_MODE), row.asks);
    // The offer: the CPI as the SA tables hold it, then DEFLATE (2).
    const std::vector<std::vector<uint8_t>> offers = ipcomp_notifies(payloads);
    ASSERT_EQ(offers.size(), row.ipcomp || row.onlyCompressed == 'i' ? 1u : 0u);
    if (row.ipcomp) {
      ASSERT_EQ(offers[0].size(), 3u);
      EXPECT_EQ(offers[0][2], 2u);
    }
    Ike2ExchangeCHILD* resp = answer(b, request, init->messageId());
    logged.clear();
    Ike2ChildMessage response = resp->buildResponse();
    EXPECT_EQ(resp->status(), 0u);
    ASSERT_TRUE(response.payloads(payloads));
    if (row.onlyCompressed == 'r') {
      // Nothing of the proposal goes back, only the refusal; the CPI reserved for the offer is given back.
      EXPECT_FALSE(has(IKE2_PAYLOAD_SA));
      EXPECT_TRUE(notified(IKE2_N_NO_PROPOSAL_CHOSEN));
      EXPECT_EQ(resp->install.records[IKE2_CHILD_IPCOMP].inSpi, 0u);
      EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
        return line.rfind("IKE\tNo Proposal chosen from the following:", 0) == 0;
      }));
      on(a, [&] { EXPECT_EQ(init->takeResponse(response), 0u); });
      EXPECT_TRUE(init->received(IKE2_N_NO_PROPOSAL_CHOSEN));
      EXPECT_TRUE(installed.empty());
      on(b, [&] { IkeExchange::destroy(resp); });
      on(a, [&] { IkeExchange::destroy(init); });
      continue;
    }
    EXPECT_EQ(notified(IKE2_N_USE_TRANSPORT_MODE), row.asks && row.grants);
    EXPECT_EQ(ipcomp_notifies(payloads).size(), row.ipcomp ? 1u : 0u);
    if (row.tamper || row.number != 0) {
      // The same answer with the SA payload swapped for an AES-CBC proposal, or renumbered.
      ASSERT_TRUE(response.payloads(payloads));
      Ike2ChildMessage swapped;
      const std::vector<uint8_t> cbc{0, 0,  0, 24, 1,  IKE2_PROTO_ESP, 4,    1, 1, 2, 3, 4, 0, 0,
                                     0, 12, 1, 0,  12, 0x80,           0x0E, 1, 0};
      for (const Ike2ChildMessage::Payload& p : payloads) {
        std::vector<uint8_t> body(p.whole.begin() + 4, p.whole.end());
        if (p.type == IKE2_PAYLOAD_SA && row.tamper) body = cbc;
        if (p.type == IKE2_PAYLOAD_SA && row.number != 0) {
          EXPECT_EQ(body.at(4), 1u) << "proposal 1 was chosen";
          body.at(4) = row.number;
        }
        swapped.append(p.type, body);
      }
      response = swapped;
    }
    // As A's handler: the delete of a pair the peer installed and we refuse runs right after.
    logged.clear();
    const size_t parked = a->parkedRequests();
    on(a, [&] { EXPECT_EQ(init->takeResponse(response), 0u); });
    if (row.tamper || row.number != 0 || row.onlyCompressed == 'i') {
      EXPECT_NE(init->status(), 0u);
      ASSERT_EQ(installed.size(), 1u);
      EXPECT_TRUE(installed[0].responder);
      // The pair the responder installed is deleted there: a request, which waits for the window.
      EXPECT_EQ(a->parkedRequests(), parked + 1);
      if (row.onlyCompressed == 'i') {
        EXPECT_EQ(installed[0].compressor, 0u);
        EXPECT_TRUE(loggedText("Peer's answer does not fit the IPsec SA(s) offered"));
      }
    } else {
      EXPECT_EQ(init->status(), 0u);
      ASSERT_EQ(installed.size(), 2u);
      const Installed& r = installed[0];
      const Installed& i = installed[1];
      EXPECT_TRUE(r.responder);
      EXPECT_FALSE(i.responder);
      EXPECT_NE(i.in, 0u);
      EXPECT_NE(r.in, 0u);
      EXPECT_EQ(i.in, r.out);
      EXPECT_EQ(i.out, r.in);
      EXPECT_EQ(i.encryption, 0x64002F20u);
      EXPECT_EQ(i.pfs, row.pfs);
      EXPECT_EQ(r.pfs, row.pfs);
      if (row.pfs) {
        EXPECT_EQ(keyBytes(init->keState().secret), keyBytes(resp->keState().secret));
      }
      // Each side's local selectors are the other's remote ones.
      EXPECT_EQ(i.selectors.local.first, selectors.local.first);
      EXPECT_EQ(i.selectors.remote.first, selectors.remote.first);
      EXPECT_EQ(r.selectors.local.first, selectors.remote.first);
      EXPECT_EQ(r.selectors.remote.first, selectors.local.first);
      EXPECT_EQ(r.transport, row.asks && row.grants);
      EXPECT_EQ(i.transport, row.asks && row.grants);
      // The IPcomp pair beside ESP, CPIs crosswise.
      EXPECT_EQ(i.compressor, row.ipcomp ? 0x01100100u : 0u);
      EXPECT_EQ(r.compressor, i.compressor);
      EXPECT_EQ(i.cpiIn != 0, row.ipcomp);
      EXPECT_EQ(i.cpiIn, r.cpiOut);
      EXPECT_EQ(i.cpiOut, r.cpiIn);
      if (row.ipcomp) {
        EXPECT_EQ(std::memcmp(offers[0].data(), &i.cpiIn, 2), 0);
      }
    }
    on(b, [&] { IkeExchange::destroy(resp); });
    on(a, [&] { IkeExchange::destroy(init); });
  }
  ike2_child_set_sa_policy(engine, Ike2ChildSaPolicy{});
}

// IPCOMP_SUPPORTED carries its CPI right behind the header: with an SPI (which the CPI would otherwise be read from)
// or about another protocol the message is refused with the message error, in a request as in an answer.
TEST_F(Ike2ChildExchangeTest, IpcompSupportedPassesThePlainChecks) {
  struct Row {
    const char* name;
    uint8_t protocol;
    std::vector<uint8_t> spi;
    std::vector<uint8_t> data;
    uint32_t error;
  };
  const Row rows[] = {
      {"DEFLATE", 0, {}, {0x12, 0x34, 2}, 0},
      {"with an ESP SPI", IKE2_PROTO_ESP, {0x12, 0x34, 0x56, 0x78}, {0x9A, 0xBC, 2}, 147},
      {"with an SPI about the IKE SA", 0, {0x12, 0x34}, {0x9A, 0xBC, 2}, 147},
      {"another protocol", 9, {}, {0x12, 0x34, 2}, 154},
      {"no transform id", 0, {}, {0x12, 0x34}, 144},
  };
  Ike2ChildSaPolicy policy;
  policy.proposals = [](Ike2Sa&, IkeSaSingleProposal& out) {
    out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x64002F20, false);
    out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
    out.add(SA_PROTO_IPCOMP, SLOT_IPCOMP_VALUES, 0x01100100, false);
    return true;
  };
  ike2_child_set_sa_policy(engine, policy);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    a = add(false);
    b = add(true);
    CountRequest create(IKE_REQ_CREATE_IPSEC_SA);
    Ike2ExchangeCHILD* init = initiate(a, &create);
    init->selectors = selectors;
    Ike2ChildMessage request = init->buildRequest();
    ASSERT_EQ(init->status(), 0u);
    request.appendNotify(IKE2_N_IPCOMP_SUPPORTED, row.protocol, row.spi, row.data);
    auto* resp = new Ike2ExchangeCHILD(b, nullptr);
    ASSERT_EQ(b->peerWindow.acceptRequestId(resp, init->messageId()), Ike2MessageWindow::ACCEPTED);
    b->peerWindow.completeRequestId(resp);
    resp->setMessageId(init->messageId());
    resp->initFromRequest(b, nullptr);
    EXPECT_EQ(resp->takeRequest(request), row.error);
    // The request's own offer, and the added one when it passed.
    EXPECT_EQ(resp->ipcompOffers().size(), row.error == 0 ? 2u : 1u);
    // The initiator reads the same payload in an answer (which agrees to no Child SA).
    Ike2ChildMessage response = notify(IKE2_N_IPCOMP_SUPPORTED, row.protocol, row.spi, row.data);
    response.append(IKE2_PAYLOAD_NONCE, std::vector<uint8_t>(32, 0x55));
    on(a, [&] { EXPECT_EQ(init->takeResponse(response), row.error); });
    on(b, [&] { IkeExchange::destroy(resp); });
    on(a, [&] { IkeExchange::destroy(init); });
  }
  ike2_child_set_sa_policy(engine, Ike2ChildSaPolicy{});
}

// A responder whose policy cut the request's selectors down to its rule's says that other selectors may be asked
// for: ADDITIONAL_TS_POSSIBLE right after the selectors of its answer. One that takes them as they are says nothing.
TEST_F(Ike2ChildExchangeTest, NarrowedSelectorsAreAnsweredWithAdditionalTsPossible) {
  const IkeTrafficSelector rule = selectors.remote;  // the responder's own network under its rule: a /24
  for (const bool wider : {true, false}) {
    SCOPED_TRACE(wider ? "the responder's side asked as its /16" : "the rule's selectors asked");
    Ike2ChildSaPolicy policy;
    policy.proposals = [](Ike2Sa&, IkeSaSingleProposal& out) {
      out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x64002F20, false);
      out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
      return true;
    };
    policy.install = [](Ike2ExchangeCHILD&) { return true; };
    policy.narrow = [&rule](Ike2Sa&, const IkeSelectorPair& offered, bool&, IkeSelectorPair& answer) {
      answer = offered;
      answer.local = rule;
      const bool cut = !ike_ts_contains(rule, offered.local);
      return cut ? IKE2_N_ADDITIONAL_TS_POSSIBLE : uint16_t{0};
    };
    ike2_child_set_sa_policy(engine, policy);
    a = add(false);
    b = add(true);
    CountRequest create(IKE_REQ_CREATE_IPSEC_SA);
    Ike2ExchangeCHILD* init = initiate(a, &create);
    init->selectors = selectors;
    if (wider) {
      init->selectors.remote.first = 0x0A000000;  // 10.0.0.0/16
      init->selectors.remote.second = 0x0A00FFFF;
    }
    Ike2ExchangeCHILD* resp = answer(b, init->buildRequest(), init->messageId());
    const Ike2ChildMessage response = resp->buildResponse();
    EXPECT_EQ(resp->status(), 0u);
    std::vector<Ike2ChildMessage::Payload> payloads;
    EXPECT_TRUE(response.payloads(payloads));
    const auto tsr = std::find_if(payloads.begin(), payloads.end(),
                                  [](const Ike2ChildMessage::Payload& p) { return p.type == IKE2_PAYLOAD_TSR; });
    EXPECT_NE(tsr, payloads.end());
    const auto possible = std::find_if(payloads.begin(), payloads.end(), [](const Ike2ChildMessage::Payload& p) {
      Ike2NotifyView n;
      return p.type == IKE2_PAYLOAD_NOTIFY && ike2_read_notify(p.whole, n) && n.type == IKE2_N_ADDITIONAL_TS_POSSIBLE;
    });
    EXPECT_EQ(possible != payloads.end(), wider);
    if (wider && tsr != payloads.end()) {
      EXPECT_EQ(possible, tsr + 1);
    }
    // The initiator takes the narrowed answer.
    on(a, [&] { EXPECT_EQ(init->takeResponse(response), 0u); });
    EXPECT_EQ(init->status(), 0u);
    on(b, [&] { IkeExchange::destroy(resp); });
    on(a, [&] { IkeExchange::destroy(init); });
  }
  ike2_child_set_sa_policy(engine, Ike2ChildSaPolicy{});
}

// The responder holds the PFS of the rule a Child SA request (new or rekey) comes under, whatever other rules of its
// IKE SA allow: a request that drops the key exchange the rule asks for gets NO_PROPOSAL_CHOSEN, one that offers
// only other groups too; one whose proposal also holds the rule's group
// gets INVALID_KE_PAYLOAD naming it, and the initiator runs again with that group. A rule without PFS takes a
// request with or without one.
TEST_F(Ike2ChildExchangeTest, ResponderHoldsItsRulesPfs) {
  const IkeAlgId ecp256 = 0x01007400;
  const IkeAlgId modp2048 = ike_iana_to_alg(IKE_TRANSFORM_KE, 14, true);
  using Groups = std::vector<IkeAlgId>;
  struct Row {
    const char* name;
    Groups offered;     // the initiator's one proposal; its KE payload takes the first
    Groups required;    // the responder's rule
    uint16_t refusal;   // the notification the responder answers with, 0 when it agrees
    uint16_t asked;     // INVALID_KE_PAYLOAD's group
    IkeAlgId ake1 = 0;  // the responder's rule also asks for this ADDKE1
  };
  const Row rows[] = {
      {"PFS dropped", {}, {ecp256}, IKE2_N_NO_PROPOSAL_CHOSEN, 0},
      {"another group only", {modp2048}, {ecp256}, IKE2_N_NO_PROPOSAL_CHOSEN, 0},
      {"the rule's group offered second", {modp2048, ecp256}, {ecp256}, IKE2_N_INVALID_KE_PAYLOAD, 19},
      {"the rule's group", {ecp256}, {ecp256}, 0, 0},
      {"one of the rule's groups", {modp2048}, {ecp256, modp2048}, 0, 0},
      {"no PFS on either side", {}, {}, 0, 0},
      {"PFS the rule does not ask for", {ecp256}, {}, 0, 0},
      {"the rule's ADDKE1 dropped", {ecp256}, {ecp256}, IKE2_N_NO_PROPOSAL_CHOSEN, 0, modp2048},
  };
  std::vector<bool> installedPfs;
  for (const bool rekeying : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(rekeying ? "rekey: " : "new: ") + row.name);
      a = add(false);
      b = add(true);
      Ike2Sa* responder = b;
      const auto proposal = [](const Groups& groups, IkeSaSingleProposal& out, IkeAlgId ake1 = 0) {
        out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x64002F20, false);
        out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
        for (const IkeAlgId ke : groups) out.add(SA_PROTO_ESP, SLOT_KE, ke, false);
        if (ake1 != 0) out.add(SA_PROTO_ESP, SLOT_AKE1, ake1, false);
        out.closeProposal(SA_PROTO_ESP, 0);
      };
      Ike2ChildSaPolicy policy;
      // The responder's IKE SA also keys a rule without PFS; the request comes under the one with the groups.
      policy.proposals = [&](Ike2Sa& sa, IkeSaSingleProposal& out) {
        if (&sa == responder) {
          proposal(row.required, out, row.ake1);
          proposal({}, out);
        } else {
          proposal(row.offered, out);
        }
        return true;
      };
      std::vector<IkeSelectorPair> asked;
      policy.requestProposals = [&](Ike2Sa&, const uint32_t(&)[3], const IkeSelectorPair& s, IkeSaSingleProposal& out) {
        asked.push_back(s);
        proposal(row.required, out, row.ake1);
        return true;
      };
      policy.install = [&installedPfs](Ike2ExchangeCHILD& x) {
        installedPfs.push_back(x.keState().peerValue != nullptr);
        return true;
      };
      ike2_child_set_sa_policy(engine, policy);
      installedPfs.clear();
      sadb.add(a, 1, S(0xA1), S(0xB1));
      sadb.add(b, 1, S(0xB1), S(0xA1));
      CountRequest create(IKE_REQ_CREATE_IPSEC_SA);
      IkeRequestRekeyIPsecSa rekey = rekeyRequest(S(0xA1));
      IkeRequest& request = rekeying ? static_cast<IkeRequest&>(rekey) : create;
      Ike2ExchangeCHILD* init = initiate(a, &request);
      init->selectors = selectors;
      const Ike2ChildMessage sent = init->buildRequest();
      ASSERT_EQ(init->status(), 0u);
      Ike2ExchangeCHILD* resp = answer(b, sent, init->messageId());
      Ike2ChildMessage response;
      on(b, [&] { response = resp->buildResponse(); });
      std::vector<Ike2ChildMessage::Payload> payloads;
      ASSERT_TRUE(response.payloads(payloads));
      uint16_t notified = 0;
      std::vector<uint8_t> data;
      for (const Ike2ChildMessage::Payload& p : payloads) {
        Ike2NotifyView n;
        if (p.type == IKE2_PAYLOAD_NOTIFY && ike2_read_notify(p.whole, n) && n.type < 16384) {
          notified = n.type;
          data.assign(n.data.begin(), n.data.end());
        }
      }
      EXPECT_EQ(notified, row.refusal);
      // Asked with the request's selectors, ours local; a rekey first whether its bundle's rule takes them at all.
      ASSERT_EQ(asked.size(), rekeying ? 2u : 1u);
      for (const IkeSelectorPair& s : asked) {
        EXPECT_EQ(s.local.first, selectors.remote.first);
        EXPECT_EQ(s.remote.first, selectors.local.first);
      }
      if (row.refusal != 0) {
        EXPECT_TRUE(installedPfs.empty()) << "the responder installed what it refused";
        EXPECT_EQ(payloads.size(), 1u) << "only the notification is answered";
      }
      if (row.refusal == IKE2_N_INVALID_KE_PAYLOAD) {
        EXPECT_EQ(data, (std::vector<uint8_t>{0, static_cast<uint8_t>(row.asked)}));
      }
      on(a, [&] { EXPECT_EQ(init->takeResponse(response), 0u); });
      if (row.refusal == 0) {
        EXPECT_EQ(init->status(), 0u);
        // Both sides, with PFS exactly when the initiator offered it.
        EXPECT_EQ(installedPfs, std::vector<bool>(2, !row.offered.empty()));
      } else if (row.refusal == IKE2_N_INVALID_KE_PAYLOAD) {
        // The request runs again with the group the responder named.
        EXPECT_EQ(init->status(), 0u);
        EXPECT_EQ(request.pfsMethod, row.asked);
        EXPECT_EQ(request.retryCount, 1u);
      } else {
        EXPECT_NE(init->status(), 0u);
      }
      on(b, [&] { IkeExchange::destroy(resp); });
      on(a, [&] { IkeExchange::destroy(init); });
    }
  }
  ike2_child_set_sa_policy(engine, Ike2ChildSaPolicy{});
}

// Our offer asks for PFS: an answer that chose a proposal without the key exchange (one we did not offer) and sent
// no KE payload is refused, and nothing is installed on our side.
TEST_F(Ike2ChildExchangeTest, InitiatorRefusesAnAnswerWithoutItsPfs) {
  std::vector<bool> installedBy;  // responder()
  Ike2ChildSaPolicy policy;
  policy.proposals = [](Ike2Sa&, IkeSaSingleProposal& out) {
    out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x64002F20, false);
    out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
    out.add(SA_PROTO_ESP, SLOT_KE, 0x01007400, false);
    return true;
  };
  policy.install = [&installedBy](Ike2ExchangeCHILD& x) {
    installedBy.push_back(x.responder());
    return true;
  };
  ike2_child_set_sa_policy(engine, policy);
  CountRequest create(IKE_REQ_CREATE_IPSEC_SA);
  Ike2ExchangeCHILD* init = initiate(a, &create);
  init->selectors = selectors;
  const Ike2ChildMessage request = init->buildRequest();
  ASSERT_EQ(init->status(), 0u);
  Ike2ExchangeCHILD* resp = answer(b, request, init->messageId());
  Ike2ChildMessage response;
  on(b, [&] { response = resp->buildResponse(); });
  EXPECT_EQ(resp->status(), 0u);
  // The answer again, its proposal AES-GCM-16 (256 bit) and no ESN only, without the KE payload.
  std::vector<Ike2ChildMessage::Payload> payloads;
  ASSERT_TRUE(response.payloads(payloads));
  const std::vector<uint8_t> plain{0, 0, 0, 32, 1,    IKE2_PROTO_ESP, 4, 2, 1, 2, 3, 4, 3, 0, 0, 12,
                                   1, 0, 0, 20, 0x80, 0x0E,           1, 0, 0, 0, 0, 8, 5, 0, 0, 0};
  Ike2ChildMessage dropped;
  for (const Ike2ChildMessage::Payload& p : payloads) {
    if (p.type == IKE2_PAYLOAD_KE) continue;
    dropped.append(p.type,
                   p.type == IKE2_PAYLOAD_SA ? plain : std::vector<uint8_t>(p.whole.begin() + 4, p.whole.end()));
  }
  on(a, [&] { EXPECT_EQ(init->takeResponse(dropped), 0u); });
  EXPECT_NE(init->status(), 0u);
  EXPECT_TRUE(loggedText("Peer's answer does not fit the IPsec SA(s) offered"));
  EXPECT_EQ(installedBy, std::vector<bool>{true}) << "only the responder installed";
  on(b, [&] { IkeExchange::destroy(resp); });
  on(a, [&] { IkeExchange::destroy(init); });
  ike2_child_set_sa_policy(engine, Ike2ChildSaPolicy{});
}

// Our request runs again for INVALID_KE_PAYLOAD only with a group our policy takes: for a Child SA one of the rule's
// proposals, for an IKE SA rekey the IKE SA's own; any other ends the exchange as the peer's refusal.
TEST_F(Ike2ChildExchangeTest, InvalidKePayloadOnlyForThePolicysGroups) {
  Ike2ChildSaPolicy policy;
  policy.proposals = [](Ike2Sa&, IkeSaSingleProposal& out) {
    out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x64002F20, false);
    out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
    out.add(SA_PROTO_ESP, SLOT_KE, 0x01007400, false);
    out.add(SA_PROTO_ESP, SLOT_KE, ike_iana_to_alg(IKE_TRANSFORM_KE, 21, true), false);
    return true;
  };
  ike2_child_set_sa_policy(engine, policy);
  struct Row {
    bool ikeSa;
    uint16_t wanted;
    bool retried;
  } rows[] = {{false, 21, true}, {false, 14, false}, {false, 0, false}, {true, 19, true}, {true, 14, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.ikeSa ? "IKE SA " : "Child SA ") + std::to_string(r.wanted));
    a = add(false);
    CountRequest create(IKE_REQ_CREATE_IPSEC_SA);
    Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
    IkeRequest& request = r.ikeSa ? static_cast<IkeRequest&>(rekey) : create;
    Ike2ExchangeCHILD* init = initiate(a, &request);
    init->selectors = selectors;
    init->buildRequest();
    ASSERT_EQ(init->status(), 0u);
    const Ike2ChildMessage response =
        notify(IKE2_N_INVALID_KE_PAYLOAD, 0, {}, {static_cast<uint8_t>(r.wanted >> 8), static_cast<uint8_t>(r.wanted)});
    on(a, [&] { EXPECT_EQ(init->takeResponse(response), 0u); });
    EXPECT_EQ(request.retryCount, r.retried ? 1u : 0u);
    if (r.retried) {
      EXPECT_EQ(init->status(), 0u);
      EXPECT_EQ(request.pfsMethod, r.wanted);
    } else {
      EXPECT_EQ(init->statusCode(), IKE_XCHG_PEER_ERROR);
      EXPECT_TRUE(init->received(IKE2_N_INVALID_KE_PAYLOAD));
    }
    on(a, [&] { IkeExchange::destroy(init); });
  }
  ike2_child_set_sa_policy(engine, Ike2ChildSaPolicy{});
}

// An IKE SA rekey takes only a key exchange its IKE SA or IKE rule has: a successor with another group is refused
// with NO_PROPOSAL_CHOSEN, one of the IKE SA's own method is taken.
TEST_F(Ike2ChildExchangeTest, IkeSaRekeyTakesOnlyThePolicysGroups) {
  for (const uint16_t group : {uint16_t{14}, uint16_t{19}}) {
    SCOPED_TRACE(group);
    a = add(false);
    b = add(true);
    Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
    Ike2ExchangeCHILD* init = initiate(a, &rekey);
    init->pfsMethod = group;
    const Ike2ChildMessage sent = init->buildRequest();
    ASSERT_EQ(init->status(), 0u);
    auto* resp = new Ike2ExchangeCHILD(b, nullptr);
    ASSERT_EQ(b->peerWindow.acceptRequestId(resp, init->messageId()), Ike2MessageWindow::ACCEPTED);
    b->peerWindow.completeRequestId(resp);
    resp->setMessageId(init->messageId());
    resp->initFromRequest(b, nullptr);
    resp->peerNewSpi = init->newIkeSpi();
    // The message error that answers NO_PROPOSAL_CHOSEN.
    EXPECT_EQ(resp->takeRequest(sent), group == 19 ? 0u : IKE2_SA_NO_PROPOSAL >> 16);
    on(b, [&] { IkeExchange::destroy(resp); });
    on(a, [&] { IkeExchange::destroy(init); });
  }
}

// An IKE SA rekey keeps the IKE SA's algorithms: a request naming another integrity algorithm than the
// responder's IKE SA has is refused with NO_PROPOSAL_CHOSEN (the successor would be keyed with the old one).
TEST_F(Ike2ChildExchangeTest, IkeSaRekeyKeepsTheIntegrityAlgorithm) {
  ikeCipher = 0x02002F10;                                                           // AES-CBC-128
  integrityA = 0x47001400;                                                          // HMAC-SHA1-96
  for (const IkeAlgId responders : {IkeAlgId{0x67005000}, IkeAlgId{0x47001400}}) {  // HMAC-SHA2-256-128, the same
    SCOPED_TRACE(responders);
    integrityB = responders;
    a = add(false);
    b = add(true);
    Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
    Ike2ExchangeCHILD* init = initiate(a, &rekey);
    const Ike2ChildMessage request = init->buildRequest();
    ASSERT_EQ(init->status(), 0u);
    auto* resp = new Ike2ExchangeCHILD(b, nullptr);
    ASSERT_EQ(b->peerWindow.acceptRequestId(resp, init->messageId()), Ike2MessageWindow::ACCEPTED);
    b->peerWindow.completeRequestId(resp);
    resp->setMessageId(init->messageId());
    resp->initFromRequest(b, nullptr);
    resp->peerNewSpi = init->newIkeSpi();
    EXPECT_EQ(resp->takeRequest(request), responders == integrityA ? 0u : IKE2_SA_NO_PROPOSAL >> 16);
    on(b, [&] { IkeExchange::destroy(resp); });
    on(a, [&] { IkeExchange::destroy(init); });
  }
}

// An IKE SA rekey answered with INVALID_KE_PAYLOAD runs again with the wanted group: the request goes back to the
// IKE SA as a rekey to be retried (state 224), under which it starts again. One that fails for good (no proposal
// chosen, a group our policy does not take, no answer) leaves the IKE SA established as it was, not "being rekeyed":
// its own requests start and the peer's Child SAs are taken.
TEST_F(Ike2ChildExchangeTest, IkeSaRekeyRunsAgainOrLeavesTheIkeSaAsItWas) {
  ike2_register_child_exchanges();
  {
    Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
    Ike2ExchangeCHILD* init = initiate(a, &rekey);
    (void)init->buildRequest();
    on(a, [&] {
      EXPECT_EQ(init->takeResponse(notify(IKE2_N_INVALID_KE_PAYLOAD, 0, {}, {0, 19})), 0u);
      IkeExchange::destroy(init);
    });
    EXPECT_EQ(ike2_state_phase(a->state()), IKE2_STATE_REKEY_RETRY);
    EXPECT_EQ(a->parkedRequests(), 1u);
    EXPECT_EQ(rekey.retryCount, 1u);
    EXPECT_EQ(rekey.pfsMethod, 19u);
    logged.clear();
    on(a, [&] { a->startNextExchange(0); });
    EXPECT_EQ(a->parkedRequests(), 0u);
    // The rerun starts with the next message ID (these SAs send nothing: it fails there).
    EXPECT_TRUE(loggedText("Exchange started (Create Child SA, Initiator): \\\n\tPurpose:\tRekey IKE SA"));
    EXPECT_TRUE(loggedText("Message-ID:\t00000001"));
  }
  enum class Failure { NoProposal, GroupNotTaken, TimeOut };
  for (const Failure failure : {Failure::NoProposal, Failure::GroupNotTaken, Failure::TimeOut}) {
    SCOPED_TRACE(static_cast<int>(failure));
    a = add(false);
    Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
    Ike2ExchangeCHILD* init = initiate(a, &rekey);
    (void)init->buildRequest();
    ASSERT_EQ(ike2_state_phase(a->state()), IKE2_PHASE_REKEYING);
    Ike2Sa* successor = init->newIkeSa();
    on(a, [&] {
      if (failure == Failure::NoProposal) {
        EXPECT_EQ(init->takeResponse(notify(IKE2_N_NO_PROPOSAL_CHOSEN, 0, {}, {})), 0u);
      } else if (failure == Failure::GroupNotTaken) {
        EXPECT_EQ(init->takeResponse(notify(IKE2_N_INVALID_KE_PAYLOAD, 0, {}, {0, 2})), 0u);
      } else {
        init->setStatus(ike_xchg_status(IKE_XCHG_TIMEOUT), 0);
      }
      EXPECT_NE(init->status(), 0u);
      IkeExchange::destroy(init);
    });
    EXPECT_EQ(a->state(), 0xF7);
    EXPECT_FALSE(a->isDying());
    EXPECT_NE(successor, nullptr);
    EXPECT_EQ(a->parkedRequests(), 0u);
  }
  Ike2Sa::registerExchange(IKE2_CLASS_CHILD, nullptr);
  Ike2Sa::registerExchange(IKE2_CLASS_FOLLOWUP_KE, nullptr);
}

// Our rekey of a Child SA offers the rekeyed bundle's proposal, found by its inbound SPIs, not the rule's (which may
// have changed since); a new Child SA and the responder's choice go by the rule.
TEST_F(Ike2ChildExchangeTest, OurRekeyOffersTheRekeyedBundlesProposal) {
  constexpr uint32_t kRuleCipher = 0x64002F20, kBundleCipher = 0x64002F10;
  std::vector<std::vector<uint32_t>> asked;  // the inbound SPIs each rekey proposal was built for
  std::vector<uint32_t> installedCipher;     // the initiator's
  uint32_t rekeyOf[2] = {};                  // the ESP SA each side's new pair replaces: initiator's, responder's
  Ike2ChildSaPolicy policy;
  // The rule lists its own cipher first and still takes the bundle's.
  policy.proposals = [&](Ike2Sa&, IkeSaSingleProposal& out) {
    for (const uint32_t cipher : {kRuleCipher, kBundleCipher}) {
      out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, cipher, false);
      out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
      out.closeProposal(SA_PROTO_ESP, 0);
    }
    return true;
  };
  policy.rekeyProposals = [&](Ike2Sa&, const uint32_t(&in)[3], IkeSaSingleProposal& out) {
    asked.push_back({in[0], in[1], in[2]});
    out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, kBundleCipher, false);
    out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
    return true;
  };
  policy.install = [&](Ike2ExchangeCHILD& x) {
    if (!x.responder()) installedCipher.push_back(x.install.records[IKE2_CHILD_ESP].first);
    // What installChild hands the SA tables as the replaced SA.
    rekeyOf[x.responder() ? 1 : 0] = x.purpose() == IKE2_PURPOSE_REKEY_CHILD_SA ? x.rekeyedIn()[IKE2_CHILD_ESP] : 0;
    return true;
  };
  ike2_child_set_sa_policy(engine, policy);
  for (const bool rekeying : {true, false}) {
    SCOPED_TRACE(rekeying ? "rekey" : "new Child SA");
    asked.clear();
    installedCipher.clear();
    a = add(false);
    b = add(true);
    sadb.add(a, 1, S(0xA1), S(0xB1));
    sadb.add(b, 1, S(0xB1), S(0xA1));
    CountRequest create(IKE_REQ_CREATE_IPSEC_SA);
    IkeRequestRekeyIPsecSa rekey = rekeyRequest(S(0xA1));
    Ike2ExchangeCHILD* init = initiate(a, rekeying ? static_cast<IkeRequest*>(&rekey) : &create);
    init->selectors = selectors;
    const Ike2ChildMessage request = init->buildRequest();
    ASSERT_EQ(init->status(), 0u);
    Ike2ExchangeCHILD* resp = answer(b, request, init->messageId());
    const Ike2ChildMessage response = resp->buildResponse();
    EXPECT_EQ(resp->status(), 0u);
    on(a, [&] { EXPECT_EQ(init->takeResponse(response), 0u); });
    EXPECT_EQ(init->status(), 0u);
    ASSERT_EQ(installedCipher.size(), 1u);
    EXPECT_EQ(installedCipher[0], rekeying ? kBundleCipher : kRuleCipher);
    // The SA tables link each side's new pair to its own inbound SA of the old one: ours named in REKEY_SA, the
    // peer's found from it.
    EXPECT_EQ(rekeyOf[0], rekeying ? S(0xA1) : 0u);
    EXPECT_EQ(rekeyOf[1], rekeying ? S(0xB1) : 0u);
    // Asked once per use on the initiator (the offer, its key exchanges, the answer's check), for the rekeyed pair.
    if (rekeying) {
      ASSERT_FALSE(asked.empty());
      for (const auto& spis : asked) EXPECT_EQ(spis, (std::vector<uint32_t>{0, S(0xA1), 0}));
    } else {
      EXPECT_TRUE(asked.empty());
    }
    on(b, [&] { IkeExchange::destroy(resp); });
    on(a, [&] { IkeExchange::destroy(init); });
  }
  ike2_child_set_sa_policy(engine, Ike2ChildSaPolicy{});
}

// A Child SA under a rule whose PFS lists ADDKE1 (X25519) and ADDKE3 (MODP-2048): the CREATE_CHILD_SA request
// carries the KE, the answer's link data starts two IKE_FOLLOWUP_KE exchanges, and both sides install the pair only
// after the last one, with every key exchange method.
TEST_F(Ike2ChildExchangeTest, ChildSaAdditionalKeyExchangesRunBeforeTheInstall) {
  const IkeAlgId x25519 = ike_iana_to_alg(IKE_TRANSFORM_KE, 31, true);
  const IkeAlgId modp2048 = ike_iana_to_alg(IKE_TRANSFORM_KE, 14, true);
  ASSERT_GT(x25519, 1u);
  ASSERT_GT(modp2048, 1u);
  struct Installed {
    bool responder;
    uint32_t in, out;
    Ike2KeMethods keMethods;
    bool pfs;
  };
  std::vector<Installed> installed;
  Ike2ChildSaPolicy policy;
  policy.proposals = [&](Ike2Sa&, IkeSaSingleProposal& out) {
    // The rule's variant without PFS first, as the policy lists them: both sides still take the one with the KE.
    out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x64002F20, false);
    out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
    out.closeProposal(SA_PROTO_ESP, 0);
    out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x64002F20, false);
    out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
    out.add(SA_PROTO_ESP, SLOT_KE, 0x01007400, false);
    out.add(SA_PROTO_ESP, SLOT_AKE1, x25519, false);
    out.add(SA_PROTO_ESP, SLOT_AKE1 + 2, modp2048, false);
    return true;
  };
  policy.install = [&installed](Ike2ExchangeCHILD& x) {
    const Ike2ChildSaRecord& esp = x.install.records[IKE2_CHILD_ESP];
    Ike2KeMethods methods{};
    for (uint8_t t = IKE2_KE_INDEX_KE; t < IKE2_KE_INDEX_DONE; ++t) methods[t] = x.keMethod(t);
    installed.push_back({x.responder(), esp.inSpi, esp.outSpi, methods, x.keState().peerValue != nullptr});
    return true;
  };
  ike2_child_set_sa_policy(engine, policy);
  for (const bool rekeying : {false, true}) {
    SCOPED_TRACE(rekeying ? "rekey" : "new Child SA");
    installed.clear();
    logged.clear();
    a = add(false);
    b = add(true);
    sadb.add(a, 1, S(0xA1), S(0xB1));
    sadb.add(b, 1, S(0xB1), S(0xA1));
    CountRequest create(IKE_REQ_CREATE_IPSEC_SA);
    IkeRequestRekeyIPsecSa rekey = rekeyRequest(S(0xA1));
    Ike2ExchangeCHILD* init = initiate(a, rekeying ? static_cast<IkeRequest*>(&rekey) : &create);
    init->selectors = selectors;
    const Ike2ChildMessage request = init->buildRequest();
    ASSERT_EQ(init->status(), 0u);
    EXPECT_EQ(init->keMethod(IKE2_KE_INDEX_KE), 19);
    EXPECT_EQ(init->keMethod(IKE2_KE_INDEX_FIRST_ADD), 31);
    EXPECT_EQ(init->keMethod(IKE2_KE_INDEX_FIRST_ADD + 2), 14);
    Ike2ExchangeCHILD* resp = answer(b, request, init->messageId());
    Ike2ChildMessage response;
    on(b, [&] { response = resp->buildResponse(); });
    EXPECT_EQ(resp->status(), 0u);
    EXPECT_TRUE(resp->waitingFollowUps());
    EXPECT_EQ(b->akeSlots.count(resp->messageId()), 1u);
    on(a, [&] { EXPECT_EQ(init->takeResponse(response), 0u); });
    EXPECT_EQ(init->status(), 0u);
    EXPECT_TRUE(init->waitingFollowUps());
    EXPECT_TRUE(installed.empty());
    auto ake = std::make_unique<IkeRequestAKE>(init, init->lastLinkData(), init->purpose());
    const uint16_t expected_methods[2] = {31, 14};
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto* fa = new Ike2ExchangeFollowupKe(a, ake.get());
      ASSERT_TRUE(a->ownWindow.allocateRequestId(fa));
      // While its follow-ups run, the CREATE_CHILD_SA exchange still runs on its SA (the collision rules ask).
      const uint32_t child_kinds = 1u << (IKE_REQ_CREATE_IPSEC_SA - 0x81) | 1u << (IKE_REQ_REKEY_IPSEC_SA - 0x81);
      EXPECT_TRUE(a->findExchange(child_kinds, 0, 0));
      if (rekeying) {
        EXPECT_TRUE(a->findExchange(child_kinds, IKE2_CHILD_ESP, S(0xA1)));
      }
      fa->initFromRequest(a, ake.get());
      const Ike2ChildMessage follow = fa->buildRequest();
      auto* fb = new Ike2ExchangeFollowupKe(b, nullptr);
      ASSERT_EQ(b->peerWindow.acceptRequestId(fb, fa->messageId()), Ike2MessageWindow::ACCEPTED);
      b->peerWindow.completeRequestId(fb);
      bool ignored = true;
      EXPECT_EQ(fb->takeRequest(follow, ignored), 0u);
      EXPECT_EQ(fb->keState().peerTransformId, expected_methods[round]);
      Ike2ChildMessage answer_message;
      on(b, [&] { answer_message = fb->buildResponse(); });
      EXPECT_EQ(fb->status(), 0u);
      on(a, [&] { EXPECT_EQ(fa->takeResponse(answer_message), 0u); });
      EXPECT_EQ(fa->status(), 0u);
      // Nothing is installed before the last secret is there; then the responder first, as it answers.
      EXPECT_EQ(installed.size(), round == 0 ? 0u : 2u);
      on(b, [&] { IkeExchange::destroy(fb); });
      on(a, [&] { IkeExchange::destroy(fa); });
    }
    on(a, [&] { ake.reset(); });
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_TRUE(installed[0].responder);
    EXPECT_FALSE(installed[1].responder);
    EXPECT_EQ(installed[0].in, installed[1].out);
    EXPECT_EQ(installed[1].in, installed[0].out);
    Ike2KeMethods expected{};
    expected[IKE2_KE_INDEX_KE] = 19;
    expected[IKE2_KE_INDEX_FIRST_ADD] = 31;
    expected[IKE2_KE_INDEX_FIRST_ADD + 2] = 14;
    for (const Installed& i : installed) {
      EXPECT_EQ(i.keMethods, expected);
      EXPECT_TRUE(i.pfs);
    }
    EXPECT_EQ(b->akeSlots.size(), 0u);
    // Each follow-up reports, and the CREATE_CHILD_SA exchange once they have finished it, on either side.
    const auto reports = [this](const std::string& title) {
      return std::count_if(logged.begin(), logged.end(),
                           [&](const std::string& line) { return line.find(title) != std::string::npos; });
    };
    EXPECT_EQ(reports("Exchange completed (Followup KE, Initiator)"), 2);
    EXPECT_EQ(reports("Exchange completed (Followup KE, Responder)"), 2);
    EXPECT_EQ(reports("Exchange completed (Create Child SA, Initiator)"), 1);
    EXPECT_EQ(reports("Exchange completed (Create Child SA, Responder)"), 1);
  }
  ike2_child_set_sa_policy(engine, Ike2ChildSaPolicy{});
}

// The additional key exchanges of a Child SA come with the proposal the responder chooses: with as many sequences in
// progress as its window has slots, a further request gets TEMPORARY_FAILURE alone, its inbound SPI given back.
TEST_F(Ike2ChildExchangeTest, ChildSaAdditionalKeyExchangesKeepToTheSequenceLimit) {
  const IkeAlgId x25519 = ike_iana_to_alg(IKE_TRANSFORM_KE, 31, true);
  bool installed = false;
  Ike2ChildSaPolicy policy;
  policy.proposals = [x25519](Ike2Sa&, IkeSaSingleProposal& out) {
    out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x64002F20, false);
    out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
    out.add(SA_PROTO_ESP, SLOT_KE, 0x01007400, false);
    out.add(SA_PROTO_ESP, SLOT_AKE1, x25519, false);
    return true;
  };
  policy.install = [&installed](Ike2ExchangeCHILD&) { return installed = true; };
  ike2_child_set_sa_policy(engine, policy);
  // One sequence already in progress on B, whose window has one slot.
  ASSERT_EQ(b->peerWindow.size(), 1u);
  b->akeSlots[7] = std::make_unique<Ike2WindowSlot>(b, IKE2_SLOT_PEER, 0);
  CountRequest create(IKE_REQ_CREATE_IPSEC_SA);
  Ike2ExchangeCHILD* init = initiate(a, &create);
  init->selectors = selectors;
  const Ike2ChildMessage request = init->buildRequest();
  ASSERT_EQ(init->status(), 0u);
  Ike2ExchangeCHILD* resp = answer(b, request, init->messageId());
  Ike2ChildMessage response;
  on(b, [&] { response = resp->buildResponse(); });
  std::vector<Ike2ChildMessage::Payload> payloads;
  ASSERT_TRUE(response.payloads(payloads));
  ASSERT_EQ(payloads.size(), 1u);
  Ike2NotifyView n;
  ASSERT_TRUE(ike2_read_notify(payloads[0].whole, n));
  EXPECT_EQ(n.type, IKE2_N_TEMPORARY_FAILURE);
  EXPECT_EQ(resp->text.text, "No more exchanges with AKE allowed (1 in progress)");
  EXPECT_EQ(resp->children()[IKE2_CHILD_ESP].inSpi, 0u);
  EXPECT_FALSE(resp->waitingFollowUps());
  EXPECT_EQ(b->akeSlots.size(), 1u);
  on(a, [&] { EXPECT_EQ(init->takeResponse(response), 0u); });
  EXPECT_TRUE(init->received(IKE2_N_TEMPORARY_FAILURE));
  EXPECT_FALSE(installed);
  on(b, [&] {
    IkeExchange::destroy(resp);
    b->akeSlots.clear();
  });
  on(a, [&] { IkeExchange::destroy(init); });
  ike2_child_set_sa_policy(engine, Ike2ChildSaPolicy{});
}

// The responder's refusals in rule order, and what the initiator makes of each answer.
TEST_F(Ike2ChildExchangeTest, RefusalsAndTheInitiatorsAnswers) {
  CountRequest busy(IKE_REQ_DELETE_IPSEC_SA);
  IkeSpiLists deleting;
  deleting.spis[1].push_back(S(0xB1));
  IkeRequestDeleteIPsecSa deletion(2, deleting);
  struct Case {
    const char* name;
    uint32_t requestKind;                  // 0x88 IKE SA rekey, 0x8A new Child SA, 0x8B rekey of ESP A1
    Ike2OutSaStatus bStatus;               // B's outbound A1
    std::function<void(Ike2Sa*)> prepare;  // B's state before the request comes
    IkeRequest* bRunning;                  // an own exchange of B for this request
    bool akeBusy;
    uint16_t notify;
    const char* report;
    std::vector<std::string> bDeletes, aDeletes;
  };
  const std::string a1 = std::to_string(S(0xA1)), b1 = std::to_string(S(0xB1));
  const Case cases[] = {
      {"nonexistent",
       0x8B,
       Ike2OutSaStatus::None,
       nullptr,
       nullptr,
       false,
       IKE2_N_CHILD_SA_NOT_FOUND,
       "Peer tried to rekey nonexistent IPsec SA(s)",
       {},
       {"in 1 " + a1 + " reason 10"}},
      {"already rekeyed",
       0x8B,
       Ike2OutSaStatus::Rekeyed,
       nullptr,
       nullptr,
       false,
       IKE2_N_CHILD_SA_NOT_FOUND,
       "Peer tried to rekey IPsec SA(s) that are already rekeyed, SA(s) deleted: \\\n\t\tESP with SPI (out):\t000000A1",
       {"out 1 " + a1},
       {"in 1 " + a1 + " reason 10"}},
      {"lost a collision",
       0x8B,
       Ike2OutSaStatus::Active,
       [](Ike2Sa* sa) {
         sa->erroneousChildSas.insert({1, S(0xB1)});
       },
       nullptr,
       false,
       IKE2_N_CHILD_SA_NOT_FOUND,
       "Peer tried to rekey erroneously created IPsec SA(s), SA(s) deleted:",
       {"out 1 " + a1},
       {"in 1 " + a1 + " reason 10"}},
      {"IKE SA being rekeyed",
       0x8A,
       Ike2OutSaStatus::Active,
       [](Ike2Sa* sa) { sa->setState(IKE2_PHASE_REKEYING); },
       nullptr,
       false,
       IKE2_N_TEMPORARY_FAILURE,
       "Peer tried to create or rekey IPsec SA(s) while IKE SA is being rekeyed",
       {},
       {}},
      {"IKE SA being deleted",
       0x88,
       Ike2OutSaStatus::Active,
       [](Ike2Sa* sa) { sa->setState(IKE2_PHASE_DELETING); },
       nullptr,
       false,
       IKE2_N_TEMPORARY_FAILURE,
       "Peer tried to rekey IKE SA while it is being deleted",
       {},
       {}},
      {"IPsec SAs busy",
       0x88,
       Ike2OutSaStatus::Active,
       nullptr,
       &busy,
       false,
       IKE2_N_TEMPORARY_FAILURE,
       "Peer tried to rekey IKE SA while it is busy with creating/rekeying/deleting IPsec SA(s)",
       {},
       {}},
      {"being deleted",
       0x8B,
       Ike2OutSaStatus::Active,
       nullptr,
       &deletion,
       false,
       IKE2_N_TEMPORARY_FAILURE,
       "Peer tried to rekey IPsec SA(s) that is/are being deleted",
       {},
       {}},
      {"AKE sequences",
       0x8A,
       Ike2OutSaStatus::Active,
       nullptr,
       nullptr,
       true,
       IKE2_N_TEMPORARY_FAILURE,
       "No more exchanges with AKE allowed (1 in progress)",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A pair of fresh SAs: states only move forward.
    a = add(false);
    b = add(true);
    sadb.pairs.clear();
    sadb.deleted.clear();
    sadb.add(a, 1, S(0xA1), S(0xB1));
    if (c.bStatus != Ike2OutSaStatus::None) sadb.add(b, 1, S(0xB1), S(0xA1), c.bStatus);
    if (c.prepare) c.prepare(b);
    TestExchange* running = nullptr;
    if (c.bRunning != nullptr) {
      running = new TestExchange(b, c.bRunning);
      ASSERT_TRUE(b->ownWindow.allocateRequestId(running));
    }
    if (c.akeBusy) b->akeSlots[7] = std::make_unique<Ike2WindowSlot>(b, IKE2_SLOT_PEER, 0);
    // The statistics record's refusals of this host: CHILD_SA_NOT_FOUND (the peer rekeyed an SA we do not have)
    // or TEMPORARY_FAILURE.
    const size_t word = c.notify == IKE2_N_CHILD_SA_NOT_FOUND ? 148 : 149;
    const uint32_t refusals = statistics_word(engine, word);

    Ike2RequestRekeyIkeSa rekeyIke(ike_reason(IKE2_REASON_LIFETIME), 1);
    CountRequest create(IKE_REQ_CREATE_IPSEC_SA);
    IkeRequestRekeyIPsecSa rekeyChild = rekeyRequest(S(0xA1));
    IkeRequest* request = c.requestKind == 0x88   ? static_cast<IkeRequest*>(&rekeyIke)
                          : c.requestKind == 0x8A ? static_cast<IkeRequest*>(&create)
                                                  : &rekeyChild;
    Ike2ExchangeCHILD* init = initiate(a, request);
    init->selectors = selectors;
    const Ike2ChildMessage request_message = init->buildRequest();
    Ike2ExchangeCHILD* resp = answer(b, request_message, init->messageId());
    if (c.akeBusy) {
      Ike2KeMethods methods{};
      methods[IKE2_KE_INDEX_FIRST_ADD] = 35;
      resp->setKeMethods(methods);
    }
    Ike2ChildMessage response;
    on(b, [&] { response = resp->buildResponse(); });
    // Only the refusal is sent, and the exchange ends without result.
    std::vector<Ike2ChildMessage::Payload> payloads;
    ASSERT_TRUE(response.payloads(payloads));
    for (const auto& p : payloads) {
      Ike2NotifyView n;
      ASSERT_TRUE(ike2_read_notify(p.whole, n));
      EXPECT_EQ(n.type, c.notify);
    }
    EXPECT_FALSE(payloads.empty());
    EXPECT_EQ(resp->stage(), IKE2_CHILD_STEP_DONE);
    EXPECT_EQ(resp->notifications[0], c.notify);
    EXPECT_NE(resp->flags & IKE_XCHG_NOTIFY_SENT, 0u);
    EXPECT_EQ(resp->text.text.rfind(c.report, 0), 0u) << resp->text.text;
    EXPECT_EQ(statistics_word(engine, word), refusals + 1);
    EXPECT_EQ(sadb.deleted, c.bDeletes);
    EXPECT_EQ(resp->newIkeSa() != nullptr, c.requestKind == 0x88);
    sadb.deleted.clear();
    on(a, [&] { EXPECT_EQ(init->takeResponse(response), 0u); });
    EXPECT_EQ(init->stage(), IKE2_CHILD_STEP_DONE);
    EXPECT_TRUE(init->received(c.notify));
    EXPECT_EQ(sadb.deleted, c.aDeletes);
    const size_t parked = a->parkedRequests();
    on(b, [&] { IkeExchange::destroy(resp); });
    on(a, [&] { IkeExchange::destroy(init); });
    // The responder's report says why it refused.
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
      return line.find("Exchange failed (Create Child SA, Responder)") != std::string::npos &&
             line.find(std::string("Result:\t") + c.report) != std::string::npos;
    }));
    // A refused request comes back to be retried later; an IKE SA rekey at once, in state 224.
    if (c.notify == IKE2_N_TEMPORARY_FAILURE) {
      EXPECT_EQ(a->parkedRequests(), parked + 1);
      EXPECT_NE(a->timerIdOf(IKE2_TIMER_START), 0u);
      if (c.requestKind == 0x88) {
        EXPECT_EQ(ike2_state_phase(a->state()), IKE2_STATE_REKEY_RETRY);
      }
    }
    EXPECT_FALSE(a->isDying());
    if (running != nullptr) IkeExchange::destroy(running);
    b->akeSlots.clear();
    b->erroneousChildSas.clear();
  }
}

// The SA database asks once for the deletion at the end of a Child SA's lifetime. Asked while our rekey of the SA
// runs, the deletion waits for the rekey's end: a rekey that fails leaves the old SA, which then goes as asked;
// one that replaced it deletes it once, as every rekey does.
TEST_F(Ike2ChildExchangeTest, ALifetimeDeletionDuringARekeyWaitsForItsEnd) {
  static std::vector<std::string>* deletions = nullptr;
  std::vector<std::string> made;
  deletions = &made;
  Ike2Sa::registerExchange(IKE2_CLASS_INFO, [](Ike2Sa& s, IkeRequest* r) -> Ike2Exchange* {
    if (const auto* d = dynamic_cast<IkeRequestDeleteIPsecSa*>(r)) {
      std::string line = "reason " + std::to_string(d->reason());
      for (const uint32_t spi : d->spis().spis[1]) line += " esp " + std::to_string(spi);
      deletions->push_back(line);
    }
    return new TestExchange(&s, r);
  });
  engine.sadb.inSaStatus = [](uint32_t, uint32_t) { return 2u; };
  const std::string a1 = std::to_string(S(0xA1));
  IkeSpiLists expired;
  expired.spis[1].push_back(S(0xA1));
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "the rekey replaced the SA" : "the rekey failed");
    a = add(false);
    b = add(true);
    sadb.pairs.clear();
    sadb.add(a, 1, S(0xA1), S(0xB1));
    sadb.add(b, 1, S(0xB1), S(0xA1));
    made.clear();
    IkeRequestRekeyIPsecSa rekey = rekeyRequest(S(0xA1));
    Ike2ExchangeCHILD* init = initiate(a, &rekey);
    const Ike2ChildMessage request = init->buildRequest();
    IkeRequestDeleteIPsecSa deletion(2, expired);
    a->runEvents(&deletion, 0);
    EXPECT_TRUE(made.empty());
    if (replaced) {
      Ike2ExchangeCHILD* resp = answer(b, request, init->messageId());
      Ike2ChildMessage response;
      on(b, [&] { response = resp->buildResponse(); });
      on(a, [&] { EXPECT_EQ(init->takeResponse(response), 0u); });
      on(b, [&] { IkeExchange::destroy(resp); });
    } else {
      on(a, [&] { EXPECT_EQ(init->takeResponse(notify(IKE2_N_NO_PROPOSAL_CHOSEN, 0, {}, {})), 0u); });
    }
    EXPECT_EQ(init->status() == 0, replaced);
    on(a, [&] { IkeExchange::destroy(init); });
    EXPECT_EQ(made, std::vector<std::string>{(replaced ? "reason 1 esp " : "reason 2 esp ") + a1});
  }
  Ike2Sa::registerExchange(IKE2_CLASS_INFO, nullptr);
}

TEST_F(Ike2ChildExchangeTest, ChildSaNotFoundDeletesOnlyTheRequestedPair) {
  struct Case {
    const char* name;
    uint8_t protocol;
    std::vector<uint8_t> spi;
    uint32_t error;
    bool deletes;
  };
  const Case cases[] = {
      {"the requested pair", IKE2_PROTO_ESP, {0, 0, 0, 0xA1}, 0, true},
      {"another SA of ours", IKE2_PROTO_ESP, {0, 0, 0, 0xA7}, 0, false},
      {"same SPI, other protocol", IKE2_PROTO_AH, {0, 0, 0, 0xA1}, 0, false},
      // Ignored, it leaves an answer with neither an error nor the payloads of a success.
      {"IKE is ignored", IKE2_PROTO_IKE, {0, 0, 0, 0xA1}, 153, false},
      {"unknown protocol", 9, {0, 0, 0, 0xA1}, 154, false},
      {"short SPI", IKE2_PROTO_ESP, {0, 0xA1}, 144, false},
      {"SPI 0", IKE2_PROTO_ESP, {0, 0, 0, 0}, 148, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a = add(false);
    sadb.add(a, 1, S(0xA1), S(0xB1));
    sadb.add(a, 1, S(0xA7), S(0xB7));
    sadb.deleted.clear();
    logged.clear();
    IkeRequestRekeyIPsecSa rekey = rekeyRequest(S(0xA1));
    Ike2ExchangeCHILD* init = initiate(a, &rekey);
    init->buildRequest();
    uint32_t error = 0;
    on(a, [&] { error = init->takeResponse(notify(IKE2_N_CHILD_SA_NOT_FOUND, c.protocol, c.spi, {})); });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(sadb.deleted, c.deletes ? std::vector<std::string>{"in 1 " + std::to_string(S(0xA1)) + " reason 10"}
                                      : std::vector<std::string>{});
    if (c.name == std::string("another SA of ours")) {
      EXPECT_TRUE(loggedText("Peer reported ESP SA with SPI 000000A7 not found, which this exchange did not rekey"));
    }
    if (c.deletes) {
      EXPECT_EQ(init->text.text,
                "Peer reported IPsec SA(s) to be rekeyed no longer exist(s), SA(s) deleted: \\\n\t\t"
                "ESP with SPI (in/out):\t000000A1/000000B1");
    }
    on(a, [&] { IkeExchange::destroy(init); });
  }
}

// The peer asks for another KE method: the request runs again with it three times, then ends with 112.
TEST_F(Ike2ChildExchangeTest, InvalidKePayloadReruns) {
  CountRequest create(IKE_REQ_CREATE_IPSEC_SA);
  create.pfsMethod = 14;
  for (uint16_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Ike2ExchangeCHILD* init = initiate(a, &create);
    init->selectors = selectors;
    EXPECT_EQ(init->pfsMethod, round == 0 ? 14 : 19);
    EXPECT_EQ(init->retryCount(), round);
    const Ike2ChildMessage request = init->buildRequest();
    Ike2ExchangeCHILD* resp = answer(b, request, init->messageId());
    Ike2KeMethods methods{};
    methods[IKE2_KE_INDEX_KE] = 19;
    resp->setKeMethods(methods);
    resp->receivedKeMethod = 14;
    Ike2ChildMessage response;
    on(b, [&] { response = resp->buildResponse(); });
    EXPECT_TRUE(loggedText("Peer proposed KE Method that did not fit to local policy (14 instead of 19)"));
    EXPECT_TRUE(resp->received(IKE2_N_INVALID_KE_PAYLOAD));
    on(a, [&] { EXPECT_EQ(init->takeResponse(response), 0u); });
    if (round < 3) {
      EXPECT_EQ(init->status(), 0u);
      EXPECT_EQ(create.retryCount, round + 1);
      EXPECT_EQ(create.pfsMethod, 19);
    } else {
      EXPECT_EQ(init->statusCode(), IKE2_STATUS_KE_GUESS_FAILED);
    }
    on(b, [&] { IkeExchange::destroy(resp); });
    on(a, [&] { IkeExchange::destroy(init); });
  }
}

// A Child SA request that keeps meeting TEMPORARY_FAILURE is retried on the start-retry schedule until the exchange
// timeout, then the IKE SA ends with reason 78.
TEST_F(Ike2ChildExchangeTest, TemporaryFailureRetriesThenTheIkeSaEnds) {
  // The retried request comes back through the SA's factory.
  class CreateRequest final : public CountRequest {
  public:
    CreateRequest() : CountRequest(IKE_REQ_CREATE_IPSEC_SA) {}
    IkeEvent* clone() override {
      if (isHeapOwned()) return this;
      auto* copy = new CreateRequest(*this);
      copy->markHeapCopy();
      return copy;
    }
    uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_CREATE; }
  };
  ike2_register_child_exchanges();
  CreateRequest create;
  std::vector<uint32_t> delays;
  for (int round = 0; round < 40 && !a->isDying(); ++round) {
    Ike2ExchangeCHILD* init = initiate(a, &create);
    init->selectors = selectors;
    init->buildRequest();
    on(a, [&] {
      EXPECT_EQ(init->takeResponse(notify(IKE2_N_TEMPORARY_FAILURE, 0, {}, {})), 0u);
      IkeExchange::destroy(init);
    });
    if (a->isDying()) break;
    uint32_t ticks = 0;
    while (a->timerIdOf(IKE2_TIMER_START) != 0 && ticks < 100) {
      engine.timers.runTick();
      ++ticks;
    }
    delays.push_back(ticks);
  }
  EXPECT_TRUE(a->isDying());
  EXPECT_EQ(a->deleteReason() >> 16, IKE2_STATUS_MESHED);
  EXPECT_EQ(delays, (std::vector<uint32_t>{1, 1, 1, 1, 2, 2, 2, 3, 3, 5, 5, 4}));
  Ike2Sa::registerExchange(IKE2_CLASS_CHILD, nullptr);
}

// An IKE SA rekey with ADDKE1 (X25519) and ADDKE3 (ECP-256): two IKE_FOLLOWUP_KE exchanges, the second one with the
// ADDKE3 method; the responder keeps its CREATE_CHILD_SA exchange in akeSlots between them, and both successors get
// the same keys.
TEST_F(Ike2ChildExchangeTest, AdditionalKeyExchangesKeyTheSuccessor) {
  Ike2KeMethods methods{};
  methods[IKE2_KE_INDEX_KE] = 19;
  methods[IKE2_KE_INDEX_FIRST_ADD] = 31;
  methods[IKE2_KE_INDEX_FIRST_ADD + 2] = 19;
  Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
  Ike2ExchangeCHILD* init = initiate(a, &rekey);
  init->setKeMethods(methods);
  Ike2Sa* a_new = init->newIkeSa();
  const Ike2ChildMessage request = init->buildRequest();
  Ike2ExchangeCHILD* resp = answer(b, request, init->messageId(), init->newIkeSpi());
  resp->setKeMethods(methods);
  Ike2ChildMessage response;
  on(b, [&] { response = resp->buildResponse(); });
  Ike2Sa* b_new = resp->newIkeSa();
  ASSERT_NE(b_new, nullptr);
  // The responder waits under its message ID; the initiator got that ID as link data.
  EXPECT_EQ(b->akeSlots.count(resp->messageId()), 1u);
  EXPECT_TRUE(resp->waitingFollowUps());
  init->peerNewSpi = resp->newIkeSpi();
  on(a, [&] { EXPECT_EQ(init->takeResponse(response), 0u); });
  EXPECT_TRUE(init->waitingFollowUps());
  EXPECT_EQ(init->lastLinkData(), (std::vector<uint8_t>{0, 0, 0, 0}));
  auto ake = std::make_unique<IkeRequestAKE>(init, init->lastLinkData(), IKE2_PURPOSE_REKEY_IKE_SA);
  const uint16_t expected_methods[2] = {31, 19};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto* fa = new Ike2ExchangeFollowupKe(a, ake.get());
    ASSERT_TRUE(a->ownWindow.allocateRequestId(fa));
    fa->initFromRequest(a, ake.get());
    EXPECT_EQ(init->keIndex(), round == 0 ? IKE2_KE_INDEX_FIRST_ADD : IKE2_KE_INDEX_FIRST_ADD + 2);
    const Ike2ChildMessage follow = fa->buildRequest();
    auto* fb = new Ike2ExchangeFollowupKe(b, nullptr);
    ASSERT_EQ(b->peerWindow.acceptRequestId(fb, fa->messageId()), Ike2MessageWindow::ACCEPTED);
    b->peerWindow.completeRequestId(fb);
    bool ignored = true;
    EXPECT_EQ(fb->takeRequest(follow, ignored), 0u);
    EXPECT_FALSE(ignored);
    EXPECT_EQ(fb->keState().peerTransformId, expected_methods[round]);
    Ike2ChildMessage answer_message;
    on(b, [&] { answer_message = fb->buildResponse(); });
    EXPECT_EQ(fb->status(), 0u);
    // Between the two the entry moved to the first follow-up's ID; after the last one it is gone.
    EXPECT_EQ(b->akeSlots.size(), round == 0 ? 1u : 0u);
    if (round == 0) {
      EXPECT_EQ(b->akeSlots.count(fb->messageId()), 1u);
    }
    on(a, [&] { EXPECT_EQ(fa->takeResponse(answer_message), 0u); });
    EXPECT_EQ(fa->status(), 0u);
    on(b, [&] { IkeExchange::destroy(fb); });
    on(a, [&] { IkeExchange::destroy(fa); });
  }
  EXPECT_FALSE(init->waitingFollowUps());
  on(a, [&] { ake.reset(); });
  EXPECT_EQ(a->successorSpi(), a_new->localSpi());
  EXPECT_EQ(b->successorSpi(), b_new->localSpi());
  const std::vector<uint8_t> skd = keyBytes(a_new->vuzaro().skd());
  EXPECT_GE(skd.size(), 32u);
  EXPECT_EQ(skd, keyBytes(b_new->vuzaro().skd()));
}

// A follow-up whose link data names no waiting exchange draws STATE_NOT_FOUND; the CREATE_CHILD_SA request runs
// again while its count is below 3, then the IKE SA ends with 86.
TEST_F(Ike2ChildExchangeTest, UnknownLinkDataRerunsTheRequestThenEnds) {
  Ike2KeMethods methods{};
  methods[IKE2_KE_INDEX_KE] = 19;
  methods[IKE2_KE_INDEX_FIRST_ADD] = 31;
  for (uint16_t count = 2; count <= 3; ++count) {
    SCOPED_TRACE(count);
    a = add(false);
    b = add(true);
    CountRequest create(IKE_REQ_CREATE_IPSEC_SA);
    create.retryCount = count;
    Ike2ExchangeCHILD* init = initiate(a, &create);
    init->selectors = selectors;
    init->setKeMethods(methods);
    const Ike2ChildMessage request = init->buildRequest();
    Ike2ExchangeCHILD* resp = answer(b, request, init->messageId());
    resp->setKeMethods(methods);
    Ike2ChildMessage response;
    on(b, [&] { response = resp->buildResponse(); });
    on(a, [&] { EXPECT_EQ(init->takeResponse(response), 0u); });
    ASSERT_TRUE(init->waitingFollowUps());
    auto ake =
        std::make_unique<IkeRequestAKE>(init, std::vector<uint8_t>{0, 0, 0xDE, 0xAD}, IKE2_PURPOSE_CREATE_CHILD_SA);
    auto* fa = new Ike2ExchangeFollowupKe(a, ake.get());
    ASSERT_TRUE(a->ownWindow.allocateRequestId(fa));
    fa->initFromRequest(a, ake.get());
    const Ike2ChildMessage follow = fa->buildRequest();
    auto* fb = new Ike2ExchangeFollowupKe(b, nullptr);
    ASSERT_EQ(b->peerWindow.acceptRequestId(fb, fa->messageId()), Ike2MessageWindow::ACCEPTED);
    b->peerWindow.completeRequestId(fb);
    bool ignored = false;
    EXPECT_EQ(fb->takeRequest(follow, ignored), 0u);
    const Ike2ChildMessage answer_message = fb->buildResponse();
    EXPECT_EQ(fb->notifications[0], IKE2_N_STATE_NOT_FOUND);
    // The waiting exchange is untouched.
    EXPECT_EQ(b->akeSlots.size(), 1u);
    on(a, [&] { EXPECT_EQ(fa->takeResponse(answer_message), 0u); });
    EXPECT_EQ(fa->text.text, "Peer reported no AKE state found");
    EXPECT_TRUE(init->received(IKE2_N_STATE_NOT_FOUND));
    const size_t parked = a->parkedRequests();
    on(b, [&] { IkeExchange::destroy(fb); });
    on(a, [&] {
      IkeExchange::destroy(fa);
      ake.reset();
    });
    if (count < 3) {
      EXPECT_EQ(a->parkedRequests(), parked + 1);
      EXPECT_EQ(create.retryCount, count + 1);
      EXPECT_FALSE(a->isDying());
    } else {
      EXPECT_TRUE(a->isDying());
      EXPECT_EQ(a->deleteReason() >> 16, IKE2_STATUS_PEER_FATAL);
    }
  }
}

// A responder whose initiator never sends the follow-up ends the waiting exchange when the wait is over.
TEST_F(Ike2ChildExchangeTest, ResponderGivesUpWaitingForTheFollowUp) {
  const uint32_t short_timeout = ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.get();
  ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.set(5);
  Ike2KeMethods methods{};
  methods[IKE2_KE_INDEX_KE] = 19;
  methods[IKE2_KE_INDEX_FIRST_ADD] = 31;
  Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
  Ike2ExchangeCHILD* init = initiate(a, &rekey);
  init->setKeMethods(methods);
  const Ike2ChildMessage request = init->buildRequest();
  Ike2ExchangeCHILD* resp = answer(b, request, init->messageId(), init->newIkeSpi());
  resp->setKeMethods(methods);
  on(b, [&] { resp->buildResponse(); });
  ASSERT_EQ(b->akeSlots.size(), 1u);
  logged.clear();
  for (uint32_t tick = 0; tick < 8 && !b->akeSlots.empty(); ++tick) engine.timers.runTick();
  EXPECT_TRUE(b->akeSlots.empty());
  EXPECT_TRUE(
      loggedText("Failed to complete additional exchanges (purpose - Rekey IKE SA, initial MID - 00000000): "
                 "no expected activity from Initiator"));
  on(a, [&] { IkeExchange::destroy(init); });
  ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.set(short_timeout);
}

}  // namespace

namespace {

// The datagrams the engine sends, and each SA's SK protection from its keys.
struct Sent {
  IkeEndpointRecord remote;
  std::vector<uint8_t> bytes;
};
std::vector<Sent>* g_sent = nullptr;
bool record_send(const IkeEndpointRecord& remote, const IkeEndpointRecord&, const uint8_t* bytes, uint16_t length) {
  if (g_sent != nullptr) g_sent->push_back(Sent{remote, std::vector<uint8_t>(bytes, bytes + length)});
  return true;
}
std::vector<std::pair<IkeSa*, std::unique_ptr<Ike2VuzaroSkCipher>>>* g_ciphers = nullptr;
Ike2SkCipher* sa_cipher(IkeSa& sa) {
  if (g_ciphers == nullptr) return nullptr;
  for (auto& [owner, cipher] : *g_ciphers)
    if (owner == &sa) return cipher.get();
  // The successors of a rekey carry their own.
  return ike2_sa_sk_cipher(sa);
}

// The same two IKE SAs, now exchanging CREATE_CHILD_SA as real datagrams: each request starts on its SA's event
// thread, the engine builds the message from the exchange's layout inside SK, and the other SA takes it apart.
class Ike2ChildWireTest : public Ike2ChildExchangeTest {
protected:
  void SetUp() override {
    Ike2ChildExchangeTest::SetUp();
    g_sent = &sent;
    g_ciphers = &ciphers;
    ike_send_set_hooks(IkeSendHooks{record_send, ike2_fragment_saved, ike_transport_tcp_connect});
    IkeReceiveHooks hooks;
    hooks.skCipher = &sa_cipher;
    ike2_set_message_codec();
    ike_receive_set_hooks(hooks);
    ike2_register_child_exchanges();
    // The inbound SAs a rekey names are active.
    engine.sadb.inSaStatus = [](uint32_t, uint32_t) { return 2u; };
    joinOnTheWire();
  }
  void TearDown() override {
    Ike2Sa::registerExchange(IKE2_CLASS_CHILD, nullptr);
    Ike2Sa::registerExchange(IKE2_CLASS_FOLLOWUP_KE, nullptr);
    ike_receive_set_hooks(IkeReceiveHooks{});
    ike_send_release_hooks();
    Ike2ChildExchangeTest::TearDown();
    g_sent = nullptr;
    g_ciphers = nullptr;
  }
  // A and B as the two ends of the wire: each end names the other's SPI, so that the messages' headers fit, and
  // seals and opens with its own keys.
  void joinOnTheWire() {
    ike_engine_set_peer_spi(engine, a, b->localSpi());
    ike_engine_set_peer_spi(engine, b, a->localSpi());
    for (Ike2Sa* sa : {a, b}) ciphers.emplace_back(sa, std::make_unique<Ike2VuzaroSkCipher>(sa->vuzaro()));
  }
  // A fresh pair of IKE SAs in place of A and B, joined on the wire.
  void freshPair() {
    a = add(false);
    b = add(true);
    joinOnTheWire();
  }
  void start(Ike2Sa* sa, IkeRequest& request) {
    auto* copy = static_cast<IkeRequest*>(request.clone());
    copy->setExchangeClass(IKE2_CLASS_CHILD);
    sa->runEvents(copy, 0);
  }
  // Delivers the last datagram sent to the other SA.
  void deliver(Ike2Sa* to) {
    ASSERT_FALSE(sent.empty());
    deliverBytes(to, sent.back().bytes);
  }
  void deliverBytes(Ike2Sa* to, std::vector<uint8_t> bytes) {
    const IkeEndpoint from = to->peerEndpoint(), local = to->localEndpoint();
    IkeInMessage m(IkeEndpointRecord{from.address, from.port, 17, 0},
                   IkeEndpointRecord{local.address, local.port, 17, 0}, bytes.data(),
                   static_cast<uint32_t>(bytes.size()));
    m.conditionA |= IKE_MSG_HANDED_OVER;
    ASSERT_TRUE(m.checkHeader());
    to->runEvents(&m, 0);
  }
  // Delivers a datagram to the SA its header names on the side it went to; false when that side has no such SA.
  bool route(const Sent& d) {
    for (const size_t at : {size_t{0}, size_t{8}}) {
      IkeSa* sa = ike_engine_get_sa(engine, wire::load_be64(d.bytes.data() + at));
      if (sa == nullptr) continue;
      const bool there = sa->localEndpoint().address == d.remote.address;
      if (there) deliverBytes(static_cast<Ike2Sa*>(sa), d.bytes);
      ike_engine_put_sa(engine, sa);
      if (there) return true;
    }
    return false;
  }
  // Delivers what was sent and what that draws, in order, until nothing is left; `lost` drops datagrams on the way.
  void exchangeAll(const std::function<bool(const Sent&)>& lost) {
    for (size_t next = 0; next < sent.size(); ++next) {
      const Sent d = sent[next];
      if (!lost(d)) route(d);
    }
    sent.clear();
  }
  // The exchange the responder keeps for its last answer.
  Ike2ExchangeCHILD* answered(Ike2Sa* sa, uint32_t id) {
    Ike2WindowSlot* slot = sa->peerWindow.slotForId(id);
    if (slot == nullptr) slot = &sa->peerWindow.baseSlot();
    return dynamic_cast<Ike2ExchangeCHILD*>(slot->exchange());
  }
  // The inner payloads of a datagram, opened with the keys of the SA it went to.
  std::vector<uint8_t> opened(const Sent& d, Ike2Sa* reader) {
    std::vector<uint8_t> m = d.bytes;
    const Ike2SkOpened o = ike2_sk_open(m.data(), static_cast<uint32_t>(m.size()), 28, *sa_cipher(*reader));
    if (o.error != 0 || o.status != 0) return {};
    firstInner = o.firstType;
    return std::vector<uint8_t>(m.begin() + o.innerOffset, m.begin() + o.innerOffset + o.innerLength);
  }
  // The same datagram with a Notify added behind its inner payloads, sealed again with the sender's keys.
  std::vector<uint8_t> withNotify(const Sent& d, Ike2Sa* sender, Ike2Sa* reader, uint16_t type,
                                  const std::vector<uint8_t>& data) {
    std::vector<uint8_t> inner = opened(d, reader);
    if (inner.empty()) return {};
    for (size_t at = 0; at + 4 <= inner.size();) {
      const size_t next = at + wire::load_be16(inner.data() + at + 2);
      if (next >= inner.size()) inner[at] = IKE2_PAYLOAD_NOTIFY;
      at = std::max(next, at + 4);
    }
    const size_t length = 8 + data.size();
    const uint8_t head[8] = {0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                             0, 0, static_cast<uint8_t>(type >> 8),   static_cast<uint8_t>(type)};
    inner.insert(inner.end(), head, head + 8);
    inner.insert(inner.end(), data.begin(), data.end());
    std::vector<uint8_t> m(d.bytes.begin(), d.bytes.begin() + 28);
    const uint32_t sk = ike2_sk_start(m, 16, *sa_cipher(*sender));
    m[sk] = firstInner;
    m.insert(m.end(), inner.begin(), inner.end());
    EXPECT_EQ(ike2_sk_close(m, sk, *sa_cipher(*sender)), 0u);
    return m;
  }
  static bool holdsNotify(const std::vector<uint8_t>& inner, uint16_t type) {
    const uint8_t bare[6] = {0, 8, 0, 0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    return std::search(inner.begin(), inner.end(), bare, bare + sizeof bare) != inner.end();
  }
  static bool holdsRun(const std::vector<uint8_t>& bytes, uint8_t value, size_t length) {
    size_t run = 0;
    for (const uint8_t b : bytes) {
      run = b == value ? run + 1 : 0;
      if (run >= length) return true;
    }
    return false;
  }

  // With fragmentation in use, a Child SA rekey whose MODP-4096 key exchange makes the messages too large for the
  // path goes out in fragments both ways: the responder collects the request's fragments in one exchange, in the
  // order they come, and answers the whole request once.
  void fragmentedRekey(bool reversed) {
    sadb.add(a, 1, S(0xA1), S(0xB1));
    sadb.add(b, 1, S(0xB1), S(0xA1));
    for (Ike2Sa* sa : {a, b}) sa->setSaFlags(sa->saFlags() | IKE2_SA_FRAGMENTATION | IKE2_SA_FRAGMENTING);
    IkeRequestRekeyIPsecSa rekey = rekeyRequest(S(0xA1));
    rekey.pfsMethod = 16;
    start(a, rekey);
    std::vector<Sent> request = sent;
    ASSERT_GT(request.size(), 1u) << (logged.empty() ? "" : logged.back());
    for (const Sent& d : request) EXPECT_EQ(d.bytes[16], IKE2_PAYLOAD_SKF);
    if (reversed) std::reverse(request.begin(), request.end());
    sent.clear();
    for (const Sent& d : request) deliverBytes(b, d.bytes);
    ASSERT_GT(sent.size(), 1u) << (logged.empty() ? "" : logged.back());
    for (const Sent& d : sent) {
      EXPECT_EQ(d.bytes[16], IKE2_PAYLOAD_SKF);
      EXPECT_EQ(d.bytes[19], 0x20);
      EXPECT_EQ(wire::load_be32(d.bytes.data() + 20), 0u);
    }
    EXPECT_EQ(engine.stats.read(IkeStat::ChildRekeysResponded), 1u);
    EXPECT_EQ(b->peerWindow.count, 0u);
    const std::vector<Sent> response = sent;
    sent.clear();
    for (const Sent& d : response) deliverBytes(a, d.bytes);
    EXPECT_EQ(engine.stats.read(IkeStat::ChildRekeysInitiated), 1u) << (logged.empty() ? "" : logged.back());
  }

  std::vector<Sent> sent;
  std::vector<std::pair<IkeSa*, std::unique_ptr<Ike2VuzaroSkCipher>>> ciphers;
  uint8_t firstInner = 0;
};

}  // namespace

TEST_F(Ike2ChildWireTest, ChildSaRekeyWithPfsTravelsInsideSk) {
  sadb.add(a, 1, S(0xA1), S(0xB1));
  sadb.add(b, 1, S(0xB1), S(0xA1));
  const uint64_t rekeys =
      engine.stats.read(IkeStat::ChildRekeysInitiated) + engine.stats.read(IkeStat::ChildRekeysResponded);
  nonceBytes = {0x31, 0x32};
  IkeRequestRekeyIPsecSa rekey = rekeyRequest(S(0xA1));
  rekey.pfsMethod = 19;
  start(a, rekey);
  ASSERT_EQ(sent.size(), 1u) << (logged.empty() ? "" : logged.back());
  const std::vector<uint8_t> request = sent[0].bytes;
  ASSERT_GT(request.size(), 28u);
  EXPECT_EQ(request[16], 46);  // SK first
  EXPECT_EQ(request[18], IKE2_TYPE_CREATE_CHILD_SA);
  EXPECT_EQ(request[19], 0x08);
  EXPECT_FALSE(holdsRun(request, 0x31, 32));  // the nonce is encrypted

  const uint64_t responded = engine.stats.read(IkeStat::ChildRekeysResponded);
  deliver(b);
  ASSERT_EQ(sent.size(), 2u) << (logged.empty() ? "" : logged.back());
  const std::vector<uint8_t> response = sent[1].bytes;
  EXPECT_EQ(response[16], 46);
  EXPECT_EQ(response[19], 0x20);
  EXPECT_FALSE(holdsRun(response, 0x32, 32));
  EXPECT_EQ(engine.stats.read(IkeStat::ChildRekeysResponded), responded + 1);
  // The initiator's exchange takes the response; it keys the same secret and ends, with the responder's.
  Ike2WindowSlot* own = a->ownWindow.slotForId(0);
  if (own == nullptr) own = &a->ownWindow.baseSlot();
  auto* init = dynamic_cast<Ike2ExchangeCHILD*>(own->exchange());
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->messageId(), 0u);
  const uint64_t before = engine.stats.read(IkeStat::ChildRekeysInitiated);
  deliver(a);
  EXPECT_EQ(engine.stats.read(IkeStat::ChildRekeysInitiated), before + 1) << (logged.empty() ? "" : logged.back());
  EXPECT_EQ(engine.stats.read(IkeStat::ChildRekeysInitiated) + engine.stats.read(IkeStat::ChildRekeysResponded),
            rekeys + 2);
  EXPECT_TRUE(sadb.deleted.empty());
}

TEST_F(Ike2ChildWireTest, FragmentedChildSaRekeyInOrder) { fragmentedRekey(false); }
TEST_F(Ike2ChildWireTest, FragmentedChildSaRekeyReversed) { fragmentedRekey(true); }

TEST_F(Ike2ChildWireTest, IkeSaRekeyMakesTheSuccessorsFromTheSaPayloads) {
  Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
  start(a, rekey);
  ASSERT_EQ(sent.size(), 1u) << (logged.empty() ? "" : logged.back());
  EXPECT_EQ(ike2_state_phase(a->state()), IKE2_PHASE_REKEYING);
  EXPECT_EQ(sent[0].bytes[16], 46);
  deliver(b);
  ASSERT_EQ(sent.size(), 2u) << (logged.empty() ? "" : logged.back());
  EXPECT_EQ(sent[1].bytes[19], 0x20);
  deliver(a);

  // Each old SA names its successor; the successors learnt each other's SPI from the SA payloads.
  const uint64_t a_new_spi = a->successorSpi(), b_new_spi = b->successorSpi();
  ASSERT_NE(a_new_spi, 0u) << (logged.empty() ? "" : logged.back());
  ASSERT_NE(b_new_spi, 0u);
  EXPECT_EQ(ike2_state_phase(a->state()), IKE2_STATE_OLD_SA);
  EXPECT_EQ(ike2_state_phase(b->state()), IKE2_STATE_OLD_SA);
  IkeSa* a_new = ike_engine_get_sa(engine, a_new_spi);
  IkeSa* b_new = ike_engine_get_sa(engine, b_new_spi);
  ASSERT_NE(a_new, nullptr);
  ASSERT_NE(b_new, nullptr);
  EXPECT_EQ(a_new->peerSpi(), b_new_spi);
  EXPECT_EQ(b_new->peerSpi(), a_new_spi);
  // Both successors took over: active, not left waiting with their first event.
  EXPECT_EQ(a_new->state(), 0xF7);
  EXPECT_EQ(b_new->state(), 0xF7);
  // Both keyed from the new key exchange and the old SK_d.
  const std::vector<uint8_t> skd = keyBytes(static_cast<Ike2Sa*>(a_new)->vuzaro().skd());
  EXPECT_GE(skd.size(), 32u);
  EXPECT_EQ(skd, keyBytes(static_cast<Ike2Sa*>(b_new)->vuzaro().skd()));
  EXPECT_NE(skd, keyBytes(a->vuzaro().skd()));
  ike_engine_put_sa(engine, a_new);
  ike_engine_put_sa(engine, b_new);
}

// RFC 5723 4.3: the rekey of an IKE SA that asks its gateway for tickets carries TICKET_REQUEST, and the
// gateway's TICKET_LT_OPAQUE in the answer becomes the successor's ticket record (its SPI, its SK_d) in the ticket
// file towards the gateway. Our gateway issues none and says nothing of tickets; a client SA that its gateway
// rekeys says in its answer that the successor wants one.
TEST_F(Ike2ChildWireTest, IkeSaRekeyAsksForTheSuccessorsTicket) {
  char folder[] = "/tmp/vt_child_ticket_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  engine.ticketFolder.set(folder);
  const bool enabled = ZOZIDUV::server.IKE.RESUMPTION_ENABLED.get();
  ZOZIDUV::server.IKE.RESUMPTION_ENABLED.set(true);
  CM::SetPresharedKey(IKE_RESUMPTION_KEY_NAME, "resumption key of this client");
  ike2_auth_set_ticket_keeper(engine, [](Ike2Exchange& x, Ike2Sa& sa) { (void)ike2_finish_ticket(x, sa); });
  // a is the client, which asked for tickets in its IKE_AUTH.
  a->setSaFlags(a->saFlags() | IKE2_SA_RESUMPTION);

  Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
  start(a, rekey);
  ASSERT_EQ(sent.size(), 1u) << (logged.empty() ? "" : logged.back());
  EXPECT_TRUE(holdsNotify(opened(sent[0], b), IKE2_N_TICKET_REQUEST));
  deliver(b);
  ASSERT_EQ(sent.size(), 2u) << (logged.empty() ? "" : logged.back());
  const std::vector<uint8_t> answer = opened(sent[1], a);
  ASSERT_FALSE(answer.empty());
  EXPECT_FALSE(holdsNotify(answer, IKE2_N_TICKET_REQUEST));
  const std::vector<uint8_t> ticket(40, 0xC7);
  std::vector<uint8_t> lt_opaque = {0, 0, 0x1C, 0x20};  // 7200 seconds
  lt_opaque.insert(lt_opaque.end(), ticket.begin(), ticket.end());
  deliverBytes(a, withNotify(sent[1], b, a, IKE2_N_TICKET_LT_OPAQUE, lt_opaque));
  ASSERT_NE(a->successorSpi(), 0u) << (logged.empty() ? "" : logged.back());
  auto* successor = static_cast<Ike2Sa*>(ike_engine_get_sa(engine, a->successorSpi()));
  ASSERT_NE(successor, nullptr);
  EXPECT_TRUE(successor->ticketReceived);
  std::vector<uint8_t> record_bytes;
  ASSERT_TRUE(ike_ticket_load(engine.ticketFolder, a->peerEndpoint().address, a->kind(), record_bytes));
  Ike2TicketRecord record;
  ASSERT_EQ(ike2_ticket_parse(record_bytes, static_cast<uint32_t>(engine.now()), &ike2_provider_ticket_cipher, record),
            0u);
  EXPECT_EQ(record.ticket, ticket);
  const uint64_t spi = successor->localSpi();
  EXPECT_EQ(std::memcmp(record.keyId.data(), &spi, 8), 0);
  EXPECT_EQ(record.skd, keyBytes(successor->vuzaro().skd()));
  EXPECT_NE(record.skd, keyBytes(a->vuzaro().skd()));
  ike_engine_put_sa(engine, successor);

  // The gateway rekeys the client's SA: its request asks nothing, the client's answer asks for the ticket.
  freshPair();
  a->setSaFlags(a->saFlags() | IKE2_SA_RESUMPTION);
  sent.clear();
  start(b, rekey);
  ASSERT_EQ(sent.size(), 1u) << (logged.empty() ? "" : logged.back());
  EXPECT_FALSE(holdsNotify(opened(sent[0], a), IKE2_N_TICKET_REQUEST));
  deliver(a);
  ASSERT_EQ(sent.size(), 2u) << (logged.empty() ? "" : logged.back());
  EXPECT_TRUE(holdsNotify(opened(sent[1], b), IKE2_N_TICKET_REQUEST));
  deliver(b);
  EXPECT_NE(b->successorSpi(), 0u);

  ike2_auth_set_ticket_keeper(engine, nullptr);
  CM::ClearPresharedKeys();
  ZOZIDUV::server.IKE.RESUMPTION_ENABLED.set(enabled);
  std::filesystem::remove_all(folder);
}

// Both sides rekey the same ESP SA at once and each request crosses the other on the wire: each responder links
// its answer to its own running request, and each initiator resolves the collision when its response comes.
TEST_F(Ike2ChildWireTest, CrossingChildSaRekeysAreResolvedOnBothSides) {
  struct Case {
    const char* name;
    uint8_t niA, niB, nrA, nrB;  // A's request, B's request, A's answer (to B), B's answer (to A)
    bool aDeletes;               // else B deletes
  };
  const Case cases[] = {
      {"A's Ni lowest", 0x10, 0x50, 0x60, 0x70, true},
      {"B's Nr to A lowest", 0x50, 0x60, 0x70, 0x10, true},
      {"B's Ni lowest", 0x50, 0x10, 0x60, 0x70, false},
      {"A's Nr to B lowest", 0x50, 0x60, 0x10, 0x70, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshPair();
    sadb.pairs.clear();
    sadb.add(a, 1, S(0xA1), S(0xB1));
    sadb.add(b, 1, S(0xB1), S(0xA1));
    logged.clear();
    sent.clear();
    const uint64_t collisions = engine.stats.read(IkeStat::ChildRekeyCollisions);
    IkeRequestRekeyIPsecSa rekeyA = rekeyRequest(S(0xA1)), rekeyB = rekeyRequest(S(0xB1));
    nonceBytes = {c.niA, c.niB, c.nrA, c.nrB};
    start(a, rekeyA);
    start(b, rekeyB);
    ASSERT_EQ(sent.size(), 2u);
    const std::vector<Sent> requests = sent;
    sent.clear();
    sent.push_back(requests[1]);
    deliver(a);  // B's request to A
    sent.push_back(requests[0]);
    deliver(b);  // A's request to B
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_TRUE(loggedText("Collision detected: simultaneous IPsec SA(s) rekeying"));
    const std::vector<Sent> responses = {sent[1], sent[3]};
    // Each initiator decides as its response comes; the side whose request made the redundant pair deletes it.
    const auto resolved = [this] {
      for (auto line = logged.rbegin(); line != logged.rend(); ++line)
        if (line->find("Previously detected collision resolved: ") != std::string::npos) return *line;
      return std::string();
    };
    sent.push_back(responses[1]);
    deliver(a);  // B's answer to A
    const std::string onA = resolved();
    sent.push_back(responses[0]);
    deliver(b);  // A's answer to B
    const std::string onB = resolved();
    EXPECT_NE(onA, onB);
    EXPECT_EQ(onA.find("peer won, erroneous IPsec SA(s) will be deleted") != std::string::npos, c.aDeletes) << onA;
    EXPECT_EQ(onB.find("peer won, erroneous IPsec SA(s) will be deleted") != std::string::npos, !c.aDeletes) << onB;
    EXPECT_EQ(engine.stats.read(IkeStat::ChildRekeyCollisions), collisions + 2);
  }
}

// Both sides rekey the IKE SA at once on the wire. The side whose exchange carried the lowest nonce made the
// redundant successor and deletes it with an INFORMATIONAL request on that successor's SPIs (the peer keeps it
// until told), which the peer's copy answers.
TEST_F(Ike2ChildWireTest, CrossingIkeSaRekeysDeleteTheRedundantSuccessorOnTheWire) {
  struct Case {
    const char* name;
    uint8_t niA, niB, nrA, nrB;  // A's request, B's request, A's answer (to B), B's answer (to A)
    bool aDeletes;               // else B deletes
  };
  const Case cases[] = {
      {"A's Ni lowest", 0x10, 0x50, 0x60, 0x70, true},
      {"B's Nr to A lowest", 0x50, 0x60, 0x70, 0x10, true},
      {"B's Ni lowest", 0x50, 0x10, 0x60, 0x70, false},
      {"A's Nr to B lowest", 0x50, 0x60, 0x10, 0x70, false},
  };
  ike2_register_info_exchange();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshPair();
    sent.clear();
    const uint64_t collisions = engine.stats.read(IkeStat::IkeRekeyCollisions);
    Ike2RequestRekeyIkeSa rekeyA(ike_reason(IKE2_REASON_LIFETIME), 1), rekeyB(ike_reason(IKE2_REASON_LIFETIME), 1);
    nonceBytes = {c.niA, c.niB, c.nrA, c.nrB};
    start(a, rekeyA);
    start(b, rekeyB);
    ASSERT_EQ(sent.size(), 2u);
    const std::vector<Sent> requests = sent;
    sent = {requests[1]};
    deliver(a);  // B's request to A
    sent.push_back(requests[0]);
    deliver(b);  // A's request to B
    ASSERT_EQ(sent.size(), 4u);
    const std::vector<Sent> responses = {sent[1], sent[3]};
    sent = {responses[1]};
    deliver(a);  // B's answer to A
    sent.push_back(responses[0]);
    deliver(b);  // A's answer to B
    EXPECT_EQ(engine.stats.read(IkeStat::IkeRekeyCollisions), collisions + 2);
    // The only INFORMATIONAL request goes from the deleting side on the successor its own request made.
    std::vector<Sent> deletes;
    for (const Sent& d : sent)
      if (d.bytes.size() > 28 && d.bytes[18] == IKE2_TYPE_INFORMATIONAL) deletes.push_back(d);
    ASSERT_EQ(deletes.size(), 1u);
    Ike2Sa* deleter = c.aDeletes ? a : b;
    Ike2Sa* other = c.aDeletes ? b : a;
    EXPECT_EQ(deletes[0].remote.address, deleter->peerEndpoint().address);
    EXPECT_EQ(deletes[0].bytes[19] & 0x28, 0x08);  // a request of the successor's initiator
    const uint64_t redundant = wire::load_be64(deletes[0].bytes.data()),
                   peer_copy = wire::load_be64(deletes[0].bytes.data() + 8);
    EXPECT_NE(redundant, deleter->localSpi());
    EXPECT_NE(redundant, deleter->successorSpi());
    EXPECT_NE(peer_copy, other->successorSpi());
    // The peer's copy of the redundant SA answers the delete.
    IkeSa* copy = ike_engine_get_sa(engine, peer_copy);
    ASSERT_NE(copy, nullptr);
    sent = {deletes[0]};
    deliver(static_cast<Ike2Sa*>(copy));
    ike_engine_put_sa(engine, copy);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].bytes[18], IKE2_TYPE_INFORMATIONAL);
    EXPECT_EQ(sent[1].bytes[19] & 0x20, 0x20);
    // The answer ends the redundant SA on the deleting side too.
    IkeSa* own = ike_engine_get_sa(engine, redundant);
    ASSERT_NE(own, nullptr);
    deliver(static_cast<Ike2Sa*>(own));
    ike_engine_put_sa(engine, own);
    IkeSa* left = ike_engine_get_sa(engine, redundant);
    EXPECT_EQ(left, nullptr);
    if (left != nullptr) ike_engine_put_sa(engine, left);
    a->setSuccessorSpi(0);
    b->setSuccessorSpi(0);
  }
  ike2_unregister_info_exchange();
}

// Crossing administrator rekeys of the IKE SA, B's request holding the lowest nonce, and B's answer to A's request
// lost on the way: B decides the collision first. The SA that A's request made survives, so the old SA is A's to
// delete; were B to delete it at once, A's own rekey would end without its answer, A would keep B's request's SA,
// which B deletes as redundant, and A would be left without an IKE SA. A sends its request again, B answers it from
// the copy it kept, and both sides end with the same successor.
TEST_F(Ike2ChildWireTest, CrossingIkeSaRekeysAgreeWhenAnAnswerIsLost) {
  ike2_register_info_exchange();
  constexpr uint32_t kReason = 0x00140000;
  nonceBytes = {0x50, 0x10, 0x60, 0x70};  // A's Ni, B's Ni, A's Nr (to B), B's Nr (to A)
  Ike2Sa* oldA = a;
  Ike2Sa* oldB = b;
  for (Ike2Sa* sa : {oldA, oldB}) {
    // The responder windows of the daemon's SAs, which keep an answer for a repeated request.
    sa->peerWindow.resizeWindow(4, true);
    sa->setState(0xE0);
  }
  IkeRequestRekeyIkeSa rekeyA(oldA, kReason), rekeyB(oldB, kReason);
  start(oldA, rekeyA);
  start(oldB, rekeyB);
  ASSERT_EQ(sent.size(), 2u);
  const Sent requestA = sent[0];
  const uint64_t oldSpis[2] = {wire::load_be64(requestA.bytes.data()), wire::load_be64(requestA.bytes.data() + 8)};
  const auto onOldSa = [&](const Sent& d) {
    return wire::load_be64(d.bytes.data()) == oldSpis[0] && wire::load_be64(d.bytes.data() + 8) == oldSpis[1];
  };
  const auto isDelete = [](const Sent& d) {
    return d.bytes[18] == IKE2_TYPE_INFORMATIONAL && (d.bytes[19] & 0x20) == 0;
  };
  bool answerLost = false;
  std::vector<Sent> bDeletesOld;
  exchangeAll([&](const Sent& d) {
    const bool fromB = d.remote.address == oldB->peerEndpoint().address;
    if (fromB && isDelete(d) && onOldSa(d)) bDeletesOld.push_back(d);
    // The first answer B sends on the old SA is the one to A's request.
    if (answerLost || !fromB || !onOldSa(d) || d.bytes[18] != IKE2_TYPE_CREATE_CHILD_SA || (d.bytes[19] & 0x20) == 0)
      return false;
    answerLost = true;
    return true;
  });
  ASSERT_TRUE(answerLost);
  EXPECT_TRUE(loggedText("peer won, erroneous IKE SA will be deleted"));
  EXPECT_TRUE(bDeletesOld.empty()) << "B deleted the old SA before A had its answer";
  // A's request again, a second later (the engine's clock stands still here): the answer B kept.
  const uint32_t idA = wire::load_be32(requestA.bytes.data() + 20);
  Ike2WindowSlot* kept = oldB->peerWindow.slotForId(idA);
  ASSERT_NE(kept, nullptr);
  kept->out.lastSendTime = 0;
  sent = {requestA};
  exchangeAll([](const Sent&) { return false; });
  EXPECT_TRUE(loggedText("peer lost and should delete erroneous IKE SA"));
  const uint64_t aSuccessor = oldA->successorSpi(), bSuccessor = oldB->successorSpi();
  IkeSa* aNew = ike_engine_get_sa(engine, aSuccessor);
  IkeSa* bNew = ike_engine_get_sa(engine, bSuccessor);
  ASSERT_NE(aNew, nullptr);
  ASSERT_NE(bNew, nullptr);
  EXPECT_EQ(aNew->peerSpi(), bSuccessor);
  EXPECT_EQ(bNew->peerSpi(), aSuccessor);
  for (IkeSa* sa : {aNew, bNew}) {
    EXPECT_FALSE(sa->isDying());
    EXPECT_GE(sa->state(), 0xF7);
    ike_engine_put_sa(engine, sa);
  }
  // The old SA is gone on both sides: A deleted it once its request had the survivor.
  EXPECT_TRUE(oldA->isDying());
  EXPECT_TRUE(oldB->isDying());
  oldA->setSuccessorSpi(0);
  oldB->setSuccessorSpi(0);
  ike2_unregister_info_exchange();
}

// An IKE SA rekey with ADDKE1 (X25519) and ADDKE3 (ECP-384) on the wire: CREATE_CHILD_SA, then two IKE_FOLLOWUP_KE
// exchanges, each carrying the link data and the KE payload of its method; both successors get the same keys.
TEST_F(Ike2ChildWireTest, AdditionalKeyExchangesFollowTheRekeyOnTheWire) {
  additional[0] = 0x0100A000;
  additional[2] = 0x01007500;
  freshPair();
  Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
  start(a, rekey);
  ASSERT_EQ(sent.size(), 1u) << (logged.empty() ? "" : logged.back());
  deliver(b);
  ASSERT_EQ(sent.size(), 2u) << (logged.empty() ? "" : logged.back());
  EXPECT_EQ(b->akeSlots.size(), 1u);
  deliver(a);
  const uint16_t methods[2] = {31, 20};
  for (uint32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(sent.size(), 3 + 2 * round) << (logged.empty() ? "" : logged.back());
    const std::vector<uint8_t> request = sent.back().bytes;
    EXPECT_EQ(request[16], 46);
    EXPECT_EQ(request[18], IKE2_TYPE_FOLLOWUP_KE);
    EXPECT_EQ(request[19], 0x08);
    // Opened with the responder's keys: the link data, then the KE payload of this round's method.
    std::vector<uint8_t> open = request;
    Ike2Vuzaro& keys = b->vuzaro();
    ASSERT_EQ(keys.unprotectInbound(open.data(), 32, static_cast<uint32_t>(open.size()) - keys.icvLength()), 0);
    const uint32_t inner = 32 + keys.ivLength();
    EXPECT_EQ(open[28], IKE2_PAYLOAD_NOTIFY);
    EXPECT_EQ((open[inner + 6] << 8) | open[inner + 7], IKE2_N_ADDITIONAL_KEY_EXCHANGE);
    const uint32_t ke = inner + ((open[inner + 2] << 8) | open[inner + 3]);
    EXPECT_EQ(open[inner], IKE2_PAYLOAD_KE);
    EXPECT_EQ((open[ke + 4] << 8) | open[ke + 5], methods[round]);
    deliver(b);
    ASSERT_EQ(sent.size(), 4 + 2 * round) << (logged.empty() ? "" : logged.back());
    EXPECT_EQ(sent.back().bytes[18], IKE2_TYPE_FOLLOWUP_KE);
    EXPECT_EQ(sent.back().bytes[19], 0x20);
    EXPECT_EQ(b->akeSlots.size(), round == 0 ? 1u : 0u);
    deliver(a);
  }
  EXPECT_EQ(sent.size(), 6u);
  const uint64_t a_new_spi = a->successorSpi(), b_new_spi = b->successorSpi();
  ASSERT_NE(a_new_spi, 0u) << (logged.empty() ? "" : logged.back());
  ASSERT_NE(b_new_spi, 0u);
  IkeSa* a_new = ike_engine_get_sa(engine, a_new_spi);
  IkeSa* b_new = ike_engine_get_sa(engine, b_new_spi);
  ASSERT_NE(a_new, nullptr);
  ASSERT_NE(b_new, nullptr);
  const std::vector<uint8_t> skd = keyBytes(static_cast<Ike2Sa*>(a_new)->vuzaro().skd());
  EXPECT_GE(skd.size(), 32u);
  EXPECT_EQ(skd, keyBytes(static_cast<Ike2Sa*>(b_new)->vuzaro().skd()));
  ike_engine_put_sa(engine, a_new);
  ike_engine_put_sa(engine, b_new);
}

// The responder lost the state the link data names: the follow-up draws STATE_NOT_FOUND inside SK and the
// initiator's rekey request runs again from the start.
TEST_F(Ike2ChildWireTest, UnknownLinkDataOnTheWireRunsTheRekeyAgain) {
  additional[0] = 0x0100A000;
  freshPair();
  Ike2RequestRekeyIkeSa rekey(ike_reason(IKE2_REASON_LIFETIME), 1);
  start(a, rekey);
  deliver(b);
  ASSERT_EQ(b->akeSlots.size(), 1u);
  // The waiting exchange moves to a key the initiator never got.
  const uint32_t key = b->akeSlots.begin()->first;
  ike2_ake_enter(b->akeSlots, key + 0x100, ike2_ake_take(b->akeSlots, key));
  deliver(a);
  ASSERT_EQ(sent.size(), 3u) << (logged.empty() ? "" : logged.back());
  EXPECT_EQ(sent[2].bytes[18], IKE2_TYPE_FOLLOWUP_KE);
  deliver(b);
  ASSERT_EQ(sent.size(), 4u) << (logged.empty() ? "" : logged.back());
  std::vector<uint8_t> answer = sent[3].bytes;
  Ike2Vuzaro& keys = a->vuzaro();
  ASSERT_EQ(keys.unprotectInbound(answer.data(), 32, static_cast<uint32_t>(answer.size()) - keys.icvLength()), 0);
  const uint32_t inner = 32 + keys.ivLength();
  EXPECT_EQ(answer[28], IKE2_PAYLOAD_NOTIFY);
  EXPECT_EQ((answer[inner + 6] << 8) | answer[inner + 7], IKE2_N_STATE_NOT_FOUND);
  const size_t parked = a->parkedRequests();
  deliver(a);
  // The rekey request runs again at once (it is not left parked in the rekey-retry state); the IKE SA lives on.
  EXPECT_EQ(a->parkedRequests(), parked);
  EXPECT_FALSE(a->isDying());
  ASSERT_EQ(sent.size(), 5u) << (logged.empty() ? "" : logged.back());
  EXPECT_EQ(sent[4].bytes[18], IKE2_TYPE_CREATE_CHILD_SA);
  EXPECT_EQ(ike2_state_phase(a->state()), IKE2_PHASE_REKEYING);
}

// The peer refuses a Child SA rekey with TEMPORARY_FAILURE while it rekeys its IKE SA. The retry is a new request:
// it takes the next message ID, and the peer answers it afresh instead of repeating its cached refusal.
TEST_F(Ike2ChildWireTest, TemporaryFailureRetryTakesTheNextMessageId) {
  sadb.add(a, 1, S(0xA1), S(0xB1));
  sadb.add(b, 1, S(0xB1), S(0xA1));
  b->setState(IKE2_PHASE_REKEYING);
  IkeRequestRekeyIPsecSa rekey = rekeyRequest(S(0xA1));
  start(a, rekey);
  ASSERT_EQ(sent.size(), 1u) << (logged.empty() ? "" : logged.back());
  const auto message_id = [](const std::vector<uint8_t>& bytes) {
    return (uint32_t{bytes[20]} << 24) | (uint32_t{bytes[21]} << 16) | (uint32_t{bytes[22]} << 8) | bytes[23];
  };
  const uint32_t rounds = 3;
  for (uint32_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const size_t before = sent.size();
    ASSERT_EQ(sent.back().bytes[18], IKE2_TYPE_CREATE_CHILD_SA);
    EXPECT_EQ(sent.back().bytes[19], 0x08);
    EXPECT_EQ(message_id(sent.back().bytes), round);
    const uint64_t refusals = engine.stats.read(IkeStat::TemporaryFailuresOwn);
    deliver(b);
    ASSERT_EQ(sent.size(), before + 1) << (logged.empty() ? "" : logged.back());
    EXPECT_EQ(sent.back().bytes[19], 0x20);
    EXPECT_EQ(message_id(sent.back().bytes), round);
    // A fresh answer: the responder refused this request itself instead of repeating a stored answer.
    EXPECT_EQ(engine.stats.read(IkeStat::TemporaryFailuresOwn), refusals + 1);
    deliver(a);
    EXPECT_FALSE(a->isDying());
    ASSERT_NE(a->timerIdOf(IKE2_TIMER_START), 0u);
    // The start timer brings the request back after its delay.
    for (uint32_t ticks = 0; ticks < 10 && sent.size() == before + 1; ++ticks) engine.timers.runTick();
    ASSERT_EQ(sent.size(), before + 2) << (logged.empty() ? "" : logged.back());
  }
  EXPECT_EQ(message_id(sent.back().bytes), rounds);
}

// A rekey must keep the rekeyed bundle's selectors: a request under other selectors is answered with
// TS_UNACCEPTABLE alone, before anything of it is answered; neither side installs anything and the old Child SA
// stays as it was on both. The daemon's policy decides, over a policy text whose rule has proposals.
TEST_F(Ike2ChildWireTest, ChildSaRekeyUnderOtherSelectorsIsRefusedAlone) {
  const char* const text = R"(# encoding: UTF-8
header h ( title = "rekey" )
filter f ( local = netobj( ip = 10.0.2.0/24 ) peer = netobj( ip = 10.0.1.0/24 ) rules = ( viaGw ) )
rule_ipsec viaGw ( keyman = gw tunnels = tunnel( remote = netip( ip = 10.0.0.1 ) local = netip( ip = 10.0.0.2 ) )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )
rule_isakmp gw ( remote = ikepeer( ip = 10.0.0.1 ) keyman = proto_ike( auth_mm = office ) )
auth_ike_key office ( secret = k1 id_local = ipsecid( name_host = "gw.example" )
                      id_remote = ipsecid( name_host = "peer.example" ) )
)";
  std::string why;
  LPCFG::lsp_t* lsp = lpcfg_load_lsp(text, std::char_traits<char>::length(text), nullptr, &why);
  ASSERT_NE(lsp, nullptr) << why;
  LPCFG::lsp_install(lsp, nullptr);
  uint32_t rule = 0;
  {
    // The kernel-level algorithms active, as a kernel crypto plug-in offering them makes them.
    auto guard = LPCFG::lsp_lock_exclusive();
    for (LPCFG::alg_t* alg : LPCFG::lsp_installed().algs.byName)
      if (alg->location == 1 && alg->algId != 0) alg->available = 1;
    for (const LPCFG::rule_ipsec_t* r : LPCFG::lsp_ipsec_rules())
      if (r->name == "viaGw") rule = r->id;
  }
  ASSERT_NE(rule, 0u);
  sadb.add(a, 1, S(0xA1), S(0xB1));
  sadb.add(b, 1, S(0xB1), S(0xA1));
  // B's bundle of the rekeyed SA holds one host of A's network only (ours local).
  auto bundle = std::make_unique<lpsadb_bundle>();
  bundle->id = 1;
  bundle->selectors.local = selectors.remote;
  bundle->selectors.remote = selectors.local;
  bundle->selectors.remote.second = bundle->selectors.remote.first;
  bundle->ipsec_rule = rule;
  const IkeSelectorPair kept = bundle->selectors;
  auto* pair = new lpsadb_sa_pair;
  pair->bundle = bundle.get();
  pair->pair_id = lpsadb_pair_id(1, LPSADB_SLOT_ESP);
  pair->in.protocol = pair->out.protocol = LPSADB_PROTO_ESP;
  pair->out.flags = LPSADB_SAF_OUTBOUND;
  pair->in.sa_index = lpsadb_sa_index(pair->pair_id, 0);
  pair->out.sa_index = lpsadb_sa_index(pair->pair_id, 1);
  pair->in.spi = S(0xB1);
  pair->out.spi = S(0xA1);
  bundle->esp = pair;
  lpsadb_owner owner;
  owner.saref = b->localSpi();
  {
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    lpsadb_index_sa_pair(lpsadb_insert_bundle(std::move(bundle), owner)->esp);
  }
  // The daemon's answers; the IKE SA's own proposals (its IKE rule is none of the text's) are given here.
  Ike2ChildSaPolicy policy = ike2_child_sa_policy_queries();
  policy.proposals = [](Ike2Sa&, IkeSaSingleProposal& out) {
    out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x64002F20, false);
    out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
    return true;
  };
  policy.rekeyProposals = nullptr;
  ike2_child_set_sa_policy(engine, policy);
  // Under the bundle's own selectors its rule takes the rekey: only the selectors refuse the request below.
  const uint32_t rekeyed[3] = {0, S(0xB1), 0};
  IkeSaSingleProposal ruled(nullptr, 0);
  EXPECT_TRUE(policy.requestProposals(*b, rekeyed, kept, ruled));

  IkeRequestRekeyIPsecSa rekey = rekeyRequest(S(0xA1));
  start(a, rekey);
  ASSERT_EQ(sent.size(), 1u) << (logged.empty() ? "" : logged.back());
  deliver(b);
  ASSERT_EQ(sent.size(), 2u) << "one answer, at once";
  const std::vector<uint8_t> inner = opened(sent[1], a);
  EXPECT_EQ(firstInner, IKE2_PAYLOAD_NOTIFY);
  EXPECT_TRUE(holdsNotify(inner, IKE2_N_TS_UNACCEPTABLE));
  EXPECT_EQ(inner.size(), 8u) << "the notification alone";
  EXPECT_EQ(sadb.outSaStatus(*b, 1, S(0xA1)), Ike2OutSaStatus::Active);
  {
    lpsadb_shared_guard guard;
    lpsadb_lock_shared(guard);
    const lpsadb_sa_pair* old = lpsadb_find_in_sa_pair(LPSADB_PROTO_ESP, S(0xB1));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->out.spi, S(0xA1));
  }
  const uint64_t rekeys = engine.stats.read(IkeStat::ChildRekeysInitiated);
  deliver(a);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(engine.stats.read(IkeStat::ChildRekeysInitiated), rekeys);
  EXPECT_EQ(sadb.outSaStatus(*a, 1, S(0xB1)), Ike2OutSaStatus::Active);
  EXPECT_TRUE(sadb.deleted.empty());
  EXPECT_FALSE(a->isDying());
  ike2_child_set_sa_policy(engine, Ike2ChildSaPolicy{});
  {
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    lpsadb_clear_tables();
  }
  LPCFG::lsp_clear();
}
