#include <ikev2/ike2_collisions.h>

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Ike2Collisions, NonceOrder) {
  const struct {
    Bytes a, b;
    int want;
  } cases[] = {
      {{1, 2, 3}, {1, 2, 4}, -1},
      {{1, 2, 4}, {1, 2, 3}, 1},
      {{1, 2}, {1, 2, 0}, -1},  // equal prefix: the shorter one is smaller
      {{1, 2, 0}, {1, 2}, 1},
      {{0xFF}, {0x00, 0xFF}, 1},  // bytes decide before length
      {{9, 9, 9}, {9, 9, 9}, 0},
      {{}, {0}, -1},
      {{}, {}, 0},
      {{0x80, 0}, {0x7F, 0xFF, 0xFF}, 1},  // unsigned bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ike2_nonce_compare(c.a, c.b), c.want) << c.a.size() << "/" << c.b.size();
  }
}

TEST(Ike2Collisions, LowestOfFourNonces) {
  const Bytes n1{1, 1, 1, 1}, n2{2, 2, 2, 2}, n3{3, 3, 3, 3}, n4{4, 4, 4, 4}, n1short{1, 1, 1};
  const struct {
    const char* name;
    Bytes ownNi, ownNr, otherNi, otherNr;
    bool ownLowest;
  } cases[] = {
      {"own Ni lowest", n1, n3, n2, n4, true},
      {"own Nr lowest", n3, n1, n4, n2, true},
      {"other Ni lowest", n2, n3, n1, n4, false},
      {"other Nr lowest", n2, n3, n4, n1, false},
      {"equal prefix, own shorter", n1short, n3, n1, n4, true},
      {"equal prefix, other shorter", n1, n3, n4, n1short, false},
      {"own pair equal, other higher", n1, n1, n2, n2, true},
      // Between the exchanges a tie goes to the other exchange (it finished first).
      {"tie between exchanges", n1, n3, n4, n1, false},
      {"all four equal", n1, n1, n1, n1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ike2_own_nonce_lowest({c.ownNi, c.ownNr}, {c.otherNi, c.otherNr}), c.ownLowest) << c.name;
  }
  // Nr is the lower of an equal pair.
  const Bytes ni{5, 5}, nr{5, 5};
  EXPECT_EQ(ike2_lowest_nonce({ni, nr}).data(), nr.data());
}

// Against the standard library's lexicographic order, and the two sides of a collision never both win.
TEST(Ike2Collisions, RandomNoncesAgreeOnOneWinner) {
  std::mt19937 rng(48);
  auto nonce = [&] {
    // Short alphabets and lengths so that equal prefixes are common.
    Bytes n(std::uniform_int_distribution<size_t>(0, 4)(rng));
    for (auto& b : n) b = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 2)(rng) * 0x7F);
    return n;
  };
  const int n = vt_test::cases(20000);
  for (int i = 0; i < n; ++i) {
    const Bytes a = nonce(), b = nonce(), c = nonce(), d = nonce();
    const bool less = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    const bool greater = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
    const int want = less ? -1 : greater ? 1 : 0;
    ASSERT_EQ(ike2_nonce_compare(a, b), want);
    ASSERT_EQ(ike2_nonce_compare(b, a), -want);
    const bool x = ike2_own_nonce_lowest({a, b}, {c, d});
    const bool y = ike2_own_nonce_lowest({c, d}, {a, b});
    // The two exchanges see each other's nonces: at most one holds the lowest, and exactly one when the lowest
    // nonces of the pairs differ.
    ASSERT_FALSE(x && y);
    const bool tie = ike2_nonce_compare(ike2_lowest_nonce({a, b}), ike2_lowest_nonce({c, d})) == 0;
    ASSERT_EQ(x || y, !tie);
  }
}

