/*
 * Tests the IKE engine's table of SAs and what hangs on it: admission, SPI choice, lookups,
 * reference counts, statistics, rate limits and the handover of requests and IPsec SAs to a
 * successor. Most tests share a fixture with one engine, a scripted random source and a journal of
 * what the SAs did. An SA enters through add(), which leaves the caller one reference, and the
 * tests end it with markDying() followed by ike_engine_put_sa(). Only the last put takes a dying
 * SA out of the table, so that order matters throughout. The last test builds two engines of its
 * own to show that they share nothing.
 */
#include "test_sa.h"

#include <ike/ike_redirect_sa.h>
#include <ike/ike_request_service.h>
#include <ike/ike_sa_requests.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace ike_test;

namespace {

class IkeEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.logLevel = 2;
    engine.random = std::ref(draws);
    // Gives the engine an SADB without IPsec SAs. Tests that follow IPsec SAs install a recording
    // one over it.
    use_empty_sadb(engine);
    engine.log = [this](uint32_t number, const std::string& text) {
      logged.push_back(std::to_string(number) + " " + text);
    };
  }
  TestSa* make(uint32_t peer, uint64_t peer_spi = 0, uint16_t flags = 0) {
    return new TestSa(setup_for(peer, peer_spi, flags), &engine, &journal);
  }
  // The engine takes over the new SA, and the result can be null on refusal or an older SA that
  // already has the same peer SPI. With a message, a refusal is logged as 53, as a peer's message
  // ignored; without one it is logged as 54, as a request from the system.
  TestSa* add(uint32_t peer, uint64_t peer_spi = 0, uint16_t flags = 0, const char* message = nullptr) {
    return static_cast<TestSa*>(
        ike_engine_add_sa(engine, make(peer, peer_spi, flags), IkeEndpoint{peer, 500, 17}, message));
  }

  ScriptedRandom draws;
  IkeEngine engine;
  Journal journal;
  std::vector<std::string> logged;
};

struct RefusalCase {
  uint32_t state;
  uint32_t paused;
  size_t clearing;
  bool as_responder;
  const char* reason;  // null: accepted
};

// Each row can meet several grounds for refusal at once, and the expected text shows which is
// tested first. The first row is disabled, paused and clearing and must report disabled; the
// fourth is paused and clearing and must report paused.
TEST_F(IkeEngineTest, RefusalsInOrder) {
  const RefusalCase cases[] = {
      {IKE_ENGINE_DISABLED, 1, 3, false, "IKE is disabled"},
      {IKE_ENGINE_NO_RESPOND, 0, 0, true, "IKE is disabled to respond"},
      {IKE_ENGINE_NO_RESPOND, 0, 0, false, nullptr},
      {IKE_ENGINE_ENABLED, 1, 3, true, "IKE is paused"},
      {IKE_ENGINE_ENABLED, 0, 3, true, "IKE is clearing (3 SA(s) left)"},
      {IKE_ENGINE_ENABLED, 0, 0, true, nullptr},
  };
  for (const RefusalCase& c : cases) {
    IkeEngine probe;
    probe.state = c.state;
    probe.paused = c.paused;
    probe.random = std::ref(draws);
    std::vector<TestSa*> held;
    for (size_t i = 0; i < c.clearing; ++i) {
      // SAs can be added only while the engine accepts them, so the row's state and pause are
      // lifted here and put back before the refusal is asked for.
      probe.state = IKE_ENGINE_ENABLED;
      probe.paused = 0;
      // Each SA gets a peer address of its own, 0x0B000000 plus i, so that none is taken for a
      // duplicate of another.
      IkeSa* sa = ike_engine_add_sa(probe, new TestSa(setup_for(0x0B000000 + uint32_t(i)), &probe, nullptr),
                                    IkeEndpoint{0x0B000000 + uint32_t(i), 500, 17}, nullptr);
      ASSERT_NE(sa, nullptr);
      held.push_back(static_cast<TestSa*>(sa));
    }
    if (c.clearing != 0) {
      std::vector<uint64_t> spis;
      ike_engine_list_spis(probe, spis);
      // Marks exactly the SAs listed now, which is what makes the count in the reason 3.
      ike_engine_mark_clearing(probe, spis);
    }
    probe.state = c.state;
    probe.paused = c.paused;
    // Room for a reason that contains a number: "IKE is clearing (3 SA(s) left)" takes 30
    // characters and the terminator. The result is compared while the buffer is still in scope.
    char buffer[48];
    const char* reason = ike_engine_refusal_reason(probe, buffer, c.as_responder);
    if (c.reason == nullptr) {
      EXPECT_EQ(reason, nullptr);
    } else {
      ASSERT_NE(reason, nullptr);
      EXPECT_STREQ(reason, c.reason);
    }
    for (TestSa* sa : held) {
      sa->markDying(0);
      ike_engine_put_sa(probe, sa);
    }
    // The count falls as the marked SAs leave the table, so the refusal for clearing ends by
    // itself once the last one is gone.
    EXPECT_EQ(probe.clearingCount(), 0u);
  }
}

