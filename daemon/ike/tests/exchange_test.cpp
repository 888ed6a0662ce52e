// The exchange base: how its status changes and which ending reason wins, its start and report messages, the
// names of kinds, purposes and results, deadlines, cancellation, and a received message running on its SA through
// the reception entry.
#include "msg_test_sa.h"

#include <ike/exchange.h>
#include <ike/ike_receive.h>
#include <ike/in_message.h>
#include <ike/own_vendor_ids.h>
#include <ike/vendor_ids.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "service_doubles.h"

using namespace ike_msg_test;

namespace {

class ExchangeTest : public ::testing::Test {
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
    setup.peer_spi = 0x1111222233334444ull;
    sa = static_cast<MsgTestSa*>(ike_engine_add_sa(engine, new MsgTestSa(setup, &engine), setup.peer, nullptr));
    ASSERT_NE(sa, nullptr);
    sa->setState(0xF7);
    slot = std::make_unique<IkeExchangeSlot>(sa);
    logged.clear();
  }
  void TearDown() override {
    if (slot) slot->cancel(true);
    slot.reset();
    if (sa != nullptr) {
      ike_engine_kill_sa(engine, sa, 1u << 16);
      ike_engine_put_sa(engine, sa);
    }
  }
  NoteExchange* bound(bool responder, uint8_t purpose = 10) {
    auto* exchange = new NoteExchange(sa, responder ? nullptr : &request, 11, 37, &notes);
    slot->purpose = purpose;
    slot->messageId = 7;
    slot->bind(exchange);
    return exchange;
  }

  uint64_t draw = 0xB000;
  IkeEngine engine;
  MsgTestSa* sa = nullptr;
  std::unique_ptr<IkeExchangeSlot> slot;
  StaticTestRequest request;
  std::vector<std::string> logged;
  std::vector<std::string> notes;
};

}  // namespace

TEST(ExchangeNames, KindsPurposesAndResults) {
  EXPECT_STREQ(ike_exchange_kind_name(8), "IKE SA Init");
  EXPECT_STREQ(ike_exchange_kind_name(7), "Unknown");
  EXPECT_STREQ(ike_exchange_purpose_name(11), "Notify");
  EXPECT_STREQ(ike_exchange_purpose_name(0), "Unknown");
  EXPECT_STREQ(ike_exchange_purpose_name(25), "Unknown");
  EXPECT_STREQ(ike_exchange_purpose_name(24), "Switch address");
  const std::pair<uint32_t, const char*> results[] = {
      {ike_xchg_status(IKE_XCHG_SA_DELETED), "IKE SA deleted"},
      {ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, 3), "Internal error (3, 0000002A)"},
      {ike_xchg_status(IKE_XCHG_POLICY_ERROR, 1), "Internal error (LP, 1, 0000002A)"},
      {ike_xchg_status(IKE_XCHG_QUERY_FAILED, 4), "Internal error (QUERY, MAKE_AUTH, 42)"},
      {ike_xchg_status(IKE_XCHG_QUERY_FAILED, 20), "Internal error (QUERY, 20, 0000002A)"},
      {ike_xchg_status(IKE_XCHG_CRYPTO_FAILED, 210), "Internal error (VUZARO, 210, 0000002A)"},
      {ike_xchg_status(IKE_XCHG_TIMEOUT), "Exchange timeout"},
      {ike_xchg_status(109), "Exchange error (109)"},
      {ike_xchg_status(114), "No proposal chosen"},
      {ike_xchg_status(130), "Invalid message from peer"},
  };
  for (const auto& [status, text] : results) EXPECT_EQ(ike_exchange_result_text(status, 42), text);
}

