/*
 * Drives the engine's timer queues by hand: a test adds an SA, arms timers, calls runTick, and
 * then reads what fired from the journal or from a holder object. No clock is involved, so a delay
 * of N means the Nth runTick call. Reading the journal empties it, which lets a check speak only
 * of the ticks since the last read. An SA that a test adds has to be marked dying and then given
 * back to the engine before the test ends.
 */
#include "test_sa.h"

#include <ike/ike_timers.h>

#include <gtest/gtest.h>

#include <algorithm>

using namespace ike_test;

namespace {

class IkeTimersTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.random = std::ref(draws);
    use_empty_sadb(engine);
  }
  // The default 0xF7 is set explicitly, while 0xF0 skips setState and leaves the SA as the engine
  // created it. The journal is emptied last, so lines written during creation don't disturb later
  // counts.
  TestSa* add(uint8_t state = 0xF7) {
    auto* sa = static_cast<TestSa*>(ike_engine_add_sa(engine, new TestSa(setup_for(0x0A000002), &engine, &journal),
                                                      IkeEndpoint{0x0A000002, 500, 17}, nullptr));
    if (state != 0xF0) sa->setState(state);
    journal.take();
    return sa;
  }
  void release(TestSa* sa) {
    sa->markDying(0);
    ike_engine_put_sa(engine, sa);
  }
  size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // Must stay declared before the engine: the engine holds only a reference to it, and members are
  // destroyed in reverse order.
  ScriptedRandom draws;
  IkeEngine engine;
  Journal journal;
};

TEST_F(IkeTimersTest, TimeoutNFiresAtTheNthTick) {
  for (uint32_t timeout : {0u, 1u, 2u, 5u}) {
    TestSa* sa = add();
    sa->setTimer(timeout);
    // A timeout of 0 behaves like 1, because an entry can't fire before the next tick. With 5,
    // runs 1 to 4 and run 6 must be silent, so the sixth run also shows that nothing fires twice.
    uint32_t expected = timeout == 0 ? 1 : timeout;
    for (uint32_t run = 1; run <= 6; ++run) {
      engine.timers.runTick();
      EXPECT_EQ(count(journal.take(), "timer 0"), run == expected ? 1u : 0u) << timeout << " run " << run;
    }
    EXPECT_EQ(sa->timerId(), 0u);
    release(sa);
  }
}

TEST_F(IkeTimersTest, CancelShiftAndMove) {
  TestSa* sa = add();
  IkeTimerQueues& timers = engine.timers;
  uint32_t none = 0;
  // An id of 0 means no timer, and cancelling it counts as success.
  EXPECT_TRUE(timers.cancel(&none, 0, sa));

  uint32_t id = timers.add(10, 1, sa);
  // An id carries its due tick above the low four bits. Moving tick 10 back by 100 would land
  // before the start, so it is held at tick 1 and the id becomes 16.
  EXPECT_TRUE(timers.shift(&id, -100, 1, sa)) << "past due: tick 1";
  EXPECT_EQ(id, 1u << 4);
  timers.runTick();
  EXPECT_EQ(journal.take(), std::vector<std::string>{"timer 1"});
  // Cancel clears the id it is given, even when it fails. Working on a copy keeps the old value in
  // id for the shift check below.
  uint32_t fired = id;
  EXPECT_FALSE(timers.cancel(&fired, 1, sa));
  EXPECT_EQ(fired, 0u);
  EXPECT_FALSE(timers.shift(&id, 5, 1, sa));

  uint32_t later = timers.add(3, 1, sa);
  EXPECT_TRUE(timers.shift(&later, 2, 1, sa));
  EXPECT_EQ(later >> 4, timers.tick() + 5);
  EXPECT_TRUE(timers.move(later, 1, sa, sa));
  // The entry belongs to the SA, so naming another owner finds nothing to move.
  EXPECT_FALSE(timers.move(later, 1, &none, sa));
  EXPECT_TRUE(timers.cancel(&later, 1, sa));
  EXPECT_EQ(timers.pending(1), 0u);

  uint64_t before = timers.now();
  timers.runTick();
  EXPECT_EQ(timers.now(), before + 1);
  release(sa);
}

