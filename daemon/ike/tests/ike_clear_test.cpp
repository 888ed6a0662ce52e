#include "test_sa.h"

#include <ike/ike_sa_requests.h>

#include <optstore/groups.h>
#include <optstore/listener.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

using namespace ike_test;

namespace {

std::atomic<int> callbacks{0};
void count_callback(uint32_t result) {
  if (result == 0) callbacks.fetch_add(1);
}

class IkeClearTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.random = std::ref(draws);
    use_empty_sadb(engine);
    callbacks = 0;
  }
  // An SA left in the table with no holder.
  TestSa* add(uint8_t state, uint32_t rule = 1, uint8_t kind = IKE_SA_KIND_IPSEC, uint16_t flags = 0) {
    IkeSaSetup setup = setup_for(0x0A000002, 0, flags);
    setup.ike_rule = rule;
    setup.kind = kind;
    auto* sa = static_cast<TestSa*>(
        ike_engine_add_sa(engine, new TestSa(setup, &engine, &journal), IkeEndpoint{0x0A000002, 500, 17}, nullptr));
    if (state != 0xF0) sa->setState(state);
    return sa;
  }
  TestSa* addIdle(uint8_t state, uint32_t rule = 1, uint8_t kind = IKE_SA_KIND_IPSEC) {
    TestSa* sa = add(state, rule, kind);
    ike_engine_put_sa(engine, sa);
    return sa;
  }
  bool inTable(uint64_t spi) {
    IkeSa* sa = ike_engine_get_sa(engine, spi);
    if (sa != nullptr) ike_engine_put_sa(engine, sa);
    return sa != nullptr;
  }
  void releaseAll() {
    std::vector<uint64_t> spis;
    ike_engine_list_spis(engine, spis);
    for (uint64_t spi : spis) {
      IkeSa* sa = ike_engine_get_sa(engine, spi);
      if (sa == nullptr) continue;
      sa->markDying(0);
      ike_engine_put_sa(engine, sa);
    }
  }

  ScriptedRandom draws;
  IkeEngine engine;
  Journal journal;
};

TEST_F(IkeClearTest, ModeNames) {
  const char* expected[] = {"Stop",     "Smart", "SavePmp", "ChangeConfig", "ChangePorts",
                            "ChangeIP", "NoIP",  "Rough",   "Passive",      "?"};
  for (uint32_t mode = 0; mode < 10; ++mode) EXPECT_STREQ(ike_clear_mode_name(mode), expected[mode]);
}

TEST_F(IkeClearTest, SmartWithRuleZeroReturnsAfterTheLastSaIsGone) {
  for (int i = 0; i < 3; ++i) addIdle(0xF7);
  const uint32_t every = 0;
  EXPECT_TRUE(ike_engine_clear(engine, IKE_CLEAR_SMART, count_callback, every));
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_EQ(engine.clearingCount(), 0u);
  EXPECT_TRUE(ike_engine_clear(engine, IKE_CLEAR_SMART, count_callback, every)) << "empty table";
  EXPECT_EQ(callbacks.load(), 1) << "no callback for an empty table";
}

TEST_F(IkeClearTest, OnlyDyingSasAreNotWaitedForButTheCallbackRuns) {
  TestSa* held = add(0xF7);
  held->markDying(ike_reason(20));
  const uint32_t every = 0;
  for (uint32_t mode : {IKE_CLEAR_SMART, IKE_CLEAR_ROUGH}) {
    EXPECT_TRUE(ike_engine_clear(engine, mode, count_callback, every)) << ike_clear_mode_name(mode);
    EXPECT_EQ(engine.clearingCount(), 0u);
    EXPECT_EQ(ike_engine_table_size(engine), 1u) << "its holder removes it";
  }
  EXPECT_EQ(callbacks.load(), 2);
  ike_engine_put_sa(engine, held);
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
}

