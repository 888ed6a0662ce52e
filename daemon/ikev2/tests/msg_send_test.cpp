// Sending an exchange's message: the buffer's growth and payload insertion, the retransmission intervals on the
// engine clock, the switch to fragmentation and the one-send-per-second rule.
#include "msg_test_sa.h"

#include <wire/bytes.h>
#include <ike/bindings.h>
#include <ike/exchange.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/ike_address_pair.h>
#include <ike/ike_receive.h>
#include <ike/out_message.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "service_doubles.h"

using namespace ike_msg_test;

namespace {

struct Sent {
  uint64_t at;
  uint32_t length;
  std::vector<uint8_t> bytes;
};
IkeEngine* g_clock = nullptr;
std::vector<Sent>* g_sent = nullptr;

bool record_send(const IkeEndpointRecord&, const IkeEndpointRecord&, const uint8_t* bytes, uint16_t length) {
  g_sent->push_back(Sent{g_clock->now(), length, std::vector<uint8_t>(bytes, bytes + length)});
  return true;
}

// Two fragments: the first half and the rest, each behind its own marker room.
bool split_in_two(IkeExchange&, IkeOutMessage& message) {
  std::vector<IkeOutFragment> fragments;
  const uint32_t body = message.length() - IkeOutMessage::MARKER_ROOM;
  const uint32_t half = body / 2;
  for (uint32_t part = 0; part < 2; ++part) {
    const uint32_t from = part == 0 ? 0 : half, n = part == 0 ? half : body - half;
    IkeOutFragment f;
    f.length = IkeOutMessage::MARKER_ROOM + n;
    f.buffer = static_cast<uint8_t*>(std::calloc(f.length, 1));
    std::memcpy(f.buffer + IkeOutMessage::MARKER_ROOM, message.data() + IkeOutMessage::MARKER_ROOM + from, n);
    fragments.push_back(f);
  }
  message.setFragments(std::move(fragments));
  return true;
}

// Two fragments as the IKEv2 fragmenter makes them: the message's header, then an Encrypted Fragment payload.
bool two_skf_fragments(IkeExchange&, IkeOutMessage& message) {
  std::vector<IkeOutFragment> fragments;
  for (uint16_t number = 1; number <= 2; ++number) {
    IkeOutFragment f;
    f.length = IkeOutMessage::MARKER_ROOM + 28 + 16;
    f.buffer = static_cast<uint8_t*>(std::calloc(f.length, 1));
    uint8_t* header = f.buffer + IkeOutMessage::MARKER_ROOM;
    std::memcpy(header, message.data() + IkeOutMessage::MARKER_ROOM, 28);
    header[16] = 53;
    wire::store_be32(header + 24, 28 + 16);
    wire::store_be16(header + 28 + 2, 16);
    wire::store_be16(header + 28 + 4, number);
    wire::store_be16(header + 28 + 6, 2);
    fragments.push_back(f);
  }
  message.setFragments(std::move(fragments));
  return true;
}

class MsgSendTest : public ::testing::Test {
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
    g_clock = &engine;
    g_sent = &sent;
    ike_send_set_hooks(IkeSendHooks{record_send, split_in_two, ike_transport_tcp_connect});
  }
  void TearDown() override {
    if (slot) slot->cancel(true);
    slot.reset();
    if (sa != nullptr) {
      ike_engine_kill_sa(engine, sa, 1u << 16);
      ike_engine_put_sa(engine, sa);
    }
    ike_send_release_hooks();
  }
  void makeSa(bool established, uint32_t sa_flags = 0) {
    IkeSaSetup setup;
    setup.peer = IkeEndpoint{0xC0A80002, 500, 17};
    setup.local = IkeEndpoint{0xC0A80001, 500, 17};
    setup.peer_spi = 0x1122334455667788ull;
    setup.sa_flags = sa_flags;
    sa = static_cast<MsgTestSa*>(ike_engine_add_sa(engine, new MsgTestSa(setup, &engine), setup.peer, nullptr));
    ASSERT_NE(sa, nullptr);
    if (established) sa->setState(0xF7);
    slot = std::make_unique<IkeExchangeSlot>(sa);
  }
  // A request of this side, bound to the slot and started.
  NoteExchange* startRequest() {
    auto* exchange = new NoteExchange(sa, &request, 11, 37, &notes);
    slot->bind(exchange);
    exchange->markStarted();
    EXPECT_TRUE(slot->out.reset(*exchange, exchange->cursor));
    return exchange;
  }
  std::vector<uint64_t> sendTimes() const {
    std::vector<uint64_t> times;
    for (const Sent& s : sent) times.push_back(s.at - start);
    return times;
  }
  // Steps the engine clock a second at a time, running the timers.
  void runFor(uint32_t seconds) {
    for (uint32_t i = 0; i < seconds; ++i) engine.timers.runTick();
  }

