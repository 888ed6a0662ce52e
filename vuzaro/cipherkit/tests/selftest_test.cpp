// The power-up self-tests: they pass at every code level with the 64-bit arithmetic on and off, and each
// injected fault is reported with its test number.
#include <gtest/gtest.h>

#include <cipherkit/bignum.h>
#include <cipherkit/code_level.h>
#include <cipherkit/ec.h>
#include <cipherkit/selftest.h>

#include "engine/selftest_faults.h"

namespace {

class CipherkitSelfTest : public ::testing::Test {
protected:
  void SetUp() override {
    uint32_t failed = 99;
    ASSERT_EQ(gp_engine_start(1, &failed), GP_OK);
    ASSERT_EQ(failed, 0u);
    ASSERT_TRUE(gp_engine_started());
  }
  void TearDown() override {
    gp_selftest_set_fault(kSelftestFaultNone, 0);
    bn_set_fast64(1);
  }
};

TEST_F(CipherkitSelfTest, PassesAtEveryLevelWithBothArithmeticPaths) {
  for (int fast64 : {0, 1}) {
    bn_set_fast64(fast64);
    for (int level = 0; level <= gp_cpu_level(); ++level) {
      uint32_t v = level == 0 ? 0 : level == 1 ? 2 : static_cast<uint32_t>(level);
      // A level change runs the tests with the candidate level in force.
      const GPStatus st = gp_fast_code_write(&v, 4, gp_selftest_hook);
      ASSERT_TRUE(st == GP_OK || st == GP_ERR_UNSUPPORTED) << level;
      EXPECT_EQ(gp_selftest(), 0u) << "level " << gp_stored_code_level() << " fast64 " << fast64;
    }
  }
  // Later starts return the stored status.
  uint32_t failed = 7;
  EXPECT_EQ(gp_engine_start(0, &failed), GP_OK);
  EXPECT_EQ(failed, 0u);
}

TEST_F(CipherkitSelfTest, FaultsReportTheirTestNumbers) {
  const struct {
    uint32_t fault;
    uint32_t expected;
  } cases[] = {{kSelftestFaultSbox, 1},        {kSelftestFaultExpandedTable, 3}, {kSelftestFaultMaskedPath, 7},
               {kSelftestFaultMagmaGroup, 14}, {kSelftestFaultKuzGroup, 14},     {kSelftestFaultHashAlloc, 15}};
  for (const auto& c : cases) {
    gp_selftest_set_fault(c.fault, 0);
    EXPECT_EQ(gp_selftest(), c.expected) << "fault " << c.fault;
  }
  // A wrong known answer in any test stops the run at that test.
  for (uint32_t test = 1; test <= 19; ++test) {
    gp_selftest_set_fault(kSelftestFaultExpected, test);
    EXPECT_EQ(gp_selftest(), test);
  }
  gp_selftest_set_fault(kSelftestFaultNone, 0);
  EXPECT_EQ(gp_selftest(), 0u);
  // A failing level change keeps the old level.
  const uint32_t before = gp_stored_code_level();
  if (gp_cpu_level() >= 1) {
    uint32_t v = before == 0 ? 2 : 0;
    gp_selftest_set_fault(kSelftestFaultExpected, 17);
    EXPECT_EQ(gp_fast_code_write(&v, 4, gp_selftest_hook), GP_ERR_SELFTEST);
    EXPECT_EQ(gp_stored_code_level(), before);
  }
}

TEST_F(CipherkitSelfTest, OwnBlockFunctionMatchesTheCipher) {
  // The groups on their own pass too.
  EXPECT_EQ(gp_selftest_magma(), 1);
  EXPECT_EQ(gp_selftest_kuz(), 1);
  EXPECT_EQ(gp_selftest_hashes(), 1);
  EXPECT_EQ(gp_selftest_mgm(), 1);
  EXPECT_EQ(gp_selftest_ec512(), 1);
}

}  // namespace