TEST_F(IkeClearTest, SmartWaitsForABusySaWithAFullQueue) {
  TestSa* sa = addIdle(0xF7);
  std::atomic<bool> release{false}, entered{false};
  struct Hold : IkeEvent {
    std::atomic<bool>* release;
    std::atomic<bool>* entered;
    IkeEvent* clone() override { return nullptr; }
    void execute(IkeSa* s) override {
      for (size_t i = 0; i < IkeSa::QUEUE_BOUND; ++i) {
        NoteEvent message("message");
        s->runEvents(&message, 0);
      }
      *entered = true;
      while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } hold;
  hold.release = &release;
  hold.entered = &entered;
  std::thread holder([&] {
    IkeSa* held = ike_engine_get_sa(engine, sa->localSpi());
    held->runEvents(&hold, 0);
    ike_engine_put_sa(engine, held);
  });
  while (!entered) std::this_thread::yield();
  const uint32_t every = 0;
  auto clearing =
      std::async(std::launch::async, [&] { return ike_engine_clear(engine, IKE_CLEAR_SMART, nullptr, every); });
  EXPECT_EQ(clearing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  char buffer[48];
  EXPECT_STREQ(ike_engine_refusal_reason(engine, buffer, true), "IKE is clearing (1 SA(s) left)");
  EXPECT_EQ(sa->queuedEvents(), IkeSa::QUEUE_BOUND + 1) << "the deletion is queued beyond the bound";
  release = true;
  EXPECT_TRUE(clearing.get());
  holder.join();
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
}

TEST_F(IkeClearTest, RoughDoesNotWaitForReferencedSas) {
  TestSa* held = add(0xF7);
  TestSa* idle = addIdle(0xF7);
  uint64_t idle_spi = idle->localSpi();
  const uint32_t every = 0;
  EXPECT_TRUE(ike_engine_clear(engine, IKE_CLEAR_ROUGH, nullptr, every));
  EXPECT_FALSE(inTable(idle_spi));
  EXPECT_EQ(ike_engine_table_size(engine), 1u);
  EXPECT_TRUE(held->isDying());
  EXPECT_EQ(held->deleteReason(), ike_reason(26));
  ike_engine_put_sa(engine, held);
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
}

struct KeepCase {
  uint32_t mode;
  uint32_t rule_id;
  uint8_t kind;
  uint32_t sa_rule;
  uint8_t state;
  bool kept;
};

TEST_F(IkeClearTest, WhichSasEachModeKeeps) {
  engine.pmpIkeRule = [] { return 9u; };
  const KeepCase cases[] = {
      {IKE_CLEAR_SAVE_PMP, 0, IKE_SA_KIND_DIZO2, 9, 0xF7, true},
      {IKE_CLEAR_SAVE_PMP, 0, IKE_SA_KIND_IPSEC, 9, 0xF7, false},
      {IKE_CLEAR_SAVE_PMP, 0, IKE_SA_KIND_DIZO2, 9, 0xF4, false},
      {IKE_CLEAR_SAVE_PMP, 0, IKE_SA_KIND_DIZO2, 3, 0xF7, false},
      {IKE_CLEAR_SMART, 4, IKE_SA_KIND_IPSEC, 5, 0xF7, true},
      {IKE_CLEAR_SMART, 4, IKE_SA_KIND_IPSEC, 4, 0xF7, false},
      {IKE_CLEAR_SMART, 4, IKE_SA_KIND_IPSEC, 5, 0xF4, false},
      {IKE_CLEAR_STOP, 0, IKE_SA_KIND_IPSEC, 1, 0xF7, true},
      {IKE_CLEAR_PASSIVE, 0, IKE_SA_KIND_IPSEC, 1, 0xF7, true},
  };
  for (const KeepCase& c : cases) {
    uint64_t spi = addIdle(c.state, c.sa_rule, c.kind)->localSpi();
    EXPECT_TRUE(ike_engine_clear(engine, c.mode, nullptr, c.rule_id));
    EXPECT_EQ(inTable(spi), c.kept) << ike_clear_mode_name(c.mode) << " rule " << c.sa_rule;
    releaseAll();
  }
  // ChangePorts: an SA whose local endpoint the transport no longer serves dies.
  engine.servesLocal = [](const IkeEndpoint& local) { return local.port != 500; };
  uint64_t spi = addIdle(0xF7)->localSpi();
  const uint32_t every = 0;
  EXPECT_TRUE(ike_engine_clear(engine, IKE_CLEAR_CHANGE_PORTS, nullptr, every));
  EXPECT_FALSE(inTable(spi));
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
}

// ChangeConfig deletes the IKEv2 SAs once IKEv2 is switched off, and keeps them while it is on.
TEST_F(IkeClearTest, ChangeConfigDeletesIkev2SasOnlyWithIkev2Off) {
  auto& status = ZOZIDUV::server.IKE.IKE2_STATUS;
  const int32_t saved = status.get();
  const uint32_t every = 0;
  for (const int32_t on : {1, 0}) {
    status.set(on);
    const uint64_t spi = addIdle(0xF7)->localSpi();
    EXPECT_TRUE(ike_engine_clear(engine, IKE_CLEAR_CHANGE_CONFIG, nullptr, every));
    EXPECT_EQ(inTable(spi), on != 0) << "IKE2_STATUS " << on;
    releaseAll();
  }
  status.set(saved);
}

// ChangeIP and NoIP: an SA whose local socket is gone runs the address update, which drops it without MOBIKE;
// an SA still served stays.
TEST_F(IkeClearTest, AddressClearingsUpdateSasWhoseLocalSocketIsGone) {
  ike_address_update_set_link(engine, ike_address_update_neighbour_link());
  engine.servesLocal = [](const IkeEndpoint& local) { return local.port != 500; };
  const uint32_t every = 0;
  for (const uint32_t mode : {IKE_CLEAR_CHANGE_IP, IKE_CLEAR_NO_IP}) {
    const uint64_t gone = addIdle(0xF7)->localSpi();
    EXPECT_TRUE(ike_engine_clear(engine, mode, nullptr, every));
    EXPECT_FALSE(inTable(gone)) << ike_clear_mode_name(mode);
    EXPECT_EQ(engine.lastAddressChange.load() == 0, mode == IKE_CLEAR_NO_IP);
  }
  // An IKEv2 SA still served runs the engine's announcement of the addresses and stays.
  engine.servesLocal = nullptr;
  NoteEvent announce("addresses");
  engine.additionalAddresses = &announce;
  const uint64_t kept = addIdle(0xF7)->localSpi();
  journal.take();
  EXPECT_TRUE(ike_engine_clear(engine, IKE_CLEAR_CHANGE_IP, nullptr, every));
  EXPECT_TRUE(inTable(kept));
  EXPECT_EQ(journal.take(), std::vector<std::string>{"addresses"});
  engine.additionalAddresses = nullptr;
  releaseAll();
  ike_address_update_release_link(engine);
}

// A new IKEv2 SA still waiting for its first TCP connection has no exchange: the announcement, a request it cannot
// start yet, would end it for having none. An address change leaves it alone; an established SA beside it announces.
TEST_F(IkeClearTest, AddressChangeLeavesAnSaWaitingForItsFirstTcpConnectionAlone) {
  NoteRequest announce(0x9C, &journal, "addresses");
  engine.additionalAddresses = &announce;
  TestSa* waiting = addIdle(0x10);
  const uint64_t waiting_spi = waiting->localSpi();
  const uint64_t established = addIdle(0xF7)->localSpi();
  journal.take();
  const uint32_t every = 0;
  EXPECT_TRUE(ike_engine_clear(engine, IKE_CLEAR_CHANGE_IP, nullptr, every));
  const std::vector<std::string> lines = journal.take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "addresses"), 1) << "the established SA alone announces";
  ASSERT_TRUE(inTable(waiting_spi));
  EXPECT_FALSE(waiting->isDying()) << "reason " << std::hex << waiting->deleteReason();
  EXPECT_EQ(waiting->state(), 0x10);
  EXPECT_TRUE(inTable(established));
  engine.additionalAddresses = nullptr;
  releaseAll();
}

