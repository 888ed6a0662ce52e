// What the IKEv2 layer gives the engine's requests once it is enabled: the address retry of an SA whose peer
// cannot be reached, the QCD token and ticket requests after an IKE SA rekey, and policy-server sessions run as
// INFORMATIONAL exchanges whose end reaches the policy-server client.
#include "cm_services_table.h"
#include "ike2_test_services.h"
#include "ike2_test_support.h"

#include <ike/engine_service.h>
#include <ike/exchange.h>
#include <ike/ike_sa_requests.h>
#include <ike/pmp_session_request.h>
#include <ike/tickets.h>
#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_sa.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <service_doubles.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace ike2_test;

namespace {

constexpr uint32_t IKE_RULE = 7;
// Differs from IKE_RULE, which every SA here carries, so a session notice showing 3 proves that
// the rule handed to the session was reported and not the SA's own.
constexpr uint32_t IPSEC_RULE = 3;
// OLD_ADDRESS has to match the local address that initiator_setup() gives, because established()
// never sets one and a test row expects it unchanged.
constexpr uint32_t OLD_ADDRESS = 0x0A000001, NEW_ADDRESS = 0x0A000009;

// Request kinds that got an INFORMATIONAL exchange, with the SA they ran on.
std::vector<std::pair<uint64_t, uint32_t>> g_started;
// Applied to each INFORMATIONAL exchange as it is made.
std::function<void(Ike2Sa&, TestExchange&)> g_on_info;

class Ike2RequestHooksTest : public ::testing::Test {
protected:
  void SetUp() override {
    ike2_test::enable(engine);
    quiet_engine(engine);
    engine.sadb.inSaStatus = [](uint32_t, uint32_t) { return 2u; };
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    // Only the INFORMATIONAL exchange is made, and it ends as soon as it started.
    Ike2Sa::registerExchange(IKE2_CLASS_INIT, nullptr);
    Ike2Sa::registerExchange(IKE2_CLASS_CHILD, nullptr);
    Ike2Sa::registerExchange(IKE2_CLASS_INFO, [](Ike2Sa& s, IkeRequest* r) -> Ike2Exchange* {
      // An exchange can come without a request; it is then logged as kind 0.
      g_started.emplace_back(s.localSpi(), r != nullptr ? r->kind() : 0);
      auto* exchange = new TestExchange(&s, r);
      // The hook runs before the exchange is handed back, so whatever status, flags or SA failure
      // it sets are already in place when the SA gets the exchange.
      if (g_on_info) g_on_info(s, *exchange);
      return exchange;
    });
    // The recorded calls, g_started and g_on_info live outside the fixture and would otherwise
    // carry over from the test before.
    ike_doubles::reset();
    g_started.clear();
    g_on_info = nullptr;
  }
  void TearDown() override {
    // Each SA made by established() is given back here, after being marked dying. Some tests have
    // already left their SA dying, so markDying() must accept a second call.
    for (IkeSa* sa : held) {
      sa->markDying(ike_reason(94));
      ike_engine_put_sa(engine, sa);
    }
    Ike2Sa::registerExchange(IKE2_CLASS_INFO, nullptr);
    // The link's pickLocal points at a variable in the test body, so the link must not stay in the
    // engine for a later test.
    ike_address_update_release_link(engine);
    g_on_info = nullptr;
    // Preshared keys and the QCD secret are process-wide settings, so they go back to none and
    // "no" for the next test.
    CM::ClearPresharedKeys();
    ZOZIDUV::server.IKE.QCD_SECRET.set("no");
  }
  // Adds an SA to the engine and keeps it in held for TearDown. The flags replace those of
  // initiator_setup(): in the rows below 0x16 makes an initiator and 0x06 a responder.
  Ike2Sa* established(uint16_t flags, uint32_t sa_flags, uint8_t state = 0xF7) {
    IkeSaSetup setup = initiator_setup();
    setup.flags = flags;
    setup.ike_rule = IKE_RULE;
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    sa->setState(state);
    sa->setSaFlags(sa_flags);
    held.push_back(sa);
    return sa;
  }
  // Filters the common log by local SPI and keeps the starting order, so a test with several SAs
  // can check each one by itself.
  std::vector<uint32_t> startedOn(const IkeSa* sa) const {
    std::vector<uint32_t> kinds;
    for (const auto& [spi, kind] : g_started)
      if (spi == sa->localSpi()) kinds.push_back(kind);
    return kinds;
  }
  std::vector<std::string> sessionNotices() const {
    std::vector<std::string> out;
    for (const std::string& call : ike_doubles::calls())
      if (call.rfind("pmp_client_session_done(", 0) == 0) out.push_back(call);
    return out;
  }

