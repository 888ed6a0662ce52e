#include "ike2_test_support.h"

#include <ike/ike_tcp_connected.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <utility>

using namespace ike2_test;

namespace {

class Ike2SaTest : public ::testing::Test {
protected:
  void SetUp() override {
    quiet_engine(engine);
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    ZOZIDUV::server.IKE.IKE2_LIFETIME_JITTER.set(false);
  }
  void TearDown() override {
    for (Ike2Sa* sa : added) {
      sa->markDying(0);
      ike_engine_put_sa(engine, sa);
    }
    Ike2Sa::registerExchange(IKE2_CLASS_INFO, nullptr);
    Ike2Sa::registerExchange(IKE2_CLASS_CHILD, nullptr);
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    engine.paused = 0;
  }
  // An SA in the engine, in the state given.
  Ike2Sa* add(uint8_t kind = IKE_SA_KIND_IPSEC, uint8_t state = 0xF7, uint32_t lifetime = 0) {
    IkeSaSetup setup = initiator_setup();
    setup.kind = kind;
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    if (lifetime != 0) {
      IkeSa::Negotiated n;
      n.lifetime_seconds = lifetime;
      sa->setNegotiated(n);
    }
    if (state != 0xF0) sa->setState(state);
    added.push_back(sa);
    return sa;
  }
  // CREATE_CHILD_SA exchanges are test exchanges; the kinds of the requests they were made for are noted.
  static inline std::vector<uint32_t> childRequests;
  static void registerChildExchange() {
    childRequests.clear();
    Ike2Sa::registerExchange(IKE2_CLASS_CHILD, [](Ike2Sa& s, IkeRequest* r) -> Ike2Exchange* {
      childRequests.push_back(r != nullptr ? r->kind() : 0);
      return new TestExchange(&s, r, IKE2_TYPE_CREATE_CHILD_SA, IKE2_CLASS_CHILD);
    });
  }
  // The request kinds that CREATE_CHILD_SA exchanges were made for since the last call.
  static std::vector<uint32_t> startedRequests() { return std::exchange(childRequests, {}); }
  // Engine time at which the SA's general timer is due.
  uint64_t generalDue(Ike2Sa* sa) { return (sa->timerId() >> 4) + engine.timers.base(); }
  uint8_t phase(Ike2Sa* sa) { return static_cast<uint8_t>(sa->state() >= 0xF1 ? sa->state() : sa->state() & 0xF0); }

