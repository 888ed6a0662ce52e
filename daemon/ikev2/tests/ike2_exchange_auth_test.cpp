// The IKE_AUTH exchange between two of our SAs in one process, keyed from one SKEYSEED: identities and preshared-key
// AUTH in both directions (checked against OpenSSL's HMAC), RFC 8784 PPK choices, error notifications of a
// response, the hand-over from IKE_SA_INIT and the registration of class 9.
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <memory>
#include <random>

#include <vt_test/depth.h>
#include <wire/bytes.h>

#include "ike2_auth_pair.h"
#include "ike2_exchange_auth_child_rows.h"
#include "ike2_exchange_auth_ppk_rows.h"
#include "ikev2/payloads/ike2_ppk.h"

using namespace ike2_auth_test;

namespace {

using Ike2AuthExchangeTest = Ike2AuthPair;

TEST_F(Ike2AuthExchangeTest, PresharedKeyBothWaysMatchesRfcComputation) {
  start();
  identities();
  EXPECT_EQ(initiator->wireType(), IKE2_TYPE_AUTH);
  EXPECT_EQ(initiator->kind(), IKE2_CLASS_AUTH);
  // ID payload bodies: FQDN type 2 and RFC822 type 3, three reserved bytes.
  EXPECT_EQ(initiator->ownIdBody(), cat({{2, 0, 0, 0}, text_bytes("client.example")}));
  EXPECT_EQ(responder->peerIdBody(), initiator->ownIdBody());

  Bytes auth_i, auth_r;
  ASSERT_TRUE(initiator->buildAuth(psk, auth_i));
  ASSERT_EQ(auth_i.size(), 8u + 32u);
  EXPECT_EQ(Bytes(auth_i.begin(), auth_i.begin() + 8), (Bytes{0, 0, 0, 40, 2, 0, 0, 0}));
  EXPECT_EQ(Bytes(auth_i.begin() + 8, auth_i.end()), expected_auth(true, "correct horse battery staple", skPi));
  EXPECT_TRUE(responder->verifyPeerAuth(psk, auth_i.data() + 8, 32));
  EXPECT_TRUE(responder->peerVerified());

  ASSERT_TRUE(responder->buildAuth(psk, auth_r));
  EXPECT_EQ(Bytes(auth_r.begin() + 8, auth_r.end()), expected_auth(false, "correct horse battery staple", skPr));
  EXPECT_TRUE(initiator->verifyPeerAuth(psk, auth_r.data() + 8, 32));
  // The two directions differ: a reflected AUTH is refused.
  EXPECT_NE(auth_i, auth_r);
  EXPECT_EQ(initiator->status(), ike_xchg_status(IKE_XCHG_NOT_STARTED));
}

TEST_F(Ike2AuthExchangeTest, FailuresTable) {
  struct Case {
    const char* what;
    int kind;  // 0 wrong key, 1 flipped byte, 2 short value, 3 missing named key, 4 empty own identity
    uint32_t status;
    uint32_t detail;
    size_t log106;
  };
  const Case cases[] = {
      {"another preshared key", 0, ike_xchg_status(IKE_XCHG_AUTH_FAILED, IKE2_N_AUTHENTICATION_FAILED), 0, 1},
      {"a flipped byte", 1, ike_xchg_status(IKE_XCHG_AUTH_FAILED, IKE2_N_AUTHENTICATION_FAILED), 0, 1},
      {"a short value", 2, ike_xchg_status(IKE_XCHG_AUTH_FAILED, IKE2_N_AUTHENTICATION_FAILED), 0, 1},
      {"no such named key", 3, ike_xchg_status(IKE_XCHG_CRYPTO_FAILED), 213, 0},
      {"no own identity", 4, ike_xchg_status(IKE2_AUTH_STATUS_CREDENTIAL), 501, 0},
  };
  CM::SetPresharedKey("other", "not the same key");
  for (const Case& c : cases) {
    TearDown();
    logged.clear();
    initiator = responder = nullptr;
    SetUp();
    CM::SetPresharedKey("other", "not the same key");
    start();
    if (c.kind == 4) {
      Identity none{5, ""};
      Bytes payload;
      EXPECT_FALSE(initiator->setOwnIdentity(none.id, payload)) << c.what;
      EXPECT_EQ(initiator->status(), c.status) << c.what;
      EXPECT_EQ(initiator->statusDetail(), c.detail) << c.what;
      continue;
    }
    identities();
    Bytes auth;
    const Ike2AuthCredential other{IKE2_CRED_NAMED_PSK, "other", 0};
    ASSERT_TRUE(initiator->buildAuth(c.kind == 0 ? other : psk, auth)) << c.what;
    if (c.kind == 1) auth.back() ^= 1;
    const uint32_t length = c.kind == 2 ? 16 : 32;
    const Ike2AuthCredential missing{IKE2_CRED_NAMED_PSK, "nobody", 0};
    EXPECT_FALSE(responder->verifyPeerAuth(c.kind == 3 ? missing : psk, auth.data() + 8, length)) << c.what;
    EXPECT_FALSE(responder->peerVerified());
    EXPECT_EQ(responder->status(), c.status) << c.what;
    EXPECT_EQ(responder->statusDetail(), c.detail) << c.what;
    EXPECT_EQ(lines(IKE2_LOG_AUTH_FAILED).size(), c.log106) << c.what;
  }
}

TEST_F(Ike2AuthExchangeTest, PpkTable) {
  const Bytes known = text_bytes("ppk-one"), unknown = text_bytes("ppk-two");
  struct Case {
    const char* what;
    bool initiatorMandatory;
    Bytes sentId;
    Ike2PpkRule rule;
    bool sendNoPpkAuth;
    bool verified;
    bool ppkUsed;
    uint32_t log;  // the log message the responder writes
  };
  const Case cases[] = {
      {"mandatory both", true, known, {{known}, true}, false, true, true, IKE2_LOG_PPK_USED},
      {"optional, known", false, known, {{unknown, known}, false}, true, true, true, IKE2_LOG_PPK_USED},
      {"unknown, optional, NO_PPK_AUTH", false, unknown, {{known}, false}, true, true, false, IKE2_LOG_PPK_NOT_VALID},
      {"unknown, optional, without NO_PPK_AUTH",
       true,
       unknown,
       {{known}, false},
       false,
       false,
       false,
       IKE2_LOG_AUTH_FAILED},
      {"unknown, mandatory rule", false, unknown, {{known}, true}, true, false, false, IKE2_LOG_PPK_NOT_VALID},
      {"rule without PPKs", false, known, {{}, false}, true, false, false, IKE2_LOG_NO_VALID_PPK_ID},
  };
  for (const Case& c : cases) {
    TearDown();
    logged.clear();
    initiator = responder = nullptr;
    SetUp();
    start();
    identities();
    const Bytes skd_before = key_bytes(sa[0]->vuzaro().skd());
    // The initiator mixes its PPK in; an optional one leaves NO_PPK_AUTH for the responder.
    Identity ppk_id{10, std::string(c.sentId.begin(), c.sentId.end())};
    const std::string ppk_name(c.sentId.begin(), c.sentId.end());
    CM::SetPresharedKey("ppk-two", "the initiator's other post-quantum key");
    ASSERT_TRUE(initiator->useOwnPpk(ppk_id.id, ppk_name.c_str(), c.initiatorMandatory, psk)) << c.what;
    EXPECT_EQ(initiator->noPpkAuth().empty(), c.initiatorMandatory) << c.what;
    EXPECT_EQ(lines(IKE2_LOG_PPK_USED).size(), 1u) << c.what;
    Bytes auth;
    ASSERT_TRUE(initiator->buildAuth(psk, auth)) << c.what;
    auth.erase(auth.begin(), auth.begin() + 8);
    logged.clear();
    Ike2PpkRequest received{true, c.sentId, c.sendNoPpkAuth};
    const bool ok = responder->responderPpk(received, c.rule, "ppk-one", psk, auth,
                                            c.sendNoPpkAuth ? initiator->noPpkAuth() : Bytes{});
    EXPECT_EQ(ok, c.verified) << c.what;
    EXPECT_EQ(responder->ppkUsed(), c.ppkUsed) << c.what;
    EXPECT_FALSE(lines(c.log).empty()) << c.what;
    if (!c.verified) {
      EXPECT_EQ(responder->status(), ike_xchg_status(IKE_XCHG_AUTH_FAILED, IKE2_N_AUTHENTICATION_FAILED)) << c.what;
      continue;
    }
    // The response, under the keys the responder settled on, and the initiator's view of it.
    Bytes auth_r;
    ASSERT_TRUE(responder->buildAuth(psk, auth_r)) << c.what;
    ASSERT_TRUE(initiator->ppkAfterResponse(c.ppkUsed)) << c.what;
    EXPECT_EQ(initiator->ppkUsed(), c.ppkUsed) << c.what;
    // The IKE SAs keep the PPK identity only when the PPK was used.
    EXPECT_EQ(sa[0]->ppkId().length, c.ppkUsed ? c.sentId.size() : 0u) << c.what;
    EXPECT_EQ(sa[1]->ppkId().length, c.ppkUsed ? c.sentId.size() : 0u) << c.what;
    EXPECT_TRUE(initiator->verifyPeerAuth(psk, auth_r.data() + 8, 32)) << c.what;
    // Both SK_d agree, and differ from the SK_d before the PPK exactly when it was used.
    EXPECT_EQ(key_bytes(sa[0]->vuzaro().skd()), key_bytes(sa[1]->vuzaro().skd())) << c.what;
    EXPECT_EQ(key_bytes(sa[0]->vuzaro().skd()) != skd_before, c.ppkUsed) << c.what;
  }
}

TEST_F(Ike2AuthExchangeTest, PpkMixMatchesRfc8784) {
  start();
  identities();
  Identity ppk_id{10, "ppk-one"};
  const Bytes skd_before = key_bytes(sa[0]->vuzaro().skd());
  ASSERT_TRUE(initiator->useOwnPpk(ppk_id.id, "ppk-one", true, psk));
  Bytes auth;
  ASSERT_TRUE(initiator->buildAuth(psk, auth));
  // SK_pi' = prf+(PPK, SK_pi): the first block is prf(PPK, SK_pi | 0x01), SHA-256's 32 bytes.
  const Bytes ppk = text_bytes("a post-quantum preshared key of some length");
  const Bytes sk_pi_mixed = hmac(ppk, cat({skPi, {1}}));
  EXPECT_EQ(Bytes(auth.begin() + 8, auth.end()), expected_auth(true, "correct horse battery staple", sk_pi_mixed));
  ASSERT_TRUE(initiator->ppkAfterResponse(true));
  EXPECT_EQ(key_bytes(sa[0]->vuzaro().skd()), hmac(ppk, cat({skd_before, {1}})));
  // A PPK the certificate manager does not hold: status 97 detail 1100.
  Identity missing{10, "ppk-missing"};
  EXPECT_FALSE(responder->useOwnPpk(missing.id, "ppk-missing", true, psk));
  EXPECT_EQ(responder->status(), ike_xchg_status(IKE_XCHG_INTERNAL_ERROR));
  EXPECT_EQ(responder->statusDetail(), 1100u);
}

// The PPK ID type of the peer's PPK_IDENTITY stays with its identity: a PPK_ID_FIXED one is used and kept as kind
// 11; a type unknown here is logged (125) and names no PPK of the rule.
TEST_F(Ike2AuthExchangeTest, PeerPpkIdType) {
  start();
  identities();
  Identity fixed{IKE2_PPK_ID_FIXED_KIND, "ab"};
  ASSERT_TRUE(initiator->useOwnPpk(fixed.id, "ppk-one", true, psk));
  Bytes auth;
  ASSERT_TRUE(initiator->buildAuth(psk, auth));
  auth.erase(auth.begin(), auth.begin() + 8);
  Bytes notify = {0, 0, 0, 11, 0, 0, 0x40, 0x34, 2, 'a', 'b'};
  ReceivedMessage received;
  EXPECT_TRUE(ike2_auth_ppk_rows::take_ppk_identity(*responder, received.m, notify.data(), IKE2_N_PPK_IDENTITY));
  EXPECT_EQ(received.m.errorCode(), 0u);
  EXPECT_EQ(responder->ppkRequest.peerPpkKind, IKE2_PPK_ID_FIXED_KIND);
  EXPECT_EQ(responder->ppkRequest.peerPpkId, text_bytes("ab"));
  logged.clear();
  ASSERT_TRUE(responder->responderPpk(responder->ppkRequest, {{text_bytes("ab")}, true}, "ppk-one", psk, auth, {}));
  EXPECT_EQ(sa[1]->ppkId().kind, IKE2_PPK_ID_FIXED_KIND);
  ASSERT_EQ(lines(IKE2_LOG_PPK_USED).size(), 1u);
  EXPECT_NE(lines(IKE2_LOG_PPK_USED)[0].find("(FIXED="), std::string::npos) << lines(IKE2_LOG_PPK_USED)[0];
  EXPECT_TRUE(lines(125).empty());

  notify[8] = 7;
  Ike2ExchangeAUTH* other = new Ike2ExchangeAUTH(sa[1], nullptr);
  EXPECT_TRUE(ike2_auth_ppk_rows::take_ppk_identity(*other, received.m, notify.data(), IKE2_N_PPK_IDENTITY));
  EXPECT_TRUE(other->ppkRequest.peerSentPpkId);
  EXPECT_EQ(other->ppkRequest.peerPpkKind, 0u);
  EXPECT_TRUE(other->ppkRequest.peerPpkId.empty());
  EXPECT_EQ(lines(125), std::vector<std::string>{"IKE\tUnknown PPK ID type (7)"});
  IkeExchange::destroy(other);
}

// IPCOMP_SUPPORTED carries its CPI right behind the header: with an SPI (which the CPI would otherwise be read from)
// or about another protocol it is refused with the message error, and no offer is taken.
TEST_F(Ike2AuthExchangeTest, IpcompSupportedPassesThePlainChecks) {
  start();
  struct Row {
    const char* name;
    Bytes notify;
    uint32_t error, detail;
  };
  const Row rows[] = {
      {"DEFLATE", {0, 0, 0, 11, 0, 0, 0x40, 0x03, 0x12, 0x34, 2}, 0, 0},
      {"with an ESP SPI", {0, 0, 0, 15, IKE2_PROTO_ESP, 4, 0x40, 0x03, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 2}, 147, 4},
      {"with an SPI about the IKE SA", {0, 0, 0, 13, 0, 2, 0x40, 0x03, 0x12, 0x34, 0x9A, 0xBC, 2}, 147, 2},
      {"another protocol", {0, 0, 0, 11, 9, 0, 0x40, 0x03, 0x12, 0x34, 2}, 154, 9},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Ike2ExchangeAUTH* x = new Ike2ExchangeAUTH(sa[1], nullptr);
    ReceivedMessage received;
    EXPECT_TRUE(ike2_auth_child_rows::take_notify(*x, received.m, row.notify.data(), IKE2_N_IPCOMP_SUPPORTED));
    EXPECT_EQ(received.m.errorCode(), row.error);
    EXPECT_EQ(received.m.detail(), row.detail);
    EXPECT_EQ(x->ipcompOffers().size(), row.error == 0 ? 1u : 0u);
    IkeExchange::destroy(x);
  }
}

// The layout's reader of the gateway's CP payload logs the attributes it skips (message 81) at log level 2 and up.
TEST_F(Ike2AuthExchangeTest, SkippedConfigurationAttributesAreLogged) {
  start();
  IkePayloadReader take_cp = nullptr;
  for (const IkePayloadEntry* e = initiator->initialTable(); !(e->type == 0 && e->feature == IKE_PT_END); ++e)
    if (e->type == IKE2_PAYLOAD_CP) take_cp = e->reader;
  ASSERT_NE(take_cp, nullptr);
  // CFG_REPLY with an IP4.Address of five octets.
  const Bytes reply = {0, 0, 0, 17, IKE2_CFG_REPLY, 0, 0, 0, 0, 1, 0, 5, 10, 0, 0, 5, 9};
  for (int32_t level : {1, 2}) {
    SCOPED_TRACE(level);
    IkeSa::Negotiated n = sa[0]->negotiated();
    n.log_level = level;
    sa[0]->setNegotiated(n);
    initiator->cfg = {};
    initiator->cfg.sentType = IKE2_CFG_REQUEST;
    logged.clear();
    ReceivedMessage received;
    EXPECT_TRUE(take_cp(*initiator, received.m, reply.data(), 0));
    EXPECT_EQ(received.m.errorCode(), 0u);
    EXPECT_TRUE(initiator->cfg.received.attributes.empty());
    const std::vector<std::string> expected = {
        "IKE\tAttribute IP4.Address ignored: invalid data length (5, expected 4)"};
    EXPECT_EQ(lines(81), level > 1 ? expected : std::vector<std::string>{});
  }
}

// A responder refuses the Child SA of a TSi it cannot read (TS_UNACCEPTABLE), and its log line shows the value at
// fault: the TS type, or the protocol whose ports are not 0 to 65535.
TEST_F(Ike2AuthExchangeTest, UnreadableSelectorsAreLoggedWithTheirValue) {
  start();
  const IkePayloadEntry* tsi = nullptr;
  for (const IkePayloadEntry* e = responder->initialTable(); !(e->type == 0 && e->feature == IKE_PT_END); ++e)
    if (tsi == nullptr && e->type == IKE2_PAYLOAD_TSI) tsi = e;
  ASSERT_NE(tsi, nullptr);
  struct Row {
    Bytes payload;
    const char* logged;
  };
  const Row rows[] = {
      {{0, 0, 0, 24, 1, 0, 0, 0, 9, 6, 0, 16, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1, 10, 0, 0, 1},
       "IKE\tPayload malformed (TSi): Invalid Traffic Selector Type (9)"},
      {{0, 0, 0, 24, 1, 0, 0, 0, 7, 47, 0, 16, 0, 0, 0, 80, 10, 0, 0, 1, 10, 0, 0, 1},
       "IKE\tPayload malformed (TSi): Invalid Protocol information for protocol 47"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.logged);
    Ike2ExchangeAUTH exchange(sa[1], nullptr);
    logged.clear();
    ReceivedMessage received;
    EXPECT_TRUE(tsi->reader(exchange, received.m, r.payload.data(), tsi->parameter));
    EXPECT_EQ(received.m.errorCode(), 0u);
    EXPECT_EQ(exchange.child.refusal, IKE2_N_TS_UNACCEPTABLE);
    EXPECT_EQ(lines(105), std::vector<std::string>{r.logged});
  }
}

// The initiator's CFG_REQUEST asks for what the configuration client wants: the inner address always, the DNS
// servers (3) and domain (25) unless IKECFG_DNS is off. Each attribute goes empty, in the client's order.
TEST_F(Ike2AuthExchangeTest, ConfigurationRequestFollowsIkecfgDns) {
  start();
  IkePayloadWriter write_cp = nullptr;
  for (const IkePayloadEntry* e = initiator->initialTable(); !(e->type == 0 && e->feature == IKE_PT_END); ++e)
    if (e->type == IKE2_PAYLOAD_CP && e->writer != nullptr) write_cp = e->writer;
  ASSERT_NE(write_cp, nullptr);
  const int32_t saved = ZOZIDUV::server.IKE.IKECFG_DNS.get();
  const struct {
    int32_t mode;
    Bytes attributes;
  } rows[] = {
      {2, {0, 1, 0, 0, 0, 3, 0, 0, 0, 25, 0, 0}},
      {0, {0, 1, 0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    ZOZIDUV::server.IKE.IKECFG_DNS.set(row.mode);
    initiator->cfg = {};
    initiator->setConfigMode(IKE2_AUTH_CFG_REQUEST);
    IkeOutMessage m;
    IkeBuildCursor c{};
    ASSERT_TRUE(m.reset(*initiator, c));
    const uint32_t before = m.length(), status = initiator->status();
    EXPECT_TRUE(write_cp(*initiator, m, UINT32_MAX, nullptr, 0, 0));
    EXPECT_EQ(initiator->status(), status);
    ASSERT_EQ(m.length() - before, 8 + row.attributes.size());
    const uint8_t* cp = m.data() + before;
    EXPECT_EQ(wire::load_be16(cp + 2), 8 + row.attributes.size());
    EXPECT_EQ(cp[4], IKE2_CFG_REQUEST);
    EXPECT_EQ(Bytes(cp + 8, cp + 8 + row.attributes.size()), row.attributes);
  }
  ZOZIDUV::server.IKE.IKECFG_DNS.set(saved);
}

TEST_F(Ike2AuthExchangeTest, ErrorNotificationsTable) {
  struct Case {
    uint16_t type;
    bool goesOn;
    bool childDropped;
    uint8_t config;
    bool log108;
  };
  const Case cases[] = {
      {16384, true, false, IKE2_AUTH_CFG_INITIAL, false},  // INITIAL_CONTACT: not an error
      {14, true, true, IKE2_AUTH_CFG_INITIAL, false},      // NO_PROPOSAL_CHOSEN
      {38, true, true, IKE2_AUTH_CFG_INITIAL, false},      // TS_UNACCEPTABLE
      {36, true, true, 0, false},                          // INTERNAL_ADDRESS_FAILURE
      {37, true, true, 0, false},                          // FAILED_CP_REQUIRED
      {24, false, false, IKE2_AUTH_CFG_INITIAL, true},     // AUTHENTICATION_FAILED
      {7, false, false, IKE2_AUTH_CFG_INITIAL, false},     // INVALID_SYNTAX
  };
  for (const Case& c : cases) {
    logged.clear();
    Ike2ExchangeAUTH exchange(sa[0], &IkeRequestCheckLiveness::instance());
    exchange.conditions[IKE2_AUTH_CHILD_BYTE] = 1;
    EXPECT_EQ(exchange.takeErrorNotify(c.type), c.goesOn) << c.type;
    EXPECT_EQ(exchange.childDropped(), c.childDropped) << c.type;
    EXPECT_EQ(exchange.conditions[IKE2_AUTH_CHILD_BYTE], c.childDropped ? 0 : 1) << c.type;
    EXPECT_EQ(exchange.configMode(), c.config) << c.type;
    EXPECT_EQ(lines(IKE2_LOG_PEER_AUTH_FAILED).size(), c.log108 ? 1u : 0u) << c.type;
    if (!c.goesOn) {
      EXPECT_EQ(exchange.statusCode(), 105u) << c.type;
    }
  }
}

TEST_F(Ike2AuthExchangeTest, FollowsIkeSaInitAndRegistersClassNine) {
  struct Case {
    int fragmentation;
    bool announced;
    bool saFlag;
  };
  const Case cases[] = {{2, true, true}, {1, true, false}, {2, false, false}};
  for (const Case& c : cases) {
    ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(c.fragmentation);
    sa[0]->setSaFlags(sa[0]->saFlags() & ~IKE2_AUTH_SAF_FRAGMENTS);
    auto* init = new TestCreateIkeSa(sa[0], &IkeRequestCheckLiveness::instance());
    init->storedRequest = request;
    init->storedResponse = response;
    init->nonces() = nonces;
    if (c.announced) init->flags |= IKE2_AUTH_XF_FRAGMENTATION;
    Ike2AuthHandOver h;
    h.initiatorNonceLength = 32;
    h.skPi = std::exchange(skp[0][0], 0);
    h.skPr = std::exchange(skp[0][1], 0);
    auto* next = new Ike2ExchangeAUTH(*init, std::move(h));
    // The request went over to the follow-up; its keys, messages and nonces give the same AUTH as before.
    EXPECT_EQ(init->request(), nullptr);
    EXPECT_EQ(next->request(), &IkeRequestCheckLiveness::instance());
    EXPECT_TRUE(next->hasKeys());
    EXPECT_NE(next->flags & IKE2_AUTH_XF_ALWAYS, 0u);
    EXPECT_EQ((sa[0]->saFlags() & IKE2_AUTH_SAF_FRAGMENTS) != 0, c.saFlag) << c.fragmentation << c.announced;
    Bytes idi, auth;
    ASSERT_TRUE(next->setOwnIdentity(client.id, idi));
    ASSERT_TRUE(next->buildAuth(psk, auth));
    initiator = next;
    EXPECT_EQ(Bytes(auth.begin() + 8, auth.end()), expected_auth(true, "correct horse battery staple", skPi));
    initiator = nullptr;
    IkeExchange::destroy(next);
    IkeExchange::destroy(init);
    // Fresh keys for the next case.
    TearDown();
    SetUp();
  }
  ZOZIDUV::server.IKE.IKE2_FRAGMENTATION.set(1);

  ike2_register_auth_exchange();
  Ike2Sa::ExchangeMaker maker = Ike2Sa::exchangeMaker(IKE2_CLASS_AUTH);
  ASSERT_NE(maker, nullptr);
  Ike2Exchange* made = maker(*sa[1], nullptr);
  ASSERT_NE(dynamic_cast<Ike2ExchangeAUTH*>(made), nullptr);
  EXPECT_TRUE(made->responder());
  EXPECT_EQ(made->wireType(), IKE2_TYPE_AUTH);
  EXPECT_FALSE(static_cast<Ike2ExchangeAUTH*>(made)->hasKeys());
  IkeExchange::destroy(made);
  Ike2Sa::registerExchange(IKE2_CLASS_AUTH, nullptr);
}

TEST_F(Ike2AuthExchangeTest, PeerIdentityGoesToTheSa) {
  struct Case {
    const char* what;
    bool resumed;
    uint16_t hadKind;  // 0: the SA had no peer identity
    const char* had;
    bool accepted;
  };
  const Case cases[] = {
      {"fresh SA", false, 0, "", true},
      {"fresh SA, other identity before", false, 5, "someone.else", true},
      {"resumed, same identity", true, 5, "client.example", true},
      {"resumed, other identity", true, 5, "someone.else", false},
      {"resumed, other kind", true, 2, "client.example", false},
  };
  for (const Case& c : cases) {
    TearDown();
    logged.clear();
    initiator = responder = nullptr;
    SetUp();
    if (c.hadKind != 0)
      sa[1]->setIdentity(IkeSa::PEER_ID, c.hadKind, reinterpret_cast<const uint8_t*>(c.had),
                         static_cast<uint16_t>(std::strlen(c.had)));
    responder = new Ike2ExchangeAUTH(sa[1], nullptr);
    Ike2AuthHandOver h;
    h.request = request;
    h.response = response;
    h.nonces = nonces;
    h.initiatorNonceLength = 32;
    h.skPi = std::exchange(skp[1][0], 0);
    h.skPr = std::exchange(skp[1][1], 0);
    h.resumed = c.resumed;
    ASSERT_TRUE(responder->takeHandOver(h));
    const Bytes idi = cat({{0, 0, 0, 22, 2, 0, 0, 0}, text_bytes("client.example")});
    EXPECT_EQ(responder->takePeerIdentity(ReceivedMessage().get(), idi.data(), static_cast<uint32_t>(idi.size())),
              c.accepted)
        << c.what;
    const IkeIdentity& stored = sa[1]->identityInPlace(IkeSa::PEER_ID);
    if (c.accepted) {
      EXPECT_EQ(stored.kind, 5u) << c.what;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.data), stored.length), "client.example") << c.what;
      EXPECT_EQ(sa[1]->peerIdHash(), ike_id_hash64(client.id)) << c.what;
      EXPECT_TRUE(lines(IKE2_LOG_NOT_AUTHORISED).empty()) << c.what;
    } else {
      EXPECT_EQ(responder->status(), ike_xchg_status(IKE2_AUTH_STATUS_NOT_AUTHORISED, IKE2_N_AUTHENTICATION_FAILED))
          << c.what;
      ASSERT_EQ(lines(IKE2_LOG_NOT_AUTHORISED).size(), 1u) << c.what;
      EXPECT_EQ(lines(IKE2_LOG_NOT_AUTHORISED)[0],
                "IKE\tPeer (FQDN) \"client.example\" (IP address: 10.0.0.2) is not authorized to "
                "communicate with this host")
          << c.what;
    }
  }
  // A payload whose length field disagrees is not taken.
  const Bytes bad = cat({{0, 0, 0, 40, 2, 0, 0, 0}, text_bytes("client.example")});
  EXPECT_FALSE(responder->takePeerIdentity(ReceivedMessage().get(), bad.data(), static_cast<uint32_t>(bad.size())));
  EXPECT_FALSE(responder->takePeerIdentity(ReceivedMessage().get(), bad.data(), 7));