TEST_F(IkeEngineTest, RefusedAddDestroysTheSaAndLogs) {
  // This state turns away SAs made as responder only, so the initiator added further down succeeds
  // without a change of state.
  engine.state = IKE_ENGINE_NO_RESPOND;
  EXPECT_EQ(add(0x0A000002, 5, IKE_SA_RESPONDER, "IKE_SA_INIT"), nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "53 IKE\tIgnored message requesting new IKE SA: IKE_SA_INIT \\\n\tReason: IKE is disabled to respond");
  TestSa* sa = add(0x0A000002);
  ASSERT_NE(sa, nullptr) << "the system's own SAs are still made";
  engine.paused = 1;
  // The pause stops requests for an SA that already exists too, while the SA itself stays in the
  // table.
  EXPECT_FALSE(ike_engine_check_request(engine));
  EXPECT_EQ(logged.back(), "54 IKE\tIgnored request from system to create/rekey/delete SA. Reason: IKE is paused");
  sa->markDying(0);
  ike_engine_put_sa(engine, sa);
}

TEST_F(IkeEngineTest, SpiDrawsAndCannotAddIkeSa) {
  // Zero is no valid SPI, and each zero uses up an attempt. After these five the engine gives up
  // instead of drawing for ever.
  draws.script = {0, 0, 0, 0, 0};
  EXPECT_EQ(add(0x0A000002), nullptr);
  EXPECT_EQ(logged.back(), "54 IKE\tIgnored request from system to create/rekey/delete SA. Reason: Cannot add IKE SA");

  draws.script = {0, 0x42};
  // Rewinds the script, because the previous add moved the position forward.
  draws.next = 0;
  TestSa* first = add(0x0A000002);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->localSpi(), 0x42u);
  draws.script = {0x42, 0x42, 0, 0x42, 0x43};  // taken values cost attempts too
  draws.next = 0;
  TestSa* second = add(0x0A000003);
  ASSERT_NE(second, nullptr);
  // The first four draws are 0x42, 0x42, 0 and 0x42, each either taken or zero. The fifth, 0x43,
  // is still within the limit and is used.
  EXPECT_EQ(second->localSpi(), 0x43u);
  std::vector<uint64_t> spis;
  ike_engine_list_spis(engine, spis);
  EXPECT_EQ(spis, (std::vector<uint64_t>{0x42, 0x43}));
  for (TestSa* sa : {first, second}) {
    sa->markDying(0);
    ike_engine_put_sa(engine, sa);
  }
}

TEST_F(IkeEngineTest, DuplicatePeerSpi) {
  TestSa* first = add(0x0A000002, 0x77);
  ASSERT_NE(first, nullptr);
  IkeSa* again = add(0x0A000002, 0x77, 0, "IKE_SA_INIT");
  // The message belongs to an SA that exists, so the caller gets that one with a further
  // reference, hence the count of 2, and the table does not grow.
  EXPECT_EQ(again, first);
  EXPECT_EQ(first->refCount(), 2u);
  ike_engine_put_sa(engine, again);
  EXPECT_EQ(ike_engine_table_size(engine), 1u);
  EXPECT_TRUE(logged.empty());

  // A rekey's successor never gets the SA that has its peer SPI, and no SA takes a peer SPI another of its
  // endpoint has; the caller reports the failure.
  EXPECT_EQ(ike_engine_add_sa(engine, make(0x0A000002, 0x77), IkeEndpoint{0x0A000002, 500, 17}, nullptr,
                              IkePeerSpiTaken::Refuse),
            nullptr);
  // The refused attempt left no reference behind on the SA that has the SPI.
  EXPECT_EQ(first->refCount(), 1u);
  TestSa* second = add(0x0A000002, 0x78);
  // The same peer SPI, 0x78, at another address is no duplicate: uniqueness holds per endpoint,
  // not across the table.
  TestSa* elsewhere = add(0x0A000003, 0x78);
  EXPECT_EQ(ike_engine_table_size(engine), 3u);
  // The first SA has 0x77 at this endpoint, so the change is refused and the old value stays in
  // place.
  EXPECT_FALSE(ike_engine_set_unique_peer_spi(engine, second, 0x77));
  EXPECT_EQ(second->peerSpi(), 0x78u);
  EXPECT_TRUE(ike_engine_set_unique_peer_spi(engine, elsewhere, 0x77));
  // Setting the SPI that the SA already has succeeds; it does not collide with itself.
  EXPECT_TRUE(ike_engine_set_unique_peer_spi(engine, second, 0x78));
  EXPECT_TRUE(logged.empty());
  for (TestSa* sa : {second, elsewhere}) {
    sa->markDying(0);
    ike_engine_put_sa(engine, sa);
  }

  // A dying SA keeps its peer SPI until its last reference goes, but it is not handed out any
  // more. The same message that found it before is therefore refused.
  first->markDying(ike_reason(20));
  EXPECT_EQ(add(0x0A000002, 0x77, 0, "IKE_SA_INIT"), nullptr);
  EXPECT_EQ(logged.back(),
            "53 IKE\tIgnored message requesting new IKE SA: IKE_SA_INIT \\\n\tReason: Duplicated Peer IKE SPI");
  ike_engine_put_sa(engine, first);
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
}