  uint64_t draw = 0x7000;
  IkeEngine engine;
  MsgTestSa* sa = nullptr;
  std::unique_ptr<IkeExchangeSlot> slot;
  StaticTestRequest request;
  std::vector<std::string> logged;
  std::vector<std::string> notes;
  std::vector<Sent> sent;
  uint64_t start = 0;
};

}  // namespace

TEST(OutMessage, SmallReservationsGrowByTheStepUpToOneKibibyte) {
  IkeEngine engine;
  engine.state = IKE_ENGINE_ENABLED;
  engine.random = [](void* out, uint32_t length) { std::memset(out, 0x5A, length); };
  quiet_sadb(engine);
  IkeSaSetup setup;
  setup.peer = IkeEndpoint{1, 500, 17};
  auto* sa = static_cast<MsgTestSa*>(ike_engine_add_sa(engine, new MsgTestSa(setup, &engine), setup.peer, nullptr));
  ASSERT_NE(sa, nullptr);
  {
    NoteExchange exchange(sa, nullptr, 11, 37, nullptr);
    IkeOutMessage m;
    ASSERT_TRUE(m.reset(exchange, exchange.cursor));
    EXPECT_EQ(m.length(), 32u);
    EXPECT_EQ(m.capacity(), 64u);
    ASSERT_EQ(m.reserve(32), 32u);  // fills the first block
    std::vector<uint32_t> growths;
    for (int i = 0; i < 6; ++i) {
      const uint32_t before = m.capacity();
      while (m.length() < m.capacity()) ASSERT_NE(m.reserve(1), UINT32_MAX);
      ASSERT_NE(m.reserve(1), UINT32_MAX);
      growths.push_back(m.capacity() - before);
    }
    EXPECT_EQ(growths, (std::vector<uint32_t>{64, 128, 256, 768, 1088, 1088}));
    // A larger reservation grows by itself, rounded to 64, and restarts the step.
    const uint32_t before = m.capacity();
    while (m.length() < m.capacity()) ASSERT_NE(m.reserve(1), UINT32_MAX);
    ASSERT_NE(m.reserve(100), UINT32_MAX);
    EXPECT_EQ(m.capacity() - before, 128u);
    EXPECT_EQ(m.growthStep(), 0u);
    // The header: this side's SPI first (it created the SA), the peer's second, version and exchange type.
    EXPECT_EQ(m.header()[17], 0x20);
    EXPECT_EQ(m.header()[18], 37);
  }
  ike_engine_kill_sa(engine, sa, 1u << 16);
  ike_engine_put_sa(engine, sa);
}