TEST_F(ExchangeTest, EndingReasonsAndTheirPrecedence) {
  struct Case {
    const char* name;
    std::vector<uint32_t> codes;  // set in order; 0 for a time-out
    uint32_t ends;
  };
  const Case cases[] = {
      {"peer error then time-out", {105, 0}, 104},       {"deleted then time-out", {94, 0}, 94},
      {"peer error then local reason", {105, 103}, 103}, {"local reason then peer error", {103, 105}, 103},
      {"message error then time-out", {130, 0}, 104},    {"time-out then deletion", {0, 94}, 104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoteExchange exchange(sa, &request, 11, 37, nullptr);
    EXPECT_FALSE(exchange.started());
    for (uint32_t code : c.codes) {
      if (code == 0)
        exchange.timeOut();
      else
        exchange.setStatus(ike_xchg_status(code), 1);
    }
    EXPECT_TRUE(exchange.started());
    EXPECT_TRUE(exchange.completed());
    EXPECT_EQ(exchange.statusCode(), c.ends);
  }
  // The statistics record's exchange errors count the endings that were stored: three time-outs took effect, the
  // peer's error twice (once replaced by the local reason), nothing as an internal error.
  uint32_t record[IKE_STATISTICS_WORDS];
  ike_engine_read_statistics(engine, record);
  EXPECT_EQ(record[155], 3u);
  EXPECT_EQ(record[156], 2u);
  EXPECT_EQ(record[164], 0u);
}

TEST_F(ExchangeTest, StartAndReportMessages) {
  NoteExchange* exchange = bound(false);
  exchange->markStarted();
  exchange->markStarted();  // once only
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("82 IKE\tExchange started (Informational, Initiator): \\\n\tPurpose:\tCheck liveness", 0),
            0u);
  EXPECT_NE(logged[0].find("\\\n\tMessage-ID:\t00000007"), std::string::npos);
  EXPECT_NE(logged[0].find("\\\n\tPeer Address:\t192.168.0.2:udp:500"), std::string::npos) << logged[0];
  EXPECT_EQ(sa->exchangesRunning(0), 1u);
  exchange->notifications[0] = 16;
  exchange->notifications[1] = 24;
  exchange->notifications[2] = 60000;
  exchange->flags |= 0x0200;       // a condition flag the exchange negotiated
  exchange->conditions[0] = 0x61;  // the peer's version, and the two bytes after it
  exchange->conditions[1] = 0x0A;
  exchange->conditions[2] = 0x0B;
  exchange->conditions[3] = 0xC2;
  exchange->writeReport();
  EXPECT_NE(sa->saFlags() & 0x0200, 0u);
  EXPECT_EQ(sa->peerVersion(), 0x61);
  EXPECT_EQ(sa->peerVersionByte(0), 0x0A);
  EXPECT_EQ(sa->peerVersionByte(1), 0x0B);
  EXPECT_EQ(sa->natState(), 0xC2);
  // A later exchange starts from what the SA now knows.
  NoteExchange next(sa, nullptr, 11, 37, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(next.conditions, next.conditions + 4), (std::vector<uint8_t>{0x61, 0x0A, 0x0B, 0xC2}));
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].rfind("84 IKE\tExchange completed (Informational, Initiator)", 0), 0u);
  EXPECT_NE(logged[1].find("\\\n\tElapsed time:\t< 1 sec."), std::string::npos);
  EXPECT_NE(logged[1].find("\\\n\tError notification(s) from peer:\tINVALID_SYNTAX, AUTHENTICATION_FAILED, 60000"),
            std::string::npos)
      << logged[1];
  EXPECT_EQ(sa->exchangesRunning(0), 0u);
}