TEST(Ike2Collisions, ResolutionTexts) {
  const struct {
    uint8_t purpose;
    bool ownLowest, ownAke, otherAke;
    const char* want;
  } cases[] = {
      {6, false, false, false, "peer lost and should delete erroneous IPsec SA(s)"},
      {6, false, false, true, "peer lost and should stop rekeying IPsec SA(s)"},
      {4, false, false, false, "peer lost and should delete erroneous IKE SA"},
      {4, false, true, true, "peer lost and should stop rekeying IKE SA"},
      {6, true, false, true, "peer won, erroneous IPsec SA(s) will be deleted"},
      {6, true, true, false, "peer won, stop rekeying IPsec SA(s)"},
      {4, true, false, false, "peer won, erroneous IKE SA will be deleted"},
      {4, true, true, false, "peer won, stop rekeying IKE SA"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(ike2_collision_text(c.purpose, c.ownLowest, c.ownAke, c.otherAke), c.want);
  }
}

// Each engine counts its own collisions.
TEST(Ike2Collisions, CountersByPurposePerEngine) {
  IkeEngine engine, other;
  ike2_count_collision(engine, IKE2_PURPOSE_REKEY_IKE_SA);
  ike2_count_collision(engine, IKE2_PURPOSE_REKEY_CHILD_SA);
  ike2_count_collision(engine, IKE2_PURPOSE_REKEY_CHILD_SA);
  ike2_count_collision(other, IKE2_PURPOSE_REKEY_IKE_SA);
  EXPECT_EQ(engine.stats.read(IkeStat::IkeRekeyCollisions), 1u);
  EXPECT_EQ(engine.stats.read(IkeStat::ChildRekeyCollisions), 2u);
  EXPECT_EQ(other.stats.read(IkeStat::IkeRekeyCollisions), 1u);
  EXPECT_EQ(other.stats.read(IkeStat::ChildRekeyCollisions), 0u);
}

Ike2RekeyTarget target(uint32_t spi, Ike2OutSaStatus status, bool erroneous = false, bool deleting = false) {
  Ike2RekeyTarget t;
  t.present = true;
  t.outSpi = spi;
  t.status = status;
  t.erroneous = erroneous;
  t.beingDeleted = deleting;
  return t;
}

TEST(Ike2Collisions, ResponderRefusals) {
  using S = Ike2OutSaStatus;
  auto rekey = [](Ike2RekeyTarget esp, Ike2RekeyTarget ah = {}) {
    Ike2RefusalInput in;
    in.purpose = IKE2_PURPOSE_REKEY_CHILD_SA;
    in.concernsChild = true;
    in.ikePhase = 0x30;
    in.esp = esp;
    in.ah = ah;
    return in;
  };
  auto with = [](Ike2RefusalInput in, auto change) {
    change(in);
    return in;
  };
  Ike2RefusalInput ike_rekey;
  ike_rekey.purpose = IKE2_PURPOSE_REKEY_IKE_SA;
  ike_rekey.ikePhase = 0x30;
  Ike2RefusalInput create;
  create.purpose = IKE2_PURPOSE_CREATE_CHILD_SA;
  create.concernsChild = true;
  create.ikePhase = 0x30;

  const struct {
    const char* name;
    Ike2RefusalInput in;
    int rule;
    uint16_t notify;
    std::string report;
    size_t deleted;
  } cases[] = {
      {"active SA", rekey(target(0xC1, S::Active)), 0, 0, "", 0},
      {"no SA", rekey(target(0xC1, S::None)), 1, 44, "Peer tried to rekey nonexistent IPsec SA(s)", 0},
      {"rekeyed", rekey(target(0xC1, S::Rekeyed)), 2, 44,
       "Peer tried to rekey IPsec SA(s) that are already rekeyed, SA(s) deleted: \\\n\t\tESP with SPI (out):\t000000C1",
       1},
      {"erroneous", rekey(target(0xABCDEF12, S::Active, true)), 3, 44,
       "Peer tried to rekey erroneously created IPsec SA(s), SA(s) deleted: \\\n\t\tESP with SPI (out):\tABCDEF12", 1},
      {"AH and ESP rekeyed", rekey(target(2, S::Rekeyed), target(1, S::Rekeyed)), 2, 44,
       "Peer tried to rekey IPsec SA(s) that are already rekeyed, SA(s) deleted: \\\n\t\tAH with SPI (out):\t00000001"
       " \\\n\t\tESP with SPI (out):\t00000002",
       2},
      // CHILD_SA_NOT_FOUND comes before TEMPORARY_FAILURE.
      {"rekeyed during IKE SA rekey", with(rekey(target(3, S::Rekeyed)), [](auto& i) { i.ikePhase = 192; }), 2, 44,
       "Peer tried to rekey IPsec SA(s) that are already rekeyed, SA(s) deleted: \\\n\t\tESP with SPI (out):\t00000003",
       1},
      {"rekey during IKE SA rekey", with(rekey(target(3, S::Active)), [](auto& i) { i.ikePhase = 192; }), 4, 43,
       "Peer tried to create or rekey IPsec SA(s) while IKE SA is being rekeyed", 0},
      {"create during IKE SA rekey", with(create, [](auto& i) { i.ikePhase = 192; }), 4, 43,
       "Peer tried to create or rekey IPsec SA(s) while IKE SA is being rekeyed", 0},
      {"create, IKE SA established", create, 0, 0, "", 0},
      {"IKE SA rekey while deleting", with(ike_rekey, [](auto& i) { i.ikePhase = 0x20; }), 5, 43,
       "Peer tried to rekey IKE SA while it is being deleted", 0},
      {"IKE SA rekey while busy", with(ike_rekey, [](auto& i) { i.childExchangeRunning = true; }), 6, 43,
       "Peer tried to rekey IKE SA while it is busy with creating/rekeying/deleting IPsec SA(s)", 0},
      {"no new IKE SA", with(ike_rekey, [](auto& i) { i.newIkeSaMade = false; }), 7, 43, "Cannot create IKE SA", 0},
      {"IKE SA rekey", ike_rekey, 0, 0, "", 0},
      {"rekey of an SA being deleted", rekey(target(4, S::Active, false, true)), 8, 43,
       "Peer tried to rekey IPsec SA(s) that is/are being deleted", 0},
      {"AKE slots full",
       with(create,
            [](auto& i) {
              i.akePending = true;
              i.akeInProgress = 2;
              i.responderWindowSlots = 2;
            }),
       9, 43, "No more exchanges with AKE allowed (2 in progress)", 0},
      {"AKE slots full at window 0",
       with(create,
            [](auto& i) {
              i.akePending = true;
              i.akeInProgress = 1;
              i.responderWindowSlots = 0;
            }),
       9, 43, "No more exchanges with AKE allowed (1 in progress)", 0},
      {"AKE slot free",
       with(create,
            [](auto& i) {
              i.akePending = true;
              i.akeInProgress = 1;
              i.responderWindowSlots = 2;
            }),
       0, 0, "", 0},
      {"no AKE, many in progress", with(create, [](auto& i) { i.akeInProgress = 5; }), 0, 0, "", 0},
  };
  for (const auto& c : cases) {
    const Ike2Refusal r = ike2_child_refusal(c.in);
    EXPECT_EQ(r.rule, c.rule) << c.name;
    EXPECT_EQ(r.notify, c.notify) << c.name;
    EXPECT_EQ(r.report, c.report) << c.name;
    EXPECT_EQ(std::count_if(r.spis.begin(), r.spis.end(), [](const auto& s) { return s.deleteOutbound; }),
              static_cast<long>(c.deleted))
        << c.name;
    if (c.notify == IKE2_N_CHILD_SA_NOT_FOUND) {
      EXPECT_FALSE(r.spis.empty()) << c.name;
    }
  }
}

TEST(Ike2Collisions, ReceivedChildSaNotFound) {
  const struct {
    uint8_t protocol, spiSize;
    Bytes data;
    uint32_t error;
    bool ignore;
    uint32_t spi;
  } cases[] = {
      {3, 4, {0x11, 0x22, 0x33, 0x44}, 0, false, 0x11223344},
      {2, 4, {0, 0, 0, 1}, 0, false, 1},
      {1, 0, {}, 0, true, 0},
      {4, 4, {0, 0, 0, 1}, 154, false, 0},
      {0, 4, {0, 0, 0, 1}, 154, false, 0},
      {3, 4, {0, 0, 1}, 144, false, 0},
      {3, 8, {0, 0, 0, 1, 0, 0, 0, 1}, 144, false, 0},
      {3, 4, {0, 0, 0, 0}, 148, false, 0},
  };
  for (const auto& c : cases) {
    const Ike2NotFound n = ike2_read_child_sa_not_found(c.protocol, c.spiSize, c.data);
    EXPECT_EQ(n.error, c.error) << int(c.protocol) << "/" << int(c.spiSize);
    EXPECT_EQ(n.ignore, c.ignore);
    if (c.error == 0 && !c.ignore) {
      EXPECT_EQ(n.spi, c.spi);
    }
  }
  // Only the pair this exchange asked to rekey is deleted; any other name is only logged.
  const Ike2NotFound esp = ike2_read_child_sa_not_found(3, 4, Bytes{0, 0, 0x10, 0});
  EXPECT_TRUE(ike2_not_found_is_ours(esp, 0, 0x1000));
  EXPECT_FALSE(ike2_not_found_is_ours(esp, 0x1000, 0x2000));
  EXPECT_FALSE(ike2_not_found_is_ours(esp, 0x1000, 0));
  const Ike2NotFound ah = ike2_read_child_sa_not_found(2, 4, Bytes{0, 0, 0x10, 0});
  EXPECT_TRUE(ike2_not_found_is_ours(ah, 0x1000, 0));
  EXPECT_FALSE(ike2_not_found_is_ours(ah, 0, 0x1000));
  EXPECT_FALSE(ike2_not_found_is_ours(ike2_read_child_sa_not_found(3, 4, Bytes{0, 0, 0, 0}), 0, 0));
}

// Four INVALID_KE_PAYLOAD answers in a row: three reruns, then status 112; STATE_NOT_FOUND reruns share the count.
TEST(Ike2Collisions, RerunCount) {
  uint16_t count = 0;
  std::vector<bool> got;
  for (int i = 0; i < 4; ++i) got.push_back(ike2_take_rerun(count));
  EXPECT_EQ(got, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(count, 3);
  count = 2;  // two earlier STATE_NOT_FOUND reruns
  EXPECT_TRUE(ike2_take_rerun(count));
  EXPECT_FALSE(ike2_take_rerun(count));
}

TEST(Ike2Collisions, PhasesAndPurposes) {
  const struct {
    uint8_t state, phase;
  } phases[] = {{0xC3, 0xC0}, {0x20, 0x20}, {0x2F, 0x20}, {0xF0, 0xF0}, {0xF4, 0xF4}, {0xF7, 0xF7}};
  for (const auto& p : phases) EXPECT_EQ(ike2_state_phase(p.state), p.phase) << int(p.state);
  EXPECT_STREQ(ike2_purpose_text(4), "Rekey IKE SA");
  EXPECT_STREQ(ike2_purpose_text(5), "Create IPsec SA(s)");
  EXPECT_STREQ(ike2_purpose_text(6), "Rekey IPsec SA");
}

}  // namespace

namespace {

TEST(Ike2Collisions, ResolutionPlans) {
  const Bytes low{1}, mid{2}, high{3}, top{4};
  const Ike2NoncePair ownLow{low, high}, otherHigh{mid, top}, ownHigh{mid, top}, otherLow{high, low};
  struct Want {
    bool ownLowest, deleteChild, handedOver, dropOwn, ownErroneous, takeOther, otherErroneous, hold, cancel, yield;
  };
  const struct {
    const char* name;
    Ike2CollisionInput in;
    Want want;
    const char* text;
  } cases[] = {
      {"child, initiator won the nonce",
       {6, false, ownLow, otherHigh, false, false},
       {true, true, false, false, false, false, false, false, false, false},
       "peer won, erroneous IPsec SA(s) will be deleted"},
      // The lowest nonce in the peer's request: the peer deletes what its request made.
      {"child, responder holds the lowest nonce",
       {6, true, ownLow, otherHigh, false, false},
       {true, false, false, false, false, false, false, false, false, false},
       "peer won, erroneous IPsec SA(s) will be deleted"},
      // The lowest nonce in this side's own request, handed over: this side deletes the SAs it made.
      {"child, responder holds our lowest request",
       {6, true, ownHigh, otherLow, false, false},
       {false, true, true, false, false, false, false, false, false, false},
       "peer lost and should delete erroneous IPsec SA(s)"},
      {"child, other lowest",
       {6, false, ownHigh, otherLow, false, false},
       {false, false, false, false, false, false, false, false, false, false},
       "peer lost and should delete erroneous IPsec SA(s)"},
      {"child, other lowest with follow-ups",
       {6, true, ownHigh, otherLow, false, true},
       {false, false, false, false, false, false, false, false, true, false},
       "peer lost and should stop rekeying IPsec SA(s)"},
      {"child, own lowest with follow-ups",
       {6, false, ownLow, otherHigh, true, false},
       {true, false, false, false, false, false, false, false, false, false},
       "peer won, stop rekeying IPsec SA(s)"},
      {"child, own lowest, other with follow-ups",
       {6, false, ownLow, otherHigh, false, true},
       {true, true, false, false, false, false, false, false, false, true},
       "peer won, erroneous IPsec SA(s) will be deleted"},
      {"IKE SA, own lowest",
       {4, false, ownLow, otherHigh, false, false},
       {true, false, false, true, true, true, false, false, false, false},
       "peer won, erroneous IKE SA will be deleted"},
      {"IKE SA, own lowest with follow-ups",
       {4, true, ownLow, otherHigh, true, false},
       {true, false, false, true, false, false, false, true, false, false},
       "peer won, stop rekeying IKE SA"},
      {"IKE SA, other lowest",
       {4, true, ownHigh, otherLow, false, false},
       {false, false, false, false, false, false, true, false, false, false},
       "peer lost and should delete erroneous IKE SA"},
      {"IKE SA, other lowest with follow-ups",
       {4, false, ownHigh, otherLow, true, true},
       {false, false, false, false, false, false, false, false, true, false},
       "peer lost and should stop rekeying IKE SA"},
  };
  for (const auto& c : cases) {
    const Ike2CollisionPlan p = ike2_plan_collision(c.in);
    const Want got{p.ownLowest,
                   p.deleteNewChildSas,
                   p.deleteHandedOverSpis,
                   p.dropOwnNewIkeSa,
                   p.ownNewIkeSaErroneous,
                   p.takeOtherNewIkeSa,
                   p.otherNewIkeSaErroneous,
                   p.hold,
                   p.cancelOther,
                   p.yieldToOther};
    EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0) << c.name;
    EXPECT_STREQ(p.text, c.text) << c.name;
  }
}

// Both sides of a collision, each deciding with its own view of the four nonces, delete exactly one pair.
TEST(Ike2Collisions, BothSidesAgree) {
  std::mt19937 rng(223);
  auto nonce = [&] {
    Bytes n(16 + rng() % 17);
    for (auto& b : n) b = static_cast<uint8_t>(rng() % 2);  // many equal prefixes
    return n;
  };
  const int n = vt_test::cases(5000);
  for (int i = 0; i < n; ++i) {
    // A's request carries aNi, B answers with bNr; B's request carries bNi, A answers with aNr.
    const Bytes aNi = nonce(), bNr = nonce(), bNi = nonce(), aNr = nonce();
    const Ike2NoncePair aReq{aNi, bNr}, bReq{bNi, aNr};
    // On each side, either of its two exchanges may finish second; the decision must be the same.
    const bool aSideAReqRedundant = ike2_plan_collision({6, false, aReq, bReq, false, false}).ownLowest;
    const bool aSideBReqRedundant = ike2_plan_collision({6, true, bReq, aReq, false, false}).ownLowest;
    const bool bSideAReqRedundant = ike2_plan_collision({6, true, aReq, bReq, false, false}).ownLowest;
    const bool bSideBReqRedundant = ike2_plan_collision({6, false, bReq, aReq, false, false}).ownLowest;
    const int cmp = ike2_nonce_compare(ike2_lowest_nonce(aReq), ike2_lowest_nonce(bReq));
    if (cmp == 0) continue;  // a tie is decided by the finishing order, which both sides see alike only by chance
    ASSERT_EQ(aSideAReqRedundant, cmp < 0);
    ASSERT_EQ(bSideAReqRedundant, cmp < 0);
    ASSERT_EQ(aSideBReqRedundant, cmp > 0);
    ASSERT_EQ(bSideBReqRedundant, cmp > 0);
  }
}

}  // namespace

