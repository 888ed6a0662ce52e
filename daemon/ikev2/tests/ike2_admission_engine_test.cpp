// The admission on the engine: responder SAs enter the engine's table and half-open count, the limit from the
// settings store turns further requests into COOKIE replies through the transport, and a retransmission finds
// the SA being set up instead of making a second one.
#include <ikev2/ike2_admission.h>
#include <ikev2/ike2_qcd.h>

#include <ikev2/payloads/ike2_notify.h>

#include "ike2_datagrams.h"
#include "msg_test_sa.h"
#include "service_doubles.h"

#include <ike/ike_engine.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cstring>

namespace {

using namespace ike2_test;
using ike_msg_test::MsgTestSa;

std::vector<uint32_t> g_puzzles;

IkeSa* make_responder(IkeEngine& engine, IkeInMessage& message, uint32_t creating_class, uint32_t puzzle) {
  IkeSaSetup setup;
  setup.version = 0x20;
  setup.creation_exchange = static_cast<uint8_t>(creating_class);
  setup.peer_spi = message.initiatorSpi();
  setup.local = IkeEndpoint{message.localEndpoint().address, message.localEndpoint().port, 17};
  setup.peer = IkeEndpoint{message.peerEndpoint().address, message.peerEndpoint().port, 17};
  setup.flags = IKE_SA_RESPONDER;
  g_puzzles.push_back(puzzle);
  return new MsgTestSa(setup, &engine);
}

class Ike2AdmissionEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.logLevel = 2;
    uint8_t seed = 1;
    engine.random = [seed](void* out, uint32_t length) mutable { std::memset(out, seed++, length); };
    engine.log = [this](uint32_t id, const std::string& text) { logged.emplace_back(id, text); };
    ike_msg_test::quiet_sadb(engine);
    g_puzzles.clear();
    ike_doubles::reset();
    saved_limit = ZOZIDUV::server.IKE.MAX_HALFOPEN.value;
    saved_client = ZOZIDUV::server.IKE.IKE_CLIENT.value;
    ZOZIDUV::server.IKE.IKE_CLIENT.value = false;
  }
  void TearDown() override {
    for (IkeSa* sa : held) {
      ike_engine_kill_sa(engine, sa, 1u << 16);
      ike_engine_put_sa(engine, sa);
    }
    ZOZIDUV::server.IKE.MAX_HALFOPEN.value = saved_limit;
    ZOZIDUV::server.IKE.IKE_CLIENT.value = saved_client;
  }
  size_t sends() const {
    size_t n = 0;
    for (const std::string& line : ike_doubles::calls()) n += line.rfind("send ", 0) == 0 ? 1 : 0;
    return n;
  }

  IkeEngine engine;
  Ike2EngineAdmissionHost host{engine, &make_responder};
  Ike2CookieSecrets secrets{nullptr, nullptr, [] { return 300u; }};
  Ike2Admission admission{host, secrets};
  std::vector<IkeSa*> held;
  std::vector<std::pair<uint32_t, std::string>> logged;
  uint32_t saved_limit = 0;
  bool saved_client = false;
};

TEST_F(Ike2AdmissionEngineTest, HalfOpenLimitAndRetransmission) {
  ZOZIDUV::server.IKE.MAX_HALFOPEN.value = 1;
  Datagram first = sa_init();
  Received r1(first.bytes());
  IkeSa* sa = admission.accept(*r1);
  ASSERT_NE(sa, nullptr);
  held.push_back(sa);
  EXPECT_EQ(sa->role(), 1);
  EXPECT_EQ(sa->peerSpi(), first.spi_i);
  EXPECT_EQ(ike_engine_half_open_ike2_count(engine), 1u);
  EXPECT_EQ(host.halfOpenCount(), 1u);

  // The same request again finds that SA: no second one.
  Received again(first.bytes());
  IkeSa* same = admission.accept(*again);
  EXPECT_EQ(same, sa);
  if (same != nullptr) ike_engine_put_sa(engine, same);
  EXPECT_EQ(ike_engine_table_size(engine), 1u);

  // Another initiator at the limit gets a COOKIE reply through the transport and no SA.
  Datagram second = sa_init();
  second.spi_i = 0x0102030405060708ull;
  Received r2(second.bytes(), {0xC0000209, 500, 17, 0});
  EXPECT_EQ(admission.accept(*r2), nullptr);
  EXPECT_EQ(host.cookieReplies(), 1u);
  uint32_t record[IKE_STATISTICS_WORDS];
  ike_engine_read_statistics(engine, record);
  EXPECT_EQ(record[136], 1u) << "the statistics record's COOKIE requested";
  EXPECT_EQ(sends(), 1u);
  EXPECT_NE(ike_doubles::calls().back().find(" 64"), std::string::npos) << ike_doubles::calls().back();
  EXPECT_EQ(ike_engine_table_size(engine), 1u);
  bool logged_cookie = false;
  for (const auto& [id, text] : logged) logged_cookie |= id == IKE2_LOG_COOKIE_DEMANDED;
  EXPECT_TRUE(logged_cookie);
}