TEST(OutMessage, InsertedPayloadTakesItsPlaceInTheChain) {
  IkeEngine engine;
  engine.state = IKE_ENGINE_ENABLED;
  engine.random = [](void* out, uint32_t length) { std::memset(out, 0x33, length); };
  quiet_sadb(engine);
  IkeSaSetup setup;
  setup.peer = IkeEndpoint{1, 500, 17};
  auto* sa = static_cast<MsgTestSa*>(ike_engine_add_sa(engine, new MsgTestSa(setup, &engine), setup.peer, nullptr));
  ASSERT_NE(sa, nullptr);
  {
    NoteExchange exchange(sa, nullptr, 11, 37, nullptr);
    IkeOutMessage m;
    ASSERT_TRUE(m.reset(exchange, exchange.cursor));
    // Header -> N(8 bytes) -> V(6 bytes).
    const uint32_t n = m.reserve(8);
    m.header()[16] = 41;
    m.data()[n] = 43;
    m.data()[n + 3] = 8;
    const uint32_t v = m.reserve(6);
    m.data()[v + 3] = 6;
    // A 12-byte KE payload before the V payload, and a 4-byte payload at the start of the chain.
    ASSERT_EQ(m.insertPayload(34, v, 12), v);
    EXPECT_EQ(m.payloadStart, v);
    EXPECT_EQ(m.data()[n], 34);      // N now names the KE payload
    EXPECT_EQ(m.data()[v], 43);      // which names the V payload
    EXPECT_EQ(m.data()[v + 3], 12);  // with its own length
    EXPECT_EQ(m.data()[v + 15], 6);  // the V payload moved up by 12
    ASSERT_EQ(m.insertPayload(40, 32, 4), 32u);
    EXPECT_EQ(m.header()[16], 40);
    EXPECT_EQ(m.data()[32], 41);
    EXPECT_EQ(m.length(), 32u + 4 + 8 + 12 + 6);
    // Not on a payload boundary: refused, nothing changes.
    EXPECT_EQ(m.insertPayload(40, 33, 4), UINT32_MAX);
    EXPECT_EQ(m.length(), 62u);
  }
  ike_engine_kill_sa(engine, sa, 1u << 16);
  ike_engine_put_sa(engine, sa);
}

TEST_F(MsgSendTest, InitiatorRequestRetransmitsUntilTheDeadline) {
  makeSa(true);
  NoteExchange* exchange = startRequest();
  start = engine.now();
  ASSERT_FALSE(exchange->sendMessage(slot->out, *slot, exchange->localEndpoint(), exchange->peerEndpoint(), true));
  runFor(70);
  const std::vector<uint64_t> expected = {0, 1, 2, 3, 5, 7, 9, 12, 15, 20, 25, 30, 35, 40, 45, 50, 55};
  EXPECT_EQ(sendTimes(), expected);
  EXPECT_EQ(notes, (std::vector<std::string>{"timeout 104"}));
  EXPECT_EQ(sa->settled, 1u);
  // On port 500 the datagram has no non-ESP marker: it starts with the IKE header.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].length, 28u);
  EXPECT_EQ(sa->statistics().retransmitted, 16u);
  // The engine's statistics record as the monitors read it (messages sent and resent, exchange time-outs): this
  // fixture's engine saw only this exchange.
  uint32_t record[IKE_STATISTICS_WORDS];
  ike_engine_read_statistics(engine, record);
  EXPECT_EQ(record[152], 17u);
  EXPECT_EQ(record[154], 16u);
  EXPECT_EQ(record[155], 1u);
}