TEST_F(IkeEngineTest, ReferencesCountersAndStatistics) {
  // Three SAs that differ in role or version, so a counter that mixes them up shows a wrong
  // number.
  TestSa* v2i = add(0x0A000002);
  TestSa* v2r = add(0x0A000003, 9, IKE_SA_RESPONDER);
  IkeSaSetup v0 = setup_for(0x0A000004);
  v0.version = 0x00;
  IkeSa* v0i = ike_engine_add_sa(engine, new TestSa(v0, &engine, nullptr), IkeEndpoint{0x0A000004, 500, 17}, nullptr);
  ASSERT_TRUE(v2i && v2r && v0i);
  uint32_t stats[IKE_STATISTICS_WORDS];
  ike_engine_read_statistics(engine, stats);
  EXPECT_EQ(stats[0], 2u) << "version-0 plus version-2 initiators";
  EXPECT_EQ(stats[5], 1u);
  EXPECT_EQ(stats[44], 1u);
  EXPECT_EQ(stats[42], 1u);
  EXPECT_EQ(ike_engine_half_open_ike2_count(engine), 1u);
  EXPECT_EQ(engine.pendingCount(), 3u);

  v2r->setState(0xF5);
  // Reaching 0xF5 takes the responder out of the pending count, from 3 to 2, and into
  // established[1].
  EXPECT_EQ(engine.pendingCount(), 2u);
  EXPECT_EQ(engine.established[1].load(), 1u);
  // Created once it reaches 0xF7 (responder, version 2, and in the all-versions word), and only once.
  v2r->setState(0xF7);
  v2r->setState(0xF9);
  ike_engine_read_statistics(engine, stats);
  EXPECT_EQ(stats[50], 1u);
  EXPECT_EQ(stats[46], 1u);
  EXPECT_EQ(stats[49] + stats[45] + stats[47] + stats[48], 0u);
  EXPECT_EQ(stats[137] + stats[138], 0u) << "not resumed";
  // A responder made by session resumption counts as resumed too, once.
  TestSa* resumed = add(0x0A000005, 11, IKE_SA_RESPONDER | IKE_SA_RESUMED);
  ASSERT_NE(resumed, nullptr);
  resumed->setState(0xF7);
  resumed->setState(0xF9);
  ike_engine_read_statistics(engine, stats);
  EXPECT_EQ(stats[138], 1u);
  EXPECT_EQ(stats[137], 0u);
  // These words count events and do not fall when an SA goes: two responders have reached 0xF7 so
  // far.
  EXPECT_EQ(stats[50], 2u);
  resumed->markDying(0);
  ike_engine_put_sa(engine, resumed);

  // The lookup adds a reference, so the SA now has two holders and needs two puts before it can
  // leave the table.
  IkeSa* looked = ike_engine_get_sa(engine, v2i->localSpi());
  EXPECT_EQ(looked, v2i);
  v2i->markDying(ike_reason(62));
  EXPECT_EQ(ike_engine_get_sa(engine, v2i->localSpi()), nullptr) << "dying SAs are not handed out";
  ike_engine_put_sa(engine, looked);
  EXPECT_EQ(ike_engine_table_size(engine), 3u) << "the creator's reference still holds it";
  ike_engine_put_sa(engine, v2i);
  EXPECT_EQ(ike_engine_table_size(engine), 2u);
  ike_engine_read_statistics(engine, stats);
  // Word 0 counts SAs that exist now. It falls from 2 to 1 because the version-2 initiator left
  // and the version-0 one is still there.
  EXPECT_EQ(stats[0], 1u);
  EXPECT_EQ(stats[55], 1u) << "a version-2 initiator failed before it was active";
  EXPECT_EQ(stats[51], 1u);

  for (IkeSa* sa : {static_cast<IkeSa*>(v2r), v0i}) {
    sa->markDying(0);
    ike_engine_put_sa(engine, sa);
  }
  ike_engine_read_statistics(engine, stats);
  // With all SAs gone the words for existing SAs are back at 0. One left over would mean that an
  // SA was counted in under one heading and out under another.
  EXPECT_EQ(stats[0] + stats[1] + stats[5], 0u);
  EXPECT_EQ(engine.pendingCount(), 0u);
  EXPECT_EQ(engine.established[1].load(), 0u);
}