TEST_F(Ike2AdmissionEngineTest, ClientModeMakesNoSa) {
  ZOZIDUV::server.IKE.IKE_CLIENT.value = true;
  ZOZIDUV::server.IKE.MAX_HALFOPEN.value = 64;
  Received r(sa_init().bytes());
  EXPECT_EQ(admission.accept(*r), nullptr);
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().first, IKE2_LOG_IGNORED_NEW_SA);
  EXPECT_NE(logged.back().second.find("Client mode is on"), std::string::npos);
}

TEST_F(Ike2AdmissionEngineTest, WithoutAFactoryNothingIsMade) {
  ZOZIDUV::server.IKE.MAX_HALFOPEN.value = 64;
  host.setFactory(nullptr);
  Received r(sa_init().bytes());
  EXPECT_EQ(admission.accept(*r), nullptr);
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
}

// The receive path's lookup: a message for a known local SPI goes to that SA, anything else through admission.
TEST_F(Ike2AdmissionEngineTest, LookupByLocalSpiBeforeAdmission) {
  ZOZIDUV::server.IKE.MAX_HALFOPEN.value = 64;
  Received r(sa_init().bytes());
  IkeSa* sa = ike2_find_sa_for_message(engine, admission, *r);
  ASSERT_NE(sa, nullptr);
  held.push_back(sa);

  // The peer's IKE_AUTH request carries our SPI as responder SPI.
  Datagram auth;
  auth.spi_i = sa->peerSpi();
  auth.spi_r = sa->localSpi();
  auth.exchange = 35;
  auth.message_id = 1;
  auth.payloads.push_back({46, Bytes(40, 0x33)});
  Received a(auth.bytes());
  IkeSa* found = ike2_find_sa_for_message(engine, admission, *a);
  EXPECT_EQ(found, sa);
  if (found != nullptr) ike_engine_put_sa(engine, found);

  // An unknown responder SPI is no SA of ours: admission answers INVALID_IKE_SPI and makes nothing.
  auth.spi_r ^= 0xFF;
  Received unknown(auth.bytes());
  EXPECT_EQ(ike2_find_sa_for_message(engine, admission, *unknown), nullptr);
  EXPECT_EQ(ike_engine_table_size(engine), 1u);
  ASSERT_EQ(sends(), 1u);
  EXPECT_NE(ike_doubles::calls().back().find(" 36"), std::string::npos) << ike_doubles::calls().back();
  bool outside = false;
  for (const auto& [id, text] : logged) outside |= id == IKE2_LOG_RCVD_OUTSIDE_SA;
  EXPECT_TRUE(outside);
}

