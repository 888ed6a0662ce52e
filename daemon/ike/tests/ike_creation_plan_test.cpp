#include <ike/ike_creation_plan.h>

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

std::function<bool(uint16_t)> tunnels(uint16_t count) {
  return [count](uint16_t index) { return index < count; };
}

std::vector<uint16_t> tunnels_of(const std::vector<IkeCreationPlan::Attempt>& attempts) {
  std::vector<uint16_t> out;
  for (const auto& attempt : attempts) out.push_back(attempt.tunnel);
  return out;
}

uint8_t slot_of(const std::vector<IkeCreationPlan::Attempt>& attempts, uint16_t tunnel) {
  for (const auto& attempt : attempts)
    if (attempt.tunnel == tunnel) return attempt.slot;
  ADD_FAILURE() << "no attempt to tunnel " << tunnel;
  return 0xFF;
}

TEST(IkeCreationPlan, ParallelFourOnFiveTunnelsTakesTheFifthWhenOneFails) {
  IkeCreationPlan plan(4, 0, false);
  EXPECT_EQ(plan.maxParallel(), 4);
  auto first = plan.fill(tunnels(5));
  EXPECT_EQ(tunnels_of(first), (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_TRUE(plan.fill(tunnels(5)).empty());
  ASSERT_TRUE(plan.ended(slot_of(first, 1)));
  EXPECT_FALSE(plan.ended(slot_of(first, 1)));
  auto second = plan.fill(tunnels(5));
  EXPECT_EQ(tunnels_of(second), (std::vector<uint16_t>{4}));
  EXPECT_EQ(second[0].slot, slot_of(first, 1));
  // No sixth tunnel: the walk ends, the running attempts go on.
  ASSERT_TRUE(plan.ended(slot_of(first, 0)));
  EXPECT_TRUE(plan.fill(tunnels(5)).empty());
  EXPECT_TRUE(plan.exhausted());
  EXPECT_FALSE(plan.over());
  for (uint16_t t : {2, 3}) EXPECT_TRUE(plan.ended(slot_of(first, t)));
  EXPECT_TRUE(plan.ended(second[0].slot));
  EXPECT_TRUE(plan.over());
}

TEST(IkeCreationPlan, PoliciesFixedPeersAndRedirects) {
  struct Row {
    const char* name;
    uint32_t policy;
    uint16_t fixed;
    bool redirect;
    uint16_t tunnels;
    std::vector<uint16_t> first;
    // Tunnels of the attempts after each ended one, oldest ending first.
    std::vector<std::vector<uint16_t>> after;
  };
  const Row rows[] = {
      {"first only", 0, 0, false, 5, {0}, {{}}},
      {"sequential", 1, 0, false, 3, {0}, {{1}, {2}, {}}},
      {"parallel two", 2, 0, false, 3, {0, 1}, {{2}, {}, {}}},
      {"at most eight", 20, 0, false, 12, {0, 1, 2, 3, 4, 5, 6, 7}, {{8}, {9}, {10}, {11}, {}}},
      {"fixed peer 2", 4, 2, false, 5, {1}, {{}}},
      {"fixed peer past the end", 4, 9, false, 5, {}, {}},
      {"redirect", 8, 0, true, 5, {0}, {{}}},
      {"no tunnel", 4, 0, false, 0, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IkeCreationPlan plan(row.policy, row.fixed, row.redirect);
    auto running = plan.fill(tunnels(row.tunnels));
    EXPECT_EQ(tunnels_of(running), row.first);
    for (const auto& expected : row.after) {
      ASSERT_FALSE(running.empty());
      ASSERT_TRUE(plan.ended(running.front().slot));
      running.erase(running.begin());
      auto more = plan.fill(tunnels(row.tunnels));
      EXPECT_EQ(tunnels_of(more), expected);
      running.insert(running.end(), more.begin(), more.end());
    }
    // The rest end without further attempts.
    for (const auto& attempt : running) {
      EXPECT_TRUE(plan.ended(attempt.slot));
      EXPECT_TRUE(plan.fill(tunnels(row.tunnels)).empty());
    }
    EXPECT_TRUE(plan.over());
    EXPECT_EQ(plan.neverAttempted(), row.first.empty());
  }
}

TEST(IkeCreationPlan, StopEndsTheWalkOnceTheRunningAttemptsEnd) {
  IkeCreationPlan plan(4, 0, false);
  auto first = plan.fill(tunnels(6));
  ASSERT_EQ(first.size(), 4u);
  plan.stop();
  ASSERT_TRUE(plan.ended(first[0].slot));
  EXPECT_TRUE(plan.fill(tunnels(6)).empty());
  for (size_t i = 1; i < first.size(); ++i) EXPECT_TRUE(plan.ended(first[i].slot));
  EXPECT_TRUE(plan.over());
}

// Random policies, tunnel counts and ending orders: every tunnel gets exactly one attempt, in order, never more
// running than allowed, and the slots in use are distinct.
TEST(IkeCreationPlan, RandomWalksTryEveryTunnelOnceWithinTheBound) {
  std::mt19937 rng(77);
  for (size_t i = 0; i < static_cast<size_t>(vt_test::cases(3000)); ++i) {
    uint32_t policy = std::uniform_int_distribution<uint32_t>(1, 12)(rng);
    auto count = static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 30)(rng));
    IkeCreationPlan plan(policy, 0, false);
    size_t bound = std::min<uint32_t>(policy, 8);
    std::vector<IkeCreationPlan::Attempt> running = plan.fill(tunnels(count));
    std::vector<uint16_t> tried = tunnels_of(running);
    while (!running.empty()) {
      ASSERT_LE(running.size(), bound);
      std::set<uint8_t> slots;
      for (const auto& attempt : running) slots.insert(attempt.slot);
      ASSERT_EQ(slots.size(), running.size());
      size_t pick = std::uniform_int_distribution<size_t>(0, running.size() - 1)(rng);
      ASSERT_TRUE(plan.ended(running[pick].slot));
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(pick));
      auto more = plan.fill(tunnels(count));
      for (const auto& attempt : more) tried.push_back(attempt.tunnel);
      running.insert(running.end(), more.begin(), more.end());
    }
    ASSERT_EQ(tried.size(), count);
    for (uint16_t t = 0; t < count; ++t) ASSERT_EQ(tried[t], t);
    ASSERT_TRUE(plan.over());
  }
}

}  // namespace