TEST_F(IkeClearTest, SecondClearingAndPauseAreRefusedWhileOneRuns) {
  TestSa* held = add(0xF7);
  const uint32_t every = 0;
  auto clearing =
      std::async(std::launch::async, [&] { return ike_engine_clear(engine, IKE_CLEAR_SMART, nullptr, every); });
  // The deletion marks the held SA dying; it goes only when the test lets go.
  while (!held->isDying()) std::this_thread::yield();
  EXPECT_FALSE(ike_engine_clear(engine, IKE_CLEAR_ROUGH, nullptr, every));
  EXPECT_FALSE(ike_engine_pause(engine, nullptr));
  EXPECT_EQ(engine.paused.load(), 0u);
  ike_engine_put_sa(engine, held);
  EXPECT_TRUE(clearing.get());
}

TEST_F(IkeClearTest, TheStopLimitsTheWaitForDeletionsThatDoNotEnd) {
  using namespace std::chrono;
  // Each held SA stands for a Delete whose answer never comes: its SA stays until the test lets go.
  TestSa* first = add(0xF7);
  const uint32_t every = 0;
  auto clearing =
      std::async(std::launch::async, [&] { return ike_engine_clear(engine, IKE_CLEAR_SMART, count_callback, every); });
  while (!first->isDying()) std::this_thread::yield();
  EXPECT_EQ(clearing.wait_for(milliseconds(100)), std::future_status::timeout) << "no limit before the stop";
  const auto begun = steady_clock::now();
  ike_engine_begin_stop(engine, milliseconds(300));
  EXPECT_TRUE(engine.stopping());
  const bool ended = clearing.wait_for(seconds(20)) == std::future_status::ready;
  const auto waited = steady_clock::now() - begun;
  ike_engine_put_sa(engine, first);
  ASSERT_TRUE(ended) << "the running clearing took the stop's deadline";
  EXPECT_TRUE(clearing.get());
  EXPECT_GE(waited, milliseconds(300));
  EXPECT_LT(waited, seconds(10));
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_EQ(engine.clearingCount(), 0u);
  EXPECT_EQ(ike_engine_table_size(engine), 0u);

  // A clearing that starts after the deadline does not wait at all; a new start lifts the limit.
  TestSa* second = add(0xF7);
  auto late =
      std::async(std::launch::async, [&] { return ike_engine_clear(engine, IKE_CLEAR_SMART, count_callback, every); });
  const bool late_ended = late.wait_for(seconds(5)) == std::future_status::ready;
  ike_engine_put_sa(engine, second);
  ASSERT_TRUE(late_ended);
  EXPECT_TRUE(late.get());
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
  ike_engine_end_stop(engine);
  EXPECT_FALSE(engine.stopping());
}