// The initiator's IKE_AUTH under our SPI takes its SA off the half-open count, whatever then becomes of the SA, so
// SAs that complete never add up to MAX_HALFOPEN; one never answered leaves the count when it goes.
TEST_F(Ike2AdmissionEngineTest, AnsweredSasLeaveTheHalfOpenCount) {
  ZOZIDUV::server.IKE.MAX_HALFOPEN.value = 2;
  struct Case {
    const char* name;
    bool answered;
    uint8_t state;  // reached before the SA goes; 0: none
  };
  const Case cases[] = {{"established", true, 0xF9}, {"failed in IKE_AUTH", true, 0}, {"never answered", false, 0}};
  uint64_t spi_i = 0x3000000000000000ull;
  for (const Case& c : cases) {
    for (int round = 0; round < 4; ++round) {
      Datagram init = sa_init();
      init.spi_i = ++spi_i;
      Received r(init.bytes());
      IkeSa* sa = ike2_find_sa_for_message(engine, admission, *r);
      ASSERT_NE(sa, nullptr) << c.name << ", round " << round;
      EXPECT_EQ(ike_engine_half_open_ike2_count(engine), 1u) << c.name;
      if (c.answered) {
        Datagram auth;
        auth.spi_i = init.spi_i;
        auth.spi_r = sa->localSpi();
        auth.exchange = 35;
        auth.message_id = 1;
        auth.payloads.push_back({46, Bytes(40, 0x33)});
        Received a(auth.bytes());
        IkeSa* found = ike2_find_sa_for_message(engine, admission, *a);
        EXPECT_EQ(found, sa) << c.name;
        if (found != nullptr) ike_engine_put_sa(engine, found);
        EXPECT_EQ(sa->state(), 0xF2) << c.name;
        EXPECT_EQ(ike_engine_half_open_ike2_count(engine), 0u) << c.name;
      }
      if (c.state != 0) sa->setState(c.state);
      sa->markDying(1u << 16);
      ike_engine_put_sa(engine, sa);
      EXPECT_EQ(ike_engine_table_size(engine), 0u) << c.name;
      EXPECT_EQ(ike_engine_half_open_ike2_count(engine), 0u) << c.name;
    }
  }
  EXPECT_EQ(host.cookieReplies(), 0u);
}

// With QCD on, the INVALID_IKE_SPI answer carries one 28-byte QCD notification per secret.
TEST_F(Ike2AdmissionEngineTest, InvalidIkeSpiAnswerCarriesQcdTokens) {
  const std::string saved_secret = ZOZIDUV::server.IKE.QCD_SECRET.get();
  const auto saved_policy = ZOZIDUV::server.IKE.ERRNTF_POLICY.value;
  ZOZIDUV::server.IKE.ERRNTF_POLICY.value = 4294967295u;
  ZOZIDUV::server.IKE.QCD_SECRET.set("0123456789abcdef:a1b2c3d4e5f60718293a4b5c6d7e8f9001122334");
  host.setQcdTokens(ike2_qcd_chained_tokens);
  Datagram lost;
  lost.spi_i = 0x0102030405060708u;
  lost.spi_r = 0x090A0B0C0D0E0F10u;
  lost.exchange = 37;
  lost.message_id = 7;
  lost.payloads.push_back({46, Bytes(40, 0x33)});
  Received r(lost.bytes());
  EXPECT_EQ(ike2_find_sa_for_message(engine, admission, *r), nullptr);
  ASSERT_EQ(sends(), 1u);
  const std::string& sent = ike_doubles::calls().back();
  EXPECT_EQ(sent.substr(sent.size() - 3), " 92") << sent;
  bool logged_tokens = false;
  for (const auto& [id, text] : logged)
    logged_tokens |= id == 61 && text.find("N(INVALID_IKE_SPI) N(QCD_TOKEN) N(QCD_TOKEN)") != std::string::npos;
  EXPECT_TRUE(logged_tokens);
  host.setQcdTokens(nullptr);
  ZOZIDUV::server.IKE.QCD_SECRET.set(saved_secret);
  ZOZIDUV::server.IKE.ERRNTF_POLICY.value = saved_policy;
}

