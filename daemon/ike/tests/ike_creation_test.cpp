#include "test_sa.h"

#include <ike/ike_creation.h>

#include <gtest/gtest.h>

using namespace ike_test;

namespace {

class IkeCreationTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.state = IKE_ENGINE_ENABLED;
    engine.random = std::ref(draws);
    use_empty_sadb(engine);
  }
  TestSa* add(uint8_t state) {
    auto* sa = static_cast<TestSa*>(ike_engine_add_sa(engine, new TestSa(setup_for(0x0A000002), &engine, &journal),
                                                      IkeEndpoint{0x0A000002, 500, 17}, nullptr));
    if (sa != nullptr) sa->setState(state);
    journal.take();
    return sa;
  }
  // Hands the creation's requests over from a handler running on the winner, as the creation's completion does.
  void handOverOn(TestSa* sa, IkeCreation& creation) {
    current = &creation;
    NoteEvent won("won");
    won.then = [](IkeSa* winner) { current->handOver(winner); };
    sa->runEvents(&won, 0);
    current = nullptr;
  }

  static inline IkeCreation* current = nullptr;
  ScriptedRandom draws;
  IkeEngine engine;
  Journal journal;
  IkeCreationTable table;
};

TEST_F(IkeCreationTest, RequestsForOneKeyMakeOneCreation) {
  struct Row {
    IkeCreationKey key;
    bool created;
    size_t attached;
  };
  const Row rows[] = {
      {{7, IKE_SA_KIND_IPSEC, 0}, true, 1},
      {{7, IKE_SA_KIND_IPSEC, 0}, false, 2},
      {{7, IKE_SA_KIND_PMP, 0}, true, 1},
      {{8, IKE_SA_KIND_IPSEC, 0}, true, 1},
      {{7, IKE_SA_KIND_IPSEC, 0x0A000009}, true, 1},
      {{7, IKE_SA_KIND_IPSEC, 0}, false, 3},
  };
  std::lock_guard<std::mutex> guard(table.lock());
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, &journal, "request " + std::to_string(i));
    bool created = false;
    IkeCreation& creation = table.findOrInsert(rows[i].key, 4, 0, created);
    EXPECT_EQ(created, rows[i].created);
    EXPECT_TRUE(creation.attach(request));
    EXPECT_EQ(creation.attached(), rows[i].attached);
    // A redirect makes one attempt at a time.
    EXPECT_EQ(creation.plan().maxParallel(), rows[i].key.redirectTarget != 0 ? 0 : 4);
  }
  EXPECT_EQ(table.size(), 4u);
  EXPECT_TRUE(journal.take().empty());
  // A creation that ends completes what is still attached, without exchange.
  EXPECT_TRUE(table.remove({7, IKE_SA_KIND_IPSEC, 0}));
  EXPECT_FALSE(table.remove({7, IKE_SA_KIND_IPSEC, 0}));
  EXPECT_EQ(journal.take(),
            (std::vector<std::string>{"request 0 completed without exchange", "request 1 completed without exchange",
                                      "request 5 completed without exchange"}));
  EXPECT_EQ(table.size(), 3u);
}

TEST_F(IkeCreationTest, WinnerRunsTheOriginatingRequestThenTheWaitingOnes) {
  TestSa* sa = add(0xF7);
  ASSERT_NE(sa, nullptr);
  IkeCreation creation({7, IKE_SA_KIND_IPSEC, 0}, 4, 0);
  for (const char* name : {"first", "second", "third"}) {
    NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, &journal, name);
    ASSERT_TRUE(creation.attach(request));
  }
  handOverOn(sa, creation);
  std::vector<std::string> expected = {"won"};
  for (const char* name : {"first", "second", "third"}) {
    expected.push_back(name);
    expected.push_back("exchange " + std::to_string(IKE_REQ_CREATE_IPSEC_SA) + " class 10");
    expected.push_back(std::string(name) + " completed");
  }
  EXPECT_EQ(journal.take(), expected);
  EXPECT_EQ(creation.winnerSpi(), sa->localSpi());
  EXPECT_EQ(creation.attached(), 0u);
  // The creation is finishing: a late request finds the winner instead.
  NoteRequest late(IKE_REQ_CREATE_IPSEC_SA, &journal, "late");
  EXPECT_FALSE(creation.attach(late));
  ike_engine_put_sa(engine, sa);
}

TEST_F(IkeCreationTest, DyingWinnerRejectsTheRequests) {
  TestSa* sa = add(0xF7);
  ASSERT_NE(sa, nullptr);
  IkeCreation creation({7, IKE_SA_KIND_IPSEC, 0}, 1, 0);
  for (const char* name : {"first", "second"}) {
    NoteRequest request(IKE_REQ_CREATE_IPSEC_SA, &journal, name);
    ASSERT_TRUE(creation.attach(request));
  }
  sa->markDying(ike_reason(38));
  creation.handOver(sa);
  EXPECT_EQ(journal.take(),
            (std::vector<std::string>{"first completed without exchange", "second completed without exchange"}));
  ike_engine_put_sa(engine, sa);
}

}  // namespace