  IkeEngine engine;
  std::vector<Ike2Sa*> added;
};

TEST_F(Ike2SaTest, RekeyAgeTable) {
  struct Case {
    uint32_t lifetime, timeout;
    uint16_t r;
    uint32_t age;
  };
  const Case cases[] = {
      {600, 60, 0, 540},       // L - T
      {150, 60, 0, 101},       // L <= 3T: 2 * (L / 3) + 1
      {180, 60, 0, 121},       // exactly 3T
      {181, 60, 0, 121},       // just above 3T
      {28800, 60, 0, 28740},   // the usual 8 hours
      {600, 60, 0xFFFF, 481},  // full jitter takes almost T more
      {150, 60, 0xFFFF, 52},   // and almost a third
      {2, 60, 0, 1},           // a lifetime under 3 s
      {UINT32_MAX, 60, 0, UINT32_MAX - 60},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Ike2Sa::rekeyAge(c.lifetime, c.timeout, c.r), c.age) << c.lifetime << " r " << c.r;
}

TEST_F(Ike2SaTest, LifetimeTimerIsArmedAtTheRekeyAge) {
  for (auto [lifetime, age] : {std::pair<uint32_t, uint32_t>{600, 540}, {150, 101}}) {
    Ike2Sa* sa = add(IKE_SA_KIND_IPSEC, 0xF7, lifetime);
    // Entering the established state armed it.
    EXPECT_EQ(generalDue(sa), sa->createdAt() + age) << lifetime;
    sa->armLifetimeTimer();
    EXPECT_EQ(generalDue(sa), sa->createdAt() + age) << lifetime;
  }
}

TEST_F(Ike2SaTest, HardExpiryCapsTheLifetime) {
  Ike2Sa* sa = add(IKE_SA_KIND_IPSEC, 0xF0, 600);
  const uint32_t created = sa->createdAt();
  struct Case {
    uint32_t hardExpiry, lifetime;
  };
  const Case cases[] = {{0, 600}, {created + 300, 300}, {created + 600, 600}, {created + 900, 600}, {created, 0}};
  for (const Case& c : cases) {
    sa->setHardExpiry(c.hardExpiry);
    EXPECT_EQ(sa->lifetimeSeconds(), c.lifetime) << c.hardExpiry - created;
  }
}

TEST_F(Ike2SaTest, VolumeLimitsTable) {
  struct Case {
    uint64_t byteLimit;
    uint32_t messageLimit;
    uint64_t bytes;
    uint32_t messages;
    bool sentSide;
    const char* outcome;  // "none", "rekey", "dying"
  };
  const uint64_t B = 1000000;
  // Three exchanges under way and a margin of 8192: the byte soft limit is B - 16384; the message margin is
  // 4 + 6 + 34 = 44.
  const Case cases[] = {
      {B, 0, B - 16385, 0, true, "none"},    {B, 0, B - 16384, 0, true, "rekey"}, {B, 0, B - 16384, 0, false, "rekey"},
      {B, 0, B - 1, 0, true, "rekey"},       {B, 0, B, 0, true, "dying"},         {B, 0, B + 5, 0, false, "dying"},
      {0, 100, 0, 55, true, "none"},         {0, 100, 0, 56, true, "rekey"},      {0, 100, 0, 100, false, "dying"},
      {0, 0, B * 10, 1000000, true, "none"},
  };
  registerChildExchange();
  for (const Case& c : cases) {
    Ike2Sa* sa = add();
    sa->volumeMargin = 8192;
    sa->countExchange(0, 1, true, false);
    sa->countExchange(0, 1, true, false);
    sa->countExchange(1, 1, true, false);
    sa->setVolumeLimits(c.byteLimit, c.messageLimit);
    (c.sentSide ? sa->bytesSent : sa->bytesReceived) = c.bytes;
    (c.sentSide ? sa->messagesSent : sa->messagesReceived) = c.messages;
    run_on(sa, [](IkeSa* s) { static_cast<Ike2Sa*>(s)->checkVolume(); });
    const std::string outcome = sa->isDying() ? "dying" : phase(sa) == 0xE0 ? "rekey" : "none";
    EXPECT_EQ(outcome, c.outcome) << "bytes " << c.bytes << " messages " << c.messages;
    // The rekey runs at once: it is not left waiting while the SA is marked for it.
    EXPECT_EQ(startedRequests(),
              outcome == "rekey" ? std::vector<uint32_t>{IKE_REQ_REKEY_IKE_SA} : std::vector<uint32_t>{});
    EXPECT_EQ(sa->parkedRequests(), 0u);
    if (outcome == "dying") {
      EXPECT_EQ(sa->deleteReason() >> 16, IKE2_REASON_VOLUME);
    }
  }
}

TEST_F(Ike2SaTest, ProtectedMessagesCountWithoutIcv) {
  Ike2Sa* sa = add();
  sa->countProtected(true, 200, 28, 16);
  sa->countProtected(false, 100, 4, 12);
  sa->countProtected(false, 10, 28, 16);  // shorter than header and ICV: counted as a message only
  EXPECT_EQ(sa->bytesSent, 156u);
  EXPECT_EQ(sa->bytesReceived, 84u);
  EXPECT_EQ(sa->messagesSent, 1u);
  EXPECT_EQ(sa->messagesReceived, 2u);
}

TEST_F(Ike2SaTest, NothingIsCountedWithoutKeys) {
  Ike2Sa* sa = add();
  std::vector<uint8_t> message(100, 0);
  EXPECT_NE(sa->countSent(message.data(), 32, 100), 0);
  EXPECT_NE(sa->countReceived(message.data(), 32, 100), 0);
  EXPECT_NE(sa->countSent(nullptr, 0, 0), 0);
  EXPECT_NE(sa->countReceived(message.data(), 101, 100), 0);
  EXPECT_EQ(sa->bytesSent + sa->bytesReceived, 0u);
  EXPECT_EQ(sa->messagesSent + sa->messagesReceived, 0u);
  EXPECT_EQ(sa->vuzaro().icvLength(), 0);
}

TEST_F(Ike2SaTest, WhoMayStart) {
  struct Case {
    uint32_t kind;
    bool paused, retryArmed;
    bool may;
  };
  const Case cases[] = {
      {IKE_REQ_DELETE_IKE_SA, false, false, true},   {IKE_REQ_DELETE_IKE_SA, true, true, true},
      {IKE_REQ_DELETE_IPSEC_SA, true, false, true},  {IKE_REQ_CREATE_IPSEC_SA, false, false, true},
      {IKE_REQ_CREATE_IPSEC_SA, true, false, false}, {IKE_REQ_CREATE_IPSEC_SA, false, true, false},
      {IKE_REQ_REKEY_IPSEC_SA, false, true, false},
  };
  for (const Case& c : cases) {
    Ike2Sa* sa = add();
    if (c.retryArmed) {
      ASSERT_TRUE(sa->scheduleStartRetry(false));
    }
    CountRequest request(c.kind);
    EXPECT_EQ(sa->canStart(&request, c.paused), c.may) << std::hex << c.kind << " " << c.paused << c.retryArmed;
  }
  // Not established yet, or a full window: nothing starts.
  Ike2Sa* young = add(IKE_SA_KIND_IPSEC, 0xF0);
  CountRequest deletion(IKE_REQ_DELETE_IKE_SA);
  EXPECT_FALSE(young->canStart(&deletion, false));
  Ike2Sa* busy = add();
  ASSERT_TRUE(busy->ownWindow.allocateRequestId(new TestExchange(busy, nullptr)));
  EXPECT_FALSE(busy->canStart(&deletion, false));
}

TEST_F(Ike2SaTest, ExchangeFactory) {
  std::atomic<int> completions{0};
  // Class 0 and a class without exchange: failures 0x80000 and 0xC0000, the lowest kept.
  Ike2Sa* sa = add();
  CountRequest request(IKE_REQ_CREATE_IPSEC_SA, &completions);
  EXPECT_EQ(sa->createExchange(&request, 0), nullptr);
  EXPECT_EQ(sa->deleteReason(), 0x80000u);
  EXPECT_EQ(sa->createExchange(&request, IKE2_CLASS_INFO), nullptr);
  EXPECT_EQ(sa->deleteReason(), 0x80000u);
  Ike2Sa* other = add();
  EXPECT_EQ(other->createExchange(&request, IKE2_CLASS_AUTH), nullptr);
  EXPECT_EQ(other->deleteReason(), 0xC0000u);
  // Classes the SA does not start itself stay refused even with a maker.
  Ike2Sa::registerExchange(IKE2_CLASS_AUTH, [](Ike2Sa& s, IkeRequest* r) -> Ike2Exchange* {
    return new TestExchange(&s, r, IKE2_TYPE_AUTH, IKE2_CLASS_AUTH);
  });
  Ike2Sa* third = add();
  EXPECT_EQ(third->createExchange(&request, IKE2_CLASS_AUTH), nullptr);
  Ike2Sa::registerExchange(IKE2_CLASS_AUTH, nullptr);

  Ike2Sa::registerExchange(IKE2_CLASS_INFO,
                           [](Ike2Sa& s, IkeRequest* r) -> Ike2Exchange* { return new TestExchange(&s, r); });
  Ike2Sa* fresh = add();
  auto* exchange = static_cast<TestExchange*>(fresh->createExchange(&request, IKE2_CLASS_INFO));
  ASSERT_NE(exchange, nullptr);
  EXPECT_EQ(exchange->messageId(), 0u);
  EXPECT_EQ(exchange->initialised, &request);
  EXPECT_EQ(fresh->ownWindow.count, 1u);
  EXPECT_EQ(fresh->exchangeCount(), 1u);
  EXPECT_EQ(fresh->ownWindow.next, 1u);
  // The base slot's exchange is the one the SA names without a request.
  EXPECT_EQ(fresh->createExchange(nullptr, 0), exchange);
  EXPECT_EQ(fresh->exchangeAt(0), exchange->slot());
  EXPECT_EQ(fresh->exchangeAt(1), nullptr);
  EXPECT_TRUE(fresh->findExchange(request.kindBit(), 0, 0));
  EXPECT_FALSE(fresh->findExchange(1u << (IKE_REQ_DELETE_IKE_SA - 0x81), 0, 0));
  uint32_t index = 0;
  EXPECT_EQ(fresh->nextExchangeWith(request.kindBit(), index), exchange);
  EXPECT_EQ(fresh->nextExchangeWith(request.kindBit(), index), nullptr);
  // A second request waits: the window has one slot.
  CountRequest second(IKE_REQ_CREATE_IPSEC_SA, &completions);
  const size_t parked = fresh->parkedRequests();
  EXPECT_EQ(fresh->createExchange(&second, IKE2_CLASS_INFO), nullptr);
  EXPECT_EQ(fresh->parkedRequests(), parked + 1);
  IkeExchange::destroy(exchange);
  EXPECT_EQ(fresh->exchangeCount(), 0u);
  EXPECT_EQ(completions.load(), 1);
}

TEST_F(Ike2SaTest, StartRetriesStopAtTheDeadlineAndSaturate) {
  ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(5);
  Ike2Sa* sa = add();
  uint32_t armed = 0;
  for (int round = 0; round < 20; ++round) {
    if (!sa->scheduleStartRetry(false)) break;
    ++armed;
    EXPECT_TRUE(sa->scheduleStartRetry(false));  // armed already
    for (int tick = 0; tick < 5 && sa->timerIdOf(IKE2_TIMER_START) != 0; ++tick) engine.timers.runTick();
    EXPECT_EQ(sa->timerIdOf(IKE2_TIMER_START), 0u);
  }
  // Delays 1, 1, 1, 1, then the last second up to the deadline 5 s after the first.
  EXPECT_EQ(armed, 5u);
  EXPECT_EQ(sa->startRetries(), 5u);
  sa->restartStartTimer();
  EXPECT_EQ(sa->startRetries(), 0u);

  ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(100000);
  Ike2Sa* patient = add();
  for (int round = 0; round < 300; ++round) {
    ASSERT_TRUE(patient->scheduleStartRetry(true));
    engine.timers.runTick();
  }
  EXPECT_EQ(patient->startRetries(), 255u);
}

TEST_F(Ike2SaTest, LifetimeExpiry) {
  struct Case {
    uint8_t kind;
    bool force;
    uint32_t hardExpiryFromNow;  // 0: none
    bool rekey;
  };
  const Case cases[] = {
      {IKE_SA_KIND_PMP, false, 0, true},  {IKE_SA_KIND_DIZO2, false, 0, true}, {IKE_SA_KIND_IPSEC, false, 0, false},
      {IKE_SA_KIND_IPSEC, true, 0, true}, {IKE_SA_KIND_PMP, false, 60, false}, {IKE_SA_KIND_PMP, false, 61, true},
  };
  registerChildExchange();
  for (const Case& c : cases) {
    Ike2Sa* sa = add(c.kind, 0xF7, 600);
    if (c.hardExpiryFromNow != 0) sa->setHardExpiry(static_cast<uint32_t>(engine.now()) + c.hardExpiryFromNow);
    run_on(sa, [&](IkeSa* s) { static_cast<Ike2Sa*>(s)->checkLifetime(c.force); });
    EXPECT_EQ(phase(sa) == 0xE0, c.rekey) << int(c.kind) << " " << c.force << " " << c.hardExpiryFromNow;
    EXPECT_EQ(startedRequests(), c.rekey ? std::vector<uint32_t>{IKE_REQ_REKEY_IKE_SA} : std::vector<uint32_t>{});
    EXPECT_EQ(sa->parkedRequests(), 0u);
    EXPECT_FALSE(sa->isDying());
    // Re-armed for the deadline.
    EXPECT_EQ(generalDue(sa), sa->createdAt() + sa->lifetimeSeconds());
  }
  // At the deadline the SA is deleted: with no INFORMATIONAL exchange registered the deletion ends it at once.
  Ike2Sa* old = add(IKE_SA_KIND_IPSEC, 0xF7, 600);
  old->setHardExpiry(old->createdAt());
  run_on(old, [](IkeSa* s) { static_cast<Ike2Sa*>(s)->checkLifetime(false); });
  EXPECT_TRUE(old->isDying());
  EXPECT_NE(old->deleteReason(), 0u);
}

// A responder's half-open limit runs on the general timer. Established, an SA without a lifetime (the rule names
// none) lives on past it; a hard expiry alone still ends it.
TEST_F(Ike2SaTest, EstablishedSaWithoutLifetimeOutlivesTheHalfOpenLimit) {
  ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(3);
  struct Row {
    uint32_t lifetime, hardExpiryAfter;  // 0: none
    bool armed;
  };
  for (const Row row : {Row{0, 0, false}, Row{0, 200, true}, Row{600, 0, true}}) {
    Ike2Sa* sa = add(IKE_SA_KIND_IPSEC, 0xF0, row.lifetime);
    if (row.hardExpiryAfter != 0) sa->setHardExpiry(sa->createdAt() + row.hardExpiryAfter);
    sa->restartTimer(3);
    sa->setState(0xF7);
    EXPECT_EQ(sa->timerId() != 0, row.armed) << row.lifetime << " " << row.hardExpiryAfter;
    if (row.armed) {
      const uint32_t lifetime = row.lifetime != 0 ? row.lifetime : row.hardExpiryAfter;
      EXPECT_EQ(generalDue(sa), sa->createdAt() + Ike2Sa::rekeyAge(lifetime, 3, 0));
    }
    for (int tick = 0; tick < 5; ++tick) engine.timers.runTick();
    EXPECT_FALSE(sa->isDying()) << row.lifetime << " " << row.hardExpiryAfter;
  }
}

TEST_F(Ike2SaTest, RekeyConstructionTakesOverTheCarriedState) {
  Ike2Sa* sa = add();
  sa->setHardExpiry(12345);
  sa->setRedirectAddress(0xC0A80001);
  sa->lastNatHash = {1, 2, 3};
  sa->peerExtraAddresses = {10, 0, 0, 9};
  sa->peerQcdToken = {7, 7};
  sa->handedOnWord = 0xABCDEF;
  sa->lastSyncId = 4;
  const uint8_t ppk[] = {'p', 'p', 'k'};
  ASSERT_TRUE(ike_id_assign(sa->ppkIdentity(), 1, ppk, 3));
  ASSERT_TRUE(sa->scheduleStartRetry(false));
  Ike2Sa successor(*sa, 99, 0);
  EXPECT_EQ(successor.hardExpiry, 12345u);
  EXPECT_EQ(successor.redirectAddress(), 0xC0A80001u);
  // A NAT detection hash covers the SPIs: the predecessor's would read as a new NAT mapping at the first check.
  EXPECT_TRUE(successor.lastNatHash.empty());
  EXPECT_EQ(successor.peerExtraAddresses, sa->peerExtraAddresses);
  EXPECT_EQ(successor.handedOnWord, 0xABCDEFu);
  EXPECT_TRUE(successor.peerQcdToken.empty());
  EXPECT_EQ(successor.lastSyncId, 0u);
  EXPECT_EQ(successor.startRetries(), 0u);
  EXPECT_EQ(successor.timerIdOf(IKE2_TIMER_START), 0u);
  ASSERT_EQ(successor.ppkId().length, 3u);
  EXPECT_EQ(std::memcmp(successor.ppkId().data, ppk, 3), 0);
  EXPECT_EQ(successor.ownWindow.width(), 0u);
}

TEST_F(Ike2SaTest, ConstructorsSetTheRoleWords) {
  const IkeEndpoint local{0x0A000001, 500, 17}, remote{0x0A000002, 4500, 17};
  std::unique_ptr<Ike2Sa> init(ike2_new_initiator_sa(&engine, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, local, remote));
  std::unique_ptr<Ike2Sa> resume(ike2_new_initiator_sa(&engine, IKE_SA_KIND_PMP, IKE2_CLASS_RESUME, local, remote));
  std::unique_ptr<Ike2Sa> responder(ike2_new_responder_sa(&engine, 0x20, IKE2_CLASS_INIT, 0x1122, local, remote, 4));
  ASSERT_TRUE(init && resume && responder);
  EXPECT_EQ(init->flags(), 0x16);
  EXPECT_EQ(init->version(), 0x20);
  EXPECT_EQ(init->peerSpi(), 0u);
  EXPECT_EQ(resume->flags(), 0x416);
  EXPECT_EQ(resume->kind(), IKE_SA_KIND_PMP);
  EXPECT_EQ(responder->flags(), 0x7);
  EXPECT_EQ(responder->peerSpi(), 0x1122u);
  EXPECT_EQ(responder->saFlags(), 4u);
  EXPECT_EQ(responder->peerEndpoint().port, 4500);
  EXPECT_GE(init->volumeMargin, 8192u);
  EXPECT_LT(init->volumeMargin, 16384u);
  // The creation link's attempts are IKEv2 SAs in the engine.
  auto maker = ike2_attempt_maker(engine, 7, IKE_SA_KIND_IPSEC);
  IkeSa* attempt = maker(local, remote);
  ASSERT_NE(attempt, nullptr);
  EXPECT_NE(dynamic_cast<Ike2Sa*>(attempt), nullptr);
  EXPECT_EQ(attempt->ikeRule(), 7u);
  EXPECT_NE(attempt->localSpi(), 0u);
  added.push_back(static_cast<Ike2Sa*>(attempt));
}

TEST_F(Ike2SaTest, ShutdownEndsExchangesAndTimers) {
  Ike2Sa* sa = add();
  Endings endings;
  sa->ownWindow.resizeWindow(4, false);
  sa->peerWindow.resizeWindow(4, false);
  ASSERT_TRUE(sa->ownWindow.allocateRequestId(new TestExchange(sa, nullptr, 37, 11, &endings)));
  ASSERT_EQ(sa->peerWindow.acceptRequestId(new TestExchange(sa, nullptr, 37, 11, &endings), 0),
            Ike2MessageWindow::ACCEPTED);
  ASSERT_TRUE(sa->scheduleStartRetry(false));
  sa->scheduleHealthCheck();
  EXPECT_EQ(sa->exchangeCount(), 2u);
  sa->shutdown();
  EXPECT_EQ(endings.list.size(), 2u);
  EXPECT_EQ(sa->exchangeCount(), 0u);
  EXPECT_EQ(sa->timerIdOf(IKE2_TIMER_START), 0u);
  EXPECT_EQ(sa->timerIdOf(IKE2_TIMER_HEALTH), 0u);
  EXPECT_EQ(sa->startRetries(), 0u);
  // Nothing fires later.
  for (int tick = 0; tick < 3; ++tick) engine.timers.runTick();
}

}  // namespace

