// Payload tables with a synthetic exchange: reception passes from 7 down to 0, mandatory and unexpected
// payloads, deferred writers that insert their payloads, and asynchronous queries that resume the building at the
// asking entry, also when they complete after the SA died or while the exchange times out.
#include "msg_test_sa.h"

#include <wire/bytes.h>
#include <ike/bindings.h>
#include <ike/exchange.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/ike_query_impl.h>
#include <ike/out_message.h>
#include <ike/payload_table.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service_doubles.h"

using namespace ike_msg_test;

namespace {

using Bytes = std::vector<uint8_t>;

class TableExchange : public NoteExchange {
public:
  TableExchange(IkeSa* sa, IkeRequest* request, const IkePayloadEntry* initial, std::vector<std::string>* notes)
      : NoteExchange(sa, request, 11, 37, notes), initial_(initial) {
    table = initial;
  }
  const IkePayloadEntry* initialTable() const override { return initial_; }
  void processPayloads(IkeInMessage& message) override { IkeExchange::processPayloads(message); }
  void step(IkeEvent* event, uint32_t resume) override { IkeExchange::step(event, resume); }
  // What the asynchronous answer delivered.
  Bytes delivered;
  IkeAsyncQuery* parked = nullptr;

private:
  const IkePayloadEntry* initial_;
};

TableExchange& as_table(IkeExchange& x) { return static_cast<TableExchange&>(x); }

bool note_reader(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t parameter) {
  as_table(x).note("read " + std::to_string(parameter) + (payload == nullptr ? " none" : ""));
  return true;
}

void note_control(IkeExchange& x, IkeEvent*, uint32_t resume, uint32_t role, const IkePayloadEntry* entry) {
  as_table(x).note("control " + std::to_string(role) + " " + std::to_string(resume) +
                   (entry != nullptr ? " built" : ""));
}

// Appends a payload of `size` bytes whose data are the parameter's low byte.
bool append(IkeOutMessage& m, uint32_t size, uint8_t fill) {
  const uint32_t at = m.reserve(size);
  if (at == UINT32_MAX) return false;
  std::memset(m.data() + at, fill, size);
  m.data()[at + 2] = static_cast<uint8_t>(size >> 8);
  m.data()[at + 3] = static_cast<uint8_t>(size);
  return true;
}

bool writer8(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t parameter, uint32_t resume) {
  as_table(x).note("write " + std::to_string(parameter) + " " + std::to_string(resume));
  return append(m, 8, static_cast<uint8_t>(parameter));
}

// Defers, then inserts a payload of parameter bytes at its recorded position.
bool deferring_writer(IkeExchange& x, IkeOutMessage& m, uint32_t insertion, IkeEvent*, uint16_t parameter,
                      uint32_t resume) {
  as_table(x).note("write " + std::to_string(parameter) + " " + std::to_string(resume) +
                   (insertion == UINT32_MAX ? "" : " at " + std::to_string(insertion)));
  if (insertion == UINT32_MAX) return false;
  const uint8_t type = parameter == 12 ? 41 : 34;
  return m.insertPayload(type, insertion, parameter) != UINT32_MAX;
}

bool deliver(IkeExchange& x, uint32_t, uint16_t, uint32_t, const uint8_t* bytes, uint32_t length) {
  as_table(x).delivered.assign(bytes, bytes + length);
  return true;
}

// Asks the "policy" through a query: a first call leaves the answer for later; the resumed call writes what came.
bool querying_writer(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t resume) {
  TableExchange& t = as_table(x);
  t.note("write query " + std::to_string(resume));
  if (resume != 0) {
    IkeSyncQuery query(&x, &deliver, 0, static_cast<uint16_t>(resume));
    t.parked = static_cast<IkeAsyncQuery*>(query.asyncCopy());
    return true;
  }
  const uint32_t at = m.reserve(static_cast<uint32_t>(4 + t.delivered.size()));
  if (at == UINT32_MAX) return false;
  if (!t.delivered.empty()) std::memcpy(m.data() + at + 4, t.delivered.data(), t.delivered.size());
  m.data()[at + 3] = static_cast<uint8_t>(4 + t.delivered.size());
  return true;
}

constexpr uint16_t S1 = ike_pt_stage(1);
constexpr uint16_t S2 = ike_pt_stage(2);

// Reception: N at pass 3, V (several) at pass 7, NONCE at pass 0, KE mandatory at pass 0 when condition 260
// (set by the N entry's presence) holds.
const IkePayloadEntry kReceiveTable[] = {
    {0, 0, S1, 0, 0, nullptr, nullptr, note_control, note_control},
    {41, 0, S1 | IKE_PT_PRESENCE_SETS | 3, 260, 41, nullptr, note_reader, nullptr, nullptr},
    {43, 0, S1 | IKE_PT_OPTIONAL | IKE_PT_REPEATED | 7, 0, 43, nullptr, note_reader, nullptr, nullptr},
    {40, 0, S1 | IKE_PT_OPTIONAL | 0, 0, 40, nullptr, note_reader, nullptr, nullptr},
    {34, 0, S1 | IKE_PT_MANDATORY | 0, 260, 34, nullptr, note_reader, nullptr, nullptr},
    {0, IKE_PT_END, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

// Building: NONCE, a deferred N of 12 bytes (pass 1), V, a deferred KE of 16 bytes (pass 2), then a response
// section that keeps the exchange waiting.
const IkePayloadEntry kBuildTable[] = {
    {0, 0, S1 | IKE_PT_CRITICAL, 0, 0, nullptr, nullptr, note_control, note_control},
    {40, 0, S1, 0, 40, writer8, note_reader, nullptr, nullptr},
    {41, 0, S1 | 1, 0, 12, deferring_writer, note_reader, nullptr, nullptr},
    {43, 0, S1, 0, 43, writer8, note_reader, nullptr, nullptr},
    {34, 0, S1 | 2, 0, 16, deferring_writer, note_reader, nullptr, nullptr},
    {0, 0, S1, 0, 0, nullptr, nullptr, note_control, note_control},
    {40, 0, S1, 0, 40, nullptr, note_reader, nullptr, nullptr},
    {0, IKE_PT_END, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

// Building with an asynchronous query at the CERT entry.
const IkePayloadEntry kQueryTable[] = {
    {0, 0, S1, 0, 0, nullptr, nullptr, note_control, note_control},
    {40, 0, S1, 0, 40, writer8, note_reader, nullptr, nullptr},
    {37, 0, S1, 0, 37, querying_writer, note_reader, nullptr, nullptr},
    {43, 0, S1, 0, 43, writer8, note_reader, nullptr, nullptr},
    {0, 0, S1, 0, 0, nullptr, nullptr, note_control, note_control},
    {40, 0, S1, 0, 40, nullptr, note_reader, nullptr, nullptr},
    {0, IKE_PT_END, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};
static_assert(S2 != S1);

std::vector<Bytes>* g_sent = nullptr;
bool record_send(const IkeEndpointRecord&, const IkeEndpointRecord&, const uint8_t* bytes, uint16_t length) {
  if (g_sent != nullptr) g_sent->emplace_back(bytes, bytes + length);
  return true;
}

// The payload types of a sent message's chain, from its header.
std::vector<uint32_t> chain_types(const Bytes& m) {
  std::vector<uint32_t> types;
  uint32_t next = m[16], at = 28;
  while (next != 0 && at + 4 <= m.size()) {
    types.push_back(next);
    next = m[at];
    at += static_cast<uint32_t>(m[at + 2] << 8 | m[at + 3]);
  }
  return types;
}

// A message of a header and payloads {type, critical, data length}.
Bytes message_of(const std::vector<std::tuple<uint8_t, bool, uint16_t>>& payloads) {
  Bytes m(28, 0);
  m[0] = 1;
  m[8] = 2;
  m[17] = 0x20;
  m[18] = 37;
  m[19] = 0x08;
  m[16] = payloads.empty() ? 0 : std::get<0>(payloads[0]);
  for (size_t i = 0; i < payloads.size(); ++i) {
    const auto& [type, critical, data] = payloads[i];
    (void)type;
    m.push_back(i + 1 < payloads.size() ? std::get<0>(payloads[i + 1]) : 0);
    m.push_back(critical ? 0x80 : 0);
    const uint16_t length = static_cast<uint16_t>(data + 4);
    m.push_back(static_cast<uint8_t>(length >> 8));
    m.push_back(static_cast<uint8_t>(length));
    for (uint16_t b = 0; b < data; ++b) m.push_back(0);
  }
  m[27] = static_cast<uint8_t>(m.size());
  m[26] = static_cast<uint8_t>(m.size() >> 8);
  return m;
}

class PayloadTableTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.logLevel = 2;
    engine.random = [this](void* out, uint32_t length) {
      uint64_t value = ++draw;
      std::memcpy(out, &value, length < 8 ? length : 8);
    };
    quiet_sadb(engine);
    engine.log = [this](uint32_t id, const std::string& text) {
      if (id >= 100 || id == 40 || id == 60) notes.push_back("log " + std::to_string(id) + " " + text);
    };
    g_sent = &sent;
    ike_send_set_hooks(IkeSendHooks{record_send, ike2_fragment_saved, ike_transport_tcp_connect});
    makeSa();
  }
  void TearDown() override {
    if (slot) slot->cancel(true);
    slot.reset();
    dropSa();
    ike_send_release_hooks();
    g_sent = nullptr;
  }
  void makeSa() {
    IkeSaSetup setup;
    setup.peer = IkeEndpoint{0xC0A80002, 500, 17};
    setup.local = IkeEndpoint{0xC0A80001, 500, 17};
    setup.peer_spi = 0x0200000000000000ull;
    sa = static_cast<MsgTestSa*>(ike_engine_add_sa(engine, new MsgTestSa(setup, &engine), setup.peer, nullptr));
    ASSERT_NE(sa, nullptr);
    sa->setState(0xF7);
    slot = std::make_unique<IkeExchangeSlot>(sa);
  }
  void dropSa() {
    if (sa == nullptr) return;
    ike_engine_kill_sa(engine, sa, 1u << 16);
    ike_engine_put_sa(engine, sa);
    sa = nullptr;
  }
  // Runs a received message through the reception checks and the table of a responder-side exchange.
  std::unique_ptr<IkeInMessage> receive(Bytes& bytes, TableExchange& exchange) {
    auto m = std::make_unique<IkeInMessage>(IkeEndpointRecord{0xC0A80002, 500, 17, 0},
                                            IkeEndpointRecord{0xC0A80001, 500, 17, 0}, bytes.data(),
                                            static_cast<uint32_t>(bytes.size()));
    m->conditionA |= IKE_MSG_HANDED_OVER;
    EXPECT_TRUE(m->checkHeader());
    EXPECT_TRUE(m->parsePayloadChain(bytes[16], bytes.data() + 28, static_cast<uint32_t>(bytes.size() - 28), 1, sa));
    std::copy(exchange.conditions, exchange.conditions + 6, m->conditions);
    m->conditionA |= exchange.flags & 0xFFFF;
    exchange.processPayloads(*m);
    return m;
  }

  uint64_t draw = 0x9000;
  IkeEngine engine;
  MsgTestSa* sa = nullptr;
  std::unique_ptr<IkeExchangeSlot> slot;
  StaticTestRequest request;
  std::vector<std::string> notes;
  std::vector<Bytes> sent;
};

}  // namespace

TEST_F(PayloadTableTest, PassesRunFromSevenDownAndPresenceActivatesEntries) {
  TableExchange exchange(sa, nullptr, kReceiveTable, &notes);
  Bytes bytes = message_of({{41, false, 4}, {43, false, 2}, {40, false, 8}, {43, false, 1}, {34, false, 8}});
  auto m = receive(bytes, exchange);
  EXPECT_FALSE(m->hasError());
  // The reception is logged after pass 7.
  ASSERT_EQ(notes.size(), 7u);
  EXPECT_EQ(notes[3].rfind("log 40 IKE\tRcvd message: ", 0), 0u);
  notes.erase(notes.begin() + 3);
  EXPECT_EQ(notes, (std::vector<std::string>{"control 1 0", "read 43", "read 43", "read 41", "read 40", "read 34"}));
  // The N payload's presence set bit 3 of condition word B.
  EXPECT_NE(m->conditionB & (1u << 3), 0u);
}

TEST_F(PayloadTableTest, MissingMandatoryPayloadIs159) {
  TableExchange exchange(sa, nullptr, kReceiveTable, &notes);
  Bytes bytes = message_of({{41, false, 4}, {40, false, 8}});
  auto m = receive(bytes, exchange);
  EXPECT_EQ(m->errorCode(), 159u);
  EXPECT_EQ(m->notification(), 16u);
  EXPECT_EQ(m->text.text, "KE");
  EXPECT_EQ(notes.back(), "log 103 IKE\tNo mandatory Payload (KE)");
  // Without the N payload the KE entry is not active, so nothing is missing.
  notes.clear();
  TableExchange other(sa, nullptr, kReceiveTable, &notes);
  Bytes plain = message_of({{40, false, 8}});
  EXPECT_FALSE(receive(plain, other)->hasError());
}

TEST_F(PayloadTableTest, UnclaimedPayloads) {
  struct Case {
    const char* name;
    std::vector<std::tuple<uint8_t, bool, uint16_t>> payloads;
    bool parse;
    uint32_t code, notification;
    std::string log;
    uint16_t lastNotify = 0;  // the type of the last payload, an N with 8 data bytes
  };
  const Case cases[] = {
      {"critical known payload",
       {{40, false, 8}, {39, true, 8}},
       true,
       153,
       16,
       "log 104 IKE\tUnexpected Payload (AUTH)"},
      {"critical unknown payload",
       {{40, false, 8}, {99, true, 8}},
       false,
       160,
       1,
       "log 104 IKE\tUnexpected Payload (99)"},
      {"plain unexpected payload",
       {{40, false, 8}, {39, false, 8}, {40, false, 8}},
       true,
       0,
       0,
       "log 60 IKE\tIgnored message flaws:  \\\n\tUnexpected Payload(s) (AUTH, NONCE)"},
      {"notification beyond the one the table takes",
       {{41, false, 4}, {34, false, 8}, {40, false, 8}, {41, false, 8}},
       true,
       0,
       0,
       "log 60 IKE\tIgnored message flaws:  \\\n\tUnexpected Payload(s) (N:COOKIE2)",
       16401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notes.clear();
    TableExchange exchange(sa, nullptr, kReceiveTable, &notes);
    Bytes bytes = message_of(c.payloads);
    if (c.lastNotify != 0) wire::store_be16(&bytes[bytes.size() - 6], c.lastNotify);
    IkeInMessage m(IkeEndpointRecord{0xC0A80002, 500, 17, 0}, IkeEndpointRecord{0xC0A80001, 500, 17, 0}, bytes.data(),
                   static_cast<uint32_t>(bytes.size()));
    m.conditionA |= IKE_MSG_HANDED_OVER;
    ASSERT_TRUE(m.checkHeader());
    if (c.parse) {
      ASSERT_TRUE(m.parsePayloadChain(bytes[16], bytes.data() + 28, static_cast<uint32_t>(bytes.size() - 28), 1, sa));
    } else {
      m.claims.grow(static_cast<uint16_t>(c.payloads.size()));  // a chain the walk would refuse
    }
    exchange.processPayloads(m);
    EXPECT_EQ(m.errorCode(), c.code);
    EXPECT_EQ(m.notification(), c.notification);
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), c.log);
  }
}

// An opened SK payload is the SK entry's, whatever else inside it is unexpected.
const IkePayloadEntry kProtectedTable[] = {
    {0, 0, S1, 0, 0, nullptr, nullptr, note_control, note_control},
    {46, 0, S1 | 7, 0, 46, nullptr, note_reader, nullptr, nullptr},
    {40, 0, S1 | IKE_PT_OPTIONAL, 0, 40, nullptr, note_reader, nullptr, nullptr},
    {0, IKE_PT_END, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

TEST_F(PayloadTableTest, OpenedSkPayloadIsNotListedAsUnexpected) {
  TableExchange exchange(sa, nullptr, kProtectedTable, &notes);
  // HDR, SK {NONCE, AUTH}: the SK payload cut to its header, as it is left once opened.
  Bytes m = message_of({{46, false, 0}, {40, false, 16}, {39, false, 8}});
  IkeInMessage in(IkeEndpointRecord{0xC0A80002, 500, 17, 0}, IkeEndpointRecord{0xC0A80001, 500, 17, 0}, m.data(),
                  static_cast<uint32_t>(m.size()));
  in.conditionA |= IKE_MSG_HANDED_OVER;
  ASSERT_TRUE(in.checkHeader());
  ASSERT_TRUE(in.parsePayloadChain(46, m.data() + 28, 4, 1, sa));
  in.setState(IKE_MSG_STATE_PROTECTED);
  ASSERT_TRUE(in.parsePayloadChain(40, m.data() + 32, static_cast<uint32_t>(m.size() - 32), 4, sa));
  std::copy(exchange.conditions, exchange.conditions + 6, in.conditions);
  exchange.processPayloads(in);
  EXPECT_FALSE(in.hasError());
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(), "log 60 IKE\tIgnored message flaws:  \\\n\tUnexpected Payload(s) (AUTH)");
}

TEST_F(PayloadTableTest, DeferredInsertionShiftsTheOtherDeferredPositions) {
  auto* exchange = new TableExchange(sa, &request, kBuildTable, &notes);
  slot->bind(exchange);
  exchange->step(&request, IKE_RESUME_START);
  ASSERT_EQ(sent.size(), 1u);
  // NONCE and V first, N inserted after NONCE (pass 1), KE at the end (pass 2, its position moved by 12).
  EXPECT_EQ(chain_types(sent[0]), (std::vector<uint32_t>{40, 41, 43, 34}));
  EXPECT_EQ(sent[0].size(), 28u + 8 + 12 + 8 + 16);
  const std::vector<std::string> expected = {"control 0 1",          "write 40 57345",   "write 12 57346",
                                             "write 43 57347",       "write 16 57348",   "write 12 61442 at 40",
                                             "write 16 61444 at 60", "control 0 2 built"};
  EXPECT_EQ(notes, expected);
  EXPECT_EQ(exchange->cursor.deferredPositions[1], 60u);
  EXPECT_TRUE(slot->timerArmed());  // a request waits for its answer
  EXPECT_TRUE(exchange->hasWork());
}

TEST_F(PayloadTableTest, AsynchronousQueryResumesAtItsEntry) {
  auto* exchange = new TableExchange(sa, &request, kQueryTable, &notes);
  slot->bind(exchange);
  exchange->step(&request, IKE_RESUME_START);
  EXPECT_TRUE(sent.empty());
  ASSERT_NE(exchange->parked, nullptr);
  ASSERT_EQ(exchange->pendingQuery, exchange->parked);
  IkeAsyncQuery* query = exchange->parked;
  EXPECT_EQ(query->asyncCopy(), nullptr);
  EXPECT_EQ(query->saHandle(), 0u);  // the copy answers no context
  // The answer comes from another thread.
  std::thread answer([query] {
    const uint8_t cert[] = {4, 0x30, 0x03, 0x02, 0x01, 0x05};
    EXPECT_TRUE(query->offerTyped(1, 2, cert, sizeof(cert)));
    query->complete(IKE_QUERY_FORM_CERT_LIST, 0);
  });
  answer.join();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(chain_types(sent[0]), (std::vector<uint32_t>{40, 37, 43}));
  // The NONCE writer ran once; the asking writer again with resume code 0.
  const std::vector<std::string> expected = {"control 0 1", "write 40 57345", "write query 57346", "write query 0",
                                             "write 43 57347"};
  EXPECT_EQ(notes, expected);
  EXPECT_EQ(exchange->pendingQuery, nullptr);
  EXPECT_EQ(exchange->status(), 0u);
}

TEST_F(PayloadTableTest, QueryErrorFailsTheExchangeWithItsStep) {
  auto* exchange = new TableExchange(sa, &request, kQueryTable, &notes);
  slot->bind(exchange);
  exchange->step(&request, IKE_RESUME_START);
  ASSERT_NE(exchange->parked, nullptr);
  exchange->parked->complete(IKE_QUERY_FORM_CERT_LIST, 22);
  // The exchange completed with the query's step and was handed back (and destroyed) on the SA.
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(slot->exchange(), nullptr);
  EXPECT_EQ(ike_exchange_result_text(ike_xchg_status(IKE_XCHG_QUERY_FAILED, 6), 22),
            "Internal error (QUERY, FORM_CERT_LIST, 22)");
}

TEST_F(PayloadTableTest, QueryCompletedAfterTheSaDiedFreesEverything) {
  auto* exchange = new TableExchange(sa, &request, kQueryTable, &notes);
  slot->bind(exchange);
  exchange->step(&request, IKE_RESUME_START);
  IkeAsyncQuery* query = exchange->parked;
  ASSERT_NE(query, nullptr);
  sa->markDying(1u << 16);
  query->complete(IKE_QUERY_FORM_CERT_LIST, 0);
  EXPECT_FALSE(query->alive());
  EXPECT_FALSE(query->offerTyped(1, 2, nullptr, 0));
  EXPECT_TRUE(sent.empty());
  // The exchange's destruction frees the query (LeakSanitizer checks).
  slot->cancel(true);
}

// The answer races the exchange's time-out on the SA: whichever runs first, nothing leaks or races.
TEST_F(PayloadTableTest, QueryCompletionRacesTheTimeOut) {
  const size_t rounds = vt_test::cases(2000, 50);
  struct TimeOut final : IkeEvent {
    IkeExchange* exchange;
    explicit TimeOut(IkeExchange* x) : exchange(x) {}
    IkeEvent* clone() override { return new TimeOut(exchange, true); }
    bool isHeapOwned() const override { return heap; }
    void execute(IkeSa* sa) override {
      exchange->timeOut();
      sa->onHandlerDone(exchange);
    }
    TimeOut(IkeExchange* x, bool h) : exchange(x), heap(h) {}
    bool heap = false;
  };
  for (size_t i = 0; i < rounds; ++i) {
    auto* exchange = new TableExchange(sa, &request, kQueryTable, nullptr);
    slot->bind(exchange);
    exchange->step(&request, IKE_RESUME_START);
    IkeAsyncQuery* query = exchange->parked;
    ASSERT_NE(query, nullptr);
    std::atomic<bool> go{false};
    std::thread answer([query, &go] {
      while (!go.load()) {}
      const uint8_t cert[] = {1, 2, 3};
      query->offerTyped(1, 2, cert, sizeof(cert));
      query->complete(IKE_QUERY_FORM_CERT_LIST, 0);
    });
    TimeOut timeout(exchange);
    go = true;
    sa->runEvents(&timeout, 0);
    answer.join();
    // Either the answer resumed and sent the message first, or the time-out ended the exchange.
    if (slot->exchange() != nullptr) slot->cancel(true);
    EXPECT_LE(sent.size(), i + 1);
  }
}

namespace {
// A request that the caller owns, or its heap copy; counts its completions.
class CountedRequest final : public IkeRequest {
public:
  explicit CountedRequest(uint32_t* completions) : completions_(completions) {}
  uint32_t kind() const override { return IKE_REQ_REKEY_IKE_SA; }
  IkeEvent* clone() override {
    if (isHeapOwned()) return this;
    auto* copy = new CountedRequest(*this);
    copy->markHeapCopy();
    return copy;
  }
  bool onComplete(IkeExchange*) override {
    ++*completions_;
    return true;
  }

private:
  uint32_t* completions_;
};
}  // namespace

// A request that waits for its answer stays with the exchange as a parked copy: a caller-owned one is copied, a
// queued heap copy is taken over; either is completed once, with the exchange, and freed.
TEST_F(PayloadTableTest, RequestWaitingForItsAnswerStaysAsAParkedCopy) {
  struct Case {
    const char* name;
    bool heap;
  };
  const Case cases[] = {{"caller-owned", false}, {"queued heap copy", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t completions = 0;
    CountedRequest original(&completions);
    IkeRequest* given = c.heap ? static_cast<IkeRequest*>(original.clone()) : &original;
    auto* exchange = new TableExchange(sa, given, kBuildTable, &notes);
    slot->bind(exchange);
    exchange->step(given, IKE_RESUME_START);
    ASSERT_EQ(sent.size(), 1u);
    IkeRequest* kept = exchange->request();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept == given, c.heap);
    EXPECT_EQ(kept->flags(), IkeRequest::FLAG_HEAP | IkeRequest::FLAG_PARKED);
    EXPECT_EQ(completions, 0u);
    slot->cancel(true);  // destroys the exchange, which completes and frees its copy
    EXPECT_EQ(completions, 1u);
    sent.clear();
  }
}