TEST_F(IkeTimersTest, DestroyedOrDyingSasLeaveNoEntries) {
  TestSa* sa = add();
  sa->setTimer(5);
  sa->runEvents(IkeBitRequest::forBit(IKE_BIT_DELAY_CHECK_LIVENESS), 0);
  EXPECT_NE(sa->livenessTimerId(), 0u);
  EXPECT_EQ(engine.timers.pending(0), 1u);
  EXPECT_EQ(engine.timers.pending(2), 1u);
  release(sa);
  EXPECT_EQ(engine.timers.pending(0), 0u);
  EXPECT_EQ(engine.timers.pending(2), 0u);
  // Runs past tick 5, when the general timer was due, so an entry left behind would still fire on
  // the released SA.
  for (int i = 0; i < 7; ++i) engine.timers.runTick();

  TestSa* dying = add();
  dying->setTimer(1);
  // The timer is due at the next tick, yet a dying SA must get no event from it. The queue is
  // checked only after that tick, so either step may be the one that removes the entry.
  dying->markDying(ike_reason(20));
  engine.timers.runTick();
  EXPECT_TRUE(journal.take().empty());
  EXPECT_EQ(engine.timers.pending(0), 0u);
  // The SA is already marked dying, so it is given back directly instead of through release, which
  // would mark it again.
  ike_engine_put_sa(engine, dying);
}

// The engine asks for a liveness check once and then waits for inbound traffic: a check that is not due yet (the
// last exchange was less than the idle time ago) is put off to when it is due, never dropped.
TEST_F(IkeTimersTest, ALivenessCheckNotDueYetIsPutOffNotDropped) {
  for (int i = 0; i < 3; ++i) engine.timers.runTick();
  TestSa* sa = add();
  // Setting the last exchange to the current time leaves the whole idle time to run, so the check
  // can't be due yet.
  sa->setLastCheckTime(static_cast<uint32_t>(engine.now()));
  sa->runEvents(IkeBitRequest::forBit(IKE_BIT_DELAY_CHECK_LIVENESS), 0);
  EXPECT_NE(sa->livenessTimerId(), 0u);
  EXPECT_EQ(engine.timers.pending(2), 1u);
  // Due when the idle time since the last exchange has passed, not at the next tick.
  EXPECT_GE(sa->livenessTimerId() >> 4, engine.timers.tick() + 2);
  release(sa);
  EXPECT_EQ(engine.timers.pending(2), 0u);
}

TEST_F(IkeTimersTest, TimerEventsQueueOnAFullSaAndCanBePurged) {
  TestSa* sa = add();
  // Static because the member functions of a local class can't use the automatic variables of the
  // function around it.
  static IkeTimerQueues* timers;
  timers = &engine.timers;
  struct Fill : IkeEvent {
    IkeEvent* clone() override { return nullptr; }
    void execute(IkeSa* s) override {
      // The SA is busy running this event, so what is sent to it now waits in its queue. The
      // filler dies at the end of each pass, so the queue has to hold its own copy.
      for (size_t i = 0; i < IkeSa::QUEUE_BOUND; ++i) {
        NoteEvent filler("filler");
        s->runEvents(&filler, 0);
      }
      static_cast<TestSa*>(s)->setTimer(1);
      timers->runTick();
      // The timer event gets in although the queue is at its bound; dropping it would lose the
      // timer for good.
      EXPECT_EQ(static_cast<TestSa*>(s)->queuedEvents(), IkeSa::QUEUE_BOUND + 1);
      // A second general timer fires too and is purged before it runs.
      s->setTimer(0);
      timers->runTick();
      EXPECT_EQ(static_cast<TestSa*>(s)->queuedEvents(), IkeSa::QUEUE_BOUND + 2);
      s->purgeTimerEvent(IKE_TIMER_GENERAL);
    }
  } fill;
  // The queue drains before this call returns, which is why the journal can be read right after
  // it.
  sa->runEvents(&fill, 0);
  std::vector<std::string> lines = journal.take();
  EXPECT_EQ(count(lines, "filler"), IkeSa::QUEUE_BOUND);
  EXPECT_EQ(count(lines, "timer 0"), 1u) << "one of the two fired timer events was purged";
  EXPECT_EQ(count(lines, "lifetime"), 1u);
  release(sa);
}

