// The dispatcher of received notifications: the route table, filters, the error list, the engine's handlers
// (window size, transport mode, NAT detection), handlers the exchanges register, and unlisted types.
#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_notify_dispatch.h>

#include <ike/ike_engine.h>
#include <ike/in_message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg_test_sa.h"

using namespace ike_msg_test;

namespace {

using Bytes = std::vector<uint8_t>;

// A Notify payload: protocol, SPI size and the SPI octets, type, data.
Bytes notify(uint16_t type, const Bytes& data = {}, uint8_t protocol = 0, uint8_t spi_size = 0) {
  const auto length = static_cast<uint32_t>(8 + spi_size + data.size());
  Bytes p = {0,        0,        static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
             protocol, spi_size, static_cast<uint8_t>(type >> 8),   static_cast<uint8_t>(type)};
  p.resize(8 + spi_size, 0xAB);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

int g_registered_calls = 0;
bool counting_handler(IkeExchange&, IkeInMessage&, const uint8_t*, uint32_t, Ike2NotifyContext& context) {
  ++g_registered_calls;
  context.remarks += "handled";
  return true;
}

class NotifyDispatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.logLevel = 2;
    engine.random = [this](void* out, uint32_t length) {
      uint64_t value = ++draw;
      std::memcpy(out, &value, length < 8 ? length : 8);
    };
    quiet_sadb(engine);
    engine.log = [this](uint32_t id, const std::string& text) { logged.push_back(std::to_string(id) + " " + text); };
    IkeSaSetup setup;
    setup.peer = IkeEndpoint{0xC0A80002, 500, 17};
    setup.local = IkeEndpoint{0xC0A80001, 500, 17};
    setup.peer_spi = 0x1122334455667788ull;
    sa = static_cast<MsgTestSa*>(ike_engine_add_sa(engine, new MsgTestSa(setup, &engine), setup.peer, nullptr));
    ASSERT_NE(sa, nullptr);
    exchange = new NoteExchange(sa, &request, 11, 37, nullptr);  // this side's request
    sa->next = exchange;
    header.assign(28, 0);
    for (int i = 0; i < 16; ++i) header[static_cast<size_t>(i)] = static_cast<uint8_t>(0x31 + i);
    header[17] = 0x20;
    header[18] = 37;
    header[27] = 28;
  }
  void TearDown() override {
    ike_engine_kill_sa(engine, sa, 1u << 16);
    ike_engine_put_sa(engine, sa);
  }
  // A fresh received message (the header only) in the given state.
  std::unique_ptr<IkeInMessage> message(uint32_t state = IKE_MSG_STATE_PARSED) {
    auto m = std::make_unique<IkeInMessage>(IkeEndpointRecord{0xC0A80002, 500, 17, 0},
                                            IkeEndpointRecord{0xC0A80001, 500, 17, 0}, header.data(), 28);
    m->conditionA |= IKE_MSG_HANDED_OVER;
    EXPECT_TRUE(m->checkHeader());
    m->setState(state);
    return m;
  }
  bool dispatch(IkeInMessage& m, const Bytes& payload, uint32_t filter = IKE2_NOTIFY_ALL) {
    return ike2_process_notify(*exchange, m, payload.data(), filter, context);
  }

  uint64_t draw = 0xB000;
  StaticTestRequest request;
  IkeEngine engine;
  MsgTestSa* sa = nullptr;
  NoteExchange* exchange = nullptr;
  Ike2NotifyContext context;
  Bytes header;
  std::vector<std::string> logged;
};

}  // namespace

