/*
 * Tests the IKEv2 payload lookup, header finalizing and the life of an exchange on its SA. The
 * free-function tests feed ike2_find_payload and ike2_finalize_header byte vectors from message()
 * and notify(), and check one random run against a second walk written in the test. The exchange
 * tests follow one path: take an SA from the engine, give an exchange a slot in a message window,
 * set its status, destroy it, then look at what the destructor did to the window, the SA and the
 * recorded calls of the service doubles. Status must be set before destruction, because the
 * destructor acts on it. The engine settings and the doubles' call log outlive a single test, so
 * they are set or cleared again where a test depends on them.
 */
#include "ike2_test_support.h"

#include <ike/in_message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <service_doubles.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace ike2_test;

namespace {

// One link of the chain. The body leaves out the 4-byte payload header, which message() writes,
// and the type ends up in the link before it (or in the message header for the first), as IKEv2
// chains payloads by a next-type field.
struct Payload {
  uint8_t type;
  std::vector<uint8_t> body;
  int lengthDelta = 0;  // added to the length field
};

// An IKEv2 message: header (exchange type, flags) and the chain; declared 0 writes the true length.
std::vector<uint8_t> message(uint8_t exchange_type, const std::vector<Payload>& payloads, uint32_t declared = 0,
                             uint8_t version = 0x20) {
  std::vector<uint8_t> m(28, 0);
  m[16] = payloads.empty() ? 0 : payloads[0].type;
  m[17] = version;
  m[18] = exchange_type;
  for (size_t i = 0; i < payloads.size(); ++i) {
    const Payload& p = payloads[i];
    // A nonzero lengthDelta makes the field lie while the bytes stay as they are: a 16-byte body
    // with delta 1 claims 21 although 20 bytes are there.
    const uint32_t length = static_cast<uint32_t>(4 + p.body.size() + p.lengthDelta);
    // The last payload gets next type 0, which ends the chain.
    m.push_back(i + 1 < payloads.size() ? payloads[i + 1].type : 0);
    m.push_back(0);
    m.push_back(static_cast<uint8_t>(length >> 8));
    m.push_back(static_cast<uint8_t>(length));
    m.insert(m.end(), p.body.begin(), p.body.end());
  }
  // Because 0 means the true size, a declared length of 0 cannot be built here; the tests use 3
  // for a value that is too small.
  const uint32_t total = declared != 0 ? declared : static_cast<uint32_t>(m.size());
  for (int i = 0; i < 4; ++i) m[24 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
  return m;
}

// A Notify body: protocol 0, SPI size, the type, then data.
std::vector<uint8_t> notify(uint16_t type, uint8_t spi_size = 0, std::vector<uint8_t> data = {1, 2}) {
  std::vector<uint8_t> body = {0, spi_size, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
  body.insert(body.end(), spi_size, 0xAA);
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

// Offset of a found payload in the message, or -1.
long offset_of(const std::vector<uint8_t>& m, const uint8_t* found) { return found == nullptr ? -1 : found - m.data(); }

// Each case names the buffer, what to look for and where to start, and expects the offset of the
// payload header. In plain the payloads are 12, 16 and 20 bytes long and start at 28, 40 and 56;
// in notifies each is 10 bytes long, giving 28, 38 and 48. Two kinds of damage are told apart: a
// bad Notify is skipped and the walk goes on, while a bad length ends the walk, since the next
// payload can no longer be located.
TEST(Ike2FindPayload, Table) {
  const std::vector<uint8_t> sa_body(8, 1), ke_body(12, 2), nonce_body(16, 3);
  struct Case {
    const char* name;
    std::vector<uint8_t> m;
    uint8_t type;
    uint16_t notifyType;
    long after;     // offset of the start payload, -1 for none
    long expected;  // offset, -1 for none
  };
  const auto plain = message(34, {{33, sa_body}, {34, ke_body}, {40, nonce_body}});
  const auto notifies = message(37, {{41, notify(16388)}, {41, notify(16389)}, {41, notify(16389)}});
  const Case cases[] = {
      {"first of its type", plain, 34, 0, -1, 40},
      {"after the start payload", plain, 40, 0, 40, 56},
      {"none after it", plain, 33, 0, 28, -1},
      {"absent type", plain, 41, 0, -1, -1},
      {"notify by type", notifies, 41, 16389, -1, 38},
      {"the next notify of the type", notifies, 41, 16389, 38, 48},
      {"no notify of the type after", notifies, 41, 16388, 28, -1},
      {"notify with an SPI too large is skipped", message(37, {{41, notify(16389, 5)}, {41, notify(16389)}}), 41, 16389,
       -1, 43},
      {"notify shorter than its SPI is skipped", message(37, {{41, notify(16389, 4, {}), -2}}), 41, 16389, -1, -1},
      {"length below 5 stops the walk", message(37, {{40, {}}, {34, ke_body}}), 34, 0, -1, -1},
      {"length past the end stops it", message(37, {{40, nonce_body, 1}}), 40, 0, -1, -1},
      {"declared length bounds the walk", message(34, {{33, sa_body}, {34, ke_body}}, 40), 34, 0, -1, -1},
      {"declared length too small is ignored", message(34, {{33, sa_body}, {34, ke_body}}, 3), 34, 0, -1, 40},
      {"next type 0 ends it",
       [&] {
         // The second payload is still in the buffer, but the first no longer announces it, so it
         // must not be found.
         auto m = message(34, {{33, sa_body}, {34, ke_body}});
         m[28] = 0;
         return m;
       }(),
       34, 0, -1, -1},
      {"fewer than 5 bytes left",
       [&] {
         auto m = message(34, {{33, sa_body}});
         m[28] = 34;
         // The first payload ends at 40 and these four bytes make the message 44 long. The type is
         // announced as 34, yet a payload header without a body is too short to count.
         m.insert(m.end(), {0, 0, 0, 4});
         // The declared length has to grow too; left at 40 it would end the walk before the extra
         // bytes and the case would test nothing new. One byte is enough, as the size stays below
         // 256.
         m[27] = static_cast<uint8_t>(m.size());
         return m;
       }(),
       34, 0, -1, -1},
      {"header only", message(34, {}), 33, 0, -1, -1},
  };
  for (const Case& c : cases) {
    // The start pointer has to point into the same buffer that is searched, so it is built from
    // the case's own copy and not from plain or notifies.
    const uint8_t* after = c.after < 0 ? nullptr : c.m.data() + c.after;
    const uint8_t* found =
        ike2_find_payload(c.m.data(), static_cast<uint32_t>(c.m.size()), c.type, c.notifyType, after);
    EXPECT_EQ(offset_of(c.m, found), c.expected) << c.name;
  }
  // One byte less than the 28-byte header gives no result, although plain holds a type 33 payload.
  // A null buffer gives none either, whatever size is passed with it.
  EXPECT_EQ(ike2_find_payload(plain.data(), 27, 33, 0, nullptr), nullptr);
  EXPECT_EQ(ike2_find_payload(nullptr, 100, 33, 0, nullptr), nullptr);
}

// The buffer starts with 4 bytes in front of the IKE header, so header offsets are shifted by 4.
// The original initiator's side sets 0x08 and a response sets 0x20, independently of each other:
// an initiator that answers gets 0x28.
TEST(Ike2FinalizeHeader, FlagsAndLength) {
  struct Case {
    bool saResponder, response;
    uint8_t flags;
  };
  for (const Case& c :
       {Case{false, false, 0x08}, Case{false, true, 0x28}, Case{true, false, 0x00}, Case{true, true, 0x20}}) {
    std::vector<uint8_t> buffer(4 + 28 + 300, 0);
    buffer[4 + 19] = 0x10;  // bits already set stay
    ASSERT_TRUE(ike2_finalize_header(buffer.data(), static_cast<uint32_t>(buffer.size()), c.saResponder, c.response));
    EXPECT_EQ(buffer[4 + 19], c.flags | 0x10);
    EXPECT_EQ(buffer[4 + 24], 0);
    EXPECT_EQ(buffer[4 + 25], 0);
    EXPECT_EQ(buffer[4 + 26], 1);
    // The length leaves out the 4-byte prefix: 332 - 4 = 328 = 0x148, written high byte first as
    // 0, 0, 1, 0x48.
    EXPECT_EQ(buffer[4 + 27], 0x48);  // 328
  }
  // Prefix and header need 32 bytes, so 31 is the largest size that must be refused.
  std::vector<uint8_t> shorter(31, 0);
  EXPECT_FALSE(ike2_finalize_header(shorter.data(), 31, false, false));
}

// The lookup against a plain list of the chain's payloads, over random chains with damaged lengths and types.
TEST(Ike2FindPayload, RandomChainsAgreeWithTheChainList) {
  // The fixed seed makes a failing round come back on the next run, so the round number in the
  // failure message is enough to find it.
  std::mt19937 rng(4610);
  const uint32_t rounds = vt_test::cases(20000);
  for (uint32_t round = 0; round < rounds; ++round) {
    std::vector<Payload> payloads;
    const int count = static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) {
      const uint8_t type = rng() % 3 == 0 ? 41 : static_cast<uint8_t>(33 + rng() % 16);
      // About one Notify in six gets an SPI size of 5, above the limit of 4, so that skipping is
      // exercised in the middle of a chain. Just three notify types are used, to make repeated
      // matches common.
      std::vector<uint8_t> body = type == 41 ? notify(static_cast<uint16_t>(16384 + rng() % 3), rng() % 6 == 0 ? 5 : 0)
                                             : std::vector<uint8_t>(1 + rng() % 20, 7);
      // One payload in eight gets a length that is off by -4 to 4. The walk may then land inside a
      // body and read its bytes as a header; lookup and list must still agree on what they see.
      payloads.push_back({type, body, rng() % 8 == 0 ? static_cast<int>(rng() % 9) - 4 : 0});
    }
    std::vector<uint8_t> m = message(37, payloads);
    // Cutting the tail keeps the 28-byte header and leaves the declared length larger than the
    // buffer, so the lookup has to be bounded by the real size.
    if (rng() % 5 == 0 && m.size() > 28) m.resize(28 + rng() % (m.size() - 28));
    // The chain as the walk sees it: stop at a length below 5 or past the end, or at next type 0.
    std::vector<std::pair<uint32_t, uint8_t>> chain;
    uint32_t at = 28;
    uint8_t next = m.size() >= 28 ? m[16] : 0;
    while (next != 0 && m.size() >= at + 5) {
      const uint32_t length = uint32_t(m[at + 2]) << 8 | m[at + 3];
      // Refusing lengths below 5 also guarantees progress, as a length of 0 would keep the loop at
      // the same place. The upper bound keeps at within the buffer, so the unsigned subtraction
      // cannot wrap.
      if (length < 5 || length > m.size() - at) break;
      chain.emplace_back(at, next);
      next = m[at];
      at += length;
    }
    const uint8_t type = rng() % 2 ? 41 : static_cast<uint8_t>(33 + rng() % 16);
    const uint16_t notify_type = static_cast<uint16_t>(16384 + rng() % 3);
    std::vector<long> expected;
    for (auto [offset, t] : chain) {
      if (t != type) continue;
      const uint8_t* p = m.data() + offset;
      const uint32_t length = uint32_t(p[2]) << 8 | p[3];
      // A Notify needs its 8 fixed bytes plus the SPI before its type counts: with an SPI size of
      // 4 the length must be at least 12. The checks on length come first, so that bytes 5 to 7
      // are read inside the payload.
      if (type == 41 && (length < 8 || p[5] > 4 || length < 8u + p[5] || (uint32_t(p[6]) << 8 | p[7]) != notify_type))
        continue;
      expected.push_back(offset);
    }
    std::vector<long> found;
    const uint8_t* after = nullptr;
    // Each hit is the start of the next search, which returns the payloads after it; the loop thus
    // collects every match in chain order.
    while (const uint8_t* p = ike2_find_payload(m.data(), static_cast<uint32_t>(m.size()), type, notify_type, after)) {
      found.push_back(p - m.data());
      after = p;
      // A lookup that returned its own start payload would loop forever; no more hits than chain
      // entries are possible.
      ASSERT_LE(found.size(), chain.size());
    }
    ASSERT_EQ(found, expected) << "round " << round;
  }
}

// A request posted to the SA runs through the factory's exchange and completes when the exchange goes.
TEST(Ike2SaFlow, RequestRunsThroughTheRegisteredExchange) {
  IkeEngine engine;
  quiet_engine(engine);
  ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
  IkeSaSetup setup = initiator_setup();
  auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
  sa->setState(0xF7);
  // Static, because the lambda captures nothing and so could not reach a local counter.
  static int made = 0;
  Ike2Sa::registerExchange(IKE2_CLASS_INFO, [](Ike2Sa& s, IkeRequest* r) -> Ike2Exchange* {
    ++made;
    return new TestExchange(&s, r);
  });
  std::atomic<int> completions{0};
  CountRequest request(IKE_REQ_CHECK_LIVENESS, &completions);
  sa->runEvents(&request, 0);
  // The registration belongs to the class and not to this SA, so it is taken back before another
  // test can run into this factory.
  Ike2Sa::registerExchange(IKE2_CLASS_INFO, nullptr);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(completions.load(), 1);
  // The exchange that never ran kept its ID (pending is no failure) and left its slot.
  EXPECT_EQ(sa->ownWindow.next, 1u);
  EXPECT_EQ(sa->exchangeCount(), 0u);
  EXPECT_FALSE(sa->isDying());
  // The SA is marked dying before it is handed back to the engine, the same order as in the
  // fixture's TearDown.
  sa->markDying(0);
  ike_engine_put_sa(engine, sa);
}

// Shared setup for the exchange tests: an engine whose log IDs are collected, and SAs that are
// given back at the end. Tests may add several SAs, for instance one per table row, so that a row
// starts with fresh windows.
class Ike2ExchangeTest : public ::testing::Test {
protected:
  void SetUp() override {
    quiet_engine(engine);
    engine.logLevel = 3;
    // Only the ID is kept, so tests count reports without depending on their text. The lambda
    // holds this, which works because engine is a member of the same fixture.
    engine.log = [this](uint32_t id, const std::string&) { logged.push_back(id); };
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    ZOZIDUV::server.IKE.IKE2_LIFETIME_JITTER.set(false);
    ike_doubles::reset();
  }
  // Runs before the members are destroyed, so the engine is still there to take the SAs back. It
  // also reaches SAs that a test has already ended.
  void TearDown() override {
    for (Ike2Sa* sa : added) {
      sa->markDying(0);
      ike_engine_put_sa(engine, sa);
    }
  }
  Ike2Sa* add(uint8_t kind = IKE_SA_KIND_IPSEC) {
    IkeSaSetup setup = initiator_setup();
    setup.kind = kind;
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    sa->setState(0xF7);
    added.push_back(sa);
    return sa;
  }
  // Returns the recorded calls that start with the prefix, in call order; rfind with position 0 is
  // a starts-with test.
  std::vector<std::string> doubleCalls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : ike_doubles::calls())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

  IkeEngine engine;
  std::vector<uint32_t> logged;
  std::vector<Ike2Sa*> added;
};

// The exchange here is an INFORMATIONAL one, so type 37 passes and 36 gets an error. The third row
// shows that an error already on the message stays and refuses it even before its type matters;
// the fourth has the right type but major version 3.
TEST_F(Ike2ExchangeTest, CheckExchangeType) {
  Ike2Sa* sa = add();
  struct Case {
    uint8_t type, version;
    uint32_t earlierError;
    bool accepted;
    uint32_t error;
  };
  const Case cases[] = {
      {37, 0x20, 0, true, 0},
      {36, 0x20, 0, false, IKE2_MSG_INVALID_EXCHANGE_TYPE},
      {34, 0x20, IKE_MSG_PAYLOAD_MALFORMED, false, IKE_MSG_PAYLOAD_MALFORMED},
      {37, 0x30, 0, false, IKE_MSG_BAD_MAJOR_VERSION},
  };
  for (const Case& c : cases) {
    TestExchange exchange(sa, nullptr, IKE2_TYPE_INFORMATIONAL, IKE2_CLASS_INFO);
    auto bytes = message(c.type, {{40, std::vector<uint8_t>(16, 1)}}, 0, c.version);
    IkeInMessage m(IkeEndpointRecord{0x0A000002, 500, 17, 0}, IkeEndpointRecord{0x0A000001, 500, 17, 0}, bytes.data(),
                   static_cast<uint32_t>(bytes.size()));
    m.conditionA |= IKE_MSG_HANDED_OVER;  // the test owns the bytes
    if (c.earlierError != 0) m.setError(c.earlierError, 0);
    // The message is shared by both checks, so the second one sees any error the first has set and
    // must come to the same answer.
    EXPECT_EQ(exchange.checkExchangeType(m), c.accepted) << int(c.type);
    EXPECT_EQ(m.errorCode(), c.error) << int(c.type);
    // The engine's version check runs the same test.
    EXPECT_EQ(exchange.versionAcceptable(m), c.accepted) << int(c.type);
    // The exchange stays as it was.
    EXPECT_EQ(exchange.status(), ike_xchg_status(IKE_XCHG_NOT_STARTED));
    EXPECT_EQ(offset_of(bytes, exchange.findPayload(m, 40, 0, nullptr)), 28);
  }
}

// Says which status codes count as a failure. Codes 121 and 138 do so only until a notification
// has been sent: with IKE_XCHG_NOTIFY_SENT set, the same code is no longer failed.
TEST_F(Ike2ExchangeTest, IsFailedTable) {
  Ike2Sa* sa = add();
  struct Case {
    uint32_t code;
    bool notifySent;
    bool failed;
  };
  const Case cases[] = {
      {0, false, false},  {93, false, false},  {92, false, true},   {102, false, true},
      {104, false, true}, {105, false, false}, {107, false, false}, {120, false, false},
      {121, false, true}, {121, true, false},  {138, false, true},  {138, true, false},
  };
  for (const Case& c : cases) {
    TestExchange exchange(sa, nullptr);
    // Code 93 is the status of a new exchange, so that row leaves it untouched. Nonzero codes
    // carry a detail of 3, which must not change the verdict.
    if (c.code != 93) exchange.setStatus(c.code == 0 ? 0 : ike_xchg_status(c.code, 3), 0);
    if (c.notifySent) exchange.flags |= IKE_XCHG_NOTIFY_SENT;
    EXPECT_EQ(exchange.isFailed(), c.failed) << c.code << " " << c.notifySent;
  }
}

TEST_F(Ike2ExchangeTest, FailedInitiatorGivesTheNewestIdBackOrEndsTheSa) {
  Ike2Sa* sa = add();
  // Two requests have to be open at once to have an older and a newest ID; they get 0 and 1.
  sa->ownWindow.resizeWindow(4, false);
  IkeRequest* request = &IkeRequestCheckLiveness::instance();
  auto* first = new TestExchange(sa, request);
  auto* second = new TestExchange(sa, request);
  ASSERT_TRUE(sa->ownWindow.allocateRequestId(first));
  ASSERT_TRUE(sa->ownWindow.allocateRequestId(second));
  ASSERT_EQ(sa->ownWindow.next, 2u);
  // The newest ID comes back and the next request reuses it; the SA lives on.
  second->setStatus(ike_xchg_status(IKE_XCHG_TIMEOUT), 0);
  // Giving back ID 1 lowers next from 2 to 1 and leaves one slot in use. This is possible because
  // no later ID was handed out.
  IkeExchange::destroy(second);
  EXPECT_EQ(sa->ownWindow.next, 1u);
  EXPECT_EQ(sa->ownWindow.count, 1u);
  EXPECT_FALSE(sa->isDying());
  auto* again = new TestExchange(sa, request);
  ASSERT_TRUE(sa->ownWindow.allocateRequestId(again));
  EXPECT_EQ(again->messageId(), 1u);
  // An older ID cannot come back: the SA ends with the exchange's status.
  first->setStatus(ike_xchg_status(IKE_XCHG_TIMEOUT), 0);
  // ID 0 is freed while again still holds ID 1. Lowering next would hand out 1 a second time, and
  // skipping 0 would leave a gap in the sequence, so the SA is ended.
  IkeExchange::destroy(first);
  EXPECT_TRUE(sa->isDying());
  EXPECT_EQ(sa->deleteReason() >> 16, IKE_XCHG_TIMEOUT);
  IkeExchange::destroy(again);
}

// A request that went out and failed on its answer spent its ID: the peer keeps the answer under it and would repeat
// it to a new request with that ID. Only a request that never went out, or timed out unanswered, gives it back.
TEST_F(Ike2ExchangeTest, FailedInitiatorKeepsTheIdOfAnAnsweredRequest) {
  struct Case {
    const char* name;
    bool sent;
    uint32_t code;
    uint32_t nextId;
  };
  const Case cases[] = {
      {"not sent", false, IKE_XCHG_NO_PROPOSAL, 0},
      {"sent, timed out", true, IKE_XCHG_TIMEOUT, 0},
      {"sent, answer without a fitting proposal", true, IKE_XCHG_NO_PROPOSAL, 1},
      {"sent, answer refused by the policy", true, IKE_XCHG_QUERY_FAILED, 1},
      {"sent, peer's error", true, IKE_XCHG_PEER_ERROR, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ike2Sa* sa = add();
    IkeRequest* request = &IkeRequestCheckLiveness::instance();
    auto* x = new TestExchange(sa, request);
    ASSERT_TRUE(sa->ownWindow.allocateRequestId(x));
    // Nothing is really sent; the flag on the slot's outgoing message is what the destructor sees
    // as sent.
    if (c.sent) static_cast<Ike2WindowSlot*>(x->slot())->out.flags |= IkeOutMessage::SENT;
    x->setStatus(ike_xchg_status(c.code), 0);
    IkeExchange::destroy(x);
    EXPECT_FALSE(sa->isDying());
    // The next request shows what happened to the ID: it gets 0 if the first one came back and 1
    // if it was spent.
    auto* next = new TestExchange(sa, request);
    ASSERT_TRUE(sa->ownWindow.allocateRequestId(next));
    EXPECT_EQ(next->messageId(), c.nextId);
    IkeExchange::destroy(next);
  }
}

// A sync exchange is bound to a slot of its own without taking an ID from next. A timeout would
// otherwise lower next, here from 1 to 0; for this exchange it must stay at 1, while the slot is
// still freed.
TEST_F(Ike2ExchangeTest, FailedSyncExchangeLeavesTheWindowAlone) {
  Ike2Sa* sa = add();
  auto* sync = new TestExchange(sa, &IkeRequestCheckLiveness::instance());
  sa->ownWindow.next = 1;
  sa->ownWindow.bindSyncSlot(sync);
  EXPECT_EQ(sa->exchangeCount(), 1u);
  sync->setStatus(ike_xchg_status(IKE_XCHG_TIMEOUT), 0);
  IkeExchange::destroy(sync);
  EXPECT_EQ(sa->ownWindow.next, 1u);
  EXPECT_FALSE(sa->isDying());
  EXPECT_EQ(sa->exchangeCount(), 0u);
}

// Crosses role, status, notification and the slot's fatal mark. A fatal slot ends the SA on a
// timeout that it would otherwise survive, and certain notifications end it with a reason of their
// own instead of the exchange's status. Responder rows expect 0 for the next ID, since a request
// from the peer lives in peerWindow and must not move ownWindow.
TEST_F(Ike2ExchangeTest, DestructorRulesTable) {
  struct Case {
    const char* name;
    bool responder;
    uint32_t status;
    uint16_t notification;
    bool fatalSlot;
    bool dying;
    uint32_t reason;
    uint32_t nextAfter;  // own window's next ID after the exchange went (initiator, ID 0)
  };
  const Case cases[] = {
      {"success", false, 0, 0, false, false, 0, 1},
      {"pending", false, ike_xchg_status(IKE_XCHG_NOT_STARTED), 0, false, false, 0, 1},
      {"internal error, newest ID", false, ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, 5), 0, false, false, 0, 0},
      {"peer error keeps the ID", false, ike_xchg_status(IKE_XCHG_PEER_ERROR), 0, false, false, 0, 1},
      {"fatal slot", false, ike_xchg_status(IKE_XCHG_TIMEOUT), 0, true, true, ike_xchg_status(IKE_XCHG_TIMEOUT), 0},
      {"responder timeout", true, ike_xchg_status(IKE_XCHG_TIMEOUT), 0, false, false, 0, 0},
      {"responder fatal", true, ike_xchg_status(IKE_XCHG_TIMEOUT), 0, true, true, ike_xchg_status(IKE_XCHG_TIMEOUT), 0},
      {"malformed sent", true, ike_xchg_status(121), 16, false, true, 0x990010, 0},
      {"unsupported critical", false, ike_xchg_status(121), 1, false, true, 0x990010, 1},
      {"authentication failed", false, ike_xchg_status(IKE_XCHG_AUTH_FAILED), 24, false, true, 0x730018, 1},
      {"other notification", false, ike_xchg_status(114), 14, false, false, 0, 1},
  };
  for (const Case& c : cases) {
    Ike2Sa* sa = add();
    // A null request makes the exchange a responder; the role then decides which window supplies
    // its slot.
    auto* exchange = new TestExchange(sa, c.responder ? nullptr : &IkeRequestCheckLiveness::instance());
    if (c.responder) {
      ASSERT_EQ(sa->peerWindow.acceptRequestId(exchange, 0), Ike2MessageWindow::ACCEPTED) << c.name;
    } else {
      ASSERT_TRUE(sa->ownWindow.allocateRequestId(exchange)) << c.name;
    }
    // The slot exists only after the window has accepted the exchange, so the mark cannot be set
    // earlier.
    static_cast<Ike2WindowSlot*>(exchange->slot())->fatal = c.fatalSlot;
    exchange->notifications[0] = c.notification;
    if (c.status != ike_xchg_status(IKE_XCHG_NOT_STARTED)) exchange->setStatus(c.status, 0);
    IkeExchange::destroy(exchange);
    EXPECT_EQ(sa->isDying(), c.dying) << c.name;
    if (c.dying) {
      // The code sits in the upper 16 bits and only that half is compared: 0x990010 gives 0x99,
      // which is 153.
      EXPECT_EQ(sa->deleteReason() >> 16, c.reason >> 16) << c.name;
    }
    EXPECT_EQ(sa->ownWindow.next, c.nextAfter) << c.name;
    EXPECT_EQ(sa->exchangeCount(), 0u) << c.name;
  }
}

// Only an answer that opened under the SA's keys counts: an exchange that saw none proves nothing of the peer.
TEST_F(Ike2ExchangeTest, AnsweredExchangeStopsDeadPeerDetectionAfterAQuietSpell) {
  ZOZIDUV::server.IKE.DPD_IDLE_TIME.set(10);
  struct Case {
    uint8_t state;
    uint32_t quietFor;  // seconds since the last activity; 0: none recorded
    bool authenticated;
    bool stops;
  };
  // The first row meets all conditions and each other row breaks one: 9 seconds is short of the
  // limit of 10, 0 means no activity is on record, 0xF7 is another state, and the last has no
  // authenticated answer.
  const Case cases[] = {{0xF9, 10, true, true},
                        {0xF9, 9, true, false},
                        {0xF9, 0, true, false},
                        {0xF7, 30, true, false},
                        {0xF9, 10, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.state) << " " << c.quietFor << " " << c.authenticated);
    Ike2Sa* sa = add();
    sa->setState(c.state);
    // Moves the clock at least 100 seconds on, so that subtracting up to 30 cannot wrap or give 0,
    // which would read as no activity recorded.
    const uint64_t now = engine.now() + 100;
    while (engine.now() < now) engine.timers.runTick();
    const uint32_t last = c.quietFor == 0 ? 0 : static_cast<uint32_t>(engine.now() - c.quietFor);
    sa->setLastCheckTime(last);
    // Cleared after the ticks, so that calls made by timers are not counted for this exchange.
    ike_doubles::reset();
    auto* exchange = new TestExchange(sa, &IkeRequestCheckLiveness::instance());
    ASSERT_TRUE(sa->ownWindow.allocateRequestId(exchange));
    if (c.authenticated) authenticate(*exchange);
    exchange->setStatus(0, 0);
    IkeExchange::destroy(exchange);
    EXPECT_EQ(doubleCalls("sadbStopDpd").size(), c.stops ? 1u : 0u);
    // The answer counts as activity.
    EXPECT_EQ(sa->lastCheckTime(), c.authenticated ? static_cast<uint32_t>(engine.now()) : last);
  }
  // The setting is shared by the whole process; the short limit must not reach later tests.
  ZOZIDUV::server.IKE.DPD_IDLE_TIME.set(30);
}

TEST_F(Ike2ExchangeTest, CreateIkeSaReportsOnceAndHandsOverWindowSizes) {
  Ike2Sa* sa = add();
  TestCreateIkeSa exchange(sa, &IkeRequestCheckLiveness::instance());
  exchange.initiatorWindowSize = 8;
  exchange.responderWindowSize = 300;
  exchange.setStatus(0, 0);
  // Drops what the setup logged, so the count below covers just the two writeReport calls, of
  // which the second must stay silent.
  logged.clear();
  exchange.writeReport();
  exchange.writeReport();
  EXPECT_TRUE(exchange.reportWritten());
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [](uint32_t id) { return id >= 84 && id <= 87; }), 1);
  EXPECT_EQ(sa->ownWindow.width(), 8u);
  // The requested 300 is cut to the window's limit of 256, while 8 is taken as it is.
  EXPECT_EQ(sa->peerWindow.width(), 256u);
  exchange.nonces() = {1, 2, 3};
  EXPECT_TRUE(exchange.isSetupStep());
}