TEST_F(MsgSendTest, SettingUpSaStopsAfterTheShortTimeout) {
  makeSa(false);
  NoteExchange* exchange = startRequest();
  start = engine.now();
  ASSERT_FALSE(exchange->sendMessage(slot->out, *slot, exchange->localEndpoint(), exchange->peerEndpoint(), true));
  runFor(10);
  EXPECT_EQ(sendTimes(), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(notes, (std::vector<std::string>{"timeout 104"}));
}

TEST_F(MsgSendTest, FourthSendIsFragmentedAndIntervalsRestart) {
  makeSa(true, 0x200);
  NoteExchange* exchange = startRequest();
  ASSERT_NE(slot->out.reserve(40), UINT32_MAX);
  start = engine.now();
  ASSERT_FALSE(exchange->sendMessage(slot->out, *slot, exchange->localEndpoint(), exchange->peerEndpoint(), true));
  runFor(7);
  // Whole at 0, 1, 2; in two fragments from 3 on, again every second: 3, 4, 5 and then 7.
  const std::vector<uint64_t> expected = {0, 1, 2, 3, 3, 4, 4, 5, 5, 7, 7};
  EXPECT_EQ(sendTimes(), expected);
  EXPECT_EQ(sent[2].length, 68u);
  EXPECT_EQ(sent[3].length + sent[4].length, 68u);
  size_t activations = 0;
  for (const std::string& line : logged)
    if (line == "68 IKE\tNo reply from peer, activating IKE Fragmentation") ++activations;
  EXPECT_EQ(activations, 1u);
  EXPECT_NE(sa->saFlags() & 0x200000, 0u);
  EXPECT_EQ(sa->fragmentsSent(), 8u);
}

// Once fragmentation is in use a message goes out in fragments on its first send, each logged with its own
// payloads.
TEST_F(MsgSendTest, FirstSendInFragmentsLogsEachFragment) {
  ike_send_set_hooks(IkeSendHooks{record_send, two_skf_fragments, ike_transport_tcp_connect});
  makeSa(true, 0x200 | 0x200000);
  NoteExchange* exchange = startRequest();
  ASSERT_FALSE(exchange->sendMessage(slot->out, *slot, exchange->localEndpoint(), exchange->peerEndpoint(), true));
  EXPECT_EQ(sent.size(), 2u);
  std::vector<std::string> lines;
  for (const std::string& line : logged)
    if (line.rfind("63 ", 0) == 0) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("63 IKE\tSent message fragment #" + std::to_string(i + 1) + ": ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[i].substr(lines[i].size() - 3), " EF") << lines[i];
  }
}

// The log texts of a message serve its first send's log line: once it is out, a slot that keeps the message for
// retransmission (an answer stored for a repeated request) keeps no memory for them.
TEST_F(MsgSendTest, ASentMessageKeepsNoLogText) {
  makeSa(true);
  NoteExchange* exchange = startRequest();
  slot->out.text.text.assign(300, 'p');
  slot->out.innerText.text.assign(300, 'e');
  ASSERT_FALSE(exchange->sendMessage(slot->out, *slot, exchange->localEndpoint(), exchange->peerEndpoint(), true));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(slot->out.text.text.empty());
  EXPECT_TRUE(slot->out.innerText.text.empty());
  EXPECT_LT(slot->out.text.text.capacity() + slot->out.innerText.text.capacity(), 300u);
  // The message itself stays for its retransmission.
  EXPECT_EQ(slot->out.length(), 32u);
}

TEST_F(MsgSendTest, OneSendPerMessageAndSecond) {
  makeSa(true);
  NoteExchange* exchange = startRequest();
  start = engine.now();
  const IkeEndpoint local = exchange->localEndpoint(), peer = exchange->peerEndpoint();
  EXPECT_FALSE(exchange->sendMessage(slot->out, *slot, local, peer, false));
  EXPECT_FALSE(exchange->sendMessage(slot->out, *slot, local, peer, false));
  EXPECT_EQ(sent.size(), 1u);
  // The next message on the slot in the same second goes out: a new message has no last send time.
  ASSERT_TRUE(slot->out.reset(*exchange, exchange->cursor));
  EXPECT_FALSE(exchange->sendMessage(slot->out, *slot, local, peer, false));
  EXPECT_EQ(sendTimes(), (std::vector<uint64_t>{0, 0}));
}

TEST_F(MsgSendTest, NatTraversalPortSendsTheMarker) {
  makeSa(true);
  NoteExchange* exchange = startRequest();
  IkeEndpoint local = exchange->localEndpoint();
  local.port = 4500;
  EXPECT_FALSE(exchange->sendMessage(slot->out, *slot, local, exchange->peerEndpoint(), false));
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].length, 32u);
  EXPECT_EQ(std::vector<uint8_t>(sent[0].bytes.begin(), sent[0].bytes.begin() + 4), std::vector<uint8_t>(4, 0));
}

namespace {
std::vector<std::string>* g_connects = nullptr;
void record_connect(uint64_t spi, const IkeEndpointRecord& remote, uint32_t) {
  g_connects->push_back(std::to_string(spi != 0) + " " + std::to_string(remote.port));
}
bool refuse_send(const IkeEndpointRecord&, const IkeEndpointRecord&, const uint8_t*, uint16_t) { return false; }
// A send that fails (no route, no socket) but is noted with the others.
bool record_refused(const IkeEndpointRecord&, const IkeEndpointRecord&, const uint8_t* bytes, uint16_t length) {
  g_sent->push_back(Sent{g_clock->now(), length, std::vector<uint8_t>(bytes, bytes + length)});
  return false;
}
}  // namespace

