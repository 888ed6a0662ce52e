// Admission with the IKEv2 SA as its responder SA: the admitted request makes an Ike2Sa in the engine; while its
// reply is being built (state 0x60) a retransmission is queued on it and answered by nobody else.
#include <ikev2/ike2_admission_sa.h>

#include "ike2_datagrams.h"
#include "msg_test_sa.h"
#include "service_doubles.h"

#include <ike/ike_engine.h>
#include <ikev2/ike2_sa.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace ike2_test;

class Ike2AdmissionSaTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.logLevel = 2;
    uint8_t seed = 1;
    engine.random = [seed](void* out, uint32_t length) mutable { std::memset(out, seed++, length); };
    engine.log = [this](uint32_t id, const std::string& text) { logged.emplace_back(id, text); };
    ike_msg_test::quiet_sadb(engine);
    ike_doubles::reset();
    saved_limit = ZOZIDUV::server.IKE.MAX_HALFOPEN.value;
    saved_client = ZOZIDUV::server.IKE.IKE_CLIENT.value;
    ZOZIDUV::server.IKE.IKE_CLIENT.value = false;
    ZOZIDUV::server.IKE.MAX_HALFOPEN.value = 64;
  }
  void TearDown() override {
    for (IkeSa* sa : held) {
      ike_engine_kill_sa(engine, sa, 1u << 16);
      ike_engine_put_sa(engine, sa);
    }
    ZOZIDUV::server.IKE.MAX_HALFOPEN.value = saved_limit;
    ZOZIDUV::server.IKE.IKE_CLIENT.value = saved_client;
  }

  IkeEngine engine;
  Ike2EngineAdmissionHost host{engine, &ike2_admission_new_responder_sa};
  Ike2CookieSecrets secrets{nullptr, nullptr, [] { return 300u; }};
  Ike2Admission admission{host, secrets};
  std::vector<IkeSa*> held;
  std::vector<std::pair<uint32_t, std::string>> logged;
  uint32_t saved_limit = 0;
  bool saved_client = false;
};

TEST_F(Ike2AdmissionSaTest, ResponderIke2SaAndQueuedRetransmission) {
  const Datagram request = sa_init();
  Received r(request.bytes());
  IkeSa* sa = admission.accept(*r);
  ASSERT_NE(sa, nullptr);
  held.push_back(sa);
  EXPECT_NE(dynamic_cast<Ike2Sa*>(sa), nullptr);
  EXPECT_EQ(sa->role(), 1);
  EXPECT_EQ(sa->peerSpi(), request.spi_i);
  EXPECT_NE(sa->localSpi(), 0u);
  EXPECT_EQ(sa->version(), 0x20);
  EXPECT_EQ(ike_engine_half_open_ike2_count(engine), 1u);

  sa->setState(0x60);
  const size_t queued = sa->queuedEvents();
  Received again(request.bytes());
  EXPECT_EQ(admission.accept(*again), nullptr);
  EXPECT_EQ(sa->queuedEvents(), queued + 1);
  EXPECT_EQ(ike_engine_table_size(engine), 1u);
  // The same bytes once more are a duplicate of the queued one.
  Received third(request.bytes());
  EXPECT_EQ(admission.accept(*third), nullptr);
  EXPECT_EQ(sa->queuedEvents(), queued + 1);

  // Early steps of answering: the message is outside any SA.
  sa->setState(0x62);
  Received fourth(request.bytes());
  EXPECT_EQ(admission.accept(*fourth), nullptr);
  bool outside = false;
  for (const auto& [id, text] : logged) outside |= id == IKE2_LOG_RCVD_OUTSIDE_SA;
  EXPECT_TRUE(outside);
}

// The word of a puzzle the request solved (as the admission hands it over) stays with the SA: its IKE_SA_INIT asks
// IKE_AUTH for a puzzle of that PRF and difficulty.
TEST_F(Ike2AdmissionSaTest, SolvedPuzzleStaysWithTheSa) {
  const uint32_t solved = 1u << 24 | 5u << 8 | 3u;  // difficulty 1, PRF HMAC-SHA-256, 3 zero bits reached
  Received r(sa_init().bytes());
  r->setState(IKE2_MSG_PUZZLE_SOLVED);
  IkeSa* sa = host.createResponderSa(*r, IKE2_CLASS_SA_INIT, solved);
  ASSERT_NE(sa, nullptr);
  held.push_back(sa);
  auto* ike2 = dynamic_cast<Ike2Sa*>(sa);
  ASSERT_NE(ike2, nullptr);
  EXPECT_EQ(ike2->handedOnWord, solved);
}

// Another exchange type makes an SA of creating class 0 that answers with the error.
TEST_F(Ike2AdmissionSaTest, OtherExchangeMakesAnErrorOnlySa) {
  Datagram d = sa_init();
  d.exchange = 36;
  Received r(d.bytes());
  IkeSa* sa = admission.accept(*r);
  ASSERT_NE(sa, nullptr);
  held.push_back(sa);
  EXPECT_NE(dynamic_cast<Ike2Sa*>(sa), nullptr);
  EXPECT_EQ(r->errorCode(), 138u);
}

}  // namespace
