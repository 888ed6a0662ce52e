#include "test_sa.h"

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <tuple>
#include <random>
#include <thread>

using namespace ike_test;

namespace {

class IkeSaTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.random = std::ref(draws);
    use_empty_sadb(engine);
  }
  // An SA in the table with the test's reference.
  TestSa* add(uint8_t state = 0xF7, uint32_t peer = 0x0A000002, bool quiet = false) {
    auto* sa = static_cast<TestSa*>(ike_engine_add_sa(
        engine, new TestSa(setup_for(peer), &engine, quiet ? nullptr : &journal), IkeEndpoint{peer, 500, 17}, nullptr));
    if (sa != nullptr && state != 0xF0) sa->setState(state);
    journal.take();
    return sa;
  }

  ScriptedRandom draws;
  IkeEngine engine;
  Journal journal;
};

// Holds the SA busy while the test posts from the same thread.
struct BusyScript {
  static inline std::function<void(IkeSa*)> body;
};

class ScriptEvent : public IkeEvent {
public:
  IkeEvent* clone() override { return nullptr; }
  void execute(IkeSa* sa) override { BusyScript::body(sa); }
};

TEST_F(IkeSaTest, IdleSaRunsThePostedEventBeforeRunEventsReturns) {
  TestSa* sa = add();
  NoteEvent event("first");
  sa->runEvents(&event, 0);
  EXPECT_EQ(journal.take(), std::vector<std::string>{"first"});
  ike_engine_put_sa(engine, sa);
}

// Old messages noted while the SA was not locked are folded in by the next run: into the SA's statistics and the
// engine's record, where the monitors read them.
TEST_F(IkeSaTest, OldMessagesReachTheSaAndTheEngineStatistics) {
  TestSa* sa = add();
  sa->addStaleMessage();
  sa->addStaleMessage();
  NoteEvent event("next");
  sa->runEvents(&event, 0);
  EXPECT_EQ(sa->oldMessagesReceived(), 2u);
  uint32_t record[IKE_STATISTICS_WORDS];
  ike_engine_read_statistics(engine, record);
  EXPECT_EQ(record[153], 2u);
  ike_engine_put_sa(engine, sa);
}

TEST_F(IkeSaTest, QueueOrderBitMergingPriorityAndStaticRequests) {
  TestSa* sa = add();
  std::vector<std::string> seen_inside;
  BusyScript::body = [&](IkeSa* s) {
    NoteEvent a("a"), b("b"), urgent("urgent");
    s->runEvents(&a, 0);
    s->runEvents(&b, 0);
    for (int i = 0; i < 3; ++i) s->runEvents(IkeBitRequest::forBit(IKE_BIT_NO_TCP_CONNECTION), 0);
    s->runEvents(IkeBitRequest::forBit(IKE_BIT_ACCESS_SA_INFO), 0);
    for (int i = 0; i < 5; ++i) s->runEvents(IkeBitRequest::forBit(IKE_BIT_DELAY_CHECK_LIVENESS), 0);
    s->runEvents(&urgent, 1);
    seen_inside = journal.take();  // nothing ran while the handler was busy
    EXPECT_EQ(static_cast<TestSa*>(s)->queuedEvents(), 3u);
  };
  ScriptEvent script;
  sa->runEvents(&script, 0);
  EXPECT_TRUE(seen_inside.empty());
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"no tcp", "delay liveness", "urgent", "a", "b", "details"}));
  EXPECT_EQ(sa->pendingBits(), 0u);
  ike_engine_put_sa(engine, sa);
}