namespace {

// Only the pair the request asked to rekey is deleted: a peer naming another inbound SPI (perhaps another peer's)
// removes nothing.
TEST(Ike2Collisions, ChildSaNotFoundIntake) {
  const Ike2NotFound esp = ike2_read_child_sa_not_found(3, 4, Bytes{0xC0, 0, 0, 1});
  const Ike2NotFound ah = ike2_read_child_sa_not_found(2, 4, Bytes{0xA0, 0, 0, 1});
  const Ike2NotFound stranger = ike2_read_child_sa_not_found(3, 4, Bytes{0xDE, 0xAD, 0, 1});
  const Ike2NotFound ike = ike2_read_child_sa_not_found(1, 0, Bytes{});
  std::map<uint32_t, uint32_t> pairs{{0xC0000001, 0x5E000001}, {0xDEAD0001, 0x77}};
  std::vector<uint32_t> deleted;
  auto del = [&](uint8_t, uint32_t in) {
    deleted.push_back(in);
    auto it = pairs.find(in);
    return it == pairs.end() ? 0u : it->second;
  };
  const struct {
    const char* name;
    std::vector<Ike2NotFound> received;
    uint32_t ahIn, espIn;
    std::vector<uint32_t> deleted;
    std::string tail;
    size_t ignored;
  } cases[] = {
      {"ESP pair", {esp}, 0, 0xC0000001, {0xC0000001}, " \\\n\t\tESP with SPI (in/out):\tC0000001/5E000001", 0},
      {"AH without outbound", {ah}, 0xA0000001, 0, {0xA0000001}, " \\\n\t\tAH with SPI (in/out):\tA0000001/-", 0},
      {"another SA", {stranger}, 0, 0xC0000001, {}, "", 1},
      {"ours and another",
       {stranger, esp, ike},
       0,
       0xC0000001,
       {0xC0000001},
       " \\\n\t\tESP with SPI (in/out):\tC0000001/5E000001",
       1},
      {"ESP SPI under AH", {ike2_read_child_sa_not_found(2, 4, Bytes{0xC0, 0, 0, 1})}, 0, 0xC0000001, {}, "", 1},
  };
  for (const auto& c : cases) {
    deleted.clear();
    const Ike2NotFoundIntake in = ike2_not_found_intake(c.received, c.ahIn, c.espIn, del);
    EXPECT_EQ(deleted, c.deleted) << c.name;
    EXPECT_EQ(in.deleted, c.deleted.size()) << c.name;
    EXPECT_EQ(in.report, "Peer reported IPsec SA(s) to be rekeyed no longer exist(s), SA(s) deleted:" + c.tail)
        << c.name;
    EXPECT_EQ(in.ignored.size(), c.ignored) << c.name;
  }
  EXPECT_EQ(ike2_not_found_ignored(3, 0xDEAD0001),
            "Peer reported ESP SA with SPI DEAD0001 not found, which this exchange did not rekey");
}

}  // namespace