// Over TCP a message goes out once, the timer set to the deadline; with no connection yet, an SA set to use TCP
// asks for one; a failed UDP send is logged and tried again a second later.
TEST_F(MsgSendTest, TcpAndFailedSends) {
  makeSa(true);
  NoteExchange* exchange = startRequest();
  start = engine.now();
  IkeEndpoint local = exchange->localEndpoint(), peer = exchange->peerEndpoint();
  local.protocol = peer.protocol = 6;
  ASSERT_FALSE(exchange->sendMessage(slot->out, *slot, local, peer, true));
  EXPECT_EQ(slot->timerDue(), exchange->retransmitDeadline());
  runFor(10);
  EXPECT_EQ(sendTimes(), (std::vector<uint64_t>{0}));
  EXPECT_EQ(sent[0].length, 32u);  // over TCP with the marker room

  slot->cancelTimer();
  std::vector<std::string> connects;
  g_connects = &connects;
  ike_send_set_hooks(IkeSendHooks{refuse_send, ike2_fragment_saved, record_connect});
  ASSERT_TRUE(slot->out.reset(*exchange, exchange->cursor));
  logged.clear();
  local.port = 0;  // no connection
  EXPECT_TRUE(exchange->sendMessage(slot->out, *slot, local, peer, true));
  EXPECT_TRUE(connects.empty());  // the SA does not use TCP: only logged
  EXPECT_EQ(sa->lostTcp, 1u);     // and it goes back to UDP
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("62 IKE\tFailed to send message (no TCP connection with host 192.168.0.2): ", 0), 0u);
  ASSERT_TRUE(slot->out.reset(*exchange, exchange->cursor));
  logged.clear();
  local = exchange->localEndpoint();
  peer = exchange->peerEndpoint();
  EXPECT_TRUE(exchange->sendMessage(slot->out, *slot, local, peer, true));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("62 IKE\tFailed to send message (no valid socket for host 192.168.0.2): ", 0), 0u);
  EXPECT_EQ(slot->timerDue(), engine.now() + 1);
  g_connects = nullptr;
}

// Resends that fail are tried again each interval; the exchange still times out at its deadline.
TEST_F(MsgSendTest, FailedResendsRetryUntilTheDeadline) {
  makeSa(true);
  NoteExchange* exchange = startRequest();
  start = engine.now();
  ASSERT_FALSE(exchange->sendMessage(slot->out, *slot, exchange->localEndpoint(), exchange->peerEndpoint(), true));
  ike_send_set_hooks(IkeSendHooks{record_refused, split_in_two, ike_transport_tcp_connect});
  runFor(70);
  // A failed send does not count, so the interval stays that of the first send.
  std::vector<uint64_t> expected;
  for (uint64_t t = 0; t < 60; ++t) expected.push_back(t);
  EXPECT_EQ(sendTimes(), expected);
  EXPECT_EQ(notes, (std::vector<std::string>{"timeout 104"}));
  EXPECT_EQ(sa->settled, 1u);
  EXPECT_EQ(sa->statistics().retransmitted, 0u);
}

// A first send that fails is tried again until it goes out; the intervals then start from there.
TEST_F(MsgSendTest, FailedFirstSendIsRetried) {
  makeSa(true);
  NoteExchange* exchange = startRequest();
  start = engine.now();
  ike_send_set_hooks(IkeSendHooks{record_refused, split_in_two, ike_transport_tcp_connect});
  EXPECT_TRUE(exchange->sendMessage(slot->out, *slot, exchange->localEndpoint(), exchange->peerEndpoint(), true));
  runFor(2);
  ike_send_set_hooks(IkeSendHooks{record_send, split_in_two, ike_transport_tcp_connect});
  runFor(68);
  const std::vector<uint64_t> expected = {0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 15, 18, 23, 28, 33, 38, 43, 48, 53, 58};
  EXPECT_EQ(sendTimes(), expected);
  EXPECT_EQ(notes, (std::vector<std::string>{"timeout 104"}));
  EXPECT_EQ(sa->settled, 1u);
}

// A slot's exchange, message and timer move to another slot; the timer then fires there.
TEST_F(MsgSendTest, MovedSlotKeepsItsTimer) {
  makeSa(true);
  NoteExchange* exchange = startRequest();
  start = engine.now();
  ASSERT_FALSE(exchange->sendMessage(slot->out, *slot, exchange->localEndpoint(), exchange->peerEndpoint(), true));
  auto other = std::make_unique<IkeExchangeSlot>(sa);
  other->moveFrom(*slot);
  EXPECT_EQ(slot->exchange(), nullptr);
  EXPECT_FALSE(slot->timerArmed());
  EXPECT_EQ(slot->out.data(), nullptr);
  EXPECT_EQ(other->exchange(), exchange);
  EXPECT_EQ(exchange->slot(), other.get());
  EXPECT_TRUE(other->timerArmed());
  runFor(2);
  EXPECT_EQ(sendTimes(), (std::vector<uint64_t>{0, 1, 2}));
  other->cancel(true);
}