TEST_F(IkeEngineTest, RateLimiterResetsEachSecond) {
  for (uint32_t kind = 0; kind < 6; ++kind) {
    // Kind k is asked with a limit of k + 1, so for kind 2 three calls pass and the fourth fails.
    // The kinds do not use up each other's allowance.
    for (uint32_t i = 0; i < kind + 1; ++i) EXPECT_TRUE(ike_engine_rate_allow(engine, kind, kind + 1));
    EXPECT_FALSE(ike_engine_rate_allow(engine, kind, kind + 1));
  }
  engine.timers.runTick();
  // A limit of 1 passes only if the tick cleared the count; anything left from before would use it
  // up.
  for (uint32_t kind = 0; kind < 6; ++kind) EXPECT_TRUE(ike_engine_rate_allow(engine, kind, 1));
  // Kinds run from 0 to 5, and one beyond that is refused whatever its limit.
  EXPECT_FALSE(ike_engine_rate_allow(engine, 6, 100));
}

// The initial-contact check: another live SA with the peer, by its identity once known, else at its address (any
// port), makes it false.
TEST_F(IkeEngineTest, NoOtherSaWithPeer) {
  constexpr uint32_t kPeer = 0x0A000002, kElsewhere = 0x0A000003;
  constexpr uint64_t kIdentity = 0x7171;
  struct Case {
    const char* what;
    uint32_t otherAddress;  // 0: no other SA
    uint16_t otherPort;
    uint64_t otherIdentity;
    bool otherDying;
    uint64_t askedIdentity;
    bool expected;
  };
  const Case cases[] = {
      {"alone", 0, 0, 0, false, 0, true},
      {"another SA at the address", kPeer, 500, 0, false, 0, false},
      {"another SA at the address, NAT-T port", kPeer, 4500, 0, false, 0, false},
      {"another SA elsewhere", kElsewhere, 500, 0, false, 0, true},
      {"a dying SA at the address", kPeer, 500, 0, true, 0, true},
      {"another SA of the identity", kElsewhere, 500, kIdentity, false, kIdentity, false},
      {"another SA at the address, asked by identity", kPeer, 500, 0, false, kIdentity, true},
      {"a dying SA of the identity", kPeer, 500, kIdentity, true, kIdentity, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSa* sa = add(kPeer, 1);
    ASSERT_NE(sa, nullptr);
    TestSa* other = nullptr;
    if (c.otherAddress != 0) {
      IkeSaSetup setup = setup_for(c.otherAddress, 2);
      // Changes only the port, so the NAT-T row shows that the comparison goes by address alone.
      setup.peer.port = c.otherPort;
      other =
          static_cast<TestSa*>(ike_engine_add_sa(engine, new TestSa(setup, &engine, &journal), setup.peer, nullptr));
      ASSERT_NE(other, nullptr);
      if (c.otherIdentity != 0) ike_engine_set_peer_identity(engine, other, c.otherIdentity);
      // The other SA stays in the table through the reference held here, so the dying rows test
      // that it is skipped, not that it is absent.
      if (c.otherDying) other->markDying(ike_reason(20));
    }
    // The asking SA gets the identity as well, so the check must leave out the SA it is asked
    // about or it could not return true.
    if (c.askedIdentity != 0) ike_engine_set_peer_identity(engine, sa, c.askedIdentity);
    EXPECT_EQ(ike_engine_no_other_sa_with_peer(engine, sa, c.askedIdentity), c.expected);
    for (TestSa* s : {sa, other}) {
      if (s == nullptr) continue;
      s->markDying(0);
      ike_engine_put_sa(engine, s);
    }
    EXPECT_EQ(ike_engine_table_size(engine), 0u);
  }
}

TEST_F(IkeEngineTest, SuccessorTakesQueuedChildRequestsAndIsContinued) {
  const uint64_t peer_id = 0x5151;
  TestSa* old_sa = add(0x0A000002, 1, IKE_SA_SUCCESSOR);
  TestSa* other = add(0x0A000002, 2, IKE_SA_SUCCESSOR);
  ASSERT_TRUE(old_sa && other);
  ike_engine_set_peer_identity(engine, old_sa, peer_id);
  ike_engine_set_peer_identity(engine, other, peer_id);
  // Both SAs carry the same identity, so neither is the peer's only one.
  EXPECT_FALSE(ike_engine_is_only_sa_of_peer(engine, old_sa, peer_id));
  old_sa->setState(0xF7);
  other->setState(0xF7);
  // Names the SA that inherits the queue. It must be set before the last reference to the old SA
  // is given up.
  old_sa->setSuccessorSpi(other->localSpi());
  journal.take();

  // Child SA request waiting on the old SA while it is busy.
  struct Busy : IkeEvent {
    Journal* journal;
    IkeEvent* clone() override { return nullptr; }
    // Runs inside runEvents(), so the SA is busy and the nested call queues the request instead of
    // running it. The request is a local that ends with this method, yet it runs later, so the
    // queue must hold a copy. Marking the SA dying here keeps it from serving the queue itself.
    void execute(IkeSa* sa) override {
      NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, journal, "child");
      sa->runEvents(&request, 0);
      sa->markDying(ike_reason(20));
    }
  } busy;
  busy.journal = &journal;
  old_sa->runEvents(&busy, 0);
  EXPECT_EQ(old_sa->queuedEvents(), 1u);
  EXPECT_TRUE(journal.take().empty());
  // Gives up the last reference: the old SA leaves the table and its queued request passes to the
  // successor, where it runs at once.
  ike_engine_put_sa(engine, old_sa);
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"child", "exchange 138 class 10", "child completed"}))
      << "moved to the successor parked and released by its continue";
  EXPECT_EQ(ike_engine_table_size(engine), 1u);
  other->markDying(0);
  ike_engine_put_sa(engine, other);
}

}  // namespace