TEST_F(IkeClearTest, PauseWaitsForNegotiatingSasAndResumeWakesAll) {
  TestSa* a = add(0xF3);
  TestSa* b = add(0xF4);
  auto pausing = std::async(std::launch::async, [&] { return ike_engine_pause(engine, count_callback); });
  // The pause takes effect at once and then waits for the two negotiating SAs.
  ASSERT_TRUE(vt_test::waitUntil([&] { return engine.paused.load() == 1u; }));
  EXPECT_EQ(pausing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(ike_engine_check_request(engine));
  a->setState(0xF7);
  EXPECT_EQ(pausing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  b->markDying(ike_reason(20));
  ike_engine_put_sa(engine, b);
  EXPECT_TRUE(pausing.get());
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_FALSE(ike_engine_pause(engine, nullptr)) << "already paused";

  // While paused a Child SA request parks; resuming continues every SA, which releases it.
  NoteRequest child(IKE_REQ_CREATE_IPSEC_SA, &journal, "child");
  a->runEvents(&child, 0);
  journal.take();
  EXPECT_EQ(a->parkedRequests(), 1u);
  ike_engine_resume(engine);
  EXPECT_EQ(engine.paused.load(), 0u);
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"child", "exchange 138 class 10", "child completed"}));
  a->markDying(0);
  ike_engine_put_sa(engine, a);
}

TEST_F(IkeClearTest, InitialContactRetiresOlderSasAndChecksRecentOnes) {
  const uint64_t peer = 0xABCD;
  TestSa* old_sa = add(0xF7);
  ike_engine_set_peer_identity(engine, old_sa, peer);
  for (int i = 0; i < 30; ++i) engine.timers.runTick();
  TestSa* recent = add(0xF7);
  ike_engine_set_peer_identity(engine, recent, peer);
  TestSa* fresh = add(0xF7);
  ike_engine_set_peer_identity(engine, fresh, peer);
  journal.take();

  bool spared = false;
  EXPECT_EQ(ike_engine_collect_duplicate_sas(engine, fresh, peer, ike_reason(66), &spared), 1u);
  EXPECT_TRUE(spared);
  EXPECT_TRUE(old_sa->isDying());
  EXPECT_EQ(old_sa->successorSpi(), fresh->localSpi());
  EXPECT_FALSE(recent->isDying());
  ike_engine_check_peer_sas(engine, fresh);
  EXPECT_EQ(journal.take(), std::vector<std::string>{"exchange 144 class 11"}) << "the liveness check of the recent SA";
  ike_engine_put_sa(engine, old_sa);
  for (TestSa* sa : {recent, fresh}) {
    sa->markDying(0);
    ike_engine_put_sa(engine, sa);
  }
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
}