TEST(Ike2NotifyDispatch, RouteTable) {
  struct Case {
    uint32_t type;
    bool own;
    Ike2NotifyRoute route;
  };
  const Case cases[] = {
      {1, false, IKE2_ROUTE_ERROR},
      {7, false, IKE2_ROUTE_ERROR},
      {9, false, IKE2_ROUTE_INVALID_MESSAGE_ID},
      {11, false, IKE2_ROUTE_EXCHANGE},
      {14, false, IKE2_ROUTE_ERROR},
      {17, false, IKE2_ROUTE_EXCHANGE},
      {38, false, IKE2_ROUTE_ERROR},
      {39, false, IKE2_ROUTE_INVALID_SELECTORS},
      {42, false, IKE2_ROUTE_UNLISTED},
      {43, false, IKE2_ROUTE_PLAIN},
      {16385, false, IKE2_ROUTE_WINDOW_SIZE},
      {16387, false, IKE2_ROUTE_EXCHANGE},
      {16388, false, IKE2_ROUTE_NAT_SOURCE},
      {16389, false, IKE2_ROUTE_NAT_DESTINATION},
      {16390, false, IKE2_ROUTE_PLAIN},
      {16391, false, IKE2_ROUTE_TRANSPORT_MODE},
      {16398, false, IKE2_ROUTE_EXCHANGE},
      {16414, false, IKE2_ROUTE_UNLISTED},
      {16436, false, IKE2_ROUTE_EXCHANGE},
      {16441, false, IKE2_ROUTE_PLAIN},
      {50100, false, IKE2_ROUTE_UNLISTED},
      {50100, true, IKE2_ROUTE_PLAIN},
      {50206, false, IKE2_ROUTE_PLAIN},
      {65535, false, IKE2_ROUTE_UNLISTED},
  };
  for (const Case& c : cases) EXPECT_EQ(ike2_notify_route(c.type, c.own), c.route) << c.type;
  EXPECT_FALSE(ike2_notify_register(16385, &counting_handler));
  EXPECT_FALSE(ike2_notify_register(70000, &counting_handler));
}

// NO_PROPOSAL_CHOSEN is refused without the error filter; with it, it is recorded and, while the SA is set up,
// the exchange's deadline shrinks. An unprotected error makes an initiator ignore the message.
TEST_F(NotifyDispatchTest, ErrorsOnlyUnderTheErrorFilter) {
  auto m = message();
  EXPECT_FALSE(dispatch(*m, notify(14)));
  EXPECT_EQ(exchange->notifications[0], 0u);
  const uint64_t before = exchange->deadline();
  EXPECT_TRUE(dispatch(*m, notify(14), IKE2_NOTIFY_ERRORS));
  EXPECT_EQ(exchange->notifications[0], 14u);
  EXPECT_LE(exchange->deadline(), before);
  EXPECT_LE(exchange->deadline(), engine.now() + ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.get());
  EXPECT_EQ(m->state(), IKE_MSG_STATE_IGNORE);
  // A status type does not pass the error filter; a single-type filter passes its type only.
  EXPECT_FALSE(dispatch(*m, notify(16391), IKE2_NOTIFY_ERRORS));
  EXPECT_FALSE(dispatch(*m, notify(16391), 16388));
  EXPECT_TRUE(dispatch(*m, notify(16391), 16391));
}

// Five different errors leave the four newest, newest first; 7 is stored as 16; a repeated type does not move.
TEST_F(NotifyDispatchTest, ErrorListKeepsTheFourNewest) {
  auto m = message(IKE_MSG_STATE_PROTECTED);
  for (uint16_t type : {1, 4, 5, 7, 24, 24}) EXPECT_TRUE(dispatch(*m, notify(type), IKE2_NOTIFY_ERRORS));
  EXPECT_EQ(std::vector<uint16_t>(exchange->notifications, exchange->notifications + 4),
            (std::vector<uint16_t>{24, 16, 5, 4}));
  EXPECT_EQ(m->state(), IKE_MSG_STATE_PROTECTED);
}

// Unlisted error types are recorded (and end an initiator's exchange when protected); unlisted status types are
// logged with message 59 and ignored.
TEST_F(NotifyDispatchTest, UnlistedTypes) {
  auto m = message(IKE_MSG_STATE_PROTECTED);
  EXPECT_TRUE(dispatch(*m, notify(8000)));
  EXPECT_EQ(exchange->notifications[0], 8000u);
  EXPECT_EQ(exchange->statusCode(), IKE_XCHG_PEER_ERROR);
  logged.clear();
  EXPECT_TRUE(dispatch(*m, notify(40000)));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "59 IKE\tReceived unknown Status Notification (40000), ignored");
}