TEST_F(IkeSaTest, StaticRequestIsQueuedOnceAndQueueBoundDropsAllButExemptEvents) {
  TestSa* sa = add();
  BusyScript::body = [&](IkeSa* s) {
    auto* test = static_cast<TestSa*>(s);
    for (size_t i = 0; i < IkeSa::QUEUE_BOUND - 1; ++i) {
      NoteEvent filler("filler");
      s->runEvents(&filler, 0);
    }
    s->runEvents(&IkeRequestCheckLiveness::instance(), 0);
    s->runEvents(&IkeRequestCheckLiveness::instance(), 0);
    EXPECT_EQ(test->queuedEvents(), IkeSa::QUEUE_BOUND);
    NoteRequest late(IKE_REQ_CREATE_IPSEC_SA, &journal, "late");
    s->runEvents(&late, 0);
    EXPECT_EQ(journal.take(), std::vector<std::string>{"late completed without exchange"});
    IkeRequestDeleteIkeSa deletion(ike_reason(20));
    s->runEvents(&deletion, 0);
    EXPECT_EQ(test->queuedEvents(), IkeSa::QUEUE_BOUND + 1);
  };
  ScriptEvent script;
  sa->runEvents(&script, 0);
  std::vector<std::string> lines = journal.take();
  // The deletion hurries the SA's own exchanges before its exchange.
  ASSERT_EQ(lines.size(), IkeSa::QUEUE_BOUND - 1 + 3);
  EXPECT_EQ(lines[IkeSa::QUEUE_BOUND - 1], "exchange 144 class 11");
  EXPECT_EQ(lines[IkeSa::QUEUE_BOUND], "shorten 5");
  EXPECT_EQ(lines.back(), "exchange 130 class 11");
  ike_engine_put_sa(engine, sa);
}

TEST_F(IkeSaTest, DyingSaRejectsRequestsAndInformationReadersDoNotBlock) {
  TestSa* sa = add();
  sa->markDying(ike_reason(20));
  NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, &journal, "req");
  sa->runEvents(&request, 0);
  EXPECT_EQ(journal.take(), std::vector<std::string>{"req completed without exchange"});
  IkeSaInfoRecord record{};
  IkeRequestAccessSaInfo read(&record);
  sa->runEvents(&read, 0);
  EXPECT_FALSE(read.wait());
  EXPECT_EQ(ike_engine_get_sa(engine, sa->localSpi()), nullptr);
  ike_engine_put_sa(engine, sa);
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
}

TEST_F(IkeSaTest, InformationReadOnIdleAndBusySa) {
  TestSa* sa = add();
  IkeSaInfoRecord record{};
  IkeRequestAccessSaInfo read(&record);
  sa->runEvents(&read, 0);
  ASSERT_TRUE(read.wait());
  EXPECT_EQ(record.local_spi, sa->localSpi());
  EXPECT_EQ(record.state_code, 8u);

  // Busy on another thread: the reader waits until the holder is done with its request.
  std::atomic<bool> release{false}, entered{false};
  BusyScript::body = [&](IkeSa*) {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread holder([&] {
    ScriptEvent script;
    sa->runEvents(&script, 0);
  });
  while (!entered) std::this_thread::yield();
  IkeSaInfoRecord second{};
  std::thread reader([&] {
    IkeRequestAccessSaInfo busy_read(&second);
    sa->runEvents(&busy_read, 0);
    EXPECT_TRUE(busy_read.wait());
  });
  while (sa->queuedEvents() == 0) std::this_thread::yield();
  release = true;
  holder.join();
  reader.join();
  EXPECT_EQ(second.local_spi, sa->localSpi());
  ike_engine_put_sa(engine, sa);
}

TEST_F(IkeSaTest, SuccessorNotYetActiveRunsBitRequestsOnly) {
  TestSa* sa = add();
  BusyScript::body = [&](IkeSa* s) {
    NoteEvent queued("queued");
    s->runEvents(&queued, 0);
    s->runEvents(IkeBitRequest::forBit(IKE_BIT_NO_TCP_CONNECTION), 0);
  };
  // State 0x60 comes from the successor constructor.
  auto* successor = static_cast<TestSa*>(
      ike_engine_add_sa(engine, new TestSa(*sa, 77, &journal), IkeEndpoint{0x0A000002, 500, 17}, nullptr));
  ASSERT_NE(successor, nullptr);
  EXPECT_EQ(successor->state(), 0x60);
  ScriptEvent script;
  successor->runEvents(&script, 0);
  EXPECT_EQ(journal.take(), std::vector<std::string>{"no tcp"});
  EXPECT_EQ(successor->queuedEvents(), 1u);
  successor->setState(0xF7);
  successor->runEvents(nullptr, 0);  // nothing current: only drains when the caller installed a handler
  NoteEvent kick("kick");
  successor->runEvents(&kick, 0);
  std::vector<std::string> lines = journal.take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("queued")), 1);
  EXPECT_EQ(successor->state(), 0xF7);
  ike_engine_put_sa(engine, successor);
  ike_engine_put_sa(engine, sa);
}

