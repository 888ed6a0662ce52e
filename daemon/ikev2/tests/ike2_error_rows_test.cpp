// The rows of the error rules, the QCD answer and the SA information that the dispatch tests leave open: a dying
// initiator SA, a responder exchange already ended for another reason, the error-notification rate within one
// second, the log levels of the unprotected INVALID_IKE_SPI answer, and the creation report and monitor record.
#include "ike2_test_support.h"

#include <ike/in_message.h>
#include <ike/payload_table.h>
#include <ikev2/ike2_errors.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <service_doubles.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ike2_test;

namespace {

using Bytes = std::vector<uint8_t>;

// An INFORMATIONAL datagram from the peer with an optional payload chain.
struct Datagram {
  Datagram(bool response, const Bytes& chain = {}, uint8_t first = 0) : bytes(28, 0) {
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(0x11 + i);
    bytes[16] = first;
    bytes[17] = 0x20;
    bytes[18] = IKE2_TYPE_INFORMATIONAL;
    bytes[19] = response ? 0x20 : 0x08;
    bytes.insert(bytes.end(), chain.begin(), chain.end());
    bytes[27] = static_cast<uint8_t>(bytes.size());
    message = std::make_unique<IkeInMessage>(IkeEndpointRecord{0x0A000002, 500, 17, 0},
                                             IkeEndpointRecord{0x0A000001, 500, 17, 0}, bytes.data(),
                                             static_cast<uint32_t>(bytes.size()));
    message->conditionA |= IKE_MSG_HANDED_OVER;
  }
  Bytes bytes;
  std::unique_ptr<IkeInMessage> message;
};

const IkePayloadEntry kTable[] = {
    {0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
    {41, 0, IKE_PT_OPTIONAL, 0, 0, nullptr, nullptr, nullptr, nullptr},
    {0, IKE_PT_END, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};
constexpr uint32_t kEnd = 2;
// The creation report's message.
constexpr uint32_t kLogSaCreated = 89;

class Ike2ErrorRowsTest : public ::testing::Test {
protected:
  void SetUp() override {
    quiet_engine(engine);
    engine.logLevel = 3;
    engine.log = [this](uint32_t id, const std::string& text) { logged.emplace_back(id, text); };
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    ZOZIDUV::server.IKE.ERRNTF_POLICY.set(10);
    ike_doubles::reset();
  }
  void TearDown() override {
    for (Ike2Sa* sa : added) {
      sa->markDying(0);
      ike_engine_put_sa(engine, sa);
    }
    ZOZIDUV::server.IKE.ERRNTF_POLICY.set(10);
  }
  Ike2Sa* add(uint8_t state = 0xF7, bool responder = false) {
    IkeSaSetup setup = initiator_setup();
    if (responder) setup.flags = 0x07;
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    sa->setState(state);
    added.push_back(sa);
    return sa;
  }
  size_t count(uint32_t id) const {
    size_t n = 0;
    for (const auto& line : logged) n += line.first == id ? 1 : 0;
    return n;
  }
  std::string line(uint32_t id) const {
    for (const auto& [n, text] : logged)
      if (n == id) return text;
    return {};
  }

  IkeEngine engine;
  std::vector<std::pair<uint32_t, std::string>> logged;
  std::vector<Ike2Sa*> added;
};

// --- received errors ---

TEST_F(Ike2ErrorRowsTest, MessageErrorRowsTable) {
  struct Row {
    const char* name;
    bool responder;
    bool dying;            // the IKE SA is already dying
    uint32_t priorStatus;  // the exchange's status before the message (0: still running)
    uint32_t severity, code, notification;
    bool answer;
    bool ended;  // the cursor went to the end
    uint32_t status;
    bool notifying;
  };
  const uint32_t other = ike_xchg_status(121, 14);
  const Row rows[] = {
      // The delete request meets an SA already dying: it is refused at once, the exchange still ends.
      {"initiator, dying SA", false, true, 0, 6, 153, 7, false, true, ike_xchg_status(153, 7), false},
      // An unprotected message, which anyone may have sent: a running exchange neither answers nor ends over it.
      {"responder, running", true, false, 0, 5, 153, 7, false, false, 0, false},
      // An exchange that ended for another reason keeps that status and sends nothing.
      {"responder, ended otherwise", true, false, other, 5, 153, 7, false, false, other, false},
      // An exchange that holds the same error (the IKE SA's setup rounds take it over): answered within the rate.
      {"responder, same status", true, false, ike_xchg_status(153, 7), 5, 153, 7, true, false, ike_xchg_status(153, 7),
       true},
      // A fatal error is answered all the same; the status keeps the lower code, the list gains the notification.
      {"responder, fatal after another", true, false, other, 7, 153, 9, true, false, other, true},
      // Without a notification part the error that the exchange holds ends it silently.
      {"responder, no notification", true, false, ike_xchg_status(138, 0), 3, 138, 0, false, true,
       ike_xchg_status(138, 0), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Ike2Sa* sa = add(row.responder ? 0xF7 : 0x13, row.responder);
    TestExchange* exchange = nullptr;
    bool answer = false;
    run_on(sa, [&](IkeSa*) {
      // Dying while this event runs: later events meet a dying SA.
      if (row.dying) sa->markDying(ike_xchg_status(60));
      exchange = new TestExchange(sa, row.responder ? nullptr : &IkeRequestCheckLiveness::instance());
      exchange->table = kTable;
      exchange->markStarted();
      if (row.priorStatus != 0) exchange->setStatus(row.priorStatus, 0);
      Datagram d(!row.responder);
      d.message->setError(row.code, row.notification, 3);
      d.message->setState(row.severity);
      answer = exchange->invalidMessage(*d.message);
    });
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(exchange->tablePosition == kEnd, row.ended);
    EXPECT_EQ(exchange->status(), row.status);
    EXPECT_EQ((exchange->flags & IKE2_XCHG_ERROR_NOTIFY) != 0, row.notifying);
    if (row.notifying) {
      EXPECT_EQ(exchange->notifications[0], row.notification);
    }
    // The reason of an SA that was dying already stays.
    if (row.dying) {
      EXPECT_EQ(sa->deleteReason(), ike_xchg_status(60));
    }
    IkeExchange::destroy(exchange);
  }
}

// ERRNTF_POLICY counts the non-fatal answers of all responder exchanges within one second (of exchanges that hold the
// error, as the IKE SA's setup rounds do); fatal ones are always answered.
TEST_F(Ike2ErrorRowsTest, ErrorNotificationRateWithinOneSecond) {
  ZOZIDUV::server.IKE.ERRNTF_POLICY.set(2);
  struct Row {
    uint32_t severity;
    bool answer;
  };
  // Severity 5 twice within the limit, a third refused, a fatal one still answered.
  const Row rows[] = {{5, true}, {5, true}, {5, false}, {6, true}, {5, false}};
  Ike2Sa* sa = add(0xF7, true);
  // The rows must fall into one second of the engine's clock: a run that crosses a second is repeated.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      // The counts of the crossed second are spent: start at the next one (bounded wait).
      const uint64_t spent = engine.now();
      for (int i = 0; i < 300 && engine.now() == spent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const uint64_t second = engine.now();
    std::vector<bool> answers, ended;
    std::vector<uint32_t> statuses;
    for (const Row& row : rows) {
      TestExchange* exchange = nullptr;
      run_on(sa, [&](IkeSa*) {
        exchange = new TestExchange(sa, nullptr);
        exchange->table = kTable;
        exchange->markStarted();
        exchange->setStatus(ike_xchg_status(153, 7), 0);
        Datagram d(false);
        d.message->setError(153, 7, 3);
        d.message->setState(row.severity);
        answers.push_back(exchange->invalidMessage(*d.message));
      });
      ended.push_back(exchange->tablePosition == kEnd);
      statuses.push_back(exchange->status());
      IkeExchange::destroy(exchange);
    }
    if (engine.now() != second) continue;
    for (size_t n = 0; n < std::size(rows); ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(answers[n], rows[n].answer);
      EXPECT_EQ(ended[n], !rows[n].answer);
      EXPECT_EQ(statuses[n], ike_xchg_status(153, 7));
    }
    return;
  }
  FAIL() << "no run within one second";
}

// --- INVALID_IKE_SPI in a response ---

TEST_F(Ike2ErrorRowsTest, UnprotectedInvalidSpiRowsTable) {
  const Bytes token(20, 0x5A);
  // N(INVALID_IKE_SPI) then N(QCD token) of the stored token.
  Bytes with_token = {41, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 28, 0, 0, 0x40, 0x23};
  with_token.insert(with_token.end(), token.begin(), token.end());
  struct Row {
    const char* name;
    Bytes chain;
    int32_t logLevel;
    uint32_t verbosity;  // of the exchange's report
    bool storedToken;
    bool goesOn;  // acceptMessage's answer
    bool dying;
    size_t log58, log48;
    const char* report;
  };
  const Row rows[] = {
      {"no token, details logged", {0, 0, 0, 8, 0, 0, 0, 4}, 2, 1, false, false, false, 1, 0, ""},
      {"no token, log level 1", {0, 0, 0, 8, 0, 0, 0, 4}, 1, 1, false, false, false, 0, 0, ""},
      // A Notify too short for its SPI fails the generic check: the message is not an INVALID_IKE_SPI answer.
      {"SPI size past the payload", {0, 0, 0, 8, 0, 4, 0, 4}, 3, 1, false, true, false, 0, 0, ""},
      {"broken chain behind it", {46, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 2}, 2, 1, false, false, false, 0, 1, ""},
      {"broken chain, log level 1", {46, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 2}, 1, 1, false, false, false, 0, 0, ""},
      {"valid token, reported", with_token, 2, 1, true, false, true, 1, 0,
       "Peer reported no IKE SA found presenting valid QCD token"},
      {"valid token, silent exchange", with_token, 2, 0, true, false, true, 1, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logged.clear();
    engine.logLevel = row.logLevel;
    Ike2Sa* sa = add();
    if (row.storedToken) sa->peerQcdToken = token;
    TestExchange exchange(sa, &IkeRequestCheckLiveness::instance());
    exchange.markStarted();
    exchange.text.verbosity = row.verbosity;
    Datagram d(true, row.chain, 41);
    EXPECT_EQ(exchange.acceptMessage(*d.message), row.goesOn);
    EXPECT_EQ(sa->isDying(), row.dying);
    EXPECT_EQ(count(IKE2_LOG_RCVD_UNPROTECTED_INFO), row.log58);
    EXPECT_EQ(count(48), row.log48);
    EXPECT_EQ(exchange.reportText(), row.report);
    if (row.log58 != 0) {
      EXPECT_EQ(line(IKE2_LOG_RCVD_UNPROTECTED_INFO).rfind("IKE\tReceived unprotected Informaional Message: ", 0), 0u);
    }
    if (row.log48 != 0) {
      EXPECT_NE(line(48).find("\\\n\tReason: "), std::string::npos) << line(48);
    }
    if (row.dying) {
      EXPECT_EQ(sa->deleteReason(), ike_xchg_status(IKE2_REASON_PEER_LOST_SA));
    }
  }
}

// --- SA information ---

// The monitor's record comes through the engine's information request; the creation report ends with the SA's
// windows and features, before the rule.
TEST_F(Ike2ErrorRowsTest, InformationThroughTheEngine) {
  Ike2Sa* sa = add();
  sa->setSaFlags(IKE2_SA_MOBIKE | IKE2_SA_FRAGMENTATION | IKE2_SA_FRAGMENTING);
  sa->peerWindow.resizeWindow(3, false);
  IkeSaInfoRecord record{};
  IkeRequestAccessSaInfo request(&record);
  sa->runEvents(&request, 0);
  ASSERT_TRUE(request.wait());
  EXPECT_EQ(record.features, 0x102u);
  EXPECT_EQ(record.local_spi, sa->localSpi());

  // A dying SA still shows its features; the record ends at the state.
  Ike2Sa* dying = add();
  dying->setSaFlags(IKE2_SA_RESUMPTION);
  dying->markDying(0);
  IkeSaInfoRecord second{};
  dying->getInfo(second);
  EXPECT_EQ(second.features, 0x2000u);
  EXPECT_EQ(second.state_code, 0u);

  sa->logReport(0, 0);
  const std::string text = line(kLogSaCreated);
  EXPECT_NE(text.find(" \\\n\tWindow size:\t3 (in), 1 (out) \\\n\tFeatures:\tMOBIKE, IKEv2 Fragmentation (active) "
                      "\\\n\tRule:\t"),
            std::string::npos)
      << text;
}

}  // namespace