  // The ID type gives the kind; a type without one (163) or an address of another length (144) is the message's
  // error and nothing is taken.
  struct Id {
    uint8_t type;
    Bytes data;
    uint16_t kind;
    uint32_t error;
  };
  const Id ids[] = {
      {1, {10, 0, 0, 2}, 3, 0},
      {3, text_bytes("client@example"), 6, 0},
      {9, {0x30, 0x03, 0x31, 0x01, 0x00}, 7, 0},
      {11, {0xA5, 0x5A}, 2, 0},
      {1, {10, 0, 0, 2, 7}, 0, IKE_MSG_BAD_PAYLOAD_LENGTH},
      {5, {10, 0, 0, 2}, 0, IKE_MSG_BAD_PAYLOAD_LENGTH},
      {4, {10, 0, 0, 0, 255, 255, 255, 0}, 0, 163},
      {0, {1, 2, 3, 4}, 0, 163},
      {12, {1, 2, 3, 4}, 0, 163},
  };
  for (const Id& id : ids) {
    SCOPED_TRACE(int(id.type));
    TearDown();
    initiator = responder = nullptr;
    SetUp();
    start();
    const auto size = static_cast<uint8_t>(8 + id.data.size());
    const Bytes idi = cat({{0, 0, 0, size, id.type, 0, 0, 0}, id.data});
    ReceivedMessage received;
    EXPECT_EQ(responder->takePeerIdentity(received.m, idi.data(), size), id.error == 0);
    EXPECT_EQ(received.m.errorCode(), id.error);
    if (id.error == 163) {
      EXPECT_EQ(received.m.detail(), id.type);
    }
    const IkeIdentity& stored = sa[1]->identityInPlace(IkeSa::PEER_ID);
    EXPECT_EQ(stored.kind, id.kind);
    EXPECT_EQ(stored.length, id.error == 0 ? id.data.size() : 0u);
    if (id.error != 0) continue;
    // An initiator of that identity writes the same payload and authenticates with it.
    const Identity own{id.kind, std::string(id.data.begin(), id.data.end())};
    Bytes written, auth;
    ASSERT_TRUE(initiator->setOwnIdentity(own.id, written));
    EXPECT_EQ(written, idi);
    ASSERT_TRUE(initiator->buildAuth(psk, auth));
    EXPECT_TRUE(responder->verifyPeerAuth(psk, auth.data() + 8, 32));
  }
}