// The protocol check refuses, the plain checks refuse an SPI and flag a foreign protocol.
TEST_F(NotifyDispatchTest, ProtocolAndPlainChecks) {
  struct Case {
    std::string name;
    Bytes payload;
    bool taken;
    uint32_t error;
    uint32_t flaws;
  };
  const Case cases[] = {
      {"protocol 5", notify(16391, {}, 5, 0), false, IKE2_ERR_PROTOCOL, 0},
      {"ESP without SPI", notify(16391, {}, 3, 0), false, IKE2_ERR_SPI_SIZE, 0},
      {"ESP with SPI", notify(16391, {}, 3, 4), true, IKE2_ERR_SPI_SIZE, 0},
      {"IKE", notify(16391, {}, 1, 0), true, 0, 0},
      {"transport mode, 4 octets too many", notify(16391, Bytes{0, 0, 0, 1}), true, IKE_MSG_BAD_PAYLOAD_LENGTH, 0},
      {"window size short", notify(16385, {0, 1}), true, IKE_MSG_BAD_PAYLOAD_LENGTH, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = message();
    EXPECT_EQ(dispatch(*m, c.payload), c.taken);
    EXPECT_EQ(m->errorCode(), c.error);
    EXPECT_EQ(m->flaws() & c.flaws, c.flaws);
  }
  auto m = message();
  EXPECT_TRUE(dispatch(*m, notify(16391)));
  EXPECT_EQ(context.mode, 2u);
}

// SET_WINDOW_SIZE below the outstanding requests is flagged and ignored; otherwise the larger value wins.
TEST_F(NotifyDispatchTest, WindowSize) {
  context.outstandingRequests = 3;
  auto m = message();
  EXPECT_TRUE(dispatch(*m, notify(16385, Bytes{0, 0, 0, 1})));
  EXPECT_NE(m->flaws() & IKE_FLAW_WINDOW_REDUCED, 0u);
  EXPECT_EQ(context.windowSize, 1u);
  EXPECT_TRUE(dispatch(*m, notify(16385, Bytes{0, 0, 0, 5})));
  EXPECT_TRUE(dispatch(*m, notify(16385, Bytes{0, 0, 0, 4})));
  EXPECT_EQ(context.windowSize, 5u);
}

// NAT detection: hashes of the endpoints as the message came decide the NAT bits; the first NAT found is logged.
TEST_F(NotifyDispatchTest, NatDetection) {
  uint8_t local[20], peer[20];
  ASSERT_TRUE(ike2_natd_hash(header.data(), 0xC0A80001, 500, local));
  ASSERT_TRUE(ike2_natd_hash(header.data(), 0xC0A80002, 500, peer));
  const Bytes good_local(local, local + 20), good_peer(peer, peer + 20), bad(20, 0x5A);
  auto m = message();
  EXPECT_TRUE(dispatch(*m, notify(16389, good_local)));
  EXPECT_TRUE(dispatch(*m, notify(16388, good_peer)));
  EXPECT_EQ(m->conditions[3], 0u);
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(dispatch(*m, notify(16389, bad)));
  EXPECT_EQ(m->conditions[3], 0x80u);
  EXPECT_TRUE(dispatch(*m, notify(16388, bad)));
  EXPECT_EQ(m->conditions[3], 0xC0u);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "71 IKE\tPresence of NAT detected (host is behind NAT)");
  // The last payload of a type decides.
  EXPECT_TRUE(dispatch(*m, notify(16388, good_peer)));
  EXPECT_EQ(m->conditions[3], 0x80u);
  auto short_one = message();
  EXPECT_TRUE(dispatch(*short_one, notify(16389, Bytes(19, 0))));
  EXPECT_EQ(short_one->errorCode(), IKE_MSG_BAD_PAYLOAD_LENGTH);
}

// Exchange-routed types go to the registered handler; without one they pass the plain checks.
TEST_F(NotifyDispatchTest, RegisteredHandlers) {
  g_registered_calls = 0;
  auto m = message();
  EXPECT_TRUE(dispatch(*m, notify(16396)));
  EXPECT_EQ(g_registered_calls, 0);
  ASSERT_TRUE(ike2_notify_register(16396, &counting_handler));
  EXPECT_TRUE(dispatch(*m, notify(16396)));
  EXPECT_EQ(g_registered_calls, 1);
  EXPECT_EQ(context.remarks, "handled");
  EXPECT_TRUE(ike2_process_error_notifies(*exchange, *m, notify(24).data(), false, context));
  EXPECT_TRUE(context.remarks.empty());
  ASSERT_TRUE(ike2_notify_register(16396, nullptr));
  EXPECT_TRUE(dispatch(*m, notify(16396)));
  EXPECT_EQ(g_registered_calls, 1);
}