// Inbound SPIs of an exchange that did not succeed are released while merely reserved, and deleted
// from the SADB once they were installed. A success keeps them, and a peer's error without
// installed children expects neither call.
TEST_F(Ike2ExchangeTest, CreateSaCleanUpTable) {
  struct Case {
    const char* name;
    uint32_t status;  // 93: never ran
    bool installed;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"failed, reserved SPIs go back",
       ike_xchg_status(IKE_XCHG_NO_PROPOSAL),
       false,
       {"release 0 256", "release 1 512", "release 2 768"}},
      {"never ran", ike_xchg_status(IKE_XCHG_NOT_STARTED), false, {"release 0 256", "release 1 512", "release 2 768"}},
      {"failed after installing",
       ike_xchg_status(IKE_XCHG_TIMEOUT),
       true,
       {"sadbDeleteInSa(0, 256, 6)", "sadbDeleteInSa(1, 512, 6)", "sadbDeleteInSa(2, 768, 6)"}},
      {"succeeded", 0, true, {}},
      {"peer error after the table ended", ike_xchg_status(IKE_XCHG_PEER_ERROR), false, {}},
  };
  Ike2Sa* sa = add();
  for (const Case& c : cases) {
    ike_doubles::reset();
    {
      // The inner scope ends the exchange, and its destructor does the clean-up that the calls
      // below are checked for.
      TestCreateSa exchange(sa, &IkeRequestCheckLiveness::instance());
      exchange.children()[0].inSpi = 256;
      exchange.children()[1].inSpi = 512;
      exchange.children()[2].inSpi = 768;
      if (c.installed) exchange.flags |= IKE2_XF_CHILD_INSTALLED;
      if (c.status != ike_xchg_status(IKE_XCHG_NOT_STARTED)) exchange.setStatus(c.status, 0);
    }
    // Both kinds of call are gathered in one list, so a row also fails when the wrong kind shows
    // up beside the right one.
    std::vector<std::string> seen = doubleCalls("release");
    for (const std::string& line : doubleCalls("sadbDeleteInSa")) seen.push_back(line);
    EXPECT_EQ(seen, c.expected) << c.name;
  }
  // Records without an SPI are left alone.
  ike_doubles::reset();
  {
    TestCreateSa exchange(sa, &IkeRequestCheckLiveness::instance());
    exchange.children()[1].inSpi = 9;
    exchange.flags |= IKE2_XF_CHILD_INSTALLED;
    exchange.setStatus(ike_xchg_status(IKE_XCHG_TIMEOUT), 0);
  }
  EXPECT_EQ(doubleCalls("sadbDeleteInSa"), std::vector<std::string>{"sadbDeleteInSa(1, 9, 6)"});
}

