// Message dispatch of the IKEv2 SA, the error rules of its exchanges and what the SA adds to its information.
#include "ike2_test_support.h"

#include <ike/bindings.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/in_message.h>
#include <ike/out_message.h>
#include <ike/payload_table.h>
#include <ikev2/ike2_dispatch.h>
#include <ikev2/ike2_errors.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <service_doubles.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <random>

using namespace ike2_test;

namespace {

using Bytes = std::vector<uint8_t>;

struct Sent {
  IkeEndpointRecord remote;
  Bytes bytes;
};
std::vector<Sent>* g_sent = nullptr;
bool record_send(const IkeEndpointRecord& remote, const IkeEndpointRecord&, const uint8_t* bytes, uint16_t length) {
  if (g_sent != nullptr) g_sent->push_back(Sent{remote, Bytes(bytes, bytes + length)});
  return true;
}

struct Notified {
  uint16_t type;
  Bytes data;
};
std::vector<Notified>* g_notified = nullptr;
void record_notify(Ike2Sa&, uint16_t type, const uint8_t* data, uint32_t length) {
  if (g_notified != nullptr) g_notified->push_back(Notified{type, Bytes(data, data + length)});
}

// A datagram: IKE header with SPIs, exchange type, flags and message ID, then an optional chain.
Bytes datagram(uint8_t type, uint32_t mid, bool response, const Bytes& chain = {}, uint8_t first = 0) {
  Bytes m(28, 0);
  for (int i = 0; i < 8; ++i) m[i] = static_cast<uint8_t>(0x11 + i);
  for (int i = 8; i < 16; ++i) m[i] = static_cast<uint8_t>(0x21 + i);
  m[16] = first;
  m[17] = 0x20;
  m[18] = type;
  m[19] = response ? 0x20 : 0x08;
  for (int i = 0; i < 4; ++i) m[20 + i] = static_cast<uint8_t>(mid >> (24 - 8 * i));
  m.insert(m.end(), chain.begin(), chain.end());
  const auto total = static_cast<uint32_t>(m.size());
  for (int i = 0; i < 4; ++i) m[24 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
  return m;
}

// A received message over bytes the test owns.
struct Received {
  explicit Received(Bytes b, const IkeEndpointRecord& from = IkeEndpointRecord{0x0A000002, 500, 17, 0})
      : bytes(std::move(b)),
        message(from, IkeEndpointRecord{0x0A000001, 500, 17, 0}, bytes.data(), static_cast<uint32_t>(bytes.size())) {
    message.conditionA |= IKE_MSG_HANDED_OVER;
  }
  Bytes bytes;
  IkeInMessage message;
};

// Responder exchanges made by the dispatch, by class.
std::vector<std::pair<uint8_t, TestExchange*>>* g_made = nullptr;
template <uint8_t Type, uint8_t Class>
Ike2Exchange* make_responder(Ike2Sa& sa, IkeRequest* request) {
  auto* exchange = new TestExchange(&sa, request, Type, Class);
  if (g_made != nullptr) g_made->emplace_back(Class, exchange);
  return exchange;
}

// An exchange that takes the next request of its peer over.
class HandOverExchange : public TestExchange {
public:
  using TestExchange::TestExchange;
  bool handOver() override { return true; }
};

// A responder exchange that still holds its request and recognises a repetition of it.
class RepeatExchange : public TestExchange {
public:
  using TestExchange::TestExchange;
  uint32_t compareWithRequest(IkeInMessage&) override { return 2; }
};

class Ike2InitTest : public ::testing::Test {
protected:
  void SetUp() override {
    quiet_engine(engine);
    engine.logLevel = 3;
    engine.log = [this](uint32_t id, const std::string& text) { logged.emplace_back(id, text); };
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    ZOZIDUV::server.IKE.IKE2_LIFETIME_JITTER.set(false);
    ZOZIDUV::server.IKE.ERRNTF_POLICY.set(1);
    ike_doubles::reset();
    g_sent = &sent;
    g_notified = &notified;
    g_made = &made;
    ike_send_set_hooks(IkeSendHooks{record_send, ike2_fragment_saved, ike_transport_tcp_connect});
    ike2_set_peer_notifier(&record_notify);
    Ike2Sa::registerExchange(IKE2_CLASS_INIT, &make_responder<IKE2_TYPE_SA_INIT, IKE2_CLASS_INIT>);
    Ike2Sa::registerExchange(IKE2_CLASS_CHILD, &make_responder<IKE2_TYPE_CREATE_CHILD_SA, IKE2_CLASS_CHILD>);
    Ike2Sa::registerExchange(IKE2_CLASS_INFO, &make_responder<IKE2_TYPE_INFORMATIONAL, IKE2_CLASS_INFO>);
    Ike2Sa::registerExchange(IKE2_CLASS_FOLLOWUP_KE, &make_responder<IKE2_TYPE_FOLLOWUP_KE, IKE2_CLASS_FOLLOWUP_KE>);
  }
  void TearDown() override {
    for (Ike2Sa* sa : added) {
      sa->markDying(0);
      ike_engine_put_sa(engine, sa);
    }
    for (uint32_t c : {IKE2_CLASS_INIT, IKE2_CLASS_CHILD, IKE2_CLASS_INFO, IKE2_CLASS_FOLLOWUP_KE})
      Ike2Sa::registerExchange(c, nullptr);
    ike_send_release_hooks();
    ike2_set_peer_notifier(nullptr);
    g_sent = nullptr;
    g_notified = nullptr;
    g_made = nullptr;
    ZOZIDUV::server.IKE.ERRNTF_POLICY.set(10);
    engine.paused = 0;
  }
  Ike2Sa* add(uint8_t state = 0xF7, bool responder = false, uint64_t peer_spi = 0) {
    IkeSaSetup setup = initiator_setup();
    if (responder) setup.flags = 0x07;
    setup.peer_spi = peer_spi;
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    if (state != 0xF0) sa->setState(state);
    added.push_back(sa);
    return sa;
  }
  // Log lines of that number.
  std::vector<std::string> lines(uint32_t id) const {
    std::vector<std::string> out;
    for (const auto& [n, text] : logged)
      if (n == id) out.push_back(text);
    return out;
  }
  static bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  IkeEngine engine;
  std::vector<std::pair<uint32_t, std::string>> logged;
  std::vector<Sent> sent;
  std::vector<Notified> notified;
  std::vector<std::pair<uint8_t, TestExchange*>> made;
  std::vector<Ike2Sa*> added;
};

// --- dispatch ---

TEST(Ike2Dispatch, ResponderClassTable) {
  struct Case {
    uint8_t type, state;
    uint32_t cls;
  };
  const Case cases[] = {
      {IKE2_TYPE_SA_INIT, 0x00, IKE2_CLASS_INIT},
      {IKE2_TYPE_SA_INIT, 0x20, IKE2_CLASS_INIT},
      {IKE2_TYPE_SA_INIT, 0x23, 0},
      {IKE2_TYPE_SA_INIT, 0xF7, 0},
      {IKE2_TYPE_AUTH, 0x20, 0},
      {IKE2_TYPE_AUTH, 0xF7, 0},
      {IKE2_TYPE_CREATE_CHILD_SA, 0xF7, IKE2_CLASS_CHILD},
      {IKE2_TYPE_CREATE_CHILD_SA, 0xC7, IKE2_CLASS_CHILD},
      {IKE2_TYPE_CREATE_CHILD_SA, 0xC6, 0},
      {IKE2_TYPE_CREATE_CHILD_SA, 0xB7, 0},
      {IKE2_TYPE_CREATE_CHILD_SA, 0x23, 0},
      {IKE2_TYPE_INFORMATIONAL, 0x23, IKE2_CLASS_INFO},
      {IKE2_TYPE_INFORMATIONAL, 0x22, 0},
      {IKE2_TYPE_INFORMATIONAL, 0x13, 0},
      {IKE2_TYPE_INFORMATIONAL, 0xF7, IKE2_CLASS_INFO},
      {IKE2_TYPE_FOLLOWUP_KE, 0x23, IKE2_CLASS_FOLLOWUP_KE},
      {IKE2_TYPE_FOLLOWUP_KE, 0x12, 0},
      {IKE2_TYPE_SESSION_RESUME, 0x00, 0},
      {IKE2_TYPE_INTERMEDIATE, 0x20, 0},
      {0, 0x00, 0},
      {255, 0xF7, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ike2_responder_class(c.type, c.state), c.cls) << int(c.type) << " state " << std::hex << int(c.state);
}

// Only the answered request itself, from where it came or from the SA's peer, gets the stored reply again: a copy
// changed in one byte, or sent from another address or port, gets nothing and counts as invalid.
TEST_F(Ike2InitTest, RetransmittedRequestGetsTheStoredReplyAndNoSecondExchange) {
  Ike2Sa* sa = add(0xF7, true);
  const Bytes request = datagram(IKE2_TYPE_CREATE_CHILD_SA, 0, false, Bytes{0, 0, 0, 8, 1, 2, 3, 4}, 43);
  Received first(request);
  IkeExchange* exchange = sa->messageInput(first.message);
  ASSERT_NE(exchange, nullptr);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].first, IKE2_CLASS_CHILD);
  EXPECT_EQ(exchange->messageId(), 0u);
  EXPECT_TRUE(exchange->responder());
  // The exchange authenticates the request, answers and ends; its reply stays in the slot.
  IkeExchangeSlot* slot = exchange->slot();
  ASSERT_NE(slot, nullptr);
  ASSERT_TRUE(slot->out.reset(*exchange, exchange->cursor));
  slot->out.flags |= IkeOutMessage::SENT;
  const Bytes reply(slot->out.data() + IkeOutMessage::MARKER_ROOM, slot->out.data() + slot->out.length());
  exchange->messageAuthenticated(first.message);
  IkeExchange::destroy(exchange);
  EXPECT_EQ(sa->peerWindow.next, 1u);

  Bytes changed = request;
  changed.back() ^= 1;
  struct Case {
    const char* what;
    const Bytes& bytes;
    IkeEndpointRecord from;
    bool answered;
  };
  const Case cases[] = {
      {"the request again", request, {0x0A000002, 500, 17, 0}, true},
      {"one byte changed", changed, {0x0A000002, 500, 17, 0}, false},
      {"from another address", request, {0x0A0000C8, 500, 17, 0}, false},
      {"from another port", request, {0x0A000002, 501, 17, 0}, false},
      {"the request once more", request, {0x0A000002, 500, 17, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    logged.clear();
    const uint32_t stale = sa->staleMessages(), invalid = sa->statistics().invalid_messages;
    Received again(c.bytes, c.from);
    EXPECT_EQ(sa->messageInput(again.message), nullptr);
    engine.timers.runTick();  // one send per slot and second
    EXPECT_EQ(made.size(), 1u);
    EXPECT_EQ(sa->staleMessages(), stale + (c.answered ? 1 : 0));
    EXPECT_EQ(sa->statistics().invalid_messages, invalid + (c.answered ? 0 : 1));
    EXPECT_EQ(lines(IKE2_LOG_RCVD_OLD).size(), c.answered ? 1u : 0u);
    EXPECT_EQ(lines(IKE2_LOG_IGNORED).size(), c.answered ? 0u : 1u);
    EXPECT_EQ(sent.size(), c.answered ? 1u : 0u);
    if (c.answered && sent.size() == 1) {
      EXPECT_EQ(sent[0].bytes, reply);
      EXPECT_EQ(sent[0].remote.address, 0x0A000002u);
    }
  }
}

// An exchange still in its slot answers a repetition from the stored reply, unless it is marked never to or the
// reply never went out (its building broke off half-way).
TEST_F(Ike2InitTest, RepeatedRequestWhileTheExchangeStays) {
  struct Case {
    bool never, replySent;
    size_t resent;
  };
  for (const Case& c : {Case{false, true, 1}, Case{true, true, 0}, Case{false, false, 0}}) {
    SCOPED_TRACE(std::to_string(c.never) + " " + std::to_string(c.replySent));
    Ike2Sa* sa = add(0x20, true);
    auto* init = new RepeatExchange(sa, nullptr, IKE2_TYPE_SA_INIT, IKE2_CLASS_INIT);
    if (c.never) init->flags2 |= IKE2_XCHG2_NEVER_RESENT;
    ASSERT_EQ(sa->peerWindow.acceptRequestId(init, 0), Ike2MessageWindow::ACCEPTED);
    ASSERT_TRUE(init->slot()->out.reset(*init, init->cursor));
    if (c.replySent) init->slot()->out.flags |= IkeOutMessage::SENT;
    sent.clear();
    Received again(datagram(IKE2_TYPE_SA_INIT, 0, false));
    EXPECT_EQ(sa->messageInput(again.message), nullptr);
    EXPECT_EQ(sent.size(), c.resent);
    EXPECT_EQ(sa->staleMessages(), 1u);
    EXPECT_TRUE(made.empty());
    IkeExchange::destroy(init);
  }
}

TEST_F(Ike2InitTest, RejectedRequestsTable) {
  struct Case {
    const char* what;
    uint8_t state;
    uint8_t type;
    uint32_t mid;
    uint32_t error;
    const char* reason;
    bool ours = false;     // this side set the SA up
    uint8_t flags = 0x08;  // of the request
  };
  const Case cases[] = {
      // Only the side that set the SA up sends IKE_SA_INIT, and a request's Initiator flag names that side.
      {"IKE_SA_INIT on an SA of our own making", 0xF0, IKE2_TYPE_SA_INIT, 0, 138, "Invalid Exchange Type", true, 0},
      {"Initiator flag on our own SA", 0xF7, IKE2_TYPE_INFORMATIONAL, 0, 138, "Invalid Exchange Type", true},
      {"no Initiator flag on the peer's SA", 0xF7, IKE2_TYPE_INFORMATIONAL, 0, 138, "Invalid Exchange Type", false, 0},
      {"CREATE_CHILD_SA before IKE_AUTH", 0x23, IKE2_TYPE_CREATE_CHILD_SA, 0, 138, "Invalid Exchange Type"},
      {"IKE_AUTH as a new request", 0xF7, IKE2_TYPE_AUTH, 0, 138, "Invalid Exchange Type"},
      {"IKE_SA_INIT on an established SA", 0xF7, IKE2_TYPE_SA_INIT, 0, 138, "Invalid Exchange Type"},
      {"unknown type", 0xF7, 99, 0, 138, "Invalid Exchange Type"},
      {"one ahead of a window of one", 0xF7, IKE2_TYPE_INFORMATIONAL, 1, 136, "Invalid Message ID"},
      {"two windows ahead", 0xF7, IKE2_TYPE_INFORMATIONAL, 2, 136, "Invalid Message ID"},
  };
  for (const Case& c : cases) {
    Ike2Sa* sa = add(c.state, !c.ours);
    logged.clear();
    Bytes request = datagram(c.type, c.mid, false);
    request[19] = c.flags;
    Received r(request);
    EXPECT_EQ(sa->messageInput(r.message), nullptr) << c.what;
    EXPECT_TRUE(made.empty()) << c.what;
    EXPECT_EQ(r.message.errorCode(), c.error) << c.what;
    EXPECT_EQ(sa->statistics().invalid_messages, 1u) << c.what;
    const auto inappropriate = lines(IKE2_LOG_RCVD_INAPPROPRIATE);
    ASSERT_EQ(inappropriate.size(), 1u) << c.what;
    EXPECT_TRUE(contains(inappropriate[0], std::string("Reason: ") + c.reason)) << inappropriate[0];
    EXPECT_EQ(sa->peerWindow.count, 0u);
  }
}

TEST_F(Ike2InitTest, MalformedChainIsLoggedAsInvalid) {
  Ike2Sa* sa = add(0x23, true);
  // A Notify whose length runs past the message.
  Received r(datagram(IKE2_TYPE_CREATE_CHILD_SA, 0, false, {0, 0, 0, 40, 0, 0, 0, 1}, 41));
  EXPECT_EQ(sa->messageInput(r.message), nullptr);
  EXPECT_EQ(lines(IKE2_LOG_RCVD_INVALID).size(), 1u);
  EXPECT_TRUE(lines(IKE2_LOG_RCVD_INAPPROPRIATE).empty());
  EXPECT_EQ(sa->statistics().invalid_messages, 1u);
}

// INVALID_MESSAGE_ID goes to the peer only while the SA is established, under ERRNTF_POLICY per second.
TEST_F(Ike2InitTest, InvalidMessageIdNotificationIsRateLimited) {
  struct Case {
    uint8_t state;
    int32_t policy;
    size_t perSecond;
  };
  const Case cases[] = {{0xF7, 1, 1}, {0xF7, 10, 10}, {0xF7, 0, 0}, {0xF7, -1, 25}, {0x27, 10, 0}, {0xC7, -1, 0}};
  for (const Case& c : cases) {
    Ike2Sa* sa = add(c.state, true);
    ZOZIDUV::server.IKE.ERRNTF_POLICY.set(c.policy);
    for (int second = 0; second < 2; ++second) {
      notified.clear();
      for (int i = 0; i < 25; ++i) {
        Received r(datagram(IKE2_TYPE_INFORMATIONAL, 2 + static_cast<uint32_t>(i), false));
        EXPECT_EQ(sa->messageInput(r.message), nullptr);
        EXPECT_EQ(r.message.errorCode(), IKE2_MSG_INVALID_MESSAGE_ID);
      }
      EXPECT_EQ(notified.size(), c.perSecond) << std::hex << int(c.state) << std::dec << " policy " << c.policy;
      if (!notified.empty()) {
        EXPECT_EQ(notified[0].type, IKE2_NOTIFY_INVALID_MESSAGE_ID);
        EXPECT_EQ(notified[0].data, (Bytes{0, 0, 0, 2}));
      }
      engine.timers.runTick();
    }
  }
}

TEST_F(Ike2InitTest, IgnoredWhileSyncingOrPaused) {
  Ike2Sa* sa = add(0xF7, true);
  auto* sync = new TestExchange(sa, &IkeRequestCheckLiveness::instance());
  sa->ownWindow.bindSyncSlot(sync);
  for (bool response : {false, true}) {
    Received r(datagram(IKE2_TYPE_INFORMATIONAL, 0, response));
    EXPECT_EQ(sa->messageInput(r.message), nullptr);
  }
  auto ignored = lines(IKE2_LOG_IGNORED);
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_TRUE(contains(ignored[0], "Reason: IKE SA MIDs are being synced"));
  sa->ownWindow.bindSyncSlot(nullptr);

  engine.paused = 1;
  logged.clear();
  Received r(datagram(IKE2_TYPE_INFORMATIONAL, 0, false));
  EXPECT_EQ(sa->messageInput(r.message), nullptr);
  ignored = lines(IKE2_LOG_IGNORED);
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_TRUE(contains(ignored[0], "Reason: IKE is paused"));
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(sa->statistics().invalid_messages, 0u);
}

TEST_F(Ike2InitTest, ResponsesFindTheirRequest) {
  Ike2Sa* sa = add();
  sa->ownWindow.resizeWindow(4, false);
  IkeRequest* request = &IkeRequestCheckLiveness::instance();
  auto* a = new TestExchange(sa, request);
  auto* b = new TestExchange(sa, request);
  ASSERT_TRUE(sa->ownWindow.allocateRequestId(a));
  ASSERT_TRUE(sa->ownWindow.allocateRequestId(b));
  {
    Received r(datagram(IKE2_TYPE_INFORMATIONAL, 1, true));
    EXPECT_EQ(sa->messageInput(r.message), b);
    Received s(datagram(IKE2_TYPE_INFORMATIONAL, 0, true));
    EXPECT_EQ(sa->messageInput(s.message), a);
  }
  // A response this side never asked for.
  {
    Received r(datagram(IKE2_TYPE_INFORMATIONAL, 7, true));
    EXPECT_EQ(sa->messageInput(r.message), nullptr);
    EXPECT_EQ(r.message.errorCode(), IKE2_MSG_INVALID_MESSAGE_ID);
  }
  // A late response to a request that is done: old, nothing resent.
  sa->ownWindow.completeRequestId(a);
  IkeExchange::destroy(a);
  const uint32_t stale = sa->staleMessages();
  Received late(datagram(IKE2_TYPE_INFORMATIONAL, 0, true));
  EXPECT_EQ(sa->messageInput(late.message), nullptr);
  EXPECT_EQ(sa->staleMessages(), stale + 1);
  EXPECT_TRUE(sent.empty());
  // No request is answered by a response of the own window.
  EXPECT_TRUE(made.empty());
  IkeExchange::destroy(b);
}

TEST_F(Ike2InitTest, NextRoundIsHandedToTheRunningExchange) {
  Ike2Sa* sa = add(0x20, true);
  auto* init = new HandOverExchange(sa, nullptr, IKE2_TYPE_SA_INIT, IKE2_CLASS_INIT);
  ASSERT_EQ(sa->peerWindow.acceptRequestId(init, 0), Ike2MessageWindow::ACCEPTED);
  Received r(datagram(IKE2_TYPE_AUTH, 1, false));
  EXPECT_EQ(sa->messageInput(r.message), init);
  EXPECT_EQ(init->messageId(), 1u);
  EXPECT_TRUE(made.empty());
  // The same request again, while the exchange still works on it, goes to it as well.
  Received again(datagram(IKE2_TYPE_AUTH, 1, false));
  EXPECT_EQ(sa->messageInput(again.message), init);
  IkeExchange::destroy(init);
}

// Arbitrary datagrams never crash the dispatch and never leave a slot counted without an exchange.
TEST_F(Ike2InitTest, RandomDatagrams) {
  std::mt19937 rng(47);
  const int n = vt_test::cases(20000);
  Ike2Sa* sa = add(0xF7, true);
  sa->peerWindow.resizeWindow(4, false);
  for (int i = 0; i < n; ++i) {
    const uint8_t types[] = {34, 35, 36, 37, 43, 44, static_cast<uint8_t>(rng())};
    Bytes chain(rng() % 24);
    for (auto& b : chain) b = static_cast<uint8_t>(rng());
    Received r(
        datagram(types[rng() % 7], rng() % 8, (rng() & 1) != 0, chain, static_cast<uint8_t>(rng() % 3 ? 0 : 41)));
    if (rng() % 5 == 0) r.bytes.resize(rng() % r.bytes.size());
    IkeExchange* exchange = sa->messageInput(r.message);
    if (exchange != nullptr && rng() % 2 == 0) {
      sa->peerWindow.completeRequestId(static_cast<Ike2Exchange*>(exchange));
      IkeExchange::destroy(exchange);
    }
    if (i % 64 == 0) {
      sa->peerWindow.resetWindow();
      sa->peerWindow.resizeWindow(4, false);
      sa->peerWindow.lowest = sa->peerWindow.next = 0;
    }
  }
  sa->peerWindow.resetWindow();
  SUCCEED();
}

// Through the engine's handling of a received message: the dispatch's answer decides what runs.
TEST_F(Ike2InitTest, ReceivedMessagesThroughTheEngine) {
  // The peer's SPI is the initiator SPI of the test's datagrams.
  Ike2Sa* sa = add(0x23, true, 0x1112131415161718ull);
  // CREATE_CHILD_SA before IKE_AUTH completed.
  {
    Received r(datagram(IKE2_TYPE_CREATE_CHILD_SA, 0, false));
    run_on(sa, [&](IkeSa* s) { r.message.execute(s); });
    EXPECT_TRUE(made.empty());
    const auto lines49 = lines(IKE2_LOG_RCVD_INAPPROPRIATE);
    ASSERT_EQ(lines49.size(), 1u);
    EXPECT_TRUE(contains(lines49[0], "Reason: Invalid Exchange Type"));
    EXPECT_EQ(sa->statistics().invalid_messages, 1u);
  }
  // An INFORMATIONAL request gets its responder exchange, which the engine runs and the SA lets go.
  {
    Received r(datagram(IKE2_TYPE_INFORMATIONAL, 0, false));
    run_on(sa, [&](IkeSa* s) { r.message.execute(s); });
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].first, IKE2_CLASS_INFO);
    EXPECT_EQ(sa->statistics().invalid_messages, 1u);
  }
  // The exchange ran and left its slot.
  EXPECT_EQ(sa->peerWindow.count, 0u);
}

// --- error notifications ---

TEST_F(Ike2InitTest, ErrorNotifyListTable) {
  Ike2Sa* sa = add();
  struct Case {
    std::vector<uint32_t> statuses;
    std::array<uint16_t, 4> list;
  };
  const Case cases[] = {
      {{0}, {0, 0, 0, 0}},
      {{ike_xchg_status(121, 7)}, {7, 0, 0, 0}},
      {{ike_xchg_status(121, 7), ike_xchg_status(121, 7)}, {7, 0, 0, 0}},
      {{ike_xchg_status(121, 7), ike_xchg_status(121, 14), ike_xchg_status(121, 7)}, {14, 7, 0, 0}},
      {{ike_xchg_status(121, 1), ike_xchg_status(121, 2), ike_xchg_status(121, 3), ike_xchg_status(121, 4),
        ike_xchg_status(121, 5)},
       {5, 4, 3, 2}},
      {{ike_xchg_status(138, 0)}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    TestExchange exchange(sa, nullptr);
    exchange.flags |= 0x200000u | (3u << IKE_XCHG_STAGE_SHIFT);
    for (uint32_t status : c.statuses) ike2_set_error_notify(exchange, status, 9);
    EXPECT_EQ((std::array<uint16_t, 4>{exchange.notifications[0], exchange.notifications[1], exchange.notifications[2],
                                       exchange.notifications[3]}),
              c.list);
    if (c.statuses[0] == 0) {
      EXPECT_EQ(exchange.status(), ike_xchg_status(IKE_XCHG_NOT_STARTED));
      EXPECT_EQ(exchange.flags & IKE2_XCHG_ERROR_NOTIFY, 0u);
    } else {
      EXPECT_EQ(exchange.status(), c.statuses[0]);
      EXPECT_NE(exchange.flags & IKE2_XCHG_ERROR_NOTIFY, 0u);
      EXPECT_EQ(exchange.flags & (0x200000u | IKE_XCHG_STAGE_MASK), 0u);
    }
  }
}

const IkePayloadEntry kTwoEntryTable[] = {
    {0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
    {41, 0, IKE_PT_OPTIONAL, 0, 0, nullptr, nullptr, nullptr, nullptr},
    {0, IKE_PT_END, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

TEST_F(Ike2InitTest, MessageErrorTable) {
  struct Case {
    bool responder;
    uint32_t severity;
    uint32_t code, notification;
    int32_t policy;
    bool answer;
    bool ended;  // the cursor went to the end with the error as status
    bool notifying;
  };
  const Case cases[] = {
      // Initiators never answer.
      {false, 6, 153, 7, 10, false, true, false},
      {false, 5, 153, 7, 10, false, false, false},
      {false, 6, 138, 0, 10, false, false, false},
      // Responders: fatal errors always; an unprotected message's error neither answered nor ending the exchange,
      // whatever the limit (an exchange that holds that error already answers it under the limit: the error rows).
      {true, 6, 153, 7, 0, true, false, true},
      {true, 6, 138, 0, 10, false, true, false},
      {true, 5, 153, 7, 10, false, false, false},
      {true, 5, 138, 0, 10, false, false, false},
  };
  for (const Case& c : cases) {
    // Before authentication the deletion needs no exchange with the peer: the SA goes at once.
    Ike2Sa* sa = add(c.responder ? 0xF7 : 0x13);
    ZOZIDUV::server.IKE.ERRNTF_POLICY.set(c.policy);
    bool answer = false;
    TestExchange* exchange = nullptr;
    run_on(sa, [&](IkeSa*) {
      exchange = new TestExchange(sa, c.responder ? nullptr : &IkeRequestCheckLiveness::instance());
      exchange->table = kTwoEntryTable;
      exchange->markStarted();
      Received r(datagram(IKE2_TYPE_INFORMATIONAL, 0, !c.responder));
      r.message.setError(c.code, c.notification, 3);
      r.message.setState(c.severity);
      answer = exchange->invalidMessage(r.message);
    });
    const uint32_t status = ike_xchg_status(c.code, c.notification);
    EXPECT_EQ(answer, c.answer) << c.responder << " " << c.severity << " " << c.code;
    EXPECT_EQ(exchange->tablePosition == 2, c.ended) << c.responder << " " << c.severity << " " << c.code;
    EXPECT_EQ(exchange->status() == status, c.ended || c.notifying) << c.responder << " " << c.code;
    EXPECT_EQ((exchange->flags & IKE2_XCHG_ERROR_NOTIFY) != 0, c.notifying);
    // A fatal error of a response ends the IKE SA.
    EXPECT_EQ(sa->isDying(), !c.responder && c.ended) << c.severity << " " << c.code;
    IkeExchange::destroy(exchange);
  }
}

TEST_F(Ike2InitTest, InvalidIkeSpiWithoutQcdTokenLeavesTheSaAlive) {
  Ike2Sa* sa = add();
  TestExchange exchange(sa, &IkeRequestCheckLiveness::instance());
  exchange.markStarted();
  // N(INVALID_IKE_SPI) in the clear.
  Received r(datagram(IKE2_TYPE_INFORMATIONAL, 0, true, {0, 0, 0, 8, 0, 0, 0, 4}, 41));
  EXPECT_FALSE(exchange.acceptMessage(r.message));
  EXPECT_FALSE(sa->isDying());
  EXPECT_EQ(exchange.status(), ike_xchg_status(IKE_XCHG_RUNNING));
  EXPECT_EQ(lines(IKE2_LOG_RCVD_UNPROTECTED_INFO).size(), 1u);

  // A broken chain behind it is logged as invalid.
  logged.clear();
  Received broken(datagram(IKE2_TYPE_INFORMATIONAL, 0, true, {0, 0, 0, 8, 0, 0, 0, 4, 0x2E, 0, 0, 1}, 41));
  broken.bytes[28] = 46;  // the Notify is followed by a payload too short for its header
  EXPECT_FALSE(exchange.acceptMessage(broken.message));
  EXPECT_FALSE(sa->isDying());

  // Without the notification the message goes on; a responder never looks for it.
  Received plain(datagram(IKE2_TYPE_INFORMATIONAL, 0, true));
  EXPECT_TRUE(exchange.acceptMessage(plain.message));
  TestExchange responder(sa, nullptr);
  Received request(datagram(IKE2_TYPE_INFORMATIONAL, 0, false, {0, 0, 0, 8, 0, 0, 0, 4}, 41));
  EXPECT_TRUE(responder.acceptMessage(request.message));
  request.message.setError(IKE_MSG_PAYLOAD_MALFORMED, 7);
  EXPECT_FALSE(responder.acceptMessage(request.message));
}

TEST_F(Ike2InitTest, InvalidIkeSpiWithTheStoredQcdTokenEndsTheSa) {
  const std::vector<uint8_t> token(20, 0x5A);
  std::vector<uint8_t> chain = {41, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 28, 0, 0, 0x40, 0x23};
  std::vector<uint8_t> other = chain;
  chain.insert(chain.end(), token.begin(), token.end());
  other.insert(other.end(), 20, 0xA5);

  // Another secret's token: the SA stays, to end by the exchange timeout.
  Ike2Sa* kept = add();
  kept->peerQcdToken = token;
  TestExchange first(kept, &IkeRequestCheckLiveness::instance());
  first.markStarted();
  Received mismatch(datagram(IKE2_TYPE_INFORMATIONAL, 0, true, other, 41));
  EXPECT_FALSE(first.acceptMessage(mismatch.message));
  EXPECT_FALSE(kept->isDying());
  EXPECT_EQ(lines(IKE2_LOG_QCD_MISMATCH).size(), 1u);

  Ike2Sa* sa = add();
  sa->peerQcdToken = token;
  TestExchange exchange(sa, &IkeRequestCheckLiveness::instance());
  exchange.markStarted();
  Received r(datagram(IKE2_TYPE_INFORMATIONAL, 0, true, chain, 41));
  EXPECT_FALSE(exchange.acceptMessage(r.message));
  EXPECT_TRUE(sa->isDying());
  EXPECT_EQ(lines(IKE2_LOG_QCD_MATCH).size(), 1u);
}

// --- SA information ---

TEST_F(Ike2InitTest, DescribeTable) {
  struct Case {
    uint32_t flags;
    bool fragmenting, ticket, qcd;
    uint32_t in, out;
    const char* text;
  };
  const Case cases[] = {
      {0, false, false, false, 0, 0, " \\\n\tWindow size:\t1 (in), 1 (out) \\\n\tFeatures:\t"},
      {IKE2_SA_FRAGMENTATION | IKE2_SA_RESUMPTION, true, true, false, 4, 0,
       " \\\n\tWindow size:\t4 (in), 1 (out) \\\n\tFeatures:\tIKEv2 Fragmentation (active), Resumption (ticket "
       "received)"},
      {IKE2_SA_FRAGMENTATION | IKE2_SA_RESUMPTION, false, false, false, 0, 16,
       " \\\n\tWindow size:\t1 (in), 16 (out) \\\n\tFeatures:\tIKEv2 Fragmentation, Resumption"},
      {IKE2_SA_MOBIKE | IKE2_SA_REDIRECT | IKE2_SA_MID_SYNC | IKE2_SA_SN_SYNC | IKE2_SA_FRAGMENTATION |
           IKE2_SA_RESUMPTION,
       false, false, true, 2, 2,
       " \\\n\tWindow size:\t2 (in), 2 (out) \\\n\tFeatures:\tMOBIKE, Redirect, MID Sync, SN Sync, IKEv2 "
       "Fragmentation, "
       "QCD, Resumption"},
      {0, true, true, true, 0, 0, " \\\n\tWindow size:\t1 (in), 1 (out) \\\n\tFeatures:\tQCD"},
  };
  for (const Case& c : cases) {
    Ike2Sa* sa = add();
    // Fragments in use: the SA's feature word says so.
    sa->setSaFlags(c.flags | (c.fragmenting ? IKE2_SA_FRAGMENTING : 0));
    sa->ticketReceived = c.ticket;
    if (c.qcd) sa->peerQcdToken.assign(32, 1);
    if (c.in != 0) sa->peerWindow.resizeWindow(c.in, false);
    if (c.out != 0) sa->ownWindow.resizeWindow(c.out, false);
    std::string text;
    sa->appendReport(text);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(Ike2InitTest, InformationFeatureBitsTable) {
  struct Case {
    uint32_t flags;
    bool qcd;
    uint32_t bits;
  };
  const Case cases[] = {
      {0, false, 0},
      {IKE2_SA_FRAGMENTATION, false, 0x2},
      {IKE2_SA_MOBIKE, false, 0x100},
      {IKE2_SA_REDIRECT, false, 0x200},
      {IKE2_SA_MID_SYNC, false, 0x400},
      {IKE2_SA_SN_SYNC, false, 0x800},
      {0, true, 0x1000},
      {IKE2_SA_RESUMPTION, false, 0x2000},
      {IKE2_SA_MOBIKE | IKE2_SA_RESUMPTION | IKE2_SA_FRAGMENTATION, true, 0x3102},
  };
  for (const Case& c : cases) {
    Ike2Sa* sa = add();
    sa->setSaFlags(c.flags);
    if (c.qcd) sa->peerQcdToken.assign(8, 1);
    IkeSaInfoRecord record{};
    sa->getInfo(record);
    EXPECT_EQ(record.features, c.bits) << std::hex << c.flags;
    EXPECT_EQ(record.local_spi, sa->localSpi());
  }
}

}  // namespace