namespace {

TEST_F(IkeEngineTest, IpsecSasFollowTheirIkeSa) {
  RecordingSadb sadb;
  // Takes the place of the empty SADB from SetUp and records each change of owner.
  sadb.install(engine);
  const uint64_t peer_id = 0x6161;
  // An owner equal to the peer's identity, not to a local SPI, stands for IPsec SAs that no IKE SA
  // has yet.
  sadb.owners = {peer_id};
  TestSa* first = add(0x0A000002, 1, IKE_SA_SUCCESSOR);
  TestSa* second = add(0x0A000002, 2, IKE_SA_SUCCESSOR);
  ike_engine_set_peer_identity(engine, first, peer_id);
  ike_engine_set_peer_identity(engine, second, peer_id);
  first->setState(0xF7);
  EXPECT_EQ(first->state(), 0xF9) << "took over the SAs waiting under the peer";
  // By now the first SA owns the IPsec SAs and nothing waits under the identity, so the second
  // stays at 0xF7.
  second->setState(0xF7);
  EXPECT_EQ(second->state(), 0xF7);
  EXPECT_EQ(second->saFlags() & 0x100000, 0u) << "not the only SA of the peer: no INITIAL-CONTACT";

  const std::string old_spi = std::to_string(first->localSpi());
  const std::string new_spi = std::to_string(second->localSpi());
  first->setSuccessorSpi(second->localSpi());
  first->markDying(ike_reason(20));
  ike_engine_put_sa(engine, first);
  // Two moves in order: from the identity to the first SA when it became active, then from the
  // first to its successor when the last reference went.
  EXPECT_EQ(sadb.calls, (std::vector<std::string>{"update " + std::to_string(peer_id) + " " + old_spi,
                                                  "update " + old_spi + " " + new_spi}));
  EXPECT_EQ(sadb.owners, std::set<uint64_t>{second->localSpi()});

  // Without a successor the SAs wait under the peer's identity again.
  sadb.calls.clear();
  second->setState(0xF9);
  second->markDying(ike_reason(62));
  ike_engine_put_sa(engine, second);
  // The owner goes back to the peer's identity, where the next SA with this peer can pick the
  // IPsec SAs up.
  EXPECT_EQ(sadb.calls, std::vector<std::string>{"update " + new_spi + " " + std::to_string(peer_id)});
}

}  // namespace