// The AUTH method of the peer's payload: the signature methods this side verifies and the shared-key code are
// taken, another method is the message's error (175), and so is a shared-key value of another length than the
// prf's (144).
TEST_F(Ike2AuthExchangeTest, PeerAuthMethods) {
  struct Case {
    uint8_t method;
    size_t length;
    uint32_t error;
  };
  const Case cases[] = {
      {2, 32, 0},   {14, 40, 0},   {1, 256, 0},   {9, 64, 0},     {11, 132, 0},   {2, 31, IKE_MSG_BAD_PAYLOAD_LENGTH},
      {4, 32, 175}, {12, 32, 175}, {13, 32, 175}, {200, 32, 175}, {232, 64, 175},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.method));
    responder->peerAuth.clear();
    const auto size = static_cast<uint16_t>(8 + c.length);
    Bytes auth = {0, 0, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), c.method, 0, 0, 0};
    auth.resize(size, 0x3C);
    ReceivedMessage received;
    EXPECT_EQ(responder->takePeerAuth(received.m, auth.data(), size), c.error == 0);
    EXPECT_EQ(received.m.errorCode(), c.error);
    EXPECT_EQ(responder->peerAuth, c.error == 0 ? auth : Bytes{});
  }
}

TEST_F(Ike2AuthExchangeTest, InitialContactRetiresOlderSasOfThePeer) {
  for (bool contact : {false, true}) {
    TearDown();
    initiator = responder = nullptr;
    SetUp();
    // An older established SA of the same peer identity.
    IkeSaSetup setup = initiator_setup();
    setup.flags = 0x07;
    auto* older = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    older->setState(0xF7);
    ike_engine_set_peer_identity(engine, older, ike_id_hash64(client.id));
    start();
    identities();
    if (contact) responder->takeInitialContact();
    Bytes auth;
    ASSERT_TRUE(initiator->buildAuth(psk, auth));
    // Nothing goes before the peer is authenticated.
    EXPECT_EQ(responder->afterAuthentication(), 0u);
    ASSERT_TRUE(responder->verifyPeerAuth(psk, auth.data() + 8, 32));
    EXPECT_EQ(responder->afterAuthentication(), contact ? 1u : 0u);
    EXPECT_EQ(older->isDying(), contact);
    if (contact) {
      EXPECT_EQ(older->successorSpi(), sa[1]->localSpi());
    } else {
      older->markDying(0);
    }
    ike_engine_put_sa(engine, older);
  }
}