TEST_F(IkeSaTest, ParkedRequestsWaitUntilTheSaIsEstablished) {
  TestSa* sa = add(0xF3);
  NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, &journal, "child");
  sa->runEvents(&request, 0);
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"child", "park 138"}));
  EXPECT_EQ(sa->parkedRequests(), 1u);
  EXPECT_EQ(sa->deleteReason(), ike_reason(4)) << "no progress and no exchange";
  EXPECT_TRUE(sa->isDying());
  ike_engine_put_sa(engine, sa);

  TestSa* live = add(0xF3);
  live->setState(0xF7);
  EXPECT_EQ(journal.take(), std::vector<std::string>{"arm lifetime"});
  NoteRequest r(IKE_REQ_CREATE_IPSEC_SA, &journal, "child2");
  live->runEvents(&r, 0);
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"child2", "exchange 138 class 10", "child2 completed"}));
  ike_engine_put_sa(engine, live);
}

struct StateCase {
  uint8_t from;
  uint8_t target;
  uint8_t expected;
};

TEST_F(IkeSaTest, SetStateTable) {
  const StateCase cases[] = {
      {0xF0, 0xF5, 0xF7}, {0xF0, 0xF3, 0xF1}, {0xF2, 0xF3, 0xF3}, {0xF6, 0xF2, 0xF6},
      {0xF7, 0x20, 0x27}, {0x27, 0xF8, 0x28}, {0x60, 0xF7, 0xF7}, {0x60, 0x20, 0x20},
      {0xF7, 0xF0, 0xF7}, {0xF9, 0xF8, 0xF9}, {0xF7, 0xC0, 0xC7}, {0xF4, 0xF6, 0xF6},
  };
  std::vector<TestSa*> predecessors;
  for (const StateCase& c : cases) {
    TestSa* sa;
    if (c.from == 0x60) {
      TestSa* old = add();
      sa = static_cast<TestSa*>(
          ike_engine_add_sa(engine, new TestSa(*old, 9, &journal), IkeEndpoint{0x0A000002, 500, 17}, nullptr));
      predecessors.push_back(old);
    } else {
      sa = add(0xF0);
      if (c.from == 0x27) {
        sa->setState(0xF7);
        sa->setState(0x20);
      } else if (c.from != 0xF0) {
        sa->setState(c.from);
      }
    }
    ASSERT_EQ(sa->state(), c.from) << std::hex << int(c.from);
    sa->setState(c.target);
    EXPECT_EQ(sa->state(), c.expected) << std::hex << int(c.from) << " -> " << int(c.target);
    sa->markDying(0);
    ike_engine_put_sa(engine, sa);
  }
  for (TestSa* old : predecessors) {
    old->markDying(0);
    ike_engine_put_sa(engine, old);
  }
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
  EXPECT_EQ(engine.pendingCount(), 0u);
}

TEST_F(IkeSaTest, MarkDyingKeepsTheFirstReasonAndTheSaStaysDying) {
  TestSa* sa = add();
  EXPECT_FALSE(sa->markDying(ike_reason(62) | 0x1234)) << "the test still holds it";
  EXPECT_EQ(sa->state(), 0x07);
  EXPECT_EQ(sa->deleteReason(), ike_reason(62));
  sa->markDying(ike_reason(41));
  EXPECT_EQ(sa->deleteReason(), ike_reason(62));
  sa->setState(0x20);
  EXPECT_EQ(sa->state(), 0x07);
  sa->setState(0xF8);
  EXPECT_EQ(sa->state(), 0x08);
  EXPECT_TRUE(sa->isDying());
  ike_engine_put_sa(engine, sa);
}