// A pause waits for the exchanges of established SAs as well as for negotiations: while one runs, the engine is not
// quiet.
TEST_F(ExchangeTest, PauseWaitsForARunningExchange) {
  NoteExchange* exchange = bound(false);
  exchange->markStarted();
  ASSERT_EQ(engine.pendingCount(), 0u);
  auto pausing = std::async(std::launch::async, [&] { return ike_engine_pause(engine, nullptr); });
  EXPECT_EQ(pausing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  exchange->writeReport();
  ASSERT_EQ(pausing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(pausing.get());
  ike_engine_resume(engine);
}

TEST_F(ExchangeTest, FailedAndCancelledReports) {
  struct Case {
    uint32_t status;
    bool stage_clear;
    std::string head;
  };
  const Case cases[] = {
      {0, true, "85 IKE\tExchange failed (Informational, Responder): \\\n\tPurpose:\tCheck liveness"},
      {ike_xchg_status(IKE_XCHG_TIMEOUT), false,
       "87 IKE\tExchange failed (Informational, Responder): \\\n\tReason:\tExchange timeout \\\n\tPurpose:\tCheck"},
      {ike_xchg_status(108), false,
       "86 IKE\tExchange was cancelled (Informational, Responder): \\\n\tReason:\tCollision \\\n\tPurpose:\tCheck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    logged.clear();
    NoteExchange* exchange = bound(true);
    exchange->markStarted();
    if (c.status != 0) exchange->setStatus(c.status, 0);
    if (c.stage_clear) exchange->flags &= ~IKE_XCHG_STAGE_MASK;
    exchange->notifications[0] = 17;
    exchange->notifications[1] = 24;
    exchange->flags |= IKE_XCHG_NOTIFY_SENT;
    const uint32_t failed = sa->statistics().failed_exchanges[1];
    exchange->writeReport();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].rfind(c.head, 0), 0u) << logged[1];
    // An exchange with an ending status lists only the first notification.
    const std::string sent = "Error notification sent to peer:\tINVALID_KE_PAYLOAD";
    EXPECT_NE(logged[1].find(sent), std::string::npos) << logged[1];
    EXPECT_EQ(logged[1].find(sent + ", AUTHENTICATION_FAILED") != std::string::npos, c.status == 0);
    EXPECT_EQ(sa->statistics().failed_exchanges[1], failed + 1);
    slot->cancel(true);
  }
}

TEST_F(ExchangeTest, CancelReportsTheSasReason) {
  NoteExchange* exchange = bound(false);
  exchange->markStarted();
  slot->cancel(false);
  EXPECT_EQ(slot->exchange(), exchange);  // without clear only the timer goes
  struct Reporter : NoteExchange {
    using NoteExchange::NoteExchange;
    uint32_t* seen = nullptr;
    ~Reporter() override { *seen = status(); }
  };
  uint32_t seen = 0;
  slot->cancel(true);
  auto* second = new Reporter(sa, &request, 11, 37, nullptr);
  second->seen = &seen;
  slot->bind(second);
  second->markStarted();
  slot->cancel(true);
  EXPECT_EQ(seen, ike_xchg_status(IKE_XCHG_SA_DELETED));
  EXPECT_EQ(slot->exchange(), nullptr);
}

TEST_F(ExchangeTest, DeadlinesAndShortening) {
  NoteExchange* exchange = bound(false);
  const uint64_t now = engine.now();
  EXPECT_EQ(exchange->deadline(), now + 60);
  EXPECT_EQ(exchange->retransmitDeadline(), now + 60);  // an established SA
  EXPECT_FALSE(exchange->shortenDeadline(now + 61));    // later: nothing changes
  EXPECT_EQ(exchange->deadline(), now + 60);
  EXPECT_TRUE(exchange->shortenDeadline(now + 10));  // an initiator resends every second from now on
  EXPECT_EQ(exchange->deadline(), now + 10);
  EXPECT_NE(slot->out.flags & IkeOutMessage::EVERY_SECOND, 0);
  NoteExchange responder(sa, nullptr, 11, 37, nullptr);
  EXPECT_FALSE(responder.shortenDeadline(now + 5));
  EXPECT_EQ(responder.deadline(), now + 5);
}

TEST_F(ExchangeTest, KeptMessageWhileAQueryIsPending) {
  NoteExchange* exchange = bound(true);
  std::vector<uint8_t> bytes(40, 1);
  IkeInMessage message(IkeEndpointRecord{1, 500, 17, 0}, IkeEndpointRecord{2, 500, 17, 0}, bytes.data(), 40);
  exchange->keepMessage(message);  // no query: nothing kept
  uint32_t length = 0;
  EXPECT_EQ(exchange->takeKeptMessage(length), nullptr);
  message.conditionA |= IKE_MSG_HANDED_OVER;  // the test owns the bytes
}

// A datagram through the reception entry: the SA lookup finds the SA, the message runs on it and reaches the
// exchange; the buffer is released once.
namespace {
MsgTestSa* g_target = nullptr;
IkeSa* find_target(IkeInMessage&) {
  if (g_target == nullptr || !ike_sa_try_ref(g_target)) return nullptr;
  return g_target;
}
}  // namespace

TEST_F(ExchangeTest, ReceivedDatagramRunsOnItsSa) {
  ike_doubles::reset();
  IkeReceiveHooks hooks;
  hooks.findSa = &find_target;
  ike_receive_set_hooks(hooks);
  g_target = sa;
  auto* exchange = new NoteExchange(sa, nullptr, 11, 37, &notes);
  sa->next = exchange;
  // An INFORMATIONAL response with an empty Notify chain: SPIs this side's and the peer's.
  std::vector<uint8_t> m(28 + 8, 0);
  for (int i = 0; i < 8; ++i) {
    m[i] = static_cast<uint8_t>(sa->localSpi() >> (56 - 8 * i));
    m[8 + i] = static_cast<uint8_t>(sa->peerSpi() >> (56 - 8 * i));
  }
  m[16] = 41;
  m[17] = 0x20;
  m[18] = 37;
  m[19] = 0x28;
  m[27] = 36;
  m[31] = 8;
  std::unique_ptr<uint8_t[]> datagram(new uint8_t[m.size()]);
  std::memcpy(datagram.get(), m.data(), m.size());
  const uint32_t received = sa->statistics().messages_received;
  ike_receive_datagram(engine, IkeEndpointRecord{0xC0A80002, 500, 17, 0}, IkeEndpointRecord{0xC0A80001, 500, 17, 0},
                       datagram.get(), static_cast<uint32_t>(m.size()));
  ike_receive_set_hooks(IkeReceiveHooks{});
  g_target = nullptr;
  EXPECT_EQ(notes, (std::vector<std::string>{"process 1", "step message", "processed"}));
  EXPECT_EQ(sa->statistics().messages_received, received + 1);
  uint32_t record[IKE_STATISTICS_WORDS];
  ike_engine_read_statistics(engine, record);
  EXPECT_EQ(record[151], 1u) << "the statistics record's received messages";
  ASSERT_EQ(ike_doubles::calls().size(), 1u);
  EXPECT_EQ(ike_doubles::calls()[0].rfind("EM_FreeData(", 0), 0u);
}

// The own product's Vendor ID gives the peer's version on reception; the exchange's context, copied into the
// message before its payloads are processed, knows none yet and must not wipe it.
TEST_F(ExchangeTest, OwnVendorIdVersionSurvivesTheExchangeContext) {
  ike_doubles::reset();
  IkeReceiveHooks hooks;
  hooks.findSa = &find_target;
  ike_receive_set_hooks(hooks);
  g_target = sa;
  auto* exchange = new NoteExchange(sa, nullptr, 11, 37, &notes);
  exchange->conditions[1] = 0x5A;
  sa->next = exchange;
  uint8_t version = 0, other = 0;
  uint32_t vendor = 0;
  exchange->onProcess = [&](IkeInMessage& m) {
    version = m.conditions[0];
    other = m.conditions[1];
    vendor = m.peerVendorFlags;
  };
  // An INFORMATIONAL response whose only payload is the own product's Vendor ID with version 6.1.
  std::vector<uint8_t> m(28, 0);
  for (int i = 0; i < 8; ++i) {
    m[i] = static_cast<uint8_t>(sa->localSpi() >> (56 - 8 * i));
    m[8 + i] = static_cast<uint8_t>(sa->peerSpi() >> (56 - 8 * i));
  }
  m[16] = 43;
  m[17] = 0x20;
  m[18] = 37;
  m[19] = 0x28;
  m.insert(m.end(), {0, 0, 0, 26});
  m.insert(m.end(), ike_own_vid::kProduct, ike_own_vid::kProduct + 20);
  m.insert(m.end(), {0x61, 0});
  m[27] = static_cast<uint8_t>(m.size());
  std::unique_ptr<uint8_t[]> datagram(new uint8_t[m.size()]);
  std::memcpy(datagram.get(), m.data(), m.size());
  ike_receive_datagram(engine, IkeEndpointRecord{0xC0A80002, 500, 17, 0}, IkeEndpointRecord{0xC0A80001, 500, 17, 0},
                       datagram.get(), static_cast<uint32_t>(m.size()));
  ike_receive_set_hooks(IkeReceiveHooks{});
  g_target = nullptr;
  EXPECT_EQ(vendor, 1u << (IKE_VID_OWN_PRODUCT - 1));
  EXPECT_EQ(version, 0x61);
  EXPECT_EQ(other, 0x5A);  // the rest of the context is the exchange's
}

// Features a received message adds: the SA learns the peer's product (its VIZ flag gives way to this system's own),
// the exchange may use what it offered and the peer has.
TEST_F(ExchangeTest, AddedFeaturesReachTheSa) {
  NoteExchange exchange(sa, &request, 8, 34, nullptr);
  exchange.announcedFeatures = 0x8001;
  const uint32_t viz = 1u << (IKE_VID_VIZ - 1), own = 1u << (IKE_VID_OWN_PRODUCT - 1);
  EXPECT_TRUE(exchange.addFeatures(viz | 1u << 2));
  EXPECT_EQ(sa->peerProductFlags(), viz | 1u << 2);
  EXPECT_EQ(exchange.enabledFeatures, 0u);
  EXPECT_TRUE(exchange.addFeatures(own));
  EXPECT_EQ(sa->peerProductFlags(), own | 1u << 2);
  EXPECT_EQ(exchange.enabledFeatures, own);
  EXPECT_TRUE(exchange.addFeatures(viz));  // once ours, always ours
  EXPECT_EQ(sa->peerProductFlags(), own | 1u << 2);
}

TEST_F(ExchangeTest, FollowUpTakesOverTheRequest) {
  NoteExchange first(sa, &request, 8, 34, nullptr);
  first.flags |= 0x0004;
  first.conditions[2] = 9;
  first.enabledFeatures = 0x40;
  struct FollowUp : NoteExchange {
    explicit FollowUp(NoteExchange& other) : NoteExchange(other) {}
  } second(first);
  EXPECT_EQ(first.request(), nullptr);
  EXPECT_EQ(second.request(), &request);
  EXPECT_EQ(second.flags, first.flags);
  EXPECT_EQ(second.conditions[2], 9);
  EXPECT_EQ(second.enabledFeatures, 0x40u);
  EXPECT_FALSE(second.started());
}

// The values a query reads and delivers through the exchange: the outgoing message, the shared empty record, the
// SA's 64-bit value and its value buffer, which the first marked value fills for good.
TEST_F(ExchangeTest, ValuesDeliveredThroughTheExchange) {
  NoteExchange* exchange = bound(false);
  EXPECT_EQ(exchange->storedValue(1, 1), &slot->out);
  EXPECT_EQ(exchange->storedValue(1, 0), nullptr);
  EXPECT_EQ(exchange->storedValue(2, 1), nullptr);
  const auto* empty = static_cast<const IkeIdentity*>(exchange->storedValue(16, 0));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->length, 0);
  EXPECT_EQ(empty->kind, 0);
  EXPECT_EQ(exchange->storedValue(16, 3), empty);  // one shared record

  const uint64_t value = 0x0102030405060708ull;
  EXPECT_FALSE(exchange->acceptValue(25, 0, &value));
  EXPECT_FALSE(exchange->acceptValue(26, 0, nullptr));
  EXPECT_TRUE(exchange->acceptValue(26, 0, &value));
  EXPECT_EQ(sa->value64(), value);
  EXPECT_EQ(*static_cast<const uint64_t*>(exchange->storedValue(26, 0)), value);

  const std::vector<uint8_t> short_bytes(28, 0x5A), long_bytes(29, 0xA5), later(4, 0x11);
  struct Case {
    uint32_t kind;
    uint32_t marker;
    const std::vector<uint8_t>* bytes;
    bool answer;
    uint16_t stored_marker;
    size_t stored_length;
    bool inline_data;
  };
  const Case cases[] = {
      {14, 3, &short_bytes, false, 0, 0, true},  // other kinds are refused
      {15, 0, &short_bytes, true, 0, 28, true},  // no marker: the buffer stays open
      {15, 0, &long_bytes, true, 0, 29, false},  // beyond 28 bytes on the heap
      {15, 0x1234, &short_bytes, true, 0x1234, 28, true},
      {15, 7, &later, true, 0x1234, 28, true},  // marked: later values change nothing
      {16, 7, &later, false, 0x1234, 28, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " marker " << c.marker);
    EXPECT_EQ(exchange->acceptTyped(c.kind, c.marker, c.bytes->data(), static_cast<uint32_t>(c.bytes->size())),
              c.answer);
    const IkeIdentity& buffer = sa->valueBuffer();
    EXPECT_EQ(buffer.kind, c.stored_marker);
    EXPECT_EQ(buffer.length, c.stored_length);
    if (buffer.length != 0) {
      EXPECT_EQ(buffer.data == buffer.inline_data, c.inline_data);
    }
    EXPECT_EQ(buffer.hash, ike_id_hash64(buffer));
  }
  EXPECT_EQ(std::memcmp(sa->valueBuffer().data, short_bytes.data(), 28), 0);
}
