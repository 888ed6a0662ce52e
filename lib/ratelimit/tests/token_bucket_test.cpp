// Token buckets: the burst, the refill by periods and parts of periods, and the bound on kept keys.
#include <ratelimit/token_bucket.h>

#include <gtest/gtest.h>

namespace {

using ratelimit::KeyedBuckets;
using ratelimit::Limits;
using ratelimit::TokenBucket;

int taken(TokenBucket& b, const Limits& l, int64_t now, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += b.take(l, now) ? 1 : 0;
  return n;
}

TEST(TokenBucket, BurstThenOnePerPeriod) {
  const Limits l{3, 1000};
  TokenBucket b(l, 0);
  EXPECT_EQ(taken(b, l, 0, 10), 3);
  EXPECT_EQ(taken(b, l, 999, 10), 0);
  EXPECT_EQ(taken(b, l, 1000, 10), 1);
  // Parts of a period add up over calls.
  EXPECT_FALSE(b.take(l, 1500));
  EXPECT_TRUE(b.take(l, 2000));
  // A long pause refills the burst, never more.
  EXPECT_TRUE(b.full(l, 1'000'000));
  EXPECT_EQ(taken(b, l, 1'000'000, 10), 3);
  // A clock that goes back gives nothing.
  EXPECT_FALSE(b.take(l, 5));
}

// Calls closer together than a thousandth of the period (a flood against the network-input limits) still earn
// one token per period: a minute of calls every millisecond or every 7 ms gives the minute's share.
TEST(TokenBucket, FrequentCallsStillRefill) {
  struct Case {
    Limits limits;
    int64_t step;
  } const cases[] = {{{10, 6000}, 1}, {{10, 6000}, 7}, {{5, 15000}, 1}, {{5, 15000}, 20}, {{3, 7}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limits.periodMs) + " every " + std::to_string(c.step));
    TokenBucket b(c.limits, 0);
    EXPECT_EQ(taken(b, c.limits, 0, 100), int(c.limits.burst));
    int n = 0;
    for (int64_t t = c.step; t <= 60000; t += c.step) n += b.take(c.limits, t) ? 1 : 0;
    const int64_t last = 60000 / c.step * c.step;
    EXPECT_EQ(n, int(last / c.limits.periodMs));
  }
}

TEST(KeyedBuckets, EachKeyHasItsOwnAndTheTableStaysBounded) {
  KeyedBuckets<uint32_t> k({2, 10'000}, 4);
  EXPECT_TRUE(k.take(1, 0));
  EXPECT_TRUE(k.take(1, 0));
  EXPECT_FALSE(k.take(1, 0));
  EXPECT_TRUE(k.take(2, 0));
  // Four keys spent: newcomers share one bucket while none is full again.
  EXPECT_TRUE(k.take(3, 0));
  EXPECT_TRUE(k.take(4, 0));
  EXPECT_TRUE(k.take(5, 0));
  EXPECT_TRUE(k.take(6, 0));
  EXPECT_FALSE(k.take(7, 0));
  EXPECT_EQ(k.keys(), 4u);
  // Once the kept buckets are full again they are forgotten and a newcomer gets its own.
  EXPECT_TRUE(k.take(8, 100'000));
  EXPECT_LE(k.keys(), 4u);
  EXPECT_FALSE(k.take(1, 100'000) && k.take(1, 100'000) && k.take(1, 100'000));
}

}  // namespace