namespace {

// Flags bit 2 (set on every IKEv2 SA: 0x16 as initiator, 7 as responder) keeps the activation away from the IPsec
// SAs waiting under the peer's identity and from INITIAL-CONTACT; without it the SAs come over, or the only SA of
// the peer announces INITIAL-CONTACT.
TEST_F(IkeEngineTest, FlagsBitTwoSkipsTheIdentityTakeOver) {
  struct Case {
    uint16_t flags;
    bool waiting;  // IPsec SAs wait under the peer's identity
    uint8_t state;
    bool moved, initialContact;
  };
  const Case cases[] = {
      {0, true, 0xF9, true, false},        {0, false, 0xF7, false, true},      {0x0004, true, 0xF7, false, false},
      {0x0004, false, 0xF7, false, false}, {0x0016, true, 0xF7, false, false}, {0x0007, true, 0xF7, false, false},
  };
  RecordingSadb sadb;
  sadb.install(engine);
  uint64_t peer_id = 0x7100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " waiting " << c.waiting);
    // A new identity for each row, and a peer SPI derived from it, keep a row from meeting what an
    // earlier one left.
    ++peer_id;
    sadb.owners.clear();
    sadb.calls.clear();
    if (c.waiting) sadb.owners.insert(peer_id);
    TestSa* sa = add(0x0A000007, 0x90 + peer_id, c.flags);
    ASSERT_NE(sa, nullptr);
    ike_engine_set_peer_identity(engine, sa, peer_id);
    sa->setState(0xF7);
    EXPECT_EQ(sa->state(), c.state);
    EXPECT_EQ((sa->saFlags() & 0x100000) != 0, c.initialContact);
    const std::vector<std::string> moved = {"update " + std::to_string(peer_id) + " " + std::to_string(sa->localSpi())};
    // A row that moves nothing must make no call at all, so an update without effect would fail
    // here too.
    EXPECT_EQ(sadb.calls, c.moved ? moved : std::vector<std::string>{});
    sa->markDying(ike_reason(62));
    ike_engine_put_sa(engine, sa);
  }
  EXPECT_EQ(ike_engine_table_size(engine), 0u);
}