TEST_F(Ike2ExchangeTest, IpcompOffersAndChildDeletion) {
  Ike2Sa* sa = add();
  TestCreateSa exchange(sa, &IkeRequestCheckLiveness::instance());
  // An offer is the pair of both numbers: repeating (2, 0x1000) adds nothing, while a change in
  // either number makes a new entry. The order of first arrival is kept.
  exchange.addIpcompOffer(2, 0x1000);
  exchange.addIpcompOffer(2, 0x1000);
  exchange.addIpcompOffer(3, 0x1000);
  exchange.addIpcompOffer(2, 0x1001);
  const std::vector<std::pair<uint32_t, uint32_t>> offers = {{2, 0x1000}, {3, 0x1000}, {2, 0x1001}};
  EXPECT_EQ(exchange.ipcompOffers(), offers);
  exchange.children()[1].inSpi = 0x77;
  // Posted on a live SA (it runs after the handler), rejected at once on a dying one.
  run_on(sa, [&](IkeSa*) { exchange.deleteChildSpis(7); });
  Ike2Sa* dying = add();
  dying->markDying(ike_reason(20));
  TestCreateSa other(dying, &IkeRequestCheckLiveness::instance());
  other.children()[0].inSpi = 5;
  other.deleteChildSpis(7);
  // Both exchanges end as succeeded instead of never run, the case in which CreateSaCleanUpTable
  // expects SPIs to be released.
  exchange.setStatus(0, 0);
  other.setStatus(0, 0);
}