struct TimerCase {
  uint8_t state;  // reached through setState
  bool ipsec;
  const char* outcome;
};

TEST_F(IkeTimersTest, GeneralTimerByState) {
  const TimerCase cases[] = {
      {0xF4, false, "dying 74"},
      {0xF7, false, "lifetime"},
      {0xF9, true, "lifetime ipsec"},
      {0xF9, false, "lifetime"},
      {0x57, false, "exchange 130 class 11"},
      {0x27, false, "lifetime"},
  };
  for (const TimerCase& c : cases) {
    TestSa* sa = add(c.state >= 0xF0 ? c.state : 0xF7);
    // Only the high half is passed: for 0x57 the SA goes to 0xF7 first, then setState(0x50) keeps
    // the low 7 and gives 0x57. The assertion below confirms it.
    if (c.state < 0xF0) sa->setState(static_cast<uint8_t>(c.state & 0xF0));
    ASSERT_EQ(sa->state(), c.state);
    sa->hasIpsec = c.ipsec;
    sa->setTimer(1);
    engine.timers.runTick();
    std::vector<std::string> lines = journal.take();
    // This outcome leaves its trace on the SA itself, so it is read from there and not from the
    // journal.
    if (std::string(c.outcome) == "dying 74") {
      EXPECT_TRUE(sa->isDying());
      EXPECT_EQ(sa->deleteReason(), ike_reason(74));
    } else {
      EXPECT_EQ(count(lines, c.outcome), 1u) << std::hex << int(c.state);
    }
    release(sa);
  }
}

class Holder final : public IkeTimerHolder {
public:
  IkeSa* sa = nullptr;
  int fired = 0;
  IkeSa* timerSa() override { return sa; }
  // A call with the wrong SA adds 100, so it can't be mistaken for a correct count.
  void onTimeout(IkeSa* on) override { fired += on == sa ? 1 : 100; }
};

TEST_F(IkeTimersTest, ExchangeTimersReachTheirHolder) {
  TestSa* sa = add();
  Holder holder;
  holder.sa = sa;
  uint16_t queue = ike_timer_exchange_queue(sa->localSpi());
  EXPECT_GE(queue, 8);
  EXPECT_LE(queue, 23);
  // Two adds with the same tick and holder merge into one entry. The third is due a tick later and
  // stays separate, so three adds give two calls.
  engine.timers.add(1, queue, &holder);
  engine.timers.add(1, queue, &holder);
  engine.timers.add(2, queue, &holder);
  engine.timers.runTick();
  EXPECT_EQ(holder.fired, 1) << "one entry per key and owner";
  engine.timers.runTick();
  EXPECT_EQ(holder.fired, 2);
  release(sa);
}

TEST_F(IkeTimersTest, KeepAliveRecordsGoToTheirHandler) {
  std::vector<void*> seen;
  // Entries of this queue belong to no SA: the pointer given to add reaches the handler unchanged.
  engine.timers.keepAliveHandler = [&](void* record) { seen.push_back(record); };
  int record = 0;
  engine.timers.add(2, IKE_TIMER_KEEPALIVE, &record);
  engine.timers.runTick();
  EXPECT_TRUE(seen.empty());
  engine.timers.runTick();
  EXPECT_EQ(seen, std::vector<void*>{&record});
}

}  // namespace