// A flood of IKE_SA_INIT from spoofed sources: the half-open SAs stop at MAX_HALFOPEN, every other request gets a
// COOKIE reply and leaves nothing behind; a flooder's returned COOKIE is still admitted.
TEST_F(Ike2AdmissionEngineTest, FloodFromSpoofedSources) {
  ZOZIDUV::server.IKE.MAX_HALFOPEN.value = 5;
  engine.logLevel = 0;
  const size_t flood = vt_test::cases(20000, 300);
  std::vector<uint8_t> last_reply;
  for (size_t i = 0; i < flood; ++i) {
    Datagram d = sa_init();
    d.spi_i = 0x1000000000000000ull + i;
    Received r(d.bytes(), {0x0A000000u + static_cast<uint32_t>(i), static_cast<uint16_t>(500 + i % 1000), 17, 0});
    if (IkeSa* sa = admission.accept(*r)) held.push_back(sa);
  }
  EXPECT_EQ(held.size(), 5u);
  EXPECT_EQ(ike_engine_table_size(engine), 5u);
  EXPECT_EQ(ike_engine_half_open_ike2_count(engine), 5u);
  EXPECT_EQ(host.cookieReplies(), flood - 5);
  EXPECT_EQ(sends(), flood - 5);
  EXPECT_EQ(host.ignoredRequests(), 0u);

  // A real initiator among them returns its COOKIE and gets its SA although the limit is reached.
  Datagram d = sa_init();
  d.spi_i = 0x2000000000000001ull;
  const IkeEndpointRecord peer = {0xC0000263, 500, 17, 0};
  Received first(d.bytes(), peer);
  const std::vector<uint8_t> reply = ike2_cookie_reply(secrets, *first, 0);
  ASSERT_EQ(reply.size(), 64u);
  d.payloads.insert(d.payloads.begin(), {41, notify_body(IKE2_N_COOKIE, Bytes(reply.begin() + 36, reply.end()))});
  Received returned(d.bytes(), peer);
  IkeSa* sa = admission.accept(*returned);
  ASSERT_NE(sa, nullptr);
  held.push_back(sa);
  EXPECT_EQ(ike_engine_table_size(engine), 6u);
}

// Two engines of one process admit into their own tables with their own hosts and COOKIE secrets: a received
// message reaches the SAs of the engine that received it only, and a message of no engine reaches none.
TEST(Ike2AdmissionEngines, EachEngineAdmitsIntoItsOwnTable) {
  const auto saved_limit = ZOZIDUV::server.IKE.MAX_HALFOPEN.value;
  const bool saved_client = ZOZIDUV::server.IKE.IKE_CLIENT.value;
  ZOZIDUV::server.IKE.MAX_HALFOPEN.value = 64;
  ZOZIDUV::server.IKE.IKE_CLIENT.value = false;
  ike_doubles::reset();
  IkeEngine a, b;
  std::vector<std::pair<uint32_t, std::string>> logged;
  uint8_t seed = 1;
  for (IkeEngine* engine : {&a, &b}) {
    engine->state = IKE_ENGINE_ENABLED;
    engine->logLevel = 2;
    engine->log = [&logged](uint32_t id, const std::string& text) { logged.emplace_back(id, text); };
    engine->random = [seed](void* out, uint32_t length) mutable { std::memset(out, seed++, length); };
    seed = 0x80;
    ike_msg_test::quiet_sadb(*engine);
    ike2_engine_admission_host(*engine).setFactory(&make_responder);
  }
  EXPECT_NE(&ike2_engine_admission_host(a), &ike2_engine_admission_host(b));
  EXPECT_NE(&a.part<Ike2EngineAdmission>().secrets, &b.part<Ike2EngineAdmission>().secrets);

  Received init(sa_init().bytes(), {0xC0000201, 500, 17, 0}, {0xC0000202, 500, 17, 0}, &a);
  IkeSa* sa = ike2_find_sa_for_message(*init);
  ASSERT_NE(sa, nullptr) << (logged.empty() ? "" : logged.back().second);
  EXPECT_EQ(sa->engine(), &a);
  EXPECT_EQ(ike_engine_table_size(a), 1u);
  EXPECT_EQ(ike_engine_table_size(b), 0u);

  // The peer's IKE_AUTH request under the SA's SPIs.
  Datagram auth;
  auth.spi_i = sa->peerSpi();
  auth.spi_r = sa->localSpi();
  auth.exchange = 35;
  auth.message_id = 1;
  auth.payloads.push_back({46, Bytes(40, 0x33)});
  Received on_a(auth.bytes(), {0xC0000201, 500, 17, 0}, {0xC0000202, 500, 17, 0}, &a);
  IkeSa* found = ike2_find_sa_for_message(*on_a);
  EXPECT_EQ(found, sa);
  if (found != nullptr) ike_engine_put_sa(a, found);
  Received on_b(auth.bytes(), {0xC0000201, 500, 17, 0}, {0xC0000202, 500, 17, 0}, &b);
  EXPECT_EQ(ike2_find_sa_for_message(*on_b), nullptr);
  EXPECT_EQ(ike_engine_table_size(b), 0u);
  Received of_none(auth.bytes());
  EXPECT_EQ(ike2_find_sa_for_message(*of_none), nullptr);

  ike_engine_kill_sa(a, sa, 1u << 16);
  ike_engine_put_sa(a, sa);
  ZOZIDUV::server.IKE.MAX_HALFOPEN.value = saved_limit;
  ZOZIDUV::server.IKE.IKE_CLIENT.value = saved_client;
}

}  // namespace