TEST_F(IkeEngineTest, LookupsForInitAndForPeers) {
  TestSa* responder = add(0x0A000002, 0x51, IKE_SA_RESPONDER);
  EXPECT_EQ(engine.halfOpen[2].load(), 1u);
  // The local SPI alone is enough here, as the endpoint is empty. The lookup also changes the SA:
  // it goes to 0xF2 and is no longer half open.
  IkeSa* found = ike_engine_find_sa_for_init(engine, IkeEndpoint{}, responder->localSpi(), 0, 0);
  EXPECT_EQ(found, responder);
  EXPECT_EQ(responder->state(), 0xF2) << "first answer acknowledged";
  EXPECT_EQ(engine.halfOpen[2].load(), 0u);
  ike_engine_put_sa(engine, found);
  // With a local SPI of 0 the search goes by the peer's endpoint and its SPI, so 0x51 is found and
  // 0x52 below is not.
  found = ike_engine_find_sa_for_init(engine, IkeEndpoint{0x0A000002, 500, 17}, 0, 0x51, 2);
  EXPECT_EQ(found, responder);
  ike_engine_put_sa(engine, found);
  EXPECT_EQ(ike_engine_find_sa_for_init(engine, IkeEndpoint{0x0A000002, 500, 17}, 0, 0x52, 2), nullptr);

  // Best established SA of a peer: the highest state wins, then the later creation.
  TestSa* older = add(0x0A000003, 1);
  older->setState(0xF7);
  // Moves the engine's clock on, so the two SAs differ in creation time; their states are equal
  // and only the time can decide.
  for (int i = 0; i < 3; ++i) engine.timers.runTick();
  TestSa* newer = add(0x0A000003, 2);
  newer->setState(0xF7);
  // The newest of the three, but not established, so the search for the best SA must pass it over.
  TestSa* negotiating = add(0x0A000003, 3);
  IkePeerDescriptor peer;
  peer.peer = IkeEndpoint{0x0A000003, 500, 17};
  struct Case {
    bool by_peer_spi;
    uint8_t version;
    uint8_t kind;
    uint32_t rule;
    IkeSa* expected;
    // Tells a peer without an SA from one whose SAs were left out by the version or rule asked
    // for; the last two rows expect the second.
    bool filtered;
  };
  const Case cases[] = {
      {false, 3, 0, 0, newer, false},
      {true, 3, 0, 0, newer, false},
      {true, 1, 0, 0, nullptr, true},
      {true, 2, 0, 9, nullptr, true},
  };
  for (const Case& c : cases) {
    bool filtered = false;
    IkeSa* best = ike_engine_find_sa_for_peer(engine, peer, c.by_peer_spi, c.version, c.kind, c.rule, &filtered);
    EXPECT_EQ(best, c.expected);
    EXPECT_EQ(filtered, c.filtered);
    if (best != nullptr) ike_engine_put_sa(engine, best);
  }
  // Kind 0 SAs match any kind; a local SPI names its SA whatever its state.
  IkeSa* any_kind = ike_engine_find_sa_for_peer(engine, peer, true, 2, 4, 0, nullptr);
  EXPECT_EQ(any_kind, newer);
  ike_engine_put_sa(engine, any_kind);
  // From here the descriptor names one SA, which is returned although the older and newer ones are
  // established and it is not.
  peer.local_spi = negotiating->localSpi();
  IkeSa* named = ike_engine_find_sa_for_peer(engine, peer, false, 3, 0, 0, nullptr);
  EXPECT_EQ(named, negotiating);
  ike_engine_put_sa(engine, named);

  // A closed TCP connection reaches the SAs on it.
  ike_engine_tcp_connection_lost(engine, IkeEndpoint{0x0A000001, 500, 17}, IkeEndpoint{0x0A000003, 500, 17});
  std::vector<std::string> lines = journal.take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("no tcp")), 3);

  for (TestSa* sa : {responder, older, newer, negotiating}) {
    sa->markDying(0);
    ike_engine_put_sa(engine, sa);
  }
}

// A walk by peer address while the peer of the first SA at that address moves away and back (a NAT mapping change
// on another thread): the SA behind it, which stays, is found at every step.
TEST_F(IkeEngineTest, WalkByAddressWhileAnSaOfItMoves) {
  TestSa* moving = add(0x0A000004, 1);
  TestSa* staying = add(0x0A000004, 2);
  ASSERT_NE(moving, nullptr);
  ASSERT_NE(staying, nullptr);
  moving->setState(0xF7);
  staying->setState(0xF7);
  // Stays at the same address on another port, so only a search that ignores the port can find it.
  staying->updateRemoteAddress(IkeEndpoint{0x0A000004, 4500, 17}, true);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> moves{0};
  std::thread mover([&] {
    for (bool away = true; !stop.load(); away = !away) {
      moving->updateRemoteAddress(away ? IkeEndpoint{0x0A000005, 500, 17} : IkeEndpoint{0x0A000004, 500, 17}, true);
      moves.fetch_add(1);
    }
  });
  IkePeerDescriptor peer;
  // Port 0 stands for any port, which lets the search find the SA on 4500.
  peer.peer = IkeEndpoint{0x0A000004, 0, 17};
  // Bounds both loops below, so a stalled thread ends in a failed check and not in a hanging test.
  // The first loop waits for one move, so that the walks overlap with the mover.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (moves.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  uint32_t missed = 0;
  for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < limit; ++i) {
    IkeSa* found = ike_engine_find_sa_for_peer(engine, peer, false, 3, 0, 0, nullptr);
    // Either SA is a good answer; only finding none counts as a miss. Misses are checked after the
    // join, since leaving the test with the thread still joinable would end the process.
    if (found == nullptr) ++missed;
    if (found != nullptr) ike_engine_put_sa(engine, found);
  }
  stop = true;
  // The mover uses the SA through a plain pointer, so it must have stopped before the references
  // are given up.
  mover.join();
  EXPECT_GT(moves.load(), 0u);
  EXPECT_EQ(missed, 0u);
  for (TestSa* sa : {moving, staying}) {
    sa->markDying(0);
    ike_engine_put_sa(engine, sa);
  }
}

}  // namespace