  IkeEngine engine;
  std::vector<IkeSa*> held;
};

// The address update finds the local address the policy picks (0: none, the peer is unreachable).
void pick_address(IkeEngine& engine, const uint32_t* picked) {
  IkeAddressUpdateLink update;
  update.nattPort = [] { return static_cast<uint16_t>(500); };
  update.pickLocal = [picked](IkeEndpoint&, IkeEndpoint& local, bool& unreachable) {
    // Written even when nothing was picked, which is why the unreachable row expects a local
    // address of 0 and not the old one.
    local.address = *picked;
    unreachable = *picked == 0;
    return *picked != 0;
  };
  update.allows = [](uint32_t, const IkeEndpoint&, const IkeEndpoint&) { return true; };
  update.peerOverTcp = [](uint32_t, const IkeEndpoint&) { return false; };
  ike_address_update_set_link(engine, update);
}

// Runs the update request directly and checks its outcomes: a request to the peer, a dying SA, or
// an armed retry timer.
TEST_F(Ike2RequestHooksTest, AddressSwitchOfAResponderAndRetryOfAnUnreachablePeer) {
  struct Row {
    const char* name;
    uint16_t flags;
    uint8_t responder_mobility;
    uint32_t picked;
    bool dies;
    uint32_t local_after;
    std::vector<uint32_t> started;
    bool retry_armed;
  };
  const Row rows[] = {
      {"initiator updates its addresses",
       0x16,
       0,
       NEW_ADDRESS,
       false,
       NEW_ADDRESS,
       {IKE_REQ_UPDATE_SA_ADDRESSES},
       false},
      {"responder the peer lets move", 0x06, 1, NEW_ADDRESS, false, NEW_ADDRESS, {IKE_REQ_SWITCH_IP}, false},
      {"responder the peer keeps in place", 0x06, 0, NEW_ADDRESS, true, OLD_ADDRESS, {}, false},
      {"no local address reaches the peer", 0x16, 0, 0, false, 0, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t picked = row.picked;
    pick_address(engine, &picked);
    g_started.clear();
    Ike2Sa* sa = established(row.flags, IKE2_SA_MOBIKE);
    // Decides only for the responder rows: the initiator row has 0 here and still moves.
    sa->responderMobility = row.responder_mobility;
    run_on(sa, [](IkeSa* s) { IkeRequestUpdateSaAddresses::instance(0).execute(s); });
    EXPECT_EQ(sa->isDying(), row.dies);
    if (row.dies) {
      // The reason code sits in the upper 16 bits of the delete reason.
      EXPECT_EQ(sa->deleteReason() >> 16, 34u);
    }
    EXPECT_EQ(sa->localEndpoint().address, row.local_after);
    EXPECT_EQ(startedOn(sa), row.started);
    EXPECT_EQ(sa->timerIdOf(IKE2_TIMER_HEALTH) != 0, row.retry_armed);
  }
}

TEST_F(Ike2RequestHooksTest, AddressRetryMovesTheSaOnceAnAddressIsThere) {
  uint32_t picked = 0;
  pick_address(engine, &picked);
  Ike2Sa* sa = established(0x16, IKE2_SA_MOBIKE);
  run_on(sa, [](IkeSa* s) { IkeRequestUpdateSaAddresses::instance(0).execute(s); });
  // While the SA waits for an address, the upper half of its state is 0x10; the successful retry
  // below has to bring back the full 0xF7.
  ASSERT_EQ(sa->state() & 0xF0, 0x10);
  ASSERT_NE(sa->timerIdOf(IKE2_TIMER_HEALTH), 0u);

  // A second later an address is there: the timer runs the update again and the peer hears of it.
  picked = NEW_ADDRESS;
  engine.lastAddressChange = engine.now();
  // Fires the timer handler by hand instead of waiting for the timer.
  run_on(sa, [](IkeSa* s) { s->onTimer(IKE2_TIMER_HEALTH); });
  EXPECT_EQ(sa->localEndpoint().address, NEW_ADDRESS);
  EXPECT_EQ(sa->state(), 0xF7);
  // One entry in total: the first attempt found no address and started nothing.
  EXPECT_EQ(startedOn(sa), std::vector<uint32_t>{IKE_REQ_UPDATE_SA_ADDRESSES});
  EXPECT_EQ(sa->timerIdOf(IKE2_TIMER_HEALTH), 0u);
}

// Completes a rekey by hand and checks which requests follow on the new SA. Token and ticket are
// decided independently, so each row switches off one condition and the other request must still
// come.
TEST_F(Ike2RequestHooksTest, RekeySuccessorGetsItsQcdTokenAndTicketRequests) {
  struct Row {
    const char* name;
    const char* qcd_secret;
    uint32_t reason_code;
    uint32_t sa_flags;
    bool ticket_received;
    bool resumption_key;
    std::vector<uint32_t> started;
  };
  // The order counts, since the vectors are compared element by element: token first, then ticket.
  const std::vector<uint32_t> both{IKE_REQ_SEND_QCD_TOKEN, IKE_REQ_REQUEST_TICKET};
  const std::vector<uint32_t> token{IKE_REQ_SEND_QCD_TOKEN};
  const std::vector<uint32_t> ticket{IKE_REQ_REQUEST_TICKET};
  const Row rows[] = {
      {"token and ticket", "0011223344556677", 20, IKE2_SA_RESUMPTION, false, true, both},
      {"QCD off", "no", 20, IKE2_SA_RESUMPTION, false, true, ticket},
      {"only \"no\" turns QCD off", "No", 20, IKE2_SA_RESUMPTION, false, true, both},
      {"old SA superfluous: no token", "0011223344556677", 38, IKE2_SA_RESUMPTION, false, true, ticket},
      {"ticket already received", "0011223344556677", 20, IKE2_SA_RESUMPTION, true, true, token},
      {"no resumption negotiated", "0011223344556677", 20, 0, false, true, token},
      {"no resumption key", "0011223344556677", 20, IKE2_SA_RESUMPTION, false, false, token},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ZOZIDUV::server.IKE.QCD_SECRET.set(row.qcd_secret);
    // Cleared for each row, or the key of an earlier row would still be there in the row that
    // needs none.
    CM::ClearPresharedKeys();
    if (row.resumption_key) CM::SetPresharedKey(IKE_RESUMPTION_KEY_NAME, "resumption secret");
    // g_started is not emptied between rows; the checks rely on every SA having its own local SPI.
    Ike2Sa* old = established(0x16, 0);
    Ike2Sa* successor = established(0x16, row.sa_flags);
    successor->ticketReceived = row.ticket_received;
    IkeRequestRekeyIkeSa rekey(old, ike_reason(row.reason_code));
    // The request is told the successor only by SPI, so that SA must already be in the engine.
    rekey.setNewSpi(successor->localSpi());
    TestExchange done(old, nullptr);
    // Status 0 together with stage 1 makes this a finished, successful exchange. It is built
    // directly and so never shows up in g_started.
    done.setStatus(0, 0);
    done.flags |= 1u << IKE_XCHG_STAGE_SHIFT;
    rekey.onComplete(&done);
    EXPECT_EQ(startedOn(successor), row.started);
    // The old SA gets its delete request in every row, whatever the successor asks for.
    EXPECT_EQ(startedOn(old), std::vector<uint32_t>{IKE_REQ_DELETE_IKE_SA});
  }
}

TEST_F(Ike2RequestHooksTest, PolicyServerSessionOnTheSaOfTheHandle) {
  Ike2Sa* sa = established(0x16, 0);
  IkeEngineService service(engine);
  ike_engine_service_post_requests(service);
  const uint32_t rule = IPSEC_RULE;

  // The exchange ends well: the session succeeded (no text).
  g_on_info = [](Ike2Sa&, TestExchange& exchange) { exchange.flags |= 1u << IKE_XCHG_STAGE_SHIFT; };
  ASSERT_TRUE(service.startPmpSession(sa->localSpi(), IKE_SA_KIND_IPSEC, 77, rule));
  EXPECT_EQ(startedOn(sa), std::vector<uint32_t>{IKE_REQ_INITIATE_PMP_SESSION});
  // The notice carries only the low 32 bits of the 64-bit SPI, in decimal.
  const std::string spi = std::to_string(static_cast<uint32_t>(sa->localSpi()));
  EXPECT_EQ(sessionNotices(), std::vector<std::string>{"pmp_client_session_done(77, 3, " + spi + ", null)"});

  // The peer stops answering: the exchange times out and the SA goes with reason 104.
  ike_doubles::reset();
  g_on_info = [](Ike2Sa& s, TestExchange& exchange) {
    exchange.setStatus(ike_xchg_status(IKE_XCHG_TIMEOUT), 0);
    s.noteFailure(ike_reason(IKE_XCHG_TIMEOUT));
  };
  ASSERT_TRUE(service.startPmpSession(sa->localSpi(), IKE_SA_KIND_IPSEC, 78, rule));
  EXPECT_EQ(sessionNotices(),
            std::vector<std::string>{"pmp_client_session_done(78, 3, " + spi + ", \"IKE Connection timeout\")"});
  EXPECT_TRUE(sa->isDying());

  // A paused engine takes no session.
  engine.paused = 1;
  EXPECT_FALSE(service.startPmpSession(sa->localSpi(), IKE_SA_KIND_IPSEC, 79, rule));
  engine.paused = 0;
}

// Calls complete() with no exchange, so the notice shows SPI 0 and its text comes from the result
// code. For example, context 6 with result 26 gives "IKE is clearing". Result 0 still counts as a
// failure here and gives "IKE Error", unlike the null text after a good exchange. Context 0 means
// nobody is waiting, so even a timeout stays silent.
TEST_F(Ike2RequestHooksTest, PolicyServerSessionEndedWithoutExchange) {
  struct Row {
    const char* name;
    uint64_t context;
    uint16_t result;
    const char* expected;  // null: no notice
  };
  const Row rows[] = {
      {"creation failed without reason", 5, 0, "pmp_client_session_done(5, 3, 0, \"IKE Error\")"},
      {"creation stopped by the clearing", 6, 26, "pmp_client_session_done(6, 3, 0, \"IKE is clearing\")"},
      {"creation timed out", 7, 104, "pmp_client_session_done(7, 3, 0, \"IKE Connection timeout\")"},
      {"no session", 0, 104, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ike_doubles::reset();
    IkeRequestInitiatePmpSession session(IPSEC_RULE, row.context);
    session.setResultCode(row.result);
    session.complete(nullptr);
    if (row.expected != nullptr) {
      EXPECT_EQ(sessionNotices(), std::vector<std::string>{row.expected});
    } else {
      EXPECT_TRUE(sessionNotices().empty());
    }
  }
}

TEST_F(Ike2RequestHooksTest, PolicyServerSessionWithoutSaGoesToTheDispatcherWithItsKind) {
  // A gone handle: the IKE rule is looked up for the session's SA kind (the doubles leave it 0, so the
  // dispatcher refuses it and so does the start: the client ends its requests itself, no notice comes).
  EXPECT_FALSE(ike_engine_start_pmp_session(engine, 0x1234, 4, 9, IPSEC_RULE));
  bool looked_up = false;
  // Only the first argument, the SA kind 4, is checked; the rest of the call is left open.
  for (const std::string& call : ike_doubles::calls())
    looked_up = looked_up || call.rfind("lp_rule_ipsec_keyman_id(4, ", 0) == 0;
  EXPECT_TRUE(looked_up);
  EXPECT_TRUE(sessionNotices().empty());
  EXPECT_TRUE(g_started.empty());
}

}  // namespace