namespace {

// The SPIs of a lost IKE SA and the QCD tokens over them: hashlib.sha1(secret + spi_i + spi_r).
const uint8_t kSpiI[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kSpiR[8] = {9, 10, 11, 12, 13, 14, 15, 16};
const char* kToken1 = "bdf6a8f6d60af18f6439057c04ac44acb4c16c33";  // secret 0123456789abcdef
const char* kToken2 = "e44f87b8b6d71b0c538b1bfe415816950e259a62";  // secret a1b2c3d4e5f60718293a4b5c6d7e8f9001122334

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Our own INVALID_IKE_SPI answer to a request for an SA we do not have: one QCD notification per secret behind
// the notification, each readable by the initiator that still holds the token of its secret.
TEST(Ike2AdmissionQcd, InvalidIkeSpiAnswerCarriesTheTokens) {
  const std::string saved = ZOZIDUV::server.IKE.QCD_SECRET.get();
  std::vector<uint8_t> request(28, 0);  // an INFORMATIONAL request (initiator) behind the non-ESP marker
  std::memcpy(request.data(), kSpiI, 8);
  std::memcpy(request.data() + 8, kSpiR, 8);
  request[16] = 46;
  request[17] = 0x20;
  request[18] = 37;
  request[19] = 0x08;
  request[27] = 28;
  request.insert(request.begin(), 4, 0);
  struct Case {
    const char* setting;
    uint32_t tokens;
  };
  const Case cases[] = {
      {"no", 0}, {"0123456789abcdef", 1}, {"0123456789abcdef:a1b2c3d4e5f60718293a4b5c6d7e8f9001122334", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ZOZIDUV::server.IKE.QCD_SECRET.set(c.setting);
    std::vector<uint8_t> tokens(IKE2_QCD_MAX_SECRETS * IKE2_QCD_NOTIFY_LENGTH);
    tokens.resize(ike2_qcd_chained_tokens(kSpiI, kSpiR, tokens.data(), tokens.size()));
    EXPECT_EQ(tokens.size(), c.tokens * IKE2_QCD_NOTIFY_LENGTH);
    const std::vector<uint8_t> answer =
        ike2_unprotected_error_datagram(request.data(), static_cast<uint32_t>(request.size()), 4, 4, 0, tokens);
    ASSERT_EQ(answer.size(), 4 + 36 + tokens.size());
    const uint8_t* h = answer.data() + 4;
    EXPECT_EQ(h[16], 41);
    EXPECT_EQ(h[19], 0x20);  // a response from the responder
    EXPECT_EQ(uint32_t{h[24]} << 24 | h[25] << 16 | h[26] << 8 | h[27], 36 + tokens.size());
    EXPECT_EQ(h[28], c.tokens != 0 ? 41 : 0);
    EXPECT_EQ(h[28 + 6] << 8 | h[28 + 7], 4);  // INVALID_IKE_SPI
    for (uint32_t i = 0; i < c.tokens; ++i) {
      const uint8_t* n = h + 36 + i * IKE2_QCD_NOTIFY_LENGTH;
      EXPECT_EQ(n[0], i + 1 < c.tokens ? 41 : 0);
      EXPECT_EQ(n[2] << 8 | n[3], 28);
      EXPECT_EQ(n[6] << 8 | n[7], 16419);
      EXPECT_EQ(std::vector<uint8_t>(n + 8, n + 28), unhex(i == 0 ? kToken1 : kToken2));
    }
    const size_t length = answer.size() - 4;
    const Ike2QcdVerdict expected = c.tokens != 0 ? Ike2QcdVerdict::Match : Ike2QcdVerdict::Mismatch;
    EXPECT_EQ(ike2_qcd_verify_message(unhex(kToken1), h, length), expected);
    EXPECT_EQ(ike2_qcd_verify_message(unhex(kToken2), h, length),
              c.tokens == 2 ? Ike2QcdVerdict::Match : Ike2QcdVerdict::Mismatch);
  }
  ZOZIDUV::server.IKE.QCD_SECRET.set(saved);
}

}  // namespace