// Several threads post mixed events to many SAs; no two handlers of an SA may overlap.
TEST_F(IkeSaTest, ConcurrentPostingNeverOverlapsHandlersOfOneSa) {
  const size_t sa_count = vt_test::cases(1000, 50);
  const auto duration = std::chrono::milliseconds(vt_test::cases(30000, 1500));
  std::vector<TestSa*> sas;
  for (size_t i = 0; i < sa_count; ++i) sas.push_back(add(0xF7, 0x0A000000 + static_cast<uint32_t>(i) + 2, true));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0}, filled{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t + 1);
      while (!stop) {
        size_t index = rng() % sas.size();
        IkeSa* sa = ike_engine_get_sa(engine, sas[index]->localSpi());
        if (sa == nullptr) continue;
        switch (rng() % 5) {
          case 0: {
            NoteEvent event("e");
            sa->runEvents(&event, static_cast<int>(rng() % 2));
            break;
          }
          case 1:
            sa->runEvents(IkeBitRequest::forBit(1u << (rng() % 7)), 0);
            break;
          case 2:
            sa->runEvents(&IkeRequestCheckLiveness::instance(), 0);
            break;
          default: {
            IkeSaInfoRecord record{};
            IkeRequestAccessSaInfo read(&record);
            sa->runEvents(&read, 0);
            reads.fetch_add(1);
            if (read.wait()) {
              filled.fetch_add(1);
              EXPECT_EQ(record.local_spi, sa->localSpi());
            }
          }
        }
        ike_engine_put_sa(engine, sa);
      }
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& thread : threads) thread.join();
  uint64_t executed = 0;
  for (TestSa* sa : sas) {
    EXPECT_FALSE(sa->overlapped.load());
    executed += sa->executed.load();
    ike_engine_put_sa(engine, sa);
  }
  EXPECT_GT(executed, 0u);
  EXPECT_EQ(reads.load(), filled.load()) << "every SA was alive: every reader got its record";
}

}  // namespace

namespace {

TEST(IkeSaStateCode, PublicCodesByStateByte) {
  const std::pair<uint8_t, uint32_t> cases[] = {
      {0x10, 1}, {0x53, 1}, {0x60, 1}, {0x20, 10}, {0x37, 10}, {0x47, 10}, {0xC7, 9}, {0xE8, 9},
      {0xF0, 2}, {0xF1, 4}, {0xF3, 4}, {0xF4, 4},  {0xF2, 3},  {0xF5, 5},  {0xF6, 6}, {0xF7, 8},
      {0xF8, 8}, {0xF9, 8}, {0xFA, 0}, {0x07, 0},  {0x00, 0},  {0x70, 0},
  };
  for (const auto& [state, code] : cases) EXPECT_EQ(IkeSa::publicStateCode(state), code) << std::hex << int(state);
}

TEST_F(IkeSaTest, KillingAnIdleSaRemovesItAtOnce) {
  TestSa* sa = add();
  uint64_t spi = sa->localSpi();
  ike_engine_put_sa(engine, sa);  // alive and idle: stays
  EXPECT_EQ(ike_engine_table_size(engine), 1u);
  IkeSa* again = ike_engine_get_sa(engine, spi);
  ASSERT_EQ(again, sa);
  ike_engine_put_sa(engine, again);
  ike_engine_kill_sa(engine, sa, ike_reason(38));
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
  EXPECT_EQ(ike_engine_get_sa(engine, spi), nullptr);
}

}  // namespace

namespace {

std::string hex_lines(const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
    if (i % 16 == 15) out += '\n';
  }
  return out;
}

std::string golden(const char* name) {
  std::ifstream in(std::string(VT_SOURCE_DIR) + "/daemon/ike/tests/golden/" + name);
  std::string line, out;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') out += line + "\n";
  return out;
}