// --- RFC 7427 signatures with OpenSSL keys ---

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Keys made once per program (RSA-3072 generation is slow): index 0 or 1 of each type.
EVP_PKEY* test_key(bool rsa, int index) {
  static Key keys[2][2];
  Key& key = keys[rsa ? 1 : 0][index];
  if (!key)
    key.reset(rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{3072})
                  : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return key.get();
}

// Signs or verifies with SHA-256 (ECDSA's DER signature, RSA PKCS#1 v1.5 or PSS with a 32-byte salt).
bool sha256_signature(EVP_PKEY* key, bool pss, bool signing, const Bytes& data, Bytes& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = (signing ? EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key)
                     : EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key)) == 1;
  if (ok && pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1;
  }
  if (ok && signing) {
    size_t length = 0;
    ok = EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size()) == 1;
    signature.resize(length);
    ok = ok && EVP_DigestSign(ctx, signature.data(), &length, data.data(), data.size()) == 1;
    signature.resize(ok ? length : 0);
  } else if (ok) {
    ok = EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  return ok;
}

// AlgorithmIdentifiers of RFC 7427 appendix A.
const Bytes kEcdsaSha256 = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
const Bytes kRsaSha256 = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00};
const Bytes kRsaPssSha256 = {0x30, 0x41, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a, 0x30,
                             0x34, 0xa0, 0x0f, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
                             0x02, 0x01, 0x05, 0x00, 0xa1, 0x1c, 0x30, 0x1a, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                             0xf7, 0x0d, 0x01, 0x01, 0x08, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                             0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0xa2, 0x03, 0x02, 0x01, 0x20};