namespace {

struct HookLog {
  static inline std::vector<std::string> lines;
};

class NoteRequestEvent : public IkeStaticRequest {
public:
  explicit NoteRequestEvent(const char* name) : name_(name) {}
  uint32_t kind() const override { return IKE_REQ_CHECK_NAT; }
  void execute(IkeSa*) override { HookLog::lines.push_back(name_); }

private:
  const char* name_;
};

TEST_F(Ike2SaTest, OwnTimersRunTheirHooks) {
  static NoteRequestEvent check_nat("check nat");
  static NoteRequestEvent update_addresses("update addresses");
  Ike2SaHooks hooks;
  hooks.checkNat = &check_nat;
  hooks.updateAddresses = &update_addresses;
  hooks.tcpReconnect = [](Ike2Sa&) { HookLog::lines.push_back("tcp reconnect"); };
  ike2_sa_set_hooks(hooks);
  ZOZIDUV::server.IKE.NATKA_INTERVAL.set(20);
  HookLog::lines.clear();

  // Kind 1: a MOBIKE initiator behind a NAT checks at once and then every NATKA_INTERVAL seconds.
  Ike2Sa* mobike = add();
  mobike->setSaFlags(mobike->saFlags() | IKE2_SA_MOBIKE);
  mobike->setNatState(0xC0);
  run_on(mobike, [](IkeSa* s) { static_cast<Ike2Sa*>(s)->scheduleNatCheck(); });
  EXPECT_EQ(HookLog::lines, std::vector<std::string>{"check nat"});
  EXPECT_NE(mobike->timerIdOf(IKE2_TIMER_NAT), 0u);
  for (int tick = 0; tick < 20; ++tick) engine.timers.runTick();
  EXPECT_EQ(HookLog::lines.size(), 2u);
  EXPECT_NE(mobike->timerIdOf(IKE2_TIMER_NAT), 0u);  // armed again
  // Not behind a NAT: no check.
  HookLog::lines.clear();
  Ike2Sa* plain = add();
  plain->setSaFlags(plain->saFlags() | IKE2_SA_MOBIKE);
  run_on(plain, [](IkeSa* s) { static_cast<Ike2Sa*>(s)->scheduleNatCheck(); });
  EXPECT_TRUE(HookLog::lines.empty());
  EXPECT_EQ(plain->timerIdOf(IKE2_TIMER_NAT), 0u);

  // Kinds 5 and 6 act in phase 0x10 only.
  Ike2Sa* moving = add();
  moving->scheduleHealthCheck();
  engine.timers.runTick();
  EXPECT_TRUE(HookLog::lines.empty());
  EXPECT_EQ(moving->timerIdOf(IKE2_TIMER_HEALTH), 0u);
  moving->setState(0x17);
  moving->scheduleHealthCheck();
  moving->onTcpConnected(IkeEndpoint{}, moving->peerEndpoint());
  engine.timers.runTick();
  engine.timers.runTick();
  EXPECT_EQ(HookLog::lines, (std::vector<std::string>{"update addresses", "tcp reconnect"}));
  EXPECT_EQ(moving->tcpRetries, 1u);
  ike2_sa_set_hooks(Ike2SaHooks{});
}

// After a reconnection an initiator whose peer can resynchronise message IDs starts the synchronisation in the
// own window's last-reply slot; a first connection, a responder or a peer without the feature starts none.
TEST_F(Ike2SaTest, ReconnectStartsMessageIdSync) {
  Ike2Sa::registerExchange(IKE2_CLASS_INFO,
                           [](Ike2Sa& s, IkeRequest* r) -> Ike2Exchange* { return new TestExchange(&s, r); });
  struct Row {
    const char* name;
    uint16_t flags;
    uint8_t state;
    bool feature;
    bool sync;
  };
  const Row rows[] = {
      {"initiator reconnected", 0x16, 0x17, true, true},
      {"peer without the feature", 0x16, 0x17, false, false},
      {"responder", 0x07, 0x17, true, false},
      {"first connection", 0x16, 0x10, true, false},
  };
  const IkeEndpoint local{0x0A000001, 40002, 6}, peer{0x0A000002, 4500, 6};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IkeSaSetup setup = initiator_setup();
    setup.flags = row.flags;
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    added.push_back(sa);
    if (row.state != 0x10) sa->setState(0xF7);
    sa->setState(row.state);
    if (row.feature) sa->setSaFlags(sa->saFlags() | IKE2_SA_MID_SYNC);
    IkeRequestTcpConnected connected(local, peer);
    sa->runEvents(&connected, 0);
    EXPECT_EQ(sa->ownWindow.lastReplySlot().exchange() != nullptr, row.sync);
    EXPECT_EQ(sa->localEndpoint(), local);
  }
  Ike2Sa::registerExchange(IKE2_CLASS_INFO, nullptr);
}