TEST_F(Ike2ExchangeTest, AddressesAndFeatures) {
  Ike2Sa* sa = add();
  TestExchange initiator(sa, &IkeRequestCheckLiveness::instance());
  TestExchange responder(sa, nullptr);
  const IkeEndpoint local{0x0A0000FE, 4500, 17}, remote{0x0A0000FD, 4501, 17};
  // An initiator keeps the SA's own local endpoint, whereas a responder takes over the addresses
  // it is given.
  initiator.setAddresses(local, remote);
  responder.setAddresses(local, remote);
  EXPECT_EQ(initiator.localEndpoint().address, sa->localEndpoint().address);
  EXPECT_EQ(responder.localEndpoint().address, local.address);
  EXPECT_EQ(responder.peerEndpoint().port, 4501);

  initiator.offerFeatures();
  EXPECT_EQ(initiator.announcedFeatures, 0x1u);
  Ike2Sa* pmp = add(IKE_SA_KIND_DIZO2);
  TestExchange offered(pmp, &IkeRequestCheckLiveness::instance());
  offered.offerFeatures();
  // The SA's kind adds 0x8000 to the 0x1 that the first SA offers.
  EXPECT_EQ(offered.announcedFeatures, 0x8001u);

  // 0x4000 is set beforehand to show that accepting replaces old feature bits: with 0x2001
  // accepted, the mask 0x6001 must read 0x2001, so 0x4000 is gone. What was announced stays 0x1.
  sa->setSaFlags(sa->saFlags() | 0x4000);
  initiator.acceptFeatures(0x2001);
  EXPECT_EQ(sa->saFlags() & 0x6001, 0x2001u);
  EXPECT_EQ(initiator.announcedFeatures, 0x1u);
  EXPECT_EQ(initiator.enabledFeatures & 0x1, 0x1u);
}

}  // namespace