namespace {

TEST(Ike2Collisions, DetectionOnTheResponder) {
  // Our own rekeys: an IKE SA rekey, and two IPsec SA rekeys of the inbound ESP SPIs 0x100 and 0x200 (whose
  // outbound pairs are 0x1100 and 0x1200) and one of AH 0x300 (pair 0x1300).
  const std::vector<Ike2OwnExchange> own{
      {IKE2_KIND_BIT_REKEY_IKE, 0, 0, false},
      {IKE2_KIND_BIT_REKEY_IPSEC, 0, 0x100, false},
      {IKE2_KIND_BIT_REKEY_IPSEC, 0, 0x200, true},
      {IKE2_KIND_BIT_REKEY_IPSEC, 0x300, 0x200, false},
  };
  const auto out_of = [](uint8_t, uint32_t in) { return in == 0 ? 0u : in + 0x1000; };
  const struct {
    const char* name;
    uint8_t purpose, phase;
    uint32_t ah, esp;
    int want;
    const char* text;
  } cases[] = {
      {"IKE SA rekey during ours", 4, 192, 0, 0, 0, "simultaneous IKE SA rekeying"},
      {"IKE SA rekey, none of ours", 4, 0x30, 0, 0, -1, ""},
      {"ESP rekey of the pair we rekey", 6, 0x30, 0, 0x1100, 1, "simultaneous IPsec SA(s) rekeying"},
      {"ESP of a linked exchange: the next one", 6, 0x30, 0, 0x1200, 3, "simultaneous IPsec SA(s) rekeying"},
      {"AH pair", 6, 0x30, 0x1300, 0, 3, "simultaneous IPsec SA(s) rekeying"},
      {"our inbound SPI, not its pair", 6, 0x30, 0, 0x100, -1, ""},
      {"AH SPI given as ESP", 6, 0x30, 0, 0x1300, -1, ""},
      {"new Child SA", 5, 0x30, 0, 0x1100, -1, ""},
  };
  for (const auto& c : cases) {
    const char* text = "";
    EXPECT_EQ(
        ike2_detect_collision(c.purpose, c.phase, std::span<const Ike2OwnExchange>(own), c.ah, c.esp, out_of, &text),
        c.want)
        << c.name;
    EXPECT_STREQ(text, c.text) << c.name;
  }
}

TEST(Ike2Collisions, FailedInitiator) {
  using A = Ike2FailAction;
  const struct {
    const char* name;
    Ike2FailInput in;
    uint16_t count, countAfter;
    A want;
  } cases[] = {
      {"TEMPORARY_FAILURE, retry armed", {6, false, true, true, false, false}, 0, 0, A::RETRY},
      {"TEMPORARY_FAILURE, retries ran out", {5, false, true, false, false, false}, 0, 0, A::DIE_MESHED},
      {"IKE SA rekey, TEMPORARY_FAILURE", {4, false, true, true, false, false}, 0, 0, A::RETRY},
      {"IKE SA rekey, out of time", {4, false, true, false, false, false}, 0, 0, A::DIE_MESHED},
      {"IKE SA rekey, ID sync", {4, true, false, false, false, false}, 0, 0, A::RETRY},
      {"Child SA, ID sync", {6, true, false, false, false, false}, 0, 0, A::NONE},
      {"other failure", {6, false, false, true, false, false}, 0, 0, A::NONE},
      {"STATE_NOT_FOUND, first", {6, false, false, false, true, true}, 0, 1, A::RETRY},
      {"STATE_NOT_FOUND, third", {4, false, false, false, true, true}, 2, 3, A::RETRY},
      {"STATE_NOT_FOUND, count at 3", {6, false, false, false, true, true}, 3, 3, A::DIE_FATAL},
      {"follow-up failed otherwise", {5, false, true, true, true, false}, 0, 0, A::DIE_FATAL},
  };
  for (const auto& c : cases) {
    uint16_t count = c.count;
    EXPECT_EQ(ike2_failed_initiator(c.in, count), c.want) << c.name;
    EXPECT_EQ(count, c.countAfter) << c.name;
  }
}

}  // namespace