// After NAT detection the SA moves to the NAT-T port: this side's port, and the peer's from the request.
TEST_F(MsgSendTest, SwitchToTheNatTraversalPort) {
  makeSa(true);
  NoteExchange* exchange = startRequest();
  std::vector<uint8_t> bytes(28, 0);
  IkeInMessage m(IkeEndpointRecord{0xC0A80002, 500, 17, 0}, IkeEndpointRecord{0xC0A80001, 500, 17, 0}, bytes.data(),
                 28);
  m.conditionA |= IKE_MSG_HANDED_OVER;
  struct Case {
    uint8_t nat;
    bool force;
    bool switched;
  };
  for (const Case& c : {Case{0x00, false, false}, Case{0x41, false, false}, Case{0x82, false, true}}) {
    m.conditions[3] = c.nat;
    EXPECT_EQ(exchange->selectPorts(&m, c.force), c.switched) << int(c.nat);
  }
  EXPECT_EQ(sa->localEndpoint().port, 4500);
  EXPECT_EQ(sa->peerEndpoint().port, 4500);
  EXPECT_FALSE(exchange->selectPorts(nullptr, true));  // already there
}

// This host's NAT-T port is 4501 (another setting, or the system's choice in client-only mode): the initiator moves
// there, and the gateway, whose request names no port record, is reached on the standard NAT-T port.
TEST_F(MsgSendTest, NatSwitchKeepsTheGatewaysPortNotOurs) {
  ike_receive_set_natt_port_reader([] { return uint16_t{4501}; });
  makeSa(false);
  auto* exchange = new NoteExchange(sa, &request, 8, 34, &notes);
  slot->bind(exchange);
  exchange->markStarted();
  std::vector<uint8_t> bytes(28, 0);
  IkeInMessage m(IkeEndpointRecord{0xC0A80002, 1500, 17, 0}, IkeEndpointRecord{0xC0A80001, 500, 17, 0}, bytes.data(),
                 28);
  m.conditionA |= IKE_MSG_HANDED_OVER;
  m.conditions[3] = 0x82;  // the peer is behind a NAT
  EXPECT_TRUE(exchange->selectPorts(&m, false));
  ike_receive_set_natt_port_reader(nullptr);
  EXPECT_EQ(sa->localEndpoint().port, 4501);
  EXPECT_EQ(sa->peerEndpoint(), (IkeEndpoint{0xC0A80002, 4500, 17}));
}

// A successful send stamps the SA's shared address pair, which holds its keep-alive back; with alternate
// endpoints in use, or when the send fails, the stamp stays.
TEST_F(MsgSendTest, SendStampsTheAddressPair) {
  struct Case {
    const char* name;
    bool alternate;
    bool refused;
    bool stamped;
  };
  const Case cases[] = {
      {"sent", false, false, true},
      {"alternate endpoints", true, false, false},
      {"send failed", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeSa(true, c.alternate ? 0x4000u : 0u);
    sa->setNatState(0x80);
    sa->bindAddressPair(false);
    IkeAddressPair* pair = sa->addressPair();
    ASSERT_NE(pair, nullptr);
    pair->createdAt.store(1);
    ike_send_set_hooks(
        IkeSendHooks{*(c.refused ? &refuse_send : &record_send), ike2_fragment_saved, ike_transport_tcp_connect});
    NoteExchange* exchange = startRequest();
    runFor(3);  // the stamp differs from the engine's start
    (void)exchange->sendMessage(slot->out, *slot, exchange->localEndpoint(), exchange->peerEndpoint(), true);
    EXPECT_EQ(pair->createdAt.load(), c.stamped ? static_cast<uint32_t>(engine.now()) : 1u);
    TearDown();
    sa = nullptr;
    ike_send_set_hooks(IkeSendHooks{record_send, split_in_two, ike_transport_tcp_connect});
  }
}