TEST_F(IkeSaTest, InformationRecordMatchesItsGoldenBytes) {
  draws.script = {0xA1B2C3D4E5F60718ull};
  IkeSaSetup setup = setup_for(0xC0A80102, 0x1122334455667788ull, IKE_SA_RESPONDER | IKE_SA_RESUMED);
  setup.peer.port = 4500;
  setup.kind = IKE_SA_KIND_IPSEC;
  setup.creation_exchange = 6;
  setup.ike_rule = 7;
  setup.sa_flags = 0x800000;
  auto* sa = static_cast<TestSa*>(ike_engine_add_sa(engine, new TestSa(setup, &engine, &journal), setup.peer, nullptr));
  ASSERT_NE(sa, nullptr);
  ike_engine_set_peer_identity(engine, sa, 0x1234);
  IkeSa::Negotiated values;
  values.my_auth = 0x03090000;
  values.peer_auth = 0x0100000D;
  values.peer_product_flags = 1u << 14;
  values.internal_address = 0x0A0A0A0A;
  values.lifetime_bytes = 1ull << 32;
  values.lifetime_seconds = 3600;
  values.child_sa_limit = 5;
  values.message_limit = 1000;
  values.log_level = 2;
  sa->setNegotiated(values);
  sa->setNatState(0x43);
  sa->setState(0xF7);

  IkeSaInfoRecord record;
  std::memset(&record, 0, sizeof record);
  IkeRequestAccessSaInfo read(&record);
  sa->runEvents(&read, 0);
  ASSERT_TRUE(read.wait());
  EXPECT_EQ(record.created_at, sa->createdAt());
  EXPECT_EQ(record.expiry, sa->createdAt() + 3600u);
  record.created_at = record.expiry = 0;
  EXPECT_EQ(hex_lines(reinterpret_cast<const uint8_t*>(&record), sizeof record), golden("sa_info_record.hex"));

  // A dying SA's record ends after its state code, and a synchronous reader gets nothing.
  sa->markDying(ike_reason(20));
  IkeSaInfoRecord partial;
  std::memset(&partial, 0xEE, sizeof partial);
  sa->getInfo(partial);
  EXPECT_EQ(partial.state_code, 0u);
  EXPECT_EQ(partial.local_spi, sa->localSpi()) << "who it is is still written";
  EXPECT_EQ(partial.flags, 2u);
  EXPECT_EQ(partial.peer_type, 0xEEEEEEEEu);
  EXPECT_EQ(partial.ike_rule, 0xEEEEEEEEu);
  IkeRequestAccessSaInfo late(&partial);
  sa->runEvents(&late, 0);
  EXPECT_FALSE(late.wait());
  ike_engine_put_sa(engine, sa);
}

struct NatCase {
  uint8_t nat_state;
  bool forced;
  uint32_t expected;
};

TEST(IkeSaInfo, NatClassesAndPeerTypes) {
  const NatCase nat[] = {{0, false, 0},    {2, false, 2},   {3, false, 1},    {0x42, true, 9},  {0x82, false, 7},
                         {0x42, false, 8}, {0x43, true, 6}, {0x83, false, 5}, {0x43, false, 4}, {0x41, false, 0}};
  for (const NatCase& c : nat) EXPECT_EQ(IkeSa::natClass(c.nat_state, c.forced), c.expected) << int(c.nat_state);
  const std::tuple<uint32_t, uint8_t, uint32_t> peers[] = {{1, 0x60, 0x60},
                                                           {1, 0x50, 80},
                                                           {1u << 14, 0, 1},
                                                           {1u << 25, 0, 2},
                                                           {1u << 3, 0, 3},
                                                           {1u << 23, 0, 4},
                                                           {1u << 9, 0, 5},
                                                           {1u << 12, 0, 6},
                                                           {1u << 18, 0, 7},
                                                           {1u << 24, 0, 0},
                                                           {(1u << 14) | 1, 0x54, 0x54},
                                                           {0, 0, 0}};
  for (const auto& [flags, version, expected] : peers) EXPECT_EQ(IkeSa::peerTypeCode(flags, version), expected);
}

}  // namespace