// Our initiator may hold SAs to one gateway under several own identities (IKE rules): INITIAL_CONTACT in the
// answer to one retires only those of the same own identity. A new responder SA retires the peer's others whatever
// own identity they have.
TEST_F(IkeClearTest, InitialContactToAnInitiatorRetiresOnlySasOfItsOwnIdentity) {
  const uint64_t peer = 0xABCE;
  const std::string own = "client-a@example.test";
  struct Case {
    const char* name;
    uint16_t flags;
    uint16_t kind;
    std::string id;
    uint32_t retired;
  };
  const Case cases[] = {
      {"same identity", 0, 3, own, 1},
      {"other bytes", 0, 3, "client-b@example.test", 0},
      {"other length", 0, 3, own + "x", 0},
      {"other kind", 0, 2, own, 0},
      {"responder", IKE_SA_RESPONDER, 2, "gw", 1},
  };
  for (const Case& c : cases) {
    TestSa* old_sa = add(0xF7);
    ASSERT_TRUE(old_sa->setIdentity(IkeSa::MY_ID, 3, reinterpret_cast<const uint8_t*>(own.data()),
                                    static_cast<uint16_t>(own.size())));
    ike_engine_set_peer_identity(engine, old_sa, peer);
    TestSa* fresh = add(0xF7, 1, IKE_SA_KIND_IPSEC, c.flags);
    ASSERT_TRUE(fresh->setIdentity(IkeSa::MY_ID, c.kind, reinterpret_cast<const uint8_t*>(c.id.data()),
                                   static_cast<uint16_t>(c.id.size())));
    ike_engine_set_peer_identity(engine, fresh, peer);
    EXPECT_EQ(ike_engine_collect_duplicate_sas(engine, fresh, peer, ike_reason(66), nullptr), c.retired) << c.name;
    EXPECT_EQ(old_sa->isDying(), c.retired != 0) << c.name;
    for (TestSa* sa : {old_sa, fresh}) {
      sa->markDying(0);
      ike_engine_put_sa(engine, sa);
    }
    EXPECT_EQ(ike_engine_table_size(engine), 0u) << c.name;
  }
}

TEST_F(IkeClearTest, SuccessorChoiceByKindAndExpiry) {
  const uint64_t peer = 0x77;
  TestSa* removed = add(0xF7, 1, IKE_SA_KIND_IPSEC);
  TestSa* generic = add(0xF7, 1, IKE_SA_KIND_GENERIC);
  TestSa* pmp = add(0xF7, 1, IKE_SA_KIND_PMP);
  TestSa* same = add(0xF7, 1, IKE_SA_KIND_IPSEC);
  for (TestSa* sa : {removed, generic, pmp, same}) ike_engine_set_peer_identity(engine, sa, peer);
  IkeSa* best = ike_engine_find_successor(engine, removed, 0);
  EXPECT_EQ(best, same);
  ike_engine_put_sa(engine, best);
  same->markDying(0);
  best = ike_engine_find_successor(engine, removed, peer);
  EXPECT_EQ(best, generic);
  EXPECT_EQ(generic->kind(), IKE_SA_KIND_IPSEC) << "takes the removed SA's kind";
  ike_engine_put_sa(engine, best);
  for (TestSa* sa : {removed, generic, pmp, same}) {
    sa->markDying(0);
    ike_engine_put_sa(engine, sa);
  }
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
}

}  // namespace

namespace {

// Deletions and negotiations that never end hold a clearing or a pause for two exchange time-outs at most.
TEST_F(IkeClearTest, WaitsForSasThatNeverFinishEndAfterTwoExchangeTimeouts) {
  using namespace std::chrono;
  const uint32_t saved = ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get();
  ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(0);
  const uint32_t every = 0;
  TestSa* held = add(0xF7);
  auto begun = steady_clock::now();
  auto clearing =
      std::async(std::launch::async, [&] { return ike_engine_clear(engine, IKE_CLEAR_SMART, count_callback, every); });
  const bool cleared = clearing.wait_for(seconds(20)) == std::future_status::ready;
  auto waited = steady_clock::now() - begun;
  ike_engine_put_sa(engine, held);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(clearing.get());
  EXPECT_GE(waited, milliseconds(1900));
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_EQ(engine.clearingCount(), 0u);

  TestSa* negotiating = add(0xF3);
  begun = steady_clock::now();
  auto pausing = std::async(std::launch::async, [&] { return ike_engine_pause(engine, count_callback); });
  const bool paused = pausing.wait_for(seconds(20)) == std::future_status::ready;
  waited = steady_clock::now() - begun;
  ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(saved);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(pausing.get());
  EXPECT_GE(waited, milliseconds(1900));
  EXPECT_EQ(callbacks.load(), 2);
  ike_engine_resume(engine);
  negotiating->markDying(0);
  ike_engine_put_sa(engine, negotiating);
}

}  // namespace