// The lost connection clears the local port of an SA over TCP, so that its next send connects again; an initiator
// with nothing to resend checks liveness; a MOBIKE initiator whose local address does not reach the peer over UDP
// stays as it is.
TEST_F(Ike2SaTest, LostTcpConnection) {
  static int checks;
  Ike2Sa::registerExchange(IKE2_CLASS_INFO, [](Ike2Sa& s, IkeRequest* r) -> Ike2Exchange* {
    if (r != nullptr && r->kind() == IKE_REQ_CHECK_LIVENESS) ++checks;
    return new TestExchange(&s, r);
  });
  struct Row {
    const char* name;
    uint16_t flags;
    bool mobike;
    bool cleared;
    int checks;
  };
  const Row rows[] = {
      {"initiator", 0x16, false, true, 1},
      {"responder", 0x07, false, true, 0},
      {"MOBIKE initiator, address not reachable over UDP", 0x16, true, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IkeSaSetup setup = initiator_setup();
    setup.flags = row.flags;
    setup.local = IkeEndpoint{0x0A000001, 40001, 6};
    setup.peer = IkeEndpoint{0x0A000002, 4500, 6};
    auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    added.push_back(sa);
    sa->setState(0xF7);
    if (row.mobike) sa->setSaFlags(sa->saFlags() | IKE2_SA_MOBIKE);
    checks = 0;
    run_on(sa, [](IkeSa* s) { s->onNoTcpConnection(); });
    EXPECT_EQ(sa->localEndpoint().address, 0x0A000001u);
    EXPECT_EQ(sa->localEndpoint().port, row.cleared ? 0 : 40001);
    EXPECT_EQ(sa->peerEndpoint(), setup.peer);
    EXPECT_EQ(checks, row.checks);
  }
  Ike2Sa::registerExchange(IKE2_CLASS_INFO, nullptr);
}

// A failed IKE-over-TCP reconnect of an established initiator is tried again after 1, 2 and 3 seconds, then no
// more; a reconnect that succeeds starts the count over; a failed first connection ends the SA; a responder waits
// for the peer to come back.
TEST_F(Ike2SaTest, TcpReconnectRetries) {
  Ike2SaHooks hooks;
  hooks.tcpReconnect = [](Ike2Sa&) { HookLog::lines.push_back("tcp reconnect"); };
  ike2_sa_set_hooks(hooks);
  Ike2Sa* sa = add(IKE_SA_KIND_IPSEC, 0xF7);
  sa->setState(0x10);  // a send found no connection
  const IkeEndpoint failed{};
  const IkeEndpoint peer{0x0A000002, 4500, 6};
  // Ticks until the reconnect runs (0: not within ten).
  auto ticks_to_reconnect = [&] {
    HookLog::lines.clear();
    for (uint32_t tick = 1; tick <= 10; ++tick) {
      engine.timers.runTick();
      if (!HookLog::lines.empty()) return tick;
    }
    return 0u;
  };
  for (uint32_t expected : {1u, 2u, 3u}) {
    sa->onTcpConnected(failed, peer);
    // A second report while the retry is pending counts no further attempt.
    sa->onTcpConnected(failed, peer);
    EXPECT_EQ(ticks_to_reconnect(), expected);
    EXPECT_EQ(sa->tcpRetries, expected);
    EXPECT_EQ(sa->state() & 0xF0, 0x10);
  }
  // Used up: the SA goes on with its endpoints and its exchanges run to their deadlines.
  sa->onTcpConnected(failed, peer);
  EXPECT_EQ(sa->timerIdOf(IKE2_TIMER_TCP_RETRY), 0u);
  EXPECT_EQ(ticks_to_reconnect(), 0u);
  EXPECT_FALSE(sa->isDying());
  EXPECT_EQ(sa->tcpRetries, 0u);
  EXPECT_EQ(sa->state(), 0xF7);

  // One failure, then the connection comes up: the retry is cancelled and the SA takes the new endpoints (and
  // runs its liveness check on them).
  Ike2Sa::registerExchange(IKE2_CLASS_INFO,
                           [](Ike2Sa& s, IkeRequest* r) -> Ike2Exchange* { return new TestExchange(&s, r); });
  sa->setState(0x10);
  sa->onTcpConnected(failed, peer);
  EXPECT_NE(sa->timerIdOf(IKE2_TIMER_TCP_RETRY), 0u);
  const IkeEndpoint local{0x0A000001, 40001, 6};
  sa->onTcpConnected(local, peer);
  EXPECT_EQ(sa->timerIdOf(IKE2_TIMER_TCP_RETRY), 0u);
  EXPECT_EQ(sa->tcpRetries, 0u);
  EXPECT_EQ(sa->state(), 0xF7);
  EXPECT_EQ(sa->localEndpoint(), local);
  EXPECT_EQ(sa->peerEndpoint(), peer);
  EXPECT_EQ(ticks_to_reconnect(), 0u);
  Ike2Sa::registerExchange(IKE2_CLASS_INFO, nullptr);

  Ike2Sa* first = add(IKE_SA_KIND_IPSEC, 0x10);
  first->onTcpConnected(failed, peer);
  EXPECT_TRUE(first->isDying());

  IkeSaSetup setup = initiator_setup();
  setup.flags = 0x07;
  auto* responder = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
  added.push_back(responder);
  responder->setState(0x17);
  responder->onTcpConnected(failed, peer);
  EXPECT_EQ(responder->timerIdOf(IKE2_TIMER_TCP_RETRY), 0u);
  EXPECT_FALSE(responder->isDying());
  ike2_sa_set_hooks(Ike2SaHooks{});
}

TEST_F(Ike2SaTest, NextMessageIdForFollowingExchanges) {
  Ike2Sa* sa = add();
  sa->ownWindow.resizeWindow(4, false);
  TestExchange first(sa, &IkeRequestCheckLiveness::instance());
  TestExchange second(sa, &IkeRequestCheckLiveness::instance());
  sa->nextMessageId(first);
  sa->nextMessageId(second);
  EXPECT_EQ(first.messageId(), 0u);
  EXPECT_EQ(second.messageId(), 1u);
  EXPECT_EQ(sa->ownWindow.next, 2u);
  EXPECT_EQ(sa->ownWindow.lowest, 2u);
}

}  // namespace