namespace {

#ifndef NDEBUG
TEST_F(IkeEngineTest, LockOrderIsCheckedInDebugBuilds) {
  TestSa* sa = add(0x0A000002);
  ASSERT_NE(sa, nullptr);
  std::vector<uint64_t> spis;
  // The table lock under an SA lock.
  EXPECT_DEATH(
      {
        std::unique_lock<IkeSa> guard(*sa);
        ike_engine_list_spis(engine, spis);
      },
      "out of order");
  sa->markDying(0);
  ike_engine_put_sa(engine, sa);
}
#endif

// Two engines in one process keep apart: SAs of the same SPIs, what redirects carry over, the creations under way
// the ticket folders and the address-update links are each engine's own.
TEST(IkeEnginesApart, SameSpisInTwoEngines) {
  constexpr uint64_t LOCAL_SPI = 0x77, PEER_SPI = 0x99;
  constexpr uint32_t PEER = 0x0A000002;
  ScriptedRandom draws[2];
  IkeEngine engines[2];
  IkeSa* sas[2] = {};
  for (size_t i = 0; i < 2; ++i) {
    IkeEngine& engine = engines[i];
    engine.state = IKE_ENGINE_ENABLED;
    // Both engines draw the same single value, so their SAs agree in local SPI, peer SPI and
    // address. Anything shared between the engines would mix the two up.
    draws[i].script = {LOCAL_SPI};
    engine.random = std::ref(draws[i]);
    use_empty_sadb(engine);
    sas[i] = ike_engine_add_sa(engine, new TestSa(setup_for(PEER, PEER_SPI), &engine, nullptr),
                               IkeEndpoint{PEER, 500, 17}, nullptr);
    ASSERT_NE(sas[i], nullptr);
    EXPECT_EQ(sas[i]->localSpi(), LOCAL_SPI);
    EXPECT_EQ(sas[i]->engine(), &engine);
  }
  EXPECT_NE(sas[0], sas[1]);
  for (size_t i = 0; i < 2; ++i) {
    IkeSa* found = ike_engine_get_sa(engines[i], LOCAL_SPI);
    EXPECT_EQ(found, sas[i]);
    if (found != nullptr) ike_engine_put_sa(engines[i], found);
  }

  ike_redirect_note_pmp_rule(sas[0], 5);
  EXPECT_EQ(ike_redirect_pmp_rule(sas[0]), 5u);
  EXPECT_EQ(ike_redirect_pmp_rule(sas[1]), 0u);
  // Noting a rule on an SA is not counted as a redirect.
  EXPECT_EQ(ike_redirect_count(engines[0]), 0u);
  EXPECT_NE(&ike_pending_creations(engines[0]), &ike_pending_creations(engines[1]));
  engines[0].ticketFolder.set("/var/tmp/first");
  // set() adds the closing slash to the folder, while a folder that was never set stays empty
  // without one.
  EXPECT_EQ(engines[0].ticketFolder.get(), "/var/tmp/first/");
  EXPECT_EQ(engines[1].ticketFolder.get(), "");

  // The first engine's SA goes; the second's of the same SPIs stays.
  sas[0]->markDying(0);
  ike_engine_put_sa(engines[0], sas[0]);
  EXPECT_EQ(ike_engine_get_sa(engines[0], LOCAL_SPI), nullptr);
  IkeSa* left = ike_engine_get_sa(engines[1], LOCAL_SPI);
  EXPECT_EQ(left, sas[1]);
  if (left != nullptr) ike_engine_put_sa(engines[1], left);
  EXPECT_EQ(ike_engine_table_size(engines[0]), 0u);
  EXPECT_EQ(ike_engine_table_size(engines[1]), 1u);

  // An SA's address update asks its own engine's link (the NAT-T port first; without MOBIKE the SA then goes).
  std::vector<size_t> asked;
  for (size_t i = 0; i < 2; ++i) {
    IkeAddressUpdateLink link;
    // Captures i by value so that each link keeps its own engine's number; asked is shared by
    // reference to collect the calls.
    link.nattPort = [&asked, i] {
      asked.push_back(i);
      return uint16_t{0};
    };
    ike_address_update_set_link(engines[i], link);
  }
  sas[1]->setState(0xF7);
  // Runs on the second engine's SA, so only the number 1 may appear in asked. The SA is dying
  // afterwards, but the reference held here keeps it valid for the check.
  sas[1]->runEvents(&IkeRequestUpdateSaAddresses::instance(0), 0);
  EXPECT_EQ(asked, std::vector<size_t>{1});
  EXPECT_TRUE(sas[1]->isDying());
  ike_engine_put_sa(engines[1], sas[1]);
}

}  // namespace
