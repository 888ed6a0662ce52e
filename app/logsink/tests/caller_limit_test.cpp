// The per-user buckets of the records that clients cause.
#include "../src/caller_limit.h"

#include <gtest/gtest.h>

using namespace elog::limit;

namespace {

// Records admitted for the user at the time, out of `tries`.
uint32_t admitted(buckets_t& b, uid_t uid, int64_t ms, uint32_t tries) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < tries; ++i) n += b.admit(uid, ms);
  return n;
}

}  // namespace

TEST(CallerLimit, ABurstThenTheRateEachUserForItself) {
  buckets_t b;
  EXPECT_EQ(admitted(b, 1000, 0, 3 * kBurst), kBurst);
  EXPECT_EQ(admitted(b, 1001, 0, 3 * kBurst), kBurst);            // another user has a bucket of its own
  EXPECT_EQ(admitted(b, 1000, 999, 100), kRecordsPerSecond - 1);  // a record every 1000 / rate ms
  EXPECT_EQ(admitted(b, 1000, 1000, 100), 1u);
  EXPECT_EQ(admitted(b, 1000, 11000, 10 * kRecordsPerSecond + 5), 10 * kRecordsPerSecond);
  // An idle hour refills no more than the burst.
  EXPECT_EQ(admitted(b, 1000, 3611000, 3 * kBurst), kBurst);

  const auto dropped = b.take_dropped();
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].uid, 1000u);
  EXPECT_EQ(dropped[0].count, 2 * kBurst + (100 - kRecordsPerSecond + 1) + 99 + 5 + 2 * kBurst);
  EXPECT_EQ(dropped[1].uid, 1001u);
  EXPECT_EQ(dropped[1].count, 2 * kBurst);
  EXPECT_TRUE(b.take_dropped().empty());  // counted once
}

TEST(CallerLimit, ManyUsersForgetTheIdleOnesAndShareABucketBeyond) {
  buckets_t b;
  for (uid_t uid = 1; uid <= kMaxUsers; ++uid) ASSERT_EQ(admitted(b, uid, 0, kBurst + 1), kBurst);
  EXPECT_EQ(b.users(), kMaxUsers);
  // Every tracked user is busy: the newcomers share one bucket.
  EXPECT_EQ(admitted(b, 50000, 0, kBurst) + admitted(b, 50001, 0, kBurst), kBurst);
  b.take_dropped();
  // Once the buckets are full again and nothing is pending, the idle users are forgotten for a newcomer.
  EXPECT_EQ(admitted(b, 60000, 3600000, kBurst + 1), kBurst);
  EXPECT_LE(b.users(), 2u);
  const auto dropped = b.take_dropped();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].uid, 60000u);
}

TEST(CallerLimit, TheDaemonsOwnRecordsAreNeverLimited) {
  for (int i = 0; i < 10 * static_cast<int>(kBurst); ++i) {
    const admission_t a = admit_record();
    ASSERT_TRUE(a.write);
    ASSERT_FALSE(a.by_client);
  }
}