TEST_F(Ike2AuthExchangeTest, SignaturesBothWaysVerifyWithOpenSsl) {
  struct Case {
    const char* what;
    bool rsa, pss;
    const Bytes* algId;
    uint32_t code;  // what the policy's parser names the algorithm
  };
  const Case cases[] = {
      {"ECDSA P-256", false, false, &kEcdsaSha256, 0x21},
      {"RSA-3072 PKCS#1", true, false, &kRsaSha256, 0x0B},
      {"RSA-3072 PSS", true, true, &kRsaPssSha256, 0x0A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    logged.clear();
    initiator = responder = nullptr;
    SetUp();
    start();
    identities();
    EVP_PKEY* const ikey = test_key(c.rsa, 0);
    EVP_PKEY* const rkey = test_key(c.rsa, 1);
    ASSERT_TRUE(ikey != nullptr && rkey != nullptr);
    const auto signer = [&](EVP_PKEY* key) {
      return [key, &c](const Bytes& octets, Bytes& signature) {
        return sha256_signature(key, c.pss, true, octets, signature);
      };
    };
    Bytes parsed;
    const auto parser = [&](const uint8_t* d, uint32_t n) {
      parsed.assign(d, d + n);
      return c.code;
    };
    const auto verifier = [&](EVP_PKEY* key) {
      return [key, &c](const Bytes& octets, const uint8_t*, size_t, const uint8_t* sig, size_t sig_length) {
        Bytes signature(sig, sig + sig_length);
        return sha256_signature(key, c.pss, false, octets, signature);
      };
    };

    Bytes auth_i, auth_r;
    ASSERT_TRUE(initiator->buildSignatureAuth(*c.algId, signer(ikey), auth_i));
    // Method 14, the AlgorithmIdentifier with its length byte, then the signature over the RFC 7296 octets.
    ASSERT_GT(auth_i.size(), 9 + c.algId->size());
    EXPECT_EQ(static_cast<size_t>(auth_i[2] << 8 | auth_i[3]), auth_i.size());
    EXPECT_EQ(auth_i[4], 14);
    EXPECT_EQ(auth_i[8], c.algId->size());
    EXPECT_EQ(Bytes(auth_i.begin() + 9, auth_i.begin() + 9 + c.algId->size()), *c.algId);
    const Bytes octets = cat({request, Bytes(nonces.begin() + 32, nonces.end()), hmac(skPi, initiator->ownIdBody())});
    EXPECT_EQ(initiator->ownSignedOctets(), octets);
    Bytes signature(auth_i.begin() + 9 + c.algId->size(), auth_i.end());
    EXPECT_TRUE(sha256_signature(ikey, c.pss, false, octets, signature));

    EXPECT_TRUE(responder->verifyPeerSignature(auth_i.data(), static_cast<uint32_t>(auth_i.size()), {0x40000}, parser,
                                               verifier(ikey)));
    EXPECT_EQ(parsed, *c.algId);
    EXPECT_EQ(responder->peerAuthKind(), 3);
    EXPECT_EQ(responder->peerKindWord(), (c.code | 0x300u) << 16);

    ASSERT_TRUE(responder->buildSignatureAuth(*c.algId, signer(rkey), auth_r));
    EXPECT_TRUE(initiator->verifyPeerSignature(auth_r.data(), static_cast<uint32_t>(auth_r.size()), {0x40000}, parser,
                                               verifier(rkey)));
    // The initiator's signature does not pass as the responder's, nor under another key.
    EXPECT_FALSE(initiator->verifyPeerSignature(auth_i.data(), static_cast<uint32_t>(auth_i.size()), {0x40000}, parser,
                                                verifier(ikey)));
    EXPECT_EQ(initiator->status(), ike_xchg_status(IKE_XCHG_AUTH_FAILED, IKE2_N_AUTHENTICATION_FAILED));
    EXPECT_EQ(lines(IKE2_LOG_AUTH_FAILED).size(), 1u);
  }
}

TEST_F(Ike2AuthExchangeTest, SignatureFailuresTable) {
  EVP_PKEY* const key = test_key(false, 0);
  ASSERT_NE(key, nullptr);
  const auto sign = [&](const Bytes& octets, Bytes& signature) {
    return sha256_signature(key, false, true, octets, signature);
  };
  struct Case {
    const char* what;
    int kind;  // 0 AlgorithmIdentifier too long, 1 signer fails, 2 no acceptable hash, 3 no signature, 4 no AlgId
    uint32_t status;
  };
  const Case cases[] = {
      {"AlgorithmIdentifier over 255 bytes", 0, IKE2_STATUS_ALGID_TOO_LONG},
      {"signer fails", 1, IKE2_STATUS_SIGN_NOT_STARTED},
      {"no acceptable hash", 2, ike_xchg_status(121, 175)},
      {"AlgorithmIdentifier without signature", 3, ike_xchg_status(121, 153)},
      {"empty AlgorithmIdentifier", 4, ike_xchg_status(IKE2_AUTH_STATUS_CREDENTIAL)},
  };
  for (const Case& c : cases) {
    TearDown();
    initiator = responder = nullptr;
    SetUp();
    start();
    identities();
    Bytes auth;
    if (c.kind == 0 || c.kind == 1 || c.kind == 4) {
      const Bytes alg_id = c.kind == 0 ? Bytes(256, 0x30) : c.kind == 4 ? Bytes{} : kEcdsaSha256;
      const Ike2AuthSigner signer =
          c.kind == 1 ? Ike2AuthSigner([](const Bytes&, Bytes&) { return false; }) : Ike2AuthSigner(sign);
      EXPECT_FALSE(initiator->buildSignatureAuth(alg_id, signer, auth)) << c.what;
      EXPECT_TRUE(auth.empty()) << c.what;
      EXPECT_EQ(initiator->status(), c.status) << c.what;
      continue;
    }
    ASSERT_TRUE(initiator->buildSignatureAuth(kEcdsaSha256, sign, auth));
    if (c.kind == 3) {
      auth.resize(9 + kEcdsaSha256.size());
      auth[2] = 0;
      auth[3] = static_cast<uint8_t>(auth.size());
    }
    const std::vector<uint32_t> hashes = c.kind == 2 ? std::vector<uint32_t>{} : std::vector<uint32_t>{0x40000};
    EXPECT_FALSE(responder->verifyPeerSignature(
        auth.data(), static_cast<uint32_t>(auth.size()), hashes, nullptr,
        [](const Bytes&, const uint8_t*, size_t, const uint8_t*, size_t) { return true; }))
        << c.what;
    EXPECT_EQ(responder->status(), c.status) << c.what;
    EXPECT_FALSE(responder->peerVerified()) << c.what;
  }
}

// Received ID and AUTH payloads of any shape are taken or refused without reading past their bytes.
TEST_F(Ike2AuthExchangeTest, RandomPeerPayloadsAreSafe) {
  start();
  identities();
  Bytes good;
  ASSERT_TRUE(initiator->buildSignatureAuth(
      kEcdsaSha256,
      [](const Bytes&, Bytes& signature) {
        signature.assign(72, 0x5C);
        return true;
      },
      good));
  std::mt19937 rng(4711);
  const auto refuse = [](const Bytes&, const uint8_t*, size_t, const uint8_t*, size_t) { return false; };
  for (size_t round = 0; round < vt_test::cases(3000, 200); ++round) {
    Bytes p = round % 2 == 0 ? good : Bytes(rng() % 48);
    if (round % 2 == 0) {
      for (int i = 0; i < 3; ++i) p[rng() % p.size()] = static_cast<uint8_t>(rng());
      p.resize(rng() % (p.size() + 1));
    } else {
      for (auto& b : p) b = static_cast<uint8_t>(rng());
    }
    // An exact-size heap copy, so that ASan sees any read past the end.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[p.size() + 1]);
    if (!p.empty()) std::memcpy(copy.get(), p.data(), p.size());
    const uint8_t* data = p.empty() ? nullptr : copy.get();
    const auto length = static_cast<uint32_t>(p.size());
    auto* x = new Ike2ExchangeAUTH(sa[1], nullptr);
    (void)x->takePeerIdentity(ReceivedMessage().get(), data, length);  // any bytes: only what follows is checked
    EXPECT_FALSE(x->verifyPeerSignature(data, length, {0x40000}, nullptr, refuse));
    IkeExchange::destroy(x);
  }
}

}  // namespace
