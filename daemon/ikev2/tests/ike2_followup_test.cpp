#include <ike/alg_vocab.h>
#include <ikev2/ike2_child_ke_plan.h>
#include <ikev2/ike2_collisions.h>
#include <ikev2/ike2_exchange_followup_decisions.h>

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

Ike2KeMethods methods(std::initializer_list<std::pair<uint8_t, uint16_t>> set) {
  Ike2KeMethods m{};
  for (const auto& [type, id] : set) m[type] = id;
  return m;
}

// The key exchanges a Child SA initiator plans from the first proposal of its rule: KE and ADDKEs by IANA id, the
// peer's INVALID_KE_PAYLOAD method in place of the KE, nothing without a KE.
TEST(Ike2FollowupKe, ChildSaKeyExchangePlan) {
  const auto alg = [](uint16_t id) { return ike_iana_to_alg(IKE_TRANSFORM_KE, id, true); };
  struct Entry {
    uint32_t protocol, slot;
    uint16_t id;
  };
  const struct {
    const char* name;
    std::vector<Entry> proposal;
    uint16_t asked;
    Ike2KeMethods plan;
  } cases[] = {
      {"no PFS", {{SA_PROTO_ESP, SLOT_ENCRYPTION, 0}}, 0, {}},
      {"KE only", {{SA_PROTO_ESP, SLOT_KE, 19}}, 0, methods({{4, 19}})},
      {"KE, ADDKE1, ADDKE3",
       {{SA_PROTO_ESP, SLOT_KE, 19}, {SA_PROTO_ESP, SLOT_AKE1, 14}, {SA_PROTO_ESP, SLOT_AKE1 + 2, 31}},
       0,
       methods({{4, 19}, {6, 14}, {8, 31}})},
      {"first of several KEs", {{SA_PROTO_ESP, SLOT_KE, 31}, {SA_PROTO_ESP, SLOT_KE, 19}}, 0, methods({{4, 31}})},
      {"peer asked for another KE",
       {{SA_PROTO_ESP, SLOT_KE, 19}, {SA_PROTO_ESP, SLOT_AKE1, 14}},
       31,
       methods({{4, 31}, {6, 14}})},
      {"peer asked, rule without PFS", {{SA_PROTO_ESP, SLOT_ENCRYPTION, 0}}, 19, methods({{4, 19}})},
      {"ADDKE without KE", {{SA_PROTO_ESP, SLOT_AKE1, 14}}, 0, {}},
      {"first proposal with a KE",
       {{SA_PROTO_ESP, SLOT_ENCRYPTION, 0},
        {SA_PROTO_ESP, SLOT_CLOSE, 0},
        {SA_PROTO_ESP, SLOT_KE, 31},
        {SA_PROTO_ESP, SLOT_AKE1 + 1, 14},
        {SA_PROTO_ESP, SLOT_CLOSE, 0},
        {SA_PROTO_ESP, SLOT_KE, 19}},
       0,
       methods({{4, 31}, {7, 14}})},
      {"AH without ESP",
       {{SA_PROTO_AH, SLOT_KE, 19}, {SA_PROTO_AH, SLOT_AKE1 + 6, 31}},
       0,
       methods({{4, 19}, {12, 31}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IkeSaSingleProposal own(nullptr, 0);
    for (const Entry& e : c.proposal) {
      if (e.slot == SLOT_CLOSE) {
        ASSERT_TRUE(own.closeProposal(e.protocol, 0));
        continue;
      }
      // 0 stands for an encryption transform of no interest here.
      ASSERT_TRUE(own.add(e.protocol, e.slot, e.id != 0 ? alg(e.id) : 0x64002F20, false));
    }
    EXPECT_EQ(ike2_child_ke_plan(own, c.asked), c.plan);
  }
}

TEST(Ike2FollowupKe, NextKeyExchange) {
  const struct {
    const char* name;
    Ike2KeMethods methods;
    uint8_t current;
    uint8_t index;
    uint16_t method;
  } cases[] = {
      {"ADDKE1 after KE", methods({{4, 31}, {6, 35}, {8, 36}}), 4, 6, 35},
      {"ADDKE3 after ADDKE1", methods({{4, 31}, {6, 35}, {8, 36}}), 6, 8, 36},
      {"none after ADDKE3", methods({{4, 31}, {6, 35}, {8, 36}}), 8, 13, 0},
      {"ESN is no key exchange", methods({{4, 31}, {5, 1}, {7, 35}}), 4, 7, 35},
      {"no additional exchange", methods({{4, 31}, {5, 1}}), 4, 13, 0},
      {"ADDKE7 last", methods({{12, 37}}), 4, 12, 37},
      {"after ADDKE7", methods({{12, 37}}), 12, 13, 0},
      {"at the end", methods({{12, 37}}), 13, 13, 0},
      {"without KE", methods({{9, 35}}), 0, 9, 35},
  };
  for (const auto& c : cases) {
    const Ike2NextKe next = ike2_next_ke(c.methods, c.current);
    EXPECT_EQ(next.index, c.index) << c.name;
    EXPECT_EQ(next.method, c.method) << c.name;
    EXPECT_EQ(ike2_ke_pending(c.methods, c.current), c.index != IKE2_KE_INDEX_DONE) << c.name;
  }
}

TEST(Ike2FollowupKe, LinkData) {
  const auto bytes = ike2_link_data(0x01020304);
  EXPECT_EQ(bytes, (std::array<uint8_t, 4>{1, 2, 3, 4}));
  uint32_t key = 0;
  EXPECT_EQ(ike2_read_link_data(bytes, key), 0u);
  EXPECT_EQ(key, 0x01020304u);
  const std::vector<uint8_t> three{1, 2, 3}, five{1, 2, 3, 4, 5};
  key = 7;
  EXPECT_EQ(ike2_read_link_data(three, key), 144u);
  EXPECT_EQ(ike2_read_link_data(five, key), 144u);
  EXPECT_EQ(ike2_read_link_data({}, key), 144u);
  EXPECT_EQ(key, 7u);
}

std::unique_ptr<Ike2WindowSlot> entry() { return std::make_unique<Ike2WindowSlot>(nullptr, 0, 0); }

// ADDKE1 and ADDKE3 on the responder: CREATE_CHILD_SA with ID 5, follow-ups 6 and 7. Each follow-up removes the
// entry it found, so after the sequence nothing is left to count against the limit.
TEST(Ike2FollowupKe, ResponderEntriesOfTwoFollowUps) {
  const Ike2KeMethods m = methods({{4, 31}, {6, 35}, {8, 36}});
  Ike2AkeMap slots;
  uint8_t index = IKE2_KE_INDEX_KE;
  ASSERT_TRUE(ike2_ke_pending(m, index));
  ike2_ake_enter(slots, 5, entry());
  EXPECT_FALSE(ike2_ake_slot_free(slots.size(), 1));
  uint32_t link = 5;
  for (uint32_t mid : {6u, 7u}) {
    std::unique_ptr<Ike2WindowSlot> found = ike2_ake_take(slots, link);
    ASSERT_NE(found, nullptr) << mid;
    index = ike2_next_ke(m, index).index;
    if (ike2_ke_pending(m, index)) {
      ike2_ake_enter(slots, mid, std::move(found));
      link = mid;
    }
    EXPECT_EQ(slots.size(), mid == 6 ? 1u : 0u);
  }
  EXPECT_EQ(index, 8);
  EXPECT_TRUE(slots.empty());
  EXPECT_TRUE(ike2_ake_slot_free(slots.size(), 1));
  // Link data that match no entry: nothing is taken (STATE_NOT_FOUND).
  ike2_ake_enter(slots, 9, entry());
  EXPECT_EQ(ike2_ake_take(slots, 8), nullptr);
  EXPECT_EQ(slots.size(), 1u);
}

// Interleaved sequences with random methods: every sequence runs one follow-up per additional method, and the map
// holds exactly one entry per unfinished sequence.
TEST(Ike2FollowupKe, RandomInterleavedSequences) {
  std::mt19937 rng(222);
  const int n = vt_test::cases(2000);
  for (int i = 0; i < n; ++i) {
    struct Seq {
      Ike2KeMethods methods{};
      uint8_t index = IKE2_KE_INDEX_KE;
      uint32_t link = 0;
      int followUps = 0, expected = 0;
    };
    std::vector<Seq> seqs(std::uniform_int_distribution<int>(1, 4)(rng));
    Ike2AkeMap slots;
    uint32_t mid = 1;
    std::vector<size_t> open;
    for (size_t s = 0; s < seqs.size(); ++s) {
      auto& q = seqs[s];
      q.methods[4] = 31;
      for (int t = 6; t <= 12; ++t) {
        if (rng() % 3 == 0) {
          q.methods[t] = static_cast<uint16_t>(30 + t);
          ++q.expected;
        }
      }
      if (q.expected == 0) continue;
      q.link = mid;
      ike2_ake_enter(slots, mid++, entry());
      open.push_back(s);
    }
    while (!open.empty()) {
      const size_t pick = rng() % open.size();
      auto& q = seqs[open[pick]];
      auto found = ike2_ake_take(slots, q.link);
      ASSERT_NE(found, nullptr);
      const Ike2NextKe next = ike2_next_ke(q.methods, q.index);
      ASSERT_NE(next.method, 0);
      q.index = next.index;
      ++q.followUps;
      if (ike2_ke_pending(q.methods, q.index)) {
        q.link = mid;
        ike2_ake_enter(slots, mid++, std::move(found));
      } else {
        open.erase(open.begin() + static_cast<long>(pick));
      }
      ASSERT_EQ(slots.size(), open.size());
    }
    for (const auto& q : seqs) ASSERT_EQ(q.followUps, q.expected);
  }
}

TEST(Ike2FollowupKe, WaitAndAbandonedReport) {
  EXPECT_EQ(ike2_ake_wait(IKE2_FEATURE_LONG_AKE_WAIT | 1, 30, 5), 30u);
  EXPECT_EQ(ike2_ake_wait(1, 30, 5), 5u);
  EXPECT_EQ(ike2_ake_abandoned_report(6, 0x1A),
            "Failed to complete additional exchanges (purpose - Rekey IPsec SA, initial MID - 0000001A): no expected "
            "activity from Initiator");
  EXPECT_EQ(ike2_ake_abandoned_report(4, 0xFFFFFFFF),
            "Failed to complete additional exchanges (purpose - Rekey IKE SA, initial MID - FFFFFFFF): no expected "
            "activity from Initiator");
}

}  // namespace
